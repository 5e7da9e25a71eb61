// What B-frames buy: the foreman clip at constant QP 22, 27, 32 and 37, CAVLC, one reference and
// one thread, coded without B-frames and with three adaptive B-frames (with and without the
// pyramid), beside Debian's OpenH264 encoder on the same clip at the same QPs. Prints frames per
// second, kb/s and luma PSNR of every run, then the BD-rate of each B-frame setting against the
// same setting without B-frames and against OpenH264 (whose stream is decoded by OpenH264's own
// decoder for its PSNR).
//
// Usage: bench_bframes
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/harness.h"
#include "ovix.h"

// OpenH264 at a fixed QP: its stream of the clip, or false (bench_bframes-openh264.cpp).
bool openh264_encode(const std::vector<uint8_t> &clip, int width, int height, int fps, int qp,
                     std::vector<uint8_t> *stream, double *seconds);

namespace {

constexpr int kWidth = 352, kHeight = 288, kFps = 25;
constexpr size_t kFrameSize = (size_t)kWidth * kHeight * 3 / 2;
const int kQps[4] = {22, 27, 32, 37};

struct point {
    double fps, kbps, psnr;
};

void quiet_log(void *, int, const char *, va_list) {}

// Luma PSNR of decoded frames in display order against the clip.
double luma_psnr(const std::vector<uint8_t> &clip, const std::vector<uint8_t> &decoded) {
    const int frames = (int)(clip.size() / kFrameSize);
    if (decoded.size() != clip.size())
        return -1;
    int64_t ssd = 0;
    for (int f = 0; f < frames; f++)
        for (int i = 0; i < kWidth * kHeight; i++) {
            const int d = clip[f * kFrameSize + i] - decoded[f * kFrameSize + i];
            ssd += d * d;
        }
    const double r = (double)ssd / ((double)frames * kWidth * kHeight * 65025.0);
    return r <= 1e-10 ? 100.0 : -10.0 * log10(r);
}

// One ovix encode with options "name=value:..."; the output pictures go back into display order
// by their pts.
bool run_ovix(const std::vector<uint8_t> &clip, const std::string &options, int qp, point *pt) {
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.b_cabac = 0;
    p.i_frame_reference = 1;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = qp;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    for (size_t at = 0; at < options.size();) {
        size_t end = options.find(':', at);
        if (end == std::string::npos)
            end = options.size();
        const std::string item = options.substr(at, end - at);
        const size_t eq = item.find('=');
        if (ovix_param_parse(&p, item.substr(0, eq).c_str(), item.substr(eq + 1).c_str()) != 0) {
            fprintf(stderr, "bench_bframes: option %s refused\n", item.c_str());
            return false;
        }
        at = end + 1;
    }
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return false;
    const int frames = (int)(clip.size() / kFrameSize);
    std::vector<uint8_t> decoded(clip.size());
    int64_t bytes = 0;
    int handed_out = 0;
    ovix_nal *nal;
    int i_nal;
    ovix_encoder_headers(h, &nal, &i_nal);
    for (int i = 0; i < i_nal; i++)
        bytes += nal[i].i_payload;
    ovix_picture in, out;
    memset(&in, 0, sizeof in);
    in.img.i_csp = OVIX_CSP_I420;
    in.img.i_plane = 3;
    auto take = [&]() {
        for (int i = 0; i < i_nal; i++)
            bytes += nal[i].i_payload + 4;  // with a start code
        uint8_t *dst = decoded.data() + (size_t)out.i_pts * kFrameSize;
        for (int pl = 0; pl < 3; pl++) {
            const int w = pl ? kWidth / 2 : kWidth, hgt = pl ? kHeight / 2 : kHeight;
            for (int y = 0; y < hgt; y++, dst += w)
                memcpy(dst, out.img.plane[pl] + y * out.img.i_stride[pl], (size_t)w);
        }
        handed_out++;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++) {
        uint8_t *src = const_cast<uint8_t *>(clip.data()) + f * kFrameSize;
        in.img.plane[0] = src;
        in.img.plane[1] = src + kWidth * kHeight;
        in.img.plane[2] = in.img.plane[1] + kWidth * kHeight / 4;
        in.img.i_stride[0] = kWidth;
        in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
        in.i_type = OVIX_TYPE_AUTO;
        in.i_pts = f;
        if (ovix_encoder_encode(h, &nal, &i_nal, &in, &out) < 0)
            break;
        if (i_nal)
            take();
    }
    while (handed_out < frames && ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out) == 0 && i_nal)
        take();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ovix_encoder_close(h);
    *pt = {frames / seconds, bytes * 8.0 * kFps / frames / 1000.0, luma_psnr(clip, decoded)};
    return handed_out == frames;
}

