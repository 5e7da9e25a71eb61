// The configuration record: defaults, option parsing and the printed option line.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// Drops const so that a literal can stand in a char * member of an expected record. Such a record
// is only read and compared by contents; a pointer made here must never reach free() or be written
// through.
char *txt(const char *s) {
    return const_cast<char *>(s);
}

// Returns the addresses of the members rather than their values, so a caller can read the texts
// and also replace the pointers. Index i names the same member in two records, which lets
// same_record and free_copies walk them in step. The addresses lead into p, so p must outlive the
// array. A text member added to the record belongs here too, along with the loop bound 6 in the
// helpers; otherwise same_record would compare its pointer bytes instead of its contents.
std::array<char **, 6> texts(ovix_param &p) {
    return {&p.psz_cqm_file,   &p.psz_dump_yuv, &p.rc.psz_stat_out,
            &p.rc.psz_stat_in, &p.rc.psz_rc_eq, &p.rc.psz_zones};
}

// Hands back the record by value, but its default texts are library constants shared by the
// records made here. free_copies relies on two calls giving identical pointers.
ovix_param defaults() {
    ovix_param p;
    ovix_param_default(&p);
    return p;
}

// Frees every text that the parser copied into p (those that differ from the defaults' pointers).
void free_copies(ovix_param &p) {
    // Ownership is told by pointer, not by contents: a copy that happens to read like the default
    // is still freed. The record must therefore hold nothing but defaults and parser copies, never
    // a txt() literal. The pointers are left dangling afterwards, so p has to be refilled before
    // its texts are used again.
    ovix_param base = defaults();
    for (int i = 0; i < 6; i++)
        if (*texts(p)[i] != *texts(base)[i])
            free(*texts(p)[i]);
}

// Compares two records byte for byte, the six texts by their contents.
::testing::AssertionResult same_record(ovix_param got, ovix_param want) {
    // Both records arrive by value, so clearing their text pointers below leaves the caller's
    // records intact, and the caller can still free the copies.
    for (int i = 0; i < 6; i++) {
        // Works on one pair of texts at a time and clears it once it matches, since two equal
        // texts normally sit at different addresses.
        const char *a = *texts(got)[i], *b = *texts(want)[i];
        // A null text equals only another null: null against "" is a mismatch. strcmp is reached
        // only when both pointers are set.
        if ((a == nullptr) != (b == nullptr) || (a && strcmp(a, b)))
            return ::testing::AssertionFailure() << "text " << i << ": \"" << (a ? a : "(null)")
                                                 << "\" instead of \"" << (b ? b : "(null)") << "\"";
        *texts(got)[i] = *texts(want)[i] = nullptr;
    }
    // With the six pointers now null on both sides, the remaining bytes can be compared blindly.
    // This also catches an option that writes to a member its case did not mention.
    const uint8_t *g = (const uint8_t *)&got, *w = (const uint8_t *)&want;
    // The reported offset can be matched to a member with offsetof.
    for (size_t i = 0; i < sizeof(ovix_param); i++)
        if (g[i] != w[i])
            return ::testing::AssertionFailure() << "first difference at byte offset " << i;
    return ::testing::AssertionSuccess();
}

// Builds the expected record from zero bytes plus the listed defaults, so a new default in the
// library must be added here as well.
TEST(ParamDefault, EveryByteWithoutADefaultIsZero) {
    ovix_param p;
    // The filler is neither zero nor a default, so a byte that ovix_param_default leaves unwritten
    // shows up as 0xa5 in the final memcmp.
    memset(&p, 0xa5, sizeof(p));
    ovix_param_default(&p);

    // Starts from zero so that members without an assignment below are required to be zero,
    // padding included.
    ovix_param want;
    memset(&want, 0, sizeof(want));
    // Depends on the machine, so the expected value is detected here instead of being written as a
    // number.
    want.cpu = ovix_cpu_detect();
    want.i_threads = 1;
    want.b_deterministic = 1;
    want.i_csp = OVIX_CSP_I420;
    want.i_level_idc = 51;
    want.vui.i_vidformat = 5;
    want.vui.i_colorprim = 2;
    want.vui.i_transfer = 2;
    want.vui.i_colmatrix = 2;
    want.i_fps_num = 25;
    want.i_fps_den = 1;
    want.i_frame_reference = 1;
    want.i_keyint_max = 250;
    want.i_keyint_min = 25;
    want.i_scenecut_threshold = 40;
    want.b_bframe_adaptive = 1;
    want.b_deblock = 1;
    want.b_cabac = 1;
    // The four 4x4 lists start flat at 16. The matrix cases count on this: a list that is only
    // partly overwritten keeps 16 in its remaining places.
    for (uint8_t *list : {want.cqm_4iy, want.cqm_4ic, want.cqm_4py, want.cqm_4pc})
        for (int i = 0; i < 16; i++)
            list[i] = 16;
    for (uint8_t *list : {want.cqm_8iy, want.cqm_8py})
        for (int i = 0; i < 64; i++)
            list[i] = 16;
    want.pf_log = ovix_log_default;
    want.i_log_level = 2;
    // In the option's terms 0x113 is the 0x110 that "p8x8,b8x8" gives in the partition cases, plus
    // the same two low bits as the intra mask.
    want.analyse.intra = 0x3;
    want.analyse.inter = 0x113;
    want.analyse.i_direct_mv_pred = 1;
    want.analyse.i_direct_8x8_inference = -1;
    want.analyse.i_me_method = 1;
    want.analyse.i_me_range = 16;
    want.analyse.i_mv_range = -1;
    want.analyse.i_mv_range_thread = -1;
    want.analyse.i_subpel_refine = 5;
    want.analyse.b_chroma_me = 1;
    want.analyse.b_fast_pskip = 1;
    want.analyse.b_dct_decimate = 1;
    want.analyse.i_luma_deadzone[0] = 21;
    want.analyse.i_luma_deadzone[1] = 11;
    want.analyse.b_psnr = 1;
    want.analyse.b_ssim = 1;
    // No method has been chosen yet. The printed line still says rc=cqp for this value, but
    // without the qp= that a chosen OVIX_RC_CQP adds.
    want.rc.i_rc_method = -1;
    want.rc.i_qp_constant = 26;
    want.rc.i_qp_min = 10;
    want.rc.i_qp_max = 51;
    want.rc.i_qp_step = 4;
    want.rc.f_rate_tolerance = 1.0f;
    want.rc.f_vbv_buffer_init = 0.9f;
    want.rc.f_ip_factor = 1.4f;
    want.rc.f_pb_factor = 1.3f;
    want.rc.i_aq_mode = 2;
    want.rc.f_aq_strength = 1.0f;
    want.rc.f_qcomp = 0.6f;
    want.rc.f_qblur = 0.5f;
    want.rc.f_complexity_blur = 20.0f;
    want.b_repeat_headers = 1;

    // The default texts are constants of the library; both file names are the same one.
    EXPECT_STREQ(p.rc.psz_stat_out, "ovix_2pass.log");
    // Compares addresses, not contents: by default both file names are one constant. After a
    // "stats" option they are two separate copies instead.
    EXPECT_EQ(p.rc.psz_stat_in, p.rc.psz_stat_out);
    EXPECT_STREQ(p.rc.psz_rc_eq, "blurCplx^(1-qComp)");
    // The texts were checked just above, so their pointers are taken over to let the byte
    // comparison cover the rest of the record.
    want.rc.psz_stat_out = want.rc.psz_stat_in = p.rc.psz_stat_out;
    want.rc.psz_rc_eq = p.rc.psz_rc_eq;

    // Stricter than same_record because the pointers count as well. The next check runs the helper
    // on two records known to be equal.
    EXPECT_EQ(memcmp(&p, &want, sizeof(p)), 0);
    EXPECT_TRUE(same_record(p, want));
}

