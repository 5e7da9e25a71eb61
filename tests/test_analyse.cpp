// Mode decision: the lambda tables and the motion-vector cost tables against their definitions
// (signed Exp-Golomb lengths of H.264 9.1.1), the tables built from many threads at once, and the
// intra 16x16 and chroma choices against a brute-force search over the modes that the available
// neighbours allow (H.264 8.3.3, 8.3.4), scored with the portable predictors and metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"

namespace {

// Length of ue(v) (H.264 9.1).
int ue_len(int v) {
    // The loop finds the position of the highest set bit of v + 1; the code is that many zeros, a
    // one and as many bits again. For v = 0 the loop does not run and the length is 1; for v = 3,
    // v + 1 is 4, lead is 2 and the length is 5. v must not be negative.
    int lead = 0;
    while ((v + 1) >> (lead + 1))
        lead++;
    return 2 * lead + 1;
}

// Length of se(v): codeNum 2v - 1 for positive v, -2v otherwise (H.264 Table 9-3).
int se_len(int v) {
    // Both signs of a magnitude usually cost the same: 1 maps to 1 and -1 to 2, and both take 3
    // bits. At the ends of the tables 16384 maps to 32767 and -16384 to 32768, both 31 bits.
    return ue_len(v > 0 ? 2 * v - 1 : -2 * v);
}

TEST(AnalyseTables, LambdaTablesFollowTheirDefinitions) {
    for (int qp = 0; qp <= QP_MAX; qp++) {
        SCOPED_TRACE(qp);
        // The formula falls below one at low QPs, so it is clamped: QP 0 gives 0.25, which rounds
        // to 0 and becomes 1. QP 26 gives 5.04, hence 5, and QP 51 gives 90.5, hence 91.
        const int lambda = std::max(1, (int)std::lround(std::pow(2.0, qp / 6.0 - 2)));
        EXPECT_EQ(i_qp0_cost_table[qp], lambda);
        // This table truncates where the one above rounds: QP 12 gives 230.4 and must hold 230, QP
        // 0 gives 14.4 and must hold 14.
        EXPECT_EQ(i_qp0_cost2_table[qp], (int)std::floor(230.4 * std::pow(2.0, qp / 3.0 - 4)));
        // The trellis tables are hand-rounded: within one unit of their formulas.
        EXPECT_NEAR(lambda2_tab[0][qp], 0.85 * 0.85 * std::pow(2.0, qp / 3.0 + 6), 1.0);
        EXPECT_NEAR(lambda2_tab[1][qp], 0.65 * 0.65 * std::pow(2.0, qp / 3.0 + 6), 1.0);
    }
}

struct EncoderDeleter {
    // Only the context's own block is released, nothing it points to. That fits both users:
    // new_encoder, whose context was never opened, and Snapshot, whose inner pointers still belong
    // to the encoder it was copied from. An encoder from ovix_encoder_open must go through
    // ovix_encoder_close instead.
    void operator()(ovix_encoder *h) const { free(h); }
};
using encoder_ptr = std::unique_ptr<ovix_encoder, EncoderDeleter>;

encoder_ptr new_encoder() {
    // The context is zeroed and not opened, so it has only the fields that a test sets itself.
    // That is enough for functions that read parameters, function tables and macroblock buffers,
    // but not for those that need frames or rate control.
    return encoder_ptr((ovix_encoder *)calloc(1, sizeof(ovix_encoder)));
}

// The pointer addresses the middle of its table, so that a signed vector difference indexes it
// directly, from -16384 to 16384. It must also be the shared entry of ovix_cost_mv, not a table
// private to the context that asked for it.
void expect_cost_mv(int qp, const int16_t *t) {
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t, ovix_cost_mv[qp]);
    const int lambda = i_qp0_cost_table[qp];
    // The first mismatch ends the check, since a wrong table would otherwise report up to 32769
    // failures. The comma with void() only gives the return expression the type that a void
    // function needs.
    for (int d = -16384; d <= 16384; d++)
        if (t[d] != lambda * se_len(d))
            return ADD_FAILURE() << "qp " << qp << " d " << d << ": " << t[d] << " != " << lambda * se_len(d),
                   void();
    EXPECT_EQ(t[0], lambda);
    EXPECT_EQ(t[1], 3 * lambda);
    EXPECT_EQ(t[-1], 3 * lambda);
    // The largest entry of a table is 31 times lambda. With the greatest lambda, 91 at QP 51, that
    // is 2821, well inside int16_t.
    EXPECT_EQ(t[16384], 31 * lambda);
    EXPECT_EQ(t[-16384], 31 * lambda);
}

void expect_cost_mv_fpel(int qp) {
    for (int q = 0; q < 4; q++) {
        const int16_t *f = ovix_cost_mv_fpel[qp][q];
        ASSERT_NE(f, nullptr) << "qp " << qp << " phase " << q;
        // Entry k of phase q is the quarter-pel cost at 4k + q. The range stops at 4095 because 4k
        // + q then reaches at most 16383 for phase 3; both ends stay within the quarter-pel table,
        // whose lowest index, -16384, is read for k = -4096 and phase 0.
        for (int k = -4096; k < 4096; k++)
            if (f[k] != ovix_cost_mv[qp][4 * k + q])
                return ADD_FAILURE() << "qp " << qp << " phase " << q << " k " << k, void();
    }
}

TEST(AnalyseTables, MvCostTablesFollowTheSignedCodeLength) {
    encoder_ptr h = new_encoder();
    h->param.analyse.i_me_method = OVIX_ME_HEX;
    // QPs 0 and 12 share lambda 1 and so hold equal values in separate tables, while 26 uses
    // lambda 5. The load takes the QP and lambda from the record, returns 0 on success and leaves
    // the table's address in p_cost_mv; the rest of the record is not set here.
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
    // The table test above loads QPs 0, 12, 26 and 51, so of the range from 30 up it builds only
    // the last one. The threads therefore find most tables of the range still unbuilt by that test
    // and really compete to build them.
    constexpr int THREADS = 8, QP_FIRST = 30;
    // Each thread writes only its own row here and its own element of failures, so neither needs a
    // lock. The main thread reads them after the joins.
    std::vector<std::vector<int16_t *>> seen(THREADS, std::vector<int16_t *>(QP_MAX + 1));
    std::vector<int> failures(THREADS);
    // A start gate: each thread counts itself in and then spins until the count is zero, so none
    // begins loading before all are running. The initial value must equal the number of threads
    // started, or the loop would never end.
    std::atomic<int> waiting{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            encoder_ptr h = new_encoder();
            // Bit 0 of the thread number picks the search method and bit 1 the direction through
            // the QPs, so each of the four combinations runs on two threads. The odd threads ask
            // for full-pel tables at the same time as the even ones ask for vector tables only.
            h->param.analyse.i_me_method = t & 1 ? OVIX_ME_TESA : OVIX_ME_DIA;
            waiting--;
            while (waiting.load())
                std::this_thread::yield();
            for (int i = 0; i <= QP_MAX - QP_FIRST; i++) {
                // Threads with bit 1 set walk from 51 down to 30, the others from 30 up to 51.
                // Equal directions collide on the same QP at the start, opposite ones meet again
                // near the middle of the range.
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
        // Comparing addresses is stricter than comparing contents: two threads that each built and
        // kept a correct table of their own would fail here.
        for (int qp = QP_FIRST; qp <= QP_MAX; qp++)
            EXPECT_EQ(seen[t][qp], seen[0][qp]) << "thread " << t << " qp " << qp;
    }
    for (int qp = QP_FIRST; qp <= QP_MAX; qp++) {
        expect_cost_mv(qp, seen[0][qp]);
        // Half of the threads used an exhaustive search, so the full-pel tables must exist for the
        // whole range, even where an even thread was the one that built the vector table.
        expect_cost_mv_fpel(qp);
    }
}

// ---------------------------------------------------------------------------------------------
// Intra analysis.

enum class Metric { Satd, Sad };

struct IntraFixture {
    encoder_ptr h = new_encoder();
    // Portable predictors, filled with CPU flags 0 whatever flags the context gets. The
    // brute-force searches use these, so a fault in a SIMD predictor cannot hide by appearing on
    // both sides of a comparison.
    ovix_predict_fn ref16[7], ref8c[7];

    IntraFixture(uint32_t cpu, Metric metric, int slice_type) {
        ovix_pixel_init(cpu, &h->pixel_ops);
        ovix_pixel_ops &pf = h->pixel_ops;
        // mode_cmp is the metric table that the test varies. It is copied from satd or sad, so the
        // pixel functions must have been set up first.
        memcpy(pf.mode_cmp, metric == Metric::Satd ? pf.satd : pf.sad, sizeof(pf.mode_cmp));
        ovix_predict_16x16_init((int)cpu, h->predict_16x16);
        ovix_predict_8x8c_init((int)cpu, h->predict_8x8c);
        ovix_predict_16x16_init(0, ref16);
        ovix_predict_8x8c_init(0, ref8c);
        ovix_mb_state &mb = h->mb;
        // The source buffer holds 16 luma rows, then 8 rows with the two chroma planes side by
        // side, 8 pixels each: 24 rows in all, the number that fill writes.
        mb.pic.p_fenc[0] = mb.pic.fenc_buf;
        mb.pic.p_fenc[1] = mb.pic.fenc_buf + 16 * ENC_STRIDE;
        mb.pic.p_fenc[2] = mb.pic.fenc_buf + 16 * ENC_STRIDE + 8;
        // Luma starts at row 2, not 1, because the pixel above and to the left of it lies one row
        // and one pixel back, which from column 0 is the end of row 0. Luma ends at row 17, row 18
        // is the line above chroma, and chroma takes rows 19 to 26, hence the 27 rows used
        // throughout.
        mb.pic.p_fdec[0] = mb.pic.fdec_buf + 2 * REC_STRIDE;
        mb.pic.p_fdec[1] = mb.pic.fdec_buf + 19 * REC_STRIDE;
        mb.pic.p_fdec[2] = mb.pic.fdec_buf + 19 * REC_STRIDE + 16;
        h->sh.i_type = slice_type;
    }

    // Source and neighbours: a gradient plus noise, so that different modes win on different seeds.
    void fill(unsigned seed, int i_neighbour) {
        std::mt19937 rng(seed);
        // The slopes run from -4 to 4 per pixel and the noise amplitude from 1 to 40; amplitude 1
        // means no noise, as anything modulo 1 is 0. The generator is seeded by the argument
        // alone, so a failing seed can be replayed.
        const int gx = (int)(rng() % 9) - 4, gy = (int)(rng() % 9) - 4, noise = 1 + (int)(rng() % 40);
        auto px = [&](int x, int y) {
            return ovix_clip_uint8(128 + gx * x + gy * y + (int)(rng() % noise) - noise / 2);
        };
        ovix_mb_state &mb = h->mb;
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 16; x++)
                mb.pic.fenc_buf[y * ENC_STRIDE + x] = px(x % 8, y % 8);
        // The whole reconstruction buffer is filled, also the neighbours that i_neighbour declares
        // missing. They hold ordinary pixels, so a mode that reads an unavailable neighbour gives
        // a plausible cost and is caught only by comparison with the allowed list.
        for (int i = 0; i < 27 * REC_STRIDE; i++)
            mb.pic.fdec_buf[i] = px(i % 16, i / 64);
        mb.i_neighbour = i_neighbour;
    }

    ovix_mb_analysis fresh(int qp) const {
        ovix_mb_analysis a;
        // The pattern makes a result that the analysis fails to write show up as a wrong value
        // instead of a lucky zero. The costs start at COST_MAX, which marks a stage as not yet
        // run; the chroma analysis depends on that mark.
        memset(&a, 0x5a, sizeof(a));
        a.i_qp = qp;
        a.i_lambda = i_qp0_cost_table[qp];
        a.i_cost_i16x16 = a.i_cost_chroma = COST_MAX;
        return a;
    }
};

