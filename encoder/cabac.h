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

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/common.h"

// First contexts of the residual syntax elements by [field][ovix_residual_cat] or category.
constexpr uint16_t significant_coeff_flag_offset[2][6] = {{105, 120, 134, 149, 152, 402},
                                                          {277, 292, 306, 321, 324, 436}};
constexpr uint16_t last_coeff_flag_offset[2][6] = {{166, 181, 195, 210, 213, 417},
                                                   {338, 353, 367, 382, 385, 451}};
constexpr uint16_t coeff_abs_level_m1_offset[6] = {227, 237, 247, 257, 266, 426};
// Context increments of the flags of positions 0 to 62 of an 8x8 block (frame, field).
// clang-format off
constexpr uint8_t significant_coeff_flag_offset_8x8[2][63] = {
    {0, 1, 2, 3, 4, 5, 5, 4, 4, 3, 3, 4, 4, 4, 5, 5, 4, 4, 4, 4, 3, 3, 6, 7, 7, 7, 8, 9, 10, 9, 8, 7,
     7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11,
     14, 10, 12},
    {0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 7, 7, 8, 4, 5, 6, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 11,
     12, 11, 9, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 13, 13, 9, 9, 10, 10, 8, 13, 13, 9, 9, 10,
     10, 14, 14, 14, 14, 14},
};
constexpr uint8_t last_coeff_flag_offset_8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};
// clang-format on
// By level state (0 to 3: that many levels of 1 coded and none larger; 4 to 7: one or more larger):
// the increments of the first and of the further bins of a level, and the next state after a level
// of 1 ([0]) or larger ([1]).
constexpr int32_t coeff_abs_level1_ctx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
constexpr int32_t coeff_abs_levelgt1_ctx[8] = {5, 5, 5, 5, 6, 7, 8, 9};
constexpr uint8_t coeff_abs_level_transition[2][8] = {{1, 2, 3, 3, 4, 5, 6, 7}, {4, 4, 4, 4, 5, 6, 7, 7}};

// [p][state]: the cost in 1/256 bit of the bins of a level after its first one when the level less
// one is p (14: 14 or more), with the sign bit, and the state of the further-bins context after
// them. Process-wide, built by ovix_rdo_init.
extern uint16_t ovix_cabac_prefix_size[15][128];
extern uint8_t ovix_cabac_prefix_transition[15][128];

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

// The residual coder and the intra mode codes are defined here, private to each file that
// includes them, because the rate-distortion costs of intra blocks run their size mode directly.

// Context increments of the positions of a 4x4 block: the position itself.
constexpr uint8_t cabac_identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// a + 2b of the coded-block flag: the flags of the left and top neighbour blocks.
static inline int cabac_cbf_ctx_inc(const ovix_encoder *h, int i_cat, int i_idx) {
    const ovix_mb_state &mb = h->mb;
    const int b_intra = mb.i_type <= I_16x16;
    const bool b_left = mb.i_neighbour & MB_LEFT, b_top = mb.i_neighbour & MB_TOP;
    int a, b;
    if (i_cat == RESIDUAL_LUMA_DC || i_cat == RESIDUAL_CHROMA_DC) {
        // Only intra 16x16 macroblocks with DC levels and I_PCM ones carry these pattern bits.
        const int mask = i_cat == RESIDUAL_LUMA_DC ? 0x100 : 0x200 << i_idx;
        a = b_left ? (mb.cbp[mb.i_mb_xy - 1] & mask) != 0 : b_intra;
        b = b_top ? (mb.cbp[mb.i_mb_top_xy] & mask) != 0 : b_intra;
    } else {
        const bool b_chroma = i_cat == RESIDUAL_CHROMA_AC;
        const bool b_left_inside = b_chroma ? i_idx & 1 : i_idx & 5;
        const bool b_top_inside = b_chroma ? i_idx & 2 : i_idx & 10;
        const int x = ovix_scan8[i_idx];
        a = b_left_inside || b_left ? mb.cache.non_zero_count[x - 1] != 0 : b_intra;
        b = b_top_inside || b_top ? mb.cache.non_zero_count[x - 8] != 0 : b_intra;
    }
    return a + 2 * b;
}

// Index of the last nonzero of n levels (n a multiple of 4), found four at a time; -1 if none.
static inline int cabac_last_nonzero(const int16_t *v, int n) {
    int i = n - 4;
    for (; i >= 0; i -= 4) {
        uint64_t w;
        memcpy(&w, v + i, sizeof(w));
        if (w)
            break;
    }
    if (i < 0)
        return -1;
    int last = i + 3;
    while (!v[last])
        last--;
    return last;
}

