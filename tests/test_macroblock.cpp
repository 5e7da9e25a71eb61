// Macroblock state: the cache grid and the shared tables, cache load and save on a frame of 3x3
// macroblocks, and the predictors against the rules of the H.264 standard written out here from
// block geometry: intra 4x4 modes (8.3.1.1), coefficient counts (9.2.1), motion vectors (8.4.1.3),
// P-skip (8.4.1.1), spatial and temporal direct (8.4.1.2) and implicit bi-prediction weights
// (8.4.2.3.1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"

namespace {

constexpr int MB_W = 3, MB_H = 3;
constexpr int B8_W = 2 * MB_W, B4_W = 4 * MB_W;

int floor_div(int a, int b) {
    return a >= 0 ? a / b : -((b - 1 - a) / b);
}

int clip3(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

int median3(int a, int b, int c) {
    return a + b + c - std::min({a, b, c}) - std::max({a, b, c});
}

// Coding order of the luma 4x4 block at column x, row y of a macroblock: the 8x8 blocks in raster
// order, the 4x4 blocks in raster order inside each.
int blk(int x, int y) {
    return 4 * (2 * (y / 2) + x / 2) + 2 * (y % 2) + x % 2;
}

// Cache cell of the luma 4x4 position (x, y) relative to the macroblock, x and y from -1: the
// grid's luma occupies rows 1-4, columns 4-7, with its neighbours above and to the left.
int luma_cell(int x, int y) {
    return 12 + x + 8 * y;
}

// The same for chroma 4x4 positions: Cb at rows 1-2, Cr at rows 4-5, columns 1-2.
int chroma_cell(int c, int x, int y) {
    return (c == 1 ? 9 : 33) + x + 8 * y;
}

void capture_log(void *p_private, int, const char *psz_fmt, va_list arg) {
    char buf[256];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    *(std::string *)p_private += buf;
}

// A neighbouring block's motion as the standard derives it: a block that is not available, or
// does not use the list, has reference -1 and no motion.
struct Motion {
    bool avail;
    int ref;
    int mv[2];
};

enum Shape { SHAPE_OTHER, SHAPE_16x8, SHAPE_8x16 };

class Macroblock : public ::testing::Test {
protected:
    ovix_encoder *h = nullptr;
    ovix_stream stream = {};
    std::string log;
    ovix_frame *fenc = nullptr, *fdec = nullptr, *ref0[2] = {}, *ref1 = nullptr;
    std::mt19937 rng{20240611};

    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    ovix_frame *new_frame() {
        ovix_frame *f = ovix_frame_new(h);
        if (!f)
            return nullptr;
        memset(f->mb_type, 0, MB_W * MB_H);
        for (int l = 0; l < 2; l++) {
            memset(f->ref[l], 0, 4 * MB_W * MB_H);
            memset(f->mv[l], 0, 16 * MB_W * MB_H * sizeof(*f->mv[l]));
        }
        return f;
    }

    void SetUp() override {
        h = (ovix_encoder *)calloc(1, sizeof(ovix_encoder));
        ASSERT_NE(nullptr, h);
        ovix_param *p = &h->param;
        p->pf_log = capture_log;
        p->p_log_private = &log;
        p->i_log_level = OVIX_LOG_DEBUG;
        p->i_width = 16 * MB_W;
        p->i_height = 16 * MB_H;
        p->i_threads = 1;
        p->i_bframe = 1;
        p->i_frame_reference = 2;
        p->b_cabac = 1;
        p->analyse.i_me_method = OVIX_ME_HEX;
        p->analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_SPATIAL;
        p->analyse.b_weighted_bipred = 1;
        h->stream = &stream;
        h->sps = &stream.sps;
        h->pps = &stream.pps;
        h->sps->i_mb_width = MB_W;
        h->sps->i_mb_height = MB_H;
        h->sps->b_direct8x8_inference = 1;
        h->pps->b_transform_8x8_mode = 1;
        h->mb.i_mb_count = MB_W * MB_H;
        ovix_mc_init(0, &h->mc_ops);

        fenc = new_frame();
        fdec = new_frame();
        ref0[0] = new_frame();
        ref0[1] = new_frame();
        ref1 = new_frame();
        ASSERT_TRUE(fenc && fdec && ref0[0] && ref0[1] && ref1);
        h->fenc = fenc;
        h->fdec = fdec;
        h->i_ref0 = 2;
        h->fref0[0] = ref0[0];
        h->fref0[1] = ref0[1];
        h->i_ref1 = 1;
        h->fref1[0] = ref1;
        h->mb.pic.i_fref[0] = 2;
        h->mb.pic.i_fref[1] = 1;
        fdec->i_poc = 4;
        ref0[0]->i_poc = 0;
        ref0[1]->i_poc = -4;
        ref1->i_poc = 8;

        ASSERT_EQ(0, ovix_macroblock_cache_init(h));
        ovix_mb_state *mb = &h->mb;
        const int n = mb->i_mb_count;
        memset(mb->qp, 0, n);
        memset(mb->cbp, 0, n * sizeof(*mb->cbp));
        memset(mb->direct8x8_flags, 0, n);
        memset(mb->transform_8x8, 0, n);
        memset(mb->intra4x4_pred_mode, 0, n * sizeof(*mb->intra4x4_pred_mode));
        memset(mb->non_zero_count, 0, n * sizeof(*mb->non_zero_count));
        memset(mb->chroma_pred_mode, 0, n);
        for (int l = 0; l < 2; l++)
            memset(mb->mvd[l], 0, 16 * n * sizeof(*mb->mvd[l]));
        for (int c = 0; c < 3; c++) {
            for (int k = -8; k < fdec->i_stride[c] - 8; k++)
                mb->intra_border_backup[0][c][k] = (uint8_t)(c * 50 + k * 7 + 3);
            const int w = c ? 8 * MB_W : 16 * MB_W;
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++)
                    fenc->plane[c][y * fenc->i_stride[c] + x] = (uint8_t)(c * 71 + x * 3 + y * 13);
        }
        h->sh.i_type = SLICE_TYPE_B;
        h->sh.i_first_mb = 0;
    }

    void TearDown() override {
        if (!h)
            return;
        ovix_macroblock_cache_end(h);
        for (ovix_frame *f : {fenc, fdec, ref0[0], ref0[1], ref1})
            if (f)
                ovix_frame_delete(f);
        free(h);
    }

    // Whether the macroblock at (mx, my) precedes the current one inside the slice.
    bool mb_avail(int mx, int my) const {
        return mx >= 0 && mx < MB_W && my >= 0 && my < MB_H && mx + my * MB_W >= h->sh.i_first_mb;
    }

    // Availability of the luma 4x4 position (px, py) relative to the current macroblock for a
    // block or partition whose first 4x4 block is first_blk: inside the macroblock only blocks
    // coded before it, outside only macroblocks of the slice coded before (never the right one).
    bool pos_avail(int px, int py, int first_blk) const {
        if (px >= 0 && px < 4 && py >= 0 && py < 4)
            return blk(px, py) < first_blk;
        if (px >= 4 && py >= 0)
            return false;
        return mb_avail(h->mb.i_mb_x + floor_div(px, 4), h->mb.i_mb_y + floor_div(py, 4));
    }

    int neighbour_mask(int bx, int by, int w, int first_blk) const {
        return (pos_avail(bx - 1, by, first_blk) ? MB_LEFT : 0) |
               (pos_avail(bx, by - 1, first_blk) ? MB_TOP : 0) |
               (pos_avail(bx + w, by - 1, first_blk) ? MB_TOPRIGHT : 0) |
               (pos_avail(bx - 1, by - 1, first_blk) ? MB_TOPLEFT : 0);
    }

    // Motion of list l at luma 4x4 position (px, py): blocks of the current macroblock decided
    // earlier are in the cache, finished macroblocks in the frame being reconstructed.
    Motion motion_at(int l, int px, int py, int first_blk) const {
        Motion m = {false, -1, {0, 0}};
        if (!pos_avail(px, py, first_blk))
            return m;
        m.avail = true;
        if (px >= 0 && px < 4 && py >= 0 && py < 4) {
            const int c = ovix_scan8[blk(px, py)];
            m.ref = h->mb.cache.ref[l][c];
            m.mv[0] = h->mb.cache.mv[l][c][0];
            m.mv[1] = h->mb.cache.mv[l][c][1];
        } else {
            const int fx = 4 * h->mb.i_mb_x + px, fy = 4 * h->mb.i_mb_y + py;
            m.ref = fdec->ref[l][fx / 2 + fy / 2 * B8_W];
            m.mv[0] = fdec->mv[l][fx + fy * B4_W][0];
            m.mv[1] = fdec->mv[l][fx + fy * B4_W][1];
        }
        if (m.ref < 0) {
            m.ref = -1;
            m.mv[0] = m.mv[1] = 0;
        }
        return m;
    }

    // Luma motion-vector prediction of 8.4.1.3 for the partition at 4x4 position (bx, by) of
    // width w (4x4 blocks), partition index part of its shape, with reference ref.
    void std_mvp(int l, int bx, int by, int w, Shape shape, int part, int ref, int mvp[2]) const {
        const int first = blk(bx, by);
        Motion a = motion_at(l, bx - 1, by, first);
        Motion b = motion_at(l, bx, by - 1, first);
        Motion c = motion_at(l, bx + w, by - 1, first);
        if (!c.avail)
            c = motion_at(l, bx - 1, by - 1, first);
        const Motion *pick = nullptr;
        if (shape == SHAPE_16x8)
            pick = part == 0 ? (b.ref == ref ? &b : nullptr) : (a.ref == ref ? &a : nullptr);
        else if (shape == SHAPE_8x16)
            pick = part == 0 ? (a.ref == ref ? &a : nullptr) : (c.ref == ref ? &c : nullptr);
        if (!pick) {
            if (!b.avail && !c.avail && a.avail)
                b = c = a;
            const int n = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
            if (n == 1)
                pick = a.ref == ref ? &a : b.ref == ref ? &b : &c;
        }
        for (int k = 0; k < 2; k++)
            mvp[k] = pick ? pick->mv[k] : median3(a.mv[k], b.mv[k], c.mv[k]);
    }

    // Random finished neighbourhood in the frame arrays: references -1..2 (-1: intra or list
    // unused, which carries no motion) and small vectors, so that equal references are frequent.
    void random_neighbourhood() {
        for (int l = 0; l < 2; l++) {
            for (int i = 0; i < B8_W * MB_H * 2; i++)
                fdec->ref[l][i] = (int8_t)rnd(-1, 2);
            for (int i = 0; i < B4_W * MB_H * 4; i++) {
                const int x = i % B4_W, y = i / B4_W;
                const bool used = fdec->ref[l][x / 2 + y / 2 * B8_W] >= 0;
                fdec->mv[l][i][0] = (int16_t)(used ? rnd(-3, 3) : 0);
                fdec->mv[l][i][1] = (int16_t)(used ? rnd(-3, 3) : 0);
            }
        }
        for (int i = 0; i < MB_W * MB_H; i++)
            fdec->mb_type[i] = (int8_t)P_L0;
    }

    void random_position() {
        const int xy = rnd(0, MB_W * MB_H - 1);
        h->sh.i_first_mb = rnd(0, xy);
        ovix_macroblock_cache_load(h, xy % MB_W, xy / MB_W);
    }

    void expect_mv(const int want[2], const int16_t got[2], const char *what) {
        EXPECT_TRUE(want[0] == got[0] && want[1] == got[1])
            << what << ": want (" << want[0] << "," << want[1] << ") got (" << got[0] << "," << got[1] << ")";
    }

    // The cells that must keep REF_UNAVAILABLE from init on.
    void expect_sentinel_cells() {
        for (int l = 0; l < 2; l++)
            for (int c : {16, 24, 32})
                EXPECT_EQ(REF_UNAVAILABLE, h->mb.cache.ref[l][c]) << "list " << l << " cell " << c;
    }
};

TEST(MacroblockTables, CacheGridAndBlockOrder) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int i = blk(x, y);
            EXPECT_EQ(x, block_idx_x[i]) << i;
            EXPECT_EQ(y, block_idx_y[i]) << i;
            EXPECT_EQ(luma_cell(x, y), ovix_scan8[i]) << i;
            EXPECT_EQ(ovix_scan8[i], 12 + block_idx_x[i] + 8 * block_idx_y[i]);
        }
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(chroma_cell(1, k & 1, k >> 1), ovix_scan8[16 + k]) << "Cb " << k;
        EXPECT_EQ(chroma_cell(2, k & 1, k >> 1), ovix_scan8[20 + k]) << "Cr " << k;
    }
    // No block shares a cell with a neighbour cell that cache load fills: in the reference grids
    // the luma neighbours (top-left, top, top-right, left), in the coefficient-count grid also
    // the chroma ones. Cells 16, 24 and 32 are none of the reference grids' cells.
    auto distinct = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return std::adjacent_find(v.begin(), v.end()) == v.end();
    };
    std::vector<int> ref_grid(ovix_scan8, ovix_scan8 + 16), nnz_grid(ovix_scan8, ovix_scan8 + 24);
    for (int c : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35})
        ref_grid.push_back(c);
    for (int c : {4, 5, 6, 7, 11, 19, 27, 35, 1, 2, 8, 16, 25, 26, 32, 40})
        nnz_grid.push_back(c);
    EXPECT_TRUE(distinct(ref_grid));
    EXPECT_TRUE(distinct(nnz_grid));
    for (int c : {16, 24, 32})
        EXPECT_EQ(0, std::count(ref_grid.begin(), ref_grid.end(), c)) << c;
    for (int i = 0; i < 24; i++)
        EXPECT_TRUE(ovix_scan8[i] >= 0 && ovix_scan8[i] < 48);
}

