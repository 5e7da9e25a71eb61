// Library services: logging, aligned memory, fractions, NAL escaping, pictures, file reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Output room is 4 start code bytes, 1 header byte, the payload, and one escape for every two
// payload bytes. That is the worst case: five zeros need two escapes, and 5 / 2 is 2. The bound
// also holds when a zero header byte joins the run. The caller gets only the bytes the encoder
// reported.
Bytes encode(const Bytes &payload, int b_annexb, int i_ref_idc = 3, int i_type = 7) {
    // The struct's payload pointer is not const because decoding writes through it, hence the cast
    // for a source that is only read here.
    ovix_nal nal = {i_ref_idc, i_type, (int)payload.size(), const_cast<uint8_t *>(payload.data())};
    Bytes out(5 + payload.size() + payload.size() / 2);
    int i_size = -1;
    int i_ret = ovix_nal_encode(out.data(), &i_size, b_annexb, &nal);
    EXPECT_EQ(i_ret, i_size);
    out.resize(i_size);
    return out;
}

// An escape byte 3 goes in front of any byte from 0 to 3 that follows two zeros, and the zero
// count starts again after it. So five zeros become 0 0 3 0 0 3 0, while 0 0 4 passes unchanged.
TEST(NalEncode, EmulationPrevention) {
    struct Case {
        Bytes payload, escaped;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 3, 0}},
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 2}, {0, 0, 3, 2}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
        {{5, 0, 0}, {5, 0, 0}},  // trailing zeros get nothing after them
        {{0, 0, 3, 0, 0, 1}, {0, 0, 3, 3, 0, 0, 3, 1}},
        {{0, 1, 0, 0, 0}, {0, 1, 0, 0, 3, 0}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        // The default priority 3 and type 7 give the header 3 << 5 | 7 = 0x67.
        Bytes expect = {0x67};
        expect.insert(expect.end(), c.escaped.begin(), c.escaped.end());
        EXPECT_EQ(encode(c.payload, 0), expect);
    }
}

TEST(NalEncode, StartCodeAndHeader) {
    EXPECT_EQ(encode({0xaa}, 1), (Bytes{0, 0, 0, 1, 0x67, 0xaa}));
    EXPECT_EQ(encode({0xaa}, 0, 0, 6), (Bytes{0x06, 0xaa}));
    // Priority sits above the five type bits: 2 << 5 | 5 = 0x45.
    EXPECT_EQ(encode({0xaa}, 0, 2, 5), (Bytes{0x45, 0xaa}));
    // The start code never counts as zeros, nor does a header byte that is not 0.
    EXPECT_EQ(encode({0, 0, 2}, 1, 0, 6), (Bytes{0, 0, 0, 1, 0x06, 0, 0, 3, 2}));
}

// A header byte of 0 (type 0, priority 0) is a zero of the unit: uncounted, header 00 and payload
// 00 01 would read as a start code. Decoding counts it the same way.
TEST(NalEncode, AHeaderByteOfZeroCountsAsAZero) {
    // In the row 0 0 2 the header and the first payload zero already make two, so the 3 lands
    // before the second payload zero. The count is then back at one when the 2 arrives, and it
    // needs no escape.
    struct Case {
        Bytes payload, escaped;
    } cases[] = {
        {{0, 1}, {0, 0, 3, 1}},
        {{0, 0, 2}, {0, 0, 3, 0, 2}},
        {{0, 3, 0}, {0, 0, 3, 3, 0}},
        {{5, 0, 0, 1}, {0, 5, 0, 0, 3, 1}},
        {{0}, {0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.payload, 0, 0, 0), c.escaped);
        // Decoding only drops bytes, so a buffer as long as the escaped unit is large enough.
        Bytes back(c.escaped.size());
        // The fields start at -1 so that the zeros expected below must have been stored by the
        // decoder.
        ovix_nal nal = {-1, -1, -1, back.data()};
        EXPECT_EQ(ovix_nal_decode(&nal, c.escaped.data(), (int)c.escaped.size()), 0);
        back.resize(nal.i_payload);
        EXPECT_EQ(back, c.payload);
        EXPECT_EQ(nal.i_type, 0);
        EXPECT_EQ(nal.i_ref_idc, 0);
    }
}

