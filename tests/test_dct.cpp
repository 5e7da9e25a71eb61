// Transforms and scans against the H.264 standard: the inverse transforms by the standard's own
// equations, the forward transforms by their matrices and by reconstruction, the DC transforms,
// the scans against the standard's scan tables, and the process-wide weight tables.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "common/x86/dct.h"
#include "tests/data.h"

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

// The smallest and largest of the values seen.
struct Span {
    int64_t lo = 0, hi = 0;
    void see(int64_t v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool fits16() const { return lo >= INT16_MIN && hi <= INT16_MAX; }
};

// seen, when given, sees every e, f and g value.
void std_idct8_1d(const int64_t d[8], int64_t g[8], Span *seen = nullptr) {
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
    if (seen)
        for (int64_t v : {e0, e1, e2, e3, e4,   e5,   e6,   e7,   f0,   f1,   f2,   f3,
                          f4, f5, f6, f7, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]})
            seen->see(v);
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
const auto *const scans_needed = test_data::require({{"scan_zigzag_4x4.txt", 16, 3},
                                                    {"scan_field_4x4.txt", 16, 3},
                                                    {"scan_zigzag_8x8.txt", 64, 3},
                                                    {"scan_field_8x8.txt", 64, 3}});

std::vector<int> read_scan(const char *name, int n) {
    std::vector<int> order;
    for (const auto &r : test_data::read_rows(name)) {
        EXPECT_EQ(r[0], (int)order.size()) << name;
        order.push_back(r[1] * n + r[2]);
    }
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

// No flags, the detected ones, and every named flag that selects without running instructions of
// its own, added to those.
std::vector<uint32_t> flag_words() {
    const uint32_t detected = ovix_cpu_detect();
    std::vector<uint32_t> words = {0, detected};
    uint32_t all = 0;
    for (const ovix_cpu_name_t *c = ovix_cpu_names; c->name[0]; c++)
        all |= c->flags;
    words.push_back(all & (detected | OVIX_CPU_3DNOW | OVIX_CPU_ALTIVEC | OVIX_CPU_CACHELINE_SPLIT |
                           OVIX_CPU_CACHELINE_32 | OVIX_CPU_CACHELINE_64));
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

// ---- SIMD forms against the portable kernels ----
bool cpu_has(uint32_t flags) {
    return (ovix_cpu_detect() & flags) == flags;
}

// Source and reconstruction areas in which a macroblock can start at any byte offset (up to 15 and
// 31), filled with random pixels or with the patterns that reach the extreme differences: +255,
// -255, and +255 and -255 alternating like a chessboard.
struct Planes {
    alignas(64) uint8_t fenc[17 * ENC_STRIDE];
    alignas(64) uint8_t fdec[18 * REC_STRIDE];
    static uint8_t chess(int i, int stride) { return (i % stride + i / stride) % 2 ? 255 : 0; }
    void fill(int pattern, std::mt19937 &rng) {
        for (int i = 0; i < (int)sizeof fenc; i++)
            fenc[i] = pattern == 0   ? (uint8_t)rng()
                      : pattern == 1 ? 255
                      : pattern == 2 ? 0
                                     : chess(i, ENC_STRIDE);
        for (int i = 0; i < (int)sizeof fdec; i++)
            fdec[i] = pattern == 0   ? (uint8_t)rng()
                      : pattern == 1 ? 0
                      : pattern == 2 ? 255
                                     : 255 - chess(i, REC_STRIDE);
    }
};

struct SimdSub {
    const char *name;
    ovix_sub_dct_fn fn;
    ovix_sub_dct_fn ovix_dct_ops::*slot;
    uint32_t cpu;
    int coefs;
    bool aligned;  // the coefficients must be 16-byte aligned
};

#define SUB(fn, slot, cpu, coefs, aligned) \
    { #fn, fn, &ovix_dct_ops::slot, cpu, coefs, aligned }
const SimdSub simd_subs[] = {
    SUB(ovix_sub4x4_dct_mmx, sub4x4_dct, OVIX_CPU_MMX, 16, false),
    SUB(ovix_sub8x8_dct_mmx, sub8x8_dct, OVIX_CPU_MMX, 64, false),
    SUB(ovix_sub16x16_dct_mmx, sub16x16_dct, OVIX_CPU_MMX, 256, false),
    SUB(ovix_sub8x8_dct_sse2, sub8x8_dct, OVIX_CPU_SSE2, 64, false),
    SUB(ovix_sub16x16_dct_sse2, sub16x16_dct, OVIX_CPU_SSE2, 256, false),
    SUB(ovix_sub8x8_dct8_sse2, sub8x8_dct8, OVIX_CPU_SSE2, 64, true),
    SUB(ovix_sub16x16_dct8_sse2, sub16x16_dct8, OVIX_CPU_SSE2, 256, true),
};
#undef SUB

const int16_t GUARD = 0x5a5a;

// Every pixel block, the extreme differences included, at every placement of the two blocks.
TEST(DctSimd, ForwardFormsEqualPortable) {
    ovix_dct_ops c;
    ovix_dct_init(0, &c);
    std::mt19937 rng(test_seed());
    static Planes p;
    for (const SimdSub &s : simd_subs) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int pattern = 0; pattern < 4; pattern++)
            for (int fill = 0; fill < (pattern ? 1 : 8); fill++) {
                p.fill(pattern, rng);
                for (int offset = 0; offset < 32; offset++) {
                    const uint8_t *enc = p.fenc + offset % 16, *dec = p.fdec + (offset * 7) % 32;
                    alignas(16) int16_t want[256], got[256 + 16];
                    std::fill(std::begin(got), std::end(got), GUARD);
                    int16_t *out = got + (s.aligned ? 8 : 1);
                    (c.*s.slot)(want, enc, dec);
                    s.fn(out, enc, dec);
                    ASSERT_EQ(0, memcmp(out, want, s.coefs * 2))
                        << s.name << " pattern " << pattern << " offset " << offset;
                    for (int16_t *g = got; g < got + 256 + 16; g++) {
                        if (g < out || g >= out + s.coefs) {
                            ASSERT_EQ(*g, GUARD) << s.name << " wrote beside its coefficients";
                        }
                    }
                }
            }
    }
}

// The inverse forms work in 16-bit lanes. They equal the portable forms when no value leaves 16
// bits where the lanes would differ: every final sum of the 4x4 second pass with its 32, every
// value of both 8x8 passes (here as the portable form computes them, the 32 in the DC first).
bool inverse_in_domain(int n, const int16_t *dct) {
    int64_t tmp[8][8];
    Span seen;
    for (int v = 0; v < n; v++) {
        int64_t d[8], out[8];
        for (int u = 0; u < n; u++)
            d[u] = u || v || n == 4 ? dct[u * n + v] : (int16_t)(dct[0] + 32);
        if (n == 4)
            std_idct4_1d(d, out);
        else
            std_idct8_1d(d, out, &seen);
        for (int x = 0; x < n; x++)
            tmp[v][x] = (int16_t)out[x];
    }
    for (int x = 0; x < n; x++) {
        int64_t d[8], out[8];
        for (int v = 0; v < n; v++)
            d[v] = tmp[v][x] + (n == 4 && v == 0 ? 32 : 0);
        if (n == 4) {
            std_idct4_1d(d, out);
            for (int y = 0; y < 4; y++)
                seen.see(out[y]);
        } else {
            std_idct8_1d(d, out, &seen);
        }
    }
    return seen.fits16();
}

struct SimdAdd {
    const char *name;
    ovix_add_idct_fn fn;
    ovix_add_idct_fn ovix_dct_ops::*slot;
    uint32_t cpu;
    int blocks, n;
    bool aligned;
};

#define ADD(fn, slot, cpu, blocks, n, aligned) \
    { #fn, fn, &ovix_dct_ops::slot, cpu, blocks, n, aligned }
const SimdAdd simd_adds[] = {
    ADD(ovix_add4x4_idct_mmx, add4x4_idct, OVIX_CPU_MMX, 1, 4, false),
    ADD(ovix_add8x8_idct_mmx, add8x8_idct, OVIX_CPU_MMX, 4, 4, false),
    ADD(ovix_add16x16_idct_mmx, add16x16_idct, OVIX_CPU_MMX, 16, 4, false),
    ADD(ovix_add8x8_idct_sse2, add8x8_idct, OVIX_CPU_SSE2, 4, 4, false),
    ADD(ovix_add16x16_idct_sse2, add16x16_idct, OVIX_CPU_SSE2, 16, 4, false),
    ADD(ovix_add8x8_idct8_sse2, add8x8_idct8, OVIX_CPU_SSE2, 1, 8, true),
    ADD(ovix_add16x16_idct8_sse2, add16x16_idct8, OVIX_CPU_SSE2, 4, 8, true),
};
#undef ADD

// Coefficient blocks for the inverse forms, each block within the domain above:
// kind 0: the transform of random residual, rescaled as a decoder would see it;
// kind 1: random blocks scaled up to the edge of the domain;
// kind 2: one coefficient at an extreme of its range, at a random position.
class InverseBlocks {
public:
    explicit InverseBlocks(std::mt19937 &rng) : rng_(rng) {}

    void make(int kind, int n, int16_t *dct) {
        if (kind == 0)
            decoded(n, dct);
        else if (kind == 1)
            edge(n, dct);
        else
            single(n, dct);
    }

private:
    std::mt19937 &rng_;
    int rand_in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void decoded(int n, int16_t *dct) {
        Blocks b;
        b.random(rng_);
        ovix_dct_ops c;
        ovix_dct_init(0, &c);
        (n == 4 ? c.sub4x4_dct : c.sub8x8_dct8)(dct, b.fenc, b.fdec);
        for (int u = 0; u < n; u++)
            for (int v = 0; v < n; v++)
                dct[u * n + v] =
                    (int16_t)std::lround(64.0 * dct[u * n + v] / (basis_gain(n, u) * basis_gain(n, v)));
    }

    // The largest multiple of a random pattern that stays in the domain (a bisection between a
    // multiple inside and one outside).
    void edge(int n, int16_t *dct) {
        int base[64], top = 1;
        for (int i = 0; i < n * n; i++) {
            base[i] = rand_in(-64, 64);
            top = std::max(top, abs(base[i]));
        }
        auto scaled = [&](int k) {
            for (int i = 0; i < n * n; i++)
                dct[i] = (int16_t)(base[i] * k);
            return inverse_in_domain(n, dct);
        };
        int in = 1, out = 32767 / top + 1;
        if (scaled(out - 1)) {
            in = out - 1;
        } else {
            while (out - in > 1) {
                int mid = (in + out) / 2;
                (scaled(mid) ? in : out) = mid;
            }
        }
        scaled(in);
    }

    void single(int n, int16_t *dct) {
        std::fill(dct, dct + n * n, 0);
        const int16_t values[] = {32767, -32768, 32735, -32767, 16384, -16385};
        int pos = rand_in(0, n * n - 1);
        for (int16_t v : values) {
            dct[pos] = v;
            if (inverse_in_domain(n, dct))
                return;
        }
        dct[pos] = (int16_t)rand_in(-2048, 2048);
    }
};

// Random and saturating reconstruction pixels, every kind of coefficient block, several placements
// of the block; the whole reconstruction area and the coefficients are compared.
TEST(DctSimd, InverseFormsEqualPortableWithinTheirDomain) {
    ovix_dct_ops c;
    ovix_dct_init(0, &c);
    std::mt19937 rng(test_seed());
    InverseBlocks make(rng);
    static Planes p, ref;
    for (const SimdAdd &s : simd_adds) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        const int size = s.n * s.n;
        int near_edge = 0;
        for (int iter = 0; iter < 120; iter++) {
            int kind = iter % 3, pattern = iter / 3 % 3;
            alignas(16) int16_t coef[256], mine[256 + 8], theirs[256];
            for (int b = 0; b < s.blocks; b++) {
                make.make(kind, s.n, coef + b * size);
                ASSERT_TRUE(inverse_in_domain(s.n, coef + b * size)) << s.name << " kind " << kind;
            }
            if (kind == 1)
                near_edge++;
            int16_t *in = mine + (s.aligned ? 8 : 3);
            memcpy(in, coef, s.blocks * size * 2);
            memcpy(theirs, coef, s.blocks * size * 2);
            p.fill(0, rng);
            if (pattern)
                memset(p.fdec, pattern == 1 ? 0 : 255, sizeof p.fdec);
            ref = p;
            int offset = iter % 32;
            (c.*s.slot)(ref.fdec + offset, theirs);
            s.fn(p.fdec + offset, in);
            ASSERT_EQ(0, memcmp(p.fdec, ref.fdec, sizeof p.fdec))
                << s.name << " kind " << kind << " pattern " << pattern << " offset " << offset;
            ASSERT_EQ(0, memcmp(in, coef, s.blocks * size * 2)) << s.name << " changed its coefficients";
        }
        EXPECT_GT(near_edge, 0);
    }
}

// The domain's edge: a 4x4 DC of 32735 gives the final sum 32767 and one more leaves it; the 8x8
// DC with its 32 wraps to 16 bits in both forms alike, so any value stays inside, while a second
// coefficient that takes the first-pass sum past 32767 leaves it.
TEST(DctSimd, InverseDomainEdge) {
    int16_t dct[64] = {32735};
    EXPECT_TRUE(inverse_in_domain(4, dct));
    dct[0] = 32736;
    EXPECT_FALSE(inverse_in_domain(4, dct));
    dct[0] = -32768;
    EXPECT_TRUE(inverse_in_domain(4, dct));
    for (int16_t dc : {32735, 32736, 32767, -32768}) {
        dct[0] = dc;
        EXPECT_TRUE(inverse_in_domain(8, dct)) << dc;
    }
    dct[0] = 30000;
    dct[4 * 8] = 2735;  // e0 = d0 + d4, with the 32: 32767
    EXPECT_TRUE(inverse_in_domain(8, dct));
    dct[4 * 8] = 2736;
    EXPECT_FALSE(inverse_in_domain(8, dct));
}

// The luma DC transforms equal the portable ones on any 16 values: random over the whole 16-bit
// range, random picks from the extremes, constant blocks, and the largest real input (a residual
// of 255 everywhere, whose sums leave 16 bits before the halving).
TEST(DctSimd, LumaDcFormsEqualPortableForEveryInput) {
    if (!cpu_has(OVIX_CPU_MMX)) {
        ADD_FAILURE() << "ovix_dct4x4dc_mmx, ovix_idct4x4dc_mmx not run: this processor lacks MMX";
        return;
    }
    ovix_dct_ops c;
    ovix_dct_init(0, &c);
    std::mt19937 rng(test_seed());
    const int16_t extremes[] = {-32768, -32767, -16384, -4080, -1, 0, 1, 4080, 16383, 32767};
    struct Form {
        ovix_dc_transform_fn fn, ref;
        const char *name;
    } forms[] = {{ovix_dct4x4dc_mmx, c.dct4x4dc, "ovix_dct4x4dc_mmx"},
                 {ovix_idct4x4dc_mmx, c.idct4x4dc, "ovix_idct4x4dc_mmx"}};
    auto check = [&](const int16_t in[16], const char *what) {
        for (auto [fn, ref, name] : forms) {
            int16_t want[16], got[18];
            memcpy(want, in, sizeof want);
            memcpy(got + 1, in, sizeof want);
            got[0] = got[17] = GUARD;
            ref(want);
            fn(got + 1);
            if (memcmp(got + 1, want, sizeof want) || got[0] != GUARD || got[17] != GUARD) {
                ADD_FAILURE() << name << " differs on " << what << ": "
                              << testing::PrintToString(std::vector<int16_t>(in, in + 16));
                return false;
            }
        }
        return true;
    };
    int16_t in[16];
    for (int iter = 0; iter < 100000; iter++) {
        for (int16_t &v : in)
            v = (int16_t)rng();
        if (!check(in, "random values"))
            return;
    }
    for (int iter = 0; iter < 20000; iter++) {
        for (int16_t &v : in)
            v = extremes[rng() % std::size(extremes)];
        if (!check(in, "extreme values"))
            return;
    }
    for (int16_t e : extremes) {
        std::fill(in, in + 16, e);
        if (!check(in, "a constant block"))
            return;
    }
    std::fill(in, in + 16, 4080);
    ovix_dct4x4dc_mmx(in);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(in[i], i ? 0 : 32640) << i;
}

// The SIMD 4x4 scans, the field one of the table and the frame one that the encoder calls
// directly, against the portable scan of their order, at every offset.
TEST(DctSimd, ScansEqualPortable) {
    const struct {
        const char *name;
        uint32_t cpu;
        int field;
        void (*fn)(int16_t *, const int16_t *);
    } cases[] = {
        {"ovix_zigzag_scan_4x4_field_mmxext", OVIX_CPU_MMXEXT, 1, ovix_zigzag_scan_4x4_field_mmxext},
        {"ovix_zigzag_scan_4x4_frame_ssse3", OVIX_CPU_SSSE3, 0, ovix_zigzag_scan_4x4_frame_ssse3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!cpu_has(c.cpu)) {
            ADD_FAILURE() << c.name << " not run: this processor lacks its instructions";
            continue;
        }
        ovix_zigzag_ops zz;
        ovix_zigzag_init(0, &zz, c.field);
        std::mt19937 rng(test_seed());
        for (int iter = 0; iter < 200; iter++) {
            alignas(16) int16_t coef[24], want[16], got[16 + 16];
            for (int16_t &v : coef)
                v = (int16_t)rng();
            std::fill(std::begin(got), std::end(got), GUARD);
            const int16_t *in = coef + iter % 8;
            int16_t *out = got + 1 + iter % 8;
            zz.scan_4x4(want, in);
            c.fn(out, in);
            ASSERT_EQ(0, memcmp(out, want, sizeof want)) << iter;
            for (int16_t *g = got; g < got + 32; g++) {
                if (g < out || g >= out + 16) {
                    ASSERT_EQ(*g, GUARD) << "wrote beside the levels";
                }
            }
            if (c.field)
                EXPECT_EQ(std::vector<int>(out + 2, out + 6), (std::vector<int>{in[4], in[2], in[3], in[5]}));
            else
                EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{in[0], in[4], in[1], in[2]}));
        }
    }
}

