// SIMD SSD kernels: MMX forms (on the low half of SSE registers) and SSE2 forms.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/pixel.h"

namespace {

// Squares by multiply-add of 16-bit lanes with themselves into 32-bit lanes.
inline __m128i square_add(__m128i acc, __m128i d16) {
    // Each 32-bit lane receives the squares of two neighbouring differences, at most 2 * 255 * 255
    // = 130050 per call. Over a 16x16 block a lane gathers 64 squares, about 4.2 million, so
    // overflow is far off.
    return _mm_add_epi32(acc, _mm_madd_epi16(d16, d16));
}

// |a - b| in bytes from the two saturating differences, widened to 16 bits and squared.
inline __m128i ssd_absdiff(__m128i acc, __m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    // Unsigned saturation turns the negative one of the two differences into 0, so the OR keeps
    // the other. Example: 10 and 13 give 0 and 3, hence 3.
    __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    acc = square_add(acc, _mm_unpacklo_epi8(d, zero));
    // When only eight bytes were loaded the upper half is zero in both inputs, so this second half
    // adds nothing.
    return square_add(acc, _mm_unpackhi_epi8(d, zero));
}

// Signed 16-bit differences of up to 8 pixels, squared.
inline __m128i ssd_signed(__m128i acc, __m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    // Widening before subtracting is essential, as differences span -255..255 and do not fit a
    // byte. The sign disappears in the square.
    return square_add(acc, _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
}

// Adds the four lanes by folding the register twice. Example: 1, 2, 3, 4 becomes 4, 6 in the low
// half and then 10.
inline int fold4(__m128i s) {
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_epi64(s, 32)));
}

// MMX forms: 8-byte halves with byte differences; 4-wide rows with signed differences.
template <int W, int H>
inline int ssd_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2) {
        if constexpr (W == 4) {
            // The 32-bit load clears the other twelve bytes, so the unused lanes contribute zero.
            acc = ssd_signed(acc, _mm_loadu_si32(pix1), _mm_loadu_si32(pix2));
            // Needed because the loop below is still compiled for width 4; without it, that loop
            // would run once, load eight bytes and count the row again.
            continue;
        }
        #pragma GCC unroll 16
        for (int x = 0; x < W; x += 8) {
            __m128i a = _mm_loadl_epi64((const __m128i *)(pix1 + x));
            __m128i b = _mm_loadl_epi64((const __m128i *)(pix2 + x));
            // Lane order is irrelevant to the sum, so both 8-pixel halves of a 16-wide row go into
            // the same accumulator.
            acc = ssd_absdiff(acc, a, b);
        }
    }
    return fold4(acc);
}

// SSE2 forms: 16-wide rows aligned, with byte differences; 8-wide rows with signed differences.
template <int W, int H>
inline int ssd_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2) {
        // The aligned loads require both pointers and both strides to be multiples of 16, and a
        // misaligned address can fault. Any other W takes the 8-wide path, so 4-wide blocks must
        // use ssd_mmx.
        if constexpr (W == 16)
            acc = ssd_absdiff(acc, _mm_load_si128((const __m128i *)pix1),
                              _mm_load_si128((const __m128i *)pix2));
        else
            acc = ssd_signed(acc, _mm_loadl_epi64((const __m128i *)pix1),
                             _mm_loadl_epi64((const __m128i *)pix2));
    }
    return fold4(acc);
}

}  // namespace

// The mmx suffix is only a name: the code uses SSE2 registers. Its loads have no alignment
// requirement, unlike the 16-wide sse2 entries.
OVIX_TARGET("sse2")
int ovix_pixel_ssd_16x16_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<16, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_16x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<16, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x16_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x4_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<8, 4>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_4x8_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<4, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_4x4_mmx(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_mmx<4, 4>(pix1, stride1, pix2, stride2);
}

// The largest possible result is 256 * 65025 = 16646400, which fits the int return value easily.
OVIX_TARGET("sse2")
int ovix_pixel_ssd_16x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_sse2<16, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_16x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_sse2<16, 8>(pix1, stride1, pix2, stride2);
}

// The 8-wide sse2 entries load eight bytes per row and accept any alignment.
OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x16_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_sse2<8, 16>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x8_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_sse2<8, 8>(pix1, stride1, pix2, stride2);
}

OVIX_TARGET("sse2")
int ovix_pixel_ssd_8x4_sse2(const uint8_t *pix1, int stride1, const uint8_t *pix2, int stride2) {
    return ssd_sse2<8, 4>(pix1, stride1, pix2, stride2);
}
