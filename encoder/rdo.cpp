#include "encoder/rdo.h"

#include <algorithm>
#include <mutex>

#include "common/common.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/cost.h"
#include "encoder/macroblock.h"

uint16_t ovix_cabac_prefix_size[15][128];
uint8_t ovix_cabac_prefix_transition[15][128];

namespace {

void build_prefix_tables() {
    for (int p = 0; p < 15; p++)
        for (int s0 = 0; s0 < 128; s0++) {
            int cost = 0, s = s0;
            for (int k = 1; k < p; k++) {
                cost += ovix_cabac_entropy[s][1];
                s = ovix_cabac_transition[s][1];
            }
            if (p > 0 && p <= 13) {
                cost += ovix_cabac_entropy[s][0];
                s = ovix_cabac_transition[s][0];
            }
            ovix_cabac_prefix_size[p][s0] = (uint16_t)(cost + 256);
            ovix_cabac_prefix_transition[p][s0] = (uint8_t)s;
        }
}

// The part of the coder that size mode changes, copied from the live coder (whose cost is 0).
constexpr size_t kCoderCopy = sizeof(int32_t) + OVIX_CABAC_CONTEXTS;
static_assert(kCoderCopy % 16 == 0, "the aligned copy moves 16-byte blocks");
void copy_coder(ovix_encoder *h, ovix_cabac *copy) {
    h->mc_ops.memcpy_aligned(&copy->i_bits_cost, &h->cabac.i_bits_cost, kCoderCopy);
}

// 1/256 bits of a CABAC size-mode cost weighed by lambda2.
int cabac_rd_cost(int i_ssd, int i_bits_cost, int i_lambda2) {
    const int64_t j = i_ssd + (((int64_t)i_bits_cost * i_lambda2 + 32768) >> 16);
    return (int)std::min<int64_t>(j, COST_MAX - 1);
}

// lambda2 weighs one bit in 1/256 SSD units. The product is formed in 64 bits and the cost kept
// below COST_MAX: the size mode adds a huge count to steer away from codes the profile lacks, and a
// wrapped product would turn that into a winning negative cost.
int rd_cost(int i_ssd, int i_bits, int i_lambda2) {
    const int64_t j = i_ssd + (((int64_t)i_bits * i_lambda2 + 128) >> 8);
    return (int)std::min<int64_t>(j, COST_MAX - 1);
}

int count_nonzero(const int16_t *l, int n) {
    int c = 0;
    for (int i = 0; i < n; i++)
        c += l[i] != 0;
    return c;
}

// Bits of prev_intra4x4_pred_mode_flag and rem_intra4x4_pred_mode of block idx.
int intra_mode_bits(ovix_encoder *h, int idx, int i_mode) {
    return ovix_mb_pred_mode4x4_fix[i_mode + 1] == ovix_mb_predict_intra4x4_mode(h, idx) ? 1 : 4;
}

// One 4x4 luma or chroma AC block into the size counter, its count stored first so that the
// blocks after it predict their coefficient-token tables from it.
void size_block(ovix_encoder *h, bs_writer *bs, int idx, const int16_t *l, int n) {
    h->mb.cache.non_zero_count[ovix_scan8[idx]] = (uint8_t)count_nonzero(l, n);
    block_residual_write_cavlc<bs_size_mode>(h, bs, idx, l, n);
}

}  // namespace

int ovix_rd_cost_mb(ovix_encoder *h, int i_lambda2) {
    ovix_mb_state *mb = &h->mb;
    const ovix_pixel_ops &pf = h->pixel_ops;
    // Encoding may change these for what the trial codes (the transform of an intra type, the QP
    // of an empty intra 16x16 macroblock); the candidates after it start from the analysis's.
    const int b_transform_8x8 = mb->b_transform_8x8;
    const int i_qp = mb->i_qp, i_chroma_qp = mb->i_chroma_qp;

    ovix_macroblock_encode(h);
    const int i_ssd = pf.ssd[BLOCK_16x16](mb->pic.p_fenc[0], ENC_STRIDE, mb->pic.p_fdec[0], REC_STRIDE) +
                      pf.ssd[BLOCK_8x8](mb->pic.p_fenc[1], ENC_STRIDE, mb->pic.p_fdec[1], REC_STRIDE) +
                      pf.ssd[BLOCK_8x8](mb->pic.p_fenc[2], ENC_STRIDE, mb->pic.p_fdec[2], REC_STRIDE);
    // The size modes code the trial's vector differences and coefficient counts into the cache:
    // the partition costs of the refinement after the decision take their contexts from them.
    int i_cost;
    if (mb->i_type == P_SKIP || mb->i_type == B_SKIP) {
        i_cost = rd_cost(i_ssd, 1, i_lambda2);
    } else if (h->param.b_cabac) {
        ovix_cabac cb;
        copy_coder(h, &cb);
        ovix_macroblock_size_cabac(h, &cb, mb->cache.mvd);
        i_cost = cabac_rd_cost(i_ssd, cb.i_bits_cost, i_lambda2);
    } else {
        bs_writer bs = h->out.bs;
        bs.i_bits_encoded = 0;
        ovix_macroblock_size_cavlc(h, &bs, mb->cache.non_zero_count);
        i_cost = rd_cost(i_ssd, bs.i_bits_encoded, i_lambda2);
    }
    mb->b_transform_8x8 = b_transform_8x8;
    mb->i_qp = i_qp;
    mb->i_chroma_qp = i_chroma_qp;
    return i_cost;
}

