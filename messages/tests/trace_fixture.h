// Shared set-up of the trace tests: a fresh trace object and a private
// temporary directory per test, both torn down afterwards.
#pragma once

#include <gtest/gtest.h>

#include "messages/trace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

class TraceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trace_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    }

    void TearDown() override {
        trReset(1);
        delete_TraceObject();
        psSetThreadMode(0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    static std::string readFile(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

    // The next-write offset stored in a wrap-mode header.
    static unsigned long long nextWriteField(const std::string &content) {
        return std::stoull(content.substr(12, 12));
    }

    std::string dir;
};
