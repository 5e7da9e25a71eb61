// Motion compensation against the H.264 interpolation (8.4.2.2.1 luma, 8.4.2.2.2 chroma) and
// weighted sample prediction (8.4.2.3) equations, written here from the standard, on planes padded
// as frames pad them; every destination sits in a sentinel-filled buffer so that a byte written
// outside its block shows up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "common/common.h"

namespace {

// The seed of every random test: OVIX_TEST_SEED, or a fixed default.
uint32_t test_seed() {
    static const uint32_t seed = [] {
        const char *s = getenv("OVIX_TEST_SEED");
        const uint32_t v = s ? (uint32_t)strtoul(s, nullptr, 10) : 20240531u;
        printf("test_mc: random seed %u (set OVIX_TEST_SEED to repeat another)\n", v);
        return v;
    }();
    return seed;
}

const uint8_t SENTINEL = 0xcd;

int clip1(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// A 16-byte aligned block from the library's allocator.
class Buffer {
public:
    explicit Buffer(size_t n) : p_((uint8_t *)ovix_malloc((int)n)), n_(n) { assert(p_); }
    ~Buffer() { ovix_free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data() const { return p_; }
    size_t size() const { return n_; }
    void fill(uint8_t v) { memset(p_, v, n_); }

private:
    uint8_t *p_;
    size_t n_;
};

// A plane of width x height samples with `margin` samples (a multiple of 16) on every side.
struct Plane {
    int width, height, margin, stride;
    Buffer buf;
    Plane(int w, int h, int m)
        : width(w), height(h), margin(m), stride((w + 2 * m + 15) & ~15), buf((size_t)stride * (h + 2 * m)) {}
    uint8_t *at(int x, int y) const { return buf.data() + (ptrdiff_t)(y + margin) * stride + margin + x; }
};

// A picture; outside it a sample is the one at the nearest position inside (the clamped
// coordinates of the standard's reference sample arrays).
struct Picture {
    int width, height;
    std::vector<uint8_t> s;
    Picture(int w, int h, std::mt19937 &rng) : width(w), height(h), s((size_t)w * h) {
        for (uint8_t &v : s)
            v = (uint8_t)rng();
    }
    int at(int x, int y) const {
        x = x < 0 ? 0 : x >= width ? width - 1 : x;
        y = y < 0 ? 0 : y >= height ? height - 1 : y;
        return s[(size_t)y * width + x];
    }
    // The picture stored as a frame stores it: every sample of the plane outside the picture,
    // border and margin alike, repeats the nearest edge sample.
    void store_padded(const Plane &p) const {
        for (int y = -p.margin; y < p.height + p.margin; y++)
            for (int x = -p.margin; x < p.stride - p.margin; x++)
                *p.at(x, y) = (uint8_t)at(x, y);
    }
};

// Checks that the w x h block at `block` (rows `stride` apart) holds want(x, y) and that every
// other byte of buf kept the sentinel.
template <typename Want>
testing::AssertionResult block_is(const Buffer &buf, const uint8_t *block, int stride, int w, int h,
                                  Want want) {
    const ptrdiff_t base = block - buf.data();
    for (size_t i = 0; i < buf.size(); i++) {
        const ptrdiff_t rel = (ptrdiff_t)i - base;
        const ptrdiff_t y = rel >= 0 ? rel / stride : -1, x = rel >= 0 ? rel % stride : -1;
        if (y >= 0 && y < h && x < w) {
            const int expect = want((int)x, (int)y);
            if (buf.data()[i] != expect)
                return testing::AssertionFailure() << "sample (" << x << ", " << y << ") is "
                                                   << (int)buf.data()[i] << ", want " << expect;
        } else if (buf.data()[i] != SENTINEL) {
            return testing::AssertionFailure() << "byte " << rel << " from the block written";
        }
    }
    return testing::AssertionSuccess();
}

// A destination block 16-byte aligned inside a sentinel-filled buffer.
struct Dest {
    static constexpr int stride = 64;
    Buffer buf{(size_t)stride * 40};
    uint8_t *block() const { return buf.data() + 4 * stride + 16; }
};

// ---- Quarter-pel luma, 8.4.2.2.1 ----

int tap6(int e, int f, int g, int h, int i, int j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// The luma sample at quarter position (xf, yf) right of and below the full sample G at (x, y),
// by equations 8-241 to 8-261 with the sample names of the standard's figure 8-4.
int luma_sample(const Picture &p, int x, int y, int xf, int yf) {
    // b1 lies between (xx, yy) and (xx + 1, yy); h1 between (xx, yy) and (xx, yy + 1).
    auto b1 = [&](int xx, int yy) {
        return tap6(p.at(xx - 2, yy), p.at(xx - 1, yy), p.at(xx, yy), p.at(xx + 1, yy), p.at(xx + 2, yy),
                    p.at(xx + 3, yy));
    };
    auto h1 = [&](int xx, int yy) {
        return tap6(p.at(xx, yy - 2), p.at(xx, yy - 1), p.at(xx, yy), p.at(xx, yy + 1), p.at(xx, yy + 2),
                    p.at(xx, yy + 3));
    };
    const int G = p.at(x, y), H = p.at(x + 1, y), M = p.at(x, y + 1);
    const int b = clip1((b1(x, y) + 16) >> 5);
    const int h = clip1((h1(x, y) + 16) >> 5);
    const int m = clip1((h1(x + 1, y) + 16) >> 5);
    const int s = clip1((b1(x, y + 1) + 16) >> 5);
    // j1 from the b1 column (aa, bb, b1, s1, gg, hh), the form the library does not use.
    const int j1 = tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
    const int j = clip1((j1 + 512) >> 10);
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    // Table 8-12 by yFracL, then xFracL.
    const int by_position[4][4] = {
        {G, avg(G, b) /* a */, b, avg(H, b) /* c */},
        {avg(G, h) /* d */, avg(b, h) /* e */, avg(b, j) /* f */, avg(b, m) /* g */},
        {h, avg(h, j) /* i */, j, avg(j, m) /* k */},
        {avg(M, h) /* n */, avg(h, s) /* p */, avg(j, s) /* q */, avg(m, s) /* r */},
    };
    return by_position[yf][xf];
}

struct Size {
    int w, h;
};

class McLuma : public testing::Test {
protected:
    static constexpr int W = 40, H = 24;
    static constexpr int BORDER = 32;           // the frame's padding that vectors may reach into
    static constexpr int MARGIN = BORDER + 32;  // plus room for the filter's reach and chunks
    static constexpr int BX = 8, BY = 8;        // the block the vectors start from

    std::mt19937 rng{test_seed()};
    Picture pic{W, H, rng};
    Plane planes[4] = {{W, H, MARGIN}, {W, H, MARGIN}, {W, H, MARGIN}, {W, H, MARGIN}};
    std::vector<uint8_t> want;  // luma_sample at every quarter position of the bordered picture
    ovix_mc_ops mc;

    void SetUp() override {
        ovix_mc_init(0, &mc);
        pic.store_padded(planes[0]);
        for (int i = 1; i < 4; i++)
            planes[i].buf.fill(SENTINEL);
        // The half-pel planes over the picture and its whole border, as a frame computes them.
        mc.hpel_filter(planes[1].at(-BORDER, -BORDER), planes[2].at(-BORDER, -BORDER),
                       planes[3].at(-BORDER, -BORDER), planes[0].at(-BORDER, -BORDER), planes[0].stride,
                       W + 2 * BORDER, H + 2 * BORDER);
        const int n = (W + 2 * BORDER) * (H + 2 * BORDER);
        want.resize((size_t)n * 16);
        for (int y = -BORDER; y < H + BORDER; y++)
            for (int x = -BORDER; x < W + BORDER; x++)
                for (int q = 0; q < 16; q++)
                    want[index(x, y) * 16 + q] = (uint8_t)luma_sample(pic, x, y, q & 3, q >> 2);
    }
    static size_t index(int x, int y) { return (size_t)(y + BORDER) * (W + 2 * BORDER) + x + BORDER; }
    int wanted(int x, int y, int xf, int yf) const { return want[index(x, y) * 16 + yf * 4 + xf]; }

    // Integer block positions from deep in the left or top border, around the block itself, to
    // deep in the right or bottom border; a block and the sample right of or below it stay in
    // the border.
    static std::vector<int> positions(int picture, int block, int origin) {
        return {
            -BORDER, -BORDER + 5, -3, origin - 1, origin, picture - block / 2, picture + BORDER - 1 - block};
    }

    // Runs f(mvx, mvy, x, y, xf, yf) over every quarter position and every block position.
    template <typename F>
    void for_each_vector(Size s, F f) {
        for (int yf = 0; yf < 4; yf++)
            for (int xf = 0; xf < 4; xf++)
                for (int y : positions(H, s.h, BY))
                    for (int x : positions(W, s.w, BX))
                        f(4 * (x - BX) + xf, 4 * (y - BY) + yf, x, y, xf, yf);
    }
    void sources(uint8_t *src[4]) const {
        for (int i = 0; i < 4; i++)
            src[i] = planes[i].at(BX, BY);
    }
};

TEST_F(McLuma, QuarterPelMatchesTheStandard) {
    const Size sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    uint8_t *src[4];
    sources(src);
    Dest d;
    for (Size s : sizes)
        for_each_vector(s, [&](int mvx, int mvy, int x, int y, int xf, int yf) {
            d.buf.fill(SENTINEL);
            mc.mc_luma(d.block(), Dest::stride, src, planes[0].stride, mvx, mvy, s.w, s.h);
            ASSERT_TRUE(block_is(d.buf, d.block(), Dest::stride, s.w, s.h,
                                 [&](int i, int j) { return wanted(x + i, y + j, xf, yf); }))
                << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
        });
}

TEST_F(McLuma, GetRefMatchesTheStandardAndCopiesOnlyWhenItAverages) {
    const Size sizes[] = {{20, 18}, {16, 16}, {16, 8}, {12, 10}, {8, 16}, {8, 8},
                          {8, 4},   {4, 8},   {4, 4},  {16, 7},  {4, 1}};
    uint8_t *src[4];
    sources(src);
    Dest d;
    for (Size s : sizes)
        for_each_vector(s, [&](int mvx, int mvy, int x, int y, int xf, int yf) {
            d.buf.fill(SENTINEL);
            int stride = Dest::stride;
            const uint8_t *p = mc.get_ref(d.block(), &stride, src, planes[0].stride, mvx, mvy, s.w, s.h);
            std::ostringstream where;
            where << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
            auto want_at = [&](int i, int j) { return wanted(x + i, y + j, xf, yf); };
            if ((xf | yf) & 1) {
                ASSERT_EQ(p, d.block()) << where.str();
                ASSERT_EQ(stride, Dest::stride) << where.str();
                ASSERT_TRUE(block_is(d.buf, d.block(), stride, s.w, s.h, want_at)) << where.str();
                return;
            }
            // Full and half positions: a pointer into the plane of that position, dst untouched.
            const int plane = (yf ? 2 : 0) + (xf ? 1 : 0);
            ASSERT_EQ(p, planes[plane].at(x, y)) << where.str();
            ASSERT_EQ(stride, planes[0].stride) << where.str();
            for (size_t i = 0; i < d.buf.size(); i++)
                ASSERT_EQ(d.buf.data()[i], SENTINEL) << where.str();
            for (int j = 0; j < s.h; j++)
                for (int i = 0; i < s.w; i++)
                    ASSERT_EQ(p[j * stride + i], want_at(i, j)) << where.str() << " at " << i << ", " << j;
        });
}

// ---- Eighth-pel chroma, 8.4.2.2.2 ----

TEST(McChroma, EighthPelMatchesTheStandard) {
    const int W = 20, H = 12, BORDER = 32, BX = 4, BY = 4;
    std::mt19937 rng{test_seed() + 1};
    Picture pic{W, H, rng};
    Plane plane{W, H, BORDER + 16};
    pic.store_padded(plane);
    ovix_mc_ops mc;
    ovix_mc_init(0, &mc);
    Dest d;
    const Size sizes[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {8, 1}};
    for (Size s : sizes) {
        const std::vector<int> xs = {-BORDER, -5, BX - 1, BX, W - s.w / 2, W + BORDER - 1 - s.w};
        const std::vector<int> ys = {-BORDER, -5, BY - 1, BY, H - s.h / 2, H + BORDER - 1 - s.h};
        for (int yf = 0; yf < 8; yf++)
            for (int xf = 0; xf < 8; xf++)
                for (int y : ys)
                    for (int x : xs) {
                        const int mvx = 8 * (x - BX) + xf, mvy = 8 * (y - BY) + yf;
                        d.buf.fill(SENTINEL);
                        mc.mc_chroma(d.block(), Dest::stride, plane.at(BX, BY), plane.stride, mvx, mvy, s.w,
                                     s.h);
                        // Equation 8-266 over the samples A, B, C, D of equations 8-262 to 8-265.
                        auto want = [&](int i, int j) {
                            const int xi = x + i, yi = y + j;
                            return ((8 - xf) * (8 - yf) * pic.at(xi, yi) +
                                    xf * (8 - yf) * pic.at(xi + 1, yi) + (8 - xf) * yf * pic.at(xi, yi + 1) +
                                    xf * yf * pic.at(xi + 1, yi + 1) + 32) >>
                                   6;
                        };
                        ASSERT_TRUE(block_is(d.buf, d.block(), Dest::stride, s.w, s.h, want))
                            << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
                    }
    }
}

// ---- The half-pel planes: b, h and j of 8.4.2.2.1 ----

class HpelFilter : public testing::Test {
protected:
    ovix_mc_ops mc;
    void SetUp() override { ovix_mc_init(0, &mc); }

    // Filters the width x height region at the origin of src into sentinel-filled planes and
    // checks them against the six-tap definitions on src itself: b (horizontal) and j (centre)
    // over the region, h (vertical) over the region and two columns left and three right of it,
    // and nothing else written.
    void check(const Plane &src, int width, int height) {
        Plane out[3] = {{src.width, src.height, src.margin},
                        {src.width, src.height, src.margin},
                        {src.width, src.height, src.margin}};
        for (Plane &p : out)
            p.buf.fill(SENTINEL);
        mc.hpel_filter(out[0].at(0, 0), out[1].at(0, 0), out[2].at(0, 0), src.at(0, 0), src.stride, width,
                       height);
        auto s = [&](int x, int y) { return (int)*src.at(x, y); };
        auto b1 = [&](int x, int y) {
            return tap6(s(x - 2, y), s(x - 1, y), s(x, y), s(x + 1, y), s(x + 2, y), s(x + 3, y));
        };
        auto h1 = [&](int x, int y) {
            return tap6(s(x, y - 2), s(x, y - 1), s(x, y), s(x, y + 1), s(x, y + 2), s(x, y + 3));
        };
        auto j1 = [&](int x, int y) {
            return tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        };
        const char *names = "hvc";
        for (int k = 0; k < 3; k++) {
            const int x0 = k == 1 ? -2 : 0, x1 = k == 1 ? width + 3 : width;
            for (int y = -out[k].margin; y < out[k].height + out[k].margin; y++)
                for (int x = -out[k].margin; x < out[k].stride - out[k].margin; x++) {
                    int want = SENTINEL;
                    if (y >= 0 && y < height && x >= x0 && x < x1)
                        want = k == 0   ? clip1((b1(x, y) + 16) >> 5)
                               : k == 1 ? clip1((h1(x, y) + 16) >> 5)
                                        : clip1((j1(x, y) + 512) >> 10);
                    ASSERT_EQ(*out[k].at(x, y), want) << "plane " << names[k] << " at (" << x << ", " << y
                                                      << ") of " << width << "x" << height;
                }
        }
    }
};

TEST_F(HpelFilter, PlanesMatchTheSixTapDefinitions) {
    std::mt19937 rng{test_seed() + 2};
    struct Case {
        int width, height;
        bool extremes;  // samples only 0 and 255: the sums reach their bounds
    } cases[] = {{45, 9, false}, {45, 9, true},    {16, 3, false},
                 {1, 1, false},  {1100, 3, false}, {1100, 3, true}};
    for (const Case &c : cases) {
        Plane src{c.width, c.height, 32};
        for (size_t i = 0; i < src.buf.size(); i++)
            src.buf.data()[i] = c.extremes ? (rng() & 1) * 255 : (uint8_t)rng();
        check(src, c.width, c.height);
    }
}

// The filter's own worked examples on a 48 x 8 region; rows and columns outside it are 0 unless set.
TEST_F(HpelFilter, WorkedExamples) {
    Plane src{48, 8, 32};
    auto run = [&](int plane, int y) {
        Plane out[3] = {{48, 8, 32}, {48, 8, 32}, {48, 8, 32}};
        mc.hpel_filter(out[0].at(0, 0), out[1].at(0, 0), out[2].at(0, 0), src.at(0, 0), src.stride, 48, 8);
        return std::vector<uint8_t>(out[plane].at(0, y), out[plane].at(48, y));
    };

    src.buf.fill(77);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 8; y++)
            EXPECT_EQ(run(p, y), std::vector<uint8_t>(48, 77)) << "flat, plane " << p << " row " << y;

    // One bright sample at column 20 of row 3: horizontal values 8, 0, 159, 159, 0, 8 at 17 to 22.
    src.buf.fill(0);
    src.at(20, 3)[0] = 255;
    std::vector<uint8_t> want(48, 0);
    const uint8_t lobe[6] = {8, 0, 159, 159, 0, 8};
    std::copy(lobe, lobe + 6, want.begin() + 17);
    EXPECT_EQ(run(0, 3), want);

    // The row pattern 0, 0, 255, 255, 0, 0 gives 255 between the bright pair (319 unclipped).
    src.at(21, 3)[0] = 255;
    EXPECT_EQ(run(0, 3)[20], 255);

    // Centre extremes: columns of 255, 0, 255, 255, 0, 255 over rows 0 to 5 at x - 2, x, x + 1,
    // x + 3 and 0, 255, 0, 0, 255, 0 at x - 1 and x + 2 give 255 at row 2; exchanged, 0.
    for (int exchanged = 0; exchanged < 2; exchanged++) {
        const int x = 24;
        const uint8_t bright[6] = {255, 0, 255, 255, 0, 255};
        for (int col = x - 2; col <= x + 3; col++) {
            const bool first = col == x - 2 || col == x || col == x + 1 || col == x + 3;
            for (int r = 0; r < 6; r++)
                src.at(col, r)[0] = first != (exchanged != 0) ? bright[r] : (uint8_t)(255 - bright[r]);
        }
        EXPECT_EQ(run(2, 2)[x], exchanged ? 0 : 255) << "exchanged " << exchanged;
    }
}

// ---- Averages, 8.4.2.3 ----

struct AvgSize {
    ovix_block_size i;
    int w, h;
};
const AvgSize avg_sizes[10] = {
    {BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8}, {BLOCK_8x4, 8, 4},
    {BLOCK_4x8, 4, 8},     {BLOCK_4x4, 4, 4},   {BLOCK_4x2, 4, 2},   {BLOCK_2x4, 2, 4}, {BLOCK_2x2, 2, 2}};

class McAvg : public testing::Test {
protected:
    ovix_mc_ops mc;
    std::mt19937 rng{test_seed() + 3};
    Dest d;
    static constexpr int src_stride = 24;
    uint8_t src[16 * src_stride];
    std::vector<uint8_t> before;  // the destination block before the call, row-major w x h

    void SetUp() override { ovix_mc_init(0, &mc); }
    void fill(const AvgSize &s) {
        d.buf.fill(SENTINEL);
        before.resize((size_t)s.w * s.h);
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++)
                before[y * s.w + x] = d.block()[y * Dest::stride + x] = (uint8_t)rng();
        for (uint8_t &v : src)
            v = (uint8_t)rng();
    }
};

TEST_F(McAvg, RoundedAverageIsTheDefaultBiPrediction) {
    for (const AvgSize &s : avg_sizes)
        for (int iter = 0; iter < 4; iter++) {
            fill(s);
            mc.avg[s.i](d.block(), Dest::stride, src, src_stride);
            // Equation 8-273: (predPartL0 + predPartL1 + 1) >> 1.
            EXPECT_TRUE(block_is(
                d.buf, d.block(), Dest::stride, s.w, s.h,
                [&](int x, int y) { return (before[y * s.w + x] + src[y * src_stride + x] + 1) >> 1; }))
                << s.w << "x" << s.h;
        }
}

TEST_F(McAvg, WeightedAverageIsTheImplicitBiPrediction) {
    // Implicit weights (8.4.3): logWD 5, offsets 0, w0 = weight on the overwritten block and
    // w1 = 64 - w0; equation 8-301.
    auto implicit = [](int p0, int p1, int w0) {
        const int log_wd = 5, w1 = 64 - w0, o0 = 0, o1 = 0;
        return clip1(((p0 * w0 + p1 * w1 + (1 << log_wd)) >> (log_wd + 1)) + ((o0 + o1 + 1) >> 1));
    };
    for (int weight : {-64, 0, 32, 64, 128})
        for (const AvgSize &s : avg_sizes)
            for (int iter = 0; iter < 4; iter++) {
                fill(s);
                mc.avg_weight[s.i](d.block(), Dest::stride, src, src_stride, weight);
                EXPECT_TRUE(block_is(d.buf, d.block(), Dest::stride, s.w, s.h,
                                     [&](int x, int y) {
                                         return implicit(before[y * s.w + x], src[y * src_stride + x],
                                                         weight);
                                     }))
                    << s.w << "x" << s.h << " weight " << weight;
            }
}

// ---- Copies, clears and the table ----

TEST(McTable, InitStoresEverySlotButTheUnusedCopies) {
    ovix_mc_ops mc;
    memset(&mc, 0xab, sizeof(mc));
    ovix_mc_init(0, &mc);
    ovix_mc_ops untouched;
    memset(&untouched, 0xab, sizeof(untouched));
    for (int i = 0; i < 7; i++) {
        const bool set = i == BLOCK_16x16 || i == BLOCK_8x8 || i == BLOCK_4x4;
        EXPECT_EQ(memcmp(&mc.copy[i], &untouched.copy[i], sizeof(mc.copy[i])) != 0, set) << "copy " << i;
    }
    // Every other slot holds a kernel of its own.
    std::vector<void (*)()> slots = {
        (void (*)())mc.mc_luma,      (void (*)())mc.get_ref,        (void (*)())mc.mc_chroma,
        (void (*)())mc.plane_copy,   (void (*)())mc.hpel_filter,    (void (*)())mc.prefetch_fenc,
        (void (*)())mc.prefetch_ref, (void (*)())mc.memcpy_aligned, (void (*)())mc.memzero_aligned};
    for (int i = 0; i < 10; i++) {
        slots.push_back((void (*)())mc.avg[i]);
        slots.push_back((void (*)())mc.avg_weight[i]);
    }
    for (int i : {BLOCK_16x16, BLOCK_8x8, BLOCK_4x4})
        slots.push_back((void (*)())mc.copy[i]);
    ASSERT_EQ(slots.size(), 32u);
    for (size_t i = 0; i < slots.size(); i++) {
        EXPECT_NE(memcmp(&slots[i], &untouched.copy[0], sizeof(slots[i])), 0) << "slot " << i;
        for (size_t j = 0; j < i; j++)
            EXPECT_TRUE(slots[i] != slots[j]) << "slots " << i << " and " << j;
    }
    // The prefetch hints only return.
    Buffer b(64 * 16);
    b.fill(SENTINEL);
    mc.prefetch_fenc(b.data(), 64, b.data(), 32, 3);
    mc.prefetch_ref(b.data(), 64, 1);
    for (size_t i = 0; i < b.size(); i++)
        ASSERT_EQ(b.data()[i], SENTINEL);
}

TEST(McCopy, BlockAndPlaneCopiesWriteExactlyTheirRows) {
    ovix_mc_ops mc;
    ovix_mc_init(0, &mc);
    std::mt19937 rng{test_seed() + 4};
    Buffer src(64 * 40);
    for (size_t i = 0; i < src.size(); i++)
        src.data()[i] = (uint8_t)rng();
    const uint8_t *from = src.data() + 2 * 64 + 16;  // 16-byte aligned, as the 16-wide copy needs
    auto same_as_src = [&](int x, int y) { return from[y * 64 + x]; };
    Dest d;
    const struct {
        ovix_block_size i;
        int w, h;
    } copies[] = {{BLOCK_16x16, 16, 4}, {BLOCK_16x16, 16, 8}, {BLOCK_16x16, 16, 16}, {BLOCK_8x8, 8, 4},
                  {BLOCK_8x8, 8, 8},    {BLOCK_8x8, 8, 16},   {BLOCK_4x4, 4, 4},     {BLOCK_4x4, 4, 8}};
    for (const auto &c : copies) {
        d.buf.fill(SENTINEL);
        mc.copy[c.i](d.block(), Dest::stride, from, 64, c.h);
        EXPECT_TRUE(block_is(d.buf, d.block(), Dest::stride, c.w, c.h, same_as_src)) << c.w << "x" << c.h;
    }
    for (Size s : {Size{37, 5}, Size{1, 1}, Size{48, 30}}) {
        d.buf.fill(SENTINEL);
        mc.plane_copy(d.block(), Dest::stride, from + 1, 64, s.w, s.h);
        EXPECT_TRUE(block_is(d.buf, d.block(), Dest::stride, s.w, s.h,
                             [&](int x, int y) { return from[y * 64 + x + 1]; }))
            << "plane " << s.w << "x" << s.h;
    }
}

TEST(McCopy, AlignedCopyAndClearTouchOnlyTheirBytes) {
    ovix_mc_ops mc;
    ovix_mc_init(0, &mc);
    std::mt19937 rng{test_seed() + 5};
    Buffer src(512), dst(512 + 64);
    for (size_t i = 0; i < src.size(); i++)
        src.data()[i] = (uint8_t)rng();
    uint8_t *to = dst.data() + 32;
    for (int n : {64, 80, 208, 512}) {
        dst.fill(SENTINEL);
        EXPECT_EQ(mc.memcpy_aligned(to, src.data(), (size_t)n), to);
        EXPECT_TRUE(block_is(dst, to, n, n, 1, [&](int x, int) { return src.data()[x]; })) << "copy " << n;
    }
    for (int n : {128, 256, 512}) {
        dst.fill(SENTINEL);
        mc.memzero_aligned(to, n);
        EXPECT_TRUE(block_is(dst, to, n, n, 1, [](int, int) { return 0; })) << "clear " << n;
    }
}

}  // namespace
