// The files the tests read, kept in tests/data: the standard's tables in h264-tables/ (after the
// '#' comment lines one row per index, fields separated by single spaces) and the clips.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test_data {

inline std::string path(const std::string &name) {
    return std::string(OVIX_TEST_DATA) + "/" + name;
}

// The data rows of a table file, each split into its fields; none when the file can't be opened.
inline std::vector<std::vector<std::string>> read_fields(const std::string &table) {
    std::ifstream in(path("h264-tables/" + table));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        rows.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
    }
    return rows;
}

// The same rows as numbers, for the tables whose fields are all decimal.
inline std::vector<std::vector<int>> read_rows(const std::string &table) {
    std::vector<std::vector<int>> rows;
    for (const auto &fields : read_fields(table)) {
        rows.emplace_back();
        for (const std::string &f : fields)
            rows.back().push_back(std::stoi(f));
    }
    return rows;
}

// A whole file, such as a clip; empty when it can't be opened.
inline std::vector<uint8_t> read_file(const std::string &name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A table a test program reads, with its number of rows and of fields per row; rows 0 names a
// file outside h264-tables/ (a clip) that only has to be there and not empty.
struct needed {
    const char *name;
    size_t rows, cols;
};

// Checks before the first test of a program runs that every file it reads is there and has its
// shape. A missing or damaged file is a failure that names it, and then no test runs at all, so no
// test indexes a table that was not read.
class check_files : public ::testing::Environment {
  public:
    explicit check_files(std::initializer_list<needed> files) : files_(files) {}
    void SetUp() override {
        bool ok = true;
        for (const needed &f : files_) {
            if (!f.rows) {
                if (read_file(f.name).empty()) {
                    ADD_FAILURE() << "can't read the test data file " << path(f.name);
                    ok = false;
                }
                continue;
            }
            const auto rows = read_fields(f.name);
            if (rows.empty()) {
                ADD_FAILURE() << "can't read the table file " << path("h264-tables/" + std::string(f.name));
                ok = false;
                continue;
            }
            bool shape = rows.size() == f.rows;
            for (const auto &r : rows)
                shape = shape && r.size() == f.cols;
            if (!shape) {
                ADD_FAILURE() << "the table file " << path("h264-tables/" + std::string(f.name)) << " has "
                              << rows.size() << " rows, not " << f.rows << " rows of " << f.cols << " fields";
                ok = false;
            }
        }
        if (!ok)
            FAIL() << "a data file is missing or damaged: no test runs";
    }

  private:
    std::vector<needed> files_;
};

// Registers the check of a test program's files at start-up, before main runs the tests.
inline ::testing::Environment *require(std::initializer_list<needed> files) {
    return ::testing::AddGlobalTestEnvironment(new check_files(files));
}

}  // namespace test_data
