// What the fuzz targets share: a silent log, the texts an option parse copies, a scratch file and
// a short encode through the public calls.
#ifndef OVIX_TESTS_FUZZ_FUZZ_H
#define OVIX_TESTS_FUZZ_FUZZ_H

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovix.h"

namespace fuzz {

inline void quiet(void *, int, const char *, va_list) {}

// A configuration at its defaults for pictures of w x h that logs nothing.
inline ovix_param defaults(int w, int h) {
    ovix_param p;
    ovix_param_default(&p);
    p.pf_log = quiet;
    p.i_width = w;
    p.i_height = h;
    return p;
}

// The texts of a configuration that an option replaces with a copy of its own.
inline std::array<char **, 6> texts(ovix_param *p) {
    return {&p->psz_cqm_file,   &p->psz_dump_yuv, &p->rc.psz_stat_out,
            &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->rc.psz_zones};
}

// Applies one option; a copy that replaces an earlier copy of the caller's is released, since
// the library never releases them.
inline int parse(ovix_param *p, const ovix_param &base, const char *name, const char *value) {
    std::array<char **, 6> t = texts(p), b = texts(const_cast<ovix_param *>(&base));
    char *before[6];
    for (size_t i = 0; i < t.size(); i++)
        before[i] = *t[i];
    const int ret = ovix_param_parse(p, name, value);
    for (size_t i = 0; i < t.size(); i++)
        if (*t[i] != before[i] && before[i] != *b[i])
            free(before[i]);
    return ret;
}

// Releases the copies that options left in p, and puts the base's texts back.
inline void release_texts(ovix_param *p, const ovix_param &base) {
    std::array<char **, 6> t = texts(p), b = texts(const_cast<ovix_param *>(&base));
    for (size_t i = 0; i < t.size(); i++)
        if (*t[i] != *b[i]) {
            free(*t[i]);
            *t[i] = *b[i];
        }
}

// A file of this process in the working directory, holding the given bytes.
inline std::string scratch_file(const char *what, const uint8_t *data, size_t size) {
    const std::string name = std::string("fuzz-") + what + "-" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(name.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return name;
}

// Opens an encoder, asks for the headers, encodes n pictures of a gradient (of the given type and
// forced QP plus 1) and drains it; every NAL unit goes through the byte-stream writer. Refusals
// are fine, a crash or leak is not.
inline void encode(const ovix_param &p, int n, int i_type = OVIX_TYPE_AUTO, int i_qpplus1 = 0) {
    ovix_encoder *h = ovix_encoder_open(&p);
    if (!h)
        return;
    ovix_nal *nal = nullptr;
    int i_nal = 0;
    ovix_encoder_headers(h, &nal, &i_nal);
    ovix_picture pic;
    ovix_picture_alloc(&pic, OVIX_CSP_I420, p.i_width, p.i_height);
    if (!pic.img.plane[0])
        abort();
    for (int i = 0; i < p.i_width * p.i_height * 3 / 2; i++)
        pic.img.plane[0][i] = (uint8_t)(i * 7 + (i >> 4));
    auto write = [](ovix_nal *units, int count) {
        for (int i = 0; i < count; i++) {
            std::string out((size_t)units[i].i_payload * 3 / 2 + 5, '\0');
            int i_size = 0;
            if (ovix_nal_encode(reinterpret_cast<uint8_t *>(&out[0]), &i_size, 1, &units[i]) < 0)
                abort();
        }
    };
    // The pictures, then drain calls until one hands out nothing.
    for (int k = 0;; k++) {
        ovix_picture out;
        i_nal = 0;
        pic.i_pts = k;
        pic.i_type = i_type;
        pic.i_qpplus1 = i_qpplus1;
        if (ovix_encoder_encode(h, &nal, &i_nal, k < n ? &pic : nullptr, &out) < 0 || (k >= n && !i_nal))
            break;
        write(nal, i_nal);
    }
    ovix_picture_clean(&pic);
    ovix_encoder_close(h);
}

}  // namespace fuzz

#endif
