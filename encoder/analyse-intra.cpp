/*
 * Chooses a macroblock's intra prediction modes in two passes: first by a pixel metric plus lambda
 * times estimated mode bits, then by rate-distortion cost. The first pass leaves its choices and
 * costs in the analysis record; the second replaces the cost of each type and retries modes,
 * pruning most types by the first-pass mode costs, so it must run after it. Predictions are
 * written straight into fdec, which serves as scratch space and as the reconstruction that later
 * blocks predict from. The 4x4 and 8x8 loops therefore settle one block, pixels and cached mode
 * included, before they start the next.
 */
#include "encoder/analyse-intra.h"

#include <algorithm>
#include <cstring>

#include "encoder/macroblock.h"
#include "encoder/rdo.h"

namespace {

// Length of the coded 16x16 or chroma mode c, as ue(c): 1, 3, 3 or 5 bits.
int mode_bits(int c) {
    return bs_size_ue((uint32_t)c);
}

// Tried-mode lists by the neighbours of the macroblock or block, in the order tried (ties go to the
// first).
struct mode_list {
    // Only the first n entries are meant to be read; 9 is the length of the full 4x4 and 8x8 list.
    int n;
    int mode[9];
};

mode_list intra16x16_modes(int i_neighbour) {
    // The top-left flag alone selects the full list, so it is taken to imply that left and top are
    // there too: the plane mode reads all three.
    if (i_neighbour & MB_TOPLEFT)
        return {4, {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, PRED_16x16_P}};
    // Left is tested before top, so a macroblock that has both but lacks the top-left corner tries
    // only these two modes.
    if (i_neighbour & MB_LEFT)
        return {2, {PRED_16x16_DC_LEFT, PRED_16x16_H}};
    if (i_neighbour & MB_TOP)
        return {2, {PRED_16x16_DC_TOP, PRED_16x16_V}};
    return {1, {PRED_16x16_DC_128}};
}

// The order matters beyond ties: i_cost_chroma_mode is indexed by position in this list, so the
// analysis and the refinement must obtain the same list for a macroblock.
mode_list chroma_modes(int i_neighbour) {
    if (i_neighbour & MB_TOPLEFT)
        return {4, {PRED_8x8C_V, PRED_8x8C_H, PRED_8x8C_DC, PRED_8x8C_P}};
    if (i_neighbour & MB_LEFT)
        return {2, {PRED_8x8C_DC_LEFT, PRED_8x8C_H}};
    if (i_neighbour & MB_TOP)
        return {2, {PRED_8x8C_DC_TOP, PRED_8x8C_V}};
    return {1, {PRED_8x8C_DC_128}};
}

// 4x4 and 8x8 blocks: left and top decide, the top-left corner only adds the modes that read it.
mode_list intra4x4_modes(int i_neighbour) {
    // Both lists in this branch must begin with DC, H and V: where the three-mode scorers have
    // handled those, the callers carry on at index 3.
    if ((i_neighbour & (MB_LEFT | MB_TOP)) == (MB_LEFT | MB_TOP)) {
        if (i_neighbour & MB_TOPLEFT)
            return {9,
                    {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_DDR, PRED_4x4_VR,
                     PRED_4x4_HD, PRED_4x4_VL, PRED_4x4_HU}};
        return {6, {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL, PRED_4x4_HU}};
    }
    if (i_neighbour & MB_LEFT)
        return {3, {PRED_4x4_DC_LEFT, PRED_4x4_H, PRED_4x4_HU}};
    if (i_neighbour & MB_TOP)
        return {4, {PRED_4x4_DC_TOP, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL}};
    return {1, {PRED_4x4_DC_128}};
}

// The three-mode scorers only stand in for the per-mode path when the mode metric is SATD.
bool mode_cmp_is_satd(const ovix_pixel_ops &pf) {
    return pf.mode_cmp[BLOCK_16x16] == pf.satd[BLOCK_16x16];
}

// A 4x4 or 8x8 mode: one bit when it is the predicted mode, else the flag and three bits.
int mode4x4_cost(const ovix_mb_analysis *a, int i_mode, int i_pred) {
    // The table's value for the mode is compared, not the mode itself. With lambda 4 a match costs
    // 4 and any other mode 16; the scorer paths rely on this gap of three lambda.
    return ovix_mb_pred_mode4x4_fix[i_mode + 1] == i_pred ? a->i_lambda : 4 * a->i_lambda;
}

// The index tables give a block's column and row in units of 4 pixels. Source and reconstruction
// have different pitches, so an offset into one is not valid in the other.
uint8_t *fenc_block4(ovix_encoder *h, int i) {
    return h->mb.pic.p_fenc[0] + 4 * block_idx_x[i] + 4 * block_idx_y[i] * ENC_STRIDE;
}
uint8_t *fdec_block4(ovix_encoder *h, int i) {
    return h->mb.pic.p_fdec[0] + 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE;
}
// Bit 0 of i is the column and bit 1 the row: block 3 starts at x 8, y 8.
uint8_t *fenc_block8(ovix_encoder *h, int i) {
    return h->mb.pic.p_fenc[0] + 8 * (i & 1) + 8 * (i >> 1) * ENC_STRIDE;
}
uint8_t *fdec_block8(ovix_encoder *h, int i) {
    return h->mb.pic.p_fdec[0] + 8 * (i & 1) + 8 * (i >> 1) * REC_STRIDE;
}

// A 4x4 block with a top but no top-right neighbour predicts from its last top pixel repeated.
void fill_topright4x4(ovix_encoder *h, int i, uint8_t *p_dst) {
    // This writes into fdec itself, in the row above and to the right of the block, so it must run
    // before a mode that reads those pixels. Without a top neighbour nothing is filled, and
    // intra4x4_modes then offers no mode that reads the top row.
    if ((h->mb.i_neighbour4[i] & (MB_TOP | MB_TOPRIGHT)) == MB_TOP)
        memset(p_dst + 4 - REC_STRIDE, p_dst[3 - REC_STRIDE], 4);
}

void cache_mode8x8(ovix_encoder *h, int i, int i_mode) {
    // The cache is 8 cells wide, so offsets 0, 1, 8 and 9 are the 2x2 cells of the block. All four
    // are filled so that a neighbour finds the mode whichever cell it looks at.
    int8_t *cell = &h->mb.cache.intra4x4_pred_mode[ovix_scan8[4 * i]];
    cell[0] = cell[1] = cell[8] = cell[9] = (int8_t)i_mode;
}

// One filtered edge is shared by all the modes tried on an 8x8 block, so every side is asked for
// at once.
constexpr int EDGE_ALL = MB_LEFT | MB_TOP | MB_TOPLEFT | MB_TOPRIGHT;

// The 8x8 stage; returns the running cost, or its four-block estimate when a block pushed it over
// the threshold.
int analyse_i8x8(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_inter) {
    const ovix_pixel_ops &pf = h->pixel_ops;
    ovix_mb_state *mb = &h->mb;
    const bool b_sad = pf.mode_cmp[BLOCK_16x16] == pf.sad[BLOCK_16x16];
    // The 8x8 metric follows the configured mode metric: SAD stays SAD, anything else is scored
    // with SA8D.
    const ovix_pixel_cmp_fn metric = b_sad ? pf.sad[BLOCK_8x8] : pf.sa8d[BLOCK_8x8];
    const bool b_scorer = pf.intra_sa8d_x3_8x8 && mode_cmp_is_satd(pf);
    // With b_rd_mode the limit is COST_MAX, so a total worse than the other types does not end the
    // stage and ovix_intra_rd still gets a real cost to judge.
    const int i_thresh = a->b_rd_mode ? COST_MAX : std::min(i_satd_inter, a->i_cost_i16x16);
    // The same 9 lambda that ovix_mb_analyse_intra adds to the 16x16 cost in B slices, which keeps
    // the types comparable.
    int i_cost = h->sh.i_type == SLICE_TYPE_B ? 9 * a->i_lambda : 0;

    for (int i = 0; i < 4; i++) {
        uint8_t *p_src = fenc_block8(h, i);
        uint8_t *p_dst = fdec_block8(h, i);
        const int i_pred = ovix_mb_predict_intra4x4_mode(h, 4 * i);
        const mode_list list = intra4x4_modes(mb->i_neighbour8[i]);
        ovix_intra8x8_edge edge;
        // Reads reconstructed pixels around the block, so the earlier blocks must already be
        // encoded in fdec.
        ovix_predict_8x8_filter(p_dst, edge, mb->i_neighbour8[i], EDGE_ALL);

        int i_best = COST_MAX;
        int k = 0;
        if (list.n == 9 && b_scorer) {
            int s[3];
            pf.intra_sa8d_x3_8x8(p_src, edge, s);
            // Every scored mode is charged 4 lambda below, so the predicted one gets 3 back here
            // and ends at one. With lambda 4, a score of 100 becomes 100 - 12 + 16 = 104 instead
            // of 116.
            if (i_pred <= PRED_4x4_DC)
                s[i_pred] -= 3 * a->i_lambda;
            // Same order as the list, so ties fall as they do in the per-mode path.
            for (const int mode : {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V}) {
                const int cost = a->i_cost_i8x8_mode[mode][i] = s[mode] + 4 * a->i_lambda;
                if (cost < i_best) {
                    i_best = cost;
                    a->i_pred_i8x8[i] = mode;
                }
            }
            k = 3;
        }
        for (; k < list.n; k++) {
            const int mode = list.mode[k];
            h->predict_8x8[mode](p_dst, edge);
            // Kept per mode and block because ovix_intra_rd_refine skips modes by these values.
            const int cost = a->i_cost_i8x8_mode[mode][i] =
                metric(p_dst, REC_STRIDE, p_src, ENC_STRIDE) + mode4x4_cost(a, mode, i_pred);
            if (cost < i_best) {
                i_best = cost;
                a->i_pred_i8x8[i] = mode;
            }
        }
        i_cost += i_best;
        // No later block predicts from the last one, so it is not encoded. It is not tested
        // against the limit either: once it is reached, the cost is stored even if it is too high.
        if (i == 3)
            break;
        if (i_cost > i_thresh) {
            a->i_cost_i8x8 = COST_MAX;
            // Scales the i + 1 blocks done to four: a total of 3000 after two blocks returns 6000.
            // The stored cost is COST_MAX, while the caller uses the estimate to decide on the 4x4
            // stage.
            return i_cost * 4 / (i + 1);
        }
        // fdec holds the last mode tried, or no prediction yet after the scorer, so the winner is
        // predicted again before it is encoded.
        h->predict_8x8[a->i_pred_i8x8[i]](p_dst, edge);
        ovix_mb_encode_i8x8(h, i, a->i_qp);
        cache_mode8x8(h, i, a->i_pred_i8x8[i]);
    }

    a->i_cost_i8x8 = i_cost;
    // Saved now because later stages overwrite fdec and the coefficients. Only blocks 0 to 2 are
    // encoded at this point.
    if (mb->i_skip_intra) {
        h->mc_ops.copy[BLOCK_16x16](mb->pic.i8x8_fdec_buf, 16, mb->pic.p_fdec[0], REC_STRIDE, 16);
        if (mb->i_skip_intra == 2)
            h->mc_ops.memcpy_aligned(mb->pic.i8x8_dct_buf, h->coeffs.luma8x8, sizeof(mb->pic.i8x8_dct_buf));
    }
    return i_cost;
}

// Works like analyse_i8x8, but keeps no per-mode costs, since the 4x4 refinement retries the whole
// list, and gives no estimate when it stops early.
void analyse_i4x4(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_inter) {
    const ovix_pixel_ops &pf = h->pixel_ops;
    ovix_mb_state *mb = &h->mb;
    const bool b_scorer = pf.intra_satd_x3_4x4 && mode_cmp_is_satd(pf);
    // 64 bits, because the product below could overflow an int when all three costs are COST_MAX.
    // With b_rd_mode, a best cost of 800 gives a limit of 1000, or 900 if b_fast_intra is 1, so
    // near misses still reach the rate-distortion pass.
    int64_t i_thresh = std::min({i_satd_inter, a->i_cost_i16x16, a->i_cost_i8x8});
    if (a->b_rd_mode)
        i_thresh = i_thresh * (10 - a->b_fast_intra) / 8;
    // The B-slice start is again 9 lambda above that of the other slice types.
    int i_cost = (h->sh.i_type == SLICE_TYPE_B ? 33 : 24) * a->i_lambda;

    for (int i = 0; i < 16; i++) {
        uint8_t *p_src = fenc_block4(h, i);
        uint8_t *p_dst = fdec_block4(h, i);
        const int i_pred = ovix_mb_predict_intra4x4_mode(h, i);
        const mode_list list = intra4x4_modes(mb->i_neighbour4[i]);
        fill_topright4x4(h, i, p_dst);

        int i_best = COST_MAX;
        int k = 0;
        // The six-mode list is enough here, as V, H and DC need only the left and top pixels.
        if (list.n >= 6 && b_scorer) {
            int s[3];
            pf.intra_satd_x3_4x4(p_src, p_dst, s);
            if (i_pred <= PRED_4x4_DC)
                s[i_pred] -= 3 * a->i_lambda;
            for (const int mode : {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V}) {
                const int cost = s[mode] + 4 * a->i_lambda;
                if (cost < i_best) {
                    i_best = cost;
                    a->i_pred_i4x4[i] = mode;
                }
            }
            k = 3;
        }
        for (; k < list.n; k++) {
            const int mode = list.mode[k];
            h->predict_4x4[mode](p_dst);
            const int cost =
                pf.mode_cmp[BLOCK_4x4](p_dst, REC_STRIDE, p_src, ENC_STRIDE) + mode4x4_cost(a, mode, i_pred);
            if (cost < i_best) {
                i_best = cost;
                a->i_pred_i4x4[i] = mode;
            }
        }
        i_cost += i_best;
        if (i == 15)
            break;
        if (i_cost > i_thresh) {
            a->i_cost_i4x4 = COST_MAX;
            return;
        }
        // The mode goes into the cache first: lossless encoding reads it there.
        h->predict_4x4[a->i_pred_i4x4[i]](p_dst);
        mb->cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)a->i_pred_i4x4[i];
        ovix_mb_encode_i4x4(h, i, a->i_qp);
    }

