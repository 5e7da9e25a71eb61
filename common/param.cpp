// The configuration record: defaults, the option parser and the one-line option printer.
#include <strings.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>

#include "common/common.h"

// Fills an ovix_param with defaults, changes it from name and value texts, and renders it as one
// line of text. ovix_param_parse normalises the name, looks it up in the options table and calls
// that row's reader, which writes either the member at the row's offset or members it names
// itself. ovix_param_default has to run first, because parsing touches only what an option covers
// and some readers compare with values already there. ovix_param2string runs one formatting
// routine twice, to measure and then to write.
const char *const ovix_direct_pred_names[] = {"none", "spatial", "temporal", "auto", nullptr};
// read_named stores the position of the matching name and the option printer indexes this table
// with i_me_method, so the order must follow the OVIX_ME_ constants. The null entry ends the
// search.
const char *const ovix_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", nullptr};
const char *const ovix_overscan_names[] = {"undef", "show", "crop", nullptr};
const char *const ovix_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef", nullptr};
const char *const ovix_fullrange_names[] = {"off", "on", nullptr};
// The position of a name is the number stored in the record, so entries cannot be moved or dropped
// without changing what is stored for the ones after them.
const char *const ovix_colorprim_names[] = {"",        "bt709",     "undef",     "",     "bt470m",
                                            "bt470bg", "smpte170m", "smpte240m", "film", nullptr};
const char *const ovix_transfer_names[] = {"",          "bt709",     "undef",  "",       "bt470m", "bt470bg",
                                           "smpte170m", "smpte240m", "linear", "log100", "log316", nullptr};
const char *const ovix_colmatrix_names[] = {"GBR",     "bt709",     "undef",     "",      "fcc",
                                            "bt470bg", "smpte170m", "smpte240m", "YCgCo", nullptr};

namespace {

// Both statistics-file names point at this one constant text; nothing writes through them.
char *const default_stat_name = const_cast<char *>("ovix_2pass.log");
// The literal must be neither written nor freed; an option that changes the equation replaces the
// pointer with one to a copy.
char *const default_rc_eq = const_cast<char *>("blurCplx^(1-qComp)");

}  // namespace

// Everything is cleared first, so a member with no line below starts as 0 or null. A new member
// needs a line here only when its default is something else.
void ovix_param_default(ovix_param *param) {
    memset(param, 0, sizeof(*param));

    // Detected on the running machine, so two hosts can start with different defaults.
    param->cpu = ovix_cpu_detect();
    param->i_threads = 1;
    param->b_deterministic = 1;

    param->i_csp = OVIX_CSP_I420;
    param->i_level_idc = 51;

    // Position 5 is "undef" in ovix_vidformat_names; the three values of 2 that follow are "undef"
    // in their own tables. Reordering those tables means changing these numbers.
    param->vui.i_vidformat = 5;
    param->vui.i_colorprim = 2;
    param->vui.i_transfer = 2;
    param->vui.i_colmatrix = 2;

    param->i_fps_num = 25;
    param->i_fps_den = 1;

    param->i_frame_reference = 1;
    param->i_keyint_max = 250;
    param->i_keyint_min = 25;
    param->i_scenecut_threshold = 40;
    param->b_bframe_adaptive = 1;

    param->b_deblock = 1;
    param->b_cabac = 1;

    param->i_cqm_preset = OVIX_CQM_FLAT;
    // The list entries are single bytes, so memset gives each weight the value 16, in keeping with
    // the flat preset.
    memset(param->cqm_4iy, 16, sizeof(param->cqm_4iy));
    memset(param->cqm_4ic, 16, sizeof(param->cqm_4ic));
    memset(param->cqm_4py, 16, sizeof(param->cqm_4py));
    memset(param->cqm_4pc, 16, sizeof(param->cqm_4pc));
    memset(param->cqm_8iy, 16, sizeof(param->cqm_8iy));
    memset(param->cqm_8py, 16, sizeof(param->cqm_8py));

    param->pf_log = ovix_log_default;
    param->i_log_level = OVIX_LOG_INFO;

    param->analyse.intra = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
    param->analyse.inter = OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8 | OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_B8X8;
    param->analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_SPATIAL;
    param->analyse.i_direct_8x8_inference = -1;
    param->analyse.i_me_method = OVIX_ME_HEX;
    param->analyse.i_me_range = 16;
    param->analyse.i_mv_range = -1;
    param->analyse.i_mv_range_thread = -1;
    param->analyse.i_subpel_refine = 5;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.i_luma_deadzone[0] = 21;
    param->analyse.i_luma_deadzone[1] = 11;
    param->analyse.b_psnr = 1;
    param->analyse.b_ssim = 1;

    // The value -1 stays until a bitrate, qp or crf option picks a method.
    param->rc.i_rc_method = -1;
    param->rc.i_qp_constant = 26;
    param->rc.i_qp_min = 10;
    param->rc.i_qp_max = 51;
    param->rc.i_qp_step = 4;
    param->rc.f_rate_tolerance = 1.0f;
    param->rc.f_vbv_buffer_init = 0.9f;
    param->rc.f_ip_factor = 1.4f;
    param->rc.f_pb_factor = 1.3f;
    param->rc.i_aq_mode = OVIX_AQ_FIXED;
    param->rc.f_aq_strength = 1.0f;
    // Reading and writing start with the same name, so a second pass finds the statistics that the
    // first one left; the stats option changes both together.
    param->rc.psz_stat_out = default_stat_name;
    param->rc.psz_stat_in = default_stat_name;
    param->rc.psz_rc_eq = default_rc_eq;
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_complexity_blur = 20.0f;

    param->b_repeat_headers = 1;
}

