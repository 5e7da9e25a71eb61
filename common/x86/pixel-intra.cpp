// Three-mode intra scorers: the SATD (or SA8D) of the vertical, horizontal and DC predictions of a
// block from one transform of the source. The prediction of each of these modes has only a few
// non-zero Hadamard coefficients, so the transform of source minus prediction is the source
// transform with those coefficients reduced.
#include <immintrin.h>

#include "common/common.h"
#include "common/x86/pixel-hadamard.h"
#include "common/x86/pixel.h"

namespace {

using namespace pixel_x86;

// The 1-D Hadamard of N scalars, with the butterfly network (and so the output order) of the
// vector transform.
template <int N>
void hadamard_scalar(int *v) {
    for (int step = N / 2; step; step /= 2)
        #pragma GCC unroll 16
        for (int i = 0; i < N; i++)
            if (!(i & step)) {
                int a = v[i], b = v[i + step];
                v[i] = a + b;
                v[i + step] = a - b;
            }
}

inline __m128i widen(__m128i bytes) {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

enum { MODE_V, MODE_H, MODE_DC };

// Adds |V[u] - P[u]| of the four horizontal frequencies into acc, pairwise with saturation.
template <class Ops>
inline __m128i add_abs4(__m128i acc, const __m128i *v, const __m128i *p) {
    __m128i a = _mm_adds_epu16(Ops::abs16(_mm_sub_epi16(v[0], p[0])), Ops::abs16(_mm_sub_epi16(v[1], p[1])));
    __m128i b = _mm_adds_epu16(Ops::abs16(_mm_sub_epi16(v[2], p[2])), Ops::abs16(_mm_sub_epi16(v[3], p[3])));
    return _mm_adds_epu16(acc, _mm_adds_epu16(a, b));
}

// SATD of the three predictions over BW x BH 4x4 sub-blocks. top and left are the neighbours, dc
// the DC prediction of each sub-block; out is {V, H, DC}. Sub-blocks go in pairs (an 8x4 strip
// in one vector) unless the block is one sub-block wide.
template <class Ops, int BW, int BH>
inline void intra_satd_x3(const uint8_t *fenc, const uint8_t *top, const uint8_t *left, const int dc[BH][BW],
                          int out[3]) {
    int ht[BW][4], hl[BH][4];
    #pragma GCC unroll 16
    for (int c = 0; c < BW; c++) {
        #pragma GCC unroll 16
        for (int i = 0; i < 4; i++)
            ht[c][i] = 4 * top[4 * c + i];
        hadamard_scalar<4>(ht[c]);
    }
    #pragma GCC unroll 16
    for (int r = 0; r < BH; r++) {
        #pragma GCC unroll 16
        for (int i = 0; i < 4; i++)
            hl[r][i] = 4 * left[4 * r + i];
        hadamard_scalar<4>(hl[r]);
    }
    const int pairs = BW > 1 ? 2 : 1;
    __m128i acc[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    #pragma GCC unroll 16
    for (int r = 0; r < BH; r++)
        #pragma GCC unroll 16
        for (int c = 0; c < BW; c += pairs) {
            __m128i v[4];
            #pragma GCC unroll 16
            for (int y = 0; y < 4; y++) {
                const uint8_t *row = fenc + (4 * r + y) * ENC_STRIDE + 4 * c;
                v[y] = widen(pairs == 2 ? _mm_loadl_epi64((const __m128i *)row) : _mm_loadu_si32(row));
            }
            hadamard<4>(v);
            transpose4x4x2(v);
            hadamard<4>(v);
            // Lane 0 and lane 4 are the v = 0 coefficients of the two sub-blocks.
            const int c1 = pairs == 2 ? c + 1 : c;
            __m128i pv[4], ph[4], pd[4];
            #pragma GCC unroll 16
            for (int u = 0; u < 4; u++) {
                pv[u] = pairs == 2 ? _mm_set_epi16(0, 0, 0, (int16_t)ht[c1][u], 0, 0, 0, (int16_t)ht[c][u])
                                   : _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, (int16_t)ht[c][u]);
                ph[u] = pd[u] = _mm_setzero_si128();
            }
            ph[0] = pairs == 2 ? _mm_set_epi16((int16_t)hl[r][3], (int16_t)hl[r][2], (int16_t)hl[r][1],
                                               (int16_t)hl[r][0], (int16_t)hl[r][3], (int16_t)hl[r][2],
                                               (int16_t)hl[r][1], (int16_t)hl[r][0])
                               : _mm_set_epi16(0, 0, 0, 0, (int16_t)hl[r][3], (int16_t)hl[r][2],
                                               (int16_t)hl[r][1], (int16_t)hl[r][0]);
            pd[0] = pairs == 2
                        ? _mm_set_epi16(0, 0, 0, (int16_t)(16 * dc[r][c1]), 0, 0, 0, (int16_t)(16 * dc[r][c]))
                        : _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, (int16_t)(16 * dc[r][c]));
            acc[MODE_V] = add_abs4<Ops>(acc[MODE_V], v, pv);
            acc[MODE_H] = add_abs4<Ops>(acc[MODE_H], v, ph);
            acc[MODE_DC] = add_abs4<Ops>(acc[MODE_DC], v, pd);
        }
    // Every lane sums whole groups of four coefficients of one sub-block: even, so halving is exact.
    #pragma GCC unroll 16
    for (int m = 0; m < 3; m++)
        out[m] = sum_lanes32(_mm_madd_epi16(_mm_srli_epi16(acc[m], 1), _mm_set1_epi16(1)));
}

struct Neighbours {
    uint8_t top[16], left[16];
    Neighbours(const uint8_t *fdec, int n) {
        for (int i = 0; i < n; i++) {
            top[i] = fdec[i - REC_STRIDE];
            left[i] = fdec[i * REC_STRIDE - 1];
        }
    }
};

template <class Ops>
inline void intra_satd_x3_16x16(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    Neighbours n(fdec, 16);
    int sum = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        sum += n.top[i] + n.left[i];
    int dc[4][4];
    for (auto &row : dc)
        for (int &d : row)
            d = (sum + 16) >> 5;
    int out[3];
    intra_satd_x3<Ops, 4, 4>(fenc, n.top, n.left, dc, out);
    res[0] = out[MODE_V];  // in 16x16 mode order: V, H, DC
    res[1] = out[MODE_H];
    res[2] = out[MODE_DC];
}

template <class Ops>
inline void intra_satd_x3_8x8c(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    Neighbours n(fdec, 8);
    int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++) {
        t0 += n.top[i];
        t1 += n.top[i + 4];
        l0 += n.left[i];
        l1 += n.left[i + 4];
    }
    // The chroma DC rule: the diagonal quadrants use both sides, the others the side they touch.
    const int dc[2][2] = {{(t0 + l0 + 4) >> 3, (t1 + 2) >> 2}, {(l1 + 2) >> 2, (t1 + l1 + 4) >> 3}};
    int out[3];
    intra_satd_x3<Ops, 2, 2>(fenc, n.top, n.left, dc, out);
    res[0] = out[MODE_DC];  // in chroma mode order: DC, H, V
    res[1] = out[MODE_H];
    res[2] = out[MODE_V];
}

