// Rate control: constant-QP frame QPs, zones, VBV settings, the statistics file written and read
// back, damaged statistics, the rename at close, frame types of a second pass and its fallback to
// constant QP, the thread contexts' elements and what moves between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "encoder/aq.h"
#include "encoder/encoder-threads.h"
#include "encoder/ratecontrol-qp.h"
#include "encoder/ratecontrol-stats.h"
#include "encoder/ratecontrol.h"

namespace {

namespace fs = std::filesystem;

// qscale of a QP by the rate-control convention.
double qscale_of(double qp) {
    return 0.85 * std::pow(2.0, (qp - 12.0) / 6.0);
}

struct Log {
    std::string errors, warnings, all;
    void clear() { errors.clear(), warnings.clear(), all.clear(); }
};

void capture_log(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    Log *log = (Log *)p_private;
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    log->all += buf;
    if (i_level == OVIX_LOG_ERROR)
        log->errors += buf;
    if (i_level == OVIX_LOG_WARNING)
        log->warnings += buf;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

constexpr int MB_W = 6, MB_H = 4, MB_COUNT = MB_W * MB_H;

// One thread context with the members rate control reads, and the two frames it codes into.
struct Context {
    ovix_encoder *h;
    ovix_frame fenc{}, fdec{};
    std::vector<int> row_bits = std::vector<int>(MB_H), row_qp = std::vector<int>(MB_H);
    std::vector<int> fenc_row_satd = std::vector<int>(MB_H, 250), fdec_row_satd = std::vector<int>(MB_H);

    Context(Log *log, ovix_stream *stream) {
        h = (ovix_encoder *)calloc(1, sizeof(ovix_encoder));
        h->stream = stream;
        ovix_param_default(&h->param);
        h->param.pf_log = capture_log;
        h->param.p_log_private = log;
        h->param.i_log_level = OVIX_LOG_DEBUG;
        h->param.i_width = 16 * MB_W;
        h->param.i_height = 16 * MB_H;
        h->param.rc.i_rc_method = OVIX_RC_CQP;
        h->param.rc.i_aq_mode = OVIX_AQ_NONE;
        h->param.b_bframe_adaptive = 0;
        h->mb.i_mb_count = MB_COUNT;
        h->sps = &stream->sps;
        h->sps->i_mb_width = MB_W;
        h->sps->i_mb_height = MB_H;
        h->pps = &stream->pps;
        h->thread[0] = h;
        fdec.i_lines[0] = fenc.i_lines[0] = 16 * MB_H;
        fdec.i_row_bits = row_bits.data();
        fdec.i_row_qp = row_qp.data();
        // The frame's lowres cost as the frame-type decision has cached it: 250 per row.
        fenc.i_cost_est[0][0] = 250 * MB_H;
        fenc.i_row_satds[0][0] = fenc_row_satd.data();
        fdec.i_row_satds[0][0] = fdec_row_satd.data();
        pthread_mutex_init(&fenc.mutex, nullptr);
        h->fenc = &fenc;
        h->fdec = &fdec;
    }
    ~Context() {
        pthread_mutex_destroy(&fenc.mutex);
        free(h);
    }
};

struct FrameStats {
    int itex = 0, ptex = 0, hdr = 0, misc = 0;
    int n_i4 = 0, n_i16 = 0, n_pcm = 0, n_pl0 = 0, n_pskip = 0, n_direct = 0, n_bbi = 0, n_b8x8 = 0,
        n_bskip = 0;
    int direct_temporal = 0, direct_spatial = 0;
};

// A frame as the pipeline drives rate control: start, every macroblock with its QP, end.
struct Frame {
    int in;
    int slice;
    int poc;
    int b_ref;
    FrameStats st;
    int i_force_qp = 0;
};

class RateControl : public ::testing::Test {
protected:
    Log log;
    fs::path dir;
    ovix_stream stream = {};
    std::vector<std::unique_ptr<Context>> ctx;
    ovix_encoder *h = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/ovix_rc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        threads(1);
    }
    void TearDown() override {
        if (h && h->rc)
            ovix_ratecontrol_delete(h);
        ctx.clear();
        fs::remove_all(dir);
    }

    // n thread contexts sharing one thread table, all with the configuration of thread[0].
    void threads(int n) {
        ctx.clear();
        for (int i = 0; i < n; i++)
            ctx.push_back(std::make_unique<Context>(&log, &stream));
        h = ctx[0]->h;
        h->param.i_threads = n;
        for (int i = 0; i < n; i++) {
            ctx[i]->h->param = h->param;
            for (int j = 0; j < n; j++)
                ctx[i]->h->thread[j] = ctx[j]->h;
        }
    }
    // Creation for every context after the configuration of thread[0] was set.
    int create() {
        for (auto &c : ctx)
            c->h->param = h->param;
        log.clear();
        const int ret = ovix_ratecontrol_new(h);
        // As open does: the configuration and the flags derived from it become the stream's,
        // which each frame's settings copy.
        stream.param = h->param;
        stream.derived = {h->mb.b_lossless, h->mb.b_variable_qp, h->mb.b_direct_auto_write, 0, 0};
        return ret;
    }

    std::string path(const char *name) const { return (dir / name).string(); }

    void set_stats_out(const std::string &name) {
        static std::string keep;
        keep = name;
        h->param.rc.b_stat_write = 1;
        h->param.rc.psz_stat_out = const_cast<char *>(keep.c_str());
    }
    void set_stats_in(const std::string &name) {
        static std::string keep;
        keep = name;
        h->param.rc.b_stat_read = 1;
        h->param.rc.psz_stat_in = const_cast<char *>(keep.c_str());
    }
    // Creation for an average-bitrate second pass at i_kbps that reads text as its statistics.
    int create_second_pass(const char *name, const std::string &text, int i_kbps) {
        const std::string in = path(name);
        write_file(in, text);
        set_stats_in(in);
        h->param.rc.i_rc_method = OVIX_RC_ABR;
        h->param.rc.i_bitrate = i_kbps;
        return create();
    }

    // Starts a frame and returns its QP; the frame is left open for macroblocks.
    int start(ovix_encoder *e, const Frame &f) {
        e->fenc->i_frame = f.in;
        e->fenc->i_poc = e->fdec->i_poc = f.poc;
        e->fenc->b_kept_as_ref = e->fdec->b_kept_as_ref = f.b_ref;
        e->sh.i_type = f.slice;
        ovix_ratecontrol_start(e, f.i_force_qp);
        return ovix_ratecontrol_qp(e);
    }
    void finish(ovix_encoder *e, const Frame &f, int bits_per_mb = 100) {
        ovix_frame_stats &s = e->stat;
        memset(&s, 0, sizeof(s));
        s.i_itex_bits = f.st.itex;
        s.i_ptex_bits = f.st.ptex;
        s.i_hdr_bits = f.st.hdr;
        s.i_misc_bits = f.st.misc;
        s.i_mb_count[I_4x4] = f.st.n_i4;
        s.i_mb_count[I_16x16] = f.st.n_i16;
        s.i_mb_count[I_PCM] = f.st.n_pcm;
        s.i_mb_count[P_L0] = f.st.n_pl0;
        s.i_mb_count[P_SKIP] = f.st.n_pskip;
        s.i_mb_count[B_DIRECT] = f.st.n_direct;
        s.i_mb_count[B_BI_BI] = f.st.n_bbi;
        s.i_mb_count[B_8x8] = f.st.n_b8x8;
        s.i_mb_count[B_SKIP] = f.st.n_bskip;
        s.i_direct_score[0] = f.st.direct_temporal;
        s.i_direct_score[1] = f.st.direct_spatial;
        for (int i = 0; i < MB_COUNT; i++) {
            e->mb.i_mb_x = i % MB_W;
            e->mb.i_mb_y = i / MB_W;
            e->mb.i_qp = ovix_ratecontrol_qp(e);
            ovix_ratecontrol_mb(e, bits_per_mb);
        }
        ovix_ratecontrol_end(e, bits_per_mb * MB_COUNT);
        e->i_frame++;
    }
    int code(const Frame &f) {
        int qp = start(h, f);
        finish(h, f);
        return qp;
    }
};

// ---------------------------------------------------------------------------------------------
// Constant QP

struct CqpCase {
    int qp;
    float ip, pb;
    int qp_i, qp_p, qp_b, qp_bref;
};

TEST_F(RateControl, ConstantQpPerFrameTypeFromTheIpAndPbFactors) {
    // I = qp - 6 log2(ip) + 0.5 and B = qp + 6 log2(pb) + 0.5, truncated and kept in 0..51; a
    // B-frame kept as reference takes the mean of the B and P QPs, rounded down.
    const CqpCase cases[] = {
        {26, 1.4f, 1.3f, 23, 26, 28, 27},  // 26 - 2.91, 26 + 2.27
        {20, 2.0f, 2.0f, 14, 20, 26, 23},  // 14.5 and 26.5 truncate
        {51, 1.4f, 1.3f, 48, 51, 51, 51},  // B clipped at 51
        {0, 1.4f, 1.3f, 0, 0, 2, 1},       // I clipped at 0
        {30, 1.0f, 1.0f, 30, 30, 30, 30},
    };
    for (const CqpCase &c : cases) {
        SCOPED_TRACE(c.qp);
        TearDown();
        SetUp();
        h->param.rc.i_qp_constant = c.qp;
        h->param.rc.f_ip_factor = c.ip;
        h->param.rc.f_pb_factor = c.pb;
        ASSERT_EQ(create(), 0);
        EXPECT_EQ(code({0, SLICE_TYPE_I, 0, 1}), c.qp_i);
        EXPECT_EQ(code({1, SLICE_TYPE_P, 2, 1}), c.qp_p);
        EXPECT_EQ(code({2, SLICE_TYPE_B, 4, 0}), c.qp_b);
        EXPECT_EQ(code({3, SLICE_TYPE_B, 6, 1}), c.qp_bref);
        // The frame's mean QPs over its macroblocks.
        EXPECT_FLOAT_EQ(h->fdec->f_qp_avg_rc, (float)c.qp_bref);
        EXPECT_FLOAT_EQ(h->fdec->f_qp_avg_aq, (float)c.qp_bref);
    }
}

TEST_F(RateControl, ForcedQpOverridesTheFrameType) {
    ASSERT_EQ(create(), 0);
    // A forced QP outside the QP range is clipped into it, and the frame's mean QP is the QP it is
    // coded with (a mean of 59 would be a statistics line that no second pass reads).
    const struct {
        int i_qpplus1, qp;
    } cases[] = {{31, 30}, {1, 0}, {60, 51}, {INT_MAX, 51}, {-5, 0}, {INT_MIN, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.i_qpplus1);
        Frame f{0, SLICE_TYPE_I, 0, 1};
        f.i_force_qp = c.i_qpplus1;
        EXPECT_EQ(code(f), c.qp);
        EXPECT_EQ(h->rc->qp_force, c.i_qpplus1);
        EXPECT_FLOAT_EQ(h->rc->qp_sum_rc, (float)c.qp);
        EXPECT_FLOAT_EQ(h->fdec->f_qp_avg_rc, (float)c.qp);
    }
}

TEST_F(RateControl, CreationSetsTheVariableQpFlagAndChecksTheRateTolerance) {
    h->param.rc.i_aq_mode = OVIX_AQ_FIXED;
    h->param.rc.f_rate_tolerance = 0.001f;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(h->mb.b_variable_qp, 1);
    EXPECT_EQ(log.warnings, "bitrate tolerance too small, using .01\n");
    EXPECT_DOUBLE_EQ(h->rc->rate_tolerance, 0.01);
    EXPECT_EQ(h->rc->last_non_b_pict_type, -1);
    ovix_ratecontrol_delete(h);

    h->param.rc.i_aq_mode = OVIX_AQ_NONE;
    h->param.rc.f_rate_tolerance = 1.0f;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(h->mb.b_variable_qp, 0);
    EXPECT_EQ(log.all, "");
}

TEST_F(RateControl, ConstantRateFactorRefusesAStatisticsFile) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_rate_factor = 23;
    set_stats_in(path("never-read.log"));
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "constant rate-factor is incompatible with 2pass.\n");
    EXPECT_EQ(h->rc, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Zones

TEST_F(RateControl, ZonesFromTextTheirQpsAndConfigurations) {
    h->param.i_frame_reference = 4;
    h->param.rc.psz_zones = const_cast<char *>("0,100,q=20/200,300,b=0.5,ref=1");
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.all, "");
    ovix_ratecontrol *rc = h->rc;
    ASSERT_EQ(rc->i_zones, 3);
    const ovix_zone *z = rc->zones;
    EXPECT_EQ(z[0].i_start, 0);
    EXPECT_EQ(z[0].i_end, 2147483647);
    EXPECT_EQ(z[0].b_force_qp, 0);
    EXPECT_EQ(z[0].f_bitrate_factor, 1.0f);
    ASSERT_NE(z[0].param, nullptr);
    EXPECT_EQ(z[0].param->i_frame_reference, 4);
    EXPECT_EQ(z[1].i_start, 0);
    EXPECT_EQ(z[1].i_end, 100);
    EXPECT_EQ(z[1].b_force_qp, 1);
    EXPECT_EQ(z[1].i_qp, 20);
    EXPECT_EQ(z[1].param, z[0].param);
    EXPECT_EQ(z[2].i_start, 200);
    EXPECT_EQ(z[2].i_end, 300);
    EXPECT_EQ(z[2].b_force_qp, 0);
    EXPECT_EQ(z[2].f_bitrate_factor, 0.5f);
    ASSERT_NE(z[2].param, z[0].param);
    EXPECT_EQ(z[2].param->i_frame_reference, 1);
    EXPECT_EQ(z[2].param->rc.i_qp_constant, 26);

    // A forced zone QP moves every type by its distance from the P QP; a bitrate factor of 0.5 adds
    // 6 QP; frames 101-199 use zone 0.
    EXPECT_EQ(code({0, SLICE_TYPE_I, 0, 1}), 17);
    EXPECT_EQ(ovix_ratecontrol_zone_param(h, 0), nullptr);  // a zone with no settings of its own
    EXPECT_EQ(code({50, SLICE_TYPE_P, 2, 1}), 20);
    EXPECT_EQ(code({100, SLICE_TYPE_B, 4, 0}), 22);
    EXPECT_EQ(code({101, SLICE_TYPE_P, 6, 1}), 26);
    EXPECT_EQ(ovix_ratecontrol_zone_param(h, 101), nullptr);
    EXPECT_EQ(code({199, SLICE_TYPE_B, 8, 0}), 28);
    EXPECT_EQ(code({200, SLICE_TYPE_P, 10, 1}), 32);
    EXPECT_EQ(ovix_ratecontrol_zone_param(h, 200), z[2].param);
    EXPECT_EQ(code({300, SLICE_TYPE_B, 12, 0}), 34);
    EXPECT_EQ(code({301, SLICE_TYPE_P, 14, 1}), 26);
}

