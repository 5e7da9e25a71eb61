// Parameter sets, scaling lists, level limits and the version SEI.
#include "encoder/set.h"

#include <algorithm>
#include <cmath>
#include <string>

const ovix_level ovix_levels[] = {
    {10, 1485, 99, 152064, 64, 175, 64, 64, 0, 0, 0, 1},
    {11, 3000, 396, 345600, 192, 500, 128, 64, 0, 0, 0, 1},
    {12, 6000, 396, 912384, 384, 1000, 128, 64, 0, 0, 0, 1},
    {13, 11880, 396, 912384, 768, 2000, 128, 64, 0, 0, 0, 1},
    {20, 11880, 396, 912384, 2000, 2000, 128, 64, 0, 0, 0, 1},
    {21, 19800, 792, 1824768, 4000, 4000, 256, 64, 0, 0, 0, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, 256, 64, 0, 0, 0, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, 256, 32, 22, 0, 1, 0},
    {31, 108000, 3600, 6912000, 14000, 14000, 512, 16, 60, 1, 1, 0},
    {32, 216000, 5120, 7864320, 20000, 20000, 512, 16, 60, 1, 1, 0},
    {40, 245760, 8192, 12582912, 20000, 25000, 512, 16, 60, 1, 1, 0},
    {41, 245760, 8192, 12582912, 50000, 62500, 512, 16, 24, 1, 1, 0},
    {42, 522240, 8704, 13369344, 50000, 62500, 512, 16, 24, 1, 1, 1},
    {50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 1, 1, 1},
    {51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

// The sample aspect ratios of H.264 Table E-1 with aspect_ratio_idc 1 to 13, ended by a zero row.
const struct {
    int i_idc, i_width, i_height;
} sar[] = {
    {1, 1, 1},   {2, 12, 11}, {3, 10, 11},  {4, 16, 11},  {5, 40, 33},  {6, 24, 11},   {7, 20, 11},
    {8, 32, 11}, {9, 80, 33}, {10, 18, 11}, {11, 15, 11}, {12, 64, 33}, {13, 160, 99}, {0, 0, 0},
};

constexpr int version_build = 1;
constexpr char version_revision[] = " r1";
constexpr char version_notice[] = "Copyright (C) 2025 the ovix developers";
constexpr char version_address[] = "https://ovix.example.org/";
constexpr char version_format[] = "ovix - core %d%s - H.264/MPEG-4 AVC codec - %s - %s - options: %s";
// The text block holds the option line and 200 bytes more: enough for the fixed part, the build
// number's digits and the terminating zero.
constexpr size_t version_fixed_size =
    sizeof(version_format) + sizeof(version_revision) + sizeof(version_notice) + sizeof(version_address) + 10;
static_assert(version_fixed_size <= 200, "version text too long");

const uint8_t version_uuid[16] = {0x0f, 0xca, 0x74, 0xd3, 0x7f, 0x81, 0x4f, 0x33,
                                  0x94, 0x13, 0xb5, 0x10, 0xec, 0x56, 0xa1, 0x0b};

void transpose(uint8_t *buf, int n) {
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            uint8_t t = buf[i * n + j];
            buf[i * n + j] = buf[j * n + i];
            buf[j * n + i] = t;
        }
}

void scaling_list_write(bs_writer *s, const ovix_pps *pps, int i_list) {
    const int n = i_list < CQM_8IY ? 16 : 64;
    const uint8_t *zigzag = i_list < CQM_8IY ? ovix_zigzag_scan4[0] : ovix_zigzag_scan8[0];
    const uint8_t *list = pps->scaling_list[i_list];
    const uint8_t *def_list = i_list == CQM_4IC   ? pps->scaling_list[CQM_4IY]
                              : i_list == CQM_4PC ? pps->scaling_list[CQM_4PY]
                                                  : ovix_cqm_jvt[i_list];
    if (!memcmp(list, def_list, n)) {
        bs_write_bit(s, 0);
        return;
    }
    bs_write_bit(s, 1);
    if (!memcmp(list, ovix_cqm_jvt[i_list], n)) {
        // A first next scale of 0 selects the default list.
        bs_write_se(s, -8);
        return;
    }
    // Weights in the standard's zig-zag order. A trailing run of equal weights is cut when its zero
    // deltas would cost no less than the code that ends the list (the decoder repeats the last weight).
    const auto weight = [&](int j) { return list[zigzag[j]]; };
    int i_end = n;
    if (weight(n - 1) == weight(n - 2)) {
        int u = n - 1;
        while (u > 1 && weight(u - 2) == weight(n - 1))
            u--;
        if (n - u >= bs_size_se((int8_t)-weight(u)))
            i_end = u;
    }
    for (int j = 0; j < i_end; j++)
        bs_write_se(s, (int8_t)(weight(j) - (j ? weight(j - 1) : 8)));
    if (i_end < n)
        bs_write_se(s, (int8_t)-weight(i_end));
}

// The picture in macroblocks as the sequence set codes it: whole macroblock pairs when interlaced.
void picture_mbs(const ovix_param *p, int *pi_width, int *pi_height) {
    *pi_width = p->i_width / 16 + (p->i_width % 16 != 0);
    *pi_height = p->i_height / 16 + (p->i_height % 16 != 0);
    if (p->b_interlaced)
        *pi_height = (*pi_height + 1) & ~1;
}

// Frames a decoder holds back for reordering: one B-frame, or two with the pyramid.
int reorder_frames(const ovix_param *p) {
    return p->b_bframe_pyramid ? 2 : p->i_bframe > 0 ? 1 : 0;
}

// The frames the decoded picture buffer holds: the references, and at least the frames that
// B-frames keep as references around them.
int dpb_frames(const ovix_param *p) {
    return ovix_clip3(p->i_frame_reference, reorder_frames(p) + 1, 16);
}

// What a stream asks of a level.
struct level_use {
    int i_mb_width, i_mb_height;
    int b_interlaced;
    int i_dpb_frames;
    int b_direct8x8_inference;
    int i_vbv_max_bitrate, i_vbv_buffer_size;  // kbit/s, kbit
    int i_bitrate;                             // average, kbit/s
};

// "4.1" for level_idc 41.
std::string level_name(const ovix_level *l) {
    return std::to_string(l->level_idc / 10) + "." + std::to_string(l->level_idc % 10);
}

// The limits of a level that a stream exceeds.
enum {
    EXCEEDS_FRAME_SIZE = 1 << 0,
    EXCEEDS_DPB = 1 << 1,
    EXCEEDS_VBV_RATE = 1 << 2,
    EXCEEDS_VBV_BUFFER = 1 << 3,
    EXCEEDS_MV_RANGE = 1 << 4,
    EXCEEDS_MB_RATE = 1 << 5,
    EXCEEDS_DIRECT8x8 = 1 << 6,
    EXCEEDS_BITRATE = 1 << 7,
    EXCEEDS_FIELD = 1 << 8,
};

// What the caller fixed, which only another level can hold: the picture, its rate, the VBV, the
// average rate and field coding.
constexpr int kExceedsFixed =
    EXCEEDS_FRAME_SIZE | EXCEEDS_MB_RATE | EXCEEDS_VBV_RATE | EXCEEDS_VBV_BUFFER | EXCEEDS_BITRATE | EXCEEDS_FIELD;

// The limits of level l that the stream exceeds; those in warn are logged as well.
int level_excess(ovix_encoder *h, const ovix_level *l, const level_use &u, int warn) {
    const ovix_param &p = h->param;
    int excess = 0;
    const auto exceeds = [&](bool b, int limit) {
        if (b)
            excess |= limit;
        return b && (warn & limit);
    };
    // In 64 bits: validation reaches here before any picture of the configured size is made.
    const int64_t w = u.i_mb_width, hgt = u.i_mb_height, mbs = w * hgt;
    if (exceeds(mbs > l->frame_size || w * w > 8 * l->frame_size || hgt * hgt > 8 * l->frame_size,
                EXCEEDS_FRAME_SIZE))
        ovix_log(h, OVIX_LOG_WARNING, "frame MB size (%dx%d) > level limit (%d)\n", u.i_mb_width, u.i_mb_height,
                 l->frame_size);

    const double dpb = 384.0 * u.i_dpb_frames * (double)mbs;
    if (exceeds(dpb > l->dpb, EXCEEDS_DPB))
        ovix_log(h, OVIX_LOG_WARNING, "DPB size (%.0f) > level limit (%d)\n", dpb, l->dpb);

    if (exceeds(u.i_vbv_max_bitrate > l->bitrate, EXCEEDS_VBV_RATE))
        ovix_log(h, OVIX_LOG_WARNING, "VBV bitrate (%d) > level limit (%d)\n", u.i_vbv_max_bitrate, l->bitrate);
    if (exceeds(u.i_vbv_buffer_size > l->cpb, EXCEEDS_VBV_BUFFER))
        ovix_log(h, OVIX_LOG_WARNING, "VBV buffer (%d) > level limit (%d)\n", u.i_vbv_buffer_size, l->cpb);
    if (exceeds(u.i_bitrate > l->bitrate, EXCEEDS_BITRATE))
        ovix_log(h, OVIX_LOG_WARNING, "bitrate (%d) > level limit (%d)\n", u.i_bitrate, l->bitrate);
    if (exceeds(p.analyse.i_mv_range > l->mv_range, EXCEEDS_MV_RANGE))
        ovix_log(h, OVIX_LOG_WARNING, "MV range (%d) > level limit (%d)\n", p.analyse.i_mv_range, l->mv_range);

    if (p.i_fps_den > 0) {
        const double rate = std::trunc((double)mbs * p.i_fps_num / p.i_fps_den);
        if (exceeds(rate > l->mbps, EXCEEDS_MB_RATE))
            ovix_log(h, OVIX_LOG_WARNING, "MB rate (%.0f) > level limit (%d)\n", rate, l->mbps);
    }

    if (exceeds(u.b_direct8x8_inference < l->direct8x8, EXCEEDS_DIRECT8x8))
        ovix_log(h, OVIX_LOG_WARNING, "direct 8x8 inference (0) < level requirement (1)\n");
    if (exceeds(u.b_interlaced && l->frame_only, EXCEEDS_FIELD))
        ovix_log(h, OVIX_LOG_WARNING, "interlaced coding is not allowed at level %s\n", level_name(l).c_str());
    return excess;
}

// The rate of the VBV that rate control runs, 0 for none: it runs only with a buffer and never at
// constant QP, at the average rate when no maximum is given, and not with a maximum below the
// average (which it ignores).
int vbv_rate(const ovix_param *p) {
    if (p->rc.i_rc_method == OVIX_RC_CQP || p->rc.i_vbv_buffer_size <= 0)
        return 0;
    const int maxrate = p->rc.i_vbv_max_bitrate > 0 ? p->rc.i_vbv_max_bitrate : p->rc.i_bitrate;
    return maxrate > 0 && maxrate >= p->rc.i_bitrate ? maxrate : 0;
}

// The average rate of ABR where no VBV bounds it; CRF and constant QP set none.
int average_bitrate(const ovix_param *p) {
    return p->rc.i_rc_method == OVIX_RC_ABR && !vbv_rate(p) ? p->rc.i_bitrate : 0;
}

// The picture, the VBV and the average rate that the caller fixed.
level_use fixed_use(const ovix_param *p) {
    level_use u{0, 0, p->b_interlaced, 0, 1, vbv_rate(p), 0, average_bitrate(p)};
    picture_mbs(p, &u.i_mb_width, &u.i_mb_height);
    if (u.i_vbv_max_bitrate)
        u.i_vbv_buffer_size = p->rc.i_vbv_buffer_size;
    return u;
}

// The lowest level from `from` up that holds what the caller fixed, or the end row.
const ovix_level *lowest_holding(ovix_encoder *h, const ovix_level *from, const level_use &u) {
    while (from->level_idc && (level_excess(h, from, u, 0) & kExceedsFixed))
        from++;
    return from;
}

}  // namespace

