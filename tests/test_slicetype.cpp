// Frame-type decision: the key-frame interval, the B-frame limit, the types forced by the caller and
// those of a statistics file, over queues fed and drained as the frame pipeline does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "encoder/slicetype.h"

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

    void open(int i_keyint_max, int i_bframe, const char *psz_stat_in = nullptr) {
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
        f->i_frame = h->frames.i_input++;
        f->i_type = type_of(letter);
        ovix_frame_push(h->frames.next, f);
    }

    int waiting() const {
        int n = 0;
        while (h->frames.next[n])
            n++;
        return n;
    }

    std::string queue() const {
        std::string s;
        for (int i = 0; h->frames.next[i]; i++)
            s += kLetters[h->frames.next[i]->i_type];
        return s;
    }

    // One decision and the coding of the frame at the head of the queue, as the pipeline does it:
    // an IDR frame starts the next interval. Returns the queue as the decision left it.
    std::string decide_and_code() {
        h->i_frame_num = 9;
        ovix_slicetype_decide(h);
        const std::string q = queue();
        EXPECT_EQ(q[0] == 'K' ? 0 : 9, h->i_frame_num) << q;
        ovix_frame *f = ovix_frame_shift(h->frames.next);
        if (f->i_type == OVIX_TYPE_IDR)
            h->frames.i_last_idr = f->i_frame;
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
        {"forced I first: the first frame is I, the next one the IDR",
         250,
         0,
         "IAA",
         "I K P",
         {interval_warning(OVIX_TYPE_I)}},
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
        h->frames.i_last_idr = 0;
        h->frames.i_input = 1;
        for (const char *t = c.inputs; *t; t++)
            push(*t);
        h->i_frame_num = 7;
        ovix_slicetype_decide(h);
        EXPECT_EQ(c.want, queue());
        EXPECT_EQ(7, h->i_frame_num);
        EXPECT_EQ(c.warnings, warnings);
    }
}

// An IDR frame at the head of the queue restarts frame_num; nothing waiting changes nothing.
TEST_F(SliceType, FrameNumRestartsAtAnIdrHead) {
    open(250, 2);
    h->i_frame_num = 4;
    ovix_slicetype_decide(h);
    EXPECT_EQ(4, h->i_frame_num);
    EXPECT_EQ(nullptr, h->frames.next[0]);
    h->frames.i_last_idr = 0;
    h->frames.i_input = 5;
    push('K');
    push('A');
    ovix_slicetype_decide(h);
    EXPECT_EQ("KA", queue());
    EXPECT_EQ(0, h->i_frame_num);
    EXPECT_TRUE(warnings.empty());
}

// The first interval starts at -keyint: with the largest keyint and a first frame forced to I,
// the next frame is still one full interval past that start and becomes the IDR frame. (The
// encoder is opened with a smaller interval and given the largest as open would set it.)
TEST_F(SliceType, LargestKeyintAfterAForcedIFirst) {
    open(250, 0);
    h->param.i_keyint_max = 2147483647;
    h->frames.i_last_idr = -2147483647;
    EXPECT_EQ("I K P", run("IAA"));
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
    EXPECT_EQ(0, h->i_frame_num);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
