// Parameter sets, scaling lists, level limits and the version SEI. The written sets are parsed back
// with a reader that follows the standard's syntax (7.3.2.1.1 with E.1.1, 7.3.2.2, 7.3.2.1.1.1) and
// reads the default lists and scans from the standard's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/set.h"
#include "tests/data.h"
#include "tests/support/alloc_fail.h"

namespace {

// ---- the standard's tables -------------------------------------------------------------------

const auto *const tables_needed = test_data::require(
    {{"scan_zigzag_4x4.txt", 16, 3}, {"scan_zigzag_8x8.txt", 64, 3}, {"scaling_default_4x4_intra.txt", 16, 2},
     {"scaling_default_4x4_inter.txt", 16, 2}, {"scaling_default_8x8_intra.txt", 64, 2},
     {"scaling_default_8x8_inter.txt", 64, 2}, {"level_limits.txt", 16, 10}});
using test_data::read_rows;

// Raster position (y * n + x) of each zig-zag index.
const std::vector<int> &zigzag_raster(int n) {
    // Column 1 of a row is x and column 2 is y, so a row with x = 1, y = 0 becomes raster position
    // 1 for either size. The rows are taken in file order, which makes the index into the vector
    // the zig-zag index.
    static const auto make = [](const char *name, int size) {
        std::vector<int> pos;
        for (auto &r : read_rows(name))
            pos.push_back(r[2] * size + r[1]);
        return pos;
    };
    // Both scans are function statics, so the files are read once, on the first call, whichever
    // size is asked for.
    static const std::vector<int> scan4 = make("scan_zigzag_4x4.txt", 4);
    static const std::vector<int> scan8 = make("scan_zigzag_8x8.txt", 8);
    // The argument n is the number of coefficients, not the side of the block: 16 picks the 4x4
    // scan and any other value the 8x8 one.
    return n == 16 ? scan4 : scan8;
}

// A list in zig-zag order as a raster matrix.
std::vector<int> to_raster(const std::vector<int> &zz) {
    // The length of the list selects the scan, so it has to be 16 or 64. The scan visits each
    // position once, which leaves no element of the matrix at its initial zero.
    std::vector<int> raster(zz.size());
    for (size_t i = 0; i < zz.size(); i++)
        raster[zigzag_raster((int)zz.size())[i]] = zz[i];
    return raster;
}

// The default raster matrix of each standard list index 0..7.
std::vector<int> default_raster(int i_std) {
    static const char *const names[] = {"scaling_default_4x4_intra.txt", "scaling_default_4x4_inter.txt",
                                        "scaling_default_8x8_intra.txt", "scaling_default_8x8_inter.txt"};
    // Slots 0 to 2 are the intra 4x4 lists (Y, Cb, Cr) and 3 to 5 the inter ones. Each trio shares
    // one default, so six slots need just two files; slots 6 and 7 have an 8x8 file each.
    const int i_file = i_std < 6 ? (i_std < 3 ? 0 : 1) : (i_std == 6 ? 2 : 3);
    std::vector<int> zz;
    for (auto &r : read_rows(names[i_file]))
        zz.push_back(r[1]);
    return to_raster(zz);
}

// ---- a reader of the written RBSPs -----------------------------------------------------------

struct Reader {
    // The buffer is borrowed and has to outlive the reader. A copy of a reader has its own
    // position, which the parsers that take one by value rely on: the caller's reader stays where
    // it was.
    const uint8_t *buf;
    int i_end;  // bits written
    int i_pos = 0;
    // Set by the first read beyond i_end and not cleared again. A parser can therefore run on over
    // a short set without checking every field, and trailing_bits() reports the failure at the
    // end.
    bool b_overrun = false;
    Reader(const uint8_t *b, int i_bits) : buf(b), i_end(i_bits) {}
    // Reads n bits, most significant first, for n from 0 to 32. With n = 0 it returns 0 and moves
    // nothing, which ue() needs for the one-bit code of value 0.
    uint32_t u(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++, i_pos++) {
            if (i_pos >= i_end)
                b_overrun = true;
            // Beyond the end each bit counts as 0 and the buffer is not touched. The accumulator
            // has 64 bits, so a full 32-bit field such as the time scale passes through without
            // loss.
            v = v << 1 | (i_pos < i_end ? buf[i_pos / 8] >> (7 - i_pos % 8) & 1 : 0);
        }
        return (uint32_t)v;
    }
    // Exp-Golomb code: count the zeros before the first 1, then read as many bits again. For 00101
    // there are two zeros, the suffix 01 is 1, and the value is 4 - 1 + 1 = 4.
    uint32_t ue() {
        int i_zeros = 0;
        // Reads past the end return 0, so without the overrun test this loop would never stop on a
        // truncated set.
        while (!u(1) && !b_overrun)
            i_zeros++;
        return (uint32_t)((UINT64_C(1) << i_zeros) - 1 + u(i_zeros));
    }
    // Odd codes are the positive values and even codes zero and the negative ones: 0, 1, 2, 3, 4
    // become 0, 1, -1, 2, -2.
    int se() {
        uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    // 7.2: more data lies before the stop bit (the last 1 bit of the RBSP).
    bool more_rbsp_data() const {
        // Searches backwards for the last 1 bit, which skips the alignment zeros after the stop
        // bit. In the flat picture set of 24 bits the last 1 is bit 16 and the base fields end at
        // position 16, so 16 < 16 is false and there is no extension. A buffer of zeros gives -1
        // and also no data.
        int i_last = i_end - 1;
        while (i_last >= 0 && !(buf[i_last / 8] >> (7 - i_last % 8) & 1))
            i_last--;
        return i_pos < i_last;
    }
    // rbsp_trailing_bits, and nothing after them.
    bool trailing_bits() {
        // Consumes the bits it tests, so it has to be the last call on a reader. A set with one
        // field too many or too few almost always misses the stop bit here, which is how a syntax
        // slip in the middle shows up.
        if (u(1) != 1)
            return false;
        // Alignment is measured from the start of the buffer, not of the set. A set that follows
        // another one in the same buffer can be checked only because the first one ends on a byte
        // boundary.
        while (i_pos % 8)
            if (u(1) != 0)
                return false;
        // The position must meet the end exactly: spare bytes after the alignment zeros fail just
        // as an overrun does.
        return i_pos == i_end && !b_overrun;
    }
};

// Raw syntax elements, kept in their coded form with the minus4 and minus1 offsets still applied.
// The tests add the offsets back when they compare.
struct ParsedSps {
    uint32_t profile_idc, constraint_bits, level_idc, sps_id;
    bool b_high = false;
    // These apply to profiles without the high-profile fields: the standard then infers 4:2:0,
    // which is chroma format 1, and 8 bits per sample.
    uint32_t chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    uint32_t qpprime_y_zero_transform_bypass = 0, seq_scaling_matrix_present = 0;
    uint32_t log2_max_frame_num_minus4, poc_type, log2_max_poc_lsb_minus4 = 0;
    uint32_t num_ref_frames, gaps, pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
    uint32_t frame_mbs_only, mb_adaptive_frame_field = 0, direct_8x8_inference;
    uint32_t frame_cropping, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    uint32_t vui_present;
    uint32_t aspect_ratio_info_present = 0, aspect_ratio_idc = 0, sar_width = 0, sar_height = 0;
    uint32_t overscan_info_present = 0, overscan_appropriate = 0;
    // Video format 5 and the colour codes 2 mean unspecified. They are the starting values because
    // a decoder assumes them when the fields are not sent, so a case can expect them whether or
    // not they are coded.
    uint32_t video_signal_type_present = 0, video_format = 5, video_full_range = 0;
    uint32_t colour_description_present = 0, colour_primaries = 2, transfer_characteristics = 2,
             matrix_coefficients = 2;
    uint32_t chroma_loc_info_present = 0, chroma_loc_top = 0, chroma_loc_bottom = 0;
    uint32_t timing_info_present = 0, num_units_in_tick = 0, time_scale = 0, fixed_frame_rate = 0;
    uint32_t nal_hrd = 0, vcl_hrd = 0, pic_struct_present = 0;
    uint32_t bitstream_restriction = 0, mv_over_pic_boundaries = 0, max_bytes_per_pic_denom = 0,
             max_bits_per_mb_denom = 0, log2_max_mv_length_horizontal = 0, log2_max_mv_length_vertical = 0,
             num_reorder_frames = 0, max_dec_frame_buffering = 0;
    // Stays false when the parser returns early, so a set with unexpected parts fails on this
    // check as well as on its own flag.
    bool b_trailing_ok = false;
};

ParsedSps parse_sps(Reader r) {
    ParsedSps p;
    p.profile_idc = r.u(8);
    p.constraint_bits = r.u(8);  // constraint_set0..5 and reserved_zero_2bits
    p.level_idc = r.u(8);
    p.sps_id = r.ue();
    // The chroma format, bit depth, bypass and matrix fields exist only for these profiles.
    // Reading them for profile 66 or 77, or leaving them out for 100 or 244, would shift every
    // later field.
    static const uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint32_t hp : high_profiles)
        p.b_high |= p.profile_idc == hp;
    if (p.b_high) {
        p.chroma_format_idc = r.ue();
        if (p.chroma_format_idc == 3)
            r.u(1);  // separate_colour_plane_flag
        p.bit_depth_luma_minus8 = r.ue();
        p.bit_depth_chroma_minus8 = r.ue();
        p.qpprime_y_zero_transform_bypass = r.u(1);
        p.seq_scaling_matrix_present = r.u(1);
        if (p.seq_scaling_matrix_present)
            return p;  // never written; the test fails on the flag
    }
    p.log2_max_frame_num_minus4 = r.ue();
    p.poc_type = r.ue();
    if (p.poc_type == 0) {
        p.log2_max_poc_lsb_minus4 = r.ue();
    } else if (p.poc_type == 1) {
        // Order count types other than 0 are not expected by the tests. The fields of type 1 are
        // still consumed, so that the ones behind them stay in step and the failure points at
        // poc_type alone.
        r.u(1);
        r.se();
        r.se();
        for (uint32_t n = r.ue(), i = 0; i < n; i++)
            r.se();
    }
    p.num_ref_frames = r.ue();
    p.gaps = r.u(1);
    p.pic_width_in_mbs_minus1 = r.ue();
    p.pic_height_in_map_units_minus1 = r.ue();
    p.frame_mbs_only = r.u(1);
    // This bit is in the stream only when field coding is possible; a frame-only set goes straight
    // on to the direct inference flag.
    if (!p.frame_mbs_only)
        p.mb_adaptive_frame_field = r.u(1);
    p.direct_8x8_inference = r.u(1);
    p.frame_cropping = r.u(1);
    if (p.frame_cropping) {
        p.crop_left = r.ue();
        p.crop_right = r.ue();
        p.crop_top = r.ue();
        p.crop_bottom = r.ue();
    }
    p.vui_present = r.u(1);
    if (p.vui_present) {
        p.aspect_ratio_info_present = r.u(1);
        if (p.aspect_ratio_info_present) {
            p.aspect_ratio_idc = r.u(8);
            // Code 255 announces an explicit ratio of two 16-bit numbers. Every other code stands
            // for a table entry and has nothing behind it, so the sizes stay 0.
            if (p.aspect_ratio_idc == 255) {
                p.sar_width = r.u(16);
                p.sar_height = r.u(16);
            }
        }
        p.overscan_info_present = r.u(1);
        if (p.overscan_info_present)
            p.overscan_appropriate = r.u(1);
        p.video_signal_type_present = r.u(1);
        if (p.video_signal_type_present) {
            p.video_format = r.u(3);
            p.video_full_range = r.u(1);
            p.colour_description_present = r.u(1);
            if (p.colour_description_present) {
                p.colour_primaries = r.u(8);
                p.transfer_characteristics = r.u(8);
                p.matrix_coefficients = r.u(8);
            }
        }
        p.chroma_loc_info_present = r.u(1);
        if (p.chroma_loc_info_present) {
            p.chroma_loc_top = r.ue();
            p.chroma_loc_bottom = r.ue();
        }
        p.timing_info_present = r.u(1);
        if (p.timing_info_present) {
            p.num_units_in_tick = r.u(32);
            p.time_scale = r.u(32);
            p.fixed_frame_rate = r.u(1);
        }
        p.nal_hrd = r.u(1);
        p.vcl_hrd = r.u(1);
        if (p.nal_hrd || p.vcl_hrd)
            return p;  // never written; the test fails on the flags
        p.pic_struct_present = r.u(1);
        p.bitstream_restriction = r.u(1);
        if (p.bitstream_restriction) {
            p.mv_over_pic_boundaries = r.u(1);
            p.max_bytes_per_pic_denom = r.ue();
            p.max_bits_per_mb_denom = r.ue();
            p.log2_max_mv_length_horizontal = r.ue();
            p.log2_max_mv_length_vertical = r.ue();
            p.num_reorder_frames = r.ue();
            p.max_dec_frame_buffering = r.ue();
        }
    }
    // Reached with and without VUI, since the trailing bits follow the last field in both cases.
    p.b_trailing_ok = r.trailing_bits();
    return p;
}

