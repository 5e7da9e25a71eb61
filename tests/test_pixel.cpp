// Pixel comparison kernels: the metrics against their definitions, whole-plane SSD and SSIM,
// the candidate filters and the table fill.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/x86/pixel.h"

namespace {

// Sides of the block sizes, in the index order of the BLOCK_ constants: entry 0 is 16x16 and entry
// 6 is 4x4. W and H are read as pairs, so they must change together. The first four sizes have
// both sides divisible by 8, which is why the SA8D checks stop at i < 4.
const int W[7] = {16, 16, 8, 8, 8, 4, 4};
const int H[7] = {16, 8, 16, 8, 4, 8, 4};

// Two 64x64 test planes. With rows stored back to back at a pitch of 64, a test can add a small
// offset or choose a smaller pitch and still read inside the array.
struct Planes {
    static const int stride = 64;
    alignas(16) uint8_t a[64 * 64];
    alignas(16) uint8_t b[64 * 64];
    // Interleaves the draws for the two planes and keeps the low 8 bits of each. Changing the
    // order or number of draws changes the data of everything that uses the generator afterwards.
    void random(std::mt19937 &rng) {
        for (int i = 0; i < 64 * 64; i++) {
            a[i] = (uint8_t)rng();
            b[i] = (uint8_t)rng();
        }
    }
};

// The metrics from their matrix definitions: SATD and SA8D as |H * D * H^T| with the Hadamard
// matrix built by the Sylvester rule, summed over the sub-blocks of the block.
int hadamard_entry(int i, int j) {
    // The sign is the parity of the bits that i and j share: for 3 and 1 one bit is shared, giving
    // -1; for 3 and 3 two bits are shared, giving +1. The mask binds tighter than the conditional,
    // so the parity is what is tested.
    return __builtin_popcount(i & j) & 1 ? -1 : 1;
}

// Returns the raw sum of coefficient magnitudes, without the scaling of the metrics: callers halve
// it for SATD with n = 4 and use (sum + 2) >> 2 for SA8D with n = 8. Both w and h must be
// multiples of n, or the last sub-block reads beyond the block.
int64_t transform_abs_sum(const uint8_t *p1, int s1, const uint8_t *p2, int s2, int n, int w, int h) {
    int64_t total = 0;
    for (int by = 0; by < h; by += n)
        for (int bx = 0; bx < w; bx += n)
            for (int u = 0; u < n; u++)
                for (int v = 0; v < n; v++) {
                    // One coefficient (u, v) is computed directly as a double sum over the
                    // sub-block, n * n products each. This is slow, but it shares no butterfly
                    // steps with a fast kernel that could hide a common mistake.
                    int64_t c = 0;
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++)
                            c += hadamard_entry(u, y) * hadamard_entry(v, x) *
                                 (p1[(by + y) * s1 + bx + x] - p2[(by + y) * s2 + bx + x]);
                    // The magnitude is taken per coefficient, before adding, because coefficients
                    // of opposite sign would otherwise cancel.
                    total += c < 0 ? -c : c;
                }
    return total;
}

// Plain sum over the w x h block with independent pitches. The pixels promote to int before the
// subtraction, so a difference such as 0 - 255 is -255 and does not wrap.
int ref_sad(const uint8_t *p1, int s1, const uint8_t *p2, int s2, int w, int h) {
    int sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            sum += abs(p1[y * s1 + x] - p2[y * s2 + x]);
    return sum;
}

// The int total is enough for block-sized areas: a pixel adds at most 255 * 255 = 65025, so 33025
// pixels of largest difference still fit. The plane test also uses it, on areas up to 48 x 40 =
// 1920 pixels.
int ref_ssd(const uint8_t *p1, int s1, const uint8_t *p2, int s2, int w, int h) {
    int sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            sum += (p1[y * s1 + x] - p2[y * s2 + x]) * (p1[y * s1 + x] - p2[y * s2 + x]);
    return sum;
}

// GoogleTest builds a new fixture object for each test, so a test may overwrite table entries or
// planes without affecting the next one. The fixed seed makes each test's data repeatable.
class PixelTest : public testing::Test {
protected:
    ovix_pixel_ops pf;
    Planes buf;
    std::mt19937 rng{42};
    // A flag word of 0 asks for the table without CPU features, so tests on this fixture exercise
    // the portable kernels on whatever machine runs them.
    void SetUp() override { ovix_pixel_init(0, &pf); }
};

TEST_F(PixelTest, MetricsEqualTheirDefinitions) {
    for (int iter = 0; iter < 20; iter++) {
        buf.random(rng);
        // The first pitch cycles through 16, 32 and 48 while the second alternates between 17 and
        // 64. At 17 each row starts one byte further along than a multiple of 16, so a kernel that
        // mixed up the two pitches or assumed aligned rows would give a different sum.
        int s1 = 16 + 16 * (iter % 3), s2 = iter % 2 ? 64 : 17;
        const uint8_t *p1 = buf.a + iter % 7, *p2 = buf.b + iter % 5;
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(pf.sad[i](p1, s1, p2, s2), ref_sad(p1, s1, p2, s2, W[i], H[i])) << i;
            EXPECT_EQ(pf.ssd[i](p1, s1, p2, s2), ref_ssd(p1, s1, p2, s2, W[i], H[i])) << i;
            // The halving loses nothing: the 16 coefficients of a 4x4 block all have the parity of
            // its difference sum, so their magnitudes add up to an even number.
            EXPECT_EQ(pf.satd[i](p1, s1, p2, s2), transform_abs_sum(p1, s1, p2, s2, 4, W[i], H[i]) >> 1) << i;
            if (i < 4) {
                // The 64 coefficients of an 8x8 block also share one parity, so the total is even
                // but may be 4k + 2. The added 2 rounds that case up, and it is applied once to
                // the whole block, not per 8x8 part.
                EXPECT_EQ(pf.sa8d[i](p1, s1, p2, s2),
                          (transform_abs_sum(p1, s1, p2, s2, 8, W[i], H[i]) + 2) >> 2)
                    << i;
            }
        }
    }
}

// Uses inputs whose results can be worked out by hand, so the expected values do not depend on the
// reference functions above.
TEST_F(PixelTest, ExtremeBlocks) {
    memset(buf.a, 255, sizeof(buf.a));
    memset(buf.b, 0, sizeof(buf.b));
    for (int i = 0; i < 7; i++) {
        int n = W[i] * H[i];
        EXPECT_EQ(pf.sad[i](buf.a, 64, buf.b, 64), 255 * n);
        EXPECT_EQ(pf.ssd[i](buf.a, 64, buf.b, 64), 65025 * n);
        // A constant difference leaves one non-zero coefficient per 4x4 block, 255 * 16 = 4080,
        // which halves to 2040. A block of n pixels has n / 16 of them, so 16x16 gives 32640.
        EXPECT_EQ(pf.satd[i](buf.a, 64, buf.b, 64), 2040 * n / 16);
        // Swapping the operands negates the differences, and the result has to stay the same.
        EXPECT_EQ(pf.satd[i](buf.b, 64, buf.a, 64), 2040 * n / 16);
        if (i < 4) {
            // Each 8x8 part has the single coefficient 255 * 64 = 16320, and (16320 + 2) >> 2 =
            // 4080.
            EXPECT_EQ(pf.sa8d[i](buf.a, 64, buf.b, 64), 4080 * n / 64);
        }
        // Both metrics are sums of magnitudes, so a total of 0 proves that SAD and SATD of a plane
        // against itself are each 0.
        for (int j = 0; j < 7; j++)
            EXPECT_EQ(pf.sad[j](buf.a, 64, buf.a, 64) + pf.satd[j](buf.b, 64, buf.b, 64), 0);
    }
    // One pixel off by one: SATD 8 and SA8D (64 + 2) >> 2 wherever it lies.
    memset(buf.a, 100, sizeof(buf.a));
    memcpy(buf.b, buf.a, sizeof(buf.b));
    // Row 3, column 2 lies in the first 4x4 block, so even the smallest size covers the changed
    // pixel. It turns the 16 or 64 coefficients of its transform block into +1 or -1, and the rest
    // of the block adds 0.
    buf.b[3 * 64 + 2] = 101;
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(pf.satd[i](buf.a, 64, buf.b, 64), 8);
        if (i < 4) {
            EXPECT_EQ(pf.sa8d[i](buf.a, 64, buf.b, 64), 16);
        }
    }
}

