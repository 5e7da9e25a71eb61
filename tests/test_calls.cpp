// Sequences of public calls as an application makes them: random configurations (1 to 32 frame
// threads, up to 16 B-frames, pyramids, references, tiny sizes that are no multiple of 16), pictures
// with forced types and QPs, time stamps and colour spaces (some refused), reconfigurations, headers
// asked mid-stream, partial and full drains, drains in the middle followed by more pictures, close
// with and without a drain. Every call is checked as it returns: each accepted picture comes out
// exactly once and a refused one never, the first frame out is an IDR frame, each call hands out
// one access unit, forced types and QPs hold, the headers come only before the first frame. Then
// the same sequence runs again without the calls that must change nothing (refused pictures,
// reconfigurations to the configuration in force, headers): the frames must come out the same.
//
// The seeds are fixed; OVIX_CALLS_SEEDS=first:count runs others instead, to hunt for new faults
// (OVIX_CALLS_PRINT=1 prints each sequence first, for the reports of the sanitizers).
// A sequence that finds one becomes a case of the regression tables, written as its script.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovix.h"
#include "tests/support/log.h"

namespace {

// ---------------------------------------------------------------------------------------------
// A sequence: the configuration and the calls.

enum call_kind { PICTURE, DRAIN, RECONFIG_SAME, RECONFIG_NEW, HEADERS };

struct call {
    call_kind kind = PICTURE;
    int i_type = OVIX_TYPE_AUTO;  // PICTURE: the forced type (refused outside 0..5)
    int i_qpplus1 = 0;            // PICTURE: the forced QP + 1
    int i_csp = OVIX_CSP_I420;    // PICTURE: the colour space (refused unless I420 or YV12)
    int i_scene = 0;              // PICTURE: the content, a new scene for each value
    int i_drains = 0;             // DRAIN: calls without a picture; 0: until one hands out nothing
};

struct sequence {
    std::string name;
    ovix_param param;
    std::vector<call> calls;  // close follows the last
    std::vector<std::shared_ptr<char>> texts;  // the option texts that param points at
};

bool refused(const call &c) {
    const int csp = c.i_csp & OVIX_CSP_MASK;
    return c.kind == PICTURE && (c.i_type < OVIX_TYPE_AUTO || c.i_type > OVIX_TYPE_B ||
                                 (csp != OVIX_CSP_I420 && csp != OVIX_CSP_YV12));
}

// The calls that must leave the encoder as it was.
bool changes_nothing(const call &c) {
    return refused(c) || c.kind == RECONFIG_SAME || c.kind == HEADERS;
}

// The calls as a script, the form the regression tables are written in: "pic" an automatic
// picture, "pic/t=b,q=20,csp=0,scene=2" one with a forced type (idr, i, p, bref, b or a number),
// QP + 1, colour space word and content; "drain/3" three calls without a picture, "drain" calls
// until one hands out nothing; "same" a reconfiguration to the configuration in force, "new" one
// to new search settings; "headers". "*N" after a call repeats it. Close follows the last call.
const char *const kKinds[] = {"pic", "drain", "same", "new", "headers"};
const char *const kTypes[] = {"auto", "idr", "i", "p", "bref", "b"};

std::string script(const std::vector<call> &calls) {
    std::ostringstream o;
    for (const call &c : calls) {
        o << kKinds[c.kind];
        std::vector<std::string> opts;
        if (c.kind == PICTURE) {
            if (c.i_type != OVIX_TYPE_AUTO)
                opts.push_back("t=" + (c.i_type >= 0 && c.i_type <= 5 ? std::string(kTypes[c.i_type])
                                                                        : std::to_string(c.i_type)));
            if (c.i_qpplus1)
                opts.push_back("q=" + std::to_string(c.i_qpplus1));
            if (c.i_csp != OVIX_CSP_I420)
                opts.push_back("csp=" + std::to_string(c.i_csp));
            if (c.i_scene)
                opts.push_back("scene=" + std::to_string(c.i_scene));
        }
        if (c.kind == DRAIN && c.i_drains)
            opts.push_back(std::to_string(c.i_drains));
        for (size_t i = 0; i < opts.size(); i++)
            o << (i ? "," : "/") << opts[i];
        o << " ";
    }
    return o.str() + "close";
}

std::vector<call> parse_script(const std::string &text) {
    std::vector<call> calls;
    std::istringstream in(text);
    for (std::string word; in >> word && word != "close";) {
        int n = 1;
        const size_t star = word.find('*');
        if (star != std::string::npos) {
            n = std::stoi(word.substr(star + 1));
            word.resize(star);
        }
        const size_t slash = word.find('/');
        const std::string kind = word.substr(0, slash);
        call c;
        const auto *k = std::find(std::begin(kKinds), std::end(kKinds), kind);
        EXPECT_NE(k, std::end(kKinds)) << "unknown call " << kind;
        c.kind = (call_kind)(k - kKinds);
        std::istringstream opts(slash == std::string::npos ? "" : word.substr(slash + 1));
        for (std::string opt; std::getline(opts, opt, ',');) {
            const size_t eq = opt.find('=');
            const std::string key = opt.substr(0, eq), value = eq == std::string::npos ? "" : opt.substr(eq + 1);
            if (key == "t") {
                const auto *t = std::find(std::begin(kTypes), std::end(kTypes), value);
                c.i_type = t != std::end(kTypes) ? (int)(t - kTypes) : std::stoi(value);
            } else if (key == "q") {
                c.i_qpplus1 = std::stoi(value);
            } else if (key == "csp") {
                c.i_csp = std::stoi(value);
            } else if (key == "scene") {
                c.i_scene = std::stoi(value);
            } else {
                c.i_drains = std::stoi(key);
            }
        }
        calls.insert(calls.end(), (size_t)n, c);
    }
    return calls;
}

ovix_param base_param(int w, int h) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = w;
    p.i_height = h;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 30;
    p.i_log_level = OVIX_LOG_WARNING;
    return p;
}

