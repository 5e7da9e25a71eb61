// The encoder end to end through its public calls. Every stream of a table of configurations is
// decoded by the two independent decoders and compared byte for byte with the reconstruction that
// the encoder dumps. Without a decoder: the frames, key frames, output pictures and log lines of
// every configuration, with PSNR and SSIM recomputed here from the dump and the input; the same
// stream whatever the kernels, the thread count or the dump file; every frame back when draining;
// configurations beyond their level giving streams that keep to the level they signal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "ovix.h"
#include "tests/data.h"
#include "tests/decoders/harness.h"
#include "tests/decoders/sps.h"
#include "tests/support/clip.h"
#include "tests/support/decoded.h"
#include "tests/support/log.h"
#include "tests/support/stream.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Clips: tight I420 frames.

using support::clip;
using support::file_clip;

uint8_t clip_pixel(int v) {
    return (uint8_t)std::min(255, std::max(0, v));
}

// Gradients, noise, hard moving edges, a flat block and a corner of extreme values, so that every
// intra mode and both ends of the sample range occur.
clip synthetic_clip(int width, int height, int frames) {
    clip c{"synthetic " + std::to_string(width) + "x" + std::to_string(height), width, height, {}};
    c.data.resize(c.frame_size() * frames);
    std::mt19937 rng((uint32_t)(width * 1000 + height));
    const int cw = width / 2, ch = height / 2;
    for (int f = 0; f < frames; f++) {
        uint8_t *y = c.data.data() + f * c.frame_size();
        uint8_t *u = y + width * height, *v = u + cw * ch;
        for (int j = 0; j < height; j++)
            for (int i = 0; i < width; i++) {
                int s = i * 200 / width + j * 50 / height;
                if (((i + 2 * f) / 6 + j / 5) % 4 == 0)
                    s = 255 - s;
                if (i > width / 3 && i < width / 2 && j > height / 4)
                    s = 16 + 8 * (f % 3);
                s += (int)(rng() % 25) - 12;
                if (i < 8 && j < 8)
                    s = ((i + j + f) & 1) ? 255 : 0;
                y[j * width + i] = clip_pixel(s);
            }
        for (int j = 0; j < ch; j++)
            for (int i = 0; i < cw; i++) {
                u[j * cw + i] = clip_pixel(98 + i * 60 / cw + (int)(rng() % 9) - 4);
                v[j * cw + i] = clip_pixel(200 - j * 120 / ch + (int)(rng() % 9) - 4 + 3 * f);
            }
    }
    return c;
}

struct source {
    const char *file;  // a clip of tests/data; none for a synthetic clip
    int width, height;
    int frames;  // at most
};

const source kForeman = {"foreman_352x288_30f.yuv", 352, 288, 30};
const source kPeople = {"people_320x192_9f.yuv", 320, 192, 9};
const auto *const clips_needed =
    test_data::require({{kForeman.file, 0, 0}, {kPeople.file, 0, 0}, {"level_limits.txt", 16, 10}});

// Names of the clips made here rather than read: a texture moving up fast, so that P vectors
// reach down to the frame threads' vector limit; foreman cut to the people clip's size and joined
// to it, a scene cut in the middle.
const char kPan[] = "pan", kJoined[] = "foreman+people";

clip pan_clip(int width, int height, int frames) {
    constexpr int kStep = 28;  // lines per frame, beyond a vector limit of 24
    clip c{std::string(kPan) + " " + std::to_string(width) + "x" + std::to_string(height), width, height, {}};
    c.data.resize(c.frame_size() * frames);
    const int th = height + kStep * frames;
    std::mt19937 rng(99);
    std::vector<uint8_t> tex((size_t)width * th);
    for (int y = 0; y < th; y++)
        for (int x = 0; x < width; x++)
            tex[(size_t)y * width + x] =
                clip_pixel(128 + (int)(70 * sin(x * 0.21) * cos(y * 0.13)) + (int)(rng() % 17) - 8);
    for (int f = 0; f < frames; f++) {
        uint8_t *y = c.data.data() + f * c.frame_size();
        memcpy(y, &tex[(size_t)kStep * f * width], (size_t)width * height);
        for (int i = 0; i < width * height / 2; i++)
            y[width * height + i] = clip_pixel(128 + (int)(30 * sin((i + 7 * f) * 0.05)));
    }
    return c;
}

clip joined_clip(int foreman_frames, int people_frames) {
    const clip f = file_clip("foreman_352x288_30f.yuv", 352, 288, foreman_frames);
    clip c = file_clip("people_320x192_9f.yuv", 320, 192, people_frames);
    std::vector<uint8_t> head;
    for (int n = 0; n < f.frames(); n++) {
        const uint8_t *src = f.frame(n);
        for (int p = 0; p < 3; p++) {
            const int w = p ? 160 : 320, h = p ? 96 : 192, sw = p ? 176 : 352;
            const uint8_t *plane = src + (p == 0 ? 0 : p == 1 ? 352 * 288 : 352 * 288 * 5 / 4);
            for (int y = 0; y < h; y++)
                head.insert(head.end(), plane + (size_t)y * sw, plane + (size_t)y * sw + w);
        }
    }
    c.name = kJoined;
    c.data.insert(c.data.begin(), head.begin(), head.end());
    return c;
}

clip make_clip(const source &s) {
    if (!s.file)
        return synthetic_clip(s.width, s.height, s.frames);
    if (s.file == kPan)
        return pan_clip(s.width, s.height, s.frames);
    if (s.file == kJoined)
        return joined_clip(s.frames / 2, s.frames - s.frames / 2);
    return file_clip(s.file, s.width, s.height, s.frames);
}

// ---------------------------------------------------------------------------------------------
// Encoding through the public calls, with the log captured.

constexpr int64_t kPtsBase = 1000, kPtsStep = 3;  // input picture n has pts kPtsBase + kPtsStep * n

struct coded_frame {
    int i_type;  // of the output picture
    int64_t i_pts;
    int i_plane;
    std::vector<int> nal_types;
    int slice_ref_idc;
    int slice_payload;  // raw bytes of the slice unit
};

struct encoding {
    std::string error;            // what went wrong, empty when the encoder took every call
    std::vector<uint8_t> stream;  // Annex B: the headers, then every frame's units
    std::vector<uint8_t> dump;    // the dump file
    std::vector<uint8_t> output;  // the output pictures' planes, tight, in output order
    std::vector<coded_frame> frames;
    int late_frames = 0;  // frames handed out only after an empty flush
    std::vector<log_line> log;

