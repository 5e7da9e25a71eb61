// Macroblock state: the shared macroblock vocabulary, the per-macroblock arrays of a thread context,
// the neighbour cache of the current macroblock and the predictors the H.264 syntax fixes (intra
// modes, coefficient counts, motion vectors, P-skip and direct vectors, bi-prediction weights).
//
// The cache grids (ovix_mb_cache) have 8 columns by 6 rows, cell = 8 * row + column. The current
// luma 4x4 blocks lie in rows 1-4, columns 4-7; Cb in rows 1-2 and Cr in rows 4-5, columns 1-2.
// Neighbours sit in the row above and the column left of each group; the top-right neighbour of
// the macroblock is cell 8 in the reference, MV and MVD grids. A missing neighbour holds a
// sentinel, so the per-block code needs no bounds test. Cells 16, 24 and 32 of the reference grids
// keep REF_UNAVAILABLE from init on: a block whose top-right cell falls there has none.
#ifndef OVIX_COMMON_MACROBLOCK_H
#define OVIX_COMMON_MACROBLOCK_H

#include <cstdint>

struct ovix_encoder;
struct ovix_frame;

constexpr int REF_UNAVAILABLE = -2;  // neighbour outside the picture or the slice
constexpr int REF_UNUSED = -1;       // list not used by the block
constexpr int NNZ_UNAVAILABLE = 0x80;

// Cell of each 4x4 block in coding order: luma 0-15 (8x8-major), Cb 16-19, Cr 20-23.
inline constexpr int32_t ovix_scan8[24] = {12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37,
                                           30, 31, 38, 39, 9,  10, 17, 18, 33, 34, 41, 42};

// Column and row, in 4-pixel units, of luma block i.
constexpr uint8_t block_idx_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t block_idx_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// ovix_block_size of a block of height 4i and width 4j at [i][j]; other cells are unused.
inline constexpr uint8_t ovix_size2pixel[5][5] = {
    {0, 0, 0, 0, 0}, {0, 6, 4, 0, 0}, {0, 5, 3, 0, 1}, {0, 0, 0, 0, 0}, {0, 0, 2, 0, 0}};

// By ovix_mb_type: whether the first and second 16x8 or 8x16 half uses list 0, list 1.
inline constexpr uint8_t ovix_mb_type_list0_table[19][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 0}, {1, 1}, {1, 0},
    {1, 1}, {0, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 0}};
inline constexpr uint8_t ovix_mb_type_list1_table[19][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1},
    {0, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 1}, {1, 1}, {0, 0}, {0, 0}};
// The type stored in the per-frame type array: I_8x8 is kept as I_4x4.
inline constexpr uint8_t ovix_mb_type_fix[19] = {0,  0,  2,  3,  4,  5,  6,  7,  8, 9,
                                                 10, 11, 12, 13, 14, 15, 16, 17, 18};

// By ovix_mb_partition: [0] uses list 0, [1] uses list 1.
inline constexpr uint8_t ovix_mb_partition_listX_table[2][17] = {
    {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}};
// ovix_block_size of each ovix_mb_partition.
inline constexpr uint8_t ovix_mb_partition_pixel_table[17] = {6, 4, 5, 3, 6, 4, 5, 3, 6,
                                                              4, 5, 3, 3, 3, 1, 2, 0};

// Coded form of a mode read from a neighbour or written: the DC variants become DC.
// The 4x4 table is indexed by mode + 1 so that a missing neighbour (-1) stays -1.
inline constexpr int8_t ovix_mb_pred_mode4x4_fix[13] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 2};
inline constexpr uint8_t ovix_mb_pred_mode16x16_fix[7] = {0, 1, 2, 3, 2, 2, 2};
inline constexpr uint8_t ovix_mb_pred_mode8x8c_fix[7] = {0, 1, 2, 3, 0, 0, 0};

// Per-macroblock arrays of one thread context; 0, or -1 after "malloc failed". A failed init leaves
// what it made for ovix_macroblock_cache_end to release.
int ovix_macroblock_cache_init(ovix_encoder *h);
void ovix_macroblock_cache_end(ovix_encoder *h);
// Binds the per-frame arrays to fdec and builds the reference-order tables of the slice.
void ovix_macroblock_slice_init(ovix_encoder *h);
void ovix_macroblock_cache_load(ovix_encoder *h, int i_mb_x, int i_mb_y);
void ovix_macroblock_cache_save(ovix_encoder *h);
// Temporal direct scale factors and implicit bi-prediction weights of a B frame.
void ovix_macroblock_bipred_init(ovix_encoder *h);

int ovix_mb_predict_intra4x4_mode(const ovix_encoder *h, int idx);
// nC of 4x4 block idx from the coefficient counts of its left and top neighbours (cells as in the
// neighbour cache). Inline: the residual writers ask for it once per block.
inline int ovix_mb_predict_non_zero_code(const uint8_t *non_zero_count, int idx) {
    const int c = ovix_scan8[idx];
    const int i_sum = non_zero_count[c - 1] + non_zero_count[c - 8];
    // A missing neighbour (0x80) leaves the other's count in the low bits.
    return i_sum < NNZ_UNAVAILABLE ? (i_sum + 1) >> 1 : i_sum & 0x7f;
}
int ovix_mb_transform_8x8_allowed(const ovix_encoder *h);

// Predictor of the partition whose first 4x4 block is idx and whose width is i_width 4x4 blocks;
// its own reference must already be in the cache.
void ovix_mb_predict_mv(const ovix_encoder *h, int i_list, int idx, int i_width, int16_t mvp[2]);
void ovix_mb_predict_mv_16x16(ovix_encoder *h, int i_list, int i_ref, int16_t mvp[2]);
void ovix_mb_predict_mv_pskip(ovix_encoder *h, int16_t mv[2]);
// Start points for the 16x16 search (not normative); at most 8.
void ovix_mb_predict_mv_ref16x16(ovix_encoder *h, int i_list, int i_ref, int16_t mvc[8][2], int *i_mvc);
// 1 when direct prediction is available (its references and MVs are then in the cache), else 0.
// With b_changed, a prediction equal to the last saved one is reported as 0 there and not saved.
int ovix_mb_predict_mv_direct16x16(ovix_encoder *h, int *b_changed);
// The same with the direct mode given (1 spatial, 0 temporal) rather than the slice header's, so
// that the analysis can try the other mode without touching the slice header, which the caller's
// thread copies while frame threads run.
int ovix_mb_predict_mv_direct16x16_mode(ovix_encoder *h, int b_spatial, int *b_changed);
void ovix_mb_load_mv_direct8x8(ovix_encoder *h, int idx);

// Inter prediction of the current macroblock from the cache's references and clipped MVs, into
// the reconstruction buffer: the whole macroblock by its type, one 8x8 block k (raster) by its
// sub-partition, one direct 8x8 block at 4x4 position (x, y).
void ovix_mb_mc(ovix_encoder *h);
void ovix_mb_mc_8x8(ovix_encoder *h, int k);
void ovix_mb_mc_direct8x8(ovix_encoder *h, int x, int y);

// Cache hint for the planes of macroblock (mb_x, mb_y) of a frame.
void ovix_prefetch_fenc(ovix_encoder *h, ovix_frame *frame, int mb_x, int mb_y);

#endif