TEST_F(RateControl, ZonesFromTheCallersArray) {
    ovix_param own = h->param;
    ovix_zone zones[] = {{10, 20, 1, 30, 1.0f, nullptr}, {15, 16, 0, 0, 2.0f, &own}};
    h->param.rc.zones = zones;
    h->param.rc.i_zones = 2;
    h->param.rc.psz_zones = const_cast<char *>("ignored while the array is given");
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(h->rc->i_zones, 3);
    EXPECT_EQ(h->rc->zones[1].param, h->rc->zones[0].param);
    EXPECT_EQ(h->rc->zones[2].param, &own);
    EXPECT_EQ(code({9, SLICE_TYPE_P, 0, 1}), 26);
    EXPECT_EQ(code({10, SLICE_TYPE_P, 2, 1}), 30);
    EXPECT_EQ(code({15, SLICE_TYPE_P, 4, 1}), 20);  // the later zone wins: 26 - 6 log2(2)
    EXPECT_EQ(code({17, SLICE_TYPE_P, 6, 1}), 30);
}

TEST_F(RateControl, WithoutZonesThereIsNoZone) {
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(h->rc->i_zones, 0);
    EXPECT_EQ(h->rc->zones, nullptr);
    code({0, SLICE_TYPE_P, 0, 1});
    EXPECT_EQ(ovix_ratecontrol_zone_param(h, 0), nullptr);
}

struct BadZones {
    const char *text;
    const char *errors;
};

TEST_F(RateControl, InvalidZoneTextsFailWithTheirMessages) {
    const BadZones cases[] = {
        {"10,5,q=20", "invalid zone: start=10 end=5\nfailed to parse zones\n"},
        {"0,10,q=20/", "failed to parse zones\n"},
        {"/0,10,q=20", "failed to parse zones\n"},
        {"0,10//20,30", "failed to parse zones\n"},
        {"abc", "invalid zone: \"abc\"\nfailed to parse zones\n"},
        {"0,10/x,20", "invalid zone: \"x,20\"\nfailed to parse zones\n"},
        {"0,10,b=0", "invalid zone: bitrate_factor=0.000000\nfailed to parse zones\n"},
        {"0,10,b=-1.5", "invalid zone: bitrate_factor=-1.500000\nfailed to parse zones\n"},
        {"0,10,q=20,nosuchopt=3", "invalid zone param: nosuchopt = 3\nfailed to parse zones\n"},
        {"0,10,ref=abc", "invalid zone param: ref = abc\nfailed to parse zones\n"},
        {"0,5,ref=2/0,10,bframes=x", "invalid zone param: bframes = x\nfailed to parse zones\n"},
        {"0,5,ref=2/7,3,ref=1", "invalid zone: start=7 end=3\nfailed to parse zones\n"},
    };
    for (const BadZones &c : cases) {
        SCOPED_TRACE(c.text);
        h->param.rc.psz_zones = const_cast<char *>(c.text);
        EXPECT_EQ(create(), -1);
        EXPECT_EQ(log.errors, c.errors);
        EXPECT_EQ(h->rc, nullptr);
    }
}

// A zone moves constant-QP frames past the QP limits, so every QP it reaches must suit the
// matrices: here no multiplier fits below QP 17 (a 4x4 list of 1s). At QP 26 with the default
// ratios the I, P, B and kept B frames are coded at 23, 26, 28 and 27 outside zones.
TEST_F(RateControl, ZoneQpsTheMatricesCannotQuantiseAreRefused) {
    const struct {
        const char *zones;
        const char *errors;
    } cases[] = {
        {"0,0,q=20", ""},
        {"0,0,q=19",
         "Quantization overflow.\nYour CQM is incompatible with QP < 17, but a zone reaches QP 16\n"},
        {"0,0,q=5",
         "Quantization overflow.\nYour CQM is incompatible with QP < 17, but a zone reaches QP 2\n"},
        {"0,0,b=1.8", ""},  // 23 - 6 log2(1.8) = 17.9
        {"0,0,b=2.2",
         "Quantization overflow.\nYour CQM is incompatible with QP < 17, but a zone reaches QP 16\n"},
        {"0,0,q=30/5,9,b=2.2",
         "Quantization overflow.\nYour CQM is incompatible with QP < 17, but a zone reaches QP 16\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zones);
        h->i_cqm_qp_min = 17;
        h->param.rc.psz_zones = const_cast<char *>(c.zones);
        EXPECT_EQ(create(), *c.errors ? -1 : 0);
        EXPECT_EQ(log.errors, c.errors);
        if (h->rc)
            ovix_ratecontrol_delete(h);
    }
}

// A picture may force a QP that the matrices cannot quantise (here nothing below 17 fits): it
// gets the lowest they can, with a warning; QPs from 17 on pass (i_force_qp is the QP plus 1).
TEST_F(RateControl, ForcedQpsBelowWhatTheMatricesAllowAreRaised) {
    h->i_cqm_qp_min = 17;
    ASSERT_EQ(create(), 0);
    Frame f{0, SLICE_TYPE_I, 0, 1};
    for (int i_force_qp : {3, 18}) {
        f.i_force_qp = i_force_qp;
        log.clear();
        EXPECT_EQ(code(f), 17);
        EXPECT_EQ(log.warnings, i_force_qp == 3 ? "QP 2 is below what the matrices allow, using 17\n" : "");
    }
    f.i_force_qp = 19;
    EXPECT_EQ(code(f), 18);
}

// Lossless coding has one QP: the slices signal QP 0, which is what the lossless path codes,
// whatever a zone or a picture asks for.
TEST_F(RateControl, LosslessCodingKeepsQpZeroInEveryZone) {
    h->mb.b_lossless = 1;
    h->param.rc.i_qp_constant = 0;
    h->param.rc.f_ip_factor = h->param.rc.f_pb_factor = 1.0f;
    h->param.rc.psz_zones = const_cast<char *>("0,0,q=20/1,1,b=0.5");
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.warnings, "lossless coding keeps QP 0 in every zone\n");
    EXPECT_EQ(code({0, SLICE_TYPE_I, 0, 1}), 0);
    EXPECT_EQ(code({1, SLICE_TYPE_I, 2, 1}), 0);
    Frame forced{2, SLICE_TYPE_I, 4, 1};
    forced.i_force_qp = 21;
    EXPECT_EQ(code(forced), 0);
    EXPECT_FLOAT_EQ(h->fdec->f_qp_avg_rc, 0.0f);
}

// Text options of a zone are copies the zone owns and releases, also when an option is given
// twice or a later one fails (the sanitizer build sees any left behind).
TEST_F(RateControl, TextOptionsOfZonesAreReleased) {
    h->param.rc.psz_zones =
        const_cast<char *>("0,1,rceq=x,stats=s,cqmfile=c,dump-yuv=d,cqm=m,zones=z,rceq=y/2,3,rceq=w");
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(h->rc->i_zones, 3);
    const ovix_param *z1 = h->rc->zones[1].param;
    EXPECT_STREQ(z1->rc.psz_rc_eq, "y");
    EXPECT_STREQ(z1->rc.psz_stat_in, "s");
    EXPECT_STREQ(z1->rc.psz_stat_out, "s");
    EXPECT_STREQ(z1->psz_cqm_file, "m");
    EXPECT_STREQ(z1->psz_dump_yuv, "d");
    EXPECT_STREQ(z1->rc.psz_zones, "z");
    EXPECT_STREQ(h->rc->zones[2].param->rc.psz_rc_eq, "w");
    EXPECT_EQ(h->rc->zones[2].param->rc.psz_stat_in, h->param.rc.psz_stat_in);
    ovix_ratecontrol_delete(h);

    h->param.rc.psz_zones = const_cast<char *>("0,1,rceq=x,stats=s/2,3,rceq=y,nosuchopt=1");
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "invalid zone param: nosuchopt = 1\nfailed to parse zones\n");
}

TEST_F(RateControl, InvalidZonesOfTheCallersArray) {
    ovix_zone zones[] = {{-1, 20, 1, 30, 1.0f, nullptr}};
    h->param.rc.zones = zones;
    h->param.rc.i_zones = 1;
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "invalid zone: start=-1 end=20\nfailed to parse zones\n");
    // A forced QP needs no bitrate factor.
    zones[0] = {0, 20, 1, 30, 0.0f, nullptr};
    EXPECT_EQ(create(), 0);
}

