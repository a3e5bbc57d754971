// Taking the snapshots of a controller once: two producers racing, a failed
// start whose post-snapshot commands still run and after which every
// request gets 650, and the end of one snapshot with its callback code.
#include "snapshot/snap_take.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backup/backup_spec.h"
#include "backup/ba_controller.h"
#include "foundation/strings.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"

using namespace snaptest;

namespace {

// Checks that the snapshots of a controller are taken once, how a failed start and the end of a
// snapshot are reported, and how a path inside a snapshot is built. Controller joins a backup
// controller in state BAC_SNAP_NEEDED with a driver that has its plug-in type set. The tests add
// volumes, clear the recorder, install a hook that delays or fails chosen entries, and then
// compare the recorded plug-in calls with the controller's state. That state decides later starts:
// once taken they return 0, once failed they return 650, without calling the plug-in again.
struct Controller {
    ZolBackupController c;
    ZolPISnapshot snap;
    backupSpec request{};
    Controller() {
        c.snapMutex = pkCreateMutex();
        c.snapState = BAC_SNAP_NEEDED;
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        // The first plug-in found is used, and it is passed on while the local list that holds it
        // still exists.
        EXPECT_EQ(0, snap.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                    nullptr, nullptr));
    }
    // A snapshot of the volume in the driver's list, as the selection
    // leaves it for the start.
    void addVolume(const char *name) {
        zimSnapVolumeList_t v{};
        v.srcVolume = const_cast<char *>(name);
        zimSnapshotOptions_t o{};
        unsigned handle = 0;
        // A fatal failure in this helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ(0, snap.initializeSnapshot(&v, &o, &handle));
    }
};

// Swaps the hook under the recorder's mutex, so the caller must not hold that mutex. Passing
// nullptr removes the hook.
void setHook(plugrec::Hook hook) {
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = std::move(hook);
}

// Decodes the recorded input block of every initialize call and counts those of one phase; a start
// that ran once gives one call for phase 1 and one for phase 2.
size_t phaseCalls(uint32_t phase) {
    size_t n = 0;
    for (const plugrec::Call &c : plugin()->callsOf("initialize"))
        if (args(c).phase == phase)
            ++n;
    return n;
}

TEST(SnapshotStart, TwoProducersStartTheSnapshotsOnce) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Controller k;
    k.addVolume("/fs1");
    // Forgets the calls made while the fixture was set up, so that the counts below cover the
    // start alone.
    plugin()->reset();
    setHook([](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "initialize")
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return SNAPPI_DEFAULT;
    });
    // -9 is not an expected result, so it would show a thread that never stored its own.
    int rc1 = -9, rc2 = -9;
    backupSpec second{};
    std::thread t1([&] { rc1 = baHandleSnapshotStart(&k.c, &k.snap, &k.request); });
    std::thread t2([&] { rc2 = baHandleSnapshotStart(&k.c, &k.snap, &second); });
    t1.join();
    t2.join();
    setHook(nullptr);
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    EXPECT_EQ(1u, phaseCalls(1));
    EXPECT_EQ(1u, phaseCalls(2));
    EXPECT_EQ(1u, plugin()->callsOf("start").size());
    EXPECT_EQ(BAC_SNAP_TAKEN, k.c.snapState);
    // A third call finds BAC_SNAP_TAKEN and succeeds at once; the number of start calls stays at
    // 1.
    EXPECT_EQ(0, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    EXPECT_EQ(1u, plugin()->callsOf("start").size());
    k.snap.shutdownSnapshot(0, 1, 0);
}

