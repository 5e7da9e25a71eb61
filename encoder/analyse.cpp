#include "encoder/analyse.h"

#include <algorithm>

#include "common/frame.h"
#include "encoder/analyse-b.h"
#include "encoder/analyse-p.h"
#include "encoder/aq.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

namespace {

// The vector ranges of the macroblock. The vertical ones hold for a whole row: with frame threads
// they end where the references' threads had finished when the row started.
void mb_vector_ranges(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const ovix_param &p = h->param;
    const int r = 4 * p.analyse.i_mv_range;

    // Limits are in quarter pels, 64 to a macroblock, and let a block lie wholly outside the frame
    // by 8 pixels. At column 2 the minimum is -224, or 56 pixels: 32 to the frame edge, 16 for the
    // block and 8 beyond.
    mb->mv_min[0] = -64 * mb->i_mb_x - 96;
    mb->mv_max[0] = 64 * (h->sps->i_mb_width - mb->i_mb_x) + 32;
    mb->mv_min_spel[0] = ovix_clip3(mb->mv_min[0], -r, r - 1);
    mb->mv_max_spel[0] = ovix_clip3(mb->mv_max[0], -r, r - 1);
    // Full-pel limits stay 5 pixels inside the sub-pel ones, which leaves room for the refinement
    // around a full-pel result.
    mb->mv_min_fpel[0] = (mb->mv_min_spel[0] >> 2) + 5;
    mb->mv_max_fpel[0] = (mb->mv_max_spel[0] >> 2) - 5;
    if (mb->i_mb_x != 0)
        return;

    const int y = mb->i_mb_y >> h->sh.b_mbaff;
    const int i_height = h->sps->i_mb_height >> h->sh.b_mbaff;
    int t = r;
    if (p.i_threads > 1) {
        const int pix_y = (mb->i_mb_y | mb->b_interlaced) * 16;
        const int i_target = pix_y + p.analyse.i_mv_range_thread;
        // A B slice goes through list 1 and then list 0, a P slice through list 0 only. Each wait
        // may block until that reference has reached the target line; the least advanced reference
        // sets t.
        for (int l = h->sh.i_type == SLICE_TYPE_B; l >= 0; l--) {
            ovix_frame *const *list = l ? h->fref1 : h->fref0;
            const int n = l ? h->i_ref1 : h->i_ref0;
            for (int i = 0; i < n; i++)
                t = std::min(t, ovix_frame_cond_wait(list[i], i_target) - pix_y);
        }
        // Actual progress varies from run to run, so deterministic mode uses the fixed range that
        // the waits above have guaranteed.
        if (p.b_deterministic)
            t = p.analyse.i_mv_range_thread;
        if (mb->b_interlaced)
            t >>= 1;
    }
    // A field macroblock's vertical vectors count field lines: the level's range is half as many.
    const int rv = r >> mb->b_interlaced;
    mb->mv_min[1] = -64 * y - 96;
    mb->mv_max[1] = 64 * (i_height - y) + 32;
    mb->mv_min_spel[1] = std::max({mb->mv_min[1], -rv, -2016});
    mb->mv_max_spel[1] = std::min(ovix_clip3(mb->mv_max[1], -rv, rv - 1), 4 * t);
    mb->mv_min_fpel[1] = (mb->mv_min_spel[1] >> 2) + 5;
    mb->mv_max_fpel[1] = (mb->mv_max_spel[1] >> 2) - 5;
}

void init_list_costs(ovix_mb_analysis_list *l) {
    // COST_MAX marks a mode as not tried. The P analysis tests i_rd16x16 for it, so costs left
    // from the previous macroblock would be taken as current.
    l->i_cost8x8 = l->i_rd16x16 = l->me16x16.cost = COST_MAX;
    for (int i = 0; i < 4; i++)
        l->i_cost4x4[i] = l->i_cost8x4[i] = l->i_cost4x8[i] = COST_MAX;
    l->i_cost16x8 = l->i_cost8x16 = COST_MAX;
}

bool is_inter_type(int i_type) {
    // The unsigned comparison makes a negative type count as inter too.
    return (unsigned)i_type > I_16x16;
}

// The set-up of P and B macroblocks: vector ranges, inter costs, and whether intra is unlikely
// enough here for the intra analysis to take shortcuts.
void mb_inter_setup(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    mb_vector_ranges(h);
    init_list_costs(&a->l0);
    if (h->sh.i_type == SLICE_TYPE_B) {
        init_list_costs(&a->l1);
        a->i_cost16x16bi = a->i_cost16x16direct = a->i_cost8x8bi = COST_MAX;
        for (int i = 0; i < 4; i++)
            a->i_cost8x8direct[i] = COST_MAX;
        a->i_cost16x8bi = a->i_cost8x16bi = COST_MAX;
        a->i_rd16x16bi = a->i_rd16x16direct = a->i_rd16x8bi = a->i_rd8x16bi = a->i_rd8x8bi = COST_MAX;
    }

    // n counts the macroblocks before this one in the slice. With n = 30, the shortcut needs at
    // most 10 counted as intra, besides inter neighbours and, in P slices, an inter macroblock at
    // the same place in the first reference.
    const int n = mb->i_mb_xy - h->sh.i_first_mb;
    const int *count = h->stat.i_mb_count;
    a->b_fast_intra = n > 4 && is_inter_type(mb->i_mb_type_left) && is_inter_type(mb->i_mb_type_top) &&
                      is_inter_type(mb->i_mb_type_topleft) && is_inter_type(mb->i_mb_type_topright) &&
                      (h->sh.i_type != SLICE_TYPE_P || is_inter_type(h->fref0[0]->mb_type[mb->i_mb_xy])) &&
                      3 * (count[I_4x4] + count[I_8x8] + count[I_16x16]) <= n;
    mb->b_skip_mc = 0;
}

}  // namespace