// The search and filter settings that a reconfiguration may change.
void new_search_settings(std::mt19937 &rng, ovix_param *p) {
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    p->analyse.i_subpel_refine = 1 + pick(7);
    p->analyse.i_me_method = pick(3);
    p->analyse.i_me_range = 4 + pick(20);
    p->i_frame_reference = 1 + pick(16);
    p->b_deblock = pick(4) != 0;
    p->i_deblock_alpha = pick(13) - 6;
    p->i_deblock_beta = pick(13) - 6;
    p->analyse.i_trellis = pick(3);
    p->analyse.b_transform_8x8 = pick(2);
    p->analyse.b_mixed_references = pick(2);
    p->analyse.b_fast_pskip = pick(2);
    p->analyse.i_noise_reduction = pick(3) ? 0 : pick(1000);
    p->i_bframe_bias = pick(41) - 20;
    p->b_bframe_pyramid = pick(2);
}

sequence random_sequence(uint32_t seed, bool b_threaded) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto chance = [&](int percent) { return pick(100) < percent; };

    // Tiny pictures, most of them no multiple of 16 in one direction or both.
    const int w = 2 * (1 + pick(chance(70) ? 40 : 100)), hgt = 2 * (1 + pick(chance(70) ? 40 : 80));
    sequence s;
    s.name = (b_threaded ? "threaded seed " : "seed ") + std::to_string(seed);
    s.param = base_param(w, hgt);
    ovix_param &p = s.param;
    p.i_threads = b_threaded ? 2 + pick(chance(60) ? 4 : 31) : chance(70) ? 1 : 1 + pick(32);
    p.i_bframe = chance(25) ? 0 : pick(17);
    p.b_bframe_pyramid = chance(60);
    p.b_bframe_adaptive = chance(70);
    p.i_bframe_bias = pick(61) - 30;
    p.i_frame_reference = 1 + pick(chance(50) ? 4 : 16);
    p.i_keyint_max = chance(30) ? 1 + pick(12) : chance(50) ? 250 : 20 + pick(60);
    p.i_keyint_min = 1 + pick(std::max(1, p.i_keyint_max / 2 + 1));
    p.i_scenecut_threshold = chance(20) ? -1 : pick(100);
    p.b_pre_scenecut = chance(30);
    p.b_cabac = chance(70);
    p.b_aud = chance(20);
    p.b_repeat_headers = chance(80);
    p.analyse.b_transform_8x8 = chance(50);
    p.analyse.i_subpel_refine = 1 + pick(7);
    p.analyse.i_me_method = pick(3);
    p.analyse.b_weighted_bipred = chance(50);
    p.analyse.i_direct_mv_pred = pick(4);
    p.analyse.i_trellis = pick(3);
    p.analyse.b_mixed_references = chance(50);
    p.analyse.b_bframe_rdo = chance(30);
    p.analyse.b_bidir_me = chance(30);
    p.analyse.i_noise_reduction = chance(80) ? 0 : pick(2000);
    switch (pick(5)) {
        case 0:
        case 1:
            p.rc.i_rc_method = OVIX_RC_CQP;
            p.rc.i_qp_constant = pick(52);
            break;
        case 2:
        case 3:
            p.rc.i_rc_method = OVIX_RC_CRF;
            p.rc.f_rate_factor = 10.0f + (float)pick(300) / 10;
            break;
        default:
            p.rc.i_rc_method = OVIX_RC_ABR;
            p.rc.i_bitrate = 20 + pick(500);
            if (chance(60)) {
                p.rc.i_vbv_max_bitrate = p.rc.i_bitrate + pick(200);
                p.rc.i_vbv_buffer_size = 50 + pick(1000);
            }
            break;
    }
    p.rc.i_aq_mode = pick(3);
    p.rc.f_aq_strength = chance(20) ? 0.0f : (float)(1 + pick(20)) / 10;
    if (chance(15))
        p.rc.psz_zones = (char *)(chance(50) ? "2,6,q=20" : "1,5,b=0.5,subme=2/8,12,ref=2");

    const int i_calls = 1 + pick(chance(20) ? 120 : 50);
    int i_scene = 0;
    for (int i = 0; i < i_calls; i++) {
        call c;
        const int r = pick(100);
        if (r < 76) {
            if (chance(20))
                c.i_type = pick(6);
            if (chance(15))
                c.i_qpplus1 = 1 + pick(52);
            if (chance(8))
                c.i_csp = chance(50) ? 0 : 0x0003;
            else if (chance(5))
                c.i_type = chance(50) ? -1 : 6;
            else if (chance(30))
                c.i_csp = (chance(50) ? OVIX_CSP_YV12 : OVIX_CSP_I420) | (chance(50) ? OVIX_CSP_VFLIP : 0);
            if (chance(5))
                i_scene++;
            c.i_scene = i_scene;
        } else if (r < 84) {
            c.kind = DRAIN;
            c.i_drains = chance(30) ? 0 : 1 + pick(p.i_threads + p.i_bframe + 1);
        } else if (r < 90) {
            c.kind = RECONFIG_SAME;
        } else if (r < 94) {
            c.kind = RECONFIG_NEW;
        } else {
            c.kind = HEADERS;
        }
        s.calls.push_back(c);
    }
    if (chance(70))
        s.calls.push_back({DRAIN});
    return s;
}

