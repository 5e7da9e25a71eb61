// Mode decision: the lambda tables and the motion-vector cost tables against their definitions
// (signed Exp-Golomb lengths of H.264 9.1.1), the tables built from many threads at once, and the
// intra 16x16 and chroma choices against a brute-force search over the modes that the available
// neighbours allow (H.264 8.3.3, 8.3.4), scored with the portable predictors and metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/common.h"
#include "encoder/analyse.h"

namespace {

// Length of ue(v) (H.264 9.1).
int ue_len(int v) {
    int lead = 0;
    while ((v + 1) >> (lead + 1))
        lead++;
    return 2 * lead + 1;
}

// Length of se(v): codeNum 2v - 1 for positive v, -2v otherwise (H.264 Table 9-3).
int se_len(int v) {
    return ue_len(v > 0 ? 2 * v - 1 : -2 * v);
}

TEST(AnalyseTables, LambdaTablesFollowTheirDefinitions) {
    for (int qp = 0; qp <= QP_MAX; qp++) {
        SCOPED_TRACE(qp);
        const int lambda = std::max(1, (int)std::lround(std::pow(2.0, qp / 6.0 - 2)));
        EXPECT_EQ(i_qp0_cost_table[qp], lambda);
        EXPECT_EQ(i_qp0_cost2_table[qp], (int)std::floor(230.4 * std::pow(2.0, qp / 3.0 - 4)));
        // The trellis tables are hand-rounded: within one unit of their formulas.
        EXPECT_NEAR(lambda2_tab[0][qp], 0.85 * 0.85 * std::pow(2.0, qp / 3.0 + 6), 1.0);
        EXPECT_NEAR(lambda2_tab[1][qp], 0.65 * 0.65 * std::pow(2.0, qp / 3.0 + 6), 1.0);
    }
}

struct EncoderDeleter {
    void operator()(ovix_encoder *h) const { free(h); }
};
using encoder_ptr = std::unique_ptr<ovix_encoder, EncoderDeleter>;

encoder_ptr new_encoder() {
    return encoder_ptr((ovix_encoder *)calloc(1, sizeof(ovix_encoder)));
}

void expect_cost_mv(int qp, const int16_t *t) {
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t, p_cost_mv[qp]);
    const int lambda = i_qp0_cost_table[qp];
    for (int d = -16384; d <= 16384; d++)
        if (t[d] != lambda * se_len(d))
            return ADD_FAILURE() << "qp " << qp << " d " << d << ": " << t[d] << " != " << lambda * se_len(d),
                   void();
    EXPECT_EQ(t[0], lambda);
    EXPECT_EQ(t[1], 3 * lambda);
    EXPECT_EQ(t[-1], 3 * lambda);
    EXPECT_EQ(t[16384], 31 * lambda);
    EXPECT_EQ(t[-16384], 31 * lambda);
}

void expect_cost_mv_fpel(int qp) {
    for (int q = 0; q < 4; q++) {
        const int16_t *f = ovix_cost_mv_fpel[qp][q];
        ASSERT_NE(f, nullptr) << "qp " << qp << " phase " << q;
        for (int k = -4096; k < 4096; k++)
            if (f[k] != p_cost_mv[qp][4 * k + q])
                return ADD_FAILURE() << "qp " << qp << " phase " << q << " k " << k, void();
    }
}

TEST(AnalyseTables, MvCostTablesFollowTheSignedCodeLength) {
    encoder_ptr h = new_encoder();
    h->param.analyse.i_me_method = OVIX_ME_HEX;
    for (int qp : {0, 12, 26}) {
        ovix_mb_analysis a;
        a.i_qp = qp;
        a.i_lambda = i_qp0_cost_table[qp];
        ASSERT_EQ(ovix_mb_analyse_load_costs(h.get(), &a), 0);
        expect_cost_mv(qp, a.p_cost_mv);
    }
    // An exhaustive search adds the full-pel tables, also for a QP whose vector table exists.
    h->param.analyse.i_me_method = OVIX_ME_ESA;
    for (int qp : {26, 51}) {
        ovix_mb_analysis a;
        a.i_qp = qp;
        a.i_lambda = i_qp0_cost_table[qp];
        ASSERT_EQ(ovix_mb_analyse_load_costs(h.get(), &a), 0);
        expect_cost_mv(qp, a.p_cost_mv);
        expect_cost_mv_fpel(qp);
    }
}

