// simdprobe: the loop-filter checks, every edge filter over a ladder of 36 filter strengths on
// random picture areas.
#include <type_traits>

#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// Filter strengths from none to the strongest: alpha, beta and the four clipping values.
struct strength_ladder {
    int alpha[36];
    int beta[36];
    int8_t tc0[36][4];

    strength_ladder() {
        int a = 255, c = 250;
        for (int i = 35; i >= 0; i--) {
            alpha[i] = a;
            beta[i] = (i + 1) / 2;
            tc0[i][0] = tc0[i][2] = (int8_t)((c + 6) / 10);
            tc0[i][1] = tc0[i][3] = (int8_t)((c + 9) / 20);
            a = a * 9 / 10;
            c = c * 9 / 10;
        }
    }
};

// Row pitch of the picture area; 256 starts its row 8.
constexpr int PITCH = 32;
constexpr int AREA = 1024;

// Runs f on the area at offset with the strength of ladder entry i; in bench mode only times it.
template <typename F>
void run_filter(F f, uint32_t cpu, bool timed, uint8_t *pix, strength_ladder &ladder, int i) {
    const int alpha = ladder.alpha[i], beta = ladder.beta[i];
    if constexpr (std::is_same_v<F, ovix_deblock_fn>) {
        int8_t *tc0 = ladder.tc0[i];
        if (timed)
            bench_time(cpu, f, pix, PITCH, alpha, beta, tc0);
        else
            f(pix, PITCH, alpha, beta, tc0);
    } else if (timed) {
        bench_time(cpu, f, pix, PITCH, alpha, beta);
    } else {
        f(pix, PITCH, alpha, beta);
    }
}

// One slot of the table over the whole ladder; false after the first mismatch, which ends the
// slot's entries. Every entry refills both areas, whether the slot is tested or not, so the random
// stream advances alike for every pair of sets.
template <typename F>
bool check_filter(const char *name, F portable, F ref, F tested, bool vertical_edge, uint32_t cpu_new,
                  strength_ladder &ladder, bool &used) {
    for (int i = 0; i < 36; i++) {
        const int range = i & 1 ? 0x0f : 0xff;
        for (int k = 0; k < AREA; k++)
            buf3[k] = (uint8_t)(rand() & range);
        memcpy(buf4, buf3, AREA);
        if (tested == ref)
            continue;
        snprintf(func_name, sizeof(func_name), "%s", name);
        used = true;
        // Edges across rows start at 16 columns, 0 to 60.
        const int offset = 256 + (vertical_edge ? 4 * (i % 16) : 0);
        run_filter(portable, 0, false, buf3 + offset, ladder, i);
        run_filter(tested, cpu_new, false, buf4 + offset, ladder, i);
        if (memcmp(buf3, buf4, AREA)) {
            fprintf(stderr, "%s(a=%d, b=%d): [FAILED]\n", name, ladder.alpha[i], ladder.beta[i]);
            return false;
        }
        // The filters change the area in place, so they are timed only after the comparison.
        run_filter(portable, 0, true, buf3 + offset, ladder, i);
        run_filter(tested, cpu_new, true, buf4 + offset, ladder, i);
    }
    return true;
}

}  // namespace

int check_deblock(int cpu_ref, int cpu_new) {
    ovix_deblock_ops c, ref, tested;
    ovix_deblock_init(0, &c);
    ovix_deblock_init(cpu_ref, &ref);
    ovix_deblock_init(cpu_new, &tested);
    strength_ladder ladder;
    const uint32_t cpu = (uint32_t)cpu_new;

    bool ok = true, used = false;
    ok &= check_filter("deblock_h_luma", c.deblock_h_luma, ref.deblock_h_luma, tested.deblock_h_luma, true,
                       cpu, ladder, used);
    ok &= check_filter("deblock_v_luma", c.deblock_v_luma, ref.deblock_v_luma, tested.deblock_v_luma, false,
                       cpu, ladder, used);
    ok &= check_filter("deblock_h_chroma", c.deblock_h_chroma, ref.deblock_h_chroma, tested.deblock_h_chroma,
                       true, cpu, ladder, used);
    ok &= check_filter("deblock_v_chroma", c.deblock_v_chroma, ref.deblock_v_chroma, tested.deblock_v_chroma,
                       false, cpu, ladder, used);
    ok &= check_filter("deblock_h_luma_intra", c.deblock_h_luma_intra, ref.deblock_h_luma_intra,
                       tested.deblock_h_luma_intra, true, cpu, ladder, used);
    ok &= check_filter("deblock_v_luma_intra", c.deblock_v_luma_intra, ref.deblock_v_luma_intra,
                       tested.deblock_v_luma_intra, false, cpu, ladder, used);
    ok &= check_filter("deblock_h_chroma_intra", c.deblock_h_chroma_intra, ref.deblock_h_chroma_intra,
                       tested.deblock_h_chroma_intra, true, cpu, ladder, used);
    ok &= check_filter("deblock_v_chroma_intra", c.deblock_v_chroma_intra, ref.deblock_v_chroma_intra,
                       tested.deblock_v_chroma_intra, false, cpu, ladder, used);
    return report("deblock :", used, ok);
}

}  // namespace simdprobe
