// The matrix file: the input is the file's text, read by an encoder's open (with the 8x8 transform
// when the first byte is odd, at a QP from the first byte) and used for two pictures.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string file = fuzz::scratch_file("cqm", data + 1, size - 1);
    ovix_param p = fuzz::defaults(32, 32);
    p.rc.i_rc_method = OVIX_RC_CQP;
    p.rc.i_qp_constant = data[0] % 52;
    p.analyse.b_transform_8x8 = data[0] & 1;
    p.psz_cqm_file = const_cast<char *>(file.c_str());
    fuzz::encode(p, 2);
    remove(file.c_str());
    return 0;
}
