// NAL escaping: a unit written in byte-stream form into the documented worst-case size must hold
// no start-code prefix after its start code and read back to itself; any bytes read as a unit
// stay within the documented size. The first byte gives the priority, type and start-code flag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 20))
        return 0;
    std::vector<uint8_t> payload(data + 1, data + size);
    const int i_ref_idc = data[0] >> 5 & 3, i_type = data[0] & 31, b_annexb = data[0] >> 7;
    ovix_nal nal = {i_ref_idc, i_type, (int)payload.size(), payload.data()};
    std::vector<uint8_t> out(payload.size() * 3 / 2 + 5);
    int i_size = -1;
    const int ret = ovix_nal_encode(out.data(), &i_size, b_annexb, &nal);
    if (ret != i_size || i_size < 1 || (size_t)i_size > out.size())
        abort();
    const size_t start = b_annexb ? 4 : 0;
    if (b_annexb && memcmp(out.data(), "\0\0\0\1", 4))
        abort();
    for (size_t i = start; i + 2 < (size_t)i_size; i++)
        if (!out[i] && !out[i + 1] && out[i + 2] <= 2)
            abort();

    std::vector<uint8_t> back(i_size - start);
    ovix_nal read = {-1, -1, -1, back.data()};
    if (ovix_nal_decode(&read, out.data() + start, i_size - (int)start) != 0)
        abort();
    if (read.i_type != i_type || read.i_ref_idc != i_ref_idc || read.i_payload != (int)payload.size() ||
        !std::equal(payload.begin(), payload.end(), back.begin()))
        abort();

    // Any bytes as a unit: the payload fits a buffer of the input's size.
    std::vector<uint8_t> raw(size);
    ovix_nal any = {-1, -1, -1, raw.data()};
    if (ovix_nal_decode(&any, data, (int)size) != 0 || any.i_payload < 0 || (size_t)any.i_payload >= size)
        abort();
    return 0;
}
