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

// Trellis quantisation of a transformed luma block in place (transform layout), for CABAC: 16
// coefficients with quantiser list i_list (ovix_cqm_list 0-3) and ovix_residual_cat i_cat (an AC
// block keeps its DC), or 64 with the 8x8 list of intra (k 0) or inter (k 1) blocks. Returns whether
// a level is left.
int ovix_quant_4x4_trellis(ovix_encoder *h, int16_t *dct, int i_list, int i_qp, int i_cat, int b_intra);
int ovix_quant_8x8_trellis(ovix_encoder *h, int16_t *dct, int k, int i_qp, int b_intra);

#endif
