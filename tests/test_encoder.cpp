// Encoder control: the configuration check, open and close, and the frame pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/frame.h"
#include "encoder/encoder-check.h"
#include "encoder/encoder-threads.h"
#include "encoder/set.h"
#include "tests/data.h"

namespace {

// One captured log call: its level and its formatted text. The tests compare whole vectors of
// these, so a missing, extra or reordered message fails a case just as a wrong text does.
struct message {
    int i_level;
    std::string text;
    // The text must match to the last character, and that includes the newline that ends each
    // expected message.
    bool operator==(const message &o) const { return i_level == o.i_level && text == o.text; }
};

// GoogleTest looks for a stream operator to print values in a failed comparison. With this one a
// failed log check shows levels and texts; without it the messages would appear as raw bytes.
std::ostream &operator<<(std::ostream &os, const message &m) {
    return os << "{" << m.i_level << ", \"" << m.text << "\"}";
}

std::mutex capture_lock;  // frame threads log too

// Log callback installed as pf_log. p_private has to point to a std::vector<message> that outlives
// every call, including those made while the encoder closes. The text is formatted into a local
// buffer first; vsnprintf cuts it at 511 characters, so a longer message would be stored shortened
// and fail an exact comparison.
void capture(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    // Only the append needs the lock, since buf belongs to the calling thread. Two threads growing
    // the same vector at once would corrupt it.
    std::lock_guard<std::mutex> guard(capture_lock);
    static_cast<std::vector<message> *>(p_private)->push_back({i_level, buf});
}

// A row of the standard's level table (Table A-1).
struct level_row {
    // Ten times the level number, so 30 is level 3.0 and 51 is level 5.1. Level 1b has the value
    // 9, which the tests treat apart because validation refuses it.
    int level_idc;
    int mbps;        // macroblocks per second
    int frame_size;  // macroblocks per frame
    int dpb_mbs;     // macroblocks the decoded picture buffer holds
    int bitrate;     // kbit/s
    int mv_range;    // vertical, luma frame pixels
    // Non-zero where the level forbids field coding. EveryLevelHoldsItsStream uses it to rule such
    // levels out for interlaced pictures.
    int frame_mbs_only;  // no field coding
};

// Runs during static initialisation, before any test. The 16 and 10 agree with the code below: the
// level tests assert 16 rows, and read_levels indexes columns up to 9.
const auto *const levels_needed = test_data::require({{"level_limits.txt", 16, 10}});

// Turns the table file into level_row records in the order of the file. Columns 5, 7 and 8 are
// skipped, so the indices here must follow any change to the file's layout.
// EveryLevelHoldsItsStream walks the rows by index and takes the first that fits as the lowest, so
// the rows must stay in ascending order of level.
std::vector<level_row> read_levels() {
    std::vector<level_row> rows;
    for (const auto &r : test_data::read_rows("level_limits.txt"))
        rows.push_back({r[0], r[1], r[2], r[3], r[4], r[6], r[9]});
    return rows;
}

// Direct 8x8 inference is required from level 3 up (the standard's Table A-4).
int direct8x8_required(int level_idc) {
    // Level 1b, stored as 9, falls below 30 too and so needs no exception here.
    return level_idc >= 30;
}

// The thread MV range written out from its definition: half the rows one thread leaves to each of
// the others, at least the search range and at most the MV range, rounded up to 16k + 8.
int thread_range(int height, int threads, int me_range, int mv_range, int given) {
    // A given value above 0 replaces the derived one, and the callers pass -1 to ask for the
    // derivation. The divisions are integer ones: 480 lines on 2 threads give 504 / 2 = 252, then
    // (252 - 24) / 2 = 114.
    int r = given > 0 ? given : ((height + 24) / threads - 24) / 2;
    // The cap is applied after the floor, so the MV range wins where the two conflict. With 1080
    // lines on 4 threads the derived 126 is cut to 40 if the MV range is 40.
    r = std::min(std::max(r, me_range), mv_range);
    // Rounding comes after the cap, so the result can end above mv_range: a range held at 512
    // would become 520. 114 goes up to 120, which is 7 * 16 + 8, while 40 already has the right
    // form and stays.
    while (r % 16 != 8)
        r++;
    return r;
}

// A base configuration that validates without a message: 640x480 at constant QP, one thread.
ovix_param base_param() {
    ovix_param p;
    // Fills the whole record first; the lines below then override four members. Every other value
    // in the validation tests is therefore a library default, and a changed default shows up as a
    // failure in base_result.
    ovix_param_default(&p);
    p.i_width = 640;
    p.i_height = 480;
    p.rc.i_rc_method = OVIX_RC_CQP;
    return p;
}

// Level 1.0 with the picture and frame rate it was made for: 99 macroblocks, 1485 a second.
void level1_qcif(ovix_param &p) {
    // Touches just the level, the size and the rate, so a case can call it first and then set
    // further members, or replace the level as LevelRowGivesTheDefaults does.
    p.i_level_idc = 10;
    p.i_width = 176;
    p.i_height = 144;
    p.i_fps_num = 15;
    p.i_fps_den = 1;
}

// One encoder context holding a configuration, its validation result and its messages.
struct checked {
    // The parentheses value-initialise the context, so it starts as zeros. rest_of_context_zero
    // depends on that: any byte that is not zero after validation must have been written by
    // validation.
    std::unique_ptr<ovix_encoder> h{new ovix_encoder()};
    std::vector<message> log;
    int ret = 0;

