// The decoder harness proven without the encoder: streams written here by hand from the H.264
// syntax (SPS 7.3.2.1, PPS 7.3.2.2, slice header 7.3.3, slice data 7.3.4 and macroblock layer
// 7.3.5 with I_PCM macroblocks) carry known samples, and each independent decoder must give back
// exactly those samples, in display order and cropped; corrupted streams must make it fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "ovix.h"
#include "tests/decoders/harness.h"
#include "tests/support/decoded.h"
#include "tests/support/stream.h"

namespace {

// Writes the RBSP of one NAL unit, first bit first.
class bit_writer {
public:
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            bytes_.back() |= (uint8_t)(((v >> i) & 1) << (7 - bits_ % 8));
            bits_++;
        }
    }
    // ue(v), 9.1: codeNum = 2^leadingZeroBits - 1 + the leadingZeroBits bits after the 1.
    void ue(uint32_t v) {
        int len = 0;
        while ((v + 1) >> (len + 1))
            len++;
        u(len, 0);
        u(len + 1, v + 1);
    }
    // se(v), 9.1.1: k > 0 maps to 2k - 1, k <= 0 to -2k.
    void se(int32_t v) { ue(v > 0 ? 2 * (uint32_t)v - 1 : 2 * (uint32_t)-v); }
    bool byte_aligned() const { return bits_ % 8 == 0; }
    // rbsp_trailing_bits, 7.3.2.11: the stop bit, then zero bits to the byte boundary.
    void trailing_bits() {
        u(1, 1);
        while (!byte_aligned())
            u(1, 0);
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int bits_ = 0;
};

// One hand-written stream: Main profile, CAVLC, picture order count type 0, every macroblock
// I_PCM. The first picture is an IDR picture with an I slice; a picture shown before one decoded
// earlier is a non-reference B picture; the others are I or P reference pictures. (Cropping stays
// on the right and bottom, as an encoder writes it: WebCodecs keeps the left and top.)
struct pcm_case {
    const char *name;
    int mb_width, mb_height;
    int crop_right, crop_bottom;  // in 2-sample units (CropUnitX/Y for 4:2:0 frames)
    int slices;                   // per picture
    bool p_pictures;              // the reference pictures after the first are P pictures, else I
    bool delimiters;              // an access unit delimiter before every picture
    bool repeat_headers;          // the SPS and PPS before every picture
    std::vector<int> display;     // display index of each picture in decoding order
};

const pcm_case kCases[] = {
    {"48x32, I P B, one slice", 3, 2, 0, 0, 1, true, false, false, {0, 2, 1}},
    {"38x22 cropped, I I I, two slices, AUDs, repeated headers", 3, 2, 5, 5, 2, false, true, true, {0, 1, 2}},
    {"56x40 cropped, I P B P, three slices", 4, 3, 4, 4, 3, true, false, false, {0, 2, 1, 3}},
};

constexpr int kLog2MaxFrameNum = 4;
constexpr int kLog2MaxPocLsb = 6;

enum slice_kind { kSliceP = 0, kSliceB = 1, kSliceI = 2 };  // slice_type % 5 (Table 7-6)

struct picture {
    std::vector<uint8_t> y, u, v;  // coded size, raster order
};

struct pcm_stream {
    std::vector<uint8_t> bytes;     // Annex B
    std::vector<uint8_t> expected;  // visible I420 frames in display order
    int width, height;              // visible size
};

void append_nal(std::vector<uint8_t> &out, int ref_idc, int type, const bit_writer &w) {
    std::vector<uint8_t> payload(w.bytes());
    ovix_nal nal = {ref_idc, type, (int)payload.size(), payload.data()};
    std::vector<uint8_t> buf(payload.size() * 3 / 2 + 8);
    int size = 0;
    ovix_nal_encode(buf.data(), &size, 1, &nal);
    out.insert(out.end(), buf.begin(), buf.begin() + size);
}

