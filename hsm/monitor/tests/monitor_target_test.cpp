// The monitor targets: the file-system entry's state and the ends of its
// children, the storage-pool targets that share it (capacity from the
// pool's figures, requests of their own, busy state of the file system),
// the shared pointer between them, and the failure message objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/managed_storage_pool.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/monitor/failure_message.h"
#include "hsm/monitor/fs_monitor_target.h"
#include "hsm/monitor/monitor_platform.h"
#include "hsm/monitor/pool_monitor_target.h"
#include "messages/message_catalogue.h"
#include "testing/build_paths.h"
#include "testing/scoped_env.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

TEST(MonitorFsEntry, NewEntryIsIdleNotOkayPoolZero) {
    // The arguments are the name, low watermark, high watermark, percentage and quota; the getters
    // below read them back, so a swapped pair would show.
    MonitorConfFSEntry e("/data/fs1", 80, 90, 10, 5000);
    EXPECT_FALSE(e.isBusy());
    EXPECT_FALSE(e.hasErrorTimeout());
    EXPECT_FALSE(e.isFsOkay());
    EXPECT_EQ(0u, e.getStoragePoolId());
    EXPECT_EQ(MonitorConfEntry::NONE, e.getBusyType());
    EXPECT_EQ(80, e.getLowWatermark());
    EXPECT_EQ(90, e.getHighWatermark());
    EXPECT_EQ(10, e.getPmPercentage());
    EXPECT_EQ(5000, e.getQuota());
    EXPECT_EQ("/data/fs1", e.getFSName());
    EXPECT_EQ("/data/fs1", e.toString());
    // The decrement returns the value after the step: 2 gives 1, then 0, and at 0 the entry no
    // longer counts as having an error time-out.
    e.setErrorTimeout(2);
    EXPECT_EQ(1, e.decrementErrorTimeout());
    EXPECT_EQ(0, e.decrementErrorTimeout());
    EXPECT_FALSE(e.hasErrorTimeout());
}

