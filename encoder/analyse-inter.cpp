/*
 * Sets up motion searches and keeps the macroblock cache in step with their results.
 * ovix_mb_analyse_load_costs has to succeed first, because ovix_mb_me_init copies its cost table
 * into each search. While partitions are being tried, the caching functions store provisional
 * vectors part by part. ovix_analyse_update_cache then rebuilds the cache from the stored
 * searches, following the type, partition and sub-partitions in the macroblock state, so these
 * must be set before the call. With several threads it finally checks inter vectors against the
 * rows their references have finished.
 */
#include "encoder/analyse-inter.h"

#include <cstdio>
#include <cstring>

#include "common/frame.h"
#include "encoder/macroblock.h"

namespace {

void cache_ref8x8(ovix_encoder *h, int l, int i8, int i_ref) {
    int8_t *cell = &h->mb.cache.ref[l][ovix_scan8[4 * i8]];
    // Cache rows are 8 cells apart, so the four 4x4 blocks of an 8x8 block lie at offsets 0, 1, 8
    // and 9 from its first cell.
    cell[0] = cell[1] = cell[8] = cell[9] = (int8_t)i_ref;
}

// A vector that reaches rows a reference has not finished on its thread: warn, show the case and
// fall back to intra 16x16.
void check_thread_range(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    const int i_lists = h->sh.i_type == SLICE_TYPE_B ? 2 : 1;
    for (int l = 0; l < i_lists; l++) {
        const int i_ref = mb->cache.ref[l][ovix_scan8[0]];
        // A negative reference means that this list is not used.
        if (i_ref < 0)
            continue;
        ovix_frame *const *list = l ? h->fref1 : h->fref0;
        const int16_t *mv = mb->cache.mv[l][ovix_scan8[15]];
        // The reference's thread may be publishing more rows right now.
        const int i_completed = ovix_frame_lines_completed(list[i_ref >> mb->b_interlaced]);
        // Vertical vectors are in quarter samples, so >> 2 gives rows: a vector of 40 in
        // macroblock row 5 gives 10 + 80 = 90 rows. In interlaced coding a field row spans two
        // frame rows, hence one shift less, and two field references share one frame, hence the
        // halved index above.
        const int i_bottom = (mv[1] >> (2 - mb->b_interlaced)) + 16 * mb->i_mb_y;
        if (i_completed >= i_bottom)
            continue;
        ovix_log(h, OVIX_LOG_WARNING, "internal error (MV out of thread range)\n");
        fprintf(stderr, "mb type: %d \n", mb->i_type);
        fprintf(stderr, "mv: l%dr%d (%d,%d) \n", l, i_ref, mb->cache.mv[l][ovix_scan8[15]][0],
                mb->cache.mv[l][ovix_scan8[15]][1]);
        fprintf(stderr, "limit: %d \n", mb->mv_max_spel[1]);
        fprintf(stderr, "mb_xy: %d,%d \n", mb->i_mb_x, mb->i_mb_y);
        fprintf(stderr, "completed: %d \n", i_completed);
        ovix_log(h, OVIX_LOG_WARNING, "recovering by using intra mode\n");
        // The decision had already been made, so everything an intra 16x16 macroblock needs is
        // filled in here: the luma analysis, the type, the luma mode and the chroma mode.
        ovix_mb_analyse_intra(h, a, COST_MAX);
        mb->i_type = I_16x16;
        mb->i_intra16x16_pred_mode = a->i_pred_i16x16;
        ovix_mb_analyse_intra_chroma(h, a);
    }
}

// The cache writing of the partitioned B types (B_8x8 and the 16x16, 16x8 and 8x16 list types);
// false for any other combination.
bool update_cache_b(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    if (mb->i_type == B_8x8) {
        for (int i = 0; i < 4; i++)
            ovix_mb_cache_mv_b8x8(h, a, i, 1);
        return true;
    }
    // This range holds the nine list types. Direct and skip are handled by the caller, and
    // anything else returns false, which the caller logs as an invalid type.
    if (mb->i_type < B_L0_L0 || mb->i_type > B_BI_BI)
        return false;
    switch (mb->i_partition) {
        case PART_16x16:
            ovix_mb_cache_part(h, a,
                               mb->i_type == B_L0_L0   ? PART_L0_8x8
                               : mb->i_type == B_L1_L1 ? PART_L1_8x8
                                                       : PART_BI_8x8,
                               0, 0, 4, 4, &a->l0.me16x16, &a->l1.me16x16, true);
            return true;
        case PART_16x8:
            for (int i = 0; i < 2; i++)
                ovix_mb_cache_part(h, a, a->i_part16x8[i], 0, 2 * i, 4, 2, &a->l0.me16x8[i], &a->l1.me16x8[i],
                                   true);
            return true;
        case PART_8x16:
            for (int i = 0; i < 2; i++)
                ovix_mb_cache_part(h, a, a->i_part8x16[i], 2 * i, 0, 2, 4, &a->l0.me8x16[i], &a->l1.me8x16[i],
                                   true);
            return true;
        default:
            return false;
    }
}

}  // namespace