// A name's position in its table is the number that the parser stores, so order matters as much as
// spelling. An empty string keeps the place of a number without a name: "film" must stay at index
// 8, which is what the colorprim case expects.
TEST(ParamDefault, NamedValueTables) {
    // Reads up to the null pointer that ends a table, so a table without that end would send the
    // loop past its last entry.
    auto list = [](const char *const *names) {
        std::vector<std::string> v;
        for (; *names; names++)
            v.push_back(*names);
        return v;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(list(ovix_motion_est_names), (V{"dia", "hex", "umh", "esa", "tesa"}));
    EXPECT_EQ(list(ovix_overscan_names), (V{"undef", "show", "crop"}));
    EXPECT_EQ(list(ovix_vidformat_names), (V{"component", "pal", "ntsc", "secam", "mac", "undef"}));
    EXPECT_EQ(list(ovix_fullrange_names), (V{"off", "on"}));
    EXPECT_EQ(list(ovix_colorprim_names),
              (V{"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film"}));
    EXPECT_EQ(list(ovix_transfer_names), (V{"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                            "smpte240m", "linear", "log100", "log316"}));
    // Here index 0 has a name and the first empty entry is at index 3. This is why an empty
    // colormatrix option parses to 3, while an empty colorprim or transfer parses to 0.
    EXPECT_EQ(list(ovix_colmatrix_names),
              (V{"GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m", "smpte240m", "YCgCo"}));
    EXPECT_EQ(list(ovix_direct_pred_names), (V{"none", "spatial", "temporal", "auto"}));
}

// Matching is exact: case, surrounding spaces and extra characters all count. A text that is not
// one of the six words gives 0 and raises the flag, so the value alone cannot tell "no" from an
// error.
TEST(ParamAtobool, SixWordsAndAStickyErrorFlag) {
    struct Case {
        const char *str;
        int value, b_error;
    } cases[] = {
        {"1", 1, 0},    {"true", 1, 0}, {"yes", 1, 0}, {"0", 0, 0},    {"false", 0, 0}, {"no", 0, 0},
        {"True", 0, 1}, {"YES", 0, 1},  {"2", 0, 1},   {"", 0, 1},     {" 1", 0, 1},    {"1 ", 0, 1},
        {"on", 0, 1},   {"off", 0, 1},  {"n", 0, 1},   {"yes!", 0, 1},
    };
    for (const Case &c : cases) {
        int b_error = 0;
        EXPECT_EQ(ovix_atobool(c.str, &b_error), c.value) << c.str;
        EXPECT_EQ(b_error, c.b_error) << c.str;
        // The second call starts with the flag already raised. Even a good word must leave it so,
        // which lets one flag gather the errors of several calls.
        b_error = 1;
        ovix_atobool(c.str, &b_error);
        EXPECT_EQ(b_error, 1) << "the flag is never cleared: " << c.str;
    }
}

// Makes a comma-separated run of consecutive numbers: weights(3) is "1,2,3" and weights(13, 4) is
// "4,5,...,16".
std::string weights(int n, int first = 1) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

// Writes the bytes that parsing weights(n, first) should leave in a list; entries from n on keep
// what they had. first + n - 1 must not exceed 255: the 64 weights from 100 end at 163.
void fill_weights(uint8_t *list, int n, int first = 1) {
    for (int i = 0; i < n; i++)
        list[i] = (uint8_t)(first + i);
}

// One option applied to a default record. As the cases below show, the result is 0 for success, -1
// for a name that is not known or is null, and -2 for a bad value. A bad value may still change
// the record, so expect is needed for failures too.
struct ParseCase {
    // May be null, which is itself a case.
    const char *name;
    // Null means that the option came without a value. The pointer is borrowed, so text built in a
    // std::string must stay alive until run_cases returns.
    const char *value;
    int ret;
    // The record as the option leaves it, made from the record before the option.
    std::function<void(ovix_param &)> expect;
    // Changes the record before the option is applied. It is needed where the default already
    // equals the expected result: b_cabac starts at 1, so without clearing it first "cabac" =
    // "yes" would pass even if nothing were stored.
    std::function<void(ovix_param &)> setup = nullptr;
};

// Runs each case on a fresh record, so no option leaks into the next case.
void run_cases(const std::vector<ParseCase> &cases) {
    for (const ParseCase &c : cases) {
        ovix_param got = defaults();
        if (c.setup)
            c.setup(got);
        // The copy is taken after setup, so expect has to describe only the effect of the option
        // itself.
        ovix_param want = got;
        if (c.expect)
            c.expect(want);
        std::string what = std::string(c.name ? c.name : "(null)") + " = " + (c.value ? c.value : "(none)");
        EXPECT_EQ(ovix_param_parse(&got, c.name, c.value), c.ret) << what;
        // The comparison must come before free_copies, which releases the texts that got still
        // points to.
        EXPECT_TRUE(same_record(got, want)) << what;
        // Only got is cleaned up. want may hold literals from txt(), which must not be freed.
        free_copies(got);
    }
}

// The expectation that the option leaves the record exactly as it was.
auto keep = [](ovix_param &) {};

// Covers how a name is looked up, how a "no" prefix inverts the value, and what a missing value
// means.
TEST(ParamParse, NamesPrefixesAndMissingValues) {
    // Underscores match dashes, and a "no", "no-" or "no_" in front inverts a boolean word:
    // "no-b-adapt" with "0" stores 1. "non-deterministic" is "no" before the alias
    // "n-deterministic". A missing value counts as "true", which a number option reads as 0 and
    // reports as bad. "no-ref" with "2" ends the same way: "2" is no boolean word, so it turns
    // into "true", which is no number. One leading "=" in a value is skipped.
    run_cases({
        {nullptr, "1", -1, keep},
        {nullptr, nullptr, -1, keep},
        {"", nullptr, -1, keep},
        {"no", nullptr, -1, keep},
        {"no-", "1", -1, keep},
        {"width", "640", -1, keep},
        {"Cabac", "1", -1, keep},
        {"cabac ", "1", -1, keep},
        {"nofoo", "maybe", -1, keep},  // an unknown name is reported before a bad value
        {"b_adapt", "0", 0, [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"no-b-adapt", nullptr, 0, [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"nob-adapt", nullptr, 0, [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"no_b_adapt", "1", 0, [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"nob_adapt", "yes", 0, [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"no-b-adapt", "0", 0, [](ovix_param &p) { p.b_bframe_adaptive = 1; },
         [](ovix_param &p) { p.b_bframe_adaptive = 0; }},
        {"no-ref", "2", -2, [](ovix_param &p) { p.i_frame_reference = 0; }},
        {"noref", "2", -2, [](ovix_param &p) { p.i_frame_reference = 0; }},
        {"no-cabac", "maybe", -2, keep},  // not a word: negated to "true"
        {"no_cabac", nullptr, 0, [](ovix_param &p) { p.b_cabac = 0; }},
        {"nocabac", nullptr, 0, [](ovix_param &p) { p.b_cabac = 0; }},
        {"non-deterministic", nullptr, 0, [](ovix_param &p) { p.b_deterministic = 0; }},
        {"non_deterministic", nullptr, 0, [](ovix_param &p) { p.b_deterministic = 0; }},
        {"n-deterministic", "1", 0, [](ovix_param &p) { p.b_deterministic = 1; },
         [](ovix_param &p) { p.b_deterministic = 0; }},
        {"deterministic", "0", 0, [](ovix_param &p) { p.b_deterministic = 0; }},
        {"cabac", nullptr, 0, [](ovix_param &p) { p.b_cabac = 1; }, [](ovix_param &p) { p.b_cabac = 0; }},
        {"cabac", "=0", 0, [](ovix_param &p) { p.b_cabac = 0; }},
        {"cabac", "TRUE", -2, [](ovix_param &p) { p.b_cabac = 0; }},
        {"cabac", "", -2, [](ovix_param &p) { p.b_cabac = 0; }},
        {"cabac", "yes", 0, [](ovix_param &p) { p.b_cabac = 1; }, [](ovix_param &p) { p.b_cabac = 0; }},
        {"ref", nullptr, -2, [](ovix_param &p) { p.i_frame_reference = 0; }},
        {"threads", nullptr, -2, [](ovix_param &p) { p.i_threads = 0; }},
        {"me", nullptr, -2, keep},
        {"level", nullptr, -2, [](ovix_param &p) { p.i_level_idc = 0; }},
        {"sar", nullptr, -2, keep},
        {"analyse", nullptr, -2, [](ovix_param &p) { p.analyse.inter = 0; }},
        {"bitrate", nullptr, -2,
         [](ovix_param &p) {
             // The text "true" is not a number, so the bitrate becomes 0 with a -2, yet the
             // rate-control method is still switched. A number too large for its member, by
             // contrast, leaves both alone.
             p.rc.i_bitrate = 0;
             p.rc.i_rc_method = OVIX_RC_ABR;
         }},
        {"cqm", nullptr, -2, [](ovix_param &p) { p.psz_cqm_file = txt("true"); }},
        {"stats", nullptr, -2, [](ovix_param &p) { p.rc.psz_stat_in = p.rc.psz_stat_out = txt("true"); }},
    });
}

// Shows what stays in the record when a number is followed by other characters: the part that was
// read is stored and -2 is returned.
TEST(ParamParse, IntegersAndDecimals) {
    // The prefix chooses the base: "010" is 8 and "0x10" is 16, while "09" stops after the 0 and
    // leaves the 9 unread. Leading spaces and a plus sign are accepted, trailing ones are not.
    // 4294967299 is 2^32 + 3, so cutting it to 32 bits would wrongly give 3. For ratetol, an
    // infinite value is stored as the finite 1000000000.
    run_cases({
        {"ref", "3", 0, [](ovix_param &p) { p.i_frame_reference = 3; }},
        {"frameref", "=3", 0, [](ovix_param &p) { p.i_frame_reference = 3; }},
        {"ref", "010", 0, [](ovix_param &p) { p.i_frame_reference = 8; }},
        {"ref", "0x10", 0, [](ovix_param &p) { p.i_frame_reference = 16; }},
        {"ref", "  +7", 0, [](ovix_param &p) { p.i_frame_reference = 7; }},
        {"ref", "-3", 0, [](ovix_param &p) { p.i_frame_reference = -3; }},
        {"ref", "4294967299", -2, keep},  // no int32 holds it
        {"ref", "5x", -2, [](ovix_param &p) { p.i_frame_reference = 5; }},
        {"ref", "5 ", -2, [](ovix_param &p) { p.i_frame_reference = 5; }},
        {"ref", "==3", -2, [](ovix_param &p) { p.i_frame_reference = 0; }},
        {"ref", "", -2, [](ovix_param &p) { p.i_frame_reference = 0; }},
        {"ref", "09", -2, [](ovix_param &p) { p.i_frame_reference = 0; }},  // octal stops at 9
        {"threads", "auto", 0, [](ovix_param &p) { p.i_threads = 0; }},
        {"threads", "4", 0, [](ovix_param &p) { p.i_threads = 4; }},
        {"threads", "Auto", -2, [](ovix_param &p) { p.i_threads = 0; }},
        {"crf", "23.5", 0,
         [](ovix_param &p) {
             // Giving a rate factor, a bitrate or a constant QP also selects the matching method,
             // so both members belong in the expectation.
             p.rc.f_rate_factor = 23.5f;
             p.rc.i_rc_method = OVIX_RC_CRF;
         }},
        {"crf", "20abc", -2,
         [](ovix_param &p) {
             // The digits before "abc" are kept and the method is switched although the option is
             // reported as bad.
             p.rc.f_rate_factor = 20.0f;
             p.rc.i_rc_method = OVIX_RC_CRF;
         }},
        {"bitrate", "1000", 0,
         [](ovix_param &p) {
             p.rc.i_bitrate = 1000;
             p.rc.i_rc_method = OVIX_RC_ABR;
         }},
        {"qp", "0", 0,
         [](ovix_param &p) {
             p.rc.i_qp_constant = 0;
             p.rc.i_rc_method = OVIX_RC_CQP;
         }},
        {"qp_constant", "20", 0,
         [](ovix_param &p) {
             // The alias is spelled with an underscore here and with a dash in the next case; both
             // must reach the same member.
             p.rc.i_qp_constant = 20;
             p.rc.i_rc_method = OVIX_RC_CQP;
         }},
        {"qp-constant", "21", 0,
         [](ovix_param &p) {
             p.rc.i_qp_constant = 21;
             p.rc.i_rc_method = OVIX_RC_CQP;
         }},
        {"ratetol", "inf", 0, [](ovix_param &p) { p.rc.f_rate_tolerance = 1000000000.0f; }},
        {"ratetol", "infinite", 0, [](ovix_param &p) { p.rc.f_rate_tolerance = 1000000000.0f; }},
        {"ratetol", "2.5", 0, [](ovix_param &p) { p.rc.f_rate_tolerance = 2.5f; }},
        {"ratetol", "in", -2, [](ovix_param &p) { p.rc.f_rate_tolerance = 0.0f; }},
        {"vbv-init", "0.75", 0, [](ovix_param &p) { p.rc.f_vbv_buffer_init = 0.75f; }},
        {"qcomp", "1e-1", 0, [](ovix_param &p) { p.rc.f_qcomp = 0.1f; }},
    });
}

// Every integer option: a number its member cannot hold is bad and stores nothing (the rate-control
// method of "bitrate" and "qp", the other key interval, the statistics flags included); the
// limits of int32 are numbers like the others.
TEST(ParamParse, NumbersBeyondTheirMemberAreBadAndStoreNothing) {
    const char *const int_options[] = {
        "threads",
        "level",
        "chromaloc",
        "ref",
        "keyint",
        "min-keyint",
        "scenecut",
        "bframes",
        "b-bias",
        "cabac-idc",
        "log",
        "direct-8x8",
        "chroma-qp-offset",
        "merange",
        "mvrange",
        "subme",
        "trellis",
        "mvrange-thread",
        "deadzone-inter",
        "nr",
        "deadzone-intra",
        "bitrate",
        "qp",
        "qpmin",
        "qpmax",
        "qpstep",
        "vbv-maxrate",
        "vbv-bufsize",
        "aq-mode",
        "pass",
        "sps-id",
    };
    // Collected in a vector because the list is a product: 31 names times 5 values gives 155 cases
    // before the special ones are added.
    std::vector<ParseCase> cases;
    // The values lie just past each int32 limit (2^31 and -2^31 - 1), then at 2^32 + 26 and 2^32,
    // which would wrap to the harmless-looking 26 and 0, and last beyond 64 bits. The option has
    // to notice the range before it narrows the number.
    for (const char *name : int_options)
        for (const char *value :
             {"2147483648", "-2147483649", "4294967322", "0x100000000", "99999999999999999999"})
            cases.push_back({name, value, -2, keep});
    // The pairs of numbers, and the unsigned CPU flags.
    for (const char *value : {"2147483648:1", "1:-2147483649", "4294967312/11", "16/4294967307"})
        cases.push_back({"sar", value, -2, keep});
    // Either half of a fraction can be the bad one, and the good half must not be stored on its
    // own. The last value has no slash: it is a plain rate, whose thousandfold numerator cannot
    // fit either.
    for (const char *value : {"30000/4294967297", "4294967297/1001", "2147483648"})
        cases.push_back({"fps", value, -2, keep});
    // Covers a bad first half, a bad second half with either separator, and a bad single number.
    // In "1,4294967297" the valid 1 must not be stored.
    for (const char *value : {"2147483648:0", "0:-2147483649", "1,4294967297", "4294967298"})
        cases.push_back({"deblock", value, -2, keep});
    // The CPU flags are unsigned, so their limit is 2^32 - 1 and not the 2^31 - 1 of the options
    // above.
    for (const char *value : {"4294967296", "0x100000000"})
        cases.push_back({"asm", value, -2, keep});
    // The largest value that fits: all 32 bits set.
    cases.push_back({"asm", "4294967295", 0, [](ovix_param &p) { p.cpu = 0xffffffffu; }});
    cases.push_back({"ref", "2147483647", 0, [](ovix_param &p) { p.i_frame_reference = INT_MAX; }});
    // The minimum interval follows the maximum down, because the default 25 would otherwise exceed
    // it.
    cases.push_back(
        {"keyint", "-2147483648", 0, [](ovix_param &p) { p.i_keyint_max = p.i_keyint_min = INT_MIN; }});
    cases.push_back({"bitrate", "2147483647", 0, [](ovix_param &p) {
                         p.rc.i_bitrate = INT_MAX;
                         p.rc.i_rc_method = OVIX_RC_ABR;
                     }});
    // One limit in each half shows that both are parsed over the full int32 range.
    cases.push_back({"sar", "2147483647:-2147483648", 0, [](ovix_param &p) {
                         p.vui.i_sar_width = INT_MAX;
                         p.vui.i_sar_height = INT_MIN;
                     }});
    // A single number sets both offsets.
    cases.push_back(
        {"deblock", "-2147483648", 0, [](ovix_param &p) { p.i_deblock_alpha = p.i_deblock_beta = INT_MIN; }});
    run_cases(cases);
}

// NaN means nothing to any decimal option, nor a negative number to the bitrate tolerance, and a
// number beyond a float's range does not fit one: bad, storing nothing.
TEST(ParamParse, DecimalsThatMeanNothingAreBadAndStoreNothing) {
    // "nan(1)" is one of the spellings that strtod accepts. 1e39 and -1e300 fit a double but not a
    // float, whose largest value is about 3.4e38, so the check must look at the float range.
    std::vector<ParseCase> cases;
    for (const char *name : {"crf", "ratetol", "vbv-init", "ipratio", "pbratio", "aq-strength", "qcomp",
                             "qblur", "cplxblur", "fps"})
        for (const char *value : {"nan", "-nan", "NAN", "nan(1)", "1e39", "-1e300"})
            cases.push_back({name, value, -2, keep});
    // Minus infinity is refused as negative, while plain "inf" is accepted for this option in the
    // decimal cases above.
    for (const char *value : {"-1", "-0.001", "-inf"})
        cases.push_back({"ratetol", value, -2, keep});
    // Zero is the edge of the accepted range. The two cases after it show that other decimals may
    // be negative and that 3e38 still fits a float.
    cases.push_back({"ratetol", "0", 0, [](ovix_param &p) { p.rc.f_rate_tolerance = 0; }});
    cases.push_back({"ipratio", "-1.5", 0, [](ovix_param &p) { p.rc.f_ip_factor = -1.5f; }});
    cases.push_back({"qcomp", "3e38", 0, [](ovix_param &p) { p.rc.f_qcomp = 3e38f; }});
    run_cases(cases);
}

// These options turn one text into a scaled number or into a pair of members, so the stored values
// often differ from the digits given.
TEST(ParamParse, LevelFpsSarChromaloc) {
    // A small level is a decimal taken times ten: "4.1" gives 41 and "5" gives 50. From 6 on the
    // text is read as an integer: "6" stays 6, and "31.5" stores 31 with a -2 for the unread ".5".
    // chromaloc accepts 0 to 5; a number outside that is stored all the same and reported as bad.
    run_cases({
        {"level", "4.1", 0, [](ovix_param &p) { p.i_level_idc = 41; }},
        {"level", "41", 0, [](ovix_param &p) { p.i_level_idc = 41; }},
        {"level", "6", 0, [](ovix_param &p) { p.i_level_idc = 6; }},
        {"level", "5", 0, [](ovix_param &p) { p.i_level_idc = 50; }},
        {"level-idc", "1.3", 0, [](ovix_param &p) { p.i_level_idc = 13; }},
        {"level", "4.1x", -2, [](ovix_param &p) { p.i_level_idc = 41; }},
        {"level", "31.5", -2, [](ovix_param &p) { p.i_level_idc = 31; }},
        {"level", "-1e30", -2, keep},  // no int32 holds it
        {"fps", "30000/1001", 0,
         [](ovix_param &p) {
             p.i_fps_num = 30000;
             p.i_fps_den = 1001;
         }},
        {"fps", "29.97", 0,
         [](ovix_param &p) {
             // A rate without a slash is kept in thousandths and is not reduced: 29.97 becomes
             // 29970/1000.
             p.i_fps_num = 29970;
             p.i_fps_den = 1000;
         }},
        {"fps", "25", 0,
         [](ovix_param &p) {
             // The same rate as the default 25/1, but stored as 25000/1000, so comparing only the
             // numerators would mislead.
             p.i_fps_num = 25000;
             p.i_fps_den = 1000;
         }},
        {"fps", "24x", -2,
         [](ovix_param &p) {
             // The leading 24 is scaled and stored even though the "x" makes the value bad.
             p.i_fps_num = 24000;
             p.i_fps_den = 1000;
         }},
        {"fps", "1e10", -2, keep},
        {"fps", "nan", -2, keep},
        {"sar", "16:11", 0,
         [](ovix_param &p) {
             // A colon and a slash both separate the two numbers. Without either, as in "16x11" or
             // "16", nothing is stored.
             p.vui.i_sar_width = 16;
             p.vui.i_sar_height = 11;
         }},
        {"sar", "40/33", 0,
         [](ovix_param &p) {
             p.vui.i_sar_width = 40;
             p.vui.i_sar_height = 33;
         }},
        {"sar", "16x11", -2, keep},
        {"sar", "16", -2, keep},
        {"chromaloc", "5", 0, [](ovix_param &p) { p.vui.i_chroma_loc = 5; }},
        {"chromaloc", "6", -2, [](ovix_param &p) { p.vui.i_chroma_loc = 6; }},
        {"chromaloc", "-1", -2, [](ovix_param &p) { p.vui.i_chroma_loc = -1; }},
        {"chromaloc", "a", -2, [](ovix_param &p) { p.vui.i_chroma_loc = 0; }},
    });
}

// Ties the parser to the tables checked in NamedValueTables: the stored number is the index of the
// matching name.
TEST(ParamParse, NamedValues) {
    // Names match with their case, and a number is not taken in place of a name, so "fullrange"
    // refuses "1". An empty value matches the first empty entry, if the table has one: index 0 for
    // colorprim, 3 for colormatrix. The motion-search table has none, so "" is bad there. A value
    // that matches nothing leaves the member alone.
    run_cases({
        {"me", "umh", 0, [](ovix_param &p) { p.analyse.i_me_method = 2; }},
        {"me", "tesa", 0, [](ovix_param &p) { p.analyse.i_me_method = 4; }},
        {"me", "UMH", -2, keep},
        {"me", "", -2, keep},
        {"colorprim", "", 0, [](ovix_param &p) { p.vui.i_colorprim = 0; }},
        {"colorprim", "film", 0, [](ovix_param &p) { p.vui.i_colorprim = 8; }},
        {"transfer", "", 0, [](ovix_param &p) { p.vui.i_transfer = 0; }},
        {"transfer", "log316", 0, [](ovix_param &p) { p.vui.i_transfer = 10; }},
        {"colormatrix", "", 0, [](ovix_param &p) { p.vui.i_colmatrix = 3; }},
        {"colormatrix", "GBR", 0, [](ovix_param &p) { p.vui.i_colmatrix = 0; }},
        {"colormatrix", "gbr", -2, keep},
        {"overscan", "crop", 0, [](ovix_param &p) { p.vui.i_overscan = 2; }},
        {"videoformat", "ntsc", 0, [](ovix_param &p) { p.vui.i_vidformat = 2; }},
        {"fullrange", "on", 0, [](ovix_param &p) { p.vui.b_fullrange = 1; }},
        {"fullrange", "1", -2, keep},
        {"direct", "auto", 0, [](ovix_param &p) { p.analyse.i_direct_mv_pred = 3; }},
        {"direct-pred", "temporal", 0, [](ovix_param &p) { p.analyse.i_direct_mv_pred = 2; }},
    });
}

// These options change more than one member or read the value in their own way. "analyse" looks
// for each partition name inside the text: separators do not matter, "xi4x4x" still counts as
// i4x4, and a text without a known name gives 0 and no error.
TEST(ParamParse, KeyintDeblockPassAnalyse) {
    // The two key intervals are kept in order. A maximum of 10 is below the default minimum of 25
    // and pulls it down to 10; a minimum of 300 is above the default maximum of 250 and pulls that
    // up. Values that do not cross leave the other interval alone.
    run_cases({
        {"keyint", "10", 0, [](ovix_param &p) { p.i_keyint_max = p.i_keyint_min = 10; }},
        {"keyint", "100", 0, [](ovix_param &p) { p.i_keyint_max = 100; }},
        {"min-keyint", "300", 0, [](ovix_param &p) { p.i_keyint_max = p.i_keyint_min = 300; }},
        {"keyint-min", "30", 0, [](ovix_param &p) { p.i_keyint_min = 30; }},
        {"deblock", "-2:-1", 0,
         [](ovix_param &p) {
             // Setup has switched the filter off, so the 1 proves that giving offsets also turns
             // it on.
             p.b_deblock = 1;
             p.i_deblock_alpha = -2;
             p.i_deblock_beta = -1;
         },
         [](ovix_param &p) { p.b_deblock = 0; }},
        {"filter", "3,-4", 0,
         [](ovix_param &p) {
             p.i_deblock_alpha = 3;
             p.i_deblock_beta = -4;
         }},
        {"deblock", "0", 0,
         [](ovix_param &p) {
             // "0" is taken as an offset here, not as the word for off: the filter goes on with
             // both offsets at 0. Setup starts from the opposite state so that all three writes
             // are visible.
             p.b_deblock = 1;
             p.i_deblock_alpha = p.i_deblock_beta = 0;
         },
         [](ovix_param &p) {
             p.b_deblock = 0;
             p.i_deblock_alpha = 3;
             p.i_deblock_beta = 4;
         }},
        {"deblock", "false", 0, [](ovix_param &p) { p.b_deblock = 0; },
         [](ovix_param &p) {
             // A boolean word changes only the switch, so offsets that were set earlier must
             // survive it.
             p.i_deblock_alpha = 3;
             p.i_deblock_beta = 4;
         }},
        {"deblock", nullptr, 0, [](ovix_param &p) { p.b_deblock = 1; },
         [](ovix_param &p) { p.b_deblock = 0; }},
        {"nodeblock", nullptr, 0, [](ovix_param &p) { p.b_deblock = 0; }},
        {"deblock", "strong", -2, [](ovix_param &p) { p.b_deblock = 0; }},
        {"nf", nullptr, 0, [](ovix_param &p) { p.b_deblock = 0; }},
        {"nf", "0", 0, [](ovix_param &p) { p.b_deblock = 1; }, [](ovix_param &p) { p.b_deblock = 0; }},
        {"pass", "1", 0, [](ovix_param &p) { p.rc.b_stat_write = 1; }},
        {"pass", "2", 0, [](ovix_param &p) { p.rc.b_stat_read = 2; }},
        {"pass", "3", 0,
         [](ovix_param &p) {
             // The number is read as bits: 1 turns on writing the statistics and 2 turns on
             // reading them. The read member keeps the bit's value, hence 2 rather than 1.
             p.rc.b_stat_write = 1;
             p.rc.b_stat_read = 2;
         }},
        {"pass", "7", 0,
         [](ovix_param &p) {
             // The bit of value 4 in 7 is ignored without an error.
             p.rc.b_stat_write = 1;
             p.rc.b_stat_read = 2;
         }},
        {"pass", "-1", 0, [](ovix_param &p) { p.rc.b_stat_write = p.rc.b_stat_read = 0; },
         [](ovix_param &p) {
             // A negative pass clears both flags even though its two low bits are set. Setup
             // raises the flags first, since they are 0 by default.
             p.rc.b_stat_write = 1;
             p.rc.b_stat_read = 2;
         }},
        {"analyse", "all", 0, [](ovix_param &p) { p.analyse.inter = 0xffffffffu; }},
        {"partitions", "p8x8,b8x8", 0, [](ovix_param &p) { p.analyse.inter = 0x110; }},
        {"analyse", "i8x8 p4x4", 0, [](ovix_param &p) { p.analyse.inter = 0x22; }},
        {"analyse", "xi4x4x", 0, [](ovix_param &p) { p.analyse.inter = 0x1; }},
        {"analyse", "none", 0, [](ovix_param &p) { p.analyse.inter = 0; }},
        {"analyse", "I4X4", 0, [](ovix_param &p) { p.analyse.inter = 0; }},
    });
}

// The value may be a number, a list of instruction-set names or a boolean word, tried so that "1"
// is the flag value 1 and not "use what was detected".
TEST(ParamParse, AsmFlags) {
    const uint32_t detected = ovix_cpu_detect();
    // Returns an expectation that holds its own copy of v, so it stays valid after this call ends.
    auto cpu_is = [](uint32_t v) { return [v](ovix_param &p) { p.cpu = v; }; };
    // The default is already the detected value, so the cases expecting it start from 0 to show
    // that the option stored something.
    auto cpu_zero = [](ovix_param &p) { p.cpu = 0; };
    // Names are compared without case, empty items are skipped and the flags are joined by OR:
    // "sse2" gives 0xf and "cache64" adds 0xa00, making 0xa0f. A later set includes the earlier
    // ones, as "MMX2" (0x3), "sse" (0x7) and "sse2" (0xf) show. An unknown name is reported, but
    // the flags of the good names stay.
    run_cases({
        {"asm", "sse2,cache64", 0, cpu_is(0xa0f)},
        {"asm", "MMX2", 0, cpu_is(0x3)},
        {"asm", ",Sse2,,CACHE64,", 0, cpu_is(0xa0f)},
        {"asm", "sse3,3dnow", 0, cpu_is(0x9f)},
        {"asm", "sse2,foo", -2, cpu_is(0xf)},
        {"asm", "sse", 0, cpu_is(0x7)},
        {"asm", "sse22", -2, cpu_is(0)},
        {"asm", "0", 0, cpu_is(0)},
        {"asm", "1", 0, cpu_is(1)},  // a number before a boolean word
        {"asm", "0x1f", 0, cpu_is(0x1f)},
        {"asm", "7up", -2, cpu_is(7)},
        {"asm", "auto", 0, cpu_is(detected), cpu_zero},
        {"asm", "true", 0, cpu_is(detected), cpu_zero},
        {"asm", "no", 0, cpu_is(0)},
        {"asm", nullptr, 0, cpu_is(detected), cpu_zero},
        {"noasm", nullptr, 0, cpu_is(0)},
    });
}

// A weight list is written as it is read, so an early stop leaves the first weights stored and the
// rest at the default 16.
TEST(ParamParse, MatrixOptions) {
    // These have to be named variables: the cases keep only c_str() pointers, which must stay
    // valid until run_cases returns.
    const std::string w15 = weights(15), w16 = weights(16), w17 = weights(17), w64 = weights(64, 100);
    // The first is a list that ends in a comma without a 16th number. The second holds 16 items
    // with clutter: spaces, a plus sign, and text after a number, which is ignored up to the next
    // comma.
    const std::string w15_comma = w15 + ",", spaced = " +1 a, 2;b,3" + ("," + weights(13, 4));
    // For "cqm" it is enough that the text contains "flat" or "jvt": "/tmp/my_flat.cfg" picks the
    // flat preset and stores no file name. Other texts are taken as a file. "cqmfile" takes even
    // "flat.cfg" as a file and leaves the preset alone.
    run_cases({
        {"cqm", "jvt", 0, [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_JVT; }},
        {"cqm", "flat", 0, [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_FLAT; },
         [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_JVT; }},
        {"cqm", "/tmp/my_flat.cfg", 0, [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_FLAT; },
         [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_JVT; }},
        {"cqm", "matrix.cfg", 0, [](ovix_param &p) { p.psz_cqm_file = txt("matrix.cfg"); },
         [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_JVT; }},
        {"cqmfile", "flat.cfg", 0, [](ovix_param &p) { p.psz_cqm_file = txt("flat.cfg"); }},
        {"cqm4iy", w15.c_str(), -2,
         [](ovix_param &p) {
             // The preset turns to custom even when the list proves too short. The 16th weight of
             // the full list equals the default 16, so the return value is what separates 15
             // numbers from 16.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 15);
         }},
        {"cqm4iy", w16.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 16);
         }},
        {"cqm4iy", w17.c_str(), 0,
         [](ovix_param &p) {
             // Numbers after the 16th are ignored without an error.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 16);
         }},
        {"cqm4iy", w15_comma.c_str(), -2,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 15);
         }},
        {"cqm4iy", spaced.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 16);
         }},
        {"cqm4iy", "5,0,7", -2,
         [](ovix_param &p) {
             // Weights run from 1 to 255. The 0 stops the reading at once, so the 7 after it is
             // not stored; 256 and a non-number stop it in the same way.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             p.cqm_4iy[0] = 5;
         }},
        {"cqm4iy", "5,256", -2,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             p.cqm_4iy[0] = 5;
         }},
        {"cqm4iy", "5,x", -2,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             p.cqm_4iy[0] = 5;
         }},
        {"cqm4iy", "", -2, [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_CUSTOM; }},
        {"cqm4", w16.c_str(), 0,
         [](ovix_param &p) {
             // The shorter the name, the more lists it fills: "cqm4" sets four, "cqm4i" and
             // "cqm4p" two each, and "cqm4iy" just one.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             for (uint8_t *l : {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc})
                 fill_weights(l, 16);
         }},
        {"cqm4i", w16.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4iy, 16);
             fill_weights(p.cqm_4ic, 16);
         }},
        {"cqm4p", w15.c_str(), -2,
         [](ovix_param &p) {
             // A short list goes into both targets before the failure is reported, so the two
             // never differ.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4py, 15);
             fill_weights(p.cqm_4pc, 15);
         }},
        {"cqm4ic", w16.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4ic, 16);
         }},
        {"cqm4py", w16.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4py, 16);
         }},
        {"cqm4pc", w16.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_4pc, 16);
         }},
        {"cqm8", w64.c_str(), 0,
         [](ovix_param &p) {
             // There are two 8x8 lists, and each needs 64 numbers.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_8iy, 64, 100);
             fill_weights(p.cqm_8py, 64, 100);
         }},
        {"cqm8", w16.c_str(), -2,
         [](ovix_param &p) {
             // Sixteen numbers are too few for an 8x8 list. The first 16 places change and the
             // other 48 keep their default.
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_8iy, 16);
             fill_weights(p.cqm_8py, 16);
         }},
        {"cqm8i", w64.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_8iy, 64, 100);
         }},
        {"cqm8p", w64.c_str(), 0,
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             fill_weights(p.cqm_8py, 64, 100);
         }},
    });
}

