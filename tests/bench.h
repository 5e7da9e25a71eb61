// What the benchmark programs share: the foreman clip read whole, and for bench_inter the results
// of one run, which its two halves exchange (OpenH264's headers and ovix.h name the same
// constants, so the OpenH264 run lives in a file of its own).
#ifndef OVIX_TESTS_BENCH_H
#define OVIX_TESTS_BENCH_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

constexpr int kWidth = 352, kHeight = 288, kFps = 25;
constexpr size_t kFrameSize = (size_t)kWidth * kHeight * 3 / 2;

struct point {
    double kbps = 0, psnr = 0, fps = 0;
    bool ok = false;
};

inline std::vector<uint8_t> read_clip(const std::string &name) {
    std::vector<uint8_t> data;
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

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

// The result of coding `frames` pictures into `bytes` in `seconds` with a luma SSD of `ssd`, at
// 25 frames per second.
inline point measured(int64_t bytes, int64_t ssd, int frames, double seconds) {
    point r;
    r.kbps = bytes * 8.0 * kFps / frames / 1000.0;
    r.psnr = psnr_of(ssd, frames);
    r.fps = frames / seconds;
    r.ok = true;
    return r;
}

// OpenH264 at a fixed QP with one reference and CAVLC; its stream decoded by its own decoder.
point run_openh264(const std::vector<uint8_t> &clip, int qp, int repeats);

}  // namespace bench

#endif