void ovix_sps_init(ovix_sps *sps, int i_id, const ovix_param *param) {
    sps->i_id = i_id;

    sps->b_qpprime_y_zero_transform_bypass =
        param->rc.i_rc_method == OVIX_RC_CQP && param->rc.i_qp_constant == 0;
    if (sps->b_qpprime_y_zero_transform_bypass)
        sps->i_profile_idc = 244;
    else if (param->analyse.b_transform_8x8 || param->i_cqm_preset != OVIX_CQM_FLAT)
        sps->i_profile_idc = 100;
    else if (param->b_cabac || param->i_bframe > 0 || param->b_interlaced)
        sps->i_profile_idc = 77;  // Baseline forbids B slices and field coding
    else
        sps->i_profile_idc = 66;
    sps->i_level_idc = param->i_level_idc;
    sps->b_constraint_set0 = sps->i_profile_idc == 66;
    sps->b_constraint_set1 = sps->i_profile_idc <= 77;
    sps->b_constraint_set2 = 0;

    // The standard allows at most 16 bits for the order count's low part (frame_num and the
    // order count wrap): long key-frame intervals stop at 15 and 16.
    int k = 4;
    while (k < 14 && (1 << k) <= param->i_keyint_max)
        k++;
    sps->i_log2_max_frame_num = k + 1;
    sps->i_poc_type = 0;
    sps->i_log2_max_poc_lsb = sps->i_log2_max_frame_num + 1;

    sps->i_num_reorder_frames = reorder_frames(param);
    sps->i_num_ref_frames = dpb_frames(param);
    sps->b_gaps_in_frame_num_value_allowed = 0;

    picture_mbs(param, &sps->i_mb_width, &sps->i_mb_height);
    sps->b_frame_mbs_only = !param->b_interlaced;
    sps->b_mb_adaptive_frame_field = param->b_interlaced;
    sps->b_direct8x8_inference = param->analyse.i_direct_8x8_inference || param->b_interlaced ||
                                 !(param->analyse.inter & OVIX_ANALYSE_P4X4);

    sps->crop.i_left = 0;
    sps->crop.i_top = 0;
    sps->crop.i_right = 16 * sps->i_mb_width - param->i_width;
    sps->crop.i_bottom = (16 * sps->i_mb_height - param->i_height) >> param->b_interlaced;
    sps->b_crop = sps->crop.i_right || sps->crop.i_bottom;

    sps->b_vui = 1;
    sps->b_aspect_ratio_info_present = param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0;
    if (sps->b_aspect_ratio_info_present) {
        sps->i_sar_width = param->vui.i_sar_width;
        sps->i_sar_height = param->vui.i_sar_height;
    }
    sps->b_overscan_info_present = param->vui.i_overscan != 0;
    if (sps->b_overscan_info_present)
        sps->b_overscan_info = param->vui.i_overscan == 2;

    sps->i_vidformat = param->vui.i_vidformat > 5 ? 5 : param->vui.i_vidformat;
    sps->b_fullrange = param->vui.b_fullrange != 0;
    sps->i_colorprim = param->vui.i_colorprim >= 10 ? 2 : param->vui.i_colorprim;
    sps->i_transfer = param->vui.i_transfer >= 12 ? 2 : param->vui.i_transfer;
    sps->i_colmatrix = param->vui.i_colmatrix >= 10 ? 2 : param->vui.i_colmatrix;
    sps->b_color_description_present = sps->i_colorprim != 2 || sps->i_transfer != 2 || sps->i_colmatrix != 2;
    sps->b_signal_type_present =
        sps->i_vidformat != 5 || sps->b_fullrange || sps->b_color_description_present;

    sps->b_chroma_loc_info_present = param->vui.i_chroma_loc != 0;
    if (sps->b_chroma_loc_info_present) {
        sps->i_chroma_loc_top = param->vui.i_chroma_loc;
        sps->i_chroma_loc_bottom = param->vui.i_chroma_loc;
    }

    sps->b_timing_info_present = param->i_fps_num > 0 && param->i_fps_den > 0;
    if (sps->b_timing_info_present) {
        sps->i_num_units_in_tick = (uint32_t)param->i_fps_den;
        sps->i_time_scale = 2u * (uint32_t)param->i_fps_num;
        sps->b_fixed_frame_rate = 1;
    }

    sps->b_bitstream_restriction = 1;
    sps->b_motion_vectors_over_pic_boundaries = 1;
    sps->i_max_bytes_per_pic_denom = 0;
    sps->i_max_bits_per_mb_denom = 0;
    sps->i_log2_max_mv_length_horizontal = sps->i_log2_max_mv_length_vertical =
        (int)(log(param->analyse.i_mv_range * 4 - 1) / log(2.0)) + 1;
    sps->i_max_dec_frame_buffering = sps->i_num_ref_frames;
}

