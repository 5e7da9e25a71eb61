// Frame-QP estimation for constant rate factor, average bitrate and the second pass, and the
// planning of a second pass from the first pass's statistics.
#include "encoder/ratecontrol-qp.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "common/cpu.h"
#include "common/frame.h"
#include "encoder/eval.h"
#include "encoder/slicetype.h"

namespace {

double *alloc_doubles(ovix_encoder *h, int64_t n) {
    double *p =
        n * (int64_t)sizeof(double) <= INT32_MAX ? (double *)ovix_malloc((int)(n * sizeof(double))) : nullptr;
    if (!p)
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
    return p;
}

bool is_intra_type(int i_type) {
    return i_type == OVIX_TYPE_IDR || i_type == OVIX_TYPE_I;
}

}  // namespace

double ovix_rate_equation(ovix_encoder *h, ovix_ratecontrol_entry *rce) {
    const ovix_ratecontrol *rc = h->rc;
    static const char *const names[] = {"iTex",     "pTex",     "tex",      "mv",     "iCount",   "pCount",
                                        "sCount",   "isI",      "isP",      "isB",    "qComp",    "avgIITex",
                                        "avgPITex", "avgPPTex", "avgBPTex", "avgTex", "blurCplx", nullptr};
    const double mbs = 1.0 / rc->mb_count;
    const int t = rce->pict_type;
    const double values[] = {
        rce->i_tex_bits * rce->qscale,
        rce->p_tex_bits * rce->qscale,
        (rce->i_tex_bits + rce->p_tex_bits) * rce->qscale,
        rce->mv_bits * rce->qscale,
        rce->i_count * mbs,
        rce->p_count * mbs,
        rce->s_count * mbs,
        t == SLICE_TYPE_I ? 1.0 : 0.0,
        t == SLICE_TYPE_P ? 1.0 : 0.0,
        t == SLICE_TYPE_B ? 1.0 : 0.0,
        h->param.rc.f_qcomp,
        rc->i_cplx_sum[SLICE_TYPE_I] / rc->frame_count[SLICE_TYPE_I],
        rc->i_cplx_sum[SLICE_TYPE_P] / rc->frame_count[SLICE_TYPE_P],
        rc->p_cplx_sum[SLICE_TYPE_P] / rc->frame_count[SLICE_TYPE_P],
        rc->p_cplx_sum[SLICE_TYPE_B] / rc->frame_count[SLICE_TYPE_B],
        (rc->i_cplx_sum[t] + rc->p_cplx_sum[t]) / rc->frame_count[t],
        rce->blurred_complexity,
    };
    static const char *const func1_names[] = {"qp2bits", nullptr};
    static const ovix_eval_func1 func1[] = {
        [](void *e, double q) { return ovix_qscale2bits((const ovix_ratecontrol_entry *)e, q); }};

    return ovix_eval(h->param.rc.psz_rc_eq, values, names, func1, func1_names, nullptr, nullptr, rce);
}

bool ovix_usable_rate_equation(ovix_encoder *h) {
    // A line as the first frame of a one-pass encode could make it.
    ovix_ratecontrol_entry line = {};
    line.pict_type = SLICE_TYPE_P;
    line.qscale = 1;
    line.p_tex_bits = 500 * h->rc->mb_count;
    line.p_count = h->rc->mb_count;
    line.blurred_complexity = (float)line.p_tex_bits;
    if (h->param.rc.psz_rc_eq) {
        const double v = ovix_rate_equation(h, &line);
        if (std::isfinite(v) && v > 0)
            return true;
    }
    ovix_log(h, OVIX_LOG_ERROR, "rate equation \"%s\" gives no usable value\n",
             h->param.rc.psz_rc_eq ? h->param.rc.psz_rc_eq : "");
    return false;
}

