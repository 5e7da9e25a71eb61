// Selection of the SIMD quantisers and dequantisers by the CPU flag word. The steps are
// independent tests, run in this order; a later store replaces an earlier one.
#include "common/common.h"
#include "common/x86/quant.h"

void ovix_quant_init_x86(const ovix_encoder *h, uint32_t cpu, ovix_quant_ops *quantf) {
    if (cpu & OVIX_CPU_MMXEXT)
        quantf->quant_2x2_dc = ovix_quant_2x2_dc_mmxext;

    if (cpu & OVIX_CPU_SSE2) {
        quantf->quant_4x4_dc = ovix_quant_4x4_dc_sse2;
        quantf->quant_4x4 = ovix_quant_4x4_sse2;
        quantf->quant_8x8 = ovix_quant_8x8_sse2;
        quantf->dequant_4x4 = ovix_dequant_4x4_sse2;
        quantf->dequant_8x8 = ovix_dequant_8x8_sse2;
        // The flat lists' factors are built in; the table's preset must describe its lists.
        if (h->param.i_cqm_preset == OVIX_CQM_FLAT) {
            quantf->dequant_4x4 = ovix_dequant_4x4_flat16_sse2;
            quantf->dequant_8x8 = ovix_dequant_8x8_flat16_sse2;
        }
    }

    if (cpu & OVIX_CPU_SSSE3) {
        quantf->quant_2x2_dc = ovix_quant_2x2_dc_ssse3;
        quantf->quant_4x4_dc = ovix_quant_4x4_dc_ssse3;
        quantf->quant_4x4 = ovix_quant_4x4_ssse3;
        quantf->quant_8x8 = ovix_quant_8x8_ssse3;
    }
}
