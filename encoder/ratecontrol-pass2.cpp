// The plan of a second pass: every frame's qscale from the first pass's statistics, for the target
// bitrate, smoothed across frames and reshaped so that the VBV buffer neither overflows nor runs
// empty; the expected bits and buffer fills that per-frame control then tracks.
#include "encoder/ratecontrol-pass2.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "encoder/ratecontrol-qp.h"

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
        // Statistics of a QP far past the table's may plan beyond 64 bits: held at the largest.
        e->expected_bits = expected < 0x1p64 ? (uint64_t)expected : UINT64_MAX;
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
    double *qs = rc_alloc<double>(h, n);
    double *bq = filter > 1 ? rc_alloc<double>(h, n) : qs;
    double *fills = rc->b_vbv ? rc_alloc<double>(h, (int64_t)n + 1) : nullptr;
    if (!qs || !bq || (rc->b_vbv && !fills)) {
        ovix_free(fills);
        if (bq != qs)
            ovix_free(bq);
        ovix_free(qs);
        return -1;
    }

    double expected = 1;
    for (int i = 0; i < n; i++)
        expected += ovix_qscale2bits(&e[i], ovix_get_qscale(h, &e[i], 1.0, i));
    const double step_mult = available / expected;

    double rate_factor = 0;
    for (double step = 1e4 * step_mult; step > 1e-7 * step_mult; step /= 2) {
        rate_factor += step;
        rc->last_non_b_pict_type = -1;
        rc->last_accum_p_norm = 1;
        rc->accum_p_norm = 0;
        for (int i = 0; i < n; i++)
            qs[i] = ovix_get_qscale(h, &e[i], rate_factor, i);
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
            e[i].new_qscale = (float)ovix_clip_qscale(h, e[i].pict_type, bq[i]);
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