    a->i_cost_i4x4 = i_cost;
    if (mb->i_skip_intra) {
        h->mc_ops.copy[BLOCK_16x16](mb->pic.i4x4_fdec_buf, 16, mb->pic.p_fdec[0], REC_STRIDE, 16);
        if (mb->i_skip_intra == 2)
            h->mc_ops.memcpy_aligned(mb->pic.i4x4_dct_buf, h->coeffs.block4x4, sizeof(mb->pic.i4x4_dct_buf));
    }
}

}  // namespace

void ovix_mb_analyse_intra_chroma(ovix_encoder *h, ovix_mb_analysis *a) {
    // The record is not cleared, so the caller must set this cost to COST_MAX for each macroblock
    // or the analysis is skipped.
    if (a->i_cost_chroma < COST_MAX)
        return;
    a->i_cost_chroma = COST_MAX;

    const ovix_pixel_ops &pf = h->pixel_ops;
    uint8_t *const fenc_u = h->mb.pic.p_fenc[1], *const fenc_v = h->mb.pic.p_fenc[2];
    uint8_t *const fdec_u = h->mb.pic.p_fdec[1], *const fdec_v = h->mb.pic.p_fdec[2];
    const mode_list list = chroma_modes(h->mb.i_neighbour);
    int score[7] = {0};

    if (list.n == 4 && pf.intra_satd_x3_8x8c && mode_cmp_is_satd(pf)) {
        int su[3], sv[3];
        pf.intra_satd_x3_8x8c(fenc_u, fdec_u, su);
        pf.intra_satd_x3_8x8c(fenc_v, fdec_v, sv);
        // This scorer returns DC, H, V, while the 16x16 one returns V, H, DC. Plane is in neither
        // and is scored separately.
        score[PRED_8x8C_DC] = su[0] + sv[0];
        score[PRED_8x8C_H] = su[1] + sv[1];
        score[PRED_8x8C_V] = su[2] + sv[2];
        h->predict_8x8c[PRED_8x8C_P](fdec_u);
        h->predict_8x8c[PRED_8x8C_P](fdec_v);
        score[PRED_8x8C_P] = pf.mode_cmp[BLOCK_8x8](fdec_u, REC_STRIDE, fenc_u, ENC_STRIDE) +
                             pf.mode_cmp[BLOCK_8x8](fdec_v, REC_STRIDE, fenc_v, ENC_STRIDE);
    } else {
        for (int i = 0; i < list.n; i++) {
            const int mode = list.mode[i];
            h->predict_8x8c[mode](fdec_u);
            h->predict_8x8c[mode](fdec_v);
            score[mode] = pf.mode_cmp[BLOCK_8x8](fdec_u, REC_STRIDE, fenc_u, ENC_STRIDE) +
                          pf.mode_cmp[BLOCK_8x8](fdec_v, REC_STRIDE, fenc_v, ENC_STRIDE);
        }
    }

    for (int i = 0; i < list.n; i++) {
        const int mode = list.mode[i];
        // Both chroma planes share one mode, so its bits are charged once for the summed score.
        const int cost = score[mode] + a->i_lambda * mode_bits(ovix_mb_pred_mode8x8c_fix[mode]);
        a->i_cost_chroma_mode[i] = cost;
        if (cost < a->i_cost_chroma) {
            a->i_cost_chroma = cost;
            a->i_pred_chroma = mode;
        }
    }
    h->mb.i_chroma_pred_mode = a->i_pred_chroma;
}

