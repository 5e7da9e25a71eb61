// Bit writer: Exp-Golomb codes against hand-written bit strings at every bit offset, the code
// lengths and the size mode against what the write mode writes, alignment, and the buffer-end guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/bs.h"

namespace {

// Reads most significant bit first, so bit 0 is the 0x80 bit of buf[0]: the byte 0xa5 with i_bits
// 4 gives "1010". A count of zero gives an empty string.
std::string bits_of(const uint8_t *buf, int i_bits) {
    std::string s;
    for (int i = 0; i < i_bits; i++)
        s += (buf[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

std::string zeros(int n) {
    return std::string(n, '0');
}
std::string ones(int n) {
    return std::string(n, '1');
}

// Significant bits of v > 0, counted one by one.
int bit_length(uint64_t v) {
    // Zero has no significant bits and gives 0, so the check of i_size0_255 below treats v = 0
    // apart.
    int n = 0;
    for (; v; v >>= 1)
        n++;
    return n;
}

// MSB-first reader with the standard's Exp-Golomb parsing (clause 9.1).
struct BitReader {
    const uint8_t *buf;
    int i_pos = 0;
    explicit BitReader(const uint8_t *b) : buf(b) {}
    // A count of zero returns 0 without moving, which ue() relies on for the one-bit code. The
    // reader has no end of buffer, so callers may only ask for bits that were written.
    uint64_t u(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++, i_pos++)
            v = v << 1 | (buf[i_pos / 8] >> (7 - i_pos % 8) & 1);
        return v;
    }
    uint64_t ue() {
        int i_zeros = 0;
        // The loop also consumes the one bit that ends the zeros, leaving only the suffix to read.
        // For "00100" it counts two zeros, the suffix is 0, and the result is 4 - 1 + 0 = 3.
        while (!u(1))
            i_zeros++;
        return (UINT64_C(1) << i_zeros) - 1 + u(i_zeros);
    }
    // Odd code numbers are positive values and even ones are zero or negative: 1, 2, 3, 4 become
    // 1, -1, 2, -2.
    int64_t se() {
        uint64_t k = ue();
        return k & 1 ? (int64_t)((k + 1) / 2) : -(int64_t)(k / 2);
    }
    // A range of 1 is coded as a single inverted bit, and larger ranges as a plain ue code. Ranges
    // of 0 or less write nothing, so the caller must not read for them.
    int64_t te(int x) { return x == 1 ? !u(1) : (int64_t)ue(); }
};

// The order matters: name() indexes its strings by these values, and the round-trip test draws a
// kind with rng() % 5. A new kind needs changes in both, and in the switches.
enum Kind { UE, SE, TE, BITS, BIT };

struct Op {
    Kind kind;
    int x;      // te range, or the count of a plain write
    // Signed 64 bits hold both negative se values and ue values up to 0xfffffffe; apply() and
    // size_of() narrow to the type of the call.
    int64_t v;  // value
    // Expected output, most significant bit first. It is empty where nothing may be written, and
    // the random test leaves it unused.
    std::string bits;
};

// Values cluster where the code length steps up. For ue, 254 + 1 = 255 has 8 significant bits and
// takes 15 bits, while 255 + 1 = 256 has 9 and takes 17. The largest ue value is the last whose v
// + 1 still fits in 32 bits. A 33-bit plain write puts a zero ahead of the 32-bit value.
const std::vector<Op> &code_cases() {
    static const std::vector<Op> cases = {
        {UE, 0, 0, "1"},
        {UE, 0, 1, "010"},
        {UE, 0, 2, "011"},
        {UE, 0, 3, "00100"},
        {UE, 0, 6, "00111"},
        {UE, 0, 7, "0001000"},
        {UE, 0, 254, "000000011111111"},
        {UE, 0, 255, "00000000100000000"},
        {UE, 0, 65534, zeros(15) + ones(16)},
        {UE, 0, 65535, zeros(16) + "1" + zeros(16)},
        {UE, 0, 131070, zeros(16) + ones(17)},
        {UE, 0, 131071, zeros(17) + "1" + zeros(17)},
        {UE, 0, 0xfffffffeLL, zeros(31) + ones(32)},
        {SE, 0, 0, "1"},
        {SE, 0, 1, "010"},
        {SE, 0, -1, "011"},
        {SE, 0, 2, "00100"},
        {SE, 0, -2, "00101"},
        {SE, 0, -8, "000010001"},
        {SE, 0, 127, "000000011111110"},
        {SE, 0, -128, "00000000100000001"},
        {SE, 0, 32768, zeros(16) + "1" + zeros(16)},
        {SE, 0, -32768, zeros(16) + "1" + zeros(15) + "1"},
        {TE, 1, 0, "1"},
        {TE, 1, 1, "0"},
        {TE, 2, 1, "010"},
        {TE, 2, 0, "1"},
        {TE, 15, 3, "00100"},
        {TE, 0, 5, ""},
        {TE, -1, 0, ""},
        {BITS, 1, 1, "1"},
        {BITS, 8, 0xa5, "10100101"},
        {BITS, 32, 0x80000001LL, "1" + zeros(30) + "1"},
        {BITS, 33, 0xffffffffLL, "0" + ones(32)},
        {BITS, 5, 0xffffffe5LL, "00101"},  // only the low bits count
        {BIT, 0, 1, "1"},
        {BIT, 0, 0, "0"},
    };
    return cases;
}

// Bs is bs_write_mode or bs_size_mode. Sending both through one switch gives them identical
// arguments, so their results can be compared operation by operation.
template <class Bs>
void apply(bs_writer *s, const Op &op) {
    switch (op.kind) {
        case UE:
            Bs::write_ue(s, (uint32_t)op.v);
            break;
        case SE:
            Bs::write_se(s, (int)op.v);
            break;
        case TE:
            Bs::write_te(s, op.x, (int)op.v);
            break;
        case BITS:
            Bs::write(s, op.x, (uint32_t)op.v);
            break;
        case BIT:
            Bs::write_bit(s, (uint32_t)op.v);
            break;
    }
}

int size_of(const Op &op) {
    switch (op.kind) {
        case UE:
            return bs_size_ue((uint32_t)op.v);
        case SE:
            return bs_size_se((int)op.v);
        case TE:
            return bs_size_te(op.x, (int)op.v);
        case BITS:
            return op.x;
        case BIT:
            return 1;
    }
    // Reached only for a kind outside the enum; no code has this length, so a comparison with it
    // fails.
    return -1;
}

std::string name(const Op &op) {
    static const char *const kinds[] = {"ue", "se", "te", "bits", "bit"};
    return std::string(kinds[op.kind]) + "(" + std::to_string(op.x) + ", " + std::to_string(op.v) + ")";
}

TEST(BitWriter, CodesAtEveryBitOffset) {
    // Seven bits suffice, since the longest prefix used is 7. The pattern is mixed so that a
    // damaged prefix shows up.
    const std::string prefix_bits = "1011001";
    for (const Op &op : code_cases()) {
        for (int i_prefix = 0; i_prefix < 8; i_prefix++) {
            SCOPED_TRACE(name(op) + " after " + std::to_string(i_prefix) + " bits");
            std::vector<uint8_t> buf(32, 0x5a);  // stale contents must be shifted out
            bs_writer s;
            bs_init(&s, buf.data(), (int)buf.size());
            for (int i = 0; i < i_prefix; i++)
                bs_write_bit(&s, prefix_bits[i] - '0');
            apply<bs_write_mode>(&s, op);
            // Taken before the alignment below, which moves the position to the end of the byte.
            const int i_pos = bs_pos(&s);
            ASSERT_EQ(i_pos, i_prefix + (int)op.bits.size());
            // i_left counts the free bits of the current byte and is 8, never 0, on a boundary,
            // where p has already moved on. A 3-bit prefix plus "00100" ends with i_left 8 and p
            // at buf + 1.
            EXPECT_EQ(s.i_left, 8 - i_pos % 8);
            EXPECT_EQ(s.p, buf.data() + i_pos / 8);
            // Completes the last byte, so the comparison below reads a finished one.
            bs_align_zero(&s);
            EXPECT_EQ(bits_of(buf.data(), i_pos), prefix_bits.substr(0, i_prefix) + op.bits);
            // The padding must be zeros. If the code ended on a boundary, both sides are empty.
            EXPECT_EQ(bits_of(buf.data(), bs_pos(&s)).substr(i_pos), zeros(bs_pos(&s) - i_pos));
        }
    }
}

TEST(BitWriter, LengthsAndSizeModeEqualTheCodes) {
    for (const Op &op : code_cases()) {
        SCOPED_TRACE(name(op));
        EXPECT_EQ(size_of(op), (int)op.bits.size());
        bs_writer s = {};
        // Starting from 5 shows that the size mode adds to the counter instead of overwriting it.
        s.i_bits_encoded = 5;
        apply<bs_size_mode>(&s, op);
        EXPECT_EQ(s.i_bits_encoded, 5 + (int)op.bits.size());
        EXPECT_EQ(s.p, nullptr);  // the size mode touches nothing but the counter
    }
    EXPECT_EQ(bs_size_ue(0), 1);
    EXPECT_EQ(bs_size_ue(254), 15);
    EXPECT_EQ(bs_size_ue(255), 17);
    EXPECT_EQ(bs_size_ue(65534), 31);
    EXPECT_EQ(bs_size_ue(65535), 33);
}

TEST(BitWriter, SizeTablesAndLengthsFollowTheirDefinitions) {
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(i_size0_255[v], v ? bit_length(v) : 1) << v;
    for (int v = 0; v < 255; v++)
        EXPECT_EQ(i_size0_254[v], 2 * bit_length(v + 1) - 1) << v;
    for (uint32_t v = 0; v < (1u << 20); v++)
        ASSERT_EQ(bs_size_ue(v), 2 * bit_length((uint64_t)v + 1) - 1) << v;
    // Samples the rest of the 32-bit range in growing steps. With a 64-bit v the product cannot
    // wrap, so the loop is sure to end.
    for (uint64_t v = 1u << 20; v < 0xffffffffu; v = v * 3 + 1)
        ASSERT_EQ(bs_size_ue((uint32_t)v), 2 * bit_length(v + 1) - 1) << v;
    // The length depends on the code number plus one, which is 2v for positive v and -2v + 1
    // otherwise. For v = -2 that is 5, three significant bits, so 2 * 3 - 1 = 5 bits, as in
    // "00101".
    for (int v = -70000; v <= 70000; v++)
        ASSERT_EQ(bs_size_se(v),
                  2 * bit_length(v > 0 ? 2 * (uint64_t)v : 2 * (uint64_t) - (int64_t)v + 1) - 1)
            << v;
}

// A random mix of every operation: the size mode counts exactly the bits written, and a reader
// following the standard's syntax gets every value back.
TEST(BitWriter, RandomSequencesRoundTrip) {
    // A fixed seed makes a failing sequence repeatable.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; round++) {
        std::vector<Op> ops;
        for (int i = 0; i < 200; i++) {
            Op op = {Kind(rng() % 5), 0, 0, ""};
            // Drawing the magnitude first mixes short and long codes; a uniform draw over the full
            // range would give mostly long ones.
            int i_mag = 1 + rng() % 20;
            switch (op.kind) {
                case UE:
                    op.v = rng() % (1u << i_mag);
                    break;
                case SE:
                    // Centres the range on zero: i_mag 3 gives -4 to 3.
                    op.v = (int64_t)(rng() % (1u << i_mag)) - (1 << (i_mag - 1));
                    break;
                case TE:
                    op.x = (int)(rng() % 5) - 1;
                    // With x of 0 or less nothing is written, so the value must be 0 to match what
                    // the reading loop substitutes. Above 1 the value need not stay within x,
                    // because x only selects the ue code.
                    op.v = op.x == 1 ? rng() % 2 : op.x > 1 ? rng() % 32 : 0;
                    break;
                case BITS:
                    op.x = 1 + rng() % 33;
                    // Masks the value to the bits that will be read back. Counts of 32 and 33 are
                    // handled apart because shifting 1u by 32 or more is undefined.
                    op.v = op.x >= 32 ? (uint32_t)rng() : rng() & ((1u << op.x) - 1);
                    break;
                case BIT:
                    op.v = rng() % 2;
                    break;
            }
            ops.push_back(op);
        }
        // The longest code here is 41 bits, for a ue value of 1048575, so nine bytes per operation
        // keep the writer clear of the end guard, which would drop writes.
        std::vector<uint8_t> buf(200 * 9 + 8);
        bs_writer s;
        bs_init(&s, buf.data(), (int)buf.size());
        s.i_bits_encoded = 0;
        for (const Op &op : ops) {
            apply<bs_write_mode>(&s, op);
            apply<bs_size_mode>(&s, op);
            // Checked after each operation, so a mismatch points to the one that caused it.
            ASSERT_EQ(bs_pos(&s), s.i_bits_encoded);
        }
        bs_align_one(&s);
        BitReader r(buf.data());
        for (const Op &op : ops) {
            SCOPED_TRACE(name(op));
            switch (op.kind) {
                case UE:
                    ASSERT_EQ((int64_t)r.ue(), op.v);
                    break;
                case SE:
                    ASSERT_EQ(r.se(), op.v);
                    break;
                case TE:
                    ASSERT_EQ(op.x > 0 ? r.te(op.x) : 0, op.v);
                    break;
                case BITS:
                    ASSERT_EQ((int64_t)r.u(op.x), op.v);
                    break;
                case BIT:
                    ASSERT_EQ((int64_t)r.u(1), op.v);
                    break;
            }
        }
        // The reader must have consumed exactly the counted bits; the alignment padding is not
        // part of the count.
        EXPECT_EQ(r.i_pos, s.i_bits_encoded);
    }
}

TEST(BitWriter, PositionAlignmentAndTrailingBits) {
    uint8_t buf[16];
    bs_writer s;
    bs_init(&s, buf, sizeof(buf));
    EXPECT_EQ(bs_pos(&s), 0);
    // 13 bits fill one byte and five bits of the next, leaving 3 free.
    bs_write(&s, 13, 0x1abc);
    EXPECT_EQ(bs_pos(&s), 13);
    EXPECT_EQ(s.i_left, 3);

    // A write of exactly the free bits completes the byte.
    bs_write(&s, 3, 5);
    EXPECT_EQ(s.i_left, 8);
    EXPECT_EQ(s.p, buf + 2);
    EXPECT_EQ(bits_of(buf, 16), "1101010111100101");

    // On a byte boundary alignment changes nothing.
    bs_align_zero(&s);
    bs_align_one(&s);
    EXPECT_EQ(bs_pos(&s), 16);

    // 010 followed by five zeros is 0x40; the same bits padded with ones below give 0x5f.
    bs_write(&s, 3, 2);
    bs_align_zero(&s);
    EXPECT_EQ(bs_pos(&s), 24);
    EXPECT_EQ(buf[2], 0x40);
    bs_write(&s, 3, 2);
    bs_align_one(&s);
    EXPECT_EQ(bs_pos(&s), 32);
    EXPECT_EQ(buf[3], 0x5f);

    // Unlike the alignments, trailing bits on a boundary still add a whole byte: a one and seven
    // zeros.
    bs_trailing_bits(&s);
    EXPECT_EQ(bs_pos(&s), 40);
    EXPECT_EQ(buf[4], 0x80);
    bs_write(&s, 6, 0x3f);
    bs_trailing_bits(&s);
    EXPECT_EQ(bs_pos(&s), 48);
    EXPECT_EQ(buf[5], 0xfe);
    // With one bit free, the one fills it and no padding follows.
    bs_write(&s, 7, 0);
    bs_trailing_bits(&s);
    EXPECT_EQ(bs_pos(&s), 56);
    EXPECT_EQ(buf[6], 0x01);
}

TEST(BitWriter, SizeModeSkipsAlignment) {
    bs_writer s = {};
    bs_size_mode::write(&s, 3, 0);
    bs_size_mode::align_zero(&s);
    // The count stays at 3 instead of 8, so sizes from this mode leave out padding.
    EXPECT_EQ(s.i_bits_encoded, 3);
}

// The buffer is exactly as large as the writer is told, on the heap, so the sanitizers see any
// byte written past it.
TEST(BitWriter, BufferEndGuard) {
    std::vector<uint8_t> buf(8, 0);
    bs_writer s;
    bs_init(&s, buf.data(), (int)buf.size());
    bs_write(&s, 32, 0xffffffff);
    ASSERT_EQ(s.p, s.p_end - 4);

    // Multi-bit writes are dropped from here on, single bits still go in.
    bs_write(&s, 5, 0x1f);
    EXPECT_EQ(s.p, s.p_end - 4);
    EXPECT_EQ(s.i_left, 8);
    EXPECT_EQ(buf[4], 0);
    // This 5-bit code is dropped whole, not cut short, so the position stays put.
    bs_write_ue(&s, 3);
    EXPECT_EQ(bs_pos(&s), 32);
    bs_write_bit(&s, 1);
    EXPECT_EQ(bs_pos(&s), 33);
    EXPECT_EQ(s.i_left, 7);

    // bs_write_ue(0) is a single bit.
    bs_write_ue(&s, 0);
    EXPECT_EQ(bs_pos(&s), 34);
    for (int i = 34; i < 64; i++)
        bs_write_bit(&s, i & 1);
    EXPECT_EQ(s.p, s.p_end);
    EXPECT_EQ(s.i_left, 8);
    // A snapshot of the full buffer; the three writes after it must leave both it and p unchanged.
    const std::vector<uint8_t> full = buf;
    bs_write_bit(&s, 1);
    bs_write(&s, 1, 1);
    bs_trailing_bits(&s);
    EXPECT_EQ(s.p, s.p_end);
    EXPECT_EQ(buf, full);
    EXPECT_EQ(bits_of(buf.data(), 64).substr(32), "11" + std::string("010101010101010101010101010101"));
}

TEST(BitWriter, TrailingBitsNearTheEndStayInside) {
    // With only four bytes, p starts at p_end - 4, so multi-bit writes are dropped from the
    // outset.
    std::vector<uint8_t> buf(4, 0);
    bs_writer s;
    bs_init(&s, buf.data(), (int)buf.size());
    bs_write_bit(&s, 1);
    bs_write_bit(&s, 0);
    // The one bit goes in; its zero padding is a multi-bit write and is dropped.
    bs_trailing_bits(&s);
    EXPECT_EQ(bs_pos(&s), 3);
    EXPECT_EQ(s.p, buf.data());
}

// Random writes of every kind into small buffers of every size: nothing is written outside, p
// never passes the end, and a partly filled byte always lies inside.
TEST(BitWriter, NoWriteLeavesTheBuffer) {
    std::mt19937 rng(7);
    // The sizes cover an empty buffer, those of up to four bytes where no multi-bit write fits,
    // and larger ones.
    for (int i_size = 0; i_size <= 12; i_size++) {
        for (int round = 0; round < 300; round++) {
            // One marker byte on either side of the area given to the writer reveals a stray
            // write.
            std::vector<uint8_t> mem(i_size + 2, 0xcc);
            bs_writer s;
            bs_init(&s, mem.data() + 1, i_size);
            for (int i = 0; i < 40; i++) {
                switch (rng() % 6) {
                    case 0:
                        bs_write(&s, 1 + rng() % 33, rng());
                        break;
                    case 1:
                        bs_write_bit(&s, rng() & 1);
                        break;
                    case 2:
                        bs_write_ue(&s, rng() >> (1 + rng() % 31));
                        break;
                    case 3:
                        // The shift of at least 1 keeps the value below 2^31, so it fits an int
                        // and can be negated without overflow.
                        bs_write_se(&s, (int)(rng() >> (1 + rng() % 31)) * (rng() & 1 ? 1 : -1));
                        break;
                    case 4:
                        bs_trailing_bits(&s);
                        break;
                    case 5:
                        if (rng() & 1)
                            bs_align_zero(&s);
                        else
                            bs_align_one(&s);
                        break;
                }
                ASSERT_LE(s.p, s.p_end);
                // At p_end there is no byte left to fill, so i_left must be 8 there.
                ASSERT_TRUE(s.i_left == 8 || s.p < s.p_end);
                ASSERT_TRUE(s.i_left >= 1 && s.i_left <= 8);
            }
            ASSERT_EQ(mem.front(), 0xcc);
            ASSERT_EQ(mem.back(), 0xcc);
        }
    }
}

}  // namespace