// ---------------------------------------------------------------------------------------------
// Running a sequence.

// A distinct time stamp for every picture, far from a count (negative ones among them).
int64_t pts_of(int i_picture) {
    uint64_t z = (uint64_t)i_picture * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    return (int64_t)(z ^ (z >> 31));
}

void fill_picture(ovix_picture *pic, int w, int h, int i_picture, int i_scene) {
    std::mt19937 rng((uint32_t)(i_picture * 7919 + i_scene));
    for (int c = 0; c < 3; c++) {
        const int cw = c ? w / 2 : w, ch = c ? h / 2 : h;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                const int v = i_scene % 3 == 2 ? (int)(rng() & 255)
                                                : (x * (3 + i_scene) + y * (2 + c) + 2 * i_picture) % 256;
                pic->img.plane[c][y * pic->img.i_stride[c] + x] = (uint8_t)(v ^ (rng() & 7));
            }
    }
}

// Stops the process when a sequence hangs (a frame thread waiting for rows that no thread codes),
// naming the sequence.
class watchdog {
  public:
    watchdog(const std::string &name, int seconds) : name_(name) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> l(m_);
            if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
                fprintf(stderr, "%s: no progress for %d s, stopping\n", name_.c_str(), seconds);
                abort();
            }
        });
    }
    ~watchdog() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

  private:
    std::string name_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct frame_out {
    int64_t i_pts;
    std::vector<std::vector<uint8_t>> nals;  // header byte (ref_idc << 5 | type), then the payload
};

struct picture_in {
    int i_type;
    int i_qpplus1;
    bool b_out = false;
};

// One run of a sequence, checking every call as it returns.
class runner {
  public:
    runner(const sequence &s, bool b_skip_no_ops) : s_(s), b_skip_(b_skip_no_ops) {}

