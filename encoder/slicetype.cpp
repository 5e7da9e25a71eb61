// Frame-type decision: the key-frame interval and B-frame limit applied to the waiting frames.
#include "slicetype.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/predict.h"
#include "encoder/analyse.h"
#include "encoder/ratecontrol.h"

namespace {

bool is_open_type(int i_type) {
    return i_type == OVIX_TYPE_AUTO || i_type == OVIX_TYPE_B || i_type == OVIX_TYPE_BREF;
}

// The intra cost of the 8x8 lowres block of macroblock (x, y): the best of the four chroma-style
// predictions and the six directional 8x8 ones, plus 5 for the block's header.
int intra_mb_cost(ovix_encoder *h, ovix_frame *fenc, int x, int y) {
    const int stride = fenc->i_stride_lowres;
    const uint8_t *src = fenc->lowres[0] + 8 * (x + y * stride);
    ALIGNED_16(uint8_t enc[8 * ENC_STRIDE]);
    ALIGNED_16(uint8_t pred[9 * REC_STRIDE]);
    for (int j = 0; j < 8; j++)
        memcpy(enc + j * ENC_STRIDE, src + j * stride, 8);
    // The 17 samples above from the corner on and the 8 to the left, around the block at row 1.
    uint8_t *blk = pred + REC_STRIDE + 1;
    memcpy(blk - REC_STRIDE - 1, src - stride - 1, 17);
    for (int j = 0; j < 8; j++)
        blk[j * REC_STRIDE - 1] = src[j * stride - 1];

    const ovix_pixel_cmp_fn cmp = h->pixel_ops.mode_cmp[BLOCK_8x8];
    int icost = COST_MAX;
    for (int m = 0; m < 4; m++) {
        h->predict_8x8c[m](blk);
        icost = std::min(icost, cmp(enc, ENC_STRIDE, blk, REC_STRIDE));
    }
    ovix_intra8x8_edge edge;
    ovix_predict_8x8_filter(blk, edge, MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT,
                            MB_LEFT | MB_TOP | MB_TOPRIGHT | MB_TOPLEFT);
    for (int m = PRED_4x4_DDL; m <= PRED_4x4_HU; m++) {
        h->predict_8x8[m](blk, edge);
        icost = std::min(icost, cmp(enc, ENC_STRIDE, blk, REC_STRIDE));
    }
    return icost + 5;
}

// The intra cost of a frame over its inner macroblocks, cached in i_cost_est[0][0]; with a VBV
// buffer every macroblock also goes into the row costs i_row_satds[0][0].
int intra_frame_cost(ovix_encoder *h, ovix_frame *fenc) {
    if (fenc->i_cost_est[0][0] >= 0)
        return fenc->i_cost_est[0][0];
    const int w = h->sps->i_mb_width, hgt = h->sps->i_mb_height;
    const bool b_rows = h->param.rc.i_vbv_buffer_size > 0;
    int *row_satd = fenc->i_row_satds[0][0];
    int cost = 0;
    fenc->i_intra_mbs[0] = 0;
    for (int y = b_rows ? 0 : 1; y < (b_rows ? hgt : hgt - 1); y++) {
        if (b_rows)
            row_satd[y] = 0;
        for (int x = b_rows ? 0 : 1; x < (b_rows ? w : w - 1); x++) {
            const int c = intra_mb_cost(h, fenc, x, y);
            if (b_rows)
                row_satd[y] += c;
            if (x > 0 && x < w - 1 && y > 0 && y < hgt - 1) {
                cost += c;
                fenc->i_intra_mbs[0]++;
            }
        }
    }
    fenc->i_cost_est[0][0] = cost;
    ovix_emms();
    return cost;
}

}  // namespace

int ovix_rc_analyse_slice(ovix_encoder *h) {
    ovix_frame *fenc = h->fenc, *fdec = h->fdec;
    const int cost = intra_frame_cost(h, fenc);
    fenc->i_row_satd = fenc->i_row_satds[0][0];
    fdec->i_row_satd = fdec->i_row_satds[0][0];
    fdec->i_satd = cost;
    memcpy(fdec->i_row_satd, fenc->i_row_satd, (size_t)h->sps->i_mb_height * sizeof(int));
    return cost;
}

void ovix_slicetype_decide(ovix_encoder *h) {
    ovix_frame **next = h->frames.next;
    const ovix_param *p = &h->param;
    if (!next[0])
        return;
    if (p->rc.b_stat_read)
        for (int i = 0; next[i]; i++)
            next[i]->i_type = ovix_ratecontrol_slice_type(h, next[i]->i_frame);

    for (int i = 0; next[i]; i++) {
        ovix_frame *frm = next[i];
        // In 64 bits: the first interval starts at -i_keyint_max, whatever its size.
        if ((int64_t)frm->i_frame - h->frames.i_last_idr >= p->i_keyint_max) {
            if (frm->i_type == OVIX_TYPE_AUTO)
                frm->i_type = OVIX_TYPE_IDR;
            if (frm->i_type != OVIX_TYPE_IDR)
                ovix_log(h, OVIX_LOG_WARNING,
                         "specified frame type (%d) is not compatible with keyframe interval\n", frm->i_type);
        }
        if (frm->i_type == OVIX_TYPE_IDR) {
            // The B-frames before an IDR frame cannot refer past it: the last of them is a P frame.
            if (i > 0) {
                frm = next[--i];
                frm->i_type = OVIX_TYPE_P;
            } else {
                h->i_frame_num = 0;
            }
        }
        if (i == p->i_bframe || !next[i + 1]) {
            if (frm->i_type == OVIX_TYPE_B || frm->i_type == OVIX_TYPE_BREF)
                ovix_log(h, OVIX_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (is_open_type(frm->i_type))
                frm->i_type = OVIX_TYPE_P;
            break;
        }
        if (!is_open_type(frm->i_type))
            break;
        frm->i_type = OVIX_TYPE_B;
    }

    // Until inter analysis exists every frame is coded intra: each P or B type, whether decided
    // here or forced by the caller, becomes I.
    for (int i = 0; next[i]; i++)
        if (next[i]->i_type == OVIX_TYPE_P || next[i]->i_type == OVIX_TYPE_B ||
            next[i]->i_type == OVIX_TYPE_BREF)
            next[i]->i_type = OVIX_TYPE_I;
}
