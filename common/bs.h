// The bit writer of every syntax writer outside the CABAC coder, and the lengths of the
// Exp-Golomb codes (H.264 clause 9.1: ue, se, te).
//
// Bits go most significant first into a byte buffer that the caller owns and keeps alive. The
// bits of the partly filled byte are the low 8 - i_left bits of *p; older contents of the byte are
// shifted out by the time it is complete, so the buffer needs no clearing. The end is guarded
// without a report: a multi-bit write that starts with fewer than five bytes left is dropped whole
// (one write of at most 33 bits reaches at most five bytes), a single bit only at the very end.
//
// Size mode counts into i_bits_encoded instead of writing; no writing operation touches that
// counter. A syntax writer is written once as a template over bs_write_mode or bs_size_mode.
#ifndef OVIX_COMMON_BS_H
#define OVIX_COMMON_BS_H

#include <array>
#include <cstdint>
#include <cstring>

struct bs_writer {
    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;
    int i_left;          // free bits in *p, 1 to 8; 8 when *p holds no bits yet
    int i_bits_encoded;  // size mode only
};

namespace bs_detail {

constexpr std::array<uint8_t, 256> make_size0_255() {
    std::array<uint8_t, 256> t{};
    t[0] = 1;
    for (int v = 1; v < 256; v++)
        t[v] = (uint8_t)(t[v / 2] + (v > 1));
    return t;
}

constexpr std::array<uint8_t, 255> make_size0_254(const std::array<uint8_t, 256> &size0_255) {
    std::array<uint8_t, 255> t{};
    for (int v = 0; v < 255; v++)
        t[v] = (uint8_t)(2 * size0_255[v + 1] - 1);
    return t;
}

}  // namespace bs_detail

// Entry v: the number of significant bits of v (1 for 0).
static constexpr std::array<uint8_t, 256> i_size0_255 = bs_detail::make_size0_255();
// Entry v: the length of ue(v).
static constexpr std::array<uint8_t, 255> i_size0_254 = bs_detail::make_size0_254(i_size0_255);

static inline void bs_init(bs_writer *s, void *p_data, int i_data) {
    s->p_start = (uint8_t *)p_data;
    s->p = s->p_start;
    s->p_end = s->p_start + i_data;
    s->i_left = 8;
}

static inline int bs_pos(const bs_writer *s) {
    return (int)(8 * (s->p - s->p_start) + 8 - s->i_left);
}

// The low i_count bits of i_bits (i_count 1 to 33; bit 32 of a 33-bit write is 0). Without a loop:
// the bits of the partly filled byte and the new ones, at most 40, are stored left-aligned as five
// bytes at once, and the byte left partly filled gets its bits at the low end again.
static inline void bs_write(bs_writer *s, int i_count, uint32_t i_bits) {
    if (s->p_end - s->p <= 4)
        return;
    const int i_total = 8 - s->i_left + i_count;
    // The old contents above the partial byte's bits fall out of the 64 bits here.
    const uint64_t acc = (uint64_t)*s->p << i_count | (i_bits & ((UINT64_C(1) << i_count) - 1));
    // Two shifts, each below 64 for any total up to 40 (a count of 0 included).
    const uint64_t aligned = acc << 24 << (40 - i_total);
    const uint32_t head = __builtin_bswap32((uint32_t)(aligned >> 32));
    memcpy(s->p, &head, 4);
    s->p[4] = (uint8_t)(aligned >> 24);
    s->p += i_total >> 3;
    s->i_left = 8 - (i_total & 7);
    if (i_total & 7)
        *s->p = (uint8_t)acc;
}

static inline void bs_write_bit(bs_writer *s, uint32_t i_bit) {
    if (s->p >= s->p_end)
        return;
    *s->p = (uint8_t)((*s->p << 1) | i_bit);
    if (--s->i_left == 0) {
        s->p++;
        s->i_left = 8;
    }
}