TEST(MacroblockTables, SizesPartitionsTypesAndModes) {
    for (int b = BLOCK_16x16; b <= BLOCK_4x4; b++)
        EXPECT_EQ(b, ovix_size2pixel[ovix_pixel_size[b].h / 4][ovix_pixel_size[b].w / 4]) << b;

    // Sub-macroblock partitions: three list groups (L0, L1, BI) of the shapes 4x4, 8x4, 4x8, 8x8.
    const int sub_w[4] = {1, 2, 1, 2}, sub_h[4] = {1, 1, 2, 2};
    for (int v = PART_L0_4x4; v <= PART_BI_8x8; v++) {
        const int group = v / 4, shape = v % 4;
        EXPECT_EQ(ovix_size2pixel[sub_h[shape]][sub_w[shape]], ovix_mb_partition_pixel_table[v]) << v;
        EXPECT_EQ(group != 1, ovix_mb_partition_listX_table[0][v]) << v;
        EXPECT_EQ(group != 0, ovix_mb_partition_listX_table[1][v]) << v;
    }
    const int whole[5][3] = {
        {PART_DIRECT_8x8, 2, 2}, {PART_8x8, 2, 2}, {PART_16x8, 4, 2}, {PART_8x16, 2, 4}, {PART_16x16, 4, 4}};
    for (const auto &p : whole) {
        EXPECT_EQ(ovix_size2pixel[p[2]][p[1]], ovix_mb_partition_pixel_table[p[0]]) << p[0];
        EXPECT_EQ(0, ovix_mb_partition_listX_table[0][p[0]] | ovix_mb_partition_listX_table[1][p[0]]);
    }

    // The nine B types name the lists of their two halves, first half major: L0, L1, BI.
    for (int t = 0; t < 19; t++) {
        int use0[2] = {0, 0}, use1[2] = {0, 0};
        if (t == P_L0 || t == P_SKIP)
            use0[0] = use0[1] = 1;
        if (t >= B_L0_L0 && t <= B_BI_BI) {
            const int half[2] = {(t - B_L0_L0) / 3, (t - B_L0_L0) % 3};
            for (int k = 0; k < 2; k++) {
                use0[k] = half[k] != 1;
                use1[k] = half[k] != 0;
            }
        }
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(use0[k], ovix_mb_type_list0_table[t][k]) << "type " << t;
            EXPECT_EQ(use1[k], ovix_mb_type_list1_table[t][k]) << "type " << t;
        }
        EXPECT_EQ(t == I_8x8 ? I_4x4 : t, ovix_mb_type_fix[t]);
    }

    for (int m = -1; m <= PRED_4x4_DC_128; m++)
        EXPECT_EQ(m >= PRED_4x4_DC_LEFT ? PRED_4x4_DC : m, ovix_mb_pred_mode4x4_fix[m + 1]) << m;
    for (int m = 0; m <= PRED_16x16_DC_128; m++) {
        EXPECT_EQ(m >= PRED_16x16_DC_LEFT ? PRED_16x16_DC : m, ovix_mb_pred_mode16x16_fix[m]) << m;
        EXPECT_EQ(m >= PRED_8x8C_DC_LEFT ? PRED_8x8C_DC : m, ovix_mb_pred_mode8x8c_fix[m]) << m;
    }
}

