// SIMD edge filters of the loop filter. Every sample stays a byte: comparisons, averages, clips and
// updates use unsigned saturating byte arithmetic and rounding averages, one lane per line across
// the edge, all lines of an edge in one pass without branches.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/deblock.h"

namespace {

inline __m128i load16(const uint8_t *p) {
    return _mm_load_si128((const __m128i *)p);
}
inline void store16(uint8_t *p, __m128i v) {
    _mm_store_si128((__m128i *)p, v);
}
inline __m128i load8(const uint8_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}
inline void store8(uint8_t *p, __m128i v) {
    _mm_storel_epi64((__m128i *)p, v);
}
inline void store8_high(uint8_t *p, __m128i v) {
    _mm_storeh_pi((__m64 *)p, _mm_castsi128_ps(v));
}

inline __m128i bytes(int v) {
    return _mm_set1_epi8((char)v);
}

// Lanes with m set take a, the others b.
inline __m128i select(__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}

inline __m128i abs_diff(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Nonzero in the lanes where |a - b| > limit.
inline __m128i excess(__m128i a, __m128i b, __m128i limit) {
    return _mm_subs_epu8(abs_diff(a, b), limit);
}

// All-ones in the lanes where |a - b| <= limit, that is |a - b| < limit + 1.
inline __m128i within(__m128i a, __m128i b, __m128i limit) {
    return _mm_cmpeq_epi8(excess(a, b, limit), _mm_setzero_si128());
}

// The thresholds less one; a threshold of 0 cannot be written so, and the kernels do not get here
// with one.
struct Limits {
    __m128i alpha, beta;
    Limits(int alpha_, int beta_) : alpha(bytes(alpha_ - 1)), beta(bytes(beta_ - 1)) {}
};

// The lines that the filter changes: |p0 - q0| < alpha, |p1 - p0| < beta and |q1 - q0| < beta.
inline __m128i filter_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, const Limits &lim) {
    __m128i e = _mm_or_si128(excess(p0, q0, lim.alpha),
                             _mm_or_si128(excess(p1, p0, lim.beta), excess(q1, q0, lim.beta)));
    return _mm_cmpeq_epi8(e, _mm_setzero_si128());
}

// (a + b) >> 1: the rounding average less the bit it rounded up.
inline __m128i avg_floor(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), bytes(1)));
}

// The four tc0 bytes, each spread over the lanes of its group of lines.
inline __m128i spread4(const int8_t *tc0) {
    __m128i t = _mm_loadu_si32(tc0);
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(t, t), _mm_unpacklo_epi8(t, t));
}
inline __m128i spread2(const int8_t *tc0) {
    __m128i t = _mm_loadu_si32(tc0);
    return _mm_unpacklo_epi8(t, t);
}

// p0 and q0 moved by d = (4 (q0 - p0) + (p1 - q1) + 4) >> 3, clipped to t per lane. d is built as
// d + 161 from four rounding averages: 128 + ((p1 - q1) >> 1), then 66 + ((p1 - q1) >> 2), then
// with the parity of q0 - p0 that average has to take, plus 128 + ((q0 - p0) >> 1). The sum
// saturates only for d above 94, beyond every t.
inline void apply_delta(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i t) {
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i d = _mm_avg_epu8(_mm_xor_si128(q1, ones), p1);
    d = _mm_avg_epu8(d, bytes(3));
    d = _mm_avg_epu8(d, _mm_and_si128(_mm_xor_si128(p0, q0), bytes(1)));
    d = _mm_adds_epu8(d, _mm_avg_epu8(_mm_xor_si128(p0, ones), q0));
    const __m128i bias = bytes(161);
    const __m128i pos = _mm_min_epu8(_mm_subs_epu8(d, bias), t);
    const __m128i neg = _mm_min_epu8(_mm_subs_epu8(bias, d), t);
    p0 = _mm_adds_epu8(_mm_subs_epu8(p0, neg), pos);
    q0 = _mm_adds_epu8(_mm_subs_epu8(q0, pos), neg);
}

