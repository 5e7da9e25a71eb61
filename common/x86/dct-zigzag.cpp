// SIMD coefficient scans.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/dct.h"

namespace {

// The 4x4 pixels of a block, row after row, one byte each.
inline __m128i gather4x4(const uint8_t *p, int stride) {
    __m128i r01 = _mm_unpacklo_epi32(_mm_loadu_si32(p), _mm_loadu_si32(p + stride));
    __m128i r23 = _mm_unpacklo_epi32(_mm_loadu_si32(p + 2 * stride), _mm_loadu_si32(p + 3 * stride));
    return _mm_unpacklo_epi64(r01, r23);
}

}  // namespace

// The field scan moves only entries 2 to 5 (coefficients 4, 2, 3, 5); the rest stay in place.
OVIX_TARGET("sse2")
void ovix_zigzag_scan_4x4_field_mmxext(int16_t *level, const int16_t *dct) {
    __m128i lo = _mm_loadu_si128((const __m128i *)dct);
    __m128i hi = _mm_loadu_si128((const __m128i *)(dct + 8));
    __m128i moved = _mm_shufflelo_epi16(_mm_loadl_epi64((const __m128i *)(dct + 2)), _MM_SHUFFLE(3, 1, 0, 2));
    const __m128i kept = _mm_set_epi16(-1, -1, 0, 0, 0, 0, -1, -1);
    lo = _mm_or_si128(_mm_and_si128(lo, kept), _mm_slli_si128(moved, 4));
    _mm_storeu_si128((__m128i *)level, lo);
    _mm_storeu_si128((__m128i *)(level + 8), hi);
}

// Each half of the levels gathers its words from both halves of the block.
OVIX_TARGET("ssse3")
void ovix_zigzag_scan_4x4_frame_ssse3(int16_t *level, const int16_t *dct) {
    const __m128i lo = _mm_loadu_si128((const __m128i *)dct);
    const __m128i hi = _mm_loadu_si128((const __m128i *)(dct + 8));
    // Frame order 0 4 1 2 5 8 12 9 | 6 3 7 10 13 14 11 15; -1 bytes come from the other half.
    const __m128i first_lo = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1);
    const __m128i first_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, 2, 3);
    const __m128i second_lo = _mm_setr_epi8(12, 13, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15);
    _mm_storeu_si128((__m128i *)level,
                     _mm_or_si128(_mm_shuffle_epi8(lo, first_lo), _mm_shuffle_epi8(hi, first_hi)));
    _mm_storeu_si128((__m128i *)(level + 8),
                     _mm_or_si128(_mm_shuffle_epi8(lo, second_lo), _mm_shuffle_epi8(hi, second_hi)));
}

// level must be 16-byte aligned.
OVIX_TARGET("ssse3")
void ovix_zigzag_sub_4x4_frame_ssse3(int16_t *level, const uint8_t *fenc, uint8_t *fdec) {
    // The frame zig-zag as row-major pixel positions.
    const __m128i order = _mm_setr_epi8(0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15);
    __m128i src = gather4x4(fenc, ENC_STRIDE), rec = gather4x4(fdec, REC_STRIDE);
    // The byte shift takes a constant count: one store per row.
    _mm_storeu_si32(fdec, src);
    _mm_storeu_si32(fdec + REC_STRIDE, _mm_srli_si128(src, 4));
    _mm_storeu_si32(fdec + 2 * REC_STRIDE, _mm_srli_si128(src, 8));
    _mm_storeu_si32(fdec + 3 * REC_STRIDE, _mm_srli_si128(src, 12));
    src = _mm_shuffle_epi8(src, order);
    rec = _mm_shuffle_epi8(rec, order);
    const __m128i zero = _mm_setzero_si128();
    _mm_store_si128((__m128i *)level,
                    _mm_sub_epi16(_mm_unpacklo_epi8(src, zero), _mm_unpacklo_epi8(rec, zero)));
    _mm_store_si128((__m128i *)(level + 8),
                    _mm_sub_epi16(_mm_unpackhi_epi8(src, zero), _mm_unpackhi_epi8(rec, zero)));
}
