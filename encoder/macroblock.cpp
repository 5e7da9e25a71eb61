// Macroblock encoding: the intra paths, the inter residual with decimation, chroma with its DC
// transform, the skip reconstructions and the coded block patterns.
#include "encoder/macroblock.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/common.h"
#include "common/dct.h"
#include "common/deblock.h"
#include "common/macroblock.h"
#include "common/x86/dct.h"
#include "common/x86/quant.h"
#include "encoder/cavlc.h"
#include "encoder/trellis.h"

namespace {

// Whether any of N levels (N a multiple of 4) is nonzero, without a branch: the block ORed
// together in 16-byte words as wide as the kernels' stores that wrote it, the rest in 64-bit words.
template <int N>
bool array_nonzero(const int16_t *v) {
    static_assert(N % 4 == 0, "whole 64-bit words");
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    u64x2 any = {0, 0};
    int i = 0;
#pragma GCC unroll 8
    for (; i + 8 <= N; i += 8) {
        u64x2 w;
        memcpy(&w, v + i, sizeof(w));
        any |= w;
    }
    uint64_t rest = any[0] | any[1];
    for (; i < N; i += 4) {
        uint64_t w;
        memcpy(&w, v + i, sizeof(w));
        rest |= w;
    }
    return rest != 0;
}

// Decimation scores by the SSE2 forms where the flag word allows it; block_decimate_score is their
// reference. A 4x4 block is scored from its quantised coefficients (b_ac: the 15 levels after the
// DC), which the SSE2 form reads without the scan.
inline int decimate_score_4x4(const ovix_encoder *h, const int16_t *dct, int b_ac) {
    if (h->param.cpu & OVIX_CPU_SSE2)
        return ovix_decimate_score_4x4_sse2(dct, h->param.b_interlaced, b_ac, i_ds_table4);
    ALIGNED_16(int16_t level[16]);
    h->zigzag_ops.scan_4x4(level, dct);
    return block_decimate_score(level + b_ac, 16 - b_ac);
}
int decimate_score_8x8(const ovix_encoder *h, const int16_t *level) {
    if (h->param.cpu & OVIX_CPU_SSE2)
        return ovix_decimate_score_sse2(level, i_ds_table8);
    return block_decimate_score(level, 64);
}

inline int dc_mf(const ovix_encoder *h, int i_list, int i_qp) {
    return h->quant_mf[i_list][i_qp * 16] >> 1;
}
inline int dc_bias(const ovix_encoder *h, int i_list, int i_qp) {
    return h->quant_bias[i_list][i_qp * 16] << 1;
}

inline const uint16_t *mf_row(const ovix_encoder *h, int i_list, int i_qp, int n) {
    return h->quant_mf[i_list] + i_qp * n;
}
inline const uint16_t *bias_row(const ovix_encoder *h, int i_list, int i_qp, int n) {
    return h->quant_bias[i_list] + i_qp * n;
}

// Quantises a luma block plainly or, when the macroblock asks for it, by trellis; inline, as the
// plain path is one kernel call.
inline void quant_luma_4x4(ovix_encoder *h, int16_t *dct, int i_list, int i_qp, int i_cat) {
    if (h->mb.b_trellis)
        ovix_quant_4x4_trellis(h, dct, i_list, i_qp, i_cat, i_list == CQM_4IY);
    else
        h->quant_ops.quant_4x4(dct, mf_row(h, i_list, i_qp, 16), bias_row(h, i_list, i_qp, 16));
}
void quant_luma_8x8(ovix_encoder *h, int16_t *dct, int i_list, int i_qp) {
    if (h->mb.b_trellis)
        ovix_quant_8x8_trellis(h, dct, i_list - CQM_8IY, i_qp, i_list == CQM_8IY);
    else
        h->quant_ops.quant_8x8(dct, mf_row(h, i_list, i_qp, 64), bias_row(h, i_list, i_qp, 64));
}

// Whether the CAVLC writer may have to clip a level of these: below the High profiles it codes
// magnitudes above 2063 only in part. Compiled to a few wide compares, as every block is tested;
// the order of the levels does not matter, so it reads them as the quantiser stored them.
bool cavlc_may_clip(const int16_t *level, int n) {
    int16_t hi = 0, lo = 0;
    for (int i = 0; i < n; i++) {
        hi = std::max(hi, level[i]);
        lo = std::min(lo, level[i]);
    }
    return hi > 2063 || lo < -2063;
}

// The scan of a 4x4 block with a level; in CAVLC streams below the High profiles a level the
// writer cannot code is clipped here as the writer will, in the levels and in dct, so that the
// reconstruction matches the stream. b_ac: the block's DC is coded elsewhere. Out of line: the
// inline test in front of it keeps the empty blocks, most of them, free of its calls and frame.
__attribute__((noinline)) void scan_4x4_levels(ovix_encoder *h, int16_t *level, int16_t *dct, int b_ac) {
    // The frame scan has no slot of its own in the scan table.
    if (!h->param.b_interlaced && (h->param.cpu & OVIX_CPU_SSSE3))
        ovix_zigzag_scan_4x4_frame_ssse3(level, dct);
    else
        h->zigzag_ops.scan_4x4(level, dct);
    if (h->param.b_cabac || h->sps->i_profile_idc >= 100 || !cavlc_may_clip(dct, 16) ||
        !ovix_cavlc_clip_levels(level + b_ac, 16 - b_ac))
        return;
    const uint8_t *scan = ovix_zigzag_scan4[h->param.b_interlaced];
    for (int k = b_ac; k < 16; k++)
        dct[scan[k]] = level[k];
}

// Scans a 4x4 block of levels as above; returns whether the block has a level: most blocks
// quantise to nothing and need neither the scan nor the limit.
inline bool scan_4x4_codable(ovix_encoder *h, int16_t *level, int16_t *dct, int b_ac) {
    if (!array_nonzero<16>(dct)) {
        memset(level, 0, 16 * sizeof(*level));
        return false;
    }
    scan_4x4_levels(h, level, dct, b_ac);
    return true;
}

// Bit i: whether block i of the n 4x4 blocks of levels has one.
uint32_t blocks_coded(const int16_t (*block)[16], int n) {
    uint32_t m = 0;
#pragma GCC unroll 16
    for (int i = 0; i < n; i++)
        m |= (uint32_t)array_nonzero<16>(block[i]) << i;
    return m;
}

// The mask of the 4x4 blocks (bit idx) of the 8x8 blocks that nz8x8 keeps.
inline uint32_t kept_blocks(const int nz8x8[4]) {
    return (uint32_t)(nz8x8[0] != 0) * 0xfu | (uint32_t)(nz8x8[1] != 0) * 0xf0u | (uint32_t)(nz8x8[2] != 0) * 0xf00u |
           (uint32_t)(nz8x8[3] != 0) * 0xf000u;
}

// Clears N 4x4 blocks of levels in 16-byte stores, fewer cycles than the string instruction or the
// library call a memset becomes.
template <int N>
inline void clear_blocks(int16_t (*level)[16]) {
    typedef int16_t v8 __attribute__((vector_size(16)));
    const v8 zero = {};
#pragma GCC unroll 32
    for (int i = 0; i < 2 * N; i++)
        memcpy(&level[0][0] + 8 * i, &zero, sizeof(zero));
}

// The scans of the N quantised blocks dct into level as scan_4x4_levels does, coded their mask
// (blocks_coded): every level cleared first, then only the blocks with a level scanned, in one
// walk over the mask. With score, each scanned block's decimation score is added to
// score[i / 4] while that is at most 6: a sum above 6 keeps its blocks whatever follows.
template <int N>
inline void scan_coded_blocks(ovix_encoder *h, int16_t (*level)[16], int16_t (*dct)[16], uint32_t coded,
                              int b_ac, int *score) {
    clear_blocks<N>(level);
    for (uint32_t m = coded; m; m &= m - 1) {
        const int i = __builtin_ctz(m);
        scan_4x4_levels(h, level[i], dct[i], b_ac);
        if (score && score[i / 4] <= 6)
            score[i / 4] += decimate_score_4x4(h, dct[i], b_ac);
    }
}

// Cleared coded state of a macroblock without residual.
void clear_residual(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    memset(mb->cache.non_zero_count, 0, sizeof(mb->cache.non_zero_count));
    mb->cbp[mb->i_mb_xy] = 0;
}

// A lossless intra block predicted vertically or horizontally codes the differences between
// neighbouring samples of the block, which a decoder sums up again: the prediction of every row
// (column) after the first becomes the source row (column) before it.
void lossless_dpcm_prediction(uint8_t *p_dst, const uint8_t *p_src, int n, bool b_horizontal) {
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            if (b_horizontal && x > 0)
                p_dst[x + y * REC_STRIDE] = p_src[x - 1 + y * ENC_STRIDE];
            else if (!b_horizontal && y > 0)
                p_dst[x + y * REC_STRIDE] = p_src[x + (y - 1) * ENC_STRIDE];
        }
}

