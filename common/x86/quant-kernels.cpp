// SIMD quantisers and dequantisers on 16-bit lanes.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/quant.h"

namespace {

// How a quantiser rounds the magnitude of x with the offset, scales it by mf / 2^16 (the high half
// of an unsigned 16-bit product) and gives it the sign of x, without a branch.
struct Sse2 {
    static inline __m128i quant(__m128i x, __m128i mf, __m128i bias) {
        __m128i sign = _mm_cmpgt_epi16(_mm_setzero_si128(), x);
        __m128i mag = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);  // -32768 becomes 32768 unsigned
        __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(mag, bias), mf);
        return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    }
};
struct Ssse3 {
    OVIX_TARGET("ssse3") static inline __m128i quant(__m128i x, __m128i mf, __m128i bias) {
        __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(_mm_abs_epi16(x), bias), mf);
        return _mm_sign_epi16(q, x);
    }
};

template <class Ops, int N>
inline void quant_block(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    #pragma GCC unroll 8
    for (int i = 0; i < N; i += 8) {
        __m128i x = _mm_load_si128((const __m128i *)(dct + i));
        x = Ops::quant(x, _mm_load_si128((const __m128i *)(mf + i)),
                       _mm_load_si128((const __m128i *)(bias + i)));
        _mm_store_si128((__m128i *)(dct + i), x);
    }
}

template <class Ops>
inline void quant_dc16(int16_t *dct, int mf, int bias) {
    const __m128i m = _mm_set1_epi16((int16_t)mf), b = _mm_set1_epi16((int16_t)bias);
    #pragma GCC unroll 2
    for (int i = 0; i < 16; i += 8) {
        __m128i x = _mm_load_si128((const __m128i *)(dct + i));
        _mm_store_si128((__m128i *)(dct + i), Ops::quant(x, m, b));
    }
}

template <class Ops>
inline void quant_dc4(int16_t *dct, int mf, int bias) {
    __m128i x = _mm_loadl_epi64((const __m128i *)dct);
    _mm_storel_epi64((__m128i *)dct,
                     Ops::quant(x, _mm_set1_epi16((int16_t)mf), _mm_set1_epi16((int16_t)bias)));
}

// The low 16 bits of each 32-bit lane, sign-extended, so that a signed pack keeps them.
inline __m128i low16(__m128i v) {
    return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

// qp / 6 for every qp up to 130.
inline int div6(int qp) {
    return (qp * 43) >> 8;
}

// x * f * 2^(k - SHIFT) with k = qp / 6 and f from the row qp % 6, keeping the low 16 bits of the
// portable result for every coefficient: from k = SHIFT the product and the shift in 16-bit lanes;
// below, the exact product in 32-bit lanes, rounded and shifted, then cut to 16 bits.
template <int N, int SHIFT>
inline void dequant(int16_t *dct, const int32_t *dequant_mf, int qp) {
    const int k = div6(qp);
    const int32_t *f = dequant_mf + (qp - 6 * k) * N;
    if (k >= SHIFT) {
        const __m128i shift = _mm_cvtsi32_si128(k - SHIFT);
        #pragma GCC unroll 8
        for (int i = 0; i < N; i += 8) {
            __m128i fac = _mm_packs_epi32(_mm_load_si128((const __m128i *)(f + i)),
                                          _mm_load_si128((const __m128i *)(f + i + 4)));
            __m128i x = _mm_mullo_epi16(_mm_load_si128((const __m128i *)(dct + i)), fac);
            _mm_store_si128((__m128i *)(dct + i), _mm_sll_epi16(x, shift));
        }
        return;
    }
    const __m128i round = _mm_set1_epi32(1 << (SHIFT - 1 - k));
    const __m128i shift = _mm_cvtsi32_si128(SHIFT - k);
    const __m128i zero = _mm_setzero_si128();
    #pragma GCC unroll 8
    for (int i = 0; i < N; i += 8) {
        __m128i x = _mm_load_si128((const __m128i *)(dct + i));
        // A factor up to 32767 is a positive low half over a zero high half, and x is widened over
        // a zero high half too: the multiply-add gives the exact product.
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(x, zero), _mm_load_si128((const __m128i *)(f + i)));
        __m128i hi =
            _mm_madd_epi16(_mm_unpackhi_epi16(x, zero), _mm_load_si128((const __m128i *)(f + i + 4)));
        lo = _mm_sra_epi32(_mm_add_epi32(lo, round), shift);
        hi = _mm_sra_epi32(_mm_add_epi32(hi, round), shift);
        _mm_store_si128((__m128i *)(dct + i), _mm_packs_epi32(low16(lo), low16(hi)));
    }
}