void write_sps(std::vector<uint8_t> &out, const pcm_case &c) {
    bit_writer w;
    w.u(8, 77);    // profile_idc: Main
    w.u(8, 0x40);  // constraint_set1_flag, reserved_zero_2bits
    w.u(8, 20);    // level_idc
    w.ue(0);       // seq_parameter_set_id
    w.ue(kLog2MaxFrameNum - 4);
    w.ue(0);  // pic_order_cnt_type
    w.ue(kLog2MaxPocLsb - 4);
    w.ue(2);    // max_num_ref_frames
    w.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
    w.ue(c.mb_width - 1);
    w.ue(c.mb_height - 1);
    w.u(1, 1);  // frame_mbs_only_flag
    w.u(1, 1);  // direct_8x8_inference_flag
    const bool crop = c.crop_right || c.crop_bottom;
    w.u(1, crop);  // frame_cropping_flag
    if (crop) {
        w.ue(0);  // frame_crop_left_offset
        w.ue(c.crop_right);
        w.ue(0);  // frame_crop_top_offset
        w.ue(c.crop_bottom);
    }
    w.u(1, 0);  // vui_parameters_present_flag
    w.trailing_bits();
    append_nal(out, NAL_PRIORITY_HIGHEST, NAL_SPS, w);
}

void write_pps(std::vector<uint8_t> &out) {
    bit_writer w;
    w.ue(0);    // pic_parameter_set_id
    w.ue(0);    // seq_parameter_set_id
    w.u(1, 0);  // entropy_coding_mode_flag: CAVLC
    w.u(1, 0);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);    // num_slice_groups_minus1
    w.ue(0);    // num_ref_idx_l0_default_active_minus1
    w.ue(0);    // num_ref_idx_l1_default_active_minus1
    w.u(1, 0);  // weighted_pred_flag
    w.u(2, 0);  // weighted_bipred_idc
    w.se(0);    // pic_init_qp_minus26
    w.se(0);    // pic_init_qs_minus26
    w.se(0);    // chroma_qp_index_offset
    w.u(1, 0);  // deblocking_filter_control_present_flag: the filter leaves I_PCM samples alone
    w.u(1, 0);  // constrained_intra_pred_flag
    w.u(1, 0);  // redundant_pic_cnt_present_flag
    w.trailing_bits();
    append_nal(out, NAL_PRIORITY_HIGHEST, NAL_PPS, w);
}

void write_delimiter(std::vector<uint8_t> &out) {
    bit_writer w;
    w.u(3, 2);  // primary_pic_type: I, P and B slices
    w.trailing_bits();
    append_nal(out, NAL_PRIORITY_DISPOSABLE, NAL_AUD, w);
}

struct slice_params {
    slice_kind kind;
    bool idr;
    int ref_idc;
    int frame_num;
    int poc_lsb;
    int first_mb, end_mb;
};

void write_slice(std::vector<uint8_t> &out, const pcm_case &c, const picture &pic, const slice_params &sp) {
    bit_writer w;
    w.ue(sp.first_mb);  // first_mb_in_slice
    w.ue(sp.kind + 5);  // slice_type: every slice of the picture has this type
    w.ue(0);            // pic_parameter_set_id
    w.u(kLog2MaxFrameNum, sp.frame_num);
    if (sp.idr)
        w.ue(0);  // idr_pic_id
    w.u(kLog2MaxPocLsb, sp.poc_lsb);
    if (sp.kind == kSliceB)
        w.u(1, 1);  // direct_spatial_mv_pred_flag
    if (sp.kind != kSliceI) {
        w.u(1, 0);  // num_ref_idx_active_override_flag
        w.u(1, 0);  // ref_pic_list_modification_flag_l0
    }
    if (sp.kind == kSliceB)
        w.u(1, 0);     // ref_pic_list_modification_flag_l1
    if (sp.ref_idc) {  // dec_ref_pic_marking
        if (sp.idr) {
            w.u(1, 0);  // no_output_of_prior_pics_flag
            w.u(1, 0);  // long_term_reference_flag
        } else {
            w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
        }
    }
    w.se(0);  // slice_qp_delta
    // I_PCM is intra mb_type 25, after the 5 P or 23 B inter types (Tables 7-11, 7-13, 7-14).
    const int pcm_mb_type = sp.kind == kSliceI ? 25 : sp.kind == kSliceP ? 30 : 48;
    const int stride = 16 * c.mb_width;
    for (int mb = sp.first_mb; mb < sp.end_mb; mb++) {
        const int mx = mb % c.mb_width, my = mb / c.mb_width;
        if (sp.kind != kSliceI)
            w.ue(0);  // mb_skip_run
        w.ue(pcm_mb_type);
        while (!w.byte_aligned())
            w.u(1, 0);  // pcm_alignment_zero_bit
        for (int i = 0; i < 256; i++)
            w.u(8, pic.y[(16 * my + i / 16) * stride + 16 * mx + i % 16]);
        for (const std::vector<uint8_t> *plane : {&pic.u, &pic.v})
            for (int i = 0; i < 64; i++)
                w.u(8, (*plane)[(8 * my + i / 8) * (stride / 2) + 8 * mx + i % 8]);
    }
    w.trailing_bits();  // rbsp_slice_trailing_bits
    append_nal(out, sp.ref_idc, sp.idr ? NAL_SLICE_IDR : NAL_SLICE, w);
}

