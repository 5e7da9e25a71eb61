// Transforms and scans against the H.264 standard: the inverse transforms by the standard's own
// equations, the forward transforms by their matrices and by reconstruction, the DC transforms,
// the scans against the standard's scan tables, and the process-wide weight tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"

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

// A macroblock source buffer and a reconstruction buffer with rows of their fixed pitches. The
// reconstruction buffer is compared whole, so writes beside the block are caught too.
struct Blocks {
    alignas(16) uint8_t fenc[16 * ENC_STRIDE];
    alignas(16) uint8_t fdec[16 * REC_STRIDE];
    void random(std::mt19937 &rng) {
        for (uint8_t &p : fenc)
            p = (uint8_t)rng();
        for (uint8_t &p : fdec)
            p = (uint8_t)rng();
    }
};

// ---- The standard's inverse transforms (8.5.12.2, 8.5.13.2) and reconstruction (8.5.14) ----
// d[i][j] is row i, column j of the standard's coefficient matrix; it sits at dct[j*N + i].

void std_idct4_1d(const int64_t d[4], int64_t h[4]) {
    int64_t e0 = d[0] + d[2];
    int64_t e1 = d[0] - d[2];
    int64_t e2 = (d[1] >> 1) - d[3];
    int64_t e3 = d[1] + (d[3] >> 1);
    h[0] = e0 + e3;
    h[1] = e1 + e2;
    h[2] = e1 - e2;
    h[3] = e0 - e3;
}

void std_idct8_1d(const int64_t d[8], int64_t g[8]) {
    int64_t e0 = d[0] + d[4];
    int64_t e1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int64_t e2 = d[0] - d[4];
    int64_t e3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int64_t e4 = (d[2] >> 1) - d[6];
    int64_t e5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int64_t e6 = d[2] + (d[6] >> 1);
    int64_t e7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int64_t f0 = e0 + e6;
    int64_t f1 = e1 + (e7 >> 2);
    int64_t f2 = e2 + e4;
    int64_t f3 = e3 + (e5 >> 2);
    int64_t f4 = e2 - e4;
    int64_t f5 = (e3 >> 2) - e5;
    int64_t f6 = e0 - e6;
    int64_t f7 = e7 - (e1 >> 2);
    g[0] = f0 + f7;
    g[1] = f2 + f5;
    g[2] = f4 + f3;
    g[3] = f6 + f1;
    g[4] = f6 - f1;
    g[5] = f4 - f3;
    g[6] = f2 - f5;
    g[7] = f0 - f7;
}

void std_idct_1d(int n, const int64_t *in, int64_t *out) {
    if (n == 4)
        std_idct4_1d(in, out);
    else
        std_idct8_1d(in, out);
}

