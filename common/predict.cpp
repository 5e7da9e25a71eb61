// Portable intra predictors, their tables and the edge filter of 8x8 luma prediction.
#include "common/predict.h"

#include "common/common.h"
#include "common/x86/predict.h"

namespace {

// The neighbours of a block as one line that runs up the left column, through the corner and
// along the top row: at(i) is T[i] for i >= 0, Q for i = -1 and L[-2 - i] for i <= -2. On this
// line every directional mode is a two- or three-tap filter at a position linear in x and y.
struct rec_line {
    // Top-left sample of the block inside the reconstruction buffer. Neighbours are read from the
    // buffer on demand, which stays valid while predicting because the predictors write inside the
    // block and the neighbours lie outside it.
    const uint8_t *src;
    // For example at(0) is src[-REC_STRIDE], at(-2) is src[-1] (L0) and at(-5) is L3, three rows
    // lower. Both branches give the same address for i = -1, so the corner joins the two sides
    // without a gap.
    int at(int i) const { return i >= -1 ? src[i - REC_STRIDE] : src[(-2 - i) * REC_STRIDE - 1]; }
};

// The same line in the edge array of an 8x8 luma block, whose layout already is that line.
struct edge_line {
    // Index 15 is the corner, 14 down to 7 are L0 to L7, and 16 to 31 are T0 to T15.
    const uint8_t *edge;
    int at(int i) const { return edge[16 + i]; }
};

// x may run past the block width into the above-right samples, and x = -1 gives the corner.
template <class Line>
int top(const Line &p, int x) {
    return p.at(x);
}
// y = -1 gives the corner here too, which pred_plane relies on.
template <class Line>
int left(const Line &p, int y) {
    return p.at(-2 - y);
}
// Two-tap mean of positions i and i + 1.
template <class Line>
int tap2(const Line &p, int i) {
    return (p.at(i) + p.at(i + 1) + 1) >> 1;
}
// Three-tap [1 2 1] filter centred on position i.
template <class Line>
int tap3(const Line &p, int i) {
    return (p.at(i - 1) + 2 * p.at(i) + p.at(i + 1) + 2) >> 2;
}

template <class Line>
int sum_top(const Line &p, int x0, int n) {
    int s = 0;
    for (int x = x0; x < x0 + n; x++)
        s += top(p, x);
    return s;
}
template <class Line>
int sum_left(const Line &p, int y0, int n) {
    int s = 0;
    for (int y = y0; y < y0 + n; y++)
        s += left(p, y);
    return s;
}

// Valid for 4, 8 and 16; any other size falls through to 2.
constexpr int log2_size(int n) {
    return n == 16 ? 4 : n == 8 ? 3 : 2;
}

// A uniform row or block, stored as 32-bit words.
template <int W>
void fill_row(uint8_t *dst, int v) {
    // The multiply copies the byte into all four positions, so 128 becomes 0x80808080. v must be
    // within 0 to 255, or its high bits would spill into the neighbouring bytes. Byte order does
    // not matter because the bytes are equal.
    const uint32_t v4 = (uint32_t)v * 0x01010101u;
    for (int x = 0; x < W; x += 4)
        memcpy(dst + x, &v4, 4);
}
template <int N>
void fill_block(uint8_t *dst, int v) {
    for (int y = 0; y < N; y++)
        fill_row<N>(dst + y * REC_STRIDE, v);
}

// Writes sample(x, y) to every position of the N x N block.
template <int N, class F>
void fill_samples(uint8_t *dst, F sample) {
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            dst[y * REC_STRIDE + x] = (uint8_t)sample(x, y);
}

// row_above is either the buffer row over the block or the top part of the edge array, so this one
// needs no line type.
template <int N>
void pred_v(uint8_t *dst, const uint8_t *row_above) {
    for (int y = 0; y < N; y++)
        memcpy(dst + y * REC_STRIDE, row_above, N);
}
template <int N, class Line>
void pred_h(uint8_t *dst, const Line &p) {
    for (int y = 0; y < N; y++)
        fill_row<N>(dst + y * REC_STRIDE, left(p, y));
}
// Averages 2N samples, so the rounding term is N and the shift is one more than log2 of N. With N
// = 4 and side sums of 40 and 44 the result is (84 + 4) >> 3 = 11.
template <int N, class Line>
void pred_dc(uint8_t *dst, const Line &p) {
    fill_block<N>(dst, (sum_top(p, 0, N) + sum_left(p, 0, N) + N) >> (log2_size(N) + 1));
}
// Just one side is read, so the divisor is N and the rounding term halves to N / 2.
template <int N, class Line>
void pred_dc_left(uint8_t *dst, const Line &p) {
    fill_block<N>(dst, (sum_left(p, 0, N) + N / 2) >> log2_size(N));
}
template <int N, class Line>
void pred_dc_top(uint8_t *dst, const Line &p) {
    fill_block<N>(dst, (sum_top(p, 0, N) + N / 2) >> log2_size(N));
}

// Plane prediction of 16x16 luma and 4:2:0 chroma: the gradients over the half rows and
// columns around the centre, scaled by 5/64 (16x16) or 34/64 (8x8).
template <int N>
void pred_plane(uint8_t *src) {
    constexpr int half = N / 2;
    constexpr int scale = N == 16 ? 5 : 34;
    const rec_line p{src};
    int i_h = 0;
    int i_v = 0;
    for (int i = 0; i < half; i++) {
        // The pairs lie symmetrically around sample half - 1 and gain weight with distance. In the
        // last step, i = half - 1, the second index is -1, so the corner must be available for
        // both gradients.
        i_h += (i + 1) * (top(p, half + i) - top(p, half - 2 - i));
        i_v += (i + 1) * (left(p, half + i) - left(p, half - 2 - i));
    }
    // Slopes are in 1/32 sample. For a top row rising by 1 per sample, i_h is 408 at N = 16 and 60
    // at N = 8; 5 * 408 and 34 * 60 are both 2040, and (2040 + 32) >> 6 = 32, which is exactly one
    // level per column.
    const int b = (scale * i_h + 32) >> 6;
    const int c = (scale * i_v + 32) >> 6;
    // The mean of the two far-end neighbours, in the same 1/32 units.
    const int a = 16 * (left(p, N - 1) + top(p, N - 1));
    // Steps back from position (half - 1, half - 1), where the plane equals a, to sample (0, 0).
    // The 16 rounds the later shift by 5.
    const int i00 = a - (half - 1) * (b + c) + 16;
    for (int y = 0; y < N; y++) {
        int pix = i00 + c * y;
        // Extrapolation can leave the 8-bit range at the block corners, so the clip is required; a
        // plain cast would wrap.
        for (int x = 0; x < N; x++, pix += b)
            src[y * REC_STRIDE + x] = ovix_clip_uint8(pix >> 5);
    }
}

// The directional modes of 4x4 and 8x8 luma, on the neighbour line.
template <int N, class Line>
void pred_ddl(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) {
        // The last sample would need T[2N], one past the available row, so T[2N - 1] is repeated.
        // For N = 4 that is (T6 + 3 * T7 + 2) >> 2.
        if (x + y == 2 * N - 2)
            return (top(p, 2 * N - 2) + 3 * top(p, 2 * N - 1) + 2) >> 2;
        return tap3(p, x + y + 1);
    });
}
// Samples with equal x - y share a value. The main diagonal is centred on the corner, (L0 + 2Q +
// T0 + 2) >> 2, so left, corner and top must all be present.
template <int N, class Line>
void pred_ddr(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) { return tap3(p, x - y - 1); });
}
template <int N, class Line>
void pred_vr(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) {
        // Here the direction meets the left column instead of the top row. At x = 0, y = 2 the
        // centre is -2, which filters Q, L0 and L1.
        if (2 * x < y)
            return tap3(p, 2 * x - y);
        // Every two rows shift the pattern right by one sample. Even rows fall between two
        // neighbours and take the mean; odd rows fall on one and take three taps.
        const int i = x - (y >> 1) - 1;
        return y & 1 ? tap3(p, i) : tap2(p, i);
    });
}
template <int N, class Line>
void pred_hd(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) {
        // The mirror case of pred_vr: these samples project onto the top row. At x = 2, y = 0 the
        // centre is 0, giving Q, T0 and T1.
        if (x > 2 * y)
            return tap3(p, x - 2 * y - 2);
        return x & 1 ? tap3(p, (x >> 1) - y - 1) : tap2(p, (x >> 1) - y - 2);
    });
}
template <int N, class Line>
void pred_vl(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) {
        // Reads above-right samples: for N = 4 the bottom-right sample filters T4, T5 and T6.
        const int i = x + (y >> 1);
        return y & 1 ? tap3(p, i + 1) : tap2(p, i);
    });
}
template <int N, class Line>
void pred_hu(uint8_t *dst, const Line &p) {
    fill_samples<N>(dst, [&](int x, int y) {
        // z measures how far down the left column the direction lands. Beyond 2N - 3 there are no
        // more neighbours, so L[N - 1] is used flat; at exactly 2N - 3 the filter repeats it once.
        // For N = 4 the switch is at z = 5.
        const int z = x + 2 * y;
        if (z > 2 * N - 3)
            return left(p, N - 1);
        if (z == 2 * N - 3)
            return (left(p, N - 2) + 3 * left(p, N - 1) + 2) >> 2;
        // Positions decrease going down the column, so the pair starts at the lower sample: at x =
        // 0, y = 0 the index is -3 and the mean is of L1 and L0.
        const int i = -3 - y - (x >> 1);
        return x & 1 ? tap3(p, i) : tap2(p, i);
    });
}