// p1 (or q1) moved towards (x2 + m) >> 1 by at most c; lanes with c 0 keep it.
inline __m128i luma_side(__m128i x2, __m128i x1, __m128i m, __m128i c) {
    const __m128i target = avg_floor(x2, m);
    return _mm_min_epu8(_mm_max_epu8(target, _mm_subs_epu8(x1, c)), _mm_adds_epu8(x1, c));
}

// Normal luma filter of a horizontal edge, 16 columns, on aligned lines.
inline void luma_normal(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0) {
    const __m128i p2 = load16(pix - 3 * stride);
    const __m128i p1 = load16(pix - 2 * stride);
    __m128i p0 = load16(pix - stride);
    __m128i q0 = load16(pix);
    const __m128i q1 = load16(pix + stride);
    const __m128i q2 = load16(pix + 2 * stride);
    const Limits lim(alpha, beta);

    const __m128i tc = spread4(tc0);
    // Groups with tc0 -1 are not filtered.
    const __m128i mask =
        _mm_and_si128(filter_mask(p1, p0, q0, q1, lim), _mm_cmpgt_epi8(tc, _mm_set1_epi8(-1)));
    const __m128i c = _mm_and_si128(tc, mask);
    const __m128i ap = _mm_and_si128(mask, within(p2, p0, lim.beta));
    const __m128i aq = _mm_and_si128(mask, within(q2, q0, lim.beta));
    // c plus one for each side whose second sample moves.
    const __m128i t = _mm_sub_epi8(_mm_sub_epi8(c, ap), aq);
    const __m128i m = _mm_avg_epu8(p0, q0);

    store16(pix - 2 * stride, luma_side(p2, p1, m, _mm_and_si128(c, ap)));
    store16(pix + stride, luma_side(q2, q1, m, _mm_and_si128(c, aq)));
    apply_delta(p1, p0, q0, q1, t);
    store16(pix - stride, p0);
    store16(pix, q0);
}

// 1 in the lanes where bit 0 of r differs from bit k of the wrapped byte sum s.
inline __m128i parity_miss(__m128i r, __m128i s, int k) {
    return _mm_and_si128(_mm_xor_si128(r, _mm_srli_epi16(s, k)), bytes(1));
}

// (a + b + c + d + 2) >> 2 from ab = avg(a, b), cd = avg(c, d) and s = a + b + c + d + 2 in
// wrapped bytes: the average of the averages overshoots by at most one, and bit 2 of s is bit 0 of
// the exact value.
inline __m128i round4(__m128i ab, __m128i cd, __m128i s) {
    const __m128i r = _mm_avg_epu8(ab, cd);
    return _mm_sub_epi8(r, parity_miss(r, s, 2));
}

// The strong values of one side: x0 to x2 are its samples outward from the edge, x3 the one beyond,
// y0 and y1 the first two on the other side; m = avg(x0, y0) and s0 = x0 + y0 + 2 (in wrapped
// bytes) are shared by both sides.
struct Strong {
    __m128i x0, x1, x2;
};

inline Strong strong_side(__m128i x3, __m128i x2, __m128i x1, __m128i y1, __m128i m, __m128i s0) {
    Strong s;
    const __m128i t = _mm_add_epi8(x1, s0);
    const __m128i s4 = _mm_add_epi8(x2, t);
    // (x2 + x1 + x0 + y0 + 2) >> 2
    s.x1 = round4(_mm_avg_epu8(x2, x1), m, s4);
    // (x2 + 2 x1 + 2 x0 + 2 y0 + y1 + 4) >> 3 is the same with (x2 + y1) >> 1 for x2, exactly: the
    // half dropped there cannot carry past a multiple of 4.
    const __m128i h = avg_floor(x2, y1);
    s.x0 = round4(_mm_avg_epu8(h, x1), m, _mm_add_epi8(h, t));
    // (2 x3 + 3 x2 + x1 + x0 + y0 + 4) >> 3: the floor average of avg(x3, x2) and the new x1 falls
    // short by at most one; bit 3 of the wrapped byte sum plus 4 is bit 0 of the exact value.
    const __m128i g = avg_floor(_mm_avg_epu8(x3, x2), s.x1);
    __m128i sum = _mm_add_epi8(x3, x2);
    sum = _mm_add_epi8(_mm_add_epi8(sum, sum), _mm_add_epi8(s4, bytes(2)));
    s.x2 = _mm_add_epi8(g, parity_miss(g, sum, 3));
    return s;
}

