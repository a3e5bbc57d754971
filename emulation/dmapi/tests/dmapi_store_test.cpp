// The persistent store: a writer killed at any moment leaves each record
// old or new, and the store is root-only.
#include "emulation/dmapi/store.h"
#include "emulation/dmapi/work_counts.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <csignal>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

using namespace dmtest;

namespace {

// Value number v of record r: its length and every byte follow from v.
std::vector<uint8_t> value(int r, int v) {
    return std::vector<uint8_t>(static_cast<size_t>(50 + (v * 37 + r) % 900),
                                static_cast<uint8_t>(v));
}

// As the broker's sole store too: its database locked for the writer's
// life, its log written ahead of its frames and synced now and then.
TEST(DmapiStore, KilledWriterLeavesEachRecordOldOrNew) {
  for (bool sole : {false, true}) {
    SCOPED_TRACE(sole ? "sole user" : "shared");
    std::string dir = makeTempDir("crash");
    ASSERT_FALSE(dir.empty());
    const int records = 20;
    for (int round = 0; round < 6; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dmemu::Store s;
            s.setSoleUser(sole);
            if (s.open(dir, 7) != 0)
                _exit(2);
            for (int v = 1;; v++)
                for (int r = 0; r < records; r++) {
                    if (sole && r == 0 && v % 4 == 1)
                        s.makeDurable();
                    s.setAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), value(r, v & 0xff));
                    std::vector<dm_region_t> regs(1 + (v % 3));
                    for (auto &g : regs)
                        g = {v, static_cast<dm_size_t>(v), 7, 0};
                    s.setRegions(dmemu::FileKey(r, 1), regs);
                }
        }
        usleep(static_cast<useconds_t>(30000 + round * 23000));
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ran until killed";

        dmemu::Store s;
        ASSERT_EQ(s.open(dir, 7), 0);
        for (int r = 0; r < records; r++) {
            std::vector<uint8_t> got;
            int rc = s.getAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), got);
            if (rc == ENOENT)
                continue; // not written yet in the first round
            ASSERT_EQ(rc, 0);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got, value(r, got[0])) << "record " << r << " is torn";
            if (const auto *regs = s.regions(dmemu::FileKey(r, 1))) {
                ASSERT_FALSE(regs->empty());
                int64_t v = (*regs)[0].rg_offset;
                EXPECT_EQ(regs->size(), static_cast<size_t>(1 + v % 3)) << "regions of " << r;
                for (const auto &g : *regs)
                    EXPECT_EQ(g.rg_offset, v);
            }
        }
    }
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/fs-0000000000000007.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

// Durable means on the disk: the commits live in the write-ahead log, and
// once the store has made them durable no page of it waits to be written.
// The first time through SQLite (which syncs the log's directory too),
// then through the group sync: two requests that took their waits before
// either waited share one sync, and a wait with nothing committed since
// makes none.
TEST(DmapiStore, MakeDurableLeavesNoPageOfTheLogUnwritten) {
    std::string dir = makeTempDir("durable");
    ASSERT_FALSE(dir.empty());
    dmemu::Store s;
    ASSERT_EQ(s.open(dir, 9), 0);
    s.setBatched(true);
    std::string wal = s.path() + "-wal";
    for (int round = 0; round < 3; round++) {
        for (int r = 0; r < 20; r++) {
            ASSERT_EQ(
                s.setAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), value(r, round)), 0);
            std::vector<dm_region_t> regs(1, dm_region_t{round, 4096, 7, 0});
            ASSERT_EQ(s.setRegions(dmemu::FileKey(r, 1), regs), 0);
        }
        long long before = unsyncedPages(wal);
        if (before < 0)
            GTEST_SKIP() << "no cachestat here: " << strerror(errno);
        EXPECT_GT(before, 0) << "the commits were synced already: the check shows nothing";
        if (round == 0) {
            ASSERT_EQ(s.makeDurable(), 0);
        } else {
            dmemu::DurableWait first, second;
            ASSERT_EQ(s.durableLater(first), 0);
            ASSERT_EQ(s.durableLater(second), 0);
            EXPECT_GT(unsyncedPages(wal), 0) << "durableLater synced under the caller's lock";
            uint64_t syncs = dmemu::WorkCounts::syncs.load();
            ASSERT_EQ(first.wait(), 0);
            EXPECT_EQ(unsyncedPages(wal), 0) << "round " << round << ": the first wait";
            ASSERT_EQ(second.wait(), 0);
            EXPECT_EQ(dmemu::WorkCounts::syncs.load() - syncs, 1u) << "the second wait synced again";
            // Nothing committed since: durable already, no sync.
            dmemu::DurableWait again;
            ASSERT_EQ(s.durableLater(again), 0);
            ASSERT_EQ(again.wait(), 0);
            EXPECT_EQ(dmemu::WorkCounts::syncs.load() - syncs, 1u) << "a wait with nothing new synced";
        }
        EXPECT_EQ(unsyncedPages(wal), 0) << "round " << round;
    }
    s.close();
    dmemu::Store again;
    ASSERT_EQ(again.open(dir, 9), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(again.getAttr(dmemu::FileKey(19, 1), std::string("KIVObj\0\0", 8), got), 0);
    EXPECT_EQ(got, value(19, 2));
    ASSERT_NE(again.regions(dmemu::FileKey(19, 1)), nullptr);
    EXPECT_EQ((*again.regions(dmemu::FileKey(19, 1)))[0].rg_offset, 2);
    again.close();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A wait for one file's records (a punch's) asks for no sync of its own
