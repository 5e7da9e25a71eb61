// Frame-type decision: the key-frame interval, the B-frame limit, the types forced by the caller and
// those of a statistics file, over queues fed and drained as the frame pipeline does; then the
// half-resolution estimates on synthetic pictures (still, panning, cut), the B-run and scene-cut
// analysis built on them, and the estimate that rate control takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "encoder/analyse.h"
#include "encoder/slicetype.h"
#include "tests/data.h"
#include "tests/support/clip.h"

namespace {

void capture_warnings(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    if (i_level == OVIX_LOG_WARNING)
        static_cast<std::vector<std::string> *>(p_private)->push_back(buf);
}

// One letter per frame type: A auto, K IDR, I, P, R reference B, B.
const char kLetters[] = "AKIPRB";

int type_of(char letter) {
    return (int)(strchr(kLetters, letter) - kLetters);
}

class SliceType : public ::testing::Test {
protected:
    ovix_encoder *h = nullptr;
    std::vector<std::string> warnings;

    void TearDown() override {
        if (h)
            ovix_encoder_close(h);
    }

    void open(int i_keyint_max, int i_bframe, const char *psz_stat_in = nullptr, int b_pre_scenecut = 0) {
        ovix_param p;
        ovix_param_default(&p);
        if (psz_stat_in) {
            p.rc.i_rc_method = OVIX_RC_ABR;
            p.rc.i_bitrate = 500;
            p.rc.b_stat_read = 1;
            p.rc.psz_stat_in = const_cast<char *>(psz_stat_in);
        }
        p.i_width = p.i_height = 48;
        p.i_threads = 1;
        if (!psz_stat_in)
            p.rc.i_rc_method = OVIX_RC_CQP;
        p.i_keyint_max = i_keyint_max;
        p.i_keyint_min = 1;
        p.i_bframe = i_bframe;
        p.b_bframe_adaptive = 0;
        p.b_pre_scenecut = b_pre_scenecut;
        p.pf_log = capture_warnings;
        p.p_log_private = &warnings;
        h = ovix_encoder_open(&p);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(i_keyint_max, h->param.i_keyint_max);
        ASSERT_EQ(i_bframe, h->param.i_bframe);
        warnings.clear();
    }

    void push(char letter) {
        ovix_frame *f = ovix_frame_pop_unused(h);
        ASSERT_NE(nullptr, f);
        f->i_frame = h->stream->frames.i_input++;
        f->i_type = type_of(letter);
        ovix_frame_push(h->stream->frames.next, f);
    }

    int waiting() const {
        int n = 0;
        while (h->stream->frames.next[n])
            n++;
        return n;
    }

    std::string queue() const {
        std::string s;
        for (int i = 0; h->stream->frames.next[i]; i++)
            s += kLetters[h->stream->frames.next[i]->i_type];
        return s;
    }

    // One decision and the coding of the frame at the head of the queue, as the pipeline does it:
    // an IDR frame starts the next interval. Returns the queue as the decision left it.
    std::string decide_and_code() {
        h->stream->i_frame_num = 9;
        ovix_slicetype_decide(h);
        const std::string q = queue();
        EXPECT_EQ(q[0] == 'K' ? 0 : 9, h->stream->i_frame_num) << q;
        ovix_frame *f = ovix_frame_shift(h->stream->frames.next);
        if (f->i_type == OVIX_TYPE_IDR)
            h->stream->frames.i_last_idr = f->i_frame;
        ovix_frame_push_unused(h, f);
        return q;
    }

