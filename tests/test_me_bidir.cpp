// The joint refinement of a bi-predicted partition, on real reference frames through an opened
// encoder's kernel tables: a source made as the (weighted) mean of two references at known vectors
// is found from nearby starting pairs at zero distortion; the returned cost is the cost of the
// returned pair; near the bottom of the vector range nothing moves, near the top nothing leaves it;
// portable and SIMD tables agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/analyse.h"
#include "encoder/me.h"

namespace {

constexpr int MB_W = 6, MB_H = 5;
constexpr int QP = 26;

uint8_t texture(int x, int y, int seed) {
    const double v = 128 + 50 * sin(0.23 * x + 0.04 * y + seed) + 40 * cos(0.19 * y - 0.06 * x + 2 * seed) +
                     20 * sin(0.13 * (x + 2 * y) + seed);
    return (uint8_t)std::clamp((int)lround(v), 0, 255);
}

struct Pair {
    int mv[2][2];
    bool operator==(const Pair &o) const { return !memcmp(mv, o.mv, sizeof(mv)); }
};

std::ostream &operator<<(std::ostream &os, const Pair &p) {
    return os << "(" << p.mv[0][0] << "," << p.mv[0][1] << ") (" << p.mv[1][0] << "," << p.mv[1][1] << ")";
}

// Two padded, filtered references and the vector ranges of the macroblock at (2, 2).
struct Fixture {
    ovix_encoder *h = nullptr;
    ovix_frame *ref[2] = {nullptr, nullptr};
    int16_t *p_cost = nullptr;
    ovix_mb_analysis a;
    alignas(16) uint8_t fenc[16 * ENC_STRIDE];
    static constexpr int MB_X = 2, MB_Y = 2;

    explicit Fixture(uint32_t cpu) {
        ovix_param p;
        ovix_param_default(&p);
        p.cpu = cpu;
        p.i_width = 16 * MB_W;
        p.i_height = 16 * MB_H;
        p.i_threads = 1;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = QP;
        p.i_log_level = OVIX_LOG_ERROR;
        h = ovix_encoder_open(&p);
        if (!h)
            return;
        for (int l = 0; l < 2; l++) {
            ref[l] = ovix_frame_new(h);
            if (!ref[l])
                return;
            for (int c = 0; c < 3; c++) {
                const int s = c ? 1 : 0;
                for (int y = 0; y < (16 * MB_H) >> s; y++)
                    for (int x = 0; x < (16 * MB_W) >> s; x++)
                        ref[l]->plane[c][y * ref[l]->i_stride[c] + x] = texture(x, y, 3 * l + c);
            }
            for (int mb_y = 1; mb_y <= MB_H; mb_y++) {
                ovix_frame_expand_border(h, ref[l], mb_y - 1, mb_y == MB_H);
                ovix_frame_filter(h, ref[l], mb_y - 1, mb_y == MB_H);
                ovix_frame_expand_border_filtered(h, ref[l], mb_y - 1, mb_y == MB_H);
            }
        }
        memset(&a, 0, sizeof(a));
        a.i_qp = QP;
        a.i_lambda = i_qp0_cost_table[QP];
        if (ovix_mb_analyse_load_costs(h, &a) == 0)
            p_cost = a.p_cost_mv;
        // The macroblock's source buffer and the planes of reference 0 of each list at it.
        ovix_mb_state *mb = &h->mb;
        for (int c = 0; c < 3; c++) {
            mb->pic.i_stride[c] = ref[0]->i_stride[c];
            mb->pic.p_fenc[c] = fenc;
        }
        for (int l = 0; l < 2; l++) {
            const int o = 16 * MB_X + 16 * MB_Y * ref[l]->i_stride[0],
                      oc = 8 * MB_X + 8 * MB_Y * ref[l]->i_stride[1];
            for (int k = 0; k < 4; k++)
                mb->pic.p_fref[l][0][k] = ref[l]->filtered[k] + o;
            mb->pic.p_fref[l][0][4] = ref[l]->plane[1] + oc;
            mb->pic.p_fref[l][0][5] = ref[l]->plane[2] + oc;
        }
        const int r = 4 * h->param.analyse.i_mv_range;
        mb->mv_min[0] = -64 * MB_X - 96;
        mb->mv_max[0] = 64 * (MB_W - MB_X) + 32;
        mb->mv_min[1] = -64 * MB_Y - 96;
        mb->mv_max[1] = 64 * (MB_H - MB_Y) + 32;
        for (int i = 0; i < 2; i++) {
            mb->mv_min_spel[i] = std::clamp(mb->mv_min[i], -r, r - 1);
            mb->mv_max_spel[i] = std::clamp(mb->mv_max[i], -r, r - 1);
        }
    }
    ~Fixture() {
        for (ovix_frame *f : ref)
            if (f)
                ovix_frame_delete(f);
        if (h)
            ovix_encoder_close(h);
    }
    bool ok() const { return h && ref[0] && ref[1] && p_cost; }