TEST_F(Macroblock, CacheInitAllocatesBySettings) {
    ovix_mb_state *mb = &h->mb;
    EXPECT_EQ(MB_W, mb->i_mb_stride);
    EXPECT_EQ(2 * MB_W, mb->i_b8_stride);
    EXPECT_EQ(4 * MB_W, mb->i_b4_stride);
    for (int l = 0; l < 2; l++)
        for (int c = 0; c < 48; c++)
            ASSERT_EQ(REF_UNAVAILABLE, mb->cache.ref[l][c]);
    // Two list-0 and one list-1 candidate tables without pyramid or interlacing.
    for (int r = 0; r < 32; r++) {
        EXPECT_EQ(r < 2, mb->best_mv16x16[0][r] != nullptr) << r;
        EXPECT_EQ(r < 1, mb->best_mv16x16[1][r] != nullptr) << r;
    }
    EXPECT_TRUE(mb->mvd[0] && mb->mvd[1] && mb->chroma_pred_mode);
    EXPECT_EQ(nullptr, mb->intra_border_backup[1][0]);
    ovix_macroblock_cache_end(h);
    ovix_macroblock_cache_end(h);

    // Without B-frames no slice reads list-1 motion differences back: a frame thread keeps none.
    h->param.i_bframe = 0;
    ASSERT_EQ(0, ovix_macroblock_cache_init(h));
    EXPECT_TRUE(mb->mvd[0] && !mb->mvd[1]);
    ovix_macroblock_cache_end(h);
    h->param.i_bframe = 1;

    // CAVLC drops the CABAC arrays; pyramid and interlacing widen the candidate tables and add
    // the second field's border lines.
    h->param.b_cabac = 0;
    h->param.b_bframe_pyramid = 1;
    h->param.b_interlaced = 1;
    ASSERT_EQ(0, ovix_macroblock_cache_init(h));
    EXPECT_TRUE(!mb->mvd[0] && !mb->mvd[1] && !mb->chroma_pred_mode);
    for (int r = 0; r < 32; r++) {
        EXPECT_EQ(r < 6, mb->best_mv16x16[0][r] != nullptr) << r;
        EXPECT_EQ(r < 4, mb->best_mv16x16[1][r] != nullptr) << r;
    }
    for (int c = 0; c < 3; c++)
        EXPECT_TRUE(mb->intra_border_backup[0][c] && mb->intra_border_backup[1][c]);
    ovix_macroblock_cache_end(h);

    // A block that cannot be had (here the V plane's border line, given an impossible size) fails
    // the init with a message; what was made before it is released by cache end.
    EXPECT_EQ("", log);
    const int stride = fdec->i_stride[2];
    fdec->i_stride[2] = -1;
    EXPECT_EQ(-1, ovix_macroblock_cache_init(h));
    fdec->i_stride[2] = stride;
    EXPECT_EQ("malloc failed\n", log);
    EXPECT_TRUE(mb->qp && mb->best_mv16x16[1][3] && mb->intra_border_backup[0][1]);
    EXPECT_EQ(nullptr, mb->intra_border_backup[0][2]);
}

// One slice coded macroblock by macroblock: every load is checked against what the saves before
// it stored for each neighbouring 4x4 block (kept here by frame position), or against the
// sentinels where the neighbour lies outside the picture or before the slice start.
class MacroblockSlice : public Macroblock {
protected:
    struct Stored {
        int type[MB_W * MB_H];
        int t8x8[MB_W * MB_H];
        int mode[B4_W][B4_W];
        int nnz[3][B4_W][B4_W];  // [row][column]; the chroma planes use [0..6)
        int ref[2][B8_W][B8_W];
        int mv[2][B4_W][B4_W][2];
        int mvd[2][B4_W][B4_W][2];
        bool direct[B8_W][B8_W];
    } s = {};
    // The decision of the current macroblock.
    int type = 0, cur_mode[4][4] = {}, cur_nnz[3][4][4] = {};
    uint8_t prev_col[3][16] = {};
    int pass = 0;

    unsigned hash(int a, int b, int c) const {
        unsigned v = (unsigned)a * 73856093u ^ (unsigned)b * 19349663u ^ (unsigned)c * 83492791u ^
                     (unsigned)pass * 2654435761u;
        return v ^ (v >> 13);
    }

    uint8_t recon_pixel(int xy, int c, int i, int j) const {
        return (uint8_t)(xy * 37 + c * 11 + i * 5 + j * 3 + pass * 101);
    }

    bool owner(int px, int py) const {
        return mb_avail(h->mb.i_mb_x + floor_div(px, 4), h->mb.i_mb_y + floor_div(py, 4));
    }

    void check_load(int xy, bool b_carry) {
        const ovix_mb_state *mb = &h->mb;
        const ovix_mb_cache *cache = &mb->cache;
        const int x = xy % MB_W, y = xy / MB_W;

        EXPECT_EQ(xy, mb->i_mb_xy);
        const int n = (owner(-1, 0) ? MB_LEFT : 0) | (owner(0, -1) ? MB_TOP : 0) |
                      (owner(4, -1) ? MB_TOPRIGHT : 0) | (owner(-1, -1) ? MB_TOPLEFT : 0);
        EXPECT_EQ(n, mb->i_neighbour);
        EXPECT_EQ(owner(-1, 0) ? s.type[xy - 1] : -1, mb->i_mb_type_left);
        EXPECT_EQ(owner(0, -1) ? s.type[xy - MB_W] : -1, mb->i_mb_type_top);
        EXPECT_EQ(owner(4, -1) ? s.type[xy - MB_W + 1] : -1, mb->i_mb_type_topright);
        EXPECT_EQ(owner(-1, -1) ? s.type[xy - MB_W - 1] : -1, mb->i_mb_type_topleft);
        EXPECT_EQ((owner(-1, 0) && s.t8x8[xy - 1]) + (owner(0, -1) && s.t8x8[xy - MB_W]),
                  cache->i_neighbour_transform_size);
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int i = blk(bx, by);
                EXPECT_EQ(neighbour_mask(bx, by, 1, i), mb->i_neighbour4[i]) << "4x4 block " << i;
            }
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(neighbour_mask(2 * (k & 1), 2 * (k >> 1), 2, 4 * k), mb->i_neighbour8[k])
                << "8x8 block " << k;

        // Luma neighbours: the row above and the column to the left; the reference and MV grids
        // add the top-left and the top-right block.
        struct Pos {
            int x, y;
        };
        const Pos luma[10] = {{0, -1}, {1, -1}, {2, -1}, {3, -1},  {-1, 0},
                              {-1, 1}, {-1, 2}, {-1, 3}, {-1, -1}, {4, -1}};
        for (int k = 0; k < 10; k++) {
            const Pos p = luma[k];
            const bool corner = k >= 8;
            const int c = luma_cell(p.x, p.y);
            const bool a = owner(p.x, p.y);
            const int fx = 4 * x + p.x, fy = 4 * y + p.y;
            SCOPED_TRACE(testing::Message() << "cell " << c);
            for (int l = 0; l < 2; l++) {
                EXPECT_EQ(a ? s.ref[l][fy / 2][fx / 2] : REF_UNAVAILABLE, cache->ref[l][c]) << "list " << l;
                for (int m = 0; m < 2; m++) {
                    EXPECT_EQ(a ? s.mv[l][fy][fx][m] : 0, cache->mv[l][c][m]) << "list " << l;
                    if (!corner) {
                        EXPECT_EQ(a ? s.mvd[l][fy][fx][m] : 0, cache->mvd[l][c][m]) << "list " << l;
                    }
                }
            }
            if (corner)
                continue;
            EXPECT_EQ(a ? s.mode[fy][fx] : -1, cache->intra4x4_pred_mode[c]);
            EXPECT_EQ(a ? s.nnz[0][fy][fx] : NNZ_UNAVAILABLE, cache->non_zero_count[c]);
            // The skip cells flag the neighbouring 8x8 blocks that were direct or skipped.
            if (c == 11 || c == 27 || c == 4 || c == 6) {
                EXPECT_EQ(a && s.direct[fy / 2][fx / 2], cache->skip[c] != 0);
            }
        }
        for (int c = 1; c < 3; c++)
            for (const Pos p : {Pos{0, -1}, Pos{1, -1}, Pos{-1, 0}, Pos{-1, 1}}) {
                const bool a = mb_avail(x + floor_div(p.x, 2), y + floor_div(p.y, 2));
                EXPECT_EQ(a ? s.nnz[c][2 * y + p.y][2 * x + p.x] : NNZ_UNAVAILABLE,
                          cache->non_zero_count[chroma_cell(c, p.x, p.y)])
                    << "plane " << c << " at " << p.x << "," << p.y;
            }
        expect_sentinel_cells();

