// Encoder control. The configuration check comes first: every later stage reads the corrected
// configuration and relies on its ranges without checking them again.
#include "encoder/encoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/set.h"
#include "encoder/slicetype.h"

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

// ---------------------------------------------------------------------------------------------
// NAL units and thread contexts.

namespace {

// The comparison metrics of mode decision and integer-pel search.
void select_metrics(ovix_encoder *h) {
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

}  // namespace

void ovix_nal_start(ovix_output *out, int i_type, int i_ref_idc) {
    ovix_nal *nal = &out->nal[out->i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    nal->p_payload = &out->p_bitstream[bs_pos(&out->bs) / 8];
}

int ovix_nal_end(ovix_encoder *h, ovix_output *out) {
    ovix_nal *nal = &out->nal[out->i_nal];
    nal->i_payload = (int)(&out->p_bitstream[bs_pos(&out->bs) / 8] - nal->p_payload);
    out->i_nal++;
    // The writer drops what reaches its last bytes: such a unit would be silently truncated.
    if (out->bs.p_end - out->bs.p <= 4) {
        ovix_log(h, OVIX_LOG_ERROR, "bitstream buffer of %d bytes too small, NAL unit truncated\n",
                 out->i_bitstream);
        return -1;
    }
    return 0;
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
    if (d->b_past_stats) {
        p->rc.i_qp_constant = d->i_qp_past_stats;
        p->rc.i_rc_method = OVIX_RC_CQP;
        p->rc.b_stat_read = 0;
        p->b_bframe_adaptive = 0;
        p->i_bframe = std::min(p->i_bframe, 1);
    }
    cur->mb.b_lossless = s->derived.b_lossless;
    cur->mb.b_variable_qp = s->derived.b_variable_qp;
    cur->mb.b_direct_auto_write = s->zone ? s->b_zone_direct_auto_write : d->b_direct_auto_write;
    select_metrics(cur);
}

int64_t ovix_frame_bytes_max(const ovix_param *p) {
    const int64_t i_worst = std::max((int64_t)p->i_width * p->i_height * 4, (int64_t)1000000);
    return std::min(i_worst, (int64_t)INT_MAX);
}

float ovix_psnr(double f_sse, double f_size) {
    double f_mse = f_sse / (f_size * 65025.0);
    if (f_mse <= 1e-10)
        return 100;
    return (float)(-10.0 * log10(f_mse));
}

// ---------------------------------------------------------------------------------------------
// Open, reconfigure, headers, close.

namespace {

// Waits for the context's frame thread, keeping the failure it returns for the frame's end.
void join_frame_thread(ovix_encoder *h) {
    if (!h->b_thread_active)
        return;
    void *ret = nullptr;
    pthread_join(h->thread_handle, &ret);
    h->b_thread_active = 0;
    h->out.i_frame_error |= (int)(intptr_t)ret;
}

// A private copy of a borrowed text, so the caller's may go away after open.
bool copy_text(char **psz) {
    if (!*psz)
        return true;
    *psz = strdup(*psz);
    return *psz != nullptr;
}

void log_capabilities(ovix_encoder *h) {
    char buf[200] = "using cpu capabilities:";
    const uint32_t cpu = h->param.cpu;
    for (int i = 0; ovix_cpu_names[i].flags; i++)
        if ((cpu & ovix_cpu_names[i].flags) == ovix_cpu_names[i].flags &&
            (!i || ovix_cpu_names[i].flags != ovix_cpu_names[i - 1].flags)) {
            strcat(buf, " ");
            strcat(buf, ovix_cpu_names[i].name);
        }
    if (!cpu)
        strcat(buf, " none!");
    ovix_log(h, OVIX_LOG_INFO, "%s\n", buf);
}

int bitstream_size(const ovix_param *p) {
    double f = (double)p->i_width * p->i_height * 4;
    if (p->rc.i_rc_method == OVIX_RC_ABR)
        f *= pow(0.95, p->rc.i_qp_min);
    else
        f *= pow(0.95, p->rc.i_qp_constant) * std::max(1.0f, p->rc.f_ip_factor);
    // No ratio takes the buffer past the worst case of the picture.
    return f >= 1000000 ? (int)std::min(f, (double)ovix_frame_bytes_max(p)) : 1000000;
}

void release_texts(ovix_param *p) {
    for (char **t : {&p->rc.psz_stat_out, &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->psz_dump_yuv}) {
        free(*t);
        *t = nullptr;
    }
}

// Whether an exhaustive motion search may run: the configured method or a zone's (whose
// configurations are checked only when they take effect; interlaced coding never searches so).
bool may_search_exhaustively(const ovix_encoder *h) {
    auto exhaustive = [](int i_method) { return i_method == OVIX_ME_ESA || i_method == OVIX_ME_TESA; };
    if (h->param.b_interlaced)
        return false;
    bool b = exhaustive(h->param.analyse.i_me_method);
    for (int i = 0; i < h->rc->i_zones; i++)
        b = b || exhaustive(h->rc->zones[i].param->analyse.i_me_method);
    return b;
}

// What open built before a failure: the thread contexts with their arrays and buffers, the
// frames, the texts, the quantiser tables and the stream.
void release_partial(ovix_encoder *h) {
    for (int i = h->param.i_threads - 1; i >= 0; i--) {
        ovix_encoder *t = h->thread[i];
        if (!t)
            continue;
        ovix_macroblock_cache_end(t);
        ovix_me_scratch_end(t);
        ovix_free(t->out.p_bitstream);
        if (t->fdec)
            ovix_frame_push_unused(h, t->fdec);
        if (t != h)
            ovix_free(t);
    }
    for (ovix_frame **f = h->stream->frames.unused; *f; f++)
        ovix_frame_delete(*f);
    release_texts(&h->param);
    ovix_cqm_delete(h);
    ovix_free(h->stream);
    ovix_free(h);
}

}  // namespace

ovix_encoder *ovix_encoder_open(const ovix_param *param) {
    ovix_encoder *h = (ovix_encoder *)ovix_malloc(sizeof(ovix_encoder));
    ovix_stream *stream = (ovix_stream *)ovix_malloc(sizeof(ovix_stream));
    if (!h || !stream) {
        ovix_free(h);
        ovix_free(stream);
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    memset(stream, 0, sizeof(*stream));
    // The configuration is checked and completed in thread[0], then becomes the stream's.
    h->stream = stream;
    h->param = *param;

    // Until the texts are copied, a failure must not release the caller's texts.
    auto fail_early = [h] {
        ovix_free(h->stream);
        ovix_free(h);
        return nullptr;
    };
    if (ovix_validate_parameters(h) < 0)
        return fail_early();
    if (h->param.psz_cqm_file && ovix_cqm_parse_file(h, h->param.psz_cqm_file) < 0)
        return fail_early();

    ovix_param *p = &h->param;
    // The dump-file name too, so that the caller's text need not outlive open.
    char **const owned[4] = {&p->rc.psz_stat_out, &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->psz_dump_yuv};
    char *const texts[4] = {*owned[0], *owned[1], *owned[2], *owned[3]};
    bool copied = true;
    for (char **t : owned)
        copied = copy_text(t) && copied;
    if (!copied) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        for (int i = 0; i < 4; i++)
            if (*owned[i] == texts[i])
                *owned[i] = nullptr;
        release_texts(p);
        return fail_early();
    }

    if (p->vui.i_sar_width > 0 && p->vui.i_sar_height > 0) {
        int w = p->vui.i_sar_width, hgt = p->vui.i_sar_height;
        ovix_reduce_fraction(&w, &hgt);
        while (w > 65535 || hgt > 65535) {
            w /= 2;
            hgt /= 2;
        }
        p->vui.i_sar_width = p->vui.i_sar_height = 0;
        if (w && hgt) {
            ovix_log(h, OVIX_LOG_INFO, "using SAR=%d/%d\n", w, hgt);
            p->vui.i_sar_width = w;
            p->vui.i_sar_height = hgt;
        } else {
            ovix_log(h, OVIX_LOG_WARNING, "cannot create valid sample aspect ratio\n");
        }
    }
    ovix_reduce_fraction(&p->i_fps_num, &p->i_fps_den);

    h->sps = &stream->sps;
    ovix_sps_init(h->sps, p->i_sps_id, p);
    h->pps = &stream->pps;
    ovix_pps_init(h->pps, p->i_sps_id, p, h->sps);
    ovix_validate_levels(h);

    if (ovix_cqm_init(h) < 0) {
        release_partial(h);
        return nullptr;
    }

    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;
    h->mb.i_mvs_per_2mb = ovix_level_row(h->sps->i_level_idc)->mvs_per_2mb;

    ovix_frame_lists *fl = &stream->frames;
    fl->i_delay = p->i_bframe + p->i_threads - 1;
    fl->i_max_ref0 = p->i_frame_reference;
    fl->i_max_ref1 = h->sps->i_num_reorder_frames;
    fl->i_max_dpb = h->sps->i_max_dec_frame_buffering;
    ovix_rdo_init();
    fl->b_have_lowres =
        (!p->rc.b_stat_read && (p->rc.i_rc_method == OVIX_RC_CRF || p->rc.i_rc_method == OVIX_RC_ABR ||
                                p->b_bframe_adaptive || p->b_pre_scenecut)) ||
        (p->rc.b_stat_read && p->rc.i_vbv_buffer_size > 0);
    fl->i_last_idr = -p->i_keyint_max;

    ovix_predict_16x16_init(p->cpu, h->predict_16x16);
    ovix_predict_8x8c_init(p->cpu, h->predict_8x8c);
    ovix_predict_8x8_init(p->cpu, h->predict_8x8);
    ovix_predict_4x4_init(p->cpu, h->predict_4x4);
    ovix_pixel_init(p->cpu, &h->pixel_ops);
    ovix_dct_init(p->cpu, &h->dct_ops);
    ovix_zigzag_init(p->cpu, &h->zigzag_ops, p->b_interlaced);
    ovix_mc_init(p->cpu, &h->mc_ops);
    ovix_quant_init(h, p->cpu, &h->quant_ops);
    ovix_deblock_init(p->cpu, &h->deblock_ops);
    ovix_dct_init_weights();

    select_metrics(h);
    log_capabilities(h);

    h->out.i_bitstream = bitstream_size(p);
    h->out.i_nal = 0;

    h->thread[0] = h;
    for (int i = 1; i < p->i_threads; i++) {
        h->thread[i] = (ovix_encoder *)ovix_malloc(sizeof(ovix_encoder));
        if (!h->thread[i]) {
            ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
            release_partial(h);
            return nullptr;
        }
        // Zeroed until it becomes a copy, so that a failure releases nothing through it.
        memset(h->thread[i], 0, sizeof(ovix_encoder));
    }
    for (int i = 0; i < p->i_threads; i++) {
        ovix_encoder *t = h->thread[i];
        if (i > 0) {
            memcpy(t, h, sizeof(*h));
            // The copy must not hold thread[0]'s own frame, buffer or macroblock arrays.
            t->fdec = nullptr;
            t->out.p_bitstream = nullptr;
            memset(&t->mb.type, 0, offsetof(ovix_mb_state, i_type) - offsetof(ovix_mb_state, type));
        }
        t->out.p_bitstream = (uint8_t *)ovix_malloc(h->out.i_bitstream);
        if (!t->out.p_bitstream) {
            ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
            release_partial(h);
            return nullptr;
        }
    }

    if (ovix_ratecontrol_new(h) < 0) {
        release_partial(h);
        return nullptr;
    }
    // Checked and completed (rate control corrects its own settings): from now on the stream's.
    stream->param = h->param;
    stream->derived = {h->mb.b_lossless, h->mb.b_variable_qp, h->mb.b_direct_auto_write, 0, 0};

    // The frames and the contexts are made for an exhaustive search when one may run, in the
    // configured method or in a zone's: a frame coded while another method runs may be searched
    // exhaustively later.
    stream->frames.b_have_integral = may_search_exhaustively(h);
    for (int i = 0; i < p->i_threads; i++) {
        ovix_encoder *t = h->thread[i];
        t->fdec = ovix_frame_pop_unused(h);
        if (!t->fdec || ovix_macroblock_cache_init(t) < 0 || ovix_me_scratch_init(t) < 0) {
            ovix_ratecontrol_delete(h);
            release_partial(h);
            return nullptr;
        }
    }

    if (p->psz_dump_yuv) {
        FILE *f = fopen(p->psz_dump_yuv, "wb");
        if (!f) {
            ovix_log(h, OVIX_LOG_ERROR, "can't write to fdec.yuv\n");
            ovix_ratecontrol_delete(h);
            release_partial(h);
            return nullptr;
        }
        fclose(f);
    }
    return h;
}

namespace {

// The settings a reconfiguration may change, taken from src over base and checked, into *out with
// the direct-mode flag they give. Only these are checked again: the rest was checked at open, and
// checking it again would repeat the corrections that build on it.
void reconfig_settings(ovix_encoder *h, const ovix_param *base, const ovix_param *src, ovix_param *out,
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

// A zone with settings of its own brings them into force with its first frame, that of h, and the
// configuration comes back after its last.
void zone_start(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    const ovix_param *zone = ovix_ratecontrol_zone_param(h, h->fenc->i_frame);
    if (zone == st->zone)
        return;
    if (zone)
        reconfig_settings(h, &st->param, zone, &st->zone_param, &st->b_zone_direct_auto_write);
    st->zone = zone;
    ovix_thread_carry_settings(h);
}

}  // namespace

int ovix_encoder_reconfig(ovix_encoder *h, ovix_param *param) {
    ovix_stream *st = h->stream;
    reconfig_settings(h, &st->param, param, &st->param, &st->derived.b_direct_auto_write);
    // A zone with settings of its own keeps them over the new configuration until it ends.
    if (st->zone)
        reconfig_settings(h, &st->param, st->zone, &st->zone_param, &st->b_zone_direct_auto_write);
    return 0;
}

namespace {

// The version SEI (when asked for) and the parameter sets, each its own NAL unit of out; -1 when
// one did not fit the buffer.
int headers_write(ovix_encoder *h, ovix_output *out, bool b_sei) {
    int ret = 0;
    if (b_sei) {
        ovix_nal_start(out, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
        ovix_sei_version_write(h, &out->bs);
        ret |= ovix_nal_end(h, out);
    }
    ovix_nal_start(out, NAL_SPS, NAL_PRIORITY_HIGHEST);
    ovix_sps_write(&out->bs, h->sps);
    ret |= ovix_nal_end(h, out);
    ovix_nal_start(out, NAL_PPS, NAL_PRIORITY_HIGHEST);
    ovix_pps_write(&out->bs, h->pps);
    ret |= ovix_nal_end(h, out);
    return ret;
}

}  // namespace

int ovix_encoder_headers(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal) {
    // Units of their own: the contexts' buffers hold frames that frame threads may be writing.
    ovix_output *out = &h->stream->headers;
    *pp_nal = out->nal;
    *pi_nal = 0;
    out->i_nal = 0;
    if (h->stream->frames.i_output > 0)
        return 0;
    if (!out->p_bitstream) {
        out->i_bitstream = h->out.i_bitstream;
        if (!(out->p_bitstream = (uint8_t *)ovix_malloc(out->i_bitstream))) {
            ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
            return -1;
        }
    }
    bs_init(&out->bs, out->p_bitstream, out->i_bitstream);
    const int ret = headers_write(h, out, true);
    *pi_nal = ret ? 0 : out->i_nal;
    return ret;
}

namespace {

double percent(int64_t part, int64_t whole) {
    return whole ? 100.0 * part / whole : 0.0;
}

void log_totals(ovix_encoder *h) {
    const ovix_stats &s = h->stream->stat;
    const ovix_param &p = h->stream->param;
    const int64_t mbs = h->mb.i_mb_count;
    const double f_picture = (double)(p.i_width * p.i_height * 3 / 2);
    static const int order[5] = {SLICE_TYPE_I, SLICE_TYPE_SI, SLICE_TYPE_P, SLICE_TYPE_SP, SLICE_TYPE_B};
    static const char *const names[5] = {"P", "B", "I", "SP", "SI"};
    for (int t : order) {
        const int n = s.i_slice_count[t];
        if (n <= 0)
            continue;
        if (p.analyse.b_psnr)
            ovix_log(h, OVIX_LOG_INFO,
                     "slice %s:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f "
                     "Global:%5.2f\n",
                     names[t], n, s.f_slice_qp[t] / n, (double)s.i_slice_size[t] / n, s.f_psnr_mean_y[t] / n,
                     s.f_psnr_mean_u[t] / n, s.f_psnr_mean_v[t] / n, s.f_psnr_average[t] / n,
                     ovix_psnr((double)s.i_ssd_global[t], n * f_picture));
        else
            ovix_log(h, OVIX_LOG_INFO, "slice %s:%-5d Avg QP:%5.2f  size:%6.0f\n", names[t], n,
                     s.f_slice_qp[t] / n, (double)s.i_slice_size[t] / n);
    }
    auto intra = [&](int t) {
        const int64_t all = s.i_slice_count[t] * mbs;
        return std::array<double, 3>{percent(s.i_mb_count[t][I_16x16], all),
                                     percent(s.i_mb_count[t][I_8x8], all),
                                     percent(s.i_mb_count[t][I_4x4], all)};
    };
    if (s.i_slice_count[SLICE_TYPE_I] > 0) {
        auto i = intra(SLICE_TYPE_I);
        ovix_log(h, OVIX_LOG_INFO, "mb I  I16..4: %4.1f%% %4.1f%% %4.1f%%\n", i[0], i[1], i[2]);
    }
    if (s.i_slice_count[SLICE_TYPE_P] > 0) {
        auto i = intra(SLICE_TYPE_P);
        const int64_t all = s.i_slice_count[SLICE_TYPE_P] * mbs;
        const int64_t *part = s.i_mb_partition[0];
        ovix_log(h, OVIX_LOG_INFO,
                 "mb P  I16..4: %4.1f%% %4.1f%% %4.1f%%  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    "
                 "skip:%4.1f%%\n",
                 i[0], i[1], i[2], percent(part[BLOCK_16x16], 4 * all),
                 percent(part[BLOCK_16x8] + part[BLOCK_8x16], 4 * all), percent(part[BLOCK_8x8], 4 * all),
                 percent(part[BLOCK_8x4] + part[BLOCK_4x8], 4 * all), percent(part[BLOCK_4x4], 4 * all),
                 percent(s.i_mb_count[SLICE_TYPE_P][P_SKIP], all));
    }
    if (s.i_slice_count[SLICE_TYPE_B] > 0) {
        auto i = intra(SLICE_TYPE_B);
        const int64_t all = s.i_slice_count[SLICE_TYPE_B] * mbs;
        const int64_t *part = s.i_mb_partition[1];
        ovix_log(h, OVIX_LOG_INFO,
                 "mb B  I16..4: %4.1f%% %4.1f%% %4.1f%%  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  "
                 "skip:%4.1f%%\n",
                 i[0], i[1], i[2], percent(part[BLOCK_16x16], 4 * all),
                 percent(part[BLOCK_16x8] + part[BLOCK_8x16], 4 * all), percent(part[BLOCK_8x8], 4 * all),
                 percent(s.i_mb_count[SLICE_TYPE_B][B_DIRECT], all),
                 percent(s.i_mb_count[SLICE_TYPE_B][B_SKIP], all));
    }

    ovix_ratecontrol_summary(h);

    const int n =
        s.i_slice_count[SLICE_TYPE_I] + s.i_slice_count[SLICE_TYPE_P] + s.i_slice_count[SLICE_TYPE_B];
    if (n <= 0)
        return;
    const float f_bitrate =
        (float)p.i_fps_num / (float)p.i_fps_den *
        (float)(s.i_slice_size[SLICE_TYPE_P] + s.i_slice_size[SLICE_TYPE_I] + s.i_slice_size[SLICE_TYPE_B]) /
        (float)n * 0.008f;
    const int types[3] = {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B};
    if (h->pps->b_transform_8x8_mode) {
        int64_t i8 = 0, intra_all = 0;
        for (int t : types) {
            i8 += s.i_mb_count[t][I_8x8];
            intra_all += s.i_mb_count[t][I_4x4] + s.i_mb_count[t][I_8x8] + s.i_mb_count[t][I_16x16];
        }
        ovix_log(h, OVIX_LOG_INFO, "8x8 transform  intra:%.1f%%  inter:%.1f%%\n", percent(i8, intra_all),
                 percent(s.i_mb_count_8x8dct[1], s.i_mb_count_8x8dct[0]));
    }
    if (p.analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO && s.i_slice_count[SLICE_TYPE_B])
        ovix_log(h, OVIX_LOG_INFO, "direct mvs  spatial:%.1f%%  temporal:%.1f%%\n",
                 percent(s.i_direct_frames[1], s.i_slice_count[SLICE_TYPE_B]),
                 percent(s.i_direct_frames[0], s.i_slice_count[SLICE_TYPE_B]));
    if (h->stream->frames.i_max_ref0 > 1) {
        for (int list = 0; list < 2; list++) {
            const int64_t *count = s.i_mb_count_ref[list];
            const int i_max = std::min(32, h->stream->frames.i_max_ref0 << p.b_interlaced);
            int i_last = 0;
            int64_t sum = 0;
            for (int i = 0; i < i_max; i++) {
                sum += count[i];
                if (count[i])
                    i_last = i;
            }
            if (i_last <= 0)
                continue;
            char buf[32 * 8 + 1] = "";
            for (int i = 0; i <= i_last; i++)
                snprintf(buf + strlen(buf), sizeof(buf) - strlen(buf), " %4.1f%%", percent(count[i], sum));
            ovix_log(h, OVIX_LOG_INFO, "ref %c %s\n", list ? 'B' : 'P', buf);
        }
    }
    if (p.analyse.b_ssim) {
        double f = 0;
        for (int t : types)
            f += s.f_ssim_mean_y[t];
        ovix_log(h, OVIX_LOG_INFO, "SSIM Mean Y:%.7f\n", f / n);
    }
    if (p.analyse.b_psnr) {
        double y = 0, u = 0, v = 0, avg = 0;
        int64_t ssd = 0;
        for (int t : types) {
            y += s.f_psnr_mean_y[t];
            u += s.f_psnr_mean_u[t];
            v += s.f_psnr_mean_v[t];
            avg += s.f_psnr_average[t];
            ssd += s.i_ssd_global[t];
        }
        ovix_log(h, OVIX_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                 y / n, u / n, v / n, avg / n, ovix_psnr((double)ssd, n * f_picture), f_bitrate);
    } else {
        ovix_log(h, OVIX_LOG_INFO, "kb/s:%.1f\n", f_bitrate);
    }
}

// Every frame of the encoder once: those of the stream's lists and the frames that the thread
// contexts and the stream hold outside them (several may hold the same one).
void delete_frames(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    std::vector<ovix_frame *> frames;
    auto add = [&](ovix_frame *f) {
        if (f && std::find(frames.begin(), frames.end(), f) == frames.end())
            frames.push_back(f);
    };
    for (ovix_frame **list : {st->frames.current, st->frames.next, st->frames.unused, st->frames.reference})
        for (; *list; list++) {
            add(*list);
            *list = nullptr;
        }
    add(st->fenc_last);
    add(st->fdec_last);
    // A frame still in flight when the encoder closes undrained is in no list, and neither is a
    // reference that only a frame in flight still reads.
    for (int i = 0; i < st->param.i_threads; i++) {
        ovix_encoder *t = h->thread[i];
        add(t->fdec);
        add(t->fenc);
        for (ovix_frame **list : {t->fref0, t->fref1})
            for (; *list; list++)
                add(*list);
    }
    for (ovix_frame *f : frames)
        ovix_frame_delete(f);
}

}  // namespace

void ovix_encoder_close(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    for (int i = 0; i < st->param.i_threads; i++)
        join_frame_thread(h->thread[i]);

    log_totals(h);

    delete_frames(h);
    ovix_ratecontrol_delete(h);
    release_texts(&st->param);
    ovix_cqm_delete(h);
    ovix_free(st->headers.p_bitstream);

    for (int i = st->param.i_threads - 1; i >= 0; i--) {
        ovix_encoder *t = h->thread[i];
        ovix_macroblock_cache_end(t);
        ovix_me_scratch_end(t);
        ovix_free(t->out.p_bitstream);
        ovix_free(t);
    }
    ovix_free(st);
}

// ---------------------------------------------------------------------------------------------
// The frame pipeline.

namespace {

void *slices_thread(void *arg) {
    return (void *)(intptr_t)ovix_slices_write((ovix_encoder *)arg);
}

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

    if (i_slice_type == SLICE_TYPE_B)
        ovix_macroblock_bipred_init(h);

    const bool b_idr = i_nal_type == NAL_SLICE_IDR;
    slice_header_init(h, b_idr ? st->i_idr_pic_id : -1, st->i_frame_num, i_global_qp);
    if (b_idr)
        st->i_idr_pic_id = (st->i_idr_pic_id + 1) % 65536;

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
        ret |= headers_write(h, &h->out, h->fenc->i_frame == 0);
    h->out.i_frame_error = ret;
    if (h->param.i_threads > 1) {
        if (pthread_create(&h->thread_handle, nullptr, slices_thread, h)) {
            ovix_log(h, OVIX_LOG_ERROR, "cannot start a frame thread\n");
            h->out.i_nal = 0;  // nothing of the frame is handed out later
            return -1;
        }
        h->b_thread_active = 1;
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
    join_frame_thread(h);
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
        fenc = ovix_frame_pop_unused(h);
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