// The words are matched exactly, in lower case. b_error is only ever raised here, never cleared,
// so the caller must set it to 0 first; a null text counts as an error.
int ovix_atobool(const char *str, int *b_error) {
    if (str && (!strcmp(str, "1") || !strcmp(str, "true") || !strcmp(str, "yes")))
        return 1;
    if (str && (!strcmp(str, "0") || !strcmp(str, "false") || !strcmp(str, "no")))
        return 0;
    *b_error = 1;
    // An unreadable text also returns 0, so only b_error tells it from a real "false".
    return 0;
}

namespace {

// The value readers. Each stores what it could read and returns whether the whole value was valid.

// Whether a T holds v (a number past long's range reads as long's limit).
template <typename T>
bool fits(long v) {
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// A whole number in the automatic base, handed to store when a T holds it (0 when the text holds
// none); one that does not fit is bad and stores nothing. Whether the whole text was the number.
template <typename T, typename F>
bool read_whole(const char *str, F store) {
    // Base 0 lets strtol take the base from the prefix: "0x10" is 16 and "010" is 8.
    char *end;
    const long v = strtol(str, &end, 0);
    if (!fits<T>(v))
        return false;
    // Storing comes before the test for trailing text, so "12x" leaves 12 in the member and is
    // still reported as bad.
    store((T)v);
    // The first test catches a text without any digits, the second one with something after the
    // number.
    return end != str && !*end;
}

// T follows from the member's type, so the range check always matches what is written.
template <typename T>
bool read_int(const char *str, T *out) {
    return read_whole<T>(str, [out](T v) { *out = v; });
}

// The decimal numbers that sscanf's "%d<sep>%d" would read (with sep 0 only the first): how many,
// or -1 when one of them does not fit an int.
int scan_ints(const char *str, char sep, int *a, int *b) {
    // Base 10 here, unlike read_whole, so "010" is 10. With ':' as separator "4:3" gives 2, while
    // "4/3" and "4:" give 1. Text after the last number is ignored, and b is set only when the
    // result is 2.
    char *end;
    const long v = strtol(str, &end, 10);
    if (end == str)
        return 0;
    if (!fits<int>(v))
        return -1;
    *a = (int)v;
    if (!sep || *end != sep)
        return 1;
    const char *second = end + 1;
    const long w = strtol(second, &end, 10);
    if (end == second)
        return 1;
    if (!fits<int>(w))
        return -1;
    *b = (int)w;
    return 2;
}

// out is written in every case, with 0 when the text holds no number. strtod also accepts "inf"
// and "nan", which the store functions below have to deal with.
bool read_double(const char *str, double *out) {
    char *end;
    *out = strtod(str, &end);
    return end != str && !*end;
}

// NaN means nothing to any option, and a finite number beyond a float's range does not fit one:
// both are bad and leave the member unchanged.
bool store_float(double v, float *out) {
    // Infinity passes, since a float can hold it: "inf" is stored, "1e39" is refused. Converting a
    // finite double beyond the float range would be undefined.
    if (std::isnan(v) || (std::isfinite(v) && fabs(v) > FLT_MAX))
        return false;
    *out = (float)v;
    return true;
}

// The store comes first in the result expression so that it runs even when b_ok is false: "1.5x"
// stores 1.5 and is reported as bad.
bool read_float(const char *str, float *out) {
    double v;
    const bool b_ok = read_double(str, &v);
    return store_float(v, out) && b_ok;
}

// Rounded values that int32 cannot hold (NaN included) are bad and leave the member unchanged.
bool store_rounded(double v, int *out) {
    // Written as a negated range because every comparison with NaN is false, so NaN is refused
    // too. The cast drops the fraction, which makes 2147483647.9 still valid; callers add 0.5
    // themselves to round.
    if (!(v > INT_MIN - 1.0 && v < INT_MAX + 1.0))
        return false;
    *out = (int)v;
    return true;
}

// The comparison is exact and case-sensitive, and out keeps its value when no name matches.
bool read_named(const char *str, const char *const *names, int *out) {
    for (int i = 0; names[i]; i++)
        if (!strcmp(str, names[i])) {
            *out = i;
            return true;
        }
    return false;
}

// n comma-separated weights of 1 to 255; text after the n-th weight is ignored.
bool read_weights(const char *str, uint8_t *list, int n) {
    // Weights are stored as they are read, so a failure at the fifth one leaves the first four
    // replaced.
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            // The search starts where the last number ended and skips anything before the comma,
            // so "16 x,18" reads as 16 and 18.
            str = strchr(str, ',');
            if (!str)
                return false;
            str++;
        }
        char *end;
        long v = strtol(str, &end, 10);
        if (end == str || v < 1 || v > 255)
            return false;
        // str moves past the number, so the next comma found is the one that follows it.
        list[i] = (uint8_t)v;
        str = end;
    }
    return true;
}