    std::vector<frame_out> run() {
        ovix_param param = s_.param;
        param.pf_log = capture_log;
        param.p_log_private = &sink_;
        p_ = param;
        h_ = ovix_encoder_open(&param);
        if (!h_) {
            ADD_FAILURE() << "open failed";
            return {};
        }
        current_ = param;
        ovix_picture_alloc(&pic_, OVIX_CSP_I420, p_.i_width, p_.i_height);
        for (size_t i = 0; i < s_.calls.size(); i++)
            if (!b_skip_ || !changes_nothing(s_.calls[i]))
                one(s_.calls[i], (int)i);
        ovix_picture_clean(&pic_);
        ovix_encoder_close(h_);
        for (const log_line &l : sink_.lines)
            // Refusals say so at error level; nothing else does.
            if (l.level == OVIX_LOG_ERROR) {
                EXPECT_TRUE(l.text == "Arg invalid CSP\n" || l.text.rfind("invalid frame type", 0) == 0) << l.text;
            }
        return frames_;
    }

  private:
    void one(const call &c, int i_call) {
        switch (c.kind) {
            case PICTURE:
                picture(c, i_call);
                break;
            case DRAIN:
                if (c.i_drains == 0) {
                    while (drain_one()) {
                    }
                    EXPECT_EQ(frames_.size(), pictures_.size()) << "a full drain hands out every accepted picture";
                } else {
                    for (int i = 0; i < c.i_drains; i++)
                        drain_one();
                }
                break;
            case RECONFIG_SAME:
                EXPECT_EQ(ovix_encoder_reconfig(h_, &current_), 0);
                break;
            case RECONFIG_NEW:
                new_search_settings(rng_, &current_);
                EXPECT_EQ(ovix_encoder_reconfig(h_, &current_), 0);
                break;
            case HEADERS: {
                ovix_nal *nal = nullptr;
                int i_nal = -1;
                EXPECT_EQ(ovix_encoder_headers(h_, &nal, &i_nal), 0);
                EXPECT_EQ(i_nal, frames_.empty() ? 3 : 0) << "the headers come only before the first frame";
                static const int types[3] = {NAL_SEI, NAL_SPS, NAL_PPS};
                for (int i = 0; i < std::min(i_nal, 3); i++)
                    EXPECT_EQ(nal[i].i_type, types[i]);
                break;
            }
        }
    }

    void picture(const call &c, int i_call) {
        // Numbered by the call, so that a picture is the same in both runs.
        fill_picture(&pic_, p_.i_width, p_.i_height, i_call, c.i_scene);
        pic_.i_type = c.i_type;
        pic_.i_qpplus1 = c.i_qpplus1;
        pic_.i_pts = pts_of(i_call);
        pic_.img.i_csp = c.i_csp;
        ovix_nal *nal = nullptr;
        int i_nal = -1;
        ovix_picture out;
        const int ret = ovix_encoder_encode(h_, &nal, &i_nal, &pic_, &out);
        SCOPED_TRACE("call " + std::to_string(i_call) + " (picture), " + std::to_string(frames_.size()) +
                     " frames out");
        if (refused(c)) {
            EXPECT_EQ(ret, -1) << "a picture in colour space " << c.i_csp << " of type " << c.i_type;
            EXPECT_EQ(i_nal, 0) << "a refused picture hands out nothing";
            return;
        }
        pictures_[pic_.i_pts] = {c.i_type, c.i_qpplus1};
        take(ret, nal, i_nal, out);
    }

    bool drain_one() {
        ovix_nal *nal = nullptr;
        int i_nal = -1;
        ovix_picture out;
        const int ret = ovix_encoder_encode(h_, &nal, &i_nal, nullptr, &out);
        SCOPED_TRACE("drain, " + std::to_string(frames_.size()) + " frames out");
        take(ret, nal, i_nal, out);
        return i_nal > 0;
    }

