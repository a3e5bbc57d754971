// DedupDB: the stored bytes, chunks found again after a reopen, the lock
// against a second process, the size limit, a damaged file, names that must
// not lead out of the cache directory, and the dump.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/forked_child.h"
#include "transforms/dedup_db.h"
#include "transforms/tests/btree_test_support.h"

using namespace bttest;

namespace {

struct Chunk {
    const char *pool;
    unsigned char sha1[DEDUPDB_SHA1_LEN];
    uint32_t size;
};

// Digest bytes step by 17 from the seed, modulo 256. Equal seeds give equal digests, which lets a
// test vary only the pool or the size.
Chunk chunk(const char *pool, unsigned char seed, uint32_t size) {
    Chunk c{pool, {}, size};
    for (unsigned i = 0; i < DEDUPDB_SHA1_LEN; ++i)
        c.sha1[i] = static_cast<unsigned char>(seed + i * 17);
    return c;
}

// Spells out the expected file name independently of DedupDB, so a change of the naming scheme
// shows up as a failure.
std::string dbPath(const ScratchDir &dir, const char *server, const char *node) {
    return dir.path() + "/ZIMDEDUPDB_" + server + "#" + node + ".DB";
}

// The 50 owner bytes as they lie in the file (cache control record + 6).
std::vector<unsigned char> storedControl(const std::string &path) {
    // An unreadable control record yields an empty vector, so callers must check the size before
    // indexing.
    unsigned char buffer[CACHE_CNTRL_REC_LEN];
    dbState_t state;
    if (dbReadCtrlRec(path.c_str(), buffer, &state) != 0)
        return {};
    return std::vector<unsigned char>(buffer + 6, buffer + 6 + DEDUPDB_CTRL_LEN);
}

// Reads a big-endian number of up to 8 bytes, the order used in the control record; the bytes 00
// 6E, for example, give 0 * 256 + 110 = 110. Entry records are compared in host order instead.
uint64_t be(const std::vector<unsigned char> &b, size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | b[at + i];
    return v;
}

// Entry i has i in the first four digest bytes and the pattern of seed 0 in the rest, so the
// digests are distinct. Tests that look for entry 0 rebuild it as chunk("POOL", 0, 4096) with
// those four bytes cleared. The ASSERT leaves only this function, not the calling test.
void fill(DedupDB &db, unsigned count, uint32_t size = 4096) {
    for (unsigned i = 0; i < count; ++i) {
        Chunk c = chunk("POOL", 0, size);
        memcpy(c.sha1, &i, sizeof i);
        ASSERT_EQ(0, db.SetEntry(c.pool, c.sha1, c.size));
    }
}

} // namespace

