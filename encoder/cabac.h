// CABAC coding of the macroblock layer (H.264 clauses 7.3.5 and 9.3).
//
// Every writer exists in several modes from one source, as a template over a mode record: the
// write mode codes bins into the slice's coder and keeps the frame statistics; the size mode works
// on a copy of the coder, adds the cost of every bin in 1/256 bit to its i_bits_cost and advances
// its context states, and writes nothing else; the counted mode (for tests) writes like the write
// mode and also adds the cost of every bin, in the state it was coded in, to the coder's
// i_bits_cost. The size mode costs a level prefix with one table lookup where the other modes code
// its bins one by one, so that the counted mode checks the size mode's tables and decisions.
#ifndef OVIX_ENCODER_CABAC_H
#define OVIX_ENCODER_CABAC_H

#include <cstdint>

#include "common/common.h"

// First contexts of the residual syntax elements by [field][ovix_residual_cat] or category.
extern const uint16_t significant_coeff_flag_offset[2][6];
extern const uint16_t last_coeff_flag_offset[2][6];
extern const uint16_t coeff_abs_level_m1_offset[6];
// Context increments of the flags of positions 0 to 62 of an 8x8 block (frame, field).
extern const uint8_t significant_coeff_flag_offset_8x8[2][63];
extern const uint8_t last_coeff_flag_offset_8x8[63];
// By level state (0 to 3: that many levels of 1 coded and none larger; 4 to 7: one or more larger):
// the increments of the first and of the further bins of a level, and the next state after a level
// of 1 ([0]) or larger ([1]).
extern const int32_t coeff_abs_level1_ctx[8];
extern const int32_t coeff_abs_levelgt1_ctx[8];
extern const uint8_t coeff_abs_level_transition[2][8];

// [p][state]: the cost in 1/256 bit of the bins of a level after its first one when the level less
// one is p (14: 14 or more), with the sign bit, and the state of the further-bins context after
// them. Process-wide, built by ovix_rdo_init.
extern uint16_t cabac_prefix_size[15][128];
extern uint8_t cabac_prefix_transition[15][128];

struct cabac_write_mode {
    static constexpr bool b_size = false;
    static void decision(ovix_cabac *cb, int i_ctx, int b) { ovix_cabac_encode_decision_asm(cb, i_ctx, b); }
    static void bypass(ovix_cabac *cb, int b) { ovix_cabac_encode_bypass(cb, b); }
    static void ue_bypass(ovix_cabac *cb, int i_order, int v) { ovix_cabac_encode_ue_bypass(cb, i_order, v); }
    static void terminal(ovix_cabac *cb) { ovix_cabac_encode_terminal(cb); }
};

// Length of the Exp-Golomb code of order k of v.
static inline int cabac_ue_length(int i_order, int v) {
    int k = i_order;
    while (v >= 1 << k) {
        v -= 1 << k;
        k++;
    }
    return 2 * k - i_order + 1;
}

// The context of the intra 16x16 terminating bin, costed as a bin 0 like any other.
constexpr int CABAC_CTX_TERMINAL = 276;

struct cabac_size_mode {
    static constexpr bool b_size = true;
    static void decision(ovix_cabac *cb, int i_ctx, int b) {
        const int s = cb->state[i_ctx];
        cb->i_bits_cost += ovix_cabac_entropy[s][b];
        cb->state[i_ctx] = ovix_cabac_transition[s][b];
    }
    static void bypass(ovix_cabac *cb, int) { cb->i_bits_cost += 256; }
    static void ue_bypass(ovix_cabac *cb, int i_order, int v) {
        cb->i_bits_cost += 256 * cabac_ue_length(i_order, v);
    }
    static void terminal(ovix_cabac *cb) { decision(cb, CABAC_CTX_TERMINAL, 0); }
};