    void take(int ret, const ovix_nal *nal, int i_nal, const ovix_picture &out) {
        EXPECT_EQ(ret, 0);
        if (i_nal <= 0)
            return;
        frame_out f{out.i_pts, {}};
        int i_slices = 0, i_slice_type = -1;
        for (int i = 0; i < i_nal; i++) {
            std::vector<uint8_t> unit;
            unit.reserve((size_t)nal[i].i_payload + 1);
            unit.push_back((uint8_t)(nal[i].i_ref_idc << 5 | nal[i].i_type));
            for (int k = 0; k < nal[i].i_payload; k++)
                unit.push_back(nal[i].p_payload[k]);
            f.nals.push_back(unit);
            if (nal[i].i_type == NAL_SLICE || nal[i].i_type == NAL_SLICE_IDR) {
                i_slices++;
                i_slice_type = nal[i].i_type;
                EXPECT_EQ(i, i_nal - 1) << "the slice ends the access unit";
            } else {
                EXPECT_TRUE(nal[i].i_type == NAL_AUD || nal[i].i_type == NAL_SEI || nal[i].i_type == NAL_SPS ||
                            nal[i].i_type == NAL_PPS)
                    << "unit type " << nal[i].i_type;
            }
        }
        EXPECT_EQ(i_slices, 1) << "one access unit per frame";
        EXPECT_EQ(nal[0].i_type == NAL_AUD, !!p_.b_aud);
        EXPECT_EQ(out.i_type == OVIX_TYPE_IDR, i_slice_type == NAL_SLICE_IDR) << "type " << out.i_type;
        if (frames_.empty()) {
            EXPECT_EQ(out.i_type, OVIX_TYPE_IDR) << "the first frame out";
        }
        EXPECT_GE(out.i_qpplus1, 1);
        EXPECT_LE(out.i_qpplus1, 52);
        auto it = pictures_.find(out.i_pts);
        if (it == pictures_.end())
            ADD_FAILURE() << "a frame of no accepted picture (pts " << out.i_pts << ")";
        else
            check_picture(it->second, out);
        frames_.push_back(std::move(f));
    }

    void check_picture(picture_in &in, const ovix_picture &out) {
        EXPECT_FALSE(in.b_out) << "a picture handed out twice (pts " << out.i_pts << ")";
        in.b_out = true;
        // A P frame found to start a scene after coding becomes a key frame (only with one thread).
        const bool b_recut = p_.i_threads == 1 && p_.i_scenecut_threshold >= 0 && !p_.b_pre_scenecut;
        const int t = out.i_type;
        switch (in.i_type) {
            case OVIX_TYPE_IDR:
                EXPECT_EQ(t, OVIX_TYPE_IDR);
                break;
            case OVIX_TYPE_I:
                EXPECT_TRUE(t == OVIX_TYPE_I || t == OVIX_TYPE_IDR) << t;
                break;
            case OVIX_TYPE_P:
                // The first frame and every frame of a key-frame interval of 1 are IDR frames.
                EXPECT_TRUE(t == OVIX_TYPE_P || t == OVIX_TYPE_IDR || (b_recut && t == OVIX_TYPE_I)) << t;
                break;
            case OVIX_TYPE_B:
            case OVIX_TYPE_BREF:
                // The last of a run (before a key frame, at the B-frame limit, at a drain) is a P,
                // which a cut may make a key frame.
                EXPECT_TRUE(t == OVIX_TYPE_B || t == OVIX_TYPE_P || t == OVIX_TYPE_IDR || (b_recut && t == OVIX_TYPE_I))
                    << t;
                break;
        }
        // Lossless coding has QP 0 whatever a picture asks for.
        const int q0 = p_.rc.i_rc_method == OVIX_RC_CQP ? p_.rc.i_qp_constant : (int)p_.rc.f_rate_factor;
        const bool b_lossless = p_.rc.i_rc_method != OVIX_RC_ABR && q0 <= 0;
        if (in.i_qpplus1 > 0) {
            EXPECT_EQ(out.i_qpplus1, b_lossless ? 1 : std::min(in.i_qpplus1, 52)) << "forced QP";
        }
    }

    const sequence &s_;
    const bool b_skip_;
    log_sink sink_;
    ovix_param p_;        // the configuration opened with
    ovix_param current_;  // the configuration in force, as the application keeps it
    ovix_encoder *h_ = nullptr;
    ovix_picture pic_;
    std::mt19937 rng_{1};
    std::map<int64_t, picture_in> pictures_;
    std::vector<frame_out> frames_;
};

std::string describe(const sequence &s) {
    char *opts = ovix_param2string(&s.param, 1);
    const std::string text = s.name + ": " + (opts ? opts : "") + "\n  " + script(s.calls);
    ovix_free(opts);
    return text;
}