// Shows that a 16x16 SA8D is not the sum of four rounded 8x8 results. The planes are built quarter
// by quarter so that the size of the gap is known in advance.
TEST_F(PixelTest, Sa8dRoundsTheWholeTotalOnce) {
    // Random +-1 quarters, drawn until exactly `twos` of them have a total of the form 4k + 2 and
    // the others of the form 4k: each 4k + 2 quarter loses a half in its own rounding.
    memset(buf.a, 128, sizeof(buf.a));
    for (int twos = 0; twos <= 4; twos += 2) {
        memcpy(buf.b, buf.a, sizeof(buf.b));
        for (int q = 0; q < 4; q++) {
            // Quarter q starts 8 rows down for q = 2 and 3 and 8 columns across for q = 1 and 3,
            // so q = 3 starts at 8 * 64 + 8 = 520.
            uint8_t *blk = buf.b + (q / 2) * 8 * 64 + (q % 2) * 8;
            for (int tries = 0;; tries++) {
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        blk[y * 64 + x] = (uint8_t)(128 + (int)(rng() % 3) - 1);
                // The offset of blk within buf.b locates the matching quarter in buf.a. The
                // unrounded total is needed here, because the kernel's result no longer shows the
                // remainder modulo 4.
                int64_t t = transform_abs_sum(buf.a + (blk - buf.b), 64, blk, 64, 8, 8, 8);
                bool want2 = q < twos;
                // The second condition makes a quarter wanted as 4k a true multiple of 4, not
                // merely something other than 4k + 2.
                if ((t % 4 == 2) == want2 && (want2 || t % 4 == 0))
                    break;
                // Bounds the redrawing: if no suitable quarter turns up, the test fails and
                // returns instead of looping forever.
                ASSERT_LT(tries, 10000);
            }
        }
        int sum_quarters = 0;
        for (int q = 0; q < 4; q++) {
            int off = (q / 2) * 8 * 64 + (q % 2) * 8;
            sum_quarters += pf.sa8d[BLOCK_8x8](buf.a + off, 64, buf.b + off, 64);
        }
        // Write the quarter totals as 4k or 4k + 2 and let K be the sum of the k. With twos = 2
        // the rounded quarters add up to K + 2, while the whole gives (4K + 4 + 2) >> 2 = K + 1.
        // With twos = 4 it is K + 4 against K + 2, so the gap is twos / 2.
        EXPECT_EQ(pf.sa8d[BLOCK_16x16](buf.a, 64, buf.b, 64), sum_quarters - twos / 2) << twos;
    }
}

// The x3 and x4 forms take one pitch, shared by the candidates, and write one score per candidate.
// Each score must equal the single-block kernel called with ENC_STRIDE for the source block.
TEST_F(PixelTest, MultiCandidateFormsEqualSingleCalls) {
    for (int iter = 0; iter < 10; iter++) {
        buf.random(rng);
        const uint8_t *fenc = buf.a;  // read at pitch ENC_STRIDE whatever the candidates' stride
        const uint8_t *cand[4] = {buf.b + 1, buf.b + 2 * 64 + 3, buf.b + 5 * 64, buf.b + 1};
        // Pitches 48 to 57 are mostly not multiples of 16, so the candidates' alignment changes
        // from row to row.
        int stride = 48 + iter;
        for (int i = 0; i < 7; i++) {
            int s3[3], s4[4];
            // Pairs the SAD and SATD tables at the same position f, so one loop body checks both
            // metrics against the matching single kernel.
            const ovix_pixel_cmp_x3_fn x3[2] = {pf.sad_x3[i], pf.satd_x3[i]};
            const ovix_pixel_cmp_x4_fn x4[2] = {pf.sad_x4[i], pf.satd_x4[i]};
            const ovix_pixel_cmp_fn one[2] = {pf.sad[i], pf.satd[i]};
            for (int f = 0; f < 2; f++) {
                x3[f](fenc, cand[0], cand[1], cand[2], stride, s3);
                x4[f](fenc, cand[0], cand[1], cand[2], cand[3], stride, s4);
                for (int k = 0; k < 4; k++) {
                    int expect = one[f](fenc, ENC_STRIDE, cand[k], stride);
                    if (k < 3) {
                        EXPECT_EQ(s3[k], expect);
                    }
                    EXPECT_EQ(s4[k], expect);
                }
                // Candidates 0 and 3 are the same pointer, so their scores have to agree even
                // though they come back in different slots.
                EXPECT_EQ(s4[0], s4[3]);
            }
        }
    }
}

// A pitch of 0 makes a kernel read the same row again and again, which lets a caller compare a
// block with a flat value held in a single 16-byte row. Kernels must therefore not treat a zero
// pitch as invalid.
TEST_F(PixelTest, StrideZeroRepeatsOneRow) {
    buf.random(rng);
    alignas(16) uint8_t flat[16];
    memset(flat, 128, sizeof(flat));
    for (int i : {BLOCK_16x16, BLOCK_8x8}) {
        // The same flat block written out in full, at a pitch of 16, gives the expected values. A
        // kernel that stepped past the 16 bytes of flat would read other memory and most likely
        // disagree.
        std::vector<uint8_t> rep(16 * 16, 128);
        EXPECT_EQ(pf.sad[i](buf.a, 64, flat, 0), pf.sad[i](buf.a, 64, rep.data(), 16));
        EXPECT_EQ(pf.ssd[i](buf.a, 64, flat, 0), pf.ssd[i](buf.a, 64, rep.data(), 16));
        EXPECT_EQ(pf.satd[i](buf.a, 64, flat, 0), pf.satd[i](buf.a, 64, rep.data(), 16));
    }
}

