// Slice writing: the slice header, the macroblock loop that analyses, encodes and writes each
// macroblock with CABAC or CAVLC, and the row filter that deblocks, pads and publishes the
// reconstruction behind it.
#include "encoder/slice.h"

#include <algorithm>

#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/encoder-nal.h"
#include "encoder/encoder-threads.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

namespace {

void slice_header_write(bs_writer *s, const ovix_slice_header *sh, int i_nal_ref_idc) {
    if (sh->b_mbaff) {
        assert(sh->i_first_mb % (2 * sh->sps->i_mb_width) == 0);
        bs_write_ue(s, sh->i_first_mb >> 1);
    } else {
        bs_write_ue(s, sh->i_first_mb);
    }
    bs_write_ue(s, sh->i_type + 5);
    bs_write_ue(s, sh->i_pps_id);
    bs_write(s, sh->sps->i_log2_max_frame_num, sh->i_frame_num & ((1u << sh->sps->i_log2_max_frame_num) - 1));
    if (!sh->sps->b_frame_mbs_only) {
        bs_write_bit(s, sh->b_field_pic);
        if (sh->b_field_pic)
            bs_write_bit(s, sh->b_bottom_field);
    }
    if (sh->i_idr_pic_id >= 0)
        bs_write_ue(s, sh->i_idr_pic_id);
    if (sh->sps->i_poc_type == 0) {
        bs_write(s, sh->sps->i_log2_max_poc_lsb, sh->i_poc_lsb & ((1u << sh->sps->i_log2_max_poc_lsb) - 1));
        if (sh->pps->b_pic_order && !sh->b_field_pic)
            bs_write_se(s, sh->i_delta_poc_bottom);
    } else if (sh->sps->i_poc_type == 1 && !sh->sps->b_delta_pic_order_always_zero) {
        bs_write_se(s, sh->i_delta_poc[0]);
        if (sh->pps->b_pic_order && !sh->b_field_pic)
            bs_write_se(s, sh->i_delta_poc[1]);
    }
    if (sh->pps->b_redundant_pic_cnt)
        bs_write_ue(s, sh->i_redundant_pic_cnt);
    if (sh->i_type == SLICE_TYPE_B)
        bs_write_bit(s, sh->b_direct_spatial_mv_pred);
    if (sh->i_type == SLICE_TYPE_P || sh->i_type == SLICE_TYPE_SP || sh->i_type == SLICE_TYPE_B) {
        bs_write_bit(s, sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override) {
            bs_write_ue(s, sh->i_num_ref_idx_l0_active - 1);
            if (sh->i_type == SLICE_TYPE_B)
                bs_write_ue(s, sh->i_num_ref_idx_l1_active - 1);
        }
    }
    if (sh->i_type != SLICE_TYPE_I) {
        const int b_reorder[2] = {sh->b_ref_pic_list_reordering_l0, sh->b_ref_pic_list_reordering_l1};
        const int i_active[2] = {sh->i_num_ref_idx_l0_active, sh->i_num_ref_idx_l1_active};
        for (int list = 0; list < (sh->i_type == SLICE_TYPE_B ? 2 : 1); list++) {
            bs_write_bit(s, b_reorder[list]);
            if (!b_reorder[list])
                continue;
            for (int i = 0; i < i_active[list]; i++) {
                bs_write_ue(s, sh->ref_pic_list_order[list][i].idc);
                bs_write_ue(s, sh->ref_pic_list_order[list][i].arg);
            }
            bs_write_ue(s, 3);
        }
    }
    if (i_nal_ref_idc != NAL_PRIORITY_DISPOSABLE) {
        if (sh->i_idr_pic_id >= 0) {
            bs_write_bit(s, 0);  // no_output_of_prior_pics_flag
            bs_write_bit(s, 0);  // long_term_reference_flag
        } else {
            bs_write_bit(s, 0);  // adaptive_ref_pic_marking_mode_flag
        }
    }
    if (sh->pps->b_cabac && sh->i_type != SLICE_TYPE_I)
        bs_write_ue(s, sh->i_cabac_init_idc);
    bs_write_se(s, sh->i_qp_delta);
    if (sh->pps->b_deblocking_filter_control) {
        bs_write_ue(s, sh->i_disable_deblocking_filter_idc);
        if (sh->i_disable_deblocking_filter_idc != 1) {
            bs_write_se(s, sh->i_alpha_c0_offset >> 1);
            bs_write_se(s, sh->i_beta_offset >> 1);
        }
    }
}

// The frame statistics of one coded macroblock.
void count_macroblock(ovix_encoder *h) {
    ovix_frame_stats *fs = &h->stat;
    const ovix_mb_state *mb = &h->mb;
    const int t = mb->i_type;
    const bool b_intra = t == I_4x4 || t == I_8x8 || t == I_16x16;
    fs->i_mb_count[t]++;
    if (!b_intra && t != P_SKIP && t != B_SKIP && t != B_DIRECT) {
        if (mb->i_partition == PART_8x8)
            for (int i = 0; i < 4; i++)
                fs->i_mb_partition[ovix_mb_partition_pixel_table[mb->i_sub_partition[i]]]++;
        else
            fs->i_mb_partition[ovix_mb_partition_pixel_table[mb->i_partition]] += 4;
        if (h->param.i_frame_reference > 1)
            for (int i8 = 0; i8 < 4; i8++) {
                const int i_ref = mb->cache.ref[0][ovix_scan8[4 * i8]];
                if (i_ref >= 0)
                    fs->i_mb_count_ref[i_ref]++;
            }
    }
    if (!b_intra && mb->i_cbp_luma) {
        fs->i_mb_count_8x8dct[0]++;
        fs->i_mb_count_8x8dct[1] += mb->b_transform_8x8;
    }
}

// Deblocks the rows from first up to mb_y (to the end of the frame at its end), and pads,
// interpolates and publishes them when other frames refer to the frame.
void filter_rows(ovix_encoder *h, int first, int mb_y, bool b_end) {
    ovix_frame *fdec = h->fdec;
    const int b_mbaff = h->sh.b_mbaff;
    const int i_mb_height = h->sps->i_mb_height;
    // Also frames that are neither references nor dumped: the output picture and the PSNR and
    // SSIM describe what a decoder shows.
    if (h->sh.i_disable_deblocking_filter_idc == 0)
        for (int y = first; y < (b_end ? i_mb_height : mb_y); y += 1 << b_mbaff)
            ovix_frame_deblock_row(h, y);
    if (fdec->b_kept_as_ref) {
        ovix_frame_expand_border(h, fdec, first, b_end);
        ovix_frame_filter(h, fdec, first, b_end);
        ovix_frame_expand_border_filtered(h, fdec, first, b_end);
        if (h->param.i_threads > 1)
            ovix_frame_cond_broadcast(fdec, b_end ? 16 * mb_y + 10000 : 16 * mb_y - (24 << b_mbaff));
    }
}

int filter_row_job(void *arg) {
    ovix_encoder *h = (ovix_encoder *)arg;
    filter_rows(h, h->i_filter_row - 1, h->i_filter_row, false);
    return 0;
}

// Whether the row before may be filtered on the row filter thread while this row is coded: its
// deblocking reads only what the rows above hold, and this row's coding reads none of what the
// deblocking writes (its top neighbours come from the backup). Not for pairs of field rows, nor
// when the deblocking rewrites coefficient counts in place (CAVLC with the 8x8 transform).
bool filter_behind(const ovix_encoder *h) {
    return h->filter_worker && !h->sh.b_mbaff && (h->pps->b_cabac || !h->pps->b_transform_8x8_mode);
}

}  // namespace