// A copy that cannot be had is a bad value and leaves the member unchanged.
bool copy_text(const char *str, char **out) {
    // The record gets memory of its own, so the caller may reuse or free its text after the call.
    char *copy = strdup(str);
    if (!copy)
        return false;
    *out = copy;
    return true;
}

// Declared early because the reader type takes an option and an option holds a reader.
struct option;
typedef bool (*option_reader)(ovix_param *p, const option &opt, const char *value);

// One row of the option table: its names, its reader and what the generic readers write.
struct option {
    // A row that gives one name leaves the second null, which find_option tests for.
    const char *name[2];
    option_reader read;
    size_t offset = 0;                   // member written by the generic readers
    const char *const *names = nullptr;  // named-value table of the name reader
    bool b_boolean = false;              // accepts a missing value
};

// Nothing checks that T is the real type of the member at that offset: the reader chosen in a
// table row must suit the member, for example opt_int only for an int.
template <typename T>
T &member(ovix_param *p, const option &opt) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(p) + opt.offset);
}

// The member is written even when the text is not a boolean; it then becomes 0 and the option is
// reported as bad.
bool opt_bool(ovix_param *p, const option &opt, const char *value) {
    int b_error = 0;
    member<int>(p, opt) = ovix_atobool(value, &b_error);
    return !b_error;
}

// For names that state the opposite of their member: "nf" set to true clears b_deblock. An
// unreadable text leaves the member at 1.
bool opt_bool_inverted(ovix_param *p, const option &opt, const char *value) {
    int b_error = 0;
    member<int>(p, opt) = !ovix_atobool(value, &b_error);
    return !b_error;
}

bool opt_int(ovix_param *p, const option &opt, const char *value) {
    return read_int(value, &member<int>(p, opt));
}

bool opt_float(ovix_param *p, const option &opt, const char *value) {
    return read_float(value, &member<float>(p, opt));
}

bool opt_name(ovix_param *p, const option &opt, const char *value) {
    return read_named(value, opt.names, &member<int>(p, opt));
}

bool opt_copy(ovix_param *p, const option &opt, const char *value) {
    return copy_text(value, &member<char *>(p, opt));
}

// Forms are tried in a fixed order: a number, "auto", a boolean, then a comma-separated list of
// names from ovix_cpu_names.
bool opt_asm(ovix_param *p, const option &, const char *value) {
    // Numbers go first, so "1" is the flag mask 1 and not "true". The cast is needed because
    // isdigit is undefined for a negative char.
    if (isdigit((unsigned char)value[0]))
        return read_int(value, &p->cpu);
    if (!strcmp(value, "auto")) {
        p->cpu = ovix_cpu_detect();
        return true;
    }
    int b_not_bool = 0;
    int b_on = ovix_atobool(value, &b_not_bool);
    if (!b_not_bool) {
        p->cpu = b_on ? ovix_cpu_detect() : 0;
        return true;
    }
    bool b_ok = true;
    // A list replaces the flags instead of adding to the detected ones.
    p->cpu = 0;
    for (const char *item = value; *item;) {
        size_t i_len = strcspn(item, ",");
        // An empty item, as between two commas, is skipped without an error.
        if (i_len) {
            const ovix_cpu_name_t *cpu_name = ovix_cpu_names;
            // The table ends with an empty name. Comparing lengths first keeps an item from
            // matching a longer name that merely starts with it.
            while (cpu_name->name[0] &&
                   (strlen(cpu_name->name) != i_len || strncasecmp(item, cpu_name->name, i_len)))
                cpu_name++;
            p->cpu |= cpu_name->flags;
            // An unknown name makes the result bad, but the loop goes on and the names after it
            // still count.
            b_ok &= cpu_name->name[0] != 0;
        }
        item += i_len;
        if (*item == ',')
            item++;
    }
    return b_ok;
}

// "auto" is stored as 0, so that value is not a literal thread count.
bool opt_threads(ovix_param *p, const option &, const char *value) {
    if (!strcmp(value, "auto")) {
        p->i_threads = 0;
        return true;
    }
    return read_int(value, &p->i_threads);
}

// Takes both notations: "4.1" gives 10 * 4.1 + 0.5 = 41.5, stored as 41, and "41" is not below 6,
// so it is read as a whole number. The added half also absorbs the binary error of values such as
// 4.1.
bool opt_level(ovix_param *p, const option &, const char *value) {
    double x;
    bool b_ok = read_double(value, &x);
    if (x < 6.0)
        return store_rounded(10.0 * x + 0.5, &p->i_level_idc) && b_ok;
    return read_int(value, &p->i_level_idc);
}

// Pairs are stored only when both numbers were read.
bool opt_sar(ovix_param *p, const option &, const char *value) {
    int w, h;
    int n = scan_ints(value, ':', &w, &h);
    // "16/11" gives only one number in the ':' scan and is read again with '/'. A number too large
    // for an int (-1) skips the second attempt.
    if (n >= 0 && n != 2)
        n = scan_ints(value, '/', &w, &h);
    if (n != 2)
        return false;
    p->vui.i_sar_width = w;
    p->vui.i_sar_height = h;
    return true;
}

