// Quantisation matrices: default lists, quantiser tables, their sharing, overflow and allocation
// failures, and the matrix-file reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "tests/data.h"
#include "tests/support/alloc_fail.h"

namespace {

// Field-by-field equality lets a test compare a whole captured log with an expected one in a
// single EXPECT_EQ, so level, text, order and number of messages all count.
struct LogLine {
    int i_level;
    std::string text;
    bool operator==(const LogLine &o) const { return i_level == o.i_level && text == o.text; }
};

// p_private must point at a std::vector<LogLine>; SetUp passes the fixture's log through
// p_log_private. Text beyond 511 characters is cut, so an expected message longer than that could
// not match.
void capture_log(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    static_cast<std::vector<LogLine> *>(p_private)->push_back({i_level, buf});
}

// Builds the log a test expects when each message comes at error level. An empty argument gives an
// empty vector, which means that the call under test must log nothing.
std::vector<LogLine> errors(std::vector<std::string> texts) {
    std::vector<LogLine> lines;
    for (auto &t : texts)
        lines.push_back({OVIX_LOG_ERROR, t});
    return lines;
}

// Relies on the 4x4 lists having the indices below CQM_8IY and the 8x8 lists starting there. The
// sizes double as the row stride of the tables: entry k of a list at a given QP sits at i_qp *
// size + k.
int list_size(int i_list) {
    return i_list < CQM_8IY ? 16 : 64;
}

class Cqm : public ::testing::Test {
protected:
    // Holds the picture parameter set that h->pps points into. It is declared before h, so it is
    // destroyed after the encoder that refers to it.
    ovix_stream stream = {};
    void SetUp() override {
        // The parentheses value-initialise the encoder. This matters because the first rebuild()
        // calls ovix_cqm_delete before any table has been built.
        h.reset(new ovix_encoder());
        h->param.pf_log = capture_log;
        h->param.p_log_private = &log;
        h->param.i_log_level = OVIX_LOG_INFO;
        // Index 0 is the inter deadzone and index 1 the intra one. The expected bias works with 32
        // minus these, here 11 for inter and 21 for intra, the same values the chroma lists use,
        // so luma and chroma lists can share bias tables.
        h->param.analyse.i_luma_deadzone[0] = 21;
        h->param.analyse.i_luma_deadzone[1] = 11;
        h->param.analyse.b_transform_8x8 = 1;
        h->param.rc.i_qp_min = 10;
        h->stream = &stream;
        // Must be set before use_preset(), which writes the preset and the list pointers through
        // h->pps.
        h->pps = &stream.pps;
        use_preset(OVIX_CQM_FLAT);
    }
    // Runs while h still exists, and also after tests that built no tables or whose last build
    // failed, so the delete has to cope with absent and partial tables.
    void TearDown() override { ovix_cqm_delete(h.get()); }

    void use_preset(int i_preset) {
        h->pps->i_cqm_preset = i_preset;
        // Every preset other than JVT gets flat lists, OVIX_CQM_CUSTOM included; a test relies on
        // that to start its custom lists from 16s. The flat array has 64 entries, so it serves
        // both list sizes.
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = i_preset == OVIX_CQM_JVT ? ovix_cqm_jvt[i] : ovix_cqm_flat16;
    }
    // Points the lists at the fixture's own storage, which the caller fills.
    void use_custom() {
        h->pps->i_cqm_preset = OVIX_CQM_CUSTOM;
        for (int i = 0; i < 6; i++) {
            // The old weights are copied before the pointer is redirected, so lists that a test
            // does not fill keep their earlier values. The lists must not already point at custom,
            // or source and destination would be the same memory; call use_preset() first when
            // reusing the fixture.
            memcpy(custom[i], h->pps->scaling_list[i], list_size(i));
            h->pps->scaling_list[i] = custom[i];
        }
    }
    // Replaces the tables of an earlier build; the fixture releases the last ones.
    int rebuild() {
        // Releasing first keeps the earlier tables from leaking when init stores new pointers. The
        // log is cleared before the build, so afterwards it holds the messages of this build
        // alone.
        ovix_cqm_delete(h.get());
        log.clear();
        return ovix_cqm_init(h.get());
    }

