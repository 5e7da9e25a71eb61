// Macroblock encoding checked against an independent decoder written from the H.264 decoding
// process: scaling (8.5.12.1), inverse transforms (8.5.12.2), the luma and chroma DC paths
// (8.5.10, 8.5.11) and intra prediction through the portable predictors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/macroblock.h"
#include "common/mc.h"
#include "common/predict.h"
#include "common/quant.h"
#include "common/x86/quant.h"
#include "encoder/macroblock.h"
#include "tests/data.h"

namespace {

// Scan tables of the standard: entry idx gives (x, y) of the coefficient.
struct Scan {
    // Both arrays have room for the 64 entries of an 8x8 scan; a 4x4 scan fills only the first 16
    // and the rest stay zero.
    int x[64], y[64];
};

// The initialiser runs at program start, before any test body. The 16 and 64 are the positions of
// the two scans, and the 3 matches the columns idx, x, y that read_scan takes from each row.
const auto *const scans_needed =
    test_data::require({{"scan_zigzag_4x4.txt", 16, 3}, {"scan_zigzag_8x8.txt", 64, 3}});

// Each row is stored under its own index, so the order of rows in the file does not matter. A
// position without a row keeps (0, 0), and an index must stay below 64, the size of the arrays.
Scan read_scan(const char *name) {
    Scan s{};
    for (const auto &r : test_data::read_rows(name)) {
        s.x[r[0]] = r[1];
        s.y[r[0]] = r[2];
    }
    return s;
}

// The function-local static reads the table on the first call and keeps it, so the inner loops of
// the decoder cost no file access.
const Scan &scan4() {
    static const Scan s = read_scan("scan_zigzag_4x4.txt");
    return s;
}
const Scan &scan8() {
    static const Scan s = read_scan("scan_zigzag_8x8.txt");
    return s;
}

// normAdjust4x4 and normAdjust8x8 (8.5.9), flat scaling lists: LevelScale = 16 * normAdjust.
int norm4(int m, int i, int j) {
    // Row m is QP % 6. The columns are the three position classes: both coordinates even, both
    // odd, one of each. At QP 26, m is 2 and position (1, 0) is mixed, so the result is 16 and the
    // level scale 256.
    static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
    if (i % 2 == 0 && j % 2 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    return v[m][2];
}
int norm8(int m, int i, int j) {
    // The 8x8 transform has six position classes, one column each. For m = 0: (0, 0) gives 20, (1,
    // 1) gives 18, (2, 2) gives 32, (0, 1) gives 19, (0, 2) gives 25, and what remains, such as
    // (1, 2), gives 24.
    static const int v[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
    if (i % 4 == 0 && j % 4 == 0)
        return v[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return v[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return v[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return v[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return v[m][4];
    return v[m][5];
}

// 4x4 scaling of c[x][y]; the DC at (0, 0) is left alone when b_dc_done.
void scale4(int c[4][4], int qp, bool b_dc_done) {
    for (int x = 0; x < 4; x++)
        for (int y = 0; y < 4; y++) {
            // A DC that went through its own transform arrives here already scaled or is filled in
            // afterwards; scaling it again would multiply it twice.
            if (b_dc_done && x == 0 && y == 0)
                continue;
            const int ls = 16 * norm4(qp % 6, x, y);
            // From QP 24 the scale is a whole multiple, below it a rounded right shift, so neither
            // shift count goes negative. Level 1 at the DC: QP 26 gives 208 * 1 = 208, QP 12 gives
            // (160 + 2) >> 2 = 40. The multiplication by a power of two avoids a left shift of a
            // negative level.
            if (qp >= 24)
                c[x][y] = c[x][y] * ls * (1 << (qp / 6 - 4));
            else
                c[x][y] = (c[x][y] * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
        }
}

// Works like scale4, but the switch lies at QP 36 because the 8x8 scaling divides by four more. A
// DC level of 1 at QP 30 becomes (320 + 1) >> 1 = 160. The 8x8 transform has no separate DC path,
// so there is no flag to leave the DC alone.
void scale8(int c[8][8], int qp) {
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
            const int ls = 16 * norm8(qp % 6, x, y);
            if (qp >= 36)
                c[x][y] = c[x][y] * ls * (1 << (qp / 6 - 6));
            else
                c[x][y] = (c[x][y] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        }
}

// 8.5.12.2, 4x4: d[x][y] to the residual r[y][x].
void itrans4(const int d[4][4], int r[4][4]) {
    // The coefficients are indexed [x][y], but both intermediates are [y][x] like the residual.
    // The change of order happens in the first pass, so swapping the indices in one place only
    // would transpose the block.
    int f[4][4], g[4][4];
    // The halving shifts drop low bits, so the passes must follow the standard's order, rows
    // before columns, for the result to agree to the last bit.
    for (int y = 0; y < 4; y++) {  // each row: horizontal transform over x
        const int e0 = d[0][y] + d[2][y], e1 = d[0][y] - d[2][y];
        const int e2 = (d[1][y] >> 1) - d[3][y], e3 = d[1][y] + (d[3][y] >> 1);
        f[y][0] = e0 + e3;
        f[y][1] = e1 + e2;
        f[y][2] = e1 - e2;
        f[y][3] = e0 - e3;
    }
    for (int x = 0; x < 4; x++) {
        const int e0 = f[0][x] + f[2][x], e1 = f[0][x] - f[2][x];
        const int e2 = (f[1][x] >> 1) - f[3][x], e3 = f[1][x] + (f[3][x] >> 1);
        g[0][x] = e0 + e3;
        g[1][x] = e1 + e2;
        g[2][x] = e1 - e2;
        g[3][x] = e0 - e3;
    }
    // Both passes carry a gain of 64, removed here once with rounding. A lone DC of 208 gives (208
    // + 32) >> 6 = 3 in all 16 samples.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            r[y][x] = (g[y][x] + 32) >> 6;
}

// One-dimensional 8-point inverse transform. The even inputs form b0, b2, b4, b6 and the odd ones
// b1, b3, b5, b7; each output pair k and 7 - k is the sum and difference of one even and one odd
// term. A lone in[0] of 64 gives 64 in all eight outputs.
void idct8_1d(const int in[8], int out[8]) {
    const int a0 = in[0] + in[4], a4 = in[0] - in[4];
    const int a2 = (in[2] >> 1) - in[6], a6 = in[2] + (in[6] >> 1);
    const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    // The odd terms weigh one input by 1.5, written as v + (v >> 1). The shift truncates, so
    // rewriting it as (3 * v) >> 1 or regrouping the sums must keep the same rounding to stay
    // exact.
    const int a1 = -in[3] + in[5] - in[7] - (in[7] >> 1);
    const int a3 = in[1] + in[7] - in[3] - (in[3] >> 1);
    const int a5 = -in[1] + in[7] + in[5] + (in[5] >> 1);
    const int a7 = in[3] + in[5] + in[1] + (in[1] >> 1);
    const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2);
    const int b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
}

// Applies idct8_1d to the rows and then to the columns. As in itrans4, the input is [x][y] and the
// output [y][x], and the rounding by 64 is done only once, after the second pass.
void itrans8(const int d[8][8], int r[8][8]) {
    int f[8][8];
    // The gather loop reads row y of the coefficients through d[x][y]; the result is stored in
    // raster order for the column pass.
    for (int y = 0; y < 8; y++) {
        int in[8], out[8];
        for (int x = 0; x < 8; x++)
            in[x] = d[x][y];
        idct8_1d(in, out);
        for (int x = 0; x < 8; x++)
            f[y][x] = out[x];
    }
    for (int x = 0; x < 8; x++) {
        int in[8], out[8];
        for (int y = 0; y < 8; y++)
            in[y] = f[y][x];
        idct8_1d(in, out);
        for (int y = 0; y < 8; y++)
            r[y][x] = (out[y] + 32) >> 6;
    }
}

// Clipping takes place after prediction and residual are summed, as in a decoder; clipping the
// residual alone would give other samples near 0 and 255.
uint8_t clip255(int v) {
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Works in place: p must already hold the prediction, and afterwards holds the reconstruction from
// which later blocks predict.
void add_residual4(uint8_t *p, const int r[4][4]) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            p[y * REC_STRIDE + x] = clip255(p[y * REC_STRIDE + x] + r[y][x]);
}

// Inverse scan of 16 levels into c[x][y].
void unscan4(const int16_t *level, int c[4][4]) {
    // The scan names each of the 16 positions once, so the caller may pass an uninitialised array.
    // The result is indexed [x][y], the order that scale4 and itrans4 expect.
    for (int i = 0; i < 16; i++)
        c[scan4().x[i]][scan4().y[i]] = level[i];
}

// The 4x4 Hadamard of 8.5.10 on c[x][y] (symmetric, so the orientation is kept).
void hadamard4(const int c[4][4], int f[4][4]) {
    // Computes m * c * m without any scaling. Row and column 0 are all ones, so a lone c[0][0] of
    // 1 spreads as 1 to all 16 results. The caller applies the level scale afterwards.
    static const int m[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int t[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            t[i][j] = 0;
            for (int k = 0; k < 4; k++)
                t[i][j] += m[i][k] * c[k][j];
        }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            f[i][j] = 0;
            for (int k = 0; k < 4; k++)
                f[i][j] += t[i][k] * m[k][j];
        }
}

// Decoder of the chroma of one plane: prediction already in p, levels from the record.
void decode_chroma_plane(const ovix_mb_coeffs &co, int ch, int qpc, uint8_t *p) {
    // Raster c = [[c0 c1] [c2 c3]] (8.5.11.1); f = A c A; the result at (row r, column s) is the
    // DC of chroma block 2r + s.
    const int16_t *c = co.chroma_dc[ch];
    // The 2x2 transform of the DC levels. With c = {1, -1, 0, 0} the results are 0, 2, 0, 2:
    // blocks 1 and 3, the right-hand column, get the change, which fixes c[1] as the horizontal
    // term.
    const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                      c[0] - c[1] - c[2] + c[3]};
    // Every chroma DC uses the scale of position (0, 0), whichever block it ends up in.
    const int ls = 16 * norm4(qpc % 6, 0, 0);
    for (int b = 0; b < 4; b++) {
        int d[4][4];
        // Chroma blocks follow the 16 luma blocks in the record: 16 to 19 for the first plane, 20
        // to 23 for the second.
        unscan4(co.block4x4[16 + 4 * ch + b], d);
        scale4(d, qpc, true);
        // Set after scale4 so that it replaces the untouched slot. At chroma QP 26 a DC term of 1
        // gives (208 * 16) >> 5 = 104, hence a residual of (104 + 32) >> 6 = 2.
        d[0][0] = (f[b] * ls * (1 << (qpc / 6))) >> 5;
        int r[4][4];
        itrans4(d, r);
        add_residual4(p + 4 * (b & 1) + 4 * (b >> 1) * REC_STRIDE, r);
    }
}

// In the source buffer the two chroma planes stand side by side under the 16 luma rows, 8 samples
// apart.
constexpr int FENC_U = 16 * ENC_STRIDE;
constexpr int FENC_V = 16 * ENC_STRIDE + 8;
// In the reconstruction buffer luma starts at row 2 and chroma at row 19, all at least 8 columns
// in. Row 1 above luma, row 18 above chroma and the columns to the left hold the neighbours that
// intra prediction reads.
constexpr int FDEC_Y = 2 * REC_STRIDE + 8;
constexpr int FDEC_U = 19 * REC_STRIDE + 8;
constexpr int FDEC_V = 19 * REC_STRIDE + 24;

// Fixture with one encoder record set up by hand for a single macroblock. The kernels are chosen
// with CPU flags 0, and the record starts zeroed, so a field that neither SetUp nor a test sets is
// 0. Tests change the fields they need, call the encoder, and decode its levels into a separate
// buffer.
class MbEncode : public ::testing::Test {
protected:
    ovix_encoder *h = nullptr;
    // Holds the parameter sets that h->sps and h->pps point into, so it must live as long as h.
    ovix_stream stream = {};
    // Per-macroblock results for a picture two macroblocks wide and two high, matching i_mb_stride
    // = 2. Index 0 is the usual macroblock and index 2 the one below it.
    int16_t cbp[4] = {};
    int8_t type[4] = {};
    // The fixed seed makes a run repeatable. Adding or removing a draw changes all data drawn
    // after it in the same test.
    std::mt19937 rng{777};

    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    void SetUp() override {
        h = (ovix_encoder *)calloc(1, sizeof(ovix_encoder));
        ASSERT_NE(nullptr, h);
        ovix_param_default(&h->param);
        h->param.analyse.b_transform_8x8 = 1;
        // Lets the tests go down to QP 0.
        h->param.rc.i_qp_min = 0;
        h->stream = &stream;
        h->sps = &stream.sps;
        h->pps = &stream.pps;
        // Flat lists of 16 have to match the factor 16 written into scale4 and scale8; another
        // matrix would need a decoder with its own weights. They are set before the quantiser
        // tables are built.
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovix_cqm_flat16;
        ASSERT_EQ(0, ovix_cqm_init(h));
        ovix_dct_init(0, &h->dct_ops);
        ovix_zigzag_init(0, &h->zigzag_ops, 0);
        ovix_quant_init(h, 0, &h->quant_ops);
        ovix_mc_init(0, &h->mc_ops);
        ovix_predict_16x16_init(0, h->predict_16x16);
        ovix_predict_8x8c_init(0, h->predict_8x8c);
        ovix_predict_8x8_init(0, h->predict_8x8);
        ovix_predict_4x4_init(0, h->predict_4x4);
        ovix_mb_state *mb = &h->mb;
        mb->cbp = cbp;
        mb->type = type;
        mb->i_mb_stride = 2;
        mb->pic.p_fenc[0] = mb->pic.fenc_buf;
        mb->pic.p_fenc[1] = mb->pic.fenc_buf + FENC_U;
        mb->pic.p_fenc[2] = mb->pic.fenc_buf + FENC_V;
        mb->pic.p_fdec[0] = mb->pic.fdec_buf + FDEC_Y;
        mb->pic.p_fdec[1] = mb->pic.fdec_buf + FDEC_U;
        mb->pic.p_fdec[2] = mb->pic.fdec_buf + FDEC_V;
        mb->i_neighbour = MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT;
        for (int i = 0; i < 16; i++)
            mb->i_neighbour4[i] = MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT;
        // These 4x4 blocks have no top-right neighbour at their turn: for 3 and 11 it is a block
        // coded later, for 7, 13 and 15 it lies to the right of the macroblock.
        for (int i : {3, 7, 11, 13, 15})
            mb->i_neighbour4[i] &= ~MB_TOPRIGHT;
        for (int i = 0; i < 4; i++)
            mb->i_neighbour8[i] = MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT;
        // The top-right of the last 8x8 block belongs to the macroblock on the right, which is
        // coded later.
        mb->i_neighbour8[3] &= ~MB_TOPRIGHT;
        fill_random();
    }
    // The quantiser tables are released through h, so this has to come before h itself is freed.
    void TearDown() override {
        ovix_cqm_delete(h);
        free(h);
    }

    // Random source; random neighbours all round the macroblock; the rest of the buffer random too.
    void fill_random() {
        // Noise in the whole buffers, not just the macroblock, makes a read from a wrong neighbour
        // or a wrong offset show up as a sample mismatch.
        for (auto &v : h->mb.pic.fenc_buf)
            v = (uint8_t)rnd(0, 255);
        for (auto &v : h->mb.pic.fdec_buf)
            v = (uint8_t)rnd(0, 255);
    }

    // The two QPs are independent here; a test that wants the standard's relation passes
    // i_chroma_qp_table[qp] itself.
    void set_qp(int qp, int qpc) {
        h->mb.i_qp = qp;
        h->mb.i_chroma_qp = qpc;
    }

    // Has the same layout as the original, so the FDEC_ offsets apply to it. It must be taken
    // before encoding, which overwrites the prediction area.
    std::vector<uint8_t> fdec_copy() const {
        return std::vector<uint8_t>(h->mb.pic.fdec_buf, h->mb.pic.fdec_buf + sizeof(h->mb.pic.fdec_buf));
    }

    // Decodes the chroma of an intra macroblock into a copy of the buffer taken before encoding.
    void decode_intra_chroma(std::vector<uint8_t> &dec, int qpc) {
        // Predicts from the neighbours in the copy and then adds the residual, so chroma is
        // rebuilt without any sample the encoder wrote.
        for (int ch = 0; ch < 2; ch++) {
            uint8_t *p = dec.data() + (ch ? FDEC_V : FDEC_U);
            h->predict_8x8c[h->mb.i_chroma_pred_mode](p);
            decode_chroma_plane(h->coeffs, ch, qpc, p);
        }
    }

    // Compares the 16x16 luma and both 8x8 chroma areas and nothing around them, because the
    // decoder may write beside a block while padding its neighbours. A fatal failure leaves only
    // this helper; the calling test goes on.
    void expect_same_mb(const std::vector<uint8_t> &dec) {
        const uint8_t *enc = h->mb.pic.fdec_buf;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(dec[FDEC_Y + y * REC_STRIDE + x], enc[FDEC_Y + y * REC_STRIDE + x])
                    << "luma x " << x << " y " << y;
        for (int o : {FDEC_U, FDEC_V})
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(dec[o + y * REC_STRIDE + x], enc[o + y * REC_STRIDE + x])
                        << "chroma " << (o == FDEC_V) << " x " << x << " y " << y;
    }
};

// The values include both ends of the range and both sides of the scaling switches: 23 and 24 for
// scale4, 30 and 36 for scale8 and the 16x16 luma DC.
const int kQps[] = {0, 5, 12, 23, 24, 30, 36, 41, 51};

TEST_F(MbEncode, Intra4x4MatchesTheDecodingProcess) {
    for (int qp : kQps) {
        SCOPED_TRACE(qp);
        fill_random();
        set_qp(qp, i_chroma_qp_table[qp]);
        h->mb.i_type = I_4x4;
        h->mb.i_chroma_pred_mode = rnd(0, 3);
        // Every mode may be drawn for every block, because SetUp marks the left, top and top-left
        // neighbours as present.
        for (int i = 0; i < 16; i++)
            h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)rnd(0, 8);
        std::vector<uint8_t> dec = fdec_copy();
        ovix_macroblock_encode(h);
        // Blocks must be decoded in coding order, each one finished before the next, since a block
        // predicts from the reconstruction of the earlier ones.
        for (int i = 0; i < 16; i++) {
            uint8_t *p = dec.data() + FDEC_Y + 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE;
            // Without a top-right neighbour the last sample above the block is repeated four
            // times, as the standard prescribes. The bytes overwritten lie in a block that is
            // decoded later or to the right of the macroblock, so no decoded sample is lost.
            if (!(h->mb.i_neighbour4[i] & MB_TOPRIGHT))
                memset(p + 4 - REC_STRIDE, p[3 - REC_STRIDE], 4);
            h->predict_4x4[h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]]](p);
            int c[4][4], r[4][4];
            unscan4(h->coeffs.block4x4[i], c);
            // An Intra4x4 block carries its DC among the other levels, so all 16 are scaled alike.
            scale4(c, qp, false);
            itrans4(c, r);
            add_residual4(p, r);
        }
        decode_intra_chroma(dec, h->mb.i_chroma_qp);
        expect_same_mb(dec);
        EXPECT_EQ(0, h->mb.b_transform_8x8);
        EXPECT_EQ(I_4x4, h->mb.i_type);
    }
}

TEST_F(MbEncode, Intra8x8MatchesTheDecodingProcess) {
    for (int qp : kQps) {
        SCOPED_TRACE(qp);
        fill_random();
        set_qp(qp, i_chroma_qp_table[qp]);
        h->mb.i_type = I_8x8;
        h->mb.i_chroma_pred_mode = rnd(0, 3);
        for (int i = 0; i < 4; i++) {
            const int m = rnd(0, 8);
            // An 8x8 block's mode fills the cache cells of its four 4x4 blocks; the decoder below
            // reads just the first of them.
            for (int j = 0; j < 4; j++)
                h->mb.cache.intra4x4_pred_mode[ovix_scan8[4 * i + j]] = (int8_t)m;
        }
        std::vector<uint8_t> dec = fdec_copy();
        ovix_macroblock_encode(h);
        for (int i = 0; i < 4; i++) {
            uint8_t *p = dec.data() + FDEC_Y + 8 * (i & 1) + 8 * (i >> 1) * REC_STRIDE;
            const int mode = h->mb.cache.intra4x4_pred_mode[ovix_scan8[4 * i]];
            ovix_intra8x8_edge edge;
            // The 8x8 predictors work from a filtered edge, not from the raw neighbours. The edge
            // has to be built from the decoded copy after the preceding blocks are finished and
            // before this block's samples are written.
            ovix_predict_8x8_filter(p, edge, h->mb.i_neighbour8[i], ovix_pred_i4x4_neighbors[mode]);
            h->predict_8x8[mode](p, edge);
            int c[8][8], r[8][8];
            for (int k = 0; k < 64; k++)
                c[scan8().x[k]][scan8().y[k]] = h->coeffs.luma8x8[i][k];
            scale8(c, qp);
            itrans8(c, r);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    p[y * REC_STRIDE + x] = clip255(p[y * REC_STRIDE + x] + r[y][x]);
            // The coded-block bit must be set exactly when a level is nonzero: a missing bit would
            // lose levels in the stream, a superfluous one would code an empty block.
            const bool b_nz =
                std::any_of(h->coeffs.luma8x8[i], h->coeffs.luma8x8[i] + 64, [](int v) { return v; });
            EXPECT_EQ(b_nz, (h->mb.i_cbp_luma >> i) & 1);
        }
        decode_intra_chroma(dec, h->mb.i_chroma_qp);
        expect_same_mb(dec);
        // The test never sets this flag, so the 1 comes from the encoder, which derives it from
        // the I_8x8 type.
        EXPECT_EQ(1, h->mb.b_transform_8x8);
    }
}

TEST_F(MbEncode, Intra16x16MatchesTheDecodingProcess) {
    for (int qp : kQps) {
        // Both entropy coders are run because the stored cbp gets a DC flag only with CABAC.
        for (int b_cabac = 0; b_cabac < 2; b_cabac++) {
            SCOPED_TRACE(qp);
            fill_random();
            h->param.b_cabac = b_cabac;
            set_qp(qp, i_chroma_qp_table[qp]);
            h->mb.i_type = I_16x16;
            h->mb.i_intra16x16_pred_mode = rnd(0, 3);
            h->mb.i_chroma_pred_mode = rnd(0, 3);
            std::vector<uint8_t> dec = fdec_copy();
            ovix_macroblock_encode(h);
            uint8_t *p = dec.data() + FDEC_Y;
            // The whole macroblock is predicted at once from the outer neighbours, so the
            // residuals can then be added in any block order.
            h->predict_16x16[h->mb.i_intra16x16_pred_mode](p);
            int c[4][4], f[4][4];
            unscan4(h->coeffs.luma16x16_dc, c);
            hadamard4(c, f);
            const int ls = 16 * norm4(qp % 6, 0, 0);
            bool b_ac = false;
            for (int i = 0; i < 16; i++) {
                const int bx = block_idx_x[i], by = block_idx_y[i];
                int d[4][4], r[4][4];
                // The DC levels travel in luma16x16_dc, and the DC slot of each block must stay
                // empty, or it would be counted in non_zero_count and in the coded pattern.
                EXPECT_EQ(0, h->coeffs.block4x4[i][0]);
                unscan4(h->coeffs.block4x4[i], d);
                scale4(d, qp, true);
                // The DC matrix is indexed [x][y] like the coefficients, so block column comes
                // first. Swapping the two would transpose the DC field of the macroblock.
                const int dc = f[bx][by];
                // The luma DC is shifted two bits further than the AC because of its extra
                // transform, so the switch lies at QP 36. A DC term of 1 gives 160 at QP 36 and
                // (160 + 8) >> 4 = 10 at QP 12.
                d[0][0] = qp >= 36 ? dc * ls * (1 << (qp / 6 - 6))
                                   : (dc * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
                itrans4(d, r);
                add_residual4(p + 4 * bx + 4 * by * REC_STRIDE, r);
                const bool nz =
                    std::any_of(h->coeffs.block4x4[i], h->coeffs.block4x4[i] + 16, [](int v) { return v; });
                EXPECT_EQ(nz, h->mb.cache.non_zero_count[ovix_scan8[i]]);
                b_ac |= nz;
            }
            decode_intra_chroma(dec, h->mb.i_chroma_qp);
            expect_same_mb(dec);
            // The luma pattern of an Intra16x16 macroblock is all or nothing: a single nonzero AC
            // level in any block gives 15.
            EXPECT_EQ(b_ac ? 15 : 0, h->mb.i_cbp_luma);
            const bool b_dc =
                std::any_of(h->coeffs.luma16x16_dc, h->coeffs.luma16x16_dc + 16, [](int v) { return v; });
            // Bits 0 to 3 are luma, bits 4 and 5 chroma, and 0x100 marks a nonzero luma DC under
            // CABAC. The mask leaves out the higher bits, where the chroma DC flags are kept.
            const int want = h->mb.i_cbp_luma | h->mb.i_cbp_chroma << 4 | (b_cabac && b_dc ? 0x100 : 0);
            EXPECT_EQ(want, cbp[0] & 0x1ff);
        }
    }
}

// Below the High profiles CAVLC codes no level above 2063, and the encoder clips such a level as
// the writer will; CABAC codes every level, so a CABAC macroblock keeps it. A white macroblock on a
// black prediction at QP 0 gives luma DC levels far beyond the limit.
TEST_F(MbEncode, OnlyCavlcClipsLevelsBeyondItsCodes) {
    int dc_max[2] = {};
    for (int b_cabac = 0; b_cabac < 2; b_cabac++) {
        SCOPED_TRACE(b_cabac);
        h->param.b_cabac = b_cabac;
        // 77 is the Main profile, so the CAVLC level limit applies.
        h->sps->i_profile_idc = 77;
        memset(h->mb.pic.fenc_buf, 255, sizeof(h->mb.pic.fenc_buf));
        // At QP 0 a lone DC level of 2063 decodes to (2063 * 160 + 32) >> 6 = 5158 and so to a
        // residual of 81, well short of the step this macroblock needs. The level that reproduces
        // it must therefore exceed the limit.
        set_qp(0, 0);
        h->mb.i_type = I_16x16;
        h->mb.i_intra16x16_pred_mode = PRED_16x16_DC_128;
        ovix_macroblock_encode(h);
        for (int16_t v : h->coeffs.luma16x16_dc)
            dc_max[b_cabac] = std::max(dc_max[b_cabac], abs(v));
        // The reconstruction reaches the source only with the level kept.
        int worst = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                worst = std::max(worst, 255 - h->mb.pic.p_fdec[0][y * REC_STRIDE + x]);
        // Only CABAC is held to an exact reconstruction; with CAVLC the clipped level cannot reach
        // the source.
        if (b_cabac) {
            EXPECT_LE(worst, 1);
        }
    }
    // The first check proves that the input really exceeds the limit; without it the comparison on
    // the next line could pass for other reasons.
    EXPECT_GT(dc_max[1], 2063);
    EXPECT_LT(dc_max[0], dc_max[1]);
}

// A source whose DCs differ block by block only horizontally: the decoded DC field must vary
// horizontally too, which pins the orientation of the DC matrices.
TEST_F(MbEncode, Intra16x16DcFollowsBlockPositions) {
    set_qp(20, 20);
    // The four block columns are 40, 80, 120 and 160, equal in all rows. A transposed DC matrix
    // would reproduce them as rows and miss by up to 120.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            h->mb.pic.p_fenc[0][y * ENC_STRIDE + x] = (uint8_t)(40 + 40 * (x / 4));
    h->mb.i_type = I_16x16;
    h->mb.i_intra16x16_pred_mode = PRED_16x16_DC_128;
    h->mb.i_chroma_pred_mode = PRED_8x8C_DC_128;
    ovix_macroblock_encode(h);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_NEAR(40 + 40 * (x / 4), h->mb.pic.p_fdec[0][y * REC_STRIDE + x], 2) << x << " " << y;
}

// A decoder in transform-bypass mode adds the levels to the prediction as they are, except that
// for vertical and horizontal intra prediction it first sums them down the columns or along the
// rows of the predicted block (4x4, 8x8 chroma or the whole 16x16).
void bypass_sums(int (*res)[16], int x0, int y0, int n, bool b_horizontal) {
    // The sums run in place in raster order, so the left or upper entry is already a total when it
    // is added. Along a row the residuals 3, -1, 2, 0 become 3, 2, 4, 4. The first column or row
    // stays as it is.
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            if (b_horizontal ? x > 0 : y > 0)
                res[y0 + y][x0 + x] += b_horizontal ? res[y0 + y][x0 + x - 1] : res[y0 + y - 1][x0 + x];
}

TEST_F(MbEncode, LosslessReconstructsTheSourceAsABypassDecoderDoes) {
    h->mb.b_lossless = 1;
    set_qp(0, 0);
    // The 16x16 mode matters only for I_16x16 and the chroma mode only for intra types; in the
    // other cases they are placeholders.
    struct Case {
        int i_type, i_mode16, i_mode_chroma;
    };
    const Case cases[] = {
        {I_4x4, PRED_16x16_P, PRED_8x8C_V},    {I_4x4, PRED_16x16_P, PRED_8x8C_P},
        {I_16x16, PRED_16x16_V, PRED_8x8C_H},  {I_16x16, PRED_16x16_H, PRED_8x8C_V},
        {I_16x16, PRED_16x16_P, PRED_8x8C_DC}, {P_L0, PRED_16x16_V, PRED_8x8C_V},
    };
    for (const Case &k : cases) {
        const int t = k.i_type;
        SCOPED_TRACE(testing::Message() << t << " " << k.i_mode16 << " " << k.i_mode_chroma);
        fill_random();
        h->mb.i_type = t;
        h->mb.i_partition = PART_16x16;
        h->mb.b_skip_mc = 1;  // the prediction already stands in the buffer
        h->mb.i_intra16x16_pred_mode = k.i_mode16;
        h->mb.i_chroma_pred_mode = k.i_mode_chroma;
        for (int i = 0; i < 16; i++)
            h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)rnd(0, 8);
        // For the inter case this copy already is the prediction, because motion compensation is
        // skipped; for intra the predictors below overwrite their areas in it.
        std::vector<uint8_t> pred = fdec_copy();
        const bool b_intra = t != P_L0;
        if (t == I_16x16)
            h->predict_16x16[k.i_mode16](pred.data() + FDEC_Y);
        if (b_intra) {
            h->predict_8x8c[k.i_mode_chroma](pred.data() + FDEC_U);
            h->predict_8x8c[k.i_mode_chroma](pred.data() + FDEC_V);
        }
        ovix_macroblock_encode(h);

        int res[16][16];
        int dc[4][4];
        unscan4(h->coeffs.luma16x16_dc, dc);
        for (int i = 0; i < 16; i++) {
            const int bx = block_idx_x[i], by = block_idx_y[i];
            int c[4][4];
            unscan4(h->coeffs.block4x4[i], c);
            // The DC levels of Intra16x16 are stored apart. In bypass they are plain residual
            // samples, so each one returns to the top-left corner of its block before the residual
            // is used.
            if (t == I_16x16) {
                ASSERT_EQ(0, c[0][0]);
                c[0][0] = dc[bx][by];
            }
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    res[4 * by + y][4 * bx + x] = c[x][y];
        }
        // Relies on vertical and horizontal being the two lowest 16x16 modes. The sums run across
        // the whole macroblock and over block borders, so all 16 blocks must be unscanned first.
        if (t == I_16x16 && k.i_mode16 <= PRED_16x16_H)
            bypass_sums(res, 0, 0, 16, k.i_mode16 == PRED_16x16_H);
        for (int i = 0; i < 16; i++) {
            const int bx = block_idx_x[i], by = block_idx_y[i];
            uint8_t *pp = pred.data() + FDEC_Y + 4 * bx + 4 * by * REC_STRIDE;
            // A 4x4 block predicts from finished neighbours, so prediction happens here, block by
            // block, and the sums stay within the block.
            if (t == I_4x4) {
                const int m = h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]];
                if (!(h->mb.i_neighbour4[i] & MB_TOPRIGHT))
                    memset(pp + 4 - REC_STRIDE, pp[3 - REC_STRIDE], 4);
                h->predict_4x4[m](pp);
                if (m <= PRED_4x4_H)
                    bypass_sums(res, 4 * bx, 4 * by, 4, m == PRED_4x4_H);
            }
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    const int src = h->mb.pic.p_fenc[0][(4 * by + y) * ENC_STRIDE + 4 * bx + x];
                    ASSERT_EQ(src, pp[y * REC_STRIDE + x] + res[4 * by + y][4 * bx + x])
                        << i << " " << x << " " << y;
                    // Bypass coding restores the source exactly, as just asserted, so the sample
                    // can stand as the reconstruction from which the next blocks predict.
                    pp[y * REC_STRIDE + x] = (uint8_t)src;
                }
        }
        for (int ch = 0; ch < 2; ch++) {
            // Only the top-left 8x8 is used; the row length of 16 is what bypass_sums takes.
            int cres[16][16];
            for (int b = 0; b < 4; b++) {
                int c[4][4];
                unscan4(h->coeffs.block4x4[16 + 4 * ch + b], c);
                ASSERT_EQ(0, c[0][0]);
                // Without a chroma DC transform in bypass, level b is directly the top-left sample
                // of chroma block b.
                c[0][0] = h->coeffs.chroma_dc[ch][b];
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        cres[4 * (b >> 1) + y][4 * (b & 1) + x] = c[x][y];
            }
            // Chroma modes are numbered differently from the luma ones, so both directions are
            // named instead of compared with <=. Inter chroma never gets the sums.
            if (b_intra && (k.i_mode_chroma == PRED_8x8C_V || k.i_mode_chroma == PRED_8x8C_H))
                bypass_sums(cres, 0, 0, 8, k.i_mode_chroma == PRED_8x8C_H);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(h->mb.pic.p_fenc[1 + ch][x + y * ENC_STRIDE],
                              pred[(ch ? FDEC_V : FDEC_U) + x + y * REC_STRIDE] + cres[y][x]);
        }
        // The levels alone were checked so far; this confirms that the encoder's own
        // reconstruction, on which later macroblocks depend, is lossless too.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(h->mb.pic.p_fenc[0][y * ENC_STRIDE + x], h->mb.pic.p_fdec[0][y * REC_STRIDE + x]);
        for (int ch = 1; ch < 3; ch++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(h->mb.pic.p_fenc[ch][y * ENC_STRIDE + x],
                              h->mb.pic.p_fdec[ch][y * REC_STRIDE + x]);
    }
}

// One quantised level: luma 4x4 block in coding order, position in the zigzag scan, and value.
struct Level {
    int block, pos, value;
};

// An inter macroblock whose prediction is flat 128 everywhere and whose source differs by the
// decoded residual of the given 4x4 luma levels at the QP, so that encoding finds them again.
class MbEncodeInter : public MbEncode {
protected:
    // Called before each encode, since encoding may turn i_type into a skip type. Source and
    // prediction start equal, so a macroblock without put_levels has no residual.
    void setup_inter(int slice_type, int b_dct_decimate, int qp) {
        h->sh.i_type = slice_type;
        h->param.analyse.b_dct_decimate = b_dct_decimate;
        set_qp(qp, qp);
        h->mb.i_type = P_L0;
        h->mb.i_partition = PART_16x16;
        h->mb.b_skip_mc = 1;
        h->mb.b_transform_8x8 = 0;
        memset(h->mb.pic.fdec_buf, 128, sizeof(h->mb.pic.fdec_buf));
        memset(h->mb.pic.fenc_buf, 128, sizeof(h->mb.pic.fenc_buf));
        // Clearing the cache gives reference 0 everywhere. The vector must be set after it, and it
        // equals the skip vector, so that a macroblock left without levels meets the conditions
        // for a P skip.
        memset(&h->mb.cache, 0, sizeof(h->mb.cache));
        h->mb.cache.mv[0][ovix_scan8[0]][0] = 4;
        h->mb.cache.pskip_mv[0] = 4;
    }
    // Uses the QP that setup_inter stored, so it must follow that call. Each block is decoded like
    // a real one and added to 128; a level of 1 at the DC at QP 26 raises its block by 3 to 131.
    void put_levels(const std::vector<Level> &levels) {
        for (int i = 0; i < 16; i++) {
            int c[4][4] = {}, r[4][4];
            for (const Level &l : levels)
                if (l.block == i)
                    c[scan4().x[l.pos]][scan4().y[l.pos]] = l.value;
            scale4(c, h->mb.i_qp, false);
            itrans4(c, r);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    h->mb.pic.p_fenc[0][(4 * block_idx_y[i] + y) * ENC_STRIDE + 4 * block_idx_x[i] + x] =
                        clip255(128 + r[y][x]);
        }
    }
    // The encoder must have found exactly the levels it was given.
    void expect_levels(const std::vector<Level> &levels) {
        // Holds even for blocks that decimation drops: the levels stay in the record, and the drop
        // shows in the coded pattern, the nonzero counts and the reconstruction instead.
        for (int i = 0; i < 16; i++)
            for (int k = 0; k < 16; k++) {
                int want = 0;
                for (const Level &l : levels)
                    if (l.block == i && l.pos == k)
                        want = l.value;
                ASSERT_EQ(want, h->coeffs.block4x4[i][k]) << "block " << i << " pos " << k;
            }
    }
};

TEST_F(MbEncodeInter, DecimationOfLumaAndSkipPromotion) {
    struct Case {
        const char *name;
        int slice_type, b_dct_decimate;
        std::vector<Level> levels;
        int cbp_luma;
        int type_after;
    };
    // The expected patterns have one bit per 8x8 block, the block number divided by 4: block 6
    // gives 2, blocks 0 and 12 together 9. The scores in the names place the 8x8 limit above 3 and
    // at most 5, and the macroblock limit above 5 and at most 9.
    const Case cases[] = {
        {"single 1 decimates to a skip", SLICE_TYPE_P, 1, {{0, 0, 1}}, 0, P_SKIP},
        {"single -1 with a long run", SLICE_TYPE_P, 1, {{5, 9, -1}}, 0, P_SKIP},
        {"no decimation keeps a single 1", SLICE_TYPE_P, 0, {{0, 0, 1}}, 1, P_L0},
        {"magnitude 2 scores 9", SLICE_TYPE_P, 1, {{6, 2, 2}}, 2, P_L0},
        {"score 5 keeps the 8x8 but not the macroblock", SLICE_TYPE_P, 1, {{0, 0, 1}, {0, 3, 1}}, 0, P_SKIP},
        {"two 8x8 of score 5 reach 10",
         SLICE_TYPE_P,
         1,
         {{0, 0, 1}, {0, 3, 1}, {12, 0, 1}, {12, 3, 1}},
         9,
         P_L0},
        {"a score-3 8x8 drops beside a kept one", SLICE_TYPE_P, 1, {{4, 5, 3}, {8, 0, 1}}, 2, P_L0},
        {"B slices always decimate", SLICE_TYPE_B, 0, {{0, 0, 1}}, 0, P_SKIP},
    };
    // Runs all cases once with no CPU features and once with those detected, so both scoring paths
    // must take the same decisions. The kernel tables from SetUp stay the same in both passes.
    for (const uint32_t cpu : {0u, ovix_cpu_detect()}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(cpu);
            setup_inter(c.slice_type, c.b_dct_decimate, 26);
            h->param.cpu = cpu;
            put_levels(c.levels);
            ovix_macroblock_encode(h);
            expect_levels(c.levels);
            EXPECT_EQ(c.cbp_luma, h->mb.i_cbp_luma);
            EXPECT_EQ(0, h->mb.i_cbp_chroma);
            EXPECT_EQ(c.type_after, h->mb.i_type);
            // The full stored value is compared, so no chroma or DC bit may be set either.
            EXPECT_EQ(c.cbp_luma, cbp[0]);
            for (int i = 0; i < 16; i++) {
                const bool b_coded = (c.cbp_luma >> (i / 4)) & 1;
                const bool nz =
                    std::any_of(h->coeffs.block4x4[i], h->coeffs.block4x4[i] + 16, [](int v) { return v; });
                // A dropped block must count zero although its levels are still in the record, or
                // neighbours would take their contexts from levels that are never written.
                EXPECT_EQ(b_coded && nz, h->mb.cache.non_zero_count[ovix_scan8[i]]) << i;
            }
            // A dropped 8x8 keeps the prediction.
            for (int i8 = 0; i8 < 4; i8++) {
                if ((c.cbp_luma >> i8) & 1)
                    continue;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        ASSERT_EQ(128, h->mb.pic.p_fdec[0][(8 * (i8 >> 1) + y) * REC_STRIDE + 8 * (i8 & 1) + x]);
            }
        }
    }
}

