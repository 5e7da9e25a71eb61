// Motion search and sub-pel refinement, run through an opened encoder's kernel tables on real
// frames: shifted textures whose true vectors are known, a brute-force oracle for the exhaustive
// search, portable against SIMD tables, and reads at the edges of the vector range from reference
// planes allocated with exactly their documented borders; whole streams decoded by the independent
// decoders, interlaced ones with every vertical vector inside the range of its macroblock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "common/cabac.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/me.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "tests/decoders/harness.h"
#include "tests/support/decoded.h"
#include "tests/support/stream.h"

namespace {

constexpr int MB_W = 8, MB_H = 6;
constexpr int QP = 26;

void capture_log(void *p_private, int, const char *psz_fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    *(std::string *)p_private += buf;
}

// Smooth enough for the pattern searches to walk to the minimum, with a little texture.
uint8_t smooth(int x, int y, int c) {
    const double v = 128 + 50 * sin(0.21 * x + 0.05 * y + c) + 40 * cos(0.17 * y - 0.07 * x) +
                     20 * sin(0.11 * (x + 2 * y)) + (((x * 7 + y * 13) ^ (x * y)) & 3);
    return (uint8_t)std::clamp((int)v, 0, 255);
}

struct Result {
    int mv[2], cost, cost_mv;
    bool operator==(const Result &o) const {
        return mv[0] == o.mv[0] && mv[1] == o.mv[1] && cost == o.cost && cost_mv == o.cost_mv;
    }
};

std::ostream &operator<<(std::ostream &os, const Result &r) {
    return os << "(" << r.mv[0] << "," << r.mv[1] << ") cost " << r.cost << " cost_mv " << r.cost_mv;
}

Result result(const ovix_me &m) {
    return {{m.mv[0], m.mv[1]}, m.cost, m.cost_mv};
}

// A P slice of one reference; the source is the reference moved by one vector, made with the
// encoder's own interpolation so that the true vector predicts it exactly.
struct Fixture {
    ovix_encoder *h = nullptr;
    ovix_frame *fenc = nullptr, *ref = nullptr;
    int16_t *p_cost = nullptr;
    std::string log;
    int qp;

    Fixture(uint32_t cpu, int method, int subme, int range = 16, bool b_cabac = false, int qp_ = QP)
        : qp(qp_) {
        ovix_param p;
        ovix_param_default(&p);
        p.cpu = cpu;
        p.i_width = 16 * MB_W;
        p.i_height = 16 * MB_H;
        p.i_threads = 1;
        p.i_bframe = 0;
        p.b_cabac = b_cabac;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = qp;
        p.rc.i_aq_mode = 0;
        p.analyse.i_me_method = method;
        p.analyse.i_subpel_refine = subme;
        p.analyse.i_me_range = range;
        p.pf_log = capture_log;
        p.p_log_private = &log;
        h = ovix_encoder_open(&p);
        if (!h)
            return;
        fenc = ovix_frame_new(h);
        ref = ovix_frame_new(h);
        if (!fenc || !ref)
            return;
        // The encoder may adjust the range (as it does for the pattern searches); the tests use
        // the one asked for.
        h->param.analyse.i_me_range = range;
        h->fenc = fenc;
        h->sh.sps = h->sps;
        h->sh.pps = h->pps;
        h->sh.i_type = SLICE_TYPE_P;
        h->sh.i_qp = qp;
        h->fdec->i_poc = 2;
        ref->i_poc = 0;
        h->i_ref0 = 1;
        h->fref0[0] = ref;
        h->mb.pic.i_fref[0] = 1;
        h->sh.i_num_ref_idx_l0_active = 1;
        ovix_macroblock_slice_init(h);
        // Every neighbour an inter macroblock with the zero vector on reference 0.
        const int n = MB_W * MB_H;
        memset(h->fdec->mb_type, P_L0, n);
        memset(h->fdec->mv[0], 0, 16 * n * sizeof(*h->fdec->mv[0]));
        memset(h->fdec->ref[0], 0, 4 * n);
        memset(h->mb.non_zero_count, 0, n * sizeof(*h->mb.non_zero_count));
        memset(h->mb.intra4x4_pred_mode, 0, n * sizeof(*h->mb.intra4x4_pred_mode));
        memset(h->mb.cbp, 0, n * sizeof(*h->mb.cbp));
        memset(h->mb.qp, qp, n);
        memset(h->mb.transform_8x8, 0, n);
        if (b_cabac) {
            memset(h->mb.mvd[0], 0, 16 * n * sizeof(*h->mb.mvd[0]));
            memset(h->mb.chroma_pred_mode, 0, n);
            ovix_cabac_context_init(&h->cabac, SLICE_TYPE_P, qp, 0);
            ovix_cabac_encode_init(&h->cabac, h->out.p_bitstream, h->out.p_bitstream + h->out.i_bitstream);
        }
        h->rc->cur_row_qp = qp;
        h->mb.i_last_qp = qp;
        bs_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
        ovix_mb_analysis a;
        memset(&a, 0, sizeof(a));
        a.i_qp = qp;
        a.i_lambda = i_qp0_cost_table[qp];
        if (ovix_mb_analyse_load_costs(h, &a) == 0)
            p_cost = a.p_cost_mv;
        h->mb.i_me_method = method;
        h->mb.i_subpel_refine = subme;
        h->mb.b_chroma_me = 0;
    }
    ~Fixture() {
        for (ovix_frame *f : {fenc, ref})
            if (f)
                ovix_frame_delete(f);
        if (h) {
            // The frames are the test's, not the encoder's.
            h->fenc = nullptr;
            h->fref0[0] = nullptr;
            ovix_encoder_close(h);
        }
    }
    bool ok() const { return h && fenc && ref && p_cost; }

    // The reference from a pixel function, padded and filtered as a finished reference is.
    template <class F>
    void fill_ref(F f) {
        for (int c = 0; c < 3; c++) {
            const int s = c ? 1 : 0;
            for (int y = 0; y < (16 * MB_H) >> s; y++)
                for (int x = 0; x < (16 * MB_W) >> s; x++)
                    ref->plane[c][y * ref->i_stride[c] + x] = f(x, y, c);
        }
        for (int mb_y = 1; mb_y <= MB_H; mb_y++) {
            ovix_frame_expand_border(h, ref, mb_y - 1, mb_y == MB_H);
            ovix_frame_filter(h, ref, mb_y - 1, mb_y == MB_H);
            ovix_frame_expand_border_filtered(h, ref, mb_y - 1, mb_y == MB_H);
        }
    }
    // The source: every macroblock predicted from the reference with vector (mvx, mvy).
    void shift_source(int mvx, int mvy) {
        for (int y = 0; y < MB_H; y++)
            for (int x = 0; x < MB_W; x++) {
                const int o = 16 * (x + y * ref->i_stride[0]);
                uint8_t *src[4];
                for (int k = 0; k < 4; k++)
                    src[k] = ref->filtered[k] + o;
                h->mc_ops.mc_luma(fenc->plane[0] + o, fenc->i_stride[0], src, ref->i_stride[0], mvx, mvy, 16,
                                  16);
                for (int c = 1; c < 3; c++) {
                    const int oc = 8 * (x + y * ref->i_stride[c]);
                    h->mc_ops.mc_chroma(fenc->plane[c] + oc, fenc->i_stride[c], ref->plane[c] + oc,
                                        ref->i_stride[c], mvx, mvy, 8, 8);
                }
            }
    }
    template <class F>
    void fill_source(F f) {
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (16 * MB_H) >> !!c; y++)
                for (int x = 0; x < (16 * MB_W) >> !!c; x++)
                    fenc->plane[c][y * fenc->i_stride[c] + x] = f(x, y, c);
    }

