// Motion search and sub-pel refinement. Every step tries its candidates in a fixed order and a
// candidate replaces the best only when strictly cheaper, so among equal costs the first one wins.
#include "encoder/me.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

#include "common/common.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/cost.h"
#include "encoder/rdo.h"

namespace {

// The radius-2 hexagon, direction d at row d + 1; rows 0, 6 and 7 wrap around.
constexpr int hex2[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
// Indexed by direction + 1, gives the direction modulo 6 for -1 to 6. Rows e to e + 2 of hex2 are
// then the directions e - 1, e and e + 1: the last move and its two neighbours. A direction of -1
// reads entry 0 and gives 5, which is the same step, (-1, -2).
constexpr int mod6m1[8] = {5, 0, 1, 2, 3, 4, 5, 0};
// The uneven hexagon of the multi-hexagon grid, scaled by the ring number.
constexpr int hex4[16][2] = {{-4, 2}, {-4, 1}, {-4, 0}, {-4, -1}, {-4, -2}, {4, -2},  {4, -1}, {4, 0},
                             {4, 1},  {4, 2},  {2, 3},  {0, 4},   {-2, 3},  {-2, -3}, {0, -4}, {2, -3}};
// Adaptive range factor in quarters, by vector-disagreement class and cost class.
constexpr int range_mul[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
// log2 of how many blocks of the size fill a macroblock: the multi-hexagon thresholds shrink by it.
constexpr int ovix_pixel_size_shift[7] = {0, 1, 1, 2, 3, 3, 4};
constexpr int square1[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}};
// Distance in int16 between the two list-0 cache cells that a partition's rate-distortion cost reads.
constexpr int pixel_mv_offs[4] = {0, 4, 32, 0};

// Iterations by sub-pel level: half-pel and quarter-pel of the chosen-partition refinement, then
// half-pel and quarter-pel inside the search.
constexpr int subpel_iterations[8][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0},
                                         {0, 2, 1, 1}, {0, 2, 1, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}};

// Its SAD against a source quadrant is the quadrant's pixel sum.
alignas(16) const uint8_t zero_block[256] = {};

// Vector costs are looked up up to this far (quarter pels) from the prediction: the picture-size
// and level limits keep every searched vector well inside it.
constexpr int COST_MV_REACH = 16384;

// One position that passed the SAD stage of the transformed exhaustive search. The cost is SAD
// plus the whole vector cost, so entries from different rows compare directly, and x and y are
// absolute full-pel positions. ovix_me_scratch_init sizes its list by this type.
struct tesa_entry {
    int cost;
    int16_t x, y;
};

// The integer search of one block: the full-pel positions, the best so far and the window.
struct fpel_search {
    const ovix_pixel_ops *pf;
    int i_pixel;
    const uint8_t *fenc;
    const uint8_t *fref;
    int stride;
    const int16_t *cost_x;  // entry v: cost of the horizontal component v (quarter pels)
    const int16_t *cost_y;
    int bmx, bmy, bcost;
    // Inclusive limits in full pels. The groups of three and four positions do not test them, so
    // the callers keep those groups close enough.
    int x_min, x_max, y_min, y_max;

