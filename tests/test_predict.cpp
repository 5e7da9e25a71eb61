// Intra predictors and the 8x8 luma edge filter against the equations of the H.264 standard
// (clauses 8.3.1.2, 8.3.2.2, 8.3.3 and 8.3.4), on random neighbours in a reconstruction buffer
// laid out as the encoder's, checking every byte outside the predicted block too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

constexpr int R = REC_STRIDE;

uint32_t test_seed() {
    static const uint32_t seed = [] {
        const char *env = std::getenv("OVIX_TEST_SEED");
        const uint32_t s = env ? (uint32_t)std::strtoul(env, nullptr, 10) : 20240601u;
        std::printf("intra prediction tests: seed %u (set OVIX_TEST_SEED to change)\n", s);
        return s;
    }();
    return seed;
}

// The macroblock reconstruction buffer (27 lines: luma at line 2, U at line 19, V at line 19
// column 16) inside guard bytes, so that stray writes anywhere near it are seen.
struct RecBuffer {
    static constexpr int kGuard = 64;
    static constexpr int kSize = kGuard + 27 * R + kGuard;
    alignas(16) uint8_t mem[kSize];
    uint8_t *fdec() { return mem + kGuard; }
    uint8_t *luma(int x = 0, int y = 0) { return fdec() + (2 + y) * R + x; }
    uint8_t *chroma(int c) { return fdec() + 19 * R + 16 * c; }
};

// Neighbour values: uniform, only the extremes (to reach the clipping), or a small spread
// around one level (to exercise the rounding).
void fill_random(uint8_t *p, int n, std::mt19937 &rng) {
    const int kind = rng() % 3;
    const int base = rng() & 255;
    for (int i = 0; i < n; i++) {
        const uint32_t r = rng();
        if (kind == 0)
            p[i] = (uint8_t)r;
        else if (kind == 1)
            p[i] = r & 1 ? 255 : 0;
        else
            p[i] = (uint8_t)ovix_clip3(base + (int)(r % 7) - 3, 0, 255);
    }
}

// Neighbours in the standard's notation: p(x, -1) the row above, p(-1, y) the column left.
struct Samples {
    const uint8_t *src;
    int operator()(int x, int y) const { return src[y * R + x]; }
};

using Block = std::vector<int>;  // row-major n x n prediction

// Compares the whole buffer after a prediction with the buffer before it, in which the n x n
// block at offset `off` is replaced by the expected prediction.
::testing::AssertionResult buffer_is(const uint8_t *before, const uint8_t *after, int size, int off, int n,
                                     const Block &want) {
    std::vector<uint8_t> image(before, before + size);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            image[off + y * R + x] = (uint8_t)want[y * n + x];
    for (int i = 0; i < size; i++) {
        if (image[i] != after[i]) {
            const int d = i - off;
            const int y = d >= 0 ? d / R : -((-d + R - 1) / R);
            const int x = d - y * R;
            const bool inside = x >= 0 && x < n && y >= 0 && y < n;
            return ::testing::AssertionFailure()
                   << (inside ? "predicted" : "outside") << " sample at block (" << x << ", " << y << ") is "
                   << (int)after[i] << ", expected " << (int)image[i];
        }
    }
    return ::testing::AssertionSuccess();
}

int clip1(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The flag words whose tables are checked: portable only, and what this processor has.
class PredictTest : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Flags, PredictTest, ::testing::Values(0, (int)ovix_cpu_detect()));

// ---- 16x16 luma (8.3.3) ----

// 8.3.3.3: the DC rule for each availability of the left and top neighbours.
int dc_16x16(const Samples &p, bool left, bool top) {
    int st = 0, sl = 0;
    for (int i = 0; i < 16; i++) {
        st += p(i, -1);
        sl += p(-1, i);
    }
    if (left && top)
        return (st + sl + 16) >> 5;
    if (left)
        return (sl + 8) >> 4;
    if (top)
        return (st + 8) >> 4;
    return 128;
}

Block ref_16x16(int mode, const Samples &p) {
    Block b(256);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            int v = 0;
            switch (mode) {
                case PRED_16x16_V:
                    v = p(x, -1);
                    break;
                case PRED_16x16_H:
                    v = p(-1, y);
                    break;
                case PRED_16x16_DC:
                    v = dc_16x16(p, true, true);
                    break;
                case PRED_16x16_DC_LEFT:
                    v = dc_16x16(p, true, false);
                    break;
                case PRED_16x16_DC_TOP:
                    v = dc_16x16(p, false, true);
                    break;
                case PRED_16x16_DC_128:
                    v = dc_16x16(p, false, false);
                    break;
                case PRED_16x16_P: {  // 8.3.3.4
                    int h = 0, vv = 0;
                    for (int i = 0; i <= 7; i++) {
                        h += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
                        vv += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
                    }
                    const int a = 16 * (p(-1, 15) + p(15, -1));
                    const int bb = (5 * h + 32) >> 6;
                    const int c = (5 * vv + 32) >> 6;
                    v = clip1((a + bb * (x - 7) + c * (y - 7) + 16) >> 5);
                    break;
                }
            }
            b[y * 16 + x] = v;
        }
    }
    return b;
}