// Many encoders first needing the same QPs at the same moment get one complete table per QP.
TEST(AnalyseTables, MvCostTablesBuiltConcurrentlyAreIdenticalAndComplete) {
    constexpr int THREADS = 8, QP_FIRST = 30;
    std::vector<std::vector<int16_t *>> seen(THREADS, std::vector<int16_t *>(QP_MAX + 1));
    std::vector<int> failures(THREADS);
    std::atomic<int> waiting{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            encoder_ptr h = new_encoder();
            h->param.analyse.i_me_method = t & 1 ? OVIX_ME_TESA : OVIX_ME_DIA;
            waiting--;
            while (waiting.load())
                std::this_thread::yield();
            for (int i = 0; i <= QP_MAX - QP_FIRST; i++) {
                const int qp = QP_FIRST + (t & 2 ? QP_MAX - QP_FIRST - i : i);
                ovix_mb_analysis a;
                a.i_qp = qp;
                a.i_lambda = i_qp0_cost_table[qp];
                failures[t] += ovix_mb_analyse_load_costs(h.get(), &a) != 0;
                seen[t][qp] = a.p_cost_mv;
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(failures[t], 0);
        for (int qp = QP_FIRST; qp <= QP_MAX; qp++)
            EXPECT_EQ(seen[t][qp], seen[0][qp]) << "thread " << t << " qp " << qp;
    }
    for (int qp = QP_FIRST; qp <= QP_MAX; qp++) {
        expect_cost_mv(qp, seen[0][qp]);
        expect_cost_mv_fpel(qp);
    }
}

// ---------------------------------------------------------------------------------------------
// Intra analysis.

enum class Metric { Satd, Sad };

struct IntraFixture {
    encoder_ptr h = new_encoder();
    ovix_predict_fn ref16[7], ref8c[7];

    IntraFixture(uint32_t cpu, Metric metric, int slice_type) {
        ovix_pixel_init(cpu, &h->pixel_ops);
        ovix_pixel_ops &pf = h->pixel_ops;
        memcpy(pf.mode_cmp, metric == Metric::Satd ? pf.satd : pf.sad, sizeof(pf.mode_cmp));
        ovix_predict_16x16_init((int)cpu, h->predict_16x16);
        ovix_predict_8x8c_init((int)cpu, h->predict_8x8c);
        ovix_predict_16x16_init(0, ref16);
        ovix_predict_8x8c_init(0, ref8c);
        ovix_mb_state &mb = h->mb;
        mb.pic.p_fenc[0] = mb.pic.fenc_buf;
        mb.pic.p_fenc[1] = mb.pic.fenc_buf + 16 * ENC_STRIDE;
        mb.pic.p_fenc[2] = mb.pic.fenc_buf + 16 * ENC_STRIDE + 8;
        mb.pic.p_fdec[0] = mb.pic.fdec_buf + 2 * REC_STRIDE;
        mb.pic.p_fdec[1] = mb.pic.fdec_buf + 19 * REC_STRIDE;
        mb.pic.p_fdec[2] = mb.pic.fdec_buf + 19 * REC_STRIDE + 16;
        h->sh.i_type = slice_type;
    }

    // Source and neighbours: a gradient plus noise, so that different modes win on different seeds.
    void fill(unsigned seed, int i_neighbour) {
        std::mt19937 rng(seed);
        const int gx = (int)(rng() % 9) - 4, gy = (int)(rng() % 9) - 4, noise = 1 + (int)(rng() % 40);
        auto px = [&](int x, int y) {
            return ovix_clip_uint8(128 + gx * x + gy * y + (int)(rng() % noise) - noise / 2);
        };
        ovix_mb_state &mb = h->mb;
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 16; x++)
                mb.pic.fenc_buf[y * ENC_STRIDE + x] = px(x % 8, y % 8);
        for (int i = 0; i < 27 * REC_STRIDE; i++)
            mb.pic.fdec_buf[i] = px(i % 16, i / 64);
        mb.i_neighbour = i_neighbour;
    }

    ovix_mb_analysis fresh(int qp) const {
        ovix_mb_analysis a;
        memset(&a, 0x5a, sizeof(a));
        a.i_qp = qp;
        a.i_lambda = i_qp0_cost_table[qp];
        a.i_cost_i16x16 = a.i_cost_chroma = COST_MAX;
        return a;
    }
};

// Modes whose neighbours exist, in the order the analysis tries them; ties go to the first.
std::vector<int> allowed16x16(int nb) {
    if (nb & MB_TOPLEFT)
        return {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, PRED_16x16_P};
    if (nb & MB_LEFT)
        return {PRED_16x16_DC_LEFT, PRED_16x16_H};
    if (nb & MB_TOP)
        return {PRED_16x16_DC_TOP, PRED_16x16_V};
    return {PRED_16x16_DC_128};
}
std::vector<int> allowed_chroma(int nb) {
    if (nb & MB_TOPLEFT)
        return {PRED_8x8C_V, PRED_8x8C_H, PRED_8x8C_DC, PRED_8x8C_P};
    if (nb & MB_LEFT)
        return {PRED_8x8C_DC_LEFT, PRED_8x8C_H};
    if (nb & MB_TOP)
        return {PRED_8x8C_DC_TOP, PRED_8x8C_V};
    return {PRED_8x8C_DC_128};
}