// One level magnitude less one (m) in level state s; returns the next state. The size mode's prefix
// cost of a level above 1 includes its sign.
template <class Mode>
static inline int cabac_level_write(ovix_cabac *cb, int i_ctx_level, int s, int m) {
    const int i_ctx1 = i_ctx_level + coeff_abs_level1_ctx[s];
    const int i_ctx_gt1 = i_ctx_level + coeff_abs_levelgt1_ctx[s];
    if constexpr (Mode::b_size) {
        if (!m) {
            Mode::decision(cb, i_ctx1, 0);
            return coeff_abs_level_transition[0][s];
        }
        Mode::decision(cb, i_ctx1, 1);
        const int t = std::min(m, 14);
        uint8_t &state = cb->state[i_ctx_gt1];
        cb->i_bits_cost += ovix_cabac_prefix_size[t][state];
        state = ovix_cabac_prefix_transition[t][state];
        if (m >= 14)
            cb->i_bits_cost += 256 * cabac_ue_length(0, m - 14);
    } else {
        Mode::decision(cb, i_ctx1, m > 0);
        if (!m)
            return coeff_abs_level_transition[0][s];
        for (int k = 1; k < std::min(m, 14); k++)
            Mode::decision(cb, i_ctx_gt1, 1);
        if (m < 14)
            Mode::decision(cb, i_ctx_gt1, 0);
        else
            Mode::ue_bypass(cb, 0, m - 14);
    }
    return coeff_abs_level_transition[1][s];
}

// Codes one block of i_count levels in scan order (16, 15 for the AC categories, passed from the
// block's second slot, 4 for chroma DC, 64 for 8x8) of category i_cat. i_idx: 0 for luma DC, the
// luma 4x4 block 0-15, the chroma plane 0-1 for chroma DC, the chroma block 16-23, the 8x8 block
// 0-3; it picks the neighbours of the coded-block flag.
template <class Mode>
static inline void block_residual_write_cabac(const ovix_encoder *h, ovix_cabac *cb, int i_cat, int i_idx,
                                              const int16_t *l, int i_count) {
    // An AC block is tested with the slot before its first level, which the whole-block chroma
    // quarters of partition encoding fill: such a block is coded with no level.
    const int i_ac = i_count == 15;
    // The last level; -1 (less i_ac) when the block holds none.
    const int i_last = cabac_last_nonzero(l - i_ac, i_count + i_ac) - i_ac;
    if (i_cat != RESIDUAL_LUMA_8x8)
        Mode::decision(cb, 85 + 4 * i_cat + cabac_cbf_ctx_inc(h, i_cat, i_idx), i_last + i_ac >= 0);
    if (i_last < 0)
        return;

    const int b_field = h->mb.b_interlaced;
    const int i_ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int i_ctx_last = last_coeff_flag_offset[b_field][i_cat];
    const uint8_t *sig_inc =
        i_cat == RESIDUAL_LUMA_8x8 ? significant_coeff_flag_offset_8x8[b_field] : cabac_identity;
    const uint8_t *last_inc = i_cat == RESIDUAL_LUMA_8x8 ? last_coeff_flag_offset_8x8 : cabac_identity;

    int16_t level[64];
    int i_levels = 0;
    const int n = std::min(i_last + 1, i_count - 1);
    for (int i = 0; i < n; i++) {
        const int b_sig = l[i] != 0;
        Mode::decision(cb, i_ctx_sig + sig_inc[i], b_sig);
        if (b_sig) {
            level[i_levels++] = l[i];
            Mode::decision(cb, i_ctx_last + last_inc[i], i == i_last);
        }
    }
    if (i_last == i_count - 1)
        level[i_levels++] = l[i_last];

    const int i_ctx_level = coeff_abs_level_m1_offset[i_cat];
    int s = 0;
    for (int k = i_levels - 1; k >= 0; k--) {
        const int m = abs(level[k]) - 1;
        s = cabac_level_write<Mode>(cb, i_ctx_level, s, m);
        if (!Mode::b_size || !m)
            Mode::bypass(cb, level[k] < 0);
    }
}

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
static inline void cabac_intra4x4_pred_mode(ovix_cabac *cb, int i_pred, int i_mode) {
    if (i_pred == i_mode) {
        Mode::decision(cb, 68, 1);
        return;
    }
    Mode::decision(cb, 68, 0);
    const int v = i_mode - (i_mode > i_pred);
    for (int k = 0; k < 3; k++)
        Mode::decision(cb, 69, (v >> k) & 1);
}

template <class Mode>
static inline void cabac_intra_chroma_pred_mode(const ovix_encoder *h, ovix_cabac *cb) {
    const ovix_mb_state &mb = h->mb;
    const int c = ovix_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode];
    const int a = mb.i_mb_type_left >= 0 && mb.chroma_pred_mode[mb.i_mb_xy - 1] != 0;
    const int b = mb.i_mb_type_top >= 0 && mb.chroma_pred_mode[mb.i_mb_top_xy] != 0;
    Mode::decision(cb, 64 + a + b, c != 0);
    if (c > 0) {
        Mode::decision(cb, 67, c > 1);
        if (c > 1)
            Mode::decision(cb, 67, c > 2);
    }
}

#endif
