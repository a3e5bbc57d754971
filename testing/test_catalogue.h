// Test helper: a message catalogue of the test's own, compiled and opened
// as the process's catalogue, so that what a test reads shows the code's
// lines and inserts rather than the product's message texts.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "messages/message_catalogue.h"
#include "testing/gencat.h"

namespace vudtest {

inline int quietOutput(const char *) {
    return 0;
}

// Writes the messages (gencat lines "NUMBER \"TEXT\"") as the American
// English catalogue below dir, compiles it and opens it.  Close it with
// nlterm() and destroyNlsGlobalObject().  Call through
// ASSERT_NO_FATAL_FAILURE.
inline void openTestCatalogue(const std::string &dir, const std::string &messages) {
    std::string sub = dir + "/EN_US";
    std::filesystem::create_directory(sub);
    std::string src = sub + "/vudclientV3.cat.msg", out = sub + "/vudclientV3.cat";
    std::ofstream(src) << "$set 1\n$quote \"\n" << messages;
    ASSERT_NO_FATAL_FAILURE(gencat(out, src));
    setenv("LANG", "C", 1);
    unsetenv("NLSPATH");
    nlsOutFunc callbacks[NLS_OUT_FUNCS];
    for (nlsOutFunc &f : callbacks)
        f = quietOutput;
    ASSERT_NE(newNlsGlobalObject(callbacks, 1), nullptr);
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit("AMENG", 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 0);
}

// Opens the product's own catalogue of the build tree as the process's
// catalogue.  Close it with nlterm() and destroyNlsGlobalObject().  Call
// through ASSERT_NO_FATAL_FAILURE.
inline void openProductCatalogue() {
    ASSERT_NE(newNlsGlobalObject(nullptr, 0), nullptr);
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                     nullptr),
              0);
}

} // namespace vudtest