    // The search record of list l for the block of size i_pixel at (bx, by) of the macroblock,
    // prepared as the analysis prepares it.
    ovix_me record(int l, int i_pixel, int bx, int by, const int mv[2], const int mvp[2]) {
        ovix_me m;
        memset(&m, 0, sizeof(m));
        ovix_mb_me_init(h, &a, &m, l, i_pixel, 0, bx, by);
        for (int k = 0; k < 2; k++) {
            m.mv[k] = (int16_t)mv[k];
            m.mvp[k] = (int16_t)mvp[k];
        }
        m.cost = 12345;
        return m;
    }

    // The prediction of the pair, list 0 weighing i_weight, into dst at pitch 16.
    void predict(uint8_t *dst, const ovix_me &m0, const ovix_me &m1, const Pair &p, int i_weight) {
        const int w = ovix_pixel_size[m0.i_pixel].w, hgt = ovix_pixel_size[m0.i_pixel].h;
        alignas(16) uint8_t pred1[16 * 16];
        h->mc_ops.mc_luma(dst, 16, const_cast<uint8_t **>(m0.p_fref), m0.i_stride[0], p.mv[0][0], p.mv[0][1],
                          w, hgt);
        h->mc_ops.mc_luma(pred1, 16, const_cast<uint8_t **>(m1.p_fref), m1.i_stride[0], p.mv[1][0],
                          p.mv[1][1], w, hgt);
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++) {
                const int v = (dst[x + 16 * y] * i_weight + pred1[x + 16 * y] * (64 - i_weight) + 32) >> 6;
                dst[x + 16 * y] = (uint8_t)std::clamp(v, 0, 255);
            }
    }

    // Refines the start pair of the 16x16 block on a source made from the true pair; the cost.
    int refine_towards(const Pair &start, const Pair &truth, ovix_me *m0, ovix_me *m1) {
        *m0 = record(0, BLOCK_16x16, 0, 0, start.mv[0], truth.mv[0]);
        *m1 = record(1, BLOCK_16x16, 0, 0, start.mv[1], truth.mv[1]);
        alignas(16) uint8_t pred[16 * 16];
        predict(pred, *m0, *m1, truth, 32);
        for (int y = 0; y < 16; y++)
            memcpy(fenc + y * ENC_STRIDE, pred + 16 * y, 16);
        return ovix_me_refine_bidir(h, m0, m1, 32);
    }

    // The refinement's cost of a pair, from its definition: the mode metric of the source block
    // against the prediction, plus the four vector costs against the clipped predictions.
    int cost(const ovix_me &m0, const ovix_me &m1, const Pair &p, int i_weight) {
        alignas(16) uint8_t pred[16 * 16];
        predict(pred, m0, m1, p, i_weight);
        int c = h->pixel_ops.mode_cmp[m0.i_pixel](m0.p_fenc[0], ENC_STRIDE, pred, 16);
        const ovix_me *m[2] = {&m0, &m1};
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 2; k++) {
                const int q = std::clamp((int)m[l]->mvp[k], h->mb.mv_min_spel[k], h->mb.mv_max_spel[k]);
                c += p_cost[p.mv[l][k] - q];
            }
        return c;
    }
};

