// SIMD averages: in-place rounded and weighted averages of bi-prediction and the fixed-width
// two-source averages of the luma dispatchers, with their cache-line split forms.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// How the 16-byte source rows are read: plain unaligned loads, or the SSE3 unaligned load LDDQU.
enum class Load { sse2, sse3 };

// The intrinsic needs the SSE3 target, so it sits in a function that carries it; load has no
// target attribute of its own and reaches LDDQU only when instantiated with Load::sse3.
OVIX_TARGET("sse3") inline __m128i lddqu(const uint8_t *p) {
    return _mm_lddqu_si128((const __m128i *)p);
}

// A group of N bytes (4, 8 or 16) in the low part of a register; exactly N bytes are touched.
template <int N, Load L = Load::sse2>
inline __m128i load(const uint8_t *p) {
    // L matters only for 16 bytes. The 4- and 8-byte groups use the same loads whatever L says,
    // and the unused upper bytes of the register come back as zero.
    if constexpr (N == 4)
        return _mm_loadu_si32(p);
    else if constexpr (N == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    else if constexpr (L == Load::sse3)
        return lddqu(p);
    else
        return _mm_loadu_si128((const __m128i *)p);
}

// Aligned has an effect only for 16 bytes, where p must then be a multiple of 16 or the store
// faults; the 4- and 8-byte stores take any position.
template <int N, bool Aligned = false>
inline void store(uint8_t *p, __m128i v) {
    if constexpr (N == 4)
        _mm_storeu_si32(p, v);
    else if constexpr (N == 8)
        _mm_storel_epi64((__m128i *)p, v);
    else if constexpr (Aligned)
        _mm_store_si128((__m128i *)p, v);
    else
        _mm_storeu_si128((__m128i *)p, v);
}

// ---- In-place rounded average ----

template <int W, int H, bool AlignedDst>
inline void avg_inplace(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
#pragma GCC unroll 16
    for (int y = 0; y < H; y++) {
        // The row offset is formed in ptrdiff_t, so y * dst_stride is not computed in int.
        uint8_t *d = dst + (ptrdiff_t)y * dst_stride;
        // The aligned load reads 16 bytes whatever W is, so AlignedDst goes only with W 16, and
        // then every row of dst must start on a 16-byte boundary. src may lie anywhere.
        const __m128i a = AlignedDst ? _mm_load_si128((const __m128i *)d) : load<W>(d);
        // Each byte becomes (a + b + 1) >> 1, so a half rounds up: 10 and 13 give 12.
        store<W, AlignedDst>(d, _mm_avg_epu8(a, load<W>(src + (ptrdiff_t)y * src_stride)));
    }
}

// ---- Weighted average ----

// dst * w + src * (64 - w) + 32 >> 6 in 16-bit lanes: every product and sum stays inside signed
// 16 bits for weights from -64 to 128; the unsigned saturation of the pack clips to 0..255.
inline __m128i weigh8(__m128i d, __m128i s, __m128i wd, __m128i ws) {
    // The low halves of the products are exact, since 255 * 128 = 32640 still fits. With weights
    // 128 and -64, samples 200 and 100 give 25600 - 6400 + 32 = 19232, shifted to 300, which the
    // caller's pack clips to 255. Samples 0 and 200 give -12768, which the arithmetic shift keeps
    // negative (-200), so the pack clips it to 0; a logical shift would turn it into a large
    // positive value.
    const __m128i p = _mm_add_epi16(_mm_mullo_epi16(d, wd), _mm_mullo_epi16(s, ws));
    return _mm_srai_epi16(_mm_add_epi16(p, _mm_set1_epi16(32)), 6);
}

// Averages in place with weight on dst and 64 - weight on src. H is even in the form for width 4,
// which takes rows in pairs. A weight of 32 gives (32 d + 32 s + 32) >> 6 = (d + s + 1) >> 1, the
// same as the plain rounded average.
template <int W, int H>
inline void avg_weight(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int weight) {
    // The two weights add up to 64, the divisor of the final shift, so where both samples are
    // equal the value comes back unchanged: (64 v + 32) >> 6 = v.
    const __m128i wd = _mm_set1_epi16((int16_t)weight), ws = _mm_set1_epi16((int16_t)(64 - weight));
    const __m128i zero = _mm_setzero_si128();
    if constexpr (W == 4) {
        // Two rows of 4 fill the eight lanes.
#pragma GCC unroll 8
        for (int y = 0; y < H; y += 2) {
            uint8_t *d0 = dst + (ptrdiff_t)y * dst_stride, *d1 = d0 + dst_stride;
            const uint8_t *s0 = src + (ptrdiff_t)y * src_stride, *s1 = s0 + src_stride;
            // Lanes 0 to 3 hold the samples of the first row and lanes 4 to 7 those of the second,
            // widened to 16 bits by interleaving with zero.
            const __m128i d = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load<4>(d0), load<4>(d1)), zero);
            const __m128i s = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load<4>(s0), load<4>(s1)), zero);
            const __m128i r = weigh8(d, s, wd, ws);
            const __m128i packed = _mm_packus_epi16(r, r);
            store<4>(d0, packed);
            // Bytes 4 to 7 of the packed result are the second row; the shift brings them down to
            // where the 4-byte store takes them.
            store<4>(d1, _mm_srli_si128(packed, 4));
        }
    } else {
#pragma GCC unroll 16
        for (int y = 0; y < H; y++) {
            uint8_t *d = dst + (ptrdiff_t)y * dst_stride;
            const __m128i dv = load<W>(d), sv = load<W>(src + (ptrdiff_t)y * src_stride);
            // For width 8 the low half holds the whole row. Width 16 needs the high half as well,
            // and packing lo before hi restores the sample order.
            const __m128i lo = weigh8(_mm_unpacklo_epi8(dv, zero), _mm_unpacklo_epi8(sv, zero), wd, ws);
            if constexpr (W == 8) {
                store<8>(d, _mm_packus_epi16(lo, lo));
            } else {
                const __m128i hi = weigh8(_mm_unpackhi_epi8(dv, zero), _mm_unpackhi_epi8(sv, zero), wd, ws);
                store<16>(d, _mm_packus_epi16(lo, hi));
            }
        }
    }
}

