// SIMD forms of the quantisers and dequantisers. The block kernels read and write the coefficients
// and read the table rows in whole 16-byte units, all of which must be 16-byte aligned; the 2x2 DC
// forms touch only their 8 bytes. The quantisers equal the portable ones whenever |x| + bias fits
// 16 bits unsigned and bias * mf is below 65536, which every table of the library keeps; the DC
// forms take the low 16 bits of their multiplier and offset. The dequantisers equal the portable
// ones for every coefficient given factors up to 32767; the flat-matrix forms ignore the factor
// table passed (the 8x8 one from QP 12) and are exact only for the flat lists' tables.
#ifndef OVIX_COMMON_X86_QUANT_H
#define OVIX_COMMON_X86_QUANT_H

#include <cstdint>

#include "common/quant.h"

// Stores the SIMD kernels that the flag word allows, in the order of the instruction-set steps;
// reads h's matrix preset only in the SSE2 step.
void ovix_quant_init_x86(const ovix_encoder *h, uint32_t cpu, ovix_quant_ops *quantf);

void ovix_quant_2x2_dc_mmxext(int16_t *dct, int mf, int bias);
void ovix_quant_4x4_dc_sse2(int16_t *dct, int mf, int bias);
void ovix_quant_4x4_sse2(int16_t *dct, const uint16_t *mf, const uint16_t *bias);
void ovix_quant_8x8_sse2(int16_t *dct, const uint16_t *mf, const uint16_t *bias);
void ovix_quant_2x2_dc_ssse3(int16_t *dct, int mf, int bias);
void ovix_quant_4x4_dc_ssse3(int16_t *dct, int mf, int bias);
void ovix_quant_4x4_ssse3(int16_t *dct, const uint16_t *mf, const uint16_t *bias);
void ovix_quant_8x8_ssse3(int16_t *dct, const uint16_t *mf, const uint16_t *bias);

void ovix_dequant_4x4_sse2(int16_t *dct, const int32_t *dequant_mf, int qp);
void ovix_dequant_8x8_sse2(int16_t *dct, const int32_t *dequant_mf, int qp);
void ovix_dequant_4x4_flat16_sse2(int16_t *dct, const int32_t *dequant_mf, int qp);
void ovix_dequant_8x8_flat16_sse2(int16_t *dct, const int32_t *dequant_mf, int qp);

// Decimation scores, entry r of ds_table scoring a +-1 level with r zeros below it, 9 when any
// magnitude exceeds 1: of 64 scanned levels, and of a quantised 4x4 block in raster order as it
// would be scanned by the frame (b_field 0) or field scan, all 16 levels or, with b_ac, the 15 after
// the DC.
int ovix_decimate_score_sse2(const int16_t *level, const int32_t *ds_table);
// Bit i set when level i of the n (at most 16) is nonzero; reads exactly the n levels.
uint32_t ovix_nonzero_mask_sse2(const int16_t *level, int n);
int ovix_decimate_score_4x4_sse2(const int16_t *dct, int b_field, int b_ac, const int32_t *ds_table);

#endif