    explicit checked(const ovix_param &p) {
        // Copied as bytes rather than assigned, because an assignment need not carry padding along
        // and same_record later compares every byte of the record.
        memcpy(&h->param, &p, sizeof(p));
        // The context logs into this object's own vector, and p_log_private holds the vector's
        // address. A checked must therefore stay where it was built: after a move the context
        // would still write to the old vector.
        h->param.pf_log = capture;
        h->param.p_log_private = &log;
    }
    int validate() { return ret = ovix_validate_parameters(h.get()); }
    const ovix_param &param() const { return h->param; }
};

// The record after validation, with the callback of the base configuration for comparisons.
ovix_param result_of(const checked &c, const ovix_param &in) {
    // Gives back the validated record with the callback and its private pointer put back to those
    // of the input. The constructor of checked replaced both, and without this step same_record
    // would report the two pointers as differences in every case.
    ovix_param out;
    memcpy(&out, &c.param(), sizeof(out));
    out.pf_log = in.pf_log;
    out.p_log_private = in.p_log_private;
    return out;
}

// The members that validation reads or writes, compared one by one so that a failure names them.
struct member {
    // Describes one member of ovix_param by position, so that one loop can compare members of
    // different types. b_float tells value_text to print the bytes as a float instead of an int.
    const char *name;
    size_t offset, size;
    bool b_float;
};
// offsetof accepts nested names such as analyse.intra and array elements such as
// i_luma_deadzone[0]. The null pointer is not dereferenced, because sizeof does not evaluate its
// operand.
#define MEMBER(m) \
    { #m, offsetof(ovix_param, m), sizeof(((ovix_param *)nullptr)->m), false }
// For float members only: the size is fixed at that of a float and value_text reads the bytes as
// one.
#define FMEMBER(m) \
    { #m, offsetof(ovix_param, m), sizeof(float), true }
// This table decides how a difference is reported, not whether it is found. A member left out is
// still covered by the byte loop of same_record, which can then give just its offset. An entry
// must be an int-sized value, a float through FMEMBER, or a string pointer whose name starts with
// psz_, since value_text knows no other kinds.
const member members[] = {
    MEMBER(i_threads),
    MEMBER(i_width),
    MEMBER(i_height),
    MEMBER(i_csp),
    MEMBER(i_level_idc),
    MEMBER(i_frame_reference),
    MEMBER(i_keyint_max),
    MEMBER(i_keyint_min),
    MEMBER(i_scenecut_threshold),
    MEMBER(b_pre_scenecut),
    MEMBER(i_bframe),
    MEMBER(b_bframe_adaptive),
    MEMBER(i_bframe_bias),
    MEMBER(b_bframe_pyramid),
    MEMBER(b_deblock),
    MEMBER(i_deblock_alpha),
    MEMBER(i_deblock_beta),
    MEMBER(b_cabac),
    MEMBER(i_cabac_init_idc),
    MEMBER(b_interlaced),
    MEMBER(i_cqm_preset),
    MEMBER(psz_cqm_file),
    MEMBER(i_log_level),
    MEMBER(analyse.intra),
    MEMBER(analyse.inter),
    MEMBER(analyse.b_transform_8x8),
    MEMBER(analyse.b_weighted_bipred),
    MEMBER(analyse.i_direct_mv_pred),
    MEMBER(analyse.i_direct_8x8_inference),
    MEMBER(analyse.i_chroma_qp_offset),
    MEMBER(analyse.i_me_method),
    MEMBER(analyse.i_me_range),
    MEMBER(analyse.i_mv_range),
    MEMBER(analyse.i_mv_range_thread),
    MEMBER(analyse.i_subpel_refine),
    MEMBER(analyse.b_bidir_me),
    MEMBER(analyse.b_chroma_me),
    MEMBER(analyse.b_bframe_rdo),
    MEMBER(analyse.b_mixed_references),
    MEMBER(analyse.i_trellis),
    MEMBER(analyse.b_fast_pskip),
    MEMBER(analyse.i_noise_reduction),
    MEMBER(analyse.i_luma_deadzone[0]),
    MEMBER(analyse.i_luma_deadzone[1]),
    MEMBER(analyse.b_psnr),
    MEMBER(analyse.b_ssim),
    MEMBER(rc.i_rc_method),
    MEMBER(rc.i_qp_constant),
    MEMBER(rc.i_qp_min),
    MEMBER(rc.i_qp_max),
    MEMBER(rc.i_qp_step),
    FMEMBER(rc.f_rate_factor),
    FMEMBER(rc.f_ip_factor),
    FMEMBER(rc.f_pb_factor),
    MEMBER(rc.i_aq_mode),
    FMEMBER(rc.f_aq_strength),
    MEMBER(rc.b_stat_write),
    MEMBER(rc.b_stat_read),
    FMEMBER(rc.f_qcomp),
    FMEMBER(rc.f_qblur),
    FMEMBER(rc.f_complexity_blur),
    MEMBER(i_sps_id),
};
#undef MEMBER
#undef FMEMBER

// Formats one member for a failure message. The bytes are copied into a typed local instead of
// being read through a cast pointer, which avoids breaking the aliasing rules.
std::string value_text(const ovix_param &p, const member &m) {
    const char *at = (const char *)&p + m.offset;
    if (m.b_float) {
        float f;
        memcpy(&f, at, sizeof(f));
        return std::to_string(f);
    }
    // Size alone would not tell a pointer from an int on a platform where both have the same
    // width, so the name prefix has to agree as well. A null string is printed as (null), because
    // building a std::string from a null pointer is undefined.
    if (m.size == sizeof(void *) && !strncmp(m.name, "psz_", 4)) {
        const char *s;
        memcpy(&s, at, sizeof(s));
        return s ? std::string("\"") + s + "\"" : "(null)";
    }
    // Everything else is read as an int. Unsigned members such as the partition masks go through
    // here too, so a mask with all bits set would be printed as -1.
    int v;
    memcpy(&v, at, sizeof(v));
    return std::to_string(v);
}

// Every member equal to the expected record; the listed ones are named, the rest found by bytes.
::testing::AssertionResult same_record(const ovix_param &got, const ovix_param &want) {
    // Members are compared by their bytes, so floats have to match bit for bit: 0 and -0 count as
    // different, and an expected float must be computed to the very same rounding as validation's.
    // Strings are compared by pointer, not by content.
    for (const member &m : members)
        if (memcmp((const char *)&got + m.offset, (const char *)&want + m.offset, m.size))
            return ::testing::AssertionFailure()
                   << m.name << " is " << value_text(got, m) << " instead of " << value_text(want, m);
    // A second pass over the whole record catches changes to members missing from the table, such
    // as the bitrate and VBV settings. It includes any padding between members.
    const uint8_t *g = (const uint8_t *)&got, *w = (const uint8_t *)&want;
    for (size_t i = 0; i < sizeof(ovix_param); i++)
        if (g[i] != w[i])
            return ::testing::AssertionFailure() << "an unlisted member differs at byte offset " << i;
    return ::testing::AssertionSuccess();
}

// What validation makes of the base configuration, derived from its rules: constant QP 26 with the
// default ratios 1.4 and 1.3 gives QP limits 23 and 29 and no adaptive quantisation; without
// B-frames adaptive B-frames are off; without the 8x8 transform no 8x8 intra partitions; level 5.1
// gives the vector range 512 and requires direct 8x8 inference.
ovix_param base_result() {
    // Built from base_param so that everything not named below is expected to come through
    // validation unchanged. check_corrections uses it as the starting point for each of its cases.
    ovix_param p = base_param();
    // The I-frame QP is 26 - 6 log2 1.4 = 23.09, which truncates to 23. The B-frame QP is 26 + 6
    // log2 1.3 = 28.27, and adding 0.999 before truncation gives 29. The P-frame QP of 26 lies
    // between them.
    p.rc.i_qp_min = 23;
    p.rc.i_qp_max = 29;
    p.rc.i_aq_mode = OVIX_AQ_NONE;
    p.b_bframe_adaptive = 0;
    p.analyse.intra = OVIX_ANALYSE_I4X4;
    p.analyse.inter = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_B8X8;
    p.analyse.i_mv_range = 512;
    p.analyse.i_direct_8x8_inference = 1;
    return p;
}

// The whole context but the configuration and the two macroblock flags stays untouched (zero).
bool rest_of_context_zero(const ovix_encoder &h) {
    // Works on a copy so that the members validation may write can be cleared without disturbing
    // the context under test, which the caller may go on checking.
    std::unique_ptr<ovix_encoder> copy(new ovix_encoder());
    memcpy(copy.get(), &h, sizeof(h));
    memset(&copy->param, 0, sizeof(copy->param));
    copy->mb.b_lossless = 0;
    copy->mb.b_direct_auto_write = 0;
    const uint8_t *b = (const uint8_t *)copy.get();
    // Every byte left over has to be zero, so a write by validation to any other member of the
    // context turns the result false unless it stores zeros.
    for (size_t i = 0; i < sizeof(ovix_encoder); i++)
        if (b[i])
            return false;
    return true;
}

// The reference point for the whole group: the correction cases below state just their differences
// from base_result, so this test has to hold for theirs to mean anything. The last check shows
// that validation writes nothing outside the configuration and the two macroblock flags.
TEST(Validate, BaseConfigurationGetsItsDerivedValuesAndNoMessage) {
    ovix_param in = base_param();
    checked c(in);
    ASSERT_EQ(c.validate(), 0);
    EXPECT_TRUE(c.log.empty());
    EXPECT_TRUE(same_record(result_of(c, in), base_result()));
    EXPECT_EQ(c.h->mb.b_lossless, 0);
    EXPECT_EQ(c.h->mb.b_direct_auto_write, 0);
    EXPECT_TRUE(rest_of_context_zero(*c.h));
}

// The errors, each with its message alone at error level.
TEST(Validate, ErrorsReturnMinusOneWithTheirMessage) {
    // A case changes the base configuration, which is valid by itself, so the named setting is the
    // sole cause of the refusal.
    struct error_case {
        const char *name;
        std::function<void(ovix_param &)> set;
        const char *text;
    } cases[] = {
        {"zero width", [](ovix_param &p) { p.i_width = 0; }, "invalid width x height (0x480)\n"},
        {"negative height", [](ovix_param &p) { p.i_height = -2; }, "invalid width x height (640x-2)\n"},
        {"bad size before bad CSP",
         [](ovix_param &p) {
             // Two errors at once. The size message alone is expected, which pins the order of the
             // checks: the size is tested before the colour space, and the first error ends
             // validation.
             p.i_width = 0;
             p.i_csp = OVIX_CSP_YV12;
         },
         "invalid width x height (0x480)\n"},
        {"odd width", [](ovix_param &p) { p.i_width = 641; },
         "width or height not divisible by 2 (641x480)\n"},
        {"odd height", [](ovix_param &p) { p.i_height = 481; },
         "width or height not divisible by 2 (640x481)\n"},
        {"YV12", [](ovix_param &p) { p.i_csp = OVIX_CSP_YV12; }, "invalid CSP (only I420 supported)\n"},
        // Field pictures crop 4 lines at a time: 30 lines would decode as 32.
        {"interlaced 64x30",
         [](ovix_param &p) {
             // 30 lines pass the test for even sizes but leave 2 when divided by 4, so it is the
             // interlaced rule that refuses them. 482 lines in the next case do the same at a
             // larger size.
             p.i_width = 64;
             p.i_height = 30;
             p.b_interlaced = 1;
         },
         "interlaced coding needs a height divisible by 4 (64x30)\n"},
        {"interlaced 640x482",
         [](ovix_param &p) {
             p.i_height = 482;
             p.b_interlaced = 1;
         },
         "interlaced coding needs a height divisible by 4 (640x482)\n"},
        {"flipped I420", [](ovix_param &p) { p.i_csp = OVIX_CSP_I420 | OVIX_CSP_VFLIP; },
         "invalid CSP (only I420 supported)\n"},
        {"unset rate control", [](ovix_param &p) { p.rc.i_rc_method = -1; },
         "no ratecontrol method specified\n"},
        {"rate control 3", [](ovix_param &p) { p.rc.i_rc_method = 3; }, "no ratecontrol method specified\n"},
        {"level 14", [](ovix_param &p) { p.i_level_idc = 14; }, "invalid level_idc: 14\n"},
        {"level 1b", [](ovix_param &p) { p.i_level_idc = 9; }, "invalid level_idc: 9\n"},
        {"level 0", [](ovix_param &p) { p.i_level_idc = 0; }, "invalid level_idc: 0\n"},
    };
    for (const error_case &e : cases) {
        SCOPED_TRACE(e.name);
        ovix_param in = base_param();
        e.set(in);
        checked c(in);
        EXPECT_EQ(c.validate(), -1);
        // Comparing the whole log also fails the case if a warning comes before the error or a
        // second error follows it.
        EXPECT_EQ(c.log, (std::vector<message>{{OVIX_LOG_ERROR, e.text}}));
    }
}

// A frame keeps four luma planes of the macroblock-aligned picture in one block of an int's size:
// the largest pictures whose planes fit validate (their arithmetic stays inside its types), the
// next ones are refused, and so are the sizes whose own arithmetic overflows.
TEST(Validate, PicturesTooLargeForAFrameAreRefused) {
    const struct {
        // 33554416 x 16 needs 4 * 536870656 = 2147482624 bytes, just below INT_MAX, while 33554432
        // x 16 needs exactly 2^31, one too many. Interlaced, 16 lines round up to a pair of
        // macroblock rows, which doubles the need and refuses a width that passes when
        // progressive. 14 lines align to 16. With INT_MAX - 1 even aligning the size up to 16
        // would overflow an int.
        int w, h, b_interlaced;
        bool b_valid;
    } cases[] = {
        {33554416, 16, 0, true},    {16, 33554416, 0, true},      {23168, 23168, 0, true},
        {33554432, 16, 0, false},   {16, 33554432, 0, false},     {23184, 23168, 0, false},
        {33554416, 16, 1, false},   {33554416, 14, 0, true},      {INT_MAX - 1, 2, 0, false},
        {2, INT_MAX - 1, 0, false}, {1 << 30, 1 << 30, 0, false}, {INT_MAX - 1, INT_MAX - 1, 0, false},
    };
    for (const auto &k : cases) {
        // The same text serves the trace and the expected message. The interlaced suffix goes into
        // the trace alone, because the message does not carry it.
        const std::string size = std::to_string(k.w) + "x" + std::to_string(k.h);
        SCOPED_TRACE(size + (k.b_interlaced ? " interlaced" : ""));
        ovix_param in = base_param();
        in.i_width = k.w;
        in.i_height = k.h;
        in.b_interlaced = k.b_interlaced;
        checked c(in);
        if (k.b_valid) {
            // Warnings are allowed for the accepted sizes; a message at error level fails the
            // case.
            EXPECT_EQ(c.validate(), 0);
            for (const message &m : c.log)
                EXPECT_NE(m.i_level, OVIX_LOG_ERROR) << m.text;
        } else {
            EXPECT_EQ(c.validate(), -1);
            EXPECT_EQ(c.log,
                      (std::vector<message>{{OVIX_LOG_ERROR, "width x height too large (" + size + ")\n"}}));
        }
    }
    ovix_param p = base_param();
    // The same refusal through the public call: open must return null, and the caller's own
    // callback must receive exactly one message.
    p.i_width = p.i_height = 1 << 30;
    std::vector<message> log;
    p.pf_log = capture;
    p.p_log_private = &log;
    EXPECT_EQ(ovix_encoder_open(&p), nullptr);
    EXPECT_EQ(log,
              (std::vector<message>{{OVIX_LOG_ERROR, "width x height too large (1073741824x1073741824)\n"}}));
}

// A failing step leaves the corrections of the steps before it, and none of those after it.
TEST(Validate, FailureKeepsOnlyTheEarlierCorrections) {
    // Three bad settings that are handled at different steps. The thread count is corrected to
    // 128, which also switches the pre-scene-cut on; then rate control 7 ends validation, so the
    // 40 B-frames, checked later, remain as they were.
    ovix_param in = base_param();
    in.i_threads = 500;
    in.rc.i_rc_method = 7;
    in.i_bframe = 40;
    checked c(in);
    EXPECT_EQ(c.validate(), -1);
    EXPECT_EQ(c.param().i_threads, 128);
    EXPECT_EQ(c.param().b_pre_scenecut, 1);
    EXPECT_EQ(c.param().i_bframe, 40);

    in = base_param();
    // Here the failure comes later, at the level. The B-frames have already been cut to 16 and the
    // QP limits derived, while the MV range still holds its default of -1 and the SPS id its 40,
    // because both are handled after the level.
    in.i_level_idc = 14;
    in.i_bframe = 40;
    in.i_sps_id = 40;
    checked late(in);
    EXPECT_EQ(late.validate(), -1);
    EXPECT_EQ(late.param().i_bframe, 16);
    EXPECT_EQ(late.param().rc.i_qp_min, 23);
    EXPECT_EQ(late.param().analyse.i_mv_range, -1);
    EXPECT_EQ(late.param().i_sps_id, 40);
}

// Each case changes the base configuration and states every member that validation then changes
// (starting from the base result), the two macroblock flags and the messages.
struct correction {
    // set prepares the input and is applied to the expected record too, so expect needs to name
    // only what validation itself changes. The defaults of the last three members stand for the
    // common case: both flags 0 and no message at all.
    const char *name;
    std::function<void(ovix_param &)> set;
    std::function<void(ovix_param &)> expect;
    int b_lossless = 0;
    int b_direct_auto_write = 0;
    std::vector<message> log = {};
};

// Runs each case in a fresh context, then checks the return value, the whole record, both flags
// and the exact log.
void check_corrections(const std::vector<correction> &cases) {
    for (const correction &k : cases) {
        SCOPED_TRACE(k.name);
        ovix_param in = base_param();
        k.set(in);
        // The order matters. set runs after base_result so that a value the case asks for replaces
        // the derived one, and expect runs last so that it can override set and can read what set
        // stored, as the adaptive lambda of the direct-mode test does.
        ovix_param want = base_result();
        k.set(want);
        k.expect(want);
        checked c(in);
        // ASSERT leaves this function, so a case that validation refuses also ends the cases
        // listed after it. The EXPECT checks below let the others go on.
        ASSERT_EQ(c.validate(), 0);
        EXPECT_TRUE(same_record(result_of(c, in), want));
        EXPECT_EQ(c.h->mb.b_lossless, k.b_lossless);
        EXPECT_EQ(c.h->mb.b_direct_auto_write, k.b_direct_auto_write);
        EXPECT_EQ(c.log, k.log);
    }
}

// For cases in which validation changes nothing beyond what base_result already states: the given
// setting stays as it is.
const auto none = [](ovix_param &) {};

// Outside constant QP the QP limits stay, and the default adaptive quantisation (fixed mode,
// strength 1) stays on and adds strength / 0.7 to qcomp, within [0, 1].
void rate_controlled(ovix_param &p) {
    p.rc.i_qp_min = 10;
    p.rc.i_qp_max = 51;
    p.rc.i_aq_mode = OVIX_AQ_FIXED;
    // With the default qcomp 0.6 and strength 1 the sum is 0.6 + 1.43 = 2.03, which is held at 1.
    // Cases with another strength, or with adaptive quantisation off, overwrite f_qcomp after
    // calling this.
    p.rc.f_qcomp = (float)std::min(1.0, 0.6f + 1.0 / 0.7);
}

TEST(Validate, Threads) {
    // The expected count follows the machine that runs the test. One processor gives 3 / 2 = 1
    // thread, 8 give 12, and from 86 processors on the limit of 128 applies.
    int n = ovix_cpu_num_processors();
    int t0 = std::min(std::max(3 * n / 2, 1), 128);
    check_corrections({
        {"0 becomes three halves of the processors", [](ovix_param &p) { p.i_threads = 0; },
         [=](ovix_param &p) {
             p.i_threads = t0;
             // On a machine with one processor the count comes out as 1, and then neither the
             // pre-scene-cut nor the thread range may change. Without this condition the test
             // would fail there.
             if (t0 > 1) {
                 p.b_pre_scenecut = 1;
                 p.analyse.i_mv_range_thread = thread_range(480, t0, 16, 512, -1);
             }
         }},
        {"-3 becomes 1 and leaves the pre-scene-cut off", [](ovix_param &p) { p.i_threads = -3; },
         [](ovix_param &p) { p.i_threads = 1; }},
        // ((480 + 24) / 128 - 24) / 2 = -10, raised to the search range 16, rounded up to 24.
        {"200 becomes 128", [](ovix_param &p) { p.i_threads = 200; },
         [](ovix_param &p) {
             p.i_threads = 128;
             p.b_pre_scenecut = 1;
             p.analyse.i_mv_range_thread = 24;
         }},
        {"several threads without scene-cut detection keep the pre-scene-cut off",
         [](ovix_param &p) {
             // Four threads would normally switch the pre-scene-cut on. With a negative scene-cut
             // threshold there is nothing to detect, so even the 1 that the caller set is cleared.
             // The thread range is still derived: (126 - 24) / 2 = 51, rounded up to 56.
             p.i_threads = 4;
             p.i_scenecut_threshold = -1;
             p.b_pre_scenecut = 1;
         },
         [](ovix_param &p) {
             p.b_pre_scenecut = 0;
             p.analyse.i_mv_range_thread = thread_range(480, 4, 16, 512, -1);
         }},
        // ((1080 + 24) / 4 - 24) / 2 = 126, rounded up to 136.
        {"1080 lines on 4 threads at level 5.1",
         [](ovix_param &p) {
             p.i_width = 1920;
             p.i_height = 1080;
             p.i_threads = 4;
         },
         [](ovix_param &p) {
             p.b_pre_scenecut = 1;
             p.analyse.i_mv_range_thread = 136;
         }},
        {"the thread range stays within the MV range",
         [](ovix_param &p) {
             // 1080 lines on 4 threads would give 126, but the MV range of 40 caps it. 40 is 2 *
             // 16 + 8, so rounding leaves it alone and the result equals the MV range.
             p.i_height = 1080;
             p.i_threads = 4;
             p.analyse.i_mv_range = 40;
         },
         [](ovix_param &p) {
             p.b_pre_scenecut = 1;
             p.analyse.i_mv_range_thread = 40;
         }},
        {"a given thread range is rounded up",
         [](ovix_param &p) {
             // 100 is 6 * 16 + 4 and goes up to 104, which is 6 * 16 + 8.
             p.i_threads = 2;
             p.analyse.i_mv_range_thread = 100;
         },
         [](ovix_param &p) {
             p.b_pre_scenecut = 1;
             p.analyse.i_mv_range_thread = 104;
         }},
        {"a given thread range of the form 16k + 8 stays",
         [](ovix_param &p) {
             p.i_threads = 2;
             p.analyse.i_mv_range_thread = 120;
         },
         [](ovix_param &p) { p.b_pre_scenecut = 1; }},
        {"the thread range is at least the search range",
         [](ovix_param &p) {
             // The given 10 is raised to the search range of 60 and then rounded up to 72. UMH is
             // chosen because the HEX search would have its range cut to 16 first, and the case
             // would test a different number.
             p.i_threads = 2;
             p.analyse.i_me_method = OVIX_ME_UMH;
             p.analyse.i_me_range = 60;
             p.analyse.i_mv_range_thread = 10;
         },
         [](ovix_param &p) {
             p.b_pre_scenecut = 1;
             p.analyse.i_mv_range_thread = 72;
         }},
        {"one thread leaves the thread range alone", [](ovix_param &p) { p.analyse.i_mv_range_thread = 100; },
         none},
    });
}

// For 480 lines on 2 threads the derived 114 is rounded up to 120, and that number must appear in
// the message. The multi-threaded cases of the Threads test, which keep the default log level,
// expect no message.
TEST(Validate, ThreadRangeIsLoggedAtDebugLevel) {
    ovix_param in = base_param();
    in.i_threads = 2;
    in.i_log_level = OVIX_LOG_DEBUG;
    checked c(in);
    ASSERT_EQ(c.validate(), 0);
    int r = thread_range(480, 2, 16, 512, -1);
    EXPECT_EQ(
        c.log,
        (std::vector<message>{{OVIX_LOG_DEBUG, "using mv_range_thread = " + std::to_string(r) + "\n"}}));
}

TEST(Validate, InterlaceFallbacks) {
    const message esa{OVIX_LOG_WARNING, "interlace + me=esa is not implemented\n"};
    const message temporal{OVIX_LOG_WARNING, "interlace + direct=temporal is not implemented\n"};
    // At a level that allows field coding and holds the picture with the same limits as 5.1.
    auto interlaced = [](int me, int direct) {
        // Builds the change for one pair of search method and direct mode. Level 4.0 is set
        // because the default level 5.1 does not allow field coding; left there, the level step
        // would change the level and add its own warnings to each case.
        return [=](ovix_param &p) {
            p.i_level_idc = 40;
            p.b_interlaced = 1;
            p.analyse.i_me_method = me;
            p.analyse.i_direct_mv_pred = direct;
        };
    };
    // The expected counterpart: it states both settings even where one of them stays, so every
    // case reads as a full before and after.
    auto becomes = [](int me, int direct) {
        return [=](ovix_param &p) {
            p.analyse.i_me_method = me;
            p.analyse.i_direct_mv_pred = direct;
        };
    };
    check_corrections({
        {"esa",
         interlaced(OVIX_ME_ESA, OVIX_DIRECT_PRED_SPATIAL),
         becomes(OVIX_ME_UMH, OVIX_DIRECT_PRED_SPATIAL),
         0,
         0,
         {esa}},
        {"tesa and temporal",
         interlaced(OVIX_ME_TESA, OVIX_DIRECT_PRED_TEMPORAL),
         becomes(OVIX_ME_UMH, OVIX_DIRECT_PRED_SPATIAL),
         0,
         0,
         {esa, temporal}},
        {"auto direct",
         interlaced(OVIX_ME_HEX, OVIX_DIRECT_PRED_AUTO),
         becomes(OVIX_ME_HEX, OVIX_DIRECT_PRED_SPATIAL),
         0,
         0,
         {temporal}},
        {"umh and none", interlaced(OVIX_ME_UMH, OVIX_DIRECT_PRED_NONE), none},
        {"any true value counts and is stored as 1",
         [](ovix_param &p) {
             // Flags are normalised to 0 or 1. The ESA fallback has to work for the value 5 as
             // well, so it must test for true rather than for equality with 1.
             p.i_level_idc = 40;
             p.b_interlaced = 5;
             p.analyse.i_me_method = OVIX_ME_ESA;
         },
         [](ovix_param &p) {
             p.b_interlaced = 1;
             p.analyse.i_me_method = OVIX_ME_UMH;
         },
         0,
         0,
         {esa}},
        {"progressive keeps esa and temporal",
         [](ovix_param &p) {
             // The same two settings without interlacing. Nothing may change and nothing may be
             // logged, which ties both fallbacks to field coding.
             p.analyse.i_me_method = OVIX_ME_ESA;
             p.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_TEMPORAL;
         },
         none},
        // An unknown method is first an interlaced fallback, so it becomes UMH rather than HEX.
        {"unknown method",
         interlaced(9, OVIX_DIRECT_PRED_SPATIAL),
         becomes(OVIX_ME_UMH, OVIX_DIRECT_PRED_SPATIAL),
         0,
         0,
         {esa}},
    });
}

// The lossless record: everything that cannot apply to lossless coding is switched off.
void lossless(ovix_param &p) {
    // Applied to an expected record. CRF cases rely on the first assignment, because a CRF stream
    // that turns out lossless is converted to constant QP. Assigning members that already hold
    // these values is harmless, so a case can call this whatever it set before.
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 0;
    p.rc.i_qp_min = 0;
    p.rc.i_qp_max = 0;
    p.rc.f_ip_factor = 1.0f;
    p.rc.f_pb_factor = 1.0f;
    p.rc.i_aq_mode = OVIX_AQ_NONE;
    p.i_cqm_preset = OVIX_CQM_FLAT;
    p.psz_cqm_file = nullptr;
    p.analyse.b_transform_8x8 = 0;
    // Without the 8x8 transform the 8x8 intra partitions go as well, so both masks keep the values
    // of base_result.
    p.analyse.intra = OVIX_ANALYSE_I4X4;
    p.analyse.inter = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_B8X8;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.analyse.i_chroma_qp_offset = 0;
    p.analyse.i_trellis = 0;
    p.analyse.b_fast_pskip = 0;
    p.analyse.i_noise_reduction = 0;
}

char cqm_name[] = "matrix.cfg";

// Sets one value for many of the features that lossless() expects to be off, so that the test
// shows them being cleared and not just staying at a default. The sub-pel level 7 is not cleared
// but reduced to 6, which the case using this states itself.
void everything_lossless_drops(ovix_param &p) {
    p.i_cqm_preset = OVIX_CQM_JVT;
    p.psz_cqm_file = cqm_name;
    p.analyse.b_transform_8x8 = 1;
    p.analyse.intra = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
    p.analyse.i_chroma_qp_offset = 3;
    p.analyse.i_trellis = 1;
    p.analyse.i_noise_reduction = 100;
    p.analyse.i_subpel_refine = 7;
}

TEST(Validate, RateControlAndLossless) {
    const message size_warning{OVIX_LOG_WARNING,
                               "width or height not divisible by 16 (720x500), compression will suffer.\n"};
    check_corrections({
        {"CRF 0.7 becomes lossless constant QP 0",
         [](ovix_param &p) {
             // The QP is the rate factor without its fraction, so 0.7 gives QP 0 and with it
             // lossless coding. The rate factor itself is left at 0.7: just the method and the QP
             // settings are rewritten.
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 0.7f;
             everything_lossless_drops(p);
         },
         [](ovix_param &p) {
             lossless(p);
             p.analyse.i_subpel_refine = 6;
         },
         1},
        {"CQP 0 is lossless and silences the size warning",
         [](ovix_param &p) {
             // 500 leaves 4 over a multiple of 16 and would normally bring the size warning, yet
             // the expected log is empty because the stream is lossless. The sub-pel level 0 is
             // raised to 1 independently of that.
             p.rc.i_qp_constant = 0;
             p.i_width = 720;
             p.i_height = 500;
             p.analyse.i_subpel_refine = 0;
         },
         [](ovix_param &p) {
             lossless(p);
             p.analyse.i_subpel_refine = 1;
         },
         1},
        {"a negative rate factor is clipped to 0, lossless",
         [](ovix_param &p) {
             // The clip to the range 0 to 51 comes before the QP is taken, so -5 ends at QP 0 and
             // follows the lossless path instead of giving a negative QP.
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = -5;
         },
         [](ovix_param &p) {
             lossless(p);
             p.rc.f_rate_factor = 0;
         },
         1},
        {"CRF 23.9 takes QP 23",
         [](ovix_param &p) {
             // The fraction is dropped, not rounded: 23.9 gives 23. The QP limits are not derived
             // from it, because that is done for constant QP alone.
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 23.9f;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_qp_constant = 23;
         }},
        {"CRF 60 becomes 51",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 60;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.f_rate_factor = 51;
             p.rc.i_qp_constant = 51;
         }},
        {"ABR keeps its QP limits and adaptive quantisation",
         [](ovix_param &p) {
             // The constant QP of 0 has no meaning under average bitrate, so it must not make the
             // stream lossless. It stays in the record, and the expected lossless flag is 0.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             p.rc.i_qp_constant = 0;
             p.rc.i_qp_max = 40;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_qp_max = 40;
         }},
        // qI = 51 - 6 log2 1.4 = 48.09, qB = 51 + 6 log2 1.3 = 53.27.
        {"CQP 60 is clipped to 51", [](ovix_param &p) { p.rc.i_qp_constant = 60; },
         [](ovix_param &p) {
             p.rc.i_qp_constant = 51;
             p.rc.i_qp_min = 48;
             p.rc.i_qp_max = 51;
         }},
        {"CQP 30 with ratios 1: the limits are the QP",
         [](ovix_param &p) {
             // A ratio of 1 is an offset of 6 log2 1 = 0, so the I, P and B frames share QP 30 and
             // both limits collapse to it.
             p.rc.i_qp_constant = 30;
             p.rc.f_ip_factor = 1;
             p.rc.f_pb_factor = 1;
         },
         [](ovix_param &p) {
             p.rc.i_qp_min = 30;
             p.rc.i_qp_max = 30;
         }},
        // qI = 26 + 6 log2 2 = 32 and qB = 26 - 6 log2 2 = 20; the maximum 32 + 0.999 truncates to 32.
        {"inverted ratios",
         [](ovix_param &p) {
             p.rc.f_ip_factor = 0.5f;
             p.rc.f_pb_factor = 0.5f;
         },
         [](ovix_param &p) {
             p.rc.i_qp_min = 20;
             p.rc.i_qp_max = 32;
         }},
        // qB = 26 + 6 log2 1.0006 = 26.0052, and 26.0052 + 0.999 truncates to 27.
        {"the maximum rounds up from just above a whole QP",
         [](ovix_param &p) {
             p.rc.f_ip_factor = 1;
             p.rc.f_pb_factor = 1.0006f;
         },
         [](ovix_param &p) {
             p.rc.i_qp_min = 26;
             p.rc.i_qp_max = 27;
         }},
        // A ratio acts by its size, which is kept within 2^(+-51/6): an offset beyond the QP range
        // changes no QP, and one of 0 or infinity would be divided by or be infinite.
        {"an I/P ratio of 0 puts the I-frame QP beyond the top", [](ovix_param &p) { p.rc.f_ip_factor = 0; },
         [](ovix_param &p) {
             // The ratio is held at 2^-8.5, an offset of 51, so the I-frame QP is 26 + 51 = 77 and
             // the upper limit stops at 51. The lower limit is then the P-frame QP of 26, since
             // the B-frame QP of 28.27 is above it: the limits span all three frame types.
             p.rc.f_ip_factor = exp2f(-51 / 6.0f);
             p.rc.i_qp_min = 26;
             p.rc.i_qp_max = 51;
         }},
        {"an infinite P/B ratio and a huge negative I/P ratio",
         [](ovix_param &p) {
             p.rc.f_ip_factor = -1e30f;
             p.rc.f_pb_factor = INFINITY;
         },
         [](ovix_param &p) {
             // The sign survives while the size is cut to 2^8.5. The I-frame QP becomes 26 - 51 =
             // -25, held at 0, and the B-frame QP 26 + 51 = 77, held at 51.
             p.rc.f_ip_factor = -exp2f(51 / 6.0f);
             p.rc.f_pb_factor = exp2f(51 / 6.0f);
             p.rc.i_qp_min = 0;
             p.rc.i_qp_max = 51;
         }},
        {"negative ratios act by their sizes",
         [](ovix_param &p) {
             p.rc.f_ip_factor = -1.4f;
             p.rc.f_pb_factor = -1.3f;
         },
         none},
        // Outside constant QP too the QP limits stay inside 0..51, the lower not above the upper.
        {"CRF with qpmin 52",
         [](ovix_param &p) {
             // The lower limit is cut to 51. The upper one is at its default of 51 already, so the
             // two meet.
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 26;
             p.rc.i_qp_min = 52;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_qp_constant = 26;
             p.rc.i_qp_min = 51;
             p.rc.i_qp_max = 51;
         }},
        {"ABR with qpmax -1",
         [](ovix_param &p) {
             // The upper limit is raised from -1 to 0, and the lower one, 10 by default, then has
             // to come down to 0 with it.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 300;
             p.rc.i_qp_max = -1;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_qp_min = 0;
             p.rc.i_qp_max = 0;
         }},
        {"ABR with qpmin above qpmax",
         [](ovix_param &p) {
             // When the limits cross, the upper one wins and the lower one is pulled down to it,
             // so 40 and 20 become 20 and 20.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 300;
             p.rc.i_qp_min = 40;
             p.rc.i_qp_max = 20;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_qp_min = 20;
             p.rc.i_qp_max = 20;
         }},
        // The QP step lies in the QP range too: the row QP update adds it to QPs.
        {"qpstep INT_MAX becomes 51", [](ovix_param &p) { p.rc.i_qp_step = INT_MAX; },
         [](ovix_param &p) { p.rc.i_qp_step = 51; }},
        {"qpstep INT_MIN becomes 0", [](ovix_param &p) { p.rc.i_qp_step = INT_MIN; },
         [](ovix_param &p) { p.rc.i_qp_step = 0; }},
        {"qpstep 51 stays", [](ovix_param &p) { p.rc.i_qp_step = 51; }, none},
        {"720x500 warns",
         [](ovix_param &p) {
             // 720 is a multiple of 16 and 500 is not, so the height alone is enough for the
             // warning. The size itself is left as it is.
             p.i_width = 720;
             p.i_height = 500;
         },
         none,
         0,
         0,
         {size_warning}},
        {"1920x1080 does not warn",
         [](ovix_param &p) {
             p.i_width = 1920;
             p.i_height = 1080;
         },
         none},
        {"1920x1088 does not warn",
         [](ovix_param &p) {
             p.i_width = 1920;
             p.i_height = 1088;
         },
         none},
        {"1912x1080 does not warn",
         [](ovix_param &p) {
             // Both 1912 and 1080 leave 8 over a multiple of 16, unlike the 500 above, which
             // leaves 4.
             p.i_width = 1912;
             p.i_height = 1080;
         },
         none},
    });
}

// A rate with a part that is not positive becomes the default rate, which rate control assumes
// for it too; any positive rate stays, however high.
TEST(Validate, FrameRate) {
    // Serves as input and as expectation: a refused pair must end exactly as rate(25, 1) would set
    // it.
    auto rate = [](int num, int den) {
        return [=](ovix_param &p) {
            p.i_fps_num = num;
            p.i_fps_den = den;
        };
    };
    // The text shows the rate as the caller gave it, before it is replaced, with both signs.
    auto warning = [](const char *text) {
        return std::vector<message>{
            {OVIX_LOG_WARNING, std::string("invalid frame rate ") + text + ", using 25/1\n"}};
    };
    // Two negative parts would form a positive quotient, so each part has to be tested by itself.
    // INT_MIN / -1 is also a division that overflows an int. The two accepted rates expect an
    // empty log.
    check_corrections({
        {"0/1", rate(0, 1), rate(25, 1), 0, 0, warning("0/1")},
        {"30/0", rate(30, 0), rate(25, 1), 0, 0, warning("30/0")},
        {"-2147483648/-1", rate(INT_MIN, -1), rate(25, 1), 0, 0, warning("-2147483648/-1")},
        {"-2147483648/-3", rate(INT_MIN, -3), rate(25, 1), 0, 0, warning("-2147483648/-3")},
        {"1073741824/1 stays", rate(1073741824, 1), none},
        {"30000/1001 stays", rate(30000, 1001), none},
    });
}

TEST(Validate, FrameTypesAndReferences) {
    // Used on both sides of a case: bframes(-1) is the input and bframes(0) the expected
    // correction.
    auto bframes = [](int n) { return [=](ovix_param &p) { p.i_bframe = n; }; };
    check_corrections({
        {"no reference becomes 1", [](ovix_param &p) { p.i_frame_reference = 0; },
         [](ovix_param &p) { p.i_frame_reference = 1; }},
        {"20 references become 16", [](ovix_param &p) { p.i_frame_reference = 20; },
         [](ovix_param &p) { p.i_frame_reference = 16; }},
        {"keyint 0 becomes 1, and the minimum with it", [](ovix_param &p) { p.i_keyint_max = 0; },
         [](ovix_param &p) {
             // The default minimum interval has to follow the maximum down. Its limit is half the
             // maximum plus 1, which for an interval of 1 is 0 + 1 = 1.
             p.i_keyint_max = 1;
             p.i_keyint_min = 1;
         }},
        {"negative keyint", [](ovix_param &p) { p.i_keyint_max = -5; },
         [](ovix_param &p) {
             p.i_keyint_max = 1;
             p.i_keyint_min = 1;
         }},
        {"minimum keyint 0 becomes 1", [](ovix_param &p) { p.i_keyint_min = 0; },
         [](ovix_param &p) { p.i_keyint_min = 1; }},
        {"minimum keyint at most half the maximum plus 1", [](ovix_param &p) { p.i_keyint_min = 200; },
         [](ovix_param &p) { p.i_keyint_min = 126; }},
        {"minimum keyint 126 of 250 stays", [](ovix_param &p) { p.i_keyint_min = 126; }, none},
        {"negative B-frames", bframes(-1), bframes(0)},
        {"20 B-frames become 16", bframes(20),
         [](ovix_param &p) {
             // base_result expects adaptive B-frames to be off because the base configuration has
             // no B-frames. As soon as a case has some, the default of 1 survives and must be
             // stated, here and in the cases below.
             p.i_bframe = 16;
             p.b_bframe_adaptive = 1;
         }},
        {"bias below -90", [](ovix_param &p) { p.i_bframe_bias = -100; },
         [](ovix_param &p) { p.i_bframe_bias = -90; }},
        {"bias above 100", [](ovix_param &p) { p.i_bframe_bias = 150; },
         [](ovix_param &p) { p.i_bframe_bias = 100; }},
        {"pyramid needs two B-frames",
         [](ovix_param &p) {
             // One B-frame is too few for a pyramid but enough for weighted bi-prediction, which
             // therefore stays at 1.
             p.i_bframe = 1;
             p.b_bframe_pyramid = 1;
             p.analyse.b_weighted_bipred = 1;
         },
         [](ovix_param &p) {
             p.b_bframe_pyramid = 0;
             p.b_bframe_adaptive = 1;
         }},
        {"pyramid with two B-frames stays",
         [](ovix_param &p) {
             p.i_bframe = 2;
             p.b_bframe_pyramid = 1;
         },
         [](ovix_param &p) { p.b_bframe_adaptive = 1; }},
        {"weighted bi-prediction needs B-frames", [](ovix_param &p) { p.analyse.b_weighted_bipred = 1; },
         [](ovix_param &p) { p.analyse.b_weighted_bipred = 0; }},
        {"a negative scene-cut threshold clears the pre-scene-cut",
         [](ovix_param &p) {
             // The caller's explicit 1 is cleared even with a single thread, because without
             // scene-cut detection there is nothing to look for in advance.
             p.i_scenecut_threshold = -1;
             p.b_pre_scenecut = 1;
         },
         [](ovix_param &p) { p.b_pre_scenecut = 0; }},
        {"the pre-scene-cut may be asked for with one thread", [](ovix_param &p) { p.b_pre_scenecut = 1; },
         none},
    });
}

TEST(Validate, AutomaticDirectModeIsWrittenByTrialUnlessRead) {
    // The flag is expected when the mode is automatic, there are B-frames, and statistics are
    // either being written or not being read. The cases vary one condition at a time around that
    // rule.
    auto direct = [](int mode, int bframes, int b_write, int b_read) {
        return [=](ovix_param &p) {
            p.analyse.i_direct_mv_pred = mode;
            p.i_bframe = bframes;
            p.rc.b_stat_write = b_write;
            p.rc.b_stat_read = b_read;
        };
    };
    // Reads the i_bframe that set has just stored in the same record, so one lambda fits the cases
    // with and without B-frames.
    auto adaptive = [](ovix_param &p) { p.b_bframe_adaptive = p.i_bframe > 0; };
    check_corrections({
        {"auto with B-frames", direct(OVIX_DIRECT_PRED_AUTO, 1, 0, 0), adaptive, 0, 1},
        {"auto read from statistics", direct(OVIX_DIRECT_PRED_AUTO, 1, 0, 1), adaptive},
        {"auto read and written", direct(OVIX_DIRECT_PRED_AUTO, 1, 1, 1), adaptive, 0, 1},
        {"auto written", direct(OVIX_DIRECT_PRED_AUTO, 3, 1, 0), adaptive, 0, 1},
        {"auto without B-frames", direct(OVIX_DIRECT_PRED_AUTO, 0, 0, 0), adaptive},
        {"spatial", direct(OVIX_DIRECT_PRED_SPATIAL, 1, 0, 0), adaptive},
        {"temporal", direct(OVIX_DIRECT_PRED_TEMPORAL, 1, 0, 0), adaptive},
    });

    // The flag is set exactly when the condition holds: an earlier 1 is cleared.
    ovix_param in = base_param();
    checked c(in);
    // Stands for a context that is validated a second time after its settings changed. b_lossless
    // behaves differently and stays set, as LosslessStaysAcrossValidations shows.
    c.h->mb.b_direct_auto_write = 1;
    ASSERT_EQ(c.validate(), 0);
    EXPECT_EQ(c.h->mb.b_direct_auto_write, 0);
}

TEST(Validate, FilterEntropyMatricesAndMotionSearch) {
    // Builds either side of a case from the method and the range, so a line reads as before and
    // after.
    auto me = [](int method, int range) {
        return [=](ovix_param &p) {
            p.analyse.i_me_method = method;
            p.analyse.i_me_range = range;
        };
    };
    auto me_subpel = [](int method, int subpel) {
        return [=](ovix_param &p) {
            p.analyse.i_me_method = method;
            p.analyse.i_subpel_refine = subpel;
        };
    };
    check_corrections({
        {"deblocking offsets",
         [](ovix_param &p) {
             // Both offsets are held within -6 to 6, tested one step beyond each end.
             p.i_deblock_alpha = -7;
             p.i_deblock_beta = 7;
         },
         [](ovix_param &p) {
             p.i_deblock_alpha = -6;
             p.i_deblock_beta = 6;
         }},
        {"dead zones",
         [](ovix_param &p) {
             p.analyse.i_luma_deadzone[0] = -1;
             p.analyse.i_luma_deadzone[1] = 33;
         },
         [](ovix_param &p) {
             p.analyse.i_luma_deadzone[0] = 0;
             p.analyse.i_luma_deadzone[1] = 32;
         }},
        {"CABAC init 3", [](ovix_param &p) { p.i_cabac_init_idc = 3; },
         [](ovix_param &p) { p.i_cabac_init_idc = 2; }},
        {"CABAC init -1", [](ovix_param &p) { p.i_cabac_init_idc = -1; },
         [](ovix_param &p) { p.i_cabac_init_idc = 0; }},
        {"matrix preset 3", [](ovix_param &p) { p.i_cqm_preset = 3; },
         [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_FLAT; }},
        {"matrix preset -1", [](ovix_param &p) { p.i_cqm_preset = -1; },
         [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_FLAT; }},
        {"custom matrices stay", [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_CUSTOM; }, none},
        {"unknown method becomes HEX", me(5, 16), me(OVIX_ME_HEX, 16)},
        {"negative method becomes HEX", me(-1, 16), me(OVIX_ME_HEX, 16)},
        {"range 2 becomes 4", me(OVIX_ME_UMH, 2), me(OVIX_ME_UMH, 4)},
        {"range 32 with UMH stays", me(OVIX_ME_UMH, 32), none},
        {"range 32 with ESA stays", me(OVIX_ME_ESA, 32), none},
        {"range 32 with HEX becomes 16", me(OVIX_ME_HEX, 32), me(OVIX_ME_HEX, 16)},
        {"range 32 with DIA becomes 16", me(OVIX_ME_DIA, 32), me(OVIX_ME_DIA, 16)},
        // No search finds a vector past the vector range (512 at level 5.1) on either side.
        {"range INT_MAX with UMH becomes twice the vector range", me(OVIX_ME_UMH, INT_MAX),
         me(OVIX_ME_UMH, 1024)},
        {"range 1024 with TESA stays", me(OVIX_ME_TESA, 1024), none},
        {"range 200 with ESA at vector range 64",
         [](ovix_param &p) {
             // The largest useful range is twice the vector range, as for two points at opposite
             // ends of it. With a vector range of 64 the 200 becomes 128; at level 5.1 the same
             // rule gives the 1024 of the cases above.
             p.analyse.i_me_method = OVIX_ME_ESA;
             p.analyse.i_me_range = 200;
             p.analyse.i_mv_range = 64;
         },
         [](ovix_param &p) { p.analyse.i_me_range = 128; }},
        {"TESA with sub-pel 1 becomes ESA", me_subpel(OVIX_ME_TESA, 1), me_subpel(OVIX_ME_ESA, 1)},
        {"TESA with sub-pel 2 stays", me_subpel(OVIX_ME_TESA, 2), none},
        {"TESA with sub-pel 0 becomes ESA before the sub-pel clip", me_subpel(OVIX_ME_TESA, 0),
         me_subpel(OVIX_ME_ESA, 1)},
        {"TESA when lossless becomes ESA",
         [](ovix_param &p) {
             // The sub-pel level is left at its default, which is high enough for TESA. Lossless
             // coding by itself has to turn TESA into ESA here.
             p.rc.i_qp_constant = 0;
             p.analyse.i_me_method = OVIX_ME_TESA;
         },
         [](ovix_param &p) {
             lossless(p);
             p.analyse.i_me_method = OVIX_ME_ESA;
         },
         1},
        {"sub-pel 9 becomes 7", me_subpel(OVIX_ME_HEX, 9), me_subpel(OVIX_ME_HEX, 7)},
        {"B-frame RDO needs sub-pel 6", [](ovix_param &p) { p.analyse.b_bframe_rdo = 1; },
         [](ovix_param &p) { p.analyse.b_bframe_rdo = 0; }},
        {"B-frame RDO with sub-pel 6 stays",
         [](ovix_param &p) {
             p.analyse.b_bframe_rdo = 1;
             p.analyse.i_subpel_refine = 6;
         },
         none},
        {"mixed references need two", [](ovix_param &p) { p.analyse.b_mixed_references = 1; },
         [](ovix_param &p) { p.analyse.b_mixed_references = 0; }},
        {"mixed references with two stay",
         [](ovix_param &p) {
             p.analyse.b_mixed_references = 1;
             p.i_frame_reference = 2;
         },
         none},
    });
}

TEST(Validate, PartitionsChromaTrellisAdaptiveQuantAndNoiseReduction) {
    check_corrections({
        {"unknown partition bits are dropped",
         [](ovix_param &p) {
             // With every bit set just the five known inter partitions and the two intra ones may
             // remain. The 8x8 transform is switched on so that the 8x8 intra bits are not removed
             // for the other reason.
             p.analyse.inter = ~0u;
             p.analyse.intra = ~0u;
             p.analyse.b_transform_8x8 = 1;
         },
         [](ovix_param &p) {
             p.analyse.inter = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4 |
                               OVIX_ANALYSE_B8X8;
             p.analyse.intra = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
         }},
        {"4x4 inter partitions need 8x8 ones",
         [](ovix_param &p) { p.analyse.inter = OVIX_ANALYSE_P4X4 | OVIX_ANALYSE_I4X4; },
         [](ovix_param &p) { p.analyse.inter = OVIX_ANALYSE_I4X4; }},
        {"8x8 intra needs the 8x8 transform",
         [](ovix_param &p) {
             // The base configuration has no 8x8 transform, so the 8x8 intra bit disappears from
             // both masks. That leaves the intra mask empty, which is accepted and not refilled.
             p.analyse.inter = OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4;
             p.analyse.intra = OVIX_ANALYSE_I8X8;
         },
         [](ovix_param &p) {
             p.analyse.inter = OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4;
             p.analyse.intra = 0;
         }},
        {"chroma offset below", [](ovix_param &p) { p.analyse.i_chroma_qp_offset = -13; },
         [](ovix_param &p) { p.analyse.i_chroma_qp_offset = -12; }},
        {"chroma offset above", [](ovix_param &p) { p.analyse.i_chroma_qp_offset = 13; },
         [](ovix_param &p) { p.analyse.i_chroma_qp_offset = 12; }},
        {"trellis only with CABAC",
         [](ovix_param &p) {
             // Trellis mode 2 is valid by itself, so it is the missing CABAC that switches it off.
             p.b_cabac = 0;
             p.analyse.i_trellis = 2;
         },
         [](ovix_param &p) { p.analyse.i_trellis = 0; }},
        {"trellis 3 becomes 2", [](ovix_param &p) { p.analyse.i_trellis = 3; },
         [](ovix_param &p) { p.analyse.i_trellis = 2; }},
        {"trellis -1 becomes 0", [](ovix_param &p) { p.analyse.i_trellis = -1; },
         [](ovix_param &p) { p.analyse.i_trellis = 0; }},
        {"trellis 1 with CABAC stays", [](ovix_param &p) { p.analyse.i_trellis = 1; }, none},
        {"adaptive quantisation mode 3 becomes fixed",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             p.rc.i_aq_mode = 3;
             p.rc.f_qcomp = 0.1f;
             p.rc.f_aq_strength = 0.2f;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             // 0.1 + 0.2 / 0.7 is about 0.386, inside the range, so the sum shows without being
             // cut. It is worked out in double and rounded once to float: same_record compares the
             // bits, so a calculation in float throughout could miss by the last digit.
             p.rc.f_qcomp = (float)(0.1f + 0.2f / 0.7);
         }},
        {"negative adaptive quantisation mode",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             // A negative mode becomes none, while the mode 3 above becomes the fixed mode.
             // Without adaptive quantisation nothing is added, and qcomp stays at its default 0.6.
             p.rc.i_aq_mode = -1;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_aq_mode = OVIX_AQ_NONE;
             p.rc.f_qcomp = 0.6f;
         }},
        {"no strength, no adaptive quantisation",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             // The strength is 0 while the mode is still the fixed default. The mode is then
             // changed to none, so later code can test the mode alone.
             p.rc.f_aq_strength = 0;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_aq_mode = OVIX_AQ_NONE;
             p.rc.f_qcomp = 0.6f;
         }},
        {"the automatic mode keeps qcomp",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             p.rc.i_aq_mode = OVIX_AQ_AUTOSENSE;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.i_aq_mode = OVIX_AQ_AUTOSENSE;
             p.rc.f_qcomp = 0.6f;
         }},
        {"qcomp is not lowered below 0",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             // -2 + 0.35 / 0.7 = -1.5, which the lower bound lifts to 0.
             p.rc.f_qcomp = -2.0f;
             p.rc.f_aq_strength = 0.35f;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.rc.f_qcomp = 0;
         }},
        {"noise reduction below", [](ovix_param &p) { p.analyse.i_noise_reduction = -1; },
         [](ovix_param &p) { p.analyse.i_noise_reduction = 0; }},
        {"noise reduction above", [](ovix_param &p) { p.analyse.i_noise_reduction = 70000; },
         [](ovix_param &p) { p.analyse.i_noise_reduction = 65536; }},
    });
}