// when nothing of that file, nor anything of no file, was written since the
// last wait was taken: the sync of that wait covers it, whatever other
// files committed meanwhile.  A file written since, a change of the file
// system's own rows, or a wait for everything takes a new one.
TEST(DmapiStore, AWaitForOneFilesRecordsSharesTheSyncThatCoversThem) {
    std::string dir = makeTempDir("onefile");
    ASSERT_FALSE(dir.empty());
    dmemu::Store s;
    ASSERT_EQ(s.open(dir, 12), 0);
    s.setBatched(true);
    const std::string name("KIVObj\0\0", 8);
    auto write = [&](uint64_t ino, int round) {
        ASSERT_EQ(s.setAttr(dmemu::FileKey(ino, 1), name, value(static_cast<int>(ino), round)), 0);
        std::vector<dm_region_t> regs(1, dm_region_t{round, 4096, 7, 0});
        ASSERT_EQ(s.setRegions(dmemu::FileKey(ino, 1), regs), 0);
    };
    // Each wait: the file it is for (0: everything) and the syncs it makes.
    auto waitFor = [&](uint64_t ino) -> uint64_t {
        const uint64_t before = dmemu::WorkCounts::syncs.load();
        const dmemu::FileKey k(ino, 1);
        dmemu::DurableWait w;
        EXPECT_EQ(s.durableLater(w, ino != 0 ? &k : nullptr), 0);
        EXPECT_EQ(w.wait(), 0);
        return dmemu::WorkCounts::syncs.load() - before;
    };
    ASSERT_EQ(s.makeDurable(), 0); // SQLite's first sync of the log is behind us
    for (uint64_t ino : {1, 2, 3})
        write(ino, 0);
    EXPECT_EQ(waitFor(1), 1u) << "the first wait";
    const std::string wal = s.path() + "-wal";
    struct Case {
        const char *what;
        std::function<void()> between;
        uint64_t waitedFor;
        uint64_t syncs;
    } cases[] = {
        {"other files written, a file written before the wait", [&] { write(4, 1); write(5, 1); }, 2, 0},
        {"the same, again", [&] { write(6, 1); }, 3, 0},
        {"the file itself written since", [&] { write(2, 2); }, 2, 1},
        {"other files written, then a wait for everything", [&] { write(7, 1); }, 0, 1},
        {"the file system's own rows changed", [&] { ASSERT_EQ(s.setFsEvents(1), 0); }, 1, 1},
        {"a removal of the file's attribute", [&] {
             ASSERT_EQ(s.removeAttr(dmemu::FileKey(3, 1), name), 0);
         }, 3, 1},
    };
    for (const Case &c : cases) {
        c.between();
        EXPECT_EQ(waitFor(c.waitedFor), c.syncs) << c.what;
    }
    EXPECT_EQ(waitFor(7), 0u) << "written before the wait for everything";
    // The sync a file's own wait makes leaves nothing of the log unwritten.
    write(8, 1);
    EXPECT_EQ(waitFor(8), 1u);
    long long left = unsyncedPages(wal);
    if (left >= 0) {
        EXPECT_EQ(left, 0) << "a sync of one file's wait leaves pages of the log unwritten";
    }
    s.close();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(DmapiStore, RefusesADirectoryOfAnotherOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    std::string dir = makeTempDir("owner");
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    dmemu::Store s;
    EXPECT_EQ(s.open(dir, 1), EACCES);
    rmdir(dir.c_str());
}

} // namespace

// The broker's batched sets: each is answered once its record is in the
// log, and the database takes the batch later.  A writer killed at any
// point loses no answered set, and reads see each set at once.
TEST(DmapiStore, BatchedSetsSurviveAKilledWriter) {
    std::string dir = makeTempDir("batch");
    ASSERT_FALSE(dir.empty());
    const int records = 8;
    // The last value of each record that setAttr answered.
    int *acked = static_cast<int *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(acked, MAP_FAILED);
    for (int round = 0; round < 4; round++) {
        for (int r = 0; r < records; r++)
            acked[r] = -1;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dmemu::Store s;
            s.setBatched(true);
            if (s.open(dir, 9) != 0)
                _exit(2);
            for (int v = 1;; v++)
                for (int r = 0; r < records; r++) {
                    std::vector<uint8_t> want = value(r, v & 0xff), got;
                    if (s.setAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), want) != 0 ||
                        s.getAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), got) != 0 || got != want)
                        _exit(3);
                    acked[r] = v & 0xff;
                }
        }
        usleep(static_cast<useconds_t>(20000 + round * 17000));
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ran until killed, status " << st;
        dmemu::Store s;
        ASSERT_EQ(s.open(dir, 9), 0);
        for (int r = 0; r < records; r++) {
            if (acked[r] < 0)
                continue;
            std::vector<uint8_t> got;
            ASSERT_EQ(s.getAttr(dmemu::FileKey(r, 1), std::string("KIVObj\0\0", 8), got), 0) << "record " << r;
            ASSERT_FALSE(got.empty());
            // The answered value, or the one being set when the kill came.
            EXPECT_TRUE(got[0] == acked[r] || got[0] == ((acked[r] + 1) & 0xff))
                << "record " << r << " answered " << acked[r] << ", reads " << int(got[0]);
            EXPECT_EQ(got, value(r, got[0])) << "record " << r << " is torn";
        }
    }
    munmap(acked, 4096);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The log's records count up to the first torn one; what they hold is