// Runs the sequence with every call and without the ones that must change nothing; both runs
// must hand out the same frames.
void check(const sequence &s) {
    SCOPED_TRACE(describe(s));
    const watchdog dog(s.name, 300);
    const std::vector<frame_out> all = runner(s, false).run();
    if (!std::any_of(s.calls.begin(), s.calls.end(), changes_nothing))
        return;
    // The VBV plan of a frame thread reads the sizes of the frames still being coded: such an
    // encode does not repeat run to run.
    if (s.param.i_threads != 1 && s.param.rc.i_vbv_buffer_size > 0)
        return;
    const std::vector<frame_out> some = runner(s, true).run();
    ASSERT_EQ(all.size(), some.size()) << "frames with and without the calls that change nothing";
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].i_pts, some[i].i_pts) << "frame " << i;
        EXPECT_TRUE(all[i].nals == some[i].nals) << "frame " << i << " differs";
    }
}

// Whether the sequence breaks a rule, its failures kept from the test's own.
bool fails(const sequence &s) {
    testing::TestPartResultArray results;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check(s);
    }
    for (int i = 0; i < results.size(); i++)
        if (results.GetTestPartResult(i).failed())
            return true;
    return false;
}

// With OVIX_CALLS_SHRINK set, a failing sequence is cut down to the calls that still make it fail,
// for the regression tables.
void shrink(sequence s) {
    if (!getenv("OVIX_CALLS_SHRINK"))
        return;
    for (size_t chunk = s.calls.size() / 2; chunk >= 1; chunk /= 2)
        for (size_t at = 0; at + chunk <= s.calls.size();) {
            sequence t = s;
            t.calls.erase(t.calls.begin() + (long)at, t.calls.begin() + (long)(at + chunk));
            if (fails(t))
                s = t;
            else
                at += chunk;
        }
    printf("shrunk %s\n", describe(s).c_str());
}

// The seeds of the test command, or those of OVIX_CALLS_SEEDS (first:count).
std::vector<uint32_t> seeds(uint32_t first, uint32_t count) {
    if (const char *e = getenv("OVIX_CALLS_SEEDS")) {
        unsigned a = 0, n = 0;
        if (sscanf(e, "%u:%u", &a, &n) == 2) {
            first = a;
            count = n;
        }
    }
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; i++)
        v.push_back(first + i);
    return v;
}

void check_seeds(uint32_t first, uint32_t count, bool b_threaded) {
    for (uint32_t seed : seeds(first, count)) {
        const sequence s = random_sequence(seed, b_threaded);
        // A sanitizer's report names no sequence: OVIX_CALLS_PRINT names each before it runs.
        if (getenv("OVIX_CALLS_PRINT"))
            printf("%s\n", describe(s).c_str());
        check(s);
        if (testing::Test::HasFailure()) {
            shrink(s);
            return;
        }
    }
}

TEST(Calls, RandomSequences) {
    check_seeds(1, 60, false);
}

TEST(ThreadedCalls, RandomSequences) {
    check_seeds(1000, 30, true);
}

// Sequences that found faults: the configuration as options over a constant-QP 30 encoder of the
// given size, and the calls.
struct found {
    const char *name;
    int w, h;
    const char *options;  // "name=value" words
    std::string calls;
};

void PrintTo(const found &f, std::ostream *os) {
    *os << f.name;
}

std::string repeat(const std::string &calls, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += calls + " ";
    return s;
}

sequence found_sequence(const found &f) {
    sequence s;
    s.name = f.name;
    s.param = base_param(f.w, f.h);
    std::istringstream words(f.options);
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        EXPECT_EQ(ovix_param_parse(&s.param, word.substr(0, eq).c_str(), word.substr(eq + 1).c_str()), 0) << word;
    }
    // The parser's copies of text options are the caller's to free.
    const ovix_param base = base_param(f.w, f.h);
    const std::pair<char *, const char *> texts[] = {
        {s.param.psz_cqm_file, base.psz_cqm_file}, {s.param.psz_dump_yuv, base.psz_dump_yuv},
        {s.param.rc.psz_stat_out, base.rc.psz_stat_out}, {s.param.rc.psz_stat_in, base.rc.psz_stat_in},
        {s.param.rc.psz_rc_eq, base.rc.psz_rc_eq}, {s.param.rc.psz_zones, base.rc.psz_zones}};
    for (const auto &t : texts)
        if (t.first != t.second)
            s.texts.emplace_back(t.first, free);
    s.calls = parse_script(f.calls);
    return s;
}

