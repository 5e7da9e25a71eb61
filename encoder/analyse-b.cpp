// B-macroblock analysis: direct prediction and the skip decision, the 16x16 searches of both lists
// with the bi-predicted and direct candidates, the 8x8, 16x8 and 8x16 partitions with a list
// choice per part, rate-distortion costs near the best candidate, and the joint refinement of the
// bi-predicted parts. Every B partition uses the reference its list's 16x16 search chose.
#include "encoder/analyse-b.h"

#include <climits>
#include <cstdint>

#include "common/frame.h"
#include "common/macroblock.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/analyse-inter.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/rdo.h"

namespace {

// Sub-partition bits in units of lambda; direct's bit is in i_cost8x8direct already.
constexpr int SUB_SINGLE_BITS = 3;
// Bi-prediction pays two bits more than a single list, in the 16x16 and the 8x8 comparison alike:
// with lambda 4 it carries 20 against 12, so it must save more than 8 in its other terms to win.
constexpr int SUB_BI_BITS = 5;
// Charged once per macroblock, on top of the four blocks' own sub-partition bits.
constexpr int B_8x8_BITS = 9;

ovix_mb_analysis_list *list_of(ovix_mb_analysis *a, int l) {
    return l ? &a->l1 : &a->l0;
}

// Bits of reference i_ref of list l as the slice header's active counts make it coded.
int ref_bits(const ovix_encoder *h, int l, int i_ref) {
    const int n = l ? h->sh.i_num_ref_idx_l1_active : h->sh.i_num_ref_idx_l0_active;
    // A single active reference is implied and costs nothing. Otherwise the index is a truncated
    // Exp-Golomb code with range n - 1, so with two active references either index takes one bit.
    return n == 1 ? 0 : bs_size_te(n - 1, i_ref);
}

// The bi-prediction weight of the references the B partitions use.
int bipred_weight(const ovix_encoder *h, const ovix_mb_analysis *a) {
    // Valid only after both 16x16 searches have set i_ref. Since the partitions keep those two
    // references, one weight serves all their parts.
    return h->mb.bipred_weight[a->l0.i_ref][a->l1.i_ref];
}

// dst = the mean of dst and src, or their weighted mean with dst weighing i_weight, by the
// configuration.
void average(ovix_encoder *h, int i_pixel, uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride,
             int i_weight) {
    // Without weighted bi-prediction i_weight is not used. In both forms dst is also the first
    // source, so the prediction it held is overwritten.
    if (h->param.analyse.b_weighted_bipred)
        h->mc_ops.avg_weight[i_pixel](dst, dst_stride, src, src_stride, i_weight);
    else
        h->mc_ops.avg[i_pixel](dst, dst_stride, src, src_stride);
}

// ovix_mb_me_init has already moved p_fref to the block's own position in the reference planes, so
// the vector alone selects the samples. The const_cast only matches the kernel's parameter type.
void luma_mc(ovix_encoder *h, uint8_t *dst, int dst_stride, const ovix_me *m, int w, int hgt) {
    h->mc_ops.mc_luma(dst, dst_stride, const_cast<uint8_t **>(m->p_fref), m->i_stride[0], m->mv[0], m->mv[1],
                      w, hgt);
}

// The B type of a two-part partition from its parts' list choices (list 0, list 1, bi: 0, 1, 2).
int two_part_type(const int part[2]) {
    // The first part selects a group of three types and the second the type within it: list 1
    // followed by bi gives B_L0_L0 + 3 * 1 + 2, five above B_L0_L0.
    return B_L0_L0 + 3 * (part[0] >> 2) + (part[1] >> 2);
}

// The 16x8 (b_16x8) or 8x16 halves: both lists searched from the vectors of the half's 8x8 blocks,
// their average, and per half the cheapest of list 0, list 1 and bi, bi only when it beats the
// better list by more than lambda.
void analyse_b_halves(ovix_encoder *h, ovix_mb_analysis *a, bool b_16x8) {
    ovix_mb_state *mb = &h->mb;
    const int i_pixel = b_16x8 ? BLOCK_16x8 : BLOCK_8x16;
    const int bw = b_16x8 ? 16 : 8, bh = b_16x8 ? 8 : 16;
    const int i_weight = bipred_weight(h, a);
    int *part = b_16x8 ? a->i_part16x8 : a->i_part8x16;
    int &i_total = b_16x8 ? a->i_cost16x8bi : a->i_cost8x16bi;
    // Leaves the shape under trial in the macroblock state. ovix_mb_analyse_b stores the real
    // decision over it once the shapes have been compared.
    mb->i_partition = b_16x8 ? PART_16x8 : PART_8x16;
    i_total = 0;
    for (int i = 0; i < 2; i++) {
        // The two 8x8 blocks that the half covers: for 16x8 the rows 0,1 and 2,3, for 8x16 the
        // columns 0,2 and 1,3. Their vectors must already have been found by
        // ovix_mb_analyse_inter_b8x8.
        const int b0 = b_16x8 ? 2 * i : i, b1 = b_16x8 ? 2 * i + 1 : i + 2;
        // The half's corner and size in 4x4 blocks.
        const int x4 = b_16x8 ? 0 : 2 * i, y4 = b_16x8 ? 2 * i : 0, w4 = bw / 4, h4 = bh / 4;
        ALIGNED_16(uint8_t pix[2][16 * 16]);
        ovix_me *m[2];
        int i_cost_bi = 0;
        for (int l = 0; l < 2; l++) {
            ovix_mb_analysis_list *lx = list_of(a, l);
            m[l] = b_16x8 ? &lx->me16x8[i] : &lx->me8x16[i];
            ovix_mb_me_init(h, a, m[l], l, i_pixel, lx->i_ref, 4 * x4, 4 * y4);
            // The prediction starts at the half's first 4x4 block in coding order: block 8 for the
            // lower 16x8 half, block 4 for the right 8x16 half. It is made after the first half
            // has been cached, so the second half can use that choice as a neighbour.
            ovix_mb_predict_mv(h, l, b_16x8 ? 8 * i : 4 * i, w4, m[l]->mvp);
            alignas(4) int16_t mvc[2][2] = {{lx->me8x8[b0].mv[0], lx->me8x8[b0].mv[1]},
                                            {lx->me8x8[b1].mv[0], lx->me8x8[b1].mv[1]}};
            ovix_me_search_ref(h, m[l], mvc, 2, nullptr);
            luma_mc(h, pix[l], bw, m[l], bw, bh);
            // Bi-prediction sends both vectors, so it pays both vector costs. The lists'
            // distortions are left out, because the distortion of their average is measured below.
            i_cost_bi += m[l]->cost_mv;
        }
        average(h, i_pixel, pix[0], bw, pix[1], bw, i_weight);
        i_cost_bi += h->pixel_ops.mode_cmp[i_pixel](m[0]->p_fenc[0], ENC_STRIDE, pix[0], bw);

        int i_part = PART_L0_8x8, i_cost = m[0]->cost;
        if (m[1]->cost < i_cost) {
            i_part = PART_L1_8x8;
            i_cost = m[1]->cost;
        }
        // The margin takes part in the comparison but not in the stored cost. With lambda 4 and a
        // best list cost of 500, a bi cost of 497 loses (501) while 495 wins (499) and is entered
        // as 495.
        if (i_cost_bi + a->i_lambda < i_cost) {
            i_part = PART_BI_8x8;
            i_cost = i_cost_bi;
        }
        part[i] = i_part;
        i_total += i_cost;
        // Replaces whatever the cache held for this half, including the unused list, before the
        // next half is predicted from it.
        ovix_mb_cache_part(h, a, i_part, x4, y4, w4, h4, m[0], m[1], false);
    }
    const int i_type = two_part_type(part);
    (b_16x8 ? a->i_type16x8 : a->i_type8x16) = i_type;
    // The type bits depend on both halves together, so they can only be added here: 5 when both
    // use the same single list, 9 when the first is bi, 7 for the rest.
    i_total += a->i_lambda * i_mb_b16x8_cost_table[i_type];
}

// Sub-pel refinement of 8x8 block i's list-l search without its type bits; the refined cost,
// with those bits, replaces the old one in the 8x8 total unless the block is bi-predicted.
void refine_b8x8(ovix_encoder *h, ovix_mb_analysis *a, int i, int l) {
    ovix_me *m = &list_of(a, l)->me8x8[i];
    const int i_type_cost = SUB_SINGLE_BITS * a->i_lambda;
    const int i_old = m->cost;
    // The 8x8 analysis left the type bits in the search cost, but the refinement compares plain
    // search costs, so they come off first and stay off in m->cost. With lambda 5, an old cost of
    // 320 enters as 305; if it falls to 290, the total changes by 290 + 15 - 320 = -15.
    m->cost -= i_type_cost;
    ovix_me_refine_qpel(h, m);
    // For a bi-predicted block the total holds the cost of the averaged prediction, not this
    // list's cost, so a single-list difference must not be applied to it.
    if (h->mb.i_sub_partition[i] != PART_BI_8x8)
        a->i_cost8x8bi += m->cost + i_type_cost - i_old;
}

// Sub-pel refinement of the chosen inter decision (no rate-distortion decision); the new best cost.
int refine_chosen(ovix_encoder *h, ovix_mb_analysis *a, int i_cost) {
    ovix_mb_state *mb = &h->mb;
    const int i_type_cost = SUB_SINGLE_BITS * a->i_lambda;
    switch (mb->i_partition) {
        case PART_16x16:
            // Takes back the type bits that ovix_mb_analyse_b added to both lists after the 16x16
            // searches, so that the refinement starts from plain search costs. A single-list
            // winner gets them added again to its returned cost.
            a->l0.me16x16.cost -= i_type_cost;
            a->l1.me16x16.cost -= i_type_cost;
            if (mb->i_type == B_L0_L0) {
                ovix_me_refine_qpel(h, &a->l0.me16x16);
                i_cost = a->l0.me16x16.cost + i_type_cost;
            } else if (mb->i_type == B_L1_L1) {
                ovix_me_refine_qpel(h, &a->l1.me16x16);
                i_cost = a->l1.me16x16.cost + i_type_cost;
            } else if (mb->i_type == B_BI_BI) {
                ovix_me_refine_qpel(h, &a->l0.me16x16);
                ovix_me_refine_qpel(h, &a->l1.me16x16);
            }
            break;
        case PART_16x8:
        case PART_8x16: {
            const bool b_16x8 = mb->i_partition == PART_16x8;
            const int *part = b_16x8 ? a->i_part16x8 : a->i_part8x16;
            for (int i = 0; i < 2; i++) {
                // A half that is not list 1 alone uses list 0, and the reverse holds below, so a
                // bi half has both of its vectors refined, each on its own.
                if (part[i] != PART_L1_8x8)
                    ovix_me_refine_qpel(h, b_16x8 ? &a->l0.me16x8[i] : &a->l0.me8x16[i]);
                if (part[i] != PART_L0_8x8)
                    ovix_me_refine_qpel(h, b_16x8 ? &a->l1.me16x8[i] : &a->l1.me8x16[i]);
            }
            break;
        }
        case PART_8x8:
            for (int i = 0; i < 4; i++) {
                const int sp = mb->i_sub_partition[i];
                // Direct vectors are derived rather than searched, so there is nothing to refine.
                if (sp == PART_DIRECT_8x8)
                    continue;
                for (int l = 0; l < 2; l++)
                    if (ovix_mb_partition_listX_table[l][sp])
                        refine_b8x8(h, a, i, l);
            }
            break;
    }
    return i_cost;
}

// Joint refinement of the bi-predicted parts of the decision; costs stay as they were.
void refine_bidir(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    const int w = bipred_weight(h, a);
    switch (mb->i_partition) {
        case PART_16x16:
            // The 16x16 shape is shared with the single-list and direct types, so the type has to
            // identify bi-prediction here. In the other shapes each part's own choice does.
            if (mb->i_type == B_BI_BI)
                ovix_me_refine_bidir(h, &a->l0.me16x16, &a->l1.me16x16, w);
            break;
        case PART_16x8:
            for (int i = 0; i < 2; i++)
                if (a->i_part16x8[i] == PART_BI_8x8)
                    ovix_me_refine_bidir(h, &a->l0.me16x8[i], &a->l1.me16x8[i], w);
            break;
        case PART_8x16:
            for (int i = 0; i < 2; i++)
                if (a->i_part8x16[i] == PART_BI_8x8)
                    ovix_me_refine_bidir(h, &a->l0.me8x16[i], &a->l1.me8x16[i], w);
            break;
        case PART_8x8:
            for (int i = 0; i < 4; i++)
                if (mb->i_sub_partition[i] == PART_BI_8x8)
                    ovix_me_refine_bidir(h, &a->l0.me8x8[i], &a->l1.me8x8[i], w);
            break;
    }
}

// Direct prediction and, in automatic direct mode, the skip probe of both direct modes with their
// scores; b_skip is the last probe's verdict (0 outside automatic mode).
void analyse_direct(ovix_encoder *h, ovix_mb_analysis *a, int *b_skip) {
    ovix_mb_state *mb = &h->mb;
    *b_skip = 0;
    // Outside automatic mode only the slice's own mode is predicted. Neither the motion
    // compensation nor the skip test has run on return; the caller does both.
    if (!mb->b_direct_auto_write) {
        a->b_direct_available = ovix_mb_predict_mv_direct16x16(h, nullptr);
        return;
    }
    // Both modes are tried without touching the slice header: the other mode first, then the
    // slice's own, whose prediction stays in the cache.
    int *score = h->stat.i_direct_score;
    const int b_spatial = h->sh.b_direct_spatial_mv_pred;
    // Running the slice's own mode last leaves its vectors in the cache and its prediction in
    // fdec, which the skip cost and the direct candidate read later.
    const int b_first = ovix_mb_predict_mv_direct16x16_mode(h, !b_spatial, nullptr);
    if (b_first) {
        ovix_mb_mc(h);
        *b_skip = ovix_macroblock_probe_skip(h, 1);
        // The score is indexed by the spatial flag: with a spatial slice, entry 0 counts the skips
        // of the temporal mode and entry 1 those of the spatial one.
        score[!b_spatial] += *b_skip;
    }
    // If the first mode was unavailable there is nothing to compare with, so the flag stays 1 and
    // the second mode is compensated and probed in any case.
    int b_changed = 1;
    a->b_direct_available = ovix_mb_predict_mv_direct16x16_mode(h, b_spatial, b_first ? &b_changed : nullptr);
    // The other mode may have passed the probe, but a skip is coded with the slice's mode, so that
    // verdict has to be dropped.
    if (!a->b_direct_available) {
        *b_skip = 0;
        return;
    }
    // Vectors equal to the other mode's give the same prediction and the same verdict.
    if (b_changed) {
        ovix_mb_mc(h);
        *b_skip = ovix_macroblock_probe_skip(h, 1);
    }
    // When the vectors did not change, b_skip still holds the first probe's result, so one probe
    // counts for both modes.
    score[b_spatial] += *b_skip;
}

// The 16x16 search of list l over its references; the winner and its reference in a->lX.
void analyse_b16x16_list(ovix_encoder *h, ovix_mb_analysis *a, int l) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *lx = list_of(a, l);
    const int i_refs = mb->pic.i_fref[l];
    int i_halfpel_thresh = INT_MAX;
    // The threshold is carried from one reference to the next within this list, so it is of use
    // only with at least two references.
    int *p_thresh = i_refs >= 2 ? &i_halfpel_thresh : nullptr;
    lx->me16x16.cost = INT_MAX;
    for (int r = 0; r < i_refs; r++) {
        ovix_me m;
        ovix_mb_me_init(h, a, &m, l, BLOCK_16x16, r, 0, 0);
        ovix_mb_predict_mv_16x16(h, l, r, m.mvp);
        alignas(4) int16_t mvc[8][2];
        int i_mvc;
        ovix_mb_predict_mv_ref16x16(h, l, r, mvc, &i_mvc);
        ovix_me_search_ref(h, &m, mvc, i_mvc, p_thresh);
        m.cost += a->i_lambda * ref_bits(h, l, r);
        // Reference bits are included while references compete, and the strict comparison keeps
        // the lower index on a tie.
        if (m.cost < lx->me16x16.cost) {
            lx->me16x16 = m;
            lx->i_ref = r;
        }
        // Each reference's vector is kept for this macroblock, not just the winner's.
        mb->best_mv16x16[l][r][mb->i_mb_xy][0] = m.mv[0];
        mb->best_mv16x16[l][r][mb->i_mb_xy][1] = m.mv[1];
    }
    // The 8x8, 16x8 and 8x16 costs carry no reference bits, so the winner gives its own back
    // before being compared with them. The bi-predicted 16x16 adds the bits of both lists itself.
    lx->me16x16.cost -= a->i_lambda * ref_bits(h, l, lx->i_ref);
}

