// The frame pipeline: one encode call imports the picture, sets up the next frame in coding order
// (type, order counts, reference lists, zone, QP and slice header), writes it (on the context's
// frame thread when there are several), codes it again as a key frame or a P frame when a P frame
// turns out to start a scene, and ends the oldest context's frame: its units, its reconstruction,
// rate control's account and the stream's totals.
#include <algorithm>

#include "common/frame.h"
#include "encoder/encoder-check.h"
#include "encoder/encoder-nal.h"
#include "encoder/encoder-threads.h"
#include "encoder/encoder-totals.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/slice.h"
#include "encoder/slicetype.h"

namespace {

bool is_b_type(int i_type) {
    return i_type == OVIX_TYPE_B || i_type == OVIX_TYPE_BREF;
}

// The access unit delimiter before everything else of a frame.
int aud_write(ovix_encoder *h) {
    ovix_nal_start(&h->out, NAL_AUD, NAL_PRIORITY_DISPOSABLE);
    const int i_type = h->sh.i_type;
    bs_write(&h->out.bs, 3,
             i_type == SLICE_TYPE_I   ? 0
             : i_type == SLICE_TYPE_P ? 1
             : i_type == SLICE_TYPE_B ? 2
                                      : 7);
    bs_trailing_bits(&h->out.bs);
    return ovix_nal_end(h, &h->out);
}

// The reference lists of the frame being set up: past frames nearest first in list 0, future
// frames nearest first in list 1.
void reference_build_list(ovix_encoder *h, int i_poc) {
    const ovix_frame_lists *fl = &h->stream->frames;
    h->i_ref0 = h->i_ref1 = 0;
    for (ovix_frame *const *f = fl->reference; *f; f++) {
        if ((*f)->i_poc < i_poc)
            h->fref0[h->i_ref0++] = *f;
        else if ((*f)->i_poc > i_poc)
            h->fref1[h->i_ref1++] = *f;
    }
    h->fref0[h->i_ref0] = h->fref1[h->i_ref1] = nullptr;

    auto bubble_sort = [](ovix_frame **list, int n, auto misordered) {
        for (bool b_ok = false; !b_ok;) {
            b_ok = true;
            for (int i = 0; i < n - 1; i++)
                if (misordered(list[i], list[i + 1])) {
                    std::swap(list[i], list[i + 1]);
                    b_ok = false;
                }
        }
    };
    bubble_sort(h->fref0, h->i_ref0, [](ovix_frame *a, ovix_frame *b) { return a->i_poc < b->i_poc; });
    bubble_sort(h->fref1, h->i_ref1, [](ovix_frame *a, ovix_frame *b) { return a->i_poc > b->i_poc; });

    h->b_ref_reorder[0] = h->b_ref_reorder[1] = 0;
    if (h->sh.i_type == SLICE_TYPE_P)
        for (int i = 0; i < h->i_ref0 - 1; i++)
            if (h->fref0[i]->i_frame_num < h->fref0[i + 1]->i_frame_num) {
                h->b_ref_reorder[0] = 1;
                break;
            }

    h->i_ref1 = std::min(h->i_ref1, fl->i_max_ref1);
    h->i_ref0 = std::min({h->i_ref0, fl->i_max_ref0, h->param.i_frame_reference});
    assert(h->i_ref0 + h->i_ref1 <= 16);
    h->mb.pic.i_fref[0] = h->i_ref0;
    h->mb.pic.i_fref[1] = h->i_ref1;
}

void slice_header_init(ovix_encoder *h, int i_idr_pic_id, int i_frame_num, int i_qp) {
    ovix_slice_header *sh = &h->sh;
    const ovix_param *p = &h->param;
    sh->sps = h->sps;
    sh->pps = h->pps;
    sh->i_first_mb = 0;
    sh->i_last_mb = h->sps->i_mb_width * h->sps->i_mb_height;
    sh->i_pps_id = h->pps->i_id;
    sh->i_frame_num = i_frame_num;
    sh->b_mbaff = p->b_interlaced;
    sh->b_field_pic = sh->b_bottom_field = 0;
    sh->i_poc_lsb = sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    if (!h->mb.b_direct_auto_read) {
        if (h->mb.b_direct_auto_write)
            sh->b_direct_spatial_mv_pred =
                h->stream->stat.i_direct_score[1] > h->stream->stat.i_direct_score[0];
        else
            sh->b_direct_spatial_mv_pred = p->analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_SPATIAL;
    }

    sh->i_idr_pic_id = i_idr_pic_id;
    sh->b_num_ref_idx_override = i_idr_pic_id < 0;
    sh->i_num_ref_idx_l0_active = i_idr_pic_id < 0 ? std::max(1, h->i_ref0) : 1;
    sh->i_num_ref_idx_l1_active = i_idr_pic_id < 0 ? std::max(1, h->i_ref1) : 1;

    sh->b_ref_pic_list_reordering_l0 = h->b_ref_reorder[0];
    sh->b_ref_pic_list_reordering_l1 = h->b_ref_reorder[1];
    if (sh->b_ref_pic_list_reordering_l0) {
        int pred = i_frame_num;
        for (int i = 0; i < h->i_ref0; i++) {
            const int diff = h->fref0[i]->i_frame_num - pred;
            if (diff == 0)
                ovix_log(h, OVIX_LOG_ERROR, "diff frame num == 0\n");
            sh->ref_pic_list_order[0][i].idc = diff > 0;
            sh->ref_pic_list_order[0][i].arg = abs(diff) - 1;
            pred = h->fref0[i]->i_frame_num;
        }
    }

    sh->i_cabac_init_idc = p->i_cabac_init_idc;
    sh->i_qp = i_qp;
    sh->i_qp_delta = i_qp - h->pps->i_pic_init_qp;
    sh->b_sp_for_switch = 0;
    sh->i_qs_delta = 0;
    const bool b_off = !p->b_deblock || (!h->mb.b_variable_qp &&
                                         i_qp + 2 * std::max(p->i_deblock_alpha, p->i_deblock_beta) < 16);
    sh->i_disable_deblocking_filter_idc = b_off;
    sh->i_alpha_c0_offset = 2 * p->i_deblock_alpha;
    sh->i_beta_offset = 2 * p->i_deblock_beta;
}

// The reconstruction of the frame set up last, when the next call starts: a reference, with the
// input's half-resolution planes, or back to the pool; the frame counter counts it.
void reference_update(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    ovix_frame *fdec = st->fdec_last, *fenc = st->fenc_last;
    if (!fdec)
        return;
    st->fdec_last = st->fenc_last = nullptr;
    st->i_frame++;
    ovix_frame_lists *fl = &st->frames;
    if (fdec->b_kept_as_ref) {
        for (int i = 0; i < 4; i++) {
            std::swap(fdec->lowres[i], fenc->lowres[i]);
            std::swap(fdec->buffer_lowres[i], fenc->buffer_lowres[i]);
        }
        if (st->i_last_slice_type != SLICE_TYPE_B)
            fl->last_nonb = fdec;
        // The stream's reference on it becomes the list's.
        ovix_frame_push(fl->reference, fdec);
        if (fl->reference[fl->i_max_dpb])
            ovix_frame_push_unused(h, ovix_frame_shift(fl->reference));
    } else {
        ovix_frame_push_unused(h, fdec);
    }
    ovix_frame_push_unused(h, fenc);
}

// The half-resolution planes of the decision's past reference once the frame set up last is to
// replace it, when the next update also takes it out of the reference list (or an IDR frame has):
// no estimate reads them again. Given up before the next picture takes planes of its own, which
// then come from the spares. A frame back in the pool may carry a new picture by now, waiting to
// be typed or coded: its planes stay.
void past_lowres_release(ovix_encoder *h) {
    const ovix_stream *st = h->stream;
    const ovix_frame_lists *fl = &st->frames;
    ovix_frame *past = fl->last_nonb;
    if (!past || !past->buffer_lowres[0] || !st->fdec_last->b_kept_as_ref ||
        st->i_last_slice_type == SLICE_TYPE_B)
        return;
    auto listed = [past](ovix_frame *const *list) {
        for (; *list; list++)
            if (*list == past)
                return true;
        return false;
    };
    if (listed(fl->next) || listed(fl->current))
        return;
    int n = 0;
    while (fl->reference[n])
        n++;
    // The update pushes the new reference and takes out the oldest when the list is then too long.
    const bool b_leaves = fl->reference[0] == past && n + 1 > fl->i_max_dpb;
    if (!listed(fl->reference) || b_leaves)
        ovix_frame_release_lowres(h, past);
}

// The context's next reconstruction from the pool, marked as not coded (a recycled frame keeps
// the order and reference marks of its earlier use); the one of its last frame goes back. -1 when
// the pool cannot give a frame.
int take_fdec(ovix_encoder *h) {
    ovix_frame *fdec = ovix_frame_pop_unused(h);
    if (!fdec)
        return -1;
    if (h->fdec)
        ovix_frame_push_unused(h, h->fdec);
    h->fdec = fdec;
    fdec->i_frame = -1;
    fdec->b_kept_as_ref = 0;
    fdec->i_lines_completed = -1;
    return 0;
}

// The frames of a context's reference lists stay alive while its frame is coded, even once the
// stream's lists have let them go: the context holds a reference on each until it sets up again.
void references_hold(ovix_encoder *h, int i_delta) {
    for (ovix_frame **list : {h->fref0, h->fref1})
        for (; *list; list++) {
            if (i_delta > 0)
                (*list)->i_reference_count++;
            else
                ovix_frame_push_unused(h, *list);
        }
}

// A zone with settings of its own brings them into force with its first frame, that of h, and the
// configuration comes back after its last.
void zone_start(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    const ovix_param *zone = ovix_ratecontrol_zone_param(h, h->fenc->i_frame);
    if (zone == st->zone)
        return;
    if (zone)
        ovix_validate_reconfig(h, &st->param, zone, &st->zone_param, &st->b_zone_direct_auto_write);
    st->zone = zone;
    ovix_thread_carry_settings(h);
}

// The frame of fenc: type, order counts, reference lists, QP and slice header.
void frame_setup(ovix_encoder *h, ovix_picture *pic_out) {
    ovix_stream *st = h->stream;
    ovix_frame *fenc = h->fenc, *fdec = h->fdec;
    references_hold(h, -1);
    h->fref0[0] = h->fref1[0] = nullptr;
    if (fenc->i_type == OVIX_TYPE_IDR) {
        st->frames.i_last_idr = fenc->i_frame;
        while (st->frames.reference[0])
            ovix_frame_push_unused(h, ovix_frame_pop(st->frames.reference));
    }

    // By ovix_frame_type; any type without a row of its own is coded as a disposable B frame.
    static const struct {
        int i_nal_type, i_nal_ref_idc, i_slice_type;
    } kinds[] = {
        {NAL_SLICE, NAL_PRIORITY_DISPOSABLE, SLICE_TYPE_B},
        {NAL_SLICE_IDR, NAL_PRIORITY_HIGHEST, SLICE_TYPE_I},
        {NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_I},
        {NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_P},
        {NAL_SLICE, NAL_PRIORITY_HIGH, SLICE_TYPE_B},
        {NAL_SLICE, NAL_PRIORITY_DISPOSABLE, SLICE_TYPE_B},
    };
    const auto &kind = kinds[fenc->i_type >= OVIX_TYPE_IDR && fenc->i_type <= OVIX_TYPE_B ? fenc->i_type : 0];
    const int i_nal_type = kind.i_nal_type, i_nal_ref_idc = kind.i_nal_ref_idc,
              i_slice_type = kind.i_slice_type;
    h->i_frame = st->i_frame;
    h->i_nal_type = i_nal_type;
    h->i_nal_ref_idc = i_nal_ref_idc;
    h->sh.i_type = i_slice_type;

    fdec->i_frame = fenc->i_frame;
    fenc->i_poc = fdec->i_poc = 2 * (fenc->i_frame - st->frames.i_last_idr);
    fdec->i_type = fenc->i_type;
    fenc->b_kept_as_ref = fdec->b_kept_as_ref =
        i_nal_ref_idc != NAL_PRIORITY_DISPOSABLE && h->param.i_keyint_max > 1;

    reference_build_list(h, fdec->i_poc);
    references_hold(h, 1);

    zone_start(h);
    ovix_ratecontrol_start(h, fenc->i_qpplus1);
    const int i_global_qp = ovix_ratecontrol_qp(h);
    pic_out->i_qpplus1 = fdec->i_qpplus1 = i_global_qp + 1;

    const bool b_idr = i_nal_type == NAL_SLICE_IDR;
    slice_header_init(h, b_idr ? st->i_idr_pic_id : -1, st->i_frame_num, i_global_qp);
    if (b_idr)
        st->i_idr_pic_id = (st->i_idr_pic_id + 1) % 65536;
    // After the slice header: the field weights follow its frame/field coding.
    if (i_slice_type == SLICE_TYPE_B)
        ovix_macroblock_bipred_init(h);

    fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->i_poc_type == 0) {
        h->sh.i_poc_lsb = fdec->i_poc & ((1 << h->sps->i_log2_max_poc_lsb) - 1);
        h->sh.i_delta_poc_bottom = 0;
    }

