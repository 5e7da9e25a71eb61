// CAVLC residual coding and the CAVLC macroblock writer. The code tables are checked against the
// standard's table files; written blocks and macroblocks are parsed back by a reader written here
// from the standard (9.2 with 7.3.5.3.2 for residual blocks; 7.3.5, 7.3.5.1, 7.3.5.2 and 7.3.5.3
// for the macroblock layer, 8.3.1.1 and 8.4.1.3 for the predicted intra modes and motion vectors),
// which takes its code tables and the coded_block_pattern mapping from those files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/cavlc.h"
#include "tests/data.h"

namespace {

// A record's bytes, to tell whether a call changed any of them.
template <class T>
std::vector<uint8_t> bytes_of(const T &v) {
    // Copies the raw storage of v, so padding counts too, and a pointer member is compared by its
    // address: a change to what it points at does not show here.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// ---- the standard's tables -------------------------------------------------------------------

const auto *const tables_needed = test_data::require({{"cavlc_coeff_token.txt", 262, 6},
                                                    {"cavlc_total_zeros_4x4.txt", 135, 5},
                                                    {"cavlc_total_zeros_chroma_dc_2x2.txt", 9, 5},
                                                    {"cavlc_run_before.txt", 42, 5},
                                                    {"cbp_codenum_mapping.txt", 48, 3}});
using test_data::read_fields;

// A code word as the files give it (bits first sent first) with the two numbers it stands for.
struct Code {
    // Kept as a string of '0' and '1' characters, so leading zeros survive and the reader can
    // match by plain string comparison.
    std::string bits;
    // The tables that map a code to a single number leave b at 0.
    int a, b;
};
using CodeSet = std::vector<Code>;

struct Tables {
    // Index 0 to 3 is the nC range (0-1, 2-3, 4-7, 8 and up) and index 4 the chroma DC table, the
    // same numbering read_residual_block computes.
    CodeSet coeff_token[5];   // a = TotalCoeff, b = TrailingOnes
    CodeSet total_zeros[16];  // by TotalCoeff; a = total_zeros
    CodeSet total_zeros_dc[4];
    CodeSet run_before[8];  // by zerosLeft 1..7 (7: more than 6); a = run_before
    // An entry is a coded_block_pattern: the low four bits are the luma 8x8 blocks, the value
    // above them is the chroma part, so 47 means all luma blocks and chroma 2.
    int cbp_intra[48];      // by codeNum
    int cbp_inter[48];
    // The unconverted rows stay available because the table test also compares the length and
    // numeric code columns, which the Code sets drop.
    std::vector<std::vector<std::string>> coeff_token_rows, total_zeros_rows, total_zeros_dc_rows,
        run_before_rows;

    Tables() {
        coeff_token_rows = read_fields("cavlc_coeff_token.txt");
        // Columns are class, TotalCoeff, TrailingOnes, length, code value, bit string. The bit
        // string goes into the set for the reader, the two counts become a and b.
        for (auto &r : coeff_token_rows)
            coeff_token[std::stoi(r[0])].push_back({r[5], std::stoi(r[1]), std::stoi(r[2])});
        // These files have one key column fewer than coeff_token, so length, code and bit string
        // move to columns 2, 3 and 4.
        total_zeros_rows = read_fields("cavlc_total_zeros_4x4.txt");
        for (auto &r : total_zeros_rows)
            total_zeros[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        total_zeros_dc_rows = read_fields("cavlc_total_zeros_chroma_dc_2x2.txt");
        for (auto &r : total_zeros_dc_rows)
            total_zeros_dc[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        run_before_rows = read_fields("cavlc_run_before.txt");
        for (auto &r : run_before_rows)
            run_before[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        // Column 0 is the codeNum used as index, column 1 the intra pattern and column 2 the inter
        // one. Reading relies on the 48 rows naming the codeNums 0 to 47.
        auto cbp = read_fields("cbp_codenum_mapping.txt");
        EXPECT_EQ(cbp.size(), 48u);
        for (auto &r : cbp) {
            cbp_intra[std::stoi(r[0])] = std::stoi(r[1]);
            cbp_inter[std::stoi(r[0])] = std::stoi(r[2]);
        }
    }
};

// The function-local static reads the files once, at the first call, and later callers share the
// same constant object. A failed row count is therefore reported in whichever test calls this
// first.
const Tables &tables() {
    static const Tables t;
    return t;
}

// ---- bits ------------------------------------------------------------------------------------

std::string bits_of(const uint8_t *buf, int i_bits) {
    // Bits are taken from the most significant end of each byte: bit 10 of the stream is byte 1
    // shifted right by 5.
    std::string s;
    for (int i = 0; i < i_bits; i++)
        s += (buf[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

// Expected strings are written with spaces between syntax elements; the writer's output has none,
// so they are stripped before comparing.
std::string strip(const std::string &s) {
    std::string t;
    for (char c : s)
        if (c != ' ')
            t += c;
    return t;
}

// Spells out repeated codes in expected strings; n of 0 gives an empty string.
std::string rep(const std::string &s, int n) {
    std::string t;
    for (int i = 0; i < n; i++)
        t += s;
    return t;
}

// Reads have no end check, so the buffer must reach past what is parsed. The position is public
// because the tests compare it with the number of bits the writer reports.
struct BitReader {
    const uint8_t *buf;
    int i_pos = 0;
    explicit BitReader(const uint8_t *b) : buf(b) {}
    int bit() {
        // Shift and mask mirror bits_of: position 0 is the top bit of byte 0.
        int v = buf[i_pos / 8] >> (7 - i_pos % 8) & 1;
        i_pos++;
        return v;
    }
    // With n of 0 nothing is read and the result is 0, which ue() relies on for the one-bit code
    // "1".
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | bit();
        return v;
    }
    // Exp-Golomb: count zeros up to the first one bit, which the loop consumes, then read as many
    // bits again. "1" gives 0, "010" gives 2 - 1 + 0 = 1, "00100" gives 4 - 1 + 0 = 3.
    uint32_t ue() {
        int i_zeros = 0;
        while (!bit())
            i_zeros++;
        return (1u << i_zeros) - 1 + u(i_zeros);
    }
    // Maps the unsigned code to alternating signs with positive first: 1 is 1, 2 is -1, 3 is 2, 4
    // is -2, and 0 stays 0.
    int se() {
        uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    // x is the largest value that can occur. If that is 1, a single inverted bit carries the
    // value, so "1" is 0 and "0" is 1; otherwise it is an ordinary ue code.
    int te(int x) { return x == 1 ? !bit() : (int)ue(); }
    // The code of a prefix-free set that the next bits spell.
    const Code &vlc(const CodeSet &set) {
        // The string grows one bit at a time and is compared with the whole set after each. In a
        // prefix-free set the first match is the only possible one, so no longer code needs to be
        // looked for.
        std::string s;
        for (int n = 0; n < 32; n++) {
            s += bit() ? '1' : '0';
            for (const Code &c : set)
                if (c.bits == s)
                    return c;
        }
        // After 32 bits without a match the failure is recorded, and the first entry is returned
        // so that parsing can go on. That needs a set with at least one entry.
        ADD_FAILURE() << "no code matches " << s;
        return set[0];
    }
};

// ---- residual_block_cavlc (7.3.5.3.2, 9.2) -----------------------------------------------------

// Parses one block of max_coeff levels coded with nC into levels; returns TotalCoeff.
int read_residual_block(BitReader &r, int nC, int max_coeff, int *levels) {
    // Parses in stream order: coeff_token, trailing-one signs, remaining levels, total_zeros,
    // run_before. Levels arrive from the highest frequency down, so they are held in level_val
    // until the runs tell where each belongs. The caller's array needs room for max_coeff entries
    // and is filled in scan order.
    const Tables &t = tables();
    for (int i = 0; i < max_coeff; i++)
        levels[i] = 0;
    // nC of -1 marks chroma DC, which has a table of its own; larger counts around a block select
    // tables suited to more coefficients.
    const int i_class = nC == -1 ? 4 : nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    const Code &ct = r.vlc(t.coeff_token[i_class]);
    const int total_coeff = ct.a, trailing_ones = ct.b;
    // An empty block ends after coeff_token. The levels were cleared above, so the caller still
    // gets a complete block of zeros.
    if (!total_coeff)
        return 0;
    int level_val[16];
    // With more than ten levels and fewer than three trailing ones, the first coded level already
    // has a one-bit suffix.
    int suffix_length = total_coeff > 10 && trailing_ones < 3 ? 1 : 0;
    for (int i = 0; i < total_coeff; i++) {
        // Trailing ones have magnitude 1 by definition, so a sign bit is enough: 0 gives 1, and 1
        // gives -1. They do not touch suffix_length.
        if (i < trailing_ones) {
            level_val[i] = 1 - 2 * r.bit();
            continue;
        }
        // The prefix is a run of zeros; the loop also consumes the one bit that ends it.
        int level_prefix = 0;
        while (!r.bit())
            level_prefix++;
        // The prefix counts for at most 15 here. What longer prefixes mean is added further down.
        int level_code = (level_prefix < 15 ? level_prefix : 15) << suffix_length;
        // The suffix normally has suffix_length bits. The exceptions are prefix 14 at suffix
        // length 0, with 4 bits, and the escapes from prefix 15 on, with prefix - 3 bits: 12 for
        // prefix 15, 13 for prefix 16.
        int level_suffix_size = level_prefix == 14 && suffix_length == 0 ? 4
                                : level_prefix >= 15                     ? level_prefix - 3
                                                                         : suffix_length;
        if (level_suffix_size > 0)
            level_code += (int)r.u(level_suffix_size);
        // At suffix length 0 the escape starts after the 16 values of prefix 14, hence 15 more.
        // Prefix 15 with suffix 0 gives 15 + 15 = 30, plus 2 for a first level without trailing
        // ones: 32, which is level 17.
        if (level_prefix >= 15 && suffix_length == 0)
            level_code += 15;
        // Each longer prefix continues where the previous one stopped. Prefix 16 adds 8192 - 4096
        // = 4096, exactly the number of values in the 12-bit suffix of prefix 15.
        if (level_prefix >= 16)
            level_code += (1 << (level_prefix - 3)) - 4096;
        // With fewer than three trailing ones the next level cannot be 1 or -1, or it would have
        // been counted among them. The code skips those two values, and this puts them back.
        if (i == trailing_ones && trailing_ones < 3)
            level_code += 2;
        // Even codes are positive and odd ones negative: 0 is 1, 1 is -1, 2 is 2, 3 is -2.
        level_val[i] = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
        // Raising 0 to 1 comes before the threshold test, so a first level above 3 in magnitude
        // takes the suffix length from 0 straight to 2.
        if (suffix_length == 0)
            suffix_length = 1;
        // The limits double with the suffix length: 3, 6, 12, 24, 48. At 6 bits it stops growing.
        if (abs(level_val[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
            suffix_length++;
    }
    // A block with every position coded has no zeros to place, and total_zeros is then absent from
    // the stream. Blocks of 15 use the same tables as blocks of 16; a size of 4 selects the chroma
    // DC tables.
    int zeros_left = 0;
    if (total_coeff < max_coeff)
        zeros_left = r.vlc(max_coeff == 4 ? t.total_zeros_dc[total_coeff] : t.total_zeros[total_coeff]).a;
    // run_val[i] is the number of zeros just below level i in scan order. Once no zeros are left,
    // nothing is read and the remaining runs are 0.
    int run_val[16];
    for (int i = 0; i < total_coeff - 1; i++) {
        run_val[i] = zeros_left > 0 ? r.vlc(t.run_before[zeros_left < 7 ? zeros_left : 7]).a : 0;
        zeros_left -= run_val[i];
    }
    // The lowest-frequency level gets whatever zeros remain, since its run is not coded.
    run_val[total_coeff - 1] = zeros_left;
    // Walks from the lowest frequency up, stepping over each run. Runs 0, 2, 0, 1 for the levels
    // 1, -1, -1, 3 place 3 at position 1, then -1 at 2, -1 at 5 and 1 at 6.
    int coeff_num = -1;
    for (int i = total_coeff - 1; i >= 0; i--) {
        coeff_num += run_val[i] + 1;
        levels[coeff_num] = level_val[i];
    }
    return total_coeff;
}

// ---- encoder context -------------------------------------------------------------------------

std::string g_log;
// Appends to the shared g_log whatever the message level, so a test must clear the log before it
// checks one call. Text beyond 511 characters is cut.
void capture_log(void *, int, const char *fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    g_log += buf;
}

// Position of 4x4 luma block i in 4x4 units (6.4.3), and the cache cell of block i (0-23) in the
// neighbour cache's grid: luma in rows 1-4 and columns 4-7, Cb in rows 1-2 and Cr in rows 4-5, both
// in columns 1-2.
int blk_x(int i) {
    // Blocks are numbered in quads within quads, so x comes from bits 0 and 2 of the index. Block
    // 6 lies at x 2, y 1.
    return (i & 1) + 2 * (i >> 2 & 1);
}
int blk_y(int i) {
    // The row comes from bits 1 and 3 of the index; block 9 is at x 1, y 2.
    return (i >> 1 & 1) + 2 * (i >> 3);
}
// The grid is 8 cells wide, so the left neighbour is the cell - 1 and the upper one the cell - 8.
// Coordinates of -1, and x of 4 in the row above, address neighbouring macroblocks: block (0, 0)
// is cell 12 and its top-left neighbour cell 3.
int luma_cell(int x, int y) {
    return 8 * (1 + y) + 4 + x;
}
// Coordinates of -1 reach the neighbours here as well. The second plane starts three rows below
// the first, which leaves a row for its upper neighbours.
int chroma_cell(int plane, int x, int y) {
    return 8 * (plane ? 4 + y : 1 + y) + 1 + x;
}
// Indices 16 to 19 belong to the first chroma plane and 20 to 23 to the second. Block 22 is plane
// 1, x 0, y 1, which is cell 41.
int cell_of(int i) {
    if (i < 16)
        return luma_cell(blk_x(i), blk_y(i));
    return chroma_cell((i - 16) / 4, (i - 16) % 2, (i - 16) / 2 % 2);
}

// Fixture with an encoder that has just the state the residual writer uses: parameter sets,
// profile, log callback and an output buffer. Tests set neighbour counts directly in the cache and
// compare the bits that come out.
class CavlcTest : public ::testing::Test {
protected:
    // Declared before the encoder so that it is destroyed after it; h keeps pointers to this
    // object and to the parameter sets inside it.
    ovix_stream stream = {};
    std::unique_ptr<ovix_encoder> h;
    std::vector<uint8_t> buf;
    bs_writer bs;

    void SetUp() override {
        h.reset(new ovix_encoder());
        h->param.pf_log = capture_log;
        h->param.i_log_level = OVIX_LOG_DEBUG;
        h->stream = &stream;
        h->sps = &stream.sps;
        h->pps = &stream.pps;
        // High profile, where levels beyond the 12-bit escape can be coded exactly. Tests of the
        // clipping lower this themselves.
        h->sps->i_profile_idc = 100;
        g_log.clear();
        buf.assign(1 << 16, 0);
        bs_init(&bs, buf.data(), (int)buf.size());
        bs.i_bits_encoded = 0;
    }

    // The bits written so far; those of the partly filled byte are its low 8 - i_left bits.
    static std::string flushed_bits(const bs_writer &w) {
        // Whole bytes come from the buffer. The pending byte is not yet shifted into place: with
        // i_left of 5 it holds three bits, numbered 2 to 0, and the loop emits them from the top.
        // Nothing is emitted for i_left of 8.
        std::string s = bits_of(w.p_start, (int)(w.p - w.p_start) * 8);
        for (int i = 7 - w.i_left; i >= 0; i--)
            s += (*w.p >> i & 1) ? '1' : '0';
        return s;
    }

    // Sets the coefficient counts left of and above block idx (0x80: missing).
    void set_neighbour_counts(int idx, int i_left, int i_top) {
        // A negative index is mapped to block 0, whose neighbours then serve for the prediction.
        const int c = cell_of(idx < 0 ? 0 : idx);
        h->mb.cache.non_zero_count[c - 1] = (uint8_t)i_left;
        h->mb.cache.non_zero_count[c - 8] = (uint8_t)i_top;
    }

    // Writes one block at the writer's start and returns its bits; checks the size mode's count.
    std::string write_block(int idx, const std::vector<int16_t> &l, int i_extra_size = 0) {
        // The writer restarts at the beginning of the buffer at each call, so a block can be
        // parsed from bit 0 and earlier contents do not matter.
        bs_init(&bs, buf.data(), (int)buf.size());
        const int i_nonzero = (int)std::count_if(l.begin(), l.end(), [](int16_t v) { return v != 0; });
        EXPECT_EQ(block_residual_write_cavlc<bs_write_mode>(h.get(), &bs, idx, l.data(), (int)l.size()),
                  i_nonzero);
        // The size mode gets a writer without any buffer: it may only add to i_bits_encoded. It
        // has to return the same coefficient count as the write mode, and its bits may differ from
        // the written ones only by the penalty given in i_extra_size.
        bs_writer sz = {};
        EXPECT_EQ(block_residual_write_cavlc<bs_size_mode>(h.get(), &sz, idx, l.data(), (int)l.size()),
                  i_nonzero);
        EXPECT_EQ(sz.i_bits_encoded, bs_pos(&bs) + i_extra_size);
        const std::string bits = flushed_bits(bs);
        // Alignment is done on a copy, which shares the buffer but leaves the position in bs where
        // the block ended.
        bs_writer end = bs;
        bs_align_zero(&end);  // the last byte in place for the reader
        return bits;
    }
};

// ---- code tables -----------------------------------------------------------------------------

// Each table holds exactly the codes of its file, at the index the file's two numbers give.
TEST(CavlcTables, EqualTheStandardsTables) {
    const Tables &t = tables();
    // index turns the first three columns of a row into a position in the flat table. i_len is the
    // column of the length, with the code value and the bit string in the two columns after it.
    // Tables with two keys receive the length as third argument and ignore it.
    auto check = [](const std::vector<std::vector<std::string>> &rows, const ovix_vlc *table, int i_entries,
                    const std::function<int(int, int, int)> &index, int i_len) {
        int i_listed = 0;
        for (auto &r : rows) {
            const ovix_vlc &v = table[index(std::stoi(r[0]), std::stoi(r[1]), std::stoi(r[2]))];
            EXPECT_EQ(v.length, std::stoi(r[i_len])) << r[0] << " " << r[1];
            EXPECT_EQ(v.code, std::stoi(r[i_len + 1])) << r[0] << " " << r[1];
            // Ties the file's own bit string to its numeric code; without this a typing error in
            // one column could mislead the reader while the encoder's table passes.
            EXPECT_EQ(std::stoul(r[i_len + 2], nullptr, 2), v.code);
            i_listed++;
        }
        // The row loop proves that the listed entries are right. Counting the nonzero lengths
        // catches entries the encoder has in addition, for combinations that cannot occur.
        int i_coded = 0;
        for (int i = 0; i < i_entries; i++)
            i_coded += table[i].length != 0;
        EXPECT_EQ(i_coded, i_listed);  // entries the file does not list are empty
    };
    // Five classes of 17 coefficient counts by 4 trailing-one counts, hence 68 entries per class.
    // Class 1 with TotalCoeff 4 and TrailingOnes 3 is entry 68 + 16 + 3 = 87.
    check(
        t.coeff_token_rows, ovix_coeff_token[0], 5 * 68,
        [](int c, int n, int t1) { return c * 68 + n * 4 + t1; }, 3);
    // The encoder's table starts at TotalCoeff 1, so the row is n - 1; each row has room for 0 to
    // 15 zeros.
    check(
        t.total_zeros_rows, ovix_total_zeros[0], 15 * 16, [](int n, int z, int) { return (n - 1) * 16 + z; },
        2);
    check(
        t.total_zeros_dc_rows, ovix_total_zeros_dc[0], 3 * 4,
        [](int n, int z, int) { return (n - 1) * 4 + z; }, 2);
    // Rows are zerosLeft 1 to 7, the last one shared by everything above 6, and columns are runs 0
    // to 14.
    check(
        t.run_before_rows, ovix_run_before[0], 7 * 15, [](int z, int r, int) { return (z - 1) * 15 + r; }, 2);
}

// ---- residual blocks: hand-checked codes -------------------------------------------------------

struct BlockCase {
    const char *name;
    // A luma block 0 to 15, a chroma AC block 16 to 23, or one of the two DC constants.
    int idx;        // block index
    int left, top;  // neighbour counts (0x80: missing)
    int profile;
    // The length of the vector is the number of positions in the block: 4 for chroma DC, 15 for
    // AC, otherwise 16.
    std::vector<int16_t> levels;
    std::string bits;  // spaces separate the syntax elements
};

// n positions of zero except pos, which isolates the code of a single level.
std::vector<int16_t> one_level(int n, int pos, int v) {
    std::vector<int16_t> l(n, 0);
    l[pos] = (int16_t)v;
    return l;
}

std::vector<BlockCase> block_cases() {
    const int NA = 0x80;
    // The example with three trailing ones: 0, 3, -1, 0, 0, -1, 1, then zeros.
    std::vector<int16_t> ex = {0, 3, -1, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Signs of 1, -1, -1 read from the end, then level 3 as code 4 (four zeros and a one),
    // total_zeros 3, and the runs 0, 2 and 0. The run below the last level is implied. Only
    // coeff_token depends on nC, so the cases share this tail.
    const std::string ex_tail = " 011 00001 0100 11 01 1";
    // Eleven levels: the first beyond the trailing ones codes with suffix length 1.
    std::vector<int16_t> eleven(16, 0);
    // Ten levels of 2 below the one set at position 10 make eleven in total, with no trailing
    // ones.
    for (int i = 0; i < 10; i++)
        eleven[i] = 2;
    std::vector<int16_t> eleven_esc = eleven;
    // Level 16 has code 2 * 16 - 2 = 30, less 2 for the missing trailing ones: 28. At suffix
    // length 1 that is prefix 14, suffix 0, the last value before the escape.
    eleven[10] = 16;
    // One more in magnitude gives code 30, which is prefix 15 and a 12-bit suffix of 0.
    eleven_esc[10] = 17;
    // Suffix length growing from 0 to its cap of 6.
    std::vector<int16_t> grow = {1000, 200, -100, 30, 10, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // All 15 levels of an AC block coded: no total_zeros, no run_before.
    std::vector<int16_t> full_ac(15, 1);
    // The first and the last position: a run of 14 zeros.
    std::vector<int16_t> far = one_level(16, 15, -1);
    // Levels are coded from the end of the scan, so the sign of the -1 at position 15 precedes
    // that of this 1: the signs read "10".
    far[0] = 1;
    // How a row is derived, for chroma DC 0, -2, 0, 1: coeff_token for two levels with one
    // trailing one, sign 0 for the 1, then -2 as code 3 less 2 = 1 ("01"), total_zeros 2 ("00"),
    // and run 1 with two zeros left ("01"). A level is written as its prefix zeros, a one, then
    // its suffix.
    return {
        {"zero block, nC 0", 0, NA, NA, 100, std::vector<int16_t>(16, 0), "1"},
        {"zero block, nC 8", 0, 8, NA, 100, std::vector<int16_t>(16, 0), "000011"},
        {"zero chroma DC", BLOCK_INDEX_CHROMA_DC, 0, 0, 100, std::vector<int16_t>(4, 0), "01"},
        {"trailing ones, nC 0", 0, NA, NA, 100, ex, "000011" + ex_tail},
        {"trailing ones, nC 3 (class 1)", 0, 3, 3, 100, ex, "0100" + ex_tail},
        {"trailing ones, nC 4 from 3 and 4 (class 2)", 0, 3, 4, 100, ex, "1011" + ex_tail},
        {"trailing ones, nC 16 (class 3)", 0, 16, NA, 100, ex, "001111" + ex_tail},
        {"chroma DC with a run", BLOCK_INDEX_CHROMA_DC, 0, 0, 100, {0, -2, 0, 1}, "000110 0 01 00 01"},
        {"chroma DC, 4 levels", BLOCK_INDEX_CHROMA_DC, 0, 0, 100, {1, -1, 1, 1}, "0000000 001 1"},
        {"chroma DC, 3 zeros", BLOCK_INDEX_CHROMA_DC, 0, 0, 100, {0, 0, 0, 1}, "1 0 000"},
        {"luma DC predicts as block 0",
         BLOCK_INDEX_LUMA_DC,
         4,
         4,
         100,
         {5, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "01111 1 0000001 110 0"},
        {"chroma AC, nC 8, 14 zeros", 16, 8, NA, 100, one_level(15, 14, 1), "000001 0 000000010"},
        {"luma AC, all 15 coded", 5, NA, NA, 100, full_ac, "0000000000001100 000 1" + rep(" 10", 11)},
        {"run over more than 6 zeros", 0, 2, 2, 100, far, "011 10 000000 00000000001"},
        {"prefix 14, suffix length 0", 0, NA, NA, 100, one_level(16, 0, -16),
         "000101 00000000000000 1 1111 1"},
        {"prefix 15 escape, v 0", 0, NA, NA, 100, one_level(16, 0, 17),
         "000101 000000000000000 1 000000000000 1"},
        {"prefix 15 escape, v 1", 0, NA, NA, 100, one_level(16, 0, -17),
         "000101 000000000000000 1 000000000001 1"},
        {"prefix 14, suffix length 1", 0, NA, NA, 100, eleven,
         "000000000001111 00000000000000 1 0" + rep(" 110", 10) + " 0000"},
        {"prefix 15, suffix length 1", 0, NA, NA, 100, eleven_esc,
         "000000000001111 000000000000000 1 000000000000" + rep(" 110", 10) + " 0000"},
        {"suffix length adaptation", 0, NA, NA, 100, grow,
         "0000000001011 1 000010 0000110 00000001010 00000000000010111 000000000000101110 "
         "000000000000000 1 010000001110 000001"},
        {"v 4095: prefix 15", 0, NA, NA, 100, one_level(16, 0, -2064),
         "000101 000000000000000 1 111111111111 1"},
        {"v 4096: prefix 16", 0, NA, NA, 100, one_level(16, 0, 2065),
         "000101 0000000000000000 1 0000000000000 1"},
        {"v 12287: prefix 16", 0, NA, NA, 100, one_level(16, 0, -6160),
         "000101 0000000000000000 1 1111111111111 1"},
        {"v 12288: prefix 17", 0, NA, NA, 100, one_level(16, 0, 6161),
         "000101 00000000000000000 1 00000000000000 1"},
    };
}

// Each case is checked twice: against the hand-derived string, which pins the exact bits, and
// through the reader, which confirms that the string means those levels.
TEST_F(CavlcTest, ResidualBlocksCodeAsTheStandardGives) {
    for (const BlockCase &c : block_cases()) {
        SCOPED_TRACE(c.name);
        h->sps->i_profile_idc = c.profile;
        set_neighbour_counts(c.idx, c.left, c.top);
        EXPECT_EQ(write_block(c.idx, c.levels), strip(c.bits));
        // And the standard's parsing gives the levels back.
        int nC = c.idx == BLOCK_INDEX_CHROMA_DC  ? -1
                 : c.left < 0x80 && c.top < 0x80 ? (c.left + c.top + 1) >> 1
                 : c.left < 0x80                 ? c.left
                 : c.top < 0x80                  ? c.top
                                                 : 0;
        BitReader r(buf.data());
        int levels[16];
        read_residual_block(r, nC, (int)c.levels.size(), levels);
        // The end position must agree as well, since surplus or missing bits after the last level
        // would not show in the levels themselves.
        EXPECT_EQ(r.i_pos, (int)strip(c.bits).size());
        for (size_t i = 0; i < c.levels.size(); i++)
            EXPECT_EQ(levels[i], c.levels[i]) << i;
    }
    // The large levels are legal in High profile, so none of the cases may log an overflow.
    EXPECT_EQ(g_log, "");
}

// Derivation for level 2517: code 2 * 2517 - 2 = 5032, less 2 for a first level without trailing
// ones, less the 30 where prefix 15 starts, leaves 5000. Twelve bits hold at most 4095, and the
// lowest bit carries the sign, so clipping must keep the parity.
TEST_F(CavlcTest, LevelBeyondTheMainProfileEscapeIsClippedAndCostsAMillion) {
    h->sps->i_profile_idc = 77;
    set_neighbour_counts(0, 0x80, 0x80);
    // Level 2517 needs v 5000; coded as v 4094, the largest 12-bit value of its parity.
    const std::string bits = write_block(0, one_level(16, 0, 2517), 1000000);
    // coeff_token for one level, 15 zeros and a one, the 12-bit suffix 4094, then total_zeros 0.
    EXPECT_EQ(bits, strip("000101 000000000000000 1 111111111110 1"));
    EXPECT_EQ(g_log, "OVERFLOW levelcode=5000 is only allowed in High Profile");
    // Odd v keeps its parity; the size mode logs nothing.
    g_log.clear();
    // Calls the size mode on its own, because write_block would also run the write mode and put
    // its message in the log.
    bs_writer sz = {};
    const std::vector<int16_t> odd = one_level(16, 0, -2517);
    block_residual_write_cavlc<bs_size_mode>(h.get(), &sz, 0, odd.data(), 16);
    // coeff_token takes 6 bits, the escape 15 + 1 + 12 = 28 and total_zeros 1. The million on top
    // makes such a block unattractive to anything that compares sizes.
    EXPECT_EQ(sz.i_bits_encoded, 6 + 28 + 1 + 1000000);
    EXPECT_EQ(g_log, "");
    EXPECT_EQ(write_block(0, odd, 1000000), strip("000101 000000000000000 1 111111111111 1"));
    // The last level that fits is coded exactly in Main profile too.
    g_log.clear();
    // Level -2064 gives 4127 - 2 - 30 = 4095, the largest suffix that fits, so there is neither a
    // penalty nor a message.
    EXPECT_EQ(write_block(0, one_level(16, 0, -2064)), strip("000101 000000000000000 1 111111111111 1"));
    EXPECT_EQ(g_log, "");
}

// Random blocks of every category and neighbour situation, up to the extreme levels, decode back
// exactly and the size mode counts what is written.
TEST_F(CavlcTest, RandomBlocksDecodeBack) {
    // A fixed seed makes the sequence repeatable, so the iteration number in a failure trace
    // identifies the block.
    std::mt19937 rng(1234);
    struct Cat {
        int idx_lo, idx_hi, count;
    };
    // Luma DC, luma AC, full luma 4x4, chroma DC and chroma AC, each with its range of block
    // indices and its number of positions.
    const Cat cats[] = {{BLOCK_INDEX_LUMA_DC, BLOCK_INDEX_LUMA_DC, 16},
                        {0, 15, 15},
                        {0, 15, 16},
                        {BLOCK_INDEX_CHROMA_DC, BLOCK_INDEX_CHROMA_DC, 4},
                        {16, 23, 15}};
    const int profiles[] = {66, 77, 100};
    // The levels are found by the portable and by the SIMD mask of nonzero levels in turn; each
    // block is exactly as long as its levels, so that a read past them shows under the sanitizer.
    const uint32_t cpus[] = {0, ovix_cpu_detect()};
    // The category changes at each step and the CPU flags after every five, so ten iterations pass
    // through all combinations of the two.
    for (int it = 0; it < 6000; it++) {
        const Cat &cat = cats[it % 5];
        h->param.cpu = cpus[it / 5 % 2];
        const int idx = cat.idx_lo + (int)(rng() % (cat.idx_hi - cat.idx_lo + 1));
        const int profile = profiles[rng() % 3];
        h->sps->i_profile_idc = profile;
        // Main and Baseline code levels up to 2063 exactly.
        const int i_max = profile >= 100 ? 32768 : 2063;
        std::vector<int16_t> l(cat.count, 0);
        // Density 0 leaves the block empty, 1 to 3 keep about a quarter to three quarters of the
        // positions, and 4 fills them all, which reaches the case without total_zeros.
        const int density = (int)(rng() % 5);
        for (auto &v : l) {
            if (density != 4 && (int)(rng() % 4) >= density)
                continue;
            int a;
            // Three draws in eight are 1, so trailing ones are frequent; the rest spread over
            // small, medium and arbitrary sizes and the three largest magnitudes the profile codes
            // exactly.
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    a = 1;
                    break;
                case 3:
                case 4:
                    a = 2 + (int)(rng() % 6);
                    break;
                case 5:
                    a = 8 + (int)(rng() % 100);
                    break;
                case 6:
                    a = 1 + (int)(rng() % i_max);
                    break;
                default:
                    a = i_max - (int)(rng() % 3);
                    break;
            }
            int s = rng() & 1 ? -a : a;
            // A magnitude of 32768 exists in 16 bits only as a negative number, so a positive draw
            // of it becomes -32768.
            v = (int16_t)(s > 32767 ? -32768 : s);
        }
        // One time in four the neighbour is marked missing with 0x80; otherwise it has 0 to 16
        // coefficients.
        int i_left = rng() % 4 ? (int)(rng() % 17) : 0x80;
        int i_top = rng() % 4 ? (int)(rng() % 17) : 0x80;
        set_neighbour_counts(idx, i_left, i_top);
        // The same prediction a decoder makes: the rounded mean if both neighbours exist, the
        // single one if only one does, else 0. Chroma DC does not use the neighbours.
        int nC = idx == BLOCK_INDEX_CHROMA_DC    ? -1
                 : i_left < 0x80 && i_top < 0x80 ? (i_left + i_top + 1) >> 1
                 : i_left < 0x80                 ? i_left
                 : i_top < 0x80                  ? i_top
                                                 : 0;
        SCOPED_TRACE("iteration " + std::to_string(it));
        const std::string bits = write_block(idx, l);
        BitReader r(buf.data());
        int levels[16];
        read_residual_block(r, nC, cat.count, levels);
        // An assertion that ends the test, since after a wrong length the levels that follow tell
        // nothing more.
        ASSERT_EQ(r.i_pos, (int)bits.size());
        for (int i = 0; i < cat.count; i++)
            ASSERT_EQ(levels[i], l[i]) << i;
    }
    EXPECT_EQ(g_log, "");
}

// Below High profile the encoder clips levels before reconstruction to what the writer codes: the
// clipped block writes the same bits as the original, without the overflow warning, and a decoder
// reads exactly the clipped levels back. Blocks that fit are left alone.
TEST_F(CavlcTest, LevelsClippedBeforeReconstructionAreWhatADecoderReads) {
    std::mt19937 rng(99);
    h->sps->i_profile_idc = 77;
    const int counts[] = {16, 15, 4};
    int i_clipped = 0;
    for (int it = 0; it < 3000; it++) {
        const int count = counts[it % 3];
        // Four positions stand for chroma DC; 15 and 16 use a random luma block.
        const int idx = count == 4 ? BLOCK_INDEX_CHROMA_DC : (int)(rng() % 16);
        std::vector<int16_t> l(count, 0);
        for (auto &v : l) {
            // Two positions in three stay zero, and of the others one in four may take any
            // magnitude up to 32767, far beyond what the profile can code.
            if (rng() % 3)
                continue;
            const int a = rng() % 4 ? 1 + (int)(rng() % 3) : 1 + (int)(rng() % 32767);
            v = (int16_t)(rng() & 1 ? -a : a);
        }
        // Both neighbours exist throughout this test, so nC is simply the rounded mean of the two
        // counts.
        set_neighbour_counts(idx, (int)(rng() % 17), (int)(rng() % 17));
        const int nC = idx == BLOCK_INDEX_CHROMA_DC ? -1
                                                    : (h->mb.cache.non_zero_count[cell_of(idx) - 1] +
                                                       h->mb.cache.non_zero_count[cell_of(idx) - 8] + 1) >>
                                                          1;
        SCOPED_TRACE("iteration " + std::to_string(it));
        std::vector<int16_t> clipped = l;
        // The clip works in place on a copy, and its return value must say exactly whether any
        // level changed.
        const bool b_changed = ovix_cavlc_clip_levels(clipped.data(), count);
        ASSERT_EQ(b_changed, clipped != l);
        i_clipped += b_changed;

        g_log.clear();
        // Penalties come in whole millions, while the real bits of a block stay far below one
        // million. Dividing and multiplying again therefore isolates the penalty, which
        // write_block is then told to expect.
        bs_writer sz = {};
        block_residual_write_cavlc<bs_size_mode>(h.get(), &sz, idx, l.data(), count);
        const std::string original = write_block(idx, l, sz.i_bits_encoded / 1000000 * 1000000);
        EXPECT_EQ(!g_log.empty(), b_changed);
        g_log.clear();
        // With no extra size given, this also requires that the clipped block costs no penalty.
        EXPECT_EQ(write_block(idx, clipped), original);
        EXPECT_EQ(g_log, "");
        BitReader r(buf.data());
        int levels[16];
        read_residual_block(r, nC, count, levels);
        for (int i = 0; i < count; i++)
            ASSERT_EQ(levels[i], clipped[i]) << i;
    }
    // Guards the test itself: random blocks that hardly ever needed clipping would prove little.
    EXPECT_GT(i_clipped, 100);

    // At the edge: after three trailing ones the first level codes its magnitude unadjusted, so
    // 2064 needs the escape beyond 12 bits and 2063 does not.
    struct Edge {
        std::vector<int16_t> l;
        bool b_clipped;
    };
    // The suffix is the level code less 30 and must not exceed 4095. After three trailing ones
    // 2063 gives 4124 - 30 = 4094 and 2064 gives 4096. Alone, the code is 2 lower, so 2064 gives
    // 4094 and fits while 2065 gives 4096.
    const Edge edges[] = {{{2063, 1, -1, 1}, false},
                          {{2064, 1, -1, 1}, true},
                          {{-2064, 1, 1, 1}, true},
                          {{2064}, false},
                          {{2065}, true}};
    for (const Edge &e : edges) {
        std::vector<int16_t> l = e.l;
        // Zeros are appended at the high-frequency end, which leaves the trailing ones where they
        // are coded first.
        l.resize(16);
        EXPECT_EQ(ovix_cavlc_clip_levels(l.data(), 16), e.b_clipped) << e.l[0] << " with " << e.l.size();
    }
}

// ---- macroblocks -----------------------------------------------------------------------------

// What a decoder knows of the neighbouring macroblocks; the test puts it into the neighbour cache
// as the cache load would.
struct Neighbours {
    // If a flag is false, the values stored for that neighbour are ignored both when the cache is
    // loaded and by the reader.
    bool left = false, top = false, topleft = false, topright = false;
    int nnz_left[4] = {}, nnz_top[4] = {};                        // luma counts by row, by column
    int nnz_c_left[2][2] = {}, nnz_c_top[2][2] = {};              // chroma, by plane
    int mode_left[4] = {2, 2, 2, 2}, mode_top[4] = {2, 2, 2, 2};  // intra 4x4 modes 0..8
    // First index is the list, second the row or column along the edge. The corner neighbours have
    // a single block per list.
    int ref_left[2][4] = {}, ref_top[2][4] = {}, ref_tl[2] = {}, ref_tr[2] = {};  // -1: none
    int16_t mv_left[2][4][2] = {}, mv_top[2][4][2] = {}, mv_tl[2][2] = {}, mv_tr[2][2] = {};
};

// The current macroblock as analysis and encoding leave it; blocks by raster position y * 4 + x.
struct Mb {
    int type = I_4x4, partition = PART_16x16, sub[4] = {PART_L0_8x8, PART_L0_8x8, PART_L0_8x8, PART_L0_8x8};
    // Plain mode numbers as they appear in the stream. For 8x8 blocks all four cells of a quadrant
    // hold the same mode.
    int modes[16] = {};  // coded intra 4x4 or 8x8 modes
    int i16_mode = 0, chroma_mode = 0;
    int ref[2][16];
    int16_t mv[2][16][2];
    // cbp_luma has one bit per 8x8 block. cbp_chroma is 0 for none, 1 for DC only, 2 for DC and
    // AC.
    int cbp_luma = 0, cbp_chroma = 0, transform = 0;
    // Equal values by default, so that the QP delta codes as 0 unless a test changes one of them.
    int qp = 26, last_qp = 26;
    ovix_mb_coeffs coeffs;
    Mb() {
        // Setting all bytes to 0xff makes each int -1, meaning that no list is used.
        memset(ref, -1, sizeof(ref));
        memset(mv, 0, sizeof(mv));
        memset(&coeffs, 0, sizeof(coeffs));
    }
};

// The macroblock as the reader parses it.
struct Dec {
    // Bit positions: the header runs from start to tex_start and the rest from tex_start to end,
    // which is how the encoder's statistics split a macroblock. For I_PCM tex_start equals end.
    int start = 0, tex_start = 0, end = 0;
    // -1 marks an element the parse did not reach, so an absent element cannot pass for a value of
    // 0.
    int mb_type = -1, type = -1, partition = -1, sub[4] = {-1, -1, -1, -1};
    int field_flag = -1;
    int pcm_align = 0;
    uint8_t pcm[384] = {};
    int modes[16] = {}, chroma_mode = -1, i16_mode = -1;
    int ref[2][16], mv[2][16][2];
    int cbp_luma = 0, cbp_chroma = 0, transform = 0, has_dqp = 0, dqp = 0;
    // Non-16x16 luma is stored in both layouts, since the check picks the one that fits the
    // macroblock's transform size.
    int dc16[16] = {}, ac[16][15] = {}, luma4x4[16][16] = {}, luma8x8[4][64] = {};
    int chroma_dc[2][4] = {}, chroma_ac[8][15] = {};
};

// B macroblock types 1-21 (Table 7-14): partition and the prediction of each half (1 list 0,
// 2 list 1, 3 both).
struct BType {
    // Bit l of a prediction says whether list l is used, so pred >> l & 1 is the test throughout
    // the reader.
    int partition, pred0, pred1;
};
// Indexed by mb_type. Entry 0 is a placeholder because direct macroblocks are handled before the
// lookup. The 16x16 rows repeat their prediction so that the macroblock type can be computed from
// both numbers without a special case.
const BType b_types[22] = {{0, 0, 0},         {PART_16x16, 1, 1}, {PART_16x16, 2, 2}, {PART_16x16, 3, 3},
                           {PART_16x8, 1, 1}, {PART_8x16, 1, 1},  {PART_16x8, 2, 2},  {PART_8x16, 2, 2},
                           {PART_16x8, 1, 2}, {PART_8x16, 1, 2},  {PART_16x8, 2, 1},  {PART_8x16, 2, 1},
                           {PART_16x8, 1, 3}, {PART_8x16, 1, 3},  {PART_16x8, 2, 3},  {PART_8x16, 2, 3},
                           {PART_16x8, 3, 1}, {PART_8x16, 3, 1},  {PART_16x8, 3, 2},  {PART_8x16, 3, 2},
                           {PART_16x8, 3, 3}, {PART_8x16, 3, 3}};
// B sub-macroblock types (Table 7-18): prediction (0 direct) and shape (0 4x4, 1 8x4, 2 4x8, 3 8x8).
const int b_sub_pred[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
// Read together with b_sub_pred at the same index: type 4 has prediction 1 and shape 1, a list 0
// block split into two 8x4 parts.
const int b_sub_shape[13] = {3, 3, 3, 3, 1, 2, 1, 2, 1, 2, 0, 0, 0};
// P sub-macroblock types (Table 7-17): shape.
const int p_sub_shape[4] = {3, 1, 2, 0};

// Position and size in 4x4 blocks, relative to the macroblock.
struct Rect {
    int x, y, w, h;
};
// Lists the parts of 8x8 block i8 in coding order, which matters since each vector is predicted
// from those before it. Block 3 with shape 1 gives {2, 2, 2, 1} and {2, 3, 2, 1}.
std::vector<Rect> sub_rects(int i8, int shape) {
    const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
    switch (shape) {
        case 3:
            return {{x, y, 2, 2}};
        case 1:
            return {{x, y, 2, 1}, {x, y + 1, 2, 1}};
        case 2:
            return {{x, y, 1, 2}, {x + 1, y, 1, 2}};
        default:
            return {{x, y, 1, 1}, {x + 1, y, 1, 1}, {x, y + 1, 1, 1}, {x + 1, y + 1, 1, 1}};
    }
}
// Any partition other than the two halved ones yields the whole macroblock.
std::vector<Rect> mb_rects(int partition) {
    if (partition == PART_16x8)
        return {{0, 0, 4, 2}, {0, 2, 4, 2}};
    if (partition == PART_8x16)
        return {{0, 0, 2, 4}, {2, 0, 2, 4}};
    return {{0, 0, 4, 4}};
}

struct Params {
    int slice = SLICE_TYPE_I;
    // Number of reference frames per list. With a single one, no reference index is written.
    int fref[2] = {1, 1};
    int transform_8x8_mode = 0;
    int direct_8x8_inference = 1;
};

// The macroblock_layer syntax of 7.3.5 with the predictions of 8.3.1.1, 8.3.2.1, 8.4.1.3 and 9.2.1.
class MbReader {
public:
    // The parameters, neighbours and macroblock are held by reference and must outlive the reader.
    // The macroblock is consulted only for the vectors of direct sub-blocks, which the stream does
    // not carry; everything else comes from the bits.
    MbReader(const Params &prm, const Neighbours &nbs, const Mb &mb, const uint8_t *buf)
        : p(prm), nb(nbs), m(mb), r(buf) {
        memset(d.ref, -1, sizeof(d.ref));
        memset(d.mv, 0, sizeof(d.mv));
    }

    // P slices number their inter types 0 to 4 and B slices 0 to 22, with the intra types
    // following. After subtracting 5 or 23 the intra branch is the same for all slices. The inter
    // branches return early, having read the rest themselves.
    Dec read(bool b_field_flag) {
        d.start = r.i_pos;
        // Whether the flag is present is not signalled, so the caller must know. A wrong
        // expectation shifts everything parsed after it.
        if (b_field_flag)
            d.field_flag = r.bit();
        d.mb_type = (int)r.ue();
        int t = d.mb_type;
        if (p.slice == SLICE_TYPE_P) {
            if (t < 5)
                return read_inter_p(t);
            t -= 5;
        } else if (p.slice == SLICE_TYPE_B) {
            if (t < 23)
                return read_inter_b(t);
            t -= 23;
        }
        if (t == 25) {
            d.type = I_PCM;
            // Samples start on a byte boundary. The skipped bits must be 0, and their number is
            // kept because the size mode leaves them out.
            for (; r.i_pos % 8; d.pcm_align++)
                EXPECT_EQ(r.bit(), 0) << "pcm_alignment_zero_bit";
            for (auto &v : d.pcm)
                v = (uint8_t)r.u(8);
            d.end = d.tex_start = r.i_pos;
            return d;
        }
        // Types I_4x4 and I_8x8 share this number; the flag that tells them apart comes before the
        // modes because it decides whether 16 or 4 of them follow.
        if (t == 0) {
            if (p.transform_8x8_mode)
                d.transform = r.bit();
            d.type = d.transform ? I_8x8 : I_4x4;
            read_intra_modes();
        } else {
            d.type = I_16x16;
            // Type 1 to 24 packs three values: 21 gives mode 20 % 4 = 0, chroma 20 / 4 % 3 = 2
            // and, being at least 13, all luma blocks coded.
            d.i16_mode = (t - 1) % 4;
            d.cbp_chroma = (t - 1) / 4 % 3;
            d.cbp_luma = t >= 13 ? 15 : 0;
        }
        d.chroma_mode = (int)r.ue();
        return read_texture();
    }

private:
    const Params &p;
    const Neighbours &nb;
    const Mb &m;
    BitReader r;
    Dec d;
    // Stays true as long as no sub-partition is smaller than 8x8, which is the condition for
    // sending the 8x8 transform flag after coded_block_pattern.
    bool no_sub_8x8 = true;

    void read_intra_modes() {
        // Row 0 and column 0 hold the neighbouring macroblocks' modes, so that a block at the edge
        // needs no special case.
        int grid[5][5];  // [y + 1][x + 1], -1 when not available
        for (int i = 0; i < 4; i++) {
            grid[i + 1][0] = nb.left ? nb.mode_left[i] : -1;
            grid[0][i + 1] = nb.top ? nb.mode_top[i] : -1;
        }
        const int step = d.transform ? 4 : 1;
        for (int blk = 0; blk < 16; blk += step) {
            const int x = blk_x(blk), y = blk_y(blk);
            const int a = grid[y + 1][x], b = grid[y][x + 1];
            // If either neighbour is missing the prediction is DC, mode 2; otherwise it is the
            // smaller of the two modes.
            const int pred = a < 0 || b < 0 ? 2 : std::min(a, b);
            int mode = pred;
            // A one bit means the predicted mode. Otherwise three bits number the eight remaining
            // modes with the predicted one left out: against prediction 2, the value 1 is mode 1
            // and the value 6 is mode 7.
            if (!r.bit()) {
                const int rem = (int)r.u(3);
                mode = rem < pred ? rem : rem + 1;
            }
            // An 8x8 mode is copied to its four cells, so later blocks find it whichever cell they
            // look at.
            for (int j = 0; j < (d.transform ? 2 : 1); j++)
                for (int i = 0; i < (d.transform ? 2 : 1); i++) {
                    grid[y + j + 1][x + i + 1] = mode;
                    d.modes[(y + j) * 4 + x + i] = mode;
                }
        }
    }

    // A neighbouring 4x4 block's reference and vector for the vector prediction, or none.
    struct MvNb {
        // Being available and having a reference are separate: a block that does not use this list
        // is available with reference -1, and that must not trigger the fallback to another
        // neighbour.
        bool avail;
        int ref, mv[2];
    };
    // Marks, per list, the blocks already parsed. Blocks later in coding order count as
    // unavailable although they lie inside the macroblock.
    bool decoded[2][4][4] = {};
    static constexpr int zero_mv[2] = {0, 0};
    // x and y are relative to the macroblock, and values outside 0 to 3 select a neighbouring one.
    // Without a match the result stays unavailable with reference -1 and a zero vector.
    MvNb neighbour(int l, int x, int y) {
        MvNb n = {false, -1, {0, 0}};
        auto take = [&](bool avail, int ref, const int16_t *mv) {
            if (avail)
                n = {true, ref, {mv[0], mv[1]}};
        };
        if (x >= 0 && x < 4 && y >= 0 && y < 4) {
            if (decoded[l][y][x])
                n = {true, d.ref[l][y * 4 + x], {d.mv[l][y * 4 + x][0], d.mv[l][y * 4 + x][1]}};
        } else if (y < 0 && x >= 0 && x < 4) {
            take(nb.top, nb.ref_top[l][x], nb.mv_top[l][x]);
        } else if (y < 0 && x == 4) {
            take(nb.topright, nb.ref_tr[l], nb.mv_tr[l]);
        } else if (y < 0 && x < 0) {
            take(nb.topleft, nb.ref_tl[l], nb.mv_tl[l]);
        } else if (x < 0) {
            take(nb.left, nb.ref_left[l][y], nb.mv_left[l][y]);
        }
        // A position to the right of the macroblock at y of 0 or more matches no branch and is
        // returned as unavailable, since that macroblock comes later.
        return n;
    }

    // 8.4.1.3: the predictor of partition rc (part_idx of a 16x8 or 8x16 macroblock partition,
    // -1 otherwise) with reference ref.
    void predict(int l, const Rect &rc, int part_idx, int ref, int mvp[2]) {
        // a is the left neighbour, b the upper one and c the one above and to the right.
        MvNb a = neighbour(l, rc.x - 1, rc.y), b = neighbour(l, rc.x, rc.y - 1);
        MvNb c = neighbour(l, rc.x + rc.w, rc.y - 1);
        // The block above and to the left stands in only if c is unavailable, not if c merely has
        // another reference.
        if (!c.avail)
            c = neighbour(l, rc.x - 1, rc.y - 1);
        // With nothing above, the left neighbour takes all three places, and the median below
        // becomes its vector.
        if (!b.avail && !c.avail && a.avail)
            b = c = a;
        // Halved macroblocks first try one neighbour by direction: the upper half b, the lower
        // half a, the left half a, the right half c. It counts only if it has the same reference;
        // otherwise the general rule applies.
        const MvNb *pick = nullptr;
        if (part_idx >= 0 && d.partition == PART_16x8)
            pick = part_idx == 0 ? (b.ref == ref ? &b : nullptr) : (a.ref == ref ? &a : nullptr);
        else if (part_idx >= 0 && d.partition == PART_8x16)
            pick = part_idx == 0 ? (a.ref == ref ? &a : nullptr) : (c.ref == ref ? &c : nullptr);
        if (!pick) {
            // A single neighbour with the same reference is taken as it is; with none, two or
            // three matches the median decides.
            const int n = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
            if (n == 1)
                pick = a.ref == ref ? &a : b.ref == ref ? &b : &c;
        }
        // Median for each component. For 4, -2 and 7: max(-2, min(4, 7)) = 4. Unavailable
        // neighbours take part as zero.
        for (int k = 0; k < 2; k++)
            mvp[k] =
                pick ? pick->mv[k]
                     : std::max(std::min(a.mv[k], b.mv[k]), std::min(std::max(a.mv[k], b.mv[k]), c.mv[k]));
    }

    // Also called for lists a partition does not use, with reference -1, so that these blocks
    // count as available to the partitions after them.
    void fill(int l, const Rect &rc, int ref, const int mv[2]) {
        for (int y = rc.y; y < rc.y + rc.h; y++)
            for (int x = rc.x; x < rc.x + rc.w; x++) {
                d.ref[l][y * 4 + x] = ref;
                d.mv[l][y * 4 + x][0] = mv[0];
                d.mv[l][y * 4 + x][1] = mv[1];
                decoded[l][y][x] = true;
            }
    }

    // A partition of list l: mvd, then its vector from the predictor.
    void read_mv(int l, const Rect &rc, int part_idx, int ref) {
        // Prediction must come before fill, and fill before the next partition is read, because
        // each vector is predicted from the ones before it. The horizontal difference comes first
        // in the stream.
        int mvp[2];
        predict(l, rc, part_idx, ref, mvp);
        int mv[2];
        mv[0] = mvp[0] + r.se();
        mv[1] = mvp[1] + r.se();
        fill(l, rc, ref, mv);
    }

    Dec read_inter_p(int t) {
        // Types 3 and 4 both have four sub-macroblocks; type 4 states that all references are 0
        // and sends none.
        if (t >= 3)
            return read_sub_mbs(t == 4, false);
        const int parts[3] = {PART_16x16, PART_16x8, PART_8x16};
        d.type = P_L0;
        d.partition = parts[t];
        return read_mb_pred(1, 1);
    }

    Dec read_inter_b(int t) {
        if (t == 0) {
            // Direct macroblocks carry neither references nor vectors, so parsing goes on with
            // coded_block_pattern. Their 8x8 transform flag depends on the inference setting.
            d.type = B_DIRECT;
            no_sub_8x8 = p.direct_8x8_inference;
            return read_texture();
        }
        if (t == 22)
            return read_sub_mbs(false, true);
        const BType &bt = b_types[t];
        // The nine types with two predictions are numbered as three per first prediction: mb_type
        // 14 has predictions 2 and 3, so the offset is 3 * 1 + 2 = 5, B_L1_BI.
        d.type = B_L0_L0 + 3 * (bt.pred0 - 1) + bt.pred1 - 1;
        d.partition = bt.partition;
        return read_mb_pred(bt.pred0, bt.pred1);
    }

    Dec read_mb_pred(int pred0, int pred1) {
        const std::vector<Rect> rects = mb_rects(d.partition);
        const int preds[2] = {pred0, pred1};
        // References that are not sent stay at 0, which covers lists with a single frame.
        int refs[2][2] = {};
        for (int l = 0; l < 2; l++)
            for (size_t i = 0; i < rects.size(); i++)
                if (preds[i] >> l & 1 && p.fref[l] > 1)
                    refs[l][i] = r.te(p.fref[l] - 1);
        // The order is all references of list 0, those of list 1, then all vectors of list 0 and
        // those of list 1. An unused list is still filled, so the second partition sees its
        // neighbour as available without a reference.
        for (int l = 0; l < 2; l++)
            for (size_t i = 0; i < rects.size(); i++) {
                const int part_idx = rects.size() > 1 ? (int)i : -1;
                if (preds[i] >> l & 1)
                    read_mv(l, rects[i], part_idx, refs[l][i]);
                else
                    fill(l, rects[i], -1, zero_mv);
            }
        return read_texture();
    }

    Dec read_sub_mbs(bool b_ref0, bool b_b) {
        d.type = b_b ? B_8x8 : P_8x8;
        d.partition = PART_8x8;
        int shape[4], pred[4];
        // The four sub-types precede any reference or vector, so they have to be collected first.
        for (int i = 0; i < 4; i++) {
            const int st = (int)r.ue();
            shape[i] = b_b ? b_sub_shape[st] : p_sub_shape[st];
            pred[i] = b_b ? b_sub_pred[st] : 1;
            // Sub-partitions are numbered by prediction times four plus shape, so a list 1 block
            // with shape 3 is 4 + 3 = 7.
            d.sub[i] = pred[i] == 0 ? PART_DIRECT_8x8 : 4 * (pred[i] - 1) + shape[i];
            // A direct block counts as 8x8 only with direct_8x8_inference; the others need shape
            // 3.
            if (pred[i] == 0 ? !p.direct_8x8_inference : shape[i] != 3)
                no_sub_8x8 = false;
        }
        // Direct blocks have prediction 0, so neither bit test passes and no reference is read for
        // them.
        int refs[2][4] = {};
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if (pred[i] >> l & 1 && p.fref[l] > 1 && !b_ref0)
                    refs[l][i] = r.te(p.fref[l] - 1);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++) {
                const std::vector<Rect> rects = sub_rects(i, shape[i]);
                for (const Rect &rc : rects) {
                    if (pred[i] == 0) {
                        // Direct: the derived vectors, which the test takes from the encoder's state.
                        for (int y = rc.y; y < rc.y + rc.h; y++)
                            for (int x = rc.x; x < rc.x + rc.w; x++) {
                                // Nothing is coded for a direct block, yet the blocks after it
                                // predict from its vectors, so they must be filled in. Each 4x4
                                // block may have its own vector and reference.
                                const int mv[2] = {m.mv[l][y * 4 + x][0], m.mv[l][y * 4 + x][1]};
                                fill(l, {x, y, 1, 1}, m.ref[l][y * 4 + x], mv);
                            }
                    } else if (pred[i] >> l & 1) {
                        // Sub-partitions use the median rule, hence the part index of -1.
                        read_mv(l, rc, -1, refs[l][i]);
                    } else {
                        fill(l, rc, -1, zero_mv);
                    }
                }
            }
        return read_texture();
    }

    Dec read_texture() {
        const Tables &t = tables();
        d.tex_start = r.i_pos;
        // Relies on the three non-PCM intra types coming first in the enumeration.
        const bool b_intra = d.type <= I_16x16;
        // I_16x16 already gave its coded blocks in mb_type. For the others the code maps to a
        // different pattern for intra and inter, so the type must be known by now.
        if (d.type != I_16x16) {
            const int cbp = (b_intra ? t.cbp_intra : t.cbp_inter)[r.ue()];
            d.cbp_luma = cbp & 15;
            d.cbp_chroma = cbp >> 4;
            // Inter macroblocks send the transform flag here, and only with coded luma; the intra
            // ones had it before their modes.
            if (d.cbp_luma && p.transform_8x8_mode && !b_intra && no_sub_8x8)
                d.transform = r.bit();
        }
        // I_16x16 has a QP delta even without coded blocks, because its DC block is always sent.
        if (d.cbp_luma || d.cbp_chroma || d.type == I_16x16) {
            d.has_dqp = 1;
            d.dqp = r.se();
            read_residual();
        }
        d.end = r.i_pos;
        return d;
    }

    // 9.2.1: nC from the counts of the blocks left of and above a block, grid [y + 1][x + 1].
    static int nc(const int grid[5][5], bool left_mb, bool top_mb, int x, int y) {
        // Inside the macroblock a neighbour always exists; at the edge it depends on the
        // macroblock next to it. Counts 3 and 4 give (3 + 4 + 1) >> 1 = 4.
        const bool a = x > 0 || left_mb, b = y > 0 || top_mb;
        const int na = grid[y + 1][x], nb_ = grid[y][x + 1];
        return a && b ? (na + nb_ + 1) >> 1 : a ? na : b ? nb_ : 0;
    }

    void read_residual() {
        int luma[5][5] = {}, chroma[2][5][5] = {};
        for (int i = 0; i < 4; i++) {
            luma[i + 1][0] = nb.nnz_left[i];
            luma[0][i + 1] = nb.nnz_top[i];
        }
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 2; i++) {
                chroma[c][i + 1][0] = nb.nnz_c_left[c][i];
                chroma[c][0][i + 1] = nb.nnz_c_top[c][i];
            }
        int lv[16];
        if (d.type == I_16x16) {
            // The DC block uses the prediction of block 0 but its own count is not recorded, so
            // block 0 still predicts from the neighbouring macroblocks.
            read_residual_block(r, nc(luma, nb.left, nb.top, 0, 0), 16, lv);
            std::copy(lv, lv + 16, d.dc16);
        }
        for (int blk = 0; blk < 16; blk++) {
            const int x = blk_x(blk), y = blk_y(blk);
            // Blocks whose 8x8 bit is clear are not in the stream and count as 0 for the blocks
            // that predict from them.
            int tc = 0;
            if (d.cbp_luma >> (blk / 4) & 1) {
                const int nC = nc(luma, nb.left, nb.top, x, y);
                if (d.type == I_16x16) {
                    tc = read_residual_block(r, nC, 15, lv);
                    std::copy(lv, lv + 15, d.ac[blk]);
                } else {
                    tc = read_residual_block(r, nC, 16, lv);
                    std::copy(lv, lv + 16, d.luma4x4[blk]);
                    // An 8x8 block is sent as four interleaved 4x4 blocks: level k of part j is
                    // level 4 * k + j. Level 3 of block 6 becomes level 14 of 8x8 block 1.
                    for (int k = 0; k < 16; k++)
                        d.luma8x8[blk / 4][4 * k + blk % 4] = lv[k];
                }
            }
            luma[y + 1][x + 1] = tc;
        }
        // The DC blocks of both planes come before any AC block.
        if (d.cbp_chroma) {
            for (int c = 0; c < 2; c++) {
                read_residual_block(r, -1, 4, lv);
                std::copy(lv, lv + 4, d.chroma_dc[c]);
            }
        }
        // Only pattern 2 has AC levels. Each plane keeps its own grid of counts, so the two never
        // predict from each other.
        if (d.cbp_chroma & 2) {
            for (int c = 0; c < 2; c++)
                for (int b = 0; b < 4; b++) {
                    const int x = b % 2, y = b / 2;
                    chroma[c][y + 1][x + 1] =
                        read_residual_block(r, nc(chroma[c], nb.left, nb.top, x, y), 15, lv);
                    std::copy(lv, lv + 15, d.chroma_ac[4 * c + b]);
                }
        }
    }
};

// The standard's condition for transform_size_8x8_flag after coded_block_pattern.
bool transform_flag_allowed(const Params &p, const Mb &m) {
    // Intra types are excluded because their flag, where they have one, is sent before the modes.
    if (!p.transform_8x8_mode || m.type <= I_PCM)
        return false;
    if (m.type == B_DIRECT)
        return p.direct_8x8_inference;
    // A single sub-partition that is too small rules the flag out for the whole macroblock. The
    // remainder by four is the shape, whichever list is used.
    if (m.type == P_8x8 || m.type == B_8x8)
        for (int s : m.sub)
            if (s == PART_DIRECT_8x8 ? !p.direct_8x8_inference : s % 4 != PART_L0_8x8)
                return false;
    return true;
}

// Fixture for whole macroblocks. A test fills prm, nb and m; run() turns them into encoder state,
// codes it in both modes and parses it with MbReader, so a test only has to compare the result
// with m.
class CavlcMbTest : public CavlcTest {
protected:
    Params prm;
    Neighbours nb;
    Mb m;
    std::vector<int8_t> types;  // the frame's type array for the field-flag rule

    void apply_params() {
        h->sh.i_type = prm.slice;
        h->mb.pic.i_fref[0] = prm.fref[0];
        h->mb.pic.i_fref[1] = prm.fref[1];
        h->pps->b_transform_8x8_mode = prm.transform_8x8_mode;
        h->sps->b_direct8x8_inference = prm.direct_8x8_inference;
        h->param.analyse.inter = OVIX_ANALYSE_P8X8 | OVIX_ANALYSE_P4X4;
        // The two chroma planes lie side by side after the 256 luma samples, 8 samples apart in
        // the same rows.
        h->mb.pic.p_fenc[0] = h->mb.pic.fenc_buf;
        h->mb.pic.p_fenc[1] = h->mb.pic.fenc_buf + 256;
        h->mb.pic.p_fenc[2] = h->mb.pic.fenc_buf + 264;
    }

    // Fills the neighbour cache and the macroblock state as cache load, analysis and encoding do;
    // a DC mode is stored as one of its variants now and then, as the analysis may leave it.
    void load() {
        // Parameters first, then the whole cache is reset to its markers for missing neighbours,
        // so anything not stored below remains missing.
        apply_params();
        ovix_mb_state &mb = h->mb;
        ovix_mb_cache &c = mb.cache;
        memset(c.intra4x4_pred_mode, -1, sizeof(c.intra4x4_pred_mode));
        memset(c.non_zero_count, 0x80, sizeof(c.non_zero_count));
        // -2 means the macroblock does not exist, whereas -1 means it exists without using this
        // list. Vector prediction treats the two differently.
        memset(c.ref, -2, sizeof(c.ref));  // REF_UNAVAILABLE
        memset(c.mv, 0, sizeof(c.mv));
        // The values 9, 10 and 11 must be coded and predicted exactly like 2. k spreads the four
        // variants over the cells.
        static const int dc_variants[4] = {2, 9, 10, 11};
        auto dc_variant = [](int mode, int k) { return mode == 2 ? dc_variants[k % 4] : mode; };
        auto set_mv = [](int16_t *dst, const int16_t *src) {
            dst[0] = src[0];
            dst[1] = src[1];
        };
        for (int i = 0; i < 4; i++) {
            if (nb.left) {
                c.intra4x4_pred_mode[luma_cell(-1, i)] = (int8_t)dc_variant(nb.mode_left[i], i);
                c.non_zero_count[luma_cell(-1, i)] = (uint8_t)nb.nnz_left[i];
            }
            if (nb.top) {
                c.intra4x4_pred_mode[luma_cell(i, -1)] = (int8_t)dc_variant(nb.mode_top[i], i + 1);
                c.non_zero_count[luma_cell(i, -1)] = (uint8_t)nb.nnz_top[i];
            }
        }
        for (int p = 0; p < 2; p++)
            for (int i = 0; i < 2; i++) {
                if (nb.left)
                    c.non_zero_count[chroma_cell(p, -1, i)] = (uint8_t)nb.nnz_c_left[p][i];
                if (nb.top)
                    c.non_zero_count[chroma_cell(p, i, -1)] = (uint8_t)nb.nnz_c_top[p][i];
            }
        for (int l = 0; l < 2; l++) {
            for (int i = 0; i < 4; i++) {
                if (nb.left) {
                    c.ref[l][luma_cell(-1, i)] = (int8_t)nb.ref_left[l][i];
                    set_mv(c.mv[l][luma_cell(-1, i)], nb.mv_left[l][i]);
                }
                if (nb.top) {
                    c.ref[l][luma_cell(i, -1)] = (int8_t)nb.ref_top[l][i];
                    set_mv(c.mv[l][luma_cell(i, -1)], nb.mv_top[l][i]);
                }
            }
            // The corners only matter to vector prediction, so they have no modes or counts.
            if (nb.topleft) {
                c.ref[l][luma_cell(-1, -1)] = (int8_t)nb.ref_tl[l];
                set_mv(c.mv[l][luma_cell(-1, -1)], nb.mv_tl[l]);
            }
            if (nb.topright) {
                c.ref[l][luma_cell(4, -1)] = (int8_t)nb.ref_tr[l];
                set_mv(c.mv[l][luma_cell(4, -1)], nb.mv_tr[l]);
            }
            // All sixteen blocks are stored up front, including those a decoder has not reached
            // when it parses an earlier one. The reader's decoded flags are the counterpart that
            // keeps such blocks out of its prediction.
            for (int b = 0; b < 16; b++) {
                c.ref[l][luma_cell(b % 4, b / 4)] = (int8_t)m.ref[l][b];
                set_mv(c.mv[l][luma_cell(b % 4, b / 4)], m.mv[l][b]);
            }
        }
        // Current blocks: the coded flags of encoding, 0 for every block without residual.
        for (int b = 0; b < 16; b++) {
            c.intra4x4_pred_mode[luma_cell(b % 4, b / 4)] = (int8_t)dc_variant(m.modes[b], b);
            // From raster position to 8x8 block: b of 6 lies in row 1, column 2, so it is 0 * 2 +
            // 1 = 1.
            const int i8 = (b / 8) * 2 + (b % 4) / 2;
            // Only a flag at this point. The writer is expected to replace it with the real
            // coefficient count, which check() verifies.
            c.non_zero_count[luma_cell(b % 4, b / 4)] = (uint8_t)(m.cbp_luma >> i8 & 1);
        }
        for (int i = 16; i < 24; i++)
            c.non_zero_count[cell_of(i)] = m.cbp_chroma == 2;
        mb.i_type = m.type;
        mb.i_partition = m.partition;
        for (int i = 0; i < 4; i++)
            mb.i_sub_partition[i] = m.sub[i];
        mb.b_transform_8x8 = m.transform;
        mb.i_cbp_luma = m.cbp_luma;
        mb.i_cbp_chroma = m.cbp_chroma;
        // Both DC modes are stored as a variant here, yet the stream must show the plain numbers,
        // 2 for luma and 0 for chroma.
        mb.i_intra16x16_pred_mode = m.i16_mode == 2 ? 5 : m.i16_mode;    // DC_TOP
        mb.i_chroma_pred_mode = m.chroma_mode == 0 ? 4 : m.chroma_mode;  // DC_LEFT
        mb.i_qp = m.qp;
        mb.i_last_qp = m.last_qp;
        h->coeffs = m.coeffs;
    }

    // What one run produced: the parsed macroblock, the bit count, the bits as text, all 48 cells
    // of coefficient counts and the QP after writing.
    struct Written {
        Dec d;
        int bits;
        std::string bits_text;
        std::vector<uint8_t> nnz;
        int qp;
    };

    // Loads, counts in size mode, loads again, writes, and parses back; the two modes must agree
    // in their bits and in the coefficient counts they derive, the size mode must leave the state as
    // it was, and the statistics must add up.
    Written run(bool b_field_flag = false) {
        load();
        bs_writer sz = {};
        // A nonzero start shows that the size mode adds to the counter instead of overwriting it;
        // the 7 is subtracted again below.
        sz.i_bits_encoded = 7;
        const std::vector<uint8_t> mb_before = bytes_of(h->mb), coeffs_before = bytes_of(h->coeffs);
        // The size mode updates the counts in this copy, which is why the macroblock state itself
        // can be required to stay the same byte for byte.
        std::vector<uint8_t> nnz_size(h->mb.cache.non_zero_count, h->mb.cache.non_zero_count + 48);
        ovix_macroblock_size_cavlc(h.get(), &sz, nnz_size.data());
        EXPECT_TRUE(bytes_of(h->mb) == mb_before) << "the size mode changed the macroblock state";
        EXPECT_TRUE(bytes_of(h->coeffs) == coeffs_before) << "the size mode changed the levels";
        const int qp_size = h->mb.i_qp;

        // Loaded again, so the write starts from the same input whatever the size mode did.
        load();
        bs_init(&bs, buf.data(), (int)buf.size());
        // Cleared so that the counters can be compared with this one macroblock.
        memset(&h->stat, 0, sizeof(h->stat));
        ovix_macroblock_write_cavlc(h.get(), &bs);
        Written w;
        const int bits = bs_pos(&bs);
        // Taken before the alignment, so the text ends with the macroblock's last bit.
        w.bits_text = flushed_bits(bs);
        bs_writer end = bs;
        bs_align_zero(&end);  // the last byte in place for the reader
        w.bits = bits;
        w.nnz.assign(h->mb.cache.non_zero_count, h->mb.cache.non_zero_count + 48);
        w.qp = h->mb.i_qp;
        EXPECT_EQ(w.nnz, nnz_size);
        EXPECT_EQ(w.qp, qp_size);

        MbReader reader(prm, nb, m, buf.data());
        w.d = reader.read(b_field_flag);
        // If the reader stops anywhere else, some element was written twice, left out or coded
        // with the wrong length.
        EXPECT_EQ(w.d.end, bits);
        // The size mode counts all but the alignment of PCM samples.
        EXPECT_EQ(sz.i_bits_encoded - 7, bits - w.d.pcm_align);
        // Header bits end where the reader begins coded_block_pattern or, for I_16x16, the QP
        // delta. The rest belongs to the intra or the inter counter, and the other one stays 0.
        // PCM leaves all three at 0.
        const ovix_frame_stats &st = h->stat;
        if (m.type == I_PCM) {
            EXPECT_EQ(st.i_hdr_bits + st.i_itex_bits + st.i_ptex_bits, 0);
        } else {
            EXPECT_EQ(st.i_hdr_bits, w.d.tex_start - w.d.start);
            EXPECT_EQ(m.type <= I_16x16 ? st.i_itex_bits : st.i_ptex_bits, w.d.end - w.d.tex_start);
            EXPECT_EQ(m.type <= I_16x16 ? st.i_ptex_bits : st.i_itex_bits, 0);
        }
        return w;
    }
};

// Random macroblocks: their generator and the check of what the reader parsed.
class CavlcRandomMbTest : public CavlcMbTest {
protected:
    std::mt19937 rng{20251227};
    // Gives 0 to n - 1; n must be positive.
    int rnd(int n) { return (int)(rng() % (unsigned)n); }
    // Three times in four a short vector from -64 to 64, otherwise up to 4096 either way, so both
    // short and long differences occur.
    int16_t rnd_mv() { return (int16_t)(rnd(4) ? rnd(129) - 64 : rnd(8193) - 4096); }
    static constexpr int16_t garbage = 77;  // levels the writer must not read

    // Density 0 gives an empty block and 4 a full one. Most levels are 1 to 3 in magnitude; one in
    // six goes up to 3000, which reaches the long escapes of High profile.
    void random_block(int16_t *l, int n) {
        const int density = rnd(5);
        for (int i = 0; i < n; i++) {
            l[i] = 0;
            if (density == 0 || rnd(4) >= density)
                continue;
            const int a = rnd(6) ? 1 + rnd(3) : 1 + rnd(3000);
            l[i] = (int16_t)(rnd(2) ? -a : a);
        }
    }

    void random_neighbours() {
        // The number of references in prm must be set before this call, since it bounds the
        // neighbours' reference indices. The four availability flags are independent, so unusual
        // combinations occur as well.
        nb = Neighbours();
        nb.left = rnd(4) != 0;
        nb.top = rnd(4) != 0;
        nb.topleft = rnd(4) != 0;
        nb.topright = rnd(4) != 0;
        for (int i = 0; i < 4; i++) {
            nb.nnz_left[i] = rnd(17);
            nb.nnz_top[i] = rnd(17);
            nb.mode_left[i] = rnd(9);
            nb.mode_top[i] = rnd(9);
        }
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 2; i++) {
                nb.nnz_c_left[c][i] = rnd(17);
                nb.nnz_c_top[c][i] = rnd(17);
            }
        auto ref_mv = [&](int l, int &ref, int16_t *mv) {
            // From -1, no reference in this list, up to the last index.
            ref = rnd(prm.fref[l] + 1) - 1;
            mv[0] = rnd_mv();
            mv[1] = rnd_mv();
        };
        for (int l = 0; l < 2; l++) {
            for (int i = 0; i < 4; i++) {
                ref_mv(l, nb.ref_left[l][i], nb.mv_left[l][i]);
                ref_mv(l, nb.ref_top[l][i], nb.mv_top[l][i]);
            }
            ref_mv(l, nb.ref_tl[l], nb.mv_tl[l]);
            ref_mv(l, nb.ref_tr[l], nb.mv_tr[l]);
        }
    }

    // Gives the blocks of rc the prediction bits pred (bit l: list l) with one reference per list.
    void fill_rect(const Rect &rc, int pred, const int ref[2]) {
        // One vector per list covers the rectangle, as a partition has only one. An unused list
        // gets reference -1 and a zero vector, the same values the reader fills in.
        for (int l = 0; l < 2; l++) {
            const int16_t mv[2] = {rnd_mv(), rnd_mv()};
            for (int y = rc.y; y < rc.y + rc.h; y++)
                for (int x = rc.x; x < rc.x + rc.w; x++) {
                    m.ref[l][y * 4 + x] = pred >> l & 1 ? ref[l] : -1;
                    m.mv[l][y * 4 + x][0] = pred >> l & 1 ? mv[0] : 0;
                    m.mv[l][y * 4 + x][1] = pred >> l & 1 ? mv[1] : 0;
                }
        }
    }

    // Direct prediction as the analysis leaves it: a reference in at least one list per block.
    void fill_direct(const Rect &rc) {
        // use is 1 to 3, so at least one list applies. It is drawn for each 4x4 block, since
        // direct vectors may differ within a partition.
        for (int y = rc.y; y < rc.y + rc.h; y++)
            for (int x = rc.x; x < rc.x + rc.w; x++) {
                const int use = 1 + rnd(3);
                for (int l = 0; l < 2; l++) {
                    m.ref[l][y * 4 + x] = use >> l & 1 ? rnd(prm.fref[l]) : -1;
                    m.mv[l][y * 4 + x][0] = use >> l & 1 ? rnd_mv() : 0;
                    m.mv[l][y * 4 + x][1] = use >> l & 1 ? rnd_mv() : 0;
                }
            }
    }

    void random_mb(int type) {
        // Starts from the defaults and depends on prm for reference counts and transform mode, so
        // prm must be complete.
        m = Mb();
        m.type = type;
        // Independent QPs over the whole range 0 to 51 make the delta wrap around in many cases.
        m.qp = rnd(52);
        m.last_qp = rnd(52);
        m.chroma_mode = rnd(4);
        m.i16_mode = rnd(4);
        for (int i8 = 0; i8 < 4; i8++) {
            const int mode8 = rnd(9);
            for (int j = 0; j < 4; j++) {
                const int b = 4 * i8 + j;
                m.modes[blk_y(b) * 4 + blk_x(b)] = type == I_8x8 ? mode8 : rnd(9);
            }
        }
        int ref[2] = {0, 0};
        auto pick_refs = [&]() {
            ref[0] = rnd(prm.fref[0]);
            ref[1] = rnd(prm.fref[1]);
        };
        if (type == P_L0) {
            const int parts[3] = {PART_16x16, PART_16x8, PART_8x16};
            m.partition = parts[rnd(3)];
            for (const Rect &rc : mb_rects(m.partition)) {
                pick_refs();
                fill_rect(rc, 1, ref);
            }
        } else if (type >= B_L0_L0 && type <= B_BI_BI) {
            // The inverse of the reader's type formula: an offset of 5 gives first prediction 1
            // and second 2, which is list 1 and then both lists.
            const int p0 = (type - B_L0_L0) / 3, p1 = (type - B_L0_L0) % 3;
            const int parts[3] = {PART_16x8, PART_8x16, PART_16x16};
            // An undivided macroblock has a single prediction, so 16x16, last in the array, is
            // drawn only when the two halves agree.
            m.partition = parts[rnd(p0 == p1 ? 3 : 2)];
            const std::vector<Rect> rects = mb_rects(m.partition);
            for (size_t i = 0; i < rects.size(); i++) {
                pick_refs();
                fill_rect(rects[i], (i ? p1 : p0) + 1, ref);
            }
        } else if (type == P_8x8 || type == B_8x8) {
            m.partition = PART_8x8;
            // A third of the P_8x8 macroblocks have all references 0, the case with its own
            // mb_type.
            const bool b_all_ref0 = type == P_8x8 && rnd(3) == 0;
            for (int i8 = 0; i8 < 4; i8++) {
                // B analysis uses only the 8x8 sub-partitions; the smaller ones are written too but
                // carry no transform_size_8x8_flag rule of their own.
                const int b_subs[4] = {PART_L0_8x8, PART_L1_8x8, PART_BI_8x8, PART_DIRECT_8x8};
                m.sub[i8] = type == P_8x8 ? rnd(4) : prm.transform_8x8_mode ? b_subs[rnd(4)] : rnd(13);
                pick_refs();
                if (b_all_ref0)
                    ref[0] = 0;
                // For the direct type the remainder is no real shape, but any list of rectangles
                // covers the 8x8 block, which is all fill_direct needs.
                for (const Rect &rc : sub_rects(i8, m.sub[i8] % 4)) {
                    if (m.sub[i8] == PART_DIRECT_8x8)
                        fill_direct(rc);
                    else
                        fill_rect(rc, m.sub[i8] / 4 + 1, ref);
                }
            }
        } else if (type == B_DIRECT) {
            fill_direct({0, 0, 4, 4});
        }

        // An I_16x16 type can only express all luma blocks or none.
        m.cbp_luma = type == I_16x16 ? 15 * rnd(2) : rnd(16);
        m.cbp_chroma = rnd(3);
        // May be set for an inter macroblock without coded luma. No flag is sent then, and check()
        // does not compare it.
        m.transform = type == I_8x8 || (type != I_4x4 && transform_flag_allowed(prm, m) && rnd(2));
        ovix_mb_coeffs &c = m.coeffs;
        // Whatever is not overwritten below keeps a recognisable nonzero level, so a writer that
        // reads an uncoded block produces bits the check will notice.
        for (auto &blk : c.block4x4)
            for (auto &v : blk)
                v = garbage;
        for (auto &blk : c.luma8x8)
            for (auto &v : blk)
                v = garbage;
        for (auto &blk : c.chroma_dc)
            for (auto &v : blk)
                v = garbage;
        random_block(c.luma16x16_dc, 16);
        for (int i8 = 0; i8 < 4; i8++) {
            if (!(m.cbp_luma >> i8 & 1))
                continue;
            // AC levels start at index 1. Index 0 is the DC position and keeps its garbage value,
            // since DC is sent in a block of its own.
            if (type == I_16x16)
                for (int j = 0; j < 4; j++)
                    random_block(c.block4x4[4 * i8 + j] + 1, 15);
            else if (m.transform)
                random_block(c.luma8x8[i8], 64);
            else
                for (int j = 0; j < 4; j++)
                    random_block(c.block4x4[4 * i8 + j], 16);
        }
        if (m.cbp_chroma)
            for (auto &blk : c.chroma_dc)
                random_block(blk, 4);
        if (m.cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                random_block(c.block4x4[i] + 1, 15);
        for (auto &v : h->mb.pic.fenc_buf)
            v = (uint8_t)rnd(256);
    }

    static int count(const int16_t *l, int n) {
        int k = 0;
        for (int i = 0; i < n; i++)
            k += l[i] != 0;
        return k;
    }

    void check(const Written &w) {
        const Dec &d = w.d;
        const ovix_mb_coeffs &c = m.coeffs;
        // The assertion leaves only this function; the calling loop looks at HasFailure() to stop.
        ASSERT_EQ(d.type, m.type);
        if (m.type == I_PCM) {
            for (int i = 0; i < 256; i++)
                EXPECT_EQ(d.pcm[i], h->mb.pic.fenc_buf[i / 16 * ENC_STRIDE + i % 16]) << i;
            // i runs through both chroma planes, 64 samples each: i of 70 is plane 2, row 0,
            // column 6.
            for (int i = 0; i < 128; i++)
                EXPECT_EQ(d.pcm[256 + i], h->mb.pic.p_fenc[1 + i / 64][i % 64 / 8 * ENC_STRIDE + i % 8]) << i;
            return;
        }
        if (m.type == I_4x4 || m.type == I_8x8) {
            for (int b = 0; b < 16; b++)
                EXPECT_EQ(d.modes[b], m.modes[b]) << b;
        }
        if (m.type == I_16x16) {
            EXPECT_EQ(d.i16_mode, m.i16_mode);
        }
        if (m.type <= I_16x16) {
            EXPECT_EQ(d.chroma_mode, m.chroma_mode);
        }
        if (m.type == P_L0 || (m.type >= B_L0_L0 && m.type <= B_BI_BI)) {
            EXPECT_EQ(d.partition, m.partition);
        }
        if (m.type == P_8x8 || m.type == B_8x8) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(d.sub[i], m.sub[i]) << i;
        }
        // Direct prediction transmits nothing. For direct sub-blocks the reader copied the vectors
        // from m, so comparing them would prove nothing.
        if (m.type > I_PCM && m.type != B_DIRECT)
            for (int l = 0; l < 2; l++)
                for (int b = 0; b < 16; b++) {
                    const int i8 = b / 8 * 2 + b % 4 / 2;
                    if (m.type == B_8x8 && m.sub[i8] == PART_DIRECT_8x8)
                        continue;
                    SCOPED_TRACE("list " + std::to_string(l) + " block " + std::to_string(b));
                    EXPECT_EQ(d.ref[l][b], m.ref[l][b]);
                    // The vector of an unused list has no meaning and is not compared.
                    if (m.ref[l][b] >= 0) {
                        EXPECT_EQ(d.mv[l][b][0], m.mv[l][b][0]);
                        EXPECT_EQ(d.mv[l][b][1], m.mv[l][b][1]);
                    }
                }
        EXPECT_EQ(d.cbp_luma, m.cbp_luma);
        EXPECT_EQ(d.cbp_chroma, m.cbp_chroma);
        // Compared only where the stream carries the flag or the type implies it; elsewhere the
        // reader's 0 may differ from the macroblock's value.
        if (m.type == I_4x4 || m.type == I_8x8 || (m.cbp_luma && m.type != I_16x16)) {
            EXPECT_EQ(d.transform, m.transform);
        }
        EXPECT_EQ(w.qp, m.qp) << "the writer never sets the QP";
        EXPECT_EQ(d.has_dqp, m.type == I_16x16 || m.cbp_luma || m.cbp_chroma);
        if (d.has_dqp) {
            // The delta is modulo 52: from QP 0, a delta of -1 leads to (0 - 1 + 52) % 52 = 51.
            EXPECT_EQ((m.last_qp + d.dqp + 52) % 52, w.qp);
        }
        // Of the deltas that lead to the same QP, the writer must choose the one inside this
        // range.
        EXPECT_GE(d.dqp, -26);
        EXPECT_LE(d.dqp, 25);

        // Levels, and the counts left in the cache for the next macroblocks.
        if (m.type == I_16x16) {
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(d.dc16[i], c.luma16x16_dc[i]) << i;
        }
        for (int b = 0; b < 16; b++) {
            if (!(m.cbp_luma >> (b / 4) & 1))
                continue;
            SCOPED_TRACE("block " + std::to_string(b));
            int n = 0;
            if (m.type == I_16x16) {
                for (int k = 0; k < 15; k++)
                    EXPECT_EQ(d.ac[b][k], c.block4x4[b][k + 1]) << k;
                n = count(c.block4x4[b] + 1, 15);
            } else if (m.transform) {
                // Takes the interleaved quarter of the 8x8 block that this 4x4 block carries, to
                // compare its levels and its count.
                int16_t l[16];
                for (int k = 0; k < 16; k++) {
                    l[k] = c.luma8x8[b / 4][4 * k + b % 4];
                    EXPECT_EQ(d.luma8x8[b / 4][4 * k + b % 4], l[k]) << k;
                }
                n = count(l, 16);
            } else {
                for (int k = 0; k < 16; k++)
                    EXPECT_EQ(d.luma4x4[b][k], c.block4x4[b][k]) << k;
                n = count(c.block4x4[b], 16);
            }
            // The flag put there by load() must have become the exact number of coded levels; for
            // I_16x16 that excludes DC.
            EXPECT_EQ(w.nnz[cell_of(b)], n);
        }
        if (m.cbp_chroma) {
            for (int p = 0; p < 2; p++)
                for (int k = 0; k < 4; k++)
                    EXPECT_EQ(d.chroma_dc[p][k], c.chroma_dc[p][k]);
        }
        if (m.cbp_chroma == 2)
            for (int i = 16; i < 24; i++) {
                for (int k = 0; k < 15; k++)
                    EXPECT_EQ(d.chroma_ac[i - 16][k], c.block4x4[i][k + 1]) << i << " " << k;
                EXPECT_EQ(w.nnz[cell_of(i)], count(c.block4x4[i] + 1, 15));
            }
    }
};

TEST_F(CavlcRandomMbTest, EveryTypeDecodesBack) {
    // Indexed by the slice number, so the order of the lists must match the values of the slice
    // constants: P, B, I.
    const std::vector<int> slice_types[3] = {
        {P_L0, P_8x8, I_4x4, I_8x8, I_16x16, I_PCM},                                                 // P
        {B_DIRECT, B_L0_L0, B_L0_L1, B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI,  // B
         B_8x8, I_4x4, I_16x16},
        {I_4x4, I_8x8, I_16x16, I_PCM}};  // I
    for (int it = 0; it < 3000; it++) {
        prm = Params();
        prm.slice = it % 3;
        const std::vector<int> &list = slice_types[prm.slice];
        const int type = list[rnd((int)list.size())];
        // Seven of eight I_PCM draws are skipped, so somewhat fewer than 3000 macroblocks are
        // coded.
        if (type == I_PCM && rnd(8))
            continue;
        if (prm.slice != SLICE_TYPE_I)
            prm.fref[0] = 1 + rnd(4);
        if (prm.slice == SLICE_TYPE_B) {
            prm.fref[1] = 1 + rnd(2);
            prm.direct_8x8_inference = rnd(2);
        }
        // I_8x8 needs the mode switched on, because only the transform flag distinguishes it from
        // I_4x4.
        prm.transform_8x8_mode = type == I_8x8 || rnd(2);
        // prm has to be final here: both generators draw their references within its limits.
        random_neighbours();
        random_mb(type);
        SCOPED_TRACE("iteration " + std::to_string(it) + " type " + std::to_string(type));
        const Written w = run();
        check(w);
        if (HasFailure())
            break;
    }
    EXPECT_EQ(g_log, "");
}

// ---- macroblocks: the Part's cases -------------------------------------------------------------

struct TypeCase {
    const char *name;
    int slice, type, partition;
    int sub;  // all four sub-partitions
    int cbp_luma, cbp_chroma, i16_mode;
    int fref0;
    // The expected number as sent, including the offset of the slice type.
    int mb_type;
};

TEST_F(CavlcMbTest, MbTypeCodes) {
    const TypeCase cases[] = {
        {"I_16x16 V, chroma AC, luma, I slice", SLICE_TYPE_I, I_16x16, PART_16x16, 0, 15, 2, 0, 1, 21},
        {"I_16x16 V, chroma AC, luma, P slice", SLICE_TYPE_P, I_16x16, PART_16x16, 0, 15, 2, 0, 1, 26},
        {"I_16x16 P, chroma DC, I slice", SLICE_TYPE_I, I_16x16, PART_16x16, 0, 0, 1, 3, 1, 8},
        {"I_4x4, B slice", SLICE_TYPE_B, I_4x4, PART_16x16, 0, 0, 0, 0, 1, 23},
        {"I_PCM, I slice", SLICE_TYPE_I, I_PCM, PART_16x16, 0, 0, 0, 0, 1, 25},
        {"I_PCM, B slice", SLICE_TYPE_B, I_PCM, PART_16x16, 0, 0, 0, 0, 1, 48},
        {"P_L0 16x8", SLICE_TYPE_P, P_L0, PART_16x8, 0, 0, 0, 0, 2, 1},
        {"P_L0 8x16", SLICE_TYPE_P, P_L0, PART_8x16, 0, 0, 0, 0, 2, 2},
        {"P_8x8 with references 0: P_8x8ref0", SLICE_TYPE_P, P_8x8, PART_8x8, PART_L0_8x4, 0, 0, 0, 3, 4},
        {"B_DIRECT", SLICE_TYPE_B, B_DIRECT, PART_16x16, 0, 0, 0, 0, 1, 0},
        {"B_BI_BI 16x16", SLICE_TYPE_B, B_BI_BI, PART_16x16, 0, 0, 0, 0, 1, 3},
        {"B_L1_BI 16x8", SLICE_TYPE_B, B_L1_BI, PART_16x8, 0, 0, 0, 0, 1, 14},
        {"B_BI_L0 8x16", SLICE_TYPE_B, B_BI_L0, PART_8x16, 0, 0, 0, 0, 1, 17},
        {"B_8x8", SLICE_TYPE_B, B_8x8, PART_8x8, PART_BI_8x8, 0, 0, 0, 1, 22},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        prm = Params();
        prm.slice = c.slice;
        prm.fref[0] = c.fref0;
        nb = Neighbours();
        m = Mb();
        m.type = c.type;
        m.partition = c.partition;
        for (int &sub : m.sub)
            sub = c.sub;
        m.cbp_luma = c.cbp_luma;
        m.cbp_chroma = c.cbp_chroma;
        m.i16_mode = c.i16_mode;
        if (c.type > I_PCM && c.type != B_DIRECT) {
            // References 0 in every list the type uses.
            const std::vector<Rect> rects =
                c.type == B_8x8 || c.type == P_8x8 ? std::vector<Rect>{{0, 0, 4, 4}} : mb_rects(c.partition);
            // The two 8x8 types use one rectangle for the whole macroblock, as their four
            // sub-blocks are alike here.
            for (size_t i = 0; i < rects.size(); i++) {
                // Bit l stands for list l. For the two-part B types the offset from B_L0_L0 holds
                // the first prediction divided by three and the second as remainder, each one less
                // than the bit pattern.
                const int pred = c.type == B_8x8 ? 3
                                 : c.type == P_L0 || c.type == P_8x8
                                     ? 1
                                     : (i ? (c.type - B_L0_L0) % 3 : (c.type - B_L0_L0) / 3) + 1;
                for (int l = 0; l < 2; l++)
                    for (int y = rects[i].y; y < rects[i].y + rects[i].h; y++)
                        for (int x = rects[i].x; x < rects[i].x + rects[i].w; x++)
                            m.ref[l][y * 4 + x] = pred >> l & 1 ? 0 : -1;
            }
        }
        const Written w = run();
        EXPECT_EQ(w.d.mb_type, c.mb_type);
        EXPECT_EQ(w.d.type, c.type);
    }
    EXPECT_EQ(g_log, "");
}

TEST_F(CavlcMbTest, ShortCodes) {
    struct Case {
        const char *name;
        int slice, type, fref0, ref, cbp_chroma, qp, last_qp;
        std::string bits;
        int qp_after;
    };
    const int I = SLICE_TYPE_I, P = SLICE_TYPE_P;
    // Reading the P strings: mb_type 0, the reference if there are two frames (inverted, so
    // reference 1 is "0"), two vector differences of 0, and coded_block_pattern. In the wrapping
    // cases "010" is the pattern with chroma DC only, followed by the QP delta, "011" for -1 and
    // "010" for 1.
    const Case cases[] = {
        // Without neighbours blocks 0 and 1 predict DC (2): mode 7 codes 6 (110), mode 1 codes 1
        // (001); then chroma mode DC and coded_block_pattern 0.
        {"I_4x4 modes 7 and 1 against DC", I, I_4x4, 1, 0, 0, 26, 26,
         "1 0110 0001" + rep(" 1", 14) + " 1 00100", 26},
        // An intra 16x16 macroblock without any level, at the last QP as encoding leaves it: QP
        // delta 0 and an empty DC block. The writer codes the QP of the state and keeps it: a
        // delta of 10 is se(10).
        {"I_16x16 without levels", I, I_16x16, 1, 0, 0, 20, 20, "010 1 1 1", 20},
        {"I_16x16 without levels at another QP", I, I_16x16, 1, 0, 0, 30, 20, "010 1 000010100 1", 30},
        {"P_L0 with one reference, no residual", P, P_L0, 1, 0, 0, 26, 26, "1 1 1 1", 26},
        {"P_L0 with two references, reference 0", P, P_L0, 2, 0, 0, 26, 26, "1 1 1 1 1", 26},
        {"P_L0 with two references, reference 1", P, P_L0, 2, 1, 0, 26, 26, "1 0 1 1 1", 26},
        // QP 51 after 0 codes -1, QP 0 after 51 codes 1; the chroma DC blocks are empty.
        {"QP delta wraps down", P, P_L0, 1, 0, 1, 51, 0, "1 1 1 010 011 01 01", 51},
        {"QP delta wraps up", P, P_L0, 1, 0, 1, 0, 51, "1 1 1 010 010 01 01", 0},
    };
    // By raster position; all but the first two equal their prediction.
    const int modes[16] = {7, 1, 2, 2, 2, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prm = Params();
        prm.slice = c.slice;
        prm.fref[0] = c.fref0;
        nb = Neighbours();
        m = Mb();
        m.type = c.type;
        std::copy(modes, modes + 16, m.modes);
        // One reference for all sixteen blocks with zero vectors; without neighbours the predictor
        // is zero as well, hence the differences of 0.
        if (c.type == P_L0)
            for (int &r : m.ref[0])
                r = c.ref;
        m.cbp_chroma = c.cbp_chroma;
        m.qp = c.qp;
        m.last_qp = c.last_qp;
        // run() makes its own cross-checks too, so the size mode is held to the same strings.
        EXPECT_EQ(run().bits_text, strip(c.bits));
        EXPECT_EQ(h->mb.i_qp, c.qp_after);
    }
    EXPECT_EQ(g_log, "");
}

TEST_F(CavlcMbTest, PcmSamplesFollowTheAlignedType) {
    prm.slice = SLICE_TYPE_I;
    m.type = I_PCM;
    // A pattern in which neighbouring samples differ, so swapped rows or planes would be noticed.
    for (int i = 0; i < 384; i++)
        h->mb.pic.fenc_buf[i] = (uint8_t)(i * 7 + 3);
    const Written w = run();
    EXPECT_EQ(w.bits, 16 + 3072);  // ue(25) in 9 bits, 7 alignment bits
    EXPECT_EQ(w.d.pcm_align, 7);
    EXPECT_EQ(w.bits_text.substr(0, 16), "0000110100000000");
    bs_writer sz = {};
    // The state is still that of the run above. The size mode leaves out the seven alignment bits,
    // because they depend on the position in the stream.
    ovix_macroblock_size_cavlc(h.get(), &sz, h->mb.cache.non_zero_count);
    EXPECT_EQ(sz.i_bits_encoded, 9 + 3072);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(w.d.pcm[i], (uint8_t)((i / 16 * ENC_STRIDE + i % 16) * 7 + 3)) << i;
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(w.d.pcm[256 + i], (uint8_t)((256 + i / 8 * ENC_STRIDE + i % 8) * 7 + 3)) << i;
        EXPECT_EQ(w.d.pcm[320 + i], (uint8_t)((264 + i / 8 * ENC_STRIDE + i % 8) * 7 + 3)) << i;
    }
}

TEST_F(CavlcMbTest, FieldFlagOnTopMacroblocksAndBelowSkips) {
    prm.slice = SLICE_TYPE_P;
    m.type = I_16x16;
    m.cbp_chroma = 1;
    apply_params();
    // Two rows of four macroblocks. The skipped one is at index 1, directly above index 5.
    types.assign(8, P_L0);
    types[1] = P_SKIP;
    h->sh.b_mbaff = 1;
    // The encoder keeps a pointer into the vector, which must not be resized while the test runs.
    // load() leaves this field and the position alone, so they hold for every run below.
    h->mb.type = types.data();
    h->mb.i_mb_stride = 4;
    h->mb.b_interlaced = 1;
    struct Case {
        int y, xy;
        bool b_flag;
    };
    // The bottom macroblock below a skip (xy 5 under 1) and every top one carry the flag.
    const Case cases[] = {{0, 0, true}, {1, 4, false}, {1, 5, true}, {2, 4, true}};
    // Row and index are set by hand and need not describe the same place: row 2 goes with index 4,
    // since a top macroblock carries the flag whatever lies above it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xy);
        h->mb.i_mb_y = c.y;
        h->mb.i_mb_xy = c.xy;
        const Written w = run(c.b_flag);
        EXPECT_EQ(w.d.type, I_16x16);
        // The value read is the interlaced state set above; -1 shows that the flag was not
        // expected and the rest parsed without it.
        EXPECT_EQ(w.d.field_flag, c.b_flag ? 1 : -1);
    }
}

TEST_F(CavlcMbTest, UnsupportedSliceOrTypeWritesNothing) {
    struct Case {
        int slice, type;
        const char *log;
    };
    // An unknown slice type and the two skip types, which have no macroblock layer to write.
    const Case cases[] = {{3, I_4x4, "internal error or slice unsupported\n"},
                          {SLICE_TYPE_P, P_SKIP, "invalid/unhandled mb_type\n"},
                          {SLICE_TYPE_B, B_SKIP, "invalid/unhandled mb_type\n"}};
    for (const Case &c : cases) {
        prm.slice = c.slice;
        m.type = c.type;
        load();
        g_log.clear();
        bs_init(&bs, buf.data(), (int)buf.size());
        memset(&h->stat, 0, sizeof(h->stat));
        ovix_macroblock_write_cavlc(h.get(), &bs);
        // An error must leave the output and the statistics untouched, in addition to logging its
        // message.
        EXPECT_EQ(bs_pos(&bs), 0);
        EXPECT_EQ(h->stat.i_hdr_bits + h->stat.i_itex_bits + h->stat.i_ptex_bits, 0);
        EXPECT_EQ(g_log, c.log);
        // Cleared in between so that the size mode has to log the message by itself.
        g_log.clear();
        bs_writer sz = {};
        ovix_macroblock_size_cavlc(h.get(), &sz, h->mb.cache.non_zero_count);
        EXPECT_EQ(sz.i_bits_encoded, 0);
        EXPECT_EQ(g_log, c.log);
    }
}

// The partition sizes add up to the macroblock's size less what belongs to the whole macroblock:
// mb_type, coded_block_pattern, the QP delta and the chroma DC blocks.
TEST_F(CavlcRandomMbTest, PartitionSizesAddUpToTheMacroblock) {
    struct Case {
        int slice, type, partition, i_pixel;
        // The 8x8 block at which each partition starts: the lower 16x8 half at 2, the right 8x16
        // half at 1.
        std::vector<int> i8s;
    };
    const Case cases[] = {{SLICE_TYPE_P, P_8x8, PART_8x8, BLOCK_8x8, {0, 1, 2, 3}},
                          {SLICE_TYPE_B, B_8x8, PART_8x8, BLOCK_8x8, {0, 1, 2, 3}},
                          {SLICE_TYPE_P, P_L0, PART_16x8, BLOCK_16x8, {0, 2}},
                          {SLICE_TYPE_P, P_L0, PART_8x16, BLOCK_8x16, {0, 1}}};
    for (int it = 0; it < 200; it++) {
        const Case &c = cases[it % 4];
        SCOPED_TRACE(it);
        prm = Params();
        prm.slice = c.slice;
        // At least two frames in list 0, so reference indices are really coded and belong to the
        // partition sizes.
        prm.fref[0] = 2 + rnd(3);
        prm.fref[1] = c.slice == SLICE_TYPE_B ? 1 + rnd(2) : 1;
        prm.transform_8x8_mode = rnd(2);
        random_neighbours();
        // Drawn again until the wanted partition comes up. P_8x8 with all four references 0 is
        // rejected too, because its separate mb_type sends no references and the sum below would
        // not match. Raster positions 0, 2, 8 and 10 are the corners of the 8x8 blocks.
        do {
            random_mb(c.type);
        } while (m.partition != c.partition ||
                 (c.type == P_8x8 && !m.ref[0][0] && !m.ref[0][2] && !m.ref[0][8] && !m.ref[0][10]));
        // The pattern is replaced after the draw, so the luma levels are drawn again for all
        // blocks. Chroma is not: blocks left at the garbage value count as ordinary levels on both
        // sides of the comparison.
        m.cbp_luma = rnd(16);
        m.cbp_chroma = 2;
        m.transform = m.transform && m.cbp_luma;
        for (int i8 = 0; i8 < 4; i8++)
            for (int j = 0; j < 4; j++)
                random_block(m.coeffs.block4x4[4 * i8 + j], 16);
        for (auto &blk : m.coeffs.luma8x8)
            random_block(blk, 64);
        load();
        // Each partition codes its counts into the cache for those after it.
        int i_parts = 0;
        // The counts go straight into the cache, so the partitions must be measured in coding
        // order.
        for (int i8 : c.i8s)
            i_parts += ovix_partition_size_cavlc(h.get(), h->mb.cache.non_zero_count, i8, c.i_pixel);
        // Both chroma DC blocks add up in one counter; they belong to the macroblock and not to a
        // partition.
        bs_writer dc = {};
        block_residual_write_cavlc<bs_size_mode>(h.get(), &dc, BLOCK_INDEX_CHROMA_DC, m.coeffs.chroma_dc[0],
                                                 4);
        block_residual_write_cavlc<bs_size_mode>(h.get(), &dc, BLOCK_INDEX_CHROMA_DC, m.coeffs.chroma_dc[1],
                                                 4);
        // Inverts the mapping by search: chroma 2 contributes 32 to the pattern. The loop ends
        // because the table holds the pattern.
        int code = 0;
        while (tables().cbp_inter[code] != 32 + m.cbp_luma)
            code++;
        const int i_mb_type = c.type == B_8x8 ? 22 : c.type == P_8x8 ? 3 : c.partition == PART_16x8 ? 1 : 2;
        // Brings the difference into -26 to 25: from QP 0 to 51 it is (51 + 78) % 52 - 26 = -1.
        const int i_dqp = ((m.qp - m.last_qp + 26 + 52) % 52) - 26;
        const bool b_transform_flag = m.cbp_luma && transform_flag_allowed(prm, m);
        const int i_whole = bs_size_ue(i_mb_type) + bs_size_ue(code) + b_transform_flag + bs_size_se(i_dqp) +
                            dc.i_bits_encoded;
        // Measuring the partitions changed the counts in the cache, so the state is loaded afresh
        // before the whole macroblock is measured.
        load();
        bs_writer sz = {};
        ovix_macroblock_size_cavlc(h.get(), &sz, h->mb.cache.non_zero_count);
        EXPECT_EQ(sz.i_bits_encoded, i_parts + i_whole);
    }
}

// Intra macroblocks have no inter partitions: the function reports 0 bits and logs the type as
// unhandled.
TEST_F(CavlcMbTest, PartitionSizeOfOtherTypesIsZero) {
    prm.slice = SLICE_TYPE_I;
    m.type = I_16x16;
    load();
    EXPECT_EQ(ovix_partition_size_cavlc(h.get(), h->mb.cache.non_zero_count, 0, BLOCK_8x8), 0);
    EXPECT_EQ(g_log, "invalid/unhandled mb_type\n");
}

}  // namespace
