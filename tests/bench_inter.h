// The two halves of bench_inter: OpenH264's headers and ovix.h name the same constants, so the
// OpenH264 run lives in a file of its own.
#ifndef OVIX_TESTS_BENCH_INTER_H
#define OVIX_TESTS_BENCH_INTER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

constexpr int kWidth = 352, kHeight = 288, kFps = 25;
constexpr size_t kFrameSize = (size_t)kWidth * kHeight * 3 / 2;

struct point {
    double kbps = 0, psnr = 0, fps = 0;
    bool ok = false;
};

inline int64_t luma_ssd(const uint8_t *a, int a_stride, const uint8_t *b) {
    int64_t ssd = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const int d = a[y * a_stride + x] - b[y * kWidth + x];
            ssd += d * d;
        }
    return ssd;
}

inline double psnr_of(int64_t ssd, int frames) {
    const double mse = (double)ssd / ((double)frames * kWidth * kHeight);
    return mse > 0 ? 10.0 * log10(255.0 * 255.0 / mse) : 100.0;
}

// OpenH264 at a fixed QP with one reference and CAVLC; its stream decoded by its own decoder.
point run_openh264(const std::vector<uint8_t> &clip, int qp, int repeats);

}  // namespace bench

#endif
