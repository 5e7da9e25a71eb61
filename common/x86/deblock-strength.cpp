// The tests of the loop filter's boundary strength: the vector test for the four blocks along an
// edge, all eight component differences at once, saturated, so that a large difference stays
// large; and the coded blocks of a macroblock as a raster bit mask.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/deblock.h"

OVIX_TARGET("sse2")
uint32_t ovix_deblock_mv_moved_sse2(const int16_t (*mv)[2], const int16_t (*mvn)[2], int step, int ylim) {
    __m128i a, b;
    if (step == 1) {
        a = _mm_loadu_si128((const __m128i *)mv);
        b = _mm_loadu_si128((const __m128i *)mvn);
    } else {
        auto gather = [step](const int16_t (*v)[2]) {
            int32_t w[4];
            for (int k = 0; k < 4; k++)
                memcpy(&w[k], v[k * step], 4);
            return _mm_set_epi32(w[3], w[2], w[1], w[0]);
        };
        a = gather(mv);
        b = gather(mvn);
    }
    const __m128i d = _mm_subs_epi16(a, b);
    const __m128i mag = _mm_max_epi16(d, _mm_subs_epi16(_mm_setzero_si128(), d));
    const __m128i limit = _mm_set_epi16((int16_t)(ylim - 1), 3, (int16_t)(ylim - 1), 3, (int16_t)(ylim - 1), 3,
                                        (int16_t)(ylim - 1), 3);
    // Four mask bits per vector, folded into its lowest.
    uint32_t m = (uint32_t)_mm_movemask_epi8(_mm_cmpgt_epi16(mag, limit));
    m |= m >> 2;
    m |= m >> 1;
    return (m & 1) | (m >> 3 & 2) | (m >> 6 & 4) | (m >> 9 & 8);
}

OVIX_TARGET("ssse3")
uint32_t ovix_deblock_coded_mask_ssse3(const uint8_t nnz[16]) {
    // Raster position r = x + 4y holds the count of the block decoded at order[r].
    const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    const __m128i raster = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)nnz), order);
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(raster, _mm_setzero_si128())) & 0xffff;
}