struct ParsedList {
    bool b_present = false;
    bool b_use_default = false;
    std::vector<int> zz;  // as sent, in zig-zag order
    int i_bits = 0;       // the present flag and the list
};

struct ParsedPps {
    uint32_t pps_id, sps_id, entropy_coding_mode, bottom_field_pic_order, num_slice_groups_minus1;
    uint32_t num_ref_idx_l0_default_minus1, num_ref_idx_l1_default_minus1, weighted_pred, weighted_bipred_idc;
    int pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset;
    uint32_t deblocking_filter_control_present, constrained_intra_pred, redundant_pic_cnt_present;
    bool b_extension = false;
    uint32_t transform_8x8_mode = 0, pic_scaling_matrix_present = 0;
    // Indexed by the standard's slots: intra Y, Cb, Cr, inter Y, Cb, Cr, then 8x8 intra and 8x8
    // inter. std_to_ovix turns a slot into the encoder's own list number.
    ParsedList lists[8];
    int second_chroma_qp_index_offset = 0;
    bool b_trailing_ok = false;
};

// 7.3.2.1.1.1
void parse_scaling_list(Reader &r, ParsedList &l, int n) {
    // Weights are sent as differences and the first one is relative to 8. A flat list of 16 is the
    // delta 8 followed by -16: next becomes 16, then 0, and from there on the last weight is
    // repeated.
    int last = 8, next = 8;
    for (int j = 0; j < n; j++) {
        if (next != 0) {
            int delta = r.se();
            // Deltas cover -128 to 127 and wrap modulo 256; adding 256 first keeps the dividend
            // from going negative. A first delta of -64 gives 8 - 64 + 256 = 200.
            next = (last + delta + 256) % 256;
            // A zero at the very first position means the default list, a later zero only ends the
            // list. Once next is 0 this line is not reached again, so a true value survives the
            // rest of the loop.
            l.b_use_default = j == 0 && next == 0;
        }
        // After the end code no bits are read and the previous weight fills the remaining places,
        // so zz gets all n entries. For a default list these are 8s that carry no meaning;
        // b_use_default has to be looked at first.
        l.zz.push_back(next == 0 ? last : next);
        last = l.zz.back();
    }
}

ParsedPps parse_pps(Reader r) {
    ParsedPps p;
    p.pps_id = r.ue();
    p.sps_id = r.ue();
    p.entropy_coding_mode = r.u(1);
    p.bottom_field_pic_order = r.u(1);
    p.num_slice_groups_minus1 = r.ue();
    if (p.num_slice_groups_minus1)
        return p;  // never written; the test fails on the count
    p.num_ref_idx_l0_default_minus1 = r.ue();
    p.num_ref_idx_l1_default_minus1 = r.ue();
    p.weighted_pred = r.u(1);
    p.weighted_bipred_idc = r.u(2);
    p.pic_init_qp_minus26 = r.se();
    p.pic_init_qs_minus26 = r.se();
    p.chroma_qp_index_offset = r.se();
    p.deblocking_filter_control_present = r.u(1);
    p.constrained_intra_pred = r.u(1);
    p.redundant_pic_cnt_present = r.u(1);
    // Without the extension a decoder uses the first chroma offset for both chroma planes. Set
    // before the test below, this lets the tests compare the second offset in every case.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    // No flag announces the extension. The one sign of it is data between the current position and
    // the stop bit.
    if (r.more_rbsp_data()) {
        p.b_extension = true;
        p.transform_8x8_mode = r.u(1);
        // Six lists follow when the matrices are present, or eight with the 8x8 transform. The
        // loop bound therefore needs transform_8x8_mode, which is read first.
        p.pic_scaling_matrix_present = r.u(1);
        if (p.pic_scaling_matrix_present)
            for (uint32_t i = 0; i < 6 + 2 * p.transform_8x8_mode; i++) {
                // Taken before the present flag, so a list that is not sent still counts as 1 bit.
                // The sizes in the cases use the same count.
                const int i_start = r.i_pos;
                p.lists[i].b_present = r.u(1);
                if (p.lists[i].b_present)
                    parse_scaling_list(r, p.lists[i], i < 6 ? 16 : 64);
                p.lists[i].i_bits = r.i_pos - i_start;
            }
        p.second_chroma_qp_index_offset = r.se();
    }
    p.b_trailing_ok = r.trailing_bits();
    return p;
}

// The raster matrices a decoder uses for the eight standard lists (7.4.2.2 with fall-back rule A
// of Table 7-2, the sequence set carrying no matrices).
std::vector<std::vector<int>> decoded_matrices(const ParsedPps &p) {
    // Rule A: a missing list falls back to the default in slots 0, 3, 6 and 7, and to the slot
    // before it elsewhere. Slots are filled in rising order because slot 2 may copy slot 1, which
    // may itself be a copy of slot 0. Without the 8x8 transform slots 6 and 7 come out as
    // defaults, and the caller leaves them out of the comparison.
    std::vector<std::vector<int>> m(8);
    for (int i = 0; i < 8; i++) {
        const int n = i < 6 ? 16 : 64;
        if (!p.pic_scaling_matrix_present)
            m[i].assign(n, 16);
        else if (!p.lists[i].b_present)
            m[i] = (i == 0 || i == 3 || i >= 6) ? default_raster(i) : m[i - 1];
        else if (p.lists[i].b_use_default)
            m[i] = default_raster(i);
        else
            m[i] = to_raster(p.lists[i].zz);
    }
    return m;
}

