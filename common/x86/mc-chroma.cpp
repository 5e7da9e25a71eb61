// SIMD eighth-pel chroma interpolation.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// W samples (2, 4 or 8) widened to 16-bit lanes; exactly W bytes are read.
template <int W>
inline __m128i load_wide(const uint8_t *p) {
    __m128i v;
    if constexpr (W == 2)
        v = _mm_loadu_si16(p);
    else if constexpr (W == 4)
        v = _mm_loadu_si32(p);
    else
        v = _mm_loadl_epi64((const __m128i *)p);
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

template <int W>
inline void store_narrow(uint8_t *p, __m128i v) {
    v = _mm_packus_epi16(v, v);
    if constexpr (W == 2)
        _mm_storeu_si16(p, v);
    else if constexpr (W == 4)
        _mm_storeu_si32(p, v);
    else
        _mm_storel_epi64((__m128i *)p, v);
}

// Both fractions non-zero: the four bilinear weights; each row's samples are loaded once and
// reused as the upper pair of the next row.
template <int W>
inline void chroma_2d(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int dx, int dy,
                      int height) {
    const __m128i wa = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy))),
                  wb = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    const __m128i wc = _mm_set1_epi16((int16_t)((8 - dx) * dy)), wd = _mm_set1_epi16((int16_t)(dx * dy));
    const __m128i round = _mm_set1_epi16(32);
    __m128i a = load_wide<W>(src), b = load_wide<W>(src + 1);
    for (int y = 0; y < height; y++) {
        src += src_stride;
        const __m128i c = load_wide<W>(src), d = load_wide<W>(src + 1);
        __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
        s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
        store_narrow<W>(dst, _mm_srli_epi16(_mm_add_epi16(s, round), 6));
        dst += dst_stride;
        a = c;
        b = d;
    }
}

// One fraction zero: ((8 - t) * first + t * second + 4) >> 3, second being the right neighbour
// (step 1) or the sample below (step src_stride); with both zero t is 0 and this copies. The same
// as the bilinear formula: its weights are then 8 (8 - t) and 8 t, and (8 X + 32) >> 6 = (X + 4) >> 3.
template <int W>
inline void chroma_1d(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int step, int t,
                      int height) {
    const __m128i w0 = _mm_set1_epi16((int16_t)(8 - t)), w1 = _mm_set1_epi16((int16_t)t);
    const __m128i round = _mm_set1_epi16(4);
    for (int y = 0; y < height; y++) {
        const __m128i s = _mm_add_epi16(_mm_mullo_epi16(load_wide<W>(src), w0),
                                        _mm_mullo_epi16(load_wide<W>(src + step), w1));
        store_narrow<W>(dst, _mm_srli_epi16(_mm_add_epi16(s, round), 3));
        dst += dst_stride;
        src += src_stride;
    }
}

template <int W>
inline void chroma(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int dx, int dy,
                   int height) {
    if (dx && dy)
        chroma_2d<W>(dst, dst_stride, src, src_stride, dx, dy, height);
    else
        chroma_1d<W>(dst, dst_stride, src, src_stride, dx ? 1 : src_stride, dx | dy, height);
}

}  // namespace

OVIX_TARGET("sse2")
void ovix_mc_chroma_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int mvx, int mvy,
                           int width, int height) {
    const int dx = mvx & 7, dy = mvy & 7;
    src += (ptrdiff_t)(mvy >> 3) * src_stride + (mvx >> 3);
    if (width == 8)
        chroma<8>(dst, dst_stride, src, src_stride, dx, dy, height);
    else if (width == 4)
        chroma<4>(dst, dst_stride, src, src_stride, dx, dy, height);
    else
        chroma<2>(dst, dst_stride, src, src_stride, dx, dy, height);
}