        // Pixels: the source block, the top border kept by the row filter, the left column carried
        // over from the previous reconstruction, and the reference planes at this macroblock.
        const auto &pic = mb->pic;
        EXPECT_EQ(pic.fenc_buf, pic.p_fenc[0]);
        EXPECT_EQ(pic.fenc_buf + 256, pic.p_fenc[1]);
        EXPECT_EQ(pic.fenc_buf + 264, pic.p_fenc[2]);
        EXPECT_EQ(pic.fdec_buf + 64, pic.p_fdec[0]);
        EXPECT_EQ(pic.fdec_buf + 608, pic.p_fdec[1]);
        EXPECT_EQ(pic.fdec_buf + 624, pic.p_fdec[2]);
        for (int c = 0; c < 3; c++) {
            const int w = c ? 8 : 16, stride = fenc->i_stride[c];
            int bad = 0;
            for (int i = 0; i < w; i++)
                for (int j = 0; j < w; j++)
                    bad +=
                        pic.p_fenc[c][i * ENC_STRIDE + j] != fenc->plane[c][(w * y + i) * stride + w * x + j];
            for (int k = -1; k < w + w / 2; k++)
                bad += pic.p_fdec[c][k - REC_STRIDE] != mb->intra_border_backup[0][c][w * x + k];
            for (int i = 0; b_carry && i < w; i++)
                bad += pic.p_fdec[c][i * REC_STRIDE - 1] != prev_col[c][i];
            EXPECT_EQ(0, bad) << "plane " << c;
            EXPECT_EQ(stride, pic.i_stride[c]);
            const int o = w * (x + y * stride);
            for (int i = 0; i < 3; i++) {
                const int l = i / 2, r = i % 2;
                const ovix_frame *f = l ? ref1 : ref0[r];
                if (c == 0)
                    for (int k = 0; k < 4; k++)
                        EXPECT_EQ(f->filtered[k] + o, pic.p_fref[l][r][k]) << "list " << l << " ref " << r;
                else
                    EXPECT_EQ(f->plane[c] + o, pic.p_fref[l][r][3 + c]) << "list " << l << " ref " << r;
            }
        }
    }

    // Fills the current macroblock's cells and decision as analysis and encoding would.
    void decide(int xy) {
        static const int types[9] = {I_4x4, B_L0_BI, I_16x16, B_8x8, B_SKIP, I_8x8, B_DIRECT, I_PCM, B_BI_BI};
        ovix_mb_state *mb = &h->mb;
        ovix_mb_cache *cache = &mb->cache;
        const int x = xy % MB_W, y = xy / MB_W;
        type = types[(xy + 5 * pass) % 9];
        mb->i_type = type;
        mb->i_partition = PART_16x16;
        const int sub[2][4] = {{PART_DIRECT_8x8, PART_L0_8x8, PART_DIRECT_8x8, PART_BI_8x8},
                               {PART_L1_8x8, PART_DIRECT_8x8, PART_BI_8x8, PART_DIRECT_8x8}};
        memcpy(mb->i_sub_partition, sub[pass], sizeof(mb->i_sub_partition));
        const bool b_empty = type == B_SKIP || type == I_8x8 || type == I_16x16;
        mb->i_cbp_luma = b_empty ? 0 : 5;
        mb->i_cbp_chroma = b_empty ? 0 : 1;
        mb->b_transform_8x8 = (xy + pass) & 1;
        mb->i_qp = 30 + xy + pass;
        mb->i_chroma_pred_mode = (xy + pass) % 7;
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int c = luma_cell(bx, by), fx = 4 * x + bx, fy = 4 * y + by;
                cur_mode[by][bx] = type == I_8x8 ? hash(fx / 2, fy / 2, 1) % 12 : hash(fx, fy, 1) % 12;
                cur_nnz[0][by][bx] = hash(fx, fy, 2) % 17;
                cache->intra4x4_pred_mode[c] = (int8_t)cur_mode[by][bx];
                cache->non_zero_count[c] = (uint8_t)cur_nnz[0][by][bx];
                for (int l = 0; l < 2; l++) {
                    cache->ref[l][c] = (int8_t)(hash(fx / 2, fy / 2, 3 + l) % 5 - 1);
                    cache->mv[l][c][0] = (int16_t)(fx * 8 + l * 3 + pass);
                    cache->mv[l][c][1] = (int16_t)(fy * 8 - l * 5 - pass);
                    cache->mvd[l][c][0] = (int16_t)(fx + 100 + 10 * l);
                    cache->mvd[l][c][1] = (int16_t)(fy - 100 - pass);
                }
            }
        for (int c = 1; c < 3; c++)
            for (int k = 0; k < 4; k++) {
                cur_nnz[c][k >> 1][k & 1] = hash(2 * x + (k & 1), 2 * y + (k >> 1), 10 + c) % 17;
                cache->non_zero_count[chroma_cell(c, k & 1, k >> 1)] = (uint8_t)cur_nnz[c][k >> 1][k & 1];
            }
        for (int c = 0; c < 3; c++) {
            const int w = c ? 8 : 16;
            for (int i = 0; i < w; i++) {
                for (int j = 0; j < w; j++)
                    mb->pic.p_fdec[c][i * REC_STRIDE + j] = recon_pixel(xy, c, i, j);
                prev_col[c][i] = recon_pixel(xy, c, i, w - 1);
            }
        }
    }

    // Intra 4x4 mode prediction (8.3.1.1) and coefficient-count prediction (9.2.1) from the
    // neighbours' stored values, by block geometry.
    void check_predictions(int xy) {
        const int x = xy % MB_W, y = xy / MB_W;
        auto coded_dc = [](int m) { return m >= PRED_4x4_DC_LEFT ? PRED_4x4_DC : m; };
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int i = blk(bx, by);
                bool av[2];
                int mode[2], nnz[2];
                const int px[2] = {bx - 1, bx}, py[2] = {by, by - 1};
                for (int k = 0; k < 2; k++) {
                    const bool inside = px[k] >= 0 && py[k] >= 0;
                    av[k] = inside || owner(px[k], py[k]);
                    if (!av[k])
                        continue;
                    mode[k] =
                        coded_dc(inside ? cur_mode[py[k]][px[k]] : s.mode[4 * y + py[k]][4 * x + px[k]]);
                    nnz[k] = inside ? cur_nnz[0][py[k]][px[k]] : s.nnz[0][4 * y + py[k]][4 * x + px[k]];
                }
                if (type == I_4x4) {
                    EXPECT_EQ(av[0] && av[1] ? std::min(mode[0], mode[1]) : PRED_4x4_DC,
                              ovix_mb_predict_intra4x4_mode(h, i))
                        << "block " << i;
                }
                const int want = av[0] && av[1] ? (nnz[0] + nnz[1] + 1) >> 1
                                 : av[0]        ? nnz[0]
                                 : av[1]        ? nnz[1]
                                                : 0;
                EXPECT_EQ(want, ovix_mb_predict_non_zero_code(h->mb.cache.non_zero_count, i))
                    << "block " << i;
            }
        for (int c = 1; c < 3; c++)
            for (int k = 0; k < 4; k++) {
                const int bx = k & 1, by = k >> 1;
                const int px[2] = {bx - 1, bx}, py[2] = {by, by - 1};
                bool av[2];
                int nnz[2];
                for (int m = 0; m < 2; m++) {
                    const bool inside = px[m] >= 0 && py[m] >= 0;
                    av[m] = inside || mb_avail(x + floor_div(px[m], 2), y + floor_div(py[m], 2));
                    if (av[m])
                        nnz[m] = inside ? cur_nnz[c][py[m]][px[m]] : s.nnz[c][2 * y + py[m]][2 * x + px[m]];
                }
                const int want = av[0] && av[1] ? (nnz[0] + nnz[1] + 1) >> 1
                                 : av[0]        ? nnz[0]
                                 : av[1]        ? nnz[1]
                                                : 0;
                EXPECT_EQ(want, ovix_mb_predict_non_zero_code(h->mb.cache.non_zero_count, 12 + 4 * c + k))
                    << "plane " << c << " block " << k;
            }
    }

    // Saves, checks what the macroblock's own entries became and records what its neighbours
    // will read.
    void save_and_check(int xy) {
        ovix_mb_state *mb = &h->mb;
        const ovix_mb_cache *cache = &mb->cache;
        const int x = xy % MB_W, y = xy / MB_W;
        const int last_qp = mb->i_last_qp;
        const bool b_empty = mb->i_cbp_luma == 0 && mb->i_cbp_chroma == 0;
        const int want_qp = type != I_16x16 && b_empty ? last_qp : mb->i_qp;
        const int want_t8x8 = mb->i_cbp_luma == 0 && type != I_8x8 ? 0 : mb->b_transform_8x8;
        const int t = type == I_8x8 ? I_4x4 : type;
        const bool intra = t == I_4x4 || t == I_16x16;
        const bool no_mvd = intra || t == B_SKIP || t == B_DIRECT;
        int want_flags = t == B_SKIP || t == B_DIRECT ? 0xf : 0;
        for (int k = 0; t == B_8x8 && k < 4; k++)
            want_flags |= (mb->i_sub_partition[k] == PART_DIRECT_8x8) << k;

        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int c = luma_cell(bx, by), fx = 4 * x + bx, fy = 4 * y + by;
                s.mode[fy][fx] = t == I_4x4 ? cur_mode[by][bx] : PRED_4x4_DC;
                s.nnz[0][fy][fx] = t == I_PCM ? 16 : cur_nnz[0][by][bx];
                for (int l = 0; l < 2; l++) {
                    s.ref[l][fy / 2][fx / 2] = intra ? REF_UNUSED : cache->ref[l][c];
                    for (int m = 0; m < 2; m++) {
                        s.mv[l][fy][fx][m] = intra ? 0 : cache->mv[l][c][m];
                        s.mvd[l][fy][fx][m] = no_mvd ? 0 : cache->mvd[l][c][m];
                    }
                }
                s.direct[fy / 2][fx / 2] = want_flags >> (2 * (by / 2) + bx / 2) & 1;
            }
        for (int c = 1; c < 3; c++)
            for (int k = 0; k < 4; k++)
                s.nnz[c][2 * y + (k >> 1)][2 * x + (k & 1)] = t == I_PCM ? 16 : cur_nnz[c][k >> 1][k & 1];
        s.type[xy] = t;
        s.t8x8[xy] = want_t8x8;

        ovix_macroblock_cache_save(h);

        EXPECT_EQ(t, fdec->mb_type[xy]);
        EXPECT_EQ(want_qp, mb->qp[xy]);
        EXPECT_EQ(want_qp, mb->i_last_qp);
        EXPECT_EQ(want_qp - last_qp, mb->i_last_dqp);
        EXPECT_EQ(want_t8x8, mb->transform_8x8[xy]);
        EXPECT_EQ(xy, mb->i_mb_prev_xy);
        if (t == I_PCM) {
            EXPECT_EQ(0x72f, mb->cbp[xy]);
        }
        EXPECT_EQ(intra ? ovix_mb_pred_mode8x8c_fix[mb->i_chroma_pred_mode] : 0, mb->chroma_pred_mode[xy]);
        EXPECT_EQ(want_flags, mb->direct8x8_flags[xy]);
        int bad = 0;
        for (int c = 0; c < 3; c++) {
            const int w = c ? 8 : 16, stride = fdec->i_stride[c];
            for (int i = 0; i < w; i++)
                for (int j = 0; j < w; j++)
                    bad += fdec->plane[c][(w * y + i) * stride + w * x + j] != recon_pixel(xy, c, i, j);
        }
        EXPECT_EQ(0, bad);
    }

    void code_slice(int first) {
        h->sh.i_first_mb = first;
        ovix_macroblock_slice_init(h);
        h->mb.i_last_qp = 26;
        for (int xy = first; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " macroblock " << xy);
            ovix_macroblock_cache_load(h, xy % MB_W, xy / MB_W);
            check_load(xy, xy > first);
            decide(xy);
            check_predictions(xy);
            save_and_check(xy);
        }
    }

    // The frame arrays as the whole picture left them: the ones read as co-located data later.
    void check_frame_arrays() {
        const ovix_mb_state *mb = &h->mb;
        for (int fy = 0; fy < B4_W; fy++)
            for (int fx = 0; fx < B4_W; fx++) {
                const int xy = fx / 4 + fy / 4 * MB_W, i = blk(fx % 4, fy % 4);
                EXPECT_EQ(s.nnz[0][fy][fx], mb->non_zero_count[xy][i]) << fx << "," << fy;
                for (int l = 0; l < 2; l++) {
                    EXPECT_EQ(s.ref[l][fy / 2][fx / 2], fdec->ref[l][fx / 2 + fy / 2 * B8_W])
                        << fx << "," << fy;
                    for (int m = 0; m < 2; m++) {
                        EXPECT_EQ(s.mv[l][fy][fx][m], fdec->mv[l][fx + fy * B4_W][m]) << fx << "," << fy;
                        EXPECT_EQ(s.mvd[l][fy][fx][m], mb->mvd[l][fx + fy * B4_W][m]) << fx << "," << fy;
                    }
                }
            }
        for (int c = 1; c < 3; c++)
            for (int cy = 0; cy < 2 * MB_H; cy++)
                for (int cx = 0; cx < 2 * MB_W; cx++)
                    EXPECT_EQ(
                        s.nnz[c][cy][cx],
                        mb->non_zero_count[cx / 2 + cy / 2 * MB_W][12 + 4 * c + (cx & 1) + 2 * (cy & 1)]);
    }
};

