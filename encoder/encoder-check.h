// The configuration check, which every later stage relies on.
#ifndef OVIX_ENCODER_ENCODER_CHECK_H
#define OVIX_ENCODER_ENCODER_CHECK_H

#include "common/common.h"

// Checks and corrects h->param before anything is built from it; may set h->mb.b_lossless and
// sets h->mb.b_direct_auto_write. Returns 0, or -1 after an error message (with the steps before
// the failing one already applied).
int ovix_validate_parameters(ovix_encoder *h);
// The settings a reconfiguration may change (references, B-frame bias and pyramid, scene-cut
// threshold, loop filter, analysis), taken from src over base and checked, into *out with the
// direct-mode flag they give; the rest of *out is base.
void ovix_validate_reconfig(ovix_encoder *h, const ovix_param *base, const ovix_param *src, ovix_param *out,
                            int *pb_direct_auto_write);

#endif
