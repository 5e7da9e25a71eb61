#include "analyse.h"

#include <atomic>
#include <mutex>

const int i_qp0_cost_table[QP_MAX + 1] = {
    1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

const int i_qp0_cost2_table[QP_MAX + 1] = {
    14,     18,     22,     28,     36,     45,      57,      72,     91,     115,    145,
    182,    230,    290,    365,    460,    580,     731,     921,    1161,   1462,   1843,
    2322,   2925,   3686,   4644,   5851,   7372,    9289,    11703,  14745,  18578,  23407,
    29491,  37156,  46814,  58982,  74313,  93628,   117964,  148626, 187257, 235929, 297252,
    374514, 471859, 594505, 749029, 943718, 1189010, 1498059, 1887436};

// Close to 0.85^2 * 2^(qp/3 + 6) (inter) and 0.65^2 * 2^(qp/3 + 6) (intra), but no one rounding
// of those gives every entry.
const int32_t lambda2_tab[2][QP_MAX + 1] = {
    {46,      58,      73,      92,      117,     147,     185,     233,    294,    370,    466,
     587,     740,     932,     1174,    1480,    1864,    2349,    2959,   3728,   4697,   5918,
     7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,  47349,  59656,  75163,
     94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255, 601304, 757596, 954511,
     1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769},
    {27,     34,     43,      54,      68,      86,      108,     136,    172,    216,    273,
     343,    433,    545,     687,     865,     1090,    1374,    1731,   2180,   2747,   3461,
     4361,   5494,   6922,    8721,    10988,   13844,   17442,   21976,  27688,  34885,  43953,
     55377,  69771,  87906,   110755,  139543,  175813,  221511,  279087, 351627, 443023, 558174,
     703255, 886046, 1116348, 1406511, 1772093, 2232697, 2813022, 3544186}};

int16_t *p_cost_mv[QP_MAX + 1];
int16_t *ovix_cost_mv_fpel[QP_MAX + 1][4];

namespace {

constexpr int COST_MV_RANGE = 16384;
constexpr int COST_MV_FPEL_RANGE = 4096;

// The tables of a QP are published once: written under the lock, then flagged with release order,
// so a reader that sees the flag sees the whole table.
std::mutex cost_mv_lock;
std::atomic<bool> cost_mv_ready[QP_MAX + 1];
std::atomic<bool> cost_mv_fpel_ready[QP_MAX + 1];

int ue_bits(unsigned v) {
    int n = 0;
    for (unsigned x = v + 1; x > 1; x >>= 1)
        n++;
    return 2 * n + 1;
}

int se_bits(int d) {
    return d ? ue_bits(2u * (unsigned)(d < 0 ? -d : d) - 1) : 1;
}

int build_cost_mv(ovix_encoder *h, int qp, int lambda) {
    int16_t *t = (int16_t *)ovix_malloc((2 * COST_MV_RANGE + 1) * (int)sizeof(int16_t));
    if (!t) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    t += COST_MV_RANGE;
    for (int i = 0; i <= COST_MV_RANGE; i++)
        t[i] = t[-i] = (int16_t)(lambda * se_bits(i));
    p_cost_mv[qp] = t;
    cost_mv_ready[qp].store(true, std::memory_order_release);
    return 0;
}

int build_cost_mv_fpel(ovix_encoder *h, int qp) {
    int16_t *t[4];
    for (int q = 0; q < 4; q++) {
        t[q] = (int16_t *)ovix_malloc((2 * COST_MV_FPEL_RANGE + 1) * (int)sizeof(int16_t));
        if (!t[q]) {
            while (q--)
                ovix_free(t[q]);
            ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
            return -1;
        }
    }
    for (int q = 0; q < 4; q++) {
        t[q] += COST_MV_FPEL_RANGE;
        for (int k = -COST_MV_FPEL_RANGE; k < COST_MV_FPEL_RANGE; k++)
            t[q][k] = p_cost_mv[qp][4 * k + q];
        ovix_cost_mv_fpel[qp][q] = t[q];
    }
    cost_mv_fpel_ready[qp].store(true, std::memory_order_release);
    return 0;
}

// Length of the coded 16x16 or chroma mode c, as ue(c): 1, 3, 3 or 5 bits.
int mode_bits(int c) {
    return ue_bits((unsigned)c);
}

// Tried-mode lists by the neighbours of the macroblock, in the order tried (ties go to the first).
struct mode_list {
    int n;
    int mode[4];
};

mode_list intra16x16_modes(int i_neighbour) {
    if (i_neighbour & MB_TOPLEFT)
        return {4, {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, PRED_16x16_P}};
    if (i_neighbour & MB_LEFT)
        return {2, {PRED_16x16_DC_LEFT, PRED_16x16_H}};
    if (i_neighbour & MB_TOP)
        return {2, {PRED_16x16_DC_TOP, PRED_16x16_V}};
    return {1, {PRED_16x16_DC_128}};
}

mode_list chroma_modes(int i_neighbour) {
    if (i_neighbour & MB_TOPLEFT)
        return {4, {PRED_8x8C_V, PRED_8x8C_H, PRED_8x8C_DC, PRED_8x8C_P}};
    if (i_neighbour & MB_LEFT)
        return {2, {PRED_8x8C_DC_LEFT, PRED_8x8C_H}};
    if (i_neighbour & MB_TOP)
        return {2, {PRED_8x8C_DC_TOP, PRED_8x8C_V}};
    return {1, {PRED_8x8C_DC_128}};
}

// The three-mode scorers only stand in for the per-mode path when the mode metric is SATD.
bool mode_cmp_is_satd(const ovix_pixel_ops &pf) {
    return pf.mode_cmp[BLOCK_16x16] == pf.satd[BLOCK_16x16];
}

}  // namespace

int ovix_mb_analyse_load_costs(ovix_encoder *h, ovix_mb_analysis *a) {
    const int qp = a->i_qp;
    assert(qp >= 0 && qp <= QP_MAX);
    a->p_cost_mv = nullptr;
    if (!cost_mv_ready[qp].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(cost_mv_lock);
        if (!cost_mv_ready[qp].load(std::memory_order_relaxed) && build_cost_mv(h, qp, a->i_lambda) < 0)
            return -1;
    }
    const int method = h->param.analyse.i_me_method;
    if ((method == OVIX_ME_ESA || method == OVIX_ME_TESA) &&
        !cost_mv_fpel_ready[qp].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(cost_mv_lock);
        if (!cost_mv_fpel_ready[qp].load(std::memory_order_relaxed) && build_cost_mv_fpel(h, qp) < 0)
            return -1;
    }
    a->p_cost_mv = p_cost_mv[qp];
    return 0;
}

void ovix_mb_analyse_intra_chroma(ovix_encoder *h, ovix_mb_analysis *a) {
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
        const int cost = score[mode] + a->i_lambda * mode_bits(ovix_mb_pred_mode8x8c_fix[mode]);
        a->i_cost_chroma_mode[i] = cost;
        if (cost < a->i_cost_chroma) {
            a->i_cost_chroma = cost;
            a->i_pred_chroma = mode;
        }
    }
    h->mb.i_chroma_pred_mode = a->i_pred_chroma;
}

void ovix_mb_analyse_intra(ovix_encoder *h, ovix_mb_analysis *a, [[maybe_unused]] int i_satd_inter) {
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
    if (h->sh.i_type == SLICE_TYPE_B)
        a->i_cost_i16x16 += 9 * a->i_lambda;
}
