// Decimation scores from two SIMD tests of whole level blocks: which levels are nonzero (a bit
// mask) and whether any magnitude exceeds 1; the score then walks only the nonzero levels. A 4x4
// block is read as the quantiser left it, before the scan, its mask put into scan order by table.
#include <immintrin.h>

#include "common/common.h"
#include "common/dct.h"
#include "common/x86/quant.h"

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

inline bool any_big(__m128i big) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(big, _mm_setzero_si128())) != 0xffff;
}

// Entry [s][k][b]: the scan-order bits of the raster positions 8k + j, j the set bits of b, under
// the frame (s 0) or field (s 1) scan.
struct raster_to_scan {
    uint16_t bits[2][2][256];
    raster_to_scan() {
        for (int s = 0; s < 2; s++)
            for (int k = 0; k < 2; k++)
                for (int b = 0; b < 256; b++) {
                    uint16_t m = 0;
                    for (int i = 0; i < 16; i++) {
                        const int r = ovix_zigzag_scan4[s][i] - 8 * k;
                        if (r >= 0 && r < 8 && (b >> r & 1))
                            m |= (uint16_t)(1 << i);
                    }
                    bits[s][k][b] = m;
                }
    }
};

}  // namespace

OVIX_TARGET("sse2")
int ovix_decimate_score_sse2(const int16_t *level, const int32_t *ds_table) {
    __m128i big = _mm_setzero_si128();
    uint64_t nz = 0;
    for (int i = 0; i < 4; i++)
        nz |= (uint64_t)nonzero_mask16(level + 16 * i, &big) << (16 * i);
    return any_big(big) ? 9 : score_of_mask(nz, ds_table);
}

OVIX_TARGET("sse2")
uint32_t ovix_nonzero_mask_sse2(const int16_t *level, int n) {
    const __m128i zero = _mm_setzero_si128();
    if (n < 8) {
        uint32_t m = 0;
        int i = 0;
        if (n >= 4) {
            const __m128i z = _mm_cmpeq_epi16(_mm_loadl_epi64((const __m128i *)level), zero);
            m = ~(uint32_t)_mm_movemask_epi8(_mm_packs_epi16(z, z)) & 15;
            i = 4;
        }
        for (; i < n; i++)
            m |= (uint32_t)(level[i] != 0) << i;
        return m;
    }
    // The last eight levels may overlap the first eight: their bits OR together.
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)level), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(level + n - 8)), zero);
    const uint32_t zeros = (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(a, b));
    return (~zeros & 255) | (~zeros >> 8 & 255) << (n - 8);
}

OVIX_TARGET("sse2")
int ovix_decimate_score_4x4_sse2(const int16_t *dct, int b_field, int b_ac, const int32_t *ds_table) {
    static const raster_to_scan to_scan;
    __m128i big = _mm_setzero_si128();
    // The DC, raster and scan position 0 in both scans, is coded apart when b_ac: neither its value
    // nor its place counts.
    const uint32_t raster = nonzero_mask16(dct, &big, _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, (int16_t)(b_ac - 1)));
    if (any_big(big))
        return 9;
    const uint32_t nz = to_scan.bits[b_field][0][raster & 255] | to_scan.bits[b_field][1][raster >> 8];
    return score_of_mask(nz >> b_ac, ds_table);
}