// Returns bit i: whether AC block i has a level.
uint32_t encode_i16x16(ovix_encoder *h, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    uint8_t *p_src = mb->pic.p_fenc[0];
    uint8_t *p_dst = mb->pic.p_fdec[0];
    ALIGNED_16(int16_t dct4x4[16][16]);
    ALIGNED_16(int16_t dct_dc4x4[16]);

    if (mb->b_lossless) {
        const int i_mode = mb->i_intra16x16_pred_mode;
        if (i_mode == PRED_16x16_V || i_mode == PRED_16x16_H)
            lossless_dpcm_prediction(p_dst, p_src, 16, i_mode == PRED_16x16_H);
        for (int i = 0; i < 16; i++) {
            const int oe = 4 * block_idx_x[i] + 4 * block_idx_y[i] * ENC_STRIDE;
            const int od = 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE;
            int16_t *level = h->coeffs.block4x4[i];
            h->zigzag_ops.sub_4x4(level, p_src + oe, p_dst + od);
            dct_dc4x4[4 * block_idx_x[i] + block_idx_y[i]] = level[0];
            level[0] = 0;
        }
        h->zigzag_ops.scan_4x4(h->coeffs.luma16x16_dc, dct_dc4x4);
        return blocks_coded(h->coeffs.block4x4, 16);
    }

    uint32_t coded = 0;
    h->dct_ops.sub16x16_dct(&dct4x4[0][0], p_src, p_dst);
    for (int i = 0; i < 16; i++) {
        // The DC matrix is row-major: dct4x4dc takes it so.
        dct_dc4x4[block_idx_x[i] + 4 * block_idx_y[i]] = dct4x4[i][0];
        dct4x4[i][0] = 0;
        quant_luma_4x4(h, dct4x4[i], CQM_4IY, i_qp, RESIDUAL_LUMA_AC);
        // An empty block dequantises to itself.
        if (scan_4x4_codable(h, h->coeffs.block4x4[i], dct4x4[i], 1)) {
            coded |= 1u << i;
            h->quant_ops.dequant_4x4(dct4x4[i], h->dequant_mf[CQM_4IY], i_qp);
        }
    }

    h->dct_ops.dct4x4dc(dct_dc4x4);
    h->quant_ops.quant_4x4_dc(dct_dc4x4, dc_mf(h, CQM_4IY, i_qp), dc_bias(h, CQM_4IY, i_qp));
    scan_4x4_codable(h, h->coeffs.luma16x16_dc, dct_dc4x4, 0);
    h->dct_ops.idct4x4dc(dct_dc4x4);
    ovix_mb_dequant_4x4_dc(dct_dc4x4, h->dequant_mf[CQM_4IY], i_qp);
    for (int i = 0; i < 16; i++)
        dct4x4[i][0] = dct_dc4x4[block_idx_x[i] + 4 * block_idx_y[i]];
    h->dct_ops.add16x16_idct(p_dst, &dct4x4[0][0]);
    return coded;
}

