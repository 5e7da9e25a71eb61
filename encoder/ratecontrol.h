// Rate control: each frame's QP under constant QP, constant rate factor, average bitrate or a
// second pass, the VBV buffer, zones, and the two-pass statistics file.
//
// qscale and QP convert by qscale = 0.85 * 2^((qp - 12) / 6). Per-type arrays are indexed by
// ovix_slice_type (P 0, B 1, I 2; slots 3 and 4 are never used).
#ifndef OVIX_ENCODER_RATECONTROL_H
#define OVIX_ENCODER_RATECONTROL_H

#include "common/common.h"

// A size model: bits = coeff * var / (qscale * count), with coeff and count decaying per update.
struct ovix_rc_predictor {
    double coeff;
    double count;
    double decay;
};

// One line of the statistics file.
struct ovix_ratecontrol_entry {
    int pict_type;  // slice type
    int kept_as_ref;
    float qscale;  // first-pass qscale
    int mv_bits;
    int i_tex_bits;
    int p_tex_bits;
    int misc_bits;
    uint64_t expected_bits;  // bits planned before this frame
    double expected_vbv;     // VBV fill expected before this frame
    float new_qscale;        // planned qscale
    int new_qp;              // QP used
    int i_count;             // intra macroblocks
    int p_count;             // inter macroblocks
    int s_count;             // skipped macroblocks
    float blurred_complexity;
    char direct_mode;  // 's', 't' or 0
};

// One element per thread context, all in one array; pred, pred_b_from_p, entry and zones are shared
// by all elements, ac_energy belongs to each.
struct ovix_ratecontrol {
    int b_abr;
    int b_2pass;
    int b_vbv;
    int b_vbv_cbr;
    double fps;
    double bitrate;
    double rate_tolerance;
    int mb_count;
    int qp_constant[5];

    ovix_ratecontrol_entry *rce;
    int qp;
    int cur_row_qp;
    float f_cur_row_qp;
    float qp_sum_rc;
    float qp_sum_aq;
    int qp_force;

    double buffer_size;
    double buffer_fill_final;  // the element of thread[0] holds the fill shared by all
    double buffer_fill;
    double buffer_rate;
    ovix_rc_predictor *pred;  // [5]
    int last_satd;
    double last_rceq;
    double abr_scaled_bits_sum;
    double expected_bits_sum;
    double wanted_bits_window;
    double cbr_decay;
    double short_term_cplxsum;
    double short_term_cplxcount;
    double rate_factor;
    double ip_offset;
    double pb_offset;

    FILE *p_stat_file_out;
    char *psz_stat_file_tmpname;

    int num_entries;
    ovix_ratecontrol_entry *entry;  // by input frame number
    double last_qscale;
    double last_qscale_for[5];
    int last_non_b_pict_type;
    double accum_p_qp;
    double accum_p_norm;
    double last_accum_p_norm;
    double qscale_min[5];
    double qscale_max[5];
    double qscale_step_max;
    double i_cplx_sum[5];
    double p_cplx_sum[5];
    double mv_bits_sum[5];
    int frame_count[5];

    int b_type_ended;  // a frame of this frame's slice type had ended when it started
    double frame_size_planned;
    ovix_rc_predictor *row_pred;
    ovix_rc_predictor row_preds[5];
    ovix_rc_predictor *pred_b_from_p;
    int bframes;
    int bframe_bits;

    float aq_threshold;
    int *ac_energy;  // [mb_count], adaptive quantisation mode 1 only

    int i_zones;
    ovix_zone *zones;  // zone 0 (the whole stream), then the configured zones
};

// Builds the rate control of every thread context (h->thread[i]->rc = element i), reading the
// statistics file and opening the one to write as configured. Returns 0, or -1 after an error.
int ovix_ratecontrol_new(ovix_encoder *h);
// Closes the statistics file being written (renaming it into place when the encode has used all
// the statistics it read) and releases everything.
void ovix_ratecontrol_delete(ovix_encoder *h);

// Before a frame is written: the zone, the VBV plan and the frame QP; i_force_qp is the picture's
// forced QP + 1 (0: none).
void ovix_ratecontrol_start(ovix_encoder *h, int i_force_qp);
// The QP of the next macroblock.
int ovix_ratecontrol_qp(ovix_encoder *h);
// After each macroblock, with its bits.
void ovix_ratecontrol_mb(ovix_encoder *h, int bits);
// After a frame, with its bits: its statistics line and the accounting.
void ovix_ratecontrol_end(ovix_encoder *h, int bits);
// The type of input frame frame_num from the statistics read (OVIX_TYPE_AUTO without them); past
// their end the encode goes on at constant QP.
ovix_frame_type ovix_ratecontrol_slice_type(ovix_encoder *h, int frame_num);
// The configuration of the zone of input frame i_frame when the zone has settings of its own, else
// NULL (outside zones, or in one that shares the whole stream's).
const ovix_param *ovix_ratecontrol_zone_param(ovix_encoder *h, int i_frame);
// The closing line of an average-bitrate encode.
void ovix_ratecontrol_summary(ovix_encoder *h);

// Hands the running estimates from prev to cur and cur's accumulated sums on to next, at the
// rotation of the thread contexts.
void ovix_thread_sync_ratecontrol(ovix_encoder *cur, ovix_encoder *prev, ovix_encoder *next);

#endif
