// Coding through the public calls: a clip fed to an open encoder and drained, and the NAL units
// collected into an Annex B stream, for the tests that judge what comes out.
#ifndef OVIX_TESTS_SUPPORT_STREAM_H
#define OVIX_TESTS_SUPPORT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ovix.h"
#include "tests/support/clip.h"

namespace support {

// Appends the units, each with a start code and its emulation-prevention bytes.
inline void append_nals(std::vector<uint8_t> &stream, const ovix_nal *nal, int i_nal) {
    for (int i = 0; i < i_nal; i++) {
        const size_t at = stream.size();
        stream.resize(at + 5 + (size_t)nal[i].i_payload * 3 / 2 + 1);
        int size = 0;
        ovix_nal_encode(stream.data() + at, &size, 1, &nal[i]);
        stream.resize(at + (size_t)size);
    }
}

// Feeds the n frames of the clip to the open encoder h (pts = frame number), then drains it;
// `out` gets the NAL units and the output picture of every frame handed out, and encoding stops
// once n frames are out. False when the encoder refused a call.
template <class Out>
bool encode_clip(ovix_encoder *h, const uint8_t *src, int width, int height, int n, Out &&out) {
    const size_t frame_size = (size_t)width * height * 3 / 2;
    ovix_picture pic, pic_out;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, width, height);
    bool ok = true;
    for (int k = 0, done = 0; done < n && k < n + 64; k++) {
        ovix_picture *in = nullptr;
        if (k < n) {
            copy_i420(pic.img.plane, src + k * frame_size, width, height);
            pic.i_type = OVIX_TYPE_AUTO;
            pic.i_pts = k;
            in = &pic;
        }
        ovix_nal *nal;
        int i_nal;
        if (ovix_encoder_encode(h, &nal, &i_nal, in, &pic_out) < 0) {
            ok = false;
            break;
        }
        if (i_nal > 0) {
            out(nal, i_nal, pic_out);
            done++;
        }
    }
    ovix_picture_clean(&pic);
    return ok;
}

}  // namespace support

#endif
