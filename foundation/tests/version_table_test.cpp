/*
 * Tests the table that pairs build numbers with versions, and the lookups in both directions.
 * Builds run from 1 without gaps, and build 0 has two uses: it marks the row that ends the table
 * and is the answer for a version not found.
 */
#include "foundation/version_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>

namespace {

TEST(VersionTable, BuildsAreNumberedInOrderAndVersionsAreUnique) {
    std::set<std::tuple<int, int, int, int>> seen;
    int rows = 0;
    for (const vrlmEntry *e = vrlmTable; e->build != 0; ++e) {
        ++rows;
        EXPECT_EQ(rows, e->build);
        // A repeated version would leave the lookup by version with two possible builds.
        EXPECT_TRUE(seen.insert({e->version, e->release, e->level, e->generation}).second)
            << "build " << int(e->build) << " repeats a version";
        EXPECT_EQ(e->build, vrlmGetBuild(e->version, e->release, e->level, e->generation));
    }
    // A new row changes this count, the result expected of vrlmVerify, and the first unknown
    // build, 31, used below.
    EXPECT_EQ(30, rows);
}

TEST(VersionTable, LooksUpBuildsBothWays) {
    EXPECT_EQ(30, vrlmGetBuild(6, 2, 2, 4));
    EXPECT_EQ(1, vrlmGetBuild(5, 1, 0, 3));
    EXPECT_EQ(0, vrlmGetBuild(6, 2, 2, 3)); // right version, wrong generation
    EXPECT_EQ(0, vrlmGetBuild(0, 0, 0, 0)); // the ending row is no version
    EXPECT_EQ(30, vrlmVerify());

    vrlmInfo info;
    // The second argument packs two values: 0x83 has the top bit set, giving flag 1, and leaves
    // sublevel 3.
    vrlmGetInfo(9, 0x83, &info);
    EXPECT_EQ(5, info.version);
    EXPECT_EQ(3, info.release);
    EXPECT_EQ(0, info.level);
    EXPECT_EQ(3, info.sublevel);
    EXPECT_EQ(1, info.flag);
    EXPECT_EQ(4, info.generation);
    EXPECT_STREQ("KIV ZIM", info.generationName);

    vrlmGetInfo(2, 0x05, &info);
    EXPECT_EQ(5, info.sublevel);
    EXPECT_EQ(0, info.flag);
    EXPECT_STREQ("ZIM", info.generationName);
}

TEST(VersionTable, UnknownBuildLeavesInfoAllZero) {
    const vrlmInfo zero{};
    for (unsigned char build : {0, 31, 255}) {
        vrlmInfo info;
        // The filler exposes any field the call fails to clear, and the 0xFF argument shows that
        // flag and sublevel stay zero too.
        memset(&info, 0x5A, sizeof info);
        vrlmGetInfo(build, 0xFF, &info);
        EXPECT_EQ(0, memcmp(&zero, &info, sizeof info)) << "build " << int(build);
    }
}

TEST(VersionTable, GenerationNames) {
    EXPECT_STREQ("OSTREL", vrlmGenerationName(1));
    EXPECT_STREQ("PELK", vrlmGenerationName(2));
    EXPECT_STREQ("ZIM", vrlmGenerationName(3));
    EXPECT_STREQ("KIV ZIM", vrlmGenerationName(4));
    EXPECT_STREQ("INVALID", vrlmGenerationName(0));
    EXPECT_STREQ("INVALID", vrlmGenerationName(5));
}

} // namespace
