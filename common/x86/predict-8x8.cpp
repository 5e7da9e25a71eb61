// SIMD 8x8 luma predictors, which read only the filtered edge array, and their selection.
#include "common/x86/predict.h"

namespace {

using namespace ovix_predict_x86;

constexpr int R = REC_STRIDE;

inline void fill_8x8(uint8_t *src, __m128i row) {
#pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        store8(src + y * R, row);
}

// The byte sums of the left column edge[7..14] and the top row edge[16..23].
inline __m128i left_sum(const uint8_t edge[33]) {
    return byte_sums(load8(edge + 7));
}
inline __m128i top_sum(const uint8_t edge[33]) {
    return byte_sums(load8(edge + 16));
}

// Equal to predict_8x8_v.
OVIX_TARGET("sse2")
void predict_8x8_v_mmxext(uint8_t *src, const uint8_t edge[33]) {
    fill_8x8(src, load8(edge + 16));
}

// Equal to predict_8x8_dc.
OVIX_TARGET("sse2")
void predict_8x8_dc_mmxext(uint8_t *src, const uint8_t edge[33]) {
    const __m128i s = _mm_add_epi16(_mm_add_epi16(left_sum(edge), top_sum(edge)), _mm_set1_epi16(8));
    fill_8x8(src, splat_byte(_mm_srli_epi16(s, 4)));
}

// Equal to predict_8x8_dc_top.
OVIX_TARGET("sse2")
void predict_8x8_dc_top_mmxext(uint8_t *src, const uint8_t edge[33]) {
    const __m128i s = _mm_add_epi16(top_sum(edge), _mm_set1_epi16(4));
    fill_8x8(src, splat_byte(_mm_srli_epi16(s, 3)));
}

// Equal to predict_8x8_dc_left.
OVIX_TARGET("sse2")
void predict_8x8_dc_left_mmxext(uint8_t *src, const uint8_t edge[33]) {
    const __m128i s = _mm_add_epi16(left_sum(edge), _mm_set1_epi16(4));
    fill_8x8(src, splat_byte(_mm_srli_epi16(s, 3)));
}

// Row 0 holds the two-tap values of edge[15..22] and edge[16..23], row 1 the three-tap values
// centred on edge[15..22]; each pair of rows below is the pair above moved right by one sample,
// and the sample that enters at the left of rows 2, 4, 6 (3, 5, 7) is the next byte of
// `left_even` (`left_odd`), the three-tap values of the left edge that the front end packs.
inline void predict_8x8_vr_core_mmxext(uint8_t *src, const uint8_t edge[33], uint32_t left_even,
                                       uint32_t left_odd) {
    const __m128i e15 = load8(edge + 15);
    const __m128i e16 = load8(edge + 16);
    __m128i even = _mm_avg_epu8(e15, e16);
    __m128i odd = tap3(load8(edge + 14), e15, e16);
    store8(src, even);
    store8(src + R, odd);
#pragma GCC unroll 16
    for (int y = 2; y < 8; y += 2) {
        even = _mm_or_si128(_mm_slli_epi64(even, 8), _mm_cvtsi32_si128((int)(left_even & 255)));
        odd = _mm_or_si128(_mm_slli_epi64(odd, 8), _mm_cvtsi32_si128((int)(left_odd & 255)));
        left_even >>= 8;
        left_odd >>= 8;
        store8(src + y * R, even);
        store8(src + (y + 1) * R, odd);
    }
}

// Equal to predict_8x8_vr. Left of the diagonal, sample (x, y) is the three-tap value centred
// on edge[16 + 2x - y]: rows 2, 4, 6 take those centred on edge[14], [12], [10] and rows 3, 5, 7
// those on edge[13], [11], [9].
OVIX_TARGET("sse2")
void predict_8x8_vr_mmxext(uint8_t *src, const uint8_t edge[33]) {
    auto t3 = [edge](int i) { return (uint32_t)(edge[i - 1] + 2 * edge[i] + edge[i + 1] + 2) >> 2; };
    predict_8x8_vr_core_mmxext(src, edge, t3(14) | t3(12) << 8 | t3(10) << 16,
                               t3(13) | t3(11) << 8 | t3(9) << 16);
}

// The three-tap group centred on edge[16..31], with edge[32] past its end and a zero before it
// (lane 0 is never stored); row y is the group moved down by y + 1 lanes. The last sample is
// (edge[30] + 2 edge[31] + edge[32] + 2) >> 2, the portable value when edge[32] = edge[31].
OVIX_TARGET("sse2")
void predict_8x8_ddl_sse2(uint8_t *src, const uint8_t edge[33]) {
    const __m128i e = _mm_load_si128((const __m128i *)(edge + 16));
    __m128i g = tap3(_mm_slli_si128(e, 1), e, _mm_loadu_si128((const __m128i *)(edge + 17)));
#pragma GCC unroll 16
    for (int y = 0; y < 8; y++) {
        g = _mm_srli_si128(g, 1);
        store8(src + y * R, g);
    }
}

// The three-tap group centred on edge[8..23] (its last lane, past edge[23], is never stored):
// row 7 is its first eight lanes and each row above starts one lane later.
OVIX_TARGET("sse2")
void predict_8x8_ddr_sse2(uint8_t *src, const uint8_t edge[33]) {
    const __m128i c = _mm_loadu_si128((const __m128i *)(edge + 8));
    __m128i g = tap3(_mm_loadu_si128((const __m128i *)(edge + 7)), c, _mm_srli_si128(c, 1));
#pragma GCC unroll 16
    for (int y = 7; y >= 0; y--) {
        store8(src + y * R, g);
        g = _mm_srli_si128(g, 1);
    }
}

// Rows 0, 2, 4, 6 from the two-tap group of edge[16..31] with itself moved by one lane, rows 1,
// 3, 5, 7 from the three-tap group centred on edge[16..31] starting at its lane 1; each pair of
// rows moves both groups down by one lane. Lanes that take the zeros shifted in are never stored.
OVIX_TARGET("sse2")
void predict_8x8_vl_sse2(uint8_t *src, const uint8_t edge[33]) {
    const __m128i e = _mm_load_si128((const __m128i *)(edge + 16));
    const __m128i e1 = _mm_srli_si128(e, 1);
    __m128i even = _mm_avg_epu8(e, e1);
    __m128i odd = _mm_srli_si128(tap3(_mm_slli_si128(e, 1), e, e1), 1);
#pragma GCC unroll 16
    for (int y = 0; y < 8; y += 2) {
        store8(src + y * R, even);
        store8(src + (y + 1) * R, odd);
        even = _mm_srli_si128(even, 1);
        odd = _mm_srli_si128(odd, 1);
    }
}

}  // namespace

void ovix_predict_8x8_init_mmx(int cpu, ovix_predict8x8_fn pf[12]) {
    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf[PRED_4x4_V] = predict_8x8_v_mmxext;
    pf[PRED_4x4_DC] = predict_8x8_dc_mmxext;
    pf[PRED_4x4_DC_TOP] = predict_8x8_dc_top_mmxext;
    pf[PRED_4x4_DC_LEFT] = predict_8x8_dc_left_mmxext;
    pf[PRED_4x4_VR] = predict_8x8_vr_mmxext;
    // The plain flag: these three do not depend on fast SSE2 stores.
    if (!(cpu & OVIX_CPU_SSE2))
        return;
    pf[PRED_4x4_DDL] = predict_8x8_ddl_sse2;
    pf[PRED_4x4_VL] = predict_8x8_vl_sse2;
    pf[PRED_4x4_DDR] = predict_8x8_ddr_sse2;
}