// The second slice starts at the second row's middle macroblock, over the first slice's data:
// macroblocks before it count as missing although they hold decisions.
TEST_F(MacroblockSlice, SaveStoresWhatTheNextLoadReads) {
    for (pass = 0; pass < 2; pass++) {
        code_slice(pass ? 4 : 0);
        check_frame_arrays();
    }
}

TEST_F(Macroblock, MotionVectorPredictionFollowsTheStandard) {
    struct Part {
        int partition;
        Shape shape;
        int part, bx, by, w;
    };
    std::vector<Part> parts = {{PART_16x16, SHAPE_OTHER, 0, 0, 0, 4},
                               {PART_16x8, SHAPE_16x8, 0, 0, 0, 4},
                               {PART_16x8, SHAPE_16x8, 1, 0, 2, 4},
                               {PART_8x16, SHAPE_8x16, 0, 0, 0, 2},
                               {PART_8x16, SHAPE_8x16, 1, 2, 0, 2}};
    for (int k = 0; k < 4; k++) {
        const int x = 2 * (k & 1), y = 2 * (k >> 1);
        const std::vector<Part> sub = {
            {PART_8x8, SHAPE_OTHER, 0, x, y, 2},        {PART_8x8, SHAPE_OTHER, 0, x, y, 2},
            {PART_8x8, SHAPE_OTHER, 1, x, y + 1, 2},    {PART_8x8, SHAPE_OTHER, 0, x, y, 1},
            {PART_8x8, SHAPE_OTHER, 1, x + 1, y, 1},    {PART_8x8, SHAPE_OTHER, 0, x, y, 1},
            {PART_8x8, SHAPE_OTHER, 1, x + 1, y, 1},    {PART_8x8, SHAPE_OTHER, 2, x, y + 1, 1},
            {PART_8x8, SHAPE_OTHER, 3, x + 1, y + 1, 1}};
        parts.insert(parts.end(), sub.begin(), sub.end());
    }
    ovix_mb_cache *cache = &h->mb.cache;
    int pskip_zero = 0, pskip_predicted = 0;
    for (int trial = 0; trial < 1500; trial++) {
        const bool b_slice = trial & 1;
        h->sh.i_type = b_slice ? SLICE_TYPE_B : SLICE_TYPE_P;
        ovix_macroblock_slice_init(h);
        random_neighbourhood();
        random_position();
        SCOPED_TRACE(testing::Message() << "trial " << trial << " macroblock " << h->mb.i_mb_xy << " first "
                                        << h->sh.i_first_mb);
        int want[2];
        int16_t got[2];
        for (int l = 0; l < (b_slice ? 2 : 1); l++) {
            for (int r = 0; r < 3; r++) {
                std_mvp(l, 0, 0, 4, SHAPE_OTHER, 0, r, want);
                ovix_mb_predict_mv_16x16(h, l, r, got);
                expect_mv(want, got, "16x16");
            }
            // Cells of the current macroblock: earlier partitions' decisions or stale values.
            for (int i = 0; i < 16; i++) {
                const int c = ovix_scan8[i];
                cache->ref[l][c] = (int8_t)rnd(-1, 2);
                cache->mv[l][c][0] = (int16_t)(cache->ref[l][c] < 0 ? 0 : rnd(-3, 3));
                cache->mv[l][c][1] = (int16_t)(cache->ref[l][c] < 0 ? 0 : rnd(-3, 3));
            }
            for (const Part &p : parts) {
                const int r = rnd(0, 2), first = blk(p.bx, p.by);
                cache->ref[l][ovix_scan8[first]] = (int8_t)r;
                h->mb.i_partition = p.partition;
                std_mvp(l, p.bx, p.by, p.w, p.shape, p.part, r, want);
                ovix_mb_predict_mv(h, l, first, p.w, got);
                SCOPED_TRACE(testing::Message() << "list " << l << " reference " << r << " partition "
                                                << p.partition << " at " << p.bx << "," << p.by);
                expect_mv(want, got, "partition");
                if (HasFailure())
                    return;
            }
        }
        if (!b_slice) {
            // P-skip (8.4.1.1): no motion next to a missing macroblock or a still neighbour
            // pointing at the first reference, otherwise the 16x16 prediction for that reference.
            const Motion a = motion_at(0, -1, 0, 0), b = motion_at(0, 0, -1, 0);
            const bool zero = !a.avail || !b.avail || (a.ref == 0 && !a.mv[0] && !a.mv[1]) ||
                              (b.ref == 0 && !b.mv[0] && !b.mv[1]);
            want[0] = want[1] = 0;
            if (!zero)
                std_mvp(0, 0, 0, 4, SHAPE_OTHER, 0, 0, want);
            (zero ? pskip_zero : pskip_predicted)++;
            expect_mv(want, cache->pskip_mv, "P-skip in the cache");
            ovix_mb_predict_mv_pskip(h, got);
            expect_mv(want, got, "P-skip");
        }
        expect_sentinel_cells();
        if (HasFailure())
            return;
    }
    EXPECT_GT(pskip_zero, 50);
    EXPECT_GT(pskip_predicted, 50);
}