namespace {

// The qscale of a statistics line from the rate equation, at the rate factor, in the zone of its
// frame. A value the equation cannot give (not a positive number) keeps the last one.
double get_qscale(ovix_encoder *h, ovix_ratecontrol_entry *rce, double rate_factor, int frame_num) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_zone *zone = ovix_get_zone(h, frame_num);
    double q;
    const double v = ovix_rate_equation(h, rce);
    if (std::isfinite(v) && v > 0 && rce->i_tex_bits + rce->p_tex_bits + rce->mv_bits) {
        rc->last_rceq = v;
        q = v / rate_factor;
        rc->last_qscale = q;
    } else {
        q = rc->last_qscale;
    }
    if (zone)
        q = zone->b_force_qp ? qp2qscale(zone->i_qp) : q / zone->f_bitrate_factor;
    return q;
}

// The qscale limited by what the VBV buffer can take and by the qscale range of the slice type.
double clip_qscale(ovix_encoder *h, int pict_type, double q) {
    ovix_ratecontrol *rc = h->rc;
    const double lmin = rc->qscale_min[pict_type], lmax = rc->qscale_max[pict_type];
    const double q0 = q;
    // B-frames follow their references' QPs and are not held to the buffer themselves.
    if (rc->b_vbv && (pict_type == SLICE_TYPE_P ||
                      (pict_type == SLICE_TYPE_I && rc->last_non_b_pict_type == SLICE_TYPE_I))) {
        if (rc->buffer_fill / rc->buffer_size < 0.5)
            q /= ovix_clip3(2.0 * rc->buffer_fill / rc->buffer_size, 0.5, 1.0);
    }
    if (rc->b_vbv && rc->last_satd > 0) {
        double bits = predict_size(&rc->pred[h->sh.i_type], q, rc->last_satd);
        double qf = 1.0;
        if (bits > rc->buffer_fill / 2)
            qf = ovix_clip3(rc->buffer_fill / (2 * bits), 0.2, 1.0);
        q /= qf;
        bits *= qf;
        if (bits < rc->buffer_rate / 2)
            q *= bits * 2 / rc->buffer_rate;
        q = std::max(q0, q);
        // A P frame leaves room for the B-frames coded after it.
        if (pict_type == SLICE_TYPE_P) {
            int nb = rc->bframes;
            const double bbits =
                predict_size(rc->pred_b_from_p, q * fabs(h->param.rc.f_pb_factor), rc->last_satd);
            if (bbits > rc->buffer_rate)
                nb = 0;
            const double pbbits = bits + nb * bbits;
            const double space = rc->buffer_fill + (1 + nb) * rc->buffer_rate - rc->buffer_size;
            if (pbbits < space)
                q *= std::max(pbbits / space, bits / (0.5 * rc->buffer_size));
            q = std::max(q0 - 5, q);
        }
        if (!rc->b_vbv_cbr)
            q = std::max(q0, q);
    }
    if (lmin == lmax)
        return lmin;
    if (rc->b_2pass) {
        // A soft limit keeps the planned qscales apart where a hard one would pile them up.
        const double a = log(lmin), b = log(lmax);
        const double x = (log(q) - a) / (b - a) - 0.5;
        return exp(a + (b - a) / (1 + exp(-4 * x)));
    }
    return ovix_clip3(q, lmin, lmax);
}