// A priority above 3 would set the forbidden bit, a type above 31 the priority bits; nothing is
// written for them or for a negative payload size.
TEST(NalEncode, RefusesFieldsThatDoNotFitTheHeader) {
    // The last row has a valid priority and type, so only its payload size of -1 can cause the
    // refusal.
    struct Case {
        int i_ref_idc, i_type, i_payload;
    } cases[] = {{4, 1, 1}, {-1, 1, 1}, {0, 32, 1}, {3, -1, 1}, {3, 5, -1}};
    for (const Case &c : cases) {
        uint8_t payload[1] = {0xaa};
        // The 0xee fill exposes any stray write, the start code included. Eight bytes would hold a
        // whole unit of 4 + 1 + 1, so even a wrongly accepted case stays inside the buffer.
        Bytes out(8, 0xee);
        ovix_nal nal = {c.i_ref_idc, c.i_type, c.i_payload, payload};
        // The size must be set to 0 on failure too, not left at its old value.
        int i_size = -7;
        EXPECT_EQ(ovix_nal_encode(out.data(), &i_size, 1, &nal), -1) << c.i_ref_idc << " " << c.i_type;
        EXPECT_EQ(i_size, 0);
        EXPECT_EQ(out, Bytes(8, 0xee));
    }
}

// The header 0x65 splits into priority 3 and type 5. A 3 after two zeros is removed only if
// another byte comes after it, so the decoder has to look one byte ahead without passing the end
// of the input.
TEST(NalDecode, RemovesEscapesOnlyWithAFollowingByte) {
    struct Case {
        Bytes src, payload;
    } cases[] = {
        {{0x65, 0, 0, 3, 1}, {0, 0, 1}},
        {{0x65, 0, 0, 3}, {0, 0, 3}},  // an escape that ends the input is kept
        {{0x65, 0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},
        {{0x65}, {}},
    };
    for (const Case &c : cases) {
        Bytes buf(c.src.size());
        ovix_nal nal = {-1, -1, -1, buf.data()};
        EXPECT_EQ(ovix_nal_decode(&nal, c.src.data(), (int)c.src.size()), 0);
        EXPECT_EQ(nal.i_type, 5);
        EXPECT_EQ(nal.i_ref_idc, 3);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + nal.i_payload), c.payload);
    }
}

TEST(NalDecode, RoundTripOfZeroRichPayloads) {
    // A fixed seed makes a failing payload come back on the next run.
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 2000; iter++) {
        Bytes payload(rng() % 64);
        for (uint8_t &b : payload) {
            // Five draws in eight give 0, two give a value from 0 to 3, and one gives any byte.
            // Uniform bytes would seldom form the zero runs that need escapes.
            uint32_t r = rng() % 8;
            b = r < 5 ? 0 : r < 7 ? (uint8_t)(rng() % 4) : (uint8_t)rng();
        }
        Bytes escaped = encode(payload, 0, rng() % 4, rng() % 32);
        // No three-byte sequence 00 00 0x (x <= 2) may survive escaping, header byte included.
        for (size_t i = 0; i + 2 < escaped.size(); i++)
            ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2);
        Bytes back(escaped.size());
        ovix_nal nal = {0, 0, 0, back.data()};
        ovix_nal_decode(&nal, escaped.data(), (int)escaped.size());
        back.resize(nal.i_payload);
        ASSERT_EQ(back, payload);
        ASSERT_EQ(nal.i_type, escaped[0] & 0x1f);
    }
}

// Collects what the logger passes on. The encoder hands its private pointer back as priv, which is
// how the static callback finds the object.
struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;
    static void callback(void *priv, int i_level, const char *fmt, va_list arg) {
        char buf[256];
        // The text is formatted at once because the argument list is valid only during the call.
        // Messages longer than 255 characters would be cut.
        vsnprintf(buf, sizeof(buf), fmt, arg);
        static_cast<LogCapture *>(priv)->lines.emplace_back(i_level, buf);
    }
};

