// The analysis record that every step of the mode decision fills, and the intra mode analysis
// that every slice type runs: the SATD-domain choices, their rate-distortion costs and refinement.
#ifndef OVIX_ENCODER_ANALYSE_INTRA_H
#define OVIX_ENCODER_ANALYSE_INTRA_H

#include "common/common.h"
#include "encoder/cost.h"
#include "encoder/me.h"

// One list's inter results of a macroblock.
struct ovix_mb_analysis_list {
    int i_ref;  // B slices: the reference of the 16x16 search, used by every B partition
    int i_rd16x16;
    ovix_me me16x16;
    int i_cost8x8;
    // Per reference: [0] the 16x16 vector, [1..4] the 8x8 vectors; the candidates of the later
    // searches of that reference.
    alignas(4) int16_t mv_cand[32][5][2];
    ovix_me me8x8[4];
    int i_cost4x4[4];
    ovix_me me4x4[4][4];
    int i_cost8x4[4];
    ovix_me me8x4[4][2];
    int i_cost4x8[4];
    ovix_me me4x8[4][2];
    int i_cost16x8;
    ovix_me me16x8[2];
    int i_cost8x16;
    ovix_me me8x16[2];
};

// The analysis of one macroblock, on the stack of the mode decision. Not cleared: each step
// initialises the costs it compares.
struct ovix_mb_analysis {
    int i_lambda;
    int i_lambda2;
    int i_qp;
    int16_t *p_cost_mv;
    int b_rd_mode;
    int b_fast_intra;
    int b_try_pskip;

    int i_cost_i16x16;
    int i_cost_i16x16_mode[7];
    int i_pred_i16x16;
    int i_cost_i8x8;
    int i_cost_i8x8_mode[12][4];
    int i_pred_i8x8[4];
    int i_cost_i4x4;
    int i_pred_i4x4[16];
    int i_cost_chroma;
    int i_cost_chroma_mode[4];  // by position in the tried-mode list, not by mode
    int i_pred_chroma;

    ovix_mb_analysis_list l0;
    ovix_mb_analysis_list l1;

    int i_cost16x16bi;
    int i_cost16x16direct;
    int i_cost8x8bi;
    int i_cost8x8direct[4];
    int i_cost16x8bi;
    int i_cost8x16bi;
    int i_rd16x16bi;
    int i_rd16x16direct;
    int i_rd16x8bi;
    int i_rd8x16bi;
    int i_rd8x8bi;
    int i_part16x8[2];
    int i_part8x16[2];
    int i_type16x8;
    int i_type8x16;
    int b_direct_available;
};

// Chooses the chroma intra mode (once per macroblock: nothing happens while a->i_cost_chroma is
// below COST_MAX) and sets the macroblock state's i_chroma_pred_mode.
void ovix_mb_analyse_intra_chroma(ovix_encoder *h, ovix_mb_analysis *a);
// Chooses the intra 16x16 mode, then the 8x8 and 4x4 modes that the partition flags allow, with
// their SATD-domain costs; i_satd_inter is the best inter cost so far (COST_MAX in I slices) and
// ends the stages early. The 8x8 and 4x4 stages encode every block but the last, in fdec and in the
// cache's intra modes, because each block predicts from the ones before it.
void ovix_mb_analyse_intra(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_inter);
// Replaces the three intra costs by rate-distortion costs, or by COST_MAX where the SATD-domain cost
// was above i_satd_thresh.
void ovix_intra_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_thresh);
// Rate-distortion refinement of the modes of the macroblock state's intra type, then of the chroma
// mode.
void ovix_intra_rd_refine(ovix_encoder *h, ovix_mb_analysis *a);
// Writes the intra decision named by the macroblock state's type (I_4x4, I_8x8 or I_16x16) into the
// macroblock state and the cache, running the chroma analysis if it has not run yet.
void ovix_analyse_update_cache_intra(ovix_encoder *h, ovix_mb_analysis *a);

#endif