// The valid range is 0 to 5. It is tested after read_int has stored the number, so it decides the
// result and not what the member holds.
bool opt_chromaloc(ovix_param *p, const option &, const char *value) {
    bool b_ok = read_int(value, &p->vui.i_chroma_loc);
    return b_ok && p->vui.i_chroma_loc >= 0 && p->vui.i_chroma_loc <= 5;
}

// A pair such as "30000/1001" is kept exactly. Any other number becomes a fraction over 1000:
// "29.97" turns into 29970/1000 and "25" into 25000/1000.
bool opt_fps(ovix_param *p, const option &, const char *value) {
    int i_num, i_den;
    const int n = scan_ints(value, '/', &i_num, &i_den);
    if (n == 2) {
        p->i_fps_num = i_num;
        p->i_fps_den = i_den;
        return true;
    }
    float x;
    double v;
    const bool b_ok = read_double(value, &v);
    // The denominator is changed only once the numerator is stored, so a refused value leaves the
    // old pair whole.
    if (n < 0 || !store_float(v, &x) || !store_rounded(x * 1000.0f + 0.5f, &p->i_fps_num))
        return false;
    p->i_fps_den = 1000;
    return b_ok;
}

// Keeps the minimum from exceeding the maximum by pulling it down: with the defaults 250 and 25, a
// keyint of 10 makes both 10.
bool opt_keyint(ovix_param *p, const option &, const char *value) {
    return read_whole<int>(value, [p](int v) {
        p->i_keyint_max = v;
        if (v < p->i_keyint_min)
            p->i_keyint_min = v;
    });
}

// The mirror of opt_keyint: a minimum of 300 raises a maximum of 250 to 300. When both options are
// given, the later one wins a conflict.
bool opt_keyint_min(ovix_param *p, const option &, const char *value) {
    return read_whole<int>(value, [p](int v) {
        p->i_keyint_min = v;
        if (v > p->i_keyint_max)
            p->i_keyint_max = v;
    });
}

// Returns true so that opt_deblock can finish with it directly.
bool filter_on(ovix_param *p, int i_alpha, int i_beta) {
    p->b_deblock = 1;
    p->i_deblock_alpha = i_alpha;
    p->i_deblock_beta = i_beta;
    return true;
}

// Reads an offset pair split by ':' or ',', then a single offset used for both, and a boolean
// last.
bool opt_deblock(ovix_param *p, const option &, const char *value) {
    int i_alpha, i_beta;
    int n = scan_ints(value, ':', &i_alpha, &i_beta);
    if (n >= 0 && n != 2)
        n = scan_ints(value, ',', &i_alpha, &i_beta);
    if (n == 2)
        return filter_on(p, i_alpha, i_beta);
    // A lone number is an offset, so "0" switches the filter on with 0:0. Switching it off takes
    // "false", "no" or the "no" prefix of the option name.
    if (n == 1)
        return filter_on(p, i_alpha, i_alpha);
    if (n < 0)
        return false;
    int b_error = 0;
    p->b_deblock = ovix_atobool(value, &b_error);
    return !b_error;
}

// The preset words match anywhere in the text, with "flat" tried before "jvt". Any other text is
// kept as a file name and leaves the preset as it was.
bool opt_cqm(ovix_param *p, const option &, const char *value) {
    if (strstr(value, "flat"))
        p->i_cqm_preset = OVIX_CQM_FLAT;
    else if (strstr(value, "jvt"))
        p->i_cqm_preset = OVIX_CQM_JVT;
    else
        return copy_text(value, &p->psz_cqm_file);
    return true;
}

// Every list reads the same text; the preset becomes custom whatever the text holds.
template <int N>
bool read_cqm_lists(ovix_param *p, const char *value, std::initializer_list<uint8_t *> lists) {
    p->i_cqm_preset = OVIX_CQM_CUSTOM;
    bool b_ok = true;
    // The &= does not short-circuit, so a list that fails does not keep the next one from being
    // read.
    for (uint8_t *list : lists)
        b_ok &= read_weights(value, list, N);
    return b_ok;
}

// N must equal the length of each array passed: 16 weights for the 4x4 lists here, 64 for the 8x8
// lists below.
bool opt_cqm4(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4iy, p->cqm_4ic, p->cqm_4py, p->cqm_4pc});
}
bool opt_cqm8(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<64>(p, value, {p->cqm_8iy, p->cqm_8py});
}
// Intra lists only, luma and chroma; the next reader does the same for the inter lists.
bool opt_cqm4i(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4iy, p->cqm_4ic});
}
bool opt_cqm4p(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4py, p->cqm_4pc});
}
bool opt_cqm4iy(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4iy});
}
bool opt_cqm4ic(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4ic});
}
bool opt_cqm4py(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4py});
}
bool opt_cqm4pc(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<16>(p, value, {p->cqm_4pc});
}
// Sets the same list as the first half of opt_cqm8 and leaves the other one alone.
bool opt_cqm8i(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<64>(p, value, {p->cqm_8iy});
}
bool opt_cqm8p(ovix_param *p, const option &, const char *value) {
    return read_cqm_lists<64>(p, value, {p->cqm_8py});
}