// A B-frame's qscale from its references' QPs, weighted by their distances; an intra reference
// says little about inter coding and gives way to the other one.
double bframe_qscale(ovix_encoder *h) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_frame *ref0 = h->fref0[0], *ref1 = h->fref1[0];
    double q0 = ref0->f_qp_avg_rc, q1 = ref1->f_qp_avg_rc;
    if (ref0->i_type == OVIX_TYPE_BREF)
        q0 -= rc->pb_offset / 2;
    if (ref1->i_type == OVIX_TYPE_BREF)
        q1 -= rc->pb_offset / 2;
    const bool i0 = is_intra_type(ref0->i_type), i1 = is_intra_type(ref1->i_type);
    double q;
    if (i0 && i1) {
        q = (q0 + q1) / 2 + rc->ip_offset;
    } else if (i0) {
        q = q1;
    } else if (i1) {
        q = q0;
    } else {
        const int dt0 = abs(h->fenc->i_poc - ref0->i_poc), dt1 = abs(h->fenc->i_poc - ref1->i_poc);
        q = (q0 * dt1 + q1 * dt0) / (dt0 + dt1);
    }
    q += h->fenc->b_kept_as_ref ? rc->pb_offset / 2 : rc->pb_offset;
    rc->frame_size_planned = predict_size(rc->pred_b_from_p, qp2qscale(q), h->fref1[h->i_ref1 - 1]->i_satd);
    ovix_frame_size_estimated_set(h->fenc, (int)rc->frame_size_planned);
    rc->last_satd = 0;
    return qp2qscale(q);
}

}  // namespace

// The qscale of the frame being started.
double ovix_rate_estimate_qscale(ovix_encoder *h) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int t = h->sh.i_type;
    const int i_frame_in = h->fenc->i_frame;
    const double lmin = rc->qscale_min[t], lmax = rc->qscale_max[t];
    const int64_t *sizes = h->stream->stat.i_slice_size;
    const double total_bits = 8.0 * (double)(sizes[SLICE_TYPE_I] + sizes[SLICE_TYPE_P] + sizes[SLICE_TYPE_B]);

    ovix_ratecontrol_entry rce = {};
    if (rc->b_2pass) {
        rce = *rc->rce;
        if (t != rce.pict_type)
            ovix_log(h, OVIX_LOG_ERROR, "slice=%c but 2pass stats say %c\n", "PBISS"[t],
                     "PBISS"[rce.pict_type]);
    }
    if (t == SLICE_TYPE_B)
        return bframe_qscale(h);

    double abr_buffer = 2 * rc->rate_tolerance * rc->bitrate;
    double q;
    if (rc->b_2pass) {
        const double diff = total_bits - (double)rce.expected_bits;
        q = rce.new_qscale / ovix_clip3((abr_buffer - diff) / abr_buffer, 0.5, 2.0);
        // Later frames also correct by how far the whole encode is off its plan.
        if (i_frame_in > 30 && rc->expected_bits_sum > 0) {
            const double w = ovix_clip3(100.0 * i_frame_in / rc->num_entries, 0.0, 1.0);
            q *= pow(total_bits / rc->expected_bits_sum, w);
        }
        if (rc->b_vbv) {
            const double fullness = rce.expected_vbv / rc->buffer_size;
            const double target = rce.expected_vbv / (1 + fullness);
            const double qmax = std::min(lmax, fullness < 0.05 ? lmax : q * (2 - fullness));
            while (rc->buffer_fill + rc->buffer_rate - ovix_qscale2bits(&rce, q) < target && q < qmax)
                q = (float)(q * 1.05);
            rc->last_satd = ovix_rc_analyse_slice(h);
        }
        q = ovix_clip3(q, lmin, lmax);
    } else {
        rc->last_satd = ovix_rc_analyse_slice(h);
        rc->short_term_cplxsum = rc->short_term_cplxsum * 0.5 + rc->last_satd;
        rc->short_term_cplxcount = rc->short_term_cplxcount * 0.5 + 1;
        rce.pict_type = t;
        rce.qscale = 1;
        rce.p_tex_bits = rc->last_satd;
        rce.p_count = rc->mb_count;
        rce.blurred_complexity = (float)(rc->short_term_cplxsum / rc->short_term_cplxcount);

        double overflow = 1;
        if (p->rc.i_rc_method == OVIX_RC_CRF) {
            q = get_qscale(h, &rce, rc->rate_factor, i_frame_in);
        } else {
            q = get_qscale(h, &rce, rc->wanted_bits_window / rc->abr_scaled_bits_sum, i_frame_in);
            // The frames being written on other threads have not counted their bits yet.
            const int64_t done = (int64_t)i_frame_in + 1 - p->i_threads;
            const double wanted = done * rc->bitrate / rc->fps;
            if (wanted > 0) {
                abr_buffer *= std::max(1.0, sqrt((double)(done / 25)));
                overflow = ovix_clip3(1 + (total_bits - wanted) / abr_buffer, 0.5, 2.0);
                q *= overflow;
            }
        }

        if (t == SLICE_TYPE_I && p->i_keyint_max > 1 && rc->last_non_b_pict_type != SLICE_TYPE_I) {
            q = qp2qscale(rc->accum_p_qp / rc->accum_p_norm) / fabs(p->rc.f_ip_factor);
        } else if (h->i_frame == 0) {
            if (p->rc.i_rc_method == OVIX_RC_CRF)
                q = qp2qscale(p->rc.f_rate_factor) / fabs(p->rc.f_ip_factor);
        } else {
            double lo = rc->last_qscale_for[t] / rc->qscale_step_max;
            double hi = rc->last_qscale_for[t] * rc->qscale_step_max;
            if (overflow > 1.1 && h->i_frame > 3)
                hi *= rc->qscale_step_max;
            else if (overflow < 0.9)
                lo /= rc->qscale_step_max;
            q = ovix_clip3(q, lo, hi);
        }
        q = clip_qscale(h, t, q);
    }

    q = (float)q;
    rc->last_qscale = rc->last_qscale_for[t] = q;
    if (!(rc->b_2pass && !rc->b_vbv) && i_frame_in == 0)
        rc->last_qscale_for[SLICE_TYPE_P] = q;
    rc->frame_size_planned =
        rc->b_2pass && rc->b_vbv ? ovix_qscale2bits(&rce, q) : predict_size(&rc->pred[t], q, rc->last_satd);
    ovix_frame_size_estimated_set(h->fenc, (int)rc->frame_size_planned);
    return q;
}