    std::vector<std::string> lines(int level) const {
        std::vector<std::string> out;
        for (const log_line &l : log)
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
};

using support::append_nals;
using support::temp_path;

// How the input pictures are laid out: colour space word (I420 or YV12, optionally bottom line
// first) and the bytes added to each plane's row pitch.
struct input_form {
    const char *name;
    int i_csp;
    int pad;
};

const input_form kTightI420 = {"I420", OVIX_CSP_I420, 0};

// Encodes the clip with the configuration (its log callback replaced by a capture), each picture
// with its type from types (AUTO beyond them) and after before_picture(h, its number); with a dump
// the file is read back and removed. Drains like a
// caller that stops at the first flush that returns nothing, then flushes some more to catch frames that such
// a caller loses.
encoding encode(const clip &c, ovix_param param, bool with_dump, const input_form &form = kTightI420,
                const std::vector<int> &types = {},
                const std::function<void(ovix_encoder *, int)> &before_picture = nullptr) {
    encoding e;
    log_sink sink;
    param.pf_log = capture_log;
    param.p_log_private = &sink;
    std::string dump_name = with_dump ? temp_path("dump.yuv") : "";
    param.psz_dump_yuv = with_dump ? dump_name.data() : nullptr;
    ovix_encoder *h = ovix_encoder_open(&param);
    if (!h) {
        e.error = "ovix_encoder_open failed";
        e.log = sink.lines;
        return e;
    }
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    if (ovix_encoder_headers(h, &nal, &i_nal) != 0 || i_nal != 3)
        e.error = "ovix_encoder_headers gave " + std::to_string(i_nal) + " units";
    append_nals(e.stream, nal, i_nal);

    const int cw = c.width / 2, ch = c.height / 2;
    const int plane_w[3] = {c.width, cw, cw}, plane_h[3] = {c.height, ch, ch};
    ovix_picture in;
    memset(&in, 0, sizeof in);
    in.img.i_csp = form.i_csp;
    in.img.i_plane = 3;
    std::vector<uint8_t> planes[3];
    const bool yv12 = (form.i_csp & OVIX_CSP_MASK) == OVIX_CSP_YV12;
    for (int p = 0; p < 3; p++) {
        const int k = yv12 && p ? 3 - p : p;  // where plane p is stored
        in.img.i_stride[k] = plane_w[p] + form.pad;
        planes[k].resize((size_t)in.img.i_stride[k] * plane_h[p]);
        in.img.plane[k] = planes[k].data();
    }
    auto collect = [&](const ovix_picture &out) {
        coded_frame f{out.i_type, out.i_pts, out.img.i_plane, {}, -1, 0};
        for (int i = 0; i < i_nal; i++) {
            f.nal_types.push_back(nal[i].i_type);
            if (nal[i].i_type == NAL_SLICE || nal[i].i_type == NAL_SLICE_IDR) {
                f.slice_ref_idc = nal[i].i_ref_idc;
                f.slice_payload = nal[i].i_payload;
            }
        }
        append_nals(e.stream, nal, i_nal);
        for (int p = 0; p < 3; p++) {
            if (!out.img.plane[p]) {
                e.error = "an output picture without plane " + std::to_string(p);
                continue;
            }
            for (int y = 0; y < plane_h[p]; y++)
                e.output.insert(e.output.end(), out.img.plane[p] + (size_t)y * out.img.i_stride[p],
                                out.img.plane[p] + (size_t)y * out.img.i_stride[p] + plane_w[p]);
        }
        e.frames.push_back(f);
    };
    auto call = [&](ovix_picture *pic, ovix_picture *out) {
        memset(out, 0, sizeof(*out));
        if (ovix_encoder_encode(h, &nal, &i_nal, pic, out) < 0) {
            e.error = "ovix_encoder_encode failed";
            i_nal = 0;
        }
        return i_nal > 0;
    };
    ovix_picture out;
    for (int n = 0; n < c.frames() && e.error.empty(); n++) {
        const uint8_t *src = c.frame(n);
        for (int p = 0; p < 3; p++) {
            const int k = yv12 && p ? 3 - p : p;
            for (int y = 0; y < plane_h[p]; y++, src += plane_w[p]) {
                const int row = form.i_csp & OVIX_CSP_VFLIP ? plane_h[p] - 1 - y : y;
                memcpy(in.img.plane[k] + (size_t)row * in.img.i_stride[k], src, (size_t)plane_w[p]);
            }
        }
        in.i_type = n < (int)types.size() ? types[n] : OVIX_TYPE_AUTO;
        in.i_qpplus1 = 0;
        in.i_pts = kPtsBase + kPtsStep * n;
        if (before_picture)
            before_picture(h, n);
        if (call(&in, &out))
            collect(out);
        else if (out.i_type != OVIX_TYPE_AUTO)
            e.error =
                "a call that returned no units gave an output picture of type " + std::to_string(out.i_type);
    }
    while (e.error.empty() && call(nullptr, &out))
        collect(out);
    for (int k = 0; k < (param.i_threads > 0 ? param.i_threads : 128) + 4 && e.error.empty(); k++)
        if (call(nullptr, &out)) {
            collect(out);
            e.late_frames++;
        }
    ovix_encoder_close(h);
    e.log = sink.lines;
    if (with_dump) {
        e.dump = decoders::read_file(dump_name);
        unlink(dump_name.c_str());
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// Quality measures, from their definitions.

float psnr(int64_t ssd, double samples) {
    const double r = (double)ssd / (samples * 65025.0);
    return r <= 1e-10 ? 100.0f : (float)(-10.0 * log10(r));
}

struct frame_quality {
    int64_t ssd[3];  // Y, U, V
    // Mean SSIM of luma over the 8x8 windows on a 4-pixel grid, from 2 lines down and 2 pixels
    // right: with the windows of each group of four summed in order, and summed as
    // (w0 + w2) + (w1 + w3). Either order is allowed.
    float ssim[2];
};

float ssim_term(const uint8_t *a, const uint8_t *b, int stride) {
    int s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            const int p = a[y * stride + x], q = b[y * stride + x];
            s1 += p;
            s2 += q;
            ss += p * p + q * q;
            s12 += p * q;
        }
    const int vars = ss * 64 - s1 * s1 - s2 * s2, covar = s12 * 64 - s1 * s2;
    const float num1 = (float)(2 * s1 * s2 + 416), num2 = (float)(2 * covar + 235963);
    const float den1 = (float)(s1 * s1 + s2 * s2 + 416), den2 = (float)(vars + 235963);
    return (num1 * num2) / (den1 * den2);
}

frame_quality measure(const uint8_t *rec, const uint8_t *src, int width, int height) {
    frame_quality q{};
    const int cw = width / 2, ch = height / 2;
    const size_t plane_at[3] = {0, (size_t)width * height, (size_t)width * height + (size_t)cw * ch};
    const size_t plane_size[3] = {(size_t)width * height, (size_t)cw * ch, (size_t)cw * ch};
    for (int p = 0; p < 3; p++)
        for (size_t i = 0; i < plane_size[p]; i++) {
            const int d = rec[plane_at[p] + i] - src[plane_at[p] + i];
            q.ssd[p] += d * d;
        }
    const int bw = (width - 2) / 4, bh = (height - 2) / 4;
    const uint8_t *a = rec + 2 * width + 2, *b = src + 2 * width + 2;
    float sum[2] = {0.0f, 0.0f};
    for (int y = 1; y < bh; y++)
        for (int x = 0; x < bw - 1; x += 4) {
            float t[4] = {0, 0, 0, 0};
            const int n = std::min(4, bw - 1 - x);
            float in_order = 0.0f;
            for (int i = 0; i < n; i++) {
                t[i] = ssim_term(a + 4 * (y - 1) * width + 4 * (x + i), b + 4 * (y - 1) * width + 4 * (x + i),
                                 width);
                in_order += t[i];
            }
            sum[0] = in_order + sum[0];
            sum[1] = ((t[0] + t[2]) + (t[1] + t[3])) + sum[1];
        }
    // A picture too small for one window gets 0.
    for (int k = 0; k < 2; k++)
        q.ssim[k] = bh > 1 && bw > 1 ? sum[k] / (float)((bh - 1) * (bw - 1)) : 0.0f;
    return q;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[512];
    va_list arg;
    va_start(arg, fmt);
    vsnprintf(buf, sizeof buf, fmt, arg);
    va_end(arg);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// The configurations.

enum class partitions { i16x16, i4x4, i8x8, both };
enum class matrix { flat, jvt, custom };
constexpr partitions I16 = partitions::i16x16, I4 = partitions::i4x4, I8 = partitions::i8x8,
                     BOTH = partitions::both;
constexpr matrix FLAT = matrix::flat, JVT = matrix::jvt, CUSTOM = matrix::custom;

struct stream_case {
    const char *name;
    source src;
    int qp;
    float ipratio;
    int frame_qp;  // of the I frames: the constant QP less the offset that ipratio gives them
    partitions part;
    matrix cqm;
    int threads;
    bool deblock;
    int alpha, beta;
    int keyint;
    int subme;
    bool aq;
    bool psnr, ssim;
    bool aud;           // an access unit delimiter before every frame
    bool headers_once;  // the parameter sets only at the start, not before every IDR frame
    int trellis;        // 1 or 2: coded with CABAC only, which trellis quantisation needs
    bool interlaced;
    const char *zones = nullptr;
    const char *opts = nullptr;  // more options, "name=value" separated by spaces
};

// Every value of every axis at least once: QP 0 (lossless), 10, 26, 40, 51; 16x16 only, 4x4,
// 8x8 or both intra partitions; flat, default and custom matrices; 1, 2 and 4 threads; sizes not
// multiples of 16; the loop filter off, on and with offsets from -3 to 3 (also where the slice
// header switches it off at low QP, and where offsets keep it on); key-frame interval 1, 4, 5, 30;
// sub-pel refinement 5 and 7 (rate-distortion intra decision); adaptive quantisation on and off;
// pictures smaller than one macroblock and than one SSIM window; trellis 1 and 2; interlacing; a
// still background at a high QP, whose inter frames are mostly skipped macroblocks.
// Every row is coded with CABAC and, unless it asks for trellis quantisation, with CAVLC.
// clang-format off
const stream_case kCases[] = {
    // name
    //  source, QP, ipratio, the I frames' QP, intra partitions, matrix, threads, loop filter, alpha and beta
    //  offsets, key-frame interval, sub-pel refinement, aq, PSNR, SSIM, delimiters, parameter sets once
    {"foreman qp26 ipratio1.4 both jvt t1 keyint30",
     kForeman,                      26, 1.4f, 23, BOTH, JVT,    1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0},
    {"foreman qp40 8x8 custom t4 deblock-3:3 keyint1 subme7 aq",
     {kForeman.file, 352, 288, 30}, 40, 1.0f, 40, I8,   CUSTOM, 4, 1, -3,  3,  1, 7, 1, 1, 1, 0, 0, 0, 0},
    {"foreman qp10 4x4 flat t2 nofilter subme7 nossim",
     {kForeman.file, 352, 288, 30}, 10, 1.0f, 10, I4,   FLAT,   2, 0,  0,  0, 30, 7, 0, 1, 0, 0, 0, 0, 0},
    {"foreman qp0 lossless t1",
     {kForeman.file, 352, 288, 10},  0, 1.4f,  0, BOTH, FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0},
    {"people qp51 both jvt t2 deblock3:-3 keyint1 aq aud nopsnr",
     kPeople,                       51, 1.0f, 51, BOTH, JVT,    2, 1,  3, -3,  1, 5, 1, 0, 1, 1, 0, 0, 0},
    {"people qp26 16x16 custom t1 deblock2:-1 subme7 keyint4 headers-once",
     kPeople,                       26, 1.0f, 26, I16,  CUSTOM, 1, 1,  2, -1,  4, 7, 0, 1, 1, 0, 1, 0, 0},
    {"72x40 qp10 both custom t4 deblock3:3 keyint1",
     {nullptr, 72, 40, 6},          10, 1.0f, 10, BOTH, CUSTOM, 4, 1,  3,  3,  1, 5, 0, 1, 1, 0, 0, 0, 0},
    {"72x40 qp10 both jvt t1 deblock-2:1 off at low qp keyint5",
     {nullptr, 72, 40, 12},         10, 1.0f, 10, BOTH, JVT,    1, 1, -2,  1,  5, 5, 0, 1, 1, 0, 0, 0, 0},
    {"50x30 qp40 4x4 jvt t1 deblock-1:2 subme7 noquality",
     {nullptr, 50, 30, 5},          40, 1.0f, 40, I4,   JVT,    1, 1, -1,  2, 30, 7, 0, 0, 0, 0, 0, 0, 0},
    {"18x34 qp51 8x8 flat t2 nofilter keyint1 aud headers-once",
     {nullptr, 18, 34, 4},          51, 1.0f, 51, I8,   FLAT,   2, 0,  0,  0,  1, 5, 0, 1, 1, 1, 1, 0, 0},
    {"50x30 qp0 lossless t4 keyint1 subme7",
     {nullptr, 50, 30, 6},           0, 1.0f,  0, BOTH, FLAT,   4, 1,  0,  0,  1, 7, 0, 1, 1, 0, 0, 0, 0},
    {"72x40 qp26 8x8 flat t1 deblock1:-2 aq",
     {nullptr, 72, 40, 5},          26, 1.0f, 26, I8,   FLAT,   1, 1,  1, -2, 30, 5, 1, 1, 1, 0, 0, 0, 0},
    {"2x2 qp26 both flat t1",
     {nullptr, 2, 2, 3},            26, 1.0f, 26, BOTH, FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0},
    {"16x8 qp40 4x4 custom t2 keyint1 subme7",
     {nullptr, 16, 8, 4},           40, 1.0f, 40, I4,   CUSTOM, 2, 1,  0,  0,  1, 7, 0, 1, 1, 0, 0, 0, 0},
    {"foreman qp24 4x4 flat t1 trellis1",
     {kForeman.file, 352, 288, 6},  24, 1.0f, 24, I4,   FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 1, 0},
    {"foreman qp30 8x8 custom t2 trellis2 subme7",
     {kForeman.file, 352, 288, 6},  30, 1.0f, 30, I8,   CUSTOM, 2, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 2, 0},
    {"people qp20 both flat t1 trellis2 subme7 keyint1",
     {kPeople.file, 320, 192, 4},   20, 1.0f, 20, BOTH, FLAT,   1, 1,  0,  0,  1, 7, 0, 1, 1, 0, 0, 2, 0},
    {"72x40 qp34 8x8 custom t1 trellis1 deblock1:1",
     {nullptr, 72, 40, 4},          34, 1.0f, 34, I8,   CUSTOM, 1, 1,  1,  1, 30, 5, 0, 1, 1, 0, 0, 1, 0},
    {"foreman qp28 both jvt t2 interlaced subme7",
     {kForeman.file, 352, 288, 6},  28, 1.0f, 28, BOTH, JVT,    2, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 0, 1},
    {"72x64 qp51 4x4 flat t1 interlaced trellis2 subme7",
     {nullptr, 72, 64, 4},          51, 1.0f, 51, I4,   FLAT,   1, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 2, 1},
    // Field cropping goes by 4 lines: 44 lines are coded as 64, 10 of each field cropped.
    {"64x44 interlaced qp26 4x4 flat t1",
     {nullptr, 64, 44, 4},          26, 1.0f, 26, I4,   FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 1},
    // A zone QP cannot take lossless coding off QP 0: what is signalled is what is coded.
    {"50x30 qp0 lossless zone q=20 t1",
     {nullptr, 50, 30, 3},           0, 1.0f,  0, BOTH, FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0,
     "0,1,q=20"},
    {"people qp40 16x16 flat t2 keyint30",
     kPeople,                       40, 1.0f, 40, I16,  FLAT,   2, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0},
    // P frames: every motion search method, sub-pel levels 1 to 9, 1, 3 and 16 references, mixed
    // references, no and all partitions, chroma motion estimation and the early skip off, noise
    // reduction, a chroma QP offset (chroma decisions weigh the chroma QP's lambda), a scene cut
    // inside the key-frame interval, and frame threads on content whose vectors reach their
    // vertical limit.
    {"foreman P qp28 dia subme1",
     {kForeman.file, 352, 288, 8},  28, 1.4f, 25, BOTH, FLAT,   1, 1,  0,  0, 30, 1, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=dia"},
    {"foreman P qp30 hex subme2 ref3",
     {kForeman.file, 352, 288, 8},  30, 1.0f, 30, BOTH, FLAT,   1, 1,  0,  0, 30, 2, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=hex ref=3"},
    {"foreman P qp26 umh subme3 ref3 mixed-refs all partitions",
     {kForeman.file, 352, 288, 8},  26, 1.0f, 26, BOTH, FLAT,   1, 1,  0,  0, 30, 3, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=umh ref=3 mixed-refs=1 partitions=all"},
    {"people P qp32 esa subme5 no partitions",
     kPeople,                       32, 1.0f, 32, I16,  FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=esa partitions=none"},
    {"people P qp24 tesa subme6 no chroma-me no fast-pskip",
     kPeople,                       24, 1.0f, 24, BOTH, JVT,    1, 1,  0,  0, 30, 6, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=tesa chroma-me=0 fast-pskip=0"},
    {"64x48 P qp28 umh subme9 ref16 mixed-refs all partitions",
     {nullptr, 64, 48, 20},         28, 1.0f, 28, BOTH, FLAT,   1, 1,  0,  0, 30, 9, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=umh ref=16 mixed-refs=1 partitions=all"},
    {"foreman P qp27 subme7 nr custom partitions p8x8",
     {kForeman.file, 352, 288, 6},  27, 1.0f, 27, I8,   CUSTOM, 1, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "nr=400 partitions=p8x8,i8x8"},
    {"foreman P qp30 subme7 chroma-qp-offset5",
     {kForeman.file, 352, 288, 6},  30, 1.0f, 30, BOTH, FLAT,   1, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "chroma-qp-offset=5"},
    {"72x40 P qp22 subme7 all partitions",
     {nullptr, 72, 40, 8},          22, 1.0f, 22, BOTH, FLAT,   1, 1,  0,  0, 30, 7, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "partitions=all"},
    {"foreman+people P qp26 keyint30 scene cut",
     {kJoined, 320, 192, 16},       26, 1.0f, 26, BOTH, FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0},
    {"pan P qp26 t1 umh",
     {kPan, 96, 192, 8},            26, 1.0f, 26, BOTH, FLAT,   1, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=umh merange=32"},
    {"pan P qp26 t4 umh mv-range-thread24",
     {kPan, 96, 192, 8},            26, 1.0f, 26, BOTH, FLAT,   4, 1,  0,  0, 30, 5, 0, 1, 1, 0, 0, 0, 0, nullptr,
     "me=umh merange=32 mv-range-thread=24"},
};
// clang-format on

// A custom matrix file; no list is symmetric, so a transposed list shows in the decoded pictures.
const std::string &custom_matrix_file() {
    static const std::string path = [] {
        const std::string name = temp_path("cqm.txt");
        struct list {
            const char *name;
            int n, base, dx, dy;
        };
        const list lists[] = {
            {"INTRA4X4_LUMA", 4, 6, 3, 5}, {"INTRA4X4_CHROMA", 4, 10, 1, 4},
            {"INTER4X4_LUMA", 4, 8, 2, 3}, {"INTER4X4_CHROMA", 4, 12, 1, 2},
            {"INTRA8X8_LUMA", 8, 8, 2, 3}, {"INTER8X8_LUMA", 8, 10, 3, 1},
        };
        std::string text = "# test matrices: weight = base + dx * column + dy * row\n";
        for (const list &l : lists) {
            text += std::string(l.name) + " =\n";
            for (int y = 0; y < l.n; y++) {
                for (int x = 0; x < l.n; x++)
                    text += std::to_string(l.base + l.dx * x + l.dy * y) + (x + 1 < l.n ? "," : "");
                text += "\n";
            }
        }
        decoders::write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
        return name;
    }();
    return path;
}

ovix_param case_param(const stream_case &k, const clip &c, bool cabac) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.b_cabac = cabac;
    p.analyse.i_trellis = k.trellis;
    p.b_interlaced = k.interlaced;
    p.i_log_level = OVIX_LOG_DEBUG;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = k.qp;
    p.rc.f_ip_factor = k.ipratio;
    p.analyse.b_transform_8x8 = k.part == partitions::i8x8 || k.part == partitions::both;
    p.analyse.intra = k.part == partitions::i16x16 ? 0u
                      : k.part == partitions::i4x4 ? OVIX_ANALYSE_I4X4
                      : k.part == partitions::i8x8 ? OVIX_ANALYSE_I8X8
                                                   : OVIX_ANALYSE_I4X4 | OVIX_ANALYSE_I8X8;
    p.i_cqm_preset = k.cqm == matrix::jvt ? OVIX_CQM_JVT : OVIX_CQM_FLAT;
    if (k.cqm == matrix::custom)
        p.psz_cqm_file = const_cast<char *>(custom_matrix_file().c_str());
    p.i_threads = k.threads;
    p.b_deblock = k.deblock;
    p.i_deblock_alpha = k.alpha;
    p.i_deblock_beta = k.beta;
    p.i_keyint_max = k.keyint;
    p.analyse.i_subpel_refine = k.subme;
    p.rc.i_aq_mode = k.aq ? OVIX_AQ_FIXED : OVIX_AQ_NONE;
    p.analyse.b_psnr = k.psnr;
    p.analyse.b_ssim = k.ssim;
    p.b_aud = k.aud;
    p.b_repeat_headers = !k.headers_once;
    p.rc.psz_zones = const_cast<char *>(k.zones);
    std::istringstream opts(k.opts ? k.opts : "");
    for (std::string o; opts >> o;) {
        const size_t eq = o.find('=');
        if (eq == std::string::npos ||
            ovix_param_parse(&p, o.substr(0, eq).c_str(), o.substr(eq + 1).c_str()))
            ADD_FAILURE() << k.name << ": option " << o << " refused";
    }
    return p;
}

// One encoding of the table: a row with one of the entropy coders.
struct variant {
    const stream_case *row;
    bool cabac;
    std::string name() const { return std::string(row->name) + (cabac ? " cabac" : " cavlc"); }
};

const std::vector<variant> &variants() {
    static const std::vector<variant> all = [] {
        std::vector<variant> v;
        for (const stream_case &k : kCases) {
            if (!k.trellis)
                v.push_back({&k, false});
            v.push_back({&k, true});
        }
        return v;
    }();
    return all;
}

struct table_entry {
    clip c;
    encoding e;
};

// Each encoding is made once per test program, when a test first needs it.
const table_entry &table_encoding(size_t i) {
    static std::map<size_t, std::unique_ptr<table_entry>> done;
    std::unique_ptr<table_entry> &t = done[i];
    if (!t) {
        const variant &v = variants()[i];
        t = std::make_unique<table_entry>();
        t->c = make_clip(v.row->src);
        t->e = encode(t->c, case_param(*v.row, t->c, v.cabac), true);
    }
    return *t;
}

// ---------------------------------------------------------------------------------------------
// What an encoding must show without a decoder.

struct expectations {
    int keyint;
    std::vector<int> types;  // the types forced on the input pictures, AUTO beyond them
    int i_qp, p_qp;          // of the I and the P frames
    bool psnr, ssim;         // as the encoder keeps them: lossless coding switches both off
    bool transform_8x8;
    bool aud, repeat_headers;
    partitions part;
    bool interlaced;  // macroblock rows come in pairs
};

std::vector<int> every(int keyint, int frames) {
    std::vector<int> at;
    for (int n = 0; n < frames; n += keyint)
        at.push_back(n);
    return at;
}

expectations expect_from(const stream_case &k, const clip &c) {
    const bool lossless = k.qp == 0;
    (void)c;
    return {k.keyint,
            {},
            k.frame_qp,
            k.qp,
            k.psnr && !lossless,
            k.ssim && !lossless,
            !lossless && (k.part == partitions::i8x8 || k.part == partitions::both),
            k.aud,
            !k.headers_once,
            lossless && k.part != partitions::i16x16 ? partitions::i4x4 : k.part,
            k.interlaced};
}

// The input numbers of the frames that the encoder logged as scene cuts.
std::vector<int> scene_cuts(const encoding &e) {
    std::vector<int> at;
    for (const std::string &l : e.lines(OVIX_LOG_DEBUG)) {
        int n = -1;
        if (sscanf(l.c_str(), "scene cut at %d", &n) == 1)
            at.push_back(n);
    }
    return at;
}

// The type each input picture must come out with: IDR at the key-frame interval from the last IDR
// frame, the forced types, an I or IDR frame where a scene cut was logged, P otherwise.
std::vector<int> expected_types(const encoding &e, const expectations &x, int frames) {
    const std::vector<int> cuts = scene_cuts(e);
    std::vector<int> types(frames);
    int64_t last_idr = -(int64_t)x.keyint;
    for (int n = 0; n < frames; n++) {
        const int forced = n < (int)x.types.size() ? x.types[n] : OVIX_TYPE_AUTO;
        const int actual = e.frames[n].i_type;
        int t = OVIX_TYPE_P;
        if (forced == OVIX_TYPE_IDR || forced == OVIX_TYPE_I)
            t = forced;
        else if (n - last_idr >= x.keyint)
            t = OVIX_TYPE_IDR;
        else if (std::count(cuts.begin(), cuts.end(), n) &&
                 (actual == OVIX_TYPE_I || actual == OVIX_TYPE_IDR))
            t = actual;
        if (t == OVIX_TYPE_IDR)
            last_idr = n;
        types[n] = t;
    }
    return types;
}

// The frames, NAL units, output pictures and every debug and closing line, recomputed.
void check_encoding(const clip &c, const encoding &e, const expectations &x) {
    ASSERT_GT(c.frames(), 0) << c.name << " could not be read";
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.late_frames, 0) << "frames handed out only after a flush that returned none";
    ASSERT_EQ((int)e.frames.size(), c.frames()) << "frames handed out";
    ASSERT_EQ(e.dump.size(), c.data.size()) << "dump file size";
    EXPECT_EQ(decoders::compare_i420(e.dump, e.output, c.width, c.height), "")
        << "dump against output pictures";

    const int mb_rows = (c.height + 15) / 16;
    const int mbs = ((c.width + 15) / 16) * (x.interlaced ? (mb_rows + 1) & ~1 : mb_rows);
    const std::vector<std::string> debug = e.lines(OVIX_LOG_DEBUG);
    std::vector<std::string> frame_lines;
    for (const std::string &l : debug)
        if (l.rfind("frame=", 0) == 0)
            frame_lines.push_back(l);
    ASSERT_EQ(frame_lines.size(), e.frames.size()) << "per-frame debug lines";
    const std::vector<int> types = expected_types(e, x, c.frames());

    // Sums by slice type: 0 I, 1 P.
    struct sums {
        int n = 0;
        int64_t ssd = 0, size = 0;
        double qp = 0, y = 0, u = 0, v = 0, avg = 0;
    } by_type[2];
    int last_idr = 0;
    int64_t size_sum = 0;
    double ssim_sum[2] = {0, 0};
    const double luma = (double)c.width * c.height, picture = (double)(c.width * c.height * 3 / 2);
    for (size_t j = 0; j < e.frames.size(); j++) {
        SCOPED_TRACE("output frame " + std::to_string(j));
        const coded_frame &f = e.frames[j];
        const int n = (int)((f.i_pts - kPtsBase) / kPtsStep);
        ASSERT_EQ(f.i_pts, kPtsBase + kPtsStep * (int64_t)j)
            << "without B-frames frames come out in input order";
        const bool idr = types[n] == OVIX_TYPE_IDR;
        const bool intra = idr || types[n] == OVIX_TYPE_I;
        if (idr)
            last_idr = n;
        EXPECT_EQ(f.i_type, types[n]);
        EXPECT_EQ(f.i_plane, 3);
        EXPECT_EQ(f.slice_ref_idc, idr ? NAL_PRIORITY_HIGHEST : NAL_PRIORITY_HIGH);
        std::vector<int> units;
        if (x.aud)
            units.push_back(NAL_AUD);
        if (idr && x.repeat_headers) {
            if (n == 0)
                units.push_back(NAL_SEI);
            units.push_back(NAL_SPS);
            units.push_back(NAL_PPS);
        }
        units.push_back(idr ? NAL_SLICE_IDR : NAL_SLICE);
        EXPECT_EQ(f.nal_types, units) << "NAL unit types";

        // The macroblock counts of a P frame are its own; together they cover the picture.
        int mb_i = mbs, mb_p = 0, mb_skip = 0;
        if (!intra) {
            ASSERT_EQ(
                sscanf(frame_lines[j].c_str(), "frame=%*d QP=%*f NAL=%*d Slice:P Poc:%*d I:%d P:%d SKIP:%d",
                       &mb_i, &mb_p, &mb_skip),
                3)
                << frame_lines[j];
            EXPECT_EQ(mb_i + mb_p + mb_skip, mbs) << frame_lines[j];
        }
        const int qp = intra ? x.i_qp : x.p_qp;
        const frame_quality q = measure(e.dump.data() + j * c.frame_size(), c.frame(n), c.width, c.height);
        std::string quality;
        const float py = psnr(q.ssd[0], luma), pu = psnr(q.ssd[1], luma / 4), pv = psnr(q.ssd[2], luma / 4);
        if (x.psnr)
            quality = format(" PSNR Y:%5.2f U:%5.2f V:%5.2f", py, pu, pv);
        const std::string line =
            format("frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes", (int)j,
                   (double)qp, f.slice_ref_idc, intra ? 'I' : 'P', 2 * (n - last_idr), mb_i, mb_p, mb_skip,
                   f.slice_payload) +
            quality;
        if (x.ssim) {
            const std::string a = line + format(" SSIM Y:%.5f\n", q.ssim[0]);
            const std::string b = line + format(" SSIM Y:%.5f\n", q.ssim[1]);
            EXPECT_TRUE(frame_lines[j] == a || frame_lines[j] == b) << frame_lines[j] << "expected\n" << a;
        } else {
            EXPECT_EQ(frame_lines[j], line + "\n");
        }
        sums &t = by_type[intra ? 0 : 1];
        t.n++;
        t.ssd += q.ssd[0] + q.ssd[1] + q.ssd[2];
        t.size += f.slice_payload + 5;
        t.qp += qp;
        t.y += py;
        t.u += pu;
        t.v += pv;
        t.avg += psnr(q.ssd[0] + q.ssd[1] + q.ssd[2], picture);
        size_sum += f.slice_payload + 5;
        ssim_sum[0] += q.ssim[0];
        ssim_sum[1] += q.ssim[1];
    }

    // The closing lines, after the last frame line and in this order.
    const int n = (int)e.frames.size();
    std::vector<std::string> closing;
    for (const std::string &l : e.lines(OVIX_LOG_INFO))
        for (const char *start : {"slice ", "mb ", "8x8 transform", "SSIM Mean", "PSNR Mean", "kb/s:"})
            if (l.rfind(start, 0) == 0)
                closing.push_back(l);
    const float kbps = 25.0f / 1.0f * (float)size_sum / (float)n * 0.008f;  // at the default 25/1 fps
    std::vector<std::string> expected;
    for (int k = 0; k < 2; k++) {
        const sums &t = by_type[k];
        if (!t.n)
            continue;
        std::string slice = format("slice %c:%-5d Avg QP:%5.2f  size:%6.0f", k ? 'P' : 'I', t.n, t.qp / t.n,
                                   (double)t.size / t.n);
        if (x.psnr)
            slice += format("  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f", t.y / t.n,
                            t.u / t.n, t.v / t.n, t.avg / t.n, psnr(t.ssd, t.n * picture));
        expected.push_back(slice + "\n");
    }
    const size_t i_mb_line = expected.size();
    ASSERT_GE(closing.size(), i_mb_line + 1) << "closing lines";
    double i16 = -1, i8 = -1, i4 = -1;
    if (by_type[0].n) {
        ASSERT_EQ(sscanf(closing[i_mb_line].c_str(), "mb I  I16..4: %lf%% %lf%% %lf%%", &i16, &i8, &i4), 3)
            << closing[i_mb_line];
        EXPECT_EQ(closing[i_mb_line], format("mb I  I16..4: %4.1f%% %4.1f%% %4.1f%%\n", i16, i8, i4));
        EXPECT_NEAR(i16 + i8 + i4, 100.0, 0.16) << "every macroblock of an I frame is intra";
        if (x.part == partitions::i16x16 || x.part == partitions::i4x4) {
            EXPECT_EQ(i8, 0.0) << "8x8 intra partitions used though the configuration leaves them out";
        }
        if (x.part == partitions::i16x16 || x.part == partitions::i8x8) {
            EXPECT_EQ(i4, 0.0) << "4x4 intra partitions used though the configuration leaves them out";
        }
        expected.push_back(closing[expected.size()]);
    }
    if (by_type[1].n) {
        ASSERT_GT(closing.size(), expected.size()) << "closing lines";
        const std::string &l = closing[expected.size()];
        double v[9];
        ASSERT_EQ(
            sscanf(l.c_str(),
                   "mb P  I16..4: %lf%% %lf%% %lf%%  P16..4: %lf%% %lf%% %lf%% %lf%% %lf%%    skip:%lf%%",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
            9)
            << l;
        EXPECT_EQ(l, format("mb P  I16..4: %4.1f%% %4.1f%% %4.1f%%  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% "
                            "%4.1f%%    skip:%4.1f%%\n",
                            v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]));
        double all = 0;
        for (double d : v)
            all += d;
        EXPECT_NEAR(all, 100.0, 0.5) << "intra, inter partition areas and skips cover the P frames";
        expected.push_back(l);
    }
    if (x.transform_8x8) {
        if (by_type[1].n) {
            double intra = -1, inter = -1;
            ASSERT_GT(closing.size(), expected.size());
            const std::string &l = closing[expected.size()];
            ASSERT_EQ(sscanf(l.c_str(), "8x8 transform  intra:%lf%%  inter:%lf%%", &intra, &inter), 2) << l;
            EXPECT_EQ(l, format("8x8 transform  intra:%.1f%%  inter:%.1f%%\n", intra, inter));
            expected.push_back(l);
        } else {
            expected.push_back(format("8x8 transform  intra:%.1f%%  inter:%.1f%%\n", i8, 0.0));
        }
    }
    int64_t ssd_sum = by_type[0].ssd + by_type[1].ssd;
    const double mean_y = by_type[0].y + by_type[1].y, mean_u = by_type[0].u + by_type[1].u,
                 mean_v = by_type[0].v + by_type[1].v, mean_avg = by_type[0].avg + by_type[1].avg;
    const std::string ssim_a = format("SSIM Mean Y:%.7f\n", ssim_sum[0] / n);
    const std::string ssim_b = format("SSIM Mean Y:%.7f\n", ssim_sum[1] / n);
    if (x.ssim)
        expected.push_back(closing.size() > expected.size() && closing[expected.size()] == ssim_b ? ssim_b
                                                                                                  : ssim_a);
    if (x.psnr)
        expected.push_back(format("PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                                  mean_y / n, mean_u / n, mean_v / n, mean_avg / n,
                                  psnr(ssd_sum, n * picture), kbps));
    else
        expected.push_back(format("kb/s:%.1f\n", kbps));
    EXPECT_EQ(closing, expected);
    ASSERT_FALSE(e.log.empty());
    EXPECT_EQ(e.log.back().text, expected.back()) << "the closing lines end the log";
}

void check_table_rows(bool threaded) {
    for (size_t i = 0; i < variants().size(); i++) {
        const variant &v = variants()[i];
        if ((v.row->threads > 1) != threaded)
            continue;
        SCOPED_TRACE(v.name());
        const table_entry &t = table_encoding(i);
        check_encoding(t.c, t.e, expect_from(*v.row, t.c));
    }
}

TEST(Stream, EveryConfigurationShowsItsFramesAndLogLines) {
    check_table_rows(false);
}

TEST(ThreadedEncode, EveryConfigurationShowsItsFramesAndLogLines) {
    check_table_rows(true);
}

// ---------------------------------------------------------------------------------------------
// The independent decoders.

// Why a decoder cannot check a configuration; empty when it can (decoders/harness.h).
std::string decoder_limit(const decoders::decoder &d, const stream_case &k) {
    if (strcmp(d.name, "openh264"))
        return "";
    if (k.qp == 0)
        return "OpenH264 refuses lossless (High 4:4:4 Predictive) streams";
    if (k.cqm == matrix::jvt && k.frame_qp >= 40)
        return "OpenH264 dequantises the default matrices wrongly from QP 40 on";
    if (k.interlaced)
        return "OpenH264 decodes no interlaced streams";
    return "";
}

class Decoder : public support::decoder_test {};

TEST_P(Decoder, DecodesEveryConfigurationToTheReconstruction) {
    const decoders::decoder &d = GetParam();
    std::vector<support::decoded_stream> streams;
    for (size_t i = 0; i < variants().size(); i++) {
        const variant &v = variants()[i];
        const std::string limit = decoder_limit(d, *v.row);
        if (!limit.empty()) {
            std::cout << "not decoded by " << d.name << ": \"" << v.name() << "\": " << limit << "\n";
            continue;
        }
        const table_entry &t = table_encoding(i);
        if (!t.e.error.empty() || t.e.stream.empty()) {
            ADD_FAILURE() << v.name() << ": the encoder failed: " << t.e.error;
            continue;
        }
        streams.push_back(
            {"configuration \"" + v.name() + "\"", &t.e.stream, &t.e.dump, t.c.width, t.c.height});
    }
    support::expect_decoded(d, streams);
}

OVIX_INSTANTIATE_DECODERS(Decoder);

// ---------------------------------------------------------------------------------------------
// The same stream whatever is not part of it.

// The stream without its SEI units: the version SEI prints the configuration, thread count included.
std::vector<uint8_t> without_sei(const std::vector<uint8_t> &stream) {
    std::vector<size_t> codes;
    for (size_t i = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1)
            codes.push_back(i);
    codes.push_back(stream.size());
    std::vector<uint8_t> out;
    for (size_t k = 0; k + 1 < codes.size(); k++)
        if ((stream[codes[k] + 4] & 0x1f) != NAL_SEI)
            out.insert(out.end(), stream.begin() + (long)codes[k], stream.begin() + (long)codes[k + 1]);
    return out;
}

ovix_param small_param(const clip &c) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.b_cabac = 0;
    p.i_log_level = OVIX_LOG_DEBUG;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 28;
    p.rc.f_ip_factor = 1.0f;
    p.analyse.b_transform_8x8 = 1;
    p.i_cqm_preset = OVIX_CQM_JVT;
    p.i_deblock_alpha = 1;
    p.i_deblock_beta = -1;
    p.i_keyint_max = 4;
    p.analyse.i_subpel_refine = 7;
    return p;
}

std::vector<std::string> frame_lines(const encoding &e) {
    std::vector<std::string> out;
    for (const std::string &l : e.lines(OVIX_LOG_DEBUG))
        if (l.rfind("frame=", 0) == 0)
            out.push_back(l);
    return out;
}

TEST(Stream, SameStreamWithOrWithoutDumpAndFromRunToRun) {
    for (int keyint : {1, 4}) {
        SCOPED_TRACE("keyint " + std::to_string(keyint));
        const clip c = make_clip({kForeman.file, 352, 288, 5});
        ASSERT_EQ(c.frames(), 5);
        ovix_param p = small_param(c);
        p.i_keyint_max = keyint;
        const encoding first = encode(c, p, true), again = encode(c, p, true), undumped = encode(c, p, false);
        for (const encoding *e : {&first, &again, &undumped})
            ASSERT_EQ(e->error, "");
        EXPECT_TRUE(first.stream == again.stream) << "two runs";
        EXPECT_TRUE(first.dump == again.dump) << "two runs";
        EXPECT_TRUE(first.stream == undumped.stream) << "with and without the dump";
        EXPECT_EQ(first.dump.size(), c.data.size());
        EXPECT_TRUE(undumped.dump.empty());
        // Reference frames are filtered whether dumped or not, so the output pictures are too.
        if (keyint > 1) {
            EXPECT_EQ(decoders::compare_i420(first.dump, undumped.output, c.width, c.height), "");
        }
        EXPECT_EQ(frame_lines(first), frame_lines(again));
    }
}

TEST(Stream, SameStreamForEveryInputLayout) {
    for (const source &s : {source{nullptr, 50, 30, 3}, source{kPeople.file, 320, 192, 2}}) {
        const clip c = make_clip(s);
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.frames(), 0);
        const ovix_param p = small_param(c);
        const encoding tight = encode(c, p, true);
        ASSERT_EQ(tight.error, "");
        const input_form forms[] = {
            {"I420 with wide rows", OVIX_CSP_I420, 37},
            {"YV12", OVIX_CSP_YV12, 0},
            {"I420 bottom line first", OVIX_CSP_I420 | OVIX_CSP_VFLIP, 0},
            {"YV12 bottom line first with wide rows", OVIX_CSP_YV12 | OVIX_CSP_VFLIP, 5},
        };
        for (const input_form &form : forms) {
            SCOPED_TRACE(form.name);
            const encoding e = encode(c, p, true, form);
            ASSERT_EQ(e.error, "");
            EXPECT_TRUE(e.stream == tight.stream);
            EXPECT_EQ(decoders::compare_i420(tight.dump, e.dump, c.width, c.height), "");
        }
        const encoding refused = encode(c, p, true, {"no such colour space", 0x0002, 0});
        EXPECT_EQ(refused.error, "ovix_encoder_encode failed");
        EXPECT_EQ(refused.lines(OVIX_LOG_ERROR), std::vector<std::string>{"Arg invalid CSP\n"});
    }
}

// entropy_coding_mode_flag of the stream's PPS: the bit after pic_parameter_set_id and
// seq_parameter_set_id, both 0 (one bit each).
int pps_entropy_flag(const std::vector<uint8_t> &stream) {
    for (size_t i = 0; i + 5 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
            (stream[i + 4] & 0x1f) == NAL_PPS)
            return stream[i + 5] >> 7 == 1 && ((stream[i + 5] >> 6) & 1) == 1 ? (stream[i + 5] >> 5) & 1 : -1;
    return -1;
}

TEST(Stream, CodesWithTheEntropyCoderAskedForWithoutWarnings) {
    const clip c = synthetic_clip(64, 48, 3);
    ovix_param p = small_param(c);
    const encoding cavlc = encode(c, p, true);
    p.b_cabac = 1;
    const encoding cabac = encode(c, p, true);
    p.analyse.i_trellis = 2;
    const encoding trellis = encode(c, p, true);
    for (const encoding *e : {&cavlc, &cabac, &trellis}) {
        ASSERT_EQ(e->error, "");
        EXPECT_TRUE(e->lines(OVIX_LOG_WARNING).empty());
        EXPECT_EQ(decoders::compare_i420(e->dump, e->output, c.width, c.height), "");
    }
    EXPECT_EQ(pps_entropy_flag(cavlc.stream), 0);
    EXPECT_EQ(pps_entropy_flag(cabac.stream), 1);
    EXPECT_EQ(pps_entropy_flag(trellis.stream), 1);
    EXPECT_FALSE(without_sei(cabac.stream) == without_sei(cavlc.stream));
    EXPECT_FALSE(trellis.dump == cabac.dump) << "trellis quantisation changes levels";
}

// The flag sets that simdprobe steps through, each when the processor has what it needs.
std::vector<std::pair<std::string, uint32_t>> cpu_levels() {
    constexpr uint32_t cache64 = OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_64;
    const struct {
        uint32_t gate, removed, added;
        const char *name;
    } steps[] = {
        {OVIX_CPU_MMXEXT, 0, OVIX_CPU_MMX | OVIX_CPU_MMXEXT, "MMXEXT"},
        {OVIX_CPU_MMXEXT, 0, cache64, "MMXEXT Cache64"},
        {OVIX_CPU_MMXEXT, OVIX_CPU_CACHELINE_64, OVIX_CPU_CACHELINE_32, "MMXEXT Cache32"},
        {OVIX_CPU_SSE2, OVIX_CPU_CACHELINE_SPLIT | OVIX_CPU_CACHELINE_32, OVIX_CPU_SSE | OVIX_CPU_SSE2,
         "SSE2"},
        {OVIX_CPU_SSE2, 0, cache64, "SSE2 Cache64"},
        {OVIX_CPU_SSE3, 0, OVIX_CPU_SSE3, "SSE3"},
        {OVIX_CPU_SSSE3, cache64, OVIX_CPU_SSSE3, "SSSE3"},
        {OVIX_CPU_SSSE3, 0, cache64, "SSSE3 Cache64"},
        {OVIX_CPU_SSSE3, cache64, OVIX_CPU_SSE4, "SSE4"},
    };
    const uint32_t cpu = ovix_cpu_detect();
    std::vector<std::pair<std::string, uint32_t>> levels;
    uint32_t flags = 0;
    for (const auto &s : steps) {
        if (!(cpu & s.gate))
            continue;
        flags = (flags & ~s.removed) | s.added;
        levels.push_back({s.name, flags});
    }
    levels.push_back({"detected", cpu});
    return levels;
}

TEST(Stream, SameStreamWithPortableAndEverySimdKernelSet) {
    const std::vector<std::pair<std::string, uint32_t>> levels = cpu_levels();
    if (levels.size() < 2)
        GTEST_SKIP() << "this processor has no SIMD level to compare";
    // P frames at every sub-pel level, with each search method in turn, with CAVLC and with CABAC
    // and trellis quantisation.
    const struct {
        source src;
        int subme;
        const char *me;
    } runs[] = {
        {{nullptr, 72, 40, 5}, 1, "dia"},  {{nullptr, 72, 40, 5}, 2, "hex"},
        {{nullptr, 72, 40, 5}, 3, "umh"},  {{nullptr, 72, 40, 5}, 5, "esa"},
        {{nullptr, 72, 40, 5}, 6, "tesa"}, {{nullptr, 72, 40, 5}, 7, "hex"},
        {{nullptr, 72, 40, 5}, 9, "umh"},  {{kForeman.file, 352, 288, 3}, 7, "hex"},
    };
    for (const auto &run : runs)
        for (int b_cabac = 0; b_cabac < 2; b_cabac++) {
            const clip c = make_clip(run.src);
            SCOPED_TRACE(c.name + " subme " + std::to_string(run.subme) + " me " + run.me +
                         (b_cabac ? " CABAC trellis 2" : " CAVLC"));
            ASSERT_GT(c.frames(), 0);
            ovix_param p = small_param(c);
            p.b_cabac = b_cabac;
            p.analyse.i_trellis = 2 * b_cabac;
            p.analyse.i_subpel_refine = run.subme;
            ASSERT_EQ(ovix_param_parse(&p, "me", run.me), 0);
            ASSERT_EQ(ovix_param_parse(&p, "asm", "0"), 0);
            ASSERT_EQ(p.cpu, 0u);
            const encoding portable = encode(c, p, true);
            ASSERT_EQ(portable.error, "");
            for (const auto &level : levels) {
                SCOPED_TRACE(level.first);
                p.cpu = level.second;
                const encoding simd = encode(c, p, true);
                ASSERT_EQ(simd.error, "");
                EXPECT_TRUE(simd.stream == portable.stream) << "stream differs from the portable kernels'";
                EXPECT_EQ(decoders::compare_i420(portable.dump, simd.dump, c.width, c.height), "");
            }
        }
}

// Trellis quantisation chooses levels by rate and distortion: at the same QP it may spend more bits
// for a lower distortion, but its rate-distortion cost, SSD + lambda * bits with the usual intra
// lambda 0.85 * 2^((QP - 12) / 3), is lower than that of plain quantisation, and at QP 34 trellis 2,
// which also steers the mode decision, codes fewer bits.
TEST(Stream, TrellisLowersTheRateDistortionCostOfTheClips) {
    for (const source &s : {source{kForeman.file, 352, 288, 4}, source{kPeople.file, 320, 192, 4}}) {
        const clip c = make_clip(s);
        ovix_param p = small_param(c);
        p.b_cabac = 1;
        p.i_keyint_max = 1;  // intra frames, measured with the intra lambda
        for (int qp : {26, 34}) {
            SCOPED_TRACE(c.name + " QP " + std::to_string(qp));
            p.rc.i_qp_constant = qp;
            const double lambda = 0.85 * pow(2.0, (qp - 12) / 3.0);
            double cost[3];
            size_t bytes[3];
            for (int trellis = 0; trellis < 3; trellis++) {
                p.analyse.i_trellis = trellis;
                const encoding e = encode(c, p, true);
                ASSERT_EQ(e.error, "");
                ASSERT_EQ(e.dump.size(), c.data.size());
                int64_t ssd = 0;
                for (size_t i = 0; i < e.dump.size(); i++)
                    ssd += (e.dump[i] - c.data[i]) * (e.dump[i] - c.data[i]);
                bytes[trellis] = e.stream.size();
                cost[trellis] = (double)ssd + lambda * 8.0 * (double)bytes[trellis];
            }
            EXPECT_LT(cost[1], cost[0]);
            EXPECT_LT(cost[2], cost[0]);
            if (qp == 34) {
                EXPECT_LT(bytes[2], bytes[0]);
            }
        }
    }
}

// Frames at a constant QP whose vectors stay inside every thread count's vertical limit depend on
// nothing that another frame thread computes.
TEST(ThreadedEncode, SameStreamForOneTwoThreeAndFourThreads) {
    for (const source &s : {source{kForeman.file, 352, 288, 8}, source{nullptr, 50, 30, 7}}) {
        const clip c = make_clip(s);
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.frames(), 0);
        ovix_param p = small_param(c);
        const encoding one = encode(c, p, true);
        ASSERT_EQ(one.error, "");
        for (int threads : {2, 3, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            p.i_threads = threads;
            const encoding more = encode(c, p, true);
            ASSERT_EQ(more.error, "");
            EXPECT_TRUE(without_sei(more.stream) == without_sei(one.stream))
                << "stream differs from one thread's";
            EXPECT_EQ(decoders::compare_i420(one.dump, more.dump, c.width, c.height), "");
            EXPECT_EQ(frame_lines(more), frame_lines(one));
        }
    }
}

// Frames started after a reconfiguration use the new settings, whatever thread context codes them,
// and a frame still being coded keeps its own: the stream is the single thread's.
TEST(ThreadedEncode, ReconfigurationReachesEveryLaterFrame) {
    const clip c = make_clip({kForeman.file, 352, 288, 10});
    ASSERT_EQ(c.frames(), 10);
    ovix_param p = small_param(c);
    p.i_keyint_max = 30;
    const auto reconfigure = [&p](ovix_encoder *h, int n) {
        if (n != 5)
            return;
        ovix_param q = p;
        q.b_deblock = 0;
        q.analyse.intra = 0;
        q.analyse.i_subpel_refine = 5;
        ASSERT_EQ(ovix_encoder_reconfig(h, &q), 0);
    };
    const encoding one = encode(c, p, true, kTightI420, {}, reconfigure);
    ASSERT_EQ(one.error, "");
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        p.i_threads = threads;
        const encoding more = encode(c, p, true, kTightI420, {}, reconfigure);
        ASSERT_EQ(more.error, "");
        EXPECT_TRUE(without_sei(more.stream) == without_sei(one.stream))
            << "stream differs from one thread's";
        EXPECT_EQ(decoders::compare_i420(one.dump, more.dump, c.width, c.height), "");
    }
}

// The CABAC cost tables are shared by every encoder of the process: opening another encoder while
// frame threads cost macroblocks with them must leave them alone (the thread sanitizer build sees
// any write), and the stream stays the same.
TEST(ThreadedEncode, OpeningAnotherEncoderLeavesTheSharedCostTablesAlone) {
    const clip c = make_clip({kForeman.file, 352, 288, 8});
    ovix_param p = small_param(c);
    p.b_cabac = 1;
    p.analyse.i_trellis = 2;
    p.i_threads = 4;
    const encoding alone = encode(c, p, false);
    const encoding beside = encode(c, p, false, kTightI420, {}, [&](ovix_encoder *, int) {
        ovix_param q = small_param(synthetic_clip(32, 32, 1));
        q.b_cabac = 1;
        q.i_log_level = OVIX_LOG_ERROR;
        ovix_encoder *other = ovix_encoder_open(&q);
        ASSERT_NE(other, nullptr);
        ovix_encoder_close(other);
    });
    ASSERT_EQ(alone.error, "");
    ASSERT_EQ(beside.error, "");
    EXPECT_TRUE(without_sei(alone.stream) == without_sei(beside.stream));
}

// The threads of the process, by their ids (which the system does not hand out again soon).
std::vector<std::string> process_threads() {
    std::vector<std::string> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(e->d_name);
        closedir(d);
    }
    return ids;
}

// The frame threads, their row filter threads and the helpers of the frame-type estimates live from
// open to close: a long threaded encode runs on the contexts' and the helpers' threads, not on new
// ones for every frame.
TEST(ThreadedEncode, FrameThreadsAndEstimateHelpersLastTheWholeEncode) {
    const clip c = make_clip({kForeman.file, 352, 288, 24});
    ASSERT_EQ(c.frames(), 24);
    ovix_param p = small_param(c);
    p.i_threads = 3;
    const std::vector<std::string> before = process_threads();
    std::set<std::string> seen;
    const encoding e = encode(c, p, false, kTightI420, {}, [&](ovix_encoder *, int) {
        for (const std::string &id : process_threads())
            if (std::find(before.begin(), before.end(), id) == before.end())
                seen.insert(id);
    });
    ASSERT_EQ(e.error, "");
    ASSERT_FALSE(seen.empty()) << "no frame thread was seen";
    EXPECT_LE(seen.size(), 3u + 3u + 3u) << "threads were started for single frames";
}

TEST(ThreadedEncode, DrainingGivesBackEveryFrameInOrder) {
    const clip all = synthetic_clip(34, 18, 9);
    for (int threads : {1, 2, 3, 4, 16, 0})  // 0: the encoder's own count
        for (int frames : {1, 2, 3, 4, 5, 9}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(frames) + " frames");
            clip c = all;
            c.data.resize(c.frame_size() * frames);
            ovix_param p = small_param(c);
            p.i_threads = threads;
            p.i_log_level = OVIX_LOG_WARNING;
            const encoding e = encode(c, p, true);
            ASSERT_EQ(e.error, "");
            EXPECT_EQ(e.late_frames, 0) << "frames came out after a flush that returned none";
            ASSERT_EQ((int)e.frames.size(), frames);
            for (int j = 0; j < frames; j++)
                EXPECT_EQ(e.frames[j].i_pts, kPtsBase + kPtsStep * j);
            EXPECT_EQ(decoders::compare_i420(e.dump, e.output, c.width, c.height), "");
        }
}

TEST(Stream, KeyFramesFollowTheKeyIntervalAndForcedTypes) {
    const clip c = synthetic_clip(32, 16, 32);
    const std::string interval_warning =
        "specified frame type (2) is not compatible with keyframe interval\n";
    const struct {
        const char *name;
        int keyint;
        std::map<int, int> forced;  // input number: picture type
        std::vector<int> idr;
        std::vector<std::string> warnings;
    } cases[] = {
        {"keyint 1", 1, {}, every(1, 32), {}},
        {"keyint 5", 5, {}, {0, 5, 10, 15, 20, 25, 30}, {}},
        {"keyint 30", 30, {}, {0, 30}, {}},
        {"keyint 10, IDR forced at 7 restarts the interval", 10, {{7, OVIX_TYPE_IDR}}, {0, 7, 17, 27}, {}},
        {"keyint 10, I forced at the interval delays the IDR",
         10,
         {{10, OVIX_TYPE_I}},
         {0, 11, 21, 31},
         {interval_warning}},
        {"keyint 30, IDR forced at 1 and I at 3", 30, {{1, OVIX_TYPE_IDR}, {3, OVIX_TYPE_I}}, {0, 1, 31}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ovix_param p = small_param(c);
        p.i_keyint_max = k.keyint;
        std::vector<int> types(32, OVIX_TYPE_AUTO);
        for (const auto &f : k.forced)
            types[f.first] = f.second;
        const encoding e = encode(c, p, true, kTightI420, types);
        ASSERT_EQ(e.error, "");
        ASSERT_EQ(e.frames.size(), 32u);
        std::vector<int> idr_units;
        for (int j = 0; j < 32; j++)
            for (int t : e.frames[j].nal_types)
                if (t == NAL_SLICE_IDR)
                    idr_units.push_back(j);
        EXPECT_EQ(idr_units, k.idr) << "IDR slices";
        EXPECT_EQ(e.lines(OVIX_LOG_WARNING), k.warnings);
        // The output picture types, NAL priorities, picture order counts and frame lines.
        check_encoding(c, e, {k.keyint, types, 28, 28, true, true, true, false, true, partitions::both});
    }
}

// Where the frame threads' vertical limit binds, the stream depends on the thread count, but for
// each count it is the same from run to run, and each decodes to its own dump (decoded table).
TEST(ThreadedEncode, PFramesRepeatRunToRunForEachThreadCount) {
    const clip c = make_clip({kPan, 96, 192, 6});
    std::map<int, std::vector<uint8_t>> streams;
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ovix_param p = small_param(c);
        p.i_keyint_max = 30;
        p.i_threads = threads;
        ASSERT_EQ(ovix_param_parse(&p, "mv-range-thread", "24"), 0);
        const encoding first = encode(c, p, true), again = encode(c, p, true);
        ASSERT_EQ(first.error, "");
        ASSERT_EQ(again.error, "");
        EXPECT_TRUE(first.stream == again.stream);
        EXPECT_TRUE(first.dump == again.dump);
        EXPECT_EQ(frame_lines(first), frame_lines(again));
        streams[threads] = without_sei(first.stream);
    }
    EXPECT_FALSE(streams[4] == streams[1]) << "the vertical limit of the frame threads never bound";
}

// The skipped macroblocks of each P frame, from its debug line.
std::vector<int> skips_per_frame(const encoding &e) {
    std::vector<int> skips;
    for (const std::string &l : frame_lines(e)) {
        int i = 0, p = 0, skip = 0;
        if (sscanf(l.c_str(), "frame=%*d QP=%*f NAL=%*d Slice:P Poc:%*d I:%d P:%d SKIP:%d", &i, &p, &skip) ==
            3)
            skips.push_back(skip);
    }
    return skips;
}

// A picture that does not change gives P frames of skips: the first P frame mends a little of the
// key frame's coding error, the later ones are skips only, one skip run of a few bytes.
TEST(Stream, StillPicturesGiveSkippedPFramesOfAFewBytes) {
    const clip one = make_clip({kForeman.file, 352, 288, 1});
    ASSERT_EQ(one.frames(), 1);
    clip c = one;
    for (int n = 1; n < 6; n++)
        c.data.insert(c.data.end(), one.data.begin(), one.data.end());
    for (int subme : {1, 7}) {
        SCOPED_TRACE("subme " + std::to_string(subme));
        ovix_param p = small_param(c);
        p.i_keyint_max = 30;
        p.analyse.i_subpel_refine = subme;
        const encoding e = encode(c, p, true);
        ASSERT_EQ(e.error, "");
        ASSERT_EQ(e.frames.size(), 6u);
        const int mbs = 22 * 18;
        const std::vector<int> skips = skips_per_frame(e);
        ASSERT_EQ(skips.size(), 5u);
        for (size_t j = 1; j < e.frames.size(); j++) {
            EXPECT_EQ(e.frames[j].i_type, OVIX_TYPE_P);
            EXPECT_GE(skips[j - 1], j == 1 ? mbs * 95 / 100 : mbs) << "frame " << j;
            EXPECT_LE(e.frames[j].slice_payload, j == 1 ? e.frames[0].slice_payload / 50 : 16)
                << "frame " << j;
        }
    }
}

// A cut inside the key-frame interval gives an I frame at the cut, whether the cut is found after
// coding the frame as P, before coding it, or with frame threads (which find it before).
TEST(Stream, SceneCutGivesAnIntraFrameAtTheCut) {
    const clip c = make_clip({kJoined, 320, 192, 14});
    ASSERT_EQ(c.frames(), 14);
    const int cut = 7;
    const struct {
        const char *name;
        bool pre;
        int threads;
    } runs[] = {{"after coding", false, 1}, {"before coding", true, 1}, {"frame threads", false, 3}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        ovix_param p = small_param(c);
        p.i_keyint_max = 30;
        p.b_pre_scenecut = run.pre;
        p.i_threads = run.threads;
        const encoding e = encode(c, p, true);
        ASSERT_EQ(e.error, "");
        ASSERT_EQ(e.frames.size(), 14u);
        for (int j = 1; j < 14; j++) {
            SCOPED_TRACE("frame " + std::to_string(j));
            if (j == cut) {
                EXPECT_TRUE(e.frames[j].i_type == OVIX_TYPE_I || e.frames[j].i_type == OVIX_TYPE_IDR)
                    << e.frames[j].i_type;
            } else {
                EXPECT_EQ(e.frames[j].i_type, OVIX_TYPE_P);
            }
        }
        if (!run.pre && run.threads == 1) {
            EXPECT_EQ(scene_cuts(e), std::vector<int>{cut});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Streams that keep to the level they signal, when the configuration asks for more than its level
// holds: the level is the caller's promise to its decoders.

struct level_case {
    const char *name;
    const char *opts;  // "name=value" separated by spaces
    double fps;
    int frames;
    int level_idc;                      // signalled
    int num_ref_frames;                 // signalled
    std::vector<std::string> warnings;  // in order
    bool b_webcodecs_only;              // B-frames or interlacing: not for OpenH264
    int bitrate = 0;                    // the average rate asked for, kbit/s
};

// Foreman CIF: 396 macroblocks, 9900 a second at 25 fps.
const level_case kLevelCases[] = {
    {"8 references at level 2: 6 frames of CIF fit", "ref=8 level=2", 25, 8, 20, 6,
     {"level 2.0 holds 6 frames of this size: using 6 references instead of 8\n"}, false},
    {"3 references at level 1.1 at 7.5 fps: 2 frames fit", "ref=3 level=1.1", 7.5, 6, 11, 2,
     {"level 1.1 holds 2 frames of this size: using 2 references instead of 3\n"}, false},
    {"CIF at level 1: too large, level 1.3", "level=1", 25, 4, 13, 1,
     {"frame MB size (22x18) > level limit (99)\n", "MB rate (9900) > level limit (1485)\n",
      "level 1.0 cannot hold the stream: signalling level 1.3\n"},
     false},
    {"B-pyramid at level 1.1 at 7.5 fps: no pyramid, 2 frames", "bframes=3 b-pyramid=1 b-adapt=0 ref=4 level=1.1",
     7.5, 9, 11, 2,
     {"level 1.1 holds 2 frames of this size: no B-pyramid, which needs 3\n",
      "level 1.1 holds 2 frames of this size: using 2 references instead of 4\n"},
     true},
    {"B-pyramid with 8 references at level 2: 6 frames", "bframes=3 b-pyramid=1 b-adapt=0 ref=8 level=2", 25, 9, 20, 6,
     {"level 2.0 holds 6 frames of this size: using 6 references instead of 8\n"}, true},
    // Field coding is allowed from level 2.1 to 4.1 only.
    {"interlaced at the default level 5.1: level 2.1 and its 12 frames", "interlaced=1 ref=16", 25, 6, 21, 12,
     {"interlaced coding is not allowed at level 5.1\n", "level 5.1 cannot hold the stream: signalling level 2.1\n",
      "level 2.1 holds 12 frames of this size: using 12 references instead of 16\n"},
     true},
    {"interlaced B-frames at level 4.2: level 2.1", "interlaced=1 bframes=2 b-adapt=0 level=4.2", 25, 7, 21, 2,
     {"interlaced coding is not allowed at level 4.2\n", "level 4.2 cannot hold the stream: signalling level 2.1\n"},
     true},
    {"an average rate of 3000 kbit/s at level 2: level 2.1", "bitrate=3000 level=2", 25, 8, 21, 1,
     {"bitrate (3000) > level limit (2000)\n", "level 2.0 cannot hold the stream: signalling level 2.1\n"}, false,
     3000},
    // Sub-partitions at a low QP: from level 3.1 two consecutive macroblocks carry at most 16
    // vectors; levels 2.2 (no limit) and 3.0 (32, which P macroblocks never reach) code alike.
    {"all partitions at level 3.1", "analyse=all qp=16 level=3.1", 25, 6, 31, 1, {}, false},
    {"all partitions at level 2.2", "analyse=all qp=16 level=2.2", 25, 6, 22, 1, {}, false},
    {"all partitions at level 3.0", "analyse=all qp=16 level=3.0", 25, 6, 30, 1, {}, false},
    {"all partitions interlaced at level 4.1", "analyse=all qp=16 interlaced=1 level=4.1", 25, 6, 41, 1, {}, true},
};

struct level_encoding {
    clip c;
    encoding e;
};

const level_encoding &level_encode(size_t i) {
    static std::map<size_t, level_encoding> done;
    auto it = done.find(i);
    if (it != done.end())
        return it->second;
    const level_case &k = kLevelCases[i];
    level_encoding &t = done[i];
    t.c = file_clip(kForeman.file, 352, 288, k.frames);
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = t.c.width;
    p.i_height = t.c.height;
    p.i_threads = 1;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 30;
    std::istringstream opts(std::string(k.opts) + " fps=" + std::to_string(k.fps));
    for (std::string o; opts >> o;) {
        const size_t eq = o.find('=');
        if (ovix_param_parse(&p, o.substr(0, eq).c_str(), o.substr(eq + 1).c_str()))
            ADD_FAILURE() << k.name << ": option " << o << " refused";
    }
    t.e = encode(t.c, p, true);
    return t;
}

// The stream's sequence set holds to the standard's level table: the picture, its macroblock rate
// and the decoded picture buffer.
TEST(Level, StreamsSignalALevelThatHoldsThem) {
    std::map<int, std::vector<int>> levels;
    for (const auto &r : test_data::read_rows("level_limits.txt"))
        levels[r[0]] = r;
    for (size_t i = 0; i < std::size(kLevelCases); i++) {
        const level_case &k = kLevelCases[i];
        SCOPED_TRACE(k.name);
        const level_encoding &t = level_encode(i);
        ASSERT_EQ(t.e.error, "");
        EXPECT_EQ(t.e.lines(OVIX_LOG_WARNING), k.warnings);
        const decoders::sps_limits sps = decoders::read_sps(t.e.stream);
        EXPECT_EQ(sps.level_idc, k.level_idc);
        EXPECT_EQ(sps.num_ref_frames, k.num_ref_frames);
        EXPECT_EQ(sps.max_dec_frame_buffering, k.num_ref_frames);
        ASSERT_EQ(levels.count(sps.level_idc), 1u);
        const std::vector<int> &row = levels[sps.level_idc];
        const int mbs = sps.mb_width * sps.mb_height;
        EXPECT_EQ(mbs, 396);
        EXPECT_LE(mbs, row[2]) << "MaxFS";
        EXPECT_LE(mbs * k.fps, row[1]) << "MaxMBPS";
        EXPECT_LE(sps.max_dec_frame_buffering * mbs, row[3]) << "MaxDpbMbs";
        EXPECT_LE(sps.num_ref_frames, sps.max_dec_frame_buffering);
        EXPECT_TRUE(sps.frame_mbs_only || !row[9]) << "field coding where the level forbids it";
        EXPECT_LE(k.bitrate, row[4]) << "MaxBR";
    }
}

// Where the level sets no vector limit that P macroblocks can reach, the pictures do not depend on it.
TEST(Level, PicturesDoNotDependOnAVectorLimitNeverReached) {
    const auto dump = [](const char *name) {
        for (size_t i = 0; i < std::size(kLevelCases); i++)
            if (!strcmp(kLevelCases[i].name, name))
                return level_encode(i).e.dump;
        ADD_FAILURE() << name;
        return std::vector<uint8_t>();
    };
    const std::vector<uint8_t> at22 = dump("all partitions at level 2.2");
    EXPECT_FALSE(at22.empty());
    EXPECT_TRUE(at22 == dump("all partitions at level 3.0"));
}

TEST_P(Decoder, DecodesEveryLevelCaseToTheReconstruction) {
    const decoders::decoder &d = GetParam();
    std::vector<support::decoded_stream> streams;
    for (size_t i = 0; i < std::size(kLevelCases); i++) {
        if (kLevelCases[i].b_webcodecs_only && !strcmp(d.name, "openh264"))
            continue;
        const level_encoding &t = level_encode(i);
        ASSERT_EQ(t.e.error, "") << kLevelCases[i].name;
        streams.push_back({kLevelCases[i].name, &t.e.stream, &t.e.dump, t.c.width, t.c.height});
    }
    support::expect_decoded(d, streams);
}

}  // namespace