bool opt_analyse(ovix_param *p, const option &, const char *value) {
    static const struct {
        const char *word;
        uint32_t flag;
    } partitions[] = {
        {"i4x4", OVIX_ANALYSE_I4X4}, {"i8x8", OVIX_ANALYSE_I8X8}, {"p8x8", OVIX_ANALYSE_P8X8},
        {"p4x4", OVIX_ANALYSE_P4X4}, {"b8x8", OVIX_ANALYSE_B8X8},
    };
    // The option replaces the whole set. "all" turns on every bit, including bits with no word in
    // the table, and a text with no known word clears the set and is still valid.
    p->analyse.inter = strstr(value, "all") ? ~0u : 0u;
    // Words are searched for anywhere in the text, so any separator between them works.
    for (const auto &part : partitions)
        if (strstr(value, part.word))
            p->analyse.inter |= part.flag;
    return true;
}

// bitrate, qp and crf each pick the rate control method along with their number, so the last one
// given decides. A number that does not fit an int changes neither.
bool opt_bitrate(ovix_param *p, const option &, const char *value) {
    return read_whole<int>(value, [p](int v) {
        p->rc.i_bitrate = v;
        p->rc.i_rc_method = OVIX_RC_ABR;
    });
}

bool opt_qp(ovix_param *p, const option &, const char *value) {
    return read_whole<int>(value, [p](int v) {
        p->rc.i_qp_constant = v;
        p->rc.i_rc_method = OVIX_RC_CQP;
    });
}

bool opt_crf(ovix_param *p, const option &, const char *value) {
    double v;
    const bool b_ok = read_double(value, &v);
    // The method is switched only after the factor is accepted, so a refused number leaves the
    // previous method in force.
    if (!store_float(v, &p->rc.f_rate_factor))
        return false;
    p->rc.i_rc_method = OVIX_RC_CRF;
    return b_ok;
}

bool opt_ratetol(ovix_param *p, const option &, const char *value) {
    // Only the first three letters are compared, so "infinite" works too. A large finite number
    // stands in for infinity.
    if (!strncmp(value, "inf", 3)) {
        p->rc.f_rate_tolerance = 1e9f;
        return true;
    }
    double v;
    const bool b_ok = read_double(value, &v);
    // No tolerance is negative (nor NaN, which fails the test too).
    return v >= 0 && store_float(v, &p->rc.f_rate_tolerance) && b_ok;
}

// The two low bits act on their own: 1 writes statistics, 2 reads them and 3 does both.
// b_stat_read then holds 2 and not 1, so it should be tested for non-zero and not compared with 1.
bool opt_pass(ovix_param *p, const option &, const char *value) {
    return read_whole<int>(value, [p](int v) {
        const int i_pass = ovix_clip3(v, 0, 3);
        p->rc.b_stat_write = i_pass & 1;
        p->rc.b_stat_read = i_pass & 2;
    });
}

// Each member gets a copy of its own, so the two never share memory after this option.
bool opt_stats(ovix_param *p, const option &, const char *value) {
    return copy_text(value, &p->rc.psz_stat_in) && copy_text(value, &p->rc.psz_stat_out);
}

#define OFF(m) offsetof(ovix_param, m)