void encode_i8x8_mb(ovix_encoder *h, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    int i_first = 0;
    if (mb->i_skip_intra) {
        h->mc_ops.copy[BLOCK_16x16](mb->pic.p_fdec[0], REC_STRIDE, mb->pic.i8x8_fdec_buf, 16, 16);
        if (mb->i_skip_intra == 2)
            h->mc_ops.memcpy_aligned(h->coeffs.luma8x8, mb->pic.i8x8_dct_buf, sizeof(mb->pic.i8x8_dct_buf));
        i_first = 3;
    }
    for (int i = i_first; i < 4; i++) {
        uint8_t *p_dst = mb->pic.p_fdec[0] + 8 * (i & 1) + 8 * (i >> 1) * REC_STRIDE;
        const int i_mode = mb->cache.intra4x4_pred_mode[ovix_scan8[4 * i]];
        ovix_intra8x8_edge edge;
        ovix_predict_8x8_filter(p_dst, edge, mb->i_neighbour8[i], ovix_pred_i4x4_neighbors[i_mode]);
        h->predict_8x8[i_mode](p_dst, edge);
        ovix_mb_encode_i8x8(h, i, i_qp);
    }
}

void encode_i4x4_mb(ovix_encoder *h, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    int i_first = 0;
    if (mb->i_skip_intra) {
        h->mc_ops.copy[BLOCK_16x16](mb->pic.p_fdec[0], REC_STRIDE, mb->pic.i4x4_fdec_buf, 16, 16);
        if (mb->i_skip_intra == 2)
            h->mc_ops.memcpy_aligned(h->coeffs.block4x4, mb->pic.i4x4_dct_buf, sizeof(mb->pic.i4x4_dct_buf));
        i_first = 15;
    }
    for (int i = i_first; i < 16; i++) {
        uint8_t *p_dst = mb->pic.p_fdec[0] + 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE;
        const int i_mode = mb->cache.intra4x4_pred_mode[ovix_scan8[i]];
        if ((mb->i_neighbour4[i] & (MB_TOPRIGHT | MB_TOP)) == MB_TOP)
            memset(p_dst + 4 - REC_STRIDE, p_dst[3 - REC_STRIDE], 4);
        h->predict_4x4[i_mode](p_dst);
        ovix_mb_encode_i4x4(h, i, i_qp);
    }
}

// Noise reduction, counted in nr_count[k], when the macroblock asks for it.
inline void denoise(ovix_encoder *h, int16_t *dct, int k) {
    if (h->mb.b_noise_reduction) {
        h->nr_count[k]++;
        ovix_denoise_dct(h, dct);
    }
}