// ---------------------------------------------------------------------------------------------
// VBV settings

struct VbvCase {
    const char *name;
    int method, bitrate, maxrate, bufsize;
    float buffer_init;
    int fps_num;
    const char *warnings;
    int b_vbv, b_vbv_cbr;
    int maxrate_after, bufsize_after;
    double buffer_size, buffer_rate, fill, cbr_decay;
};

TEST_F(RateControl, VbvSettingsAndTheirCorrections) {
    const VbvCase cases[] = {
        // No maxrate: constant bitrate; r = 1 gives cbr_decay = 1 - 0.25 * rate / size.
        {"cbr", OVIX_RC_ABR, 1000, 0, 500, 0.9f, 25, "", 1, 1, 1000, 500, 500000, 40000,
         500000 * (double)0.9f, 1 - 0.25 * 40000 / 500000.0},
        {"raised buffer", OVIX_RC_ABR, 1000, 3000, 100, 0.9f, 25,
         "VBV buffer size too small, using 360 kbit\n", 1, 0, 3000, 360, 360000, 120000,
         360000 * (double)0.9f, 1.0},
        {"init in kbit", OVIX_RC_ABR, 1000, 1000, 600, 300.0f, 25, "", 1, 1, 1000, 600, 600000, 40000, 300000,
         1 - 0.25 * 40000 / 600000.0},
        {"init clipped", OVIX_RC_ABR, 1000, 1000, 600, 900.0f, 25, "", 1, 1, 1000, 600, 600000, 40000, 600000,
         1 - 0.25 * 40000 / 600000.0},
        // r = 1.2: decay 1 - 0.5 * 0.3 * rate / size.
        {"capped vbr", OVIX_RC_ABR, 1000, 1200, 1200, 0.5f, 25, "", 1, 0, 1200, 1200, 1200000, 48000, 600000,
         1 - 0.15 * 48000 / 1200000.0},
        {"crf", OVIX_RC_CRF, 0, 2000, 2000, 0.9f, 25, "", 1, 0, 2000, 2000, 2000000, 80000,
         2000000 * (double)0.9f, 1.0},
        {"cqp", OVIX_RC_CQP, 0, 1000, 500, 0.9f, 25, "VBV is incompatible with constant QP, ignored.\n", 0, 0,
         1000, 500, 0, 0, 0, 1.0},
        {"maxrate below bitrate", OVIX_RC_ABR, 1000, 500, 1000, 0.9f, 25,
         "max bitrate less than average bitrate, ignored.\n", 0, 0, 500, 1000, 0, 0, 0, 1.0},
        {"no bufsize", OVIX_RC_ABR, 1000, 2000, 0, 0.9f, 25, "VBV maxrate specified, but no bufsize.\n", 0, 0,
         0, 0, 0, 0, 0, 1.0},
        {"fps 30", OVIX_RC_ABR, 1000, 1000, 1000, 0.9f, 30, "", 1, 1, 1000, 1000, 1000000, 1e6 / 30,
         1000000 * (double)0.9f, 1 - 0.25 * (1e6 / 30) / 1e6},
        // Three seconds at 10^9 kbit/s is past what the buffer size can hold: the largest it can.
        {"raised past int", OVIX_RC_ABR, 300, 1000000000, 1, 0.9f, 1,
         "VBV buffer size too small, using 2147483647 kbit\n", 1, 0, 1000000000, 2147483647, 2147483647e3,
         1e12, 2147483647e3 * (double)0.9f, 1.0},
    };
    for (const VbvCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ovix_param &p = h->param;
        p.rc.i_rc_method = c.method;
        p.rc.i_bitrate = c.bitrate;
        p.rc.f_rate_factor = 23;
        p.rc.i_vbv_max_bitrate = c.maxrate;
        p.rc.i_vbv_buffer_size = c.bufsize;
        p.rc.f_vbv_buffer_init = c.buffer_init;
        p.i_fps_num = c.fps_num;
        ASSERT_EQ(create(), 0);
        const ovix_ratecontrol *rc = h->rc;
        EXPECT_EQ(log.warnings, c.warnings);
        EXPECT_EQ(rc->b_vbv, c.b_vbv);
        EXPECT_EQ(rc->b_vbv_cbr, c.b_vbv_cbr);
        EXPECT_EQ(h->mb.b_variable_qp, c.b_vbv);
        EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.maxrate_after);
        EXPECT_EQ(p.rc.i_vbv_buffer_size, c.bufsize_after);
        EXPECT_DOUBLE_EQ(rc->buffer_size, c.buffer_size);
        EXPECT_NEAR(rc->buffer_rate, c.buffer_rate, 1e-6);
        EXPECT_NEAR(rc->buffer_fill_final, c.fill, 1e-6);
        EXPECT_NEAR(rc->cbr_decay, c.cbr_decay, 1e-12);
        const bool b_assumed = c.bufsize && !c.maxrate && c.method != OVIX_RC_CQP;
        EXPECT_EQ(log.all.find("VBV maxrate unspecified, assuming CBR\n") != std::string::npos, b_assumed);
    }
}

TEST_F(RateControl, VbvAccountsEveryFrameAndWarnsOnUnderflow) {
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 1000;
    h->param.rc.i_vbv_buffer_size = 500;
    ASSERT_EQ(create(), 0);
    ovix_ratecontrol *rc = h->rc;
    Frame f{0, SLICE_TYPE_I, 0, 1};
    start(h, f);
    EXPECT_DOUBLE_EQ(rc->buffer_fill, 500000 * (double)0.9f);
    EXPECT_EQ(rc->row_pred, &rc->row_preds[SLICE_TYPE_I]);
    log.clear();
    finish(h, f, 25000);  // 600000 bits: 450000 + 40000 - 600000
    EXPECT_EQ(log.warnings, "VBV underflow (-110000 bits)\n");
    EXPECT_DOUBLE_EQ(rc->buffer_fill_final, 0);
    // With a VBV every row's QP is kept at its end.
    for (int y = 0; y < MB_H; y++)
        EXPECT_EQ(ctx[0]->row_qp[y], rc->qp);
    for (int y = 0; y < MB_H; y++)
        EXPECT_EQ(ctx[0]->row_bits[y], 25000 * MB_W);

    // A filled buffer stays full, and the next start clears the row bits.
    rc->buffer_fill_final = 490000;
    f = {1, SLICE_TYPE_P, 2, 1};
    start(h, f);
    EXPECT_EQ(ctx[0]->row_bits, std::vector<int>(MB_H, 0));
    EXPECT_EQ(rc->row_pred, &rc->row_preds[SLICE_TYPE_P]);
    log.clear();
    finish(h, f, 0);
    EXPECT_EQ(log.warnings, "");
    EXPECT_DOUBLE_EQ(rc->buffer_fill_final, 500000);
}

TEST_F(RateControl, VbvPlanCountsTheFramesStillBeingWritten) {
    threads(3);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 1000;
    h->param.rc.i_vbv_buffer_size = 500;
    h->param.rc.f_vbv_buffer_init = 1.0f;
    ASSERT_EQ(create(), 0);
    ovix_encoder *t1 = ctx[1]->h, *t2 = ctx[2]->h;
    // In rotation order after thread[0]: thread[1] first (fills to the top), then thread[2].
    t1->b_thread_active = t2->b_thread_active = 1;
    t1->rc->frame_size_planned = 0;
    t2->rc->frame_size_planned = 30000.5;
    ovix_frame_size_estimated_set(t2->fenc, 100000);
    start(h, {0, SLICE_TYPE_P, 0, 1});
    EXPECT_DOUBLE_EQ(h->rc->buffer_fill, 440000);

    // An inactive context is not counted; the larger of plan and estimate is, truncated.
    t1->b_thread_active = 0;
    ovix_frame_size_estimated_set(t2->fenc, 10);
    h->rc->buffer_fill_final = 100000.25;
    start(h, {0, SLICE_TYPE_P, 0, 1});
    EXPECT_DOUBLE_EQ(h->rc->buffer_fill, 109999);

    // The estimate of thread[1] as it is read from another context: its frame's.
    ovix_frame_size_estimated_set(t1->fenc, 123456);
    EXPECT_EQ(ovix_frame_size_estimated_get(t1->fenc), 123456);
    EXPECT_EQ(t1->fenc->i_size_estimated, 123456);

    // A frame whose QP is forced plans no size: it publishes none, not what its pooled frame kept
    // from an earlier use.
    ovix_frame_size_estimated_set(h->fenc, 777);
    Frame forced{0, SLICE_TYPE_P, 0, 1};
    forced.i_force_qp = 31;
    EXPECT_EQ(start(h, forced), 30);
    EXPECT_EQ(ovix_frame_size_estimated_get(h->fenc), 0);
}

// ---------------------------------------------------------------------------------------------
// Statistics file

// Five frames of one GOP in coding order: IDR, P, a disposable B, a B kept as reference, an I.
const Frame first_pass[] = {
    {0, SLICE_TYPE_I, 0, 1, {9000, 0, 300, 120, 20, 3, 1}},
    {3, SLICE_TYPE_P, 6, 1, {800, 2500, 600, 90, 2, 1, 0, 15, 6}},
    {1, SLICE_TYPE_B, 2, 0, {0, 700, 200, 80, 1, 0, 0, 0, 0, 10, 5, 1, 7, 3, 9}},
    {2, SLICE_TYPE_B, 4, 1, {10, 900, 250, 85, 0, 1, 0, 0, 0, 12, 4, 2, 5, 9, 3}},
    {4, SLICE_TYPE_I, 8, 1, {8000, 0, 280, 110, 24, 0, 0}},
};

const char *const first_pass_lines =
    "in:0 out:0 type:I q:23.00 itex:9000 ptex:0 mv:300 misc:120 imb:23 pmb:0 smb:0 d:-;\n"
    "in:3 out:1 type:P q:26.00 itex:800 ptex:2500 mv:600 misc:90 imb:3 pmb:15 smb:6 d:-;\n"
    "in:1 out:2 type:b q:28.00 itex:0 ptex:700 mv:200 misc:80 imb:1 pmb:15 smb:7 d:s;\n"
    "in:2 out:3 type:B q:27.00 itex:10 ptex:900 mv:250 misc:85 imb:1 pmb:16 smb:5 d:t;\n"
    "in:4 out:4 type:i q:23.00 itex:8000 ptex:0 mv:280 misc:110 imb:24 pmb:0 smb:0 d:s;\n";

