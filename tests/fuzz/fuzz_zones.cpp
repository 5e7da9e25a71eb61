// Zones and the rate equation: the input's first line is the zones text, the rest the rate
// equation, for an encoder under constant QP, constant rate factor or average bitrate (the first
// byte) that codes four pictures, so that several zones begin and end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t feed = text.find('\n');
    const std::string zones = text.substr(0, feed);
    const std::string rceq = feed == std::string::npos ? "" : text.substr(feed + 1);
    ovix_param p = fuzz::defaults(32, 32);
    static const int methods[3] = {OVIX_RC_CQP, OVIX_RC_CRF, OVIX_RC_ABR};
    p.rc.i_rc_method = methods[data[0] % 3];
    p.rc.i_qp_constant = (data[0] >> 2) % 52;
    p.rc.f_rate_factor = 23;
    p.rc.i_bitrate = 300;
    p.rc.psz_zones = const_cast<char *>(zones.c_str());
    if (feed != std::string::npos)
        p.rc.psz_rc_eq = const_cast<char *>(rceq.c_str());
    fuzz::encode(p, 4);
    return 0;
}
