// Per-frame and per-row rate control: a frame's QP when it starts (forced, constant, or estimated for
// constant rate factor, average bitrate or a second pass, under the VBV buffer), the QP of the rows
// still to come after each row under VBV, and the accounting once the frame is written.
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/frame.h"
#include "encoder/aq.h"
#include "encoder/ratecontrol-qp.h"
#include "encoder/ratecontrol-stats.h"
#include "encoder/slicetype.h"

namespace {

// The frame's planned size as its estimate for the other frame threads; one past an int (a
// predictor grown huge on odd statistics) is the largest.
void publish_planned_size(ovix_encoder *h) {
    ovix_frame_size_estimated_set(h->fenc, (int)fmin(fmax(h->rc->frame_size_planned, 0.0), (double)INT_MAX));
}

void update_predictor(ovix_rc_predictor *p, double q, double var, double bits) {
    if (var < 10)
        return;
    p->count = p->count * p->decay + 1;
    p->coeff = p->coeff * p->decay + q * bits / var;
}

bool is_bframe(const ovix_frame *f) {
    return f->i_type == OVIX_TYPE_B || f->i_type == OVIX_TYPE_BREF;
}

int leading_bframes(ovix_frame *const *list) {
    int n = 0;
    while (list[n] && is_bframe(list[n]))
        n++;
    return n;
}

bool is_intra_type(int i_type) {
    return i_type == OVIX_TYPE_IDR || i_type == OVIX_TYPE_I;
}

void accumulate_p_qp(ovix_encoder *h, double qp) {
    ovix_ratecontrol *rc = h->rc;
    rc->accum_p_qp = 0.95 * rc->accum_p_qp + qp + (h->sh.i_type == SLICE_TYPE_I ? rc->ip_offset : 0);
    rc->accum_p_norm = 0.95 * rc->accum_p_norm + 1;
}

// How many rows of a reference have their final row statistics. With frame threads the
// reference's own thread may still be coding it: as it starts row r (rate control has taken row
// r - 1) it publishes 16 r - (24 << mbaff) lines, more than the picture once done, and -1 before
// it publishes anything. The count is read under the frame's lock, which orders the statistics
// before their use.
int ref_rows_final(const ovix_encoder *h, ovix_frame *ref) {
    const int i_rows = h->sps->i_mb_height;
    if (h->param.i_threads == 1)
        return i_rows;
    const int i_lines = ovix_frame_lines_completed(ref);
    return i_lines == -1 ? 0 : std::min(i_rows, (i_lines + (24 << h->sh.b_mbaff)) / 16);
}

// Bits of macroblock row y at qp: the row predictor's guess, averaged with the same row of the
// previous frame of this type (when that row is final, i_ref_rows) scaled by the two rows' costs
// and qscales.
double predict_row_size(ovix_encoder *h, int y, int qp, int i_ref_rows) {
    const ovix_ratecontrol *rc = h->rc;
    const ovix_frame *fdec = h->fdec;
    const double pred_s = predict_size(rc->row_pred, qp2qscale(qp), fdec->i_row_satd[y]);
    double pred_t = 0;
    if (h->sh.i_type != SLICE_TYPE_I && y < i_ref_rows) {
        const ovix_frame *ref = h->fref0[0];
        if (ref->i_type == fdec->i_type && ref->i_row_satd && ref->i_row_satd[y] > 0)
            pred_t = (double)((int64_t)ref->i_row_bits[y] * fdec->i_row_satd[y] / ref->i_row_satd[y]) *
                     qp2qscale(ref->i_row_qp[y]) / qp2qscale(qp);
    }
    if (pred_t == 0)
        pred_t = pred_s;
    return (pred_s + pred_t) / 2;
}

int64_t row_bits_so_far(const ovix_encoder *h, int y) {
    int64_t bits = 0;
    for (int i = 0; i <= y; i++)
        bits += h->fdec->i_row_bits[i];
    return bits;
}

// The bits of rows 0 to y as written, and of the rows after as predicted at qp.
double predict_row_size_sum(ovix_encoder *h, int y, int qp) {
    double bits = (double)row_bits_so_far(h, y);
    const int i_ref_rows = h->sh.i_type != SLICE_TYPE_I ? ref_rows_final(h, h->fref0[0]) : 0;
    for (int i = y + 1; i < h->sps->i_mb_height; i++)
        bits += predict_row_size(h, i, qp, i_ref_rows);
    return bits;
}

// After row y of a P or I frame under VBV: the QP of the rows still to come, raised while the
// frame is predicted to overshoot its plan or drain the buffer, lowered while there is room.
// False when too little of the frame is written to judge.
bool update_row_qp(ovix_encoder *h, int y) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int prev = h->fdec->i_row_qp[y];
    const int qp_max = std::min(prev + p->rc.i_qp_step, p->rc.i_qp_max);
    int qp_min = std::max(prev - p->rc.i_qp_step, p->rc.i_qp_min);
    if (!rc->b_vbv_cbr)
        qp_min = std::max(qp_min, h->sh.i_qp);
    int &q = rc->cur_row_qp;
    const auto sum = [&] { return (int)predict_row_size_sum(h, y, q); };
    int b1 = sum();
    if (row_bits_so_far(h, y) < 0.05 * rc->frame_size_planned)
        return false;
    const float left = (float)(rc->buffer_fill - rc->frame_size_planned);
    float headroom = left / (float)rc->buffer_size;
    if (h->sh.i_type != SLICE_TYPE_I)
        headroom /= 2;
    while (q < qp_max &&
           (b1 > rc->frame_size_planned * (1 + headroom) || rc->buffer_fill - b1 < 0.5 * left)) {
        q++;
        b1 = sum();
    }
    // Whatever the step limit, the buffer must not run empty.
    while (q < p->rc.i_qp_max && rc->buffer_fill - b1 < 0.005 * rc->buffer_size) {
        q++;
        b1 = sum();
    }
    while (q > qp_min) {
        if ((left <= 0.4 * rc->buffer_size && q <= h->fdec->i_row_qp[0]) ||
            ((b1 >= 0.8 * rc->frame_size_planned || q > prev) &&
             b1 >= 1.1 * (rc->buffer_fill + rc->buffer_rate - rc->buffer_size)))
            break;
        q--;
        b1 = sum();
    }
    ovix_frame_size_estimated_set(h->fenc, b1);
    return true;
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
    publish_planned_size(h);
    rc->last_satd = 0;
    return qp2qscale(q);
}