TEST_F(RateControl, StatisticsFileWrittenAndReadBack) {
    h->param.i_bframe = 1;
    h->param.b_bframe_pyramid = 1;
    h->param.analyse.i_direct_mv_pred = OVIX_DIRECT_PRED_AUTO;
    const std::string out = path("pass1.log");
    set_stats_out(out);
    ASSERT_EQ(create(), 0);
    EXPECT_TRUE(fs::exists(out + ".temp"));
    h->mb.b_direct_auto_write = 1;
    // A tie of the frame's direct scores goes to the stream's; a tie of both gives no letter.
    h->stream->stat.i_direct_score[0] = h->stream->stat.i_direct_score[1] = 1;
    for (const Frame &f : first_pass) {
        if (f.in == 4)
            h->stream->stat.i_direct_score[1] = 4;
        code(f);
    }
    char *opts = ovix_param2string(&h->param, 1);
    const std::string expected = std::string("#options: ") + opts + "\n" + first_pass_lines;
    ovix_free(opts);
    ovix_ratecontrol_delete(h);
    EXPECT_FALSE(fs::exists(out + ".temp"));
    EXPECT_EQ(read_file(out), expected);

    // The second pass reads the lines into entries by input frame number, plus one spare entry
    // per B-frame.
    h->param.rc.b_stat_write = 0;
    set_stats_in(out);
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.all, "");
    ovix_ratecontrol *rc = h->rc;
    ASSERT_EQ(rc->num_entries, 6);
    const struct {
        int pict_type, kept_as_ref;
        double qp;
        int itex, ptex, mv, misc, imb, pmb, smb;
        char direct;
        ovix_frame_type type;
    } want[] = {
        {SLICE_TYPE_I, 1, 23, 9000, 0, 300, 120, 23, 0, 0, '-', OVIX_TYPE_IDR},
        {SLICE_TYPE_B, 0, 28, 0, 700, 200, 80, 1, 15, 7, 's', OVIX_TYPE_B},
        {SLICE_TYPE_B, 1, 27, 10, 900, 250, 85, 1, 16, 5, 't', OVIX_TYPE_BREF},
        {SLICE_TYPE_P, 0, 26, 800, 2500, 600, 90, 3, 15, 6, '-', OVIX_TYPE_P},
        {SLICE_TYPE_I, 0, 23, 8000, 0, 280, 110, 24, 0, 0, 's', OVIX_TYPE_I},
    };
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const ovix_ratecontrol_entry &e = rc->entry[i];
        EXPECT_EQ(e.pict_type, want[i].pict_type);
        EXPECT_EQ(e.kept_as_ref, want[i].kept_as_ref);
        EXPECT_FLOAT_EQ(e.qscale, (float)qscale_of(want[i].qp));
        EXPECT_EQ(e.i_tex_bits, want[i].itex);
        EXPECT_EQ(e.p_tex_bits, want[i].ptex);
        EXPECT_EQ(e.mv_bits, want[i].mv);
        EXPECT_EQ(e.misc_bits, want[i].misc);
        EXPECT_EQ(e.i_count, want[i].imb);
        EXPECT_EQ(e.p_count, want[i].pmb);
        EXPECT_EQ(e.s_count, want[i].smb);
        EXPECT_EQ(e.direct_mode, want[i].direct);
        EXPECT_EQ(ovix_ratecontrol_slice_type(h, i), want[i].type);
    }
    // The spare entry keeps its starting values.
    const ovix_ratecontrol_entry &spare = rc->entry[5];
    EXPECT_EQ(spare.pict_type, SLICE_TYPE_P);
    EXPECT_FLOAT_EQ(spare.qscale, (float)qscale_of(20));
    EXPECT_FLOAT_EQ(spare.new_qscale, (float)qscale_of(20));
    EXPECT_EQ(spare.misc_bits, MB_COUNT + 10);
    EXPECT_EQ(spare.new_qp, 0);
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 5), OVIX_TYPE_P);

    // Starting a frame takes its line: the QP used, and for a B-frame the direct mode.
    start(h, {1, SLICE_TYPE_B, 2, 0});
    EXPECT_EQ(rc->rce, &rc->entry[1]);
    EXPECT_EQ(rc->entry[1].new_qp, 28);
    EXPECT_EQ(h->sh.b_direct_spatial_mv_pred, 1);
    EXPECT_EQ(h->mb.b_direct_auto_read, 1);
    start(h, {2, SLICE_TYPE_B, 4, 1});
    EXPECT_EQ(h->sh.b_direct_spatial_mv_pred, 0);
    EXPECT_EQ(h->mb.b_direct_auto_read, 1);
    start(h, {3, SLICE_TYPE_P, 6, 1});
    EXPECT_EQ(rc->entry[3].new_qp, 26);
}

// The second pass reads the options up to the first line feed, so one inside a text of the line
// (a rate equation here) is written as a blank: the first pass never writes what it cannot read.
TEST_F(RateControl, AnOptionsLineWithALineFeedInATextStaysOneLine) {
    const std::string out = path("feed.log");
    set_stats_out(out);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 500;
    h->param.rc.psz_rc_eq = const_cast<char *>("blurCplx\n^(1-qComp)");
    ASSERT_EQ(create(), 0);
    code({0, SLICE_TYPE_I, 0, 1});
    ovix_ratecontrol_delete(h);
    const std::string text = read_file(out);
    EXPECT_NE(text.find("rceq='blurCplx ^(1-qComp)'"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    h->param.rc.b_stat_write = 0;
    set_stats_in(out);
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.errors, "");
    EXPECT_EQ(h->rc->num_entries, 1);
}

TEST_F(RateControl, StatisticsLinesCountOnlyTheirMacroblockTypes) {
    set_stats_out(path("counts.log"));
    ASSERT_EQ(create(), 0);
    Frame f{7, SLICE_TYPE_P, 14, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}};
    h->i_frame = 5;
    code(f);
    // I_PCM and B_8x8 are left out of the counts.
    EXPECT_EQ(h->stat.i_mb_count_i, 11);
    EXPECT_EQ(h->stat.i_mb_count_p, 8 + 10 + 11);
    EXPECT_EQ(h->stat.i_mb_count_skip, 9 + 13);
    ovix_ratecontrol_delete(h);
    const std::string text = read_file(path("counts.log"));
    const std::string line =
        "in:7 out:5 type:P q:26.00 itex:1 ptex:2 mv:3 misc:4 imb:11 pmb:29 smb:22 d:-;\n";
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
}

TEST_F(RateControl, StatisticsFileThatCannotBeOpened) {
    set_stats_out(path("no-such-dir/pass.log"));
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "ratecontrol_init: can't open stats file\n");
    EXPECT_EQ(h->rc, nullptr);
}

// The options line of a first pass with two B-frames, pyramid, keyint 100, lossless.
const char *const lossless_options =
    "#options: 96x64 fps=25/1 bframes=2 b_pyramid=1 keyint=100 rc=cqp qp=0\n";
const char *const one_line = "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n";

// n lines of a first pass: the IDR frame, then P frames.
std::string lines(int n) {
    std::string text = one_line;
    for (int i = 1; i < n; i++)
        text += "in:" + std::to_string(i) + " out:" + std::to_string(i) +
                " type:P q:26.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n";
    return text;
}

TEST_F(RateControl, OptionsOfTheFirstPassAreCompared) {
    const std::string in = path("options.log");
    write_file(in, std::string(lossless_options) + one_line);
    set_stats_in(in);

    h->param.i_bframe = 1;
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "different number of B-frames than 1st pass (1 vs 2)\n");
    EXPECT_EQ(h->rc, nullptr);

    // The rest only warn; lossless only matters to an average-bitrate second pass.
    h->param.i_bframe = 2;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.errors, "");
    EXPECT_EQ(log.warnings,
              "1st pass used B-pyramid, 2nd doesn't\n"
              "different keyint than 1st pass (250 vs 100)\n");
    EXPECT_EQ(h->rc->num_entries, 3);
    ovix_ratecontrol_delete(h);

    h->param.b_bframe_pyramid = 1;
    h->param.i_keyint_max = 100;
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 1000;
    h->param.rc.i_vbv_buffer_size = 500;
    ASSERT_EQ(create(), 0);
    // The planning that follows warns too: three small lines cannot reach 1000 kbit/s.
    EXPECT_EQ(log.warnings.rfind("1st pass was lossless, bitrate prediction will be inaccurate\n", 0), 0u);
    EXPECT_EQ(h->rc->b_2pass, 1);
    EXPECT_EQ(h->rc->b_abr, 0);
    EXPECT_EQ(h->rc->b_vbv, 1);
    EXPECT_EQ(h->rc->b_vbv_cbr, 0);
}

// Statistics of another picture size plan bits for frames of that size: refused, naming both sizes.
// Numbers that no int holds are no size, and no B-frame count or key interval either.
TEST_F(RateControl, StatisticsOfAnotherPictureSizeAreRefused) {
    const struct {
        const char *options;
        const char *errors;
    } cases[] = {
        {"#options: 64x48 fps=25/1 bframes=0\n", "different picture size than 1st pass (96x64 vs 64x48)\n"},
        {"#options: 96x48 fps=25/1 bframes=0\n", "different picture size than 1st pass (96x64 vs 96x48)\n"},
        {"#options: 1920x1088 bframes=0\n", "different picture size than 1st pass (96x64 vs 1920x1088)\n"},
        {"#options: 96x64 fps=25/1 bframes=0\n", ""},
        {"#options: bframes=0\n", ""},
        {"#options: 4294967392x64 bframes=4294967296 keyint=4294967546\n", ""},
    };
    const std::string in = path("size.log");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        write_file(in, std::string(c.options) + one_line);
        set_stats_in(in);
        EXPECT_EQ(create(), *c.errors ? -1 : 0);
        EXPECT_EQ(log.errors, c.errors);
        EXPECT_EQ(log.warnings, "");
        if (h->rc)
            ovix_ratecontrol_delete(h);
    }
}

TEST_F(RateControl, LinesWithoutAnOptionsLineAreReadFromTheStart) {
    const std::string in = path("bare.log");
    write_file(
        in, std::string(one_line) + "in:1 out:1 type:P q:26.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;");
    set_stats_in(in);
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(h->rc->num_entries, 2);
    EXPECT_EQ(h->rc->entry[0].pict_type, SLICE_TYPE_I);
    EXPECT_EQ(h->rc->entry[1].pict_type, SLICE_TYPE_P);
    EXPECT_EQ(h->rc->entry[1].direct_mode, 0);  // "d:" may be missing
    ovix_ratecontrol_delete(h);

    // A NUL ends the text: the lines after it are not there.
    write_file(in, std::string(one_line) + std::string(1, '\0') + one_line);
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(h->rc->num_entries, 1);
}

TEST_F(RateControl, FrameCountOfTheSecondPass) {
    const std::string in = path("count.log");
    write_file(in, lines(2));
    set_stats_in(in);
    h->param.i_frame_total = 1;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.warnings, "2nd pass has fewer frames than 1st pass (1 vs 2)\n");
    ovix_ratecontrol_delete(h);

    // B-frames allow as many more frames as there are spare entries.
    h->param.i_frame_total = 3;
    h->param.i_bframe = 1;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(log.all, "");
    ovix_ratecontrol_delete(h);

    h->param.i_frame_total = 4;
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "2nd pass has more frames than 1st pass (4 vs 2)\n");
}

struct Damaged {
    const char *name;
    std::string text;
    const char *errors;
};

