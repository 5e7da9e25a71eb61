/*
 * Picks the levels that minimise weighted squared error plus lambda times estimated CABAC bits.
 * The two entry points only select tables for their block size and QP; a shared dynamic programme
 * does the rest. It walks the scan downwards from the highest coefficient worth coding, the order
 * in which CABAC codes levels, and keeps the cheapest path for each of eight context nodes. Paths
 * share their tails in a linked tree, from which the winner overwrites the coefficients. The
 * encoder's CABAC states are read but not changed.
 */
#include "encoder/trellis.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "encoder/cabac.h"
#include "encoder/cost.h"

namespace {

// Marks a node that no path has reached. Real scores must stay below it, since a candidate is
// stored only if its score is smaller.
constexpr uint64_t kEmpty = UINT64_C(1) << 50;

// Cheapest path ending in one level-context state. Node 0 means no nonzero level chosen yet; the
// states are the path's own, adapted by its earlier levels.
struct trellis_node {
    uint64_t score;
    int level_idx;  // into the level tree
    uint8_t cabac_state[10];
};

// A path's levels, lowest scan position first: (level, next) pairs; entry 0 is an endless chain of
// zeros. Each coefficient adds at most 16 entries.
struct level_entry {
    uint16_t abs_level;
    uint16_t next;
};

int quant_trellis_cabac(ovix_encoder *h, int16_t *dct, const uint16_t *quant_mf, const int32_t *unquant_mf,
                        const int32_t *weight, const uint8_t *scan, int i_cat, int i_lambda2, int b_ac,
                        int i_coefs) {
    int i_last = -1;
    // The unsigned compare tests both signs at once: products from -32767 to 32768 count as zero,
    // while -40000 becomes -7233 and wraps to a huge value.
    for (int i = i_coefs - 1; i >= b_ac; i--)
        if ((uint32_t)(dct[scan[i]] * quant_mf[scan[i]] + 32767) > 65535) {
            i_last = i;
            break;
        }
    if (i_last < 0) {
        memset(dct, 0, i_coefs * sizeof(*dct));
        return 0;
    }

    int abs_coefs[64];
    int8_t signs[64];
    for (int i = b_ac; i <= i_last; i++) {
        const int c = dct[scan[i]];
        abs_coefs[i] = abs(c);
        signs[i] = c < 0 ? -1 : 1;
    }

    const int b_field = h->mb.b_interlaced;
    const uint8_t *state = h->cabac.state;
    const int i_ctx_level = coeff_abs_level_m1_offset[i_cat];
    trellis_node nodes[2][8];
    trellis_node *cur = nodes[0], *prev = nodes[1];
    for (int j = 0; j < 8; j++)
        cur[j].score = kEmpty;
    cur[0].score = 0;
    cur[0].level_idx = 0;
    memcpy(cur[0].cabac_state, state + i_ctx_level, sizeof(cur[0].cabac_state));

    level_entry tree[64 * 16 + 1];
    tree[0] = {0, 0};
    int i_tree = 1;

    const int i_ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int i_ctx_last = last_coeff_flag_offset[b_field][i_cat];
    auto sig_state = [&](int i) {
        return state[i_ctx_sig + (i_coefs == 64 ? significant_coeff_flag_offset_8x8[b_field][i] : i)];
    };
    auto last_state = [&](int i) {
        return state[i_ctx_last + (i_coefs == 64 ? last_coeff_flag_offset_8x8[i] : i)];
    };

    for (int i = i_last; i >= b_ac; i--) {
        const int q = (int)(((int64_t)abs_coefs[i] * quant_mf[scan[i]] + 32768) >> 16);
        // Zero is the only choice here, so no path changes node and the update works in place. The
        // distortion is equal for all paths and is left out.
        if (!q) {
            // Beyond the last coded level (node 0) nothing is coded for it.
            const uint64_t cost = ((uint64_t)ovix_cabac_entropy[sig_state(i)][0] * i_lambda2) >> 4;
            for (int j = 1; j < 8; j++) {
                if (cur[j].score == kEmpty)
                    continue;
                tree[i_tree] = {0, (uint16_t)cur[j].level_idx};
                cur[j].level_idx = i_tree++;
                cur[j].score += cost;
            }
            continue;
        }

        std::swap(cur, prev);
        for (int j = 0; j < 8; j++)
            cur[j].score = kEmpty;
        int cost_sig[2] = {0, 0}, cost_last[2] = {0, 0};
        // The block's final position has no significance or last flag, so both costs stay 0 there.
        if (i < i_coefs - 1) {
            for (int b = 0; b < 2; b++) {
                cost_sig[b] = ovix_cabac_entropy[sig_state(i)][b];
                cost_last[b] = ovix_cabac_entropy[last_state(i)][b];
            }
        }
        for (int i_level = q; i_level >= q - 1; i_level--) {
            // With a factor of 2560, level 3 rebuilds to (7680 + 128) >> 8 = 30, so a coefficient
            // of 33 gives d = 3.
            const int64_t d = abs_coefs[i] - (((int64_t)unquant_mf[scan[i]] * i_level + 128) >> 8);
            const uint64_t ssd = (uint64_t)(d * d) * (uint64_t)weight[i];
            for (int j = 0; j < 8; j++) {
                if (prev[j].score == kEmpty)
                    continue;
                trellis_node n = prev[j];
                int ctx = j;
                if (i_level > 0 || ctx > 0) {
                    int bits = cost_sig[i_level != 0];
                    if (i_level > 0) {
                        const int p = std::min(i_level - 1, 14);
                        // Leaving node 0 makes this the highest nonzero level, so its last flag is
                        // costed as 1.
                        bits += cost_last[ctx == 0];
                        uint8_t &s1 = n.cabac_state[coeff_abs_level1_ctx[ctx]];
                        bits += ovix_cabac_entropy[s1][p > 0];
                        s1 = ovix_cabac_transition[s1][p > 0];
                        if (p > 0) {
                            uint8_t &s2 = n.cabac_state[coeff_abs_levelgt1_ctx[ctx]];
                            bits += ovix_cabac_prefix_size[p][s2];
                            s2 = ovix_cabac_prefix_transition[p][s2];
                            // The prefix stops at 14, so level 17 adds a suffix for 2; 256 units
                            // make one bit.
                            if (i_level >= 15)
                                bits += 256 * cabac_ue_length(0, i_level - 15);
                            ctx = coeff_abs_level_transition[1][ctx];
                        } else {
                            bits += 256;
                            ctx = coeff_abs_level_transition[0][ctx];
                        }
                    }
                    n.score += ((uint64_t)bits * (uint64_t)i_lambda2) >> 4;
                }
                n.score += ssd;
                // On a tie the earlier candidate stays, which favours q over q - 1.
                if (n.score < cur[ctx].score) {
                    tree[i_tree] = {(uint16_t)i_level, (uint16_t)n.level_idx};
                    n.level_idx = i_tree++;
                    cur[ctx] = n;
                }
            }
        }
    }

    int best = 0;
    for (int j = 1; j < 8; j++)
        if (cur[j].score < cur[best].score)
            best = j;
    int idx = cur[best].level_idx;
    int b_nonzero = 0;
    // The search ran downwards, so the chain starts at the lowest position. Node 0 gets no entry
    // where q is 0, but its chain holds only zeros, so the shorter length does not matter.
    for (int i = b_ac; i < i_coefs; i++) {
        const int l = i <= i_last ? tree[idx].abs_level * signs[i] : 0;
        dct[scan[i]] = (int16_t)l;
        b_nonzero |= l;
        idx = tree[idx].next;
    }
    return b_nonzero != 0;
}

}  // namespace

// Only the AC category starts at scan position 1. Weights are indexed by scan position, quantiser
// tables by transform position.
int ovix_quant_4x4_trellis(ovix_encoder *h, int16_t *dct, int i_list, int i_qp, int i_cat, int b_intra) {
    const int b_field = h->mb.b_interlaced;
    return quant_trellis_cabac(h, dct, h->quant_mf[i_list] + i_qp * 16, h->unquant_mf[i_list] + i_qp * 16,
                               ovix_dct4_weight2_zigzag[b_field], ovix_zigzag_scan4[b_field], i_cat,
                               lambda2_tab[b_intra][i_qp], i_cat == RESIDUAL_LUMA_AC, 16);
}

int ovix_quant_8x8_trellis(ovix_encoder *h, int16_t *dct, int k, int i_qp, int b_intra) {
    const int b_field = h->mb.b_interlaced;
    return quant_trellis_cabac(h, dct, h->quant_mf[CQM_8IY + k] + i_qp * 64,
                               h->unquant_mf[CQM_8IY + k] + i_qp * 64, ovix_dct8_weight2_zigzag[b_field],
                               ovix_zigzag_scan8[b_field], RESIDUAL_LUMA_8x8, lambda2_tab[b_intra][i_qp], 0,
                               64);
}
