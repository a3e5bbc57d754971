#include "foundation/guarded_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <thread>
#include <vector>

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

namespace {

TEST(GuardedMemory, HeaderOverwriteIsRefused) {
    unsigned char *p = static_cast<unsigned char *>(vudMalloc(16, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    unsigned char saved[8];
    memcpy(saved, p - 8, 8);
    memset(p - 8, 0x41, 4);
    EXPECT_EQ(-1, chkSnake(p, "t.cpp", 2));
    EXPECT_EQ(-1, vudFree(p, "t.cpp", 3));
    memcpy(p - 8, saved, 8);
    EXPECT_EQ(0, vudFree(p, "t.cpp", 4));
}

TEST(GuardedMemory, ReallocKeepsContentAndRestampsGuards) {
    char *p = static_cast<char *>(vudRealloc(nullptr, 3, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abc", 3);
    EXPECT_EQ(0, chkSnake(p, "t.cpp", 2));
    p = static_cast<char *>(vudRealloc(p, 4099, "t.cpp", 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, memcmp(p, "abc", 3));
    uint32_t total;
    memcpy(&total, p - 4, 4);
    EXPECT_EQ(4099u + 12u, total);
    EXPECT_EQ(0, chkSnake(p, "t.cpp", 4));
    p = static_cast<char *>(vudRealloc(p, 1, "t.cpp", 5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ('a', p[0]);
    EXPECT_EQ(0, vudFree(p, "t.cpp", 6));
}

TEST(GuardedMemory, CallocZeroFillsAndRefusesOverflow) {
    unsigned char *p = static_cast<unsigned char *>(vudCalloc(7, 9, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(0, p[i]) << i;
    EXPECT_EQ(0, vudFree(p, "t.cpp", 2));
    EXPECT_EQ(nullptr, vudCalloc(0x10000, 0x10000, "t.cpp", 3));
    EXPECT_EQ(nullptr, vudCalloc(-1, 4, "t.cpp", 4));
}

TEST(GuardedMemory, NullPointerHandling) {
    EXPECT_EQ(0, chkSnake(nullptr, "t.cpp", 1));
    EXPECT_EQ(0, vudFree(nullptr, "t.cpp", 2));
    vudNativeFree(nullptr);
    void *n = vudNativeMalloc(10);
    ASSERT_NE(n, nullptr);
    vudNativeFree(n);
}

// A request whose block would not fit the 32-bit size field fails like an
// exhausted heap: the handlers decide, the allocation is never retried.
int noMemAnswer = 0;
int noMemCalls = 0;
int abortCalls = 0;
int countingNoMem() {
    ++noMemCalls;
    return noMemAnswer;
}
int countingAbort() {
    ++abortCalls;
    return 0;
}

TEST(GuardedMemory, NoMemoryHandlerAnswers) {
    struct Case {
        int answer;
        int aborts;
    } cases[] = {{1, 0}, {2, 1}, {0, 0}};
    vudSetAbortHandler(countingAbort);
    vudSetNoMemHandler(countingNoMem);
    for (const Case &c : cases) {
        noMemAnswer = c.answer;
        noMemCalls = abortCalls = 0;
        EXPECT_EQ(nullptr, vudMalloc(0xFFFFFFF8u, "t.cpp", 1));
        EXPECT_EQ(1, noMemCalls) << "answer " << c.answer;
        EXPECT_EQ(c.aborts, abortCalls) << "answer " << c.answer;
    }
    // The old block survives a failed reallocation.
    noMemAnswer = 1;
    char *p = static_cast<char *>(vudMalloc(4, "t.cpp", 2));
    ASSERT_NE(p, nullptr);
    memcpy(p, "keep", 4);
    EXPECT_EQ(nullptr, vudRealloc(p, 0xFFFFFFFFu, "t.cpp", 3));
    EXPECT_EQ(0, memcmp(p, "keep", 4));
    EXPECT_EQ(0, vudFree(p, "t.cpp", 4));
    vudSetNoMemHandler(nullptr);
    vudSetAbortHandler(nullptr);
}

} // namespace

namespace {

// Blocks freed and taken again (the thread keeps freed blocks for reuse):
// around each size every block handed out has room for its bytes and its
// guards, whatever block of a near size was freed before, and guards and
// trailer are written anew.
TEST(GuardedMemory, ReusedBlocksHaveRoomForTheirSize) {
    const unsigned sizes[] = {0, 1, 4, 5, 12, 19, 20, 36, 100, 1000, 1020, 1021, 4000, 4084, 4085,
                              4244, 4245, 5000};
    for (unsigned n : sizes) {
        SCOPED_TRACE(n);
        std::vector<unsigned char *> blocks;
        for (unsigned d = 0; d < 32; ++d)
            blocks.push_back(static_cast<unsigned char *>(vudMalloc(n + d, "t.cpp", 1)));
        for (unsigned char *p : blocks)
            ASSERT_EQ(0, vudFree(p, "t.cpp", 2));
        blocks.clear();
        for (unsigned d = 0; d < 32; ++d) {
            unsigned want = n + (d * 7) % 32;
            auto *p = static_cast<unsigned char *>(vudMalloc(want, "t.cpp", 3));
            ASSERT_NE(nullptr, p);
            EXPECT_GE(malloc_usable_size(p - 8), size_t(want) + VUD_GUARD_OVERHEAD) << want;
            uint32_t total;
            memcpy(&total, p - 4, 4);
            EXPECT_EQ(want + VUD_GUARD_OVERHEAD, total);
            memset(p, 0x5A, want);
            blocks.push_back(p);
        }
        for (unsigned char *p : blocks)
            EXPECT_EQ(0, chkSnake(p, "t.cpp", 4));
        for (unsigned char *p : blocks)
            EXPECT_EQ(0, vudFree(p, "t.cpp", 5));
    }
}

// A block whose guards are damaged is neither freed nor kept for reuse: it
// is never handed out again.
TEST(GuardedMemory, DamagedBlockIsNeverHandedOutAgain) {
    char *p = static_cast<char *>(vudMalloc(100, "t.cpp", 1));
    ASSERT_NE(p, nullptr);
    p[100] = 'x';
    EXPECT_EQ(-1, vudFree(p, "t.cpp", 2));
    std::vector<void *> later;
    for (int i = 0; i < 100; ++i) {
        later.push_back(vudMalloc(100, "t.cpp", 3));
        EXPECT_NE(static_cast<void *>(p), later.back());
    }
    for (void *q : later)
        EXPECT_EQ(0, vudFree(q, "t.cpp", 4));
    p[100] = static_cast<char>(0xBA);
    EXPECT_EQ(0, vudFree(p, "t.cpp", 5));
}

// Blocks go from thread to thread: taken in one, freed in others that end
// (their kept blocks go back then), taken again in the first.
TEST(GuardedMemory, BlocksFreedInThreadsThatEnd) {
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; ++i)
        blocks.push_back(vudMalloc(unsigned(16 + i % 3000), "t.cpp", 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&blocks, t] {
            for (size_t i = size_t(t); i < blocks.size(); i += 4)
                EXPECT_EQ(0, vudFree(blocks[i], "t.cpp", 2));
            // Taken and freed here: kept by this thread until it ends.
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ(0, vudFree(vudMalloc(unsigned(64 * i), "t.cpp", 3), "t.cpp", 4));
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 2000; ++i) {
        auto *p = static_cast<unsigned char *>(vudMalloc(unsigned(16 + i % 3000), "t.cpp", 5));
        ASSERT_NE(nullptr, p);
        memset(p, 1, size_t(16 + i % 3000));
        EXPECT_EQ(0, chkSnake(p, "t.cpp", 6));
        EXPECT_EQ(0, vudFree(p, "t.cpp", 7));
    }
}

} // namespace
