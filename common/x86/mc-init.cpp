// The luma dispatchers with their width tables, and the selection of the SIMD motion-compensation
// kernels by CPU flags.
#include "common/common.h"
#include "common/x86/mc.h"

// Builds the luma prediction functions and fills an ovix_mc_ops table with the kernels the CPU
// flags allow. Each width table is indexed by width / 4 and passed as a template argument to
// mc_luma_wtab or get_ref_wtab, giving one function per instruction-set variant. ovix_mc_init_mmx
// then assigns in stages, later stages overwriting entries set by earlier ones, so the order of
// its blocks decides which kernel wins.
const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_mmxext[6] = {
    nullptr,
    ovix_pixel_avg2_w4_mmxext,
    ovix_pixel_avg2_w8_mmxext,
    ovix_pixel_avg2_w12_mmxext,
    ovix_pixel_avg2_w16_mmxext,
    ovix_pixel_avg2_w20_mmxext,
};
const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_sse2[6] = {
    nullptr,
    ovix_pixel_avg2_w4_mmxext,
    ovix_pixel_avg2_w8_mmxext,
    ovix_pixel_avg2_w12_mmxext,
    ovix_pixel_avg2_w16_sse2,
    ovix_pixel_avg2_w20_sse2,
};
// Widths 12 and 16 share one kernel here. As the kernel is not passed the width, a 12-wide block
// is processed exactly like a 16-wide one.
const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_cache64_sse2[6] = {
    nullptr,
    ovix_pixel_avg2_w4_mmxext,
    ovix_pixel_avg2_w8_cache64_mmxext,
    ovix_pixel_avg2_w16_cache64_sse2,
    ovix_pixel_avg2_w16_cache64_sse2,
    ovix_pixel_avg2_w20_cache64_sse2,
};
const ovix_pixel_avg2_fn ovix_pixel_avg_wtab_cache64_sse3[6] = {
    nullptr,
    ovix_pixel_avg2_w4_mmxext,
    ovix_pixel_avg2_w8_cache64_mmxext,
    ovix_pixel_avg2_w16_sse3,
    ovix_pixel_avg2_w16_sse3,
    ovix_pixel_avg2_w20_sse3,
};
// Only widths 4, 8 and 16 have a copy kernel: index 3 is null and width 20 would index past the
// end. mc_luma_wtab therefore must not be given 12 or 20 when no averaging is needed.
const ovix_mc_copy_fn ovix_mc_copy_wtab_mmx[5] = {
    nullptr, ovix_mc_copy_w4_mmx, ovix_mc_copy_w8_mmx, nullptr, ovix_mc_copy_w16_mmx,
};
const ovix_mc_copy_fn ovix_mc_copy_wtab_sse2[5] = {
    nullptr, ovix_mc_copy_w4_mmx, ovix_mc_copy_w8_mmx, nullptr, ovix_mc_copy_w16_sse2,
};
const ovix_mc_copy_fn ovix_mc_copy_wtab_sse3[5] = {
    nullptr, ovix_mc_copy_w4_mmx, ovix_mc_copy_w8_mmx, nullptr, ovix_mc_copy_w16_sse3,
};

namespace {

// The portable luma kernels' positions and planes, with the averaging and the copy done by the
// fixed-width kernel of the table entry for width / 4.
template <const ovix_pixel_avg2_fn *Avg, const ovix_mc_copy_fn *Copy>
void mc_luma_wtab(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                  int height) {
    const ovix_luma_sources s = ovix_locate_luma(src, src_stride, mvx, mvy);
    // A null second source means that one plane already holds the wanted samples.
    if (s.second)
        Avg[width >> 2](dst, dst_stride, s.first, src_stride, s.second, height);
    else
        Copy[width >> 2](dst, dst_stride, s.first, src_stride, height);
}

// Copies nothing when a single plane suffices, so it needs no copy table. The caller must read
// through the returned pointer with the updated *dst_stride, since dst is filled only when two
// sources are averaged.
template <const ovix_pixel_avg2_fn *Avg>
uint8_t *get_ref_wtab(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                      int width, int height) {
    const ovix_luma_sources s = ovix_locate_luma(src, src_stride, mvx, mvy);
    if (s.second) {
        // Width 20 gives index 5, the last entry; *dst_stride is only read on this path.
        Avg[width >> 2](dst, *dst_stride, s.first, src_stride, s.second, height);
        return dst;
    }
    *dst_stride = src_stride;
    return s.first;
}

constexpr ovix_mc_luma_fn mc_luma_mmxext = mc_luma_wtab<ovix_pixel_avg_wtab_mmxext, ovix_mc_copy_wtab_mmx>;
constexpr ovix_mc_luma_fn mc_luma_sse2 = mc_luma_wtab<ovix_pixel_avg_wtab_sse2, ovix_mc_copy_wtab_sse2>;
constexpr ovix_mc_luma_fn mc_luma_cache64_sse2 =
    mc_luma_wtab<ovix_pixel_avg_wtab_cache64_sse2, ovix_mc_copy_wtab_sse2>;
constexpr ovix_mc_luma_fn mc_luma_cache64_sse3 =
    mc_luma_wtab<ovix_pixel_avg_wtab_cache64_sse3, ovix_mc_copy_wtab_sse3>;

constexpr ovix_get_ref_fn get_ref_mmxext = get_ref_wtab<ovix_pixel_avg_wtab_mmxext>;
constexpr ovix_get_ref_fn get_ref_sse2 = get_ref_wtab<ovix_pixel_avg_wtab_sse2>;
constexpr ovix_get_ref_fn get_ref_cache64_sse2 = get_ref_wtab<ovix_pixel_avg_wtab_cache64_sse2>;
constexpr ovix_get_ref_fn get_ref_cache64_sse3 = get_ref_wtab<ovix_pixel_avg_wtab_cache64_sse3>;

}  // namespace