// (2 x1 + x0 + y1 + 2) >> 2: x0' of the weak filters.
inline __m128i weak(__m128i x1, __m128i x0, __m128i y1) {
    return _mm_avg_epu8(x1, avg_floor(x0, y1));
}

// Intra luma filter of a horizontal edge, 16 columns, on aligned lines.
inline void luma_intra(uint8_t *pix, int stride, int alpha, int beta) {
    const __m128i p3 = load16(pix - 4 * stride);
    const __m128i p2 = load16(pix - 3 * stride);
    const __m128i p1 = load16(pix - 2 * stride);
    const __m128i p0 = load16(pix - stride);
    const __m128i q0 = load16(pix);
    const __m128i q1 = load16(pix + stride);
    const __m128i q2 = load16(pix + 2 * stride);
    const __m128i q3 = load16(pix + 3 * stride);
    const Limits lim(alpha, beta);

    const __m128i mask = filter_mask(p1, p0, q0, q1, lim);
    // |p0 - q0| < (alpha >> 2) + 2
    const __m128i strong = _mm_and_si128(mask, within(p0, q0, bytes((alpha >> 2) + 1)));
    const __m128i sp = _mm_and_si128(strong, within(p2, p0, lim.beta));
    const __m128i sq = _mm_and_si128(strong, within(q2, q0, lim.beta));
    const __m128i m = _mm_avg_epu8(p0, q0), s0 = _mm_add_epi8(_mm_add_epi8(p0, q0), bytes(2));
    const Strong ps = strong_side(p3, p2, p1, q1, m, s0);
    const Strong qs = strong_side(q3, q2, q1, p1, m, s0);

    store16(pix - 3 * stride, select(sp, ps.x2, p2));
    store16(pix - 2 * stride, select(sp, ps.x1, p1));
    store16(pix - stride, select(sp, ps.x0, select(mask, weak(p1, p0, q1), p0)));
    store16(pix, select(sq, qs.x0, select(mask, weak(q1, q0, p1), q0)));
    store16(pix + stride, select(sq, qs.x1, q1));
    store16(pix + 2 * stride, select(sq, qs.x2, q2));
}

// Chroma cores on 8 lanes: p0 and q0 are replaced by their filtered values.
inline void chroma_normal_core(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta,
                               const int8_t *tc0) {
    const __m128i mask = filter_mask(p1, p0, q0, q1, Limits(alpha, beta));
    apply_delta(p1, p0, q0, q1, _mm_and_si128(spread2(tc0), mask));
}

inline void chroma_intra_core(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta) {
    const __m128i mask = filter_mask(p1, p0, q0, q1, Limits(alpha, beta));
    const __m128i p0f = weak(p1, p0, q1);
    const __m128i q0f = weak(q1, q0, p1);
    p0 = select(mask, p0f, p0);
    q0 = select(mask, q0f, q0);
}

// Transposes. Rows of a vertical edge become lines, one register per column across the edge.

