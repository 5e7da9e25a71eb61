// Quantisation and dequantisation of coefficient blocks, in place, in the column-major layout of
// the transforms; entry i of a table row belongs to coefficient i. The quantisers round the
// magnitude with the offset and restore the sign: |x| becomes ((|x| + bias) * mf) >> 16. They
// need bias * mf <= 32768 and mf <= 65535. The dequantisers scale by the factors of QP % 6 and a
// power of two of QP / 6, as the H.264 decoding process does; factors are at most 32767.
// Results keep the low 16 bits.
#ifndef OVIX_COMMON_QUANT_H
#define OVIX_COMMON_QUANT_H

#include <cstdint>

struct ovix_encoder;

// mf and bias: the 16 or 64 entries of one QP's row.
typedef void (*ovix_quant_fn)(int16_t *dct, const uint16_t *mf, const uint16_t *bias);
// One multiplier and one offset for every value.
typedef void (*ovix_quant_dc_fn)(int16_t *dct, int mf, int bias);
// dequant_mf: 6 rows of 16 or 64 factors by QP % 6, as the context's dequant_mf tables; qp 0..51.
typedef void (*ovix_dequant_fn)(int16_t *dct, const int32_t *dequant_mf, int qp);

struct ovix_quant_ops {
    ovix_quant_fn quant_8x8;
    ovix_quant_fn quant_4x4;
    ovix_quant_dc_fn quant_4x4_dc;  // the 16 luma DC values of an intra 16x16 macroblock
    ovix_quant_dc_fn quant_2x2_dc;  // the 4 DC values of one chroma plane
    ovix_dequant_fn dequant_4x4;
    ovix_dequant_fn dequant_8x8;
};

void ovix_quant_init(ovix_encoder *h, uint32_t cpu, ovix_quant_ops *table);

// DC dequantisers, each with entry 0 of the row QP % 6 of a 4x4 dequant_mf table: the luma DC
// block after idct4x4dc (rounded), the chroma DC block after the 2x2 inverse (floored).
void ovix_mb_dequant_4x4_dc(int16_t dct[16], const int32_t *dequant_mf, int qp);
void ovix_mb_dequant_2x2_dc(int16_t dct[4], const int32_t *dequant_mf, int qp);

#endif