TEST_P(PredictTest, Luma16x16EveryModeMatchesTheStandard) {
    ovix_predict_fn pf[7];
    ovix_predict_16x16_init(GetParam(), pf);
    std::mt19937 rng(test_seed());
    RecBuffer buf;
    for (int mode = 0; mode < 7; mode++) {
        for (int trial = 0; trial < 300; trial++) {
            fill_random(buf.mem, RecBuffer::kSize, rng);
            const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
            uint8_t *src = buf.luma();
            const int off = (int)(src - buf.mem);
            const Block want = ref_16x16(mode, Samples{before.data() + off});
            pf[mode](src);
            ASSERT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, off, 16, want))
                << "mode " << mode << ", trial " << trial;
        }
    }
}

// Steep gradients drive the plane to b = c = +-717 and clip the far corner.
TEST_P(PredictTest, Luma16x16PlaneClipsAtBothEnds) {
    ovix_predict_fn pf[7];
    ovix_predict_16x16_init(GetParam(), pf);
    for (const int high : {255, 0}) {
        RecBuffer buf;
        memset(buf.mem, 77, sizeof(buf.mem));
        uint8_t *src = buf.luma();
        src[-R - 1] = (uint8_t)(255 - high);
        for (int i = 0; i < 16; i++) {
            src[i - R] = (uint8_t)(i >= 8 ? high : i == 7 ? 77 : 255 - high);
            src[i * R - 1] = src[i - R];
        }
        const int off = (int)(src - buf.mem);
        const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
        const Block want = ref_16x16(PRED_16x16_P, Samples{before.data() + off});
        pf[PRED_16x16_P](src);
        EXPECT_EQ(src[15 * R + 15], high);
        EXPECT_EQ(src[0], 255 - high);
        EXPECT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, off, 16, want));
    }
}

// ---- 8x8 chroma, 4:2:0 (8.3.4) ----

// 8.3.4.1 to 8.3.4.3: the DC of the 4x4 chroma block at (xo, yo) for each availability.
int dc_chroma(const Samples &p, int xo, int yo, bool left, bool top) {
    int st = 0, sl = 0;
    for (int i = 0; i < 4; i++) {
        st += p(xo + i, -1);
        sl += p(-1, yo + i);
    }
    const int both = (st + sl + 4) >> 3, only_top = (st + 2) >> 2, only_left = (sl + 2) >> 2;
    if ((xo == 0 && yo == 0) || (xo > 0 && yo > 0)) {
        if (left && top)
            return both;
        if (left)
            return only_left;
        if (top)
            return only_top;
        return 128;
    }
    if (xo > 0) {  // yo == 0: the top is preferred
        if (top)
            return only_top;
        if (left)
            return only_left;
        return 128;
    }
    if (left)  // xo == 0, yo > 0: the left is preferred
        return only_left;
    if (top)
        return only_top;
    return 128;
}

Block ref_8x8c(int mode, const Samples &p) {
    Block b(64);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            const int xo = x & 4, yo = y & 4;
            int v = 0;
            switch (mode) {
                case PRED_8x8C_V:
                    v = p(x, -1);
                    break;
                case PRED_8x8C_H:
                    v = p(-1, y);
                    break;
                case PRED_8x8C_DC:
                    v = dc_chroma(p, xo, yo, true, true);
                    break;
                case PRED_8x8C_DC_LEFT:
                    v = dc_chroma(p, xo, yo, true, false);
                    break;
                case PRED_8x8C_DC_TOP:
                    v = dc_chroma(p, xo, yo, false, true);
                    break;
                case PRED_8x8C_DC_128:
                    v = dc_chroma(p, xo, yo, false, false);
                    break;
                case PRED_8x8C_P: {  // 8.3.4.4 with xCF = yCF = 0
                    int h = 0, vv = 0;
                    for (int i = 0; i <= 3; i++) {
                        h += (i + 1) * (p(4 + i, -1) - p(2 - i, -1));
                        vv += (i + 1) * (p(-1, 4 + i) - p(-1, 2 - i));
                    }
                    const int a = 16 * (p(-1, 7) + p(7, -1));
                    const int bb = (34 * h + 32) >> 6;
                    const int c = (34 * vv + 32) >> 6;
                    v = clip1((a + bb * (x - 3) + c * (y - 3) + 16) >> 5);
                    break;
                }
            }
            b[y * 8 + x] = v;
        }
    }
    return b;
}