// Random samples, with zero pairs before each value up to 3 so that the NAL payloads need every
// kind of emulation-prevention byte.
picture random_picture(const pcm_case &c, std::mt19937 &rng) {
    const int w = 16 * c.mb_width, h = 16 * c.mb_height;
    picture p{std::vector<uint8_t>((size_t)w * h), std::vector<uint8_t>((size_t)w * h / 4),
              std::vector<uint8_t>((size_t)w * h / 4)};
    for (std::vector<uint8_t> *plane : {&p.y, &p.u, &p.v})
        for (uint8_t &s : *plane)
            s = (uint8_t)rng();
    const uint8_t runs[] = {9, 0, 0, 0, 9, 0, 0, 1, 9, 0, 0, 2, 9, 0, 0, 3};
    std::copy(std::begin(runs), std::end(runs), p.y.begin());
    std::copy(std::begin(runs), std::end(runs), p.v.begin() + w / 2);
    return p;
}

void append_visible(std::vector<uint8_t> &out, const pcm_case &c, const picture &pic) {
    const int w = 16 * c.mb_width, vw = w - 2 * c.crop_right, vh = 16 * c.mb_height - 2 * c.crop_bottom;
    for (int y = 0; y < vh; y++)
        out.insert(out.end(), pic.y.begin() + y * w, pic.y.begin() + y * w + vw);
    for (const std::vector<uint8_t> *plane : {&pic.u, &pic.v})
        for (int y = 0; y < vh / 2; y++)
            out.insert(out.end(), plane->begin() + y * (w / 2), plane->begin() + y * (w / 2) + vw / 2);
}

pcm_stream write_pcm_stream(const pcm_case &c, uint32_t seed) {
    std::mt19937 rng(seed);
    const int frames = (int)c.display.size();
    std::vector<picture> shown(frames);
    pcm_stream s;
    s.width = 16 * c.mb_width - 2 * c.crop_right;
    s.height = 16 * c.mb_height - 2 * c.crop_bottom;
    const int mbs = c.mb_width * c.mb_height;
    int refs = 0, latest_shown = -1;
    for (int i = 0; i < frames; i++) {
        const picture pic = random_picture(c, rng);
        const int d = c.display[i];
        slice_params sp;
        sp.idr = i == 0;
        sp.kind = d < latest_shown ? kSliceB : i > 0 && c.p_pictures ? kSliceP : kSliceI;
        sp.ref_idc = sp.idr ? NAL_PRIORITY_HIGHEST : sp.kind == kSliceB ? 0 : NAL_PRIORITY_HIGH;
        // frame_num counts the reference pictures since the IDR picture (7.4.3).
        sp.frame_num = refs % (1 << kLog2MaxFrameNum);
        sp.poc_lsb = 2 * d % (1 << kLog2MaxPocLsb);
        latest_shown = std::max(latest_shown, d);
        if (c.delimiters)
            write_delimiter(s.bytes);
        if (sp.idr || c.repeat_headers) {
            write_sps(s.bytes, c);
            write_pps(s.bytes);
        }
        for (int k = 0; k < c.slices; k++) {
            sp.first_mb = k * mbs / c.slices;
            sp.end_mb = (k + 1) * mbs / c.slices;
            write_slice(s.bytes, c, pic, sp);
        }
        refs += sp.ref_idc != 0;
        shown[d] = pic;
    }
    for (const picture &pic : shown)
        append_visible(s.expected, c, pic);
    return s;
}

