// The statistics file of a second pass: the input is the file's text, read by an encoder's open
// and used for the frame types and QPs of three pictures, which may run past its lines. The first
// byte chooses average bitrate or constant QP, the B-frame count (the spare entries), the frame
// count the caller gives, a VBV, two frame threads and scene cuts found before coding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string file = fuzz::scratch_file("stats", data + 1, size - 1);
    ovix_param p = fuzz::defaults(48, 32);
    p.rc.i_rc_method = data[0] & 1 ? OVIX_RC_ABR : OVIX_RC_CQP;
    p.rc.i_bitrate = 300;
    p.i_bframe = ((data[0] >> 1) & 3) % 3;
    p.i_frame_total = (data[0] >> 3) & 3;
    if (data[0] & 0x20) {
        p.rc.i_vbv_max_bitrate = 400;
        p.rc.i_vbv_buffer_size = 200;
    }
    p.i_threads = data[0] & 0x40 ? 2 : 1;
    p.b_pre_scenecut = data[0] >> 7;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = const_cast<char *>(file.c_str());
    fuzz::encode(p, 3);
    remove(file.c_str());
    return 0;
}
