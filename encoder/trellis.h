// Trellis quantisation: the rate-distortion optimal levels of one luma block under CABAC, each
// level the plain quantiser's or one less, costed with the slice coder's level contexts.
#ifndef OVIX_ENCODER_TRELLIS_H
#define OVIX_ENCODER_TRELLIS_H

#include <cstdint>

struct ovix_encoder;

// Trellis quantisation of a transformed luma block in place (transform layout), for CABAC: 16
// coefficients with quantiser list i_list (ovix_cqm_list 0-3) and ovix_residual_cat i_cat (an AC
// block keeps its DC), or 64 with the 8x8 list of intra (k 0) or inter (k 1) blocks. Returns whether
// a level is left.
int ovix_quant_4x4_trellis(ovix_encoder *h, int16_t *dct, int i_list, int i_qp, int i_cat, int b_intra);
int ovix_quant_8x8_trellis(ovix_encoder *h, int16_t *dct, int k, int i_qp, int b_intra);

#endif