// The standard's normAdjust by QP % 6, for the position classes of each transform size: 4x4 both
// frequencies even, both odd, one of each; 8x8 as the standard numbers its six classes. The flat
// lists' factors are 16 times these.
constexpr int16_t norm_adjust4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                        {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int16_t norm_adjust8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                        {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                        {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

constexpr int class4(int u, int v) {
    return u % 2 == v % 2 ? u % 2 : 2;
}
constexpr int class8(int u, int v) {
    if (u % 4 == 0 && v % 4 == 0)
        return 0;
    if (u % 2 == 1 && v % 2 == 1)
        return 1;
    if (u % 4 == 2 && v % 4 == 2)
        return 2;
    if (u % 2 == 1 || v % 2 == 1)
        return u % 4 == 0 || v % 4 == 0 ? 3 : 5;
    return 4;
}

// 4x4: the factors of positions 0 to 7 (horizontal frequencies 0 and 1), which repeat for 8 to 15.
// 8x8: one coefficient row for the horizontal frequencies 0 and 4, one for the odd ones, one for
// 2 and 6.
struct FlatFactors {
    alignas(16) int16_t f4[6][8];
    alignas(16) int16_t f8[6][3][8];
};

constexpr FlatFactors make_flat_factors() {
    FlatFactors t{};
    for (int r = 0; r < 6; r++) {
        for (int i = 0; i < 8; i++)
            t.f4[r][i] = norm_adjust4[r][class4(i / 4, i % 4)];
        for (int c = 0; c < 3; c++)
            for (int v = 0; v < 8; v++)
                t.f8[r][c][v] = norm_adjust8[r][class8(c, v)];
    }
    return t;
}

constexpr FlatFactors flat = make_flat_factors();

}  // namespace

OVIX_TARGET("sse2")
void ovix_quant_2x2_dc_mmxext(int16_t *dct, int mf, int bias) {
    quant_dc4<Sse2>(dct, mf, bias);
}

OVIX_TARGET("sse2")
void ovix_quant_4x4_dc_sse2(int16_t *dct, int mf, int bias) {
    quant_dc16<Sse2>(dct, mf, bias);
}

OVIX_TARGET("sse2")
void ovix_quant_4x4_sse2(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant_block<Sse2, 16>(dct, mf, bias);
}

OVIX_TARGET("sse2")
void ovix_quant_8x8_sse2(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant_block<Sse2, 64>(dct, mf, bias);
}

OVIX_TARGET("ssse3")
void ovix_quant_2x2_dc_ssse3(int16_t *dct, int mf, int bias) {
    quant_dc4<Ssse3>(dct, mf, bias);
}

OVIX_TARGET("ssse3")
void ovix_quant_4x4_dc_ssse3(int16_t *dct, int mf, int bias) {
    quant_dc16<Ssse3>(dct, mf, bias);
}

OVIX_TARGET("ssse3")
void ovix_quant_4x4_ssse3(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant_block<Ssse3, 16>(dct, mf, bias);
}

OVIX_TARGET("ssse3")
void ovix_quant_8x8_ssse3(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant_block<Ssse3, 64>(dct, mf, bias);
}

OVIX_TARGET("sse2")
void ovix_dequant_4x4_sse2(int16_t *dct, const int32_t *dequant_mf, int qp) {
    dequant<16, 4>(dct, dequant_mf, qp);
}

OVIX_TARGET("sse2")
void ovix_dequant_8x8_sse2(int16_t *dct, const int32_t *dequant_mf, int qp) {
    dequant<64, 6>(dct, dequant_mf, qp);
}

// (x * s) << (qp / 6) at every QP: the portable right shift below QP 24 divides a multiple of 16
// exactly.
OVIX_TARGET("sse2")
void ovix_dequant_4x4_flat16_sse2(int16_t *dct, const int32_t *, int qp) {
    const int k = div6(qp);
    const __m128i s = _mm_load_si128((const __m128i *)flat.f4[qp - 6 * k]);
    const __m128i shift = _mm_cvtsi32_si128(k);
    #pragma GCC unroll 2
    for (int i = 0; i < 16; i += 8) {
        __m128i x = _mm_load_si128((const __m128i *)(dct + i));
        _mm_store_si128((__m128i *)(dct + i), _mm_sll_epi16(_mm_mullo_epi16(x, s), shift));
    }
}

// From QP 12, (x * s) << ((qp - 12) / 6), exact for the same reason; below, the general form.
OVIX_TARGET("sse2")
void ovix_dequant_8x8_flat16_sse2(int16_t *dct, const int32_t *dequant_mf, int qp) {
    if (qp < 12) {
        ovix_dequant_8x8_sse2(dct, dequant_mf, qp);
        return;
    }
    const int k = div6(qp - 12);
    const int16_t(*s)[8] = flat.f8[qp - 12 - 6 * k];
    const __m128i shift = _mm_cvtsi32_si128(k);
    #pragma GCC unroll 8
    for (int u = 0; u < 8; u++) {
        const int row = u % 2 ? 1 : u % 4 ? 2 : 0;
        __m128i x = _mm_load_si128((const __m128i *)(dct + 8 * u));
        __m128i fac = _mm_load_si128((const __m128i *)s[row]);
        _mm_store_si128((__m128i *)(dct + 8 * u), _mm_sll_epi16(_mm_mullo_epi16(x, fac), shift));
    }
}
