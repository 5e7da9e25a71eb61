/*
 * Builds the motion-vector cost tables of a QP on first use and hands out the same ones
 * afterwards. A caller tests the ready flag without locking and takes the mutex only to test again
 * and build. The full-pel tables are sampled from the quarter-pel table, which must therefore
 * exist first.
 */
#include "encoder/cost.h"

#include <atomic>
#include <mutex>

int16_t *ovix_cost_mv[QP_MAX + 1];
int16_t *ovix_cost_mv_fpel[QP_MAX + 1][4];

namespace {

constexpr int COST_MV_RANGE = 16384;
constexpr int COST_MV_FPEL_RANGE = 4096;

// The tables of a QP are published once: written under the lock, then flagged with release order,
// so a reader that sees the flag sees the whole table.
std::mutex cost_mv_lock;
std::atomic<bool> cost_mv_ready[QP_MAX + 1];
std::atomic<bool> cost_mv_fpel_ready[QP_MAX + 1];

int build_cost_mv(ovix_encoder *h, int qp, int lambda) {
    int16_t *t = (int16_t *)ovix_malloc((2 * COST_MV_RANGE + 1) * (int)sizeof(int16_t));
    if (!t) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    t += COST_MV_RANGE;
    // Both signs share a cost because their codes are equally long: 1 and -1 have code numbers 1
    // and 2, 3 bits each.
    for (int i = 0; i <= COST_MV_RANGE; i++)
        t[i] = t[-i] = (int16_t)(lambda * bs_size_se(i));
    ovix_cost_mv[qp] = t;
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
    // Centring waits until all four allocations succeed, so the failure path frees the pointers as
    // allocated.
    for (int q = 0; q < 4; q++) {
        t[q] += COST_MV_FPEL_RANGE;
        // At k = 4095 phase 3 reads index 16383; k = 4096 with phase 1 would read 16385, past the
        // last entry.
        for (int k = -COST_MV_FPEL_RANGE; k < COST_MV_FPEL_RANGE; k++)
            t[q][k] = ovix_cost_mv[qp][4 * k + q];
        ovix_cost_mv_fpel[qp][q] = t[q];
    }
    cost_mv_fpel_ready[qp].store(true, std::memory_order_release);
    return 0;
}

}  // namespace

int16_t *ovix_cost_mv_load(ovix_encoder *h, int i_qp, int i_lambda) {
    assert(i_qp >= 0 && i_qp <= QP_MAX);
    if (!cost_mv_ready[i_qp].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(cost_mv_lock);
        // The mutex orders this second test, so relaxed suffices. Only the building call's
        // i_lambda shapes the table.
        if (!cost_mv_ready[i_qp].load(std::memory_order_relaxed) && build_cost_mv(h, i_qp, i_lambda) < 0)
            return nullptr;
    }
    const int method = h->param.analyse.i_me_method;
    if ((method == OVIX_ME_ESA || method == OVIX_ME_TESA) &&
        !cost_mv_fpel_ready[i_qp].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(cost_mv_lock);
        if (!cost_mv_fpel_ready[i_qp].load(std::memory_order_relaxed) && build_cost_mv_fpel(h, i_qp) < 0)
            return nullptr;
    }
    return ovix_cost_mv[i_qp];
}