// ---- Two-source averages ----

// One row of W samples (4, 8, 12, 16 or 20) in groups of 16, 8 and 4.
template <int W, Load L, bool AlignedDst>
inline void avg2_row(uint8_t *dst, const uint8_t *src1, const uint8_t *src2) {
    // The leading group is 16 bytes for widths 16 and 20, 8 bytes for 8 and 12, and absent for 4,
    // where wide is 0 and the tail starts at the first sample.
    constexpr int wide = W >= 16 ? 16 : W >= 8 ? 8 : 0;
    if constexpr (wide)
        store<wide, AlignedDst>(dst, _mm_avg_epu8(load<wide, L>(src1), load<wide, L>(src2)));
    // True for widths 4, 12 and 20, which end in a group of 4. Its loads and store touch just
    // those 4 bytes, so nothing beyond the row is read or written.
    if constexpr (W % 8 == 4)
        store<4>(dst + wide, _mm_avg_epu8(load<4>(src1 + wide), load<4>(src2 + wide)));
}

// Two rows per pass, and a last single row when the height is odd, so exactly height rows.
template <int W, Load L, bool AlignedDst>
inline void avg2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride, const uint8_t *src2,
                 int height) {
    // The height is known only at run time. A height of 5 takes two passes here and leaves 1 for
    // the single row below; a height of 0 writes nothing. Both sources advance by the same stride.
    for (; height >= 2; height -= 2) {
        avg2_row<W, L, AlignedDst>(dst, src1, src2);
        avg2_row<W, L, AlignedDst>(dst + dst_stride, src1 + src_stride, src2 + src_stride);
        dst += 2 * (ptrdiff_t)dst_stride;
        src1 += 2 * (ptrdiff_t)src_stride;
        src2 += 2 * (ptrdiff_t)src_stride;
    }
    if (height)
        avg2_row<W, L, AlignedDst>(dst, src1, src2);
}

