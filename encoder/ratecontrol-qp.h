// Rate control's own helpers shared by its two files: the qscale conversions and size models, the
// zone of a frame, and the frame-QP estimation and two-pass planning of ratecontrol-qp.cpp.
#ifndef OVIX_ENCODER_RATECONTROL_QP_H
#define OVIX_ENCODER_RATECONTROL_QP_H

#include <cmath>

#include "encoder/ratecontrol.h"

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

// Bits the statistics line would cost at qscale q.
double ovix_qscale2bits(const ovix_ratecontrol_entry *rce, double q);

// The zone of the highest index that holds the frame; none without zones.
ovix_zone *ovix_get_zone(ovix_encoder *h, int frame_num);

// The value of the rate equation for a statistics line (the evaluator reports its problems on
// standard error and goes on).
double ovix_rate_equation(ovix_encoder *h, ovix_ratecontrol_entry *rce);
// Whether the rate equation gives a positive number for a typical line; false after an error.
bool ovix_usable_rate_equation(ovix_encoder *h);

// The qscale of the frame being started (CRF, average bitrate or second pass), with the frame's
// planned size published as its estimated size.
double ovix_rate_estimate_qscale(ovix_encoder *h);

// Plans the qscale of every line of the statistics read, for the target bitrate. Returns 0, or -1
// when the target is below what the lines need whatever their qscales.
int ovix_init_pass2(ovix_encoder *h);

#endif