void ovix_macroblock_analyse(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const ovix_param &p = h->param;
    const int i_subme = p.analyse.i_subpel_refine;
    ovix_mb_analysis analysis;
    ovix_mb_analysis *a = &analysis;

    // Adaptive quantization may change the quantizer just set, so the chroma quantizer and both
    // lambdas are derived only after it.
    mb->i_qp = ovix_ratecontrol_qp(h);
    if (p.rc.i_aq_mode)
        ovix_adaptive_quant(h);
    a->i_qp = mb->i_qp;
    mb->i_chroma_qp = i_chroma_qp_table[ovix_clip3(a->i_qp + h->pps->i_chroma_qp_index_offset, 0, QP_MAX)];
    a->i_lambda = i_qp0_cost_table[a->i_qp];
    a->i_lambda2 = i_qp0_cost2_table[a->i_qp];
    a->b_rd_mode = i_subme >= 6 && (h->sh.i_type != SLICE_TYPE_B || p.analyse.b_bframe_rdo);
    mb->i_me_method = p.analyse.i_me_method;
    mb->i_subpel_refine = i_subme;
    mb->b_chroma_me = p.analyse.b_chroma_me && h->sh.i_type == SLICE_TYPE_P && i_subme >= 5;
    // During analysis trellis runs only at level 2 with rate-distortion, and noise reduction not
    // at all; both get their configured values at the end.
    mb->b_trellis = p.analyse.i_trellis >= 2 && a->b_rd_mode;
    mb->b_transform_8x8 = 0;
    mb->b_noise_reduction = 0;
    a->i_cost_chroma = a->i_cost_i4x4 = a->i_cost_i8x8 = a->i_cost_i16x16 = COST_MAX;
    a->b_fast_intra = 0;
    if (mb->b_lossless)
        mb->i_skip_intra = 0;
    else if (a->b_rd_mode)
        mb->i_skip_intra = 2;
    else
        mb->i_skip_intra = !p.analyse.i_trellis && !p.analyse.i_noise_reduction;

    if (h->sh.i_type == SLICE_TYPE_I) {
        ovix_mb_analyse_intra(h, a, COST_MAX);
        if (a->b_rd_mode)
            ovix_intra_rd(h, a, COST_MAX);
        int i_cost = a->i_cost_i16x16;
        mb->i_type = I_16x16;
        if (a->i_cost_i4x4 < i_cost) {
            i_cost = a->i_cost_i4x4;
            mb->i_type = I_4x4;
        }
        if (a->i_cost_i8x8 < i_cost)
            mb->i_type = I_8x8;
        if (i_subme >= 7)
            ovix_intra_rd_refine(h, a);
    } else {
        mb_inter_setup(h, a);
        // On false the skip has already been written to the cache, and the transform and trellis
        // choices below do not matter to it.
        if (!(h->sh.i_type == SLICE_TYPE_B ? ovix_mb_analyse_b(h, a) : ovix_mb_analyse_p(h, a)))
            return;
    }

    ovix_analyse_update_cache(h, a);
    if (!a->b_rd_mode && ovix_mb_transform_8x8_allowed(h) && p.analyse.b_transform_8x8) {
        // The prediction is made from the vectors just cached. Setting b_skip_mc records that it
        // is already in p_fdec, and the 8x8 transform is chosen only if its measure of the
        // residual is strictly smaller.
        ovix_mb_mc(h);
        mb->b_skip_mc = 1;
        mb->b_transform_8x8 =
            h->pixel_ops.sa8d[BLOCK_16x16](mb->pic.p_fenc[0], ENC_STRIDE, mb->pic.p_fdec[0], REC_STRIDE) <
            h->pixel_ops.satd[BLOCK_16x16](mb->pic.p_fenc[0], ENC_STRIDE, mb->pic.p_fdec[0], REC_STRIDE);
    }
    mb->b_trellis = p.analyse.i_trellis;
    mb->b_noise_reduction = p.analyse.i_noise_reduction != 0;
    // Settings that were off during the analysis may now be on, so intra results from it cannot
    // stand for the final encode. Trellis 2 needs no reset here: it was active in rate-distortion
    // mode, and without that mode i_skip_intra is already 0.
    if (mb->b_trellis == 1 || mb->b_noise_reduction)
        mb->i_skip_intra = 0;
}
