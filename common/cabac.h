// The CABAC arithmetic coder: context states, bin coders, byte output with carry
// propagation, and the tables that the bit-cost estimates share with it.
#ifndef OVIX_COMMON_CABAC_H
#define OVIX_COMMON_CABAC_H

#include <cstddef>
#include <cstdint>

struct ovix_encoder;

#define OVIX_CABAC_CONTEXTS 460

// A state byte s keeps the most probable symbol in bit 6 and the probability state
// as 63 - s (MPS 0) or s - 64 (MPS 1); context initialisation and transitions keep
// it within 1 to 126.
struct ovix_cabac {
    int32_t i_low;  // the bits not yet output, 10 of them below the pending ones
    int32_t i_range;
    int32_t i_pending_bits;
    int32_t i_outstanding_bytes;  // 0xFF bytes held back until their carry is known

    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;

    // Cost (1/256 bit) and states form one 464-byte block that the size-mode users
    // copy with aligned 16-byte moves.
    alignas(16) int32_t i_bits_cost;
    uint8_t state[OVIX_CABAC_CONTEXTS];
};
static_assert(offsetof(ovix_cabac, i_bits_cost) % 16 == 0, "cost and states start a 16-byte block");
static_assert(offsetof(ovix_cabac, state) == offsetof(ovix_cabac, i_bits_cost) + 4,
              "states follow the cost directly");

// [s][(range >> 6) & 3]: the range of the least probable symbol.
extern const uint8_t ovix_cabac_range_lps[128][4];
// [s][bin]: the state after coding bin in state s.
extern const uint8_t ovix_cabac_transition[128][2];
// [range >> 3]: the doublings that bring the range back to 256 or more.
extern const uint8_t ovix_cabac_renorm_shift[64];
// [s][bin]: the cost of coding bin in state s, in 1/256 bit.
extern const uint16_t ovix_cabac_entropy[128][2];
// The (m, n) pairs of context initialisation, for I slices and by cabac_init_idc for
// P and B slices; (0, 0) where no pair exists.
extern const int8_t ovix_cabac_context_init_I[OVIX_CABAC_CONTEXTS][2];
extern const int8_t ovix_cabac_context_init_PB[3][OVIX_CABAC_CONTEXTS][2];

void ovix_cabac_context_init(ovix_cabac *cb, int i_slice_type, int i_qp, int i_init_idc);
void ovix_cabac_encode_init(ovix_cabac *cb, uint8_t *p_start, uint8_t *p_end);

// The portable decision coder, and the branch-free form that the encoder uses; both
// leave the same state and write the same bytes.
void ovix_cabac_encode_decision_c(ovix_cabac *cb, int i_ctx, int b);
void ovix_cabac_encode_decision_asm(ovix_cabac *cb, int i_ctx, int b);

void ovix_cabac_encode_bypass(ovix_cabac *cb, int b);
void ovix_cabac_encode_terminal(ovix_cabac *cb);
// Exp-Golomb code of the given order in bypass bins; its code word must fit in 31 bits.
void ovix_cabac_encode_ue_bypass(ovix_cabac *cb, int i_order, int i_value);
// Codes the terminating bin 1 and completes the last byte; its pad bit follows h->i_frame.
void ovix_cabac_encode_flush(const ovix_encoder *h, ovix_cabac *cb);

// Moves the top byte of at least 8 pending bits out, holding 0xFF bytes back until
// their carry is known; a byte that does not fit before the buffer's last byte is dropped.
void ovix_cabac_put_byte(ovix_cabac *cb);

#endif