TEST_F(RateControl, DamagedStatisticsFailCleanly) {
    const std::string good = one_line;
    const Damaged cases[] = {
        {"empty file", "", "ratecontrol_init: can't open stats file\n"},
        {"only options", "#options: bframes=0\n", "empty stats file\n"},
        {"no line end", "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-",
         "empty stats file\n"},
        {"truncated line", "in:0 out:0 type:I q:20.00 itex:1;\n",
         "statistics are damaged at line 0, parser out=4\n"},
        {"missing smb", "in:0 out:0 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6;\n",
         "statistics are damaged at line 0, parser out=9\n"},
        {"missing fields", "in:0;\n", "statistics are damaged at line 0, parser out=0\n"},
        {"second line", good + "in:1 out:1 type:P q:x;\n",
         "statistics are damaged at line 1, parser out=2\n"},
        {"type X", "in:0 out:0 type:X q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"frame past the entries",
         good + "in:2 out:1 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "bad frame number (2) at stats line 1\n"},
        {"negative frame", "in:-1 out:0 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "bad frame number (-1) at stats line 0\n"},
        {"no frame number", "out:0 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "bad frame number (-1) at stats line 0\n"},
        // Values no encoder writes.
        {"NaN QP", "in:0 out:0 type:I q:nan itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"QP without a finite qscale",
         "in:0 out:0 type:I q:1e30 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"negative size", "in:0 out:0 type:I q:20.00 itex:-1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"negative count", "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:-5 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"more macroblocks than a frame",
         "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:99999 pmb:6 smb:7 d:-;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        // More bits than the largest frame buffer of the picture holds (8 x 1000000 here).
        {"intra bits of int32's top",
         "in:0 out:0 type:I q:20.00 itex:2147483647 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"inter bits past the buffer",
         "in:0 out:0 type:I q:20.00 itex:1 ptex:8000001 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"vector bits past the buffer",
         "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:8000001 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        {"other bits past the buffer",
         "in:0 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:8000001 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged at line 0, parser out=-1\n"},
        // Without an IDR frame first the second pass would write no parameter sets; a line given
        // twice would leave another frame to the starting values.
        {"first frame an I frame", "in:0 out:0 type:i q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged: frame 0 is not a key frame\n"},
        {"first frame a P frame", "in:0 out:0 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged: frame 0 is not a key frame\n"},
        {"no line for frame 0",
         "in:1 out:0 type:I q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n"
         "in:0 out:1 type:P q:20.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged: frame 0 is not a key frame\n"},
        {"frame given twice",
         lines(2) + "in:1 out:2 type:P q:26.00 itex:1 ptex:2 mv:3 misc:4 imb:5 pmb:6 smb:7;\n",
         "statistics are damaged at line 2, frame 1 given twice\n"},
        // A NUL ends the text: its options line has no line end, which fails without a message.
        {"NUL in options", std::string("#options: bframes=0", 19) + std::string(1, '\0') + "\n" + good, ""},
    };
    const std::string in = path("damaged.log");
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, c.text);
        set_stats_in(in);
        EXPECT_EQ(create(), -1);
        EXPECT_EQ(log.errors, c.errors);
        EXPECT_EQ(h->rc, nullptr);
    }
    set_stats_in(path("missing.log"));
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "ratecontrol_init: can't open stats file\n");
}

// ---------------------------------------------------------------------------------------------
// Rename at close

TEST_F(RateControl, StatisticsRenamedOnlyWhenTheReadStatisticsWereUsedUp) {
    const std::string in = path("in.log"), out = path("out.log");
    write_file(in, lines(3));
    write_file(out, "previous statistics");
    set_stats_in(in);
    set_stats_out(out);
    h->param.i_bframe = 1;  // four entries, of which three must be reached

    ASSERT_EQ(create(), 0);
    stream.i_frame = 2;
    ovix_ratecontrol_delete(h);
    EXPECT_TRUE(fs::exists(out + ".temp"));
    EXPECT_EQ(read_file(out), "previous statistics");

    ASSERT_EQ(create(), 0);
    stream.i_frame = 3;
    ovix_ratecontrol_delete(h);
    EXPECT_FALSE(fs::exists(out + ".temp"));
    EXPECT_EQ(read_file(out).rfind("#options: ", 0), 0u);
}

TEST_F(RateControl, RenameCountsTheFramesOfTheStream) {
    threads(2);
    const std::string in = path("in.log"), out = path("out.log");
    write_file(in, lines(2));
    set_stats_in(in);
    set_stats_out(out);
    ASSERT_EQ(create(), 0);
    // Each context holds the coding number of its own frame; the stream counts them all.
    ctx[0]->h->i_frame = 0;
    ctx[1]->h->i_frame = 1;
    stream.i_frame = 2;
    ovix_ratecontrol_delete(h);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".temp"));
}

TEST_F(RateControl, FailedRenameIsReported) {
    const fs::path busy = dir / "busy";
    fs::create_directory(busy);
    write_file(busy / "keep", "x");
    set_stats_out(busy.string());
    ASSERT_EQ(create(), 0);
    log.clear();
    ovix_ratecontrol_delete(h);
    EXPECT_EQ(log.errors, "failed to rename \"" + busy.string() + ".temp\" to \"" + busy.string() + "\"\n");
}

// ---------------------------------------------------------------------------------------------
// Second pass out of statistics

TEST_F(RateControl, PastTheStatisticsTheEncodeGoesOnAtConstantQp) {
    threads(2);
    const std::string in = path("in.log");
    write_file(in, lines(2));
    set_stats_in(in);
    h->param.i_bframe = 3;
    h->param.b_bframe_adaptive = 1;
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 500;
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(h->rc->num_entries, 5);
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 4), OVIX_TYPE_P);
    EXPECT_EQ(log.errors, "");

    h->stream->stat.i_slice_count[SLICE_TYPE_P] = 2;
    h->stream->stat.f_slice_qp[SLICE_TYPE_P] = 2 * 27.6;
    log.clear();
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 5), OVIX_TYPE_P);
    EXPECT_EQ(log.errors,
              "2nd pass has more frames than 1st pass (5)\n"
              "continuing anyway, at constant QP=28\n"
              "disabling adaptive B-frames\n");
    // Every context goes on at constant QP: 28 - 6 log2(1.4) + 0.5 and 28 + 6 log2(1.3) + 0.5. The
    // configuration stays as given, the encoder's own decision beside it, and the settings of every
    // later frame take it.
    EXPECT_EQ(h->stream->param.rc.b_stat_read, 1);
    EXPECT_EQ(h->stream->derived.b_past_stats, 1);
    for (auto &c : ctx) {
        ovix_encoder *t = c->h;
        ovix_thread_carry_settings(t);
        EXPECT_EQ(t->param.rc.i_qp_constant, 28);
        EXPECT_EQ(t->param.rc.i_rc_method, OVIX_RC_CQP);
        EXPECT_EQ(t->param.rc.b_stat_read, 0);
        EXPECT_EQ(t->param.b_bframe_adaptive, 0);
        EXPECT_EQ(t->param.i_bframe, 1);
        EXPECT_EQ(t->rc->b_abr, 0);
        EXPECT_EQ(t->rc->b_2pass, 0);
        EXPECT_EQ(t->rc->qp_constant[SLICE_TYPE_P], 28);
        EXPECT_EQ(t->rc->qp_constant[SLICE_TYPE_I], 25);
        EXPECT_EQ(t->rc->qp_constant[SLICE_TYPE_B], 30);
    }
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 6), OVIX_TYPE_AUTO);
    EXPECT_EQ(code({6, SLICE_TYPE_I, 0, 1}), 25);
}

// Under a VBV the constant-QP frames after the statistics still go through row-level control, which
// learns from the frame's row costs: rate-control start takes them from the frame-type estimate.
TEST_F(RateControl, PastTheStatisticsUnderVbvFramesHaveTheirRowCosts) {
    const std::string in = path("in.log");
    write_file(in, one_line);
    set_stats_in(in);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 1000;
    h->param.rc.i_vbv_buffer_size = 1000;
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(h->rc->b_vbv, 1);
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 1), OVIX_TYPE_P);
    EXPECT_EQ(code({1, SLICE_TYPE_P, 2, 1}), 24);
    EXPECT_EQ(h->rc->last_satd, 250 * MB_H);
    EXPECT_EQ(h->fdec->i_row_satd, ctx[0]->fdec_row_satd.data());
    EXPECT_EQ(ctx[0]->fdec_row_satd, std::vector<int>(MB_H, 250));
}

TEST_F(RateControl, WithoutPFramesTheFallbackQpIs24) {
    const std::string in = path("in.log");
    write_file(in, one_line);
    set_stats_in(in);
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(ovix_ratecontrol_slice_type(h, 1), OVIX_TYPE_P);
    EXPECT_EQ(log.errors,
              "2nd pass has more frames than 1st pass (1)\n"
              "continuing anyway, at constant QP=24\n");
    EXPECT_EQ(h->rc->qp_constant[SLICE_TYPE_P], 24);
}

// ---------------------------------------------------------------------------------------------
// Thread contexts, summary

TEST_F(RateControl, EveryThreadContextHasItsElement) {
    threads(3);
    h->param.rc.i_aq_mode = OVIX_AQ_AUTOSENSE;
    h->param.rc.i_qp_constant = 30;
    ASSERT_EQ(create(), 0);
    const ovix_ratecontrol *base = h->rc;
    for (int i = 0; i < 3; i++) {
        const ovix_ratecontrol *rc = ctx[i]->h->rc;
        EXPECT_EQ(rc, base + i);
        EXPECT_EQ(rc->qp_constant[SLICE_TYPE_P], 30);
        EXPECT_EQ(rc->pred, base->pred);
        EXPECT_EQ(rc->pred_b_from_p, base->pred_b_from_p);
        ASSERT_NE(rc->ac_energy, nullptr);
        for (int j = 0; j < i; j++)
            EXPECT_NE(rc->ac_energy, ctx[j]->h->rc->ac_energy);
    }
    EXPECT_EQ(base->pred[SLICE_TYPE_B].coeff, 2.0);
    EXPECT_EQ(base->pred_b_from_p->decay, 0.5);
    EXPECT_EQ(base->row_preds[SLICE_TYPE_I].coeff, 0.25);
}

TEST_F(RateControl, SyncMovesStartEstimatesForwardAndEndSumsToTheOldest) {
    threads(3);
    ASSERT_EQ(create(), 0);
    ovix_encoder *cur = ctx[1]->h, *prev = ctx[0]->h, *next = ctx[2]->h;
    ovix_ratecontrol *p = prev->rc, *c = cur->rc;
    p->accum_p_qp = 1, p->accum_p_norm = 2, p->last_satd = 3, p->last_rceq = 4;
    for (int i = 0; i < 5; i++)
        p->last_qscale_for[i] = 5 + i;
    p->last_non_b_pict_type = SLICE_TYPE_B, p->short_term_cplxsum = 10, p->short_term_cplxcount = 11;
    p->bframes = 12;
    p->abr_scaled_bits_sum = p->expected_bits_sum = p->wanted_bits_window = -1, p->bframe_bits = -1;
    c->abr_scaled_bits_sum = 20, c->expected_bits_sum = 21, c->wanted_bits_window = 22, c->bframe_bits = 23;
    c->qp = 40;

    ovix_thread_sync_ratecontrol(cur, prev, next);
    EXPECT_EQ(c->accum_p_qp, 1);
    EXPECT_EQ(c->accum_p_norm, 2);
    EXPECT_EQ(c->last_satd, 3);
    EXPECT_EQ(c->last_rceq, 4);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(c->last_qscale_for[i], 5 + i);
    EXPECT_EQ(c->last_non_b_pict_type, SLICE_TYPE_B);
    EXPECT_EQ(c->short_term_cplxsum, 10);
    EXPECT_EQ(c->short_term_cplxcount, 11);
    EXPECT_EQ(c->bframes, 12);
    EXPECT_EQ(c->abr_scaled_bits_sum, 20);  // the end sums are not taken from prev
    const ovix_ratecontrol *n = next->rc;
    EXPECT_EQ(n->abr_scaled_bits_sum, 20);
    EXPECT_EQ(n->expected_bits_sum, 21);
    EXPECT_EQ(n->wanted_bits_window, 22);
    EXPECT_EQ(n->bframe_bits, 23);
    EXPECT_EQ(n->accum_p_qp, 0);  // nor the start estimates given to next
    EXPECT_EQ(n->qp, 0);

    // Two contexts: the oldest is the previous one, which takes the end sums back.
    c->bframe_bits = 77;
    ovix_thread_sync_ratecontrol(cur, prev, prev);
    EXPECT_EQ(p->bframe_bits, 77);
    EXPECT_EQ(c->bframe_bits, 77);
    // One context: nothing moves.
    p->bframes = 99;
    ovix_thread_sync_ratecontrol(prev, prev, prev);
    EXPECT_EQ(p->bframes, 99);
}

