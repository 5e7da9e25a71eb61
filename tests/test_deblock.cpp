// Deblocking: the edge filters against the H.264 sample filters (8.7.2.3 for bS < 4, 8.7.2.4 for
// bS 4) written out here, the tables against the standard's table files, the row driver's
// boundary strengths, thresholds and call order against a model of the standard's derivation, and
// the SIMD filters against the portable ones, with their selection by the CPU flag word.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/x86/deblock.h"
#include "tests/data.h"

namespace {

const auto *const tables_needed =
    test_data::require({{"deblock_alpha_beta.txt", 52, 3}, {"deblock_tc0.txt", 52, 4}});
using test_data::read_rows;

struct StandardTables {
    int alpha[52], beta[52], tc0[52][3];
    StandardTables() {
        auto ab = read_rows("deblock_alpha_beta.txt");
        auto tc = read_rows("deblock_tc0.txt");
        EXPECT_EQ(ab.size(), 52u);
        EXPECT_EQ(tc.size(), 52u);
        for (int i = 0; i < 52; i++) {
            alpha[i] = ab[i][1];
            beta[i] = ab[i][2];
            for (int b = 0; b < 3; b++)
                tc0[i][b] = tc[i][b + 1];
        }
    }
};

const StandardTables &standard() {
    static const StandardTables t;
    return t;
}

// QPc by qPI (Table 8-15): the identity below 30.
int standard_chroma_qp(int qpi) {
    static const int high[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    return qpi < 30 ? qpi : high[qpi - 30];
}

int clip3(int lo, int hi, int v) {
    return v < lo ? lo : v > hi ? hi : v;
}

TEST(DeblockTables, EqualTheStandardTables) {
    for (int i = 0; i < 52; i++) {
        EXPECT_EQ(i_alpha_table[i], standard().alpha[i]) << i;
        EXPECT_EQ(i_beta_table[i], standard().beta[i]) << i;
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(i_tc0_table[i][b], standard().tc0[i][b]) << i << " bS " << b + 1;
        EXPECT_EQ(i_chroma_qp_table[i], standard_chroma_qp(i)) << i;
    }
}

// One line across an edge: p[i] is p_i, q[i] is q_i. bS 0 leaves it alone.
void standard_filter_line(int p[4], int q[4], bool chroma, int bS, int alpha, int beta, int tc0_prime) {
    const int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    const int q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    if (bS == 0 || !(abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta))
        return;
    const int ap = abs(p2 - p0), aq = abs(q2 - q0);
    if (bS < 4) {
        const int tc = chroma ? tc0_prime + 1 : tc0_prime + (ap < beta) + (aq < beta);
        const int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        p[0] = clip3(0, 255, p0 + delta);
        q[0] = clip3(0, 255, q0 - delta);
        if (!chroma && ap < beta)
            p[1] = p1 + clip3(-tc0_prime, tc0_prime, (p2 + ((p0 + q0 + 1) >> 1) - p1 * 2) >> 1);
        if (!chroma && aq < beta)
            q[1] = q1 + clip3(-tc0_prime, tc0_prime, (q2 + ((p0 + q0 + 1) >> 1) - q1 * 2) >> 1);
        return;
    }
    const bool strong = abs(p0 - q0) < ((alpha >> 2) + 2);
    if (!chroma && ap < beta && strong) {
        p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
        p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
        p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    if (!chroma && aq < beta && strong) {
        q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
        q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
        q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
}

constexpr int kStride = 64;
constexpr int kSize = kStride * 64;
constexpr int kOrigin = 24 * kStride + 32;  // pix: 16-byte aligned, room on every side

struct EdgeCase {
    int index_a, index_b;
    int bS[4];
};

// Lines whose two sides differ by a step near alpha and vary by about beta, so that every branch of
// the filters is taken; some lines touch 0 and 255.
void fill_edge(uint8_t *buf, int across, int along, std::mt19937 &rng, int alpha, int beta) {
    std::uniform_int_distribution<int> any(0, 255);
    for (int i = 0; i < kSize; i++)
        buf[i] = (uint8_t)any(rng);
    for (int line = 0; line < 16; line++) {
        const int base = any(rng);
        const int step = std::uniform_int_distribution<int>(-alpha - 4, alpha + 4)(rng);
        const int noise = std::uniform_int_distribution<int>(0, beta + 3)(rng);
        std::uniform_int_distribution<int> jitter(-noise, noise);
        for (int k = -4; k < 4; k++) {
            const int v = base + (k < 0 ? 0 : step) + jitter(rng);
            buf[kOrigin + line * along + k * across] = (uint8_t)clip3(0, 255, v);
        }
    }
}

struct Kernel {
    const char *name;
    bool vertical_edge;  // "h" filters: lines are rows
    bool chroma;
    bool intra;
};

const Kernel kKernels[8] = {
    {"deblock_v_luma", false, false, false},       {"deblock_h_luma", true, false, false},
    {"deblock_v_chroma", false, true, false},      {"deblock_h_chroma", true, true, false},
    {"deblock_v_luma_intra", false, false, true},  {"deblock_h_luma_intra", true, false, true},
    {"deblock_v_chroma_intra", false, true, true}, {"deblock_h_chroma_intra", true, true, true},
};

void run_kernel(const ovix_deblock_ops &ops, int k, uint8_t *pix, int alpha, int beta, int8_t *tc) {
    switch (k) {
        case 0:
            ops.deblock_v_luma(pix, kStride, alpha, beta, tc);
            break;
        case 1:
            ops.deblock_h_luma(pix, kStride, alpha, beta, tc);
            break;
        case 2:
            ops.deblock_v_chroma(pix, kStride, alpha, beta, tc);
            break;
        case 3:
            ops.deblock_h_chroma(pix, kStride, alpha, beta, tc);
            break;
        case 4:
            ops.deblock_v_luma_intra(pix, kStride, alpha, beta);
            break;
        case 5:
            ops.deblock_h_luma_intra(pix, kStride, alpha, beta);
            break;
        case 6:
            ops.deblock_v_chroma_intra(pix, kStride, alpha, beta);
            break;
        default:
            ops.deblock_h_chroma_intra(pix, kStride, alpha, beta);
            break;
    }
}

// The standard's filter over the lines of one kernel call, on a copy of the buffer.
void standard_filter_edge(uint8_t *buf, const Kernel &kern, const EdgeCase &c) {
    const int alpha = standard().alpha[c.index_a], beta = standard().beta[c.index_b];
    const int across = kern.vertical_edge ? 1 : kStride;
    const int along = kern.vertical_edge ? kStride : 1;
    const int lines = kern.chroma ? 8 : 16;
    for (int line = 0; line < lines; line++) {
        const int bS = c.bS[line / (lines / 4)];
        const int tc0_prime = bS && bS < 4 ? standard().tc0[c.index_a][bS - 1] : 0;
        uint8_t *pix = buf + kOrigin + line * along;
        int p[4], q[4];
        for (int i = 0; i < 4; i++) {
            p[i] = pix[-(i + 1) * across];
            q[i] = pix[i * across];
        }
        standard_filter_line(p, q, kern.chroma, bS, alpha, beta, tc0_prime);
        for (int i = 0; i < 4; i++) {
            pix[-(i + 1) * across] = (uint8_t)p[i];
            pix[i * across] = (uint8_t)q[i];
        }
    }
}

void check_kernels(const std::vector<EdgeCase> &cases, bool intra) {
    ovix_deblock_ops ops;
    ovix_deblock_init(0, &ops);
    std::mt19937 rng(1234);
    alignas(16) uint8_t buf[kSize], want[kSize];
    for (int k = 0; k < 8; k++) {
        const Kernel &kern = kKernels[k];
        if (kern.intra != intra)
            continue;
        for (const EdgeCase &c : cases) {
            const int alpha = standard().alpha[c.index_a], beta = standard().beta[c.index_b];
            int8_t tc[4];
            for (int i = 0; i < 4; i++) {
                // The calling convention folds bS into tc0: -1 or 0 skip a group.
                const int tc0_prime = c.bS[i] && c.bS[i] < 4 ? standard().tc0[c.index_a][c.bS[i] - 1] : 0;
                tc[i] = (int8_t)(kern.chroma ? (c.bS[i] ? tc0_prime + 1 : 0) : (c.bS[i] ? tc0_prime : -1));
            }
            int changed = 0;
            for (int iter = 0; iter < 200; iter++) {
                fill_edge(buf, kern.vertical_edge ? 1 : kStride, kern.vertical_edge ? kStride : 1, rng, alpha,
                          beta);
                memcpy(want, buf, kSize);
                standard_filter_edge(want, kern, c);
                changed += memcmp(want, buf, kSize) != 0;
                run_kernel(ops, k, buf + kOrigin, alpha, beta, tc);
                ASSERT_EQ(0, memcmp(want, buf, kSize)) << kern.name << " indexA " << c.index_a << " indexB "
                                                       << c.index_b << " iteration " << iter;
            }
            if (alpha && beta)
                EXPECT_GT(changed, 20) << kern.name << ": the data must exercise the filter";
            else
                EXPECT_EQ(changed, 0);
        }
    }
}

TEST(DeblockKernels, NormalFiltersEqualTheStandard) {
    check_kernels({{51, 51, {1, 2, 3, 0}},
                   {40, 40, {3, 3, 3, 3}},
                   {30, 36, {1, 1, 2, 2}},
                   {20, 24, {1, 1, 1, 1}},  // tC0' 0: luma still moves p0/q0 by the side count
                   {17, 17, {3, 0, 3, 0}},
                   {45, 30, {2, 3, 1, 1}},
                   {36, 51, {0, 1, 0, 3}},
                   {12, 40, {3, 3, 3, 3}}},  // alpha 0: nothing changes
                  false);
}

TEST(DeblockKernels, IntraFiltersEqualTheStandard) {
    check_kernels({{51, 51, {4, 4, 4, 4}},
                   {40, 36, {4, 4, 4, 4}},
                   {28, 28, {4, 4, 4, 4}},
                   {18, 40, {4, 4, 4, 4}},
                   {44, 10, {4, 4, 4, 4}}},  // beta 0: nothing changes
                  true);
}

TEST(DeblockKernels, InitFillsEverySlotWithDistinctKernels) {
    ovix_deblock_ops ops;
    memset(&ops, 0, sizeof(ops));
    ovix_deblock_init(0, &ops);
    void *slots[8];
    memcpy(slots, &ops, sizeof(slots));
    for (int i = 0; i < 8; i++) {
        EXPECT_NE(slots[i], nullptr) << i;
        for (int j = 0; j < i; j++)
            EXPECT_NE(slots[i], slots[j]) << i << " " << j;
    }
}

// ---- Row driver ----

// One recorded kernel call: the slot, the plane and sample position of pix, and the arguments.
struct Call {
    int slot;  // order of ovix_deblock_ops
    int plane, x, y;
    int stride, alpha, beta;
    int tc[4];
    bool operator==(const Call &o) const {
        return slot == o.slot && plane == o.plane && x == o.x && y == o.y && stride == o.stride &&
               alpha == o.alpha && beta == o.beta && (slot >= 4 || !memcmp(tc, o.tc, sizeof(tc)));
    }
    // A normal call without a filtered group changes nothing; the driver may leave it out.
    bool is_noop() const {
        if (slot >= 4)
            return false;
        for (int v : tc)
            if (v > (slot >= 2 ? 0 : -1))
                return false;
        return true;
    }
};

std::ostream &operator<<(std::ostream &os, const Call &c) {
    os << kKernels[c.slot].name << " plane " << c.plane << " at (" << c.x << ", " << c.y << ") stride "
       << c.stride << " alpha " << c.alpha << " beta " << c.beta;
    if (c.slot < 4)
        os << " tc " << c.tc[0] << " " << c.tc[1] << " " << c.tc[2] << " " << c.tc[3];
    return os;
}

std::vector<Call> g_calls;
const ovix_frame *g_frame;

template <int SLOT>
void record(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc) {
    Call c{};
    c.slot = SLOT;
    c.plane = -1;
    for (int p = 0; p < 3; p++) {
        const intptr_t off = (intptr_t)pix - (intptr_t)g_frame->plane[p];
        if (off >= 0 && off < (intptr_t)g_frame->i_stride[p] * g_frame->i_lines[p]) {
            c.plane = p;
            c.x = (int)(off % g_frame->i_stride[p]);
            c.y = (int)(off / g_frame->i_stride[p]);
        }
    }
    c.stride = stride;
    c.alpha = alpha;
    c.beta = beta;
    for (int i = 0; i < 4; i++)
        c.tc[i] = tc ? tc[i] : 0;
    g_calls.push_back(c);
}
template <int SLOT>
void spy(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    record<SLOT>(pix, stride, alpha, beta, tc0);
}
template <int SLOT>
void spy_intra(uint8_t *pix, int stride, int alpha, int beta) {
    record<SLOT>(pix, stride, alpha, beta, nullptr);
}

bool is_intra_type(int t) {
    return t == I_4x4 || t == I_8x8 || t == I_16x16;
}

// Decoding-order number of the 4x4 luma block at column x, line y of a macroblock (6.4.3).
int luma4x4_blk_idx(int x, int y) {
    return 8 * (y / 2) + 4 * (x / 2) + 2 * (y % 2) + (x % 2);
}

// An encoder context with a W x H macroblock frame and its macroblock arrays.
class DeblockDriver : public ::testing::Test {
protected:
    static constexpr int W = 4, H = 4;
    ovix_encoder *h = nullptr;
    ovix_stream stream = {};
    std::vector<int8_t> type, qp, t8, ref[2];
    std::vector<uint8_t> nnz, nnz_backup;
    std::vector<int16_t> mv[2];

    void SetUp() override {
        h = (ovix_encoder *)calloc(1, sizeof(ovix_encoder));
        h->param.pf_log = ovix_log_default;
        h->param.i_log_level = OVIX_LOG_ERROR;
        h->param.i_width = 16 * W;
        h->param.i_height = 16 * H;
        h->param.i_bframe = 1;
        h->stream = &stream;
        h->sps = &stream.sps;
        h->pps = &stream.pps;
        h->sps->i_mb_width = W;
        h->sps->i_mb_height = H;
        h->mb.i_mb_stride = W;
        h->mb.i_mb_count = W * H;
        type.assign(W * H, P_L0);
        qp.assign(W * H, 30);
        t8.assign(W * H, 0);
        nnz.assign(W * H * 24, 0);
        nnz_backup.assign(64 * W, 0);
        for (int l = 0; l < 2; l++) {
            ref[l].assign(4 * W * H, 0);
            mv[l].assign(2 * 16 * W * H, 0);
            h->mb.ref[l] = ref[l].data();
            h->mb.mv[l] = (int16_t(*)[2])mv[l].data();
        }
        h->mb.type = type.data();
        h->mb.qp = qp.data();
        h->mb.transform_8x8 = t8.data();
        h->mb.non_zero_count = (uint8_t(*)[24])nnz.data();
        h->mb.nnz_backup = (uint8_t(*)[16])nnz_backup.data();
        h->sh.i_type = SLICE_TYPE_P;
        ovix_mc_init(0, &h->mc_ops);
        ovix_deblock_init(0, &h->deblock_ops);
        h->fdec = ovix_frame_new(h);
        ASSERT_NE(h->fdec, nullptr);
        g_frame = h->fdec;
    }
    void TearDown() override {
        ovix_frame_delete(h->fdec);
        free(h);
    }

    void use_spies() {
        ovix_deblock_ops &ops = h->deblock_ops;
        ops.deblock_v_luma = spy<0>;
        ops.deblock_h_luma = spy<1>;
        ops.deblock_v_chroma = spy<2>;
        ops.deblock_h_chroma = spy<3>;
        ops.deblock_v_luma_intra = spy_intra<4>;
        ops.deblock_h_luma_intra = spy_intra<5>;
        ops.deblock_v_chroma_intra = spy_intra<6>;
        ops.deblock_h_chroma_intra = spy_intra<7>;
    }

    uint8_t *nnz_of(int mb_xy) { return &nnz[24 * mb_xy]; }
    int16_t *mv_of(int l, int mb_x, int mb_y, int x, int y) {
        return &mv[l][2 * ((4 * mb_y + y) * 4 * W + 4 * mb_x + x)];
    }
    int8_t &ref_of(int l, int mb_x, int mb_y, int x8, int y8) {
        return ref[l][(2 * mb_y + y8) * 2 * W + 2 * mb_x + x8];
    }

    std::vector<Call> record_row(int mb_y) {
        g_calls.clear();
        ovix_frame_deblock_row(h, mb_y);
        std::vector<Call> calls;
        for (const Call &c : g_calls)
            if (!c.is_noop())
                calls.push_back(c);
        return calls;
    }

    // The standard's derivation for every edge of one macroblock row (a pair row with MBAFF, whose
    // macroblocks are all field macroblocks), in the driver's order.
    std::vector<Call> model_row(int mb_y0) {
        const int mbaff = h->sh.b_mbaff;
        const bool cavlc_8x8 = !h->pps->b_cabac && h->pps->b_transform_8x8_mode;
        const int lists = h->sh.i_type == SLICE_TYPE_B ? 2 : 1;
        const int S = h->fdec->i_stride[0], SC = h->fdec->i_stride[1];
        std::vector<Call> calls;
        for (int mb_x = 0; mb_x < W; mb_x++)
            for (int mb_y = mb_y0; mb_y <= mb_y0 + mbaff; mb_y++) {
                const int q_mb = mb_y * W + mb_x;
                // First sample line of the macroblock and the distance between its lines.
                const int line0 = mbaff ? 16 * (mb_y & ~1) + (mb_y & 1) : 16 * mb_y;
                const int line0c = mbaff ? 8 * (mb_y & ~1) + (mb_y & 1) : 8 * mb_y;
                const int step = 1 + mbaff;
                auto coded = [&](int mb, int x, int y) {
                    const uint8_t *n = nnz_of(mb);
                    if (cavlc_8x8 && t8[mb]) {
                        const int g = 4 * ((y / 2) * 2 + x / 2);
                        return (n[g] | n[g + 1] | n[g + 2] | n[g + 3]) != 0;
                    }
                    return n[luma4x4_blk_idx(x, y)] != 0;
                };
                for (int dir = 0; dir < 2; dir++)
                    for (int e = 0; e < 4; e++) {
                        if (t8[q_mb] && (e & 1))
                            continue;
                        if (e == 0 && (dir == 0 ? mb_x == 0 : mb_y - step < 0))
                            continue;
                        const int p_mbx = dir == 0 && e == 0 ? mb_x - 1 : mb_x;
                        const int p_mby = dir == 1 && e == 0 ? mb_y - step : mb_y;
                        const int p_mb = p_mby * W + p_mbx;
                        int bS[4];
                        for (int i = 0; i < 4; i++) {
                            const int qx = dir == 0 ? e : i, qy = dir == 0 ? i : e;
                            const int px = dir == 0 ? (e + 3) % 4 : i, py = dir == 0 ? i : (e + 3) % 4;
                            if (is_intra_type(type[q_mb]) || is_intra_type(type[p_mb])) {
                                bS[i] = e == 0 && !(mbaff && dir == 1) ? 4 : 3;
                            } else if (coded(q_mb, qx, qy) || coded(p_mb, px, py)) {
                                bS[i] = 2;
                            } else {
                                bS[i] = 0;
                                for (int l = 0; l < lists; l++) {
                                    const int16_t *a = mv_of(l, mb_x, mb_y, qx, qy);
                                    const int16_t *b = mv_of(l, p_mbx, p_mby, px, py);
                                    if (ref_of(l, mb_x, mb_y, qx / 2, qy / 2) !=
                                            ref_of(l, p_mbx, p_mby, px / 2, py / 2) ||
                                        abs(a[0] - b[0]) >= 4 || abs(a[1] - b[1]) >= (mbaff ? 2 : 4))
                                        bS[i] = 1;
                                }
                            }
                        }
                        const int qp_av = (qp[q_mb] + qp[p_mb] + 1) >> 1;
                        const int off_c = h->pps->i_chroma_qp_index_offset;
                        const int qpc_av = (standard_chroma_qp(clip3(0, 51, qp[q_mb] + off_c)) +
                                            standard_chroma_qp(clip3(0, 51, qp[p_mb] + off_c)) + 1) >>
                                           1;
                        for (int plane = 0; plane < (e & 1 ? 1 : 3); plane++) {
                            const int q = plane ? qpc_av : qp_av;
                            const int ia = clip3(0, 51, q + h->sh.i_alpha_c0_offset);
                            const int ib = clip3(0, 51, q + h->sh.i_beta_offset);
                            Call c{};
                            c.plane = plane;
                            c.stride = (plane ? SC : S) * step;
                            c.alpha = standard().alpha[ia];
                            c.beta = standard().beta[ib];
                            const int unit = plane ? 2 : 4;
                            c.x = (plane ? 8 : 16) * mb_x + (dir == 0 ? unit * e : 0);
                            c.y = (plane ? line0c : line0) + (dir == 1 ? unit * e * step : 0);
                            const bool strong = bS[0] == 4;
                            c.slot = (strong ? 4 : 0) + (plane ? 2 : 0) + (dir == 0 ? 1 : 0);
                            for (int i = 0; i < 4; i++) {
                                const int t = bS[i] ? standard().tc0[ia][std::min(bS[i], 3) - 1] : 0;
                                c.tc[i] = plane ? (bS[i] ? t + 1 : 0) : (bS[i] ? t : -1);
                            }
                            if (!c.is_noop())
                                calls.push_back(c);
                        }
                    }
            }
        return calls;
    }

    // Random macroblock data that a real encoder could produce: skipped and intra macroblocks carry
    // one vector and reference and no coefficients, 8x8-transform macroblocks only with the PPS flag.
    void randomise(std::mt19937 &rng) {
        const bool b_slice = h->sh.i_type == SLICE_TYPE_B;
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        static const int kMvSteps[] = {0, 0, 1, 3, 4, -4, -2, 2, 8};
        const int mv_base[2] = {pick(4) * 4, pick(4) * 4};
        for (int mb_y = 0; mb_y < H; mb_y++)
            for (int mb_x = 0; mb_x < W; mb_x++) {
                const int mb = mb_y * W + mb_x;
                static const int kTypes[] = {I_4x4,  I_8x8, I_16x16, P_L0,   P_8x8,
                                             P_SKIP, P_L0,  P_8x8,   B_L0_BI};
                int t = kTypes[pick(9)];
                if (t == B_L0_BI && !b_slice)
                    t = P_L0;
                type[mb] = (int8_t)t;
                qp[mb] = (int8_t)pick(52);
                t8[mb] = (int8_t)(t == I_8x8 || (h->pps->b_transform_8x8_mode && !is_intra_type(t) &&
                                                 t != P_SKIP && pick(2)));
                if (t == I_8x8 && !h->pps->b_transform_8x8_mode)
                    type[mb] = I_4x4, t8[mb] = 0;
                const bool uniform = t == P_SKIP || is_intra_type(t);
                for (int i = 0; i < 24; i++)
                    nnz_of(mb)[i] = (uint8_t)(t == P_SKIP || pick(3) ? 0 : 1 + pick(16));
                for (int l = 0; l < 2; l++) {
                    const int r0 = pick(2);
                    for (int i = 0; i < 4; i++)
                        ref_of(l, mb_x, mb_y, i % 2, i / 2) = (int8_t)(uniform || pick(3) ? r0 : pick(3) - 1);
                    const int16_t m0[2] = {(int16_t)(mv_base[0] + kMvSteps[pick(9)]),
                                           (int16_t)(mv_base[1] + kMvSteps[pick(9)])};
                    for (int y = 0; y < 4; y++)
                        for (int x = 0; x < 4; x++) {
                            int16_t *m = mv_of(l, mb_x, mb_y, x, y);
                            m[0] = (int16_t)(uniform || pick(2) ? m0[0] : m0[0] + kMvSteps[pick(9)]);
                            m[1] = (int16_t)(uniform || pick(2) ? m0[1] : m0[1] + kMvSteps[pick(9)]);
                        }
                }
            }
    }
};

TEST_F(DeblockDriver, RowsFollowTheStandardDerivation) {
    use_spies();
    std::mt19937 rng(99);
    int filtered_rows = 0;
    for (int iter = 0; iter < 48; iter++) {
        h->sh.i_type = iter % 3 == 2 ? SLICE_TYPE_B : SLICE_TYPE_P;
        h->sh.b_mbaff = iter % 4 == 3;
        // The vector tests of the strengths by the portable form and by this processor's.
        h->param.cpu = iter & 2 ? ovix_cpu_detect() : 0;
        h->pps->b_cabac = iter % 2;
        h->pps->b_transform_8x8_mode = iter % 5 != 0;
        h->pps->i_chroma_qp_index_offset = (int)(rng() % 25) - 12;
        h->sh.i_alpha_c0_offset = 2 * ((int)(rng() % 13) - 6);
        h->sh.i_beta_offset = 2 * ((int)(rng() % 13) - 6);
        randomise(rng);
        const std::vector<uint8_t> coded = nnz;
        for (int mb_y = 0; mb_y < H; mb_y += 1 + h->sh.b_mbaff) {
            const std::vector<Call> got = record_row(mb_y);
            const std::vector<Call> want = model_row(mb_y);
            ASSERT_EQ(got.size(), want.size()) << "iteration " << iter << " row " << mb_y;
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], want[i]) << "iteration " << iter << " row " << mb_y << " call " << i;
            ASSERT_EQ(nnz, coded) << "the coefficient counts read after the row are the coded ones";
            filtered_rows += !want.empty();
        }
    }
    EXPECT_GT(filtered_rows, 40);
}

TEST_F(DeblockDriver, PictureEdgesAreNeverFiltered) {
    use_spies();
    for (int i = 0; i < W * H; i++)
        type[i] = I_16x16;
    for (int mbaff = 0; mbaff < 2; mbaff++) {
        h->sh.b_mbaff = mbaff;
        for (int mb_y = 0; mb_y < H; mb_y += 1 + mbaff)
            for (const Call &c : record_row(mb_y)) {
                const bool vertical_edge = c.slot & 1;
                if (vertical_edge)
                    EXPECT_NE(c.x, 0) << c;
                else
                    // With MBAFF the top edge of the first pair row is the picture edge for both fields.
                    EXPECT_GT(c.y, mbaff) << c;
            }
    }
}

TEST_F(DeblockDriver, BoundaryStrengthCases) {
    use_spies();
    std::vector<Call> calls;
    auto luma_call = [&](int slot, int x, int y) -> Call {
        for (const Call &c : calls)
            if (c.slot == slot && c.plane == 0 && c.x == x && c.y == y)
                return c;
        return Call{-1, -1, 0, 0, 0, 0, 0, {9, 9, 9, 9}};
    };
    const int ia = 30;
    auto tc_at = [&](int bS) { return bS ? standard().tc0[ia][bS - 1] : -1; };

    // A vertical vector difference of exactly 4 quarter pels is a boundary, 3 is none: macroblock
    // (1,2) against the one above it, and (2,2) against the one above it.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            mv_of(0, 1, 2, x, y)[1] = 4;
            mv_of(0, 2, 2, x, y)[1] = 3;
        }
    calls = record_row(2);
    Call c = luma_call(0, 16, 32);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.tc[i], tc_at(1)) << i;
    EXPECT_EQ(luma_call(0, 32, 32).slot, -1) << "a difference of 3 is no boundary";