TEST(DedupDB, RecordAndKeyForms) {
    DedupDBEntryRecord_s r;
    Chunk c = chunk("BACKUPPOOL", 0xA0, 65536);
    DedupDB::InitEntry(c.pool, c.sha1, c.size, &r);
    r.sequence = 0x0102030405060708ULL;
    r.addTime = 0x11223344;
    unsigned char raw[DEDUPDB_RECORD_LEN];
    DedupDBRecordWrite(&r, raw);
    // Expected layout: sequence at 0, time at 8, size at 12, digest at 16, and the pool name at 16
    // + 20 = 36. The vector starts zeroed, so the bytes after the name have to be written as zeros
    // too.
    std::vector<unsigned char> want(DEDUPDB_RECORD_LEN, 0);
    uint64_t seq = r.sequence;
    memcpy(&want[0], &seq, 8);
    uint32_t t = 0x11223344, size = 65536;
    memcpy(&want[8], &t, 4);
    memcpy(&want[12], &size, 4);
    memcpy(&want[16], c.sha1, 20);
    memcpy(&want[36], "BACKUPPOOL", 10);
    EXPECT_EQ(want, std::vector<unsigned char>(raw, raw + DEDUPDB_RECORD_LEN));
    DedupDBEntryRecord_s back;
    DedupDBRecordRead(raw, &back);
    EXPECT_EQ(r.sequence, back.sequence);
    EXPECT_EQ(0, memcmp(r.sha1, back.sha1, 20));
    EXPECT_STREQ("BACKUPPOOL", back.storagePoolName);

    char key[DEDUPDB_KEY_TEXT];
    // The step of 0x11 from 0x0A covers both digit cases: byte 14 is F8, and byte 15 wraps from
    // 0x109 to 09, which shows that a leading zero is kept.
    unsigned char digest[20];
    for (unsigned i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(i * 0x11 + 0x0A);
    EXPECT_STREQ("0A1B2C3D4E5F708192A3B4C5D6E7F8091A2B3C4D::65536::POOL",
                 DedupDB::FormatKey("POOL", digest, 65536, key));
    // The longest key: a 10-digit size and a 31-character pool name.
    std::string pool(31, 'P');
    // 40 hex digits + 2 + 10 size digits + 2 + 31 pool characters = 85.
    EXPECT_EQ(85u, strlen(DedupDB::FormatKey(pool.c_str(), digest, 4294967295u, key)));
}

TEST(DedupDB, NewFileControlRecord) {
    ScratchDir dir;
    DedupDB db;
    ASSERT_EQ(0, db.lastRC());
    // The last argument is the size limit in MiB; 3 is stored below as 3 * 1048576 = 3145728
    // bytes.
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 3));
    EXPECT_EQ(1u, db.GetLock());
    EXPECT_EQ(dbPath(dir, "SRV", "NODE"), db.pathFileName());
    ASSERT_EQ(0, db.Close());
    std::vector<unsigned char> c = storedControl(dbPath(dir, "SRV", "NODE"));
    ASSERT_EQ(DEDUPDB_CTRL_LEN, c.size());
    EXPECT_EQ(1, c[0]);
    EXPECT_EQ(1u, be(c, 1, 4));
    EXPECT_EQ(3u * 1048576, be(c, 5, 8));
    EXPECT_EQ(0u, be(c, 13, 8));
    EXPECT_EQ(110u, be(c, 21, 2));
    EXPECT_EQ(72u, be(c, 23, 2));
    std::vector<unsigned char> zero(7, 0);
    // Checked before the comparison of the two dates, because two unset dates would be equal as
    // well.
    EXPECT_NE(zero, std::vector<unsigned char>(c.begin() + 25, c.begin() + 32));
    EXPECT_TRUE(std::equal(c.begin() + 25, c.begin() + 32, c.begin() + 32))
        << "creation and reset dates are equal";
    EXPECT_EQ(0u, be(c, 46, 4));
}

// Committed chunks are found by a new object opened afterwards; a digest
// with another size or pool is another chunk; the sequence goes on.
TEST(DedupDB, CommittedChunksSurviveReopen) {
    ScratchDir dir;
    // The first three chunks share one digest and differ only in size or pool, so a lookup that
    // ignored either would find the wrong one.
    std::vector<Chunk> chunks = {chunk("POOLA", 1, 4096), chunk("POOLA", 1, 8192),
                                 chunk("POOLB", 1, 4096), chunk("POOLA", 2, 4096)};
    {
        DedupDB db;
        ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
        DedupTxnChunkTable table;
        // Sized once before the loop, because the table keeps pointers into this vector and a
        // later reallocation would leave them dangling.
        std::vector<DedupDBEntryRecord_s> records(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            DedupDB::InitEntry(chunks[i].pool, chunks[i].sha1, chunks[i].size, &records[i]);
            // The table key is taken from the last four digest bytes, so the first three records
            // have the same one. The count of 4 after the update shows that records with equal
            // table keys are all stored.
            uint32_t k;
            memcpy(&k, records[i].sha1 + 16, 4);
            table.emplace(k, &records[i]);
        }
        db.updateDedupDB(table);
        EXPECT_EQ(4u, db.nextItem());
        ASSERT_EQ(0, db.Close());
        EXPECT_EQ(0u, db.GetLock());
    }
    DedupDB db;
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
    // The sequence counter comes back from the file, so new entries continue at 4 instead of
    // reusing numbers.
    EXPECT_EQ(4u, db.nextItem());
    for (const Chunk &c : chunks)
        EXPECT_EQ(1, db.QueryEntry(c.pool, c.sha1, c.size)) << c.pool << " " << c.size;
    Chunk absent = chunk("POOLA", 3, 4096);
    EXPECT_EQ(0, db.QueryEntry(absent.pool, absent.sha1, absent.size));

    char key[DEDUPDB_KEY_TEXT];
    DedupDBEntryRecord_s r;
    ASSERT_EQ(0, db.GetEntry(DedupDB::FormatKey("POOLB", chunks[2].sha1, 4096, key), &r));
    EXPECT_STREQ("POOLB", r.storagePoolName);
    EXPECT_EQ(4096u, r.chunkSize);
    // Only the range is checked, since the test does not depend on the order in which the table's
    // records were numbered.
    EXPECT_LT(r.sequence, 4u);
    EXPECT_EQ(CACHE_RC_NOT_FOUND,
              db.GetEntry(DedupDB::FormatKey("POOLA", absent.sha1, 4096, key), &r));

    DedupDBAttributes_s a;
    ASSERT_EQ(0, db.GetAttributes(&a));
    EXPECT_EQ(4u, a.entryCount);
    // Three chunks of 4096 and one of 8192 make 20480 bytes, an average of 5120.
    EXPECT_EQ((4096u * 3 + 8192) / 4, a.averageChunkSize);
    EXPECT_EQ(110, a.keyLength);

    // Removes the 8192-byte chunk only; the one with the same digest and pool but 4096 bytes must
    // still be found.
    EXPECT_EQ(0, db.DeleteEntry(DedupDB::FormatKey("POOLA", chunks[1].sha1, 8192, key)));
    EXPECT_EQ(0, db.QueryEntry(chunks[1].pool, chunks[1].sha1, chunks[1].size));
    EXPECT_EQ(1, db.QueryEntry(chunks[0].pool, chunks[0].sha1, chunks[0].size));
}