// Each row first, then each column, then r = (h + 32) >> 6 added to the prediction with Clip1.
void std_reconstruct(int n, const int16_t *dct, uint8_t *fdec) {
    int64_t d[8][8], f[8][8];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            d[i][j] = dct[j * n + i];
    for (int i = 0; i < n; i++)
        std_idct_1d(n, d[i], f[i]);
    for (int j = 0; j < n; j++) {
        int64_t col[8], h[8];
        for (int i = 0; i < n; i++)
            col[i] = f[i][j];
        std_idct_1d(n, col, h);
        for (int i = 0; i < n; i++) {
            int64_t v = fdec[i * REC_STRIDE + j] + ((h[i] + 32) >> 6);
            fdec[i * REC_STRIDE + j] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// ---- Forward matrices ----
// The 4x4 forward core transform, and the 8x8 one in eighths.
const int CF4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
const int T8[8][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},         {12, 10, 6, 3, -3, -6, -10, -12}, {8, 4, -4, -8, -8, -4, 4, 8},
    {10, -3, -12, -6, 6, 12, 3, -10}, {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4},     {3, -6, 10, -12, 12, -10, 6, -3},
};

double forward_entry(int n, int k, int x) {
    return n == 4 ? CF4[k][x] : T8[k][x] / 8.0;
}

// Column k of the standard's inverse transform matrix: its 1-D equations on a unit vector,
// scaled by 8 so that every shift in them is exact.
double inverse_entry(int n, int x, int k) {
    int64_t in[8] = {}, out[8];
    in[k] = 8;
    std_idct_1d(n, in, out);
    return out[x] / 8.0;
}

// W(u, v) = sum over y, x of F[v][y] * D[y][x] * F[u][x], exactly.
double forward_exact(int n, const uint8_t *fenc, const uint8_t *fdec, int u, int v) {
    double w = 0;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            w += forward_entry(n, v, y) * forward_entry(n, u, x) *
                 (fenc[y * ENC_STRIDE + x] - fdec[y * REC_STRIDE + x]);
    return w;
}

// F * Ci is diagonal (checked below); g(k) is its diagonal entry. A coefficient W(u, v) of the
// forward transform becomes the inverse's input 64 * W / (g(u) g(v)).
double basis_gain(int n, int k) {
    double g = 0;
    for (int x = 0; x < n; x++)
        g += forward_entry(n, k, x) * inverse_entry(n, x, k);
    return g;
}

class DctTest : public testing::Test {
protected:
    ovix_dct_ops dct;
    Blocks buf;
    std::mt19937 rng{test_seed()};
    void SetUp() override { ovix_dct_init(0, &dct); }
    int rand_in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

TEST_F(DctTest, ForwardMatricesAreTheStandardsInverseTransposed) {
    for (int n : {4, 8})
        for (int k = 0; k < n; k++)
            for (int l = 0; l < n; l++) {
                double p = 0;
                for (int x = 0; x < n; x++)
                    p += forward_entry(n, k, x) * inverse_entry(n, x, l);
                if (k != l)
                    EXPECT_EQ(p, 0.0) << n << " " << k << " " << l;
                else
                    EXPECT_GT(p, 0.0);
            }
}

// Random coefficients small enough that every intermediate value of the standard's inverse
// stays within 16 bits, as the standard requires of a conforming stream.
TEST_F(DctTest, InverseTransformsFollowTheStandardsEquations) {
    struct Case {
        const char *name;
        ovix_add_idct_fn ovix_dct_ops::*slot;
        int n, range;
    } cases[] = {{"add4x4_idct", &ovix_dct_ops::add4x4_idct, 4, 2000},
                 {"add8x8_idct8", &ovix_dct_ops::add8x8_idct8, 8, 500}};
    for (const Case &c : cases)
        for (int iter = 0; iter < 500; iter++) {
            alignas(16) int16_t coef[64] = {};
            int nonzero = iter % 4 == 0 ? 1 : c.n * c.n;  // sparse blocks too
            for (int k = 0; k < nonzero; k++)
                coef[iter % 4 == 0 ? rand_in(0, c.n * c.n - 1) : k] = (int16_t)rand_in(-c.range, c.range);
            buf.random(rng);
            Blocks ref = buf;
            std_reconstruct(c.n, coef, ref.fdec);
            (dct.*c.slot)(buf.fdec, coef);
            ASSERT_EQ(0, memcmp(buf.fdec, ref.fdec, sizeof buf.fdec)) << c.name << " iteration " << iter;
        }
}

TEST_F(DctTest, Forward4x4IsTheExactCoreTransform) {
    for (int iter = 0; iter < 200; iter++) {
        buf.random(rng);
        alignas(16) int16_t coef[16];
        dct.sub4x4_dct(coef, buf.fenc, buf.fdec);
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++)
                ASSERT_EQ(coef[u * 4 + v], forward_exact(4, buf.fenc, buf.fdec, u, v)) << u << " " << v;
    }
}

// The 8x8 forward drops fractions in its shifts: each first-pass value is below the exact one by
// less than 2.25, which the second pass spreads with row sums of at most 7.75 and adds its own.
TEST_F(DctTest, Forward8x8IsCloseToTheMatrix) {
    for (int iter = 0; iter < 200; iter++) {
        buf.random(rng);
        alignas(16) int16_t coef[64];
        dct.sub8x8_dct8(coef, buf.fenc, buf.fdec);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++)
                ASSERT_NEAR(coef[u * 8 + v], forward_exact(8, buf.fenc, buf.fdec, u, v), 20.0)
                    << u << " " << v;
    }
}

// The shifts of the 8x8 forward round toward minus infinity: a difference of -1 at the top-left
// pixel gives these values along the first row and the first column of the coefficients.
TEST_F(DctTest, Forward8x8ShiftsRoundDown) {
    memset(buf.fenc, 0, sizeof buf.fenc);
    memset(buf.fdec, 0, sizeof buf.fdec);
    buf.fdec[0] = 1;
    alignas(16) int16_t coef[64];
    dct.sub8x8_dct8(coef, buf.fenc, buf.fdec);
    const int want[8] = {-1, -2, -1, -2, -1, 0, -1, -1};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(coef[k * 8], want[k]) << "u " << k;
        EXPECT_EQ(coef[k], want[k]) << "v " << k;
    }
}

