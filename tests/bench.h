// What the benchmark programs and the rate-distortion guards share: the luma PSNR of a coded clip,
// the BD-rate of two rate-distortion curves, and for bench_inter the results of one run, which its
// two halves exchange (OpenH264's headers and ovix.h name the same constants, so the OpenH264 run
// lives in a file of its own). The clips are tests/support/clip.h's.
#ifndef OVIX_TESTS_BENCH_H
#define OVIX_TESTS_BENCH_H

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/clip.h"

namespace bench {

using support::clip;

constexpr int kWidth = 352, kHeight = 288, kFps = 25;

struct point {
    double kbps = 0, psnr = 0, fps = 0;
    bool ok = false;
};

// The luma SSD of a picture of a_stride against a tight one (foreman's size unless given). Sixteen
// samples at a time: with frame threads it runs on the caller's thread between encode calls, which
// the timed frame threads wait for.
inline int64_t luma_ssd(const uint8_t *a, int a_stride, const uint8_t *b, int width = kWidth,
                        int height = kHeight) {
    int64_t ssd = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < height; y++) {
        const uint8_t *ra = a + (ptrdiff_t)y * a_stride, *rb = b + (ptrdiff_t)y * width;
        // Each 32-bit lane gathers four squares per 16 samples: a row of up to 2^18 samples cannot
        // overflow it.
        __m128i acc = zero;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i va = _mm_loadu_si128((const __m128i *)(ra + x));
            const __m128i vb = _mm_loadu_si128((const __m128i *)(rb + x));
            const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
            const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        }
        alignas(16) uint32_t lanes[4];
        _mm_store_si128((__m128i *)lanes, acc);
        ssd += (int64_t)lanes[0] + lanes[1] + lanes[2] + lanes[3];
        for (; x < width; x++) {
            const int d = ra[x] - rb[x];
            ssd += d * d;
        }
    }
    return ssd;
}

inline double psnr_of(int64_t ssd, int frames, int width = kWidth, int height = kHeight) {
    const double mse = (double)ssd / ((double)frames * width * height);
    return mse > 0 ? 10.0 * log10(255.0 * 255.0 / mse) : 100.0;
}

// The result of coding `frames` pictures (of foreman's size unless given) into `bytes` in `seconds`
// with a luma SSD of `ssd`, at 25 frames per second.
inline point measured(int64_t bytes, int64_t ssd, int frames, double seconds, int width = kWidth,
                      int height = kHeight) {
    point r;
    r.kbps = bytes * 8.0 * kFps / frames / 1000.0;
    r.psnr = psnr_of(ssd, frames, width, height);
    r.fps = frames / seconds;
    r.ok = true;
    return r;
}

// The cubic through four points (x, y), as coefficients of 1, x, x^2, x^3.
inline void fit_cubic(const double x[4], const double y[4], double c[4]) {
    double m[4][5];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            m[i][j] = pow(x[i], j);
        m[i][4] = y[i];
    }
    for (int col = 0; col < 4; col++) {
        int pivot = col;
        for (int i = col + 1; i < 4; i++)
            if (fabs(m[i][col]) > fabs(m[pivot][col]))
                pivot = i;
        for (int j = 0; j < 5; j++)
            std::swap(m[col][j], m[pivot][j]);
        for (int i = 0; i < 4; i++) {
            if (i == col)
                continue;
            const double f = m[i][col] / m[col][col];
            for (int j = col; j < 5; j++)
                m[i][j] -= f * m[col][j];
        }
    }
    for (int i = 0; i < 4; i++)
        c[i] = m[i][4] / m[i][i];
}

inline double integral(const double c[4], double a, double b) {
    auto f = [&](double x) {
        return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4;
    };
    return f(b) - f(a);
}

// Bjontegaard rate difference of test against ref in percent: the log-rate curves over PSNR,
// averaged over the PSNR range both cover.
inline double bd_rate(const point ref[4], const point test[4]) {
    double pr[4], lr[4], pt[4], lt[4], cr[4], ct[4];
    for (int i = 0; i < 4; i++) {
        pr[i] = ref[i].psnr;
        lr[i] = log(ref[i].kbps);
        pt[i] = test[i].psnr;
        lt[i] = log(test[i].kbps);
    }
    fit_cubic(pr, lr, cr);
    fit_cubic(pt, lt, ct);
    double lo = std::max(*std::min_element(pr, pr + 4), *std::min_element(pt, pt + 4));
    double hi = std::min(*std::max_element(pr, pr + 4), *std::max_element(pt, pt + 4));
    if (hi <= lo)
        return NAN;
    const double diff = (integral(ct, lo, hi) - integral(cr, lo, hi)) / (hi - lo);
    return (exp(diff) - 1) * 100;
}

// OpenH264 at a fixed QP with one reference and CAVLC; its stream decoded by its own decoder.
point run_openh264(const clip &c, int qp, int repeats);

}  // namespace bench

#endif