    // In a B slice a reference difference in list 1 alone gives bS 1; a P slice does not read
    // list 1. The top-left 8x8 block of macroblock (3,1) covers segments 0 and 1 of its left edge.
    std::fill(mv[0].begin(), mv[0].end(), 0);
    ref_of(1, 3, 1, 0, 0) = 1;
    h->sh.i_type = SLICE_TYPE_P;
    calls = record_row(1);
    EXPECT_EQ(luma_call(1, 48, 16).slot, -1);
    h->sh.i_type = SLICE_TYPE_B;
    calls = record_row(1);
    c = luma_call(1, 48, 16);
    EXPECT_EQ(c.tc[0], tc_at(1));
    EXPECT_EQ(c.tc[1], tc_at(1));
    EXPECT_EQ(c.tc[2], -1);
    EXPECT_EQ(c.tc[3], -1);

    // Intra: bS 4 on the macroblock edges, 3 inside.
    h->sh.i_type = SLICE_TYPE_P;
    type[1 * W + 1] = I_4x4;
    calls = record_row(1);
    EXPECT_NE(luma_call(5, 16, 16).slot, -1) << "left edge: intra filter";
    EXPECT_NE(luma_call(4, 16, 16).slot, -1) << "top edge: intra filter";
    for (int e = 1; e < 4; e++)
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(luma_call(1, 16 + 4 * e, 16).tc[i], tc_at(3)) << e;
            EXPECT_EQ(luma_call(0, 16, 16 + 4 * e).tc[i], tc_at(3)) << e;
        }
}

