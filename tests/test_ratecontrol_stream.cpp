// Rate control end to end through the public calls, on the clips and on longer synthetic pans
// with a cut: average bitrate and two passes on target, CRF ordered by its rate factor, the VBV
// buffer simulated here from the frame sizes, row QPs under VBV, zones, adaptive quantisation,
// damaged statistics files and rate equations; and a table of rate-controlled configurations
// whose streams the independent decoders must decode to the encoder's reconstruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ovix.h"
#include "tests/data.h"
#include "tests/decoders/harness.h"
#include "tests/support/clip.h"
#include "tests/support/decoded.h"
#include "tests/support/log.h"
#include "tests/support/stream.h"

namespace {

const auto *const clips_needed =
    test_data::require({{"foreman_352x288_30f.yuv", 0, 0}, {"people_320x192_9f.yuv", 0, 0}});

// ---------------------------------------------------------------------------------------------
// Clips: tight I420 frames.

using support::clip;

// A clip of the test data played forward, then backward, and so on, for n frames.
clip file_clip(const char *file, int width, int height, int n) {
    const clip all = support::file_clip(file, width, height);
    clip c{file, width, height, {}};
    const int have = all.frames();
    for (int i = 0; i < n && have > 0; i++) {
        const int k = (i / have) % 2 ? have - 1 - i % have : i % have;
        c.data.insert(c.data.end(), all.frame(k), all.frame(k) + c.frame_size());
    }
    return c;
}

clip foreman(int n) {
    return file_clip("foreman_352x288_30f.yuv", 352, 288, n);
}

// The w x h window at (x, y) of every frame (x, y, w and h even).
clip crop(const clip &c, int x, int y, int w, int h) {
    clip out{c.name + " " + std::to_string(w) + "x" + std::to_string(h), w, h, {}};
    for (int n = 0; n < c.frames(); n++) {
        const uint8_t *f = c.frame(n);
        for (int p = 0; p < 3; p++) {
            const int s = p ? 2 : 1, sw = c.width / s;
            const uint8_t *plane = f + (p == 0   ? 0
                                        : p == 1 ? c.width * c.height
                                                 : c.width * c.height * 5 / 4);
            for (int j = 0; j < h / s; j++) {
                const uint8_t *row = plane + (size_t)(y / s + j) * sw + x / s;
                out.data.insert(out.data.end(), row, row + w / s);
            }
        }
    }
    return out;
}
clip people(int n) {
    return file_clip("people_320x192_9f.yuv", 320, 192, n);
}

// A slow pan over a texture of blobs and fine noise, cut at frame `cut` to another texture of a
// little more detail: a new scene whose rate the control has to find again.
clip pan(int width, int height, int frames, int cut) {
    clip c{"pan " + std::to_string(width) + "x" + std::to_string(height), width, height, {}};
    c.data.resize(c.frame_size() * frames);
    const int tw = width + frames, th = height + frames / 2;
    std::vector<uint8_t> tex[2];
    for (int t = 0; t < 2; t++) {
        std::mt19937 rng(1234u + t);
        tex[t].resize((size_t)tw * th);
        const double f = t ? 0.08 : 0.07;
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) {
                const double v = 128 + 60 * sin(x * f) * cos(y * f * 1.3) + 30 * sin((x + y) * f * 0.5);
                tex[t][(size_t)y * tw + x] =
                    (uint8_t)std::clamp((int)v + (int)(rng() % (t ? 11 : 10)), 0, 255);
            }
    }
    for (int i = 0; i < frames; i++) {
        const std::vector<uint8_t> &t = tex[i >= cut];
        uint8_t *y = c.data.data() + i * c.frame_size();
        for (int j = 0; j < height; j++)
            memcpy(y + (size_t)j * width, &t[(size_t)(j + i / 2) * tw + i], (size_t)width);
        uint8_t *u = y + width * height;
        for (int j = 0; j < height / 2; j++)
            for (int k = 0; k < width / 2; k++) {
                u[j * (width / 2) + k] = t[(size_t)(2 * j + i / 2) * tw + 2 * k + i] / 2 + 64;
                u[(width / 2) * (height / 2) + j * (width / 2) + k] =
                    192 - t[(size_t)(2 * j + i / 2) * tw + 2 * k + i] / 2;
            }
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Encoding through the public calls.

struct encoding {
    std::string error;  // empty when the encoder took every call
    std::vector<uint8_t> stream;
    std::vector<uint8_t> dump;
    std::vector<int64_t> bits;  // per frame in coding order (the order of the output calls)
    std::vector<int> qp;        // the frame QP of each, as the output picture gives it
    std::vector<int> type;
    std::vector<log_line> log;
    double fps = 25;

    double kbps() const {
        int64_t sum = 0;
        for (int64_t b : bits)
            sum += b;
        return bits.empty() ? 0 : sum * fps / bits.size() / 1000.0;
    }
    std::string text(int level) const {
        std::string out;
        for (const auto &l : log)
            if (l.level == level)
                out += l.text;
        return out;
    }
    // The per-frame debug lines' mean macroblock QPs.
    std::vector<double> mb_qp() const {
        std::vector<double> out;
        for (const auto &l : log) {
            double q;
            if (l.text.rfind("frame=", 0) == 0 && sscanf(l.text.c_str(), "frame=%*d QP=%lf", &q) == 1)
                out.push_back(q);
        }
        return out;
    }
};

using support::append_nals;
using support::temp_path;

using options = std::vector<std::pair<const char *, std::string>>;

// The defaults with the options applied, for the clip; CAVLC so that either decoder can check it.
ovix_param make_param(const clip &c, const options &opts) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.b_cabac = 0;
    p.i_threads = 1;
    p.i_log_level = OVIX_LOG_DEBUG;
    for (const auto &o : opts) {
        // Texts point into the options, which outlive the encoder (parsing would copy them).
        char *text = const_cast<char *>(o.second.c_str());
        if (!strcmp(o.first, "stats"))
            p.rc.psz_stat_in = p.rc.psz_stat_out = text;
        else if (!strcmp(o.first, "rceq"))
            p.rc.psz_rc_eq = text;
        else if (!strcmp(o.first, "zones"))
            p.rc.psz_zones = text;
        else
            EXPECT_EQ(ovix_param_parse(&p, o.first, o.second.c_str()), 0) << o.first << "=" << o.second;
    }
    return p;
}

encoding encode(const clip &c, const options &opts, bool with_dump = false) {
    encoding e;
    log_sink sink;
    ovix_param param = make_param(c, opts);
    param.pf_log = capture_log;
    param.p_log_private = &sink;
    std::string dump_name = with_dump ? temp_path("dump.yuv") : "";
    param.psz_dump_yuv = with_dump ? dump_name.data() : nullptr;
    e.fps = param.i_fps_num > 0 && param.i_fps_den > 0 ? (double)param.i_fps_num / param.i_fps_den : 25;
    ovix_encoder *h = ovix_encoder_open(&param);
    if (!h) {
        e.error = "ovix_encoder_open failed";
        e.log = sink.lines;
        return e;
    }
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    ovix_encoder_headers(h, &nal, &i_nal);
    append_nals(e.stream, nal, i_nal);
    ovix_picture in, out;
    memset(&in, 0, sizeof in);
    in.img.i_csp = OVIX_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = c.width;
    in.img.i_stride[1] = in.img.i_stride[2] = c.width / 2;
    auto call = [&](ovix_picture *pic) {
        memset(&out, 0, sizeof out);
        if (ovix_encoder_encode(h, &nal, &i_nal, pic, &out) < 0) {
            e.error = "ovix_encoder_encode failed";
            return false;
        }
        if (i_nal <= 0)
            return false;
        int64_t bytes = 0;
        for (int i = 0; i < i_nal; i++)
            bytes += nal[i].i_payload;
        append_nals(e.stream, nal, i_nal);
        e.bits.push_back(8 * bytes);
        e.qp.push_back(out.i_qpplus1 - 1);
        e.type.push_back(out.i_type);
        return true;
    };
    for (int n = 0; n < c.frames() && e.error.empty(); n++) {
        uint8_t *y = const_cast<uint8_t *>(c.frame(n));
        in.img.plane[0] = y;
        in.img.plane[1] = y + c.width * c.height;
        in.img.plane[2] = in.img.plane[1] + c.width * c.height / 4;
        in.i_type = OVIX_TYPE_AUTO;
        in.i_qpplus1 = 0;
        in.i_pts = n;
        call(&in);
    }
    while (e.error.empty() && call(nullptr)) {
    }
    ovix_encoder_close(h);
    e.log = sink.lines;
    if (with_dump) {
        e.dump = decoders::read_file(dump_name);
        unlink(dump_name.c_str());
    }
    if (e.error.empty() && (int)e.bits.size() != c.frames())
        e.error = std::to_string(e.bits.size()) + " frames of " + std::to_string(c.frames());
    return e;
}

// PSNR of the whole dump against the clip (frames come out in input order here: no B-frames).
double global_psnr(const clip &c, const encoding &e) {
    double ssd = 0;
    for (size_t i = 0; i < e.dump.size() && i < c.data.size(); i++) {
        const int d = e.dump[i] - c.data[i];
        ssd += d * d;
    }
    return 10 * log10(255.0 * 255.0 * (double)c.data.size() / std::max(ssd, 1.0));
}

// The VBV buffer as a decoder sees it, from the frame sizes: it starts at init x size, loses each
// frame and gains maxrate / fps after it, up to its size. The lowest fill before a frame is taken.
struct vbv_run {
    double lowest;  // the lowest fill left after taking a frame (negative: underflow)
    int first_underflow = -1;
};

vbv_run simulate_vbv(const encoding &e, double maxrate_kbit, double size_kbit, double init = 0.9) {
    const double size = size_kbit * 1000, rate = maxrate_kbit * 1000 / e.fps;
    double fill = init * size;
    vbv_run r{fill};
    for (size_t i = 0; i < e.bits.size(); i++) {
        fill -= (double)e.bits[i];
        if (fill < r.lowest)
            r.lowest = fill;
        if (fill < 0 && r.first_underflow < 0)
            r.first_underflow = (int)i;
        fill = std::min(size, std::max(fill, 0.0) + rate);
    }
    return r;
}

std::string kbit(int v) {
    return std::to_string(v);
}

// ---------------------------------------------------------------------------------------------
// Average bitrate

struct abr_case {
    const char *what;
    clip (*make)();
    int bitrate;
    int bframes;
    int threads;
    double tolerance;  // of the bitrate, as a fraction of the target
};

// Long enough for the rate to settle after the first frames' guesses and after the cut.
clip foreman150() {
    return foreman(150);
}
clip pan240() {
    return pan(160, 96, 240, 120);
}

// The targets lie inside what the streams of the clips can reach between the QP limits (the pan's
// P frames cost no more than about 230 kbit/s even at the lowest QP, and with B-frames the whole
// pan about 140 kbit/s). On the pan the B-frames are nearly free, and the rate model, which counts
// a B-frame's bits as a P frame's divided by the P/B factor, settles below the target: a wider
// tolerance there.
TEST(AverageBitrate, LandsWithinItsToleranceOfTheTarget) {
    const abr_case cases[] = {
        {"foreman low", foreman150, 400, 0, 1, 0.05},
        {"foreman middle bframes", foreman150, 800, 2, 1, 0.05},
        {"foreman high", foreman150, 1400, 0, 1, 0.05},
        {"foreman low bframes t4", foreman150, 400, 2, 4, 0.05},
        {"foreman high t4", foreman150, 1400, 0, 4, 0.05},
        {"pan low", pan240, 150, 0, 1, 0.05},
        {"pan middle t4", pan240, 180, 0, 4, 0.05},
        {"pan high bframes", pan240, 130, 2, 1, 0.08},
    };
    for (const abr_case &k : cases) {
        SCOPED_TRACE(k.what);
        const clip c = k.make();
        const encoding e = encode(c, {{"bitrate", kbit(k.bitrate)},
                                      {"bframes", std::to_string(k.bframes)},
                                      {"threads", std::to_string(k.threads)}});
        ASSERT_EQ(e.error, "");
        EXPECT_NEAR(e.kbps() / k.bitrate, 1.0, k.tolerance) << e.kbps() << " kbit/s";
        EXPECT_EQ(e.text(OVIX_LOG_ERROR), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Two passes

TEST(TwoPass, SecondPassLandsWithinTwoPercentAndNoWorseThanOnePass) {
    for (const auto &src : {std::make_pair(foreman(60), 1500), std::make_pair(pan(160, 96, 120, 60), 250)}) {
        const clip &c = src.first;
        SCOPED_TRACE(c.name);
        // The second pass aims at what the one-pass encode really spent, so that both compare
        // at the same rate.
        const encoding one = encode(c, {{"bitrate", kbit(src.second)}}, true);
        ASSERT_EQ(one.error, "");
        const int target = (int)lround(one.kbps());
        const std::string stats = temp_path("2pass.log");
        const encoding first = encode(c, {{"bitrate", kbit(target)}, {"pass", "1"}, {"stats", stats}});
        ASSERT_EQ(first.error, "");
        std::ifstream in(stats);
        std::string line;
        ASSERT_TRUE((bool)std::getline(in, line)) << "the first pass wrote no statistics file";
        EXPECT_EQ(line.rfind("#options: ", 0), 0u);
        int lines = 0;
        while (std::getline(in, line))
            lines += line.rfind("in:", 0) == 0;
        EXPECT_EQ(lines, c.frames());

        const encoding second = encode(c, {{"bitrate", kbit(target)}, {"pass", "2"}, {"stats", stats}}, true);
        ASSERT_EQ(second.error, "");
        EXPECT_EQ(second.text(OVIX_LOG_ERROR), "");
        EXPECT_NEAR(second.kbps() / target, 1.0, 0.02) << second.kbps() << " kbit/s for " << target;
        EXPECT_GE(global_psnr(c, second), global_psnr(c, one))
            << "one pass: " << one.kbps() << " kbit/s, second pass: " << second.kbps() << " kbit/s";
        unlink(stats.c_str());
    }
}

TEST(TwoPass, SecondPassChecksTheFirstPassSettings) {
    const clip c = foreman(8);
    const std::string stats = temp_path("2pass.log");
    ASSERT_EQ(encode(c, {{"bitrate", "1000"}, {"pass", "1"}, {"stats", stats}, {"keyint", "4"}}).error, "");

    const encoding bframes =
        encode(c, {{"bitrate", "1000"}, {"pass", "2"}, {"stats", stats}, {"bframes", "2"}, {"keyint", "4"}});
    EXPECT_EQ(bframes.error, "ovix_encoder_open failed");
    EXPECT_EQ(bframes.text(OVIX_LOG_ERROR), "different number of B-frames than 1st pass (2 vs 0)\n");

    const encoding keyint =
        encode(c, {{"bitrate", "1000"}, {"pass", "2"}, {"stats", stats}, {"keyint", "5"}});
    EXPECT_EQ(keyint.error, "");
    EXPECT_NE(keyint.text(OVIX_LOG_WARNING).find("different keyint than 1st pass (5 vs 4)\n"),
              std::string::npos);

    // Statistics of another picture size.
    const encoding size =
        encode(people(8), {{"bitrate", "1000"}, {"pass", "2"}, {"stats", stats}, {"keyint", "4"}});
    EXPECT_EQ(size.error, "ovix_encoder_open failed");
    EXPECT_EQ(size.text(OVIX_LOG_ERROR), "different picture size than 1st pass (320x192 vs 352x288)\n");

    // A target below what the frames' headers alone take.
    const encoding low = encode(c, {{"bitrate", "1"}, {"pass", "2"}, {"stats", stats}, {"keyint", "4"}});
    EXPECT_EQ(low.error, "ovix_encoder_open failed");
    EXPECT_EQ(low.text(OVIX_LOG_ERROR).rfind("requested bitrate is too low. estimated minimum is ", 0), 0u);
    unlink(stats.c_str());
}

// The QPs that rate control plans go past the coded range, and the first pass writes them so:
// B-frames above P-frames at QP 51, zones with bitrate factors at either end. The second pass
// reads every one of them back.
TEST(TwoPass, SecondPassReadsTheQpsOutsideTheCodedRangeThatItsFirstPassWrote) {
    const clip c = foreman(6);
    const struct {
        const char *what;
        options first;
        const char *qp;  // one that the first pass writes
    } cases[] = {
        {"B-frames after QP 51", {{"bitrate", "1"}, {"bframes", "2"}, {"b-adapt", "0"}}, "q:53.27"},
        {"zone above QP 51", {{"qp", "51"}, {"zones", "0,9,b=0.25"}}, "q:63.00"},
        {"zone below QP 0", {{"qp", "2"}, {"zones", "0,9,b=40"}}, "q:-29.93"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string stats = temp_path("range.log");
        options first = k.first;
        first.push_back({"pass", "1"});
        first.push_back({"stats", stats});
        ASSERT_EQ(encode(c, first).error, "");
        std::ifstream in(stats);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(std::string(k.qp) + " "), std::string::npos) << text;
        options second = {{"bitrate", "100"}, {"pass", "2"}, {"stats", stats}};
        for (const auto &o : k.first)
            if (!strcmp(o.first, "bframes") || !strcmp(o.first, "b-adapt"))
                second.push_back(o);
        const encoding e = encode(c, second);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.text(OVIX_LOG_ERROR), "");
        EXPECT_EQ((int)e.bits.size(), c.frames());
        unlink(stats.c_str());
    }
}

// A first pass's statistics of 8 frames, damaged one way at a time.
TEST(TwoPass, DamagedStatisticsFailTheOpenWithTheirMessage) {
    const clip c = foreman(8);
    const std::string stats = temp_path("good.log");
    ASSERT_EQ(encode(c, {{"bitrate", "1000"}, {"pass", "1"}, {"stats", stats}}).error, "");
    std::ifstream in(stats);
    std::string options_line, first, rest, line;
    std::getline(in, options_line);
    std::getline(in, first);
    while (std::getline(in, line))
        rest += line + "\n";
    const std::string head = options_line + "\n";
    auto replace = [&](std::string from, std::string to) {
        std::string l = first;
        const size_t at = l.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in " << l;
        return at == std::string::npos ? l : l.replace(at, from.size(), to);
    };
    const std::string damaged = "statistics are damaged at line 0, parser out=";
    const struct {
        const char *what;
        std::string text;
        std::string error;  // the start of the error log
    } cases[] = {
        {"truncated line", head + first.substr(0, first.find("itex")) + ";\n" + rest, damaged},
        {"missing field", head + replace("ptex:", "xx:") + "\n" + rest, damaged},
        {"NaN QP", head + replace("q:", "q:nan ") + "\n" + rest, damaged},
        {"negative bits", head + replace("itex:", "itex:-") + "\n" + rest, damaged},
        {"more macroblocks than the picture", head + replace("imb:", "imb:9") + "\n" + rest, damaged},
        {"bad frame number", head + replace("in:0", "in:99") + "\n" + rest,
         "bad frame number (99) at stats line 0\n"},
        {"no lines", head, "empty stats file\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = temp_path("damaged.log");
        std::ofstream(name) << k.text;
        const encoding e = encode(c, {{"bitrate", "1000"}, {"pass", "2"}, {"stats", name}});
        EXPECT_EQ(e.error, "ovix_encoder_open failed");
        EXPECT_EQ(e.text(OVIX_LOG_ERROR).rfind(k.error, 0), 0u) << e.text(OVIX_LOG_ERROR);
        unlink(name.c_str());
    }
    unlink(stats.c_str());
}

// ---------------------------------------------------------------------------------------------
// Constant rate factor

TEST(ConstantRateFactor, LowerRateFactorNeverGivesFewerBits) {
    for (const auto &src : {std::make_pair(foreman(30), 1), std::make_pair(pan(192, 128, 60, 30), 4)}) {
        SCOPED_TRACE(src.first.name);
        double last = 0;
        for (const char *crf : {"38", "32", "27", "23", "18.5", "14"}) {
            const encoding e = encode(src.first, {{"crf", crf}, {"threads", std::to_string(src.second)}});
            ASSERT_EQ(e.error, "");
            EXPECT_GE(e.kbps(), last) << "crf " << crf;
            last = e.kbps();
        }
    }
}

TEST(ConstantRateFactor, WithVbvTheBufferNeverUnderflows) {
    const clip c = foreman(60);
    const encoding free = encode(c, {{"crf", "16"}});
    ASSERT_EQ(free.error, "");
    // The buffer is well below what the rate factor alone would spend.
    const int maxrate = (int)(free.kbps() / 3);
    const encoding e =
        encode(c, {{"crf", "16"}, {"vbv-maxrate", kbit(maxrate)}, {"vbv-bufsize", kbit(maxrate)}});
    ASSERT_EQ(e.error, "");
    const vbv_run r = simulate_vbv(e, maxrate, maxrate);
    EXPECT_EQ(r.first_underflow, -1) << "lowest fill " << r.lowest;
    EXPECT_LT(e.kbps(), free.kbps() / 2) << "the buffer did not hold the rate factor back";
    EXPECT_EQ(e.text(OVIX_LOG_WARNING).find("VBV underflow"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// VBV

TEST(Vbv, OneSecondBufferAtTheBitrateNeverUnderflows) {
    const struct {
        clip c;
        int bitrate;
        int threads;
    } cases[] = {
        {foreman(60), 1200, 1},           {foreman(60), 2500, 4},           {people(30), 800, 1},
        {pan(192, 128, 120, 60), 300, 1}, {pan(192, 128, 120, 60), 300, 4},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.c.name + " at " + kbit(k.bitrate) + " with " + std::to_string(k.threads) + " threads");
        const encoding e = encode(k.c, {{"bitrate", kbit(k.bitrate)},
                                        {"vbv-maxrate", kbit(k.bitrate)},
                                        {"vbv-bufsize", kbit(k.bitrate)},
                                        {"threads", std::to_string(k.threads)}});
        ASSERT_EQ(e.error, "");
        const vbv_run r = simulate_vbv(e, k.bitrate, k.bitrate);
        EXPECT_EQ(r.first_underflow, -1) << "lowest fill " << r.lowest;
        EXPECT_EQ(e.text(OVIX_LOG_WARNING).find("VBV underflow"), std::string::npos);
    }
}

// The statistics line's QP is the mean of the rows' QPs; the output picture's is the frame's.
std::vector<double> stats_qps(const std::string &path) {
    std::vector<double> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        double q;
        if (sscanf(line.c_str(), "in:%*d out:%*d type:%*c q:%lf", &q) == 1)
            out.push_back(q);
    }
    return out;
}

TEST(Vbv, RowsOfAFrameThatOvershootsGetHigherQps) {
    // From frame 20 on the lower half carries a fine checkerboard that the half-resolution cost
    // estimate averages away: those frames start on plan and then overshoot it row by row.
    clip c = pan(192, 128, 30, 30);
    for (int i = 20; i < c.frames(); i++) {
        uint8_t *y = const_cast<uint8_t *>(c.frame(i));
        for (int j = c.height / 2; j < c.height; j++)
            for (int x = 0; x < c.width; x++)
                y[j * c.width + x] =
                    (uint8_t)std::clamp(y[j * c.width + x] + ((x + j) & 1 ? 40 : -40), 0, 255);
    }
    const std::string stats = temp_path("rows.log");
    const encoding e = encode(c, {{"bitrate", "250"},
                                  {"vbv-maxrate", "250"},
                                  {"vbv-bufsize", "30"},
                                  {"aq-mode", "0"},
                                  {"pass", "1"},
                                  {"stats", stats}});
    ASSERT_EQ(e.error, "");
    const std::vector<double> rows = stats_qps(stats);
    ASSERT_EQ(rows.size(), e.qp.size());
    // The first row keeps the unrounded frame QP, so only a mean above the rounding is a raise.
    EXPECT_GT(rows[20], e.qp[20] + 1.0) << "the first frame with the checkerboard kept its QP in every row";
    EXPECT_EQ(e.text(OVIX_LOG_ERROR), "");

    // Without a VBV every row keeps the frame's QP.
    const encoding free = encode(c, {{"bitrate", "250"}, {"aq-mode", "0"}, {"pass", "1"}, {"stats", stats}});
    ASSERT_EQ(free.error, "");
    const std::vector<double> same = stats_qps(stats);
    ASSERT_EQ(same.size(), free.qp.size());
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_NEAR(same[i], free.qp[i], 0.5) << "frame " << i;
    unlink(stats.c_str());
}

// ---------------------------------------------------------------------------------------------
// Zones and adaptive quantisation

double mean(const std::vector<int> &v, int from, int to) {
    double s = 0;
    for (int i = from; i <= to; i++)
        s += v[i];
    return s / (to - from + 1);
}

TEST(Zones, ChangeTheQpOrTheRateFactorOfTheirFrames) {
    const clip c = foreman(30);
    const options base = {{"crf", "26"}, {"aq-mode", "0"}};
    const encoding plain = encode(c, base);
    ASSERT_EQ(plain.error, "");

    // A forced QP is reached within the QP step limit and then held.
    options forced = base;
    forced.push_back({"zones", "10,24,q=34"});
    const encoding q = encode(c, forced);
    ASSERT_EQ(q.error, "");
    for (int i = 13; i <= 24; i++)
        EXPECT_EQ(q.qp[i], 34) << "frame " << i;
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(q.qp[i], plain.qp[i]) << "frame " << i;

    // A bitrate factor of 2 halves the qscale: six QPs lower, once the step limit lets it.
    options factor = base;
    factor.push_back({"zones", "10,24,b=2"});
    const encoding b = encode(c, factor);
    ASSERT_EQ(b.error, "");
    EXPECT_NEAR(mean(plain.qp, 13, 24) - mean(b.qp, 13, 24), 6.0, 1.0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(b.qp[i], plain.qp[i]) << "frame " << i;

    // Constant QP: a zone's QP stands in for the P frames' QP, the I frame (the first) 2 lower
    // (30 - 6 log2 1.3 rounds to 28); each output picture carries its own frame's QP, also when
    // frame threads hand it out later.
    for (const char *threads : {"1", "4"}) {
        const encoding cqp =
            encode(c, {{"qp", "30"}, {"ipratio", "1.3"}, {"zones", "5,9,q=40"}, {"threads", threads}});
        ASSERT_EQ(cqp.error, "");
        for (int i = 0; i < 30; i++)
            EXPECT_EQ(cqp.qp[i], (i >= 5 && i <= 9 ? 40 : 30) - (i == 0 ? 2 : 0))
                << "frame " << i << ", threads " << threads;
    }
}

TEST(AdaptiveQuant, BothModesMoveTheMacroblockQpsUnderCrfAndAbr) {
    const clip c = foreman(10);
    for (const char *mode : {"1", "2"})
        for (const options &rc : {options{{"crf", "24"}}, options{{"bitrate", "1500"}}}) {
            SCOPED_TRACE(std::string("aq-mode ") + mode + " " + rc[0].first);
            options opts = rc;
            opts.push_back({"aq-mode", mode});
            const encoding e = encode(c, opts);
            ASSERT_EQ(e.error, "");
            const std::vector<double> mb = e.mb_qp();
            ASSERT_EQ(mb.size(), e.qp.size());
            int moved = 0;
            for (size_t i = 0; i < mb.size(); i++)
                moved += std::fabs(mb[i] - e.qp[i]) > 0.01;
            EXPECT_GT(moved, 0) << "every macroblock kept the frame QP";
        }
}

// ---------------------------------------------------------------------------------------------
// Damaged rate equations

TEST(RateEquation, DamagedEquationsFailTheOpenOrLeaveAValidEncode) {
    const clip c = foreman(4);
    const struct {
        const char *rceq;
        bool opens;
    } cases[] = {
        {"foo(", false},        {"", false},     {"(((((", false},
        {"-1", false},          {"1/0", false},  {"foo(1)+1", true},
        {"tex^0.6)", true},     {"2*zz", false}, {"max(blurCplx,1e9", false},
        {"blurCplx^0.4", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rceq);
        testing::internal::CaptureStderr();
        const encoding abr = encode(c, {{"bitrate", "1000"}, {"rceq", k.rceq}});
        const encoding crf = encode(c, {{"crf", "23"}, {"rceq", k.rceq}});
        testing::internal::GetCapturedStderr();
        for (const encoding *e : {&abr, &crf}) {
            if (k.opens) {
                EXPECT_EQ(e->error, "");
                for (int qp : e->qp)
                    EXPECT_TRUE(qp >= 10 && qp <= 51) << qp;
            } else {
                EXPECT_EQ(e->error, "ovix_encoder_open failed");
                EXPECT_EQ(e->text(OVIX_LOG_ERROR),
                          "rate equation \"" + std::string(k.rceq) + "\" gives no usable value\n");
            }
        }
    }
    // Thousands of parentheses do not exhaust the stack.
    testing::internal::CaptureStderr();
    const encoding deep = encode(c, {{"bitrate", "1000"}, {"rceq", std::string(20000, '(') + "1"}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(deep.error, "ovix_encoder_open failed");
}

// ---------------------------------------------------------------------------------------------
// The independent decoders: every rate-controlled stream decodes to the reconstruction.

struct decoded_case {
    const char *name;
    clip (*make)();
    options opts;
    const char *first_pass;     // the options of a first pass whose statistics this encode reads
    int first_pass_frames = 0;  // the first pass codes only these first frames (0: all of them)
};

clip foreman20() {
    return foreman(20);
}
clip people9() {
    return people(9);
}
clip pan40() {
    return pan(192, 128, 40, 20);
}

const decoded_case kDecoded[] = {
    {"crf aq1", foreman20, {{"crf", "24"}, {"aq-mode", "1"}}, nullptr},
    {"crf aq2 t4", foreman20, {{"crf", "30"}, {"aq-mode", "2"}, {"threads", "4"}}, nullptr},
    {"crf ipratio1.3 aq0 keyint5",
     people9,
     {{"crf", "27.5"}, {"ipratio", "1.3"}, {"aq-mode", "0"}, {"keyint", "5"}},
     nullptr},
    {"abr vbv aq1",
     pan40,
     {{"bitrate", "300"}, {"vbv-maxrate", "300"}, {"vbv-bufsize", "150"}, {"aq-mode", "1"}},
     nullptr},
    {"abr vbv aq2 t4 8x8",
     foreman20,
     {{"bitrate", "1200"},
      {"vbv-maxrate", "1500"},
      {"vbv-bufsize", "800"},
      {"threads", "4"},
      {"8x8dct", "1"}},
     nullptr},
    {"abr bframes t3 aq2", people9, {{"bitrate", "600"}, {"bframes", "2"}, {"threads", "3"}}, nullptr},
    {"crf vbv aq1 deblock-2:2",
     pan40,
     {{"crf", "20"}, {"vbv-maxrate", "200"}, {"vbv-bufsize", "100"}, {"aq-mode", "1"}, {"deblock", "-2:2"}},
     nullptr},
    {"second pass aq1", foreman20, {{"bitrate", "900"}, {"aq-mode", "1"}}, "bitrate=900"},
    {"second pass vbv t4",
     pan40,
     {{"bitrate", "300"}, {"vbv-maxrate", "400"}, {"vbv-bufsize", "200"}, {"threads", "4"}},
     "bitrate=300"},
    // Past the end of its statistics a second pass goes on at constant QP, in every configuration.
    {"second pass past its statistics vbv t2",
     pan40,
     {{"bitrate", "300"}, {"vbv-maxrate", "400"}, {"vbv-bufsize", "200"}, {"threads", "2"}},
     "bitrate=300",
     10},
    {"second pass past its statistics vbv bframes2 pyramid",
     foreman20,
     {{"bitrate", "900"},
      {"vbv-maxrate", "1200"},
      {"vbv-bufsize", "600"},
      {"bframes", "2"},
      {"b-pyramid", "1"}},
     "bitrate=900",
     6},
    {"second pass past its statistics vbv pre-scenecut",
     pan40,
     {{"bitrate", "300"}, {"vbv-maxrate", "400"}, {"vbv-bufsize", "200"}, {"pre-scenecut", "1"}},
     "bitrate=300",
     10},
    {"second pass past its statistics pre-scenecut",
     pan40,
     {{"bitrate", "300"}, {"pre-scenecut", "1"}},
     "bitrate=300",
     10},
    {"second pass past its statistics scene cut after coding",
     pan40,
     {{"bitrate", "300"}},
     "bitrate=300",
     10},
    {"second pass past its statistics t3 bframes2",
     people9,
     {{"bitrate", "600"}, {"bframes", "2"}, {"threads", "3"}},
     "bitrate=600",
     4},
    {"zones crf", foreman20, {{"crf", "26"}, {"zones", "3,8,q=36/12,16,b=3"}, {"aq-mode", "2"}}, nullptr},
    {"zones abr t2", people9, {{"bitrate", "800"}, {"zones", "2,5,b=0.4"}, {"threads", "2"}}, nullptr},
    // Rate-distortion decisions (subme 6 and 7) under macroblock QPs that adaptive quantisation
    // varies: an intra 16x16 candidate without levels codes no QP change, which must leave the QP
    // of the candidates after it and of the chosen macroblock alone. Each of these decoded to
    // something else than the reconstruction when measuring that candidate set the macroblock's
    // QP: chroma quantised at the analysis's QP and signalled at the last one, and with the 8x8
    // transform intra luma reused from the analysis (I frames, first faults in P frames, and B
    // frames predicted from them).
    {"rd crf41 72x126 I",
     [] { return crop(foreman(1), 122, 0, 72, 126); },
     {{"cabac", "1"}, {"subme", "7"}, {"crf", "41"}},
     nullptr},
    {"rd crf41 8x8dct 96x96 I",
     [] { return crop(foreman(1), 122, 0, 96, 96); },
     {{"cabac", "1"}, {"subme", "6"}, {"crf", "41"}, {"8x8dct", "1"}},
     nullptr},
    {"rd crf34 t3 176x128 P",
     [] { return crop(foreman(5), 36, 98, 176, 128); },
     {{"cabac", "1"}, {"subme", "7"}, {"crf", "34"}, {"aq-strength", "1.1"}, {"threads", "3"}},
     nullptr},
    {"rd crf26 people 128x64 P",
     [] { return crop(people(5), 58, 10, 128, 64); },
     {{"cabac", "1"}, {"subme", "6"}, {"crf", "26"}, {"aq-strength", "1.4"}},
     nullptr},
    {"rd crf29 aq2 bframes2 people 176x96",
     [] { return crop(people(3), 30, 10, 176, 96); },
     {{"cabac", "1"}, {"subme", "7"}, {"crf", "29"}, {"aq-mode", "2"}, {"bframes", "2"}},
     nullptr},
    {"rd cavlc crf30 aq2 176x96",
     [] { return crop(foreman(3), 102, 48, 176, 96); },
     {{"subme", "7"}, {"crf", "30"}, {"aq-strength", "1.8"}, {"aq-mode", "2"}},
     nullptr},
    {"rd cavlc crf30 aq2 t3 bframes2 176x96",
     [] { return crop(foreman(6), 102, 48, 176, 96); },
     {{"subme", "7"},
      {"crf", "30"},
      {"aq-strength", "1.8"},
      {"aq-mode", "2"},
      {"threads", "3"},
      {"bframes", "2"}},
     nullptr},
};

struct decoded_entry {
    clip c;
    encoding e;
};

const decoded_entry &decoded_encoding(size_t i) {
    static std::map<size_t, std::unique_ptr<decoded_entry>> done;
    std::unique_ptr<decoded_entry> &t = done[i];
    if (!t) {
        const decoded_case &k = kDecoded[i];
        t = std::make_unique<decoded_entry>();
        t->c = k.make();
        options opts = k.opts;
        std::string stats;
        if (k.first_pass) {
            stats = temp_path("decoded.log");
            options first = opts;
            first.push_back({"pass", "1"});
            first.push_back({"stats", stats});
            clip first_frames = t->c;
            if (k.first_pass_frames)
                first_frames.data.resize(k.first_pass_frames * t->c.frame_size());
            t->e = encode(first_frames, first);
            opts.push_back({"pass", "2"});
            opts.push_back({"stats", stats});
        }
        if (t->e.error.empty())
            t->e = encode(t->c, opts, true);
        if (!stats.empty())
            unlink(stats.c_str());
    }
    return *t;
}

TEST(DecodedTable, EveryConfigurationEncodesEveryFrame) {
    for (size_t i = 0; i < std::size(kDecoded); i++) {
        SCOPED_TRACE(kDecoded[i].name);
        const decoded_entry &t = decoded_encoding(i);
        EXPECT_EQ(t.e.error, "");
        EXPECT_EQ(t.e.dump.size(), t.c.data.size());
        if (!kDecoded[i].first_pass_frames) {
            EXPECT_EQ(t.e.text(OVIX_LOG_ERROR), "");
            continue;
        }
        // Only the messages of the fallback, once.
        const std::string fallback = "2nd pass has more frames than 1st pass (";
        const std::string errors = t.e.text(OVIX_LOG_ERROR);
        EXPECT_EQ(errors.rfind(fallback, 0), 0u) << errors;
        const size_t at = errors.find("continuing anyway, at constant QP=");
        EXPECT_NE(at, std::string::npos) << errors;
        const size_t end = errors.find('\n', at);
        EXPECT_TRUE(end == errors.size() - 1 || errors.substr(end + 1) == "disabling adaptive B-frames\n")
            << errors;
    }
}

class Decoder : public support::decoder_test {};

TEST_P(Decoder, DecodesEveryRateControlledStreamToTheReconstruction) {
    const decoders::decoder &d = GetParam();
    std::vector<support::decoded_stream> streams;
    for (size_t i = 0; i < std::size(kDecoded); i++) {
        // OpenH264's known B-slice faults (bi-predicted 16x8/8x16, temporal-direct 8x8 blocks, the
        // deblocking of some B-slice edges) reach the streams with B-frames.
        bool b_bframes = false;
        for (const auto &o : kDecoded[i].opts)
            b_bframes = b_bframes || (std::string(o.first) == "bframes" && o.second != "0");
        if (b_bframes && std::string(d.name) == "openh264") {
            printf("[ SKIPPED  ] %s with openh264: OpenH264 has known B-slice faults\n", kDecoded[i].name);
            continue;
        }
        const decoded_entry &t = decoded_encoding(i);
        if (!t.e.error.empty() || t.e.stream.empty()) {
            ADD_FAILURE() << kDecoded[i].name << ": the encoder failed: " << t.e.error;
            continue;
        }
        streams.push_back(
            {std::string("\"") + kDecoded[i].name + "\"", &t.e.stream, &t.e.dump, t.c.width, t.c.height});
    }
    support::expect_decoded(d, streams);
}

OVIX_INSTANTIATE_DECODERS(Decoder);

}  // namespace
