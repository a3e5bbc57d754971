// The persistent store: a writer killed at any moment leaves each record
// old or new, and the store is root-only.
#include "emulation/dmapi/store.h"
#include "emulation/dmapi/work_counts.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <csignal>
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

TEST(DmapiStore, KilledWriterLeavesEachRecordOldOrNew) {
    std::string dir = makeTempDir("crash");
    ASSERT_FALSE(dir.empty());
    const int records = 20;
    for (int round = 0; round < 6; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dmemu::Store s;
            if (s.open(dir, 7) != 0)
                _exit(2);
            for (int v = 1;; v++)
                for (int r = 0; r < records; r++) {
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