// Without the lock every operation refuses; a query says "not present".
TEST(DedupDB, ClosedInstanceRefuses) {
    DedupDB db;
    Chunk c = chunk("POOL", 5, 100);
    // The query alone answers 0 instead of -1, so a caller cannot tell a closed database from an
    // absent chunk and simply treats the chunk as new.
    EXPECT_EQ(0, db.QueryEntry(c.pool, c.sha1, c.size));
    EXPECT_EQ(-1, db.SetEntry(c.pool, c.sha1, c.size));
    DedupDBEntryRecord_s r;
    DedupDBAttributes_s a;
    EXPECT_EQ(-1, db.GetEntry("x", &r));
    EXPECT_EQ(-1, db.DeleteEntry("x"));
    EXPECT_EQ(-1, db.Close());
    EXPECT_EQ(-1, db.Reset());
    EXPECT_EQ(-1, db.CheckDbSize());
    EXPECT_EQ(-1, db.GetAttributes(&a));
    EXPECT_EQ(-1, db.TraceEntries());
    EXPECT_EQ(-1, db.Dump("/dev/null"));
}

// A second process is kept out with the lock error and goes on without a
// cache; after the owner's close it gets in.
TEST(DedupDB, SecondProcessIsLockedOut) {
    ScratchDir dir;
    DedupDB db;
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
    Chunk c = chunk("POOL", 9, 512);
    ASSERT_EQ(0, db.SetEntry(c.pool, c.sha1, c.size));
    // Each return value from 1 to 4 names the step that differed. expectInit also serves as the
    // expected result of Close: -1 for an instance that never got in, 0 for one that did.
    auto other = [&](int expectInit, int expectFound) {
        vudtest::Child child;
        child.start([&](int, int) {
            DedupDB second;
            if (second.Initialize(dir.path().c_str(), "SRV", "NODE", 0) != expectInit)
                return 1;
            if (expectInit != 0 && second.getResultCode() != CACHE_RC_LOCKED)
                return 2;
            // While locked out, the second process gets 0 even though the owner has stored this
            // very chunk.
            if (second.QueryEntry(c.pool, c.sha1, c.size) != expectFound)
                return 3;
            return second.Close() == expectInit ? 0 : 4;
        });
        return child.finish();
    };
    EXPECT_EQ(0, other(-1, 0));
    EXPECT_EQ(1, db.QueryEntry(c.pool, c.sha1, c.size)) << "the owner is not disturbed";
    ASSERT_EQ(0, db.Close());
    EXPECT_EQ(0, other(0, 1));
}

