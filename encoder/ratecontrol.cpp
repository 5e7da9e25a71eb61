// Rate control's life: creation with the checks of its settings and zones, the statistics file opened
// and read and the second pass planned; the configuration of a frame's zone; the hand-over between
// thread contexts; the closing summary; and the release.
#include "encoder/ratecontrol.h"

#include <array>
#include <climits>
#include <cmath>

#include "encoder/ratecontrol-pass2.h"
#include "encoder/ratecontrol-qp.h"
#include "encoder/ratecontrol-stats.h"

namespace {

// Returns null when the allocation fails. The copy is writable, so strtok_r can cut it up while
// the configuration keeps its text whole.
char *copy_text(ovix_encoder *h, const char *text) {
    char *copy = rc_alloc<char>(h, (int64_t)strlen(text) + 1);
    if (copy)
        strcpy(copy, text);
    return copy;
}

// VBV settings; the corrected rates and buffer size go back into the configuration.
void init_vbv(ovix_encoder *h, ovix_ratecontrol *rc) {
    ovix_param *p = &h->param;
    int &maxrate = p->rc.i_vbv_max_bitrate;
    int &bufsize = p->rc.i_vbv_buffer_size;

    // Returning here leaves b_vbv at the 0 it got when the elements were cleared, so constant QP
    // runs without a buffer model.
    if (bufsize > 0 && p->rc.i_rc_method == OVIX_RC_CQP) {
        ovix_log(h, OVIX_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
        return;
    }
    // Without an average bitrate either, maxrate stays 0, neither branch below is taken and VBV
    // stays off.
    if (bufsize > 0 && maxrate == 0) {
        ovix_log(h, OVIX_LOG_DEBUG, "VBV maxrate unspecified, assuming CBR\n");
        maxrate = p->rc.i_bitrate;
    }
    if (maxrate > 0 && maxrate < p->rc.i_bitrate) {
        ovix_log(h, OVIX_LOG_WARNING, "max bitrate less than average bitrate, ignored.\n");
    } else if (maxrate > 0 && bufsize > 0) {
        // The buffer must hold at least three frames at the maximum rate: 3000 kbit/s at 25 fps
        // needs 3.0 * 3000 / 25 = 360 kbit.
        const double min_size = 3.0 * maxrate / rc->fps;
        if (bufsize < min_size) {
            // The bound keeps the conversion to int defined when a huge rate meets a tiny frame
            // rate.
            bufsize = (int)fmin(min_size, INT_MAX);
            ovix_log(h, OVIX_LOG_WARNING, "VBV buffer size too small, using %d kbit\n", bufsize);
        }
        // An initial fill above 1 is an amount in kbit and becomes a fraction of the buffer: 900
        // of 1800 gives 0.5. This has to follow the correction of bufsize, or the fraction would
        // refer to the wrong size.
        if (p->rc.f_vbv_buffer_init > 1.0f)
            p->rc.f_vbv_buffer_init = ovix_clip3(p->rc.f_vbv_buffer_init / bufsize, 0.0f, 1.0f);
        // From here on sizes are in bits and buffer_rate is bits per frame, while the
        // configuration keeps kbit.
        rc->buffer_size = bufsize * 1000.0;
        rc->buffer_fill_final = rc->buffer_size * p->rc.f_vbv_buffer_init;
        rc->buffer_rate = maxrate * 1000.0 / rc->fps;
        // r is the maximum rate over the average one, at least 1 here. The decay falls below 1 as
        // r drops under 1.5, and more so for small buffers: with both rates at 1000 kbit/s, 25 fps
        // and a 1000 kbit buffer, r = 1 and the decay is 1 - 0.5 * 0.5 * 40000 / 1000000 = 0.99.
        const double r = rc->buffer_rate * rc->fps / rc->bitrate;
        rc->cbr_decay = r > 1.5 ? 1.0 : 1.0 - 0.5 * (1.5 - r) * rc->buffer_rate / rc->buffer_size;
        rc->b_vbv = 1;
        // Smaller maximum rates were turned away above, so the last test holds only when both
        // rates are equal.
        rc->b_vbv_cbr = !rc->b_2pass && p->rc.i_rc_method == OVIX_RC_ABR && maxrate <= p->rc.i_bitrate;
    } else if (maxrate != 0) {
        ovix_log(h, OVIX_LOG_WARNING, "VBV maxrate specified, but no bufsize.\n");
        maxrate = 0;
    }
}

// The texts of a configuration that an option replaces with a copy of its own.
std::array<char **, 6> text_members(ovix_param *p) {
    // The order pairs the texts of two configurations by index. A new option that copies text into
    // another member needs that member listed here, or the zone code will never release the copy.
    return {&p->psz_cqm_file,   &p->psz_dump_yuv, &p->rc.psz_stat_out,
            &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->rc.psz_zones};
}

// The copies that the options of a zone made: the texts that differ from the encoder's own.
void free_zone_texts(ovix_param *zp, const ovix_param *base) {
    const std::array<char **, 6> own = text_members(zp);
    // The cast only lets text_members take the addresses; nothing is written through them.
    // Ownership is decided by comparing pointers, not contents, so the base must still hold the
    // pointers it had when the zone was parsed.
    const std::array<char **, 6> shared = text_members(const_cast<ovix_param *>(base));
    for (size_t i = 0; i < own.size(); i++)
        if (*own[i] != *shared[i])
            free(*own[i]);
}

// One zone of the text; options after its range go into a configuration of its own.
int parse_zone(ovix_encoder *h, ovix_zone *z, char *p) {
    unsigned start = 0, end = 0, qp = 0;
    int len = 0;
    z->param = nullptr;
    z->f_bitrate_factor = 1.0f;
    // The longer forms are tried first, because the plain "start,end" form would match them too
    // and leave the q= or b= part to be read as an option. %n is not counted in the result, hence
    // 3 and 2. For "0,99,q=20,name=3" len is 9, and the options start at ",name=3".
    if (sscanf(p, "%u,%u,q=%u%n", &start, &end, &qp, &len) >= 3) {
        z->b_force_qp = 1;
        z->i_qp = (int)qp;
    } else if (sscanf(p, "%u,%u,b=%f%n", &start, &end, &z->f_bitrate_factor, &len) >= 3) {
        z->b_force_qp = 0;
    } else if (sscanf(p, "%u,%u%n", &start, &end, &len) >= 2) {
        z->b_force_qp = 0;
        z->f_bitrate_factor = 1.0f;
    } else {
        ovix_log(h, OVIX_LOG_ERROR, "invalid zone: \"%s\"\n", p);
        return -1;
    }
    // A number above INT_MAX turns negative here, and the range check in init_zones then rejects
    // the zone.
    z->i_start = (int)start;
    z->i_end = (int)end;
    p += len;
    if (!*p)
        return 0;

    if (!(z->param = rc_alloc<ovix_param>(h, 1)))
        return -1;
    *z->param = h->param;
    // The caller is itself in the middle of a strtok_r walk over the same buffer, so this inner
    // walk needs its own state.
    char *save = nullptr;
    for (char *tok = strtok_r(p, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *val = strchr(tok, '=');
        if (val)
            *val++ = '\0';
        // An option given twice replaces the copy the zone made the first time.
        const std::array<char **, 6> texts = text_members(z->param);
        char *before[6];
        for (size_t i = 0; i < texts.size(); i++)
            before[i] = *texts[i];
        const int ret = ovix_param_parse(z->param, tok, val);
        const std::array<char **, 6> base = text_members(&h->param);
        // This runs before ret is looked at, so a failing option leaks nothing. The first time an
        // option is given, before[i] is still the encoder's own text and is kept; the second time
        // it is the zone's copy and is freed.
        for (size_t i = 0; i < texts.size(); i++)
            if (*texts[i] != before[i] && before[i] != *base[i])
                free(before[i]);
        if (ret) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone param: %s = %s\n", tok, val ? val : "");
            return -1;
        }
    }
    return 0;
}

// The zones of the text, '/'-separated, into zones[0 .. *pi_zones).
int parse_zones_text(ovix_encoder *h, ovix_zone **pzones, int *pi_zones) {
    const char *text = h->param.rc.psz_zones;
    // Counting separators gives an upper bound, as strtok_r skips empty pieces. "0,9//20,29"
    // counts three zones but yields two tokens, so the third round finds none and the text is
    // refused.
    int i_zones = 1;
    for (const char *c = text; *c; c++)
        i_zones += *c == '/';
    char *buf = copy_text(h, text);
    ovix_zone *zones = rc_alloc<ovix_zone>(h, i_zones);
    *pzones = zones;
    *pi_zones = 0;
    int ret = buf && zones ? 0 : -1;
    char *save = nullptr;
    char *tok = buf;
    for (int i = 0; !ret && i < i_zones; i++) {
        tok = strtok_r(i ? nullptr : tok, "/", &save);
        if (!tok || parse_zone(h, &zones[i], tok) < 0)
            ret = -1;
        // A zone whose options failed still owns its configuration, to be released with the rest.
        if (tok)
            *pi_zones = i + 1;
    }
    ovix_free(buf);
    return ret;
}

// The configurations of zones read from text, but not the shared one, with the texts they copied.
void free_text_zone_params(ovix_zone *zones, int i_zones, const ovix_param *shared, const ovix_param *base) {
    for (int i = 0; i < i_zones; i++)
        if (zones[i].param && zones[i].param != shared) {
            // The texts go first, since their pointers live inside the configuration.
            free_zone_texts(zones[i].param, base);
            ovix_free(zones[i].param);
        }
}

// Zones set the QP of constant-QP frames past the QP limits: every QP they reach must keep the
// quantiser's multipliers in range, and lossless coding keeps QP 0 whatever a zone says.
int check_zone_qps(ovix_encoder *h, const ovix_ratecontrol *rc) {
    if (h->param.rc.i_rc_method != OVIX_RC_CQP)
        return 0;
    int i_lowest = QP_MAX;
    bool b_changes = false;
    // Element 0 stands for the whole stream, with factor 1 and no forced QP, so only the real
    // zones are tested. Without zones i_lowest stays at QP_MAX.
    for (int i = 1; i < rc->i_zones; i++) {
        const ovix_zone *z = &rc->zones[i];
        b_changes |= z->b_force_qp || z->f_bitrate_factor != 1.0f;
        for (int t : {SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_I})
            for (bool b_ref : {false, true})
                i_lowest = std::min(i_lowest,
                                    trunc_clip(ovix_zone_qp(rc, z, ovix_constant_qp(rc, t, b_ref)) + 0.5, 0, QP_MAX));
    }
    if (h->mb.b_lossless) {
        if (b_changes)
            ovix_log(h, OVIX_LOG_WARNING, "lossless coding keeps QP 0 in every zone\n");
        return 0;
    }
    if (i_lowest < h->i_cqm_qp_min) {
        ovix_log(h, OVIX_LOG_ERROR, "Quantization overflow.\n");
        ovix_log(h, OVIX_LOG_ERROR, "Your CQM is incompatible with QP < %d, but a zone reaches QP %d\n",
                 h->i_cqm_qp_min, i_lowest);
        return -1;
    }
    return 0;
}

// Builds rc->zones from the caller's array or, when that is empty, from the text. Element 0 is
// added in front to cover every frame, and zones without settings of their own share its
// configuration.
int init_zones(ovix_encoder *h, ovix_ratecontrol *rc) {
    ovix_param *p = &h->param;
    ovix_zone *zones = p->rc.zones;
    int i_zones = p->rc.i_zones;
    // release() repeats this test to tell whether the zone configurations belong to rate control,
    // so neither field may change between creation and deletion.
    const bool b_text = !i_zones && p->rc.psz_zones;
    int ret = 0;
    if (b_text)
        ret = parse_zones_text(h, &zones, &i_zones);
    for (int i = 0; !ret && i < i_zones; i++) {
        const ovix_zone *z = &zones[i];
        if (z->i_start < 0 || z->i_start > z->i_end) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            ret = -1;
        } else if (!z->b_force_qp && !(z->f_bitrate_factor > 0)) {
            // The negated comparison also catches NaN, which would slip through a test for <= 0.
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", (double)z->f_bitrate_factor);
            ret = -1;
        }
    }

    if (!ret && i_zones > 0) {
        rc->zones = rc_alloc<ovix_zone>(h, i_zones + 1);
        ovix_param *param0 = rc_alloc<ovix_param>(h, 1);
        if (rc->zones && param0) {
            *param0 = *p;
            rc->i_zones = i_zones + 1;
            rc->zones[0] = {0, INT_MAX, 0, 0, 1.0f, param0};
            for (int i = 0; i < i_zones; i++) {
                // The zone's configuration pointer moves along with it. For zones from text,
                // rc->zones now owns that configuration, and only the temporary array is freed
                // below.
                rc->zones[i + 1] = zones[i];
                if (!rc->zones[i + 1].param)
                    rc->zones[i + 1].param = param0;
            }
        } else {
            ovix_free(rc->zones);
            ovix_free(param0);
            // A null here makes release() skip the zones after this failure.
            rc->zones = nullptr;
            ret = -1;
        }
    }
    if (b_text) {
        // On failure no zone has been moved into rc->zones or given param0, so each configuration
        // found here is the zone's own and there is no shared one to spare.
        if (ret)
            free_text_zone_params(zones, i_zones, nullptr, p);
        ovix_free(zones);
    }
    if (ret)
        ovix_log(h, OVIX_LOG_ERROR, "failed to parse zones\n");
    return ret ? ret : check_zone_qps(h, rc);
}

// Releases what the elements hold; the statistics file must already be closed.
void release(ovix_ratecontrol *rcs, int n, const ovix_param *param) {
    // The other elements are plain copies of the first and hold the same pointers, so these are
    // freed once, through element 0. Only ac_energy is separate for each element.
    ovix_ratecontrol *rc = &rcs[0];
    ovix_free(rc->pred);
    ovix_free(rc->pred_b_from_p);
    ovix_free(rc->entry);
    ovix_free(rc->psz_stat_file_tmpname);
    if (rc->zones) {
        ovix_param *param0 = rc->zones[0].param;
        // Configurations of the caller's own zones stay the caller's.
        if (!param->rc.i_zones && param->rc.psz_zones)
            free_text_zone_params(rc->zones + 1, rc->i_zones - 1, param0, param);
        ovix_free(param0);
        ovix_free(rc->zones);
    }
    for (int i = 0; i < n; i++)
        ovix_free(rcs[i].ac_energy);
    ovix_free(rcs);
}

}  // namespace

