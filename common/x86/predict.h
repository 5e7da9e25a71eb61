// SIMD intra predictors and their selection by CPU flags. Every stored function writes exactly the
// bytes of the portable function of its slot. The SSE2 16x16 forms need the block 16-byte aligned;
// the SSE2 8x8 DDL and VL forms load edge[16..31] aligned, and the 8x8 DDL form also reads
// edge[32], which must equal edge[31] (as ovix_predict_8x8_filter builds it). The 4x4 DDL form
// also reads Q. The MMX and MMXEXT forms are SSE2 code that loads and stores at most 8 bytes at a
// time and needs no alignment; they leave no MMX state behind.
#ifndef OVIX_COMMON_X86_PREDICT_H
#define OVIX_COMMON_X86_PREDICT_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

// The selection steps of each block kind, called by its portable init last. Each step runs only
// when its flag test holds and every earlier step ran.
void ovix_predict_16x16_init_mmx(int cpu, ovix_predict_fn pf[7]);
void ovix_predict_8x8c_init_mmx(int cpu, ovix_predict_fn pf[7]);
void ovix_predict_8x8_init_mmx(int cpu, ovix_predict8x8_fn pf[12]);
void ovix_predict_4x4_init_mmx(int cpu, ovix_predict_fn pf[12]);

// Helpers shared by the kernel files: SSE2 only, inlined into each kernel. The kernels unroll
// their row loops: with 4 to 32 stores per call, loop overhead would decide their speed.
namespace ovix_predict_x86 {

// (a + 2b + c + 2) >> 2 on byte lanes: floor((a + c) / 2) is the rounding mean less the bit it
// rounded up, and the rounding mean of that with b is the three-tap value for every 8-bit input.
inline __m128i tap3(__m128i a, __m128i b, __m128i c) {
    const __m128i floor_ac =
        _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(floor_ac, b);
}

// The sums of the low and high 8 bytes of v, in words 0 and 4 (SAD against zero).
inline __m128i byte_sums(__m128i v) {
    return _mm_sad_epu8(v, _mm_setzero_si128());
}

// The low word of v (a byte value) in every byte lane.
inline __m128i splat_byte(__m128i v) {
    const __m128i w = _mm_shufflelo_epi16(v, 0);
    return _mm_shuffle_epi32(_mm_packus_epi16(w, w), 0);
}

inline __m128i load8(const uint8_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}
inline void store8(uint8_t *p, __m128i v) {
    _mm_storel_epi64((__m128i *)p, v);
}

// Plane prediction, N = 16 or 8: the scalar front end gives b, c and the start value exactly as
// the portable function (b = (5H + 32) >> 6 for 16x16, (17H + 16) >> 5 for chroma); the rows
// are start + b*x + c*y in 16-bit lanes, shifted right by 5 and packed to bytes with unsigned
// saturation, which is the clip. Every value fits in a signed 16-bit lane, so the saturating
// adds never saturate.
struct plane_params {
    int b, c, start;
};

template <int N>
inline plane_params plane_front_end(const uint8_t *src) {
    constexpr int half = N / 2;
    // T[-1] and L[-1] are both the corner Q.
    auto top = [src](int x) { return (int)src[x - REC_STRIDE]; };
    auto left = [src](int y) { return (int)src[y * REC_STRIDE - 1]; };
    int i_h = 0;
    int i_v = 0;
#pragma GCC unroll 8
    for (int i = 0; i < half; i++) {
        i_h += (i + 1) * (top(half + i) - top(half - 2 - i));
        i_v += (i + 1) * (left(half + i) - left(half - 2 - i));
    }
    plane_params p;
    if constexpr (N == 16) {
        p.b = (5 * i_h + 32) >> 6;
        p.c = (5 * i_v + 32) >> 6;
    } else {
        p.b = (17 * i_h + 16) >> 5;
        p.c = (17 * i_v + 16) >> 5;
    }
    const int a = 16 * (left(N - 1) + top(N - 1));
    p.start = a - (half - 1) * (p.b + p.c) + 16;
    return p;
}

// Lanes hold columns 0..7 (and 8..15); `aligned` stores each 16-byte row at once, otherwise
// every row goes out as 8-byte halves.
template <int N, bool aligned>
inline void plane_core(uint8_t *src, const plane_params &p) {
    const __m128i b = _mm_set1_epi16((int16_t)p.b);
    const __m128i c = _mm_set1_epi16((int16_t)p.c);
    __m128i lo = _mm_add_epi16(_mm_set1_epi16((int16_t)p.start),
                               _mm_mullo_epi16(b, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(b, 3));
#pragma GCC unroll 16
    for (int y = 0; y < N; y++, src += REC_STRIDE) {
        if constexpr (N == 8) {
            const __m128i v = _mm_srai_epi16(lo, 5);
            store8(src, _mm_packus_epi16(v, v));
        } else {
            const __m128i row = _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5));
            if constexpr (aligned) {
                _mm_store_si128((__m128i *)src, row);
            } else {
                store8(src, row);
                store8(src + 8, _mm_unpackhi_epi64(row, row));
            }
            hi = _mm_adds_epi16(hi, c);
        }
        lo = _mm_adds_epi16(lo, c);
    }
}

// The scalar second builds store uniform rows as 64-bit words.
inline uint64_t splat64(int v) {
    return (uint64_t)v * 0x0101010101010101ull;
}
inline void store64(uint8_t *p, uint64_t w) {
    memcpy(p, &w, 8);
}

}  // namespace ovix_predict_x86

#endif
