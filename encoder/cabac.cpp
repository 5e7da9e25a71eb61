// CABAC macroblock writer: macroblock_layer of H.264 clause 7.3.5 for CABAC slices, in write, size
// and counted mode (the residual coder and its context tables of clause 9.3 are in the header).
#include "encoder/cabac.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "common/common.h"

namespace {

// The bins of the B 16x8, 8x16 and 16x16 types, row (type - B_L0_L0) * 3 + (partition - PART_16x8).
constexpr int32_t i_mb_bits[27][7] = {
    {1, 1, 0, 0, 0, 1},    {1, 1, 0, 0, 1, 0},    {1, 0, 0},           // B_L0_L0
    {1, 1, 0, 1, 0, 1},    {1, 1, 0, 1, 1, 0},    {},                  // B_L0_L1
    {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 1}, {},                  // B_L0_BI
    {1, 1, 0, 1, 1, 1},    {1, 1, 1, 1, 1, 0},    {},                  // B_L1_L0
    {1, 1, 0, 0, 1, 1},    {1, 1, 0, 1, 0, 0},    {1, 0, 1},           // B_L1_L1
    {1, 1, 1, 0, 0, 1, 0}, {1, 1, 1, 0, 0, 1, 1}, {},                  // B_L1_BI
    {1, 1, 1, 0, 1, 0, 0}, {1, 1, 1, 0, 1, 0, 1}, {},                  // B_BI_L0
    {1, 1, 1, 0, 1, 1, 0}, {1, 1, 1, 0, 1, 1, 1}, {},                  // B_BI_L1
    {1, 1, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 1}, {1, 1, 0, 0, 0, 0},  // B_BI_BI
};
// The rows of i_mb_bits are padded with zeros to seven bins, so a final 0 bin can only be told
// from padding by this count. A count of 0 marks a 16x16 partition with two different list
// choices, which has no type and must not reach the writer.
constexpr int32_t i_mb_len[27] = {6, 6, 3, 6, 6, 0, 7, 7, 0, 6, 6, 0, 6, 6,
                                  3, 7, 7, 0, 7, 7, 0, 7, 7, 0, 7, 7, 6};

// B sub_mb_type by sub-partition PART_L0_4x4 to PART_BI_8x8: the bin count, then the bins.
constexpr uint8_t part_bits[12][7] = {
    {6, 1, 1, 1, 0, 1, 1}, {5, 1, 1, 0, 0, 1},    {5, 1, 1, 0, 1, 0},    {3, 1, 0, 0},
    {5, 1, 1, 1, 1, 0},    {5, 1, 1, 0, 1, 1},    {6, 1, 1, 1, 0, 0, 0}, {3, 1, 0, 1},
    {5, 1, 1, 1, 1, 1},    {6, 1, 1, 1, 0, 0, 1}, {6, 1, 1, 1, 0, 1, 0}, {5, 1, 1, 0, 0, 0},
};

// Next increment of the vector-difference prefix contexts after a bin 1.
constexpr uint8_t transition[7] = {3, 3, 3, 4, 5, 6, 6};

bool is_skip(int i_type) {
    return i_type == P_SKIP || i_type == B_SKIP;
}

// Bits coded so far by a writing coder; the size mode keeps no statistics.
template <class Mode>
int cabac_pos(const ovix_cabac *cb) {
    // The size mode moves no output position, so every difference taken from this is zero there.
    // In the writing modes, bytes held back for a carry and bits not yet in a byte are added, or
    // the split between header and texture would jump by whole bytes.
    if constexpr (Mode::b_size)
        return 0;
    else
        return (int)((cb->p - cb->p_start + cb->i_outstanding_bytes) * 8 + cb->i_pending_bits);
}

// ---------------------------------------------------------------------------------------------
// Macroblock syntax elements.

// The suffix of an intra 16x16 mb_type with its five contexts.
template <class Mode>
void cabac_intra16x16_suffix(const ovix_encoder *h, ovix_cabac *cb, const int (&ctx)[5]) {
    const ovix_mb_state &mb = h->mb;
    // One bin is enough for luma because the pattern is all or nothing here:
    // macroblock_write_cabac codes all sixteen AC blocks as soon as i_cbp_luma is nonzero.
    Mode::decision(cb, ctx[0], mb.i_cbp_luma != 0);
    Mode::decision(cb, ctx[1], mb.i_cbp_chroma != 0);
    // The second chroma bin exists only for a nonzero pattern and tells 2 (DC and AC) from 1 (DC
    // only).
    if (mb.i_cbp_chroma)
        Mode::decision(cb, ctx[2], mb.i_cbp_chroma != 1);
    // The mode is mapped through the table to its coded value first, which must fit in the two
    // bins that follow, high bit first.
    const int m = ovix_mb_pred_mode16x16_fix[mb.i_intra16x16_pred_mode];
    Mode::decision(cb, ctx[3], m >> 1);
    Mode::decision(cb, ctx[4], m & 1);
}

// The intra part of an mb_type after its prefix: bin ctx_first tells I_NxN from the others.
template <class Mode>
void cabac_intra_type(const ovix_encoder *h, ovix_cabac *cb, int i_ctx_first, const int (&suffix)[5]) {
    const int i_type = h->mb.i_type;
    // Both block sizes share one mb_type. The transform size flag that macroblock_write_cabac
    // writes next separates them.
    if (i_type == I_4x4 || i_type == I_8x8) {
        Mode::decision(cb, i_ctx_first, 0);
    } else if (i_type == I_PCM) {
        Mode::decision(cb, i_ctx_first, 1);
        // Raw samples follow this type, so the arithmetic code has to be ended here before
        // macroblock_write_cabac copies bytes to cb->p. The size mode has no output to flush and
        // adds nothing for it.
        if constexpr (!Mode::b_size)
            ovix_cabac_encode_flush(h, cb);
    } else {
        Mode::decision(cb, i_ctx_first, 1);
        // This terminating bin is what separates intra 16x16 from I_PCM, which share the bin
        // before it.
        Mode::terminal(cb);
        cabac_intra16x16_suffix<Mode>(h, cb, suffix);
    }
}

template <class Mode>
void cabac_mb_type(const ovix_encoder *h, ovix_cabac *cb) {
    const ovix_mb_state &mb = h->mb;
    const int i_type = mb.i_type;

    // The two macroblocks of a pair share one field flag. The top one carries it; the bottom one
    // does so only when the macroblock above it was skipped and so wrote no mb_type.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || is_skip(mb.type[mb.i_mb_xy - mb.i_mb_stride])))
        Mode::decision(cb, 70 + mb.cache.i_neighbour_interlaced, mb.b_interlaced);

    if (h->sh.i_type == SLICE_TYPE_I) {
        const int ctx = 3 + (mb.i_mb_type_left > 0) + (mb.i_mb_type_top > 0);
        if (i_type == I_4x4 || i_type == I_8x8) {
            Mode::decision(cb, ctx, 0);
        } else {
            Mode::decision(cb, ctx, 1);
            if (i_type == I_PCM) {
                if constexpr (!Mode::b_size)
                    ovix_cabac_encode_flush(h, cb);
            } else {
                Mode::terminal(cb);
                cabac_intra16x16_suffix<Mode>(h, cb, {6, 7, 8, 9, 10});
            }
        }
    } else if (h->sh.i_type == SLICE_TYPE_P) {
        // After the 0 that marks an inter type, P_L0 16x16 is 0 0, P_8x8 is 0 1, 8x16 is 1 0 and
        // 16x8 is 1 1. The last bin uses context 16 after a 0 and 17 after a 1.
        if (i_type == P_L0) {
            if (mb.i_partition == PART_16x16) {
                Mode::decision(cb, 14, 0);
                Mode::decision(cb, 15, 0);
                Mode::decision(cb, 16, 0);
            } else if (mb.i_partition == PART_16x8 || mb.i_partition == PART_8x16) {
                Mode::decision(cb, 14, 0);
                Mode::decision(cb, 15, 1);
                Mode::decision(cb, 17, mb.i_partition == PART_16x8);
            }
        } else if (i_type == P_8x8) {
            Mode::decision(cb, 14, 0);
            Mode::decision(cb, 15, 0);
            Mode::decision(cb, 16, 1);
        } else {
            // A leading 1 marks an intra type in a P slice; the rest is the intra binarisation
            // with contexts of its own, 17 to 20.
            Mode::decision(cb, 14, 1);
            cabac_intra_type<Mode>(h, cb, 17, {18, 19, 19, 20, 20});
        }
    } else if (h->sh.i_type == SLICE_TYPE_B) {
        // No B-slice binarisation of I_PCM is written here; analysis never chooses it.
        assert(i_type != I_PCM && "I_PCM in a B slice");
        // A neighbour raises the context when it exists and is neither skipped nor direct, so an
        // intra neighbour counts too. A negative type means that there is no neighbour. The result
        // is 27, 28 or 29.
        const int a = mb.i_mb_type_left >= 0 && mb.i_mb_type_left != B_SKIP && mb.i_mb_type_left != B_DIRECT;
        const int b = mb.i_mb_type_top >= 0 && mb.i_mb_type_top != B_SKIP && mb.i_mb_type_top != B_DIRECT;
        const int ctx = 27 + a + b;
        if (i_type == B_DIRECT) {
            Mode::decision(cb, ctx, 0);
        } else if (i_type == B_8x8) {
            Mode::decision(cb, ctx, 1);
            Mode::decision(cb, 30, 1);
            Mode::decision(cb, 31, 1);
            for (int k = 0; k < 3; k++)
                Mode::decision(cb, 32, 1);
        } else if (i_type <= I_PCM) {
            // The six bins 1 1 1 1 0 1 are the prefix of every intra type in a B slice. They
            // differ from B_8x8, six ones, only in the fifth bin.
            Mode::decision(cb, ctx, 1);
            Mode::decision(cb, 30, 1);
            Mode::decision(cb, 31, 1);
            Mode::decision(cb, 32, 1);
            Mode::decision(cb, 32, 0);
            Mode::decision(cb, 32, 1);
            cabac_intra_type<Mode>(h, cb, 32, {33, 34, 34, 35, 35});
        } else {
            assert(i_type >= B_L0_L0 && i_type <= B_BI_BI && mb.i_partition >= PART_16x8);
            // For B_L1_L1 in 8x16 the row is 4 * 3 + 1 = 13, whose six bins are 1 1 0 1 0 0. The
            // bound check above does not catch an unequal pair of lists with 16x16: its row is
            // empty, so the caller must never form one.
            const int row = (i_type - B_L0_L0) * 3 + mb.i_partition - PART_16x8;
            const int32_t *bits = i_mb_bits[row];
            Mode::decision(cb, ctx, bits[0]);
            Mode::decision(cb, 30, bits[1]);
            // The context of the third bin depends on the second: 31 after a 1, 32 after a 0. A
            // three-bin type such as B_L1_L1 16x16 (1 0 1) ends here, since the loop below starts
            // at bin 3.
            Mode::decision(cb, 32 - bits[1], bits[2]);
            for (int k = 3; k < i_mb_len[row]; k++)
                Mode::decision(cb, 32, bits[k]);
        }
    } else {
        // Only the message is produced on this path: no type bin is coded, and the caller goes on
        // with the rest of the macroblock.
        ovix_log(h, OVIX_LOG_ERROR, "unknown SLICE_TYPE unsupported in ovix_macroblock_write_cabac\n");
    }
}

template <class Mode>
void cabac_sub_p_partition(ovix_cabac *cb, int i_sub) {
    // The codes are 1 for 8x8, 0 0 for 8x4, 0 1 1 for 4x8 and 0 1 0 for 4x4, each bin position
    // with its own context.
    if (i_sub == PART_L0_8x8) {
        Mode::decision(cb, 21, 1);
        return;
    }
    Mode::decision(cb, 21, 0);
    if (i_sub == PART_L0_8x4) {
        Mode::decision(cb, 22, 0);
    } else {
        Mode::decision(cb, 22, 1);
        Mode::decision(cb, 23, i_sub == PART_L0_4x8);
    }
}

template <class Mode>
void cabac_sub_b_partition(ovix_cabac *cb, int i_sub) {
    // Direct has to be handled before the table lookup, because part_bits holds no row for it.
    if (i_sub == PART_DIRECT_8x8) {
        Mode::decision(cb, 36, 0);
        return;
    }
    const uint8_t *bits = part_bits[i_sub];
    const int n = bits[0];
    Mode::decision(cb, 36, bits[1]);
    Mode::decision(cb, 37, bits[2]);
    // Three-bin codes have 0 as their second bin and longer ones have 1, so the context of the
    // third bin can depend on the length: 39 here, 38 below. PART_BI_8x8 (1 1 0 0 0) thus runs
    // through contexts 36, 37, 38, 39, 39.
    if (n == 3) {
        Mode::decision(cb, 39, bits[3]);
        return;
    }
    Mode::decision(cb, 38, bits[3]);
    for (int k = 4; k <= n; k++)
        Mode::decision(cb, 39, bits[k]);
}

template <class Mode>
void cabac_transform_size(const ovix_encoder *h, ovix_cabac *cb) {
    Mode::decision(cb, 399 + h->mb.cache.i_neighbour_transform_size, h->mb.b_transform_8x8);
}

template <class Mode>
void cabac_cbp_luma(const ovix_encoder *h, ovix_cabac *cb) {
    const ovix_mb_state &mb = h->mb;
    // A missing neighbour counts as fully coded, 0xf, so that it adds nothing to the context. The
    // low four bits of a stored pattern are luma, one for each 8x8 block.
    const int l = mb.i_neighbour & MB_LEFT ? mb.cbp[mb.i_mb_xy - 1] : 0xf;
    const int t = mb.i_neighbour & MB_TOP ? mb.cbp[mb.i_mb_top_xy] : 0xf;
    const int m = mb.i_cbp_luma;
    // a and b: the left and top 8x8 blocks are not coded.
    const int a[4] = {!(l & 2), !(m & 1), !(l & 8), !(m & 4)};
    // Blocks on an inner edge look at this macroblock's own pattern. With m = 1 and no neighbours,
    // a and b are both {0, 0, 0, 1}, so the bins 1, 0, 0, 0 are coded in contexts 73, 73, 73 and
    // 76.
    const int b[4] = {!(t & 4), !(t & 8), !(m & 1), !(m & 2)};
    for (int k = 0; k < 4; k++)
        Mode::decision(cb, 73 + a[k] + 2 * b[k], (m >> k) & 1);
}

template <class Mode>
void cabac_cbp_chroma(const ovix_encoder *h, ovix_cabac *cb) {
    const ovix_mb_state &mb = h->mb;
    // Bits 4 and 5 of a stored pattern hold the chroma value. Unlike luma, a missing neighbour
    // counts as 0, not coded.
    const int l = mb.i_neighbour & MB_LEFT ? (mb.cbp[mb.i_mb_xy - 1] >> 4) & 3 : 0;
    const int t = mb.i_neighbour & MB_TOP ? (mb.cbp[mb.i_mb_top_xy] >> 4) & 3 : 0;
    Mode::decision(cb, 77 + (l != 0) + 2 * (t != 0), mb.i_cbp_chroma != 0);
    // The second bin tells 2 from 1 and has four contexts of its own, 81 to 84, which look for
    // neighbours with chroma AC.
    if (mb.i_cbp_chroma)
        Mode::decision(cb, 81 + (l == 2) + 2 * (t == 2), mb.i_cbp_chroma == 2);
}

template <class Mode>
void cabac_qp_delta(const ovix_encoder *h, ovix_cabac *cb) {
    const ovix_mb_state &mb = h->mb;
    const int d = mb.i_qp - mb.i_last_qp;
    // The context asks whether the previous macroblock in coding order changed the QP and really
    // had something coded. The mask 0x3f keeps the luma and chroma pattern and leaves out the DC
    // flags stored above it.
    const int a = mb.i_last_dqp && (mb.type[mb.i_mb_prev_xy] == I_16x16 || (mb.cbp[mb.i_mb_prev_xy] & 0x3f));
    if (!d) {
        Mode::decision(cb, 60 + a, 0);
        return;
    }
    // Signed deltas become 1, 2, 3, 4 for +1, -1, +2, -2. A delta of 27 gives 53 and is then
    // folded to 50, which is -25, the same QP modulo 52. The value 52 is left alone: it is -26,
    // and folding it would give +26, outside the coded range.
    int v = d > 0 ? 2 * d - 1 : -2 * d;
    // Deltas wrap modulo 52: code the shorter of the two equal ones.
    if (v >= 51 && v != 52)
        v = 103 - v;
    Mode::decision(cb, 60 + a, 1);
    // The value is sent in unary: v ones and a closing 0. The first bin uses 60 + a, the second 62
    // and all later ones 63, so v = 3 takes 60 + a, 62, 63, 63.
    for (int k = 1; k < v; k++)
        Mode::decision(cb, k == 1 ? 62 : 63, 1);
    Mode::decision(cb, v == 1 ? 62 : 63, 0);
}

// Whether the block of cache cell x codes no reference of its own: a skipped or direct neighbour
// (the cache load marks those), or a direct 8x8 block of this macroblock.
bool coded_without_ref(const ovix_encoder *h, int x) {
    const ovix_mb_state &mb = h->mb;
    // The macroblock's own cells start at cell 12 in rows of 8, so cell 12 is column 0, row 0, and
    // a negative column or row lies in a neighbour. Cell 31 is column 3, row 2, which falls in 8x8
    // block 3.
    const int col = (x & 7) - 4, row = (x >> 3) - 1;
    if (col < 0 || row < 0)
        return mb.cache.skip[x];
    return mb.i_type == B_8x8 && mb.i_sub_partition[(col >> 1) + 2 * (row >> 1)] == PART_DIRECT_8x8;
}

template <class Mode>
void cabac_ref(const ovix_encoder *h, ovix_cabac *cb, int i_list, int idx) {
    const ovix_mb_cache &c = h->mb.cache;
    const int x = ovix_scan8[idx];
    // Only an index above 0 raises the context. The skip and direct test is needed because such a
    // block can hold an index above 0 in the cache that was never coded.
    const int a = c.ref[i_list][x - 1] > 0 && !coded_without_ref(h, x - 1);
    const int b = c.ref[i_list][x - 8] > 0 && !coded_without_ref(h, x - 8);
    int ctx = 54 + a + 2 * b;
    // The index is sent in unary, with 58 for the second bin and 59 from the third on. Index 3
    // gives three ones in ctx, 58 and 59, then the 0 in 59.
    for (int r = c.ref[i_list][x]; r > 0; r--) {
        Mode::decision(cb, ctx, 1);
        ctx = ctx < 58 ? 58 : 59;
    }
    Mode::decision(cb, ctx, 0);
}

// One component of a vector difference with its contexts from i_ctx_base.
template <class Mode>
void cabac_mvd_component(ovix_cabac *cb, int i_ctx_base, int s, int d) {
    // The sum of the neighbours' magnitudes picks the first context: 0 to 2 gives 0, 3 to 32 gives
    // 1, more gives 2.
    int inc = (s > 2) + (s > 32);
    const int m = abs(d);
    if (!m) {
        Mode::decision(cb, i_ctx_base + inc, 0);
        return;
    }
    // At most nine ones are coded with contexts. A magnitude of 2 from inc 0 codes 1, 1, 0 at
    // increments 0, 3 and 4. From 9 on there is no closing 0 and the remainder goes out as an
    // order 3 Exp-Golomb code, so 12 sends nine ones and then 3. A zero difference has no sign.
    for (int k = 0; k < std::min(m, 9); k++) {
        Mode::decision(cb, i_ctx_base + inc, 1);
        inc = transition[inc];
    }
    if (m < 9)
        Mode::decision(cb, i_ctx_base + inc, 0);
    else
        Mode::ue_bypass(cb, 3, m - 9);
    Mode::bypass(cb, d < 0);
}

template <class Mode>
void cabac_mvd(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd, int i_list, int idx, int i_width,
               int i_height) {
    int16_t mvp[2];
    // The prediction comes from the vectors in the cache, so those of this partition and its
    // neighbours must be in place before the call.
    ovix_mb_predict_mv(h, i_list, idx, i_width, mvp);
    const int x = ovix_scan8[idx];
    const int16_t(*d)[2] = mvd[i_list];
    const int dx = h->mb.cache.mv[i_list][x][0] - mvp[0];
    const int dy = h->mb.cache.mv[i_list][x][1] - mvp[1];
    cabac_mvd_component<Mode>(cb, 40, abs(d[x - 1][0]) + abs(d[x - 8][0]), dx);
    cabac_mvd_component<Mode>(cb, 47, abs(d[x - 1][1]) + abs(d[x - 8][1]), dy);
    // The difference is spread over all cells of the partition because a later partition or
    // macroblock may border on any of them. This happens in the size mode too, which is why its
    // callers pass their own cells.
    for (int y = 0; y < i_height; y++)
        for (int k = 0; k < i_width; k++) {
            mvd[i_list][x + 8 * y + k][0] = (int16_t)dx;
            mvd[i_list][x + 8 * y + k][1] = (int16_t)dy;
        }
}

// The 4x4 blocks of a sub-partition by its shape (ovix_mb_partition & 3: 4x4, 8x4, 4x8, 8x8):
// their count, width, height and offsets in the 8x8 block.
struct sub_shape {
    int n, w, hgt;
    int off[4];
};
constexpr sub_shape sub_shapes[4] = {
    {4, 1, 1, {0, 1, 2, 3}}, {2, 2, 1, {0, 2}}, {2, 1, 2, {0, 1}}, {1, 2, 2, {0}}};

template <class Mode>
void cabac_mb8x8_mvd(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd, int i_list, int i8) {
    const int i_sub = h->mb.i_sub_partition[i8];
    // The cells of an unused list are left as they are; macroblock_write_cabac has zeroed them
    // beforehand.
    if (!ovix_mb_partition_listX_table[i_list][i_sub])
        return;
    const sub_shape &shape = sub_shapes[i_sub & 3];
    for (int k = 0; k < shape.n; k++)
        cabac_mvd<Mode>(h, cb, mvd, i_list, 4 * i8 + shape.off[k], shape.w, shape.hgt);
}

// Clears the vector differences of the macroblock's own cells: a list a partition does not use has
// none.
void clear_mvd(ovix_mvd_cells mvd) {
    // The four rows start at cells 12, 20, 28 and 36. The neighbours' cells around them must
    // survive, as they still give the contexts of the first partitions.
    for (int l = 0; l < 2; l++)
        for (int y = 0; y < 4; y++)
            memset(mvd[l][12 + 8 * y], 0, 4 * sizeof(mvd[l][0]));
}

// The references and vector differences of a P_L0 or B 16x16, 16x8 or 8x16 macroblock.
template <class Mode>
void cabac_halves(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd, const uint8_t *const b_list[2]) {
    const ovix_mb_state &mb = h->mb;
    const bool b_halves = mb.i_partition != PART_16x16;
    // The second partition starts at 4x4 block 8 (lower half) for 16x8 and at block 4 (right half)
    // for 8x16. For 16x16 the value is not used.
    const int i_second = mb.i_partition == PART_16x8 ? 8 : 4;
    const int w = mb.i_partition == PART_8x16 ? 2 : 4;
    const int hgt = mb.i_partition == PART_16x8 ? 2 : 4;
    // The syntax puts the references of both lists before any vector difference, so the two loops
    // cannot be merged. With a single reference in a list no index is sent, as it can only be 0.
    for (int l = 0; l < 2; l++) {
        if (mb.pic.i_fref[l] <= 1)
            continue;
        if (b_list[l][0])
            cabac_ref<Mode>(h, cb, l, 0);
        if (b_halves && b_list[l][1])
            cabac_ref<Mode>(h, cb, l, i_second);
    }
    for (int l = 0; l < 2; l++) {
        if (b_list[l][0])
            cabac_mvd<Mode>(h, cb, mvd, l, 0, w, hgt);
        if (b_halves && b_list[l][1])
            cabac_mvd<Mode>(h, cb, mvd, l, i_second, w, hgt);
    }
}

// An AC block (levels 1 to 15).
template <class Mode>
void cabac_ac_block(const ovix_encoder *h, ovix_cabac *cb, int i_cat, int idx) {
    // The first slot of the block is not an AC level, so the levels start one further on. The
    // residual coder still reads that slot when it sets the coded-block flag.
    block_residual_write_cabac<Mode>(h, cb, i_cat, idx, h->coeffs.block4x4[idx] + 1, 15);
}

// The luma residual of 8x8 block i8 when its pattern bit is set.
template <class Mode>
void cabac_luma_8x8(const ovix_encoder *h, ovix_cabac *cb, int i8) {
    if (!(h->mb.i_cbp_luma & (1 << i8)))
        return;
    if (h->mb.b_transform_8x8) {
        // An 8x8 block is coded without a coded-block flag, so the pattern bit tested above is all
        // that announces it.
        block_residual_write_cabac<Mode>(h, cb, RESIDUAL_LUMA_8x8, i8, h->coeffs.luma8x8[i8], 64);
        return;
    }
    for (int idx = 4 * i8; idx < 4 * i8 + 4; idx++)
        block_residual_write_cabac<Mode>(h, cb, RESIDUAL_LUMA_4x4, idx, h->coeffs.block4x4[idx], 16);
}

// Bits of a macroblock: its header (type, modes, references, vector differences) and its texture
// (patterns, QP delta, residual); a writer that keeps no position counts none.
struct mb_bits {
    int i_hdr, i_tex;
};

template <class Mode>
mb_bits macroblock_write_cabac(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd) {
    const ovix_mb_state &mb = h->mb;
    const int i_type = mb.i_type;
    const int i_mb_pos_start = cabac_pos<Mode>(cb);

    cabac_mb_type<Mode>(h, cb);

    if (i_type == I_4x4 || i_type == I_8x8) {
        // Prediction modes are read at the first 4x4 block of each unit: blocks 0, 4, 8 and 12 for
        // I_8x8, every block for I_4x4.
        const int di = i_type == I_8x8 ? 4 : 1;
        if (h->pps->b_transform_8x8_mode)
            cabac_transform_size<Mode>(h, cb);
        for (int i = 0; i < 16; i += di) {
            const int i_pred = ovix_mb_predict_intra4x4_mode(h, i);
            const int i_mode = ovix_mb_pred_mode4x4_fix[mb.cache.intra4x4_pred_mode[ovix_scan8[i]] + 1];
            cabac_intra4x4_pred_mode<Mode>(cb, i_pred, i_mode);
        }
    }
    if (i_type <= I_16x16)
        cabac_intra_chroma_pred_mode<Mode>(h, cb);

    if (i_type == I_PCM) {
        // Its neighbours read no vector differences from it.
        clear_mvd(mvd);
        if constexpr (Mode::b_size) {
            // 256 luma and 128 chroma samples of 8 bits, in 1/256 bit. Only the type bins coded
            // above come on top of it.
            cb->i_bits_cost += 384 * 8 * 256;
        } else {
            // A macroblock that does not fit leaves the buffer full: the slice then reports the
            // truncation as any unit that does not fit.
            if (cb->p + 385 >= cb->p_end) {
                cb->p = cb->p_end;
                return {0, 0};
            }
            // The macroblock's source as the cache load copied it (the rows of its field when it is
            // a field macroblock).
            for (int y = 0; y < 16; y++, cb->p += 16)
                memcpy(cb->p, mb.pic.p_fenc[0] + y * ENC_STRIDE, 16);
            for (int c = 1; c < 3; c++)
                for (int y = 0; y < 8; y++, cb->p += 8)
                    memcpy(cb->p, mb.pic.p_fenc[c] + y * ENC_STRIDE, 8);
            // The coder restarts after the samples; positions keep counting from the slice start.
            uint8_t *p_start = cb->p_start;
            ovix_cabac_encode_init(cb, cb->p, cb->p_end);
            cb->p_start = p_start;
        }
        // I_PCM has no pattern, QP delta or residual, and its bits enter neither of the two frame
        // counts.
        return {0, 0};
    }

    // Inter types are numbered above I_PCM. The clearing has to come before the first vector
    // difference: partitions that do not use a list write nothing to its cells, and differences
    // left from earlier would shift the contexts.
    if (i_type > I_PCM)
        clear_mvd(mvd);
    if (i_type == P_L0) {
        static constexpr uint8_t l0[2] = {1, 1}, none[2] = {0, 0};
        const uint8_t *const b_list[2] = {l0, none};
        cabac_halves<Mode>(h, cb, mvd, b_list);
    } else if (i_type == P_8x8) {
        // All four sub-types come first, then all references, then all vector differences. Coding
        // block by block, as ovix_partition_size_cabac does for one block, would not give a valid
        // stream.
        for (int i = 0; i < 4; i++)
            cabac_sub_p_partition<Mode>(cb, mb.i_sub_partition[i]);
        if (mb.pic.i_fref[0] > 1)
            for (int i = 0; i < 4; i++)
                cabac_ref<Mode>(h, cb, 0, 4 * i);
        for (int i = 0; i < 4; i++)
            cabac_mb8x8_mvd<Mode>(h, cb, mvd, 0, i);
    } else if (i_type == B_8x8) {
        for (int i = 0; i < 4; i++)
            cabac_sub_b_partition<Mode>(cb, mb.i_sub_partition[i]);
        for (int l = 0; l < 2; l++)
            if (mb.pic.i_fref[l] > 1)
                for (int i = 0; i < 4; i++)
                    if (ovix_mb_partition_listX_table[l][mb.i_sub_partition[i]])
                        cabac_ref<Mode>(h, cb, l, 4 * i);
        // Vector differences go list by list and not block by block: all of list 0, then all of
        // list 1.
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                cabac_mb8x8_mvd<Mode>(h, cb, mvd, l, i);
    } else if (i_type >= B_L0_L0 && i_type <= B_BI_BI) {
        const uint8_t *const b_list[2] = {ovix_mb_type_list0_table[i_type], ovix_mb_type_list1_table[i_type]};
        cabac_halves<Mode>(h, cb, mvd, b_list);
    }

    const int i_mb_pos_tex = cabac_pos<Mode>(cb);

    // An intra 16x16 type already carries its patterns, so they are not coded again. For the
    // others they count as texture, since the position was taken just before.
    if (i_type != I_16x16) {
        cabac_cbp_luma<Mode>(h, cb);
        cabac_cbp_chroma<Mode>(h, cb);
    }
    // I_4x4 and I_8x8 sent this flag with their modes. Elsewhere it is only worth sending when
    // luma levels follow.
    if (i_type != I_4x4 && i_type != I_8x8 && mb.i_cbp_luma && ovix_mb_transform_8x8_allowed(h))
        cabac_transform_size<Mode>(h, cb);

    // With nothing coded there is no QP delta either. Intra 16x16 always sends one, because its DC
    // block is written even when both patterns are 0.
    if (mb.i_cbp_luma > 0 || mb.i_cbp_chroma > 0 || i_type == I_16x16) {
        cabac_qp_delta<Mode>(h, cb);
        if (i_type == I_16x16) {
            block_residual_write_cabac<Mode>(h, cb, RESIDUAL_LUMA_DC, 0, h->coeffs.luma16x16_dc, 16);
            if (mb.i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    cabac_ac_block<Mode>(h, cb, RESIDUAL_LUMA_AC, i);
        } else {
            for (int i8 = 0; i8 < 4; i8++)
                cabac_luma_8x8<Mode>(h, cb, i8);
        }
        if (mb.i_cbp_chroma) {
            // The DC blocks of both chroma planes precede any chroma AC. AC blocks 16 to 19 belong
            // to the first plane and 20 to 23 to the second.
            block_residual_write_cabac<Mode>(h, cb, RESIDUAL_CHROMA_DC, 0, h->coeffs.chroma_dc[0], 4);
            block_residual_write_cabac<Mode>(h, cb, RESIDUAL_CHROMA_DC, 1, h->coeffs.chroma_dc[1], 4);
            if (mb.i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++)
                    cabac_ac_block<Mode>(h, cb, RESIDUAL_CHROMA_AC, i);
        }
    }
    return {i_mb_pos_tex - i_mb_pos_start, cabac_pos<Mode>(cb) - i_mb_pos_tex};
}

// The writing modes code the macroblock into the slice's coder, keep its vector differences in the
// neighbour cache for the macroblocks after it, and count its bits in the frame statistics.
template <class Mode>
void macroblock_write_stats(ovix_encoder *h, ovix_cabac *cb) {
    // Passing the cache's own cells is what keeps the differences for later macroblocks; the size
    // mode receives separate cells instead.
    const mb_bits bits = macroblock_write_cabac<Mode>(h, cb, h->mb.cache.mvd);
    h->stat.i_hdr_bits += bits.i_hdr;
    (h->mb.i_type <= I_16x16 ? h->stat.i_itex_bits : h->stat.i_ptex_bits) += bits.i_tex;
}

}  // namespace

void ovix_macroblock_write_cabac(ovix_encoder *h, ovix_cabac *cb) {
    macroblock_write_stats<cabac_write_mode>(h, cb);
}

void ovix_macroblock_size_cabac(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd) {
    macroblock_write_cabac<cabac_size_mode>(h, cb, mvd);
}

void ovix_macroblock_write_cabac_counted(ovix_encoder *h, ovix_cabac *cb) {
    macroblock_write_stats<cabac_counted_mode>(h, cb);
}

void ovix_partition_size_cabac(const ovix_encoder *h, ovix_cabac *cb, ovix_mvd_cells mvd, int i8,
                               int i_pixel) {
    using Mode = cabac_size_mode;
    const ovix_mb_state &mb = h->mb;
    const int i_type = mb.i_type;
    if (i_type == P_8x8) {
        cabac_sub_p_partition<Mode>(cb, mb.i_sub_partition[i8]);
        if (mb.pic.i_fref[0] > 1)
            cabac_ref<Mode>(h, cb, 0, 4 * i8);
        cabac_mb8x8_mvd<Mode>(h, cb, mvd, 0, i8);
    } else if (i_type == P_L0) {
        if (mb.pic.i_fref[0] > 1)
            cabac_ref<Mode>(h, cb, 0, 4 * i8);
        // Block 4 * i8 is the first of the half: i8 = 2 gives block 8 for the lower 16x8 half, i8
        // = 1 gives block 4 for the right 8x16 half. Any partition other than 16x8 is costed as
        // 8x16.
        if (mb.i_partition == PART_16x8)
            cabac_mvd<Mode>(h, cb, mvd, 0, 4 * i8, 4, 2);
        else
            cabac_mvd<Mode>(h, cb, mvd, 0, 4 * i8, 2, 4);
    } else if (i_type == B_8x8) {
        const int i_sub = mb.i_sub_partition[i8];
        cabac_sub_b_partition<Mode>(cb, i_sub);
        for (int l = 0; l < 2; l++)
            if (mb.pic.i_fref[l] > 1 && ovix_mb_partition_listX_table[l][i_sub])
                cabac_ref<Mode>(h, cb, l, 4 * i8);
        cabac_mb8x8_mvd<Mode>(h, cb, mvd, 0, i8);
        cabac_mb8x8_mvd<Mode>(h, cb, mvd, 1, i8);
    } else {
        ovix_log(h, OVIX_LOG_ERROR, "invalid/unhandled mb_type\n");
        return;
    }

    // A half covers two 8x8 blocks. The step at the end of the loop is the partition height over
    // 8: 1 for 16x8, which goes right, and 2 for 8x16, which goes down.
    const int i_blocks = i_pixel == BLOCK_8x8 ? 1 : 2;
    for (int j = 0; j < i_blocks; j++) {
        cabac_luma_8x8<Mode>(h, cb, i8);
        // One chroma AC block of each plane belongs to each 8x8 luma block. They are costed
        // whatever i_cbp_chroma says; patterns, QP delta and chroma DC are left out of the
        // partition's cost.
        cabac_ac_block<Mode>(h, cb, RESIDUAL_CHROMA_AC, 16 + i8);
        cabac_ac_block<Mode>(h, cb, RESIDUAL_CHROMA_AC, 20 + i8);
        i8 += ovix_pixel_size[i_pixel].h >> 3;
    }
}

void ovix_cabac_mb_skip(ovix_encoder *h, int b_skip) {
    const ovix_mb_state &mb = h->mb;
    // A neighbour counts when it exists and is not skipped, giving contexts 11 to 13 in P slices
    // and 24 to 26 otherwise.
    const int a = mb.i_mb_type_left >= 0 && !is_skip(mb.i_mb_type_left);
    const int b = mb.i_mb_type_top >= 0 && !is_skip(mb.i_mb_type_top);
    const int ctx = (h->sh.i_type == SLICE_TYPE_P ? 11 : 24) + a + b;
    ovix_cabac_encode_decision_asm(&h->cabac, ctx, b_skip);
}
