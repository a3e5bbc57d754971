// The full name of a file spec.
#include <gtest/gtest.h>

#include <string>

#include "fileio/file_spec.h"

namespace {

TEST(FullName, JoinsFileSpacePathAndName) {
    struct Case {
        const char *fs, *hl, *ll, *full;
    } cases[] = {
        {"/home", "/user/dir", "/file", "/home/user/dir/file"},
        {"/", "/tmp/x", "/f", "/tmp/x/f"},
        {"/", "", "/f", "/f"},
        {"/home", "", "/f", "/home/f"},
        {"/home", "", "", "/home"},
    };
    for (const Case &c : cases) {
        fileSpec_t *spec = fmNewFileSpec(c.fs, c.hl, c.ll);
        ASSERT_NE(spec, nullptr);
        EXPECT_STREQ(fmGetFullName(spec), c.full);
        fmDeleteFileSpec(spec);
    }
}

TEST(FullName, IsCachedUntilTheFileSpaceChanges) {
    fileSpec_t *spec = fmNewFileSpec("/a", "/b", "/c");
    char *first = fmGetFullName(spec);
    EXPECT_EQ(fmGetFullName(spec), first);
    ASSERT_EQ(fmSetFileSpace(spec, "/z"), 0);
    EXPECT_STREQ(fmGetFullName(spec), "/z/b/c");

    char volume[] = "/dev/vol1";
    spec->actualVolName = volume;
    spec->volAliasFlag = 1;
    spec->fullName = nullptr;
    EXPECT_STREQ(fmGetFullName(spec), "/dev/vol1");
    EXPECT_EQ(fmGetFullName(nullptr), nullptr);
    fmDeleteFileSpec(spec);
}

} // namespace
