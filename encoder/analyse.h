// Mode decision of one macroblock: the analysis record shared by every analysis step and the
// frame-type decision, the intra mode analysis, and the P and B inter analyses.
#ifndef OVIX_ENCODER_ANALYSE_H
#define OVIX_ENCODER_ANALYSE_H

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

// Sets a->p_cost_mv to the vector-cost table of a->i_qp, built with a->i_lambda on first use
// (ovix_cost_mv_load). 0, or -1 after "malloc failed" with a->p_cost_mv null.
int ovix_mb_analyse_load_costs(ovix_encoder *h, ovix_mb_analysis *a);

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

// Prepares m for a search of the block of ovix_block_size i_pixel at luma (x, y) of the macroblock
// against reference i_ref of list i_list: cost table, pitches, source, reference planes and
// integral image; no reference cost.
void ovix_mb_me_init(ovix_encoder *h, const ovix_mb_analysis *a, ovix_me *m, int i_list, int i_pixel,
                     int i_ref, int x, int y);

// P-macroblock inter analysis: list-0 searches that fill a->l0. The 16x16 search covers every
// reference and may decide P_SKIP (then the cache is written and the type is P_SKIP); 8x8 uses the
// 16x16 reference or, mixed, a reference per block; 4x4 splits one 8x8 block; 16x8 and 8x16 try the
// references their 8x8 blocks chose.
void ovix_mb_analyse_inter_p16x16(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_p8x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_p8x8_mixed_ref(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_p4x4(ovix_encoder *h, ovix_mb_analysis *a, int i8);
// The chroma cost of 8x8 block i8's sub-partitions of size i_pixel (4x4, 8x4 or 4x8) against the
// reference planes p_fref (the six of the state's p_fref).
int ovix_mb_analyse_inter_p4x4_chroma(ovix_encoder *h, ovix_mb_analysis *a, uint8_t **p_fref, int i8,
                                      int i_pixel);
void ovix_mb_analyse_inter_p16x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_p8x16(ovix_encoder *h, ovix_mb_analysis *a);
// The list-0 vectors of 8x8 block i8, by its sub-partition, into the cache.
void ovix_mb_cache_mv_p8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8);
// Replaces the P partition costs near i_satd (the better of inter and intra) by rate-distortion
// costs; the others become COST_MAX.
void ovix_mb_analyse_p_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd);
// The P-slice mode decision after the set-up; false when it decided a skip inside the 16x16
// search and the final step must not run.
bool ovix_mb_analyse_p(ovix_encoder *h, ovix_mb_analysis *a);
// The motion vectors of a P-slice macroblock as decided: one per partition and sub-partition
// (a skip has one), none for intra.
int ovix_mb_p_vectors(const ovix_mb_state *mb);

// B-macroblock inter analysis. Every B partition uses the reference that its list's 16x16 search
// chose (a->l0.i_ref, a->l1.i_ref). 8x8: per block list 0, list 1, bi or direct, the choice in the
// macroblock state's sub-partitions; 16x8 and 8x16: per half list 0, list 1 or bi, and the type.
void ovix_mb_analyse_inter_b8x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_b16x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_b8x16(ovix_encoder *h, ovix_mb_analysis *a);
// The references and vectors of 8x8 block i8 by its sub-partition into the cache; b_mvd also
// clears the vector differences of the lists it does not use (of both for direct).
void ovix_mb_cache_mv_b8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8, int b_mvd);
// Rate-distortion costs of the B candidates within 17/16 of i_satd, direct always; a candidate
// already measured is not measured again.
void ovix_mb_analyse_b_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd);
// The cache writing of the partitioned B types (B_8x8 and the 16x16, 16x8 and 8x16 list types);
// false for any other combination.
bool ovix_analyse_update_cache_b(ovix_encoder *h, ovix_mb_analysis *a);
// The B-slice mode decision after the set-up; false when it decided a skip by rate-distortion cost
// and the final step must not run.
bool ovix_mb_analyse_b(ovix_encoder *h, ovix_mb_analysis *a);
// Type bits of the B 16x8 and 8x16 types, by ovix_mb_type (0 below B_L0_L0).
constexpr int i_mb_b16x8_cost_table[17] = {0, 0, 0, 0, 0, 0, 0, 0, 5, 7, 7, 7, 5, 7, 9, 9, 9};

// Writes the decision named by the macroblock state's type into the macroblock state and the cache,
// with the modes of a (intra types run the chroma analysis if it has not run yet). With several
// threads, an inter decision whose vector reaches unfinished rows of its reference falls back to
// intra 16x16.
void ovix_analyse_update_cache(ovix_encoder *h, ovix_mb_analysis *a);

// The mode decision of the current macroblock (cache loaded): type, modes, QP and the flags that
// steer its encoding, written into the macroblock state and the neighbour cache.
void ovix_macroblock_analyse(ovix_encoder *h);

#endif
