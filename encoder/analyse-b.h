// B-macroblock analysis: the searches of both lists, bi-prediction and direct, and the B-slice
// mode decision.
#ifndef OVIX_ENCODER_ANALYSE_B_H
#define OVIX_ENCODER_ANALYSE_B_H

#include "encoder/analyse-intra.h"

// B-macroblock inter analysis. Every B partition uses the reference that its list's 16x16 search
// chose (a->l0.i_ref, a->l1.i_ref). 8x8: per block list 0, list 1, bi or direct, the choice in the
// macroblock state's sub-partitions; 16x8 and 8x16: per half list 0, list 1 or bi, and the type.
void ovix_mb_analyse_inter_b8x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_b16x8(ovix_encoder *h, ovix_mb_analysis *a);
void ovix_mb_analyse_inter_b8x16(ovix_encoder *h, ovix_mb_analysis *a);
// Rate-distortion costs of the B candidates within 17/16 of i_satd, direct always; a candidate
// already measured is not measured again.
void ovix_mb_analyse_b_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd);
// The B-slice mode decision after the set-up; false when it decided a skip by rate-distortion cost
// and the final step must not run.
bool ovix_mb_analyse_b(ovix_encoder *h, ovix_mb_analysis *a);
// Type bits of the B 16x8 and 8x16 types, by ovix_mb_type (0 below B_L0_L0).
constexpr int i_mb_b16x8_cost_table[17] = {0, 0, 0, 0, 0, 0, 0, 0, 5, 7, 7, 7, 5, 7, 9, 9, 9};

#endif
