// All-intra encoding speed: the foreman clip at constant QP 26, CAVLC, coded again and again,
// with one frame thread and with more; prints frames per second, the bitrate and the PSNR of the
// output pictures against the input.
//
// Usage: bench_intra [threads...]   (default: 1, 2, 4 and the processor count)
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "ovix.h"

namespace {

constexpr int kWidth = 352, kHeight = 288, kRepeats = 10;

std::vector<uint8_t> read_clip(const std::string &name) {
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

void quiet_log(void *, int, const char *, va_list) {}

struct result {
    int threads;
    int frames;
    double seconds;
    int64_t bytes;
    int64_t ssd;
};

// Encodes the clip kRepeats times over, as one stream; the output pictures are compared with the
// input they came from.
bool run(const std::vector<uint8_t> &clip, int threads, result *r) {
    const size_t frame_size = (size_t)kWidth * kHeight * 3 / 2;
    const int clip_frames = (int)(clip.size() / frame_size);
    ovix_param p;
    ovix_param_default(&p);
    p.i_width = kWidth;
    p.i_height = kHeight;
    p.i_threads = threads;
    p.b_cabac = 0;
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.rc.f_ip_factor = 1.0f;  // I frames at QP 26 too
    p.analyse.b_transform_8x8 = 1;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.pf_log = quiet_log;
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return false;
    *r = {threads, clip_frames * kRepeats, 0.0, 0, 0};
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

}  // namespace

int main(int argc, char **argv) {
    const std::string name = std::string(OVIX_TEST_DATA) + "/foreman_352x288_30f.yuv";
    const std::vector<uint8_t> clip = read_clip(name);
    if (clip.size() < (size_t)kWidth * kHeight * 3 / 2) {
        fprintf(stderr, "bench_intra: can't read %s\n", name.c_str());
        return 1;
    }
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 2, 4, ovix_cpu_num_processors()};
    printf("foreman %dx%d, all intra, CAVLC, QP 26, %d processors\n", kWidth, kHeight,
           ovix_cpu_num_processors());
    for (int threads : counts) {
        result r;
        if (threads < 1 || !run(clip, threads, &r)) {
            fprintf(stderr, "bench_intra: the encode with %d threads failed\n", threads);
            return 1;
        }
        const double samples = (double)r.frames * kWidth * kHeight * 3 / 2;
        const double psnr = r.ssd ? -10.0 * log10((double)r.ssd / (samples * 65025.0)) : 100.0;
        printf("threads %3d: %4d frames in %6.3f s, %7.1f fps, %8.1f kb/s at 25 fps, PSNR %.3f dB\n",
               r.threads, r.frames, r.seconds, r.frames / r.seconds, r.bytes * 8.0 * 25 / r.frames / 1000.0,
               psnr);
    }
    return 0;
}
