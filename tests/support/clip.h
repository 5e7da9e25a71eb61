// Clips of tight planar 4:2:0 frames: the files of tests/data, each read once per program, and a
// frame copied into a picture's planes. Free of the test framework and of ovix.h, so that the
// benchmark programs (OpenH264's side too) and the sweep's runner use it as the tests do.
#ifndef OVIX_TESTS_SUPPORT_CLIP_H
#define OVIX_TESTS_SUPPORT_CLIP_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace support {

struct clip {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> data;

    size_t frame_size() const { return (size_t)width * height * 3 / 2; }
    int frames() const { return width > 0 && height > 0 ? (int)(data.size() / frame_size()) : 0; }
    const uint8_t *frame(int i) const { return data.data() + (size_t)i * frame_size(); }
    uint8_t *frame(int i) { return data.data() + (size_t)i * frame_size(); }
};

// A whole file; empty when it can't be read.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of tests/data, read at its first use and kept for the program's other tests.
inline const std::vector<uint8_t> &data_file(const std::string &name) {
    static std::map<std::string, std::vector<uint8_t>> files;
    auto it = files.find(name);
    if (it == files.end())
        it = files.emplace(name, read_file(std::string(OVIX_TEST_DATA) + "/" + name)).first;
    return it->second;
}

// Frames first to first + frames - 1 of a clip of tests/data, fewer when it holds fewer.
inline clip file_clip(const char *name, int width, int height, int frames = INT_MAX, int first = 0) {
    const std::vector<uint8_t> &file = data_file(name);
    clip c{name, width, height, {}};
    const size_t available = c.frame_size() ? file.size() / c.frame_size() : 0;
    const size_t n = available > (size_t)first ? std::min(available - first, (size_t)frames) : 0;
    const auto begin = file.begin() + (long)(first * c.frame_size());
    c.data.assign(begin, begin + (long)(n * c.frame_size()));
    return c;
}

// Copies a tight I420 frame into the three planes of a picture of the same size and tight pitches.
inline void copy_i420(uint8_t *const plane[], const uint8_t *src, int width, int height) {
    const size_t luma = (size_t)width * height;
    memcpy(plane[0], src, luma);
    memcpy(plane[1], src + luma, luma / 4);
    memcpy(plane[2], src + luma * 5 / 4, luma / 4);
}

}  // namespace support

#endif
