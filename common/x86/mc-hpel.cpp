// SIMD six-tap half-pel filter: the vertical, centre and horizontal row kernels and the drivers
// that run them over each row of a region.
//
// Every kernel forms, for the six samples at offsets -2 to +3 along its direction, a = s(-2) + s(3),
// b = s(-1) + s(2) and c = s(0) + s(1), and the tap sum a - 5b + 20c. The horizontal and centre
// kernels take t = ((((a - b) >> 2) - b + c) >> 2) + c = floor((a - 5b + 20c) / 16) with shifts
// only, so that (t + 1) >> 1 and (t + 32) >> 6 are the rounded results of the 5- and 10-bit
// normalisations.
#include <immintrin.h>

#include <algorithm>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// Normalised 16-bit results saturate into 0..255 when packed.
inline __m128i pack(__m128i lo, __m128i hi) {
    return _mm_packus_epi16(lo, hi);
}

inline __m128i tap_sum16(__m128i a, __m128i b, __m128i c) {
    // a - b - 4 (b - c) + 16 c = a - 5b + 20c; exact for vertical sums of 8-bit samples.
    return _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(a, b), _mm_slli_epi16(_mm_sub_epi16(b, c), 2)),
                         _mm_slli_epi16(c, 4));
}

// floor((a - 5b + 20c) / 16) for sums of samples (a, b, c in 0..510).
inline __m128i tap_div16(__m128i a, __m128i b, __m128i c) {
    const __m128i u = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(u, b), c), 2), c);
}

// The same for sums of vertical sums (a, b, c in -5100..21420), where u - b + c can leave 16 bits:
// with u = (a - b) >> 2 and d = c - b, both inside 16 bits, floor((u + d) / 4) is taken as
// (u >> 2) + (d >> 2) plus the carry of their low two bits, which is exact.
inline __m128i tap_div16_wide(__m128i a, __m128i b, __m128i c) {
    const __m128i three = _mm_set1_epi16(3);
    const __m128i u = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    const __m128i d = _mm_sub_epi16(c, b);
    const __m128i carry = _mm_srai_epi16(_mm_add_epi16(_mm_and_si128(u, three), _mm_and_si128(d, three)), 2);
    const __m128i q = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(u, 2), _mm_srai_epi16(d, 2)), carry);
    return _mm_add_epi16(q, c);
}

inline __m128i widen_lo(__m128i v) {
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
inline __m128i widen_hi(__m128i v) {
    return _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

inline void stream8(uint8_t *p, __m128i v) {
    _mm_stream_si64((long long *)p, _mm_cvtsi128_si64(v));
}

// ---- Vertical ----

// The unrounded vertical sums of 8 columns from 8-byte rows -2 to +3.
inline __m128i vsum8(const uint8_t *src, ptrdiff_t stride) {
    auto row = [&](int r) { return widen_lo(_mm_loadl_epi64((const __m128i *)(src + r * stride))); };
    return tap_sum16(_mm_add_epi16(row(-2), row(3)), _mm_add_epi16(row(-1), row(2)),
                     _mm_add_epi16(row(0), row(1)));
}

inline __m128i vround(__m128i v) {
    return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
}

inline void v_mmxext(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width) {
    const ptrdiff_t s = stride;
    for (int x = 0; x < width; x += 8) {
        _mm_prefetch((const char *)(src + x + 3 * s + 64), _MM_HINT_T0);
        const __m128i v = vsum8(src + x, s);
        _mm_store_si128((__m128i *)(scratch + x), v);
        const __m128i r = vround(v);
        stream8(dstv + x, pack(r, r));
    }
}

inline void v_sse2(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width) {
    const ptrdiff_t s = stride;
    for (int x = 0; x < width; x += 16) {
        _mm_prefetch((const char *)(src + x + 3 * s + 64), _MM_HINT_T0);
        const uint8_t *p = src + x;
        __m128i rows[6];
        for (int r = 0; r < 6; r++)
            rows[r] = _mm_load_si128((const __m128i *)(p + (r - 2) * s));
        auto half = [&](__m128i (*widen)(__m128i)) {
            return tap_sum16(_mm_add_epi16(widen(rows[0]), widen(rows[5])),
                             _mm_add_epi16(widen(rows[1]), widen(rows[4])),
                             _mm_add_epi16(widen(rows[2]), widen(rows[3])));
        };
        const __m128i lo = half(widen_lo), hi = half(widen_hi);
        _mm_store_si128((__m128i *)(scratch + x), lo);
        _mm_store_si128((__m128i *)(scratch + x + 8), hi);
        _mm_stream_si128((__m128i *)(dstv + x), pack(vround(lo), vround(hi)));
    }
}

// ---- Horizontal ----

inline __m128i hround(__m128i t) {
    return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), 1);
}