// Every level of the standard's table but 1b has a row, which gives the MV range and the direct
// 8x8 inference requirement (for a picture that every level holds).
TEST(Validate, LevelRowGivesTheDefaults) {
    std::vector<level_row> rows = read_levels();
    ASSERT_EQ(rows.size(), 16u);
    for (const level_row &r : rows) {
        SCOPED_TRACE(r.level_idc);
        ovix_param in = base_param();
        // The small picture and its slow rate come first so that even level 1.0 holds the stream.
        // Otherwise validation would move to a higher level and the values of that row would
        // appear instead.
        level1_qcif(in);
        in.i_level_idc = r.level_idc;
        checked c(in);
        // Level 1b has a row in the table but is not offered to callers, so validation must refuse
        // it.
        if (r.level_idc == 9) {
            EXPECT_EQ(c.validate(), -1);
            continue;
        }
        ASSERT_EQ(c.validate(), 0);
        EXPECT_EQ(c.param().analyse.i_mv_range, r.mv_range);
        EXPECT_EQ(c.param().analyse.i_direct_8x8_inference, direct8x8_required(r.level_idc));
    }
}

// Limits and normalisation in the last steps of validation. Among the cases, the SPS id keeps its
// low five bits and so stays within 0 to 31: 33 becomes 1 and -1 becomes 31.
TEST(Validate, LevelAndRanges) {
    check_corrections({
        {"level 1.0, the first row", level1_qcif,
         [](ovix_param &p) {
             p.analyse.i_mv_range = 64;
             p.analyse.i_direct_8x8_inference = 0;
         }},
        {"MV range below 32", [](ovix_param &p) { p.analyse.i_mv_range = 10; },
         [](ovix_param &p) { p.analyse.i_mv_range = 32; }},
        {"MV range above 512", [](ovix_param &p) { p.analyse.i_mv_range = 1000; },
         [](ovix_param &p) { p.analyse.i_mv_range = 512; }},
        {"MV range 100 beyond level 1.0 becomes its 64",
         [](ovix_param &p) {
             // The 100 lies within the general limits of 32 to 512, so just the level's own limit
             // of 64 cuts it, and that brings a warning. The 1000 of the case before is cut to 512
             // silently, which level 5.1 then allows.
             level1_qcif(p);
             p.analyse.i_mv_range = 100;
         },
         [](ovix_param &p) {
             p.analyse.i_mv_range = 64;
             p.analyse.i_direct_8x8_inference = 0;
         },
         0, 0, {{OVIX_LOG_WARNING, "MV range (100) > level limit (64), using the limit\n"}}},
        {"MV range 0 takes the level's", [](ovix_param &p) { p.analyse.i_mv_range = 0; },
         [](ovix_param &p) { p.analyse.i_mv_range = 512; }},
        {"direct 8x8 inference off stays", [](ovix_param &p) { p.analyse.i_direct_8x8_inference = 0; }, none},
        {"blurs",
         [](ovix_param &p) {
             p.rc.f_qblur = -1;
             p.rc.f_complexity_blur = -0.5f;
         },
         [](ovix_param &p) {
             p.rc.f_qblur = 0;
             p.rc.f_complexity_blur = 0;
         }},
        {"SPS id 33", [](ovix_param &p) { p.i_sps_id = 33; }, [](ovix_param &p) { p.i_sps_id = 1; }},
        {"SPS id -1", [](ovix_param &p) { p.i_sps_id = -1; }, [](ovix_param &p) { p.i_sps_id = 31; }},
        {"quiet logging drops PSNR and SSIM", [](ovix_param &p) { p.i_log_level = OVIX_LOG_WARNING; },
         [](ovix_param &p) {
             p.analyse.b_psnr = 0;
             p.analyse.b_ssim = 0;
         }},
        {"flags become 0 or 1",
         [](ovix_param &p) {
             // A different non-zero value for each flag. Normalising the 8x8 transform to 1 also
             // keeps the 8x8 intra partitions, which is why both masks are stated in full below.
             p.b_cabac = 2;
             p.b_deblock = 3;
             p.analyse.b_transform_8x8 = 4;
             p.analyse.i_direct_8x8_inference = 9;
             p.analyse.b_bidir_me = 5;
             p.analyse.b_chroma_me = 6;
             p.analyse.b_fast_pskip = 7;
             p.rc.b_stat_write = 8;
             p.rc.b_stat_read = 9;
         },
         [](ovix_param &p) {
             p.b_cabac = 1;
             p.b_deblock = 1;
             p.analyse.b_transform_8x8 = 1;
             p.analyse.intra = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
             p.analyse.inter = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_B8X8;
             p.analyse.i_direct_8x8_inference = 1;
             p.analyse.b_bidir_me = 1;
             p.analyse.b_chroma_me = 1;
             p.analyse.b_fast_pskip = 1;
             p.rc.b_stat_write = 1;
             p.rc.b_stat_read = 1;
         }},
        {"settings rate control checks itself pass unchanged",
         [](ovix_param &p) {
             // Values that make no sense for rate control come through under constant QP without a
             // message. The pyramid flag of 3 ends as 0 rather than 1, because there are no
             // B-frames.
             p.rc.i_bitrate = -7;
             p.rc.i_vbv_max_bitrate = -1;
             p.rc.i_vbv_buffer_size = 3;
             p.rc.f_vbv_buffer_init = 7.5f;
             p.rc.f_rate_tolerance = -1;
             p.b_bframe_pyramid = 3;
         },
         [](ovix_param &p) { p.b_bframe_pyramid = 0; }},
    });
}

