// Portable transforms and scans, the transform weights, and the two table fills.
#include "common/dct.h"

#include <cstring>
#include <mutex>

#include "common/common.h"
#include "common/x86/dct.h"

// Turns pixel differences into coefficients and back with plain integer arithmetic, reorders
// coefficients for coding, and weights them by position. The 1-D butterflies are run twice per
// block, once per direction, and the larger area kernels tile the 4x4 and 8x8 ones over quadrants.
// The two table fills first write every slot with these portable kernels and then pass the table
// to the x86 initialiser, so that order must stay. Scan tables, transforms and weights all share
// the column-major index u*N + v. The scan-ordered weights are zero until ovix_dct_init_weights
// has run, so it must come before their first use.
alignas(16) const uint8_t ovix_zigzag_scan4[2][16] = {
    {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15},
    {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

// Each row is a permutation of 0..63. In the frame row entry 1 is 8, so the second coefficient
// coded is u = 1, v = 0; in the field row it is 1, which is u = 0, v = 1, because the field order
// runs down the vertical frequencies sooner.
alignas(16) const uint8_t ovix_zigzag_scan8[2][64] = {
    {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
     13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
     51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63},
    {0,  1,  2,  8,  9,  3,  4,  10, 16, 11, 5,  6,  7,  12, 17, 24, 18, 13, 14, 15, 19, 25,
     32, 26, 20, 21, 22, 23, 27, 33, 40, 34, 28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39,
     43, 49, 50, 44, 45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63},
};

// The value depends only on whether u and v are even or odd: 800 for both even, 320 for one odd,
// 128 for both odd.
alignas(16) const uint16_t ovix_dct4_weight2_tab[16] = {
    800, 320, 800, 320,  // u = 0
    320, 128, 320, 128,  // u = 1
    800, 320, 800, 320,  // u = 2
    320, 128, 320, 128,  // u = 3
};

// The pattern repeats every four positions in both directions, so u = 0 and u = 4 have equal rows,
// as do u = 2 and u = 6, and all odd rows are alike.
alignas(16) const uint16_t ovix_dct8_weight2_tab[64] = {
    256, 227, 410, 227, 256, 227, 410, 227,  // u = 0
    227, 201, 363, 201, 227, 201, 363, 201,  // u = 1
    410, 363, 656, 363, 410, 363, 656, 363,  // u = 2
    227, 201, 363, 201, 227, 201, 363, 201,  // u = 3
    256, 227, 410, 227, 256, 227, 410, 227,  // u = 4
    227, 201, 363, 201, 227, 201, 363, 201,  // u = 5
    410, 363, 656, 363, 410, 363, 656, 363,  // u = 6
    227, 201, 363, 201, 227, 201, 363, 201,  // u = 7
};

// These are the 16-bit weights widened to 32 bits and permuted by the scan tables; entry i belongs
// to level[i] of a scanned block, not to dct[i].
alignas(16) int32_t ovix_dct4_weight2_zigzag[2][16];
alignas(16) int32_t ovix_dct8_weight2_zigzag[2][64];

namespace {

// Keeps the low 16 bits, so an out-of-range value wraps instead of saturating: 40000 becomes
// -25536.
int16_t trunc16(int v) {
    return (int16_t)v;
}

// The two blocks have different row pitches, so each needs its own stride; the result lies in
// -255..255.
int diff(const uint8_t *fenc, const uint8_t *fdec, int x, int y) {
    return fenc[y * ENC_STRIDE + x] - fdec[y * REC_STRIDE + x];
}

void add_clipped(uint8_t *fdec, int x, int y, int r) {
    uint8_t *p = &fdec[y * REC_STRIDE + x];
    *p = ovix_clip_uint8(*p + r);
}

// The basis rows are (1,1,1,1), (2,1,-1,-2), (1,-1,-1,1) and (1,-2,2,-1). A pass grows its input
// at most sixfold, so a residual of 255 reaches at most 1530 after one pass and 9180 after two,
// which fits in 16 bits.
void fdct4_1d(int out[4], const int s[4]) {
    int t0 = s[0] + s[3], t1 = s[1] + s[2], t2 = s[0] - s[3], t3 = s[1] - s[2];
    out[0] = t0 + t1;
    out[1] = 2 * t2 + t3;
    out[2] = t0 - t1;
    out[3] = t2 - 2 * t3;
}

// The halvings are arithmetic shifts that round down, so -3 >> 1 is -2. They must be applied to
// the single inputs, before the sums, or odd coefficients would reconstruct differently.
void idct4_1d(int out[4], const int d[4]) {
    int e0 = d[0] + d[2], e1 = d[0] - d[2], e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
}

// Sums of mirrored samples feed the even outputs and their differences the odd ones. The x + (x >>
// 1) terms are 1.5x rounded down: 3 gives 4, but -3 gives -5, so negating the input does not
// always negate the output.
void fdct8_1d(int out[8], const int s[8]) {
    int a0 = (s[0] + s[7]) + (s[3] + s[4]), a1 = (s[1] + s[6]) + (s[2] + s[5]);
    int a2 = (s[0] + s[7]) - (s[3] + s[4]), a3 = (s[1] + s[6]) - (s[2] + s[5]);
    int d07 = s[0] - s[7], d16 = s[1] - s[6], d25 = s[2] - s[5], d34 = s[3] - s[4];
    int a4 = d16 + d25 + (d07 + (d07 >> 1));
    int a5 = d07 - d34 - (d25 + (d25 >> 1));
    int a6 = d07 + d34 - (d16 + (d16 >> 1));
    int a7 = d16 - d25 + (d34 + (d34 >> 1));
    out[0] = a0 + a1;
    out[1] = a4 + (a7 >> 2);
    out[2] = a2 + (a3 >> 1);
    out[3] = a5 + (a6 >> 2);
    out[4] = a0 - a1;
    out[5] = a6 - (a5 >> 2);
    out[6] = (a2 >> 1) - a3;
    out[7] = (a4 >> 2) - a7;
}

// Even inputs form e0, e2, e4 and e6, odd inputs the other four; the last step adds and subtracts
// the two halves to get mirrored outputs. An input with only d[0] set gives d[0] in all eight
// outputs.
void idct8_1d(int out[8], const int d[8]) {
    int e0 = d[0] + d[4];
    int e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int e2 = d[0] - d[4];
    int e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int e4 = (d[2] >> 1) - d[6];
    int e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int e6 = d[2] + (d[6] >> 1);
    int e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    int f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

// Rows first (horizontal frequency u of each row y), then columns (v).
void sub4x4_dct(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    int16_t tmp[4][4];  // [y][u]
    for (int y = 0; y < 4; y++) {
        int s[4], o[4];
        for (int x = 0; x < 4; x++)
            s[x] = diff(fenc, fdec, x, y);
        fdct4_1d(o, s);
        for (int u = 0; u < 4; u++)
            tmp[y][u] = trunc16(o[u]);
    }
    // The second pass stores v along the inner index, which yields the column-major layout without
    // a separate transpose. With no shifts in the forward butterfly, nothing is lost to rounding
    // here.
    for (int u = 0; u < 4; u++) {
        int s[4], o[4];
        for (int y = 0; y < 4; y++)
            s[y] = tmp[y][u];
        fdct4_1d(o, s);
        for (int v = 0; v < 4; v++)
            dct[u * 4 + v] = trunc16(o[v]);
    }
}

void add4x4_idct(uint8_t *fdec, int16_t *dct) {
    int16_t tmp[4][4];  // [v][x]
    for (int v = 0; v < 4; v++) {
        int d[4], o[4];
        for (int u = 0; u < 4; u++)
            d[u] = dct[u * 4 + v];
        idct4_1d(o, d);
        for (int x = 0; x < 4; x++)
            tmp[v][x] = trunc16(o[x]);
    }
    // Rounding happens once, after both passes. A block with only a DC of 64 gives 64 everywhere,
    // and (64 + 32) >> 6 adds 1 to each pixel.
    for (int x = 0; x < 4; x++) {
        int d[4], o[4];
        for (int v = 0; v < 4; v++)
            d[v] = tmp[v][x];
        idct4_1d(o, d);
        for (int y = 0; y < 4; y++)
            add_clipped(fdec, x, y, trunc16((o[y] + 32) >> 6));
    }
}

// Columns first (vertical frequency v of each column x), then rows (u): the shifts make the
// order part of the result.
void sub8x8_dct8(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    int16_t tmp[8][8];  // [v][x]
    for (int x = 0; x < 8; x++) {
        int s[8], o[8];
        for (int y = 0; y < 8; y++)
            s[y] = diff(fenc, fdec, x, y);
        fdct8_1d(o, s);
        for (int v = 0; v < 8; v++)
            tmp[v][x] = trunc16(o[v]);
    }
    for (int v = 0; v < 8; v++) {
        int s[8], o[8];
        for (int x = 0; x < 8; x++)
            s[x] = tmp[v][x];
        fdct8_1d(o, s);
        for (int u = 0; u < 8; u++)
            dct[u * 8 + v] = trunc16(o[u]);
    }
}

// The coefficient array is the work area of the first pass. The DC coefficient reaches every
// output of both passes with weight 1, so adding 32 to it rounds the final shift by 6.
void add8x8_idct8(uint8_t *fdec, int16_t *dct) {
    dct[0] = trunc16(dct[0] + 32);
    // Each v reads its eight coefficients into d before writing back to the same eight places, so
    // working in place is sound. Afterwards the array holds [x][v] and the original coefficients
    // are gone.
    for (int v = 0; v < 8; v++) {
        int d[8], o[8];
        for (int u = 0; u < 8; u++)
            d[u] = dct[u * 8 + v];
        idct8_1d(o, d);
        for (int x = 0; x < 8; x++)
            dct[x * 8 + v] = trunc16(o[x]);
    }
    for (int x = 0; x < 8; x++) {
        int d[8], o[8];
        for (int v = 0; v < 8; v++)
            d[v] = dct[x * 8 + v];
        idct8_1d(o, d);
        for (int y = 0; y < 8; y++)
            add_clipped(fdec, x, y, o[y] >> 6);
    }
}

// Quadrant q of a 2N x 2N area, N pixels wide, has its C coefficients at dct + C*q.
int fenc_offset(int q, int n) {
    // Bit 1 of q selects the lower half and bit 0 the right half: q = 3 with n = 8 starts eight
    // rows down and eight pixels across.
    return (q >> 1) * n * ENC_STRIDE + (q & 1) * n;
}
int fdec_offset(int q, int n) {
    return (q >> 1) * n * REC_STRIDE + (q & 1) * n;
}

// C must equal the number of coefficients SUB writes for its N x N area: 16 for a 4x4 block, 64
// for an 8x8 area.
template <ovix_sub_dct_fn SUB, int N, int C>
void sub_quadrants(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    for (int q = 0; q < 4; q++)
        SUB(dct + C * q, fenc + fenc_offset(q, N), fdec + fdec_offset(q, N));
}

template <ovix_add_idct_fn ADD, int N, int C>
void add_quadrants(uint8_t *fdec, int16_t *dct) {
    for (int q = 0; q < 4; q++)
        ADD(fdec + fdec_offset(q, N), dct + C * q);
}

void sub8x8_dct(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<sub4x4_dct, 4, 16>(dct, fenc, fdec);
}
void add8x8_idct(uint8_t *fdec, int16_t *dct) {
    add_quadrants<add4x4_idct, 4, 16>(fdec, dct);
}
// Nesting the quadrant walk produces the decoding order. Quadrant 2, sub-block 1 lands at 2 * 64 +
// 16 = 144, which is block 9, whose pixels start at x = 4, y = 8.
void sub16x16_dct(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<sub8x8_dct, 8, 64>(dct, fenc, fdec);
}
void add16x16_idct(uint8_t *fdec, int16_t *dct) {
    add_quadrants<add8x8_idct, 8, 64>(fdec, dct);
}
void sub16x16_dct8(int16_t *dct, const uint8_t *fenc, const uint8_t *fdec) {
    sub_quadrants<sub8x8_dct8, 8, 64>(dct, fenc, fdec);
}
void add16x16_idct8(uint8_t *fdec, int16_t *dct) {
    add_quadrants<add8x8_idct8, 8, 64>(fdec, dct);
}

// 1-D 4-point Hadamard in the row order (1,1,1,1), (1,1,-1,-1), (1,-1,-1,1), (1,-1,1,-1).
void hadamard4_1d(int out[4], const int s[4]) {
    int t0 = s[0] + s[1], t1 = s[0] - s[1], t2 = s[2] + s[3], t3 = s[2] - s[3];
    out[0] = t0 + t2;
    out[1] = t0 - t2;
    out[2] = t1 - t3;
    out[3] = t1 + t3;
}

// Row-major in, column-major out, halved with rounding.
void dct4x4dc(int16_t *d) {
    int16_t tmp[4][4];  // [y][u]
    for (int y = 0; y < 4; y++) {
        int s[4], o[4];
        for (int x = 0; x < 4; x++)
            s[x] = d[y * 4 + x];
        hadamard4_1d(o, s);
        for (int u = 0; u < 4; u++)
            tmp[y][u] = trunc16(o[u]);
    }
    for (int u = 0; u < 4; u++) {
        int s[4], o[4];
        for (int y = 0; y < 4; y++)
            s[y] = tmp[y][u];
        hadamard4_1d(o, s);
        // The halving must come before the cut to 16 bits. Sixteen DC values of 4080, the largest
        // a 4x4 block of residual 255 gives, sum to 65280, which would wrap, while half of that,
        // 32640, fits.
        for (int v = 0; v < 4; v++)
            d[u * 4 + v] = trunc16((o[v] + 1) >> 1);
    }
}

// Column-major in, row-major out; the scaling is the DC dequantiser's.
void idct4x4dc(int16_t *d) {
    int16_t tmp[4][4];  // [v][x]
    for (int v = 0; v < 4; v++) {
        int s[4], o[4];
        for (int u = 0; u < 4; u++)
            s[u] = d[u * 4 + v];
        hadamard4_1d(o, s);
        for (int x = 0; x < 4; x++)
            tmp[v][x] = trunc16(o[x]);
    }
    for (int x = 0; x < 4; x++) {
        int s[4], o[4];
        for (int v = 0; v < 4; v++)
            s[v] = tmp[v][x];
        hadamard4_1d(o, s);
        for (int y = 0; y < 4; y++)
            d[y * 4 + x] = trunc16(o[y]);
    }
}

// Its own inverse up to a factor 4, which the chroma DC dequantiser's shift absorbs.
void dct2x2dc(int16_t *d) {
    // All four inputs are copied out first because the outputs overwrite them. Row-major input
    // gives column-major output and the reverse, which lets one function fill both table slots.
    // Four values of 10 become 40, 0, 0, 0 and then 40 four times.
    int s0 = d[0], s1 = d[1], s2 = d[2], s3 = d[3];
    d[0] = trunc16(s0 + s1 + s2 + s3);
    d[1] = trunc16(s0 + s1 - s2 - s3);
    d[2] = trunc16(s0 - s1 + s2 - s3);
    d[3] = trunc16(s0 - s1 - s2 + s3);
}

// level and dct must not overlap, since entries are read in scan order while level is written from
// the front.
template <int N>
void scan(int16_t *level, const int16_t *dct, const uint8_t *order) {
    for (int i = 0; i < N; i++)
        level[i] = dct[order[i]];
}

void zigzag_scan_8x8_frame(int16_t *level, const int16_t *dct) {
    scan<64>(level, dct, ovix_zigzag_scan8[0]);
}
void zigzag_scan_8x8_field(int16_t *level, const int16_t *dct) {
    scan<64>(level, dct, ovix_zigzag_scan8[1]);
}
// Every coded 4x4 block passes here: unrolled, the order folds into the moves.
void zigzag_scan_4x4_frame(int16_t *level, const int16_t *dct) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        level[i] = dct[ovix_zigzag_scan4[0][i]];
}
void zigzag_scan_4x4_field(int16_t *level, const int16_t *dct) {
    scan<16>(level, dct, ovix_zigzag_scan4[1]);
}

// No transform takes place: the scan index is read as a pixel position, with order >> 2 as x and
// order & 3 as y, so index 4 is the pixel at x = 1, y = 0.
void sub_4x4(int16_t *level, const uint8_t *fenc, uint8_t *fdec, const uint8_t *order) {
    for (int i = 0; i < 16; i++)
        level[i] = (int16_t)diff(fenc, fdec, order[i] >> 2, order[i] & 3);
    // The copy has to follow the loop above, as it replaces the prediction that the differences
    // are taken against.
    for (int y = 0; y < 4; y++)
        memcpy(fdec + y * REC_STRIDE, fenc + y * ENC_STRIDE, 4);
}

void zigzag_sub_4x4_frame(int16_t *level, const uint8_t *fenc, uint8_t *fdec) {
    sub_4x4(level, fenc, fdec, ovix_zigzag_scan4[0]);
}
void zigzag_sub_4x4_field(int16_t *level, const uint8_t *fenc, uint8_t *fdec) {
    sub_4x4(level, fenc, fdec, ovix_zigzag_scan4[1]);
}

}  // namespace

// Slots are filled by position and many share a type, so the list must follow the member order of
// ovix_dct_ops; a swapped pair would still compile. dct2x2dc appears twice, as forward and as
// inverse.
void ovix_dct_init(uint32_t cpu, ovix_dct_ops *table) {
    *table = ovix_dct_ops{
        sub4x4_dct,   add4x4_idct,   sub8x8_dct,     add8x8_idct, sub16x16_dct, add16x16_idct, sub8x8_dct8,
        add8x8_idct8, sub16x16_dct8, add16x16_idct8, dct4x4dc,    idct4x4dc,    dct2x2dc,      dct2x2dc,
    };
    ovix_dct_init_x86(cpu, table);
}

// The scan is fixed here for the life of the table; switching between frame and field coding means
// filling it again.
void ovix_zigzag_init(uint32_t cpu, ovix_zigzag_ops *table, int b_interlaced) {
    if (b_interlaced)
        *table = ovix_zigzag_ops{zigzag_scan_8x8_field, zigzag_scan_4x4_field, zigzag_sub_4x4_field};
    else
        *table = ovix_zigzag_ops{zigzag_scan_8x8_frame, zigzag_scan_4x4_frame, zigzag_sub_4x4_frame};
    ovix_zigzag_init_x86(cpu, table, b_interlaced);
}

void ovix_dct_init_weights(void) {
    // Every encoder open calls this, while encoders opened earlier on other threads may be reading
    // the tables: only the first call writes them.
    static std::once_flag once;
    // Callers that arrive during the first run wait until it ends, so none returns with half-built
    // tables. For s = 0, i = 4 the scan index is 5 and the 4x4 weight 128; for s = 1 it is 3 and
    // the weight 320.
    std::call_once(once, [] {
        for (int s = 0; s < 2; s++) {
            for (int i = 0; i < 16; i++)
                ovix_dct4_weight2_zigzag[s][i] = ovix_dct4_weight2_tab[ovix_zigzag_scan4[s][i]];
            for (int i = 0; i < 64; i++)
                ovix_dct8_weight2_zigzag[s][i] = ovix_dct8_weight2_tab[ovix_zigzag_scan8[s][i]];
        }
    });
}