// Significant bits of w > 0.
static inline int bs_bit_count(uint32_t w) {
    return 32 - __builtin_clz(w);
}

// v up to 2^32 - 2.
static inline void bs_write_ue(bs_writer *s, uint32_t v) {
    if (v == 0) {
        bs_write_bit(s, 1);
        return;
    }
    uint32_t w = v + 1;
    int b = bs_bit_count(w);
    if (b <= 17) {
        bs_write(s, 2 * b - 1, w);
        return;
    }
    // Longer than one write may be: the zeros with the leading one, then the remaining bits.
    bs_write(s, b, 1);
    bs_write(s, b - 1, w);
}

static inline uint32_t bs_se_code(int v) {
    return v > 0 ? 2 * (uint32_t)v - 1 : -2 * (uint32_t)v;
}

// v above INT_MIN.
static inline void bs_write_se(bs_writer *s, int v) {
    bs_write_ue(s, bs_se_code(v));
}

// Range x (the largest value), v 0 or 1 when x is 1.
static inline void bs_write_te(bs_writer *s, int x, int v) {
    if (x == 1)
        bs_write_bit(s, !v);
    else if (x > 1)
        bs_write_ue(s, (uint32_t)v);
}

static inline void bs_align_zero(bs_writer *s) {
    if (s->i_left != 8) {
        *s->p = (uint8_t)(*s->p << s->i_left);
        s->p++;
        s->i_left = 8;
    }
}

static inline void bs_align_one(bs_writer *s) {
    if (s->i_left != 8) {
        *s->p = (uint8_t)((*s->p << s->i_left) | ((1 << s->i_left) - 1));
        s->p++;
        s->i_left = 8;
    }
}

static inline void bs_trailing_bits(bs_writer *s) {
    bs_write_bit(s, 1);
    if (s->i_left != 8)
        bs_write(s, s->i_left, 0);
}

static inline int bs_size_ue(uint32_t v) {
    if (v < 255)
        return i_size0_254[v];
    uint32_t w = v + 1;
    int i_size = 0;
    if (w > 0xffff) {
        w >>= 16;
        i_size += 32;
    }
    if (w > 0xff) {
        w >>= 8;
        i_size += 16;
    }
    return i_size + i_size0_254[w - 1];
}

static inline int bs_size_se(int v) {
    return bs_size_ue(bs_se_code(v));
}

static inline int bs_size_te(int x, int v) {
    if (x == 1)
        return 1;
    if (x > 1)
        return bs_size_ue((uint32_t)v);
    return 0;
}

// The two modes of a syntax writer.
struct bs_write_mode {
    static constexpr bool b_size = false;
    static void write(bs_writer *s, int i_count, uint32_t i_bits) { bs_write(s, i_count, i_bits); }
    static void write_bit(bs_writer *s, uint32_t i_bit) { bs_write_bit(s, i_bit); }
    static void write_ue(bs_writer *s, uint32_t v) { bs_write_ue(s, v); }
    static void write_se(bs_writer *s, int v) { bs_write_se(s, v); }
    static void write_te(bs_writer *s, int x, int v) { bs_write_te(s, x, v); }
    static void align_zero(bs_writer *s) { bs_align_zero(s); }
};

// Counts what bs_write_mode would write, alignment bits excepted; touches nothing but the counter.
struct bs_size_mode {
    static constexpr bool b_size = true;
    static void write(bs_writer *s, int i_count, uint32_t) { s->i_bits_encoded += i_count; }
    static void write_bit(bs_writer *s, uint32_t) { s->i_bits_encoded++; }
    static void write_ue(bs_writer *s, uint32_t v) { s->i_bits_encoded += bs_size_ue(v); }
    static void write_se(bs_writer *s, int v) { s->i_bits_encoded += bs_size_se(v); }
    static void write_te(bs_writer *s, int x, int v) { s->i_bits_encoded += bs_size_te(x, v); }
    static void align_zero(bs_writer *) {}
};

#endif