// The qscale of the frame being started.
double rate_estimate_qscale(ovix_encoder *h) {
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
            q = ovix_get_qscale(h, &rce, rc->rate_factor, i_frame_in);
        } else {
            q = ovix_get_qscale(h, &rce, rc->wanted_bits_window / rc->abr_scaled_bits_sum, i_frame_in);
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
        q = ovix_clip_qscale(h, t, q);
    }

    q = (float)q;
    rc->last_qscale = rc->last_qscale_for[t] = q;
    if (!(rc->b_2pass && !rc->b_vbv) && i_frame_in == 0)
        rc->last_qscale_for[SLICE_TYPE_P] = q;
    rc->frame_size_planned =
        rc->b_2pass && rc->b_vbv ? ovix_qscale2bits(&rce, q) : predict_size(&rc->pred[t], q, rc->last_satd);
    publish_planned_size(h);
    return q;
}

}  // namespace

void ovix_ratecontrol_start(ovix_encoder *h, int i_force_qp) {
    ovix_ratecontrol *rc = h->rc;
    const int i_type = h->sh.i_type;
    ovix_emms();

    rc->qp_force = i_force_qp;

    if (h->param.rc.b_stat_read) {
        const int frame = h->fenc->i_frame;
        assert(frame >= 0 && frame < rc->num_entries);
        rc->rce = &rc->entry[frame];
        if (i_type == SLICE_TYPE_B && h->param.analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO) {
            h->sh.b_direct_spatial_mv_pred = rc->rce->direct_mode == 's';
            h->mb.b_direct_auto_read = rc->rce->direct_mode == 's' || rc->rce->direct_mode == 't';
        }
    }

    if (rc->b_vbv) {
        // The frame's estimate is its own: none until its QP is planned (a forced QP plans none).
        ovix_frame_size_estimated_set(h->fenc, 0);
        memset(h->fdec->i_row_bits, 0, (size_t)(h->fdec->i_lines[0] / 16) * sizeof(int));
        rc->row_pred = &rc->row_preds[i_type];
        rc->buffer_fill = h->thread[0]->rc->buffer_fill_final;
        const int n = h->param.i_threads;
        if (n > 1) {
            const int i_self = (int)(rc - h->thread[0]->rc);
            for (int j = 1; j < n; j++) {
                ovix_encoder *t = h->thread[(i_self + j) % n];
                if (!t->b_thread_active)
                    continue;
                const double bits = fmax(t->rc->frame_size_planned, ovix_frame_size_estimated_get(t->fenc));
                // Held within a bit of the buffer before the whole bits are taken: a plan read from
                // statistics may reach far beyond any integer, whose conversion would be undefined.
                const double fill =
                    ovix_clip3(rc->buffer_fill + rc->buffer_rate - bits, -1.0, rc->buffer_size + 1.0);
                rc->buffer_fill = ovix_clip3((double)(int64_t)fill, 0.0, rc->buffer_size);
            }
        }
    }

    if (i_type != SLICE_TYPE_B)
        rc->bframes = leading_bframes(h->stream->frames.current);
    rc->b_type_ended = h->stream->stat.i_slice_count[i_type] > 0;

    float q;
    if (i_force_qp) {
        // Clipped like every QP, so that the frame's mean QP is the one it is coded with.
        q = (float)ovix_clip3((int64_t)i_force_qp - 1, (int64_t)0, (int64_t)QP_MAX);
    } else if (rc->b_abr) {
        q = (float)qscale2qp(rate_estimate_qscale(h));
    } else if (rc->b_2pass) {
        rc->rce->new_qscale = (float)rate_estimate_qscale(h);
        q = (float)qscale2qp(rc->rce->new_qscale);
    } else {
        q = ovix_constant_qp(rc, i_type, h->fdec->b_kept_as_ref);
        if (const ovix_zone *zone = ovix_get_zone(h, h->fenc->i_frame))
            q = ovix_zone_qp(rc, zone, q);
    }
    // Row-level VBV control goes by the frame's row costs, which the QP estimate makes: a frame
    // whose QP is not estimated (forced, or constant after a second pass ran out of statistics) is
    // costed here.
    if (rc->b_vbv && i_type != SLICE_TYPE_B && (i_force_qp || (!rc->b_abr && !rc->b_2pass)))
        rc->last_satd = ovix_rc_analyse_slice(h);
    // Lossless coding has one QP: the slices signal the QP they are coded with.
    if (h->mb.b_lossless)
        q = 0;
    // A picture's forced QP may be one that the matrices cannot quantise: the lowest they can.
    const int i_asked = trunc_clip(q + 0.5, 0, QP_MAX);
    if (!h->mb.b_lossless && i_asked < h->i_cqm_qp_min) {
        ovix_log(h, OVIX_LOG_WARNING, "QP %d is below what the matrices allow, using %d\n", i_asked,
                 h->i_cqm_qp_min);
        q = (float)h->i_cqm_qp_min;
    }

    rc->qp_sum_rc = rc->qp_sum_aq = 0;
    rc->qp = rc->cur_row_qp = trunc_clip(q + 0.5, 0, QP_MAX);
    h->fdec->f_qp_avg_rc = h->fdec->f_qp_avg_aq = (float)rc->qp;
    rc->f_cur_row_qp = q;
    if (h->param.rc.b_stat_read)
        rc->rce->new_qp = rc->qp;

    if (h->param.i_threads > 1)
        accumulate_p_qp(h, rc->qp);
    if (i_type != SLICE_TYPE_B)
        rc->last_non_b_pict_type = i_type;

    if (h->param.rc.i_aq_mode == OVIX_AQ_FIXED)
        rc->aq_threshold = logf(5000.0f);
    else if (h->param.rc.i_aq_mode == OVIX_AQ_AUTOSENSE)
        ovix_autosense_aq(h);
}