    ovix_macroblock_slice_init(h);
    if (i_nal_ref_idc != NAL_PRIORITY_DISPOSABLE)
        st->i_frame_num++;
}

// The NAL units of the frame: delimiter, headers on an IDR, then the slice, on this thread or
// on the context's frame thread. -1 when the buffer cannot hold a unit or the thread cannot start.
int frame_write(ovix_encoder *h) {
    h->out.i_nal = 0;
    bs_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
    int ret = 0;
    if (h->param.b_aud)
        ret |= aud_write(h);
    if (h->i_nal_type == NAL_SLICE_IDR && h->param.b_repeat_headers)
        ret |= ovix_headers_write(h, &h->out, h->fenc->i_frame == 0);
    h->out.i_frame_error = ret;
    if (h->param.i_threads > 1) {
        if (ovix_frame_thread_start(h) < 0) {
            h->out.i_nal = 0;  // nothing of the frame is handed out later
            return -1;
        }
    } else {
        h->out.i_frame_error |= ovix_slices_write(h);
    }
    ovix_emms();
    return 0;
}

// Whether the P frame just coded starts a new scene, by its intra and inter costs.
bool scenecut_after_coding(ovix_encoder *h, float *pf_bias, int64_t *pi_intra) {
    const ovix_param *p = &h->param;
    const ovix_frame_stats *fs = &h->stat;
    const float t = p->i_scenecut_threshold / 100.0f;
    const int kmin = p->i_keyint_min, kmax = p->i_keyint_max;
    const int gop = h->fenc->i_frame - h->stream->frames.i_last_idr;
    // In float: four times the largest interval overflows an int (and scaling by 4 is exact).
    const float tmin = kmin == kmax ? t : t * kmin / (4.0f * (float)kmax);
    float bias;
    if (gop < kmin / 4)
        bias = tmin / 4;
    else if (gop <= kmin)
        bias = tmin * gop / kmin;
    else if (kmax == kmin)  // a caller-forced P frame past the interval; the ramp has no length
        bias = t;
    else
        bias = tmin + (t - tmin) * (gop - kmin) / (kmax - kmin);
    bias = std::min(bias, 1.0f);
    *pf_bias = bias;
    if (fs->i_mbs_analysed == 0)
        return false;
    *pi_intra = (int64_t)fs->i_intra_cost * h->mb.i_mb_count / fs->i_mbs_analysed;
    return !(fs->i_inter_cost < (1 - bias) * *pi_intra);
}