TEST_F(MbEncodeInter, SkipPromotionNeedsTheSkipVectorAndReferenceZero) {
    setup_inter(SLICE_TYPE_P, 1, 26);
    // There is no residual in any of the three cases, so only the changed motion field stands
    // between the macroblock and a skip. Here it is the predicted skip vector, 8 against the
    // actual 4.
    h->mb.cache.pskip_mv[0] = 8;
    ovix_macroblock_encode(h);
    EXPECT_EQ(P_L0, h->mb.i_type);
    EXPECT_EQ(0, cbp[0]);

    setup_inter(SLICE_TYPE_P, 1, 26);
    // A skipped P macroblock implies reference 0, so another index has to be coded.
    h->mb.cache.ref[0][ovix_scan8[0]] = 1;
    ovix_macroblock_encode(h);
    EXPECT_EQ(P_L0, h->mb.i_type);

    setup_inter(SLICE_TYPE_P, 1, 26);
    // A skip stands for a single 16x16 partition.
    h->mb.i_partition = PART_16x8;
    ovix_macroblock_encode(h);
    EXPECT_EQ(P_L0, h->mb.i_type);
}

TEST_F(MbEncodeInter, DirectBecomesSkipUnlessChromaDcRemains) {
    setup_inter(SLICE_TYPE_B, 0, 26);
    // Setup leaves P_L0, so the direct type is set after it. With no residual at all the
    // macroblock needs no syntax and turns into a skip.
    h->mb.i_type = B_DIRECT;
    ovix_macroblock_encode(h);
    EXPECT_EQ(B_SKIP, h->mb.i_type);
    EXPECT_EQ(0, cbp[0]);

    // A flat offset in U codes only its DC: the AC is dropped, the DC is reconstructed.
    setup_inter(SLICE_TYPE_B, 0, 26);
    h->mb.i_type = B_DIRECT;
    // A step of 20 against the prediction of 128, equal over the plane, leaves nothing but DC.
    for (int y = 0; y < 8; y++)
        memset(h->mb.pic.p_fenc[1] + y * ENC_STRIDE, 148, 8);
    ovix_macroblock_encode(h);
    EXPECT_EQ(B_DIRECT, h->mb.i_type);
    EXPECT_EQ(0, h->mb.i_cbp_luma);
    EXPECT_EQ(1, h->mb.i_cbp_chroma);
    // Chroma pattern 1, DC only, is shifted to bit 4. With CABAC 0x200 also marks the DC of the
    // first chroma plane.
    EXPECT_EQ(0x10 | (h->param.b_cabac ? 0x200 : 0), cbp[0]);
    EXPECT_NE(0, h->coeffs.chroma_dc[0][0]);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_NEAR(148, h->mb.pic.p_fdec[1][y * REC_STRIDE + x], 1);
}

