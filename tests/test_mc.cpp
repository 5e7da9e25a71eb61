// Motion compensation against the H.264 interpolation (8.4.2.2.1 luma, 8.4.2.2.2 chroma) and
// weighted sample prediction (8.4.2.3) equations, written here from the standard, on planes padded
// as frames pad them; every destination sits in a sentinel-filled buffer so that a byte written
// outside its block shows up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "common/common.h"
#include "common/x86/mc.h"

namespace {

// The seed of every random test: OVIX_TEST_SEED, or a fixed default.
uint32_t test_seed() {
    // The static initialiser runs once, on the first call, so the seed is printed once and every
    // later call returns the same value. Tests add their own small offset to it, which gives each
    // a different sequence that one environment variable can still repeat.
    static const uint32_t seed = [] {
        const char *s = getenv("OVIX_TEST_SEED");
        // strtoul turns text without leading digits into 0, so such a value selects seed 0 and not
        // the default. The default applies only when the variable is absent.
        const uint32_t v = s ? (uint32_t)strtoul(s, nullptr, 10) : 20240531u;
        printf("test_mc: random seed %u (set OVIX_TEST_SEED to repeat another)\n", v);
        return v;
    }();
    return seed;
}

// Marks bytes that no kernel may touch. Buffers are filled with it before a call, and the checks
// expect it back everywhere outside the block or region that was written.
const uint8_t SENTINEL = 0xcd;

// Applied after the rounding shift, where six-tap results can leave the byte range on both sides:
// (-2550 + 16) >> 5 is -80 and becomes 0, and (10710 + 16) >> 5 is 335 and becomes 255.
int clip1(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// A 16-byte aligned block from the library's allocator.
class Buffer {
public:
    // The allocator takes an int, so n must fit one. The memory is not initialised: callers fill
    // the buffer before they read or compare it.
    explicit Buffer(size_t n) : p_((uint8_t *)ovix_malloc((int)n)), n_(n) { assert(p_); }
    ~Buffer() { ovix_free(p_); }
    // The destructor frees p_, so a copied Buffer would release the same allocation twice.
    // Deleting the copies also makes Plane, Dest and Twin non-copyable; they are built in place or
    // passed by reference.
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
    // The constructor sizes buf from the stride member, and members are initialised in declaration
    // order, so stride must stay declared before buf.
    int width, height, margin, stride;
    Buffer buf;
    // The row length is rounded up to a multiple of 16: width 40 with margin 64 needs 168 bytes
    // and gets a stride of 176. With the aligned allocation and a margin that is a multiple of 16,
    // column 0 of every row is then 16-byte aligned.
    Plane(int w, int h, int m)
        : width(w), height(h), margin(m), stride((w + 2 * m + 15) & ~15), buf((size_t)stride * (h + 2 * m)) {}
    // Coordinates may be negative down to -margin, and x may run up to stride - margin - 1, past
    // the right margin into the rounding tail. Nothing is checked here. For width 40 and margin
    // 64, at(0, 0) is byte 64 * 176 + 64 = 11328 of the buffer.
    uint8_t *at(int x, int y) const { return buf.data() + (ptrdiff_t)(y + margin) * stride + margin + x; }
};

// A picture; outside it a sample is the one at the nearest position inside (the clamped
// coordinates of the standard's reference sample arrays).
struct Picture {
    // Serves as the reference model: the expected values read samples through at(), while the
    // library reads the same picture from a Plane filled by store_padded(). Both must extend the
    // edges alike for the comparisons to hold.
    int width, height;
    std::vector<uint8_t> s;
    Picture(int w, int h, std::mt19937 &rng) : width(w), height(h), s((size_t)w * h) {
        for (uint8_t &v : s)
            v = (uint8_t)rng();
    }
    // Any coordinate is accepted. In a picture 40 wide, x = -3 reads column 0 and x = 43 reads
    // column 39; rows behave the same way, so a position off a corner reads the corner sample.
    int at(int x, int y) const {
        x = x < 0 ? 0 : x >= width ? width - 1 : x;
        y = y < 0 ? 0 : y >= height ? height - 1 : y;
        return s[(size_t)y * width + x];
    }
    // The picture stored as a frame stores it: every sample of the plane outside the picture,
    // border and margin alike, repeats the nearest edge sample.
    void store_padded(const Plane &p) const {
        // The inner loop runs to stride - margin and not to width + margin, so the rounding tail
        // of each row is filled too and no byte of the plane stays uninitialised for a filter that
        // reads beyond the border.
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
    // block must point into buf and stride must be positive and at least w; otherwise the division
    // below would assign bytes to the wrong row.
    const ptrdiff_t base = block - buf.data();
    // The scan covers the whole buffer and not just the block, so writes above, below, left or
    // right of it are found in the same pass. It stops at the first mismatch in address order.
    for (size_t i = 0; i < buf.size(); i++) {
        const ptrdiff_t rel = (ptrdiff_t)i - base;
        // Bytes before the block are given row -1 explicitly, because C++ division truncates
        // toward zero: with stride 64, offset -1 would otherwise land in row 0 with x = -1 and
        // count as part of the block. Offset 130 is row 2, column 2.
        const ptrdiff_t y = rel >= 0 ? rel / stride : -1, x = rel >= 0 ? rel % stride : -1;
        if (y >= 0 && y < h && x < w) {
            const int expect = want((int)x, (int)y);
            if (buf.data()[i] != expect)
                return testing::AssertionFailure() << "sample (" << x << ", " << y << ") is "
                                                   << (int)buf.data()[i] << ", want " << expect;
        } else if (buf.data()[i] != SENTINEL) {
            // The offset counts bytes from the block's first sample and is negative in front of
            // it. With stride 64, an offset of 16 after a 16-wide call means that one sample too
            // many was written in row 0.
            return testing::AssertionFailure() << "byte " << rel << " from the block written";
        }
    }
    return testing::AssertionSuccess();
}

// A destination block 16-byte aligned inside a sentinel-filled buffer.
struct Dest {
    // A 40-row buffer with the block at row 4, column 16 leaves guard bytes on the left and guard
    // rows above and below. The largest block used, 48 x 30, ends exactly at the end of its rows
    // and leaves six rows under it.
    static constexpr int stride = 64;
    Buffer buf{(size_t)stride * 40};
    uint8_t *block() const { return buf.data() + 4 * stride + 16; }
};

// ---- Quarter-pel luma, 8.4.2.2.1 ----

int tap6(int e, int f, int g, int h, int i, int j) {
    // The weights add up to 32, so one pass is normalised by a shift of 5 and two passes by a
    // shift of 10. With samples from 0 to 255 the result lies between -10 * 255 = -2550 and 42 *
    // 255 = 10710.
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// The luma sample at quarter position (xf, yf) right of and below the full sample G at (x, y),
// by equations 8-241 to 8-261 with the sample names of the standard's figure 8-4.
int luma_sample(const Picture &p, int x, int y, int xf, int yf) {
    // b1 lies between (xx, yy) and (xx + 1, yy); h1 between (xx, yy) and (xx, yy + 1).
    auto b1 = [&](int xx, int yy) {
        // Returns the raw sum without rounding or clipping, since the centre sample needs it in
        // that form. Reads go through Picture::at(), so taps that fall outside the picture use the
        // repeated edge.
        return tap6(p.at(xx - 2, yy), p.at(xx - 1, yy), p.at(xx, yy), p.at(xx + 1, yy), p.at(xx + 2, yy),
                    p.at(xx + 3, yy));
    };
    auto h1 = [&](int xx, int yy) {
        return tap6(p.at(xx, yy - 2), p.at(xx, yy - 1), p.at(xx, yy), p.at(xx, yy + 1), p.at(xx, yy + 2),
                    p.at(xx, yy + 3));
    };
    // G, H and M are the full samples at the position, to its right and below it. The quarter
    // positions average with whichever of them is nearest, so c takes H where a takes G, and n
    // takes M where d takes G.
    const int G = p.at(x, y), H = p.at(x + 1, y), M = p.at(x, y + 1);
    const int b = clip1((b1(x, y) + 16) >> 5);
    const int h = clip1((h1(x, y) + 16) >> 5);
    // m is the vertical half sample one column to the right and s the horizontal half sample one
    // row down. They serve the quarter positions on the far side of the centre.
    const int m = clip1((h1(x + 1, y) + 16) >> 5);
    const int s = clip1((b1(x, y + 1) + 16) >> 5);
    // j1 from the b1 column (aa, bb, b1, s1, gg, hh), the form the library does not use.
    const int j1 = tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
    // The second pass works on unclipped first-pass sums and rounds once at the end. On a flat
    // area of 77, b1 is 2464 and j1 is 78848, and (78848 + 512) >> 10 gives 77. Clipping b1 first
    // would change the result wherever a sum leaves the byte range.
    const int j = clip1((j1 + 512) >> 10);
    // Halves round up: 1 and 2 average to 2. Both inputs are already rounded and clipped, so the
    // result needs no clipping.
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    // Table 8-12 by yFracL, then xFracL.
    const int by_position[4][4] = {
        {G, avg(G, b) /* a */, b, avg(H, b) /* c */},
        {avg(G, h) /* d */, avg(b, h) /* e */, avg(b, j) /* f */, avg(b, m) /* g */},
        {h, avg(h, j) /* i */, j, avg(j, m) /* k */},
        {avg(M, h) /* n */, avg(h, s) /* p */, avg(j, s) /* q */, avg(m, s) /* r */},
    };
    // The row is the vertical fraction. Position xf = 3, yf = 1 is therefore the average of b and
    // m, while xf = 1, yf = 3 is the average of h and s.
    return by_position[yf][xf];
}

struct Size {
    int w, h;
};

// SetUp() pads one random picture into planes[0], lets the library derive the three half-pel
// planes from it, and tabulates the expected sample for each quarter position. Tests turn block
// positions into vectors, call a kernel through the table and compare with wanted(). The SIMD
// fixture below reuses the same planes.
class McLuma : public testing::Test {
protected:
    static constexpr int W = 40, H = 24;
    static constexpr int BORDER = 32;           // the frame's padding that vectors may reach into
    static constexpr int MARGIN = BORDER + 32;  // plus room for the filter's reach and chunks
    static constexpr int BX = 8, BY = 8;        // the block the vectors start from

    // Must stay declared before pic, whose initialiser draws its samples from this generator.
    std::mt19937 rng{test_seed()};
    Picture pic{W, H, rng};
    // Index 0 holds the full samples, 1 the horizontal, 2 the vertical and 3 the centre half
    // samples. The kernels receive the four as one array in this order, so bit 0 of the index
    // stands for a horizontal and bit 1 for a vertical half step.
    Plane planes[4] = {{W, H, MARGIN}, {W, H, MARGIN}, {W, H, MARGIN}, {W, H, MARGIN}};
    std::vector<uint8_t> want;  // luma_sample at every quarter position of the bordered picture
    ovix_mc_ops mc;

    void SetUp() override {
        // A flag word of 0 selects the portable kernels whatever the processor offers.
        ovix_mc_init(0, &mc);
        pic.store_padded(planes[0]);
        // The filter writes only part of these planes. Filling them first gives the rest a known
        // value instead of uninitialised memory.
        for (int i = 1; i < 4; i++)
            planes[i].buf.fill(SENTINEL);
        // The half-pel planes over the picture and its whole border, as a frame computes them.
        mc.hpel_filter(planes[1].at(-BORDER, -BORDER), planes[2].at(-BORDER, -BORDER),
                       planes[3].at(-BORDER, -BORDER), planes[0].at(-BORDER, -BORDER), planes[0].stride,
                       W + 2 * BORDER, H + 2 * BORDER);
        // The table covers 104 x 88 positions, 9152 in all, with sixteen quarter positions each.
        // Computing it once in SetUp() lets the many vectors of a test look samples up instead of
        // filtering again.
        const int n = (W + 2 * BORDER) * (H + 2 * BORDER);
        want.resize((size_t)n * 16);
        // Positions in the border are computed from the clamped picture and not from the padded
        // plane, so the expected values do not depend on store_padded(). The inner index packs the
        // fractions: q = 6 is xf = 2, yf = 1, matching yf * 4 + xf in wanted().
        for (int y = -BORDER; y < H + BORDER; y++)
            for (int x = -BORDER; x < W + BORDER; x++)
                for (int q = 0; q < 16; q++)
                    want[index(x, y) * 16 + q] = (uint8_t)luma_sample(pic, x, y, q & 3, q >> 2);
    }
    // Valid for x from -BORDER to W + BORDER - 1 and y from -BORDER to H + BORDER - 1, with no
    // check. The position (-32, -32) maps to 0, and a step down adds 104.
    static size_t index(int x, int y) { return (size_t)(y + BORDER) * (W + 2 * BORDER) + x + BORDER; }
    int wanted(int x, int y, int xf, int yf) const { return want[index(x, y) * 16 + yf * 4 + xf]; }

    // Integer block positions from deep in the left or top border, around the block itself, to
    // deep in the right or bottom border; a block and the sample right of or below it stay in
    // the border.
    static std::vector<int> positions(int picture, int block, int origin) {
        // For a 16-wide block in the 40-wide picture with origin 8 this gives -32, -27, -3, 7, 8,
        // 32 and 55. At -3 and 32 the block straddles a picture edge. At 55 it covers columns 55
        // to 70, so its right neighbour is 71, the last border column.
        return {
            -BORDER, -BORDER + 5, -3, origin - 1, origin, picture - block / 2, picture + BORDER - 1 - block};
    }

    // Runs f(mvx, mvy, x, y, xf, yf) over every quarter position and every block position.
    template <typename F>
    void for_each_vector(Size s, F f) {
        // Each size runs 16 fractions at 49 positions. Vectors are in quarter samples from the
        // block origin, and the fraction is added after scaling, so x = 7 with xf = 3 gives 4 * -1
        // + 3 = -1: the integer part of a negative vector rounds down.
        for (int yf = 0; yf < 4; yf++)
            for (int xf = 0; xf < 4; xf++)
                for (int y : positions(H, s.h, BY))
                    for (int x : positions(W, s.w, BX))
                        f(4 * (x - BX) + xf, 4 * (y - BY) + yf, x, y, xf, yf);
    }
    // The pointers refer to the block origin in each plane and stay the same for the whole test.
    // The position reached comes from the vector alone.
    void sources(uint8_t *src[4]) const {
        for (int i = 0; i < 4; i++)
            src[i] = planes[i].at(BX, BY);
    }
};

// Each call is compared with the precomputed samples for its own position and fraction, so a wrong
// plane, a wrong neighbour or a wrong rounding shows as a sample mismatch, and a write outside the
// block as a damaged guard byte.
TEST_F(McLuma, QuarterPelMatchesTheStandard) {
    const Size sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    uint8_t *src[4];
    sources(src);
    Dest d;
    for (Size s : sizes)
        for_each_vector(s, [&](int mvx, int mvy, int x, int y, int xf, int yf) {
            // Refilled before every call, so that the check sees the writes of this call alone.
            d.buf.fill(SENTINEL);
            mc.mc_luma(d.block(), Dest::stride, src, planes[0].stride, mvx, mvy, s.w, s.h);
            // A fatal assertion inside the lambda returns from the lambda only. The remaining
            // vectors still run, and one error can produce many messages.
            ASSERT_TRUE(block_is(d.buf, d.block(), Dest::stride, s.w, s.h,
                                 [&](int i, int j) { return wanted(x + i, y + j, xf, yf); }))
                << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
        });
}

TEST_F(McLuma, GetRefMatchesTheStandardAndCopiesOnlyWhenItAverages) {
    // Besides partition sizes the list has 20 x 18, 12 x 10, 16 x 7 and 4 x 1, so widths and
    // heights that no partition has are checked as well.
    const Size sizes[] = {{20, 18}, {16, 16}, {16, 8}, {12, 10}, {8, 16}, {8, 8},
                          {8, 4},   {4, 8},   {4, 4},  {16, 7},  {4, 1}};
    uint8_t *src[4];
    sources(src);
    Dest d;
    for (Size s : sizes)
        for_each_vector(s, [&](int mvx, int mvy, int x, int y, int xf, int yf) {
            d.buf.fill(SENTINEL);
            // An in-out argument. It enters as the stride of the destination and leaves as the
            // stride that belongs to the returned pointer, so callers must read the block with the
            // updated value. It is reset here for each vector.
            int stride = Dest::stride;
            const uint8_t *p = mc.get_ref(d.block(), &stride, src, planes[0].stride, mvx, mvy, s.w, s.h);
            std::ostringstream where;
            where << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
            auto want_at = [&](int i, int j) { return wanted(x + i, y + j, xf, yf); };
            // An odd fraction in either direction is a quarter position and needs an average of
            // two samples, hence a write to the destination. For example xf = 2, yf = 1 gives 3,
            // whose low bit is set. If both are even, a stored plane already holds the sample.
            if ((xf | yf) & 1) {
                ASSERT_EQ(p, d.block()) << where.str();
                ASSERT_EQ(stride, Dest::stride) << where.str();
                ASSERT_TRUE(block_is(d.buf, d.block(), stride, s.w, s.h, want_at)) << where.str();
                // Leaves the lambda for this vector only; the loop carries on with the next one.
                return;
            }
            // Full and half positions: a pointer into the plane of that position, dst untouched.
            const int plane = (yf ? 2 : 0) + (xf ? 1 : 0);
            // Compares addresses, not samples. A vector with xf = 2, yf = 0 must point into plane
            // 1 at the block's integer position, and one with both fractions 2 into plane 3.
            ASSERT_EQ(p, planes[plane].at(x, y)) << where.str();
            ASSERT_EQ(stride, planes[0].stride) << where.str();
            for (size_t i = 0; i < d.buf.size(); i++)
                ASSERT_EQ(d.buf.data()[i], SENTINEL) << where.str();
            // The right address is not enough: the samples behind it are compared with the
            // expected ones too, which also checks the half-pel planes in the border, where the
            // filter ran over padded samples.
            for (int j = 0; j < s.h; j++)
                for (int i = 0; i < s.w; i++)
                    ASSERT_EQ(p[j * stride + i], want_at(i, j)) << where.str() << " at " << i << ", " << j;
        });
}

// ---- Eighth-pel chroma, 8.4.2.2.2 ----

TEST(McChroma, EighthPelMatchesTheStandard) {
    // Chroma vectors count eighths of a sample. The block origin is away from the picture corner,
    // so small negative vectors still land inside the picture.
    const int W = 20, H = 12, BORDER = 32, BX = 4, BY = 4;
    std::mt19937 rng{test_seed() + 1};
    Picture pic{W, H, rng};
    // The margin is 16 samples wider than the border that vectors may reach, so reads just beyond
    // the border stay inside the allocation and find repeated edge samples.
    Plane plane{W, H, BORDER + 16};
    pic.store_padded(plane);
    ovix_mc_ops mc;
    ovix_mc_init(0, &mc);
    Dest d;
    const Size sizes[] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {8, 1}};
    for (Size s : sizes) {
        // For an 8-wide block the columns are -32, -5, 3, 4, 16 and 43. The last one ends at
        // column 50 and leaves column 51, the end of the border, for the right-hand neighbour that
        // the interpolation reads.
        const std::vector<int> xs = {-BORDER, -5, BX - 1, BX, W - s.w / 2, W + BORDER - 1 - s.w};
        const std::vector<int> ys = {-BORDER, -5, BY - 1, BY, H - s.h / 2, H + BORDER - 1 - s.h};
        for (int yf = 0; yf < 8; yf++)
            for (int xf = 0; xf < 8; xf++)
                for (int y : ys)
                    for (int x : xs) {
                        // As for luma, the fraction is added after scaling, so x = 3 with xf = 5
                        // gives 8 * -1 + 5 = -3. The kernel must split that into integer part -1
                        // and fraction 5.
                        const int mvx = 8 * (x - BX) + xf, mvy = 8 * (y - BY) + yf;
                        d.buf.fill(SENTINEL);
                        mc.mc_chroma(d.block(), Dest::stride, plane.at(BX, BY), plane.stride, mvx, mvy, s.w,
                                     s.h);
                        // Equation 8-266 over the samples A, B, C, D of equations 8-262 to 8-265.
                        auto want = [&](int i, int j) {
                            // The four weights always add up to 64: xf = 3 and yf = 2 give 30, 18,
                            // 10 and 6. The result is a weighted mean of four samples, so it stays
                            // within a byte and needs no clipping.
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
        // The outputs share the geometry of src because the filter takes a single stride for
        // source and destinations, and equal alignment follows from it.
        Plane out[3] = {{src.width, src.height, src.margin},
                        {src.width, src.height, src.margin},
                        {src.width, src.height, src.margin}};
        for (Plane &p : out)
            p.buf.fill(SENTINEL);
        mc.hpel_filter(out[0].at(0, 0), out[1].at(0, 0), out[2].at(0, 0), src.at(0, 0), src.stride, width,
                       height);
        // Reads memory directly with no clamping, so src needs initialised samples around the
        // region: the definitions reach two columns and rows before a position and three after it.
        auto s = [&](int x, int y) { return (int)*src.at(x, y); };
        auto b1 = [&](int x, int y) {
            return tap6(s(x - 2, y), s(x - 1, y), s(x, y), s(x + 1, y), s(x + 2, y), s(x + 3, y));
        };
        auto h1 = [&](int x, int y) {
            return tap6(s(x, y - 2), s(x, y - 1), s(x, y), s(x, y + 1), s(x, y + 2), s(x, y + 3));
        };
        // Filters the unrounded horizontal sums vertically. Running the two passes in the other
        // order gives the same integer, so this holds for a filter that goes vertically first.
        auto j1 = [&](int x, int y) {
            return tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        };
        const char *names = "hvc";
        for (int k = 0; k < 3; k++) {
            // The centre value at column 0 taps columns -2 to 3, and the one at width - 1 taps up
            // to width + 2. Those are the columns in which the vertical plane may be written
            // beyond the region; the other two planes must stop at it.
            const int x0 = k == 1 ? -2 : 0, x1 = k == 1 ? width + 3 : width;
            // Walks every byte of the plane, including margins and the rounding tail, and expects
            // the sentinel wherever the region does not reach.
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
    // The sizes go from a single sample to rows of 1100, with widths such as 45 that are not
    // multiples of 8. Heights stay small because every sample is recomputed from its definition.
    struct Case {
        int width, height;
        bool extremes;  // samples only 0 and 255: the sums reach their bounds
    } cases[] = {{45, 9, false}, {45, 9, true},    {16, 3, false},
                 {1, 1, false},  {1100, 3, false}, {1100, 3, true}};
    for (const Case &c : cases) {
        Plane src{c.width, c.height, 32};
        // The margins receive pattern samples as well, since the taps at the edge of the region
        // read them. A constant margin would hide a tap taken from the wrong column or row.
        for (size_t i = 0; i < src.buf.size(); i++)
            src.buf.data()[i] = c.extremes ? (rng() & 1) * 255 : (uint8_t)rng();
        check(src, c.width, c.height);
    }
}

// The filter's own worked examples on a 48 x 8 region; rows and columns outside it are 0 unless set.
TEST_F(HpelFilter, WorkedExamples) {
    Plane src{48, 8, 32};
    // Each call filters the current src into new planes and returns one row of 48 samples from the
    // chosen one, so src can be edited between calls. Only samples inside the region are returned;
    // the rest of the new planes is never read.
    auto run = [&](int plane, int y) {
        Plane out[3] = {{48, 8, 32}, {48, 8, 32}, {48, 8, 32}};
        mc.hpel_filter(out[0].at(0, 0), out[1].at(0, 0), out[2].at(0, 0), src.at(0, 0), src.stride, 48, 8);
        return std::vector<uint8_t>(out[plane].at(0, y), out[plane].at(48, y));
    };

    // The weights add up to 32, so a flat plane must come back unchanged: 77 * 32 = 2464 and (2464
    // + 16) >> 5 = 77.
    src.buf.fill(77);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 8; y++)
            EXPECT_EQ(run(p, y), std::vector<uint8_t>(48, 77)) << "flat, plane " << p << " row " << y;

    // One bright sample at column 20 of row 3: horizontal values 8, 0, 159, 159, 0, 8 at 17 to 22.
    src.buf.fill(0);
    src.at(20, 3)[0] = 255;
    std::vector<uint8_t> want(48, 0);
    // Each value is one weight times 255, rounded and clipped. Weight 1 gives (255 + 16) >> 5 = 8,
    // weight 20 gives (5100 + 16) >> 5 = 159, and weight -5 gives a negative number that clips to
    // 0. Column 17 is the first whose last tap reaches column 20.
    const uint8_t lobe[6] = {8, 0, 159, 159, 0, 8};
    std::copy(lobe, lobe + 6, want.begin() + 17);
    EXPECT_EQ(run(0, 3), want);

    // The row pattern 0, 0, 255, 255, 0, 0 gives 255 between the bright pair (319 unclipped).
    src.at(21, 3)[0] = 255;
    EXPECT_EQ(run(0, 3)[20], 255);

    // Centre extremes: columns of 255, 0, 255, 255, 0, 255 over rows 0 to 5 at x - 2, x, x + 1,
    // x + 3 and 0, 255, 0, 0, 255, 0 at x - 1 and x + 2 give 255 at row 2; exchanged, 0.
    for (int exchanged = 0; exchanged < 2; exchanged++) {
        // Columns 22 to 27 are the only ones that the centre value at 24 reads, so the bright
        // samples left at columns 20 and 21 do not disturb it.
        const int x = 24;
        const uint8_t bright[6] = {255, 0, 255, 255, 0, 255};
        for (int col = x - 2; col <= x + 3; col++) {
            // These columns carry weights 1, 20, 20 and 1. Each sums to 10710 vertically, and the
            // other two columns, of weight -5, sum to -2550. The total is 42 * 10710 + 10 * 2550 =
            // 475320, the largest possible.
            const bool first = col == x - 2 || col == x || col == x + 1 || col == x + 3;
            // The inequality acts as an exclusive or: when exchanged is 1, each column receives
            // the pattern of the other group.
            for (int r = 0; r < 6; r++)
                src.at(col, r)[0] = first != (exchanged != 0) ? bright[r] : (uint8_t)(255 - bright[r]);
        }
        // Without the exchange (475320 + 512) >> 10 is 464 and clips to 255. With it the sum is
        // -214200, which shifts to -209 and clips to 0.
        EXPECT_EQ(run(2, 2)[x], exchanged ? 0 : 255) << "exchanged " << exchanged;
    }
}

// ---- Averages, 8.4.2.3 ----

struct AvgSize {
    ovix_block_size i;
    int w, h;
};
// Code below indexes this table with the block-size constant itself, as in avg_sizes[f.size], so
// each entry must stay at the position equal to its constant.
const AvgSize avg_sizes[10] = {
    {BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8}, {BLOCK_8x4, 8, 4},
    {BLOCK_4x8, 4, 8},     {BLOCK_4x4, 4, 4},   {BLOCK_4x2, 4, 2},   {BLOCK_2x4, 2, 4}, {BLOCK_2x2, 2, 2}};

// The averaging kernels read the destination as the first prediction and overwrite it with the
// result. The fixture therefore keeps a copy of the block from before the call, from which the
// expected values are computed.
class McAvg : public testing::Test {
protected:
    ovix_mc_ops mc;
    std::mt19937 rng{test_seed() + 3};
    Dest d;
    // Differs from the destination stride of 64, so a kernel that mixed up the two strides would
    // read the wrong samples from the second row on.
    static constexpr int src_stride = 24;
    uint8_t src[16 * src_stride];
    std::vector<uint8_t> before;  // the destination block before the call, row-major w x h

    void SetUp() override { ovix_mc_init(0, &mc); }
    // Must run before every call, because the call destroys its own input. The sentinel goes in
    // first and the block is written over it, which leaves the guard bytes intact around random
    // samples.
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
            // The block is drawn again for each iteration, so no result is averaged a second time.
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
        // A weight of 32 makes both weights equal, and (32 * p0 + 32 * p1 + 32) >> 6 is the plain
        // rounded average. A weight of 64 gives w1 = 0 and returns p0. The offset term is (0 + 0 +
        // 1) >> 1 = 0.
        const int log_wd = 5, w1 = 64 - w0, o0 = 0, o1 = 0;
        return clip1(((p0 * w0 + p1 * w1 + (1 << log_wd)) >> (log_wd + 1)) + ((o0 + o1 + 1) >> 1));
    };
    // The two ends make the other weight 128 or -64, where clipping matters: with weight -64, p0 =
    // 0 and p1 = 255 give (32640 + 32) >> 6 = 510, which clips to 255, and swapped samples give
    // -255, which clips to 0.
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
    // Init must overwrite this byte pattern wherever it stores a kernel. A second table with the
    // same pattern, never initialised, is the reference for slots that were left alone.
    memset(&mc, 0xab, sizeof(mc));
    ovix_mc_init(0, &mc);
    ovix_mc_ops untouched;
    memset(&untouched, 0xab, sizeof(untouched));
    for (int i = 0; i < 7; i++) {
        const bool set = i == BLOCK_16x16 || i == BLOCK_8x8 || i == BLOCK_4x4;
        // Compares bytes, because an entry that was not stored holds the fill pattern and not a
        // valid function address.
        EXPECT_EQ(memcmp(&mc.copy[i], &untouched.copy[i], sizeof(mc.copy[i])) != 0, set) << "copy " << i;
    }
    // Every other slot holds a kernel of its own.
    std::vector<void (*)()> slots = {
        (void (*)())mc.mc_luma,      (void (*)())mc.get_ref,        (void (*)())mc.mc_chroma,
        (void (*)())mc.plane_copy,   (void (*)())mc.hpel_filter,    (void (*)())mc.prefetch_fenc,
        (void (*)())mc.prefetch_ref, (void (*)())mc.memcpy_aligned, (void (*)())mc.memzero_aligned};
    // The nine single kernels, twenty averages and three copies make 32 slots. Adding the four
    // copy entries that stay unset gives the 36 of the whole table.
    for (int i = 0; i < 10; i++) {
        slots.push_back((void (*)())mc.avg[i]);
        slots.push_back((void (*)())mc.avg_weight[i]);
    }
    for (int i : {BLOCK_16x16, BLOCK_8x8, BLOCK_4x4})
        slots.push_back((void (*)())mc.copy[i]);
    ASSERT_EQ(slots.size(), 32u);
    for (size_t i = 0; i < slots.size(); i++) {
        EXPECT_NE(memcmp(&slots[i], &untouched.copy[0], sizeof(slots[i])), 0) << "slot " << i;
        // Compares each pair once. Two sizes sharing one function would mean that a table entry
        // was filled with the kernel of another size.
        for (size_t j = 0; j < i; j++)
            EXPECT_TRUE(slots[i] != slots[j]) << "slots " << i << " and " << j;
    }
    // The prefetch hints only return.
    Buffer b(64 * 16);
    // The whole buffer is sentinel, so any store made by a prefetch slot shows up in the loop
    // after the calls.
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
    // Reads with the source stride of 64, which the copy calls receive as well. It returns the
    // expected sample relative to from, as block_is() asks for block coordinates.
    auto same_as_src = [&](int x, int y) { return from[y * 64 + x]; };
    Dest d;
    // The slot fixes the width and the height is an argument, so each width runs with several
    // heights.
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
    // The source starts one byte past an aligned address, and widths 37 and 1 are not multiples of
    // a register size. The 48-wide case fills its destination rows to the last byte, so an overrun
    // would land at the start of the next row.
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
    // The destination starts 32 bytes into a buffer 64 bytes longer than the longest run, which
    // leaves 32 guard bytes on both sides at n = 512 and keeps the pointer 16-byte aligned.
    Buffer src(512), dst(512 + 64);
    for (size_t i = 0; i < src.size(); i++)
        src.data()[i] = (uint8_t)rng();
    uint8_t *to = dst.data() + 32;
    for (int n : {64, 80, 208, 512}) {
        dst.fill(SENTINEL);
        // The return value must be the destination pointer, as with memcpy.
        EXPECT_EQ(mc.memcpy_aligned(to, src.data(), (size_t)n), to);
        // Treats the run as one row of n bytes with stride n. Every byte after it then falls into
        // row 1 or later and must still be the sentinel.
        EXPECT_TRUE(block_is(dst, to, n, n, 1, [&](int x, int) { return src.data()[x]; })) << "copy " << n;
    }
    for (int n : {128, 256, 512}) {
        dst.fill(SENTINEL);
        mc.memzero_aligned(to, n);
        EXPECT_TRUE(block_is(dst, to, n, n, 1, [](int, int) { return 0; })) << "clear " << n;
    }
}

}  // namespace

// ---- SIMD forms against the portable kernels ----

namespace {

bool cpu_has(uint32_t flags) {
    // Every requested bit must be present. The constants below are cumulative, so asking for one
    // level also asks for those under it.
    return (ovix_cpu_detect() & flags) == flags;
}

constexpr uint32_t MMX = OVIX_CPU_MMX;
constexpr uint32_t MMXEXT = MMX | OVIX_CPU_MMXEXT;
constexpr uint32_t SSE = MMXEXT | OVIX_CPU_SSE;
constexpr uint32_t SSE2 = SSE | OVIX_CPU_SSE2;
constexpr uint32_t SSE3 = SSE2 | OVIX_CPU_SSE3;
constexpr uint32_t SSSE3 = SSE3 | OVIX_CPU_SSSE3;
constexpr uint32_t SSE4 = SSSE3 | OVIX_CPU_SSE4;
// Two bits together: that line splits are costly and how long a line is. The selection cases below
// expect the line-size bit alone to leave the ordinary luma form in place.
constexpr uint32_t SPLIT64 = OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;
constexpr uint32_t SPLIT32 = OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32;

// Sample patterns: random, all 0, all 255, and random extremes (each sample 0 or 255).
void fill_pattern(uint8_t *p, size_t n, int pattern, std::mt19937 &rng) {
    // Patterns 1 and 2 are constant and leave rng untouched; 0 and 3 draw one number per byte.
    for (size_t i = 0; i < n; i++)
        p[i] = pattern == 0   ? (uint8_t)rng()
               : pattern == 1 ? 0
               : pattern == 2 ? 255
                              : (uint8_t)((rng() & 1) * 255);
}
// Pairs of patterns for two inputs: random, 0 against 255, 255 against 0, extremes against extremes.
const int pattern_pairs[4][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 3}};

testing::AssertionResult same_bytes(const Buffer &got, const Buffer &want) {
    // Both buffers must have the same size, as those of a Twin do. The fast comparison settles the
    // usual case.
    if (!memcmp(got.data(), want.data(), got.size()))
        return testing::AssertionSuccess();
    // Needs no upper bound: memcmp has already found a difference, so the loop always reaches it.
    for (size_t i = 0;; i++)
        if (got.data()[i] != want.data()[i])
            return testing::AssertionFailure()
                   << "byte " << i << " is " << (int)got.data()[i] << ", want " << (int)want.data()[i];
}

// A destination pair: the form under test writes into got, the portable kernel into want; both
// start as the same sentinel-filled buffer with the same block contents.
struct Twin {
    // Comparing whole buffers checks the block and everything around it at once, provided that the
    // portable kernel stays within its block, which the tests above establish.
    Buffer got, want;
    explicit Twin(size_t n) : got(n), want(n) {}
    void reset() {
        got.fill(SENTINEL);
        want.fill(SENTINEL);
    }
    // Writes w x h samples starting at byte offset `at` into got and copies them to want. Averages
    // read their destination, so both kernels must start from identical input or the comparison
    // means nothing.
    void fill_block(ptrdiff_t at, int stride, int w, int h, int pattern, std::mt19937 &rng) {
        for (int y = 0; y < h; y++) {
            fill_pattern(got.data() + at + (ptrdiff_t)y * stride, (size_t)w, pattern, rng);
            memcpy(want.data() + at + (ptrdiff_t)y * stride, got.data() + at + (ptrdiff_t)y * stride,
                   (size_t)w);
        }
    }
};

// A form whose instructions this processor lacks is reported, then `otherwise` (continue or return).
#define REQUIRE_CPU(flags, name, otherwise)                                           \
    if (!cpu_has(flags)) {                                                            \
        ADD_FAILURE() << (name) << " not run: this processor lacks its instructions"; \
        otherwise;                                                                    \
    }

// ---- Averages ----

struct AvgForm {
    const char *name;
    ovix_pixel_avg_fn fn;
    ovix_block_size size;
    uint32_t cpu;
    // Set for forms that need an aligned destination; the tests skip misaligned offsets and
    // strides for these. Source alignment stays unrestricted.
    bool aligned;  // dst and dst_stride multiples of 16
};
const AvgForm avg_forms[] = {
    {"avg_16x16_mmxext", ovix_pixel_avg_16x16_mmxext, BLOCK_16x16, MMXEXT, false},
    {"avg_16x8_mmxext", ovix_pixel_avg_16x8_mmxext, BLOCK_16x8, MMXEXT, false},
    {"avg_8x16_mmxext", ovix_pixel_avg_8x16_mmxext, BLOCK_8x16, MMXEXT, false},
    {"avg_8x8_mmxext", ovix_pixel_avg_8x8_mmxext, BLOCK_8x8, MMXEXT, false},
    {"avg_8x4_mmxext", ovix_pixel_avg_8x4_mmxext, BLOCK_8x4, MMXEXT, false},
    {"avg_4x8_mmxext", ovix_pixel_avg_4x8_mmxext, BLOCK_4x8, MMXEXT, false},
    {"avg_4x4_mmxext", ovix_pixel_avg_4x4_mmxext, BLOCK_4x4, MMXEXT, false},
    {"avg_4x2_mmxext", ovix_pixel_avg_4x2_mmxext, BLOCK_4x2, MMXEXT, false},
    {"avg_16x16_sse2", ovix_pixel_avg_16x16_sse2, BLOCK_16x16, SSE2, true},
    {"avg_16x8_sse2", ovix_pixel_avg_16x8_sse2, BLOCK_16x8, SSE2, true},
};

struct AvgWeightForm {
    const char *name;
    ovix_pixel_avg_weight_fn fn;
    ovix_block_size size;
};
const AvgWeightForm avg_weight_forms[] = {
    {"avg_weight_16x16_mmxext", ovix_pixel_avg_weight_16x16_mmxext, BLOCK_16x16},
    {"avg_weight_16x8_mmxext", ovix_pixel_avg_weight_16x8_mmxext, BLOCK_16x8},
    {"avg_weight_8x16_mmxext", ovix_pixel_avg_weight_8x16_mmxext, BLOCK_8x16},
    {"avg_weight_8x8_mmxext", ovix_pixel_avg_weight_8x8_mmxext, BLOCK_8x8},
    {"avg_weight_8x4_mmxext", ovix_pixel_avg_weight_8x4_mmxext, BLOCK_8x4},
    {"avg_weight_4x4_mmxext", ovix_pixel_avg_weight_4x4_mmxext, BLOCK_4x4},
};

// Each form under test is called directly or through a table built from explicit flags, then
// compared with the portable table c on the same input.
class McSimd : public testing::Test {
protected:
    ovix_mc_ops c;  // the portable table
    std::mt19937 rng{test_seed() + 10};
    void SetUp() override { ovix_mc_init(0, &c); }
    // MMX instructions share their registers with the x87 unit, so the state is reset after each
    // test, before any code that uses x87 floating point.
    void TearDown() override { ovix_emms(); }
};

TEST_F(McSimd, InPlaceAveragesEqualPortable) {
    // The deepest access is at offset 32 with stride 48 and height 16: 32 + 15 * 48 + 16 = 768
    // bytes of 1280. Longer offsets or strides must be checked against this size.
    Twin d(64 * 20);
    Buffer src(64 * 20);
    for (const AvgForm &f : avg_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        const AvgSize &s = avg_sizes[f.size];
        for (const auto &pp : pattern_pairs)
            for (int dst_off : {0, 16, 32, 5, 13})
                for (int dst_stride : {16, 32, 48, 21}) {
                    // Combining offset and stride with a bitwise or tests both at once: the
                    // remainder is 0 only if both are multiples of 16. The buffer itself is
                    // aligned, so the offset decides the alignment of the pointer.
                    if (f.aligned && (dst_off | dst_stride) % 16)
                        continue;
                    for (int src_off : {0, 3, 8, 13})
                        for (int src_stride : {16, 19, 64}) {
                            d.reset();
                            d.fill_block(dst_off, dst_stride, s.w, s.h, pp[0], rng);
                            fill_pattern(src.data(), src.size(), pp[1], rng);
                            // Both calls read the same source and equal destination blocks. Each
                            // overwrites its own half of the pair, so neither call sees the result
                            // of the other.
                            f.fn(d.got.data() + dst_off, dst_stride, src.data() + src_off, src_stride);
                            c.avg[f.size](d.want.data() + dst_off, dst_stride, src.data() + src_off,
                                          src_stride);
                            ASSERT_TRUE(same_bytes(d.got, d.want))
                                << f.name << " dst +" << dst_off << "/" << dst_stride << " src +" << src_off
                                << "/" << src_stride;
                        }
                }
    }
}

TEST_F(McSimd, WeightedAveragesEqualPortableForEveryWeight) {
    Twin d(32 * 18);
    Buffer src(32 * 18);
    for (const AvgWeightForm &f : avg_weight_forms) {
        REQUIRE_CPU(MMXEXT, f.name, continue);
        const AvgSize &s = avg_sizes[f.size];
        // All 193 weights are run. The second weight is 64 - weight, so it covers the same range
        // in reverse, from 128 down to -64, and either input meets both extremes.
        for (int weight = -64; weight <= 128; weight++)
            for (const auto &pp : pattern_pairs)
                for (int dst_off : {0, 7})
                    for (int src_stride : {16, 23}) {
                        // Reset and refill for every weight, since the previous call replaced the
                        // block with its result.
                        d.reset();
                        d.fill_block(dst_off, 32, s.w, s.h, pp[0], rng);
                        fill_pattern(src.data(), src.size(), pp[1], rng);
                        f.fn(d.got.data() + dst_off, 32, src.data() + 1, src_stride, weight);
                        c.avg_weight[f.size](d.want.data() + dst_off, 32, src.data() + 1, src_stride, weight);
                        ASSERT_TRUE(same_bytes(d.got, d.want)) << f.name << " weight " << weight << " dst +"
                                                               << dst_off << " src stride " << src_stride;
                    }
    }
}

struct Avg2Form {
    const char *name;
    ovix_pixel_avg2_fn fn;
    int width;
    uint32_t cpu;
    bool aligned;  // dst and dst_stride multiples of 16
};
const Avg2Form avg2_forms[] = {
    {"avg2_w4_mmxext", ovix_pixel_avg2_w4_mmxext, 4, MMXEXT, false},
    {"avg2_w8_mmxext", ovix_pixel_avg2_w8_mmxext, 8, MMXEXT, false},
    {"avg2_w12_mmxext", ovix_pixel_avg2_w12_mmxext, 12, MMXEXT, false},
    {"avg2_w16_mmxext", ovix_pixel_avg2_w16_mmxext, 16, MMXEXT, false},
    {"avg2_w20_mmxext", ovix_pixel_avg2_w20_mmxext, 20, MMXEXT, false},
    {"avg2_w16_sse2", ovix_pixel_avg2_w16_sse2, 16, SSE2, true},
    {"avg2_w20_sse2", ovix_pixel_avg2_w20_sse2, 20, SSE2, true},
    {"avg2_w16_sse3", ovix_pixel_avg2_w16_sse3, 16, SSE3, true},
    {"avg2_w20_sse3", ovix_pixel_avg2_w20_sse3, 20, SSE3, true},
    {"avg2_w8_cache64_mmxext", ovix_pixel_avg2_w8_cache64_mmxext, 8, MMXEXT, false},
    {"avg2_w16_cache64_sse2", ovix_pixel_avg2_w16_cache64_sse2, 16, SSE2, true},
    {"avg2_w20_cache64_sse2", ovix_pixel_avg2_w20_cache64_sse2, 20, SSE2, true},
};

// The first source at every offset of a 64-byte line, so the cache64 forms run on both sides of
// their limits (56, 48 and 44) and their split paths at every misalignment; odd heights and
// strides that are not multiples of 8 as well. Exactly height rows of width samples are written.
TEST_F(McSimd, TwoSourceAveragesAtEveryLineOffset) {
    // Tallest and widest case: 16 + 17 * 32 + 20 = 580 bytes of 672. The sources reach about 1900
    // of their 2048 bytes with stride 100, height 18 and the largest starting offset.
    Twin d(32 * 20 + 32);
    Buffer a(64 * 32), b(64 * 32);
    for (const Avg2Form &f : avg2_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        // The odd stride of 27 shifts the alignment of each destination row, so forms without an
        // alignment rule meet aligned and misaligned rows in one call.
        const int dst_stride = f.aligned ? 32 : 27;
        for (const auto &pp : pattern_pairs) {
            fill_pattern(a.data(), a.size(), pp[0], rng);
            fill_pattern(b.data(), b.size(), pp[1], rng);
            for (int height : {1, 2, 3, 8, 9, 16, 17, 18})
                for (int offset = 0; offset < 64; offset++)
                    for (int src_stride : {24, 64, 72, 100}) {
                        // a is 16-byte aligned: offsets 0 to 63 from a 64-byte line start.
                        const uint8_t *line = a.data() + 64 + (-(uintptr_t)a.data() & 63);
                        // Because 5 is odd, src2 also passes through all 64 offsets from its own
                        // base while src1 goes through its own, in a different order. The two
                        // sources are therefore rarely misaligned alike.
                        const uint8_t *src1 = line + offset, *src2 = b.data() + 64 + (offset * 5 + 3) % 64;
                        // Aligned forms alternate between offsets 0 and 16; the others go through
                        // all 16 byte positions.
                        const int dst_off = f.aligned ? 16 * (offset % 2) : offset % 16;
                        d.reset();
                        // The expected average is written out here from both sources. The tables
                        // compared elsewhere have no slot for this two-source form.
                        for (int y = 0; y < height; y++)
                            for (int x = 0; x < f.width; x++)
                                d.want.data()[dst_off + y * dst_stride + x] =
                                    (uint8_t)((src1[y * src_stride + x] + src2[y * src_stride + x] + 1) >> 1);
                        f.fn(d.got.data() + dst_off, dst_stride, src1, src_stride, src2, height);
                        ASSERT_TRUE(same_bytes(d.got, d.want))
                            << f.name << " line offset " << offset << " height " << height << " stride "
                            << src_stride;
                    }
        }
    }
}

// ---- Copies ----

struct CopyForm {
    const char *name;
    ovix_mc_copy_fn fn;
    // Chooses the portable slot to compare with. Several forms share one slot, because they differ
    // only in instructions and alignment rules.
    ovix_block_size size;
    int width;
    uint32_t cpu;
    bool aligned_dst, aligned_src;
};
const CopyForm copy_forms[] = {
    {"copy_w4_mmx", ovix_mc_copy_w4_mmx, BLOCK_4x4, 4, MMX, false, false},
    {"copy_w8_mmx", ovix_mc_copy_w8_mmx, BLOCK_8x8, 8, MMX, false, false},
    {"copy_w16_mmx", ovix_mc_copy_w16_mmx, BLOCK_16x16, 16, MMX, false, false},
    {"copy_w16_sse2", ovix_mc_copy_w16_sse2, BLOCK_16x16, 16, SSE2, true, false},
    {"copy_w16_sse3", ovix_mc_copy_w16_sse3, BLOCK_16x16, 16, SSE3, true, false},
    {"copy_w16_aligned_sse2", ovix_mc_copy_w16_aligned_sse2, BLOCK_16x16, 16, SSE2, true, true},
};

TEST_F(McSimd, BlockCopiesEqualPortable) {
    Twin d(48 * 18);
    Buffer src(64 * 18);
    // Filled once for the whole test, since copies leave their source unchanged.
    fill_pattern(src.data(), src.size(), 0, rng);
    for (const CopyForm &f : copy_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        // The 4-wide copy is exercised with heights 4 and 8 only, the wider ones with every
        // multiple of 4 up to 16.
        const std::vector<int> heights =
            f.width == 4 ? std::vector<int>{4, 8} : std::vector<int>{4, 8, 12, 16};
        for (int height : heights)
            for (int dst_off : {0, 16, 3})
                for (int dst_stride : {16, 32, 48, 20})
                    for (int src_off : {0, 16, 1, 9})
                        for (int src_stride : {16, 64, 21}) {
                            // An aligned form may fault on a misaligned address, so these
                            // combinations are left out. Offset 16 with stride 20 gives 20, which
                            // is not a multiple of 16.
                            if (f.aligned_dst && (dst_off | dst_stride) % 16)
                                continue;
                            if (f.aligned_src && (src_off | src_stride) % 16)
                                continue;
                            if (dst_stride < f.width)
                                continue;
                            d.reset();
                            f.fn(d.got.data() + dst_off, dst_stride, src.data() + src_off, src_stride,
                                 height);
                            c.copy[f.size](d.want.data() + dst_off, dst_stride, src.data() + src_off,
                                           src_stride, height);
                            ASSERT_TRUE(same_bytes(d.got, d.want)) << f.name << " height " << height;
                        }
    }
}

// Exactly width bytes per row, for odd widths, every destination alignment and negative strides
// (a picture stored bottom line first); the source is an allocation of exactly the bytes the rows
// span, so a read past its end is caught by the address sanitizer.
TEST_F(McSimd, PlaneCopyCopiesExactlyTheWidth) {
    REQUIRE_CPU(MMXEXT, "plane_copy_mmxext", return );
    // The widths lie on and beside 16, 32 and 64, where a copy loop changes from whole registers
    // to a tail. Widths below 8 have no whole register at all.
    for (int width : {1, 2, 3, 5, 7, 15, 16, 17, 31, 33, 63, 64, 65, 77, 129, 300}) {
        for (int height : {1, 3}) {
            for (int dst_off : {0, 1, 7, 15}) {
                for (bool flip_src : {false, true}) {
                    for (bool flip_dst : {false, true}) {
                        // The destination pitch leaves 21 sentinel bytes after each row, which
                        // would show a write past the width. The pitches differ, so exchanged
                        // strides are noticed.
                        const int src_pitch = width + 3, dst_pitch = width + 21;
                        // The last row has no padding: width 5 and height 3 give a pitch of 8 and
                        // 2 * 8 + 5 = 21 bytes.
                        std::vector<uint8_t> src((size_t)(height - 1) * src_pitch + width);
                        for (uint8_t &v : src)
                            v = (uint8_t)rng();
                        Twin d((size_t)height * dst_pitch + 32);
                        d.reset();
                        // With a negative stride the pointer starts at the last row in memory and
                        // walks back to the first, so the bytes touched are the same as in the
                        // forward case.
                        const uint8_t *s =
                            flip_src ? src.data() + (ptrdiff_t)(height - 1) * src_pitch : src.data();
                        const int src_stride = flip_src ? -src_pitch : src_pitch;
                        // The flipped destination starts at its last row too. The 32 extra bytes
                        // of the Twin allow for dst_off of up to 15 and still leave guard bytes
                        // behind the last row.
                        const ptrdiff_t dst_at =
                            dst_off + (flip_dst ? (ptrdiff_t)(height - 1) * dst_pitch : 0);
                        const int dst_stride = flip_dst ? -dst_pitch : dst_pitch;
                        ovix_plane_copy_mmxext(d.got.data() + dst_at, dst_stride, s, src_stride, width,
                                               height);
                        c.plane_copy(d.want.data() + dst_at, dst_stride, s, src_stride, width, height);
                        ASSERT_TRUE(same_bytes(d.got, d.want))
                            << width << "x" << height << " dst +" << dst_off << " flips " << flip_src
                            << flip_dst;
                    }
                }
            }
        }
    }
}

TEST_F(McSimd, AlignedCopyAndClearTouchOnlyTheirBytes) {
    REQUIRE_CPU(SSE2, "memcpy_aligned_sse2", return );
    struct {
        const char *name;
        ovix_memcpy_aligned_fn fn;
        // The shortest length tested for the form. Longer ones follow in steps of 16, so lengths
        // that are not multiples of the larger blocks are included.
        int min;
    } copies[] = {{"memcpy_aligned_mmx", ovix_memcpy_aligned_mmx, 32},
                  {"memcpy_aligned_sse2", ovix_memcpy_aligned_sse2, 64}};
    struct {
        const char *name;
        ovix_memzero_aligned_fn fn;
        // Every tested length is a multiple of this, and the smallest is one unit.
        int unit;
    } clears[] = {{"memzero_aligned_mmx", ovix_memzero_aligned_mmx, 64},
                  {"memzero_aligned_sse2", ovix_memzero_aligned_sse2, 128}};
    Buffer src(1024);
    fill_pattern(src.data(), src.size(), 0, rng);
    // With the block at offset 32, the longest run of 1024 bytes leaves 32 guard bytes on each
    // side.
    Twin d(1024 + 64);
    for (const auto &f : copies)
        for (int n = f.min; n <= 1024; n += 16) {
            d.reset();
            EXPECT_EQ(f.fn(d.got.data() + 32, src.data(), (size_t)n), d.got.data() + 32) << f.name;
            memcpy(d.want.data() + 32, src.data(), (size_t)n);
            ASSERT_TRUE(same_bytes(d.got, d.want)) << f.name << " " << n;
        }
    for (const auto &f : clears)
        for (int n = f.unit; n <= 1024; n += f.unit) {
            d.reset();
            f.fn(d.got.data() + 32, n);
            memset(d.want.data() + 32, 0, (size_t)n);
            ASSERT_TRUE(same_bytes(d.got, d.want)) << f.name << " " << n;
        }
}

TEST_F(McSimd, PrefetchesHaveNoEffect) {
    REQUIRE_CPU(MMXEXT, "prefetch_mmxext", return );
    Buffer b(64 * 40);
    fill_pattern(b.data(), b.size(), 0, rng);
    // A copy taken before the hints run. Comparing with random content finds any changed byte,
    // whatever value was written.
    std::vector<uint8_t> before(b.data(), b.data() + b.size());
    for (int mb_x = 0; mb_x < 8; mb_x++)
        ovix_prefetch_fenc_mmxext(b.data(), 64, b.data() + 64 * 20, 32, mb_x);
    ovix_prefetch_ref_mmxext(b.data(), 64, 0);
    ovix_prefetch_ref_mmxext(b.data(), 64, 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.data()));
}

// ---- Chroma ----

// Every fraction with negative and positive integer parts; a source stride of 0 reads one row
// again for every row.
TEST_F(McSimd, ChromaEqualsPortableAndStoresExactlyItsWidth) {
    REQUIRE_CPU(MMXEXT, "mc_chroma_mmxext", return );
    // The surrounding 32 samples give room for vectors that step back two samples and for the wide
    // stride of 2 * 112 + 3 = 227, with which nine rows and their lower neighbour span most of
    // 2300 bytes.
    Plane plane{40, 24, 32};
    Twin d(32 * 12);
    // The vectors from -9 to 9 cover integer parts -2 to 1 and all eight fractions in each
    // direction: -9 is 8 * -2 + 7.
    for (int pattern : {0, 3, 1, 2}) {
        fill_pattern(plane.buf.data(), plane.buf.size(), pattern, rng);
        for (int width : {8, 4, 2})
            for (int height : {1, 2, 3, 4, 8, 9})
                for (int mvy = -9; mvy <= 9; mvy++)
                    for (int mvx = -9; mvx <= 9; mvx++)
                        for (int src_stride : {plane.stride, 2 * plane.stride + 3, 0}) {
                            // The source column is 8 or 13 depending on whether mvy is even or
                            // odd, which varies the source alignment without another loop.
                            const uint8_t *src = plane.at((mvy & 1) * 5 + 8, 8);
                            // Runs through destination offsets 0 to 7 as mvx grows: -9 gives 0 and
                            // 9 gives 2. The widest case ends well inside the 384-byte buffer.
                            const int dst_off = (mvx + 9) % 8;
                            d.reset();
                            ovix_mc_chroma_mmxext(d.got.data() + dst_off, 32, src, src_stride, mvx, mvy,
                                                  width, height);
                            c.mc_chroma(d.want.data() + dst_off, 32, src, src_stride, mvx, mvy, width,
                                        height);
                            ASSERT_TRUE(same_bytes(d.got, d.want))
                                << width << "x" << height << " mv (" << mvx << ", " << mvy << ") stride "
                                << src_stride;
                        }
    }
}

// ---- Half-pel filter ----

struct HpelForm {
    const char *name;
    ovix_hpel_filter_fn fn;
    int step;       // the driver's row alignment
    int groups[3];  // the samples per pass of its horizontal, vertical and centre kernels
    uint32_t cpu;
};
const HpelForm hpel_forms[] = {
    {"hpel_filter_mmxext", ovix_hpel_filter_mmxext, 8, {8, 8, 8}, MMXEXT},
    {"hpel_filter_sse2_amd", ovix_hpel_filter_sse2_amd, 16, {16, 8, 8}, SSE2},
    {"hpel_filter_sse2", ovix_hpel_filter_sse2, 16, {16, 16, 8}, SSE2},
    {"hpel_filter_ssse3", ovix_hpel_filter_ssse3, 16, {16, 16, 8}, SSSE3},
};

// The half-pel values of a plane by the six-tap definitions: b (horizontal), h (vertical) and j
// (centre, from the unrounded horizontal sums) of 8.4.2.2.1.
struct SixTap {
    // Held by reference, so the plane must outlive this object. Samples are read from memory
    // without clamping, and the plane's margin has to cover the reach of the taps.
    const Plane &p;
    int s(int x, int y) const { return *p.at(x, y); }
    int b1(int x, int y) const {
        return tap6(s(x - 2, y), s(x - 1, y), s(x, y), s(x + 1, y), s(x + 2, y), s(x + 3, y));
    }
    int h1(int x, int y) const {
        return tap6(s(x, y - 2), s(x, y - 1), s(x, y), s(x, y + 1), s(x, y + 2), s(x, y + 3));
    }
    // k follows the order of the filter's outputs: 0 horizontal, 1 vertical, anything else centre.
    int plane(int k, int x, int y) const {
        if (k == 0)
            return clip1((b1(x, y) + 16) >> 5);
        if (k == 1)
            return clip1((h1(x, y) + 16) >> 5);
        const int j1 = tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip1((j1 + 512) >> 10);
    }
};

// Runs a driver on the width x height region that starts r columns right of an aligned column of
// src. Each row of a plane is written from the aligned column at or left of the region to the end
// of its kernel's last group, nothing else; there the horizontal and vertical values are exact,
// the centre values in columns 2 to width - 4 of the region.
testing::AssertionResult driver_output_is_exact(const HpelForm &f, const Plane &src, int r, int width,
                                                int height) {
    Plane out[3] = {{src.width, src.height, src.margin},
                    {src.width, src.height, src.margin},
                    {src.width, src.height, src.margin}};
    for (Plane &p : out)
        p.buf.fill(SENTINEL);
    f.fn(out[0].at(r, 0), out[1].at(r, 0), out[2].at(r, 0), src.at(r, 0), src.stride, width, height);
    // Column 0 of a plane is aligned, so the remainder is the distance from the region back to the
    // aligned column where the driver starts. A shift of 9 gives 1 for a step of 8 and 9 for a
    // step of 16.
    const int lead = r % f.step;
    const SixTap taps{src};
    for (int k = 0; k < 3; k++) {
        // Rounds the distance from the aligned start up to whole groups. Width 17 with lead 7 and
        // groups of 16 gives 32, so the row ends at 25, eight columns past the region. Groups of 8
        // give 24, so it ends at 17.
        const int group = f.groups[k], end = (width + lead + group - 1) / group * group - lead;
        // Here x is counted from the start of the region and r is added for every access. The
        // bounds still cover each whole row of the plane.
        for (int y = -out[k].margin; y < out[k].height + out[k].margin; y++)
            for (int x = -out[k].margin - r; x < out[k].stride - out[k].margin - r; x++) {
                const int got = *out[k].at(x + r, y);
                const bool written = y >= 0 && y < height && x >= -lead && x < end;
                int want = SENTINEL;
                if (written) {
                    // These centre samples are written but not compared. In a region fewer than
                    // six columns wide none is, and only the two other planes are checked for
                    // values.
                    if (k == 2 && (x < 2 || x > width - 4))
                        continue;
                    want = taps.plane(k, x + r, y);
                }
                if (got != want)
                    return testing::AssertionFailure()
                           << "plane "
                           << "hvc"[k] << " at (" << x << ", " << y << ") is " << got << ", want " << want;
            }
    }
    return testing::AssertionSuccess();
}

TEST_F(McSimd, HalfPelDriversOnShiftedRegions) {
    // Shifts 0, 1, 7, 8 and 15 lie on and beside the two row alignments: 8 is aligned for a step
    // of 8 and halfway for a step of 16. The widths include ones smaller than a group and ones not
    // divisible by it.
    struct Case {
        int width, height;
        std::vector<int> shifts;
        std::vector<int> patterns;
    } cases[] = {
        {1, 4, {0, 1, 7, 8, 15}, {0, 3}},
        {5, 1, {0, 1, 7, 8, 15}, {0, 3}},
        {16, 4, {0, 1, 7, 8, 15}, {0, 3}},
        {17, 1, {0, 1, 7, 8, 15}, {0, 3}},
        {45, 4, {0, 1, 7, 8, 15}, {0, 3}},
        {100, 2, {0, 3, 12}, {0, 3}},
        {520, 2, {0, 9}, {0}},
        {1100, 2, {0, 9}, {3}},
    };
    for (const HpelForm &f : hpel_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        for (const Case &k : cases)
            for (int r : k.shifts)
                for (int pattern : k.patterns) {
                    // The plane is widened by the shift so that the region fits to the right of
                    // it, and the margin absorbs the overrun of the last group and the taps.
                    Plane src{r + k.width, k.height, 32};
                    fill_pattern(src.buf.data(), src.buf.size(), pattern, rng);
                    ASSERT_TRUE(driver_output_is_exact(f, src, r, k.width, k.height))
                        << f.name << " " << k.width << "x" << k.height << " shifted " << r << " pattern "
                        << pattern;
                }
    }
}

// Columns of 255, 0, 255, 255, 0, 255 (rows -2 to +3) at x - 2, x, x + 1 and x + 3 and of
// 0, 255, 0, 0, 255, 0 at x - 1 and x + 2 drive the centre sums to their bounds, where the
// intermediate of the shift sequence leaves 16 bits: 255 at (x, y); exchanged, 0.
TEST_F(McSimd, HalfPelDriversKeepTheCentreExtremesExact) {
    for (const HpelForm &f : hpel_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        // x goes from 2, the first column with an exact centre value, to 41, inside the last exact
        // one at 44. The values fall on different positions within a group of 8.
        for (int r : {0, 5})
            for (int x : {2, 9, 16, 24, 33, 41})
                for (int exchanged = 0; exchanged < 2; exchanged++) {
                    Plane src{r + 48, 8, 32};
                    // The background is random, so reading a sample outside the six columns or
                    // rows would very likely disturb the result.
                    fill_pattern(src.buf.data(), src.buf.size(), 0, rng);
                    const uint8_t bright[6] = {255, 0, 255, 255, 0, 255};
                    for (int col = x - 2; col <= x + 3; col++) {
                        const bool first = col == x - 2 || col == x || col == x + 1 || col == x + 3;
                        for (int row = 0; row < 6; row++)
                            *src.at(r + col, row) =
                                first != (exchanged != 0) ? bright[row] : 255 - bright[row];
                    }
                    // These planes stay unfilled because only one sample is read back, and the
                    // filter has written it.
                    Plane out[3] = {{r + 48, 8, 32}, {r + 48, 8, 32}, {r + 48, 8, 32}};
                    f.fn(out[0].at(r, 0), out[1].at(r, 0), out[2].at(r, 0), src.at(r, 0), src.stride, 48, 8);
                    EXPECT_EQ(*out[2].at(r + x, 2), exchanged ? 0 : 255)
                        << f.name << " x " << x << " shifted " << r;
                }
    }
}

// A frame's luma plane with its borders, as the row filter of a reconstructed frame hands it over.
TEST_F(McSimd, HalfPelDriversOnAFrameSizedPlane) {
    // A 1280 x 720 picture with 32 samples of border on each side. The plane's own margin of 32
    // comes on top of that and holds the samples that the taps read past the border.
    const int width = 1280 + 64, height = 720 + 64;
    Plane src{width, height, 32};
    fill_pattern(src.buf.data(), src.buf.size(), 0, rng);
    Plane want[3] = {{width, height, 32}, {width, height, 32}, {width, height, 32}};
    c.hpel_filter(want[0].at(0, 0), want[1].at(0, 0), want[2].at(0, 0), src.at(0, 0), src.stride, width,
                  height);
    for (const HpelForm &f : hpel_forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        Plane got[3] = {{width, height, 32}, {width, height, 32}, {width, height, 32}};
        f.fn(got[0].at(0, 0), got[1].at(0, 0), got[2].at(0, 0), src.at(0, 0), src.stride, width, height);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < height; y++) {
                // The centre comparison covers columns 2 to width - 4, with x1 exclusive, since
                // the drivers are exact only there. Margins are left out because the two forms
                // write different columns beyond the region.
                const int x0 = k == 2 ? 2 : 0, x1 = k == 2 ? width - 3 : width;
                ASSERT_EQ(memcmp(got[k].at(x0, y), want[k].at(x0, y), (size_t)(x1 - x0)), 0)
                    << f.name << " plane "
                    << "hvc"[k] << " row " << y;
            }
    }
}

// The centre kernels on vertical sums anywhere in their range (-2550 to 10710), extremes included.
TEST_F(McSimd, CentreKernelsOnEveryVerticalSum) {
    struct {
        const char *name;
        void (*fn)(uint8_t *, const int16_t *, int);
        uint32_t cpu;
    } forms[] = {{"hpel_filter_c_mmxext", ovix_hpel_filter_c_mmxext, MMXEXT},
                 {"hpel_filter_c_sse2", ovix_hpel_filter_c_sse2, SSE2},
                 {"hpel_filter_c_ssse3", ovix_hpel_filter_c_ssse3, SSSE3}};
    // Eight entries in front and sixteen behind leave room for the taps: the longest run reads
    // from run[-2] to run[66].
    alignas(16) int16_t sums[8 + 64 + 16];
    // Eight 16-bit entries are 16 bytes, so the start of the run keeps the alignment of the array.
    int16_t *run = sums + 8;
    std::uniform_int_distribution<int> any(-2550, 10710);
    for (const auto &f : forms) {
        REQUIRE_CPU(f.cpu, f.name, continue);
        // Odd iterations draw uniformly from the whole range, both ends included; even ones use
        // only the two bounds, which produce the largest intermediate values.
        for (int iter = 0; iter < 300; iter++) {
            for (int16_t &v : sums)
                v = (int16_t)(iter % 2 ? any(rng) : rng() & 1 ? 10710 : -2550);
            for (int width : {8, 24, 64}) {
                // Eight guard bytes stand on each side of the longest run, and the output starts 8
                // bytes into the aligned buffer.
                Twin d(80);
                d.reset();
                f.fn(d.got.data() + 8, run, width);
                for (int x = 0; x < width; x++)
                    d.want.data()[8 + x] = (uint8_t)clip1(
                        (tap6(run[x - 2], run[x - 1], run[x], run[x + 1], run[x + 2], run[x + 3]) + 512) >>
                        10);
                ovix_sfence();
                ASSERT_TRUE(same_bytes(d.got, d.want))
                    << f.name << " width " << width << " iteration " << iter;
            }
        }
    }
}

// ---- Luma dispatchers ----

// The flag bits that name instructions; the cache-line bits and 3DNow (whose selections use no
// 3DNow instruction) need none.
uint32_t instructions(uint32_t flags) {
    // Lets a table meant for processors with costly line splits run on others: SSE2 with the
    // 64-byte split bits is reduced to SSE2, and the test goes ahead.
    return flags & ~(SPLIT64 | SPLIT32 | OVIX_CPU_3DNOW);
}

struct LumaForm {
    const char *name;
    uint32_t flags;
    bool cache;  // a cache table: width 12 is averaged 16 wide
};
const LumaForm luma_forms[] = {{"mmxext", MMXEXT, false},
                               {"sse2", SSE2, false},
                               {"cache64_sse2", SSE2 | SPLIT64, true},
                               {"cache64_sse3", SSE3 | SPLIT64, true}};

class McLumaSimd : public McLuma {
protected:
    std::mt19937 rng{test_seed() + 11};
    // The forms called here use MMX registers, so the state is reset after each test as in McSimd.
    void TearDown() override { ovix_emms(); }
    // 64 consecutive integer positions put the first source row at every offset of a line.
    template <typename F>
    void for_each_line_position(Size s, F f) {
        // Each size runs 16 fractions, three rows and 64 columns, 3072 vectors in all. The rows
        // lie at the top of the border, near the block origin and as low as the block and the row
        // under it fit.
        for (int yf = 0; yf < 4; yf++)
            for (int xf = 0; xf < 4; xf++)
                for (int y : {-BORDER, BY - 1, H + BORDER - 1 - s.h})
                    for (int x = -BORDER; x < -BORDER + 64; x++)
                        f(4 * (x - BX) + xf, 4 * (y - BY) + yf);
    }
};

TEST_F(McLumaSimd, McLumaEqualsPortable) {
    uint8_t *src[4];
    sources(src);
    Twin d(64 * 24);
    // Two rows down and 16 bytes in, so guard bytes exist above and to the left, and the address
    // is 16-byte aligned. The 20 x 18 block ends at byte 1252 of 1536.
    const ptrdiff_t at = 2 * 64 + 16;
    const Size sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    for (const LumaForm &f : luma_forms) {
        REQUIRE_CPU(instructions(f.flags), f.name, continue);
        // The table is built from the flags of the form and not from the detected processor, so
        // lower forms are tested on newer machines as well. REQUIRE_CPU has to come first, since
        // init itself is given no detected flags here.
        ovix_mc_ops t;
        ovix_mc_init(f.flags, &t);
        for (Size s : sizes)
            for_each_line_position(s, [&](int mvx, int mvy) {
                d.reset();
                // Both tables read the same half-pel planes, which the portable filter produced in
                // SetUp(). A mismatch therefore comes from the dispatcher or its kernels.
                t.mc_luma(d.got.data() + at, 64, src, planes[0].stride, mvx, mvy, s.w, s.h);
                mc.mc_luma(d.want.data() + at, 64, src, planes[0].stride, mvx, mvy, s.w, s.h);
                ASSERT_TRUE(same_bytes(d.got, d.want))
                    << f.name << " " << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
            });
    }
}

TEST_F(McLumaSimd, GetRefEqualsPortable) {
    uint8_t *src[4];
    sources(src);
    Twin d(64 * 24);
    const ptrdiff_t at = 2 * 64 + 16;
    const Size sizes[] = {{20, 18}, {16, 16}, {16, 8}, {12, 10}, {8, 16},  {8, 8},  {8, 4},
                          {4, 8},   {4, 4},   {16, 7}, {4, 1},   {20, 17}, {12, 9}, {8, 3}};
    for (const LumaForm &f : luma_forms) {
        REQUIRE_CPU(instructions(f.flags), f.name, continue);
        ovix_mc_ops t;
        ovix_mc_init(f.flags, &t);
        for (Size s : sizes)
            for_each_line_position(s, [&](int mvx, int mvy) {
                d.reset();
                // Both start at the destination stride and may be changed by the calls. They must
                // agree afterwards, whichever case applies.
                int stride_got = 64, stride_want = 64;
                // Through a cache table a 12-wide block is averaged 16 wide: the true prediction of
                // 16 columns.
                const int want_w = f.cache && s.w == 12 ? 16 : s.w;
                // With a cache table and width 12, the portable form is asked for 16 columns, so
                // that the extra four columns that the SIMD form writes are compared with real
                // predictions and not with sentinels.
                const uint8_t *portable = mc.get_ref(d.want.data() + at, &stride_want, src, planes[0].stride,
                                                     mvx, mvy, want_w, s.h);
                const uint8_t *simd =
                    t.get_ref(d.got.data() + at, &stride_got, src, planes[0].stride, mvx, mvy, s.w, s.h);
                std::ostringstream where;
                where << f.name << " " << s.w << "x" << s.h << " mv (" << mvx << ", " << mvy << ")";
                // Each call has its own destination, so the two pointers can only be compared by
                // role: if one form returned its destination, the other must return its own.
                if (portable == d.want.data() + at) {
                    ASSERT_EQ(simd, d.got.data() + at) << where.str();
                } else {
                    // For full and half positions both must point at the same sample of the same
                    // plane, since src is shared.
                    ASSERT_EQ(simd, portable) << where.str();
                }
                ASSERT_EQ(stride_got, stride_want) << where.str();
                // Checks the averages in the first case. In the second the portable form leaves
                // its buffer alone, so equality means that the SIMD form wrote nothing either.
                ASSERT_TRUE(same_bytes(d.got, d.want)) << where.str();
            });
    }
}

// ---- Selection ----

// The table as its 36 slots, for comparison by function address.
typedef std::array<const void *, sizeof(ovix_mc_ops) / sizeof(void *)> Slots;
Slots slots_of(const ovix_mc_ops &t) {
    // The copy treats the table as an array of plain pointers. The assertion stops compilation if
    // a member is added, so that the expectations below are extended with it.
    static_assert(sizeof(ovix_mc_ops) == 36 * sizeof(void *), "36 function pointers");
    Slots s;
    memcpy(s.data(), &t, sizeof(t));
    return s;
}

ovix_mc_ops table_for(uint32_t flags) {
    ovix_mc_ops t;
    memset(&t, 0xab, sizeof(t));  // the four copy entries that no form sets keep this
    // The fill must come before this call. Unset entries then hold equal bytes in every table, and
    // whole tables can be compared slot by slot.
    ovix_mc_init(flags, &t);
    return t;
}

// What each step of the selection stores, applied in order onto the portable table.
enum Level { PORTABLE, LEVEL_MMX, LEVEL_MMXEXT, LEVEL_SSE2_3DNOW, LEVEL_SSE2 };
// The steps accumulate: each level runs all blocks up to its own, and later ones overwrite earlier
// choices. The luma dispatchers and the half-pel filter follow other rules and are set by the
// caller.
void apply_levels(ovix_mc_ops &e, Level level) {
    if (level >= LEVEL_MMX) {
        e.copy[BLOCK_16x16] = ovix_mc_copy_w16_mmx;
        e.copy[BLOCK_8x8] = ovix_mc_copy_w8_mmx;
        e.copy[BLOCK_4x4] = ovix_mc_copy_w4_mmx;
        e.memcpy_aligned = ovix_memcpy_aligned_mmx;
        e.memzero_aligned = ovix_memzero_aligned_mmx;
    }
    if (level >= LEVEL_MMXEXT) {
        e.mc_chroma = ovix_mc_chroma_mmxext;
        const ovix_pixel_avg_fn avg[8] = {ovix_pixel_avg_16x16_mmxext, ovix_pixel_avg_16x8_mmxext,
                                          ovix_pixel_avg_8x16_mmxext,  ovix_pixel_avg_8x8_mmxext,
                                          ovix_pixel_avg_8x4_mmxext,   ovix_pixel_avg_4x8_mmxext,
                                          ovix_pixel_avg_4x4_mmxext,   ovix_pixel_avg_4x2_mmxext};
        // Fills the first eight sizes, 16 x 16 to 4 x 2. The two sizes of width 2 keep the
        // portable averages.
        std::copy(avg, avg + 8, e.avg);
        const ovix_pixel_avg_weight_fn weight[5] = {
            ovix_pixel_avg_weight_16x16_mmxext, ovix_pixel_avg_weight_16x8_mmxext,
            ovix_pixel_avg_weight_8x16_mmxext, ovix_pixel_avg_weight_8x8_mmxext,
            ovix_pixel_avg_weight_8x4_mmxext};
        std::copy(weight, weight + 5, e.avg_weight);
        // Set apart from the five copied above because the 4 x 8 entry lies between them. That
        // entry and the three sizes after 4 x 4 stay portable.
        e.avg_weight[BLOCK_4x4] = ovix_pixel_avg_weight_4x4_mmxext;
        e.plane_copy = ovix_plane_copy_mmxext;
        e.prefetch_fenc = ovix_prefetch_fenc_mmxext;
        e.prefetch_ref = ovix_prefetch_ref_mmxext;
    }
    // With both SSE2 and 3DNow, only the aligned copy and clear move to SSE2. The block copy and
    // the averages keep their MMX forms until the next level.
    if (level >= LEVEL_SSE2_3DNOW) {
        e.memcpy_aligned = ovix_memcpy_aligned_sse2;
        e.memzero_aligned = ovix_memzero_aligned_sse2;
    }
    if (level >= LEVEL_SSE2) {
        // This form requires an aligned source as well as an aligned destination, so users of the
        // 16-wide slot must supply both.
        e.copy[BLOCK_16x16] = ovix_mc_copy_w16_aligned_sse2;
        e.avg[BLOCK_16x16] = ovix_pixel_avg_16x16_sse2;
        e.avg[BLOCK_16x8] = ovix_pixel_avg_16x8_sse2;
    }
}

TEST(McSelection, FlagWordsSelectTheirForms) {
    // The luma dispatchers have no names outside the library: each is known by the flag word
    // that first selects it, and the four must differ from each other and from the portable one.
    enum Luma { LUMA_C, LUMA_MMXEXT, LUMA_SSE2, LUMA_CACHE64_SSE2, LUMA_CACHE64_SSE3 };
    // In the order of the enum above, so that a Luma value indexes this array and the two address
    // arrays filled from it.
    const uint32_t luma_words[5] = {0, MMXEXT, SSE2, SSE2 | SPLIT64, SSE3 | SPLIT64};
    ovix_mc_luma_fn mc_luma[5];
    ovix_get_ref_fn get_ref[5];
    for (int i = 0; i < 5; i++) {
        const ovix_mc_ops t = table_for(luma_words[i]);
        mc_luma[i] = t.mc_luma;
        get_ref[i] = t.get_ref;
        for (int j = 0; j < i; j++) {
            // If two of these were equal, matching an address later could not tell which form was
            // selected.
            EXPECT_NE(mc_luma[i], mc_luma[j]) << "luma forms " << i << " and " << j;
            EXPECT_NE(get_ref[i], get_ref[j]) << "luma forms " << i << " and " << j;
        }
    }
    // The portable filter has no name here either, so its address is taken from a table built with
    // no flags.
    const ovix_hpel_filter_fn hpel_c = table_for(0).hpel_filter;

    // The cases pair one flag word with the full selection it must give. SSE3 with split bits
    // expects the cache64 SSE3 luma form, while SSSE3 and SSE4 with them expect the SSE2 one. The
    // 3DNow words with SSE2 expect the MMXEXT luma form and their own half-pel driver.
    const struct {
        uint32_t flags;
        Level level;
        Luma luma;
        ovix_hpel_filter_fn hpel;  // null: portable
    } cases[] = {
        {0, PORTABLE, LUMA_C, nullptr},
        {OVIX_CPU_SSE2 | OVIX_CPU_SSE3, PORTABLE, LUMA_C, nullptr},  // no MMX: nothing
        {OVIX_CPU_ALTIVEC | SPLIT64, PORTABLE, LUMA_C, nullptr},
        {MMX, LEVEL_MMX, LUMA_C, nullptr},
        {MMX | OVIX_CPU_3DNOW | SPLIT64, LEVEL_MMX, LUMA_C, nullptr},
        {MMXEXT, LEVEL_MMXEXT, LUMA_MMXEXT, ovix_hpel_filter_mmxext},
        {SSE | SPLIT64, LEVEL_MMXEXT, LUMA_MMXEXT, ovix_hpel_filter_mmxext},
        {MMXEXT | OVIX_CPU_3DNOW, LEVEL_MMXEXT, LUMA_MMXEXT, ovix_hpel_filter_mmxext},
        {SSE2 | OVIX_CPU_3DNOW, LEVEL_SSE2_3DNOW, LUMA_MMXEXT, ovix_hpel_filter_sse2_amd},
        {SSE3 | OVIX_CPU_3DNOW | SPLIT64, LEVEL_SSE2_3DNOW, LUMA_MMXEXT, ovix_hpel_filter_sse2_amd},
        {SSE4 | OVIX_CPU_3DNOW | SPLIT32, LEVEL_SSE2_3DNOW, LUMA_MMXEXT, ovix_hpel_filter_sse2_amd},
        {SSE2, LEVEL_SSE2, LUMA_SSE2, ovix_hpel_filter_sse2},
        {SSE2 | OVIX_CPU_CACHELINE_64, LEVEL_SSE2, LUMA_SSE2, ovix_hpel_filter_sse2},
        {SSE2 | SPLIT64, LEVEL_SSE2, LUMA_CACHE64_SSE2, ovix_hpel_filter_sse2},
        {SSE2 | SPLIT32, LEVEL_SSE2, LUMA_CACHE64_SSE2, ovix_hpel_filter_sse2},
        {SSE3, LEVEL_SSE2, LUMA_SSE2, ovix_hpel_filter_sse2},
        {SSE3 | SPLIT64, LEVEL_SSE2, LUMA_CACHE64_SSE3, ovix_hpel_filter_sse2},
        {SSE3 | SPLIT32, LEVEL_SSE2, LUMA_CACHE64_SSE3, ovix_hpel_filter_sse2},
        {SSSE3, LEVEL_SSE2, LUMA_SSE2, ovix_hpel_filter_ssse3},
        {SSSE3 | SPLIT64, LEVEL_SSE2, LUMA_CACHE64_SSE2, ovix_hpel_filter_ssse3},
        {SSE4, LEVEL_SSE2, LUMA_SSE2, ovix_hpel_filter_ssse3},
        {SSE4 | SPLIT64, LEVEL_SSE2, LUMA_CACHE64_SSE2, ovix_hpel_filter_ssse3},
        {SSE4 | SPLIT64 | OVIX_CPU_SSE, LEVEL_SSE2, LUMA_CACHE64_SSE2, ovix_hpel_filter_ssse3},
    };
    for (const auto &k : cases) {
        // Starts from the portable table, lays the level's kernels over it and then sets luma and
        // half-pel. The outcome is the complete expected table.
        ovix_mc_ops e = table_for(0);
        apply_levels(e, k.level);
        e.mc_luma = mc_luma[k.luma];
        e.get_ref = get_ref[k.luma];
        e.hpel_filter = k.hpel ? k.hpel : hpel_c;
        const Slots want = slots_of(e), got = slots_of(table_for(k.flags));
        // All 36 slots are compared, including the four that init leaves unset, so a kernel stored
        // where none belongs fails as well.
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(got[i], want[i]) << "flags 0x" << std::hex << k.flags << std::dec << " slot " << i;
    }
}

TEST(McSelection, WidthTables) {
    typedef ovix_pixel_avg2_fn A;
    // Entries are indexed by width / 4, so index 1 is 4 wide and index 5 is 20 wide; index 0 is
    // empty. Both cache64 tables hold a 16-wide kernel at index 3, which is why width 12 is
    // averaged 16 wide through them.
    const struct {
        const char *name;
        const A *table;
        A want[6];
    } avg[] = {
        {"avg_wtab_mmxext",
         ovix_pixel_avg_wtab_mmxext,
         {nullptr, ovix_pixel_avg2_w4_mmxext, ovix_pixel_avg2_w8_mmxext, ovix_pixel_avg2_w12_mmxext,
          ovix_pixel_avg2_w16_mmxext, ovix_pixel_avg2_w20_mmxext}},
        {"avg_wtab_sse2",
         ovix_pixel_avg_wtab_sse2,
         {nullptr, ovix_pixel_avg2_w4_mmxext, ovix_pixel_avg2_w8_mmxext, ovix_pixel_avg2_w12_mmxext,
          ovix_pixel_avg2_w16_sse2, ovix_pixel_avg2_w20_sse2}},
        {"avg_wtab_cache64_sse2",
         ovix_pixel_avg_wtab_cache64_sse2,
         {nullptr, ovix_pixel_avg2_w4_mmxext, ovix_pixel_avg2_w8_cache64_mmxext,
          ovix_pixel_avg2_w16_cache64_sse2, ovix_pixel_avg2_w16_cache64_sse2,
          ovix_pixel_avg2_w20_cache64_sse2}},
        {"avg_wtab_cache64_sse3",
         ovix_pixel_avg_wtab_cache64_sse3,
         {nullptr, ovix_pixel_avg2_w4_mmxext, ovix_pixel_avg2_w8_cache64_mmxext, ovix_pixel_avg2_w16_sse3,
          ovix_pixel_avg2_w16_sse3, ovix_pixel_avg2_w20_sse3}},
    };
    for (const auto &t : avg)
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(t.table[i], t.want[i]) << t.name << "[" << i << "]";
    // Copy tables use the same width / 4 index but end at 16. Only the 16-wide entry differs
    // between them, so it is the only one listed.
    const struct {
        const char *name;
        const ovix_mc_copy_fn *table;
        ovix_mc_copy_fn w16;
    } copy[] = {{"copy_wtab_mmx", ovix_mc_copy_wtab_mmx, ovix_mc_copy_w16_mmx},
                {"copy_wtab_sse2", ovix_mc_copy_wtab_sse2, ovix_mc_copy_w16_sse2},
                {"copy_wtab_sse3", ovix_mc_copy_wtab_sse3, ovix_mc_copy_w16_sse3}};
    for (const auto &t : copy) {
        // Index 3 is empty: these tables have no 12-wide copy, and a caller must not use that
        // entry.
        const ovix_mc_copy_fn want[5] = {nullptr, ovix_mc_copy_w4_mmx, ovix_mc_copy_w8_mmx, nullptr, t.w16};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(t.table[i], want[i]) << t.name << "[" << i << "]";
    }
}

}  // namespace