Pair pair_of(const ovix_me &m0, const ovix_me &m1) {
    return {{{m0.mv[0], m0.mv[1]}, {m1.mv[0], m1.mv[1]}}};
}

struct BlockCase {
    int i_pixel, bx, by;
};

const BlockCase kBlocks[] = {
    {BLOCK_16x16, 0, 0}, {BLOCK_16x8, 0, 8}, {BLOCK_8x16, 8, 0}, {BLOCK_8x8, 8, 8}, {BLOCK_8x8, 0, 0}};

TEST(RefineBidir, FindsTheTruePairOfAWeightedMeanFromNearbyStarts) {
    Fixture f(ovix_cpu_detect());
    ASSERT_TRUE(f.ok());
    const Pair truth = {{{9, -6}, {-5, 7}}};
    // Starting pairs up to two quarter pels away in up to all four components.
    const Pair starts[] = {{{{10, -6}, {-5, 7}}}, {{{9, -6}, {-6, 6}}}, {{{11, -5}, {-4, 8}}},
                           {{{7, -8}, {-3, 5}}},  {{{9, -4}, {-5, 9}}}, {{{8, -7}, {-6, 8}}}};
    for (const BlockCase &b : kBlocks)
        for (int i_weight : {32, 20, 44}) {
            for (const Pair &s : starts) {
                SCOPED_TRACE(testing::Message() << "block size " << b.i_pixel << " at " << b.bx << "," << b.by
                                                << " weight " << i_weight << " start " << s);
                ovix_me m0 = f.record(0, b.i_pixel, b.bx, b.by, s.mv[0], truth.mv[0]);
                ovix_me m1 = f.record(1, b.i_pixel, b.bx, b.by, s.mv[1], truth.mv[1]);
                alignas(16) uint8_t pred[16 * 16];
                f.predict(pred, m0, m1, truth, i_weight);
                const int w = ovix_pixel_size[b.i_pixel].w, hgt = ovix_pixel_size[b.i_pixel].h;
                for (int y = 0; y < hgt; y++)
                    memcpy(m0.p_fenc[0] + y * ENC_STRIDE, pred + 16 * y, (size_t)w);
                const int i_cost = ovix_me_refine_bidir(f.h, &m0, &m1, i_weight);
                EXPECT_EQ(pair_of(m0, m1), truth);
                EXPECT_EQ(i_cost, f.cost(m0, m1, truth, i_weight));
                EXPECT_EQ(f.h->pixel_ops.mode_cmp[b.i_pixel](m0.p_fenc[0], ENC_STRIDE, pred, 16), 0);
                EXPECT_EQ(m0.cost, 12345) << "the records' costs are left as they were";
                EXPECT_EQ(m1.cost, 12345);
            }
        }
}

