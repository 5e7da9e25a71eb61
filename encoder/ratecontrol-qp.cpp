// The qscale of a frame, shared by per-frame control and the two-pass planner: the rate equation over a
// statistics line, the qscale it gives at a rate factor, the limits of the VBV buffer and of the
// frame type, the size of a line at a qscale, and the zones' QPs.
#include "encoder/ratecontrol-qp.h"

#include <algorithm>

#include "encoder/eval.h"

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

// The qscale of a statistics line from the rate equation, at the rate factor, in the zone of its
// frame. A value the equation cannot give (not a positive number) keeps the last one.
double ovix_get_qscale(ovix_encoder *h, ovix_ratecontrol_entry *rce, double rate_factor, int frame_num) {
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
double ovix_clip_qscale(ovix_encoder *h, int pict_type, double q) {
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

// The QP of a constant-QP frame of QP q inside a zone, before rounding.
float ovix_zone_qp(const ovix_ratecontrol *rc, const ovix_zone *z, float q) {
    if (z->b_force_qp)
        return q + (float)(z->i_qp - rc->qp_constant[SLICE_TYPE_P]);
    return q - (float)(6.0 * log2(z->f_bitrate_factor));
}

// The QP of a constant-QP frame: of its slice type, or between the P and B QPs for a B-frame kept
// as a reference.
float ovix_constant_qp(const ovix_ratecontrol *rc, int i_type, bool b_kept_as_ref) {
    if (i_type == SLICE_TYPE_B && b_kept_as_ref)
        return (float)((rc->qp_constant[SLICE_TYPE_B] + rc->qp_constant[SLICE_TYPE_P]) / 2);
    return (float)rc->qp_constant[i_type];
}