// Forward transform, exact rescaling, the inverse: the source comes back within the rounding of
// the inverse's final shift.
TEST_F(DctTest, SubThenAddReconstructs) {
    struct Case {
        ovix_sub_dct_fn ovix_dct_ops::*sub;
        ovix_add_idct_fn ovix_dct_ops::*add;
        int n;
    } cases[] = {{&ovix_dct_ops::sub4x4_dct, &ovix_dct_ops::add4x4_idct, 4},
                 {&ovix_dct_ops::sub8x8_dct8, &ovix_dct_ops::add8x8_idct8, 8}};
    for (const Case &c : cases) {
        int exact = 0, total = 0;
        for (int iter = 0; iter < 300; iter++) {
            buf.random(rng);
            alignas(16) int16_t coef[64];
            (dct.*c.sub)(coef, buf.fenc, buf.fdec);
            for (int u = 0; u < c.n; u++)
                for (int v = 0; v < c.n; v++)
                    coef[u * c.n + v] = (int16_t)std::lround(64.0 * coef[u * c.n + v] /
                                                             (basis_gain(c.n, u) * basis_gain(c.n, v)));
            (dct.*c.add)(buf.fdec, coef);
            for (int y = 0; y < c.n; y++)
                for (int x = 0; x < c.n; x++) {
                    int e = buf.fdec[y * REC_STRIDE + x] - buf.fenc[y * ENC_STRIDE + x];
                    ASSERT_LE(abs(e), 1) << c.n << "x" << c.n << " at " << x << "," << y;
                    exact += e == 0;
                    total++;
                }
        }
        EXPECT_GT(exact, total * 9 / 10) << c.n;
    }
}

// Block i of a macroblock in decoding order (the standard's inverse 4x4 luma block scan).
int luma4x4_x(int i) {
    return i / 4 % 2 * 8 + i % 4 % 2 * 4;
}
int luma4x4_y(int i) {
    return i / 4 / 2 * 8 + i % 4 / 2 * 4;
}

TEST_F(DctTest, CompositeForwardTransformsCoverTheirBlocks) {
    struct Case {
        const char *name;
        ovix_sub_dct_fn ovix_dct_ops::*slot;
        int blocks, n;
    } cases[] = {{"sub8x8_dct", &ovix_dct_ops::sub8x8_dct, 4, 4},
                 {"sub16x16_dct", &ovix_dct_ops::sub16x16_dct, 16, 4},
                 {"sub16x16_dct8", &ovix_dct_ops::sub16x16_dct8, 4, 8}};
    for (const Case &c : cases)
        for (int iter = 0; iter < 20; iter++) {
            buf.random(rng);
            alignas(16) int16_t all[256], one[64];
            (dct.*c.slot)(all, buf.fenc, buf.fdec);
            for (int b = 0; b < c.blocks; b++) {
                int x = c.n == 4 ? luma4x4_x(b) : b % 2 * 8, y = c.n == 4 ? luma4x4_y(b) : b / 2 * 8;
                (c.n == 4 ? dct.sub4x4_dct : dct.sub8x8_dct8)(one, buf.fenc + y * ENC_STRIDE + x,
                                                              buf.fdec + y * REC_STRIDE + x);
                ASSERT_EQ(0, memcmp(all + b * c.n * c.n, one, c.n * c.n * 2)) << c.name << " block " << b;
            }
        }
}

