// All-intra encoding speed and efficiency on the foreman clip. First the speed at constant QP 26,
// the clip coded again and again with one frame thread and with more, for CAVLC and CABAC; then the
// rate-distortion curves of each setting at four QPs, with the BD-rate of CABAC against CAVLC at the
// same settings and of trellis quantisation against none. Prints frames per second, the bitrate and
// the PSNR of the output pictures against the input.
//
// Usage: bench_intra [threads...]   (default: 1, 2, 4 and the processor count)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "ovix.h"
#include "tests/bench.h"

namespace {

constexpr int kWidth = 352, kHeight = 288, kRepeats = 10;
constexpr int kCurveQps[4] = {22, 27, 32, 37};

void quiet_log(void *, int, const char *, va_list) {}

// One way to code: the entropy coder, the sub-pel refinement (7 decides intra modes by
// rate-distortion) and trellis quantisation.
struct setting {
    const char *name;
    int b_cabac;
    int subme;
    int trellis;
};

struct result {
    int threads;
    int frames;
    double seconds;
    int64_t bytes;
    int64_t ssd;
};

// Encodes the clip kRepeats times over, as one stream; the output pictures are compared with the
// input they came from.
bool run(const std::vector<uint8_t> &clip, const setting &s, int qp, int repeats, int threads, result *r) {
    const size_t frame_size = (size_t)kWidth * kHeight * 3 / 2;
    const int clip_frames = (int)(clip.size() / frame_size);
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_threads = threads;
    p.b_cabac = s.b_cabac;
    p.analyse.i_subpel_refine = s.subme;
    p.analyse.i_trellis = s.trellis;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = qp;
    p.rc.f_ip_factor = 1.0f;  // I frames at the constant QP too
    p.i_keyint_max = 1;       // every frame an I frame
    p.analyse.b_transform_8x8 = 1;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return false;
    *r = {threads, clip_frames * repeats, 0.0, 0, 0};
    ovix_nal *nal;
    int i_nal;
    ovix_encoder_headers(h, &nal, &i_nal);
    ovix_picture in, out;
    ovix_picture_alloc(&in, OVIX_CSP_I420, kWidth, kHeight);
    int handed_out = 0;
    auto take = [&]() {
        for (int i = 0; i < i_nal; i++)
            r->bytes += nal[i].i_payload;
        const int n = (int)(out.i_pts % clip_frames);
        const uint8_t *src = clip.data() + n * frame_size;
        for (int pl = 0; pl < 3; pl++) {
            const int w = pl ? kWidth / 2 : kWidth, hgt = pl ? kHeight / 2 : kHeight;
            for (int y = 0; y < hgt; y++, src += w)
                for (int x = 0; x < w; x++) {
                    const int d = out.img.plane[pl][y * out.img.i_stride[pl] + x] - src[x];
                    r->ssd += d * d;
                }
        }
        handed_out++;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < r->frames; f++) {
        const uint8_t *src = clip.data() + (f % clip_frames) * frame_size;
        for (int pl = 0; pl < 3; pl++) {
            const int w = pl ? kWidth / 2 : kWidth, hgt = pl ? kHeight / 2 : kHeight;
            for (int y = 0; y < hgt; y++, src += w)
                memcpy(in.img.plane[pl] + y * in.img.i_stride[pl], src, (size_t)w);
        }
        in.i_type = OVIX_TYPE_AUTO;
        in.i_pts = f;
        if (ovix_encoder_encode(h, &nal, &i_nal, &in, &out) < 0)
            break;
        if (i_nal)
            take();
    }
    while (handed_out < r->frames && ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out) == 0 && i_nal)
        take();
    r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ovix_picture_clean(&in);
    ovix_encoder_close(h);
    return handed_out == r->frames;
}

double psnr_of(const result &r) {
    const double samples = (double)r.frames * kWidth * kHeight * 3 / 2;
    return r.ssd ? -10.0 * log10((double)r.ssd / (samples * 65025.0)) : 100.0;
}

double kbps_of(const result &r) {
    return r.bytes * 8.0 * 25 / r.frames / 1000.0;
}

// A point of a rate-distortion curve for the BD-rate.
bench::point curve_point(const result &r) {
    bench::point p;
    p.kbps = kbps_of(r);
    p.psnr = psnr_of(r);
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string name = std::string(OVIX_TEST_DATA) + "/foreman_352x288_30f.yuv";
    const std::vector<uint8_t> clip = support::read_file(name);
    if (clip.size() < (size_t)kWidth * kHeight * 3 / 2) {
        fprintf(stderr, "bench_intra: can't read %s\n", name.c_str());
        return 1;
    }
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 2, 4, ovix_cpu_num_processors()};
    ovix_param defaults;
    ovix_param_default(&defaults);
    const int subme = defaults.analyse.i_subpel_refine, trellis = defaults.analyse.i_trellis;
    const setting settings[] = {
        {"CAVLC defaults", 0, subme, 0},
        {"CABAC defaults", 1, subme, trellis},
        {"CAVLC slow (subme 7)", 0, 7, 0},
        {"CABAC slow (subme 7)", 1, 7, 0},
        {"CABAC slow (subme 7, trellis 2)", 1, 7, 2},
    };
    printf("foreman %dx%d, all intra, QP 26, %d processors\n", kWidth, kHeight, ovix_cpu_num_processors());
    for (const setting &s : settings) {
        if (s.subme == 7 && s.trellis == 0 && s.b_cabac)
            continue;
        for (int threads : counts) {
            result r;
            if (threads < 1 || !run(clip, s, 26, kRepeats, threads, &r)) {
                fprintf(stderr, "bench_intra: the encode with %d threads failed\n", threads);
                return 1;
            }
            printf(
                "%-32s threads %3d: %4d frames in %6.3f s, %7.1f fps, %8.1f kb/s at 25 fps, PSNR %.3f dB\n",
                s.name, r.threads, r.frames, r.seconds, r.frames / r.seconds, kbps_of(r), psnr_of(r));
        }
    }

    printf("\nrate-distortion at QP %d, %d, %d, %d (%d threads)\n", kCurveQps[0], kCurveQps[1], kCurveQps[2],
           kCurveQps[3], counts.back());
    bench::point points[std::size(settings)][4];
    for (size_t k = 0; k < std::size(settings); k++)
        for (int q = 0; q < 4; q++) {
            result r;
            if (!run(clip, settings[k], kCurveQps[q], 1, counts.back(), &r)) {
                fprintf(stderr, "bench_intra: the encode of %s at QP %d failed\n", settings[k].name,
                        kCurveQps[q]);
                return 1;
            }
            printf("%-32s QP %2d: %7.1f fps, %8.1f kb/s, PSNR %.3f dB\n", settings[k].name, kCurveQps[q],
                   r.frames / r.seconds, kbps_of(r), psnr_of(r));
            points[k][q] = curve_point(r);
        }
    const struct { int test, ref; } pairs[] = {{1, 0}, {3, 2}, {4, 2}, {4, 3}};
    for (const auto &pr : pairs)
        printf("BD-rate %s against %s: %+.2f%%\n", settings[pr.test].name, settings[pr.ref].name,
               bench::bd_rate(points[pr.ref], points[pr.test]));
    return 0;
}
