// Encoder control: open builds the encoder from the checked configuration (the stream record, the
// thread contexts, their buffers and frames, rate control), reconfigure applies new settings to a
// running encoder, headers hands out the parameter sets before the first frame, and close releases
// everything.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/frame.h"
#include "encoder/encoder-check.h"
#include "encoder/encoder-nal.h"
#include "encoder/encoder-threads.h"
#include "encoder/encoder-totals.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/set.h"
#include "encoder/slicetype.h"

namespace {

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
        ovix_worker_delete(t->worker);
        ovix_worker_delete(t->filter_worker);
        ovix_free(t->out.p_bitstream);
        if (t->fdec)
            ovix_frame_push_unused(h, t->fdec);
        if (t != h)
            ovix_free(t);
    }
    for (ovix_frame **f = h->stream->frames.unused; *f; f++)
        ovix_frame_delete(*f);
    ovix_frame_delete_spares(h);
    release_texts(&h->param);
    ovix_cqm_delete(h);
    ovix_slicetype_helpers_delete(h->stream);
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

    if (ovix_cqm_init(h) < 0 || ovix_slicetype_helpers_new(h) < 0) {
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

    ovix_select_metrics(h);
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

int ovix_encoder_reconfig(ovix_encoder *h, ovix_param *param) {
    ovix_stream *st = h->stream;
    ovix_validate_reconfig(h, &st->param, param, &st->param, &st->derived.b_direct_auto_write);
    // A zone with settings of its own keeps them over the new configuration until it ends.
    if (st->zone)
        ovix_validate_reconfig(h, &st->param, st->zone, &st->zone_param, &st->b_zone_direct_auto_write);
    return 0;
}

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
    const int ret = ovix_headers_write(h, out, true);
    *pi_nal = ret ? 0 : out->i_nal;
    return ret;
}

namespace {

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
    for (int i = 0; i < st->param.i_threads; i++)
        ovix_thread_frames(h->thread[i], add);
    for (ovix_frame *f : frames)
        ovix_frame_delete(f);
    ovix_frame_delete_spares(h);
}

}  // namespace

void ovix_encoder_close(ovix_encoder *h) {
    ovix_stream *st = h->stream;
    for (int i = 0; i < st->param.i_threads; i++)
        ovix_frame_thread_join(h->thread[i]);
    ovix_slicetype_helpers_delete(st);

    ovix_log_totals(h);

    delete_frames(h);
    ovix_ratecontrol_delete(h);
    release_texts(&st->param);
    ovix_cqm_delete(h);
    ovix_free(st->headers.p_bitstream);

    for (int i = st->param.i_threads - 1; i >= 0; i--) {
        ovix_encoder *t = h->thread[i];
        ovix_macroblock_cache_end(t);
        ovix_me_scratch_end(t);
        ovix_worker_delete(t->worker);
        ovix_worker_delete(t->filter_worker);
        ovix_free(t->out.p_bitstream);
        ovix_free(t);
    }
    ovix_free(st);
}
