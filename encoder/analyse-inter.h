// What the P and B analyses share: the vector-cost set-up, the search set-up, and the writing of a
// decision into the macroblock state and the neighbour cache.
#ifndef OVIX_ENCODER_ANALYSE_INTER_H
#define OVIX_ENCODER_ANALYSE_INTER_H

#include <cstdint>

#include "encoder/analyse-intra.h"

// Sets a->p_cost_mv to the vector-cost table of a->i_qp, built with a->i_lambda on first use
// (ovix_cost_mv_load). 0, or -1 after "malloc failed" with a->p_cost_mv null.
int ovix_mb_analyse_load_costs(ovix_encoder *h, ovix_mb_analysis *a);

// Prepares m for a search of the block of ovix_block_size i_pixel at luma (x, y) of the macroblock
// against reference i_ref of list i_list: cost table, pitches, source, reference planes and
// integral image; no reference cost.
void ovix_mb_me_init(ovix_encoder *h, const ovix_mb_analysis *a, ovix_me *m, int i_list, int i_pixel,
                     int i_ref, int x, int y);

// List l's reference and vector in the 4x4 cells of columns x..x+w-1, rows y..y+h-1 of the
// macroblock; b_mvd also clears their vector differences.
void ovix_mb_cache_list(ovix_encoder *h, int l, int x, int y, int w, int hgt, int i_ref, const int16_t mv[2],
                        bool b_mvd);
// The list-0 vector of those cells, their reference untouched.
void ovix_mb_cache_mv(ovix_encoder *h, int x, int y, int w, int hgt, const int16_t mv[2]);
// The cells of a B part of sub-partition i_part: a list the part uses gets that list's B reference
// (a->l0.i_ref, a->l1.i_ref) and the part's vector (of m0, m1), the other list no reference and a
// zero vector (and difference, with b_mvd).
void ovix_mb_cache_part(ovix_encoder *h, const ovix_mb_analysis *a, int i_part, int x, int y, int w, int hgt,
                        const ovix_me *m0, const ovix_me *m1, bool b_mvd);
// The list-0 vectors of 8x8 block i8, by its sub-partition, into the cache.
void ovix_mb_cache_mv_p8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8);
// The references and vectors of 8x8 block i8 by its sub-partition into the cache; b_mvd also
// clears the vector differences of the lists it does not use (of both for direct).
void ovix_mb_cache_mv_b8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8, int b_mvd);
// Writes the decision named by the macroblock state's type into the macroblock state and the cache,
// with the modes of a (intra types run the chroma analysis if it has not run yet). With several
// threads, an inter decision whose vector reaches unfinished rows of its reference falls back to
// intra 16x16.
void ovix_analyse_update_cache(ovix_encoder *h, ovix_mb_analysis *a);

#endif
