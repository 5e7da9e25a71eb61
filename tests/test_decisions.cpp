// Mode decisions against their own definitions, on whole encodes of the clips. The link wraps the
// analysis entry points (tests/CMakeLists.txt) and sees every macroblock's decision with what the
// analysis evaluated for it; the library itself carries nothing for this.
// - Rate-distortion decision (subme 6 and up): the chosen decision's measured cost is no larger
//   than that of any other decision the analysis measured for the macroblock.
// - P analysis without it: the sub-partition of each 8x8 block is the cheapest evaluated one, the
//   8x8 total is the sum of its blocks, and the partition is the cheapest evaluated one.
// - B analysis: the bi-prediction costs are the costs of the bi-predicted blocks, weighted by the
//   frames' distances (H.264 8.4.2.3.2) under weighted bi-prediction; each 8x8 block takes the
//   cheapest of list 0, list 1, bi and direct; a 16x8 or 8x16 half is bi-predicted only when its
//   bi cost with the lambda penalty is lower than either list's; the totals add up.
// - Levels: two consecutive macroblocks of a slice carry no more motion vectors than the level's
//   table allows (MaxMvsPer2Mb), counted from each coded macroblock's partitions and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/mc.h"
#include "common/pixel.h"
#include "encoder/analyse.h"
#include "ovix.h"
#include "tests/data.h"
#include "tests/support/clip.h"
#include "tests/support/stream.h"

// The real entry points and their wrappers (linked with --wrap).
extern "C" {
void __real__Z23ovix_macroblock_analyseP12ovix_encoder(ovix_encoder *h);
int __real__Z15ovix_rd_cost_mbP12ovix_encoderi(ovix_encoder *h, int i_lambda2);
bool __real__Z17ovix_mb_analyse_pP12ovix_encoderP16ovix_mb_analysis(ovix_encoder *h, ovix_mb_analysis *a);
bool __real__Z17ovix_mb_analyse_bP12ovix_encoderP16ovix_mb_analysis(ovix_encoder *h, ovix_mb_analysis *a);
void __real__Z26ovix_macroblock_cache_saveP12ovix_encoder(ovix_encoder *h);
}

namespace {

const auto *const files_needed = test_data::require(
    {{"foreman_352x288_30f.yuv", 0, 0}, {"people_320x192_9f.yuv", 0, 0}, {"level_limits.txt", 16, 10}});

// A decision as the rate-distortion measurement sees it: type, partition, sub-partitions where the
// type has them, transform size for inter types.
struct decision {
    int type = -1, partition = -1, sub[4] = {-1, -1, -1, -1}, t8x8 = -1;

    bool operator<(const decision &o) const {
        return std::tie(type, partition, sub[0], sub[1], sub[2], sub[3], t8x8) <
               std::tie(o.type, o.partition, o.sub[0], o.sub[1], o.sub[2], o.sub[3], o.t8x8);
    }
    bool operator==(const decision &o) const { return !(*this < o) && !(o < *this); }
};

decision decision_of(const ovix_mb_state &mb) {
    decision d;
    d.type = mb.i_type;
    if (mb.i_type <= I_PCM)
        return d;
    d.partition = mb.i_partition;
    if (mb.i_type == P_8x8 || mb.i_type == B_8x8)
        std::copy(mb.i_sub_partition, mb.i_sub_partition + 4, d.sub);
    d.t8x8 = mb.b_transform_8x8;
    return d;
}

std::string describe(const decision &d) {
    std::ostringstream s;
    s << "type " << d.type;
    if (d.partition >= 0)
        s << " partition " << d.partition;
    if (d.sub[0] >= 0)
        s << " sub " << d.sub[0] << "," << d.sub[1] << "," << d.sub[2] << "," << d.sub[3];
    if (d.t8x8 >= 0)
        s << " 8x8dct " << d.t8x8;
    return s.str();
}

// The checks a test asks for.
enum { CHECK_RD = 1, CHECK_P = 2, CHECK_B = 4, CHECK_MVS = 8 };

// What the wrappers saw over one encode.
struct probe {
    int checks = 0;                                  // none outside an encode of a test
    std::vector<std::pair<decision, int>> measured;  // of the macroblock being analysed
    std::vector<std::string> faults;                 // the first few, with the count below
    int n_faults = 0;
    // How much each check saw, so that a test knows it had something to check.
    int rd_checked = 0, rd_contested = 0, rd_unmeasured = 0;
    int p_subs = 0, p_split = 0, p_partitions = 0;
    int b16x16 = 0, b8x8_blocks = 0, b8x8_bi = 0, b8x8_direct = 0, b_halves = 0, b_halves_bi = 0;
    int b_weighted = 0;
    // The level's motion vectors per two consecutive macroblocks (0: no limit), those of the
    // macroblock coded last in the slice, and the pairs seen: all, and those above 12 vectors.
    int mvs_limit = 0, mvs_prev = 0;
    int mvs_pairs = 0, mvs_pairs_above12 = 0, mvs_most = 0;

