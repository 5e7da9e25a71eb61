// The fields of a stream's first sequence parameter set that a level limits, as the stream
// tests check them against the standard's level table (tests/data/h264-tables/level_limits.txt).
#ifndef OVIX_TESTS_DECODERS_SPS_H
#define OVIX_TESTS_DECODERS_SPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ovix.h"

namespace decoders {

struct sps_limits {
    int level_idc = -1, num_ref_frames = -1, mb_width = 0, mb_height = 0, max_dec_frame_buffering = -1;
    int frame_mbs_only = -1;
};

// Read from the first SPS of an Annex B stream; a field left at its start value was not reached.
inline sps_limits read_sps(const std::vector<uint8_t> &stream) {
    sps_limits out;
    std::vector<uint8_t> rbsp;
    for (size_t i = 0; i + 4 < stream.size() && rbsp.empty(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1 || (stream[i + 3] & 0x1f) != NAL_SPS)
            continue;
        for (size_t k = i + 4; k < stream.size() && !(k + 2 < stream.size() && !stream[k] && !stream[k + 1] &&
                                                       stream[k + 2] <= 1);
             k++)
            if (!(k >= i + 6 && stream[k] == 3 && !stream[k - 1] && !stream[k - 2]))
                rbsp.push_back(stream[k]);
    }
    size_t bit = 0;
    auto u = [&](int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; k++, bit++)
            v = v << 1 | (bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1 : 0);
        return (int)v;
    };
    // A code past the end reads as 31 zeros.
    auto ue = [&]() {
        int zeros = 0;
        while (!u(1) && zeros < 31)
            zeros++;
        return (int)std::min<int64_t>(INT32_MAX, ((int64_t)1 << zeros) - 1 + (uint32_t)u(zeros));
    };
    if (rbsp.size() < 4)
        return out;
    const int profile = u(8);
    u(8);
    out.level_idc = u(8);
    ue();  // seq_parameter_set_id
    if (profile >= 100) {
        ue();      // chroma_format_idc: 4:2:0
        ue();      // bit depths
        ue();
        u(1);      // transform bypass
        if (u(1))  // the encoder writes no sequence matrices
            return out;
    }
    ue();  // log2_max_frame_num_minus4
    if (ue() != 0)
        return out;  // the encoder writes picture order count type 0
    ue();
    out.num_ref_frames = ue();
    u(1);
    out.mb_width = ue() + 1;
    out.mb_height = ue() + 1;
    out.frame_mbs_only = u(1);
    if (!out.frame_mbs_only) {
        out.mb_height *= 2;
        u(1);
    }
    u(1);
    if (u(1))  // cropping
        for (int k = 0; k < 4; k++)
            ue();
    if (!u(1))  // VUI
        return out;
    if (u(1) && u(8) == 255)  // aspect ratio
        u(32);
    if (u(1))  // overscan
        u(1);
    if (u(1) && (u(4), u(1)))  // video signal type (format, full range) and colour description
        u(24);
    if (u(1)) {  // chroma location
        ue();
        ue();
    }
    if (u(1))  // timing
        u(65);
    if (u(1) || u(1))  // the encoder writes no HRD
        return out;
    u(1);
    if (!u(1))  // bitstream restriction
        return out;
    u(1);
    for (int k = 0; k < 5; k++)
        ue();
    out.max_dec_frame_buffering = ue();
    return out;
}

}  // namespace decoders

#endif
