// SIMD exhaustive-search candidate filters. They score a whole step of candidates in 16-bit lanes
// into a byte mask (non-zero: below the threshold) and turn the mask into the candidate list.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/pixel.h"

namespace {

struct Sse2 {
    static inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
};
struct Ssse3 {
    OVIX_TARGET("ssse3") static inline __m128i abs16(__m128i x) { return _mm_abs_epi16(x); }
};

// Loads L (4 or 8) 16-bit values; stores L mask bytes.
template <int L>
inline __m128i load16(const uint16_t *p) {
    if constexpr (L == 4)
        return _mm_loadl_epi64((const __m128i *)p);
    else
        return _mm_loadu_si128((const __m128i *)p);
}
template <int L>
inline void store_mask(uint8_t *mask, __m128i m) {
    __m128i bytes = _mm_packs_epi16(m, m);
    if constexpr (L == 4)
        _mm_storeu_si32(mask, bytes);
    else
        _mm_storel_epi64((__m128i *)mask, bytes);
}

// Walks the mask eight candidates at a time; a group with any candidate lists each of its eight
// positions and counts the non-zero ones, so one uncounted position may follow the list.
int ovix_pixel_ads_mvs(int16_t *mvs, uint8_t *mask, int width) {
    memset(mask + width, 0, 4);
    int nmv = 0;
    for (int i = 0; i < width; i += 8) {
        uint64_t group;
        memcpy(&group, mask + i, 8);
        if (!group)
            continue;
        for (int j = 0; j < 8; j++) {
            mvs[nmv] = (int16_t)(i + j);
            nmv += mask[i + j] != 0;
        }
    }
    return nmv;
}

// N sub-blocks, L lanes per vector, Step candidates per loop step (a multiple of L): the loop
// reads whole steps past width, as the callers allow.
template <class Ops, int N, int L, int Step>
inline int ads(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, int16_t *mvs,
               int width, int thresh) {
    // The mask holds every step the loop writes and the groups of eight that the list walk reads.
    uint8_t *mask = (uint8_t *)(((uintptr_t)__builtin_alloca(width + Step + 8 + 15) + 15) & ~(uintptr_t)15);
    const int offset[4] = {0, N == 4 ? 8 : delta, delta, delta + 8};
    __m128i dc[N];
    for (int k = 0; k < N; k++)
        dc[k] = _mm_set1_epi16((int16_t)enc_dc[k]);
    // Thresholds above the 16-bit range list what a threshold of 65535 lists.
    const __m128i th = _mm_set1_epi16((int16_t)(thresh > 0xffff ? 0xffff : thresh));
    int i = 0;
    do {
        for (int j = 0; j < Step; j += L) {
            __m128i v = _mm_setzero_si128();
            for (int k = 0; k < N; k++)
                v = _mm_add_epi16(v, Ops::abs16(_mm_sub_epi16(load16<L>(sums + i + j + offset[k]), dc[k])));
            v = _mm_adds_epu16(v, load16<L>(cost_mvx + i + j));
            store_mask<L>(mask + i + j, _mm_subs_epu16(th, v));
        }
        i += Step;
    } while (i < width);
    return ovix_pixel_ads_mvs(mvs, mask, width);
}

}  // namespace

OVIX_TARGET("sse2")
int ovix_pixel_ads4_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh) {
    return ads<Sse2, 4, 4, 4>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("sse2")
int ovix_pixel_ads2_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh) {
    return ads<Sse2, 2, 4, 4>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("sse2")
int ovix_pixel_ads1_mmxext(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                           int width, int thresh) {
    return ads<Sse2, 1, 4, 8>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("sse2")
int ovix_pixel_ads4_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh) {
    return ads<Sse2, 4, 8, 8>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("sse2")
int ovix_pixel_ads2_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh) {
    return ads<Sse2, 2, 8, 8>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("sse2")
int ovix_pixel_ads1_sse2(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                         int width, int thresh) {
    return ads<Sse2, 1, 8, 16>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("ssse3")
int ovix_pixel_ads4_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh) {
    return ads<Ssse3, 4, 8, 8>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("ssse3")
int ovix_pixel_ads2_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh) {
    return ads<Ssse3, 2, 8, 8>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}

OVIX_TARGET("ssse3")
int ovix_pixel_ads1_ssse3(int enc_dc[4], uint16_t *sums, int delta, uint16_t *cost_mvx, int16_t *mvs,
                          int width, int thresh) {
    return ads<Ssse3, 1, 8, 16>(enc_dc, sums, delta, cost_mvx, mvs, width, thresh);
}