// The 16x16 bi-prediction: one list interpolated into a buffer, the other read in place, so that
// list 0 weighs w and list 1 weighs 64 - w.
void analyse_b16x16_bi(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    const ovix_me *m0 = &a->l0.me16x16, *m1 = &a->l1.me16x16;
    ALIGNED_16(uint8_t pix[16 * 16]);
    ALIGNED_16(uint8_t pix_ref[16 * 16]);
    int i_weight = bipred_weight(h, a);
    int i_stride = 16;
    uint8_t *src;
    // Both components even means a full or half-sample position, such as (6, -4), which can be
    // read from the existing planes; an odd one, as in (5, 2), has to be averaged from them.
    if (!((m0->mv[0] | m0->mv[1]) & 1)) {
        src = h->mc_ops.get_ref(pix_ref, &i_stride, const_cast<uint8_t **>(m0->p_fref), m0->i_stride[0],
                                m0->mv[0], m0->mv[1], 16, 16);
        luma_mc(h, pix, 16, m1, 16, 16);
        // average() gives its weight to the destination, which holds list 1 in this branch, so the
        // weight is mirrored: with w = 40, list 1 gets 24 and list 0 keeps 40.
        i_weight = 64 - i_weight;
    } else {
        luma_mc(h, pix, 16, m0, 16, 16);
        src = h->mc_ops.get_ref(pix_ref, &i_stride, const_cast<uint8_t **>(m1->p_fref), m1->i_stride[0],
                                m1->mv[0], m1->mv[1], 16, 16);
    }
    average(h, BLOCK_16x16, pix, 16, src, i_stride, i_weight);
    a->i_cost16x16bi = h->pixel_ops.mode_cmp[BLOCK_16x16](mb->pic.p_fenc[0], ENC_STRIDE, pix, 16) +
                       a->i_lambda * (ref_bits(h, 0, a->l0.i_ref) + ref_bits(h, 1, a->l1.i_ref)) +
                       m0->cost_mv + m1->cost_mv + SUB_BI_BITS * a->i_lambda;
}