namespace {

// The qscale of line rce of the planning pass (which runs backwards over the lines) once the
// neighbouring frames are taken into account: I frames follow the P frames around them, B-frames
// their references, and a frame of a type moves at most qscale_step_max from the previous one.
double get_diff_limited_q(ovix_encoder *h, const ovix_ratecontrol_entry *rce, double q) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int t = rce->pict_type;
    if (t == SLICE_TYPE_I) {
        const double ip = fabs(p->rc.f_ip_factor);
        if (rc->accum_p_norm <= 0) {
        } else if (p->rc.f_ip_factor < 0) {
            q /= ip;
        } else {
            const double pq = qp2qscale(rc->accum_p_qp / rc->accum_p_norm);
            q = rc->accum_p_norm >= 1 ? pq / ip : rc->accum_p_norm * pq / ip + (1 - rc->accum_p_norm) * q;
        }
    } else if (t == SLICE_TYPE_B) {
        // Lines after the last non-B frame have no reference qscale to follow.
        if (p->rc.f_pb_factor > 0 && rc->last_non_b_pict_type >= 0)
            q = rc->last_qscale_for[rc->last_non_b_pict_type];
        if (!rce->kept_as_ref)
            q *= fabs(p->rc.f_pb_factor);
    } else if (rc->last_non_b_pict_type == SLICE_TYPE_P && rce->i_tex_bits + rce->p_tex_bits == 0) {
        q = rc->last_qscale_for[SLICE_TYPE_P];
    }

    if (t == rc->last_non_b_pict_type && (t != SLICE_TYPE_I || rc->last_accum_p_norm < 1))
        q = ovix_clip3(q, rc->last_qscale_for[t] / rc->qscale_step_max,
                       rc->last_qscale_for[t] * rc->qscale_step_max);
    rc->last_qscale_for[t] = q;
    if (t != SLICE_TYPE_B)
        rc->last_non_b_pict_type = t;
    if (t == SLICE_TYPE_I) {
        rc->last_accum_p_norm = rc->accum_p_norm;
        rc->accum_p_norm = 0;
        rc->accum_p_qp = 0;
    } else if (t == SLICE_TYPE_P) {
        const float intra = (float)rce->i_count / rc->mb_count;
        const double m = 1 - intra * intra;
        rc->accum_p_qp = m * (qscale2qp(q) + rc->accum_p_qp);
        rc->accum_p_norm = m * (1 + rc->accum_p_norm);
    }
    return q;
}

