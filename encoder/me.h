// Motion search: integer-pel search of one block against one reference (diamond, hexagon,
// uneven multi-hexagon, exhaustive and transformed exhaustive), then sub-pel refinement by the
// SATD-domain metrics or by true rate-distortion cost. Costs are a distortion plus the vector cost
// of the QP's table; vectors are in quarter pels.
#ifndef OVIX_ENCODER_ME_H
#define OVIX_ENCODER_ME_H

#include <cstdint>

struct ovix_encoder;

// One motion-search job and its result; the caller fills the inputs (i_pixel to mvp).
struct ovix_me {
    int i_pixel;         // ovix_block_size, BLOCK_16x16 to BLOCK_4x4
    int16_t *p_cost_mv;  // the QP's vector-component cost table, centred at zero
    int i_ref_cost;      // cost of the reference index; the search does not add it
    int i_ref;
    uint8_t *p_fref[6];  // at the block: full-pel, horizontal, vertical and centre half-pel luma, U, V
    uint8_t *p_fenc[3];  // at the block in the source buffer (pitch ENC_STRIDE): luma, U, V
    uint16_t *integral;  // the reference's 8x8 block sums at the block (exhaustive methods only)
    int i_stride[2];     // luma and chroma pitch of the reference
    alignas(4) int16_t mvp[2];

    int cost_mv;  // the vector-cost part of cost
    int cost;
    alignas(4) int16_t mv[2];
};

// Searches m against its reference with the method and sub-pel level of the macroblock state,
// starting from the prediction and the i_mvc candidates of mvc, and refines the result to quarter
// pels. p_halfpel_thresh, when not null, is the caller's best half-pel cost over the references of
// one partition (start it at INT_MAX); a reference clearly worse than it stops after half-pel.
// The result's vertical component never exceeds the macroblock state's mv_max_spel[1].
void ovix_me_search_ref(ovix_encoder *h, ovix_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

// Sub-pel refinement of a chosen partition with the refinement's own iteration counts; a P block
// of 8x8 or larger first loses i_ref_cost from its cost.
void ovix_me_refine_qpel(ovix_encoder *h, ovix_me *m);

// Rate-distortion refinement of the list-0 vector of the P partition whose first 8x8 block is i8,
// its reference already in the neighbour cache. Leaves the best vector and its difference in the
// partition's cache cells; cost becomes the best rate-distortion cost.
void ovix_me_refine_qpel_rd(ovix_encoder *h, ovix_me *m, int i_lambda2, int i8);

// Joint refinement of the list-0 and list-1 vectors of one bi-predicted partition (16x16 to 8x8)
// by the SATD-domain cost of their average, i_weight being the list-0 weight in 64ths (32 for the
// plain mean). Moves each vector by at most a quarter pel per component per pass, over at most 8
// passes, and not at all when either vertical component is within 8 quarter pels of
// mv_max_spel[1]. Writes both vectors and returns their cost; the records' costs are left alone.
int ovix_me_refine_bidir(ovix_encoder *h, ovix_me *m0, ovix_me *m1, int i_weight);

// Scratch of the exhaustive methods of one thread context, sized for the largest window the
// picture allows; only allocated when an exhaustive search may run (frames.b_have_integral: the
// configured method or a zone's is exhaustive). 0, or -1 after
// "malloc failed". End releases it and may be called on a context whose init failed or never ran.
int ovix_me_scratch_init(ovix_encoder *h);
void ovix_me_scratch_end(ovix_encoder *h);

#endif