TEST_F(DctTest, CompositeInverseTransformsFollowTheStandard) {
    struct Case {
        const char *name;
        ovix_add_idct_fn ovix_dct_ops::*slot;
        int blocks, n, range;
    } cases[] = {{"add8x8_idct", &ovix_dct_ops::add8x8_idct, 4, 4, 2000},
                 {"add16x16_idct", &ovix_dct_ops::add16x16_idct, 16, 4, 2000},
                 {"add16x16_idct8", &ovix_dct_ops::add16x16_idct8, 4, 8, 500}};
    for (const Case &c : cases)
        for (int iter = 0; iter < 20; iter++) {
            buf.random(rng);
            alignas(16) int16_t coef[256];
            for (int16_t &v : coef)
                v = (int16_t)rand_in(-c.range, c.range);
            Blocks ref = buf;
            for (int b = 0; b < c.blocks; b++) {
                int x = c.n == 4 ? luma4x4_x(b) : b % 2 * 8, y = c.n == 4 ? luma4x4_y(b) : b / 2 * 8;
                std_reconstruct(c.n, coef + b * c.n * c.n, ref.fdec + y * REC_STRIDE + x);
            }
            (dct.*c.slot)(buf.fdec, coef);
            ASSERT_EQ(0, memcmp(buf.fdec, ref.fdec, sizeof buf.fdec)) << c.name;
        }
}

TEST_F(DctTest, ForwardEdgeCases) {
    alignas(16) int16_t coef[256];
    auto set_diff = [&](auto f) {
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                buf.fdec[y * REC_STRIDE + x] = 0;
                buf.fenc[y * ENC_STRIDE + x] = (uint8_t)f(x, y);
            }
    };
    auto expect_coefs = [&](int n, std::vector<std::pair<int, int>> nonzero, const char *what) {
        std::vector<int> want(n, 0);
        for (auto [i, v] : nonzero)
            want[i] = v;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(coef[i], want[i]) << what << " index " << i;
    };
    set_diff([](int x, int) { return x == 0; });
    dct.sub4x4_dct(coef, buf.fenc, buf.fdec);
    expect_coefs(16, {{0, 4}, {4, 8}, {8, 4}, {12, 4}}, "left column");
    set_diff([](int, int y) { return y == 0; });
    dct.sub4x4_dct(coef, buf.fenc, buf.fdec);
    expect_coefs(16, {{0, 4}, {1, 8}, {2, 4}, {3, 4}}, "top row");
    set_diff([](int, int) { return 255; });
    dct.sub16x16_dct(coef, buf.fenc, buf.fdec);
    for (int b = 0; b < 16; b++)
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(coef[b * 16 + i], i ? 0 : 4080) << b << " " << i;
    dct.sub16x16_dct8(coef, buf.fenc, buf.fdec);
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(coef[b * 64 + i], i ? 0 : 16320) << b << " " << i;
}

TEST_F(DctTest, InverseDcOnlyEdgeCases) {
    struct Case {
        int dc, pixel, result;
    } cases[] = {{31, 100, 100}, {32, 100, 101},  {-32, 100, 100},
                 {-33, 100, 99}, {640, 250, 255}, {-640, 5, 0}};
    for (const Case &c : cases) {
        alignas(16) int16_t coef[16] = {(int16_t)c.dc};
        memset(buf.fdec, c.pixel, sizeof buf.fdec);
        dct.add4x4_idct(buf.fdec, coef);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 32; x++)
                EXPECT_EQ(buf.fdec[y * REC_STRIDE + x], x < 4 && y < 4 ? c.result : c.pixel)
                    << "dc " << c.dc << " at " << x << "," << y;
        EXPECT_EQ(coef[0], c.dc) << "the 4x4 inverse keeps its coefficients";
    }
}

