// A private temporary directory for tests that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class FileTestDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/file_prim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // The helper must return void, because ASSERT_TRUE leaves the function with a plain return. A
    // failed write therefore ends only this helper, and the calling test goes on.
    static void writeFile(const std::string &p, const std::string &content) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << p;
    }

    // A missing file reads as an empty string, just like an empty one; use exists to tell them
    // apart.
    static std::string readFile(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // lstat does not follow links, so a dangling link counts as existing.
    static bool exists(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }

    std::string dir;
};