    std::unique_ptr<ovix_encoder> h;
    // The encoder keeps the address of this vector, so tests empty it with clear() and do not
    // replace the object.
    std::vector<LogLine> log;
    // Each row has room for an 8x8 list; a 4x4 list uses the first 16 bytes. The contents are
    // indeterminate until use_custom() has copied weights in.
    uint8_t custom[6][64];
};

// Flat lists: the multipliers of the three 4x4 position classes (coefficients 0, 1 and 5, and
// their mirror images 10, 4 and 15) at QP 0, 6 and 18, and the dequantiser factors at QP % 6 = 0.
TEST_F(Cqm, FlatListsGiveKnownValues) {
    ASSERT_EQ(0, rebuild());
    EXPECT_TRUE(log.empty());
    // Worked example for class 0: 2^17 / 10 rounds to 13107, and the flat weight 16 leaves it
    // unchanged. QP 0 doubles it to 26214, QP 6 uses it as it is, and QP 18 divides it by 4,
    // giving 3277 after rounding.
    const struct {
        int i_qp;
        int mf[3];
    } cases[] = {{0, {26214, 16132, 10486}}, {6, {13107, 8066, 5243}}, {18, {3277, 2017, 1311}}};
    const int positions[3][2] = {{0, 10}, {1, 4}, {5, 15}};
    // Weight 16 times the scale factors 10, 13 and 16 of QP % 6 = 0. The class order here differs
    // from the columns of norm_adjust4, where 16 comes before 13.
    const int dequant[3] = {160, 208, 256};
    for (int i = CQM_4IY; i <= CQM_4PC; i++) {
        for (int c = 0; c < 3; c++) {
            for (int k : positions[c]) {
                for (auto &tc : cases)
                    EXPECT_EQ(tc.mf[c], h->quant_mf[i][tc.i_qp * 16 + k])
                        << "list " << i << " qp " << tc.i_qp;
                EXPECT_EQ(dequant[c], h->dequant_mf[i][k]) << "list " << i;
            }
        }
    }
}

// Which lists share tables: equal weights share multipliers within one size; the bias needs an
// equal deadzone too. owner_mf / owner_bias name the list whose tables each list must use.
TEST_F(Cqm, ListsShareTablesOnlyWithEqualWeightsAndDeadzones) {
    // The bias owners follow from the effective deadzones. With {21, 11} the four 4x4 lists have
    // 21, 11, 21, 11, so lists 0 and 2 pair up, as do 1 and 3. With {11, 11} they have 21, 21, 21,
    // 11, which leaves list 3 on its own.
    const struct {
        const char *name;
        int i_preset;
        // The preset cases leave these pointers null; the loop reads them in the custom case only.
        const uint8_t *lists[6];  // custom lists when the preset is custom
        int deadzone[2];
        int owner_mf[6];
        int owner_bias[6];
    } cases[] = {
        {"flat", OVIX_CQM_FLAT, {}, {21, 11}, {0, 0, 0, 0, 4, 4}, {0, 1, 0, 1, 4, 5}},
        {"flat, equal luma deadzones", OVIX_CQM_FLAT, {}, {11, 11}, {0, 0, 0, 0, 4, 4}, {0, 0, 0, 3, 4, 4}},
        {"jvt", OVIX_CQM_JVT, {}, {21, 11}, {0, 1, 0, 1, 4, 5}, {0, 1, 0, 1, 4, 5}},
        {"custom: inter chroma weighs as intra luma",
         OVIX_CQM_CUSTOM,
         {ovix_cqm_jvt4i, ovix_cqm_jvt4p, ovix_cqm_flat16, ovix_cqm_jvt4i, ovix_cqm_jvt8i, ovix_cqm_jvt8i},
         {21, 11},
         {0, 1, 2, 0, 4, 4},
         {0, 1, 2, 3, 4, 5}},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.i_preset == OVIX_CQM_CUSTOM) {
            for (int i = 0; i < 6; i++)
                h->pps->scaling_list[i] = tc.lists[i];
        } else {
            use_preset(tc.i_preset);
        }
        h->param.analyse.i_luma_deadzone[0] = tc.deadzone[0];
        h->param.analyse.i_luma_deadzone[1] = tc.deadzone[1];
        ASSERT_EQ(0, rebuild());
        for (int i = 0; i < 6; i++) {
            // These checks have to precede the pointer comparisons: two missing tables would both
            // be null, compare equal and pass for a shared one.
            ASSERT_NE(nullptr, h->quant_mf[i]);
            ASSERT_NE(nullptr, h->dequant_mf[i]);
            ASSERT_NE(nullptr, h->unquant_mf[i]);
            ASSERT_NE(nullptr, h->quant_bias[i]);
            for (int j = 0; j < 6; j++) {
                // Equal owners demand the same pointer and different owners demand different
                // pointers, so both a missed sharing and a wrong one fail.
                const bool b_mf = tc.owner_mf[i] == tc.owner_mf[j];
                const bool b_bias = tc.owner_bias[i] == tc.owner_bias[j];
                EXPECT_EQ(b_mf, h->quant_mf[i] == h->quant_mf[j]) << i << " " << j;
                EXPECT_EQ(b_mf, h->dequant_mf[i] == h->dequant_mf[j]) << i << " " << j;
                EXPECT_EQ(b_mf, h->unquant_mf[i] == h->unquant_mf[j]) << i << " " << j;
                EXPECT_EQ(b_bias, h->quant_bias[i] == h->quant_bias[j]) << i << " " << j;
            }
        }
    }
}

