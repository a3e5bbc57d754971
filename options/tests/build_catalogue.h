// Test helper: the message object and the English catalogue of the build
// tree, opened for a space-management client.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include "messages/message_catalogue.h"

// Makes the message object with the given output callbacks (nullptr for the
// default ones) and opens the built catalogue; the caller's TearDown runs
// nlterm() and destroyNlsGlobalObject().
inline void openBuildCatalogue(nlsOutFunc *callbacks) {
    ASSERT_NE(newNlsGlobalObject(callbacks, 1), nullptr);
    nlsReturnInfo_t info;
    ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                     nullptr),
              0);
}