// The caller must have set the three luma intra costs to COST_MAX: the mode loop only ever lowers
// i_cost_i16x16, and the 8x8 and 4x4 costs keep their old values when their stages do not run.
void ovix_mb_analyse_intra(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_inter) {
    const ovix_pixel_ops &pf = h->pixel_ops;
    uint8_t *const fenc = h->mb.pic.p_fenc[0];
    uint8_t *const fdec = h->mb.pic.p_fdec[0];
    const mode_list list = intra16x16_modes(h->mb.i_neighbour);

    if (list.n == 4 && pf.intra_satd_x3_16x16 && mode_cmp_is_satd(pf)) {
        int s[3];
        pf.intra_satd_x3_16x16(fenc, fdec, s);
        a->i_cost_i16x16_mode[PRED_16x16_V] = s[0];
        a->i_cost_i16x16_mode[PRED_16x16_H] = s[1];
        a->i_cost_i16x16_mode[PRED_16x16_DC] = s[2];
        h->predict_16x16[PRED_16x16_P](fdec);
        a->i_cost_i16x16_mode[PRED_16x16_P] = pf.mode_cmp[BLOCK_16x16](fdec, REC_STRIDE, fenc, ENC_STRIDE);
    } else {
        for (int i = 0; i < list.n; i++) {
            const int mode = list.mode[i];
            h->predict_16x16[mode](fdec);
            a->i_cost_i16x16_mode[mode] = pf.mode_cmp[BLOCK_16x16](fdec, REC_STRIDE, fenc, ENC_STRIDE);
        }
    }
    // Both paths keep the full cost of each mode: the refinement compares against them.
    for (int i = 0; i < list.n; i++) {
        const int mode = list.mode[i];
        const int cost = a->i_cost_i16x16_mode[mode] +=
            a->i_lambda * mode_bits(ovix_mb_pred_mode16x16_fix[mode]);
        if (cost < a->i_cost_i16x16) {
            a->i_cost_i16x16 = cost;
            a->i_pred_i16x16 = mode;
        }
    }
    // Added after the loop, so the stored per-mode costs lack it; the refinement compares those
    // only with one another.
    if (h->sh.i_type == SLICE_TYPE_B)
        a->i_cost_i16x16 += 9 * a->i_lambda;

    // 64 bits, as i_satd_inter may be COST_MAX and is multiplied below.
    const int64_t t = i_satd_inter;
    if (a->b_fast_intra && a->i_cost_i16x16 > 2 * t)
        return;
    const uint32_t flags = h->sh.i_type == SLICE_TYPE_I ? h->param.analyse.intra : h->param.analyse.inter;
    if (flags & OVIX_ANALYSE_I8X8) {
        const int i_cost8x8 = analyse_i8x8(h, a, i_satd_inter);
        // With an inter cost of 1000 the limit is 1250, or 1500 when b_rd_mode is 1. If both 16x16
        // and 8x8 exceed it, 4x4 is not tried.
        if (std::min(a->i_cost_i16x16, i_cost8x8) > (a->b_rd_mode + 5) * t / 4)
            return;
    }
    if (flags & OVIX_ANALYSE_I4X4)
        analyse_i4x4(h, a, i_satd_inter);
}