void ovix_sps_write(bs_writer *s, const ovix_sps *sps) {
    bs_write(s, 8, sps->i_profile_idc);
    bs_write_bit(s, sps->b_constraint_set0);
    bs_write_bit(s, sps->b_constraint_set1);
    bs_write_bit(s, sps->b_constraint_set2);
    bs_write(s, 5, 0);
    bs_write(s, 8, sps->i_level_idc);
    bs_write_ue(s, sps->i_id);

    if (sps->i_profile_idc >= 100) {
        bs_write_ue(s, 1);  // chroma_format_idc: 4:2:0
        bs_write_ue(s, 0);  // bit_depth_luma_minus8
        bs_write_ue(s, 0);  // bit_depth_chroma_minus8
        bs_write_bit(s, sps->b_qpprime_y_zero_transform_bypass);
        bs_write_bit(s, 0);  // seq_scaling_matrix_present_flag
    }

    bs_write_ue(s, sps->i_log2_max_frame_num - 4);
    bs_write_ue(s, sps->i_poc_type);
    if (sps->i_poc_type == 0) {
        bs_write_ue(s, sps->i_log2_max_poc_lsb - 4);
    } else if (sps->i_poc_type == 1) {
        bs_write_bit(s, sps->b_delta_pic_order_always_zero);
        bs_write_se(s, sps->i_offset_for_non_ref_pic);
        bs_write_se(s, sps->i_offset_for_top_to_bottom_field);
        bs_write_ue(s, sps->i_num_ref_frames_in_poc_cycle);
        for (int i = 0; i < sps->i_num_ref_frames_in_poc_cycle; i++)
            bs_write_se(s, sps->i_offset_for_ref_frame[i]);
    }
    bs_write_ue(s, sps->i_num_ref_frames);
    bs_write_bit(s, sps->b_gaps_in_frame_num_value_allowed);
    bs_write_ue(s, sps->i_mb_width - 1);
    bs_write_ue(s, (sps->b_frame_mbs_only ? sps->i_mb_height : sps->i_mb_height / 2) - 1);
    bs_write_bit(s, sps->b_frame_mbs_only);
    if (!sps->b_frame_mbs_only)
        bs_write_bit(s, sps->b_mb_adaptive_frame_field);
    bs_write_bit(s, sps->b_direct8x8_inference);

    bs_write_bit(s, sps->b_crop);
    if (sps->b_crop) {
        bs_write_ue(s, sps->crop.i_left / 2);
        bs_write_ue(s, sps->crop.i_right / 2);
        bs_write_ue(s, sps->crop.i_top / 2);
        bs_write_ue(s, sps->crop.i_bottom / 2);
    }

    bs_write_bit(s, sps->b_vui);
    if (sps->b_vui) {
        bs_write_bit(s, sps->b_aspect_ratio_info_present);
        if (sps->b_aspect_ratio_info_present) {
            int i = 0;
            while (sar[i].i_idc &&
                   !(sar[i].i_width == sps->i_sar_width && sar[i].i_height == sps->i_sar_height))
                i++;
            if (sar[i].i_idc) {
                bs_write(s, 8, sar[i].i_idc);
            } else {
                bs_write(s, 8, 255);  // Extended_SAR
                bs_write(s, 16, sps->i_sar_width);
                bs_write(s, 16, sps->i_sar_height);
            }
        }

        bs_write_bit(s, sps->b_overscan_info_present);
        if (sps->b_overscan_info_present)
            bs_write_bit(s, sps->b_overscan_info);

        bs_write_bit(s, sps->b_signal_type_present);
        if (sps->b_signal_type_present) {
            bs_write(s, 3, sps->i_vidformat);
            bs_write_bit(s, sps->b_fullrange);
            bs_write_bit(s, sps->b_color_description_present);
            if (sps->b_color_description_present) {
                bs_write(s, 8, sps->i_colorprim);
                bs_write(s, 8, sps->i_transfer);
                bs_write(s, 8, sps->i_colmatrix);
            }
        }

        bs_write_bit(s, sps->b_chroma_loc_info_present);
        if (sps->b_chroma_loc_info_present) {
            bs_write_ue(s, sps->i_chroma_loc_top);
            bs_write_ue(s, sps->i_chroma_loc_bottom);
        }

        bs_write_bit(s, sps->b_timing_info_present);
        if (sps->b_timing_info_present) {
            bs_write(s, 32, sps->i_num_units_in_tick);
            bs_write(s, 32, sps->i_time_scale);
            bs_write_bit(s, sps->b_fixed_frame_rate);
        }

        bs_write_bit(s, 0);  // nal_hrd_parameters_present_flag
        bs_write_bit(s, 0);  // vcl_hrd_parameters_present_flag
        bs_write_bit(s, 0);  // pic_struct_present_flag

        bs_write_bit(s, sps->b_bitstream_restriction);
        if (sps->b_bitstream_restriction) {
            bs_write_bit(s, sps->b_motion_vectors_over_pic_boundaries);
            bs_write_ue(s, sps->i_max_bytes_per_pic_denom);
            bs_write_ue(s, sps->i_max_bits_per_mb_denom);
            bs_write_ue(s, sps->i_log2_max_mv_length_horizontal);
            bs_write_ue(s, sps->i_log2_max_mv_length_vertical);
            bs_write_ue(s, sps->i_num_reorder_frames);
            bs_write_ue(s, sps->i_max_dec_frame_buffering);
        }
    }

    bs_trailing_bits(s);
}

