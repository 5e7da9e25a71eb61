// Rate-distortion guards. A table of settings, each coded on the clips at four QPs, rate factors
// or bitrates; every row's (rate, PSNR) curve is held against the baseline kept in
// tests/data/rd_baseline.txt, so that a change that makes the encoder decide worse fails here,
// naming the row and its figures, although its streams still decode. A row loses when its BD-rate
// against the baseline exceeds kMargin, or when its rate control misses the target by more than it
// did. The properties of the switches that exist to gain compression follow: each gains it on
// these clips, within a tolerance stated with its content.
//
// scripts/rd_baseline.sh rewrites the baseline (OVIX_RD_BASELINE_WRITE=1) and prints every row
// before and after: an intended change of compression updates it in the same commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovix.h"
#include "tests/bench.h"
#include "tests/data.h"
#include "tests/support/clip.h"
#include "tests/support/stream.h"

namespace {

const auto *const files_needed =
    test_data::require({{"foreman_352x288_30f.yuv", 0, 0}, {"people_320x192_9f.yuv", 0, 0}});

// BD-rate a row may lose against its baseline, in percent: above the noise of an unrelated
// change's few bits, below what a worse decision costs on these clips.
constexpr double kMargin = 0.3;
// How much further from its target (a fraction of it) rate control may end than it did.
constexpr double kMissMargin = 0.01;

const char *const kBaseline = "rd_baseline.txt";

// ---------------------------------------------------------------------------------------------
// Clips: tight I420 frames.

using support::clip;
using support::file_clip;

// Foreman fading linearly to a quarter of its brightness over its 30 frames (chroma towards grey
// alike): what bi-prediction weighted by the frames' distances predicts exactly.
clip fade(const clip &src) {
    clip c = src;
    const size_t luma = (size_t)c.width * c.height;
    for (int i = 0; i < c.frames(); i++) {
        const double f = 1.0 - 0.75 * i / (c.frames() - 1);
        uint8_t *p = c.data.data() + i * c.frame_size();
        for (size_t k = 0; k < c.frame_size(); k++)
            p[k] = (uint8_t)lround(k < luma ? p[k] * f : 128 + (p[k] - 128) * f);
    }
    return c;
}

enum clip_id { FOREMAN, PEOPLE, FADE };
const char *const kClipNames[] = {"foreman", "people", "fade"};

const clip &clip_of(clip_id id) {
    static const std::array<clip, 3> clips = [] {
        clip f = file_clip("foreman_352x288_30f.yuv", 352, 288);
        clip p = file_clip("people_320x192_9f.yuv", 320, 192);
        clip d = fade(f);
        return std::array<clip, 3>{std::move(f), std::move(p), std::move(d)};
    }();
    return clips[id];
}

// ---------------------------------------------------------------------------------------------
// The table.

// How a row's four values are read: QPs, rate factors, or bitrates in kbit/s (for VBV also the
// maximum rate, with a buffer of one second; two passes: the second pass at that rate).
enum rc_mode { CQP, CRF, ABR, VBV, TWOPASS };
const char *const kModeNames[] = {"qp", "crf", "bitrate", "vbv", "2pass"};

using options = std::vector<std::pair<const char *, const char *>>;

struct row {
    const char *name;
    clip_id clip;
    rc_mode mode;
    std::array<int, 4> values;
    options opts;
};

constexpr std::array<int, 4> kQps = {22, 27, 32, 37};

options with(options o, const options &more) {
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// The three presets of bench_inter, and the B-frame settings the B rows start from.
const options kFast = {{"subme", "1"}, {"me", "dia"}};
const options kSlow = {{"subme", "7"}, {"me", "umh"}, {"ref", "3"}, {"analyse", "all"}, {"8x8dct", "1"}};
const options kB = {{"bframes", "3"}, {"b-adapt", "1"}, {"b-pyramid", "0"}};

const std::vector<row> &table() {
    static const std::vector<row> rows = {
        // Presets and entropy coders.
        {"defaults", FOREMAN, CQP, kQps, {}},
        {"defaults-cavlc", FOREMAN, CQP, kQps, {{"cabac", "0"}}},
        {"fast", FOREMAN, CQP, kQps, kFast},
        {"slow", FOREMAN, CQP, kQps, kSlow},
        {"slow-cavlc", FOREMAN, CQP, kQps, with(kSlow, {{"cabac", "0"}})},
        {"people-defaults", PEOPLE, CQP, kQps, {}},
        {"people-slow", PEOPLE, CQP, kQps, kSlow},
        // Partitions and the transform size.
        {"slow-no-p4x4", FOREMAN, CQP, kQps, with(kSlow, {{"analyse", "i4x4,i8x8,p8x8,b8x8"}})},
        {"slow-no-partitions", FOREMAN, CQP, kQps, with(kSlow, {{"analyse", "none"}})},
        {"slow-no-8x8dct", FOREMAN, CQP, kQps, with(kSlow, {{"8x8dct", "0"}})},
        {"people-slow-no-p4x4", PEOPLE, CQP, kQps, with(kSlow, {{"analyse", "i4x4,i8x8,p8x8,b8x8"}})},
        {"people-slow-no-8x8dct", PEOPLE, CQP, kQps, with(kSlow, {{"8x8dct", "0"}})},
        // Sub-pel refinement, every level on the defaults (which are subme 5).
        {"subme1", FOREMAN, CQP, kQps, {{"subme", "1"}}},
        {"subme2", FOREMAN, CQP, kQps, {{"subme", "2"}}},
        {"subme3", FOREMAN, CQP, kQps, {{"subme", "3"}}},
        {"subme4", FOREMAN, CQP, kQps, {{"subme", "4"}}},
        {"subme6", FOREMAN, CQP, kQps, {{"subme", "6"}}},
        {"subme7", FOREMAN, CQP, kQps, {{"subme", "7"}}},
        // References.
        {"slow-ref1", FOREMAN, CQP, kQps, with(kSlow, {{"ref", "1"}})},
        {"slow-mixed-refs", FOREMAN, CQP, kQps, with(kSlow, {{"mixed-refs", "1"}})},
        // B-frames: placement, pyramid, direct modes, weighting, refinements.
        {"b3-fixed", FOREMAN, CQP, kQps, with(kB, {{"b-adapt", "0"}})},
        {"b3-adaptive", FOREMAN, CQP, kQps, kB},
        {"b3-pyramid", FOREMAN, CQP, kQps, with(kB, {{"b-pyramid", "1"}})},
        {"b3-direct-none", FOREMAN, CQP, kQps, with(kB, {{"direct", "none"}})},
        {"b3-direct-temporal", FOREMAN, CQP, kQps, with(kB, {{"direct", "temporal"}})},
        {"b3-direct-auto", FOREMAN, CQP, kQps, with(kB, {{"direct", "auto"}})},
        {"b3-weightb", FOREMAN, CQP, kQps, with(kB, {{"weightb", "1"}})},
        {"b3-bime", FOREMAN, CQP, kQps, with(kB, {{"bime", "1"}})},
        {"b3-subme6", FOREMAN, CQP, kQps, with(kB, {{"subme", "6"}})},
        {"b3-subme6-brdo", FOREMAN, CQP, kQps, with(kB, {{"subme", "6"}, {"b-rdo", "1"}})},
        {"b3-slow", FOREMAN, CQP, kQps,
         with(kSlow, with(kB, {{"b-rdo", "1"}, {"bime", "1"}, {"mixed-refs", "1"}, {"weightb", "1"}}))},
        {"people-b3", PEOPLE, CQP, kQps, kB},
        // The fade with fixed B-frames (the adaptive placement codes none there).
        {"fade-b3-fixed", FADE, CQP, kQps, with(kB, {{"b-adapt", "0"}})},
        {"fade-b3-fixed-weightb", FADE, CQP, kQps, with(kB, {{"b-adapt", "0"}, {"weightb", "1"}})},
        // Trellis quantisation (CABAC).
        {"slow-trellis1", FOREMAN, CQP, kQps, with(kSlow, {{"trellis", "1"}})},
        {"slow-trellis2", FOREMAN, CQP, kQps, with(kSlow, {{"trellis", "2"}})},
        {"defaults-trellis1", FOREMAN, CQP, kQps, {{"trellis", "1"}}},
        // Rate control.
        {"crf", FOREMAN, CRF, {18, 23, 28, 33}, {}},
        {"crf-b3", FOREMAN, CRF, {18, 23, 28, 33}, kB},
        {"abr", FOREMAN, ABR, {150, 300, 500, 800}, {}},
        {"abr-b3", FOREMAN, ABR, {150, 300, 500, 800}, kB},
        {"vbv", FOREMAN, VBV, {150, 300, 500, 800}, {{"keyint", "12"}}},
        {"vbv-b3", FOREMAN, VBV, {150, 300, 500, 800}, with(kB, {{"keyint", "12"}})},
        {"2pass", FOREMAN, TWOPASS, {150, 300, 500, 800}, {}},
        {"people-abr", PEOPLE, ABR, {100, 200, 400, 700}, {}},
    };
    return rows;
}

const row *find_row(const std::string &name) {
    for (const row &r : table())
        if (name == r.name)
            return &r;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Coding a row.

void quiet_log(void *, int, const char *, va_list) {}

// One pass over the clip; the bytes of its NAL units with start codes and its luma SSD against the
// clip, or an error.
struct pass_result {
    int64_t bytes = 0, ssd = 0;
    int frames = 0;
    std::string error;
};

pass_result code_clip(const clip &c, const row &r, int value, int pass, char *stats) {
    pass_result res;
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.i_fps_num = bench::kFps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    for (const auto &o : r.opts)
        if (ovix_param_parse(&p, o.first, o.second) != 0) {
            res.error = std::string("bad option ") + o.first + "=" + o.second;
            return res;
        }
    switch (r.mode) {
        case CQP:
            p.rc.i_rc_method = OVIX_RC_CQP;
            p.rc.i_qp_constant = value;
            break;
        case CRF:
            p.rc.i_rc_method = OVIX_RC_CRF;
            p.rc.f_rate_factor = (float)value;
            break;
        case VBV:
            p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = value;
            [[fallthrough]];
        case ABR:
        case TWOPASS:
            p.rc.i_rc_method = OVIX_RC_ABR;
            p.rc.i_bitrate = value;
            break;
    }
    if (pass) {
        p.rc.b_stat_write = pass == 1;
        p.rc.b_stat_read = pass == 2;
        p.rc.psz_stat_in = p.rc.psz_stat_out = stats;
    }
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h) {
        res.error = "ovix_encoder_open failed";
        return res;
    }
    const int n = c.frames();
    const bool ok = support::encode_clip(
        h, c.data.data(), c.width, c.height, n, [&](ovix_nal *nal, int i_nal, ovix_picture &out) {
            for (int i = 0; i < i_nal; i++)
                res.bytes += nal[i].i_payload + 4;
            res.ssd += bench::luma_ssd(out.img.plane[0], out.img.i_stride[0], c.frame((int)out.i_pts),
                                       c.width, c.height);
            res.frames++;
        });
    if (!ok)
        res.error = "ovix_encoder_encode failed";
    ovix_encoder_close(h);
    if (res.error.empty() && res.frames != n)
        res.error = "handed out " + std::to_string(res.frames) + " of " + std::to_string(n) + " frames";
    return res;
}

struct outcome {
    bench::point pt;
    std::string error;
};

outcome code_point(const row &r, int value) {
    const clip &c = clip_of(r.clip);
    pass_result res;
    if (r.mode == TWOPASS) {
        std::string stats = testing::TempDir() + "ovix_rdguard_" + std::to_string(getpid()) + "_" + r.name +
                            "_" + std::to_string(value) + ".log";
        res = code_clip(c, r, value, 1, stats.data());
        if (res.error.empty())
            res = code_clip(c, r, value, 2, stats.data());
        unlink(stats.c_str());
    } else {
        res = code_clip(c, r, value, 0, nullptr);
    }
    outcome o;
    o.error = res.error;
    if (res.error.empty())
        o.pt = bench::measured(res.bytes, res.ssd, res.frames, 1, c.width, c.height);
    return o;
}

using curve = std::array<bench::point, 4>;

// The BD-rate of test against ref, without the rounding noise of equal curves.
double bd_rate(const curve &ref, const curve &test) {
    const double bd = bench::bd_rate(ref.data(), test.data());
    return fabs(bd) < 1e-9 ? 0 : bd;
}

struct coded_row {
    curve points;
    std::string error;  // of the first point that failed
};

// Every row of the table coded once per process, the points shared out among threads.
const std::map<std::string, coded_row> &coded() {
    static const std::map<std::string, coded_row> result = [] {
        const std::vector<row> &rows = table();
        for (int id : {FOREMAN, PEOPLE, FADE})
            clip_of((clip_id)id);
        std::vector<outcome> outcomes(rows.size() * 4);
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t j; (j = next++) < outcomes.size();)
                outcomes[j] = code_point(rows[j / 4], rows[j / 4].values[j % 4]);
        };
        unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        if (const char *env = getenv("OVIX_RD_THREADS"))
            n = (unsigned)std::max(1, atoi(env));
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < n; t++)
            threads.emplace_back(work);
        for (std::thread &t : threads)
            t.join();
        std::map<std::string, coded_row> m;
        for (size_t i = 0; i < rows.size(); i++) {
            coded_row &cr = m[rows[i].name];
            for (int k = 0; k < 4; k++) {
                cr.points[k] = outcomes[4 * i + k].pt;
                if (cr.error.empty() && !outcomes[4 * i + k].error.empty())
                    cr.error = outcomes[4 * i + k].error;
            }
        }
        return m;
    }();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The baseline: one line per point, "row value kbps psnr".

