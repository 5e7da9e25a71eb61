// Frame-type decision: half-resolution cost estimates, B-run and scene-cut detection, and the key-frame
// interval and B-frame limit applied to the waiting frames.
#include "encoder/slicetype.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "encoder/analyse.h"
#include "encoder/encoder-threads.h"
#include "encoder/me.h"
#include "encoder/ratecontrol-stats.h"

namespace {

// Frame costs stay below this, whatever the picture size: the sums are made in 64 bits and
// saturate when they are stored.
int saturate(int64_t v) {
    return (int)std::min<int64_t>(v, INT_MAX);
}

bool is_open_type(int i_type) {
    return i_type == OVIX_TYPE_AUTO || i_type == OVIX_TYPE_B || i_type == OVIX_TYPE_BREF;
}

bool is_b_type(int i_type) {
    return i_type == OVIX_TYPE_B || i_type == OVIX_TYPE_BREF;
}

// The macroblocks that count in a frame's cost along one direction of n: the inner ones, or all of
// them when there are fewer than three (such a picture has no inner macroblock).
struct counted_range {
    int lo, hi;  // [lo, hi)
};

counted_range counted(int n) {
    return n > 2 ? counted_range{1, n - 1} : counted_range{0, n};
}

bool is_counted(const ovix_encoder *h, int x, int y) {
    const counted_range cx = counted(h->sps->i_mb_width), cy = counted(h->sps->i_mb_height);
    return x >= cx.lo && x < cx.hi && y >= cy.lo && y < cy.hi;
}

int64_t counted_mbs(const ovix_encoder *h) {
    const counted_range cx = counted(h->sps->i_mb_width), cy = counted(h->sps->i_mb_height);
    return (int64_t)(cx.hi - cx.lo) * (cy.hi - cy.lo);
}

bool is_listed(ovix_frame *const *list, const ovix_frame *f) {
    for (; *list; list++)
        if (*list == f)
            return true;
    return false;
}

bool is_waiting(const ovix_encoder *h, const ovix_frame *f) {
    return is_listed(h->stream->frames.next, f);
}

void set_type(ovix_frame *f, int i_type) {
    // The analysis only decides what the caller left open.
    if (f->i_type == OVIX_TYPE_AUTO)
        f->i_type = i_type;
}

int median(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

bool is_zero(const int16_t mv[2]) {
    return !mv[0] && !mv[1];
}

void copy_mv(int16_t dst[2], const int16_t src[2]) {
    dst[0] = src[0];
    dst[1] = src[1];
}

// Mode metric of the average of the list-0 and list-1 predictions at the two vectors.
int bidir_cost(ovix_encoder *h, ovix_me m[2], const int16_t mv0[2], const int16_t mv1[2]) {
    ALIGNED_16(uint8_t pix1[8 * 16]);
    ALIGNED_16(uint8_t pix2[8 * 16]);
    int i_stride2 = 16;
    h->mc_ops.mc_luma(pix1, 16, m[0].p_fref, m[0].i_stride[0], mv0[0], mv0[1], 8, 8);
    const uint8_t *src2 =
        h->mc_ops.get_ref(pix2, &i_stride2, m[1].p_fref, m[1].i_stride[0], mv1[0], mv1[1], 8, 8);
    h->mc_ops.avg[BLOCK_8x8](pix1, 16, src2, i_stride2);
    return h->pixel_ops.mode_cmp[BLOCK_8x8](m[0].p_fenc[0], ENC_STRIDE, pix1, 16);
}

// Best intra cost of the 8x8 block at src (half-resolution plane of pitch i_stride), predicted from
// its neighbours in that plane; the directional modes only when the four cheap ones come within
// twice i_best.
int intra_cost(ovix_encoder *h, const uint8_t *src, int i_stride, int i_best) {
    const ovix_pixel_ops &pf = h->pixel_ops;
    const uint8_t *fenc = h->mb.pic.fenc_buf;
    ALIGNED_16(uint8_t buf[9 * REC_STRIDE]);
    uint8_t *pix = buf + REC_STRIDE + 16;
    memcpy(pix - REC_STRIDE - 1, src - i_stride - 1, 17);
    for (int y = 0; y < 8; y++)
        pix[y * REC_STRIDE - 1] = src[y * i_stride - 1];

    int satds[4];
    if (pf.intra_satd_x3_8x8c && pf.mode_cmp[0] == pf.satd[0]) {
        int res[3];
        pf.intra_satd_x3_8x8c(fenc, pix, res);
        satds[PRED_8x8C_DC] = res[0];
        satds[PRED_8x8C_H] = res[1];
        satds[PRED_8x8C_V] = res[2];
        h->predict_8x8c[PRED_8x8C_P](pix);
        satds[PRED_8x8C_P] = pf.satd[BLOCK_8x8](fenc, ENC_STRIDE, pix, REC_STRIDE);
    } else {
        for (int i = 0; i < 4; i++) {
            h->predict_8x8c[i](pix);
            satds[i] = pf.mode_cmp[BLOCK_8x8](fenc, ENC_STRIDE, pix, REC_STRIDE);
        }
    }
    int i_icost = *std::min_element(satds, satds + 4);

    if (i_icost < 2 * i_best) {
        ovix_intra8x8_edge edge;
        ovix_predict_8x8_filter(pix, edge, MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT,
                                MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT);
        for (int i = PRED_4x4_DDL; i <= PRED_4x4_HU; i++) {
            h->predict_8x8[i](pix, edge);
            i_icost = std::min(i_icost, pf.mode_cmp[BLOCK_8x8](fenc, ENC_STRIDE, pix, REC_STRIDE));
        }
    }
    return i_icost;
}

// The scene-cut rule on f, whose intra and P estimates against the previous frame are made: a cut
// when the P cost comes close enough to the intra cost, the closer the shorter the group so far.
bool scenecut(ovix_encoder *h, ovix_frame *f) {
    const ovix_param *p = &h->param;
    const int i_icost = f->i_cost_est[0][0];
    const int i_pcost = f->i_cost_est[1][0];
    const int64_t i_gop = (int64_t)f->i_frame - h->stream->frames.i_last_idr;
    // Nothing to compare against: no picture content was costed.
    if (i_icost <= 0)
        return false;

    const float f_max = (float)(p->i_scenecut_threshold * 0.01);
    const float f_min = p->i_keyint_min == p->i_keyint_max
                            ? f_max
                            : f_max * (float)p->i_keyint_min / ((float)p->i_keyint_max * 4.f);
    float f_bias;
    if (i_gop < p->i_keyint_min / 4)
        f_bias = f_min / 4;
    else if (i_gop <= p->i_keyint_min)
        f_bias = (float)i_gop * f_min / (float)p->i_keyint_min;
    else if (p->i_keyint_max == p->i_keyint_min)  // the ramp between the intervals has no length
        f_bias = f_max;
    else
        f_bias = f_min + (f_max - f_min) * (float)(i_gop - p->i_keyint_min) /
                             (float)((int64_t)p->i_keyint_max - p->i_keyint_min);

    const bool b_cut = i_pcost >= (1.0 - f_bias) * i_icost;
    if (b_cut)
        ovix_log(h, OVIX_LOG_DEBUG,
                 "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                 f->i_frame, i_icost, i_pcost, 1. - (double)i_pcost / i_icost, f_bias, (int)i_gop,
                 f->i_intra_mbs[1], (int)(counted_mbs(h) - f->i_intra_mbs[1]));
    return b_cut;
}

// What one share of an estimate's macroblocks adds to the frame: the intra costs and intra wins of
// its counted macroblocks (all of them non-negative, so the saturated sums do not depend on the
// order the shares are added in).
struct intra_sums {
    int i_cost = 0;
    int i_mbs = 0;
};

void add_intra(ovix_frame *fenc, int i_dist, const intra_sums &s) {
    fenc->i_cost_est[0][0] = saturate((int64_t)fenc->i_cost_est[0][0] + s.i_cost);
    fenc->i_intra_mbs[i_dist] += s.i_mbs;
}

int mb_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1, int b,
            int dist_scale_factor, intra_sums *sums);

}  // namespace

