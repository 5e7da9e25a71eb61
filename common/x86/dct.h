// SIMD forms of the transforms and scans. Each equals the portable kernel of its slot: the forward
// transforms and the scans for every input, the DC transforms for every input, the inverse
// transforms whenever their 16-bit intermediates do not overflow (every final sum of the second
// pass, the rounding 32 included, for the 4x4-based forms; every intermediate of both passes for
// the 8x8 forms). The coefficients of the SSE2 8x8 transforms and the levels of the SSSE3 lossless
// scan must be 16-byte aligned; nothing else needs alignment.
#ifndef OVIX_COMMON_X86_DCT_H
#define OVIX_COMMON_X86_DCT_H

#include <cstdint>

#include "common/dct.h"

// Store the SIMD kernels that the flag word allows, in the order of the instruction-set steps.
void ovix_dct_init_x86(uint32_t cpu, ovix_dct_ops *dctf);
void ovix_zigzag_init_x86(uint32_t cpu, ovix_zigzag_ops *zigzagf, int b_interlaced);

void ovix_sub4x4_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add4x4_idct_mmx(uint8_t *fdec, int16_t *dct);
void ovix_sub8x8_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add8x8_idct_mmx(uint8_t *fdec, int16_t *dct);
void ovix_sub16x16_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add16x16_idct_mmx(uint8_t *fdec, int16_t *dct);
void ovix_dct4x4dc_mmx(int16_t *d);
void ovix_idct4x4dc_mmx(int16_t *d);

void ovix_sub8x8_dct_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add8x8_idct_sse2(uint8_t *fdec, int16_t *dct);
void ovix_sub16x16_dct_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add16x16_idct_sse2(uint8_t *fdec, int16_t *dct);

// The 8x8 inverse forms leave their coefficients unchanged.
void ovix_sub8x8_dct8_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add8x8_idct8_sse2(uint8_t *fdec, int16_t *dct);
void ovix_sub16x16_dct8_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec);
void ovix_add16x16_idct8_sse2(uint8_t *fdec, int16_t *dct);

void ovix_zigzag_scan_4x4_field_mmxext(int16_t *level, const int16_t *dct);
// The frame scan of a 4x4 block for callers outside the scan table (no slot of its own), equal
// to the portable scan for every input.
void ovix_zigzag_scan_4x4_frame_ssse3(int16_t *level, const int16_t *dct);
void ovix_zigzag_sub_4x4_frame_ssse3(int16_t *level, const uint8_t *fenc, uint8_t *fdec);

#endif