int ovix_rd_cost_part(ovix_encoder *h, int i_lambda2, int i8, int i_pixel) {
    ovix_mb_state *mb = &h->mb;
    if (i_pixel == BLOCK_16x16) {
        const int i_type = mb->i_type;
        const int i_cost = ovix_rd_cost_mb(h, i_lambda2);
        mb->i_type = i_type;
        return i_cost;
    }
    const ovix_pixel_ops &pf = h->pixel_ops;
    ovix_macroblock_encode_p8x8(h, i8);
    if (i_pixel == BLOCK_16x8)
        ovix_macroblock_encode_p8x8(h, i8 + 1);
    else if (i_pixel == BLOCK_8x16)
        ovix_macroblock_encode_p8x8(h, i8 + 2);
    const int x = i8 & 1, y = i8 >> 1;
    int i_ssd = pf.ssd[i_pixel](mb->pic.p_fenc[0] + 8 * (x + y * ENC_STRIDE), ENC_STRIDE,
                                mb->pic.p_fdec[0] + 8 * (x + y * REC_STRIDE), REC_STRIDE);
    for (int c = 1; c <= 2; c++)
        i_ssd += pf.ssd[i_pixel + 3](mb->pic.p_fenc[c] + 4 * (x + y * ENC_STRIDE), ENC_STRIDE,
                                     mb->pic.p_fdec[c] + 4 * (x + y * REC_STRIDE), REC_STRIDE);
    // As for a whole macroblock, the partitions after this one take their contexts from it.
    if (h->param.b_cabac) {
        ovix_cabac cb;
        copy_coder(h, &cb);
        ovix_partition_size_cabac(h, &cb, mb->cache.mvd, i8, i_pixel);
        return cabac_rd_cost(i_ssd, cb.i_bits_cost, i_lambda2);
    }
    return rd_cost(i_ssd, ovix_partition_size_cavlc(h, mb->cache.non_zero_count, i8, i_pixel), i_lambda2);
}

int ovix_rd_cost_i4x4(ovix_encoder *h, int i_lambda2, int i4, int i_mode) {
    ovix_mb_state *mb = &h->mb;
    const int x = 4 * block_idx_x[i4], y = 4 * block_idx_y[i4];
    // Lossless encoding reads the block's mode from the cache.
    mb->cache.intra4x4_pred_mode[ovix_scan8[i4]] = (int8_t)i_mode;
    ovix_mb_encode_i4x4(h, i4, mb->i_qp);
    const int i_ssd = h->pixel_ops.ssd[BLOCK_4x4](mb->pic.p_fenc[0] + x + y * ENC_STRIDE, ENC_STRIDE,
                                                  mb->pic.p_fdec[0] + x + y * REC_STRIDE, REC_STRIDE);
    if (h->param.b_cabac) {
        ovix_cabac cb;
        copy_coder(h, &cb);
        cabac_intra4x4_pred_mode<cabac_size_mode>(&cb, ovix_mb_predict_intra4x4_mode(h, i4),
                                                  ovix_mb_pred_mode4x4_fix[i_mode + 1]);
        // The blocks after this one take their coded-block flag contexts from it.
        const int16_t *l = h->coeffs.block4x4[i4];
        mb->cache.non_zero_count[ovix_scan8[i4]] = count_nonzero(l, 16) != 0;
        block_residual_write_cabac<cabac_size_mode>(h, &cb, RESIDUAL_LUMA_4x4, i4, l, 16);
        return cabac_rd_cost(i_ssd, cb.i_bits_cost, i_lambda2);
    }
    bs_writer *bs = &h->out.bs;
    bs->i_bits_encoded = intra_mode_bits(h, i4, i_mode);
    size_block(h, bs, i4, h->coeffs.block4x4[i4], 16);
    return rd_cost(i_ssd, bs->i_bits_encoded, i_lambda2);
}

