// SIMD forms of the pixel comparison kernels. Each equals the portable kernel of its slot; the
// 16-wide SSE2/SSE3 single forms need the first block (and its stride) 16-byte aligned, the joint
// forms an aligned encode block; the 16-wide SSSE3 split forms also a reference stride that is a
// multiple of 16 when they take the split path.
#ifndef OVIX_COMMON_X86_PIXEL_H
#define OVIX_COMMON_X86_PIXEL_H

#include <cstdint>

#include "common/pixel.h"

// Stores the SIMD kernels that the flag word allows, in the order of the instruction-set steps.
void ovix_pixel_init_x86(uint32_t cpu, ovix_pixel_ops *pixf);

// SAD: MMXEXT for every size, SSE2 and SSE3 for the 16-wide ones.
int ovix_pixel_sad_16x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// The sum is additive over rows, so the result for the upper 16x8 half and the one for the half
// starting 8 strides lower add up to the 16x16 result. Its ceiling is 128 * 255 = 32640, which
// still fits a signed 16-bit value, while a 16x16 sum can reach 65280 and would turn negative in
// one.
int ovix_pixel_sad_16x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_4x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Both strides count bytes and are independent of each other, so a tightly packed block can be
// compared with one that lies inside a wide frame. With 16 pixels the result is at most 16 * 255 =
// 4080, and 0 means the blocks are identical.
int ovix_pixel_sad_4x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Scores three candidates against one encode block in a single call. The encode block has no
// stride argument, so its row distance is fixed by the kernel and the caller must lay fenc out to
// match. The one stride serves pix0, pix1 and pix2 alike, so candidates from planes with different
// strides cannot share a call. Here pix1 is a candidate, whereas in the single forms it is the
// first block.
void ovix_pixel_sad_x3_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x3_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
// The fourth candidate moves stride to the sixth position, so the x3 and x4 forms have different
// types and need separate function-pointer slots. The bound in scores[4] is not enforced by the
// language, since the parameter is a plain int pointer; the caller must supply room for four
// results.
void ovix_pixel_sad_x4_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
void ovix_pixel_sad_x4_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// Aligning pix1 alone is not enough, because each row starts stride1 bytes after the last: from an
// aligned start, a stride of 24 puts row 1 at offset 24, which is 8 past a 16-byte boundary. The
// second block carries no such condition, as a motion candidate can start at any pixel.
int ovix_pixel_sad_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_sad_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// Gives the same number as the SSE2 and MMXEXT forms, so replacing one by another changes speed
// but must not change an encoding decision. Keep that equality when editing, or the output would
// depend on the processor it runs on.
int ovix_pixel_sad_16x16_sse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x16_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x16_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_sad_16x8_sse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x8_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x8_sse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);

// SAD for references that may straddle a 64-byte cache line.
int ovix_pixel_sad_8x16_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// An 8-byte row crosses a 64-byte line when its start lies more than 56 bytes into it: at offset
// 60, four bytes come from one line and four from the next, while at offset 56 the row just fits.
// The crossing affects the cost of the read, not the sum.
int ovix_pixel_sad_8x8_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sad_8x4_cache64_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Each candidate has its own address, so one may straddle a cache line while the other two do not;
// their common stride does not make their offsets equal. Joint split forms exist for 8x16 and 8x8,
// while 8x4 has just the single form.
void ovix_pixel_sad_x3_8x16_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_8x16_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, const uint8_t *pix3, int stride,
                                           int scores[4]);
void ovix_pixel_sad_x3_8x8_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_8x8_cache64_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]);
// A 16-byte row crosses a 64-byte line when it starts more than 48 bytes into it. A reference
// stride that is a multiple of 16 keeps the address modulo 16 equal in every row: starting at
// offset 52 with stride 32, the next row is at 84, which is 20 in its line, and both are 4 modulo
// 16. The first of them crosses and the second does not.
int ovix_pixel_sad_16x16_cache64_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x16_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x16_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                           const uint8_t *pix2, const uint8_t *pix3, int stride,
                                           int scores[4]);