// Co-located pictures for direct prediction (list-1 reference 0, ref1) with random decisions whose
// data fits each macroblock's type: 16x16, 16x8 and 8x16 types move whole 8x8 blocks, the 8x8
// types single 4x4 blocks, intra blocks carry no motion; list 1 of a P picture holds stale data.
class MacroblockDirect : public Macroblock {
protected:
    void random_colocated(bool b_spatial) {
        static const int temporal_types[4] = {I_16x16, P_L0, P_8x8, P_SKIP};
        static const int spatial_types[6] = {I_4x4, P_L0, P_8x8, B_8x8, B_L1_L1, B_SKIP};
        const int range = b_spatial ? 2 : 300;
        for (int m = 0; m < MB_W * MB_H; m++) {
            const int type = b_spatial ? spatial_types[rnd(0, 5)] : temporal_types[rnd(0, 3)];
            ref1->mb_type[m] = (int8_t)type;
            const bool intra = type <= I_16x16, p_type = type >= P_L0 && type <= P_SKIP;
            const bool whole = type == P_L0 || type == P_SKIP || type == B_L1_L1;
            const int skip_mv[2] = {rnd(-range, range), rnd(-range, range)};
            for (int k = 0; k < 4; k++) {
                int r[2];
                if (intra) {
                    r[0] = r[1] = -1;
                } else if (type == P_SKIP) {
                    r[0] = 0;
                    r[1] = rnd(-1, 1);
                } else if (p_type) {
                    // 2 is a reference of the co-located picture that list 0 lacks.
                    r[0] = b_spatial || rnd(0, 15) ? rnd(0, 1) : 2;
                    r[1] = rnd(-1, 1);
                } else if (type == B_L1_L1) {
                    r[0] = -1;
                    r[1] = rnd(0, 1);
                } else {
                    r[0] = rnd(-1, 1);
                    r[1] = r[0] < 0 ? rnd(0, 1) : rnd(-1, 1);
                }
                const int bx8 = 2 * (m % MB_W) + (k & 1), by8 = 2 * (m / MB_W) + (k >> 1);
                int whole_mv[2][2];
                for (int l = 0; l < 2; l++) {
                    ref1->ref[l][bx8 + by8 * B8_W] = (int8_t)r[l];
                    whole_mv[l][0] = rnd(-range, range);
                    whole_mv[l][1] = rnd(-range, range);
                }
                for (int d = 0; d < 4; d++) {
                    const int i = 2 * bx8 + (d & 1) + (2 * by8 + (d >> 1)) * B4_W;
                    for (int l = 0; l < 2; l++)
                        for (int c = 0; c < 2; c++) {
                            int v;
                            if (intra || (!(p_type && l == 1) && r[l] < 0))
                                v = 0;
                            else if (p_type && l == 1)
                                v = rnd(-range, range);
                            else if (type == P_SKIP)
                                v = skip_mv[c];
                            else if (whole)
                                v = whole_mv[l][c];
                            else
                                v = rnd(-range, range);
                            ref1->mv[l][i][c] = (int16_t)v;
                        }
                }
            }
        }
    }

    // The co-located 4x4 block of luma block (bx, by): the outer corner of its 8x8 block with
    // direct 8x8 inference, else the block itself; as a frame 4x4 position.
    void colocated(int bx, int by, int *fx, int *fy) const {
        const bool corner = h->sps->b_direct8x8_inference;
        *fx = 4 * h->mb.i_mb_x + (corner ? (bx < 2 ? 0 : 3) : bx);
        *fy = 4 * h->mb.i_mb_y + (corner ? (by < 2 ? 0 : 3) : by);
    }

    // Temporal direct (8.4.1.2.3). False when a co-located reference is missing from list 0: the
    // encoder then offers no direct prediction.
    bool std_temporal(int ref[2][16], int mv[2][16][2]) const {
        const bool intra = ref1->mb_type[h->mb.i_mb_xy] <= I_16x16;
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int i = blk(bx, by);
                int fx, fy, mv_col[2] = {0, 0}, ref_l0 = 0;
                colocated(bx, by, &fx, &fy);
                if (!intra) {
                    const int ref_col = ref1->ref[0][fx / 2 + fy / 2 * B8_W];
                    mv_col[0] = ref1->mv[0][fx + fy * B4_W][0];
                    mv_col[1] = ref1->mv[0][fx + fy * B4_W][1];
                    ref_l0 = -1;
                    for (int j = h->i_ref0 - 1; j >= 0; j--)
                        if (h->fref0[j]->i_poc == ref1->ref_poc[0][ref_col])
                            ref_l0 = j;
                    if (ref_l0 < 0)
                        return false;
                }
                const int poc0 = h->fref0[ref_l0]->i_poc;
                const int tb = clip3(fdec->i_poc - poc0, -128, 127);
                const int td = clip3(ref1->i_poc - poc0, -128, 127);
                ref[0][i] = ref_l0;
                ref[1][i] = 0;
                for (int c = 0; c < 2; c++) {
                    if (td == 0) {
                        mv[0][i][c] = mv_col[c];
                        mv[1][i][c] = 0;
                        continue;
                    }
                    const int tx = (16384 + std::abs(td / 2)) / td;
                    const int dsf = clip3((tb * tx + 32) >> 6, -1024, 1023);
                    mv[0][i][c] = (dsf * mv_col[c] + 128) >> 8;
                    mv[1][i][c] = mv[0][i][c] - mv_col[c];
                }
            }
        return true;
    }

    // Spatial direct (8.4.1.2.2): the smallest non-negative neighbour reference per list, the
    // 16x16 prediction for it, and no motion where the co-located block barely moves against
    // its own first reference.
    void std_spatial(int ref[2], int mv[2][16][2]) const {
        auto min_positive = [](int a, int b) { return a >= 0 && b >= 0 ? std::min(a, b) : std::max(a, b); };
        for (int l = 0; l < 2; l++) {
            const Motion a = motion_at(l, -1, 0, 0), b = motion_at(l, 0, -1, 0);
            Motion c = motion_at(l, 4, -1, 0);
            if (!c.avail)
                c = motion_at(l, -1, -1, 0);
            ref[l] = min_positive(a.ref, min_positive(b.ref, c.ref));
        }
        const bool zero = ref[0] < 0 && ref[1] < 0;
        if (zero)
            ref[0] = ref[1] = 0;
        int mvp[2][2] = {};
        for (int l = 0; l < 2; l++)
            if (!zero && ref[l] >= 0)
                std_mvp(l, 0, 0, 4, SHAPE_OTHER, 0, ref[l], mvp[l]);
        const bool intra = ref1->mb_type[h->mb.i_mb_xy] <= I_16x16;
        for (int by = 0; by < 4; by++)
            for (int bx = 0; bx < 4; bx++) {
                const int i = blk(bx, by);
                int fx, fy;
                colocated(bx, by, &fx, &fy);
                const int b8 = fx / 2 + fy / 2 * B8_W;
                const int l_col = ref1->ref[0][b8] >= 0 ? 0 : 1;
                const int16_t *mv_col = ref1->mv[l_col][fx + fy * B4_W];
                const bool col_zero = !intra && ref1->ref[l_col][b8] == 0 && std::abs(mv_col[0]) <= 1 &&
                                      std::abs(mv_col[1]) <= 1;
                for (int l = 0; l < 2; l++)
                    for (int c = 0; c < 2; c++)
                        mv[l][i][c] = zero || ref[l] < 0 || (ref[l] == 0 && col_zero) ? 0 : mvp[l][c];
            }
    }

    void expect_direct_cells(const int ref[2][16], const int mv[2][16][2]) {
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 16; i++) {
                const int c = ovix_scan8[i];
                EXPECT_EQ(ref[l][i], h->mb.cache.ref[l][c]) << "list " << l << " block " << i;
                expect_mv(mv[l][i], h->mb.cache.mv[l][c], "direct");
            }
    }
};

TEST_F(MacroblockDirect, TemporalFollowsTheStandard) {
    h->param.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_TEMPORAL;
    h->sh.b_direct_spatial_mv_pred = 0;
    int available = 0, unavailable = 0, intra = 0, equal_poc = 0;
    for (int trial = 0; trial < 800; trial++) {
        h->sps->b_direct8x8_inference = trial & 1;
        // Distances up to 200 reach the clipping of tb and td; now and then list 1's picture has
        // the picture order of a list-0 one (td 0).
        const int cur = rnd(-150, 150);
        int p0, p1;
        do
            p0 = rnd(-200, 200);
        while (p0 == cur);
        do
            p1 = rnd(-200, 200);
        while (p1 == cur || p1 == p0);
        fdec->i_poc = cur;
        ref0[0]->i_poc = p0;
        ref0[1]->i_poc = p1;
        ref1->i_poc = rnd(0, 7) ? rnd(-200, 200) : p0;
        ref1->i_ref[0] = 3;
        ref1->ref_poc[0][0] = p1;
        ref1->ref_poc[0][1] = p0;
        ref1->ref_poc[0][2] = 1000;
        equal_poc += ref1->i_poc == p0;
        ovix_macroblock_slice_init(h);
        ovix_macroblock_bipred_init(h);
        random_colocated(false);
        const int xy = rnd(0, MB_W * MB_H - 1);
        ovix_macroblock_cache_load(h, xy % MB_W, xy / MB_W);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " macroblock " << xy << " POCs " << cur << " "
                                        << p0 << " " << p1 << " " << ref1->i_poc);
        int ref[2][16], mv[2][16][2];
        const bool ok = std_temporal(ref, mv);
        ASSERT_EQ(ok, ovix_mb_predict_mv_direct16x16(h, nullptr));
        if (ok)
            expect_direct_cells(ref, mv);
        (ok ? available : unavailable)++;
        intra += ref1->mb_type[xy] <= I_16x16;
        expect_sentinel_cells();
        if (HasFailure())
            return;
    }
    EXPECT_GT(unavailable, 50);
    EXPECT_GT(intra, 50);
    EXPECT_GT(equal_poc, 50);
}