    // Feeds the input types one by one, deciding once the B-frame delay is filled, then drains.
    std::string run(const std::string &inputs) {
        std::string trace;
        auto step = [&] { trace += (trace.empty() ? "" : " ") + decide_and_code(); };
        for (char c : inputs) {
            push(c);
            if (waiting() > h->param.i_bframe)
                step();
        }
        while (waiting())
            step();
        return trace;
    }
};

struct TypeCase {
    const char *name;
    int i_keyint_max, i_bframe;
    const char *inputs;
    // The queue after each decision.
    const char *trace;
    std::vector<std::string> warnings;
};

const char kIntervalWarning[] = "specified frame type (%d) is not compatible with keyframe interval\n";
const char kBframeWarning[] = "specified frame type is not compatible with max B-frames\n";

std::string interval_warning(int i_type) {
    char buf[128];
    snprintf(buf, sizeof(buf), kIntervalWarning, i_type);
    return buf;
}

TEST_F(SliceType, TypesOfTheWaitingFrames) {
    const TypeCase cases[] = {
        {"keyint 1: every frame an IDR frame", 1, 0, "AAAA", "K K K K", {}},
        {"keyint 5, no B-frames", 5, 0, "AAAAAAAAAAAA", "K P P P P K P P P P K P", {}},
        {"keyint 5, two B-frames: the frame before the interval's IDR ends the run",
         5,
         2,
         "AAAAAAAAAAAA",
         "KAA BBP BPA PAA PKA KAA BBP BPA PAA PKA KA P",
         {}},
        {"forced IDR mid-run", 250, 3, "AAAAKAAA", "KAAA BBPK BPKA PKAA KAAA BBP BP P", {}},
        {"forced B at the limit", 250, 2, "AAAAAAB", "KAA BBP BPA PAA BBP BP P", {kBframeWarning}},
        {"forced BREF at the limit", 250, 2, "AAAAAAR", "KAA BBP BPA PAA BBP BP P", {kBframeWarning}},
        {"forced B without B-frames", 250, 0, "AABA", "K P P P", {kBframeWarning}},
        {"forced I at the interval stays I, the next frame is the IDR",
         5,
         0,
         "AAAAAIAA",
         "K P P P P I K P",
         {interval_warning(OVIX_TYPE_I)}},
        {"forced P at the interval", 3, 0, "AAAPA", "K P P P K", {interval_warning(OVIX_TYPE_P)}},
        {"forced B at the interval without B-frames",
         3,
         0,
         "AAAB",
         "K P P P",
         {interval_warning(OVIX_TYPE_B), kBframeWarning}},
        {"forced IDR at the interval gives no warning", 3, 0, "AAAKA", "K P P K P", {}},
        // A stream without an IDR frame first would have no parameter sets for its first frame.
        {"forced I first: the first frame is the IDR all the same",
         250,
         0,
         "IAA",
         "K P P",
         {interval_warning(OVIX_TYPE_I)}},
        {"forced P first", 250, 0, "PAA", "K P P", {interval_warning(OVIX_TYPE_P)}},
        // An interval of 1 keeps no reference: forced P and B frames are IDR frames, a forced I stays.
        {"forced P, B and I with keyint 1",
         1,
         0,
         "APBI",
         "K K K I",
         {interval_warning(OVIX_TYPE_P), interval_warning(OVIX_TYPE_B), interval_warning(OVIX_TYPE_I)}},
        {"forced B first", 250, 2, "BAA", "KAA BP P", {interval_warning(OVIX_TYPE_B)}},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (h)
            ovix_encoder_close(h);
        h = nullptr;
        open(c.i_keyint_max, c.i_bframe);
        EXPECT_EQ(c.trace, run(c.inputs));
        EXPECT_EQ(c.warnings, warnings);
    }
}

struct DecisionCase {
    const char *name;
    int i_keyint_max, i_bframe;
    const char *inputs;  // frames 1, 2, ... after an IDR frame 0
    const char *want;
    std::vector<std::string> warnings;
};

// One decision over a full queue: the B-frame run, where it ends and why.
TEST_F(SliceType, OneDecisionOverAFullQueue) {
    const DecisionCase cases[] = {
        {"a run of B-frames up to the limit, then P", 250, 3, "AAAAAA", "BBBPAA", {}},
        {"a run shorter than the limit", 250, 2, "AAAA", "BBPA", {}},
        {"a forced P ends the run", 250, 3, "AAPAAA", "BBPAAA", {}},
        {"forced BREF and B inside a run", 250, 3, "ARBAAA", "BBBPAA", {}},
        {"a forced B at the limit", 250, 3, "AAAB", "BBBP", {kBframeWarning}},
        {"a forced BREF at the end of the queue", 250, 3, "AR", "BP", {kBframeWarning}},
        {"forced B-frames after the decided run wait for the next decision", 250, 3, "ABPBR", "BBPBR", {}},
        {"a forced IDR frame: the frame before it is the P frame", 250, 3, "AAKAA", "BPKAA", {}},
        {"the interval's IDR frame: the frame before it is the P frame", 3, 3, "AAAAA", "BPKAA", {}},
        {"a forced I at the interval ends the run", 3, 3, "AAIAA", "BBIAA", {interval_warning(OVIX_TYPE_I)}},
        {"a forced I first", 250, 3, "IAAA", "IAAA", {}},
        {"a forced B without B-frames", 250, 0, "BAA", "PAA", {kBframeWarning}},
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (h)
            ovix_encoder_close(h);
        h = nullptr;
        open(c.i_keyint_max, c.i_bframe);
        h->stream->frames.i_last_idr = 0;
        h->stream->frames.i_input = 1;
        for (const char *t = c.inputs; *t; t++)
            push(*t);
        h->stream->i_frame_num = 7;
        ovix_slicetype_decide(h);
        EXPECT_EQ(c.want, queue());
        EXPECT_EQ(7, h->stream->i_frame_num);
        EXPECT_EQ(c.warnings, warnings);
    }
}

// An IDR frame at the head of the queue restarts frame_num; nothing waiting changes nothing.
TEST_F(SliceType, FrameNumRestartsAtAnIdrHead) {
    open(250, 2);
    h->stream->i_frame_num = 4;
    ovix_slicetype_decide(h);
    EXPECT_EQ(4, h->stream->i_frame_num);
    EXPECT_EQ(nullptr, h->stream->frames.next[0]);
    h->stream->frames.i_last_idr = 0;
    h->stream->frames.i_input = 5;
    push('K');
    push('A');
    ovix_slicetype_decide(h);
    EXPECT_EQ("KA", queue());
    EXPECT_EQ(0, h->stream->i_frame_num);
    EXPECT_TRUE(warnings.empty());
}

// The first interval starts at -keyint: with the largest keyint the first frame is one full
// interval past that start (in 64 bits), and a first frame forced to I becomes the IDR frame all
// the same. (The encoder is opened with a smaller interval and given the largest as open would set
// it.)
TEST_F(SliceType, LargestKeyintAfterAForcedIFirst) {
    open(250, 0);
    h->param.i_keyint_max = 2147483647;
    h->stream->frames.i_last_idr = -2147483647;
    EXPECT_EQ("K P P", run("IAA"));
    EXPECT_EQ(std::vector<std::string>{interval_warning(OVIX_TYPE_I)}, warnings);
}

// With statistics read, their types replace the caller's before the rules run.
TEST_F(SliceType, StatisticsGiveTheTypes) {
    const std::string path = "/tmp/ovix_slicetype_" + std::to_string(getpid()) + ".log";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    const char types[] = "IPbBPi";
    for (int i = 0; types[i]; i++)
        fprintf(f, "in:%d out:%d type:%c q:20.00 itex:100 ptex:10 mv:5 misc:20 imb:1 pmb:2 smb:3 d:-;\n", i,
                i, types[i]);
    fclose(f);
    open(250, 2, path.c_str());
    remove(path.c_str());
    for (char c : std::string("AKKKAK"))
        push(c);
    ovix_slicetype_decide(h);
    EXPECT_EQ("KPBRPI", queue());
    EXPECT_EQ(0, h->stream->i_frame_num);
    EXPECT_TRUE(warnings.empty());
}

// Past the end of the statistics the types come from the fixed pattern: a second pass without a VBV
// has no half-resolution planes for scene cuts looked for before coding.
TEST_F(SliceType, StatisticsThatRunOutLeaveTheFixedPattern) {
    const std::string path = "/tmp/ovix_slicetype_short_" + std::to_string(getpid()) + ".log";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "in:0 out:0 type:I q:20.00 itex:100 ptex:10 mv:5 misc:20 imb:1 pmb:2 smb:3 d:-;\n");
    fclose(f);
    open(250, 0, path.c_str(), 1);
    remove(path.c_str());
    ASSERT_FALSE(h->stream->frames.b_have_lowres);
    EXPECT_EQ("K P P P", run("AAAA"));
    EXPECT_TRUE(warnings.empty());
}

