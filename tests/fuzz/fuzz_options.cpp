// The option parser and printer: lines of name=value (or a name alone) applied to a configuration,
// the option line printed with and without the picture size, then an encoder opened on the result
// and two pictures encoded. The first two bytes choose the picture size, the next two the
// pictures' type (one past the types and -1 included) and forced QP plus 1 (its last four values
// far out of range).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const ovix_param base = fuzz::defaults(2 + 2 * (data[0] % 24), 2 + 2 * (data[1] % 24));
    ovix_param p = base;
    static const int extreme_qpplus1[] = {INT_MIN, INT_MAX, -1, 1000};
    const int i_type = data[2] % 8 == 7 ? -1 : data[2] % 8;
    const int i_qpplus1 = data[3] % 64 < 60 ? data[3] % 64 : extreme_qpplus1[data[3] % 64 - 60];
    const std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        const std::string name = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        fuzz::parse(&p, base, name.c_str(), eq == std::string::npos ? nullptr : value.c_str());
    }
    p.pf_log = fuzz::quiet;
    p.p_log_private = nullptr;

    for (int b_res : {0, 1}) {
        char *line = ovix_param2string(&p, b_res);
        if (!line)
            abort();
        ovix_free(line);
    }

    // Nothing outside the working directory is read or written, no instruction the processor
    // lacks is chosen, and the thread count stays small.
    ovix_param run = p;
    run.psz_cqm_file = nullptr;
    run.psz_dump_yuv = nullptr;
    run.rc.b_stat_write = run.rc.b_stat_read = 0;
    run.cpu &= base.cpu;
    if (run.i_threads < 1 || run.i_threads > 3)
        run.i_threads = 1 + (run.i_threads & 1);
    fuzz::encode(run, 2, i_type, i_qpplus1);
    fuzz::release_texts(&p, base);
    return 0;
}