TEST_F(PixelTest, TableFillWithoutFeatures) {
    // SetUp has already filled the table, so it is overwritten with junk and filled again. An
    // entry that init skipped would then hold 0x55 bytes, which match neither a kernel nor null.
    memset(&pf, 0x55, sizeof(pf));
    ovix_pixel_init(0, &pf);
    EXPECT_EQ(pf.sad[BLOCK_16x16], ovix_pixel_sad_16x16);
    EXPECT_EQ(pf.ssd[BLOCK_4x4], ovix_pixel_ssd_4x4);
    EXPECT_EQ(pf.satd[BLOCK_8x4], ovix_pixel_satd_8x4);
    EXPECT_EQ(pf.sa8d[BLOCK_8x16], ovix_pixel_sa8d_8x16);
    EXPECT_EQ(pf.sad_x4[BLOCK_4x8], ovix_pixel_sad_x4_4x8);
    EXPECT_EQ(pf.satd_x3[BLOCK_16x8], ovix_pixel_satd_x3_16x8);
    // The number of terms in the filter follows the block shape: four for 16x16, two for the
    // oblong sizes and one for 8x8 and 4x4.
    EXPECT_EQ(pf.ads[BLOCK_16x16], ovix_pixel_ads4);
    for (int i : {BLOCK_16x8, BLOCK_8x16, BLOCK_8x4, BLOCK_4x8})
        EXPECT_EQ(pf.ads[i], ovix_pixel_ads2);
    for (int i : {BLOCK_8x8, BLOCK_4x4})
        EXPECT_EQ(pf.ads[i], ovix_pixel_ads1);
    for (int i = 0; i < 7; i++) {
        // These entries must come out as explicit nulls. A caller can then tell that no kernel has
        // been chosen for them, which leftover bytes would not show.
        EXPECT_EQ(pf.mode_cmp[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x3[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x4[i], nullptr);
    }
    EXPECT_EQ(pf.intra_satd_x3_16x16, nullptr);
    EXPECT_EQ(pf.intra_satd_x3_8x8c, nullptr);
    EXPECT_EQ(pf.intra_satd_x3_4x4, nullptr);
    EXPECT_EQ(pf.intra_sa8d_x3_8x8, nullptr);
    // For the two SSIM steps just their presence is checked here; the SSIM tests compare their
    // results.
    EXPECT_NE(pf.ssim_4x4x2_core, nullptr);
    EXPECT_NE(pf.ssim_end4, nullptr);
}

// SSIM over 8x8 windows on the 4-pixel grid, in double precision from the definition.
double ref_ssim(const uint8_t *p1, int s1, const uint8_t *p2, int s2, int width, int height) {
    // Counts whole 4x4 blocks, so leftover columns and rows are dropped. A window covers 2x2
    // blocks and moves by one, giving (w - 1) * (h - 1) windows: 23x13 has 5 x 3 blocks and 4 * 2
    // = 8 windows.
    int w = width / 4, h = height / 4;
    double total = 0;
    for (int wy = 0; wy < h - 1; wy++)
        for (int wx = 0; wx < w - 1; wx++) {
            double a = 0, b = 0, aa = 0, bb = 0, ab = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // Window (wx, wy) starts at pixel (4 * wx, 4 * wy), so neighbouring windows
                    // overlap by half.
                    double u = p1[(4 * wy + y) * s1 + 4 * wx + x], v = p2[(4 * wy + y) * s2 + 4 * wx + x];
                    a += u, b += v, aa += u * u, bb += v * v, ab += u * v;
                }
            // Multiplying the sums of squares and products by the 64 pixels of the window, instead
            // of dividing the means, keeps these terms whole numbers. For a constant window both
            // come out as 0.
            double vars = (aa + bb) * 64 - a * a - b * b, covar = ab * 64 - a * b;
            // The two added constants keep the divisor above zero. A window that is 0 in both
            // planes gives 416 * 235963 over the same product, which is 1.
            total += (2 * a * b + 416) * (2 * covar + 235963) / ((a * a + b * b + 416) * (vars + 235963));
        }
    // The mean needs at least one window, so both sides must be 8 or more; smaller planes are
    // checked separately against a fixed result.
    return total / ((w - 1) * (h - 1));
}

// The sizes include a plane with exactly one window (8x8), sides that are not multiples of 4
// (23x13 and 9x63) and the full 64x64 plane, whose last window ends on row and column 63.
TEST_F(PixelTest, SsimOfPlanes) {
    struct Case {
        int w, h;
    } cases[] = {{32, 28}, {20, 16}, {23, 13}, {64, 64}, {8, 8}, {9, 63}};
    for (const Case &c : cases) {
        buf.random(rng);
        // The second plane is the first plus noise from -20 to 20, clipped to the pixel range. Two
        // unrelated random planes would score near 0 and test the covariance term poorly.
        for (int i = 0; i < 64 * 64; i++)
            buf.b[i] = (uint8_t)ovix_clip3(buf.a[i] + (int)(rng() % 41) - 20, 0, 255);
        float got = ovix_pixel_ssim_wxh(&pf, buf.a, 64, buf.b, 64, c.w, c.h);
        EXPECT_NEAR(got, ref_ssim(buf.a, 64, buf.b, 64, c.w, c.h), 1e-5) << c.w << "x" << c.h;
        // Identical planes must give exactly 1, with no tolerance for rounding.
        EXPECT_EQ(ovix_pixel_ssim_wxh(&pf, buf.a, 64, buf.a, 64, c.w, c.h), 1.0f);
    }
}

// A side below 8 leaves fewer than two 4-pixel blocks, so there is no window to average. The
// result must then be 0, not the outcome of dividing by a window count of 0.
TEST_F(PixelTest, SsimWithoutWindowsIsZero) {
    buf.random(rng);
    for (auto wh : {std::pair<int, int>{7, 64}, {64, 7}, {0, 0}, {4, 4}})
        EXPECT_EQ(ovix_pixel_ssim_wxh(&pf, buf.a, 64, buf.b, 64, wh.first, wh.second), 0.0f);
}

// A table whose SSD entries count their calls shows which tiles the plane SSD uses.
int calls[7];
// The kernel signature has no room for a block index, so it is a template argument: each instance
// is a separate function that knows its own size and counter. It returns the true SSD, so
// replacing a table entry does not change the plane total.
template <int I>
int counting_ssd(const uint8_t *p1, int s1, const uint8_t *p2, int s2) {
    calls[I]++;
    return ref_ssd(p1, s1, p2, s2, W[I], H[I]);
}

// Checks both the total and which tiles produced it, because a wrong tile choice could still add
// up to the right sum.
TEST_F(PixelTest, PlaneSsdTiling) {
    buf.random(rng);
    // Just the three tile sizes under test are replaced; the table belongs to this test's fixture,
    // so nothing has to be restored.
    pf.ssd[BLOCK_16x16] = counting_ssd<BLOCK_16x16>;
    pf.ssd[BLOCK_8x16] = counting_ssd<BLOCK_8x16>;
    pf.ssd[BLOCK_8x8] = counting_ssd<BLOCK_8x8>;
    // Some rows worked through: 48x40 from an aligned start takes 3 * 2 tiles of 16x16, then 48 /
    // 8 = 6 tiles of 8x8 in the last 8 rows. Starting at offset 1, the 16 columns of a 21x19 plane
    // are covered by two 8x16 tiles instead of one 16x16. Planes narrower or lower than 8 use none
    // of the three.
    struct Case {
        int offset, w, h, n16x16, n8x16, n8x8;
    } cases[] = {
        {0, 21, 19, 1, 0, 0}, {1, 21, 19, 0, 2, 0}, {0, 48, 40, 6, 0, 6},
        {0, 7, 30, 0, 0, 0},  {0, 40, 7, 0, 0, 0},  {16, 33, 24, 2, 0, 4},
    };
    for (const Case &c : cases) {
        // The counters are global and keep counting from case to case, so they are cleared before
        // each call.
        memset(calls, 0, sizeof(calls));
        int64_t got = ovix_pixel_ssd_wxh(&pf, buf.a + c.offset, 64, buf.b, 64, c.w, c.h);
        // The comparison covers the full w x h area, so the edge pixels outside the tiles must be
        // included: for 21x19 these are 5 columns and 3 rows.
        EXPECT_EQ(got, ref_ssd(buf.a + c.offset, 64, buf.b, 64, c.w, c.h)) << c.w << "x" << c.h;
        EXPECT_EQ(calls[BLOCK_16x16], c.n16x16) << c.w << "x" << c.h;
        EXPECT_EQ(calls[BLOCK_8x16], c.n8x16) << c.w << "x" << c.h;
        EXPECT_EQ(calls[BLOCK_8x8], c.n8x8) << c.w << "x" << c.h;
    }
}

// Rebuilds the filter rule in plain code: a position's value is its cost plus the absolute
// differences between the dc terms and the sums at fixed offsets, and positions whose value is
// below the threshold are listed in rising order.
TEST(PixelAds, FiltersListCandidatesBelowTheThreshold) {
    std::mt19937 rng(7);
    const int delta = 40;
    std::vector<uint16_t> sums(200), cost(64);
    for (int iter = 0; iter < 50; iter++) {
        for (auto &s : sums)
            s = (uint16_t)(rng() % 16321);
        for (size_t i = 0; i < cost.size(); i++)
            cost[i] = (uint16_t)(10 * i);
        alignas(16) int dc[4];
        for (int &d : dc)
            d = (int)(rng() % 16321);
        // Widths run from 0 to 39, including ones that are not multiples of 4, which the portable
        // filters must accept. The furthest sum read is 38 + 40 + 8 = 86, well inside the 200
        // entries.
        int width = (int)(rng() % 40);
        int thresh = 1 + (int)(rng() % 40000);
        const int terms[3] = {4, 2, 1};
        const ovix_pixel_ads_fn fn[3] = {ovix_pixel_ads4, ovix_pixel_ads2, ovix_pixel_ads1};
        for (int f = 0; f < 3; f++) {
            // With delta 40 the four-term filter reads sums at i, i + 8, i + 40 and i + 48, the
            // two-term filter at i and i + 40, and the one-term filter at i alone. The second
            // offset is the one that depends on the filter.
            const int off[4] = {0, terms[f] == 4 ? 8 : delta, delta, delta + 8};
            std::vector<int16_t> expect;
            for (int i = 0; i < width; i++) {
                int v = cost[i];
                for (int k = 0; k < terms[f]; k++)
                    v += abs(dc[k] - sums[i + off[k]]);
                if (v < thresh)
                    expect.push_back((int16_t)i);
            }
            // The extra element keeps the buffer non-empty when width is 0. Cutting it to the
            // returned count makes the comparison cover the count, the positions and their order
            // at once.
            std::vector<int16_t> mvs(width + 1, -1);
            int n = fn[f](dc, sums.data(), delta, cost.data(), mvs.data(), width, thresh);
            mvs.resize(n);
            EXPECT_EQ(mvs, expect);
        }
    }
}

// The sums equal the dc terms, so a position's value is just its cost: 0 everywhere except 5 at
// position 3. That isolates the comparison with the threshold.
TEST(PixelAds, ThresholdIsStrict) {
    std::vector<uint16_t> sums(64, 100), cost(16, 0);
    alignas(16) int dc[4] = {100, 100, 100, 100};
    cost[3] = 5;
    int16_t mvs[17];
    EXPECT_EQ(ovix_pixel_ads1(dc, sums.data(), 0, cost.data(), mvs, 0, 100), 0);
    // A threshold of 0 lists nothing, since even a value of 0 is not below it.
    EXPECT_EQ(ovix_pixel_ads1(dc, sums.data(), 0, cost.data(), mvs, 16, 0), 0);
    EXPECT_EQ(ovix_pixel_ads4(dc, sums.data(), 16, cost.data(), mvs, 16, 1), 15);  // all but the cost-5 one
    // At threshold 5 the position costing 5 is still left out, and at 6 it comes in, so the
    // comparison is strictly less-than.
    EXPECT_EQ(ovix_pixel_ads2(dc, sums.data(), 16, cost.data(), mvs, 16, 5), 15);
    EXPECT_EQ(ovix_pixel_ads2(dc, sums.data(), 16, cost.data(), mvs, 16, 6), 16);
    // The one-term filter must not use delta: 12345 would point far beyond the 64 sums.
    EXPECT_EQ(ovix_pixel_ads1(dc, sums.data(), 12345, cost.data(), mvs, 16, 6), 16);
}

}  // namespace