void ovix_pps_init(ovix_pps *pps, int i_id, ovix_param *param, const ovix_sps *sps) {
    pps->i_id = i_id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = param->b_cabac;

    pps->b_pic_order = 0;
    pps->i_num_slice_groups = 1;

    pps->i_num_ref_idx_l0_active = 1;
    pps->i_num_ref_idx_l1_active = 1;

    pps->b_weighted_pred = 0;
    pps->i_weighted_bipred_idc = param->analyse.b_weighted_bipred ? 2 : 0;

    pps->i_pic_init_qp = param->rc.i_rc_method == OVIX_RC_ABR ? 26 : param->rc.i_qp_constant;
    pps->i_pic_init_qs = 26;

    pps->i_chroma_qp_index_offset = param->analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control = 1;
    pps->b_constrained_intra_pred = 0;
    pps->b_redundant_pic_cnt = 0;

    pps->b_transform_8x8_mode = param->analyse.b_transform_8x8 != 0;

    pps->i_cqm_preset = param->i_cqm_preset;
    switch (pps->i_cqm_preset) {
        case OVIX_CQM_FLAT:
            for (int i = 0; i < 6; i++)
                pps->scaling_list[i] = ovix_cqm_flat16;
            break;
        case OVIX_CQM_JVT:
            for (int i = 0; i < 6; i++)
                pps->scaling_list[i] = ovix_cqm_jvt[i];
            break;
        case OVIX_CQM_CUSTOM: {
            // The quantiser tables and the list writer read the coefficient layout.
            uint8_t *const lists[6] = {param->cqm_4iy, param->cqm_4py, param->cqm_4ic,
                                       param->cqm_4pc, param->cqm_8iy, param->cqm_8py};
            for (int i = 0; i < 6; i++) {
                const int n = i < CQM_8IY ? 4 : 8;
                transpose(lists[i], n);
                pps->scaling_list[i] = lists[i];
                if (memchr(lists[i], 0, n * n))
                    pps->scaling_list[i] = ovix_cqm_jvt[i];
            }
            break;
        }
    }
}