// Every other row of the option table, each with a value that shows its member.
TEST(ParamParse, PlainRows) {
    // The values differ from the defaults, or setup makes them differ, so a row wired to the wrong
    // member fails. A null value turns a boolean on. "global-header" is stored inverted: asking
    // for it clears b_repeat_headers, and its "no" form sets it.
    run_cases({
        {"scenecut", "-1", 0, [](ovix_param &p) { p.i_scenecut_threshold = -1; }},
        {"pre-scenecut", nullptr, 0, [](ovix_param &p) { p.b_pre_scenecut = 1; }},
        {"bframes", "3", 0, [](ovix_param &p) { p.i_bframe = 3; }},
        {"b-bias", "-10", 0, [](ovix_param &p) { p.i_bframe_bias = -10; }},
        {"b-pyramid", "1", 0, [](ovix_param &p) { p.b_bframe_pyramid = 1; }},
        {"cabac-idc", "2", 0, [](ovix_param &p) { p.i_cabac_init_idc = 2; }},
        {"interlaced", nullptr, 0, [](ovix_param &p) { p.b_interlaced = 1; }},
        {"log", "3", 0, [](ovix_param &p) { p.i_log_level = 3; }},
        {"dump-yuv", "rec.yuv", 0, [](ovix_param &p) { p.psz_dump_yuv = txt("rec.yuv"); }},
        {"8x8dct", nullptr, 0, [](ovix_param &p) { p.analyse.b_transform_8x8 = 1; }},
        {"weightb", nullptr, 0, [](ovix_param &p) { p.analyse.b_weighted_bipred = 1; }},
        {"weight-b", "true", 0, [](ovix_param &p) { p.analyse.b_weighted_bipred = 1; }},
        {"direct-8x8", "1", 0, [](ovix_param &p) { p.analyse.i_direct_8x8_inference = 1; }},
        {"chroma-qp-offset", "-2", 0, [](ovix_param &p) { p.analyse.i_chroma_qp_offset = -2; }},
        {"merange", "24", 0, [](ovix_param &p) { p.analyse.i_me_range = 24; }},
        {"me-range", "8", 0, [](ovix_param &p) { p.analyse.i_me_range = 8; }},
        {"mvrange", "128", 0, [](ovix_param &p) { p.analyse.i_mv_range = 128; }},
        {"mv-range", "64", 0, [](ovix_param &p) { p.analyse.i_mv_range = 64; }},
        {"mvrange-thread", "32", 0, [](ovix_param &p) { p.analyse.i_mv_range_thread = 32; }},
        {"mv_range_thread", "16", 0, [](ovix_param &p) { p.analyse.i_mv_range_thread = 16; }},
        {"subme", "7", 0, [](ovix_param &p) { p.analyse.i_subpel_refine = 7; }},
        {"subq", "1", 0, [](ovix_param &p) { p.analyse.i_subpel_refine = 1; }},
        {"bime", nullptr, 0, [](ovix_param &p) { p.analyse.b_bidir_me = 1; }},
        {"chroma-me", "0", 0, [](ovix_param &p) { p.analyse.b_chroma_me = 0; }},
        {"b-rdo", nullptr, 0, [](ovix_param &p) { p.analyse.b_bframe_rdo = 1; }},
        {"brdo", "1", 0, [](ovix_param &p) { p.analyse.b_bframe_rdo = 1; }},
        {"mixed-refs", nullptr, 0, [](ovix_param &p) { p.analyse.b_mixed_references = 1; }},
        {"trellis", "2", 0, [](ovix_param &p) { p.analyse.i_trellis = 2; }},
        {"fast-pskip", "0", 0, [](ovix_param &p) { p.analyse.b_fast_pskip = 0; }},
        {"dct-decimate", "no", 0, [](ovix_param &p) { p.analyse.b_dct_decimate = 0; }},
        {"deadzone-inter", "6", 0, [](ovix_param &p) { p.analyse.i_luma_deadzone[0] = 6; }},
        {"deadzone-intra", "7", 0, [](ovix_param &p) { p.analyse.i_luma_deadzone[1] = 7; }},
        {"nr", "100", 0, [](ovix_param &p) { p.analyse.i_noise_reduction = 100; }},
        {"qpmin", "5", 0, [](ovix_param &p) { p.rc.i_qp_min = 5; }},
        {"qp-min", "6", 0, [](ovix_param &p) { p.rc.i_qp_min = 6; }},
        {"qpmax", "40", 0, [](ovix_param &p) { p.rc.i_qp_max = 40; }},
        {"qp_max", "41", 0, [](ovix_param &p) { p.rc.i_qp_max = 41; }},
        {"qpstep", "2", 0, [](ovix_param &p) { p.rc.i_qp_step = 2; }},
        {"qp-step", "3", 0, [](ovix_param &p) { p.rc.i_qp_step = 3; }},
        {"vbv-maxrate", "2000", 0, [](ovix_param &p) { p.rc.i_vbv_max_bitrate = 2000; }},
        {"vbv-bufsize", "1500", 0, [](ovix_param &p) { p.rc.i_vbv_buffer_size = 1500; }},
        {"ipratio", "1.5", 0, [](ovix_param &p) { p.rc.f_ip_factor = 1.5f; }},
        {"ip-factor", "1.25", 0, [](ovix_param &p) { p.rc.f_ip_factor = 1.25f; }},
        {"pbratio", "1.5", 0, [](ovix_param &p) { p.rc.f_pb_factor = 1.5f; }},
        {"pb-factor", "1.25", 0, [](ovix_param &p) { p.rc.f_pb_factor = 1.25f; }},
        {"aq-mode", "1", 0, [](ovix_param &p) { p.rc.i_aq_mode = 1; }},
        {"aq-strength", "0.5", 0, [](ovix_param &p) { p.rc.f_aq_strength = 0.5f; }},
        {"stats", "first.log", 0,
         [](ovix_param &p) { p.rc.psz_stat_in = p.rc.psz_stat_out = txt("first.log"); }},
        {"rceq", "blurCplx^0.5", 0, [](ovix_param &p) { p.rc.psz_rc_eq = txt("blurCplx^0.5"); }},
        {"qblur", "0.25", 0, [](ovix_param &p) { p.rc.f_qblur = 0.25f; }},
        {"cplxblur", "10", 0, [](ovix_param &p) { p.rc.f_complexity_blur = 10.0f; }},
        {"cplx-blur", "15", 0, [](ovix_param &p) { p.rc.f_complexity_blur = 15.0f; }},
        {"zones", "0,100,q=20", 0, [](ovix_param &p) { p.rc.psz_zones = txt("0,100,q=20"); }},
        {"psnr", "0", 0, [](ovix_param &p) { p.analyse.b_psnr = 0; }},
        {"nossim", nullptr, 0, [](ovix_param &p) { p.analyse.b_ssim = 0; }},
        {"aud", nullptr, 0, [](ovix_param &p) { p.b_aud = 1; }},
        {"sps-id", "3", 0, [](ovix_param &p) { p.i_sps_id = 3; }},
        {"global-header", nullptr, 0, [](ovix_param &p) { p.b_repeat_headers = 0; }},
        {"no-global-header", nullptr, 0, [](ovix_param &p) { p.b_repeat_headers = 1; },
         [](ovix_param &p) { p.b_repeat_headers = 0; }},
        {"repeat-headers", "0", 0, [](ovix_param &p) { p.b_repeat_headers = 0; }},
    });
}