// In matching order: the first row that holds a name applies. Names are written with "-" only, as
// every "_" of a name has become "-" before the lookup.
const option options[] = {
    {{"asm"}, opt_asm, 0, nullptr, true},
    {{"threads"}, opt_threads},
    {{"deterministic", "n-deterministic"}, opt_bool, OFF(b_deterministic), nullptr, true},
    {{"level", "level-idc"}, opt_level},
    {{"sar"}, opt_sar},
    {{"overscan"}, opt_name, OFF(vui.i_overscan), ovix_overscan_names},
    {{"videoformat"}, opt_name, OFF(vui.i_vidformat), ovix_vidformat_names},
    {{"fullrange"}, opt_name, OFF(vui.b_fullrange), ovix_fullrange_names},
    {{"colorprim"}, opt_name, OFF(vui.i_colorprim), ovix_colorprim_names},
    {{"transfer"}, opt_name, OFF(vui.i_transfer), ovix_transfer_names},
    {{"colormatrix"}, opt_name, OFF(vui.i_colmatrix), ovix_colmatrix_names},
    {{"chromaloc"}, opt_chromaloc},
    {{"fps"}, opt_fps},
    {{"ref", "frameref"}, opt_int, OFF(i_frame_reference)},
    {{"keyint"}, opt_keyint},
    {{"min-keyint", "keyint-min"}, opt_keyint_min},
    {{"scenecut"}, opt_int, OFF(i_scenecut_threshold)},
    {{"pre-scenecut"}, opt_bool, OFF(b_pre_scenecut), nullptr, true},
    {{"bframes"}, opt_int, OFF(i_bframe)},
    {{"b-adapt"}, opt_bool, OFF(b_bframe_adaptive), nullptr, true},
    {{"b-bias"}, opt_int, OFF(i_bframe_bias)},
    {{"b-pyramid"}, opt_bool, OFF(b_bframe_pyramid), nullptr, true},
    {{"nf"}, opt_bool_inverted, OFF(b_deblock), nullptr, true},
    {{"filter", "deblock"}, opt_deblock, 0, nullptr, true},
    {{"cabac"}, opt_bool, OFF(b_cabac), nullptr, true},
    {{"cabac-idc"}, opt_int, OFF(i_cabac_init_idc)},
    {{"interlaced"}, opt_bool, OFF(b_interlaced), nullptr, true},
    {{"cqm"}, opt_cqm},
    {{"cqmfile"}, opt_copy, OFF(psz_cqm_file)},
    {{"cqm4"}, opt_cqm4},
    {{"cqm8"}, opt_cqm8},
    {{"cqm4i"}, opt_cqm4i},
    {{"cqm4p"}, opt_cqm4p},
    {{"cqm4iy"}, opt_cqm4iy},
    {{"cqm4ic"}, opt_cqm4ic},
    {{"cqm4py"}, opt_cqm4py},
    {{"cqm4pc"}, opt_cqm4pc},
    {{"cqm8i"}, opt_cqm8i},
    {{"cqm8p"}, opt_cqm8p},
    {{"log"}, opt_int, OFF(i_log_level)},
    {{"dump-yuv"}, opt_copy, OFF(psz_dump_yuv)},
    {{"analyse", "partitions"}, opt_analyse},
    {{"8x8dct"}, opt_bool, OFF(analyse.b_transform_8x8), nullptr, true},
    {{"weightb", "weight-b"}, opt_bool, OFF(analyse.b_weighted_bipred), nullptr, true},
    {{"direct", "direct-pred"}, opt_name, OFF(analyse.i_direct_mv_pred), ovix_direct_pred_names},
    {{"direct-8x8"}, opt_int, OFF(analyse.i_direct_8x8_inference)},
    {{"chroma-qp-offset"}, opt_int, OFF(analyse.i_chroma_qp_offset)},
    {{"me"}, opt_name, OFF(analyse.i_me_method), ovix_motion_est_names},
    {{"merange", "me-range"}, opt_int, OFF(analyse.i_me_range)},
    {{"mvrange", "mv-range"}, opt_int, OFF(analyse.i_mv_range)},
    {{"mvrange-thread", "mv-range-thread"}, opt_int, OFF(analyse.i_mv_range_thread)},
    {{"subme", "subq"}, opt_int, OFF(analyse.i_subpel_refine)},
    {{"bime"}, opt_bool, OFF(analyse.b_bidir_me), nullptr, true},
    {{"chroma-me"}, opt_bool, OFF(analyse.b_chroma_me), nullptr, true},
    {{"b-rdo", "brdo"}, opt_bool, OFF(analyse.b_bframe_rdo), nullptr, true},
    {{"mixed-refs"}, opt_bool, OFF(analyse.b_mixed_references), nullptr, true},
    {{"trellis"}, opt_int, OFF(analyse.i_trellis)},
    {{"fast-pskip"}, opt_bool, OFF(analyse.b_fast_pskip), nullptr, true},
    {{"dct-decimate"}, opt_bool, OFF(analyse.b_dct_decimate), nullptr, true},
    {{"deadzone-inter"}, opt_int, OFF(analyse.i_luma_deadzone[0])},
    {{"deadzone-intra"}, opt_int, OFF(analyse.i_luma_deadzone[1])},
    {{"nr"}, opt_int, OFF(analyse.i_noise_reduction)},
    {{"bitrate"}, opt_bitrate},
    {{"qp", "qp-constant"}, opt_qp},
    {{"crf"}, opt_crf},
    {{"qpmin", "qp-min"}, opt_int, OFF(rc.i_qp_min)},
    {{"qpmax", "qp-max"}, opt_int, OFF(rc.i_qp_max)},
    {{"qpstep", "qp-step"}, opt_int, OFF(rc.i_qp_step)},
    {{"ratetol"}, opt_ratetol},
    {{"vbv-maxrate"}, opt_int, OFF(rc.i_vbv_max_bitrate)},
    {{"vbv-bufsize"}, opt_int, OFF(rc.i_vbv_buffer_size)},
    {{"vbv-init"}, opt_float, OFF(rc.f_vbv_buffer_init)},
    {{"ipratio", "ip-factor"}, opt_float, OFF(rc.f_ip_factor)},
    {{"pbratio", "pb-factor"}, opt_float, OFF(rc.f_pb_factor)},
    {{"aq-mode"}, opt_int, OFF(rc.i_aq_mode)},
    {{"aq-strength"}, opt_float, OFF(rc.f_aq_strength)},
    {{"pass"}, opt_pass},
    {{"stats"}, opt_stats},
    {{"rceq"}, opt_copy, OFF(rc.psz_rc_eq)},
    {{"qcomp"}, opt_float, OFF(rc.f_qcomp)},
    {{"qblur"}, opt_float, OFF(rc.f_qblur)},
    {{"cplxblur", "cplx-blur"}, opt_float, OFF(rc.f_complexity_blur)},
    {{"zones"}, opt_copy, OFF(rc.psz_zones)},
    {{"psnr"}, opt_bool, OFF(analyse.b_psnr), nullptr, true},
    {{"ssim"}, opt_bool, OFF(analyse.b_ssim), nullptr, true},
    {{"aud"}, opt_bool, OFF(b_aud), nullptr, true},
    {{"sps-id"}, opt_int, OFF(i_sps_id)},
    {{"global-header"}, opt_bool_inverted, OFF(b_repeat_headers), nullptr, true},
    {{"repeat-headers"}, opt_bool, OFF(b_repeat_headers), nullptr, true},
};