// Inter luma residual; clears the coded flag of every 8x8 block that decimates away. Returns bit
// idx: whether 4x4 block idx has a level (every block with the 8x8 transform), its 8x8 block kept.
uint32_t encode_inter_luma(ovix_encoder *h, int i_qp, int b_decimate, int nz8x8[4]) {
    ovix_mb_state *mb = &h->mb;
    uint8_t *p_src = mb->pic.p_fenc[0];
    uint8_t *p_dst = mb->pic.p_fdec[0];

    if (mb->b_lossless) {
        for (int i = 0; i < 16; i++)
            h->zigzag_ops.sub_4x4(h->coeffs.block4x4[i],
                                  p_src + 4 * block_idx_x[i] + 4 * block_idx_y[i] * ENC_STRIDE,
                                  p_dst + 4 * block_idx_x[i] + 4 * block_idx_y[i] * REC_STRIDE);
        return blocks_coded(h->coeffs.block4x4, 16);
    }

    if (mb->b_transform_8x8) {
        ALIGNED_16(int16_t dct8x8[4][64]);
        const int b_decimate8 = b_decimate && !mb->b_trellis;
        int i_decimate_mb = 0;
        h->dct_ops.sub16x16_dct8(&dct8x8[0][0], p_src, p_dst);
        for (int i = 0; i < 4; i++) {
            denoise(h, dct8x8[i], 1);
            quant_luma_8x8(h, dct8x8[i], CQM_8PY, i_qp);
            h->zigzag_ops.scan_8x8(h->coeffs.luma8x8[i], dct8x8[i]);
            if (b_decimate8) {
                const int i_score = decimate_score_8x8(h, h->coeffs.luma8x8[i]);
                i_decimate_mb += i_score;
                if (i_score < 4)
                    nz8x8[i] = 0;
            } else {
                nz8x8[i] = array_nonzero<64>(h->coeffs.luma8x8[i]);
            }
        }
        if (b_decimate8 && i_decimate_mb < 6) {
            for (int i = 0; i < 4; i++)
                nz8x8[i] = 0;
            return 0;
        }
        for (int i = 0; i < 4; i++) {
            if (!nz8x8[i])
                continue;
            h->quant_ops.dequant_8x8(dct8x8[i], h->dequant_mf[CQM_8PY], i_qp);
            h->dct_ops.add8x8_idct8(p_dst + 8 * (i & 1) + 8 * (i >> 1) * REC_STRIDE, dct8x8[i]);
        }
        return 0xffff;
    }

    ALIGNED_16(int16_t dct4x4[16][16]);
    h->dct_ops.sub16x16_dct(&dct4x4[0][0], p_src, p_dst);
    // The whole macroblock at once: all quantisations, whose kernels overlap, then which blocks
    // have a level, without a branch per block; only the blocks with one (few) are visited after.
    // The plain quantiser's call and rows are found once: the kernel's stores could alias h.
    if (!mb->b_trellis && !mb->b_noise_reduction) {
        const ovix_quant_fn quant_4x4 = h->quant_ops.quant_4x4;
        const uint16_t *mf = mf_row(h, CQM_4PY, i_qp, 16), *bias = bias_row(h, CQM_4PY, i_qp, 16);
        for (int idx = 0; idx < 16; idx++)
            quant_4x4(dct4x4[idx], mf, bias);
    } else {
        for (int idx = 0; idx < 16; idx++) {
            denoise(h, dct4x4[idx], 0);
            quant_luma_4x4(h, dct4x4[idx], CQM_4PY, i_qp, RESIDUAL_LUMA_4x4);
        }
    }
    const uint32_t coded = blocks_coded(dct4x4, 16);  // bit idx: block idx has a level
    int i_decimate_8x8[4] = {0, 0, 0, 0};
    scan_coded_blocks<16>(h, h->coeffs.block4x4, dct4x4, coded, 0, b_decimate ? i_decimate_8x8 : nullptr);
    if (b_decimate) {
        int i_decimate_mb = 0;
        for (int i8 = 0; i8 < 4; i8++) {
            nz8x8[i8] &= i_decimate_8x8[i8] >= 4;
            i_decimate_mb += i_decimate_8x8[i8];
        }
        if (i_decimate_mb < 6) {
            for (int i = 0; i < 4; i++)
                nz8x8[i] = 0;
            return 0;
        }
    }
    // An empty block dequantises to itself, and an 8x8 block of them adds nothing: the blocks with
    // a level in the kept 8x8 blocks are dequantised in one walk, then each 8x8 block with one of
    // them is transformed.
    const uint32_t kept = coded & kept_blocks(nz8x8);
    for (uint32_t m = kept; m; m &= m - 1)
        h->quant_ops.dequant_4x4(dct4x4[__builtin_ctz(m)], h->dequant_mf[CQM_4PY], i_qp);
    for (int i8 = 0; i8 < 4; i8++)
        if (kept >> 4 * i8 & 15)
            h->dct_ops.add8x8_idct(p_dst + 8 * (i8 & 1) + 8 * (i8 >> 1) * REC_STRIDE, dct4x4[4 * i8]);
    return coded;
}

// The coded block pattern, the luma cache flags and the stored pattern; coded: bit idx, whether
// luma block idx has a level (every block of an 8x8 transform), nz8x8: which 8x8 blocks are kept.
void set_patterns(ovix_encoder *h, const int nz8x8[4], uint32_t coded) {
    ovix_mb_state *mb = &h->mb;
    uint8_t *nnz = mb->cache.non_zero_count;
    if (mb->i_type == I_16x16) {
        mb->i_cbp_luma = coded ? 15 : 0;
    } else {
        coded &= kept_blocks(nz8x8);
        mb->i_cbp_luma = 0;
        for (int i8 = 0; i8 < 4; i8++)
            mb->i_cbp_luma |= (int)((coded >> 4 * i8 & 15) != 0) << i8;
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        nnz[ovix_scan8[i]] = (uint8_t)(coded >> i & 1);

    int cbp = mb->i_cbp_luma | mb->i_cbp_chroma << 4;
    if (h->param.b_cabac) {
        if (mb->i_type == I_16x16 && array_nonzero<16>(h->coeffs.luma16x16_dc))
            cbp |= 0x100;
        if (array_nonzero<4>(h->coeffs.chroma_dc[0]))
            cbp |= 0x200;
        if (array_nonzero<4>(h->coeffs.chroma_dc[1]))
            cbp |= 0x400;
    }
    mb->cbp[mb->i_mb_xy] = (int16_t)cbp;
}

}  // namespace

void ovix_denoise_dct(ovix_encoder *h, int16_t *dct) {
    const int k = h->mb.b_transform_8x8;
    const int n = k ? 64 : 16;
    uint32_t *sum = h->nr_residual_sum[k];
    const uint32_t *offset = h->nr_offset[k];
    for (int i = n - 1; i > 0; i--) {
        const int v = dct[i];
        if (!v)
            continue;
        if (v > 0) {
            sum[i] += (uint32_t)v;
            const int64_t r = (int64_t)v - offset[i];
            dct[i] = (int16_t)(r > 0 ? r : 0);
        } else {
            sum[i] += (uint32_t)-v;
            const int64_t r = (int64_t)v + offset[i];
            dct[i] = (int16_t)(r < 0 ? r : 0);
        }
    }
}

