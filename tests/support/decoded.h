// The tests that the independent decoders judge: a fixture per decoder that reports itself skipped,
// saying why, where its decoder cannot run, the temporary files of a test program, and the check
// that streams decode to the frames they must.
#ifndef OVIX_TESTS_SUPPORT_DECODED_H
#define OVIX_TESTS_SUPPORT_DECODED_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tests/decoders/harness.h"

namespace support {

// The parameter of a decoder test; instantiate it with OVIX_INSTANTIATE_DECODERS.
class decoder_test : public testing::TestWithParam<decoders::decoder> {
protected:
    void SetUp() override {
        if (*GetParam().missing)
            GTEST_SKIP() << GetParam().missing;
    }
};

// A file name of its own in the test's temporary folder, ending in `what`.
inline std::string temp_path(const std::string &what) {
    static int serial = 0;
    return testing::TempDir() + "ovix_" + program_invocation_short_name + "_" + std::to_string(getpid()) +
           "_" + std::to_string(serial++) + "_" + what;
}

// A stream with the frames it must decode to.
struct decoded_stream {
    std::string name;                       // the stream's configuration, for the failure messages
    const std::vector<uint8_t> *stream;     // Annex B
    const std::vector<uint8_t> *reference;  // tight I420 frames in display order
    int width, height;
};

// Decodes every stream with d and fails each one whose frames are not its reference's, naming it,
// and the whole when the decoder reports a fault that no stream's frames show. The decoder's log
// goes to standard output; the files are removed.
inline void expect_decoded(const decoders::decoder &d, const std::vector<decoded_stream> &streams) {
    std::vector<decoders::expected_stream> files;
    for (const decoded_stream &s : streams) {
        const std::string base = temp_path(std::string(d.name) + "_" + std::to_string(files.size()));
        files.push_back({{base + ".264", base + ".yuv"}, "", s.reference, s.width, s.height});
        ASSERT_TRUE(decoders::write_file(files.back().files.in, *s.stream)) << files.back().files.in;
    }
    std::string log;
    int status = 0;
    const std::vector<std::string> verdicts = decoders::decode_and_compare(d, files, &log, &status);
    std::cout << log;
    bool b_shown = false;
    for (size_t k = 0; k < streams.size(); k++) {
        if (!verdicts[k].empty()) {
            ADD_FAILURE() << streams[k].name << ", decoded by " << d.name << ": " << verdicts[k];
            b_shown = true;
        }
        unlink(files[k].files.in.c_str());
    }
    EXPECT_TRUE(status == 0 || b_shown)
        << d.name << " reported a fault (exit status " << status << ", log above) with every stream exact";
}

}  // namespace support

// The OpenH264 and WebCodecs instances of a decoder test, as the test registration expects them.
#define OVIX_INSTANTIATE_DECODERS(fixture)                                            \
    INSTANTIATE_TEST_SUITE_P(OpenH264, fixture, testing::Values(decoders::all()[0])); \
    INSTANTIATE_TEST_SUITE_P(WebCodecs, fixture, testing::Values(decoders::all()[1]))

#endif