void ovix_intra_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd_thresh) {
    struct candidate {
        int i_type;
        int *p_cost;
    };
    // In this order: the last type measured leaves its levels and reconstruction behind.
    const candidate candidates[3] = {
        {I_16x16, &a->i_cost_i16x16}, {I_4x4, &a->i_cost_i4x4}, {I_8x8, &a->i_cost_i8x8}};
    for (const candidate &c : candidates) {
        // The second test matters when i_satd_thresh is itself COST_MAX: a type whose stage was
        // skipped or cut short has no complete set of modes to measure.
        if (*c.p_cost <= i_satd_thresh && *c.p_cost < COST_MAX) {
            // The type is not restored afterwards. ovix_intra_rd_refine branches on it, so the
            // final choice has to be set before that call.
            h->mb.i_type = c.i_type;
            ovix_analyse_update_cache_intra(h, a);
            *c.p_cost = ovix_rd_cost_mb(h, a->i_lambda2);
        } else {
            *c.p_cost = COST_MAX;
        }
    }
}

void ovix_intra_rd_refine(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    // The saved 4x4 and 8x8 buffers belong to the first-pass modes, which may change from here on.
    mb->i_skip_intra = 0;

    if (mb->i_type == I_16x16) {
        const int i_old = a->i_pred_i16x16;
        // Two scales are in use: this limit is in first-pass costs, where 800 admits modes up to
        // 900, while i_best is a rate-distortion cost and needs ovix_intra_rd to have run.
        const int i_thresh = a->i_cost_i16x16_mode[i_old] * 9 / 8;
        int i_best = a->i_cost_i16x16;
        const mode_list list = intra16x16_modes(mb->i_neighbour);
        for (int k = 0; k < list.n; k++) {
            const int mode = list.mode[k];
            if (mode == i_old || a->i_cost_i16x16_mode[mode] > i_thresh)
                continue;
            // This field ends at the last mode tried. The winner is held in a->i_pred_i16x16, from
            // which ovix_analyse_update_cache_intra writes it back.
            mb->i_intra16x16_pred_mode = mode;
            const int cost = ovix_rd_cost_mb(h, a->i_lambda2);
            if (cost < i_best) {
                i_best = cost;
                a->i_pred_i16x16 = mode;
            }
        }
    } else if (mb->i_type == I_4x4) {
        for (int i = 0; i < 16; i++) {
            uint8_t *p_dst = fdec_block4(h, i);
            uint8_t *nnz = &mb->cache.non_zero_count[ovix_scan8[i]];
            const mode_list list = intra4x4_modes(mb->i_neighbour4[i]);
            fill_topright4x4(h, i, p_dst);
            // Each trial overwrites the block, so the best mode's pixels and coefficient count are
            // kept aside and put back after the loop, before the next block predicts from them.
            uint8_t rows[4][4] = {};
            uint8_t i_nnz = 0;
            int i_best = COST_MAX;
            for (int k = 0; k < list.n; k++) {
                const int mode = list.mode[k];
                h->predict_4x4[mode](p_dst);
                const int cost = ovix_rd_cost_i4x4(h, a->i_lambda2, i, mode);
                if (cost < i_best) {
                    i_best = cost;
                    a->i_pred_i4x4[i] = mode;
                    for (int y = 0; y < 4; y++)
                        memcpy(rows[y], p_dst + y * REC_STRIDE, 4);
                    i_nnz = *nnz;
                }
            }
            for (int y = 0; y < 4; y++)
                memcpy(p_dst + y * REC_STRIDE, rows[y], 4);
            *nnz = i_nnz;
            mb->cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)a->i_pred_i4x4[i];
        }
    } else if (mb->i_type == I_8x8) {
        for (int i = 0; i < 4; i++) {
            uint8_t *p_dst = fdec_block8(h, i);
            // Taken before the loop changes i_pred_i8x8. A cost of 800 admits modes up to 1100,
            // and the first-pass choice always passes its own limit, so at least one mode is
            // measured.
            const int i_thresh = a->i_cost_i8x8_mode[a->i_pred_i8x8[i]][i] * 11 / 8;
            const mode_list list = intra4x4_modes(mb->i_neighbour8[i]);
            ovix_intra8x8_edge edge;
            ovix_predict_8x8_filter(p_dst, edge, mb->i_neighbour8[i], EDGE_ALL);
            // What the later blocks predict from: the bottom row, the right column of a left block
            // and the coefficient counts of the three 4x4 blocks that border them.
            uint8_t bottom[8] = {}, right[7] = {};
            uint8_t i_nnz[3] = {};
            int i_best = COST_MAX;
            for (int k = 0; k < list.n; k++) {
                const int mode = list.mode[k];
                if (a->i_cost_i8x8_mode[mode][i] > i_thresh)
                    continue;
                h->predict_8x8[mode](p_dst, edge);
                const int cost = ovix_rd_cost_i8x8(h, a->i_lambda2, i, mode);
                if (cost < i_best) {
                    i_best = cost;
                    a->i_pred_i8x8[i] = mode;
                    memcpy(bottom, p_dst + 7 * REC_STRIDE, 8);
                    // Seven rows are enough, as the corner pixel is already in the bottom row.
                    // Blocks 1 and 3 have no block to their right in the macroblock.
                    if (!(i & 1))
                        for (int y = 0; y < 7; y++)
                            right[y] = p_dst[y * REC_STRIDE + 7];
                    // For block 1 these are 4x4 blocks 5, 6 and 7; block 4, its top-left one,
                    // touches neither saved edge.
                    for (int j = 0; j < 3; j++)
                        i_nnz[j] = mb->cache.non_zero_count[ovix_scan8[4 * i + 1 + j]];
                }
            }
            memcpy(p_dst + 7 * REC_STRIDE, bottom, 8);
            if (!(i & 1))
                for (int y = 0; y < 7; y++)
                    p_dst[y * REC_STRIDE + 7] = right[y];
            for (int j = 0; j < 3; j++)
                mb->cache.non_zero_count[ovix_scan8[4 * i + 1 + j]] = i_nnz[j];
            cache_mode8x8(h, i, a->i_pred_i8x8[i]);
        }
    }

    const mode_list list = chroma_modes(mb->i_neighbour);
    int candidates[4];
    int n = 0;
    // The comparison is strict: a best cost of 400 admits 499 but not 500. The first-pass chroma
    // costs must be in place, whatever the luma type.
    const int64_t i_thresh = (int64_t)a->i_cost_chroma * 5 / 4;
    for (int k = 0; k < list.n; k++)
        if (a->i_cost_chroma_mode[k] < i_thresh && list.mode[k] != a->i_pred_chroma)
            candidates[n++] = list.mode[k];
    if (n) {
        // The trials are weighted by the chroma QP, not by the luma a->i_lambda2.
        const int i_lambda2 = i_qp0_cost2_table[mb->i_chroma_qp];
        // The current choice is measured only when it has a rival, because i_cost_chroma is a
        // first-pass cost and cannot be compared with the trials.
        int i_best = ovix_rd_cost_i8x8_chroma(h, i_lambda2, a->i_pred_chroma, 0);
        for (int k = 0; k < n; k++) {
            const int mode = candidates[k];
            h->predict_8x8c[mode](mb->pic.p_fdec[1]);
            h->predict_8x8c[mode](mb->pic.p_fdec[2]);
            const int cost = ovix_rd_cost_i8x8_chroma(h, i_lambda2, mode, mb->i_cbp_chroma != 0);
            if (cost < i_best) {
                i_best = cost;
                a->i_pred_chroma = mode;
            }
        }
    }
    mb->i_chroma_pred_mode = a->i_pred_chroma;
}

void ovix_analyse_update_cache_intra(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    switch (mb->i_type) {
        case I_4x4:
            for (int i = 0; i < 16; i++)
                mb->cache.intra4x4_pred_mode[ovix_scan8[i]] = (int8_t)a->i_pred_i4x4[i];
            break;
        case I_8x8:
            for (int i = 0; i < 4; i++)
                cache_mode8x8(h, i, a->i_pred_i8x8[i]);
            break;
        default:  // I_16x16
            mb->i_intra16x16_pred_mode = a->i_pred_i16x16;
            break;
    }
    // After the first run this returns at once without touching i_chroma_pred_mode, so a refined
    // chroma mode survives later calls.
    ovix_mb_analyse_intra_chroma(h, a);
}
