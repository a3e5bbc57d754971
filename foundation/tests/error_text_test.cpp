// Error texts kept by their object.
#include "foundation/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(OSStringError, GivesTheSystemTextUntilTheNextCall) {
    OSStringError errors;
    char *first = errors.psGetErrorTranslation(ENOENT);
    ASSERT_NE(nullptr, first);
    std::string firstText = first;
    EXPECT_EQ(std::string(strerror(ENOENT)), firstText);

    char *second = errors.psGetErrorTranslation(EACCES);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(std::string(strerror(EACCES)), second);

    // A number without a text of its own still gives one.
    char *unknown = errors.psGetErrorTranslation(99999);
    ASSERT_NE(nullptr, unknown);
    EXPECT_NE(std::string::npos, std::string(unknown).find("99999")) << unknown;
}

} // namespace