    const uint8_t *ref(int x, int y) const { return fref + (ptrdiff_t)y * stride + x; }
    // Positions here are full pels while the tables are indexed in quarter pels, hence the factor
    // 4.
    int mv_cost(int x, int y) const { return cost_x[4 * x] + cost_y[4 * y]; }
    int cost(int x, int y) const {
        return pf->fullpel_cmp[i_pixel](fenc, ENC_STRIDE, ref(x, y), stride) + mv_cost(x, y);
    }
    bool inside(int x, int y) const { return x >= x_min && x <= x_max && y >= y_min && y <= y_max; }
    bool try_cost(int c, int x, int y) {
        if (c >= bcost)
            return false;
        bcost = c;
        bmx = x;
        bmy = y;
        return true;
    }
    bool try1(int x, int y) { return try_cost(cost(x, y), x, y); }
    // N (3 or 4) positions around (cx, cy) in one metric call, tried in order; the index of the
    // last one that improved, or -1.
    template <int N>
    int try_n(int cx, int cy, const int (&d)[N][2]) {
        // The N metrics are taken before any comparison, and the offsets apply to the centre
        // passed by value, so an early improvement does not shift the later candidates. As each
        // improvement must be strictly cheaper, the last index is also the cheapest of the group.
        int s[4];
        if constexpr (N == 3)
            pf->fullpel_cmp_x3[i_pixel](fenc, ref(cx + d[0][0], cy + d[0][1]),
                                        ref(cx + d[1][0], cy + d[1][1]), ref(cx + d[2][0], cy + d[2][1]),
                                        stride, s);
        else
            pf->fullpel_cmp_x4[i_pixel](fenc, ref(cx + d[0][0], cy + d[0][1]),
                                        ref(cx + d[1][0], cy + d[1][1]), ref(cx + d[2][0], cy + d[2][1]),
                                        ref(cx + d[3][0], cy + d[3][1]), stride, s);
        int last = -1;
        for (int i = 0; i < N; i++) {
            const int x = cx + d[i][0], y = cy + d[i][1];
            if (try_cost(s[i] + mv_cost(x, y), x, y))
                last = i;
        }
        return last;
    }
    int try4(int cx, int cy, int a, int b, int c, int d, int e, int f, int g, int k) {
        const int o[4][2] = {{a, b}, {c, d}, {e, f}, {g, k}};
        return try_n<4>(cx, cy, o);
    }
    void dia1(int cx, int cy) { try4(cx, cy, 0, -1, 0, 1, -1, 0, 1, 0); }
};

// Moves one pel per pass towards the cheapest of the four direct neighbours, at most range pels in
// total. It ends when the centre stays best or the best has left the window, so no position lies
// more than one pel beyond the limits when the start is inside.
void diamond(fpel_search &s, int range) {
    for (int i = 0; i < range; i++) {
        const int cx = s.bmx, cy = s.bmy;
        s.dia1(cx, cy);
        if ((s.bmx == cx && s.bmy == cy) || !s.inside(s.bmx, s.bmy))
            break;
    }
}

void hexagon(fpel_search &s, int range) {
    const int cx = s.bmx, cy = s.bmy;
    // -2 stands for no improvement, because -1 is a valid direction: the half-hexagon step below
    // yields it when dir is 0 and its first point wins.
    int dir = -2;
    const int first[3][2] = {{-2, 0}, {-1, 2}, {1, 2}};
    const int second[3][2] = {{2, 0}, {1, -2}, {-1, -2}};
    int k = s.try_n<3>(cx, cy, first);
    if (k >= 0)
        dir = k;
    // Still around the starting centre, even if the first triple has moved the best: the two
    // triples together form one hexagon. A win here overrides the earlier direction, since it is
    // cheaper.
    k = s.try_n<3>(cx, cy, second);
    if (k >= 0)
        dir = k + 3;
    if (dir != -2) {
        // A move covers up to 2 pels and the full hexagon above was the first one, so a range of
        // 16 allows 7 more and a reach of 16 pels. The window is tested before each step, as the
        // triples are measured unchecked.
        for (int i = 1; i < range / 2 && s.inside(s.bmx, s.bmy); i++) {
            // After a move, three points of the new hexagon coincide with the old centre and two
            // old points, so the three ahead suffice. From direction 2, e is 2 and rows 2 to 4 are
            // tried; if the last one wins, dir becomes 2 - 1 + 2 = 3.
            const int e = mod6m1[dir + 1];
            const int half[3][2] = {
                {hex2[e][0], hex2[e][1]}, {hex2[e + 1][0], hex2[e + 1][1]}, {hex2[e + 2][0], hex2[e + 2][1]}};
            k = s.try_n<3>(s.bmx, s.bmy, half);
            if (k < 0)
                break;
            dir = e - 1 + k;
        }
    }
    // The hexagon skips the positions next to its centre, so the eight neighbours finish the
    // search. The centre is held fixed, so that the diagonal group completes the same square even
    // when the first group has moved the best.
    const int ox = s.bmx, oy = s.bmy;
    s.try4(ox, oy, 0, -1, 0, 1, -1, 0, 1, 0);
    s.try4(ox, oy, -1, -1, -1, 1, 1, -1, 1, 1);
}

// Cross around (ox, oy) from distance start: horizontal reach rh, vertical reach rv.
void cross(fpel_search &s, int ox, int oy, int start, int rh, int rv) {
    // The index carries over from the grouped loop to the single one. With start 3 and reach 9 the
    // first takes distances 3 and 5 in one group and the second takes 7; the reach itself is
    // excluded. If the full reach does not fit in the window on both sides, the single loop does
    // it all, testing each position.
    int i = start;
    if (rh <= ox - s.x_min && rh <= s.x_max - ox)
        for (; i < rh - 2; i += 4)
            s.try4(ox, oy, i, 0, -i, 0, i + 2, 0, -i - 2, 0);
    for (; i < rh; i += 2) {
        if (ox + i <= s.x_max)
            s.try1(ox + i, oy);
        if (ox - i >= s.x_min)
            s.try1(ox - i, oy);
    }
    i = start;
    if (rv <= oy - s.y_min && rv <= s.y_max - oy)
        for (; i < rv - 2; i += 4)
            s.try4(ox, oy, 0, i, 0, -i, 0, i + 2, 0, -i - 2);
    for (; i < rv; i += 2) {
        if (oy + i <= s.y_max)
            s.try1(ox, oy + i);
        if (oy - i >= s.y_min)
            s.try1(ox, oy - i);
    }
}

int l1_distance(const int16_t a[2], const int16_t b[2]) {
    return abs(a[0] - b[0]) + abs(a[1] - b[1]);
}

// Uneven multi-hexagon search: small diamonds around the prediction and zero, early exits for
// blocks that already match well, then a wide cross, growing rings and a final hexagon. The costs
// saved in u1 and u2 tell later whether a stage improved anything, so they must be taken exactly
// where they are.
void umh(fpel_search &s, const ovix_me *m, int16_t (*mvc)[2], int i_mvc, int px, int py, int range) {
    const int shift = ovix_pixel_size_shift[s.i_pixel];
    // Tests the best cost at the moment of the call, not at definition. The limit is scaled to the
    // block size: for an 8x8 block, a quarter of a macroblock, 2000 becomes 2000 >> 2 = 500.
    auto under = [&](int t) { return s.bcost < (t >> shift); };
    const int u1 = s.bcost;
    s.dia1(px, py);
    if (px || py)
        s.dia1(0, 0);
    if (s.i_pixel == BLOCK_4x4) {
        hexagon(s, range);
        return;
    }
    const int u2 = s.bcost;
    // When the best is neither the prediction nor zero, its direct neighbours have not all been
    // tried yet.
    if ((s.bmx || s.bmy) && (s.bmx != px || s.bmy != py))
        s.dia1(s.bmx, s.bmy);
    // With the cost unchanged, distance 1 around the best has been covered by one of the diamonds,
    // so the cross can begin at 3. If the last diamond moved the best, the new centre needs
    // distance 1 as well.
    int start = s.bcost == u2 ? 3 : 1;
    const int ox = s.bmx, oy = s.bmy;

    if (s.bcost == u2 && under(2000)) {
        // These two groups are the eight positions at a city-block distance of 2, a cheap check on
        // whether the low cost is already the minimum.
        s.try4(ox, oy, 0, -2, -1, -1, 1, -1, -2, 0);
        s.try4(ox, oy, 2, 0, -1, 1, 1, 1, 0, 2);
        if (s.bcost == u1 && under(500))
            return;
        if (s.bcost == u2) {
            // The cross walks odd distances, so its reach is made odd: a range of 16 gives 9.
            // Should this short cross and the eight points after it find nothing better either,
            // the search ends; otherwise the wide cross below starts beyond this reach.
            const int r = (range >> 1) | 1;
            cross(s, ox, oy, 3, r, r);
            s.try4(ox, oy, -1, -2, 1, -2, -2, -1, 2, -1);
            s.try4(ox, oy, -2, 1, 2, 1, -1, 2, 1, 2);
            if (s.bcost == u2)
                return;
            start = r + 2;
        }
    }

    // Scales the range by how far the candidate vectors disagree and how poor the match still is.
    // Without candidates there is nothing to compare and the range stays as given.
    if (i_mvc) {
        int mvd, n;
        if (i_mvc == 1) {
            n = 1;
            // A 16x16 block with a single candidate gets a fixed 25 in place of a measured
            // distance; with n = 1 that falls into class 2, from 20 up to but not including 40.
            mvd = s.i_pixel == BLOCK_16x16 ? 25 : l1_distance(m->mvp, mvc[0]);
        } else {
            n = i_mvc - 1;
            mvd = 0;
            for (int i = 0; i + 1 < i_mvc; i++)
                mvd += l1_distance(mvc[i], mvc[i + 1]);
            if (s.i_pixel != BLOCK_16x16) {
                mvd += l1_distance(m->mvp, mvc[0]);
                n++;
            }
        }
        const int cost_class = under(1000) ? 0 : under(2000) ? 1 : under(4000) ? 2 : 3;
        // Compares the mean distance with 10, 20 and 40 quarter pels, multiplying the limits by n
        // instead of dividing the sum. With three differences the limits are 30, 60 and 120.
        const int mvd_class = mvd < 10 * n ? 0 : mvd < 20 * n ? 1 : mvd < 40 * n ? 2 : 3;
        // The table holds quarters: a range of 16 shrinks to 16 * 3 / 4 = 12 when the vectors
        // agree and the cost is low, and grows to 16 * 6 / 4 = 24 when both classes are 3.
        range = range * range_mul[mvd_class][cost_class] / 4;
    }

    cross(s, ox, oy, start, range, range / 2);
    s.try4(ox, oy, -2, -2, -2, 2, 2, -2, 2, 2);

    // The rings keep this centre while the best moves, so they form one grid around the result of
    // the cross.
    const int gx = s.bmx, gy = s.bmy;
    // Distance to the nearest window side, negative if an unchecked diamond left the best outside.
    // No component of hex4 exceeds 4, so ring k fits when 4 * k is at most this: with an edge of
    // 10, rings 1 and 2 run in groups and ring 3 is tested point by point.
    const int edge = std::min(std::min(gx - s.x_min, s.x_max - gx), std::min(gy - s.y_min, s.y_max - gy));
    for (int k = 1; k <= range / 4; k++) {
        int ring[16][2];
        for (int j = 0; j < 16; j++) {
            ring[j][0] = hex4[j][0] * k;
            ring[j][1] = hex4[j][1] * k;
        }
        if (4 * k > edge) {
            for (int j = 0; j < 16; j++)
                if (s.inside(gx + ring[j][0], gy + ring[j][1]))
                    s.try1(gx + ring[j][0], gy + ring[j][1]);
        } else {
            for (int j = 0; j < 16; j += 4)
                s.try4(gx, gy, ring[j][0], ring[j][1], ring[j + 1][0], ring[j + 1][1], ring[j + 2][0],
                       ring[j + 2][1], ring[j + 3][0], ring[j + 3][1]);
        }
    }
    // The first two triples of the hexagon are measured without a window test, so it must not
    // start from a best that lies below the bottom row.
    if (s.bmy <= s.y_max)
        hexagon(s, range);
}

// The exhaustive searches' clipped window around the best position.
struct esa_window {
    int min_x, max_x, min_y, max_y, width;
};

// Finds the QP by comparing table addresses, since the search is handed only the cost table, while
// the full-pel tables are indexed by QP. The pointer must therefore be the start of one of the
// ovix_cost_mv tables, not a displaced one.
int qp_of_cost_table(const int16_t *p_cost) {
    for (int qp = 0; qp <= QP_MAX; qp++)
        if (ovix_cost_mv[qp] == p_cost)
            return qp;
    assert(!"the search's vector-cost table is one of the per-QP tables");
    return 0;
}

// Goes through every row of the window in two stages: pf.ads compares pixel sums and lists the
// offsets still worth measuring, then only those get a real metric. The plain variant measures
// them with the full-pel metric at once; the other gathers them by SAD and leaves that metric to a
// short list of the cheapest. The position already in s stays the result if nothing beats it.
void exhaustive(ovix_encoder *h, fpel_search &s, const ovix_me *m, int range, bool b_tesa) {
    ovix_mb_state *mb = &h->mb;
    const ovix_pixel_ops &pf = *s.pf;
    esa_window w;
    w.min_x = std::max(s.bmx - range, s.x_min);
    w.max_x = std::min(s.bmx + range, s.x_max);
    w.min_y = std::max(s.bmy - range, s.y_min);
    w.max_y = std::min(s.bmy + range, s.y_max);
    // The span between the bounds rounded up to a multiple of 4: 32 stays 32 and 29 becomes 32,
    // which takes the row up to 2 pels beyond max_x. A span of 0 gives 0 and leaves the search
    // with the position it came with.
    w.width = (w.max_x - w.min_x + 3) & ~3;
    if (w.width <= 0 || w.max_y < w.min_y)
        return;
    assert(mb->esa_mvs && w.width <= mb->i_esa_width_max);

    const int i_pixel = s.i_pixel;
    // Side of the quadrants whose sums are compared: 8 for blocks of 8x8 and larger, 4 for the
    // smaller ones. It selects both the kernel for the source sums and the plane of reference
    // sums.
    const int q = i_pixel <= BLOCK_8x8 ? 8 : 4;
    int dc[4];
    pf.sad_x4[q == 8 ? BLOCK_8x8 : BLOCK_4x4](zero_block, m->p_fenc[0], m->p_fenc[0] + q,
                                              m->p_fenc[0] + q * ENC_STRIDE,
                                              m->p_fenc[0] + q * ENC_STRIDE + q, ENC_STRIDE, dc);
    const bool b_vertical = i_pixel == BLOCK_16x16 || i_pixel == BLOCK_8x16 || i_pixel == BLOCK_4x8;
    const int delta = b_vertical ? q * s.stride : q;
    // The sums stand in the order top left, top right, bottom left, bottom right. These tall
    // blocks have their second half below, so its sum moves to entry 1, matching a delta of q
    // rows.
    if (i_pixel == BLOCK_8x16 || i_pixel == BLOCK_4x8)
        dc[1] = dc[2];
    uint16_t *sums = m->integral;
    // The sums for 4x4 quadrants follow those for 8x8, one plane of i_lines[0] + 64 rows further
    // on.
    if (q == 4)
        sums += (ptrdiff_t)s.stride * (h->fenc->i_lines[0] + 64);

    // The filter reads the horizontal costs of whole steps past the row.
    const int qp = qp_of_cost_table(m->p_cost_mv);
    const int mvpx = m->mvp[0];
    assert(ovix_cost_mv_fpel[qp][(-mvpx) & 3]);
    // Shifted so that entry x is the cost of the full-pel position x, that is of the difference 4
    // * x - mvpx. With mvpx = 5 the remainder is 3 and the shift -2: position 3 reads entry 1 of
    // table 3, and 4 * 1 + 3 = 12 - 5 = 7.
    const int16_t *cost_fpel = ovix_cost_mv_fpel[qp][(-mvpx) & 3] + ((-mvpx) >> 2);
    assert(w.min_x + ((-mvpx) >> 2) >= -4096 && w.min_x + w.width + 16 + ((-mvpx) >> 2) <= 4096);
    uint16_t *cost_row = (uint16_t *)(cost_fpel + w.min_x);
    // The candidate filters score in 16 bits: a threshold beyond that range would list positions
    // with one kernel table that another drops, and no such position is worth coding.
    auto ads_thresh = [](int t) { return std::min(t, 0xffff); };
    // Receives offsets from min_x within one row, not vectors; each row overwrites the list of the
    // row before.
    int16_t *mvs = mb->esa_mvs;
    const uint8_t *fenc = m->p_fenc[0];

    if (!b_tesa) {
        for (int y = w.min_y; y <= w.max_y; y++) {
            const int cy = s.cost_y[4 * y];
            // The vertical cost alone already reaches the best, so no position in this row can be
            // strictly cheaper.
            if (s.bcost <= cy)
                continue;
            // What SAD or other metric plus horizontal cost may amount to in this row. The
            // vertical cost is the same for the whole row, so it is taken out once here and put
            // back after the groups of three.
            int budget = s.bcost - cy;
            const int n = pf.ads[i_pixel](dc, sums + (ptrdiff_t)y * s.stride + w.min_x, delta, cost_row, mvs,
                                          w.width, ads_thresh(budget));
            const uint8_t *row = s.ref(w.min_x, y);
            int i = 0;
            for (; i < n - 2; i += 3) {
                int sc[3];
                pf.fullpel_cmp_x3[i_pixel](fenc, row + mvs[i], row + mvs[i + 1], row + mvs[i + 2], s.stride,
                                           sc);
                for (int j = 0; j < 3; j++) {
                    const int c = sc[j] + cost_fpel[w.min_x + mvs[i + j]];
                    if (c < budget) {
                        budget = c;
                        s.bmx = w.min_x + mvs[i + j];
                        s.bmy = y;
                    }
                }
            }
            // Must come before the leftover positions: try1 compares full costs including the
            // vertical one. If the row brought no improvement, this restores the old value.
            s.bcost = budget + cy;
            for (; i < n; i++)
                s.try1(w.min_x + mvs[i], y);
        }
        return;
    }

    // Each position can enter the list at most once, so rows times width bounds it. The product is
    // widened to 64 bits for the check.
    const int rows = w.max_y - w.min_y + 1;
    assert(mb->tesa_list && (int64_t)rows * w.width <= mb->i_tesa_list_max);
    tesa_entry *list = (tesa_entry *)mb->tesa_list;
    int n_list = 0;
    // Tolerance in eighths, wider for longer ranges: at a range of 16, positions up to 10/8 of the
    // best SAD cost are gathered. The later pruning uses (t + 8) / 16, half that margin: with a
    // best of 800, entries below 1000 are gathered and those up to 900 survive.
    const int t = range <= 16 ? 10 : range <= 24 ? 11 : 12;
    // Remeasured with plain SAD because s.bcost comes from the full-pel metric, and the list is
    // compared by SAD.
    int sad_best = pf.sad[i_pixel](fenc, ENC_STRIDE, s.ref(s.bmx, s.bmy), s.stride) + s.mv_cost(s.bmx, s.bmy);
    for (int y = w.min_y; y <= w.max_y; y++) {
        const int cy = s.cost_y[4 * y];
        if (sad_best <= cy)
            continue;
        // Within the row the best is held without the vertical cost, as in the plain variant, and
        // is restored at the end of the row. The skip above comes before the subtraction, so the
        // two stay balanced.
        sad_best -= cy;
        const int n = pf.ads[i_pixel](dc, sums + (ptrdiff_t)y * s.stride + w.min_x, delta, cost_row, mvs,
                                      w.width, ads_thresh(sad_best * 17 / 16));
        const uint8_t *row = s.ref(w.min_x, y);
        int sc[3];
        auto keep = [&](int off, int sad) {
            const int c = sad + cost_fpel[w.min_x + off];
            // The tolerance is applied to the best before this candidate lowers it. Entries listed
            // early may thus lie well above the final best, which is why the list is pruned again
            // after the last row.
            if (c < (sad_best * t) >> 3) {
                sad_best = std::min(sad_best, c);
                list[n_list++] = {c + cy, (int16_t)(w.min_x + off), (int16_t)y};
            }
        };
        int i = 0;
        for (; i < n - 2; i += 3) {
            pf.sad_x3[i_pixel](fenc, row + mvs[i], row + mvs[i + 1], row + mvs[i + 2], s.stride, sc);
            for (int j = 0; j < 3; j++)
                keep(mvs[i + j], sc[j]);
        }
        for (; i < n; i++)
            keep(mvs[i], pf.sad[i_pixel](fenc, ENC_STRIDE, row + mvs[i], s.stride));
        sad_best += cy;
    }

    const int limit = range / 2;
    // At a range of 16 the limit is 8, and pruning starts with more than 16 entries. Survivors are
    // moved forward in place, which is sound because k never passes i, and their order is kept.
    if (n_list > 2 * limit) {
        const int thresh = (sad_best * (t + 8)) >> 4;
        int k = 0;
        for (int i = 0; i < n_list; i++)
            if (list[i].cost <= thresh)
                list[k++] = list[i];
        n_list = k;
    }
    if (n_list > limit) {
        // A selection sort that stops after the first limit places: only the cheapest entries are
        // needed, not a fully sorted list.
        for (int i = 0; i < limit; i++) {
            int best = i;
            for (int j = i + 1; j < n_list; j++)
                if (list[j].cost < list[best].cost)
                    best = j;
            std::swap(list[i], list[best]);
        }
        n_list = limit;
    }
    // Here the full-pel metric decides, in competition with the position the search started from.
    for (int i = 0; i < n_list; i++)
        s.try1(list[i].x, list[i].y);
}

// Quarter-pel luma block at (mx, my) through get_ref; *stride in: the pitch of dst.
uint8_t *luma_block(ovix_encoder *h, ovix_me *m, uint8_t *dst, int *stride, int mx, int my, int w, int bh) {
    return h->mc_ops.get_ref(dst, stride, m->p_fref, m->i_stride[0], mx, my, w, bh);
}

// The sub-pel refinement's best vector and cost, and the mode-metric measure of a vector.
struct subpel_search {
    ovix_encoder *h;
    ovix_me *m;
    int w, bh;
    bool b_chroma;
    const int16_t *cost_x, *cost_y;
    int bmx, bmy, bcost;
    alignas(16) uint8_t pix[16 * 16];
    alignas(16) uint8_t pix_c[8 * 8];