void ovix_fdec_filter_row(ovix_encoder *h, int mb_y) {
    ovix_frame *fdec = h->fdec;
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    const int first = mb_y - (1 << b_mbaff);
    if (first < 0)
        return;
    const bool b_end = mb_y == h->sps->i_mb_height;
    // Rows are filtered in order: the row above goes first.
    if (h->b_filter_active) {
        ovix_worker_wait(h->filter_worker);
        h->b_filter_active = 0;
    }

    if (!b_end) {
        const int w = 16 * h->sps->i_mb_width;
        for (int i = 0; i <= b_mbaff; i++) {
            memcpy(h->mb.intra_border_backup[i][0],
                   fdec->plane[0] + (16 * mb_y - 1 - b_mbaff + i) * fdec->i_stride[0], w);
            for (int c = 1; c < 3; c++)
                memcpy(h->mb.intra_border_backup[i][c],
                       fdec->plane[c] + (8 * mb_y - 1 - b_mbaff + i) * fdec->i_stride[c], w / 2);
        }
        // With frame threads the frames that refer to this one wait for the row: the frame thread
        // goes on to the next row at once.
        if (filter_behind(h)) {
            h->i_filter_row = mb_y;
            h->b_filter_active = 1;
            ovix_worker_run(h->filter_worker, filter_row_job, h);
            return;
        }
    }
    filter_rows(h, first, mb_y, b_end);
}

