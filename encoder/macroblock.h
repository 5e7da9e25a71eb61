// Macroblock encoding: prediction or motion compensation, transform, quantisation, scan into
// h->coeffs, decimation of near-empty blocks, reconstruction, coded block patterns, and the
// promotion of an inter macroblock left without residual into a skip.
#ifndef OVIX_ENCODER_MACROBLOCK_H
#define OVIX_ENCODER_MACROBLOCK_H

#include <cstdint>

struct ovix_encoder;

// Entry i: the score of a single +-1 level with a run of i zeros below it.
constexpr int32_t i_ds_table4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t i_ds_table8[64] = {3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The decimation score of n scanned levels (16, 15 or 64): the sum of the table entries of each
// +-1 level by the run of zeros below it, 9 once a magnitude exceeds 1.
static inline int block_decimate_score(const int16_t *level, int n) {
    const int32_t *ds_table = n == 64 ? i_ds_table8 : i_ds_table4;
    int idx = n - 1;
    while (idx >= 0 && level[idx] == 0)
        idx--;
    int score = 0;
    while (idx >= 0) {
        if ((unsigned)(level[idx--] + 1) > 2)
            return 9;
        int run = 0;
        while (idx >= 0 && level[idx] == 0) {
            idx--;
            run++;
        }
        score += ds_table[run];
    }
    return score;
}

// By ovix_intra4x4_mode: the ovix_mb_neighbour sides the mode's prediction reads.
inline constexpr uint8_t ovix_pred_i4x4_neighbors[12] = {2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0};

void ovix_macroblock_encode(ovix_encoder *h);
// The prediction of the block is already in the reconstruction buffer.
void ovix_mb_encode_i4x4(ovix_encoder *h, int idx, int i_qp);
void ovix_mb_encode_i8x8(ovix_encoder *h, int idx, int i_qp);
// Both chroma planes, predictions already in place; sets i_cbp_chroma and the chroma cache flags.
void ovix_mb_encode_8x8_chroma(ovix_encoder *h, int b_inter, int i_qp);
void ovix_macroblock_encode_pskip(ovix_encoder *h);
// Whether the macroblock would code no residual at all as a skip: 1 (and b_skip_mc set, the
// prediction left in the reconstruction buffer) or 0. b_bidir 0: a P skip, predicted here from the
// skip vector; 1: the caller has put the bidirectional prediction in place.
int ovix_macroblock_probe_skip(ovix_encoder *h, int b_bidir);
// One 8x8 quarter of an inter macroblock with its chroma quarter, for rate-distortion costing.
void ovix_macroblock_encode_p8x8(ovix_encoder *h, int i8);
// Noise reduction of one transformed luma block (64 values with the 8x8 transform, else 16).
void ovix_denoise_dct(ovix_encoder *h, int16_t *dct);
// Once per finished frame: the offsets of noise reduction recomputed from the gathered sums.
void ovix_noise_reduction_update(ovix_encoder *h);

#endif