TEST_F(DeblockDriver, CavlcEightByEightCountsAsCodedBlock) {
    use_spies();
    h->pps->b_cabac = 0;
    h->pps->b_transform_8x8_mode = 1;
    const int mb = 1 * W + 2;
    t8[mb] = 1;
    // Only the bottom-right 4x4 block of the top-left 8x8 block has coefficients.
    nnz_of(mb)[3] = 5;
    const std::vector<uint8_t> coded = nnz;
    record_row(1);
    const int ia = 30;
    for (const Call &c : g_calls) {
        if (c.plane != 0 || c.x < 32 || c.x >= 48 || c.y < 16 || c.y >= 32)
            continue;
        // The left edge (x 32) and the top edge (y 16) of the macroblock: the 8x8 block covers
        // segments 0 and 1. Edges 4 samples in are never filtered.
        EXPECT_TRUE(c.x == 32 || c.x == 40) << c;
        EXPECT_TRUE(c.y == 16 || c.y == 24) << c;
    }
    const Call *left = nullptr, *top = nullptr, *mid_v = nullptr;
    for (const Call &c : g_calls) {
        if (c.plane == 0 && c.slot == 1 && c.x == 32 && c.y == 16)
            left = &c;
        if (c.plane == 0 && c.slot == 0 && c.x == 32 && c.y == 16)
            top = &c;
        if (c.plane == 0 && c.slot == 1 && c.x == 40 && c.y == 16)
            mid_v = &c;
    }
    ASSERT_TRUE(left && top && mid_v);
    for (const Call *c : {left, top, mid_v}) {
        EXPECT_EQ(c->tc[0], standard().tc0[ia][1]) << *c;
        EXPECT_EQ(c->tc[1], standard().tc0[ia][1]) << *c;
        EXPECT_EQ(c->tc[2], -1) << *c;
        EXPECT_EQ(c->tc[3], -1) << *c;
    }
    EXPECT_EQ(nnz, coded);

    // With CABAC the counts are read as they are: only the block with coefficients is coded, so
    // the inner vertical edge is a boundary in segment 1 only.
    h->pps->b_cabac = 1;
    bool found = false;
    for (const Call &c : record_row(1))
        if (c.plane == 0 && c.slot == 1 && c.x == 40 && c.y == 16) {
            found = true;
            EXPECT_EQ(c.tc[0], -1) << c;
            EXPECT_EQ(c.tc[1], standard().tc0[ia][1]) << c;
        }
    EXPECT_TRUE(found);
}