// committed at the next open and retired, and every other operation
// commits the batch before it reads or changes the database.
TEST(DmapiStore, ATornLogRecordEndsTheReplay) {
    std::string dir = makeTempDir("torn");
    ASSERT_FALSE(dir.empty());
    const std::string name("KIVStat\0", 8);
    std::vector<uint8_t> v(20, 'v');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dmemu::Store s;
        s.setBatched(true);
        if (s.open(dir, 3) != 0)
            _exit(2);
        for (uint64_t ino = 1; ino <= 3; ino++)
            if (s.setAttr(dmemu::FileKey(ino, 1), name, v) != 0)
                _exit(3);
        _exit(0); // as if killed: nothing committed
    }
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The third record's checksum spoiled: header 16, records of 40 + 20.
    std::string log = dir + "/fs-0000000000000003.db-attrlog";
    int fd = open(log.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    off_t crcAt = 16 + 2 * 60 + 56;
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, crcAt), 1);
    b ^= 0xff;
    ASSERT_EQ(pwrite(fd, &b, 1, crcAt), 1);
    close(fd);
    for (int open2 = 0; open2 < 2; open2++) {
        dmemu::Store s;
        s.setBatched(true);
        ASSERT_EQ(s.open(dir, 3), 0);
        std::vector<uint8_t> got;
        EXPECT_EQ(s.getAttr(dmemu::FileKey(1, 1), name, got), 0);
        EXPECT_EQ(got, v);
        EXPECT_EQ(s.getAttr(dmemu::FileKey(2, 1), name, got), 0);
        EXPECT_EQ(s.getAttr(dmemu::FileKey(3, 1), name, got), ENOENT) << "the torn record counts not";
        if (open2 == 0) {
            // A batched set, then operations that read the database.
            ASSERT_EQ(s.setAttr(dmemu::FileKey(4, 1), name, v), 0);
            EXPECT_TRUE(s.hasAttrs(dmemu::FileKey(4, 1)));
            std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
            ASSERT_EQ(s.listAttrs(dmemu::FileKey(4, 1), all), 0);
            EXPECT_EQ(all.size(), 1u);
            ASSERT_EQ(s.setAttr(dmemu::FileKey(5, 1), name, v), 0);
            EXPECT_EQ(s.removeAttr(dmemu::FileKey(5, 1), name), 0);
        }
    }
    dmemu::Store s;
    ASSERT_EQ(s.open(dir, 3), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(s.getAttr(dmemu::FileKey(4, 1), name, got), 0);
    EXPECT_EQ(s.getAttr(dmemu::FileKey(5, 1), name, got), ENOENT) << "a removal after a batched set holds";
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

namespace {

// The frames of the current use of the store's write-ahead log, in order:
// true for a frame whose header names the database's size (a transaction's
// last frame). A frame of an earlier use of the log carries other salts.
std::vector<bool> walFrames(const std::string &db) {
    std::vector<bool> frames;
    int fd = open((db + "-wal").c_str(), O_RDONLY);
    if (fd < 0)
        return frames;
    uint8_t head[32];
    if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
        uint32_t page = uint32_t(head[8]) << 24 | uint32_t(head[9]) << 16 | uint32_t(head[10]) << 8 | head[11];
        uint8_t frame[24];
        for (off_t at = 32; pread(fd, frame, sizeof frame, at) == static_cast<ssize_t>(sizeof frame);
             at += 24 + page) {
            if (memcmp(frame + 8, head + 16, 8) != 0)
                break;
            frames.push_back((frame[4] | frame[5] | frame[6] | frame[7]) != 0);
        }
    }
    close(fd);
    return frames;
}

// The commits in the store's write-ahead log.
int commitsInWal(const std::string &db) {
    int commits = 0;
    for (bool commit : walFrames(db))
        commits += commit;
    return commits;
}

// The pages the last commit in the store's write-ahead log wrote: the
// frames after the commit before it, up to and including its own.
int pagesOfLastCommit(const std::string &db) {
    int since = 0, last = 0;
    for (bool commit : walFrames(db)) {
        since++;
        if (commit) {
            last = since;
            since = 0;
        }
    }
    return last;
}

using Attrs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
const std::string kA("KIVObj\0\0", 8), kB("KIVPmig\0", 8);

} // namespace

