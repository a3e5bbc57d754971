// The persistent store: a writer killed at any moment leaves each record
// old or new, and the store is root-only.
#include "emulation/dmapi/store.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <csignal>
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
                    s.setAttr(dmemu::FileKey(r, 1), "KIVObj\0\0", value(r, v & 0xff));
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
