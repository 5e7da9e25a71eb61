// Adaptive quantisation: the QP of each macroblock moved from its row's QP by the macroblock's AC
// energy against a threshold of the frame. Its state (the threshold and, in autosense mode, the
// energies of the frame) lives in the context's rate control.
#ifndef OVIX_ENCODER_AQ_H
#define OVIX_ENCODER_AQ_H

struct ovix_encoder;

// The adaptive-quantisation threshold of the frame being started (mode 1), from the energies of
// all its macroblocks.
void ovix_autosense_aq(ovix_encoder *h);
// Moves the QP of the current macroblock (mb.i_qp, already the row QP) by its AC energy against
// the frame's threshold, and sets its chroma QP.
void ovix_adaptive_quant(ovix_encoder *h);

#endif