void ovix_noise_reduction_update(ovix_encoder *h) {
    // Halving past the limit keeps the sums within 32 bits and lets them follow the recent stream.
    static constexpr struct {
        int n;
        uint32_t limit;
        const uint16_t *weight;
    } sizes[2] = {{16, 1u << 18, ovix_dct4_weight2_tab}, {64, 1u << 16, ovix_dct8_weight2_tab}};
    const uint64_t strength = (uint64_t)(int64_t)h->param.analyse.i_noise_reduction;
    for (int k = 0; k < 2; k++) {
        uint32_t *sum = h->nr_residual_sum[k];
        if (h->nr_count[k] > sizes[k].limit) {
            for (int i = 0; i < sizes[k].n; i++)
                sum[i] >>= 1;
            h->nr_count[k] >>= 1;
        }
        const uint64_t scaled_count = strength * h->nr_count[k];
        for (int i = 0; i < sizes[k].n; i++)
            h->nr_offset[k][i] =
                (uint32_t)((scaled_count + sum[i] / 2) / ((uint64_t)sum[i] * sizes[k].weight[i] / 256 + 1));
    }
}

void ovix_mb_encode_i4x4(ovix_encoder *h, int idx, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    uint8_t *p_src = mb->pic.p_fenc[0] + 4 * block_idx_x[idx] + 4 * block_idx_y[idx] * ENC_STRIDE;
    uint8_t *p_dst = mb->pic.p_fdec[0] + 4 * block_idx_x[idx] + 4 * block_idx_y[idx] * REC_STRIDE;
    if (mb->b_lossless) {
        const int i_mode = mb->cache.intra4x4_pred_mode[ovix_scan8[idx]];
        if (i_mode == PRED_4x4_V || i_mode == PRED_4x4_H)
            lossless_dpcm_prediction(p_dst, p_src, 4, i_mode == PRED_4x4_H);
        h->zigzag_ops.sub_4x4(h->coeffs.block4x4[idx], p_src, p_dst);
        return;
    }
    ALIGNED_16(int16_t dct4x4[16]);
    h->dct_ops.sub4x4_dct(dct4x4, p_src, p_dst);
    quant_luma_4x4(h, dct4x4, CQM_4IY, i_qp, RESIDUAL_LUMA_4x4);
    scan_4x4_codable(h, h->coeffs.block4x4[idx], dct4x4, 0);
    h->quant_ops.dequant_4x4(dct4x4, h->dequant_mf[CQM_4IY], i_qp);
    h->dct_ops.add4x4_idct(p_dst, dct4x4);
}

void ovix_mb_encode_i8x8(ovix_encoder *h, int idx, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    uint8_t *p_src = mb->pic.p_fenc[0] + 8 * (idx & 1) + 8 * (idx >> 1) * ENC_STRIDE;
    uint8_t *p_dst = mb->pic.p_fdec[0] + 8 * (idx & 1) + 8 * (idx >> 1) * REC_STRIDE;
    ALIGNED_16(int16_t dct8x8[64]);
    h->dct_ops.sub8x8_dct8(dct8x8, p_src, p_dst);
    quant_luma_8x8(h, dct8x8, CQM_8IY, i_qp);
    h->zigzag_ops.scan_8x8(h->coeffs.luma8x8[idx], dct8x8);
    h->quant_ops.dequant_8x8(dct8x8, h->dequant_mf[CQM_8IY], i_qp);
    h->dct_ops.add8x8_idct8(p_dst, dct8x8);
}

