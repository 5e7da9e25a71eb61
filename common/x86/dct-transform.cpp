// SIMD transforms on 16-bit lanes. The 4x4 forms keep one block in the low four lanes of each
// register (the MMX-level forms) or two side-by-side blocks in the two halves (the SSE2 8x8-area
// forms); the 8x8 forms keep a whole block in eight registers between their passes.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/dct.h"
#include "common/x86/pixel-hadamard.h"

namespace {

inline __m128i add(__m128i a, __m128i b) {
    return _mm_add_epi16(a, b);
}
inline __m128i sub(__m128i a, __m128i b) {
    return _mm_sub_epi16(a, b);
}
template <int N>
inline __m128i sra(__m128i a) {
    return _mm_srai_epi16(a, N);
}

// W = 4 or 8 pixels of one row.
template <int W>
inline __m128i load_row(const uint8_t *p) {
    if constexpr (W == 4)
        return _mm_loadu_si32(p);
    else
        return _mm_loadl_epi64((const __m128i *)p);
}
template <int W>
inline void store_row(uint8_t *p, __m128i v) {
    if constexpr (W == 4)
        _mm_storeu_si32(p, v);
    else
        _mm_storel_epi64((__m128i *)p, v);
}

// Source minus reconstruction over W pixels, widened to 16 bits.
template <int W>
inline __m128i diff_row(const uint8_t *fenc, const uint8_t *fdec) {
    const __m128i zero = _mm_setzero_si128();
    return sub(_mm_unpacklo_epi8(load_row<W>(fenc), zero), _mm_unpacklo_epi8(load_row<W>(fdec), zero));
}

// Adds a residual row to W reconstruction pixels: saturated to 16 bits, then to 0..255, which
// equals clipping the exact sum for any 16-bit residual.
template <int W>
inline void add_row(uint8_t *fdec, __m128i residual) {
    __m128i p = _mm_adds_epi16(_mm_unpacklo_epi8(load_row<W>(fdec), _mm_setzero_si128()), residual);
    store_row<W>(fdec, _mm_packus_epi16(p, p));
}

// Transposes the 4x4 block held in the low halves of four row vectors.
inline void transpose4x4(__m128i *v) {
    __m128i a = _mm_unpacklo_epi16(v[0], v[1]), b = _mm_unpacklo_epi16(v[2], v[3]);
    __m128i c01 = _mm_unpacklo_epi32(a, b), c23 = _mm_unpackhi_epi32(a, b);
    v[0] = c01;
    v[1] = _mm_unpackhi_epi64(c01, c01);
    v[2] = c23;
    v[3] = _mm_unpackhi_epi64(c23, c23);
}

template <int W>
inline void transpose_4rows(__m128i *v) {
    if constexpr (W == 4)
        transpose4x4(v);
    else
        pixel_x86::transpose4x4x2(v);
}

// The 1-D transforms across registers, lane by lane, with the equations of the portable forms.
inline void fdct4(__m128i *v) {
    __m128i t0 = add(v[0], v[3]), t1 = add(v[1], v[2]), t2 = sub(v[0], v[3]), t3 = sub(v[1], v[2]);
    v[0] = add(t0, t1);
    v[1] = add(add(t2, t2), t3);
    v[2] = sub(t0, t1);
    v[3] = sub(t2, add(t3, t3));
}

inline void idct4(__m128i *v) {
    __m128i e0 = add(v[0], v[2]), e1 = sub(v[0], v[2]);
    __m128i e2 = sub(sra<1>(v[1]), v[3]), e3 = add(v[1], sra<1>(v[3]));
    v[0] = add(e0, e3);
    v[1] = add(e1, e2);
    v[2] = sub(e1, e2);
    v[3] = sub(e0, e3);
}

inline void fdct8(__m128i *v) {
    __m128i s07 = add(v[0], v[7]), s16 = add(v[1], v[6]), s25 = add(v[2], v[5]), s34 = add(v[3], v[4]);
    __m128i d07 = sub(v[0], v[7]), d16 = sub(v[1], v[6]), d25 = sub(v[2], v[5]), d34 = sub(v[3], v[4]);
    __m128i a0 = add(s07, s34), a1 = add(s16, s25), a2 = sub(s07, s34), a3 = sub(s16, s25);
    __m128i a4 = add(add(d16, d25), add(d07, sra<1>(d07)));
    __m128i a5 = sub(sub(d07, d34), add(d25, sra<1>(d25)));
    __m128i a6 = sub(add(d07, d34), add(d16, sra<1>(d16)));
    __m128i a7 = add(sub(d16, d25), add(d34, sra<1>(d34)));
    v[0] = add(a0, a1);
    v[1] = add(a4, sra<2>(a7));
    v[2] = add(a2, sra<1>(a3));
    v[3] = add(a5, sra<2>(a6));
    v[4] = sub(a0, a1);
    v[5] = sub(a6, sra<2>(a5));
    v[6] = sub(sra<1>(a2), a3);
    v[7] = sub(sra<2>(a4), a7);
}

inline void idct8(__m128i *v) {
    __m128i e0 = add(v[0], v[4]), e2 = sub(v[0], v[4]);
    __m128i e1 = sub(sub(v[5], v[3]), add(v[7], sra<1>(v[7])));
    __m128i e3 = sub(add(v[1], v[7]), add(v[3], sra<1>(v[3])));
    __m128i e5 = add(sub(v[7], v[1]), add(v[5], sra<1>(v[5])));
    __m128i e7 = add(add(v[3], v[5]), add(v[1], sra<1>(v[1])));
    __m128i e4 = sub(sra<1>(v[2]), v[6]), e6 = add(v[2], sra<1>(v[6]));
    __m128i f0 = add(e0, e6), f1 = add(e1, sra<2>(e7)), f2 = add(e2, e4), f3 = add(e3, sra<2>(e5));
    __m128i f4 = sub(e2, e4), f5 = sub(sra<2>(e3), e5), f6 = sub(e0, e6), f7 = sub(e7, sra<2>(e1));
    v[0] = add(f0, f7);
    v[1] = add(f2, f5);
    v[2] = add(f4, f3);
    v[3] = add(f6, f1);
    v[4] = sub(f6, f1);
    v[5] = sub(f4, f3);
    v[6] = sub(f2, f5);
    v[7] = sub(f0, f7);
}

// One 4x4 block (W = 4) or two side by side (W = 8, the right one's coefficients 16 further on).
// Every intermediate of 8-bit differences fits 16 bits, so the order of the passes is free.
template <int W>
inline void sub4_rows(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    __m128i v[4];
    #pragma GCC unroll 4
    for (int y = 0; y < 4; y++)
        v[y] = diff_row<W>(fenc + y * ENC_STRIDE, fdec + y * REC_STRIDE);
    fdct4(v);
    transpose_4rows<W>(v);
    fdct4(v);
    // v[u] holds the four vertical frequencies of horizontal frequency u, for each block.
    _mm_storeu_si128((__m128i *)dct, _mm_unpacklo_epi64(v[0], v[1]));
    _mm_storeu_si128((__m128i *)(dct + 8), _mm_unpacklo_epi64(v[2], v[3]));
    if constexpr (W == 8) {
        _mm_storeu_si128((__m128i *)(dct + 16), _mm_unpackhi_epi64(v[0], v[1]));
        _mm_storeu_si128((__m128i *)(dct + 24), _mm_unpackhi_epi64(v[2], v[3]));
    }
}

template <int W>
inline void add4_rows(uint8_t *fdec, const int16_t *dct) {
    __m128i v[4];
    if constexpr (W == 4) {
        #pragma GCC unroll 4
        for (int u = 0; u < 4; u++)
            v[u] = _mm_loadl_epi64((const __m128i *)(dct + 4 * u));
    } else {
        __m128i l01 = _mm_loadu_si128((const __m128i *)dct),
                l23 = _mm_loadu_si128((const __m128i *)(dct + 8));
        __m128i r01 = _mm_loadu_si128((const __m128i *)(dct + 16));
        __m128i r23 = _mm_loadu_si128((const __m128i *)(dct + 24));
        v[0] = _mm_unpacklo_epi64(l01, r01);
        v[1] = _mm_unpackhi_epi64(l01, r01);
        v[2] = _mm_unpacklo_epi64(l23, r23);
        v[3] = _mm_unpackhi_epi64(l23, r23);
    }
    idct4(v);
    transpose_4rows<W>(v);
    // The vertical DC reaches every output of the second pass with weight 1.
    v[0] = add(v[0], _mm_set1_epi16(32));
    idct4(v);
    #pragma GCC unroll 4
    for (int y = 0; y < 4; y++)
        add_row<W>(fdec + y * REC_STRIDE, sra<6>(v[y]));
}

// Columns first, as the portable form: its shifts make the order part of the result.
inline void sub8x8_dct8(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    __m128i v[8];
    #pragma GCC unroll 8
    for (int y = 0; y < 8; y++)
        v[y] = diff_row<8>(fenc + y * ENC_STRIDE, fdec + y * REC_STRIDE);
    fdct8(v);
    pixel_x86::transpose8x8(v);
    fdct8(v);
    #pragma GCC unroll 8
    for (int u = 0; u < 8; u++)
        _mm_store_si128((__m128i *)(dct + 8 * u), v[u]);
}

// Along the horizontal frequencies first, as the portable form; the rounding 32 enters with the
// vertical DC of the second pass, where the portable form adds it to the DC coefficient (neither
// is ever shifted).
inline void add8x8_idct8(uint8_t *fdec, const int16_t *dct) {
    __m128i v[8];
    #pragma GCC unroll 8
    for (int u = 0; u < 8; u++)
        v[u] = _mm_load_si128((const __m128i *)(dct + 8 * u));
    idct8(v);
    pixel_x86::transpose8x8(v);
    v[0] = add(v[0], _mm_set1_epi16(32));
    idct8(v);
    #pragma GCC unroll 8
    for (int y = 0; y < 8; y++)
        add_row<8>(fdec + y * REC_STRIDE, sra<6>(v[y]));
}

// Pixel offsets of quadrant q of an area 2n pixels wide; its coefficients follow those of the
// quadrants before it.
constexpr int fenc_quadrant(int q, int n) {
    return (q >> 1) * n * ENC_STRIDE + (q & 1) * n;
}
constexpr int fdec_quadrant(int q, int n) {
    return (q >> 1) * n * REC_STRIDE + (q & 1) * n;
}

template <ovix_sub_dct_fn SUB, int N, int C>
inline void sub_quadrants(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    #pragma GCC unroll 4
    for (int q = 0; q < 4; q++)
        SUB(dct + C * q, fenc + fenc_quadrant(q, N), fdec + fdec_quadrant(q, N));
}

template <ovix_add_idct_fn ADD, int N, int C>
inline void add_quadrants(uint8_t *fdec, int16_t *dct) {
    #pragma GCC unroll 4
    for (int q = 0; q < 4; q++)
        ADD(fdec + fdec_quadrant(q, N), dct + C * q);
}

// The second pass of the forward luma DC transform for two horizontal frequencies, the four
// vertical positions of each in one half of p: the Hadamard sums in 32-bit lanes, where they
// cannot overflow, then plus 1, halved and cut to 16 bits as the portable form does. Returns the
// four vertical frequencies of the first, then of the second.
inline __m128i dc_columns(__m128i p) {
    const __m128i sums = _mm_set1_epi16(1), diffs = _mm_set_epi16(-1, 1, -1, 1, -1, 1, -1, 1);
    __m128 pairs = _mm_castsi128_ps(_mm_madd_epi16(p, sums));                                 // t0 t2 t0' t2'
    __m128 halves = _mm_castsi128_ps(_mm_madd_epi16(p, diffs));                               // t1 t3 t1' t3'
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(pairs, halves, _MM_SHUFFLE(2, 0, 2, 0)));  // t0 t0' t1 t1'
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(pairs, halves, _MM_SHUFFLE(3, 1, 3, 1)));   // t2 t2' t3 t3'
    even = _mm_add_epi32(even, _mm_set1_epi32(1));  // every output holds t0 or t1 once
    __m128i s = _mm_add_epi32(even, odd);           // out0 out0' out3 out3'
    __m128i d = _mm_sub_epi32(even, odd);           // out1 out1' out2 out2'
    __m128i lo = _mm_unpacklo_epi32(s, d);          // out0 out1 out0' out1'
    __m128i hi = _mm_unpackhi_epi32(s, d);          // out3 out2 out3' out2'
    hi = _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1));
    // Bits 1 to 16 of each sum, sign-extended: the low 16 bits of the sum shifted right by 1.
    __m128i first = _mm_srai_epi32(_mm_slli_epi32(_mm_unpacklo_epi64(lo, hi), 15), 16);
    __m128i second = _mm_srai_epi32(_mm_slli_epi32(_mm_unpackhi_epi64(lo, hi), 15), 16);
    return _mm_packs_epi32(first, second);
}