// The cost of measuring the decision i_type with partition i_partition by rate-distortion.
int rd_measure(ovix_encoder *h, ovix_mb_analysis *a, int i_type, int i_partition) {
    // The measured type, partition and cache contents stay behind in the macroblock state, so a
    // caller must set its final choice, and reload the cache where it needs it, after the last
    // measurement.
    h->mb.i_type = i_type;
    h->mb.i_partition = i_partition;
    ovix_analyse_update_cache(h, a);
    return ovix_rd_cost_mb(h, a->i_lambda2);
}

}  // namespace

void ovix_mb_analyse_inter_b8x8(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    const int i_lambda = a->i_lambda;
    const int i_weight = bipred_weight(h, a);
    mb->i_partition = PART_8x8;
    a->i_cost8x8bi = 0;
    for (int i = 0; i < 4; i++) {
        const int x = 8 * (i & 1), y = 8 * (i >> 1);
        ALIGNED_16(uint8_t pix[2][8 * 8]);
        int i_cost_bi = 0;
        for (int l = 0; l < 2; l++) {
            ovix_mb_analysis_list *lx = list_of(a, l);
            ovix_me *m = &lx->me8x8[i];
            ovix_mb_me_init(h, a, m, l, BLOCK_8x8, lx->i_ref, x, y);
            ovix_mb_predict_mv(h, l, 4 * i, 2, m->mvp);
            alignas(4) int16_t mvc[1][2] = {{lx->me16x16.mv[0], lx->me16x16.mv[1]}};
            ovix_me_search_ref(h, m, mvc, 1, nullptr);
            // Stored provisionally so that the following blocks can predict from it. Once the
            // block's choice is known, ovix_mb_cache_mv_b8x8 below overwrites both lists, marking
            // an unused one as such.
            ovix_mb_cache_list(h, l, x / 4, y / 4, 2, 2, lx->i_ref, m->mv, false);
            luma_mc(h, pix[l], 8, m, 8, 8);
            i_cost_bi += m->cost_mv;
        }
        average(h, BLOCK_8x8, pix[0], 8, pix[1], 8, i_weight);
        i_cost_bi +=
            h->pixel_ops.mode_cmp[BLOCK_8x8](mb->pic.p_fenc[0] + x + y * ENC_STRIDE, ENC_STRIDE, pix[0], 8) +
            SUB_BI_BITS * i_lambda;
        // Added after the search, so the bits remain in the stored costs; refine_b8x8 relies on
        // that and removes them.
        a->l0.me8x8[i].cost += SUB_SINGLE_BITS * i_lambda;
        a->l1.me8x8[i].cost += SUB_SINGLE_BITS * i_lambda;

        int i_part = PART_L0_8x8, i_cost = a->l0.me8x8[i].cost;
        if (a->l1.me8x8[i].cost < i_cost) {
            i_part = PART_L1_8x8;
            i_cost = a->l1.me8x8[i].cost;
        }
        if (i_cost_bi < i_cost) {
            i_part = PART_BI_8x8;
            i_cost = i_cost_bi;
        }
        // Availability is not tested here: without direct prediction i_cost8x8direct must already
        // hold a cost too large to win. Ties go to the earlier choice in the order list 0, list 1,
        // bi, direct.
        if (a->i_cost8x8direct[i] < i_cost) {
            i_part = PART_DIRECT_8x8;
            i_cost = a->i_cost8x8direct[i];
        }
        mb->i_sub_partition[i] = i_part;
        a->i_cost8x8bi += i_cost;
        ovix_mb_cache_mv_b8x8(h, a, i, 0);
    }
    a->i_cost8x8bi += B_8x8_BITS * i_lambda;
}