// Any source: the result is never worse than the start, and its cost is the cost of the pair it
// returns; portable and SIMD tables give the same pair and cost.
TEST(RefineBidir, ReturnsTheCostOfItsPairAndAgreesAcrossKernelSets) {
    Fixture simd(ovix_cpu_detect()), portable(0);
    ASSERT_TRUE(simd.ok());
    ASSERT_TRUE(portable.ok());
    uint32_t seed = 7;
    auto rnd = [&](int lo, int hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (int)((seed >> 8) % (uint32_t)(hi - lo + 1));
    };
    for (int trial = 0; trial < 40; trial++) {
        const BlockCase &b = kBlocks[trial % 5];
        const int i_weight = trial % 3 ? 32 : rnd(-10, 70);
        const int mv0[2] = {rnd(-40, 40), rnd(-40, 40)}, mv1[2] = {rnd(-40, 40), rnd(-40, 40)};
        const int mvp0[2] = {rnd(-60, 60), rnd(-60, 60)}, mvp1[2] = {rnd(-60, 60), rnd(-60, 60)};
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                simd.fenc[x + y * ENC_STRIDE] = portable.fenc[x + y * ENC_STRIDE] = (uint8_t)rnd(0, 255);
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        ovix_me s0 = simd.record(0, b.i_pixel, b.bx, b.by, mv0, mvp0),
                s1 = simd.record(1, b.i_pixel, b.bx, b.by, mv1, mvp1);
        ovix_me p0 = portable.record(0, b.i_pixel, b.bx, b.by, mv0, mvp0);
        ovix_me p1 = portable.record(1, b.i_pixel, b.bx, b.by, mv1, mvp1);
        const int i_start = simd.cost(s0, s1, pair_of(s0, s1), i_weight);
        const int i_simd = ovix_me_refine_bidir(simd.h, &s0, &s1, i_weight);
        const int i_portable = ovix_me_refine_bidir(portable.h, &p0, &p1, i_weight);
        EXPECT_LE(i_simd, i_start);
        EXPECT_EQ(i_simd, simd.cost(s0, s1, pair_of(s0, s1), i_weight));
        EXPECT_EQ(i_simd, i_portable);
        EXPECT_EQ(pair_of(s0, s1), pair_of(p0, p1));
        for (int l = 0; l < 2; l++) {
            const ovix_me &m = l ? s1 : s0;
            const int *start = l ? mv1 : mv0;
            EXPECT_LE(std::abs(m.mv[0] - start[0]), 8);
            EXPECT_LE(std::abs(m.mv[1] - start[1]), 8);
        }
    }
}

// A vertical component within 8 quarter pels of the bottom of the range keeps the pair where it
// is and returns its cost; at 8 the refinement runs.
TEST(RefineBidir, PairNearTheBottomOfTheRangeStaysPut) {
    Fixture f(ovix_cpu_detect());
    ASSERT_TRUE(f.ok());
    const int y_max = f.h->mb.mv_max_spel[1];
    const Pair truth = {{{4, y_max - 9}, {-3, y_max - 9}}};
    for (int l = 0; l < 2; l++)
        for (int gap : {7, 8}) {
            SCOPED_TRACE(testing::Message() << "list " << l << " at " << gap << " below the limit");
            Pair start = truth;
            start.mv[0][0] += 1;
            start.mv[l][1] = y_max - gap;
            ovix_me m0, m1;
            const int i_cost = f.refine_towards(start, truth, &m0, &m1);
            if (gap == 7) {
                EXPECT_EQ(pair_of(m0, m1), start);
                EXPECT_EQ(i_cost, f.cost(m0, m1, start, 32));
            } else {
                EXPECT_FALSE(pair_of(m0, m1) == start);
                EXPECT_LT(i_cost, f.cost(m0, m1, start, 32));
            }
        }
}

// Near the top of the vertical range (as a low level leaves a field macroblock) a true pair above
// it is followed only as far as the range goes: every pair tried and returned stays inside it.
TEST(RefineBidir, PairNearTheTopOfTheRangeStaysInsideIt) {
    Fixture f(ovix_cpu_detect());
    ASSERT_TRUE(f.ok());
    const int y_min = -40;
    f.h->mb.mv_min_spel[1] = y_min;
    const Pair truth = {{{4, y_min - 5}, {-3, y_min - 6}}};
    for (int gap : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << gap << " inside the top");
        const Pair start = {{{5, y_min + gap}, {-3, y_min + gap}}};
        ovix_me m0, m1;
        const int i_cost = f.refine_towards(start, truth, &m0, &m1);
        EXPECT_GE(m0.mv[1], y_min);
        EXPECT_GE(m1.mv[1], y_min);
        EXPECT_EQ(i_cost, f.cost(m0, m1, pair_of(m0, m1), 32));
        EXPECT_LT(i_cost, f.cost(m0, m1, start, 32)) << "the pair still moves towards the truth";
    }
}

}  // namespace