// Modes whose neighbours exist, in the order the analysis tries them; ties go to the first.
std::vector<int> allowed16x16(int nb) {
    // The top-left flag stands for left and top as well, so it is tested first. Left and top
    // without top-left would get the left-only list; NEIGHBOURS has no such combination.
    if (nb & MB_TOPLEFT)
        return {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, PRED_16x16_P};
    if (nb & MB_LEFT)
        return {PRED_16x16_DC_LEFT, PRED_16x16_H};
    if (nb & MB_TOP)
        return {PRED_16x16_DC_TOP, PRED_16x16_V};
    return {PRED_16x16_DC_128};
}
std::vector<int> allowed_chroma(int nb) {
    // The order matters twice: it settles ties, and the analysis stores its chroma costs by
    // position in this list, not by mode number as for 16x16.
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
    // The DC variants are numbered from DC_LEFT up and exist only inside the encoder; the stream
    // codes each of them as DC. V costs 1 bit, H and DC cost 3, and P costs 5.
    return ue_len(mode >= PRED_16x16_DC_LEFT ? PRED_16x16_DC : mode);
}
int bits_chroma(int mode) {
    // Here DC is the cheapest with 1 bit; H and V cost 3 and P costs 5. The DC variants again
    // count as DC.
    return ue_len(mode >= PRED_8x8C_DC_LEFT ? PRED_8x8C_DC : mode);
}

struct Choice {
    int mode, cost;
    // The costs follow the order of the allowed list, one for each mode tried, not the mode
    // numbers.
    std::vector<int> costs;
};