TEST_F(RateControl, SummaryGivesTheFinalRateFactorOfAnAverageBitrate) {
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 800;
    ASSERT_EQ(create(), 0);
    log.clear();
    ovix_ratecontrol_summary(h);
    // Before any frame: qscale2qp((mb_count * 80)^0.4 * 0.01 * 700000^0.6 * sqrt(mb_count) / (bits per
    // frame)).
    const double q = std::pow(MB_COUNT * 80.0, 1 - 0.6f) * 0.01 * std::pow(700000.0, 0.6f) *
                     std::sqrt(MB_COUNT) / (800000.0 / 25);
    char expected[64];
    snprintf(expected, sizeof(expected), "final ratefactor: %.2f\n", 12 + 6 * std::log2(q / 0.85));
    EXPECT_EQ(log.all, expected);
    ovix_ratecontrol_delete(h);

    // Not for a rate factor, nor with a constrained VBV.
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_rate_factor = 23;
    ASSERT_EQ(create(), 0);
    ovix_ratecontrol_summary(h);
    EXPECT_EQ(log.all, "");
    ovix_ratecontrol_delete(h);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_vbv_buffer_size = 500;
    ASSERT_EQ(create(), 0);
    log.clear();
    ovix_ratecontrol_summary(h);
    EXPECT_EQ(log.all, "");
}

// ---------------------------------------------------------------------------------------------
// Frame QPs of CRF and average bitrate, B-frames from their references, row QPs, two-pass plans

// A reconstructed reference with its mean QP and row QPs.
struct Ref {
    ovix_frame f{};
    std::vector<int> row_qp, row_bits, row_satd;
    Ref(int type, int poc, float qp, std::vector<int> rows = std::vector<int>(MB_H, 0))
        : row_qp(rows), row_bits(MB_H, 1000), row_satd(MB_H, 250) {
        f.i_type = type;
        f.i_poc = poc;
        f.f_qp_avg_rc = qp;
        f.i_satd = 250 * MB_H;
        f.i_row_qp = row_qp.data();
        f.i_row_bits = row_bits.data();
        f.i_row_satd = row_satd.data();
    }
};

TEST_F(RateControl, RateEquationValuesOfALine) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_qcomp = 0.6f;
    ASSERT_EQ(create(), 0);
    ovix_ratecontrol_entry e{};
    e.pict_type = SLICE_TYPE_P;
    e.qscale = 2;
    e.i_tex_bits = 100;
    e.p_tex_bits = 300;
    e.mv_bits = 50;
    e.misc_bits = 7;
    e.i_count = 6;
    e.blurred_complexity = 1000;
    // The default equation is blurCplx^(1 - qComp).
    EXPECT_DOUBLE_EQ(ovix_rate_equation(h, &e), std::pow(1000.0, 1 - (double)0.6f));
    // A line costs its own bits at its own qscale, with 0.1 more texture bits.
    EXPECT_DOUBLE_EQ(ovix_qscale2bits(&e, 2), 400.1 + 50 + 7);
    EXPECT_DOUBLE_EQ(ovix_qscale2bits(&e, 4), 400.1 * std::pow(0.5, 1.1) + 50 * std::sqrt(0.5) + 7);
    const struct {
        const char *eq;
        double value;
    } cases[] = {
        {"iTex+pTex", 800},
        {"tex*isP", 800},
        {"mv", 100},
        {"iCount", 6.0 / MB_COUNT},
        {"isI+isB", 0},
        {"qComp", 0.6f},
        {"qp2bits(4)", 400.1 * std::pow(0.5, 1.1) + 50 * std::sqrt(0.5) + 7},
    };
    for (const auto &c : cases) {
        h->param.rc.psz_rc_eq = const_cast<char *>(c.eq);
        EXPECT_DOUBLE_EQ(ovix_rate_equation(h, &e), c.value) << c.eq;
    }
}

TEST_F(RateControl, BFramesTakeTheirReferencesQps) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_ip_factor = 1.4f;
    h->param.rc.f_pb_factor = 1.3f;
    h->param.i_bframe = 2;
    ASSERT_EQ(create(), 0);
    const double pb = 6 * std::log2((double)1.3f), ip = 6 * std::log2((double)1.4f);
    const struct {
        const char *what;
        int type0, poc0;
        float qp0;
        int type1, poc1;
        float qp1;
        int poc, b_ref;
        double qp;
    } cases[] = {
        {"between I and P: the P frame's", OVIX_TYPE_IDR, 0, 20, OVIX_TYPE_P, 6, 27, 2, 0, 27 + pb},
        {"between P and I: the P frame's", OVIX_TYPE_P, 0, 26, OVIX_TYPE_I, 6, 20, 4, 0, 26 + pb},
        {"between two I frames: their mean and the I offset", OVIX_TYPE_I, 0, 20, OVIX_TYPE_I, 6, 22, 2, 0,
         21 + ip + pb},
        {"between P frames: weighted by distance", OVIX_TYPE_P, 0, 24, OVIX_TYPE_P, 6, 30, 2, 0,
         (24 * 4 + 30 * 2) / 6.0 + pb},
        {"kept as reference: half the offset", OVIX_TYPE_P, 0, 24, OVIX_TYPE_P, 4, 30, 2, 1, 27 + pb / 2},
        {"a B reference counts less its half offset", OVIX_TYPE_BREF, 0, 24, OVIX_TYPE_P, 4, 30, 2, 0,
         (24 - pb / 2 + 30) / 2 + pb},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ref r0(c.type0, c.poc0, c.qp0), r1(c.type1, c.poc1, c.qp1);
        h->fref0[0] = &r0.f;
        h->fref1[0] = &r1.f;
        h->i_ref0 = h->i_ref1 = 1;
        const int qp = start(h, {1, SLICE_TYPE_B, c.poc, c.b_ref});
        EXPECT_EQ(qp, (int)(c.qp + 0.5));
        EXPECT_EQ(h->rc->last_satd, 0);
        // The planned size comes from the B predictor and the reference's cost.
        EXPECT_EQ(ovix_frame_size_estimated_get(h->fenc), (int)(2.0 * r1.f.i_satd / (qscale_of(c.qp) * 1.0)));
    }
}

// A planned size beyond an int (a predictor grown huge, as statistics of another clip may make
// it) is published as the largest estimate, not as whatever the conversion gives.
TEST_F(RateControl, PlannedSizesBeyondAnIntAreTheLargestEstimate) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.i_bframe = 2;
    ASSERT_EQ(create(), 0);
    Ref r0(OVIX_TYPE_P, 0, 24), r1(OVIX_TYPE_P, 6, 24);
    r1.f.i_satd = INT_MAX;
    h->fref0[0] = &r0.f;
    h->fref1[0] = &r1.f;
    h->i_ref0 = h->i_ref1 = 1;
    h->rc->pred_b_from_p->coeff = 1e9;
    start(h, {1, SLICE_TYPE_B, 2, 0});
    EXPECT_GT(h->rc->frame_size_planned, (double)INT_MAX);
    EXPECT_EQ(ovix_frame_size_estimated_get(h->fenc), INT_MAX);
}

// A negative ratio acts by its size (its sign only changes how a second pass plans), where the log
// of it would be no number and give no QP.
TEST_F(RateControl, NegativeRatiosActByTheirSizes) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_ip_factor = -1.4f;
    h->param.rc.f_pb_factor = -1.3f;
    h->param.i_bframe = 2;
    ASSERT_EQ(create(), 0);
    const double pb = 6 * std::log2((double)1.3f), ip = 6 * std::log2((double)1.4f);
    EXPECT_DOUBLE_EQ(h->rc->ip_offset, ip);
    EXPECT_DOUBLE_EQ(h->rc->pb_offset, pb);
    Ref r0(OVIX_TYPE_I, 0, 20), r1(OVIX_TYPE_I, 6, 22);
    h->fref0[0] = &r0.f;
    h->fref1[0] = &r1.f;
    h->i_ref0 = h->i_ref1 = 1;
    EXPECT_EQ(start(h, {1, SLICE_TYPE_B, 2, 0}), (int)(21 + ip + pb + 0.5));
}

TEST_F(RateControl, BRowsUnderVbvFollowTheirReferencesRows) {
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 1000;
    h->param.rc.i_vbv_buffer_size = 1000;
    h->param.rc.f_pb_factor = 1.3f;
    h->param.i_bframe = 1;
    ASSERT_EQ(create(), 0);
    const double pb = 6 * std::log2((double)1.3f);
    Ref r0(OVIX_TYPE_P, 0, 30, {30, 31, 25, 44}), r1(OVIX_TYPE_P, 4, 30, {30, 28, 33, 50});
    h->fref0[0] = &r0.f;
    h->fref1[0] = &r1.f;
    h->i_ref0 = h->i_ref1 = 1;
    for (int b_ref : {0, 1}) {
        SCOPED_TRACE(b_ref ? "kept as reference" : "disposable");
        const int qp = start(h, {1, SLICE_TYPE_B, 2, b_ref});
        std::vector<int> row_qps;
        for (int i = 0; i < MB_COUNT; i++) {
            h->mb.i_mb_x = i % MB_W;
            h->mb.i_mb_y = i / MB_W;
            if (h->mb.i_mb_x == 0)
                row_qps.push_back(ovix_ratecontrol_qp(h));
            ovix_ratecontrol_mb(h, 10);
        }
        // Each later row: the larger reference row QP plus the offset, never below the frame QP.
        const double off = b_ref ? pb / 2 : pb;
        const int expect[MB_H] = {qp, std::max(qp, (int)(31 + off)), std::max(qp, (int)(33 + off)),
                                  std::min(51, std::max(qp, (int)(50 + off)))};
        EXPECT_EQ(row_qps, std::vector<int>(expect, expect + MB_H));
        EXPECT_EQ(ctx[0]->row_qp, row_qps) << "each row's QP is kept at its end";
        ovix_ratecontrol_end(h, 10 * MB_COUNT);
    }
}

TEST_F(RateControl, OnePassQpsMoveAtMostTheQpStepPerFrame) {
    h->param.rc.i_rc_method = OVIX_RC_CRF;
    h->param.rc.f_rate_factor = 20;
    h->param.rc.f_ip_factor = 1.0f;
    h->param.rc.i_qp_step = 3;
    h->param.rc.i_aq_mode = OVIX_AQ_NONE;
    ASSERT_EQ(create(), 0);
    // The first frame takes the rate factor's QP less the I offset (none here).
    EXPECT_EQ(code({0, SLICE_TYPE_I, 0, 1}), 20);
    // A frame 2^12 times as complex asks for a far higher QP, reached 3 at a time.
    ctx[0]->fenc.i_cost_est[0][0] = 250 * MB_H << 12;
    int last = 20;
    for (int i = 1; i < 8; i++) {
        const int qp = code({i, SLICE_TYPE_I, 2 * i, 1});
        EXPECT_LE(qp - last, 3) << "frame " << i;
        EXPECT_GE(qp, last) << "frame " << i;
        last = qp;
    }
    EXPECT_GT(last, 30);
}

// Statistics of n P frames after an I frame, each line with the given bits.
std::string stats_text(int n, const char *p_line) {
    std::string text = "in:0 out:0 type:I q:24.00 itex:30000 ptex:0 mv:0 misc:200 imb:24 pmb:0 smb:0 d:-;\n";
    for (int i = 1; i <= n; i++) {
        char buf[200];
        snprintf(buf, sizeof buf, p_line, i, i);
        text += buf;
    }
    return text;
}

