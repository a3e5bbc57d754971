#include "foundation/guarded_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GuardedMemory, BlockLayoutAroundFiveBytes) {
    unsigned char *p = static_cast<unsigned char *>(vudMalloc(5, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    const unsigned char header[8] = {0xBA, 0xDC, 0xCD, 0xAB, 17, 0, 0, 0};
    EXPECT_EQ(0, memcmp(p - 8, header, 8));
    const unsigned char trailer[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    EXPECT_EQ(0, memcmp(p + 5, trailer, 4));
    EXPECT_EQ(0, vudFree(p, "t.cpp", 2));
}

TEST(GuardedMemory, ZeroSizeGivesTwelveByteBlock) {
    unsigned char *p = static_cast<unsigned char *>(vudMalloc(0, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    uint32_t total;
    memcpy(&total, p - 4, 4);
    EXPECT_EQ(12u, total);
    EXPECT_EQ(0, vudFree(p, "t.cpp", 2));
}

TEST(GuardedMemory, TrailerOverwriteIsRefused) {
    char *p = static_cast<char *>(vudMalloc(5, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    p[5] = 'x';
    EXPECT_EQ(-1, chkSnake(p, "t.cpp", 2));
    EXPECT_EQ(-1, vudFree(p, "t.cpp", 3));
    EXPECT_EQ(nullptr, vudRealloc(p, 50, "t.cpp", 4));
    p[5] = static_cast<char>(0xBA); // repair, then the block frees normally
    EXPECT_EQ(0, vudFree(p, "t.cpp", 5));
}

} // namespace