TEST_P(PredictTest, Chroma8x8EveryModeMatchesTheStandard) {
    ovix_predict_fn pf[7];
    ovix_predict_8x8c_init(GetParam(), pf);
    std::mt19937 rng(test_seed() + 1);
    RecBuffer buf;
    for (int mode = 0; mode < 7; mode++) {
        for (int trial = 0; trial < 400; trial++) {
            fill_random(buf.mem, RecBuffer::kSize, rng);
            const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
            uint8_t *src = buf.chroma(trial & 1);
            const int off = (int)(src - buf.mem);
            const Block want = ref_8x8c(mode, Samples{before.data() + off});
            pf[mode](src);
            ASSERT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, off, 8, want))
                << "mode " << mode << ", plane " << (trial & 1) << ", trial " << trial;
        }
    }
}

// ---- 4x4 and 8x8 luma (8.3.1.2, 8.3.2.2) ----

// The directional equations of 8.3.1.2.4 to 8.3.1.2.9 (4x4) and 8.3.2.2.5 to 8.3.2.2.10 (8x8)
// differ only in the block size n; q(x, y) is p[x, y] or p'[x, y].
template <class Q>
int directional(int mode, int n, const Q &q, int x, int y) {
    auto t3 = [](int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; };
    auto t2 = [](int a, int b) { return (a + b + 1) >> 1; };
    switch (mode) {
        case PRED_4x4_DDL:
            if (x == n - 1 && y == n - 1)
                return (q(2 * n - 2, -1) + 3 * q(2 * n - 1, -1) + 2) >> 2;
            return t3(q(x + y, -1), q(x + y + 1, -1), q(x + y + 2, -1));
        case PRED_4x4_DDR:
            if (x > y)
                return t3(q(x - y - 2, -1), q(x - y - 1, -1), q(x - y, -1));
            if (x < y)
                return t3(q(-1, y - x - 2), q(-1, y - x - 1), q(-1, y - x));
            return t3(q(0, -1), q(-1, -1), q(-1, 0));
        case PRED_4x4_VR: {
            const int z = 2 * x - y;
            if (z >= 0 && z % 2 == 0)
                return t2(q(x - (y >> 1) - 1, -1), q(x - (y >> 1), -1));
            if (z >= 0)
                return t3(q(x - (y >> 1) - 2, -1), q(x - (y >> 1) - 1, -1), q(x - (y >> 1), -1));
            if (z == -1)
                return t3(q(-1, 0), q(-1, -1), q(0, -1));
            return t3(q(-1, y - 2 * x - 1), q(-1, y - 2 * x - 2), q(-1, y - 2 * x - 3));
        }
        case PRED_4x4_HD: {
            const int z = 2 * y - x;
            if (z >= 0 && z % 2 == 0)
                return t2(q(-1, y - (x >> 1) - 1), q(-1, y - (x >> 1)));
            if (z >= 0)
                return t3(q(-1, y - (x >> 1) - 2), q(-1, y - (x >> 1) - 1), q(-1, y - (x >> 1)));
            if (z == -1)
                return t3(q(-1, 0), q(-1, -1), q(0, -1));
            return t3(q(x - 2 * y - 1, -1), q(x - 2 * y - 2, -1), q(x - 2 * y - 3, -1));
        }
        case PRED_4x4_VL:
            if (y % 2 == 0)
                return t2(q(x + (y >> 1), -1), q(x + (y >> 1) + 1, -1));
            return t3(q(x + (y >> 1), -1), q(x + (y >> 1) + 1, -1), q(x + (y >> 1) + 2, -1));
        case PRED_4x4_HU: {
            const int z = x + 2 * y;
            if (z < 2 * n - 3 && z % 2 == 0)
                return t2(q(-1, y + (x >> 1)), q(-1, y + (x >> 1) + 1));
            if (z < 2 * n - 3)
                return t3(q(-1, y + (x >> 1)), q(-1, y + (x >> 1) + 1), q(-1, y + (x >> 1) + 2));
            if (z == 2 * n - 3)
                return (q(-1, n - 2) + 3 * q(-1, n - 1) + 2) >> 2;
            return q(-1, n - 1);
        }
    }
    ADD_FAILURE() << "not a directional mode: " << mode;
    return -1;
}

// 8.3.1.2.3 and 8.3.2.2.4: the DC rule for each availability of the left and top neighbours.
template <class Q>
int dc_luma(int n, const Q &q, bool left, bool top) {
    const int shift = n == 4 ? 2 : 3;
    int st = 0, sl = 0;
    for (int i = 0; i < n; i++) {
        st += q(i, -1);
        sl += q(-1, i);
    }
    if (left && top)
        return (st + sl + n) >> (shift + 1);
    if (left)
        return (sl + n / 2) >> shift;
    if (top)
        return (st + n / 2) >> shift;
    return 128;
}

template <class Q>
Block ref_luma(int mode, int n, const Q &q) {
    Block b(n * n);
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            int v;
            switch (mode) {
                case PRED_4x4_V:
                    v = q(x, -1);
                    break;
                case PRED_4x4_H:
                    v = q(-1, y);
                    break;
                case PRED_4x4_DC:
                    v = dc_luma(n, q, true, true);
                    break;
                case PRED_4x4_DC_LEFT:
                    v = dc_luma(n, q, true, false);
                    break;
                case PRED_4x4_DC_TOP:
                    v = dc_luma(n, q, false, true);
                    break;
                case PRED_4x4_DC_128:
                    v = dc_luma(n, q, false, false);
                    break;
                default:
                    v = directional(mode, n, q, x, y);
            }
            b[y * n + x] = v;
        }
    }
    return b;
}

