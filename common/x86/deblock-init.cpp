// Selection of the SIMD loop-filter kernels by the CPU flag word; a later step replaces an earlier
// one's stores.
#include "common/common.h"
#include "common/x86/deblock.h"

void ovix_deblock_init_x86(uint32_t cpu, ovix_deblock_ops *pf) {
    if (!(cpu & OVIX_CPU_MMXEXT))
        return;
    pf->deblock_v_chroma = ovix_deblock_v_chroma_mmxext;
    pf->deblock_h_chroma = ovix_deblock_h_chroma_mmxext;
    pf->deblock_v_chroma_intra = ovix_deblock_v_chroma_intra_mmxext;
    pf->deblock_h_chroma_intra = ovix_deblock_h_chroma_intra_mmxext;

    // SSE2 without MMXEXT keeps the portable luma filters.
    if (!(cpu & OVIX_CPU_SSE2))
        return;
    pf->deblock_v_luma = ovix_deblock_v_luma_sse2;
    pf->deblock_h_luma = ovix_deblock_h_luma_sse2;
    pf->deblock_v_luma_intra = ovix_deblock_v_luma_intra_sse2;
    pf->deblock_h_luma_intra = ovix_deblock_h_luma_intra_sse2;
}
