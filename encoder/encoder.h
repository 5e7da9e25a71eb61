// Encoder control: the configuration check that every other stage relies on.
#ifndef OVIX_ENCODER_ENCODER_H
#define OVIX_ENCODER_ENCODER_H

#include "common/common.h"

// Checks and corrects h->param before anything is built from it; may set h->mb.b_lossless and
// sets h->mb.b_direct_auto_write. Returns 0, or -1 after an error message (with the steps before
// the failing one already applied).
int ovix_validate_parameters(ovix_encoder *h);

// Opens a NAL unit at out->nal[out->i_nal] at the bit writer's position; closes it byte-aligned,
// returning -1 (after a message) when the bitstream buffer ran out and the unit is truncated.
void ovix_nal_start(ovix_output *out, int i_type, int i_ref_idc);
int ovix_nal_end(ovix_encoder *h, ovix_output *out);

// The roles of one encode call: the context that codes this call's frame, the one used before it
// and the oldest, whose frame this call ends. With one context all three are thread[0].
void ovix_thread_roles(ovix_encoder *h, ovix_encoder **cur, ovix_encoder **prev, ovix_encoder **oldest);

// The settings in force for the frame the current context is about to code: the stream's
// configuration and derived flags, and the comparison metrics that follow from them.
void ovix_thread_carry_settings(ovix_encoder *cur);

// The slice of the context's prepared frame as one NAL unit, the reconstruction deblocked and
// padded row by row behind it. -1 when the unit did not fit the buffer.
int ovix_slice_write(ovix_encoder *h);
// The entry of a frame thread: the slice, then out.i_frame_size.
int ovix_slices_write(ovix_encoder *h);
// Deblocks, pads and interpolates the reconstruction rows that row mb_y (the picture's
// macroblock height after the last row) makes final, and publishes them to other frame threads.
void ovix_fdec_filter_row(ovix_encoder *h, int mb_y);

// The largest bitstream buffer of a picture of this size in bytes, the estimate at QP 0 (at least
// 1000000): no frame of such a picture that an encoder hands out is larger.
int64_t ovix_frame_bytes_max(const ovix_param *p);

// PSNR of a squared-error sum over i_size samples: 100 for an error that small.
float ovix_psnr(double f_sse, double f_size);

#endif