TEST_F(MbEncodeInter, MbaffMacroblockBelowASkipIsNeverASkip) {
    for (int t : {P_SKIP, B_SKIP}) {
        setup_inter(t == P_SKIP ? SLICE_TYPE_P : SLICE_TYPE_B, 1, 26);
        h->sh.b_mbaff = 1;
        h->sh.i_first_mb = 0;
        // Moves to the macroblock one row down, the lower one of the pair, whose upper partner is
        // index 0 with the skip type set next.
        h->mb.i_mb_xy = h->mb.i_mb_stride;
        type[0] = (int8_t)t;
        h->mb.i_type = t;
        ovix_macroblock_encode(h);
        // The replacement type keeps the motion meaning of the skip: P becomes a 16x16 list 0
        // macroblock, B becomes direct, both with an empty pattern.
        EXPECT_EQ(t == P_SKIP ? P_L0 : B_DIRECT, h->mb.i_type);
        EXPECT_EQ(0, cbp[h->mb.i_mb_stride]);
        h->sh.b_mbaff = 0;
        h->mb.i_mb_xy = 0;
    }
}

// Motion compensation of the current macroblock: each partition's prediction equals the portable
// kernels run on that partition's clipped vector, combined as bi-prediction defines.
class MbMc : public MbEncode {
protected:
    static constexpr int LS = 64, CS = 32;  // plane strides; the macroblock sits at (24, 24) / (12, 12)
    // Indexed by list, reference and plane. The first four planes are the luma ones of size LS,
    // the last two are chroma of size CS.
    std::vector<uint8_t> planes[2][2][6];
    // Shares the layout of the reconstruction buffer down to row 26, the last chroma row (19 + 7),
    // so the FDEC_ offsets apply here as well.
    uint8_t expect[27 * REC_STRIDE];

