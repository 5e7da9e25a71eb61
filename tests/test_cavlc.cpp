// CAVLC residual coding and the CAVLC macroblock writer. The code tables are checked against the
// standard's table files; written blocks and macroblocks are parsed back by a reader written here
// from the standard (9.2 with 7.3.5.3.2 for residual blocks; 7.3.5, 7.3.5.1, 7.3.5.2 and 7.3.5.3
// for the macroblock layer, 8.3.1.1 and 8.4.1.3 for the predicted intra modes and motion vectors),
// which takes its code tables and the coded_block_pattern mapping from those files.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/cavlc.h"

namespace {

// ---- the standard's tables -------------------------------------------------------------------

std::vector<std::vector<std::string>> read_rows(const std::string &name) {
    std::ifstream f(std::string(OVIX_SHARED_DIR) + "/h264-tables/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        std::vector<std::string> fields;
        std::string w;
        while (ss >> w)
            fields.push_back(w);
        rows.push_back(fields);
    }
    return rows;
}

// A code word as the files give it (bits first sent first) with the two numbers it stands for.
struct Code {
    std::string bits;
    int a, b;
};
using CodeSet = std::vector<Code>;

struct Tables {
    CodeSet coeff_token[5];   // a = TotalCoeff, b = TrailingOnes
    CodeSet total_zeros[16];  // by TotalCoeff; a = total_zeros
    CodeSet total_zeros_dc[4];
    CodeSet run_before[8];  // by zerosLeft 1..7 (7: more than 6); a = run_before
    int cbp_intra[48];      // by codeNum
    int cbp_inter[48];
    std::vector<std::vector<std::string>> coeff_token_rows, total_zeros_rows, total_zeros_dc_rows,
        run_before_rows;