// Checks who owns the texts: the record gets its own copies, and the parser does not free the ones
// it replaces.
TEST(ParamParse, CopiesAreTheRecordsOwn) {
    ovix_param p = defaults();
    // An array rather than a literal, because the test overwrites it after parsing.
    char value[] = "one.log";
    ASSERT_EQ(ovix_param_parse(&p, "stats", value), 0);
    EXPECT_NE(p.rc.psz_stat_in, value);
    // The two file names need separate copies; free_copies would otherwise free one block twice.
    EXPECT_NE(p.rc.psz_stat_in, p.rc.psz_stat_out);
    // Changing the caller's buffer must not show in the record.
    value[0] = 'x';
    EXPECT_STREQ(p.rc.psz_stat_in, "one.log");
    EXPECT_STREQ(p.rc.psz_stat_out, "one.log");

    // A second option of the same name replaces the pointer; the old copy stays the caller's to free.
    char *old_in = p.rc.psz_stat_in, *old_out = p.rc.psz_stat_out;
    // The old pointers were saved first, since the record loses them here and nothing else could
    // release them.
    ASSERT_EQ(ovix_param_parse(&p, "stats", "two.log"), 0);
    EXPECT_STREQ(p.rc.psz_stat_in, "two.log");
    EXPECT_STREQ(old_in, "one.log");
    // Parser copies go back through plain free(), unlike the printed line, which needs
    // ovix_free().
    free(old_in);
    free(old_out);
    free_copies(p);

    // The name is never changed, underscores or not.
    char name[] = "dump_yuv";
    // free_copies has left the record with dangling pointers, so it is filled anew before it is
    // used again.
    p = defaults();
    // The name holds an underscore and lies in writable memory, so a parser that swapped the dash
    // in place would be caught by the next check.
    ASSERT_EQ(ovix_param_parse(&p, name, "a.yuv"), 0);
    EXPECT_STREQ(name, "dump_yuv");
    free_copies(p);
}