void ovix_ratecontrol_mb(ovix_encoder *h, int bits) {
    ovix_ratecontrol *rc = h->rc;
    const int y = h->mb.i_mb_y;
    ovix_emms();
    h->fdec->i_row_bits[y] += bits;
    rc->qp_sum_rc += rc->f_cur_row_qp;
    rc->qp_sum_aq += h->mb.i_qp;
    if (!rc->b_vbv || h->mb.i_mb_x != h->sps->i_mb_width - 1)
        return;
    ovix_frame *fdec = h->fdec;
    const int i_type = h->sh.i_type;
    const bool b_last_row = y == h->sps->i_mb_height - 1;
    fdec->i_row_qp[y] = rc->cur_row_qp;
    if (i_type == SLICE_TYPE_B) {
        // A B-frame's rows follow the QPs of the same rows of its references, of a reference that
        // its thread still codes only the final rows.
        if (!b_last_row) {
            int ref_qp = -1;
            for (ovix_frame *ref : {h->fref0[0], h->fref1[0]})
                if (y + 1 < ref_rows_final(h, ref))
                    ref_qp = std::max(ref_qp, ref->i_row_qp[y + 1]);
            if (ref_qp >= 0) {
                const int q = (int)(ref_qp + rc->pb_offset * (fdec->b_kept_as_ref ? 0.5 : 1.0));
                rc->cur_row_qp = std::min(std::max(q, rc->qp), QP_MAX);
            }
            const int64_t so_far = row_bits_so_far(h, y);
            if (so_far > rc->frame_size_planned)
                ovix_frame_size_estimated_set(h->fenc, (int)std::min(so_far, (int64_t)INT_MAX));
        }
    } else {
        update_predictor(rc->row_pred, qp2qscale(rc->cur_row_qp), fdec->i_row_satd[y], fdec->i_row_bits[y]);
        // Rows of the first frame of a type have no previous frame to be judged against.
        if (!b_last_row && rc->b_type_ended && !update_row_qp(h, y))
            return;
    }
    rc->f_cur_row_qp = (float)rc->cur_row_qp;
}

