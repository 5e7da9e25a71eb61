// Selection of the SIMD pixel kernels by the CPU flag word. The steps are independent tests, run
// in this order; a later store replaces an earlier one.
#include "common/common.h"
#include "common/x86/pixel.h"

// Lets a CPU flag word pick among kernels that fill the same slots of a function table. Each step
// overwrites the slots for which it has a preferred form and leaves the rest, so the final table
// mixes instruction sets, and a slot's kernel comes from the last step that passed its test and
// stored there. The table is neither read nor cleared here: a slot that no passing step reaches
// keeps what the caller put in it. Keep the steps in order, because moving one above another
// changes which form wins.
void ovix_pixel_init_x86(uint32_t cpu, ovix_pixel_ops *pixf) {
    if (cpu & OVIX_CPU_MMX) {
        // The 4x8 and 4x4 entries are final from here on, since the SSE2 step replaces just the
        // five sizes from 16x16 down to 8x4. Without the MMX flag those two slots stay as the
        // caller had them, even if SSE2 is set.
        pixf->ssd[BLOCK_16x16] = ovix_pixel_ssd_16x16_mmx;
        pixf->ssd[BLOCK_16x8] = ovix_pixel_ssd_16x8_mmx;
        pixf->ssd[BLOCK_8x16] = ovix_pixel_ssd_8x16_mmx;
        pixf->ssd[BLOCK_8x8] = ovix_pixel_ssd_8x8_mmx;
        pixf->ssd[BLOCK_8x4] = ovix_pixel_ssd_8x4_mmx;
        pixf->ssd[BLOCK_4x8] = ovix_pixel_ssd_4x8_mmx;
        pixf->ssd[BLOCK_4x4] = ovix_pixel_ssd_4x4_mmx;
    }

    // Widest step of the function: it covers all seven block sizes for single, x3 and x4 SAD and
    // SATD. Later steps build on that and skip sizes they have no form for, so dropping an entry
    // here can expose the caller's value on CPUs with much newer instruction sets.
    if (cpu & OVIX_CPU_MMXEXT) {
        pixf->sad[BLOCK_16x16] = ovix_pixel_sad_16x16_mmxext;
        pixf->sad[BLOCK_16x8] = ovix_pixel_sad_16x8_mmxext;
        pixf->sad[BLOCK_8x16] = ovix_pixel_sad_8x16_mmxext;
        pixf->sad[BLOCK_8x8] = ovix_pixel_sad_8x8_mmxext;
        pixf->sad[BLOCK_8x4] = ovix_pixel_sad_8x4_mmxext;
        pixf->sad[BLOCK_4x8] = ovix_pixel_sad_4x8_mmxext;
        pixf->sad[BLOCK_4x4] = ovix_pixel_sad_4x4_mmxext;
        pixf->sad_x3[BLOCK_16x16] = ovix_pixel_sad_x3_16x16_mmxext;
        pixf->sad_x3[BLOCK_16x8] = ovix_pixel_sad_x3_16x8_mmxext;
        pixf->sad_x3[BLOCK_8x16] = ovix_pixel_sad_x3_8x16_mmxext;
        pixf->sad_x3[BLOCK_8x8] = ovix_pixel_sad_x3_8x8_mmxext;
        pixf->sad_x3[BLOCK_8x4] = ovix_pixel_sad_x3_8x4_mmxext;
        pixf->sad_x3[BLOCK_4x8] = ovix_pixel_sad_x3_4x8_mmxext;
        pixf->sad_x3[BLOCK_4x4] = ovix_pixel_sad_x3_4x4_mmxext;
        pixf->sad_x4[BLOCK_16x16] = ovix_pixel_sad_x4_16x16_mmxext;
        pixf->sad_x4[BLOCK_16x8] = ovix_pixel_sad_x4_16x8_mmxext;
        pixf->sad_x4[BLOCK_8x16] = ovix_pixel_sad_x4_8x16_mmxext;
        pixf->sad_x4[BLOCK_8x8] = ovix_pixel_sad_x4_8x8_mmxext;
        pixf->sad_x4[BLOCK_8x4] = ovix_pixel_sad_x4_8x4_mmxext;
        pixf->sad_x4[BLOCK_4x8] = ovix_pixel_sad_x4_4x8_mmxext;
        pixf->sad_x4[BLOCK_4x4] = ovix_pixel_sad_x4_4x4_mmxext;
        pixf->satd[BLOCK_16x16] = ovix_pixel_satd_16x16_mmxext;
        pixf->satd[BLOCK_16x8] = ovix_pixel_satd_16x8_mmxext;
        pixf->satd[BLOCK_8x16] = ovix_pixel_satd_8x16_mmxext;
        pixf->satd[BLOCK_8x8] = ovix_pixel_satd_8x8_mmxext;
        pixf->satd[BLOCK_8x4] = ovix_pixel_satd_8x4_mmxext;
        pixf->satd[BLOCK_4x8] = ovix_pixel_satd_4x8_mmxext;
        pixf->satd[BLOCK_4x4] = ovix_pixel_satd_4x4_mmxext;
        pixf->satd_x3[BLOCK_16x16] = ovix_pixel_satd_x3_16x16_mmxext;
        pixf->satd_x3[BLOCK_16x8] = ovix_pixel_satd_x3_16x8_mmxext;
        pixf->satd_x3[BLOCK_8x16] = ovix_pixel_satd_x3_8x16_mmxext;
        pixf->satd_x3[BLOCK_8x8] = ovix_pixel_satd_x3_8x8_mmxext;
        pixf->satd_x3[BLOCK_8x4] = ovix_pixel_satd_x3_8x4_mmxext;
        pixf->satd_x3[BLOCK_4x8] = ovix_pixel_satd_x3_4x8_mmxext;
        pixf->satd_x3[BLOCK_4x4] = ovix_pixel_satd_x3_4x4_mmxext;
        pixf->satd_x4[BLOCK_16x16] = ovix_pixel_satd_x4_16x16_mmxext;
        pixf->satd_x4[BLOCK_16x8] = ovix_pixel_satd_x4_16x8_mmxext;
        pixf->satd_x4[BLOCK_8x16] = ovix_pixel_satd_x4_8x16_mmxext;
        pixf->satd_x4[BLOCK_8x8] = ovix_pixel_satd_x4_8x8_mmxext;
        pixf->satd_x4[BLOCK_8x4] = ovix_pixel_satd_x4_8x4_mmxext;
        pixf->satd_x4[BLOCK_4x8] = ovix_pixel_satd_x4_4x8_mmxext;
        pixf->satd_x4[BLOCK_4x4] = ovix_pixel_satd_x4_4x4_mmxext;
        // The digit in the kernel name is the number of sums compared per candidate: four for
        // 16x16, two for 16x8, one for 8x8. Just these three slots are set, here and in the later
        // steps.
        pixf->ads[BLOCK_16x16] = ovix_pixel_ads4_mmxext;
        pixf->ads[BLOCK_16x8] = ovix_pixel_ads2_mmxext;
        pixf->ads[BLOCK_8x8] = ovix_pixel_ads1_mmxext;
        // Has to follow the plain stores above, which would otherwise overwrite it. It touches
        // 8-wide blocks only; the 16-wide ones get their split-line forms in the SSE3 and SSSE3
        // steps.
        if (cpu & OVIX_CPU_CACHELINE_SPLIT) {
            pixf->sad[BLOCK_8x16] = ovix_pixel_sad_8x16_cache64_mmxext;
            pixf->sad[BLOCK_8x8] = ovix_pixel_sad_8x8_cache64_mmxext;
            pixf->sad[BLOCK_8x4] = ovix_pixel_sad_8x4_cache64_mmxext;
            // The x3 and x4 tables take split-line forms for 8x16 and 8x8 only, so their 8x4
            // entries keep the plain MMXEXT kernels, unlike the single SAD above.
            pixf->sad_x3[BLOCK_8x16] = ovix_pixel_sad_x3_8x16_cache64_mmxext;
            pixf->sad_x3[BLOCK_8x8] = ovix_pixel_sad_x3_8x8_cache64_mmxext;
            pixf->sad_x4[BLOCK_8x16] = ovix_pixel_sad_x4_8x16_cache64_mmxext;
            pixf->sad_x4[BLOCK_8x8] = ovix_pixel_sad_x4_8x8_cache64_mmxext;
        }
        // Stored whether or not the split-line flag is set. No SSE2 step replaces these three, so
        // they stay in use until the SSSE3 flag is present.
        pixf->intra_satd_x3_16x16 = ovix_intra_satd_x3_16x16_mmxext;
        pixf->intra_satd_x3_8x8c = ovix_intra_satd_x3_8x8c_mmxext;
        pixf->intra_satd_x3_4x4 = ovix_intra_satd_x3_4x4_mmxext;
    }

    // A CPU with both SSE2 and 3DNow! skips this step and keeps the MMXEXT forms of these slots,
    // while still taking the next step's SSE2 kernels. For example, with MMXEXT, SSE2 and 3DNow!
    // alone, sad for 16x16 stays MMXEXT but sa8d for 16x16 becomes SSE2.
    if ((cpu & OVIX_CPU_SSE2) && !(cpu & OVIX_CPU_3DNOW)) {
        pixf->sad[BLOCK_16x16] = ovix_pixel_sad_16x16_sse2;
        pixf->sad[BLOCK_16x8] = ovix_pixel_sad_16x8_sse2;
        pixf->sad_x3[BLOCK_16x16] = ovix_pixel_sad_x3_16x16_sse2;
        pixf->sad_x3[BLOCK_16x8] = ovix_pixel_sad_x3_16x8_sse2;
        pixf->sad_x4[BLOCK_16x16] = ovix_pixel_sad_x4_16x16_sse2;
        pixf->sad_x4[BLOCK_16x8] = ovix_pixel_sad_x4_16x8_sse2;
        // SATD has no SSE2 form for 4x8 and 4x4, so those entries remain MMXEXT until the SSSE3
        // step.
        pixf->satd[BLOCK_16x16] = ovix_pixel_satd_16x16_sse2;
        pixf->satd[BLOCK_16x8] = ovix_pixel_satd_16x8_sse2;
        pixf->satd[BLOCK_8x16] = ovix_pixel_satd_8x16_sse2;
        pixf->satd[BLOCK_8x8] = ovix_pixel_satd_8x8_sse2;
        pixf->satd[BLOCK_8x4] = ovix_pixel_satd_8x4_sse2;
        pixf->satd_x3[BLOCK_16x16] = ovix_pixel_satd_x3_16x16_sse2;
        pixf->satd_x3[BLOCK_16x8] = ovix_pixel_satd_x3_16x8_sse2;
        pixf->satd_x3[BLOCK_8x16] = ovix_pixel_satd_x3_8x16_sse2;
        pixf->satd_x3[BLOCK_8x8] = ovix_pixel_satd_x3_8x8_sse2;
        pixf->satd_x3[BLOCK_8x4] = ovix_pixel_satd_x3_8x4_sse2;
        pixf->satd_x4[BLOCK_16x16] = ovix_pixel_satd_x4_16x16_sse2;
        pixf->satd_x4[BLOCK_16x8] = ovix_pixel_satd_x4_16x8_sse2;
        pixf->satd_x4[BLOCK_8x16] = ovix_pixel_satd_x4_8x16_sse2;
        pixf->satd_x4[BLOCK_8x8] = ovix_pixel_satd_x4_8x8_sse2;
        pixf->satd_x4[BLOCK_8x4] = ovix_pixel_satd_x4_8x4_sse2;
        // These forms run in larger steps than the MMXEXT ones and so read further past width.
        // With width 20, ads1 goes from steps of 8, reading 24 candidates, to steps of 16, reading
        // 32; ads4 goes from 20 to 24. The sums and cost arrays must be readable that far.
        pixf->ads[BLOCK_16x16] = ovix_pixel_ads4_sse2;
        pixf->ads[BLOCK_16x8] = ovix_pixel_ads2_sse2;
        pixf->ads[BLOCK_8x8] = ovix_pixel_ads1_sse2;
    }

    // Tests SSE2 without the 3DNow! exclusion, so it also runs on the CPUs that the step above
    // turned away.
    if (cpu & OVIX_CPU_SSE2) {
        pixf->ssd[BLOCK_16x16] = ovix_pixel_ssd_16x16_sse2;
        pixf->ssd[BLOCK_16x8] = ovix_pixel_ssd_16x8_sse2;
        pixf->ssd[BLOCK_8x16] = ovix_pixel_ssd_8x16_sse2;
        pixf->ssd[BLOCK_8x8] = ovix_pixel_ssd_8x8_sse2;
        pixf->ssd[BLOCK_8x4] = ovix_pixel_ssd_8x4_sse2;
        // From here to the end of the step the slots have no MMX or MMXEXT form, so without SSE2
        // or a later flag they keep the caller's kernels. The two SSIM slots are not stored again
        // below.
        pixf->ssim_4x4x2_core = ovix_pixel_ssim_4x4x2_core_sse2;
        pixf->ssim_end4 = ovix_pixel_ssim_end4_sse2;
        pixf->sa8d[BLOCK_16x16] = ovix_pixel_sa8d_16x16_sse2;
        pixf->sa8d[BLOCK_8x8] = ovix_pixel_sa8d_8x8_sse2;
        pixf->intra_sa8d_x3_8x8 = ovix_intra_sa8d_x3_8x8_sse2;
    }

    // Both flags are needed: SSE3 alone changes nothing in this table. The 3DNow! flag is not
    // consulted, so this can replace 16-wide MMXEXT kernels as well as SSE2 ones.
    if ((cpu & OVIX_CPU_SSE3) && (cpu & OVIX_CPU_CACHELINE_SPLIT)) {
        pixf->sad[BLOCK_16x16] = ovix_pixel_sad_16x16_sse3;
        pixf->sad[BLOCK_16x8] = ovix_pixel_sad_16x8_sse3;
        pixf->sad_x3[BLOCK_16x16] = ovix_pixel_sad_x3_16x16_sse3;
        pixf->sad_x3[BLOCK_16x8] = ovix_pixel_sad_x3_16x8_sse3;
        pixf->sad_x4[BLOCK_16x16] = ovix_pixel_sad_x4_16x16_sse3;
        pixf->sad_x4[BLOCK_16x8] = ovix_pixel_sad_x4_16x8_sse3;
    }

    // Does not look at 3DNow! either, so SATD and ads move to SSSE3 even where the SSE2 forms were
    // skipped. This is the one step after MMXEXT that also replaces the 4x8 and 4x4 SATD entries.
    if (cpu & OVIX_CPU_SSSE3) {
        pixf->satd[BLOCK_16x16] = ovix_pixel_satd_16x16_ssse3;
        pixf->satd[BLOCK_16x8] = ovix_pixel_satd_16x8_ssse3;
        pixf->satd[BLOCK_8x16] = ovix_pixel_satd_8x16_ssse3;
        pixf->satd[BLOCK_8x8] = ovix_pixel_satd_8x8_ssse3;
        pixf->satd[BLOCK_8x4] = ovix_pixel_satd_8x4_ssse3;
        pixf->satd[BLOCK_4x8] = ovix_pixel_satd_4x8_ssse3;
        pixf->satd[BLOCK_4x4] = ovix_pixel_satd_4x4_ssse3;
        pixf->satd_x3[BLOCK_16x16] = ovix_pixel_satd_x3_16x16_ssse3;
        pixf->satd_x3[BLOCK_16x8] = ovix_pixel_satd_x3_16x8_ssse3;
        pixf->satd_x3[BLOCK_8x16] = ovix_pixel_satd_x3_8x16_ssse3;
        pixf->satd_x3[BLOCK_8x8] = ovix_pixel_satd_x3_8x8_ssse3;
        pixf->satd_x3[BLOCK_8x4] = ovix_pixel_satd_x3_8x4_ssse3;
        pixf->satd_x3[BLOCK_4x8] = ovix_pixel_satd_x3_4x8_ssse3;
        pixf->satd_x3[BLOCK_4x4] = ovix_pixel_satd_x3_4x4_ssse3;
        pixf->satd_x4[BLOCK_16x16] = ovix_pixel_satd_x4_16x16_ssse3;
        pixf->satd_x4[BLOCK_16x8] = ovix_pixel_satd_x4_16x8_ssse3;
        pixf->satd_x4[BLOCK_8x16] = ovix_pixel_satd_x4_8x16_ssse3;
        pixf->satd_x4[BLOCK_8x8] = ovix_pixel_satd_x4_8x8_ssse3;
        pixf->satd_x4[BLOCK_8x4] = ovix_pixel_satd_x4_8x4_ssse3;
        pixf->satd_x4[BLOCK_4x8] = ovix_pixel_satd_x4_4x8_ssse3;
        pixf->satd_x4[BLOCK_4x4] = ovix_pixel_satd_x4_4x4_ssse3;
        // Same lane counts and steps as the SSE2 forms; only the absolute value is computed
        // differently, with equal results, so the candidate lists match.
        pixf->ads[BLOCK_16x16] = ovix_pixel_ads4_ssse3;
        pixf->ads[BLOCK_16x8] = ovix_pixel_ads2_ssse3;
        pixf->ads[BLOCK_8x8] = ovix_pixel_ads1_ssse3;
        pixf->sa8d[BLOCK_16x16] = ovix_pixel_sa8d_16x16_ssse3;
        pixf->sa8d[BLOCK_8x8] = ovix_pixel_sa8d_8x8_ssse3;
        pixf->intra_satd_x3_16x16 = ovix_intra_satd_x3_16x16_ssse3;
        pixf->intra_satd_x3_8x8c = ovix_intra_satd_x3_8x8c_ssse3;
        pixf->intra_satd_x3_4x4 = ovix_intra_satd_x3_4x4_ssse3;
        pixf->intra_sa8d_x3_8x8 = ovix_intra_sa8d_x3_8x8_ssse3;
        // Overwrites exactly the six slots of the SSE3 step, whose kernels therefore last only on
        // CPUs without SSSE3. Without the split-line flag, SSSE3 leaves SAD alone and 16x16 keeps,
        // for example, its SSE2 form.
        if (cpu & OVIX_CPU_CACHELINE_SPLIT) {
            pixf->sad[BLOCK_16x16] = ovix_pixel_sad_16x16_cache64_ssse3;
            pixf->sad[BLOCK_16x8] = ovix_pixel_sad_16x8_cache64_ssse3;
            pixf->sad_x3[BLOCK_16x16] = ovix_pixel_sad_x3_16x16_cache64_ssse3;
            pixf->sad_x3[BLOCK_16x8] = ovix_pixel_sad_x3_16x8_cache64_ssse3;
            pixf->sad_x4[BLOCK_16x16] = ovix_pixel_sad_x4_16x16_cache64_ssse3;
            pixf->sad_x4[BLOCK_16x8] = ovix_pixel_sad_x4_16x8_cache64_ssse3;
        }
    }

    // SSE4 is tested alone; its kernels are the SSSE3 horizontal-add forms.
    if (cpu & OVIX_CPU_SSE4) {
        // Has to come after the SSSE3 step, which fills the same slots. The 4x8 and 4x4 SATD
        // entries, the ads kernels and the intra scorers have no horizontal-add form here and keep
        // their earlier choice.
        pixf->satd[BLOCK_16x16] = ovix_pixel_satd_16x16_ssse3_phadd;
        pixf->satd[BLOCK_16x8] = ovix_pixel_satd_16x8_ssse3_phadd;
        pixf->satd[BLOCK_8x16] = ovix_pixel_satd_8x16_ssse3_phadd;
        pixf->satd[BLOCK_8x8] = ovix_pixel_satd_8x8_ssse3_phadd;
        pixf->satd[BLOCK_8x4] = ovix_pixel_satd_8x4_ssse3_phadd;
        pixf->satd_x3[BLOCK_16x16] = ovix_pixel_satd_x3_16x16_ssse3_phadd;
        pixf->satd_x3[BLOCK_16x8] = ovix_pixel_satd_x3_16x8_ssse3_phadd;
        pixf->satd_x3[BLOCK_8x16] = ovix_pixel_satd_x3_8x16_ssse3_phadd;
        pixf->satd_x3[BLOCK_8x8] = ovix_pixel_satd_x3_8x8_ssse3_phadd;
        pixf->satd_x3[BLOCK_8x4] = ovix_pixel_satd_x3_8x4_ssse3_phadd;
        pixf->satd_x4[BLOCK_16x16] = ovix_pixel_satd_x4_16x16_ssse3_phadd;
        pixf->satd_x4[BLOCK_16x8] = ovix_pixel_satd_x4_16x8_ssse3_phadd;
        pixf->satd_x4[BLOCK_8x16] = ovix_pixel_satd_x4_8x16_ssse3_phadd;
        pixf->satd_x4[BLOCK_8x8] = ovix_pixel_satd_x4_8x8_ssse3_phadd;
        pixf->satd_x4[BLOCK_8x4] = ovix_pixel_satd_x4_8x4_ssse3_phadd;
        pixf->sa8d[BLOCK_16x16] = ovix_pixel_sa8d_16x16_ssse3_phadd;
        pixf->sa8d[BLOCK_8x8] = ovix_pixel_sa8d_8x8_ssse3_phadd;
    }
}
