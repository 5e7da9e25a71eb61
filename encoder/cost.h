// The cost vocabulary of mode decision, motion search, rate-distortion refinement and trellis
// quantisation: COST_MAX, the lambda tables by QP and the process-wide motion-vector cost tables.
#ifndef OVIX_ENCODER_COST_H
#define OVIX_ENCODER_COST_H

#include <cstdint>

#include "common/common.h"

// Cost of a candidate not tried or rejected; a real cost never reaches it.
constexpr int COST_MAX = 0x10000000;

// lambda of the SATD-domain costs, by QP.
constexpr int i_qp0_cost_table[QP_MAX + 1] = {
    1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// lambda2 of the rate-distortion costs, by QP.
constexpr int i_qp0_cost2_table[QP_MAX + 1] = {
    14,     18,     22,     28,     36,     45,      57,      72,     91,     115,    145,
    182,    230,    290,    365,    460,    580,     731,     921,    1161,   1462,   1843,
    2322,   2925,   3686,   4644,   5851,   7372,    9289,    11703,  14745,  18578,  23407,
    29491,  37156,  46814,  58982,  74313,  93628,   117964,  148626, 187257, 235929, 297252,
    374514, 471859, 594505, 749029, 943718, 1189010, 1498059, 1887436};

// The trellis lambda2 by inter (row 0) or intra (row 1) and QP: close to 0.85^2 * 2^(qp/3 + 6)
// (inter) and 0.65^2 * 2^(qp/3 + 6) (intra), but no one rounding of those gives every entry.
constexpr int32_t lambda2_tab[2][QP_MAX + 1] = {
    {46,      58,      73,      92,      117,     147,     185,     233,    294,    370,    466,
     587,     740,     932,     1174,    1480,    1864,    2349,    2959,   3728,   4697,   5918,
     7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,  47349,  59656,  75163,
     94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255, 601304, 757596, 954511,
     1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769},
    {27,     34,     43,      54,      68,      86,      108,     136,    172,    216,    273,
     343,    433,    545,     687,     865,     1090,    1374,    1731,   2180,   2747,   3461,
     4361,   5494,   6922,    8721,    10988,   13844,   17442,   21976,  27688,  34885,  43953,
     55377,  69771,  87906,   110755,  139543,  175813,  221511,  279087, 351627, 443023, 558174,
     703255, 886046, 1116348, 1406511, 1772093, 2232697, 2813022, 3544186}};

// Process-wide, shared by every encoder of the process and never freed (the tables that the
// analysis records and search jobs call p_cost_mv). ovix_cost_mv[qp] points at the centre of 32769
// entries (-16384..16384): lambda times the signed Exp-Golomb length of a vector component
// difference. ovix_cost_mv_fpel[qp][phase] points at the centre of 8193 entries, k from -4096 to
// 4095 filled with ovix_cost_mv[qp][4k + phase], for the exhaustive searches. Read an entry only
// after ovix_cost_mv_load succeeded for its QP on the reading thread.
extern int16_t *ovix_cost_mv[QP_MAX + 1];
extern int16_t *ovix_cost_mv_fpel[QP_MAX + 1][4];

// Builds the vector-cost table of i_qp (with i_lambda) once per process, the full-pel tables too
// when the configured search is exhaustive, and returns ovix_cost_mv[i_qp]. Safe from any number
// of threads at once. Null after "malloc failed" (a later call tries again).
int16_t *ovix_cost_mv_load(ovix_encoder *h, int i_qp, int i_lambda);

#endif
