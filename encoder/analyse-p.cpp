// P-macroblock analysis: the list-0 searches of every partition size and the P-slice mode decision
// among skip, the inter partitions and intra, first by SATD-domain costs, then by rate-distortion.
#include "encoder/analyse-p.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

#include "common/bs.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/analyse-inter.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

namespace {

// Bits of a list-0 reference index as the slice header's active count makes it coded.
int ref_bits(const ovix_encoder *h, int i_ref) {
    // With one active reference the index is not coded at all. With two, the truncated code spends
    // one bit on either index; with four, index 2 costs 3 bits.
    const int n = h->sh.i_num_ref_idx_l0_active;
    return n == 1 ? 0 : bs_size_te(n - 1, i_ref);
}

// Weighting the bits by lambda puts them on the same scale as the SATD costs they are added to.
int ref_cost(const ovix_encoder *h, const ovix_mb_analysis *a, int i_ref) {
    return a->i_lambda * ref_bits(h, i_ref);
}

// A search of the block at luma (x, y) of the macroblock against list-0 reference i_ref.
void me_init(ovix_encoder *h, const ovix_mb_analysis *a, ovix_me *m, int i_pixel, int i_ref, int x, int y) {
    ovix_mb_me_init(h, a, m, 0, i_pixel, i_ref, x, y);
}

void mv_copy(int16_t dst[2], const int16_t src[2]) {
    dst[0] = src[0];
    dst[1] = src[1];
}

// Positions and sizes count 4x4 blocks, and the cache has rows of eight entries.
// ovix_mb_predict_mv takes no reference argument, so a search that changes reference has to write
// it here before asking for the predictor.
void cache_ref(ovix_encoder *h, int x, int y, int w, int hgt, int i_ref) {
    for (int j = y; j < y + hgt; j++)
        for (int i = x; i < x + w; i++)
            h->mb.cache.ref[0][ovix_scan8[0] + i + 8 * j] = (int8_t)i_ref;
}

// The rectangle (x, y, w, h) of 4x4 block b of the macroblock, in 4x4 units.
int b4_x(int b) {
    return block_idx_x[b];
}
int b4_y(int b) {
    return block_idx_y[b];
}

// The 16x8 (b_16x8) or 8x16 halves: two searches each over the one or two references its 8x8
// blocks chose.
void analyse_halves(ovix_encoder *h, ovix_mb_analysis *a, bool b_16x8) {
    // The 8x8 search must have run before this: it supplies both the references to try and,
    // through mv_cand, the starting vectors for each of them.
    ovix_mb_analysis_list *l0 = &a->l0;
    ovix_me *me = b_16x8 ? l0->me16x8 : l0->me8x16;
    h->mb.i_partition = b_16x8 ? PART_16x8 : PART_8x16;
    for (int i = 0; i < 2; i++) {
        // The 8x8 blocks of half i, and the half's rectangle in 4x4 units.
        const int b0 = b_16x8 ? 2 * i : i, b1 = b_16x8 ? 2 * i + 1 : i + 2;
        // For i = 1, a 16x8 half covers 8x8 blocks 2 and 3 at (0, 2) with size 4x2, while an 8x16
        // half covers blocks 1 and 3 at (2, 0) with size 2x4.
        const int x = b_16x8 ? 0 : 2 * i, y = b_16x8 ? 2 * i : 0, w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;
        const int refs[2] = {l0->me8x8[b0].i_ref, l0->me8x8[b1].i_ref};
        const int i_refs = refs[0] == refs[1] ? 1 : 2;
        me[i].cost = INT_MAX;
        for (int k = 0; k < i_refs; k++) {
            const int r = refs[k];
            const int c = ref_cost(h, a, r);
            ovix_me m;
            me_init(h, a, &m, b_16x8 ? BLOCK_16x8 : BLOCK_8x16, r, 4 * x, 4 * y);
            m.i_ref_cost = c;
            cache_ref(h, x, y, w, hgt, r);
            if (b_16x8)
                ovix_mb_predict_mv(h, 0, 8 * i, 4, m.mvp);
            else
                ovix_mb_predict_mv(h, 0, 4 * i, 2, m.mvp);
            // The starting vectors are those found against r by the 16x16 search and by the half's
            // two 8x8 blocks. Both blocks have one even if only one of them chose r, since the
            // mixed search stores a vector for each reference it tries.
            alignas(4) int16_t mvc[3][2];
            mv_copy(mvc[0], l0->mv_cand[r][0]);
            mv_copy(mvc[1], l0->mv_cand[r][1 + b0]);
            mv_copy(mvc[2], l0->mv_cand[r][1 + b1]);
            ovix_me_search_ref(h, &m, mvc, 3, nullptr);
            m.cost += c;
            if (m.cost < me[i].cost)
                me[i] = m;
        }
        // The last reference tried need not be the winner, so vector and reference are both
        // written back. The predictor of the second half then sees the first half as decided.
        ovix_mb_cache_mv(h, x, y, w, hgt, me[i].mv);
        cache_ref(h, x, y, w, hgt, me[i].i_ref);
    }
    (b_16x8 ? l0->i_cost16x8 : l0->i_cost8x16) = me[0].cost + me[1].cost;
}

// The 8x4 (b_8x4) or 4x8 searches of 8x8 block i8 at the reference of its 8x8 search.
void analyse_sub_rects(ovix_encoder *h, ovix_mb_analysis *a, int i8, bool b_8x4) {
    // The 4x4 search of block i8 must come first, because its first vector seeds the first
    // rectangle.
    ovix_mb_analysis_list *l0 = &a->l0;
    ovix_me *me = b_8x4 ? l0->me8x4[i8] : l0->me4x8[i8];
    const int r = l0->me8x8[i8].i_ref;
    h->mb.i_partition = PART_8x8;
    for (int j = 0; j < 2; j++) {
        // The 8x8 block i8 owns the 4x4 blocks 4 * i8 to 4 * i8 + 3. For i8 = 1 and j = 1, the
        // lower 8x4 starts at block 6, luma (8, 4), and the right 4x8 at block 5, luma (12, 0).
        const int b = b_8x4 ? 4 * i8 + 2 * j : 4 * i8 + j;
        ovix_me *m = &me[j];
        me_init(h, a, m, b_8x4 ? BLOCK_8x4 : BLOCK_4x8, r, 4 * b4_x(b), 4 * b4_y(b));
        ovix_mb_predict_mv(h, 0, b, b_8x4 ? 2 : 1, m->mvp);
        alignas(4) int16_t mvc[1][2];
        mv_copy(mvc[0], l0->me4x4[i8][0].mv);
        // Only the first rectangle gets the 4x4 vector as a candidate. The second starts from its
        // predictor, which is computed after the first one's vector was cached.
        ovix_me_search_ref(h, m, mvc, j == 0 ? 1 : 0, nullptr);
        if (b_8x4)
            ovix_mb_cache_mv(h, b4_x(b), b4_y(b), 2, 1, m->mv);
        else
            ovix_mb_cache_mv(h, b4_x(b), b4_y(b), 1, 2, m->mv);
    }
    // A sub-partition type of 8x4 or 4x8 takes 3 bits, against 1 for 8x8 and 5 for 4x4. With a
    // lambda of 4 and a one-bit reference, this adds 4 * (3 + 1) = 16 to the two search costs.
    int i_cost = me[0].cost + me[1].cost + a->i_lambda * (3 + ref_bits(h, r));
    if (h->mb.b_chroma_me)
        i_cost += ovix_mb_analyse_inter_p4x4_chroma(h, a, h->mb.pic.p_fref[0][r], i8,
                                                    b_8x4 ? BLOCK_8x4 : BLOCK_4x8);
    (b_8x4 ? l0->i_cost8x4 : l0->i_cost4x8)[i8] = i_cost;
}

// Sub-pel refinement of the chosen partitions; the sum of their refined costs.
int refine_chosen(ovix_encoder *h, ovix_mb_analysis *a) {
    // Works from i_partition and i_sub_partition alone, so the caller must store its decision in
    // the state first. The returned sum replaces the cost of the search that chose the partitions.
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    int i_cost = 0;
    auto refine = [&](ovix_me *m, int n) {
        for (int k = 0; k < n; k++) {
            ovix_me_refine_qpel(h, &m[k]);
            i_cost += m[k].cost;
        }
    };
    switch (mb->i_partition) {
        case PART_16x16:
            refine(&l0->me16x16, 1);
            break;
        case PART_16x8:
            refine(l0->me16x8, 2);
            break;
        case PART_8x16:
            refine(l0->me8x16, 2);
            break;
        default:
            for (int i = 0; i < 4; i++)
                switch (mb->i_sub_partition[i]) {
                    case PART_L0_8x8:
                        refine(&l0->me8x8[i], 1);
                        break;
                    case PART_L0_8x4:
                        refine(l0->me8x4[i], 2);
                        break;
                    case PART_L0_4x8:
                        refine(l0->me4x8[i], 2);
                        break;
                    case PART_L0_4x4:
                        refine(l0->me4x4[i], 4);
                        break;
                    default:
                        // An unexpected sub-partition is only logged; its block adds nothing to
                        // the sum.
                        ovix_log(h, OVIX_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
                        break;
                }
            break;
    }
    return i_cost;
}

// Rate-distortion sub-pel refinement of the chosen inter partitions.
void refine_chosen_rd(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    const int i_lambda2 = a->i_lambda2;
    switch (mb->i_partition) {
        case PART_16x16:
            cache_ref(h, 0, 0, 4, 4, l0->me16x16.i_ref);
            ovix_me_refine_qpel_rd(h, &l0->me16x16, i_lambda2, 0);
            break;
        case PART_16x8:
        case PART_8x16: {
            const bool b_16x8 = mb->i_partition == PART_16x8;
            ovix_me *me = b_16x8 ? l0->me16x8 : l0->me8x16;
            for (int i = 0; i < 4; i++)
                mb->i_sub_partition[i] = PART_L0_8x8;
            // The references of both halves go into the cache before either is refined, because
            // the mode decision may have left those of another partition there.
            for (int i = 0; i < 2; i++) {
                if (b_16x8)
                    cache_ref(h, 0, 2 * i, 4, 2, me[i].i_ref);
                else
                    cache_ref(h, 2 * i, 0, 2, 4, me[i].i_ref);
            }
            ovix_me_refine_qpel_rd(h, &me[0], i_lambda2, 0);
            // The last argument is the 8x8 block at which the half starts: block 2 for the lower
            // 16x8 half, block 1 for the right 8x16 half.
            ovix_me_refine_qpel_rd(h, &me[1], i_lambda2, b_16x8 ? 2 : 1);
            break;
        }
        case PART_8x8:
            ovix_analyse_update_cache(h, a);
            // Only unsplit blocks are refined; the vectors of 8x4, 4x8 and 4x4 blocks stay as
            // searched.
            for (int i = 0; i < 4; i++)
                if (mb->i_sub_partition[i] == PART_L0_8x8)
                    ovix_me_refine_qpel_rd(h, &l0->me8x8[i], i_lambda2, i);
            break;
        default:
            break;
    }
}

// Whether one of the left, top, top-left and top-right neighbours was skipped.
bool neighbour_skipped(const ovix_mb_state *mb) {
    return mb->i_mb_type_left == P_SKIP || mb->i_mb_type_top == P_SKIP || mb->i_mb_type_topleft == P_SKIP ||
           mb->i_mb_type_topright == P_SKIP;
}

// The vectors that the level leaves this macroblock's sub-partitions beyond one per 8x8 block.
// Two consecutive macroblocks of a slice carry at most i_mvs_per_2mb; each keeps 4 for the next,
// which so can take any partition but splits inside its 8x8 blocks, and takes no more than the
// limit leaves beside the one before it. The tightest limit, 16, counts from level 3.1, where four
// 8x8 blocks split into 4x4 reach it alone; B partitions are at least 8x8 (8 vectors at the most)
// and never reach it, and at 32 (level 3.0) no pair of P macroblocks does either.
int spare_vectors(const ovix_mb_state *mb) {
    // A limit of 0 means none. INT_MAX stays positive after the four blocks take at most 3 each,
    // so the caller needs no special case.
    if (!mb->i_mvs_per_2mb)
        return INT_MAX;
    // With a limit of 16 and 10 vectors in the previous macroblock, min(12, 6) - 4 = 2 are spare:
    // two blocks may become 8x4 or 4x8, but none 4x4. With 4 before, min(12, 12) - 4 = 8 are
    // spare.
    return std::min(mb->i_mvs_per_2mb - 4, mb->i_mvs_per_2mb - mb->i_mvs_prev) - 4;
}

// The vectors that a P sub-partition takes beyond the one of an 8x8 block.
int extra_vectors(int i_sub) {
    return i_sub == PART_L0_4x4 ? 3 : i_sub == PART_L0_8x8 ? 0 : 1;
}

void prefetch_first_ref(ovix_encoder *h, int i_parity) {
    ovix_mb_state *mb = &h->mb;
    // The column picks one of the planes 0 to 3, so that neighbouring macroblocks prefetch from
    // different ones; chroma lies at indices 4 and 5.
    h->mc_ops.prefetch_ref(mb->pic.p_fref[0][0][mb->i_mb_x & 3], mb->pic.i_stride[0], i_parity);
}

}  // namespace

void ovix_mb_analyse_inter_p16x16(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    int i_halfpel_thresh = INT_MAX;
    // The threshold carries the result of one reference's search over to the next, so with a
    // single reference there is nothing to pass.
    int *p_halfpel_thresh = mb->pic.i_fref[0] > 1 ? &i_halfpel_thresh : nullptr;
    l0->me16x16.cost = INT_MAX;

    for (int r = 0; r < mb->pic.i_fref[0]; r++) {
        const int c = ref_cost(h, a, r);
        // The search works on costs without the reference bits, while the threshold is kept with
        // them. Subtracting c before the search and adding it back afterwards keeps the threshold
        // comparable between references of different index cost.
        i_halfpel_thresh -= c;
        ovix_me m;
        me_init(h, a, &m, BLOCK_16x16, r, 0, 0);
        m.i_ref_cost = c;
        ovix_mb_predict_mv_16x16(h, 0, r, m.mvp);
        alignas(4) int16_t mvc[8][2];
        int i_mvc = 0;
        ovix_mb_predict_mv_ref16x16(h, 0, r, mvc, &i_mvc);
        ovix_me_search_ref(h, &m, mvc, i_mvc, p_halfpel_thresh);

        // Early skip: the reference-0 vector is the skip vector, or within a quarter pel of it.
        if (r == 0 && a->b_try_pskip && m.cost - m.cost_mv < 300 * a->i_lambda &&
            abs(m.mv[0] - mb->cache.pskip_mv[0]) + abs(m.mv[1] - mb->cache.pskip_mv[1]) <= 1 &&
            ovix_macroblock_probe_skip(h, 0)) {
            // The cache is written here because the caller returns false for this skip, which
            // bypasses the final update. The remaining references are not searched, and me16x16
            // keeps its initial cost.
            mb->i_type = P_SKIP;
            ovix_analyse_update_cache(h, a);
            assert(mb->cache.pskip_mv[1] <= mb->mv_max_spel[1] || h->param.i_threads == 1);
            return;
        }

        m.cost += c;
        i_halfpel_thresh += c;
        if (m.cost < l0->me16x16.cost)
            l0->me16x16 = m;
        // The vector is kept for each reference, not just the best one: the mixed-reference 8x8
        // search reads best_mv16x16 back as its first candidate.
        mv_copy(mb->best_mv16x16[0][r][mb->i_mb_xy], m.mv);
        mv_copy(l0->mv_cand[r][0], m.mv);
    }

    cache_ref(h, 0, 0, 4, 4, l0->me16x16.i_ref);
    assert(l0->me16x16.mv[1] <= mb->mv_max_spel[1] || h->param.i_threads == 1);
    mb->i_type = P_L0;
    // A winner that equals the skip vector is costed by rate-distortion at once. The result in
    // i_rd16x16 is no longer COST_MAX, so ovix_mb_analyse_p_rd does not encode 16x16 a second
    // time.
    if (a->b_rd_mode && l0->me16x16.i_ref == 0 && l0->me16x16.mv[0] == mb->cache.pskip_mv[0] &&
        l0->me16x16.mv[1] == mb->cache.pskip_mv[1]) {
        mb->i_partition = PART_16x16;
        ovix_mb_cache_mv(h, 0, 0, 4, 4, l0->me16x16.mv);
        l0->i_rd16x16 = ovix_rd_cost_mb(h, a->i_lambda2);
        mb->i_type = P_L0;  // encoding may have found it a skip
    }
}

void ovix_mb_analyse_inter_p8x8(ovix_encoder *h, ovix_mb_analysis *a) {
    // Relies on the 16x16 search having cached its best reference over the whole macroblock; this
    // function writes vectors to the cache but no references.
    ovix_mb_analysis_list *l0 = &a->l0;
    const int r = l0->me16x16.i_ref;
    const int c = ref_cost(h, a, r);
    h->mb.i_partition = PART_8x8;
    mv_copy(l0->mv_cand[r][0], l0->me16x16.mv);

    int i_sum = 0;
    for (int i = 0; i < 4; i++) {
        ovix_me *m = &l0->me8x8[i];
        me_init(h, a, m, BLOCK_8x8, r, 8 * (i & 1), 8 * (i >> 1));
        m->i_ref_cost = c;
        ovix_mb_predict_mv(h, 0, 4 * i, 2, m->mvp);
        // Block i gets i + 1 candidates: the 16x16 vector and those of the i blocks before it. Its
        // own vector is then stored at i + 1 for the blocks that follow.
        ovix_me_search_ref(h, m, l0->mv_cand[r], i + 1, nullptr);
        ovix_mb_cache_mv(h, 2 * (i & 1), 2 * (i >> 1), 2, 2, m->mv);
        mv_copy(l0->mv_cand[r][i + 1], m->mv);
        // The added lambda is the single bit of an 8x8 sub-partition type.
        m->cost += c + a->i_lambda;
        i_sum += m->cost;
    }
    // One reference for the four blocks is coded once, not four times.
    l0->i_cost8x8 = i_sum - c;
    for (int i = 0; i < 4; i++)
        h->mb.i_sub_partition[i] = PART_L0_8x8;
}

void ovix_mb_analyse_inter_p8x8_mixed_ref(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    mb->i_partition = PART_8x8;

    int i_maxref = mb->pic.i_fref[0] - 1;
    // When 16x16 chose the newest reference, no block looks further back than the neighbours did.
    if (i_maxref >= 1 && l0->me16x16.i_ref == 0 && mb->i_mb_type_top != I_4x4 &&
        mb->i_mb_type_left != I_4x4) {
        const int8_t *ref = mb->cache.ref[0];
        const int s = ovix_scan8[0];
        // These are the references of the top-left, top, top-right and left neighbours, the top
        // and left ones sampled once per 8x8 block. Neighbours without a reference hold negative
        // values, which the 0 in the list absorbs. If the largest is 1, only references 0 and 1
        // are searched.
        i_maxref = std::max({0, (int)ref[s - 8 - 1], (int)ref[s - 8], (int)ref[s - 8 + 2],
                             (int)ref[s - 8 + 4], (int)ref[s - 1], (int)ref[s - 1 + 16]});
    }
    for (int r = 0; r <= i_maxref; r++)
        mv_copy(l0->mv_cand[r][0], mb->best_mv16x16[0][r][mb->i_mb_xy]);

    int i_sum = 0;
    for (int i = 0; i < 4; i++) {
        ovix_me *best = &l0->me8x8[i];
        const int x = 2 * (i & 1), y = 2 * (i >> 1);
        best->cost = INT_MAX;
        for (int r = 0; r <= i_maxref; r++) {
            const int c = ref_cost(h, a, r);
            ovix_me m;
            me_init(h, a, &m, BLOCK_8x8, r, 4 * x, 4 * y);
            m.i_ref_cost = c;
            cache_ref(h, x, y, 2, 2, r);
            ovix_mb_predict_mv(h, 0, 4 * i, 2, m.mvp);
            ovix_me_search_ref(h, &m, l0->mv_cand[r], i + 1, nullptr);
            m.cost += c;
            // Stored for each reference tried, even when it loses, so that later blocks and the
            // 16x8 and 8x16 searches have a candidate for it.
            mv_copy(l0->mv_cand[r][i + 1], m.mv);
            if (m.cost < best->cost)
                *best = m;
        }
        // The loop left the last reference tried in the cache; the next block's predictor needs
        // the chosen one and its vector.
        ovix_mb_cache_mv(h, x, y, 2, 2, best->mv);
        cache_ref(h, x, y, 2, 2, best->i_ref);
        // The sub-partition type bit is the same for any reference, so it is added once the best
        // is known.
        best->cost += a->i_lambda;
        i_sum += best->cost;
    }
    l0->i_cost8x8 = i_sum;
    for (int i = 0; i < 4; i++)
        mb->i_sub_partition[i] = PART_L0_8x8;
}

void ovix_mb_analyse_inter_p4x4(ovix_encoder *h, ovix_mb_analysis *a, int i8) {
    ovix_mb_analysis_list *l0 = &a->l0;
    const int r = l0->me8x8[i8].i_ref;
    h->mb.i_partition = PART_8x8;
    int i_sum = 0;
    for (int k = 0; k < 4; k++) {
        const int b = 4 * i8 + k;
        ovix_me *m = &l0->me4x4[i8][k];
        me_init(h, a, m, BLOCK_4x4, r, 4 * b4_x(b), 4 * b4_y(b));
        ovix_mb_predict_mv(h, 0, b, 1, m->mvp);
        alignas(4) int16_t mvc[1][2];
        mv_copy(mvc[0], l0->me8x8[i8].mv);
        ovix_me_search_ref(h, m, mvc, k == 0 ? 1 : 0, nullptr);
        // Each vector is cached before the next block is predicted, since the 4x4 blocks predict
        // from one another.
        ovix_mb_cache_mv(h, b4_x(b), b4_y(b), 1, 1, m->mv);
        i_sum += m->cost;
    }
    // The type 4x4 takes 5 bits, and the reference is coded once for the whole 8x8 block. The
    // total is therefore comparable with me8x8[i8].cost, which holds its own type and reference
    // bits.
    l0->i_cost4x4[i8] = i_sum + a->i_lambda * (5 + ref_bits(h, r));
    if (h->mb.b_chroma_me)
        l0->i_cost4x4[i8] += ovix_mb_analyse_inter_p4x4_chroma(h, a, h->mb.pic.p_fref[0][r], i8, BLOCK_4x4);
}

int ovix_mb_analyse_inter_p4x4_chroma(ovix_encoder *h, ovix_mb_analysis *a, uint8_t **p_fref, int i8,
                                      int i_pixel) {
    ovix_mb_state *mb = &h->mb;
    ALIGNED_16(uint8_t pix[2][4 * 16]);
    // An 8x8 luma block covers 4x4 samples in each chroma plane, so block 3 lies at (4, 4).
    const int ox = 4 * (i8 & 1), oy = 4 * (i8 >> 1);
    const int s = mb->pic.i_stride[1];
    // Sub-blocks of the 4x4 chroma area in raster order: their offset, size and luma vector.
    struct sub {
        int x, y, w, hgt;
        const int16_t *mv;
    };
    sub subs[4];
    int n;
    if (i_pixel == BLOCK_4x4) {
        n = 4;
        for (int k = 0; k < 4; k++)
            subs[k] = {2 * (k & 1), 2 * (k >> 1), 2, 2, a->l0.me4x4[i8][k].mv};
    } else if (i_pixel == BLOCK_8x4) {
        n = 2;
        for (int k = 0; k < 2; k++)
            subs[k] = {0, 2 * k, 4, 2, a->l0.me8x4[i8][k].mv};
    } else {
        n = 2;
        for (int k = 0; k < 2; k++)
            subs[k] = {2 * k, 0, 2, 4, a->l0.me4x8[i8][k].mv};
    }
    for (int ch = 0; ch < 2; ch++) {
        const uint8_t *src = p_fref[4 + ch] + ox + oy * s;
        // The sub-blocks are predicted side by side into one 4x4 area, which a single comparison
        // per plane then covers. The luma vector is passed unscaled: on planes of half the size
        // its quarter-pel units count as eighths.
        for (int k = 0; k < n; k++)
            h->mc_ops.mc_chroma(&pix[ch][subs[k].x + subs[k].y * 16], 16, src + subs[k].x + subs[k].y * s, s,
                                subs[k].mv[0], subs[k].mv[1], subs[k].w, subs[k].hgt);
    }
    const int o = ox + oy * ENC_STRIDE;
    return h->pixel_ops.mode_cmp[BLOCK_4x4](mb->pic.p_fenc[1] + o, ENC_STRIDE, pix[0], 16) +
           h->pixel_ops.mode_cmp[BLOCK_4x4](mb->pic.p_fenc[2] + o, ENC_STRIDE, pix[1], 16);
}

void ovix_mb_analyse_inter_p16x8(ovix_encoder *h, ovix_mb_analysis *a) {
    analyse_halves(h, a, true);
}

void ovix_mb_analyse_inter_p8x16(ovix_encoder *h, ovix_mb_analysis *a) {
    analyse_halves(h, a, false);
}

void ovix_mb_analyse_p_rd(ovix_encoder *h, ovix_mb_analysis *a, int i_satd) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    // Computed in 64 bits because the product could overflow an int. For an i_satd of 1000, the
    // partitions costing up to 1250 are encoded, and 16x16 up to 1500.
    const int64_t i_thresh = (int64_t)i_satd * 5 / 4;
    mb->i_type = P_L0;

