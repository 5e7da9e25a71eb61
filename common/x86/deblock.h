// SIMD forms of the loop filter's edge filters. Each equals the portable filter of its slot for
// every input within the slot's contract. The luma filters of horizontal edges need pix and
// stride in multiples of 16; the others take any position. The luma filters of vertical edges
// read columns -4 to 3 of each row.
#ifndef OVIX_COMMON_X86_DEBLOCK_H
#define OVIX_COMMON_X86_DEBLOCK_H

#include <cstdint>

#include "common/deblock.h"

// Stores the SIMD filters that the flag word allows, in the order of the instruction-set steps.
void ovix_deblock_init_x86(uint32_t cpu, ovix_deblock_ops *pf);

// Luma, SSE2: 16 lines at once.
void ovix_deblock_v_luma_sse2(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0);
void ovix_deblock_h_luma_sse2(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0);
void ovix_deblock_v_luma_intra_sse2(uint8_t *pix, int stride, int alpha, int beta);
void ovix_deblock_h_luma_intra_sse2(uint8_t *pix, int stride, int alpha, int beta);

// Chroma, MMXEXT level: 8 lines at once, in the low half of SSE registers.
void ovix_deblock_v_chroma_mmxext(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0);
void ovix_deblock_h_chroma_mmxext(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0);
void ovix_deblock_v_chroma_intra_mmxext(uint8_t *pix, int stride, int alpha, int beta);
void ovix_deblock_h_chroma_intra_mmxext(uint8_t *pix, int stride, int alpha, int beta);

// ovix_deblock_mv_moved with all eight component differences at once.
uint32_t ovix_deblock_mv_moved_sse2(const int16_t (*mv)[2], const int16_t (*mvn)[2], int step, int ylim);
// ovix_deblock_coded_mask by one shuffle into raster order.
uint32_t ovix_deblock_coded_mask_ssse3(const uint8_t nnz[16]);

#endif