TEST_F(DeblockDriver, QuietEdgesLeaveTheFrameUntouched) {
    ovix_frame *f = h->fdec;
    std::mt19937 rng(5);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < f->i_lines[p]; y++)
            for (int x = 0; x < f->i_width[p]; x++)
                f->plane[p][y * f->i_stride[p] + x] = (uint8_t)(100 + rng() % 8);
    auto snapshot = [&] {
        std::vector<uint8_t> s;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < f->i_lines[p]; y++)
                s.insert(s.end(), f->plane[p] + y * f->i_stride[p],
                         f->plane[p] + y * f->i_stride[p] + f->i_width[p]);
        return s;
    };
    const std::vector<uint8_t> before = snapshot();
    // Equal references and vectors, no coefficients: bS 0 everywhere.
    ovix_frame_deblock(h);
    EXPECT_EQ(snapshot(), before);
    // Intra everywhere but indexA below 16: alpha 0.
    std::fill(type.begin(), type.end(), I_16x16);
    std::fill(qp.begin(), qp.end(), 15);
    ovix_frame_deblock(h);
    EXPECT_EQ(snapshot(), before);
    // The same with a QP that filters does change it.
    std::fill(qp.begin(), qp.end(), 40);
    ovix_frame_deblock(h);
    EXPECT_NE(snapshot(), before);
}