    int mv_cost(int mx, int my) const { return cost_x[mx] + cost_y[my]; }
    // Luma, then U and V only while the sum still beats the best.
    bool try_mode(int mx, int my, int *p_dir = nullptr, int dir = 0) {
        const ovix_pixel_ops &pf = h->pixel_ops;
        // Passed in as the pitch of pix and by pointer, so the block must be read through src and
        // stride afterwards, not through pix and 16.
        int stride = 16;
        const uint8_t *src = luma_block(h, m, pix, &stride, mx, my, w, bh);
        int cost = pf.mode_cmp[m->i_pixel](m->p_fenc[0], ENC_STRIDE, src, stride) + mv_cost(mx, my);
        for (int c = 1; c <= 2 && b_chroma && cost < bcost; c++) {
            h->mc_ops.mc_chroma(pix_c, 8, m->p_fref[3 + c], m->i_stride[1], mx, my, w / 2, bh / 2);
            // Three sizes further on is the block with both sides halved, so 16x16 luma uses the
            // 8x8 metric for chroma. This holds down to 8x8 luma, which is why b_chroma is off for
            // smaller partitions.
            cost += pf.mode_cmp[m->i_pixel + 3](m->p_fenc[c], ENC_STRIDE, pix_c, 8);
        }
        if (cost >= bcost)
            return false;
        bcost = cost;
        bmx = mx;
        bmy = my;
        if (p_dir)
            *p_dir = dir;
        return true;
    }
    // Raises the best to COST_MAX so that try_mode can accept the current vector again. Needed
    // whenever the metric changes or the vector has been clamped, as the stored cost no longer
    // belongs to it.
    void remeasure() {
        bcost = COST_MAX;
        try_mode(bmx, bmy);
    }
};

// Half-pel steps with the full-pel metric, then quarter-pel steps with the mode metric, starting
// from m->mv and m->cost. With b_refine_qpel 0, as in the search, the best is remeasured between
// the two; with 1 the incoming cost is carried straight through. The final vector is held to the
// lower vertical limit.
void refine_subpel(ovix_encoder *h, ovix_me *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                   int b_refine_qpel) {
    const ovix_mb_state *mb = &h->mb;
    const ovix_pixel_ops &pf = h->pixel_ops;
    subpel_search s;
    s.h = h;
    s.m = m;
    s.w = ovix_pixel_size[m->i_pixel].w;
    s.bh = ovix_pixel_size[m->i_pixel].h;
    s.b_chroma = mb->b_chroma_me && m->i_pixel <= BLOCK_8x8;
    // Displaced by the prediction, so the tables can be indexed with the vector itself: with a
    // prediction of 6, component 10 reads entry 4 of p_cost_mv.
    s.cost_x = m->p_cost_mv - m->mvp[0];
    s.cost_y = m->p_cost_mv - m->mvp[1];
    s.bmx = m->mv[0];
    s.bmy = m->mv[1];
    s.bcost = m->cost;

    // From level 3 on, the search has already scored the unrounded prediction, so it is tried here
    // only at the lower levels.
    if (hpel_iters && mb->i_subpel_refine < 3) {
        const int mx = std::clamp((int)m->mvp[0], mb->mv_min_spel[0], mb->mv_max_spel[0]);
        const int my = std::clamp((int)m->mvp[1], mb->mv_min_spel[1], mb->mv_max_spel[1]);
        if (mx != s.bmx || my != s.bmy) {
            int stride = 16;
            const uint8_t *src = luma_block(h, m, s.pix, &stride, mx, my, s.w, s.bh);
            const int cost =
                pf.fullpel_cmp[m->i_pixel](m->p_fenc[0], ENC_STRIDE, src, stride) + s.mv_cost(mx, my);
            if (cost < s.bcost) {
                s.bcost = cost;
                s.bmx = mx;
                s.bmy = my;
            }
        }
    }

    // With frame threads the reference rows below the vertical limit may still be being written: no
    // candidate past it is measured. With one thread they are final (padding at worst), and only
    // the result is held to the limit.
    const int my_max = h->param.i_threads > 1 ? mb->mv_max_spel[1] : INT_MAX;
    // Pitch 32 has room for the 20 columns of a 16-wide block plus 4, and 18 rows for the 17 of a
    // 16-high block plus one.
    alignas(16) uint8_t buf0[32 * 18];
    alignas(16) uint8_t buf1[32 * 18];
    for (int i = 0; i < hpel_iters; i++) {
        const int ox = s.bmx, oy = s.bmy;
        int stride = 32;
        const bool b_down = oy + 2 <= my_max;
        // One fetch serves two candidates: half a pel up and half a pel down lie one whole row
        // apart, so a block one row taller holds both. The left and right candidates share the
        // second fetch in the same way, one column apart.
        const uint8_t *src0 = luma_block(h, m, buf0, &stride, ox, oy - 2, s.w, s.bh + b_down);
        const uint8_t *src2 = luma_block(h, m, buf1, &stride, ox - 2, oy, s.w + 4, s.bh);
        int sc[4];
        if (b_down) {
            pf.fullpel_cmp_x4[m->i_pixel](m->p_fenc[0], src0, src0 + stride, src2, src2 + 1, stride, sc);
        } else {
            const ovix_pixel_cmp_fn cmp = pf.fullpel_cmp[m->i_pixel];
            sc[0] = cmp(m->p_fenc[0], ENC_STRIDE, src0, stride);
            // The step down is not measured past the limit; COST_MAX keeps it from winning.
            sc[1] = COST_MAX;
            sc[2] = cmp(m->p_fenc[0], ENC_STRIDE, src2, stride);
            sc[3] = cmp(m->p_fenc[0], ENC_STRIDE, src2 + 1, stride);
        }
        const int cand[4][2] = {{ox, oy - 2}, {ox, oy + 2}, {ox - 2, oy}, {ox + 2, oy}};
        for (int k = 0; k < 4; k++) {
            const int cost = sc[k] + s.mv_cost(cand[k][0], cand[k][1]);
            if (cost < s.bcost) {
                s.bcost = cost;
                s.bmx = cand[k][0];
                s.bmy = cand[k][1];
            }
        }
        if (s.bmx == ox && s.bmy == oy)
            break;
    }

    if (!b_refine_qpel) {
        // Clamped first, so that the new cost belongs to the vector that goes on. The half-pel
        // costs came from another metric and must not be compared with those of the quarter-pel
        // steps.
        s.bmy = std::min(s.bmy, mb->mv_max_spel[1]);
        s.remeasure();
    }

    if (p_halfpel_thresh) {
        // Gives up on this vector when its cost is above about 8/7 of the lowest one recorded in
        // the caller's threshold. With 700 recorded, 800 goes on (5600 >> 3 = 700) and 808 stops
        // (5656 >> 3 = 707).
        if ((s.bcost * 7) >> 3 > *p_halfpel_thresh) {
            m->cost = s.bcost;
            m->mv[0] = (int16_t)s.bmx;
            m->mv[1] = (int16_t)s.bmy;
            return;
        }
        if (s.bcost < *p_halfpel_thresh)
            *p_halfpel_thresh = s.bcost;
    }

    // Direction of the last move. Up and down are 0 and 1, left and right 2 and 3, so d ^ 1 is the
    // opposite one: inside the search the step back to the previous centre is skipped. With -1
    // nothing matches and the first pass tries all four.
    int od = -1;
    for (int i = 0; i < qpel_iters; i++) {
        const int ox = s.bmx, oy = s.bmy;
        const int cand[4][2] = {{ox, oy - 1}, {ox, oy + 1}, {ox - 1, oy}, {ox + 1, oy}};
        int bdir = od;
        for (int d = 0; d < 4; d++)
            if ((b_refine_qpel || (d ^ 1) != od) && cand[d][1] <= my_max)
                s.try_mode(cand[d][0], cand[d][1], &bdir, d);
        if (s.bmx == ox && s.bmy == oy)
            break;
        od = bdir;
    }

    if (s.bmy > mb->mv_max_spel[1]) {
        s.bmy = mb->mv_max_spel[1];
        s.remeasure();
    }

    m->cost = s.bcost;
    m->mv[0] = (int16_t)s.bmx;
    m->mv[1] = (int16_t)s.bmy;
    m->cost_mv = s.mv_cost(s.bmx, s.bmy);
}

}  // namespace