TEST(DctSimd, FrameLosslessScanEqualsPortable) {
    if (!cpu_has(OVIX_CPU_SSSE3)) {
        ADD_FAILURE() << "ovix_zigzag_sub_4x4_frame_ssse3 not run: this processor lacks SSSE3";
        return;
    }
    ovix_zigzag_ops zz;
    ovix_zigzag_init(0, &zz, 0);
    std::mt19937 rng(test_seed());
    static Planes p, ref;
    for (int pattern = 0; pattern < 4; pattern++)
        for (int offset = 0; offset < 64; offset++) {
            p.fill(pattern, rng);
            ref = p;
            const int enc = offset % 16, dec = (offset * 5) % 32;
            alignas(16) int16_t want[16], got[16];
            zz.sub_4x4(want, ref.fenc + enc, ref.fdec + dec);
            ovix_zigzag_sub_4x4_frame_ssse3(got, p.fenc + enc, p.fdec + dec);
            ASSERT_EQ(0, memcmp(got, want, sizeof want)) << "pattern " << pattern << " offset " << offset;
            ASSERT_EQ(0, memcmp(&p, &ref, sizeof p)) << "pattern " << pattern << " offset " << offset;
            for (int y = 0; y < 4; y++)
                ASSERT_EQ(0, memcmp(p.fdec + dec + y * REC_STRIDE, p.fenc + enc + y * ENC_STRIDE, 4))
                    << "the reconstruction becomes the source";
        }
}