int ovix_mb_analyse_load_costs(ovix_encoder *h, ovix_mb_analysis *a) {
    // The table belongs to this QP and lambda. Without it no search can run, so callers must test
    // the result before using ovix_mb_me_init.
    a->p_cost_mv = ovix_cost_mv_load(h, a->i_qp, a->i_lambda);
    return a->p_cost_mv ? 0 : -1;
}

void ovix_mb_me_init(ovix_encoder *h, const ovix_mb_analysis *a, ovix_me *m, int i_list, int i_pixel,
                     int i_ref, int x, int y) {
    ovix_mb_state *mb = &h->mb;
    const int s0 = mb->pic.i_stride[0], s1 = mb->pic.i_stride[1];
    m->i_pixel = i_pixel;
    m->p_cost_mv = a->p_cost_mv;
    m->i_stride[0] = s0;
    m->i_stride[1] = s1;
    // x and y are luma samples within the macroblock, and chroma has half the size in both
    // directions: a block at (8, 8) starts at 8 + 8 * s0 in the four luma planes and at 4 + 4 * s1
    // in the two chroma planes.
    m->p_fenc[0] = mb->pic.p_fenc[0] + x + y * ENC_STRIDE;
    m->p_fenc[1] = mb->pic.p_fenc[1] + x / 2 + (y / 2) * ENC_STRIDE;
    m->p_fenc[2] = mb->pic.p_fenc[2] + x / 2 + (y / 2) * ENC_STRIDE;
    uint8_t *const *ref = mb->pic.p_fref[i_list][i_ref];
    for (int k = 0; k < 4; k++)
        m->p_fref[k] = ref[k] + x + y * s0;
    m->p_fref[4] = ref[4] + x / 2 + (y / 2) * s1;
    m->p_fref[5] = ref[5] + x / 2 + (y / 2) * s1;
    // The integral image exists only where an exhaustive search needs it (never interlaced).
    m->integral = h->fdec->integral ? mb->pic.p_integral[i_list][i_ref] + x + y * s0 : nullptr;
    m->i_ref = i_ref;
    // Reference bits are left to the caller, as are the predicted vector and the starting cost.
    // analyse_b16x16_list, for example, adds the bits after the search.
    m->i_ref_cost = 0;
}

void ovix_mb_cache_list(ovix_encoder *h, int l, int x, int y, int w, int hgt, int i_ref, const int16_t mv[2],
                        bool b_mvd) {
    ovix_mb_cache *cache = &h->mb.cache;
    // Row by row, the vector as one word: the stores of a row merge into wide ones.
    uint32_t mv_word;
    memcpy(&mv_word, mv, sizeof(mv_word));
    for (int j = y; j < y + hgt; j++) {
        // Positions and sizes are in 4x4 blocks: block (2, 1) lies 2 + 8 = 10 cells after the
        // macroblock's first.
        const int c = ovix_scan8[0] + x + 8 * j;
        memset(&cache->ref[l][c], (int8_t)i_ref, w);
        for (int i = 0; i < w; i++)
            memcpy(cache->mv[l][c + i], &mv_word, sizeof(mv_word));
        // Vector differences are cleared only on request, since a provisional store during the
        // searches does not need it.
        if (b_mvd)
            memset(cache->mvd[l][c], 0, w * sizeof(*cache->mvd[l]));
    }
}

void ovix_mb_cache_mv(ovix_encoder *h, int x, int y, int w, int hgt, const int16_t mv[2]) {
    uint32_t mv_word;
    memcpy(&mv_word, mv, sizeof(mv_word));
    // Writes list 0 vectors and leaves the references alone; for P_8x8 these are stored separately
    // by cache_ref8x8.
    for (int j = y; j < y + hgt; j++)
        for (int i = x; i < x + w; i++)
            memcpy(h->mb.cache.mv[0][ovix_scan8[0] + i + 8 * j], &mv_word, sizeof(mv_word));
}

void ovix_mb_cache_part(ovix_encoder *h, const ovix_mb_analysis *a, int i_part, int x, int y, int w, int hgt,
                        const ovix_me *m0, const ovix_me *m1, bool b_mvd) {
    static constexpr int16_t zero[2] = {0, 0};
    const ovix_me *m[2] = {m0, m1};
    const int refs[2] = {a->l0.i_ref, a->l1.i_ref};
    for (int l = 0; l < 2; l++) {
        // The references come from the analysis, not from the searches, as B partitions share
        // them. An unused list is marked and zeroed so that no stale vector remains, and b_mvd
        // applies to that list alone.
        if (ovix_mb_partition_listX_table[l][i_part])
            ovix_mb_cache_list(h, l, x, y, w, hgt, refs[l], m[l]->mv, false);
        else
            ovix_mb_cache_list(h, l, x, y, w, hgt, REF_UNUSED, zero, b_mvd);
    }
}

