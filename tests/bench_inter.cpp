// Inter encoding against Debian's OpenH264 encoder on a clip (foreman unless one is named): ovix at
// its defaults (CABAC) and with CAVLC, at a fast setting (me dia, subme 1, one reference, no
// B-frames, no partitions, CAVLC) and at a slow one (subme 7, umh, ref 3, all partitions, 8x8dct)
// with CABAC, with CAVLC and with trellis 2, each at constant QP 22, 27, 32 and 37; OpenH264 at
// the same QPs with one reference and CAVLC, its stream decoded by its own decoder; then the
// defaults with three adaptive B-frames, with and without the B-pyramid. Prints frames per second,
// kb/s and luma PSNR of every run, the speed of each ovix setting relative to OpenH264 (all four
// QPs' frames over all their time), the BD-rate of each ovix setting against OpenH264 (negative:
// fewer bits for the same PSNR), of CABAC against CAVLC at the same settings, of trellis 2 against
// none and of the B-frame settings against the defaults without B-frames. With several thread
// counts every ovix setting runs at each, and prints its speed-up over the first count.
//
// Usage: bench_inter [repeats] [clip.yuv WIDTHxHEIGHT] [threads=N[,N...]] [frames=N] [setting...]
//   repeats   how often the clip is coded in a row (default 3)
//   clip.yuv  planar 4:2:0 pictures of WIDTHxHEIGHT, both even (default the 30 foreman frames)
//   threads   ovix's frame threads (default 1; OpenH264 always codes on one thread)
//   frames    the clip lengthened (or cut) to N pictures by playing it forward and back, so that a
//             short clip does not spend most of a threaded run filling and draining the threads
//   setting   run only these: defaults, cavlc, fast, slow, slow-cavlc, trellis, bframes, pyramid
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ovix.h"
#include "tests/bench.h"