// A row position as the aligned 8-byte word at or left of it and the bit shifts that rebuild the
// row's bytes from that word and the next one.
struct Split {
    const uint8_t *word;
    int offset;  // bytes from word to the row, 0 to 7
    __m128i right, left;
};

// A row at offset 5 gets a right shift of 40 bits and a left shift of 24: bytes 5 to 7 of the
// first word move down to places 0 to 2, and the first five bytes of the next word move up to
// places 3 to 7.
inline Split split_at(const uint8_t *p) {
    Split s;
    s.offset = (int)((uintptr_t)p & 7);
    s.word = p - s.offset;
    s.right = _mm_cvtsi32_si128(8 * s.offset);
    s.left = _mm_cvtsi32_si128(64 - 8 * s.offset);  // a shift by 64 yields 0
    return s;
}

// p is a multiple of 8 here, so the 8 bytes read lie within one cache line; this is what lets
// split_load avoid loads that straddle a line.
inline __m128i word(const uint8_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}

// N row bytes (8, 16 or 20) from aligned words only. A word that holds none of the row's bytes is
// never loaded: where the next word is not needed, the current one stands in for it (its shifted
// copy lands outside the stored bytes).
template <int N>
inline void split_load(const Split &s, __m128i &v16, __m128i &v4) {
    const uint8_t *w = s.word;
    const int next8 = s.offset ? 8 : 0;
    if constexpr (N == 8) {
        v16 = _mm_or_si128(_mm_srl_epi64(word(w), s.right), _mm_sll_epi64(word(w + next8), s.left));
    } else {
        const __m128i w1 = word(w + 8);
        // The shifts work on each 64-bit lane separately and carry nothing between lanes. So lo
        // pairs words 0 and 1, hi pairs words 1 and 2, and each lane joins the end of its own word
        // to the start of the following one.
        const __m128i lo = _mm_unpacklo_epi64(word(w), w1);
        const __m128i hi = _mm_unpacklo_epi64(w1, word(w + 8 + next8));
        v16 = _mm_or_si128(_mm_srl_epi64(lo, s.right), _mm_sll_epi64(hi, s.left));
    }
    if constexpr (N == 20) {
        const int next4 = s.offset > 4 ? 8 : 0;
        v4 = _mm_or_si128(_mm_srl_epi64(word(w + 16), s.right), _mm_sll_epi64(word(w + 16 + next4), s.left));
    }
}

// One row per pass, the split taken anew for every row, so any height and any stride is exact.
template <int W>
inline void avg2_split(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride, const uint8_t *src2,
                       int height) {
    for (int y = 0; y < height; y++) {
        // a4 and b4 are filled and used only for width 20.
        __m128i a16, a4, b16, b4;
        split_load<W>(split_at(src1), a16, a4);
        split_load<W>(split_at(src2), b16, b4);
        if constexpr (W == 8) {
            store<8>(dst, _mm_avg_epu8(a16, b16));
        } else {
            // The 16-byte part needs dst and its stride in multiples of 16, as in the avg2 forms
            // that the same kernels choose otherwise; width 8 takes any position.
            store<16, true>(dst, _mm_avg_epu8(a16, b16));
            if constexpr (W == 20)
                store<4>(dst + 16, _mm_avg_epu8(a4, b4));
        }
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

template <int W>
inline bool crosses_line(const uint8_t *p) {
    // A row of W bytes crosses a 64-byte line when it starts beyond 64 - W within the line. For W
    // 16, a start at 48 ends exactly at byte 63 and does not cross, while 49 does.
    return ((uintptr_t)p & 63) > 64 - W;
}

}  // namespace

// The mmxext forms of the in-place average accept any dst position.
OVIX_TARGET("sse2")
void ovix_pixel_avg_16x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<16, 16, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_16x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<16, 8, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_8x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<8, 16, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_8x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<8, 8, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_8x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<8, 4, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_4x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<4, 8, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_4x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<4, 4, false>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_4x2_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<4, 2, false>(dst, dst_stride, src, src_stride);
}
// The sse2 forms load and store dst with aligned instructions, so dst and dst_stride must be
// multiples of 16; src is free.
OVIX_TARGET("sse2")
void ovix_pixel_avg_16x16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<16, 16, true>(dst, dst_stride, src, src_stride);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_16x8_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride) {
    avg_inplace<16, 8, true>(dst, dst_stride, src, src_stride);
}

