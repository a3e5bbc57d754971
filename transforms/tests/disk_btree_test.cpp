// The disk B-tree against std::map: random inserts and deletes with reopens
// and a writer killed at random moments, the file layout byte for byte, the
// tree's shape rules, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <random>
#include <sys/wait.h>

#include "testing/forked_child.h"
#include "transforms/tests/btree_test_support.h"

using namespace bttest;

namespace {

constexpr uint16_t kLen = 8;

::testing::AssertionResult sameAs(RecordingTree &t, const Model &m, uint16_t len = kLen) {
    Model got = t.contents();
    if (got != m)
        return ::testing::AssertionFailure()
               << "tree holds " << got.size() << " entries, model " << m.size();
    for (auto &kv : m) {
        unsigned char *r = t.Search(kv.first.c_str());
        if (!r || std::string(reinterpret_cast<char *>(r), len) != kv.second)
            return ::testing::AssertionFailure() << "Search('" << kv.first.substr(0, 12) << "')";
    }
    std::string shape = t.checkShape();
    if (!shape.empty())
        return ::testing::AssertionFailure() << shape;
    return ::testing::AssertionSuccess();
}

TEST(DiskBtree, RandomOperationsWithReopensMatchAMap) {
    // Even and odd record lengths lay entries out differently, and records
    // as long as a backup cache's make few entries a node; the new nodes
    // wait in the cache, and each close must leave a file as whole.
    const struct {
        uint64_t seed;
        uint16_t dataLen;
    } runs[] = {{7, 8}, {8, 5}, {9, 1}, {10, 184}};
    for (const auto &run : runs) {
        SCOPED_TRACE("record length " + std::to_string(run.dataLen));
        ScratchDir dir;
        std::string path = dir.file("random.db");
        Model model;
        OpStream ops(run.seed, 2500);
        auto t = std::make_unique<RecordingTree>(run.dataLen);
        ASSERT_EQ(0, t->openBtDb(path.c_str(), 1));
        for (unsigned i = 0; i < 30000; ++i) {
            ASSERT_TRUE(apply(*t, model, ops.next(i), run.dataLen)) << "op " << i;
            if (i % 2500 == 2499) {
                ASSERT_TRUE(sameAs(*t, model, run.dataLen)) << "after op " << i;
                int rc = -1;
                ASSERT_EQ(0, t->closeBtDb(&rc, 0));
                t = std::make_unique<RecordingTree>(run.dataLen);
                ASSERT_EQ(0, t->openBtDb(path.c_str(), 0)) << "reopen after op " << i;
                ASSERT_EQ(0u, t->dbGetLastError());
                ASSERT_TRUE(sameAs(*t, model, run.dataLen)) << "reopened after op " << i;
            }
        }
        int rc = -1;
        t->closeBtDb(&rc, 0);
        EXPECT_EQ(0, rc);
    }
}

// A long run of inserts, replaces and deletes, with walks and reopens in
// between, leaves the file it has always left: same length, same digest.
// (Since new nodes wait in the cache like changed ones, the bytes left in
// free slots and past a node's end in its slot are others: 27 401 of the
// 148 586.  The control record, every slot head and every node image are
// what they were when new nodes were written at once.)
TEST(DiskBtree, RandomWorkloadKeepsItsFileBytes) {
    ScratchDir dir;
    std::string path = dir.file("bytes.db");
    Model model;
    OpStream ops(11, 3000);
    auto t = std::make_unique<RecordingTree>(kLen);
    ASSERT_EQ(0, t->openBtDb(path.c_str(), 1));
    for (unsigned i = 0; i < 24000; ++i) {
        ASSERT_TRUE(apply(*t, model, ops.next(i), kLen)) << "op " << i;
        if (i % 6000 == 2999) {
            ASSERT_TRUE(sameAs(*t, model)) << "after op " << i;
        }
        if (i % 6000 == 5999) {
            int rc = -1;
            ASSERT_EQ(0, t->closeBtDb(&rc, 0));
            t = std::make_unique<RecordingTree>(kLen);
            ASSERT_EQ(0, t->openBtDb(path.c_str(), 0)) << "reopen after op " << i;
        }
    }
    int rc = -1;
    ASSERT_EQ(0, t->closeBtDb(&rc, 0));
    std::vector<unsigned char> bytes = readFile(path);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes)
        h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(148586u, bytes.size());
    EXPECT_EQ(12563289107056860819ull, h);
}