// ---- SIMD kernels ----

// A slot's kernel, of whichever of the two types the slot has.
struct Filter {
    ovix_deblock_fn normal;
    ovix_deblock_intra_fn intra;
    bool operator==(const Filter &o) const { return normal == o.normal && intra == o.intra; }
};

Filter slot_of(const ovix_deblock_ops &ops, int k) {
    switch (k) {
        case 0:
            return {ops.deblock_v_luma, nullptr};
        case 1:
            return {ops.deblock_h_luma, nullptr};
        case 2:
            return {ops.deblock_v_chroma, nullptr};
        case 3:
            return {ops.deblock_h_chroma, nullptr};
        case 4:
            return {nullptr, ops.deblock_v_luma_intra};
        case 5:
            return {nullptr, ops.deblock_h_luma_intra};
        case 6:
            return {nullptr, ops.deblock_v_chroma_intra};
        default:
            return {nullptr, ops.deblock_h_chroma_intra};
    }
}

void run(const Filter &f, uint8_t *pix, int stride, int alpha, int beta, int8_t *tc) {
    if (f.normal)
        f.normal(pix, stride, alpha, beta, tc);
    else
        f.intra(pix, stride, alpha, beta);
}

// The SIMD kernel of every slot, in slot order, with the flag its instruction set needs.
struct SimdKernel {
    Filter f;
    uint32_t needs;
};
const SimdKernel kSimd[8] = {
    {{ovix_deblock_v_luma_sse2, nullptr}, OVIX_CPU_SSE2},
    {{ovix_deblock_h_luma_sse2, nullptr}, OVIX_CPU_SSE2},
    {{ovix_deblock_v_chroma_mmxext, nullptr}, OVIX_CPU_MMXEXT},
    {{ovix_deblock_h_chroma_mmxext, nullptr}, OVIX_CPU_MMXEXT},
    {{nullptr, ovix_deblock_v_luma_intra_sse2}, OVIX_CPU_SSE2},
    {{nullptr, ovix_deblock_h_luma_intra_sse2}, OVIX_CPU_SSE2},
    {{nullptr, ovix_deblock_v_chroma_intra_mmxext}, OVIX_CPU_MMXEXT},
    {{nullptr, ovix_deblock_h_chroma_intra_mmxext}, OVIX_CPU_MMXEXT},
};