// SIMD forms against the portable kernels.
namespace {

// One row per SIMD kernel with the portable kernel it must match. The two flags record what the
// kernel demands of its arguments, so the shared test loop can avoid calls that would break an
// alignment requirement.
struct SimdCmp {
    const char *name;
    ovix_pixel_cmp_fn fn, ref;
    uint32_t cpu;  // flags the form needs
    // When set, the first block is passed at a 16-byte aligned address, and the call with swapped
    // operands is left out.
    bool aligned_enc;
    bool ref_stride16;  // split paths that need a reference stride multiple of 16
};

// Turns the function's name into the text shown in failure messages, so the message cannot drift
// from the kernel being tested.
#define CMP(name, ref, cpu, a, s) \
    { #name, name, ref, cpu, a, s }
// The 16-wide SSE2 SSD rows set both flags because they read both blocks aligned. The cache64
// SSSE3 rows set them too but still accept any start address for the second block; the test loop
// tells the two groups apart by function pointer.
const SimdCmp simd_cmps[] = {
    CMP(ovix_pixel_sad_16x16_mmxext, ovix_pixel_sad_16x16, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_16x8_mmxext, ovix_pixel_sad_16x8, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_8x16_mmxext, ovix_pixel_sad_8x16, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_8x8_mmxext, ovix_pixel_sad_8x8, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_8x4_mmxext, ovix_pixel_sad_8x4, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_4x8_mmxext, ovix_pixel_sad_4x8, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_4x4_mmxext, ovix_pixel_sad_4x4, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_16x16_sse2, ovix_pixel_sad_16x16, OVIX_CPU_SSE2, true, false),
    CMP(ovix_pixel_sad_16x8_sse2, ovix_pixel_sad_16x8, OVIX_CPU_SSE2, true, false),
    CMP(ovix_pixel_sad_16x16_sse3, ovix_pixel_sad_16x16, OVIX_CPU_SSE3, true, false),
    CMP(ovix_pixel_sad_16x8_sse3, ovix_pixel_sad_16x8, OVIX_CPU_SSE3, true, false),
    CMP(ovix_pixel_sad_8x16_cache64_mmxext, ovix_pixel_sad_8x16, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_8x8_cache64_mmxext, ovix_pixel_sad_8x8, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_8x4_cache64_mmxext, ovix_pixel_sad_8x4, OVIX_CPU_MMXEXT, false, false),
    CMP(ovix_pixel_sad_16x16_cache64_ssse3, ovix_pixel_sad_16x16, OVIX_CPU_SSSE3, true, true),
    CMP(ovix_pixel_sad_16x8_cache64_ssse3, ovix_pixel_sad_16x8, OVIX_CPU_SSSE3, true, true),
    CMP(ovix_pixel_ssd_16x16_mmx, ovix_pixel_ssd_16x16, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_16x8_mmx, ovix_pixel_ssd_16x8, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_8x16_mmx, ovix_pixel_ssd_8x16, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_8x8_mmx, ovix_pixel_ssd_8x8, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_8x4_mmx, ovix_pixel_ssd_8x4, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_4x8_mmx, ovix_pixel_ssd_4x8, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_4x4_mmx, ovix_pixel_ssd_4x4, OVIX_CPU_MMX, false, false),
    CMP(ovix_pixel_ssd_16x16_sse2, ovix_pixel_ssd_16x16, OVIX_CPU_SSE2, true, true),
    CMP(ovix_pixel_ssd_16x8_sse2, ovix_pixel_ssd_16x8, OVIX_CPU_SSE2, true, true),
    CMP(ovix_pixel_ssd_8x16_sse2, ovix_pixel_ssd_8x16, OVIX_CPU_SSE2, false, false),
    CMP(ovix_pixel_ssd_8x8_sse2, ovix_pixel_ssd_8x8, OVIX_CPU_SSE2, false, false),
    CMP(ovix_pixel_ssd_8x4_sse2, ovix_pixel_ssd_8x4, OVIX_CPU_SSE2, false, false),
};
#undef CMP

// Comparing with flags, rather than testing for non-zero, requires each bit of the word to be
// present when it holds more than one.
bool cpu_has(uint32_t flags) {
    return (ovix_cpu_detect() & flags) == flags;
}

// Buffers with patterns that reach the lane limits: random, 0 against 255, alternating extremes.
struct PatternPlanes {
    alignas(64) uint8_t enc[256 * 20];
    // The 64-byte alignment makes the offset added to ref equal to the position within a 64-byte
    // line. The tests depend on this to place a block across a line end on purpose.
    alignas(64) uint8_t ref[256 * 20 + 128];
    void fill(int pattern, std::mt19937 &rng) {
        // Pattern 1 gives the largest difference at each pixel, all of one sign. Pattern 2
        // alternates 0 and 255 in opposite phase, so at even relative offsets neighbouring
        // differences are +255 and -255.
        for (size_t i = 0; i < sizeof(enc); i++)
            enc[i] = pattern == 0 ? (uint8_t)rng() : pattern == 1 ? 0 : (i & 1 ? 255 : 0);
        for (size_t i = 0; i < sizeof(ref); i++)
            ref[i] = pattern == 0 ? (uint8_t)rng() : pattern == 1 ? 255 : (i & 1 ? 0 : 255);
    }
};

TEST(PixelSimd, SingleFormsEqualPortableAtEveryOffset) {
    std::mt19937 rng(99);
    // Static storage keeps about 10 KB of buffers off the stack and keeps their alignment; each
    // pattern refills them completely, so nothing carries over.
    static PatternPlanes p;
    for (const SimdCmp &c : simd_cmps) {
        if (!cpu_has(c.cpu)) {
            // A missing instruction set counts as a failure, so that a run cannot pass while
            // kernels went untested. The loop then moves on, because calling the kernel would
            // raise an illegal instruction.
            ADD_FAILURE() << c.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int pattern = 0; pattern < 3; pattern++) {
            p.fill(pattern, rng);
            for (int offset = 0; offset < 64; offset++)
                for (int stride2 : {16, 32, 64, 65, 100, 128, 192}) {
                    // Leaves out pitches 65 and 100 for these kernels, since they would change the
                    // alignment of the second block from row to row.
                    if (c.ref_stride16 && stride2 % 16)
                        continue;
                    for (int stride1 : {16, 32, 0}) {
                        // As 7 and 16 have no common factor, the start runs through all 16
                        // alignments as offset grows: 0, 7, 14, 5 and so on. Kernels that need an
                        // aligned first block get the buffer start, and pitches of 16, 32 or 0
                        // keep its rows aligned.
                        const uint8_t *enc = p.enc + (c.aligned_enc ? 0 : (offset * 7) % 16);
                        const uint8_t *ref = p.ref + offset;
                        // The remaining kernels with this flag are the aligned SSD forms, whose
                        // second block is rounded down to a multiple of 16: offset 23 becomes 16.
                        // The two cache64 SADs keep the raw offset, because crossing a line is
                        // what they must handle.
                        if (c.ref_stride16 && c.fn != ovix_pixel_sad_16x16_cache64_ssse3 &&
                            c.fn != ovix_pixel_sad_16x8_cache64_ssse3)
                            ref = p.ref + (offset & ~15);  // aligned 16-wide SSD reads both blocks aligned
                        ASSERT_EQ(c.fn(enc, stride1, ref, stride2), c.ref(enc, stride1, ref, stride2))
                            << c.name << " pattern " << pattern << " offset " << offset << " strides "
                            << stride1 << "," << stride2;
                        // The swapped call puts the arbitrary offset and pitch on the first
                        // operand, which is permitted just for kernels without an alignment demand
                        // there.
                        if (!c.aligned_enc) {
                            ASSERT_EQ(c.fn(ref, stride2, enc, stride1), c.ref(ref, stride2, enc, stride1))
                                << c.name << " swapped, offset " << offset;
                        }
                    }
                }
        }
    }
    // MMX registers share state with x87 floating point, so that state is released after the last
    // kernel call, before other code may use it.
    ovix_emms();
}

// One row covers the x3 and x4 forms of a size and instruction set. The reference is a
// single-block SAD, so the joint forms are checked candidate by candidate against independent
// calls.
struct SimdX {
    const char *name;
    ovix_pixel_cmp_x3_fn x3;
    ovix_pixel_cmp_x4_fn x4;
    ovix_pixel_cmp_fn ref;
    uint32_t cpu;
    bool ref_stride16;
};

// Pastes the size and instruction-set names into the function names, so a row cannot pair an x3
// form with an x4 form of another size. The quoted text serves the failure messages.
#define XN(size, isa, cpu, s)                                                                            \
    {                                                                                                    \
        "sad_x3/x4_" #size "_" #isa, ovix_pixel_sad_x3_##size##_##isa, ovix_pixel_sad_x4_##size##_##isa, \
            ovix_pixel_sad_##size, cpu, s                                                                \
    }
const SimdX simd_xs[] = {
    XN(16x16, mmxext, OVIX_CPU_MMXEXT, false),
    XN(16x8, mmxext, OVIX_CPU_MMXEXT, false),
    XN(8x16, mmxext, OVIX_CPU_MMXEXT, false),
    XN(8x8, mmxext, OVIX_CPU_MMXEXT, false),
    XN(8x4, mmxext, OVIX_CPU_MMXEXT, false),
    XN(4x8, mmxext, OVIX_CPU_MMXEXT, false),
    XN(4x4, mmxext, OVIX_CPU_MMXEXT, false),
    XN(16x16, sse2, OVIX_CPU_SSE2, false),
    XN(16x8, sse2, OVIX_CPU_SSE2, false),
    XN(16x16, sse3, OVIX_CPU_SSE3, false),
    XN(16x8, sse3, OVIX_CPU_SSE3, false),
    XN(8x16, cache64_mmxext, OVIX_CPU_MMXEXT, false),
    XN(8x8, cache64_mmxext, OVIX_CPU_MMXEXT, false),
    XN(16x16, cache64_ssse3, OVIX_CPU_SSSE3, true),
    XN(16x8, cache64_ssse3, OVIX_CPU_SSSE3, true),
};
#undef XN

TEST(PixelSimd, JointFormsEqualPortableSingleCalls) {
    std::mt19937 rng(5);
    static PatternPlanes p;
    for (const SimdX &c : simd_xs) {
        if (!cpu_has(c.cpu)) {
            ADD_FAILURE() << c.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int pattern = 0; pattern < 3; pattern++) {
            p.fill(pattern, rng);
            // Steps the first candidate through all 64 positions in a line while the others sit
            // elsewhere, so one call mixes candidates that cross a line end with ones that do not.
            for (int offset = 0; offset < 64; offset++)
                for (int stride : {32, 48, 64, 65, 128}) {
                    if (c.ref_stride16 && stride % 16)
                        continue;
                    // One candidate at the offset under test among others at fixed offsets.
                    const uint8_t *cand[4] = {p.ref + offset, p.ref + 3, p.ref + 16,
                                              p.ref + (offset + 17) % 64};
                    // The fourth candidate also moves, 17 bytes ahead of the first and wrapped at
                    // 64: offset 50 puts it at 67 % 64 = 3.
                    int s3[3], s4[4];
                    c.x3(p.enc, cand[0], cand[1], cand[2], stride, s3);
                    c.x4(p.enc, cand[0], cand[1], cand[2], cand[3], stride, s4);
                    for (int k = 0; k < 4; k++) {
                        // The joint forms have no pitch argument for the source block, so the
                        // single call has to use ENC_STRIDE to read the same rows.
                        int expect = c.ref(p.enc, ENC_STRIDE, cand[k], stride);
                        if (k < 3) {
                            ASSERT_EQ(s3[k], expect) << c.name << " offset " << offset << " candidate " << k;
                        }
                        ASSERT_EQ(s4[k], expect) << c.name << " offset " << offset << " candidate " << k;
                    }
                }
        }
    }
    ovix_emms();
}

TEST(PixelSimd, CacheSplitPathsAcrossTheLineEnd) {
    // Offsets on both sides of each boundary the split tests use; first rows at 57 with stride 32
    // alternate between two line offsets.
    std::mt19937 rng(8);
    static PatternPlanes p;
    p.fill(0, rng);
    // A block of 8 crosses a 64-byte line from offset 57 (57 + 7 = 64) and a block of 16 from
    // offset 49 (49 + 15 = 64). Offsets 56 and 48 are the last ones that fit.
    for (int offset : {48, 49, 55, 56, 57, 63}) {
        // With pitch 64 the rows all share one line offset, so they either all cross or none do.
        // With 32 or 96, a start at 57 moves to 57 + 32 = 89, which is offset 25 of the next line,
        // and then back to 57.
        for (int stride : {32, 64, 96}) {
            const uint8_t *ref = p.ref + offset;
            EXPECT_EQ(ovix_pixel_sad_8x16_cache64_mmxext(p.enc, 16, ref, stride),
                      ovix_pixel_sad_8x16(p.enc, 16, ref, stride));
            if (cpu_has(OVIX_CPU_SSSE3)) {
                EXPECT_EQ(ovix_pixel_sad_16x16_cache64_ssse3(p.enc, 16, ref, stride),
                          ovix_pixel_sad_16x16(p.enc, 16, ref, stride))
                    << offset << " " << stride;
            }
        }
    }
    ovix_emms();
}

}  // namespace

// SATD and SA8D forms against the portable kernels.
namespace {

// Like the SAD rows, but with the joint forms next to the single one. The SA8D rows have no joint
// forms and hold null there, which the test checks before calling.
struct SimdTransform {
    const char *name;
    ovix_pixel_cmp_fn fn, ref;
    ovix_pixel_cmp_x3_fn x3;
    ovix_pixel_cmp_x4_fn x4;
    uint32_t cpu;
};

// Fills a whole row from a size and an instruction set, and therefore needs all three forms,
// single, x3 and x4, to exist under the pasted names.
#define SATD(size, isa, cpu)                                                            \
    {                                                                                   \
        "satd_" #size "_" #isa, ovix_pixel_satd_##size##_##isa, ovix_pixel_satd_##size, \
            ovix_pixel_satd_x3_##size##_##isa, ovix_pixel_satd_x4_##size##_##isa, cpu   \
    }
#define SA8D(size, isa, cpu) \
    { "sa8d_" #size "_" #isa, ovix_pixel_sa8d_##size##_##isa, ovix_pixel_sa8d_##size, nullptr, nullptr, cpu }
const SimdTransform simd_transforms[] = {
    SATD(16x16, mmxext, OVIX_CPU_MMXEXT),     SATD(16x8, mmxext, OVIX_CPU_MMXEXT),
    SATD(8x16, mmxext, OVIX_CPU_MMXEXT),      SATD(8x8, mmxext, OVIX_CPU_MMXEXT),
    SATD(8x4, mmxext, OVIX_CPU_MMXEXT),       SATD(4x8, mmxext, OVIX_CPU_MMXEXT),
    SATD(4x4, mmxext, OVIX_CPU_MMXEXT),       SATD(16x16, sse2, OVIX_CPU_SSE2),
    SATD(16x8, sse2, OVIX_CPU_SSE2),          SATD(8x16, sse2, OVIX_CPU_SSE2),
    SATD(8x8, sse2, OVIX_CPU_SSE2),           SATD(8x4, sse2, OVIX_CPU_SSE2),
    SATD(16x16, ssse3, OVIX_CPU_SSSE3),       SATD(16x8, ssse3, OVIX_CPU_SSSE3),
    SATD(8x16, ssse3, OVIX_CPU_SSSE3),        SATD(8x8, ssse3, OVIX_CPU_SSSE3),
    SATD(8x4, ssse3, OVIX_CPU_SSSE3),         SATD(4x8, ssse3, OVIX_CPU_SSSE3),
    SATD(4x4, ssse3, OVIX_CPU_SSSE3),         SATD(16x16, ssse3_phadd, OVIX_CPU_SSSE3),
    SATD(16x8, ssse3_phadd, OVIX_CPU_SSSE3),  SATD(8x16, ssse3_phadd, OVIX_CPU_SSSE3),
    SATD(8x8, ssse3_phadd, OVIX_CPU_SSSE3),   SATD(8x4, ssse3_phadd, OVIX_CPU_SSSE3),
    SA8D(16x16, sse2, OVIX_CPU_SSE2),         SA8D(8x8, sse2, OVIX_CPU_SSE2),
    SA8D(16x16, ssse3, OVIX_CPU_SSSE3),       SA8D(8x8, ssse3, OVIX_CPU_SSSE3),
    SA8D(16x16, ssse3_phadd, OVIX_CPU_SSSE3), SA8D(8x8, ssse3_phadd, OVIX_CPU_SSSE3),
};
#undef SATD
#undef SA8D

// Difference patterns of +-255 that reach the largest coefficient sums: a Hadamard matrix of
// signs gives all 4x4 (or 8x8) coefficients one magnitude; rows of seven + and one - put the
// largest sum into one vertical frequency.
void fill_extreme(uint8_t *a, uint8_t *b, int stride, int pattern) {
    // Writes just the 16x16 area at the given pitch and leaves the rest of both buffers as it was,
    // so callers must read it back with the same pitch.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // Patterns 1 and 2 use the parity rule of hadamard_entry on the position within a 4x4
            // or 8x8 block. Pattern 0 puts all the energy into the constant coefficient, and
            // pattern 3 makes the last column of each group of eight negative.
            bool plus = pattern == 0   ? true
                        : pattern == 1 ? !(__builtin_popcount((x & 3) & (y & 3)) & 1)
                        : pattern == 2 ? !(__builtin_popcount((x & 7) & (y & 7)) & 1)
                                       : (x & 7) != 7;
            // Plus gives a difference of +255 and minus gives -255, so each pixel differs by the
            // full range and just the sign varies.
            a[y * stride + x] = plus ? 255 : 0;
            b[y * stride + x] = plus ? 0 : 255;
        }
}

TEST(PixelSimd, TransformsEqualPortable) {
    std::mt19937 rng(3);
    static PatternPlanes p;
    for (const SimdTransform &c : simd_transforms) {
        if (!cpu_has(c.cpu)) {
            ADD_FAILURE() << c.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int pattern = 0; pattern < 4; pattern++) {
            fill_extreme(p.enc, p.ref, 64, pattern);
            EXPECT_EQ(c.fn(p.enc, 64, p.ref, 64), c.ref(p.enc, 64, p.ref, 64))
                << c.name << " pattern " << pattern;
            // Exchanging the blocks flips the sign of each coefficient, which tests the other end
            // of the signed 16-bit range.
            EXPECT_EQ(c.fn(p.ref, 64, p.enc, 64), c.ref(p.ref, 64, p.enc, 64))
                << c.name << " pattern " << pattern;
        }
        // The loop counter doubles as the fill pattern: random, 0 against 255, then alternating.
        for (int iter = 0; iter < 3; iter++) {
            p.fill(iter, rng);
            for (int offset = 0; offset < 64; offset++)
                for (int stride : {16, 33, 64, 0}) {
                    const uint8_t *enc = p.enc + offset % 16, *ref = p.ref + offset;
                    ASSERT_EQ(c.fn(enc, 16, ref, stride), c.ref(enc, 16, ref, stride))
                        << c.name << " offset " << offset << " stride " << stride;
                }
            // The first and last candidates are the same address, and offset 70 starts in the
            // second 64-byte line, so the joint forms see different alignments together.
            if (c.x3) {
                const uint8_t *cand[4] = {p.ref + 1, p.ref + 70, p.ref + 7, p.ref + 1};
                int s3[3], s4[4];
                c.x3(p.enc, cand[0], cand[1], cand[2], 64, s3);
                c.x4(p.enc, cand[0], cand[1], cand[2], cand[3], 64, s4);
                for (int k = 0; k < 4; k++) {
                    int expect = c.ref(p.enc, ENC_STRIDE, cand[k], 64);
                    if (k < 3) {
                        EXPECT_EQ(s3[k], expect) << c.name;
                    }
                    EXPECT_EQ(s4[k], expect) << c.name;
                }
            }
        }
    }
    ovix_emms();
}

// Pins the portable kernels to totals worked out by hand, which shows that the patterns really
// reach the limits the SIMD comparisons are meant to cover.
TEST(PixelSimd, TransformExtremesReachTheirBounds) {
    static PatternPlanes p;
    fill_extreme(p.enc, p.ref, 64, 1);
    // With pattern 1 each 4x4 coefficient has magnitude 255 * 4 = 1020. Sixteen of them halved
    // give 8160 per 4x4 block, and the 16 blocks add up to 130560, which no longer fits in 16
    // bits.
    EXPECT_EQ(ovix_pixel_satd_16x16(p.enc, 64, p.ref, 64), 2 * 65280);
    EXPECT_EQ(ovix_pixel_satd_8x16(p.enc, 64, p.ref, 64), 65280);
    fill_extreme(p.enc, p.ref, 64, 2);
    // With pattern 2 each of the 64 coefficients has magnitude 255 * 8 = 2040, so the total is
    // 130560 and a quarter of it is 32640.
    EXPECT_EQ(ovix_pixel_sa8d_8x8(p.enc, 64, p.ref, 64), 32640);
    EXPECT_EQ(ovix_pixel_sa8d_16x16(p.enc, 64, p.ref, 64), 4 * 32640);
    fill_extreme(p.enc, p.ref, 64, 3);
    // A row of seven +255 and one -255 has a constant term of 1530 and seven terms of magnitude
    // 510. Summed over eight equal rows this makes 12240 + 7 * 4080 = 40800, and a quarter of it
    // is 10200.
    EXPECT_EQ(ovix_pixel_sa8d_8x8(p.enc, 64, p.ref, 64), 5 * 2040);
    EXPECT_EQ(ovix_pixel_sa8d_16x16(p.enc, 64, p.ref, 64), 20 * 2040);
}

}  // namespace

// SIMD candidate filters and SSIM steps.
namespace {

// Pairs a SIMD filter with the portable one that uses the same number of terms; the two share a
// signature, so one call pattern serves both.
struct SimdAds {
    const char *name;
    ovix_pixel_ads_fn fn, ref;
    uint32_t cpu;
};
const SimdAds simd_ads[] = {
    {"ads4_mmxext", ovix_pixel_ads4_mmxext, ovix_pixel_ads4, OVIX_CPU_MMXEXT},
    {"ads2_mmxext", ovix_pixel_ads2_mmxext, ovix_pixel_ads2, OVIX_CPU_MMXEXT},
    {"ads1_mmxext", ovix_pixel_ads1_mmxext, ovix_pixel_ads1, OVIX_CPU_MMXEXT},
    {"ads4_sse2", ovix_pixel_ads4_sse2, ovix_pixel_ads4, OVIX_CPU_SSE2},
    {"ads2_sse2", ovix_pixel_ads2_sse2, ovix_pixel_ads2, OVIX_CPU_SSE2},
    {"ads1_sse2", ovix_pixel_ads1_sse2, ovix_pixel_ads1, OVIX_CPU_SSE2},
    {"ads4_ssse3", ovix_pixel_ads4_ssse3, ovix_pixel_ads4, OVIX_CPU_SSSE3},
    {"ads2_ssse3", ovix_pixel_ads2_ssse3, ovix_pixel_ads2, OVIX_CPU_SSSE3},
    {"ads1_ssse3", ovix_pixel_ads1_ssse3, ovix_pixel_ads1, OVIX_CPU_SSSE3},
};

TEST(PixelSimd, CandidateFiltersEqualPortable) {
    std::mt19937 rng(11);
    const int delta = 48;
    for (const SimdAds &c : simd_ads) {
        if (!cpu_has(c.cpu)) {
            ADD_FAILURE() << c.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int iter = 0; iter < 300; iter++) {
            // Sums and costs readable a whole step (16) past the row.
            std::vector<uint16_t> sums(delta + 8 + 64 + 16), cost(64 + 16);
            // Two thirds of the rounds draw sums from a wide range, where few positions pass a
            // small threshold. The range of 64 keeps the differences low, so many positions pass
            // and the writing of long lists is tested as well.
            int range = iter % 3 == 0 ? 16384 : iter % 3 == 1 ? 16321 : 64;
            for (auto &s : sums)
                s = (uint16_t)(rng() % range);
            // Odd rounds use a steadily rising cost and even rounds a random one below 300.
            for (size_t i = 0; i < cost.size(); i++)
                cost[i] = (uint16_t)(iter % 2 ? 10 * i : rng() % 300);
            alignas(16) int dc[4];
            for (int &d : dc)
                d = (int)(rng() % range);
            // The SIMD filters are called with widths that are multiples of 4, unlike the portable
            // test, which also uses other widths. Width 0 must give an empty list.
            int width = 4 * (int)(rng() % 17);  // 0..64, multiples of 4 (28 among them)
            // Every fifth round uses 65535, the largest unsigned 16-bit value, to test the
            // comparison at the top of its range.
            int thresh = iter % 5 == 0 ? 65535 : 1 + (int)(rng() % 16383);
            std::vector<int16_t> got(width + 1), expect(width + 1);
            int n = c.fn(dc, sums.data(), delta, cost.data(), got.data(), width, thresh);
            int m = c.ref(dc, sums.data(), delta, cost.data(), expect.data(), width, thresh);
            ASSERT_EQ(n, m) << c.name << " width " << width << " thresh " << thresh;
            // Just the entries covered by the count are compared; what a filter leaves in the
            // buffer after them is not part of its result.
            for (int i = 0; i < n; i++)
                ASSERT_EQ(got[i], expect[i]) << c.name << " entry " << i;
        }
    }
}

TEST(PixelSimd, CandidateFilterSaturation) {
    // An ads4 value of 65280 plus a cost of 255 saturates and is never listed; with a cost of 1
    // both forms list it exactly from a threshold of 65282.
    std::vector<uint16_t> sums(128, 16320), cost(32, 255);
    alignas(16) int dc[4] = {0, 0, 0, 0};
    int16_t mvs[33];
    // With a cost of 255 the value is 4 * 16320 + 255 = 65535. As none of these thresholds is
    // above that, arithmetic that stops at 65535 and plain int arithmetic both list nothing.
    for (int thresh : {65535, 65281, 65282}) {
        EXPECT_EQ(ovix_pixel_ads4_sse2(dc, sums.data(), 16, cost.data(), mvs, 8, thresh), 0);
        EXPECT_EQ(ovix_pixel_ads4(dc, sums.data(), 16, cost.data(), mvs, 8, thresh), 0);
    }
    std::fill(cost.begin(), cost.end(), 1);
    for (int thresh : {65281, 65282, 65535}) {
        // With a cost of 1 the value is 65281, so threshold 65281 still excludes it and 65282
        // admits all 8 positions.
        int expect = thresh >= 65282 ? 8 : 0;
        EXPECT_EQ(ovix_pixel_ads4(dc, sums.data(), 16, cost.data(), mvs, 8, thresh), expect);
        EXPECT_EQ(ovix_pixel_ads4_mmxext(dc, sums.data(), 16, cost.data(), mvs, 8, thresh), expect);
        EXPECT_EQ(ovix_pixel_ads4_sse2(dc, sums.data(), 16, cost.data(), mvs, 8, thresh), expect);
    }
}

TEST(PixelSimd, SsimStepsEqualPortable) {
    std::mt19937 rng(21);
    static PatternPlanes p;
    // Holds the portable SSIM steps, taken from a table filled without CPU features.
    ovix_pixel_ops c;
    ovix_pixel_init(0, &c);
    for (int pattern = 0; pattern < 3; pattern++) {
        p.fill(pattern, rng);
        for (int offset = 0; offset < 16; offset++) {
            // One call yields four sums for each of two neighbouring 4x4 blocks. They are
            // integers, so the two forms must agree bit for bit.
            int a[2][4], b[2][4];
            c.ssim_4x4x2_core(p.enc + offset, 64, p.ref + 3 * offset, 33, a);
            ovix_pixel_ssim_4x4x2_core_sse2(p.enc + offset, 64, p.ref + 3 * offset, 33, b);
            ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << offset;
        }
    }
    // Block sums of real, similar planes: each window's term lies in [-1, 1].
    for (int iter = 0; iter < 200; iter++) {
        p.fill(0, rng);
        // The noise grows with the round: at iter % 64 = 0 the planes are equal, and at 63 the
        // noise spans -31 to 32 before clipping.
        for (size_t i = 0; i < sizeof(p.enc); i++)
            p.ref[i] = (uint8_t)ovix_clip3(p.enc[i] + (int)(rng() % (1 + iter % 64)) - iter % 64 / 2, 0, 255);
        // Two rows of block sums, the second taken four pixel rows lower. Four windows span five
        // blocks across, and because the sums are produced in pairs, six are filled.
        alignas(16) int s0[6][4], s1[6][4];
        for (int x = 0; x < 6; x += 2) {
            c.ssim_4x4x2_core(p.enc + 4 * x, 64, p.ref + 4 * x, 64, &s0[x]);
            c.ssim_4x4x2_core(p.enc + 4 * x + 4 * 64, 64, p.ref + 4 * x + 4 * 64, 64, &s1[x]);
        }
        for (int width = 1; width <= 4; width++) {
            float ref = c.ssim_end4(s0, s1, width), got = ovix_pixel_ssim_end4_sse2(s0, s1, width);
            // One or two float terms add to the same result in either order. From three on,
            // rounding depends on the order of addition, so a small tolerance is allowed.
            if (width <= 2) {
                ASSERT_EQ(got, ref) << width;
            } else {
                ASSERT_NEAR(got, ref, 1e-6) << width;
            }
        }
    }
}

}  // namespace

// Intra three-mode scorers against predicting each mode and measuring it.
namespace {

// Holds a source block and a reconstruction buffer, plus portable predictors for each block type.
// A scorer's three results can then be compared with predicting each mode and measuring it
// separately.
class IntraScorers : public testing::Test {
protected:
    alignas(16) uint8_t fenc[16 * ENC_STRIDE];
    alignas(16) uint8_t fdec[27 * REC_STRIDE];
    ovix_predict_fn p16[7], p8c[7], p4[12];
    ovix_predict8x8_fn p8[12];
    std::mt19937 rng{77};
    void SetUp() override {
        ovix_predict_16x16_init(0, p16);
        ovix_predict_8x8c_init(0, p8c);
        ovix_predict_4x4_init(0, p4);
        ovix_predict_8x8_init(0, p8);
    }
    // Pattern 1 puts source pixels of 255 against neighbours of 0 for the largest differences.
    // Pattern 2 draws each byte as 0 or 255, and pattern 0 is fully random.
    void fill(int pattern) {
        for (auto &b : fenc)
            b = pattern == 0 ? (uint8_t)rng() : pattern == 1 ? 255 : (uint8_t)(rng() & 1 ? 255 : 0);
        for (auto &b : fdec)
            b = pattern == 0 ? (uint8_t)rng() : pattern == 1 ? 0 : (uint8_t)(rng() & 1 ? 255 : 0);
    }
    // Predicts into a copy of the reconstruction buffer and measures it, as the encoder would.
    int predicted(ovix_predict_fn pred, ovix_pixel_cmp_fn cmp, const uint8_t *src) {
        // The predictor writes its block in place, next to the neighbours it reads, so it gets a
        // private copy. Writing into fdec would spoil later modes and the check that scorers leave
        // it alone.
        alignas(16) uint8_t copy[sizeof(fdec)];
        memcpy(copy, fdec, sizeof(fdec));
        // Moves the block address into the copy by keeping its distance from the start of fdec, so
        // src must point into fdec.
        uint8_t *blk = copy + (src - fdec);
        pred(blk);
        return cmp(fenc, ENC_STRIDE, blk, REC_STRIDE);
    }
};

TEST_F(IntraScorers, EqualPredictionThenMetric) {
    struct Scorer {
        const char *name;
        ovix_intra_cmp_x3_fn fn;
        uint32_t cpu;
        int kind;  // 0: 16x16, 1: chroma, 2: 4x4
    } scorers[] = {
        {"16x16_mmxext", ovix_intra_satd_x3_16x16_mmxext, OVIX_CPU_MMXEXT, 0},
        {"8x8c_mmxext", ovix_intra_satd_x3_8x8c_mmxext, OVIX_CPU_MMXEXT, 1},
        {"4x4_mmxext", ovix_intra_satd_x3_4x4_mmxext, OVIX_CPU_MMXEXT, 2},
        {"16x16_ssse3", ovix_intra_satd_x3_16x16_ssse3, OVIX_CPU_SSSE3, 0},
        {"8x8c_ssse3", ovix_intra_satd_x3_8x8c_ssse3, OVIX_CPU_SSSE3, 1},
        {"4x4_ssse3", ovix_intra_satd_x3_4x4_ssse3, OVIX_CPU_SSSE3, 2},
    };
    for (const Scorer &s : scorers) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int iter = 0; iter < 60; iter++) {
            fill(iter % 3);
            // Starting two rows down keeps the neighbours inside the buffer: in column 0 the pixel
            // to the left is the last byte of the previous row, and the one above that lies in the
            // first row. The 4x4 case also shifts by 0, 4, 8 or 12 columns to vary the alignment.
            uint8_t *blk = fdec + 2 * REC_STRIDE + (s.kind == 2 ? 4 * (iter % 4) : 0);
            alignas(16) uint8_t before[sizeof(fdec)];
            memcpy(before, fdec, sizeof(fdec));
            int res[3];
            s.fn(fenc, blk, res);
            int expect[3];
            // The position in res is part of the contract: the 16x16 and 4x4 scorers return
            // vertical, horizontal, DC.
            if (s.kind == 0) {
                expect[0] = predicted(p16[PRED_16x16_V], ovix_pixel_satd_16x16, blk);
                expect[1] = predicted(p16[PRED_16x16_H], ovix_pixel_satd_16x16, blk);
                expect[2] = predicted(p16[PRED_16x16_DC], ovix_pixel_satd_16x16, blk);
            } else if (s.kind == 1) {
                // The chroma scorer reports its modes in another order, with DC first and vertical
                // last. Code that reads res by index has to respect this.
                expect[0] = predicted(p8c[PRED_8x8C_DC], ovix_pixel_satd_8x8, blk);
                expect[1] = predicted(p8c[PRED_8x8C_H], ovix_pixel_satd_8x8, blk);
                expect[2] = predicted(p8c[PRED_8x8C_V], ovix_pixel_satd_8x8, blk);
            } else {
                expect[0] = predicted(p4[PRED_4x4_V], ovix_pixel_satd_4x4, blk);
                expect[1] = predicted(p4[PRED_4x4_H], ovix_pixel_satd_4x4, blk);
                expect[2] = predicted(p4[PRED_4x4_DC], ovix_pixel_satd_4x4, blk);
            }
            for (int m = 0; m < 3; m++)
                ASSERT_EQ(res[m], expect[m]) << s.name << " mode " << m << " pattern " << iter % 3;
            // A scorer may read the neighbours but must leave the buffer byte for byte as it was.
            ASSERT_EQ(memcmp(before, fdec, sizeof(fdec)), 0) << s.name << " wrote the reconstruction";
        }
    }
    ovix_emms();
}