// The standard's normAdjust4x4 and normAdjust8x8, columns in the standard's order.
const int norm_adjust4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Rows are QP % 6 and columns are the position classes that level_scale() works out for n = 64.
const int norm_adjust8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Returns the scale factor for row a, column b of a block with n coefficients, where q is QP % 6.
// The class depends on the position alone: in a 4x4 block (0, 1) has mixed parity, so class 2, and
// q = 0 gives 13. In an 8x8 block (1, 4) is odd against a multiple of 4, so class 3, and q = 0
// gives 19.
int level_scale(int n, int q, int a, int b) {
    if (n == 16) {
        const int c = a % 2 == 0 && b % 2 == 0 ? 0 : a % 2 == 1 && b % 2 == 1 ? 1 : 2;
        return norm_adjust4[q][c];
    }
    // Class 5 is what the tests below leave over: one index odd and the other 2 modulo 4, such as
    // (1, 2).
    int c = 5;
    if (a % 4 == 0 && b % 4 == 0)
        c = 0;
    else if (a % 2 == 1 && b % 2 == 1)
        c = 1;
    else if (a % 4 == 2 && b % 4 == 2)
        c = 2;
    else if ((a % 4 == 0 && b % 2 == 1) || (a % 2 == 1 && b % 4 == 0))
        c = 3;
    else if ((a % 4 == 0 && b % 4 == 2) || (a % 4 == 2 && b % 4 == 0))
        c = 4;
    return norm_adjust8[q][c];
}

double squared_norm(const double *row, int n) {
    double s = 0;
    for (int i = 0; i < n; i++)
        s += row[i] * row[i];
    return s;
}