// The ends of a child by its exit status: the requests, the cannot-get-
// space mark and the retry time.
TEST(MonitorFsEntry, MarkDoneByStatus) {
    struct Case {
        MonitorConfEntry::daemonType type;
        int status;
        // What markDone must leave behind. Both requests are set to 1 before it, so the 0 shows
        // which one the end used up: an automigration clears the threshold request, a reconcile
        // its own. Status 102 sets the cannot-get-space mark without a retry time, while 1 and 9
        // also give 60 seconds.
        int cantGetSpace, retry, thresholdRequest, reconcileRequest;
    } cases[] = {
        {MonitorConfEntry::AUTOMIGRATION, 0, 0, 0, 0, 1},
        {MonitorConfEntry::AUTOMIGRATION, 102, 1, 0, 0, 1},
        {MonitorConfEntry::AUTOMIGRATION, 1, 1, 60, 0, 1},
        {MonitorConfEntry::AUTOMIGRATION, 9, 1, 60, 0, 1}, // a signal
        {MonitorConfEntry::RECONCILE, 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        MonitorConfFSEntry e("/nonexistent/fs", 80, 90, 10, 5000);
        e.setDoThresholdMigration(1);
        e.setDoReconcile(1);
        e.setENOSPC(1);
        // No process is started: the pid is only a number that markDone compares, so the test can
        // choose one and reap nothing.
        e.setBusyPID(4711);
        e.setBusyType(c.type);
        EXPECT_TRUE(e.isBusyOriginatorOf(4711));
        // A foreign pid must be refused without side effects; the busy state and the ENOSPC mark
        // are looked at again before the right pid ends the run.
        EXPECT_FALSE(e.markDone(4712, c.status)) << "not its child";
        EXPECT_TRUE(e.isBusy());
        EXPECT_EQ(1, e.isENOSPC());
        EXPECT_TRUE(e.markDone(4711, c.status));
        EXPECT_FALSE(e.isBusy());
        EXPECT_EQ(MonitorConfEntry::NONE, e.getBusyType());
        // The ENOSPC mark goes with the end of the child in each case, after failures and after a
        // reconcile too.
        EXPECT_EQ(0, e.isENOSPC());
        EXPECT_EQ(c.cantGetSpace, e.cantGetSpace());
        EXPECT_EQ(c.retry, e.getSecondsToRetryMigration());
        EXPECT_EQ(c.thresholdRequest, e.isDoThresholdMigration());
        EXPECT_EQ(c.reconcileRequest, e.isDoReconcile());
    }
}

TEST(MonitorFsEntry, RetryTimeCountsDownOnlyWhileAboveZero) {
    MonitorConfFSEntry e("/nonexistent/fs", 80, 90, 10, 5000);
    e.setBusyPID(1);
    e.setBusyType(MonitorConfEntry::AUTOMIGRATION);
    ASSERT_TRUE(e.markDone(1, 5));
    ASSERT_EQ(60, e.getSecondsToRetryMigration());
    // Each step takes 25 off while the value is above zero: 60, 35, 10, -15. The last step is not
    // cut off at 0, and the next one changes nothing, so a time that has run out can read as
    // negative.
    for (int want : {35, 10, -15, -15}) {
        e.substractSecondsToRetryMigration(25);
        EXPECT_EQ(want, e.getSecondsToRetryMigration());
    }
}

// A directory that is not managed (and without a DMAPI session) is not
// okay; its inodes and capacity can still be read.
TEST(MonitorFsEntry, UnmanagedDirectoryIsNotOkay) {
    char tmpl[] = "/tmp/vudmonokXXXXXX";
    std::string dir = mkdtemp(tmpl);
    MonitorConfFSEntry e(dir, 80, 90, 10, 5000);
    // Set first, so that the false read from isFsOkay below shows that checkMigFsOkay stores its
    // result as well as returning it.
    e.setFsOkay(1);
    EXPECT_FALSE(e.checkMigFsOkay());
    EXPECT_FALSE(e.isFsOkay());
    EXPECT_EQ(1, e.hasFreeInodes());
    MonitorConfFSEntry missing(dir + "/missing", 80, 90, 10, 5000);
    // A path that cannot be read throws here, whereas getCapacity reports the same condition as
    // -1; callers have to handle both forms.
    EXPECT_THROW(missing.hasFreeInodes(), cTextException);
    fs::remove_all(dir);
}

// Storage pools of a directory of the test through the cluster file
// system's stand-in and a pool configuration of the test's own.
class MonitorPools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        char tmpl[] = "/tmp/vudmonpoolXXXXXX";
        dir = mkdtemp(tmpl);
        conf = dir + "/pools.conf";
        // Each line holds the directory, pool id, pool name, and the total, free and available
        // figures.
        pools(dir + " 1 data 1000 300 300\n" + dir + " 2 fast 1000 300 200\n" + dir +
              " 3 cold 1000 0 0\n");
        env.reset(new vudtest::ScopedEnv("VREX_POOL_CONFIG", conf.c_str()));
        entry.m_fsName = dir;
        entry.m_hwm = 90;
        entry.m_lwm = 80;
        // With this default the pool works its percentage out from the watermarks instead of
        // taking a configured one.
        entry.m_premigPercent = HsmFsEntry::DEFAULT_PREMIG_PERCENT;
        fsEntry =
            MonitorConfStoragePoolEntry::FsEntryPtr(new MonitorConfFSEntry(dir, 80, 90, 10, 5000));
    }
    void TearDown() override {
        // The program directory and the answer function are settings of the whole process; left in
        // place, they would carry over into later tests, after the directory is gone.
        monSetProgramDir(nullptr);
        monSetFsStatusFn(nullptr);
        env.reset();
        fs::remove_all(dir);
    }
    // The temporary stream is closed at the end of the statement, so the next read of the
    // configuration sees the complete new text.
    void pools(const std::string &text) { std::ofstream(conf, std::ios::trunc) << text; }
    // Each call makes a new target with requests of its own, while all of them share the fixture's
    // file-system entry. Changes to the watermarks in entry must come before the call that is to
    // use them.
    std::unique_ptr<MonitorConfStoragePoolEntry> pool(unsigned id) {
        return std::make_unique<MonitorConfStoragePoolEntry>(fsEntry,
                                                             ManagedStoragePool(entry, id));
    }
    std::string dir, conf;
    std::unique_ptr<vudtest::ScopedEnv> env;
    HsmFsEntry entry;
    MonitorConfStoragePoolEntry::FsEntryPtr fsEntry;
};

