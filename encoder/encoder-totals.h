// The stream's totals, logged at close.
#ifndef OVIX_ENCODER_ENCODER_TOTALS_H
#define OVIX_ENCODER_ENCODER_TOTALS_H

#include "common/common.h"

void ovix_log_totals(ovix_encoder *h);
// PSNR of a squared-error sum over i_size samples: 100 for an error that small.
float ovix_psnr(double f_sse, double f_size);

#endif
