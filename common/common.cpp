// Library services: logging, aligned memory, clock, NAL escaping, pictures, file reader.
#include "common/common.h"

#include <sys/time.h>

#include <climits>

void ovix_log(const ovix_encoder *h, int i_level, const char *psz_fmt, ...) {
    if (i_level > h->param.i_log_level)
        return;
    va_list arg;
    va_start(arg, psz_fmt);
    h->param.pf_log(h->param.p_log_private, i_level, psz_fmt, arg);
    va_end(arg);
}

void ovix_log_default(void *, int i_level, const char *psz_fmt, va_list arg) {
    static const char *const names[] = {"error", "warning", "info", "debug"};
    const char *psz_prefix = i_level >= 0 && i_level <= OVIX_LOG_DEBUG ? names[i_level] : "unknown";
    fprintf(stderr, "ovix [%s]: ", psz_prefix);
    vfprintf(stderr, psz_fmt, arg);
}

void *ovix_malloc(int i_size) {
    if (i_size < 0)
        return nullptr;
    void *p = nullptr;
    // posix_memalign of 0 bytes may return NULL; one byte keeps "NULL means failure".
    if (posix_memalign(&p, 16, i_size ? (size_t)i_size : 1))
        return nullptr;
    return p;
}

void ovix_free(void *p) {
    free(p);
}

void *ovix_realloc(void *p, int i_size) {
    if (i_size < 0)
        return nullptr;
    return realloc(p, (size_t)i_size);
}

int64_t ovix_mdate(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void ovix_reduce_fraction(int *n, int *d) {
    if (!*n || !*d)
        return;
    // The divisor of the magnitudes, which keeps the signs and never divides INT_MIN by -1.
    int64_t a = std::abs((int64_t)*n), b = std::abs((int64_t)*d);
    int64_t c = a % b;
    while (c) {
        a = b;
        b = c;
        c = a % b;
    }
    *n = (int)(*n / b);
    *d = (int)(*d / b);
}

int ovix_nal_encode(uint8_t *dst, int *pi_data, int b_annexb, const ovix_nal *nal) {
    // The header byte holds a 2-bit priority and a 5-bit type below a forbidden bit of 0.
    if (nal->i_ref_idc < 0 || nal->i_ref_idc > 3 || nal->i_type < 0 || nal->i_type > 31 ||
        nal->i_payload < 0) {
        *pi_data = 0;
        return -1;
    }
    uint8_t *p = dst;
    if (b_annexb) {
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x01;
    }
    const uint8_t header = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);
    *p++ = header;

    // A header byte of 0 (type 0, priority 0) is a zero in the stream as much as a payload byte.
    int i_zeros = header == 0x00;
    for (int i = 0; i < nal->i_payload; i++) {
        uint8_t b = nal->p_payload[i];
        if (i_zeros == 2 && b <= 0x03) {
            *p++ = 0x03;
            i_zeros = 0;
        }
        *p++ = b;
        i_zeros = b == 0x00 ? i_zeros + 1 : 0;
    }
    *pi_data = (int)(p - dst);
    return *pi_data;
}

int ovix_nal_decode(ovix_nal *nal, const uint8_t *src, int i_src) {
    if (i_src < 1) {
        nal->i_payload = 0;
        return 0;
    }
    const uint8_t *end = src + i_src;
    uint8_t *dst = nal->p_payload;

    nal->i_type = src[0] & 0x1f;
    nal->i_ref_idc = (src[0] >> 5) & 0x03;
    // Zeros count from the header byte on, as the encoder counts them.
    int i_zeros = src[0] == 0x00;
    src++;

    while (src < end) {
        // An escape behind two zeros, with a byte behind it (one that ends the input stays).
        if (i_zeros >= 2 && src[0] == 0x03 && end - src > 1) {
            src++;
            i_zeros = 0;
            continue;
        }
        i_zeros = *src == 0x00 ? i_zeros + 1 : 0;
        *dst++ = *src++;
    }
    nal->i_payload = (int)(dst - nal->p_payload);
    return 0;
}

void ovix_picture_alloc(ovix_picture *pic, int i_csp, int i_width, int i_height) {
    pic->i_type = OVIX_TYPE_AUTO;
    pic->i_qpplus1 = 0;
    pic->img.i_csp = i_csp;
    pic->img.i_plane = 3;
    pic->img.plane[0] = pic->img.plane[1] = pic->img.plane[2] = nullptr;
    pic->img.i_stride[0] = i_width;
    pic->img.i_stride[1] = pic->img.i_stride[2] = i_width / 2;

    // Sizes that a signed 32-bit block size cannot hold get no planes.
    int64_t i_luma = (int64_t)i_width * i_height;
    if (i_width <= 0 || i_height <= 0 || 3 * i_luma / 2 > INT_MAX)
        return;
    uint8_t *p = (uint8_t *)ovix_malloc((int)(3 * i_luma / 2));
    if (!p)
        return;
    pic->img.plane[0] = p;
    pic->img.plane[1] = p + i_luma;
    pic->img.plane[2] = pic->img.plane[1] + i_luma / 4;
}

void ovix_picture_clean(ovix_picture *pic) {
    ovix_free(pic->img.plane[0]);
    memset(pic, 0, sizeof(*pic));
}

char *ovix_slurp_file(const char *filename) {
    FILE *fh = fopen(filename, "rb");
    if (!fh)
        return nullptr;
    char *buf = nullptr;
    long i_size = -1;
    if (fseek(fh, 0, SEEK_END) == 0)
        i_size = ftell(fh);
    // The block holds the text, a line feed and a NUL, in a signed 32-bit size.
    if (i_size <= 0 || i_size > INT_MAX - 2 || fseek(fh, 0, SEEK_SET) != 0) {
        fclose(fh);
        return nullptr;
    }
    buf = (char *)ovix_malloc((int)i_size + 2);
    if (!buf) {
        fclose(fh);
        return nullptr;
    }
    size_t i_read = fread(buf, 1, (size_t)i_size, fh);
    fclose(fh);
    if (i_read != (size_t)i_size) {
        ovix_free(buf);
        return nullptr;
    }
    if (buf[i_size - 1] != '\n')
        buf[i_size++] = '\n';
    buf[i_size] = '\0';
    return buf;
}