struct baseline_row {
    std::array<int, 4> values{};
    curve points;
    int n = 0;
};

std::map<std::string, baseline_row> read_baseline() {
    std::map<std::string, baseline_row> m;
    std::ifstream in(test_data::path(kBaseline));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        std::string name;
        int value;
        double kbps, psnr;
        if (!(f >> name >> value >> kbps >> psnr))
            continue;
        baseline_row &b = m[name];
        if (b.n < 4) {
            b.values[b.n] = value;
            b.points[b.n].kbps = kbps;
            b.points[b.n].psnr = psnr;
            b.points[b.n].ok = true;
        }
        b.n++;
    }
    return m;
}

// How far the rate ended from the row's target, as a fraction of the target.
double miss(const row &r, int k, const bench::point &p) {
    return fabs(p.kbps / r.values[k] - 1);
}

bool has_target(const row &r) {
    return r.mode == ABR || r.mode == VBV || r.mode == TWOPASS;
}

std::string figures(const row &r, const curve &c) {
    std::ostringstream s;
    char buf[96];
    for (int k = 0; k < 4; k++) {
        snprintf(buf, sizeof buf, "%s %d: %.2f kb/s %.3f dB%s", kModeNames[r.mode], r.values[k], c[k].kbps,
                 c[k].psnr, k < 3 ? "; " : "");
        s << buf;
    }
    return s.str();
}