void ovix_mb_encode_8x8_chroma(ovix_encoder *h, int b_inter, int i_qp) {
    ovix_mb_state *mb = &h->mb;
    const int i_list = CQM_4IC + b_inter;
    const int b_decimate = b_inter && (h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate);
    const bool b_clip = !h->param.b_cabac && h->sps->i_profile_idc < 100;
    const ovix_quant_fn quant_4x4 = h->quant_ops.quant_4x4;
    const uint16_t *mf = mf_row(h, i_list, i_qp, 16), *bias = bias_row(h, i_list, i_qp, 16);
    uint32_t coded = 0;  // bit 4 * ch + i: AC block i of plane ch has a level

    for (int ch = 0; ch < 2; ch++) {
        uint8_t *p_src = mb->pic.p_fenc[1 + ch];
        uint8_t *p_dst = mb->pic.p_fdec[1 + ch];

        if (mb->b_lossless) {
            const int i_mode = mb->i_chroma_pred_mode;
            if (!b_inter && (i_mode == PRED_8x8C_V || i_mode == PRED_8x8C_H))
                lossless_dpcm_prediction(p_dst, p_src, 8, i_mode == PRED_8x8C_H);
            for (int i = 0; i < 4; i++) {
                int16_t *level = h->coeffs.block4x4[16 + 4 * ch + i];
                h->zigzag_ops.sub_4x4(level, p_src + 4 * (i & 1) + 4 * (i >> 1) * ENC_STRIDE,
                                      p_dst + 4 * (i & 1) + 4 * (i >> 1) * REC_STRIDE);
                h->coeffs.chroma_dc[ch][i] = level[0];
                level[0] = 0;
            }
            coded |= blocks_coded(h->coeffs.block4x4 + 16 + 4 * ch, 4) << 4 * ch;
            continue;
        }

        ALIGNED_16(int16_t dct4x4[4][16]);
        int16_t dct2x2[4];
        h->dct_ops.sub8x8_dct(&dct4x4[0][0], p_src, p_dst);
        for (int i = 0; i < 4; i++) {
            dct2x2[i] = dct4x4[i][0];
            dct4x4[i][0] = 0;
            quant_4x4(dct4x4[i], mf, bias);
        }
        const uint32_t coded_ch = blocks_coded(dct4x4, 4);
        int i_decimate_score = 0;
        scan_coded_blocks<4>(h, h->coeffs.block4x4 + 16 + 4 * ch, dct4x4, coded_ch, 1,
                             b_decimate ? &i_decimate_score : nullptr);

        h->dct_ops.dct2x2dc(dct2x2);
        h->quant_ops.quant_2x2_dc(dct2x2, dc_mf(h, i_list, i_qp), dc_bias(h, i_list, i_qp));
        // The kernel leaves the vertical frequency at [1]; the stream codes the horizontal second.
        h->coeffs.chroma_dc[ch][0] = dct2x2[0];
        h->coeffs.chroma_dc[ch][1] = dct2x2[2];
        h->coeffs.chroma_dc[ch][2] = dct2x2[1];
        h->coeffs.chroma_dc[ch][3] = dct2x2[3];
        if (b_clip && cavlc_may_clip(dct2x2, 4) &&
            ovix_cavlc_clip_levels(h->coeffs.chroma_dc[ch], 4)) {
            dct2x2[0] = h->coeffs.chroma_dc[ch][0];
            dct2x2[2] = h->coeffs.chroma_dc[ch][1];
            dct2x2[1] = h->coeffs.chroma_dc[ch][2];
            dct2x2[3] = h->coeffs.chroma_dc[ch][3];
        }
        h->dct_ops.idct2x2dc(dct2x2);
        ovix_mb_dequant_2x2_dc(dct2x2, h->dequant_mf[i_list], i_qp);

        // A plane left without any level adds nothing to its prediction.
        const bool b_dc = array_nonzero<4>(dct2x2);
        if (b_decimate && i_decimate_score < 7) {
            if (coded_ch)
                memset(h->coeffs.block4x4[16 + 4 * ch], 0, 4 * sizeof(h->coeffs.block4x4[0]));
            if (!b_dc)
                continue;
            memset(dct4x4, 0, sizeof(dct4x4));
        } else {
            if (!coded_ch && !b_dc)
                continue;
            // An empty block dequantises to itself.
            for (uint32_t m = coded_ch; m; m &= m - 1)
                h->quant_ops.dequant_4x4(dct4x4[__builtin_ctz(m)], h->dequant_mf[i_list], i_qp);
            coded |= coded_ch << 4 * ch;
        }
        for (int i = 0; i < 4; i++)
            dct4x4[i][0] = dct2x2[i];
        h->dct_ops.add8x8_idct(p_dst, &dct4x4[0][0]);
    }

#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        mb->cache.non_zero_count[ovix_scan8[16 + i]] = (uint8_t)(coded >> i & 1);
    if (coded)
        mb->i_cbp_chroma = 2;
    else
        mb->i_cbp_chroma = array_nonzero<8>(&h->coeffs.chroma_dc[0][0]) ? 1 : 0;
}

void ovix_macroblock_encode_pskip(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const int mvx = std::min(std::max((int)mb->cache.mv[0][ovix_scan8[0]][0], mb->mv_min[0]), mb->mv_max[0]);
    const int mvy = std::min(std::max((int)mb->cache.mv[0][ovix_scan8[0]][1], mb->mv_min[1]), mb->mv_max[1]);
    if (!mb->b_skip_mc) {
        h->mc_ops.mc_luma(mb->pic.p_fdec[0], REC_STRIDE, mb->pic.p_fref[0][0], mb->pic.i_stride[0], mvx, mvy,
                          16, 16);
        h->mc_ops.mc_chroma(mb->pic.p_fdec[1], REC_STRIDE, mb->pic.p_fref[0][0][4], mb->pic.i_stride[1], mvx,
                            mvy, 8, 8);
        h->mc_ops.mc_chroma(mb->pic.p_fdec[2], REC_STRIDE, mb->pic.p_fref[0][0][5], mb->pic.i_stride[2], mvx,
                            mvy, 8, 8);
    }
    clear_residual(h);
}