void ovix_pps_write(bs_writer *s, const ovix_pps *pps) {
    bs_write_ue(s, pps->i_id);
    bs_write_ue(s, pps->i_sps_id);

    bs_write_bit(s, pps->b_cabac);
    bs_write_bit(s, pps->b_pic_order);
    bs_write_ue(s, pps->i_num_slice_groups - 1);

    bs_write_ue(s, pps->i_num_ref_idx_l0_active - 1);
    bs_write_ue(s, pps->i_num_ref_idx_l1_active - 1);
    bs_write_bit(s, pps->b_weighted_pred);
    bs_write(s, 2, pps->i_weighted_bipred_idc);

    bs_write_se(s, pps->i_pic_init_qp - 26);
    bs_write_se(s, pps->i_pic_init_qs - 26);
    bs_write_se(s, pps->i_chroma_qp_index_offset);

    bs_write_bit(s, pps->b_deblocking_filter_control);
    bs_write_bit(s, pps->b_constrained_intra_pred);
    bs_write_bit(s, pps->b_redundant_pic_cnt);

    if (pps->b_transform_8x8_mode || pps->i_cqm_preset != OVIX_CQM_FLAT) {
        bs_write_bit(s, pps->b_transform_8x8_mode);
        bs_write_bit(s, pps->i_cqm_preset != OVIX_CQM_FLAT);
        if (pps->i_cqm_preset != OVIX_CQM_FLAT) {
            // The standard's list order; each absent Cr list falls back to its Cb list.
            scaling_list_write(s, pps, CQM_4IY);
            scaling_list_write(s, pps, CQM_4IC);
            bs_write_bit(s, 0);
            scaling_list_write(s, pps, CQM_4PY);
            scaling_list_write(s, pps, CQM_4PC);
            bs_write_bit(s, 0);
            if (pps->b_transform_8x8_mode) {
                scaling_list_write(s, pps, CQM_8IY);
                scaling_list_write(s, pps, CQM_8PY);
            }
        }
        bs_write_se(s, pps->i_chroma_qp_index_offset);
    }

    bs_trailing_bits(s);
}