TEST_P(PredictTest, Luma4x4EveryModeMatchesTheStandard) {
    ovix_predict_fn pf[12];
    ovix_predict_4x4_init(GetParam(), pf);
    std::mt19937 rng(test_seed() + 2);
    RecBuffer buf;
    for (int mode = 0; mode < 12; mode++) {
        for (int trial = 0; trial < 800; trial++) {
            fill_random(buf.mem, RecBuffer::kSize, rng);
            const int blk = trial % 16;
            uint8_t *src = buf.luma(4 * (blk % 4), 4 * (blk / 4));
            // A missing top-right row as the caller substitutes it.
            if (trial % 5 == 0)
                memset(src - R + 4, src[-R + 3], 4);
            const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
            const int off = (int)(src - buf.mem);
            const Block want = ref_luma(mode, 4, Samples{before.data() + off});
            pf[mode](src);
            ASSERT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, off, 4, want))
                << "mode " << mode << ", block " << blk << ", trial " << trial;
        }
    }
}

// p'[x, -1] = edge[16 + x], p'[-1, y] = edge[14 - y], p'[-1, -1] = edge[15].
struct Filtered {
    const uint8_t *edge;
    int operator()(int x, int y) const { return y < 0 ? edge[16 + x] : edge[14 - y]; }
};

TEST_P(PredictTest, Luma8x8EveryModeMatchesTheStandard) {
    ovix_predict8x8_fn pf[12];
    ovix_predict_8x8_init(GetParam(), pf);
    std::mt19937 rng(test_seed() + 3);
    RecBuffer buf;
    ovix_intra8x8_edge edge;
    for (int mode = 0; mode < 12; mode++) {
        for (int trial = 0; trial < 300; trial++) {
            // Different values in the buffer's neighbours and the edge array show which is read.
            fill_random(buf.mem, RecBuffer::kSize, rng);
            fill_random(edge, 33, rng);
            // The SIMD DDL reads edge[32], which the filter always builds equal to edge[31];
            // the portable functions must not read it at all.
            if (GetParam() != 0)
                edge[32] = edge[31];
            const int blk = trial % 4;
            uint8_t *src = buf.luma(8 * (blk % 2), 8 * (blk / 2));
            const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
            const std::vector<uint8_t> edge_before(edge, edge + 33);
            const int off = (int)(src - buf.mem);
            const Block want = ref_luma(mode, 8, Filtered{edge_before.data()});
            pf[mode](src, edge);
            ASSERT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, off, 8, want))
                << "mode " << mode << ", block " << blk << ", trial " << trial;
            ASSERT_EQ(std::vector<uint8_t>(edge, edge + 33), edge_before) << "mode " << mode;
        }
    }
}

// ---- The 8x8 reference sample filter (8.3.2.2.1) ----

struct FilteredSamples {
    int top[16];
    int left[8];
    int corner;
};

