// CAVLC coding of the macroblock layer (H.264 clauses 7.3.5 and 9.2).
//
// Every writer exists in two modes from one source, as a template over bs_write_mode or
// bs_size_mode (common/bs.h): the write mode codes into the bit writer, the size mode adds exactly
// the bits the write mode would write to bs_writer::i_bits_encoded and touches nothing else of the
// writer. Only the write mode keeps the frame statistics. The rate-distortion costs run the size
// mode on the current macroblock state, which it only reads: the counts of the blocks it codes,
// which the blocks after them predict from, go into the caller's array.
#ifndef OVIX_ENCODER_CAVLC_H
#define OVIX_ENCODER_CAVLC_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/x86/quant.h"

// A code word, right-aligned in code; length 0: no code.
struct ovix_vlc {
    uint16_t code;
    uint16_t length;
};

// coeff_token (Table 9-5) by nC class and total_coeff * 4 + trailing_ones. Classes: 0 for
// 0 <= nC < 2, 1 for 2 <= nC < 4, 2 for 4 <= nC < 8, 3 for 8 <= nC, 4 for chroma DC (nC = -1).
extern const ovix_vlc ovix_coeff_token[5][68];
// total_zeros by [total_coeff - 1][total_zeros]: 4x4 and AC blocks (Tables 9-7 and 9-8) and 4:2:0
// chroma DC (Table 9-9).
extern const ovix_vlc ovix_total_zeros[15][16];
extern const ovix_vlc ovix_total_zeros_dc[3][4];
// run_before by [min(zeros_left, 7) - 1][run_before] (Table 9-10).
extern const ovix_vlc ovix_run_before[7][15];

// Residual block indices besides the 4x4 blocks 0-23 (luma 0-15 in decoding order, Cb 16-19,
// Cr 20-23).
enum { BLOCK_INDEX_CHROMA_DC = -1, BLOCK_INDEX_LUMA_DC = -2 };

// Writes the macroblock layer of the current macroblock (never a skip), keeps the coefficient
// counts of its blocks in the neighbour cache and counts its bits in the frame statistics. The
// writers code the macroblock state as encoding left it and decide nothing of it.
void ovix_macroblock_write_cavlc(ovix_encoder *h, bs_writer *bs);
// Adds to bs->i_bits_encoded the bits ovix_macroblock_write_cavlc would write (PCM alignment
// excepted). The coefficient counts are read from and stored into nnz, cells as the cache's;
// nothing else changes.
void ovix_macroblock_size_cavlc(const ovix_encoder *h, bs_writer *bs, uint8_t *nnz);
// Bits of one partition without its mb_type: a sub-macroblock of P_8x8 or B_8x8 (BLOCK_8x8, i8 its
// index) or a half of P_L0 (BLOCK_16x8 or BLOCK_8x16, i8 the index of its first 8x8 block); its
// counts as the macroblock's.
int ovix_partition_size_cavlc(const ovix_encoder *h, uint8_t *nnz, int i8, int i_pixel);

// Below the High profiles a level whose code needs more than the 12-bit escape cannot be coded;
// the writer codes the nearest level of the same parity instead. This replaces such levels of a
// block (i_count levels in scan order, as the writer gets them) by the level the writer codes, so
// that the reconstruction is built from what a decoder reads. Returns whether a level changed.
bool ovix_cavlc_clip_levels(int16_t *l, int i_count);