// Writes each line's planned bits before it and returns the total.
double count_expected_bits(ovix_ratecontrol *rc) {
    double expected = 0;
    for (int i = 0; i < rc->num_entries; i++) {
        ovix_ratecontrol_entry *e = &rc->entry[i];
        e->expected_bits = (uint64_t)expected;
        expected += ovix_qscale2bits(e, e->new_qscale);
    }
    return expected;
}

// The next interval from *t0 on over which the planned buffer (sign -1: its emptiness, +1: its
// fill) runs from near empty to near full, into [*t0, *t1]; fills[] gets the levels on the way.
bool find_vbv_interval(ovix_ratecontrol *rc, double *fills, int *t0, int *t1, int sign) {
    const double size = rc->buffer_size;
    int start = -1, end = -1;
    double fill = fills[*t0 - 1];
    for (int i = *t0; i < rc->num_entries; i++) {
        const ovix_ratecontrol_entry *e = &rc->entry[i];
        fill = ovix_clip3(fill + sign * (rc->buffer_rate - ovix_qscale2bits(e, e->new_qscale)), 0.0, size);
        fills[i] = fill;
        if (fill <= 0.1 * size || i == 0) {
            if (end >= 0)
                break;
            start = i;
        } else if (fill >= 0.9 * size && start >= 0) {
            end = i;
        }
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

// Scales the planned qscales of [t0, t1] (from t0 + 1 past the first line) by adj inside
// [qmin, qmax]; whether any of them changed.
bool scale_vbv_interval(ovix_ratecontrol *rc, int t0, int t1, double adj, double qmin, double qmax) {
    bool b_changed = false;
    for (int i = t0 > 0 ? t0 + 1 : t0; i <= t1; i++) {
        ovix_ratecontrol_entry *e = &rc->entry[i];
        const double q = ovix_clip3((double)e->new_qscale, qmin, qmax);
        const double q_new = ovix_clip3(q * adj, qmin, qmax);
        b_changed |= (float)q_new != e->new_qscale;
        e->new_qscale = (float)q_new;
    }
    return b_changed;
}

// Reshapes the plan so that the buffer neither overflows nor underflows, then the expected fill
// before each line. fills has num_entries + 1 places, the first for the fill before line 0.
void vbv_pass2(ovix_encoder *h, double available, double *fills_buf) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    double *fills = fills_buf + 1;
    const double qmin = qp2qscale(p->rc.i_qp_min), qmax = qp2qscale(p->rc.i_qp_max);
    const double init = p->rc.f_vbv_buffer_init;
    double expected = 0, prev;
    bool b_adjusted = true;
    do {
        prev = expected;
        if (prev != 0) {
            const double adjustment = ovix_clip3(prev / available, 0.9, 0.999);
            fills[-1] = init * rc->buffer_size;
            int t0 = 0, t1;
            b_adjusted = true;
            while (b_adjusted && find_vbv_interval(rc, fills, &t0, &t1, +1)) {
                b_adjusted = scale_vbv_interval(rc, t0, t1, adjustment, qmin, qmax);
                t0 = t1;
            }
        }
        fills[-1] = (1 - init) * rc->buffer_size;
        int t0 = 0, t1;
        b_adjusted = true;
        while (b_adjusted && find_vbv_interval(rc, fills, &t0, &t1, -1))
            b_adjusted = scale_vbv_interval(rc, t0, t1, 1.001, qmin, qmax);
        expected = count_expected_bits(rc);
    } while (expected < 0.995 * available && expected > prev);
    if (!b_adjusted)
        ovix_log(h, OVIX_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
    for (int i = 0; i < rc->num_entries; i++)
        rc->entry[i].expected_vbv = rc->buffer_size - fills[i];
}

// The weighted mean of the first-pass bits at qscale 1 of the lines around line i, the weights
// falling off across frames with many intra macroblocks, so that a scene cut stops the blur.
float blurred_complexity(const ovix_ratecontrol *rc, int i, double blur) {
    const int n = rc->num_entries;
    const auto cplx = [](const ovix_ratecontrol_entry *e) {
        return e->mv_bits * sqrt(std::max((double)e->qscale, 1.0)) +
               (e->i_tex_bits + e->p_tex_bits + 0.1) * pow(e->qscale, 1.1);
    };
    const auto intra_share = [rc](const ovix_ratecontrol_entry *e) {
        const float f = (float)e->i_count / rc->mb_count;
        return f * f;
    };
    double weight_sum = 0, cplx_sum = 0, w = 1;
    for (int j = 1; j < blur && j < n - i; j++) {
        const ovix_ratecontrol_entry *e = &rc->entry[i + j];
        w *= 1 - intra_share(e);
        if (w < 0.0001)
            break;
        weight_sum += w;
        cplx_sum += w * cplx(e);
    }
    w = 1;
    for (int j = 0; j <= blur && j <= i; j++) {
        const ovix_ratecontrol_entry *e = &rc->entry[i - j];
        weight_sum += w;
        cplx_sum += w * cplx(e);
        w *= 1 - intra_share(e);
        if (w < 0.0001)
            break;
    }
    return (float)(cplx_sum / weight_sum);
}

}  // namespace

// Plans every frame's qscale of a second pass from the statistics read: the rate factor whose
// predicted total meets the target, smoothed, reshaped for the VBV, and the expected bits and
// buffer fills that the encode then tracks.
int ovix_init_pass2(ovix_encoder *h) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int n = rc->num_entries;
    ovix_ratecontrol_entry *e = rc->entry;
    // bitrate x frames x 1000 overflows 32 bits for long encodes.
    const double available = (double)(uint64_t)(p->rc.i_bitrate * 1000.0 * n / rc->fps);
    double const_bits = 0;
    for (int i = 0; i < n; i++) {
        const int t = e[i].pict_type;
        const_bits += e[i].misc_bits;
        rc->i_cplx_sum[t] += e[i].i_tex_bits * e[i].qscale;
        rc->p_cplx_sum[t] += e[i].p_tex_bits * e[i].qscale;
        rc->mv_bits_sum[t] += e[i].mv_bits * e[i].qscale;
        rc->frame_count[t]++;
    }
    if (available < const_bits) {
        ovix_log(h, OVIX_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                 (int)(const_bits * rc->fps / (n * 1000.0)));
        return -1;
    }

    for (int i = 0; i < n; i++)
        e[i].blurred_complexity = blurred_complexity(rc, i, 2 * p->rc.f_complexity_blur);
    // The averages of the rate equation are known from here on.
    if (!ovix_usable_rate_equation(h))
        return -1;

    // A window wider than the statistics takes in no more lines, however large the blur.
    const int filter = (int)std::min(4.0 * p->rc.f_qblur, 2.0 * n) | 1;
    double *qs = alloc_doubles(h, n);
    double *bq = filter > 1 ? alloc_doubles(h, n) : qs;
    double *fills = rc->b_vbv ? alloc_doubles(h, (int64_t)n + 1) : nullptr;
    if (!qs || !bq || (rc->b_vbv && !fills)) {
        ovix_free(fills);
        if (bq != qs)
            ovix_free(bq);
        ovix_free(qs);
        return -1;
    }

    double expected = 1;
    for (int i = 0; i < n; i++)
        expected += ovix_qscale2bits(&e[i], get_qscale(h, &e[i], 1.0, i));
    const double step_mult = available / expected;

    double rate_factor = 0;
    for (double step = 1e4 * step_mult; step > 1e-7 * step_mult; step /= 2) {
        rate_factor += step;
        rc->last_non_b_pict_type = -1;
        rc->last_accum_p_norm = 1;
        rc->accum_p_norm = 0;
        for (int i = 0; i < n; i++)
            qs[i] = get_qscale(h, &e[i], rate_factor, i);
        for (int i = n - 1; i >= 0; i--) {
            qs[i] = get_diff_limited_q(h, &e[i], qs[i]);
            assert(qs[i] >= 0);
        }
        if (filter > 1) {
            const double qblur2 = (double)p->rc.f_qblur * p->rc.f_qblur;
            for (int i = 0; i < n; i++) {
                double q = 0, sum = 0;
                for (int k = i - filter / 2; k <= i + filter / 2; k++) {
                    if (k < 0 || k >= n || e[k].pict_type != e[i].pict_type)
                        continue;
                    const double g = qblur2 == 0 ? 1.0 : exp(-(double)(k - i) * (k - i) / qblur2);
                    q += qs[k] * g;
                    sum += g;
                }
                bq[i] = q / sum;
            }
        }
        expected = 0;
        for (int i = 0; i < n; i++) {
            e[i].new_qscale = (float)clip_qscale(h, e[i].pict_type, bq[i]);
            assert(e[i].new_qscale >= 0);
            expected += ovix_qscale2bits(&e[i], e[i].new_qscale);
        }
        if (expected > available)
            rate_factor -= step;
    }

    if (rc->b_vbv)
        vbv_pass2(h, available, fills);
    expected = count_expected_bits(rc);

    if (fabs(expected / available - 1.0) > 0.01) {
        double avgq = 0;
        for (int i = 0; i < n; i++)
            avgq += e[i].new_qscale;
        avgq = qscale2qp(avgq / n);
        if (expected > available || !rc->b_vbv)
            ovix_log(h, OVIX_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        ovix_log(h, OVIX_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                 (double)p->rc.i_bitrate, expected * rc->fps / (n * 1000.0), avgq);
        if (expected < available && avgq < p->rc.i_qp_min + 2) {
            if (p->rc.i_qp_min > 0)
                ovix_log(h, OVIX_LOG_WARNING,
                         "try reducing target bitrate or reducing qp_min (currently %d)\n", p->rc.i_qp_min);
            else
                ovix_log(h, OVIX_LOG_WARNING, "try reducing target bitrate\n");
        } else if (expected > available && avgq > p->rc.i_qp_max - 2) {
            if (p->rc.i_qp_max < QP_MAX)
                ovix_log(h, OVIX_LOG_WARNING,
                         "try increasing target bitrate or increasing qp_max (currently %d)\n",
                         p->rc.i_qp_max);
            else
                ovix_log(h, OVIX_LOG_WARNING, "try increasing target bitrate\n");
        } else if (!rc->b_vbv) {
            ovix_log(h, OVIX_LOG_WARNING, "internal error\n");
        }
    }
    ovix_free(fills);
    if (bq != qs)
        ovix_free(bq);
    ovix_free(qs);
    return 0;
}

double ovix_qscale2bits(const ovix_ratecontrol_entry *rce, double q) {
    q = fmax(q, 0.1);
    return ((double)rce->i_tex_bits + rce->p_tex_bits + 0.1) * pow(rce->qscale / q, 1.1) +
           rce->mv_bits * sqrt(fmax(rce->qscale, 1) / fmax(q, 1)) + rce->misc_bits;
}

ovix_zone *ovix_get_zone(ovix_encoder *h, int frame_num) {
    ovix_ratecontrol *rc = h->rc;
    for (int i = rc->i_zones - 1; i >= 0; i--) {
        ovix_zone *z = &rc->zones[i];
        if (frame_num >= z->i_start && frame_num <= z->i_end)
            return z;
    }
    return nullptr;
}
