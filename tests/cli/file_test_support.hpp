// Shared by the tests of the command's file readers and writers: arrays, their comparison bit for
// bit, and a fixture with a fresh directory per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/array_io.hpp"

namespace brovatil::cli::testing_files {

namespace fs = std::filesystem;

// Builds arrays in memory, compares them by bit pattern and gives a test its own directory for
// files. A test on the fixture names files through path, seeds or inspects them with put and
// content, and lists what is left with entries. The directory is created before the test body and
// removed with its contents after it.
inline NumericArray realArray(int64_t rows, int64_t columns, std::vector<double> values, bool oneDimensional = false) {
    NumericArray array;
    array.rows = rows;
    array.columns = columns;
    array.oneDimensional = oneDimensional;
    array.real = std::move(values);
    return array;
}

inline NumericArray complexArray(int64_t rows, int64_t columns, std::vector<double> re, std::vector<double> im) {
    NumericArray array = realArray(rows, columns, std::move(re));
    array.complex = true;
    array.imag = std::move(im);
    return array;
}

// Integer patterns tell -0.0 from 0.0 and let a NaN equal an identical NaN, neither of which == on
// doubles does.
inline std::vector<uint64_t> bits(const std::vector<double>& values) {
    std::vector<uint64_t> result;
    for (double v : values) result.push_back(std::bit_cast<uint64_t>(v));
    return result;
}

// Equal shapes, flags and every value bit for bit.
inline void expectSameArray(const NumericArray& actual, const NumericArray& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.complex, expected.complex);
    EXPECT_EQ(bits(actual.real), bits(expected.real));
    EXPECT_EQ(bits(actual.imag), bits(expected.imag));
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("brovatil_file_test_" + std::to_string(getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an ended run whose process id came round again would otherwise leak
        // its files into entries.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::string path(const std::string& name) const { return (directory_ / name).string(); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order, so sorting lets tests compare with a literal
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string content(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file on
    // return.
    static void put(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

    fs::path directory_;
};


}  // namespace brovatil::cli::testing_files