// weight applies to dst and must stay within -64 to 128, or the 16-bit sums of weigh8 can
// overflow. dst needs no alignment at any size.
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_16x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                        int weight) {
    avg_weight<16, 16>(dst, dst_stride, src, src_stride, weight);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_16x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                       int weight) {
    avg_weight<16, 8>(dst, dst_stride, src, src_stride, weight);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_8x16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                       int weight) {
    avg_weight<8, 16>(dst, dst_stride, src, src_stride, weight);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_8x8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight) {
    avg_weight<8, 8>(dst, dst_stride, src, src_stride, weight);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_8x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight) {
    avg_weight<8, 4>(dst, dst_stride, src, src_stride, weight);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg_weight_4x4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                      int weight) {
    avg_weight<4, 4>(dst, dst_stride, src, src_stride, weight);
}

// The mmxext two-source forms take dst and both sources at any position and write exactly the
// named width for height rows.
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w4_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                               const uint8_t *src2, int height) {
    avg2<4, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w8_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                               const uint8_t *src2, int height) {
    avg2<8, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w12_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height) {
    avg2<12, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w16_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height) {
    avg2<16, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w20_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                const uint8_t *src2, int height) {
    avg2<20, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
// From here on, the widths 16 and 20 need dst and dst_stride in multiples of 16, in the sse3 and
// cache64 forms too; the sources stay free.
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height) {
    avg2<16, Load::sse2, true>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w20_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height) {
    avg2<20, Load::sse2, true>(dst, dst_stride, src1, src_stride, src2, height);
}
// Only the 16-byte source loads differ from the sse2 form; the results are the same.
OVIX_TARGET("sse3")
void ovix_pixel_avg2_w16_sse3(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height) {
    avg2<16, Load::sse3, true>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse3")
void ovix_pixel_avg2_w20_sse3(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                              const uint8_t *src2, int height) {
    avg2<20, Load::sse3, true>(dst, dst_stride, src1, src_stride, src2, height);
}

// Only the first row of src1 is tested, and the answer picks the path for all rows and for both
// sources. Both paths compute the same averages, so a later row or a src2 that crosses a line
// unnoticed changes the cost and not the result.
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w8_cache64_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                       const uint8_t *src2, int height) {
    if (crosses_line<8>(src1))
        avg2_split<8>(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2<8, Load::sse2, false>(dst, dst_stride, src1, src_stride, src2, height);
}
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w16_cache64_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                      const uint8_t *src2, int height) {
    if (crosses_line<16>(src1))
        avg2_split<16>(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2<16, Load::sse2, true>(dst, dst_stride, src1, src_stride, src2, height);
}
// The test covers all 20 bytes, so a start beyond 44 within the line takes the split path, even
// where the first 16 bytes alone would fit.
OVIX_TARGET("sse2")
void ovix_pixel_avg2_w20_cache64_sse2(uint8_t *dst, int dst_stride, const uint8_t *src1, int src_stride,
                                      const uint8_t *src2, int height) {
    if (crosses_line<20>(src1))
        avg2_split<20>(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2<20, Load::sse2, true>(dst, dst_stride, src1, src_stride, src2, height);
}