TEST_F(RateControl, SecondPassPlanMeetsTheTarget) {
    const std::string in = path("plan.log");
    write_file(in, stats_text(99,
                              "in:%d out:%d type:P q:26.00 itex:500 ptex:8000 mv:900 misc:150 imb:1 pmb:20 "
                              "smb:3 d:-;\n"));
    set_stats_in(in);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    for (int kbit : {100, 200, 400}) {
        SCOPED_TRACE(kbit);
        h->param.rc.i_bitrate = kbit;
        ASSERT_EQ(create(), 0) << log.all;
        EXPECT_EQ(log.warnings, "");
        const ovix_ratecontrol *rc = h->rc;
        ASSERT_EQ(rc->num_entries, 100);
        double total = 0;
        for (int i = 0; i < rc->num_entries; i++) {
            EXPECT_EQ(rc->entry[i].expected_bits, (uint64_t)total) << "line " << i;
            total += ovix_qscale2bits(&rc->entry[i], rc->entry[i].new_qscale);
        }
        EXPECT_NEAR(total / (kbit * 1000.0 * 100 / 25), 1.0, 0.01);
        ovix_ratecontrol_delete(h);
    }

    // Below what the lines' other bits take: (200 + 99 * 150) * 25 / 100000 = 3 kbit/s at least.
    h->param.rc.i_bitrate = 2;
    EXPECT_EQ(create(), -1);
    EXPECT_EQ(log.errors, "requested bitrate is too low. estimated minimum is 3 kbps\n");
}