// ---- Selection by the flag word ----
// The table each flag word must give, as the portable table with the listed slots replaced.
struct DctCase {
    uint32_t cpu;
    bool mmx, sse2_dct8, sse2_area;
};

ovix_dct_ops expected_dct(const DctCase &k) {
    ovix_dct_ops t;
    ovix_dct_init(0, &t);
    if (k.mmx) {
        t.sub4x4_dct = ovix_sub4x4_dct_mmx;
        t.sub8x8_dct = ovix_sub8x8_dct_mmx;
        t.sub16x16_dct = ovix_sub16x16_dct_mmx;
        t.add4x4_idct = ovix_add4x4_idct_mmx;
        t.add8x8_idct = ovix_add8x8_idct_mmx;
        t.add16x16_idct = ovix_add16x16_idct_mmx;
        t.dct4x4dc = ovix_dct4x4dc_mmx;
        t.idct4x4dc = ovix_idct4x4dc_mmx;
    }
    if (k.sse2_dct8) {
        t.sub8x8_dct8 = ovix_sub8x8_dct8_sse2;
        t.sub16x16_dct8 = ovix_sub16x16_dct8_sse2;
        t.add8x8_idct8 = ovix_add8x8_idct8_sse2;
        t.add16x16_idct8 = ovix_add16x16_idct8_sse2;
    }
    if (k.sse2_area) {
        t.sub8x8_dct = ovix_sub8x8_dct_sse2;
        t.sub16x16_dct = ovix_sub16x16_dct_sse2;
        t.add8x8_idct = ovix_add8x8_idct_sse2;
        t.add16x16_idct = ovix_add16x16_idct_sse2;
    }
    return t;
}