// The head of every line of a default record, up to and including "bframes".
const std::string head =
    "cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=5 brdo=0 mixed_ref=0 me_range=16 "
    "chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 chroma_qp_offset=0 threads=1 nr=0 decimate=1 "
    "mbaff=0 bframes=";

// Copies the printed line into a string so that a test need not release the library's block. With
// b_res set, the line starts with the picture size and frame rate.
std::string line_of(const ovix_param &p, int b_res = 0) {
    char *s = ovix_param2string(&p, b_res);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the null case returns an empty line.
    EXPECT_NE(s, nullptr);
    if (!s)
        return "";
    std::string line = s;
    ovix_free(s);
    return line;
}

// With bframes=0 the line leaves out the B-frame fields and pb_ratio; with no method chosen it has
// no qp.
TEST(Param2String, DefaultLine) {
    ovix_param p = defaults();
    EXPECT_EQ(line_of(p),
              "cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=5 brdo=0 mixed_ref=0 me_range=16 "
              "chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 chroma_qp_offset=0 threads=1 nr=0 "
              "decimate=1 mbaff=0 bframes=0 keyint=250 keyint_min=25 scenecut=40 rc=cqp ip_ratio=1.40 "
              "aq=2:1.00");
    p.i_width = 1280;
    p.i_height = 720;
    p.i_fps_num = 30000;
    p.i_fps_den = 1001;
    // The size and rate come in front, and the rest of the line is the same as before.
    EXPECT_EQ(line_of(p, 1), "1280x720 fps=30000/1001 " + head +
                                 "0 keyint=250 keyint_min=25 scenecut=40 rc=cqp ip_ratio=1.40 aq=2:1.00");
}