int ovix_macroblock_probe_skip(ovix_encoder *h, int b_bidir) {
    ovix_mb_state *mb = &h->mb;
    const ovix_quant_fn quant_4x4 = h->quant_ops.quant_4x4;
    const ovix_sub_dct_fn sub8x8_dct = h->dct_ops.sub8x8_dct;
    ALIGNED_16(int16_t dct4x4[4][16]);
    int mvx = 0, mvy = 0;

    if (!b_bidir) {
        mvx = ovix_clip3((int)mb->cache.pskip_mv[0], mb->mv_min[0], mb->mv_max[0]);
        mvy = ovix_clip3((int)mb->cache.pskip_mv[1], mb->mv_min[1], mb->mv_max[1]);
        h->mc_ops.mc_luma(mb->pic.p_fdec[0], REC_STRIDE, mb->pic.p_fref[0][0], mb->pic.i_stride[0], mvx, mvy,
                          16, 16);
    }

    // Luma: the decimation score of the whole macroblock, each quadrant transformed in turn.
    const uint16_t *mf = mf_row(h, CQM_4PY, mb->i_qp, 16), *bias = bias_row(h, CQM_4PY, mb->i_qp, 16);
    int i_score = 0;
    for (int i8 = 0; i8 < 4; i8++) {
        const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
        sub8x8_dct(&dct4x4[0][0], mb->pic.p_fenc[0] + x + y * ENC_STRIDE, mb->pic.p_fdec[0] + x + y * REC_STRIDE);
        // The four quantisations first and one test of all their levels: the kernels overlap
        // and the quadrant, mostly empty, waits on one branch; then only its blocks with a level.
        for (int j = 0; j < 4; j++)
            quant_4x4(dct4x4[j], mf, bias);
        if (!array_nonzero<64>(&dct4x4[0][0]))
            continue;
        for (uint32_t m = blocks_coded(dct4x4, 4); m; m &= m - 1) {
            i_score += decimate_score_4x4(h, dct4x4[__builtin_ctz(m)], 0);
            if (i_score >= 6)
                return 0;
        }
    }

    // Chroma: no DC level at all, and a small AC score per plane.
    const int i_cqp = mb->i_chroma_qp;
    const int dc_mf_c = dc_mf(h, CQM_4PC, i_cqp), dc_bias_c = dc_bias(h, CQM_4PC, i_cqp);
    mf = mf_row(h, CQM_4PC, i_cqp, 16);
    bias = bias_row(h, CQM_4PC, i_cqp, 16);
    for (int ch = 0; ch < 2; ch++) {
        uint8_t *p_src = mb->pic.p_fenc[1 + ch];
        uint8_t *p_dst = mb->pic.p_fdec[1 + ch];
        if (!b_bidir)
            h->mc_ops.mc_chroma(p_dst, REC_STRIDE, mb->pic.p_fref[0][0][4 + ch], mb->pic.i_stride[1 + ch],
                                mvx, mvy, 8, 8);
        sub8x8_dct(&dct4x4[0][0], p_src, p_dst);
        int16_t dct2x2[4] = {dct4x4[0][0], dct4x4[1][0], dct4x4[2][0], dct4x4[3][0]};
        h->dct_ops.dct2x2dc(dct2x2);
        h->quant_ops.quant_2x2_dc(dct2x2, dc_mf_c, dc_bias_c);
        if (array_nonzero<4>(dct2x2))
            return 0;
        for (int j = 0; j < 4; j++)
            quant_4x4(dct4x4[j], mf, bias);
        if (!array_nonzero<64>(&dct4x4[0][0]))
            continue;
        int i_plane_score = 0;
        for (uint32_t m = blocks_coded(dct4x4, 4); m; m &= m - 1) {
            i_plane_score += decimate_score_4x4(h, dct4x4[__builtin_ctz(m)], 1);
            if (i_plane_score >= 7)
                return 0;
        }
    }

    mb->b_skip_mc = 1;
    return 1;
}

void ovix_macroblock_encode(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const int i_qp = mb->i_qp;
    const int b_decimate = h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate;
    int b_force_no_skip = 0;
    int nz8x8[4] = {1, 1, 1, 1};
    uint32_t coded;

    if (h->sh.b_mbaff && mb->i_mb_xy == h->sh.i_first_mb + mb->i_mb_stride &&
        (mb->type[h->sh.i_first_mb] == P_SKIP || mb->type[h->sh.i_first_mb] == B_SKIP)) {
        b_force_no_skip = 1;
        if (mb->i_type == P_SKIP)
            mb->i_type = P_L0;
        else if (mb->i_type == B_SKIP)
            mb->i_type = B_DIRECT;
    }

    if (mb->i_type == P_SKIP) {
        ovix_macroblock_encode_pskip(h);
        return;
    }
    if (mb->i_type == B_SKIP) {
        if (!mb->b_skip_mc)
            ovix_mb_mc(h);
        clear_residual(h);
        return;
    }

    if (mb->i_type == I_16x16) {
        mb->b_transform_8x8 = 0;
        h->predict_16x16[mb->i_intra16x16_pred_mode](mb->pic.p_fdec[0]);
        coded = encode_i16x16(h, i_qp);
    } else if (mb->i_type == I_8x8) {
        mb->b_transform_8x8 = 1;
        encode_i8x8_mb(h, i_qp);
        for (int i = 0; i < 4; i++)
            nz8x8[i] = array_nonzero<64>(h->coeffs.luma8x8[i]);
        coded = 0xffff;
    } else if (mb->i_type == I_4x4) {
        mb->b_transform_8x8 = 0;
        encode_i4x4_mb(h, i_qp);
        coded = blocks_coded(h->coeffs.block4x4, 16);
    } else {
        if (!mb->b_skip_mc)
            ovix_mb_mc(h);
        coded = encode_inter_luma(h, i_qp, b_decimate, nz8x8);
    }

    if (mb->i_type <= I_16x16) {
        h->predict_8x8c[mb->i_chroma_pred_mode](mb->pic.p_fdec[1]);
        h->predict_8x8c[mb->i_chroma_pred_mode](mb->pic.p_fdec[2]);
    }
    ovix_mb_encode_8x8_chroma(h, mb->i_type > I_16x16, mb->i_chroma_qp);

    set_patterns(h, nz8x8, coded);

    // An intra 16x16 macroblock without any level codes no QP change: it takes the last QP here,
    // where what it codes is known, so that the QP signalled, the chroma QP and the stored QP agree
    // (its reconstruction, the prediction alone, holds at any QP).
    if (mb->i_type == I_16x16 && !mb->i_cbp_luma && !mb->i_cbp_chroma &&
        !array_nonzero<16>(h->coeffs.luma16x16_dc)) {
        mb->i_qp = mb->i_last_qp;
        mb->i_chroma_qp =
            i_chroma_qp_table[ovix_clip3(mb->i_qp + h->pps->i_chroma_qp_index_offset, 0, QP_MAX)];
    }

    if (b_force_no_skip)
        return;
    if (mb->i_type == P_L0 && mb->i_partition == PART_16x16 && !mb->i_cbp_luma && !mb->i_cbp_chroma &&
        !memcmp(mb->cache.mv[0][ovix_scan8[0]], mb->cache.pskip_mv, sizeof(mb->cache.pskip_mv)) &&
        mb->cache.ref[0][ovix_scan8[0]] == 0)
        mb->i_type = P_SKIP;
    else if (mb->i_type == B_DIRECT && !mb->i_cbp_luma && !mb->i_cbp_chroma)
        mb->i_type = B_SKIP;
}