int ovix_pixel_sad_16x8_cache64_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_sad_x3_16x8_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_sad_x4_16x8_cache64_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]);

// SSD: MMX for every size, SSE2 for the 8- and 16-wide ones.
int ovix_pixel_ssd_16x16_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Squaring makes one large error count for more than many small ones: a single difference of 8
// adds 64, while eight differences of 1 add 8, although both cases have the same SAD. The ceiling
// for 16x8 is 128 * 65025 = 8323200, so totals need 32-bit accumulation.
int ovix_pixel_ssd_16x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x16_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x4_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_4x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// A uniform difference of 3 over the 16 pixels gives 16 * 9 = 144, against a SAD of 48. The sign
// of a difference is lost in the square, so exchanging the two blocks together with their strides
// leaves the result unchanged.
int ovix_pixel_ssd_4x4_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// The largest total is 256 * 65025 = 16646400, well inside int. A single squared difference can
// reach 65025, which exceeds the signed 16-bit range, so a change to the arithmetic must widen
// before it adds up products.
int ovix_pixel_ssd_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_ssd_8x4_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);

// SATD: MMXEXT for every size, SSE2 and the horizontal-add SSSE3 form for the wide ones, SSSE3 for all.
int ovix_pixel_satd_16x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// SATD takes the absolute values of the Hadamard-transformed difference, so it reflects how the
// error would spread over transform coefficients, not just its size. The layout rules are those of
// the joint SAD forms: the encode block's stride is implied, and the three candidates share one.
void ovix_pixel_satd_x3_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                     const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_16x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x16_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x16_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// A 4x8 block is two 4x4 transform tiles, one above the other. The SSE2 and horizontal-add
// families stop at a width of 8, so the 4-wide sizes are served by the MMXEXT and plain SSSE3
// forms.
int ovix_pixel_satd_4x8_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_4x8_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// One 4x4 Hadamard transform. A uniform difference of 3 puts 16 * 3 = 48 into the first
// coefficient and 0 into the other fifteen, before any scaling. A single coefficient is at most 16
// * 255 = 4080 in size, so the transform itself fits signed 16-bit lanes.
int ovix_pixel_satd_4x4_mmxext(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_4x4_mmxext(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// Sixteen 4x4 tiles are added up. Before scaling, the absolute coefficients of one tile can sum to
// 16320, so sixteen tiles can reach 261120; the running total therefore cannot be kept in a single
// 16-bit lane without overflow.
int ovix_pixel_satd_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x16_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x8_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x4_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x4_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x4_sse2(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                 const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// The plain SSSE3 family spans the seven sizes from 16x16 to 4x4, unlike the horizontal-add one
// below. For the sizes both have, the two give equal results and identical signatures, so either
// can fill the same slot.
int ovix_pixel_satd_16x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                    const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_16x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x16_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                   const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x4_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_4x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_4x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_4x8_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_4x4_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_4x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_4x4_ssse3(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                  const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
// A horizontal add or subtract combines neighbours within one register, which is the shape of a
// Hadamard row pass. For the row 5, 1, 2, 0 the pairwise sums are 6 and 2 and the differences 4
// and 2; combining those again gives 8, 4, 6 and 2.
int ovix_pixel_satd_16x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                          const uint8_t *pix2, const uint8_t *pix3, int stride,
                                          int scores[4]);
int ovix_pixel_satd_16x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_16x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_16x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x16_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                         const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x8_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);
int ovix_pixel_satd_8x4_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
void ovix_pixel_satd_x3_8x4_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, int stride, int scores[3]);
void ovix_pixel_satd_x4_8x4_ssse3_phadd(const uint8_t *fenc, const uint8_t *pix0, const uint8_t *pix1,
                                        const uint8_t *pix2, const uint8_t *pix3, int stride, int scores[4]);

// SA8D of 8x8 and 16x16 blocks.
int ovix_pixel_sa8d_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
// Works on four 8x8 tiles, with a larger transform than the 4x4 one of SATD. One 8x8 coefficient
// reaches at most 64 * 255 = 16320 and fits a signed 16-bit lane, but the absolute coefficients of
// one tile can sum to 130560 before scaling, so the totals need wider lanes.
int ovix_pixel_sa8d_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_8x8_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_16x16_ssse3(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_8x8_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);
int ovix_pixel_sa8d_16x16_ssse3_phadd(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2);

// Exhaustive-search candidate filters; width a multiple of 4, sums and costs readable a whole step past it.
int ovix_pixel_ads4_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh);
// The three numbered kinds have the same parameter list, with enc_dc declared with 4 entries in
// each, so one function-pointer type can hold any of them. The bound is not checked by the
// language, because the argument arrives as a plain int pointer.
int ovix_pixel_ads2_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh);
// Entries of sums and cost_mvx are unsigned. A value such as 40000 would read as -25536 in a
// signed 16-bit lane, so comparisons and saturation must treat these lanes as unsigned.
int ovix_pixel_ads1_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh);
// A 128-bit register holds eight 16-bit entries, where a 64-bit one holds four. With a width of
// 12, steps of eight end at entry 16, four entries beyond the width, which is why the input arrays
// need padding after the last candidate.
int ovix_pixel_ads4_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh);
int ovix_pixel_ads2_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh);
int ovix_pixel_ads1_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh);
int ovix_pixel_ads4_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh);
int ovix_pixel_ads2_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh);
int ovix_pixel_ads1_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh);