// Needs the 8x8 searches of this macroblock to have run, as their vectors are its starting points.
void ovix_mb_analyse_inter_b16x8(ovix_encoder *h, ovix_mb_analysis *a) {
    analyse_b_halves(h, a, true);
}

void ovix_mb_analyse_inter_b8x16(ovix_encoder *h, ovix_mb_analysis *a) {
    analyse_b_halves(h, a, false);
}

void ovix_mb_analyse_b_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd) {
    ovix_mb_state *mb = &h->mb;
    // Computed in 64 bits because a cost near COST_MAX times 17 would overflow an int. A cost of
    // 1600 admits candidates up to 1700.
    const int64_t t = (int64_t)i_satd * 17 / 16;
    // COST_MAX doubles as the mark for "not measured", which lets ovix_mb_analyse_b call this
    // twice and pay only for what is new. Direct must come first: it reuses the prediction in
    // fdec, which measuring another candidate would replace.
    if (a->b_direct_available && a->i_rd16x16direct == COST_MAX) {
        // The direct prediction is in fdec already.
        mb->b_skip_mc = 1;
        a->i_rd16x16direct = rd_measure(h, a, B_DIRECT, PART_16x16);
        // The remaining candidates need their own prediction, so motion compensation is switched
        // on again.
        mb->b_skip_mc = 0;
    }
    if (a->l0.me16x16.cost <= t && a->l0.i_rd16x16 == COST_MAX)
        a->l0.i_rd16x16 = rd_measure(h, a, B_L0_L0, PART_16x16);
    if (a->l1.me16x16.cost <= t && a->l1.i_rd16x16 == COST_MAX)
        a->l1.i_rd16x16 = rd_measure(h, a, B_L1_L1, PART_16x16);
    if (a->i_cost16x16bi <= t && a->i_rd16x16bi == COST_MAX)
        a->i_rd16x16bi = rd_measure(h, a, B_BI_BI, PART_16x16);
    if (a->i_cost8x8bi <= t && a->i_rd8x8bi == COST_MAX) {
        a->i_rd8x8bi = rd_measure(h, a, B_8x8, PART_8x8);
    }
    // i_type16x8 is meaningful only if the shape was tried. An untried shape has to hold a cost
    // above the limit to be passed over here.
    if (a->i_cost16x8bi <= t && a->i_rd16x8bi == COST_MAX)
        a->i_rd16x8bi = rd_measure(h, a, a->i_type16x8, PART_16x8);
    if (a->i_cost8x16bi <= t && a->i_rd8x16bi == COST_MAX)
        a->i_rd8x16bi = rd_measure(h, a, a->i_type8x16, PART_8x16);
}