    // Loads macroblock (x, y) and sets the vector ranges of a single-threaded P slice.
    void load(int x, int y) {
        ovix_macroblock_cache_load(h, x, y);
        ovix_mb_state *mb = &h->mb;
        const int r = 4 * h->param.analyse.i_mv_range;
        mb->mv_min[0] = -64 * x - 96;
        mb->mv_max[0] = 64 * (MB_W - x) + 32;
        mb->mv_min[1] = -64 * y - 96;
        mb->mv_max[1] = 64 * (MB_H - y) + 32;
        for (int i = 0; i < 2; i++) {
            mb->mv_min_spel[i] = std::clamp(mb->mv_min[i], -r, r - 1);
            mb->mv_max_spel[i] = std::clamp(mb->mv_max[i], -r, r - 1);
        }
        mb->mv_min_spel[1] = std::max({mb->mv_min[1], -r, -2016});
        for (int i = 0; i < 2; i++) {
            mb->mv_min_fpel[i] = (mb->mv_min_spel[i] >> 2) + 5;
            mb->mv_max_fpel[i] = (mb->mv_max_spel[i] >> 2) - 5;
        }
        mb->i_qp = qp;
        mb->i_chroma_qp = i_chroma_qp_table[qp];
        mb->b_transform_8x8 = 0;
        mb->b_lossless = 0;
    }

    // A search of the block of size i_pixel at (bx, by) pixels inside the loaded macroblock.
    ovix_me record(int i_pixel, int bx, int by, int mvpx = 0, int mvpy = 0) const {
        const ovix_mb_state *mb = &h->mb;
        ovix_me m;
        memset(&m, 0, sizeof(m));
        m.i_pixel = i_pixel;
        m.p_cost_mv = p_cost;
        m.i_stride[0] = mb->pic.i_stride[0];
        m.i_stride[1] = mb->pic.i_stride[1];
        const int o = bx + by * m.i_stride[0], oc = bx / 2 + by / 2 * m.i_stride[1];
        for (int k = 0; k < 4; k++)
            m.p_fref[k] = mb->pic.p_fref[0][0][k] + o;
        m.p_fref[4] = mb->pic.p_fref[0][0][4] + oc;
        m.p_fref[5] = mb->pic.p_fref[0][0][5] + oc;
        m.p_fenc[0] = mb->pic.p_fenc[0] + bx + by * ENC_STRIDE;
        m.p_fenc[1] = mb->pic.p_fenc[1] + bx / 2 + by / 2 * ENC_STRIDE;
        m.p_fenc[2] = mb->pic.p_fenc[2] + bx / 2 + by / 2 * ENC_STRIDE;
        m.integral = mb->pic.p_integral[0][0] ? mb->pic.p_integral[0][0] + o : nullptr;
        m.mvp[0] = (int16_t)mvpx;
        m.mvp[1] = (int16_t)mvpy;
        return m;
    }
};

const char *method_name(int method) {
    static const char *const names[] = {"dia", "hex", "umh", "esa", "tesa"};
    return names[method];
}

// ---------------------------------------------------------------------------------------------
// Motion truth: a texture moved by a known vector is found on nearly every inner block, for each
// method, with the refinement of the chosen partition after the search as the mode decision runs it.

struct TruthCase {
    int method, subme, mvx, mvy;
};

class MotionTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(MotionTruth, FindsTheShiftOnInnerBlocks) {
    const TruthCase c = GetParam();
    Fixture f(ovix_cpu_detect(), c.method, c.subme);
    ASSERT_TRUE(f.ok()) << f.log;
    f.fill_ref(smooth);
    f.shift_source(c.mvx, c.mvy);
    // As the mode decision searches: raster order, the left and top results as candidates of the
    // 16x16 search (its prediction zero) and its result as the prediction of the 8x8 searches,
    // all rounded to full pels, so that every block refines its own sub-pel part.
    int16_t found16[MB_H][MB_W][2] = {};
    auto fpel = [](const int16_t *v, int16_t *out) {
        out[0] = (int16_t)((v[0] + 2) & ~3);
        out[1] = (int16_t)((v[1] + 2) & ~3);
    };
    int hits[2] = {}, blocks[2] = {};
    for (int y = 0; y < MB_H; y++)
        for (int x = 0; x < MB_W; x++) {
            f.load(x, y);
            int16_t mvc[2][2];
            int n = 0;
            if (x > 0)
                fpel(found16[y][x - 1], mvc[n++]);
            if (y > 0)
                fpel(found16[y - 1][x], mvc[n++]);
            ovix_me m = f.record(BLOCK_16x16, 0, 0);
            ovix_me_search_ref(f.h, &m, mvc, n, nullptr);
            ovix_me_refine_qpel(f.h, &m);
            memcpy(found16[y][x], m.mv, 4);
            const bool inner = x > 0 && y > 0 && x < MB_W - 1 && y < MB_H - 1;
            hits[0] += inner && m.mv[0] == c.mvx && m.mv[1] == c.mvy;
            blocks[0] += inner;
            // Quarter-pel truths of smooth 8x8 blocks are often missed by the diamond refinement
            // (a half-pel diagonal neighbour is a local minimum): only integer shifts count there.
            for (int b = 0; b < 4 && inner && !(c.mvx & 3) && !(c.mvy & 3); b++) {
                fpel(found16[y][x], mvc[0]);
                ovix_me m8 = f.record(BLOCK_8x8, 8 * (b & 1), 8 * (b >> 1), mvc[0][0], mvc[0][1]);
                ovix_me_search_ref(f.h, &m8, nullptr, 0, nullptr);
                ovix_me_refine_qpel(f.h, &m8);
                hits[1] += m8.mv[0] == c.mvx && m8.mv[1] == c.mvy;
                blocks[1]++;
            }
        }
    EXPECT_EQ(blocks[0], (MB_W - 2) * (MB_H - 2));
    for (int i = 0; i < 2; i++)
        EXPECT_GE(hits[i] * 10, blocks[i] * 9) << (i ? "8x8: " : "16x16: ") << hits[i] << " of " << blocks[i];
}

// Integer shifts at every level that refines, quarter-pel shifts from the level whose search
// refines to quarter pels.
std::vector<TruthCase> truth_cases() {
    struct Shift {
        int subme, mvx, mvy;
    };
    const Shift shifts[] = {{2, -20, 12}, {7, -16, 28}, {5, 13, -6}, {5, 6, -7}, {7, -9, 23}, {7, 30, 5}};
    std::vector<TruthCase> v;
    for (int method = OVIX_ME_DIA; method <= OVIX_ME_TESA; method++)
        for (const Shift &s : shifts)
            v.push_back({method, s.subme, s.mvx, s.mvy});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Methods, MotionTruth, ::testing::ValuesIn(truth_cases()),
                         [](const testing::TestParamInfo<TruthCase> &i) {
                             return std::string(method_name(i.param.method)) + "_subme" +
                                    std::to_string(i.param.subme) + "_" + std::to_string(i.index % 6);
                         });

// ---------------------------------------------------------------------------------------------
// The exhaustive search's result is the brute-force minimum of SAD plus vector cost over its
// window (rows rounded up to four positions), the rounded prediction competing with its SAD alone.

int sad_ref(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int hgt) {
    int s = 0;
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++)
            s += abs(a[y * sa + x] - b[y * sb + x]);
    return s;
}

