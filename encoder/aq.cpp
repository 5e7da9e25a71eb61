#include "encoder/aq.h"

#include <cmath>

#include "common/common.h"
#include "common/frame.h"
#include "encoder/ratecontrol.h"

namespace {

// The AC energy of macroblock (x, y) of the input frame: the spread of its samples' distances
// from 128 in luma and both chroma planes, at least 1. With an accumulator, each block that has
// energy adds its SATD against flat 128 less half its SAD.
int ac_energy_mb(ovix_encoder *h, int mb_x, int mb_y, int *satd) {
    if (!satd && h->param.rc.i_aq_mode == OVIX_AQ_AUTOSENSE) {
        ovix_emms();
        return h->rc->ac_energy[h->mb.i_mb_xy];
    }
    // One row of 128s read at pitch 0 stands for a whole flat block.
    alignas(16) static const uint8_t flat[16] = {128, 128, 128, 128, 128, 128, 128, 128,
                                                 128, 128, 128, 128, 128, 128, 128, 128};
    const ovix_frame *fenc = h->fenc;
    const ovix_pixel_ops &pf = h->pixel_ops;
    const int b_field = h->mb.b_interlaced;
    int energy = 0;
    for (int c = 0; c < 3; c++) {
        const int w = c ? 8 : 16;
        const int size = c ? BLOCK_8x8 : BLOCK_16x16;
        const int frame_stride = fenc->i_stride[c];
        // A field macroblock pair interleaves its two macroblocks line by line.
        const int offset = b_field ? w * (mb_x + (mb_y & ~1) * frame_stride) + (mb_y & 1) * frame_stride
                                   : w * (mb_x + mb_y * frame_stride);
        const uint8_t *pix = fenc->plane[c] + offset;
        const int stride = frame_stride << b_field;
        const int s = pf.sad[size](pix, stride, flat, 0);
        const int d = pf.ssd[size](pix, stride, flat, 0);
        const int e = c ? d - s * s / 64 : d - ((s * s) >> 8);
        energy += e;
        if (satd && e)
            *satd += pf.satd[size](pix, stride, flat, 0) - s / 2;
    }
    ovix_emms();
    return energy ? energy : 1;
}

}  // namespace

void ovix_autosense_aq(ovix_encoder *h) {
    ovix_ratecontrol *rc = h->rc;
    const int i_mb_width = h->sps->i_mb_width;
    double total = 0;
    int64_t weight = 0;
    for (int y = 0; y < h->sps->i_mb_height; y++)
        for (int x = 0; x < i_mb_width; x++) {
            int w = 0;
            const int e = ac_energy_mb(h, x, y, &w);
            rc->ac_energy[x + y * i_mb_width] = e;
            total += (float)w * logf((float)e);
            weight += w;
        }
    rc->aq_threshold = weight ? (float)(total / (double)weight) : 15.0f;
}

void ovix_adaptive_quant(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    const ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int e = ac_energy_mb(h, mb->i_mb_x, mb->i_mb_y, nullptr);
    float d = (logf((float)e) - rc->aq_threshold) * 1.5f;
    if (p->rc.i_aq_mode == OVIX_AQ_AUTOSENSE)
        d = ovix_clip3(d, -5.0f, 5.0f);
    const int q = trunc_clip((double)(rc->f_cur_row_qp + d * p->rc.f_aq_strength) + 0.5, p->rc.i_qp_min,
                             p->rc.i_qp_max);
    // A one-step change costs a QP delta for almost no difference in quality.
    mb->i_qp = q == mb->i_last_qp + 1 || q == mb->i_last_qp - 1 ? mb->i_last_qp : q;
    mb->i_chroma_qp = i_chroma_qp_table[ovix_clip3(mb->i_qp + h->pps->i_chroma_qp_index_offset, 0, QP_MAX)];
}
