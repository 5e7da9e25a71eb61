// simdprobe: the quantisation checks, under four sets of quantisation matrices.
#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

struct Group {
    const char *label;
    bool ok = true, used = false;
    explicit Group(const char *l) : label(l) {}
    int finish() const { return report(label, used, ok); }
};

// One matrix set: its tables in the partial context h and the three quantisation tables.
struct QuantCheck {
    ovix_encoder &h;
    int i_cqm;
    uint32_t cpu_new;
    ovix_quant_ops c, ref, tested;
    alignas(16) int16_t dct1[64];  // the portable side
    alignas(16) int16_t dct2[64];  // the tested side

    // Random coefficients of the range each position reaches, the same in both buffers, drawn in
    // row order.
    void block8x8() {
        const int s8[8] = {32, 31, 24, 31, 32, 31, 24, 31};
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                int scale = (255 * s8[x] * s8[y]) / 16;
                dct1[y * 8 + x] = dct2[y * 8 + x] = (int16_t)((rand() % (2 * scale + 1)) - scale);
            }
    }
    void block4x4() {
        const int s4[4] = {4, 6, 4, 6};
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int scale = 255 * s4[x] * s4[y];
                dct1[y * 4 + x] = dct2[y * 4 + x] = (int16_t)((rand() % (2 * scale + 1)) - scale);
            }
    }
    void block_dc() {
        for (int i = 0; i < 16; i++)
            dct1[i] = dct2[i] = (int16_t)((rand() & 0x1fff) - 0xfff);
    }
    void block(int n) { n == 64 ? block8x8() : block4x4(); }

    static int size(int list) { return list < CQM_8IY ? 16 : 64; }
    const uint16_t *mf(int list, int qp) const { return h.quant_mf[list] + qp * size(list); }
    const uint16_t *bias(int list, int qp) const { return h.quant_bias[list] + qp * size(list); }

    // Each test leaves its QP loop at the first difference; the quantisers work in place, so
    // they are timed after the comparison.
    void quant(Group &g, ovix_quant_fn ovix_quant_ops::*slot, const char *name, int list,
               const char *list_name) {
        if (tested.*slot == ref.*slot)
            return;
        g.used = true;
        const int n = size(list);
        snprintf(func_name, sizeof(func_name), "%s", name);
        for (int qp = QP_MAX; qp > 0; qp--) {
            block(n);
            (c.*slot)(dct1, mf(list, qp), bias(list, qp));
            (tested.*slot)(dct2, mf(list, qp), bias(list, qp));
            if (memcmp(dct1, dct2, n * sizeof(int16_t))) {
                g.ok = false;
                fprintf(stderr, "%s(qp=%d, cqm=%d, block=%s): [FAILED]\n", name, qp, i_cqm, list_name);
                break;
            }
            bench_time(0, c.*slot, dct1, mf(list, qp), bias(list, qp));
            bench_time(cpu_new, tested.*slot, dct2, mf(list, qp), bias(list, qp));
        }
    }

    // With the DC position's multiplier and offset of the intra luma list; all 16 values are
    // drawn and compared, whichever the kernel uses.
    void quant_dc(Group &g, ovix_quant_dc_fn ovix_quant_ops::*slot, const char *name) {
        if (tested.*slot == ref.*slot)
            return;
        g.used = true;
        snprintf(func_name, sizeof(func_name), "%s", name);
        for (int qp = QP_MAX; qp > 0; qp--) {
            block_dc();
            const int m = mf(CQM_4IY, qp)[0], b = bias(CQM_4IY, qp)[0];
            (c.*slot)(dct1, m, b);
            (tested.*slot)(dct2, m, b);
            if (memcmp(dct1, dct2, 16 * sizeof(int16_t))) {
                g.ok = false;
                fprintf(stderr, "%s(cqm=%d): [FAILED]\n", name, i_cqm);
                break;
            }
            bench_time(0, c.*slot, dct1, m, b);
            bench_time(cpu_new, tested.*slot, dct2, m, b);
        }
    }

    // On levels from the portable quantiser of the same list and QP; only the dequantisers are
    // timed.
    void dequant(Group &g, ovix_dequant_fn ovix_quant_ops::*slot, const char *name, int list,
                 const char *list_name) {
        if (tested.*slot == ref.*slot)
            return;
        g.used = true;
        const int n = size(list);
        snprintf(func_name, sizeof(func_name), "%s_%s", name, i_cqm ? "cqm" : "flat");
        for (int qp = QP_MAX; qp > 0; qp--) {
            block(n);
            (n == 64 ? c.quant_8x8 : c.quant_4x4)(dct1, mf(list, qp), bias(list, qp));
            memcpy(dct2, dct1, n * sizeof(int16_t));
            (c.*slot)(dct1, h.dequant_mf[list], qp);
            (tested.*slot)(dct2, h.dequant_mf[list], qp);
            if (memcmp(dct1, dct2, n * sizeof(int16_t))) {
                g.ok = false;
                fprintf(stderr, "%s(qp=%d, cqm=%d, block=%s): [FAILED]\n", name, qp, i_cqm, list_name);
                break;
            }
            bench_time(0, c.*slot, dct1, (const int32_t *)h.dequant_mf[list], qp);
            bench_time(cpu_new, tested.*slot, dct2, (const int32_t *)h.dequant_mf[list], qp);
        }
    }
};

}  // namespace

