#include "foundation/memory_pools.h"

#include "foundation/guarded_memory.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <sys/shm.h>
#include <vector>

namespace {

// Blocks are whole multiples of the strictest alignment, carved from 2028 bytes.
constexpr uint32_t kAlign = alignof(std::max_align_t);
static_assert(kAlign == 16, "the chunk figures below are worked out for 16-byte blocks");

bool aligned(const void *p) {
    return reinterpret_cast<uintptr_t>(p) % kAlign == 0;
}

class MemoryPools : public ::testing::Test {
protected:
    void SetUp() override { mpPoolInit(); }
    void TearDown() override { mpDestroyAll(); }

    static std::vector<uint32_t> freeCounts(int h) {
        uint32_t buf[64];
        int n = mpGetChunkFreeCounts(h, buf, 64);
        return std::vector<uint32_t>(buf, buf + (n < 64 ? n : 64));
    }
};

TEST_F(MemoryPools, FirstHandleIsOneAndHandlesAreReused) {
    int h = VUDP_CREATE(1);
    EXPECT_EQ(1, h);
    int h2 = VUDP_CREATE(4);
    EXPECT_EQ(2, h2);
    VUDP_DESTROY(h);
    EXPECT_EQ(-1, mpStatus(h));
    EXPECT_EQ(1, VUDP_CREATE(1));
    // Destroying an unknown or freed handle is harmless.
    VUDP_DESTROY(77);
    VUDP_DESTROY(0);
    EXPECT_EQ(-1, mpStatus(0));
    EXPECT_EQ(0, mpStatus(h2));
}

TEST_F(MemoryPools, TableGrowsBy520AndKeepsEarlierHandles) {
    std::vector<int> handles;
    for (int i = 1; i <= 519; ++i) {
        int h = VUDP_CREATE(1);
        ASSERT_EQ(i, h);
        handles.push_back(h);
    }
    char *first = mpStrDup(1, "first pool");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(520, mpGetPoolEntryCount());
    EXPECT_EQ(520, VUDP_CREATE(1));
    EXPECT_EQ(1040, mpGetPoolEntryCount());
    EXPECT_STREQ("first pool", first);
    for (int h : handles)
        EXPECT_EQ(0, mpStatus(h));
    EXPECT_NE(nullptr, mpAlloc(519, 10));
    EXPECT_GE(mpGetPeakMP(), 520);
}

TEST_F(MemoryPools, RequestsAreRoundedToTheStrictestAlignment) {
    int h = VUDP_CREATE(1);
    struct Case {
        unsigned len;
        uint32_t freeAfter;
    } cases[] = {{1, 2012}, {2, 1996},  {3, 1980},  {4, 1964},
                 {5, 1948}, {16, 1932}, {17, 1900}, {8, 1884}};
    for (const Case &c : cases) {
        void *p = mpAlloc(h, c.len);
        ASSERT_NE(nullptr, p) << c.len;
        EXPECT_TRUE(aligned(p)) << c.len << " at " << p;
        EXPECT_EQ(std::vector<uint32_t>{c.freeAfter}, freeCounts(h)) << c.len;
    }
    EXPECT_EQ(nullptr, mpAlloc(h, 0));
    EXPECT_EQ(nullptr, mpAlloc(h, static_cast<unsigned>(-5)));
}

TEST_F(MemoryPools, LargeRequestGetsAChunkOfItsOwnSize) {
    int h = VUDP_CREATE(1);
    ASSERT_NE(nullptr, mpAlloc(h, 10));
    char *big = static_cast<char *>(mpAlloc(h, 5001));
    ASSERT_NE(nullptr, big);
    EXPECT_TRUE(aligned(big));
    memset(big, 'x', 5001);
    // The new chunk is full (5008 bytes, all used) and sorts behind the first.
    EXPECT_EQ((std::vector<uint32_t>{2012, 0}), freeCounts(h));
}

TEST_F(MemoryPools, BestFitKeepsChunksInDescendingOrder) {
    int h = VUDP_CREATE(1);
    ASSERT_NE(nullptr, mpAlloc(h, 1968)); // chunk A: 60 free
    ASSERT_NE(nullptr, mpAlloc(h, 992));  // chunk B: 1036 free, goes in front
    EXPECT_EQ((std::vector<uint32_t>{1036, 60}), freeCounts(h));
    ASSERT_NE(nullptr, mpAlloc(h, 32)); // best fit is A (60 >= 32)
    EXPECT_EQ((std::vector<uint32_t>{1036, 28}), freeCounts(h));
    ASSERT_NE(nullptr, mpAlloc(h, 1024)); // only B fits; it drops behind A
    EXPECT_EQ((std::vector<uint32_t>{28, 12}), freeCounts(h));
    ASSERT_NE(nullptr, mpAlloc(h, 12)); // 16 after rounding: A; the moved chunk leads the tie
    EXPECT_EQ((std::vector<uint32_t>{12, 12}), freeCounts(h));
}

// The chunk list as best fit over a sorted list gives it: take the last
// chunk that still fits (or a new one in front), then move it in front of
// the first later chunk with no more free bytes than its own.  Each chunk
// remembers where its next block starts, which tells which chunk a block
// came from.
struct WalkModel {
    struct Chunk {
        uint32_t freeBytes;
        const unsigned char *next;
    };
    uint32_t dataSize;
    std::vector<Chunk> list;
    // The chunk's expected address of the block, or null for a new chunk.
    const unsigned char *take(uint32_t need, const unsigned char *got) {
        size_t at = list.size();
        for (size_t i = 0; i < list.size() && list[i].freeBytes >= need; ++i)
            at = i;
        Chunk c;
        const unsigned char *want = nullptr;
        if (at == list.size()) {
            c.freeBytes = (need >= dataSize ? need : dataSize) - need;
        } else {
            c = list[at];
            want = c.next;
            c.freeBytes -= need;
            list.erase(list.begin() + static_cast<long>(at));
        }
        c.next = got + need;
        size_t to = 0;
        while (to < list.size() && list[to].freeBytes > c.freeBytes)
            ++to;
        list.insert(list.begin() + static_cast<long>(to), c);
        return want;
    }
    std::vector<uint32_t> freeCounts() const {
        std::vector<uint32_t> v;
        for (const Chunk &c : list)
            v.push_back(c.freeBytes);
        return v;
    }
};

// Many chunks, mixed sizes with some larger than a chunk: the pool keeps
// the list, and hands out the blocks, that best fit over the sorted list
// gives.
TEST_F(MemoryPools, ManyChunksFollowBestFitExactly) {
    struct Case {
        unsigned kilobytes;
        uint32_t dataSize;
        unsigned minLen, maxLen;
        int indexed; // the walks grow long enough for the index
    } cases[] = {{1, 2028, 1, 200, 0},  {1, 2028, 1, 2600, 1},  {4, 4064, 1, 300, 0},
                 {64, 65264, 1, 9000, 0}, {1, 2028, 30, 80, 1}, {64, 65264, 30, 80, 0}};
    for (const Case &c : cases) {
        int h = VUDP_CREATE(c.kilobytes);
        WalkModel model{c.dataSize, {}};
        std::mt19937 gen(c.kilobytes * 7 + c.maxLen + c.minLen);
        std::vector<std::pair<unsigned char *, unsigned>> blocks;
        for (int i = 0; i < 6000; ++i) {
            unsigned len = c.minLen + gen() % (gen() % 8 == 0 ? c.maxLen : c.minLen + 96);
            auto *b = static_cast<unsigned char *>(mpAlloc(h, len));
            ASSERT_NE(nullptr, b);
            memset(b, static_cast<int>(i & 0xFF), len);
            blocks.emplace_back(b, len);
            const unsigned char *want = model.take((len + kAlign - 1) / kAlign * kAlign, b);
            if (want != nullptr) {
                ASSERT_EQ(static_cast<const void *>(want), static_cast<void *>(b))
                    << c.kilobytes << " KiB, request " << i << " from another chunk";
            }
            if (i % 97 == 0 || i > 5900) {
                std::vector<uint32_t> got(model.list.size() + 1);
                int n = mpGetChunkFreeCounts(h, got.data(), static_cast<int>(got.size()));
                got.resize(static_cast<size_t>(n));
                ASSERT_EQ(model.freeCounts(), got) << c.kilobytes << " KiB, request " << i;
            }
        }
        for (size_t i = 0; i < blocks.size(); ++i)
            for (unsigned k = 0; k < blocks[i].second; ++k)
                ASSERT_EQ(static_cast<unsigned char>(i & 0xFF), blocks[i].first[k])
                    << "block " << i << " overwritten";
        EXPECT_EQ(c.indexed, mpPoolIsIndexed(h)) << c.kilobytes << " KiB, up to " << c.maxLen;
        VUDP_DESTROY(h);
    }
}

// Threads with pools of their own and one pool they share, with enough
// chunks that the pools are indexed: every block keeps what its thread wrote.
TEST_F(MemoryPools, ThreadsShareTheTableAndAPool) {
    psSetThreadMode(1);
    int shared = VUDP_CREATE(1);
    ASSERT_GT(shared, 0);
    constexpr int kThreads = 4, kBlocks = 3000;
    std::vector<std::thread> threads;
    std::vector<int> bad(kThreads, 0), indexed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, shared, &bad, &indexed] {
            for (int round = 0; round < 3; ++round) {
                int own = VUDP_CREATE(1 + t);
                std::vector<char *> mine, common;
                for (int i = 0; i < kBlocks; ++i) {
                    std::string text = "t" + std::to_string(t) + "/" + std::to_string(i) +
                                       std::string(static_cast<size_t>(30 + i * 7 % 90), 'x');
                    mine.push_back(mpStrDup(own, text.c_str()));
                    common.push_back(mpStrDup(shared, text.c_str()));
                    void *scratch = VUD_MALLOC(static_cast<unsigned>(16 + i % 200));
                    if (scratch == nullptr || VUD_FREE(scratch) != 0)
                        ++bad[t];
                }
                for (int i = 0; i < kBlocks; ++i) {
                    std::string text = "t" + std::to_string(t) + "/" + std::to_string(i) +
                                       std::string(static_cast<size_t>(30 + i * 7 % 90), 'x');
                    if (mine[i] == nullptr || text != mine[i] || common[i] == nullptr ||
                        text != common[i])
                        ++bad[t];
                }
                indexed[t] += mpPoolIsIndexed(own);
                VUDP_DESTROY(own);
            }
        });
    for (auto &th : threads)
        th.join();
    psSetThreadMode(0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, bad[t]) << "thread " << t;
    // The shared pool and some of the threads' own went through the index.
    EXPECT_EQ(1, mpPoolIsIndexed(shared));
    EXPECT_GT(indexed[0] + indexed[1] + indexed[2] + indexed[3], 0);
    VUDP_DESTROY(shared);
}