#undef OFF

// The match is exact and case-sensitive, and expects the name with its "_" already replaced and
// any "no" prefix removed. Returns null for an unknown name.
const option *find_option(const char *name) {
    for (const option &opt : options)
        for (const char *opt_name : opt.name)
            if (opt_name && !strcmp(name, opt_name))
                return &opt;
    return nullptr;
}

// strdup allocates with malloc, so the unique_ptr has to release the copy with free and not with
// delete.
struct free_deleter {
    void operator()(char *p) const { free(p); }
};

}  // namespace

// Returns 0, OVIX_PARAM_BAD_NAME or OVIX_PARAM_BAD_VALUE. A bad name leaves the record untouched;
// after a bad value it may already have changed, since readers store what they could read.
int ovix_param_parse(ovix_param *p, const char *name, const char *value) {
    if (!name)
        return OVIX_PARAM_BAD_NAME;
    const bool b_no_value = !value;
    if (!value)
        value = "true";
    // Allows a caller to pass the rest of "name=value" from the sign on; just one "=" is dropped.
    if (value[0] == '=')
        value++;

    // name points into this buffer from here on, so the buffer has to live until the lookup is
    // done.
    std::unique_ptr<char, free_deleter> name_buf;
    // The caller's text is const, so it is copied, but only when there is something to replace.
    if (strchr(name, '_')) {
        name_buf.reset(strdup(name));
        if (!name_buf)
            return OVIX_PARAM_BAD_NAME;
        for (char *c = name_buf.get(); *c; c++)
            if (*c == '_')
                *c = '-';
        name = name_buf.get();
    }

    int b_error = 0;
    // Both "no-psnr" and "nopsnr" negate. The prefix is cut before the lookup, so a table name
    // that itself began with "no" could not be found.
    if (!strncmp(name, "no-", 3) || !strncmp(name, "no", 2)) {
        name += strncmp(name, "no-", 3) ? 2 : 3;
        // The value is inverted as well as the name: "no-cabac" with "0" turns cabac on. With an
        // inverted option the two cancel out, so "no-nf" sets b_deblock to 1. A value that is not
        // a boolean marks the call as bad, though the reader still runs.
        value = ovix_atobool(value, &b_error) ? "false" : "true";
    }

    const option *opt = find_option(name);
    if (!opt)
        return OVIX_PARAM_BAD_NAME;
    if (!opt->read(p, *opt, value))
        b_error = 1;
    if (b_no_value && !opt->b_boolean)
        b_error = 1;
    return b_error ? OVIX_PARAM_BAD_VALUE : 0;
}

namespace {

// Appends formatted text, never past the end of its buffer, and counts the length the whole
// line needs; with no buffer it only measures.
struct line_writer {
    char *buf;
    size_t i_size;
    // Grows by the full length of each piece even when it did not fit, so it can pass i_size; that
    // is how a run without a buffer finds the size needed.
    size_t i_len = 0;
    // Once set it stays set, so one test after the whole line covers each add.
    bool b_failed = false;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list arg;
        va_start(arg, fmt);
        // When the buffer is full or absent, vsnprintf gets null and size 0 and only returns the
        // length. This also keeps the unsigned i_size - i_len from wrapping round.
        bool b_room = i_len < i_size;
        int n = vsnprintf(b_room ? buf + i_len : nullptr, b_room ? i_size - i_len : 0, fmt, arg);
        va_end(arg);
        if (n < 0)
            b_failed = true;
        else
            i_len += (size_t)n;
    }
};

