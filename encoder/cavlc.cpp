// CAVLC macroblock writer: macroblock_layer of H.264 clause 7.3.5 for CAVLC slices, in write and
// size mode, and the code tables of the residual coder (clause 9.2).
#include "encoder/cavlc.h"

#include <algorithm>

#include "common/common.h"

// {code, length} pairs of the standard's tables.
const ovix_vlc ovix_coeff_token[5][68] = {
    {
        {1, 1},   {0, 0},   {0, 0},   {0, 0},    // 0
        {5, 6},   {1, 2},   {0, 0},   {0, 0},    // 1
        {7, 8},   {4, 6},   {1, 3},   {0, 0},    // 2
        {7, 9},   {6, 8},   {5, 7},   {3, 5},    // 3
        {7, 10},  {6, 9},   {5, 8},   {3, 6},    // 4
        {7, 11},  {6, 10},  {5, 9},   {4, 7},    // 5
        {15, 13}, {6, 11},  {5, 10},  {4, 8},    // 6
        {11, 13}, {14, 13}, {5, 11},  {4, 9},    // 7
        {8, 13},  {10, 13}, {13, 13}, {4, 10},   // 8
        {15, 14}, {14, 14}, {9, 13},  {4, 11},   // 9
        {11, 14}, {10, 14}, {13, 14}, {12, 13},  // 10
        {15, 15}, {14, 15}, {9, 14},  {12, 14},  // 11
        {11, 15}, {10, 15}, {13, 15}, {8, 14},   // 12
        {15, 16}, {1, 15},  {9, 15},  {12, 15},  // 13
        {11, 16}, {14, 16}, {13, 16}, {8, 15},   // 14
        {7, 16},  {10, 16}, {9, 16},  {12, 16},  // 15
        {4, 16},  {6, 16},  {5, 16},  {8, 16},   // 16
    },
    {
        {3, 2},   {0, 0},   {0, 0},   {0, 0},    // 0
        {11, 6},  {2, 2},   {0, 0},   {0, 0},    // 1
        {7, 6},   {7, 5},   {3, 3},   {0, 0},    // 2
        {7, 7},   {10, 6},  {9, 6},   {5, 4},    // 3
        {7, 8},   {6, 6},   {5, 6},   {4, 4},    // 4
        {4, 8},   {6, 7},   {5, 7},   {6, 5},    // 5
        {7, 9},   {6, 8},   {5, 8},   {8, 6},    // 6
        {15, 11}, {6, 9},   {5, 9},   {4, 6},    // 7
        {11, 11}, {14, 11}, {13, 11}, {4, 7},    // 8
        {15, 12}, {10, 11}, {9, 11},  {4, 9},    // 9
        {11, 12}, {14, 12}, {13, 12}, {12, 11},  // 10
        {8, 12},  {10, 12}, {9, 12},  {8, 11},   // 11
        {15, 13}, {14, 13}, {13, 13}, {12, 12},  // 12
        {11, 13}, {10, 13}, {9, 13},  {12, 13},  // 13
        {7, 13},  {11, 14}, {6, 13},  {8, 13},   // 14
        {9, 14},  {8, 14},  {10, 14}, {1, 13},   // 15
        {7, 14},  {6, 14},  {5, 14},  {4, 14},   // 16
    },
    {
        {15, 4},  {0, 0},   {0, 0},   {0, 0},    // 0
        {15, 6},  {14, 4},  {0, 0},   {0, 0},    // 1
        {11, 6},  {15, 5},  {13, 4},  {0, 0},    // 2
        {8, 6},   {12, 5},  {14, 5},  {12, 4},   // 3
        {15, 7},  {10, 5},  {11, 5},  {11, 4},   // 4
        {11, 7},  {8, 5},   {9, 5},   {10, 4},   // 5
        {9, 7},   {14, 6},  {13, 6},  {9, 4},    // 6
        {8, 7},   {10, 6},  {9, 6},   {8, 4},    // 7
        {15, 8},  {14, 7},  {13, 7},  {13, 5},   // 8
        {11, 8},  {14, 8},  {10, 7},  {12, 6},   // 9
        {15, 9},  {10, 8},  {13, 8},  {12, 7},   // 10
        {11, 9},  {14, 9},  {9, 8},   {12, 8},   // 11
        {8, 9},   {10, 9},  {13, 9},  {8, 8},    // 12
        {13, 10}, {7, 9},   {9, 9},   {12, 9},   // 13
        {9, 10},  {12, 10}, {11, 10}, {10, 10},  // 14
        {5, 10},  {8, 10},  {7, 10},  {6, 10},   // 15
        {1, 10},  {4, 10},  {3, 10},  {2, 10},   // 16
    },
    {
        {3, 6},  {0, 0},  {0, 0},  {0, 0},   // 0
        {0, 6},  {1, 6},  {0, 0},  {0, 0},   // 1
        {4, 6},  {5, 6},  {6, 6},  {0, 0},   // 2
        {8, 6},  {9, 6},  {10, 6}, {11, 6},  // 3
        {12, 6}, {13, 6}, {14, 6}, {15, 6},  // 4
        {16, 6}, {17, 6}, {18, 6}, {19, 6},  // 5
        {20, 6}, {21, 6}, {22, 6}, {23, 6},  // 6
        {24, 6}, {25, 6}, {26, 6}, {27, 6},  // 7
        {28, 6}, {29, 6}, {30, 6}, {31, 6},  // 8
        {32, 6}, {33, 6}, {34, 6}, {35, 6},  // 9
        {36, 6}, {37, 6}, {38, 6}, {39, 6},  // 10
        {40, 6}, {41, 6}, {42, 6}, {43, 6},  // 11
        {44, 6}, {45, 6}, {46, 6}, {47, 6},  // 12
        {48, 6}, {49, 6}, {50, 6}, {51, 6},  // 13
        {52, 6}, {53, 6}, {54, 6}, {55, 6},  // 14
        {56, 6}, {57, 6}, {58, 6}, {59, 6},  // 15
        {60, 6}, {61, 6}, {62, 6}, {63, 6},  // 16
    },
    {
        {1, 2}, {0, 0}, {0, 0}, {0, 0},  // 0
        {7, 6}, {1, 1}, {0, 0}, {0, 0},  // 1
        {4, 6}, {6, 6}, {1, 3}, {0, 0},  // 2
        {3, 6}, {3, 7}, {2, 7}, {5, 6},  // 3
        {2, 6}, {3, 8}, {2, 8}, {0, 7},  // 4
    },
};
// clang-format off
const ovix_vlc ovix_total_zeros[15][16] = {
    {{1, 1}, {3, 3}, {2, 3}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {3, 6},
     {2, 6}, {3, 7}, {2, 7}, {3, 8}, {2, 8}, {3, 9}, {2, 9}, {1, 9}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {5, 4}, {4, 4}, {3, 4},
     {2, 4}, {3, 5}, {2, 5}, {3, 6}, {2, 6}, {1, 6}, {0, 6}},
    {{5, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 4}, {3, 4}, {4, 3}, {3, 3},
     {2, 4}, {3, 5}, {2, 5}, {1, 6}, {1, 5}, {0, 6}},
    {{3, 5}, {7, 3}, {5, 4}, {4, 4}, {6, 3}, {5, 3}, {4, 3}, {3, 4},
     {3, 3}, {2, 4}, {2, 5}, {1, 5}, {0, 5}},
    {{5, 4}, {4, 4}, {3, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3},
     {2, 4}, {1, 5}, {1, 4}, {0, 5}},
    {{1, 6}, {1, 5}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3},
     {1, 4}, {1, 3}, {0, 6}},
    {{1, 6}, {1, 5}, {5, 3}, {4, 3}, {3, 3}, {3, 2}, {2, 3}, {1, 4},
     {1, 3}, {0, 6}},
    {{1, 6}, {1, 4}, {1, 5}, {3, 3}, {3, 2}, {2, 2}, {2, 3}, {1, 3},
     {0, 6}},
    {{1, 6}, {0, 6}, {1, 4}, {3, 2}, {2, 2}, {1, 3}, {1, 2}, {1, 5}},
    {{1, 5}, {0, 5}, {1, 3}, {3, 2}, {2, 2}, {1, 2}, {1, 4}},
    {{0, 4}, {1, 4}, {1, 3}, {2, 3}, {1, 1}, {3, 3}},
    {{0, 4}, {1, 4}, {1, 2}, {1, 1}, {1, 3}},
    {{0, 3}, {1, 3}, {1, 1}, {1, 2}},
    {{0, 2}, {1, 2}, {1, 1}},
    {{0, 1}, {1, 1}},
};
// Row is the number of nonzero coefficients minus one and column is the number of zeros below the
// last one. Chroma DC holds four coefficients, so n of them leave at most 4 - n zeros and each row
// is one entry shorter than the row before. With all four present nothing is left to signal, so
// there is no fourth row.
const ovix_vlc ovix_total_zeros_dc[3][4] = {
    {{1, 1}, {1, 2}, {1, 3}, {0, 3}},
    {{1, 1}, {1, 2}, {0, 2}},
    {{1, 1}, {0, 1}},
};
// Row is the number of zeros still to be placed minus one, and column is the run in front of the
// current coefficient. The last row serves every count above six, so a lookup has to cap the row
// index at 6. With one zero left, a run of 0 is the single bit 1 and a run of 1 is the single bit
// 0.
const ovix_vlc ovix_run_before[7][15] = {
    {{1, 1}, {0, 1}},
    {{1, 1}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {1, 3}, {0, 3}},
    {{3, 2}, {2, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}},
    {{3, 2}, {0, 3}, {1, 3}, {3, 3}, {2, 3}, {5, 3}, {4, 3}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 3}, {1, 4},
     {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}},
};
// clang-format on