// With OVIX_RD_BASELINE_WRITE set, the baseline is rewritten from this build before any test runs,
// and every row is printed beside its old figures with its BD-rate against them.
class baseline_writer : public testing::Environment {
public:
    void SetUp() override {
        if (!getenv("OVIX_RD_BASELINE_WRITE"))
            return;
        const auto old = read_baseline();
        std::ofstream out(test_data::path(kBaseline));
        out << "# Rate-distortion baseline of tests/test_rdguard.cpp, written by scripts/rd_baseline.sh:\n"
               "# row, QP / rate factor / target kbit/s, kbit/s at 25 frames per second, luma PSNR in dB.\n";
        char buf[160];
        for (const row &r : table()) {
            const coded_row &cr = coded().at(r.name);
            if (!cr.error.empty()) {
                ADD_FAILURE() << r.name << ": " << cr.error;
                continue;
            }
            for (int k = 0; k < 4; k++) {
                snprintf(buf, sizeof buf, "%s %d %.3f %.4f\n", r.name, r.values[k], cr.points[k].kbps,
                         cr.points[k].psnr);
                out << buf;
            }
            auto it = old.find(r.name);
            printf("%-22s %s\n", r.name, figures(r, cr.points).c_str());
            if (it != old.end() && it->second.n == 4 && it->second.values == r.values) {
                printf("%-22s was %s\n%-22s BD-rate against it %+.2f%%\n", "",
                       figures(r, it->second.points).c_str(), "", bd_rate(it->second.points, cr.points));
            } else {
                printf("%-22s new row\n", "");
            }
        }
    }
};
const auto *const writer = testing::AddGlobalTestEnvironment(new baseline_writer);