// Far more node bytes than the node cache keeps: changed nodes leave it for
// their slots (some moving to larger ones) and come back from the file,
// and the tree still holds what the map holds, before and after a reopen.
TEST(DiskBtree, TreeLargerThanTheNodeCacheMatchesAMap) {
    ScratchDir dir;
    std::string path = dir.file("large.db");
    constexpr uint16_t kBig = 6000;
    constexpr unsigned kKeys = 12000;
    static_assert(uint64_t(kKeys) * kBig > BT_CACHE_BUDGET, "the tree must outgrow the cache");
    Model model;
    std::mt19937 gen(5);
    std::vector<unsigned> order(kKeys);
    for (unsigned i = 0; i < kKeys; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), gen);
    auto t = std::make_unique<RecordingTree>(kBig);
    ASSERT_EQ(0, t->openBtDb(path.c_str(), 1));
    for (unsigned i = 0; i < kKeys; ++i) {
        ASSERT_TRUE(apply(*t, model, Op{true, order[i], i + 1ull}, kBig)) << "insert " << i;
        // Deletes and replaces among the inserts, against nodes long gone
        // from memory.
        if (i % 5 == 4) {
            ASSERT_TRUE(apply(*t, model, Op{false, order[gen() % (i + 1)], 0}, kBig));
            ASSERT_TRUE(apply(*t, model, Op{true, order[gen() % (i + 1)], 7ull * i}, kBig));
        }
    }
    ASSERT_TRUE(sameAs(*t, model, kBig));
    int rc = -1;
    ASSERT_EQ(0, t->closeBtDb(&rc, 0));
    t = std::make_unique<RecordingTree>(kBig);
    ASSERT_EQ(0, t->openBtDb(path.c_str(), 0));
    ASSERT_TRUE(sameAs(*t, model, kBig));
    t->closeBtDb(&rc, 0);
    EXPECT_EQ(0, rc);
}

