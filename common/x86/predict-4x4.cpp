// SIMD 4x4 luma predictors, the scalar second builds of DDR, VR, HD and HU, and their selection.
#include "common/x86/predict.h"

namespace {

using namespace ovix_predict_x86;

constexpr int R = REC_STRIDE;

// The neighbours of a 4x4 block by the standard's names.
struct neighbours {
    int q, t0, t1, t2, t3, l0, l1, l2, l3;
    explicit neighbours(const uint8_t *src)
        : q(src[-R - 1]),
          t0(src[-R]),
          t1(src[1 - R]),
          t2(src[2 - R]),
          t3(src[3 - R]),
          l0(src[-1]),
          l1(src[R - 1]),
          l2(src[2 * R - 1]),
          l3(src[3 * R - 1]) {}
};

inline int avg2(int a, int b) {
    return (a + b + 1) >> 1;
}
inline int avg3(int a, int b, int c) {
    return (a + 2 * b + c + 2) >> 2;
}

inline void put(uint8_t *src, int x, int y, int v) {
    src[y * R + x] = (uint8_t)v;
}

// Equal to predict_4x4_ddr: every row is the row above moved right by one sample, with one new
// value of the left edge in front, assembled as a 32-bit word.
void predict_4x4_ddr(uint8_t *src) {
    const neighbours n(src);
    uint32_t row = (uint32_t)avg3(n.l0, n.q, n.t0) | (uint32_t)avg3(n.q, n.t0, n.t1) << 8 |
                   (uint32_t)avg3(n.t0, n.t1, n.t2) << 16 | (uint32_t)avg3(n.t1, n.t2, n.t3) << 24;
    memcpy(src, &row, 4);
    row = row << 8 | (uint32_t)avg3(n.q, n.l0, n.l1);
    memcpy(src + R, &row, 4);
    row = row << 8 | (uint32_t)avg3(n.l0, n.l1, n.l2);
    memcpy(src + 2 * R, &row, 4);
    row = row << 8 | (uint32_t)avg3(n.l1, n.l2, n.l3);
    memcpy(src + 3 * R, &row, 4);
}

// Equal to predict_4x4_vr, byte by byte.
void predict_4x4_vr(uint8_t *src) {
    const neighbours n(src);
    const int v0 = avg2(n.q, n.t0), v1 = avg2(n.t0, n.t1), v2 = avg2(n.t1, n.t2);
    const int w0 = avg3(n.l0, n.q, n.t0), w1 = avg3(n.q, n.t0, n.t1), w2 = avg3(n.t0, n.t1, n.t2);
    put(src, 0, 0, v0), put(src, 1, 2, v0);
    put(src, 1, 0, v1), put(src, 2, 2, v1);
    put(src, 2, 0, v2), put(src, 3, 2, v2);
    put(src, 3, 0, avg2(n.t2, n.t3));
    put(src, 0, 1, w0), put(src, 1, 3, w0);
    put(src, 1, 1, w1), put(src, 2, 3, w1);
    put(src, 2, 1, w2), put(src, 3, 3, w2);
    put(src, 3, 1, avg3(n.t1, n.t2, n.t3));
    put(src, 0, 2, avg3(n.q, n.l0, n.l1));
    put(src, 0, 3, avg3(n.l0, n.l1, n.l2));
}

// Equal to predict_4x4_hd, byte by byte.
void predict_4x4_hd(uint8_t *src) {
    const neighbours n(src);
    const int v0 = avg2(n.q, n.l0), v1 = avg2(n.l0, n.l1), v2 = avg2(n.l1, n.l2);
    const int w0 = avg3(n.l0, n.q, n.t0), w1 = avg3(n.q, n.l0, n.l1), w2 = avg3(n.l0, n.l1, n.l2);
    put(src, 0, 0, v0), put(src, 2, 1, v0);
    put(src, 1, 0, w0), put(src, 3, 1, w0);
    put(src, 2, 0, avg3(n.q, n.t0, n.t1));
    put(src, 3, 0, avg3(n.t0, n.t1, n.t2));
    put(src, 0, 1, v1), put(src, 2, 2, v1);
    put(src, 1, 1, w1), put(src, 3, 2, w1);
    put(src, 0, 2, v2), put(src, 2, 3, v2);
    put(src, 1, 2, w2), put(src, 3, 3, w2);
    put(src, 0, 3, avg2(n.l2, n.l3));
    put(src, 1, 3, avg3(n.l1, n.l2, n.l3));
}

// Equal to predict_4x4_hu, byte by byte.
void predict_4x4_hu(uint8_t *src) {
    const neighbours n(src);
    const int v1 = avg2(n.l1, n.l2), v2 = avg2(n.l2, n.l3);
    const int w1 = avg3(n.l1, n.l2, n.l3), w2 = (n.l2 + 3 * n.l3 + 2) >> 2;
    put(src, 0, 0, avg2(n.l0, n.l1));
    put(src, 1, 0, avg3(n.l0, n.l1, n.l2));
    put(src, 2, 0, v1), put(src, 0, 1, v1);
    put(src, 3, 0, w1), put(src, 1, 1, w1);
    put(src, 2, 1, v2), put(src, 0, 2, v2);
    put(src, 3, 1, w2), put(src, 1, 2, w2);
    put(src, 2, 2, n.l3), put(src, 3, 2, n.l3);
    for (int x = 0; x < 4; x++)
        put(src, x, 3, n.l3);
}

// Equal to predict_4x4_ddl; also reads Q. The group is the three-tap values centred on T0..T7
// from the loads of Q..T6, T0..T7 and T1..T7 with T7 repeated (the masked byte), so its last
// lane is (T6 + 3 T7 + 2) >> 2; row y is the group moved down by y + 1 lanes. Lane 0, the one
// that reads Q, is never stored.
OVIX_TARGET("sse2")
void predict_4x4_ddl_mmxext(uint8_t *src) {
    const __m128i before = load8(src - R - 1);
    const __m128i t = load8(src - R);
    const __m128i t7 = _mm_and_si128(t, _mm_set_epi32(0, 0, (int)0xff000000u, 0));
    __m128i g = tap3(before, t, _mm_or_si128(_mm_srli_epi64(t, 8), t7));
#pragma GCC unroll 16
    for (int y = 0; y < 4; y++) {
        g = _mm_srli_epi64(g, 8);
        _mm_storeu_si32(src + y * R, g);
    }
}

// Equal to predict_4x4_vl: rows 0 and 2 from the two-tap group of T0..T7, rows 1 and 3 from the
// three-tap group centred on T1..T6; rows 2 and 3 are rows 0 and 1 moved down by one lane.
OVIX_TARGET("sse2")
void predict_4x4_vl_mmxext(uint8_t *src) {
    const __m128i t = load8(src - R);
    const __m128i t_next = _mm_srli_epi64(t, 8);
    const __m128i two = _mm_avg_epu8(t, t_next);
    const __m128i three = _mm_srli_epi64(tap3(_mm_slli_epi64(t, 8), t, t_next), 8);
    _mm_storeu_si32(src, two);
    _mm_storeu_si32(src + R, three);
    _mm_storeu_si32(src + 2 * R, _mm_srli_epi64(two, 8));
    _mm_storeu_si32(src + 3 * R, _mm_srli_epi64(three, 8));
}

}  // namespace

void ovix_predict_4x4_init_mmx(int cpu, ovix_predict_fn pf[12]) {
    if (!(cpu & OVIX_CPU_MMX))
        return;
    pf[PRED_4x4_DDR] = predict_4x4_ddr;
    pf[PRED_4x4_VR] = predict_4x4_vr;
    pf[PRED_4x4_HD] = predict_4x4_hd;
    pf[PRED_4x4_HU] = predict_4x4_hu;
    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf[PRED_4x4_DDL] = predict_4x4_ddl_mmxext;
    pf[PRED_4x4_VL] = predict_4x4_vl_mmxext;
}