inline void h_mmxext(uint8_t *dsth, const uint8_t *src, int width) {
    for (int x = 0; x < width; x += 8) {
        const uint8_t *p = src + x;
        auto at = [&](int o) { return widen_lo(_mm_loadl_epi64((const __m128i *)(p + o))); };
        const __m128i t = tap_div16(_mm_add_epi16(at(-2), at(3)), _mm_add_epi16(at(-1), at(2)),
                                    _mm_add_epi16(at(0), at(1)));
        const __m128i r = hround(t);
        stream8(dsth + x, pack(r, r));
    }
}

inline void h_sse2(uint8_t *dsth, const uint8_t *src, int width) {
    for (int x = 0; x < width; x += 16) {
        const uint8_t *p = src + x;
        __m128i at[6];
        for (int o = 0; o < 6; o++)
            at[o] = _mm_loadu_si128((const __m128i *)(p + o - 2));
        auto half = [&](__m128i (*widen)(__m128i)) {
            return hround(tap_div16(_mm_add_epi16(widen(at[0]), widen(at[5])),
                                    _mm_add_epi16(widen(at[1]), widen(at[4])),
                                    _mm_add_epi16(widen(at[2]), widen(at[3]))));
        };
        _mm_stream_si128((__m128i *)(dsth + x), pack(half(widen_lo), half(widen_hi)));
    }
}

// ---- Centre ----

inline __m128i centre(__m128i m2, __m128i m1, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    const __m128i t = tap_div16_wide(_mm_add_epi16(m2, p3), _mm_add_epi16(m1, p2), _mm_add_epi16(p0, p1));
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(32)), 6);
    return pack(r, r);
}

inline void c_mmxext(uint8_t *dstc, const int16_t *scratch, int width) {
    for (int x = 0; x < width; x += 8) {
        const int16_t *v = scratch + x;
        auto at = [&](int o) { return _mm_loadu_si128((const __m128i *)(v + o)); };
        stream8(dstc + x, centre(at(-2), at(-1), at(0), at(1), at(2), at(3)));
    }
}

// The six shifted vectors from three aligned loads (8 entries before the group, the group, 8
// after), joined by byte shifts (SSE2) or byte-align instructions (SSSE3).
struct ShiftOr {
    template <int Lanes>
    static __m128i before(__m128i prev, __m128i cur) {
        return _mm_or_si128(_mm_slli_si128(cur, 2 * Lanes), _mm_srli_si128(prev, 16 - 2 * Lanes));
    }
    template <int Lanes>
    static __m128i after(__m128i cur, __m128i next) {
        return _mm_or_si128(_mm_srli_si128(cur, 2 * Lanes), _mm_slli_si128(next, 16 - 2 * Lanes));
    }
};
struct Align {
    template <int Lanes>
    OVIX_TARGET("ssse3")
    static __m128i before(__m128i prev, __m128i cur) {
        return _mm_alignr_epi8(cur, prev, 16 - 2 * Lanes);
    }
    template <int Lanes>
    OVIX_TARGET("ssse3")
    static __m128i after(__m128i cur, __m128i next) {
        return _mm_alignr_epi8(next, cur, 2 * Lanes);
    }
};

template <class Join>
inline void c_aligned(uint8_t *dstc, const int16_t *scratch, int width) {
    __m128i prev = _mm_load_si128((const __m128i *)(scratch - 8));
    __m128i cur = _mm_load_si128((const __m128i *)scratch);
    for (int x = 0; x < width; x += 8) {
        const __m128i next = _mm_load_si128((const __m128i *)(scratch + x + 8));
        const __m128i r = centre(Join::template before<2>(prev, cur), Join::template before<1>(prev, cur),
                                 cur, Join::template after<1>(cur, next), Join::template after<2>(cur, next),
                                 Join::template after<3>(cur, next));
        _mm_storel_epi64((__m128i *)(dstc + x), r);
        prev = cur;
        cur = next;
    }
}

// ---- Drivers ----

// Columns of one row that a driver takes in one run; the vertical sums of a run stay on the stack,
// so the drivers allocate nothing. A run that another follows computes the vertical sums of the
// next run's first 8 columns as well, for the centre values at its end; the next run starts with
// the 8 sums before it copied from the end of this one.
constexpr int HPEL_RUN = 512;