    // The base fixture must go first, since it allocates h. Each reference pointer is set to the
    // macroblock position inside its plane, so vectors may reach back into the margin.
    void SetUp() override {
        MbEncode::SetUp();
        for (int l = 0; l < 2; l++)
            for (int r = 0; r < 2; r++)
                for (int p = 0; p < 6; p++) {
                    std::vector<uint8_t> &v = planes[l][r][p];
                    v.resize(p < 4 ? LS * LS : CS * CS);
                    for (auto &b : v)
                        b = (uint8_t)rnd(0, 255);
                    h->mb.pic.p_fref[l][r][p] = v.data() + (p < 4 ? 24 * LS + 24 : 12 * CS + 12);
                }
        h->mb.pic.i_stride[0] = LS;
        h->mb.pic.i_stride[1] = h->mb.pic.i_stride[2] = CS;
        // In quarter samples, so a block moves at most 6 luma samples back or 5 forward, well
        // inside the margin of 24 on every side.
        h->mb.mv_min[0] = h->mb.mv_min[1] = -24;
        h->mb.mv_max[0] = h->mb.mv_max[1] = 20;
        for (int r0 = 0; r0 < 2; r0++)
            for (int r1 = 0; r1 < 2; r1++)
                h->mb.bipred_weight[r0][r1] = (int16_t)rnd(0, 64);
    }

