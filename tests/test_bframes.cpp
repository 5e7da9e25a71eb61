// B-frame streams: every configuration of the table below is encoded, decoded by the independent
// decoders and compared byte for byte with the encoder's reconstruction; without a decoder, the
// frames handed out (every picture once, its pts, its type against the coded slice type), the
// repeatability of the stream and its independence of the kernel set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "ovix.h"
#include "tests/data.h"
#include "tests/decoders/harness.h"
#include "tests/support/clip.h"
#include "tests/support/decoded.h"
#include "tests/support/log.h"
#include "tests/support/stream.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Clips: tight I420 frames.

using support::clip;
using support::file_clip;

const char kForeman[] = "foreman_352x288_30f.yuv";
const char kPeople[] = "people_320x192_9f.yuv";
const auto *const clips_needed = test_data::require({{kForeman, 0, 0}, {kPeople, 0, 0}});

clip foreman(int frames) {
    return file_clip(kForeman, 352, 288, frames);
}

// Foreman's first frames, then people's, cropped to foreman's top-left corner: a scene cut at
// frame `cut`.
clip cut_clip(int frames, int cut) {
    clip c = foreman(cut);
    const clip other = file_clip(kPeople, 320, 192, frames - cut);
    c.name = "foreman then people";
    for (int f = 0; f < other.frames(); f++) {
        std::vector<uint8_t> frame(c.frame_size(), 128);
        for (int p = 0; p < 3; p++) {
            const int sw = p ? 160 : 320, sh = p ? 96 : 192, dw = p ? 176 : 352;
            const uint8_t *src = other.frame(f) + (p ? 320 * 192 + (p - 1) * 160 * 96 : 0);
            uint8_t *dst = frame.data() + (p ? 352 * 288 + (p - 1) * 176 * 144 : 0);
            for (int y = 0; y < sh; y++)
                memcpy(dst + y * dw, src + y * sw, (size_t)sw);
        }
        c.data.insert(c.data.end(), frame.begin(), frame.end());
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Encoding through the public calls.

constexpr int64_t kPtsBase = 500, kPtsStep = 2;  // input picture n has pts kPtsBase + kPtsStep * n

struct out_frame {
    int i_type;  // of the output picture
    int64_t i_pts;
    int slice_type;  // read from the slice header: 0 P, 1 B, 2 I (-1 without a slice)
    int ref_idc;     // of the slice unit
    std::vector<uint8_t> planes;
};

struct encoding {
    std::string error;
    std::vector<uint8_t> stream;  // Annex B
    std::vector<uint8_t> dump;    // the reconstruction, frames at their input positions
    std::vector<out_frame> frames;
    std::vector<std::string> warnings;
    int scene_cuts = 0;
};

// The slice type of a raw slice payload (after the one-byte NAL header): first_mb_in_slice and
// slice_type are its first two Exp-Golomb codes.
int slice_type_of(const ovix_nal &nal) {
    std::vector<uint8_t> rbsp;
    for (int i = 0; i < nal.i_payload; i++)
        rbsp.push_back(nal.p_payload[i]);
    size_t bit = 0;
    auto read_bit = [&]() { return bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1 : 1; };
    auto read_ue = [&]() {
        int zeros = 0;
        while (!read_bit() && zeros < 32) {
            zeros++;
            bit++;
        }
        bit++;
        uint32_t v = 0;
        for (int i = 0; i < zeros; i++, bit++)
            v = v << 1 | read_bit();
        return (int)((1u << zeros) - 1 + v);
    };
    read_ue();
    return read_ue() % 5;
}

using support::append_nals;
using support::temp_path;

// Encodes the clip, picture n with the forced type of `types` (AUTO beyond it), and drains.
encoding encode(const clip &c, ovix_param p, const std::vector<int> &types = {}) {
    encoding e;
    log_sink sink;
    p.pf_log = capture_log;
    p.p_log_private = &sink;
    const std::string dump_name = temp_path("dump.yuv");
    p.psz_dump_yuv = const_cast<char *>(dump_name.c_str());
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h) {
        e.error = "ovix_encoder_open failed";
        return e;
    }
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    ovix_encoder_headers(h, &nal, &i_nal);
    append_nals(e.stream, nal, i_nal);

    ovix_picture in;
    memset(&in, 0, sizeof in);
    in.img.i_csp = OVIX_CSP_I420;
    in.img.i_plane = 3;
    const int plane_w[3] = {c.width, c.width / 2, c.width / 2},
              plane_h[3] = {c.height, c.height / 2, c.height / 2};
    auto call = [&](ovix_picture *pic) {
        ovix_picture out;
        memset(&out, 0, sizeof out);
        if (ovix_encoder_encode(h, &nal, &i_nal, pic, &out) < 0) {
            e.error = "ovix_encoder_encode failed";
            return false;
        }
        if (i_nal == 0)
            return false;
        out_frame f{out.i_type, out.i_pts, -1, -1, {}};
        for (int i = 0; i < i_nal; i++)
            if (nal[i].i_type == NAL_SLICE || nal[i].i_type == NAL_SLICE_IDR) {
                f.slice_type = slice_type_of(nal[i]);
                f.ref_idc = nal[i].i_ref_idc;
            }
        append_nals(e.stream, nal, i_nal);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < plane_h[k]; y++)
                f.planes.insert(f.planes.end(), out.img.plane[k] + (size_t)y * out.img.i_stride[k],
                                out.img.plane[k] + (size_t)y * out.img.i_stride[k] + plane_w[k]);
        e.frames.push_back(std::move(f));
        return true;
    };
    for (int n = 0; n < c.frames() && e.error.empty(); n++) {
        const uint8_t *src = c.frame(n);
        for (int k = 0; k < 3; k++) {
            in.img.plane[k] = const_cast<uint8_t *>(src);
            in.img.i_stride[k] = plane_w[k];
            src += (size_t)plane_w[k] * plane_h[k];
        }
        in.i_type = n < (int)types.size() ? types[n] : OVIX_TYPE_AUTO;
        in.i_qpplus1 = 0;
        in.i_pts = kPtsBase + kPtsStep * n;
        call(&in);
    }
    while (e.error.empty() && call(nullptr)) {
    }
    ovix_encoder_close(h);
    for (const log_line &l : sink.lines)
        if (l.level <= OVIX_LOG_WARNING)
            e.warnings.push_back(l.text);
        else if (!l.text.compare(0, 12, "scene cut at"))
            e.scene_cuts++;
    e.dump = decoders::read_file(dump_name);
    unlink(dump_name.c_str());
    return e;
}

