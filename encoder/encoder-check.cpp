// The configuration check, before anything is built from the configuration: every later stage
// reads the corrected configuration and relies on its ranges without checking them again. A
// reconfiguration checks again only the settings it may change.
#include "encoder/encoder-check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <type_traits>

#include "encoder/set.h"

namespace {

// Frame threads: the count, and the scene-cut test that must run before coding with several.
void validate_threads(ovix_param *p) {
    if (p->i_threads == 0)
        p->i_threads = ovix_cpu_num_processors() * 3 / 2;
    p->i_threads = ovix_clip3(p->i_threads, 1, 128);
    if (p->i_threads != 1 && p->i_scenecut_threshold >= 0)
        p->b_pre_scenecut = 1;
}

// The search settings that lossless coding cannot use.
void lossless_search(ovix_param *p) {
    p->analyse.b_transform_8x8 = 0;
    p->analyse.i_trellis = 0;
    p->analyse.b_fast_pskip = 0;
    p->analyse.i_noise_reduction = 0;
    p->analyse.i_subpel_refine = ovix_clip3(p->analyse.i_subpel_refine, 1, 6);
}

void make_lossless(ovix_encoder *h) {
    ovix_param *p = &h->param;
    h->mb.b_lossless = 1;
    p->i_cqm_preset = OVIX_CQM_FLAT;
    p->psz_cqm_file = nullptr;
    p->rc.f_ip_factor = 1.0f;
    p->rc.f_pb_factor = 1.0f;
    p->rc.i_rc_method = OVIX_RC_CQP;
    p->analyse.b_psnr = 0;
    p->analyse.b_ssim = 0;
    p->analyse.i_chroma_qp_offset = 0;
    lossless_search(p);
}

void validate_interlace(ovix_encoder *h) {
    ovix_param *p = &h->param;
    if (!p->b_interlaced)
        return;
    if (p->analyse.i_me_method > OVIX_ME_UMH) {
        ovix_log(h, OVIX_LOG_WARNING, "interlace + me=esa is not implemented\n");
        p->analyse.i_me_method = OVIX_ME_UMH;
    }
    if (p->analyse.i_direct_mv_pred > OVIX_DIRECT_PRED_SPATIAL) {
        ovix_log(h, OVIX_LOG_WARNING, "interlace + direct=temporal is not implemented\n");
        p->analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_SPATIAL;
    }
}

// The reference, filter and search settings: those that a reconfiguration may change, so that a
// reconfiguration checks them alone. On settings that passed they change nothing.
void validate_search(ovix_encoder *h) {
    ovix_param *p = &h->param;
    p->i_frame_reference = ovix_clip3(p->i_frame_reference, 1, REF_MAX);
    p->i_bframe_bias = ovix_clip3(p->i_bframe_bias, -90, 100);
    if (p->i_bframe <= 1)
        p->b_bframe_pyramid = 0;
    // The automatic direct mode is chosen by trial unless the choice is read from statistics.
    h->mb.b_direct_auto_write = p->analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO && p->i_bframe > 0 &&
                                (p->rc.b_stat_write || !p->rc.b_stat_read);

    p->b_deblock = !!p->b_deblock;
    p->i_deblock_alpha = ovix_clip3(p->i_deblock_alpha, -6, 6);
    p->i_deblock_beta = ovix_clip3(p->i_deblock_beta, -6, 6);
    if (p->analyse.i_me_method < OVIX_ME_DIA || p->analyse.i_me_method > OVIX_ME_TESA)
        p->analyse.i_me_method = OVIX_ME_HEX;
    if (p->analyse.i_me_range < 4)
        p->analyse.i_me_range = 4;
    if (p->analyse.i_me_range > 16 &&
        (p->analyse.i_me_method == OVIX_ME_DIA || p->analyse.i_me_method == OVIX_ME_HEX))
        p->analyse.i_me_range = 16;
    if (p->analyse.i_me_method == OVIX_ME_TESA && (h->mb.b_lossless || p->analyse.i_subpel_refine <= 1))
        p->analyse.i_me_method = OVIX_ME_ESA;
    p->analyse.i_subpel_refine = ovix_clip3(p->analyse.i_subpel_refine, 1, 7);
    if (p->analyse.i_subpel_refine < 6)
        p->analyse.b_bframe_rdo = 0;
    if (p->i_frame_reference <= 1)
        p->analyse.b_mixed_references = 0;

    // Partitions: 4x4 inter partitions only inside 8x8 ones, 8x8 intra only with the 8x8 transform.
    p->analyse.b_transform_8x8 = !!p->analyse.b_transform_8x8;
    p->analyse.inter &=
        OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4 | OVIX_ANALYSE_B8X8;
    p->analyse.intra &= OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
    if (!(p->analyse.inter & OVIX_ANALYSE_P8X8))
        p->analyse.inter &= ~OVIX_ANALYSE_P4X4;
    if (!p->analyse.b_transform_8x8) {
        p->analyse.inter &= ~OVIX_ANALYSE_I8X8;
        p->analyse.intra &= ~OVIX_ANALYSE_I8X8;
    }

    p->analyse.i_trellis = p->b_cabac ? ovix_clip3(p->analyse.i_trellis, 0, 2) : 0;
    p->analyse.i_noise_reduction = ovix_clip3(p->analyse.i_noise_reduction, 0, 1 << 16);
    p->analyse.b_bidir_me = !!p->analyse.b_bidir_me;
    p->analyse.b_chroma_me = !!p->analyse.b_chroma_me;
    p->analyse.b_fast_pskip = !!p->analyse.b_fast_pskip;
}

// The thread MV range: how far down a reference frame one frame thread may look, which is how many
// rows the threads before it must have finished. Of the form 16k + 8.
int thread_mv_range(const ovix_param *p) {
    int r = p->analyse.i_mv_range_thread;
    if (r <= 0)
        r = (int)((((int64_t)p->i_height + 24) / p->i_threads - 24) / 2);
    r = std::min(std::max(r, p->analyse.i_me_range), p->analyse.i_mv_range);
    int m = r & ~15;
    return r <= m + 8 ? m + 8 : m + 24;
}

// The search range within the vector range, and the thread vector range from both.
void validate_ranges(ovix_encoder *h) {
    ovix_param *p = &h->param;
    // No search finds a vector past the vector range on either side: a wider search only runs on,
    // for minutes at the largest ranges.
    p->analyse.i_me_range = std::min(p->analyse.i_me_range, 2 * p->analyse.i_mv_range);
    if (p->i_threads > 1) {
        p->analyse.i_mv_range_thread = thread_mv_range(p);
        ovix_log(h, OVIX_LOG_DEBUG, "using mv_range_thread = %d\n", p->analyse.i_mv_range_thread);
    }
}

// Constant QP: the QP limits span the I, P and B frame QPs that the frame-type ratios give.
void constant_qp_limits(ovix_param *p) {
    float q = (float)p->rc.i_qp_constant;
    float q_i = (float)(q - 6.0 * log(fabs(p->rc.f_ip_factor)) / log(2.0));
    float q_b = (float)(q + 6.0 * log(fabs(p->rc.f_pb_factor)) / log(2.0));
    p->rc.i_qp_min = trunc_clip(fminf(fminf(q_i, q_b), q), 0, QP_MAX);
    p->rc.i_qp_max = trunc_clip(fmaxf(fmaxf(q_i, q_b), q) + 0.999, 0, QP_MAX);
}

}  // namespace