bool is_luma_v(int k) {
    return !kKernels[k].vertical_edge && !kKernels[k].chroma;
}

// Samples a kernel may read on each side of the edge: what the portable filter reads, and for the
// SSE2 luma filters of vertical edges the whole 8 columns of their row loads.
int reach(int k) {
    if (kKernels[k].chroma)
        return 2;
    return kKernels[k].intra || kKernels[k].vertical_edge ? 4 : 3;
}

// One line of 8 samples across the edge, p3 to q3.
// The shapes: any bytes; a smooth step near alpha with neighbours near beta; every difference that
// the filter tests set exactly at its threshold or one below; sides pinned at 0 and 255.
void fill_line(int line[8], std::mt19937 &rng, int alpha, int beta) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto sign = [&] { return pick(0, 1) ? 1 : -1; };
    int *p = line + 4, *q = line + 4;  // p[-1 - i] is p_i, q[i] is q_i
    switch (pick(0, 3)) {
        case 0:
            for (int i = 0; i < 8; i++)
                line[i] = pick(0, 255);
            return;
        case 1: {
            const int base = pick(0, 255), step = pick(-alpha - 2, alpha + 2), j = beta / 2 + 1;
            for (int i = 0; i < 4; i++) {
                p[-1 - i] = base + pick(-j, j);
                q[i] = base + step + pick(-j, j);
            }
            break;
        }
        case 2: {
            const int strong = (alpha >> 2) + 2;
            const int p0 = pick(0, 255);
            const int d0 = pick(0, 1) ? alpha - pick(0, 1) : strong - pick(0, 1);
            p[-1] = p0;
            q[0] = p0 + sign() * d0;
            p[-2] = p[-1] + sign() * (beta - pick(0, 1));
            q[1] = q[0] + sign() * (beta - pick(0, 1));
            p[-3] = p[-1] + sign() * (beta - pick(0, 1));
            q[2] = q[0] + sign() * (beta - pick(0, 1));
            p[-4] = p[-3] + pick(-beta, beta);
            q[3] = q[2] + pick(-beta, beta);
            break;
        }
        default: {
            const int lo = pick(0, 1), hi = pick(0, 1);
            for (int i = 0; i < 4; i++) {
                p[-1 - i] = lo ? pick(0, 3) : 255 - pick(0, 3);
                q[i] = hi ? pick(0, 3) : 255 - pick(0, 3);
            }
            break;
        }
    }
    for (int i = 0; i < 8; i++)
        line[i] = clip3(0, 255, line[i]);
}

// The test area: a padded buffer, so that a write outside the filtered samples shows in the
// comparison of the whole buffer.
constexpr int kArea = 4096;

struct Geometry {
    int across, along, lines;
};
Geometry geometry(int k, int stride) {
    const Kernel &kern = kKernels[k];
    return {kern.vertical_edge ? 1 : stride, kern.vertical_edge ? stride : 1, kern.chroma ? 8 : 16};
}

void fill_edge(uint8_t *pix, const Geometry &g, std::mt19937 &rng, int alpha, int beta) {
    for (int l = 0; l < g.lines; l++) {
        int line[8];
        fill_line(line, rng, alpha, beta);
        for (int i = 0; i < 8; i++)
            pix[l * g.along + (i - 4) * g.across] = (uint8_t)line[i];
    }
}

// Runs one call of the SIMD kernel and of the portable one on copies of the same area and compares
// the whole area; also checks the groups that must stay as they were. Returns whether the call
// changed a sample.
struct Trial {
    int k;
    Filter simd;
    int stride, offset, alpha, beta;
    int8_t tc[4];
};