// Gain of the transform pair at frequency u relative to DC: the product of the forward and the
// inverse basis-row norms. The 8x8 pair uses one basis (half rows suffice, the rest mirrors it).
double transform_gain(int n, int u) {
    // For u = 1 the squared norms are 10 and 2.5 against 4 and 4 at DC, so the gain is sqrt(25 /
    // 16) = 1.25. At u = 2 it is 1.
    static const double fwd4[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    static const double inv4[4][4] = {{1, 1, 1, 1}, {1, .5, -.5, -1}, {1, -1, -1, 1}, {.5, -1, 1, -.5}};
    static const double basis8[8][4] = {{8, 8, 8, 8},   {12, 10, 6, 3},  {8, 4, -4, -8}, {10, -3, -12, -6},
                                        {8, -8, -8, 8}, {6, -12, 3, 10}, {4, -8, 8, -4}, {3, -6, 10, -12}};
    if (n == 16)
        return std::sqrt(squared_norm(fwd4[u], 4) * squared_norm(inv4[u], 4) /
                         (squared_norm(fwd4[0], 4) * squared_norm(inv4[0], 4)));
    // No square root here: both directions have the same row norm, so their product is the squared
    // norm itself. For u = 1 this is 289 / 256.
    return squared_norm(basis8[u], 4) / squared_norm(basis8[0], 4);
}

// The forward factor undoes the dequantiser factor and the transform gain in both directions.
int forward_factor(int n, int q, int a, int b) {
    // Example for 4x4, q = 0, position (1, 1): the scale factor is 16 and the gain 1.25 * 1.25, so
    // 131072 / 25 = 5242.88 rounds to 5243, the value FlatListsGiveKnownValues expects at QP 6.
    const double unit = n == 16 ? 1 << 17 : 1 << 18;
    const double gain = transform_gain(n, a) * transform_gain(n, b);
    return (int)std::floor(unit / (level_scale(n, q, a, b) * gain) + 0.5);
}

// Plain ints, wider than the 16 bits in which multipliers and biases are compared, so a value that
// overflows a table entry is still held here in full.
struct Expected {
    int quant_mf, quant_bias, unquant_mf;
};

// Example with n = 16, QP 20, position (0, 0), weight 16, deadzone 21: s = 3 and 2^17 / 13 gives m
// = 10082. A quarter of that rounds to v = 2521, the bias is min(22764 / 2521, 32768 / 2521) = 9,
// and unquant is 2^26 / 10082 = 6656. The weight must not be 0, and v must not round to 0, since
// both are divisors.
Expected expected_tables(int n, int i_qp, int a, int b, int w, int deadzone) {
    const int s = i_qp / 6;
    const int m = (int)std::floor(16.0 * forward_factor(n, i_qp % 6, a, b) / w + 0.5);
    // 4x4 multipliers are scaled by 2^(1 - s), 8x8 ones by 2^-s, rounded half up.
    const double scale = std::ldexp(1.0, n == 16 ? 1 - s : -s);
    const int v = (int)std::floor(m * scale + 0.5);
    // The first term rounds 1024 * deadzone / v to nearest; the second caps it so that bias * v
    // stays within 32768. With deadzone 32 and v = 2521 rounding gives 13, whose product is 32773,
    // so the cap takes it back to 12.
    const int bias = std::min((v / 2 + 1024 * deadzone) / v, 32768 / v);
    // The 64-bit shift is needed: for 8x8 lists the exponent reaches 31 at s = 7, which a signed
    // 32-bit int cannot hold.
    const int64_t unquant = ((int64_t)1 << (n == 16 ? 23 + s : 24 + s)) / m;
    return {v, bias, (int)unquant};
}

// Every table entry of every list against the standard's scaling equations and the multiplier
// derived from them, for flat, default and irregular lists and for two pairs of deadzones.
TEST_F(Cqm, TablesFollowTheFormulasAtEveryQp) {
    // The irregular case's deadzones {0, 32} become 32 for inter luma and 0 for intra luma, the
    // two ends of the range, so the bias cap and a bias of 0 are both exercised.
    const struct {
        const char *name;
        int i_preset;
        int deadzone[2];
    } cases[] = {{"flat", OVIX_CQM_FLAT, {21, 11}},
                 {"jvt", OVIX_CQM_JVT, {21, 11}},
                 {"irregular", OVIX_CQM_CUSTOM, {0, 32}}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Also needed for the custom case: it points the lists back at the constant arrays, which
        // use_custom() then copies from.
        use_preset(tc.i_preset);
        if (tc.i_preset == OVIX_CQM_CUSTOM) {
            use_custom();
            for (int i = 0; i < 6; i++)
                for (int k = 0; k < list_size(i); k++)
                    custom[i][k] = (uint8_t)(1 + (37 * k + 91 * i) % 255);
            // The formula above stays within 1 to 255. These two lines force both extremes: the
            // smallest weight gives the largest multiplier at position 0 of an intra list, and the
            // largest weight gives a very small one at row 1, column 1 of an 8x8 list.
            custom[CQM_4IY][0] = 1;
            custom[CQM_8PY][9] = 255;
        }
        h->param.analyse.i_luma_deadzone[0] = tc.deadzone[0];
        h->param.analyse.i_luma_deadzone[1] = tc.deadzone[1];
        // Irregular lists overflow at low QPs; the tables are filled all the same.
        rebuild();
        // Effective deadzones in list order: intra luma, inter luma, intra chroma, inter chroma,
        // then the two 8x8 luma lists. The chroma values are fixed and do not follow the
        // parameters.
        const int deadzone[6] = {32 - tc.deadzone[1], 32 - tc.deadzone[0], 21, 11,
                                 32 - tc.deadzone[1], 32 - tc.deadzone[0]};
        for (int i = 0; i < 6; i++) {
            const int n = list_size(i), dim = n == 16 ? 4 : 8;
            const uint8_t *w = h->pps->scaling_list[i];
            // Mismatches are counted and checked once per list; a check per entry could print
            // thousands of failures for one wrong formula.
            int i_bad = 0;
            for (int k = 0; k < n; k++) {
                const int a = k / dim, b = k % dim;
                // The dequantiser table has six rows, one per QP % 6, unlike the three tables
                // below with a row for each QP.
                for (int q = 0; q < 6; q++)
                    i_bad += h->dequant_mf[i][q * n + k] != w[k] * level_scale(n, q, a, b);
                for (int i_qp = 0; i_qp <= QP_MAX; i_qp++) {
                    const Expected e = expected_tables(n, i_qp, a, b, w[k], deadzone[i]);
                    // The cast keeps the low 16 bits of the expected value. With weight 1 at QP 0
                    // the 4x4 DC multiplier is 16 * 13107 * 2 = 419424, so an overflowing entry is
                    // expected to hold the wrapped value.
                    i_bad += h->quant_mf[i][i_qp * n + k] != (uint16_t)e.quant_mf;
                    i_bad += h->quant_bias[i][i_qp * n + k] != (uint16_t)e.quant_bias;
                    i_bad += h->unquant_mf[i][i_qp * n + k] != e.unquant_mf;
                }
            }
            EXPECT_EQ(0, i_bad) << "list " << i;
        }
    }
}

// The limits follow from the formulas. With 4x4 weight 1, QP 16 gives 16 * 8192 / 2 = 65536, one
// too many for 16 bits, while QP 17 gives 58256. With 8x8 weight 1 the largest multiplier is at
// position (2, 2): about 76700 at QP 13 and 63912 at QP 14. A build fails when an overflowing QP
// is at or above i_qp_min, unless lossless is on or the list belongs to the unused 8x8 transform.
TEST_F(Cqm, OverflowFailsOnlyAtAllowedQps) {
    const struct {
        const char *name;
        int w4iy, w8iy;  // uniform weight of the two intra luma lists
        int b_transform_8x8, i_qp_min, b_lossless;
        int i_result;
        std::vector<std::string> messages;
    } cases[] = {
        {"4x4 weights 1, qp_min 10",
         1,
         16,
         0,
         10,
         0,
         -1,
         {"Quantization overflow.\n", "Your CQM is incompatible with QP < 17, but min QP is set to 10\n"}},
        {"4x4 weights 1, qp_min 16",
         1,
         16,
         0,
         16,
         0,
         -1,
         {"Quantization overflow.\n", "Your CQM is incompatible with QP < 17, but min QP is set to 16\n"}},
        {"4x4 weights 1, qp_min 17", 1, 16, 0, 17, 0, 0, {}},
        {"4x4 weights 1, lossless", 1, 16, 0, 10, 1, 0, {}},
        {"8x8 weights 1 without the 8x8 transform", 16, 1, 0, 0, 0, 0, {}},
        {"8x8 weights 1, qp_min 10",
         16,
         1,
         1,
         10,
         0,
         -1,
         {"Quantization overflow.\n", "Your CQM is incompatible with QP < 14, but min QP is set to 10\n"}},
        {"8x8 weights 1, qp_min 14", 16, 1, 1, 14, 0, 0, {}},
        {"both weights 1: the highest QP counts",
         1,
         1,
         1,
         14,
         0,
         -1,
         {"Quantization overflow.\n", "Your CQM is incompatible with QP < 17, but min QP is set to 14\n"}},
        {"flat, qp_min 0", 16, 16, 1, 0, 0, 0, {}},
    };
    // Once is enough: the pointers stay on custom and each case rewrites the two intra luma lists.
    // The other four keep weight 16, which fits at every QP.
    use_custom();
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        memset(custom[CQM_4IY], tc.w4iy, 16);
        memset(custom[CQM_8IY], tc.w8iy, 64);
        h->param.analyse.b_transform_8x8 = tc.b_transform_8x8;
        h->param.rc.i_qp_min = tc.i_qp_min;
        // Every case sets all three switches, so that no setting carries over from the case
        // before.
        h->mb.b_lossless = tc.b_lossless;
        EXPECT_EQ(tc.i_result, rebuild());
        EXPECT_EQ(errors(tc.messages), log);
        // Failed or not, the tables are built.
        EXPECT_EQ(expected_tables(16, 20, 0, 0, tc.w4iy, 21).quant_mf, h->quant_mf[CQM_4IY][20 * 16]);
    }
}