using support::temp_path;

bool holds(const std::vector<uint8_t> &s, std::vector<uint8_t> pattern) {
    return std::search(s.begin(), s.end(), pattern.begin(), pattern.end()) != s.end();
}

// Positions of the 4-byte start codes.
std::vector<size_t> start_codes(const std::vector<uint8_t> &s) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
            at.push_back(i);
    return at;
}

TEST(PcmStream, EscapesZeroRunsAndEmulatesNoStartCode) {
    for (const pcm_case &c : kCases) {
        SCOPED_TRACE(c.name);
        pcm_stream s = write_pcm_stream(c, 1);
        for (uint8_t b = 0; b <= 3; b++)
            EXPECT_TRUE(holds(s.bytes, {0, 0, 3, b})) << "no escaped 0x0000" << (int)b;
        // Inside the units no 0x000000, 0x000001 or 0x000002 remains.
        const std::vector<size_t> codes = start_codes(s.bytes);
        for (size_t k = 0; k < codes.size(); k++) {
            const size_t end = k + 1 < codes.size() ? codes[k + 1] : s.bytes.size();
            for (size_t i = codes[k] + 4; i + 2 < end; i++)
                EXPECT_FALSE(s.bytes[i] == 0 && s.bytes[i + 1] == 0 && s.bytes[i + 2] <= 2)
                    << "at byte " << i;
        }
        const size_t frames = c.display.size();
        EXPECT_EQ(codes.size(), frames * (c.slices + (c.delimiters ? 1 : 0) + (c.repeat_headers ? 2 : 0)) +
                                    (c.repeat_headers ? 0 : 2));
        EXPECT_EQ(s.expected.size(), frames * s.width * s.height * 3 / 2);
    }
}

TEST(CompareI420, NamesTheFirstDifference) {
    const int w = 6, h = 4;  // frames of 24 + 6 + 6 bytes
    std::vector<uint8_t> a(3 * 36);
    for (size_t i = 0; i < a.size(); i++)
        a[i] = (uint8_t)(i * 7);
    EXPECT_EQ(decoders::compare_i420(a, a, w, h), "");
    const struct {
        size_t pos;
        const char *where;
    } flips[] = {
        {0, "frame 0 plane Y x 0 y 0"},           {23, "frame 0 plane Y x 5 y 3"},
        {36 + 24 + 4, "frame 1 plane U x 1 y 1"}, {72 + 30, "frame 2 plane V x 0 y 0"},
        {107, "frame 2 plane V x 2 y 1"},
    };
    for (const auto &f : flips) {
        std::vector<uint8_t> b(a);
        b[f.pos] ^= 0x10;
        EXPECT_EQ(decoders::compare_i420(a, b, w, h), std::string(f.where) + ": " + std::to_string(a[f.pos]) +
                                                          " against " + std::to_string(b[f.pos]));
        b[0] ^= 1;  // an earlier difference is the one named
        if (f.pos != 0) {
            EXPECT_EQ(decoders::compare_i420(a, b, w, h).substr(0, 24), "frame 0 plane Y x 0 y 0:");
        }
    }
    EXPECT_EQ(decoders::compare_i420(a, std::vector<uint8_t>(a.begin(), a.end() - 36), w, h),
              "3 frames against 2");
    EXPECT_EQ(decoders::compare_i420(a, std::vector<uint8_t>(a.begin(), a.end() - 1), w, h),
              "107 bytes are not whole 6x4 frames");
    const std::string absent_a = temp_path("absent_a"), absent_b = temp_path("absent_b");
    EXPECT_EQ(decoders::compare_i420_files(absent_a, absent_b, w, h), "can't read " + absent_a);
}

