// Rate control's records and its model of a frame's qscale, shared by its files.
//
// qscale and QP convert by qscale = 0.85 * 2^((qp - 12) / 6). Per-type arrays are indexed by
// ovix_slice_type (P 0, B 1, I 2; slots 3 and 4 are never used).
#ifndef OVIX_ENCODER_RATECONTROL_QP_H
#define OVIX_ENCODER_RATECONTROL_QP_H

#include <climits>
#include <cmath>

#include "common/common.h"

// A size model: bits = coeff * var / (qscale * count), with coeff and count decaying per update.
struct ovix_rc_predictor {
    double coeff;
    double count;
    double decay;
};

// One line of the statistics file.
struct ovix_ratecontrol_entry {
    int pict_type;  // slice type
    int kept_as_ref;
    float qscale;  // first-pass qscale
    int mv_bits;
    int i_tex_bits;
    int p_tex_bits;
    int misc_bits;
    uint64_t expected_bits;  // bits planned before this frame
    double expected_vbv;     // VBV fill expected before this frame
    float new_qscale;        // planned qscale
    int new_qp;              // QP used
    int i_count;             // intra macroblocks
    int p_count;             // inter macroblocks
    int s_count;             // skipped macroblocks
    float blurred_complexity;
    char direct_mode;  // 's', 't' or 0
};

// One element per thread context, all in one array; pred, pred_b_from_p, entry and zones are shared
// by all elements, ac_energy belongs to each.
struct ovix_ratecontrol {
    int b_abr;
    int b_2pass;
    int b_vbv;
    int b_vbv_cbr;
    double fps;
    double bitrate;
    double rate_tolerance;
    int mb_count;
    int qp_constant[5];

    ovix_ratecontrol_entry *rce;
    int qp;
    int cur_row_qp;
    float f_cur_row_qp;
    float qp_sum_rc;
    float qp_sum_aq;
    int qp_force;

    double buffer_size;
    double buffer_fill_final;  // the element of thread[0] holds the fill shared by all
    double buffer_fill;
    double buffer_rate;
    ovix_rc_predictor *pred;  // [5]
    int last_satd;
    double last_rceq;
    double abr_scaled_bits_sum;
    double expected_bits_sum;
    double wanted_bits_window;
    double cbr_decay;
    double short_term_cplxsum;
    double short_term_cplxcount;
    double rate_factor;
    double ip_offset;
    double pb_offset;

    FILE *p_stat_file_out;
    char *psz_stat_file_tmpname;

    int num_entries;
    ovix_ratecontrol_entry *entry;  // by input frame number
    double last_qscale;
    double last_qscale_for[5];
    int last_non_b_pict_type;
    double accum_p_qp;
    double accum_p_norm;
    double last_accum_p_norm;
    double qscale_min[5];
    double qscale_max[5];
    double qscale_step_max;
    double i_cplx_sum[5];
    double p_cplx_sum[5];
    double mv_bits_sum[5];
    int frame_count[5];

    int b_type_ended;  // a frame of this frame's slice type had ended when it started
    double frame_size_planned;
    ovix_rc_predictor *row_pred;
    ovix_rc_predictor row_preds[5];
    ovix_rc_predictor *pred_b_from_p;
    int bframes;
    int bframe_bits;

    float aq_threshold;
    int *ac_energy;  // [mb_count], adaptive quantisation mode 1 only

    int i_zones;
    ovix_zone *zones;  // zone 0 (the whole stream), then the configured zones
};

inline double qp2qscale(double qp) {
    return 0.85 * pow(2.0, (qp - 12.0) / 6.0);
}
inline double qscale2qp(double qscale) {
    return 12.0 + 6.0 * log2(qscale / 0.85);
}

// Bits the predictor expects of a frame or row of cost var at qscale q.
inline double predict_size(const ovix_rc_predictor *p, double q, double var) {
    return p->coeff * var / (q * p->count);
}

// An array of n records, or none after "malloc failed" (also for a size past what one block holds).
template <typename T>
static T *rc_alloc(ovix_encoder *h, int64_t n) {
    T *p = n * (int64_t)sizeof(T) <= INT_MAX ? (T *)ovix_malloc((int)(n * (int64_t)sizeof(T))) : nullptr;
    if (!p)
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
    return p;
}

// The value of the rate equation for a statistics line (the evaluator reports its problems on
// standard error and goes on).
double ovix_rate_equation(ovix_encoder *h, ovix_ratecontrol_entry *rce);
// Whether the rate equation gives a positive number for a typical line; false after an error.
bool ovix_usable_rate_equation(ovix_encoder *h);
// The qscale of a statistics line from the rate equation, at the rate factor, in the zone of its
// frame. A value the equation cannot give (not a positive number) keeps the last one.
double ovix_get_qscale(ovix_encoder *h, ovix_ratecontrol_entry *rce, double rate_factor, int frame_num);
// The qscale limited by what the VBV buffer can take and by the qscale range of the slice type.
double ovix_clip_qscale(ovix_encoder *h, int pict_type, double q);
// Bits the statistics line would cost at qscale q.
double ovix_qscale2bits(const ovix_ratecontrol_entry *rce, double q);

// The zone of the highest index that holds the frame; none without zones.
ovix_zone *ovix_get_zone(ovix_encoder *h, int frame_num);
// The QP of a constant-QP frame of QP q inside a zone, before rounding.
float ovix_zone_qp(const ovix_ratecontrol *rc, const ovix_zone *z, float q);
// The QP of a constant-QP frame: of its slice type, or between the P and B QPs for a B-frame kept
// as a reference.
float ovix_constant_qp(const ovix_ratecontrol *rc, int i_type, bool b_kept_as_ref);

#endif