// 16 rows of 8 bytes into 8 columns of 16, as two 8 x 8 halves. After the byte and word
// interleaves, d[2k] and d[2k + 1] hold rows 4k to 4k + 3 of columns 0-3 and 4-7, a doubleword per
// column; after the doubleword interleaves, w[4h + j] holds rows 8h to 8h + 7 of columns 2j and
// 2j + 1, a quadword per column.
inline void transpose_16x8(const uint8_t *src, int stride, __m128i col[8]) {
    __m128i w[8], d[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
        w[i] = _mm_unpacklo_epi8(load8(src + 2 * i * stride), load8(src + (2 * i + 1) * stride));
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) {
        d[i] = _mm_unpacklo_epi16(w[i], w[i + 1]);
        d[i + 1] = _mm_unpackhi_epi16(w[i], w[i + 1]);
    }
#pragma GCC unroll 16
    for (int h = 0; h < 2; h++) {
        const __m128i *q = d + 4 * h;
        w[4 * h + 0] = _mm_unpacklo_epi32(q[0], q[2]);
        w[4 * h + 1] = _mm_unpackhi_epi32(q[0], q[2]);
        w[4 * h + 2] = _mm_unpacklo_epi32(q[1], q[3]);
        w[4 * h + 3] = _mm_unpackhi_epi32(q[1], q[3]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 4; j++) {
        col[2 * j] = _mm_unpacklo_epi64(w[j], w[4 + j]);
        col[2 * j + 1] = _mm_unpackhi_epi64(w[j], w[4 + j]);
    }
}

// The doublewords of v into four rows.
inline void store_rows4(uint8_t *dst, int stride, __m128i v) {
#pragma GCC unroll 16
    for (int r = 0; r < 4; r++) {
        _mm_storeu_si32(dst + r * stride, v);
        v = _mm_srli_si128(v, 4);
    }
}

// 4 columns of n lanes back into n rows of 4 bytes (n 8 or 16).
template <int N>
inline void store_columns4(uint8_t *dst, int stride, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
    const __m128i a = _mm_unpacklo_epi8(c0, c1), b = _mm_unpacklo_epi8(c2, c3);
    store_rows4(dst, stride, _mm_unpacklo_epi16(a, b));
    store_rows4(dst + 4 * stride, stride, _mm_unpackhi_epi16(a, b));
    if constexpr (N == 16) {
        const __m128i e = _mm_unpackhi_epi8(c0, c1), f = _mm_unpackhi_epi8(c2, c3);
        store_rows4(dst + 8 * stride, stride, _mm_unpacklo_epi16(e, f));
        store_rows4(dst + 12 * stride, stride, _mm_unpackhi_epi16(e, f));
    }
}

// 8 columns of 16 lanes back into 16 rows of 8 bytes. After the byte interleaves, w[2i + h] holds
// columns 2i and 2i + 1 of rows 8h to 8h + 7, a word per row; after the word interleaves,
// d[4h + k] holds rows 8h + 4 (k & 1) to 8h + 4 (k & 1) + 3 of columns 0-3 (k < 2) or 4-7, a
// doubleword per row.
inline void store_columns8(uint8_t *dst, int stride, const __m128i col[8]) {
    __m128i w[8], d[8];
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        w[2 * i] = _mm_unpacklo_epi8(col[2 * i], col[2 * i + 1]);
        w[2 * i + 1] = _mm_unpackhi_epi8(col[2 * i], col[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int h = 0; h < 2; h++) {
        d[4 * h + 0] = _mm_unpacklo_epi16(w[h], w[2 + h]);
        d[4 * h + 1] = _mm_unpackhi_epi16(w[h], w[2 + h]);
        d[4 * h + 2] = _mm_unpacklo_epi16(w[4 + h], w[6 + h]);
        d[4 * h + 3] = _mm_unpackhi_epi16(w[4 + h], w[6 + h]);
    }
#pragma GCC unroll 16
    for (int h = 0; h < 2; h++)
#pragma GCC unroll 16
        for (int k = 0; k < 2; k++) {
            uint8_t *row = dst + (8 * h + 4 * k) * stride;
            const __m128i lo = _mm_unpacklo_epi32(d[4 * h + k], d[4 * h + 2 + k]);
            const __m128i hi = _mm_unpackhi_epi32(d[4 * h + k], d[4 * h + 2 + k]);
            store8(row, lo);
            store8_high(row + stride, lo);
            store8(row + 2 * stride, hi);
            store8_high(row + 3 * stride, hi);
        }
}

// 8 rows of 4 bytes into 4 columns of 8 lanes.
inline void transpose_8x4(const uint8_t *src, int stride, __m128i col[4]) {
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++)
        w[i] = _mm_unpacklo_epi8(_mm_loadu_si32(src + 2 * i * stride),
                                 _mm_loadu_si32(src + (2 * i + 1) * stride));
    const __m128i lo = _mm_unpacklo_epi16(w[0], w[1]), hi = _mm_unpacklo_epi16(w[2], w[3]);
    const __m128i c01 = _mm_unpacklo_epi32(lo, hi), c23 = _mm_unpackhi_epi32(lo, hi);
    col[0] = c01;
    col[1] = _mm_unpackhi_epi64(c01, c01);
    col[2] = c23;
    col[3] = _mm_unpackhi_epi64(c23, c23);
}

}  // namespace