Choice brute16x16(IntraFixture &f, int lambda, Metric metric) {
    ovix_mb_state &mb = f.h->mb;
    Choice c{-1, COST_MAX, {}};
    for (int mode : allowed16x16(mb.i_neighbour)) {
        // Each mode predicts into its own copy of the reconstruction buffer, so the fixture's
        // pixels stay as fill left them for the analysis under test. The predictor finds its
        // neighbours around dst, which is why the whole buffer is copied and not just the block.
        alignas(16) uint8_t buf[27 * REC_STRIDE];
        memcpy(buf, mb.pic.fdec_buf, sizeof(buf));
        uint8_t *dst = buf + (mb.pic.p_fdec[0] - mb.pic.fdec_buf);
        f.ref16[mode](dst);
        const int d = metric == Metric::Satd
                          ? ovix_pixel_satd_16x16(dst, REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE)
                          : ovix_pixel_sad_16x16(dst, REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE);
        const int cost = d + lambda * bits16x16(mode);
        c.costs.push_back(cost);
        // The strict comparison keeps the first mode on a tie, as the analysis does. The lists are
        // never empty, so the initial mode of -1 does not survive.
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
        // One mode serves both chroma planes, so their distortions are added and the bits of the
        // mode are counted once.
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

// The first two entries differ only in the top-right flag, which 16x16 and chroma prediction do
// not use: both must give the full list of modes. The value also enters the seed of fill, so each
// entry gets its own pictures.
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
                // A B slice adds 9 lambda to the final 16x16 cost only: at QP 28, where lambda is
                // 6, that is 54. The costs per mode checked below are recorded without it.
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
                // One bit for each mode number from 0 to 6, the four plain modes and the three DC
                // variants, so 0x7f means that each of them won at least once over the 180
                // macroblocks of a case.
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
    // If the portable table had a three-mode scorer too, both contexts would take the same path
    // and the comparison would prove nothing.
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
        // With left, top and top-left present the allowed modes are V, H, DC and P, numbers 0 to
        // 3, so these four entries are the whole record. Entries of the DC variants keep the
        // pattern of fresh and are not compared.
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
    // New pixels and no neighbours would make a second analysis choose DC_128 and write it over
    // the -1 set below. The call must instead see that the record already has a chroma cost and
    // change neither the record nor the context.
    f.fill(8, 0);
    f.h->mb.i_chroma_pred_mode = -1;
    ovix_mb_analyse_intra_chroma(f.h.get(), &a);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    EXPECT_EQ(f.h->mb.i_chroma_pred_mode, -1);
}

// ---------------------------------------------------------------------------------------------
// The intra decision of whole macroblocks of an opened encoder, positioned on each macroblock of a
// synthetic picture in turn the way the slice writer does it.

constexpr int MB_W = 3, MB_H = 3;

void capture_log(void *p_private, int, const char *psz_fmt, va_list arg) {
    char buf[512];
    // A message is cut at 511 characters. Since p_log_private is copied with the parameters, a
    // Snapshot's messages reach the log of the coder it was taken from.
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    *(std::string *)p_private += buf;
}

struct CoderConfig {
    uint32_t cpu;
    int subme;
    uint32_t intra;
    int qp;
};

class Coder {
public:
    ovix_encoder *h = nullptr;
    ovix_frame *fenc = nullptr;
    // The encoder keeps a pointer to this string, so a Coder must not be copied or moved. The
    // destructor closes the encoder in its body, while the string still exists, so messages logged
    // during closing are fine.
    std::string log;

    Coder(const CoderConfig &c, unsigned seed) {
        ovix_param p;
        ovix_param_default(&p);
        p.cpu = c.cpu;
        p.i_width = 16 * MB_W;
        p.i_height = 16 * MB_H;
        // One thread, constant QP and no adaptive quantisation give each macroblock exactly the
        // configured QP. The brute-force searches rely on that when they take lambda straight from
        // the table for c.qp. Trellis and noise reduction are off, so that they do not alter the
        // levels.
        p.i_threads = 1;
        p.i_bframe = 0;
        p.b_cabac = 0;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = c.qp;
        p.rc.i_aq_mode = 0;
        p.analyse.i_subpel_refine = c.subme;
        p.analyse.intra = p.analyse.inter = c.intra;
        p.analyse.b_transform_8x8 = 1;
        p.analyse.i_trellis = 0;
        p.analyse.i_noise_reduction = 0;
        p.pf_log = capture_log;
        p.p_log_private = &log;
        h = ovix_encoder_open(&p);
        if (!h)
            return;
        fenc = ovix_frame_new(h);
        if (!fenc)
            return;
        fill(seed);
        h->fenc = fenc;
        // The slice header must be complete before ovix_macroblock_slice_init, as in a real slice.
        // The row QP and the last QP are then set by hand, because no rate-control start of a
        // frame runs here, and the bitstream is pointed at the encoder's own buffer.
        h->sh.sps = h->sps;
        h->sh.pps = h->pps;
        h->sh.i_type = SLICE_TYPE_I;
        h->sh.i_first_mb = 0;
        h->sh.i_qp = c.qp;
        ovix_macroblock_slice_init(h);
        h->rc->cur_row_qp = c.qp;
        h->mb.i_last_qp = c.qp;
        bs_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
    }
    ~Coder() {
        if (fenc)
            ovix_frame_delete(fenc);
        if (h) {
            // The frame has just been deleted, so the encoder must not find it when it closes.
            // Either step is skipped if the constructor stopped before reaching it.
            h->fenc = nullptr;
            ovix_encoder_close(h);
        }
    }
    bool ok() const { return h && fenc; }

    // Each macroblock gets its own texture: smooth ramps, edges, stripes, diagonal detail or noise,
    // so that every intra type and many modes win somewhere.
    void fill(unsigned seed) {
        std::mt19937 rng(seed);
        for (int c = 0; c < 3; c++) {
            const int w = c ? 8 : 16;
            for (int y = 0; y < w * MB_H; y++)
                for (int x = 0; x < w * MB_W; x++) {
                    const int kind = (int)((x / w + 5 * (y / w) + seed) % 5);
                    const int lx = x % w, ly = y % w;
                    int v;
                    switch (kind) {
                        case 0:
                            v = 60 + 5 * lx + 3 * ly;
                            break;
                        case 1:
                            v = lx < w / 2 ? 40 : 200;
                            break;
                        case 2:
                            v = (ly & 2) ? 30 : 220;
                            break;
                        case 3:
                            // The diagonal term can go below zero: at lx 0, ly 12 it is 0 - 36.
                            // The noise added later reaches 8 either way, so the sum is clipped
                            // when it is stored.
                            v = ((lx + ly) & 3) * 50 + (lx - ly) * 3;
                            break;
                        default:
                            v = 128;
                            break;
                    }
                    v += (int)(rng() % 17) - 8;
                    fenc->plane[c][y * fenc->i_stride[c] + x] = ovix_clip_uint8(v);
                }
        }
    }

    // What the slice writer does before the analysis of a macroblock: at a row start keep the
    // unfiltered bottom line of the row above, then load the cache.
    void load(int x, int y) {
        // Row 0 has nothing above it, and the line number w * y - 1 would be -1. For y = 1 the
        // lines kept are 15 for luma and 7 for chroma. Once per row is enough, since the copy
        // spans the full picture width.
        if (x == 0 && y > 0)
            for (int c = 0; c < 3; c++) {
                const int w = c ? 8 : 16;
                memcpy(h->mb.intra_border_backup[0][c],
                       h->fdec->plane[c] + (w * y - 1) * h->fdec->i_stride[c], (size_t)(w * MB_W));
            }
        ovix_macroblock_cache_load(h, x, y);
    }
    // The save must come after the encoding: it hands the modes and other results of this
    // macroblock to the ones that follow, which read them as neighbours when they are loaded.
    void finish() {
        ovix_macroblock_encode(h);
        ovix_macroblock_cache_save(h);
    }
    // Codes the macroblocks before (x, y) and loads that one.
    void code_until(int x, int y) {
        // Macroblocks are coded in raster order, as their neighbours demand. For (1, 1) in a
        // picture 3 wide, that is numbers 0 to 3, which cover the left, top, top-left and
        // top-right neighbours.
        for (int xy = 0; xy < x + y * MB_W; xy++) {
            load(xy % MB_W, xy / MB_W);
            ovix_macroblock_analyse(h);
            finish();
        }
        load(x, y);
    }
};

// A heap copy of the whole context with its macroblock buffers: the brute-force searches and the
// re-encodings work on it and leave the coder alone (they write only the macroblock buffers, the
// levels and the cache, which the copy owns).
struct Snapshot {
    // Pointers to frames, parameter sets and rate control are copied as they are and stay shared,
    // so a Snapshot must not outlive its source or be closed. The tests call
    // ovix_macroblock_cache_save only on the coder itself, never on a copy.
    std::unique_ptr<ovix_encoder, EncoderDeleter> h;
    explicit Snapshot(const ovix_encoder *src) : h((ovix_encoder *)malloc(sizeof(ovix_encoder))) {
        memcpy(h.get(), src, sizeof(ovix_encoder));
        auto &pic = h->mb.pic;
        for (int c = 0; c < 3; c++) {
            // After the copy these pointers still address the source's buffers. They are rebuilt
            // from their offsets there, or predictions made on the copy would overwrite the
            // original macroblock. The context lives on the heap, so moving a Snapshot leaves them
            // valid.
            pic.p_fenc[c] = pic.fenc_buf + (src->mb.pic.p_fenc[c] - src->mb.pic.fenc_buf);
            pic.p_fdec[c] = pic.fdec_buf + (src->mb.pic.p_fdec[c] - src->mb.pic.fdec_buf);
        }
    }
};

// The block's neighbours as the intra 4x4/8x8 prediction uses them.
bool has(int nb, int flag) {
    return (nb & flag) != 0;
}

// Every intra 4x4/8x8 mode in the order the analysis tries them, with the neighbours it reads
// (H.264 8.3.1.2, 8.3.2.2); DC stands for its variant.
struct BlockMode {
    // The flags in needs must all be present for the mode to be tried. DDL and VL ask only for the
    // top, because missing pixels above and to the right are replaced by repeating the last one
    // above.
    int mode, needs;
};
constexpr BlockMode BLOCK_MODES[] = {
    {PRED_4x4_DC, 0},
    {PRED_4x4_H, MB_LEFT},
    {PRED_4x4_V, MB_TOP},
    {PRED_4x4_DDL, MB_TOP},
    {PRED_4x4_DDR, MB_LEFT | MB_TOP | MB_TOPLEFT},
    {PRED_4x4_VR, MB_LEFT | MB_TOP | MB_TOPLEFT},
    {PRED_4x4_HD, MB_LEFT | MB_TOP | MB_TOPLEFT},
    {PRED_4x4_VL, MB_TOP},
    {PRED_4x4_HU, MB_LEFT},
};

std::vector<int> allowed_block_modes(int nb) {
    std::vector<int> modes;
    for (const BlockMode &m : BLOCK_MODES) {
        // With only a left neighbour the result is DC_LEFT, H, HU; with none it is DC_128 alone.
        // DC needs nothing, so the list is never empty.
        if ((nb & m.needs) != m.needs)
            continue;
        int mode = m.mode;
        if (mode == PRED_4x4_DC)
            mode = has(nb, MB_LEFT) && has(nb, MB_TOP) ? PRED_4x4_DC
                   : has(nb, MB_LEFT)                  ? PRED_4x4_DC_LEFT
                   : has(nb, MB_TOP)                   ? PRED_4x4_DC_TOP
                                                       : PRED_4x4_DC_128;
        modes.push_back(mode);
    }
    return modes;
}

int coded_block_mode(int mode) {
    return mode >= PRED_4x4_DC_LEFT ? PRED_4x4_DC : mode;
}

// Predicted mode of 4x4 block idx from the cache: DC when a neighbour is missing, else the lower
// of the two (H.264 8.3.1.1; the cache keeps DC for neighbours that are not 4x4 or 8x8 coded).
int predicted_mode(const ovix_encoder *h, int idx) {
    const int8_t *m = h->mb.cache.intra4x4_pred_mode;
    // Cache rows are 8 cells wide, so -1 is the block to the left and -8 the one above. A negative
    // entry marks a missing neighbour. The DC variants are folded into DC before the minimum is
    // taken, as their own numbers are higher: H beside DC_LEFT gives H, number 1 against 2.
    const int l = m[ovix_scan8[idx] - 1], t = m[ovix_scan8[idx] - 8];
    return l < 0 || t < 0 ? PRED_4x4_DC : std::min(coded_block_mode(l), coded_block_mode(t));
}

struct BlockSearch {
    // After an early stop, only the entries up to the block in stopped are set; the later ones are
    // undefined.
    int modes[16];
    int sums[16];      // the running cost after each block
    int cost = 0;      // the running cost after the last block searched
    int stopped = -1;  // the block after which the threshold ended the search, or -1
};

// The 8x8 stage written out: portable predictors and metrics, each block but the last encoded
// with its best mode before the next one is searched.
BlockSearch brute_i8x8(ovix_encoder *r, int lambda, bool b_sad, int i_thresh, int i_start) {
    ovix_predict8x8_fn pred8[12];
    ovix_predict_8x8_init(0, pred8);
    BlockSearch s;
    s.cost = i_start;
    // The search changes its context: it encodes blocks into the reconstruction and writes modes
    // to the cache. Callers pass a Snapshot.
    ovix_mb_state &mb = r->mb;
    for (int i = 0; i < 4; i++) {
        uint8_t *dst = mb.pic.p_fdec[0] + 8 * (i & 1) + 8 * (i >> 1) * REC_STRIDE;
        const uint8_t *src = mb.pic.p_fenc[0] + 8 * (i & 1) + 8 * (i >> 1) * ENC_STRIDE;
        const int pred = predicted_mode(r, 4 * i);
        ovix_intra8x8_edge edge;
        // The filtered edge depends only on pixels outside the block, so one computation serves
        // all modes, even though each prediction overwrites the block.
        ovix_predict_8x8_filter(dst, edge, mb.i_neighbour8[i], MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT);
        int best = COST_MAX;
        for (int mode : allowed_block_modes(mb.i_neighbour8[i])) {
            pred8[mode](dst, edge);
            const int d = b_sad ? ovix_pixel_sad_8x8(dst, REC_STRIDE, src, ENC_STRIDE)
                                : ovix_pixel_sa8d_8x8(dst, REC_STRIDE, src, ENC_STRIDE);
            // A mode equal to the predicted one costs a single flag bit; any other costs the flag
            // and three more bits, so 4.
            const int cost = d + lambda * (coded_block_mode(mode) == pred ? 1 : 4);
            if (cost < best) {
                best = cost;
                s.modes[i] = mode;
            }
        }
        s.sums[i] = s.cost += best;
        if (i == 3)
            break;
        // The test comes before the encoding, so a stopped block leaves neither reconstruction nor
        // cached mode behind. IntraThresholds checks the library for just that order.
        if (s.cost > i_thresh) {
            s.stopped = i;
            return s;
        }
        // The loop left the prediction of the last mode tried, so the best one is made again. Its
        // encoding gives the pixels that the next block predicts from.
        pred8[s.modes[i]](dst, edge);
        ovix_mb_encode_i8x8(r, i, mb.i_qp);
        int8_t *cell = &mb.cache.intra4x4_pred_mode[ovix_scan8[4 * i]];
        // An 8x8 block covers two by two cells, at offsets 0, 1, 8 and 9 in rows of 8. All four
        // are written, because the next blocks may look at any of them as their left or upper
        // neighbour.
        cell[0] = cell[1] = cell[8] = cell[9] = (int8_t)s.modes[i];
    }
    return s;
}

BlockSearch brute_i4x4(ovix_encoder *r, int lambda, bool b_sad, int i_thresh, int i_start) {
    ovix_predict_fn pred4[12];
    ovix_predict_4x4_init(0, pred4);
    BlockSearch s;
    // The 4x4 sum does not start at zero: the callers pass 24 lambda, so a threshold can be
    // exceeded after the first block even when that block itself is cheap.
    s.cost = i_start;
    ovix_mb_state &mb = r->mb;
    for (int i = 0; i < 16; i++) {
        uint8_t *dst = mb.pic.p_fdec[0] + 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE;
        const uint8_t *src = mb.pic.p_fenc[0] + 4 * block_idx_x[i] + 4 * block_idx_y[i] * ENC_STRIDE;
        const int pred = predicted_mode(r, i);
        // Above-right pixels that are not available repeat the last one above (H.264 8.3.1.2).
        if (has(mb.i_neighbour4[i], MB_TOP) && !has(mb.i_neighbour4[i], MB_TOPRIGHT))
            for (int k = 4; k < 8; k++)
                dst[k - REC_STRIDE] = dst[3 - REC_STRIDE];
        int best = COST_MAX;
        for (int mode : allowed_block_modes(mb.i_neighbour4[i])) {
            pred4[mode](dst);
            const int d = b_sad ? ovix_pixel_sad_4x4(dst, REC_STRIDE, src, ENC_STRIDE)
                                : ovix_pixel_satd_4x4(dst, REC_STRIDE, src, ENC_STRIDE);
            const int cost = d + lambda * (coded_block_mode(mode) == pred ? 1 : 4);
            if (cost < best) {
                best = cost;
                s.modes[i] = mode;
            }
        }
        s.sums[i] = s.cost += best;
        if (i == 15)
            break;
        if (s.cost > i_thresh) {
            s.stopped = i;
            return s;
        }
        pred4[s.modes[i]](dst);
        ovix_mb_encode_i4x4(r, i, mb.i_qp);
        // The next blocks take their predicted mode from this cell, which decides whether a mode
        // costs them 1 bit or 4. The variant is stored as it is; predicted_mode maps it to DC.
        mb.cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)s.modes[i];
    }
    return s;
}