// Seeded noise smoothed by a 7x7 box: texture a motion search can follow. The canvas is larger than
// any picture of these tests by a margin, so that shifted views of it stay inside.
class Texture {
public:
    static constexpr int kMargin = 64;

    Texture(int w, int h, uint32_t seed) : w_(w + 2 * kMargin), h_(h + 2 * kMargin), pix_(w_ * h_) {
        std::vector<int> noise(w_ * h_);
        for (int &v : noise) {
            seed = seed * 1664525u + 1013904223u;
            v = (int)(seed >> 24);
        }
        for (int y = 0; y < h_; y++)
            for (int x = 0; x < w_; x++) {
                int sum = 0, n = 0;
                for (int j = std::max(0, y - 3); j <= std::min(h_ - 1, y + 3); j++)
                    for (int i = std::max(0, x - 3); i <= std::min(w_ - 1, x + 3); i++, n++)
                        sum += noise[j * w_ + i];
                // Stretched around mid-grey: the box flattens the noise's range.
                pix_[y * w_ + x] = (uint8_t)std::min(255, std::max(0, 128 + (sum / n - 128) * 4));
            }
    }
    // The sample at (x, y) of the view shifted by (dx, dy), both within the margin.
    uint8_t at(int x, int y, int dx, int dy) const {
        return pix_[(y + dy + kMargin) * w_ + x + dx + kMargin];
    }

private:
    int w_, h_;
    std::vector<uint8_t> pix_;
};

// Noise without smoothing: the worst case for every estimate.
class Noise {
public:
    explicit Noise(uint32_t seed) : seed_(seed) {}
    uint8_t at(int x, int y, int, int) const {
        uint32_t v = seed_ ^ ((uint32_t)x * 0x9e3779b1u) ^ ((uint32_t)y * 0x85ebca77u);
        v ^= v >> 15;
        v *= 0x2c1b3c6du;
        v ^= v >> 12;
        return (uint8_t)(v >> 24);
    }

private:
    uint32_t seed_;
};

struct LowresConfig {
    int i_width = 128, i_height = 96;
    int i_bframe = 3;
    int b_pre_scenecut = 0;
    int i_keyint_min = 25;
    uint32_t cpu = ovix_cpu_detect();
    int i_me_method = OVIX_ME_HEX;
};

// An encoder whose frames carry half-resolution planes, the last coded frame (frame 0, an IDR
// frame) as past reference and pictures queued behind it.
class LowresCost : public ::testing::Test {
protected:
    ovix_encoder *h = nullptr;
    std::vector<std::string> debug;
    ovix_mb_analysis a;
    ovix_frame *frames[BFRAME_MAX + 3] = {};
    int n_frames = 0;

    void TearDown() override { close(); }

    void close() {
        if (h) {
            // Close releases the frames of the queues, once each: the tests' frames go back there.
            memset(h->stream->frames.next, 0, sizeof(h->stream->frames.next));
            for (int i = 0; i < n_frames; i++)
                h->stream->frames.next[i] = frames[i];
            ovix_encoder_close(h);
        }
        h = nullptr;
        n_frames = 0;
    }

    static void capture_debug(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
        char buf[512];
        vsnprintf(buf, sizeof(buf), psz_fmt, arg);
        if (i_level == OVIX_LOG_DEBUG)
            static_cast<std::vector<std::string> *>(p_private)->push_back(buf);
    }

    void open(const LowresConfig &c) {
        close();
        ovix_param p;
        ovix_param_default(&p);
        p.cpu = c.cpu;
        p.i_width = c.i_width;
        p.i_height = c.i_height;
        p.i_threads = 1;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.i_keyint_max = 250;
        p.i_keyint_min = c.i_keyint_min;
        p.i_bframe = c.i_bframe;
        p.b_bframe_adaptive = c.i_bframe > 0;
        p.b_pre_scenecut = c.b_pre_scenecut;
        p.analyse.i_me_method = c.i_me_method;
        p.i_log_level = OVIX_LOG_DEBUG;
        p.pf_log = capture_debug;
        p.p_log_private = &debug;
        h = ovix_encoder_open(&p);
        ASSERT_NE(nullptr, h);
        ASSERT_TRUE(h->stream->frames.b_have_lowres);
        ASSERT_EQ(c.i_bframe, h->param.i_bframe);
        ASSERT_EQ(0, ovix_slicetype_init_analysis(h, &a));
        h->stream->frames.i_last_idr = 0;
        h->stream->frames.i_input = 0;
        debug.clear();
    }

    template <class Picture>
    ovix_frame *picture(const Picture &pic, int dx, int dy) {
        ovix_frame *f = ovix_frame_pop_unused(h);
        EXPECT_NE(nullptr, f);
        f->i_frame = h->stream->frames.i_input++;
        f->i_type = OVIX_TYPE_AUTO;
        for (int y = 0; y < f->i_lines[0]; y++)
            for (int x = 0; x < f->i_width[0]; x++)
                f->plane[0][y * f->i_stride[0] + x] = pic.at(x, y, dx, dy);
        ovix_frame_init_lowres(h, f);
        return f;
    }

    // The first picture becomes the past reference, every later one waits.
    template <class Picture>
    void add(const Picture &pic, int dx = 0, int dy = 0) {
        ovix_frame *f = picture(pic, dx, dy);
        frames[n_frames++] = f;
        if (n_frames == 1) {
            f->i_type = OVIX_TYPE_IDR;
            ovix_frame_push(h->stream->frames.reference, f);
            h->stream->frames.last_nonb = f;
        } else {
            ovix_frame_push(h->stream->frames.next, f);
        }
    }

