// Encoder control. The configuration check comes first: every later stage reads the corrected
// configuration and relies on its ranges without checking them again.
#include "encoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/frame.h"
#include "common/macroblock.h"
#include "ratecontrol.h"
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
    if (p->rc.i_rc_method == OVIX_RC_ABR && p->rc.i_bitrate <= 0) {
        ovix_log(h, OVIX_LOG_ERROR, "average bitrate control needs a bitrate above 0 (bitrate=%d)\n",
                 p->rc.i_bitrate);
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

// ---------------------------------------------------------------------------------------------
// NAL units and thread contexts.

void ovix_nal_start(ovix_encoder *h, int i_type, int i_ref_idc) {
    ovix_nal *nal = &h->out.nal[h->out.i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    nal->p_payload = &h->out.p_bitstream[bs_pos(&h->out.bs) / 8];
}

int ovix_nal_end(ovix_encoder *h) {
    ovix_nal *nal = &h->out.nal[h->out.i_nal];
    nal->i_payload = (int)(&h->out.p_bitstream[bs_pos(&h->out.bs) / 8] - nal->p_payload);
    h->out.i_nal++;
    // The writer drops what reaches its last bytes: such a unit would be silently truncated.
    if (h->out.bs.p_end - h->out.bs.p <= 4) {
        ovix_log(h, OVIX_LOG_ERROR, "bitstream buffer of %d bytes too small, NAL unit truncated\n",
                 h->out.i_bitstream);
        return -1;
    }
    return 0;
}

void ovix_thread_roles(ovix_encoder *h, ovix_encoder **cur, ovix_encoder **prev, ovix_encoder **oldest) {
    const int n = h->param.i_threads;
    if (n == 1) {
        *cur = *prev = *oldest = h;
        return;
    }
    const int p = h->i_thread_phase++;
    *cur = h->thread[(p + 1) % n];
    *prev = h->thread[p % n];
    *oldest = h->thread[(p + 2) % n];
}

void ovix_thread_sync_context(ovix_encoder *cur, ovix_encoder *prev) {
    if (cur == prev)
        return;
    // The previous context's references gain a reference before the current context's own old
    // ones are released, so a frame in both lists stays alive.
    for (ovix_frame **f = prev->frames.reference; *f; f++)
        (*f)->i_reference_count++;
    for (ovix_frame **f = cur->frames.reference; *f; f++)
        ovix_frame_push_unused(prev, *f);
    prev->fdec->i_reference_count++;
    ovix_frame_push_unused(prev, cur->fdec);

    // Everything from i_frame up to the macroblock arrays of mb, the rest of mb after them, and
    // the statistics; the per-context arrays, rate control and function tables stay.
    const size_t head =
        offsetof(ovix_encoder, mb) + offsetof(ovix_mb_state, type) - offsetof(ovix_encoder, i_frame);
    memcpy(&cur->i_frame, &prev->i_frame, head);
    const size_t tail = sizeof(ovix_mb_state) - offsetof(ovix_mb_state, i_type);
    memcpy(&cur->mb.i_type, &prev->mb.i_type, tail);
    cur->stat = prev->stat;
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
    return f >= 1000000 ? (int)std::min(f, (double)INT_MAX) : 1000000;
}

void release_texts(ovix_encoder *h) {
    for (char **t : {&h->param.rc.psz_stat_out, &h->param.rc.psz_stat_in, &h->param.rc.psz_rc_eq,
                     &h->param.psz_dump_yuv}) {
        free(*t);
        *t = nullptr;
    }
}

// What open built before a failure: the thread contexts with their arrays and buffers, the
// frames, the texts and the quantiser tables.
void release_partial(ovix_encoder *h) {
    for (int i = h->param.i_threads - 1; i >= 0; i--) {
        ovix_encoder *t = h->thread[i];
        if (!t)
            continue;
        ovix_macroblock_cache_end(t);
        ovix_free(t->out.p_bitstream);
        if (t->fdec)
            ovix_frame_push_unused(h, t->fdec);
        if (t != h)
            ovix_free(t);
    }
    for (ovix_frame **f = h->frames.unused; *f; f++)
        ovix_frame_delete(*f);
    release_texts(h);
    ovix_cqm_delete(h);
    ovix_free(h);
}

}  // namespace

ovix_encoder *ovix_encoder_open(const ovix_param *param) {
    ovix_encoder *h = (ovix_encoder *)ovix_malloc(sizeof(ovix_encoder));
    if (!h)
        return nullptr;
    memset(h, 0, sizeof(*h));
    h->param = *param;

    // Until the texts are copied, a failure must not release the caller's texts.
    auto fail_early = [h] {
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
        release_texts(h);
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

    h->i_frame = 0;
    h->i_frame_num = 0;
    h->i_idr_pic_id = 0;
    h->sps = &h->sps_array[0];
    ovix_sps_init(h->sps, p->i_sps_id, p);
    h->pps = &h->pps_array[0];
    ovix_pps_init(h->pps, p->i_sps_id, p, h->sps);
    ovix_validate_levels(h);

    if (ovix_cqm_init(h) < 0) {
        release_partial(h);
        return nullptr;
    }

    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;

    h->frames.i_delay = p->i_bframe + p->i_threads - 1;
    h->frames.i_max_ref0 = p->i_frame_reference;
    h->frames.i_max_ref1 = h->sps->i_num_reorder_frames;
    h->frames.i_max_dpb = h->sps->i_max_dec_frame_buffering;
    h->frames.b_have_lowres =
        (!p->rc.b_stat_read && (p->rc.i_rc_method == OVIX_RC_CRF || p->rc.i_rc_method == OVIX_RC_ABR ||
                                p->b_bframe_adaptive || p->b_pre_scenecut)) ||
        (p->rc.b_stat_read && p->rc.i_vbv_buffer_size > 0);
    h->frames.i_input = 0;
    h->frames.last_nonb = nullptr;
    h->frames.i_last_idr = -p->i_keyint_max;
    h->i_ref0 = h->i_ref1 = 0;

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
    h->i_thread_num = 0;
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
        t->fdec = ovix_frame_pop_unused(h);
        t->out.p_bitstream = (uint8_t *)ovix_malloc(h->out.i_bitstream);
        if (!t->fdec || !t->out.p_bitstream || ovix_macroblock_cache_init(t) < 0) {
            if (!t->out.p_bitstream)
                ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
            release_partial(h);
            return nullptr;
        }
    }

    if (ovix_ratecontrol_new(h) < 0) {
        release_partial(h);
        return nullptr;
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

int ovix_encoder_reconfig(ovix_encoder *h, ovix_param *param) {
    ovix_param *p = &h->param;
    p->i_frame_reference = param->i_frame_reference;
    p->i_bframe_bias = param->i_bframe_bias;
    if (p->i_scenecut_threshold >= 0 && param->i_scenecut_threshold >= 0)
        p->i_scenecut_threshold = param->i_scenecut_threshold;
    p->b_deblock = param->b_deblock;
    p->i_deblock_alpha = param->i_deblock_alpha;
    p->i_deblock_beta = param->i_deblock_beta;
    p->analyse.intra = param->analyse.intra;
    p->analyse.inter = param->analyse.inter;
    p->analyse.i_direct_mv_pred = param->analyse.i_direct_mv_pred;
    p->analyse.i_me_method = param->analyse.i_me_method;
    p->analyse.i_me_range = param->analyse.i_me_range;
    p->analyse.i_noise_reduction = param->analyse.i_noise_reduction;
    p->analyse.i_subpel_refine = param->analyse.i_subpel_refine;
    p->analyse.i_trellis = param->analyse.i_trellis;
    p->analyse.b_bidir_me = param->analyse.b_bidir_me;
    p->analyse.b_bframe_rdo = param->analyse.b_bframe_rdo;
    p->analyse.b_chroma_me = param->analyse.b_chroma_me;
    p->analyse.b_dct_decimate = param->analyse.b_dct_decimate;
    p->analyse.b_fast_pskip = param->analyse.b_fast_pskip;
    p->analyse.b_mixed_references = param->analyse.b_mixed_references;
    if (h->pps->b_transform_8x8_mode)
        p->analyse.b_transform_8x8 = param->analyse.b_transform_8x8;
    if (h->frames.i_max_ref1 > 1)
        p->b_bframe_pyramid = param->b_bframe_pyramid;
    select_metrics(h);
    return ovix_validate_parameters(h);
}

int ovix_encoder_headers(ovix_encoder *h, ovix_nal **pp_nal, int *pi_nal) {
    bs_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
    h->out.i_nal = 0;
    int ret = 0;
    if (h->i_frame == 0) {
        ovix_nal_start(h, NAL_SEI, NAL_PRIORITY_DISPOSABLE);
        ovix_sei_version_write(h, &h->out.bs);
        ret |= ovix_nal_end(h);
        ovix_nal_start(h, NAL_SPS, NAL_PRIORITY_HIGHEST);
        ovix_sps_write(&h->out.bs, h->sps);
        ret |= ovix_nal_end(h);
        ovix_nal_start(h, NAL_PPS, NAL_PRIORITY_HIGHEST);
        ovix_pps_write(&h->out.bs, h->pps);
        ret |= ovix_nal_end(h);
    }
    *pi_nal = ret ? 0 : h->out.i_nal;
    *pp_nal = h->out.nal;
    h->out.i_nal = 0;
    return ret;
}

namespace {

double percent(int64_t part, int64_t whole) {
    return whole ? 100.0 * part / whole : 0.0;
}

void log_totals(ovix_encoder *h) {
    const ovix_stats &s = h->stat;
    const ovix_param &p = h->param;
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
    if (h->frames.i_max_ref0 > 1) {
        for (int list = 0; list < 2; list++) {
            const int64_t *count = s.i_mb_count_ref[list];
            const int i_max = std::min(32, h->frames.i_max_ref0 << p.b_interlaced);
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

// Every frame of the encoder once: those of the lists and the reconstruction frames that the
// thread contexts hold outside them (several contexts may hold the same one).
void delete_frames(ovix_encoder *h) {
    std::vector<ovix_frame *> frames;
    auto add = [&](ovix_frame *f) {
        if (f && std::find(frames.begin(), frames.end(), f) == frames.end())
            frames.push_back(f);
    };
    for (ovix_frame **list : {h->frames.current, h->frames.next, h->frames.unused, h->frames.reference})
        for (; *list; list++) {
            add(*list);
            *list = nullptr;
        }
    for (int i = 0; i < h->param.i_threads; i++)
        add(h->thread[i]->fdec);
    for (ovix_frame *f : frames)
        ovix_frame_delete(f);
}

}  // namespace

void ovix_encoder_close(ovix_encoder *h) {
    for (int i = 0; i < h->param.i_threads; i++)
        if (h->thread[i]->b_thread_active) {
            pthread_join(h->thread[i]->thread_handle, nullptr);
            h->thread[i]->b_thread_active = 0;
        }

    log_totals(h);

    delete_frames(h);
    ovix_ratecontrol_delete(h);
    release_texts(h);
    ovix_cqm_delete(h);

    for (int i = h->param.i_threads - 1; i >= 0; i--) {
        ovix_encoder *t = h->thread[i];
        ovix_macroblock_cache_end(t);
        ovix_free(t->out.p_bitstream);
        ovix_free(t);
    }
}