// The level is the caller's promise to its decoders. What the caller fixed (the picture, its rate,
// the VBV) takes a level that cannot hold it up to the lowest that can; the references and the
// B-pyramid shrink to the frames that the level's decoded picture buffer holds; each with a warning.
TEST(Validate, StreamKeepsToItsLevel) {
    // Returns a function, which the cases either pass on directly or call on the record before
    // they add settings of their own.
    const auto at = [](int level, int w, int h) {
        return [=](ovix_param &p) {
            p.i_level_idc = level;
            p.i_width = w;
            p.i_height = h;
        };
    };
    const auto b_frames = [](ovix_param &p) {
        p.i_bframe = 3;
        p.b_bframe_pyramid = 1;
        // Sets the flag to its default on purpose: set is also applied to the expected record,
        // where base_result had switched it off. No case then has to state it.
        p.b_bframe_adaptive = 1;
    };
    // ABR on SD at level 3.0, with the VBV given.
    const auto abr_sd = [=](int bitrate, int maxrate, int buffer) {
        // At 25 fps, 720x576 is 45 * 36 = 1620 macroblocks and 40500 a second, which level 3.0
        // holds. Any move to level 3.1 in these cases therefore comes from the bitrates and not
        // from the picture.
        return [=](ovix_param &p) {
            at(30, 720, 576)(p);
            p.rc.i_rc_method = OVIX_RC_ABR;
            p.rc.i_bitrate = bitrate;
            p.rc.i_vbv_max_bitrate = maxrate;
            p.rc.i_vbv_buffer_size = buffer;
        };
    };
    // States no vector range: level 3.1 and the higher levels used here give the 512 and the
    // direct 8x8 inference that base_result already has. Level 3.0 gives 256, so cases that stay
    // there set it themselves.
    const auto rate_controlled_at = [](int level) {
        return [=](ovix_param &p) {
            rate_controlled(p);
            p.i_level_idc = level;
        };
    };
    check_corrections({
        {"8 references at level 2.0 on CIF: its buffer holds 6 frames",
         [=](ovix_param &p) {
             // CIF is 22 * 18 = 396 macroblocks. Six such frames fit the buffer of level 2.0, so
             // the references are cut to 6 while the level stays: references give way, the picture
             // and its rate do not.
             at(20, 352, 288)(p);
             p.i_frame_reference = 8;
         },
         [](ovix_param &p) {
             p.i_frame_reference = 6;
             p.analyse.i_mv_range = 128;
             p.analyse.i_direct_8x8_inference = 0;
         },
         0, 0, {{OVIX_LOG_WARNING, "level 2.0 holds 6 frames of this size: using 6 references instead of 8\n"}}},
        {"6 references at level 2.0 on CIF fit", [=](ovix_param &p) {
             at(20, 352, 288)(p);
             p.i_frame_reference = 6;
         },
         [](ovix_param &p) {
             p.analyse.i_mv_range = 128;
             p.analyse.i_direct_8x8_inference = 0;
         }},
        {"CIF at 25 fps is too large and too fast for level 1.0: level 1.3", at(10, 352, 288),
         [](ovix_param &p) {
             // The rate decides: 396 * 25 = 9900 macroblocks a second, and level 1.3 is the lowest
             // that allows it. The two warnings quote the limits of the configured level, and the
             // third names the level actually signalled.
             p.i_level_idc = 13;
             p.analyse.i_mv_range = 128;
             p.analyse.i_direct_8x8_inference = 0;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "frame MB size (22x18) > level limit (99)\n"},
          {OVIX_LOG_WARNING, "MB rate (9900) > level limit (1485)\n"},
          {OVIX_LOG_WARNING, "level 1.0 cannot hold the stream: signalling level 1.3\n"}}},
        // 2 frames of CIF at level 1.1: the pyramid (3 frames) goes, one reference stays beside the
        // frame that B-frames need.
        {"B-pyramid and 4 references at level 1.1 on CIF at 7.5 fps",
         [=](ovix_param &p) {
             // At 7.5 fps CIF needs 396 * 7.5 = 2970 macroblocks a second, slow enough for level
             // 1.1. The level can stay, and the case is left with the buffer limit alone.
             at(11, 352, 288)(p);
             p.i_fps_num = 15;
             p.i_fps_den = 2;
             b_frames(p);
             p.i_frame_reference = 4;
         },
         [](ovix_param &p) {
             p.b_bframe_pyramid = 0;
             p.i_frame_reference = 2;
             p.analyse.i_mv_range = 128;
             p.analyse.i_direct_8x8_inference = 0;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "level 1.1 holds 2 frames of this size: no B-pyramid, which needs 3\n"},
          {OVIX_LOG_WARNING, "level 1.1 holds 2 frames of this size: using 2 references instead of 4\n"}}},
        {"interlaced 1088 lines at level 4.0: 4 of 16 references", [=](ovix_param &p) {
             // 1920x1088 is 120 * 68 = 8160 macroblocks, and the buffer of level 4.0 has room for
             // four frames of that size.
             at(40, 1920, 1088)(p);
             p.b_interlaced = 1;
             p.i_frame_reference = 16;
         },
         [](ovix_param &p) { p.i_frame_reference = 4; }, 0, 0,
         {{OVIX_LOG_WARNING, "level 4.0 holds 4 frames of this size: using 4 references instead of 16\n"}}},
        {"a VBV beyond level 3.0 takes level 3.1", abr_sd(9000, 14000, 14000), rate_controlled_at(31), 0, 0,
         {{OVIX_LOG_WARNING, "VBV bitrate (14000) > level limit (10000)\n"},
          {OVIX_LOG_WARNING, "VBV buffer (14000) > level limit (10000)\n"},
          {OVIX_LOG_WARNING, "level 3.0 cannot hold the stream: signalling level 3.1\n"}}},
        {"a VBV buffer without a maximum rate runs at the average rate", abr_sd(12000, 0, 9000),
         rate_controlled_at(31), 0, 0,
         {{OVIX_LOG_WARNING, "VBV bitrate (12000) > level limit (10000)\n"},
          {OVIX_LOG_WARNING, "level 3.0 cannot hold the stream: signalling level 3.1\n"}}},
        {"a maximum rate without a buffer runs no VBV", abr_sd(9000, 14000, 0),
         [](ovix_param &p) {
             // Without a buffer size the maximum rate of 14000 is not in force. The average of
             // 9000 is below the 10000 of level 3.0, so the level stays and nothing is logged.
             rate_controlled(p);
             p.analyse.i_mv_range = 256;
         }},
        {"an average rate beyond level 3.0 takes level 3.1", abr_sd(12000, 0, 0), rate_controlled_at(31), 0, 0,
         {{OVIX_LOG_WARNING, "bitrate (12000) > level limit (10000)\n"},
          {OVIX_LOG_WARNING, "level 3.0 cannot hold the stream: signalling level 3.1\n"}}},
        // Rate control ignores a maximum rate below the average one: the stream runs at the average.
        {"a VBV below an average rate beyond level 3.0: the average takes level 3.1", abr_sd(12000, 9000, 9000),
         rate_controlled_at(31), 0, 0,
         {{OVIX_LOG_WARNING, "bitrate (12000) > level limit (10000)\n"},
          {OVIX_LOG_WARNING, "level 3.0 cannot hold the stream: signalling level 3.1\n"}}},
        {"an average rate that no level holds keeps the level",
         [=](ovix_param &p) {
             // Raising the level would not help here, so the configured one stays and the expected
             // log is empty.
             abr_sd(300000, 0, 0)(p);
             p.i_level_idc = 51;
         },
         rate_controlled_at(51)},
        {"constant QP ignores the VBV", [=](ovix_param &p) {
             // The same VBV numbers move an ABR stream to level 3.1 in an earlier case. At
             // constant QP they are not used, so they must not affect the level.
             at(30, 720, 576)(p);
             p.rc.i_vbv_max_bitrate = 14000;
             p.rc.i_vbv_buffer_size = 14000;
         },
         [](ovix_param &p) { p.analyse.i_mv_range = 256; }},
        {"4x4 partitions at level 3.0 get direct 8x8 inference",
         [=](ovix_param &p) {
             // The level's requirement is enforced here because 4x4 inter partitions are on. In
             // LevelAndRanges an explicit 0 stays at level 5.1 without them.
             at(30, 720, 576)(p);
             p.analyse.i_direct_8x8_inference = 0;
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         [](ovix_param &p) {
             p.analyse.i_mv_range = 256;
             p.analyse.i_direct_8x8_inference = 1;
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         0, 0, {{OVIX_LOG_WARNING, "direct 8x8 inference (0) < level requirement (1), using 1\n"}}},
        // Field coding is allowed from level 2.1 to 4.1 only: the lowest of them that holds the
        // stream, above or below the configured level.
        {"interlaced SD at the default level 5.1 takes level 3.0",
         [=](ovix_param &p) {
             // The level moves down here, from 5.1 to 3.0: for field coding the search starts at
             // the lowest level that allows it, not at the configured one.
             at(51, 720, 576)(p);
             p.b_interlaced = 1;
         },
         [](ovix_param &p) {
             p.i_level_idc = 30;
             p.analyse.i_mv_range = 256;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "interlaced coding is not allowed at level 5.1\n"},
          {OVIX_LOG_WARNING, "level 5.1 cannot hold the stream: signalling level 3.0\n"}}},
        {"interlaced CIF at level 1.0 takes level 2.1",
         [=](ovix_param &p) {
             at(10, 352, 288)(p);
             p.b_interlaced = 1;
         },
         [](ovix_param &p) {
             p.i_level_idc = 21;
             p.analyse.i_mv_range = 256;
             p.analyse.i_direct_8x8_inference = 0;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "frame MB size (22x18) > level limit (99)\n"},
          {OVIX_LOG_WARNING, "MB rate (9900) > level limit (1485)\n"},
          {OVIX_LOG_WARNING, "interlaced coding is not allowed at level 1.0\n"},
          {OVIX_LOG_WARNING, "level 1.0 cannot hold the stream: signalling level 2.1\n"}}},
        {"interlaced 1088 lines with 16 references at level 5.1: level 4.0 and 4 references",
         [=](ovix_param &p) {
             at(51, 1920, 1088)(p);
             p.b_interlaced = 1;
             p.i_frame_reference = 16;
         },
         [](ovix_param &p) {
             p.i_level_idc = 40;
             p.i_frame_reference = 4;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "interlaced coding is not allowed at level 5.1\n"},
          {OVIX_LOG_WARNING, "level 5.1 cannot hold the stream: signalling level 4.0\n"},
          {OVIX_LOG_WARNING, "level 4.0 holds 4 frames of this size: using 4 references instead of 16\n"}}},
        {"interlaced 1088 lines at level 4.1 stay", [=](ovix_param &p) {
             at(41, 1920, 1088)(p);
             p.b_interlaced = 1;
         },
         none},
        // No level that allows field coding holds these: they are coded progressive, at the
        // configured level that holds them so.
        {"interlaced 2160 lines: too large for level 4.1, progressive at 5.1",
         [=](ovix_param &p) {
             // 2160 lines are 135 macroblock rows, rounded up to 136 for field coding, so the
             // warnings count 240 * 136 = 32640 macroblocks and 816000 a second. They quote the
             // limits of level 4.1, the highest that allows field coding. Coded progressive, the
             // picture fits the configured level.
             at(51, 3840, 2160)(p);
             p.b_interlaced = 1;
         },
         [](ovix_param &p) { p.b_interlaced = 0; }, 0, 0,
         {{OVIX_LOG_WARNING, "frame MB size (240x136) > level limit (8192)\n"},
          {OVIX_LOG_WARNING, "MB rate (816000) > level limit (245760)\n"},
          {OVIX_LOG_WARNING, "interlaced coding needs a level from 2.1 to 4.1 and none holds the stream: "
                             "coding progressive\n"}}},
        {"interlaced 1088 lines with a VBV beyond level 4.1: progressive at 5.1",
         [=](ovix_param &p) {
             // The picture itself fits level 4.1, as an earlier case shows. The VBV is what
             // exceeds it, and that too leads to progressive coding.
             at(51, 1920, 1088)(p);
             p.b_interlaced = 1;
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 40000;
             p.rc.i_vbv_max_bitrate = 80000;
             p.rc.i_vbv_buffer_size = 80000;
         },
         [](ovix_param &p) {
             rate_controlled(p);
             p.b_interlaced = 0;
         },
         0, 0,
         {{OVIX_LOG_WARNING, "VBV bitrate (80000) > level limit (50000)\n"},
          {OVIX_LOG_WARNING, "VBV buffer (80000) > level limit (62500)\n"},
          {OVIX_LOG_WARNING, "interlaced coding needs a level from 2.1 to 4.1 and none holds the stream: "
                             "coding progressive\n"}}},
        {"16 references of 1088 lines fit the default level 5.1", [=](ovix_param &p) {
             at(51, 1920, 1088)(p);
             p.i_frame_reference = 16;
         },
         none},
        {"a picture that no level holds keeps its level and references", [=](ovix_param &p) {
             at(51, 8192, 4608)(p);
             p.i_frame_reference = 16;
         },
         none},
    });
}

