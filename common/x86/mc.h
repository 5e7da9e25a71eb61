// SIMD forms of the motion-compensation kernels and their selection. Each form equals the portable
// kernel of its slot within the slot's contract (common/mc.h); the extra needs of a form are told
// at its declaration. The MMX and MMXEXT forms work on 4-, 8- and 16-byte groups in SSE registers,
// so none of them leaves the MMX state in use.
#ifndef OVIX_COMMON_X86_MC_H
#define OVIX_COMMON_X86_MC_H

#include <cstddef>
#include <cstdint>

#include "common/mc.h"

// Stores the SIMD kernels that the flag word allows, in the order of the instruction-set steps.
void ovix_mc_init_mmx(uint32_t cpu, ovix_mc_ops *pf);

// In-place rounded averages, dst = (dst + src + 1) >> 1; the SSE2 forms need dst and dst_stride
// multiples of 16.
void ovix_pixel_avg_16x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_16x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_8x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_8x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_8x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_4x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_4x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_4x2_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_16x16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
void ovix_pixel_avg_16x8_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);

// Weighted averages, exact for weights from -64 to 128.
void ovix_pixel_avg_weight_16x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                        int weight);
void ovix_pixel_avg_weight_16x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                       int weight);
void ovix_pixel_avg_weight_8x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                       int weight);
void ovix_pixel_avg_weight_8x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight);
void ovix_pixel_avg_weight_8x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight);
void ovix_pixel_avg_weight_4x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight);

// Two-source averages of a fixed width, dst = (src1 + src2 + 1) >> 1 over height rows (from 1),
// both sources at src_stride. They read and write exactly their block, except the split paths of
// the cache64 forms, which read the aligned 8-byte words that hold a row (at most 7 bytes left and
// right of it). The SSE2 and SSE3 forms need dst and dst_stride multiples of 16.
typedef void (*ovix_pixel_avg2_fn)(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                   const uint8_t *src2, int height);
void ovix_pixel_avg2_w4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                               const uint8_t *src2, int height);
void ovix_pixel_avg2_w8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                               const uint8_t *src2, int height);
void ovix_pixel_avg2_w12_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height);
void ovix_pixel_avg2_w16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height);
void ovix_pixel_avg2_w20_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height);
void ovix_pixel_avg2_w16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height);
void ovix_pixel_avg2_w20_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height);
void ovix_pixel_avg2_w16_sse3(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height);
void ovix_pixel_avg2_w20_sse3(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height);
// The first source's position in its 64-byte line chooses: a first row that fits in the line takes
// the plain kernel of the width, one that crosses the line end the split path, which assembles
// every row from aligned 8-byte loads.
void ovix_pixel_avg2_w8_cache64_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                       const uint8_t *src2, int height);
void ovix_pixel_avg2_w16_cache64_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                      const uint8_t *src2, int height);
void ovix_pixel_avg2_w20_cache64_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                      const uint8_t *src2, int height);

// Block copies of the slot's width; height a multiple of 4. The SSE2 and SSE3 forms need dst and
// dst_stride multiples of 16, the aligned form src and src_stride too.
void ovix_mc_copy_w4_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
void ovix_mc_copy_w8_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
void ovix_mc_copy_w16_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
void ovix_mc_copy_w16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
void ovix_mc_copy_w16_sse3(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
void ovix_mc_copy_w16_aligned_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                   int height);

// Width tables of the luma dispatchers, indexed by width / 4 (entry 0 empty; the copy tables have
// no 12-wide entry). In the two cache tables width 12 takes a 16-wide kernel, which writes 16
// columns.
extern const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_mmxext[6];
extern const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_sse2[6];
extern const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_cache64_sse2[6];
extern const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_cache64_sse3[6];
extern const ovix_mc_copy_fn ovix_mc_copy_wtab_mmx[5];
extern const ovix_mc_copy_fn ovix_mc_copy_wtab_sse2[5];
extern const ovix_mc_copy_fn ovix_mc_copy_wtab_sse3[5];

// Eighth-pel chroma; stores exactly width samples per row.
void ovix_mc_chroma_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int mvx, int mvy,
                           int width, int height);

// Row kernels of the half-pel filter, over whole groups of 8 (MMXEXT) or 16 (SSE2) samples from an
// aligned run start. scratch points at the entry of the run's first column: the vertical kernels
// store the unrounded vertical sum of every column there, the centre kernels read the sums of 2
// columns left and 3 right of each sample (aligned loads from 8 before to 8 after each group in
// the SSE2 and SSSE3 forms). The vertical and horizontal kernels store non-temporally.
void ovix_hpel_filter_v_mmxext(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width);
void ovix_hpel_filter_v_sse2(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width);
void ovix_hpel_filter_h_mmxext(uint8_t *dsth, const uint8_t *src, int width);
void ovix_hpel_filter_h_sse2(uint8_t *dsth, const uint8_t *src, int width);
void ovix_hpel_filter_c_mmxext(uint8_t *dstc, const int16_t *scratch, int width);
void ovix_hpel_filter_c_sse2(uint8_t *dstc, const int16_t *scratch, int width);
void ovix_hpel_filter_c_ssse3(uint8_t *dstc, const int16_t *scratch, int width);
// Drivers of the slot: each row starts at the aligned address at or left of src (8 bytes for the
// MMXEXT driver, else 16), so the planes receive values from up to 7 or 15 columns left of the
// region to the end of the last group (up to 15 columns past it); horizontal and vertical values
// there are exact, centre values exact in columns 2 to width - 4 of the region.
void ovix_hpel_filter_mmxext(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                             int width, int height);
void ovix_hpel_filter_sse2_amd(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                               int width, int height);
void ovix_hpel_filter_sse2(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                           int width, int height);
void ovix_hpel_filter_ssse3(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                            int width, int height);
// Orders the non-temporal stores of a driver before it returns.
void ovix_sfence(void);

// Plane copy of exactly width bytes per row; any strides (negative too), no alignment needs.
void ovix_plane_copy_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width,
                            int height);

// Cache hints without visible effect.
void ovix_prefetch_fenc_mmxext(const uint8_t *pix_y, int stride_y, const uint8_t *pix_uv, int stride_uv,
                               int mb_x);
void ovix_prefetch_ref_mmxext(const uint8_t *pix, int stride, int parity);

// Aligned copy and clear: both blocks 16-byte aligned; the copies take n a multiple of 16 (at
// least 32 for the MMX form, 64 for the SSE2 form), the clears n a multiple of 64 (MMX) or 128.
void *ovix_memcpy_aligned_mmx(void *dst, const void *src, size_t n);
void *ovix_memcpy_aligned_sse2(void *dst, const void *src, size_t n);
void ovix_memzero_aligned_mmx(void *dst, int n);
void ovix_memzero_aligned_sse2(void *dst, int n);

#endif
