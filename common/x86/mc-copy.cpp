// SIMD copies: the fixed-width block copies, the plane copy of picture import, the aligned block
// copy and clear, and the prefetch hints.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// How a 16-byte row is read: unaligned, with the SSE3 unaligned load LDDQU, or aligned.
enum class Load { sse2, sse3, aligned };

OVIX_TARGET("sse3") inline __m128i lddqu(const uint8_t *p) {
    return _mm_lddqu_si128((const __m128i *)p);
}

// Four rows per pass. The 16-wide MMX form moves two 8-byte words per row and has no alignment
// needs; the SSE forms store aligned 16-byte rows.
template <int W, Load L, bool Mmx>
inline void copy_rows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    for (int y = 0; y < height; y += 4) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            uint8_t *d = dst + (ptrdiff_t)(y + r) * dst_stride;
            const uint8_t *s = src + (ptrdiff_t)(y + r) * src_stride;
            if constexpr (W == 4) {
                _mm_storeu_si32(d, _mm_loadu_si32(s));
            } else if constexpr (W == 8 || Mmx) {
                for (int x = 0; x < W; x += 8)
                    _mm_storel_epi64((__m128i *)(d + x), _mm_loadl_epi64((const __m128i *)(s + x)));
            } else {
                const __m128i v = L == Load::aligned ? _mm_load_si128((const __m128i *)s)
                                  : L == Load::sse3  ? lddqu(s)
                                                     : _mm_loadu_si128((const __m128i *)s);
                _mm_store_si128((__m128i *)d, v);
            }
        }
    }
}

// Exactly n bytes (below 16), in the widest moves that fit.
inline void copy_tail(uint8_t *dst, const uint8_t *src, int n) {
    if (n & 8) {
        _mm_storel_epi64((__m128i *)dst, _mm_loadl_epi64((const __m128i *)src));
        dst += 8, src += 8;
    }
    if (n & 4) {
        _mm_storeu_si32(dst, _mm_loadu_si32(src));
        dst += 4, src += 4;
    }
    if (n & 2) {
        _mm_storeu_si16(dst, _mm_loadu_si16(src));
        dst += 2, src += 2;
    }
    if (n & 1)
        *dst = *src;
}

inline void copy16(uint8_t *dst, const uint8_t *src) {
    _mm_storeu_si128((__m128i *)dst, _mm_loadu_si128((const __m128i *)src));
}

}  // namespace

OVIX_TARGET("sse2")
void ovix_mc_copy_w4_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    copy_rows<4, Load::sse2, true>(dst, dst_stride, src, src_stride, height);
}
OVIX_TARGET("sse2")
void ovix_mc_copy_w8_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    copy_rows<8, Load::sse2, true>(dst, dst_stride, src, src_stride, height);
}
OVIX_TARGET("sse2")
void ovix_mc_copy_w16_mmx(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    copy_rows<16, Load::sse2, true>(dst, dst_stride, src, src_stride, height);
}
OVIX_TARGET("sse2")
void ovix_mc_copy_w16_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    copy_rows<16, Load::sse2, false>(dst, dst_stride, src, src_stride, height);
}
OVIX_TARGET("sse3")
void ovix_mc_copy_w16_sse3(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int height) {
    copy_rows<16, Load::sse3, false>(dst, dst_stride, src, src_stride, height);
}
OVIX_TARGET("sse2")
void ovix_mc_copy_w16_aligned_sse2(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
                                   int height) {
    copy_rows<16, Load::aligned, false>(dst, dst_stride, src, src_stride, height);
}

// Per row: 64-byte blocks (the source prefetched 256 bytes ahead), then 16-byte blocks, then the
// tail exactly, so nothing outside the width is read or written.
OVIX_TARGET("sse2")
void ovix_plane_copy_mmxext(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width,
                            int height) {
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            _mm_prefetch((const char *)(src + x + 256), _MM_HINT_NTA);
            copy16(dst + x, src + x);
            copy16(dst + x + 16, src + x + 16);
            copy16(dst + x + 32, src + x + 32);
            copy16(dst + x + 48, src + x + 48);
        }
        for (; x + 16 <= width; x += 16)
            copy16(dst + x, src + x);
        copy_tail(dst + x, src + x, width - x);
    }
}