int ovix_slicetype_init_analysis(ovix_encoder *h, ovix_mb_analysis *a) {
    a->i_qp = 12;
    a->i_lambda = 1;
    if (ovix_mb_analyse_load_costs(h, a) < 0)
        return -1;
    h->mb.i_me_method = h->param.analyse.i_me_method == OVIX_ME_DIA ? OVIX_ME_DIA : OVIX_ME_HEX;
    h->mb.i_subpel_refine = 4;
    h->mb.b_chroma_me = 0;
    h->mb.pic.p_fenc[0] = h->mb.pic.fenc_buf;
    return 0;
}

int ovix_slicetype_mb_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1, int b,
                           int dist_scale_factor) {
    intra_sums sums;
    const int i_cost = mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, &sums);
    add_intra(frames[b], b - p0, sums);
    return i_cost;
}

namespace {

int mb_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1, int b,
            int dist_scale_factor, intra_sums *sums) {
    ovix_frame *fref0 = frames[p0], *fref1 = frames[p1], *fenc = frames[b];
    ovix_mb_state *mb = &h->mb;
    const int b_bidir = b < p1;
    const int i_mb_x = mb->i_mb_x, i_mb_y = mb->i_mb_y;
    const int i_mb_width = h->sps->i_mb_width, i_mb_height = h->sps->i_mb_height;
    const int i_stride = fenc->i_stride_lowres;
    const ptrdiff_t i_pel_offset = 8 * (i_mb_x + (ptrdiff_t)i_mb_y * i_stride);
    const int i_mb_xy = i_mb_x + i_mb_y * i_mb_width;

    h->mc_ops.copy[BLOCK_8x8](mb->pic.fenc_buf, ENC_STRIDE, fenc->lowres[0] + i_pel_offset, i_stride, 8);
    int i_bcost = COST_MAX;

    if (p0 || p1 || b) {
        mb->mv_min_fpel[0] = -8 * i_mb_x - 4;
        mb->mv_max_fpel[0] = 8 * (i_mb_width - i_mb_x - 1) + 4;
        mb->mv_min_fpel[1] = -8 * i_mb_y - 4;
        mb->mv_max_fpel[1] = 8 * (i_mb_height - i_mb_y - 1) + 4;
        for (int i = 0; i < 2; i++) {
            mb->mv_min_spel[i] = 4 * (mb->mv_min_fpel[i] - 8);
            mb->mv_max_spel[i] = 4 * (mb->mv_max_fpel[i] + 8);
        }

        ovix_me m[2];
        ovix_frame *fref[2] = {fref0, fref1};
        for (int l = 0; l <= b_bidir; l++) {
            ovix_me &ml = m[l];
            memset(&ml, 0, sizeof(ml));
            ml.i_pixel = BLOCK_8x8;
            ml.p_cost_mv = a->p_cost_mv;
            ml.i_stride[0] = i_stride;
            ml.p_fenc[0] = mb->pic.fenc_buf;
            for (int k = 0; k < 4; k++)
                ml.p_fref[k] = fref[l]->lowres[k] + i_pel_offset;
        }

        auto clip_mv = [mb](int16_t mv[2], int x, int y) {
            mv[0] = (int16_t)ovix_clip3(x, mb->mv_min_spel[0], mb->mv_max_spel[0]);
            mv[1] = (int16_t)ovix_clip3(y, mb->mv_min_spel[1], mb->mv_max_spel[1]);
        };
        auto store = [&](const int16_t mv0[2], const int16_t mv1[2]) {
            copy_mv(fenc->mv[0][i_mb_xy], mv0);
            if (b_bidir)
                copy_mv(fenc->mv[1][i_mb_xy], mv1);
        };

        if (b_bidir) {
            // The co-located vector of the future reference, scaled to both sides, and no motion.
            // A reference that no longer waits has coded vectors there, or is being coded.
            int16_t mvr[2] = {0, 0};
            if (is_waiting(h, fref1))
                copy_mv(mvr, fref1->mv[0][i_mb_xy]);
            const int d0x = (mvr[0] * dist_scale_factor + 128) >> 8;
            const int d0y = (mvr[1] * dist_scale_factor + 128) >> 8;
            int16_t dmv[2][2];
            clip_mv(dmv[0], d0x, d0y);
            clip_mv(dmv[1], d0x - mvr[0], d0y - mvr[1]);
            const int16_t zero[2] = {0, 0};
            auto try_bidir = [&](const int16_t mv0[2], const int16_t mv1[2]) {
                const int i_cost = bidir_cost(h, m, mv0, mv1);
                if (i_cost < i_bcost) {
                    i_bcost = i_cost;
                    store(mv0, mv1);
                }
            };
            try_bidir(dmv[0], dmv[1]);
            if (!is_zero(dmv[0]) || !is_zero(dmv[1]))
                try_bidir(zero, zero);
        }
        const int i_bcost_direct = i_bcost;

        for (int l = 0; l <= b_bidir; l++) {
            int16_t(*fenc_mv)[2] = fenc->mv[l];
            int16_t mvc[4][2] = {};
            int i_mvc = 0;
            if (i_mb_x > 0)
                copy_mv(mvc[i_mvc++], fenc_mv[i_mb_xy - 1]);
            if (i_mb_y > 0) {
                copy_mv(mvc[i_mvc++], fenc_mv[i_mb_xy - i_mb_width]);
                if (i_mb_x < i_mb_width - 1)
                    copy_mv(mvc[i_mvc++], fenc_mv[i_mb_xy - i_mb_width + 1]);
                if (i_mb_x > 0)
                    copy_mv(mvc[i_mvc++], fenc_mv[i_mb_xy - i_mb_width - 1]);
            }
            for (int c = 0; c < 2; c++)
                m[l].mvp[c] = (int16_t)median(mvc[0][c], mvc[1][c], mvc[2][c]);
            ovix_me_search_ref(h, &m[l], mvc, i_mvc, nullptr);
            const int i_cost = m[l].cost - 2 + (is_zero(m[l].mv) ? 0 : 5);
            i_bcost = std::min(i_bcost, i_cost);
        }

        if (b_bidir && (!is_zero(m[0].mv) || !is_zero(m[1].mv)))
            i_bcost = std::min(i_bcost, bidir_cost(h, m, m[0].mv, m[1].mv) + 5);
        if (i_bcost < i_bcost_direct)
            store(m[0].mv, m[1].mv);
        if (b_bidir)
            return i_bcost;
    }

    int i_icost = intra_cost(h, fenc->lowres[0] + i_pel_offset, i_stride, i_bcost) + 5;
    const bool b_intra = i_icost < i_bcost;
    if (b_intra)
        i_bcost = i_icost;
    if (is_counted(h, i_mb_x, i_mb_y)) {
        sums->i_cost = saturate((int64_t)sums->i_cost + i_icost);
        sums->i_mbs += b_intra;
    }
    // The intra costs of a P estimate are the frame's intra estimate too, which rate control may
    // take for an I frame: with a VBV its rows are kept as well.
    if (b != p0 && h->param.rc.i_vbv_buffer_size) {
        int *row = &fenc->i_row_satds[0][0][i_mb_y];
        *row = saturate((int64_t)*row + i_icost);
    }
    return i_bcost;
}

