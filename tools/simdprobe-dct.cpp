// simdprobe: the transform and zigzag scan checks.
#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// A group of entries: its pass flag, its used flag and its report line.
struct Group {
    const char *label;
    bool ok = true, used = false;
    explicit Group(const char *l) : label(l) {}
    int finish() const { return report(label, used, ok); }
};

// The buffers of one call: the coefficients each side writes or transforms, the dequantised
// coefficients the inverse transforms start from, and the scan outputs.
struct DctBuffers {
    alignas(16) int16_t dct1[256];  // the portable side
    alignas(16) int16_t dct2[256];  // the tested side
    alignas(16) int16_t dct4[16][16];
    alignas(16) int16_t dct8[4][64];
    alignas(16) int16_t level1[64];
    alignas(16) int16_t level2[64];
};

struct SubEntry {
    ovix_sub_dct_fn ovix_dct_ops::*slot;
    const char *name;
    int bytes;
};
struct AddEntry {
    ovix_add_idct_fn ovix_dct_ops::*slot;
    const char *name;
};
struct DcEntry {
    ovix_dc_transform_fn ovix_dct_ops::*slot;
    const char *name, *detail;
};

// Forward transforms only write their output, so each is timed before its checking call.
int check_sub(Group g, const SubEntry *entries, int count, const ovix_dct_ops &c, const ovix_dct_ops &ref,
              const ovix_dct_ops &tested, uint32_t cpu_new, DctBuffers &b) {
    for (int i = 0; i < count; i++) {
        const SubEntry &e = entries[i];
        if (tested.*e.slot == ref.*e.slot)
            continue;
        snprintf(func_name, sizeof(func_name), "%s", e.name);
        g.used = true;
        bench_call(0, c.*e.slot, b.dct1, (const uint8_t *)buf1, (const uint8_t *)buf2);
        bench_call(cpu_new, tested.*e.slot, b.dct2, (const uint8_t *)buf1, (const uint8_t *)buf2);
        if (memcmp(b.dct1, b.dct2, e.bytes)) {
            g.ok = false;
            fprintf(stderr, "%s [FAILED]\n", e.name);
        }
    }
    return g.finish();
}

// Inverse transforms add into their output, so they are timed after the comparison. Each side
// gets its own copy of the reconstruction and of all 512 coefficient bytes; 1024 bytes of the
// reconstruction are compared, so writes beside the block count too.
int check_add(Group g, const AddEntry *entries, int count, const int16_t *coefs, const ovix_dct_ops &c,
              const ovix_dct_ops &ref, const ovix_dct_ops &tested, uint32_t cpu_new, DctBuffers &b) {
    for (int i = 0; i < count; i++) {
        const AddEntry &e = entries[i];
        if (tested.*e.slot == ref.*e.slot)
            continue;
        snprintf(func_name, sizeof(func_name), "%s", e.name);
        g.used = true;
        memcpy(buf3, buf1, 1024);
        memcpy(buf4, buf1, 1024);
        memcpy(b.dct1, coefs, 512);
        memcpy(b.dct2, coefs, 512);
        (c.*e.slot)(buf3, b.dct1);
        (tested.*e.slot)(buf4, b.dct2);
        if (memcmp(buf3, buf4, 1024)) {
            g.ok = false;
            fprintf(stderr, "%s [FAILED]\n", e.name);
        }
        bench_time(0, c.*e.slot, buf3, b.dct1);
        bench_time(cpu_new, tested.*e.slot, buf4, b.dct2);
    }
    return g.finish();
}