// ---- configurations --------------------------------------------------------------------------

// A configuration as validation leaves it.
ovix_param base_param() {
    // The cases start from here and change only what they are about. CAVLC without B-frames,
    // matrices or 8x8 transform gives Baseline, profile 66, so a higher profile in a case results
    // from that case's own settings.
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = 1280;
    p.i_height = 720;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.analyse.i_mv_range = 512;
    p.analyse.i_direct_8x8_inference = 1;
    p.b_cabac = 0;
    return p;
}

// Writer and storage in one object. The writer is initialized on buf's memory, so an instance is
// used where it was created and not copied.
struct Bits {
    // The 0xa5 filling has 1 bits in every byte. A writer that left a byte untouched, or or-ed
    // into old contents, would not pass for one that wrote zeros.
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096, 0xa5);
    bs_writer s;
    Bits() { bs_init(&s, buf.data(), (int)buf.size()); }
    // The reader ends at the writer's present position, so the filling behind it is out of reach
    // and reading too far shows as an overrun.
    Reader reader() const { return Reader(buf.data(), bs_pos(&s)); }
};

// The numbers after the setup are expected results written out by hand, not computed from the
// parameters, so that the test does not repeat the encoder's formulas.
struct SpsCase {
    const char *name;
    std::function<void(ovix_param &)> setup;
    int i_profile;
    int i_mb_width, i_mb_height;
    // For 1080 lines, 68 rows make 1088 and 8 lines are cropped. Progressive cases list 8, while
    // interlaced ones list 4, because a crop unit then spans both fields.
    int i_crop_right, i_crop_bottom;  // in the set's units: luma columns, rows per field
    int i_log2_max_frame_num;
    int i_num_ref_frames, i_num_reorder_frames;
    int b_direct8x8;
    uint32_t i_sar_idc;  // 0: no aspect ratio
    uint32_t i_sar_width, i_sar_height;
};

