// simdprobe: the pixel metric checks (SAD, SSD, SATD, SA8D, multi-candidate SAD, the intra
// scorers, SSIM and the exhaustive-search candidate filters).
#include <cmath>

#include "tools/simdprobe.h"

namespace simdprobe {

namespace {

// One of the single-block metric groups: sizes whose tested entry differs run at 64 offsets.
int check_metric(const char *word, const char *label, const ovix_pixel_cmp_fn *c,
                 const ovix_pixel_cmp_fn *ref, const ovix_pixel_cmp_fn *tested, int sizes, uint32_t cpu_new,
                 bool fixed_reference) {
    bool ok = true, used = false;
    for (int i = 0; i < sizes; i++) {
        // An entry shared with the reference set is not run again; if all are shared, used stays
        // false and no line is printed.
        if (tested[i] == ref[i])
            continue;
        snprintf(func_name, sizeof(func_name), "%s_%s", word, pixel_names[i]);
        used = true;
        for (int j = 0; j < 64; j++) {
            // The offsets 0 to 63 put the second block at every position relative to a 64-byte
            // boundary. With fixed_reference it stays at buf2, so all 64 rounds use the same
            // inputs.
            const uint8_t *pix2 = buf2 + (fixed_reference ? 0 : j);
            int res_c = bench_call(0, c[i], (const uint8_t *)buf1, 16, pix2, 64);
            int res_asm = bench_call(cpu_new, tested[i], (const uint8_t *)buf1, 16, pix2, 64);
            if (res_c != res_asm) {
                ok = false;
                fprintf(stderr, "%s[%d]: %d != %d [FAILED]\n", word, i, res_c, res_asm);
                // Ends the offsets for this size only; the next size still runs.
                break;
            }
        }
    }
    return report(label, used, ok);
}

// Checks kernels that score N candidates in one call. The expected sums are built one candidate at
// a time with the portable single-block SAD, while the portable N-candidate form is only handed to
// the timer.
template <int N, typename F>
int check_sad_xn(const ovix_pixel_ops &c, const F *ref, const F *tested, const F *portable,
                 uint32_t cpu_new) {
    bool ok = true, used = false;
    for (int i = 0; i < 7; i++) {
        // An entry may be null in the tested table, and such a size is skipped.
        if (!tested[i] || tested[i] == ref[i])
            continue;
        // Zeroing matters for N == 3: the fourth slot is then 0 on both sides, so comparing all
        // four ints works for either N.
        int res_c[4] = {0}, res_asm[4] = {0};
        snprintf(func_name, sizeof(func_name), "sad_x%d_%s", N, pixel_names[i]);
        used = true;
        for (int j = 0; j < 64; j++) {
            const uint8_t *p = buf2 + j;
            // Offsets 0, 6, 1 and 10 give the candidates of one call different alignments. At j =
            // 63 they start at 63, 69, 64 and 73.
            const uint8_t *cand[4] = {p, p + 6, p + 1, p + 10};
            for (int k = 0; k < N; k++)
                res_c[k] = c.sad[i](buf1, 16, cand[k], 64);
            // The two forms take different numbers of pointers, so the branch must be discarded at
            // compile time; a plain if would not compile for either N.
            if constexpr (N == 3) {
                bench_call(cpu_new, tested[i], (const uint8_t *)buf1, cand[0], cand[1], cand[2], 64, res_asm);
                bench_time(0, portable[i], (const uint8_t *)buf1, cand[0], cand[1], cand[2], 64, res_c);
            } else {
                bench_call(cpu_new, tested[i], (const uint8_t *)buf1, cand[0], cand[1], cand[2], cand[3], 64,
                           res_asm);
                bench_time(0, portable[i], (const uint8_t *)buf1, cand[0], cand[1], cand[2], cand[3], 64,
                           res_c);
            }
            // There is no break here, so each mismatching offset prints its own line, up to 64 for
            // one size.
            if (memcmp(res_c, res_asm, sizeof(res_c))) {
                ok = false;
                fprintf(stderr, "sad_x%d[%d]: %d,%d,%d,%d != %d,%d,%d,%d [FAILED]\n", N, i, res_c[0],
                        res_c[1], res_c[2], res_c[3], res_asm[0], res_asm[1], res_asm[2], res_asm[3]);
            }
        }
    }
    return report(N == 3 ? "pixel sad_x3 :" : "pixel sad_x4 :", used, ok);
}

// The three-mode scorers against predicting each mode with the portable predictors and metrics.
int check_intra_scorers(const ovix_pixel_ops &c, const ovix_pixel_ops &ref, const ovix_pixel_ops &tested,
                        uint32_t cpu_new, uint8_t *edge) {
    // The tables are sized for the full set of modes, but only entries 0 to 2 are used below, in
    // the order in which the scorers return their three results.
    ovix_predict_fn predict_16x16[7], predict_8x8c[7], predict_4x4[12];
    ovix_predict8x8_fn predict_8x8[12];
    ovix_predict_16x16_init(0, predict_16x16);
    ovix_predict_8x8c_init(0, predict_8x8c);
    ovix_predict_8x8_init(0, predict_8x8);
    ovix_predict_4x4_init(0, predict_4x4);

    // Ties a scorer to the portable predictors and metric that rebuild its three scores one by
    // one.
    struct Scorer {
        ovix_intra_cmp_x3_fn tested, ref;
        const char *name;
        const ovix_predict_fn *predict;
        ovix_pixel_cmp_fn metric;
    } scorers[3] = {
        {tested.intra_satd_x3_16x16, ref.intra_satd_x3_16x16, "intra_satd_x3_16x16", predict_16x16,
         c.satd[BLOCK_16x16]},
        {tested.intra_satd_x3_8x8c, ref.intra_satd_x3_8x8c, "intra_satd_x3_8x8c", predict_8x8c,
         c.satd[BLOCK_8x8]},
        {tested.intra_satd_x3_4x4, ref.intra_satd_x3_4x4, "intra_satd_x3_4x4", predict_4x4,
         c.satd[BLOCK_4x4]},
    };
    bool ok = true, used = false;
    int res_c[3], res_asm[3];
    auto compare = [&](const char *name) {
        if (memcmp(res_c, res_asm, sizeof(res_c))) {
            ok = false;
            fprintf(stderr, "%s: %d,%d,%d != %d,%d,%d [FAILED]\n", name, res_c[0], res_c[1], res_c[2],
                    res_asm[0], res_asm[1], res_asm[2]);
        }
    };
    for (const Scorer &s : scorers) {
        if (!s.tested || s.tested == s.ref)
            continue;
        snprintf(func_name, sizeof(func_name), "%s", s.name);
        // The copy gives the predictors random neighbours around buf3 + 40, which is row 1, column
        // 8 at stride 32. Each mode overwrites the block itself, so one copy serves all three
        // modes.
        memcpy(buf3, buf2, 1024);
        for (int m = 0; m < 3; m++) {
            s.predict[m](buf3 + 40);
            res_c[m] = s.metric(buf1 + 40, 16, buf3 + 40, 32);
        }
        used = true;
        // The scorer takes no strides, so the 16 and 32 passed to the metric above have to match
        // the layout it assumes.
        bench_call(cpu_new, s.tested, (const uint8_t *)buf1 + 40, buf3 + 40, res_asm);
        compare(s.name);
    }
    // Kept out of the table because its predictors also take the prepared edge array, and the
    // scorer gets that array instead of a pixel buffer.
    if (tested.intra_sa8d_x3_8x8 && tested.intra_sa8d_x3_8x8 != ref.intra_sa8d_x3_8x8) {
        snprintf(func_name, sizeof(func_name), "intra_sa8d_x3_8x8");
        memcpy(buf3, buf2, 1024);
        for (int m = 0; m < 3; m++) {
            predict_8x8[m](buf3 + 40, edge);
            res_c[m] = c.sa8d[BLOCK_8x8](buf1 + 40, 16, buf3 + 40, 32);
        }
        used = true;
        bench_call(cpu_new, tested.intra_sa8d_x3_8x8, (const uint8_t *)buf1 + 40, edge, res_asm);
        compare("intra_sa8d_x3_8x8");
    }
    return report("intra satd_x3 :", used, ok);
}

int check_ssim(const ovix_pixel_ops &c, const ovix_pixel_ops &ref, const ovix_pixel_ops &tested) {
    if (tested.ssim_4x4x2_core == ref.ssim_4x4x2_core)
        return 0;
    // MMX registers overlap the x87 registers, so the MMX state is cleared before the
    // floating-point work.
    ovix_emms();
    // The same 32x28 driver runs with both tables, so any difference comes from the table entries
    // it uses.
    float res_c = ovix_pixel_ssim_wxh(&c, buf1 + 2, 32, buf2 + 2, 32, 32, 28);
    float res_a = ovix_pixel_ssim_wxh(&tested, buf1 + 2, 32, buf2 + 2, 32, 32, 28);
    // Results may differ by rounding. Just below 1.0 adjacent floats are about 6e-8 apart, so one
    // step passes and two, about 1.2e-7, fail. A NaN fails too, as the comparison is then false.
    bool ok = fabs((double)(res_c - res_a)) <= 1e-7;
    if (!ok)
        fprintf(stderr, "ssim: %.7f != %.7f [FAILED]\n", res_c, res_a);
    return report("ssim :", true, ok);
}

int check_ads(const ovix_pixel_ops &c, const ovix_pixel_ops &ref, const ovix_pixel_ops &tested,
              uint32_t cpu_new) {
    alignas(16) int enc_dc[4];
    alignas(16) uint16_t sums[72];
    alignas(16) uint16_t cost_mvx[32];
    alignas(16) int16_t mvs_c[32], mvs_a[32];
    for (int i = 0; i < 32; i++)
        cost_mvx[i] = (uint16_t)(10 * i);
    bool ok = true, used = false;
    // The 100 rounds cycle through the four entries, 25 each, and stop after the first mismatch.
    for (int t = 0; t < 100 && ok; t++) {
        int k = t % 4;
        if (tested.ads[k] == ref.ads[k])
            continue;
        int thresh = rand() & 0x3fff;
        snprintf(func_name, sizeof(func_name), "esa_ads");
        for (uint16_t &s : sums)
            s = (uint16_t)(rand() & 0x3fff);
        for (int &d : enc_dc)
            d = rand() & 0x3fff;
        // The return value is the number of entries written to the mvs array. Counts are compared
        // first, then only the first n_c entries, since the arrays are not initialised and the
        // rest holds no result.
        int n_c = bench_call(0, c.ads[k], enc_dc, sums, 32, cost_mvx, mvs_c, 28, thresh);
        int n_a = bench_call(cpu_new, tested.ads[k], enc_dc, sums, 32, cost_mvx, mvs_a, 28, thresh);
        used = true;
        if (n_c != n_a || memcmp(mvs_c, mvs_a, n_c * sizeof(int16_t))) {
            ok = false;
            // Prints both lists in full, each with its own count, so lists of different lengths
            // can be compared by eye.
            printf("c%d: ", k);
            for (int i = 0; i < n_c; i++)
                printf("%d ", mvs_c[i]);
            printf("\na%d: ", k);
            for (int i = 0; i < n_a; i++)
                printf("%d ", mvs_a[i]);
            printf("\n\n");
        }
    }
    return report("esa ads:", used, ok);
}

}  // namespace

int check_pixel(int cpu_ref, int cpu_new) {
    ovix_pixel_ops c, ref, tested;
    ovix_pixel_init(0, &c);
    ovix_pixel_init(cpu_ref, &ref);
    ovix_pixel_init(cpu_new, &tested);
    alignas(16) uint8_t edge[33];
    // Prepares the edge for the 8x8 scorer from buf2 + 40, the position that check_intra_scorers
    // copies to buf3 + 40, with all four neighbour groups marked present and requested.
    ovix_predict_8x8_filter(buf2 + 40, edge, MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT,
                            MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT);

    // Any failing group makes the family's result -1.
    int ret = 0;
    ret |= check_metric("sad", "pixel sad :", c.sad, ref.sad, tested.sad, 7, cpu_new, false);
    ret |= check_metric("ssd", "pixel ssd :", c.ssd, ref.ssd, tested.ssd, 7, cpu_new, true);
    ret |= check_metric("satd", "pixel satd :", c.satd, ref.satd, tested.satd, 7, cpu_new, false);
    ret |= check_metric("sa8d", "pixel sa8d :", c.sa8d, ref.sa8d, tested.sa8d, 4, cpu_new, false);
    ret |= check_sad_xn<3>(c, ref.sad_x3, tested.sad_x3, c.sad_x3, cpu_new);
    ret |= check_sad_xn<4>(c, ref.sad_x4, tested.sad_x4, c.sad_x4, cpu_new);
    ret |= check_intra_scorers(c, ref, tested, cpu_new, edge);
    ret |= check_ssim(c, ref, tested);
    ret |= check_ads(c, ref, tested, cpu_new);
    return ret;
}

}  // namespace simdprobe