// After a scene cut: the frame becomes a key frame, or the B-frames before it give way to a P.
void scenecut_retype(ovix_encoder *h, float f_bias, int64_t i_intra) {
    const ovix_param *p = &h->param;
    ovix_stream *st = h->stream;
    ovix_frame_lists *fl = &st->frames;
    const int *mbs = h->stat.i_mb_count;
    const int gop = h->fenc->i_frame - fl->i_last_idr;
    const int64_t i_inter = h->stat.i_inter_cost;
    ovix_log(h, OVIX_LOG_DEBUG,
             "scene cut at %d Icost:%.0f Pcost:%.0f ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d smb:%d)\n",
             h->fenc->i_frame, (double)i_intra, (double)i_inter, 1.0 - (double)i_inter / i_intra,
             (double)f_bias, gop, mbs[I_4x4] + mbs[I_8x8] + mbs[I_16x16], mbs[P_L0] + mbs[P_8x8],
             mbs[P_SKIP]);
    st->i_frame_num--;

    int b = 0;
    while (fl->current[b] && is_b_type(fl->current[b]->i_type))
        b++;
    if (b > 0) {
        // The frame goes back to be typed again, keeping the type its picture asked for.
        if (p->b_bframe_adaptive || b > 1)
            h->fenc->i_type = h->fenc->i_forced_type;
        ovix_frame_sort(fl->current, 0);
        ovix_frame_unshift(fl->next, h->fenc);
        h->fenc = fl->current[b - 1];
        fl->current[b - 1] = nullptr;
        for (int i = b - 1; fl->current[i + 1]; i++)
            std::swap(fl->current[i], fl->current[i + 1]);
        h->fenc->i_type = OVIX_TYPE_P;
        ovix_frame_sort(fl->current, 1);
    } else if (gop < p->i_keyint_min) {
        h->fenc->i_type = OVIX_TYPE_I;
    } else {
        st->i_frame_num = 0;
        h->fenc->i_type = OVIX_TYPE_IDR;
        h->fenc->i_poc = 0;
        while (fl->current[0])
            ovix_frame_push(fl->next, ovix_frame_shift(fl->current));
        ovix_frame_sort(fl->next, 0);
    }
}