void predict_16x16_v(uint8_t *src) {
    pred_v<16>(src, src - REC_STRIDE);
}
void predict_16x16_h(uint8_t *src) {
    pred_h<16>(src, rec_line{src});
}
void predict_16x16_dc(uint8_t *src) {
    pred_dc<16>(src, rec_line{src});
}
void predict_16x16_p(uint8_t *src) {
    pred_plane<16>(src);
}
void predict_16x16_dc_left(uint8_t *src) {
    pred_dc_left<16>(src, rec_line{src});
}
void predict_16x16_dc_top(uint8_t *src) {
    pred_dc_top<16>(src, rec_line{src});
}
// Reads no neighbours, so it works when neither side exists; 128 is the middle of the 8-bit range.
void predict_16x16_dc_128(uint8_t *src) {
    fill_block<16>(src, 128);
}

// Chroma DC works on the four 4x4 quadrants; each takes the sides next to it, and the
// top-left and bottom-right quadrants both sides when both exist.
void predict_8x8c_dc(uint8_t *src) {
    const rec_line p{src};
    const int t0 = sum_top(p, 0, 4);
    const int t1 = sum_top(p, 4, 4);
    const int l0 = sum_left(p, 0, 4);
    const int l1 = sum_left(p, 4, 4);
    // Two sides give eight samples, hence + 4 and >> 3; the single-side quadrants below average
    // four, hence + 2 and >> 2. With t0 = 40 and l0 = 48 the value is 92 >> 3 = 11.
    fill_block<4>(src, (t0 + l0 + 4) >> 3);
    fill_block<4>(src + 4, (t1 + 2) >> 2);
    fill_block<4>(src + 4 * REC_STRIDE, (l1 + 2) >> 2);
    fill_block<4>(src + 4 * REC_STRIDE + 4, (t1 + l1 + 4) >> 3);
}
void predict_8x8c_h(uint8_t *src) {
    pred_h<8>(src, rec_line{src});
}
void predict_8x8c_v(uint8_t *src) {
    pred_v<8>(src, src - REC_STRIDE);
}
void predict_8x8c_p(uint8_t *src) {
    pred_plane<8>(src);
}
// Without the top row the quadrants pair up horizontally: rows 0 to 3 use L0 to L3 and rows 4 to 7
// use L4 to L7.
void predict_8x8c_dc_left(uint8_t *src) {
    const rec_line p{src};
    const int dc0 = (sum_left(p, 0, 4) + 2) >> 2;
    const int dc1 = (sum_left(p, 4, 4) + 2) >> 2;
    for (int y = 0; y < 8; y++)
        fill_row<8>(src + y * REC_STRIDE, y < 4 ? dc0 : dc1);
}
// The counterpart splits by columns, so each row is written in two halves.
void predict_8x8c_dc_top(uint8_t *src) {
    const rec_line p{src};
    const int dc0 = (sum_top(p, 0, 4) + 2) >> 2;
    const int dc1 = (sum_top(p, 4, 4) + 2) >> 2;
    for (int y = 0; y < 8; y++) {
        fill_row<4>(src + y * REC_STRIDE, dc0);
        fill_row<4>(src + y * REC_STRIDE + 4, dc1);
    }
}
void predict_8x8c_dc_128(uint8_t *src) {
    fill_block<8>(src, 128);
}

