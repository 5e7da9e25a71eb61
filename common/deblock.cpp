// Portable edge filters, the threshold tables, the table fill and the row driver of the loop filter.
#include "common/deblock.h"

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/x86/deblock.h"

namespace {

// The bodies take the step across the edge (xstride) and along it (ystride).

void deblock_luma(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t *tc0) {
    for (int i = 0; i < 4; i++) {
        if (tc0[i] < 0) {
            pix += 4 * ystride;
            continue;
        }
        for (int d = 0; d < 4; d++, pix += ystride) {
            const int p2 = pix[-3 * xstride];
            const int p1 = pix[-2 * xstride];
            const int p0 = pix[-1 * xstride];
            const int q0 = pix[0];
            const int q1 = pix[1 * xstride];
            const int q2 = pix[2 * xstride];
            if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
                continue;
            const int c = tc0[i];
            const int m = (p0 + q0 + 1) >> 1;
            int tc = c;
            if (abs(p2 - p0) < beta) {
                pix[-2 * xstride] = (uint8_t)(p1 + ovix_clip3(((p2 + m) >> 1) - p1, -c, c));
                tc++;
            }
            if (abs(q2 - q0) < beta) {
                pix[1 * xstride] = (uint8_t)(q1 + ovix_clip3(((q2 + m) >> 1) - q1, -c, c));
                tc++;
            }
            const int delta = ovix_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-1 * xstride] = ovix_clip_uint8(p0 + delta);
            pix[0] = ovix_clip_uint8(q0 - delta);
        }
    }
}

void deblock_chroma(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t *tc0) {
    for (int i = 0; i < 4; i++) {
        const int tc = tc0[i];
        if (tc <= 0) {
            pix += 2 * ystride;
            continue;
        }
        for (int d = 0; d < 2; d++, pix += ystride) {
            const int p1 = pix[-2 * xstride];
            const int p0 = pix[-1 * xstride];
            const int q0 = pix[0];
            const int q1 = pix[1 * xstride];
            if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
                continue;
            const int delta = ovix_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-1 * xstride] = ovix_clip_uint8(p0 + delta);
            pix[0] = ovix_clip_uint8(q0 - delta);
        }
    }
}

