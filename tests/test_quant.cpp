// Quantisers and dequantisers: the quantiser's definition at the 16-bit extremes and its sign
// symmetry, the dequantisers against the H.264 standard's scaling equations at every QP, and the
// whole transform-quantisation-reconstruction chain on residual, luma DC and chroma DC blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/x86/quant.h"

namespace {

unsigned test_seed() {
    static const unsigned seed = [] {
        const char *env = getenv("OVIX_TEST_SEED");
        unsigned s = env ? (unsigned)strtoul(env, nullptr, 10) : 20261227u;
        printf("random seed %u (set OVIX_TEST_SEED to repeat)\n", s);
        return s;
    }();
    return seed;
}

// |x| rounded with the offset, scaled by mf / 2^16, sign restored: computed in 64 bits.
int16_t quant_ref(int x, int64_t mf, int64_t bias) {
    int64_t q = ((x > 0 ? x : -(int64_t)x) + bias) * mf >> 16;
    return (int16_t)(x > 0 ? q : -q);
}

// ---- The standard's dequantisation factors (8.5.9) ----
// normAdjust4x4 with v[m][0] for both coordinates even, v[m][1] both odd, v[m][2] otherwise.
const int V4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int V8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                      {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

int norm_adjust4(int m, int i, int j) {
    if (i % 2 == 0 && j % 2 == 0)
        return V4[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return V4[m][1];
    return V4[m][2];
}

int norm_adjust8(int m, int i, int j) {
    if (i % 4 == 0 && j % 4 == 0)
        return V8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return V8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return V8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return V8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return V8[m][4];
    return V8[m][5];
}

// LevelScale(m, i, j) = weightScale(i, j) * normAdjust(m, i, j), as 6 rows of n*n factors in the
// coefficient layout (index i*n + j; normAdjust is symmetric).
std::vector<int32_t> level_scale(int n, const uint8_t *weights) {
    std::vector<int32_t> t(6 * n * n);
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                t[m * n * n + i * n + j] =
                    weights[i * n + j] * (n == 4 ? norm_adjust4(m, i, j) : norm_adjust8(m, i, j));
    return t;
}

const uint8_t FLAT[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                          16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                          16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                          16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// The residual scaling of 8.5.12.1: d = (c * LS) << (qP/6 - s) from qP/6 = s, else rounded
// (c * LS + 2^(s - 1 - qP/6)) >> (s - qP/6), with s = 4 for 4x4 and 6 for 8x8 blocks.
int64_t std_scale_residual(int64_t c, int64_t ls, int qp, int s) {
    int k = qp / 6;
    if (k >= s)
        return (c * ls) * ((int64_t)1 << (k - s));
    return (c * ls + ((int64_t)1 << (s - 1 - k))) >> (s - k);
}

// Intra 16x16 luma DC (8.5.10).
int64_t std_scale_luma_dc(int64_t f, int64_t ls, int qp) {
    return std_scale_residual(f, ls, qp, 6);
}

// 4:2:0 chroma DC (8.5.11.2): ((f * LS) << (qP/6)) >> 5.
int64_t std_scale_chroma_dc(int64_t f, int64_t ls, int qp) {
    return ((f * ls) * ((int64_t)1 << (qp / 6))) >> 5;
}

// ---- Quantiser rows that invert those factors ----
// The transforms' gains: g(u) g(v) is the factor by which forward and inverse scale a coefficient
// (4 and 5 for the 4x4 transform, the squared row norms 8, 578/64 and 5 for the 8x8 one). A
// multiplier 2^(26 - QP/6) / (g(u) g(v) LS) for 4x4 blocks, 2^(28 - QP/6) / (...) for 8x8 blocks,
// makes dequantisation return the inverse transform's input; the offset rounds to nearest.
double gain(int n, int k) {
    if (n == 4)
        return k % 2 ? 5 : 4;
    return k % 4 == 0 ? 8 : k % 2 ? 578 / 64.0 : 5;
}

struct QuantRow {
    alignas(16) uint16_t mf[64];
    alignas(16) uint16_t bias[64];
};

QuantRow quant_row(int n, int qp, const std::vector<int32_t> &ls) {
    QuantRow r;
    for (int u = 0; u < n; u++)
        for (int v = 0; v < n; v++) {
            int k = u * n + v;
            double g = gain(n, u) * gain(n, v);
            double m = std::ldexp(1.0, (n == 4 ? 26 : 28) - qp / 6) / (g * ls[qp % 6 * n * n + k]);
            r.mf[k] = (uint16_t)std::lround(m);
            r.bias[k] = (uint16_t)(32768 / r.mf[k]);
        }
    return r;
}

class QuantTest : public testing::Test {
protected:
    ovix_quant_ops q;
    std::mt19937 rng{test_seed()};
    void SetUp() override {
        static ovix_encoder h;
        ovix_quant_init(&h, 0, &q);
    }
    int rand_in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

TEST_F(QuantTest, WorkedValues) {
    struct Case {
        int mf, bias, x, want;
    } cases[] = {
        {13107, 2, 5, 1}, {13107, 2, -5, -1},       {13107, 2, 4, 1},           {13107, 2, 1, 0},
        {13107, 2, 0, 0}, {65535, 0, 32767, 32766}, {65535, 0, -32767, -32766}, {65535, 0, -32768, -32767},
    };
    for (const Case &c : cases) {
        alignas(16) int16_t d[16] = {(int16_t)c.x};
        alignas(16) uint16_t mf[16], bias[16];
        for (int i = 0; i < 16; i++) {
            mf[i] = (uint16_t)c.mf;
            bias[i] = (uint16_t)c.bias;
        }
        q.quant_4x4(d, mf, bias);
        EXPECT_EQ(d[0], c.want) << "mf " << c.mf << " bias " << c.bias << " x " << c.x;
    }
}

// Every form at the 16-bit extremes, with multiplier and offset pairs at the edge of the tables'
// contract (offset times multiplier at most 32768, multiplier at most 65535).
TEST_F(QuantTest, ExtremeCoefficients) {
    const int extremes[16] = {-32768, -32767, 32767, 32766, -1,   1, 0,  -16384,
                              16384,  -2,     2,     100,   -100, 7, -7, 3};
    const std::pair<int, int> pairs[] = {{65535, 0}, {32768, 1}, {16384, 2}, {13107, 2}, {4096, 8},
                                         {1, 32768}, {2, 16384}, {26214, 1}, {3, 10922}, {1, 0}};
    for (auto [mf, bias] : pairs) {
        alignas(16) uint16_t mfs[64], biases[64];
        for (int i = 0; i < 64; i++) {
            mfs[i] = (uint16_t)mf;
            biases[i] = (uint16_t)bias;
        }
        alignas(16) int16_t d4[16], d8[64], dc[16], dc2[16];
        for (int i = 0; i < 64; i++)
            d8[i] = (int16_t)extremes[i % 16];
        memcpy(d4, d8, sizeof d4);
        memcpy(dc, d8, sizeof dc);
        memcpy(dc2, d8, sizeof dc2);
        q.quant_4x4(d4, mfs, biases);
        q.quant_8x8(d8, mfs, biases);
        q.quant_4x4_dc(dc, mf, bias);
        q.quant_2x2_dc(dc2, mf, bias);
        for (int i = 0; i < 64; i++) {
            int16_t want = quant_ref(extremes[i % 16], mf, bias);
            EXPECT_EQ(d8[i], want) << "8x8 mf " << mf << " bias " << bias << " x " << extremes[i % 16];
            if (i < 16) {
                EXPECT_EQ(d4[i], want) << "4x4 mf " << mf << " bias " << bias << " x " << extremes[i];
                EXPECT_EQ(dc[i], want) << "4x4 DC mf " << mf << " bias " << bias << " x " << extremes[i];
                EXPECT_EQ(dc2[i], i < 4 ? want : extremes[i]) << "2x2 DC touches only its four values";
            }
        }
    }
}

// Each position uses its own multiplier and offset; negating the input negates the output.
TEST_F(QuantTest, BlockQuantisersArePerPositionAndSignSymmetric) {
    std::vector<int32_t> ls4 = level_scale(4, FLAT), ls8 = level_scale(8, FLAT);
    for (int qp = 0; qp <= QP_MAX; qp++)
        for (int n : {4, 8}) {
            QuantRow r = quant_row(n, qp, n == 4 ? ls4 : ls8);
            alignas(16) int16_t pos[64], neg[64];
            int x[64];
            for (int i = 0; i < n * n; i++) {
                x[i] = rand_in(1, 32767);
                pos[i] = (int16_t)x[i];
                neg[i] = (int16_t)-x[i];
            }
            (n == 4 ? q.quant_4x4 : q.quant_8x8)(pos, r.mf, r.bias);
            (n == 4 ? q.quant_4x4 : q.quant_8x8)(neg, r.mf, r.bias);
            for (int i = 0; i < n * n; i++) {
                ASSERT_EQ(pos[i], quant_ref(x[i], r.mf[i], r.bias[i])) << n << " qp " << qp << " " << i;
                ASSERT_EQ(neg[i], -pos[i]) << n << " qp " << qp << " " << i;
            }
        }
}

// Flat and random scaling lists; coefficients over the whole 16-bit range, where the kernels keep
// the low 16 bits of the standard's value, and small levels, where that value fits.
TEST_F(QuantTest, DequantisersFollowTheStandardAtEveryQp) {
    uint8_t random_weights[64];
    for (uint8_t &w : random_weights)
        w = (uint8_t)rand_in(1, 255);
    for (const uint8_t *weights : {FLAT, (const uint8_t *)random_weights})
        for (int n : {4, 8}) {
            std::vector<int32_t> ls = level_scale(n, weights);
            for (int qp = 0; qp <= QP_MAX; qp++)
                for (int range : {32768, 64}) {
                    alignas(16) int16_t d[64];
                    int c[64];
                    for (int i = 0; i < n * n; i++)
                        d[i] = (int16_t)(c[i] = rand_in(-range, range - 1));
                    (n == 4 ? q.dequant_4x4 : q.dequant_8x8)(d, ls.data(), qp);
                    for (int i = 0; i < n * n; i++)
                        ASSERT_EQ(d[i], (int16_t)std_scale_residual(c[i], ls[qp % 6 * n * n + i], qp,
                                                                    n == 4 ? 4 : 6))
                            << n << "x" << n << " qp " << qp << " index " << i << " level " << c[i];
                }
        }
}

TEST_F(QuantTest, DcDequantisersFollowTheStandardAtEveryQp) {
    uint8_t random_weights[16];
    for (uint8_t &w : random_weights)
        w = (uint8_t)rand_in(1, 255);
    for (const uint8_t *weights : {FLAT, (const uint8_t *)random_weights}) {
        std::vector<int32_t> ls = level_scale(4, weights);
        for (int qp = 0; qp <= QP_MAX; qp++)
            for (int range : {32768, 256}) {
                alignas(16) int16_t luma[16], chroma[16];
                int c[16];
                for (int i = 0; i < 16; i++)
                    luma[i] = chroma[i] = (int16_t)(c[i] = rand_in(-range, range - 1));
                ovix_mb_dequant_4x4_dc(luma, ls.data(), qp);
                ovix_mb_dequant_2x2_dc(chroma, ls.data(), qp);
                int32_t f = ls[qp % 6 * 16];
                for (int i = 0; i < 16; i++) {
                    ASSERT_EQ(luma[i], (int16_t)std_scale_luma_dc(c[i], f, qp)) << "qp " << qp << " " << i;
                    ASSERT_EQ(chroma[i], i < 4 ? (int16_t)std_scale_chroma_dc(c[i], f, qp) : c[i])
                        << "qp " << qp << " " << i;
                }
            }
    }
}

TEST_F(QuantTest, DequantWorkedValues) {
    // Factor f at position 0 of the remainder's row, the rest unused.
    auto table = [](int f) {
        std::vector<int32_t> t(6 * 64, 0);
        for (int r = 0; r < 6; r++)
            t[r * 64] = t[r * 16] = f;
        return t;
    };
    struct Case {
        const char *what;
        int n, f, qp, x, want;
    } cases[] = {
        {"4x4", 4, 160, 0, 1, 10},         {"4x4", 4, 160, 0, -1, -10},     {"4x4", 4, 160, 6, 1, 20},
        {"4x4", 4, 160, 24, 3, 480},       {"4x4", 4, 224, 51, 1, 3584},    {"8x8", 8, 320, 0, 1, 5},
        {"8x8", 8, 320, 0, 3, 15},         {"8x8", 8, 320, 12, 1, 20},      {"8x8", 8, 320, 36, 1, 320},
        {"luma DC", 16, 160, 0, 1, 3},     {"luma DC", 16, 160, 0, -1, -2}, {"luma DC", 16, 160, 0, 2, 5},
        {"luma DC", 16, 160, 36, 1, 160},  {"chroma DC", 2, 176, 1, 1, 5},  {"chroma DC", 2, 176, 1, -1, -6},
        {"chroma DC", 2, 160, 30, 1, 160},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> t = table(c.f);
        alignas(16) int16_t d[64] = {(int16_t)c.x};
        if (c.n == 4)
            q.dequant_4x4(d, t.data(), c.qp);
        else if (c.n == 8)
            q.dequant_8x8(d, t.data(), c.qp);
        else if (c.n == 16)
            ovix_mb_dequant_4x4_dc(d, t.data(), c.qp);
        else
            ovix_mb_dequant_2x2_dc(d, t.data(), c.qp);
        EXPECT_EQ(d[0], c.want) << c.what << " f " << c.f << " qp " << c.qp << " x " << c.x;
    }
}

TEST(QuantInit, PortableTableFillsEverySlot) {
    for (int preset : {OVIX_CQM_FLAT, OVIX_CQM_JVT, OVIX_CQM_CUSTOM}) {
        static ovix_encoder h;
        h.param.i_cqm_preset = preset;
        ovix_quant_ops t;
        memset(&t, 0, sizeof t);
        ovix_quant_init(&h, 0, &t);
        using fn = void (*)();
        const fn slots[] = {(fn)t.quant_8x8,    (fn)t.quant_4x4,   (fn)t.quant_4x4_dc,
                            (fn)t.quant_2x2_dc, (fn)t.dequant_4x4, (fn)t.dequant_8x8};
        static_assert(sizeof t == std::size(slots) * sizeof(fn), "six slots");
        for (size_t i = 0; i < std::size(slots); i++) {
            EXPECT_NE(slots[i], nullptr) << i;
            for (size_t j = 0; j < i; j++)
                EXPECT_NE(slots[i], slots[j]) << i << " " << j;
        }
        ovix_quant_ops flat;
        h.param.i_cqm_preset = OVIX_CQM_FLAT;
        ovix_quant_init(&h, 0, &flat);
        EXPECT_EQ(0, memcmp(&t, &flat, sizeof t)) << "flag word 0 ignores the preset " << preset;
    }
}

// ---- The whole chain, as the encoder runs it ----
struct Blocks {
    alignas(16) uint8_t fenc[16 * ENC_STRIDE];
    alignas(16) uint8_t fdec[16 * REC_STRIDE];
    void random(std::mt19937 &rng, int spread) {
        for (int i = 0; i < 16 * ENC_STRIDE; i++)
            fenc[i] = (uint8_t)(128 + (int)(rng() % (2 * spread + 1)) - spread);
        for (int i = 0; i < 16 * REC_STRIDE; i++)
            fdec[i] = (uint8_t)(128 + (int)(rng() % (2 * spread + 1)) - spread);
    }
    int max_error(int w, int h) const {
        int e = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                e = std::max(e, abs(fdec[y * REC_STRIDE + x] - fenc[y * ENC_STRIDE + x]));
        return e;
    }
};

class ChainTest : public QuantTest {
protected:
    ovix_dct_ops dct;
    std::vector<int32_t> ls4 = level_scale(4, FLAT), ls8 = level_scale(8, FLAT);
    void SetUp() override {
        QuantTest::SetUp();
        ovix_dct_init(0, &dct);
    }
};

// Each pixel comes back within twice the quantiser step 0.625 * 2^(QP/6), rounded down: within 1
// of the source at QP 0.
TEST_F(ChainTest, ResidualBlocksReconstruct) {
    for (int qp : {0, 12, 24, 36}) {
        int worst4 = 0, worst8 = 0;
        QuantRow r4 = quant_row(4, qp, ls4), r8 = quant_row(8, qp, ls8);
        for (int iter = 0; iter < 50; iter++) {
            Blocks b;
            b.random(rng, 100);
            Blocks b8 = b;
            alignas(16) int16_t c4[256], c8[256];
            dct.sub16x16_dct(c4, b.fenc, b.fdec);
            for (int k = 0; k < 16; k++) {
                q.quant_4x4(c4 + 16 * k, r4.mf, r4.bias);
                q.dequant_4x4(c4 + 16 * k, ls4.data(), qp);
            }
            dct.add16x16_idct(b.fdec, c4);
            worst4 = std::max(worst4, b.max_error(16, 16));
            dct.sub16x16_dct8(c8, b8.fenc, b8.fdec);
            for (int k = 0; k < 4; k++) {
                q.quant_8x8(c8 + 64 * k, r8.mf, r8.bias);
                q.dequant_8x8(c8 + 64 * k, ls8.data(), qp);
            }
            dct.add16x16_idct8(b8.fdec, c8);
            worst8 = std::max(worst8, b8.max_error(16, 16));
        }
        int bound = (int)std::ldexp(1.25, qp / 6);
        EXPECT_LE(worst4, bound) << "4x4 at qp " << qp;
        EXPECT_LE(worst8, bound) << "8x8 at qp " << qp;
    }
}

// Intra 16x16: the 16 block DCs through the Hadamard, the DC quantiser with the DC position's
// multiplier halved and offset doubled, the inverse and the DC dequantiser; AC as usual. The
// chroma DC of an 8x8 plane through the 2x2 transform the same way.
TEST_F(ChainTest, DcBlocksReconstruct) {
    const int qp = 0;
    QuantRow r4 = quant_row(4, qp, ls4);
    int worst_luma = 0, worst_chroma = 0;
    for (int iter = 0; iter < 50; iter++) {
        Blocks b;
        b.random(rng, 120);
        Blocks c = b;
        alignas(16) int16_t coef[256], dc[16];
        dct.sub16x16_dct(coef, b.fenc, b.fdec);
        for (int k = 0; k < 16; k++) {
            int bx = k / 4 % 2 * 2 + k % 2, by = k / 4 / 2 * 2 + k % 4 / 2;  // block position
            dc[by * 4 + bx] = coef[16 * k];
        }
        dct.dct4x4dc(dc);
        q.quant_4x4_dc(dc, r4.mf[0] >> 1, r4.bias[0] << 1);
        dct.idct4x4dc(dc);
        ovix_mb_dequant_4x4_dc(dc, ls4.data(), qp);
        for (int k = 0; k < 16; k++) {
            int bx = k / 4 % 2 * 2 + k % 2, by = k / 4 / 2 * 2 + k % 4 / 2;
            int16_t *blk = coef + 16 * k;
            blk[0] = 0;
            q.quant_4x4(blk, r4.mf, r4.bias);
            q.dequant_4x4(blk, ls4.data(), qp);
            blk[0] = dc[by * 4 + bx];
        }
        dct.add16x16_idct(b.fdec, coef);
        worst_luma = std::max(worst_luma, b.max_error(16, 16));

        int16_t cdc[4];
        dct.sub8x8_dct(coef, c.fenc, c.fdec);
        for (int k = 0; k < 4; k++)
            cdc[k] = coef[16 * k];
        dct.dct2x2dc(cdc);
        q.quant_2x2_dc(cdc, r4.mf[0] >> 1, r4.bias[0] << 1);
        dct.idct2x2dc(cdc);
        ovix_mb_dequant_2x2_dc(cdc, ls4.data(), qp);
        for (int k = 0; k < 4; k++) {
            int16_t *blk = coef + 16 * k;
            blk[0] = 0;
            q.quant_4x4(blk, r4.mf, r4.bias);
            q.dequant_4x4(blk, ls4.data(), qp);
            blk[0] = cdc[k];
        }
        dct.add8x8_idct(c.fdec, coef);
        worst_chroma = std::max(worst_chroma, c.max_error(8, 8));
    }
    EXPECT_LE(worst_luma, 1);
    EXPECT_LE(worst_chroma, 1);
}

// ---- SIMD forms against the portable kernels ----
bool cpu_has(uint32_t flags) {
    return (ovix_cpu_detect() & flags) == flags;
}

// An encoder context holding the quantiser tables of one set of matrices, built as the encoder
// builds them: flat, the standard's defaults, random custom lists (10 to 255) and all-ones lists.
struct Matrices {
    const char *name;
    std::unique_ptr<ovix_encoder> h = std::make_unique<ovix_encoder>();
    std::unique_ptr<ovix_stream> stream = std::make_unique<ovix_stream>();
    uint8_t custom[64];

    Matrices(const char *n, int preset, std::mt19937 &rng, int lo = 10, int hi = 255) : name(n) {
        h->stream = stream.get();
        h->pps = &stream->pps;
        ovix_param_default(&h->param);
        h->param.analyse.b_transform_8x8 = 1;
        h->param.rc.i_qp_min = 26;
        h->param.i_cqm_preset = h->pps->i_cqm_preset = preset;
        for (uint8_t &w : custom)
            w = (uint8_t)std::uniform_int_distribution<int>(lo, hi)(rng);
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = preset == OVIX_CQM_FLAT  ? ovix_cqm_flat16
                                      : preset == OVIX_CQM_JVT ? ovix_cqm_jvt[i]
                                                               : custom;
        EXPECT_EQ(ovix_cqm_init(h.get()), 0) << name;
    }
    ~Matrices() { ovix_cqm_delete(h.get()); }

    static int size(int list) { return list < CQM_8IY ? 16 : 64; }
    const uint16_t *mf(int list, int qp) const { return h->quant_mf[list] + qp * size(list); }
    const uint16_t *bias(int list, int qp) const { return h->quant_bias[list] + qp * size(list); }
    const int32_t *dequant(int list) const { return h->dequant_mf[list]; }
};

std::vector<std::unique_ptr<Matrices>> all_matrices(std::mt19937 &rng) {
    std::vector<std::unique_ptr<Matrices>> m;
    m.push_back(std::make_unique<Matrices>("flat", OVIX_CQM_FLAT, rng));
    m.push_back(std::make_unique<Matrices>("jvt", OVIX_CQM_JVT, rng));
    m.push_back(std::make_unique<Matrices>("custom", OVIX_CQM_CUSTOM, rng));
    m.push_back(std::make_unique<Matrices>("ones", OVIX_CQM_CUSTOM, rng, 1, 1));
    m.push_back(std::make_unique<Matrices>("wide", OVIX_CQM_CUSTOM, rng, 1, 255));
    return m;
}

// Random 16-bit coefficients, a quarter of them (at random positions) the extremes -32768,
// -32767, 32767, 32766, 0 or +-1.
void coefficients(int16_t *d, int n, std::mt19937 &rng) {
    const int16_t edges[] = {-32768, -32767, 32767, 32766, 0, 1, -1};
    for (int i = 0; i < n; i++) {
        uint32_t r = rng();
        d[i] = r % 4 ? (int16_t)(r >> 16) : edges[(r >> 2) % std::size(edges)];
    }
}

// The SIMD quantisers are exact while |x| + bias fits 16 bits unsigned and bias * mf stays below
// 65536. Every table the library builds keeps that for every coefficient, -32768 included.
TEST(QuantSimd, LibraryTablesLieInTheSimdDomain) {
    std::mt19937 rng(test_seed());
    for (const auto &m : all_matrices(rng))
        for (int list = 0; list < 6; list++)
            for (int qp = 0; qp <= QP_MAX; qp++)
                for (int i = 0; i < Matrices::size(list); i++) {
                    const int mf = m->mf(list, qp)[i], bias = m->bias(list, qp)[i];
                    ASSERT_LE(32768 + bias, 65535) << m->name << " list " << list << " qp " << qp << " " << i;
                    ASSERT_LT(bias * mf, 65536) << m->name << " list " << list << " qp " << qp << " " << i;
                }
}

struct SimdQuant {
    const char *name;
    ovix_quant_fn fn;
    uint32_t cpu;
    int n;
};
struct SimdQuantDc {
    const char *name;
    ovix_quant_dc_fn fn;
    uint32_t cpu;
    int n;
};

#define Q(fn, cpu, n) \
    { #fn, fn, cpu, n }
const SimdQuant simd_quants[] = {
    Q(ovix_quant_4x4_sse2, OVIX_CPU_SSE2, 16),
    Q(ovix_quant_8x8_sse2, OVIX_CPU_SSE2, 64),
    Q(ovix_quant_4x4_ssse3, OVIX_CPU_SSSE3, 16),
    Q(ovix_quant_8x8_ssse3, OVIX_CPU_SSSE3, 64),
};
const SimdQuantDc simd_quant_dcs[] = {
    Q(ovix_quant_2x2_dc_mmxext, OVIX_CPU_MMXEXT, 4),
    Q(ovix_quant_4x4_dc_sse2, OVIX_CPU_SSE2, 16),
    Q(ovix_quant_2x2_dc_ssse3, OVIX_CPU_SSSE3, 4),
    Q(ovix_quant_4x4_dc_ssse3, OVIX_CPU_SSSE3, 16),
};
#undef Q

// Every list of every matrix set at every QP, on coefficients over the whole 16-bit range.
TEST(QuantSimd, BlockQuantisersEqualPortable) {
    std::mt19937 rng(test_seed());
    ovix_quant_ops c;
    ovix_quant_init(nullptr, 0, &c);
    auto matrices = all_matrices(rng);
    for (const SimdQuant &s : simd_quants) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (const auto &m : matrices)
            for (int list = s.n == 16 ? 0 : CQM_8IY; list < (s.n == 16 ? CQM_8IY : 6); list++)
                for (int qp = 0; qp <= QP_MAX; qp++)
                    for (int iter = 0; iter < 4; iter++) {
                        alignas(16) int16_t want[64], got[64];
                        coefficients(want, s.n, rng);
                        memcpy(got, want, sizeof got);
                        (s.n == 16 ? c.quant_4x4 : c.quant_8x8)(want, m->mf(list, qp), m->bias(list, qp));
                        s.fn(got, m->mf(list, qp), m->bias(list, qp));
                        ASSERT_EQ(0, memcmp(got, want, s.n * 2))
                            << s.name << " " << m->name << " list " << list << " qp " << qp;
                    }
    }
}

// With the DC entries of the rows, as the self-test passes them, over the whole 16-bit range; with
// the multiplier halved and the offset doubled, as the encoder passes them, over the range of real
// DC values (up to 32640 in magnitude). Both stay within the domain.
TEST(QuantSimd, DcQuantisersEqualPortable) {
    std::mt19937 rng(test_seed());
    ovix_quant_ops c;
    ovix_quant_init(nullptr, 0, &c);
    auto matrices = all_matrices(rng);
    for (const SimdQuantDc &s : simd_quant_dcs) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        ovix_quant_dc_fn portable = s.n == 16 ? c.quant_4x4_dc : c.quant_2x2_dc;
        for (const auto &m : matrices)
            for (int list : {CQM_4IY, CQM_4IC, CQM_4PC})
                for (int qp = 0; qp <= QP_MAX; qp++)
                    for (bool encoder : {false, true}) {
                        int mf = m->mf(list, qp)[0], bias = m->bias(list, qp)[0];
                        if (encoder) {
                            mf >>= 1;
                            bias <<= 1;
                        }
                        alignas(16) int16_t want[16], got[16];
                        coefficients(want, 16, rng);
                        if (encoder)
                            for (int16_t &v : want)
                                v = (int16_t)std::clamp((int)v, -32640, 32640);
                        memcpy(got, want, sizeof got);
                        portable(want, mf, bias);
                        s.fn(got, mf, bias);
                        ASSERT_EQ(0, memcmp(got, want, sizeof got))
                            << s.name << " " << m->name << " list " << list << " qp " << qp << " encoder "
                            << encoder;
                    }
    }
}

TEST(QuantSimd, QuantiserEdgeValues) {
    struct Case {
        int mf, bias, x, want;
    } cases[] = {
        {65535, 0, 32767, 32766}, {65535, 0, -32767, -32766}, {65535, 0, -32768, -32767}, {13107, 2, 5, 1},
        {13107, 2, -5, -1},       {13107, 2, 0, 0},           {2, 16383, -32768, -1},     {65535, 0, 0, 0},
    };
    auto all_16 = [](int v) {
        std::vector<uint16_t> row(64, (uint16_t)v);
        return row;
    };
    for (const Case &k : cases) {
        std::vector<uint16_t> mf = all_16(k.mf), bias = all_16(k.bias);
        alignas(16) uint16_t mfs[64], biases[64];
        std::copy(mf.begin(), mf.end(), mfs);
        std::copy(bias.begin(), bias.end(), biases);
        for (const SimdQuant &s : simd_quants) {
            if (!cpu_has(s.cpu))
                continue;
            alignas(16) int16_t d[64];
            std::fill(d, d + 64, (int16_t)k.x);
            s.fn(d, mfs, biases);
            for (int i = 0; i < s.n; i++)
                ASSERT_EQ(d[i], k.want) << s.name << " mf " << k.mf << " bias " << k.bias << " x " << k.x;
        }
        for (const SimdQuantDc &s : simd_quant_dcs) {
            if (!cpu_has(s.cpu))
                continue;
            alignas(16) int16_t d[16];
            std::fill(d, d + 16, (int16_t)k.x);
            s.fn(d, k.mf, k.bias);
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(d[i], i < s.n ? k.want : k.x)
                    << s.name << " mf " << k.mf << " x " << k.x << " at " << i;
        }
    }
}

struct SimdDequant {
    const char *name;
    ovix_dequant_fn fn;
    int n;
    bool flat_only;
};

const SimdDequant simd_dequants[] = {
    {"ovix_dequant_4x4_sse2", ovix_dequant_4x4_sse2, 16, false},
    {"ovix_dequant_8x8_sse2", ovix_dequant_8x8_sse2, 64, false},
    {"ovix_dequant_4x4_flat16_sse2", ovix_dequant_4x4_flat16_sse2, 16, true},
    {"ovix_dequant_8x8_flat16_sse2", ovix_dequant_8x8_flat16_sse2, 64, true},
};

// Every QP, every list, on coefficients over the whole 16-bit range: the general forms keep the low
// 16 bits of the portable result for every factor table, the flat forms for the flat lists' tables.
TEST(QuantSimd, DequantisersEqualPortableAtEveryQp) {
    if (!cpu_has(OVIX_CPU_SSE2)) {
        ADD_FAILURE() << "the SSE2 dequantisers not run: this processor lacks SSE2";
        return;
    }
    std::mt19937 rng(test_seed());
    ovix_quant_ops c;
    ovix_quant_init(nullptr, 0, &c);
    auto matrices = all_matrices(rng);
    for (const SimdDequant &s : simd_dequants)
        for (const auto &m : matrices) {
            if (s.flat_only && m->h->param.i_cqm_preset != OVIX_CQM_FLAT)
                continue;
            for (int list = s.n == 16 ? 0 : CQM_8IY; list < (s.n == 16 ? CQM_8IY : 6); list++)
                for (int qp = 0; qp <= QP_MAX; qp++)
                    for (int range : {32768, 64}) {
                        alignas(16) int16_t want[64], got[64];
                        coefficients(want, s.n, rng);
                        if (range < 32768)
                            for (int16_t &v : want)
                                v = (int16_t)(v % range);
                        memcpy(got, want, sizeof got);
                        (s.n == 16 ? c.dequant_4x4 : c.dequant_8x8)(want, m->dequant(list), qp);
                        s.fn(got, m->dequant(list), qp);
                        ASSERT_EQ(0, memcmp(got, want, s.n * 2))
                            << s.name << " " << m->name << " list " << list << " qp " << qp;
                    }
        }
}

// The flat 8x8 form hands QP 0 to 11 to the general form with the table it is given, and from
// QP 12 uses its own factors whatever the table: with the default lists' table it gives the
// general form's result up to QP 11 and the flat result from QP 12.
TEST(QuantSimd, Flat8x8DequantiserSwitchesAtQp12) {
    if (!cpu_has(OVIX_CPU_SSE2)) {
        ADD_FAILURE() << "the SSE2 dequantisers not run: this processor lacks SSE2";
        return;
    }
    std::mt19937 rng(test_seed());
    Matrices flat("flat", OVIX_CQM_FLAT, rng), jvt("jvt", OVIX_CQM_JVT, rng);
    for (int qp = 0; qp <= QP_MAX; qp++) {
        alignas(16) int16_t in[64], got[64], want[64];
        coefficients(in, 64, rng);
        memcpy(got, in, sizeof got);
        memcpy(want, in, sizeof want);
        ovix_dequant_8x8_flat16_sse2(got, jvt.dequant(CQM_8IY), qp);
        ovix_dequant_8x8_sse2(want, (qp < 12 ? jvt : flat).dequant(CQM_8IY), qp);
        ASSERT_EQ(0, memcmp(got, want, sizeof got)) << "qp " << qp;
        memcpy(got, in, sizeof got);
        ovix_dequant_4x4_flat16_sse2(got, jvt.dequant(CQM_4IY), qp);
        memcpy(want, in, sizeof want);
        ovix_dequant_4x4_sse2(want, flat.dequant(CQM_4IY), qp);
        ASSERT_EQ(0, memcmp(got, want, 32)) << "4x4 qp " << qp;
    }
}

// ---- Selection by the flag word and the matrix preset ----
TEST(QuantSelection, FlagWordsAndPresetSelectTheirKernels) {
    ovix_quant_ops c;
    ovix_quant_init(nullptr, 0, &c);
    const ovix_quant_ops sse2 = {ovix_quant_8x8_sse2,      ovix_quant_4x4_sse2,   ovix_quant_4x4_dc_sse2,
                                 ovix_quant_2x2_dc_mmxext, ovix_dequant_4x4_sse2, ovix_dequant_8x8_sse2};
    const ovix_quant_ops sse2_flat = {ovix_quant_8x8_sse2,          ovix_quant_4x4_sse2,
                                      ovix_quant_4x4_dc_sse2,       ovix_quant_2x2_dc_mmxext,
                                      ovix_dequant_4x4_flat16_sse2, ovix_dequant_8x8_flat16_sse2};
    const ovix_quant_ops ssse3_alone = {ovix_quant_8x8_ssse3,    ovix_quant_4x4_ssse3,
                                        ovix_quant_4x4_dc_ssse3, ovix_quant_2x2_dc_ssse3,
                                        c.dequant_4x4,           c.dequant_8x8};
    auto with_dequant = [](ovix_quant_ops t, const ovix_quant_ops &from) {
        t.dequant_4x4 = from.dequant_4x4;
        t.dequant_8x8 = from.dequant_8x8;
        return t;
    };
    auto with_2x2 = [](ovix_quant_ops t, ovix_quant_dc_fn f) {
        t.quant_2x2_dc = f;
        return t;
    };
    struct Case {
        uint32_t cpu;
        int preset;
        ovix_quant_ops want;
    } cases[] = {
        {0, OVIX_CQM_FLAT, c},
        {OVIX_CPU_MMX, OVIX_CQM_FLAT, c},
        {0x3, OVIX_CQM_FLAT, with_2x2(c, ovix_quant_2x2_dc_mmxext)},
        {0xf, OVIX_CQM_FLAT, sse2_flat},
        {0xf, OVIX_CQM_JVT, sse2},
        {0xf, OVIX_CQM_CUSTOM, sse2},
        {OVIX_CPU_SSE2, OVIX_CQM_FLAT, with_2x2(sse2_flat, c.quant_2x2_dc)},
        {OVIX_CPU_SSSE3, OVIX_CQM_FLAT, ssse3_alone},  // no SSE2: the portable dequantisers stay
        {OVIX_CPU_SSSE3 | OVIX_CPU_MMXEXT, OVIX_CQM_JVT, ssse3_alone},
        {0x18f, OVIX_CQM_FLAT, with_dequant(ssse3_alone, sse2_flat)},
        {0x118f, OVIX_CQM_JVT, with_dequant(ssse3_alone, sse2)},
        {0x1b8f, OVIX_CQM_CUSTOM, with_dequant(ssse3_alone, sse2)},
    };
    static ovix_encoder h;
    for (const Case &k : cases) {
        h.param.i_cqm_preset = k.preset;
        ovix_quant_ops t;
        ovix_quant_init(&h, k.cpu, &t);
        using fn = void (*)();
        const fn *got = (const fn *)&t, *want = (const fn *)&k.want;
        for (size_t i = 0; i < sizeof t / sizeof(fn); i++)
            EXPECT_EQ(got[i], want[i])
                << "flags 0x" << std::hex << k.cpu << " preset " << k.preset << " slot " << std::dec << i;
    }
    // The preset is read only by the SSE2 step: without SSE2 no context is needed.
    ovix_quant_ops t;
    ovix_quant_init(nullptr, OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSSE3, &t);
    EXPECT_EQ(t.quant_8x8, ovix_quant_8x8_ssse3);
}

}  // namespace
