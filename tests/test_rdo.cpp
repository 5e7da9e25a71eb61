// Rate-distortion costs: J = SSD + lambda2 * bits / 256 with the SSD recomputed here from the pixels
// and the bits taken from the macroblock writer's write mode (what really goes into the stream; under
// CABAC the cost of the bins it codes, in 1/256 bit), on the macroblocks of an opened encoder
// positioned the way the slice writer does it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/predict.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"
#include "encoder/trellis.h"
#include "tests/data.h"

namespace {

const auto *const cbp_needed = test_data::require({{"cbp_codenum_mapping.txt", 48, 3}});

constexpr int MB_W = 3, MB_H = 2;

void capture_log(void *p_private, int, const char *psz_fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    *(std::string *)p_private += buf;
}

uint8_t textured(int kind, int x, int y, std::mt19937 &rng) {
    int v;
    switch (kind % 4) {
        case 0:
            v = 50 + 6 * x + 2 * y;
            break;
        case 1:
            v = (x + y) & 4 ? 35 : 210;
            break;
        case 2:
            v = ((x * 3 + y * 5) & 7) * 30;
            break;
        default:
            v = 128;
            break;
    }
    return ovix_clip_uint8(v + (int)(rng() % 25) - 12);
}

struct Coder {
    ovix_encoder *h = nullptr;
    ovix_frame *fenc = nullptr, *ref = nullptr;
    std::string log;

    // An I slice, or with b_p a P slice with one reference frame.
    Coder(uint32_t cpu, int qp, unsigned seed, bool b_p = false, bool b_8x8 = true, bool b_cabac = false) {
        ovix_param p;
        ovix_param_default(&p);
        p.cpu = cpu;
        p.i_width = 16 * MB_W;
        p.i_height = 16 * MB_H;
        p.i_threads = 1;
        p.i_bframe = 0;
        p.b_cabac = b_cabac;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.rc.i_qp_constant = qp;
        p.rc.i_aq_mode = 0;
        p.analyse.i_subpel_refine = 5;
        p.analyse.b_transform_8x8 = b_8x8;
        p.analyse.intra = OVIX_ANALYSE_I4X4 | (b_8x8 ? OVIX_ANALYSE_I8X8 : 0);
        p.pf_log = capture_log;
        p.p_log_private = &log;
        h = ovix_encoder_open(&p);
        if (!h)
            return;
        fenc = ovix_frame_new(h);
        ref = ovix_frame_new(h);
        if (!fenc || !ref)
            return;
        std::mt19937 rng(seed);
        for (ovix_frame *f : {fenc, ref})
            for (int c = 0; c < 3; c++) {
                const int w = c ? 8 : 16;
                for (int y = 0; y < w * MB_H; y++)
                    for (int x = 0; x < w * MB_W; x++)
                        f->plane[c][y * f->i_stride[c] + x] =
                            textured((int)(x / w + 2 * (y / w) + seed), x % w, y % w, rng);
            }
        h->fenc = fenc;
        h->sh.sps = h->sps;
        h->sh.pps = h->pps;
        h->sh.i_type = b_p ? SLICE_TYPE_P : SLICE_TYPE_I;
        h->sh.i_qp = qp;
        if (b_p) {
            h->fdec->i_poc = 2;
            ref->i_poc = 0;
            h->i_ref0 = 1;
            h->fref0[0] = ref;
            h->mb.pic.i_fref[0] = 1;
            h->sh.i_num_ref_idx_l0_active = 1;
        }
        ovix_macroblock_slice_init(h);
        h->rc->cur_row_qp = qp;
        h->mb.i_last_qp = qp;
        bs_init(&h->out.bs, h->out.p_bitstream, h->out.i_bitstream);
        ovix_cabac_context_init(&h->cabac, h->sh.i_type, qp, 0);
        ovix_cabac_encode_init(&h->cabac, h->out.p_bitstream, h->out.p_bitstream + h->out.i_bitstream);
    }
    ~Coder() {
        for (ovix_frame *f : {fenc, ref})
            if (f)
                ovix_frame_delete(f);
        if (h) {
            // The frames are the test's, not the encoder's.
            h->fenc = nullptr;
            h->fref0[0] = nullptr;
            ovix_encoder_close(h);
        }
    }
    bool ok() const { return h && fenc && ref; }