// Every allocation in turn fails: the build reports it and the partial tables release cleanly
// (the sanitizer build catches a write through a missing table, a double release or a leak).
TEST_F(Cqm, FailedAllocationIsReported) {
    const struct {
        int i_preset;
        // Flat lists have two distinct weight lists, one per size, and four distinct biases, which
        // makes 10 allocations. The JVT lists have four of each, which makes 16.
        int i_allocations;  // three blocks per distinct weight list, one per distinct bias
    } cases[] = {{OVIX_CQM_FLAT, 2 * 3 + 4}, {OVIX_CQM_JVT, 4 * 3 + 4}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.i_preset);
        use_preset(tc.i_preset);
        ovix_cqm_delete(h.get());
        log.clear();
        g_alloc_count = 0;
        // This first run lets every allocation succeed and confirms the count; the loop below
        // depends on it to reach each allocation, the last included.
        g_alloc_fail_at = -1;
        EXPECT_EQ(0, ovix_cqm_init(h.get()));
        EXPECT_EQ(tc.i_allocations, g_alloc_count);
        for (int i_fail = 0; i_fail < tc.i_allocations; i_fail++) {
            SCOPED_TRACE(i_fail);
            // From the second round on this releases what the previous failed build left behind,
            // so the delete is tried on tables cut off at each possible point.
            ovix_cqm_delete(h.get());
            log.clear();
            g_alloc_count = 0;
            g_alloc_fail_at = i_fail;
            EXPECT_EQ(-1, ovix_cqm_init(h.get()));
            g_alloc_count = -1;
            EXPECT_EQ(errors({"malloc failed\n"}), log);
        }
    }
}