namespace {

using namespace bench;

constexpr int kQps[4] = {22, 27, 32, 37};

void quiet_log(void *, int, const char *, va_list) {}

// The clip coded `repeats` times as one stream: the bitrate at 25 frames per second and the luma
// PSNR of the output pictures against the pictures they came from.
point run_ovix(const clip &c, const std::vector<std::pair<const char *, const char *>> &opts, int qp,
               int repeats, int threads) {
    point r;
    const int w = c.width, hgt = c.height;
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.i_threads = threads;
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
    ovix_picture_alloc(&pic, OVIX_CSP_I420, w, hgt);
    const int total = c.frames() * repeats;
    int64_t bytes = 0, ssd = 0;
    int done = 0;
    auto account = [&](ovix_nal *nal, int i_nal) {
        if (!i_nal)
            return;
        for (int i = 0; i < i_nal; i++)
            bytes += nal[i].i_payload + 4;
        ssd += luma_ssd(out.img.plane[0], out.img.i_stride[0], c.frame((int)out.i_pts % c.frames()), w, hgt);
        done++;
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < total; k++) {
        support::copy_i420(pic.img.plane, c.frame(k % c.frames()), w, hgt);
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
    return measured(bytes, ssd, total, seconds, w, hgt);
}

// The pictures of c played forward, then back, and so on, until there are n.
std::vector<uint8_t> forward_and_back(const clip &c, int n) {
    const int count = c.frames(), period = std::max(1, 2 * (count - 1));
    std::vector<uint8_t> data;
    data.reserve(c.frame_size() * n);
    for (int k = 0; k < n; k++) {
        const int phase = k % period, i = phase < count ? phase : period - phase;
        data.insert(data.end(), c.frame(i), c.frame(i) + c.frame_size());
    }
    return data;
}

// The frames per second of all four QPs' runs together.
double overall_fps(const point pts[4]) {
    double seconds_per_frame = 0;
    for (int q = 0; q < 4; q++)
        seconds_per_frame += 1 / pts[q].fps;
    return 4 / seconds_per_frame;
}

}  // namespace

int main(int argc, char **argv) {
    int arg = 1;
    int repeats = 3;
    if (arg < argc && isdigit((unsigned char)argv[arg][0]))
        repeats = std::max(1, atoi(argv[arg++]));
    std::string clip_name = std::string(OVIX_TEST_DATA) + "/foreman_352x288_30f.yuv";
    clip c;
    c.width = 352;
    c.height = 288;
    if (arg + 1 < argc && strstr(argv[arg], ".yuv")) {
        clip_name = argv[arg++];
        if (sscanf(argv[arg++], "%dx%d", &c.width, &c.height) != 2 || c.width <= 0 || c.height <= 0 ||
            c.width % 2 || c.height % 2) {
            fprintf(stderr, "bench_inter: the size must be WIDTHxHEIGHT, both even\n");
            return 1;
        }
    }
    std::vector<int> thread_counts;
    if (arg < argc && !strncmp(argv[arg], "threads=", 8)) {
        for (const char *t = argv[arg] + 8; *t;) {
            char *end;
            const long n = strtol(t, &end, 10);
            if (end == t || n < 1 || n > 128 || (*end && *end != ',')) {
                fprintf(stderr, "bench_inter: threads= takes counts from 1 to 128, separated by commas\n");
                return 1;
            }
            thread_counts.push_back((int)n);
            t = *end ? end + 1 : end;
        }
        arg++;
    }
    if (thread_counts.empty())
        thread_counts.push_back(1);
    int length = 0;
    if (arg < argc && !strncmp(argv[arg], "frames=", 7)) {
        char *end;
        const long n = strtol(argv[arg] + 7, &end, 10);
        if (end == argv[arg] + 7 || *end || n < 1 || n > 100000) {
            fprintf(stderr, "bench_inter: frames= takes a count from 1 to 100000\n");
            return 1;
        }
        length = (int)n;
        arg++;
    }
    c.data = support::read_file(clip_name);
    if (c.frames() < 1) {
        fprintf(stderr, "bench_inter: can't read a %dx%d picture from %s\n", c.width, c.height,
                clip_name.c_str());
        return 1;
    }
    if (length)
        c.data = forward_and_back(c, length);
    // against: the setting this one is compared with beside OpenH264 (-1: none).
    struct setting {
        const char *key, *name;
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
        {"defaults", "ovix defaults (CABAC)", {}, 1},
        {"cavlc", "ovix defaults, CAVLC", {{"cabac", "0"}}, -1},
        {"fast",
         "ovix fast (me dia, subme 1, partitions none, CAVLC)",
         {{"me", "dia"},
          {"subme", "1"},
          {"ref", "1"},
          {"bframes", "0"},
          {"partitions", "none"},
          {"cabac", "0"}},
         -1},
        {"slow", "ovix slow (subme 7, umh, ref 3, all partitions, 8x8dct)", slow, 4},
        {"slow-cavlc", "ovix slow, CAVLC", with(slow, "cabac", "0"), -1},
        {"trellis", "ovix slow, trellis 2", with(slow, "trellis", "2"), 3},
        {"bframes",
         "ovix defaults, bframes 3 adaptive",
         {{"bframes", "3"}, {"b-adapt", "1"}, {"b-pyramid", "0"}},
         0},
        {"pyramid",
         "ovix defaults, bframes 3 adaptive, B-pyramid",
         {{"bframes", "3"}, {"b-adapt", "1"}, {"b-pyramid", "1"}},
         0},
    };
    const int n_settings = (int)(sizeof settings / sizeof settings[0]);
    std::vector<bool> chosen(n_settings, arg >= argc);
    for (; arg < argc; arg++) {
        int k = 0;
        while (k < n_settings && strcmp(settings[k].key, argv[arg]))
            k++;
        if (k == n_settings) {
            fprintf(stderr, "bench_inter: no setting named %s\n", argv[arg]);
            return 1;
        }
        chosen[k] = true;
    }
    printf("%s %dx%d, %d frames per run, constant QP\n", clip_name.c_str(), c.width, c.height,
           c.frames() * repeats);
    point ref[4];
    printf("%-58s %4s %8s %9s %7s\n", "encoder", "QP", "fps", "kb/s", "PSNR-Y");
    for (int q = 0; q < 4; q++) {
        ref[q] = run_openh264(c, kQps[q], repeats);
        if (!ref[q].ok) {
            fprintf(stderr, "bench_inter: OpenH264 failed at QP %d\n", kQps[q]);
            return 1;
        }
        printf("%-58s %4d %8.1f %9.2f %7.3f\n", "OpenH264 (1 ref, CAVLC)", kQps[q], ref[q].fps, ref[q].kbps,
               ref[q].psnr);
    }
    printf("%-58s %.1f fps\n", "OpenH264 (1 ref, CAVLC)", overall_fps(ref));
    int ret = 0;
    std::vector<std::vector<point>> curves(n_settings);
    for (int k = 0; k < n_settings && !ret; k++) {
        if (!chosen[k])
            continue;
        const setting &s = settings[k];
        double first_fps = 0;
        for (size_t t = 0; t < thread_counts.size() && !ret; t++) {
            const int threads = thread_counts[t];
            char name[96];
            if (threads == 1)
                snprintf(name, sizeof name, "%s", s.name);
            else
                snprintf(name, sizeof name, "%s, %d threads", s.name, threads);
            std::vector<point> test(4);
            for (int q = 0; q < 4; q++) {
                test[q] = run_ovix(c, s.opts, kQps[q], repeats, threads);
                if (!test[q].ok) {
                    fprintf(stderr, "bench_inter: %s failed at QP %d\n", name, kQps[q]);
                    ret = 1;
                    break;
                }
                printf("%-58s %4d %8.1f %9.2f %7.3f\n", name, kQps[q], test[q].fps, test[q].kbps,
                       test[q].psnr);
            }
            if (ret)
                break;
            const double fps = overall_fps(test.data());
            printf("%-58s %.1f fps, %.2fx OpenH264's; BD-rate against OpenH264: %+.1f%%\n", name, fps,
                   fps / overall_fps(ref), bd_rate(ref, test.data()));
            if (t == 0) {
                first_fps = fps;
                curves[k] = test;
            } else {
                printf("%-58s %.2fx the speed at %d threads\n", name, fps / first_fps, thread_counts[0]);
            }
        }
    }
    for (int k = 0; k < n_settings && !ret; k++)
        if (settings[k].against >= 0 && !curves[k].empty() && !curves[settings[k].against].empty())
            printf("%s: BD-rate against %s: %+.1f%%\n", settings[k].name, settings[settings[k].against].name,
                   bd_rate(curves[settings[k].against].data(), curves[k].data()));
    return ret;
}
