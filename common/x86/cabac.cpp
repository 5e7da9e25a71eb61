// The decision coder that the encoder uses. The MPS/LPS outcome is unpredictable, so
// the sub-interval is chosen with masks instead of a branch; it must leave the same
// state and write the same bytes as ovix_cabac_encode_decision_c.
#include "common/cabac.h"

void ovix_cabac_encode_decision_asm(ovix_cabac *cb, int i_ctx, int b) {
    int s = cb->state[i_ctx];
    int r_lps = ovix_cabac_range_lps[s][(cb->i_range >> 6) & 3];
    int r_mps = cb->i_range - r_lps;
    int lps = -(b ^ (s >> 6));  // all ones when b is the least probable symbol
    unsigned range = r_mps ^ ((r_mps ^ r_lps) & lps);
    int low = cb->i_low + (r_mps & lps);
    cb->state[i_ctx] = ovix_cabac_transition[s][b];

    // The range shifts as unsigned and the low as signed, so the compiler keeps both
    // shifts in general registers instead of pairing them into one vector shift.
    int shift = ovix_cabac_renorm_shift[range >> 3];
    cb->i_low = low << shift;
    cb->i_range = (int)(range << shift);
    cb->i_pending_bits += shift;
    if (cb->i_pending_bits >= 8)
        ovix_cabac_put_byte(cb);
}