// In-place DC transforms, each side from its own copy of the fixed block, timed after the
// comparison.
int check_dc(Group g, const DcEntry *entries, const int16_t *block, int n, const ovix_dct_ops &c,
             const ovix_dct_ops &ref, const ovix_dct_ops &tested, uint32_t cpu_new) {
    for (int i = 0; i < 2; i++) {
        const DcEntry &e = entries[i];
        if (tested.*e.slot == ref.*e.slot)
            continue;
        snprintf(func_name, sizeof(func_name), "%s", e.name);
        g.used = true;
        alignas(16) int16_t dc1[16], dc2[16];
        memcpy(dc1, block, n * sizeof(int16_t));
        memcpy(dc2, block, n * sizeof(int16_t));
        (c.*e.slot)(dc1);
        (tested.*e.slot)(dc2);
        if (memcmp(dc1, dc2, n * sizeof(int16_t))) {
            g.ok = false;
            fprintf(stderr, "%s", e.detail);
        }
        bench_time(0, c.*e.slot, dc1);
        bench_time(cpu_new, tested.*e.slot, dc2);
    }
    return g.finish();
}

// One scan pass, frame or field, on the coefficients as the transform groups left dct1.
int check_zigzag(int b_interlaced, uint32_t cpu_ref, uint32_t cpu_new, DctBuffers &b) {
    const char *pass = b_interlaced ? "field" : "frame";
    ovix_zigzag_ops c, ref, tested;
    ovix_zigzag_init(0, &c, b_interlaced);
    ovix_zigzag_init(cpu_ref, &ref, b_interlaced);
    ovix_zigzag_init(cpu_new, &tested, b_interlaced);
    Group g(b_interlaced ? "zigzag_field :" : "zigzag_frame :");

    const struct {
        ovix_zigzag_scan_fn ovix_zigzag_ops::*slot;
        const char *name, *detail;
        int bytes;
    } scans[] = {{&ovix_zigzag_ops::scan_8x8, "zigzag_scan_8x8_%s", "scan_8x8 [FAILED]\n", 128},
                 {&ovix_zigzag_ops::scan_4x4, "zigzag_scan_4x4_%s", "scan_4x4 [FAILED]\n", 32}};
    for (const auto &s : scans) {
        if (tested.*s.slot == ref.*s.slot)
            continue;
        snprintf(func_name, sizeof(func_name), s.name, pass);
        g.used = true;
        bench_call(0, c.*s.slot, b.level1, (const int16_t *)b.dct1);
        bench_call(cpu_new, tested.*s.slot, b.level2, (const int16_t *)b.dct1);
        if (memcmp(b.level1, b.level2, s.bytes)) {
            g.ok = false;
            fprintf(stderr, "%s", s.detail);
        }
    }

    if (tested.sub_4x4 != ref.sub_4x4) {
        snprintf(func_name, sizeof(func_name), "zigzag_sub_4x4_%s", pass);
        g.used = true;
        memcpy(buf3, buf1, 512);
        memcpy(buf4, buf1, 512);
        c.sub_4x4(b.level1, buf2, buf3);
        tested.sub_4x4(b.level2, buf2, buf4);
        if (memcmp(b.level1, b.level2, 32) || memcmp(buf3, buf4, 512)) {
            g.ok = false;
            fprintf(stderr, "sub_4x4 [FAILED]\n");
        }
        bench_time(0, c.sub_4x4, b.level1, (const uint8_t *)buf2, buf3);
        bench_time(cpu_new, tested.sub_4x4, b.level2, (const uint8_t *)buf2, buf4);
    }
    return g.finish();
}

}  // namespace

