// The slice: the macroblocks of a context's frame coded and written as one NAL unit.
#ifndef OVIX_ENCODER_SLICE_H
#define OVIX_ENCODER_SLICE_H

#include "common/common.h"

// The slice of the context's prepared frame as one NAL unit, the reconstruction deblocked and
// padded row by row behind it. -1 when the unit did not fit the buffer.
int ovix_slice_write(ovix_encoder *h);
// The entry of a frame thread: the slice, then out.i_frame_size.
int ovix_slices_write(ovix_encoder *h);
// Deblocks, pads and interpolates the reconstruction rows that row mb_y (the picture's
// macroblock height after the last row) makes final, and publishes them to other frame threads.
// A context with a row filter thread filters there behind its coding, a row after the one before;
// the call at the frame's end waits for it.
void ovix_fdec_filter_row(ovix_encoder *h, int mb_y);

#endif
