// The statistics file of two-pass coding: written by a first pass a line per frame after its options,
// read and checked against the configuration by a second pass, which takes its frame types from it
// and goes on at constant QP past its end.
#include "encoder/ratecontrol-stats.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "common/frame.h"
#include "encoder/encoder-nal.h"
#include "encoder/ratecontrol-qp.h"

namespace {

// The decimal number at s when an int holds it, with where it ends; a number that does not fit is
// not read.
bool read_number(const char *s, const char **end, int *out) {
    char *e;
    const long v = strtol(s, &e, 10);
    if (e == s || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    *end = e;
    return true;
}

// The number after the first occurrence of key.
bool read_key(const char *opts, const char *key, int *out) {
    const char *s = strstr(opts, key), *end;
    return s && read_number(s + strlen(key), &end, out);
}

// Compares the first pass's options line with this configuration.
int check_stats_options(ovix_encoder *h, const char *opts) {
    const ovix_param *p = &h->param;
    const char *s = opts + strlen("#options:");
    int i, w, hgt;
    // The line starts with the picture size: statistics of another size say nothing of this one.
    if (read_number(s, &s, &w) && *s == 'x' && read_number(s + 1, &s, &hgt) &&
        (w != p->i_width || hgt != p->i_height)) {
        ovix_log(h, OVIX_LOG_ERROR, "different picture size than 1st pass (%dx%d vs %dx%d)\n", p->i_width,
                 p->i_height, w, hgt);
        return -1;
    }
    if (read_key(opts, "bframes=", &i) && i != p->i_bframe) {
        ovix_log(h, OVIX_LOG_ERROR, "different number of B-frames than 1st pass (%d vs %d)\n", p->i_bframe,
                 i);
        return -1;
    }
    if (strstr(opts, "b_pyramid=1") && !p->b_bframe_pyramid)
        ovix_log(h, OVIX_LOG_WARNING, "1st pass used B-pyramid, 2nd doesn't\n");
    if (read_key(opts, "keyint=", &i) && i != p->i_keyint_max)
        ovix_log(h, OVIX_LOG_WARNING, "different keyint than 1st pass (%d vs %d)\n", p->i_keyint_max, i);
    if (strstr(opts, "qp=0") && p->rc.i_rc_method == OVIX_RC_ABR)
        ovix_log(h, OVIX_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    return 0;
}

// The frame lines, each ended by ';', into the entries by input frame number. Everything is read
// from the text up to its first NUL, so no scan goes past the block.
int parse_stats_lines(ovix_encoder *h, ovix_ratecontrol *rc, char *stats_in) {
    const ovix_param *p = &h->param;
    int64_t i_lines = 0;
    for (const char *c = stats_in; (c = strchr(c, ';')); c++)
        i_lines++;
    if (!i_lines) {
        ovix_log(h, OVIX_LOG_ERROR, "empty stats file\n");
        return -1;
    }
    if (p->i_frame_total > 0 && p->i_frame_total < i_lines)
        ovix_log(h, OVIX_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n",
                 p->i_frame_total, (int)i_lines);
    if (p->i_frame_total > i_lines + p->i_bframe) {
        ovix_log(h, OVIX_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p->i_frame_total,
                 (int)i_lines);
        return -1;
    }

    const int64_t i_entries = i_lines + p->i_bframe;
    if (i_entries > INT_MAX || !(rc->entry = rc_alloc<ovix_ratecontrol_entry>(h, i_entries)))
        return -1;
    rc->num_entries = (int)i_entries;
    memset(rc->entry, 0, (size_t)i_entries * sizeof(ovix_ratecontrol_entry));
    for (int i = 0; i < rc->num_entries; i++) {
        ovix_ratecontrol_entry *rce = &rc->entry[i];
        rce->pict_type = SLICE_TYPE_P;
        rce->qscale = rce->new_qscale = (float)qp2qscale(20);
        rce->misc_bits = rc->mb_count + 10;
        rce->new_qp = 0;
    }

    // No field of a frame holds more bits than the largest buffer of a frame of this size, and
    // the four fields of a line sum up without overflow.
    const int64_t i_bits_max = std::min(8 * ovix_frame_bytes_max(p), (int64_t)INT_MAX / 4);
    std::vector<char> seen((size_t)rc->num_entries, 0);
    char *line = stats_in;
    for (int i = 0; i < i_lines; i++) {
        char *next = strchr(line, ';');
        *next++ = '\0';
        int frame_number = -1;
        sscanf(line, " in:%d ", &frame_number);
        if (frame_number < 0 || frame_number >= rc->num_entries) {
            ovix_log(h, OVIX_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame_number, i);
            return -1;
        }
        if (seen[frame_number]) {
            ovix_log(h, OVIX_LOG_ERROR, "statistics are damaged at line %d, frame %d given twice\n", i,
                     frame_number);
            return -1;
        }
        seen[frame_number] = 1;
        ovix_ratecontrol_entry *rce = &rc->entry[frame_number];
        rce->direct_mode = 0;
        char pict_type = 0;
        float qp = 0;
        int e =
            1 + sscanf(line,
                       " in:%*d out:%*d type:%c q:%f itex:%d ptex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c",
                       &pict_type, &qp, &rce->i_tex_bits, &rce->p_tex_bits, &rce->mv_bits, &rce->misc_bits,
                       &rce->i_count, &rce->p_count, &rce->s_count, &rce->direct_mode);
        if (e >= 10) {
            switch (pict_type) {
                case 'I':
                    rce->kept_as_ref = 1;
                    rce->pict_type = SLICE_TYPE_I;
                    break;
                case 'i':
                    rce->pict_type = SLICE_TYPE_I;
                    break;
                case 'P':
                    rce->pict_type = SLICE_TYPE_P;
                    break;
                case 'B':
                    rce->kept_as_ref = 1;
                    rce->pict_type = SLICE_TYPE_B;
                    break;
                case 'b':
                    rce->pict_type = SLICE_TYPE_B;
                    break;
                default:
                    e = -1;
                    break;
            }
        }
        // Values no encoder writes (a QP without a finite qscale, negative sizes, more macroblocks
        // than a frame holds) damage the statistics as much as a missing field. The QPs that rate
        // control plans, and so writes, may lie outside the coded range: B-frames above P-frames
        // at QP 51, zones with bitrate factors.
        const int64_t mbs = (int64_t)rce->i_count + rce->p_count + rce->s_count;
        bool b_bits_ok = true;
        for (int bits : {rce->i_tex_bits, rce->p_tex_bits, rce->mv_bits, rce->misc_bits})
            b_bits_ok &= bits >= 0 && bits <= i_bits_max;
        const float qscale = (float)qp2qscale(qp);
        if (e >= 10 && (!(std::isfinite(qscale) && qscale > 0) || !b_bits_ok || rce->i_count < 0 ||
                        rce->p_count < 0 || rce->s_count < 0 || mbs > h->mb.i_mb_count))
            e = -1;
        if (e < 10) {
            ovix_log(h, OVIX_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, e);
            return -1;
        }
        rce->qscale = qscale;
        line = next;
    }
    // The first frame starts the stream: without an IDR frame there are no parameter sets.
    if (rc->entry[0].pict_type != SLICE_TYPE_I || !rc->entry[0].kept_as_ref) {
        ovix_log(h, OVIX_LOG_ERROR, "statistics are damaged: frame 0 is not a key frame\n");
        return -1;
    }
    return 0;
}

// The frame-type letter of the statistics line.
char stats_type_letter(const ovix_encoder *h) {
    switch (h->sh.i_type) {
        case SLICE_TYPE_I:
            return h->fenc->i_poc == 0 ? 'I' : 'i';
        case SLICE_TYPE_P:
            return 'P';
        default:
            return h->fenc->b_kept_as_ref ? 'B' : 'b';
    }
}

char stats_direct_letter(const ovix_encoder *h) {
    if (!h->mb.b_direct_auto_write)
        return '-';
    const int *f = h->stat.i_direct_score;
    const int *s = h->stream->stat.i_direct_score;
    if (f[1] != f[0])
        return f[1] > f[0] ? 's' : 't';
    if (s[1] != s[0])
        return s[1] > s[0] ? 's' : 't';
    return '-';
}

}  // namespace

int ovix_ratecontrol_stats_read(ovix_encoder *h, ovix_ratecontrol *rc) {
    assert(h->param.rc.psz_stat_in);
    char *stats_buf = ovix_slurp_file(h->param.rc.psz_stat_in);
    if (!stats_buf) {
        ovix_log(h, OVIX_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    int ret = 0;
    char *stats_in = stats_buf;
    if (!strncmp(stats_buf, "#options:", 9)) {
        char *opts = stats_buf;
        stats_in = strchr(stats_buf, '\n');
        if (!stats_in) {
            ovix_free(stats_buf);
            return -1;
        }
        *stats_in++ = '\0';
        ret = check_stats_options(h, opts);
    }
    if (!ret)
        ret = parse_stats_lines(h, rc, stats_in);
    ovix_free(stats_buf);
    return ret;
}

int ovix_ratecontrol_stats_open(ovix_encoder *h, ovix_ratecontrol *rc) {
    const char *name = h->param.rc.psz_stat_out;
    if (name) {
        rc->psz_stat_file_tmpname = rc_alloc<char>(h, (int64_t)strlen(name) + 6);
        if (!rc->psz_stat_file_tmpname)
            return -1;
        strcpy(rc->psz_stat_file_tmpname, name);
        strcat(rc->psz_stat_file_tmpname, ".temp");
        rc->p_stat_file_out = fopen(rc->psz_stat_file_tmpname, "wb");
    }
    if (!rc->p_stat_file_out) {
        ovix_log(h, OVIX_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    char *opts = ovix_param2string(&h->param, 1);
    if (!opts) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    // The second pass reads the options up to the first line feed: a text with one (a rate
    // equation, say) must not end the line early.
    for (char *c = opts; *c; c++)
        if (*c == '\n')
            *c = ' ';
    fprintf(rc->p_stat_file_out, "#options: %s\n", opts);
    ovix_free(opts);
    return 0;
}

void ovix_ratecontrol_stats_write(ovix_encoder *h) {
    const ovix_ratecontrol *rc = h->rc;
    const ovix_frame_stats *fs = &h->stat;
    fprintf(rc->p_stat_file_out,
            "in:%d out:%d type:%c q:%.2f itex:%d ptex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c;\n",
            h->fenc->i_frame, h->i_frame, stats_type_letter(h), (double)rc->qp_sum_rc, fs->i_itex_bits,
            fs->i_ptex_bits, fs->i_hdr_bits, fs->i_misc_bits, fs->i_mb_count_i, fs->i_mb_count_p,
            fs->i_mb_count_skip, stats_direct_letter(h));
}

void ovix_ratecontrol_stats_close(ovix_encoder *h) {
    const ovix_ratecontrol *rc = h->thread[0]->rc;
    if (rc->p_stat_file_out) {
        fclose(rc->p_stat_file_out);
        // The frames set up: the stream counts the last one at the call after it.
        const int i_frame = h->stream->i_frame + (h->stream->fdec_last != nullptr);
        if (i_frame >= rc->num_entries - h->param.i_bframe &&
            rename(rc->psz_stat_file_tmpname, h->param.rc.psz_stat_out) != 0)
            ovix_log(h, OVIX_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", rc->psz_stat_file_tmpname,
                     h->param.rc.psz_stat_out);
    }
}

void ovix_ratecontrol_past_stats(ovix_param *p, int i_qp) {
    p->rc.i_qp_constant = i_qp;
    p->rc.i_rc_method = OVIX_RC_CQP;
    p->rc.b_stat_read = 0;
    p->b_bframe_adaptive = 0;
    p->i_bframe = std::min(p->i_bframe, 1);
}

ovix_frame_type ovix_ratecontrol_slice_type(ovix_encoder *h, int frame_num) {
    ovix_ratecontrol *rc = h->rc;
    if (!h->param.rc.b_stat_read)
        return OVIX_TYPE_AUTO;
    if (frame_num < rc->num_entries) {
        const ovix_ratecontrol_entry *rce = &rc->entry[frame_num];
        if (rce->pict_type == SLICE_TYPE_B)
            return rce->kept_as_ref ? OVIX_TYPE_BREF : OVIX_TYPE_B;
        if (rce->pict_type == SLICE_TYPE_I)
            return rce->kept_as_ref ? OVIX_TYPE_IDR : OVIX_TYPE_I;
        return OVIX_TYPE_P;
    }

    // Out of statistics: constant QP at the P frames' mean so far, in every rate-control element;
    // the encoder's own decision, beside its configuration, which the settings of each later frame
    // take when they are carried into its context, and this frame's here.
    const int n_p = h->stream->stat.i_slice_count[SLICE_TYPE_P];
    const int i_qp = n_p ? (int)(h->stream->stat.f_slice_qp[SLICE_TYPE_P] / n_p + 1) : 24;
    ovix_log(h, OVIX_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    ovix_log(h, OVIX_LOG_ERROR, "continuing anyway, at constant QP=%d\n", i_qp);
    if (h->param.b_bframe_adaptive)
        ovix_log(h, OVIX_LOG_ERROR, "disabling adaptive B-frames\n");
    const ovix_param *p = &h->param;
    for (int i = 0; i < p->i_threads; i++) {
        ovix_ratecontrol *trc = h->thread[i]->rc;
        trc->qp_constant[SLICE_TYPE_P] = ovix_clip3(i_qp, 0, QP_MAX);
        trc->qp_constant[SLICE_TYPE_I] =
            trunc_clip(i_qp - 6.0 * log2(fabs(p->rc.f_ip_factor)) + 0.5, 0, QP_MAX);
        trc->qp_constant[SLICE_TYPE_B] =
            trunc_clip(i_qp + 6.0 * log2(fabs(p->rc.f_pb_factor)) + 0.5, 0, QP_MAX);
        trc->b_abr = trc->b_2pass = 0;
    }
    h->stream->derived.b_past_stats = 1;
    h->stream->derived.i_qp_past_stats = i_qp;
    ovix_ratecontrol_past_stats(&h->param, i_qp);
    return OVIX_TYPE_P;
}