ovix_param base_param(const clip &c) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.b_cabac = 0;
    p.i_log_level = OVIX_LOG_DEBUG;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.i_threads = 1;
    return p;
}

// Applies "name=value" options separated by ':'; "" when all of them were taken.
std::string apply_options(ovix_param *p, const std::string &options) {
    size_t at = 0;
    while (at < options.size()) {
        size_t end = options.find(':', at);
        if (end == std::string::npos)
            end = options.size();
        const std::string item = options.substr(at, end - at);
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq),
                          value = eq == std::string::npos ? "1" : item.substr(eq + 1);
        if (ovix_param_parse(p, name.c_str(), value.c_str()) != 0)
            return "option " + item + " refused";
        at = end + 1;
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// The decoded table.

struct b_case {
    const char *name;
    clip (*make)();
    const char *options;
    std::vector<int> types;             // forced on the first input pictures
    std::vector<int> coded;             // the output type of each input picture; empty: not checked
    std::vector<std::string> warnings;  // every warning the encoder logs, in order
    bool scene_cut;                     // a scene cut is logged
    const char *not_openh264;           // the known OpenH264 fault the stream reaches; null: OpenH264 runs
};

clip foreman12() {
    return foreman(12);
}
clip foreman30() {
    return foreman(30);
}
clip people9() {
    return file_clip(kPeople, 320, 192, 9);
}
clip cut10() {
    return cut_clip(10, 5);
}

constexpr int B = OVIX_TYPE_B, P = OVIX_TYPE_P, IDR = OVIX_TYPE_IDR, AUTO = OVIX_TYPE_AUTO;

// OpenH264's known B-slice faults (decoders.md of the project's environment): bi-predicted 16x8
// and 8x16 partitions, temporal-direct 8x8 sub-blocks, +-1 in the deblocking of some B-slice edges,
// a lost frame when an IDR follows pending B-frames, and no interlacing. Rows without the loop
// filter, the B 8x8 partitions (which bring the 16x8 and 8x16 ones) and temporal direct avoid them.
const char kOpenH264Edges[] = "OpenH264 deblocks some B-slice edges +-1";
const char kOpenH264Parts[] = "OpenH264 mispredicts bi-predicted 16x8/8x16 and temporal-direct 8x8 blocks";
const char kOpenH264Interlaced[] = "OpenH264 has no interlacing";
const char kOpenH264Idr[] = "OpenH264 loses a frame when an IDR follows pending B-frames";
constexpr const char *kOpenH264Runs = nullptr;

// Runs that OpenH264 can check: no loop filter, no B 8x8 partitions, spatial direct.
#define SAFE "deblock=false:analyse=i4x4,i8x8,p8x8"

const char kMaxB[] = "specified frame type is not compatible with max B-frames\n";
const char kInterlacedTemporal[] = "interlace + direct=temporal is not implemented\n";
// Field coding is not allowed at the default level; foreman's CIF takes the lowest that allows it.
const char kNoFieldsAt51[] = "interlaced coding is not allowed at level 5.1\n";
const char kInterlacedLevel[] = "level 5.1 cannot hold the stream: signalling level 2.1\n";

// clang-format off
const b_case kCases[] = {
    {"bframes 1 fixed", foreman12, "bframes=1:b-adapt=0", {},
     {IDR, B, P, B, P, B, P, B, P, B, P, P}, {}, false, kOpenH264Edges},
    {"bframes 3 adaptive pyramid spatial", foreman30, "bframes=3:b-adapt=1:b-pyramid=1:direct=spatial", {}, {}, {}, false, kOpenH264Edges},
    {"bframes 3 fixed temporal ref3 weightb", foreman12, "bframes=3:b-adapt=0:direct=temporal:ref=3:weightb=1", {},
     {IDR, B, B, B, P, B, B, B, P, B, B, P}, {}, false, kOpenH264Parts},
    {"bframes 3 fixed auto direct noweightb", foreman12, "bframes=3:b-adapt=0:direct=auto:weightb=0", {}, {}, {}, false, kOpenH264Parts},
    {"bframes 3 pyramid temporal ref3", foreman12, "bframes=3:b-adapt=0:b-pyramid=1:direct=temporal:ref=3", {},
     {IDR, B, B, B, P, B, B, B, P, B, B, P}, {}, false, kOpenH264Parts},
    {"bframes 3 pyramid auto weightb bime brdo subme9 8x8dct", foreman12,
     "bframes=3:b-adapt=0:b-pyramid=1:direct=auto:weightb=1:bime=1:b-rdo=1:subme=9:8x8dct=1", {}, {}, {}, false,
     kOpenH264Parts},
    {"bframes 16 fixed pyramid", foreman30, "bframes=16:b-adapt=0:b-pyramid=1:keyint=250", {}, {}, {}, false, kOpenH264Edges},
    {"bframes 2 bime brdo subme7 all partitions 8x8dct", foreman12,
     "bframes=2:b-adapt=0:bime=1:b-rdo=1:subme=7:analyse=all:8x8dct=1:direct=auto:weightb=1", {}, {}, {}, false, kOpenH264Parts},
    {"bframes 2 subme9 brdo trellis2 ref3 mixed", people9, "bframes=2:b-adapt=0:subme=9:b-rdo=1:trellis=2:ref=3:mixed-refs=1",
     {}, {}, {}, false, kOpenH264Parts},
    {"bframes 3 subme5 no b8x8 spatial nofilter", foreman12, "bframes=3:b-adapt=0:subme=5:direct=spatial:" SAFE,
     {}, {}, {}, false, kOpenH264Runs},
    {"bframes 2 subme7 pyramid nofilter ref3", foreman12, "bframes=2:b-adapt=0:subme=7:b-pyramid=1:ref=3:direct=spatial:" SAFE,
     {}, {}, {}, false, kOpenH264Runs},
    {"bframes 2 direct none nofilter", foreman12, "bframes=2:b-adapt=0:direct=none:" SAFE, {}, {}, {}, false, kOpenH264Runs},
    {"bframes 2 interlaced temporal falls back to spatial", foreman12, "bframes=2:b-adapt=0:interlaced=1:direct=temporal", {},
     {}, {kInterlacedTemporal, kNoFieldsAt51, kInterlacedLevel}, false, kOpenH264Interlaced},
    {"bframes 2 lossless", foreman12, "bframes=2:b-adapt=0:qp=0", {}, {}, {}, false, "OpenH264 refuses lossless streams"},
    {"bframes 3 keyint 5 ends GOPs in B", foreman12, "bframes=3:b-adapt=0:keyint=5:direct=spatial:" SAFE, {},
     {IDR, B, B, B, P, IDR, B, B, B, P, IDR, P}, {}, false, kOpenH264Idr},
    {"forced B at the limit and IDR after B", foreman12, "bframes=2:b-adapt=0",
     {AUTO, B, B, B, AUTO, B, IDR, B, B, P}, {IDR, B, B, P, B, P, IDR, B, B, P, B, P}, {kMaxB}, false, kOpenH264Idr},
    {"scene cut inside a B-run", cut10, "bframes=3:b-adapt=0:keyint=250", {}, {}, {}, true, kOpenH264Edges},
    {"scene cut with the largest key interval", cut10, "bframes=2:b-adapt=0:keyint=2147483647:min-keyint=20", {},
     {}, {}, true, kOpenH264Edges},
    {"bframes 3 adaptive 4 threads pyramid", foreman30, "bframes=3:b-adapt=1:b-pyramid=1:threads=4:direct=auto", {}, {}, {},
     false, kOpenH264Parts},
    {"bframes 2 4 threads temporal", foreman12, "bframes=2:b-adapt=0:threads=4:direct=temporal", {}, {}, {}, false,
     kOpenH264Parts},
    // A context whose first frame is a B-frame took the field weights from a slice header it had
    // never written.
    {"bframes 2 interlaced weighted 3 threads", foreman12, "bframes=2:b-adapt=0:interlaced=1:weightb=1:threads=3", {},
     {}, {kNoFieldsAt51, kInterlacedLevel}, false, kOpenH264Interlaced},
};
// clang-format on

struct table_entry {
    clip c;
    encoding e;
};

// Every configuration is coded twice: rows below the case count with CAVLC, the others with CABAC.
constexpr size_t kRows = 2 * std::size(kCases);

const b_case &row_case(size_t row) {
    return kCases[row % std::size(kCases)];
}

std::string row_name(size_t row) {
    return std::string(row_case(row).name) + (row < std::size(kCases) ? " cavlc" : " cabac");
}

// Each row is encoded once per test program, when a test first needs it.
const table_entry &table_encoding(size_t row) {
    static std::map<size_t, std::unique_ptr<table_entry>> done;
    std::unique_ptr<table_entry> &t = done[row];
    if (!t) {
        const b_case &k = row_case(row);
        t = std::make_unique<table_entry>();
        t->c = k.make();
        ovix_param p = base_param(t->c);
        p.b_cabac = row >= std::size(kCases);
        const std::string refused = apply_options(&p, k.options);
        if (!refused.empty())
            t->e.error = refused;
        else
            t->e = encode(t->c, p, k.types);
    }
    return *t;
}

// The output pictures sorted by pts, their planes in input order.
std::vector<uint8_t> display_order(const encoding &e) {
    std::vector<const out_frame *> by_pts;
    for (const out_frame &f : e.frames)
        by_pts.push_back(&f);
    std::sort(by_pts.begin(), by_pts.end(), [](auto a, auto b) { return a->i_pts < b->i_pts; });
    std::vector<uint8_t> all;
    for (const out_frame *f : by_pts)
        all.insert(all.end(), f->planes.begin(), f->planes.end());
    return all;
}

TEST(BFrames, EveryConfigurationHandsOutEachPictureOnceWithItsTypeAndCodesBSlices) {
    for (size_t i = 0; i < kRows; i++) {
        const table_entry &t = table_encoding(i);
        const b_case &k = row_case(i);
        SCOPED_TRACE(row_name(i));
        ASSERT_GT(t.c.frames(), 0);
        ASSERT_EQ(t.e.error, "");
        ASSERT_EQ((int)t.e.frames.size(), t.c.frames());
        std::vector<int64_t> pts;
        int b_slices = 0, b_references = 0;
        for (const out_frame &f : t.e.frames) {
            pts.push_back(f.i_pts);
            b_slices += f.slice_type == 1;
            b_references += f.slice_type == 1 && f.ref_idc != NAL_PRIORITY_DISPOSABLE;
            const int expected = f.slice_type == 1 ? OVIX_TYPE_B : f.slice_type == 0 ? OVIX_TYPE_P : -1;
            if (expected >= 0)
                EXPECT_EQ(f.i_type, expected) << "pts " << f.i_pts;
            else
                EXPECT_TRUE(f.i_type == OVIX_TYPE_I || f.i_type == OVIX_TYPE_IDR) << "pts " << f.i_pts;
        }
        std::sort(pts.begin(), pts.end());
        for (int n = 0; n < t.c.frames(); n++)
            EXPECT_EQ(pts[n], kPtsBase + kPtsStep * n);
        EXPECT_GT(b_slices, 0) << "no B slice was coded";
        // B-frames kept as references exactly with the pyramid (and where runs are long enough).
        EXPECT_EQ(b_references > 0, strstr(k.options, "b-pyramid=1") != nullptr)
            << b_references << " B references";
        EXPECT_EQ(t.e.warnings, k.warnings);
        EXPECT_EQ(t.e.scene_cuts > 0, k.scene_cut) << t.e.scene_cuts << " scene cuts";
        if (!k.coded.empty()) {
            std::vector<int> coded(t.c.frames(), -1);
            for (const out_frame &f : t.e.frames)
                coded[(f.i_pts - kPtsBase) / kPtsStep] = f.i_type;
            EXPECT_EQ(coded, k.coded);
        }
        EXPECT_EQ(decoders::compare_i420(t.e.dump, display_order(t.e), t.c.width, t.c.height), "")
            << "dump against the output pictures in pts order";
    }
}

class Decoder : public support::decoder_test {};

TEST_P(Decoder, DecodesEveryBFrameConfigurationToTheReconstruction) {
    const decoders::decoder &d = GetParam();
    const bool openh264 = std::string(d.name) == "openh264";
    std::vector<support::decoded_stream> streams;
    for (size_t i = 0; i < kRows; i++) {
        if (openh264 && row_case(i).not_openh264) {
            printf("[ SKIPPED  ] %s with %s: %s\n", row_name(i).c_str(), d.name, row_case(i).not_openh264);
            continue;
        }
        const table_entry &t = table_encoding(i);
        ASSERT_EQ(t.e.error, "") << row_name(i);
        streams.push_back({row_name(i), &t.e.stream, &t.e.dump, t.c.width, t.c.height});
    }
    support::expect_decoded(d, streams);
}

OVIX_INSTANTIATE_DECODERS(Decoder);

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Bi-prediction of a picture made from its two references.

// A smooth texture without repeats at small offsets, and a fine noise.
int texture(int x, int y) {
    const double k = 6.283185307179586;
    return (int)lround(128 + 45 * sin(k * x / 41 + 0.3 * sin(k * y / 53)) + 35 * cos(k * y / 31 + 0.5) +
                       20 * sin(k * (x + 2 * y) / 67));
}

int noise(int x, int y, int seed) {
    uint32_t v = (uint32_t)x * 73856093u ^ (uint32_t)y * 19349663u ^ (uint32_t)seed * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return (int)(v % 17) - 8;
}

// Pictures 0 and 2 show one texture, moved by d0 - d1 between them, each with its own noise;
// picture 1 is the rounded mean of picture 0 moved by d0 and picture 2 moved by d1 (full pels).
// Each list alone finds its offset (the texture matches, half of the noise does not); together
// they predict picture 1 exactly: true vectors 4 d0 on list 0 and 4 d1 on list 1.
clip mean_clip(int width, int height, const int d0[2], const int d1[2]) {
    clip c{"mean of two references", width, height, {}};
    c.data.resize(c.frame_size() * 3);
    auto ref = [&](int f, int x, int y) {
        return f == 0 ? texture(x, y) + noise(x, y, 0)
                      : texture(x + d0[0] - d1[0], y + d0[1] - d1[1]) + noise(x, y, 2);
    };
    for (int f = 0; f < 3; f++) {
        uint8_t *luma = c.frame(f);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int v = f == 1 ? (ref(0, x + d0[0], y + d0[1]) + ref(2, x + d1[0], y + d1[1]) + 1) >> 1
                                     : ref(f, x, y);
                luma[y * width + x] = (uint8_t)std::min(255, std::max(0, v));
            }
        memset(luma + width * height, 128, (size_t)width * height / 2);
    }
    return c;
}