// The output must depend on the record and b_res alone, since the second run relies on the length
// found by the first.
void write_option_line(line_writer &w, const ovix_param *p, int b_res) {
    if (b_res) {
        // These two pieces end with a space because the piece after them starts without one; every
        // later field brings its own leading space.
        w.add("%dx%d ", p->i_width, p->i_height);
        w.add("fps=%d/%d ", p->i_fps_num, p->i_fps_den);
    }

    w.add("cabac=%d", p->b_cabac);
    w.add(" ref=%d", p->i_frame_reference);
    w.add(" deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha, p->i_deblock_beta);
    w.add(" analyse=%#x:%#x", p->analyse.intra, p->analyse.inter);
    // Only a corrected configuration has a method with a name; any other prints as its number.
    int i_me = p->analyse.i_me_method;
    if (i_me >= OVIX_ME_DIA && i_me <= OVIX_ME_TESA)
        w.add(" me=%s", ovix_motion_est_names[i_me]);
    else
        w.add(" me=%d", i_me);
    w.add(" subme=%d", p->analyse.i_subpel_refine);
    w.add(" brdo=%d", p->analyse.b_bframe_rdo);
    w.add(" mixed_ref=%d", p->analyse.b_mixed_references);
    w.add(" me_range=%d", p->analyse.i_me_range);
    w.add(" chroma_me=%d", p->analyse.b_chroma_me);
    w.add(" trellis=%d", p->analyse.i_trellis);
    w.add(" 8x8dct=%d", p->analyse.b_transform_8x8);
    w.add(" cqm=%d", p->i_cqm_preset);
    w.add(" deadzone=%d,%d", p->analyse.i_luma_deadzone[0], p->analyse.i_luma_deadzone[1]);
    w.add(" chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset);
    w.add(" threads=%d", p->i_threads);
    w.add(" nr=%d", p->analyse.i_noise_reduction);
    w.add(" decimate=%d", p->analyse.b_dct_decimate);
    w.add(" mbaff=%d", p->b_interlaced);
    w.add(" bframes=%d", p->i_bframe);
    // Fields that concern B frames appear only when some are allowed; pb_ratio further down
    // follows the same rule.
    if (p->i_bframe)
        w.add(" b_pyramid=%d b_adapt=%d b_bias=%d direct=%d wpredb=%d bime=%d", p->b_bframe_pyramid,
              p->b_bframe_adaptive, p->i_bframe_bias, p->analyse.i_direct_mv_pred,
              p->analyse.b_weighted_bipred, p->analyse.b_bidir_me);

    w.add(" keyint=%d keyint_min=%d scenecut=%d%s", p->i_keyint_max, p->i_keyint_min, p->i_scenecut_threshold,
          p->b_pre_scenecut ? "(pre)" : "");

    const int i_method = p->rc.i_rc_method;
    // For average bitrate the label shows the most specific case: reading statistics beats a VBV
    // buffer, and plain "abr" is left when neither is set.
    if (i_method == OVIX_RC_ABR)
        w.add(" rc=%s", p->rc.b_stat_read ? "2pass" : p->rc.i_vbv_buffer_size ? "cbr" : "abr");
    else
        w.add(" rc=%s", i_method == OVIX_RC_CRF ? "crf" : "cqp");

    if (i_method == OVIX_RC_ABR || i_method == OVIX_RC_CRF) {
        if (i_method == OVIX_RC_CRF)
            w.add(" crf=%.1f", (double)p->rc.f_rate_factor);
        else
            w.add(" bitrate=%d ratetol=%.1f", p->rc.i_bitrate, (double)p->rc.f_rate_tolerance);
        // A null equation prints as empty text, because passing null to %s is undefined.
        w.add(" rceq='%s' qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", p->rc.psz_rc_eq ? p->rc.psz_rc_eq : "",
              (double)p->rc.f_qcomp, p->rc.i_qp_min, p->rc.i_qp_max, p->rc.i_qp_step);
        if (p->rc.b_stat_read)
            w.add(" cplxblur=%.1f qblur=%.1f", (double)p->rc.f_complexity_blur, (double)p->rc.f_qblur);
        if (p->rc.i_vbv_buffer_size)
            w.add(" vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_max_bitrate, p->rc.i_vbv_buffer_size);
    } else if (i_method == OVIX_RC_CQP) {
        // Tied to the constant-quantiser method itself: a record with no method chosen is labelled
        // "cqp" above but gets no qp field.
        w.add(" qp=%d", p->rc.i_qp_constant);
    }

    // At a constant quantiser of 0 the line ends here, without the ratios, the adaptive
    // quantisation fields and the zones.
    if (i_method == OVIX_RC_CQP && p->rc.i_qp_constant == 0)
        return;
    w.add(" ip_ratio=%.2f", (double)p->rc.f_ip_factor);
    if (p->i_bframe)
        w.add(" pb_ratio=%.2f", (double)p->rc.f_pb_factor);
    w.add(" aq=%d", p->rc.i_aq_mode);
    // Continues the aq field without a space, so mode 1 with strength 1 reads "aq=1:1.00".
    if (p->rc.i_aq_mode)
        w.add(":%.2f", (double)p->rc.f_aq_strength);
    // Zones given as text are printed in full; zones present only as a count leave just the bare
    // word.
    if (p->rc.psz_zones)
        w.add(" zones=%s", p->rc.psz_zones);
    else if (p->rc.i_zones)
        w.add(" zones");
}

}  // namespace

// Returns a new block from ovix_malloc that the caller owns, or null when formatting or allocation
// fails. The record must not change during the call, or the second run would no longer fit the
// measured length and the text would be cut short.
char *ovix_param2string(const ovix_param *p, int b_res) {
    // Measure first, so that the block holds the whole line however long its texts are.
    line_writer measure = {nullptr, 0};
    write_option_line(measure, p, b_res);
    // ovix_malloc is given an int, and the terminator adds one byte, so a length of INT_MAX is
    // already too long.
    if (measure.b_failed || measure.i_len >= (size_t)INT_MAX)
        return nullptr;

    char *buf = (char *)ovix_malloc((int)measure.i_len + 1);
    if (!buf)
        return nullptr;
    // The size includes the terminator, which i_len does not count.
    line_writer w = {buf, measure.i_len + 1};
    write_option_line(w, p, b_res);
    return buf;
}