void ovix_ratecontrol_end(ovix_encoder *h, int bits) {
    ovix_ratecontrol *rc = h->rc;
    ovix_frame_stats *fs = &h->stat;
    const int *mbs = fs->i_mb_count;
    const int i_type = h->sh.i_type;
    ovix_emms();

    fs->i_mb_count_skip = mbs[P_SKIP] + mbs[B_SKIP];
    fs->i_mb_count_i = mbs[I_4x4] + mbs[I_8x8] + mbs[I_16x16];
    fs->i_mb_count_p = mbs[P_L0] + mbs[P_8x8];
    for (int i = B_DIRECT; i <= B_BI_BI; i++)
        fs->i_mb_count_p += mbs[i];

    rc->qp_sum_rc /= (float)rc->mb_count;
    rc->qp_sum_aq /= (float)rc->mb_count;
    h->fdec->f_qp_avg_rc = rc->qp_sum_rc;
    h->fdec->f_qp_avg_aq = rc->qp_sum_aq;
    const double qscale = qp2qscale(rc->qp_sum_rc);

    if (h->param.rc.b_stat_write)
        ovix_ratecontrol_stats_write(h);

    if (rc->b_abr) {
        // Until the rate equation has given a value there is nothing to scale the bits by.
        double scaled_bits = rc->last_rceq > 0 ? qscale * bits / rc->last_rceq : 0;
        if (i_type == SLICE_TYPE_B)
            scaled_bits /= fabs(h->param.rc.f_pb_factor);
        rc->abr_scaled_bits_sum = (rc->abr_scaled_bits_sum + scaled_bits) * rc->cbr_decay;
        rc->wanted_bits_window = (rc->wanted_bits_window + rc->bitrate / rc->fps) * rc->cbr_decay;
        if (h->param.i_threads == 1)
            accumulate_p_qp(h, rc->qp_sum_rc);
    }

    if (rc->b_2pass)
        rc->expected_bits_sum += ovix_qscale2bits(rc->rce, qp2qscale(rc->rce->new_qp));

    if (h->mb.b_variable_qp && i_type == SLICE_TYPE_B) {
        rc->bframe_bits += bits;
        // A run whose length is unknown (0) gives no per-frame size to learn from.
        if (!leading_bframes(h->stream->frames.current) && rc->bframes > 0) {
            update_predictor(rc->pred_b_from_p, qscale, h->fref1[h->i_ref1 - 1]->i_satd,
                             rc->bframe_bits / rc->bframes);
            rc->bframe_bits = 0;
        }
    }

    if (rc->last_satd >= rc->mb_count)
        update_predictor(&rc->pred[i_type], qscale, rc->last_satd, bits);
    if (rc->b_vbv) {
        ovix_ratecontrol *rc0 = h->thread[0]->rc;
        rc0->buffer_fill_final += rc->buffer_rate - bits;
        if (rc0->buffer_fill_final < 0)
            ovix_log(h, OVIX_LOG_WARNING, "VBV underflow (%.0f bits)\n", rc0->buffer_fill_final);
        rc0->buffer_fill_final = ovix_clip3(rc0->buffer_fill_final, 0.0, rc->buffer_size);
    }
}