TEST_F(MacroblockDirect, SpatialFollowsTheStandard) {
    h->sh.b_direct_spatial_mv_pred = 1;
    int both_missing = 0, one_list = 0, still = 0;
    for (int trial = 0; trial < 800; trial++) {
        h->sps->b_direct8x8_inference = trial & 1;
        ovix_macroblock_slice_init(h);
        random_neighbourhood();
        random_colocated(true);
        random_position();
        SCOPED_TRACE(testing::Message() << "trial " << trial << " macroblock " << h->mb.i_mb_xy << " first "
                                        << h->sh.i_first_mb);
        int ref[2], mv[2][16][2];
        std_spatial(ref, mv);
        ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr));
        int refs[2][16];
        for (int i = 0; i < 16; i++) {
            refs[0][i] = ref[0];
            refs[1][i] = ref[1];
        }
        expect_direct_cells(refs, mv);
        both_missing += !motion_at(0, -1, 0, 0).avail && !motion_at(0, 0, -1, 0).avail;
        one_list += ref[0] < 0 || ref[1] < 0;
        for (int i = 0; i < 16; i++)
            still += ref[0] == 0 && !mv[0][i][0] && !mv[0][i][1];
        expect_sentinel_cells();
        if (HasFailure())
            return;
    }
    EXPECT_GT(both_missing, 50);
    EXPECT_GT(one_list, 50);
    EXPECT_GT(still, 500);
}

// With frame threads a direct vector may not reach below the rows of the references that are
// already finished (mv_max_spel[1], set by the analysis).
TEST_F(MacroblockDirect, FrameThreadsRejectVectorsBelowFinishedRows) {
    h->param.i_threads = 2;
    for (int m = 0; m < MB_W * MB_H; m++)
        ref1->mb_type[m] = P_L0;
    memset(ref1->ref[0], 0, 4 * MB_W * MB_H);
    ref1->i_ref[0] = 1;
    ref1->ref_poc[0][0] = ref0[0]->i_poc;
    ovix_macroblock_slice_init(h);
    ovix_macroblock_bipred_init(h);
    // Temporal: the picture halfway between its references takes half the co-located motion
    // into list 0 and minus half into list 1.
    h->param.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_TEMPORAL;
    h->sh.b_direct_spatial_mv_pred = 0;
    for (int sign : {1, -1}) {
        for (int i = 0; i < 16 * MB_W * MB_H; i++) {
            ref1->mv[0][i][0] = 6;
            ref1->mv[0][i][1] = (int16_t)(40 * sign);
        }
        ovix_macroblock_cache_load(h, 1, 1);
        h->mb.mv_max_spel[1] = 20;
        EXPECT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr)) << sign;
        h->mb.mv_max_spel[1] = 19;
        EXPECT_EQ(0, ovix_mb_predict_mv_direct16x16(h, nullptr)) << sign;
    }
    // Spatial: every neighbour points at reference 0 and moves 24 down.
    h->sh.b_direct_spatial_mv_pred = 1;
    for (int l = 0; l < 2; l++) {
        memset(fdec->ref[l], 0, 4 * MB_W * MB_H);
        for (int i = 0; i < 16 * MB_W * MB_H; i++) {
            fdec->mv[l][i][0] = 1;
            fdec->mv[l][i][1] = 24;
        }
    }
    ovix_macroblock_cache_load(h, 1, 1);
    h->mb.mv_max_spel[1] = 24;
    EXPECT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr));
    h->mb.mv_max_spel[1] = 23;
    EXPECT_EQ(0, ovix_mb_predict_mv_direct16x16(h, nullptr));
    // An intra co-located macroblock changes nothing: the vectors still come from the neighbours.
    ref1->mb_type[4] = I_16x16;
    EXPECT_EQ(0, ovix_mb_predict_mv_direct16x16(h, nullptr));
    h->param.i_threads = 1;
    EXPECT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr));
}

TEST_F(MacroblockDirect, SavedPredictionIsReportedUnchangedAndReloadedBy8x8) {
    ovix_mb_cache *cache = &h->mb.cache;
    h->sh.b_direct_spatial_mv_pred = 1;
    ovix_macroblock_slice_init(h);
    // Neighbours on reference 0 with motion, a co-located 8x8-type macroblock that moves far.
    random_colocated(true);
    ref1->mb_type[4] = P_8x8;
    for (int l = 0; l < 2; l++) {
        memset(fdec->ref[l], 0, 4 * MB_W * MB_H);
        memset(ref1->ref[l], 0, 4 * MB_W * MB_H);
        for (int i = 0; i < 16 * MB_W * MB_H; i++) {
            fdec->mv[l][i][0] = (int16_t)(3 + i % 5 + l);
            fdec->mv[l][i][1] = (int16_t)(-2 - i % 3);
            ref1->mv[l][i][0] = ref1->mv[l][i][1] = 50;
        }
    }
    ovix_macroblock_cache_load(h, 1, 1);
    int changed = -1;
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, &changed));
    EXPECT_EQ(1, changed);
    changed = -1;
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, &changed));
    EXPECT_EQ(0, changed);

    // Other neighbour motion gives another prediction.
    for (int i = 0; i < 16 * MB_W * MB_H; i++)
        fdec->mv[0][i][0] += 9;
    ovix_macroblock_cache_load(h, 1, 1);
    changed = -1;
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, &changed));
    EXPECT_EQ(1, changed);

    // A temporal prediction of single 4x4 blocks, every one moving differently, to reload.
    h->param.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_TEMPORAL;
    h->sh.b_direct_spatial_mv_pred = 0;
    h->sps->b_direct8x8_inference = 0;
    ref1->i_ref[0] = 1;
    ref1->ref_poc[0][0] = ref0[0]->i_poc;
    ovix_macroblock_slice_init(h);
    ovix_macroblock_bipred_init(h);
    for (int i = 0; i < 16 * MB_W * MB_H; i++) {
        ref1->mv[0][i][0] = (int16_t)(4 * i);
        ref1->mv[0][i][1] = (int16_t)(-6 * i);
    }
    ovix_macroblock_cache_load(h, 1, 1);
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr));
    int8_t ref[2][48];
    int16_t mv[2][48][2];
    memcpy(ref, cache->ref, sizeof(ref));
    memcpy(mv, cache->mv, sizeof(mv));
    for (int k = 0; k < 4; k++) {
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 16; i++) {
                cache->ref[l][ovix_scan8[i]] = 7;
                cache->mv[l][ovix_scan8[i]][0] = cache->mv[l][ovix_scan8[i]][1] = 99;
            }
        ovix_mb_load_mv_direct8x8(h, k);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 16; i++) {
                const int c = ovix_scan8[i];
                const bool in = i / 4 == k;
                EXPECT_EQ(in ? ref[l][c] : 7, cache->ref[l][c]) << k << " " << i;
                EXPECT_EQ(in ? mv[l][c][0] : 99, cache->mv[l][c][0]) << k << " " << i;
                EXPECT_EQ(in ? mv[l][c][1] : 99, cache->mv[l][c][1]) << k << " " << i;
            }
    }

    // A skipped or intra co-located macroblock gives one vector per list: only the first block's
    // prediction is compared, whatever the neighbour cells hold.
    for (int m = 0; m < MB_W * MB_H; m++)
        ref1->mb_type[m] = P_SKIP;
    for (int i = 0; i < 16 * MB_W * MB_H; i++) {
        ref1->mv[0][i][0] = 8;
        ref1->mv[0][i][1] = -4;
        fdec->mv[0][i][0] = (int16_t)i;
    }
    ovix_macroblock_cache_load(h, 1, 1);
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, nullptr));
    ovix_macroblock_cache_load(h, 2, 1);
    changed = -1;
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, &changed));
    EXPECT_EQ(0, changed);
    ref1->mv[0][4 * 2 + 4 * B4_W][1] = -8;
    ASSERT_EQ(1, ovix_mb_predict_mv_direct16x16(h, &changed));
    EXPECT_EQ(1, changed);

    h->param.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_NONE;
    EXPECT_EQ(0, ovix_mb_predict_mv_direct16x16(h, &changed));
}

