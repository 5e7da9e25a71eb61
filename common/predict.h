// Intra prediction of H.264 for 16x16 luma, 8x8 chroma, 4x4 luma and 8x8 luma blocks.
//
// Every predictor writes its n x n block in place at `src`, inside a reconstruction buffer of
// row pitch REC_STRIDE, from the neighbours already standing there: T[x] = src[x - REC_STRIDE]
// (the row above), L[y] = src[y * REC_STRIDE - 1] (the column left), Q = src[-REC_STRIDE - 1]
// (the corner). It writes nothing but its block and never checks availability: the caller picks
// a mode that the available neighbours allow. 4x4 predictors read T4..T7 as stored; without a
// top-right neighbour the caller first stores four copies of T3 there. 8x8 luma predictors read
// only the filtered edge array built by ovix_predict_8x8_filter.
#ifndef OVIX_COMMON_PREDICT_H
#define OVIX_COMMON_PREDICT_H

#include <cstdint>

typedef void (*ovix_predict_fn)(uint8_t *src);
typedef void (*ovix_predict8x8_fn)(uint8_t *src, const uint8_t edge[33]);

// The filtered neighbours of one 8x8 luma block: [7..14] the left column bottom to top (row y
// at 14 - y), [15] the corner, [16..23] the top row, [24..31] the top-right row, [32] a copy of
// [31]; [0..6] are never written. Aligned so that [16] starts a 16-byte group.
typedef uint8_t ovix_intra8x8_edge[33] __attribute__((aligned(16)));

// Values 0..3 are the coded modes; the DC variants for missing neighbours are coded as DC.
enum ovix_intra16x16_mode {
    PRED_16x16_V = 0,
    PRED_16x16_H = 1,
    PRED_16x16_DC = 2,
    PRED_16x16_P = 3,
    PRED_16x16_DC_LEFT = 4,
    PRED_16x16_DC_TOP = 5,
    PRED_16x16_DC_128 = 6
};

enum ovix_intra_chroma_mode {
    PRED_8x8C_DC = 0,
    PRED_8x8C_H = 1,
    PRED_8x8C_V = 2,
    PRED_8x8C_P = 3,
    PRED_8x8C_DC_LEFT = 4,
    PRED_8x8C_DC_TOP = 5,
    PRED_8x8C_DC_128 = 6
};

// Modes of 4x4 and 8x8 luma blocks; values 0..8 are the coded modes.
enum ovix_intra4x4_mode {
    PRED_4x4_V = 0,
    PRED_4x4_H = 1,
    PRED_4x4_DC = 2,
    PRED_4x4_DDL = 3,
    PRED_4x4_DDR = 4,
    PRED_4x4_VR = 5,
    PRED_4x4_HD = 6,
    PRED_4x4_VL = 7,
    PRED_4x4_HU = 8,
    PRED_4x4_DC_LEFT = 9,
    PRED_4x4_DC_TOP = 10,
    PRED_4x4_DC_128 = 11
};

void ovix_predict_16x16_init(int cpu, ovix_predict_fn pf[7]);
void ovix_predict_8x8c_init(int cpu, ovix_predict_fn pf[7]);
void ovix_predict_8x8_init(int cpu, ovix_predict8x8_fn pf[12]);
void ovix_predict_4x4_init(int cpu, ovix_predict_fn pf[12]);

// Builds the parts of the edge array of the 8x8 block at `src` that `i_filters` asks for
// (MB_LEFT: left column and corner, MB_TOP: top row, MB_TOP | MB_TOPRIGHT: top-right row and
// [32]), smoothing with the [1 2 1] filter. Of `i_neighbour` only MB_TOPLEFT and MB_TOPRIGHT are
// read: without the corner L0 and T0 stand in for it in the first left and top entries, and
// without the top-right row T7 stands in for it. Entries not asked for keep their contents.
void ovix_predict_8x8_filter(const uint8_t *src, uint8_t edge[33], int i_neighbour, int i_filters);

#endif