const ovix_level *ovix_level_row(int i_level_idc) {
    const ovix_level *l = ovix_levels;
    while (l->level_idc && l->level_idc != i_level_idc)
        l++;
    return l;
}

void ovix_validate_levels(ovix_encoder *h) {
    const ovix_level *l = ovix_level_row(h->param.i_level_idc);
    const ovix_sps *sps = h->sps;
    level_excess(h, l,
                 {sps->i_mb_width, sps->i_mb_height, !sps->b_frame_mbs_only, sps->i_num_ref_frames,
                  sps->b_direct8x8_inference, h->param.rc.i_vbv_max_bitrate, h->param.rc.i_vbv_buffer_size,
                  average_bitrate(&h->param)},
                 ~0);
}

const ovix_level *ovix_level_for_stream(ovix_encoder *h, const ovix_level *l) {
    ovix_param *p = &h->param;
    const level_use u = fixed_use(p);
    if (!(level_excess(h, l, u, 0) & kExceedsFixed))
        return l;
    // Field coding is allowed in a band of levels only; above it, the lowest level of the band
    // that holds the stream is the one closest to the configured level.
    const ovix_level *band = ovix_levels;
    while (band->frame_only)
        band++;
    const ovix_level *to = lowest_holding(h, u.b_interlaced && l > band ? band : l, u);
    if (!to->level_idc && u.b_interlaced) {
        // The picture, its rate or its bit rate is too much for every level that allows field
        // coding. Interlacing is a coding tool here, the pictures are the same without it: the
        // level, the caller's promise to its decoders, comes first.
        const ovix_level *top = band;
        while (!top[1].frame_only)
            top++;
        level_excess(h, top, u, kExceedsFixed & ~EXCEEDS_FIELD);
        ovix_log(h, OVIX_LOG_WARNING,
                 "interlaced coding needs a level from %s to %s and none holds the stream: coding progressive\n",
                 level_name(band).c_str(), level_name(top).c_str());
        p->b_interlaced = 0;
        return ovix_level_for_stream(h, l);
    }
    if (!to->level_idc)
        return l;  // no level holds it: the check after the parameter sets says what it breaks
    level_excess(h, l, u, kExceedsFixed);
    ovix_log(h, OVIX_LOG_WARNING, "level %s cannot hold the stream: signalling level %s\n", level_name(l).c_str(),
             level_name(to).c_str());
    p->i_level_idc = to->level_idc;
    return to;
}