    // Random vectors (some beyond the clip range) and references over the whole grid.
    void random_cache(int b_direct_refs) {
        // The range -30 to 30 exceeds the clip range of -24 to 20, so some vectors are clipped and
        // a missing clip shows.
        for (int c = 0; c < 48; c++) {
            for (int l = 0; l < 2; l++) {
                h->mb.cache.mv[l][c][0] = (int16_t)rnd(-30, 30);
                h->mb.cache.mv[l][c][1] = (int16_t)rnd(-30, 30);
            }
            // A reference of -1 marks an unused list. If list 0 is unused, list 1 gets a valid
            // index, so no block ends up without any reference.
            h->mb.cache.ref[0][c] = (int8_t)rnd(b_direct_refs ? -1 : 0, 1);
            h->mb.cache.ref[1][c] =
                (int8_t)(h->mb.cache.ref[0][c] < 0 ? rnd(0, 1) : rnd(b_direct_refs ? -1 : 0, 1));
        }
    }

    // Position and size are in units of 4x4 blocks. The vector is clipped before the block offset
    // is added, so the limits apply to the vector and not to the place it points at.
    void predict_list(int l, int x, int y, int w, int hh, uint8_t *dy, uint8_t *du, uint8_t *dv, int stride) {
        // The first 4x4 block lies at cell 12 of a cache grid 8 cells wide. The whole partition
        // takes the vector and reference of its top-left cell.
        const int c = 12 + x + 8 * y;
        const int r = h->mb.cache.ref[l][c];
        const int mvx = std::clamp((int)h->mb.cache.mv[l][c][0], h->mb.mv_min[0], h->mb.mv_max[0]);
        const int mvy = std::clamp((int)h->mb.cache.mv[l][c][1], h->mb.mv_min[1], h->mb.mv_max[1]);
        uint8_t **ref = h->mb.pic.p_fref[l][r];
        // The luma offset goes into the vector: one 4x4 unit is 4 samples, or 16 quarter samples,
        // so x = 2 adds 32. Chroma moves the pointer by 2 samples per unit instead and takes the
        // vector as it is, in eighths of a chroma sample.
        h->mc_ops.mc_luma(dy, stride, ref, LS, mvx + 16 * x, mvy + 16 * y, 4 * w, 4 * hh);
        h->mc_ops.mc_chroma(du, stride, ref[4] + 2 * x + 2 * y * CS, CS, mvx, mvy, 2 * w, 2 * hh);
        h->mc_ops.mc_chroma(dv, stride, ref[5] + 2 * x + 2 * y * CS, CS, mvx, mvy, 2 * w, 2 * hh);
    }