int brute_i16x16(const ovix_encoder *h, int lambda, bool b_sad, int *mode_out) {
    ovix_predict_fn pred16[7];
    ovix_predict_16x16_init(0, pred16);
    // One copy serves all modes here: a prediction overwrites only the macroblock itself, and the
    // neighbours it reads lie outside.
    Snapshot r(h);
    ovix_mb_state &mb = r.h->mb;
    int best = COST_MAX;
    for (int mode : allowed16x16(mb.i_neighbour)) {
        pred16[mode](mb.pic.p_fdec[0]);
        const int d = b_sad
                          ? ovix_pixel_sad_16x16(mb.pic.p_fdec[0], REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE)
                          : ovix_pixel_satd_16x16(mb.pic.p_fdec[0], REC_STRIDE, mb.pic.p_fenc[0], ENC_STRIDE);
        const int cost = d + lambda * bits16x16(mode);
        if (cost < best) {
            best = cost;
            *mode_out = mode;
        }
    }
    return best;
}

struct Expected {
    int type;
    int mode16;
    int modes[16];  // by 4x4 block, for both block types
};

// The decision without rate-distortion (subme below 6) from first principles: the three intra
// candidates, I_16x16 on ties with either other, I_4x4 over I_8x8 on ties.
Expected brute_decision(const ovix_encoder *h, const CoderConfig &c) {
    const bool b_sad = c.subme <= 1;
    const int lambda = i_qp0_cost_table[c.qp];
    Expected e{};
    const int c16 = brute_i16x16(h, lambda, b_sad, &e.mode16);
    int c8 = COST_MAX, c4 = COST_MAX;
    BlockSearch s8, s4;
    if (c.intra & OVIX_ANALYSE_I8X8) {
        Snapshot r(h);
        r.h->mb.i_qp = c.qp;
        // The thresholds chain: 16x16 bounds the 8x8 search, and the lower of the two bounds the
        // 4x4 search. A stage that stopped keeps COST_MAX, as its partial sum is not a cost of the
        // macroblock. Each stage has its own Snapshot, so that the blocks encoded by one do not
        // reach the other.
        s8 = brute_i8x8(r.h.get(), lambda, b_sad, c16, 0);
        if (s8.stopped < 0)
            c8 = s8.cost;
    }
    if (c.intra & OVIX_ANALYSE_I4X4) {
        Snapshot r(h);
        r.h->mb.i_qp = c.qp;
        s4 = brute_i4x4(r.h.get(), lambda, b_sad, std::min(c16, c8), 24 * lambda);
        if (s4.stopped < 0)
            c4 = s4.cost;
    }
    e.type = I_16x16;
    int best = c16;
    // Strict comparisons in this order give the tie rules: with 16x16 at 1000 and both others at
    // 900, 4x4 wins, because 8x8 then has to be below 900.
    if (c4 < best) {
        best = c4;
        e.type = I_4x4;
        std::copy(s4.modes, s4.modes + 16, e.modes);
    }
    if (c8 < best) {
        e.type = I_8x8;
        for (int i = 0; i < 16; i++)
            e.modes[i] = s8.modes[i / 4];
    }
    return e;
}

// The macroblock state right after its encoding, for comparing two encodings.
struct Reconstruction {
    std::vector<uint8_t> pixels;
    std::vector<int16_t> levels;
};

Reconstruction reconstruction(const ovix_encoder *h) {
    Reconstruction r;
    for (int c = 0; c < 3; c++) {
        const int w = c ? 8 : 16;
        for (int y = 0; y < w; y++)
            r.pixels.insert(r.pixels.end(), h->mb.pic.p_fdec[c] + y * REC_STRIDE,
                            h->mb.pic.p_fdec[c] + y * REC_STRIDE + w);
    }
    // The coefficient structure is read as one run of 16-bit values, so any level that differs
    // shows up, wherever it is stored. Clearing the 8x8 part relies on luma8x8 lying before
    // block4x4 in the structure.
    const int16_t *l = (const int16_t *)&h->coeffs;
    r.levels.assign(l, l + sizeof(h->coeffs) / sizeof(int16_t));
    if (h->mb.i_type != I_8x8)  // the 8x8 levels are scratch for the other types
        std::fill(r.levels.begin() + (h->coeffs.luma8x8[0] - l),
                  r.levels.begin() + (h->coeffs.block4x4[0] - l), 0);
    return r;
}

void PrintTo(const CoderConfig &c, std::ostream *os) {
    *os << (c.cpu ? "simd" : "portable") << " subme " << c.subme << " intra " << c.intra << " qp " << c.qp;
}

class IntraDecision : public ::testing::TestWithParam<CoderConfig> {};

// Every macroblock: the chosen type and modes equal the brute-force decision, and the
// reconstruction and levels that encoding leaves (reusing what the analysis kept) equal an encoding
// of the same decision from scratch.
TEST_P(IntraDecision, MatchesBruteForceAndReencodesIdentically) {
    const CoderConfig c = GetParam();
    int types = 0;
    for (unsigned seed = 0; seed < 10; seed++) {
        Coder coder(c, seed);
        ASSERT_TRUE(coder.ok()) << coder.log;
        ovix_encoder *h = coder.h;
        for (int xy = 0; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << xy);
            coder.load(xy % MB_W, xy / MB_W);
            // The brute-force decision runs before the analysis, on the context just loaded, and
            // works on copies, so the analysis starts from the same state.
            const Expected e = brute_decision(h, c);
            ovix_macroblock_analyse(h);
            ASSERT_EQ(h->mb.i_type, e.type);
            types |= 1 << e.type;
            if (e.type == I_16x16)
                EXPECT_EQ(h->mb.i_intra16x16_pred_mode, e.mode16);
            else
                for (int i = 0; i < 16; i++)
                    EXPECT_EQ(h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]], e.modes[i]) << "block " << i;
            EXPECT_EQ(h->mb.i_qp, c.qp);
            EXPECT_EQ(h->mb.b_transform_8x8, 0);
            EXPECT_EQ(h->mb.i_skip_intra, 1);

            Snapshot fresh(h);
            // Clearing i_skip_intra makes the copy encode all its blocks again, while h may reuse
            // what the analysis kept. The copy must be taken before h is encoded, since the
            // encoding replaces that state.
            fresh.h->mb.i_skip_intra = 0;
            ovix_macroblock_encode(fresh.h.get());
            ovix_macroblock_encode(h);
            const Reconstruction got = reconstruction(h), want = reconstruction(fresh.h.get());
            EXPECT_EQ(got.pixels, want.pixels);
            EXPECT_EQ(got.levels, want.levels);
            ovix_macroblock_cache_save(h);
        }
        EXPECT_EQ(coder.log.find("error"), std::string::npos) << coder.log;
    }
    // The expected set depends on the configuration: 16x16 is always possible, the other types
    // only with their flag. A type that never won would mean that its comparison above had not
    // been exercised.
    const int want_types = (1 << I_16x16) | (c.intra & OVIX_ANALYSE_I4X4 ? 1 << I_4x4 : 0) |
                           (c.intra & OVIX_ANALYSE_I8X8 ? 1 << I_8x8 : 0);
    EXPECT_EQ(types, want_types) << "the pictures should make every allowed type win somewhere";
}

constexpr uint32_t I_ALL = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;

INSTANTIATE_TEST_SUITE_P(Configs, IntraDecision,
                         ::testing::Values(CoderConfig{0, 5, I_ALL, 26}, CoderConfig{cpu_all(), 5, I_ALL, 26},
                                           CoderConfig{0, 1, I_ALL, 30}, CoderConfig{cpu_all(), 1, I_ALL, 20},
                                           CoderConfig{cpu_all(), 3, OVIX_ANALYSE_I4X4, 36},
                                           CoderConfig{0, 4, OVIX_ANALYSE_I8X8, 12}));

