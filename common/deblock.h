// Deblocking filter: the eight edge filters of the H.264 loop filter, their thresholds, and the row
// driver that derives boundary strengths from the macroblock data of the frame being reconstructed.
//
// pix is the first sample on the q side of the edge: the first line below a horizontal edge ("v"
// filters) or the first column right of a vertical edge ("h" filters); stride is the distance
// between lines. A luma filter covers 16 lines in four groups of 4, a chroma filter 8 lines in four
// groups of 2; tc0[k] belongs to group k. A luma tc0 entry is -1 (group not filtered) or 0 to 25, a
// chroma entry 0 (not filtered) or 1 to 26; alpha is 0 to 255 and beta 0 to 18. The luma filters of
// horizontal edges take pix and stride in multiples of 16.
#ifndef OVIX_COMMON_DEBLOCK_H
#define OVIX_COMMON_DEBLOCK_H

#include <cstdint>

struct ovix_encoder;

typedef void (*ovix_deblock_fn)(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0);
typedef void (*ovix_deblock_intra_fn)(uint8_t *pix, int stride, int alpha, int beta);

struct ovix_deblock_ops {
    ovix_deblock_fn deblock_v_luma;
    ovix_deblock_fn deblock_h_luma;
    ovix_deblock_fn deblock_v_chroma;
    ovix_deblock_fn deblock_h_chroma;
    ovix_deblock_intra_fn deblock_v_luma_intra;
    ovix_deblock_intra_fn deblock_h_luma_intra;
    ovix_deblock_intra_fn deblock_v_chroma_intra;
    ovix_deblock_intra_fn deblock_h_chroma_intra;
};

void ovix_deblock_init(uint32_t cpu, ovix_deblock_ops *pf);

// The standard's thresholds: alpha' by indexA, beta' by indexB, tC0' by indexA for bS 1 to 3.
constexpr int i_alpha_table[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                   0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                   15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                   71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr int i_beta_table[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                                  2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
constexpr int i_tc0_table[52][3] = {
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 1},    {0, 0, 1},    {0, 0, 1},   {0, 0, 1},  {0, 1, 1},  {0, 1, 1},   {1, 1, 1},
    {1, 1, 1},   {1, 1, 1},    {1, 1, 1},    {1, 1, 2},   {1, 1, 2},  {1, 1, 2},  {1, 1, 2},   {1, 2, 3},
    {1, 2, 3},   {2, 2, 3},    {2, 2, 4},    {2, 3, 4},   {2, 3, 4},  {3, 3, 5},  {3, 4, 6},   {3, 4, 6},
    {4, 5, 7},   {4, 5, 8},    {4, 6, 9},    {5, 7, 10},  {6, 8, 11}, {6, 8, 13}, {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};
// The standard's chroma QP by qPI 0 to 51.
constexpr uint8_t i_chroma_qp_table[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Filters every edge of macroblock row mb_y of h->fdec (with MBAFF, the pair row starting at the
// even mb_y).
// Bit i: whether vector i of the four along an edge (step vectors apart) differs from its
// neighbour across the edge (as far apart) by at least 4 quarter samples horizontally or ylim
// vertically.
uint32_t ovix_deblock_mv_moved(const int16_t (*mv)[2], const int16_t (*mvn)[2], int step, int ylim);
// Bit x + 4y: whether the 4x4 block at (x, y) of a macroblock has a level, from its 16 counts in
// decoding order.
uint32_t ovix_deblock_coded_mask(const uint8_t nnz[16]);

void ovix_frame_deblock_row(ovix_encoder *h, int mb_y);
void ovix_frame_deblock(ovix_encoder *h);

#endif