// ---- DC transforms ----
const int H4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

TEST_F(DctTest, LumaDcTransformsFollowTheirMatrices) {
    for (int iter = 0; iter < 200; iter++) {
        alignas(16) int16_t d[16], in[16];
        for (int16_t &v : in)
            v = (int16_t)rand_in(-4080, 4080);
        // Forward: X[y][x] at y*4 + x, W = H X H, d[u*4 + v] = (W[v][u] + 1) >> 1.
        memcpy(d, in, sizeof d);
        dct.dct4x4dc(d);
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++) {
                int w = 0;
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        w += H4[v][y] * in[y * 4 + x] * H4[x][u];
                ASSERT_EQ(d[u * 4 + v], (w + 1) >> 1);
            }
        // Inverse (8.5.10): c[i][j] at j*4 + i, f = H c H written row-major.
        for (int16_t &v : in)
            v = (int16_t)rand_in(-2000, 2000);
        memcpy(d, in, sizeof d);
        dct.idct4x4dc(d);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                int f = 0;
                for (int k = 0; k < 4; k++)
                    for (int l = 0; l < 4; l++)
                        f += H4[i][k] * in[l * 4 + k] * H4[l][j];
                ASSERT_EQ(d[i * 4 + j], f);
            }
    }
}

TEST_F(DctTest, ChromaDcTransformFollowsTheStandard) {
    for (ovix_dc_transform_fn fn : {dct.dct2x2dc, dct.idct2x2dc})
        for (int iter = 0; iter < 100; iter++) {
            alignas(16) int16_t d[4], in[4];
            for (int16_t &v : in)
                v = (int16_t)rand_in(-8000, 8000);
            memcpy(d, in, sizeof d);
            fn(d);
            // 8.5.11.1: c[i][j] at j*2 + i, f = A c A with A = ((1, 1), (1, -1)), row-major out.
            const int A[2][2] = {{1, 1}, {1, -1}};
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++) {
                    int f = 0;
                    for (int k = 0; k < 2; k++)
                        for (int l = 0; l < 2; l++)
                            f += A[i][k] * in[l * 2 + k] * A[l][j];
                    ASSERT_EQ(d[i * 2 + j], f);
                }
        }
}

TEST_F(DctTest, DcEdgeCases) {
    alignas(16) int16_t d[16];
    for (int16_t &v : d)
        v = 4080;
    dct.dct4x4dc(d);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(d[i], i ? 0 : 32640) << i;

    int16_t top[16] = {1, 1, 1, 1};
    memcpy(d, top, sizeof d);
    dct.dct4x4dc(d);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(d[i], i < 4 ? 2 : 0) << i;

    int16_t c[4] = {1, 2, 3, 4};
    dct.dct2x2dc(c);
    EXPECT_EQ(std::vector<int>(c, c + 4), (std::vector<int>{10, -4, -2, 0}));
    dct.idct2x2dc(c);
    EXPECT_EQ(std::vector<int>(c, c + 4), (std::vector<int>{4, 8, 12, 16}));
}

TEST_F(DctTest, LumaDcRoundTripGivesEightTimesTheInput) {
    for (int iter = 0; iter < 200; iter++) {
        alignas(16) int16_t d[16], in[16];
        int sum = 0;
        for (int16_t &v : in) {
            v = (int16_t)rand_in(-1000, 1000);
            sum += v;
        }
        memcpy(d, in, sizeof d);
        dct.dct4x4dc(d);
        dct.idct4x4dc(d);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(d[i], 8 * in[i] + (sum & 1 ? 8 : 0) * (i == 0)) << "sum " << sum << " index " << i;
    }
    alignas(16) int16_t one[16] = {1};
    dct.dct4x4dc(one);
    dct.idct4x4dc(one);
    EXPECT_EQ(one[0], 16);
}