class Decoder : public support::decoder_test {
protected:
    struct decoded {
        int status;
        std::vector<bool> written;                 // whether each stream left its output file
        std::vector<std::vector<uint8_t>> frames;  // each stream's output
    };
    // Decodes the streams in one go, through files that are removed afterwards, whatever comes out.
    decoded decode(const std::vector<std::vector<uint8_t>> &streams) {
        std::vector<decoders::stream_files> files;
        for (size_t i = 0; i < streams.size(); i++) {
            const std::string base = temp_path(std::string(GetParam().name) + "_" + std::to_string(i));
            files.push_back({base + ".264", base + ".yuv"});
            EXPECT_TRUE(decoders::write_file(files[i].in, streams[i]));
        }
        decoders::run_result r = decoders::decode(GetParam(), files);
        std::cout << r.log;
        decoded d{r.status, {}, {}};
        for (const decoders::stream_files &f : files) {
            d.written.push_back(access(f.out.c_str(), F_OK) == 0);
            d.frames.push_back(decoders::read_file(f.out));
            unlink(f.in.c_str());
            unlink(f.out.c_str());
        }
        return d;
    }
};

TEST_P(Decoder, GivesBackEveryPcmSample) {
    std::vector<pcm_stream> written;
    for (const pcm_case &c : kCases)
        written.push_back(write_pcm_stream(c, (uint32_t)written.size() + 1));
    std::vector<support::decoded_stream> streams;
    for (size_t i = 0; i < written.size(); i++)
        streams.push_back(
            {kCases[i].name, &written[i].bytes, &written[i].expected, written[i].width, written[i].height});
    support::expect_decoded(GetParam(), streams);
}

// Damage to the first case's stream (NAL units: SPS, PPS, IDR slice, P slice, B slice) that
// every decoder must report.
struct corruption {
    const char *name;
    size_t first_nal, end_nal;  // the NAL units cut out
    bool halves;                // only the second half of them
};

const corruption kCorruptions[] = {
    {"no parameter sets", 0, 2, false},
    {"a P picture first", 2, 3, false},
    {"a truncated IDR slice", 2, 3, true},
};

TEST_P(Decoder, FailsOnCorruptStreams) {
    std::vector<std::vector<uint8_t>> streams;
    for (const corruption &k : kCorruptions) {
        std::vector<uint8_t> s = write_pcm_stream(kCases[0], 7).bytes;
        std::vector<size_t> codes = start_codes(s);
        ASSERT_EQ(codes.size(), 5u);
        codes.push_back(s.size());
        size_t begin = codes[k.first_nal], end = codes[k.end_nal];
        s.erase(s.begin() + (long)(k.halves ? (begin + end) / 2 : begin), s.begin() + (long)end);
        streams.push_back(s);
    }
    streams.push_back({});                                    // no picture at all
    streams.push_back(write_pcm_stream(kCases[0], 7).bytes);  // the sound stream still decodes
    decoded d = decode(streams);
    EXPECT_NE(d.status, 0);
    for (size_t i = 0; i + 1 < streams.size(); i++)
        EXPECT_FALSE(d.written[i]) << (i < std::size(kCorruptions) ? kCorruptions[i].name
                                                                   : "an empty stream");
    EXPECT_TRUE(d.written.back());
}

// An encoder at constant QP, its three header units (version SEI, SPS, PPS) appended to stream;
// null when it does not open or give them.
ovix_encoder *open_with_headers(ovix_param param, std::vector<uint8_t> &stream) {
    param.rc.i_rc_method = OVIX_RC_CQP;
    param.i_log_level = OVIX_LOG_ERROR;
    ovix_encoder *h = ovix_encoder_open(&param);
    ovix_nal *nal;
    int i_nal;
    if (!h || ovix_encoder_headers(h, &nal, &i_nal) != 0 || i_nal != 3) {
        if (h)
            ovix_encoder_close(h);
        return nullptr;
    }
    support::append_nals(stream, nal, i_nal);
    return h;
}