    void load(int x, int y) {
        if (x == 0 && y > 0)
            for (int c = 0; c < 3; c++) {
                const int w = c ? 8 : 16;
                memcpy(h->mb.intra_border_backup[0][c],
                       h->fdec->plane[c] + (w * y - 1) * h->fdec->i_stride[c], (size_t)(w * MB_W));
            }
        ovix_macroblock_cache_load(h, x, y);
    }
    // Decides, encodes and saves the macroblock, as the slice writer does.
    void finish() {
        ovix_macroblock_analyse(h);
        ovix_macroblock_encode(h);
        ovix_macroblock_cache_save(h);
    }
};

struct Free {
    void operator()(ovix_encoder *h) const { free(h); }
};

// A heap copy of the context with its own macroblock buffers.
std::unique_ptr<ovix_encoder, Free> snapshot(const ovix_encoder *src) {
    std::unique_ptr<ovix_encoder, Free> h((ovix_encoder *)malloc(sizeof(ovix_encoder)));
    memcpy(h.get(), src, sizeof(ovix_encoder));
    for (int c = 0; c < 3; c++) {
        h->mb.pic.p_fenc[c] = h->mb.pic.fenc_buf + (src->mb.pic.p_fenc[c] - src->mb.pic.fenc_buf);
        h->mb.pic.p_fdec[c] = h->mb.pic.fdec_buf + (src->mb.pic.p_fdec[c] - src->mb.pic.fdec_buf);
    }
    return h;
}

int ssd(const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int hgt) {
    int s = 0;
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * sa + x] - b[y * sb + x];
            s += d * d;
        }
    return s;
}

int ssd_mb(const ovix_encoder *h) {
    const auto &pic = h->mb.pic;
    return ssd(pic.p_fenc[0], ENC_STRIDE, pic.p_fdec[0], REC_STRIDE, 16, 16) +
           ssd(pic.p_fenc[1], ENC_STRIDE, pic.p_fdec[1], REC_STRIDE, 8, 8) +
           ssd(pic.p_fenc[2], ENC_STRIDE, pic.p_fdec[2], REC_STRIDE, 8, 8);
}

// Bits the writer puts into a stream for the macroblock as it stands (on a copy: writing keeps
// statistics and coefficient counts).
// Under CABAC the cost of the bins written, in 1/256 bit.
int written_bits(const ovix_encoder *src, int b_transform_8x8) {
    auto h = snapshot(src);
    h->mb.b_transform_8x8 = b_transform_8x8;
    if (h->param.b_cabac) {
        std::vector<uint8_t> buf(4096);
        ovix_cabac cb = h->cabac;
        ovix_cabac_encode_init(&cb, buf.data(), buf.data() + buf.size());
        cb.i_bits_cost = 0;
        ovix_macroblock_write_cabac_counted(h.get(), &cb);
        return cb.i_bits_cost;
    }
    std::vector<uint8_t> buf(4096);
    bs_writer bs;
    bs_init(&bs, buf.data(), (int)buf.size());
    ovix_macroblock_write_cavlc(h.get(), &bs);
    return bs_pos(&bs);
}

int expected_cost(int i_ssd, int bits, int lambda2, bool b_cabac = false) {
    if (b_cabac)
        return i_ssd + (int)(((int64_t)bits * lambda2 + 32768) >> 16);
    return i_ssd + (int)(((int64_t)bits * lambda2 + 128) >> 8);
}

ovix_mb_analysis analysed(ovix_encoder *h, int qp) {
    ovix_mb_analysis a;
    memset(&a, 0x5a, sizeof(a));
    a.i_qp = qp;
    a.i_lambda = i_qp0_cost_table[qp];
    a.i_lambda2 = i_qp0_cost2_table[qp];
    a.b_rd_mode = 1;
    a.b_fast_intra = 0;
    a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = COST_MAX;
    h->mb.i_qp = qp;
    h->mb.i_chroma_qp = i_chroma_qp_table[qp];
    h->mb.i_skip_intra = 0;
    ovix_mb_analyse_intra(h, &a, COST_MAX);
    return a;
}

uint32_t cpu_all() {
    return ovix_cpu_detect();
}

struct CostCase {
    uint32_t cpu;
    int qp;
    bool cabac;
};

