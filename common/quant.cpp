// Portable quantisers and dequantisers, and the quantisation table fill.
#include "common/quant.h"

#include "common/common.h"
#include "common/x86/quant.h"

namespace {

// Unsigned arithmetic: exact within the table contract, and defined (wrapping) outside it.
int16_t quant_one(int x, uint32_t mf, uint32_t bias) {
    uint32_t q = (((uint32_t)(x > 0 ? x : -x) + bias) * mf) >> 16;
    return (int16_t)(x > 0 ? (int)q : -(int)q);
}

template <int N>
void quant(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    for (int i = 0; i < N; i++)
        dct[i] = quant_one(dct[i], mf[i], bias[i]);
}

template <int N>
void quant_dc(int16_t *dct, int mf, int bias) {
    for (int i = 0; i < N; i++)
        dct[i] = quant_one(dct[i], (uint32_t)mf, (uint32_t)bias);
}

void quant_8x8(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant<64>(dct, mf, bias);
}
void quant_4x4(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    quant<16>(dct, mf, bias);
}
void quant_4x4_dc(int16_t *dct, int mf, int bias) {
    quant_dc<16>(dct, mf, bias);
}
void quant_2x2_dc(int16_t *dct, int mf, int bias) {
    quant_dc<4>(dct, mf, bias);
}

// x * f * 2^(k - SHIFT): from k = SHIFT up a left shift, below it a right shift, rounded to
// nearest when ROUND, else floored. The left shift runs on the unsigned product, which keeps the
// low 16 bits of the exact value for any coefficient.
template <int SHIFT, bool ROUND>
int16_t dequant_one(int x, int f, int k) {
    int p = x * f;
    if (k >= SHIFT)
        return (int16_t)((uint32_t)p << (k - SHIFT));
    return (int16_t)((p + (ROUND ? 1 << (SHIFT - 1 - k) : 0)) >> (SHIFT - k));
}

template <int N, int SHIFT>
void dequant(int16_t *dct, const int32_t *dequant_mf, int qp) {
    assert(qp >= 0 && qp <= QP_MAX);
    const int32_t *f = dequant_mf + qp % 6 * N;
    for (int i = 0; i < N; i++)
        dct[i] = dequant_one<SHIFT, true>(dct[i], f[i], qp / 6);
}

void dequant_4x4(int16_t *dct, const int32_t *dequant_mf, int qp) {
    dequant<16, 4>(dct, dequant_mf, qp);
}
void dequant_8x8(int16_t *dct, const int32_t *dequant_mf, int qp) {
    dequant<64, 6>(dct, dequant_mf, qp);
}

// One factor and one shift for the block: the shift's direction is chosen once, not per value.
template <int N, int SHIFT, bool ROUND>
void dequant_dc(int16_t *dct, const int32_t *dequant_mf, int qp) {
    assert(qp >= 0 && qp <= QP_MAX);
    const int f = dequant_mf[qp % 6 * 16];
    const int k = qp / 6;
    if (k >= SHIFT) {
        for (int i = 0; i < N; i++)
            dct[i] = (int16_t)((uint32_t)(dct[i] * f) << (k - SHIFT));
        return;
    }
    const int r = ROUND ? 1 << (SHIFT - 1 - k) : 0;
    for (int i = 0; i < N; i++)
        dct[i] = (int16_t)((dct[i] * f + r) >> (SHIFT - k));
}

}  // namespace

void ovix_mb_dequant_4x4_dc(int16_t dct[16], const int32_t *dequant_mf, int qp) {
    dequant_dc<16, 6, true>(dct, dequant_mf, qp);
}

void ovix_mb_dequant_2x2_dc(int16_t dct[4], const int32_t *dequant_mf, int qp) {
    dequant_dc<4, 5, false>(dct, dequant_mf, qp);
}

void ovix_quant_init(ovix_encoder *h, uint32_t cpu, ovix_quant_ops *table) {
    *table = ovix_quant_ops{quant_8x8, quant_4x4, quant_4x4_dc, quant_2x2_dc, dequant_4x4, dequant_8x8};
    ovix_quant_init_x86(h, cpu, table);
}