TEST_F(MonitorPools, CapacityThresholdsAndNames) {
    // Pool 2 has 700 of 1000 blocks used and 200 available, so 900 are usable, and 700/900 is
    // 77.8, rounded to 78. The 100 reserved blocks count on neither side.
    struct Case {
        unsigned id;
        int capacity;
    } cases[] = {{1, 70}, {2, 78}, {3, 100}};
    for (const Case &c : cases)
        EXPECT_EQ(c.capacity, pool(c.id)->getCapacity()) << c.id;
    auto p1 = pool(1);
    EXPECT_EQ(90, p1->getHighWatermark());
    EXPECT_EQ(80, p1->getLowWatermark());
    EXPECT_EQ(10, p1->getPmPercentage()) << "the default: the smaller of 80 and 90 - 80";
    entry.m_lwm = 30;
    EXPECT_EQ(30, pool(1)->getPmPercentage()) << "the smaller of 30 and 90 - 30";
    EXPECT_EQ("storage pool 1 on filesystem '" + dir + "'", p1->toString());
    // Pool 0 has no line in the configuration: naming a target does not need its figures.
    EXPECT_EQ("storage pool 0 on filesystem '" + dir + "'", pool(0)->toString());
    EXPECT_EQ(dir, p1->getFSName());
    EXPECT_EQ(5000, p1->getQuota());
    // A pool whose figures can no longer be read.
    pools("");
    std::string err;
    testing::internal::CaptureStderr();
    // p1 was made while its line still existed, so the -1 shows that the figures are read at the
    // call and not kept from construction. It also stays distinct from 0, an empty pool.
    EXPECT_EQ(-1, p1->getCapacity());
    err = testing::internal::GetCapturedStderr();
}

TEST_F(MonitorPools, OnlyPoolZeroReconciles) {
    auto p0 = pool(0), p3 = pool(3);
    // A pool other than 0 drops the request without an error, because a reconcile is run for a
    // whole file system.
    p3->setDoReconcile(1);
    EXPECT_EQ(0, p3->isDoReconcile());
    p0->setDoReconcile(1);
    EXPECT_EQ(1, p0->isDoReconcile());
    p3->setDoThresholdMigration(1);
    EXPECT_EQ(1, p3->isDoThresholdMigration());
    EXPECT_EQ(0, p0->isDoThresholdMigration()) << "requests are the pool's own";
}

TEST_F(MonitorPools, SharedFileSystemEntry) {
    EXPECT_EQ(1, fsEntry.count());
    auto a = pool(1);
    auto b = pool(2);
    EXPECT_EQ(3, fsEntry.count());
    a->setErrorTimeout(100);
    EXPECT_EQ(100, b->getErrorTimeout()) << "the error time-out is the file system's";
    b.reset();
    EXPECT_EQ(2, fsEntry.count());
    MonitorConfFSEntry *raw = fsEntry.get();
    // Gives up the fixture's reference only. The object lives on through pool a, which is why the
    // raw pointer may still be compared below.
    fsEntry.release();
    EXPECT_EQ(raw, a->fsEntry().get());
    EXPECT_EQ(1, a->fsEntry().count());
}

// A global, since the answer function has no parameter for context. The answer is given in the
// child process, so it must come back through a file; a variable set there would not reach the
// test.
std::string replyFile;
int noteReply(uint64_t, fileStat *request, int) {
    std::ofstream(replyFile, std::ios::app) << request->status << "\n";
    return 0;
}