bool trial(const Trial &t, uint8_t *area, std::mt19937 &rng, const char *what) {
    static const ovix_deblock_ops c = [] {
        ovix_deblock_ops ops;
        ovix_deblock_init(0, &ops);
        return ops;
    }();
    const Geometry g = geometry(t.k, t.stride);
    uint8_t *pix = area + t.offset;
    fill_edge(pix, g, rng, t.alpha, t.beta);
    alignas(16) uint8_t want[kArea], got[kArea];
    memcpy(want, area, kArea);
    memcpy(got, area, kArea);
    int8_t tc_c[4], tc_s[4];
    memcpy(tc_c, t.tc, 4);
    memcpy(tc_s, t.tc, 4);
    run(slot_of(c, t.k), want + t.offset, t.stride, t.alpha, t.beta, tc_c);
    run(t.simd, got + t.offset, t.stride, t.alpha, t.beta, tc_s);
    std::ostringstream where;
    where << what << " " << kKernels[t.k].name << " alpha " << t.alpha << " beta " << t.beta << " tc "
          << (int)t.tc[0] << " " << (int)t.tc[1] << " " << (int)t.tc[2] << " " << (int)t.tc[3] << " stride "
          << t.stride << " offset " << t.offset;
    for (int i = 0; i < kArea; i++)
        if (want[i] != got[i]) {
            ADD_FAILURE() << where.str() << ": byte " << i - t.offset << " from pix is " << (int)got[i]
                          << ", the portable filter gives " << (int)want[i];
            return false;
        }
    EXPECT_EQ(0, memcmp(t.tc, tc_s, 4)) << where.str() << ": tc0 is input only";
    if (!t.alpha || !t.beta) {
        EXPECT_EQ(0, memcmp(got, area, kArea)) << where.str() << ": no filtering with alpha or beta 0";
    }
    if (slot_of(c, t.k).normal) {
        // Luma groups with tc0 -1 and chroma groups with tc 0 stay as they were.
        const int group = g.lines / 4, skip = kKernels[t.k].chroma ? 0 : -1;
        for (int l = 0; l < g.lines; l++) {
            if (t.tc[l / group] != skip)
                continue;
            for (int i = -4; i < 4; i++) {
                const int at = t.offset + l * g.along + i * g.across;
                EXPECT_EQ(got[at], area[at]) << where.str() << ": line " << l << " of an unfiltered group";
            }
        }
    }
    return memcmp(got, area, kArea) != 0;
}

// Boundary strengths for the four groups; 0 skips a group.
const int kStrengths[][4] = {{1, 2, 3, 0}, {3, 3, 3, 3}, {0, 1, 0, 2}, {2, 2, 1, 1},
                             {0, 0, 0, 0}, {3, 0, 2, 1}, {1, 1, 1, 1}};

// Every indexA against every indexB of the standard's tables, with tc0 from the standard's table
// for bS 1 to 3 and -1 (or 0) for skipped groups, at several strides and positions, each call on a
// new mix of edge shapes.
void check_ladder(int k, const Filter &simd, const char *what) {
    std::mt19937 rng(1000 + k);
    static const int kStridesLumaV[] = {16, 32, 48, 80};
    static const int kStrides[] = {8, 19, 40, 77};
    alignas(16) uint8_t area[kArea];
    for (uint8_t &b : area)
        b = (uint8_t)rng();
    int changed = 0, calls = 0;
    for (int ia = 0; ia < 52; ia++)
        for (int ib = 0; ib < 52; ib++)
            for (int rep = 0; rep < 2; rep++) {
                const int n = (ia * 52 + ib) * 2 + rep;
                Trial t{k, simd, 0, 0, standard().alpha[ia], standard().beta[ib], {}};
                t.stride = is_luma_v(k) ? kStridesLumaV[n % 4] : kStrides[n % 4];
                // Room for 8 lines above the edge and 16 columns to its left; luma filters of
                // horizontal edges on aligned lines, the others anywhere.
                t.offset = 8 * t.stride + 16 + (is_luma_v(k) ? 16 * (n / 4 % 2) : n / 4 % 16);
                const int *bS = kStrengths[n % 7];
                for (int i = 0; i < 4; i++) {
                    const int tc0 = bS[i] ? standard().tc0[ia][bS[i] - 1] : 0;
                    t.tc[i] = (int8_t)(kKernels[k].chroma ? (bS[i] ? tc0 + 1 : 0) : (bS[i] ? tc0 : -1));
                }
                changed += trial(t, area, rng, what);
                calls++;
                if (::testing::Test::HasFailure())
                    return;
            }
    // A fair share of the calls at thresholds above 0 must change samples.
    EXPECT_GT(changed, calls / 4) << kKernels[k].name;
}

// Any alpha 0 to 255, beta 0 to 18 and tc0 within the slot's contract, not only the pairs of the
// standard's tables.
void check_contract(int k, const Filter &simd, const char *what) {
    std::mt19937 rng(2000 + k);
    alignas(16) uint8_t area[kArea];
    for (uint8_t &b : area)
        b = (uint8_t)rng();
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int n = 0; n < 3000 && !::testing::Test::HasFailure(); n++) {
        Trial t{k, simd, is_luma_v(k) ? 16 * pick(1, 5) : pick(8, 80), 0, pick(0, 255), pick(0, 18), {}};
        if (n % 16 == 0)
            t.alpha = pick(0, 1) ? 255 : 1;
        if (n % 16 == 1)
            t.beta = pick(0, 1) ? 18 : 1;
        t.offset = 8 * t.stride + 16 + (is_luma_v(k) ? 0 : pick(0, 15));
        for (int8_t &tc : t.tc)
            tc = (int8_t)(kKernels[k].chroma ? pick(0, 26) : pick(-1, 25));
        trial(t, area, rng, what);
    }
}

bool runs_here(uint32_t needs) {
    return (ovix_cpu_detect() & needs) == needs;
}

TEST(DeblockSimd, KernelsEqualPortableOverTheTables) {
    for (int k = 0; k < 8; k++) {
        if (!runs_here(kSimd[k].needs)) {
            ADD_FAILURE() << kKernels[k].name << ": this processor cannot run the kernel";
            continue;
        }
        check_ladder(k, kSimd[k].f, "direct");
        ASSERT_FALSE(HasFailure());
    }
}

TEST(DeblockSimd, KernelsEqualPortableOverTheContract) {
    for (int k = 0; k < 8; k++) {
        if (!runs_here(kSimd[k].needs)) {
            ADD_FAILURE() << kKernels[k].name << ": this processor cannot run the kernel";
            continue;
        }
        check_contract(k, kSimd[k].f, "direct");
        ASSERT_FALSE(HasFailure());
    }
}