// Every level of the standard's table with pictures from QCIF to interlaced 2160 lines at 25 fps,
// 16 references and a B-pyramid: the level signalled is the configured one when it holds the
// picture and its rate, else the lowest above it that does; an interlaced picture takes the lowest
// level that allows field coding and holds it, or is coded progressive where none does. The
// sequence set then keeps to the level.
TEST(Validate, EveryLevelHoldsItsStream) {
    // Works out the expected level independently from the table and compares it with what
    // validation chose, for each configured level and picture.
    const std::vector<level_row> rows = read_levels();
    ASSERT_EQ(rows.size(), 16u);
    const struct {
        int w, h;
        bool interlaced;
    } pictures[] = {{176, 144, false}, {352, 288, false}, {720, 576, false},
                    {1280, 720, false}, {1920, 1088, false}, {1920, 1088, true},
                    {3840, 2160, true}};
    for (size_t k = 0; k < rows.size(); k++) {
        if (rows[k].level_idc == 9)
            continue;  // 1b is not offered
        for (const auto &pic : pictures) {
            SCOPED_TRACE("level " + std::to_string(rows[k].level_idc) + ", " + std::to_string(pic.w) + "x" +
                         std::to_string(pic.h) + (pic.interlaced ? " interlaced" : ""));
            ovix_param in = base_param();
            in.i_level_idc = rows[k].level_idc;
            in.i_width = pic.w;
            in.i_height = pic.h;
            in.b_interlaced = pic.interlaced;
            in.i_frame_reference = 16;
            in.i_bframe = 3;
            in.b_bframe_pyramid = 1;
            checked c(in);
            ASSERT_EQ(c.validate(), 0);
            bool interlaced = pic.interlaced;
            const int mb_w = (pic.w + 15) / 16;
            int mb_h = 0, mbs = 0;
            // Sets the size in macroblocks for one way of coding. It is called again when field
            // coding has to be given up, and holds sees the new values because it captures these
            // variables by reference.
            const auto code = [&](bool field) {
                interlaced = field;
                mb_h = (pic.h + 15) / 16;
                if (field)
                    mb_h = (mb_h + 1) & ~1;
                mbs = mb_w * mb_h;
            };
            code(pic.interlaced);
            auto holds = [&](const level_row &r) {
                // Besides the total, each side is limited by itself: its square may not exceed
                // eight times the frame size, which keeps out extremely long or tall pictures. The
                // 25 is the default frame rate, which this test does not change.
                return mbs <= r.frame_size && mb_w * mb_w <= 8 * r.frame_size && mb_h * mb_h <= 8 * r.frame_size &&
                       mbs * 25 <= r.mbps && (!interlaced || !r.frame_mbs_only);
            };
            // The lowest level that holds it, from the configured one up (from the lowest of all
            // for field coding).
            const auto fit = [&](size_t from) {
                // Starts from the configured row. If that row holds the stream, the loop does not
                // run at all, even when the search begins at row 0. If no row does, the configured
                // one is returned unchanged, so the caller has to check with holds again.
                const level_row *w = &rows[k];
                for (size_t u = from; u < rows.size() && !holds(*w); u++)
                    if (rows[u].level_idc != 9 && holds(rows[u]))
                        w = &rows[u];
                return w;
            };
            const level_row *want = fit(interlaced ? 0 : k);
            // No level holds the picture with field coding. It is measured again as progressive,
            // and the search then starts at the configured level, as for a picture that was
            // progressive from the start.
            if (interlaced && !holds(*want)) {
                code(false);
                want = fit(k);
            }
            const ovix_param &out = c.param();
            EXPECT_EQ(out.i_level_idc, want->level_idc);
            EXPECT_EQ(out.b_interlaced, interlaced);
            // The sequence set is built from the validated configuration to show that what the
            // stream announces agrees with the level, not just the settings.
            ovix_sps sps = {};
            ovix_sps_init(&sps, 0, &out);
            EXPECT_EQ(sps.i_level_idc, want->level_idc);
            EXPECT_EQ(sps.i_mb_height, mb_h);
            // If the chosen level forbids field coding, the sequence set must declare frame
            // macroblocks only.
            EXPECT_TRUE(sps.b_frame_mbs_only || !want->frame_mbs_only);
            EXPECT_LE(out.analyse.i_mv_range, want->mv_range);
            if (!holds(*want)) {
                // With no level to respect there is no buffer size to divide, so the 16 references
                // must be left alone and the checks below do not apply.
                EXPECT_EQ(out.i_frame_reference, 16) << "no level holds the picture: nothing to fit";
                continue;
            }
            // Whole frames that fit the level's buffer, with 16 as the upper bound: 1920x1088 at
            // level 4.0 gives 4. Integer division drops a frame that would fit only in part.
            const int frames = std::min(16, want->dpb_mbs / mbs);
            EXPECT_EQ(out.i_frame_reference, frames);
            EXPECT_EQ(out.b_bframe_pyramid, frames >= 3);
            EXPECT_LE(sps.i_num_ref_frames, frames);
            EXPECT_LE(sps.i_max_dec_frame_buffering, frames);
            // A decoder that holds back frames for reordering needs room for the current one as
            // well.
            EXPECT_GE(sps.i_max_dec_frame_buffering, sps.i_num_reorder_frames + 1);
        }
    }
}

// A reconfiguration validates the same context again: lossless stays, with its consequences.
TEST(Validate, LosslessStaysAcrossValidations) {
    ovix_param in = base_param();
    in.rc.i_qp_constant = 0;
    in.i_width = 720;
    in.i_height = 500;
    checked c(in);
    ASSERT_EQ(c.validate(), 0);
    ASSERT_EQ(c.h->mb.b_lossless, 1);

    // Changes the validated record in place, as a reconfiguration would. Although the QP is no
    // longer 0, the flag has to stay, so TESA still falls back to ESA at a sub-pel level that
    // would otherwise allow it.
    c.h->param.rc.i_qp_constant = 26;
    c.h->param.analyse.i_me_method = OVIX_ME_TESA;
    c.h->param.analyse.i_subpel_refine = 5;
    ASSERT_EQ(c.validate(), 0);
    EXPECT_EQ(c.h->mb.b_lossless, 1);
    EXPECT_EQ(c.param().rc.i_qp_constant, 26);
    EXPECT_EQ(c.param().analyse.i_me_method, OVIX_ME_ESA);
    // The 720x500 size would bring its warning if the second validation treated the stream as
    // lossy.
    EXPECT_TRUE(c.log.empty());
}

// A decimal setting that is not a number means nothing, in any mode: refused rather than converted
// (rate control would turn it into QPs and sizes).
TEST(Validate, DecimalsThatAreNotANumberAreAnError) {
    using rc_t = decltype(ovix_param::rc);
    const struct {
        // A pointer to a float member of the rc record, whose type is taken with decltype. One
        // loop can then set each decimal in turn.
        float rc_t::*member;
        const char *text;
    } cases[] = {
        {&rc_t::f_rate_factor, "invalid rate factor (nan)\n"},
        {&rc_t::f_rate_tolerance, "invalid bitrate tolerance (nan)\n"},
        {&rc_t::f_vbv_buffer_init, "invalid VBV initial fill (nan)\n"},
        {&rc_t::f_ip_factor, "invalid I/P ratio (nan)\n"},
        {&rc_t::f_pb_factor, "invalid P/B ratio (nan)\n"},
        {&rc_t::f_aq_strength, "invalid AQ strength (nan)\n"},
        {&rc_t::f_qcomp, "invalid qcomp (nan)\n"},
        {&rc_t::f_qblur, "invalid qblur (nan)\n"},
        {&rc_t::f_complexity_blur, "invalid complexity blur (nan)\n"},
    };
    for (const auto &k : cases)
        for (int method : {OVIX_RC_CQP, OVIX_RC_CRF, OVIX_RC_ABR}) {
            SCOPED_TRACE(k.text);
            SCOPED_TRACE(method);
            ovix_param in = base_param();
            in.rc.i_rc_method = method;
            // Gives the ABR runs a usable bitrate, so that the decimal under test is the sole
            // thing wrong.
            in.rc.i_bitrate = 1000;
            // A NaN with its sign set. Printed directly, some C libraries would write it as -nan,
            // while the expected text is nan whatever the sign.
            in.rc.*k.member = -NAN;
            checked c(in);
            EXPECT_EQ(c.validate(), -1);
            EXPECT_EQ(c.log, (std::vector<message>{{OVIX_LOG_ERROR, k.text}}));
        }
}

}  // namespace