int check_dct(int cpu_ref, int cpu_new) {
    ovix_dct_ops c, ref, tested;
    ovix_dct_init(0, &c);
    ovix_dct_init(cpu_ref, &ref);
    ovix_dct_init(cpu_new, &tested);

    // The portable quantisers with the flat matrices' tables at QP 20 give the inverse transforms
    // coefficients of a realistic range.
    ovix_encoder h;
    memset(&h, 0, sizeof(h));
    ovix_pps pps;
    memset(&pps, 0, sizeof(pps));
    h.pps = &pps;
    ovix_param_default(&h.param);
    h.param.analyse.i_luma_deadzone[0] = 0;
    h.param.analyse.i_luma_deadzone[1] = 0;
    h.param.analyse.b_transform_8x8 = 1;
    for (const uint8_t *&list : h.pps->scaling_list)
        list = ovix_cqm_flat16;
    ovix_cqm_init(&h);
    ovix_quant_ops qf;
    ovix_quant_init(&h, 0, &qf);

    DctBuffers b;
    // The scans read dct1 as the transform groups leave it; without any, it holds the portable
    // transform of the test blocks.
    c.sub16x16_dct(b.dct1, buf1, buf2);

    int ret = 0;
    const SubEntry sub4[] = {{&ovix_dct_ops::sub4x4_dct, "sub4x4_dct", 32},
                             {&ovix_dct_ops::sub8x8_dct, "sub8x8_dct", 128},
                             {&ovix_dct_ops::sub16x16_dct, "sub16x16_dct", 512}};
    const SubEntry sub8[] = {{&ovix_dct_ops::sub8x8_dct8, "sub8x8_dct8", 128},
                             {&ovix_dct_ops::sub16x16_dct8, "sub16x16_dct8", 512}};
    ret |= check_sub(Group("sub_dct4 :"), sub4, 3, c, ref, tested, cpu_new, b);
    ret |= check_sub(Group("sub_dct8 :"), sub8, 2, c, ref, tested, cpu_new, b);

    c.sub16x16_dct(b.dct4[0], buf1, buf2);
    c.sub16x16_dct8(b.dct8[0], buf1, buf2);
    for (int16_t *block : b.dct4) {
        qf.quant_4x4(block, h.quant_mf[CQM_4IY] + 20 * 16, h.quant_bias[CQM_4IY] + 20 * 16);
        qf.dequant_4x4(block, h.dequant_mf[CQM_4IY], 20);
    }
    for (int16_t *block : b.dct8) {
        qf.quant_8x8(block, h.quant_mf[CQM_8IY] + 20 * 64, h.quant_bias[CQM_8IY] + 20 * 64);
        qf.dequant_8x8(block, h.dequant_mf[CQM_8IY], 20);
    }
    const AddEntry add4[] = {{&ovix_dct_ops::add4x4_idct, "add4x4_idct"},
                             {&ovix_dct_ops::add8x8_idct, "add8x8_idct"},
                             {&ovix_dct_ops::add16x16_idct, "add16x16_idct"}};
    const AddEntry add8[] = {{&ovix_dct_ops::add8x8_idct8, "add8x8_idct8"},
                             {&ovix_dct_ops::add16x16_idct8, "add16x16_idct8"}};
    ret |= check_add(Group("add_idct4 :"), add4, 3, b.dct4[0], c, ref, tested, cpu_new, b);
    ret |= check_add(Group("add_idct8 :"), add8, 2, b.dct8[0], c, ref, tested, cpu_new, b);

    const int16_t dc4x4[16] = {-12, 42, 23, 67, 2, 90, 89, 56, 67, 43, -76, 91, 56, -78, -54, 1};
    const int16_t dc2x2[4] = {-12, 42, 2, 90};
    const DcEntry dc4[] = {{&ovix_dct_ops::dct4x4dc, "dct4x4dc", " - dct4x4dc :        [FAILED]\n"},
                           {&ovix_dct_ops::idct4x4dc, "idct4x4dc", " - idct4x4dc :        [FAILED]\n"}};
    const DcEntry dc2[] = {{&ovix_dct_ops::dct2x2dc, "dct2x2dc", " - dct2x2dc :        [FAILED]\n"},
                           {&ovix_dct_ops::idct2x2dc, "idct2x2dc", " - idct2x2dc :       [FAILED]\n"}};
    ret |= check_dc(Group("(i)dct4x4dc :"), dc4, dc4x4, 16, c, ref, tested, cpu_new);
    ret |= check_dc(Group("(i)dct2x2dc :"), dc2, dc2x2, 4, c, ref, tested, cpu_new);

    ret |= check_zigzag(0, cpu_ref, cpu_new, b);
    ret |= check_zigzag(1, cpu_ref, cpu_new, b);

    ovix_cqm_delete(&h);
    return ret;
}

}  // namespace simdprobe