// Bits of the mode in the macroblock type (16x16: V 0, H 1, DC 2, P 3) or in
// intra_chroma_pred_mode (DC 0, H 1, V 2, P 3), coded as ue(v).
int bits16x16(int mode) {
    return ue_len(mode >= PRED_16x16_DC_LEFT ? PRED_16x16_DC : mode);
}
int bits_chroma(int mode) {
    return ue_len(mode >= PRED_8x8C_DC_LEFT ? PRED_8x8C_DC : mode);
}

struct Choice {
    int mode, cost;
    std::vector<int> costs;
};

Choice brute16x16(IntraFixture &f, int lambda, Metric metric) {
    ovix_mb_state &mb = f.h->mb;
    Choice c{-1, COST_MAX, {}};
    for (int mode : allowed16x16(mb.i_neighbour)) {
        alignas(16) uint8_t buf[27 * REC_STRIDE];
        memcpy(buf, mb.pic.fdec_buf, sizeof(buf));
        uint8_t *dst = buf + (mb.pic.p_fdec[0] - mb.pic.fdec_buf);
        f.ref16[mode](dst);
        const int d = metric == Metric::Satd
                          ? ovix_pixel_satd_16x16(dst, REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE)
                          : ovix_pixel_sad_16x16(dst, REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE);
        const int cost = d + lambda * bits16x16(mode);
        c.costs.push_back(cost);
        if (cost < c.cost)
            c = {mode, cost, c.costs};
    }
    return c;
}

Choice brute_chroma(IntraFixture &f, int lambda, Metric metric) {
    ovix_mb_state &mb = f.h->mb;
    Choice c{-1, COST_MAX, {}};
    for (int mode : allowed_chroma(mb.i_neighbour)) {
        alignas(16) uint8_t buf[27 * REC_STRIDE];
        memcpy(buf, mb.pic.fdec_buf, sizeof(buf));
        int d = 0;
        for (int p = 1; p <= 2; p++) {
            uint8_t *dst = buf + (mb.pic.p_fdec[p] - mb.pic.fdec_buf);
            f.ref8c[mode](dst);
            d += metric == Metric::Satd ? ovix_pixel_satd_8x8(dst, REC_STRIDE, mb.pic.p_fenc[p], ENC_STRIDE)
                                        : ovix_pixel_sad_8x8(dst, REC_STRIDE, mb.pic.p_fenc[p], ENC_STRIDE);
        }
        const int cost = d + lambda * bits_chroma(mode);
        c.costs.push_back(cost);
        if (cost < c.cost)
            c = {mode, cost, c.costs};
    }
    return c;
}

constexpr int NEIGHBOURS[] = {MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT, MB_LEFT | MB_TOP | MB_TOPLEFT,
                              MB_LEFT, MB_TOP | MB_TOPRIGHT, 0};

struct IntraCase {
    uint32_t cpu;
    Metric metric;
    int slice_type;
};

void PrintTo(const IntraCase &c, std::ostream *os) {
    *os << (c.cpu ? "simd" : "portable") << (c.metric == Metric::Satd ? " satd" : " sad") << " slice "
        << c.slice_type;
}

class IntraAnalysis : public ::testing::TestWithParam<IntraCase> {};