// Threads that share one estimate besides the caller's. With frame threads the caller's thread
// decides every frame's type alone, and the estimates would hold all frame threads back; the
// helpers take the processors that the frame threads leave (more would only wait for each other).
constexpr int kEstimateHelpersMax = 3;

int estimate_helpers(const ovix_encoder *h, int i_rows) {
    if (h->param.i_threads <= 1)
        return 0;
    const int i_free = ovix_cpu_num_processors() - h->param.i_threads;
    return std::max(0, std::min({i_free, kEstimateHelpersMax, i_rows / 4 - 1}));
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// One estimate shared by the caller's thread and its helpers: rows are taken in order, and a
// macroblock waits until the row above has passed its top-right neighbour, the last whose vector its
// search starts from, so the result is the one of a single pass in raster order. The helpers and
// the row counts live from open to close.
struct ovix_estimate_helpers {
    // The estimate in progress.
    ovix_mb_analysis *a;
    ovix_frame **frames;
    int p0, p1, b, dist_scale_factor;
    bool b_all;  // every macroblock is estimated (the VBV's row costs), not only the counted ones
    counted_range cx, cy;
    int *row_satd;
    int i_rows;
    std::atomic<int> next_row;

    // Per row the macroblocks done, and the count that the thread of the row below sleeps for
    // (INT_MAX: none sleeps). A thread waiting on the row above spins a little, then sleeps: a
    // helper that the system has put aside must get the processor back rather than be raced.
    std::unique_ptr<std::atomic<int>[]> done, wanted;
    std::mutex lock;
    std::condition_variable row_done;

    // What one thread's rows add up to, in the order the threads are listed.
    struct share {
        ovix_estimate_helpers *est;
        ovix_encoder *h;  // the caller's context, or the helper's copy of it (the search's scratch)
        int64_t i_cost;
        intra_sums intra;
    } shares[1 + kEstimateHelpersMax];
    int i_workers;  // helpers started so far
    ovix_worker *workers[kEstimateHelpersMax];
    ovix_encoder *contexts[kEstimateHelpersMax];

    void wait_above(int r, int i_above) {
        std::atomic<int> &above = done[r - 1];
        for (int i_spins = 0; i_spins < 256; i_spins++) {
            if (above.load(std::memory_order_acquire) >= i_above)
                return;
            cpu_relax();
        }
        std::unique_lock<std::mutex> held(lock);
        // The row's thread reads wanted after it stores its count: one of the two sees the other.
        wanted[r - 1].store(i_above);
        row_done.wait(held, [&] { return above.load() >= i_above; });
        wanted[r - 1].store(INT_MAX, std::memory_order_relaxed);
    }

    void publish(int r, int i_done) {
        done[r].store(i_done);
        if (i_done >= wanted[r].load()) {
            // Under the lock, so that the sleeper is not between its test and its wait.
            std::lock_guard<std::mutex> held(lock);
            row_done.notify_all();
        }
    }

    void run(share *sh) {
        ovix_encoder *t = sh->h;
        for (int r; (r = next_row.fetch_add(1)) < i_rows;) {
            const int y = cy.lo + r;
            int64_t i_row = 0;
            for (int x = cx.lo; x < cx.hi; x++) {
                if (r > 0)
                    wait_above(r, std::min(x + 2, cx.hi) - cx.lo);
                t->mb.i_mb_x = x;
                t->mb.i_mb_y = y;
                const int i_cost = mb_cost(t, a, frames, p0, p1, b, dist_scale_factor, &sh->intra);
                i_row += i_cost;
                if (!b_all || is_counted(t, x, y))
                    sh->i_cost += i_cost;
                publish(r, x + 1 - cx.lo);
            }
            if (row_satd)
                row_satd[y] = saturate(i_row);
        }
        ovix_emms();
    }

    static int helper_job(void *arg) {
        share *sh = (share *)arg;
        sh->est->run(sh);
        return 0;
    }
};

int ovix_slicetype_helpers_new(ovix_encoder *h) {
    ovix_estimate_helpers *est = new (std::nothrow) ovix_estimate_helpers();
    const int i_rows = h->sps->i_mb_height;
    if (est) {
        est->done.reset(new (std::nothrow) std::atomic<int>[i_rows]);
        est->wanted.reset(new (std::nothrow) std::atomic<int>[i_rows]);
    }
    if (!est || !est->done || !est->wanted) {
        delete est;
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    h->stream->estimate_helpers = est;
    return 0;
}

void ovix_slicetype_helpers_delete(ovix_stream *st) {
    ovix_estimate_helpers *est = st->estimate_helpers;
    if (!est)
        return;
    for (int i = 0; i < est->i_workers; i++) {
        ovix_worker_delete(est->workers[i]);
        ovix_free(est->contexts[i]);
    }
    delete est;
    st->estimate_helpers = nullptr;
}

namespace {

// The cost of the estimated macroblocks (every one under a VBV, with the row costs; else the
// counted ones), summed over the counted ones, made by the caller's thread and its helpers.
int64_t estimate_rows(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1, int b,
                      int dist_scale_factor) {
    ovix_estimate_helpers *est = h->stream->estimate_helpers;
    ovix_frame *fenc = frames[b];
    est->a = a;
    est->frames = frames;
    est->p0 = p0;
    est->p1 = p1;
    est->b = b;
    est->dist_scale_factor = dist_scale_factor;
    est->b_all = h->param.rc.i_vbv_buffer_size != 0;
    est->cx = est->b_all ? counted_range{0, h->sps->i_mb_width} : counted(h->sps->i_mb_width);
    est->cy = est->b_all ? counted_range{0, h->sps->i_mb_height} : counted(h->sps->i_mb_height);
    est->row_satd = est->b_all ? fenc->i_row_satds[b - p0][p1 - b] : nullptr;
    est->i_rows = est->cy.hi - est->cy.lo;
    est->next_row = 0;
    for (int r = 0; r < est->i_rows; r++) {
        est->done[r].store(0, std::memory_order_relaxed);
        est->wanted[r].store(INT_MAX, std::memory_order_relaxed);
    }

    // A helper that cannot start leaves its rows to the others.
    int i_helpers = estimate_helpers(h, est->i_rows);
    while (est->i_workers < i_helpers) {
        ovix_encoder *t = (ovix_encoder *)ovix_malloc(sizeof(ovix_encoder));
        ovix_worker *w = t ? ovix_worker_new() : nullptr;
        if (!w) {
            ovix_free(t);
            i_helpers = est->i_workers;
            break;
        }
        est->contexts[est->i_workers] = t;
        est->workers[est->i_workers++] = w;
    }
    for (int i = 0; i <= i_helpers; i++) {
        ovix_estimate_helpers::share &sh = est->shares[i];
        sh = {est, i ? est->contexts[i - 1] : h, 0, {}};
        if (i) {
            // The macroblock state is scratch of the search: each helper searches in a copy.
            memcpy((void *)sh.h, (const void *)h, sizeof(ovix_encoder));
            sh.h->mb.pic.p_fenc[0] = sh.h->mb.pic.fenc_buf;
            ovix_worker_run(est->workers[i - 1], ovix_estimate_helpers::helper_job, &sh);
        }
    }
    est->run(&est->shares[0]);
    for (int i = 0; i < i_helpers; i++)
        ovix_worker_wait(est->workers[i]);

    int64_t i_sum = 0;
    for (int i = 0; i <= i_helpers; i++) {
        i_sum += est->shares[i].i_cost;
        add_intra(fenc, b - p0, est->shares[i].intra);
    }
    return i_sum;
}

}  // namespace

int ovix_slicetype_frame_cost(ovix_encoder *h, ovix_mb_analysis *a, ovix_frame **frames, int p0, int p1,
                              int b, int b_intra_penalty) {
    ovix_frame *fenc = frames[b];
    int i_score = fenc->i_cost_est[b - p0][p1 - b];
    if (i_score < 0) {
        const int i_mb_height = h->sps->i_mb_height;
        const size_t i_mvs = (size_t)h->mb.i_mb_count * sizeof(*fenc->mv[0]);
        memset(fenc->mv[0], 0, i_mvs);
        if (b == p1) {
            fenc->i_intra_mbs[b - p0] = 0;
            fenc->i_cost_est[0][0] = 0;
            if (b != p0 && h->param.rc.i_vbv_buffer_size)
                memset(fenc->i_row_satds[0][0], 0, i_mb_height * sizeof(int));
        } else {
            memset(fenc->mv[1], 0, i_mvs);
        }
        const int i_dist_scale_factor = p1 != p0 ? ((b - p0) * 256 + ((p1 - p0) >> 1)) / (p1 - p0) : 128;

        const int64_t i_sum = estimate_rows(h, a, frames, p0, p1, b, i_dist_scale_factor);
        i_score = saturate(b != p1 ? i_sum * 100 / (120 + h->param.i_bframe_bias) : i_sum);
        fenc->i_cost_est[b - p0][p1 - b] = i_score;
    }

    if (!b_intra_penalty)
        return i_score;
    return saturate(i_score + (int64_t)i_score * fenc->i_intra_mbs[b - p0] / (counted_mbs(h) * 8));
}

void ovix_slicetype_analyse(ovix_encoder *h) {
    assert(h->stream->frames.b_have_lowres);
    if (!h->stream->frames.last_nonb)
        return;
    const ovix_param *p = &h->param;

    ovix_frame *frames[BFRAME_MAX + 3] = {};
    frames[0] = h->stream->frames.last_nonb;
    int n = 0;
    while (n < BFRAME_MAX + 1 && h->stream->frames.next[n]) {
        frames[n + 1] = h->stream->frames.next[n];
        n++;
    }
    // The frames left before the key-frame interval ends; none past a forced non-IDR frame there.
    const int64_t i_left = (int64_t)p->i_keyint_max - frames[0]->i_frame + h->stream->frames.i_last_idr - 1;
    const int num = (int)std::min<int64_t>(n, i_left);
    // A type forced on the next frame is coded as it is; the frames after it wait for the next
    // decision.
    if (num <= 0 || !is_open_type(frames[1]->i_type))
        return;

    ovix_mb_analysis a;
    if (ovix_slicetype_init_analysis(h, &a) < 0)
        return;
    const int i_key_type = (int64_t)frames[1]->i_frame - h->stream->frames.i_last_idr >= p->i_keyint_min
                               ? OVIX_TYPE_IDR
                               : OVIX_TYPE_I;
    const int64_t i_mbs = counted_mbs(h);
    auto cost = [&](int p0, int p1, int b, int b_penalty) {
        return (int64_t)ovix_slicetype_frame_cost(h, &a, frames, p0, p1, b, b_penalty);
    };

    // B-frames only when configured: the B estimates need the list-1 vectors and row arrays that
    // only a configuration with B-frames has.
    if (num >= 2 && p->i_bframe > 0) {
        const int64_t c21 = cost(0, 2, 2, 1);
        if (frames[2]->i_intra_mbs[2] <= i_mbs / 2) {
            const int64_t cb = cost(0, 2, 1, 0);
            const int64_t c10 = cost(0, 1, 1, 0);
            const int64_t c12 = cost(1, 2, 2, 0);
            if (c10 + c12 >= cb + c21) {
                set_type(frames[1], OVIX_TYPE_B);
                for (int j = 2; j <= std::min(p->i_bframe, num - 1) && is_open_type(frames[j]->i_type); j++) {
                    const int64_t i_thresh = std::max(300 - (50 - p->i_bframe_bias) * (j - 1), 30);
                    const int64_t pj = cost(0, j + 1, j + 1, 1);
                    if (pj > i_thresh * i_mbs || frames[j + 1]->i_intra_mbs[j + 1] > i_mbs / 3) {
                        set_type(frames[j], OVIX_TYPE_P);
                        break;
                    }
                    set_type(frames[j], OVIX_TYPE_B);
                }
                return;
            }
        }
    }

    if (frames[1]->i_type != OVIX_TYPE_AUTO)
        return;
    frames[1]->i_type = OVIX_TYPE_P;
    if (p->b_pre_scenecut) {
        cost(0, 1, 1, 0);
        if (scenecut(h, frames[1]))
            frames[1]->i_type = i_key_type;
    }
}

namespace {

// Gives up the half-resolution planes that no later estimate reads: those of the frames that
// neither wait to be typed or coded, nor are references, nor are the past reference of the next
// decision. Otherwise the frames that frame threads still code, or hold as their references, would
// keep them until they return to the pool.
void release_unread_lowres(ovix_encoder *h) {
    const ovix_frame_lists *fl = &h->stream->frames;
    auto release = [h, fl](ovix_frame *f) {
        if (f && f->buffer_lowres[0] && f != fl->last_nonb && !is_listed(fl->next, f) &&
            !is_listed(fl->current, f) && !is_listed(fl->reference, f))
            ovix_frame_release_lowres(h, f);
    };
    for (int i = 0; i < h->stream->param.i_threads; i++)
        ovix_thread_frames(h->thread[i], release);
}

}  // namespace

void ovix_slicetype_decide(ovix_encoder *h) {
    ovix_frame **next = h->stream->frames.next;
    const ovix_param *p = &h->param;
    if (!next[0])
        return;
    release_unread_lowres(h);
    if (p->rc.b_stat_read) {
        for (int i = 0; next[i]; i++)
            next[i]->i_type = ovix_ratecontrol_slice_type(h, next[i]->i_frame);
    } else if (h->stream->frames.b_have_lowres &&
               ((p->i_bframe > 0 && p->b_bframe_adaptive) || p->b_pre_scenecut)) {
        // The analysis needs half-resolution planes, which a second pass that ran out of statistics
        // has only under a VBV: without them its frames take the fixed pattern.
        ovix_slicetype_analyse(h);
    }

    for (int i = 0; next[i]; i++) {
        ovix_frame *frm = next[i];
        // In 64 bits: the first interval starts at -i_keyint_max, whatever its size.
        if ((int64_t)frm->i_frame - h->stream->frames.i_last_idr >= p->i_keyint_max) {
            if (frm->i_type != OVIX_TYPE_AUTO && frm->i_type != OVIX_TYPE_IDR)
                ovix_log(h, OVIX_LOG_WARNING,
                         "specified frame type (%d) is not compatible with keyframe interval\n", frm->i_type);
            // The stream starts with an IDR frame (and its parameter sets), whatever type the first
            // picture asks for; later a forced type stays, but for a P or B frame of an interval
            // of 1, which keeps no frame as a reference to predict it from.
            if (frm->i_type == OVIX_TYPE_AUTO || h->stream->frames.i_last_idr < 0 ||
                (p->i_keyint_max == 1 && frm->i_type != OVIX_TYPE_I))
                frm->i_type = OVIX_TYPE_IDR;
        }
        if (frm->i_type == OVIX_TYPE_IDR) {
            // The B-frames before an IDR frame cannot refer past it: the last of them is a P frame.
            if (i > 0) {
                frm = next[--i];
                frm->i_type = OVIX_TYPE_P;
            } else {
                h->stream->i_frame_num = 0;
            }
        }
        if (i == p->i_bframe || !next[i + 1]) {
            if (frm->i_type == OVIX_TYPE_B || frm->i_type == OVIX_TYPE_BREF)
                ovix_log(h, OVIX_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (is_open_type(frm->i_type))
                frm->i_type = OVIX_TYPE_P;
            break;
        }
        if (!is_open_type(frm->i_type))
            break;
        frm->i_type = OVIX_TYPE_B;
    }
}

int ovix_rc_analyse_slice(ovix_encoder *h) {
    ovix_frame *fenc = h->fenc;
    ovix_frame *frames[BFRAME_MAX + 3] = {};
    int p1 = 0, b = 0;
    if (fenc->i_type == OVIX_TYPE_P) {
        while (h->stream->frames.current[p1] && is_b_type(h->stream->frames.current[p1]->i_type))
            p1++;
        b = ++p1;
    } else if (is_b_type(fenc->i_type)) {
        p1 = (h->fref1[0]->i_poc - h->fref0[0]->i_poc) / 2;
        b = (fenc->i_poc - h->fref0[0]->i_poc) / 2;
        frames[p1] = h->fref1[0];
    }
    assert(b >= 0 && b <= p1 && p1 <= h->param.i_bframe + 1);
    if (b)
        frames[0] = h->fref0[0];
    frames[b] = fenc;

    // The intra cost that P estimates leave behind has no row costs: under a VBV, whose row
    // control needs them, an intra frame without them is costed afresh.
    if (!b && h->param.rc.i_vbv_buffer_size && fenc->i_row_satds[0][0][0] < 0)
        fenc->i_cost_est[0][0] = -1;
    ovix_mb_analysis a;
    if (ovix_slicetype_init_analysis(h, &a) < 0)
        return 0;
    const int i_cost = ovix_slicetype_frame_cost(h, &a, frames, 0, p1, b, 0);

    fenc->i_row_satd = fenc->i_row_satds[b][p1 - b];
    h->fdec->i_row_satd = h->fdec->i_row_satds[b][p1 - b];
    h->fdec->i_satd = i_cost;
    memcpy(h->fdec->i_row_satd, fenc->i_row_satd, h->sps->i_mb_height * sizeof(int));
    return i_cost;
}