    int cost(int p0, int p1, int b, int b_penalty = 0) {
        return ovix_slicetype_frame_cost(h, &a, frames, p0, p1, b, b_penalty);
    }

    int64_t counted_mbs() const {
        auto n = [](int v) { return v > 2 ? v - 2 : v; };
        return (int64_t)n(h->sps->i_mb_width) * n(h->sps->i_mb_height);
    }

    // The waiting frames' types as the analysis leaves them, one letter each.
    std::string analysed() {
        ovix_slicetype_analyse(h);
        std::string s;
        for (int i = 0; h->stream->frames.next[i]; i++)
            s += kLetters[h->stream->frames.next[i]->i_type];
        return s;
    }
};

// A still frame costs nothing as P: every block is found in place at the cost of the predicted
// vector, which the estimate gives back. A cut frame's P cost comes close to its intra cost and
// most blocks choose intra. The intra estimate tries every mode; a P estimate skips the directional
// ones where inter is much cheaper.
TEST_F(LowresCost, StillAndCutFrames) {
    open(LowresConfig{});
    const Texture scene(128, 96, 1), other(128, 96, 2);
    add(scene);
    add(scene);
    add(other);
    const int64_t n = counted_mbs();

    EXPECT_EQ(0, cost(0, 1, 1));
    EXPECT_EQ(0, frames[1]->i_intra_mbs[1]);
    EXPECT_EQ(0, cost(0, 1, 1, 1));
    const int i_still_intra = frames[1]->i_cost_est[0][0];
    EXPECT_GT(i_still_intra, 5 * n);
    ovix_frame *alone[1] = {frames[1]};
    const int i_intra = ovix_slicetype_frame_cost(h, &a, alone, 0, 0, 0, 0);
    EXPECT_GE(i_still_intra, i_intra);
    EXPECT_EQ(i_intra, frames[1]->i_cost_est[0][0]);

    const int i_cut_p = cost(1, 2, 2);
    const int i_cut_i = frames[2]->i_cost_est[0][0];
    EXPECT_LE(i_cut_p, i_cut_i);
    EXPECT_GT(i_cut_p, i_cut_i * 9 / 10);
    EXPECT_GT(frames[2]->i_intra_mbs[1], n / 2);
    // The penalty adds up to an eighth, by the share of intra blocks.
    EXPECT_EQ(i_cut_p + (int64_t)i_cut_p * frames[2]->i_intra_mbs[1] / (8 * n), cost(1, 2, 2, 1));
    // Cached: a second call changes nothing, and reads the cache even where it was forged.
    frames[2]->i_cost_est[1][0] = 12345;
    EXPECT_EQ(12345, cost(1, 2, 2));
}

struct SceneCase {
    const char *name;
    int b_pre_scenecut;
    int i_bframe;
    int i_keyint_min;
    int i_first_frame;  // i_frame of the reference; the cut frame follows it
    const char *want;
};

// The cut frame becomes a key frame only with pre-scene-cut detection (an IDR frame once the
// minimum interval has passed, else I); the scene cut is logged. Without it the frame stays P for
// the coding to find the cut.
TEST_F(LowresCost, SceneCutBeforeCoding) {
    const SceneCase cases[] = {
        {"pre-scene-cut, past the minimum interval", 1, 0, 25, 40, "K"},
        {"pre-scene-cut, within the minimum interval", 1, 0, 25, 3, "I"},
        {"pre-scene-cut with B-frames", 1, 3, 25, 40, "KA"},
        {"no pre-scene-cut", 0, 3, 25, 40, "PA"},
    };
    for (const SceneCase &c : cases) {
        SCOPED_TRACE(c.name);
        LowresConfig cfg;
        cfg.b_pre_scenecut = c.b_pre_scenecut;
        cfg.i_bframe = c.i_bframe;
        cfg.i_keyint_min = c.i_keyint_min;
        open(cfg);
        h->stream->frames.i_input = c.i_first_frame;
        // From noise to a smooth picture: intra predicts every block of it better.
        const Texture scene(128, 96, 3);
        add(Noise(3));
        add(scene);
        if (strlen(c.want) > 1)
            add(scene, 1, 1);
        EXPECT_EQ(c.want, analysed());
        EXPECT_EQ(c.b_pre_scenecut ? 1u : 0u, debug.size());
        if (!debug.empty()) {
            EXPECT_EQ(0u, debug[0].find("scene cut at " + std::to_string(c.i_first_frame + 1) + " "))
                << debug[0];
        }
    }
}

// The scene-cut rule on forged estimates: a cut when the P cost reaches (1 - bias) times the intra
// cost, the bias growing with the distance from the last IDR frame; a frame with no intra cost is
// never a cut.
TEST_F(LowresCost, SceneCutRule) {
    struct RuleCase {
        const char *name;
        int i_keyint_min, i_keyint_max, i_gop;
        int i_icost, i_pcost;
        const char *want;  // the type, and the debug line of a cut
        const char *log;
    } cases[] = {
        {"early in the group: a quarter of the minimum bias", 25, 250, 4, 10000, 9976, "I",
         "scene cut at 4 Icost:10000 Pcost:9976 ratio:0.0024 bias:0.0025 gop:4 (imb:7 pmb:17)\n"},
        {"early in the group, just below", 25, 250, 4, 10000, 9974, "P", nullptr},
        {"within the minimum interval", 25, 250, 20, 10000, 9921, "I",
         "scene cut at 20 Icost:10000 Pcost:9921 ratio:0.0079 bias:0.0080 gop:20 (imb:7 pmb:17)\n"},
        {"within the minimum interval, just below", 25, 250, 20, 10000, 9919, "P", nullptr},
        {"past the minimum interval", 25, 250, 100, 10000, 8601, "K",
         "scene cut at 100 Icost:10000 Pcost:8601 ratio:0.1399 bias:0.1400 gop:100 (imb:7 pmb:17)\n"},
        {"past the minimum interval, just below", 25, 250, 100, 10000, 8599, "P", nullptr},
        {"equal intervals", 2, 2, 1, 10000, 8001, "I",
         "scene cut at 1 Icost:10000 Pcost:8001 ratio:0.1999 bias:0.2000 gop:1 (imb:7 pmb:17)\n"},
        {"equal intervals, just below", 2, 2, 1, 10000, 7999, "P", nullptr},
        {"nothing costed", 25, 250, 100, 0, 0, "P", nullptr},
    };
    const Texture scene(128, 96, 16);
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        LowresConfig cfg;
        cfg.i_bframe = 0;
        cfg.b_pre_scenecut = 1;
        open(cfg);
        h->param.i_keyint_min = c.i_keyint_min;
        h->param.i_keyint_max = c.i_keyint_max;
        h->stream->frames.i_input = c.i_gop - 1;
        add(scene);
        add(scene);
        frames[1]->i_cost_est[0][0] = c.i_icost;
        frames[1]->i_cost_est[1][0] = c.i_pcost;
        frames[1]->i_intra_mbs[1] = 7;
        EXPECT_EQ(c.want, analysed());
        EXPECT_EQ(c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{}, debug);
    }
}