template <class Ops>
inline void intra_satd_x3_4x4(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    Neighbours n(fdec, 4);
    int sum = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 4; i++)
        sum += n.top[i] + n.left[i];
    const int dc[1][1] = {{(sum + 4) >> 3}};
    int out[3];
    intra_satd_x3<Ops, 1, 1>(fenc, n.top, n.left, dc, out);
    res[0] = out[MODE_V];
    res[1] = out[MODE_H];
    res[2] = out[MODE_DC];
}

// Half of the sum of |V[u] - P[u]| over the eight horizontal frequencies (every lane sum even).
template <class Ops>
inline int sa8d_half(const __m128i *v, const __m128i *p) {
    __m128i a[8];
    #pragma GCC unroll 16
    for (int u = 0; u < 8; u++)
        a[u] = Ops::abs16(_mm_sub_epi16(v[u], p[u]));
    __m128i x = _mm_adds_epu16(_mm_adds_epu16(a[0], a[1]), _mm_adds_epu16(a[2], a[3]));
    __m128i y = _mm_adds_epu16(_mm_adds_epu16(a[4], a[5]), _mm_adds_epu16(a[6], a[7]));
    return sum_lanes32(_mm_madd_epi16(_mm_avg_epu16(x, y), _mm_set1_epi16(1)));
}