// The encoder's own headers (version SEI, SPS, PPS) in front of I_PCM pictures written by hand
// with the slice syntax that those parameter sets call for.
TEST_P(Decoder, AcceptsTheEncoderHeaders) {
    ovix_param param;
    ovix_param_default(&param);
    param.i_width = 48;
    param.i_height = 32;
    param.b_cabac = 0;
    std::vector<uint8_t> stream;
    ovix_encoder *h = open_with_headers(param, stream);
    ASSERT_NE(h, nullptr);
    const ovix_sps *sps = h->sps;
    ASSERT_EQ(sps->i_poc_type, 0);
    ASSERT_TRUE(h->pps->b_deblocking_filter_control);
    ASSERT_FALSE(h->pps->b_cabac);

    std::mt19937 rng(5);
    const pcm_case c = {"encoder headers", 3, 2, 0, 0, 1, true, false, false, {0, 1, 2}};
    std::vector<uint8_t> expected;
    for (int f = 0; f < 3; f++) {
        const picture pic = random_picture(c, rng);
        bit_writer w;
        w.ue(0);                              // first_mb_in_slice
        w.ue(f ? kSliceP + 5 : kSliceI + 5);  // slice_type
        w.ue(h->pps->i_id);                   // pic_parameter_set_id
        w.u(sps->i_log2_max_frame_num, f);    // frame_num
        if (!f)
            w.ue(0);                          // idr_pic_id
        w.u(sps->i_log2_max_poc_lsb, 2 * f);  // pic_order_cnt_lsb
        if (f) {
            w.u(1, 0);  // num_ref_idx_active_override_flag
            w.u(1, 0);  // ref_pic_list_modification_flag_l0
        }
        w.u(1, 0);  // no_output_of_prior_pics_flag / adaptive_ref_pic_marking_mode_flag
        if (!f)
            w.u(1, 0);  // long_term_reference_flag
        w.se(0);        // slice_qp_delta
        w.ue(1);        // disable_deblocking_filter_idc
        for (int mb = 0; mb < 6; mb++) {
            if (f)
                w.ue(0);  // mb_skip_run
            w.ue(f ? 30 : 25);
            while (!w.byte_aligned())
                w.u(1, 0);
            const int mx = mb % 3, my = mb / 3;
            for (int k = 0; k < 256; k++)
                w.u(8, pic.y[(16 * my + k / 16) * 48 + 16 * mx + k % 16]);
            for (const std::vector<uint8_t> *plane : {&pic.u, &pic.v})
                for (int k = 0; k < 64; k++)
                    w.u(8, (*plane)[(8 * my + k / 8) * 24 + 8 * mx + k % 8]);
        }
        w.trailing_bits();
        append_nal(stream, f ? NAL_PRIORITY_HIGH : NAL_PRIORITY_HIGHEST, f ? NAL_SLICE : NAL_SLICE_IDR, w);
        append_visible(expected, c, pic);
    }
    ovix_encoder_close(h);
    support::expect_decoded(GetParam(),
                            {{"I_PCM pictures behind the encoder's headers", &stream, &expected, 48, 32}});
}