// Open, headers, reconfigure and close.
namespace {

// A configuration ready for ovix_encoder_open, with its messages collected beside it. param holds
// the address of log, so an object must not be copied or moved once built, and it has to outlive
// the encoder, which still logs its summary on closing.
struct OpenedParam {
    ovix_param param;
    std::vector<message> log;
    explicit OpenedParam(int w = 352, int h = 288) {
        ovix_param_default(&param);
        param.i_width = w;
        param.i_height = h;
        param.rc.i_rc_method = OVIX_RC_CQP;
        param.pf_log = capture;
        param.p_log_private = &log;
    }
    // Asks for one exact message at one exact level and ignores the others, because opening also
    // logs lines that a test may not care about.
    bool logged(int i_level, const std::string &text) const {
        for (const message &m : log)
            if (m.i_level == i_level && m.text == text)
                return true;
        return false;
    }
};

TEST(EncoderOpen, BuildsEveryThreadContextAndClosesCleanly) {
    // One thread is the special case in which the encoder is its own single context. Three threads
    // show which parts are shared and which each context owns.
    for (int threads : {1, 3}) {
        OpenedParam p;
        p.param.i_threads = threads;
        p.param.b_cabac = 0;
        ovix_encoder *h = ovix_encoder_open(&p.param);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->thread[0], h);
        for (int i = 0; i < threads; i++) {
            ovix_encoder *t = h->thread[i];
            ASSERT_NE(t, nullptr);
            EXPECT_NE(t->fdec, nullptr);
            EXPECT_NE(t->out.p_bitstream, nullptr);
            // The size formula checked in CapabilityLineAndBitstreamSize would give about 150000
            // bytes for CIF at QP 26, so 1000000 acts as the lower bound here.
            EXPECT_EQ(t->out.i_bitstream, 1000000);
            // The stream record and the parameter sets in it are shared by all contexts. The
            // bitstream buffer and the reconstruction belong to each context, and the inner loop
            // checks that no two contexts have the same reconstruction.
            EXPECT_EQ(t->stream, h->stream);
            EXPECT_EQ(t->sps, &h->stream->sps);
            EXPECT_EQ(t->pps, &h->stream->pps);
            EXPECT_EQ(t->thread[0], h);
            for (int j = 0; j < i; j++)
                EXPECT_NE(t->fdec, h->thread[j]->fdec);
        }
        EXPECT_EQ(h->mb.i_mb_count, 22 * 18);
        // Without B-frames the delay comes from the threads alone: every context but one can hold
        // a frame in flight.
        EXPECT_EQ(h->stream->frames.i_delay, threads - 1);
        // Minus the default key-frame interval of 250, so the first frame, number 0, is already a
        // full interval after the last IDR frame.
        EXPECT_EQ(h->stream->frames.i_last_idr, -250);
        // At the default sub-pel level modes are compared by SATD. The reconfiguration tests below
        // show the switch to SAD at level 1.
        EXPECT_EQ(h->pixel_ops.mode_cmp[BLOCK_16x16], h->pixel_ops.satd[BLOCK_16x16]);
        EXPECT_EQ(h->pixel_ops.fullpel_cmp_x4[BLOCK_8x8], h->pixel_ops.sad_x4[BLOCK_8x8]);
        EXPECT_NE(h->dequant_mf[CQM_4IY], nullptr);
        ovix_encoder_close(h);
    }
}

TEST(EncoderOpen, CapabilityLineAndBitstreamSize) {
    struct Case {
        uint32_t cpu;
        const char *line;
    } cases[] = {{0, "using cpu capabilities: none!\n"},
                 {0x7, "using cpu capabilities: MMX MMX2 SSE\n"},
                 {0xa8f, "using cpu capabilities: MMX MMX2 SSE SSE2 SSE3 Cache64\n"}};
    for (const Case &c : cases) {
        OpenedParam p;
        // The line is expected to follow the mask set here, not the processor that runs the test.
        p.param.cpu = c.cpu;
        ovix_encoder *h = ovix_encoder_open(&p.param);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(p.logged(OVIX_LOG_INFO, c.line)) << c.line;
        ovix_encoder_close(h);
    }
    OpenedParam big(1920, 1080);
    big.param.rc.i_qp_constant = 26;
    ovix_encoder *h = ovix_encoder_open(&big.param);
    ASSERT_NE(h, nullptr);
    // The first factor is four bytes for each of the 1920 * 1080 pixels, the power shrinks it by
    // 5% for each QP step, and 1.4 is the default I/P ratio. The literal on the next line pins the
    // same value, about 3.06 MB, so that a slip in the formula cannot hide in both places.
    EXPECT_EQ(h->out.i_bitstream, (int)(8294400 * pow(0.95, 26) * 1.4f));
    EXPECT_EQ(h->out.i_bitstream, 3060037);
    ovix_encoder_close(h);

    // No ratio takes the buffer past the picture's estimate at QP 0 (4 bytes a pixel).
    for (float ratio : {1e30f, INFINITY}) {
        // The previous encoder is closed by now, so the record can be used again with a new ratio.
        big.param.rc.f_ip_factor = ratio;
        h = ovix_encoder_open(&big.param);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->out.i_bitstream, 8294400);
        ovix_encoder_close(h);
    }
}

// The QPs that zones give constant-QP frames must suit the matrices as the QP limits must: a 4x4
// list of 1s overflows below QP 17, which a zone QP of 20 keeps for the I frames (26 - 6 log2 1.4
// + 20 - 26) and 5 does not.
TEST(EncoderOpen, ZoneQpsAreCheckedAgainstTheMatrices) {
    const struct {
        // The I-frame offset for 1.4 is 2.91, so q=5 gives 23.09 + 5 - 26 = 2.09, the QP 2 of the
        // expected message. q=20 gives 17.09, just at the limit of 17 that the matrix can take.
        const char *zones;
        bool b_refused;
    } cases[] = {{"0,0,q=5", true}, {"0,0,q=20", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zones);
        OpenedParam p;
        ASSERT_EQ(ovix_param_parse(&p.param, "qp", "26"), 0);
        ASSERT_EQ(ovix_param_parse(&p.param, "cqm4", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"), 0);
        // The member is a pointer to non-const char, hence the cast. Each pass gets its own
        // record, so the two zones do not mix.
        p.param.rc.psz_zones = const_cast<char *>(c.zones);
        ovix_encoder *h = ovix_encoder_open(&p.param);
        if (c.b_refused) {
            EXPECT_EQ(h, nullptr);
            EXPECT_TRUE(p.logged(OVIX_LOG_ERROR, "Quantization overflow.\n"));
            EXPECT_TRUE(
                p.logged(OVIX_LOG_ERROR, "Your CQM is incompatible with QP < 17, but a zone reaches QP 2\n"));
        } else {
            ASSERT_NE(h, nullptr);
            ovix_encoder_close(h);
        }
    }
}

TEST(EncoderOpen, SampleAspectRatio) {
    struct Case {
        // 32:22 is reduced by its common factor 2 to 16:11. 1000000:1 cannot be expressed, so it
        // is cleared to 0:0 with a warning. 0:5 is left alone and brings no warning.
        int w, h, out_w, out_h;
        bool warned;
    } cases[] = {{4, 3, 4, 3, false}, {32, 22, 16, 11, false}, {1000000, 1, 0, 0, true}, {0, 5, 0, 5, false}};
    for (const Case &c : cases) {
        OpenedParam p;
        p.param.vui.i_sar_width = c.w;
        p.param.vui.i_sar_height = c.h;
        ovix_encoder *h = ovix_encoder_open(&p.param);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->param.vui.i_sar_width, c.out_w);
        EXPECT_EQ(h->param.vui.i_sar_height, c.out_h);
        EXPECT_EQ(p.logged(OVIX_LOG_WARNING, "cannot create valid sample aspect ratio\n"), c.warned);
        // The info line is expected only for a usable ratio. The last two cases end with a 0 in
        // it, so they are skipped here.
        if (c.out_w && c.out_h && c.w) {
            EXPECT_TRUE(p.logged(OVIX_LOG_INFO, "using SAR=" + std::to_string(c.out_w) + "/" +
                                                    std::to_string(c.out_h) + "\n"));
        }
        ovix_encoder_close(h);
    }
}

TEST(EncoderOpen, FailuresReturnNull) {
    // Three failures at different stages of opening: validation, the dump file and the matrix
    // file. Each must return null and leave its reason in the log. The text for the dump file is
    // fixed and does not contain the configured name.
    OpenedParam bad;
    bad.param.rc.i_rc_method = -1;
    EXPECT_EQ(ovix_encoder_open(&bad.param), nullptr);
    EXPECT_TRUE(bad.logged(OVIX_LOG_ERROR, "no ratecontrol method specified\n"));

    OpenedParam dump;
    char name[] = "/nonexistent-dir/recon.yuv";
    dump.param.psz_dump_yuv = name;
    EXPECT_EQ(ovix_encoder_open(&dump.param), nullptr);
    EXPECT_TRUE(dump.logged(OVIX_LOG_ERROR, "can't write to fdec.yuv\n"));

    OpenedParam cqm;
    char file[] = "/nonexistent-dir/matrix.cfg";
    cqm.param.psz_cqm_file = file;
    EXPECT_EQ(ovix_encoder_open(&cqm.param), nullptr);
    EXPECT_TRUE(cqm.logged(OVIX_LOG_ERROR, "can't open file '/nonexistent-dir/matrix.cfg'\n"));
}

TEST(EncoderOpen, TextsAreCopied) {
    OpenedParam p;
    char eq[] = "blurCplx^(1-qComp)";
    std::string dump = testing::TempDir() + "ovix_open_dump.yuv";
    // A writable copy with its own terminating zero, because the test overwrites it later to
    // imitate a caller that frees or reuses its buffer.
    std::vector<char> name(dump.begin(), dump.end());
    name.push_back(0);
    p.param.rc.psz_rc_eq = eq;
    p.param.psz_dump_yuv = name.data();
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    // The pointer must differ and the text must be the same, which together show a copy. The
    // statistics name is checked by its pointer alone.
    EXPECT_NE(h->param.rc.psz_rc_eq, eq);
    EXPECT_STREQ(h->param.rc.psz_rc_eq, eq);
    EXPECT_NE(h->param.rc.psz_stat_out, p.param.rc.psz_stat_out);
    // The caller's dump-file name may go away after open.
    EXPECT_NE(h->param.psz_dump_yuv, name.data());
    // Destroys the caller's text. If the encoder had kept the pointer, the comparison below would
    // read x characters instead of the path.
    std::fill(name.begin(), name.end(), 'x');
    EXPECT_EQ(h->thread[0]->param.psz_dump_yuv, h->param.psz_dump_yuv);
    EXPECT_STREQ(h->param.psz_dump_yuv, dump.c_str());
    ovix_encoder_close(h);
    remove(dump.c_str());
}

TEST(EncoderOpen, AverageBitrateNeedsABitrate) {
    OpenedParam p;
    p.param.rc.i_rc_method = OVIX_RC_ABR;
    EXPECT_EQ(ovix_encoder_open(&p.param), nullptr);
    EXPECT_TRUE(p.logged(OVIX_LOG_ERROR, "average bitrate control needs a bitrate above 0 (bitrate=0)\n"));
}

TEST(EncoderHeaders, ATooSmallBufferIsReportedNotTruncated) {
    OpenedParam p;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    const int i_full = h->out.i_bitstream;
    // Changes the recorded size alone; the memory behind it keeps its length. The real size is put
    // back before the encoder is closed.
    h->out.i_bitstream = 40;  // the SEI alone needs more
    ovix_nal *nal;
    int i_nal = -1;
    EXPECT_EQ(ovix_encoder_headers(h, &nal, &i_nal), -1);
    // Starts at -1, so a 0 shows that the call reset the count on failure and that the caller is
    // not handed a cut unit.
    EXPECT_EQ(i_nal, 0);
    EXPECT_TRUE(p.logged(OVIX_LOG_ERROR, "bitstream buffer of 40 bytes too small, NAL unit truncated\n"));
    h->out.i_bitstream = i_full;
    ovix_encoder_close(h);
}

TEST(EncoderHeaders, SeiSpsPpsBeforeTheFirstFrame) {
    OpenedParam p;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    ovix_nal *nal = nullptr;
    int i_nal = -1;
    ASSERT_EQ(ovix_encoder_headers(h, &nal, &i_nal), 0);
    ASSERT_EQ(i_nal, 3);
    const int types[3] = {NAL_SEI, NAL_SPS, NAL_PPS};
    const int refs[3] = {NAL_PRIORITY_DISPOSABLE, NAL_PRIORITY_HIGHEST, NAL_PRIORITY_HIGHEST};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nal[i].i_type, types[i]);
        EXPECT_EQ(nal[i].i_ref_idc, refs[i]);
        EXPECT_GT(nal[i].i_payload, 0);
        if (i) {
            // All units lie one after another in the same buffer without gaps, so a caller can
            // write them out as one block.
            EXPECT_EQ(nal[i].p_payload, nal[i - 1].p_payload + nal[i - 1].i_payload);
        }
    }
    // The SPS starts with profile_idc and the level. CABAC, asked for by default, needs the Main
    // profile, 77.
    EXPECT_EQ(h->param.b_cabac, 1);
    EXPECT_EQ(nal[1].p_payload[0], 77);
    // 51 is level 5.1, the default. The byte between the profile and the level is not checked.
    EXPECT_EQ(nal[1].p_payload[2], 51);
    EXPECT_EQ(h->out.i_nal, 0);
    // Once a frame has been handed out, none.
    ovix_picture pic, out;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, p.param.i_width, p.param.i_height);
    // Fills all three planes with one call: the chroma planes follow the luma plane directly and
    // together add half its size.
    memset(pic.img.plane[0], 128, (size_t)p.param.i_width * p.param.i_height * 3 / 2);
    ASSERT_EQ(ovix_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
    ASSERT_GT(i_nal, 0);
    // The first frame has already carried the parameter sets, so the call still succeeds but gives
    // back nothing.
    ASSERT_EQ(ovix_encoder_headers(h, &nal, &i_nal), 0);
    EXPECT_EQ(i_nal, 0);
    ovix_picture_clean(&pic);
    ovix_encoder_close(h);
}

// A reconfiguration asks for as many references as it likes: the level still holds them.
TEST(EncoderReconfig, ReferencesStayInsideTheLevel) {
    OpenedParam p;
    p.param.i_level_idc = 20;
    p.param.i_frame_reference = 8;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    // The picture is CIF by default, of which level 2.0 holds six frames, as in
    // StreamKeepsToItsLevel. The same text is expected twice: at open and again after the
    // reconfiguration.
    const std::string cut = "level 2.0 holds 6 frames of this size: using 6 references instead of 8\n";
    EXPECT_TRUE(p.logged(OVIX_LOG_WARNING, cut));
    EXPECT_EQ(h->sps->i_num_ref_frames, 6);
    EXPECT_EQ(h->sps->i_max_dec_frame_buffering, 6);
    // Emptied so that the message found below can only come from the reconfiguration.
    p.log.clear();
    ovix_param next = h->param;
    // next starts as the validated copy with 6 references. Asking for 8 again must be cut to 6
    // again, because the sequence set already announces 6.
    next.i_frame_reference = 8;
    EXPECT_EQ(ovix_encoder_reconfig(h, &next), 0);
    EXPECT_EQ(h->stream->param.i_frame_reference, 6);
    EXPECT_TRUE(p.logged(OVIX_LOG_WARNING, cut));
    ovix_encoder_close(h);
}

TEST(EncoderReconfig, CopiesItsSettingsAndReselectsMetrics) {
    OpenedParam p;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    ovix_param next = h->param;
    next.analyse.i_subpel_refine = 1;
    next.i_deblock_alpha = 3;
    next.i_scenecut_threshold = -1;  // cannot switch scene-cut detection off this way
    next.i_keyint_max = 7;           // not a reconfigurable setting
    EXPECT_EQ(ovix_encoder_reconfig(h, &next), 0);
    // A reference to the settings in force for the stream. A reconfiguration changes these first,
    // and a context takes them over when ovix_thread_carry_settings runs for it.
    const ovix_param &in_force = h->stream->param;
    EXPECT_EQ(in_force.analyse.i_subpel_refine, 1);
    EXPECT_EQ(in_force.i_deblock_alpha, 3);
    EXPECT_EQ(in_force.i_scenecut_threshold, 40);
    EXPECT_EQ(in_force.i_keyint_max, 250);
    // The next frame's context takes the settings and the metrics that follow from them.
    EXPECT_EQ(h->pixel_ops.mode_cmp[BLOCK_16x16], h->pixel_ops.satd[BLOCK_16x16]);
    ovix_thread_carry_settings(h);
    EXPECT_EQ(h->param.analyse.i_subpel_refine, 1);
    EXPECT_EQ(h->pixel_ops.mode_cmp[BLOCK_16x16], h->pixel_ops.sad[BLOCK_16x16]);
    ovix_encoder_close(h);
}

// A zone's own settings hold from its first frame to its last, also over a reconfiguration in the
// zone; the configuration that follows is the application's latest, not the one of open.
TEST(EncoderReconfig, ZoneSettingsHoldInsideTheZoneAndTheLatestConfigurationAfterIt) {
    OpenedParam p(64, 48);
    // The zone covers frames 2 and 3, both included, and replaces the sub-pel level by 2 for them.
    p.param.rc.psz_zones = const_cast<char *>("2,3,subme=2");
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    ovix_picture pic;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, 64, 48);
    memset(pic.img.plane[0], 128, 64 * 48 * 3 / 2);
    pic.i_pts = 0;
    ovix_param app = h->stream->param;
    // The subme of each frame (coded at its own call: no B-frames, one thread), and the
    // application's before that frame.
    const struct {
        // Frame 1 shows a plain reconfiguration taking effect at once. On frame 3 the application
        // asks for 7 inside the zone and the frame is still coded with 2. From frame 4 on the 7
        // applies, not the 5 of open and not the 6 that was in force when the zone began.
        int i_app_subme, i_coded_subme;
    } frames[] = {{5, 5}, {6, 6}, {6, 2}, {7, 2}, {7, 7}, {7, 7}};
    for (const auto &f : frames) {
        // Reconfigures only when the application's value changes, so frames 2, 4 and 5 also show
        // that the zone begins and ends by itself.
        if (f.i_app_subme != app.analyse.i_subpel_refine) {
            app.analyse.i_subpel_refine = f.i_app_subme;
            ASSERT_EQ(ovix_encoder_reconfig(h, &app), 0);
        }
        ovix_nal *nal;
        int i_nal;
        ovix_picture out;
        ASSERT_EQ(ovix_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        // With one thread h is the context that has just coded this frame, so its configuration is
        // the one the frame was coded with.
        EXPECT_EQ(h->param.analyse.i_subpel_refine, f.i_coded_subme) << "frame " << out.i_pts;
        pic.i_pts++;
    }
    // The stream's settings hold the application's last value: the zone must not have written its
    // own into them.
    EXPECT_EQ(h->stream->param.analyse.i_subpel_refine, 7);
    ovix_picture_clean(&pic);
    ovix_encoder_close(h);
}

}  // namespace