TEST_P(IntraAnalysis, PicksTheCheapestAllowedModeOfEachSize) {
    const IntraCase p = GetParam();
    IntraFixture f(p.cpu, p.metric, p.slice_type);
    int winners16 = 0, winners_c = 0;
    for (int nb : NEIGHBOURS)
        for (int qp : {12, 28, 45})
            for (unsigned seed = 0; seed < 12; seed++) {
                SCOPED_TRACE(testing::Message() << "neighbours " << nb << " qp " << qp << " seed " << seed);
                f.fill(seed * 131 + (unsigned)nb, nb);
                ovix_mb_analysis a = f.fresh(qp);
                const Choice want16 = brute16x16(f, a.i_lambda, p.metric);
                const Choice want_c = brute_chroma(f, a.i_lambda, p.metric);
                ovix_mb_analyse_intra(f.h.get(), &a, COST_MAX);
                ovix_mb_analyse_intra_chroma(f.h.get(), &a);

                EXPECT_EQ(a.i_pred_i16x16, want16.mode);
                const int b_extra = p.slice_type == SLICE_TYPE_B ? 9 * a.i_lambda : 0;
                EXPECT_EQ(a.i_cost_i16x16, want16.cost + b_extra);
                const std::vector<int> modes16 = allowed16x16(nb);
                for (size_t i = 0; i < modes16.size(); i++)
                    EXPECT_EQ(a.i_cost_i16x16_mode[modes16[i]], want16.costs[i]) << "mode " << modes16[i];

                EXPECT_EQ(a.i_pred_chroma, want_c.mode);
                EXPECT_EQ(f.h->mb.i_chroma_pred_mode, want_c.mode);
                EXPECT_EQ(a.i_cost_chroma, want_c.cost);
                for (size_t i = 0; i < want_c.costs.size(); i++)
                    EXPECT_EQ(a.i_cost_chroma_mode[i], want_c.costs[i]) << "position " << i;
                winners16 |= 1 << want16.mode;
                winners_c |= 1 << want_c.mode;
            }
    // The data reach every mode, DC variants included.
    EXPECT_EQ(winners16, 0x7f);
    EXPECT_EQ(winners_c, 0x7f);
}

uint32_t cpu_all() {
    return ovix_cpu_detect();
}

INSTANTIATE_TEST_SUITE_P(Kernels, IntraAnalysis,
                         ::testing::Values(IntraCase{0, Metric::Satd, SLICE_TYPE_I},
                                           IntraCase{0, Metric::Sad, SLICE_TYPE_P},
                                           IntraCase{cpu_all(), Metric::Satd, SLICE_TYPE_I},
                                           IntraCase{cpu_all(), Metric::Satd, SLICE_TYPE_B},
                                           IntraCase{cpu_all(), Metric::Sad, SLICE_TYPE_I}));

// With SATD the three-mode scorers stand in for three predictions; the record must not show it.
TEST(IntraAnalysisScorers, ThreeModeScorersMatchThePerModePath) {
    IntraFixture fast(cpu_all(), Metric::Satd, SLICE_TYPE_P), slow(0, Metric::Satd, SLICE_TYPE_P);
    if (!fast.h->pixel_ops.intra_satd_x3_16x16 || !fast.h->pixel_ops.intra_satd_x3_8x8c)
        GTEST_SKIP() << "this processor has no three-mode intra scorer";
    ASSERT_EQ(slow.h->pixel_ops.intra_satd_x3_16x16, nullptr);
    const int nb = MB_LEFT | MB_TOP | MB_TOPLEFT;
    for (unsigned seed = 0; seed < 40; seed++) {
        SCOPED_TRACE(seed);
        fast.fill(seed, nb);
        slow.fill(seed, nb);
        ovix_mb_analysis a = fast.fresh(26), b = slow.fresh(26);
        ovix_mb_analyse_intra(fast.h.get(), &a, COST_MAX);
        ovix_mb_analyse_intra_chroma(fast.h.get(), &a);
        ovix_mb_analyse_intra(slow.h.get(), &b, COST_MAX);
        ovix_mb_analyse_intra_chroma(slow.h.get(), &b);
        EXPECT_EQ(a.i_pred_i16x16, b.i_pred_i16x16);
        EXPECT_EQ(a.i_cost_i16x16, b.i_cost_i16x16);
        for (int m = 0; m < 4; m++)
            EXPECT_EQ(a.i_cost_i16x16_mode[m], b.i_cost_i16x16_mode[m]) << "mode " << m;
        EXPECT_EQ(a.i_pred_chroma, b.i_pred_chroma);
        EXPECT_EQ(a.i_cost_chroma, b.i_cost_chroma);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(a.i_cost_chroma_mode[i], b.i_cost_chroma_mode[i]) << "position " << i;
    }
}

TEST(IntraAnalysisChroma, RunsOncePerMacroblock) {
    IntraFixture f(0, Metric::Satd, SLICE_TYPE_I);
    f.fill(7, MB_LEFT);
    ovix_mb_analysis a = f.fresh(20);
    ovix_mb_analyse_intra_chroma(f.h.get(), &a);
    // Position 0 is DC_LEFT, position 1 H.
    const Choice want = brute_chroma(f, a.i_lambda, Metric::Satd);
    EXPECT_EQ(a.i_cost_chroma_mode[0], want.costs[0]);
    EXPECT_EQ(a.i_cost_chroma_mode[1], want.costs[1]);
    const ovix_mb_analysis before = a;
    f.fill(8, 0);
    f.h->mb.i_chroma_pred_mode = -1;
    ovix_mb_analyse_intra_chroma(f.h.get(), &a);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    EXPECT_EQ(f.h->mb.i_chroma_pred_mode, -1);
}

}  // namespace