TEST(Log, PassesLevelsUpToTheConfiguredOne) {
    static ovix_encoder h;
    // Static storage outlives the test body, so the memset gives a clean encoder when the test is
    // repeated in one process.
    memset(&h, 0, sizeof(h));
    LogCapture cap;
    h.param.pf_log = LogCapture::callback;
    h.param.p_log_private = &cap;
    h.param.i_log_level = OVIX_LOG_INFO;
    ovix_log(&h, OVIX_LOG_DEBUG, "dropped\n");
    ovix_log(&h, OVIX_LOG_WARNING, "kept %d\n", 7);
    ovix_log(&h, OVIX_LOG_INFO, "kept %s\n", "too");
    // Errors are level 0, so a limit of -1 holds back even those.
    h.param.i_log_level = -1;
    ovix_log(&h, OVIX_LOG_ERROR, "silenced\n");
    // A fatal check, because the lines below index into the vector.
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0], std::make_pair(1, std::string("kept 7\n")));
    EXPECT_EQ(cap.lines[1], std::make_pair(2, std::string("kept too\n")));
}

// The default callback takes a va_list, which only a variadic function can build.
void call_default(int i_level, const char *fmt, ...) {
    va_list arg;
    va_start(arg, fmt);
    ovix_log_default(nullptr, i_level, fmt, arg);
    va_end(arg);
}

TEST(Log, DefaultCallbackNamesTheLevel) {
    // The index is the level. The first four messages carry no line feed, which shows that the
    // callback adds none.
    const char *const expect[] = {"ovix [error]: x1", "ovix [warning]: x1", "ovix [info]: x1",
                                  "ovix [debug]: x1"};
    for (int i = 0; i < 4; i++) {
        testing::internal::CaptureStderr();
        call_default(i, "x%d", 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expect[i]);
    }
    for (int i : {7, -2}) {
        testing::internal::CaptureStderr();
        call_default(i, "m\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovix [unknown]: m\n");
    }
}

