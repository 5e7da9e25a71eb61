// The plan of a second pass.
#ifndef OVIX_ENCODER_RATECONTROL_PASS2_H
#define OVIX_ENCODER_RATECONTROL_PASS2_H

#include "common/common.h"

// Plans the qscale of every line of the statistics read, for the target bitrate. Returns 0, or -1
// when the target is below what the lines need whatever their qscales.
int ovix_init_pass2(ovix_encoder *h);

#endif