class RdCost : public ::testing::TestWithParam<CostCase> {};

// Each intra type with the modes its analysis chose, at its own lambda2, at 256 (one bit = one SSD
// unit) and at the largest lambda2.
TEST_P(RdCost, MacroblockCostIsSsdPlusWrittenBits) {
    const CostCase c = GetParam();
    int measured = 0;
    for (unsigned seed = 0; seed < 4; seed++) {
        Coder coder(c.cpu, c.qp, seed, false, true, c.cabac);
        ASSERT_TRUE(coder.ok()) << coder.log;
        for (int xy = 0; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << xy);
            coder.load(xy % MB_W, xy / MB_W);
            const ovix_mb_analysis base = analysed(snapshot(coder.h).get(), c.qp);
            for (int type : {I_16x16, I_4x4, I_8x8}) {
                const int cost = type == I_16x16 ? base.i_cost_i16x16
                                 : type == I_4x4 ? base.i_cost_i4x4
                                                 : base.i_cost_i8x8;
                if (cost == COST_MAX)
                    continue;
                for (int lambda2 : {i_qp0_cost2_table[c.qp], 256, i_qp0_cost2_table[QP_MAX]}) {
                    SCOPED_TRACE(testing::Message() << "type " << type << " lambda2 " << lambda2);
                    auto s = snapshot(coder.h);
                    ovix_mb_analysis a = base;
                    s->mb.i_qp = c.qp;
                    s->mb.i_chroma_qp = i_chroma_qp_table[c.qp];
                    s->mb.i_skip_intra = 0;
                    s->mb.b_transform_8x8 = 0;
                    s->mb.i_type = type;
                    ovix_analyse_update_cache(s.get(), &a);
                    const int j = ovix_rd_cost_mb(s.get(), lambda2);
                    EXPECT_EQ(s->mb.b_transform_8x8, 0) << "the transform flag is restored";
                    EXPECT_EQ(j, expected_cost(ssd_mb(s.get()), written_bits(s.get(), type == I_8x8), lambda2,
                                               c.cabac));
                    measured++;
                }
            }
            coder.finish();
        }
        EXPECT_EQ(coder.log.find("error"), std::string::npos) << coder.log;
    }
    EXPECT_GE(measured, 3 * 4 * MB_W * MB_H * 2);
}

