// Encoder control: the configuration check that every other stage relies on.
#ifndef OVIX_ENCODER_ENCODER_H
#define OVIX_ENCODER_ENCODER_H

#include "common/common.h"

// Checks and corrects h->param before anything is built from it; may set h->mb.b_lossless and
// sets h->mb.b_direct_auto_write. Returns 0, or -1 after an error message (with the steps before
// the failing one already applied).
int ovix_validate_parameters(ovix_encoder *h);

// What the check takes from the level table: the largest vertical MV range of the row with this
// level_idc and whether that row requires direct 8x8 inference. Returns 0, or -1 when no row has
// the level_idc. Defined beside the table.
int ovix_level_limits(int i_level_idc, int *pi_mv_range, int *pb_direct8x8);

#endif