TEST(DctSelection, FlagWordsSelectTheirKernels) {
    const uint32_t MMX = OVIX_CPU_MMX, SSE2 = OVIX_CPU_SSE2, NOW = OVIX_CPU_3DNOW;
    const uint32_t full = MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | SSE2 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3 |
                          OVIX_CPU_SSE4 | OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;
    const DctCase cases[] = {
        {0, false, false, false},
        {MMX, true, false, false},
        {MMX | OVIX_CPU_MMXEXT, true, false, false},
        {MMX | NOW, true, false, false},
        {0xf, true, true, true},
        {0xf | NOW, true, true, false},
        {SSE2, false, true, true},  // the SSE2 steps without MMX: portable 4x4 and DC forms
        {SSE2 | NOW, false, true, false},
        {full, true, true, true},
        {full | NOW, true, true, false},
        {OVIX_CPU_SSSE3 | OVIX_CPU_SSE3 | OVIX_CPU_MMXEXT, false, false, false},
    };
    ovix_dct_ops portable;
    ovix_dct_init(0, &portable);
    for (const DctCase &k : cases) {
        ovix_dct_ops t, want = expected_dct(k);
        ovix_dct_init(k.cpu, &t);
        using fn = void (*)();
        const fn *got = (const fn *)&t, *exp = (const fn *)&want;
        for (size_t i = 0; i < sizeof t / sizeof(fn); i++)
            EXPECT_EQ(got[i], exp[i]) << "flags 0x" << std::hex << k.cpu << " slot " << std::dec << i;
        EXPECT_EQ(t.dct2x2dc, portable.dct2x2dc) << std::hex << k.cpu;
        EXPECT_EQ(t.idct2x2dc, portable.dct2x2dc) << std::hex << k.cpu;
    }
}

