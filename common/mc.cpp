// Portable motion-compensation kernels and the table fill.
#include "common/mc.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// Implements motion compensation in plain C++ and publishes it through the function table
// ovix_mc_ops. Luma prediction never filters on the fly: hpel_filter first builds the three
// half-pel planes of a reference, then mc_luma and get_ref let ovix_locate_luma pick one block, or
// two to average, from the four planes. Chroma is interpolated directly from its single plane, and
// the in-place averages join a second prediction to one already in dst. The kernels keep no state
// between calls, and ovix_mc_init must have filled the table before a slot is called.
template <int W, int H>
void pixel_avg(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    for (int y = 0; y < H; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < W; x++)
            dst[x] = (uint8_t)((dst[x] + src[x] + 1) >> 1);
}

template <int W, int H>
void pixel_avg_weight(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int weight) {
    // The two weights add up to 64, so adding 32 and shifting by 6 rounds to nearest. A weight
    // outside 0 to 64 makes one factor negative, hence the clip: weight 128 with dst 200 and src
    // 100 gives (25600 - 6400 + 32) >> 6 = 300, stored as 255.
    const int weight_src = 64 - weight;
    for (int y = 0; y < H; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < W; x++)
            dst[x] = ovix_clip_uint8((dst[x] * weight + src[x] * weight_src + 32) >> 6);
}

// Binding each instance to the slot's pointer type makes a kernel whose signature drifts from the
// typedef fail to compile here.
constexpr ovix_pixel_avg_fn pixel_avg_16x16 = pixel_avg<16, 16>;
constexpr ovix_pixel_avg_fn pixel_avg_16x8 = pixel_avg<16, 8>;
constexpr ovix_pixel_avg_fn pixel_avg_8x16 = pixel_avg<8, 16>;
constexpr ovix_pixel_avg_fn pixel_avg_8x8 = pixel_avg<8, 8>;
constexpr ovix_pixel_avg_fn pixel_avg_8x4 = pixel_avg<8, 4>;
constexpr ovix_pixel_avg_fn pixel_avg_4x8 = pixel_avg<4, 8>;
constexpr ovix_pixel_avg_fn pixel_avg_4x4 = pixel_avg<4, 4>;
constexpr ovix_pixel_avg_fn pixel_avg_4x2 = pixel_avg<4, 2>;
constexpr ovix_pixel_avg_fn pixel_avg_2x4 = pixel_avg<2, 4>;
constexpr ovix_pixel_avg_fn pixel_avg_2x2 = pixel_avg<2, 2>;

constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_16x16 = pixel_avg_weight<16, 16>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_16x8 = pixel_avg_weight<16, 8>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_8x16 = pixel_avg_weight<8, 16>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_8x8 = pixel_avg_weight<8, 8>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_8x4 = pixel_avg_weight<8, 4>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_4x8 = pixel_avg_weight<4, 8>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_4x4 = pixel_avg_weight<4, 4>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_4x2 = pixel_avg_weight<4, 2>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_2x4 = pixel_avg_weight<2, 4>;
constexpr ovix_pixel_avg_weight_fn pixel_avg_weight_2x2 = pixel_avg_weight<2, 2>;

template <int W>
void mc_copy(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    // W is a constant, so the compiler can expand the memcpy in place; only the height varies at
    // run time.
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, W);
}

constexpr ovix_mc_copy_fn mc_copy_w16 = mc_copy<16>;
constexpr ovix_mc_copy_fn mc_copy_w8 = mc_copy<8>;
constexpr ovix_mc_copy_fn mc_copy_w4 = mc_copy<4>;

void plane_copy(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int height) {
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, (size_t)width);
}

// One stride serves both sources because they are planes of the same reference.
void pixel_avg2(uint8_t *dst, int dst_stride, const uint8_t *src1, const uint8_t *src2, int src_stride,
                int width, int height) {
    for (int y = 0; y < height; y++, dst += dst_stride, src1 += src_stride, src2 += src_stride)
        for (int x = 0; x < width; x++)
            dst[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
}

void mc_luma(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
             int height) {
    // Vector (5, 2) gives position 2 * 4 + 1 = 9 and column offset 1: first lies in the HV plane,
    // second in the V plane, and 9 & 5 is not 0, so the two are averaged.
    const ovix_luma_sources s = ovix_locate_luma(src, src_stride, mvx, mvy);
    if (s.second)
        pixel_avg2(dst, dst_stride, s.first, s.second, src_stride, width, height);
    else
        plane_copy(dst, dst_stride, s.first, src_stride, width, height);
}

// Avoids a copy when one plane already holds the block. The caller must go on with the returned
// pointer and the stride left in dst_stride, as dst stays unwritten on that path.
uint8_t *get_ref(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                 int height) {
    const ovix_luma_sources s = ovix_locate_luma(src, src_stride, mvx, mvy);
    if (s.second) {
        pixel_avg2(dst, *dst_stride, s.first, s.second, src_stride, width, height);
        return dst;
    }
    *dst_stride = src_stride;
    // This points into the reference itself, so writing through it would damage later predictions.
    return s.first;
}

void mc_chroma(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int mvx, int mvy, int width,
               int height) {
    // The mask and the arithmetic shift below agree for negative vectors: mvx = -3 gives dx = 5
    // and a column offset of -1, which is -3/8. The four weights always sum to 64 (dx 2, dy 4: 24,
    // 8, 24, 8), so the result stays within 0 to 255 without a clip.
    const int dx = mvx & 7, dy = mvy & 7;
    const int wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
    src += (ptrdiff_t)(mvy >> 3) * src_stride + (mvx >> 3);
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
        // The row below and the column to the right are read even when their weights are 0, so a
        // full-pel vector needs those margins too.
        const uint8_t *below = src + src_stride;
        for (int x = 0; x < width; x++)
            dst[x] = (uint8_t)((wa * src[x] + wb * src[x + 1] + wc * below[x] + wd * below[x + 1] + 32) >> 6);
    }
}