TEST(RdGuard, BaselineHoldsEveryRowOfTheTable) {
    const auto base = read_baseline();
    ASSERT_FALSE(base.empty()) << "can't read " << test_data::path(kBaseline)
                               << "; scripts/rd_baseline.sh writes it";
    for (const row &r : table()) {
        auto it = base.find(r.name);
        if (it == base.end()) {
            ADD_FAILURE() << "row " << r.name << " has no baseline; scripts/rd_baseline.sh writes it";
            continue;
        }
        EXPECT_EQ(it->second.n, 4) << "row " << r.name;
        EXPECT_TRUE(it->second.values == r.values)
            << "row " << r.name << ": the baseline was made at other values";
    }
    for (const auto &b : base)
        EXPECT_NE(find_row(b.first), nullptr)
            << "the baseline holds row " << b.first << ", which the table lacks";
}

class RdGuard : public testing::TestWithParam<std::string> {};

TEST_P(RdGuard, RowKeepsItsRateDistortion) {
    const row &r = *find_row(GetParam());
    const coded_row &cr = coded().at(r.name);
    ASSERT_EQ(cr.error, "") << r.name;
    const auto base = read_baseline();
    auto it = base.find(r.name);
    if (it == base.end() || it->second.n != 4 || it->second.values != r.values)
        GTEST_SKIP() << "no baseline for " << r.name << " (RdGuard.BaselineHoldsEveryRowOfTheTable fails)";
    const curve &was = it->second.points;
    const double bd = bd_rate(was, cr.points);
    printf("%s: %+.2f%% BD-rate against the baseline\n", r.name, bd);
    EXPECT_TRUE(bd <= kMargin) << "row " << r.name << " loses " << bd
                               << "% BD-rate against the baseline (at most " << kMargin
                               << "%)\n  now: " << figures(r, cr.points) << "\n  was: " << figures(r, was);
    if (!has_target(r))
        return;
    for (int k = 0; k < 4; k++) {
        EXPECT_LE(miss(r, k, cr.points[k]), miss(r, k, was[k]) + kMissMargin)
            << "row " << r.name << " at " << r.values[k] << " kbit/s ends at " << cr.points[k].kbps
            << " kbit/s, was " << was[k].kbps << " kbit/s";
    }
}