// A smooth pan (half a pixel per frame in the half-resolution planes) gives a run of B-frames up to
// the limit; a cut inside the window ends the run
// before it, and a cut right behind the next frame gives no B-frame at all. Caller-forced types
// stay.
TEST_F(LowresCost, BRunsOnPansAndCuts) {
    struct RunCase {
        const char *name;
        const char *scenes;  // per waiting frame: 'a' the pan of scene a, 'b' scene b, forced letters
        const char *want;
    } cases[] = {
        {"a smooth pan", "aaaa", "BBBA"},
        {"a cut at the third frame", "aabb", "BPAA"},
        {"a cut at the second frame", "abbb", "PAAA"},
        {"a forced P inside the pan stays", "aPaa", "BPAA"},
        {"a forced I next: nothing is decided", "Iaaa", "IAAA"},
    };
    const Texture scene_a(128, 96, 5), scene_b(128, 96, 6);
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        open(LowresConfig{});
        add(scene_a);
        for (int i = 0; c.scenes[i]; i++) {
            const char s = c.scenes[i];
            add(s == 'b' ? scene_b : scene_a, i + 1, i + 1);
            if (s != 'a' && s != 'b')
                frames[i + 1]->i_type = type_of(s);
        }
        EXPECT_EQ(c.want, analysed());
    }
}

// The window ends with the key-frame interval: a reference at its last frame, or a forced non-IDR
// frame past it, leaves nothing to analyse. Without B-frames several waiting frames are typed one
// at a time, as P.
TEST_F(LowresCost, WindowOfTheAnalysis) {
    struct WindowCase {
        const char *name;
        int i_bframe;
        int i_reference_frame;  // i_frame of the past reference; the interval is 250
        const char *want;
    } cases[] = {
        {"inside the interval", 2, 10, "BBA"},
        {"one frame left", 2, 248, "PAA"},
        {"no frame left", 2, 249, "AAA"},
        {"a reference forced non-IDR past the interval", 2, 260, "AAA"},
        {"no B-frames", 0, 10, "PAA"},
    };
    const Texture scene(128, 96, 7);
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        LowresConfig cfg;
        cfg.i_bframe = c.i_bframe;
        cfg.b_pre_scenecut = 1;
        open(cfg);
        h->stream->frames.i_input = c.i_reference_frame;
        for (int i = 0; i < 4; i++)
            add(scene, 2 * i, 2 * i);
        EXPECT_EQ(c.want, analysed());
        EXPECT_TRUE(debug.empty());
    }
}

// Every estimate of a pan and a cut (intra, P at two distances, B, with the VBV's row costs when
// asked), its vectors, its intra counts and the half-resolution planes, in an encoder of cfg that
// costs as one with i_threads frame threads does.
struct Estimates {
    std::vector<int> costs, rows, mvs, planes;
};

class LowresEstimates : public LowresCost {
public:
    Estimates run(const LowresConfig &cfg, int i_threads, bool b_vbv) {
        open(cfg);
        h->param.i_threads = i_threads;
        if (b_vbv)
            h->param.rc.i_vbv_buffer_size = 1000;
        const Texture scene(cfg.i_width, cfg.i_height, 8), other(cfg.i_width, cfg.i_height, 9);
        add(scene);
        add(scene, 3, 1);
        add(scene, 5, 3);
        add(other);
        Estimates r;
        for (int i = 0; i < n_frames; i++)
            for (int k = 0; k < 4; k++)
                for (int y = -8; y < frames[i]->i_lines_lowres + 8; y++) {
                    const uint8_t *row = frames[i]->lowres[k] + (ptrdiff_t)y * frames[i]->i_stride_lowres;
                    r.planes.insert(r.planes.end(), row - 8, row + frames[i]->i_width_lowres + 8);
                }
        auto keep = [&](int p0, int p1, int b) {
            r.costs.push_back(cost(p0, p1, b, 1));
            r.costs.push_back(frames[b]->i_intra_mbs[b - p0]);
            r.costs.push_back(frames[b]->i_cost_est[0][0]);
            if (b_vbv) {
                const int *rows = frames[b]->i_row_satds[b - p0][p1 - b];
                r.rows.insert(r.rows.end(), rows, rows + h->sps->i_mb_height);
            }
            for (int l = 0; l < 1 + (b < p1); l++)
                for (int i = 0; i < h->mb.i_mb_count; i++)
                    r.mvs.insert(r.mvs.end(), frames[b]->mv[l][i], frames[b]->mv[l][i] + 2);
        };
        keep(0, 1, 1);
        keep(0, 2, 2);
        keep(0, 2, 1);
        keep(1, 2, 2);
        keep(2, 3, 3);
        keep(0, 3, 2);
        ovix_frame *alone[1] = {frames[3]};
        r.costs.push_back(ovix_slicetype_frame_cost(h, &a, alone, 0, 0, 0, 1));
        if (b_vbv) {
            const int *rows = frames[3]->i_row_satds[0][0];
            r.rows.insert(r.rows.end(), rows, rows + h->sps->i_mb_height);
        }
        // The encoder has the one context it was opened with, which close releases.
        h->param.i_threads = 1;
        return r;
    }
};