int ovix_validate_parameters(ovix_encoder *h) {
    ovix_param *p = &h->param;

    if (p->i_width <= 0 || p->i_height <= 0) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid width x height (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->i_width % 2 || p->i_height % 2) {
        ovix_log(h, OVIX_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->i_csp != OVIX_CSP_I420) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid CSP (only I420 supported)\n");
        return -1;
    }
    // Field pictures crop in units of 4 lines: another height would decode taller than the input.
    if (p->b_interlaced && p->i_height % 4) {
        ovix_log(h, OVIX_LOG_ERROR, "interlaced coding needs a height divisible by 4 (%dx%d)\n", p->i_width,
                 p->i_height);
        return -1;
    }
    // A frame keeps four luma planes of the macroblock-aligned picture in one block, whose size is
    // an int: a larger picture can never be coded, and its sizes overflow the arithmetic of the
    // parameter sets and the level check.
    const int64_t i_aligned_height = p->b_interlaced ? 32 : 16;
    const int64_t i_luma = (((int64_t)p->i_width + 15) & ~15) *
                           (((int64_t)p->i_height + i_aligned_height - 1) & -i_aligned_height);
    if (i_luma > INT_MAX / 4) {
        ovix_log(h, OVIX_LOG_ERROR, "width x height too large (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    // The rate that the timing information, rate control and the totals all go by.
    if (p->i_fps_num <= 0 || p->i_fps_den <= 0) {
        ovix_log(h, OVIX_LOG_WARNING, "invalid frame rate %d/%d, using 25/1\n", p->i_fps_num, p->i_fps_den);
        p->i_fps_num = 25;
        p->i_fps_den = 1;
    }

    validate_threads(p);
    validate_interlace(h);

    // Rate control and lossless coding.
    if (p->rc.i_rc_method < OVIX_RC_CQP || p->rc.i_rc_method > OVIX_RC_ABR) {
        ovix_log(h, OVIX_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }
    if (p->rc.i_rc_method == OVIX_RC_ABR && p->rc.i_bitrate <= 0) {
        ovix_log(h, OVIX_LOG_ERROR, "average bitrate control needs a bitrate above 0 (bitrate=%d)\n",
                 p->rc.i_bitrate);
        return -1;
    }
    // NaN means nothing to any of the decimal settings, and rate control would convert it.
    const struct {
        float value;
        const char *name;
    } decimals[] = {
        {p->rc.f_rate_factor, "rate factor"},
        {p->rc.f_rate_tolerance, "bitrate tolerance"},
        {p->rc.f_vbv_buffer_init, "VBV initial fill"},
        {p->rc.f_ip_factor, "I/P ratio"},
        {p->rc.f_pb_factor, "P/B ratio"},
        {p->rc.f_aq_strength, "AQ strength"},
        {p->rc.f_qcomp, "qcomp"},
        {p->rc.f_qblur, "qblur"},
        {p->rc.f_complexity_blur, "complexity blur"},
    };
    for (const auto &d : decimals)
        if (std::isnan(d.value)) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid %s (nan)\n", d.name);
            return -1;
        }
    // A frame-type ratio acts by its size, through a QP offset of 6 log2 of it (its sign only tells
    // a second pass how to plan): past the QP range an offset changes no QP, and a ratio of 0 or
    // infinity would have rate control divide by 0 or take an infinite QP.
    const float f_ratio_max = exp2f(QP_MAX / 6.0f);
    for (float *r : {&p->rc.f_ip_factor, &p->rc.f_pb_factor})
        *r = copysignf(ovix_clip3(fabsf(*r), 1 / f_ratio_max, f_ratio_max), *r);
    p->rc.f_rate_factor = (float)ovix_clip3((double)p->rc.f_rate_factor, 0.0, (double)QP_MAX);
    p->rc.i_qp_constant = ovix_clip3(p->rc.i_qp_constant, 0, QP_MAX);
    if (p->rc.i_rc_method == OVIX_RC_CRF)
        p->rc.i_qp_constant = (int)p->rc.f_rate_factor;
    if ((p->rc.i_rc_method == OVIX_RC_CQP || p->rc.i_rc_method == OVIX_RC_CRF) && p->rc.i_qp_constant == 0)
        make_lossless(h);
    if (p->rc.i_rc_method == OVIX_RC_CQP) {
        p->rc.i_aq_mode = 0;
        constant_qp_limits(p);
    }
    // In every mode the limits lie in the QP range, the lower one not above the upper one.
    p->rc.i_qp_max = ovix_clip3(p->rc.i_qp_max, 0, QP_MAX);
    p->rc.i_qp_min = ovix_clip3(p->rc.i_qp_min, 0, p->rc.i_qp_max);
    // A step beyond the QP range allows nothing more, and the row QP update adds it to QPs.
    p->rc.i_qp_step = ovix_clip3(p->rc.i_qp_step, 0, QP_MAX);

    if ((p->i_width % 16 || p->i_height % 16) && p->i_height != 1080 && !h->mb.b_lossless)
        ovix_log(h, OVIX_LOG_WARNING,
                 "width or height not divisible by 16 (%dx%d), compression will suffer.\n", p->i_width,
                 p->i_height);

    // Frame types.
    if (p->i_keyint_max <= 0)
        p->i_keyint_max = 1;
    p->i_keyint_min = p->i_keyint_min <= 0 ? 1 : std::min(p->i_keyint_min, p->i_keyint_max / 2 + 1);
    p->i_bframe = ovix_clip3(p->i_bframe, 0, BFRAME_MAX);
    if (p->i_bframe <= 0) {
        p->b_bframe_adaptive = 0;
        p->analyse.b_weighted_bipred = 0;
    }
    if (p->i_scenecut_threshold < 0)
        p->b_pre_scenecut = 0;

    validate_search(h);

    p->analyse.i_luma_deadzone[0] = ovix_clip3(p->analyse.i_luma_deadzone[0], 0, 32);
    p->analyse.i_luma_deadzone[1] = ovix_clip3(p->analyse.i_luma_deadzone[1], 0, 32);
    p->i_cabac_init_idc = ovix_clip3(p->i_cabac_init_idc, 0, 2);
    if (p->i_cqm_preset < OVIX_CQM_FLAT || p->i_cqm_preset > OVIX_CQM_CUSTOM)
        p->i_cqm_preset = OVIX_CQM_FLAT;
    p->analyse.i_chroma_qp_offset = ovix_clip3(p->analyse.i_chroma_qp_offset, -12, 12);

    // Adaptive quantisation lowers the QP of flat blocks; the fixed mode compensates in the curve.
    p->rc.i_aq_mode = ovix_clip3(p->rc.i_aq_mode, (int)OVIX_AQ_NONE, (int)OVIX_AQ_FIXED);
    if (!(p->rc.f_aq_strength > 0))
        p->rc.i_aq_mode = OVIX_AQ_NONE;
    else if (p->rc.i_aq_mode == OVIX_AQ_FIXED)
        p->rc.f_qcomp = (float)ovix_clip3(p->rc.f_qcomp + p->rc.f_aq_strength * 1.4285714285714286, 0.0, 1.0);

    // Level: the stream keeps to the level it signals. The vector range and direct 8x8 inference
    // come from its row, and neither may exceed what the row allows.
    const ovix_level *level = ovix_level_row(p->i_level_idc);
    if (!level->level_idc) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }
    level = ovix_level_for_stream(h, level);
    if (p->analyse.i_mv_range <= 0)
        p->analyse.i_mv_range = level->mv_range;
    else
        p->analyse.i_mv_range = ovix_clip3(p->analyse.i_mv_range, 32, 512);
    if (p->analyse.i_mv_range > level->mv_range) {
        ovix_log(h, OVIX_LOG_WARNING, "MV range (%d) > level limit (%d), using the limit\n", p->analyse.i_mv_range,
                 level->mv_range);
        p->analyse.i_mv_range = level->mv_range;
    }
    if (p->analyse.i_direct_8x8_inference < 0)
        p->analyse.i_direct_8x8_inference = level->direct8x8;
    // Only 4x4 inter partitions make the flag matter to a progressive stream.
    if (!p->analyse.i_direct_8x8_inference && level->direct8x8 && !p->b_interlaced &&
        (p->analyse.inter & OVIX_ANALYSE_P4X4)) {
        ovix_log(h, OVIX_LOG_WARNING, "direct 8x8 inference (0) < level requirement (1), using 1\n");
        p->analyse.i_direct_8x8_inference = 1;
    }
    ovix_level_fit_dpb(h, level);

    validate_ranges(h);

    if (p->rc.f_qblur < 0)
        p->rc.f_qblur = 0;
    if (p->rc.f_complexity_blur < 0)
        p->rc.f_complexity_blur = 0;
    p->i_sps_id &= 31;
    if (p->i_log_level < OVIX_LOG_INFO) {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }

    p->b_cabac = !!p->b_cabac;
    p->b_interlaced = !!p->b_interlaced;
    p->analyse.i_direct_8x8_inference = !!p->analyse.i_direct_8x8_inference;
    p->rc.b_stat_write = !!p->rc.b_stat_write;
    p->rc.b_stat_read = !!p->rc.b_stat_read;
    return 0;
}

// Only the settings a reconfiguration may change are checked again: the rest was checked at open,
// and checking it again would repeat the corrections that build on it.
void ovix_validate_reconfig(ovix_encoder *h, const ovix_param *base, const ovix_param *src, ovix_param *out,
                       int *pb_direct_auto_write) {
    // Checked in a context of its own: those of the thread contexts belong to their frames.
    static_assert(std::is_trivially_copyable<ovix_encoder>::value, "a context is a plain record");
    ovix_encoder check;
    ovix_encoder *v = &check;
    memset(v, 0, sizeof(*v));
    v->param = *base;
    v->mb.b_lossless = h->stream->derived.b_lossless;
    ovix_param *p = &v->param;
    p->i_frame_reference = src->i_frame_reference;
    p->i_bframe_bias = src->i_bframe_bias;
    if (p->i_scenecut_threshold >= 0 && src->i_scenecut_threshold >= 0)
        p->i_scenecut_threshold = src->i_scenecut_threshold;
    p->b_deblock = src->b_deblock;
    p->i_deblock_alpha = src->i_deblock_alpha;
    p->i_deblock_beta = src->i_deblock_beta;
    p->analyse.intra = src->analyse.intra;
    p->analyse.inter = src->analyse.inter;
    p->analyse.i_direct_mv_pred = src->analyse.i_direct_mv_pred;
    p->analyse.i_me_method = src->analyse.i_me_method;
    // The exhaustive methods read block sums and scratch that open makes only for them.
    if (p->analyse.i_me_method >= OVIX_ME_ESA && !h->thread[0]->mb.esa_mvs) {
        ovix_log(v, OVIX_LOG_WARNING, "exhaustive motion search is only available when opened with it\n");
        p->analyse.i_me_method = OVIX_ME_UMH;
    }
    p->analyse.i_me_range = src->analyse.i_me_range;
    p->analyse.i_noise_reduction = src->analyse.i_noise_reduction;
    p->analyse.i_subpel_refine = src->analyse.i_subpel_refine;
    p->analyse.i_trellis = src->analyse.i_trellis;
    p->analyse.b_bidir_me = src->analyse.b_bidir_me;
    p->analyse.b_bframe_rdo = src->analyse.b_bframe_rdo;
    p->analyse.b_chroma_me = src->analyse.b_chroma_me;
    p->analyse.b_dct_decimate = src->analyse.b_dct_decimate;
    p->analyse.b_fast_pskip = src->analyse.b_fast_pskip;
    p->analyse.b_mixed_references = src->analyse.b_mixed_references;
    if (h->stream->pps.b_transform_8x8_mode)
        p->analyse.b_transform_8x8 = src->analyse.b_transform_8x8;
    if (h->stream->frames.i_max_ref1 > 1)
        p->b_bframe_pyramid = src->b_bframe_pyramid;
    validate_interlace(v);
    if (v->mb.b_lossless)
        lossless_search(p);
    validate_search(v);
    ovix_level_fit_dpb(v, ovix_level_row(p->i_level_idc));
    validate_ranges(v);
    *out = *p;
    *pb_direct_auto_write = v->mb.b_direct_auto_write;
}
