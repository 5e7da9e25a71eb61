// SIMD 8x8 chroma predictors, the scalar second builds of H, DC_LEFT and DC_TOP, and their
// selection.
#include "common/x86/predict.h"

namespace {

using namespace ovix_predict_x86;

constexpr int R = REC_STRIDE;

inline int left_sum4(const uint8_t *src, int y0) {
    return src[y0 * R - 1] + src[(y0 + 1) * R - 1] + src[(y0 + 2) * R - 1] + src[(y0 + 3) * R - 1];
}

// Equal to predict_8x8c_h, writing each row as a 64-bit word.
void predict_8x8c_h(uint8_t *src) {
#pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        store64(src + y * R, splat64(src[y * R - 1]));
}

// Equal to predict_8x8c_dc_left, writing each row as a 64-bit word.
void predict_8x8c_dc_left(uint8_t *src) {
    const uint64_t w0 = splat64((left_sum4(src, 0) + 2) >> 2);
    const uint64_t w1 = splat64((left_sum4(src, 4) + 2) >> 2);
#pragma GCC unroll 16
    for (int y = 0; y < 4; y++)
        store64(src + y * R, w0);
#pragma GCC unroll 16
    for (int y = 4; y < 8; y++)
        store64(src + y * R, w1);
}

// Equal to predict_8x8c_dc_top, writing each row, both half rows at once, as a 64-bit word.
void predict_8x8c_dc_top(uint8_t *src) {
    const uint8_t *t = src - R;
    const int dc0 = (t[0] + t[1] + t[2] + t[3] + 2) >> 2;
    const int dc1 = (t[4] + t[5] + t[6] + t[7] + 2) >> 2;
    const uint64_t w = splat64(dc0) & 0xffffffffu;
    const uint64_t row = w | splat64(dc1) << 32;
#pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        store64(src + y * R, row);
}

// Equal to predict_8x8c_v.
OVIX_TARGET("sse2")
void predict_8x8c_v_mmx(uint8_t *src) {
    const __m128i row = load8(src - R);
#pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        store8(src + y * R, row);
}

// The quadrant values from the top sums and the front end's left terms l0 = L0..L3 + 4 and
// l1 = L4..L7 + 2; rows 0..3 repeat the low 8 bytes of the pattern, rows 4..7 the high ones.
inline void predict_8x8c_dc_core_mmxext(uint8_t *src, int l0, int l1) {
    // T0..T3 and T4..T7 apart in the two halves, so that each half's byte sum is one of them.
    const __m128i t = _mm_unpacklo_epi32(load8(src - R), _mm_setzero_si128());
    const __m128i sums = byte_sums(t);
    const int t0 = _mm_cvtsi128_si32(sums);
    const int t1 = _mm_extract_epi16(sums, 4) + 2;
    const int q0 = (t0 + l0) >> 3;
    const int q1 = t1 >> 2;
    const int q2 = l1 >> 2;
    const int q3 = (t1 + l1) >> 3;
    const __m128i q = _mm_cvtsi32_si128(q0 | q1 << 8 | q2 << 16 | q3 << 24);
    const __m128i bytes2 = _mm_unpacklo_epi8(q, q);
    const __m128i pattern = _mm_unpacklo_epi16(bytes2, bytes2);
    const __m128i bottom = _mm_unpackhi_epi64(pattern, pattern);
#pragma GCC unroll 16
    for (int y = 0; y < 4; y++) {
        store8(src + y * R, pattern);
        store8(src + (y + 4) * R, bottom);
    }
}

// Equal to predict_8x8c_dc.
OVIX_TARGET("sse2")
void predict_8x8c_dc_mmxext(uint8_t *src) {
    predict_8x8c_dc_core_mmxext(src, left_sum4(src, 0) + 4, left_sum4(src, 4) + 2);
}

// Equal to predict_8x8c_p.
OVIX_TARGET("sse2")
void predict_8x8c_p_mmxext(uint8_t *src) {
    plane_core<8, false>(src, plane_front_end<8>(src));
}

}  // namespace

void ovix_predict_8x8c_init_mmx(int cpu, ovix_predict_fn pf[7]) {
    if (!(cpu & OVIX_CPU_MMX))
        return;
    pf[PRED_8x8C_H] = predict_8x8c_h;
    pf[PRED_8x8C_DC_LEFT] = predict_8x8c_dc_left;
    pf[PRED_8x8C_DC_TOP] = predict_8x8c_dc_top;
    pf[PRED_8x8C_V] = predict_8x8c_v_mmx;
    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf[PRED_8x8C_P] = predict_8x8c_p_mmxext;
    pf[PRED_8x8C_DC] = predict_8x8c_dc_mmxext;
}