// Server and node stay apart in the file name; names that would lead out
// of the cache directory are refused.
TEST(DedupDB, FileNamesOfServerAndNode) {
    ScratchDir dir;
    DedupDB ab, a;
    // Joined without a separator both pairs would read SRV_AB; with it they become SRV_A#B and
    // SRV#_AB. Both instances are open at once, so a shared file would fail at the lock.
    ASSERT_EQ(0, ab.Initialize(dir.path().c_str(), "SRV_A", "B", 0));
    ASSERT_EQ(0, a.Initialize((dir.path() + "/").c_str(), "SRV", "_AB", 0))
        << "another pair is another file with a lock of its own";
    EXPECT_STRNE(ab.pathFileName(), a.pathFileName());
    EXPECT_EQ(dbPath(dir, "SRV", "_AB"), a.pathFileName()) << "one slash after the directory";

    // A '#' inside a name is refused as well, since S#N#O could then be split in two ways.
    struct Bad {
        const char *server, *node;
    } bad[] = {{"../x", "N"}, {"S", "../../etc/x"}, {"S", "N#O"}};
    for (const Bad &b : bad) {
        DedupDB db;
        EXPECT_EQ(-1, db.Initialize(dir.path().c_str(), b.server, b.node, 0))
            << b.server << " " << b.node;
        EXPECT_EQ(0u, db.GetLock());
    }
    DedupDB nested;
    std::string deep = dir.path() + "/one/two";
    ASSERT_EQ(0, nested.Initialize(deep.c_str(), "S", "N", 0)) << "missing directories are made";
    EXPECT_EQ(0, access((deep + "/ZIMDEDUPDB_S#N.DB.Lock").c_str(), F_OK));
}

// The limit: a file at exactly the limit is emptied, one byte below it is
// kept; the creation date stays and the sequence starts again.
TEST(DedupDB, CheckDbSizeAtTheLimit) {
    ScratchDir dir;
    DedupDB db;
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 1));
    fill(db, 3);
    // Seven bytes from offset 25 hold the creation date. They are copied before the reset, because
    // the control record is rewritten by it.
    std::vector<unsigned char> created(db.controlRecord() + 25, db.controlRecord() + 32);
    std::string path = db.pathFileName();
    Chunk probe = chunk("POOL", 0, 4096);
    memset(probe.sha1, 0, 4);

    // truncate also lengthens a file, so the limit can be met exactly without writing a megabyte
    // of entries: 1048575 bytes is kept, 1048576 is emptied.
    ASSERT_EQ(0, truncate(path.c_str(), 1048576 - 1));
    EXPECT_EQ(0, db.CheckDbSize());
    EXPECT_EQ(1, db.QueryEntry(probe.pool, probe.sha1, probe.size));
    EXPECT_EQ(3u, db.nextItem());

    ASSERT_EQ(0, truncate(path.c_str(), 1048576));
    EXPECT_EQ(0, db.CheckDbSize());
    EXPECT_EQ(0, db.QueryEntry(probe.pool, probe.sha1, probe.size));
    EXPECT_EQ(0u, db.nextItem());
    EXPECT_EQ(1u, db.GetLock());
    EXPECT_EQ(created, std::vector<unsigned char>(db.controlRecord() + 25, db.controlRecord() + 32));
    EXPECT_EQ(1048576u, db.maxDBSize());
    // Entry 0 is written again, which is the probe's chunk.
    fill(db, 1);
    EXPECT_EQ(1, db.QueryEntry(probe.pool, probe.sha1, probe.size)) << "usable after the reset";
}

// A file over a new limit is emptied at the open; with no limit it never is.
TEST(DedupDB, ReopenWithSmallerLimit) {
    ScratchDir dir;
    Chunk probe = chunk("POOL", 0, 4096);
    memset(probe.sha1, 0, 4);
    {
        // A limit of 0 means none. Each block closes its instance before the next one opens the
        // file, as the lock allows a single holder.
        DedupDB db;
        ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
        fill(db, 6000);
        EXPECT_EQ(0, db.CheckDbSize());
        ASSERT_EQ(0, db.Close());
    }
    std::string path = dbPath(dir, "SRV", "NODE");
    // Guards the precondition: in a smaller file the last open would keep the entries and the test
    // would fail for the wrong reason.
    ASSERT_GT(readFile(path).size(), 1048576u) << "the test needs a file over 1 MiB";
    {
        DedupDB db;
        ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
        EXPECT_EQ(1, db.QueryEntry(probe.pool, probe.sha1, probe.size));
        ASSERT_EQ(0, db.Close());
    }
    {
        DedupDB db;
        ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 100));
        EXPECT_EQ(1, db.QueryEntry(probe.pool, probe.sha1, probe.size)) << "within a larger limit";
        ASSERT_EQ(0, db.Close());
    }
    DedupDB db;
    // The new limit of 1 MiB is applied during Initialize, before any query, and it replaces the
    // stored one.
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 1));
    EXPECT_EQ(0, db.QueryEntry(probe.pool, probe.sha1, probe.size));
    EXPECT_EQ(0u, db.nextItem());
    EXPECT_EQ(1048576u, db.maxDBSize());
    DedupDBAttributes_s a;
    ASSERT_EQ(0, db.GetAttributes(&a));
    EXPECT_EQ(0u, a.entryCount);
}

