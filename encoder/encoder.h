// Encoder control: the configuration check that every other stage relies on.
#ifndef OVIX_ENCODER_ENCODER_H
#define OVIX_ENCODER_ENCODER_H

#include "common/common.h"

// Checks and corrects h->param before anything is built from it; may set h->mb.b_lossless and
// sets h->mb.b_direct_auto_write. Returns 0, or -1 after an error message (with the steps before
// the failing one already applied).
int ovix_validate_parameters(ovix_encoder *h);

#endif
