// Quantisation matrices: the flat and default scaling lists, the per-QP quantiser tables built from
// the lists of the picture parameter set, and the reader of the matrix text file.
//
// Every table of the encoder context is indexed by ovix_cqm_list and holds rows of n entries
// (16 for the 4x4 lists, 64 for the 8x8 ones), 16-byte aligned: dequant_mf 6 rows by QP % 6,
// unquant_mf, quant_mf and quant_bias 52 rows by QP. Lists with equal weights share their tables.
#ifndef OVIX_COMMON_CQM_H
#define OVIX_COMMON_CQM_H

#include <cstdint>

struct ovix_encoder;

// The default lists of the standard, row by row (all four are symmetric).
extern const uint8_t ovix_cqm_jvt4i[16];
extern const uint8_t ovix_cqm_jvt4p[16];
extern const uint8_t ovix_cqm_jvt8i[64];
extern const uint8_t ovix_cqm_jvt8p[64];
// The default list of each ovix_cqm_list entry.
extern const uint8_t *const ovix_cqm_jvt[6];
// Every weight 16; a 4x4 list uses the first 16 entries.
extern const uint8_t ovix_cqm_flat16[64];

// Builds the tables from h->pps->scaling_list. Returns 0, or -1 after an error message when an
// allocation fails or a multiplier overflows at a QP the configuration allows; ovix_cqm_delete
// releases whatever was built in either case.
int ovix_cqm_init(ovix_encoder *h);
// Releases every distinct table once.
void ovix_cqm_delete(ovix_encoder *h);

// Reads a matrix file into the six custom lists of h->param and makes the preset custom.
// Returns 0, or -1 after an error message.
int ovix_cqm_parse_file(ovix_encoder *h, const char *filename);
// Reads the list called name from the text buf into cqm (length weights); a missing list is flat,
// a list whose first weight is 0 takes the default list jvt. Returns 0, or -1 after an error message.
int ovix_cqm_parse_jmlist(ovix_encoder *h, const char *buf, const char *name, uint8_t *cqm,
                          const uint8_t *jvt, int length);

#endif