TEST_F(MemoryPools, StrDupCopiesIntoThePool) {
    int h = VUDP_CREATE(1);
    EXPECT_EQ(EmptyString, mpStrDup(h, ""));
    char *s = mpStrDup(h, "path/name");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("path/name", s);
    EXPECT_EQ((std::vector<uint32_t>{2028 - 16}), freeCounts(h));
}

TEST_F(MemoryPools, OverrideGivesEveryBlockItsOwnChunk) {
    int h = VUDP_CREATE(1);
    mpPoolOverride();
    ASSERT_NE(nullptr, mpAlloc(h, 8));
    ASSERT_NE(nullptr, mpAlloc(h, 8));
    EXPECT_EQ((std::vector<uint32_t>{0, 0}), freeCounts(h));
    mpDestroyAll();
    mpPoolInit(); // a fresh table ends the override
    h = VUDP_CREATE(1);
    ASSERT_NE(nullptr, mpAlloc(h, 8));
    EXPECT_EQ(std::vector<uint32_t>{2012}, freeCounts(h));
}

TEST_F(MemoryPools, SharedPoolLivesInOneSegment) {
    int h = VUDP_CREATE(4);
    mpSetShmPoolBit(h);
    void *p = mpAlloc(h, 100);
    if (p == nullptr)
        GTEST_SKIP() << "no System V shared memory on this machine";
    EXPECT_TRUE(aligned(p));
    EXPECT_TRUE(aligned(mpAlloc(h, 3)));
    int id = mpGetShmPoolID(h);
    EXPECT_NE(nullptr, mpGetShmPoolAddr(h));
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(4096u, ds.shm_segsz);
    VUDP_DESTROY(h);
    EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds)); // marked for removal and detached: gone
}