// A namespace-scope constant, so its initialiser runs before the tests start. The numbers beside
// each name are its rows and columns; the readers below use column indices up to 2 for the scans
// and 1 for the weights.
const auto *const tables_needed = test_data::require(
    {{"scan_zigzag_4x4.txt", 16, 3}, {"scan_zigzag_8x8.txt", 64, 3}, {"scaling_default_4x4_intra.txt", 16, 2},
     {"scaling_default_4x4_inter.txt", 16, 2}, {"scaling_default_8x8_intra.txt", 64, 2},
     {"scaling_default_8x8_inter.txt", 64, 2}});

std::vector<int> read_table_column(const std::string &name, int i_column) {
    std::vector<int> values;
    for (const auto &r : test_data::read_rows(name))
        values.push_back(r[i_column]);
    return values;
}

// The files hold the default lists in zigzag order; ours are row by row.
std::vector<int> default_list_row_by_row(int dim, const char *kind) {
    const std::string size = std::to_string(dim) + "x" + std::to_string(dim);
    const std::string scan = "scan_zigzag_" + size + ".txt";
    const std::vector<int> xs = read_table_column(scan, 1), ys = read_table_column(scan, 2);
    const std::vector<int> zigzag = read_table_column("scaling_default_" + size + "_" + kind + ".txt", 1);
    // Filled with -1, which no uint8_t weight can equal, so a position that the scan misses shows
    // up as a mismatch.
    std::vector<int> list(dim * dim, -1);
    // Entry idx of the zigzag list belongs at column xs[idx], row ys[idx]. The second entry of the
    // 4x4 scan is at x = 1, y = 0, so its weight goes to list[1].
    for (size_t idx = 0; idx < zigzag.size() && idx < xs.size(); idx++)
        list[ys[idx] * dim + xs[idx]] = zigzag[idx];
    return list;
}

// Widening to int makes the vectors comparable with the expected ones and lets a failure print
// numbers instead of characters.
std::vector<int> as_vector(const uint8_t *list, int n) {
    return std::vector<int>(list, list + n);
}

TEST(CqmLists, DefaultListsAreTheStandardsRowByRow) {
    EXPECT_EQ(default_list_row_by_row(4, "intra"), as_vector(ovix_cqm_jvt4i, 16));
    EXPECT_EQ(default_list_row_by_row(4, "inter"), as_vector(ovix_cqm_jvt4p, 16));
    EXPECT_EQ(default_list_row_by_row(8, "intra"), as_vector(ovix_cqm_jvt8i, 64));
    EXPECT_EQ(default_list_row_by_row(8, "inter"), as_vector(ovix_cqm_jvt8p, 64));
    const uint8_t *const order[6] = {ovix_cqm_jvt4i, ovix_cqm_jvt4p, ovix_cqm_jvt4i,
                                     ovix_cqm_jvt4p, ovix_cqm_jvt8i, ovix_cqm_jvt8p};
    // Compares addresses, not weights: intra luma and intra chroma must refer to the very same
    // array, and likewise the two inter lists.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(order[i], ovix_cqm_jvt[i]) << i;
    EXPECT_EQ(std::vector<int>(64, 16), as_vector(ovix_cqm_flat16, 64));
}

// Matrix files. The six custom lists in record order, their names and lengths.
const char *const list_names[6] = {"INTRA4X4_LUMA",   "INTRA4X4_CHROMA", "INTER4X4_LUMA",
                                   "INTER4X4_CHROMA", "INTRA8X8_LUMA",   "INTER8X8_LUMA"};
// Record order puts intra chroma at index 1 and inter luma at index 2, the reverse of the
// scaling_list order used by the Cqm tests. Do not mix the two kinds of index.
const int list_lengths[6] = {16, 16, 16, 16, 64, 64};

// Must keep the order of list_names and list_lengths, since the tests index all three with the
// same i.
uint8_t *record_list(ovix_param *param, int i) {
    uint8_t *lists[6] = {param->cqm_4iy, param->cqm_4ic, param->cqm_4py,
                         param->cqm_4pc, param->cqm_8iy, param->cqm_8py};
    return lists[i];
}

// Distinct weights for list i of the file: 1 + (start + k) % 255.
std::vector<int> weights(int i, int n) {
    std::vector<int> w;
    // The result lies in 1 to 255, so it avoids 0, which has its own meaning in a file. 7 has no
    // common factor with 255, so the 64 weights of a list do not repeat, and a shifted or swapped
    // weight is noticed.
    for (int k = 0; k < n; k++)
        w.push_back(1 + (40 * i + 7 * k) % 255);
    return w;
}