struct mb_motion {
    int type;
    int ref[2];
    int mv[2][16][2];
};

// Encodes I0 P2 B1 with one thread and returns the B picture's per-macroblock decisions, taken
// from its reconstruction frame, which one thread keeps when it is not a reference.
std::vector<mb_motion> b_picture_motion(const clip &c, ovix_param p) {
    std::vector<mb_motion> all;
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return all;
    ovix_nal *nal;
    int i_nal;
    ovix_picture in, out;
    memset(&in, 0, sizeof in);
    in.img.i_csp = OVIX_CSP_I420;
    in.img.i_plane = 3;
    for (int n = 0; n < c.frames(); n++) {
        in.img.plane[0] = const_cast<uint8_t *>(c.frame(n));
        in.img.plane[1] = in.img.plane[0] + c.width * c.height;
        in.img.plane[2] = in.img.plane[1] + c.width * c.height / 4;
        in.img.i_stride[0] = c.width;
        in.img.i_stride[1] = in.img.i_stride[2] = c.width / 2;
        in.i_pts = n;
        ovix_encoder_encode(h, &nal, &i_nal, &in, &out);
    }
    while (ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out) == 0 && i_nal) {
    }
    const ovix_frame *fdec = h->fdec;
    if (fdec->i_type == OVIX_TYPE_B) {
        const int mb_w = c.width / 16, mb_h = c.height / 16;
        for (int i = 0; i < mb_w * mb_h; i++) {
            mb_motion m{};
            m.type = fdec->mb_type[i];
            const int x = i % mb_w, y = i / mb_w;
            for (int l = 0; l < 2; l++) {
                m.ref[l] = fdec->ref[l][2 * x + 2 * y * 2 * mb_w];
                for (int b = 0; b < 16; b++) {
                    const int b4 = 4 * x + (b & 3) + (4 * y + (b >> 2)) * 4 * mb_w;
                    m.mv[l][b][0] = fdec->mv[l][b4][0];
                    m.mv[l][b][1] = fdec->mv[l][b4][1];
                }
            }
            all.push_back(m);
        }
    }
    ovix_encoder_close(h);
    return all;
}