    void fault(const ovix_encoder *h, const std::string &what) {
        if (++n_faults <= 8)
            faults.push_back("poc " + std::to_string(h->fdec->i_poc) + " mb " +
                             std::to_string(h->mb.i_mb_xy) + ": " + what);
    }
};
probe g_probe;

// Bits of reference i_ref of list l as the slice header's active counts code it.
int ref_bits(const ovix_encoder *h, int l, int i_ref) {
    const int n = l ? h->sh.i_num_ref_idx_l1_active : h->sh.i_num_ref_idx_l0_active;
    if (n == 1)
        return 0;
    if (n == 2)
        return 1;
    int lead = 0;
    while ((i_ref + 1) >> (lead + 1))
        lead++;
    return 2 * lead + 1;
}

// The implicit weights of H.264 8.4.2.3.2 for references (r0, r1), list 0's first; 32 and 32
// without weighted bi-prediction.
std::pair<int, int> implicit_weights(const ovix_encoder *h, int r0, int r1) {
    if (!h->param.analyse.b_weighted_bipred)
        return {32, 32};
    const int poc0 = h->fref0[r0]->i_poc, poc1 = h->fref1[r1]->i_poc, poc = h->fdec->i_poc;
    const int td = std::clamp(poc1 - poc0, -128, 127);
    if (td == 0)
        return {32, 32};
    const int tb = std::clamp(poc - poc0, -128, 127);
    const int tx = (16384 + abs(td / 2)) / td;
    const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
    const int w1 = dsf >> 2;
    if (w1 < -64 || w1 > 128)
        return {32, 32};
    return {64 - w1, w1};
}

// The mode metric of the w x h source block of m against the bi-prediction of m0 and m1: each
// list's block interpolated at its vector, then averaged, by the weights when there are any.
int bi_distortion(ovix_encoder *h, const ovix_me &m0, const ovix_me &m1, int i_pixel, int w, int hgt,
                  std::pair<int, int> weights) {
    ALIGNED_16(uint8_t pred[2][16 * 16]);
    const ovix_me *m[2] = {&m0, &m1};
    for (int l = 0; l < 2; l++)
        h->mc_ops.mc_luma(pred[l], 16, const_cast<uint8_t **>(m[l]->p_fref), m[l]->i_stride[0], m[l]->mv[0],
                          m[l]->mv[1], w, hgt);
    ALIGNED_16(uint8_t bi[16 * 16]);
    for (int i = 0; i < 16 * hgt; i++) {
        const int a = pred[0][i], b = pred[1][i];
        bi[i] = (uint8_t)(h->param.analyse.b_weighted_bipred
                              ? std::clamp((a * weights.first + b * weights.second + 32) >> 6, 0, 255)
                              : (a + b + 1) >> 1);
    }
    return h->pixel_ops.mode_cmp[i_pixel](m0.p_fenc[0], ENC_STRIDE, bi, 16);
}

// The list (0, 1, 2 for bi) of a B part.
int list_of_part(int part) {
    return part == PART_L0_8x8 ? 0 : part == PART_L1_8x8 ? 1 : part == PART_BI_8x8 ? 2 : 3;
}

void check_rd(ovix_encoder *h) {
    const ovix_mb_state &mb = h->mb;
    if (g_probe.measured.empty() || mb.i_type == P_SKIP || mb.i_type == B_SKIP)
        return;
    std::map<decision, int> best;
    for (const auto &m : g_probe.measured) {
        auto it = best.find(m.first);
        if (it == best.end() || m.second < it->second)
            best[m.first] = m.second;
    }
    const decision chosen = decision_of(mb);
    auto it = best.find(chosen);
    if (it == best.end()) {
        g_probe.rd_unmeasured++;
        return;
    }
    g_probe.rd_checked++;
    g_probe.rd_contested += best.size() > 1;
    for (const auto &b : best)
        if (b.second < it->second)
            g_probe.fault(h, "chose " + describe(chosen) + " at rate-distortion cost " +
                                 std::to_string(it->second) + ", but " + describe(b.first) + " measured " +
                                 std::to_string(b.second));
}

// The motion vectors of the macroblock as the level limit counts them: one for each list that a
// partition predicts from, so a bi-predicted partition counts two; skipped and direct macroblocks
// and direct 8x8 blocks by their 8x8 blocks (4x4 blocks without direct 8x8 inference).
int vectors_of(const ovix_encoder *h) {
    const ovix_mb_state &mb = h->mb;
    if (mb.i_type <= I_PCM)
        return 0;
    const int direct_step = h->sps->b_direct8x8_inference ? 4 : 1;
    std::vector<int> firsts;  // the first 4x4 block (decoding order) of each partition
    const auto add = [&](int from, int to, int step) {
        for (int b = from; b < to; b += step)
            firsts.push_back(b);
    };
    if (mb.i_type == P_SKIP)
        add(0, 1, 1);
    else if (mb.i_type == B_SKIP || mb.i_type == B_DIRECT)
        add(0, 16, direct_step);
    else if (mb.i_partition == PART_16x16)
        add(0, 1, 1);
    else if (mb.i_partition == PART_16x8)
        add(0, 16, 8);
    else if (mb.i_partition == PART_8x16)
        add(0, 8, 4);
    else
        for (int i = 0; i < 4; i++) {
            // The blocks of a sub-partition by its shape (4x4, 8x4, 4x8, 8x8): up to b + to, by step.
            const struct {
                int to, step;
            } shapes[4] = {{4, 1}, {4, 2}, {2, 1}, {1, 1}};
            const int sub = mb.i_sub_partition[i], b = 4 * i;
            if (sub == PART_DIRECT_8x8)
                add(b, b + 4, direct_step);
            else
                add(b, b + shapes[sub & 3].to, shapes[sub & 3].step);
        }
    int n = 0;
    for (int b : firsts)
        for (int l = 0; l < (h->sh.i_type == SLICE_TYPE_B ? 2 : 1); l++)
            n += mb.cache.ref[l][ovix_scan8[b]] >= 0;
    return n;
}

// The vectors beyond one per 8x8 block that the level leaves a P macroblock's sub-partitions:
// each macroblock keeps 4 for the next one (an 8x8 partition), and takes no more than the pair's
// limit leaves beside the one before it.
int spare_vectors(int limit, int prev) {
    return limit ? std::min(limit - 4, limit - prev) - 4 : INT_MAX;
}

// The P choices by SATD-domain cost. The chosen partitions have been refined since (which only
// lowers their costs) but the totals of 8x8 and of the rectangles are those the choice saw.
void check_p(ovix_encoder *h, const ovix_mb_analysis *a) {
    const ovix_mb_state &mb = h->mb;
    const ovix_mb_analysis_list &l0 = a->l0;
    if (a->b_rd_mode || l0.i_cost8x8 == COST_MAX)
        return;
    const bool b_mixed = h->param.analyse.b_mixed_references;
    int sum = 0;
    bool refined_8x8 = false;
    // Vectors beyond one per 8x8 block: 4x4 takes 3 of them, 8x4 and 4x8 one.
    int spare = spare_vectors(g_probe.mvs_limit, g_probe.mvs_prev);
    const int extra[4] = {3, 1, 1, 0};
    for (int i = 0; i < 4; i++) {
        int want = PART_L0_8x8, cost = l0.me8x8[i].cost;
        if (l0.i_cost4x4[i] != COST_MAX) {
            g_probe.p_subs++;
            if (l0.i_cost4x4[i] < cost) {
                if (spare >= extra[PART_L0_4x4]) {
                    want = PART_L0_4x4;
                    cost = l0.i_cost4x4[i];
                }
                if (spare >= extra[PART_L0_8x4] && l0.i_cost8x4[i] < cost) {
                    want = PART_L0_8x4;
                    cost = l0.i_cost8x4[i];
                }
                if (spare >= extra[PART_L0_4x8] && l0.i_cost4x8[i] < cost) {
                    want = PART_L0_4x8;
                    cost = l0.i_cost4x8[i];
                }
            }
            g_probe.p_split += want != PART_L0_8x8;
        }
        if (mb.i_sub_partition[i] != want)
            g_probe.fault(h, "8x8 block " + std::to_string(i) + " took sub-partition " +
                                 std::to_string(mb.i_sub_partition[i]) + ", the cheapest the level leaves is " +
                                 std::to_string(want) + " (8x8 " + std::to_string(l0.me8x8[i].cost) + ", 4x4 " +
                                 std::to_string(l0.i_cost4x4[i]) + ", 8x4 " + std::to_string(l0.i_cost8x4[i]) +
                                 ", 4x8 " + std::to_string(l0.i_cost4x8[i]) + ", " + std::to_string(spare) +
                                 " vectors to spare)");
        spare -= extra[want];
        refined_8x8 |= want == PART_L0_8x8 && mb.i_partition == PART_8x8;
        sum += cost;
    }
    if (!b_mixed)
        sum -= a->i_lambda * ref_bits(h, 0, l0.me16x16.i_ref);
    if (!refined_8x8 && l0.i_cost8x8 != sum)
        g_probe.fault(h, "the 8x8 total is " + std::to_string(l0.i_cost8x8) + ", its blocks add up to " +
                             std::to_string(sum));
    if (mb.i_type > I_PCM) {
        // In the order of the choice: a later candidate must be strictly cheaper to be taken.
        const std::pair<int, int> cand[4] = {{PART_16x16, l0.me16x16.cost},
                                             {PART_8x8, l0.i_cost8x8},
                                             {PART_16x8, l0.i_cost16x8},
                                             {PART_8x16, l0.i_cost8x16}};
        int k = 0;
        while (cand[k].first != mb.i_partition)
            k++;
        g_probe.p_partitions++;
        for (int j = 0; j < 4; j++)
            if (j != k && (j < k ? cand[j].second <= cand[k].second : cand[j].second < cand[k].second))
                g_probe.fault(h, "took partition " + std::to_string(cand[k].first) + " at " +
                                     std::to_string(cand[k].second) + " over " +
                                     std::to_string(cand[j].first) + " at " + std::to_string(cand[j].second));
    }
}

// The B costs and choices. Under rate-distortion decision without joint refinement no vector or
// cost of the records changes after the choice, so all of them can be checked.
void check_b(ovix_encoder *h, ovix_mb_analysis *a) {
    const ovix_mb_state &mb = h->mb;
    if (!a->b_rd_mode || h->param.analyse.b_bidir_me)
        return;
    const int lambda = a->i_lambda;
    const auto w = implicit_weights(h, a->l0.i_ref, a->l1.i_ref);
    g_probe.b_weighted += w.first != 32;

    const int bi16 = bi_distortion(h, a->l0.me16x16, a->l1.me16x16, BLOCK_16x16, 16, 16, w) +
                     lambda * (ref_bits(h, 0, a->l0.i_ref) + ref_bits(h, 1, a->l1.i_ref)) +
                     a->l0.me16x16.cost_mv + a->l1.me16x16.cost_mv + 5 * lambda;
    g_probe.b16x16++;
    if (a->i_cost16x16bi != bi16)
        g_probe.fault(h, "16x16 bi cost " + std::to_string(a->i_cost16x16bi) + ", its prediction costs " +
                             std::to_string(bi16));

    if (a->i_cost8x8bi != COST_MAX) {
        int total = 9 * lambda;
        for (int i = 0; i < 4; i++) {
            const ovix_me &m0 = a->l0.me8x8[i], &m1 = a->l1.me8x8[i];
            const int bi =
                bi_distortion(h, m0, m1, BLOCK_8x8, 8, 8, w) + m0.cost_mv + m1.cost_mv + 5 * lambda;
            const int costs[4] = {m0.cost, m1.cost, bi, a->i_cost8x8direct[i]};
            const int parts[4] = {PART_L0_8x8, PART_L1_8x8, PART_BI_8x8, PART_DIRECT_8x8};
            int k = 0;
            for (int j = 1; j < 4; j++)
                if (costs[j] < costs[k])
                    k = j;
            g_probe.b8x8_blocks++;
            g_probe.b8x8_bi += k == 2;
            g_probe.b8x8_direct += k == 3;
            if (mb.i_sub_partition[i] != parts[k])
                g_probe.fault(h, "B 8x8 block " + std::to_string(i) + " took " +
                                     std::to_string(mb.i_sub_partition[i]) + ", the cheapest is " +
                                     std::to_string(parts[k]) + " (l0 " + std::to_string(costs[0]) + ", l1 " +
                                     std::to_string(costs[1]) + ", bi " + std::to_string(costs[2]) +
                                     ", direct " + std::to_string(costs[3]) + ")");
            total += costs[k];
        }
        if (a->i_cost8x8bi != total)
            g_probe.fault(h, "B 8x8 total " + std::to_string(a->i_cost8x8bi) + ", its blocks add up to " +
                                 std::to_string(total));
    }

    for (int b_16x8 = 0; b_16x8 < 2; b_16x8++) {
        const int total_seen = b_16x8 ? a->i_cost16x8bi : a->i_cost8x16bi;
        if (total_seen == COST_MAX)
            continue;
        const int *part = b_16x8 ? a->i_part16x8 : a->i_part8x16;
        int total = 0, lists[2];
        for (int i = 0; i < 2; i++) {
            const ovix_me &m0 = b_16x8 ? a->l0.me16x8[i] : a->l0.me8x16[i];
            const ovix_me &m1 = b_16x8 ? a->l1.me16x8[i] : a->l1.me8x16[i];
            const int bi = b_16x8 ? bi_distortion(h, m0, m1, BLOCK_16x8, 16, 8, w)
                                  : bi_distortion(h, m0, m1, BLOCK_8x16, 8, 16, w);
            const int bi_cost = bi + m0.cost_mv + m1.cost_mv;
            int want = 0, cost = m0.cost;
            if (m1.cost < cost) {
                want = 1;
                cost = m1.cost;
            }
            if (bi_cost + lambda < cost) {
                want = 2;
                cost = bi_cost;
            }
            g_probe.b_halves++;
            g_probe.b_halves_bi += want == 2;
            lists[i] = want;
            if (list_of_part(part[i]) != want)
                g_probe.fault(h, std::string(b_16x8 ? "16x8" : "8x16") + " half " + std::to_string(i) +
                                     " took part " + std::to_string(part[i]) + "; l0 " +
                                     std::to_string(m0.cost) + ", l1 " + std::to_string(m1.cost) + ", bi " +
                                     std::to_string(bi_cost) + " + lambda " + std::to_string(lambda));
            total += cost;
        }
        const int type = B_L0_L0 + 3 * lists[0] + lists[1];
        total += lambda * i_mb_b16x8_cost_table[type];
        const int type_seen = b_16x8 ? a->i_type16x8 : a->i_type8x16;
        if (type_seen != type || total_seen != total)
            g_probe.fault(h, std::string(b_16x8 ? "16x8" : "8x16") + ": type " + std::to_string(type_seen) +
                                 " at " + std::to_string(total_seen) + ", its halves make type " +
                                 std::to_string(type) + " at " + std::to_string(total));
    }
}

}  // namespace