const std::vector<SpsCase> &sps_cases() {
    static const std::vector<SpsCase> cases = {
        {"baseline 1280x720", [](ovix_param &) {}, 66, 80, 45, 0, 0, 9, 1, 0, 1, 0, 0, 0},
        // The order count's low part may have 16 bits at most.
        {"key-frame interval 16383", [](ovix_param &p) { p.i_keyint_max = 16383; }, 66, 80, 45, 0, 0, 15, 1,
         0, 1, 0, 0, 0},
        {"endless key-frame interval", [](ovix_param &p) { p.i_keyint_max = INT_MAX; }, 66, 80, 45, 0, 0, 15,
         1, 0, 1, 0, 0, 0},
        {"main cabac 1920x1080, keyint 15, 4x4 partitions",
         [](ovix_param &p) {
             // Direct inference 0 is kept here, as the picture is progressive and 4x4 partitions
             // are on. The key-frame interval 15 sits just under a power of two: 2 * 15 = 30 still
             // fits 5 bits, while the interval 16 in the next case needs 6.
             p.b_cabac = 1;
             p.i_width = 1920;
             p.i_height = 1080;
             p.i_keyint_max = 15;
             p.i_frame_reference = 4;
             p.analyse.i_direct_8x8_inference = 0;
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         77, 120, 68, 0, 8, 5, 4, 0, 0, 0, 0, 0},
        {"high 8x8 transform interlaced 1920x1080, keyint 16",
         [](ovix_param &p) {
             p.analyse.b_transform_8x8 = 1;
             p.b_interlaced = 1;
             p.i_width = 1920;
             p.i_height = 1080;
             p.i_keyint_max = 16;
             // Asked for as 0 but expected as 1 in the set: the standard demands direct 8x8
             // inference whenever field coding is possible.
             p.analyse.i_direct_8x8_inference = 0;
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         100, 120, 68, 0, 4, 6, 1, 0, 1, 0, 0, 0},
        {"interlaced 720x576 with an odd macroblock row count",
         [](ovix_param &p) {
             // 560 / 16 gives 35 rows, and field pairs need an even count, so 36 are coded. The
             // surplus is 576 - 560 = 16 lines, or 8 per field.
             p.b_interlaced = 1;
             p.i_width = 720;
             p.i_height = 560;  // 35 rows, one more for the field pair
         },
         77, 45, 36, 0, 8, 9, 1, 0, 1, 0, 0, 0},  // Main: Baseline forbids field coding
        {"lossless", [](ovix_param &p) { p.rc.i_qp_constant = 0; }, 244, 80, 45, 0, 0, 9, 1, 0, 1, 0, 0, 0},
        {"qp 1 with cabac",
         [](ovix_param &p) {
             // The neighbour of the lossless case: QP 0 selects profile 244 with the bypass flag,
             // QP 1 leaves the profile to the other options.
             p.rc.i_qp_constant = 1;
             p.b_cabac = 1;
         },
         77, 80, 45, 0, 0, 9, 1, 0, 1, 0, 0, 0},
        {"B-frames with pyramid",
         [](ovix_param &p) {
             // A pyramid makes a B-frame a reference, so two frames of reordering and three
             // references are expected, although the configured reference count is left alone.
             p.i_bframe = 2;
             p.b_bframe_pyramid = 1;
         },
         77, 80, 45, 0, 0, 9, 3, 2, 1, 0, 0, 0},
        {"B-frames with 20 references",
         [](ovix_param &p) {
             // The coded reference count stops at 16, the standard's maximum. Without a pyramid
             // the B-frames need one frame of reordering.
             p.i_bframe = 3;
             p.i_frame_reference = 20;
         },
         77, 80, 45, 0, 0, 9, 16, 1, 1, 0, 0, 0},
        {"JVT matrices, cropping on both sides, sar 40:33",
         [](ovix_param &p) {
             // Matrices alone raise the profile to 100, with the 8x8 transform still off. 1000x562
             // is coded as 63x36 macroblocks, 1008x576, which leaves 8 columns and 14 rows to
             // crop.
             p.i_cqm_preset = OVIX_CQM_JVT;
             p.i_width = 1000;
             p.i_height = 562;
             p.vui.i_sar_width = 40;
             p.vui.i_sar_height = 33;
         },
         100, 63, 36, 8, 14, 9, 1, 0, 1, 5, 0, 0},
        {"custom matrices, sar 4:3, keyint 1000",
         [](ovix_param &p) {
             p.i_cqm_preset = OVIX_CQM_CUSTOM;
             // 4:3 is not in the standard's ratio table, so code 255 and both numbers are
             // expected. The set id 7 and level 31 check that neither is a constant in the written
             // set.
             p.vui.i_sar_width = 4;
             p.vui.i_sar_height = 3;
             p.i_keyint_max = 1000;
             p.i_level_idc = 31;
             p.i_sps_id = 7;
         },
         100, 80, 45, 0, 0, 11, 1, 0, 1, 255, 4, 3},
        {"small picture, mv range 128, sar 160:99",
         [](ovix_param &p) {
             p.i_width = 176;
             p.i_height = 144;
             p.analyse.i_mv_range = 128;
             p.i_level_idc = 11;
             p.vui.i_sar_width = 160;
             p.vui.i_sar_height = 99;
         },
         66, 11, 9, 0, 0, 9, 1, 0, 1, 13, 0, 0},
    };
    return cases;
}

// Each set goes through init, write and parse. Comparing with the parsed set, and not just the
// structure, catches a field that is computed well but written in the wrong place or width.
TEST(Sps, ConfigurationsParseBack) {
    for (const SpsCase &c : sps_cases()) {
        SCOPED_TRACE(c.name);
        ovix_param param = base_param();
        c.setup(param);
        ovix_sps sps = {};
        ovix_sps_init(&sps, param.i_sps_id, &param);
        Bits b;
        ovix_sps_write(&b.s, &sps);
        ParsedSps p = parse_sps(b.reader());

        const bool b_lossless = c.i_profile == 244;
        EXPECT_EQ(sps.i_profile_idc, c.i_profile);
        EXPECT_EQ(p.profile_idc, (uint32_t)c.i_profile);
        // The first constraint flag is the top bit of the byte, so 0x80 claims conformance to
        // Baseline and 0x40 to Main. Baseline sets carry both, 0xc0, Main sets 0x40 and the higher
        // profiles neither.
        EXPECT_EQ(p.constraint_bits, (c.i_profile == 66 ? 0x80u : 0u) | (c.i_profile <= 77 ? 0x40u : 0u));
        EXPECT_EQ(p.level_idc, (uint32_t)param.i_level_idc);
        EXPECT_EQ(p.sps_id, (uint32_t)param.i_sps_id);
        EXPECT_EQ(p.b_high, c.i_profile >= 100);
        EXPECT_EQ(p.chroma_format_idc, 1u);
        EXPECT_EQ(p.bit_depth_luma_minus8, 0u);
        EXPECT_EQ(p.bit_depth_chroma_minus8, 0u);
        EXPECT_EQ(p.qpprime_y_zero_transform_bypass, b_lossless ? 1u : 0u);
        EXPECT_EQ(sps.b_qpprime_y_zero_transform_bypass, b_lossless);
        EXPECT_EQ(p.seq_scaling_matrix_present, 0u);

        EXPECT_EQ(p.log2_max_frame_num_minus4 + 4, (uint32_t)c.i_log2_max_frame_num);
        // A key-frame interval of 16383 gives 32768 > 32766 and is the largest one checked. The
        // limit also keeps 2 * INT_MAX, which does not fit an int, out of the comparison for the
        // endless interval.
        if (param.i_keyint_max < 1 << 14) {  // frame_num wraps beyond a GOP
            EXPECT_GT(1 << c.i_log2_max_frame_num, 2 * param.i_keyint_max);
        }
        EXPECT_EQ(p.poc_type, 0u);
        // The order count advances by two per frame, one for each field, and so needs one bit more
        // than frame_num. With frame_num held at 15 bits this reaches 16, the largest size
        // allowed.
        EXPECT_EQ(p.log2_max_poc_lsb_minus4 + 4, (uint32_t)c.i_log2_max_frame_num + 1);
        EXPECT_EQ(p.num_ref_frames, (uint32_t)c.i_num_ref_frames);
        EXPECT_EQ(p.gaps, 0u);

        // The picture size a decoder derives (7.4.2.1.1, 4:2:0 crop units) is the configured one.
        const uint32_t i_field = param.b_interlaced ? 2 : 1;
        EXPECT_EQ(p.frame_mbs_only, param.b_interlaced ? 0u : 1u);
        EXPECT_EQ(p.mb_adaptive_frame_field, param.b_interlaced ? 1u : 0u);
        EXPECT_EQ(p.pic_width_in_mbs_minus1 + 1, (uint32_t)c.i_mb_width);
        // With field coding a map unit covers two macroblock rows: 36 rows are sent as 18 units,
        // that is as the value 17.
        EXPECT_EQ((p.pic_height_in_map_units_minus1 + 1) * i_field, (uint32_t)c.i_mb_height);
        EXPECT_EQ(sps.i_mb_width, c.i_mb_width);
        EXPECT_EQ(sps.i_mb_height, c.i_mb_height);
        EXPECT_EQ(16 * (p.pic_width_in_mbs_minus1 + 1) - 2 * (p.crop_left + p.crop_right),
                  (uint32_t)param.i_width);
        EXPECT_EQ(16 * i_field * (p.pic_height_in_map_units_minus1 + 1) -
                      2 * i_field * (p.crop_top + p.crop_bottom),
                  (uint32_t)param.i_height);
        EXPECT_EQ(p.frame_cropping, c.i_crop_right || c.i_crop_bottom ? 1u : 0u);
        // One crop unit is two luma columns in 4:2:0, so the coded value 4 stands for the 8
        // columns of the 1000-wide case.
        EXPECT_EQ(2 * p.crop_right, (uint32_t)c.i_crop_right);
        EXPECT_EQ(2 * p.crop_bottom, (uint32_t)c.i_crop_bottom);
        EXPECT_EQ(p.crop_left + p.crop_top, 0u);
        EXPECT_EQ(p.direct_8x8_inference, (uint32_t)c.b_direct8x8);

        EXPECT_EQ(p.vui_present, 1u);
        EXPECT_EQ(p.aspect_ratio_info_present, c.i_sar_idc ? 1u : 0u);
        EXPECT_EQ(p.aspect_ratio_idc, c.i_sar_idc);
        EXPECT_EQ(p.sar_width, c.i_sar_width);
        EXPECT_EQ(p.sar_height, c.i_sar_height);
        EXPECT_EQ(p.overscan_info_present, 0u);
        EXPECT_EQ(p.video_signal_type_present, 0u);
        EXPECT_EQ(p.chroma_loc_info_present, 0u);
        EXPECT_EQ(p.timing_info_present, 1u);
        EXPECT_EQ(p.num_units_in_tick, 1u);
        // The clock ticks once per field, so 25 frames per second become a time scale of 50 with
        // one unit per tick.
        EXPECT_EQ(p.time_scale, 50u);
        EXPECT_EQ(p.fixed_frame_rate, 1u);
        EXPECT_EQ(p.nal_hrd + p.vcl_hrd + p.pic_struct_present, 0u);
        EXPECT_EQ(p.bitstream_restriction, 1u);
        EXPECT_EQ(p.mv_over_pic_boundaries, 1u);
        EXPECT_EQ(p.max_bytes_per_pic_denom + p.max_bits_per_mb_denom, 0u);
        // Vertical vectors reach -4 * range to 4 * range - 1 quarter pels (Annex A, MaxVmvR).
        const uint32_t i_log2_mv = param.analyse.i_mv_range == 512 ? 11 : 9;
        // The code is the exponent of the range in quarter pels: 4 * 512 = 2048 = 2^11 and 4 * 128
        // = 512 = 2^9.
        EXPECT_EQ(p.log2_max_mv_length_horizontal, i_log2_mv);
        EXPECT_EQ(p.log2_max_mv_length_vertical, i_log2_mv);
        EXPECT_EQ(p.num_reorder_frames, (uint32_t)c.i_num_reorder_frames);
        // The decoder's buffer is declared to be as large as the reference count, which has to be
        // at least the number of reordered frames.
        EXPECT_EQ(p.max_dec_frame_buffering, (uint32_t)c.i_num_ref_frames);
        EXPECT_TRUE(p.b_trailing_ok);
    }
}

struct VuiCase {
    const char *name;
    std::function<void(ovix_param &)> setup;
    uint32_t overscan_present, overscan_appropriate;
    uint32_t signal_present, video_format, full_range, desc_present, prim, transfer, matrix;
    // One value serves both fields: the test expects the top and the bottom location to be the
    // same.
    uint32_t chroma_loc_present, chroma_loc;
    uint32_t timing_present, units, scale;
};

TEST(Sps, VuiFields) {
    const std::vector<VuiCase> cases = {
        {"defaults", [](ovix_param &) {}, 0, 0, 0, 5, 0, 0, 2, 2, 2, 0, 0, 1, 1, 50},
        {"overscan crop, ntsc, bt709 primaries, 30000/1001",
         [](ovix_param &p) {
             // Overscan 2 gives present 1 and appropriate 1, while 1 gives present 1 and
             // appropriate 0. A single colour code that differs from 2 is enough to send the
             // description, and the other two codes then go out as 2.
             p.vui.i_overscan = 2;
             p.vui.i_vidformat = 2;
             p.vui.i_colorprim = 1;
             // The rate is kept as a fraction and only its numerator doubled: 1001 units in a
             // scale of 60000.
             p.i_fps_num = 30000;
             p.i_fps_den = 1001;
         },
         1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 0, 1, 1001, 60000},
        {"overscan show, full range only, chroma location 1, no frame rate",
         [](ovix_param &p) {
             p.vui.i_overscan = 1;
             // Full range alone brings in the signal type block, with format 5 and without the
             // colour description.
             p.vui.b_fullrange = 1;
             p.vui.i_chroma_loc = 1;
             // A zero in either half of the frame rate removes the timing fields altogether; the
             // next case does it with the denominator.
             p.i_fps_num = 0;
         },
         1, 0, 1, 5, 1, 0, 2, 2, 2, 1, 1, 0, 0, 0},
        {"out-of-range codes fall back to unspecified",
         [](ovix_param &p) {
             // Each code is one more than the largest valid one, except the video format, where 7
             // is the top of the 3-bit field and 5 already means unspecified. As everything falls
             // back, the whole block disappears.
             p.vui.i_vidformat = 7;
             p.vui.i_colorprim = 10;
             p.vui.i_transfer = 12;
             p.vui.i_colmatrix = 10;
             p.i_fps_den = 0;
         },
         0, 0, 0, 5, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0},
        {"highest valid codes",
         [](ovix_param &p) {
             p.vui.i_vidformat = 4;
             p.vui.i_colorprim = 9;
             p.vui.i_transfer = 11;
             p.vui.i_colmatrix = 9;
             p.vui.i_chroma_loc = 5;
         },
         0, 0, 1, 4, 0, 1, 9, 11, 9, 1, 5, 1, 1, 50},
        // The time scale is twice the rate: above 2^30 frames per second it needs all 32 bits.
        {"the highest rate", [](ovix_param &p) { p.i_fps_num = 2147483647; }, 0, 0, 0, 5, 0, 0, 2, 2, 2, 0, 0,
         1, 1, 4294967294u},
        {"2^30 frames per second", [](ovix_param &p) { p.i_fps_num = 1073741824; }, 0, 0, 0, 5, 0, 0, 2, 2, 2,
         0, 0, 1, 1, 2147483648u},
    };
    for (const VuiCase &c : cases) {
        SCOPED_TRACE(c.name);
        ovix_param param = base_param();
        c.setup(param);
        ovix_sps sps = {};
        ovix_sps_init(&sps, 0, &param);
        Bits b;
        ovix_sps_write(&b.s, &sps);
        ParsedSps p = parse_sps(b.reader());
        EXPECT_EQ(p.overscan_info_present, c.overscan_present);
        EXPECT_EQ(p.overscan_appropriate, c.overscan_appropriate);
        EXPECT_EQ(p.video_signal_type_present, c.signal_present);
        EXPECT_EQ(p.video_format, c.video_format);
        EXPECT_EQ(p.video_full_range, c.full_range);
        EXPECT_EQ(p.colour_description_present, c.desc_present);
        EXPECT_EQ(p.colour_primaries, c.prim);
        EXPECT_EQ(p.transfer_characteristics, c.transfer);
        EXPECT_EQ(p.matrix_coefficients, c.matrix);
        EXPECT_EQ(p.chroma_loc_info_present, c.chroma_loc_present);
        EXPECT_EQ(p.chroma_loc_top, c.chroma_loc);
        EXPECT_EQ(p.chroma_loc_bottom, c.chroma_loc);
        EXPECT_EQ(p.timing_info_present, c.timing_present);
        EXPECT_EQ(p.num_units_in_tick, c.units);
        EXPECT_EQ(p.time_scale, c.scale);
        // The rate is declared fixed exactly when timing is sent, so one expectation covers both
        // flags.
        EXPECT_EQ(p.fixed_frame_rate, c.timing_present);
        EXPECT_TRUE(p.b_trailing_ok);
    }
}

TEST(Sps, EveryTableAspectRatioHasItsIdc) {
    // In the order of the standard's table, whose codes start at 1, so entry i must come back as
    // code i + 1. A ratio found in the table must not use the explicit form.
    const uint32_t sar[13][2] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11},
                                 {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}};
    for (uint32_t i = 0; i < 13; i++) {
        ovix_param param = base_param();
        param.vui.i_sar_width = (int)sar[i][0];
        param.vui.i_sar_height = (int)sar[i][1];
        ovix_sps sps = {};
        ovix_sps_init(&sps, 0, &param);
        Bits b;
        ovix_sps_write(&b.s, &sps);
        ParsedSps p = parse_sps(b.reader());
        EXPECT_EQ(p.aspect_ratio_idc, i + 1);
        EXPECT_TRUE(p.b_trailing_ok);
    }
}