// Batched removals: each counts at once for reads, lasts through a killed
// writer (its log record replayed), changes no change count, and the
// removal of an attribute there is not fails without a trace in the log.
TEST(DmapiStore, BatchedRemovalsReadAtOnceAndSurviveAKilledWriter) {
    std::vector<uint8_t> v1(30, '1'), v2(40, '2');
    enum Op { SetA1, SetA2, SetB, RemoveA, RemoveAbsentB, Flush };
    struct Row {
        const char *what;
        std::vector<Op> ops;
        bool a;                 // A there afterwards
        std::vector<uint8_t> aIs; // its value
        bool b;
    };
    const Row rows[] = {
        {"a committed value removed", {SetA1, Flush, RemoveA}, false, {}, false},
        {"set and removed in one batch", {SetA1, RemoveA}, false, {}, false},
        {"set again after its removal", {SetA1, RemoveA, SetA2}, true, v2, false},
        {"one of two removed", {SetA1, SetB, Flush, RemoveA}, false, {}, true},
        {"nothing to remove", {SetA1, Flush, RemoveAbsentB}, true, v1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string dir = makeTempDir("rmbatch");
        ASSERT_FALSE(dir.empty());
        const dmemu::FileKey f(5, 1);
        auto check = [&](dmemu::Store &s) {
            std::vector<uint8_t> got;
            EXPECT_EQ(s.getAttr(f, kA, got), row.a ? 0 : ENOENT);
            if (row.a) {
                EXPECT_EQ(got, row.aIs);
            }
            EXPECT_EQ(s.getAttr(f, kB, got), row.b ? 0 : ENOENT);
            Attrs all, kept;
            ASSERT_EQ(s.listAttrs(f, all), 0);
            EXPECT_EQ(all.size(), size_t(row.a) + size_t(row.b));
            EXPECT_EQ(s.hasAttrs(f), row.a || row.b);
            // The list from the values in memory is the same, in order.
            ASSERT_EQ(s.listAttrsKept(f, kept), 0);
            EXPECT_EQ(kept, all);
        };
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dmemu::Store s;
            s.setBatched(true);
            if (s.open(dir, 4) != 0)
                _exit(2);
            // The file's values in memory loaded (empty) before the
            // changes: each change keeps them current.
            Attrs before;
            if (s.listAttrsKept(f, before) != 0 || !before.empty())
                _exit(5);
            for (Op op : row.ops) {
                int rc = 0;
                switch (op) {
                case SetA1: rc = s.setAttr(f, kA, v1); break;
                case SetA2: rc = s.setAttr(f, kA, v2); break;
                case SetB: rc = s.setAttr(f, kB, v1); break;
                case RemoveA: rc = s.removeAttr(f, kA); break;
                case RemoveAbsentB: rc = s.removeAttr(f, kB) == ENOENT ? 0 : 9; break;
                case Flush: rc = s.flush(); break;
                }
                if (rc != 0)
                    _exit(3);
            }
            check(s);
            _exit(::testing::Test::HasFailure() ? 4 : 0); // as if killed: the batch not committed
        }
        int st;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << "the writer died";
        EXPECT_EQ(WEXITSTATUS(st), 0)
            << "2 open, 3 an operation failed, 4 what the writer read, 5 the first list";
        for (int again = 0; again < 2; again++) {
            dmemu::Store s;
            s.setBatched(again == 0);
            ASSERT_EQ(s.open(dir, 4), 0);
            check(s);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // A change count moves with each batch that set a value of the file,
    // not with a removal.
    std::string dir = makeTempDir("rmcount");
    ASSERT_FALSE(dir.empty());
    dmemu::Store s;
    s.setBatched(true);
    ASSERT_EQ(s.open(dir, 4), 0);
    const dmemu::FileKey f(6, 1);
    uint32_t c0 = s.changeCount(f);
    ASSERT_EQ(s.setAttr(f, kA, v1), 0);
    EXPECT_EQ(s.changeCount(f), c0 + 1);
    ASSERT_EQ(s.removeAttr(f, kA), 0);
    EXPECT_EQ(s.changeCount(f), c0 + 1) << "a removal counted as a change";
    ASSERT_EQ(s.setAttr(f, kA, v2), 0);
    EXPECT_EQ(s.changeCount(f), c0 + 2);
    // The event list and the count read together: the list's set is a
    // change of its own.
    ASSERT_EQ(s.setFileEvents(f, 0x30), 0);
    dm_eventset_t events = 0;
    uint32_t change = 0;
    ASSERT_EQ(s.fileEventsAndChange(f, &events, &change), 0);
    EXPECT_EQ(events, dm_eventset_t(0x30));
    EXPECT_EQ(change, c0 + 3);
    EXPECT_EQ(change, s.changeCount(f));
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A migration's prepare and stub step (its record set, the change count
// read, the prepare's marker removed, the record set again, the regions
// set) are one commit with batched attributes, where they took five: the
// batch goes into the transaction of the store's next change.  Reads of
// what the batch does not hold, and of change counts, commit nothing.
TEST(DmapiStore, AStubStepsRemovalRecordAndRegionsAreOneCommit) {
    std::string dir = makeTempDir("onecommit");
    ASSERT_FALSE(dir.empty());
    const std::string db = dir + "/fs-0000000000000008.db";
    std::vector<uint8_t> prep(30, 'p'), rec(30, 'r');
    {
        dmemu::Store s;
        s.setBatched(true);
        ASSERT_EQ(s.open(dir, 8), 0);
        const dmemu::FileKey f(9, 1);
        ASSERT_EQ(s.setAttr(f, kA, prep), 0);
        ASSERT_EQ(s.setAttr(f, kB, prep), 0);
        ASSERT_EQ(s.flush(), 0);
        int before = commitsInWal(db);
        ASSERT_GT(before, 0);
        // The prepare's record, and the finish's look at the change count.
        ASSERT_EQ(s.setAttr(f, kA, prep), 0);
        uint32_t change = s.changeCount(f);
        ASSERT_EQ(s.removeAttr(f, kB), 0);
        ASSERT_EQ(s.setAttr(f, kA, rec), 0);
        dm_eventset_t ev = 1;
        ASSERT_EQ(s.fileEvents(f, &ev), 0);
        EXPECT_EQ(ev, 0u);
        std::string rod;
        int enabled = 1;
        ASSERT_EQ(s.returnOnDestroy(&rod, &enabled), 0);
        EXPECT_EQ(commitsInWal(db), before) << "a read that the batch does not touch committed it";
        std::vector<dm_region_t> regs(1, dm_region_t{0, 0, 7, 0});
        ASSERT_EQ(s.setRegions(f, regs), 0);
        EXPECT_EQ(commitsInWal(db), before + 1) << "the stub step took more than one commit";
        // Its attributes, its regions and its change count: a page of each
        // table, with no index page beside it.
        EXPECT_EQ(pagesOfLastCommit(db), 3) << "the stub step's commit";
        EXPECT_EQ(s.changeCount(f), change + 2) << "the record's set and the regions";
        std::vector<uint8_t> got;
        EXPECT_EQ(s.getAttr(f, kA, got), 0);
        EXPECT_EQ(got, rec);
        EXPECT_EQ(s.getAttr(f, kB, got), ENOENT);
        ASSERT_EQ(s.makeDurable(), 0);
        EXPECT_EQ(commitsInWal(db), before + 1) << "the sync committed again";
    }
    dmemu::Store s;
    ASSERT_EQ(s.open(dir, 8), 0);
    const dmemu::FileKey f(9, 1);
    std::vector<uint8_t> got;
    EXPECT_EQ(s.getAttr(f, kA, got), 0);
    EXPECT_EQ(got, rec);
    EXPECT_EQ(s.getAttr(f, kB, got), ENOENT);
    ASSERT_NE(s.regions(f), nullptr);
    EXPECT_EQ(s.regions(f)->size(), 1u);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A change count reads as if each read had committed the batch before it
// (the sets of a file between two reads move it once), in the writer and
// after a killed writer's log is replayed.
TEST(DmapiStore, AChangeCountMovesOnceForTheSetsBetweenTwoReads) {
    const char *rows[] = {"S", "SS", "SRS", "SRSRS", "SSRSSR", "RSRRS", "SRRS"};
    // Each row read by the change count alone, and by the read of the
    // file's event list and change count together (a file status's).
    for (int together = 0; together < 2; together++)
    for (const char *ops : rows) {
        SCOPED_TRACE(std::string(ops) + (together ? " with the event list" : ""));
        auto countOf = [&](dmemu::Store &s, const dmemu::FileKey &k) {
            if (!together)
                return s.changeCount(k);
            dm_eventset_t events = 1;
            uint32_t change = ~0u;
            if (s.fileEventsAndChange(k, &events, &change) != 0 || events != 0)
                return ~0u;
            return change;
        };
        std::string dir = makeTempDir("change");
        ASSERT_FALSE(dir.empty());
        const dmemu::FileKey f(3, 1), other(4, 1);
        // What a commit before every read gives: one step for each run of
        // sets, from the count before the first.
        uint32_t want = 0;
        for (const char *c = ops; *c; c++)
            if (*c == 'S' && (c == ops || c[-1] == 'R'))
                want++;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dmemu::Store s;
            s.setBatched(true);
            if (s.open(dir, 6) != 0)
                _exit(2);
            uint32_t c0 = countOf(s, f);
            uint32_t seen = c0, runs = 0;
            for (const char *c = ops; *c; c++) {
                if (*c == 'S') {
                    if (c == ops || c[-1] == 'R')
                        runs++;
                    std::vector<uint8_t> v(10, static_cast<uint8_t>(c - ops));
                    if (s.setAttr(f, kA, v) != 0 || s.setAttr(other, kA, v) != 0)
                        _exit(3);
                } else {
                    seen = countOf(s, f);
                    if (seen != c0 + runs)
                        _exit(4);
                }
            }
            if (countOf(s, f) != c0 + runs || c0 != 0)
                _exit(5);
            _exit(0); // as if killed: the batch not committed
        }
        int st;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "4: a read in the writer, 5: its last read";
        dmemu::Store s;
        ASSERT_EQ(s.open(dir, 6), 0);
        EXPECT_EQ(countOf(s, f), want) << "after the log's replay";
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
}


namespace {

// Writes until the file system is full.
void fillUp(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    std::vector<char> block(1 << 16, 7);
    for (size_t chunk = block.size(); chunk >= 512;) {
        ssize_t n = write(fd, block.data(), chunk);
        if (n < 0 || static_cast<size_t>(n) < chunk)
            chunk /= 2;
    }
    close(fd);
}

} // namespace

// On a full file system a batched set is not answered as done while its
// batch could never be committed: it fails with ENOSPC, so that the caller
// can make room (the migration frees a reserved file and tries again), and
// takes the room once there is some.  The store sits on a small tmpfs in a
// mount namespace of a child.
TEST(DmapiStore, ABatchedSetOnAFullFileSystemFailsWithENOSPC) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    std::string dir = makeTempDir("full");
    ASSERT_FALSE(dir.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            _exit(90);
        const std::string name("KIVStat\0", 8);
        std::vector<uint8_t> v(64, 'v'), w(64, 'w');
        std::vector<uint8_t> got;
        {
            dmemu::Store s;
            s.setBatched(true);
            if (s.open(dir, 9) != 0)
                _exit(91);
            if (s.setAttr(dmemu::FileKey(1, 1), name, v) != 0 || s.flush() != 0)
                _exit(92);
            fillUp(dir + "/filler");
            if (s.setAttr(dmemu::FileKey(2, 1), name, w) != ENOSPC)
                _exit(10); // answered while nothing could take it
            if (s.getAttr(dmemu::FileKey(2, 1), name, got) != ENOENT)
                _exit(11); // a failed set left its value readable
            if (s.getAttr(dmemu::FileKey(1, 1), name, got) != 0 || got != v)
                _exit(12);
            unlink((dir + "/filler").c_str());
            if (s.setAttr(dmemu::FileKey(2, 1), name, w) != 0)
                _exit(13);
        }
        dmemu::Store s;
        if (s.open(dir, 9) != 0)
            _exit(93);
        if (s.getAttr(dmemu::FileKey(2, 1), name, got) != 0 || got != w)
            _exit(14); // the set after the room came back did not last
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << "the child was killed";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10: a set on a full file system answered done; 11: its value kept; "
                                     "12: an earlier value lost; 13/14: the set after freeing room; 9x: setup";
}

namespace {

// The tables as the store's earlier layout made them: rowid tables, each
// beside the index of its key.
const char kEarlierSchema[] =
    "CREATE TABLE files(ino INTEGER, gen INTEGER, events INTEGER DEFAULT 0,"
    " change INTEGER DEFAULT 0, PRIMARY KEY(ino, gen));"
    "CREATE TABLE attrs(ino INTEGER, gen INTEGER, name BLOB, value BLOB,"
    " PRIMARY KEY(ino, gen, name));"
    "CREATE TABLE regions(ino INTEGER, gen INTEGER, idx INTEGER, off INTEGER,"
    " size INTEGER, flags INTEGER, PRIMARY KEY(ino, gen, idx));"
    "CREATE TABLE fsinfo(id INTEGER PRIMARY KEY CHECK(id = 1), events INTEGER,"
    " rodname BLOB, rodenabled INTEGER);"
    "INSERT INTO fsinfo VALUES(1, 0, x'', 0);";

bool sqlOn(const std::string &db, const std::string &sql) {
    sqlite3 *h = nullptr;
    bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
              sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

off_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

// A store made with the earlier layout opens with every record it holds and
// is rewritten to the current one, as the broker's sole store and as any
// other, and takes changes; one with a row the current layout refuses (a
// key without a value, which no store of ours wrote) opens as it is, with
// every record.
TEST(DmapiStore, AStoreOfTheEarlierLayoutOpensWithEveryRecord) {
    struct Row {
        const char *what;
        bool sole, oddRow, upgraded;
    };
    const std::string kRod("KIVDest", 7);
    for (const Row &row : {Row{"the broker's", true, false, true}, Row{"in-process", false, false, true},
                           Row{"with a row of no key", true, true, false}}) {
        SCOPED_TRACE(row.what);
        std::string dir = makeTempDir("earlier");
        ASSERT_FALSE(dir.empty());
        const std::string db = dir + "/fs-000000000000000a.db";
        ASSERT_TRUE(sqlOn(db, std::string("PRAGMA journal_mode=WAL;") + kEarlierSchema +
                                  "INSERT INTO files VALUES(5, 1, 4660, 7), (6, 2, 0, 3);"
                                  "INSERT INTO attrs VALUES(5, 1, x'4b49564f626a0000', x'0102030405'),"
                                  " (5, 1, x'4b4956506d696700', x'aa'), (6, 2, x'4b49564f626a0000', x'');"
                                  "INSERT INTO regions VALUES(5, 1, 0, 0, 4096, 1), (5, 1, 1, 8192, 0, 3);"
                                  "UPDATE fsinfo SET events = 99, rodname = x'4b495644657374', rodenabled = 1;" +
                                  (row.oddRow ? "INSERT INTO attrs VALUES(NULL, 1, x'00', x'00');" : "")));
        const dmemu::FileKey f(5, 1), g(6, 2);
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "first open" : "opened again");
            dmemu::Store s;
            s.setSoleUser(row.sole);
            s.setBatched(row.sole);
            ASSERT_EQ(s.open(dir, 10), 0);
            EXPECT_EQ(s.currentLayout(), row.upgraded);
            std::vector<uint8_t> got;
            ASSERT_EQ(s.getAttr(f, kA, got), 0);
            EXPECT_EQ(got, pass == 0 ? std::vector<uint8_t>({1, 2, 3, 4, 5}) : std::vector<uint8_t>(3, 9));
            ASSERT_EQ(s.getAttr(f, kB, got), 0);
            EXPECT_EQ(got, std::vector<uint8_t>(1, 0xaa));
            ASSERT_EQ(s.getAttr(g, kA, got), 0);
            EXPECT_TRUE(got.empty());
            ASSERT_NE(s.regions(f), nullptr);
            const auto &regs = *s.regions(f);
            ASSERT_EQ(regs.size(), pass == 0 ? 2u : 1u);
            EXPECT_EQ(regs[0].rg_size, pass == 0 ? 4096u : 100u);
            if (pass == 0) {
                EXPECT_EQ(regs[1].rg_offset, 8192);
                EXPECT_EQ(regs[1].rg_flags, 3u);
            }
            dm_eventset_t ev = 0;
            ASSERT_EQ(s.fileEvents(f, &ev), 0);
            EXPECT_EQ(ev, 4660u);
            EXPECT_EQ(s.changeCount(f), pass == 0 ? 7u : 9u) << "the set and the regions moved it";
            EXPECT_EQ(s.changeCount(g), 3u);
            ASSERT_EQ(s.fsEvents(&ev), 0);
            EXPECT_EQ(ev, 99u);
            std::string rod;
            int enabled = 0;
            ASSERT_EQ(s.returnOnDestroy(&rod, &enabled), 0);
            EXPECT_EQ(rod, kRod);
            EXPECT_EQ(enabled, 1);
            std::vector<dmemu::FileKey> files = s.files();
            EXPECT_EQ(std::count(files.begin(), files.end(), f), 1);
            EXPECT_EQ(std::count(files.begin(), files.end(), g), 1);
            if (pass == 0) {
                ASSERT_EQ(s.setAttr(f, kA, std::vector<uint8_t>(3, 9)), 0);
                ASSERT_EQ(s.setRegions(f, std::vector<dm_region_t>(1, dm_region_t{0, 100, 1, 0})), 0);
            }
        }
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
}

// The broker's store (its sole user): its log is checkpointed where the
// broker asks (after a reply has gone), not inside the commit that reaches
// the threshold, and by a commit itself only far past it; its file is
// written ahead of its frames, so that most syncs overwrite written blocks;
// and while it is open nobody else opens the database.
TEST(DmapiStore, TheBrokersLogIsCheckpointedWhenAskedAndWrittenAhead) {
    std::string dir = makeTempDir("sole");
    ASSERT_FALSE(dir.empty());
    const std::string db = dir + "/fs-000000000000000b.db", wal = db + "-wal";
    dmemu::Store s;
    s.setSoleUser(true);
    s.setBatched(true);
    ASSERT_EQ(s.open(dir, 11), 0);
    int n = 0;
    auto commit = [&] {
        n++;
        return s.setRegions(dmemu::FileKey(n % 50, 1),
                            std::vector<dm_region_t>(1, dm_region_t{0, static_cast<dm_size_t>(n), 1, 0}));
    };
    ASSERT_EQ(commit(), 0);
    ASSERT_EQ(s.makeDurable(), 0);
    // Synced after each commit, as the broker's punches are.
    std::set<off_t> sizes;
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(commit(), 0);
        dmemu::DurableWait w;
        ASSERT_EQ(s.durableLater(w), 0);
        ASSERT_EQ(w.wait(), 0);
        if (i % 50 == 0) {
            long long left = unsyncedPages(wal);
            if (left >= 0) {
                EXPECT_EQ(left, 0) << "commit " << i << " was not on the disk";
            }
        }
        sizes.insert(sizeOf(wal));
    }
    // 600 frames: the file grew a stretch of 128 at a time.
    EXPECT_LE(sizes.size(), 8u) << "the log grew with its frames";
    EXPECT_GE(sizes.size(), 2u);

    const off_t dbAtStart = sizeOf(db);
    while (!s.checkpointDue())
        ASSERT_EQ(commit(), 0);
    EXPECT_TRUE(dmemu::Store::anyCheckpointDue());
    EXPECT_EQ(sizeOf(db), dbAtStart) << "a commit checkpointed";
    const off_t walBefore = sizeOf(wal);
    ASSERT_EQ(s.checkpoint(), 0);
    EXPECT_GT(sizeOf(db), dbAtStart) << "the checkpoint copied nothing";
    EXPECT_FALSE(s.checkpointDue());
    ASSERT_EQ(commit(), 0);
    EXPECT_EQ(commitsInWal(db), 1) << "the log did not start over";
    EXPECT_EQ(sizeOf(wal), walBefore) << "it is overwritten in place";

    // Nobody asks: a commit checkpoints once the log is far past due, so
    // that it stays bounded.
    int most = 0;
    for (int i = 0; i < dmemu::Store::kCheckpointForced; i++) {
        ASSERT_EQ(commit(), 0);
        most = std::max(most, commitsInWal(db));
    }
    EXPECT_LT(most, dmemu::Store::kCheckpointForced) << "frames: two a commit";
    EXPECT_GT(most, dmemu::Store::kCheckpointFrames / 2) << "a commit checkpointed when due";

    // A second opener (a second broker on this store) is refused.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dmemu::Store t;
        t.setSoleUser(true);
        _exit(t.open(dir, 11) == EAGAIN ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second opener was not refused";

    const int last = n;
    s.close();
    dmemu::Store again;
    ASSERT_EQ(again.open(dir, 11), 0);
    ASSERT_NE(again.regions(dmemu::FileKey(last % 50, 1)), nullptr);
    EXPECT_EQ((*again.regions(dmemu::FileKey(last % 50, 1)))[0].rg_size, static_cast<dm_size_t>(last));
    again.close();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Several changes in one transaction (a request of many files' records):
// batched sets answered before it survive a writer killed inside it, none
// of the group's changes does, and a committed group holds all of them,
// each set and region as a commit of its own would have left it.  Inside
// the group the values and regions read back at once, durability is
// refused, and a change that fails is undone alone.
TEST(DmapiStore, AGroupOfChangesIsOneTransactionAndKeepsTheBatchBeforeIt) {
    const std::string name("KIVObj\0\0", 8);
    const dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE, 0};
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "the group committed" : "the writer killed inside the group");
        std::string dir = makeTempDir("group");
        ASSERT_FALSE(dir.empty());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            dmemu::Store s;
            s.setSoleUser(true);
            s.setBatched(true);
            if (s.open(dir, 5) != 0)
                _exit(2);
            // Answered from the batch's log before the group.
            for (int r = 0; r < 4; r++)
                if (s.setAttr(dmemu::FileKey(r, 1), name, value(r, 1)) != 0)
                    _exit(3);
            if (s.beginGroup() != 0)
                _exit(4);
            for (int r = 10; r < 14; r++) {
                std::vector<uint8_t> got;
                if (s.setAttr(dmemu::FileKey(r, 1), name, value(r, 2)) != 0 ||
                    s.setRegions(dmemu::FileKey(r, 1), {stub}) != 0 ||
                    s.getAttr(dmemu::FileKey(r, 1), name, got) != 0 || got != value(r, 2) ||
                    s.regions(dmemu::FileKey(r, 1)) == nullptr)
                    _exit(5);
            }
            // A removal of what is not there fails alone; the rest stays.
            if (s.removeAttr(dmemu::FileKey(20, 1), name) != ENOENT)
                _exit(6);
            dmemu::DurableWait w;
            if (s.makeDurable() != EBUSY || s.durableLater(w) != EBUSY)
                _exit(7);
            if (commit && s.endGroup() != 0)
                _exit(8);
            char c = 'g';
            if (write(ready[1], &c, 1) != 1)
                _exit(9);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        bool inGroup = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(inGroup) << "the writer failed, status " << WEXITSTATUS(st);
        dmemu::Store s;
        ASSERT_EQ(s.open(dir, 5), 0);
        for (int r = 0; r < 4; r++) {
            std::vector<uint8_t> got;
            EXPECT_EQ(s.getAttr(dmemu::FileKey(r, 1), name, got), 0) << "answered set " << r << " lost";
            EXPECT_EQ(got, value(r, 1));
        }
        for (int r = 10; r < 14; r++) {
            SCOPED_TRACE(r);
            std::vector<uint8_t> got;
            int rc = s.getAttr(dmemu::FileKey(r, 1), name, got);
            bool regions = s.regions(dmemu::FileKey(r, 1)) != nullptr;
            if (commit) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(got, value(r, 2));
                EXPECT_TRUE(regions);
            } else {
                EXPECT_EQ(rc, ENOENT) << "a change of the uncommitted group stands";
                EXPECT_FALSE(regions) << "regions of the uncommitted group stand";
            }
        }
        s.close();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
}