// The 8x8 luma scorers take their neighbours from a separate edge array instead of the
// reconstruction buffer, so the predictors here are given the same array.
TEST_F(IntraScorers, Sa8dEqualsPredictionThenMetric) {
    struct Scorer {
        const char *name;
        ovix_intra_sa8d_x3_fn fn;
        uint32_t cpu;
    } scorers[] = {{"sa8d_sse2", ovix_intra_sa8d_x3_8x8_sse2, OVIX_CPU_SSE2},
                   {"sa8d_ssse3", ovix_intra_sa8d_x3_8x8_ssse3, OVIX_CPU_SSSE3}};
    for (const Scorer &s : scorers) {
        if (!cpu_has(s.cpu)) {
            ADD_FAILURE() << s.name << " not run: this processor lacks its instructions";
            continue;
        }
        for (int iter = 0; iter < 60; iter++) {
            fill(iter % 3);
            alignas(16) uint8_t edge[33];
            for (auto &e : edge)
                e = iter % 3 == 1 ? 0 : (uint8_t)rng();
            alignas(16) uint8_t edge_before[33];
            memcpy(edge_before, edge, sizeof(edge));
            int res[3];
            s.fn(fenc, edge, res);
            // The 8x8 predictor table is indexed with the 4x4 mode constants, and the results come
            // in the order vertical, horizontal, DC.
            const int modes[3] = {PRED_4x4_V, PRED_4x4_H, PRED_4x4_DC};
            for (int m = 0; m < 3; m++) {
                alignas(16) uint8_t blk[8 * REC_STRIDE];
                p8[modes[m]](blk, edge);
                ASSERT_EQ(res[m], ovix_pixel_sa8d_8x8(fenc, ENC_STRIDE, blk, REC_STRIDE))
                    << s.name << " mode " << m;
            }
            ASSERT_EQ(memcmp(edge, edge_before, sizeof(edge)), 0);
        }
        // All 255 against neighbours of 0.
        memset(fenc, 255, sizeof(fenc));
        alignas(16) uint8_t edge[33] = {};
        int res[3];
        s.fn(fenc, edge, res);
        EXPECT_EQ(res[0], 4080);
        EXPECT_EQ(res[1], 4080);
        EXPECT_EQ(res[2], 4080);
    }
}

}  // namespace