// ---- picture parameter set ------------------------------------------------------------------

int se_length(int v) {
    // w is the Exp-Golomb code number plus one, and the code takes 2 * bits(w) - 1 bits. For 8, w
    // = 16 has 5 bits and the code 9; for -16, w = 33 has 6 bits and the code 11; for 0 the code
    // is 1 bit.
    uint64_t w = v > 0 ? 2 * (uint64_t)v : 2 * (uint64_t)(-(int64_t)v) + 1;
    int n = 0;
    for (; w; w >>= 1)
        n++;
    return 2 * n - 1;
}

// The caller answers for the size of dst, and the weights have to fit a byte.
void set_list(uint8_t *dst, const std::vector<int> &raster) {
    for (size_t i = 0; i < raster.size(); i++)
        dst[i] = (uint8_t)raster[i];
}

struct PpsCase {
    const char *name;
    std::function<void(ovix_param &)> setup;
    // May be shorter than the number of slots: what is not listed is not checked, and an empty
    // vector checks no size at all. The matrices themselves are compared in every case.
    std::vector<int> list_bits;  // expected bits per standard list slot, -1 where not checked
};

// Standard list slot -> ovix list.
const int std_to_ovix[8] = {CQM_4IY, CQM_4IC, CQM_4IC, CQM_4PY, CQM_4PC, CQM_4PC, CQM_8IY, CQM_8PY};

// A template so that it serves both kinds of configuration: a const one yields pointers to const
// bytes, a writable one pointers that set_list can fill.
template <class Param>
auto param_list(Param &p, int i_list) {
    using list_ptr = decltype(&p.cqm_4iy[0]);
    // The order is the encoder's list numbering, with the four 4x4 lists first. Code that tests i
    // < CQM_8IY for the length depends on that.
    const list_ptr lists[6] = {p.cqm_4iy, p.cqm_4py, p.cqm_4ic, p.cqm_4pc, p.cqm_8iy, p.cqm_8py};
    return lists[i_list];
}

// Both bounds are included. The generator's sequence is fixed by the C++ standard and no
// distribution object is used, so a seed gives the same list with every library.
std::vector<int> random_list(std::mt19937 &rng, int n, int lo, int hi) {
    std::vector<int> l(n);
    for (int &v : l)
        v = lo + (int)(rng() % (hi - lo + 1));
    return l;
}

const std::vector<PpsCase> &pps_cases() {
    static const std::vector<PpsCase> cases = [] {
        std::vector<PpsCase> c;
        c.push_back({"flat", [](ovix_param &) {}, {}});
        c.push_back({"flat with 8x8 transform, cabac, weighted bi-prediction, chroma offset",
                     [](ovix_param &p) {
                         p.analyse.b_transform_8x8 = 1;
                         p.b_cabac = 1;
                         p.analyse.b_weighted_bipred = 1;
                         p.analyse.i_chroma_qp_offset = -3;
                     },
                     {}});
        // A list equal to what rule A falls back to is not sent, so each slot costs only its
        // present flag.
        c.push_back({"JVT", [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_JVT; }, {1, 1, 1, 1, 1, 1}});
        c.push_back({"JVT with 8x8 transform, average bitrate",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_JVT;
                         p.analyse.b_transform_8x8 = 1;
                         p.rc.i_rc_method = OVIX_RC_ABR;
                         // Under average bitrate this QP must be ignored: the set starts from 26,
                         // not 40.
                         p.rc.i_qp_constant = 40;
                     },
                     {1, 1, 1, 1, 1, 1, 1, 1}});
        // Flat custom lists: each luma list is one value, cut after its first delta
        // (se(8), 9 bits, and se(-16), 11 bits); chroma equals luma.
        c.push_back(
            {"custom flat", [](ovix_param &p) { p.i_cqm_preset = OVIX_CQM_CUSTOM; }, {21, 1, 1, 21, 1, 1}});
        c.push_back({"custom: intra lists the default, inter chroma the default over a different inter luma",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         // Intra luma equals its fall-back and chroma equals luma, hence 1 bit
                         // each. Inter luma holds the intra default, which is not its own, and has
                         // to be sent. Inter Cb then differs from the slot before it but is its
                         // default, so a first delta of -8 says so: 1 + 9 = 10 bits.
                         set_list(p.cqm_4iy, default_raster(0));
                         set_list(p.cqm_4ic, default_raster(0));
                         set_list(p.cqm_4py, default_raster(0));
                         set_list(p.cqm_4pc, default_raster(3));
                     },
                     {1, 1, 1, -1, 10, 1}});
        c.push_back({"custom: intra chroma the default, luma not",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         // Luma keeps the flat 16s and costs 21 bits. Cb would inherit them, so it
                         // needs the 10-bit default code, and Cr then copies Cb for 1 bit.
                         set_list(p.cqm_4ic, default_raster(0));
                     },
                     {21, 10, 1, 21, 1, 1}});
        // Zig-zag 10, 20 and fourteen 30s: three deltas and the end code beat thirteen zero deltas.
        c.push_back({"custom: trailing run cut",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         // The deltas from 8 are 2, 10 and 10, and the end code is -30: with the
                         // flag 1 + 5 + 9 + 9 + 11 = 35 bits. Sending the run would put 13 bits in
                         // place of the last 11.
                         std::vector<int> zz(16, 30);
                         zz[0] = 10;
                         zz[1] = 20;
                         set_list(p.cqm_4iy, to_raster(zz));
                     },
                     {1 + se_length(2) + se_length(10) + se_length(10) + se_length(-30), -1, 1, 21, 1, 1}});
        // A run of five 100s: its four zero deltas cost less than se(-100).
        c.push_back(
            {"custom: trailing run kept",
             [](ovix_param &p) {
                 p.i_cqm_preset = OVIX_CQM_CUSTOM;
                 // The zero deltas of the run take 4 bits in all, the end code se(-100) would take
                 // 15, so cutting is not always the shorter form.
                 std::vector<int> zz = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100, 100, 100, 100, 100};
                 set_list(p.cqm_4py, to_raster(zz));
             },
             {21, 1, 1, 1 + se_length(-7) + 10 * se_length(1) + se_length(89) + 4 * se_length(0), -1, 1}});
        // Weights above 128: deltas and the end code wrap into -128..127; se(56) ends the list.
        c.push_back({"custom: one weight above 128",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         // 200 - 8 = 192 is outside the delta range and goes out as -64. The end
                         // code is 56, since 200 + 56 = 256 wraps to 0; together with the flag
                         // this makes 1 + 15 + 13 = 29 bits.
                         memset(p.cqm_4iy, 200, 16);
                     },
                     {1 + se_length(-64) + se_length(56), -1, 1, 21, 1, 1}});
        c.push_back({"custom with a zero weight, which brings in the default list",
                     [](ovix_param &p) {
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         p.analyse.b_transform_8x8 = 1;
                         // A weight of 0 cannot be coded, because a next value of 0 ends the list.
                         // The whole list is replaced by its default, which costs 1 bit in these
                         // two slots.
                         p.cqm_4iy[5] = 0;
                         p.cqm_8py[63] = 0;
                     },
                     {1, 21, 1, 21, 1, 1, 21, 1}});
        c.push_back({"custom random lists with the 8x8 transform",
                     [](ovix_param &p) {
                         std::mt19937 rng(99);
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         p.analyse.b_transform_8x8 = 1;
                         for (int i = 0; i < 6; i++) {
                             const int n = i < CQM_8IY ? 16 : 64;
                             // Weights over the full byte range make large jumps in both
                             // directions, so the deltas wrap often. The low bound of 1 keeps the
                             // defaults out.
                             set_list(param_list(p, i), random_list(rng, n, 1, 255));
                         }
                     },
                     {}});
        c.push_back({"custom asymmetric lists with runs",
                     [](ovix_param &p) {
                         std::mt19937 rng(5);
                         p.i_cqm_preset = OVIX_CQM_CUSTOM;
                         p.analyse.b_transform_8x8 = 1;
                         for (int i = 0; i < 6; i++) {
                             const int n = i < CQM_8IY ? 16 : 64;
                             std::vector<int> zz = random_list(rng, n, 4, 60);
                             // The run starts somewhere in the second half and reaches the end, so
                             // its length lies between 1 and n / 2. Its value 7 + i differs from
                             // list to list, which shows up lists that were swapped.
                             for (int j = n / 2 + (int)(rng() % (n / 2)); j < n; j++)
                                 zz[j] = 7 + i;
                             set_list(param_list(p, i), to_raster(zz));
                         }
                     },
                     {}});
        return c;
    }();
    return cases;
}