const found kFound[] = {
    // A refused picture moved the pipeline: a picture never came out, or two in one call.
    {"refused picture, one thread", 32, 32, "bframes=1 b-adapt=0", "pic*4 pic/csp=0 pic*4 drain"},
    {"refused picture, two threads", 32, 32, "threads=2", "pic pic pic/csp=0 pic*5 drain"},
    {"refused picture, frame threads and B-frames", 48, 32, "threads=4 bframes=2",
     "pic*3 pic/t=6 pic*2 pic/csp=3 pic*4 drain"},
    {"refused picture under a VBV", 32, 32, "threads=3 bitrate=300 vbv-maxrate=300 vbv-bufsize=300",
     "pic pic pic/csp=0 pic*5 drain"},
    // The headers mid-stream were written over the slice a frame thread was writing.
    {"headers mid-stream, frame threads", 64, 48, "threads=4", repeat("pic headers", 12) + "drain"},
    {"headers after the first frame", 32, 32, "", "pic headers pic headers drain"},
    // A drain before the B-frame delay was filled, then more pictures.
    {"drain inside the delay, after 2", 48, 48, "threads=8 bframes=7", "pic*2 drain/1 pic*10 drain"},
    {"drain inside the delay, after 4", 48, 48, "threads=8 bframes=7", "pic*4 drain/1 pic*10 drain"},
    // Frame threads with many B-frames and forced types: frames lost, or handed out with no QP.
    {"forced types, two threads", 32, 32, "threads=2 bframes=10 b-pyramid=1 ref=4 crf=11 subme=7",
     "pic*4 drain/1 pic/t=idr pic*6 pic/t=b drain"},
    {"forced types, three threads, tall", 16, 126, "threads=3 bframes=9 b-pyramid=1 ref=4",
     "pic*3 drain/1 pic/t=bref pic pic/t=idr pic*4 pic/t=b pic*3 drain"},
    {"forced types, two threads, wide", 108, 26, "threads=2 bframes=10 b-pyramid=1 ref=4",
     "pic pic/t=b drain/1 pic*3 pic/t=idr pic*5 pic/t=bref pic*2 drain"},
    // A P frame found to start a scene after coding gave way to the B-frame before it and went back
    // to be typed again: a forced P came out as a B-frame.
    {"forced P frame cut after coding", 66, 52,
     "bframes=15 b-adapt=0 keyint=8 min-keyint=4 scenecut=18 ref=2 me=dia subme=1 cabac=0 bitrate=446 "
     "vbv-maxrate=577 vbv-bufsize=353 aq-mode=1 aq-strength=0.1",
     "pic pic/csp=4 pic pic/t=p,csp=4097 pic/q=4 drain"},
    // Closing freed the frames of thread[0]'s lists, which with frame threads are those of the last
    // call it coded in: frames taken since leaked (the sanitizer build sees them).
    {"close undrained, frame threads", 48, 32, "threads=3 bframes=2", "pic*7 drain/1 close"},
    // Reconfiguring to the configuration in force added the adaptive-quantisation compensation
    // to the curve again each time.
    {"identical reconfiguration", 64, 64, "crf=23 aq-strength=0.2", repeat("same pic", 30) + "drain"},
    // Inside a zone with settings of its own, a reconfiguration to the configuration in force
    // replaced them with the configuration's.
    {"identical reconfiguration inside a zone", 32, 32, "zones=1,5,subme=2 subme=1", "pic*2 same pic*4 drain"},
    {"identical reconfiguration inside a zone, frame threads", 34, 80,
     "threads=4 bframes=5 b-adapt=0 zones=1,5,b=0.5,subme=2/8,12,ref=2 subme=1 crf=16",
     "pic/t=bref pic/q=27 drain/4 same pic*4 drain"},
};

class Found : public testing::TestWithParam<found> {};

TEST_P(Found, SequenceKeepsEveryRule) {
    check(found_sequence(GetParam()));
}

std::string found_name(const testing::TestParamInfo<found> &info) {
    std::string name = info.param.name;
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

// The threaded ones also run under ThreadSanitizer (ThreadedCalls*).
std::vector<found> found_cases(bool b_threaded) {
    std::vector<found> v;
    for (const found &f : kFound)
        if ((found_sequence(f).param.i_threads != 1) == b_threaded)
            v.push_back(f);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Calls, Found, testing::ValuesIn(found_cases(false)), found_name);
INSTANTIATE_TEST_SUITE_P(ThreadedCalls, Found, testing::ValuesIn(found_cases(true)), found_name);

}  // namespace