Result brute_force_esa(const Fixture &f, const ovix_me &m, int range) {
    const ovix_mb_state *mb = &f.h->mb;
    const int w = ovix_pixel_size[m.i_pixel].w, hgt = ovix_pixel_size[m.i_pixel].h;
    auto vc = [&](int x, int y) { return m.p_cost_mv[4 * x - m.mvp[0]] + m.p_cost_mv[4 * y - m.mvp[1]]; };
    auto sad = [&](int x, int y) {
        return sad_ref(m.p_fenc[0], ENC_STRIDE, m.p_fref[0] + x + y * m.i_stride[0], m.i_stride[0], w, hgt);
    };
    const int px = (std::clamp((int)m.mvp[0], 4 * mb->mv_min_fpel[0], 4 * mb->mv_max_fpel[0]) + 2) >> 2;
    const int py = (std::clamp((int)m.mvp[1], 4 * mb->mv_min_fpel[1], 4 * mb->mv_max_fpel[1]) + 2) >> 2;
    int best = sad(px, py), bx = px, by = py;
    auto try_pos = [&](int x, int y) {
        const int c = sad(x, y) + vc(x, y);
        if (c < best) {
            best = c;
            bx = x;
            by = y;
        }
    };
    try_pos(0, 0);
    const int min_x = std::max(bx - range, mb->mv_min_fpel[0]),
              max_x = std::min(bx + range, mb->mv_max_fpel[0]);
    const int min_y = std::max(by - range, mb->mv_min_fpel[1]),
              max_y = std::min(by + range, mb->mv_max_fpel[1]);
    const int width = (max_x - min_x + 3) & ~3;
    for (int y = min_y; y <= max_y; y++)
        for (int x = min_x; x < min_x + width; x++)
            try_pos(x, y);
    if (bx == px && by == py)
        best += vc(px, py);
    return {{4 * bx, 4 * by}, best, vc(bx, by)};
}

TEST(ExhaustiveSearch, EsaEqualsTheBruteForceMinimumOverItsWindow) {
    struct Case {
        int range, mvpx, mvpy;
    };
    // Ranges with rows of fewer and of more than 64 candidates; predictions of every quarter-pel
    // phase, one far outside the window.
    const Case cases[] = {{8, 0, 0}, {12, 13, -6}, {24, -7, 22}, {40, 2, 1}, {16, 4000, -4000}};
    for (uint32_t cpu : {0u, ovix_cpu_detect()}) {
        for (const Case &c : cases) {
            Fixture f(cpu, OVIX_ME_ESA, 1, c.range);
            ASSERT_TRUE(f.ok()) << f.log;
            std::mt19937 rng(c.range);
            f.fill_ref([](int x, int y, int ch) { return smooth(x, y, ch); });
            // Noise over the shifted texture: many positions come close, the window decides.
            f.shift_source(-14, 9);
            for (int y = 0; y < 16 * MB_H; y++)
                for (int x = 0; x < 16 * MB_W; x++) {
                    uint8_t &v = f.fenc->plane[0][y * f.fenc->i_stride[0] + x];
                    v = (uint8_t)std::clamp(v + (int)(rng() % 41) - 20, 0, 255);
                }
            int checked = 0;
            for (int y = 0; y < MB_H; y += 2)
                for (int x = 0; x < MB_W; x += 3) {
                    f.load(x, y);
                    for (int i_pixel = BLOCK_16x16; i_pixel <= BLOCK_4x4; i_pixel++) {
                        SCOPED_TRACE(testing::Message() << "cpu " << cpu << " range " << c.range << " mb "
                                                        << x << "," << y << " size " << i_pixel);
                        ovix_me m = f.record(i_pixel, 0, 0, c.mvpx, c.mvpy);
                        const Result want = brute_force_esa(f, m, c.range);
                        ovix_me_search_ref(f.h, &m, nullptr, 0, nullptr);
                        EXPECT_EQ(want, result(m));
                        checked++;
                    }
                }
            EXPECT_EQ(checked, 3 * 3 * 7);
        }
    }
}

// Blocks that match nowhere: a black source on a bright reference at the top QP, the prediction far
// outside the window, so that the best costs pass the 16-bit range of the candidate filters. The
// exhaustive searches give the same result with every kernel table.
TEST(ExhaustiveSearch, CostsBeyondSixteenBitsGiveTheSameResultWithEveryTable) {
    if (!ovix_cpu_detect())
        GTEST_SKIP() << "the processor has no SIMD flags";
    const int cases[][2] = {{OVIX_ME_ESA, 1}, {OVIX_ME_ESA, 3}, {OVIX_ME_TESA, 3}};
    for (const auto &c : cases) {
        const int method = c[0];
        std::vector<Result> results[2];
        int beyond = 0;
        for (int t = 0; t < 2; t++) {
            Fixture f(t ? ovix_cpu_detect() : 0, method, c[1], 16, false, QP_MAX);
            ASSERT_TRUE(f.ok()) << f.log;
            f.fill_ref([](int x, int y, int) { return (uint8_t)(255 - ((x / 3 + y / 5) & 7)); });
            f.fill_source([](int, int, int) { return (uint8_t)0; });
            for (int y = 0; y < MB_H; y++)
                for (int x = 0; x < MB_W; x++) {
                    f.load(x, y);
                    for (int mvp : {4000, -4000}) {
                        ovix_me m = f.record(BLOCK_16x16, 0, 0, mvp, mvp / 4);
                        ovix_me_search_ref(f.h, &m, nullptr, 0, nullptr);
                        results[t].push_back(result(m));
                        beyond += m.cost > 0xffff;
                    }
                }
        }
        // Without refinement the integer costs show.
        if (c[1] == 1) {
            EXPECT_GT(beyond, 0) << "no cost passed the 16-bit range";
        }
        EXPECT_EQ(results[0], results[1]) << method_name(method) << " subme " << c[1];
    }
}

