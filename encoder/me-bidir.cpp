// Joint refinement of the two vectors of a bi-predicted partition: each pass moves one or both
// vectors of the best pair by one quarter pel per component and scores the averaged prediction.
#include <cstring>

#include "common/common.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/cost.h"
#include "encoder/me.h"

namespace {

// Pair offsets in quarter pels, (list-0 x, list-0 y, list-1 x, list-1 y): single-component steps
// first, then the steps that move two components together.
constexpr int8_t bidir_offsets[32][4] = {
    {0, 0, 0, 1},  {0, 0, 0, -1},  {0, 0, 1, 0},  {0, 0, -1, 0},  {0, 1, 0, 0},  {0, -1, 0, 0},
    {1, 0, 0, 0},  {-1, 0, 0, 0},  {0, 0, 1, 1},  {0, 0, -1, -1}, {0, 1, 1, 0},  {0, -1, -1, 0},
    {1, 1, 0, 0},  {-1, -1, 0, 0}, {1, 0, 0, 1},  {-1, 0, 0, -1}, {0, 1, 0, 1},  {0, -1, 0, -1},
    {1, 0, 1, 0},  {-1, 0, -1, 0}, {0, 0, -1, 1}, {0, 0, 1, -1},  {0, -1, 1, 0}, {0, 1, -1, 0},
    {-1, 1, 0, 0}, {1, -1, 0, 0},  {1, 0, 0, -1}, {-1, 0, 0, 1},  {0, -1, 0, 1}, {0, 1, 0, -1},
    {-1, 0, 1, 0}, {1, 0, -1, 0}};

// The eight neighbours of the centre, (dx, dy); the centre itself is block 4.
constexpr int8_t square_offsets[8][2] = {{1, 0}, {-1, 0},  {0, 1},  {0, -1},
                                         {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

int block_index(int dx, int dy) {
    return 4 + 3 * dx + dy;
}

// The per-call state. The blocks are 16-byte aligned and a multiple of 64 bytes apart, as the
// aligned copy needs.
struct bidir_state {
    ALIGNED_16(uint8_t pix[2][9][16 * 16]);
    ALIGNED_16(uint8_t work[16 * 16]);
    ALIGNED_16(uint8_t visited[8 * 8 * 8 * 8]);
};

}  // namespace

int ovix_me_refine_bidir(ovix_encoder *h, ovix_me *m0, ovix_me *m1, int i_weight) {
    const ovix_mb_state *mb = &h->mb;
    ovix_me *m[2] = {m0, m1};
    const int bw = ovix_pixel_size[m0->i_pixel].w, bh = ovix_pixel_size[m0->i_pixel].h;
    const int i_pixel = m0->i_pixel;
    bidir_state s;
    h->mc_ops.memzero_aligned(s.visited, sizeof(s.visited));

    int pred[2][2];
    int bm[2][2];
    for (int l = 0; l < 2; l++) {
        pred[l][0] = ovix_clip3((int)m[l]->mvp[0], mb->mv_min_spel[0], mb->mv_max_spel[0]);
        pred[l][1] = ovix_clip3((int)m[l]->mvp[1], mb->mv_min_spel[1], mb->mv_max_spel[1]);
        bm[l][0] = m[l]->mv[0];
        bm[l][1] = m[l]->mv[1];
    }
    const int16_t *cost_mv = m0->p_cost_mv;
    auto build = [&](int l, int dx, int dy) {
        h->mc_ops.mc_luma(s.pix[l][block_index(dx, dy)], bw, m[l]->p_fref, m[l]->i_stride[0], bm[l][0] + dx,
                          bm[l][1] + dy, bw, bh);
    };
    // Cost of the pair (centre + offset o) from the blocks built around the centre.
    auto pair_cost = [&](const int8_t o[4]) {
        h->mc_ops.memcpy_aligned(s.work, s.pix[0][block_index(o[0], o[1])], bw * bh);
        const uint8_t *src1 = s.pix[1][block_index(o[2], o[3])];
        if (i_weight == 32)
            h->mc_ops.avg[i_pixel](s.work, bw, src1, bw);
        else
            h->mc_ops.avg_weight[i_pixel](s.work, bw, src1, bw, i_weight);
        int cost = h->pixel_ops.mode_cmp[i_pixel](m0->p_fenc[0], ENC_STRIDE, s.work, bw);
        for (int l = 0; l < 2; l++)
            cost += cost_mv[bm[l][0] + o[2 * l] - pred[l][0]] + cost_mv[bm[l][1] + o[2 * l + 1] - pred[l][1]];
        return cost;
    };
    auto visited_flag = [&](const int8_t o[4]) -> uint8_t & {
        const int x0 = (bm[0][0] + o[0]) & 7, y0 = (bm[0][1] + o[1]) & 7;
        const int x1 = (bm[1][0] + o[2]) & 7, y1 = (bm[1][1] + o[3]) & 7;
        return s.visited[((x0 * 8 + y0) * 8 + x1) * 8 + y1];
    };

    build(0, 0, 0);
    build(1, 0, 0);
    static constexpr int8_t centre[4] = {0, 0, 0, 0};
    visited_flag(centre) = 1;
    int i_best = pair_cost(centre);
    if (i_best > COST_MAX)
        i_best = COST_MAX;

    if (bm[0][1] > mb->mv_max_spel[1] - 8 || bm[1][1] > mb->mv_max_spel[1] - 8)
        return i_best;

    for (int pass = 0; pass < 8; pass++) {
        for (int l = 0; l < 2; l++)
            for (const auto &d : square_offsets)
                build(l, d[0], d[1]);
        int i_best_pair = -1;
        for (int j = 0; j < 32; j++) {
            // The vectors start inside the range, so only a step up can leave it; the bottom
            // is kept by the return above.
            const int8_t *o = bidir_offsets[j];
            if (bm[0][1] + o[1] < mb->mv_min_spel[1] || bm[1][1] + o[3] < mb->mv_min_spel[1])
                continue;
            uint8_t &flag = visited_flag(bidir_offsets[j]);
            if (pass && flag)
                continue;
            flag = 1;
            const int cost = pair_cost(bidir_offsets[j]);
            if (cost < i_best) {
                i_best = cost;
                i_best_pair = j;
            }
        }
        if (i_best_pair < 0)
            break;
        const int8_t *o = bidir_offsets[i_best_pair];
        for (int l = 0; l < 2; l++) {
            bm[l][0] += o[2 * l];
            bm[l][1] += o[2 * l + 1];
            build(l, 0, 0);
        }
    }

    for (int l = 0; l < 2; l++) {
        m[l]->mv[0] = (int16_t)bm[l][0];
        m[l]->mv[1] = (int16_t)bm[l][1];
    }
    return i_best;
}
