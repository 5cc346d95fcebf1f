// Fixtures shared by the library's tests (not part of the library): a
// fresh directory under /tmp for each test, removed with everything in it
// afterwards, and the whole text of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tqtest {

class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/tq_test_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ASSERT_FALSE(ec) << dir_ << ": " << ec.message();
    }
    std::string dir_;
};

// The file's text; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace tqtest