// The transformed search keeps at most range / 2 candidates for its last pass: its result is
// one of the positions it measured, with that position's full cost, and no worse than the start.
TEST(ExhaustiveSearch, TesaReturnsAMeasuredPositionNoWorseThanItsStart) {
    for (int range : {1, 4, 16, 30}) {
        Fixture f(ovix_cpu_detect(), OVIX_ME_TESA, 1, range);
        ASSERT_TRUE(f.ok()) << f.log;
        f.fill_ref(smooth);
        f.shift_source(-14, 9);
        for (int y = 1; y < MB_H - 1; y++)
            for (int x = 1; x < MB_W - 1; x++) {
                f.load(x, y);
                for (int i_pixel : {BLOCK_16x16, BLOCK_16x8, BLOCK_8x4}) {
                    ovix_me m = f.record(i_pixel, 0, 0);
                    const ovix_pixel_ops &pf = f.h->pixel_ops;
                    auto cost = [&](int mx, int my) {
                        return pf.fullpel_cmp[i_pixel](m.p_fenc[0], ENC_STRIDE,
                                                       m.p_fref[0] + mx / 4 + my / 4 * m.i_stride[0],
                                                       m.i_stride[0]) +
                               m.p_cost_mv[mx - m.mvp[0]] + m.p_cost_mv[my - m.mvp[1]];
                    };
                    ovix_me_search_ref(f.h, &m, nullptr, 0, nullptr);
                    ASSERT_EQ(0, m.mv[0] & 3);
                    ASSERT_EQ(0, m.mv[1] & 3);
                    const int full = cost(m.mv[0], m.mv[1]);
                    EXPECT_EQ(full, m.cost) << "range " << range;
                    EXPECT_LE(m.cost, cost(0, 0)) << "range " << range;
                }
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Sub-pel refinement steps whose effect shows in the result.

// At level 4 the search refines to half pels, then one quarter-pel step. A reference whose
// half-pel cost T is more than 8/7 of the threshold stops after half pels, with that cost; at a
// threshold of exactly (T * 7) >> 3 it goes on; only a cheaper half-pel cost lowers the threshold.
TEST(SubpelRefine, HalfPelThresholdStopsAReferenceClearlyWorse) {
    Fixture f(ovix_cpu_detect(), OVIX_ME_HEX, 4);
    ASSERT_TRUE(f.ok()) << f.log;
    f.fill_ref(smooth);
    f.shift_source(13, -7);
    int improved = 0;
    for (int y = 1; y < MB_H - 1; y++)
        for (int x = 1; x < MB_W - 1; x++) {
            f.load(x, y);
            auto search = [&](int *thresh) {
                ovix_me m = f.record(BLOCK_16x16, 0, 0);
                ovix_me_search_ref(f.h, &m, nullptr, 0, thresh);
                return m;
            };
            int thresh = 0;
            const int half = search(&thresh).cost;
            EXPECT_EQ(0, thresh);
            thresh = INT_MAX;
            const ovix_me full = search(&thresh);
            EXPECT_EQ(half, thresh);
            EXPECT_LE(full.cost, half);
            const int t = (half * 7) >> 3;
            thresh = t - 1;
            EXPECT_EQ(half, search(&thresh).cost);
            EXPECT_EQ(t - 1, thresh);
            thresh = t;
            EXPECT_EQ(result(full), result(search(&thresh)));
            EXPECT_EQ(t, thresh);
            improved += full.cost < half;
        }
    EXPECT_GE(improved * 2, (MB_W - 2) * (MB_H - 2))
        << "the quarter-pel step must improve most blocks, or the test shows nothing";
}

// At levels 6 and 7 the chosen-partition refinement searches nothing: a P block of 8x8 or larger
// loses its reference cost, a smaller one keeps its cost, and the vector stays.
TEST(SubpelRefine, ChosenPartitionAtTheTopLevelsOnlyDropsTheReferenceCost) {
    for (int subme : {6, 7}) {
        Fixture f(ovix_cpu_detect(), OVIX_ME_UMH, subme);
        ASSERT_TRUE(f.ok()) << f.log;
        f.fill_ref(smooth);
        f.shift_source(-9, 23);
        f.load(3, 2);
        for (int i_pixel = BLOCK_16x16; i_pixel <= BLOCK_4x4; i_pixel++) {
            ovix_me m = f.record(i_pixel, 0, 0);
            ovix_me_search_ref(f.h, &m, nullptr, 0, nullptr);
            const Result before = result(m);
            m.i_ref_cost = 37;
            ovix_me_refine_qpel(f.h, &m);
            EXPECT_EQ(before.cost - (i_pixel <= BLOCK_8x8 ? 37 : 0), m.cost) << "size " << i_pixel;
            EXPECT_EQ(before.mv[0], m.mv[0]);
            EXPECT_EQ(before.mv[1], m.mv[1]);
            EXPECT_EQ(before.cost_mv, m.cost_mv);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Every search and refinement gives identical results with the portable and the SIMD tables.

std::vector<Result> run_everything(uint32_t cpu, int method, int subme) {
    std::vector<Result> out;
    Fixture f(cpu, method, subme);
    EXPECT_TRUE(f.ok()) << f.log;
    if (!f.ok())
        return out;
    std::mt19937 rng(method * 10 + subme);
    f.fill_ref(smooth);
    f.shift_source(11, -5);
    for (int y = 0; y < 16 * MB_H; y++)
        for (int x = 0; x < 16 * MB_W; x++) {
            uint8_t &v = f.fenc->plane[0][y * f.fenc->i_stride[0] + x];
            v = (uint8_t)std::clamp(v + (int)(rng() % 9) - 4, 0, 255);
        }
    f.h->mb.b_chroma_me = subme >= 5;
    for (int y = 0; y < MB_H; y++)
        for (int x = 0; x < MB_W; x++) {
            f.load(x, y);
            int16_t mvc[3][2] = {{(int16_t)(rng() % 64 - 32), (int16_t)(rng() % 64 - 32)}, {44, -20}, {0, 0}};
            int thresh = INT_MAX;
            for (int i_pixel = BLOCK_16x16; i_pixel <= BLOCK_4x4; i_pixel++) {
                const int bx = i_pixel == BLOCK_8x16 || i_pixel == BLOCK_4x8 ? 8 : 0;
                const int by = i_pixel == BLOCK_16x8 || i_pixel == BLOCK_8x4 ? 8 : 4 * (i_pixel == BLOCK_4x4);
                ovix_me m = f.record(i_pixel, bx, by, (int)(rng() % 81) - 40, (int)(rng() % 81) - 40);
                ovix_me_search_ref(f.h, &m, mvc, 1 + (int)(rng() % 3),
                                   i_pixel == BLOCK_16x16 ? &thresh : nullptr);
                out.push_back(result(m));
                ovix_me_refine_qpel(f.h, &m);
                out.push_back(result(m));
            }
            if (subme >= 6) {
                f.h->mb.i_type = P_L0;
                f.h->mb.i_partition = PART_16x16;
                memset(f.h->mb.cache.ref[0], REF_UNAVAILABLE, sizeof(f.h->mb.cache.ref[0]));
                for (int i = 0; i < 16; i++)
                    f.h->mb.cache.ref[0][ovix_scan8[0] + (i & 3) + 8 * (i >> 2)] = 0;
                ovix_me m = f.record(BLOCK_16x16, 0, 0);
                ovix_mb_predict_mv(f.h, 0, 0, 4, m.mvp);
                ovix_me_search_ref(f.h, &m, nullptr, 0, nullptr);
                ovix_me_refine_qpel_rd(f.h, &m, i_qp0_cost2_table[QP], 0);
                out.push_back(result(m));
            }
        }
    EXPECT_EQ(f.log.find("error"), std::string::npos) << f.log;
    return out;
}

TEST(MeKernels, PortableAndSimdTablesGiveTheSameResults) {
    const uint32_t cpu = ovix_cpu_detect();
    if (!cpu)
        GTEST_SKIP() << "the processor has no SIMD flags";
    for (int method = OVIX_ME_DIA; method <= OVIX_ME_TESA; method++)
        for (int subme : {1, 2, 3, 4, 5, 6, 7}) {
            if (method == OVIX_ME_TESA && subme == 1)
                continue;  // the encoder turns it into an exhaustive search
            SCOPED_TRACE(testing::Message() << method_name(method) << " subme " << subme);
            const std::vector<Result> portable = run_everything(0, method, subme);
            const std::vector<Result> simd = run_everything(cpu, method, subme);
            ASSERT_EQ(portable.size(), simd.size());
            ASSERT_FALSE(portable.empty());
            for (size_t i = 0; i < portable.size(); i++)
                ASSERT_EQ(portable[i], simd[i]) << "result " << i;
        }
}

// ---------------------------------------------------------------------------------------------
// Rate-distortion refinement.

// Sets the decision whose partition the refinement measures: reference 0 in every cell.
void set_partition(ovix_encoder *h, int i_pixel) {
    ovix_mb_state *mb = &h->mb;
    for (int i = 0; i < 16; i++)
        mb->cache.ref[0][ovix_scan8[0] + (i & 3) + 8 * (i >> 2)] = 0;
    if (i_pixel == BLOCK_16x16) {
        mb->i_type = P_L0;
        mb->i_partition = PART_16x16;
    } else {
        mb->i_type = P_8x8;
        mb->i_partition = PART_8x8;
        for (int i = 0; i < 4; i++)
            mb->i_sub_partition[i] = PART_L0_8x8;
    }
}

struct PartCase {
    int i_pixel, i8, x, y;  // the partition and its position in the macroblock
};
const PartCase rd_parts[] = {
    {BLOCK_16x16, 0, 0, 0}, {BLOCK_16x8, 2, 0, 8}, {BLOCK_8x16, 1, 8, 0}, {BLOCK_8x8, 3, 8, 8}};

// Started one quarter pel off the true vector, the refinement returns the truth with the RD cost
// measured there, and leaves the vector and its difference in every cell of the partition.
TEST(RdRefine, ReturnsTheTrueVectorWithItsMeasuredCost) {
    const int mvx = 13, mvy = -6;
    for (uint32_t cpu : {0u, ovix_cpu_detect()})
        for (bool b_cabac : {false, true})
            for (const PartCase &p : rd_parts) {
                SCOPED_TRACE(testing::Message()
                             << "cpu " << cpu << " cabac " << b_cabac << " size " << p.i_pixel);
                Fixture f(cpu, OVIX_ME_HEX, 7, 16, b_cabac);
                ASSERT_TRUE(f.ok()) << f.log;
                f.fill_ref(smooth);
                f.shift_source(mvx, mvy);
                int exact = 0;
                for (int y = 1; y < MB_H - 1; y++)
                    for (int x = 1; x < MB_W - 1; x++) {
                        f.load(x, y);
                        set_partition(f.h, p.i_pixel);
                        ovix_me m = f.record(p.i_pixel, p.x, p.y);
                        ovix_mb_predict_mv(f.h, 0, 4 * p.i8, ovix_pixel_size[p.i_pixel].w / 4, m.mvp);
                        m.mv[0] = mvx + 1;
                        m.mv[1] = mvy - 1;
                        m.cost = COST_MAX;
                        ovix_me_refine_qpel_rd(f.h, &m, i_qp0_cost2_table[QP], p.i8);
                        exact += m.mv[0] == mvx && m.mv[1] == mvy;
                        const ovix_mb_cache &cache = f.h->mb.cache;
                        for (int by = 0; by < ovix_pixel_size[p.i_pixel].h / 4; by++)
                            for (int bx = 0; bx < ovix_pixel_size[p.i_pixel].w / 4; bx++) {
                                const int c = ovix_scan8[0] + p.x / 4 + bx + 8 * (p.y / 4 + by);
                                ASSERT_EQ(m.mv[0], cache.mv[0][c][0]);
                                ASSERT_EQ(m.mv[1], cache.mv[0][c][1]);
                                ASSERT_EQ(m.mv[0] - m.mvp[0], cache.mvd[0][c][0]);
                                ASSERT_EQ(m.mv[1] - m.mvp[1], cache.mvd[0][c][1]);
                            }
                        EXPECT_EQ(m.cost, ovix_rd_cost_part(f.h, i_qp0_cost2_table[QP], p.i8, p.i_pixel));
                    }
                EXPECT_GE(exact * 10, (MB_W - 2) * (MB_H - 2) * 9) << exact;
            }
}

// A 16x16 cost below every RD cost is kept, with its vector.
TEST(RdRefine, SixteenBySixteenKeepsACheaperCost) {
    Fixture f(ovix_cpu_detect(), OVIX_ME_HEX, 7);
    ASSERT_TRUE(f.ok()) << f.log;
    f.fill_ref(smooth);
    f.shift_source(13, -6);
    f.load(3, 2);
    set_partition(f.h, BLOCK_16x16);
    ovix_me m = f.record(BLOCK_16x16, 0, 0);
    m.mv[0] = 8;
    m.mv[1] = -4;
    m.cost = 1;
    ovix_me_refine_qpel_rd(f.h, &m, i_qp0_cost2_table[QP], 0);
    EXPECT_EQ(1, m.cost);
    EXPECT_EQ(8, m.mv[0]);
    EXPECT_EQ(-4, m.mv[1]);
}

// With frame threads the rows below a limit are not final yet: motion reaching past the vertical
// limit never yields a vector beyond it, from the search, the refinement or the RD refinement, and
// no candidate on the way reads a row below those that the limit's own vector reads.
struct row_reads {
    ovix_get_ref_fn get_ref;
    ovix_mc_luma_fn mc_luma;
    ovix_mc_chroma_fn mc_chroma;
    int i_luma_last, i_chroma_last;  // the lowest rows read, relative to the block's top
};
row_reads g_reads;

// The last luma row a quarter-pel vector reads over rows rows: three-quarter positions average
// the half-pel row with the full-pel row below it.
int luma_last_row(int my, int rows) {
    return (my >> 2) + rows - 1 + ((my & 3) == 3);
}
int chroma_last_row(int my, int rows) {
    return (my >> 3) + rows - 1 + ((my & 7) != 0);
}
uint8_t *recording_get_ref(uint8_t *dst, int *stride, uint8_t *src[4], int i_src, int mx, int my, int w, int bh) {
    g_reads.i_luma_last = std::max(g_reads.i_luma_last, luma_last_row(my, bh));
    return g_reads.get_ref(dst, stride, src, i_src, mx, my, w, bh);
}
void recording_mc_luma(uint8_t *dst, int i_dst, uint8_t *src[4], int i_src, int mx, int my, int w, int bh) {
    g_reads.i_luma_last = std::max(g_reads.i_luma_last, luma_last_row(my, bh));
    g_reads.mc_luma(dst, i_dst, src, i_src, mx, my, w, bh);
}
void recording_mc_chroma(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int mx, int my, int w, int bh) {
    g_reads.i_chroma_last = std::max(g_reads.i_chroma_last, chroma_last_row(my, bh));
    g_reads.mc_chroma(dst, i_dst, src, i_src, mx, my, w, bh);
}

TEST(MeEdges, VerticalComponentNeverPassesTheThreadLimit) {
    for (int method = OVIX_ME_DIA; method <= OVIX_ME_TESA; method++)
        for (int subme : {1, 2, 4, 7}) {
            if (method == OVIX_ME_TESA && subme == 1)
                continue;
            Fixture f(ovix_cpu_detect(), method, subme);
            ASSERT_TRUE(f.ok()) << f.log;
            // The search's context as a frame thread's; the encoder itself was opened with one.
            struct frame_thread {
                ovix_encoder *h;
                ~frame_thread() { h->param.i_threads = 1; }
            } as_frame_thread{f.h};
            f.h->param.i_threads = 2;
            f.h->mb.b_chroma_me = 1;
            g_reads = {f.h->mc_ops.get_ref, f.h->mc_ops.mc_luma, f.h->mc_ops.mc_chroma, 0, 0};
            f.h->mc_ops.get_ref = recording_get_ref;
            f.h->mc_ops.mc_luma = recording_mc_luma;
            f.h->mc_ops.mc_chroma = recording_mc_chroma;
            f.fill_ref(smooth);
            f.shift_source(-6, 29);
            g_reads.i_luma_last = g_reads.i_chroma_last = 0;
            for (int y = 1; y < MB_H - 1; y++)
                for (int x = 1; x < MB_W - 1; x++) {
                    f.load(x, y);
                    ovix_mb_state *mb = &f.h->mb;
                    const int i_max = 4 * 5 + 3;
                    mb->mv_max_spel[1] = i_max;
                    mb->mv_max_fpel[1] = (mb->mv_max_spel[1] >> 2) - 5;
                    for (int i_pixel : {BLOCK_16x16, BLOCK_8x8, BLOCK_4x4}) {
                        const int bh = ovix_pixel_size[i_pixel].h;
                        SCOPED_TRACE(method_name(method) + std::string(" subme ") + std::to_string(subme) +
                                     " block height " + std::to_string(bh));
                        // The chroma rows of the searches' candidates; the RD refinement codes the
                        // whole macroblock, with the other partitions' vectors of the fixture.
                        auto check_reads = [&](bool b_chroma) {
                            EXPECT_LE(g_reads.i_luma_last, luma_last_row(i_max, bh));
                            if (b_chroma) {
                                EXPECT_LE(g_reads.i_chroma_last, chroma_last_row(i_max, bh / 2));
                            }
                            g_reads.i_luma_last = g_reads.i_chroma_last = 0;
                        };
                        int16_t mvc[1][2] = {{-6, 29}};
                        ovix_me m = f.record(i_pixel, 0, 0, -6, 29);
                        ovix_me_search_ref(f.h, &m, mvc, 1, nullptr);
                        ASSERT_LE(m.mv[1], i_max);
                        check_reads(true);
                        ovix_me_refine_qpel(f.h, &m);
                        ASSERT_LE(m.mv[1], i_max);
                        check_reads(true);
                        if (i_pixel <= BLOCK_8x8) {
                            set_partition(f.h, i_pixel);
                            ovix_me_refine_qpel_rd(f.h, &m, i_qp0_cost2_table[QP], 0);
                            ASSERT_LE(m.mv[1], i_max);
                            check_reads(false);
                        }
                    }
                }
        }
}

// ---------------------------------------------------------------------------------------------
// Edges: content moving off the picture, predictions and candidates at and beyond the vector
// range, every method and level. The reference planes are copies, each its own allocation with
// exactly the frame's borders; under AddressSanitizer a guard band after each row's right border
// is poisoned, so a read beyond any border of a plane fails the test, with the portable and with
// the SIMD kernels.

constexpr int GUARD = 32;

struct GuardedPlane {
    std::vector<uint8_t> bytes;
    uint8_t *origin = nullptr;
    int stride = 0;

    // rows and cols of content plus a border of pad on every side, copied from src.
    template <class T>
    static void copy_rows(T *dst, const T *src, int dst_stride, int src_stride, int rows, int cols) {
        for (int y = 0; y < rows; y++)
            memcpy(dst + (ptrdiff_t)y * dst_stride, src + (ptrdiff_t)y * src_stride, cols * sizeof(T));
    }
    GuardedPlane(const uint8_t *src, int src_stride, int cols, int rows, int pad) {
        stride = cols + 2 * pad + GUARD;
        bytes.assign((size_t)stride * (rows + 2 * pad), 0);
        copy_rows(bytes.data(), src - pad * src_stride - pad, stride, src_stride, rows + 2 * pad,
                  cols + 2 * pad);
        origin = bytes.data() + pad * stride + pad;
        for (int y = 0; y < rows + 2 * pad; y++)
            POISON(bytes.data() + (size_t)y * stride + cols + 2 * pad, GUARD);
    }
    ~GuardedPlane() { UNPOISON(bytes.data(), bytes.size()); }
};

TEST(MeEdges, ReadsStayInsideThePaddedPlanes) {
    const int W = 16 * MB_W, H = 16 * MB_H;
    for (uint32_t cpu : {0u, ovix_cpu_detect()})
        for (int method = OVIX_ME_DIA; method <= OVIX_ME_TESA; method++) {
            Fixture f(cpu, method, 7);
            ASSERT_TRUE(f.ok()) << f.log;
            f.fill_ref(smooth);
            ovix_frame *ref = f.ref;
            std::vector<GuardedPlane> planes;
            planes.reserve(6);
            for (int k = 0; k < 4; k++)
                planes.emplace_back(ref->filtered[k], ref->i_stride[0], W, H, 32);
            for (int c = 1; c < 3; c++)
                planes.emplace_back(ref->plane[c], ref->i_stride[1], W / 2, H / 2, 16);
            // The two block-sum tables in one allocation at the luma geometry, as a frame holds them.
            const int S = planes[0].stride;
            std::vector<uint16_t> sums;
            uint16_t *integral = nullptr;
            if (ref->integral) {
                const int S0 = ref->i_stride[0];
                const size_t area = (size_t)S * (H + 64);
                sums.assign(2 * area, 0);
                for (int t = 0; t < 2; t++)
                    GuardedPlane::copy_rows(sums.data() + t * area,
                                            ref->integral - 32 * S0 - 32 + t * (size_t)S0 * (H + 64), S, S0,
                                            H + 64, W + 64);
                integral = sums.data() + 32 * S + 32;
            }
            const int Sc = planes[4].stride;
            for (int shift : {1, -1}) {
                f.shift_source(shift * 93, shift * 90);
                const int corners[6][2] = {{0, 0}, {MB_W - 1, 0}, {0, MB_H - 1}, {MB_W - 1, MB_H - 1},
                                           {3, 0}, {0, 2}};
                for (const auto &mbp : corners)
                    for (int subme : {1, 2, 3, 5, 7}) {
                        SCOPED_TRACE(testing::Message() << method_name(method) << " subme " << subme << " mb "
                                                        << mbp[0] << "," << mbp[1] << " shift " << shift);
                        if (method == OVIX_ME_TESA && subme == 1)
                            continue;
                        f.load(mbp[0], mbp[1]);
                        ovix_mb_state *mb = &f.h->mb;
                        mb->i_subpel_refine = subme;
                        mb->b_chroma_me = subme >= 5;
                        // The macroblock's reference is the guarded copy, for the searches and for the
                        // encodes of the rate-distortion refinement.
                        const int o = 16 * (mbp[0] + mbp[1] * S), oc = 8 * (mbp[0] + mbp[1] * Sc);
                        for (int k = 0; k < 4; k++)
                            mb->pic.p_fref[0][0][k] = planes[k].origin + o;
                        mb->pic.p_fref[0][0][4] = planes[4].origin + oc;
                        mb->pic.p_fref[0][0][5] = planes[5].origin + oc;
                        mb->pic.p_integral[0][0] = integral ? integral + o : nullptr;
                        mb->pic.i_stride[0] = S;
                        mb->pic.i_stride[1] = mb->pic.i_stride[2] = Sc;
                        const int lo[2] = {mb->mv_min_spel[0], mb->mv_min_spel[1]};
                        const int hi[2] = {mb->mv_max_spel[0], mb->mv_max_spel[1]};
                        const int preds[][2] = {{lo[0], lo[1]}, {hi[0], hi[1]}, {lo[0], hi[1]},
                                                {hi[0], lo[1]}, {3000, -3000},  {0, 0}};
                        int16_t mvc[3][2] = {{(int16_t)(hi[0] + 400), (int16_t)(lo[1] - 400)},
                                             {(int16_t)lo[0], (int16_t)hi[1]},
                                             {(int16_t)(shift * 93), (int16_t)(shift * 90)}};
                        for (const auto &pv : preds)
                            for (int i_pixel = BLOCK_16x16; i_pixel <= BLOCK_4x4; i_pixel++) {
                                // The block at the macroblock's corner nearest the picture's edge.
                                const int bx = mbp[0] ? 16 - ovix_pixel_size[i_pixel].w : 0;
                                const int by = mbp[1] ? 16 - ovix_pixel_size[i_pixel].h : 0;
                                ovix_me m = f.record(i_pixel, bx, by, pv[0], pv[1]);
                                int thresh = INT_MAX;
                                ovix_me_search_ref(f.h, &m, mvc, 3, &thresh);
                                EXPECT_LE(m.mv[1], mb->mv_max_spel[1]);
                                ovix_me_refine_qpel(f.h, &m);
                                EXPECT_LE(m.mv[1], mb->mv_max_spel[1]);
                                if (subme == 7 && i_pixel <= BLOCK_8x8) {
                                    const PartCase &p = rd_parts[i_pixel];
                                    if (p.x != bx || p.y != by)
                                        continue;
                                    set_partition(f.h, i_pixel);
                                    ovix_me_refine_qpel_rd(f.h, &m, i_qp0_cost2_table[QP], p.i8);
                                    EXPECT_GE(m.mv[1], mb->mv_min_spel[1]);
                                    EXPECT_LE(m.mv[1], mb->mv_max_spel[1]);
                                }
                            }
                    }
            }
            EXPECT_EQ(f.log.find("error"), std::string::npos) << f.log;
        }
}

// ---------------------------------------------------------------------------------------------
// The exhaustive methods need the block sums and the scratch that open makes only for them: a
// reconfiguration into one from a pattern search keeps a pattern search and says so; between the
// exhaustive methods it changes freely.

TEST(MeScratch, ExhaustiveMethodsOnlyWhenOpenedWithOne) {
    struct Case {
        int open_method, new_method, want_method;
        bool b_warning;
    };
    const Case cases[] = {{OVIX_ME_HEX, OVIX_ME_ESA, OVIX_ME_UMH, true},
                          {OVIX_ME_DIA, OVIX_ME_TESA, OVIX_ME_UMH, true},
                          {OVIX_ME_ESA, OVIX_ME_TESA, OVIX_ME_TESA, false},
                          {OVIX_ME_TESA, OVIX_ME_HEX, OVIX_ME_HEX, false}};
    for (const Case &c : cases) {
        Fixture f(0, c.open_method, 5);
        ASSERT_TRUE(f.ok()) << f.log;
        EXPECT_EQ(c.open_method >= OVIX_ME_ESA, f.h->mb.esa_mvs != nullptr);
        EXPECT_EQ(c.open_method >= OVIX_ME_ESA, f.h->mb.tesa_list != nullptr);
        ovix_param p = f.h->param;
        p.analyse.i_me_method = c.new_method;
        EXPECT_EQ(0, ovix_encoder_reconfig(f.h, &p));
        EXPECT_EQ(c.want_method, f.h->stream->param.analyse.i_me_method);
        EXPECT_EQ(c.b_warning, f.log.find("exhaustive motion search") != std::string::npos) << f.log;
    }
}

// A zone may switch the method: whether any search may be exhaustive decides the sums of every
// frame and the scratch of every context, so that frames made while a pattern search runs can be
// searched exhaustively afterwards, and a zone's exhaustive search has what it needs. Interlaced
// coding never searches exhaustively.
TEST(MeScratch, AZoneThatSearchesExhaustivelyGetsSumsAndScratch) {
    struct Case {
        int method;
        const char *zones;
        bool b_interlaced, b_sums;
    };
    const Case cases[] = {{OVIX_ME_HEX, nullptr, false, false},
                          {OVIX_ME_HEX, "2,3,me=esa", false, true},
                          {OVIX_ME_DIA, "0,0,me=tesa", false, true},
                          {OVIX_ME_ESA, "0,0,me=dia", false, true},
                          {OVIX_ME_UMH, "1,1,me=esa", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zones ? c.zones : "no zones");
        ovix_param p;
        ovix_param_default(&p);
        p.i_width = 64;
        p.i_height = 48;
        p.i_threads = 2;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.analyse.i_me_method = c.method;
        p.b_interlaced = c.b_interlaced;
        p.rc.psz_zones = const_cast<char *>(c.zones);
        p.i_log_level = OVIX_LOG_ERROR;
        ovix_encoder *h = ovix_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < p.i_threads; i++) {
            const ovix_encoder *t = h->thread[i];
            EXPECT_EQ(c.b_sums, t->fdec->integral != nullptr) << "context " << i;
            EXPECT_EQ(c.b_sums, t->mb.esa_mvs != nullptr && t->mb.tesa_list != nullptr) << "context " << i;
        }
        ovix_encoder_close(h);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole encodes of a texture moving by fractions of a pixel, P frames with every method and a few
// levels, one with frame threads, and zones that switch between exhaustive and pattern searches
// (at the start and later, the frames of a pattern zone searched exhaustively after it): both
// independent decoders reproduce the encoder's output pictures byte for byte.

struct EncodeCase {
    const char *name;
    int method, subme, threads;
    int refs = 1;
    const char *zones = nullptr;
};

const EncodeCase encode_cases[] = {
    {"dia_subme2", OVIX_ME_DIA, 2, 1},
    {"hex_subme5", OVIX_ME_HEX, 5, 1},
    {"umh_subme7", OVIX_ME_UMH, 7, 1},
    {"esa_subme3", OVIX_ME_ESA, 3, 1},
    {"tesa_subme7", OVIX_ME_TESA, 7, 1},
    {"umh_subme1", OVIX_ME_UMH, 1, 1},
    {"esa_subme7_t3", OVIX_ME_ESA, 7, 3},
    {"esa_ref3_zone_dia_at_start", OVIX_ME_ESA, 5, 1, 3, "0,0,me=dia"},
    {"tesa_ref3_zone_dia_at_start", OVIX_ME_TESA, 5, 1, 3, "0,0,me=dia"},
    {"esa_ref3_zone_hex_later", OVIX_ME_ESA, 5, 1, 3, "1,1,me=hex"},
    {"tesa_ref3_zone_umh_later_t2", OVIX_ME_TESA, 7, 2, 3, "1,2,me=umh"},
    {"hex_ref2_zone_esa_later", OVIX_ME_HEX, 5, 1, 2, "2,3,me=esa"},
};

constexpr int ENC_W = 144, ENC_H = 96, ENC_FRAMES = 6;

// A texture sampled at (x - 1.25 t, y + 0.75 t) at frame t, bilinearly between integer samples.
uint8_t moving(int x, int y, int c, int t) {
    const double fx = x - 1.25 * t, fy = y + 0.75 * t;
    const int ix = (int)floor(fx), iy = (int)floor(fy);
    const double ax = fx - ix, ay = fy - iy;
    const double v = (1 - ax) * (1 - ay) * smooth(ix, iy, c) + ax * (1 - ay) * smooth(ix + 1, iy, c) +
                     (1 - ax) * ay * smooth(ix, iy + 1, c) + ax * ay * smooth(ix + 1, iy + 1, c);
    return (uint8_t)lround(v);
}

using support::append_nals;

class DecodedMe : public support::decoder_test {};

TEST_P(DecodedMe, DecodersReproduceTheEncodedPictures) {
    const decoders::decoder &d = GetParam();
    std::vector<std::vector<uint8_t>> streams, outputs;
    for (const EncodeCase &c : encode_cases) {
        std::string log;
        ovix_param p;
        ovix_param_default(&p);
        p.i_width = ENC_W;
        p.i_height = ENC_H;
        p.i_threads = c.threads;
        p.analyse.i_mv_range_thread = 16;
        p.i_bframe = 0;
        p.b_cabac = 0;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = 30;
        p.analyse.i_me_method = c.method;
        p.analyse.i_subpel_refine = c.subme;
        p.analyse.inter = OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4;
        p.i_frame_reference = c.refs;
        p.rc.psz_zones = const_cast<char *>(c.zones);
        p.pf_log = capture_log;
        p.p_log_private = &log;
        ovix_encoder *h = ovix_encoder_open(&p);
        ASSERT_NE(nullptr, h) << c.name << ": " << log;
        std::vector<uint8_t> stream, output;
        int p_frames = 0;
        auto take = [&](ovix_nal *nal, int i_nal, const ovix_picture *out) {
            append_nals(stream, nal, i_nal);
            if (!out)
                return;
            p_frames += out->i_type == OVIX_TYPE_P;
            for (int k = 0; k < 3; k++)
                for (int y = 0; y < ENC_H >> !!k; y++)
                    output.insert(output.end(), out->img.plane[k] + (size_t)y * out->img.i_stride[k],
                                  out->img.plane[k] + (size_t)y * out->img.i_stride[k] + (ENC_W >> !!k));
        };
        ovix_nal *nal;
        int i_nal;
        ASSERT_EQ(0, ovix_encoder_headers(h, &nal, &i_nal));
        take(nal, i_nal, nullptr);
        ovix_picture pic;
        ovix_picture_alloc(&pic, OVIX_CSP_I420, ENC_W, ENC_H);
        ovix_picture out;
        for (int t = 0; t <= ENC_FRAMES; t++) {
            if (t < ENC_FRAMES)
                for (int k = 0; k < 3; k++)
                    for (int y = 0; y < ENC_H >> !!k; y++)
                        for (int x = 0; x < ENC_W >> !!k; x++)
                            pic.img.plane[k][y * pic.img.i_stride[k] + x] = moving(x, y, k, t);
            // After the pictures, flushes until nothing comes out.
            for (;;) {
                memset(&out, 0, sizeof(out));
                ASSERT_EQ(0, ovix_encoder_encode(h, &nal, &i_nal, t < ENC_FRAMES ? &pic : nullptr, &out));
                if (i_nal)
                    take(nal, i_nal, &out);
                if (t < ENC_FRAMES || !i_nal)
                    break;
            }
        }
        ovix_picture_clean(&pic);
        ovix_encoder_close(h);
        EXPECT_EQ(log.find("error"), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(output.size(), (size_t)ENC_FRAMES * ENC_W * ENC_H * 3 / 2) << c.name;
        EXPECT_EQ(ENC_FRAMES - 1, p_frames) << c.name;
        streams.push_back(stream);
        outputs.push_back(output);
    }
    std::vector<support::decoded_stream> decoded;
    for (size_t i = 0; i < streams.size(); i++)
        decoded.push_back({encode_cases[i].name, &streams[i], &outputs[i], ENC_W, ENC_H});
    support::expect_decoded(d, decoded);
}

// Interlaced pictures whose content moves vertically by 14 frame lines a picture, so that the P
// frames' vectors (3 pictures apart with 2 B-frames) would reach 21 field lines, past the 16 field
// lines that a vector range of 32 frame lines leaves a field macroblock. Every vector coded stays
// inside the range (field lines for the field macroblocks, frame lines for the progressive run
// beside them), the vertical search limit of a field macroblock is half the frame's, and the
// stream decodes to the reconstruction.
TEST_P(DecodedMe, VerticalVectorsStayInsideTheRangeOfTheirMacroblocks) {
    const decoders::decoder &d = GetParam();
    if (!strcmp(d.name, "openh264"))
        GTEST_SKIP() << "OpenH264 decodes no interlaced streams";
    constexpr int W = 128, H = 96, FRAMES = 10, STEP = 14, RANGE = 32;
    const struct {
        const char *name;
        bool interlaced;
        int step;  // frame lines a picture, up when positive
    } runs[] = {{"interlaced rising", true, STEP}, {"interlaced falling", true, -STEP}, {"progressive", false, STEP}};
    std::vector<std::vector<uint8_t>> streams, dumps;
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        std::string log;
        ovix_param p;
        ovix_param_default(&p);
        p.i_width = W;
        p.i_height = H;
        p.i_threads = 1;
        p.b_interlaced = run.interlaced;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = 26;
        p.i_bframe = 2;
        p.b_bframe_adaptive = 0;
        p.analyse.i_me_method = OVIX_ME_UMH;
        p.analyse.i_me_range = 24;
        p.analyse.i_mv_range = RANGE;
        p.analyse.i_subpel_refine = 7;
        p.analyse.b_bidir_me = 1;
        p.analyse.b_bframe_rdo = 1;
        p.analyse.inter = OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_B8X8;
        p.pf_log = capture_log;
        p.p_log_private = &log;
        const std::string dump = support::temp_path("rec.yuv");
        p.psz_dump_yuv = const_cast<char *>(dump.c_str());
        ovix_encoder *h = ovix_encoder_open(&p);
        ASSERT_NE(nullptr, h) << log;
        // Quarter pels: field lines for field macroblocks, frame lines otherwise.
        const int r = 4 * RANGE >> run.interlaced;
        const int mb_w = W / 16, mb_h = H / 16;
        int inter_blocks = 0, y_min = INT_MAX, y_max = INT_MIN;
        std::vector<uint8_t> stream;
        auto take = [&](ovix_nal *nal, int i_nal, bool b_frame) {
            append_nals(stream, nal, i_nal);
            if (!i_nal || !b_frame || h->sh.i_type == SLICE_TYPE_I)
                return;
            // One thread: the frame just coded is still the reconstruction frame, B-frames too, and
            // the slice header its own (a P slice writes list 0 alone).
            const ovix_frame *f = h->fdec;
            for (int l = 0; l < (h->sh.i_type == SLICE_TYPE_B ? 2 : 1); l++)
                for (int y4 = 0; y4 < 4 * mb_h; y4++)
                    for (int x4 = 0; x4 < 4 * mb_w; x4++) {
                        if (f->ref[l][x4 / 2 + y4 / 2 * 2 * mb_w] < 0)
                            continue;
                        const int mvy = f->mv[l][x4 + y4 * 4 * mb_w][1];
                        inter_blocks++;
                        y_min = std::min(y_min, mvy);
                        y_max = std::max(y_max, mvy);
                        EXPECT_TRUE(mvy >= -r && mvy <= r - 1)
                            << "list " << l << " block " << x4 << "," << y4 << " of the frame with poc " << f->i_poc
                            << ": vertical vector " << mvy << " outside [" << -r << ", " << r - 1 << "]";
                    }
        };
        ovix_nal *nal;
        int i_nal;
        ASSERT_EQ(0, ovix_encoder_headers(h, &nal, &i_nal));
        take(nal, i_nal, false);
        ovix_picture pic, out;
        ovix_picture_alloc(&pic, OVIX_CSP_I420, W, H);
        for (int t = 0; t < FRAMES; t++) {
            for (int k = 0; k < 3; k++)
                for (int y = 0; y < H >> !!k; y++)
                    for (int x = 0; x < W >> !!k; x++)
                        pic.img.plane[k][y * pic.img.i_stride[k] + x] = smooth(x, y + (run.step * t >> !!k), k);
            pic.i_pts = t;
            ASSERT_EQ(0, ovix_encoder_encode(h, &nal, &i_nal, &pic, &out));
            take(nal, i_nal, true);
        }
        while (ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out) == 0 && i_nal)
            take(nal, i_nal, true);
        // The last row's limit: the range, not the picture, binds it.
        EXPECT_EQ(h->mb.mv_min_spel[1], -r);
        ovix_picture_clean(&pic);
        ovix_encoder_close(h);
        EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        EXPECT_GT(inter_blocks, 0);
        // The motion presses the vectors against the range: the search window ends 5 pels inside it.
        EXPECT_GE(std::max(-y_min, y_max), r - 32) << y_min << " to " << y_max;
        streams.push_back(stream);
        dumps.push_back(decoders::read_file(dump));
        unlink(dump.c_str());
    }
    std::vector<support::decoded_stream> decoded;
    for (size_t i = 0; i < streams.size(); i++)
        decoded.push_back({runs[i].name, &streams[i], &dumps[i], W, H});
    support::expect_decoded(d, decoded);
}

OVIX_INSTANTIATE_DECODERS(DecodedMe);

}  // namespace