void predict_4x4_v(uint8_t *src) {
    pred_v<4>(src, src - REC_STRIDE);
}
void predict_4x4_h(uint8_t *src) {
    pred_h<4>(src, rec_line{src});
}
void predict_4x4_dc(uint8_t *src) {
    pred_dc<4>(src, rec_line{src});
}
// Reads T0 to T7, so the four above-right samples in the buffer must hold valid or substituted
// values before the call.
void predict_4x4_ddl(uint8_t *src) {
    pred_ddl<4>(src, rec_line{src});
}
void predict_4x4_ddr(uint8_t *src) {
    pred_ddr<4>(src, rec_line{src});
}
void predict_4x4_vr(uint8_t *src) {
    pred_vr<4>(src, rec_line{src});
}
void predict_4x4_hd(uint8_t *src) {
    pred_hd<4>(src, rec_line{src});
}
void predict_4x4_vl(uint8_t *src) {
    pred_vl<4>(src, rec_line{src});
}
void predict_4x4_hu(uint8_t *src) {
    pred_hu<4>(src, rec_line{src});
}
void predict_4x4_dc_left(uint8_t *src) {
    pred_dc_left<4>(src, rec_line{src});
}
void predict_4x4_dc_top(uint8_t *src) {
    pred_dc_top<4>(src, rec_line{src});
}
void predict_4x4_dc_128(uint8_t *src) {
    fill_block<4>(src, 128);
}