TEST(Pps, ConfigurationsParseBack) {
    for (const PpsCase &c : pps_cases()) {
        SCOPED_TRACE(c.name);
        ovix_param param = base_param();
        c.setup(param);
        // Taken before the sets are built, because building the picture set transposes custom
        // lists in place. Comparing with param afterwards would test the transposed lists against
        // themselves.
        const ovix_param original = param;
        ovix_sps sps = {};
        ovix_sps_init(&sps, 3, &param);
        ovix_pps pps = {};
        ovix_pps_init(&pps, 3, &param, &sps);
        Bits b;
        ovix_pps_write(&b.s, &pps);
        ParsedPps p = parse_pps(b.reader());

        const bool b_8x8 = param.analyse.b_transform_8x8;
        const bool b_matrix = param.i_cqm_preset != OVIX_CQM_FLAT;
        EXPECT_EQ(p.pps_id, 3u);
        EXPECT_EQ(p.sps_id, 3u);
        EXPECT_EQ(p.entropy_coding_mode, (uint32_t)param.b_cabac);
        EXPECT_EQ(p.bottom_field_pic_order, 0u);
        EXPECT_EQ(p.num_slice_groups_minus1, 0u);
        EXPECT_EQ(p.num_ref_idx_l0_default_minus1, 0u);
        EXPECT_EQ(p.num_ref_idx_l1_default_minus1, 0u);
        EXPECT_EQ(p.weighted_pred, 0u);
        EXPECT_EQ(p.weighted_bipred_idc, param.analyse.b_weighted_bipred ? 2u : 0u);
        EXPECT_EQ(p.pic_init_qp_minus26 + 26,
                  param.rc.i_rc_method == OVIX_RC_ABR ? 26 : param.rc.i_qp_constant);
        EXPECT_EQ(p.pic_init_qs_minus26, 0);
        EXPECT_EQ(p.chroma_qp_index_offset, param.analyse.i_chroma_qp_offset);
        EXPECT_EQ(p.deblocking_filter_control_present, 1u);
        EXPECT_EQ(p.constrained_intra_pred, 0u);
        EXPECT_EQ(p.redundant_pic_cnt_present, 0u);
        EXPECT_EQ(p.b_extension, b_8x8 || b_matrix);
        EXPECT_EQ(p.transform_8x8_mode, b_8x8 ? 1u : 0u);
        EXPECT_EQ(p.pic_scaling_matrix_present, b_matrix ? 1u : 0u);
        EXPECT_EQ(p.second_chroma_qp_index_offset, param.analyse.i_chroma_qp_offset);
        EXPECT_TRUE(p.b_trailing_ok);
        for (size_t i = 0; i < c.list_bits.size(); i++) {
            if (c.list_bits[i] < 0)
                continue;
            EXPECT_EQ(p.lists[i].i_bits, c.list_bits[i]) << "list " << i;
        }

        // What a decoder builds is the configured matrix, or the default one for a list with a 0.
        const std::vector<std::vector<int>> m = decoded_matrices(p);
        // Slots 6 and 7 are in the stream only with the 8x8 transform, so without it there is
        // nothing to compare.
        for (int i_std = 0; i_std < (b_8x8 ? 8 : 6); i_std++) {
            // Cb and Cr share one encoder list, so slots 1 and 2 both lead to CQM_4IC, and 4 and 5
            // to CQM_4PC.
            const int i_list = std_to_ovix[i_std];
            const int n = i_list < CQM_8IY ? 16 : 64;
            std::vector<int> want(n, 16);
            if (param.i_cqm_preset == OVIX_CQM_JVT) {
                want = default_raster(i_std);
            } else if (param.i_cqm_preset == OVIX_CQM_CUSTOM) {
                const uint8_t *l = param_list(original, i_list);
                want.assign(l, l + n);
                // A single zero anywhere replaces the full list, not just the one weight.
                if (std::find(want.begin(), want.end(), 0) != want.end())
                    want = default_raster(i_std);
            }
            EXPECT_EQ(m[i_std], want) << "standard list " << i_std;
            // The set holds the lists in the coefficient layout (x * size + y).
            const int size = n == 16 ? 4 : 8;
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++)
                    ASSERT_EQ(pps.scaling_list[i_list][x * size + y], want[y * size + x])
                        << "list " << i_list;
        }
        if (param.i_cqm_preset == OVIX_CQM_CUSTOM) {
            // The configuration copy now holds the transposed lists the set points at.
            for (int i = 0; i < 6; i++) {
                const int size = i < CQM_8IY ? 4 : 8;
                const uint8_t *before = param_list(original, i);
                const uint8_t *after = param_list(param, i);
                for (int y = 0; y < size; y++)
                    for (int x = 0; x < size; x++)
                        ASSERT_EQ(after[x * size + y], before[y * size + x]);
                // This compares addresses, not contents: the set refers to the built-in table or
                // to the list inside the configuration. The configuration must therefore live, and
                // stay where it is, as long as the picture set is in use.
                const uint8_t *want = memchr(before, 0, size * size) ? ovix_cqm_jvt[i] : after;
                EXPECT_EQ(pps.scaling_list[i], want);
            }
        }
    }
}

// Without matrices and 8x8 transform the set ends right after redundant_pic_cnt_present_flag.
TEST(Pps, FlatEndsAfterTheBaseFields) {
    ovix_param param = base_param();
    ovix_sps sps = {};
    ovix_sps_init(&sps, 0, &param);
    ovix_pps pps = {};
    ovix_pps_init(&pps, 0, &param, &sps);
    Bits b;
    ovix_pps_write(&b.s, &pps);
    // ue 0, ue 0, 0, 0, ue 0, ue 0, ue 0, 0, 00, se 0, se 0, se 0, 1, 0, 0, then the stop bit.
    EXPECT_EQ(bs_pos(&b.s), 24);
    // The first eight bits are 1 1 0 0 1 1 1 0, the next eight 00 1 1 1 1 0 0, and the last byte
    // is the stop bit with seven zeros.
    EXPECT_EQ(b.buf[0], 0xce);
    EXPECT_EQ(b.buf[1], 0x3c);
    EXPECT_EQ(b.buf[2], 0x80);
}

// ---- level limits ---------------------------------------------------------------------------