// The standard's filter, with the substitution of p[7, -1] for a missing top-right row that
// 8.3.2.2 makes before it; each part only where its samples are available.
FilteredSamples ref_filter(const Samples &p, bool left, bool top, bool topleft, bool topright) {
    FilteredSamples f{};
    int t[16];
    for (int x = 0; x < 16; x++)
        t[x] = x < 8 || topright ? p(x, -1) : p(7, -1);
    const int q = p(-1, -1);
    if (top) {
        f.top[0] = topleft ? (q + 2 * t[0] + t[1] + 2) >> 2 : (3 * t[0] + t[1] + 2) >> 2;
        for (int x = 1; x <= 14; x++)
            f.top[x] = (t[x - 1] + 2 * t[x] + t[x + 1] + 2) >> 2;
        f.top[15] = (t[14] + 3 * t[15] + 2) >> 2;
    }
    if (topleft) {
        if (!top || !left) {
            if (top)
                f.corner = (3 * q + t[0] + 2) >> 2;
            else if (left)
                f.corner = (3 * q + p(-1, 0) + 2) >> 2;
            else
                f.corner = q;
        } else {
            f.corner = (t[0] + 2 * q + p(-1, 0) + 2) >> 2;
        }
    }
    if (left) {
        f.left[0] = topleft ? (q + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
        for (int y = 1; y <= 6; y++)
            f.left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
        f.left[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    }
    return f;
}

TEST(PredictFilter, EveryNeighbourAndFilterMaskMatchesTheStandard) {
    std::mt19937 rng(test_seed() + 4);
    RecBuffer buf;
    struct {
        ovix_intra8x8_edge edge;
        uint8_t guard[15];
    } e;
    for (int i_neighbour = 0; i_neighbour < 16; i_neighbour++) {
        for (int i_filters = 0; i_filters < 16; i_filters++) {
            for (int trial = 0; trial < 40; trial++) {
                fill_random(buf.mem, RecBuffer::kSize, rng);
                fill_random((uint8_t *)&e, sizeof(e), rng);
                const int blk = trial % 4;
                const uint8_t *src = buf.luma(8 * (blk % 2), 8 * (blk / 2));
                const std::vector<uint8_t> before(buf.mem, buf.mem + RecBuffer::kSize);
                std::vector<uint8_t> want((uint8_t *)&e, (uint8_t *)&e + sizeof(e));

                const bool left = i_filters & MB_LEFT, top = i_filters & MB_TOP;
                const Samples p{before.data() + (src - buf.mem)};
                const FilteredSamples f =
                    ref_filter(p, left, top, i_neighbour & MB_TOPLEFT, i_neighbour & MB_TOPRIGHT);
                if (left) {
                    for (int y = 0; y < 8; y++)
                        want[14 - y] = (uint8_t)f.left[y];
                    // Built whenever the left is, from L0, Q and T0; it is the standard's value
                    // whenever left, top and top-left are all available.
                    want[15] = (uint8_t)((p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2);
                    if (top && (i_neighbour & MB_TOPLEFT)) {
                        EXPECT_EQ(want[15], f.corner);
                    }
                }
                if (top) {
                    for (int x = 0; x < 8; x++)
                        want[16 + x] = (uint8_t)f.top[x];
                    if (i_filters & MB_TOPRIGHT) {
                        for (int x = 8; x < 16; x++)
                            want[16 + x] = (uint8_t)f.top[x];
                        want[32] = (uint8_t)f.top[15];
                    }
                }
                ovix_predict_8x8_filter(src, e.edge, i_neighbour, i_filters);
                ASSERT_EQ(std::vector<uint8_t>((uint8_t *)&e, (uint8_t *)&e + sizeof(e)), want)
                    << "i_neighbour " << i_neighbour << ", i_filters " << i_filters << ", block " << blk;
                ASSERT_TRUE(buffer_is(before.data(), buf.mem, RecBuffer::kSize, 0, 0, {}))
                    << "i_neighbour " << i_neighbour << ", i_filters " << i_filters;
            }
        }
    }
}

// ---- The tables ----

TEST_P(PredictTest, EverySlotHoldsItsOwnFunction) {
    ovix_predict_fn p16[7], pc[7], p4[12];
    ovix_predict8x8_fn p8[12];
    ovix_predict_16x16_init(GetParam(), p16);
    ovix_predict_8x8c_init(GetParam(), pc);
    ovix_predict_4x4_init(GetParam(), p4);
    ovix_predict_8x8_init(GetParam(), p8);
    std::set<const void *> seen;
    auto add = [&](const void *f) {
        EXPECT_NE(f, nullptr);
        EXPECT_TRUE(seen.insert(f).second) << "a function fills two slots";
    };
    for (auto f : p16)
        add((const void *)f);
    for (auto f : pc)
        add((const void *)f);
    for (auto f : p4)
        add((const void *)f);
    for (auto f : p8)
        add((const void *)f);
    EXPECT_EQ(seen.size(), 38u);
}

// ---- SIMD forms and their selection ----

enum class Kind { luma16x16, chroma8x8, luma8x8, luma4x4 };

// One store of a selection step: the step (1 first), the slot and the function's name.
struct Store {
    int step;
    int slot;
    const char *name;
};

struct KindInfo {
    Kind kind;
    const char *name;
    int n;                             // block size
    int slots;                         // array length
    std::vector<uint32_t> step_words;  // the least flag word that runs steps 1..k
    std::vector<Store> stores;
};

constexpr uint32_t kMmx = OVIX_CPU_MMX;
constexpr uint32_t kMmxext = OVIX_CPU_MMX | OVIX_CPU_MMXEXT;
constexpr uint32_t kSse2 = kMmxext | OVIX_CPU_SSE | OVIX_CPU_SSE2;

const KindInfo kinds[] = {
    {Kind::luma16x16,
     "predict_16x16",
     16,
     7,
     {kMmx, kMmxext, kSse2},
     {{1, PRED_16x16_H, "predict_16x16_h (second build)"},
      {1, PRED_16x16_DC_LEFT, "predict_16x16_dc_left (second build)"},
      {1, PRED_16x16_V, "predict_16x16_v_mmx"},
      {2, PRED_16x16_DC, "predict_16x16_dc_mmxext"},
      {2, PRED_16x16_DC_TOP, "predict_16x16_dc_top_mmxext"},
      {2, PRED_16x16_P, "predict_16x16_p_mmxext"},
      {3, PRED_16x16_DC, "predict_16x16_dc_sse2"},
      {3, PRED_16x16_DC_TOP, "predict_16x16_dc_top_sse2"},
      {3, PRED_16x16_V, "predict_16x16_v_sse2"},
      {3, PRED_16x16_P, "predict_16x16_p_sse2"}}},
    {Kind::chroma8x8,
     "predict_8x8c",
     8,
     7,
     {kMmx, kMmxext},
     {{1, PRED_8x8C_H, "predict_8x8c_h (second build)"},
      {1, PRED_8x8C_DC_LEFT, "predict_8x8c_dc_left (second build)"},
      {1, PRED_8x8C_DC_TOP, "predict_8x8c_dc_top (second build)"},
      {1, PRED_8x8C_V, "predict_8x8c_v_mmx"},
      {2, PRED_8x8C_P, "predict_8x8c_p_mmxext"},
      {2, PRED_8x8C_DC, "predict_8x8c_dc_mmxext"}}},
    {Kind::luma8x8,
     "predict_8x8",
     8,
     12,
     {OVIX_CPU_MMXEXT, OVIX_CPU_MMXEXT | OVIX_CPU_SSE2},
     {{1, PRED_4x4_V, "predict_8x8_v_mmxext"},
      {1, PRED_4x4_DC, "predict_8x8_dc_mmxext"},
      {1, PRED_4x4_DC_TOP, "predict_8x8_dc_top_mmxext"},
      {1, PRED_4x4_DC_LEFT, "predict_8x8_dc_left_mmxext"},
      {1, PRED_4x4_VR, "predict_8x8_vr_mmxext"},
      {2, PRED_4x4_DDL, "predict_8x8_ddl_sse2"},
      {2, PRED_4x4_VL, "predict_8x8_vl_sse2"},
      {2, PRED_4x4_DDR, "predict_8x8_ddr_sse2"}}},
    {Kind::luma4x4,
     "predict_4x4",
     4,
     12,
     {kMmx, kMmxext},
     {{1, PRED_4x4_DDR, "predict_4x4_ddr (second build)"},
      {1, PRED_4x4_VR, "predict_4x4_vr (second build)"},
      {1, PRED_4x4_HD, "predict_4x4_hd (second build)"},
      {1, PRED_4x4_HU, "predict_4x4_hu (second build)"},
      {2, PRED_4x4_DDL, "predict_4x4_ddl_mmxext"},
      {2, PRED_4x4_VL, "predict_4x4_vl_mmxext"}}},
};

// One prediction array of either function shape.
struct Table {
    ovix_predict_fn f[12] = {};
    ovix_predict8x8_fn f8[12] = {};
    Kind kind;
    Table(Kind k, uint32_t cpu) : kind(k) {
        switch (k) {
            case Kind::luma16x16:
                ovix_predict_16x16_init((int)cpu, f);
                break;
            case Kind::chroma8x8:
                ovix_predict_8x8c_init((int)cpu, f);
                break;
            case Kind::luma8x8:
                ovix_predict_8x8_init((int)cpu, f8);
                break;
            case Kind::luma4x4:
                ovix_predict_4x4_init((int)cpu, f);
                break;
        }
    }
    const void *addr(int slot) const {
        return kind == Kind::luma8x8 ? (const void *)f8[slot] : (const void *)f[slot];
    }
    void run(int slot, uint8_t *src, const uint8_t *edge) const {
        if (kind == Kind::luma8x8)
            f8[slot](src, edge);
        else
            f[slot](src);
    }
};

// The function that step `step` stores in `slot`, as the least flag word that runs it gives it.
const void *stored_by(const KindInfo &k, const Store &st) {
    return Table(k.kind, k.step_words[st.step - 1]).addr(st.slot);
}

// Flag words, the machine's or not, and how many steps of each chain they run.
struct FlagCase {
    uint32_t cpu;
    int steps[4];  // 16x16, chroma, 8x8, 4x4
};
const FlagCase flag_cases[] = {
    {0, {0, 0, 0, 0}},
    {OVIX_CPU_MMX, {1, 1, 0, 1}},
    {OVIX_CPU_MMXEXT, {0, 0, 1, 0}},  // the 8x8 chain alone starts at MMXEXT
    {OVIX_CPU_SSE2, {0, 0, 0, 0}},
    {OVIX_CPU_MMX | OVIX_CPU_SSE2, {1, 1, 0, 1}},
    {OVIX_CPU_MMXEXT | OVIX_CPU_SSE2, {0, 0, 2, 0}},
    {0x3, {2, 2, 1, 2}},                                   // "MMXEXT"
    {0x7, {2, 2, 1, 2}},                                   // "SSE"
    {0xf, {3, 2, 2, 2}},                                   // "SSE2"
    {0x8f, {3, 2, 2, 2}},                                  // "SSE3"
    {0x18f, {3, 2, 2, 2}},                                 // "SSSE3"
    {0x118f, {3, 2, 2, 2}},                                // "SSE4"
    {0x18f | 0xa00, {3, 2, 2, 2}},                         // "SSSE3 Cache64"
    {0x3 | 0x600, {2, 2, 1, 2}},                           // "MMXEXT Cache32"
    {0xf | OVIX_CPU_3DNOW, {2, 2, 2, 2}},                  // 16x16 keeps MMXEXT, 8x8 takes SSE2
    {0x7 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3, {2, 2, 1, 2}},  // SSSE3 without SSE2
    {OVIX_CPU_SSSE3 | OVIX_CPU_SSE4, {0, 0, 0, 0}},
    {OVIX_CPU_3DNOW, {0, 0, 0, 0}},
    {OVIX_CPU_ALTIVEC, {0, 0, 0, 0}},
    {0x1fff, {2, 2, 2, 2}},  // every bit, 3DNow included
};

TEST(PredictSelection, FlagWordsStoreTheListedFunctions) {
    // Every function of every step, and every portable one, is a function of its own; so a
    // step that stored nothing, or stored another step's function, shows up here.
    std::set<const void *> seen;
    for (const KindInfo &k : kinds) {
        const Table portable(k.kind, 0);
        for (int slot = 0; slot < k.slots; slot++)
            EXPECT_TRUE(seen.insert(portable.addr(slot)).second) << k.name << "[" << slot << "] portable";
        for (const Store &st : k.stores)
            EXPECT_TRUE(seen.insert(stored_by(k, st)).second) << st.name << " is not its own function";
    }
    for (const FlagCase &fc : flag_cases) {
        for (size_t ki = 0; ki < std::size(kinds); ki++) {
            const KindInfo &k = kinds[ki];
            const Table portable(k.kind, 0);
            const Table got(k.kind, fc.cpu);
            for (int slot = 0; slot < k.slots; slot++) {
                const void *want = portable.addr(slot);
                const char *want_name = "portable";
                for (const Store &st : k.stores) {
                    if (st.slot == slot && st.step <= fc.steps[ki]) {
                        want = stored_by(k, st);
                        want_name = st.name;
                    }
                }
                EXPECT_EQ(got.addr(slot), want) << k.name << "[" << slot << "] with flags 0x" << std::hex
                                                << fc.cpu << ": expected " << want_name;
            }
        }
    }
}

bool cpu_has(uint32_t flags) {
    return (ovix_cpu_detect() & flags) == flags;
}

// Block positions: every block of its kind in the encoder's buffer, and the self-test's block
// at byte 48 (line 1, column 16 of the buffer).
std::vector<uint8_t *> positions(Kind k, RecBuffer &buf) {
    std::vector<uint8_t *> v{buf.fdec() + 48};
    switch (k) {
        case Kind::luma16x16:
            v.push_back(buf.luma());
            break;
        case Kind::chroma8x8:
            v.push_back(buf.chroma(0));
            v.push_back(buf.chroma(1));
            break;
        case Kind::luma8x8:
            for (int b = 0; b < 4; b++)
                v.push_back(buf.luma(8 * (b % 2), 8 * (b / 2)));
            break;
        case Kind::luma4x4:
            for (int b = 0; b < 16; b++)
                v.push_back(buf.luma(4 * (b % 4), 4 * (b / 4)));
            break;
    }
    return v;
}

// Steep neighbours: the half next to the corner at 255 - high, the far half at high, which
// drives plane prediction to its largest gradients (b = c = +-717 for 16x16) and clips.
void fill_steep(uint8_t *src, int n, int high) {
    src[-R - 1] = (uint8_t)(255 - high);
    for (int i = 0; i < (n == 4 ? 8 : n); i++)
        src[i - R] = (uint8_t)(i >= n / 2 ? high : 255 - high);
    for (int i = 0; i < n; i++)
        src[i * R - 1] = (uint8_t)(i >= n / 2 ? high : 255 - high);
}

std::string hex_bytes(const uint8_t *p, int n) {
    std::string s;
    char hex[8];
    for (int i = 0; i < n; i++) {
        std::snprintf(hex, sizeof(hex), "%2x ", p[i]);
        s += hex;
    }
    return s;
}

// Hex rows of the n x n block at `off` with its row above and column left, in two buffers side
// by side, for a mismatch report.
std::string dump_block(const uint8_t *a, const uint8_t *b, int off, int n) {
    std::string s;
    for (int y = -1; y < n; y++)
        s += hex_bytes(a + off + y * R - 1, n + 1) + "   " + hex_bytes(b + off + y * R - 1, n + 1) + "\n";
    return s;
}

// The whole buffer after the tested function against the buffer after the portable one.
::testing::AssertionResult same_buffer(const uint8_t *want, const uint8_t *got, int size, int off, int n) {
    for (int i = 0; i < size; i++) {
        if (want[i] != got[i]) {
            const int d = i - off;
            const int y = d >= 0 ? d / R : -((-d + R - 1) / R);
            const int x = d - y * R;
            return ::testing::AssertionFailure()
                   << "byte at block (" << x << ", " << y << ") is " << (int)got[i] << ", portable gives "
                   << (int)want[i] << "\nneighbours and block (hex), portable then tested:\n"
                   << dump_block(want, got, off, n);
        }
    }
    return ::testing::AssertionSuccess();
}

// Neighbour patterns: random kinds (uniform, 0/255 only, small spread), all 0, all 255, and the
// steep planes in both directions.
constexpr int kPatterns = 6;
void fill_pattern(RecBuffer &buf, uint8_t *src, int n, int pattern, std::mt19937 &rng) {
    if (pattern <= 1) {
        fill_random(buf.mem, RecBuffer::kSize, rng);
    } else if (pattern <= 3) {
        memset(buf.mem, pattern == 2 ? 0 : 255, sizeof(buf.mem));
    } else {
        fill_random(buf.mem, RecBuffer::kSize, rng);
        fill_steep(src, n, pattern == 4 ? 255 : 0);
    }
}

// Edge arrays: the filter's output over the buffer (with and without a top-right row), random
// bytes, only 0 and 255, all 0, all 255; edge[32] always equals edge[31], as the filter makes it.
void fill_edge(uint8_t *edge, const uint8_t *src, int pattern, std::mt19937 &rng) {
    switch (pattern) {
        case 0:
            ovix_predict_8x8_filter(src, edge, MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT, 0xf);
            return;
        case 1:
            ovix_predict_8x8_filter(src, edge, MB_LEFT | MB_TOP | MB_TOPLEFT, 0xf);
            return;
        case 2:
            for (int i = 0; i < 33; i++)
                edge[i] = (uint8_t)rng();
            break;
        case 3:
            for (int i = 0; i < 33; i++)
                edge[i] = rng() & 1 ? 255 : 0;
            break;
        default:
            memset(edge, pattern == 4 ? 0 : 255, 33);
    }
    edge[32] = edge[31];
}

TEST(PredictSimd, EveryStoredFunctionEqualsPortableAtEveryPosition) {
    std::mt19937 rng(test_seed() + 5);
    RecBuffer want, got;
    ovix_intra8x8_edge edge;
    for (const KindInfo &k : kinds) {
        const Table portable(k.kind, 0);
        for (const Store &st : k.stores) {
            const uint32_t cpu = k.step_words[st.step - 1];
            // The MMX-level forms are SSE2 code too.
            if (!cpu_has(cpu | OVIX_CPU_SSE2)) {
                ADD_FAILURE() << st.name << " not run: this processor lacks its instructions";
                continue;
            }
            const Table tested(k.kind, cpu);
            for (int trial = 0; trial < 60; trial++) {
                const int pattern = trial % kPatterns;
                for (uint8_t *src : positions(k.kind, want)) {
                    const int off = (int)(src - want.mem);
                    fill_pattern(want, src, k.n, pattern, rng);
                    if (k.kind == Kind::luma8x8)
                        fill_edge(edge, src, pattern, rng);
                    const std::vector<uint8_t> edge_before(edge, edge + 33);
                    memcpy(got.mem, want.mem, sizeof(want.mem));
                    portable.run(st.slot, src, edge);
                    tested.run(st.slot, got.mem + off, edge);
                    ASSERT_TRUE(same_buffer(want.mem, got.mem, RecBuffer::kSize, off, k.n))
                        << st.name << ", pattern " << pattern << ", block at byte " << off - RecBuffer::kGuard
                        << (k.kind == Kind::luma8x8 ? "\nedge[7..32] (hex): " + hex_bytes(edge + 7, 26) : "");
                    ASSERT_EQ(std::vector<uint8_t>(edge, edge + 33), edge_before) << st.name;
                }
            }
        }
    }
    ovix_emms();
}

// The SSE2 DDL takes edge[32] for the last sample's third tap; only that sample tells it apart
// from the portable one, which repeats edge[31].
TEST(PredictSimd, Luma8x8DdlTakesEdge32ForTheLastSample) {
    const KindInfo &k = kinds[2];  // 8x8 luma
    if (!cpu_has(k.step_words[1]))
        GTEST_SKIP() << "predict_8x8_ddl_sse2 not run: this processor lacks SSE2";
    const Table portable(k.kind, 0);
    const Table tested(k.kind, k.step_words[1]);
    ASSERT_NE(tested.addr(PRED_4x4_DDL), portable.addr(PRED_4x4_DDL));
    RecBuffer want, got;
    memset(want.mem, 9, sizeof(want.mem));
    memset(got.mem, 9, sizeof(got.mem));
    ovix_intra8x8_edge edge;
    for (int i = 0; i < 33; i++)
        edge[i] = (uint8_t)(100 + i);
    edge[32] = 200;
    portable.run(PRED_4x4_DDL, want.luma(), edge);
    tested.run(PRED_4x4_DDL, got.luma(), edge);
    EXPECT_EQ(*want.luma(7, 7), (130 + 3 * 131 + 2) >> 2);
    EXPECT_EQ(*got.luma(7, 7), (130 + 2 * 131 + 200 + 2) >> 2);
    *got.luma(7, 7) = *want.luma(7, 7);
    EXPECT_EQ(std::vector<uint8_t>(want.mem, want.mem + RecBuffer::kSize),
              std::vector<uint8_t>(got.mem, got.mem + RecBuffer::kSize));
    ovix_emms();
}

}  // namespace