// The analysis record as the driver's set-up leaves it, on a context positioned on a macroblock.
ovix_mb_analysis driver_record(ovix_encoder *h, int qp, int b_rd_mode) {
    ovix_mb_analysis a;
    memset(&a, 0x5a, sizeof(a));
    a.i_qp = qp;
    a.i_lambda = i_qp0_cost_table[qp];
    a.i_lambda2 = i_qp0_cost2_table[qp];
    a.b_rd_mode = b_rd_mode;
    a.b_fast_intra = 0;
    a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = COST_MAX;
    // The block encodings take their QP from the context, not from the record, so both must agree.
    // With i_skip_intra at 0 the analysis is not asked to keep anything for a later encoding.
    h->mb.i_qp = qp;
    h->mb.i_skip_intra = 0;
    return a;
}

// The value is 85, no prediction mode, and it is not negative, which would read as a missing
// neighbour. A block's left and upper neighbours are coded before it, so inside the macroblock the
// mark is overwritten before a mode prediction would read it.
constexpr int8_t UNTOUCHED = 0x55;

void mark_block_modes(ovix_encoder *h) {
    for (int i = 0; i < 16; i++)
        h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]] = UNTOUCHED;
}

// A block sum equal to the threshold goes on (the block is encoded and its mode cached), one more
// stops the stage before encoding that block; the last block is never tested.
TEST(IntraThresholds, BlockStagesStopOnlyAboveTheirThreshold) {
    struct Stage {
        uint32_t flags;
        std::vector<int> blocks;  // the blocks after which the test sets the threshold
    };
    const Stage stages[] = {{OVIX_ANALYSE_I8X8, {0, 1, 2}}, {OVIX_ANALYSE_I4X4, {0, 5, 14}}};
    const int qp = 26;
    for (const Stage &st : stages) {
        std::vector<int> tested(16);
        for (unsigned seed = 0; seed < 6; seed++) {
            Coder coder({0, 5, st.flags, qp}, seed);
            ASSERT_TRUE(coder.ok());
            for (int xy = 0; xy < MB_W * MB_H; xy++) {
                SCOPED_TRACE(testing::Message() << "flags " << st.flags << " seed " << seed << " mb " << xy);
                coder.load(xy % MB_W, xy / MB_W);
                const bool b8 = st.flags == OVIX_ANALYSE_I8X8;
                const int lambda = i_qp0_cost_table[qp];
                int mode16;
                const int c16 = brute_i16x16(coder.h, lambda, false, &mode16);
                Snapshot r(coder.h);
                r.h->mb.i_qp = qp;
                // The full sums come from one search without a threshold, and the calls below set
                // their thresholds from them. Each configuration enables just one block type, so
                // the result of the 8x8 stage cannot tighten the limit for 4x4.
                const BlockSearch all = b8 ? brute_i8x8(r.h.get(), lambda, false, COST_MAX, 0)
                                           : brute_i4x4(r.h.get(), lambda, false, COST_MAX, 24 * lambda);
                for (int k : st.blocks) {
                    if (all.sums[k] > c16)
                        continue;  // the 16x16 cost would be the threshold
                    tested[k]++;
                    // If the sum after block k is 500, a threshold of 500 must let the search go
                    // on and 499 must stop it there. It cannot stop sooner: every block adds at
                    // least one lambda, 5 at this QP, so the sum after block k - 1 is at most 495.
                    for (int over : {0, 1}) {
                        Snapshot s(coder.h);
                        mark_block_modes(s.h.get());
                        ovix_mb_analysis a = driver_record(s.h.get(), qp, 0);
                        ovix_mb_analyse_intra(s.h.get(), &a, all.sums[k] - over);
                        EXPECT_EQ(a.i_cost_i16x16, c16);
                        const int cell = ovix_scan8[b8 ? 4 * k : k];
                        const int8_t got = s.h->mb.cache.intra4x4_pred_mode[cell];
                        const int cost = b8 ? a.i_cost_i8x8 : a.i_cost_i4x4;
                        if (over) {
                            EXPECT_EQ(cost, COST_MAX) << "block " << k;
                            EXPECT_EQ(got, UNTOUCHED) << "block " << k;
                        } else {
                            EXPECT_EQ(got, all.modes[k]) << "block " << k;
                            // Blocks 2 and 14 are the ones just before the last, so there the
                            // stage finishes and returns its full sum although that exceeds the
                            // threshold. After the earlier blocks the next test ends it with
                            // COST_MAX.
                            const int last = b8 ? 3 : 15;
                            // Past the next block the sum exceeds the threshold, except after the
                            // last one, which is not tested.
                            EXPECT_EQ(cost, k + 1 == last ? all.sums[last] : COST_MAX) << "block " << k;
                        }
                    }
                }
                ovix_macroblock_analyse(coder.h);
                coder.finish();
            }
        }
        // Macroblocks whose sum is already above the 16x16 cost are passed over, so without this
        // check a test point could go unused unnoticed.
        for (int k : st.blocks)
            EXPECT_GT(tested[k], 0) << "no macroblock tested the threshold after block " << k;
    }
}

// An inter cost of 0 (a B macroblock without rate-distortion decision) ends the 8x8 stage after its
// first block and skips 4x4; 16x16 is still fully analysed.
TEST(IntraThresholds, ZeroInterCostLeavesOnly16x16) {
    Coder coder({cpu_all(), 5, I_ALL, 30}, 3);
    ASSERT_TRUE(coder.ok());
    for (int xy = 0; xy < MB_W * MB_H; xy++) {
        SCOPED_TRACE(xy);
        coder.load(xy % MB_W, xy / MB_W);
        int mode16;
        const int c16 = brute_i16x16(coder.h, i_qp0_cost_table[30], false, &mode16);
        mark_block_modes(coder.h);
        ovix_mb_analysis a = driver_record(coder.h, 30, 0);
        // At QP 30 lambda is 8, so the first 8x8 block costs at least 8 and exceeds the limit of 0
        // at once. The stage stops before storing a mode, which is why even the first cell must
        // keep its mark.
        ovix_mb_analyse_intra(coder.h, &a, 0);
        EXPECT_EQ(a.i_cost_i16x16, c16);
        EXPECT_EQ(a.i_pred_i16x16, mode16);
        EXPECT_EQ(a.i_cost_i8x8, COST_MAX);
        EXPECT_EQ(a.i_cost_i4x4, COST_MAX);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(coder.h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]], UNTOUCHED) << "block " << i;
        ovix_macroblock_analyse(coder.h);
        coder.finish();
    }
}

// The same macroblock in a B slice: every intra candidate costs 9 lambda more (the 4x4 sum starts at
// 33 lambda instead of 24), and the modes are the same.
TEST(IntraThresholds, BSliceOffsets) {
    int compared = 0;
    for (unsigned seed = 0; seed < 3; seed++) {
        Coder coder({cpu_all(), 6, I_ALL, 28}, seed);
        ASSERT_TRUE(coder.ok());
        const int lambda = i_qp0_cost_table[28];
        for (int xy = 0; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << xy);
            coder.load(xy % MB_W, xy / MB_W);
            // Two copies of the same loaded macroblock, equal but for the slice type, so any
            // difference in the results comes from the slice type alone. With lambda 6 at QP 28
            // the offset is 54.
            Snapshot i_ctx(coder.h), b_ctx(coder.h);
            b_ctx.h->sh.i_type = SLICE_TYPE_B;
            ovix_mb_analysis ai = driver_record(i_ctx.h.get(), 28, 1);
            ovix_mb_analysis ab = driver_record(b_ctx.h.get(), 28, 1);
            ovix_mb_analyse_intra(i_ctx.h.get(), &ai, COST_MAX);
            ovix_mb_analyse_intra(b_ctx.h.get(), &ab, COST_MAX);
            EXPECT_EQ(ab.i_cost_i16x16, ai.i_cost_i16x16 + 9 * lambda);
            EXPECT_EQ(ab.i_pred_i16x16, ai.i_pred_i16x16);
            ASSERT_LT(ai.i_cost_i8x8, COST_MAX);  // no threshold under rate-distortion decision
            EXPECT_EQ(ab.i_cost_i8x8, ai.i_cost_i8x8 + 9 * lambda);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(ab.i_pred_i8x8[i], ai.i_pred_i8x8[i]);
            // The 4x4 stage can end early and leave COST_MAX, to which the offset does not apply,
            // so only pairs that both finished are compared. The count makes sure that there were
            // some.
            if (ai.i_cost_i4x4 < COST_MAX && ab.i_cost_i4x4 < COST_MAX) {
                compared++;
                EXPECT_EQ(ab.i_cost_i4x4, ai.i_cost_i4x4 + 9 * lambda);
                for (int i = 0; i < 16; i++)
                    EXPECT_EQ(ab.i_pred_i4x4[i], ai.i_pred_i4x4[i]);
            }
            ovix_macroblock_analyse(coder.h);
            coder.finish();
        }
    }
    EXPECT_GT(compared, 0);
}

// ---------------------------------------------------------------------------------------------
// The cache update and the driver's edges.

// Cells of the 16 luma 4x4 blocks.
std::vector<int> luma_cells() {
    std::vector<int> c;
    for (int i = 0; i < 16; i++)
        c.push_back(ovix_scan8[i]);
    return c;
}