TEST(Levels, TableMatchesTheStandard) {
    const auto rows = read_rows("level_limits.txt");
    ASSERT_EQ(rows.size(), 16u);
    // Moves only for rows that are compared, so that the skipped row does not put the two tables
    // out of step.
    int i = 0;
    for (const auto &r : rows) {
        if (r[0] == 9)
            continue;  // level 1b is not offered
        SCOPED_TRACE(r[0]);
        const ovix_level &l = ovix_levels[i++];
        EXPECT_EQ(l.level_idc, r[0]);
        EXPECT_EQ(l.mbps, r[1]);
        EXPECT_EQ(l.frame_size, r[2]);
        // The standard counts this buffer in macroblocks and the encoder in bytes: a 4:2:0
        // macroblock has 256 luma and 128 chroma samples, 384 bytes.
        EXPECT_EQ(l.dpb, 384 * r[3]);
        EXPECT_EQ(l.bitrate, r[4]);
        EXPECT_EQ(l.cpb, r[5]);
        EXPECT_EQ(l.mv_range, r[6]);
        // A 0 in the row stands for no limit, which the encoder's table expresses as 64.
        EXPECT_EQ(l.mvs_per_2mb, r[8] ? r[8] : 64);
        EXPECT_EQ(l.direct8x8, l.level_idc >= 30);
        EXPECT_EQ(l.bipred8x8, l.level_idc >= 31);
        EXPECT_EQ(l.frame_only, r[9]);
    }
    // Sixteen rows without the skipped one leave fifteen levels, so the entry behind them, number
    // 15, has to be the terminator.
    EXPECT_EQ(i, 15);
    // The fields are or-ed together, so a single one that is not zero makes the result differ from
    // 0.
    const ovix_level &end = ovix_levels[15];
    EXPECT_EQ(end.level_idc | end.mbps | end.frame_size | end.dpb | end.bitrate | end.cpb | end.mv_range |
                  end.mvs_per_2mb | end.slice_rate | end.bipred8x8 | end.direct8x8 | end.frame_only,
              0);
}

struct LogLine {
    int i_level;
    std::string text;
};

void capture_log(void *p_private, int i_level, const char *psz_fmt, va_list arg) {
    // Longer messages are cut to 511 characters by vsnprintf. The text is copied into the vector
    // before the local buffer goes away.
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    static_cast<std::vector<LogLine> *>(p_private)->push_back({i_level, buf});
}

// A bare encoder context with just the parameters, the stream's two sets and a captured log. Tests
// that need other parameters call reset() again, which replaces the context and empties the log.
class Encoder : public ::testing::Test {
protected:
    ovix_stream stream = {};
    void SetUp() override { reset(base_param()); }
    void reset(const ovix_param &param) {
        h.reset(new ovix_encoder());
        h->param = param;
        // Set after the parameters are copied, so the capture holds whatever log function the
        // configuration came with.
        h->param.pf_log = capture_log;
        h->param.p_log_private = &log;
        h->stream = &stream;
        // The context points at the sets inside the fixture's stream and does not own them. They
        // keep their contents over a reset, so a test has to build the sets again for its new
        // parameters.
        h->sps = &stream.sps;
        h->pps = &stream.pps;
        log.clear();
    }
    // Returns the messages in the order they were logged, which the cases compare as well, and
    // fails the test if one has another level than warning.
    std::vector<std::string> warnings() const {
        std::vector<std::string> w;
        for (const LogLine &l : log) {
            EXPECT_EQ(l.i_level, OVIX_LOG_WARNING) << l.text;
            w.push_back(l.text);
        }
        return w;
    }
    std::unique_ptr<ovix_encoder> h;
    std::vector<LogLine> log;
};

struct LevelCase {
    const char *name;
    int i_level, i_width, i_height, i_fps_num, i_fps_den, i_refs;
    std::function<void(ovix_param &)> setup;
    // The numbers come from the configuration: 1920x1080 is 120x68 = 8160 macroblocks, times 384
    // bytes 3133440, times 25 frames 204000 per second. A side has its own limit, the root of
    // eight times the frame size: 114 columns exceed the root of 8 * 1620, about 113.8, although
    // 114 * 14 = 1596 is within 1620.
    std::vector<std::string> warnings;
};

TEST_F(Encoder, LevelWarnings) {
    const auto none = [](ovix_param &) {};
    const std::vector<LevelCase> cases = {
        {"level 3.0, 1080p25",
         30,
         1920,
         1080,
         25,
         1,
         1,
         none,
         {"frame MB size (120x68) > level limit (1620)\n", "DPB size (3133440) > level limit (3110400)\n",
          "MB rate (204000) > level limit (40500)\n"}},
        {"level 3.0, 576p25 at every limit", 30, 720, 576, 25, 1, 1, none, {}},
        {"level 3.1, 720p25", 31, 1280, 720, 25, 1, 1, none, {}},
        {"level 3.1, 720p50", 31, 1280, 720, 50, 1, 1, none, {"MB rate (180000) > level limit (108000)\n"}},
        {"level 4.0, 1088 lines, 16 references",
         40,
         1920,
         1088,
         25,
         1,
         16,
         none,
         {"DPB size (50135040) > level limit (12582912)\n"}},
        {"level 4.0, 1088 lines, 4 references", 40, 1920, 1088, 25, 1, 4, none, {}},
        {"level 3.0, 1080 lines, no frame rate",
         30,
         1920,
         1080,
         25,
         0,
         1,
         none,
         {"frame MB size (120x68) > level limit (1620)\n", "DPB size (3133440) > level limit (3110400)\n"}},
        {"level 3.0, a wide picture within the frame size",
         30,
         1824,
         224,
         25,
         1,
         1,
         none,
         {"frame MB size (114x14) > level limit (1620)\n"}},
        {"level 3.0, VBV, MV range and direct inference",
         30,
         352,
         288,
         25,
         1,
         1,
         [](ovix_param &p) {
             // Each value is one above its limit, and the following case puts the same values on
             // the limit and expects silence, so the comparisons have to be strict.
             p.rc.i_vbv_max_bitrate = 10001;
             p.rc.i_vbv_buffer_size = 10001;
             p.analyse.i_mv_range = 257;
             p.analyse.i_direct_8x8_inference = 0;
             // The 4x4 partitions matter here: the following case also turns direct inference off
             // but leaves them out, and no warning is expected.
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         {"VBV bitrate (10001) > level limit (10000)\n", "VBV buffer (10001) > level limit (10000)\n",
          "MV range (257) > level limit (256)\n", "direct 8x8 inference (0) < level requirement (1)\n"}},
        {"level 3.0, VBV and MV range at the limits, no 4x4 partitions",
         30,
         352,
         288,
         25,
         1,
         1,
         [](ovix_param &p) {
             p.rc.i_vbv_max_bitrate = 10000;
             p.rc.i_vbv_buffer_size = 10000;
             p.analyse.i_mv_range = 256;
             p.analyse.i_direct_8x8_inference = 0;
         },
         {}},
        // The longest strip a frame holds: its DPB size is beyond an int.
        {"level 5.1, the longest strip with 16 references",
         51,
         16,
         33554416,
         25,
         1,
         16,
         none,
         {"frame MB size (1x2097151) > level limit (36864)\n",
          "DPB size (12884895744) > level limit (70778880)\n",
          "MB rate (52428775) > level limit (983040)\n"}},
        {"level 4.2, interlaced 1088 lines",
         42,
         1920,
         1088,
         25,
         1,
         1,
         [](ovix_param &p) { p.b_interlaced = 1; },
         {"interlaced coding is not allowed at level 4.2\n"}},
        {"level 4.1, interlaced 1088 lines", 41, 1920, 1088, 25, 1, 1, [](ovix_param &p) { p.b_interlaced = 1; },
         {}},
        {"level 3.0, an average rate beyond it",
         30,
         352,
         288,
         25,
         1,
         1,
         [](ovix_param &p) {
             // Only the average rate is over the limit and no VBV values are set, so the message
             // has to come from the bitrate check alone.
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 10001;
         },
         {"bitrate (10001) > level limit (10000)\n"}},
        {"level 3.0, an average rate at it", 30, 352, 288, 25, 1, 1,
         [](ovix_param &p) {
             p.rc.i_rc_method = OVIX_RC_ABR;
             p.rc.i_bitrate = 10000;
         },
         {}},
        {"level 1.0, no VBV, direct inference not required",
         10,
         176,
         144,
         15,
         1,
         1,
         [](ovix_param &p) {
             // Level 1.0 lies below 3.0, where the table starts to ask for direct inference, so
             // the combination that warns at level 3.0 passes.
             p.analyse.i_mv_range = 64;
             p.analyse.i_direct_8x8_inference = 0;
             p.analyse.inter |= OVIX_ANALYSE_P4X4;
         },
         {}},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.name);
        ovix_param param = base_param();
        param.i_level_idc = c.i_level;
        param.i_width = c.i_width;
        param.i_height = c.i_height;
        param.i_fps_num = c.i_fps_num;
        param.i_fps_den = c.i_fps_den;
        param.i_frame_reference = c.i_refs;
        // The level's own vertical vector range (Table A-1, MaxVmvR), as validation sets it.
        param.analyse.i_mv_range = c.i_level >= 31 ? 512 : c.i_level >= 21 ? 256 : c.i_level >= 11 ? 128 : 64;
        // Runs after the level's default vector range is in place, so that a case can put its own
        // range over it.
        c.setup(param);
        reset(param);
        ovix_sps_init(h->sps, 0, &h->param);
        std::vector<uint8_t> before(sizeof(ovix_encoder));
        // A byte copy of the whole context, taken after the sequence set is built. Both sides of
        // the later memcmp come from the same object, so padding compares equal too. The sets are
        // held by pointer, so the comparison does not cover their contents.
        memcpy(before.data(), h.get(), before.size());
        ovix_validate_levels(h.get());
        EXPECT_EQ(warnings(), c.warnings);
        EXPECT_EQ(memcmp(before.data(), h.get(), before.size()), 0);  // changes nothing
    }
}