struct cabac_counted_mode {
    static constexpr bool b_size = false;
    static void decision(ovix_cabac *cb, int i_ctx, int b) {
        cb->i_bits_cost += ovix_cabac_entropy[cb->state[i_ctx]][b];
        ovix_cabac_encode_decision_asm(cb, i_ctx, b);
    }
    static void bypass(ovix_cabac *cb, int b) {
        cb->i_bits_cost += 256;
        ovix_cabac_encode_bypass(cb, b);
    }
    static void ue_bypass(ovix_cabac *cb, int i_order, int v) {
        cb->i_bits_cost += 256 * cabac_ue_length(i_order, v);
        ovix_cabac_encode_ue_bypass(cb, i_order, v);
    }
    static void terminal(ovix_cabac *cb) {
        cabac_size_mode::terminal(cb);
        ovix_cabac_encode_terminal(cb);
    }
};

// Codes one block of i_count levels in scan order (16, 15 for the AC categories, passed from the
// block's second slot, 4 for chroma DC, 64 for 8x8) of category i_cat. i_idx: 0 for luma DC, the
// luma 4x4 block 0-15, the chroma plane 0-1 for chroma DC, the chroma block 16-23, the 8x8 block
// 0-3; it picks the neighbours of the coded-block flag.
template <class Mode>
void block_residual_write_cabac(const ovix_encoder *h, ovix_cabac *cb, int i_cat, int i_idx, const int16_t *l,
                                int i_count);
extern template void block_residual_write_cabac<cabac_write_mode>(const ovix_encoder *, ovix_cabac *, int,
                                                                  int, const int16_t *, int);
extern template void block_residual_write_cabac<cabac_size_mode>(const ovix_encoder *, ovix_cabac *, int, int,
                                                                 const int16_t *, int);
extern template void block_residual_write_cabac<cabac_counted_mode>(const ovix_encoder *, ovix_cabac *, int,
                                                                    int, const int16_t *, int);

// Vector differences by list and cache cell (int16_t[2][48][2]): those of the neighbours and of the
// macroblock's earlier partitions give the contexts of the next one.
using ovix_mvd_cells = int16_t (*)[48][2];

// Writes the macroblock layer of the current macroblock (never a skip), keeps its vector
// differences in the neighbour cache and counts its bits in the frame statistics. The writers code
// the macroblock state as encoding left it and decide nothing of it.
void ovix_macroblock_write_cabac(ovix_encoder *h, ovix_cabac *cb);
// Adds to cb->i_bits_cost what ovix_macroblock_write_cabac would code, on a copy of the coder. The
// vector differences are read from and coded into mvd, cells as the cache's; nothing else changes.
void ovix_macroblock_size_cabac(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd);
// Test hook: writes like ovix_macroblock_write_cabac and adds the cost of every bin coded to
// cb->i_bits_cost.
void ovix_macroblock_write_cabac_counted(ovix_encoder *h, ovix_cabac *cb);
// Cost of one partition without its mb_type: a sub-macroblock of P_8x8 or B_8x8 (BLOCK_8x8, i8 its
// index) or a half of P_L0 (BLOCK_16x8 or BLOCK_8x16, i8 the index of its first 8x8 block).
void ovix_partition_size_cabac(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd, int i8,
                               int i_pixel);
// mb_skip_flag of the current macroblock, into the slice's coder.
void ovix_cabac_mb_skip(ovix_encoder *h, int b_skip);
// Both intra modes' codes for the rate-distortion costs: one 4x4 or 8x8 luma mode against its
// prediction, and the chroma mode of the macroblock state.
template <class Mode>
void cabac_intra4x4_pred_mode(ovix_cabac *cb, int i_pred, int i_mode);
template <class Mode>
void cabac_intra_chroma_pred_mode(const ovix_encoder *h, ovix_cabac *cb);
extern template void cabac_intra4x4_pred_mode<cabac_size_mode>(ovix_cabac *, int, int);
extern template void cabac_intra_chroma_pred_mode<cabac_size_mode>(const ovix_encoder *, ovix_cabac *);

#endif
