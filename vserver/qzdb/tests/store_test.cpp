// The snapshot-manager store: its databases under the staging directory,
// the objects database handed out for one node at a time, node switches
// and the results of a failed initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/threads.h"
#include "vserver/qzdb/qzdb_store.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// The store serves session threads: mutexes are on.
class Store : public QzFixture {
protected:
    void SetUp() override {
        QzFixture::SetUp();
        psSetThreadMode(1);
    }
    void TearDown() override {
        // The thread mode is not part of the fixture object, so it is put back for tests that run
        // later in the same process.
        psSetThreadMode(0);
        QzFixture::TearDown();
    }
};

TEST_F(Store, OpensTheObjectsDatabaseForOneNodeAtATime) {
    VSQZ s(dir.c_str());
    ASSERT_EQ(0, s.getInitResult());
    ASSERT_NE(nullptr, s.getPolicyEnforcer());
    EXPECT_EQ(109, s.ObjDbLockAndOpen(""));
    EXPECT_EQ(109, s.ObjDbLockAndOpen(nullptr));
    EXPECT_EQ(0, s.ObjDbClose()) << "nothing open";

    qzDbObjectVersions *db = s.getObjectDb();
    ASSERT_EQ(0, s.ObjDbLockAndOpen("NODEA"));
    EXPECT_STREQ("NODEA", s.currentNode());
    EXPECT_TRUE(db->isOpenDb());
    // Unlocking lets other threads in but leaves the database open, so the next call for NODEA
    // finds it ready.
    EXPECT_EQ(0, s.ObjDbUnlock());
    ASSERT_EQ(0, s.ObjDbLockAndOpen("NODEA"));
    EXPECT_EQ(1, db->openCount()) << "the same node is opened once";
    std::string fileA = db->fileName();
    EXPECT_NE(std::string::npos, fileA.find("ZimQz__NODEA_0000.ObjectsDB.ZimQzDb"));
    ASSERT_NE(nullptr, db->namedLock());
    char lockA[2048];
    gtex::filePath(db->namedLock()->getName(), lockA, sizeof lockA);
    // flock -n does not wait: it exits with 1 if another process holds the lock and 0 if it could
    // take it.
    const std::string probeA = std::string("flock -n '") + lockA + "' true";
    EXPECT_EQ(1, run(probeA)) << "held while A is open";
    EXPECT_EQ(0, s.ObjDbUnlock());

    ASSERT_EQ(0, s.ObjDbLockAndOpen("NODEB"));
    EXPECT_STREQ("NODEB", s.currentNode());
    EXPECT_NE(std::string::npos, std::string(db->fileName()).find("ZimQz__NODEB_"));
    EXPECT_EQ(1, db->openCount());
    EXPECT_EQ(0, run(probeA)) << "A's file was really closed: its named lock is free";
    // The mutex is recursive: the holder may close.
    EXPECT_EQ(0, s.ObjDbClose());
    EXPECT_FALSE(db->isOpenDb());
    EXPECT_STREQ("", s.currentNode());
    // ObjDbClose drops the database and the node name but not the lock, so the unlock is still
    // due.
    EXPECT_EQ(0, s.ObjDbUnlock());
}

TEST_F(Store, OneThreadAtATime) {
    VSQZ s(dir.c_str());
    ASSERT_EQ(0, s.getInitResult());
    ASSERT_EQ(0, s.ObjDbLockAndOpen("NODEA"));
    // -1 means the second thread has no result yet; success would store 0.
    std::atomic<int> got{-1};
    std::thread t([&] {
        got = s.ObjDbLockAndOpen("NODEB");
        s.ObjDbUnlock();
    });
    usleep(200000);
    EXPECT_EQ(-1, got.load()) << "the second thread waits for the first";
    EXPECT_STREQ("NODEA", s.currentNode());
    // Must come before the join: the second thread is waiting for this lock, and joining first
    // would never return.
    s.ObjDbUnlock();
    t.join();
    EXPECT_EQ(0, got.load());
    EXPECT_STREQ("NODEB", s.currentNode());
}

TEST_F(Store, InitFailuresAreReported) {
    std::string file = dir + "/plainfile";
    writeFile(file, {'x'});
    VSQZ s(file.c_str());
    // A plain file stands where the staging directory should be, so no database directory can be
    // made below it. The constructor keeps the error for the caller to ask for.
    EXPECT_NE(0, s.getInitResult());
    EXPECT_EQ(nullptr, s.getPolicyEnforcer());
}

TEST_F(Store, DefaultStagingDirectoryIsOneNameInTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The default staging path has no forward slash, so Linux takes it as one relative name.
    // Moving to the scratch directory makes it land there.
    ASSERT_EQ(0, chdir(dir.c_str()));
    char staging[QZ_PATH_LEN];
    vssGetStagingDir(staging);
    EXPECT_STREQ("\\pelk.sys\\vss_staging", staging);
    {
        // The block destroys the store before the test leaves the directory its relative path
        // depends on.
        VSQZ s;
        EXPECT_EQ(0, s.getInitResult());
        ASSERT_EQ(0, s.ObjDbLockAndOpen("NODEA"));
        s.ObjDbUnlock();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/\\pelk.sys\\vss_staging/.ZimQzDatabases"));
    // Goes back before TearDown removes the scratch directory, so later tests do not start in a
    // deleted one.
    ASSERT_EQ(0, chdir(cwd));
}

} // namespace