void ovix_level_fit_dpb(ovix_encoder *h, const ovix_level *l) {
    ovix_param *p = &h->param;
    const level_use u = fixed_use(p);
    if (level_excess(h, l, u, 0) & EXCEEDS_FRAME_SIZE)
        return;  // a picture that no level holds: nothing fits
    const int i_frames = std::min(l->dpb / (384 * u.i_mb_width * u.i_mb_height), 16);
    if (p->b_bframe_pyramid && reorder_frames(p) + 1 > i_frames) {
        ovix_log(h, OVIX_LOG_WARNING, "level %s holds %d frames of this size: no B-pyramid, which needs 3\n",
                 level_name(l).c_str(), i_frames);
        p->b_bframe_pyramid = 0;
    }
    if (p->i_frame_reference > i_frames) {
        ovix_log(h, OVIX_LOG_WARNING, "level %s holds %d frames of this size: using %d references instead of %d\n",
                 level_name(l).c_str(), i_frames, i_frames, p->i_frame_reference);
        p->i_frame_reference = i_frames;
    }
}

void ovix_sei_version_write(ovix_encoder *h, bs_writer *s) {
    // Without memory the SEI still names the encoder, only without its options.
    char *opts = ovix_param2string(&h->param, 0);
    const char *psz_opts = opts ? opts : "";
    size_t i_cap = strlen(psz_opts) + 200;
    char *block = (char *)ovix_malloc((int)i_cap);
    char fallback[200];
    char *text = block;
    if (!block) {
        text = fallback;
        i_cap = sizeof(fallback);
        psz_opts = "";
    }
    snprintf(text, i_cap, version_format, version_build, version_revision, version_notice, version_address,
             psz_opts);
    const int len = (int)strlen(text);

    bs_write(s, 8, 5);  // payloadType: user_data_unregistered
    int i_size = 16 + len + 1;
    for (; i_size >= 255; i_size -= 255)
        bs_write(s, 8, 255);
    bs_write(s, 8, i_size);

    for (int i = 0; i < 16; i++)
        bs_write(s, 8, version_uuid[i]);
    for (int i = 0; i <= len; i++)
        bs_write(s, 8, (uint8_t)text[i]);

    bs_trailing_bits(s);

    ovix_free(block);
    ovix_free(opts);
}
