// SSE2 forms of the two SSIM steps.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/pixel.h"

// Exactly the portable sums: column sums in 16-bit lanes, squares and products by multiply-add.
OVIX_TARGET("sse2")
void ovix_pixel_ssim_4x4x2_core_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2,
                                     int sums[2][4]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s1 = zero, s2 = zero, ss = zero, s12 = zero;
    #pragma GCC unroll 16
    for (int y = 0; y < 4; y++) {
        __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pix1 + y * stride1)), zero);
        __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pix2 + y * stride2)), zero);
        s1 = _mm_add_epi16(s1, a);
        s2 = _mm_add_epi16(s2, b);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
        s12 = _mm_add_epi32(s12, _mm_madd_epi16(a, b));
    }
    // Column sums to 32-bit pairs: lanes 0, 1 belong to the left block and 2, 3 to the right one.
    const __m128i ones = _mm_set1_epi16(1);
    s1 = _mm_madd_epi16(s1, ones);
    s2 = _mm_madd_epi16(s2, ones);
    // Fold neighbouring lanes: lane 0 the left block's total, lane 2 the right block's.
    s1 = _mm_add_epi32(s1, _mm_srli_epi64(s1, 32));
    s2 = _mm_add_epi32(s2, _mm_srli_epi64(s2, 32));
    ss = _mm_add_epi32(ss, _mm_srli_epi64(ss, 32));
    s12 = _mm_add_epi32(s12, _mm_srli_epi64(s12, 32));
    // Entries {s1, s2, ss, s12} of both blocks.
    __m128i lo = _mm_unpacklo_epi32(s1, s2);    // s1L s2L . .
    __m128i hi = _mm_unpacklo_epi32(ss, s12);   // ssL s12L . .
    __m128i lo2 = _mm_unpackhi_epi32(s1, s2);   // s1R s2R . .
    __m128i hi2 = _mm_unpackhi_epi32(ss, s12);  // ssR s12R . .
    _mm_storeu_si128((__m128i *)sums[0], _mm_unpacklo_epi64(lo, hi));
    _mm_storeu_si128((__m128i *)sums[1], _mm_unpacklo_epi64(lo2, hi2));
}

// Four windows in four lanes with the portable integer values and single-precision products and
// quotient; lanes past width become +0.0; the lanes are added as (t0 + t2) + (t1 + t3).
OVIX_TARGET("sse2") float ovix_pixel_ssim_end4_sse2(int sum0[][4], int sum1[][4], int width) {
    __m128i e[5];
    #pragma GCC unroll 16
    for (int i = 0; i < 5; i++)
        e[i] =
            _mm_add_epi32(_mm_load_si128((const __m128i *)sum0[i]), _mm_load_si128((const __m128i *)sum1[i]));
    __m128i w[4];
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++)
        w[i] = _mm_add_epi32(e[i], e[i + 1]);  // window i: {s1, s2, ss, s12}
    // Transpose: s1, s2, ss, s12 of the four windows.
    __m128i t0 = _mm_unpacklo_epi32(w[0], w[1]), t1 = _mm_unpacklo_epi32(w[2], w[3]);
    __m128i t2 = _mm_unpackhi_epi32(w[0], w[1]), t3 = _mm_unpackhi_epi32(w[2], w[3]);
    __m128i s1 = _mm_unpacklo_epi64(t0, t1), s2 = _mm_unpackhi_epi64(t0, t1);
    __m128i ss = _mm_unpacklo_epi64(t2, t3), s12 = _mm_unpackhi_epi64(t2, t3);

    // s1 and s2 fit 16 bits: products by multiply-add of (s1, s2) pairs.
    __m128i p12 = _mm_or_si128(s1, _mm_slli_epi32(s2, 16));  // lanes (s1, s2)
    __m128i sq = _mm_madd_epi16(p12, p12);                   // s1*s1 + s2*s2
    __m128i prod = _mm_madd_epi16(s1, s2);                   // s1*s2 (high halves zero)
    __m128i vars = _mm_sub_epi32(_mm_slli_epi32(ss, 6), sq);
    __m128i covar = _mm_sub_epi32(_mm_slli_epi32(s12, 6), prod);
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
    __m128 num1 = _mm_cvtepi32_ps(_mm_add_epi32(_mm_slli_epi32(prod, 1), c1));
    __m128 num2 = _mm_cvtepi32_ps(_mm_add_epi32(_mm_slli_epi32(covar, 1), c2));
    __m128 den1 = _mm_cvtepi32_ps(_mm_add_epi32(sq, c1));
    __m128 den2 = _mm_cvtepi32_ps(_mm_add_epi32(vars, c2));
    __m128 term = _mm_div_ps(_mm_mul_ps(num1, num2), _mm_mul_ps(den1, den2));
    const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
    term = _mm_and_ps(term, _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(width))));
    __m128 half = _mm_add_ps(term, _mm_movehl_ps(term, term));  // t0 + t2, t1 + t3
    return _mm_cvtss_f32(_mm_add_ss(half, _mm_shuffle_ps(half, half, 1)));
}