// A missing flag ends the function, so SSE2 without MMXEXT gains nothing beyond the MMX entries.
// Entries not assigned keep what pf held before the call.
void ovix_mc_init_mmx(uint32_t cpu, ovix_mc_ops *pf) {
    if (!(cpu & OVIX_CPU_MMX))
        return;
    pf->copy[BLOCK_16x16] = ovix_mc_copy_w16_mmx;
    pf->copy[BLOCK_8x8] = ovix_mc_copy_w8_mmx;
    pf->copy[BLOCK_4x4] = ovix_mc_copy_w4_mmx;
    pf->memcpy_aligned = ovix_memcpy_aligned_mmx;
    pf->memzero_aligned = ovix_memzero_aligned_mmx;

    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf->mc_luma = mc_luma_mmxext;
    pf->get_ref = get_ref_mmxext;
    pf->mc_chroma = ovix_mc_chroma_mmxext;

    pf->avg[BLOCK_16x16] = ovix_pixel_avg_16x16_mmxext;
    pf->avg[BLOCK_16x8] = ovix_pixel_avg_16x8_mmxext;
    pf->avg[BLOCK_8x16] = ovix_pixel_avg_8x16_mmxext;
    pf->avg[BLOCK_8x8] = ovix_pixel_avg_8x8_mmxext;
    pf->avg[BLOCK_8x4] = ovix_pixel_avg_8x4_mmxext;
    pf->avg[BLOCK_4x8] = ovix_pixel_avg_4x8_mmxext;
    pf->avg[BLOCK_4x4] = ovix_pixel_avg_4x4_mmxext;
    pf->avg[BLOCK_4x2] = ovix_pixel_avg_4x2_mmxext;

    // 4x8 and 4x2 get no weighted kernel here, unlike the plain averages above.
    pf->avg_weight[BLOCK_16x16] = ovix_pixel_avg_weight_16x16_mmxext;
    pf->avg_weight[BLOCK_16x8] = ovix_pixel_avg_weight_16x8_mmxext;
    pf->avg_weight[BLOCK_8x16] = ovix_pixel_avg_weight_8x16_mmxext;
    pf->avg_weight[BLOCK_8x8] = ovix_pixel_avg_weight_8x8_mmxext;
    pf->avg_weight[BLOCK_8x4] = ovix_pixel_avg_weight_8x4_mmxext;
    pf->avg_weight[BLOCK_4x4] = ovix_pixel_avg_weight_4x4_mmxext;

    pf->plane_copy = ovix_plane_copy_mmxext;
    pf->hpel_filter = ovix_hpel_filter_mmxext;
    pf->prefetch_fenc = ovix_prefetch_fenc_mmxext;
    pf->prefetch_ref = ovix_prefetch_ref_mmxext;

    if (!(cpu & OVIX_CPU_SSE2))
        return;
    pf->memcpy_aligned = ovix_memcpy_aligned_sse2;
    // Clears in 128-byte steps against 64 for the MMX version, so n must be a multiple of 128:
    // with n = 192 only bytes 64 to 191 would be cleared.
    pf->memzero_aligned = ovix_memzero_aligned_sse2;
    // Uses 16-byte rows for the horizontal filter only; the vertical and centre kernels remain the
    // 8-byte ones.
    pf->hpel_filter = ovix_hpel_filter_sse2_amd;

    // CPUs with this flag keep the MMXEXT luma, averaging and 16x16 copy kernels.
    if (cpu & OVIX_CPU_3DNOW)
        return;
    pf->mc_luma = mc_luma_sse2;
    pf->get_ref = get_ref_sse2;
    // Needs source and destination both 16-byte aligned. The luma tables keep unaligned loads,
    // because a motion vector can place the source at any column.
    pf->copy[BLOCK_16x16] = ovix_mc_copy_w16_aligned_sse2;
    pf->avg[BLOCK_16x16] = ovix_pixel_avg_16x16_sse2;
    pf->avg[BLOCK_16x8] = ovix_pixel_avg_16x8_sse2;
    pf->hpel_filter = ovix_hpel_filter_sse2;

    if (cpu & OVIX_CPU_CACHELINE_SPLIT) {
        pf->mc_luma = mc_luma_cache64_sse2;
        pf->get_ref = get_ref_cache64_sse2;
        // LDDQU instead of the split test, where it is the better unaligned load.
        if ((cpu & OVIX_CPU_SSE3) && !(cpu & OVIX_CPU_SSSE3)) {
            pf->mc_luma = mc_luma_cache64_sse3;
            pf->get_ref = get_ref_cache64_sse3;
        }
    }

    // Differs from the SSE2 filter only in the centre kernel, which joins neighbouring vectors
    // with byte-align instructions instead of shifts.
    if (cpu & OVIX_CPU_SSSE3)
        pf->hpel_filter = ovix_hpel_filter_ssse3;
}