TEST_F(MemoryPools, InvalidHandleIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mpAlloc(0, 4), "handle >= 1");
    EXPECT_DEATH(mpAlloc(5000, 4), "handle < PoolEntryCount");
}

TEST_F(MemoryPools, HashTableInternsNames) {
    auto *table = static_cast<hsHashTable_t *>(hsCreateHashTable(0));
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(499u, table->bucketCount);
    int strings = VUDP_CREATE(1);
    int added = -1;
    char *a = hsHashName(table, strings, "/fs/dir", &added);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, added);
    // "ab" and "ba" share a bucket: the second one is chained.
    char *ab = hsHashName(table, strings, "ab", &added);
    EXPECT_EQ(1, added);
    char *ba = hsHashName(table, strings, "ba", &added);
    EXPECT_EQ(1, added);
    EXPECT_NE(ab, ba);
    EXPECT_EQ(1u, table->collisions);
    EXPECT_EQ(ba, hsHashName(table, strings, "ba", &added));
    EXPECT_EQ(0, added);
    EXPECT_EQ(a, hsHashName(table, strings, "/fs/dir", &added));
    EXPECT_EQ(0, added);
    EXPECT_EQ(5u, table->lookups);
    EXPECT_EQ(2u, table->collisions);
    hsDestroyTable(table);
    hsDestroyTable(nullptr);
    EXPECT_STREQ("ba", ba); // interned strings live in the caller's pool
}

} // namespace
