// Quantisation matrices and the quantiser tables built from them.
#include "common/cqm.h"

#include <algorithm>

#include "common/common.h"

const uint8_t ovix_cqm_jvt4i[16] = {
    6,  13, 20, 28,  //
    13, 20, 28, 32,  //
    20, 28, 32, 37,  //
    28, 32, 37, 42,  //
};
const uint8_t ovix_cqm_jvt4p[16] = {
    10, 14, 20, 24,  //
    14, 20, 24, 27,  //
    20, 24, 27, 30,  //
    24, 27, 30, 34,  //
};
const uint8_t ovix_cqm_jvt8i[64] = {
    6,  10, 13, 16, 18, 23, 25, 27,  //
    10, 11, 16, 18, 23, 25, 27, 29,  //
    13, 16, 18, 23, 25, 27, 29, 31,  //
    16, 18, 23, 25, 27, 29, 31, 33,  //
    18, 23, 25, 27, 29, 31, 33, 36,  //
    23, 25, 27, 29, 31, 33, 36, 38,  //
    25, 27, 29, 31, 33, 36, 38, 40,  //
    27, 29, 31, 33, 36, 38, 40, 42,  //
};
const uint8_t ovix_cqm_jvt8p[64] = {
    9,  13, 15, 17, 19, 21, 22, 24,  //
    13, 13, 17, 19, 21, 22, 24, 25,  //
    15, 17, 19, 21, 22, 24, 25, 27,  //
    17, 19, 21, 22, 24, 25, 27, 28,  //
    19, 21, 22, 24, 25, 27, 28, 30,  //
    21, 22, 24, 25, 27, 28, 30, 32,  //
    22, 24, 25, 27, 28, 30, 32, 33,  //
    24, 25, 27, 28, 30, 32, 33, 35,  //
};
const uint8_t *const ovix_cqm_jvt[6] = {ovix_cqm_jvt4i, ovix_cqm_jvt4p, ovix_cqm_jvt4i,
                                        ovix_cqm_jvt4p, ovix_cqm_jvt8i, ovix_cqm_jvt8p};
const uint8_t ovix_cqm_flat16[64] = {
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
    16, 16, 16, 16, 16, 16, 16, 16,  //
};