// Each kernel equals the portable filter of its slot. With alpha or beta 0 nothing is filtered,
// and the kernels return before touching a sample.

OVIX_TARGET("sse2")
void ovix_deblock_v_luma_sse2(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    if (!alpha || !beta)
        return;
    luma_normal(pix, stride, alpha, beta, tc0);
}

// Columns -4 to 3 are read, columns -2 to 1 written.
OVIX_TARGET("sse2")
void ovix_deblock_h_luma_sse2(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    if (!alpha || !beta)
        return;
    __m128i col[8];
    transpose_16x8(pix - 4, stride, col);
    alignas(16) uint8_t lines[6 * 16];
#pragma GCC unroll 16
    for (int i = 0; i < 6; i++)
        store16(lines + 16 * i, col[i + 1]);
    luma_normal(lines + 3 * 16, 16, alpha, beta, tc0);
    store_columns4<16>(pix - 2, stride, load16(lines + 16), load16(lines + 32), load16(lines + 48),
                       load16(lines + 64));
}

OVIX_TARGET("sse2")
void ovix_deblock_v_luma_intra_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    if (!alpha || !beta)
        return;
    luma_intra(pix, stride, alpha, beta);
}

// Columns -4 to 3 are read and rewritten; only columns -3 to 2 can change.
OVIX_TARGET("sse2")
void ovix_deblock_h_luma_intra_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    if (!alpha || !beta)
        return;
    __m128i col[8];
    transpose_16x8(pix - 4, stride, col);
    alignas(16) uint8_t lines[8 * 16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
        store16(lines + 16 * i, col[i]);
    luma_intra(lines + 4 * 16, 16, alpha, beta);
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
        col[i] = load16(lines + 16 * i);
    store_columns8(pix - 4, stride, col);
}

OVIX_TARGET("sse2")
void ovix_deblock_v_chroma_mmxext(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    if (!alpha || !beta)
        return;
    __m128i p0 = load8(pix - stride), q0 = load8(pix);
    chroma_normal_core(load8(pix - 2 * stride), p0, q0, load8(pix + stride), alpha, beta, tc0);
    store8(pix - stride, p0);
    store8(pix, q0);
}

// Columns -2 to 1 are read and rewritten.
OVIX_TARGET("sse2")
void ovix_deblock_h_chroma_mmxext(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    if (!alpha || !beta)
        return;
    __m128i c[4];
    transpose_8x4(pix - 2, stride, c);
    chroma_normal_core(c[0], c[1], c[2], c[3], alpha, beta, tc0);
    store_columns4<8>(pix - 2, stride, c[0], c[1], c[2], c[3]);
}

OVIX_TARGET("sse2")
void ovix_deblock_v_chroma_intra_mmxext(uint8_t *pix, int stride, int alpha, int beta) {
    if (!alpha || !beta)
        return;
    __m128i p0 = load8(pix - stride), q0 = load8(pix);
    chroma_intra_core(load8(pix - 2 * stride), p0, q0, load8(pix + stride), alpha, beta);
    store8(pix - stride, p0);
    store8(pix, q0);
}

// Columns -2 to 1 are read and rewritten.
OVIX_TARGET("sse2")
void ovix_deblock_h_chroma_intra_mmxext(uint8_t *pix, int stride, int alpha, int beta) {
    if (!alpha || !beta)
        return;
    __m128i c[4];
    transpose_8x4(pix - 2, stride, c);
    chroma_intra_core(c[0], c[1], c[2], c[3], alpha, beta);
    store_columns4<8>(pix - 2, stride, c[0], c[1], c[2], c[3]);
}