// Selection by flag words, including words this machine cannot run.
namespace {

using Cmp7 = std::vector<ovix_pixel_cmp_fn>;
// Lists one family's kernels in table index order, 16x16 first and 4x4 last, so that entry i lines
// up with pf.sad[i] and its siblings. It needs a kernel for all seven sizes under the given
// suffix.
#define SIZES7(fam, isa)                                                                           \
    Cmp7 {                                                                                         \
        ovix_pixel_##fam##_16x16##isa, ovix_pixel_##fam##_16x8##isa, ovix_pixel_##fam##_8x16##isa, \
            ovix_pixel_##fam##_8x8##isa, ovix_pixel_##fam##_8x4##isa, ovix_pixel_##fam##_4x8##isa, \
            ovix_pixel_##fam##_4x4##isa                                                            \
    }
#define X3SIZES7(isa)                                                                           \
    std::vector<ovix_pixel_cmp_x3_fn> {                                                         \
        ovix_pixel_sad_x3_16x16##isa, ovix_pixel_sad_x3_16x8##isa, ovix_pixel_sad_x3_8x16##isa, \
            ovix_pixel_sad_x3_8x8##isa, ovix_pixel_sad_x3_8x4##isa, ovix_pixel_sad_x3_4x8##isa, \
            ovix_pixel_sad_x3_4x4##isa                                                          \
    }

// Takes the base list by value, so the caller's list stays as it was and can be the start of
// several variants. Each change names a table index and the kernel that replaces the entry there.
template <class T>
std::vector<T> splice(std::vector<T> base, const std::vector<std::pair<int, T>> &changes) {
    for (auto &c : changes)
        base[c.first] = c.second;
    return base;
}

// Fills tables for given flag words and compares the pointers. No selected kernel is called, which
// is why words that the running processor does not support can be tested too.
TEST(PixelSelection, FlagWordsSelectTheirKernels) {
    const Cmp7 sad_mmxext = SIZES7(sad, _mmxext), satd_mmxext = SIZES7(satd, _mmxext),
               ssd_mmx = SIZES7(ssd, _mmx), satd_ssse3 = SIZES7(satd, _ssse3);
    const Cmp7 ssd_sse2 = splice(ssd_mmx, {{0, ovix_pixel_ssd_16x16_sse2},
                                           {1, ovix_pixel_ssd_16x8_sse2},
                                           {2, ovix_pixel_ssd_8x16_sse2},
                                           {3, ovix_pixel_ssd_8x8_sse2},
                                           {4, ovix_pixel_ssd_8x4_sse2}});
    const Cmp7 satd_sse2 = splice(satd_mmxext, {{0, ovix_pixel_satd_16x16_sse2},
                                                {1, ovix_pixel_satd_16x8_sse2},
                                                {2, ovix_pixel_satd_8x16_sse2},
                                                {3, ovix_pixel_satd_8x8_sse2},
                                                {4, ovix_pixel_satd_8x4_sse2}});
    const Cmp7 satd_phadd = splice(satd_ssse3, {{0, ovix_pixel_satd_16x16_ssse3_phadd},
                                                {1, ovix_pixel_satd_16x8_ssse3_phadd},
                                                {2, ovix_pixel_satd_8x16_ssse3_phadd},
                                                {3, ovix_pixel_satd_8x8_ssse3_phadd},
                                                {4, ovix_pixel_satd_8x4_ssse3_phadd}});
    const Cmp7 sad_sse2 = splice(sad_mmxext, {{0, ovix_pixel_sad_16x16_sse2}, {1, ovix_pixel_sad_16x8_sse2}});
    // The split variant replaces the 8-wide entries with cache64 forms; the 16-wide ones stay SSE2
    // here, and the lists built from it replace them for SSE3 and SSSE3.
    const Cmp7 sad_split_mmx = {ovix_pixel_sad_16x16_sse2,          ovix_pixel_sad_16x8_sse2,
                                ovix_pixel_sad_8x16_cache64_mmxext, ovix_pixel_sad_8x8_cache64_mmxext,
                                ovix_pixel_sad_8x4_cache64_mmxext,  ovix_pixel_sad_4x8_mmxext,
                                ovix_pixel_sad_4x4_mmxext};
    const Cmp7 sad_sse3 =
        splice(sad_split_mmx, {{0, ovix_pixel_sad_16x16_sse3}, {1, ovix_pixel_sad_16x8_sse3}});
    const Cmp7 sad_ssse3 = splice(
        sad_split_mmx, {{0, ovix_pixel_sad_16x16_cache64_ssse3}, {1, ovix_pixel_sad_16x8_cache64_ssse3}});
    const auto x3_mmxext = X3SIZES7(_mmxext);
    const auto x3_sse2 =
        splice(x3_mmxext, {{0, ovix_pixel_sad_x3_16x16_sse2}, {1, ovix_pixel_sad_x3_16x8_sse2}});
    const auto x3_split = splice(
        x3_sse2, {{2, ovix_pixel_sad_x3_8x16_cache64_mmxext}, {3, ovix_pixel_sad_x3_8x8_cache64_mmxext}});
    const auto x3_sse3 =
        splice(x3_split, {{0, ovix_pixel_sad_x3_16x16_sse3}, {1, ovix_pixel_sad_x3_16x8_sse3}});
    const auto x3_ssse3 = splice(
        x3_split, {{0, ovix_pixel_sad_x3_16x16_cache64_ssse3}, {1, ovix_pixel_sad_x3_16x8_cache64_ssse3}});
    // The SA8D lists have four entries, and the 16x8 and 8x16 ones stay portable in each list.
    // Just 16x16 and 8x8 have SIMD forms.
    const Cmp7 sa8d_sse2 = {ovix_pixel_sa8d_16x16_sse2, ovix_pixel_sa8d_16x8, ovix_pixel_sa8d_8x16,
                            ovix_pixel_sa8d_8x8_sse2};
    const Cmp7 sa8d_ssse3 = {ovix_pixel_sa8d_16x16_ssse3, ovix_pixel_sa8d_16x8, ovix_pixel_sa8d_8x16,
                             ovix_pixel_sa8d_8x8_ssse3};
    const Cmp7 sa8d_phadd = {ovix_pixel_sa8d_16x16_ssse3_phadd, ovix_pixel_sa8d_16x8, ovix_pixel_sa8d_8x16,
                             ovix_pixel_sa8d_8x8_ssse3_phadd};
    const Cmp7 sa8d_c = {ovix_pixel_sa8d_16x16, ovix_pixel_sa8d_16x8, ovix_pixel_sa8d_8x16,
                         ovix_pixel_sa8d_8x8};
    using Ads = std::vector<ovix_pixel_ads_fn>;
    const Ads ads_mmxext = {ovix_pixel_ads4_mmxext, ovix_pixel_ads2_mmxext, ovix_pixel_ads1_mmxext};
    const Ads ads_sse2 = {ovix_pixel_ads4_sse2, ovix_pixel_ads2_sse2, ovix_pixel_ads1_sse2};
    const Ads ads_ssse3 = {ovix_pixel_ads4_ssse3, ovix_pixel_ads2_ssse3, ovix_pixel_ads1_ssse3};

    // The rows are best read in pairs. 0x1f adds one bit to 0xf and moves SAD, SATD and the
    // filters back to MMXEXT, while SSD, SA8D and SSIM stay on SSE2. 0xa0f and 0x60f differ in one
    // bit each way and select the same kernels. 0x118f takes the phadd transforms but keeps the
    // plain SSE2 SAD.
    struct Case {
        uint32_t cpu;
        Cmp7 sad;
        std::vector<ovix_pixel_cmp_x3_fn> sad_x3;
        Cmp7 ssd, satd, sa8d;
        Ads ads;
        bool ssim_sse2;
        ovix_intra_cmp_x3_fn intra16;
        ovix_intra_sa8d_x3_fn intra8;
    } cases[] = {
        {0x3, sad_mmxext, x3_mmxext, ssd_mmx, satd_mmxext, sa8d_c, ads_mmxext, false,
         ovix_intra_satd_x3_16x16_mmxext, nullptr},
        {0x1f, sad_mmxext, x3_mmxext, ssd_sse2, satd_mmxext, sa8d_sse2, ads_mmxext, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0xf, sad_sse2, x3_sse2, ssd_sse2, satd_sse2, sa8d_sse2, ads_sse2, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0xa0f, sad_split_mmx, x3_split, ssd_sse2, satd_sse2, sa8d_sse2, ads_sse2, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0x60f, sad_split_mmx, x3_split, ssd_sse2, satd_sse2, sa8d_sse2, ads_sse2, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0xa8f, sad_sse3, x3_sse3, ssd_sse2, satd_sse2, sa8d_sse2, ads_sse2, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0x8f, sad_sse2, x3_sse2, ssd_sse2, satd_sse2, sa8d_sse2, ads_sse2, true,
         ovix_intra_satd_x3_16x16_mmxext, ovix_intra_sa8d_x3_8x8_sse2},
        {0xb8f, sad_ssse3, x3_ssse3, ssd_sse2, satd_ssse3, sa8d_ssse3, ads_ssse3, true,
         ovix_intra_satd_x3_16x16_ssse3, ovix_intra_sa8d_x3_8x8_ssse3},
        {0x118f, sad_sse2, x3_sse2, ssd_sse2, satd_phadd, sa8d_phadd, ads_ssse3, true,
         ovix_intra_satd_x3_16x16_ssse3, ovix_intra_sa8d_x3_8x8_ssse3},
    };
    for (const Case &c : cases) {
        ovix_pixel_ops pf;
        ovix_pixel_init(c.cpu, &pf);
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(pf.sad[i], c.sad[i]) << std::hex << c.cpu << " sad " << i;
            EXPECT_EQ(pf.sad_x3[i], c.sad_x3[i]) << std::hex << c.cpu << " sad_x3 " << i;
            EXPECT_EQ(pf.ssd[i], c.ssd[i]) << std::hex << c.cpu << " ssd " << i;
            EXPECT_EQ(pf.satd[i], c.satd[i]) << std::hex << c.cpu << " satd " << i;
        }
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pf.sa8d[i], c.sa8d[i]) << std::hex << c.cpu << " sa8d " << i;
        EXPECT_EQ(pf.ads[BLOCK_16x16], c.ads[0]);
        EXPECT_EQ(pf.ads[BLOCK_16x8], c.ads[1]);
        EXPECT_EQ(pf.ads[BLOCK_8x8], c.ads[2]);
        // The filter follows the block shape whatever the instruction set: oblong sizes share the
        // two-term filter, and 4x4 shares the one-term filter with 8x8.
        for (int i : {BLOCK_8x16, BLOCK_8x4, BLOCK_4x8})
            EXPECT_EQ(pf.ads[i], c.ads[1]);
        EXPECT_EQ(pf.ads[BLOCK_4x4], c.ads[2]);
        EXPECT_EQ(pf.ssim_end4 == ovix_pixel_ssim_end4_sse2, c.ssim_sse2) << std::hex << c.cpu;
        EXPECT_EQ(pf.intra_satd_x3_16x16, c.intra16) << std::hex << c.cpu;
        EXPECT_EQ(pf.intra_sa8d_x3_8x8, c.intra8) << std::hex << c.cpu;
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(pf.mode_cmp[i], nullptr);
    }
    // SSE2 without MMXEXT still takes the SSE2 steps and keeps portable kernels elsewhere.
    ovix_pixel_ops pf;
    ovix_pixel_init(OVIX_CPU_MMX | OVIX_CPU_SSE2, &pf);
    EXPECT_EQ(pf.sad[BLOCK_16x16], ovix_pixel_sad_16x16_sse2);
    // Shows that each feature is tested on its own bit: having SSE2 does not imply the MMXEXT
    // kernels, so the 8-wide SAD falls back to portable code.
    EXPECT_EQ(pf.sad[BLOCK_8x8], ovix_pixel_sad_8x8);
    EXPECT_EQ(pf.satd[BLOCK_4x4], ovix_pixel_satd_4x4);
    EXPECT_EQ(pf.intra_satd_x3_4x4, nullptr);
    // SSE3 without the split flag changes nothing.
    ovix_pixel_ops a, b;
    ovix_pixel_init(0xf, &a);
    ovix_pixel_init(0x8f, &b);
    // Compares the whole tables as raw bytes, so one differing entry is enough to fail. This
    // relies on init writing each field, because a field left unset would compare whatever was on
    // the stack.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}
#undef SIZES7
#undef X3SIZES7

}  // namespace