// The block costs of one intra macroblock, measured block by block in decoding order at lambda2 256,
// add up with its header to what the writer writes: mb_type, the transform flag, the coded block
// pattern and the QP delta besides the blocks' modes and levels and the chroma mode and levels.
// (Only for macroblocks whose four 8x8 blocks all carry levels: the block costs count an empty
// block's coefficient token, which the stream leaves out.)
TEST_P(RdCost, BlockCostsAddUpToTheWrittenMacroblock) {
    const CostCase c = GetParam();
    if (c.cabac)
        GTEST_SKIP() << "CABAC block costs start from the same states, so they do not add up";
    static const std::vector<int> intra_code = [] {
        std::vector<int> code(48, -1);
        for (const auto &r : test_data::read_rows("cbp_codenum_mapping.txt"))
            code[r[1]] = r[0];
        return code;
    }();
    auto ue_len = [](int v) {
        int n = 0;
        while ((v + 1) >> (n + 1))
            n++;
        return 2 * n + 1;
    };
    ovix_predict_fn pred4[12], pred8c[7];
    ovix_predict8x8_fn pred8[12];
    ovix_predict_4x4_init(0, pred4);
    ovix_predict_8x8_init(0, pred8);
    ovix_predict_8x8c_init(0, pred8c);
    int compared[2] = {};
    for (unsigned seed = 0; seed < 6; seed++) {
        Coder coder(c.cpu, c.qp, seed);
        ASSERT_TRUE(coder.ok());
        for (int xy = 0; xy < MB_W * MB_H; xy++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mb " << xy);
            coder.load(xy % MB_W, xy / MB_W);
            const ovix_mb_analysis base = analysed(snapshot(coder.h).get(), c.qp);
            for (int b8 : {0, 1}) {
                if ((b8 ? base.i_cost_i8x8 : base.i_cost_i4x4) == COST_MAX)
                    continue;
                auto s = snapshot(coder.h);
                ovix_mb_state &mb = s->mb;
                mb.i_qp = c.qp;
                mb.i_chroma_qp = i_chroma_qp_table[c.qp];
                mb.i_type = b8 ? I_8x8 : I_4x4;
                ovix_mb_analysis a = base;
                ovix_analyse_update_cache(s.get(), &a);
                int bits = 0;
                mb.i_cbp_luma = 0;
                for (int i = 0; i < (b8 ? 4 : 16); i++) {
                    const int x = b8 ? 8 * (i & 1) : 4 * block_idx_x[i];
                    const int y = b8 ? 8 * (i >> 1) : 4 * block_idx_y[i];
                    uint8_t *dst = mb.pic.p_fdec[0] + x + y * REC_STRIDE;
                    const uint8_t *src = mb.pic.p_fenc[0] + x + y * ENC_STRIDE;
                    const int mode = mb.cache.intra4x4_pred_mode[ovix_scan8[b8 ? 4 * i : i]];
                    int j;
                    if (b8) {
                        ovix_intra8x8_edge edge;
                        ovix_predict_8x8_filter(dst, edge, mb.i_neighbour8[i], 15);
                        pred8[mode](dst, edge);
                        j = ovix_rd_cost_i8x8(s.get(), 256, i, mode);
                        bits += j - ssd(src, ENC_STRIDE, dst, REC_STRIDE, 8, 8);
                        for (int k = 0; k < 64; k++)
                            if (s->coeffs.luma8x8[i][k])
                                mb.i_cbp_luma |= 1 << i;
                    } else {
                        if ((mb.i_neighbour4[i] & (MB_TOP | MB_TOPRIGHT)) == MB_TOP)
                            memset(dst + 4 - REC_STRIDE, dst[3 - REC_STRIDE], 4);
                        pred4[mode](dst);
                        j = ovix_rd_cost_i4x4(s.get(), 256, i, mode);
                        bits += j - ssd(src, ENC_STRIDE, dst, REC_STRIDE, 4, 4);
                        for (int k = 0; k < 16; k++)
                            if (s->coeffs.block4x4[i][k])
                                mb.i_cbp_luma |= 1 << (i / 4);
                    }
                }
                if (mb.i_cbp_luma != 15)
                    continue;
                pred8c[mb.i_chroma_pred_mode](mb.pic.p_fdec[1]);
                pred8c[mb.i_chroma_pred_mode](mb.pic.p_fdec[2]);
                const int jc = ovix_rd_cost_i8x8_chroma(s.get(), 256, mb.i_chroma_pred_mode, 1);
                bits += jc - ssd(mb.pic.p_fenc[1], ENC_STRIDE, mb.pic.p_fdec[1], REC_STRIDE, 8, 8) -
                        ssd(mb.pic.p_fenc[2], ENC_STRIDE, mb.pic.p_fdec[2], REC_STRIDE, 8, 8);
                const int header = 1 + 1 + ue_len(intra_code[mb.i_cbp_luma + 16 * mb.i_cbp_chroma]) + 1;
                mb.b_transform_8x8 = b8;
                EXPECT_EQ(bits + header, written_bits(s.get(), b8)) << (b8 ? "I_8x8" : "I_4x4");
                compared[b8]++;
            }
            coder.finish();
        }
    }
    EXPECT_GT(compared[0], 0);
    EXPECT_GT(compared[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, RdCost,
                         ::testing::Values(CostCase{0, 12, false}, CostCase{cpu_all(), 12, false},
                                           CostCase{cpu_all(), 22, false}, CostCase{0, 12, true},
                                           CostCase{cpu_all(), 22, true}, CostCase{cpu_all(), 36, true}));

// A skipped macroblock costs its SSD and one bit, whatever lambda2.
TEST(RdCostSkip, SkipCostsSsdPlusOneBit) {
    Coder coder(cpu_all(), 26, 1, true);
    ASSERT_TRUE(coder.ok());
    coder.load(0, 0);
    for (int lambda2 : {0, 14, 256, 1887436}) {
        SCOPED_TRACE(lambda2);
        auto s = snapshot(coder.h);
        s->mb.i_qp = 26;
        s->mb.i_type = P_SKIP;
        ovix_mb_analysis a;
        memset(&a, 0, sizeof(a));
        ovix_analyse_update_cache(s.get(), &a);
        const int j = ovix_rd_cost_mb(s.get(), lambda2);
        EXPECT_EQ(s->mb.i_type, P_SKIP);
        // No neighbours: the skip vector is zero, the reconstruction is the reference's macroblock.
        int want = 0;
        for (int c = 0; c < 3; c++) {
            const int w = c ? 8 : 16;
            want += ssd(s->mb.pic.p_fenc[c], ENC_STRIDE, coder.ref->plane[c], coder.ref->i_stride[c], w, w);
        }
        EXPECT_EQ(j, want + ((lambda2 + 128) >> 8));
    }
}

// A level beyond the Baseline profile's escape codes is clipped before reconstruction, so the cost
// is the distortion of the clipped reconstruction plus the bits actually written, with no escape
// price; at a large lambda2 it must not wrap into a small or negative cost.
TEST(RdCostSkip, BaselineClippedLevelCostsItsDistortion) {
    Coder coder(0, 1, 0, false, false);
    ASSERT_TRUE(coder.ok());
    ASSERT_LT(coder.h->sps->i_profile_idc, 100);
    coder.load(0, 0);
    auto s = snapshot(coder.h);
    memset(s->mb.pic.fenc_buf, 255, sizeof(s->mb.pic.fenc_buf));
    s->mb.i_qp = 1;
    s->mb.i_chroma_qp = 1;
    s->mb.i_type = I_16x16;
    ovix_mb_analysis a;
    memset(&a, 0, sizeof(a));
    a.i_pred_i16x16 = PRED_16x16_DC_128;
    a.i_cost_chroma = COST_MAX;
    a.i_lambda = 1;
    ovix_analyse_update_cache(s.get(), &a);
    auto at256 = snapshot(s.get());
    const int j256 = ovix_rd_cost_mb(at256.get(), 256);
    EXPECT_GT(ssd_mb(at256.get()), 0) << "the picture must need a clipped level";
    EXPECT_LT(j256 - ssd_mb(at256.get()), 1000000);
    // The cost grows with lambda2 and stays a cost.
    int last = 0;
    for (int lambda2 : {18, 256, 1462, 23407, 297252, 1887436}) {
        const int j = ovix_rd_cost_mb(snapshot(s.get()).get(), lambda2);
        EXPECT_GE(j, last) << "lambda2 " << lambda2;
        EXPECT_LT(j, COST_MAX) << "lambda2 " << lambda2;
        last = j;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Trellis quantisation.

// Every level the trellis leaves is the nearest-rounded level or one less in magnitude, with the
// coefficient's sign, at the same position; levels beyond the last coefficient that rounds to a
// nonzero level are 0, a block without one is cleared whole, and the DC of an AC block is left.
TEST(Trellis, LevelsAreTheRoundedLevelOrOneLess) {
    Coder coder(cpu_all(), 26, 3, false, true, true);
    ASSERT_TRUE(coder.ok());
    ovix_encoder *h = coder.h;
    std::mt19937 rng(9);
    const struct {
        int n, list, cat, intra;
    } kinds[] = {{16, CQM_4IY, RESIDUAL_LUMA_4x4, 1},
                 {16, CQM_4PY, RESIDUAL_LUMA_4x4, 0},
                 {16, CQM_4IY, RESIDUAL_LUMA_AC, 1},
                 {64, 0, RESIDUAL_LUMA_8x8, 1},
                 {64, 1, RESIDUAL_LUMA_8x8, 0}};
    int changed = 0, cleared = 0;
    for (int it = 0; it < 3000; it++) {
        const auto &k = kinds[it % 5];
        const int qp = (int)(rng() % 52);
        h->mb.b_interlaced = (int)(rng() % 2);
        ovix_cabac_context_init(&h->cabac, rng() % 2 ? SLICE_TYPE_I : SLICE_TYPE_P, qp, 0);
        const int scale = 1 << (rng() % 12);
        int16_t dct[64], in[64];
        for (int i = 0; i < k.n; i++)
            dct[i] = in[i] = (int16_t)(rng() % 3 ? (int)(rng() % (2 * scale + 1)) - scale : 0);
        const int i_list = k.n == 64 ? CQM_8IY + k.list : k.list;
        const uint16_t *mf = h->quant_mf[i_list] + qp * k.n;
        const uint8_t *scan =
            k.n == 64 ? ovix_zigzag_scan8[h->mb.b_interlaced] : ovix_zigzag_scan4[h->mb.b_interlaced];
        const int b_ac = k.cat == RESIDUAL_LUMA_AC;
        int last = -1;
        for (int i = k.n - 1; i >= b_ac && last < 0; i--)
            if ((uint32_t)(in[scan[i]] * mf[scan[i]] + 32767) > 65535)
                last = i;
        const int nz = k.n == 64 ? ovix_quant_8x8_trellis(h, dct, k.list, qp, k.intra)
                                 : ovix_quant_4x4_trellis(h, dct, k.list, qp, k.cat, k.intra);
        SCOPED_TRACE(testing::Message() << "iteration " << it << " qp " << qp);
        if (last < 0) {
            for (int i = 0; i < k.n; i++)
                ASSERT_EQ(dct[i], 0) << "a block with nothing to code is cleared, position " << i;
            EXPECT_EQ(nz, 0);
            cleared++;
            continue;
        }
        bool any = false;
        for (int i = 0; i < k.n; i++) {
            const int pos = scan[i];
            if (i < b_ac) {
                ASSERT_EQ(dct[pos], in[pos]) << "the DC of an AC block is left";
                continue;
            }
            const int q = (int)(((int64_t)abs(in[pos]) * mf[pos] + 32768) >> 16);
            const int sign = in[pos] < 0 ? -1 : 1;
            if (i > last) {
                ASSERT_EQ(dct[pos], 0) << "beyond the last candidate, scan index " << i;
                continue;
            }
            ASSERT_TRUE(dct[pos] == sign * q || dct[pos] == sign * std::max(q - 1, 0))
                << "scan index " << i << ": " << dct[pos] << " from " << in[pos] << ", rounded " << q;
            changed += dct[pos] != sign * q;
            any |= dct[pos] != 0;
        }
        EXPECT_EQ(nz, any);
    }
    EXPECT_GT(changed, 100) << "the trellis lowers levels";
    EXPECT_GT(cleared, 10);
}

// An intra 16x16 macroblock without levels codes no QP change: encoding gives it the last QP, in
// luma and chroma, so that what it signals is what a decoder uses. A rate-distortion trial of such a
// macroblock leaves the analysis's QPs to the candidates after it, costs the QP delta 0 that the
// stream will carry, and changes the QP no further when its bits are measured.
TEST(RdCostQp, AnEmptyIntra16x16TakesTheLastQpOnlyWhereItIsEncoded) {
    for (bool b_cabac : {false, true}) {
        SCOPED_TRACE(b_cabac ? "CABAC" : "CAVLC");
        Coder coder(cpu_all(), 30, 0, false, true, b_cabac);
        ASSERT_TRUE(coder.ok());
        coder.load(0, 0);
        auto s = snapshot(coder.h);
        ovix_mb_state &mb = s->mb;
        // Flat at 128 without neighbours: the DC prediction leaves nothing to code.
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < (c ? 8 : 16); y++)
                memset(mb.pic.p_fenc[c] + y * ENC_STRIDE, 128, c ? 8 : 16);
        s->pps->i_chroma_qp_index_offset = 3;
        mb.i_type = I_16x16;
        mb.i_intra16x16_pred_mode = PRED_16x16_DC_128;
        mb.i_chroma_pred_mode = PRED_8x8C_DC_128;
        mb.i_skip_intra = 0;
        mb.i_qp = 30;
        mb.i_chroma_qp = i_chroma_qp_table[33];
        mb.i_last_qp = 22;

        const int j = ovix_rd_cost_mb(s.get(), 256);
        EXPECT_EQ(mb.i_qp, 30) << "the trial leaves the analysis's QP";
        EXPECT_EQ(mb.i_chroma_qp, i_chroma_qp_table[33]);

        auto coded = snapshot(s.get());
        ovix_macroblock_encode(coded.get());
        EXPECT_EQ(coded->mb.i_cbp_luma | coded->mb.i_cbp_chroma, 0);
        EXPECT_EQ(coded->mb.i_qp, 22) << "encoding gives it the last QP";
        EXPECT_EQ(coded->mb.i_chroma_qp, i_chroma_qp_table[25]);
        EXPECT_EQ(j, expected_cost(ssd_mb(coded.get()), written_bits(coded.get(), 0), 256, b_cabac))
            << "the trial costs the delta the stream carries";

        // Sizing the encoded macroblock reads its QP and keeps it.
        if (b_cabac) {
            ovix_cabac cb = coded->cabac;
            ovix_macroblock_size_cabac(coded.get(), &cb, coded->mb.cache.mvd);
        } else {
            bs_writer bs = coded->out.bs;
            ovix_macroblock_size_cavlc(coded.get(), &bs, coded->mb.cache.non_zero_count);
        }
        EXPECT_EQ(coded->mb.i_qp, 22);

        // With a level the macroblock keeps its own QP.
        auto busy = snapshot(s.get());
        for (int y = 0; y < 4; y++)
            memset(busy->mb.pic.p_fenc[0] + y * ENC_STRIDE, 255, 4);
        ovix_macroblock_encode(busy.get());
        EXPECT_NE(busy->mb.i_cbp_luma | busy->mb.i_cbp_chroma | busy->coeffs.luma16x16_dc[0], 0);
        EXPECT_EQ(busy->mb.i_qp, 30);
    }
}

// A partition's cost is the SSD of its luma and chroma area alone (lambda2 0), and with lambda2 the
// bits of the partition writer on top; the whole macroblock as a partition is the macroblock cost
// with its type kept.
TEST(RdCostPart, PartitionsCostTheirOwnAreaAndTheirBits) {
    for (bool b_cabac : {false, true}) {
        SCOPED_TRACE(b_cabac ? "CABAC" : "CAVLC");
        Coder coder(cpu_all(), 24, 5, true, false, b_cabac);
        ASSERT_TRUE(coder.ok());
        coder.load(0, 0);
        auto s = snapshot(coder.h);
        ovix_mb_state &mb = s->mb;
        mb.i_qp = 24;
        mb.i_chroma_qp = i_chroma_qp_table[24];
        mb.i_type = P_8x8;
        mb.i_partition = PART_8x8;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = PART_L0_8x8;
        mb.i_cbp_luma = mb.i_cbp_chroma = 0;
        for (int i = 0; i < 16; i++) {
            const int x = ovix_scan8[i];
            mb.cache.ref[0][x] = 0;
            mb.cache.mv[0][x][0] = (int16_t)(4 * (i / 4) - 3);
            mb.cache.mv[0][x][1] = (int16_t)(2 - 2 * (i / 4));
        }
        for (int i8 = 0; i8 < 4; i8++) {
            SCOPED_TRACE(i8);
            const int j0 = ovix_rd_cost_part(s.get(), 0, i8, BLOCK_8x8);
            const int lx = 8 * (i8 & 1), ly = 8 * (i8 >> 1), cx = 4 * (i8 & 1), cy = 4 * (i8 >> 1);
            const auto &pic = mb.pic;
            int want = ssd(pic.p_fenc[0] + lx + ly * ENC_STRIDE, ENC_STRIDE,
                           pic.p_fdec[0] + lx + ly * REC_STRIDE, REC_STRIDE, 8, 8);
            for (int c = 1; c < 3; c++)
                want += ssd(pic.p_fenc[c] + cx + cy * ENC_STRIDE, ENC_STRIDE,
                            pic.p_fdec[c] + cx + cy * REC_STRIDE, REC_STRIDE, 4, 4);
            EXPECT_EQ(j0, want);
            const int j = ovix_rd_cost_part(s.get(), 256 * 256, i8, BLOCK_8x8);
            // One bit per 1/256 of lambda2: at least the sub_mb_type and the vector difference.
            EXPECT_GE(j - want, 2 * 256) << "bits counted";
            EXPECT_LT(j - want, 1000 * 256);
        }
        mb.i_type = P_L0;
        mb.i_partition = PART_16x16;
        auto copy = snapshot(s.get());
        const int whole = ovix_rd_cost_part(s.get(), 300, 0, BLOCK_16x16);
        EXPECT_EQ(whole, ovix_rd_cost_mb(copy.get(), 300));
        EXPECT_EQ(mb.i_type, P_L0) << "the type is kept";
    }
}
