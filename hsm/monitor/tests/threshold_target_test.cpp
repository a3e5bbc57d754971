// The targets of a threshold migration run: the file system's (on a scratch
// directory standing for the mount point) and a storage pool's (over the
// emulated cluster library with a pool configuration of the test's own);
// and the eligibility checks of one candidate.
#include "hsm/monitor/pool_threshold_target.h"
#include "hsm/monitor/threshold_target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "emulation/vrex/vrex.h"
#include "fileio/net_attrib.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/space_utils.h"
#include "hsm/monitor/auto_mig.h"
#include "messages/message_catalogue.h"
#include "options/binding.h"
#include "options/policy.h"
#include "testing/build_paths.h"
#include "testing/scoped_env.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

// Only cTextException is turned into text; an exception of another type passes through and fails
// the test by itself. The fixed string in the last line marks the case where nothing was thrown,
// so callers compare against it.
std::string thrown(const std::function<void()> &f) {
    try {
        f();
    } catch (const cTextException &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// A status file with its summary and pool records.
void writeStatus(const std::string &fsName, const status &summary,
                 const std::vector<StoragePoolMigStatus> &pools) {
    // The summary comes first at its fixed size, then the pool records back to back in the order
    // given. The file is truncated, so a second call replaces the earlier contents. The .Tarnwell
    // directory must exist already, which the fixture sees to.
    std::string data;
    unsigned char buf[FSMS_STATUS_SIZE];
    encodeStatus(summary, buf);
    data.append(reinterpret_cast<char *>(buf), sizeof buf);
    for (const StoragePoolMigStatus &p : pools) {
        unsigned char rec[FSMS_POOL_RECORD_SIZE];
        encodePoolStatus(p, rec);
        data.append(reinterpret_cast<char *>(rec), sizeof rec);
    }
    std::ofstream(fsName + "/.Tarnwell/status", std::ios::binary | std::ios::trunc) << data;
}

// Gives each test a scratch directory of its own: fs1 in it plays the file system, and pool in it
// takes the candidate lists and request markers in place of the real pool directory. The message
// catalogue is opened once for the whole suite.
class TargetDir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vudtest::openProductCatalogue(); }
    static void TearDownTestSuite() {
        nlterm();
        destroyNlsGlobalObject();
    }
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char d[] = "/tmp/vudtargetXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
        fsName = dir + "/fs1";
        fs::create_directories(fsName + "/.Tarnwell");
        fs::create_directories(dir + "/pool");
        candidatesPoolSetDir((dir + "/pool").c_str());
        entry = HsmFsEntry(fsName);
    }
    void TearDown() override {
        // The pool directory is a setting of the process and not of the fixture, so it must not
        // keep pointing at the directory that the next line removes.
        candidatesPoolSetDir(nullptr);
        fs::remove_all(dir);
    }
    std::string dir, fsName;
    HsmFsEntry entry;
};

TEST_F(TargetDir, FileSystemTarget) {
    ThresholdMigrationTargetFS t(entry);
    EXPECT_EQ(fsName, t.getFSName());
    EXPECT_EQ(fsName, t.toString());
    EXPECT_FALSE(t.needNewCandidateList());
    // The target is the whole file system, so even a path that does not exist counts as contained.
    EXPECT_TRUE(t.poolContainsFile("/nowhere/at/all"));
    // Each slash becomes a dot, the leading one too: /tmp/vudtargetAb12Cd/fs1 turns into
    // .tmp.vudtargetAb12Cd.fs1, and the list is called APool.tmp.vudtargetAb12Cd.fs1.
    std::string id = fsName;
    for (char &c : id)
        if (c == '/')
            c = '.';
    EXPECT_EQ(dir + "/pool/APool" + id, t.getCandidateListPath());
    EXPECT_EQ(candidatesPoolDir() + std::string("/APoolfs1"),
              thresholdCandidateListPath("fs1")); // a name without "/"

    struct statvfs v{};
    ASSERT_EQ(0, statvfs(fsName.c_str(), &v));
    unsigned long long total = 0, block = 0;
    t.getSizeInBlocks(total, block);
    EXPECT_EQ((unsigned long long)v.f_blocks, total);
    // f_blocks is counted in units of f_frsize, not of f_bsize, so only this pairing gives the
    // right number of bytes.
    EXPECT_EQ((unsigned long long)v.f_frsize, block);
    EXPECT_EQ(getCurrentThreshold(fsName.c_str()), t.getCurrentThreshold());

    // Creating the target does not look at the directory, so a missing one shows up only when the
    // size is asked for.
    ThresholdMigrationTargetFS gone(HsmFsEntry(dir + "/missing"));
    EXPECT_NE("(nothing thrown)", thrown([&] { gone.getSizeInBlocks(total, block); }));
}