    if (l0->i_rd16x16 == COST_MAX && l0->me16x16.cost <= (int64_t)i_satd * 3 / 2) {
        mb->i_partition = PART_16x16;
        ovix_analyse_update_cache(h, a);
        l0->i_rd16x16 = ovix_rd_cost_mb(h, a->i_lambda2);
    }
    // From here on the cost fields hold rate-distortion costs, or COST_MAX for a partition not
    // encoded, so the caller can compare them directly.
    l0->me16x16.cost = l0->i_rd16x16;

    const struct {
        int i_partition;
        int *p_cost;
    } rects[2] = {{PART_16x8, &l0->i_cost16x8}, {PART_8x16, &l0->i_cost8x16}};
    for (const auto &rect : rects) {
        if (*rect.p_cost <= i_thresh) {
            // The type is set again for each trial, as the encode before it may have changed it.
            mb->i_type = P_L0;
            mb->i_partition = rect.i_partition;
            ovix_analyse_update_cache(h, a);
            *rect.p_cost = ovix_rd_cost_mb(h, a->i_lambda2);
        } else {
            *rect.p_cost = COST_MAX;
        }
    }

    if (l0->i_cost8x8 <= i_thresh) {
        mb->i_type = P_8x8;
        mb->i_partition = PART_8x8;
        ovix_analyse_update_cache(h, a);
        l0->i_cost8x8 = ovix_rd_cost_mb(h, a->i_lambda2);
        if (h->param.analyse.inter & OVIX_ANALYSE_P4X4) {
            int i_saved[4];
            bool b_split = false;
            for (int i = 0; i < 4; i++) {
                i_saved[i] = mb->i_sub_partition[i];
                b_split |= i_saved[i] != PART_L0_8x8;
            }
            if (b_split) {
                // A split chosen by SATD is also tried with four plain 8x8 blocks, which win a
                // tie. This only removes vectors, so the level's limit on them still holds.
                for (int i = 0; i < 4; i++)
                    mb->i_sub_partition[i] = PART_L0_8x8;
                ovix_analyse_update_cache(h, a);
                const int i_cost = ovix_rd_cost_mb(h, a->i_lambda2);
                if (i_cost > l0->i_cost8x8)
                    for (int i = 0; i < 4; i++)
                        mb->i_sub_partition[i] = i_saved[i];
                else
                    l0->i_cost8x8 = i_cost;
            }
        }
    } else {
        l0->i_cost8x8 = COST_MAX;
    }
}