bool ovix_mb_analyse_b(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    const ovix_param &p = h->param;
    const int i_lambda = a->i_lambda;

    mb->i_type = B_SKIP;
    int b_skip;
    analyse_direct(h, a, &b_skip);

    int i_bskip_cost = COST_MAX;
    if (a->b_direct_available) {
        // In automatic mode analyse_direct has already put this prediction into fdec.
        if (!mb->b_direct_auto_write)
            ovix_mb_mc(h);
        if (!mb->b_lossless) {
            if (a->b_rd_mode) {
                uint8_t *const *fenc = mb->pic.p_fenc, *const *fdec = mb->pic.p_fdec;
                i_bskip_cost = h->pixel_ops.ssd[BLOCK_16x16](fenc[0], ENC_STRIDE, fdec[0], REC_STRIDE) +
                               h->pixel_ops.ssd[BLOCK_8x8](fenc[1], ENC_STRIDE, fdec[1], REC_STRIDE) +
                               h->pixel_ops.ssd[BLOCK_8x8](fenc[2], ENC_STRIDE, fdec[2], REC_STRIDE);
                // The limit is six times lambda2, taken as a fixed-point number with 8 fraction
                // bits and rounded: lambda2 = 1000 gives 6128 >> 8 = 23. A cost above it does not
                // rule skip out, since i_bskip_cost competes again in both rate-distortion
                // comparisons.
                b_skip = i_bskip_cost <= (6 * a->i_lambda2 + 128) >> 8;
                mb->b_skip_mc = b_skip;
            } else if (!mb->b_direct_auto_write) {
                b_skip = ovix_macroblock_probe_skip(h, 1);
            }
        }
    }
    if (b_skip) {
        mb->i_type = B_SKIP;
        return true;
    }

    // From here on fdec no longer stands for the final prediction, so the reuse that the skip test
    // may have enabled is cancelled.
    mb->b_skip_mc = 0;
    const uint32_t flags = p.analyse.inter;
    if (ovix_mb_analyse_load_costs(h, a) < 0) {
        // No vector costs to search with (the failure is logged): intra, which needs none.
        ovix_mb_analyse_intra(h, a, COST_MAX);
        mb->i_type = I_16x16;
        return true;
    }

    if (a->b_direct_available) {
        // Direct for the whole macroblock pays one lambda in total, while each 8x8 block pays its
        // own: with distortions 100, 120, 90, 110 and lambda 4, the whole costs 424 and the blocks
        // 104, 124, 94 and 114.
        a->i_cost16x16direct = i_lambda;
        for (int i = 0; i < 4; i++) {
            const int x = 8 * (i & 1), y = 8 * (i >> 1);
            const int c =
                h->pixel_ops.mode_cmp[BLOCK_8x8](mb->pic.p_fenc[0] + x + y * ENC_STRIDE, ENC_STRIDE,
                                                 mb->pic.p_fdec[0] + x + y * REC_STRIDE, REC_STRIDE);
            a->i_cost8x8direct[i] = c + i_lambda;
            a->i_cost16x16direct += c;
        }
    }

    analyse_b16x16_list(h, a, 0);
    analyse_b16x16_list(h, a, 1);
    // The partitions stay with these references, so both lists' entries are filled for all 16
    // blocks before any partition vector is predicted.
    for (int i = 0; i < 16; i++) {
        mb->cache.ref[0][ovix_scan8[i]] = (int8_t)a->l0.i_ref;
        mb->cache.ref[1][ovix_scan8[i]] = (int8_t)a->l1.i_ref;
    }
    analyse_b16x16_bi(h, a);

    a->l0.me16x16.cost += SUB_SINGLE_BITS * i_lambda;
    a->l1.me16x16.cost += SUB_SINGLE_BITS * i_lambda;
    int i_type = B_L0_L0, i_partition = PART_16x16;
    int i_cost = a->l0.me16x16.cost;
    if (a->l1.me16x16.cost < i_cost) {
        i_type = B_L1_L1;
        i_cost = a->l1.me16x16.cost;
    }
    if (a->i_cost16x16bi < i_cost) {
        i_type = B_BI_BI;
        i_cost = a->i_cost16x16bi;
    }
    if (a->i_cost16x16direct < i_cost) {
        i_type = B_DIRECT;
        i_cost = a->i_cost16x16direct;
    }

    // An early measurement that can end the analysis before the partition searches. It runs only
    // when direct is within 1/32 of the best: with a best cost of 3200, up to 3300.
    if (a->b_rd_mode && a->i_cost16x16direct <= (int64_t)i_cost * 33 / 32) {
        ovix_mb_analyse_b_rd(h, a, i_cost);
        // Candidates that were not measured hold COST_MAX and so do not stand in the way. If skip
        // itself has no cost, it is COST_MAX too and the strict comparisons fail.
        if (i_bskip_cost < a->i_rd16x16direct && i_bskip_cost < a->i_rd16x16bi &&
            i_bskip_cost < a->l0.i_rd16x16 && i_bskip_cost < a->l1.i_rd16x16) {
            mb->i_type = B_SKIP;
            // The last measurement left another candidate's vectors in the cache, so the direct
            // ones are loaded again.
            ovix_analyse_update_cache(h, a);
            return false;
        }
    }

    if (flags & OVIX_ANALYSE_B8X8) {
        ovix_mb_analyse_inter_b8x8(h, a);
        if (a->i_cost8x8bi < i_cost) {
            const int *sp = mb->i_sub_partition;
            i_type = B_8x8;
            i_partition = PART_8x8;
            i_cost = a->i_cost8x8bi;
            // Two-part shapes are tried only if 8x8 won and two blocks that would merge agree.
            // With list 0, list 0, bi, direct, the upper row agrees and 16x8 is tried, but neither
            // column does, so 8x16 is not.
            if (sp[0] == sp[1] || sp[2] == sp[3]) {
                ovix_mb_analyse_inter_b16x8(h, a);
                if (a->i_cost16x8bi < i_cost) {
                    i_type = a->i_type16x8;
                    i_partition = PART_16x8;
                    i_cost = a->i_cost16x8bi;
                }
            }
            if (sp[0] == sp[2] || sp[1] == sp[3]) {
                ovix_mb_analyse_inter_b8x16(h, a);
                if (a->i_cost8x16bi < i_cost) {
                    i_type = a->i_type8x16;
                    i_partition = PART_8x16;
                    i_cost = a->i_cost8x16bi;
                }
            }
        }
    }
    mb->i_type = i_type;
    mb->i_partition = i_partition;

    if (!a->b_rd_mode) {
        i_cost = refine_chosen(h, a, i_cost);
        ovix_mb_analyse_intra(h, a, 0);
    } else {
        int i_satd_inter = i_cost;
        // The lowest comparison cost is itself within the limit, so at least one candidate has a
        // real rate-distortion cost afterwards.
        ovix_mb_analyse_b_rd(h, a, i_satd_inter);
        i_type = B_L0_L0;
        i_partition = PART_16x16;
        i_cost = a->l0.i_rd16x16;
        // Skip wins a tie against list 0; the candidates below must be strictly cheaper, so the
        // earlier one wins among equals. An untried shape keeps COST_MAX and cannot win, whatever
        // its type field holds.
        if (i_bskip_cost <= i_cost) {
            i_type = B_SKIP;
            i_cost = i_bskip_cost;
        }
        const struct {
            int i_rd, i_type, i_partition;
        } candidates[] = {
            {a->l1.i_rd16x16, B_L1_L1, PART_16x16},     {a->i_rd16x16bi, B_BI_BI, PART_16x16},
            {a->i_rd16x16direct, B_DIRECT, PART_16x16}, {a->i_rd16x8bi, a->i_type16x8, PART_16x8},
            {a->i_rd8x16bi, a->i_type8x16, PART_8x16},  {a->i_rd8x8bi, B_8x8, PART_8x8},
        };
        for (const auto &c : candidates)
            if (c.i_rd < i_cost) {
                i_type = c.i_type;
                i_partition = c.i_partition;
                i_cost = c.i_rd;
            }
        mb->i_type = i_type;
        mb->i_partition = i_partition;

        ovix_mb_analyse_intra(h, a, i_satd_inter);
        int i_thresh;
        if (ovix_mb_transform_8x8_allowed(h) && p.analyse.b_transform_8x8) {
            // The cache still belongs to the last candidate measured, so the winner is loaded
            // before it is measured with the other transform size.
            ovix_analyse_update_cache(h, a);
            mb->b_transform_8x8 ^= 1;
            const int i_rd8 = ovix_rd_cost_mb(h, a->i_lambda2);
            if (i_rd8 > i_cost) {
                mb->b_transform_8x8 ^= 1;
                i_thresh = (int)((int64_t)i_satd_inter * 17 / 16);
            } else {
                // Scales the comparison cost by the gain of the new transform, so the intra limit
                // tightens with it: 1600 with a drop from 5000 to 4500 becomes 1440, and the limit
                // 1530. The test avoids dividing by zero.
                if (i_cost > 0)
                    i_satd_inter = (int)((int64_t)i_satd_inter * i_rd8 / i_cost);
                i_cost = i_rd8;
                // A scaled cost of zero would give a zero limit, so the limit is kept at 1 or
                // more.
                i_thresh = i_satd_inter ? (int)((int64_t)i_satd_inter * 17 / 16) : 1;
            }
        } else {
            i_thresh = (int)((int64_t)i_satd_inter * 17 / 16);
        }
        ovix_intra_rd(h, a, i_thresh);
    }

    // Intra must be strictly cheaper than the inter winner and than the intra types tested before
    // it.
    if (a->i_cost_i16x16 < i_cost) {
        i_type = I_16x16;
        i_cost = a->i_cost_i16x16;
    }
    if (a->i_cost_i8x8 < i_cost) {
        i_type = I_8x8;
        i_cost = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < i_cost)
        i_type = I_4x4;
    mb->i_type = i_type;
    mb->i_partition = i_partition;

    if (i_type <= I_16x16 && p.analyse.i_subpel_refine >= 7)
        ovix_intra_rd_refine(h, a);
    else if (p.analyse.b_bidir_me)
        refine_bidir(h, a);
    return true;
}