void ovix_macroblock_encode_p8x8(ovix_encoder *h, int i8) {
    ovix_mb_state *mb = &h->mb;
    const int i_qp = mb->i_qp;
    const int b_decimate = h->sh.i_type == SLICE_TYPE_B || h->param.analyse.b_dct_decimate;
    uint8_t *p_src = mb->pic.p_fenc[0] + 8 * (i8 & 1) + 8 * (i8 >> 1) * ENC_STRIDE;
    uint8_t *p_dst = mb->pic.p_fdec[0] + 8 * (i8 & 1) + 8 * (i8 >> 1) * REC_STRIDE;
    int b_nz;

    ovix_mb_mc_8x8(h, i8);

    if (mb->b_transform_8x8) {
        ALIGNED_16(int16_t dct8x8[64]);
        h->dct_ops.sub8x8_dct8(dct8x8, p_src, p_dst);
        h->quant_ops.quant_8x8(dct8x8, mf_row(h, CQM_8PY, i_qp, 64), bias_row(h, CQM_8PY, i_qp, 64));
        h->zigzag_ops.scan_8x8(h->coeffs.luma8x8[i8], dct8x8);
        if (b_decimate)
            b_nz = decimate_score_8x8(h, h->coeffs.luma8x8[i8]) >= 4;
        else
            b_nz = array_nonzero<64>(dct8x8);
        if (b_nz) {
            h->quant_ops.dequant_8x8(dct8x8, h->dequant_mf[CQM_8PY], i_qp);
            h->dct_ops.add8x8_idct8(p_dst, dct8x8);
        }
    } else {
        ALIGNED_16(int16_t dct4x4[4][16]);
        h->dct_ops.sub8x8_dct(&dct4x4[0][0], p_src, p_dst);
        for (int j = 0; j < 4; j++)
            h->quant_ops.quant_4x4(dct4x4[j], mf_row(h, CQM_4PY, i_qp, 16), bias_row(h, CQM_4PY, i_qp, 16));
        for (int j = 0; j < 4; j++)
            scan_4x4_codable(h, h->coeffs.block4x4[4 * i8 + j], dct4x4[j], 0);
        if (b_decimate) {
            int i_decimate_8x8 = 0;
            for (int j = 0; j < 4 && i_decimate_8x8 < 4; j++)
                i_decimate_8x8 += decimate_score_4x4(h, dct4x4[j], 0);
            b_nz = i_decimate_8x8 >= 4;
        } else {
            b_nz = array_nonzero<64>(&dct4x4[0][0]);
        }
        if (b_nz) {
            for (int j = 0; j < 4; j++)
                h->quant_ops.dequant_4x4(dct4x4[j], h->dequant_mf[CQM_4PY], i_qp);
            h->dct_ops.add8x8_idct(p_dst, &dct4x4[0][0]);
        }
    }

    for (int ch = 0; ch < 2; ch++) {
        const int o = 4 * (i8 & 1) + 4 * (i8 >> 1) * ENC_STRIDE;
        const int od = 4 * (i8 & 1) + 4 * (i8 >> 1) * REC_STRIDE;
        ALIGNED_16(int16_t dct4x4[16]);
        h->dct_ops.sub4x4_dct(dct4x4, mb->pic.p_fenc[1 + ch] + o, mb->pic.p_fdec[1 + ch] + od);
        h->quant_ops.quant_4x4(dct4x4, mf_row(h, CQM_4PC, mb->i_chroma_qp, 16),
                               bias_row(h, CQM_4PC, mb->i_chroma_qp, 16));
        scan_4x4_codable(h, h->coeffs.block4x4[16 + i8 + 4 * ch], dct4x4, 1);
        if (array_nonzero<16>(dct4x4)) {
            h->quant_ops.dequant_4x4(dct4x4, h->dequant_mf[CQM_4PC], mb->i_chroma_qp);
            h->dct_ops.add4x4_idct(mb->pic.p_fdec[1 + ch] + od, dct4x4);
        }
    }

    if (b_nz)
        mb->i_cbp_luma |= 1 << i8;
    else
        mb->i_cbp_luma &= ~(1 << i8);
    mb->i_cbp_chroma = 2;
}