// The 8x8 luma predictors read their neighbours from edge, never from around src, so
// ovix_predict_8x8_filter must first have filled the parts the chosen mode reads.
void predict_8x8_v(uint8_t *src, const uint8_t edge[33]) {
    pred_v<8>(src, edge + 16);
}
void predict_8x8_h(uint8_t *src, const uint8_t edge[33]) {
    pred_h<8>(src, edge_line{edge});
}
void predict_8x8_dc(uint8_t *src, const uint8_t edge[33]) {
    pred_dc<8>(src, edge_line{edge});
}
// Needs edge[16] to edge[31], so the filter must have been run with both MB_TOP and MB_TOPRIGHT.
void predict_8x8_ddl(uint8_t *src, const uint8_t edge[33]) {
    pred_ddl<8>(src, edge_line{edge});
}
void predict_8x8_ddr(uint8_t *src, const uint8_t edge[33]) {
    pred_ddr<8>(src, edge_line{edge});
}
void predict_8x8_vr(uint8_t *src, const uint8_t edge[33]) {
    pred_vr<8>(src, edge_line{edge});
}
void predict_8x8_hd(uint8_t *src, const uint8_t edge[33]) {
    pred_hd<8>(src, edge_line{edge});
}
void predict_8x8_vl(uint8_t *src, const uint8_t edge[33]) {
    pred_vl<8>(src, edge_line{edge});
}
// Reads the left part alone, edge[7] to edge[14].
void predict_8x8_hu(uint8_t *src, const uint8_t edge[33]) {
    pred_hu<8>(src, edge_line{edge});
}
void predict_8x8_dc_left(uint8_t *src, const uint8_t edge[33]) {
    pred_dc_left<8>(src, edge_line{edge});
}
void predict_8x8_dc_top(uint8_t *src, const uint8_t edge[33]) {
    pred_dc_top<8>(src, edge_line{edge});
}
void predict_8x8_dc_128(uint8_t *src, const uint8_t *) {
    fill_block<8>(src, 128);
}

}  // namespace

// The portable versions go in first so that every slot is callable; the platform initialiser runs
// last on the same table, and reversing the order would overwrite whatever it installed.
void ovix_predict_16x16_init(int cpu, ovix_predict_fn pf[7]) {
    pf[PRED_16x16_V] = predict_16x16_v;
    pf[PRED_16x16_H] = predict_16x16_h;
    pf[PRED_16x16_DC] = predict_16x16_dc;
    pf[PRED_16x16_P] = predict_16x16_p;
    pf[PRED_16x16_DC_LEFT] = predict_16x16_dc_left;
    pf[PRED_16x16_DC_TOP] = predict_16x16_dc_top;
    pf[PRED_16x16_DC_128] = predict_16x16_dc_128;
    ovix_predict_16x16_init_mmx(cpu, pf);
}

void ovix_predict_8x8c_init(int cpu, ovix_predict_fn pf[7]) {
    pf[PRED_8x8C_DC] = predict_8x8c_dc;
    pf[PRED_8x8C_H] = predict_8x8c_h;
    pf[PRED_8x8C_V] = predict_8x8c_v;
    pf[PRED_8x8C_P] = predict_8x8c_p;
    pf[PRED_8x8C_DC_LEFT] = predict_8x8c_dc_left;
    pf[PRED_8x8C_DC_TOP] = predict_8x8c_dc_top;
    pf[PRED_8x8C_DC_128] = predict_8x8c_dc_128;
    ovix_predict_8x8c_init_mmx(cpu, pf);
}