// Finds the best vector for one block in one reference: picks a start among the prediction, the
// candidates and zero, runs the chosen full-pel method, compares with the best unrounded candidate
// and refines below full pel. The vector goes to m->mv, its costs to m->cost and m->cost_mv.
void ovix_me_search_ref(ovix_encoder *h, ovix_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh) {
    ovix_mb_state *mb = &h->mb;
    const int bw = ovix_pixel_size[m->i_pixel].w, bh = ovix_pixel_size[m->i_pixel].h;
    int range = h->param.analyse.i_me_range;

    fpel_search s;
    s.pf = &h->pixel_ops;
    s.i_pixel = m->i_pixel;
    s.fenc = m->p_fenc[0];
    s.fref = m->p_fref[0];
    s.stride = m->i_stride[0];
    s.cost_x = m->p_cost_mv - m->mvp[0];
    s.cost_y = m->p_cost_mv - m->mvp[1];
    s.x_min = mb->mv_min_fpel[0];
    s.x_max = mb->mv_max_fpel[0];
    s.y_min = mb->mv_min_fpel[1];
    s.y_max = mb->mv_max_fpel[1];
    // Every position tried lies at most a few pels beyond the window and every sub-pel candidate a
    // few pels beyond the sub-pel range, whatever the search range: with the window this far inside
    // the table, the vector-cost lookups stay inside it.
    assert(abs(4 * s.x_min - m->mvp[0]) < COST_MV_REACH - 256 &&
           abs(4 * s.x_max - m->mvp[0]) < COST_MV_REACH - 256 &&
           abs(4 * s.y_min - m->mvp[1]) < COST_MV_REACH - 256 &&
           abs(4 * s.y_max - m->mvp[1]) < COST_MV_REACH - 256);

    const int start_x = std::clamp((int)m->mvp[0], 4 * s.x_min, 4 * s.x_max);
    const int start_y = std::clamp((int)m->mvp[1], 4 * s.y_min, 4 * s.y_max);
    // Rounds to the nearest full pel, halves upwards: 5 becomes 1 and 6 becomes 2.
    const int px = (start_x + 2) >> 2, py = (start_y + 2) >> 2;

    int pred_cost = COST_MAX, pred_x = 0, pred_y = 0;
    if (mb->i_subpel_refine >= 3) {
        alignas(16) uint8_t pix[16 * 16];
        auto score = [&](int mx, int my) {
            int stride = 16;
            const uint8_t *src = luma_block(h, m, pix, &stride, mx, my, bw, bh);
            const int c =
                s.pf->fullpel_cmp[s.i_pixel](s.fenc, ENC_STRIDE, src, stride) + s.cost_x[mx] + s.cost_y[my];
            if (c < pred_cost) {
                pred_cost = c;
                pred_x = mx;
                pred_y = my;
            }
        };
        score(start_x, start_y);
        for (int i = 0; i < i_mvc; i++) {
            const int mx = mvc[i][0], my = mvc[i][1];
            // Zero gets its own try below and the start has just been scored. The test looks at
            // the candidate before clamping.
            if ((!mx && !my) || (mx == start_x && my == start_y))
                continue;
            score(std::clamp(mx, 4 * s.x_min, 4 * s.x_max), std::clamp(my, 4 * s.y_min, 4 * s.y_max));
        }
        // The full-pel search starts from the rounded winner with a cost of its own. pred_cost
        // keeps the unrounded one, so that it can still win after the search.
        s.bmx = (pred_x + 2) >> 2;
        s.bmy = (pred_y + 2) >> 2;
        s.bcost = std::min(s.cost(s.bmx, s.bmy), COST_MAX);
    } else {
        s.bmx = px;
        s.bmy = py;
        // The rounded prediction enters without its vector cost, which favours it over the other
        // positions. If it is still the best after the search, the cost is added back.
        s.bcost = s.cost(px, py) - s.mv_cost(px, py);
        for (int i = 0; i < i_mvc; i++) {
            const int x = (mvc[i][0] + 2) >> 2, y = (mvc[i][1] + 2) >> 2;
            if ((!x && !y) || (x == s.bmx && y == s.bmy))
                continue;
            s.try1(std::clamp(x, s.x_min, s.x_max), std::clamp(y, s.y_min, s.y_max));
        }
    }
    s.try1(0, 0);

    switch (mb->i_me_method) {
        case OVIX_ME_DIA:
            diamond(s, range);
            break;
        case OVIX_ME_HEX:
            hexagon(s, range);
            break;
        case OVIX_ME_UMH:
            umh(s, m, mvc, i_mvc, px, py, range);
            break;
        case OVIX_ME_ESA:
        case OVIX_ME_TESA:
            exhaustive(h, s, m, range, mb->i_me_method == OVIX_ME_TESA);
            break;
        default:
            break;
    }

    // The search moves in whole pels and may miss a good quarter-pel candidate; this takes it back
    // if it is strictly cheaper than the full-pel result.
    if (pred_cost < s.bcost) {
        m->mv[0] = (int16_t)pred_x;
        m->mv[1] = (int16_t)pred_y;
        m->cost = pred_cost;
    } else {
        m->mv[0] = (int16_t)(4 * s.bmx);
        m->mv[1] = (int16_t)(4 * s.bmy);
        m->cost = s.bcost;
    }
    m->cost_mv = s.cost_x[m->mv[0]] + s.cost_y[m->mv[1]];
    if (s.bmx == px && s.bmy == py && mb->i_subpel_refine < 3)
        m->cost += m->cost_mv;

    if (mb->i_subpel_refine >= 2) {
        const int *it = subpel_iterations[mb->i_subpel_refine];
        // The third and fourth columns are the iterations meant for use inside the search;
        // ovix_me_refine_qpel takes the first two.
        refine_subpel(h, m, it[2], it[3], p_halfpel_thresh, 0);
    } else if (m->mv[1] > mb->mv_max_spel[1]) {
        // No sub-pel step runs at these levels, so the vertical limit that refine_subpel would
        // apply is applied here.
        m->mv[1] = (int16_t)mb->mv_max_spel[1];
    }
}

