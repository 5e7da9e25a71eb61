// Thread contexts: the roles of one encode call, the settings carried into the context that codes
// the next frame, the threads that live from open to close and take their jobs one at a time, and
// the frame thread that writes a context's slice.
#include "encoder/encoder-threads.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <new>
#include <type_traits>

#include "encoder/ratecontrol-stats.h"
#include "encoder/slice.h"

void ovix_select_metrics(ovix_encoder *h) {
    ovix_pixel_ops *pf = &h->pixel_ops;
    const bool satd = !h->mb.b_lossless && h->param.analyse.i_subpel_refine > 1;
    memcpy(pf->mode_cmp, satd ? pf->satd : pf->sad, sizeof(pf->mode_cmp));
    if (satd && h->param.analyse.i_me_method == OVIX_ME_TESA) {
        memcpy(pf->fullpel_cmp, pf->satd, sizeof(pf->fullpel_cmp));
        memcpy(pf->fullpel_cmp_x3, pf->satd_x3, sizeof(pf->fullpel_cmp_x3));
        memcpy(pf->fullpel_cmp_x4, pf->satd_x4, sizeof(pf->fullpel_cmp_x4));
    } else {
        memcpy(pf->fullpel_cmp, pf->sad, sizeof(pf->fullpel_cmp));
        memcpy(pf->fullpel_cmp_x3, pf->sad_x3, sizeof(pf->fullpel_cmp_x3));
        memcpy(pf->fullpel_cmp_x4, pf->sad_x4, sizeof(pf->fullpel_cmp_x4));
    }
}

void ovix_thread_roles(ovix_encoder *h, ovix_encoder **cur, ovix_encoder **prev, ovix_encoder **oldest) {
    const int n = h->stream->param.i_threads;
    if (n == 1) {
        *cur = *prev = *oldest = h->thread[0];
        return;
    }
    const int p = h->stream->i_thread_phase++;
    *cur = h->thread[(p + 1) % n];
    *prev = h->thread[p % n];
    *oldest = h->thread[(p + 2) % n];
}

void ovix_thread_carry_settings(ovix_encoder *cur) {
    static_assert(std::is_trivially_copyable<ovix_param>::value, "the configuration is copied whole");
    const ovix_stream *s = cur->stream;
    const ovix_derived *d = &s->derived;
    ovix_param *p = &cur->param;
    *p = s->zone ? s->zone_param : s->param;
    if (d->b_past_stats)
        ovix_ratecontrol_past_stats(p, d->i_qp_past_stats);
    cur->mb.b_lossless = s->derived.b_lossless;
    cur->mb.b_variable_qp = s->derived.b_variable_qp;
    cur->mb.b_direct_auto_write = s->zone ? s->b_zone_direct_auto_write : d->b_direct_auto_write;
    ovix_select_metrics(cur);
}

struct ovix_worker {
    std::mutex lock;
    std::condition_variable wake;      // a job, or the end, for the thread
    std::condition_variable finished;  // the job's end, for whoever waits on it
    int (*fn)(void *) = nullptr;       // the job not yet taken
    void *arg = nullptr;
    int i_result = 0;
    bool b_busy = false;  // a job was handed and has not returned
    bool b_end = false;
    pthread_t thread;
};

namespace {

void *worker_loop(void *self) {
    ovix_worker *w = (ovix_worker *)self;
    std::unique_lock<std::mutex> held(w->lock);
    for (;;) {
        w->wake.wait(held, [w] { return w->fn || w->b_end; });
        if (!w->fn)
            return nullptr;
        int (*fn)(void *) = w->fn;
        void *arg = w->arg;
        w->fn = nullptr;
        held.unlock();
        const int i_result = fn(arg);
        held.lock();
        w->i_result = i_result;
        w->b_busy = false;
        w->finished.notify_all();
    }
}

int slices_job(void *arg) {
    return ovix_slices_write((ovix_encoder *)arg);
}

}  // namespace

ovix_worker *ovix_worker_new() {
    ovix_worker *w = new (std::nothrow) ovix_worker;
    if (!w)
        return nullptr;
    if (pthread_create(&w->thread, nullptr, worker_loop, w)) {
        delete w;
        return nullptr;
    }
    return w;
}

void ovix_worker_run(ovix_worker *w, int (*fn)(void *), void *arg) {
    {
        std::lock_guard<std::mutex> held(w->lock);
        assert(!w->b_busy);
        w->fn = fn;
        w->arg = arg;
        w->b_busy = true;
    }
    w->wake.notify_one();
}

int ovix_worker_wait(ovix_worker *w) {
    std::unique_lock<std::mutex> held(w->lock);
    w->finished.wait(held, [w] { return !w->b_busy; });
    return w->i_result;
}

void ovix_worker_delete(ovix_worker *w) {
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->b_end = true;
    }
    w->wake.notify_one();
    pthread_join(w->thread, nullptr);
    delete w;
}

int ovix_frame_thread_start(ovix_encoder *h) {
    // The context's thread starts with its first frame and serves it until close.
    if (!h->worker && !(h->worker = ovix_worker_new())) {
        ovix_log(h, OVIX_LOG_ERROR, "cannot start a frame thread\n");
        return -1;
    }
    // Without its row filter thread the frame thread filters its rows itself.
    if (!h->filter_worker)
        h->filter_worker = ovix_worker_new();
    ovix_worker_run(h->worker, slices_job, h);
    h->b_thread_active = 1;
    return 0;
}

void ovix_frame_thread_join(ovix_encoder *h) {
    if (!h->b_thread_active)
        return;
    const int ret = ovix_worker_wait(h->worker);
    h->b_thread_active = 0;
    h->out.i_frame_error |= ret;
}