template <class Ops>
inline void intra_sa8d_x3_8x8(const uint8_t *fenc, const uint8_t edge[33], int res[3]) {
    int ht[8], hl[8], sum = 0;
    #pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        ht[i] = 8 * edge[16 + i];
        hl[i] = 8 * edge[14 - i];
        sum += edge[16 + i] + edge[14 - i];
    }
    hadamard_scalar<8>(ht);
    hadamard_scalar<8>(hl);
    const int dc = (sum + 8) >> 4;

    __m128i v[8];
    #pragma GCC unroll 16
    for (int y = 0; y < 8; y++)
        v[y] = widen(_mm_loadl_epi64((const __m128i *)(fenc + y * ENC_STRIDE)));
    hadamard<8>(v);
    transpose8x8(v);
    hadamard<8>(v);

    __m128i pv[8], ph[8], pd[8];
    #pragma GCC unroll 16
    for (int u = 0; u < 8; u++) {
        pv[u] = _mm_cvtsi32_si128(ht[u] & 0xffff);
        ph[u] = pd[u] = _mm_setzero_si128();
    }
    ph[0] = _mm_setr_epi16((int16_t)hl[0], (int16_t)hl[1], (int16_t)hl[2], (int16_t)hl[3], (int16_t)hl[4],
                           (int16_t)hl[5], (int16_t)hl[6], (int16_t)hl[7]);
    pd[0] = _mm_cvtsi32_si128((64 * dc) & 0xffff);
    const __m128i *pred[3] = {pv, ph, pd};
    #pragma GCC unroll 16
    for (int m = 0; m < 3; m++)
        res[m] = (sa8d_half<Ops>(v, pred[m]) + 1) >> 1;
}

}  // namespace

OVIX_TARGET("sse2") void ovix_intra_satd_x3_16x16_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_16x16<Sse2>(fenc, fdec, res);
}
OVIX_TARGET("sse2") void ovix_intra_satd_x3_8x8c_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_8x8c<Sse2>(fenc, fdec, res);
}
OVIX_TARGET("sse2") void ovix_intra_satd_x3_4x4_mmxext(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_4x4<Sse2>(fenc, fdec, res);
}
OVIX_TARGET("ssse3") void ovix_intra_satd_x3_16x16_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_16x16<Ssse3>(fenc, fdec, res);
}
OVIX_TARGET("ssse3") void ovix_intra_satd_x3_8x8c_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_8x8c<Ssse3>(fenc, fdec, res);
}
OVIX_TARGET("ssse3") void ovix_intra_satd_x3_4x4_ssse3(const uint8_t *fenc, uint8_t *fdec, int res[3]) {
    intra_satd_x3_4x4<Ssse3>(fenc, fdec, res);
}
OVIX_TARGET("sse2") void ovix_intra_sa8d_x3_8x8_sse2(const uint8_t *fenc, uint8_t edge[33], int res[3]) {
    intra_sa8d_x3_8x8<Sse2>(fenc, edge, res);
}
OVIX_TARGET("ssse3") void ovix_intra_sa8d_x3_8x8_ssse3(const uint8_t *fenc, uint8_t edge[33], int res[3]) {
    intra_sa8d_x3_8x8<Ssse3>(fenc, edge, res);
}