// The next frame in coding order, of those that wait: the P or I frame behind a run of B-frames
// comes first.
void coding_order_next(ovix_encoder *h) {
    ovix_frame_lists *fl = &h->stream->frames;
    if (!fl->current[0]) {
        ovix_slicetype_decide(h);
        if (!is_b_type(fl->next[0]->i_type)) {
            ovix_frame_push(fl->current, ovix_frame_shift(fl->next));
        } else {
            int b = 0;
            while (fl->next[b] && is_b_type(fl->next[b]->i_type))
                b++;
            ovix_frame *anchor = fl->next[b];
            for (int i = b; fl->next[i]; i++)
                fl->next[i] = fl->next[i + 1];
            ovix_frame_push(fl->current, anchor);
            if (h->param.b_bframe_pyramid && b > 1) {
                ovix_frame *mid = fl->next[b / 2];
                mid->i_type = OVIX_TYPE_BREF;
                for (int i = b / 2; fl->next[i]; i++)
                    fl->next[i] = fl->next[i + 1];
                ovix_frame_push(fl->current, mid);
                b--;
            }
            while (b--)
                ovix_frame_push(fl->current, ovix_frame_shift(fl->next));
        }
    }
    h->fenc = ovix_frame_shift(fl->current);
    fl->b_started = 1;
}