namespace {

// Code numbers of sub_mb_type by sub-partition: P (PART_L0_4x4 to PART_L0_8x8) and B (PART_L0_4x4
// to PART_DIRECT_8x8).
constexpr uint8_t sub_mb_type_p_to_golomb[4] = {3, 1, 2, 0};
// The order of the entries is tied to the order of the sub-partition enum, so changing either one
// requires changing the other. The last entry, direct, gets code number 0, the shortest code.
constexpr uint8_t sub_mb_type_b_to_golomb[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
// mb_type of the B 16x8, 8x16 and 16x16 types, columns B_L0_L0 to B_BI_BI; 255 cannot occur.
constexpr uint8_t mb_type_b_to_golomb[3][9] = {{4, 8, 12, 10, 6, 14, 16, 18, 20},
                                               {5, 9, 13, 11, 7, 15, 17, 19, 21},
                                               {1, 255, 255, 255, 2, 255, 255, 255, 3}};
// coded_block_pattern code numbers (Table 9-4, chroma formats 1 and 2) by chroma * 16 + luma.
constexpr uint8_t intra4x4_cbp_to_golomb[48] = {
    3,  29, 30, 17, 31, 18, 37, 8, 32, 38, 19, 9,  20, 10, 11, 2,  16, 33, 34, 21, 35, 22, 39, 4,
    36, 40, 23, 5,  24, 6,  7,  1, 41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
// Same index as the intra table but a different permutation, since an empty pattern is common in
// inter macroblocks: index 0 gives code number 0 here and 3 there. Chroma 1 with luma 15 is index
// 31 and gives 19.
constexpr uint8_t inter_cbp_to_golomb[48] = {0, 2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                             1, 32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                             6, 24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

bool is_skip(int i_type) {
    return i_type == P_SKIP || i_type == B_SKIP;
}

// Bits written so far; the size mode has no position and keeps no statistics.
template <class Mode>
int mb_pos(const bs_writer *s) {
    // Decided at compile time, so each mode instantiates only its own branch. Because the size
    // mode yields 0 at every call, the differences taken from it are 0 too, and its total has to
    // be read from the writer's i_bits_encoded.
    if constexpr (Mode::b_size)
        return 0;
    else
        return bs_pos(s);
}

// Writes the difference between a partition's vector and its prediction, horizontal component
// first. The idx is a 4x4 block index in coding order and i_width is the partition width in 4x4
// blocks, so 4 is a full 16-sample width.
template <class Mode>
void cavlc_mvd(const ovix_encoder *h, bs_writer *s, int i_list, int idx, int i_width) {
    int16_t mvp[2];
    // The prediction is computed again from the macroblock state at the moment of writing. The
    // cached vectors and references must therefore be final before this runs, or the decoder would
    // add the difference to another prediction.
    ovix_mb_predict_mv(h, i_list, idx, i_width, mvp);
    const int16_t *mv = h->mb.cache.mv[i_list][ovix_scan8[idx]];
    Mode::write_se(s, mv[0] - mvp[0]);
    Mode::write_se(s, mv[1] - mvp[1]);
}

// Writes the vector differences of one 8x8 block for one list, one per sub-partition in coding
// order. The L0, L1 and BI variants of a shape share a case because the list is already settled by
// the table test at the top.
template <class Mode>
void cavlc_mb8x8_mvd(const ovix_encoder *h, bs_writer *s, int i_list, int i8) {
    const int i_sub = h->mb.i_sub_partition[i8];
    // A sub-partition that does not use this list sends no vector for it. This test also keeps
    // such types away from the default case below, which would write four differences.
    if (!ovix_mb_partition_listX_table[i_list][i_sub])
        return;
    // Each 8x8 block owns four consecutive 4x4 indices, laid out as b and b + 1 on top, b + 2 and
    // b + 3 below. That is why the lower 8x4 half starts at b + 2 and the right 4x8 half at b + 1.
    const int b = 4 * i8;
    switch (i_sub) {
        case PART_L0_8x8:
        case PART_L1_8x8:
        case PART_BI_8x8:
            cavlc_mvd<Mode>(h, s, i_list, b, 2);
            break;
        case PART_L0_8x4:
        case PART_L1_8x4:
        case PART_BI_8x4:
            cavlc_mvd<Mode>(h, s, i_list, b, 2);
            cavlc_mvd<Mode>(h, s, i_list, b + 2, 2);
            break;
        case PART_L0_4x8:
        case PART_L1_4x8:
        case PART_BI_4x8:
            cavlc_mvd<Mode>(h, s, i_list, b, 1);
            cavlc_mvd<Mode>(h, s, i_list, b + 1, 1);
            break;
        default:  // 4x4
            for (int i = 0; i < 4; i++)
                cavlc_mvd<Mode>(h, s, i_list, b + i, 1);
            break;
    }
}

// The truncated code takes its range from the highest usable index, i_fref - 1. With two
// references the range is 1 and the H.264 te(v) code spends a single inverted bit; larger ranges
// use the ordinary ue(v) code.
template <class Mode>
void cavlc_ref(const ovix_encoder *h, bs_writer *s, int i_list, int idx) {
    Mode::write_te(s, h->mb.pic.i_fref[i_list] - 1, h->mb.cache.ref[i_list][ovix_scan8[idx]]);
}

// An AC block (levels 1 to 15) with its count stored in nnz for the blocks after it.
template <class Mode>
void cavlc_ac_block(const ovix_encoder *h, bs_writer *s, uint8_t *nnz, int idx) {
    // A block's own count is not part of its nC: it is stored once the block is coded.
    nnz[ovix_scan8[idx]] =
        (uint8_t)block_residual_write_cavlc<Mode>(h, s, nnz, idx, h->coeffs.block4x4[idx] + 1, 15);
}

// The four luma 4x4 blocks of 8x8 block i8 when its pattern bit is set, their counts stored in nnz;
// an 8x8 transform block is coded as four interleaved 4x4 blocks.
template <class Mode>
void cavlc_luma_8x8(const ovix_encoder *h, bs_writer *s, uint8_t *nnz, int i8) {
    // Returns without touching nnz, so counts for an uncoded block keep whatever value the
    // caller's array already held. Later blocks that take their context from those positions
    // depend on that value.
    if (!(h->mb.i_cbp_luma & (1 << i8)))
        return;
    int16_t split[4][16];
    const int16_t(*block)[16] = h->coeffs.block4x4 + 4 * i8;
    // The 64 coefficients, already in scan order, are dealt out in turn: block j takes positions
    // j, j + 4, j + 8 and so on. Coefficient 0 goes to block 0, coefficient 5 to block 1 at
    // position 1, and coefficient 63 to block 3 at position 15.
    if (h->mb.b_transform_8x8) {
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 16; k++)
                split[j][k] = h->coeffs.luma8x8[i8][4 * k + j];
        block = split;
    }
    // The four blocks must be coded in this order, with each count stored before the next block
    // starts, because a count is part of the context that selects the coefficient token table of
    // its neighbours.
    for (int j = 0; j < 4; j++) {
        const int idx = 4 * i8 + j;
        nnz[ovix_scan8[idx]] = (uint8_t)block_residual_write_cavlc<Mode>(h, s, nnz, idx, block[j], 16);
    }
}

// Bits of a macroblock: its header (type, modes, references, vector differences) and its texture
// (pattern, QP delta, residual); a writer that keeps no position counts none.
struct mb_bits {
    int i_hdr, i_tex;
};

// Shared body of the real write and the size estimate, so both follow the same syntax decisions.
// Counts go to the nnz array passed in rather than to the cache of h, which stays const; this lets
// a caller measure a macroblock on a separate array. An unsupported slice or macroblock type is
// logged and gives zero bits with nothing written.
template <class Mode>
mb_bits macroblock_write_cavlc(const ovix_encoder *h, bs_writer *s, uint8_t *nnz) {
    const ovix_mb_state &mb = h->mb;
    const int i_mb_type = mb.i_type;
    int i_mb_i_offset;
    // Intra types are numbered after the inter types of the slice: P slices use 0 to 4 for inter,
    // B slices 0 to 22. The same I_4x4 macroblock is therefore sent as 0, 5 or 23 depending on the
    // slice.
    switch (h->sh.i_type) {
        case SLICE_TYPE_I:
            i_mb_i_offset = 0;
            break;
        case SLICE_TYPE_P:
            i_mb_i_offset = 5;
            break;
        case SLICE_TYPE_B:
            i_mb_i_offset = 23;
            break;
        default:
            ovix_log(h, OVIX_LOG_ERROR, "internal error or slice unsupported\n");
            return {0, 0};
    }
    // Skips are coded as runs by the slice writer and have no mb_type here.
    if (i_mb_type < I_4x4 || i_mb_type >= B_SKIP || i_mb_type == P_SKIP) {
        ovix_log(h, OVIX_LOG_ERROR, "invalid/unhandled mb_type\n");
        return {0, 0};
    }
    // Taken before the field flag, so that bit counts as header.
    const int i_mb_pos_start = mb_pos<Mode>(s);

    // mb_field_decoding_flag: on the top macroblock of a pair, or on the bottom one below a skip.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || is_skip(mb.type[mb.i_mb_xy - mb.i_mb_stride])))
        Mode::write_bit(s, mb.b_interlaced);

    // Raw samples must begin on a byte boundary, hence the zero alignment between the type and the
    // data. The size mode adds the fixed payload of 256 luma and 2 * 64 chroma bytes without
    // reading any sample. The macroblock ends here: it has no prediction modes, pattern, QP delta
    // or residual, and it reports zero header and texture bits.
    if (i_mb_type == I_PCM) {
        Mode::write_ue(s, i_mb_i_offset + 25);
        Mode::align_zero(s);
        if constexpr (Mode::b_size) {
            s->i_bits_encoded += 384 * 8;
        } else {
            // The macroblock's source as the cache load copied it (the rows of its field when it is
            // a field macroblock).
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    Mode::write(s, 8, mb.pic.p_fenc[0][y * ENC_STRIDE + x]);
            for (int c = 1; c < 3; c++)
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        Mode::write(s, 8, mb.pic.p_fenc[c][y * ENC_STRIDE + x]);
        }
        return {0, 0};
    }

    // Picks the syntax by macroblock type up to the coded block pattern. Within each inter branch
    // the references of all partitions come before the first vector difference, as the bitstream
    // order demands.
    const int8_t(*ref)[48] = mb.cache.ref;
    if (i_mb_type == I_4x4 || i_mb_type == I_8x8) {
        const int di = i_mb_type == I_8x8 ? 4 : 1;
        Mode::write_ue(s, i_mb_i_offset);
        // Intra macroblocks send the transform flag here, ahead of the prediction modes, because
        // the decoder needs it to know whether 16 or 4 modes follow. Inter macroblocks send theirs
        // after the pattern.
        if (h->pps->b_transform_8x8_mode)
            Mode::write_bit(s, mb.b_transform_8x8);
        // A mode equal to the prediction costs one bit. Otherwise the predicted value is left out
        // of the numbering, so eight remaining modes fit three bits and the 4-bit write carries
        // the 0 flag on top. With prediction 2, mode 5 is sent as 4 and mode 1 stays 1.
        for (int i = 0; i < 16; i += di) {
            const int i_pred = ovix_mb_predict_intra4x4_mode(h, i);
            const int i_mode = ovix_mb_pred_mode4x4_fix[mb.cache.intra4x4_pred_mode[ovix_scan8[i]] + 1];
            if (i_pred == i_mode)
                Mode::write_bit(s, 1);  // prev_intra4x4_pred_mode_flag
            else
                Mode::write(s, 4, i_mode - (i_mode > i_pred));  // flag 0, rem_intra4x4_pred_mode
        }
        Mode::write_ue(s, ovix_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode]);
    } else if (i_mb_type == I_16x16) {
        // The type itself carries the prediction mode and both patterns, which is why no separate
        // pattern is written for it below. In a P slice, mode 2 with chroma pattern 1 and nonzero
        // luma gives 5 + 1 + 2 + 4 + 12 = 24. Luma is all or nothing here: any nonzero pattern
        // counts as all blocks.
        Mode::write_ue(s, i_mb_i_offset + 1 + ovix_mb_pred_mode16x16_fix[mb.i_intra16x16_pred_mode] +
                              mb.i_cbp_chroma * 4 + (mb.i_cbp_luma ? 12 : 0));
        Mode::write_ue(s, ovix_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode]);
    } else if (i_mb_type == P_L0) {
        // With a single reference the index is not sent, as the decoder infers 0.
        const bool b_refs = mb.pic.i_fref[0] > 1;
        if (mb.i_partition == PART_16x16) {
            Mode::write_ue(s, 0);
            if (b_refs)
                cavlc_ref<Mode>(h, s, 0, 0);
            cavlc_mvd<Mode>(h, s, 0, 0, 4);
        } else if (mb.i_partition == PART_16x8) {
            // The partitions are named by their first 4x4 block: 8 is the lower half of a 16x8
            // split, and 4 in the next branch is the right half of an 8x16 split.
            Mode::write_ue(s, 1);
            if (b_refs) {
                cavlc_ref<Mode>(h, s, 0, 0);
                cavlc_ref<Mode>(h, s, 0, 8);
            }
            cavlc_mvd<Mode>(h, s, 0, 0, 4);
            cavlc_mvd<Mode>(h, s, 0, 8, 4);
        } else if (mb.i_partition == PART_8x16) {
            Mode::write_ue(s, 2);
            if (b_refs) {
                cavlc_ref<Mode>(h, s, 0, 0);
                cavlc_ref<Mode>(h, s, 0, 4);
            }
            cavlc_mvd<Mode>(h, s, 0, 0, 2);
            cavlc_mvd<Mode>(h, s, 0, 4, 2);
        }
    } else if (i_mb_type == P_8x8) {
        const int8_t *ref0 = ref[0];
        // P_8x8ref0 when every reference is 0: no reference indices at all.
        const bool b_ref0 =
            !ref0[ovix_scan8[0]] && !ref0[ovix_scan8[4]] && !ref0[ovix_scan8[8]] && !ref0[ovix_scan8[12]];
        Mode::write_ue(s, b_ref0 ? 4 : 3);
        for (int i = 0; i < 4; i++)
            Mode::write_ue(s, sub_mb_type_p_to_golomb[mb.i_sub_partition[i]]);
        // Type 4 already tells the decoder that all four indices are 0, so writing them here would
        // shift everything that follows.
        if (mb.pic.i_fref[0] > 1 && !b_ref0)
            for (int i = 0; i < 4; i++)
                cavlc_ref<Mode>(h, s, 0, 4 * i);
        for (int i = 0; i < 4; i++)
            cavlc_mb8x8_mvd<Mode>(h, s, 0, i);
    } else if (i_mb_type == B_8x8) {
        Mode::write_ue(s, 22);
        for (int i = 0; i < 4; i++)
            Mode::write_ue(s, sub_mb_type_b_to_golomb[mb.i_sub_partition[i]]);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if (ovix_mb_partition_listX_table[l][mb.i_sub_partition[i]])
                    cavlc_ref<Mode>(h, s, l, 4 * i);
        // All differences of list 0 come before those of list 1; blocks that do not use the list
        // drop out inside the call.
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                cavlc_mb8x8_mvd<Mode>(h, s, l, i);
    } else if (i_mb_type == B_DIRECT) {
        // Direct prediction derives its references and vectors at the decoder, so the type is the
        // whole header.
        Mode::write_ue(s, 0);
    } else {  // B_L0_L0 to B_BI_BI
        // Describes the split with three values: whether a second partition exists, its first 4x4
        // block and the width of each partition. For 16x16, i_second still gets a value, but the
        // b_halves tests keep it from being used.
        const bool b_halves = mb.i_partition != PART_16x16;
        const int i_second = mb.i_partition == PART_16x8 ? 8 : 4;
        const int i_width = mb.i_partition == PART_8x16 ? 2 : 4;
        // The row comes from the partition and the column from the pair of lists used. B_L0_L0 as
        // 16x8 gives 4, as 8x16 gives 5 and as 16x16 gives 1. A 16x16 macroblock must use the same
        // lists in both halves, otherwise it would hit a 255 entry.
        Mode::write_ue(s, mb_type_b_to_golomb[mb.i_partition - PART_16x8][i_mb_type - B_L0_L0]);
        const uint8_t *b_list[2] = {ovix_mb_type_list0_table[i_mb_type], ovix_mb_type_list1_table[i_mb_type]};
        for (int l = 0; l < 2; l++) {
            // The reference count is tested for each list on its own, so list 1 can omit its
            // indices while list 0 sends them. The vector loop below has no such test, because
            // vectors are sent however many references exist.
            if (mb.pic.i_fref[l] <= 1)
                continue;
            if (b_list[l][0])
                cavlc_ref<Mode>(h, s, l, 0);
            if (b_halves && b_list[l][1])
                cavlc_ref<Mode>(h, s, l, i_second);
        }
        for (int l = 0; l < 2; l++) {
            if (b_list[l][0])
                cavlc_mvd<Mode>(h, s, l, 0, i_width);
            if (b_halves && b_list[l][1])
                cavlc_mvd<Mode>(h, s, l, i_second, i_width);
        }
    }

    // Everything from here on counts as texture, including the pattern and the transform flag.
    const int i_mb_pos_tex = mb_pos<Mode>(s);

    const int i_cbp = mb.i_cbp_chroma * 16 + mb.i_cbp_luma;
    if (i_mb_type != I_16x16)
        Mode::write_ue(s, i_mb_type <= I_8x8 ? intra4x4_cbp_to_golomb[i_cbp] : inter_cbp_to_golomb[i_cbp]);
    // For these types the flag follows the pattern and is sent only when luma is coded, since
    // without luma coefficients the transform size has no effect.
    if (mb.i_cbp_luma && ovix_mb_transform_8x8_allowed(h))
        Mode::write_bit(s, mb.b_transform_8x8);

    // The QP delta is sent only when a residual follows. I_16x16 qualifies even with empty
    // patterns because its DC block is always coded.
    if (i_mb_type == I_16x16 || mb.i_cbp_luma || mb.i_cbp_chroma) {
        int i_dqp = mb.i_qp - mb.i_last_qp;
        // QP wraps modulo 52, so each change has an equivalent in -26 to 25. Going from 10 to 40
        // is 30 and is sent as -22; the decoder computes 10 - 22 + 52 = 40.
        if (i_dqp < -26)
            i_dqp += 52;
        else if (i_dqp > 25)
            i_dqp -= 52;
        Mode::write_se(s, i_dqp);

        // The DC levels come first as a block of 16, and the AC blocks then carry 15 levels each.
        // The count returned for the DC block is dropped, so nnz holds only AC counts for this
        // type.
        if (i_mb_type == I_16x16) {
            block_residual_write_cavlc<Mode>(h, s, BLOCK_INDEX_LUMA_DC, h->coeffs.luma16x16_dc, 16);
            if (mb.i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    cavlc_ac_block<Mode>(h, s, nnz, i);
        } else {
            // Only the 8x8 blocks of the pattern, without a test per block.
            for (uint32_t m = (uint32_t)mb.i_cbp_luma; m; m &= m - 1)
                cavlc_luma_8x8<Mode>(h, s, nnz, __builtin_ctz(m));
        }
        // Both DC blocks precede all AC blocks. Pattern 1 means DC only and 2 means DC and AC, so
        // bit 1 decides whether blocks 16 to 19 of the first plane and 20 to 23 of the second
        // follow.
        if (mb.i_cbp_chroma) {
            block_residual_write_cavlc<Mode>(h, s, BLOCK_INDEX_CHROMA_DC, h->coeffs.chroma_dc[0], 4);
            block_residual_write_cavlc<Mode>(h, s, BLOCK_INDEX_CHROMA_DC, h->coeffs.chroma_dc[1], 4);
            if (mb.i_cbp_chroma & 2)
                for (int i = 16; i < 24; i++)
                    cavlc_ac_block<Mode>(h, s, nnz, i);
        }
    }
    return {i_mb_pos_tex - i_mb_pos_start, mb_pos<Mode>(s) - i_mb_pos_tex};
}

}  // namespace

// Stores the counts in the macroblock's own cache and adds the bits to the statistics, with
// texture split between intra and inter by type.
void ovix_macroblock_write_cavlc(ovix_encoder *h, bs_writer *bs) {
    const mb_bits bits = macroblock_write_cavlc<bs_write_mode>(h, bs, h->mb.cache.non_zero_count);
    h->stat.i_hdr_bits += bits.i_hdr;
    (h->mb.i_type <= I_16x16 ? h->stat.i_itex_bits : h->stat.i_ptex_bits) += bits.i_tex;
}

// The result is left in the writer: the returned pair is zero in size mode and is discarded.
// Nothing here clears the writer's bit count first.
void ovix_macroblock_size_cavlc(const ovix_encoder *h, bs_writer *bs, uint8_t *nnz) {
    macroblock_write_cavlc<bs_size_mode>(h, bs, nnz);
}

// Estimates the bits of one partition, starting at 8x8 block i8, on a fresh counter: its sub-type
// where there is one, references, vector differences, luma and chroma AC. The macroblock type,
// pattern, QP delta and chroma DC are not included, so the result serves to compare choices for a
// partition and is not a macroblock size.
int ovix_partition_size_cavlc(const ovix_encoder *h, uint8_t *nnz, int i8, int i_pixel) {
    using Mode = bs_size_mode;
    bs_writer s = {};
    const ovix_mb_state &mb = h->mb;
    const int i_mb_type = mb.i_type;
    if (i_mb_type == P_8x8) {
        Mode::write_ue(&s, sub_mb_type_p_to_golomb[mb.i_sub_partition[i8]]);
        if (mb.pic.i_fref[0] > 1)
            cavlc_ref<Mode>(h, &s, 0, 4 * i8);
        cavlc_mb8x8_mvd<Mode>(h, &s, 0, i8);
    } else if (i_mb_type == B_8x8) {
        const int i_sub = mb.i_sub_partition[i8];
        Mode::write_ue(&s, sub_mb_type_b_to_golomb[i_sub]);
        for (int l = 0; l < 2; l++)
            if (mb.pic.i_fref[l] > 1 && ovix_mb_partition_listX_table[l][i_sub])
                cavlc_ref<Mode>(h, &s, l, 4 * i8);
        cavlc_mb8x8_mvd<Mode>(h, &s, 0, i8);
        cavlc_mb8x8_mvd<Mode>(h, &s, 1, i8);
    } else if (i_mb_type == P_L0) {
        if (mb.pic.i_fref[0] > 1)
            cavlc_ref<Mode>(h, &s, 0, 4 * i8);
        // Multiplying by 4 turns the 8x8 index into the first 4x4 block: i8 = 2 gives 8 for the
        // lower 16x8 half, and i8 = 1 gives 4 for the right 8x16 half.
        cavlc_mvd<Mode>(h, &s, 0, 4 * i8, mb.i_partition == PART_16x8 ? 4 : 2);
    } else {
        ovix_log(h, OVIX_LOG_ERROR, "invalid/unhandled mb_type\n");
        return 0;
    }

    // A 16x8 or 8x16 partition covers two 8x8 blocks. The step is the partition height over 8: a
    // height of 8 moves to the block on the right (0 to 1), a height of 16 to the one below (0 to
    // 2). Each 8x8 luma block goes with one 4x4 block of each chroma plane.
    const int i_blocks = i_pixel == BLOCK_8x8 ? 1 : 2;
    for (int j = 0; j < i_blocks; j++) {
        cavlc_luma_8x8<Mode>(h, &s, nnz, i8);
        cavlc_ac_block<Mode>(h, &s, nnz, 16 + i8);
        cavlc_ac_block<Mode>(h, &s, nnz, 20 + i8);
        i8 += ovix_pixel_size[i_pixel].h >> 3;
    }
    return s.i_bits_encoded;
}

// Limits levels too large for the 12-bit escape suffix, in place, and returns whether any changed.
// The limit depends on the suffix length, which adapts from level to level, so the coder's
// progress has to be replayed. The block may hold at most 16 levels, the size of pos.
bool ovix_cavlc_clip_levels(int16_t *l, int i_count) {
    // Every level up to 2063 has a code whatever the suffix length; most blocks stop here.
    int i_max = 0;
    for (int i = 0; i < i_count; i++)
        i_max = std::max(i_max, abs(l[i]));
    if (i_max <= 2063)
        return false;

    // The writer's walk: levels from the highest frequency down, trailing ones first.
    int pos[16];
    int i_total = 0;
    for (int i = i_count - 1; i >= 0; i--)
        if (l[i])
            pos[i_total++] = i;
    int i_trailing = 0;
    // At most three leading values of 1 or -1 are covered by the coefficient token and need no
    // level code, so the walk below starts after them.
    while (i_trailing < i_total && i_trailing < 3 && abs(l[pos[i_trailing]]) == 1)
        i_trailing++;

    bool b_changed = false;
    int i_suffix_length = i_total > 10 && i_trailing < 3;
    for (int k = i_trailing; k < i_total; k++) {
        const int i_level = l[pos[k]];
        const int i_abs = abs(i_level);
        // With fewer than three trailing ones, the first remaining level cannot be 1 or -1 unless
        // three were already taken, so the coder lowers its code by 2. The same shift must be
        // applied here for the limit to match.
        const int i_adjust = k == i_trailing && i_trailing < 3 ? 2 : 0;
        const int i_level_code = 2 * i_abs - 2 + (i_level < 0) - i_adjust;
        const int i_escape = i_suffix_length ? 15 << i_suffix_length : 30;
        const bool b_escape = i_suffix_length ? i_level_code >> i_suffix_length >= 15 : i_level_code >= 30;
        // An escape carries 4096 values above its base. The replacement is the largest code with
        // the same parity, and parity is the sign. For a first level of 3000 with suffix length 0
        // and no trailing ones, the code is 5996, which is 5966 above 30; i_coded becomes 30 +
        // 4094 + 0 + 2 = 4126 and the level 2064. For -3000 it is 4127, giving -2064.
        if (b_escape && i_level_code - i_escape >= 4096) {
            const int i_coded = i_escape + 4094 + ((i_level_code - i_escape) & 1) + i_adjust;
            l[pos[k]] = (int16_t)(i_coded & 1 ? -((i_coded + 1) >> 1) : (i_coded + 2) >> 1);
            b_changed = true;
        }
        // The length leaves 0 after the first level and can grow again at once: a first level of 4
        // goes from 0 to 1 and then, since 4 > 3, to 2. Using the magnitude from before clipping
        // changes nothing, because a clipped level still exceeds every threshold, the highest
        // being 48.
        if (i_suffix_length == 0)
            i_suffix_length = 1;
        if (i_abs > 3 << (i_suffix_length - 1) && i_suffix_length < 6)
            i_suffix_length++;
    }
    return b_changed;
}