void expect_same(const Estimates &want, const Estimates &got) {
    EXPECT_EQ(want.costs, got.costs);
    EXPECT_EQ(want.rows, got.rows);
    EXPECT_EQ(want.mvs, got.mvs);
    EXPECT_TRUE(want.planes == got.planes) << "half-resolution planes differ";
    EXPECT_NE(std::vector<int>(want.mvs.size()), want.mvs) << "the pan gives vectors";
}

// The same with the portable kernels and with the machine's.
TEST_F(LowresEstimates, SameForEveryCpu) {
    LowresConfig portable;
    portable.cpu = 0;
    expect_same(run(portable, 1, true), run(LowresConfig{}, 1, true));
}

// With frame threads, helper threads share the rows of an estimate and the planes of a frame: the
// estimates are those of one thread in raster order, whatever the helpers' timing (each macroblock's
// search starts from the vectors of its left and upper neighbours). Run often, to give a wrong
// wait between rows the chance to show.
TEST_F(LowresEstimates, SameWhateverThreadsShareThem) {
    LowresConfig cfg;
    cfg.i_width = 640;
    cfg.i_height = 368;
    for (bool b_vbv : {false, true}) {
        SCOPED_TRACE(b_vbv ? "with a VBV" : "without a VBV");
        const Estimates one = run(cfg, 1, b_vbv);
        for (int i_threads : {2, 4, 8})
            for (int i = 0; i < 3; i++) {
                SCOPED_TRACE(std::to_string(i_threads) + " threads");
                expect_same(one, run(cfg, i_threads, b_vbv));
            }
    }
}

// Pictures of fewer than three macroblock rows or columns have no inner macroblock: there every
// macroblock of that direction counts. A 3x3 picture counts only its centre.
TEST_F(LowresCost, TinyPictures) {
    struct TinyCase {
        int i_width, i_height;
    } cases[] = {{16, 16}, {32, 16}, {16, 48}, {32, 48}, {48, 32}, {48, 48}, {64, 32}};
    const Texture scene(64, 48, 10), other(64, 48, 11);
    const Noise noise(10);
    for (const TinyCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.i_width) + "x" + std::to_string(c.i_height));
        LowresConfig cfg;
        cfg.i_width = c.i_width;
        cfg.i_height = c.i_height;
        cfg.b_pre_scenecut = 1;
        open(cfg);
        add(noise);
        add(noise);
        add(scene);
        EXPECT_EQ(0, cost(0, 1, 1, 1));
        EXPECT_GT(frames[1]->i_cost_est[0][0], 0);
        EXPECT_GT(cost(1, 2, 2, 1), 0);
        EXPECT_EQ(0, cost(0, 2, 1, 1)) << "a B-frame equal to its past reference";
        EXPECT_EQ("PA", analysed());
        // The cut frame is next now: it is a scene cut.
        ovix_frame_shift(h->stream->frames.next);
        h->stream->frames.last_nonb = frames[1];
        EXPECT_EQ("I", analysed());
        EXPECT_EQ(1u, debug.size());
    }

    // Only the centre of a 3x3 picture counts: a change around it costs nothing.
    open(LowresConfig{48, 48});
    add(scene);
    add(scene);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 48; x++)
            if (x < 16 || x >= 32 || y < 16 || y >= 32)
                frames[1]->plane[0][y * frames[1]->i_stride[0] + x] = other.at(x, y, 0, 0);
    ovix_frame_init_lowres(h, frames[1]);
    EXPECT_EQ(0, cost(0, 1, 1, 1));
}

// In a 2x2 picture every macroblock counts, so with a VBV the row costs add up to the frame's sum:
// a P estimate is that sum, a B estimate that sum times 100 / (120 + the B bias).
TEST_F(LowresCost, RowsAndTheBBias) {
    const Texture scene(32, 32, 17);
    for (int i_bias : {0, 50, -90}) {
        SCOPED_TRACE("bias " + std::to_string(i_bias));
        open(LowresConfig{32, 32});
        h->param.rc.i_vbv_buffer_size = 1000;
        h->param.i_bframe_bias = i_bias;
        add(scene);
        add(scene, 3, 1);
        add(scene, 6, 2);
        auto rows = [&](int p0, int p1, int b) {
            const int *r = frames[b]->i_row_satds[b - p0][p1 - b];
            return (int64_t)r[0] + r[1];
        };
        const int i_p = cost(0, 2, 2);
        EXPECT_EQ(rows(0, 2, 2), i_p);
        const int i_b = cost(0, 2, 1);
        EXPECT_GT(rows(0, 2, 1), 0);
        EXPECT_EQ(rows(0, 2, 1) * 100 / (120 + i_bias), i_b);
    }
}