// The six taps 1, -5, 20, 20, -5, 1 over p[-2 * step] to p[3 * step].
template <typename T>
int tap6(const T *p, ptrdiff_t step) {
    // The taps sum to 32. Over 8-bit samples the result lies between -2550 and 10710, which is why
    // hpel_filter can keep it in int16_t.
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// Columns of one row that the half-pel filter takes in one run. The unrounded vertical sums of a
// run stay on the stack, so the filter needs no allocation and has nothing that can fail; a run
// recomputes only the five sums it shares with the next.
constexpr int HPEL_RUN = 512;

// The centre plane comes from a second pass of the taps, along the row, over the vertical sums
// before they are rounded; taking them from dstv instead would round twice and change the result.
void hpel_filter(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride, int width,
                 int height) {
    int16_t vsum[HPEL_RUN + 5];  // vsum[i]: the vertical sum of column x0 + i - 2
    for (int y = 0; y < height; y++, src += stride, dsth += stride, dstv += stride, dstc += stride) {
        int x0 = 0;
        do {
            const int n = std::min(HPEL_RUN, width - x0);
            // The row taps reach two columns left and three right of the run, so n + 5 sums are
            // needed. With width 600 the runs take 512 and 88 columns, and the second starts again
            // at column 510. dstv is therefore also written in columns -2 to width + 2.
            for (int i = 0; i < n + 5; i++) {
                const int x = x0 + i - 2;
                const int v = tap6(src + x, stride);
                vsum[i] = (int16_t)v;
                dstv[x] = ovix_clip_uint8((v + 16) >> 5);
            }
            // Entry i + 2 is the run's column i. Two passes scale by 32 * 32 = 1024, so 512 is the
            // rounding half: a flat area of 100 gives sums of 3200, then 102400, and ends as 100.
            for (int i = 0; i < n; i++)
                dstc[x0 + i] = ovix_clip_uint8((tap6(vsum + i + 2, 1) + 512) >> 10);
            x0 += n;
        } while (x0 < width);
        for (int x = 0; x < width; x++)
            dsth[x] = ovix_clip_uint8((tap6(src + x, 1) + 16) >> 5);
    }
}

// A prefetch has no effect on results, so empty functions keep the slots callable without a null
// test.
void prefetch_fenc_null(const uint8_t *, int, const uint8_t *, int, int) {}
void prefetch_ref_null(const uint8_t *, int, int) {}

// Adapts memset to the slot's type, which takes no fill value and returns nothing.
void memzero_aligned(void *dst, int n) {
    memset(dst, 0, (size_t)n);
}

}  // namespace

// Every slot but the copy entries no form sets; the portable kernels need no CPU feature, the
// SIMD forms that the flags allow then replace them.
void ovix_mc_init(uint32_t cpu, ovix_mc_ops *pf) {
    pf->mc_luma = mc_luma;
    pf->get_ref = get_ref;
    pf->mc_chroma = mc_chroma;

    pf->avg[BLOCK_16x16] = pixel_avg_16x16;
    pf->avg[BLOCK_16x8] = pixel_avg_16x8;
    pf->avg[BLOCK_8x16] = pixel_avg_8x16;
    pf->avg[BLOCK_8x8] = pixel_avg_8x8;
    pf->avg[BLOCK_8x4] = pixel_avg_8x4;
    pf->avg[BLOCK_4x8] = pixel_avg_4x8;
    pf->avg[BLOCK_4x4] = pixel_avg_4x4;
    pf->avg[BLOCK_4x2] = pixel_avg_4x2;
    pf->avg[BLOCK_2x4] = pixel_avg_2x4;
    pf->avg[BLOCK_2x2] = pixel_avg_2x2;

    pf->avg_weight[BLOCK_16x16] = pixel_avg_weight_16x16;
    pf->avg_weight[BLOCK_16x8] = pixel_avg_weight_16x8;
    pf->avg_weight[BLOCK_8x16] = pixel_avg_weight_8x16;
    pf->avg_weight[BLOCK_8x8] = pixel_avg_weight_8x8;
    pf->avg_weight[BLOCK_8x4] = pixel_avg_weight_8x4;
    pf->avg_weight[BLOCK_4x8] = pixel_avg_weight_4x8;
    pf->avg_weight[BLOCK_4x4] = pixel_avg_weight_4x4;
    pf->avg_weight[BLOCK_4x2] = pixel_avg_weight_4x2;
    pf->avg_weight[BLOCK_2x4] = pixel_avg_weight_2x4;
    pf->avg_weight[BLOCK_2x2] = pixel_avg_weight_2x2;

    // These copies are chosen by width alone, as the height is an argument: the 16x16 slot also
    // copies 16x8 blocks.
    pf->copy[BLOCK_16x16] = mc_copy_w16;
    pf->copy[BLOCK_8x8] = mc_copy_w8;
    pf->copy[BLOCK_4x4] = mc_copy_w4;

    pf->plane_copy = plane_copy;
    pf->hpel_filter = hpel_filter;
    pf->prefetch_fenc = prefetch_fenc_null;
    pf->prefetch_ref = prefetch_ref_null;
    pf->memcpy_aligned = memcpy;
    pf->memzero_aligned = memzero_aligned;

    // Has to stay last: an assignment after it would put a portable kernel back over a faster one.
    ovix_mc_init_mmx(cpu, pf);
}