// coeff_token class of a predicted nC of 0 to 16.
static constexpr int ct_index[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// The codes of a residual block gathered into writes of up to 32 bits: every write walks the partly
// filled byte in a loop whose trips follow the lengths. The size mode counts at once.
template <class Mode>
struct bit_gather {
    bs_writer *s;
    uint64_t bits = 0;
    int n = 0;
    explicit bit_gather(bs_writer *w) : s(w) {}
    // i_count 1 to 32.
    void put(int i_count, uint32_t code) {
        if constexpr (Mode::b_size) {
            Mode::write(s, i_count, code);
        } else {
            if (n + i_count > 32)
                flush();
            bits = bits << i_count | code;
            n += i_count;
        }
    }
    void flush() {
        if (n)
            Mode::write(s, n, (uint32_t)bits);
        bits = 0;
        n = 0;
    }
};

// One coefficient level as level_prefix and level_suffix (9.2.2.1) from its level code.
template <class Mode>
static inline void block_residual_level_write(const ovix_encoder *h, bit_gather<Mode> &g, int i_level_code,
                                              int i_suffix_length) {
    const int i_prefix = i_level_code >> i_suffix_length;
    const int i_suffix_mask = (1 << i_suffix_length) - 1;
    if (i_prefix <= 13) {
        g.put(i_prefix + 1 + i_suffix_length, (1u << i_suffix_length) | (i_level_code & i_suffix_mask));
        return;
    }
    int v;
    if (i_suffix_length == 0) {
        if (i_level_code < 30) {
            g.put(19, (1u << 4) | (i_level_code - 14));  // prefix 14, 4-bit suffix
            return;
        }
        v = i_level_code - 30;
    } else {
        if (i_prefix == 14) {
            g.put(15 + i_suffix_length, (1u << i_suffix_length) | (i_level_code & i_suffix_mask));
            return;
        }
        v = i_level_code - (15 << i_suffix_length);
    }
    if (v < 4096) {
        g.put(28, (1u << 12) | v);  // prefix 15, 12-bit suffix
        return;
    }
    if (h->sps->i_profile_idc < 100) {
        // Longer escapes exist only in the High profiles: code the nearest level of the same parity
        // and keep rate-distortion decisions away from it.
        if constexpr (Mode::b_size)
            g.s->i_bits_encoded += 1000000;
        else
            ovix_log(h, OVIX_LOG_WARNING, "OVERFLOW levelcode=%d is only allowed in High Profile", v);
        g.put(28, (1u << 12) | (4094 + (v & 1)));
        return;
    }
    int i_prefix_escape = 15;
    while (v >= 1 << (i_prefix_escape - 3)) {
        v -= 1 << (i_prefix_escape - 3);
        i_prefix_escape++;
    }
    g.put(i_prefix_escape + 1, 1);
    g.put(i_prefix_escape - 3, v);
}

// Each byte with its bits in reverse order.
struct cavlc_bit_reverse_table {
    uint8_t byte[256];
    constexpr cavlc_bit_reverse_table() : byte() {
        for (int i = 0; i < 256; i++)
            for (int b = 0; b < 8; b++)
                byte[i] |= (uint8_t)((i >> b & 1) << (7 - b));
    }
};
static constexpr cavlc_bit_reverse_table cavlc_bit_reverse;

// Bit i set when level i of the n (at most 16) is nonzero; by SSE2 where the flag word allows it.
static inline uint32_t cavlc_level_mask(const ovix_encoder *h, const int16_t *l, int n) {
    if (h->param.cpu & OVIX_CPU_SSE2)
        return ovix_nonzero_mask_sse2(l, n);
    uint32_t m = 0;
    for (int i = 0; i < n; i++)
        m |= (uint32_t)(l[i] != 0) << i;
    return m;
}

// The residual coder is defined here, private to each file that includes it, because the
// rate-distortion costs of intra blocks run its size mode directly.
//
// Codes the i_count levels (4, 15 or 16, in scan order) of block i_idx (BLOCK_INDEX_LUMA_DC,
// BLOCK_INDEX_CHROMA_DC or 0-23); an AC block is passed from its second level with i_count 15.
// nC comes from the coefficient counts nnz, cells as in the neighbour cache, so the counts of the
// macroblock's earlier blocks must be there already. Returns the number of nonzero levels.
template <class Mode>
static inline int block_residual_write_cavlc(const ovix_encoder *h, bs_writer *s, const uint8_t *nnz,
                                             int i_idx, const int16_t *l, int i_count) {
    // coeff_token by the block's nC class.
    const ovix_vlc *ct_class =
        i_idx == BLOCK_INDEX_CHROMA_DC
            ? ovix_coeff_token[4]
            : ovix_coeff_token[ct_index[ovix_mb_predict_non_zero_code(nnz, i_idx < 0 ? 0 : i_idx)]];
    uint32_t nz = cavlc_level_mask(h, l, i_count);
    if (!nz) {
        if (ct_class[0].length)
            Mode::write(s, ct_class[0].length, ct_class[0].code);
        return 0;
    }

    // The levels from the highest frequency down, found from the mask of nonzero levels without a
    // test per level; the walk counts them too (a popcount would be a library call where the build
    // lacks the instruction).
    int level[16];
    int pos[16];
    // Past the last level these read as no trailing one.
    level[0] = level[1] = level[2] = 0;
    // The walk goes over the mask reversed (level i at bit 15 - i), clearing its lowest bit: that
    // step waits on no bit search, so the searches of successive levels overlap.
    uint32_t rev = (uint32_t)cavlc_bit_reverse.byte[nz & 255] << 8 | cavlc_bit_reverse.byte[nz >> 8];
    int i_total = 0;
    do {
        pos[i_total] = 15 - __builtin_ctz(rev);
        level[i_total] = l[pos[i_total]];
        rev &= rev - 1;
        i_total++;
    } while (rev);
    const int i_total_zero = pos[0] + 1 - i_total;

    // The trailing ones (up to three +-1 from the top) and their signs, first one highest, without
    // a branch per level.
    const uint32_t ones = (uint32_t)(abs(level[0]) == 1) | (uint32_t)(abs(level[1]) == 1) << 1 |
                          (uint32_t)(abs(level[2]) == 1) << 2;
    const int i_trailing = __builtin_ctz(~ones);
    const int i_sign = ((level[0] < 0) << 2 | (level[1] < 0) << 1 | (level[2] < 0)) >> (3 - i_trailing);

    const ovix_vlc &ct = ct_class[i_total * 4 + i_trailing];
    bit_gather<Mode> g(s);
    // The token and the signs of the trailing ones (at most 19 bits) as one code.
    g.put(ct.length + i_trailing, (uint32_t)ct.code << i_trailing | i_sign);

    int i_suffix_length = i_total > 10 && i_trailing < 3;
    for (int k = i_trailing; k < i_total; k++) {
        const int i_abs = abs(level[k]);
        int i_level_code = 2 * i_abs - 2 + (level[k] < 0);
        // After fewer than three trailing ones the first level is known to exceed 1.
        if (k == i_trailing && i_trailing < 3)
            i_level_code -= 2;
        block_residual_level_write<Mode>(h, g, i_level_code, i_suffix_length);
        if (i_suffix_length == 0)
            i_suffix_length = 1;
        if (i_abs > 3 << (i_suffix_length - 1) && i_suffix_length < 6)
            i_suffix_length++;
    }

    if (i_total < i_count) {
        const ovix_vlc &tz = i_idx == BLOCK_INDEX_CHROMA_DC ? ovix_total_zeros_dc[i_total - 1][i_total_zero]
                                                            : ovix_total_zeros[i_total - 1][i_total_zero];
        g.put(tz.length, tz.code);
    }

    // The run of the lowest level is implied.
    int i_zero_left = i_total_zero;
    for (int k = 0; k < i_total - 1 && i_zero_left > 0; k++) {
        const int i_run = pos[k] - pos[k + 1] - 1;
        const ovix_vlc &rb = ovix_run_before[(i_zero_left < 7 ? i_zero_left : 7) - 1][i_run];
        g.put(rb.length, rb.code);
        i_zero_left -= i_run;
    }
    g.flush();
    return i_total;
}

// The same with the counts of the neighbour cache.
template <class Mode>
static inline int block_residual_write_cavlc(const ovix_encoder *h, bs_writer *s, int i_idx, const int16_t *l,
                                             int i_count) {
    return block_residual_write_cavlc<Mode>(h, s, h->mb.cache.non_zero_count, i_idx, l, i_count);
}

#endif