template <int Step, class K>
inline void hpel_drive(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride, int width,
                       int height) {
    const int r = (int)((uintptr_t)src & (Step - 1));
    src -= r;
    dsth -= r;
    dstv -= r;
    dstc -= r;
    width += r;
    // 8 entries ahead of the run, the run and the 8 to 16 entries the last group reaches past it.
    alignas(16) int16_t buf[8 + HPEL_RUN + 16];
    // Entries no vertical kernel writes (ahead of a row's first run, past its last group) enter
    // only centre values outside the exact window; they are zero.
    memset(buf, 0, sizeof(buf));
    int16_t *scratch = buf + 8;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x += HPEL_RUN) {
            const int n = std::min(HPEL_RUN, width - x);
            const bool more = x + n < width;
            if (x)
                memcpy(scratch - 8, scratch + HPEL_RUN - 8, 8 * sizeof(int16_t));
            K::v(dstv + x, src + x, scratch, stride, more ? n + 8 : n);
            K::c(dstc + x, scratch, n);
            K::h(dsth + x, src + x, n);
        }
        if (width > HPEL_RUN)
            memset(scratch - 8, 0, 8 * sizeof(int16_t));
        src += stride;
        dsth += stride;
        dstv += stride;
        dstc += stride;
    }
    ovix_sfence();
}

struct MmxextKernels {
    static void v(uint8_t *d, const uint8_t *s, int16_t *t, int stride, int w) {
        v_mmxext(d, s, t, stride, w);
    }
    static void c(uint8_t *d, const int16_t *t, int w) { c_mmxext(d, t, w); }
    static void h(uint8_t *d, const uint8_t *s, int w) { h_mmxext(d, s, w); }
};
struct Sse2AmdKernels {
    static void v(uint8_t *d, const uint8_t *s, int16_t *t, int stride, int w) {
        v_mmxext(d, s, t, stride, w);
    }
    static void c(uint8_t *d, const int16_t *t, int w) { c_mmxext(d, t, w); }
    static void h(uint8_t *d, const uint8_t *s, int w) { h_sse2(d, s, w); }
};
struct Sse2Kernels {
    static void v(uint8_t *d, const uint8_t *s, int16_t *t, int stride, int w) { v_sse2(d, s, t, stride, w); }
    static void c(uint8_t *d, const int16_t *t, int w) { c_aligned<ShiftOr>(d, t, w); }
    static void h(uint8_t *d, const uint8_t *s, int w) { h_sse2(d, s, w); }
};
struct Ssse3Kernels {
    static void v(uint8_t *d, const uint8_t *s, int16_t *t, int stride, int w) { v_sse2(d, s, t, stride, w); }
    OVIX_TARGET("ssse3") static void c(uint8_t *d, const int16_t *t, int w) { c_aligned<Align>(d, t, w); }
    static void h(uint8_t *d, const uint8_t *s, int w) { h_sse2(d, s, w); }
};

}  // namespace

void ovix_sfence(void) {
    _mm_sfence();
}

OVIX_TARGET("sse2")
void ovix_hpel_filter_v_mmxext(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width) {
    v_mmxext(dstv, src, scratch, stride, width);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_v_sse2(uint8_t *dstv, const uint8_t *src, int16_t *scratch, int stride, int width) {
    v_sse2(dstv, src, scratch, stride, width);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_h_mmxext(uint8_t *dsth, const uint8_t *src, int width) {
    h_mmxext(dsth, src, width);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_h_sse2(uint8_t *dsth, const uint8_t *src, int width) {
    h_sse2(dsth, src, width);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_c_mmxext(uint8_t *dstc, const int16_t *scratch, int width) {
    c_mmxext(dstc, scratch, width);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_c_sse2(uint8_t *dstc, const int16_t *scratch, int width) {
    c_aligned<ShiftOr>(dstc, scratch, width);
}
OVIX_TARGET("ssse3")
void ovix_hpel_filter_c_ssse3(uint8_t *dstc, const int16_t *scratch, int width) {
    c_aligned<Align>(dstc, scratch, width);
}

OVIX_TARGET("sse2")
void ovix_hpel_filter_mmxext(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                             int width, int height) {
    hpel_drive<8, MmxextKernels>(dsth, dstv, dstc, src, stride, width, height);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_sse2_amd(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                               int width, int height) {
    hpel_drive<16, Sse2AmdKernels>(dsth, dstv, dstc, src, stride, width, height);
}
OVIX_TARGET("sse2")
void ovix_hpel_filter_sse2(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                           int width, int height) {
    hpel_drive<16, Sse2Kernels>(dsth, dstv, dstc, src, stride, width, height);
}
OVIX_TARGET("ssse3")
void ovix_hpel_filter_ssse3(uint8_t *dsth, uint8_t *dstv, uint8_t *dstc, const uint8_t *src, int stride,
                            int width, int height) {
    hpel_drive<16, Ssse3Kernels>(dsth, dstv, dstc, src, stride, width, height);
}