// The SSE2 vector test of the strengths against the portable one, along rows (step 1) and columns,
// for frame and field limits, with differences around the limits and at the ends of the range.
TEST(DeblockSimd, VectorTestEqualsPortable) {
    if (!(ovix_cpu_detect() & OVIX_CPU_SSE2))
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int kStep = 9;
    for (int t = 0; t < 20000; t++) {
        int16_t mv[4 * kStep][2], mvn[4 * kStep][2];
        for (int i = 0; i < 4 * kStep; i++)
            for (int c = 0; c < 2; c++) {
                const int base = pick(0, 9) ? pick(-64, 64) : (pick(0, 1) ? 32767 : -32768);
                const int far = base > 0 ? -32768 + pick(0, 2) : 32767 - pick(0, 2);
                mv[i][c] = (int16_t)base;
                mvn[i][c] = (int16_t)(pick(0, 9) ? ovix_clip3(base + pick(-5, 5), -32768, 32767) : far);
            }
        const int step = t & 1 ? kStep : 1, ylim = t & 2 ? 2 : 4;
        ASSERT_EQ(ovix_deblock_mv_moved(mv, mvn, step, ylim), ovix_deblock_mv_moved_sse2(mv, mvn, step, ylim))
            << "trial " << t;
    }
}

// The SSSE3 coded-block mask against the portable one, and both against the block positions: every
// single coded block, then random counts (any nonzero count, 0x80 and 0xff included, is coded).
TEST(DeblockSimd, CodedMaskEqualsPortable) {
    if (!(ovix_cpu_detect() & OVIX_CPU_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    for (int i = 0; i < 16; i++) {
        uint8_t nnz[16] = {};
        nnz[i] = 1;
        const uint32_t want = 1u << (block_idx_x[i] + 4 * block_idx_y[i]);
        EXPECT_EQ(ovix_deblock_coded_mask(nnz), want) << i;
        EXPECT_EQ(ovix_deblock_coded_mask_ssse3(nnz), want) << i;
    }
    std::mt19937 rng(6);
    const uint8_t values[] = {0, 0, 0, 1, 2, 16, 0x80, 0xff};
    for (int t = 0; t < 5000; t++) {
        uint8_t nnz[16 + 1];
        for (uint8_t &v : nnz)
            v = values[rng() % 8];
        const uint8_t *in = nnz + t % 2;  // any alignment
        ASSERT_EQ(ovix_deblock_coded_mask_ssse3(in), ovix_deblock_coded_mask(in)) << "trial " << t;
    }
}

TEST(DeblockSimd, FlagWordsSelectTheSteps) {
    constexpr uint32_t kCache = OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;
    const struct {
        uint32_t cpu;
        bool chroma, luma;
    } cases[] = {
        {0, false, false},
        {OVIX_CPU_MMX, false, false},
        // SSE2 and everything above it, without MMXEXT: no processor is so, and nothing changes.
        {OVIX_CPU_SSE | OVIX_CPU_SSE2, false, false},
        {OVIX_CPU_SSE2 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3 | OVIX_CPU_SSE4, false, false},
        // MMXEXT without SSE2: the chroma kernels only.
        {OVIX_CPU_MMXEXT, true, false},
        {OVIX_CPU_MMX | OVIX_CPU_MMXEXT | kCache, true, false},
        {OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE, true, false},
        {OVIX_CPU_MMXEXT | OVIX_CPU_SSE2, true, true},
        {0xf, true, true},
        // No later step and no cache-line variant.
        {0x118f | kCache, true, true},
        {0x18f | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32, true, true},
    };
    ovix_deblock_ops c;
    ovix_deblock_init(0, &c);
    for (const auto &tc : cases) {
        ovix_deblock_ops ops;
        memset(&ops, 0, sizeof(ops));
        ovix_deblock_init(tc.cpu, &ops);
        for (int k = 0; k < 8; k++) {
            const bool simd = kKernels[k].chroma ? tc.chroma : tc.luma;
            EXPECT_TRUE(slot_of(ops, k) == (simd ? kSimd[k].f : slot_of(c, k)))
                << "flags 0x" << std::hex << tc.cpu << ": " << kKernels[k].name;
        }
    }
}

TEST(DeblockSimd, TableOfThisProcessorEqualsPortable) {
    const uint32_t cpu = ovix_cpu_detect();
    if (!runs_here(OVIX_CPU_MMXEXT | OVIX_CPU_SSE2))
        GTEST_SKIP() << "the processor lacks MMXEXT or SSE2: its table holds no SIMD filter";
    ovix_deblock_ops ops;
    ovix_deblock_init(cpu, &ops);
    for (int k = 0; k < 8; k++) {
        ASSERT_TRUE(slot_of(ops, k) == kSimd[k].f) << kKernels[k].name;
        check_contract(k, slot_of(ops, k), "table");
        ASSERT_FALSE(HasFailure());
    }
}

// Runs kernel k with its edge area against an inaccessible page, first at the page's end, then at
// its start, and exits 0 when every run matched the portable filter. A read beyond the area ends the
// process with a fault.
void run_against_guard_pages(int k) {
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t *map =
        (uint8_t *)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(map, page, PROT_NONE) || mprotect(map + 2 * page, page, PROT_NONE))
        _exit(3);
    uint8_t *const lo = map + page, *const hi = map + 2 * page;
    std::mt19937 rng(77);
    ovix_deblock_ops c;
    ovix_deblock_init(0, &c);
    int ret = 0;
    for (int stride : {16, 32, 64}) {
        const Geometry g = geometry(k, stride);
        const int r = reach(k);
        const int width = kKernels[k].vertical_edge ? 2 * r : g.lines;
        const int rows = kKernels[k].vertical_edge ? g.lines : 2 * r;
        const int size = (rows - 1) * stride + width;
        // pix relative to the first byte that may be read.
        const int at = kKernels[k].vertical_edge ? r : r * stride;
        for (uint8_t *first : {hi - size, lo}) {
            std::vector<uint8_t> copy(size);
            for (int i = 0; i < size; i++)
                first[i] = copy[i] = (uint8_t)(100 + rng() % 6);
            int8_t tc[4] = {3, 2, 1, 2};
            run(kSimd[k].f, first + at, stride, 40, 10, tc);
            run(slot_of(c, k), copy.data() + at, stride, 40, 10, tc);
            ret |= memcmp(first, copy.data(), size) != 0;
        }
    }
    _exit(ret);
}

TEST(DeblockSimd, ReadsStayInsideTheEdgeArea) {
    for (int k = 0; k < 8; k++) {
        if (!runs_here(kSimd[k].needs)) {
            ADD_FAILURE() << kKernels[k].name << ": this processor cannot run the kernel";
            continue;
        }
        EXPECT_EXIT(run_against_guard_pages(k), ::testing::ExitedWithCode(0), "") << kKernels[k].name;
    }
}

}  // namespace