// An owner killed with the file open leaves it refused by the tree; the
// next open recreates it empty.
TEST(DedupDB, DamagedFileIsRecreated) {
    ScratchDir dir;
    {
        DedupDB db;
        ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
        fill(db, 5);
        ASSERT_EQ(0, db.Close());
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The kill leaves no chance to close the file, so its control record keeps the open mark. An
    // exit through _exit(3) means Initialize failed and is caught by the WIFSIGNALED check.
    if (pid == 0) {
        DedupDB db;
        if (db.Initialize(dir.path().c_str(), "SRV", "NODE", 0) != 0)
            _exit(3);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    unsigned char buffer[CACHE_CNTRL_REC_LEN];
    dbState_t state = cacheDbClosed;
    ASSERT_EQ(0, dbReadCtrlRec(dbPath(dir, "SRV", "NODE").c_str(), buffer, &state));
    ASSERT_EQ(cacheDbOpened, state) << "the file must be left open for this test";

    DedupDB db;
    // Initialize succeeds here although the tree refuses the file; the price is that all five
    // earlier entries are gone. A file locked by another process, in contrast, makes it fail.
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 0));
    EXPECT_EQ(1u, db.GetLock());
    Chunk probe = chunk("POOL", 0, 4096);
    memset(probe.sha1, 0, 4);
    EXPECT_EQ(0, db.QueryEntry(probe.pool, probe.sha1, probe.size));
    EXPECT_EQ(1u, be(std::vector<unsigned char>(db.controlRecord(), db.controlRecord() + 50), 1, 4));
    fill(db, 1);
    EXPECT_EQ(1, db.QueryEntry(probe.pool, probe.sha1, probe.size));
}

TEST(DedupDB, DumpListsAttributesAndEntries) {
    ScratchDir dir;
    DedupDB db;
    ASSERT_EQ(0, db.Initialize(dir.path().c_str(), "SRV", "NODE", 2));
    // Two entries of 1000 bytes give the totals expected below: 2000 in all, 1000 on average, with
    // a limit of 2 * 1048576 = 2097152.
    fill(db, 2, 1000);
    std::string out = dir.file("dump.txt");
    EXPECT_EQ(-1, db.Dump(nullptr));
    EXPECT_EQ(-1, db.Dump((dir.path() + "/missing/dump.txt").c_str()));
    ASSERT_EQ(0, db.Dump(out.c_str()));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // The digest shown belongs to entry 0: four zero bytes from the index, but the literal starts
    // with eight zero digits and goes on with bytes 4 to 7, which are 4 * 17 = 0x44, then 0x55,
    // 0x66 and 0x77.
    const char *expected[] = {
        "DedupDB object attributes -----------------------------\n",
        "m_bHaveFileLock true m_bCacheDbOpen true m_bDbAccessError false\n",
        "TotalChunkSize    2000\n",
        "   uiVersion  1\n",
        "   ulNextItem 2\n",
        "   bInitialized     : true\n",
        "   EntryCount       : 2\n",
        "   MaxDBSize        : 2097152\n",
        "   AverageChunkSize : 1000\n",
        "DedupDB entry records -----------------------------\n",
        "   StoragePoolName : POOL\n",
        "   ChunkSize       : 1000\n",
        "   Sha1Hex         : 0000000044556677",
        "DedupDB end -----------------------------\n",
    };
    size_t last = 0;
    for (const char *e : expected) {
        // Each search starts where the previous text was found, which enforces the order. A
        // missing text leaves the position unchanged, so the remaining ones are still checked.
        size_t at = s.find(e, last);
        EXPECT_NE(std::string::npos, at) << "missing or out of order: " << e;
        if (at != std::string::npos)
            last = at;
    }
    EXPECT_EQ(0, db.TraceEntries());
    EXPECT_EQ(0, db.Prune(50));
}