TEST_F(RateControl, SecondPassPlanOfStatisticsEndingInABFrame) {
    // Without B-frames configured there is no spare line, and a damaged file may put a B line
    // last: the plan, which runs backwards, meets it before any frame it could follow.
    ASSERT_EQ(create_second_pass(
                  "lastb.log",
                  "in:0 out:0 type:I q:24.00 itex:30000 ptex:0 mv:0 misc:200 imb:24 pmb:0 smb:0 d:-;\n"
                  "in:1 out:1 type:P q:26.00 itex:500 ptex:8000 mv:900 misc:150 imb:1 pmb:20 smb:3 d:-;\n"
                  "in:2 out:2 type:b q:28.00 itex:0 ptex:3000 mv:400 misc:100 imb:0 pmb:20 smb:4 d:-;\n",
                  200),
              0)
        << log.all;
    ASSERT_EQ(h->rc->num_entries, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_GT(h->rc->entry[i].new_qscale, 0) << "line " << i;
}

// A blur whose window is wider than the statistics averages every line of a type alike, whatever
// its size (four times 1e30 is no int).
TEST_F(RateControl, SecondPassBlurWiderThanTheStatistics) {
    std::string text = stats_text(0, "");
    for (int i = 1; i < 10; i++)
        text += "in:" + std::to_string(i) + " out:" + std::to_string(i) +
                " type:P q:26.00 itex:500 ptex:" + std::to_string(1000 * i * i) +
                " mv:900 misc:150 imb:1 pmb:20 smb:3 d:-;\n";
    std::vector<float> plans[2];
    for (float qblur : {1000.0f, 1e30f}) {
        h->param.rc.f_qblur = qblur;
        ASSERT_EQ(create_second_pass("blur.log", text, 300), 0) << log.all;
        for (int i = 0; i < h->rc->num_entries; i++)
            plans[qblur > 1000].push_back(h->rc->entry[i].new_qscale);
        ovix_ratecontrol_delete(h);
    }
    ASSERT_EQ(plans[0].size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_NEAR(plans[1][i], plans[0][i], 1e-3 * plans[0][i]) << "line " << i;
}

TEST_F(RateControl, SecondPassTotalsBeyondThirtyTwoBits) {
    // 3000 frames at 2 Gbit/s: 2.4e11 bits to plan, far past 32 bits.
    ASSERT_EQ(create_second_pass("long.log",
                                 stats_text(2999,
                                            "in:%d out:%d type:P q:30.00 itex:2000000 ptex:7000000 "
                                            "mv:100000 misc:1000 imb:1 pmb:20 smb:3 d:-;\n"),
                                 2000000),
              0)
        << log.all;
    EXPECT_EQ(log.warnings, "");
    const ovix_ratecontrol_entry &last = h->rc->entry[h->rc->num_entries - 1];
    const double total = (double)last.expected_bits + ovix_qscale2bits(&last, last.new_qscale);
    EXPECT_NEAR(total / 2.4e11, 1.0, 0.01);
}

// A line coded at a QP far past the table's (the reader takes it) scales its bits by a qscale
// ratio beyond 64 bits: the bits planned before each later frame are held at the largest count,
// not converted out of range.
TEST_F(RateControl, SecondPassPlanBeyondSixtyFourBits) {
    ASSERT_EQ(create_second_pass(
                  "huge.log",
                  "in:0 out:0 type:I q:428.00 itex:5714 ptex:0 mv:243 misc:4299 imb:24 pmb:0 smb:0 d:-;\n"
                  "in:1 out:1 type:P q:24.00 itex:500 ptex:8000 mv:900 misc:150 imb:1 pmb:20 smb:3 d:-;\n"
                  "in:2 out:2 type:P q:24.00 itex:500 ptex:8000 mv:900 misc:150 imb:1 pmb:20 smb:3 d:-;\n",
                  300),
              0)
        << log.all;
    ASSERT_EQ(h->rc->num_entries, 3);
    const ovix_ratecontrol_entry &first = h->rc->entry[0];
    ASSERT_GT(ovix_qscale2bits(&first, first.new_qscale), 0x1p64);
    EXPECT_EQ(h->rc->entry[1].expected_bits, UINT64_MAX);
    EXPECT_EQ(h->rc->entry[2].expected_bits, UINT64_MAX);
}

TEST_F(RateControl, SecondPassPlanWithVbvKeepsTheBuffer) {
    const std::string in = path("vbv.log");
    // A run of expensive frames in the middle that the buffer cannot take at the first plan.
    std::string text =
        stats_text(29,
                   "in:%d out:%d type:P q:26.00 itex:500 ptex:6000 mv:900 misc:150 imb:1 pmb:20 "
                   "smb:3 d:-;\n");
    for (int i = 30; i < 60; i++) {
        char buf[200];
        snprintf(buf, sizeof buf,
                 "in:%d out:%d type:P q:26.00 itex:%d ptex:%d mv:900 misc:150 imb:1 pmb:20 smb:3 d:-;\n", i,
                 i, i >= 40 && i < 50 ? 8000 : 500, i >= 40 && i < 50 ? 40000 : 6000);
        text += buf;
    }
    write_file(in, text);
    set_stats_in(in);
    h->param.rc.i_rc_method = OVIX_RC_ABR;
    h->param.rc.i_bitrate = 200;
    h->param.rc.i_vbv_max_bitrate = 200;
    h->param.rc.i_vbv_buffer_size = 50;
    ASSERT_EQ(create(), 0) << log.all;
    const ovix_ratecontrol *rc = h->rc;
    ASSERT_EQ(rc->b_vbv, 1);
    // The buffer as the plan fills it never runs dry: each expected fill is what is left before
    // the line, and the lines take at most what came in.
    double fill = rc->buffer_size * (double)h->param.rc.f_vbv_buffer_init;
    for (int i = 0; i < rc->num_entries; i++) {
        const ovix_ratecontrol_entry &e = rc->entry[i];
        EXPECT_GE(rc->buffer_size - e.expected_vbv, 0) << "line " << i;
        fill = std::min(fill - ovix_qscale2bits(&e, e.new_qscale), rc->buffer_size) + rc->buffer_rate;
        EXPECT_GT(fill - rc->buffer_rate, -0.05 * rc->buffer_size) << "line " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Adaptive quantisation

// The chroma QP of a luma QP index, as the standard defines it.
int chroma_qp_of(int qpi) {
    static const int above29[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                    36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    return qpi < 30 ? qpi : above29[qpi - 30];
}

// SATD written out: the 4x4 Hadamard transform of each difference block, the magnitudes of its
// coefficients summed over the block, halved once for the whole block.
int satd_of(const uint8_t *p, int stride, int w, int hgt) {
    static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int total = 0;
    for (int by = 0; by < hgt; by += 4)
        for (int bx = 0; bx < w; bx += 4)
            for (int u = 0; u < 4; u++)
                for (int v = 0; v < 4; v++) {
                    int c = 0;
                    for (int i = 0; i < 4; i++)
                        for (int j = 0; j < 4; j++)
                            c += H[u][i] * H[v][j] * (p[(by + i) * stride + bx + j] - 128);
                    total += std::abs(c);
                }
    return total >> 1;
}

// The energy and SATD weight of one block against flat 128, from the definitions.
struct BlockMeasure {
    int energy, weight;
};
BlockMeasure measure_block(const uint8_t *p, int stride, int n) {
    int64_t s = 0, d = 0;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const int v = p[y * stride + x] - 128;
            s += std::abs(v);
            d += v * v;
        }
    const int e = (int)(d - s * s / (n * n));
    return {e, e ? satd_of(p, stride, n, n) - (int)(s / 2) : 0};
}

class AdaptiveQuant : public RateControl {
protected:
    static constexpr int STRIDE[3] = {16 * MB_W + 16, 8 * MB_W + 8, 8 * MB_W + 8};
    std::vector<uint8_t> planes[3];
    uint32_t rng = 12345;

    int rnd(int n) {
        rng = rng * 1664525u + 1013904223u;
        return (int)((rng >> 8) % (uint32_t)n);
    }

    void SetUp() override {
        RateControl::SetUp();
        for (int c = 0; c < 3; c++) {
            planes[c].assign((size_t)STRIDE[c] * (c ? 8 : 16) * MB_H, 0);
            h->fenc->plane[c] = planes[c].data();
            h->fenc->i_stride[c] = STRIDE[c];
        }
        ovix_pixel_init(0, &h->pixel_ops);
        h->param.rc.i_qp_min = 0;
        h->param.rc.i_qp_max = 51;
    }

    // Line j of the macroblock at (x, y) in plane c: frame lines, or the lines of one field of a
    // macroblock pair (even y the top field, odd y the bottom one).
    uint8_t *mb_line(int c, int x, int y, int j, bool b_field) {
        const int n = c ? 8 : 16;
        const int line = b_field ? 2 * n * (y >> 1) + (y & 1) + 2 * j : n * y + j;
        return planes[c].data() + (size_t)line * STRIDE[c] + n * x;
    }

    // Every macroblock gets a content kind of its own in each plane: flat 128, flat elsewhere,
    // noise over the whole range, a gradient, 128 +-a with random signs (no energy, yet a SATD
    // above half its SAD), or sparse spikes.
    void fill_varied(bool b_field) {
        for (int y = 0; y < MB_H; y++)
            for (int x = 0; x < MB_W; x++)
                for (int c = 0; c < 3; c++) {
                    const int n = c ? 8 : 16;
                    const int kind = (x + 2 * y + 3 * c) % 6;
                    const int a = 1 + rnd(100);
                    for (int j = 0; j < n; j++) {
                        uint8_t *row = mb_line(c, x, y, j, b_field);
                        for (int i = 0; i < n; i++)
                            row[i] = (uint8_t)(kind == 0   ? 128
                                               : kind == 1 ? 200
                                               : kind == 2 ? rnd(256)
                                               : kind == 3 ? 8 * i + 4 * j
                                               : kind == 4 ? (rnd(2) ? 128 + a : 128 - a)
                                                           : (rnd(9) ? 128 : rnd(256)));
                    }
                }
    }

    BlockMeasure measure_mb(int x, int y, bool b_field) {
        BlockMeasure m{0, 0};
        for (int c = 0; c < 3; c++) {
            const int n = c ? 8 : 16;
            const BlockMeasure b = measure_block(mb_line(c, x, y, 0, b_field), STRIDE[c] << b_field, n);
            m.energy += b.energy;
            m.weight += b.weight;
        }
        m.energy = m.energy ? m.energy : 1;
        return m;
    }

    // A P frame started with the given mode and strength, rate control created afresh.
    void start_frame(int i_aq_mode, float f_strength) {
        if (h->rc)
            ovix_ratecontrol_delete(h);
        h->param.rc.i_aq_mode = i_aq_mode;
        h->param.rc.f_aq_strength = f_strength;
        ASSERT_EQ(create(), 0);
        start(h, {0, SLICE_TYPE_P, 0, 1});
    }

    int mb_qp(int x, int y, int i_last_qp) {
        h->mb.i_mb_x = x;
        h->mb.i_mb_y = y;
        h->mb.i_mb_xy = x + y * MB_W;
        h->mb.i_qp = ovix_ratecontrol_qp(h);
        h->mb.i_last_qp = i_last_qp;
        ovix_adaptive_quant(h);
        return h->mb.i_qp;
    }
};

// The energies kept at frame start and the threshold from them, against the definitions: frame
// and field macroblock pairs, with the portable and the detected pixel kernels.
TEST_F(AdaptiveQuant, AutosenseEnergiesAndThresholdFromTheirDefinitions) {
    for (const bool b_field : {false, true})
        for (const uint32_t cpu : {0u, ovix_cpu_detect()}) {
            SCOPED_TRACE(std::string(b_field ? "field" : "frame") + (cpu ? " detected" : " portable"));
            fill_varied(b_field);
            ovix_pixel_init(cpu, &h->pixel_ops);
            h->mb.b_interlaced = b_field;
            start_frame(OVIX_AQ_AUTOSENSE, 1.0f);
            double total = 0;
            int64_t weight = 0;
            for (int y = 0; y < MB_H; y++)
                for (int x = 0; x < MB_W; x++) {
                    const BlockMeasure m = measure_mb(x, y, b_field);
                    EXPECT_EQ(m.energy, h->rc->ac_energy[x + y * MB_W]) << x << "," << y;
                    total += (float)m.weight * logf((float)m.energy);
                    weight += m.weight;
                }
            ASSERT_GT(weight, 0);
            EXPECT_FLOAT_EQ((float)(total / weight), h->rc->aq_threshold);
        }
}

// Without any block with energy there is no weight, and the threshold falls back to 15; a flat
// macroblock counts as energy 1.
TEST_F(AdaptiveQuant, AutosenseWithoutWeightGivesFifteen) {
    for (auto &p : planes)
        std::fill(p.begin(), p.end(), 128);
    start_frame(OVIX_AQ_AUTOSENSE, 1.0f);
    EXPECT_EQ(15.0f, h->rc->aq_threshold);
    for (int i = 0; i < MB_COUNT; i++)
        EXPECT_EQ(1, h->rc->ac_energy[i]) << i;
    // Flat but away from 128: distances without spread, no energy either.
    for (auto &p : planes)
        std::fill(p.begin(), p.end(), 17);
    start_frame(OVIX_AQ_AUTOSENSE, 1.0f);
    EXPECT_EQ(15.0f, h->rc->aq_threshold);
    // A frame without rows.
    fill_varied(false);
    h->sps->i_mb_height = 0;
    start_frame(OVIX_AQ_AUTOSENSE, 1.0f);
    EXPECT_EQ(15.0f, h->rc->aq_threshold);
}

struct AqCase {
    const char *name;
    int i_aq_mode;
    float threshold;  // set after frame start
    float row_qp;
    float strength;
    int last_qp, qp_min, qp_max, chroma_offset;
    int want_qp;
};

// A flat 128 macroblock (energy 1, logarithm 0) moved by d = -1.5 x threshold; the threshold is
// set after frame start to reach each QP rule.
TEST_F(AdaptiveQuant, QpOfAFlatMacroblockByTheRules) {
    const float t5000 = logf(5000.0f);  // the fixed threshold, 8.517...
    const AqCase cases[] = {
        // 26 - 12.776 + 0.5 truncates to 13.
        {"fixed threshold drop", OVIX_AQ_FIXED, t5000, 26, 1, 26, 0, 51, 0, 13},
        {"drop clipped to qp min", OVIX_AQ_FIXED, t5000, 26, 1, 26, 18, 51, 0, 18},
        {"autosense clips d to -5", OVIX_AQ_AUTOSENSE, t5000, 26, 1, 26, 0, 51, 0, 21},
        {"half strength", OVIX_AQ_FIXED, t5000, 26, 0.5f, 26, 0, 51, 0, 20},
        {"one step up is dropped", OVIX_AQ_FIXED, -2.0f / 3, 26, 1, 26, 0, 51, 0, 26},
        {"one step down is dropped", OVIX_AQ_FIXED, 2.0f / 3, 26, 1, 26, 0, 51, 0, 26},
        {"two steps up pass", OVIX_AQ_FIXED, -4.0f / 3, 26, 1, 26, 0, 51, 0, 28},
        {"two steps down pass", OVIX_AQ_FIXED, 4.0f / 3, 26, 1, 26, 0, 51, 0, 24},
        {"one step from the last QP, not the row QP", OVIX_AQ_FIXED, -4.0f / 3, 26, 1, 27, 0, 51, 0, 27},
        {"rise clipped to qp max", OVIX_AQ_FIXED, -20, 26, 1, 26, 0, 40, 0, 40},
        {"rise clipped to 51", OVIX_AQ_FIXED, -20, 26, 1, 26, 0, 51, 0, 51},
        {"autosense clips d to +5", OVIX_AQ_AUTOSENSE, -20, 26, 1, 26, 0, 51, 0, 31},
        {"fractional row QP rounds", OVIX_AQ_FIXED, 0, 25.6f, 1, 20, 0, 51, 0, 26},
        {"below zero truncates then clips", OVIX_AQ_FIXED, t5000, 3, 1, 26, 0, 51, 0, 0},
        {"chroma offset +12 high", OVIX_AQ_FIXED, -20, 26, 1, 26, 0, 45, 12, 45},
        {"chroma offset -12 low", OVIX_AQ_FIXED, t5000, 26, 1, 26, 0, 51, -12, 13},
        {"chroma offset +5 mid", OVIX_AQ_FIXED, -4.0f / 3, 30, 1, 26, 0, 51, 5, 32},
    };
    for (auto &p : planes)
        std::fill(p.begin(), p.end(), 128);
    for (const AqCase &c : cases) {
        SCOPED_TRACE(c.name);
        h->param.rc.i_qp_min = c.qp_min;
        h->param.rc.i_qp_max = c.qp_max;
        h->pps->i_chroma_qp_index_offset = c.chroma_offset;
        start_frame(c.i_aq_mode, c.strength);
        h->rc->aq_threshold = c.threshold;
        h->rc->f_cur_row_qp = c.row_qp;
        EXPECT_EQ(c.want_qp, mb_qp(2, 1, c.last_qp));
        EXPECT_EQ(chroma_qp_of(std::min(std::max(c.want_qp + c.chroma_offset, 0), 51)), h->mb.i_chroma_qp);
    }
}

// Every macroblock of a varied picture against the rule written out with energies from their
// definition, in both modes; the automatic mode reads the energies kept at frame start, so a
// picture changed after the start does not move its QPs.
TEST_F(AdaptiveQuant, QpOfEveryMacroblockFollowsItsEnergy) {
    for (const int mode : {OVIX_AQ_AUTOSENSE, OVIX_AQ_FIXED}) {
        SCOPED_TRACE(mode);
        fill_varied(false);
        start_frame(mode, 1.3f);
        const float thr = h->rc->aq_threshold;
        EXPECT_EQ(mode == OVIX_AQ_FIXED ? logf(5000.0f) : h->rc->aq_threshold, thr);
        std::vector<int> qps;
        int last = h->rc->qp;
        for (int y = 0; y < MB_H; y++)
            for (int x = 0; x < MB_W; x++) {
                float d = (logf((float)measure_mb(x, y, false).energy) - thr) * 1.5f;
                if (mode == OVIX_AQ_AUTOSENSE)
                    d = std::min(std::max(d, -5.0f), 5.0f);
                int q = std::min(std::max((int)(h->rc->f_cur_row_qp + d * 1.3f + 0.5), 0), 51);
                if (std::abs(q - last) == 1)
                    q = last;
                EXPECT_EQ(q, mb_qp(x, y, last)) << x << "," << y;
                qps.push_back(last = h->mb.i_qp);
            }
        for (auto &p : planes)
            for (auto &v : p)
                v = (uint8_t)rnd(256);
        last = h->rc->qp;
        int moved = 0;
        for (int i = 0; i < MB_COUNT; i++) {
            const int q = mb_qp(i % MB_W, i / MB_W, last);
            moved += q != qps[i];
            last = q;
        }
        if (mode == OVIX_AQ_AUTOSENSE)
            EXPECT_EQ(0, moved);
        else
            EXPECT_GT(moved, 0);
    }
}

// The SIMD pixel kernels of every instruction-set level the machine has give the portable
// kernels' energies, threshold and QPs.
TEST_F(AdaptiveQuant, PortableAndSimdPixelTablesGiveTheSameQps) {
    const uint32_t detected = ovix_cpu_detect();
    const uint32_t levels[] = {
        OVIX_CPU_MMX | OVIX_CPU_MMXEXT,
        OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2,
        OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3,
        OVIX_CPU_MMX | OVIX_CPU_MMXEXT | OVIX_CPU_SSE | OVIX_CPU_SSE2 | OVIX_CPU_SSE3 | OVIX_CPU_SSSE3,
        detected,
    };
    fill_varied(false);
    auto run = [&](uint32_t cpu, int mode, std::vector<int> *qps) {
        ovix_pixel_init(cpu, &h->pixel_ops);
        start_frame(mode, 1.0f);
        int32_t thr_bits;
        memcpy(&thr_bits, &h->rc->aq_threshold, sizeof(thr_bits));
        qps->push_back(thr_bits);
        int last = h->rc->qp;
        for (int i = 0; i < MB_COUNT; i++) {
            if (mode == OVIX_AQ_AUTOSENSE)
                qps->push_back(h->rc->ac_energy[i]);
            qps->push_back(last = mb_qp(i % MB_W, i / MB_W, last));
        }
    };
    int tested = 0;
    for (const int mode : {OVIX_AQ_AUTOSENSE, OVIX_AQ_FIXED}) {
        std::vector<int> want;
        run(0, mode, &want);
        ovix_pixel_ops portable;
        ovix_pixel_init(0, &portable);
        for (const uint32_t cpu : levels) {
            if ((cpu & detected) != cpu)
                continue;
            ovix_pixel_ops simd;
            ovix_pixel_init(cpu, &simd);
            if (simd.sad[BLOCK_16x16] == portable.sad[BLOCK_16x16] &&
                simd.ssd[BLOCK_8x8] == portable.ssd[BLOCK_8x8] &&
                simd.satd[BLOCK_16x16] == portable.satd[BLOCK_16x16])
                continue;
            SCOPED_TRACE(cpu);
            std::vector<int> got;
            run(cpu, mode, &got);
            EXPECT_EQ(want, got);
            tested++;
        }
    }
    if (!tested)
        GTEST_SKIP() << "no SIMD pixel kernels on this machine";
}

}  // namespace