namespace {

TEST(ThreadContexts, RolesRotateAndSharedStateTravels) {
    for (int threads : {1, 2, 3}) {
        OpenedParam p;
        p.param.i_threads = threads;
        ovix_encoder *h = ovix_encoder_open(&p.param);
        ASSERT_NE(h, nullptr);
        // Each call to ovix_thread_roles moves the roles on by one context, so five calls go round
        // more than once for 2 and 3 threads.
        for (int call = 0; call < 5; call++) {
            ovix_encoder *cur, *prev, *oldest;
            ovix_thread_roles(h, &cur, &prev, &oldest);
            if (threads == 1) {
                EXPECT_TRUE(cur == h && prev == h && oldest == h);
                continue;
            }
            // With 3 threads the first call gives context 1 as the current one, 0 as the previous
            // and 2 as the oldest. With 2 threads (call + 2) % 2 equals call % 2, so the oldest
            // and the previous are the same context.
            EXPECT_EQ(cur, h->thread[(call + 1) % threads]);
            EXPECT_EQ(prev, h->thread[call % threads]);
            EXPECT_EQ(oldest, h->thread[(call + 2) % threads]);
            if (threads == 2) {
                EXPECT_EQ(oldest, prev);
            }
        }
        ovix_encoder_close(h);
    }

    // The current context takes the settings in force, the configuration with the flags derived
    // from it and the metrics that follow; the other contexts keep those of their frames, and
    // every context its own buffers.
    OpenedParam p;
    p.param.i_threads = 2;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    ovix_encoder *other = h->thread[0], *cur = h->thread[1];
    ovix_param next = p.param;
    next.analyse.i_subpel_refine = 1;
    ASSERT_EQ(ovix_encoder_reconfig(h, &next), 0);
    // Set by hand so that the test can watch a derived flag travel together with the
    // configuration.
    h->stream->derived.b_variable_qp = 1;
    ovix_thread_carry_settings(cur);
    EXPECT_EQ(cur->param.analyse.i_subpel_refine, 1);
    EXPECT_EQ(cur->mb.b_variable_qp, 1);
    EXPECT_EQ(cur->pixel_ops.mode_cmp[BLOCK_16x16], cur->pixel_ops.sad[BLOCK_16x16]);
    // Context 0 did not take the settings over, so it must keep the sub-pel level 5, the cleared
    // flag and the SATD metric of its own frame.
    EXPECT_EQ(other->param.analyse.i_subpel_refine, 5);
    EXPECT_EQ(other->mb.b_variable_qp, 0);
    EXPECT_EQ(other->pixel_ops.mode_cmp[BLOCK_16x16], other->pixel_ops.satd[BLOCK_16x16]);
    EXPECT_NE(cur->out.p_bitstream, other->out.p_bitstream);
    EXPECT_NE(cur->mb.qp, other->mb.qp);
    ovix_encoder_close(h);
}

}  // namespace

namespace {

TEST(EncoderOpen, TableOfConfigurationsOpensAndClosesWithoutLeaks) {
    // The case that writes statistics captures this string by reference and passes its characters
    // on, so it has to outlive the loop.
    const std::string stats = testing::TempDir() + "ovix_open_stats.log";
    struct Case {
        const char *name;
        std::function<void(ovix_param &)> set;
    } cases[] = {
        {"defaults", [](ovix_param &) {}},
        {"cavlc", [](ovix_param &p) { p.b_cabac = 0; }},
        {"b-frames and pyramid",
         [](ovix_param &p) {
             p.i_bframe = 3;
             p.b_bframe_pyramid = 1;
             p.i_frame_reference = 4;
         }},
        {"interlaced", [](ovix_param &p) { p.b_interlaced = 1; }},
        {"8x8 transform and JVT matrices",
         [](ovix_param &p) {
             p.analyse.b_transform_8x8 = 1;
             p.i_cqm_preset = OVIX_CQM_JVT;
         }},
        {"lossless", [](ovix_param &p) { p.rc.i_qp_constant = 0; }},
        {"crf with vbv",
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 23;
             p.rc.i_vbv_max_bitrate = 1000;
             p.rc.i_vbv_buffer_size = 1000;
         }},
        {"first pass statistics",
         [&stats](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 500;
             p.rc.b_stat_write = 1;
             p.rc.psz_stat_out = const_cast<char *>(stats.c_str());
         }},
        {"four threads", [](ovix_param &p) { p.i_threads = 4; }},
        {"cropped size",
         [](ovix_param &p) {
             // Even in both directions but not whole macroblocks, so the coded picture is larger
             // than the visible one and the sequence set has to describe the cropping.
             p.i_width = 350;
             p.i_height = 286;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenedParam p;
        c.set(p.param);
        ovix_encoder *h = ovix_encoder_open(&p.param);
        ASSERT_NE(h, nullptr);
        ovix_nal *nal;
        int i_nal;
        // Asking for the headers makes each configuration write its parameter sets, and every one
        // of them must give exactly three units.
        EXPECT_EQ(ovix_encoder_headers(h, &nal, &i_nal), 0);
        EXPECT_EQ(i_nal, 3);
        ovix_encoder_close(h);
    }
    remove(stats.c_str());
}

// The closing summary from hand-made statistics, in the formats of the totals.
TEST(EncoderClose, SummaryLines) {
    OpenedParam p;
    p.param.i_fps_num = 25;
    ovix_encoder *h = ovix_encoder_open(&p.param);
    ASSERT_NE(h, nullptr);
    ovix_stats &s = h->stream->stat;
    s.i_slice_count[SLICE_TYPE_I] = 2;
    // 3000 bytes in 2 frames give the size of 1500. The bitrate is 3000 * 8 * 25 / 2 = 300000 bits
    // a second, the 300.00 of the last line.
    s.i_slice_size[SLICE_TYPE_I] = 3000;
    // This value, the PSNR figures and the SSIM are sums over the frames: 52 / 2 = 26, 80 / 2 = 40
    // and 1.9 / 2 = 0.95.
    s.f_slice_qp[SLICE_TYPE_I] = 52;
    s.f_psnr_mean_y[SLICE_TYPE_I] = 80;
    s.f_psnr_mean_u[SLICE_TYPE_I] = 84;
    s.f_psnr_mean_v[SLICE_TYPE_I] = 86;
    s.f_psnr_average[SLICE_TYPE_I] = 81;
    // No squared error at all would make the PSNR infinite. It is reported as 100 instead.
    s.i_ssd_global[SLICE_TYPE_I] = 0;
    s.f_ssim_mean_y[SLICE_TYPE_I] = 1.9;
    // Two frames have 792 macroblocks, so 198 are 25% and 594 are 75%.
    s.i_mb_count[SLICE_TYPE_I][I_16x16] = 198;
    s.i_mb_count[SLICE_TYPE_I][I_4x4] = 594;
    ovix_encoder_close(h);
    // 396 macroblocks per frame, two frames.
    const std::vector<std::string> want = {
        "slice I:2     Avg QP:26.00  size:  1500  PSNR Mean Y:40.00 U:42.00 V:43.00 Avg:40.50 "
        "Global:100.00\n",
        "mb I  I16..4: 25.0%  0.0% 75.0%\n",
        "SSIM Mean Y:0.9500000\n",
        "PSNR Mean Y:40.000 U:42.000 V:43.000 Avg:40.500 Global:100.000 kb/s:300.00\n",
    };
    for (const std::string &line : want)
        EXPECT_TRUE(p.logged(OVIX_LOG_INFO, line)) << line;
}

// ---- frame pipeline --------------------------------------------------------------------------

// Reads the raw payload of a NAL unit as the standard's syntax does.
struct Bits {
    // A reference, so the payload has to outlive the reader.
    const std::vector<uint8_t> &d;
    size_t i_pos = 0;
    explicit Bits(const std::vector<uint8_t> &data) : d(data) {}
    // Reads n bits, the highest first, and moves the position on. Reading past the end throws from
    // at(), so a header that is too short fails the test instead of reading foreign memory.
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, i_pos++)
            v = v << 1 | (d.at(i_pos / 8) >> (7 - i_pos % 8) & 1);
        return v;
    }
    // Exp-Golomb code: count the zeros before the first 1, then read as many bits again. 00101 has
    // two zeros and then 01, so the value is 4 - 1 + 1 = 4.
    uint32_t ue() {
        int z = 0;
        while (!u(1))
            z++;
        return (1u << z) - 1 + u(z);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2, and 0 to 0.
    int se() {
        const uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

struct Nal {
    int i_type, i_ref_idc;
    std::vector<uint8_t> payload;
};

struct Frame {
    int i_type;
    int64_t i_pts;
    std::vector<Nal> nals;
};

// Encodes synthetic pictures (a gradient with noise) through the public calls, keeping what each
// call hands out.
struct Pipeline {
    // Declared before h and still alive when the destructor closes the encoder, which logs into
    // p.log.
    OpenedParam p;
    ovix_encoder *h = nullptr;
    std::vector<Frame> frames;
    // Has one entry for every successful encode call, zeros included, while frames grows only when
    // something comes out. The call that ends drain adds no entry.
    std::vector<int> calls_with_output;  // per call: the number of NAL units handed out
    int i_last_ret = 0;
    bool b_flat = false;  // every sample 128 instead of the gradient

    explicit Pipeline(int w = 64, int hgt = 48) : p(w, hgt) { p.param.i_log_level = OVIX_LOG_DEBUG; }
    ~Pipeline() {
        // h is null if open failed, or if a test closed the encoder itself and cleared the
        // pointer. Frames still in flight at this point are left for ovix_encoder_close to
        // release.
        if (h)
            ovix_encoder_close(h);
    }
    bool open() { return (h = ovix_encoder_open(&p.param)) != nullptr; }

    // Copies the payloads, so the tests can still read every frame after later calls have gone on
    // using the encoder's buffers.
    void keep(ovix_nal *nal, int i_nal, const ovix_picture &out) {
        calls_with_output.push_back(i_nal);
        if (!i_nal)
            return;
        Frame f{out.i_type, out.i_pts, {}};
        for (int i = 0; i < i_nal; i++)
            f.nals.push_back({nal[i].i_type, nal[i].i_ref_idc,
                              std::vector<uint8_t>(nal[i].p_payload, nal[i].p_payload + nal[i].i_payload)});
        frames.push_back(f);
    }
    // Sends n pictures with pts from 100 upwards, starting again at 100 on each call. It stops at
    // the first error and returns the result of the last encode call; the picture is freed either
    // way.
    int encode(int n, int i_type = OVIX_TYPE_AUTO) {
        ovix_picture pic;
        ovix_picture_alloc(&pic, OVIX_CSP_I420, p.param.i_width, p.param.i_height);
        // A fixed seed makes two runs with the same settings see identical pictures.
        // FramesThatAreNoReferenceAreDeblockedToo relies on that when it compares the log lines of
        // two encoders.
        std::mt19937 rng(7);
        for (int k = 0; k < n; k++) {
            for (int c = 0; c < 3; c++) {
                // !!c is 0 for luma and 1 for both chroma planes, so the chroma sizes are halved
                // as I420 needs.
                const int w = p.param.i_width >> !!c, hgt = p.param.i_height >> !!c;
                for (int y = 0; y < hgt; y++)
                    for (int x = 0; x < w; x++)
                        pic.img.plane[c][y * pic.img.i_stride[c] + x] =
                            b_flat ? 128 : (uint8_t)std::min(255, (int)(2 * x + 3 * y + k + rng() % 24));
            }
            pic.i_pts = 100 + k;
            pic.i_type = i_type;
            ovix_nal *nal = nullptr;
            int i_nal = 0;
            ovix_picture out;
            if ((i_last_ret = ovix_encoder_encode(h, &nal, &i_nal, &pic, &out)) < 0)
                break;
            keep(nal, i_nal, out);
        }
        ovix_picture_clean(&pic);
        return i_last_ret;
    }
    // A null picture asks for what is still held back. A successful call without any unit means
    // that nothing is left, so the loop ends there or at an error.
    int drain() {
        for (;;) {
            ovix_nal *nal = nullptr;
            int i_nal = 0;
            ovix_picture out;
            if ((i_last_ret = ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out)) < 0 || !i_nal)
                return i_last_ret;
            keep(nal, i_nal, out);
        }
    }
    // Gives back a reference into f, so the frame has to outlive it. These streams are searched
    // for their first slice; with none the test is marked as failed, and the first unit is
    // returned just to give the caller something to read.
    const Nal &slice(const Frame &f) const {
        for (const Nal &n : f.nals)
            if (n.i_type == NAL_SLICE || n.i_type == NAL_SLICE_IDR)
                return n;
        ADD_FAILURE() << "frame without a slice";
        return f.nals.at(0);
    }
};

// The slice header of every frame, read back with the standard's syntax: key frames, order counts,
// reference marking, QP and the loop filter's fields.
TEST(EncoderEncode, SliceHeadersFollowTheFrameTypeAndTheFilterSettings) {
    struct Case {
        const char *name;
        std::function<void(ovix_param &)> set;
        int i_idr_every;      // key-frame interval of the frames
        int i_filter_idc;     // disable_deblocking_filter_idc
        int i_alpha, i_beta;  // the coded offsets (halves of the header's members)
    };
    const Case cases[] = {
        {"keyint 30, filter on", [](ovix_param &q) { q.i_keyint_max = 30; }, 30, 0, 0, 0},
        {"keyint 1", [](ovix_param &q) { q.i_keyint_max = 1; }, 1, 0, 0, 0},
        {"keyint 2, offsets -3 and 2",
         [](ovix_param &q) {
             q.i_keyint_max = 2;
             q.i_deblock_alpha = -3;
             q.i_deblock_beta = 2;
         },
         2, 0, -3, 2},
        {"filter off", [](ovix_param &q) { q.b_deblock = 0; }, 250, 1, 0, 0},
        // At a low QP with zero offsets the filter would change nothing and is switched off.
        {"qp 10", [](ovix_param &q) { q.rc.i_qp_constant = 10; }, 250, 1, 0, 0},
        {"qp 10, offsets 3",
         [](ovix_param &q) { q.rc.i_qp_constant = 10, q.i_deblock_alpha = q.i_deblock_beta = 3; }, 250, 0, 3,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline e;
        // Together with the I/P ratio of 1 this makes every slice use the configured QP exactly,
        // which the check of the QP field below depends on.
        e.p.param.rc.i_aq_mode = OVIX_AQ_NONE;
        e.p.param.rc.f_ip_factor = 1;  // I frames at the configured QP
        c.set(e.p.param);
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(5), 0);
        ASSERT_EQ(e.drain(), 0);
        ASSERT_EQ(e.frames.size(), 5u);
        const ovix_sps *sps = e.h->sps;
        int i_idr_pic_id = 0;
        for (int k = 0; k < 5; k++) {
            SCOPED_TRACE(k);
            // With an interval of 2, frames 0, 2 and 4 are key frames. The cases with 30 or 250
            // have just frame 0 among their five.
            const bool b_idr = k % c.i_idr_every == 0;
            const Nal &n = e.slice(e.frames[k]);
            EXPECT_EQ(n.i_type, b_idr ? NAL_SLICE_IDR : NAL_SLICE);
            EXPECT_EQ(n.i_ref_idc, b_idr ? NAL_PRIORITY_HIGHEST : NAL_PRIORITY_HIGH);
            EXPECT_EQ(e.frames[k].i_type, b_idr ? OVIX_TYPE_IDR : OVIX_TYPE_P);
            EXPECT_EQ(e.frames[k].i_pts, 100 + k);
            // The fields carry no names in the stream, so they have to be read in exactly the
            // order of the syntax. A field left out or read for the wrong frame type shifts
            // everything after it.
            Bits b(n.payload);
            EXPECT_EQ(b.ue(), 0u);               // first_mb_in_slice
            EXPECT_EQ(b.ue(), b_idr ? 7u : 5u);  // I or P slice
            EXPECT_EQ(b.ue(), (uint32_t)e.h->pps->i_id);
            const int i_since_idr = k % c.i_idr_every;
            // Every frame of these streams is a reference; frame_num counts them from the key frame.
            EXPECT_EQ(b.u(sps->i_log2_max_frame_num), (uint32_t)i_since_idr);
            if (b_idr) {
                // Counts the key frames of the stream, so that two in a row, as with an interval
                // of 1, can be told apart.
                EXPECT_EQ(b.ue(), (uint32_t)i_idr_pic_id++);
            }
            // The order count goes up by two for each frame, one for each of its fields, and
            // starts again at the key frame.
            EXPECT_EQ(b.u(sps->i_log2_max_poc_lsb), (uint32_t)(2 * i_since_idr));
            if (!b_idr) {
                // One reference, the previous frame, in its natural order.
                EXPECT_EQ(b.u(1), 1u);  // num_ref_idx_active_override
                EXPECT_EQ(b.ue(), 0u);  // num_ref_idx_l0_active_minus1
                EXPECT_EQ(b.u(1), 0u);  // ref_pic_list_reordering_flag_l0
            }
            if (b_idr) {
                EXPECT_EQ(b.u(2), 0u);  // no_output_of_prior_pics, long_term_reference
            } else {
                EXPECT_EQ(b.u(1), 0u);  // adaptive_ref_pic_marking_mode
            }
            if (!b_idr && e.h->param.b_cabac) {
                EXPECT_EQ(b.ue(), (uint32_t)e.p.param.i_cabac_init_idc);
            }
            // The slice stores its QP as a difference from the initial QP of the picture parameter
            // set.
            EXPECT_EQ(b.se(), e.p.param.rc.i_qp_constant - e.h->pps->i_pic_init_qp);
            // An ASSERT, because the offsets are present or absent depending on this value. With a
            // wrong value the following reads would make no sense.
            ASSERT_EQ(b.ue(), (uint32_t)c.i_filter_idc);
            if (c.i_filter_idc != 1) {
                EXPECT_EQ(b.se(), c.i_alpha);
                EXPECT_EQ(b.se(), c.i_beta);
            }
        }
        // Without a reference window (key-frame interval 1) no frame is kept.
        if (c.i_idr_every == 1) {
            EXPECT_EQ(e.h->stream->frames.reference[0], nullptr);
        }
    }
}

// Everything of a frame shares one buffer in order: the delimiter, the version SEI (first frame
// only), the parameter sets on every key frame, then the slice.
TEST(EncoderEncode, DelimiterAndHeadersPrecedeTheSlice) {
    Pipeline e;
    e.p.param.b_aud = 1;
    e.p.param.b_repeat_headers = 1;
    // Makes frame 2 a second key frame. It repeats the parameter sets but not the SEI, and frame 1
    // between them has neither.
    e.p.param.i_keyint_max = 2;
    ASSERT_TRUE(e.open());
    ASSERT_EQ(e.encode(3), 0);
    ASSERT_EQ(e.drain(), 0);
    ASSERT_EQ(e.frames.size(), 3u);
    const std::vector<int> want[3] = {{NAL_AUD, NAL_SEI, NAL_SPS, NAL_PPS, NAL_SLICE_IDR},
                                      {NAL_AUD, NAL_SLICE},
                                      {NAL_AUD, NAL_SPS, NAL_PPS, NAL_SLICE_IDR}};
    for (int k = 0; k < 3; k++) {
        std::vector<int> types;
        for (const Nal &n : e.frames[k].nals)
            types.push_back(n.i_type);
        EXPECT_EQ(types, want[k]) << k;
        // primary_pic_type 0 (I slices only) or 1 (P and I), then the trailing bits.
        EXPECT_EQ(e.frames[k].nals[0].payload, std::vector<uint8_t>{k == 1 ? (uint8_t)0x30 : (uint8_t)0x10});
        EXPECT_EQ(e.frames[k].nals[0].i_ref_idc, NAL_PRIORITY_DISPOSABLE);
    }
}

// The frame's bit counters cover every bit written for it, the 40 bits of framing included.
TEST(EncoderEncode, FrameStatisticsAccountForEveryBit) {
    for (int b_aud : {0, 1}) {
        // 80x48 is 5 * 3 macroblocks, the number that the counters below must add up to.
        Pipeline e(80, 48);
        e.p.param.b_aud = b_aud;
        e.p.param.b_repeat_headers = 1;
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(1), 0);
        ASSERT_EQ(e.frames.size(), 1u);
        int i_bytes = 0;
        for (const Nal &n : e.frames[0].nals)
            i_bytes += (int)n.payload.size();
        const ovix_frame_stats &fs = e.h->stat;
        // Header, intra, inter and other bits together must equal the size of all units, with the
        // delimiter, the SEI and the parameter sets among them. Bits missing here would be missing
        // from rate control's view of the frame.
        EXPECT_EQ(fs.i_hdr_bits + fs.i_itex_bits + fs.i_ptex_bits + fs.i_misc_bits, 8 * i_bytes + 40);
        EXPECT_EQ(fs.i_mb_count[I_4x4] + fs.i_mb_count[I_8x8] + fs.i_mb_count[I_16x16], 5 * 3);
        EXPECT_EQ(fs.i_mb_count_i, 5 * 3);
        // This size covers the slice alone, in contrast to the bit counters above.
        EXPECT_EQ(e.h->out.i_frame_size, (int)e.slice(e.frames[0]).payload.size());
    }
}

// With B-frames configured the first pictures wait for the decision; every picture still comes out.
TEST(EncoderEncode, BFrameDelayHoldsTheFirstPictures) {
    for (int i_threads : {1, 3}) {
        SCOPED_TRACE(i_threads);
        Pipeline e;
        e.p.param.i_bframe = 2;
        e.p.param.i_threads = i_threads;
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(6), 0);
        // Two pictures are held for the decision, then each context holds one frame in flight.
        const int i_silent = 2 + i_threads - 1;
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(e.calls_with_output.at(k) > 0, k >= i_silent) << k;
        ASSERT_EQ(e.drain(), 0);
        ASSERT_EQ(e.frames.size(), 6u);
        // In coding order, which puts each P frame before the B-frames that refer to it.
        std::vector<int64_t> pts;
        for (const auto &f : e.frames)
            pts.push_back(f.i_pts);
        // Sorted before comparing, since the test asks that every picture comes out once and not
        // in which order.
        std::sort(pts.begin(), pts.end());
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(pts[k], 100 + k);
    }
}