extern "C" int __wrap__Z15ovix_rd_cost_mbP12ovix_encoderi(ovix_encoder *h, int i_lambda2) {
    const decision d = decision_of(h->mb);
    const int cost = __real__Z15ovix_rd_cost_mbP12ovix_encoderi(h, i_lambda2);
    if (g_probe.checks & CHECK_RD)
        g_probe.measured.emplace_back(d, cost);
    return cost;
}

extern "C" void __wrap__Z23ovix_macroblock_analyseP12ovix_encoder(ovix_encoder *h) {
    g_probe.measured.clear();
    if (h->mb.i_mb_xy == h->sh.i_first_mb)
        g_probe.mvs_prev = 0;  // a slice's first macroblock follows none
    __real__Z23ovix_macroblock_analyseP12ovix_encoder(h);
    if (g_probe.checks & CHECK_RD)
        check_rd(h);
}

extern "C" bool __wrap__Z17ovix_mb_analyse_pP12ovix_encoderP16ovix_mb_analysis(ovix_encoder *h,
                                                                               ovix_mb_analysis *a) {
    const bool b_final = __real__Z17ovix_mb_analyse_pP12ovix_encoderP16ovix_mb_analysis(h, a);
    if ((g_probe.checks & CHECK_P) && b_final && h->mb.i_type != P_SKIP)
        check_p(h, a);
    return b_final;
}

