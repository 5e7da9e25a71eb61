// Rate-distortion costs: J = SSD + lambda2 * bits / 256, the SSD measured on the real
// reconstruction and the bits counted by the entropy writer's size mode. Every cost function
// leaves the reconstruction, the levels and the cache as encoding the measured decision left them.
#ifndef OVIX_ENCODER_RDO_H
#define OVIX_ENCODER_RDO_H

#include <cstdint>

struct ovix_encoder;

// Builds the process-wide CABAC level-prefix cost tables (cabac.h) once per process; safe from any
// number of threads at once.
void ovix_rdo_init();

// The current macroblock decision, encoded (which may turn it into a skip; the type stays so).
int ovix_rd_cost_mb(ovix_encoder *h, int i_lambda2);
// The inter partition of ovix_block_size i_pixel whose first 8x8 block is i8 (BLOCK_16x16: the
// whole macroblock, its type kept).
int ovix_rd_cost_part(ovix_encoder *h, int i_lambda2, int i8, int i_pixel);
// Intra 4x4 block i4 (its prediction in place) with ovix_intra4x4_mode i_mode.
int ovix_rd_cost_i4x4(ovix_encoder *h, int i_lambda2, int i4, int i_mode);
// Intra 8x8 block i8 (its prediction in place) with i_mode.
int ovix_rd_cost_i8x8(ovix_encoder *h, int i_lambda2, int i8, int i_mode);
// Both chroma planes with ovix_intra_chroma_mode i_mode; b_encode: encode them first (their
// predictions in place), else the levels already there are measured.
int ovix_rd_cost_i8x8_chroma(ovix_encoder *h, int i_lambda2, int i_mode, int b_encode);

#endif