// Shares the PRED_4x4 mode numbering, though the functions take the extra edge argument and need
// their own pointer type.
void ovix_predict_8x8_init(int cpu, ovix_predict8x8_fn pf[12]) {
    pf[PRED_4x4_V] = predict_8x8_v;
    pf[PRED_4x4_H] = predict_8x8_h;
    pf[PRED_4x4_DC] = predict_8x8_dc;
    pf[PRED_4x4_DDL] = predict_8x8_ddl;
    pf[PRED_4x4_DDR] = predict_8x8_ddr;
    pf[PRED_4x4_VR] = predict_8x8_vr;
    pf[PRED_4x4_HD] = predict_8x8_hd;
    pf[PRED_4x4_VL] = predict_8x8_vl;
    pf[PRED_4x4_HU] = predict_8x8_hu;
    pf[PRED_4x4_DC_LEFT] = predict_8x8_dc_left;
    pf[PRED_4x4_DC_TOP] = predict_8x8_dc_top;
    pf[PRED_4x4_DC_128] = predict_8x8_dc_128;
    ovix_predict_8x8_init_mmx(cpu, pf);
}

void ovix_predict_4x4_init(int cpu, ovix_predict_fn pf[12]) {
    pf[PRED_4x4_V] = predict_4x4_v;
    pf[PRED_4x4_H] = predict_4x4_h;
    pf[PRED_4x4_DC] = predict_4x4_dc;
    pf[PRED_4x4_DDL] = predict_4x4_ddl;
    pf[PRED_4x4_DDR] = predict_4x4_ddr;
    pf[PRED_4x4_VR] = predict_4x4_vr;
    pf[PRED_4x4_HD] = predict_4x4_hd;
    pf[PRED_4x4_VL] = predict_4x4_vl;
    pf[PRED_4x4_HU] = predict_4x4_hu;
    pf[PRED_4x4_DC_LEFT] = predict_4x4_dc_left;
    pf[PRED_4x4_DC_TOP] = predict_4x4_dc_top;
    pf[PRED_4x4_DC_128] = predict_4x4_dc_128;
    ovix_predict_4x4_init_mmx(cpu, pf);
}

// i_filters chooses which parts of edge are written and i_neighbour tells which neighbours exist.
// Parts not requested keep their old contents, so a caller must request everything its modes will
// read.
void ovix_predict_8x8_filter(const uint8_t *src, uint8_t edge[33], int i_neighbour, int i_filters) {
    const rec_line p{src};
    if (i_filters & MB_LEFT) {
        // Always from L0, Q and T0: only the modes that need all three read it.
        edge[15] = (uint8_t)tap3(p, -1);
        // A missing corner is replaced by L0. With L0 = 100 and L1 = 104 the result is (100 + 200
        // + 104 + 2) >> 2 = 101.
        const int i_above = i_neighbour & MB_TOPLEFT ? p.at(-1) : left(p, 0);
        edge[14] = (uint8_t)((i_above + 2 * left(p, 0) + left(p, 1) + 2) >> 2);
        for (int y = 1; y < 7; y++)
            edge[14 - y] = (uint8_t)tap3(p, -2 - y);
        // L8 does not belong to this block's neighbours, so L7 stands in for it and gets weight 3.
        edge[7] = (uint8_t)((left(p, 6) + 3 * left(p, 7) + 2) >> 2);
    }
    if (i_filters & MB_TOP) {
        const int b_topright = i_neighbour & MB_TOPRIGHT;
        const int i_before = i_neighbour & MB_TOPLEFT ? p.at(-1) : top(p, 0);
        edge[16] = (uint8_t)((i_before + 2 * top(p, 0) + top(p, 1) + 2) >> 2);
        for (int x = 1; x < 7; x++)
            edge[16 + x] = (uint8_t)tap3(p, x);
        // T7 is the last sample directly above the block; its right-hand tap uses T8 when it
        // exists and otherwise T7 again.
        const int i_after = b_topright ? top(p, 8) : top(p, 7);
        edge[23] = (uint8_t)((top(p, 6) + 2 * top(p, 7) + i_after + 2) >> 2);
        // Nested under MB_TOP, so requesting MB_TOPRIGHT by itself writes nothing.
        if (i_filters & MB_TOPRIGHT) {
            if (b_topright) {
                for (int x = 8; x < 15; x++)
                    edge[16 + x] = (uint8_t)tap3(p, x);
                edge[31] = edge[32] = (uint8_t)((top(p, 14) + 3 * top(p, 15) + 2) >> 2);
            } else {
                // Filling edge[24] to edge[32] with the unfiltered T7 matches filtering a row
                // extended with T7, since the taps of a constant run return the same value.
                memset(edge + 24, top(p, 7), 9);
            }
        }
    }
}
