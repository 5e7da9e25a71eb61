// Motion compensation: quarter-pel luma from a reference's full-pel and three half-pel planes,
// eighth-pel bilinear chroma, the rounded and weighted averages of bi-prediction, block and plane
// copies, the six-tap half-pel plane filter, prefetch hints and an aligned block copy and clear.
// Samples are 8-bit, strides are in bytes. The prediction kernels read up to one row below and one
// column right of their block, and faster forms read whole words around it: sources need the
// margins that frame borders give.
#ifndef OVIX_COMMON_MC_H
#define OVIX_COMMON_MC_H

#include <cstddef>
#include <cstdint>

#include "common/pixel.h"

// Quarter-pel position (mvy & 3) * 4 + (mvx & 3) -> the half-pel plane index (0 full-pel, 1 H,
// 2 V, 3 HV) of the first and of the second source; the two are averaged where an x or y quarter
// is odd. Shared by every form of the luma kernels.
constexpr int hpel_ref0[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
constexpr int hpel_ref1[16] = {0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

// Where the luma prediction of a block lies: first, in one of the four planes, and at quarter-pel
// positions second, the block averaged with it; null at full- and half-pel positions.
struct ovix_luma_sources {
    uint8_t *first;
    uint8_t *second;
};

inline ovix_luma_sources ovix_locate_luma(uint8_t *src[4], int src_stride, int mvx, int mvy) {
    const int qpel = (mvy & 3) * 4 + (mvx & 3);
    const ptrdiff_t offset = (ptrdiff_t)(mvy >> 2) * src_stride + (mvx >> 2);
    ovix_luma_sources s;
    s.first = src[hpel_ref0[qpel]] + offset + ((mvy & 3) == 3 ? src_stride : 0);
    s.second = qpel & 5 ? src[hpel_ref1[qpel]] + offset + ((mvx & 3) == 3) : nullptr;
    return s;
}

// Luma prediction into dst; width 4, 8 or 16, height 4, 8 or 16 (4 or 8 with width 4); with width
// 16, dst and dst_stride are multiples of 16. src holds the four planes at integer (0, 0).
typedef void (*ovix_mc_luma_fn)(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                int mvy, int width, int height);
// Luma prediction that returns where it lies: dst when two planes are averaged (at the stride that
// dst_stride points to), else a pointer into a plane with src_stride stored through dst_stride.
// Width 4, 8, 12, 16 or 20, height from 1; dst has room for the height rounded up to even and,
// with width 12, for 16 columns; from width 12, dst and its stride are multiples of 16.
typedef uint8_t *(*ovix_get_ref_fn)(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                    int mvy, int width, int height);
// Chroma prediction with an eighth-pel vector; width 2, 4 or 8 (rows of a 2-wide dst have room for
// 4 samples), height from 1.
typedef void (*ovix_mc_chroma_fn)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int mvx,
                                  int mvy, int width, int height);
// dst = (dst + src + 1) >> 1 over the slot's block; 16-wide: dst and dst_stride multiples of 16.
typedef void (*ovix_pixel_avg_fn)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride);
// dst = clip((dst * weight + src * (64 - weight) + 32) >> 6); weight from -64 to 128.
typedef void (*ovix_pixel_avg_weight_fn)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                         int weight);
// Copy of height rows of the slot's width; height a multiple of 4 (4 or 8 for width 4); 16-wide:
// both blocks and strides multiples of 16.
typedef void (*ovix_mc_copy_fn)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height);
// Copy of width bytes of height (from 1) rows; dst rows have room for the width rounded up to 4.
typedef void (*ovix_plane_copy_fn)(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                   int width, int height);
// The horizontal, vertical and centre half-pel planes of a width x height region of src. The four
// planes share the stride (a multiple of 16) and are equal modulo 16, with margins of 17 columns
// left, 18 right, 2 rows above and 3 below the region. Exact values are promised only in columns
// 2 to width - 4 of the region.
typedef void (*ovix_hpel_filter_fn)(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src,
                                    int stride, int width, int height);
typedef void (*ovix_prefetch_fenc_fn)(const uint8_t *pix_y, int stride_y, const uint8_t *pix_uv,
                                      int stride_uv, int mb_x);
typedef void (*ovix_prefetch_ref_fn)(const uint8_t *pix, int stride, int parity);
// Both blocks 16-byte aligned; n a multiple of 16 and at least 64.
typedef void *(*ovix_memcpy_aligned_fn)(void *dst, const void *src, size_t n);
// dst 16-byte aligned; n a multiple of 128.
typedef void (*ovix_memzero_aligned_fn)(void *dst, int n);

struct ovix_mc_ops {
    ovix_mc_luma_fn mc_luma;
    ovix_get_ref_fn get_ref;
    ovix_mc_chroma_fn mc_chroma;

    ovix_pixel_avg_fn avg[10];                // by ovix_block_size, BLOCK_16x16 to BLOCK_2x2
    ovix_pixel_avg_weight_fn avg_weight[10];  // the same order
    // Only BLOCK_16x16, BLOCK_8x8 and BLOCK_4x4 are ever set.
    ovix_mc_copy_fn copy[7];

    ovix_plane_copy_fn plane_copy;
    ovix_hpel_filter_fn hpel_filter;

    ovix_prefetch_fenc_fn prefetch_fenc;
    ovix_prefetch_ref_fn prefetch_ref;

    ovix_memcpy_aligned_fn memcpy_aligned;
    ovix_memzero_aligned_fn memzero_aligned;
};

void ovix_mc_init(uint32_t cpu, ovix_mc_ops *pf);

#endif