// From the end downwards: the last 16 bytes when n has the 16 bit, then 32-byte blocks, in
// 8-byte moves.
OVIX_TARGET("sse2")
void *ovix_memcpy_aligned_mmx(void *dst, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    auto move8 = [&](size_t at) {
        _mm_storel_epi64((__m128i *)(d + at), _mm_loadl_epi64((const __m128i *)(s + at)));
    };
    if (n & 16) {
        n -= 16;
        move8(n);
        move8(n + 8);
    }
    while (n) {
        n -= 32;
        move8(n);
        move8(n + 8);
        move8(n + 16);
        move8(n + 24);
    }
    return dst;
}

// From the end downwards: 16 bytes when n has the 16 bit, 32 when it has the 32 bit, then 64-byte
// blocks, in aligned 16-byte moves.
OVIX_TARGET("sse2")
void *ovix_memcpy_aligned_sse2(void *dst, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    auto move16 = [&](size_t at) {
        _mm_store_si128((__m128i *)(d + at), _mm_load_si128((const __m128i *)(s + at)));
    };
    if (n & 16) {
        n -= 16;
        move16(n);
    }
    if (n & 32) {
        n -= 32;
        move16(n);
        move16(n + 16);
    }
    while (n) {
        n -= 64;
        move16(n);
        move16(n + 16);
        move16(n + 32);
        move16(n + 48);
    }
    return dst;
}

OVIX_TARGET("sse2")
void ovix_memzero_aligned_mmx(void *dst, int n) {
    uint8_t *d = (uint8_t *)dst;
    const __m128i zero = _mm_setzero_si128();
    for (int at = n - 64; at >= 0; at -= 64)
#pragma GCC unroll 8
        for (int i = 0; i < 64; i += 8)
            _mm_storel_epi64((__m128i *)(d + at + i), zero);
}

OVIX_TARGET("sse2")
void ovix_memzero_aligned_sse2(void *dst, int n) {
    uint8_t *d = (uint8_t *)dst;
    const __m128i zero = _mm_setzero_si128();
    for (int at = n - 128; at >= 0; at -= 128)
#pragma GCC unroll 8
        for (int i = 0; i < 128; i += 16)
            _mm_store_si128((__m128i *)(d + at + i), zero);
}

// Four luma rows from row 4 * (mb_x mod 4) and two chroma rows from row (mb_x & 6), 64 bytes right
// of the given positions.
OVIX_TARGET("sse2")
void ovix_prefetch_fenc_mmxext(const uint8_t *pix_y, int stride_y, const uint8_t *pix_uv, int stride_uv,
                               int mb_x) {
    const uint8_t *y = pix_y + (ptrdiff_t)(4 * (mb_x & 3)) * stride_y + 64;
    for (int r = 0; r < 4; r++)
        _mm_prefetch((const char *)(y + (ptrdiff_t)r * stride_y), _MM_HINT_T0);
    const uint8_t *uv = pix_uv + (ptrdiff_t)(mb_x & 6) * stride_uv + 64;
    _mm_prefetch((const char *)uv, _MM_HINT_T0);
    _mm_prefetch((const char *)(uv + stride_uv), _MM_HINT_T0);
}

// Eight rows, 64 bytes right of pix, from row 8 for parity 0 and from row 0 for parity 1.
OVIX_TARGET("sse2")
void ovix_prefetch_ref_mmxext(const uint8_t *pix, int stride, int parity) {
    const uint8_t *p = pix + (ptrdiff_t)(8 - 8 * parity) * stride + 64;
    for (int r = 0; r < 8; r++)
        _mm_prefetch((const char *)(p + (ptrdiff_t)r * stride), _MM_HINT_T0);
}