TEST(ZigzagSelection, FlagWordsSelectTheirKernels) {
    ovix_zigzag_ops frame, field;
    ovix_zigzag_init(0, &frame, 0);
    ovix_zigzag_init(0, &field, 1);
    struct Case {
        uint32_t cpu;
        int field;
        ovix_zigzag_ops want;
    } cases[] = {
        {0x3, 0, frame},
        {0x18f, 0, {frame.scan_8x8, frame.scan_4x4, ovix_zigzag_sub_4x4_frame_ssse3}},
        {OVIX_CPU_SSSE3, 0, {frame.scan_8x8, frame.scan_4x4, ovix_zigzag_sub_4x4_frame_ssse3}},
        {OVIX_CPU_MMXEXT, 1, {field.scan_8x8, ovix_zigzag_scan_4x4_field_mmxext, field.sub_4x4}},
        {0x18f, 1, {field.scan_8x8, ovix_zigzag_scan_4x4_field_mmxext, field.sub_4x4}},
        {OVIX_CPU_SSSE3 | OVIX_CPU_SSE2 | OVIX_CPU_MMX, 1, field},
        {0, 1, field},
    };
    for (const Case &c : cases) {
        ovix_zigzag_ops t;
        ovix_zigzag_init(c.cpu, &t, c.field);
        EXPECT_EQ(t.scan_8x8, c.want.scan_8x8) << std::hex << c.cpu << " field " << c.field;
        EXPECT_EQ(t.scan_4x4, c.want.scan_4x4) << std::hex << c.cpu << " field " << c.field;
        EXPECT_EQ(t.sub_4x4, c.want.sub_4x4) << std::hex << c.cpu << " field " << c.field;
    }
}

}  // namespace