int ovix_mb_p_vectors(const ovix_mb_state *mb) {
    switch (mb->i_type) {
        case P_SKIP:
            return 1;
        case P_L0:
            return mb->i_partition == PART_16x16 ? 1 : 2;
        case P_8x8: {
            int n = 4;
            // Uses the same count per sub-partition as the budget in ovix_mb_analyse_p. One 4x4,
            // one 8x4 and two 8x8 blocks give 4 + 3 + 1 = 8.
            for (int i = 0; i < 4; i++)
                n += extra_vectors(mb->i_sub_partition[i]);
            return n;
        }
        default:
            return 0;
    }
}

// Tries a skip first, then searches 16x16, 8x8 with its splits, and the rectangles, each stage
// using the results of the one before. Intra is then costed against the best inter choice, and in
// rate-distortion mode the close candidates are compared again by encoding them.
bool ovix_mb_analyse_p(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    ovix_mb_analysis_list *l0 = &a->l0;
    const ovix_param &p = h->param;
    const int i_subme = p.analyse.i_subpel_refine;

    prefetch_first_ref(h, 0);
    a->b_try_pskip = 0;
    bool b_prefetched = false;
    // With several threads, the rows that the skip vector points to may not be finished in the
    // reference, so a skip is considered only if the vector stays within the vertical range of
    // this row.
    if (p.analyse.b_fast_pskip && (p.i_threads == 1 || mb->cache.pskip_mv[1] <= mb->mv_max_spel[1])) {
        if (i_subme > 2) {
            a->b_try_pskip = 1;
        } else if (neighbour_skipped(mb)) {
            const int b_skip = ovix_macroblock_probe_skip(h, 0);
            prefetch_first_ref(h, 1);
            b_prefetched = true;
            if (b_skip) {
                // Nothing has been written to the cache yet, so this skip returns true and leaves
                // that to the final step, unlike the one found inside the 16x16 search.
                mb->i_type = P_SKIP;
                mb->i_partition = PART_16x16;
                assert(mb->cache.pskip_mv[1] <= mb->mv_max_spel[1] || p.i_threads == 1);
                return true;
            }
        }
    }
    if (!b_prefetched)
        prefetch_first_ref(h, 1);

    const uint32_t flags = p.analyse.inter;
    if (ovix_mb_analyse_load_costs(h, a) < 0) {
        // No vector costs to search with (the failure is logged): intra, which needs none.
        ovix_mb_analyse_intra(h, a, COST_MAX);
        mb->i_type = I_16x16;
        return true;
    }
    ovix_mb_analyse_inter_p16x16(h, a);
    if (mb->i_type == P_SKIP)
        return false;

    int i_type = P_L0, i_partition = PART_16x16;
    int i_cost = l0->me16x16.cost;
    // A candidate replaces the choice only when strictly cheaper.
    auto take = [&](int cost, int type, int partition) {
        if (cost < i_cost) {
            i_cost = cost;
            i_type = type;
            i_partition = partition;
        }
    };
    if (flags & OVIX_ANALYSE_P8X8) {
        if (p.analyse.b_mixed_references)
            ovix_mb_analyse_inter_p8x8_mixed_ref(h, a);
        else
            ovix_mb_analyse_inter_p8x8(h, a);
        if (l0->i_cost8x8 < l0->me16x16.cost) {
            i_type = P_8x8;
            i_partition = PART_8x8;
            int i_spare = spare_vectors(mb);
            for (int i = 0; i < 4; i++) {
                if ((flags & OVIX_ANALYSE_P4X4) && i_spare > 0) {
                    ovix_mb_analyse_inter_p4x4(h, a, i);
                    // The 4x4 search acts as a gate: 8x4 and 4x8 are tried only where it beats the
                    // unsplit block.
                    if (l0->i_cost4x4[i] < l0->me8x8[i].cost) {
                        // Where 4x4 takes more vectors than are left, 8x4 and 4x8 compete with 8x8.
                        const bool b_4x4 = i_spare >= extra_vectors(PART_L0_4x4);
                        int i_best = b_4x4 ? l0->i_cost4x4[i] : l0->me8x8[i].cost;
                        mb->i_sub_partition[i] = b_4x4 ? PART_L0_4x4 : PART_L0_8x8;
                        analyse_sub_rects(h, a, i, true);
                        if (l0->i_cost8x4[i] < i_best) {
                            mb->i_sub_partition[i] = PART_L0_8x4;
                            i_best = l0->i_cost8x4[i];
                        }
                        analyse_sub_rects(h, a, i, false);
                        if (l0->i_cost4x8[i] < i_best) {
                            mb->i_sub_partition[i] = PART_L0_4x8;
                            i_best = l0->i_cost4x8[i];
                        }
                        // Only the difference is applied, as i_cost8x8 already holds the unsplit
                        // cost. A block going from 900 to 800 lowers the sum by 100, and one that
                        // stays 8x8 changes nothing.
                        l0->i_cost8x8 += i_best - l0->me8x8[i].cost;
                        i_spare -= extra_vectors(mb->i_sub_partition[i]);
                    }
                }
                // The trial searches left their own vectors in the cache; the chosen ones must be
                // there before the next block is predicted.
                ovix_mb_cache_mv_p8x8(h, a, i);
            }
            i_cost = l0->i_cost8x8;
        }

        // The rectangles only when 8x8 came close to 16x16.
        if (l0->i_cost8x8 < l0->me16x16.cost + l0->me8x8[1].cost_mv + l0->me8x8[2].cost_mv) {
            ovix_mb_analyse_inter_p16x8(h, a);
            take(l0->i_cost16x8, P_L0, PART_16x8);
            ovix_mb_analyse_inter_p8x16(h, a);
            take(l0->i_cost8x16, P_L0, PART_8x16);
        }
    }
    // Stored before the refinement, which reads the partition from the state.
    mb->i_type = i_type;
    mb->i_partition = i_partition;

    if (!a->b_rd_mode)
        i_cost = refine_chosen(h, a);

    if (mb->b_chroma_me) {
        ovix_mb_analyse_intra_chroma(h, a);
        // The bound leaves out chroma because the intra costs are still luma only at this point.
        ovix_mb_analyse_intra(h, a, i_cost - a->i_cost_chroma);
        // Inter costs carry chroma; so must the intra ones they compete with.
        for (int *c : {&a->i_cost_i16x16, &a->i_cost_i8x8, &a->i_cost_i4x4})
            if (*c < COST_MAX)
                *c += a->i_cost_chroma;
    } else {
        ovix_mb_analyse_intra(h, a, i_cost);
    }
    int64_t i_satd_inter = i_cost;
    // Taken before rate-distortion overwrites the cost fields; the intra estimate for the
    // statistics needs this SATD figure.
    const int i_satd_intra = std::min({a->i_cost_i4x4, a->i_cost_i8x8, a->i_cost_i16x16});

    if (a->b_rd_mode) {
        ovix_mb_analyse_p_rd(h, a, (int)std::min<int64_t>(i_satd_inter, i_satd_intra));
        i_type = P_L0;
        i_partition = PART_16x16;
        // This may be COST_MAX when 16x16 was too far off to be encoded; any partition that was
        // encoded then replaces it.
        i_cost = l0->me16x16.cost;
        take(l0->i_cost16x8, P_L0, PART_16x8);
        take(l0->i_cost8x16, P_L0, PART_8x16);
        take(l0->i_cost8x8, P_8x8, PART_8x8);
        mb->i_type = i_type;
        mb->i_partition = i_partition;

        if (i_cost < COST_MAX && ovix_mb_transform_8x8_allowed(h) && p.analyse.b_transform_8x8) {
            ovix_analyse_update_cache(h, a);
            // Flips the transform size, encodes again, and flips back only if that costs more, so
            // a tie keeps the new size.
            mb->b_transform_8x8 ^= 1;
            const int i_rd8 = ovix_rd_cost_mb(h, a->i_lambda2);
            if (i_rd8 > i_cost) {
                mb->b_transform_8x8 ^= 1;
            } else {
                // The SATD cost is scaled by the same gain, so that the intra threshold follows
                // it. With 8000 and a drop from 1000 to 900 it becomes 7200, and intra is tried up
                // to 9000. A result of 0 is raised to 1 because it serves as a divisor below.
                if (i_cost > 0)
                    i_satd_inter = i_satd_inter * i_rd8 / i_cost;
                if (i_satd_inter == 0)
                    i_satd_inter = 1;
                i_cost = i_rd8;
            }
        }
        ovix_intra_rd(h, a, (int)(i_satd_inter * 5 / 4));
    }

    int i_intra_type = I_16x16;
    int i_intra_cost = a->i_cost_i16x16;
    if (a->i_cost_i8x8 < i_intra_cost) {
        i_intra_type = I_8x8;
        i_intra_cost = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < i_intra_cost) {
        i_intra_type = I_4x4;
        i_intra_cost = a->i_cost_i4x4;
    }
    // An intra type must be strictly cheaper, so a tie stays inter.
    if (i_intra_cost < i_cost) {
        i_type = i_intra_type;
        i_cost = i_intra_cost;
    }
    int64_t i_intra_booked = i_intra_cost;
    // Intra that was never encoded has no rate-distortion cost, so one is estimated from the SATD
    // ratio. An inter cost of 5000 with SATD costs of 1200 intra and 1000 inter books 6001.
    if (i_intra_cost == COST_MAX)
        i_intra_booked = (int64_t)i_cost * i_satd_intra / i_satd_inter + 1;
    h->stat.i_intra_cost += (int)i_intra_booked;
    h->stat.i_inter_cost += i_cost;
    h->stat.i_mbs_analysed++;
    mb->i_type = i_type;

    if (i_subme >= 7) {
        if (i_type <= I_16x16)
            ovix_intra_rd_refine(h, a);
        else
            refine_chosen_rd(h, a);
    }
    return true;
}