// ---- Scans ----
// The standard's scan table file, as column-major indices x*n + y.
std::vector<int> read_scan(const char *name, int n) {
    std::ifstream in(std::string(OVIX_SHARED_DIR) + "/h264-tables/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<int> order;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int idx, x, y;
        fields >> idx >> x >> y;
        EXPECT_EQ(idx, (int)order.size()) << name;
        order.push_back(x * n + y);
    }
    EXPECT_EQ((int)order.size(), n * n) << name;
    return order;
}

struct ScanFiles {
    std::vector<int> s4[2], s8[2];
    ScanFiles() {
        s4[0] = read_scan("scan_zigzag_4x4.txt", 4);
        s4[1] = read_scan("scan_field_4x4.txt", 4);
        s8[0] = read_scan("scan_zigzag_8x8.txt", 8);
        s8[1] = read_scan("scan_field_8x8.txt", 8);
    }
};

const ScanFiles &scan_files() {
    static const ScanFiles files;
    return files;
}

std::vector<uint32_t> flag_words() {
    std::vector<uint32_t> words = {0, ovix_cpu_detect()};
    uint32_t all = 0;
    for (const ovix_cpu_name_t *c = ovix_cpu_names; c->name[0]; c++)
        all |= c->flags;
    words.push_back(all);
    return words;
}

TEST(Scan, TablesAreTheStandardsScans) {
    for (int s = 0; s < 2; s++) {
        EXPECT_EQ(std::vector<int>(ovix_zigzag_scan4[s], ovix_zigzag_scan4[s] + 16), scan_files().s4[s]) << s;
        EXPECT_EQ(std::vector<int>(ovix_zigzag_scan8[s], ovix_zigzag_scan8[s] + 64), scan_files().s8[s]) << s;
    }
}

class ZigzagTest : public testing::TestWithParam<int> {
protected:
    std::mt19937 rng{test_seed()};
};

TEST_P(ZigzagTest, ScansPutCoefficientsInTheStandardsOrder) {
    int field = GetParam();
    for (uint32_t cpu : flag_words()) {
        ovix_zigzag_ops zz;
        ovix_zigzag_init(cpu, &zz, field);
        alignas(16) int16_t coef[64], level[64];
        for (int16_t &c : coef)
            c = (int16_t)rng();
        zz.scan_8x8(level, coef);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(level[i], coef[scan_files().s8[field][i]]) << "cpu " << cpu << " 8x8 " << i;
        zz.scan_4x4(level, coef);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(level[i], coef[scan_files().s4[field][i]]) << "cpu " << cpu << " 4x4 " << i;
    }
}

TEST_P(ZigzagTest, Sub4x4WritesDifferencesInScanOrderAndCopiesTheSource) {
    int field = GetParam();
    for (uint32_t cpu : flag_words()) {
        ovix_zigzag_ops zz;
        ovix_zigzag_init(cpu, &zz, field);
        Blocks buf;
        buf.random(rng);
        Blocks before = buf;
        alignas(16) int16_t level[16];
        zz.sub_4x4(level, buf.fenc, buf.fdec);
        for (int i = 0; i < 16; i++) {
            int p = scan_files().s4[field][i], x = p / 4, y = p % 4;
            ASSERT_EQ(level[i], before.fenc[y * ENC_STRIDE + x] - before.fdec[y * REC_STRIDE + x]) << i;
        }
        // level[1] is the difference at pixel (1, 0) in frame order and (0, 1) in field order.
        int x1 = field ? 0 : 1, y1 = field ? 1 : 0;
        EXPECT_EQ(level[1], before.fenc[y1 * ENC_STRIDE + x1] - before.fdec[y1 * REC_STRIDE + x1]);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < REC_STRIDE; x++)
                ASSERT_EQ(buf.fdec[y * REC_STRIDE + x],
                          x < 4 && y < 4 ? before.fenc[y * ENC_STRIDE + x] : before.fdec[y * REC_STRIDE + x])
                    << x << "," << y;
        EXPECT_EQ(0, memcmp(buf.fenc, before.fenc, sizeof buf.fenc));
    }
}

