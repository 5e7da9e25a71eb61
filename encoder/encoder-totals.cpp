// The totals that close logs: per frame type the count, QP, size and quality; the macroblock
// kinds, partitions, transforms, references and direct modes; the mean quality and the bitrate.
#include "encoder/encoder-totals.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "encoder/ratecontrol.h"

namespace {

// Turns the counters gathered in the stream's stat record into log lines and leaves those counters
// unchanged. Sums kept per slice type are divided by that type's count, then pooled over I, P and
// B for the closing quality and bitrate line. Shares go through one helper that yields 0 for an
// empty whole, so a kind that never occurred prints as 0.0% instead of dividing by zero. Squared
// errors become decibels in the PSNR function, which serves both the lines per type and the global
// figure.
double percent(int64_t part, int64_t whole) {
    return whole ? 100.0 * part / whole : 0.0;
}

}  // namespace

// Close calls this after joining the frame threads, so no slice is still being written, and before
// deleting rate control, whose summary is logged from here.
void ovix_log_totals(ovix_encoder *h) {
    const ovix_stats &s = h->stream->stat;
    const ovix_param &p = h->stream->param;
    const int64_t mbs = h->mb.i_mb_count;
    // Samples of one picture, luma plus two quarter-size chroma planes: 352x288 gives 152064.
    const double f_picture = (double)(p.i_width * p.i_height * 3 / 2);
    static const int order[5] = {SLICE_TYPE_I, SLICE_TYPE_SI, SLICE_TYPE_P, SLICE_TYPE_SP, SLICE_TYPE_B};
    // Indexed by the slice type's value, not by the position in order, which only sets the
    // sequence of the lines.
    static const char *const names[5] = {"P", "B", "I", "SP", "SI"};
    for (int t : order) {
        const int n = s.i_slice_count[t];
        if (n <= 0)
            continue;
        if (p.analyse.b_psnr)
            ovix_log(h, OVIX_LOG_INFO,
                     "slice %s:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f "
                     "Global:%5.2f\n",
                     names[t], n, s.f_slice_qp[t] / n, (double)s.i_slice_size[t] / n, s.f_psnr_mean_y[t] / n,
                     s.f_psnr_mean_u[t] / n, s.f_psnr_mean_v[t] / n, s.f_psnr_average[t] / n,
                     ovix_psnr((double)s.i_ssd_global[t], n * f_picture));
        else
            ovix_log(h, OVIX_LOG_INFO, "slice %s:%-5d Avg QP:%5.2f  size:%6.0f\n", names[t], n,
                     s.f_slice_qp[t] / n, (double)s.i_slice_size[t] / n);
    }
    // Shares of the three intra sizes among all macroblocks of type t. The callers test the slice
    // count first, so a type that was not coded gets no line.
    auto intra = [&](int t) {
        const int64_t all = s.i_slice_count[t] * mbs;
        return std::array<double, 3>{percent(s.i_mb_count[t][I_16x16], all),
                                     percent(s.i_mb_count[t][I_8x8], all),
                                     percent(s.i_mb_count[t][I_4x4], all)};
    };
    if (s.i_slice_count[SLICE_TYPE_I] > 0) {
        auto i = intra(SLICE_TYPE_I);
        ovix_log(h, OVIX_LOG_INFO, "mb I  I16..4: %4.1f%% %4.1f%% %4.1f%%\n", i[0], i[1], i[2]);
    }
    if (s.i_slice_count[SLICE_TYPE_P] > 0) {
        auto i = intra(SLICE_TYPE_P);
        const int64_t all = s.i_slice_count[SLICE_TYPE_P] * mbs;
        const int64_t *part = s.i_mb_partition[0];
        // Partition counts are divided by four times the macroblocks, as they are in units of an
        // 8x8 quarter, while the intra and skip counts are in whole macroblocks. With 100
        // macroblocks, a count of 200 is 50%.
        ovix_log(h, OVIX_LOG_INFO,
                 "mb P  I16..4: %4.1f%% %4.1f%% %4.1f%%  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    "
                 "skip:%4.1f%%\n",
                 i[0], i[1], i[2], percent(part[BLOCK_16x16], 4 * all),
                 percent(part[BLOCK_16x8] + part[BLOCK_8x16], 4 * all), percent(part[BLOCK_8x8], 4 * all),
                 percent(part[BLOCK_8x4] + part[BLOCK_4x8], 4 * all), percent(part[BLOCK_4x4], 4 * all),
                 percent(s.i_mb_count[SLICE_TYPE_P][P_SKIP], all));
    }
    if (s.i_slice_count[SLICE_TYPE_B] > 0) {
        auto i = intra(SLICE_TYPE_B);
        const int64_t all = s.i_slice_count[SLICE_TYPE_B] * mbs;
        const int64_t *part = s.i_mb_partition[1];
        ovix_log(h, OVIX_LOG_INFO,
                 "mb B  I16..4: %4.1f%% %4.1f%% %4.1f%%  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  "
                 "skip:%4.1f%%\n",
                 i[0], i[1], i[2], percent(part[BLOCK_16x16], 4 * all),
                 percent(part[BLOCK_16x8] + part[BLOCK_8x16], 4 * all), percent(part[BLOCK_8x8], 4 * all),
                 percent(s.i_mb_count[SLICE_TYPE_B][B_DIRECT], all),
                 percent(s.i_mb_count[SLICE_TYPE_B][B_SKIP], all));
    }

    ovix_ratecontrol_summary(h);

    // The means below divide by this count of I, P and B only. With none coded the function ends
    // here, after the rate control summary.
    const int n =
        s.i_slice_count[SLICE_TYPE_I] + s.i_slice_count[SLICE_TYPE_P] + s.i_slice_count[SLICE_TYPE_B];
    if (n <= 0)
        return;
    // Mean bytes per frame times frames per second, with 0.008 turning bytes into kilobits. For
    // example, 500000 bytes over 100 frames at 25 fps give 1000 kb/s.
    const float f_bitrate =
        (float)p.i_fps_num / (float)p.i_fps_den *
        (float)(s.i_slice_size[SLICE_TYPE_P] + s.i_slice_size[SLICE_TYPE_I] + s.i_slice_size[SLICE_TYPE_B]) /
        (float)n * 0.008f;
    const int types[3] = {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B};
    if (h->pps->b_transform_8x8_mode) {
        int64_t i8 = 0, intra_all = 0;
        for (int t : types) {
            i8 += s.i_mb_count[t][I_8x8];
            intra_all += s.i_mb_count[t][I_4x4] + s.i_mb_count[t][I_8x8] + s.i_mb_count[t][I_16x16];
        }
        ovix_log(h, OVIX_LOG_INFO, "8x8 transform  intra:%.1f%%  inter:%.1f%%\n", percent(i8, intra_all),
                 percent(s.i_mb_count_8x8dct[1], s.i_mb_count_8x8dct[0]));
    }
    if (p.analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO && s.i_slice_count[SLICE_TYPE_B])
        ovix_log(h, OVIX_LOG_INFO, "direct mvs  spatial:%.1f%%  temporal:%.1f%%\n",
                 percent(s.i_direct_frames[1], s.i_slice_count[SLICE_TYPE_B]),
                 percent(s.i_direct_frames[0], s.i_slice_count[SLICE_TYPE_B]));
    if (h->stream->frames.i_max_ref0 > 1) {
        for (int list = 0; list < 2; list++) {
            const int64_t *count = s.i_mb_count_ref[list];
            // Interlaced coding doubles the number of reference indices; the cap of 32 also bounds
            // the text built in buf.
            const int i_max = std::min(32, h->stream->frames.i_max_ref0 << p.b_interlaced);
            int i_last = 0;
            int64_t sum = 0;
            for (int i = 0; i < i_max; i++) {
                sum += count[i];
                if (count[i])
                    i_last = i;
            }
            // A list that used no index above 0 has nothing to compare and gets no line.
            if (i_last <= 0)
                continue;
            // Room for 32 entries of up to 8 characters and the terminator; the longest, "
            // 100.0%", takes 7.
            char buf[32 * 8 + 1] = "";
            for (int i = 0; i <= i_last; i++)
                snprintf(buf + strlen(buf), sizeof(buf) - strlen(buf), " %4.1f%%", percent(count[i], sum));
            ovix_log(h, OVIX_LOG_INFO, "ref %c %s\n", list ? 'B' : 'P', buf);
        }
    }
    if (p.analyse.b_ssim) {
        double f = 0;
        for (int t : types)
            f += s.f_ssim_mean_y[t];
        ovix_log(h, OVIX_LOG_INFO, "SSIM Mean Y:%.7f\n", f / n);
    }
    if (p.analyse.b_psnr) {
        // The means average the decibel values of single frames, while Global converts the pooled
        // squared error over the samples of all n frames, so the two differ when quality varies.
        double y = 0, u = 0, v = 0, avg = 0;
        int64_t ssd = 0;
        for (int t : types) {
            y += s.f_psnr_mean_y[t];
            u += s.f_psnr_mean_u[t];
            v += s.f_psnr_mean_v[t];
            avg += s.f_psnr_average[t];
            ssd += s.i_ssd_global[t];
        }
        ovix_log(h, OVIX_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                 y / n, u / n, v / n, avg / n, ovix_psnr((double)ssd, n * f_picture), f_bitrate);
    } else {
        ovix_log(h, OVIX_LOG_INFO, "kb/s:%.1f\n", f_bitrate);
    }
}

// The error is normalised by the squared peak 255 * 255 = 65025, so a mean squared error of 1 per
// sample gives about 48.13 dB.
float ovix_psnr(double f_sse, double f_size) {
    double f_mse = f_sse / (f_size * 65025.0);
    // The formula itself reaches 100 dB at 1e-10, so the cap joins it without a jump and keeps a
    // zero error away from the logarithm.
    if (f_mse <= 1e-10)
        return 100;
    return (float)(-10.0 * log10(f_mse));
}