TEST(Memory, AlignedBlocksAndFailures) {
    // A size of 0 must still give a real block, and the memset proves that the full requested
    // length can be written.
    for (int i_size : {0, 1, 15, 16, 17, 1000, 1 << 20}) {
        void *p = ovix_malloc(i_size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        memset(p, 0x5a, i_size);
        ovix_free(p);
    }
    EXPECT_EQ(ovix_malloc(-1), nullptr);
    EXPECT_EQ(ovix_malloc(INT_MIN), nullptr);
    ovix_free(nullptr);
}

TEST(Clock, Microseconds) {
    int64_t t0 = ovix_mdate();
    usleep(2000);
    int64_t t1 = ovix_mdate();
    // usleep waits at least the time asked for. The two bounds also pin the unit: milliseconds
    // would give about 2, and nanoseconds at least 2000000.
    EXPECT_GE(t1 - t0, 2000);
    EXPECT_LT(t1 - t0, 2000000);
}

// Both numbers are divided by their greatest common divisor, 120 for 1920/1080. A zero on either
// side leaves the pair as it is, so 0/5 does not become 0/1.
TEST(ReduceFraction, Cases) {
    struct Case {
        int n, d, rn, rd;
    } cases[] = {{50, 2, 25, 1},
                 {1920, 1080, 16, 9},
                 {0, 5, 0, 5},
                 {5, 0, 5, 0},
                 {30000, 1001, 30000, 1001},
                 {7, 21, 1, 3},
                 {12, 12, 1, 1},
                 // Signs stay where they are, and INT_MIN is never divided by -1.
                 {INT_MIN, -1, INT_MIN, -1},
                 {INT_MIN, -3, INT_MIN, -3},
                 {-4, 6, -2, 3},
                 {INT_MIN, INT_MIN, -1, -1},
                 {INT_MIN, 2, INT_MIN / 2, 1}};
    for (const Case &c : cases) {
        int n = c.n, d = c.d;
        ovix_reduce_fraction(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
    }
}

TEST(Picture, OneBlockWithThreePlanes) {
    ovix_picture pic;
    // Filling with 0xff first means the zero fields checked below must come from the allocation.
    memset(&pic, 0xff, sizeof(pic));
    ovix_picture_alloc(&pic, OVIX_CSP_I420, 352, 288);
    EXPECT_EQ(pic.i_type, 0);
    EXPECT_EQ(pic.i_qpplus1, 0);
    EXPECT_EQ(pic.img.i_csp, OVIX_CSP_I420);
    EXPECT_EQ(pic.img.i_plane, 3);
    EXPECT_EQ(pic.img.i_stride[0], 352);
    EXPECT_EQ(pic.img.i_stride[1], 176);
    EXPECT_EQ(pic.img.i_stride[2], 176);
    ASSERT_NE(pic.img.plane[0], nullptr);
    // Luma takes 352 * 288 = 101376 bytes and each chroma plane a quarter of that, 25344. The
    // third plane thus starts at 126720, which is 5/4 of luma, and the block ends at 152064, which
    // is 3/2.
    EXPECT_EQ(pic.img.plane[1] - pic.img.plane[0], 352 * 288);
    EXPECT_EQ(pic.img.plane[2] - pic.img.plane[0], 352 * 288 * 5 / 4);
    memset(pic.img.plane[0], 0, 352 * 288 * 3 / 2);
    ovix_picture_clean(&pic);
    // Cleaning must reset the whole struct, not just free the block, so no stale plane pointer
    // stays behind.
    const ovix_picture zero = {};
    EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
}

TEST(Picture, SizesThatDoNotFitGiveNullPlanes) {
    // 65536 x 65536 is 2^32 luma samples, too many for a 32-bit size. Zero and negative sides must
    // fail the same way.
    struct Case {
        int w, h;
    } cases[] = {{65536, 65536}, {INT_MAX, 2}, {-16, 16}, {16, -16}, {0, 16}};
    for (const Case &c : cases) {
        ovix_picture pic = {};
        ovix_picture_alloc(&pic, OVIX_CSP_YV12, c.w, c.h);
        EXPECT_EQ(pic.img.plane[0], nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(pic.img.plane[1], nullptr);
        EXPECT_EQ(pic.img.plane[2], nullptr);
        // Cleaning has to accept a picture whose allocation failed.
        ovix_picture_clean(&pic);
    }
}

class SlurpFile : public testing::Test {
protected:
    std::string path = testing::TempDir() + "ovix_slurp_test.txt";
    // Mode "wb" truncates, so each call replaces the previous text, and it writes line feeds
    // unchanged. The fatal check needs a void function and leaves only this helper, not the
    // calling test.
    void write(const std::string &text) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    void TearDown() override { remove(path.c_str()); }
};

// A line feed is added only where the text does not already end in one; those inside the text do
// not count.
TEST_F(SlurpFile, AppendsLineFeedAndNul) {
    struct Case {
        std::string text, expect;
    } cases[] = {{"abc", "abc\n"}, {"abc\n", "abc\n"}, {"a\nb", "a\nb\n"}, {"\n", "\n"}};
    for (const Case &c : cases) {
        write(c.text);
        char *buf = ovix_slurp_file(path.c_str());
        ASSERT_NE(buf, nullptr);
        // Building the string reads up to the NUL, so this checks the terminator as well as the
        // text.
        EXPECT_EQ(std::string(buf), c.expect);
        ovix_free(buf);
    }
}

TEST_F(SlurpFile, EmptyMissingAndDirectoryGiveNull) {
    write("");
    EXPECT_EQ(ovix_slurp_file(path.c_str()), nullptr);
    EXPECT_EQ(ovix_slurp_file((path + ".missing").c_str()), nullptr);
    // On Linux a directory can be opened for reading and fails only in later calls, so a
    // successful open does not prove there is a file to read.
    EXPECT_EQ(ovix_slurp_file(testing::TempDir().c_str()), nullptr);
}

}  // namespace