TEST(AnalyseUpdateCache, SkipAndDirectTypesWriteTheirMotion) {
    Coder coder({0, 5, I_ALL, 26}, 0);
    ASSERT_TRUE(coder.ok());
    coder.load(1, 1);
    Snapshot s(coder.h);
    ovix_mb_cache &cache = s.h->mb.cache;
    ovix_mb_analysis a;
    memset(&a, 0, sizeof(a));

    s.h->sh.i_type = SLICE_TYPE_P;
    s.h->mb.i_type = P_SKIP;
    // The partition, like the reference 5 below, is deliberately wrong for a skipped macroblock:
    // the call must replace them with 16x16 and reference 0, and spread the skip vector over all
    // 16 blocks.
    s.h->mb.i_partition = PART_8x8;
    cache.pskip_mv[0] = -37;
    cache.pskip_mv[1] = 91;
    memset(cache.ref[0], 5, sizeof(cache.ref[0]));
    ovix_analyse_update_cache(s.h.get(), &a);
    EXPECT_EQ(s.h->mb.i_partition, PART_16x16);
    for (int c : luma_cells()) {
        EXPECT_EQ(cache.ref[0][c], 0) << c;
        EXPECT_EQ(cache.mv[0][c][0], -37) << c;
        EXPECT_EQ(cache.mv[0][c][1], 91) << c;
    }

    s.h->sh.i_type = SLICE_TYPE_B;
    std::mt19937 rng(5);
    for (int l = 0; l < 2; l++) {
        for (int i = 0; i < 4; i++)
            cache.direct_ref[l][i] = (int8_t)(rng() % 3) - 1;
        for (int c : luma_cells())
            for (int k = 0; k < 2; k++)
                cache.direct_mv[l][c][k] = (int16_t)(rng() % 200) - 100;
    }
    for (int type : {B_DIRECT, B_SKIP}) {
        // Filling with 9 and 0x7f before each type keeps a pass for B_SKIP from resting on what
        // B_DIRECT wrote. The references are saved per 8x8 block and the vectors per cache cell,
        // hence the index i / 4 for one and c for the other below.
        memset(cache.ref, 9, sizeof(cache.ref));
        memset(cache.mv, 0x7f, sizeof(cache.mv));
        s.h->mb.i_type = type;
        ovix_analyse_update_cache(s.h.get(), &a);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 16; i++) {
                const int c = ovix_scan8[i];
                EXPECT_EQ(cache.ref[l][c], cache.direct_ref[l][i / 4]) << "type " << type << " block " << i;
                EXPECT_EQ(cache.mv[l][c][0], cache.direct_mv[l][c][0]) << "type " << type << " block " << i;
                EXPECT_EQ(cache.mv[l][c][1], cache.direct_mv[l][c][1]) << "type " << type << " block " << i;
            }
    }
    EXPECT_EQ(coder.log.find("error"), std::string::npos) << coder.log;
}

// A type without motion to write (I_PCM), a B list type with a partition it cannot have and a P
// 16x16 type with a partition it cannot have are refused with the error and leave the cache as it
// was.
TEST(AnalyseUpdateCache, TypesWithoutAnAnalysisAreRefused) {
    Coder coder({0, 5, I_ALL, 26}, 0);
    ASSERT_TRUE(coder.ok());
    coder.load(0, 0);
    {
        Snapshot s(coder.h);
        s.h->sh.i_type = SLICE_TYPE_P;
        s.h->mb.i_type = P_L0;
        s.h->mb.i_partition = PART_8x8;
        const ovix_mb_cache before = s.h->mb.cache;
        ovix_mb_analysis a;
        memset(&a, 0, sizeof(a));
        // Opening the encoder may have logged something, so the log is emptied before the call.
        // The Snapshot writes to this same log, which lets the test read the message of a context
        // that it then throws away.
        coder.log.clear();
        ovix_analyse_update_cache(s.h.get(), &a);
        EXPECT_EQ(coder.log, "internal error P_L0 and partition=13\n");
        EXPECT_EQ(memcmp(&before, &s.h->mb.cache, sizeof(before)), 0);
    }
    for (auto [type, partition] : {std::pair{I_PCM, PART_16x16}, {B_L0_L0, PART_8x8}, {B_BI_L1, PART_8x8}}) {
        SCOPED_TRACE(type);
        Snapshot s(coder.h);
        // The B types are numbered from B_DIRECT up, so this gives the B list types a B slice and
        // I_PCM a P slice.
        s.h->sh.i_type = type >= B_DIRECT ? SLICE_TYPE_B : SLICE_TYPE_P;
        s.h->mb.i_type = type;
        s.h->mb.i_partition = partition;
        const ovix_mb_cache before = s.h->mb.cache;
        ovix_mb_analysis a;
        memset(&a, 0, sizeof(a));
        coder.log.clear();
        ovix_analyse_update_cache(s.h.get(), &a);
        EXPECT_NE(coder.log.find("internal error (invalid MB type)\n"), std::string::npos) << coder.log;
        EXPECT_EQ(memcmp(&before, &s.h->mb.cache, sizeof(before)), 0);
        EXPECT_EQ(s.h->mb.i_type, type);
    }
}

// The partitioned B types: each part's lists get the list's B reference and the part's vector, a
// list the part does not use no reference, a zero vector and a zero difference; a direct 8x8 block
// takes the saved direct prediction and zero differences; no cell is marked as skipped.
TEST(AnalyseUpdateCache, BTypesWriteTheListsOfEachPart) {
    Coder coder({0, 5, I_ALL, 26}, 0);
    ASSERT_TRUE(coder.ok());
    coder.load(1, 1);
    constexpr int L0 = PART_L0_8x8, L1 = PART_L1_8x8, BI = PART_BI_8x8, DI = PART_DIRECT_8x8;
    const struct {
        int type, partition;
        int parts[4];  // per 16x8 or 8x16 half, or per 8x8 block
    } cases[] = {
        {B_L0_L0, PART_16x16, {}},           {B_L1_L1, PART_16x16, {}},
        {B_BI_BI, PART_16x16, {}},           {B_L0_BI, PART_16x8, {L0, BI}},
        {B_L1_L0, PART_16x8, {L1, L0}},      {B_BI_L1, PART_8x16, {BI, L1}},
        {B_L1_BI, PART_8x16, {L1, BI}},      {B_8x8, PART_8x8, {L0, L1, BI, DI}},
        {B_8x8, PART_8x8, {DI, BI, DI, L1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " partition " << k.partition);
        Snapshot s(coder.h);
        s.h->sh.i_type = SLICE_TYPE_B;
        ovix_mb_state &mb = s.h->mb;
        ovix_mb_cache &cache = mb.cache;
        ovix_mb_analysis a;
        memset(&a, 0, sizeof(a));
        // The two lists get different references, 1 and 0, so that writing one list's reference
        // into the other cannot pass.
        a.l0.i_ref = 1;
        a.l1.i_ref = 0;
        // A distinct vector for every search record: list, part and component.
        auto set = [](ovix_me &m, int l, int part) {
            // The value encodes its origin: list 1, record 3 gives (131, -132). Record 0 is 16x16,
            // 1 and 2 are the 16x8 halves, 3 and 4 the 8x16 halves, 5 to 8 the 8x8 blocks; the
            // check below rebuilds the same numbers.
            m.mv[0] = (int16_t)(100 * l + 10 * part + 1);
            m.mv[1] = (int16_t)(-100 * l - 10 * part - 2);
        };
        for (int l = 0; l < 2; l++) {
            ovix_mb_analysis_list &lx = l ? a.l1 : a.l0;
            set(lx.me16x16, l, 0);
            for (int i = 0; i < 2; i++) {
                set(lx.me16x8[i], l, 1 + i);
                set(lx.me8x16[i], l, 3 + i);
            }
            for (int i = 0; i < 4; i++)
                set(lx.me8x8[i], l, 5 + i);
            for (int i = 0; i < 4; i++)
                cache.direct_ref[l][i] = (int8_t)(i + l) % 2;
            for (int c : luma_cells()) {
                cache.direct_mv[l][c][0] = (int16_t)(7 * c + l);
                cache.direct_mv[l][c][1] = (int16_t)(-3 * c);
            }
        }
        // Both halved shapes get the same choices; the partition decides which pair is read. Their
        // vectors differ by record number, so taking 8x16 vectors for a 16x8 macroblock would
        // still be noticed.
        a.i_part16x8[0] = a.i_part8x16[0] = k.parts[0];
        a.i_part16x8[1] = a.i_part8x16[1] = k.parts[1];
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = k.parts[i];
        memset(cache.ref, 9, sizeof(cache.ref));
        memset(cache.mv, 0x55, sizeof(cache.mv));
        memset(cache.mvd, 0x33, sizeof(cache.mvd));
        memset(cache.skip, 0, sizeof(cache.skip));
        mb.i_type = k.type;
        mb.i_partition = k.partition;
        coder.log.clear();
        ovix_analyse_update_cache(s.h.get(), &a);
        EXPECT_EQ(coder.log, "");
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                // Luma starts at cell 12 of the cache and its rows are 8 cells apart: block (3, 1)
                // is cell 23 and belongs to 8x8 block 1.
                const int c = 12 + x + 8 * y, i8 = x / 2 + 2 * (y / 2);
                SCOPED_TRACE(testing::Message() << "block " << x << "," << y);
                // The part covering the block, its list choice and the record of its vector.
                int part = 0, choice = k.type == B_L0_L0 ? L0 : k.type == B_L1_L1 ? L1 : BI, record = 0;
                if (k.partition == PART_16x8)
                    part = y / 2, choice = k.parts[part], record = 1 + part;
                else if (k.partition == PART_8x16)
                    part = x / 2, choice = k.parts[part], record = 3 + part;
                else if (k.partition == PART_8x8)
                    choice = k.parts[i8], record = 5 + i8;
                if (choice == DI) {
                    for (int l = 0; l < 2; l++) {
                        EXPECT_EQ(cache.ref[l][c], cache.direct_ref[l][i8]);
                        EXPECT_EQ(cache.mv[l][c][0], cache.direct_mv[l][c][0]);
                        EXPECT_EQ(cache.mv[l][c][1], cache.direct_mv[l][c][1]);
                        EXPECT_EQ(cache.mvd[l][c][0] | cache.mvd[l][c][1], 0);
                    }
                    continue;
                }
                for (int l = 0; l < 2; l++) {
                    // For B_L1_BI in 8x16 the right half is record 4: list 0 must hold reference 1
                    // and (41, -42), list 1 reference 0 and (141, -142). In the left half list 0
                    // is unused, so it must hold REF_UNUSED and zeros.
                    const bool used = choice == BI || choice == (l ? L1 : L0);
                    EXPECT_EQ(cache.ref[l][c], used ? (l ? 0 : 1) : REF_UNUSED) << "list " << l;
                    EXPECT_EQ(cache.mv[l][c][0], used ? 100 * l + 10 * record + 1 : 0) << "list " << l;
                    EXPECT_EQ(cache.mv[l][c][1], used ? -100 * l - 10 * record - 2 : 0) << "list " << l;
                    // Vector differences are checked only for unused lists. For a used one this
                    // call sets no expectation, so the fill value may remain there.
                    EXPECT_TRUE(used || (cache.mvd[l][c][0] | cache.mvd[l][c][1]) == 0) << "list " << l;
                }
                EXPECT_EQ(cache.skip[c], 0);
            }
    }
}