int ovix_rd_cost_i8x8(ovix_encoder *h, int i_lambda2, int i8, int i_mode) {
    ovix_mb_state *mb = &h->mb;
    const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
    ovix_mb_encode_i8x8(h, i8, mb->i_qp);
    const int i_ssd = h->pixel_ops.ssd[BLOCK_8x8](mb->pic.p_fenc[0] + x + y * ENC_STRIDE, ENC_STRIDE,
                                                  mb->pic.p_fdec[0] + x + y * REC_STRIDE, REC_STRIDE);
    if (h->param.b_cabac) {
        ovix_cabac cb;
        copy_coder(h, &cb);
        cabac_intra4x4_pred_mode<cabac_size_mode>(&cb, ovix_mb_predict_intra4x4_mode(h, 4 * i8),
                                                  ovix_mb_pred_mode4x4_fix[i_mode + 1]);
        block_residual_write_cabac<cabac_size_mode>(h, &cb, RESIDUAL_LUMA_8x8, i8, h->coeffs.luma8x8[i8], 64);
        return cabac_rd_cost(i_ssd, cb.i_bits_cost, i_lambda2);
    }
    bs_writer *bs = &h->out.bs;
    bs->i_bits_encoded = intra_mode_bits(h, 4 * i8, i_mode);
    // CAVLC codes the 8x8 levels as four interleaved 4x4 blocks.
    const int16_t *l8 = h->coeffs.luma8x8[i8];
    for (int j = 0; j < 4; j++) {
        int16_t l4[16];
        for (int k = 0; k < 16; k++)
            l4[k] = l8[4 * k + j];
        size_block(h, bs, 4 * i8 + j, l4, 16);
    }
    return rd_cost(i_ssd, bs->i_bits_encoded, i_lambda2);
}

int ovix_rd_cost_i8x8_chroma(ovix_encoder *h, int i_lambda2, int i_mode, int b_encode) {
    ovix_mb_state *mb = &h->mb;
    const ovix_pixel_ops &pf = h->pixel_ops;
    if (b_encode)
        ovix_mb_encode_8x8_chroma(h, 0, mb->i_chroma_qp);
    const int i_ssd = pf.ssd[BLOCK_8x8](mb->pic.p_fenc[1], ENC_STRIDE, mb->pic.p_fdec[1], REC_STRIDE) +
                      pf.ssd[BLOCK_8x8](mb->pic.p_fenc[2], ENC_STRIDE, mb->pic.p_fdec[2], REC_STRIDE);
    mb->i_chroma_pred_mode = i_mode;
    if (h->param.b_cabac) {
        ovix_cabac cb;
        copy_coder(h, &cb);
        cabac_intra_chroma_pred_mode<cabac_size_mode>(h, &cb);
        if (mb->i_cbp_chroma) {
            block_residual_write_cabac<cabac_size_mode>(h, &cb, RESIDUAL_CHROMA_DC, 0, h->coeffs.chroma_dc[0],
                                                        4);
            block_residual_write_cabac<cabac_size_mode>(h, &cb, RESIDUAL_CHROMA_DC, 1, h->coeffs.chroma_dc[1],
                                                        4);
            if (mb->i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++)
                    block_residual_write_cabac<cabac_size_mode>(h, &cb, RESIDUAL_CHROMA_AC, i,
                                                                h->coeffs.block4x4[i] + 1, 15);
        }
        return cabac_rd_cost(i_ssd, cb.i_bits_cost, i_lambda2);
    }
    bs_writer *bs = &h->out.bs;
    bs->i_bits_encoded = bs_size_ue(ovix_mb_pred_mode8x8c_fix[i_mode]);
    if (mb->i_cbp_chroma) {
        block_residual_write_cavlc<bs_size_mode>(h, bs, BLOCK_INDEX_CHROMA_DC, h->coeffs.chroma_dc[0], 4);
        block_residual_write_cavlc<bs_size_mode>(h, bs, BLOCK_INDEX_CHROMA_DC, h->coeffs.chroma_dc[1], 4);
        if (mb->i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                size_block(h, bs, i, h->coeffs.block4x4[i] + 1, 15);
    }
    return rd_cost(i_ssd, bs->i_bits_encoded, i_lambda2);
}

void ovix_rdo_init() {
    // Built once: the tables never change, and encoders opened later must not rewrite them under
    // the frame threads of those already running.
    static std::once_flag built;
    std::call_once(built, build_prefix_tables);
}