// SSIM steps.
void ovix_pixel_ssim_4x4x2_core_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                     int sums[2][4]);
// Window i adds entries i and i + 1 of both rows, so neighbouring 8x8 windows overlap by one 4x4
// block. Entries 0 to 4 are read even when width is below 4, with aligned loads that fault unless
// both arrays are 16-byte aligned. The result is a sum over the first width windows, not a mean:
// flat blocks of 10 and 20 give s1 = 640, s2 = 1280 and about 0.80 per window. s1 peaks at 64 *
// 255 = 16320, inside signed 16-bit lanes.
float ovix_pixel_ssim_end4_sse2(int sum0[][4], int sum1[][4], int width);

// Three-mode intra scorers (V, H, DC; chroma DC, H, V) from the reconstruction-buffer neighbours or
// the filtered 8x8 edge.
void ovix_intra_satd_x3_16x16_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]);
// The chroma order puts DC first and V last, the reverse of luma, matching the H.264 mode numbers;
// code that indexes res by a luma mode would pick the wrong score. In H.264 the chroma DC
// prediction is formed separately for each 4x4 quarter, not as one value for the 8x8 block.
void ovix_intra_satd_x3_8x8c_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]);
// H.264 averages the eight neighbours for DC as (sum + 4) >> 3: with 10, 20, 30, 40 above and four
// times 10 on the left, that is 144 >> 3 = 18. The row above and the column to the left of fdec
// must already hold reconstructed pixels.
void ovix_intra_satd_x3_4x4_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]);
// Neither buffer's stride is passed, so both layouts are fixed. The DC mode uses 32 neighbours as
// (sum + 16) >> 5: a row of 100 above and a column of 50 on the left give 2416 >> 5 = 75. The
// neighbours lie outside the block, at negative offsets from fdec, so that memory must be
// readable.
void ovix_intra_satd_x3_16x16_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]);
void ovix_intra_satd_x3_8x8c_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]);
void ovix_intra_satd_x3_4x4_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]);
// Takes an edge array instead of fdec because H.264 predicts 8x8 luma from smoothed neighbours;
// the edge must be filtered before this call, and again whenever the neighbouring pixels change.
void ovix_intra_sa8d_x3_8x8_sse2(const uint8_t *fenc, uint8_t edge[33], int res[3]);
void ovix_intra_sa8d_x3_8x8_ssse3(const uint8_t *fenc, uint8_t edge[33], int res[3]);

#endif
