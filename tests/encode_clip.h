// Coding a tight I420 clip through the public calls, for the tests that judge what comes out.
#ifndef OVIX_TESTS_ENCODE_CLIP_H
#define OVIX_TESTS_ENCODE_CLIP_H

#include <cstdint>

#include "ovix.h"
#include "tests/bench.h"

// Feeds the n frames of the clip to the open encoder h (pts = frame number), then drains it;
// `out` gets the NAL units and the output picture of every frame handed out, and encoding stops
// once n frames are out. False when the encoder refused a call.
template <class Out>
bool encode_clip(ovix_encoder *h, const uint8_t *clip, int width, int height, int n, Out &&out) {
    const size_t frame_size = (size_t)width * height * 3 / 2;
    ovix_picture pic, pic_out;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, width, height);
    bool ok = true;
    for (int k = 0, done = 0; done < n && k < n + 64; k++) {
        ovix_picture *in = nullptr;
        if (k < n) {
            bench::copy_i420(pic.img.plane, clip + k * frame_size, width, height);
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

#endif
