// The encoder context and what every file of the library needs.
#ifndef OVIX_COMMON_COMMON_H
#define OVIX_COMMON_COMMON_H

#include <pthread.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bs.h"
#include "common/cabac.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/deblock.h"
#include "common/macroblock.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "common/predict.h"
#include "common/quant.h"
#include "ovix.h"

#define QP_MAX 51
#define REF_MAX 16
#define BFRAME_MAX 16
#define ENC_STRIDE 16
#define REC_STRIDE 32

#define ALIGNED_16(decl) alignas(16) decl

template <typename T>
static inline T ovix_clip3(T v, T lo, T hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
static inline uint8_t ovix_clip_uint8(int v) {
    return (uint8_t)(v & ~255 ? (-v) >> 31 & 255 : v);
}
// Truncates toward zero and clips; NaN and infinities (the logarithm of a ratio of 0 or below)
// land on a bound instead of being an undefined conversion.
static inline int trunc_clip(double v, int lo, int hi) {
    return !(v > lo) ? lo : v > hi ? hi : (int)v;
}

struct ovix_encoder;
struct ovix_worker;
struct ovix_estimate_helpers;
struct ovix_frame;
struct ovix_ratecontrol;

// Library services.
void ovix_log(const ovix_encoder *h, int i_level, const char *psz_fmt, ...)
    __attribute__((format(printf, 3, 4)));
void *ovix_malloc(int i_size);
void *ovix_realloc(void *p, int i_size);
int64_t ovix_mdate(void);
void ovix_reduce_fraction(int *n, int *d);
char *ovix_slurp_file(const char *filename);

// Quantisation-matrix lists, the index of every quantiser table.
enum ovix_cqm_list { CQM_4IY = 0, CQM_4PY = 1, CQM_4IC = 2, CQM_4PC = 3, CQM_8IY = 4, CQM_8PY = 5 };

enum ovix_slice_type {
    SLICE_TYPE_P = 0,
    SLICE_TYPE_B = 1,
    SLICE_TYPE_I = 2,
    SLICE_TYPE_SP = 3,
    SLICE_TYPE_SI = 4
};

enum ovix_mb_type {
    I_4x4 = 0,
    I_8x8 = 1,
    I_16x16 = 2,
    I_PCM = 3,
    P_L0 = 4,
    P_8x8 = 5,
    P_SKIP = 6,
    B_DIRECT = 7,
    B_L0_L0 = 8,
    B_L0_L1 = 9,
    B_L0_BI = 10,
    B_L1_L0 = 11,
    B_L1_L1 = 12,
    B_L1_BI = 13,
    B_BI_L0 = 14,
    B_BI_L1 = 15,
    B_BI_BI = 16,
    B_8x8 = 17,
    B_SKIP = 18
};

enum ovix_mb_partition {
    PART_L0_4x4 = 0,
    PART_L0_8x4 = 1,
    PART_L0_4x8 = 2,
    PART_L0_8x8 = 3,
    PART_L1_4x4 = 4,
    PART_L1_8x4 = 5,
    PART_L1_4x8 = 6,
    PART_L1_8x8 = 7,
    PART_BI_4x4 = 8,
    PART_BI_8x4 = 9,
    PART_BI_4x8 = 10,
    PART_BI_8x8 = 11,
    PART_DIRECT_8x8 = 12,
    PART_8x8 = 13,
    PART_16x8 = 14,
    PART_8x16 = 15,
    PART_16x16 = 16
};

enum ovix_mb_neighbour { MB_LEFT = 0x1, MB_TOP = 0x2, MB_TOPRIGHT = 0x4, MB_TOPLEFT = 0x8 };

// Residual block categories (the H.264 ctxBlockCat).
enum ovix_residual_cat {
    RESIDUAL_LUMA_DC = 0,    // intra 16x16 DC, 16 levels
    RESIDUAL_LUMA_AC = 1,    // intra 16x16 AC, 15 levels
    RESIDUAL_LUMA_4x4 = 2,   // 16 levels
    RESIDUAL_CHROMA_DC = 3,  // 4 levels
    RESIDUAL_CHROMA_AC = 4,  // 15 levels
    RESIDUAL_LUMA_8x8 = 5    // 64 levels
};

struct ovix_sps {
    int i_id;
    int i_profile_idc;
    int i_level_idc;
    int b_constraint_set0;
    int b_constraint_set1;
    int b_constraint_set2;

    int i_log2_max_frame_num;
    int i_poc_type;
    int i_log2_max_poc_lsb;
    int b_delta_pic_order_always_zero;
    int i_offset_for_non_ref_pic;
    int i_offset_for_top_to_bottom_field;
    int i_num_ref_frames_in_poc_cycle;
    int i_offset_for_ref_frame[256];

    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;
    int i_mb_width;
    int i_mb_height;
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;

    int b_crop;
    struct {
        int i_left;
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    int b_vui;
    int b_aspect_ratio_info_present;
    int i_sar_width;
    int i_sar_height;
    int b_overscan_info_present;
    int b_overscan_info;
    int b_signal_type_present;
    int i_vidformat;
    int b_fullrange;
    int b_color_description_present;
    int i_colorprim;
    int i_transfer;
    int i_colmatrix;
    int b_chroma_loc_info_present;
    int i_chroma_loc_top;
    int i_chroma_loc_bottom;
    int b_timing_info_present;
    // Both fields are 32 bits without sign in the stream: twice any positive rate fits.
    uint32_t i_num_units_in_tick;
    uint32_t i_time_scale;
    int b_fixed_frame_rate;
    int b_bitstream_restriction;
    int b_motion_vectors_over_pic_boundaries;
    int i_max_bytes_per_pic_denom;
    int i_max_bits_per_mb_denom;
    int i_log2_max_mv_length_horizontal;
    int i_log2_max_mv_length_vertical;
    int i_num_reorder_frames;
    int i_max_dec_frame_buffering;

    int b_qpprime_y_zero_transform_bypass;
};

struct ovix_pps {
    int i_id;
    int i_sps_id;
    int b_cabac;
    int b_pic_order;
    int i_num_slice_groups;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;
    int b_weighted_pred;
    int i_weighted_bipred_idc;
    int i_pic_init_qp;
    int i_pic_init_qs;
    int i_chroma_qp_index_offset;
    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;
    int b_transform_8x8_mode;
    int i_cqm_preset;
    const uint8_t *scaling_list[6];  // in ovix_cqm_list order, transposed layout
};

struct ovix_slice_header {
    ovix_sps *sps;
    ovix_pps *pps;
    int i_type;
    int i_first_mb;
    int i_last_mb;
    int i_pps_id;
    int i_frame_num;
    int b_mbaff;
    int b_field_pic;
    int b_bottom_field;
    int i_idr_pic_id;
    int i_poc_lsb;
    int i_delta_poc_bottom;
    int i_delta_poc[2];
    int i_redundant_pic_cnt;
    int b_direct_spatial_mv_pred;
    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;
    int b_ref_pic_list_reordering_l0;
    int b_ref_pic_list_reordering_l1;
    struct {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];
    int i_cabac_init_idc;
    int i_qp;
    int i_qp_delta;
    int b_sp_for_switch;
    int i_qs_delta;
    int i_disable_deblocking_filter_idc;
    int i_alpha_c0_offset;  // twice the coded value
    int i_beta_offset;      // twice the coded value
};

struct ovix_frame_lists {
    ovix_frame *current[BFRAME_MAX + 3];
    ovix_frame *next[BFRAME_MAX + 3];
    ovix_frame *unused[292];  // the pool; the last slot stays null
    ovix_frame *last_nonb;
    ovix_frame *reference[REF_MAX + 2];
    int i_last_idr;
    int i_input;
    int i_output;   // frames handed out
    int b_started;  // a frame has gone into coding: the B-frame delay is over
    int i_max_dpb;
    int i_max_ref0;
    int i_max_ref1;
    int i_delay;
    int b_have_lowres;
    // Half-resolution planes that frames gave up (four a frame), for the next pictures.
    void *lowres_spare[292][4];
    int i_lowres_spare;
    // The frames carry block sums and the contexts exhaustive-search scratch: the configured method
    // or a zone's is exhaustive.
    int b_have_integral;
};

struct ovix_frame_stats {
    int i_hdr_bits;
    int i_itex_bits;
    int i_ptex_bits;
    int i_misc_bits;
    int i_mb_count[19];
    int i_mb_count_i;
    int i_mb_count_p;
    int i_mb_count_skip;
    int i_mb_count_8x8dct[2];
    int i_mb_partition[7];
    int i_mb_count_ref[32];
    int i_intra_cost;
    int i_inter_cost;
    int i_mbs_analysed;
    int i_direct_score[2];
};

// The statistics of the whole stream, summed as frames end.
struct ovix_stats {
    int i_slice_count[5];
    int64_t i_slice_size[5];
    double f_slice_qp[5];
    int64_t i_ssd_global[5];
    double f_psnr_average[5];
    double f_psnr_mean_y[5];
    double f_psnr_mean_u[5];
    double f_psnr_mean_v[5];
    double f_ssim_mean_y[5];
    int64_t i_mb_count[5][19];
    int64_t i_mb_count_8x8dct[2];
    int64_t i_mb_partition[2][7];
    int64_t i_mb_count_ref[2][32];
    int i_direct_score[2];
    int i_direct_frames[2];
};

// The neighbour cache of the current macroblock: 8 columns by 6 rows per grid.
struct ovix_mb_cache {
    int8_t intra4x4_pred_mode[48];
    uint8_t non_zero_count[48];
    int8_t ref[2][48];
    ALIGNED_16(int16_t mv[2][48][2]);
    ALIGNED_16(int16_t mvd[2][48][2]);
    int8_t skip[48];
    ALIGNED_16(int16_t direct_mv[2][48][2]);
    int8_t direct_ref[2][48];
    int16_t pskip_mv[2];
    int i_neighbour_transform_size;
    int i_neighbour_interlaced;
};

struct ovix_mb_state {
    int i_mb_count;
    int i_mb_stride;
    int i_b8_stride;
    int i_b4_stride;

    int i_mb_x;
    int i_mb_y;
    int i_mb_xy;
    int i_b8_xy;
    int i_b4_xy;

    int i_me_method;
    int i_subpel_refine;
    int b_chroma_me;
    int b_trellis;
    int b_noise_reduction;

    int b_interlaced;

    int mv_min[2];
    int mv_max[2];
    int mv_min_spel[2];
    int mv_max_spel[2];
    int mv_min_fpel[2];
    int mv_max_fpel[2];

    int i_neighbour;
    int i_neighbour8[4];
    int i_neighbour4[16];
    int i_mb_type_top;
    int i_mb_type_left;
    int i_mb_type_topleft;
    int i_mb_type_topright;
    int i_mb_prev_xy;
    int i_mb_top_xy;

    // Per-frame arrays: type, mv and ref belong to the frame being reconstructed,
    // the others to this thread context.
    int8_t *type;
    int8_t *qp;
    int16_t *cbp;
    int8_t (*intra4x4_pred_mode)[7];
    uint8_t (*non_zero_count)[24];
    int8_t *chroma_pred_mode;
    int16_t (*mv[2])[2];
    int16_t (*mvd[2])[2];
    int8_t *ref[2];
    int16_t (*best_mv16x16[2][32])[2];
    uint8_t *direct8x8_flags;
    int8_t *transform_8x8;
    uint8_t *intra_border_backup[2][3];
    uint8_t (*nnz_backup)[16];
    // Scratch of the exhaustive motion searches (encoder/me), made at open when an exhaustive search
    // may run (frames.b_have_integral): one row's candidate offsets and the transformed search's
    // kept list.
    int16_t *esa_mvs;
    uint8_t *tesa_list;
    int i_esa_width_max;
    int i_tesa_list_max;

    int i_type;
    int i_partition;
    int i_sub_partition[4];
    int b_transform_8x8;
    int i_cbp_luma;
    int i_cbp_chroma;
    int i_intra16x16_pred_mode;
    int i_chroma_pred_mode;
    int i_skip_intra;
    int b_skip_mc;

    struct {
        ALIGNED_16(uint8_t fenc_buf[24 * ENC_STRIDE]);
        ALIGNED_16(uint8_t fdec_buf[27 * REC_STRIDE]);
        ALIGNED_16(uint8_t i4x4_fdec_buf[16 * 16]);
        ALIGNED_16(uint8_t i8x8_fdec_buf[16 * 16]);
        ALIGNED_16(int16_t i8x8_dct_buf[3][64]);
        ALIGNED_16(int16_t i4x4_dct_buf[15][16]);
        uint8_t *p_fenc[3];
        uint8_t *p_fdec[3];
        int i_fref[2];
        uint8_t *p_fref[2][32][6];
        uint16_t *p_integral[2][16];
        int i_stride[3];
    } pic;

    ovix_mb_cache cache;

    int i_qp;
    int i_chroma_qp;
    int i_last_qp;
    int i_last_dqp;
    int b_variable_qp;
    int b_lossless;
    int b_direct_auto_read;
    int b_direct_auto_write;
    // The motion vectors that the level allows two consecutive macroblocks (0: no limit), and
    // those of the macroblock coded last in the slice.
    int i_mvs_per_2mb;
    int i_mvs_prev;

    int16_t dist_scale_factor[16][2];
    int16_t bipred_weight[32][4];
    int8_t map_col_to_list0[18];
};

// Quantised levels of the current macroblock in scan order, as the entropy writers read them.
struct ovix_mb_coeffs {
    ALIGNED_16(int16_t luma16x16_dc[16]);
    ALIGNED_16(int16_t chroma_dc[2][4]);  // U, V
    ALIGNED_16(int16_t luma8x8[4][64]);
    // Luma 0-15 in decoding order, U 16-19, V 20-23; [0] is 0 for intra 16x16 and chroma blocks.
    ALIGNED_16(int16_t block4x4[24][16]);
};

struct ovix_output {
    int i_nal;
    ovix_nal nal[8];
    int i_bitstream;
    uint8_t *p_bitstream;
    bs_writer bs;
    int i_frame_size;
    int i_frame_error;  // -1 when a unit of the frame did not fit the buffer
};

// What the encoder derives from its configuration for itself: kept beside the configuration, which
// stays as given, and applied to the copy each frame is coded with.
struct ovix_derived {
    int b_lossless;           // constant QP 0
    int b_variable_qp;        // the QP varies inside a frame (VBV or adaptive quantisation)
    int b_direct_auto_write;  // the automatic direct mode is chosen by trial
    // A second pass past the end of its statistics goes on at constant QP i_qp_past_stats, without
    // adaptive B-frames and with one B-frame at most.
    int b_past_stats;
    int i_qp_past_stats;
};

// The state of the stream, which the caller's thread keeps from call to call and frame threads never
// read: what a frame needs of it goes into the frame's context as the frame is set up, and what it
// gives back comes out of that context as the frame ends.
struct ovix_stream {
    ovix_param param;  // the configuration: fixed after open but through reconfiguration
    ovix_derived derived;
    // Inside a zone with settings of its own (rate control's configuration of it): the configuration
    // in force, those settings over param, with the direct-mode flag they give.
    const ovix_param *zone;
    ovix_param zone_param;
    int b_zone_direct_auto_write;

    int i_thread_phase;  // calls that moved the pipeline, which pick the thread contexts
    int i_frame;         // frames set up so far: the coding number of the next
    int i_frame_num;     // frame_num of the next frame
    int i_idr_pic_id;    // idr_pic_id of the next IDR frame

    ovix_sps sps;  // the parameter sets, which the contexts read through their sps and pps
    ovix_pps pps;

    ovix_frame_lists frames;
    // The frame set up last: its reconstruction (with a reference of the stream's own) becomes a
    // reference, or goes back to the pool, when the next call starts.
    ovix_frame *fenc_last;
    ovix_frame *fdec_last;
    int i_last_slice_type;

    ovix_stats stat;
    ovix_output headers;                      // the units that ovix_encoder_headers hands out
    ovix_estimate_helpers *estimate_helpers;  // the threads that share the frame-type estimates
};

// One thread context of an encoder: the frame it codes with everything that frame needs, and the
// scratch of the thread that codes it. A plain record: zeroable and copyable whole.
struct ovix_encoder {
    ovix_stream *stream;  // shared by all contexts; only the caller's thread touches it

    // The settings of the frame: the configuration in force and the derived flags in mb, carried
    // in from the stream at each call.
    ovix_param param;

    ovix_encoder *thread[128];
    ovix_worker *worker;  // the frame thread, from the context's first frame to close
    int b_thread_active;  // the frame thread is writing the context's frame
    // The thread that filters the frame thread's rows behind it (nullptr: they are filtered in
    // line), the row it was handed last and whether it is still on it.
    ovix_worker *filter_worker;
    int i_filter_row;
    int b_filter_active;

    // The frame, set up from the stream before the frame's thread starts.
    int i_frame;  // its coding number
    int i_nal_type;
    int i_nal_ref_idc;
    ovix_slice_header sh;
    ovix_frame *fenc;
    ovix_frame *fdec;
    int i_ref0;
    ovix_frame *fref0[REF_MAX + 3];
    int i_ref1;
    ovix_frame *fref1[REF_MAX + 3];
    int b_ref_reorder[2];
    ovix_frame_stats stat;

    ovix_sps *sps;  // the stream's
    ovix_pps *pps;

    // Quantiser tables in ovix_cqm_list order, built once and shared read-only by all contexts;
    // each is rows of n entries (16 or 64): dequant_mf 6 rows by QP%6, the others 52 rows by QP.
    int32_t *dequant_mf[6];
    int32_t *unquant_mf[6];
    uint16_t *quant_mf[6];
    uint16_t *quant_bias[6];
    // The lowest QP from which on every multiplier fits its 16 bits (0 when all do).
    int i_cqm_qp_min;

    // The thread's own: output, noise-reduction sums, coder, macroblock state and levels.
    ovix_output out;
    uint32_t nr_residual_sum[2][64];
    uint32_t nr_offset[2][64];
    uint32_t nr_count[2];
    ovix_cabac cabac;
    ovix_mb_coeffs coeffs;
    ovix_mb_state mb;
    ovix_ratecontrol *rc;

    ovix_predict_fn predict_16x16[7];
    ovix_predict_fn predict_8x8c[7];
    ovix_predict8x8_fn predict_8x8[12];
    ovix_predict_fn predict_4x4[12];

    ovix_pixel_ops pixel_ops;
    ovix_mc_ops mc_ops;
    ovix_dct_ops dct_ops;
    ovix_zigzag_ops zigzag_ops;
    ovix_quant_ops quant_ops;
    ovix_deblock_ops deblock_ops;
};

#endif
