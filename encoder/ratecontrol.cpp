// Rate control: creation with its checks, zones, the statistics file read and written, frame start
// and end, and the frame types of a second pass.
#include "encoder/ratecontrol.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "common/cpu.h"
#include "common/frame.h"
#include "encoder/aq.h"
#include "encoder/encoder-nal.h"
#include "encoder/encoder-threads.h"
#include "encoder/ratecontrol-qp.h"
#include "encoder/slicetype.h"

namespace {

void update_predictor(ovix_rc_predictor *p, double q, double var, double bits) {
    if (var < 10)
        return;
    p->count = p->count * p->decay + 1;
    p->coeff = p->coeff * p->decay + q * bits / var;
}

bool is_bframe(const ovix_frame *f) {
    return f->i_type == OVIX_TYPE_B || f->i_type == OVIX_TYPE_BREF;
}

int leading_bframes(ovix_frame *const *list) {
    int n = 0;
    while (list[n] && is_bframe(list[n]))
        n++;
    return n;
}

// An array of n records, or none after "malloc failed" (also for a size past what one block holds).
template <typename T>
T *rc_alloc(ovix_encoder *h, int64_t n) {
    T *p = n * (int64_t)sizeof(T) <= INT_MAX ? (T *)ovix_malloc((int)(n * (int64_t)sizeof(T))) : nullptr;
    if (!p)
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
    return p;
}

char *copy_text(ovix_encoder *h, const char *text) {
    char *copy = rc_alloc<char>(h, (int64_t)strlen(text) + 1);
    if (copy)
        strcpy(copy, text);
    return copy;
}

// VBV settings; the corrected rates and buffer size go back into the configuration.
void init_vbv(ovix_encoder *h, ovix_ratecontrol *rc) {
    ovix_param *p = &h->param;
    int &maxrate = p->rc.i_vbv_max_bitrate;
    int &bufsize = p->rc.i_vbv_buffer_size;

    if (bufsize > 0 && p->rc.i_rc_method == OVIX_RC_CQP) {
        ovix_log(h, OVIX_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
        return;
    }
    if (bufsize > 0 && maxrate == 0) {
        ovix_log(h, OVIX_LOG_DEBUG, "VBV maxrate unspecified, assuming CBR\n");
        maxrate = p->rc.i_bitrate;
    }
    if (maxrate > 0 && maxrate < p->rc.i_bitrate) {
        ovix_log(h, OVIX_LOG_WARNING, "max bitrate less than average bitrate, ignored.\n");
    } else if (maxrate > 0 && bufsize > 0) {
        const double min_size = 3.0 * maxrate / rc->fps;
        if (bufsize < min_size) {
            bufsize = (int)fmin(min_size, INT_MAX);
            ovix_log(h, OVIX_LOG_WARNING, "VBV buffer size too small, using %d kbit\n", bufsize);
        }
        if (p->rc.f_vbv_buffer_init > 1.0f)
            p->rc.f_vbv_buffer_init = ovix_clip3(p->rc.f_vbv_buffer_init / bufsize, 0.0f, 1.0f);
        rc->buffer_size = bufsize * 1000.0;
        rc->buffer_fill_final = rc->buffer_size * p->rc.f_vbv_buffer_init;
        rc->buffer_rate = maxrate * 1000.0 / rc->fps;
        const double r = rc->buffer_rate * rc->fps / rc->bitrate;
        rc->cbr_decay = r > 1.5 ? 1.0 : 1.0 - 0.5 * (1.5 - r) * rc->buffer_rate / rc->buffer_size;
        rc->b_vbv = 1;
        rc->b_vbv_cbr = !rc->b_2pass && p->rc.i_rc_method == OVIX_RC_ABR && maxrate <= p->rc.i_bitrate;
    } else if (maxrate != 0) {
        ovix_log(h, OVIX_LOG_WARNING, "VBV maxrate specified, but no bufsize.\n");
        maxrate = 0;
    }
}

// The texts of a configuration that an option replaces with a copy of its own.
std::array<char **, 6> text_members(ovix_param *p) {
    return {&p->psz_cqm_file,   &p->psz_dump_yuv, &p->rc.psz_stat_out,
            &p->rc.psz_stat_in, &p->rc.psz_rc_eq, &p->rc.psz_zones};
}

// The copies that the options of a zone made: the texts that differ from the encoder's own.
void free_zone_texts(ovix_param *zp, const ovix_param *base) {
    const std::array<char **, 6> own = text_members(zp);
    const std::array<char **, 6> shared = text_members(const_cast<ovix_param *>(base));
    for (size_t i = 0; i < own.size(); i++)
        if (*own[i] != *shared[i])
            free(*own[i]);
}

// One zone of the text; options after its range go into a configuration of its own.
int parse_zone(ovix_encoder *h, ovix_zone *z, char *p) {
    unsigned start = 0, end = 0, qp = 0;
    int len = 0;
    z->param = nullptr;
    z->f_bitrate_factor = 1.0f;
    if (sscanf(p, "%u,%u,q=%u%n", &start, &end, &qp, &len) >= 3) {
        z->b_force_qp = 1;
        z->i_qp = (int)qp;
    } else if (sscanf(p, "%u,%u,b=%f%n", &start, &end, &z->f_bitrate_factor, &len) >= 3) {
        z->b_force_qp = 0;
    } else if (sscanf(p, "%u,%u%n", &start, &end, &len) >= 2) {
        z->b_force_qp = 0;
        z->f_bitrate_factor = 1.0f;
    } else {
        ovix_log(h, OVIX_LOG_ERROR, "invalid zone: \"%s\"\n", p);
        return -1;
    }
    z->i_start = (int)start;
    z->i_end = (int)end;
    p += len;
    if (!*p)
        return 0;

    if (!(z->param = rc_alloc<ovix_param>(h, 1)))
        return -1;
    *z->param = h->param;
    char *save = nullptr;
    for (char *tok = strtok_r(p, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *val = strchr(tok, '=');
        if (val)
            *val++ = '\0';
        // An option given twice replaces the copy the zone made the first time.
        const std::array<char **, 6> texts = text_members(z->param);
        char *before[6];
        for (size_t i = 0; i < texts.size(); i++)
            before[i] = *texts[i];
        const int ret = ovix_param_parse(z->param, tok, val);
        const std::array<char **, 6> base = text_members(&h->param);
        for (size_t i = 0; i < texts.size(); i++)
            if (*texts[i] != before[i] && before[i] != *base[i])
                free(before[i]);
        if (ret) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone param: %s = %s\n", tok, val ? val : "");
            return -1;
        }
    }
    return 0;
}

// The zones of the text, '/'-separated, into zones[0 .. *pi_zones).
int parse_zones_text(ovix_encoder *h, ovix_zone **pzones, int *pi_zones) {
    const char *text = h->param.rc.psz_zones;
    int i_zones = 1;
    for (const char *c = text; *c; c++)
        i_zones += *c == '/';
    char *buf = copy_text(h, text);
    ovix_zone *zones = rc_alloc<ovix_zone>(h, i_zones);
    *pzones = zones;
    *pi_zones = 0;
    int ret = buf && zones ? 0 : -1;
    char *save = nullptr;
    char *tok = buf;
    for (int i = 0; !ret && i < i_zones; i++) {
        tok = strtok_r(i ? nullptr : tok, "/", &save);
        if (!tok || parse_zone(h, &zones[i], tok) < 0)
            ret = -1;
        // A zone whose options failed still owns its configuration, to be released with the rest.
        if (tok)
            *pi_zones = i + 1;
    }
    ovix_free(buf);
    return ret;
}

// The configurations of zones read from text, but not the shared one, with the texts they copied.
void free_text_zone_params(ovix_zone *zones, int i_zones, const ovix_param *shared, const ovix_param *base) {
    for (int i = 0; i < i_zones; i++)
        if (zones[i].param && zones[i].param != shared) {
            free_zone_texts(zones[i].param, base);
            ovix_free(zones[i].param);
        }
}

// The QP of a constant-QP frame of QP q inside a zone, before rounding.
float zone_qp(const ovix_ratecontrol *rc, const ovix_zone *z, float q) {
    if (z->b_force_qp)
        return q + (float)(z->i_qp - rc->qp_constant[SLICE_TYPE_P]);
    return q - (float)(6.0 * log2(z->f_bitrate_factor));
}

// The QP of a constant-QP frame: of its slice type, or between the P and B QPs for a B-frame kept
// as a reference.
float constant_qp(const ovix_ratecontrol *rc, int i_type, bool b_kept_as_ref) {
    if (i_type == SLICE_TYPE_B && b_kept_as_ref)
        return (float)((rc->qp_constant[SLICE_TYPE_B] + rc->qp_constant[SLICE_TYPE_P]) / 2);
    return (float)rc->qp_constant[i_type];
}

// Zones set the QP of constant-QP frames past the QP limits: every QP they reach must keep the
// quantiser's multipliers in range, and lossless coding keeps QP 0 whatever a zone says.
int check_zone_qps(ovix_encoder *h, const ovix_ratecontrol *rc) {
    if (h->param.rc.i_rc_method != OVIX_RC_CQP)
        return 0;
    int i_lowest = QP_MAX;
    bool b_changes = false;
    for (int i = 1; i < rc->i_zones; i++) {
        const ovix_zone *z = &rc->zones[i];
        b_changes |= z->b_force_qp || z->f_bitrate_factor != 1.0f;
        for (int t : {SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_I})
            for (bool b_ref : {false, true})
                i_lowest = std::min(i_lowest,
                                    trunc_clip(zone_qp(rc, z, constant_qp(rc, t, b_ref)) + 0.5, 0, QP_MAX));
    }
    if (h->mb.b_lossless) {
        if (b_changes)
            ovix_log(h, OVIX_LOG_WARNING, "lossless coding keeps QP 0 in every zone\n");
        return 0;
    }
    if (i_lowest < h->i_cqm_qp_min) {
        ovix_log(h, OVIX_LOG_ERROR, "Quantization overflow.\n");
        ovix_log(h, OVIX_LOG_ERROR, "Your CQM is incompatible with QP < %d, but a zone reaches QP %d\n",
                 h->i_cqm_qp_min, i_lowest);
        return -1;
    }
    return 0;
}

int init_zones(ovix_encoder *h, ovix_ratecontrol *rc) {
    ovix_param *p = &h->param;
    ovix_zone *zones = p->rc.zones;
    int i_zones = p->rc.i_zones;
    const bool b_text = !i_zones && p->rc.psz_zones;
    int ret = 0;
    if (b_text)
        ret = parse_zones_text(h, &zones, &i_zones);
    for (int i = 0; !ret && i < i_zones; i++) {
        const ovix_zone *z = &zones[i];
        if (z->i_start < 0 || z->i_start > z->i_end) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            ret = -1;
        } else if (!z->b_force_qp && !(z->f_bitrate_factor > 0)) {
            ovix_log(h, OVIX_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", (double)z->f_bitrate_factor);
            ret = -1;
        }
    }

    if (!ret && i_zones > 0) {
        rc->zones = rc_alloc<ovix_zone>(h, i_zones + 1);
        ovix_param *param0 = rc_alloc<ovix_param>(h, 1);
        if (rc->zones && param0) {
            *param0 = *p;
            rc->i_zones = i_zones + 1;
            rc->zones[0] = {0, INT_MAX, 0, 0, 1.0f, param0};
            for (int i = 0; i < i_zones; i++) {
                rc->zones[i + 1] = zones[i];
                if (!rc->zones[i + 1].param)
                    rc->zones[i + 1].param = param0;
            }
        } else {
            ovix_free(rc->zones);
            ovix_free(param0);
            rc->zones = nullptr;
            ret = -1;
        }
    }
    if (b_text) {
        if (ret)
            free_text_zone_params(zones, i_zones, nullptr, p);
        ovix_free(zones);
    }
    if (ret)
        ovix_log(h, OVIX_LOG_ERROR, "failed to parse zones\n");
    return ret ? ret : check_zone_qps(h, rc);
}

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

int read_stats(ovix_encoder *h, ovix_ratecontrol *rc) {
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

int open_stats_out(ovix_encoder *h, ovix_ratecontrol *rc) {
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

// Releases what the elements hold; the statistics file must already be closed.
void release(ovix_ratecontrol *rcs, int n, const ovix_param *param) {
    ovix_ratecontrol *rc = &rcs[0];
    ovix_free(rc->pred);
    ovix_free(rc->pred_b_from_p);
    ovix_free(rc->entry);
    ovix_free(rc->psz_stat_file_tmpname);
    if (rc->zones) {
        ovix_param *param0 = rc->zones[0].param;
        // Configurations of the caller's own zones stay the caller's.
        if (!param->rc.i_zones && param->rc.psz_zones)
            free_text_zone_params(rc->zones + 1, rc->i_zones - 1, param0, param);
        ovix_free(param0);
        ovix_free(rc->zones);
    }
    for (int i = 0; i < n; i++)
        ovix_free(rcs[i].ac_energy);
    ovix_free(rcs);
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

void accumulate_p_qp(ovix_encoder *h, double qp) {
    ovix_ratecontrol *rc = h->rc;
    rc->accum_p_qp = 0.95 * rc->accum_p_qp + qp + (h->sh.i_type == SLICE_TYPE_I ? rc->ip_offset : 0);
    rc->accum_p_norm = 0.95 * rc->accum_p_norm + 1;
}

// How many rows of a reference have their final row statistics. With frame threads the
// reference's own thread may still be coding it: as it starts row r (rate control has taken row
// r - 1) it publishes 16 r - (24 << mbaff) lines, more than the picture once done, and -1 before
// it publishes anything. The count is read under the frame's lock, which orders the statistics
// before their use.
int ref_rows_final(const ovix_encoder *h, ovix_frame *ref) {
    const int i_rows = h->sps->i_mb_height;
    if (h->param.i_threads == 1)
        return i_rows;
    const int i_lines = ovix_frame_lines_completed(ref);
    return i_lines == -1 ? 0 : std::min(i_rows, (i_lines + (24 << h->sh.b_mbaff)) / 16);
}

// Bits of macroblock row y at qp: the row predictor's guess, averaged with the same row of the
// previous frame of this type (when that row is final, i_ref_rows) scaled by the two rows' costs
// and qscales.
double predict_row_size(ovix_encoder *h, int y, int qp, int i_ref_rows) {
    const ovix_ratecontrol *rc = h->rc;
    const ovix_frame *fdec = h->fdec;
    const double pred_s = predict_size(rc->row_pred, qp2qscale(qp), fdec->i_row_satd[y]);
    double pred_t = 0;
    if (h->sh.i_type != SLICE_TYPE_I && y < i_ref_rows) {
        const ovix_frame *ref = h->fref0[0];
        if (ref->i_type == fdec->i_type && ref->i_row_satd && ref->i_row_satd[y] > 0)
            pred_t = (double)((int64_t)ref->i_row_bits[y] * fdec->i_row_satd[y] / ref->i_row_satd[y]) *
                     qp2qscale(ref->i_row_qp[y]) / qp2qscale(qp);
    }
    if (pred_t == 0)
        pred_t = pred_s;
    return (pred_s + pred_t) / 2;
}

int64_t row_bits_so_far(const ovix_encoder *h, int y) {
    int64_t bits = 0;
    for (int i = 0; i <= y; i++)
        bits += h->fdec->i_row_bits[i];
    return bits;
}

// The bits of rows 0 to y as written, and of the rows after as predicted at qp.
double predict_row_size_sum(ovix_encoder *h, int y, int qp) {
    double bits = (double)row_bits_so_far(h, y);
    const int i_ref_rows = h->sh.i_type != SLICE_TYPE_I ? ref_rows_final(h, h->fref0[0]) : 0;
    for (int i = y + 1; i < h->sps->i_mb_height; i++)
        bits += predict_row_size(h, i, qp, i_ref_rows);
    return bits;
}

// After row y of a P or I frame under VBV: the QP of the rows still to come, raised while the
// frame is predicted to overshoot its plan or drain the buffer, lowered while there is room.
// False when too little of the frame is written to judge.
bool update_row_qp(ovix_encoder *h, int y) {
    ovix_ratecontrol *rc = h->rc;
    const ovix_param *p = &h->param;
    const int prev = h->fdec->i_row_qp[y];
    const int qp_max = std::min(prev + p->rc.i_qp_step, p->rc.i_qp_max);
    int qp_min = std::max(prev - p->rc.i_qp_step, p->rc.i_qp_min);
    if (!rc->b_vbv_cbr)
        qp_min = std::max(qp_min, h->sh.i_qp);
    int &q = rc->cur_row_qp;
    const auto sum = [&] { return (int)predict_row_size_sum(h, y, q); };
    int b1 = sum();
    if (row_bits_so_far(h, y) < 0.05 * rc->frame_size_planned)
        return false;
    const float left = (float)(rc->buffer_fill - rc->frame_size_planned);
    float headroom = left / (float)rc->buffer_size;
    if (h->sh.i_type != SLICE_TYPE_I)
        headroom /= 2;
    while (q < qp_max &&
           (b1 > rc->frame_size_planned * (1 + headroom) || rc->buffer_fill - b1 < 0.5 * left)) {
        q++;
        b1 = sum();
    }
    // Whatever the step limit, the buffer must not run empty.
    while (q < p->rc.i_qp_max && rc->buffer_fill - b1 < 0.005 * rc->buffer_size) {
        q++;
        b1 = sum();
    }
    while (q > qp_min) {
        if ((left <= 0.4 * rc->buffer_size && q <= h->fdec->i_row_qp[0]) ||
            ((b1 >= 0.8 * rc->frame_size_planned || q > prev) &&
             b1 >= 1.1 * (rc->buffer_fill + rc->buffer_rate - rc->buffer_size)))
            break;
        q--;
        b1 = sum();
    }
    ovix_frame_size_estimated_set(h->fenc, b1);
    return true;
}

}  // namespace

int ovix_ratecontrol_new(ovix_encoder *h) {
    ovix_param *p = &h->param;
    const int i_threads = p->i_threads;
    ovix_emms();
    ovix_ratecontrol *rcs = rc_alloc<ovix_ratecontrol>(h, i_threads);
    if (!rcs)
        return -1;
    memset(rcs, 0, (size_t)i_threads * sizeof(ovix_ratecontrol));
    ovix_ratecontrol *rc = &rcs[0];
    // Creation works on h through the first element; the others copy it at the end.
    ovix_ratecontrol *const rc_saved = h->rc;
    h->rc = rc;

    rc->b_abr = p->rc.i_rc_method != OVIX_RC_CQP && !p->rc.b_stat_read;
    rc->b_2pass = p->rc.i_rc_method == OVIX_RC_ABR && p->rc.b_stat_read;
    rc->fps = p->i_fps_num > 0 && p->i_fps_den > 0 ? (double)((float)p->i_fps_num / p->i_fps_den) : 25.0;
    rc->bitrate = p->rc.i_bitrate * 1000.0;
    rc->rate_tolerance = p->rc.f_rate_tolerance;
    rc->mb_count = h->mb.i_mb_count;
    rc->last_non_b_pict_type = -1;
    rc->cbr_decay = 1.0;

    int ret = 0;
    if (p->rc.i_rc_method == OVIX_RC_CRF && p->rc.b_stat_read) {
        ovix_log(h, OVIX_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        ret = -1;
    }

    if (!ret) {
        init_vbv(h, rc);
        if (rc->rate_tolerance < 0.01) {
            ovix_log(h, OVIX_LOG_WARNING, "bitrate tolerance too small, using .01\n");
            rc->rate_tolerance = 0.01;
        }
        h->mb.b_variable_qp = rc->b_vbv || p->rc.i_aq_mode;

        if (rc->b_abr) {
            rc->accum_p_norm = 0.01;
            rc->accum_p_qp = 0.01 * (p->rc.i_rc_method == OVIX_RC_CRF ? p->rc.f_rate_factor : 24);
            rc->last_non_b_pict_type = SLICE_TYPE_I;
            rc->abr_scaled_bits_sum = 0.01 * pow(700000, p->rc.f_qcomp) * sqrt(rc->mb_count);
            rc->wanted_bits_window = rc->bitrate / rc->fps;
        }
        if (p->rc.i_rc_method == OVIX_RC_CRF)
            rc->rate_factor = pow(rc->mb_count * (p->i_bframe ? 120.0 : 80.0), 1.0 - p->rc.f_qcomp) /
                              qp2qscale(p->rc.f_rate_factor);

        // By the ratios' sizes: a negative ratio only changes how a second pass plans.
        rc->ip_offset = 6.0 * log2(fabs(p->rc.f_ip_factor));
        rc->pb_offset = 6.0 * log2(fabs(p->rc.f_pb_factor));
        rc->qp_constant[SLICE_TYPE_P] = p->rc.i_qp_constant;
        rc->qp_constant[SLICE_TYPE_I] = trunc_clip(p->rc.i_qp_constant - rc->ip_offset + 0.5, 0, QP_MAX);
        rc->qp_constant[SLICE_TYPE_B] = trunc_clip(p->rc.i_qp_constant + rc->pb_offset + 0.5, 0, QP_MAX);
        rc->qscale_step_max = pow(2.0, p->rc.i_qp_step / 6.0);
        rc->last_qscale = qp2qscale(26);

        rc->pred = rc_alloc<ovix_rc_predictor>(h, 5);
        rc->pred_b_from_p = rc_alloc<ovix_rc_predictor>(h, 1);
        if (!rc->pred || !rc->pred_b_from_p)
            ret = -1;
    }
    if (!ret) {
        const double q0 = qp2qscale(p->rc.i_rc_method == OVIX_RC_CRF ? p->rc.f_rate_factor : 24);
        for (int i = 0; i < 5; i++) {
            rc->last_qscale_for[i] = q0;
            rc->qscale_min[i] = qp2qscale(p->rc.i_qp_min);
            rc->qscale_max[i] = qp2qscale(p->rc.i_qp_max);
            rc->pred[i] = {2.0, 1.0, 0.5};
            rc->row_preds[i] = {0.25, 1.0, 0.5};
        }
        *rc->pred_b_from_p = rc->pred[SLICE_TYPE_P];

        ret = init_zones(h, rc);
    }
    if (!ret && rc->b_abr && !ovix_usable_rate_equation(h))
        ret = -1;
    if (!ret && p->rc.b_stat_read) {
        ret = read_stats(h, rc);
        if (!ret && p->rc.i_rc_method == OVIX_RC_ABR)
            ret = ovix_init_pass2(h);
    }
    if (!ret && p->rc.b_stat_write)
        ret = open_stats_out(h, rc);

    for (int i = 0; !ret && i < i_threads; i++) {
        if (i)
            rcs[i] = *rc;
        if (p->rc.i_aq_mode == OVIX_AQ_AUTOSENSE && !(rcs[i].ac_energy = rc_alloc<int>(h, rc->mb_count)))
            ret = -1;
    }

    if (ret) {
        // A statistics file that failed to come up is never renamed into place.
        if (rc->p_stat_file_out)
            fclose(rc->p_stat_file_out);
        release(rcs, i_threads, p);
        h->rc = rc_saved;
        return -1;
    }
    for (int i = 0; i < i_threads; i++)
        h->thread[i]->rc = &rcs[i];
    return 0;
}

void ovix_ratecontrol_delete(ovix_encoder *h) {
    ovix_ratecontrol *rc = h->thread[0]->rc;
    if (rc->p_stat_file_out) {
        fclose(rc->p_stat_file_out);
        // The frames set up: the stream counts the last one at the call after it.
        const int i_frame = h->stream->i_frame + (h->stream->fdec_last != nullptr);
        if (i_frame >= rc->num_entries - h->param.i_bframe &&
            rename(rc->psz_stat_file_tmpname, h->param.rc.psz_stat_out) != 0)
            ovix_log(h, OVIX_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", rc->psz_stat_file_tmpname,
                     h->param.rc.psz_stat_out);
    }
    const int i_threads = h->param.i_threads;
    release(rc, i_threads, &h->param);
    for (int i = 0; i < i_threads; i++)
        h->thread[i]->rc = nullptr;
}

void ovix_ratecontrol_start(ovix_encoder *h, int i_force_qp) {
    ovix_ratecontrol *rc = h->rc;
    const int i_type = h->sh.i_type;
    ovix_emms();

    rc->qp_force = i_force_qp;

    if (h->param.rc.b_stat_read) {
        const int frame = h->fenc->i_frame;
        assert(frame >= 0 && frame < rc->num_entries);
        rc->rce = &rc->entry[frame];
        if (i_type == SLICE_TYPE_B && h->param.analyse.i_direct_mv_pred == OVIX_DIRECT_PRED_AUTO) {
            h->sh.b_direct_spatial_mv_pred = rc->rce->direct_mode == 's';
            h->mb.b_direct_auto_read = rc->rce->direct_mode == 's' || rc->rce->direct_mode == 't';
        }
    }

    if (rc->b_vbv) {
        // The frame's estimate is its own: none until its QP is planned (a forced QP plans none).
        ovix_frame_size_estimated_set(h->fenc, 0);
        memset(h->fdec->i_row_bits, 0, (size_t)(h->fdec->i_lines[0] / 16) * sizeof(int));
        rc->row_pred = &rc->row_preds[i_type];
        rc->buffer_fill = h->thread[0]->rc->buffer_fill_final;
        const int n = h->param.i_threads;
        if (n > 1) {
            const int i_self = (int)(rc - h->thread[0]->rc);
            for (int j = 1; j < n; j++) {
                ovix_encoder *t = h->thread[(i_self + j) % n];
                if (!t->b_thread_active)
                    continue;
                const double bits = fmax(t->rc->frame_size_planned, ovix_frame_size_estimated_get(t->fenc));
                rc->buffer_fill = ovix_clip3((double)(int64_t)(rc->buffer_fill + rc->buffer_rate - bits), 0.0,
                                             rc->buffer_size);
            }
        }
    }

    if (i_type != SLICE_TYPE_B)
        rc->bframes = leading_bframes(h->stream->frames.current);
    rc->b_type_ended = h->stream->stat.i_slice_count[i_type] > 0;

    float q;
    if (i_force_qp) {
        // Clipped like every QP, so that the frame's mean QP is the one it is coded with.
        q = (float)ovix_clip3((int64_t)i_force_qp - 1, (int64_t)0, (int64_t)QP_MAX);
    } else if (rc->b_abr) {
        q = (float)qscale2qp(ovix_rate_estimate_qscale(h));
    } else if (rc->b_2pass) {
        rc->rce->new_qscale = (float)ovix_rate_estimate_qscale(h);
        q = (float)qscale2qp(rc->rce->new_qscale);
    } else {
        q = constant_qp(rc, i_type, h->fdec->b_kept_as_ref);
        if (const ovix_zone *zone = ovix_get_zone(h, h->fenc->i_frame))
            q = zone_qp(rc, zone, q);
    }
    // Row-level VBV control goes by the frame's row costs, which the QP estimate makes: a frame
    // whose QP is not estimated (forced, or constant after a second pass ran out of statistics) is
    // costed here.
    if (rc->b_vbv && i_type != SLICE_TYPE_B && (i_force_qp || (!rc->b_abr && !rc->b_2pass)))
        rc->last_satd = ovix_rc_analyse_slice(h);
    // Lossless coding has one QP: the slices signal the QP they are coded with.
    if (h->mb.b_lossless)
        q = 0;
    // A picture's forced QP may be one that the matrices cannot quantise: the lowest they can.
    const int i_asked = trunc_clip(q + 0.5, 0, QP_MAX);
    if (!h->mb.b_lossless && i_asked < h->i_cqm_qp_min) {
        ovix_log(h, OVIX_LOG_WARNING, "QP %d is below what the matrices allow, using %d\n", i_asked,
                 h->i_cqm_qp_min);
        q = (float)h->i_cqm_qp_min;
    }

    rc->qp_sum_rc = rc->qp_sum_aq = 0;
    rc->qp = rc->cur_row_qp = trunc_clip(q + 0.5, 0, QP_MAX);
    h->fdec->f_qp_avg_rc = h->fdec->f_qp_avg_aq = (float)rc->qp;
    rc->f_cur_row_qp = q;
    if (h->param.rc.b_stat_read)
        rc->rce->new_qp = rc->qp;

    if (h->param.i_threads > 1)
        accumulate_p_qp(h, rc->qp);
    if (i_type != SLICE_TYPE_B)
        rc->last_non_b_pict_type = i_type;

    if (h->param.rc.i_aq_mode == OVIX_AQ_FIXED)
        rc->aq_threshold = logf(5000.0f);
    else if (h->param.rc.i_aq_mode == OVIX_AQ_AUTOSENSE)
        ovix_autosense_aq(h);
}

int ovix_ratecontrol_qp(ovix_encoder *h) {
    return h->rc->cur_row_qp;
}

void ovix_ratecontrol_mb(ovix_encoder *h, int bits) {
    ovix_ratecontrol *rc = h->rc;
    const int y = h->mb.i_mb_y;
    ovix_emms();
    h->fdec->i_row_bits[y] += bits;
    rc->qp_sum_rc += rc->f_cur_row_qp;
    rc->qp_sum_aq += h->mb.i_qp;
    if (!rc->b_vbv || h->mb.i_mb_x != h->sps->i_mb_width - 1)
        return;
    ovix_frame *fdec = h->fdec;
    const int i_type = h->sh.i_type;
    const bool b_last_row = y == h->sps->i_mb_height - 1;
    fdec->i_row_qp[y] = rc->cur_row_qp;
    if (i_type == SLICE_TYPE_B) {
        // A B-frame's rows follow the QPs of the same rows of its references, of a reference that
        // its thread still codes only the final rows.
        if (!b_last_row) {
            int ref_qp = -1;
            for (ovix_frame *ref : {h->fref0[0], h->fref1[0]})
                if (y + 1 < ref_rows_final(h, ref))
                    ref_qp = std::max(ref_qp, ref->i_row_qp[y + 1]);
            if (ref_qp >= 0) {
                const int q = (int)(ref_qp + rc->pb_offset * (fdec->b_kept_as_ref ? 0.5 : 1.0));
                rc->cur_row_qp = std::min(std::max(q, rc->qp), QP_MAX);
            }
            const int64_t so_far = row_bits_so_far(h, y);
            if (so_far > rc->frame_size_planned)
                ovix_frame_size_estimated_set(h->fenc, (int)std::min(so_far, (int64_t)INT_MAX));
        }
    } else {
        update_predictor(rc->row_pred, qp2qscale(rc->cur_row_qp), fdec->i_row_satd[y], fdec->i_row_bits[y]);
        // Rows of the first frame of a type have no previous frame to be judged against.
        if (!b_last_row && rc->b_type_ended && !update_row_qp(h, y))
            return;
    }
    rc->f_cur_row_qp = (float)rc->cur_row_qp;
}

void ovix_ratecontrol_end(ovix_encoder *h, int bits) {
    ovix_ratecontrol *rc = h->rc;
    ovix_frame_stats *fs = &h->stat;
    const int *mbs = fs->i_mb_count;
    const int i_type = h->sh.i_type;
    ovix_emms();

    fs->i_mb_count_skip = mbs[P_SKIP] + mbs[B_SKIP];
    fs->i_mb_count_i = mbs[I_4x4] + mbs[I_8x8] + mbs[I_16x16];
    fs->i_mb_count_p = mbs[P_L0] + mbs[P_8x8];
    for (int i = B_DIRECT; i <= B_BI_BI; i++)
        fs->i_mb_count_p += mbs[i];

    rc->qp_sum_rc /= (float)rc->mb_count;
    rc->qp_sum_aq /= (float)rc->mb_count;
    h->fdec->f_qp_avg_rc = rc->qp_sum_rc;
    h->fdec->f_qp_avg_aq = rc->qp_sum_aq;
    const double qscale = qp2qscale(rc->qp_sum_rc);

    if (h->param.rc.b_stat_write)
        fprintf(rc->p_stat_file_out,
                "in:%d out:%d type:%c q:%.2f itex:%d ptex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c;\n",
                h->fenc->i_frame, h->i_frame, stats_type_letter(h), (double)rc->qp_sum_rc, fs->i_itex_bits,
                fs->i_ptex_bits, fs->i_hdr_bits, fs->i_misc_bits, fs->i_mb_count_i, fs->i_mb_count_p,
                fs->i_mb_count_skip, stats_direct_letter(h));

    if (rc->b_abr) {
        // Until the rate equation has given a value there is nothing to scale the bits by.
        double scaled_bits = rc->last_rceq > 0 ? qscale * bits / rc->last_rceq : 0;
        if (i_type == SLICE_TYPE_B)
            scaled_bits /= fabs(h->param.rc.f_pb_factor);
        rc->abr_scaled_bits_sum = (rc->abr_scaled_bits_sum + scaled_bits) * rc->cbr_decay;
        rc->wanted_bits_window = (rc->wanted_bits_window + rc->bitrate / rc->fps) * rc->cbr_decay;
        if (h->param.i_threads == 1)
            accumulate_p_qp(h, rc->qp_sum_rc);
    }

    if (rc->b_2pass)
        rc->expected_bits_sum += ovix_qscale2bits(rc->rce, qp2qscale(rc->rce->new_qp));

    if (h->mb.b_variable_qp && i_type == SLICE_TYPE_B) {
        rc->bframe_bits += bits;
        // A run whose length is unknown (0) gives no per-frame size to learn from.
        if (!leading_bframes(h->stream->frames.current) && rc->bframes > 0) {
            update_predictor(rc->pred_b_from_p, qscale, h->fref1[h->i_ref1 - 1]->i_satd,
                             rc->bframe_bits / rc->bframes);
            rc->bframe_bits = 0;
        }
    }

    if (rc->last_satd >= rc->mb_count)
        update_predictor(&rc->pred[i_type], qscale, rc->last_satd, bits);
    if (rc->b_vbv) {
        ovix_ratecontrol *rc0 = h->thread[0]->rc;
        rc0->buffer_fill_final += rc->buffer_rate - bits;
        if (rc0->buffer_fill_final < 0)
            ovix_log(h, OVIX_LOG_WARNING, "VBV underflow (%.0f bits)\n", rc0->buffer_fill_final);
        rc0->buffer_fill_final = ovix_clip3(rc0->buffer_fill_final, 0.0, rc->buffer_size);
    }
}

const ovix_param *ovix_ratecontrol_zone_param(ovix_encoder *h, int i_frame) {
    const ovix_zone *zone = ovix_get_zone(h, i_frame);
    return zone && zone->param != h->rc->zones[0].param ? zone->param : nullptr;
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
    // the encoder's own decision, beside its configuration, which each frame's settings take from
    // now on (this frame's too).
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
    ovix_thread_carry_settings(h);
    return OVIX_TYPE_P;
}

void ovix_ratecontrol_summary(ovix_encoder *h) {
    const ovix_ratecontrol *rc = h->rc;
    if (rc->b_abr && h->param.rc.i_rc_method == OVIX_RC_ABR && rc->cbr_decay > 0.9999) {
        const double base_cplx = rc->mb_count * (h->param.i_bframe ? 120.0 : 80.0);
        ovix_log(h, OVIX_LOG_INFO, "final ratefactor: %.2f\n",
                 qscale2qp(pow(base_cplx, 1.0 - h->param.rc.f_qcomp) * rc->abr_scaled_bits_sum /
                           rc->wanted_bits_window));
    }
}

void ovix_thread_sync_ratecontrol(ovix_encoder *cur, ovix_encoder *prev, ovix_encoder *next) {
    if (cur != prev) {
        ovix_ratecontrol *dst = cur->rc;
        const ovix_ratecontrol *src = prev->rc;
        dst->accum_p_qp = src->accum_p_qp;
        dst->accum_p_norm = src->accum_p_norm;
        dst->last_satd = src->last_satd;
        dst->last_rceq = src->last_rceq;
        memcpy(dst->last_qscale_for, src->last_qscale_for, sizeof(dst->last_qscale_for));
        dst->last_non_b_pict_type = src->last_non_b_pict_type;
        dst->short_term_cplxsum = src->short_term_cplxsum;
        dst->short_term_cplxcount = src->short_term_cplxcount;
        dst->bframes = src->bframes;
    }
    if (cur != next) {
        ovix_ratecontrol *dst = next->rc;
        const ovix_ratecontrol *src = cur->rc;
        dst->abr_scaled_bits_sum = src->abr_scaled_bits_sum;
        dst->expected_bits_sum = src->expected_bits_sum;
        dst->wanted_bits_window = src->wanted_bits_window;
        dst->bframe_bits = src->bframe_bits;
    }
}