// Breaks the line after every eighth weight and leaves a separator behind the last one, so lists
// written this way also cover line breaks inside a list.
std::string list_text(const std::string &name, const std::vector<int> &w) {
    std::string text = name + " =\n";
    for (size_t k = 0; k < w.size(); k++)
        text += std::to_string(w[k]) + (k % 8 == 7 ? ",\n" : ", ");
    return text + "\n";
}

std::string file_list(int i) {
    return list_text(list_names[i], weights(i, list_lengths[i]));
}

// Adds temporary matrix files to the encoder fixture. A test calls reset_record(), parses a file
// from write_temp() and then looks at the lists in h->param; no quantiser tables are built.
class CqmFile : public Cqm {
protected:
    std::string write_temp(const std::string &text) {
        std::string path = ::testing::TempDir() + "cqm_XXXXXX";
        // mkstemp replaces the six X characters in place, so path holds the real file name from
        // here on. The checks are EXPECT because ASSERT cannot be used in a function that returns
        // a value.
        const int fd = mkstemp(&path[0]);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        close(fd);
        paths.push_back(path);
        return path;
    }
    // This override hides the base version, so it has to call Cqm::TearDown() itself for the
    // encoder's tables to be released.
    void TearDown() override {
        for (auto &p : paths)
            unlink(p.c_str());
        Cqm::TearDown();
    }
    // Every custom list holds 99 and the preset is flat before a file is read.
    void reset_record() {
        h->param.i_cqm_preset = OVIX_CQM_FLAT;
        // 99 serves as a marker: entries still 99 after a parse were not written, which tells an
        // untouched list from one that was set to flat 16s.
        for (int i = 0; i < 6; i++)
            memset(record_list(&h->param, i), 99, list_lengths[i]);
        log.clear();
    }
    std::vector<std::string> paths;
};

