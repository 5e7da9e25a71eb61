// P-macroblock analysis: the list-0 searches of every partition size and the P-slice mode decision.
#ifndef OVIX_ENCODER_ANALYSE_P_H
#define OVIX_ENCODER_ANALYSE_P_H

#include <cstdint>

#include "encoder/analyse-intra.h"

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
// Replaces the P partition costs near i_satd (the better of inter and intra) by rate-distortion
// costs; the others become COST_MAX.
void ovix_mb_analyse_p_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd);
// The P-slice mode decision after the set-up; false when it decided a skip inside the 16x16
// search and the final step must not run.
bool ovix_mb_analyse_p(ovix_encoder *h, ovix_mb_analysis *a);
// The motion vectors of a P-slice macroblock as decided: one per partition and sub-partition
// (a skip has one), none for intra.
int ovix_mb_p_vectors(const ovix_mb_state *mb);

#endif