namespace {

// Columns: both coordinates even, exactly one odd, both odd.
const int dequant4_scale[6][3] = {
    {10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29},
};
const int quant4_scale[6][3] = {
    {13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
    {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893},
};

// Columns: the six position classes of the 8x8 transform, see quant8_scan.
const int dequant8_scale[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};
const int quant8_scale[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640},
};

// Position class of an 8x8 coefficient by 4 * (row % 4) + (column % 4).
const int quant8_scan[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

const int QP_COUNT = QP_MAX + 1;

int list_size(int i_list) {
    return i_list < CQM_8IY ? 16 : 64;
}

// Both rules are symmetric in the two coordinates, so the layout's coordinate order does not matter.
int position_class(int n, int k) {
    if (n == 16)
        return (k >> 2 & 1) + (k & 1);
    return quant8_scan[4 * (k >> 3 & 3) + (k & 3)];
}

bool same_weights(const ovix_encoder *h, int i, int j) {
    return !memcmp(h->pps->scaling_list[i], h->pps->scaling_list[j], list_size(i));
}

template <typename T>
bool alloc_rows(T **table, int i_rows, int n) {
    *table = (T *)ovix_malloc(i_rows * n * (int)sizeof(T));
    return *table != nullptr;
}

// Gives every list its tables, borrowing them from the first earlier list of its size that has the
// same weights (and, for the bias, the same deadzone). Stops at the first failed allocation.
int alloc_tables(ovix_encoder *h, const int deadzone[6]) {
    for (int i = 0; i < 6; i++) {
        const int n = list_size(i);
        const int i_first = i < CQM_8IY ? CQM_4IY : CQM_8IY;

        int j = i_first;
        while (j < i && !same_weights(h, i, j))
            j++;
        if (j < i) {
            h->quant_mf[i] = h->quant_mf[j];
            h->dequant_mf[i] = h->dequant_mf[j];
            h->unquant_mf[i] = h->unquant_mf[j];
        } else if (!alloc_rows(&h->quant_mf[i], QP_COUNT, n) || !alloc_rows(&h->dequant_mf[i], 6, n) ||
                   !alloc_rows(&h->unquant_mf[i], QP_COUNT, n)) {
            return -1;
        }

        j = i_first;
        while (j < i && (deadzone[j] != deadzone[i] || !same_weights(h, i, j)))
            j++;
        if (j < i)
            h->quant_bias[i] = h->quant_bias[j];
        else if (!alloc_rows(&h->quant_bias[i], QP_COUNT, n))
            return -1;
    }
    return 0;
}

// Fills the dequantiser factors of list i and, with b_quant, its quantiser tables. Returns the
// highest QP whose multiplier does not fit in 16 bits, or -1.
int fill_list(ovix_encoder *h, int i, int deadzone, bool b_quant) {
    const int n = list_size(i);
    const uint8_t *w = h->pps->scaling_list[i];

    int mf[6][64];
    for (int q = 0; q < 6; q++) {
        for (int k = 0; k < n; k++) {
            const int i_class = position_class(n, k);
            const int d = n == 16 ? dequant4_scale[q][i_class] : dequant8_scale[q][i_class];
            const int f = n == 16 ? quant4_scale[q][i_class] : quant8_scale[q][i_class];
            assert(w[k] > 0);
            h->dequant_mf[i][q * n + k] = w[k] * d;
            // The weight scales the forward factor by 16 / w, rounded to nearest.
            mf[q][k] = (16 * f + w[k] / 2) / w[k];
        }
    }
    if (!b_quant)
        return -1;

    // The 4x4 multipliers carry one bit more than the 8x8 ones at the same QP.
    const int i_shift_base = n == 16 ? -1 : 0;
    int i_qp_overflow = -1;
    for (int i_qp = 0; i_qp < QP_COUNT; i_qp++) {
        const int q = i_qp % 6;
        const int i_shift = i_qp / 6 + i_shift_base;
        for (int k = 0; k < n; k++) {
            const int m = mf[q][k];
            const int v = i_shift < 0    ? m << -i_shift
                          : i_shift == 0 ? m
                                         : (m + (1 << (i_shift - 1))) >> i_shift;
            const int i_bias = std::min((v / 2 + 1024 * deadzone) / v, 32768 / v);
            h->unquant_mf[i][i_qp * n + k] = (int32_t)(((int64_t)1 << (24 + i_shift)) / m);
            h->quant_mf[i][i_qp * n + k] = (uint16_t)v;
            h->quant_bias[i][i_qp * n + k] = (uint16_t)i_bias;
            if (v > 0xffff)
                i_qp_overflow = i_qp;
        }
    }
    return i_qp_overflow;
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ',';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int ovix_cqm_init(ovix_encoder *h) {
    const int deadzone[6] = {
        32 - h->param.analyse.i_luma_deadzone[1], 32 - h->param.analyse.i_luma_deadzone[0], 21, 11,
        32 - h->param.analyse.i_luma_deadzone[1], 32 - h->param.analyse.i_luma_deadzone[0],
    };

    memset(h->dequant_mf, 0, sizeof(h->dequant_mf));
    memset(h->unquant_mf, 0, sizeof(h->unquant_mf));
    memset(h->quant_mf, 0, sizeof(h->quant_mf));
    memset(h->quant_bias, 0, sizeof(h->quant_bias));
    if (alloc_tables(h, deadzone) < 0) {
        ovix_log(h, OVIX_LOG_ERROR, "malloc failed\n");
        return -1;
    }

    int i_qp_overflow = -1;
    for (int i = 0; i < 6; i++) {
        const bool b_quant = i < CQM_8IY || h->param.analyse.b_transform_8x8;
        i_qp_overflow = std::max(i_qp_overflow, fill_list(h, i, deadzone[i], b_quant));
    }
    h->i_cqm_qp_min = i_qp_overflow + 1;

    if (!h->mb.b_lossless && h->param.rc.i_qp_min <= i_qp_overflow) {
        ovix_log(h, OVIX_LOG_ERROR, "Quantization overflow.\n");
        ovix_log(h, OVIX_LOG_ERROR, "Your CQM is incompatible with QP < %d, but min QP is set to %d\n",
                 i_qp_overflow + 1, h->param.rc.i_qp_min);
        return -1;
    }
    return 0;
}

void ovix_cqm_delete(ovix_encoder *h) {
    for (int i = 0; i < 6; i++) {
        bool b_mf_seen = false, b_bias_seen = false;
        for (int j = 0; j < i; j++) {
            b_mf_seen |= h->quant_mf[j] == h->quant_mf[i];
            b_bias_seen |= h->quant_bias[j] == h->quant_bias[i];
        }
        if (!b_mf_seen) {
            ovix_free(h->quant_mf[i]);
            ovix_free(h->dequant_mf[i]);
            ovix_free(h->unquant_mf[i]);
        }
        if (!b_bias_seen)
            ovix_free(h->quant_bias[i]);
    }
}

int ovix_cqm_parse_jmlist(ovix_encoder *h, const char *buf, const char *name, uint8_t *cqm,
                          const uint8_t *jvt, int length) {
    const char *p = strstr(buf, name);
    if (!p) {
        memset(cqm, 16, length);
        return 0;
    }
    // A chroma name with a U or V appended matches too, so of a U and a V list only the first in
    // the text is read; the suffix needs no skipping, as the search for a separator passes it.
    p += strlen(name);
    const char *next_list = strstr(p, "INT");

    int i = 0;
    for (; i < length; i++) {
        while (*p && !is_separator(*p))
            p++;
        while (*p && !is_digit(*p))
            p++;
        if (!*p)
            break;
        // Saturate: any number above 255 is as bad as 256, and no longer string can overflow.
        int i_coef = 0;
        for (const char *d = p; is_digit(*d); d++)
            i_coef = std::min(10 * i_coef + (*d - '0'), 256);
        if (i == 0 && i_coef == 0) {
            memcpy(cqm, jvt, length);
            return 0;
        }
        if (i_coef < 1 || i_coef > 255) {
            ovix_log(h, OVIX_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        cqm[i] = (uint8_t)i_coef;
    }
    if (i < length || (next_list && p > next_list)) {
        ovix_log(h, OVIX_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

int ovix_cqm_parse_file(ovix_encoder *h, const char *filename) {
    h->param.i_cqm_preset = OVIX_CQM_CUSTOM;

    char *buf = ovix_slurp_file(filename);
    if (!buf) {
        ovix_log(h, OVIX_LOG_ERROR, "can't open file '%s'\n", filename);
        return -1;
    }

    // Blank the comments so that their digits and list names are not read.
    for (char *p = buf; (p = strchr(p, '#'));)
        while (*p && *p != '\n')
            *p++ = ' ';

    ovix_param *param = &h->param;
    int b_error = 0;
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTRA4X4_LUMA", param->cqm_4iy, ovix_cqm_jvt4i, 16);
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTRA4X4_CHROMA", param->cqm_4ic, ovix_cqm_jvt4i, 16);
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTER4X4_LUMA", param->cqm_4py, ovix_cqm_jvt4p, 16);
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTER4X4_CHROMA", param->cqm_4pc, ovix_cqm_jvt4p, 16);
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTRA8X8_LUMA", param->cqm_8iy, ovix_cqm_jvt8i, 64);
    b_error |= ovix_cqm_parse_jmlist(h, buf, "INTER8X8_LUMA", param->cqm_8py, ovix_cqm_jvt8p, 64);

    ovix_free(buf);
    return b_error ? -1 : 0;
}