void ovix_mb_cache_mv_p8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8) {
    const ovix_mb_analysis_list *l0 = &a->l0;
    const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
    switch (h->mb.i_sub_partition[i8]) {
        case PART_L0_8x8:
            ovix_mb_cache_mv(h, x, y, 2, 2, l0->me8x8[i8].mv);
            break;
        case PART_L0_8x4:
            ovix_mb_cache_mv(h, x, y, 2, 1, l0->me8x4[i8][0].mv);
            ovix_mb_cache_mv(h, x, y + 1, 2, 1, l0->me8x4[i8][1].mv);
            break;
        case PART_L0_4x8:
            ovix_mb_cache_mv(h, x, y, 1, 2, l0->me4x8[i8][0].mv);
            ovix_mb_cache_mv(h, x + 1, y, 1, 2, l0->me4x8[i8][1].mv);
            break;
        case PART_L0_4x4:
            // The four blocks go in raster order: k = 2 is the lower left one, at (x, y + 1).
            for (int k = 0; k < 4; k++)
                ovix_mb_cache_mv(h, x + (k & 1), y + (k >> 1), 1, 1, l0->me4x4[i8][k].mv);
            break;
        default:
            ovix_log(h, OVIX_LOG_ERROR, "internal error\n");
            break;
    }
}

void ovix_mb_cache_mv_b8x8(ovix_encoder *h, ovix_mb_analysis *a, int i8, int b_mvd) {
    ovix_mb_state *mb = &h->mb;
    const int sp = mb->i_sub_partition[i8];
    const int x4 = 2 * (i8 & 1), y4 = 2 * (i8 >> 1);
    if (sp != PART_DIRECT_8x8) {
        ovix_mb_cache_part(h, a, sp, x4, y4, 2, 2, &a->l0.me8x8[i8], &a->l1.me8x8[i8], b_mvd);
        return;
    }
    // Loading the direct motion again undoes the searched vectors that trying the lists left in
    // this block's cells.
    ovix_mb_load_mv_direct8x8(h, i8);
    if (!b_mvd)
        return;
    // A direct block codes no vector difference, so both lists are cleared.
    for (int j = y4; j < y4 + 2; j++)
        for (int i = x4; i < x4 + 2; i++) {
            const int c = ovix_scan8[0] + i + 8 * j;
            for (int l = 0; l < 2; l++)
                mb->cache.mvd[l][c][0] = mb->cache.mvd[l][c][1] = 0;
        }
}

void ovix_analyse_update_cache(ovix_encoder *h, ovix_mb_analysis *a) {
    ovix_mb_state *mb = &h->mb;
    switch (mb->i_type) {
        case I_4x4:
        case I_8x8:
        case I_16x16:
            ovix_analyse_update_cache_intra(h, a);
            break;
        case P_L0:
            switch (mb->i_partition) {
                case PART_16x16:
                    // P partitions take the reference stored with each search, unlike B
                    // partitions, which use their list's shared one.
                    ovix_mb_cache_list(h, 0, 0, 0, 4, 4, a->l0.me16x16.i_ref, a->l0.me16x16.mv, false);
                    break;
                case PART_16x8:
                    for (int i = 0; i < 2; i++)
                        ovix_mb_cache_list(h, 0, 0, 2 * i, 4, 2, a->l0.me16x8[i].i_ref, a->l0.me16x8[i].mv,
                                           false);
                    break;
                case PART_8x16:
                    for (int i = 0; i < 2; i++)
                        ovix_mb_cache_list(h, 0, 2 * i, 0, 2, 4, a->l0.me8x16[i].i_ref, a->l0.me8x16[i].mv,
                                           false);
                    break;
                default:
                    ovix_log(h, OVIX_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb->i_partition);
                    return;
            }
            break;
        case P_8x8:
            for (int i = 0; i < 4; i++) {
                cache_ref8x8(h, 0, i, a->l0.me8x8[i].i_ref);
                ovix_mb_cache_mv_p8x8(h, a, i);
            }
            break;
        case P_SKIP:
            // A skipped P macroblock is 16x16 with reference 0 and the predicted skip vector,
            // whatever shape was tried last.
            mb->i_partition = PART_16x16;
            ovix_mb_cache_list(h, 0, 0, 0, 4, 4, 0, mb->cache.pskip_mv, false);
            break;
        case B_DIRECT:
        case B_SKIP:
            for (int i = 0; i < 4; i++)
                ovix_mb_load_mv_direct8x8(h, i);
            break;
        default:
            if (update_cache_b(h, a))
                break;
            ovix_log(h, OVIX_LOG_ERROR, "internal error (invalid MB type)\n");
            return;
    }
    // Types up to I_16x16 are intra and read no reference. Checking after the cache is filled lets
    // one test cover all the inter types.
    if (h->param.i_threads > 1 && mb->i_type > I_16x16)
        check_thread_range(h, a);
}
