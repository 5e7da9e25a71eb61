// The CABAC coder against an arithmetic decoder written from the standard's decoding
// process (9.3.1.2 and 9.3.3.2) and against the standard's tables in tests/data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/cabac.h"
#include "encoder/rdo.h"
#include "tests/data.h"

namespace {

// A record's bytes, to tell whether a call changed any of them.
template <class T>
std::vector<uint8_t> bytes_of(const T &v) {
    // The copy takes the whole object representation, padding included, and a pointer member
    // counts by its address. Data that a record merely points to is therefore outside the
    // comparison.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

using Rows = std::vector<std::vector<int>>;

// Each entry is a file name, a row count and a column count. Column 0 is the row index that
// read_table checks, so 5 columns mean an index and four LPS ranges, 3 an index and two next
// states, and 9 an index and four (m, n) pairs. Being a namespace-scope initialiser, the call
// belongs to static initialisation and not to a test.
const auto *const tables_needed = test_data::require(
    {{"cabac_rangetablps.txt", 64, 5}, {"cabac_transidx.txt", 64, 3}, {"cabac_context_init_mn.txt", 460, 9}});

// The index column stays in the rows handed back, which is why lookups elsewhere add 1 to a column
// number. The check is an EXPECT because gtest's ASSERT macros return from the function without a
// value and so need a void function.
Rows read_table(const char *name) {
    Rows rows = test_data::read_rows(name);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(rows[i][0], (int)i) << name << ": rows out of order";
    return rows;
}

// The standard's tables, read once: rangeTabLPS, transIdxLPS/MPS and the (m, n) pairs
// (column 1 + 2 * k holds m of the I table for k = 0, of cabac_init_idc k - 1 after).
struct StandardTables {
    Rows range_lps = read_table("cabac_rangetablps.txt");
    Rows trans = read_table("cabac_transidx.txt");
    Rows mn = read_table("cabac_context_init_mn.txt");
};
const StandardTables &standard() {
    // A function-local static is built on the first call, so the files are read while a test runs
    // and a row out of order is reported against that test. Later calls share the same object.
    static const StandardTables t;
    return t;
}

// A state byte folds the MPS and the probability state into 0..127: bytes 0..63 have MPS 0 and
// count down, bytes 64..127 have MPS 1 and count up. Bytes 61 and 66 both give probability state
// 2, while 63 and 64 are the two equiprobable states side by side.
int p_state_idx(int s) {
    return s < 64 ? 63 - s : s - 64;
}

// preCtxState of 9.3.1.1 for a slice, before and after its clipping.
int raw_ctx_state(int ctx, int i_slice_type, int qp, int idc) {
    int col = i_slice_type == SLICE_TYPE_I ? 1 : 3 + 2 * idc;
    const std::vector<int> &row = standard().mn[ctx];
    // The shift has to round towards minus infinity for negative products, as the standard's >>
    // does: -28 >> 4 is -2, where a division by 16 would give -1.
    return ((row[col] * qp) >> 4) + row[col + 1];
}
int ctx_state(int ctx, int i_slice_type, int qp, int idc) {
    // Clipping to 1..126 keeps the probability state at 62 or below: byte 1 maps to 63 - 1 = 62
    // and byte 126 to 126 - 64 = 62. State 63 is thus not reachable from initialisation.
    return std::min(126, std::max(1, raw_ctx_state(ctx, i_slice_type, qp, idc)));
}

// The arithmetic decoding engine of the standard (9.3.1.2, 9.3.3.2).
struct Decoder {
    const uint8_t *data;
    size_t bits;
    size_t pos = 0;  // bits read so far
    int range = 510;
    int offset = 0;
    int p_state[OVIX_CABAC_CONTEXTS];
    int val_mps[OVIX_CABAC_CONTEXTS];

    Decoder(const uint8_t *p, size_t size, int i_slice_type, int qp, int idc) : data(p), bits(size * 8) {
        for (int i = 0; i < OVIX_CABAC_CONTEXTS; i++) {
            int pre = ctx_state(i, i_slice_type, qp, idc);
            // The inverse of state_byte: pre 63 becomes state 0 with MPS 0, and pre 64 becomes
            // state 0 with MPS 1.
            p_state[i] = pre <= 63 ? 63 - pre : pre - 64;
            val_mps[i] = pre <= 63 ? 0 : 1;
        }
        // The offset register holds nine bits, as many as a range of 256..511 needs. From here on
        // each renormalisation shift or bypass bin reads one more bit.
        offset = read_bits(9);
    }
    // Reading past the end yields zeros instead of touching memory, while pos still advances. A
    // decoder that ran too far is therefore caught by the stop bit check in expect_decodes.
    int bit_at(size_t i) const { return i < bits ? data[i >> 3] >> (7 - (i & 7)) & 1 : 0; }
    int read_bits(int n) {
        int v = 0;
        while (n--)
            v = v << 1 | bit_at(pos++);
        return v;
    }
    void renorm() {
        // Range and offset double together until range has nine bits again. The smallest LPS
        // range, 6, takes six rounds: 12, 24, 48, 96, 192, 384.
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | read_bits(1);
        }
    }
    int decision(int ctx) {
        // References, so that the updates below land in the context arrays and carry over to the
        // next decision in the same context.
        int &ps = p_state[ctx];
        int &mps = val_mps[ctx];
        // With range in 256..511, range >> 6 is 4..7 and the mask turns it into a quarter index
        // 0..3. The 1 skips the index column: range 510 gives 7 & 3 = 3 and so column 4.
        int r_lps = standard().range_lps[ps][1 + ((range >> 6) & 3)];
        range -= r_lps;
        int bin;
        // The LPS interval lies at the top of the range. An offset at or above the reduced range
        // belongs to it, and is then made relative to the start of that interval.
        if (offset >= range) {
            bin = !mps;
            offset -= range;
            range = r_lps;
            if (ps == 0)
                mps = 1 - mps;
            // The state moves only after the test for state 0 above, because the MPS switches on
            // the state in which the LPS was decoded, not on the one that follows.
            ps = standard().trans[ps][1];
        } else {
            bin = mps;
            ps = standard().trans[ps][2];
        }
        renorm();
        return bin;
    }
    int bypass() {
        // Doubling the offset while range stays put equals halving the range, so each bypass bin
        // consumes exactly one bit and needs no renormalisation.
        offset = offset << 1 | read_bits(1);
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate() {
        // The terminating bin owns the top two values of the range. When it is 1 the function
        // returns without renormalising, so pos stays just behind the nine bits held in offset,
        // and expect_decodes finds the stop bit at pos - 1.
        range -= 2;
        if (offset >= range)
            return 1;
        renorm();
        return 0;
    }
    // The k-th order Exp-Golomb suffix of UEGk binarisation (9.3.2.3).
    int ue(int k) {
        // Every prefix 1 adds the size of the current group and doubles the next one; the 0 ends
        // the prefix and k suffix bits follow, highest first. For order 0 the bins 1 0 1 give v =
        // 1 and k = 1, then one suffix bit 1, so the value is 2.
        int v = 0;
        while (bypass()) {
            v += 1 << k;
            k++;
        }
        while (k--)
            v += bypass() << k;
        return v;
    }
    // Packs MPS and state back into the coder's byte layout, so that the decoder's final contexts
    // can be compared with the encoder's directly.
    int state_byte(int ctx) const { return val_mps[ctx] ? 64 + p_state[ctx] : 63 - p_state[ctx]; }
};

// The bins of the k-th order Exp-Golomb suffix, as 9.3.2.3 writes them.
std::vector<int> exp_golomb_bins(int k, int v) {
    std::vector<int> bins;
    while (v >= 1 << k) {
        bins.push_back(1);
        v -= 1 << k;
        k++;
    }
    bins.push_back(0);
    while (k--)
        bins.push_back(v >> k & 1);
    return bins;
}

using DecisionFn = void (*)(ovix_cabac *, int, int);

// The tests of the bare coder need an encoder only as the argument of the flush, so this one is
// not opened and has just its frame number set. For the same reason it is simply deleted, without
// the ovix_encoder_close that CabacWriterTest needs.
std::unique_ptr<ovix_encoder> make_encoder(int i_frame) {
    std::unique_ptr<ovix_encoder> h(new ovix_encoder());
    h->i_frame = i_frame;
    return h;
}

// The pad bit of each frame number, as an empty slice shows it.
int pad_bit(int i_frame) {
    // Asks the coder for its pad bit instead of repeating the rule here. With no bins coded, the
    // nine bits 1111 1110 1 end the slice, the ninth being the stop bit. Six zeros follow and the
    // lowest bit of the second byte is the pad, which gives 0xfe and then 0x80 or 0x81.
    uint8_t buf[8] = {};
    ovix_cabac cb = {};
    ovix_cabac_encode_init(&cb, buf, buf + sizeof(buf));
    ovix_cabac_encode_flush(make_encoder(i_frame).get(), &cb);
    EXPECT_EQ(cb.p - buf, 2);
    EXPECT_EQ(buf[0], 0xfe);
    EXPECT_EQ(buf[1] & 0xfe, 0x80);
    return buf[1] & 1;
}

// The two coders write to different buffers, so positions are compared as distances from each
// one's p_start. The cost field is left out, and the bytes written have to be compared by the
// caller.
void expect_same_coder(const ovix_cabac &a, const ovix_cabac &b, const char *what) {
    EXPECT_EQ(a.i_low, b.i_low) << what;
    EXPECT_EQ(a.i_range, b.i_range) << what;
    EXPECT_EQ(a.i_pending_bits, b.i_pending_bits) << what;
    EXPECT_EQ(a.i_outstanding_bytes, b.i_outstanding_bytes) << what;
    EXPECT_EQ(a.p - a.p_start, b.p - b.p_start) << what;
    EXPECT_EQ(a.p_end - a.p_start, b.p_end - b.p_start) << what;
    EXPECT_EQ(0, memcmp(a.state, b.state, sizeof(a.state))) << what;
}

TEST(CabacRecord, CostAndStatesFormOneAlignedBlock) {
    EXPECT_GE(alignof(ovix_cabac), 16u);
    EXPECT_EQ(offsetof(ovix_cabac, i_bits_cost) % 16, 0u);
    // The cost takes 4 bytes and the 460 states follow without a gap, 464 bytes in all. That is 29
    // * 16, so the block divides into whole 16-byte units from an aligned start.
    EXPECT_EQ(offsetof(ovix_cabac, state), offsetof(ovix_cabac, i_bits_cost) + 4);
    EXPECT_LE(offsetof(ovix_cabac, i_bits_cost) + 464, sizeof(ovix_cabac));
    // The coder embedded in the encoder keeps the alignment only if its offset is a multiple of 16
    // as well.
    EXPECT_EQ(offsetof(ovix_encoder, cabac) % 16, 0u);
}

TEST(CabacTables, RangesAndTransitionsAreTheStandards) {
    const StandardTables &t = standard();
    // All 128 bytes are checked, including 0 and 127, whose probability state 63 context
    // initialisation does not produce.
    for (int s = 0; s < 128; s++) {
        int ps = p_state_idx(s);
        int mps = s >> 6;
        for (int q = 0; q < 4; q++)
            EXPECT_EQ(ovix_cabac_range_lps[s][q], t.range_lps[ps][1 + q]) << s << " " << q;
        for (int b = 0; b < 2; b++) {
            int next_ps = b == mps ? t.trans[ps][2] : t.trans[ps][1];
            // Only an LPS in probability state 0 changes the MPS. For s = 63 and b = 1 the state
            // is 0 and the MPS 0, so next_mps becomes 1 and the expected byte is 64 plus the next
            // state.
            int next_mps = b != mps && ps == 0 ? 1 - mps : mps;
            EXPECT_EQ(ovix_cabac_transition[s][b], next_mps ? 64 + next_ps : 63 - next_ps) << s << " " << b;
        }
    }
    // The two crossings between the halves of the byte range are also written as plain numbers,
    // which do not depend on the data files.
    EXPECT_EQ(ovix_cabac_transition[63][1], 64);
    EXPECT_EQ(ovix_cabac_transition[64][0], 63);
}

TEST(CabacTables, RenormShiftBringsEveryRangeToNineBits) {
    // The smallest range a decision leaves is the LPS range 6 of probability state 62.
    for (int r = 6; r < 512; r++) {
        int shifted = r << ovix_cabac_renorm_shift[r >> 3];
        EXPECT_GE(shifted, 256) << r;
        EXPECT_LT(shifted, 512) << r;
    }
}

TEST(CabacTables, EntropyIsMinusLog2OfTheStateProbability) {
    // The model's LPS probability falls geometrically from 0.5 in state 0 to 0.01875 in state 63,
    // so alpha is the 63rd root of their ratio.
    const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63);
    for (int s = 0; s < 128; s++) {
        double p_lps = 0.5 * std::pow(alpha, p_state_idx(s));
        for (int b = 0; b < 2; b++) {
            double p = b == s >> 6 ? 1 - p_lps : p_lps;
            // Costs are in 1/256 bit: a probability of one half costs 256.
            double cost = -256 * std::log2(p);
            // These two entries are the same case mirrored, the LPS of probability state 2. The
            // formula gives about 294.497 there and the table holds 295, which is 0.503 away and
            // just outside the half-unit tolerance of the other entries, so the value is pinned
            // exactly.
            if ((s == 61 && b == 1) || (s == 66 && b == 0))
                EXPECT_EQ(ovix_cabac_entropy[s][b], 295) << s << " " << b << " " << cost;
            else
                EXPECT_LE(std::fabs(ovix_cabac_entropy[s][b] - cost), 0.5 + 1e-9) << s << " " << b;
        }
    }
    // Fixed values that do not pass through the floating-point formula. They also show the
    // symmetry of the layout: the row of s is the row of 127 - s with its two costs swapped, as in
    // 62 (238, 275) and 65 (275, 238).
    const int samples[][3] = {{0, 7, 1469},   {1, 7, 1449},   {62, 238, 275}, {63, 256, 256},
                              {64, 256, 256}, {65, 275, 238}, {127, 1469, 7}};
    for (const auto &row : samples) {
        EXPECT_EQ(ovix_cabac_entropy[row[0]][0], row[1]) << row[0];
        EXPECT_EQ(ovix_cabac_entropy[row[0]][1], row[2]) << row[0];
    }
}

TEST(CabacTables, ContextInitPairsAreTheFilesPairs) {
    for (int i = 0; i < OVIX_CABAC_CONTEXTS; i++) {
        const std::vector<int> &row = standard().mn[i];
        EXPECT_EQ(ovix_cabac_context_init_I[i][0], row[1]) << i;
        EXPECT_EQ(ovix_cabac_context_init_I[i][1], row[2]) << i;
        for (int idc = 0; idc < 3; idc++) {
            EXPECT_EQ(ovix_cabac_context_init_PB[idc][i][0], row[3 + 2 * idc]) << i << " idc " << idc;
            EXPECT_EQ(ovix_cabac_context_init_PB[idc][i][1], row[4 + 2 * idc]) << i << " idc " << idc;
        }
    }
}

TEST(CabacContextInit, StatesFollowThePairsOfTheSlice) {
    const int types[] = {SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_I};
    const int qps[] = {0, 1, 12, 26, 37, 51};
    bool clipped_low = false, clipped_high = false;
    for (int type : types) {
        for (int idc = 0; idc < 3; idc++) {
            for (int qp : qps) {
                ovix_cabac cb;
                // A known fill makes a stray write visible when the bytes ahead of the states are
                // compared with the earlier copy.
                memset(&cb, 0xa5, sizeof(cb));
                ovix_cabac before = cb;
                ovix_cabac_context_init(&cb, type, qp, idc);
                for (int i = 0; i < OVIX_CABAC_CONTEXTS; i++) {
                    int raw = raw_ctx_state(i, type, qp, idc);
                    // Gathered over every case, so that the final check can tell that the chosen
                    // QPs really need both bounds. Without such cases a missing clip would go
                    // unnoticed.
                    clipped_low |= raw < 1;
                    clipped_high |= raw > 126;
                    ASSERT_EQ(cb.state[i], ctx_state(i, type, qp, idc))
                        << "type " << type << " idc " << idc << " qp " << qp << " ctx " << i;
                }
                // The placeholder pairs (0, 0) give state 1.
                EXPECT_EQ(cb.state[276], 1);
                if (type == SLICE_TYPE_I) {
                    EXPECT_EQ(cb.state[11], 1);
                }
                EXPECT_EQ(0, memcmp(&cb, &before, offsetof(ovix_cabac, state))) << "only the states change";
            }
        }
    }
    EXPECT_TRUE(clipped_low && clipped_high) << "the cases reach both clipping bounds";
}

TEST(CabacEncodeInit, StartsTheCoderAndKeepsStatesAndCost) {
    uint8_t buf[16];
    ovix_cabac cb;
    memset(&cb, 0x5a, sizeof(cb));
    ovix_cabac_encode_init(&cb, buf, buf + 16);
    EXPECT_EQ(cb.i_low, 0);
    EXPECT_EQ(cb.i_range, 510);
    // A byte leaves when the count would pass 7. Starting from -1 the first byte therefore waits
    // for nine shifts, and the later ones for eight.
    EXPECT_EQ(cb.i_pending_bits, -1);
    EXPECT_EQ(cb.i_outstanding_bytes, 0);
    EXPECT_EQ(cb.p_start, buf);
    EXPECT_EQ(cb.p, buf);
    EXPECT_EQ(cb.p_end, buf + 16);
    // Four fill bytes read as one int: starting the coder must not clear the cost that has been
    // counted so far.
    EXPECT_EQ(cb.i_bits_cost, 0x5a5a5a5a);
    for (uint8_t s : cb.state)
        ASSERT_EQ(s, 0x5a);
}

// One step of each decision coder from the same arbitrary coder state, for every state
// byte, range and bin.
TEST(CabacDecision, BothCodersAgreeOnEveryStateRangeAndBin) {
    // The fixed seed makes a failing combination come back on every run.
    std::mt19937 rng(7);
    const DecisionFn coders[] = {ovix_cabac_encode_decision_c, ovix_cabac_encode_decision_asm};
    // Bytes 1..126 are those that context initialisation gives, and with 255 ranges and two bins
    // the loops make 64260 single steps.
    for (int s = 1; s <= 126; s++) {
        for (int range = 256; range <= 510; range++) {
            for (int b = 0; b < 2; b++) {
                int pending = (int)(rng() % 9) - 1;
                int outstanding = (int)(rng() % 3);
                // Bit pending + 10 of low is the carry. The bound is one and a half times that
                // bit, so about a third of the draws have a carry waiting. With pending 7 the
                // bound is 196608 and the carry is bit 17.
                int low = (int)(rng() % ((3u << (pending + 10)) / 2));
                int ctx = (int)(rng() % OVIX_CABAC_CONTEXTS);
                uint8_t buf[2][16];
                ovix_cabac cb[2];
                for (int k = 0; k < 2; k++) {
                    // The bytes before p are part of the test, since a carry raises the last of
                    // them, here from 0x40 to 0x41. Starting at offset 4 leaves three more in
                    // front that must stay as they are, and room behind for the held-back bytes
                    // and the new one.
                    memset(buf[k], 0x40, sizeof(buf[k]));
                    ovix_cabac_encode_init(&cb[k], buf[k], buf[k] + sizeof(buf[k]));
                    memset(cb[k].state, 0, sizeof(cb[k].state));
                    cb[k].p = buf[k] + 4;
                    // The fields are set after the init call, which would otherwise reset them.
                    cb[k].i_low = low;
                    cb[k].i_range = range;
                    cb[k].i_pending_bits = pending;
                    cb[k].i_outstanding_bytes = outstanding;
                    cb[k].state[ctx] = (uint8_t)s;
                    coders[k](&cb[k], ctx, b);
                }
                // The C coder's state is checked against the table and the asm coder against the C
                // coder, so both are tied to the table.
                EXPECT_EQ(cb[0].state[ctx], ovix_cabac_transition[s][b]);
                expect_same_coder(cb[0], cb[1], "one step");
                ASSERT_EQ(0, memcmp(buf[0], buf[1], sizeof(buf[0])))
                    << "s " << s << " range " << range << " bin " << b;
            }
        }
    }
}

TEST(CabacDecision, LpsInProbabilityStateZeroSwitchesTheMps) {
    for (DecisionFn coder : {ovix_cabac_encode_decision_c, ovix_cabac_encode_decision_asm}) {
        uint8_t buf[16];
        ovix_cabac cb;
        ovix_cabac_encode_init(&cb, buf, buf + sizeof(buf));
        // Byte 63 is probability state 0 with MPS 0, so bin 1 is the LPS and moves it to 64. There
        // the MPS is 1, which makes bin 0 the LPS and leads back to 63.
        cb.state[5] = 63;
        coder(&cb, 5, 1);
        EXPECT_EQ(cb.state[5], 64);
        coder(&cb, 5, 0);
        EXPECT_EQ(cb.state[5], 63);
    }
}

// A random stream of bins of every kind, coded by both decision coders in lockstep
// and decoded by the standard's decoder.
struct Op {
    enum Kind { DECISION, BYPASS, TERMINAL, UE } kind;
    int a;  // context, or order
    int b;  // bin, or value
};

// Only decisions differ between the two coders, the other three kinds share one function. The
// terminal here is the bin 0 that lets the slice go on; the closing 1 comes from the flush.
void code_op(ovix_cabac *cb, const Op &op, DecisionFn decision) {
    if (op.kind == Op::DECISION)
        decision(cb, op.a, op.b);
    else if (op.kind == Op::BYPASS)
        ovix_cabac_encode_bypass(cb, op.b);
    else if (op.kind == Op::TERMINAL)
        ovix_cabac_encode_terminal(cb);
    else
        ovix_cabac_encode_ue_bypass(cb, op.a, op.b);
}

struct Stream {
    int i_slice_type, qp, idc, i_frame;
    std::vector<Op> ops;
};

// Draws a mix of about 70% decisions, 15% bypass bins, 5% terminals and 10% Exp-Golomb values. A
// decision takes the MPS with probability follow_mps and a random bin otherwise, so 0.0 still
// meets the MPS half the time. Values near 1 drive the contexts into their most skewed states.
Stream random_stream(std::mt19937 &rng, int n_ops, double follow_mps) {
    Stream st;
    st.i_slice_type = (int)(rng() % 3);
    st.qp = (int)(rng() % 52);
    st.idc = (int)(rng() % 3);
    st.i_frame = (int)(rng() % 64);
    std::uniform_real_distribution<double> unit(0, 1);
    // The coder's states decide which bin is the MPS; a model tracks them.
    std::vector<int> state(OVIX_CABAC_CONTEXTS);
    for (int i = 0; i < OVIX_CABAC_CONTEXTS; i++)
        state[i] = ctx_state(i, st.i_slice_type, st.qp, st.idc);
    for (int k = 0; k < n_ops; k++) {
        int pick = (int)(rng() % 100);
        if (pick < 70) {
            int ctx = (int)(rng() % OVIX_CABAC_CONTEXTS);
            int bin = unit(rng) < follow_mps ? state[ctx] >> 6 : (int)(rng() & 1);
            // The model must step exactly as the coder will, or later bins would no longer follow
            // the MPS. It uses the coder's own transition table, which the table tests compare
            // with the standard's.
            state[ctx] = ovix_cabac_transition[state[ctx]][bin];
            st.ops.push_back({Op::DECISION, ctx, bin});
        } else if (pick < 85) {
            st.ops.push_back({Op::BYPASS, 0, (int)(rng() & 1)});
        } else if (pick < 90) {
            st.ops.push_back({Op::TERMINAL, 0, 0});
        } else {
            // Orders 0 and 3 appear twice and so are drawn twice as often.
            static const int orders[] = {0, 0, 1, 2, 3, 3, 5, 9};
            int order = orders[rng() % 8];
            int value;
            // The mask picks a random bit length first, so small values are as likely as large
            // ones. Values that need more than 31 bins are drawn again: for order 0 a prefix of 15
            // ones is the longest allowed, which makes 65534 the largest value.
            do {
                unsigned mask = (1u << (rng() % 31)) - 1;
                value = (int)(rng() & mask);
            } while (exp_golomb_bins(order, value).size() > 31);
            st.ops.push_back({Op::UE, order, value});
        }
    }
    return st;
}

struct Coded {
    std::vector<uint8_t> bytes;
    // Only the context states may be read once code_stream has returned, since the pointers in
    // this copy refer to buffers that belonged to that call.
    ovix_cabac final_state;
    int carries = 0;    // bytes already written that a later carry raised
    int held_back = 0;  // runs of 0xFF bytes that had to wait for their carry
};

// Codes the stream with both decision coders in lockstep, comparing them after every bin.
Coded code_stream(const Stream &st, size_t capacity) {
    // The capacity must hold the whole code, because the coder drops what does not fit and the
    // decoder would then fail for the wrong reason.
    std::vector<uint8_t> buf[2] = {std::vector<uint8_t>(capacity), std::vector<uint8_t>(capacity)};
    ovix_cabac cb[2];
    const DecisionFn coders[] = {ovix_cabac_encode_decision_c, ovix_cabac_encode_decision_asm};
    Coded out;
    for (int k = 0; k < 2; k++) {
        ovix_cabac_context_init(&cb[k], st.i_slice_type, st.qp, st.idc);
        ovix_cabac_encode_init(&cb[k], buf[k].data(), buf[k].data() + capacity);
    }
    for (const Op &op : st.ops) {
        // The last byte, the position and the held-back count are noted before the operation.
        // Comparing them afterwards shows whether a carry reached a byte already in the buffer.
        uint8_t last = cb[0].p > cb[0].p_start ? cb[0].p[-1] : 0;
        ptrdiff_t written = cb[0].p - cb[0].p_start;
        int outstanding = cb[0].i_outstanding_bytes;
        for (int k = 0; k < 2; k++)
            code_op(&cb[k], op, coders[k]);
        // Looking at this one byte is enough: 0xFF bytes are held back and not written, so a carry
        // stops at the last byte in the buffer. An operation counts at most once, even if it puts
        // out several bytes.
        if (written > 0 && cb[0].p_start[written - 1] != last)
            out.carries++;
        if (outstanding > 0 && cb[0].i_outstanding_bytes == 0)
            out.held_back++;
        if (op.kind == Op::DECISION) {
            expect_same_coder(cb[0], cb[1], "decision coders after a bin");
            // An ASSERT cannot be used in a function that returns a value. The early return leaves
            // bytes empty, so callers test HasFailure before they decode.
            if (::testing::Test::HasFailure())
                return out;
        }
        // Rules that hold between any two operations: the range is renormalised to nine bits, and
        // fewer than eight bits wait below a full byte.
        EXPECT_GE(cb[0].i_range, 256);
        EXPECT_LE(cb[0].i_range, 510);
        EXPECT_GE(cb[0].i_pending_bits, -1);
        EXPECT_LE(cb[0].i_pending_bits, 7);
    }
    std::unique_ptr<ovix_encoder> h = make_encoder(st.i_frame);
    for (int k = 0; k < 2; k++)
        ovix_cabac_encode_flush(h.get(), &cb[k]);
    // The whole buffers are compared, so a byte written behind the end of either code would show
    // as well.
    EXPECT_TRUE(buf[0] == buf[1]) << "both coders write the same bytes";
    out.bytes.assign(cb[0].p_start, cb[0].p);
    out.final_state = cb[0];
    return out;
}

// Decodes a whole coded stream and checks every bin, the end of the code, the stop
// bit and the pad bits of the last byte.
void expect_decodes(const Stream &st, const Coded &coded, int pad) {
    Decoder d(coded.bytes.data(), coded.bytes.size(), st.i_slice_type, st.qp, st.idc);
    for (size_t k = 0; k < st.ops.size(); k++) {
        const Op &op = st.ops[k];
        switch (op.kind) {
            case Op::DECISION:
                ASSERT_EQ(d.decision(op.a), op.b) << "bin " << k << " ctx " << op.a;
                break;
            case Op::BYPASS:
                ASSERT_EQ(d.bypass(), op.b) << "bin " << k;
                break;
            case Op::TERMINAL:
                ASSERT_EQ(d.terminate(), 0) << "bin " << k;
                break;
            case Op::UE:
                ASSERT_EQ(d.ue(op.a), op.b) << "bin " << k << " order " << op.a;
                break;
        }
    }
    // This is the terminating bin that the flush codes after the last operation.
    ASSERT_EQ(d.terminate(), 1) << "end of slice";
    ASSERT_GT(d.pos, 0u);
    size_t stop = d.pos - 1;  // the last bit read is the stop bit
    size_t n_bits = coded.bytes.size() * 8;
    // Neither a missing nor a surplus byte passes. In an empty slice nine bits are read, so the
    // stop bit is bit 8 and lies in the second of two bytes.
    ASSERT_EQ(stop / 8, coded.bytes.size() - 1) << "the stop bit lies in the last byte";
    EXPECT_EQ(d.bit_at(stop), 1) << "stop bit";
    // The zeros run up to, but not including, the last bit, which is the pad. For the empty slice
    // these are bits 9..14, with the pad at 15.
    for (size_t i = stop + 1; i + 1 < n_bits; i++)
        EXPECT_EQ(d.bit_at(i), 0) << "padding bit " << i - stop;
    // A stop bit in the lowest position leaves no room for a pad, and there is nothing to check.
    if (stop + 1 < n_bits) {
        EXPECT_EQ(d.bit_at(n_bits - 1), pad) << "pad bit of frame " << st.i_frame;
    }
    // Equal bins do not prove equal contexts, since a wrong state may not have mattered yet. The
    // adapted states are therefore compared as well.
    for (int i = 0; i < OVIX_CABAC_CONTEXTS; i++)
        ASSERT_EQ(d.state_byte(i), coded.final_state.state[i]) << "ctx " << i;
}

TEST(CabacRoundTrip, RandomStreamsDecodeWithTheStandardsDecoder) {
    int pads[64];
    // Measured once up front, because each call codes a slice of its own; random_stream draws its
    // frame numbers from the same 64.
    for (int f = 0; f < 64; f++)
        pads[f] = pad_bit(f);
    std::mt19937 rng(2024);
    int carries = 0, held_back = 0;
    const double follow[] = {0.0, 0.5, 0.9, 0.99};
    for (int run = 0; run < 24; run++) {
        // The first 8 runs have 0 to 39 operations and reach the end while the coder has hardly
        // started. The others have 4000 to 7999, long enough for carries and runs of 0xFF.
        int n_ops = run < 8 ? (int)(rng() % 40) : 4000 + (int)(rng() % 4000);
        Stream st = random_stream(rng, n_ops, follow[run % 4]);
        // 65536 bytes are plenty: an operation codes at most 31 bits, so 7999 of them stay below
        // 31000 bytes.
        Coded coded = code_stream(st, 1 << 16);
        ASSERT_FALSE(HasFailure()) << "run " << run;
        expect_decodes(st, coded, pads[st.i_frame]);
        ASSERT_FALSE(HasFailure()) << "run " << run;
        carries += coded.carries;
        held_back += coded.held_back;
    }
    EXPECT_GT(carries, 0) << "the streams exercise carries into written bytes";
    EXPECT_GT(held_back, 0) << "the streams exercise held-back 0xFF bytes";
}

TEST(CabacRoundTrip, SelfTestDecisionStreamAgrees) {
    std::mt19937 rng(99);
    Stream st{SLICE_TYPE_P, 26, 0, 0, {}};
    // Each random byte is one decision: the upper seven bits choose a context from 0..127 and the
    // lowest bit is the bin, so 181 means context 90 and bin 1. A decision shifts by at most 6
    // bits, so 4096 of them need about 3072 bytes and fit the capacity.
    for (int k = 0; k < 4096; k++) {
        uint8_t byte = (uint8_t)rng();
        st.ops.push_back({Op::DECISION, byte >> 1, byte & 1});
    }
    Coded coded = code_stream(st, 4096);
    ASSERT_FALSE(HasFailure());
    expect_decodes(st, coded, pad_bit(0));
}

TEST(CabacFlush, EmptySliceWritesFE80OrFE81ByFrame) {
    int seen[2] = {0, 0};
    for (int f = 0; f < 64; f++) {
        int pad = pad_bit(f);
        EXPECT_EQ(pad, pad_bit(f + 32)) << "the pad pattern repeats every 32 frames";
        seen[pad]++;
    }
    // Both values must turn up, otherwise the comparison would also hold for a constant pad.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

// Ends the code at every bit position of a byte, with both pad bits: a stop bit in the
// lowest position must survive a pad bit of 0.
TEST(CabacFlush, StopBitAndPadAtEveryPosition) {
    int frame_of_pad[2] = {-1, -1};
    // Finds a frame number for either pad value from the coder's own behaviour. The last match
    // wins, and which frame it is does not matter.
    for (int f = 0; f < 32; f++)
        frame_of_pad[pad_bit(f)] = f;
    ASSERT_TRUE(frame_of_pad[0] >= 0 && frame_of_pad[1] >= 0);
    std::mt19937 rng(5);
    // A bypass bin lengthens the code by exactly one bit, so 0..24 bins move the stop bit through
    // the eight positions three times. With 0 bins it is the top bit of the second byte; with 7 it
    // is the lowest, where no pad follows.
    for (int n_bins = 0; n_bins <= 24; n_bins++) {
        for (int pad = 0; pad < 2; pad++) {
            Stream st{SLICE_TYPE_I, 30, 0, frame_of_pad[pad], {}};
            for (int k = 0; k < n_bins; k++)
                st.ops.push_back({Op::BYPASS, 0, (int)(rng() & 1)});
            Coded coded = code_stream(st, 64);
            expect_decodes(st, coded, pad);
            ASSERT_FALSE(HasFailure()) << n_bins << " bins, pad " << pad;
        }
    }
}

TEST(CabacUeBypass, CodesTheStandardsExpGolombBins) {
    // Worked by hand to check the helper before the coder is measured against it. Value 5 with
    // order 3 is below 8, so it has no prefix ones: a 0 and then 101.
    const struct {
        int order, value;
        std::vector<int> bins;
    } examples[] = {
        {0, 0, {0}}, {0, 1, {1, 0, 0}}, {0, 2, {1, 0, 1}}, {0, 3, {1, 1, 0, 0, 0}}, {3, 5, {0, 1, 0, 1}}};
    for (const auto &ex : examples)
        EXPECT_EQ(exp_golomb_bins(ex.order, ex.value), ex.bins) << ex.order << " " << ex.value;

    std::unique_ptr<ovix_encoder> h = make_encoder(0);
    std::mt19937 rng(11);
    for (int order = 0; order <= 12; order++) {
        for (int trial = 0; trial < 200; trial++) {
            unsigned mask = (1u << (rng() % 31)) - 1;
            // The first 16 trials take the values 0..15 in turn, so the short codes are certain to
            // be covered; the rest are random lengths.
            int value = trial < 16 ? trial : (int)(rng() & mask);
            std::vector<int> bins = exp_golomb_bins(order, value);
            if (bins.size() > 31)
                continue;
            uint8_t buf[2][64] = {};
            ovix_cabac cb[2] = {};
            for (int k = 0; k < 2; k++) {
                ovix_cabac_encode_init(&cb[k], buf[k], buf[k] + 64);
                // 0 to 12 leading bins put the value at different distances from the next byte
                // boundary. Both coders get the same ones, so any difference comes from the value
                // itself.
                for (int j = 0; j < trial % 13; j++)
                    ovix_cabac_encode_bypass(&cb[k], j & 1);
            }
            // The first coder takes the value in one call, the second its bins one at a time; the
            // arithmetic code must not depend on that.
            ovix_cabac_encode_ue_bypass(&cb[0], order, value);
            for (int bin : bins)
                ovix_cabac_encode_bypass(&cb[1], bin);
            // A byte may leave at another bin, its carry arriving later: the code is
            // the same, so compare the flushed slices.
            EXPECT_EQ(cb[0].i_range, cb[1].i_range);
            EXPECT_EQ(cb[0].i_pending_bits, cb[1].i_pending_bits);
            for (int k = 0; k < 2; k++)
                ovix_cabac_encode_flush(h.get(), &cb[k]);
            EXPECT_EQ(cb[0].p - buf[0], cb[1].p - buf[1]);
            ASSERT_EQ(0, memcmp(buf[0], buf[1], 64)) << order << " " << value;
        }
    }
}

// Byte output from a constructed coder: a bypass 0 with 7 pending bits puts out the byte
// `out` (a carry in bit 8) with nothing left below it.
TEST(CabacByteOutput, HeldBackBytesTakeTheCarry) {
    // The cases cover a carry with and without held-back bytes, no carry, a zero byte, and a new
    // 0xFF that has to be held back itself. In that one nothing is written and the count goes from
    // 2 to 3.
    const struct {
        bool at_start;
        int outstanding;
        int out;
        std::vector<uint8_t> expect;  // the bytes from the one before p on
        int outstanding_after;
    } cases[] = {
        {false, 2, 0x1ab, {0x13, 0x00, 0x00, 0xab}, 0},
        {false, 2, 0x0ab, {0x12, 0xff, 0xff, 0xab}, 0},
        {false, 0, 0x1ab, {0x13, 0xab}, 0},
        {false, 0, 0x000, {0x12, 0x00}, 0},
        {false, 2, 0x0ff, {0x12}, 3},
        // A carry at the buffer's start cannot come from a real interval; it must still
        // leave the byte before the buffer alone.
        {true, 1, 0x1ab, {0x12, 0x00, 0xab}, 0},
    };
    for (const auto &c : cases) {
        uint8_t buf[16];
        memset(buf, 0x77, sizeof(buf));
        // This is the byte a carry raises, from 0x12 to 0x13. In the at_start case the buffer
        // begins one byte later, so the same byte lies outside and must keep its value.
        buf[3] = 0x12;
        ovix_cabac cb;
        ovix_cabac_encode_init(&cb, c.at_start ? buf + 4 : buf, buf + sizeof(buf));
        cb.p = buf + 4;
        cb.i_outstanding_bytes = c.outstanding;
        cb.i_pending_bits = 7;
        // The bypass 0 doubles low, which puts `out` at bit 10, and the count reaches 8, so the
        // byte leaves with nothing below it. For 0x1ab with two bytes held back, the carry makes
        // 0x12 into 0x13 and both 0xFF into 0x00, and then 0xab follows.
        cb.i_low = c.out << 9;
        ovix_cabac_encode_bypass(&cb, 0);
        EXPECT_EQ(cb.i_low, 0);
        EXPECT_EQ(cb.i_pending_bits, 0);
        EXPECT_EQ(cb.i_outstanding_bytes, c.outstanding_after) << std::hex << c.out;
        // Counted from the byte before the old p, so the length includes the byte that took the
        // carry as well as the new ones.
        EXPECT_EQ(cb.p - (buf + 3), (ptrdiff_t)c.expect.size()) << std::hex << c.out;
        EXPECT_EQ(std::vector<uint8_t>(buf + 3, buf + 3 + c.expect.size()), c.expect) << std::hex << c.out;
        for (uint8_t *q = cb.p; q < buf + sizeof(buf); q++)
            EXPECT_EQ(*q, 0x77) << "nothing beyond p";
    }
}

// Every buffer size up to past the whole slice: the coder writes a prefix of the full
// output, never the buffer's last byte, nothing before or after the buffer.
TEST(CabacByteOutput, BufferEndDropsBytes) {
    std::mt19937 rng(3);
    Stream st = random_stream(rng, 600, 0.9);
    // The reference is coded into 16384 bytes, well above what 600 operations of at most 31 bits
    // can fill.
    Coded full = code_stream(st, 1 << 14);
    ASSERT_FALSE(HasFailure());
    const size_t n_full = full.bytes.size();
    ASSERT_GT(n_full, 20u);
    std::unique_ptr<ovix_encoder> h = make_encoder(st.i_frame);
    // Size 1 is the tightest case: as the last byte stays free, nothing at all may be written. The
    // three sizes above the full length show that extra room changes nothing.
    for (size_t n = 1; n <= n_full + 3; n++) {
        // One guard byte before the buffer; the allocation ends at p_end.
        std::unique_ptr<uint8_t[]> mem(new uint8_t[n + 1]);
        memset(mem.get(), 0xa5, n + 1);
        uint8_t *start = mem.get() + 1;
        ovix_cabac cb;
        ovix_cabac_context_init(&cb, st.i_slice_type, st.qp, st.idc);
        ovix_cabac_encode_init(&cb, start, start + n);
        // The operations go on after the buffer is full. The coder must keep taking bins without
        // an error and without moving past the end.
        for (const Op &op : st.ops)
            code_op(&cb, op, ovix_cabac_encode_decision_asm);
        ovix_cabac_encode_flush(h.get(), &cb);
        size_t written = (size_t)(cb.p - start);
        EXPECT_EQ(mem[0], 0xa5) << "byte before the buffer, size " << n;
        EXPECT_EQ(start[n - 1], 0xa5) << "last byte of the buffer, size " << n;
        ASSERT_LE(written, n - 1) << n;
        // The full slice needs one byte more than its length, because the last byte of the buffer
        // stays unused.
        if (n > n_full) {
            EXPECT_EQ(written, n_full) << "size " << n;
        }
        // Only the last byte written may miss a carry that a dropped byte brought.
        if (written > 1) {
            // With 5 bytes of room at most 4 are written, and the first 3 of them must equal the
            // full output.
            EXPECT_EQ(0, memcmp(start, full.bytes.data(), written - 1)) << "size " << n;
        }
        for (size_t i = written; i < n; i++)
            ASSERT_EQ(start[i], 0xa5) << "size " << n << " byte " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The macroblock writer.

// Random macroblocks of every type over random neighbours, coded from one coder state: the size
// mode must cost, to the 1/256 bit, what the counted write mode codes bin by bin, and leave the same
// context states; the write mode's statistics must count every bit it writes.
class CabacWriterTest : public testing::Test {
protected:
    ovix_encoder *h = nullptr;
    // gtest builds a new fixture for each test, so every TEST_F starts from this seed whatever ran
    // before it.
    std::mt19937 rng{77};

    void SetUp() override {
        ovix_param p;
        ovix_param_default(&p);
        // 64x48 is 4 by 3 macroblocks. random_mb stays in columns 1 and 2 of row 1, so the left
        // and top entries it fills exist in the per-macroblock arrays.
        p.i_width = 64;
        p.i_height = 48;
        p.i_threads = 1;
        p.b_cabac = 1;
        p.analyse.b_transform_8x8 = 1;
        p.analyse.inter = OVIX_ANALYSE_P4X4;
        p.rc.i_rc_method = OVIX_RC_CQP;
        p.i_log_level = OVIX_LOG_ERROR;
        h = ovix_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        // The tests call the macroblock writers without encoding a frame, so what a slice would
        // have set up is filled in by hand before ovix_macroblock_slice_init runs.
        h->sh.sps = h->sps;
        h->sh.pps = h->pps;
        h->sh.i_type = SLICE_TYPE_I;
        ovix_macroblock_slice_init(h);
    }
    void TearDown() override {
        // gtest runs TearDown even when an ASSERT in SetUp failed, and h is still null then.
        if (h)
            ovix_encoder_close(h);
    }
    // Gives 0..n - 1 for n of at least 1. Each call uses up one draw even when n is 1, so adding
    // or moving a call changes all the random data that follows it.
    int rnd(int n) { return (int)(rng() % (uint32_t)n); }

    // Mostly small levels, now and then one past every prefix and suffix length.
    void random_block(int16_t *l, int n) {
        // Between one eighth and all of the levels are nonzero, one density per block.
        const int density = 1 + rnd(8);
        for (int i = 0; i < n; i++) {
            // Three quarters of the nonzero levels have a size of 1..3, most of the others 1..20,
            // and the rare remainder 1..3000.
            int v = rnd(8) < density ? 1 + (rnd(4) ? rnd(3) : rnd(6) ? rnd(20) : rnd(3000)) : 0;
            l[i] = (int16_t)(rnd(2) ? -v : v);
        }
        // A level in the last position is forced in a third of the blocks, because its
        // significance is implied there and not coded, a path that random sparse blocks would
        // seldom reach.
        if (rnd(3) == 0)
            l[n - 1] = (int16_t)(1 + rnd(3));
        // No block may come back empty, since callers count on at least one level to code. The
        // size 15 is the first that needs a suffix: 15 - 1 = 14 fills the whole prefix.
        if (!std::any_of(l, l + n, [](int16_t v) { return v != 0; }))
            l[rnd(n)] = (int16_t)(rnd(2) ? 1 : -15);
    }

    int random_type(int slice) {
        static const std::vector<int> types[3] = {
            {P_L0, P_8x8, I_4x4, I_8x8, I_16x16},
            {B_DIRECT, B_L0_L0, B_L0_L1, B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI, B_8x8,
             I_4x4, I_8x8, I_16x16},
            {I_4x4, I_8x8, I_16x16}};
        return types[slice][rnd((int)types[slice].size())];
    }

    // Fills the encoder's macroblock state as analysis and encoding would leave it. The order
    // matters: neighbours and the whole cache come first, then the type, then the macroblock's own
    // cache entries over the random ones, and last the levels with the flags derived from them.
    // The fields must agree with each other, because the writers take them as given.
    void random_mb(int slice, int type) {
        ovix_mb_state &mb = h->mb;
        ovix_mb_cache &c = mb.cache;
        h->sh.i_type = slice;
        mb.b_interlaced = rnd(2);
        mb.i_mb_x = 1 + rnd(2);
        mb.i_mb_y = 1 + rnd(1);
        mb.i_mb_xy = mb.i_mb_x + mb.i_mb_y * mb.i_mb_stride;
        mb.i_mb_top_xy = mb.i_mb_xy - mb.i_mb_stride;
        mb.i_mb_prev_xy = mb.i_mb_xy - 1;
        mb.i_neighbour = rnd(4);
        static const int neighbour_types[3][6] = {{P_L0, P_8x8, P_SKIP, I_4x4, I_16x16, I_PCM},
                                                  {B_SKIP, B_DIRECT, B_L1_L1, B_8x8, I_4x4, I_16x16},
                                                  {I_4x4, I_4x4, I_16x16, I_16x16, I_PCM, I_16x16}};
        for (int side = 0; side < 2; side++) {
            const int xy = side ? mb.i_mb_top_xy : mb.i_mb_xy - 1;
            const int t = neighbour_types[slice][rnd(6)];
            const bool b_present = mb.i_neighbour & (side ? MB_TOP : MB_LEFT);
            (side ? mb.i_mb_type_top : mb.i_mb_type_left) = b_present ? t : -1;
            mb.type[xy] = (int8_t)t;
            // The pattern holds the luma blocks in bits 0..3, chroma in bits 4..5 and the coded DC
            // flags in bits 8..10. I_PCM counts as having everything coded, 0x700 + 0x20 + 0xf =
            // 0x72f, and a skipped macroblock as having nothing.
            mb.cbp[xy] = (int16_t)(t == I_PCM                   ? 0x72f
                                   : t == P_SKIP || t == B_SKIP ? 0
                                                                : rnd(16) | rnd(3) << 4 | rnd(8) << 8);
            mb.chroma_pred_mode[xy] = (int8_t)(t <= I_16x16 ? rnd(4) : 0);
        }
        mb.i_last_dqp = rnd(3) ? 0 : rnd(11) - 5;

        for (int i = 0; i < 48; i++) {
            c.non_zero_count[i] = (uint8_t)(rnd(3) ? 0 : 1 + rnd(16));
            c.intra4x4_pred_mode[i] = (int8_t)(rnd(10) - 1);
            c.skip[i] = (int8_t)(slice == SLICE_TYPE_B && !rnd(4));
            for (int l = 0; l < 2; l++) {
                c.ref[l][i] = (int8_t)(rnd(6) - 2);
                for (int k = 0; k < 2; k++) {
                    c.mv[l][i][k] = (int16_t)(rnd(600) - 300);
                    // The sizes of neighbouring differences choose the context for the next one,
                    // so small and large ones are mixed to reach all of its classes.
                    c.mvd[l][i][k] = (int16_t)(rnd(3) ? rnd(9) - 4 : rnd(200) - 100);
                }
            }
        }
        c.i_neighbour_transform_size = rnd(3);
        // A count of 1 is included on purpose, as no reference index is coded then.
        mb.pic.i_fref[0] = slice == SLICE_TYPE_I ? 0 : 1 + rnd(4);
        mb.pic.i_fref[1] = slice == SLICE_TYPE_B ? 1 + rnd(3) : 0;

        mb.i_type = type;
        mb.i_partition = PART_16x16;
        if (type == P_L0 || (type >= B_L0_L0 && type <= B_BI_BI)) {
            // Types whose halves use different lists, such as B_L0_L1, exist only as two
            // partitions, so 16x16 is offered just to those with equal halves.
            const bool b_16x16_ok = type == P_L0 || type == B_L0_L0 || type == B_L1_L1 || type == B_BI_BI;
            mb.i_partition = b_16x16_ok && rnd(2) ? PART_16x16 : rnd(2) ? PART_16x8 : PART_8x16;
        }
        if (type == P_8x8 || type == B_8x8)
            mb.i_partition = PART_8x8;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = type == P_8x8 ? rnd(4) : type == B_8x8 ? rnd(13) : PART_L0_8x8;
        // The macroblock's own references: those of the lists its partitions use.
        for (int i = 0; i < 16; i++) {
            const int x = ovix_scan8[i];
            for (int l = 0; l < 2; l++)
                c.ref[l][x] = (int8_t)(mb.pic.i_fref[l] ? rnd(mb.pic.i_fref[l]) : -1);
            c.intra4x4_pred_mode[x] = (int8_t)rnd(9);
        }
        mb.b_transform_8x8 = type == I_8x8;
        mb.i_cbp_luma = rnd(16);
        mb.i_cbp_chroma = rnd(3);
        // The type of an intra 16x16 macroblock tells only whether all luma blocks are coded or
        // none, so other patterns cannot be written.
        if (type == I_16x16)
            mb.i_cbp_luma = rnd(2) ? 15 : 0;
        // I_8x8 and I_4x4 settle the transform size by their type. For the rest it is a free
        // choice only with luma coded and where the encoder allows it, which can be asked only now
        // that type and partitions are set.
        if (type != I_4x4 && type != I_8x8 && mb.i_cbp_luma && ovix_mb_transform_8x8_allowed(h))
            mb.b_transform_8x8 = rnd(2);
        mb.i_intra16x16_pred_mode = rnd(4);
        mb.i_chroma_pred_mode = rnd(4);
        mb.i_qp = rnd(52);
        mb.i_last_qp = rnd(4) ? mb.i_qp + rnd(7) - 3 : rnd(52);
        mb.i_last_qp = std::min(51, std::max(0, mb.i_last_qp));

        ovix_mb_coeffs &co = h->coeffs;
        // Levels of the previous macroblock must not remain, because the coded flags below are
        // worked out from these arrays.
        memset(&co, 0, sizeof(co));
        if (type == I_16x16 && rnd(3))
            random_block(co.luma16x16_dc, 16);
        for (int i8 = 0; i8 < 4; i8++) {
            if (!(mb.i_cbp_luma >> i8 & 1))
                continue;
            if (mb.b_transform_8x8)
                random_block(co.luma8x8[i8], 64);
            // In an intra 16x16 macroblock the DC levels are coded separately, so its blocks start
            // at index 1 and hold 15 levels. A third of the blocks stay empty to exercise a coded
            // flag of 0.
            for (int j = 0; j < 4; j++)
                if (rnd(3))
                    random_block(co.block4x4[4 * i8 + j] + (type == I_16x16), 16 - (type == I_16x16));
        }
        if (mb.i_cbp_chroma) {
            // A chroma pattern other than 0 promises something coded, so the first plane gets DC
            // levels every time and the second only half the time.
            random_block(co.chroma_dc[0], 4);
            if (rnd(2))
                random_block(co.chroma_dc[1], 4);
        }
        // Pattern 2 adds the AC levels of the eight chroma blocks; pattern 1 means DC alone.
        if (mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                if (rnd(3))
                    random_block(co.block4x4[i] + 1, 15);
        // The coded flags and the stored pattern as macroblock encoding leaves them.
        for (int i = 0; i < 24; i++) {
            bool nz = std::any_of(co.block4x4[i], co.block4x4[i] + 16, [](int16_t v) { return v != 0; });
            // With the 8x8 transform the four blocks share one flag, taken from the pattern bit of
            // their 8x8 block, i / 4.
            if (i < 16 && mb.b_transform_8x8)
                nz = mb.i_cbp_luma >> (i / 4) & 1;
            c.non_zero_count[ovix_scan8[i]] = nz;
        }
        // Same layout as for the neighbours. Luma 15, chroma 2 and DC levels in luma and both
        // chroma planes give 0x2f + 0x100 + 0x200 + 0x400 = 0x72f.
        int cbp = mb.i_cbp_luma | mb.i_cbp_chroma << 4;
        if (type == I_16x16 &&
            std::any_of(co.luma16x16_dc, co.luma16x16_dc + 16, [](int16_t v) { return v; }))
            cbp |= 0x100;
        for (int p = 0; p < 2; p++)
            if (std::any_of(co.chroma_dc[p], co.chroma_dc[p] + 4, [](int16_t v) { return v != 0; }))
                cbp |= 0x200 << p;
        mb.cbp[mb.i_mb_xy] = (int16_t)cbp;
    }
};

TEST_F(CabacWriterTest, SizeModeCostsTheBinsTheWriteModeCodes) {
    std::vector<uint8_t> buf(1 << 16);
    int compared[19] = {};
    for (int it = 0; it < 4000; it++) {
        const int slice = it % 3;
        const int type = random_type(slice);
        random_mb(slice, type);
        SCOPED_TRACE("iteration " + std::to_string(it) + " slice " + std::to_string(slice) + " type " +
                     std::to_string(type));
        ovix_cabac live;
        // Random QP and idc give many starting states, so the costs are compared over a wide part
        // of the entropy table.
        ovix_cabac_context_init(&live, slice, rnd(52), rnd(3));
        ovix_cabac_encode_init(&live, buf.data(), buf.data() + buf.size());
        // Positions apart from the start, so that the statistics see a coder already in use.
        for (int k = rnd(40); k > 0; k--)
            ovix_cabac_encode_bypass(&live, rnd(2));
        // The cost is cleared before the copy, so both coders start from 0 with the same contexts.
        live.i_bits_cost = 0;
        ovix_cabac sized = live;
        // The size mode reads the state and changes nothing but its coder and the vector
        // differences it is handed; those equal what the write mode keeps in the cache.
        const std::vector<uint8_t> mb_before = bytes_of(h->mb), coeffs_before = bytes_of(h->coeffs);
        const int i_qp = h->mb.i_qp;
        // The size mode puts its vector differences into the caller's array. Starting from a copy
        // of the cache allows the whole array to be compared after the write.
        ALIGNED_16(int16_t mvd[2][48][2]);
        memcpy(mvd, h->mb.cache.mvd, sizeof(mvd));
        ovix_macroblock_size_cabac(h, &sized, mvd);
        ASSERT_TRUE(bytes_of(h->mb) == mb_before) << "the size mode changed the macroblock state";
        ASSERT_TRUE(bytes_of(h->coeffs) == coeffs_before) << "the size mode changed the levels";
        if (type == P_L0 || type == P_8x8 || type == B_8x8) {
            ALIGNED_16(int16_t part_mvd[2][48][2]);
            memcpy(part_mvd, h->mb.cache.mvd, sizeof(part_mvd));
            ovix_cabac part = live;
            // A half of P_L0 from its first 8x8 block, or any sub-macroblock.
            const bool b_half = type == P_L0 && h->mb.i_partition != PART_16x16;
            int i_pixel = BLOCK_8x8;
            if (b_half)
                i_pixel = h->mb.i_partition == PART_16x8 ? BLOCK_16x8 : BLOCK_8x16;
            // The cost of a partition is not compared with anything here; the call is made to show
            // that it leaves the macroblock and the levels alone. P_L0 as a single 16x16 partition
            // has no half to measure and is passed over.
            if (type != P_L0 || b_half)
                ovix_partition_size_cabac(h, &part, part_mvd, b_half ? 0 : rnd(4), i_pixel);
            ASSERT_TRUE(bytes_of(h->mb) == mb_before) << "the partition size changed the macroblock state";
            ASSERT_TRUE(bytes_of(h->coeffs) == coeffs_before) << "the partition size changed the levels";
        }

        memset(&h->stat, 0, sizeof(h->stat));
        // The position in bits: bytes written and bytes held back, times 8, plus the pending bits.
        // Held-back bytes count because their number is settled and only their value is open. The
        // start at -1 cancels out in the difference.
        const int pos = (int)(live.p - live.p_start + live.i_outstanding_bytes) * 8 + live.i_pending_bits;
        ovix_macroblock_write_cabac_counted(h, &live);
        const int written =
            (int)(live.p - live.p_start + live.i_outstanding_bytes) * 8 + live.i_pending_bits - pos;
        ASSERT_EQ(sized.i_bits_cost, live.i_bits_cost);
        ASSERT_EQ(0, memcmp(sized.state, live.state, sizeof(live.state))) << "context states";
        ASSERT_EQ(0, memcmp(mvd, h->mb.cache.mvd, sizeof(mvd))) << "vector differences";
        EXPECT_EQ(h->mb.i_qp, i_qp) << "the writers never set the QP";
        const ovix_frame_stats &fs = h->stat;
        // Headers, intra levels and inter levels together must explain every bit by which the
        // position moved.
        ASSERT_EQ(fs.i_hdr_bits + fs.i_itex_bits + fs.i_ptex_bits, written);
        // The levels of a macroblock go to one of the two counters only: an intra type leaves the
        // inter one at 0, and the other way round.
        EXPECT_EQ(type <= I_16x16 ? fs.i_ptex_bits : fs.i_itex_bits, 0);
        compared[type]++;
    }
    // Guards the test itself: if a type were hardly drawn, the comparisons above would say little
    // about it.
    for (int t : {I_4x4, I_8x8, I_16x16, P_L0, P_8x8, B_DIRECT, B_L0_L0, B_L1_BI, B_BI_BI, B_8x8})
        EXPECT_GT(compared[t], 20) << "type " << t;
}

// QP deltas wrap modulo 52: +26 is written as -26, +27 as -25, byte for byte. The writers code the
// QP the state holds, that of an intra 16x16 macroblock without levels too (macroblock encoding
// gives such a macroblock the last QP), and leave it as it is in both modes.
TEST_F(CabacWriterTest, QpDeltasWrapAndTheWritersCodeTheQpOfTheState) {
    // Codes one intra 16x16 macroblock with a single DC level and returns its bytes. The caller
    // reseeds before each call, so two calls with the same seed differ in their QPs alone and
    // equal bytes mean an equally coded delta.
    auto written = [&](int i_qp, int i_last_qp, int *qp_after) {
        random_mb(SLICE_TYPE_I, I_16x16);
        h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
        memset(&h->coeffs, 0, sizeof(h->coeffs));
        h->coeffs.luma16x16_dc[0] = 3;
        h->mb.cbp[h->mb.i_mb_xy] = 0x100;
        h->mb.i_last_dqp = 0;
        h->mb.i_qp = i_qp;
        h->mb.i_last_qp = i_last_qp;
        std::vector<uint8_t> buf(512);
        ovix_cabac cb;
        ovix_cabac_context_init(&cb, SLICE_TYPE_I, 26, 0);
        ovix_cabac_encode_init(&cb, buf.data(), buf.data() + buf.size());
        ovix_macroblock_write_cabac(h, &cb);
        ovix_cabac_encode_flush(h, &cb);
        *qp_after = h->mb.i_qp;
        return std::vector<uint8_t>(buf.data(), cb.p);
    };
    rng.seed(5);
    int qp;
    // 40 - 14 = 26 and 14 - 40 = -26 differ by 52 and must give the same bytes. The pair below
    // does the same with 47 - 20 = 27 and 20 - 45 = -25.
    const std::vector<uint8_t> plus26 = written(40, 14, &qp);
    rng.seed(5);
    const std::vector<uint8_t> minus26 = written(14, 40, &qp);
    EXPECT_TRUE(plus26 == minus26);
    rng.seed(6);
    const std::vector<uint8_t> plus27 = written(47, 20, &qp);
    rng.seed(6);
    const std::vector<uint8_t> minus25 = written(20, 45, &qp);
    EXPECT_TRUE(plus27 == minus25);
    rng.seed(6);
    // A control: with the same seed a delta of 21 - 45 = -24 has to change the bytes. Without it,
    // the equalities would also hold if the delta were not written at all.
    EXPECT_FALSE(written(21, 45, &qp) == minus25) << "a different delta";

    for (int b_size = 0; b_size < 2; b_size++) {
        random_mb(SLICE_TYPE_I, I_16x16);
        // No levels of any kind this time, while the QP still differs from the last one by 8.
        h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
        memset(&h->coeffs, 0, sizeof(h->coeffs));
        h->mb.cbp[h->mb.i_mb_xy] = 0;
        h->mb.i_qp = 30;
        h->mb.i_last_qp = 22;
        ovix_cabac cb;
        ovix_cabac_context_init(&cb, SLICE_TYPE_I, 26, 0);
        std::vector<uint8_t> buf(512);
        ovix_cabac_encode_init(&cb, buf.data(), buf.data() + buf.size());
        cb.i_bits_cost = 0;
        if (b_size)
            ovix_macroblock_size_cabac(h, &cb, h->mb.cache.mvd);
        else
            ovix_macroblock_write_cabac(h, &cb);
        EXPECT_EQ(h->mb.i_qp, 30) << (b_size ? "size mode" : "write mode");
        if (b_size) {
            // Delta 8 costs more than delta 0.
            const int i_cost_8 = cb.i_bits_cost;
            h->mb.i_qp = 22;
            // The first call adapted the contexts, so they are set up again; otherwise the two
            // costs would start from different states.
            ovix_cabac_context_init(&cb, SLICE_TYPE_I, 26, 0);
            cb.i_bits_cost = 0;
            ovix_macroblock_size_cabac(h, &cb, h->mb.cache.mvd);
            EXPECT_GT(i_cost_8, cb.i_bits_cost);
        }
    }
}

// An I_PCM macroblock that does not fit leaves the coder's buffer full, so that the slice reports
// the truncation; one that fits puts its 384 samples right after the coded type.
TEST_F(CabacWriterTest, PcmThatDoesNotFitFillsTheBuffer) {
    // 387 and 388 are the sizes on either side of the limit, 300 runs out in the middle of the
    // samples, and 1000 has room to spare.
    for (int size : {300, 387, 388, 1000}) {
        SCOPED_TRACE(size);
        random_mb(SLICE_TYPE_I, I_16x16);
        // The type is changed after random_mb because that function does not prepare I_PCM itself.
        h->mb.i_type = I_PCM;
        for (int i = 0; i < 24 * ENC_STRIDE; i++)
            h->mb.pic.fenc_buf[i] = (uint8_t)(i * 7 + 1);
        // Luma takes the first 16 rows, and the two chroma planes share the next 8 side by side, 8
        // samples apart.
        h->mb.pic.p_fenc[0] = h->mb.pic.fenc_buf;
        h->mb.pic.p_fenc[1] = h->mb.pic.fenc_buf + 16 * ENC_STRIDE;
        h->mb.pic.p_fenc[2] = h->mb.pic.fenc_buf + 16 * ENC_STRIDE + 8;
        // The 16 bytes behind the stated end are guards, checked at the bottom of the test.
        std::vector<uint8_t> buf(size + 16, 0xa5);
        ovix_cabac cb;
        ovix_cabac_context_init(&cb, SLICE_TYPE_I, 26, 0);
        ovix_cabac_encode_init(&cb, buf.data(), buf.data() + size);
        ovix_macroblock_write_cabac(h, &cb);
        const bool fits = size >= 388;
        if (!fits) {
            // Ordinary byte output stops one byte short of the end, so p at p_end cannot come from
            // a slice that fits and marks the truncation clearly.
            EXPECT_EQ(cb.p, cb.p_end);
        } else {
            // The type bin and the flush take two bytes here; the samples follow.
            ASSERT_EQ(cb.p - buf.data(), 2 + 384);
            EXPECT_EQ(0, memcmp(buf.data() + 2, h->mb.pic.p_fenc[0], 16));
            // The first sample of the second chroma plane comes after 2 header bytes, 256 luma
            // samples and 64 samples of the first plane, at byte 322.
            EXPECT_EQ(buf[2 + 256 + 64], h->mb.pic.p_fenc[2][0]);
            EXPECT_EQ(cb.p_start, buf.data()) << "positions keep counting from the slice start";
        }
        // The slice goes on after the macroblock, also with a full buffer, and must still not
        // write past the end.
        ovix_cabac_encode_terminal(&cb);
        ovix_cabac_encode_flush(h, &cb);
        for (size_t i = size; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xa5) << "byte " << i << " past the buffer";
    }
}

using CabacWriterDeathTest = CabacWriterTest;

// No writer defines I_PCM in a B slice: an internal fault, never a read outside the type tables.
TEST_F(CabacWriterDeathTest, PcmInABSliceIsAnAssertion) {
    random_mb(SLICE_TYPE_B, I_16x16);
    h->mb.i_type = I_PCM;
    ovix_cabac cb;
    ovix_cabac_context_init(&cb, SLICE_TYPE_B, 26, 0);
    cb.i_bits_cost = 0;
    // gtest runs the statement in a child process and matches the text against its error output,
    // so the encoder in this process stays usable for TearDown.
    EXPECT_DEATH(ovix_macroblock_size_cabac(h, &cb, h->mb.cache.mvd), "I_PCM in a B slice");
}

// The level-prefix tables: p = 0 costs the sign alone; p = 14 is thirteen bins 1 without the
// closing 0; the others p - 1 bins 1 and a 0, all in the further-bins context.
TEST(CabacPrefixTables, CostTheBinsOfEachPrefixLength) {
    ovix_rdo_init();
    for (int s0 = 0; s0 < 128; s0++) {
        // One sign bit is a bypass bin and costs 256, whatever the context state; the state does
        // not move.
        EXPECT_EQ(ovix_cabac_prefix_size[0][s0], 256);
        EXPECT_EQ(ovix_cabac_prefix_transition[0][s0], s0);
        for (int p = 1; p < 15; p++) {
            ovix_cabac cb;
            cb.state[0] = (uint8_t)s0;
            // Starts from the cost of the sign, which the table includes for every prefix length.
            // For p = 3 the loop then adds two bins 1 and the closing 0, and for p = 1 only the 0.
            cb.i_bits_cost = 256;
            for (int k = 1; k < p; k++)
                cabac_size_mode::decision(&cb, 0, 1);
            if (p < 14)
                cabac_size_mode::decision(&cb, 0, 0);
            ASSERT_EQ(ovix_cabac_prefix_size[p][s0], cb.i_bits_cost) << p << " " << s0;
            // The states are compared too, because each bin shifts the context and with it the
            // cost of the bins after it.
            ASSERT_EQ(ovix_cabac_prefix_transition[p][s0], cb.state[0]) << p << " " << s0;
        }
    }
}

}  // namespace