// 1-D Hadamard across registers in the row order (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1).
inline void hadamard4(__m128i *v) {
    __m128i t0 = add(v[0], v[1]), t1 = sub(v[0], v[1]), t2 = add(v[2], v[3]), t3 = sub(v[2], v[3]);
    v[0] = add(t0, t2);
    v[1] = sub(t0, t2);
    v[2] = sub(t1, t3);
    v[3] = add(t1, t3);
}

}  // namespace

OVIX_TARGET("sse2")
void ovix_sub4x4_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub4_rows<4>(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add4x4_idct_mmx(uint8_t *fdec, int16_t *dct) {
    add4_rows<4>(fdec, dct);
}

OVIX_TARGET("sse2")
void ovix_sub8x8_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<ovix_sub4x4_dct_mmx, 4, 16>(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add8x8_idct_mmx(uint8_t *fdec, int16_t *dct) {
    add_quadrants<ovix_add4x4_idct_mmx, 4, 16>(fdec, dct);
}

OVIX_TARGET("sse2")
void ovix_sub16x16_dct_mmx(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<ovix_sub8x8_dct_mmx, 8, 64>(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add16x16_idct_mmx(uint8_t *fdec, int16_t *dct) {
    add_quadrants<ovix_add8x8_idct_mmx, 8, 64>(fdec, dct);
}

// Exact for every input: the first pass (along each row) wraps to 16 bits as the portable one
// truncates, the second keeps its sums in 32 bits until the halving.
OVIX_TARGET("sse2")
void ovix_dct4x4dc_mmx(int16_t *d) {
    __m128i v[4];
    #pragma GCC unroll 4
    for (int y = 0; y < 4; y++)
        v[y] = _mm_loadl_epi64((const __m128i *)(d + 4 * y));
    transpose4x4(v);
    hadamard4(v);  // v[u]: the rows' frequency u, one lane per row
    _mm_storeu_si128((__m128i *)d, dc_columns(_mm_unpacklo_epi64(v[0], v[1])));
    _mm_storeu_si128((__m128i *)(d + 8), dc_columns(_mm_unpacklo_epi64(v[2], v[3])));
}

// Adds and subtracts only, so 16-bit lanes give the portable result for every input.
OVIX_TARGET("sse2")
void ovix_idct4x4dc_mmx(int16_t *d) {
    __m128i v[4];
    #pragma GCC unroll 4
    for (int u = 0; u < 4; u++)
        v[u] = _mm_loadl_epi64((const __m128i *)(d + 4 * u));
    hadamard4(v);
    transpose4x4(v);
    hadamard4(v);
    _mm_storeu_si128((__m128i *)d, _mm_unpacklo_epi64(v[0], v[1]));
    _mm_storeu_si128((__m128i *)(d + 8), _mm_unpacklo_epi64(v[2], v[3]));
}

// Two 8x4 halves, each the two side-by-side 4x4 blocks of its four rows.
OVIX_TARGET("sse2")
void ovix_sub8x8_dct_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub4_rows<8>(dct, fenc, fdec);
    sub4_rows<8>(dct + 32, fenc + 4 * ENC_STRIDE, fdec + 4 * REC_STRIDE);
}

OVIX_TARGET("sse2")
void ovix_add8x8_idct_sse2(uint8_t *fdec, int16_t *dct) {
    add4_rows<8>(fdec, dct);
    add4_rows<8>(fdec + 4 * REC_STRIDE, dct + 32);
}

OVIX_TARGET("sse2")
void ovix_sub16x16_dct_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<ovix_sub8x8_dct_sse2, 8, 64>(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add16x16_idct_sse2(uint8_t *fdec, int16_t *dct) {
    add_quadrants<ovix_add8x8_idct_sse2, 8, 64>(fdec, dct);
}

OVIX_TARGET("sse2")
void ovix_sub8x8_dct8_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub8x8_dct8(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add8x8_idct8_sse2(uint8_t *fdec, int16_t *dct) {
    add8x8_idct8(fdec, dct);
}

OVIX_TARGET("sse2")
void ovix_sub16x16_dct8_sse2(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<ovix_sub8x8_dct8_sse2, 8, 64>(dct, fenc, fdec);
}

OVIX_TARGET("sse2")
void ovix_add16x16_idct8_sse2(uint8_t *fdec, int16_t *dct) {
    add_quadrants<ovix_add8x8_idct8_sse2, 8, 64>(fdec, dct);
}