// Each form prints only the fields that matter to it, so the expected lines are put together from
// shared pieces and the parts that differ.
TEST(Param2String, RateControlForms) {
    const std::string key = " keyint=250 keyint_min=25 scenecut=40";
    const std::string eq = " rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4";
    struct Case {
        std::function<void(ovix_param &)> set;
        std::string line;
    } cases[] = {
        {[](ovix_param &p) {
             // At a constant QP of 0 the line ends after qp=0: ip_ratio and aq are left out.
             p.rc.i_rc_method = OVIX_RC_CQP;
             p.rc.i_qp_constant = 0;
         },
         head + "0" + key + " rc=cqp qp=0"},
        {[](ovix_param &p) { p.rc.i_rc_method = OVIX_RC_CQP; },
         head + "0" + key + " rc=cqp qp=26 ip_ratio=1.40 aq=2:1.00"},
        {[](ovix_param &p) {
             // A B-frame count above 0 brings in the fields from b_pyramid to bime and also
             // pb_ratio. The pre-scenecut switch adds "(pre)" to the scenecut number.
             p.rc.i_rc_method = OVIX_RC_CRF;
             p.rc.f_rate_factor = 23.0f;
             p.i_bframe = 3;
             p.b_bframe_pyramid = 1;
             p.analyse.b_bidir_me = 1;
             p.b_pre_scenecut = 1;
         },
         head + "3 b_pyramid=1 b_adapt=1 b_bias=0 direct=1 wpredb=0 bime=1" + key + "(pre) rc=crf crf=23.0" +
             eq + " ip_ratio=1.40 pb_ratio=1.30 aq=2:1.00"},
        {[](ovix_param &p) {
             // Reading statistics makes the name "2pass", ahead of the "cbr" that a buffer size
             // gives on its own, and adds the two blur fields. An aq mode of 0 is printed without
             // its strength.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 1000;
             p.rc.b_stat_read = 2;
             p.rc.i_vbv_max_bitrate = 2000;
             p.rc.i_vbv_buffer_size = 1500;
             p.rc.i_aq_mode = 0;
             p.rc.psz_zones = txt("0,100,q=20");
             p.rc.i_zones = 1;
         },
         head + "0" + key + " rc=2pass bitrate=1000 ratetol=1.0" + eq +
             " cplxblur=20.0 qblur=0.5 vbv_maxrate=2000 vbv_bufsize=1500 ip_ratio=1.40 aq=0 "
             "zones=0,100,q=20"},
        {[](ovix_param &p) {
             // A buffer size is enough for "cbr", even with a maximum rate of 0. A zone count
             // without a zone text prints the bare word "zones".
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 500;
             p.rc.i_vbv_buffer_size = 1000;
             p.rc.i_zones = 2;
         },
         head + "0" + key + " rc=cbr bitrate=500 ratetol=1.0" + eq +
             " vbv_maxrate=0 vbv_bufsize=1000 ip_ratio=1.40 aq=2:1.00 zones"},
        {[](ovix_param &p) {
             // With neither statistics nor a buffer the name is "abr". 1e9 is exact in a float, so
             // it prints without rounding noise; it is also what "inf" is stored as.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.f_rate_tolerance = 1e9f;
         },
         head + "0" + key + " rc=abr bitrate=0 ratetol=1000000000.0" + eq + " ip_ratio=1.40 aq=2:1.00"},
        {[](ovix_param &p) { p.rc.i_rc_method = 7; }, head + "0" + key + " rc=cqp ip_ratio=1.40 aq=2:1.00"},
    };
    // The last case, a method number of 7, must fall back to the same short rc=cqp form as the
    // default -1.
    for (const Case &c : cases) {
        ovix_param p = defaults();
        c.set(p);
        EXPECT_EQ(line_of(p), c.line);
    }
}