// ---- version SEI ----------------------------------------------------------------------------

const uint8_t product_uuid[16] = {0x0f, 0xca, 0x74, 0xd3, 0x7f, 0x81, 0x4f, 0x33,
                                  0x94, 0x13, 0xb5, 0x10, 0xec, 0x56, 0xa1, 0x0b};
// Spelled out here and not taken from the encoder, so any change to the message fails these tests
// until this text is changed along with it.
const std::string version_prefix =
    "ovix - core 1 r1 - H.264/MPEG-4 AVC codec - Copyright (C) 2025 the ovix developers - "
    "https://ovix.example.org/ - options: ";

struct Sei {
    int i_type = -1;
    // The single bytes are kept beside their sum, because a wrong split could still add up to the
    // right size.
    std::vector<int> size_bytes;
    int i_size = 0;
    std::vector<uint8_t> uuid;
    std::string text;
    bool b_terminated = false;
    bool b_trailing_ok = false;
};

Sei parse_sei(Reader r) {
    Sei sei;
    sei.i_type = (int)r.u(8);
    // A byte of 255 says that another one follows, so a size that is a multiple of 255 ends in a 0
    // byte: 510 is 255, 255, 0. Past the end the reader returns 0, which ends the loop as well.
    for (int byte = 255; byte == 255;) {
        byte = (int)r.u(8);
        sei.size_bytes.push_back(byte);
        sei.i_size += byte;
    }
    for (int i = 0; i < 16; i++)
        sei.uuid.push_back((uint8_t)r.u(8));
    // The size counts the 16 identifier bytes, so the text starts at 16. The last byte is the
    // terminator and goes to its flag, not into the text.
    for (int i = 16; i < sei.i_size; i++) {
        char ch = (char)r.u(8);
        if (i == sei.i_size - 1)
            sei.b_terminated = ch == 0;
        else
            sei.text += ch;
    }
    sei.b_trailing_ok = r.trailing_bits();
    return sei;
}

std::string option_line(const ovix_param &param) {
    // The string is allocated by the library and goes back through ovix_free once its text is
    // copied. The result is not checked for null, so this is called only while allocations
    // succeed.
    char *opts = ovix_param2string(&param, 0);
    std::string s = opts;
    ovix_free(opts);
    return s;
}

TEST_F(Encoder, VersionSeiPayload) {
    Bits b;
    bs_write(&b.s, 8, 0x42);  // the SEI goes after what the writer holds
    ovix_sei_version_write(h.get(), &b.s);
    Reader r = b.reader();
    // Moves r past the leading byte; parse_sei then gets a copy that starts at bit 8.
    EXPECT_EQ(r.u(8), 0x42u);
    Sei sei = parse_sei(r);
    EXPECT_EQ(sei.i_type, 5);
    EXPECT_EQ(sei.uuid, std::vector<uint8_t>(product_uuid, product_uuid + 16));
    const std::string want = version_prefix + option_line(h->param);
    EXPECT_EQ(sei.text, want);
    // Identifier, text and terminator: the terminating zero is part of the payload size.
    EXPECT_EQ(sei.i_size, 16 + (int)want.size() + 1);
    EXPECT_TRUE(sei.b_terminated);
    EXPECT_TRUE(sei.b_trailing_ok);
    EXPECT_TRUE(log.empty());
}

// The option line grows with the zones text, which moves the payload size across 255 steps.
TEST_F(Encoder, VersionSeiSizeCoding) {
    const int i_fixed = 16 + 1 + (int)version_prefix.size();
    // One character is enough to make the zones entry appear in the option line. Taking it off
    // again below gives the size the payload has around an empty zones text, to which each further
    // character adds one byte.
    std::string zones = "z";
    h->param.rc.psz_zones = &zones[0];
    const int i_base = i_fixed + (int)option_line(h->param).size() - 1;
    const struct {
        int i_size;
        std::vector<int> bytes;
    } cases[] = {
        {509, {255, 254}},      {510, {255, 255, 0}},      {511, {255, 255, 1}},
        {764, {255, 255, 254}}, {765, {255, 255, 255, 0}}, {1020, {255, 255, 255, 255, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.i_size);
        // Guards the length computed next: if the fixed text grew past the case's size, the
        // difference would be negative and become a huge count.
        ASSERT_GT(c.i_size, i_base);
        zones.assign(c.i_size - i_base, 'z');
        // Assigning a longer text can move the string's storage, so the pointer is taken anew for
        // every case.
        h->param.rc.psz_zones = &zones[0];
        Bits b;
        ovix_sei_version_write(h.get(), &b.s);
        Sei sei = parse_sei(b.reader());
        EXPECT_EQ(sei.size_bytes, c.bytes);
        EXPECT_EQ(sei.i_size, c.i_size);
        EXPECT_EQ(sei.text, version_prefix + option_line(h->param));
        EXPECT_TRUE(sei.b_terminated);
        EXPECT_TRUE(sei.b_trailing_ok);
    }
}

// Without memory for the option line or for the text the SEI still carries the version text.
TEST_F(Encoder, VersionSeiWithoutMemory) {
    for (int i_fail = 0; i_fail < 2; i_fail++) {
        SCOPED_TRACE(i_fail ? "text block" : "option line");
        Bits b;
        g_alloc_count = 0;
        // The index of the allocation that fails: 0 is the option line and 1 the block for the
        // whole text.
        g_alloc_fail_at = i_fail;
        ovix_sei_version_write(h.get(), &b.s);
        // Both requests are made in either round, so a failed option line does not stop the writer
        // from asking for the text block.
        EXPECT_EQ(g_alloc_count, 2);
        g_alloc_count = -1;
        Sei sei = parse_sei(b.reader());
        // The options are missing in both rounds, even when only the second allocation failed, and
        // the message ends after the prefix with its terminator and trailing bits intact.
        EXPECT_EQ(sei.text, version_prefix);
        EXPECT_EQ(sei.uuid, std::vector<uint8_t>(product_uuid, product_uuid + 16));
        EXPECT_TRUE(sei.b_terminated);
        EXPECT_TRUE(sei.b_trailing_ok);
    }
}

// Near the end of the buffer the SEI bytes are dropped by the writer's guard, never written past it.
TEST_F(Encoder, VersionSeiStaysInsideASmallBuffer) {
    // Far shorter than the message, so the writer reaches its end in the middle of the text.
    std::vector<uint8_t> buf(64);
    bs_writer s;
    bs_init(&s, buf.data(), (int)buf.size());
    ovix_sei_version_write(h.get(), &s);
    EXPECT_LE(s.p, s.p_end);
    EXPECT_EQ(buf[0], 5);
    // One type byte and two size bytes come first, the payload being at least 255 bytes long, so
    // the identifier starts at index 3. What fits must still be correct.
    EXPECT_EQ(memcmp(&buf[3], product_uuid, 16), 0);
}

// Encoder open's order: sequence set, picture set, then the level check, all on one context.
TEST_F(Encoder, HeadersOfOneContext) {
    ovix_param param = base_param();
    param.i_cqm_preset = OVIX_CQM_CUSTOM;
    // Position 0 is the same in raster, transposed and zig-zag order, so this weight can be looked
    // up at the end without converting anything.
    param.cqm_4iy[0] = 9;
    reset(param);
    ovix_sps_init(h->sps, h->param.i_sps_id, &h->param);
    ovix_pps_init(h->pps, h->param.i_sps_id, &h->param, h->sps);
    ovix_validate_levels(h.get());
    EXPECT_TRUE(log.empty());
    // The set points into the context's own copy of the parameters, not into the local param that
    // reset() copied from.
    EXPECT_EQ(h->pps->scaling_list[CQM_4IY], h->param.cqm_4iy);

    bs_writer &s = h->out.bs;
    std::vector<uint8_t> buf(1000);
    bs_init(&s, buf.data(), (int)buf.size());
    ovix_sps_write(&s, h->sps);
    const int i_sps_end = bs_pos(&s);
    ovix_pps_write(&s, h->pps);
    const int i_pps_end = bs_pos(&s);
    // The second set starts where the first one ends. Both ends have to be on byte boundaries, or
    // the alignment check of the second parse would be meaningless.
    EXPECT_EQ(i_sps_end % 8, 0);
    EXPECT_EQ(i_pps_end % 8, 0);
    EXPECT_TRUE(parse_sps(Reader(buf.data(), i_sps_end)).b_trailing_ok);
    Reader r(buf.data(), i_pps_end);
    // The reader keeps the buffer's start and skips ahead, so its end is still counted from the
    // first byte, as bs_pos does.
    r.i_pos = i_sps_end;
    ParsedPps p = parse_pps(r);
    EXPECT_TRUE(p.b_trailing_ok);
    EXPECT_EQ(p.lists[0].zz[0], 9);
}

}  // namespace