// Sums, products and comparisons of large costs are made in 64 bits and saturate when stored.
TEST_F(LowresCost, HugeCosts) {
    LowresConfig cfg;
    cfg.i_bframe = 1;
    open(cfg);
    const Texture scene(128, 96, 12);
    add(scene);
    add(scene);
    add(scene);
    const int64_t n = counted_mbs();
    // Forged estimates whose sums pass 32 bits: P-P costs 3e9, B then P 2e9; B-frames win.
    frames[1]->i_cost_est[1][0] = 1500000000;  // c10
    frames[2]->i_cost_est[1][0] = 1500000000;  // c12
    frames[1]->i_cost_est[1][1] = 1000000000;  // cb
    frames[2]->i_cost_est[2][0] = 1000000000;  // c21
    frames[2]->i_intra_mbs[2] = 0;
    EXPECT_EQ("BA", analysed());
    // The penalty of a large cost, and its saturation.
    frames[2]->i_intra_mbs[2] = (int)n;
    EXPECT_EQ(1000000000 + 1000000000 / 8, cost(0, 2, 2, 1));
    frames[2]->i_cost_est[2][0] = 2000000000;
    EXPECT_EQ(INT_MAX, cost(0, 2, 2, 1));

    // A large noisy picture: the B estimate's sum times 100 and the intra penalty's product pass
    // 32 bits (UndefinedBehaviorSanitizer would stop the test on an overflow).
    cfg.i_width = 1920;
    cfg.i_height = 1088;
    open(cfg);
    add(Noise(1));
    add(Noise(2));
    add(Noise(3));
    const int i_b = cost(0, 2, 1);
    EXPECT_GT((int64_t)i_b * 120, INT_MAX / 100);
    const int i_p = cost(0, 1, 1);
    const int i_intra_mbs = frames[1]->i_intra_mbs[1];
    EXPECT_GT((int64_t)i_p * i_intra_mbs, INT_MAX);
    EXPECT_EQ(i_p + (int64_t)i_p * i_intra_mbs / (8 * counted_mbs()), cost(0, 1, 1, 1));
}

// The estimate of the frame about to be coded, at the positions of its references: the cached
// estimate when the analysis made it, the row costs for row-level rate control, and no vectors of
// a future reference that is no longer waiting (its array holds coded vectors, or is being written).
TEST_F(LowresCost, RateControlEstimate) {
    LowresConfig cfg;
    cfg.i_bframe = 2;
    open(cfg);
    h->param.rc.i_vbv_buffer_size = 1000;
    const Texture scene(128, 96, 13);
    add(scene);
    add(scene, 2, 2);
    add(scene, 4, 4);
    add(scene, 6, 6);
    // While the future reference waits, its estimate's vectors give the B-frame's bi-predicted
    // candidate: here exactly the pan.
    cost(0, 3, 3);
    const int i_b_waiting = cost(0, 3, 1);
    frames[1]->i_cost_est[1][2] = -1;
    for (int i = 0; i < 4; i++) {
        frames[i]->i_poc = 2 * i;
        if (i)
            ovix_frame_shift(h->stream->frames.next);
    }
    const int rows = h->sps->i_mb_height;
    auto check_rows = [&](int b, int p1) {
        const int *want = h->fenc->i_row_satds[b][p1 - b];
        EXPECT_EQ(want, h->fenc->i_row_satd);
        EXPECT_EQ(h->fdec->i_row_satds[b][p1 - b], h->fdec->i_row_satd);
        EXPECT_EQ(std::vector<int>(want, want + rows),
                  std::vector<int>(h->fdec->i_row_satd, h->fdec->i_row_satd + rows));
    };

    // I frame: the intra estimate that a P estimate of the frame left, with its rows.
    std::fill(frames[1]->i_row_satds[0][0], frames[1]->i_row_satds[0][0] + rows, -1);
    const int i_p_side_intra = (cost(0, 1, 1), frames[1]->i_cost_est[0][0]);
    h->fenc = frames[1];
    h->fenc->i_type = OVIX_TYPE_I;
    const int i_intra = ovix_rc_analyse_slice(h);
    EXPECT_EQ(i_p_side_intra, i_intra);
    EXPECT_EQ(i_intra, h->fdec->i_satd);
    check_rows(0, 0);
    int64_t i_rows = 0;
    for (int y = 0; y < rows; y++)
        i_rows += h->fenc->i_row_satd[y];
    EXPECT_GT(i_rows, i_intra) << "the rows hold every macroblock, the estimate the inner ones";

    // P frame behind two B-frames: position 3, from the cache.
    h->fenc = frames[3];
    h->fenc->i_type = OVIX_TYPE_P;
    h->fref0[0] = frames[0];
    frames[1]->i_type = frames[2]->i_type = OVIX_TYPE_B;
    ovix_frame_push(h->stream->frames.current, frames[1]);
    ovix_frame_push(h->stream->frames.current, frames[2]);
    frames[3]->i_cost_est[3][0] = 4321;
    EXPECT_EQ(4321, ovix_rc_analyse_slice(h));
    EXPECT_EQ(4321, h->fdec->i_satd);
    check_rows(3, 3);
    ovix_frame_shift(h->stream->frames.current);
    ovix_frame_shift(h->stream->frames.current);

    // B frame between POC 0 and 6: b = 1, p1 = 3. The future reference is coded or being coded:
    // its vectors are not read, as if they were zero.
    h->fenc = frames[1];
    h->fenc->i_type = OVIX_TYPE_B;
    h->fref1[0] = frames[3];
    const int i_b = ovix_rc_analyse_slice(h);
    check_rows(1, 3);
    EXPECT_GT(i_b, i_b_waiting);
    frames[1]->i_cost_est[1][2] = -1;
    memset(frames[3]->mv[0], 0, h->mb.i_mb_count * sizeof(*frames[3]->mv[0]));
    EXPECT_EQ(i_b, ovix_rc_analyse_slice(h));
}

// A P estimate leaves an intra cost behind without its rows; under a VBV the intra estimate of
// rate control costs the frame afresh, rows and all, to the same value as on its own.
TEST_F(LowresCost, RateControlIntraEstimateAfterAPEstimate) {
    open(LowresConfig{});
    h->param.rc.i_vbv_buffer_size = 1000;
    const Texture scene(128, 96, 13);
    add(scene);
    add(scene, 2, 2);
    cost(0, 1, 1);
    ASSERT_GE(frames[1]->i_cost_est[0][0], 0) << "the P estimate leaves an intra cost";
    const int rows = h->sps->i_mb_height;
    for (int y = 0; y < rows; y++)
        frames[1]->i_row_satds[0][0][y] = -1;
    h->fenc = frames[1];
    h->fenc->i_type = OVIX_TYPE_I;
    const int i_intra = ovix_rc_analyse_slice(h);
    int64_t i_rows = 0;
    for (int y = 0; y < rows; y++) {
        EXPECT_GT(h->fdec->i_row_satd[y], 0) << "row " << y;
        i_rows += h->fdec->i_row_satd[y];
    }
    EXPECT_GT(i_rows, i_intra);
    frames[1]->i_cost_est[0][0] = -1;
    EXPECT_EQ(i_intra, ovix_slicetype_frame_cost(h, &a, &frames[1], 0, 0, 0, 0));
}