// A switch that exists to gain compression, and the row without it: the BD-rate of the row with
// it against the row without may be at most `tolerance` percent.
struct property {
    const char *with, *without;
    double tolerance;
    const char *why;
};

const property kProperties[] = {
    {"slow", "slow-no-8x8dct", 0, "foreman's smooth face and wall: wide transforms pay"},
    {"people-slow", "people-slow-no-8x8dct", 0, "the smooth table and faces of people"},
    {"slow", "slow-no-p4x4", 0, "the hand and the moving face of foreman split below 8x8"},
    {"people-slow", "people-slow-no-p4x4", 0.2,
     "nine frames of people barely move: small blocks have little to gain there"},
    {"slow", "slow-no-partitions", 0, "every partition size against 16x16 alone"},
    {"slow-mixed-refs", "slow-ref1", 0, "the shaking camera returns to earlier views"},
    {"slow", "slow-ref1", 0, "three references without mixing them per block"},
    {"b3-adaptive", "defaults", 0, "B-frames on foreman's pan"},
    {"b3-adaptive", "b3-fixed", 0, "B-frames placed where the pan slows, P-frames where it turns"},
    {"people-b3", "people-defaults", 0.3, "nine frames of people give only two short B-runs"},
    {"b3-subme6-brdo", "b3-subme6", 0, "rate-distortion decision in B-frames"},
    {"b3-bime", "b3-adaptive", 0.2, "joint refinement moves each bi vector by a quarter pel at most"},
    {"fade-b3-fixed-weightb", "fade-b3-fixed", 0,
     "a linear fade is what distance-weighted bi-prediction predicts"},
    {"slow-trellis1", "slow", 0, "trellis on the final encode"},
    {"slow-trellis2", "slow", 0, "trellis in every decision too"},
    {"defaults-trellis1", "defaults", 0, "trellis at the default analysis"},
    {"subme7", "subme6", 0, "rate-distortion refinement of the chosen modes and vectors"},
    {"subme6", "defaults", 0, "rate-distortion mode decision over subme 5"},
    {"defaults", "subme4", 0, "more quarter-pel iterations"},
    {"defaults", "defaults-cavlc", 0, "CABAC over CAVLC"},
    {"slow", "slow-cavlc", 0, "CABAC over CAVLC at the slow setting"},
    {"b3-adaptive", "b3-direct-none", 0, "spatial direct prediction on the pan"},
    {"b3-direct-temporal", "b3-direct-none", 0, "temporal direct prediction on the pan"},
};