extern "C" bool __wrap__Z17ovix_mb_analyse_bP12ovix_encoderP16ovix_mb_analysis(ovix_encoder *h,
                                                                               ovix_mb_analysis *a) {
    const bool b_final = __real__Z17ovix_mb_analyse_bP12ovix_encoderP16ovix_mb_analysis(h, a);
    if ((g_probe.checks & CHECK_B) && b_final && h->mb.i_type != B_SKIP && a->i_cost16x16bi != COST_MAX)
        check_b(h, a);
    return b_final;
}

// The macroblock as coded: its vectors, with those of the one before it in the slice.
extern "C" void __wrap__Z26ovix_macroblock_cache_saveP12ovix_encoder(ovix_encoder *h) {
    if (g_probe.checks) {
        const int n = vectors_of(h), pair = g_probe.mvs_prev + n;
        if ((g_probe.checks & CHECK_MVS) && g_probe.mvs_limit && pair > g_probe.mvs_limit)
            g_probe.fault(h, "carries " + std::to_string(n) + " vectors after " + std::to_string(g_probe.mvs_prev) +
                                 ", beyond the level's " + std::to_string(g_probe.mvs_limit));
        g_probe.mvs_pairs++;
        g_probe.mvs_pairs_above12 += pair > 12;
        g_probe.mvs_most = std::max(g_probe.mvs_most, pair);
        g_probe.mvs_prev = n;
    }
    __real__Z26ovix_macroblock_cache_saveP12ovix_encoder(h);
}