// Pool A starts an automigration (a stand-in program): pool B of the same
// file system is busy too but did not start it; only A takes its end.
TEST_F(MonitorPools, BusyStateIsTheFileSystemsTheEndIsTheStartersOwn) {
    std::string bin = dir + "/bin";
    fs::create_directories(bin);
    // The stream must be closed before the script is run, as Linux refuses to execute a file that
    // is open for writing; the temporary ends with this statement.
    std::ofstream(bin + "/vudautomig") << "#!/bin/sh\nexit 0\n";
    chmod((bin + "/vudautomig").c_str(), 0755);
    monSetProgramDir(bin.c_str());
    replyFile = dir + "/replies";
    monSetFsStatusFn(noteReply);
    // The child inherits the settings as they are when it starts, so directory, answer function
    // and session all come before startAutomigration. With session 0 it would give no answer.
    dmiSetSid(0x77);
    hsmSetWhoAmI("vudmonitord");
    auto a = pool(1), b = pool(2);
    ASSERT_EQ(0, a->startAutomigration(0x77, 95, 1));
    int pid = fsEntry->getBusyPID();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(a->isBusy());
    EXPECT_TRUE(b->isBusy());
    EXPECT_EQ(MonitorConfEntry::AUTOMIGRATION, b->getBusyType());
    EXPECT_TRUE(a->isBusyOriginatorOf(pid));
    EXPECT_FALSE(b->isBusyOriginatorOf(pid));
    int status = -1, got = 0;
    // Polls for up to 5 seconds (500 times 10 ms); a result of 0 or below means that no child has
    // ended yet.
    for (int i = 0; i < 500 && (got = psCheckOnKids(&status)) <= 0; ++i)
        usleep(10000);
    ASSERT_EQ(pid, got);
    EXPECT_EQ(0, status);
    // Asked before a, while the run is still open, to show that the refusal leaves the shared busy
    // state alone.
    EXPECT_FALSE(b->markDone(pid, status)) << "the file system holds the pid, the pool does not";
    EXPECT_TRUE(a->isBusy());
    EXPECT_TRUE(a->markDone(pid, status));
    EXPECT_FALSE(a->isBusy());
    EXPECT_FALSE(b->isBusy());
    EXPECT_EQ(0, a->isDoThresholdMigration());
    EXPECT_FALSE(a->markDone(pid, status)) << "only once";
    std::ifstream in(replyFile);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("1", line) << "the writers were told space is there";
    dmiSetSid(0);
}

TEST(MonitorTargets, ByNameAndPool) {
    // Both entries are in pool 0, so the right name with pool 1 must find nothing: name and pool
    // have to match together.
    MonitorConfFSEntry a("/data/fs1", 80, 90, 10, 1), b("/data/fs2", 80, 90, 10, 1);
    std::vector<MonitorConfEntry *> list = {&a, &b};
    auto it =
        std::find_if(list.begin(), list.end(), MonitorConfEntry::ByNameAndPool("/data/fs2", 0));
    EXPECT_EQ(&b, *it);
    EXPECT_EQ(list.end(), std::find_if(list.begin(), list.end(),
                                       MonitorConfEntry::ByNameAndPool("/data/fs2", 1)));
    // A null entry is no match rather than a crash, so a list with gaps can be searched.
    EXPECT_FALSE(MonitorConfEntry::ByNameAndPool("/data/fs1", 0)(nullptr));
}

TEST(MonitorFailureMessages, TextsNumbersAndErrno) {
    errno = EMFILE;
    {
        FailureMessageObject empty(7, std::string());
        EXPECT_EQ(EMFILE, errno);
        EXPECT_EQ(0, empty.getMessageNumber());
        EXPECT_EQ("", empty.getMessage());
        EXPECT_EQ(7ul, empty.getKey());
        // Differs from the value at construction, so the check after the block would also catch a
        // destructor that puts back an old saved errno.
        errno = EXDEV;
    }
    EXPECT_EQ(EXDEV, errno) << "the destructor keeps errno";
    std::unique_ptr<cQueueBaseObject> given(new FailureMessageObject(8, std::string("it failed")));
    EXPECT_EQ("it failed", static_cast<FailureMessageObject *>(given.get())->getMessage());
    given.reset(); // deleted through the base

    // The catalogue has to be open before a message is formatted by number. The macro is needed
    // because a fatal failure inside the helper returns only from the helper.
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    errno = ENOSPC;
    FailureMessageObject formatted(9, 9064, "vudmonitord", "out of processes");
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(9064, formatted.getMessageNumber());
    EXPECT_NE(std::string::npos, formatted.getMessage().find("QRM9064E")) << formatted.getMessage();
    // The inserts in their places.
    const std::string &text = formatted.getMessage();
    // find returns npos, the largest size_t, when nothing matches; the order check alone would
    // therefore pass with the second insert absent.
    size_t who = text.find("vudmonitord: "), why = text.find(": out of processes");
    EXPECT_NE(std::string::npos, who) << text;
    EXPECT_NE(std::string::npos, why) << text;
    EXPECT_LT(who, why) << text;
    nlterm();
    destroyNlsGlobalObject();
}

} // namespace
