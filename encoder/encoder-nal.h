// The NAL units that encoder control and the slice write into a context's output buffer.
#ifndef OVIX_ENCODER_ENCODER_NAL_H
#define OVIX_ENCODER_ENCODER_NAL_H

#include "common/common.h"

// Opens a NAL unit at out->nal[out->i_nal] at the bit writer's position; closes it byte-aligned,
// returning -1 (after a message) when the bitstream buffer ran out and the unit is truncated.
void ovix_nal_start(ovix_output *out, int i_type, int i_ref_idc);
int ovix_nal_end(ovix_encoder *h, ovix_output *out);
// The version SEI (when b_sei) and the parameter sets, each its own NAL unit of out; -1 when one
// did not fit the buffer.
int ovix_headers_write(ovix_encoder *h, ovix_output *out, bool b_sei);

// The largest bitstream buffer of a picture of this size in bytes, the estimate at QP 0 (at least
// 1000000): no frame of such a picture that an encoder hands out is larger.
int64_t ovix_frame_bytes_max(const ovix_param *p);

#endif
