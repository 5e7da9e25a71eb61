// Pieces shared by the SATD, SA8D and intra-scorer kernels: instruction-set policies, row
// differences and Hadamard butterflies on 16-bit lanes. Everything here uses SSE2 only, except the
// policy members that carry their own target.
#ifndef OVIX_COMMON_X86_PIXEL_HADAMARD_H
#define OVIX_COMMON_X86_PIXEL_HADAMARD_H

#include <immintrin.h>

#include "common/cpu.h"

namespace pixel_x86 {

// Instruction-set policies: how an absolute value is taken and whether the horizontal transform
// uses horizontal add/subtract (no transpose).
struct Sse2 {
    static constexpr bool phadd = false;
    static inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
};
struct Ssse3 {
    static constexpr bool phadd = false;
    OVIX_TARGET("ssse3") static inline __m128i abs16(__m128i x) { return _mm_abs_epi16(x); }
};
struct Ssse3Phadd {
    static constexpr bool phadd = true;
    OVIX_TARGET("ssse3") static inline __m128i abs16(__m128i x) { return _mm_abs_epi16(x); }
    OVIX_TARGET("ssse3") static inline __m128i hadd(__m128i a, __m128i b) { return _mm_hadd_epi16(a, b); }
    OVIX_TARGET("ssse3") static inline __m128i hsub(__m128i a, __m128i b) { return _mm_hsub_epi16(a, b); }
};

// 16-bit differences of 8 (or 4) pixels of one row.
inline __m128i diff8(const uint8_t *p1, const uint8_t *p2) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p1), zero),
                         _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p2), zero));
}
inline __m128i diff4(const uint8_t *p1, const uint8_t *p2) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadu_si32(p1), zero),
                         _mm_unpacklo_epi8(_mm_loadu_si32(p2), zero));
}

inline void butterfly(__m128i &a, __m128i &b) {
    __m128i s = _mm_add_epi16(a, b);
    b = _mm_sub_epi16(a, b);
    a = s;
}

// Hadamard transform across N vectors (lane-wise), outputs up to sign and order: butterflies on
// pairs Step apart, then Step / 2 apart, down to neighbours.
template <int N, int Step = N / 2>
inline void hadamard(__m128i *v) {
    #pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        if (!(i & Step))
            butterfly(v[i], v[i + Step]);
    if constexpr (Step > 1)
        hadamard<N, Step / 2>(v);
}

// Transposes the two 4x4 blocks of 16-bit lanes held side by side in four row vectors.
inline void transpose4x4x2(__m128i *v) {
    __m128i l01 = _mm_unpacklo_epi16(v[0], v[1]), l23 = _mm_unpacklo_epi16(v[2], v[3]);
    __m128i r01 = _mm_unpackhi_epi16(v[0], v[1]), r23 = _mm_unpackhi_epi16(v[2], v[3]);
    __m128i lc01 = _mm_unpacklo_epi32(l01, l23), lc23 = _mm_unpackhi_epi32(l01, l23);
    __m128i rc01 = _mm_unpacklo_epi32(r01, r23), rc23 = _mm_unpackhi_epi32(r01, r23);
    v[0] = _mm_unpacklo_epi64(lc01, rc01);
    v[1] = _mm_unpackhi_epi64(lc01, rc01);
    v[2] = _mm_unpacklo_epi64(lc23, rc23);
    v[3] = _mm_unpackhi_epi64(lc23, rc23);
}

inline void transpose8x8(__m128i *v) {
    __m128i a[8], b[8];
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        a[2 * i] = _mm_unpacklo_epi16(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(v[2 * i], v[2 * i + 1]);
    }
    #pragma GCC unroll 16
    for (int i = 0; i < 2; i++)
        #pragma GCC unroll 16
        for (int j = 0; j < 2; j++) {
            b[4 * i + 2 * j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        v[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        v[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

// Horizontal transform inside the vectors by two (or three) levels of pairwise add and subtract.
template <class Ops, int N, int Span = 1>
inline void hadamard_phadd(__m128i *v) {
    __m128i t[N];
    #pragma GCC unroll 16
    for (int i = 0; i < N; i += 2 * Span)
        #pragma GCC unroll 16
        for (int j = 0; j < Span; j++) {
            t[i + j] = Ops::hadd(v[i + j], v[i + j + Span]);
            t[i + j + Span] = Ops::hsub(v[i + j], v[i + j + Span]);
        }
    #pragma GCC unroll 16
    for (int i = 0; i < N; i++)
        v[i] = t[i];
    if constexpr (2 * Span < N)
        hadamard_phadd<Ops, N, 2 * Span>(v);
}

inline int sum_lanes32(__m128i s) {
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_epi64(s, 32)));
}

}  // namespace pixel_x86

#endif