void ovix_me_refine_qpel(ovix_encoder *h, ovix_me *m) {
    const int *it = subpel_iterations[h->mb.i_subpel_refine];
    // Candidates in refine_subpel are costed by distortion and vector only, so the reference cost
    // has to leave m->cost before it is compared with them.
    if (m->i_pixel <= BLOCK_8x8 && h->sh.i_type == SLICE_TYPE_P)
        m->cost -= m->i_ref_cost;
    refine_subpel(h, m, it[0], it[1], nullptr, 1);
}

// Refines a list-0 vector by true rate-distortion cost, with SATD as a filter to keep the
// expensive calls few. Each trial vector is written into the vector cache, where the cost function
// finds it, so the cache holds the last trial until the loop at the end stores the winner.
void ovix_me_refine_qpel_rd(ovix_encoder *h, ovix_me *m, int i_lambda2, int i8) {
    ovix_mb_state *mb = &h->mb;
    const ovix_pixel_ops &pf = h->pixel_ops;
    const int bw = ovix_pixel_size[m->i_pixel].w, bh = ovix_pixel_size[m->i_pixel].h;
    int16_t *cell0 = mb->cache.mv[0][ovix_scan8[4 * i8]];
    // A cell is two int16, so 4 is two cells to the right and 32 is two rows of eight cells down:
    // the first cell of the partition's other 8x8 quarter.
    int16_t *cell1 = cell0 + pixel_mv_offs[m->i_pixel];
    int bmx = m->mv[0], bmy = m->mv[1];
    int bcost = m->i_pixel == BLOCK_16x16 ? m->cost : COST_MAX;
    // Partitions refined earlier have written their final vectors to the cache, so the prediction
    // for a later one is computed afresh.
    if (m->i_pixel != BLOCK_16x16 && i8)
        ovix_mb_predict_mv(h, 0, 4 * i8, bw / 4, m->mvp);
    const int qx = m->mvp[0], qy = m->mvp[1];
    const int16_t *cost_x = m->p_cost_mv - qx, *cost_y = m->p_cost_mv - qy;

    alignas(16) uint8_t pix[16 * 16];
    unsigned bsatd = UINT_MAX;
    auto satd = [&](int mx, int my) {
        int stride = 16;
        const uint8_t *src = luma_block(h, m, pix, &stride, mx, my, bw, bh);
        const int c =
            pf.mode_cmp[m->i_pixel](m->p_fenc[0], ENC_STRIDE, src, stride) + cost_x[mx] + cost_y[my];
        // The lowest value over all groups so far, not just the current one, so the filter
        // tightens as the search goes on.
        bsatd = std::min(bsatd, (unsigned)c);
        return (unsigned)c;
    };
    auto rd = [&](int mx, int my) {
        cell0[0] = cell1[0] = (int16_t)mx;
        cell0[1] = cell1[1] = (int16_t)my;
        return ovix_rd_cost_part(h, i_lambda2, i8, m->i_pixel);
    };
    // A group of candidates around (ox, oy): SATD costs first, then the RD cost of each that comes
    // within 17/16 of the lowest SATD cost; the index of the last one that improved, or -1.
    auto group = [&](int ox, int oy, const int(*d)[2], int n) {
        unsigned sc[8];
        // The whole group is measured first, so the threshold already reflects its best member
        // before any rate-distortion call. With a lowest SATD cost of 1600, candidates up to 1700
        // go on.
        for (int k = 0; k < n; k++)
            sc[k] = satd(ox + d[k][0], oy + d[k][1]);
        const unsigned thresh = (bsatd * 17) >> 4;
        int last = -1;
        for (int k = 0; k < n; k++) {
            if (sc[k] > thresh)
                continue;
            const int c = rd(ox + d[k][0], oy + d[k][1]);
            if (c < bcost) {
                bcost = c;
                bmx = ox + d[k][0];
                bmy = oy + d[k][1];
                last = k;
            }
        }
        return last;
    };

    // Called for its effect on bsatd: without a first value the threshold of the next group would
    // not take the starting vector into account.
    satd(bmx, bmy);
    bcost = std::min(bcost, rd(bmx, bmy));
    if ((qx != bmx || qy != bmy) && qx >= mb->mv_min_spel[0] && qx <= mb->mv_max_spel[0] &&
        qy >= mb->mv_min_spel[1] && qy <= mb->mv_max_spel[1]) {
        const int zero[1][2] = {{0, 0}};
        group(qx, qy, zero, 1);
    }
    // Rows 1 to 6 are directions 0 to 5, so the returned index is the direction itself. The
    // offsets count quarter pels here.
    int dir = group(bmx, bmy, hex2 + 1, 6);
    for (int i = 0; i < 9 && dir >= 0; i++) {
        if (bmy > mb->mv_max_spel[1] - 2 || bmy < mb->mv_min_spel[1] - 2)
            break;
        const int e = mod6m1[dir + 1];
        const int k = group(bmx, bmy, hex2 + e, 3);
        if (k < 0)
            break;
        dir = e - 1 + k;
    }
    // Closes the gaps the hexagon leaves around its centre, direct neighbours before diagonals.
    group(bmx, bmy, square1, 8);

    bmy = std::clamp(bmy, mb->mv_min_spel[1], mb->mv_max_spel[1]);
    m->cost = bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    // Fills every 4x4 cell of the partition: the trials touched just two of them and may have left
    // a losing vector there. The differences are taken from the prediction used for the costs.
    const int x8 = block_idx_x[4 * i8], y8 = block_idx_y[4 * i8];
    for (int y = 0; y < bh / 4; y++)
        for (int x = 0; x < bw / 4; x++) {
            const int c = ovix_scan8[0] + x8 + x + 8 * (y8 + y);
            mb->cache.mv[0][c][0] = (int16_t)bmx;
            mb->cache.mv[0][c][1] = (int16_t)bmy;
            mb->cache.mvd[0][c][0] = (int16_t)(bmx - qx);
            mb->cache.mvd[0][c][1] = (int16_t)(bmy - qy);
        }
}

