// A message catalogue of a test's own: the text compiled with gencat into
// DIR/EN_US/vudclientV3.cat and opened as the process's catalogue.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fstream>

#include "foundation/global_rc.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "testing/gencat.h"

namespace verbtest {

// Call through ASSERT_NO_FATAL_FAILURE.
inline void openCatalogue(const std::string &dir, const std::string &text) {
    std::string sub = dir + "/EN_US";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string src = sub + "/vudclientV3.cat.msg", out = sub + "/vudclientV3.cat";
    std::ofstream(src) << text;
    ASSERT_NO_FATAL_FAILURE(vudtest::gencat(out, src));
    ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit("AMENG", 10, dir.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 0);
}

// The other half of openCatalogue: closes the catalogue, drops the message
// object and the return codes, and removes dir.  Call through
// ASSERT_NO_FATAL_FAILURE.
inline void closeCatalogue(const std::string &dir) {
    nlterm();
    destroyNlsGlobalObject();
    GlobalRC::Instance()->clearAllRC();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace verbtest