    // mode 0 list 0, 1 list 1, 2 both, 3 by the references (direct).
    void expect_partition(int mode, int x, int y, int w, int hh) {
        const int c = 12 + x + 8 * y;
        // Direct blocks have no stated direction: list 1 if list 0 is unused, both if both are
        // valid, otherwise list 0.
        if (mode == 3)
            mode = h->mb.cache.ref[0][c] < 0 ? 1 : h->mb.cache.ref[1][c] >= 0 ? 2 : 0;
        uint8_t *dy = expect + FDEC_Y + 4 * x + 4 * y * REC_STRIDE;
        uint8_t *du = expect + FDEC_U + 2 * x + 2 * y * REC_STRIDE;
        uint8_t *dv = expect + FDEC_V + 2 * x + 2 * y * REC_STRIDE;
        if (mode < 2) {
            predict_list(mode, x, y, w, hh, dy, du, dv, REC_STRIDE);
            return;
        }
        // Both lists are predicted into scratch arrays of stride 16 first, because the combination
        // needs the unrounded pair of samples.
        uint8_t t0[3][16 * 16], t1[3][16 * 16];
        predict_list(0, x, y, w, hh, t0[0], t0[1], t0[2], 16);
        predict_list(1, x, y, w, hh, t1[0], t1[1], t1[2], 16);
        const int wgt = h->mb.bipred_weight[h->mb.cache.ref[0][c]][h->mb.cache.ref[1][c]];
        uint8_t *dst[3] = {dy, du, dv};
        for (int p = 0; p < 3; p++) {
            const int pw = p ? 2 * w : 4 * w, ph = p ? 2 * hh : 4 * hh;
            for (int j = 0; j < ph; j++)
                for (int i = 0; i < pw; i++) {
                    const int a = t0[p][j * 16 + i], b = t1[p][j * 16 + i];
                    // The weight applies to list 0 and 64 minus it to list 1. With a weight of 48,
                    // samples 100 and 60 give (4800 + 960 + 32) >> 6 = 90. A weight of 32 equals
                    // the rounded mean of the unweighted branch.
                    dst[p][j * REC_STRIDE + i] = h->param.analyse.b_weighted_bipred
                                                     ? clip255((a * wgt + b * (64 - wgt) + 32) >> 6)
                                                     : (uint8_t)((a + b + 1) >> 1);
                }
        }
    }

    // Compares the complete macroblock, so a write outside the partition under test also fails
    // against the snapshot in expect.
    void expect_prediction() {
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(expect[FDEC_Y + y * REC_STRIDE + x], h->mb.pic.p_fdec[0][y * REC_STRIDE + x])
                    << x << " " << y;
        for (int o : {FDEC_U, FDEC_V})
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(expect[o + y * REC_STRIDE + x], h->mb.pic.fdec_buf[o + y * REC_STRIDE + x])
                        << (o == FDEC_V) << " " << x << " " << y;
    }
};

// Mode as in expect_partition; position and size in 4x4 units.
struct Part {
    int mode, x, y, w, h;
};