TEST_F(TargetDir, StatusFileOpenedLazilyAndRetried) {
    ThresholdMigrationTargetFS t(entry);
    unsigned long long migrated = 1, premigrated = 1;
    // No status file: each query tries again.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ("Could not open status file.",
                  thrown([&] { t.getStoragePoolMigrationStatus(migrated, premigrated); }));
        // A failed open throws before the target stores a status object, so it still counts as
        // closed and the second round fails in the same way instead of using a dead object.
        EXPECT_FALSE(t.statusFileOpen());
    }
    // The first and third figures are the block counts: 100 comes back as migrated and 30 as
    // premigrated. The same target that failed twice above now succeeds, since the file exists.
    writeStatus(fsName, status{100, 5, 30, 2, 0, 0, 0, 0}, {});
    t.getStoragePoolMigrationStatus(migrated, premigrated);
    EXPECT_TRUE(t.statusFileOpen());
    EXPECT_EQ(100u, migrated);
    EXPECT_EQ(30u, premigrated);
    t.openFilesystemMigrationStatusFile(); // already open: kept
    EXPECT_TRUE(t.statusFileOpen());
    t.closeFilesystemMigrationStatusFile();
    EXPECT_FALSE(t.statusFileOpen());
}

TEST_F(TargetDir, FileSystemRequestIsThatOfPoolZero) {
    ThresholdMigrationTargetFS t(entry);
    std::string id = fsName;
    for (char &c : id)
        if (c == '/')
            c = '.';
    // Marker names are the pool number, the dotted file system name and a suffix, such as
    // 0.tmp.vudtargetAb12Cd.fs1fire. Placing the fire file beforehand lets the request find its
    // answer at once.
    const std::string pool = dir + "/pool/";
    // The producer answered already; the pool file is there.
    std::ofstream(pool + "0" + id + "fire");
    std::ofstream(pool + "APool" + id);
    EXPECT_TRUE(t.requestCandidateList());
    EXPECT_TRUE(fs::exists(pool + "0" + id + "go4automig"));
    // The answer is used up by the request, so it cannot be taken for the answer to a later one.
    // That is why the second half of the test has to create it again.
    EXPECT_FALSE(fs::exists(pool + "0" + id + "fire"));
    // Ready without a pool file: no list.
    fs::remove(pool + "APool" + id);
    std::ofstream(pool + "0" + id + "fire");
    EXPECT_FALSE(t.requestCandidateList());
}

// The emulated cluster library with pools of the test's own.
class PoolTarget : public TargetDir {
protected:
    void SetUp() override {
        TargetDir::SetUp();
        // Being static, the library is loaded once per process and stays loaded for later tests;
        // RTLD_GLOBAL makes its symbols visible to libraries loaded afterwards.
        static void *lib = dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        config = dir + "/vrexpools.conf";
        // Pool 1 is the one measured below: 2000 blocks in total, 400 and 300 as the further
        // inputs of calculateThreshold, and a block size of 8192. Pool 0 has a row as well, so a
        // target for it can be created, while pool 9 has none.
        std::ofstream(config) << fsName << " 0 system 1000 600 500\n"
                              << fsName << " 1 data 2000 400 300 8192\n";
        env = std::make_unique<vudtest::ScopedEnv>(VREX_POOL_CONFIG_ENV, config.c_str());
    }
    void TearDown() override {
        // The environment setting ends before the base class deletes the configuration file it
        // names.
        env.reset();
        TargetDir::TearDown();
    }
    std::string config;
    std::unique_ptr<vudtest::ScopedEnv> env;
};