INSTANTIATE_TEST_SUITE_P(FrameAndField, ZigzagTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &p) { return p.param ? "field" : "frame"; });

// ---- Table fill ----
TEST(DctInit, PortableTableFillsEverySlot) {
    ovix_dct_ops t;
    memset(&t, 0, sizeof t);
    ovix_dct_init(0, &t);
    using fn = void (*)();
    const fn slots[] = {
        (fn)t.sub4x4_dct,    (fn)t.add4x4_idct, (fn)t.sub8x8_dct,   (fn)t.add8x8_idct,   (fn)t.sub16x16_dct,
        (fn)t.add16x16_idct, (fn)t.sub8x8_dct8, (fn)t.add8x8_idct8, (fn)t.sub16x16_dct8, (fn)t.add16x16_idct8,
        (fn)t.dct4x4dc,      (fn)t.idct4x4dc,   (fn)t.dct2x2dc,
    };
    static_assert(sizeof t == 14 * sizeof(fn), "fourteen slots");
    for (size_t i = 0; i < std::size(slots); i++) {
        EXPECT_NE(slots[i], nullptr) << i;
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(slots[i], slots[j]) << i << " " << j;
    }
    EXPECT_EQ(t.idct2x2dc, t.dct2x2dc);
}

// ---- Weights ----
// The weights are the reciprocal squared norms of the basis functions: 12800 / (g(u) g(v)) for
// the 4x4 transform with g = 4 or 10, about 16384 / (g(u) g(v)) for the 8x8 one.
TEST(DctWeights, PlainTablesAreTheReciprocalBasisNorms) {
    auto norm = [](int n, int k) {
        double s = 0;
        for (int x = 0; x < n; x++)
            s += forward_entry(n, k, x) * forward_entry(n, k, x);
        return s;
    };
    for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(ovix_dct4_weight2_tab[u * 4 + v] * norm(4, u) * norm(4, v), 12800.0) << u << v;
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            EXPECT_NEAR(ovix_dct8_weight2_tab[u * 8 + v], 16384 / (norm(8, u) * norm(8, v)), 1.0) << u << v;
}

void expect_scan_weights(const char *who) {
    for (int s = 0; s < 2; s++) {
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(ovix_dct4_weight2_zigzag[s][i], ovix_dct4_weight2_tab[scan_files().s4[s][i]])
                << who << " 4x4 scan " << s << " index " << i;
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(ovix_dct8_weight2_zigzag[s][i], ovix_dct8_weight2_tab[scan_files().s8[s][i]])
                << who << " 8x8 scan " << s << " index " << i;
    }
}

// Two encoders opening on two threads both build the weights; later opens, while other encoders
// read the tables, must not write them again.
TEST(DctWeights, ScanOrderedWeightsBuiltOnceAcrossThreads) {
    scan_files();
    std::atomic<int> ready{0};
    auto open = [&] {
        ready++;
        while (ready < 2) {
        }
        ovix_dct_init_weights();
    };
    std::thread a(open), b(open);
    a.join();
    b.join();
    expect_scan_weights("after two concurrent first builds");

    int32_t saved = ovix_dct8_weight2_zigzag[1][63];
    ovix_dct8_weight2_zigzag[1][63] = -1;
    std::thread c(ovix_dct_init_weights), d(ovix_dct_init_weights);
    c.join();
    d.join();
    EXPECT_EQ(ovix_dct8_weight2_zigzag[1][63], -1) << "a later open rewrote the shared weights";
    ovix_dct8_weight2_zigzag[1][63] = saved;
    expect_scan_weights("after later opens");
}

}  // namespace