// A method without a name prints as its number instead of a text from beyond the name table.
TEST(Param2String, MotionMethodOutsideTheTable) {
    ovix_param p = defaults();
    // 5 is the first index after the five names; the others lie far beyond the table or below it.
    for (int i_me : {5, 1000, -1, INT_MIN}) {
        p.analyse.i_me_method = i_me;
        std::string line = line_of(p);
        // The neighbouring field is part of the search, so a number that is cut short or has extra
        // characters does not match.
        EXPECT_NE(line.find(" me=" + std::to_string(i_me) + " subme=5 "), std::string::npos) << line;
    }
    // The last name in the table must still print as a name, which pins the upper edge of the
    // check.
    p.analyse.i_me_method = OVIX_ME_TESA;
    EXPECT_NE(line_of(p).find(" me=tesa "), std::string::npos);
}

// The block holds every text it prints, however long the rate equation and zones are.
TEST(Param2String, LongTextsFitTheBlock) {
    ovix_param p = defaults();
    // These strings own their text and the record only borrows it, so they must outlive the calls
    // and must not go through free_copies.
    std::string eq(5000, 'q'), zones(5000, 'z');
    p.rc.i_rc_method = OVIX_RC_CRF;
    p.rc.psz_rc_eq = &eq[0];
    p.rc.psz_zones = &zones[0];
    // The equation and zones are compared in full, so a cut-off text fails. The zones appear
    // although the zone count is 0: the text alone is enough.
    EXPECT_EQ(line_of(p),
              head + "0 keyint=250 keyint_min=25 scenecut=40 rc=crf crf=0.0 rceq='" + eq +
                  "' qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=2:1.00 zones=" + zones);

    // Null texts are allowed: the equation prints as an empty pair of quotes.
    p.rc.psz_rc_eq = nullptr;
    p.rc.psz_zones = nullptr;
    EXPECT_NE(line_of(p).find(" rceq='' qcomp="), std::string::npos);
}