void frame_psnr_ssim(ovix_encoder *h, int i_slice_type, char *psz_text, size_t i_text) {
    ovix_stats *st = &h->stream->stat;
    const ovix_param *p = &h->param;
    const ovix_frame *fdec = h->fdec, *fenc = h->fenc;
    const int w = p->i_width, hgt = p->i_height;
    size_t i_len = 0;
    psz_text[0] = 0;
    if (p->analyse.b_psnr) {
        int64_t ssd[3];
        for (int i = 0; i < 3; i++) {
            const int s = i ? 1 : 0;
            ssd[i] = ovix_pixel_ssd_wxh(&h->pixel_ops, fdec->plane[i], fdec->i_stride[i], fenc->plane[i],
                                        fenc->i_stride[i], w >> s, hgt >> s);
        }
        const int64_t i_ssd = ssd[0] + ssd[1] + ssd[2];
        const double f_luma = (double)w * hgt, f_chroma = (double)(w * hgt / 4);
        const float y = ovix_psnr((double)ssd[0], f_luma), u = ovix_psnr((double)ssd[1], f_chroma),
                    v = ovix_psnr((double)ssd[2], f_chroma);
        st->i_ssd_global[i_slice_type] += i_ssd;
        st->f_psnr_average[i_slice_type] += ovix_psnr((double)i_ssd, f_luma * 1.5);
        st->f_psnr_mean_y[i_slice_type] += y;
        st->f_psnr_mean_u[i_slice_type] += u;
        st->f_psnr_mean_v[i_slice_type] += v;
        i_len += snprintf(psz_text, i_text, " PSNR Y:%5.2f U:%5.2f V:%5.2f", (double)y, (double)u, (double)v);
    }
    if (p->analyse.b_ssim) {
        const int s0 = fdec->i_stride[0], s1 = fenc->i_stride[0];
        const float f_ssim = ovix_pixel_ssim_wxh(&h->pixel_ops, fdec->plane[0] + 2 + 2 * s0, s0,
                                                 fenc->plane[0] + 2 + 2 * s1, s1, w - 2, hgt - 2);
        st->f_ssim_mean_y[i_slice_type] += f_ssim;
        snprintf(psz_text + std::min(i_len, i_text - 1), i_text - std::min(i_len, i_text - 1), " SSIM Y:%.5f",
                 (double)f_ssim);
    }
}