// The decision runs the analysis when scene cuts are looked for before coding.
TEST_F(LowresCost, DecisionRunsTheAnalysis) {
    LowresConfig cfg;
    cfg.i_bframe = 0;
    cfg.b_pre_scenecut = 1;
    open(cfg);
    add(Noise(14));
    add(Texture(128, 96, 14));
    ovix_slicetype_decide(h);
    ASSERT_EQ(1u, debug.size());
    EXPECT_EQ(0u, debug[0].find("scene cut at 1 "));
}

const char kForeman[] = "foreman_352x288_30f.yuv", kPeople[] = "people_320x192_9f.yuv";
const auto *const clips_needed = test_data::require({{kForeman, 0, 0}, {kPeople, 0, 0}});

// Through the public calls: ten frames of one clip, then nine of another, every frame analysed
// against the reconstructed frame before it. Only the first frame of the second clip is a scene cut,
// with one thread and with frame threads, with and without B-frames. After every call that decided a
// type (without B-frames, each), of the frames that the thread contexts code or hold as references,
// only those that an estimate may still read carry half-resolution planes: those waiting, the
// references, the decision's past reference and the frame just set up, whose planes its
// reconstruction takes over.
TEST(SliceTypePipeline, OneSceneCutBetweenTwoClips) {
    constexpr int kWidth = 320, kHeight = 192;
    const support::clip foreman = support::file_clip(kForeman, 352, 288, 10);
    const support::clip people = support::file_clip(kPeople, kWidth, kHeight);
    ASSERT_EQ(foreman.frames(), 10);
    ASSERT_EQ(people.frames(), 9);
    // The pictures, 4:2:0, tight: the top-left corner of the first clip, then the second.
    std::vector<std::vector<uint8_t>> pictures;
    for (int f = 0; f < 10; f++) {
        std::vector<uint8_t> pic;
        const uint8_t *src = foreman.frame(f);
        for (int c = 0; c < 3; c++) {
            const int s = c ? 1 : 0, w = kWidth >> s, src_w = 352 >> s;
            const uint8_t *plane = src + (c ? 352 * 288 + (c - 1) * 176 * 144 : 0);
            for (int y = 0; y < kHeight >> s; y++)
                pic.insert(pic.end(), plane + y * src_w, plane + y * src_w + w);
        }
        pictures.push_back(pic);
    }
    for (int f = 0; f < 9; f++) {
        pictures.emplace_back(people.frame(f), people.frame(f) + people.frame_size());
    }

    struct PipelineCase {
        int i_threads, i_bframe;
    } cases[] = {{1, 0}, {1, 2}, {4, 0}, {4, 2}};
    auto unread_planes = [](ovix_encoder *h) {
        const ovix_frame_lists *fl = &h->stream->frames;
        auto listed = [](ovix_frame *const *list, const ovix_frame *f) {
            for (; *list; list++)
                if (*list == f)
                    return true;
            return false;
        };
        int n = 0;
        for (int i = 0; i < h->stream->param.i_threads; i++) {
            const ovix_encoder *t = h->thread[i];
            std::vector<ovix_frame *> held = {t->fenc, t->fdec};
            for (ovix_frame *const *list : {t->fref0, t->fref1})
                for (; *list; list++)
                    held.push_back(*list);
            for (ovix_frame *f : held)
                n += f && f->lowres[0] && f != fl->last_nonb && f != h->stream->fenc_last &&
                     !listed(fl->next, f) && !listed(fl->current, f) && !listed(fl->reference, f);
        }
        return n;
    };
    for (const PipelineCase &c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.i_threads) + ", bframes " + std::to_string(c.i_bframe));
        std::vector<std::string> debug;
        ovix_param p;
        ovix_param_default(&p);
        p.i_width = kWidth;
        p.i_height = kHeight;
        p.i_threads = c.i_threads;
        p.i_bframe = c.i_bframe;
        p.b_pre_scenecut = 1;
        p.i_keyint_max = 20;
        p.i_keyint_min = 2;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = 30;
        p.i_log_level = OVIX_LOG_DEBUG;
        p.pf_log = [](void *p_private, int i_level, const char *psz_fmt, va_list arg) {
            char buf[512];
            vsnprintf(buf, sizeof(buf), psz_fmt, arg);
            if (i_level == OVIX_LOG_DEBUG && !strncmp(buf, "scene cut at ", 13))
                static_cast<std::vector<std::string> *>(p_private)->push_back(buf);
        };
        p.p_log_private = &debug;
        ovix_encoder *h = ovix_encoder_open(&p);
        ASSERT_NE(nullptr, h);
        ovix_nal *nal;
        int i_nal;
        ovix_picture out;
        for (std::vector<uint8_t> &pic : pictures) {
            ovix_picture in;
            memset(&in, 0, sizeof(in));
            in.img.i_csp = OVIX_CSP_I420;
            in.img.i_plane = 3;
            uint8_t *planes[3] = {pic.data(), pic.data() + kWidth * kHeight,
                                  pic.data() + kWidth * kHeight * 5 / 4};
            for (int k = 0; k < 3; k++) {
                in.img.i_stride[k] = k ? kWidth / 2 : kWidth;
                in.img.plane[k] = planes[k];
            }
            ASSERT_GE(ovix_encoder_encode(h, &nal, &i_nal, &in, &out), 0);
            if (!c.i_bframe) {
                EXPECT_EQ(0, unread_planes(h));
            }
        }
        // Drained until a call gives nothing.
        do
            ASSERT_GE(ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
        while (i_nal);
        ovix_encoder_close(h);
        ASSERT_EQ(1u, debug.size());
        EXPECT_EQ(0u, debug[0].find("scene cut at 10 ")) << debug[0];
    }
}

}  // namespace