// The encoder's own I_PCM writers, CAVLC and CABAC, behind its headers: an I picture and a P picture
// of I_PCM macroblocks, the slice data coded by the writers from the samples the cache holds.
TEST_P(Decoder, PcmMacroblocksOfBothWritersDecodeToTheirSamples) {
    std::vector<std::vector<uint8_t>> streams(2), expected(2);
    for (int b_cabac = 0; b_cabac < 2; b_cabac++) {
        SCOPED_TRACE(b_cabac ? "CABAC" : "CAVLC");
        std::vector<uint8_t> &stream = streams[b_cabac];
        ovix_param param;
        ovix_param_default(&param);
        param.i_width = 48;
        param.i_height = 32;
        param.b_cabac = b_cabac;
        ovix_encoder *h = open_with_headers(param, stream);
        ASSERT_NE(h, nullptr);
        const ovix_sps *sps = h->sps;
        ASSERT_EQ(h->pps->b_cabac, b_cabac);

        std::mt19937 rng(11 + b_cabac);
        const pcm_case c = {"encoder writers", 3, 2, 0, 0, 1, true, false, false, {0, 1}};
        std::vector<uint8_t> payload(4096);
        for (int f = 0; f < 2; f++) {
            const picture pic = random_picture(c, rng);
            bs_writer bs;
            bs_init(&bs, payload.data(), (int)payload.size());
            bs_write_ue(&bs, 0);  // first_mb_in_slice
            bs_write_ue(&bs, f ? kSliceP + 5 : kSliceI + 5);
            bs_write_ue(&bs, h->pps->i_id);
            bs_write(&bs, sps->i_log2_max_frame_num, f);
            if (!f)
                bs_write_ue(&bs, 0);  // idr_pic_id
            bs_write(&bs, sps->i_log2_max_poc_lsb, 2 * f);
            if (f) {
                bs_write_bit(&bs, 0);  // num_ref_idx_active_override_flag
                bs_write_bit(&bs, 0);  // ref_pic_list_modification_flag_l0
            }
            bs_write_bit(&bs, 0);  // no_output_of_prior_pics_flag / adaptive_ref_pic_marking_mode_flag
            if (!f)
                bs_write_bit(&bs, 0);  // long_term_reference_flag
            if (b_cabac && f)
                bs_write_ue(&bs, 0);  // cabac_init_idc
            bs_write_se(&bs, 0);      // slice_qp_delta
            bs_write_ue(&bs, 1);      // disable_deblocking_filter_idc

            ovix_mb_state &mb = h->mb;
            h->sh.i_type = f ? SLICE_TYPE_P : SLICE_TYPE_I;
            h->sh.b_mbaff = 0;
            if (b_cabac) {
                bs_align_one(&bs);
                ovix_cabac_context_init(&h->cabac, h->sh.i_type, h->pps->i_pic_init_qp, 0);
                ovix_cabac_encode_init(&h->cabac, bs.p, bs.p_end);
            }
            for (int k = 0; k < 6; k++) {
                const int mx = k % 3, my = k / 3;
                mb.i_mb_x = mx;
                mb.i_mb_y = my;
                mb.i_type = I_PCM;
                mb.i_mb_type_left = mx ? I_PCM : -1;
                mb.i_mb_type_top = my ? I_PCM : -1;
                mb.pic.p_fenc[0] = mb.pic.fenc_buf;
                mb.pic.p_fenc[1] = mb.pic.fenc_buf + 16 * ENC_STRIDE;
                mb.pic.p_fenc[2] = mb.pic.fenc_buf + 16 * ENC_STRIDE + 8;
                for (int y = 0; y < 16; y++)
                    memcpy(mb.pic.p_fenc[0] + y * ENC_STRIDE, &pic.y[(16 * my + y) * 48 + 16 * mx], 16);
                for (int y = 0; y < 8; y++) {
                    memcpy(mb.pic.p_fenc[1] + y * ENC_STRIDE, &pic.u[(8 * my + y) * 24 + 8 * mx], 8);
                    memcpy(mb.pic.p_fenc[2] + y * ENC_STRIDE, &pic.v[(8 * my + y) * 24 + 8 * mx], 8);
                }
                if (b_cabac) {
                    if (k)
                        ovix_cabac_encode_terminal(&h->cabac);  // end_of_slice_flag
                    if (f)
                        ovix_cabac_mb_skip(h, 0);
                    ovix_macroblock_write_cabac(h, &h->cabac);
                } else {
                    if (f)
                        bs_write_ue(&bs, 0);  // mb_skip_run
                    ovix_macroblock_write_cavlc(h, &bs);
                }
            }
            if (b_cabac) {
                ovix_cabac_encode_flush(h, &h->cabac);
                bs.p = h->cabac.p;
                bs.i_left = 8;
            } else {
                bs_trailing_bits(&bs);
            }
            ovix_nal unit = {f ? NAL_PRIORITY_HIGH : NAL_PRIORITY_HIGHEST, f ? NAL_SLICE : NAL_SLICE_IDR,
                             (int)(bs.p - payload.data()), payload.data()};
            support::append_nals(stream, &unit, 1);
            append_visible(expected[b_cabac], c, pic);
        }
        ovix_encoder_close(h);
    }
    support::expect_decoded(GetParam(), {{"CAVLC", &streams[0], &expected[0], 48, 32},
                                         {"CABAC", &streams[1], &expected[1], 48, 32}});
}

OVIX_INSTANTIATE_DECODERS(Decoder);

}  // namespace
