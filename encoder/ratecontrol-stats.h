// The statistics file of two-pass coding: for rate control's life and its frames, and the frame
// types it gives.
#ifndef OVIX_ENCODER_RATECONTROL_STATS_H
#define OVIX_ENCODER_RATECONTROL_STATS_H

#include "common/common.h"

// Reads the statistics file of h->param into rc's entries, after checking its options line
// against the configuration. Returns 0, or -1 after an error.
int ovix_ratecontrol_stats_read(ovix_encoder *h, ovix_ratecontrol *rc);
// Opens the statistics file to write under its ".temp" name and writes its options line. Returns
// 0, or -1 after an error.
int ovix_ratecontrol_stats_open(ovix_encoder *h, ovix_ratecontrol *rc);
// The line of the frame just written.
void ovix_ratecontrol_stats_write(ovix_encoder *h);
// Closes the file being written, renaming it into place when the encode has used all the
// statistics it read.
void ovix_ratecontrol_stats_close(ovix_encoder *h);

// The type of input frame frame_num from the statistics read (OVIX_TYPE_AUTO without them); past
// their end the encode goes on at constant QP, this frame too.
ovix_frame_type ovix_ratecontrol_slice_type(ovix_encoder *h, int frame_num);
// The settings of a second pass past the end of its statistics: constant QP i_qp, without
// statistics, adaptive B-frames or more than one B-frame in a row.
void ovix_ratecontrol_past_stats(ovix_param *p, int i_qp);

#endif