TEST_F(Macroblock, SearchCandidatesOf16x16) {
    ovix_mb_state *mb = &h->mb;
    // Picture order: the current picture at 4, list 0 at -2 and 2; 256 / d rounded per reference.
    ref0[0]->i_poc = -2;
    ref0[1]->i_poc = 2;
    h->sh.i_type = SLICE_TYPE_B;
    ovix_macroblock_slice_init(h);
    EXPECT_EQ(43, fdec->inv_ref_poc[0]);
    EXPECT_EQ(128, fdec->inv_ref_poc[1]);

    const int types[9] = {B_8x8, B_SKIP, I_4x4, B_L0_L0, P_L0, P_L0, P_L0, P_L0, P_L0};
    for (int xy = 0; xy < MB_W * MB_H; xy++) {
        fdec->mb_type[xy] = (int8_t)types[xy];
        mb->best_mv16x16[0][1][xy][0] = (int16_t)(10 * xy + 1);
        mb->best_mv16x16[0][1][xy][1] = (int16_t)(-10 * xy - 1);
    }
    // The first list-0 reference was coded with list-0 references: its co-located blocks scale
    // by the distance of the searched reference (2) times its own inverse (50): 100 / 256,
    // truncated toward zero.
    ovix_frame *col = ref0[0];
    col->i_ref[0] = 1;
    col->inv_ref_poc[0] = 50;
    col->inv_ref_poc[1] = 128;
    memset(col->ref[0], 0, 4 * MB_W * MB_H);
    col->ref[0][2 + 2 * B8_W] = 0;   // this macroblock (1, 1)
    col->ref[0][4 + 2 * B8_W] = -1;  // the one to its right: intra, no candidate
    col->ref[0][2 + 4 * B8_W] = 0;   // the one below
    col->ref[0][4 + 4 * B8_W] = 1;   // below (2, 1), at the scale 2 * 128 / 256 = 1
    const int16_t col_mv[3][2] = {{-1, -3}, {300, -700}, {-5, 9}};
    memcpy(col->mv[0][4 + 4 * B4_W], col_mv[0], 4);
    memcpy(col->mv[0][4 + 8 * B4_W], col_mv[1], 4);
    memcpy(col->mv[0][8 + 8 * B4_W], col_mv[2], 4);

    struct Case {
        int slice, x;
        std::vector<std::pair<int, int>> want;
    };
    const Case cases[] = {
        // Direct prediction (cell 30), left, top skipped, top-left, top-right, then temporal.
        {SLICE_TYPE_B, 1, {{7, 8}, {31, -31}, {1, -1}, {21, -21}, {0, -1}, {117, -273}}},
        {SLICE_TYPE_P, 1, {{31, -31}, {1, -1}, {21, -21}, {0, -1}, {117, -273}}},
        // Last column: no top-right and no right neighbour; the top-left was skipped.
        {SLICE_TYPE_P, 2, {{41, -41}, {21, -21}, {-5, 9}}},
        // First column: no left or top-left neighbour; the top-right was skipped.
        {SLICE_TYPE_P, 0, {{1, -1}, {0, 0}, {0, -1}, {0, 0}}},
    };
    for (const Case &c : cases) {
        h->sh.i_type = c.slice;
        ovix_macroblock_cache_load(h, c.x, 1);
        mb->cache.ref[0][30] = 1;
        mb->cache.mv[0][30][0] = 7;
        mb->cache.mv[0][30][1] = 8;
        int16_t mvc[8][2];
        int n = -1;
        ovix_mb_predict_mv_ref16x16(h, 0, 1, mvc, &n);
        ASSERT_EQ((int)c.want.size(), n) << "slice " << c.slice << " column " << c.x;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(c.want[i].first, mvc[i][0])
                << "slice " << c.slice << " column " << c.x << " candidate " << i;
            EXPECT_EQ(c.want[i].second, mvc[i][1])
                << "slice " << c.slice << " column " << c.x << " candidate " << i;
        }
    }
    // Without list-0 references in that picture only the spatial candidates remain.
    col->i_ref[0] = 0;
    ovix_macroblock_cache_load(h, 1, 1);
    int16_t mvc[8][2];
    int n = -1;
    ovix_mb_predict_mv_ref16x16(h, 0, 1, mvc, &n);
    EXPECT_EQ(3, n);

    // A list-1 index past the list-0 references has no list-0 distance, and no temporal
    // candidates: its POC in the frame's list-0 table was never written, and must not matter.
    h->sh.i_type = SLICE_TYPE_B;
    h->i_ref0 = 1;
    std::vector<int16_t> best1(2 * MB_W * MB_H, 3);  // the second list-1 reference's best vectors
    mb->best_mv16x16[1][1] = (int16_t(*)[2])best1.data();
    ovix_macroblock_cache_load(h, 1, 1);
    ovix_mb_predict_mv_ref16x16(h, 1, 1, mvc, &n);
    const int n_spatial = n;
    col->i_ref[0] = 1;
    for (int poc : {-100, 3}) {
        fdec->ref_poc[0][1] = poc;
        int16_t with[8][2];
        int n_with = -1;
        ovix_mb_predict_mv_ref16x16(h, 1, 1, with, &n_with);
        ASSERT_EQ(n_spatial, n_with) << "POC " << poc;
        for (int i = 0; i < n_with; i++)
            EXPECT_TRUE(with[i][0] == mvc[i][0] && with[i][1] == mvc[i][1]) << "POC " << poc << " candidate " << i;
    }
    mb->best_mv16x16[1][1] = nullptr;
}

// Implicit weights (8.4.2.3.1): w0 = 64 - DistScaleFactor / 4 from the picture order distances of
// the current picture and both references, 32 each where the references share a picture order or
// the weight leaves -64..128.
int std_implicit_weight(int cur, int poc0, int poc1) {
    const int td = clip3(poc1 - poc0, -128, 127);
    if (td == 0)
        return 32;
    const int tb = clip3(cur - poc0, -128, 127);
    const int tx = (16384 + std::abs(td / 2)) / td;
    const int dsf = clip3((tb * tx + 32) >> 6, -1024, 1023);
    return (dsf >> 2) < -64 || (dsf >> 2) > 128 ? 32 : 64 - (dsf >> 2);
}

// DistScaleFactor of temporal direct (8.4.1.2.3); equal picture orders copy the co-located
// vector into list 0, which is the factor 256.
int std_dist_scale_factor(int cur, int poc0, int poc1) {
    const int td = clip3(poc1 - poc0, -128, 127);
    if (td == 0)
        return 256;
    const int tb = clip3(cur - poc0, -128, 127);
    const int tx = (16384 + std::abs(td / 2)) / td;
    return clip3((tb * tx + 32) >> 6, -1024, 1023);
}

TEST_F(Macroblock, BipredWeightsFollowPictureOrderDistances) {
    std::vector<ovix_frame> refs(18);
    for (int i = 0; i < 16; i++)
        h->fref0[i] = &refs[i];
    h->fref1[0] = &refs[16];
    h->fref1[1] = &refs[17];
    auto check = [&](int i_ref0, int i_ref1) {
        for (int i = 0; i < i_ref0; i++)
            for (int j = 0; j < i_ref1; j++) {
                const int cur = fdec->i_poc, p0 = h->fref0[i]->i_poc, p1 = h->fref1[j]->i_poc;
                const int w = h->param.analyse.b_weighted_bipred ? std_implicit_weight(cur, p0, p1) : 32;
                EXPECT_EQ(w, h->mb.bipred_weight[i][j]) << cur << " " << p0 << " " << p1;
                EXPECT_EQ(std_dist_scale_factor(cur, p0, p1), h->mb.dist_scale_factor[i][j])
                    << cur << " " << p0 << " " << p1;
            }
    };
    // Current, list-0 and list-1 picture orders: halfway (weight 32), nearer either side,
    // beyond list 1 up to and past the weight limits, before list 0, equal references, and
    // distances past the clipping.
    const int cases[][3] = {{4, 0, 8},    {2, 0, 8},  {6, 0, 8},      {1, 0, 3},   {16, 0, 8}, {18, 0, 8},
                            {24, 0, 8},   {-8, 0, 8}, {-10, 0, 8},    {-16, 0, 8}, {5, 3, 3},  {300, 0, 1},
                            {-300, 0, 1}, {4, 8, 0},  {0, 200, -200}, {7, -2, 5},  {3, 4, 2}};
    for (int weighted : {1, 0}) {
        h->param.analyse.b_weighted_bipred = weighted;
        h->i_ref0 = h->i_ref1 = 1;
        for (const auto &c : cases) {
            fdec->i_poc = c[0];
            refs[0].i_poc = c[1];
            refs[16].i_poc = c[2];
            ovix_macroblock_bipred_init(h);
            check(1, 1);
        }
        h->i_ref0 = 16;
        h->i_ref1 = 2;
        for (int trial = 0; trial < 200; trial++) {
            fdec->i_poc = rnd(-250, 250);
            for (ovix_frame &f : refs)
                f.i_poc = rnd(-250, 250);
            if (trial % 4 == 0)
                refs[16].i_poc = refs[trial % 16].i_poc;
            ovix_macroblock_bipred_init(h);
            check(16, 2);
        }
    }
    // MBAFF: each field of a frame reference takes its frame's weight.
    h->param.analyse.b_weighted_bipred = 1;
    h->sh.b_mbaff = 1;
    h->i_ref0 = 3;
    h->i_ref1 = 2;
    fdec->i_poc = 5;
    const int pocs[5] = {4, 0, -6, 6, 12};
    for (int i = 0; i < 3; i++)
        refs[i].i_poc = pocs[i];
    refs[16].i_poc = pocs[3];
    refs[17].i_poc = pocs[4];
    ovix_macroblock_bipred_init(h);
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(std_implicit_weight(5, pocs[i >> 1], pocs[3 + (j >> 1)]), h->mb.bipred_weight[i][j])
                << i << " " << j;
    h->sh.b_mbaff = 0;
}

}  // namespace