int check_quant(int cpu_ref, int cpu_new) {
    ovix_encoder h;
    memset(&h, 0, sizeof(h));
    ovix_pps pps;
    memset(&pps, 0, sizeof(pps));
    h.pps = &pps;
    ovix_param_default(&h.param);
    // No matrix set reaches a multiplier overflow from QP 26 on.
    h.param.rc.i_qp_min = 26;
    h.param.analyse.b_transform_8x8 = 1;

    uint8_t cqm_buf[64];
    Group quant("quant :"), dequant("dequant :");
    for (int i_cqm = 0; i_cqm < 4; i_cqm++) {
        const int preset = i_cqm == 0 ? OVIX_CQM_FLAT : i_cqm == 1 ? OVIX_CQM_JVT : OVIX_CQM_CUSTOM;
        h.param.i_cqm_preset = h.pps->i_cqm_preset = preset;
        if (i_cqm == 2)
            for (uint8_t &w : cqm_buf)
                w = (uint8_t)(10 + rand() % 246);
        else if (i_cqm == 3)
            memset(cqm_buf, 1, sizeof(cqm_buf));
        for (int i = 0; i < 6; i++)
            h.pps->scaling_list[i] = i_cqm == 0 ? ovix_cqm_flat16 : i_cqm == 1 ? ovix_cqm_jvt[i] : cqm_buf;
        ovix_cqm_init(&h);

        // The preset is set first, so a set with SSE2 takes the flat-matrix dequantisers in the
        // flat set only.
        QuantCheck k{h, i_cqm, (uint32_t)cpu_new, {}, {}, {}, {}, {}};
        ovix_quant_init(&h, 0, &k.c);
        ovix_quant_init(&h, cpu_ref, &k.ref);
        ovix_quant_init(&h, cpu_new, &k.tested);

        k.quant(quant, &ovix_quant_ops::quant_8x8, "quant_8x8", CQM_8IY, "CQM_8IY");
        k.quant(quant, &ovix_quant_ops::quant_8x8, "quant_8x8", CQM_8PY, "CQM_8PY");
        k.quant(quant, &ovix_quant_ops::quant_4x4, "quant_4x4", CQM_4IY, "CQM_4IY");
        k.quant(quant, &ovix_quant_ops::quant_4x4, "quant_4x4", CQM_4PY, "CQM_4PY");
        k.quant_dc(quant, &ovix_quant_ops::quant_4x4_dc, "quant_4x4_dc");
        k.quant_dc(quant, &ovix_quant_ops::quant_2x2_dc, "quant_2x2_dc");
        k.dequant(dequant, &ovix_quant_ops::dequant_8x8, "dequant_8x8", CQM_8IY, "CQM_8IY");
        k.dequant(dequant, &ovix_quant_ops::dequant_8x8, "dequant_8x8", CQM_8PY, "CQM_8PY");
        k.dequant(dequant, &ovix_quant_ops::dequant_4x4, "dequant_4x4", CQM_4IY, "CQM_4IY");
        k.dequant(dequant, &ovix_quant_ops::dequant_4x4, "dequant_4x4", CQM_4PY, "CQM_4PY");

        ovix_cqm_delete(&h);
    }
    int ret = quant.finish();
    ret |= dequant.finish();
    return ret;
}

}  // namespace simdprobe