TEST_F(MbMc, EveryPartitionMatchesTheKernels) {
    struct Case {
        const char *name;
        int type, partition, sub[4];
        int b_direct_refs, b_inference, b_weighted;
        std::vector<Part> parts;
    };
    // Each case lists the rectangles its type must split into. Direct blocks appear as 8x8 units
    // where inference is on, so the cell at the top-left of each 8x8 supplies the vector.
    const Case cases[] = {
        {"P 16x16", P_L0, PART_16x16, {}, 0, 1, 0, {{0, 0, 0, 4, 4}}},
        {"P 16x8", P_L0, PART_16x8, {}, 0, 1, 0, {{0, 0, 0, 4, 2}, {0, 0, 2, 4, 2}}},
        {"P 8x16", P_L0, PART_8x16, {}, 0, 1, 0, {{0, 0, 0, 2, 4}, {0, 2, 0, 2, 4}}},
        {"P skip", P_SKIP, PART_16x16, {}, 0, 1, 0, {{0, 0, 0, 4, 4}}},
        {"B bi 16x16 weighted", B_BI_BI, PART_16x16, {}, 0, 1, 1, {{2, 0, 0, 4, 4}}},
        {"B bi 16x16 mean", B_BI_BI, PART_16x16, {}, 0, 1, 0, {{2, 0, 0, 4, 4}}},
        {"B L0/BI 16x8", B_L0_BI, PART_16x8, {}, 0, 1, 1, {{0, 0, 0, 4, 2}, {2, 0, 2, 4, 2}}},
        {"B L1/L0 8x16", B_L1_L0, PART_8x16, {}, 0, 1, 0, {{1, 0, 0, 2, 4}, {0, 2, 0, 2, 4}}},
        {"P 8x8 sub-partitions",
         P_8x8,
         PART_8x8,
         {PART_L0_8x8, PART_L0_8x4, PART_L0_4x8, PART_L0_4x4},
         0,
         1,
         0,
         {{0, 0, 0, 2, 2},
          {0, 2, 0, 2, 1},
          {0, 2, 1, 2, 1},
          {0, 0, 2, 1, 2},
          {0, 1, 2, 1, 2},
          {0, 2, 2, 1, 1},
          {0, 3, 2, 1, 1},
          {0, 2, 3, 1, 1},
          {0, 3, 3, 1, 1}}},
        {"B 8x8 sub-partitions",
         B_8x8,
         PART_8x8,
         {PART_BI_4x8, PART_L1_8x4, PART_BI_4x4, PART_L1_8x8},
         0,
         1,
         1,
         {{2, 0, 0, 1, 2},
          {2, 1, 0, 1, 2},
          {1, 2, 0, 2, 1},
          {1, 2, 1, 2, 1},
          {2, 0, 2, 1, 1},
          {2, 1, 2, 1, 1},
          {2, 0, 3, 1, 1},
          {2, 1, 3, 1, 1},
          {1, 2, 2, 2, 2}}},
        {"B direct, inference",
         B_DIRECT,
         PART_8x8,
         {},
         1,
         1,
         1,
         {{3, 0, 0, 2, 2}, {3, 2, 0, 2, 2}, {3, 0, 2, 2, 2}, {3, 2, 2, 2, 2}}},
        {"B skip, no inference", B_SKIP, PART_8x8, {}, 1, 0, 0, {}},
        {"B 8x8 direct sub-block",
         B_8x8,
         PART_8x8,
         {PART_DIRECT_8x8, PART_L0_8x8, PART_L0_8x8, PART_L0_8x8},
         1,
         1,
         0,
         {{3, 0, 0, 2, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        random_cache(c.b_direct_refs);
        h->mb.i_type = c.type;
        h->mb.i_partition = c.partition;
        for (int k = 0; k < 4; k++)
            h->mb.i_sub_partition[k] = c.sub[k];
        h->sps->b_direct8x8_inference = c.b_inference;
        h->param.analyse.b_weighted_bipred = c.b_weighted;
        if (c.type == B_8x8 && c.sub[0] == PART_DIRECT_8x8) {
            // Only the direct block is compared; the others use list 0 with valid references.
            for (int k = 1; k < 4; k++)
                for (int j = 0; j < 4; j++)
                    h->mb.cache.ref[0][12 + 2 * (k & 1) + (j & 1) + 8 * (2 * (k >> 1) + (j >> 1))] = 0;
        }
        // The snapshot makes the untouched samples equal in both buffers. It has to be taken
        // before motion compensation writes to the macroblock.
        memcpy(expect, h->mb.pic.fdec_buf, sizeof(expect));
        ovix_mb_mc(h);
        std::vector<Part> parts = c.parts;
        // Without inference every 4x4 block moves on its own, so the 16 parts are generated here
        // and the table entry stays empty.
        if (c.type == B_SKIP)
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    parts.push_back({3, x, y, 1, 1});
        // The three list 0 blocks are predicted as well, since expect_prediction compares the
        // whole macroblock.
        if (c.type == B_8x8 && c.sub[0] == PART_DIRECT_8x8)
            for (int k = 1; k < 4; k++)
                parts.push_back({0, 2 * (k & 1), 2 * (k >> 1), 2, 2});
        for (const Part &p : parts)
            expect_partition(p.mode, p.x, p.y, p.w, p.h);
        expect_prediction();
    }
}

TEST_F(MbMc, EightByEightBlockAloneAndIntraUntouched) {
    random_cache(0);
    h->mb.i_type = P_8x8;
    h->mb.i_sub_partition[2] = PART_L0_4x8;
    memcpy(expect, h->mb.pic.fdec_buf, sizeof(expect));
    // Only the lower left 8x8 block may change. Its two 4x8 halves are added to the snapshot, and
    // the other three quarters must still match it.
    ovix_mb_mc_8x8(h, 2);
    expect_partition(0, 0, 2, 1, 2);
    expect_partition(0, 1, 2, 1, 2);
    expect_prediction();

    // Intra types have no motion, so the call must leave every byte of the compared area alone.
    for (int t : {I_4x4, I_8x8, I_16x16}) {
        h->mb.i_type = t;
        h->mb.i_partition = PART_16x16;
        memcpy(expect, h->mb.pic.fdec_buf, sizeof(expect));
        ovix_mb_mc(h);
        EXPECT_EQ(0, memcmp(expect, h->mb.pic.fdec_buf, sizeof(expect)));
    }
}

// The partition encoder of rate-distortion costing: prediction plus the decoded residual of the
// levels it leaves, luma by the chosen transform, chroma as one 4x4 block with its DC.
TEST_F(MbMc, PartitionEncoderReconstructsItsLevels) {
    for (int b_8x8 = 0; b_8x8 < 2; b_8x8++) {
        for (int i8 = 0; i8 < 4; i8++) {
            SCOPED_TRACE(4 * b_8x8 + i8);
            random_cache(0);
            // Replaces the source and the old reconstruction, so the residual differs in each
            // round.
            fill_random();
            h->sh.i_type = SLICE_TYPE_P;
            h->param.analyse.b_dct_decimate = 0;
            // Luma and chroma QP are drawn separately, so using one in place of the other shows
            // up.
            set_qp(rnd(10, 40), rnd(10, 40));
            h->mb.i_type = P_8x8;
            h->mb.i_sub_partition[i8] = PART_L0_8x8;
            h->mb.b_transform_8x8 = b_8x8;
            // Cleared so that the check below sees exactly the bit set by this call.
            h->mb.i_cbp_luma = 0;
            // Snapshot and expected prediction are made before the call, because the encoder
            // overwrites both with its reconstruction.
            memcpy(expect, h->mb.pic.fdec_buf, sizeof(expect));
            expect_partition(0, 2 * (i8 & 1), 2 * (i8 >> 1), 2, 2);
            ovix_macroblock_encode_p8x8(h, i8);
            const int qp = h->mb.i_qp;
            uint8_t *py = expect + FDEC_Y + 8 * (i8 & 1) + 8 * (i8 >> 1) * REC_STRIDE;
            bool b_nz = false;
            if (b_8x8) {
                int c[8][8], r[8][8];
                for (int k = 0; k < 64; k++) {
                    c[scan8().x[k]][scan8().y[k]] = h->coeffs.luma8x8[i8][k];
                    b_nz |= h->coeffs.luma8x8[i8][k] != 0;
                }
                scale8(c, qp);
                itrans8(c, r);
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        py[y * REC_STRIDE + x] = clip255(py[y * REC_STRIDE + x] + r[y][x]);
            } else {
                for (int j = 0; j < 4; j++) {
                    int c[4][4], r[4][4];
                    unscan4(h->coeffs.block4x4[4 * i8 + j], c);
                    for (int k = 0; k < 16; k++)
                        b_nz |= h->coeffs.block4x4[4 * i8 + j][k] != 0;
                    scale4(c, qp, false);
                    itrans4(c, r);
                    add_residual4(py + 4 * (j & 1) + 4 * (j >> 1) * REC_STRIDE, r);
                }
            }
            for (int ch = 0; ch < 2; ch++) {
                int c[4][4], r[4][4];
                // Each 8x8 partition owns one 4x4 chroma block per plane. Its DC is left in the
                // block and scaled with the AC, unlike decode_chroma_plane, which gets the DCs
                // through the 2x2 transform.
                unscan4(h->coeffs.block4x4[16 + i8 + 4 * ch], c);
                scale4(c, h->mb.i_chroma_qp, false);
                itrans4(c, r);
                add_residual4(expect + (ch ? FDEC_V : FDEC_U) + 4 * (i8 & 1) + 4 * (i8 >> 1) * REC_STRIDE, r);
            }
            expect_prediction();
            EXPECT_EQ(b_nz ? 1 << i8 : 0, h->mb.i_cbp_luma);
            // The chroma pattern is 2, levels with AC, whatever the levels are.
            EXPECT_EQ(2, h->mb.i_cbp_chroma);
        }
    }
}

// Noise reduction moves every value but the DC toward zero by its position's offset, never past
// it, and sums the magnitudes it saw.
TEST_F(MbEncode, DenoiseShrinksTowardZeroAndSumsMagnitudes) {
    for (int b_8x8 = 0; b_8x8 < 2; b_8x8++) {
        const int n = b_8x8 ? 64 : 16;
        h->mb.b_transform_8x8 = b_8x8;
        // Starting from zero makes each sum equal the magnitude of a single call.
        memset(h->nr_residual_sum, 0, sizeof(h->nr_residual_sum));
        // Offsets of 0 to 4 against values of -6 to 6 cover the three outcomes: unchanged, shrunk
        // and held at zero.
        for (int i = 0; i < n; i++)
            h->nr_offset[b_8x8][i] = (uint32_t)(i % 5);
        int16_t dct[64], orig[64];
        for (int i = 0; i < n; i++)
            orig[i] = dct[i] = (int16_t)(i % 3 == 0 ? 0 : rnd(-6, 6));
        // The DC gets a value outside the random range, so that any change to it is unmistakable.
        orig[0] = dct[0] = -9;
        ovix_denoise_dct(h, dct);
        EXPECT_EQ(-9, dct[0]);
        EXPECT_EQ(0u, h->nr_residual_sum[b_8x8][0]);
        for (int i = 1; i < n; i++) {
            const int v = orig[i], o = i % 5;
            // With offset 3 a value of -2 stops at 0 and does not become 1; with offset 2 a value
            // of 5 becomes 3.
            const int want = v > 0 ? std::max(v - o, 0) : std::min(v + o, 0);
            EXPECT_EQ(want, dct[i]) << i;
            // The sum takes the magnitude before shrinking; summing the reduced value would feed
            // the offsets back into their own statistics.
            EXPECT_EQ((uint32_t)std::abs(v), h->nr_residual_sum[b_8x8][i]) << i;
        }
    }
}

// The final encode of an inter macroblock counts each luma block it denoises; intra does not.
TEST_F(MbEncodeInter, NoiseReductionCountsInterLumaBlocks) {
    for (int b_8x8 = 0; b_8x8 < 2; b_8x8++) {
        setup_inter(SLICE_TYPE_P, 1, 26);
        // Overwrites the flat buffers of setup_inter. Motion compensation is still skipped, so the
        // random buffer serves as prediction.
        fill_random();
        h->mb.b_transform_8x8 = b_8x8;
        h->mb.b_noise_reduction = 1;
        memset(h->nr_count, 0, sizeof(h->nr_count));
        ovix_macroblock_encode(h);
        // Index 0 counts 4x4 blocks and index 1 counts 8x8 blocks: 16 or 4 for one macroblock,
        // never both.
        EXPECT_EQ(b_8x8 ? 0u : 16u, h->nr_count[0]);
        EXPECT_EQ(b_8x8 ? 4u : 0u, h->nr_count[1]);
    }
    // The noise-reduction flag is still set from the loop, so the zero counts come from the intra
    // type alone.
    h->mb.i_type = I_16x16;
    h->mb.i_intra16x16_pred_mode = PRED_16x16_DC_128;
    h->mb.i_chroma_pred_mode = PRED_8x8C_DC_128;
    memset(h->nr_count, 0, sizeof(h->nr_count));
    ovix_macroblock_encode(h);
    EXPECT_EQ(0u, h->nr_count[0] + h->nr_count[1]);
}

using EncoderPtr = std::unique_ptr<ovix_encoder, decltype(&free)>;

// The offsets of the noise-reduction update, recomputed in unsigned 64-bit arithmetic from the
// gathered sums as they stand after the halving step.
uint32_t nr_offset_of(int strength, uint32_t count, uint32_t sum, uint16_t weight) {
    // Half the sum rounds the quotient, and the + 1 keeps the divisor above zero for an empty
    // position. With strength 250, count 4096, sum 20000 and a weight of 256 the offset is 1034000
    // / 20001 = 51. The result is cut to its low 32 bits.
    const uint64_t num = (uint64_t)(int64_t)strength * count + (sum >> 1);
    return (uint32_t)(num / ((uint64_t)sum * weight / 256 + 1));
}

struct NrCase {
    const char *name;
    int strength;
    uint32_t count[2];
    // Sum at position i: (seed + i * step) & mask, or 0 for every position with mask 0.
    uint32_t seed, step, mask;
    // Whether the limit step is expected, 4x4 first and 8x8 second. The two sizes are halved
    // independently.
    bool b_halved[2];
};

// The update halves sums and count only past each size's limit (1 << 18 blocks of 4x4, 1 << 16 of
// 8x8), then gives every position, the DC included, its offset from strength, count and sum.
TEST(NoiseReductionUpdate, OffsetsFromTheSumsAndTheHalvingLimit) {
    // The limits are 262144 and 65536, tested at the value itself and one above. The halving
    // rounds down, so 262145 leaves 131072. The steps make the sums differ by position, so a
    // mixed-up index is noticed.
    const NrCase cases[] = {
        {"below both limits", 100, {1000, 500}, 12345, 7919, 0xffffu, {false, false}},
        {"exactly at the limits", 100, {262144, 65536}, 99, 12347, 0xfffffu, {false, false}},
        {"one past the limits", 100, {262145, 65537}, 99, 12347, 0xfffffu, {true, true}},
        {"4x4 past, 8x8 at", 7, {400000, 65536}, 5, 100003, 0x3fffffu, {true, false}},
        {"zero sums give strength x count", 37, {5000, 300}, 0, 0, 0, {false, false}},
        {"strength 0 gives zeros", 0, {262145, 70000}, 77, 65537, 0xffffffu, {true, true}},
        {"products past 32 bits", 1 << 16, {262144, 65536}, 1, 3, 0xfu, {false, false}},
        {"sums near 2^32", 1 << 16, {262145, 65537}, 0xfff00000u, 40961, 0xffffffffu, {true, true}},
        {"empty counts", 500, {0, 0}, 3, 11, 0xffu, {false, false}},
    };
    const uint16_t *weights[2] = {ovix_dct4_weight2_tab, ovix_dct8_weight2_tab};
    const int sizes[2] = {16, 64};
    for (const NrCase &c : cases) {
        SCOPED_TRACE(c.name);
        EncoderPtr h((ovix_encoder *)calloc(1, sizeof(ovix_encoder)), free);
        ASSERT_NE(nullptr, h);
        h->param.analyse.i_noise_reduction = c.strength;
        uint32_t sums[2][64] = {};
        for (int k = 0; k < 2; k++) {
            h->nr_count[k] = c.count[k];
            for (int i = 0; i < 64; i++) {
                // Positions a size does not use hold a marker that must come through untouched.
                sums[k][i] = i < sizes[k] ? (c.seed + (uint32_t)i * c.step) & c.mask : 0xdead0000u + i;
                h->nr_residual_sum[k][i] = sums[k][i];
                // Markers in the offsets too, so a position that is never written is told apart
                // from one that was given 0.
                h->nr_offset[k][i] = 0xbeef0000u + i;
            }
        }
        ovix_noise_reduction_update(h.get());
        for (int k = 0; k < 2; k++) {
            SCOPED_TRACE(k ? "8x8" : "4x4");
            const uint32_t count = c.b_halved[k] ? c.count[k] / 2 : c.count[k];
            EXPECT_EQ(count, h->nr_count[k]);
            for (int i = 0; i < 64; i++) {
                if (i >= sizes[k]) {
                    EXPECT_EQ(sums[k][i], h->nr_residual_sum[k][i]) << i;
                    EXPECT_EQ(0xbeef0000u + i, h->nr_offset[k][i]) << i;
                    continue;
                }
                // Offsets are expected from the halved sum and halved count together, so the
                // update must halve before it divides.
                const uint32_t sum = c.b_halved[k] ? sums[k][i] / 2 : sums[k][i];
                EXPECT_EQ(sum, h->nr_residual_sum[k][i]) << i;
                EXPECT_EQ(nr_offset_of(c.strength, count, sum, weights[k][i]), h->nr_offset[k][i]) << i;
                // An empty position has divisor 1, so its offset is the plain product of strength
                // and count.
                if (!sum) {
                    EXPECT_EQ((uint32_t)((uint64_t)c.strength * count), h->nr_offset[k][i]) << i;
                }
                // With strength 0 the quotient is half the sum over sum * weight / 256 + 1, which
                // truncates to 0 for a weight of 128 or more.
                if (!c.strength) {
                    EXPECT_EQ(0u, h->nr_offset[k][i]) << i;
                }
            }
        }
    }
}

// Offsets follow the sums from frame to frame: the same sums give the same offsets, a sum that
// grows shrinks its offset, and the strength scales offsets of empty positions linearly.
TEST(NoiseReductionUpdate, RepeatedUpdatesFollowTheSums) {
    EncoderPtr h((ovix_encoder *)calloc(1, sizeof(ovix_encoder)), free);
    ASSERT_NE(nullptr, h);
    h->param.analyse.i_noise_reduction = 250;
    // 4096 blocks are far below the halving limit, so repeated updates see unchanged statistics.
    h->nr_count[0] = 4096;
    h->nr_residual_sum[0][5] = 20000;
    ovix_noise_reduction_update(h.get());
    const uint32_t first = h->nr_offset[0][5];
    EXPECT_EQ(nr_offset_of(250, 4096, 20000, ovix_dct4_weight2_tab[5]), first);
    ovix_noise_reduction_update(h.get());
    EXPECT_EQ(first, h->nr_offset[0][5]);
    h->nr_residual_sum[0][5] = 40000;
    ovix_noise_reduction_update(h.get());
    EXPECT_LT(h->nr_offset[0][5], first);
    // Position 1 has a zero sum throughout and so shows strength times count directly: 1024000
    // here and 2048000 after doubling the strength.
    EXPECT_EQ(250u * 4096, h->nr_offset[0][1]);
    h->param.analyse.i_noise_reduction = 500;
    ovix_noise_reduction_update(h.get());
    EXPECT_EQ(500u * 4096, h->nr_offset[0][1]);
}

// The SSE2 decimation scores against the portable one on sparse blocks of small levels, with
// magnitudes 2 and the extremes now and then: 64 scanned levels, and 4x4 blocks read before the
// scan under both scans, with and without the DC, which the 15-level form must ignore.
TEST(DecimationScore, Sse2MatchesThePortableScore) {
    if (!(ovix_cpu_detect() & OVIX_CPU_SSE2))
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(23);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // 32767 and -32768 are the ends of the 16-bit range; -32768 has no positive counterpart there,
    // which tests how the vector code judges magnitude.
    const int16_t rare[] = {2, -2, 3, 32767, -32768, -32767};
    auto fill = [&](int16_t *block, int size) {
        // Each level is nonzero with a chance of density in 16, so density 0 gives empty blocks.
        // Of the nonzero levels about one in 61 comes from the rare list; more would hide the run
        // scoring, since a large level settles the score.
        const int density = rnd(0, 8);
        for (int i = 0; i < size; i++)
            block[i] = (int16_t)(rnd(0, 15) >= density ? 0 : rnd(0, 60) ? rnd(0, 1) * 2 - 1 : rare[rnd(0, 5)]);
    };
    for (int t = 0; t < 20000; t++) {
        // Aligned to 16 bytes, as aligned SSE loads require.
        alignas(16) int16_t level[64];
        fill(level, 64);
        ASSERT_EQ(block_decimate_score(level, 64), ovix_decimate_score_sse2(level, i_ds_table8)) << "trial " << t;
        alignas(16) int16_t dct[16], scanned[16];
        fill(dct, 16);
        // The two low bits of the trial number step through all four combinations of scan and DC
        // handling.
        const int b_field = t & 1, b_ac = t >> 1 & 1;
        // The portable score takes levels in scan order while the 4x4 vector form takes the
        // unscanned block and applies the scan itself, so only the reference input is reordered.
        for (int i = 0; i < 16; i++)
            scanned[i] = dct[ovix_zigzag_scan4[b_field][i]];
        // For the form without DC the reference starts one level later and scores 15 levels.
        ASSERT_EQ(block_decimate_score(scanned + b_ac, 16 - b_ac),
                  ovix_decimate_score_4x4_sse2(dct, b_field, b_ac, i_ds_table4))
            << "trial " << t;
    }
    // Without the DC: it neither scores nor counts as large, a large level beside it does.
    alignas(16) int16_t dct[16] = {700, 1};
    EXPECT_EQ(i_ds_table4[1], ovix_decimate_score_4x4_sse2(dct, 0, 1, i_ds_table4));
    // A level of magnitude 2 fixes the score at 9; the 1 already in the block adds nothing to it.
    dct[8] = -2;
    EXPECT_EQ(9, ovix_decimate_score_4x4_sse2(dct, 0, 1, i_ds_table4));
}

}  // namespace
