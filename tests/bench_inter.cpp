// Inter encoding against Debian's OpenH264 encoder on the foreman clip: ovix at its defaults
// (CABAC) and with CAVLC, at a fast setting (subme 1, me dia) and at a slow one (subme 7, umh,
// ref 3, all partitions, 8x8dct) with CABAC, with CAVLC and with trellis 2, each at constant QP
// 22, 27, 32 and 37; OpenH264 at the same QPs with one reference and CAVLC, its stream decoded by
// its own decoder; then the defaults with three adaptive B-frames, with and without the B-pyramid.
// Prints frames per second, kb/s and luma PSNR of every run, the BD-rate of each ovix setting
// against OpenH264 (negative: fewer bits for the same PSNR), of CABAC against CAVLC at the same
// settings, of trellis 2 against none and of the B-frame settings against the defaults without
// B-frames.
//
// Usage: bench_inter [repeats]   (how often the 30-frame clip is coded in a row, default 3)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"
#include "ovix.h"

namespace {

using namespace bench;

constexpr int kQps[4] = {22, 27, 32, 37};

void quiet_log(void *, int, const char *, va_list) {}

// The clip coded `repeats` times as one stream: the bitrate at 25 frames per second and the luma
// PSNR of the output pictures against the pictures they came from.
point run_ovix(const std::vector<uint8_t> &clip,
               const std::vector<std::pair<const char *, const char *>> &opts, int qp, int repeats) {
    point r;
    const int clip_frames = (int)(clip.size() / kFrameSize);
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = qp;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    for (const auto &o : opts)
        if (ovix_param_parse(&p, o.first, o.second) != 0)
            return r;
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return r;
    ovix_picture pic, out;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, kWidth, kHeight);
    const int total = clip_frames * repeats;
    int64_t bytes = 0, ssd = 0;
    int done = 0;
    auto account = [&](ovix_nal *nal, int i_nal) {
        if (!i_nal)
            return;
        for (int i = 0; i < i_nal; i++)
            bytes += nal[i].i_payload + 4;
        const int n = (int)(out.i_pts % clip_frames);
        ssd += luma_ssd(out.img.plane[0], out.img.i_stride[0], clip.data() + n * kFrameSize);
        done++;
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < total; k++) {
        const uint8_t *src = clip.data() + (size_t)(k % clip_frames) * kFrameSize;
        copy_i420(pic.img.plane, src, kWidth, kHeight);
        pic.i_type = OVIX_TYPE_AUTO;
        pic.i_pts = k;
        ovix_nal *nal;
        int i_nal;
        if (ovix_encoder_encode(h, &nal, &i_nal, &pic, &out) < 0)
            break;
        account(nal, i_nal);
    }
    for (int k = 0; k < 64 && done < total; k++) {
        ovix_nal *nal;
        int i_nal;
        if (ovix_encoder_encode(h, &nal, &i_nal, nullptr, &out) < 0)
            break;
        account(nal, i_nal);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ovix_picture_clean(&pic);
    ovix_encoder_close(h);
    if (done != total)
        return r;
    return measured(bytes, ssd, total, seconds);
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const std::vector<uint8_t> clip = read_clip(std::string(OVIX_TEST_DATA) + "/foreman_352x288_30f.yuv");
    if (clip.size() < kFrameSize) {
        fprintf(stderr, "bench_inter: can't read the foreman clip from %s\n", OVIX_TEST_DATA);
        return 1;
    }
    // against: the setting this one is compared with beside OpenH264 (-1: none).
    struct setting {
        const char *name;
        std::vector<std::pair<const char *, const char *>> opts;
        int against;
    };
    const std::vector<std::pair<const char *, const char *>> slow = {
        {"subme", "7"}, {"me", "umh"}, {"ref", "3"}, {"analyse", "all"}, {"8x8dct", "1"}};
    auto with = [](std::vector<std::pair<const char *, const char *>> o, const char *name,
                   const char *value) {
        o.push_back({name, value});
        return o;
    };
    const setting settings[] = {
        {"ovix defaults (CABAC)", {}, 1},
        {"ovix defaults, CAVLC", {{"cabac", "0"}}, -1},
        {"ovix fast (subme 1, me dia)", {{"subme", "1"}, {"me", "dia"}}, -1},
        {"ovix slow (subme 7, umh, ref 3, all partitions, 8x8dct)", slow, 4},
        {"ovix slow, CAVLC", with(slow, "cabac", "0"), -1},
        {"ovix slow, trellis 2", with(slow, "trellis", "2"), 3},
        {"ovix defaults, bframes 3 adaptive", {{"bframes", "3"}, {"b-adapt", "1"}, {"b-pyramid", "0"}}, 0},
        {"ovix defaults, bframes 3 adaptive, B-pyramid",
         {{"bframes", "3"}, {"b-adapt", "1"}, {"b-pyramid", "1"}},
         0},
    };
    printf("foreman 352x288, %d frames per run, one thread, constant QP\n",
           (int)(clip.size() / kFrameSize) * repeats);
    point ref[4];
    printf("%-58s %4s %8s %9s %7s\n", "encoder", "QP", "fps", "kb/s", "PSNR-Y");
    for (int q = 0; q < 4; q++) {
        ref[q] = run_openh264(clip, kQps[q], repeats);
        if (!ref[q].ok) {
            fprintf(stderr, "bench_inter: OpenH264 failed at QP %d\n", kQps[q]);
            return 1;
        }
        printf("%-58s %4d %8.1f %9.2f %7.3f\n", "OpenH264 (1 ref, CAVLC)", kQps[q], ref[q].fps, ref[q].kbps,
               ref[q].psnr);
    }
    int ret = 0;
    std::vector<std::vector<point>> curves;
    for (const setting &s : settings) {
        std::vector<point> test(4);
        for (int q = 0; q < 4 && !ret; q++) {
            test[q] = run_ovix(clip, s.opts, kQps[q], repeats);
            if (!test[q].ok) {
                fprintf(stderr, "bench_inter: %s failed at QP %d\n", s.name, kQps[q]);
                ret = 1;
                break;
            }
            printf("%-58s %4d %8.1f %9.2f %7.3f\n", s.name, kQps[q], test[q].fps, test[q].kbps, test[q].psnr);
        }
        if (ret)
            break;
        printf("%-58s BD-rate against OpenH264: %+.1f%%\n", s.name, bd_rate(ref, test.data()));
        curves.push_back(test);
    }
    for (size_t k = 0; k < curves.size() && !ret; k++)
        if (settings[k].against >= 0)
            printf("%s: BD-rate against %s: %+.1f%%\n", settings[k].name, settings[settings[k].against].name,
                   bd_rate(curves[settings[k].against].data(), curves[k].data()));
    return ret;
}
