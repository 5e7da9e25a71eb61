// Rate control: each frame's QP under constant QP, constant rate factor, average bitrate or a
// second pass, the VBV buffer, zones, and the two-pass statistics file.
#ifndef OVIX_ENCODER_RATECONTROL_H
#define OVIX_ENCODER_RATECONTROL_H

#include "common/common.h"
#include "encoder/ratecontrol-qp.h"

// Its life (ratecontrol.cpp).
// Builds the rate control of every thread context (h->thread[i]->rc = element i), reading the
// statistics file and opening the one to write as configured. Returns 0, or -1 after an error.
int ovix_ratecontrol_new(ovix_encoder *h);
// Closes the statistics file being written (renaming it into place when the encode has used all
// the statistics it read) and releases everything.
void ovix_ratecontrol_delete(ovix_encoder *h);
// The configuration of the zone of input frame i_frame when the zone has settings of its own, else
// NULL (outside zones, or in one that shares the whole stream's).
const ovix_param *ovix_ratecontrol_zone_param(ovix_encoder *h, int i_frame);
// Hands the running estimates from prev to cur and cur's accumulated sums on to next, at the
// rotation of the thread contexts.
void ovix_thread_sync_ratecontrol(ovix_encoder *cur, ovix_encoder *prev, ovix_encoder *next);
// The closing line of an average-bitrate encode.
void ovix_ratecontrol_summary(ovix_encoder *h);

// Frames and rows (ratecontrol-frame.cpp).
// Before a frame is written: the VBV plan and the frame QP (in the frame's zone); i_force_qp is the
// picture's forced QP + 1 (0: none).
void ovix_ratecontrol_start(ovix_encoder *h, int i_force_qp);
// The QP of the next macroblock.
static inline int ovix_ratecontrol_qp(const ovix_encoder *h) {
    return h->rc->cur_row_qp;
}
// After each macroblock, with its bits.
void ovix_ratecontrol_mb(ovix_encoder *h, int bits);
// After a frame, with its bits: its statistics line and the accounting.
void ovix_ratecontrol_end(ovix_encoder *h, int bits);

#endif