void deblock_luma_intra(uint8_t *pix, int xstride, int ystride, int alpha, int beta) {
    for (int d = 0; d < 16; d++, pix += ystride) {
        const int p3 = pix[-4 * xstride];
        const int p2 = pix[-3 * xstride];
        const int p1 = pix[-2 * xstride];
        const int p0 = pix[-1 * xstride];
        const int q0 = pix[0];
        const int q1 = pix[1 * xstride];
        const int q2 = pix[2 * xstride];
        const int q3 = pix[3 * xstride];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
            continue;
        const int b_strong = abs(p0 - q0) < ((alpha >> 2) + 2);
        if (b_strong && abs(p2 - p0) < beta) {
            pix[-1 * xstride] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            pix[-2 * xstride] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
            pix[-3 * xstride] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            pix[-1 * xstride] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (b_strong && abs(q2 - q0) < beta) {
            pix[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            pix[1 * xstride] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
            pix[2 * xstride] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

void deblock_chroma_intra(uint8_t *pix, int xstride, int ystride, int alpha, int beta) {
    for (int d = 0; d < 8; d++, pix += ystride) {
        const int p1 = pix[-2 * xstride];
        const int p0 = pix[-1 * xstride];
        const int q0 = pix[0];
        const int q1 = pix[1 * xstride];
        if (abs(p0 - q0) >= alpha || abs(p1 - p0) >= beta || abs(q1 - q0) >= beta)
            continue;
        pix[-1 * xstride] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

void deblock_v_luma_c(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    deblock_luma(pix, stride, 1, alpha, beta, tc0);
}
void deblock_h_luma_c(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    deblock_luma(pix, 1, stride, alpha, beta, tc0);
}
void deblock_v_chroma_c(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    deblock_chroma(pix, stride, 1, alpha, beta, tc0);
}
void deblock_h_chroma_c(uint8_t *pix, int stride, int alpha, int beta, int8_t *tc0) {
    deblock_chroma(pix, 1, stride, alpha, beta, tc0);
}
void deblock_v_luma_intra_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_luma_intra(pix, stride, 1, alpha, beta);
}
void deblock_h_luma_intra_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_luma_intra(pix, 1, stride, alpha, beta);
}
void deblock_v_chroma_intra_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_chroma_intra(pix, stride, 1, alpha, beta);
}
void deblock_h_chroma_intra_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_chroma_intra(pix, 1, stride, alpha, beta);
}

typedef void (*nnz_row_fn)(ovix_encoder *h, int y, uint8_t (*buf)[16]);

// With CAVLC the counts of an 8x8-transform macroblock lie in the 4x4 block that carried them; for
// the filter every 4x4 block of a coded 8x8 block counts as coded.
void munge_cavlc_nnz_row(ovix_encoder *h, int y, uint8_t (*buf)[16]) {
    for (int x = 0; x < h->sps->i_mb_width; x++) {
        const int mb_xy = y * h->mb.i_mb_stride + x;
        uint8_t *nnz = h->mb.non_zero_count[mb_xy];
        memcpy(buf[x], nnz, 16);
        if (!h->mb.transform_8x8[mb_xy])
            continue;
        for (int i8 = 0; i8 < 4; i8++) {
            uint8_t *group = nnz + 4 * i8;
            if (group[0] | group[1] | group[2] | group[3])
                memset(group, 1, 4);
        }
    }
}

void restore_cavlc_nnz_row(ovix_encoder *h, int y, uint8_t (*buf)[16]) {
    for (int x = 0; x < h->sps->i_mb_width; x++)
        memcpy(h->mb.non_zero_count[y * h->mb.i_mb_stride + x], buf[x], 16);
}

void munge_cavlc_nnz(ovix_encoder *h, int mb_y, uint8_t (*buf)[16], nnz_row_fn row_fn) {
    const int w = h->sps->i_mb_width;
    row_fn(h, mb_y, buf);
    if (mb_y > 0)
        row_fn(h, mb_y - 1, buf + w);
    if (h->sh.b_mbaff) {
        row_fn(h, mb_y + 1, buf + 2 * w);
        if (mb_y > 0)
            row_fn(h, mb_y - 2, buf + 3 * w);
    }
}

inline int is_intra(int i_type) {
    return i_type == I_4x4 || i_type == I_8x8 || i_type == I_16x16;
}

}  // namespace

// Bit x + 4y: whether the 4x4 block at (x, y) of a macroblock has coefficients.
uint32_t ovix_deblock_coded_mask(const uint8_t nnz[16]) {
    uint32_t m = 0;
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        m |= (uint32_t)(nnz[i] != 0) << (block_idx_x[i] + 4 * block_idx_y[i]);
    return m;
}

namespace {

inline uint32_t coded_mask(const uint8_t nnz[16], bool b_ssse3) {
    return b_ssse3 ? ovix_deblock_coded_mask_ssse3(nnz) : ovix_deblock_coded_mask(nnz);
}

// The filter thresholds of one edge: alpha, beta and the tc0 of strengths 1 to 3, each repeated in
// the four bytes of a word, luma as the filters take them and chroma plus one.
struct edge_thresholds {
    int alpha, beta;
    uint32_t tc[3];
};

inline edge_thresholds thresholds_of(int i_qp, int i_alpha_c0_offset, int i_beta_offset, int i_tc_add) {
    const int i_index_a = ovix_clip3(i_qp + i_alpha_c0_offset, 0, QP_MAX);
    const int i_index_b = ovix_clip3(i_qp + i_beta_offset, 0, QP_MAX);
    edge_thresholds t;
    t.alpha = i_alpha_table[i_index_a];
    t.beta = i_beta_table[i_index_b];
    for (int b = 0; b < 3; b++)
        t.tc[b] = (uint32_t)(i_tc0_table[i_index_a][b] + i_tc_add) * 0x01010101u;
    return t;
}

// The bytes of tc (block i along the edge in byte i) from the thresholds' words, the blocks of each
// strength marked by bytes 0xff; none for the blocks without strength.
inline void pick_tc(int8_t tc[4], const uint32_t word[3], uint32_t bs3, uint32_t bs2, uint32_t bs1,
                    uint32_t none) {
    const uint32_t v = (bs3 & word[2]) | (bs2 & word[1]) | (bs1 & word[0]) | (~(bs3 | bs2 | bs1) & none);
    memcpy(tc, &v, 4);
}

// Whether the macroblock at 4x4 index b4_xy and 8x8 index b8_xy (rows b4_stride and b8_stride
// apart) has one reference and one vector in each list: none of its inner edges then moves. The
// words are compared without a branch.
inline bool one_motion(const ovix_mb_state *mb, int i_lists, int b4_xy, int b4_stride, int b8_xy,
                       int b8_stride) {
    uint64_t diff = 0;
    for (int l = 0; l < i_lists; l++) {
        const int8_t *ref = mb->ref[l] + b8_xy;
        const int8_t *ref_below = ref + b8_stride;
        diff |= (uint64_t)((ref[0] ^ ref[1]) | (ref[0] ^ ref_below[0]) | (ref[0] ^ ref_below[1])) & 0xff;
        uint32_t w;
        memcpy(&w, mb->mv[l][b4_xy], 4);
        const uint64_t pair = w | (uint64_t)w << 32;
        for (int y = 0; y < 4; y++) {
            uint64_t row[2];
            memcpy(row, mb->mv[l][b4_xy + y * b4_stride], sizeof(row));
            diff |= (row[0] ^ pair) | (row[1] ^ pair);
        }
    }
    return !diff;
}

// Whether the four vectors along an edge (step apart) equal their neighbours across it, compared
// as words without a branch.
inline bool same_vectors(const int16_t (*mv)[2], const int16_t (*mvn)[2], int step) {
    uint32_t diff = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t a, b;
        memcpy(&a, mv[i * step], 4);
        memcpy(&b, mvn[i * step], 4);
        diff |= a ^ b;
    }
    return !diff;
}

// Four mask bits, one byte each (0xff for a set bit).
inline uint32_t spread4(uint32_t m) {
    return ((m * 0x204081u) & 0x01010101u) * 0xff;
}

// The four bits of a raster block mask along column k (i_dir 0) or row k (i_dir 1), top or left
// first. A column's bits, four apart, are gathered by one multiplication: its products do not
// overlap, so nothing carries.
inline uint32_t edge_bits(uint32_t m, int i_dir, int k) {
    if (i_dir)
        return m >> (4 * k) & 15;
    return ((m >> k & 0x1111u) * 0x249u) >> 9 & 15;
}

}  // namespace

void ovix_deblock_init(uint32_t cpu, ovix_deblock_ops *pf) {
    pf->deblock_v_luma = deblock_v_luma_c;
    pf->deblock_h_luma = deblock_h_luma_c;
    pf->deblock_v_chroma = deblock_v_chroma_c;
    pf->deblock_h_chroma = deblock_h_chroma_c;
    pf->deblock_v_luma_intra = deblock_v_luma_intra_c;
    pf->deblock_h_luma_intra = deblock_h_luma_intra_c;
    pf->deblock_v_chroma_intra = deblock_v_chroma_intra_c;
    pf->deblock_h_chroma_intra = deblock_h_chroma_intra_c;
    ovix_deblock_init_x86(cpu, pf);
}

uint32_t ovix_deblock_mv_moved(const int16_t (*mv)[2], const int16_t (*mvn)[2], int step, int ylim) {
    uint32_t moved = 0;
    for (int i = 0; i < 4; i++) {
        const int16_t *a = mv[i * step], *b = mvn[i * step];
        moved |= (uint32_t)(abs(a[0] - b[0]) >= 4 || abs(a[1] - b[1]) >= ylim) << i;
    }
    return moved;
}

void ovix_frame_deblock_row(ovix_encoder *h, int mb_y) {
    ovix_frame *f = h->fdec;
    const ovix_mb_state *mb = &h->mb;
    const int mb_stride = mb->i_mb_stride;
    const int b8_stride = 2 * mb_stride;
    const int b4_stride = 4 * mb_stride;
    const int b_mbaff = h->sh.b_mbaff;
    const int ylim = 4 >> b_mbaff;
    const int i_lists = h->sh.i_type == SLICE_TYPE_B ? 2 : 1;
    const int i_alpha_c0_offset = h->sh.i_alpha_c0_offset;
    const int i_beta_offset = h->sh.i_beta_offset;
    const int i_chroma_qp_offset = h->pps->i_chroma_qp_index_offset;
    const int stride_y = f->i_stride[0];
    const int stride_uv = f->i_stride[1];
    const int sy = stride_y << b_mbaff;
    const int su = f->i_stride[1] << b_mbaff;
    const int sv = f->i_stride[2] << b_mbaff;
    const int b_munge_nnz = !h->pps->b_cabac && h->pps->b_transform_8x8_mode;
    const bool b_sse2 = h->param.cpu & OVIX_CPU_SSE2;
    const bool b_ssse3 = h->param.cpu & OVIX_CPU_SSSE3;
    auto chroma_qp = [i_chroma_qp_offset](int i_qp) {
        return (int)i_chroma_qp_table[ovix_clip3(i_qp + i_chroma_qp_offset, 0, QP_MAX)];
    };

    if (b_munge_nnz)
        munge_cavlc_nnz(h, mb_y, h->mb.nnz_backup, munge_cavlc_nnz_row);

    // The coded mask of the macroblock filtered last, which is the left neighbour of the next.
    int prev_xy = -1;
    uint32_t coded_prev = 0;
    for (int mb_x = 0; mb_x < h->sps->i_mb_width;) {
        const int mb_xy = mb_y * mb_stride + mb_x;
        const int b8_xy = 2 * mb_y * b8_stride + 2 * mb_x;
        const int b4_xy = 4 * mb_y * b4_stride + 4 * mb_x;
        const int b_8x8_transform = mb->transform_8x8[mb_xy];
        const int i_edge_end = mb->type[mb_xy] == P_SKIP ? 1 : 4;
        const uint32_t coded_cur = coded_mask(mb->non_zero_count[mb_xy], b_ssse3);
        const bool b_intra = is_intra(mb->type[mb_xy]);
        // A skip has no inner edges to spare.
        const bool b_inner_still =
            !b_intra && i_edge_end > 1 && one_motion(mb, i_lists, b4_xy, b4_stride, b8_xy, b8_stride);
        const int i_qp = mb->qp[mb_xy];
        const int i_qpc = chroma_qp(i_qp);
        edge_thresholds ty{}, tc{}, inner_y{}, inner_c{};
        bool b_inner_ready = false;
        int oy = 16 * mb_x + 16 * mb_y * stride_y;
        int ouv = 8 * mb_x + 8 * mb_y * stride_uv;
        if (b_mbaff && (mb_y & 1)) {
            // The lower macroblock of a field pair starts on the pair's second line.
            oy -= 15 * stride_y;
            ouv -= 7 * stride_uv;
        }

        ovix_prefetch_fenc(h, f, mb_x, mb_y);

        // Unrolled, each direction calls its filters from call sites of its own, whose targets
        // stay the same.
#pragma GCC unroll 2
        for (int i_dir = 0; i_dir < 2; i_dir++) {
            const int i_start = i_dir == 0 ? mb_x == 0 : mb_y <= b_mbaff;
            for (int i_edge = i_start; i_edge < i_edge_end; i_edge++) {
                if (b_8x8_transform && (i_edge & 1))
                    continue;
                int mbn_xy = mb_xy, mbn_8x8 = b8_xy, mbn_4x4 = b4_xy;
                if (i_edge == 0) {
                    if (i_dir == 0) {
                        mbn_xy -= 1;
                        mbn_8x8 -= 2;
                        mbn_4x4 -= 4;
                    } else {
                        // With MBAFF the macroblock above lies two rows up.
                        mbn_xy -= mb_stride << b_mbaff;
                        mbn_8x8 -= (2 * b8_stride) << b_mbaff;
                        mbn_4x4 -= (4 * b4_stride) << b_mbaff;
                    }
                }

                // The blocks of strengths 3, 2 and 1 along the edge, byte i for block i; bS 4 (the
                // intra filters) covers the whole edge.
                bool b_bs4 = false;
                uint32_t bs3 = 0, bs2 = 0, bs1 = 0;
                if (b_intra || (i_edge == 0 && is_intra(mb->type[mbn_xy]))) {
                    b_bs4 = i_edge == 0 && (!b_mbaff || i_dir == 0);
                    bs3 = 0xffffffffu;
                } else {
                    // Bit i for block i along the edge; every test is made and the outcomes are
                    // combined without a branch, as they follow the picture.
                    const uint32_t coded_n = i_edge              ? coded_cur
                                             : mbn_xy == prev_xy ? coded_prev
                                                                 : coded_mask(mb->non_zero_count[mbn_xy], b_ssse3);
                    const uint32_t coded =
                        edge_bits(coded_cur, i_dir, i_edge) | edge_bits(coded_n, i_dir, (i_edge - 1) & 3);
                    // The blocks along the edge and their neighbours, i = 0 first: for the
                    // vectors step apart, for the references (one per 8x8) two apart.
                    const int x0 = i_dir == 0 ? i_edge : 0, y0 = i_dir == 0 ? 0 : i_edge;
                    const int xn0 = i_dir == 0 ? (i_edge - 1) & 3 : 0, yn0 = i_dir == 0 ? 0 : (i_edge - 1) & 3;
                    const int step = i_dir == 0 ? b4_stride : 1;
                    const int i4 = b4_xy + x0 + y0 * b4_stride, i4n = mbn_4x4 + xn0 + yn0 * b4_stride;
                    const int i8 = b8_xy + (x0 >> 1) + (y0 >> 1) * b8_stride;
                    const int i8n = mbn_8x8 + (xn0 >> 1) + (yn0 >> 1) * b8_stride;
                    const int ref_step = i_dir == 0 ? b8_stride : 1;
                    uint32_t moved = 0;
                    for (int l = 0; l < (i_edge && b_inner_still ? 0 : i_lists); l++) {
                        const int8_t *ref = mb->ref[l];
                        moved |= (ref[i8] != ref[i8n]) * 3u | (ref[i8 + ref_step] != ref[i8n + ref_step]) * 12u;
                        // Equal vectors, the common case, have not moved.
                        if (same_vectors(&mb->mv[l][i4], &mb->mv[l][i4n], step))
                            continue;
                        moved |= b_sse2 ? ovix_deblock_mv_moved_sse2(&mb->mv[l][i4], &mb->mv[l][i4n], step, ylim)
                                        : ovix_deblock_mv_moved(&mb->mv[l][i4], &mb->mv[l][i4n], step, ylim);
                    }
                    // An edge without strength anywhere changes nothing.
                    if (!(coded | moved))
                        continue;
                    bs2 = spread4(coded);
                    bs1 = spread4(moved & ~coded);
                }

                // The thresholds of the inner edges are the macroblock's own, found once; an outer
                // edge to a neighbour of the same QP, the common case, has the same.
                const int i_qpn = i_edge ? i_qp : mb->qp[mbn_xy];
                const bool b_own = i_qpn == i_qp;
                if (!b_own) {
                    ty = thresholds_of((i_qp + i_qpn + 1) >> 1, i_alpha_c0_offset, i_beta_offset, 0);
                    tc = thresholds_of((i_qpc + chroma_qp(i_qpn) + 1) >> 1, i_alpha_c0_offset, i_beta_offset, 1);
                } else if (!b_inner_ready) {
                    inner_y = thresholds_of(i_qp, i_alpha_c0_offset, i_beta_offset, 0);
                    inner_c = thresholds_of(i_qpc, i_alpha_c0_offset, i_beta_offset, 1);
                    b_inner_ready = true;
                }
                const edge_thresholds &ly = b_own ? inner_y : ty;
                const edge_thresholds &lc = b_own ? inner_c : tc;

                uint8_t *pix = f->plane[0] + oy + (i_dir == 0 ? 4 * i_edge : 4 * i_edge * sy);
                if (b_bs4) {
                    (i_dir == 0 ? h->deblock_ops.deblock_h_luma_intra : h->deblock_ops.deblock_v_luma_intra)(
                        pix, sy, ly.alpha, ly.beta);
                } else {
                    int8_t tc0[4];
                    pick_tc(tc0, ly.tc, bs3, bs2, bs1, 0xffffffffu);
                    (i_dir == 0 ? h->deblock_ops.deblock_h_luma : h->deblock_ops.deblock_v_luma)(
                        pix, sy, ly.alpha, ly.beta, tc0);
                }

                if (!(i_edge & 1)) {
                    // Luma edges 0 and 2 are the chroma edges 0 and 4 samples in.
                    uint8_t *pix_u = f->plane[1] + ouv + (i_dir == 0 ? 2 * i_edge : 2 * i_edge * su);
                    uint8_t *pix_v = f->plane[2] + ouv + (i_dir == 0 ? 2 * i_edge : 2 * i_edge * sv);
                    if (b_bs4) {
                        ovix_deblock_intra_fn fn = i_dir == 0 ? h->deblock_ops.deblock_h_chroma_intra
                                                              : h->deblock_ops.deblock_v_chroma_intra;
                        fn(pix_u, su, lc.alpha, lc.beta);
                        fn(pix_v, sv, lc.alpha, lc.beta);
                    } else {
                        int8_t tc1[4];
                        pick_tc(tc1, lc.tc, bs3, bs2, bs1, 0);
                        ovix_deblock_fn fn =
                            i_dir == 0 ? h->deblock_ops.deblock_h_chroma : h->deblock_ops.deblock_v_chroma;
                        fn(pix_u, su, lc.alpha, lc.beta, tc1);
                        fn(pix_v, sv, lc.alpha, lc.beta, tc1);
                    }
                }
            }
        }

        prev_xy = mb_xy;
        coded_prev = coded_cur;
        // With MBAFF both macroblocks of a pair are filtered, top first.
        if (!b_mbaff) {
            mb_x++;
        } else if (mb_y & 1) {
            mb_y--;
            mb_x++;
        } else {
            mb_y++;
        }
    }

    if (b_munge_nnz)
        munge_cavlc_nnz(h, mb_y, h->mb.nnz_backup, restore_cavlc_nnz_row);
}

void ovix_frame_deblock(ovix_encoder *h) {
    for (int mb_y = 0; mb_y < h->sps->i_mb_height; mb_y += 1 + h->sh.b_mbaff)
        ovix_frame_deblock_row(h, mb_y);
}