// With several threads, a decision whose vector reaches rows the reference has not finished falls
// back to intra 16x16, with two warnings and five lines on standard error; one that stays inside
// the finished rows is kept.
TEST(AnalyseUpdateCache, VectorBeyondTheFinishedRowsFallsBackToIntra) {
    Coder coder({0, 5, I_ALL, 26}, 2);
    ASSERT_TRUE(coder.ok());
    // The fallback predicts from neighbours, so the macroblocks before this one are really coded,
    // not just skipped over.
    coder.code_until(1, 1);
    ovix_frame *ref = ovix_frame_new(coder.h);
    ASSERT_NE(ref, nullptr);
    int mode16;
    const int c16 = brute_i16x16(coder.h, i_qp0_cost_table[26], false, &mode16);
    struct Case {
        int mv_y, completed;
        bool recovers;
    };
    // The vector's bottom row is 16 * mb_y + mv_y / 4: 16 + 40 / 4 = 26.
    for (const Case &c : {Case{40, 26, false}, Case{40, 25, true}, Case{-400, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "mv_y " << c.mv_y << " completed " << c.completed);
        Snapshot s(coder.h);
        // Only the copy is told that there are two threads; no second one runs. The progress of
        // the reference is simulated by setting i_lines_completed by hand, so the test does not
        // depend on timing.
        s.h->param.i_threads = 2;
        s.h->sh.i_type = SLICE_TYPE_P;
        s.h->fref0[0] = ref;
        ref->i_lines_completed = c.completed;
        s.h->mb.i_type = P_SKIP;
        s.h->mb.cache.pskip_mv[0] = 12;
        s.h->mb.cache.pskip_mv[1] = (int16_t)c.mv_y;
        ovix_mb_analysis a = driver_record(s.h.get(), 26, 0);
        coder.log.clear();
        testing::internal::CaptureStderr();
        ovix_analyse_update_cache(s.h.get(), &a);
        // The capture is ended before any check, because a second capture must not start while one
        // is active, and the kept cases leave the loop body early.
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.recovers) {
            EXPECT_EQ(s.h->mb.i_type, P_SKIP);
            EXPECT_EQ(err, "");
            EXPECT_EQ(coder.log, "");
            continue;
        }
        EXPECT_EQ(s.h->mb.i_type, I_16x16);
        EXPECT_EQ(s.h->mb.i_intra16x16_pred_mode, mode16);
        EXPECT_EQ(a.i_cost_i16x16, c16);
        EXPECT_EQ(s.h->mb.i_chroma_pred_mode, a.i_pred_chroma);
        EXPECT_EQ(coder.log, "internal error (MV out of thread range)\nrecovering by using intra mode\n");
        EXPECT_EQ(err, "mb type: 6 \nmv: l0r0 (12,40) \nlimit: " + std::to_string(s.h->mb.mv_max_spel[1]) +
                           " \nmb_xy: 1,1 \ncompleted: 25 \n");
    }
    // The reference can go only now: the Snapshots that pointed to it ended with their loop
    // iterations, and the coder never had it in its own list.
    ovix_frame_delete(ref);
}

// The whole decision of a picture, macroblock by macroblock: type, modes and reconstruction.
std::vector<int> decide_picture(const CoderConfig &c, unsigned seed, std::vector<uint8_t> *recon) {
    Coder coder(c, seed);
    std::vector<int> d;
    if (!coder.ok())
        return d;
    for (int xy = 0; xy < MB_W * MB_H; xy++) {
        coder.load(xy % MB_W, xy / MB_W);
        ovix_macroblock_analyse(coder.h);
        const ovix_mb_state &mb = coder.h->mb;
        d.push_back(mb.i_type);
        // Each macroblock adds 19 values: type, 16x16 mode, chroma mode and 16 block modes. Modes
        // that the type does not use are recorded as -1, so that left-over values cannot make two
        // equal decisions look different.
        d.push_back(mb.i_type == I_16x16 ? mb.i_intra16x16_pred_mode : -1);
        d.push_back(mb.i_chroma_pred_mode);
        for (int i = 0; i < 16; i++)
            d.push_back(mb.i_type == I_16x16 ? -1 : mb.cache.intra4x4_pred_mode[ovix_scan8[i]]);
        coder.finish();
    }
    for (int c2 = 0; c2 < 3; c2++) {
        const int w = c2 ? 8 : 16;
        for (int y = 0; y < w * MB_H; y++)
            recon->insert(recon->end(), coder.h->fdec->plane[c2] + y * coder.h->fdec->i_stride[c2],
                          coder.h->fdec->plane[c2] + y * coder.h->fdec->i_stride[c2] + w * MB_W);
    }
    return d;
}

// The SIMD kernels (three-mode scorers among them) give the same decisions as the portable ones,
// with and without rate-distortion decision and refinement.
TEST(IntraDecisionKernels, PortableAndSimdDecideAlike) {
    for (int subme : {2, 5, 6, 7, 9})
        for (unsigned seed : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " seed " << seed);
            std::vector<uint8_t> r0, r1;
            const std::vector<int> d0 = decide_picture({0, subme, I_ALL, 24}, seed, &r0);
            const std::vector<int> d1 = decide_picture({cpu_all(), subme, I_ALL, 24}, seed, &r1);
            // A coder that failed to open gives an empty list. Two failures would compare as
            // equal, so the first list is checked on its own.
            ASSERT_FALSE(d0.empty());
            EXPECT_EQ(d0, d1);
            EXPECT_EQ(r0, r1);
        }
}