TEST(SnapshotStart, AFailedStartStillRunsThePostCommandsAndLaterRequestsGet650) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Controller k;
    k.addVolume("/fs1");
    k.addVolume("/fs2");
    plugin()->reset();
    // The second volume's start fails.
    auto starts = std::make_shared<int>(0);
    setHook([starts](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "start" && ++*starts == 2)
            return 7;
        return SNAPPI_DEFAULT;
    });
    EXPECT_EQ(659, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    EXPECT_EQ(BAC_SNAP_FAILED, k.c.snapState);
    // The started one had its post-snapshot step, with the post flag set.
    auto posts = plugin()->callsOf("postStart");
    // Only /fs1 had started, so exactly one post step is expected, and it must carry the handle of
    // that first list item.
    ASSERT_EQ(1u, posts.size());
    auto *first = static_cast<snapControl *>(k.snap.getListItem(0));
    EXPECT_EQ(first->snapHandle, args(posts[0]).handle);
    EXPECT_EQ(SNAP_STATE_POST_DONE, first->snapState);
    // Counts calls of every entry, so the comparison below also catches a repeated initialize or
    // postStart and not just a second start.
    size_t calls = plugin()->calls.size();
    backupSpec later{};
    EXPECT_EQ(650, baHandleSnapshotStart(&k.c, &k.snap, &later));
    EXPECT_EQ(650, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    EXPECT_EQ(calls, plugin()->calls.size()); // no second start
    setHook(nullptr);
    k.snap.shutdownSnapshot(0, 1, 0);
}

TEST(SnapshotStart, NoSnapshotNeededAndMissingArguments) {
    ZolBackupController c;
    backupSpec request{};
    // A fresh controller needs no snapshot, so a missing driver is accepted here; a missing
    // controller or request gives 109.
    EXPECT_EQ(0, baHandleSnapshotStart(&c, nullptr, &request));
    EXPECT_EQ(109, baHandleSnapshotStart(nullptr, nullptr, &request));
    EXPECT_EQ(109, baHandleSnapshotStart(&c, nullptr, nullptr));
    EXPECT_EQ(109, BaStartSnapshot(nullptr, &request));
}

TEST(SnapshotCleanUp, TheFirstCodeOfTheStopAndTheWatch) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Controller k;
    k.addVolume("/fs1");
    ASSERT_EQ(0, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    auto *c = static_cast<snapControl *>(k.snap.getListItem(0));
    unsigned h = c->snapHandle;

    // Handle 0 touches nothing, not even the driver's lock.
    std::atomic<bool> held{false}, release{false};
    // This thread keeps the driver's lock until release is set, which happens only after the
    // clean-up returns. A clean-up of handle 0 that took the lock would therefore hang the test.
    std::thread holder([&] {
        k.snap.lock();
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        k.snap.unlock();
    });
    // Without this wait the clean-up could run before the lock is taken and would prove nothing.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, baCleanUpSnapshot(&k.snap, 0, 0));
    release = true;
    holder.join();

    // The watch ends cleanly, then a failure it saw is recorded (12): the
    // stop succeeds and the code is 12.
    setHook([](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "status")
            return SNAPPI_DEFAULT;
        static_cast<snapStatusRecord_t *>(reinterpret_cast<snapPluginCall *>(in)->data)->status = 1;
        return 0;
    });
    // terminateSnapshot is called with the driver's lock held by the caller.
    k.snap.lock();
    k.snap.terminateSnapshot(h); // also ends the stand-in's watch
    k.snap.unlock();
    // A fresh snapshot whose watch has ended by itself.
    k.snap.snapSetState = SNAP_STATE_NONE;
    k.c.snapState = BAC_SNAP_NEEDED;
    k.addVolume("/fs2");
    ASSERT_EQ(0, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    c = static_cast<snapControl *>(k.snap.getListItem(1));
    h = c->snapHandle;
    // Waits at most 300 times 10 ms, about 3 seconds, so a watch that never ends fails the
    // assertion below and does not hang the test.
    for (int i = 0; i < 300 && __atomic_load_n(&c->cbRunning, __ATOMIC_ACQUIRE) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, c->cbRunning);
    // Stored only after the watch has ended, so the watch cannot overwrite it.
    __atomic_store_n(&c->cbRc, 12, __ATOMIC_RELEASE);
    plugin()->reset();
    EXPECT_EQ(12, baCleanUpSnapshot(&k.snap, h, 1));
    EXPECT_EQ(SNAP_STATE_TERMINATED, c->snapState);
    ASSERT_EQ(1u, plugin()->callsOf("end").size());
    EXPECT_EQ(1u, args(plugin()->callsOf("end")[0]).phase); // the backup failed
    // An unknown handle is an error, unlike handle 0, which means there is nothing to clean up.
    EXPECT_EQ(-1, baCleanUpSnapshot(&k.snap, 0x9999, 0));
    setHook(nullptr);
}

// The result is the snapshot's own path plus what follows the mount point, which is vmpName when
// set and srcVolume otherwise. Below /data, "/data/projects/a" leaves "/projects/a"; below the
// virtual mount point /data/projects it leaves "/a". The match must end at a path separator, so
// /database is not below /data.
TEST(SnapshotPath, AFileSpaceBelowAVirtualMountPoint) {
    zimSnapVolumeList_t node{};
    node.srcVolume = const_cast<char *>("/data");
    snapControl control{};
    control.volNode = &node;
    control.virtualVolume = const_cast<char *>("/snaps/s1");
    char out[64];
    struct Case {
        const char *vmp;
        const char *fsName;
        int rc;
        const char *path;
    } cases[] = {
        {nullptr, "/data", 0, "/snaps/s1"},
        {nullptr, "/data/projects/a", 0, "/snaps/s1/projects/a"},
        {"/data/projects", "/data/projects/a", 0, "/snaps/s1/a"},
        {nullptr, "/database", 109, ""}, // not below /data
        {nullptr, "/other", 109, ""},
    };
    for (const Case &c : cases) {
        node.vmpName = const_cast<char *>(c.vmp);
        // Cleared for each case, so a path left by the previous one cannot pass for a result.
        out[0] = '\0';
        EXPECT_EQ(c.rc, baBuildSnapVMPName(&control, c.fsName, out, sizeof out)) << c.fsName;
        if (c.rc == 0) {
            EXPECT_STREQ(c.path, out) << c.fsName;
        }
    }
    // Longer than the caller's buffer: refused, not cut.
    node.vmpName = nullptr;
    // "/snaps/s1/projects/a" needs 20 characters and the terminator, so 12 bytes cannot hold it.
    // The array starts uninitialised, so the empty string expected below must come from the
    // refusing call.
    char small[12];
    EXPECT_EQ(109, baBuildSnapVMPName(&control, "/data/projects/a", small, sizeof small));
    EXPECT_STREQ("", small);
}

} // namespace
