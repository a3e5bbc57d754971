// Include in any test executable whose tests reach the machine identifier
// (dsGetSystemInfo, GetProgramPath, psInitialization, ...): for the whole
// run, the GUID file is a file in a private temporary directory instead of
// the machine's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/guid_file.h"

class GuidSandbox : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vud_guid_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/QOVGUID";
        psGuidSetFilePathForTesting(path_.c_str());
    }
    void TearDown() override {
        psGuidSetFilePathForTesting(nullptr);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    static const std::string &path() { return path_; }

private:
    static inline std::string dir_;
    static inline std::string path_;
};

inline bool guidSandboxRegistered = (::testing::AddGlobalTestEnvironment(new GuidSandbox), true);