int ovix_slice_write(ovix_encoder *h) {
    ovix_mb_state *mb = &h->mb;
    bs_writer *s = &h->out.bs;
    ovix_cabac *cb = &h->cabac;
    const int i_mb_width = h->sps->i_mb_width;
    const bool b_cabac = h->param.b_cabac;
    // Bits written so far by the bit writer and, with CABAC, by the coder after it.
    auto pos = [&] {
        return bs_pos(s) +
               (b_cabac ? (int)(cb->p - cb->p_start + cb->i_outstanding_bytes) * 8 + cb->i_pending_bits : 0);
    };

    memset(&h->stat, 0, sizeof(h->stat));
    ovix_nal_start(&h->out, h->i_nal_type, h->i_nal_ref_idc);
    slice_header_write(s, &h->sh, h->i_nal_ref_idc);
    if (b_cabac) {
        bs_align_one(s);
        ovix_cabac_context_init(cb, h->sh.i_type, h->sh.i_qp, h->sh.i_cabac_init_idc);
        ovix_cabac_encode_init(cb, s->p, s->p_end);
    }

    mb->i_last_qp = h->sh.i_qp;
    mb->i_last_dqp = 0;
    mb->i_mvs_prev = 0;
    int i_skip = 0;
    int x = h->sh.i_first_mb % i_mb_width, y = h->sh.i_first_mb / i_mb_width;
    while (y * i_mb_width + x < h->sh.i_last_mb) {
        const int i_mb_start = pos();
        if (x == 0)
            ovix_fdec_filter_row(h, y);

        ovix_macroblock_cache_load(h, x, y);
        ovix_macroblock_analyse(h);
        ovix_macroblock_encode(h);
        if (h->sh.i_type == SLICE_TYPE_P)
            mb->i_mvs_prev = ovix_mb_p_vectors(mb);
        const bool b_skip = mb->i_type == P_SKIP || mb->i_type == B_SKIP;
        if (b_cabac) {
            // end_of_slice_flag 0 of the macroblock (pair) before.
            if (mb->i_mb_xy > h->sh.i_first_mb && (!h->sh.b_mbaff || !(y & 1)))
                ovix_cabac_encode_terminal(cb);
            if (h->sh.i_type != SLICE_TYPE_I)
                ovix_cabac_mb_skip(h, b_skip);
            if (!b_skip)
                ovix_macroblock_write_cabac(h, cb);
        } else if (b_skip) {
            i_skip++;
        } else {
            if (h->sh.i_type != SLICE_TYPE_I) {
                bs_write_ue(s, i_skip);
                i_skip = 0;
            }
            ovix_macroblock_write_cavlc(h, s);
        }
        ovix_macroblock_cache_save(h);
        count_macroblock(h);
        ovix_ratecontrol_mb(h, pos() - i_mb_start);

        if (h->sh.b_mbaff) {
            x += y & 1;
            if (x < i_mb_width)
                y ^= 1;
        } else {
            x++;
        }
        if (x == i_mb_width) {
            y++;
            x = 0;
        }
    }
    if (b_cabac) {
        ovix_cabac_encode_flush(h, cb);
        // Held-back bytes that found no room mean the coder dropped bytes: the unit is truncated,
        // and leaving the writer full makes the unit's end report it.
        s->p = cb->i_outstanding_bytes ? s->p_end : cb->p;
        s->i_left = 8;
    } else {
        if (i_skip > 0)
            bs_write_ue(s, i_skip);
        bs_trailing_bits(s);
    }
    const int ret = ovix_nal_end(h, &h->out);

    ovix_fdec_filter_row(h, h->sps->i_mb_height);
    ovix_frame_stats *fs = &h->stat;
    fs->i_misc_bits = bs_pos(s) + 40 - fs->i_itex_bits - fs->i_ptex_bits - fs->i_hdr_bits;
    return ret;
}

int ovix_slices_write(ovix_encoder *h) {
    const int ret = ovix_slice_write(h);
    h->out.i_frame_size = h->out.nal[h->out.i_nal - 1].i_payload;
    return ret;
}
