// SIMD 16x16 luma predictors, the scalar second builds of H and DC_LEFT, and their selection.
#include "common/x86/predict.h"

namespace {

using namespace ovix_predict_x86;

constexpr int R = REC_STRIDE;

// Equal to predict_16x16_h, writing each row as two 64-bit words.
void predict_16x16_h(uint8_t *src) {
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++) {
        const uint64_t w = splat64(src[y * R - 1]);
        store64(src + y * R, w);
        store64(src + y * R + 8, w);
    }
}

// Equal to predict_16x16_dc_left, writing each row as two 64-bit words.
void predict_16x16_dc_left(uint8_t *src) {
    int s = 8;
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++)
        s += src[y * R - 1];
    const uint64_t w = splat64(s >> 4);
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++) {
        store64(src + y * R, w);
        store64(src + y * R + 8, w);
    }
}

// The 16 rows of one 16-byte pattern, as 8-byte halves or as aligned 16-byte rows.
inline void fill_16x16_mmx(uint8_t *src, __m128i lo, __m128i hi) {
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++) {
        store8(src + y * R, lo);
        store8(src + y * R + 8, hi);
    }
}
inline void fill_16x16_sse2(uint8_t *src, __m128i row) {
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++)
        _mm_store_si128((__m128i *)(src + y * R), row);
}

// The front end of DC: L0 + ... + L15 plus the rounding term.
inline int dc_left_sum(const uint8_t *src) {
    int s = 16;
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++)
        s += src[y * R - 1];
    return s;
}

// T0 + ... + T15 from two 8-byte sums, or from one 16-byte sum whose halves are folded.
inline __m128i top_sum_mmxext(const uint8_t *src) {
    return _mm_add_epi16(byte_sums(load8(src - R)), byte_sums(load8(src - R + 8)));
}
inline __m128i top_sum_sse2(const uint8_t *src) {
    const __m128i s = byte_sums(_mm_load_si128((const __m128i *)(src - R)));
    return _mm_add_epi16(s, _mm_unpackhi_epi64(s, s));
}

// Equal to predict_16x16_v.
OVIX_TARGET("sse2")
void predict_16x16_v_mmx(uint8_t *src) {
    fill_16x16_mmx(src, load8(src - R), load8(src - R + 8));
}

// Equal to predict_16x16_v; aligned block.
OVIX_TARGET("sse2")
void predict_16x16_v_sse2(uint8_t *src) {
    fill_16x16_sse2(src, _mm_load_si128((const __m128i *)(src - R)));
}

inline void predict_16x16_dc_core_mmxext(uint8_t *src, int left_sum) {
    const __m128i s = _mm_adds_epu16(top_sum_mmxext(src), _mm_cvtsi32_si128(left_sum));
    const __m128i dc = splat_byte(_mm_srli_epi16(s, 5));
    fill_16x16_mmx(src, dc, dc);
}

inline void predict_16x16_dc_core_sse2(uint8_t *src, int left_sum) {
    const __m128i s = _mm_adds_epu16(top_sum_sse2(src), _mm_cvtsi32_si128(left_sum));
    fill_16x16_sse2(src, splat_byte(_mm_srli_epi16(s, 5)));
}

// Equal to predict_16x16_dc.
OVIX_TARGET("sse2")
void predict_16x16_dc_mmxext(uint8_t *src) {
    predict_16x16_dc_core_mmxext(src, dc_left_sum(src));
}

// Equal to predict_16x16_dc; aligned block.
OVIX_TARGET("sse2")
void predict_16x16_dc_sse2(uint8_t *src) {
    predict_16x16_dc_core_sse2(src, dc_left_sum(src));
}

// Equal to predict_16x16_dc_top.
OVIX_TARGET("sse2")
void predict_16x16_dc_top_mmxext(uint8_t *src) {
    const __m128i s = _mm_adds_epu16(top_sum_mmxext(src), _mm_set1_epi16(8));
    const __m128i dc = splat_byte(_mm_srli_epi16(s, 4));
    fill_16x16_mmx(src, dc, dc);
}

// Equal to predict_16x16_dc_top; aligned block.
OVIX_TARGET("sse2")
void predict_16x16_dc_top_sse2(uint8_t *src) {
    const __m128i s = _mm_adds_epu16(top_sum_sse2(src), _mm_set1_epi16(8));
    fill_16x16_sse2(src, splat_byte(_mm_srli_epi16(s, 4)));
}

// Equal to predict_16x16_p.
OVIX_TARGET("sse2")
void predict_16x16_p_mmxext(uint8_t *src) {
    plane_core<16, false>(src, plane_front_end<16>(src));
}

// Equal to predict_16x16_p; aligned block.
OVIX_TARGET("sse2")
void predict_16x16_p_sse2(uint8_t *src) {
    plane_core<16, true>(src, plane_front_end<16>(src));
}

}  // namespace

void ovix_predict_16x16_init_mmx(int cpu, ovix_predict_fn pf[7]) {
    if (!(cpu & OVIX_CPU_MMX))
        return;
    pf[PRED_16x16_H] = predict_16x16_h;
    pf[PRED_16x16_DC_LEFT] = predict_16x16_dc_left;
    pf[PRED_16x16_V] = predict_16x16_v_mmx;
    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf[PRED_16x16_DC] = predict_16x16_dc_mmxext;
    pf[PRED_16x16_DC_TOP] = predict_16x16_dc_top_mmxext;
    pf[PRED_16x16_P] = predict_16x16_p_mmxext;
    if (!(cpu & OVIX_CPU_SSE2) || (cpu & OVIX_CPU_3DNOW))
        return;
    pf[PRED_16x16_DC] = predict_16x16_dc_sse2;
    pf[PRED_16x16_DC_TOP] = predict_16x16_dc_top_sse2;
    pf[PRED_16x16_V] = predict_16x16_v_sse2;
    pf[PRED_16x16_P] = predict_16x16_p_sse2;
}
