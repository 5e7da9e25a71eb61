// Thread contexts: the roles of one encode call, the settings carried into the context that codes
// the next frame, and the frame thread that writes a context's slice.
#include "encoder/encoder-threads.h"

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

namespace {

void *slices_thread(void *arg) {
    return (void *)(intptr_t)ovix_slices_write((ovix_encoder *)arg);
}

}  // namespace

int ovix_frame_thread_start(ovix_encoder *h) {
    if (pthread_create(&h->thread_handle, nullptr, slices_thread, h)) {
        ovix_log(h, OVIX_LOG_ERROR, "cannot start a frame thread\n");
        return -1;
    }
    h->b_thread_active = 1;
    return 0;
}

void ovix_frame_thread_join(ovix_encoder *h) {
    if (!h->b_thread_active)
        return;
    void *ret = nullptr;
    pthread_join(h->thread_handle, &ret);
    h->b_thread_active = 0;
    h->out.i_frame_error |= (int)(intptr_t)ret;
}