TEST_F(PoolTarget, PoolFiguresAndTotals) {
    ThresholdMigrationTargetStoragePool t(entry, 1);
    EXPECT_EQ("storage pool 1 on filesystem '" + fsName + "'", t.toString());
    EXPECT_TRUE(t.needNewCandidateList());
    ThresholdMigrationTargetFS whole(entry);
    // The list path depends on the file system alone, so a pool and the whole file system use the
    // same file. Only the request markers tell them apart.
    EXPECT_EQ(whole.getCandidateListPath(), t.getCandidateListPath());
    unsigned long long total = 0, block = 0;
    t.getSizeInBlocks(total, block);
    EXPECT_EQ(2000u, total);
    EXPECT_EQ(8192u, block);
    EXPECT_EQ(calculateThreshold(2000, 400, 300), t.getCurrentThreshold());

    // Its own record of the status file; pool 0 has none: 0 and 0.
    writeStatus(fsName, status{500, 9, 70, 4, 0, 0, 0, 0},
                {{1, 100, 3, 30, 1}, {4, 400, 6, 40, 3}});
    // The summary is the sum of the two pool records: 100 + 400 = 500 blocks migrated and 30 + 40
    // = 70 premigrated. Pool and file system answers therefore differ, and mixing them up would
    // show.
    unsigned long long migrated = 9, premigrated = 9;
    t.getStoragePoolMigrationStatus(migrated, premigrated);
    EXPECT_EQ(100u, migrated);
    EXPECT_EQ(30u, premigrated);
    t.getFilesystemMigrationStatus(migrated, premigrated);
    EXPECT_EQ(500u, migrated);
    EXPECT_EQ(70u, premigrated);
    // The variables still hold 500 and 70 from the query before, so this also proves that zeros
    // are written and not that the arguments are left alone.
    ThresholdMigrationTargetStoragePool zero(entry, 0);
    zero.getStoragePoolMigrationStatus(migrated, premigrated);
    EXPECT_EQ(0u, migrated);
    EXPECT_EQ(0u, premigrated);

    // A pool whose name cannot be read is no target.
    EXPECT_NE("(nothing thrown)", thrown([&] { ThresholdMigrationTargetStoragePool x(entry, 9); }));
}

TEST_F(PoolTarget, RequestTaggedWithThePoolId) {
    ThresholdMigrationTargetStoragePool t(entry, 1);
    std::string id = fsName;
    for (char &c : id)
        if (c == '/')
            c = '.';
    const std::string pool = dir + "/pool/";
    // Only pool 1 is answered beforehand, so the request has to look for the marker with its own
    // number.
    std::ofstream(pool + "1" + id + "fire");
    std::ofstream(pool + "APool" + id);
    EXPECT_TRUE(t.requestCandidateList());
    EXPECT_TRUE(fs::exists(pool + "1" + id + "go4automig"));
    EXPECT_FALSE(fs::exists(pool + "0" + id + "go4automig"));
}

// The eligibility of one candidate (no backup required: no server asked).
TEST(CandidateEligibility, ReasonsInOrder) {
    S_mclass mc{};
    mc.smTechnique = 1;
    mc.autoMigNonUse = 3;
    // With three days of non-use required, an age of 2 * 86400 + 10 = 172810 seconds is two whole
    // days and gives 807, while 3 * 86400 = 259200 seconds is just enough.
    const int now = (int)time(nullptr);
    // Each case starts from an eligible file and changes one thing, so the expected reason can
    // come from that change alone. Reason 0 means eligible.
    struct Case {
        const char *what;
        std::function<void(Attrib &, S_mclass &, int &atime)> change;
        int reason;
    } cases[] = {
        {"eligible", [](Attrib &, S_mclass &, int &) {}, 0},
        {"excluded", [](Attrib &a, S_mclass &, int &) { a.bindInfo = PB_EXCLUDED; }, 185},
        {"a directory", [](Attrib &a, S_mclass &, int &) { a.attrFlags = 0x024A; }, 900},
        {"a link", [](Attrib &a, S_mclass &, int &) { a.attrFlags = ATTRIB_TYPE_LINK; }, 900},
        {"selective only", [](Attrib &, S_mclass &m, int &) { m.smTechnique = 2; }, 806},
        {"at the fence post", [](Attrib &a, S_mclass &, int &) { a.objSize = 4096; }, 808},
        {"accessed 2 days ago", [&](Attrib &, S_mclass &, int &t) { t = now - 2 * 86400 - 10; },
         807},
        {"accessed 3 days ago", [&](Attrib &, S_mclass &, int &t) { t = now - 3 * 86400; }, 0},
        {"no class", [](Attrib &a, S_mclass &, int &) { a.mcP = nullptr; }, 806},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case keeps a changed class, such as smTechnique = 2, from leaking
        // into the next one.
        S_mclass m = mc;
        Attrib a{};
        a.attrFlags = 0x0249; // a regular file with the usable flags
        a.bindInfo = PB_INCLUDED;
        // One byte above the fence post of 4096 passed below; a file of exactly 4096 bytes is
        // refused with 808.
        a.objSize = 4097;
        a.mcP = &m;
        int atime = now - 10 * 86400;
        // The change must come after the defaults and before the access time is handed to the
        // platform attributes, or it would be overwritten or ignored.
        c.change(a, m, atime);
        HPsFileAttributes platform;
        platform.setAduATime(atime);
        EXPECT_EQ(c.reason, hsmIsValidCandidate(nullptr, nullptr, nullptr, 4096, &a, &platform))
            << c.what;
    }
}

} // namespace