// Fills element 0 step by step, then copies it to the other thread contexts. Errors are gathered
// in ret, so every failure after the first allocation goes through one clean-up, which also puts
// the old h->rc back.
int ovix_ratecontrol_new(ovix_encoder *h) {
    ovix_param *p = &h->param;
    const int i_threads = p->i_threads;
    ovix_emms();
    ovix_ratecontrol *rcs = rc_alloc<ovix_ratecontrol>(h, i_threads);
    if (!rcs)
        return -1;
    // The clean-up depends on this: pointers and elements not yet reached must be null when
    // release() walks over them.
    memset(rcs, 0, (size_t)i_threads * sizeof(ovix_ratecontrol));
    ovix_ratecontrol *rc = &rcs[0];
    // Creation works on h through the first element; the others copy it at the end.
    ovix_ratecontrol *const rc_saved = h->rc;
    h->rc = rc;

    // Constant rate factor counts as b_abr too. Constant QP sets neither flag, even when it reads
    // statistics.
    rc->b_abr = p->rc.i_rc_method != OVIX_RC_CQP && !p->rc.b_stat_read;
    rc->b_2pass = p->rc.i_rc_method == OVIX_RC_ABR && p->rc.b_stat_read;
    rc->fps = p->i_fps_num > 0 && p->i_fps_den > 0 ? (double)((float)p->i_fps_num / p->i_fps_den) : 25.0;
    rc->bitrate = p->rc.i_bitrate * 1000.0;
    rc->rate_tolerance = p->rc.f_rate_tolerance;
    rc->mb_count = h->mb.i_mb_count;
    rc->last_non_b_pict_type = -1;
    rc->cbr_decay = 1.0;

    int ret = 0;
    if (p->rc.i_rc_method == OVIX_RC_CRF && p->rc.b_stat_read) {
        ovix_log(h, OVIX_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        ret = -1;
    }

    if (!ret) {
        // Needs fps, bitrate and b_2pass from above, and decides b_vbv, which b_variable_qp below
        // depends on.
        init_vbv(h, rc);
        if (rc->rate_tolerance < 0.01) {
            ovix_log(h, OVIX_LOG_WARNING, "bitrate tolerance too small, using .01\n");
            rc->rate_tolerance = 0.01;
        }
        h->mb.b_variable_qp = rc->b_vbv || p->rc.i_aq_mode;

        if (rc->b_abr) {
            // The quotient of the two sums is the starting QP, for example 0.23 / 0.01 = 23 at
            // rate factor 23. The tiny weight lets the first real frames outweigh it quickly.
            rc->accum_p_norm = 0.01;
            rc->accum_p_qp = 0.01 * (p->rc.i_rc_method == OVIX_RC_CRF ? p->rc.f_rate_factor : 24);
            rc->last_non_b_pict_type = SLICE_TYPE_I;
            rc->abr_scaled_bits_sum = 0.01 * pow(700000, p->rc.f_qcomp) * sqrt(rc->mb_count);
            // Starts at one average frame, 40000 bits for 1000 kbit/s at 25 fps.
            rc->wanted_bits_window = rc->bitrate / rc->fps;
        }
        if (p->rc.i_rc_method == OVIX_RC_CRF)
            rc->rate_factor = pow(rc->mb_count * (p->i_bframe ? 120.0 : 80.0), 1.0 - p->rc.f_qcomp) /
                              qp2qscale(p->rc.f_rate_factor);

        // By the ratios' sizes: a negative ratio only changes how a second pass plans.
        rc->ip_offset = 6.0 * log2(fabs(p->rc.f_ip_factor));
        rc->pb_offset = 6.0 * log2(fabs(p->rc.f_pb_factor));
        rc->qp_constant[SLICE_TYPE_P] = p->rc.i_qp_constant;
        rc->qp_constant[SLICE_TYPE_I] = trunc_clip(p->rc.i_qp_constant - rc->ip_offset + 0.5, 0, QP_MAX);
        rc->qp_constant[SLICE_TYPE_B] = trunc_clip(p->rc.i_qp_constant + rc->pb_offset + 0.5, 0, QP_MAX);
        // Six QP steps double the quantiser scale, so a step limit of 4 allows a factor of about
        // 1.59.
        rc->qscale_step_max = pow(2.0, p->rc.i_qp_step / 6.0);
        rc->last_qscale = qp2qscale(26);

        // Being allocated apart, these predictors are shared by all thread contexts once the
        // elements are copied, whereas row_preds lies inside the element and each context gets its
        // own.
        rc->pred = rc_alloc<ovix_rc_predictor>(h, 5);
        rc->pred_b_from_p = rc_alloc<ovix_rc_predictor>(h, 1);
        if (!rc->pred || !rc->pred_b_from_p)
            ret = -1;
    }
    if (!ret) {
        const double q0 = qp2qscale(p->rc.i_rc_method == OVIX_RC_CRF ? p->rc.f_rate_factor : 24);
        for (int i = 0; i < 5; i++) {
            rc->last_qscale_for[i] = q0;
            rc->qscale_min[i] = qp2qscale(p->rc.i_qp_min);
            rc->qscale_max[i] = qp2qscale(p->rc.i_qp_max);
            rc->pred[i] = {2.0, 1.0, 0.5};
            rc->row_preds[i] = {0.25, 1.0, 0.5};
        }
        *rc->pred_b_from_p = rc->pred[SLICE_TYPE_P];

        ret = init_zones(h, rc);
    }
    if (!ret && rc->b_abr && !ovix_usable_rate_equation(h))
        ret = -1;
    if (!ret && p->rc.b_stat_read) {
        // Constant QP also reads the entries, but only average bitrate goes on to plan a second
        // pass from them.
        ret = ovix_ratecontrol_stats_read(h, rc);
        if (!ret && p->rc.i_rc_method == OVIX_RC_ABR)
            ret = ovix_init_pass2(h);
    }
    // Opened after the settings, zones and input statistics have passed, so a bad configuration
    // does not start an output file.
    if (!ret && p->rc.b_stat_write)
        ret = ovix_ratecontrol_stats_open(h, rc);

    for (int i = 0; !ret && i < i_threads; i++) {
        // The copy brings element 0's ac_energy pointer with it, so it must come before the
        // allocation that gives this element its own array.
        if (i)
            rcs[i] = *rc;
        if (p->rc.i_aq_mode == OVIX_AQ_AUTOSENSE && !(rcs[i].ac_energy = rc_alloc<int>(h, rc->mb_count)))
            ret = -1;
    }

    if (ret) {
        // A statistics file that failed to come up is never renamed into place.
        if (rc->p_stat_file_out)
            fclose(rc->p_stat_file_out);
        release(rcs, i_threads, p);
        h->rc = rc_saved;
        return -1;
    }
    for (int i = 0; i < i_threads; i++)
        h->thread[i]->rc = &rcs[i];
    return 0;
}

void ovix_ratecontrol_delete(ovix_encoder *h) {
    // Thread 0 holds the first element, which is the start of the whole allocation; h->rc may
    // point further in.
    ovix_ratecontrol *rc = h->thread[0]->rc;
    ovix_ratecontrol_stats_close(h);
    const int i_threads = h->param.i_threads;
    release(rc, i_threads, &h->param);
    for (int i = 0; i < i_threads; i++)
        h->thread[i]->rc = nullptr;
}

const ovix_param *ovix_ratecontrol_zone_param(ovix_encoder *h, int i_frame) {
    const ovix_zone *zone = ovix_get_zone(h, i_frame);
    // Zones without options were given element 0's configuration, so comparing pointers is enough
    // to tell them apart. The result still belongs to rate control and must not be freed by the
    // caller.
    return zone && zone->param != h->rc->zones[0].param ? zone->param : nullptr;
}

void ovix_ratecontrol_summary(ovix_encoder *h) {
    const ovix_ratecontrol *rc = h->rc;
    // A VBV maximum rate close to the average bitrate lowers cbr_decay, and the line is then left
    // out.
    if (rc->b_abr && h->param.rc.i_rc_method == OVIX_RC_ABR && rc->cbr_decay > 0.9999) {
        const double base_cplx = rc->mb_count * (h->param.i_bframe ? 120.0 : 80.0);
        // Inverts the formula that turns f_rate_factor into rate_factor at creation, with the same
        // base complexity, so the printed number is on the scale of the constant rate factor
        // setting.
        ovix_log(h, OVIX_LOG_INFO, "final ratefactor: %.2f\n",
                 qscale2qp(pow(base_cplx, 1.0 - h->param.rc.f_qcomp) * rc->abr_scaled_bits_sum /
                           rc->wanted_bits_window));
    }
}

void ovix_thread_sync_ratecontrol(ovix_encoder *cur, ovix_encoder *prev, ovix_encoder *next) {
    // With a single thread context cur, prev and next are the same and nothing is copied.
    if (cur != prev) {
        ovix_ratecontrol *dst = cur->rc;
        const ovix_ratecontrol *src = prev->rc;
        dst->accum_p_qp = src->accum_p_qp;
        dst->accum_p_norm = src->accum_p_norm;
        dst->last_satd = src->last_satd;
        dst->last_rceq = src->last_rceq;
        memcpy(dst->last_qscale_for, src->last_qscale_for, sizeof(dst->last_qscale_for));
        dst->last_non_b_pict_type = src->last_non_b_pict_type;
        dst->short_term_cplxsum = src->short_term_cplxsum;
        dst->short_term_cplxcount = src->short_term_cplxcount;
        dst->bframes = src->bframes;
    }
    // These fields are disjoint from the group above: next gets the sums now, and the running
    // estimates only when it is itself passed as cur.
    if (cur != next) {
        ovix_ratecontrol *dst = next->rc;
        const ovix_ratecontrol *src = cur->rc;
        dst->abr_scaled_bits_sum = src->abr_scaled_bits_sum;
        dst->expected_bits_sum = src->expected_bits_sum;
        dst->wanted_bits_window = src->wanted_bits_window;
        dst->bframe_bits = src->bframe_bits;
    }
}
