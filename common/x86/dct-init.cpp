// Selection of the SIMD transforms and scans by the CPU flag word. The steps are independent
// tests, run in this order; a later store replaces an earlier one.
#include "common/common.h"
#include "common/x86/dct.h"

void ovix_dct_init_x86(uint32_t cpu, ovix_dct_ops *dctf) {
    if (cpu & OVIX_CPU_MMX) {
        dctf->sub4x4_dct = ovix_sub4x4_dct_mmx;
        dctf->sub8x8_dct = ovix_sub8x8_dct_mmx;
        dctf->sub16x16_dct = ovix_sub16x16_dct_mmx;
        dctf->add4x4_idct = ovix_add4x4_idct_mmx;
        dctf->add8x8_idct = ovix_add8x8_idct_mmx;
        dctf->add16x16_idct = ovix_add16x16_idct_mmx;
        dctf->dct4x4dc = ovix_dct4x4dc_mmx;
        dctf->idct4x4dc = ovix_idct4x4dc_mmx;
    }

    if (cpu & OVIX_CPU_SSE2) {
        dctf->sub8x8_dct8 = ovix_sub8x8_dct8_sse2;
        dctf->sub16x16_dct8 = ovix_sub16x16_dct8_sse2;
        dctf->add8x8_idct8 = ovix_add8x8_idct8_sse2;
        dctf->add16x16_idct8 = ovix_add16x16_idct8_sse2;
    }

    // Processors that report 3DNow keep the MMX forms of the 4x4-based composites.
    if ((cpu & OVIX_CPU_SSE2) && !(cpu & OVIX_CPU_3DNOW)) {
        dctf->sub8x8_dct = ovix_sub8x8_dct_sse2;
        dctf->sub16x16_dct = ovix_sub16x16_dct_sse2;
        dctf->add8x8_idct = ovix_add8x8_idct_sse2;
        dctf->add16x16_idct = ovix_add16x16_idct_sse2;
    }
}

// Only the step of the table's scan kind runs.
void ovix_zigzag_init_x86(uint32_t cpu, ovix_zigzag_ops *zigzagf, int b_interlaced) {
    if (b_interlaced) {
        if (cpu & OVIX_CPU_MMXEXT)
            zigzagf->scan_4x4 = ovix_zigzag_scan_4x4_field_mmxext;
    } else {
        if (cpu & OVIX_CPU_SSSE3)
            zigzagf->sub_4x4 = ovix_zigzag_sub_4x4_frame_ssse3;
    }
}