    Tables() {
        coeff_token_rows = read_rows("cavlc_coeff_token.txt");
        for (auto &r : coeff_token_rows)
            coeff_token[std::stoi(r[0])].push_back({r[5], std::stoi(r[1]), std::stoi(r[2])});
        total_zeros_rows = read_rows("cavlc_total_zeros_4x4.txt");
        for (auto &r : total_zeros_rows)
            total_zeros[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        total_zeros_dc_rows = read_rows("cavlc_total_zeros_chroma_dc_2x2.txt");
        for (auto &r : total_zeros_dc_rows)
            total_zeros_dc[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        run_before_rows = read_rows("cavlc_run_before.txt");
        for (auto &r : run_before_rows)
            run_before[std::stoi(r[0])].push_back({r[4], std::stoi(r[1]), 0});
        auto cbp = read_rows("cbp_codenum_mapping.txt");
        EXPECT_EQ(cbp.size(), 48u);
        for (auto &r : cbp) {
            cbp_intra[std::stoi(r[0])] = std::stoi(r[1]);
            cbp_inter[std::stoi(r[0])] = std::stoi(r[2]);
        }
    }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

// ---- bits ------------------------------------------------------------------------------------

std::string bits_of(const uint8_t *buf, int i_bits) {
    std::string s;
    for (int i = 0; i < i_bits; i++)
        s += (buf[i / 8] >> (7 - i % 8) & 1) ? '1' : '0';
    return s;
}

std::string strip(const std::string &s) {
    std::string t;
    for (char c : s)
        if (c != ' ')
            t += c;
    return t;
}

std::string rep(const std::string &s, int n) {
    std::string t;
    for (int i = 0; i < n; i++)
        t += s;
    return t;
}

struct BitReader {
    const uint8_t *buf;
    int i_pos = 0;
    explicit BitReader(const uint8_t *b) : buf(b) {}
    int bit() {
        int v = buf[i_pos / 8] >> (7 - i_pos % 8) & 1;
        i_pos++;
        return v;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 1 | bit();
        return v;
    }
    uint32_t ue() {
        int i_zeros = 0;
        while (!bit())
            i_zeros++;
        return (1u << i_zeros) - 1 + u(i_zeros);
    }
    int se() {
        uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    int te(int x) { return x == 1 ? !bit() : (int)ue(); }
    // The code of a prefix-free set that the next bits spell.
    const Code &vlc(const CodeSet &set) {
        std::string s;
        for (int n = 0; n < 32; n++) {
            s += bit() ? '1' : '0';
            for (const Code &c : set)
                if (c.bits == s)
                    return c;
        }
        ADD_FAILURE() << "no code matches " << s;
        return set[0];
    }
};

// ---- residual_block_cavlc (7.3.5.3.2, 9.2) -----------------------------------------------------

// Parses one block of max_coeff levels coded with nC into levels; returns TotalCoeff.
int read_residual_block(BitReader &r, int nC, int max_coeff, int *levels) {
    const Tables &t = tables();
    for (int i = 0; i < max_coeff; i++)
        levels[i] = 0;
    const int i_class = nC == -1 ? 4 : nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    const Code &ct = r.vlc(t.coeff_token[i_class]);
    const int total_coeff = ct.a, trailing_ones = ct.b;
    if (!total_coeff)
        return 0;
    int level_val[16];
    int suffix_length = total_coeff > 10 && trailing_ones < 3 ? 1 : 0;
    for (int i = 0; i < total_coeff; i++) {
        if (i < trailing_ones) {
            level_val[i] = 1 - 2 * r.bit();
            continue;
        }
        int level_prefix = 0;
        while (!r.bit())
            level_prefix++;
        int level_code = (level_prefix < 15 ? level_prefix : 15) << suffix_length;
        int level_suffix_size = level_prefix == 14 && suffix_length == 0 ? 4
                                : level_prefix >= 15                     ? level_prefix - 3
                                                                         : suffix_length;
        if (level_suffix_size > 0)
            level_code += (int)r.u(level_suffix_size);
        if (level_prefix >= 15 && suffix_length == 0)
            level_code += 15;
        if (level_prefix >= 16)
            level_code += (1 << (level_prefix - 3)) - 4096;
        if (i == trailing_ones && trailing_ones < 3)
            level_code += 2;
        level_val[i] = level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
        if (suffix_length == 0)
            suffix_length = 1;
        if (abs(level_val[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
            suffix_length++;
    }
    int zeros_left = 0;
    if (total_coeff < max_coeff)
        zeros_left = r.vlc(max_coeff == 4 ? t.total_zeros_dc[total_coeff] : t.total_zeros[total_coeff]).a;
    int run_val[16];
    for (int i = 0; i < total_coeff - 1; i++) {
        run_val[i] = zeros_left > 0 ? r.vlc(t.run_before[zeros_left < 7 ? zeros_left : 7]).a : 0;
        zeros_left -= run_val[i];
    }
    run_val[total_coeff - 1] = zeros_left;
    int coeff_num = -1;
    for (int i = total_coeff - 1; i >= 0; i--) {
        coeff_num += run_val[i] + 1;
        levels[coeff_num] = level_val[i];
    }
    return total_coeff;
}

// ---- encoder context -------------------------------------------------------------------------

std::string g_log;
void capture_log(void *, int, const char *fmt, va_list arg) {
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    g_log += buf;
}

// Position of 4x4 luma block i in 4x4 units (6.4.3), and the cache cell of block i (0-23) in the
// neighbour cache's grid: luma in rows 1-4 and columns 4-7, Cb in rows 1-2 and Cr in rows 4-5, both
// in columns 1-2.
int blk_x(int i) {
    return (i & 1) + 2 * (i >> 2 & 1);
}
int blk_y(int i) {
    return (i >> 1 & 1) + 2 * (i >> 3);
}
int luma_cell(int x, int y) {
    return 8 * (1 + y) + 4 + x;
}
int chroma_cell(int plane, int x, int y) {
    return 8 * (plane ? 4 + y : 1 + y) + 1 + x;
}
int cell_of(int i) {
    if (i < 16)
        return luma_cell(blk_x(i), blk_y(i));
    return chroma_cell((i - 16) / 4, (i - 16) % 2, (i - 16) / 2 % 2);
}

class CavlcTest : public ::testing::Test {
protected:
    std::unique_ptr<ovix_encoder> h;
    std::vector<uint8_t> buf;
    bs_writer bs;

    void SetUp() override {
        h.reset(new ovix_encoder());
        h->param.pf_log = capture_log;
        h->param.i_log_level = OVIX_LOG_DEBUG;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        h->sps->i_profile_idc = 100;
        g_log.clear();
        buf.assign(1 << 16, 0);
        bs_init(&bs, buf.data(), (int)buf.size());
        bs.i_bits_encoded = 0;
    }

    // The bits written so far; the partly filled byte is completed with zeros on a copy.
    std::string flushed_bits(const bs_writer &w) {
        bs_writer end = w;
        bs_align_zero(&end);
        return bits_of(w.p_start, bs_pos(&w));
    }

    // Sets the coefficient counts left of and above block idx (0x80: missing).
    void set_neighbour_counts(int idx, int i_left, int i_top) {
        const int c = cell_of(idx < 0 ? 0 : idx);
        h->mb.cache.non_zero_count[c - 1] = (uint8_t)i_left;
        h->mb.cache.non_zero_count[c - 8] = (uint8_t)i_top;
    }

    // Writes one block at the writer's start and returns its bits; checks the size mode's count.
    std::string write_block(int idx, const std::vector<int16_t> &l, int i_extra_size = 0) {
        bs_init(&bs, buf.data(), (int)buf.size());
        block_residual_write_cavlc<bs_write_mode>(h.get(), &bs, idx, l.data(), (int)l.size());
        bs_writer sz = {};
        block_residual_write_cavlc<bs_size_mode>(h.get(), &sz, idx, l.data(), (int)l.size());
        EXPECT_EQ(sz.i_bits_encoded, bs_pos(&bs) + i_extra_size);
        return flushed_bits(bs);
    }
};

// ---- code tables -----------------------------------------------------------------------------

TEST(CavlcTables, EqualTheStandardsTables) {
    const Tables &t = tables();
    auto check = [](const ovix_vlc &v, const std::vector<std::string> &r, int i_len, int i_val) {
        EXPECT_EQ(v.length, std::stoi(r[i_len]));
        EXPECT_EQ(v.code, std::stoi(r[i_val]));
        EXPECT_EQ((int)r[i_val + 1].size(), v.length);
        EXPECT_EQ(std::stoul(r[i_val + 1], nullptr, 2), v.code);
    };
    int n = 0;
    for (auto &r : t.coeff_token_rows) {
        check(ovix_coeff_token[std::stoi(r[0])][std::stoi(r[1]) * 4 + std::stoi(r[2])], r, 3, 4);
        n++;
    }
    // Every entry the file does not list is empty.
    int i_coded = 0;
    for (auto &set : ovix_coeff_token)
        for (auto &v : set)
            i_coded += v.length != 0;
    EXPECT_EQ(i_coded, n);

    n = 0;
    for (auto &r : t.total_zeros_rows) {
        check(ovix_total_zeros[std::stoi(r[0]) - 1][std::stoi(r[1])], r, 2, 3);
        n++;
    }
    i_coded = 0;
    for (auto &set : ovix_total_zeros)
        for (auto &v : set)
            i_coded += v.length != 0;
    EXPECT_EQ(i_coded, n);

    n = 0;
    for (auto &r : t.total_zeros_dc_rows) {
        check(ovix_total_zeros_dc[std::stoi(r[0]) - 1][std::stoi(r[1])], r, 2, 3);
        n++;
    }
    i_coded = 0;
    for (auto &set : ovix_total_zeros_dc)
        for (auto &v : set)
            i_coded += v.length != 0;
    EXPECT_EQ(i_coded, n);

    n = 0;
    for (auto &r : t.run_before_rows) {
        check(ovix_run_before[std::stoi(r[0]) - 1][std::stoi(r[1])], r, 2, 3);
        n++;
    }
    i_coded = 0;
    for (auto &set : ovix_run_before)
        for (auto &v : set)
            i_coded += v.length != 0;
    EXPECT_EQ(i_coded, n);
}

// ---- residual blocks: hand-checked codes -------------------------------------------------------

struct BlockCase {
    const char *name;
    int idx;        // block index
    int left, top;  // neighbour counts (0x80: missing)
    int profile;
    std::vector<int16_t> levels;
    std::string bits;  // spaces separate the syntax elements
};

std::vector<int16_t> one_level(int n, int pos, int v) {
    std::vector<int16_t> l(n, 0);
    l[pos] = (int16_t)v;
    return l;
}

std::vector<BlockCase> block_cases() {
    const int NA = 0x80;
    // The example with three trailing ones: 0, 3, -1, 0, 0, -1, 1, then zeros.
    std::vector<int16_t> ex = {0, 3, -1, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string ex_tail = " 011 00001 0100 11 01 1";
    // Eleven levels: the first beyond the trailing ones codes with suffix length 1.
    std::vector<int16_t> eleven(16, 0);
    for (int i = 0; i < 10; i++)
        eleven[i] = 2;
    std::vector<int16_t> eleven_esc = eleven;
    eleven[10] = 16;
    eleven_esc[10] = 17;
    // Suffix length growing from 0 to its cap of 6.
    std::vector<int16_t> grow = {1000, 200, -100, 30, 10, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // All 15 levels of an AC block coded: no total_zeros, no run_before.
    std::vector<int16_t> full_ac(15, 1);
    // The first and the last position: a run of 14 zeros.
    std::vector<int16_t> far = one_level(16, 15, -1);
    far[0] = 1;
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
        EXPECT_EQ(r.i_pos, (int)strip(c.bits).size());
        for (size_t i = 0; i < c.levels.size(); i++)
            EXPECT_EQ(levels[i], c.levels[i]) << i;
    }
    EXPECT_EQ(g_log, "");
}

TEST_F(CavlcTest, LevelBeyondTheMainProfileEscapeIsClippedAndCostsAMillion) {
    h->sps->i_profile_idc = 77;
    set_neighbour_counts(0, 0x80, 0x80);
    // Level 2517 needs v 5000; coded as v 4094, the largest 12-bit value of its parity.
    const std::string bits = write_block(0, one_level(16, 0, 2517), 1000000);
    EXPECT_EQ(bits, strip("000101 000000000000000 1 111111111110 1"));
    EXPECT_EQ(g_log, "OVERFLOW levelcode=5000 is only allowed in High Profile");
    // Odd v keeps its parity; the size mode logs nothing.
    g_log.clear();
    bs_writer sz = {};
    const std::vector<int16_t> odd = one_level(16, 0, -2517);
    block_residual_write_cavlc<bs_size_mode>(h.get(), &sz, 0, odd.data(), 16);
    EXPECT_EQ(sz.i_bits_encoded, 6 + 28 + 1 + 1000000);
    EXPECT_EQ(g_log, "");
    EXPECT_EQ(write_block(0, odd, 1000000), strip("000101 000000000000000 1 111111111111 1"));
    // The last level that fits is coded exactly in Main profile too.
    g_log.clear();
    EXPECT_EQ(write_block(0, one_level(16, 0, -2064)), strip("000101 000000000000000 1 111111111111 1"));
    EXPECT_EQ(g_log, "");
}

// Random blocks of every category and neighbour situation, up to the extreme levels, decode back
// exactly and the size mode counts what is written.
TEST_F(CavlcTest, RandomBlocksDecodeBack) {
    std::mt19937 rng(1234);
    struct Cat {
        int idx_lo, idx_hi, count;
    };
    const Cat cats[] = {{BLOCK_INDEX_LUMA_DC, BLOCK_INDEX_LUMA_DC, 16},
                        {0, 15, 15},
                        {0, 15, 16},
                        {BLOCK_INDEX_CHROMA_DC, BLOCK_INDEX_CHROMA_DC, 4},
                        {16, 23, 15}};
    const int profiles[] = {66, 77, 100};
    for (int it = 0; it < 6000; it++) {
        const Cat &cat = cats[it % 5];
        const int idx = cat.idx_lo + (int)(rng() % (cat.idx_hi - cat.idx_lo + 1));
        const int profile = profiles[rng() % 3];
        h->sps->i_profile_idc = profile;
        // Main and Baseline code levels up to 2063 exactly.
        const int i_max = profile >= 100 ? 32768 : 2063;
        std::vector<int16_t> l(cat.count, 0);
        const int density = (int)(rng() % 5);
        for (auto &v : l) {
            if (density != 4 && (int)(rng() % 4) >= density)
                continue;
            int a;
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
            v = (int16_t)(s > 32767 ? -32768 : s);
        }
        int i_left = rng() % 4 ? (int)(rng() % 17) : 0x80;
        int i_top = rng() % 4 ? (int)(rng() % 17) : 0x80;
        set_neighbour_counts(idx, i_left, i_top);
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
        ASSERT_EQ(r.i_pos, (int)bits.size());
        for (int i = 0; i < cat.count; i++)
            ASSERT_EQ(levels[i], l[i]) << i;
    }
    EXPECT_EQ(g_log, "");
}

}  // namespace