TEST_F(CqmFile, ReadsListsAndReportsBadOnes) {
    const std::vector<int> flat4(16, 16), flat8(64, 16), untouched8(64, 99);
    const std::vector<int> jvt4i = as_vector(ovix_cqm_jvt4i, 16), jvt8i = as_vector(ovix_cqm_jvt8i, 64);
    std::vector<int> w[6];
    for (int i = 0; i < 6; i++)
        w[i] = weights(i, list_lengths[i]);
    std::vector<int> fifteen(w[0].begin(), w[0].end() - 1);
    std::vector<int> sixty_three(w[5].begin(), w[5].end() - 1);
    std::vector<int> with_256 = w[2], with_inner_0 = w[1];
    // 256 is the first value that does not fit a weight. A 0 is accepted as the first weight,
    // where it selects the default list, so the other bad list has its 0 at index 3.
    with_256[7] = 256;
    with_inner_0[3] = 0;
    std::vector<int> one_to_16;
    for (int k = 1; k <= 16; k++)
        one_to_16.push_back(k);
    std::vector<int> u_weights(16, 3), v_weights(16, 5);
    // A failing list keeps the weights read before the failure; the 16th number read after 15
    // weights is the 4 of the next list's name.
    auto read_then = [](const std::vector<int> &read, std::vector<int> rest) {
        rest.insert(rest.begin(), read.begin(), read.end());
        return rest;
    };
    const std::vector<int> fifteen_read = read_then(fifteen, {4});
    const std::vector<int> sixty_three_read = read_then(sixty_three, {99});
    // Seven weights precede the 256, so nine marker values complete the sixteen.
    const std::vector<int> read_to_256 =
        read_then({with_256.begin(), with_256.begin() + 7}, std::vector<int>(9, 99));
    const std::vector<int> read_to_0 =
        read_then({with_inner_0.begin(), with_inner_0.begin() + 3}, std::vector<int>(13, 99));

    std::string all;
    for (int i = 0; i < 6; i++)
        all += file_list(i);
    std::string without_inter8;
    for (int i = 0; i < 5; i++)
        without_inter8 += file_list(i);
    // The minus signs are skipped; the "1" of "=1" stands behind no separator and is skipped.
    const std::string signs_and_tabs = "INTRA4X4_LUMA=1\t-1,-2,-3,-4\t5 6 7 8,9,10,11,12\n13\t14\n15 16\n";
    // The first two lines name lists inside comments and must not supply weights, so the inter
    // list ends up flat. The third breaks off after 4 and the list continues on the next line,
    // ignoring the 300 and the list name between.
    const std::string comments =
        "# INTRA4X4_LUMA 200 200 200 200 200 200 200 200 200 200 200 200 200 200 200 200\n"
        "# INTER4X4_LUMA = 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7 7\n"
        "INTRA4X4_LUMA = 1 2 3 4 # 300 INTRA8X8_LUMA 0\n"
        "5 6 7 8 9 10 11 12 13 14 15 16 #\n";
    // The inter pair is written V first, so the expected result takes 3s for intra and 5s for
    // inter. That shows that the position in the text decides, not the letter.
    const std::string u_then_v =
        list_text("INTRA4X4_CHROMAU", u_weights) + list_text("INTRA4X4_CHROMAV", v_weights) +
        list_text("INTER4X4_CHROMAV", v_weights) + list_text("INTER4X4_CHROMAU", u_weights);

    const struct {
        const char *name;
        std::string text;
        int i_result;
        std::vector<std::string> messages;
        std::vector<int> lists[6];  // in record order: 4iy, 4ic, 4py, 4pc, 8iy, 8py
    } cases[] = {
        {"all six lists", all, 0, {}, {w[0], w[1], w[2], w[3], w[4], w[5]}},
        {"a missing list is flat", without_inter8, 0, {}, {w[0], w[1], w[2], w[3], w[4], flat8}},
        {"a first weight 0 takes the default list",
         "INTRA4X4_LUMA = 0 5 5\nINTRA8X8_LUMA = 0\n",
         0,
         {},
         {jvt4i, flat4, flat4, flat4, jvt8i, flat8}},
        {"15 weights and the next list's 16",
         list_text("INTRA4X4_LUMA", fifteen) + file_list(1),
         -1,
         {"not enough coefficients in list 'INTRA4X4_LUMA'\n"},
         {fifteen_read, w[1], flat4, flat4, flat8, flat8}},
        {"63 weights at the end of the text",
         list_text("INTER8X8_LUMA", sixty_three),
         -1,
         {"not enough coefficients in list 'INTER8X8_LUMA'\n"},
         {flat4, flat4, flat4, flat4, flat8, sixty_three_read}},
        {"a weight above 255",
         list_text("INTER4X4_LUMA", with_256),
         -1,
         {"bad coefficient in list 'INTER4X4_LUMA'\n"},
         {flat4, flat4, read_to_256, flat4, flat8, flat8}},
        {"a weight 0 after the first",
         list_text("INTRA4X4_CHROMA", with_inner_0),
         -1,
         {"bad coefficient in list 'INTRA4X4_CHROMA'\n"},
         {flat4, read_to_0, flat4, flat4, flat8, flat8}},
        {"every list is tried after a failure",
         list_text("INTRA4X4_LUMA", fifteen) + file_list(1) + file_list(2) + file_list(3) + file_list(4) +
             list_text("INTER8X8_LUMA", std::vector<int>(64, 300)),
         -1,
         {"not enough coefficients in list 'INTRA4X4_LUMA'\n", "bad coefficient in list 'INTER8X8_LUMA'\n"},
         {fifteen_read, w[1], w[2], w[3], w[4], untouched8}},
        {"separators, tabs and minus signs",
         signs_and_tabs,
         0,
         {},
         {one_to_16, flat4, flat4, flat4, flat8, flat8}},
        {"comments with digits and list names",
         comments,
         0,
         {},
         {one_to_16, flat4, flat4, flat4, flat8, flat8}},
        {"the first of a U and a V list",
         u_then_v,
         0,
         {},
         {flat4, u_weights, flat4, v_weights, flat8, flat8}},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        reset_record();
        EXPECT_EQ(tc.i_result, ovix_cqm_parse_file(h.get(), write_temp(tc.text).c_str()));
        // Checked for failing cases too: the preset becomes custom whatever the result, so a
        // caller has to go by the return value.
        EXPECT_EQ(OVIX_CQM_CUSTOM, h->param.i_cqm_preset);
        EXPECT_EQ(errors(tc.messages), log);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(tc.lists[i], as_vector(record_list(&h->param, i), list_lengths[i])) << list_names[i];
    }
}

// The directory does not exist, so the open fails. Unlike a list absent from a readable file,
// which turns flat, the lists keep their 99s here, although the preset still changes to custom.
TEST_F(CqmFile, MissingFileLeavesTheListsAlone) {
    reset_record();
    const std::string name = ::testing::TempDir() + "cqm_no_such_dir/matrix.cfg";
    EXPECT_EQ(-1, ovix_cqm_parse_file(h.get(), name.c_str()));
    EXPECT_EQ(OVIX_CQM_CUSTOM, h->param.i_cqm_preset);
    EXPECT_EQ(errors({"can't open file '" + name + "'\n"}), log);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(std::vector<int>(list_lengths[i], 99),
                  as_vector(record_list(&h->param, i), list_lengths[i]));
}

}  // namespace