// A frame whose units do not fit the bitstream buffer is an error, not a truncated success, with
// one thread and with frame threads (where it surfaces when the frame is handed out).
TEST(EncoderEncode, AFrameThatDoesNotFitIsReported) {
    for (int i_threads : {1, 2}) {
        SCOPED_TRACE(i_threads);
        Pipeline e(176, 144);
        e.p.param.i_threads = i_threads;
        e.p.param.rc.i_qp_constant = 5;
        ASSERT_TRUE(e.open());
        for (int i = 0; i < i_threads; i++)
            e.h->thread[i]->out.i_bitstream = 600;
        int ret = e.encode(2);
        // With two threads the encode calls may still return 0 while the failed frame is in
        // flight. Draining then has to bring out the error.
        if (ret == 0)
            ret = e.drain();
        EXPECT_EQ(ret, -1);
        EXPECT_TRUE(
            e.p.logged(OVIX_LOG_ERROR, "bitstream buffer of 600 bytes too small, NAL unit truncated\n"));
        EXPECT_TRUE(e.p.logged(OVIX_LOG_ERROR, "frame 0 could not be written whole\n"));
        EXPECT_TRUE(e.frames.empty());
    }
}

// A flat grey picture is predicted exactly and coded without error: PSNR 100 and SSIM 1 on the
// frame line and in the summary.
TEST(EncoderEncode, PerfectFramesReportPSNR100) {
    Pipeline e;
    e.b_flat = true;
    e.p.param.analyse.b_psnr = 1;
    e.p.param.analyse.b_ssim = 1;
    ASSERT_TRUE(e.open());
    ASSERT_EQ(e.encode(2), 0);
    ASSERT_EQ(e.drain(), 0);
    int i_lines = 0;
    for (const message &m : e.p.log)
        if (m.text.rfind("frame=", 0) == 0) {
            i_lines++;
            EXPECT_NE(m.text.find(" PSNR Y:100.00 U:100.00 V:100.00 SSIM Y:1.00000\n"), std::string::npos)
                << m.text;
        }
    EXPECT_EQ(i_lines, 2);
    // Closed here because the summary is logged on closing and the test reads it below. The
    // pointer is then cleared so that the destructor does not close the encoder a second time.
    ovix_encoder_close(e.h);
    e.h = nullptr;
    bool b_summary = false;
    for (const message &m : e.p.log)
        b_summary |=
            m.text.rfind("PSNR Mean Y:100.000 U:100.000 V:100.000 Avg:100.000 Global:100.000", 0) == 0;
    EXPECT_TRUE(b_summary);
}

// Frames that are not kept as references (key-frame interval 1) are deblocked all the same: the
// output picture and the quality figures are what a decoder shows, with or without the dump file.
TEST(EncoderEncode, FramesThatAreNoReferenceAreDeblockedToo) {
    // The frame lines without a dump file go into the first list and those with one into the
    // second. Equal lists show that writing the dump changes neither the coding nor the quality
    // figures.
    std::vector<std::string> lines[2];
    for (int b_dump : {0, 1}) {
        const std::string dump = testing::TempDir() + "ovix_nonref_dump.yuv";
        Pipeline e;
        e.p.param.i_keyint_max = 1;
        // A high QP with an interval of 1: the filter has visible work to do, and no frame is kept
        // as a reference.
        e.p.param.rc.i_qp_constant = 36;
        e.p.param.analyse.b_psnr = 1;
        e.p.param.analyse.b_ssim = 1;
        if (b_dump)
            e.p.param.psz_dump_yuv = const_cast<char *>(dump.c_str());
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(3), 0);
        ASSERT_EQ(e.drain(), 0);
        // Confirms the premise of the test, that the last frame really was not kept.
        EXPECT_EQ(e.h->fdec->b_kept_as_ref, 0);
        for (const message &m : e.p.log)
            if (m.text.rfind("frame=", 0) == 0)
                lines[b_dump].push_back(m.text);
        std::remove(dump.c_str());
    }
    EXPECT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[0], lines[1]);
}

// Closing without draining releases the frames still in flight on the frame threads (the leak
// checker of the sanitizer build sees any that stay).
TEST(EncoderEncode, ClosingUndrainedReleasesTheFramesInFlight) {
    for (int i_threads : {1, 4}) {
        Pipeline e;
        e.p.param.i_threads = i_threads;
        e.p.param.i_bframe = 1;
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(4), 0);
        // Confirms that some pictures are still inside the encoder. The destructor of Pipeline
        // then closes it without draining, which is the situation under test.
        EXPECT_LT(e.frames.size(), 4u);
    }
}

// Each frame thread adds one reconstruction and about one input picture to the frames the encoder
// keeps: a context gives back its references when its frame ends, and inputs and reconstructions
// keep to frames of their own kind, so that only reconstructions carry half-pel planes. Scene cuts
// looked for before coding take two pictures' half-resolution planes whatever the thread count:
// the past reference gives up its planes before the next picture takes some.
TEST(EncoderEncode, EachFrameThreadKeepsOneReconstructionAndOneInputMore) {
    for (int i_threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(i_threads) + " threads");
        Pipeline e;  // P frames with one reference
        e.p.param.i_threads = i_threads;
        e.p.param.b_pre_scenecut = 1;
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(16), 0);
        ASSERT_EQ(e.drain(), 0);
        const ovix_stream *st = e.h->stream;
        std::vector<const ovix_frame *> all;
        // One frame can be in several lists and contexts at the same time, so each is counted
        // once. Null pointers are skipped, because the single slots and contexts may be empty.
        auto add = [&](const ovix_frame *f) {
            if (f && std::find(all.begin(), all.end(), f) == all.end())
                all.push_back(f);
        };
        // The four lists are arrays of pointers that end with a null entry, which stops the inner
        // loop.
        for (ovix_frame *const *list :
             {st->frames.current, st->frames.next, st->frames.unused, st->frames.reference})
            for (; *list; list++)
                add(*list);
        add(st->fenc_last);
        add(st->fdec_last);
        for (int i = 0; i < i_threads; i++)
            ovix_thread_frames(e.h->thread[i], add);
        // b_filtered tells the two kinds apart: frames with it set are counted as reconstructions
        // and all others as inputs.
        const int filtered =
            (int)std::count_if(all.begin(), all.end(), [](const ovix_frame *f) { return f->b_filtered; });
        EXPECT_LE(filtered, i_threads + 1) << "reconstructions";
        EXPECT_LE((int)all.size() - filtered, i_threads + 1) << "inputs";
        const int lowres = (int)std::count_if(all.begin(), all.end(),
                                              [](const ovix_frame *f) { return f->buffer_lowres[0]; });
        // Counts the planes attached to frames together with the spare ones kept for reuse. The
        // limit of 2 does not contain the thread count.
        EXPECT_LE(lowres + st->frames.i_lowres_spare, 2) << "half-resolution planes";
    }
}

// Frame threads learn from a reference's completed-line count how far they may read it: a finished
// reference publishes all its lines and more; with one thread nothing is published.
TEST(EncoderEncode, FinishedReferencesPublishTheirLines) {
    for (int i_threads : {1, 2}) {
        SCOPED_TRACE(i_threads);
        Pipeline e;
        e.p.param.i_threads = i_threads;
        ASSERT_TRUE(e.open());
        ASSERT_EQ(e.encode(3), 0);
        ASSERT_EQ(e.drain(), 0);
        ovix_frame *ref = e.h->stream->frames.reference[0];
        ASSERT_NE(ref, nullptr);
        // For 48 lines there are 3 macroblock rows, so the count is 48 + 10000. The surplus lets a
        // thread that waits for lines below the picture go on as well. With one thread nobody
        // waits, and the count stays at -1.
        EXPECT_EQ(ref->i_lines_completed, i_threads > 1 ? 16 * e.h->sps->i_mb_height + 10000 : -1);
    }
}

// A picture whose type is none of the frame types is refused before anything is queued: the next
// picture is the first frame.
TEST(EncoderEncode, UnknownFrameTypesAreRefused) {
    Pipeline e;
    ASSERT_TRUE(e.open());
    for (int i_type : {-1, 6, 99}) {
        // encode stops at the refused picture, so each type is tried once on the same open
        // encoder.
        EXPECT_EQ(e.encode(1, i_type), -1);
        EXPECT_TRUE(e.p.logged(OVIX_LOG_ERROR, "invalid frame type (" + std::to_string(i_type) + ")\n"));
    }
    // Shows that none of the refused pictures was counted. Otherwise the first valid one would not
    // be frame 0 and would not become the IDR frame.
    EXPECT_EQ(e.h->stream->frames.i_input, 0);
    ASSERT_EQ(e.encode(2), 0);
    ASSERT_EQ(e.drain(), 0);
    ASSERT_EQ(e.frames.size(), 2u);
    EXPECT_EQ(e.frames[0].i_type, OVIX_TYPE_IDR);
    EXPECT_EQ(e.frames[0].i_pts, 100);
}

// The stream starts with an IDR frame and its parameter sets whatever type the first picture
// asks for (with a warning), also with the longest key-frame interval; the later pictures keep
// theirs, but for P and B frames of an interval of 1.
TEST(EncoderEncode, TheFirstFrameIsAnIdrFrameWhateverItsPictureAsks) {
    // INT_MAX tests the distance arithmetic at its limit: the last IDR frame starts at minus the
    // interval, as BuildsEveryThreadContextAndClosesCleanly shows for 250.
    for (int i_keyint : {1, 250, INT_MAX})
        for (int i_type : {OVIX_TYPE_I, OVIX_TYPE_P, OVIX_TYPE_BREF, OVIX_TYPE_B}) {
            SCOPED_TRACE(std::to_string(i_keyint) + " " + std::to_string(i_type));
            Pipeline e;
            e.p.param.i_keyint_max = i_keyint;
            ASSERT_TRUE(e.open());
            ASSERT_EQ(e.encode(2, i_type), 0);
            ASSERT_EQ(e.drain(), 0);
            ASSERT_EQ(e.frames.size(), 2u);
            EXPECT_EQ(e.frames[0].i_type, OVIX_TYPE_IDR);
            std::vector<int> types;
            for (const Nal &n : e.frames[0].nals)
                types.push_back(n.i_type);
            // The version SEI and the parameter sets must come with the first frame although the
            // picture did not ask for a key frame. A decoder could not start without the parameter
            // sets.
            EXPECT_EQ(types, (std::vector<int>{NAL_SEI, NAL_SPS, NAL_PPS, NAL_SLICE_IDR}));
            // An interval of 1 keeps no reference to predict a P or B frame from.
            EXPECT_EQ(e.frames[1].i_type == OVIX_TYPE_IDR, i_keyint == 1 && i_type != OVIX_TYPE_I);
            // Found in every combination, since the first picture asks for something other than an
            // IDR frame in each of them.
            EXPECT_TRUE(e.p.logged(OVIX_LOG_WARNING, "specified frame type (" + std::to_string(i_type) +
                                                         ") is not compatible with keyframe interval\n"));
        }
}

// Under VBV a picture's forced QP still gives the frame the row costs that row-level control goes
// by; every frame is coded at the QP it asks for (rows may go up from it).
TEST(EncoderEncode, ForcedQpsUnderVbv) {
    Pipeline e;
    e.p.param.rc.i_rc_method = OVIX_RC_ABR;
    e.p.param.rc.i_bitrate = 300;
    e.p.param.rc.i_vbv_max_bitrate = 300;
    e.p.param.rc.i_vbv_buffer_size = 1000;
    ASSERT_TRUE(e.open());
    ovix_picture pic;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, 64, 48);
    // A flat picture costs almost nothing to code, so the VBV has little reason to raise the QP.
    memset(pic.img.plane[0], 90, 64 * 48 * 3 / 2);
    for (int k = 0; k < 3; k++) {
        pic.i_qpplus1 = 28;
        ovix_nal *nal = nullptr;
        int i_nal = 0;
        ovix_picture out;
        ASSERT_EQ(ovix_encoder_encode(e.h, &nal, &i_nal, &pic, &out), 0);
        ASSERT_GT(i_nal, 0);
        // The result is given in the same form as the request, so 28 or more means that the frame
        // was not coded below the QP it asked for.
        EXPECT_GE(out.i_qpplus1, 28);
        EXPECT_NE(e.h->fdec->i_row_satd, nullptr);
    }
    ovix_picture_clean(&pic);
}

// A picture in a colour space the encoder cannot import is refused.
TEST(EncoderEncode, UnsupportedColourSpaceIsRefused) {
    Pipeline e;
    ASSERT_TRUE(e.open());
    ovix_picture pic;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, 64, 48);
    // Changed after the allocation, so the planes are valid I420 memory and can still be freed
    // below. The value has to be refused while the picture is imported, before the planes are
    // read.
    pic.img.i_csp = 0x0003;
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    ovix_picture out;
    EXPECT_EQ(ovix_encoder_encode(e.h, &nal, &i_nal, &pic, &out), -1);
    EXPECT_EQ(i_nal, 0);
    EXPECT_TRUE(e.p.logged(OVIX_LOG_ERROR, "Arg invalid CSP\n"));
    ovix_picture_clean(&pic);
}

}  // namespace