namespace {

void quiet_log(void *, int, const char *, va_list) {}

struct clip_case {
    const char *file;
    int width, height, frames;
};
const clip_case kForeman = {"foreman_352x288_30f.yuv", 352, 288, 12};
const clip_case kPeople = {"people_320x192_9f.yuv", 320, 192, 9};

using options = std::vector<std::pair<const char *, const char *>>;

// Codes the clip with the options under a new probe making the checks asked for.
void encode(const clip_case &c, const options &opts, int checks) {
    const support::clip clip = support::file_clip(c.file, c.width, c.height, c.frames);
    ASSERT_EQ(clip.frames(), c.frames) << c.file;
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.i_threads = 1;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 27;
    p.analyse.b_psnr = p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    for (const auto &o : opts)
        ASSERT_EQ(ovix_param_parse(&p, o.first, o.second), 0) << o.first << "=" << o.second;
    ovix_encoder *h = ovix_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    g_probe = probe();
    g_probe.checks = checks;
    for (const auto &r : test_data::read_rows("level_limits.txt"))
        if (r[0] == h->sps->i_level_idc)
            g_probe.mvs_limit = r[8];
    int done = 0;
    EXPECT_TRUE(support::encode_clip(h, clip.data.data(), c.width, c.height, c.frames,
                                     [&](ovix_nal *, int, ovix_picture &) { done++; }));
    g_probe.checks = 0;
    ovix_encoder_close(h);
    EXPECT_EQ(done, c.frames);
}

std::string faults() {
    std::string s = std::to_string(g_probe.n_faults) + " decisions against their definition:";
    for (const std::string &f : g_probe.faults)
        s += "\n  " + f;
    return s;
}

struct decision_case {
    const char *name;
    const clip_case *clip;
    options opts;
};

const options kAll = {{"analyse", "all"}, {"8x8dct", "1"}, {"me", "umh"}};

options with(options o, const options &more) {
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

void PrintTo(const decision_case &c, std::ostream *os) {
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<decision_case> &info) {
    return info.param.name;
}

class RdDecision : public testing::TestWithParam<decision_case> {};

// Every P and B macroblock decided by rate-distortion cost.
TEST_P(RdDecision, ChosenDecisionCostsNoMoreThanAnyMeasured) {
    const decision_case &c = GetParam();
    encode(*c.clip, c.opts, CHECK_RD);
    EXPECT_EQ(g_probe.n_faults, 0) << faults();
    EXPECT_GT(g_probe.rd_checked, 100);
    EXPECT_GT(g_probe.rd_contested, 50);
    printf("%d decisions checked, %d among several measured, %d not measured\n", g_probe.rd_checked,
           g_probe.rd_contested, g_probe.rd_unmeasured);
}

INSTANTIATE_TEST_SUITE_P(
    Encodes, RdDecision,
    testing::Values(
        decision_case{"P_subme6_cabac", &kForeman, with(kAll, {{"subme", "6"}, {"ref", "3"}})},
        decision_case{"P_subme7_cavlc_mixed", &kForeman,
                      with(kAll, {{"subme", "7"}, {"ref", "3"}, {"mixed-refs", "1"}, {"cabac", "0"}})},
        decision_case{"P_subme6_trellis2", &kPeople, with(kAll, {{"subme", "6"}, {"trellis", "2"}})},
        decision_case{
            "B_brdo_cabac", &kForeman,
            with(kAll,
                 {{"subme", "6"}, {"bframes", "3"}, {"b-adapt", "0"}, {"b-rdo", "1"}, {"weightb", "1"}})},
        decision_case{"B_brdo_cavlc_temporal", &kForeman,
                      with(kAll, {{"subme", "7"},
                                  {"bframes", "2"},
                                  {"b-rdo", "1"},
                                  {"cabac", "0"},
                                  {"direct", "temporal"},
                                  {"bime", "1"}})}),
    case_name);

class PDecision : public testing::TestWithParam<decision_case> {};

TEST_P(PDecision, SubPartitionsAndPartitionsAreTheCheapestEvaluated) {
    const decision_case &c = GetParam();
    encode(*c.clip, c.opts, CHECK_P);
    EXPECT_EQ(g_probe.n_faults, 0) << faults();
    EXPECT_GT(g_probe.p_subs, 100);
    EXPECT_GT(g_probe.p_split, 10);
    EXPECT_GT(g_probe.p_partitions, 100);
    printf("%d 8x8 blocks with sub-partitions evaluated, %d split; %d partition choices\n", g_probe.p_subs,
           g_probe.p_split, g_probe.p_partitions);
}

INSTANTIATE_TEST_SUITE_P(Encodes, PDecision,
                         testing::Values(decision_case{"subme5_ref3", &kForeman, with(kAll, {{"ref", "3"}})},
                                         decision_case{
                                             "subme3_mixed", &kForeman,
                                             with(kAll, {{"subme", "3"}, {"ref", "3"}, {"mixed-refs", "1"}})},
                                         decision_case{"people_subme5", &kPeople, kAll}),
                         case_name);

class BDecision : public testing::TestWithParam<decision_case> {};

TEST_P(BDecision, BiCostsAndPartChoicesFollowTheirDefinition) {
    const decision_case &c = GetParam();
    encode(*c.clip, c.opts, CHECK_B);
    EXPECT_EQ(g_probe.n_faults, 0) << faults();
    EXPECT_GT(g_probe.b16x16, 100);
    EXPECT_GT(g_probe.b8x8_bi, 10);
    EXPECT_GT(g_probe.b_halves_bi, 5);
    printf("%d B macroblocks, %d 8x8 blocks (%d bi, %d direct), %d halves (%d bi), %d with unequal weights\n",
           g_probe.b16x16, g_probe.b8x8_blocks, g_probe.b8x8_bi, g_probe.b8x8_direct, g_probe.b_halves,
           g_probe.b_halves_bi, g_probe.b_weighted);
}

INSTANTIATE_TEST_SUITE_P(
    Encodes, BDecision,
    testing::Values(
        decision_case{
            "weighted", &kForeman,
            with(kAll,
                 {{"subme", "6"}, {"bframes", "3"}, {"b-adapt", "0"}, {"b-rdo", "1"}, {"weightb", "1"}})},
        decision_case{"unweighted_pyramid", &kForeman,
                      with(kAll, {{"subme", "7"}, {"bframes", "3"}, {"b-pyramid", "1"}, {"b-rdo", "1"}})},
        decision_case{"people_weighted_temporal", &kPeople,
                      with(kAll, {{"subme", "6"},
                                  {"bframes", "2"},
                                  {"b-adapt", "0"},
                                  {"b-rdo", "1"},
                                  {"weightb", "1"},
                                  {"direct", "temporal"}})}),
    case_name);

class LevelVectors : public testing::TestWithParam<decision_case> {};

// From level 3.1 two consecutive macroblocks may carry 16 vectors, which four 8x8 blocks split into
// 4x4 reach alone: the P sub-partitions keep each pair within the level, still the cheapest that
// it leaves, with and without rate-distortion decisions, in field macroblock pairs and beside B
// slices (whose partitions are at least 8x8). A low QP makes splits common.
TEST_P(LevelVectors, TwoConsecutiveMacroblocksKeepToTheLevel) {
    const decision_case &c = GetParam();
    encode(*c.clip, with(c.opts, {{"qp", "16"}}), CHECK_MVS | CHECK_P);
    EXPECT_EQ(g_probe.n_faults, 0) << faults();
    EXPECT_GT(g_probe.mvs_pairs_above12, 20) << "too few pairs near the limit to show it";
    printf("%d pairs, %d above 12 vectors, at most %d\n", g_probe.mvs_pairs, g_probe.mvs_pairs_above12,
           g_probe.mvs_most);
}

INSTANTIATE_TEST_SUITE_P(
    Encodes, LevelVectors,
    testing::Values(
        decision_case{"level31_ref3", &kForeman, with(kAll, {{"level", "3.1"}, {"ref", "3"}})},
        decision_case{"level31_subme7_cavlc_mixed", &kForeman,
                      with(kAll, {{"level", "3.1"}, {"subme", "7"}, {"ref", "3"}, {"mixed-refs", "1"}, {"cabac", "0"}})},
        decision_case{"level41_interlaced", &kForeman, with(kAll, {{"level", "4.1"}, {"interlaced", "1"}})},
        decision_case{"level31_bframes", &kForeman,
                      with(kAll, {{"level", "3.1"}, {"bframes", "2"}, {"b-adapt", "0"}, {"subme", "6"}, {"b-rdo", "1"}})},
        decision_case{"people_default_level", &kPeople, with(kAll, {{"subme", "3"}})}),
    case_name);

}  // namespace