// OpenH264's run at QP qp, its stream decoded by OpenH264's decoder.
bool run_openh264(const std::vector<uint8_t> &clip, int qp, point *pt) {
    std::vector<uint8_t> stream;
    double seconds = 0;
    if (!openh264_encode(clip, kWidth, kHeight, kFps, qp, &stream, &seconds))
        return false;
    const int frames = (int)(clip.size() / kFrameSize);
    const decoders::decoder &d = decoders::all()[0];
    if (*d.missing) {
        fprintf(stderr, "bench_bframes: %s\n", d.missing);
        return false;
    }
    const std::string base = "/tmp/bench_bframes_" + std::to_string(getpid());
    const decoders::stream_files files = {base + ".264", base + ".yuv"};
    decoders::write_file(files.in, stream);
    const decoders::run_result r = decoders::decode(d, {files});
    const std::vector<uint8_t> decoded = decoders::read_file(files.out);
    unlink(files.in.c_str());
    unlink(files.out.c_str());
    if (r.status != 0) {
        fprintf(stderr, "bench_bframes: OpenH264 could not decode its own stream:\n%s", r.log.c_str());
        return false;
    }
    *pt = {frames / seconds, stream.size() * 8.0 * kFps / frames / 1000.0, luma_psnr(clip, decoded)};
    return pt->psnr > 0;
}

// Cubic least-squares fit of y over x (coefficients from the constant term up).
void cubic_fit(const double x[4], const double y[4], double c[4]) {
    double a[4][5] = {};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 4; k++)
                a[i][j] += pow(x[k], i + j);
        for (int k = 0; k < 4; k++)
            a[i][4] += y[k] * pow(x[k], i);
    }
    for (int col = 0; col < 4; col++) {
        int pivot = col;
        for (int r = col + 1; r < 4; r++)
            if (fabs(a[r][col]) > fabs(a[pivot][col]))
                pivot = r;
        for (int k = 0; k < 5; k++)
            std::swap(a[col][k], a[pivot][k]);
        for (int r = 0; r < 4; r++) {
            if (r == col)
                continue;
            const double f = a[r][col] / a[col][col];
            for (int k = 0; k < 5; k++)
                a[r][k] -= f * a[col][k];
        }
    }
    for (int i = 0; i < 4; i++)
        c[i] = a[i][4] / a[i][i];
}

double integral(const double c[4], double lo, double hi) {
    auto f = [&](double t) {
        return c[0] * t + c[1] * t * t / 2 + c[2] * t * t * t / 3 + c[3] * t * t * t * t / 4;
    };
    return f(hi) - f(lo);
}

// Bjontegaard rate difference of `test` against `anchor` in percent: the mean log-rate gap of the
// two cubic fits of log rate over PSNR, across the PSNR range they share.
double bd_rate(const point anchor[4], const point test[4]) {
    double pa[4], ra[4], pt[4], rt[4], ca[4], ct[4];
    for (int i = 0; i < 4; i++) {
        pa[i] = anchor[i].psnr, ra[i] = log(anchor[i].kbps);
        pt[i] = test[i].psnr, rt[i] = log(test[i].kbps);
    }
    cubic_fit(pa, ra, ca);
    cubic_fit(pt, rt, ct);
    const double lo = std::max(*std::min_element(pa, pa + 4), *std::min_element(pt, pt + 4));
    const double hi = std::min(*std::max_element(pa, pa + 4), *std::max_element(pt, pt + 4));
    const double gap = (integral(ct, lo, hi) - integral(ca, lo, hi)) / (hi - lo);
    return (exp(gap) - 1) * 100;
}

}  // namespace

int main() {
    const std::vector<uint8_t> clip =
        decoders::read_file(std::string(OVIX_TEST_DATA) + "/foreman_352x288_30f.yuv");
    if (clip.size() < kFrameSize) {
        fprintf(stderr, "bench_bframes: can't read the foreman clip\n");
        return 1;
    }
    struct setting {
        const char *name;
        const char *options;
        point pt[4];
    } settings[] = {
        {"ovix no B-frames", "bframes=0", {}},
        {"ovix bframes 3 adaptive", "bframes=3:b-adapt=1:b-pyramid=0", {}},
        {"ovix bframes 3 adaptive pyramid", "bframes=3:b-adapt=1:b-pyramid=1", {}},
    };
    point openh264[4];
    printf("foreman %dx%d, %d frames, constant QP, CAVLC, 1 reference, 1 thread\n", kWidth, kHeight,
           (int)(clip.size() / kFrameSize));
    for (int q = 0; q < 4; q++) {
        for (setting &s : settings) {
            if (!run_ovix(clip, s.options, kQps[q], &s.pt[q])) {
                fprintf(stderr, "bench_bframes: %s at QP %d failed\n", s.name, kQps[q]);
                return 1;
            }
            printf("%-34s QP %2d: %7.1f fps %8.1f kb/s  PSNR Y %.3f dB\n", s.name, kQps[q], s.pt[q].fps,
                   s.pt[q].kbps, s.pt[q].psnr);
        }
        if (!run_openh264(clip, kQps[q], &openh264[q])) {
            fprintf(stderr, "bench_bframes: OpenH264 at QP %d failed\n", kQps[q]);
            return 1;
        }
        printf("%-34s QP %2d: %7.1f fps %8.1f kb/s  PSNR Y %.3f dB\n", "OpenH264", kQps[q], openh264[q].fps,
               openh264[q].kbps, openh264[q].psnr);
    }
    printf("BD-rate over QP 22-37 (negative: fewer bits for the same PSNR)\n");
    for (const setting &s : settings)
        printf("%-34s against no B-frames %+6.2f%%  against OpenH264 %+6.2f%%\n", s.name,
               bd_rate(settings[0].pt, s.pt), bd_rate(openh264, s.pt));
    return 0;
}