// The reconstruction at its input position in the dump file.
void dump_frame(ovix_encoder *h) {
    FILE *f = fopen(h->param.psz_dump_yuv, "r+b");
    if (!f)
        return;
    const ovix_frame *fdec = h->fdec;
    const int w = h->param.i_width, hgt = h->param.i_height;
    if (fseeko(f, (off_t)fdec->i_frame * hgt * 3 * w / 2, SEEK_SET) == 0)
        for (int i = 0; i < fdec->i_plane; i++) {
            const int s = i ? 1 : 0;
            for (int y = 0; y < hgt >> s; y++)
                fwrite(fdec->plane[i] + y * fdec->i_stride[i], 1, w >> s, f);
        }
    fclose(f);
}

// Hands out the frame of h (the oldest context) and accounts it. -1 when the frame could not be
// written whole.
int ovix_encoder_frame_end(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal, ovix_picture *pic_out) {
    ovix_frame_thread_join(h);
    if (h->out.i_nal == 0) {
        pic_out->i_type = OVIX_TYPE_AUTO;
        return 0;
    }

    ovix_frame_push_unused(h, h->fenc);
    h->stream->frames.i_output++;
    *pp_nal = h->out.nal;
    *pi_nal = h->out.i_nal;
    h->out.i_nal = 0;

    const int i_slice_type = h->sh.i_type;
    if (i_slice_type == SLICE_TYPE_I)
        pic_out->i_type = h->i_nal_type == NAL_SLICE_IDR ? OVIX_TYPE_IDR : OVIX_TYPE_I;
    else
        pic_out->i_type = i_slice_type == SLICE_TYPE_P ? OVIX_TYPE_P : OVIX_TYPE_B;
    pic_out->i_pts = h->fenc->i_pts;
    // With frame threads the frame handed out is not the one just set up.
    pic_out->i_qpplus1 = h->fdec->i_qpplus1;
    pic_out->img.i_plane = h->fdec->i_plane;
    for (int i = 0; i < 3; i++) {
        pic_out->img.i_stride[i] = h->fdec->i_stride[i];
        pic_out->img.plane[i] = h->fdec->plane[i];
    }

    ovix_emms();
    ovix_ratecontrol_end(h, 8 * h->out.i_frame_size);
    ovix_emms();
    // On the context whose frame ended: its frame thread has been joined, while cur's is running.
    ovix_noise_reduction_update(h);

    ovix_stats *st = &h->stream->stat;
    const ovix_frame_stats *fs = &h->stat;
    st->i_slice_count[i_slice_type]++;
    st->i_slice_size[i_slice_type] += h->out.i_frame_size + 5;
    st->f_slice_qp[i_slice_type] += h->fdec->f_qp_avg_aq;
    for (int i = 0; i < 19; i++)
        st->i_mb_count[i_slice_type][i] += fs->i_mb_count[i];
    for (int i = 0; i < 2; i++)
        st->i_mb_count_8x8dct[i] += fs->i_mb_count_8x8dct[i];
    if (i_slice_type != SLICE_TYPE_I) {
        for (int i = 0; i < 7; i++)
            st->i_mb_partition[i_slice_type][i] += fs->i_mb_partition[i];
        for (int i = 0; i < 32; i++)
            st->i_mb_count_ref[i_slice_type][i] += fs->i_mb_count_ref[i];
    }
    if (i_slice_type == SLICE_TYPE_B) {
        st->i_direct_frames[h->sh.b_direct_spatial_mv_pred]++;
        if (h->mb.b_direct_auto_write) {
            if (st->i_direct_score[0] + st->i_direct_score[1] > h->mb.i_mb_count) {
                st->i_direct_score[0] = st->i_direct_score[0] * 9 / 10;
                st->i_direct_score[1] = st->i_direct_score[1] * 9 / 10;
            }
            st->i_direct_score[0] += fs->i_direct_score[0];
            st->i_direct_score[1] += fs->i_direct_score[1];
        }
    }

    char psz_text[81];
    frame_psnr_ssim(h, i_slice_type, psz_text, sizeof(psz_text));
    ovix_log(h, OVIX_LOG_DEBUG,
             "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
             h->i_frame, (double)h->fdec->f_qp_avg_aq, h->i_nal_ref_idc,
             i_slice_type == SLICE_TYPE_I   ? 'I'
             : i_slice_type == SLICE_TYPE_P ? 'P'
                                            : 'B',
             h->fdec->i_poc, fs->i_mb_count_i, fs->i_mb_count_p, fs->i_mb_count_skip, h->out.i_frame_size,
             psz_text);

    if (h->param.psz_dump_yuv)
        dump_frame(h);

    // Its references go back now rather than when the context sets up its next frame, so that the
    // pool has them for the frames set up in between.
    references_hold(h, -1);
    h->fref0[0] = h->fref1[0] = nullptr;

    const int ret = h->out.i_frame_error;
    h->out.i_frame_error = 0;
    if (ret < 0) {
        ovix_log(h, OVIX_LOG_ERROR, "frame %d could not be written whole\n", h->fenc->i_frame);
        *pi_nal = 0;
    }
    return ret;
}