// The first macroblock of a picture has no neighbour: 16x16, chroma and the first 4x4 and 8x8
// blocks only have DC_128, and refinement keeps the chroma mode.
TEST(IntraDecisionEdges, FirstMacroblockOnlyHasDc128) {
    for (int subme : {5, 7, 9})
        for (uint32_t intra : {0u, uint32_t(OVIX_ANALYSE_I4X4), uint32_t(OVIX_ANALYSE_I8X8)}) {
            SCOPED_TRACE(testing::Message() << "subme " << subme << " intra " << intra);
            Coder coder({cpu_all(), subme, intra, 30}, 0);
            ASSERT_TRUE(coder.ok());
            coder.load(0, 0);
            ASSERT_EQ(coder.h->mb.i_neighbour, 0);
            ovix_macroblock_analyse(coder.h);
            const ovix_mb_state &mb = coder.h->mb;
            EXPECT_EQ(mb.i_chroma_pred_mode, PRED_8x8C_DC_128);
            if (mb.i_type == I_16x16) {
                EXPECT_EQ(mb.i_intra16x16_pred_mode, PRED_16x16_DC_128);
            } else {
                // The cache keeps the variant itself rather than the plain DC that goes into the
                // stream, so the comparison is with DC_128.
                EXPECT_EQ(mb.cache.intra4x4_pred_mode[ovix_scan8[0]], PRED_4x4_DC_128);
            }
            if (!intra) {
                EXPECT_EQ(mb.i_type, I_16x16);
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Rate-distortion decision and refinement, recomputed with the cost functions.

struct RdState {
    Snapshot s;
    ovix_mb_analysis a;
    int type;
};

// The state just before the refinement: the SATD-domain stages, the RD costs of every candidate and
// the type with the lowest, I_16x16 first, then I_4x4, then I_8x8.
RdState before_refinement(const ovix_encoder *h, int qp) {
    RdState r{Snapshot(h), {}, I_16x16};
    ovix_encoder *s = r.s.h.get();
    r.a = driver_record(s, qp, 1);
    // driver_record sets only the luma QP. The chroma cost is measured with this one, and
    // brute_refine later takes its chroma lambda from it.
    s->mb.i_chroma_qp = i_chroma_qp_table[qp];
    s->mb.i_skip_intra = 2;
    ovix_mb_analyse_intra(s, &r.a, COST_MAX);
    // The pointers follow the order of types. Up to ovix_intra_rd they read the SATD-domain costs,
    // where COST_MAX means the type was not analysed; after it the same fields hold the
    // rate-distortion costs, which are compared with the ones measured here.
    int *costs[3] = {&r.a.i_cost_i16x16, &r.a.i_cost_i4x4, &r.a.i_cost_i8x8};
    const int types[3] = {I_16x16, I_4x4, I_8x8};
    int rd[3];
    for (int k = 0; k < 3; k++) {
        rd[k] = COST_MAX;
        if (*costs[k] == COST_MAX)
            continue;
        // Measured from scratch, apart from the state the other candidates leave.
        Snapshot t(s);
        t.h->mb.i_skip_intra = 0;
        t.h->mb.i_type = types[k];
        // The cache update takes a record it may change, so each candidate gets a copy and the
        // original stays as the library's own stages left it.
        ovix_mb_analysis ta = r.a;
        ovix_analyse_update_cache(t.h.get(), &ta);
        rd[k] = ovix_rd_cost_mb(t.h.get(), r.a.i_lambda2);
    }
    ovix_intra_rd(s, &r.a, COST_MAX);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(*costs[k], rd[k]) << "type " << types[k];
    int best = rd[0];
    if (rd[1] < best) {
        best = rd[1];
        r.type = I_4x4;
    }
    if (rd[2] < best)
        r.type = I_8x8;
    s->mb.i_type = r.type;
    return r;
}

struct Refined {
    int mode16 = -1;
    int modes[16] = {};
    int chroma = -1;
};

// Refinement written out: 16x16 modes within 9/8 of the chosen one's SATD cost, every 4x4 mode,
// 8x8 modes within 11/8, each block measured with its predecessors in their best modes; then the
// chroma modes within 5/4.
Refined brute_refine(RdState &r) {
    ovix_predict_fn pred4[12], pred8c[7];
    ovix_predict8x8_fn pred8[12];
    ovix_predict_4x4_init(0, pred4);
    ovix_predict_8x8_init(0, pred8);
    ovix_predict_8x8c_init(0, pred8c);
    Refined out;
    Snapshot cur(r.s.h.get());
    ovix_encoder *h = cur.h.get();
    ovix_mb_state &mb = h->mb;
    const ovix_mb_analysis &a = r.a;
    const int lambda2 = a.i_lambda2;
    mb.i_skip_intra = 0;
    if (r.type == I_16x16) {
        out.mode16 = a.i_pred_i16x16;
        // Two scales meet here: the record's total is by now a rate-distortion cost and serves as
        // the bar to beat, while the costs per mode are still in the SATD domain and only select
        // which modes are worth measuring.
        int best = a.i_cost_i16x16;
        for (int mode : allowed16x16(mb.i_neighbour)) {
            // The limit itself is included: with 800 for the chosen mode, 800 * 9 / 8 is 900, so
            // 900 is measured and 901 is not. The chosen mode is passed over because its cost is
            // already the bar.
            if (mode == a.i_pred_i16x16 ||
                a.i_cost_i16x16_mode[mode] > a.i_cost_i16x16_mode[a.i_pred_i16x16] * 9 / 8)
                continue;
            Snapshot t(h);
            t.h->mb.i_intra16x16_pred_mode = mode;
            const int j = ovix_rd_cost_mb(t.h.get(), lambda2);
            if (j < best) {
                best = j;
                out.mode16 = mode;
            }
        }
    } else {
        const bool b8 = r.type == I_8x8;
        for (int i = 0; i < (b8 ? 4 : 16); i++) {
            const int x = b8 ? 8 * (i & 1) : 4 * block_idx_x[i];
            const int y = b8 ? 8 * (i >> 1) : 4 * block_idx_y[i];
            const int nb = b8 ? mb.i_neighbour8[i] : mb.i_neighbour4[i];
            const int off = x + y * REC_STRIDE;
            if (!b8 && has(nb, MB_TOP) && !has(nb, MB_TOPRIGHT))
                memset(mb.pic.p_fdec[0] + off + 4 - REC_STRIDE, mb.pic.p_fdec[0][off + 3 - REC_STRIDE], 4);
            int best = COST_MAX, best_mode = -1;
            // The context is a parameter so that one function serves both uses: trials run on
            // throwaway copies, and the winner is measured once more on the running context.
            auto measure = [&](ovix_encoder *t, int mode) {
                uint8_t *dst = t->mb.pic.p_fdec[0] + off;
                if (b8) {
                    ovix_intra8x8_edge edge;
                    ovix_predict_8x8_filter(dst, edge, nb, 15);
                    pred8[mode](dst, edge);
                    return ovix_rd_cost_i8x8(t, lambda2, i, mode);
                }
                pred4[mode](dst);
                return ovix_rd_cost_i4x4(t, lambda2, i, mode);
            };
            const int chosen = b8 ? a.i_pred_i8x8[i] : a.i_pred_i4x4[i];
            for (int mode : allowed_block_modes(nb)) {
                // The costs are indexed by mode first and block second. With 800 for the chosen
                // mode the limit is 1100, inclusive. 4x4 blocks have no such filter, so all their
                // allowed modes are measured.
                if (b8 && a.i_cost_i8x8_mode[mode][i] > a.i_cost_i8x8_mode[chosen][i] * 11 / 8)
                    continue;
                Snapshot t(h);
                const int j = measure(t.h.get(), mode);
                if (j < best) {
                    best = j;
                    best_mode = mode;
                }
            }
            // Running the winner on h leaves its reconstruction there for the following blocks.
            // Without this they would predict from pixels that no chosen mode produced.
            measure(h, best_mode);
            for (int k = 0; k < (b8 ? 4 : 1); k++) {
                const int cell = ovix_scan8[b8 ? 4 * i : i] + (k & 1) + 8 * (k >> 1);
                mb.cache.intra4x4_pred_mode[cell] = (int8_t)best_mode;
            }
            for (int k = 0; k < (b8 ? 4 : 1); k++)
                out.modes[b8 ? 4 * i + k : i] = best_mode;
        }
    }
    // Chroma from the state the luma measurements leave, in the order of the chroma list.
    Snapshot c(r.s.h.get());
    // This copy comes from the state before the luma refinement, not from cur, so the modes just
    // found for luma have no part in the chroma choice.
    ovix_encoder *ch = c.h.get();
    out.chroma = a.i_pred_chroma;
    std::vector<int> candidates;
    const std::vector<int> modes = allowed_chroma(mb.i_neighbour);
    // Costs are stored by list position, so k indexes them and modes[k] gives the mode. The limit
    // is exclusive here, unlike for luma: with a best cost of 800, a mode at 1000 is left out.
    for (size_t k = 0; k < modes.size(); k++)
        if (a.i_cost_chroma_mode[k] < a.i_cost_chroma * 5 / 4 && modes[k] != a.i_pred_chroma)
            candidates.push_back(modes[k]);
    // With no candidate the chosen mode stands and nothing is measured.
    if (!candidates.empty()) {
        const int lambda2c = i_qp0_cost2_table[ch->mb.i_chroma_qp];
        // The chosen mode is measured first and sets the bar. The candidates then share this one
        // context without fresh copies, so each sees what the previous one left, including the
        // i_cbp_chroma passed to the next call; changing the order could change the costs.
        int best = ovix_rd_cost_i8x8_chroma(ch, lambda2c, a.i_pred_chroma, 0);
        for (int mode : candidates) {
            pred8c[mode](ch->mb.pic.p_fdec[1]);
            pred8c[mode](ch->mb.pic.p_fdec[2]);
            const int j = ovix_rd_cost_i8x8_chroma(ch, lambda2c, mode, ch->mb.i_cbp_chroma != 0);
            if (j < best) {
                best = j;
                out.chroma = mode;
            }
        }
    }
    return out;
}

class RdDecision : public ::testing::TestWithParam<CoderConfig> {};

// Under rate-distortion decision the type is the cheapest RD candidate, the refinement (subme 7 and
// more) picks the modes an exhaustive RD measurement picks, and the encoding that follows, reusing
// what the analysis kept, equals an encoding from scratch.
TEST_P(RdDecision, MatchesRecomputedCostsAndReencodesIdentically) {
    const CoderConfig c = GetParam();
    int types = 0, refined = 0;
    for (unsigned seed = 0; seed < 4; seed++) {
        Coder coder(c, seed);
        ASSERT_TRUE(coder.ok());
        ovix_encoder *h = coder.h;
        for (int xy = 0; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << xy);
            coder.load(xy % MB_W, xy / MB_W);
            RdState r = before_refinement(h, c.qp);
            Refined want;
            if (c.subme >= 7) {
                want = brute_refine(r);
                // The library's refinement also runs alone on a copy, only to check that it leaves
                // i_skip_intra at 0. Its choice of modes is checked through
                // ovix_macroblock_analyse below.
                Snapshot lib(r.s.h.get());
                ovix_mb_analysis la = r.a;
                ovix_intra_rd_refine(lib.h.get(), &la);
                EXPECT_EQ(lib.h->mb.i_skip_intra, 0);
            }
            ovix_macroblock_analyse(h);
            ASSERT_EQ(h->mb.i_type, r.type);
            types |= 1 << r.type;
            if (c.subme >= 7) {
                if (r.type == I_16x16) {
                    EXPECT_EQ(h->mb.i_intra16x16_pred_mode, want.mode16);
                    refined += want.mode16 != r.a.i_pred_i16x16;
                } else {
                    for (int i = 0; i < 16; i++) {
                        EXPECT_EQ(h->mb.cache.intra4x4_pred_mode[ovix_scan8[i]], want.modes[i])
                            << "block " << i;
                        // The count covers modes that refinement moved away from the SATD choice.
                        // If it stayed at zero, the comparisons would also pass for a refinement
                        // that does nothing, hence the check at the end.
                        const int satd_mode = r.type == I_8x8 ? r.a.i_pred_i8x8[i / 4] : r.a.i_pred_i4x4[i];
                        refined += want.modes[i] != satd_mode;
                    }
                }
                EXPECT_EQ(h->mb.i_chroma_pred_mode, want.chroma);
                refined += want.chroma != r.a.i_pred_chroma;
            }
            Snapshot fresh(h);
            fresh.h->mb.i_skip_intra = 0;
            ovix_macroblock_encode(fresh.h.get());
            ovix_macroblock_encode(h);
            const Reconstruction got = reconstruction(h), want_r = reconstruction(fresh.h.get());
            EXPECT_EQ(got.pixels, want_r.pixels);
            EXPECT_EQ(got.levels, want_r.levels);
            ovix_macroblock_cache_save(h);
        }
    }
    // Each configuration must see all three types win, so that the type decision and all three
    // kinds of re-encoding are exercised.
    EXPECT_EQ(types, (1 << I_16x16) | (1 << I_4x4) | (1 << I_8x8));
    if (c.subme >= 7) {
        EXPECT_GT(refined, 0) << "the refinement should change some modes";
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, RdDecision,
                         ::testing::Values(CoderConfig{0, 6, I_ALL, 24}, CoderConfig{cpu_all(), 6, I_ALL, 32},
                                           CoderConfig{0, 7, I_ALL, 28}, CoderConfig{cpu_all(), 9, I_ALL, 20},
                                           CoderConfig{0, 8, I_ALL, 40}));

}  // namespace