TEST(BiPrediction, MeanOfTwoReferencesIsCodedBiPredictedWithTheirOffsets) {
    const int d0[2] = {2, 1}, d1[2] = {-1, -2};
    const clip c = mean_clip(128, 96, d0, d1);
    for (const char *direct : {"spatial", "temporal", "none"})
        for (const char *rdo : {"0", "1"}) {
            SCOPED_TRACE(std::string("direct ") + direct + ", b-rdo " + rdo);
            ovix_param p = base_param(c);
            p.i_log_level = OVIX_LOG_WARNING;
            ASSERT_EQ(apply_options(&p, std::string("qp=2:bframes=1:b-adapt=0:scenecut=-1:subme=7:direct=") +
                                            direct + ":bime=1:b-rdo=" + rdo),
                      "");
            const std::vector<mb_motion> mbs = b_picture_motion(c, p);
            ASSERT_EQ((int)mbs.size(), (c.width / 16) * (c.height / 16)) << "no B picture";
            int direct_or_skip = 0;
            for (int y = 1; y + 1 < c.height / 16; y++)
                for (int x = 1; x + 1 < c.width / 16; x++) {
                    const mb_motion &m = mbs[x + y * (c.width / 16)];
                    SCOPED_TRACE("macroblock " + std::to_string(x) + "," + std::to_string(y));
                    EXPECT_EQ(m.ref[0], 0);
                    EXPECT_EQ(m.ref[1], 0);
                    for (int b = 0; b < 16; b++) {
                        EXPECT_EQ(m.mv[0][b][0], 4 * d0[0]);
                        EXPECT_EQ(m.mv[0][b][1], 4 * d0[1]);
                        EXPECT_EQ(m.mv[1][b][0], 4 * d1[0]);
                        EXPECT_EQ(m.mv[1][b][1], 4 * d1[1]);
                    }
                    direct_or_skip += m.type == B_DIRECT || m.type == B_SKIP;
                }
            const bool b_no_direct = !strcmp(direct, "none");
            for (const mb_motion &m : mbs) {
                EXPECT_FALSE(b_no_direct && (m.type == B_DIRECT || m.type == B_SKIP)) << "type " << m.type;
            }
            if (!strcmp(direct, "spatial")) {
                EXPECT_GT(direct_or_skip, 0) << "spatial direct never took its neighbours' vectors";
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Draining, repeatability and the kernel sets.

TEST(ThreadedEncode, BFramesDrainEveryPictureWithItsPtsForEveryBFrameAndThreadCount) {
    const clip all = foreman(20);
    for (int bframes : {1, 2, 3, 16})
        for (int threads : {1, 2, 4})
            for (int frames : {1, 2, 4, 7, 20}) {
                SCOPED_TRACE(std::to_string(bframes) + " B-frames, " + std::to_string(threads) +
                             " threads, " + std::to_string(frames) + " frames");
                clip c = all;
                c.data.resize(c.frame_size() * frames);
                ovix_param p = base_param(c);
                ASSERT_EQ(apply_options(&p, "bframes=" + std::to_string(bframes) +
                                                ":b-adapt=1:b-pyramid=1:keyint=250:subme=2:threads=" +
                                                std::to_string(threads)),
                          "");
                const encoding e = encode(c, p);
                ASSERT_EQ(e.error, "");
                ASSERT_EQ((int)e.frames.size(), frames);
                std::vector<int64_t> pts;
                for (const out_frame &f : e.frames) {
                    pts.push_back(f.i_pts);
                    EXPECT_EQ(f.i_type == OVIX_TYPE_B, f.slice_type == 1) << "pts " << f.i_pts;
                }
                std::sort(pts.begin(), pts.end());
                for (int n = 0; n < frames; n++)
                    EXPECT_EQ(pts[n], kPtsBase + kPtsStep * n);
                EXPECT_EQ(decoders::compare_i420(e.dump, display_order(e), c.width, c.height), "");
            }
}

TEST(ThreadedEncode, BFramesGiveTheSameStreamFromRunToRunAndForEveryKernelSet) {
    const clip c = foreman(9);
    for (int threads : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ovix_param p = base_param(c);
        ASSERT_EQ(
            apply_options(&p,
                          "bframes=3:b-adapt=1:b-pyramid=1:direct=auto:weightb=1:bime=1:b-rdo=1:subme=7:"
                          "threads=" +
                              std::to_string(threads)),
            "");
        const encoding first = encode(c, p);
        const encoding again = encode(c, p);
        ASSERT_EQ(first.error, "");
        EXPECT_TRUE(first.stream == again.stream) << "stream differs from run to run";
        if (threads != 1)
            continue;
        const uint32_t detected = p.cpu;
        ASSERT_EQ(ovix_param_parse(&p, "asm", "0"), 0);
        const encoding portable = encode(c, p);
        // Each instruction-set level in turn, as far as this processor goes, then all it has.
        const uint32_t steps[] = {OVIX_CPU_MMX | OVIX_CPU_MMXEXT, OVIX_CPU_SSE | OVIX_CPU_SSE2, OVIX_CPU_SSE3,
                                  OVIX_CPU_SSSE3, OVIX_CPU_SSE4};
        std::vector<uint32_t> levels;
        uint32_t flags = 0;
        for (uint32_t step : steps)
            if ((detected & step) == step)
                levels.push_back(flags |= step);
        levels.push_back(detected);
        for (uint32_t level : levels) {
            SCOPED_TRACE("cpu flags " + std::to_string(level));
            p.cpu = level;
            const encoding simd = encode(c, p);
            EXPECT_TRUE(simd.stream == portable.stream) << "stream differs from the portable kernels'";
        }
    }
}

}  // namespace