// The nodes a random insert keeps in memory stay within the cache's budget
// by the heap's own count, however far the tree outgrows it: every buffer
// the cache holds (read from the file, grown by an insert, made by a split)
// is counted at what it takes.  Keys and records follow from their number,
// so that nothing but the tree grows the heap.
TEST(DiskBtree, TheNodeCacheStaysWithinItsBudget) {
    ScratchDir dir;
    std::string path = dir.file("bounded.db");
    constexpr uint16_t kRecord = 2000;
    constexpr unsigned kKeys = 40000;
    static_assert(uint64_t(kKeys) * kRecord > 3 * BT_CACHE_BUDGET / 2, "the tree must outgrow the cache");
    auto keyOf = [](unsigned n) {
        char k[32];
        snprintf(k, sizeof k, "key%08u", n * 2654435761u);
        return std::string(k);
    };
    std::vector<unsigned> order(kKeys);
    for (unsigned i = 0; i < kKeys; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::vector<std::string> keys(kKeys);
    for (unsigned i = 0; i < kKeys; ++i)
        keys[i] = keyOf(i);
    std::string rec(kRecord, '\0');
    const size_t before = mallinfo2().uordblks;
    size_t most = 0;
    {
        bTree t(kRecord, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        for (unsigned i = 0; i < kKeys; ++i) {
            unsigned n = order[i];
            memcpy(&rec[0], &n, sizeof n);
            ASSERT_EQ(0, t.Insert(keys[n].c_str(), reinterpret_cast<const unsigned char *>(rec.data())))
                << "insert " << i;
            if (i % 500 == 499)
                most = std::max(most, mallinfo2().uordblks - before);
        }
        int rc = -1;
        ASSERT_EQ(0, t.closeBtDb(&rc, 0));
    }
    // The index of slots and the free-slot lists come on top of the nodes.
    EXPECT_LT(most, BT_CACHE_BUDGET + (size_t(4) << 20)) << "the heap grew by " << most;
    bTree t(kRecord, 0);
    ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
    for (unsigned n = 0; n < kKeys; n += 7) {
        unsigned char *r = t.Search(keys[n].c_str());
        ASSERT_NE(nullptr, r) << keys[n];
        unsigned got;
        memcpy(&got, r, sizeof got);
        ASSERT_EQ(n, got) << keys[n];
    }
    int rc = -1;
    t.closeBtDb(&rc, 0);
    EXPECT_EQ(0, rc);
}

// A tree whose nodes hold less than the node cache's budget stays in memory
// until the close (no node written out before it, new ones included), and
// still matches the map after deletes and a reopen.  In order, as a backup
// cache is filled from the server's sorted inventory: every leaf fills and
// is split, and the split node gives back the room of the half it lost.  In
// random order, as the local database is filled: nodes read, grown and
// split at random, each buffer about what its node holds; with a new node's
// 1 918-byte buffer for nodes of 300 to 700 bytes the budget was spent at a
// third of the tree.
TEST(DiskBtree, TreesTheBudgetCoversStayInTheNodeCache) {
    struct Case {
        const char *name;
        uint16_t record;
        unsigned keys;
        bool random;
    } cases[] = {
        {"in order, 184-byte records", 184, 100000, false},
        {"random order, 16-byte records", 16, 240000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir.file("cached.db");
        std::vector<std::string> keys(c.keys);
        for (unsigned i = 0; i < c.keys; ++i) {
            char key[64];
            if (c.random)
                snprintf(key, sizeof key, "/srv/hsmvol1/dir%04u/file%010u.dat", i % 1000,
                         i * 2654435761u);
            else
                snprintf(key, sizeof key, "/var/tmp/backup-cache/fs/tree/d%04u/f%03u", i / 100,
                         i % 100);
            keys[i] = key;
        }
        if (c.random)
            std::shuffle(keys.begin(), keys.end(), std::mt19937(9));
        Model model;
        auto t = std::make_unique<RecordingTree>(c.record);
        ASSERT_EQ(0, t->openBtDb(path.c_str(), 1));
        const int64_t empty = t->dbSize();
        uint64_t v = 0;
        for (const std::string &key : keys) {
            std::string rec = recordOf(++v, c.record);
            ASSERT_EQ(0, t->Insert(key.c_str(), reinterpret_cast<const unsigned char *>(rec.data())))
                << key;
            model[key] = rec;
        }
        EXPECT_LT(t->dbSize(), empty + (int64_t(1) << 20)) << "nodes were written out of the cache";
        ASSERT_TRUE(sameAs(*t, model, c.record));
        unsigned i = 0;
        for (auto it = model.begin(); it != model.end(); ++i) {
            if (i % 3 != 0) {
                ++it;
                continue;
            }
            ASSERT_EQ(0, t->Delete(it->first.c_str())) << it->first;
            it = model.erase(it);
        }
        int rc = -1;
        ASSERT_EQ(0, t->closeBtDb(&rc, 0));
        t = std::make_unique<RecordingTree>(c.record);
        ASSERT_EQ(0, t->openBtDb(path.c_str(), 0));
        ASSERT_TRUE(sameAs(*t, model, c.record));
        t->closeBtDb(&rc, 0);
        EXPECT_EQ(0, rc);
    }
}

// A child writes in open-change-close cycles and is killed at a random
// moment.  A database it had closed holds exactly what the model of the
// cycles it finished holds; one it had open is refused with 229 and left as
// it was, and starts again empty.
TEST(DiskBtree, KilledWriterLeavesTheClosedStateOrIsRefused) {
    ScratchDir dir;
    std::string path = dir.file("killed.db");
    {
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        t.closeBtDb(nullptr, 0);
    }
    Model model;
    std::mt19937 gen(11);
    int refused = 0, closedSeen = 0;
    for (unsigned round = 0; round < 24; ++round) {
        const unsigned perCycle = 150;
        vudtest::Child child;
        child.start([&](int down, int up) {
            OpStream ops(round + 100, 700);
            for (unsigned cycle = 0;; ++cycle) {
                bTree t(kLen, 0);
                if (t.openBtDb(path.c_str(), 0) != 0)
                    return 3;
                for (unsigned i = 0; i < perCycle; ++i) {
                    // Asked to, it stops half-way through a cycle, the
                    // database open, and waits there for its kill.
                    struct pollfd asked = {down, POLLIN, 0};
                    if (i == perCycle / 2 && poll(&asked, 1, 0) == 1) {
                        vudtest::tell(up, 'o');
                        char c;
                        while (read(down, &c, 1) >= 0) {
                        }
                    }
                    Op op = ops.next(cycle * perCycle + i);
                    std::string key = keyOf(op.key), rec = recordOf(op.value, kLen);
                    int rc = op.insert ? t.Insert(key.c_str(), reinterpret_cast<const unsigned char *>(rec.data()))
                                       : t.Delete(key.c_str());
                    if (rc < 0)
                        return 4;
                }
                int rc = -1;
                t.closeBtDb(&rc, 0);
                if (rc != 0)
                    return 5;
                vudtest::tell(up, 'c');
                // A pause with the database closed, so that kills land in
                // both states.
                usleep(300 + (cycle * 7919 + round * 31) % 1500);
            }
        });
        // Let it run between a few and many cycles, then kill it: at a
        // random time in even rounds, in odd ones surely with the database
        // open (so that both outcomes are seen whatever the timing).
        unsigned wantCycles = 1 + gen() % 4;
        unsigned cycles = 0;
        while (cycles < wantCycles && child.receive(20000) == 'c')
            ++cycles;
        unsigned pause = gen() % 3000;
        if (round % 2 == 1) {
            child.send('w');
            for (char c; (c = child.receive(20000)) == 'c';)
                ++cycles;
        } else {
            usleep(pause);
        }
        kill(child.pid, SIGKILL);
        int status = 0;
        waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        // Cycles it finished after the last byte we read.
        struct pollfd p = {child.fromChild, POLLIN, 0};
        char c;
        while (poll(&p, 1, 0) == 1 && read(child.fromChild, &c, 1) == 1)
            ++cycles;
        close(child.toChild);
        close(child.fromChild);

        unsigned char ctrl[BT_CTRL_LEN];
        ASSERT_EQ(0, btDbReadCtrlRec(path.c_str(), ctrl));
        uint32_t state = get32(std::vector<unsigned char>(ctrl, ctrl + BT_CTRL_LEN), 4);
        OpStream ops(round + 100, 700);
        Model done = model, oneMore;
        for (unsigned i = 0; i < cycles * perCycle; ++i) {
            Op op = ops.next(i);
            std::string key = keyOf(op.key);
            if (op.insert)
                done[key] = recordOf(op.value, kLen);
            else
                done.erase(key);
        }
        oneMore = done; // the cycle whose report the kill cut off
        for (unsigned i = cycles * perCycle; i < (cycles + 1) * perCycle; ++i) {
            Op op = ops.next(i);
            std::string key = keyOf(op.key);
            if (op.insert)
                oneMore[key] = recordOf(op.value, kLen);
            else
                oneMore.erase(key);
        }
        RecordingTree t(kLen);
        if (state == dbOpened) {
            ++refused;
            auto before = readFile(path);
            EXPECT_EQ(BT_RC_LEFT_OPEN, t.openBtDb(path.c_str(), 0));
            EXPECT_EQ(before, readFile(path)) << "a refused open changed the file";
            ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
            model.clear();
        } else {
            ++closedSeen;
            ASSERT_EQ(uint32_t(dbClosed), state);
            ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
            Model got = t.contents();
            EXPECT_TRUE(got == done || got == oneMore) << "round " << round << ": " << got.size()
                                                       << " entries, expected " << done.size();
            model = got == done ? done : oneMore;
            EXPECT_EQ("", t.checkShape());
        }
        t.closeBtDb(nullptr, 0);
    }
    // The random kill times reach both outcomes.
    EXPECT_GT(refused, 0);
    EXPECT_GT(closedSeen, 0);
}

// The bytes of a small database: control record and one root node.
TEST(DiskBtree, FileLayoutIsPinned) {
    ScratchDir dir;
    std::string path = dir.file("layout.db");
    bTree t(4, 0);
    ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
    EXPECT_EQ(size_t(BT_CTRL_LEN), readFile(path).size()) << "a new file is its control record";
    const unsigned char r1[4] = {1, 2, 3, 4}, r2[4] = {5, 6, 7, 8};
    ASSERT_EQ(0, t.Insert("a", r1));
    ASSERT_EQ(0, t.Insert("bc", r2));
    t.closeBtDb(nullptr, 0);
    auto f = readFile(path);
    ASSERT_EQ(size_t(2092 + 96), f.size());
    const unsigned char head[44] = {
        0xCD, 0xAB, 2, 2,                    // magic, version 2.2
        0, 0, 0, 0,                          // dbClosed
        1, 0, 0, 0,                          // root subscript 1
        0xF4, 0x01, 0, 0,                    // 500 index entries
        2, 0, 0, 0,                          // next subscript 2
        1, 0, 0, 0,                          // last slot: subscript 1
        0x2C, 0x08, 0, 0, 0, 0, 0, 0,        // at 2092
        0, 0, 0, 0, 0, 0, 0, 0,              // stream state
        0, 0, 4, 0};                         // key length 0, record length 4
    EXPECT_EQ(std::vector<unsigned char>(head, head + 44), std::vector<unsigned char>(f.begin(), f.begin() + 44));
    for (size_t i = 44; i < 2092; ++i)
        ASSERT_EQ(0, f[i]) << "user area byte " << i;
    std::vector<unsigned char> node(f.begin() + 2092, f.end());
    const unsigned char nodeHead[24] = {0xCD, 0xAB, 0, 0, 96, 0, 0, 0, 96, 0, 0, 0,
                                        0,    0,    0, 0, 1,  0, 0, 0, 2,  0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(nodeHead, nodeHead + 24), std::vector<unsigned char>(node.begin(), node.begin() + 24));
    for (size_t i = 24; i < 68; ++i)
        EXPECT_EQ(0, node[i]) << "branch byte " << i;
    // "a": size 14 (odd key + record adds a byte), keyEnd 5; "bc": size 14, keyEnd 6.
    const unsigned char entries[28] = {14, 0, 5, 0, 'a', 0, 0,   1, 2, 3, 4, 0, 0, 0,
                                       14, 0, 6, 0, 'b', 'c', 0, 0, 5, 6, 7, 8, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(entries, entries + 28), std::vector<unsigned char>(node.begin() + 68, node.end()));
}

TEST(DiskBtree, EleventhEntrySplitsTheRootLeaf) {
    ScratchDir dir;
    RecordingTree t(kLen);
    ASSERT_EQ(0, t.openBtDb(dir.file("split.db").c_str(), 1));
    std::string rec(kLen, 'r');
    for (char c = 'a'; c < 'a' + 10; ++c)
        ASSERT_EQ(0, t.Insert(std::string(1, c).c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
    EXPECT_TRUE(t.rootIsLeaf());
    EXPECT_EQ(10u, t.rootEntries());
    ASSERT_EQ(0, t.Insert("k", reinterpret_cast<const unsigned char *>(rec.data())));
    EXPECT_FALSE(t.rootIsLeaf());
    EXPECT_EQ(1u, t.rootEntries());
    EXPECT_EQ(5u, t.rootChildEntries(0));
    EXPECT_EQ(5u, t.rootChildEntries(1));
    t.closeBtDb(nullptr, 0);
}

TEST(DiskBtree, ReplaceDeleteAbsentAndEmptying) {
    ScratchDir dir;
    std::string path = dir.file("edges.db");
    RecordingTree t(kLen);
    ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
    memset(t.userArea(), 0x5A, BT_USER_AREA_LEN);
    ASSERT_EQ(0, t.WriteCtrlRec());
    std::string one = recordOf(1, kLen), two = recordOf(2, kLen);
    auto u = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
    ASSERT_EQ(0, t.Insert("b", u(one)));
    ASSERT_EQ(0, t.Insert("a", u(one)));
    ASSERT_EQ(0, t.Insert("ab", u(one)));
    ASSERT_EQ(0, t.Insert("b", u(two)));
    EXPECT_EQ(3u, t.rootEntries()) << "a replaced key keeps the count";
    EXPECT_EQ(two, std::string(reinterpret_cast<char *>(t.Search("b")), kLen));
    EXPECT_EQ(nullptr, t.Search("c"));
    EXPECT_EQ(0u, t.dbGetLastError());
    EXPECT_EQ(nullptr, t.Search(""));
    EXPECT_EQ(-1, t.Insert("", u(one)));
    EXPECT_EQ(22u, t.dbGetLastError());

    t.contents();
    ASSERT_EQ(3u, t.seen.size());
    EXPECT_EQ("a", t.seen[0].first);
    EXPECT_EQ("ab", t.seen[1].first);
    EXPECT_EQ("b", t.seen[2].first);

    EXPECT_EQ(1, t.Delete("zz"));
    EXPECT_EQ(0u, t.dbGetLastError());
    EXPECT_EQ(0, t.Delete("a"));
    EXPECT_EQ(0, t.Delete("ab"));
    EXPECT_EQ(0, t.Delete("b"));
    // The last entry gone, the file starts again: control record only,
    // user area kept.
    auto f = readFile(path);
    ASSERT_EQ(size_t(BT_CTRL_LEN), f.size());
    for (size_t i = BT_USER_AREA_OFFSET; i < BT_CTRL_LEN; ++i)
        ASSERT_EQ(0x5A, f[i]);
    ASSERT_EQ(0, t.Insert("again", u(one)));
    EXPECT_EQ(1u, t.contents().size());
    t.closeBtDb(nullptr, 0);
}

TEST(DiskBtree, Walks) {
    ScratchDir dir;
    RecordingTree t(kLen);
    ASSERT_EQ(0, t.openBtDb(dir.file("walk.db").c_str(), 1));
    std::string rec = recordOf(9, kLen);
    for (unsigned i = 0; i < 300; ++i) {
        char k[16];
        snprintf(k, sizeof k, "w%03u", i);
        ASSERT_EQ(0, t.Insert(k, reinterpret_cast<const unsigned char *>(rec.data())));
    }
    struct Case {
        const char *start;
        size_t stopAfter;
        int stopValue;
        int result;
        size_t seen;
        const char *first;
    } cases[] = {
        {nullptr, 1, 77, 77, 1, "w000"},  // a non-zero callback result ends the walk
        {nullptr, 150, 5, 5, 150, "w000"}, // also from deep in the tree
        {"w150", 0, 0, 0, 150, "w150"},    // a start key present is reported
        {"w1505", 0, 0, 0, 149, "w151"},   // else the first key above it
        {"w", 0, 0, 0, 300, "w000"},       // a prefix starts at its first extension
        {"x", 0, 0, 0, 0, nullptr},        // above every key: nothing
    };
    for (const Case &c : cases) {
        t.seen.clear();
        t.stopAfter = c.stopAfter;
        t.stopValue = c.stopValue;
        int rc = c.start ? t.WalkSubtree(c.start) : t.WalkTree();
        EXPECT_EQ(c.result, rc) << (c.start ? c.start : "(whole)");
        EXPECT_EQ(c.seen, t.seen.size()) << (c.start ? c.start : "(whole)");
        if (c.first && !t.seen.empty()) {
            EXPECT_EQ(c.first, t.seen.front().first);
        }
    }
    t.closeBtDb(nullptr, 0);
}

// A walk from a start key descends to it: the nodes left of its path are
// never read.  With the first leaf damaged, a walk from a later key gives
// every key from there on, while a whole walk meets the damage.
TEST(DiskBtree, WalkFromAKeyReadsNoNodeLeftOfIt) {
    ScratchDir dir;
    std::string path = dir.file("descend.db");
    std::string rec = recordOf(4, kLen);
    {
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        for (unsigned i = 0; i < 400; ++i)
            ASSERT_EQ(0, t.Insert(keyOf(i).c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
        t.closeBtDb(nullptr, 0);
    }
    auto f = readFile(path);
    std::string first = keyOf(0);
    bool damaged = false;
    for (size_t at = BT_CTRL_LEN; at + 68 <= f.size(); at += get32(f, at + 8)) {
        if (get32(f, at + 12) != 0 || get32(f, at + 24) != 0)
            continue; // a free slot or an inner node
        if (memcmp(&f[at + 68 + 4], first.c_str(), first.size() + 1) == 0) {
            f[at + 68 + 2] = 0xFF; // the first entry's key end lies past the node
            f[at + 68 + 3] = 0xFF;
            damaged = true;
        }
    }
    ASSERT_TRUE(damaged) << "no leaf starts with " << first;
    writeFile(path, f);

    struct Case {
        unsigned from;
        const char *suffix; // appended to the start key
        size_t seen;
    } cases[] = {
        {200, "", 200},  // a key present
        {299, "0", 100}, // between two keys: from the next one
        {399, "", 1},    // the last key
    };
    for (const Case &c : cases) {
        RecordingTree t(kLen);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
        std::string start = keyOf(c.from) + c.suffix;
        EXPECT_EQ(0, t.WalkSubtree(start.c_str())) << start;
        ASSERT_EQ(c.seen, t.seen.size()) << start;
        EXPECT_EQ(keyOf(400 - static_cast<unsigned>(c.seen)), t.seen.front().first) << start;
        EXPECT_EQ(keyOf(399), t.seen.back().first) << start;
        t.closeBtDb(nullptr, 0);
    }
    RecordingTree t(kLen);
    ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
    EXPECT_NE(0, t.WalkTree()) << "the damaged leaf was not met";
    t.closeBtDb(nullptr, 0);
}

// Freed slots are found again after a reopen, so a file that loses and
// regains the same entries does not grow.
TEST(DiskBtree, FreedSlotsAreReusedAfterReopen) {
    ScratchDir dir;
    std::string path = dir.file("reuse.db");
    std::string rec = recordOf(3, kLen);
    auto fill = [&](bTree &t, bool insert) {
        for (unsigned i = 0; i < 400; ++i) {
            std::string k = keyOf(i);
            if (insert) {
                ASSERT_EQ(0, t.Insert(k.c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
            } else if (i % 3) {
                ASSERT_EQ(0, t.Delete(k.c_str()));
            }
        }
    };
    {
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        fill(t, true);
        fill(t, false);
        t.closeBtDb(nullptr, 0);
    }
    size_t before = readFile(path).size();
    auto f = readFile(path);
    size_t freeSlots = 0;
    for (size_t at = BT_CTRL_LEN; at + 20 <= f.size(); at += get32(f, at + 8))
        freeSlots += get32(f, at + 12) == 1;
    EXPECT_GT(freeSlots, 0u) << "deleting two thirds of the keys frees no slot";
    {
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
        for (unsigned i = 0; i < 400; ++i) {
            std::string k = keyOf(i);
            if (i % 3) {
                ASSERT_EQ(0, t.Insert(k.c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
            }
        }
        t.closeBtDb(nullptr, 0);
    }
    EXPECT_LT(readFile(path).size(), before + before / 2) << "freed slots were not taken again";
}

TEST(DiskBtree, ControlRecordStatesAndResets) {
    ScratchDir dir;
    std::string path = dir.file("states.db");
    std::string rec = recordOf(1, kLen);
    {
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        ASSERT_EQ(0, t.Insert("key", reinterpret_cast<const unsigned char *>(rec.data())));
        t.closeBtDb(nullptr, 0);
    }
    const auto good = readFile(path);
    struct Case {
        const char *what;
        size_t offset; // where the 32-bit value goes; SIZE_MAX: the file is cut
        uint32_t value;
        uint16_t dataLen;
        int rc;
        uint32_t dbErrno;
        bool keeps; // the entry is still there after the open
    } cases[] = {
        {"left open", 4, 1, kLen, BT_RC_LEFT_OPEN, 0, false},
        {"marked corrupt", 4, 2, kLen, BT_RC_CORRUPT, 0, false},
        {"bad magic", 0, 0x0202ABCE, kLen, BT_RC_BAD_MAGIC, 0, false},
        {"other version", 0, 0x0102ABCD, kLen, 0, BT_RC_RESET, false},
        {"other record size", 0, 0, 12, 0, BT_RC_RESET, false},
        {"short control record", SIZE_MAX, 100, kLen, 0, BT_RC_RESET, false},
        {"clean", 0, 0x0202ABCD, kLen, 0, 0, true},
    };
    for (const Case &c : cases) {
        auto bytes = good;
        if (c.offset == SIZE_MAX)
            bytes.resize(c.value);
        else
            put32(bytes, c.offset, c.value);
        writeFile(path, bytes);
        bTree t(c.dataLen, 0);
        EXPECT_EQ(c.rc, t.openBtDb(path.c_str(), 0)) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(bytes, readFile(path)) << c.what << ": a refused open changed the file";
            continue;
        }
        EXPECT_EQ(c.dbErrno, t.dbGetLastError()) << c.what;
        EXPECT_EQ(c.keeps, t.Search("key") != nullptr) << c.what;
        t.closeBtDb(nullptr, 0);
    }
    // The reader without opening.
    unsigned char ctrl[BT_CTRL_LEN];
    EXPECT_EQ(104, btDbReadCtrlRec(dir.file("missing.db").c_str(), ctrl));
    EXPECT_EQ(-1, btDbReadCtrlRec("", ctrl));
    auto open = good;
    put32(open, 4, 1);
    writeFile(path, open);
    EXPECT_EQ(0, btDbReadCtrlRec(path.c_str(), ctrl));
    EXPECT_EQ(1u, get32(std::vector<unsigned char>(ctrl, ctrl + 8), 4));
    put32(open, 4, 2);
    writeFile(path, open);
    EXPECT_EQ(BT_RC_CORRUPT, btDbReadCtrlRec(path.c_str(), ctrl));
    open.resize(50);
    writeFile(path, open);
    EXPECT_EQ(BT_RC_READ_CTRL, btDbReadCtrlRec(path.c_str(), ctrl));
}

TEST(DiskBtree, SymbolicLinksAreNeverFollowed) {
    ScratchDir dir;
    std::string target = dir.file("target"), link = dir.file("link.db");
    writeFile(target, std::vector<unsigned char>(10, 'x'));
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    for (int create = 0; create <= 1; ++create) {
        bTree t(kLen, 0);
        EXPECT_EQ(BT_RC_OPEN_FAILED, t.openBtDb(link.c_str(), create)) << "create " << create;
        EXPECT_EQ(std::vector<unsigned char>(10, 'x'), readFile(target));
    }
    struct stat st;
    bTree t(kLen, 0);
    ASSERT_EQ(0, t.openBtDb(dir.file("new.db").c_str(), 1));
    ASSERT_EQ(0, stat(dir.file("new.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    t.closeBtDb(nullptr, 0);
}

// A file of several levels, damaged in one place at a time: each open,
// walk, search, insert and delete either works or gives a code, and the
// process never reads outside what it allocated (run under the sanitizers
// by make sanitize).
class DamagedFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("damaged.db");
        bTree t(kLen, 0);
        ASSERT_EQ(0, t.openBtDb(path.c_str(), 1));
        std::string rec = recordOf(5, kLen);
        for (unsigned i = 0; i < 500; ++i) {
            std::string k = keyOf(i);
            ASSERT_EQ(0, t.Insert(k.c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
        }
        t.closeBtDb(nullptr, 0);
        good = readFile(path);
    }
    // Runs every operation on the damaged file; the codes seen.
    std::vector<int> exercise(const std::vector<unsigned char> &bytes) {
        writeFile(path, bytes);
        std::vector<int> codes;
        RecordingTree t(kLen);
        int rc = t.openBtDb(path.c_str(), 0);
        codes.push_back(rc);
        if (rc != 0)
            return codes;
        codes.push_back(t.WalkTree());
        codes.push_back(t.WalkSubtree(keyOf(250).c_str()));
        std::string rec = recordOf(6, kLen);
        for (unsigned i = 0; i < 520; i += 13) {
            std::string k = keyOf(i);
            t.Search(k.c_str());
            codes.push_back(t.Insert((k + "z").c_str(), reinterpret_cast<const unsigned char *>(rec.data())));
            codes.push_back(t.Delete(k.c_str()));
        }
        int closeRc = 0;
        t.closeBtDb(&closeRc, 0);
        codes.push_back(closeRc);
        return codes;
    }
    std::vector<size_t> slotOffsets() const {
        std::vector<size_t> at;
        for (size_t pos = BT_CTRL_LEN; pos + 20 <= good.size(); pos += get32(good, pos + 8))
            at.push_back(pos);
        return at;
    }
    ScratchDir dir;
    std::string path;
    std::vector<unsigned char> good;
};

TEST_F(DamagedFile, NamedDamagesGiveTheirCodes) {
    auto slots = slotOffsets();
    ASSERT_GT(slots.size(), 20u);
    uint32_t root = get32(good, 8);
    size_t rootAt = 0, leafAt = 0;
    for (size_t at : slots) {
        if (get32(good, at + 16) == root)
            rootAt = at;
        else if (get32(good, at + 12) == 0 && get32(good, at + 24) == 0 && !leafAt)
            leafAt = at;
    }
    ASSERT_NE(0u, rootAt);
    ASSERT_NE(0u, leafAt);
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        int openRc;
    } cases[] = {
        {"index size beyond the file", 12, 0x7FFFFE00u, BT_RC_CORRUPT},
        {"next subscript beyond the index", 16, 0x10000u, BT_RC_CORRUPT},
        {"root subscript 0", 8, 0, BT_RC_CORRUPT},
        {"slot magic", slots[3], 0x1234, BT_RC_CORRUPT},
        {"slot subscript out of range", slots[3] + 16, 0x00FFFFFFu, BT_RC_CORRUPT},
        {"two slots, one subscript", slots[4] + 16, get32(good, slots[5] + 16), BT_RC_CORRUPT},
        {"slot length huge", slots[3] + 8, 0xFFFFFFF0u, BT_RC_CORRUPT},
        {"slot length below a node", slots[3] + 8, 4, BT_RC_CORRUPT},
        {"node size above its slot", slots[3] + 4, get32(good, slots[3] + 8) + 1, BT_RC_CORRUPT},
        {"slot state unknown", slots[3] + 12, 7, BT_RC_CORRUPT},
        {"root count 11", rootAt + 20, 11, BT_RC_OPEN_FAILED},
        {"root branch into itself", rootAt + 24, root, BT_RC_OPEN_FAILED},
        {"root entry size", rootAt + 68, 0xFFFF, BT_RC_OPEN_FAILED},
    };
    for (const Case &c : cases) {
        auto bytes = good;
        put32(bytes, c.at, c.value);
        auto codes = exercise(bytes);
        EXPECT_EQ(c.openRc, codes[0]) << c.what;
    }
    // Damage below the root shows when the node is read: the walk gives 164,
    // and the corruption is in dbErrno.
    auto bytes = good;
    put32(bytes, leafAt + 20, 200); // a leaf claims 200 entries
    writeFile(path, bytes);
    RecordingTree t(kLen);
    ASSERT_EQ(0, t.openBtDb(path.c_str(), 0));
    EXPECT_EQ(BT_RC_NODE_READ, t.WalkTree());
    EXPECT_EQ(uint32_t(BT_RC_CORRUPT), t.dbGetLastError());
    t.closeBtDb(nullptr, 0);
}

TEST_F(DamagedFile, RandomDamageNeverCrashes) {
    std::mt19937 gen(5);
    unsigned opened = 0;
    for (unsigned round = 0; round < 250; ++round) {
        auto bytes = good;
        unsigned flips = 1 + gen() % 4;
        for (unsigned i = 0; i < flips; ++i) {
            // Mostly in the node heads and the control record's counts.
            size_t at = gen() % 3 ? BT_CTRL_LEN + gen() % (bytes.size() - BT_CTRL_LEN) : gen() % 44;
            bytes[at] = static_cast<unsigned char>(gen());
        }
        auto codes = exercise(bytes);
        opened += codes[0] == 0;
    }
    EXPECT_GT(opened, 0u);
}

} // namespace
