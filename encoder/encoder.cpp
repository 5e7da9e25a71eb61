// Encoder control. The configuration check comes first: every later stage reads the corrected
// configuration and relies on its ranges without checking them again.
#include "encoder.h"

#include <algorithm>
#include <cmath>

#include "set.h"

namespace {

// Clips before converting, so that infinite values (a ratio of 0 has an infinite logarithm) convert
// to the bounds like large finite ones instead of being undefined; NaN falls to the lower bound.
int trunc_clip(double v, int lo, int hi) {
    return !(v > lo) ? lo : v > hi ? hi : (int)v;
}

// Frame threads: the count, and the scene-cut test that must run before coding with several.
void validate_threads(ovix_param *p) {
    if (p->i_threads == 0)
        p->i_threads = ovix_cpu_num_processors() * 3 / 2;
    p->i_threads = ovix_clip3(p->i_threads, 1, 128);
    if (p->i_threads != 1 && p->i_scenecut_threshold >= 0)
        p->b_pre_scenecut = 1;
}

void make_lossless(ovix_encoder *h) {
    ovix_param *p = &h->param;
    h->mb.b_lossless = 1;
    p->i_cqm_preset = OVIX_CQM_FLAT;
    p->psz_cqm_file = nullptr;
    p->rc.f_ip_factor = 1.0f;
    p->rc.f_pb_factor = 1.0f;
    p->rc.i_rc_method = OVIX_RC_CQP;
    p->analyse.b_transform_8x8 = 0;
    p->analyse.b_psnr = 0;
    p->analyse.b_ssim = 0;
    p->analyse.i_chroma_qp_offset = 0;
    p->analyse.i_trellis = 0;
    p->analyse.b_fast_pskip = 0;
    p->analyse.i_noise_reduction = 0;
    p->analyse.i_subpel_refine = ovix_clip3(p->analyse.i_subpel_refine, 1, 6);
}

// Constant QP: the QP limits span the I, P and B frame QPs that the frame-type ratios give.
void constant_qp_limits(ovix_param *p) {
    float q = (float)p->rc.i_qp_constant;
    float q_i = (float)(q - 6.0 * log(p->rc.f_ip_factor) / log(2.0));
    float q_b = (float)(q + 6.0 * log(p->rc.f_pb_factor) / log(2.0));
    p->rc.i_qp_min = trunc_clip(fminf(fminf(q_i, q_b), q), 0, QP_MAX);
    p->rc.i_qp_max = trunc_clip(fmaxf(fmaxf(q_i, q_b), q) + 0.999, 0, QP_MAX);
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

    validate_threads(p);

    if (p->b_interlaced) {
        if (p->analyse.i_me_method > OVIX_ME_UMH) {
            ovix_log(h, OVIX_LOG_WARNING, "interlace + me=esa is not implemented\n");
            p->analyse.i_me_method = OVIX_ME_UMH;
        }
        if (p->analyse.i_direct_mv_pred > OVIX_DIRECT_PRED_SPATIAL) {
            ovix_log(h, OVIX_LOG_WARNING, "interlace + direct=temporal is not implemented\n");
            p->analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_SPATIAL;
        }
    }

    // Rate control and lossless coding.
    if (p->rc.i_rc_method < OVIX_RC_CQP || p->rc.i_rc_method > OVIX_RC_ABR) {
        ovix_log(h, OVIX_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }
    p->rc.f_rate_factor = (float)ovix_clip3((double)p->rc.f_rate_factor, 0.0, (double)QP_MAX);
    p->rc.i_qp_constant = ovix_clip3(p->rc.i_qp_constant, 0, QP_MAX);
    if (p->rc.i_rc_method == OVIX_RC_CRF) {
        if (std::isnan(p->rc.f_rate_factor)) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid rate factor (nan)\n");
            return -1;
        }
        p->rc.i_qp_constant = (int)p->rc.f_rate_factor;
    }
    if ((p->rc.i_rc_method == OVIX_RC_CQP || p->rc.i_rc_method == OVIX_RC_CRF) && p->rc.i_qp_constant == 0)
        make_lossless(h);
    if (p->rc.i_rc_method == OVIX_RC_CQP) {
        p->rc.i_aq_mode = 0;
        constant_qp_limits(p);
    }

    if ((p->i_width % 16 || p->i_height % 16) && p->i_height != 1080 && !h->mb.b_lossless)
        ovix_log(h, OVIX_LOG_WARNING,
                 "width or height not divisible by 16 (%dx%d), compression will suffer.\n", p->i_width,
                 p->i_height);

    // Frame types and references.
    p->i_frame_reference = ovix_clip3(p->i_frame_reference, 1, REF_MAX);
    if (p->i_keyint_max <= 0)
        p->i_keyint_max = 1;
    p->i_keyint_min = p->i_keyint_min <= 0 ? 1 : std::min(p->i_keyint_min, p->i_keyint_max / 2 + 1);
    p->i_bframe = ovix_clip3(p->i_bframe, 0, BFRAME_MAX);
    p->i_bframe_bias = ovix_clip3(p->i_bframe_bias, -90, 100);
    if (p->i_bframe <= 1)
        p->b_bframe_pyramid = 0;
    if (p->i_bframe <= 0) {
        p->b_bframe_adaptive = 0;
        p->analyse.b_weighted_bipred = 0;
    }
    // The automatic direct mode is chosen by trial unless the choice is read from statistics.
    h->mb.b_direct_auto_write = p->analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO && p->i_bframe > 0 &&
                                (p->rc.b_stat_write || !p->rc.b_stat_read);
    if (p->i_scenecut_threshold < 0)
        p->b_pre_scenecut = 0;

    // Filter, entropy coder, matrices and motion search.
    p->i_deblock_alpha = ovix_clip3(p->i_deblock_alpha, -6, 6);
    p->i_deblock_beta = ovix_clip3(p->i_deblock_beta, -6, 6);
    p->analyse.i_luma_deadzone[0] = ovix_clip3(p->analyse.i_luma_deadzone[0], 0, 32);
    p->analyse.i_luma_deadzone[1] = ovix_clip3(p->analyse.i_luma_deadzone[1], 0, 32);
    p->i_cabac_init_idc = ovix_clip3(p->i_cabac_init_idc, 0, 2);
    if (p->i_cqm_preset < OVIX_CQM_FLAT || p->i_cqm_preset > OVIX_CQM_CUSTOM)
        p->i_cqm_preset = OVIX_CQM_FLAT;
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
    p->analyse.inter &=
        OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4 | OVIX_ANALYSE_B8X8;
    p->analyse.intra &= OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
    if (!(p->analyse.inter & OVIX_ANALYSE_P8X8))
        p->analyse.inter &= ~OVIX_ANALYSE_P4X4;
    if (!p->analyse.b_transform_8x8) {
        p->analyse.inter &= ~OVIX_ANALYSE_I8X8;
        p->analyse.intra &= ~OVIX_ANALYSE_I8X8;
    }

    p->analyse.i_chroma_qp_offset = ovix_clip3(p->analyse.i_chroma_qp_offset, -12, 12);
    p->analyse.i_trellis = p->b_cabac ? ovix_clip3(p->analyse.i_trellis, 0, 2) : 0;

    // Adaptive quantisation lowers the QP of flat blocks; the fixed mode compensates in the curve.
    p->rc.i_aq_mode = ovix_clip3(p->rc.i_aq_mode, (int)OVIX_AQ_NONE, (int)OVIX_AQ_FIXED);
    if (!(p->rc.f_aq_strength > 0))
        p->rc.i_aq_mode = OVIX_AQ_NONE;
    else if (p->rc.i_aq_mode == OVIX_AQ_FIXED)
        p->rc.f_qcomp = (float)ovix_clip3(p->rc.f_qcomp + p->rc.f_aq_strength * 1.4285714285714286, 0.0, 1.0);

    p->analyse.i_noise_reduction = ovix_clip3(p->analyse.i_noise_reduction, 0, 1 << 16);

    // Level: the defaults of the vector range and of direct 8x8 inference come from its row.
    const ovix_level *level = ovix_levels;
    while (level->level_idc && level->level_idc != p->i_level_idc)
        level++;
    if (!level->level_idc) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }
    if (p->analyse.i_mv_range <= 0)
        p->analyse.i_mv_range = level->mv_range;
    else
        p->analyse.i_mv_range = ovix_clip3(p->analyse.i_mv_range, 32, 512);
    if (p->analyse.i_direct_8x8_inference < 0)
        p->analyse.i_direct_8x8_inference = level->direct8x8;

    if (p->i_threads > 1) {
        p->analyse.i_mv_range_thread = thread_mv_range(p);
        ovix_log(h, OVIX_LOG_DEBUG, "using mv_range_thread = %d\n", p->analyse.i_mv_range_thread);
    }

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
    p->b_deblock = !!p->b_deblock;
    p->b_interlaced = !!p->b_interlaced;
    p->analyse.b_transform_8x8 = !!p->analyse.b_transform_8x8;
    p->analyse.i_direct_8x8_inference = !!p->analyse.i_direct_8x8_inference;
    p->analyse.b_bidir_me = !!p->analyse.b_bidir_me;
    p->analyse.b_chroma_me = !!p->analyse.b_chroma_me;
    p->analyse.b_fast_pskip = !!p->analyse.b_fast_pskip;
    p->rc.b_stat_write = !!p->rc.b_stat_write;
    p->rc.b_stat_read = !!p->rc.b_stat_read;
    return 0;
}