// One call of encode: takes the picture, codes the next frame in coding order and ends the oldest
// context's frame.
int encode_once(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal, ovix_picture *pic_in,
                ovix_picture *pic_out) {
    ovix_stream *st = h->stream;
    ovix_frame_lists *fl = &st->frames;
    *pp_nal = nullptr;
    *pi_nal = 0;
    // The picture is imported before anything moves: a picture that is refused, or finds no
    // frame, leaves the encoder as it was.
    ovix_frame *fenc = nullptr;
    if (pic_in) {
        fenc = ovix_frame_pop_unused_input(h);
        if (!fenc || ovix_frame_copy_picture(h, fenc, pic_in) < 0) {
            if (fenc)
                ovix_frame_push_unused(h, fenc);
            return -1;
        }
    }

    ovix_encoder *cur, *prev, *oldest;
    ovix_thread_roles(h, &cur, &prev, &oldest);
    if (st->param.i_threads > 1)
        ovix_thread_sync_ratecontrol(cur, prev, oldest);
    ovix_thread_carry_settings(cur);
    h = cur;
    reference_update(h);

    if (fenc) {
        if (h->param.i_width != 16 * h->sps->i_mb_width || h->param.i_height != 16 * h->sps->i_mb_height)
            ovix_frame_expand_border_mod16(h, fenc);
        fenc->i_frame = fl->i_input++;
        ovix_frame_push(fl->next, fenc);
        if (fl->b_have_lowres)
            ovix_frame_init_lowres(h, fenc);
        // The delay holds the first pictures only: once a drain has sent frames into coding,
        // frames are in flight, and every call must end the oldest.
        if (!fl->b_started && fl->i_input <= fl->i_delay + 1 - h->param.i_threads) {
            pic_out->i_type = OVIX_TYPE_AUTO;
            return 0;
        }
    }

    if (!fl->current[0] && !fl->next[0])
        return ovix_encoder_frame_end(oldest, pp_nal, pi_nal, pic_out);
    if (take_fdec(h) < 0)
        return -1;
    coding_order_next(h);
    for (;;) {
        frame_setup(h, pic_out);
        if (frame_write(h) < 0)
            return -1;
        float f_bias = 0;
        int64_t i_intra = 0;
        const ovix_param *p = &h->param;
        if (h->sh.i_type != SLICE_TYPE_P || p->rc.b_stat_read || p->i_scenecut_threshold < 0 ||
            p->b_pre_scenecut || !scenecut_after_coding(h, &f_bias, &i_intra))
            break;
        scenecut_retype(h, f_bias, i_intra);
    }
    // The stream keeps the frame until the next call makes its reconstruction a reference.
    h->fdec->i_reference_count++;
    h->fenc->i_reference_count++;
    st->fdec_last = h->fdec;
    st->fenc_last = h->fenc;
    st->i_last_slice_type = h->sh.i_type;
    past_lowres_release(h);
    return ovix_encoder_frame_end(oldest, pp_nal, pi_nal, pic_out);
}

}  // namespace

int ovix_encoder_encode(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal, ovix_picture *pic_in,
                        ovix_picture *pic_out) {
    // With frame threads, frames wait in several contexts; a drain call goes on to the next one
    // until one hands out a frame, so a caller that stops at the first empty drain loses none.
    if (pic_in && (pic_in->i_type < OVIX_TYPE_AUTO || pic_in->i_type > OVIX_TYPE_B)) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid frame type (%d)\n", pic_in->i_type);
        *pp_nal = nullptr;
        *pi_nal = 0;
        return -1;
    }
    const int i_tries = pic_in ? 1 : h->stream->param.i_threads;
    for (int i = 0; i < i_tries; i++) {
        const int ret = encode_once(h, pp_nal, pi_nal, pic_in, pic_out);
        if (ret < 0 || *pi_nal > 0)
            return ret;
    }
    return 0;
}