void PrintTo(const property &p, std::ostream *os) {
    *os << p.with << " over " << p.without;
}

class FeatureGain : public testing::TestWithParam<property> {};

TEST_P(FeatureGain, SwitchGainsCompression) {
    const property &p = GetParam();
    ASSERT_NE(find_row(p.with), nullptr) << p.with;
    ASSERT_NE(find_row(p.without), nullptr) << p.without;
    const coded_row &w = coded().at(p.with), &wo = coded().at(p.without);
    ASSERT_EQ(w.error, "") << p.with;
    ASSERT_EQ(wo.error, "") << p.without;
    const double bd = bd_rate(wo.points, w.points);
    printf("%s against %s: %+.2f%% BD-rate (at most %+.2f%%: %s)\n", p.with, p.without, bd, p.tolerance,
           p.why);
    EXPECT_TRUE(bd <= p.tolerance) << p.with << " against " << p.without << ": " << bd
                                   << "% BD-rate, more than " << p.tolerance << "% (" << p.why
                                   << ")\n  with: " << figures(*find_row(p.with), w.points)
                                   << "\n  without: " << figures(*find_row(p.without), wo.points);
}

std::string property_name(const testing::TestParamInfo<property> &info) {
    std::string s = std::string(info.param.with) + "_over_" + info.param.without;
    for (char &ch : s)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Clips, FeatureGain, testing::ValuesIn(kProperties), property_name);

std::vector<std::string> row_names() {
    std::vector<std::string> names;
    for (const row &r : table())
        names.push_back(r.name);
    return names;
}

std::string param_name(const testing::TestParamInfo<std::string> &info) {
    std::string s = info.param;
    for (char &ch : s)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, RdGuard, testing::ValuesIn(row_names()), param_name);

}  // namespace
