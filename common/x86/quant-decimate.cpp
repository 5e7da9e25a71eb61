// Decimation scores from two SIMD tests of whole level blocks: which levels are nonzero (a bit
// mask) and whether any magnitude exceeds 1; the score then walks only the nonzero levels.
#include <immintrin.h>

#include "../common.h"
#include "quant.h"

namespace {

// Bit i set when level i of the 16 is nonzero; *big gets lanes above 1 in magnitude. Lanes of the
// first 8 levels outside keep count as 0.
inline uint32_t nonzero_mask16(const int16_t *level, __m128i *big, __m128i keep = _mm_set1_epi16(-1)) {
    const __m128i a = _mm_and_si128(_mm_loadu_si128((const __m128i *)level), keep);
    const __m128i b = _mm_loadu_si128((const __m128i *)(level + 8));
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    // |x| > 1 exactly when x + 1, taken unsigned, exceeds 2 (-32768 and 32767 included).
    *big = _mm_or_si128(*big, _mm_or_si128(_mm_subs_epu16(_mm_add_epi16(a, one), two),
                                           _mm_subs_epu16(_mm_add_epi16(b, one), two)));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    return ~(uint32_t)_mm_movemask_epi8(zeros) & 0xffff;
}

// Each nonzero level scores by the run of zeros below it, down to position 0 of the mask.
int score_of_mask(uint64_t nz, const int32_t *ds_table) {
    int score = 0;
    int below = -1;
    while (nz) {
        const int p = __builtin_ctzll(nz);
        score += ds_table[p - below - 1];
        below = p;
        nz &= nz - 1;
    }
    return score;
}

}  // namespace

OVIX_TARGET("sse2")
int ovix_decimate_score_sse2(const int16_t *block, int n, const int32_t *ds_table) {
    __m128i big = _mm_setzero_si128();
    uint64_t nz;
    if (n == 64) {
        nz = 0;
        for (int i = 0; i < 4; i++)
            nz |= (uint64_t)nonzero_mask16(block + 16 * i, &big) << (16 * i);
    } else if (n == 15) {
        // Level 0 is coded apart: neither its value nor its place counts.
        nz = nonzero_mask16(block, &big, _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0)) >> 1;
    } else {
        nz = nonzero_mask16(block, &big);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(big, _mm_setzero_si128())) != 0xffff)
        return 9;
    return score_of_mask(nz, ds_table);
}