// Extreme numbers make the fixed part alone longer than 1000 characters.
TEST(Param2String, ExtremeNumbersFitTheBlock) {
    ovix_param p = defaults();
    const std::string big = "340282346638528859811704183484516925440";  // FLT_MAX in %.0f
    // INT_MIN takes 11 characters, the most an int32 needs in decimal.
    const std::string m = std::to_string(INT_MIN);
    // The numbers that the longest form prints. Pointers are listed so that one loop can set them
    // and no member is forgotten one by one.
    int *ints[] = {&p.i_width,
                   &p.i_height,
                   &p.i_fps_num,
                   &p.i_fps_den,
                   &p.b_cabac,
                   &p.i_frame_reference,
                   &p.b_deblock,
                   &p.i_deblock_alpha,
                   &p.i_deblock_beta,
                   &p.analyse.i_subpel_refine,
                   &p.analyse.b_bframe_rdo,
                   &p.analyse.b_mixed_references,
                   &p.analyse.i_me_range,
                   &p.analyse.b_chroma_me,
                   &p.analyse.i_trellis,
                   &p.analyse.b_transform_8x8,
                   &p.i_cqm_preset,
                   &p.analyse.i_luma_deadzone[0],
                   &p.analyse.i_luma_deadzone[1],
                   &p.analyse.i_chroma_qp_offset,
                   &p.i_threads,
                   &p.analyse.i_noise_reduction,
                   &p.analyse.b_dct_decimate,
                   &p.b_interlaced,
                   &p.i_bframe,
                   &p.b_bframe_pyramid,
                   &p.b_bframe_adaptive,
                   &p.i_bframe_bias,
                   &p.analyse.i_direct_mv_pred,
                   &p.analyse.b_weighted_bipred,
                   &p.analyse.b_bidir_me,
                   &p.i_keyint_max,
                   &p.i_keyint_min,
                   &p.i_scenecut_threshold,
                   &p.rc.i_bitrate,
                   &p.rc.i_qp_min,
                   &p.rc.i_qp_max,
                   &p.rc.i_qp_step,
                   &p.rc.i_vbv_max_bitrate,
                   &p.rc.i_vbv_buffer_size,
                   &p.rc.i_aq_mode,
                   &p.rc.b_stat_read};
    // Besides being long, the value is not zero, so it also switches on the optional parts: the
    // B-frame fields, the statistics, the buffer fields and the aq strength.
    for (int *v : ints)
        *v = INT_MIN;
    // The negative sign makes each one character longer than FLT_MAX itself. The rate factor is
    // not listed because the ABR form does not print it.
    for (float *f : {&p.rc.f_rate_tolerance, &p.rc.f_qcomp, &p.rc.f_complexity_blur, &p.rc.f_qblur,
                     &p.rc.f_ip_factor, &p.rc.f_pb_factor, &p.rc.f_aq_strength})
        *f = -FLT_MAX;
    p.analyse.intra = p.analyse.inter = 0xffffffffu;
    // Has no name, so it prints as 11 characters, longer than the names in the table.
    p.analyse.i_me_method = INT_MIN;
    p.b_pre_scenecut = 1;
    // ABR together with the statistics flag set above gives the 2pass form, which prints the
    // bitrate, the tolerance, the equation and both blur values.
    p.rc.i_rc_method = OVIX_RC_ABR;

    const std::string line = line_of(p, 1);
    // Makes sure the line really is as long as this test needs.
    EXPECT_GT(line.size(), 1000u);
    // Some decimals print with one place and others with two. FLT_MAX is a whole number, so only
    // zeros follow the point.
    const std::string f1 = "-" + big + ".0", f2 = "-" + big + ".00";
    EXPECT_EQ(line, m + "x" + m + " fps=" + m + "/" + m + " cabac=" + m + " ref=" + m + " deblock=" + m +
                        ":" + m + ":" + m + " analyse=0xffffffff:0xffffffff me=" + m + " subme=" + m +
                        " brdo=" + m + " mixed_ref=" + m + " me_range=" + m + " chroma_me=" + m +
                        " trellis=" + m + " 8x8dct=" + m + " cqm=" + m + " deadzone=" + m + "," + m +
                        " chroma_qp_offset=" + m + " threads=" + m + " nr=" + m + " decimate=" + m +
                        " mbaff=" + m + " bframes=" + m + " b_pyramid=" + m + " b_adapt=" + m +
                        " b_bias=" + m + " direct=" + m + " wpredb=" + m + " bime=" + m + " keyint=" + m +
                        " keyint_min=" + m + " scenecut=" + m + "(pre) rc=2pass bitrate=" + m + " ratetol=" +
                        f1 + " rceq='blurCplx^(1-qComp)' qcomp=" + f2 + " qpmin=" + m + " qpmax=" + m +
                        " qpstep=" + m + " cplxblur=" + f1 + " qblur=" + f1 + " vbv_maxrate=" + m +
                        " vbv_bufsize=" + m + " ip_ratio=" + f2 + " pb_ratio=" + f2 + " aq=" + m + ":" + f2);
}

// The printed line of a parsed configuration carries what the options set.
TEST(Param2String, ParsedOptionsReachTheLine) {
    // Joins the parser and the printer. The options here store no texts, so the record has nothing
    // to free.
    ovix_param p = defaults();
    // A null value means the option stands alone: "b-pyramid" turns on and "no-cabac" turns off.
    const char *opts[][2] = {{"bframes", "2"}, {"b-pyramid", nullptr}, {"keyint", "60"},    {"crf", "20"},
                             {"me", "umh"},    {"no-cabac", nullptr},  {"deblock", "-1:-1"}};
    for (auto &o : opts)
        ASSERT_EQ(ovix_param_parse(&p, o[0], o[1]), 0) << o[0];
    // Some parts follow from the options only indirectly: crf also selects the method, two
    // B-frames bring in their fields and pb_ratio, and keyint=60 leaves the minimum of 25 alone.
    EXPECT_EQ(
        line_of(p),
        "cabac=0 ref=1 deblock=1:-1:-1 analyse=0x3:0x113 me=umh subme=5 brdo=0 mixed_ref=0 me_range=16 "
        "chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 chroma_qp_offset=0 threads=1 nr=0 "
        "decimate=1 mbaff=0 bframes=2 b_pyramid=1 b_adapt=1 b_bias=0 direct=1 wpredb=0 bime=0 keyint=60 "
        "keyint_min=25 scenecut=40 rc=crf crf=20.0 rceq='blurCplx^(1-qComp)' qcomp=0.60 qpmin=10 "
        "qpmax=51 qpstep=4 ip_ratio=1.40 pb_ratio=1.30 aq=2:1.00");
}

}  // namespace