// Allocates the buffers of the exhaustive searches. Without integral sums they cannot run, so the
// pointers stay null and the call succeeds. On failure it returns -1, and whichever pointer was
// obtained stays in mb for ovix_me_scratch_end.
int ovix_me_scratch_init(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    mb->esa_mvs = nullptr;
    mb->tesa_list = nullptr;
    mb->i_esa_width_max = 0;
    mb->i_tesa_list_max = 0;
    if (!h->stream->frames.b_have_integral)
        return 0;
    // A window never reaches beyond the sub-pel range, which is the picture plus 24 pixels on each
    // side and at most twice the vector range across; a row is rounded up to 4 and the candidate
    // filters write up to one step past what they list.
    const int i_mv_range = h->param.analyse.i_mv_range;
    // For a picture 120 macroblocks wide and a vector range of 512 this is min(1968, 1024) + 4 =
    // 1028. The rows get one more because both ends of the window are searched.
    const int w = std::min(16 * h->sps->i_mb_width + 48, 2 * i_mv_range) + 4;
    const int rows = std::min(16 * h->sps->i_mb_height + 48, 2 * i_mv_range) + 1;
    mb->i_esa_width_max = w;
    // The 16 extra entries take what the filters write past the end of their list.
    mb->esa_mvs = (int16_t *)ovix_malloc((w + 16) * (int)sizeof(int16_t));
    mb->i_tesa_list_max = w * rows;
    mb->tesa_list = (uint8_t *)ovix_malloc(w * rows * (int)sizeof(tesa_entry));
    if (!mb->esa_mvs || !mb->tesa_list) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    return 0;
}

void ovix_me_scratch_end(ovix_encoder *h) {
    ovix_free(h->mb.esa_mvs);
    ovix_free(h->mb.tesa_list);
    h->mb.esa_mvs = nullptr;
    h->mb.tesa_list = nullptr;
}
