// The plug-in base and the snapshot driver against the snapshot plug-in
// stand-in loaded through the plug-in table: the code map, plug-in
// selection, the records handed over, the busy retries, the snapshot steps
// and their states, the callback thread and its end.
#include "snapshot/pi_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <thread>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"
#include "testing/child_run.h"
#include "testing/test_catalogue.h"

using namespace snaptest;

namespace {

// Both the item and its name come from the library's allocator, as freeSnapList is used to release
// them.
zimSnapVolumeList_t *volume(const char *name) {
    auto *v = static_cast<zimSnapVolumeList_t *>(VUD_CALLOC(1, sizeof(zimSnapVolumeList_t)));
    v->kind = 1;
    v->srcVolume = StrDup(name);
    return v;
}

// A driver that has chosen the stand-in and reports to keepReport.
struct Driver {
    ZolPISnapshot snap;
    // With choose false the driver keeps its callback but has no plug-in selected, which the query
    // test needs. The checks are EXPECT because ASSERT returns from the function and cannot be
    // used in a constructor.
    explicit Driver(bool choose = true) {
        snap.setCallBackRoutine(keepReport);
        if (!choose)
            return;
        // The list is given the function that releases its items, so the plug-in records go when
        // this constructor ends. They are used only before that, in setPIType.
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        EXPECT_EQ(1, found.GetNumItems());
        auto *pi = static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0)));
        EXPECT_EQ(0, snap.setPIType(pi, nullptr, nullptr));
    }
    // A snapshot of the volume, initialised.
    unsigned add(const char *name, const char *preCmd = nullptr) {
        // The volume item is released as soon as the snapshot is initialised, so all later steps
        // run on what the driver holds itself. Type 7 is not arbitrary for the tests: it comes
        // back as the phase of a cancel call.
        zimSnapVolumeList_t *v = volume(name);
        zimSnapshotOptions_t o{};
        o.version = 1;
        o.snapshotType = 7;
        o.preSnapCmd = const_cast<char *>(preCmd);
        unsigned handle = 0;
        EXPECT_EQ(0, snap.initializeSnapshot(v, &o, &handle));
        freeSnapList(v, 1);
        return handle;
    }
};

// Returns the recorded calls of one plug-in entry, in order, as their argument structures. Tests
// use its size to prove that an entry was not called at all.
std::vector<snapPluginCall> callsOf(const char *entry) {
    std::vector<snapPluginCall> out;
    for (const plugrec::Call &c : plugin()->callsOf(entry))
        out.push_back(args(c));
    return out;
}

// The callback threads call the plug-in too, so the hook is exchanged under the plug-in's mutex. A
// null hook removes the test's own behaviour; tests whose hook refers to local variables have to
// do this before those variables go.
void setHook(plugrec::Hook hook) {
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = std::move(hook);
}

} // namespace

// ---------------------------------------------------------------------------
// The code map and the library's names

TEST(SnapshotCodes, EveryListedCodeAndTheRest) {
    // The first number is the plug-in's, the second the client's. Two codes mean success, 0 and 9,
    // while 4004 and -1 pass unchanged. The numbers do not run in step, for example 13 gives 661
    // but 14 gives 656, so the map cannot be replaced by an offset.
    const std::pair<int, int> listed[] = {
        {0, 0},      {9, 0},     {1, 102},   {2, 109},   {3, 651},   {4, 652},   {6, 654},
        {7, 659},    {8, 660},   {13, 661},  {14, 656},  {15, 657},  {16, 658},  {17, 655},
        {18, 662},   {19, 663},  {21, 671},  {22, 673},  {26, 675},  {27, 676},  {28, 677},
        {32, 650},   {33, 6122}, {34, 679},  {35, 680},  {36, 681},  {4004, 4004}, {-1, -1}};
    for (auto [plugin, client] : listed)
        EXPECT_EQ(client, ZolPISnapshot::mapSnapshotRc(plugin)) << "plug-in code " << plugin;
    // Everything without an entry becomes 653. The list takes the gaps between known codes, their
    // neighbours, both ends of the 16-bit range, and 650, which is a client code and gets no
    // special treatment when it arrives from a plug-in.
    for (int unlisted : {5, 10, 11, 12, 20, 23, 24, 25, 29, 30, 31, 37, 38, 650, 4003, 4005, -2,
                         -32768, 32767})
        EXPECT_EQ(653, ZolPISnapshot::mapSnapshotRc(unlisted)) << "plug-in code " << unlisted;
}

TEST(SnapshotCodes, TheLibraryExportsTheFourteenEntries) {
    std::string lib = vudtest::buildDir() + "/emulation/plugins/libPiSnapshot.so";
    // nm -D reads the dynamic symbols, the ones a loader can find by name, and --defined-only
    // leaves out those the library merely uses.
    FILE *p = popen(("nm -D --defined-only " + lib + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    int status = pclose(p);
    // A failure with no output at all is taken as a missing tool and skips the test; its error
    // text was sent to /dev/null. Partial output still goes on to the checks.
    if (status != 0 && out.empty())
        GTEST_SKIP() << "nm is not installed here";
    // The leading " T " and the closing line end pin the whole name. Without the line end,
    // zimInitializeSnapshot would also be found inside zimInitializeSnapshotSet.
    for (const char *name :
         {"piSnapshotInit", "piTerminate", "zimInitializeSnapshot", "zimInitializeSnapshotSet",
          "zimTerminateSnapshot", "zimStartSnapshot", "zimEndSnapshot", "zimOBFGetInfo",
          "zimSnapshotStatusCallback", "zimPostStartSnapshot", "zimPreStartSnapshot",
          "zimSnapshotGetErrorInfo", "zimCancelSnapshot", "zimSnapshotAction"})
        EXPECT_NE(std::string::npos, out.find(std::string(" T ") + name + "\n")) << name;
}

// ---------------------------------------------------------------------------
// The base: selection, list and callback set-up

TEST(PluginBase, QueryForTheTypeAndItsCriteria) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    // No plug-in is chosen, because this test makes the queries itself.
    Driver d(false);
    JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
    // Type 0 and a null result list are refused with 109, whereas a proper type for which no
    // plug-in is present gives 4004.
    EXPECT_EQ(109, d.snap.queryForPIType(0, nullptr, &found));
    EXPECT_EQ(109, d.snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, nullptr));
    EXPECT_EQ(4004, d.snap.queryForPIType(PI_TYPE_IMAGE, nullptr, &found));

    // The stand-in offers {1, 3, 4, 0x2001, 0}.
    struct Case {
        snapPluginCriteria asked;
        int items;
    } cases[] = {
        {{1, 0, 0, 0, 0, 0}, 1},       {{1, 0, 3, 4, 0x2001, 0}, 1}, {{1, 0, 3, 4, 1, 0}, 1},
        {{2, 0, 0, 0, 0, 0}, 0},       {{1, 0, 5, 0, 0, 0}, 0},      {{1, 0, 0, 6, 0, 0}, 0},
        {{1, 0, 0, 0, 0x4000, 0}, 0},  {{1, 0, 0, 0, 0, 1}, 0},
    };
    for (Case &c : cases) {
        JyxcgLinkedList list(ZolPISnapshot::cleanUpPluginInfo);
        // A query that matches nothing is no error: it returns 0 and leaves the list empty, so
        // callers must look at the count.
        EXPECT_EQ(0, d.snap.queryForPIType(PI_TYPE_SNAPSHOT, &c.asked, &list));
        ASSERT_EQ(c.items, list.GetNumItems()) << "version " << c.asked.stVersion << " stack "
                                               << c.asked.stackPos << " provider "
                                               << c.asked.snapProvider << " functions "
                                               << c.asked.funcMap << " fs " << c.asked.fsMap;
        if (c.items == 1) {
            auto *pi = static_cast<pluginInfo *>(list.GetData(list.GetItemAt(0)));
            EXPECT_EQ(PI_TYPE_SNAPSHOT, pi->piType);
            EXPECT_GE(pi->piHandle, PI_FIRST_HANDLE);
            snapPluginCriteria offered;
            // The criteria are kept as an untyped block in the record, so they are copied into a
            // structure before being read. The offer is returned whole, whatever part of it was
            // asked for.
            memcpy(&offered, pi->criteria, sizeof offered);
            EXPECT_EQ(0x2001u, offered.funcMap);
            EXPECT_EQ(4u, offered.snapProvider);
        }
    }
}

namespace {
// A driver that keeps the base's criteria copy (none).
class NoCopyDriver : public ZolPIBase {
public:
    // Does nothing but count. In particular it does not mark the driver as initialised, so a test
    // has to do that with setInit.
    int init(unsigned short, void *, void *) override {
        ++inits;
        return 0;
    }
    int inits = 0;
};
} // namespace

TEST(PluginBase, WithoutACriteriaCopyTheQueryRunsOutOfMemory) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    NoCopyDriver d;
    JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
    // A missing copy of the criteria is treated like a failed allocation, 102, and no half-filled
    // item stays in the list.
    EXPECT_EQ(102, d.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
    EXPECT_EQ(0, found.GetNumItems());
}

TEST(PluginBase, ListCallbackAndReleaseChecks) {
    NoCopyDriver d;
    int item = 0;
    // The null item is refused before the list is looked at: 109 here, but -1 for a valid item
    // while there is no list yet.
    EXPECT_EQ(109, d.addListItem(nullptr));
    EXPECT_EQ(-1, d.addListItem(&item)); // no list before init
    EXPECT_EQ(nullptr, d.getListItem(0));
    EXPECT_EQ(109, d.setCallBackRoutine(nullptr));
    EXPECT_EQ(109, d.setCallBackTaskStatus(nullptr));
    EXPECT_EQ(109, d.prepareCallBack(nullptr, 0, "fs"));

    pluginInfo first{PI_TYPE_SNAPSHOT, 1400, nullptr};
    pluginInfo second{PI_TYPE_IMAGE, 1500, nullptr};
    EXPECT_EQ(109, d.setPIType(nullptr, nullptr, nullptr));
    // The first choice calls init once. After setInit(1) a second choice still returns 0 but
    // changes nothing: the type remains that of the first record and init is not called again. A
    // return of 0 is therefore no proof that the new plug-in was taken.
    EXPECT_EQ(0, d.setPIType(&first, nullptr, nullptr));
    d.setInit(1);
    EXPECT_EQ(0, d.setPIType(&second, nullptr, nullptr));
    EXPECT_EQ(PI_TYPE_SNAPSHOT, d.getPIType());
    EXPECT_EQ(1, d.inits);

    // Once the resources are gone the lock is gone as well, so lock and unlock give -1. Setting
    // the callback, which was refused with 109 only for a null pointer before, now fails with 102.
    d.ReleaseResources();
    EXPECT_EQ(-1, d.lock());
    EXPECT_EQ(-1, d.unlock());
    EXPECT_EQ(102, d.setCallBackRoutine(keepReport));
}

TEST(SnapshotDriver, DeleteOfAMissingKeyAndTheInitRecords) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    EXPECT_EQ(1, d.snap.isInit());
    ZolPISnapshotVolNameCompare byName;
    // Deleting a name that is not in the list counts as done, 0; only a null key is an error.
    EXPECT_EQ(0, d.snap.delListItem(const_cast<char *>("/nothing"), &byName));
    EXPECT_EQ(-1, d.snap.delListItem(nullptr, &byName));

    // The initialisation input: version 1 and the handles of the client
    // utility table and of the application data, both resolvable during
    // the call.
    ZolPISnapshot other;
    int appData = 42;
    void *seenUtil = nullptr, *seenApp = nullptr;
    // The pointers are fetched inside the hook because the handles in the input record can be
    // resolved only while the call lasts. The comparison with the real addresses follows after the
    // call.
    setHook([&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry == "init") {
            auto *a = reinterpret_cast<snapPluginCall *>(in);
            auto *rec = static_cast<uint8_t *>(a->data);
            EXPECT_EQ(1, piRecGet16(rec, 0));
            seenUtil = piRecResolve(piRecGet32(rec, SNAPINIT_IN_UTIL));
            seenApp = piRecResolve(piRecGet32(rec, SNAPINIT_IN_APP));
            // A value written into the plug-in's output record at offset 4; finding it in initOut
            // below shows that the record is handed back to the caller of setPIType.
            piRecPut16(static_cast<uint8_t *>(a->data2), 4, 0x77);
        }
        // This value lets the plug-in go on with its usual behaviour, so the hook only watches.
        return SNAPPI_DEFAULT;
    });
    JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
    ASSERT_EQ(0, other.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
    uint8_t initOut[8] = {};
    ASSERT_EQ(0, other.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                 initOut, &appData));
    EXPECT_EQ(ClientUtilP, seenUtil);
    EXPECT_EQ(&appData, seenApp);
    EXPECT_EQ(1, piRecGet16(initOut, 0));
    EXPECT_EQ(0x77, piRecGet16(initOut, 4));
    EXPECT_EQ(PI_TYPE_SNAPSHOT, other.getPIType());

    // A failing initialisation is mapped and leaves the driver
    // uninitialised.
    ZolPISnapshot failing;
    // The plug-in's 3 becomes 651 in the code map. The record found for the other driver is used
    // again, since its list is still alive.
    setHook([](const std::string &entry, uint8_t *, uint8_t *, void *) {
        return entry == "init" ? 3 : SNAPPI_DEFAULT;
    });
    EXPECT_EQ(651, failing.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                     nullptr, nullptr));
    EXPECT_EQ(0, failing.isInit());
    setHook(nullptr);
}

// ---------------------------------------------------------------------------
// Snapshots

TEST(SnapshotDriver, OneSnapshotThroughItsSteps) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    // The arguments are checked first: null data gives 109, and with valid data an empty list of
    // snapshots gives 113.
    EXPECT_EQ(109, d.snap.startSnapshot(0, nullptr));
    zimSnapshotData_t data{};
    EXPECT_EQ(113, d.snap.startSnapshot(0, &data));

    // The options record as the plug-in gets it: the numbers, and handles
    // through which the texts can be read during the call.
    std::string cacheSeen, preSeen;
    // The hook checks the call for a single snapshot, which has phase 0 and set handle 0; the
    // calls made for a set carry phase 1 or 2.
    setHook([&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry == "initialize") {
            auto *a = reinterpret_cast<snapPluginCall *>(in);
            EXPECT_EQ(0u, a->phase);
            EXPECT_EQ(0u, a->setHandle);
            EXPECT_STREQ("/fs1", a->volume->srcVolume);
            EXPECT_EQ(1, piRecGet16(a->options, SNAPOPT_VERSION));
            EXPECT_EQ(100u, piRecGet32(a->options, SNAPOPT_CACHE_SIZE));
            EXPECT_EQ(7u, piRecGet32(a->options, SNAPOPT_TYPE));
            EXPECT_EQ(5u, piRecGet32(a->options, SNAPOPT_IDLE_RETRIES));
            // The driver's copy leaves out the requestor and the provider flag.
            EXPECT_EQ(0u, piRecGet32(a->options, SNAPOPT_REQUESTOR));
            EXPECT_EQ(0u, piRecGet32(a->options, SNAPOPT_SYSTEM_PROVIDER));
            // Texts are passed as handles, not pointers, so they have to be resolved and copied
            // during the call. A text that was not given, such as the command after the snapshot,
            // has the handle 0.
            auto *cache = static_cast<char *>(piRecResolve(piRecGet32(a->options, SNAPOPT_CACHE_LOCATION)));
            auto *pre = static_cast<char *>(piRecResolve(piRecGet32(a->options, SNAPOPT_PRE_CMD)));
            cacheSeen = cache ? cache : "";
            preSeen = pre ? pre : "";
            EXPECT_EQ(0u, piRecGet32(a->options, SNAPOPT_POST_CMD));
        }
        return SNAPPI_DEFAULT;
    });
    zimSnapVolumeList_t *v = volume("/fs1");
    zimSnapshotOptions_t o{};
    o.version = 1;
    o.cacheSize = 100;
    o.cacheLocation = const_cast<char *>("/cache");
    o.preSnapCmd = const_cast<char *>("/bin/true");
    o.fsIdleRetries = 5;
    o.snapshotType = 7;
    // The requestor and the provider flag are set here on purpose: the zeros the hook expects
    // would prove nothing if the caller had left them empty.
    int requestor = 0;
    o.backupRequestor = &requestor;
    o.useSystemProvider = 1;
    unsigned handle = 0;
    ASSERT_EQ(0, d.snap.initializeSnapshot(v, &o, &handle));
    setHook(nullptr);
    EXPECT_EQ("/cache", cacheSeen);
    EXPECT_EQ("/bin/true", preSeen);
    EXPECT_NE(0u, handle);
    EXPECT_EQ(7u, d.snap.snapshotType);

    // A second snapshot of the same volume while the first is active.
    unsigned again = 0;
    // Only one active snapshot per volume is allowed. The refusal is -1 and the caller's handle
    // stays untouched.
    EXPECT_EQ(-1, d.snap.initializeSnapshot(v, &o, &again));
    EXPECT_EQ(0u, again);

    // The record is reached through a bare pointer into the driver's list, so the test holds the
    // driver's lock while it runs the steps and compares the states.
    d.snap.lock();
    snapControl *c = d.snap.findByHandle(handle);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(SNAP_STATE_INIT, c->snapState);
    EXPECT_EQ(115, d.snap.postStartSnapshot(handle, &data)); // not started yet
    // Handle 0 stands for the whole set. The step therefore moves both the snapshot's own state
    // and the state of the set.
    EXPECT_EQ(0, d.snap.preStartSnapshot(0, &data));
    EXPECT_EQ(SNAP_STATE_PRE_DONE, c->snapState);
    EXPECT_EQ(SNAP_STATE_PRE_DONE, d.snap.snapSetState);
    size_t preCalls = callsOf("preStart").size();
    // Running a step of the set twice is harmless: the set's state shows that it was done, so the
    // call returns 0 without reaching the plug-in.
    EXPECT_EQ(0, d.snap.preStartSnapshot(0, &data)); // the set's step already ran
    EXPECT_EQ(preCalls, callsOf("preStart").size());

    ASSERT_EQ(0, d.snap.startSnapshot(0, &data));
    EXPECT_EQ(SNAP_STATE_STARTED, c->snapState);
    EXPECT_STREQ("/fs1/.snapshot", c->virtualVolume);
    EXPECT_STREQ("n1", c->startName1);
    EXPECT_STREQ("n2", c->startName2);
    EXPECT_STREQ("n3", c->startName3);
    // Adding 0 reads the number of callback threads without changing it. The start has launched
    // one to watch this snapshot.
    EXPECT_EQ(1, d.snap.cbThreadChangeNumReturn(0));
    auto starts = plugin()->callsOf("start");
    ASSERT_EQ(1u, starts.size());
    zimSnapshotData_t startRecord;
    // The recorded call holds raw bytes, so they are copied into the structure before its fields
    // are read. What is checked is how the start record looked to the plug-in, not the data object
    // of the caller.
    memcpy(&startRecord, starts[0].out.data(), sizeof startRecord);
    EXPECT_EQ(2, startRecord.version);
    EXPECT_EQ(1, startRecord.innerVersion);
    EXPECT_EQ(0u, startRecord.postFlag);

    EXPECT_EQ(0, d.snap.postStartSnapshot(0, &data));
    EXPECT_EQ(SNAP_STATE_POST_DONE, c->snapState);
    d.snap.unlock();

    // The end stops the watch: the thread leaves well before the time.
    auto begin = std::chrono::steady_clock::now();
    // One call ends and terminates the snapshot and stops its watcher. The time limit shows that
    // the thread is told to leave, and the shut-down does not wait for the watch to run out.
    EXPECT_EQ(0, d.snap.shutdownSnapshot(0, 1, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The record still exists after termination, which is why its state and callback result can be
    // read. It goes only when a new snapshot of the same volume takes its place, so c must not be
    // used after that.
    EXPECT_EQ(SNAP_STATE_TERMINATED, c->snapState);
    EXPECT_EQ(0, c->cbRunning);
    EXPECT_EQ(0, d.snap.cbThreadChangeNumReturn(0));
    ASSERT_EQ(1u, callsOf("end").size());
    EXPECT_EQ(handle, callsOf("end")[0].handle);
    EXPECT_EQ(1u, callsOf("terminate").size());
    // The odd start value shows that the result was really written.
    int cbRc = -5;
    EXPECT_EQ(0, d.snap.getSnapshotCBRc(handle, &cbRc));
    EXPECT_EQ(0, cbRc);

    // A terminated snapshot of the volume is replaced after a pause.
    begin = std::chrono::steady_clock::now();
    // Initialising the same volume again now succeeds because the old record is terminated. The
    // lower limit of 900 ms leaves some slack below the pause. Afterwards the old handle finds
    // nothing, so holders of an old handle must expect that.
    ASSERT_EQ(0, d.snap.initializeSnapshot(v, &o, &again));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_NE(handle, again);
    d.snap.lock();
    EXPECT_EQ(nullptr, d.snap.findByHandle(handle));
    EXPECT_NE(nullptr, d.snap.findByHandle(again));
    d.snap.unlock();
    freeSnapList(v, 1);
}

TEST(SnapshotDriver, AFailedInitialisationLeavesNoRecord) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    // 17 is mapped to 655. The record made for the attempt has to be taken out of the list again,
    // otherwise it would stand in the way of the next try for this volume.
    setHook([](const std::string &entry, uint8_t *, uint8_t *, void *) {
        return entry == "initialize" ? 17 : SNAPPI_DEFAULT;
    });
    zimSnapVolumeList_t *v = volume("/fs1");
    zimSnapshotOptions_t o{};
    unsigned handle = 0;
    EXPECT_EQ(655, d.snap.initializeSnapshot(v, &o, &handle));
    EXPECT_EQ(nullptr, d.snap.getListItem(0));
    EXPECT_EQ(109, d.snap.initializeSnapshot(nullptr, &o, &handle));
    setHook(nullptr);
    freeSnapList(v, 1);

    // Without a chosen plug-in a snapshot is refused with 115. A set without any snapshot gives
    // 113, and shutting down nothing is a success.
    ZolPISnapshot unchosen;
    zimSnapVolumeList_t *w = volume("/fs2");
    EXPECT_EQ(115, unchosen.initializeSnapshot(w, &o, &handle));
    EXPECT_EQ(113, unchosen.initializeSnapshotSet(nullptr, nullptr));
    EXPECT_EQ(0, unchosen.shutdownSnapshot(0, 1, 0));
    freeSnapList(w, 1);
}

TEST(SnapshotDriver, PostStepOfOneSnapshotByFlagAndCommand) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    // In the second and third row the caller asks for flag 1 but there is no command to run before
    // the snapshot, so the flag is cleared and the step counts as the regular one: the state moves
    // to POST_DONE, although no snapshot was started. In the last row the caller gives 0 himself,
    // and that path demands a started snapshot, so the plug-in is not reached.
    struct Case {
        const char *preCmd;
        uint32_t postFlag;
        int rc;
        uint8_t state;
        size_t calls;
    } cases[] = {
        {"/bin/true", 1, 0, SNAP_STATE_PRE_DONE, 1}, // after the snapshot: the state stays
        {nullptr, 1, 0, SNAP_STATE_POST_DONE, 1},    // no command: the flag is cleared first
        {"", 1, 0, SNAP_STATE_POST_DONE, 1},
        {"/bin/true", 0, 115, SNAP_STATE_PRE_DONE, 0}, // flag 0 needs a started snapshot
    };
    for (const Case &k : cases) {
        Driver d;
        // Forgets the calls made while the plug-in was chosen and those of the row before, so the
        // count covers this row only.
        plugin()->reset();
        unsigned h = d.add("/fs1", k.preCmd);
        zimSnapshotData_t data{};
        d.snap.lock();
        ASSERT_EQ(0, d.snap.preStartSnapshot(h, &data));
        data.postFlag = k.postFlag;
        EXPECT_EQ(k.rc, d.snap.postStartSnapshot(h, &data));
        EXPECT_EQ(k.state, d.snap.findByHandle(h)->snapState);
        EXPECT_EQ(k.calls, callsOf("postStart").size());
        d.snap.unlock();
    }
}

TEST(SnapshotDriver, StopCountsUsersDownBeforeItEnds) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    unsigned h = d.add("/fs1");
    zimSnapshotData_t data{};
    d.snap.lock();
    ASSERT_EQ(0, d.snap.startSnapshot(0, &data));
    snapControl *c = d.snap.findByHandle(h);
    // Two users are written into the record by hand to stand for two parts of a backup sharing one
    // snapshot.
    c->numInUse = 2;
    d.snap.unlock();
    // With the second argument 0 a stop only gives up one use: 2 becomes 1, the snapshot stays
    // started and the plug-in is not called.
    EXPECT_EQ(0, d.snap.StopSnapshot(h, 0, 0));
    EXPECT_EQ(1u, c->numInUse);
    EXPECT_EQ(SNAP_STATE_STARTED, c->snapState);
    EXPECT_TRUE(callsOf("end").empty());
    c->numInUse = 2;
    // With the second argument 1 the remaining users no longer matter and the snapshot ends at
    // once. The third argument, a failed operation, reaches the plug-in as the phase of the end
    // call.
    EXPECT_EQ(0, d.snap.StopSnapshot(h, 1, 1));
    EXPECT_EQ(SNAP_STATE_TERMINATED, c->snapState);
    ASSERT_EQ(1u, callsOf("end").size());
    EXPECT_EQ(1u, callsOf("end")[0].phase); // operation failed
    EXPECT_EQ(1u, callsOf("terminate").size());
    EXPECT_EQ(0, d.snap.StopSnapshot(h, 1, 0)); // nothing left to do
    EXPECT_EQ(1u, callsOf("terminate").size());
    // Stopping an unknown handle is a success, like stopping one that is already terminated.
    // Asking for its callback result is not: that gives -1 and leaves the caller's variable at 77.
    EXPECT_EQ(0, d.snap.StopSnapshot(0x9999, 1, 0));
    int rc = 77;
    EXPECT_EQ(-1, d.snap.getSnapshotCBRc(0x9999, &rc));
    EXPECT_EQ(77, rc);
    EXPECT_EQ(109, d.snap.getSnapshotCBRc(h, nullptr));
}

// The driver moves on even when the plug-in reports an error: the mapped code goes to the caller,
// but the state is recorded as if the step had worked. This is what keeps a failing plug-in from
// being called again and again for the same snapshot.
TEST(SnapshotDriver, EndCancelAndTerminateRecordTheirStateEvenWhenThePluginFails) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    unsigned h = d.add("/fs1");
    zimSnapshotData_t data{};
    d.snap.lock();
    snapControl *c = d.snap.findByHandle(h);
    EXPECT_EQ(115, d.snap.endSnapshot(h, 0)); // only after the pre-snapshot step
    // Set before the start, since the watching thread begins to ask for the status as soon as the
    // snapshot is started.
    setHook([](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry == "status") {
            // The watch is over at once: no thread outlives the test.
            auto *a = reinterpret_cast<snapPluginCall *>(in);
            // A status other than 0 in the record tells the watcher that its work is over; the
            // return value 0 alone would let it go on.
            static_cast<snapStatusRecord_t *>(a->data)->status = 1;
            return 0;
        }
        if (entry == "cancel") {
            auto *a = reinterpret_cast<snapPluginCall *>(in);
            EXPECT_EQ(7u, a->phase); // the options' snapshot type
            return 6;
        }
        if (entry == "terminate")
            return 15;
        return SNAPPI_DEFAULT;
    });
    ASSERT_EQ(0, d.snap.startSnapshot(0, &data));
    // 6 is mapped to 654, and the state becomes ENDED all the same. The end call that follows
    // therefore returns 0 without calling the plug-in.
    EXPECT_EQ(654, d.snap.cancelSnapshot(h));
    EXPECT_EQ(SNAP_STATE_ENDED, c->snapState);
    EXPECT_EQ(0, d.snap.endSnapshot(h, 0)); // already ended
    EXPECT_TRUE(callsOf("end").empty());
    // 15 is mapped to 657. The repeated call returns 0 and the number of terminate calls stays at
    // 1. A cancel is no longer possible in this state and gives 115, the same as for an unknown
    // handle.
    EXPECT_EQ(657, d.snap.terminateSnapshot(h));
    EXPECT_EQ(SNAP_STATE_TERMINATED, c->snapState);
    EXPECT_EQ(0, d.snap.terminateSnapshot(h));
    EXPECT_EQ(1u, callsOf("terminate").size());
    EXPECT_EQ(115, d.snap.cancelSnapshot(h)); // terminated
    EXPECT_EQ(115, d.snap.cancelSnapshot(0x9999));
    d.snap.unlock();
    setHook(nullptr);
}

TEST(SnapshotDriver, ActionsByType) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    unsigned h = d.add("/fs1");
    d.snap.lock();
    uint8_t input[68], output[32];
    // Each byte holds its offset plus one, so a byte that arrives at offset n must read n + 1 and
    // a zero shows a byte that was not copied. The largest value is 68, so nothing wraps.
    for (unsigned i = 0; i < sizeof input; ++i)
        input[i] = static_cast<uint8_t>(i + 1);
    // Types outside the known ones are refused before the plug-in is called, and so is an unknown
    // handle.
    for (unsigned char bad : {2, 6, 255})
        EXPECT_EQ(115, d.snap.snapshotAction(h, bad, input, output)) << int(bad);
    EXPECT_TRUE(callsOf("action").empty());
    EXPECT_EQ(115, d.snap.snapshotAction(0x9999, 0, input, output));

    // Type 0 hands over three fields only; 36 counts as 681 with the output
    // copied back.
    std::vector<uint8_t> seen;
    setHook([&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "action")
            return SNAPPI_DEFAULT;
        auto *a = reinterpret_cast<snapPluginCall *>(in);
        auto *request = static_cast<uint8_t *>(a->data);
        auto *result = static_cast<uint8_t *>(a->data2);
        EXPECT_EQ(1, piRecGet16(request, 0));
        auto *actionIn = static_cast<uint8_t *>(piRecResolve(piRecGet32(request, SNAPACT_REQ_INPUT)));
        auto *actionOut = static_cast<uint8_t *>(piRecResolve(piRecGet32(result, SNAPACT_RES_OUTPUT)));
        // Type 3 uses smaller records than the others, so the hook must choose the lengths by type
        // or it would read and write past them.
        bool small = piRecGet32(request, SNAPACT_REQ_TYPE) == 3;
        seen.assign(actionIn, actionIn + (small ? SNAPACT_IN_3 : SNAPACT_IN_015));
        // The whole output is filled, although only some fields belong to a type. What the caller
        // finds afterwards shows which bytes the driver copies back.
        memset(actionOut, 0xAB, small ? SNAPACT_OUT_3 : SNAPACT_OUT_015);
        return 36;
    });
    memset(output, 0, sizeof output);
    // 36 becomes 681, and the output is delivered in spite of the non-zero code. Of the input,
    // offsets 0, 8 and 28 arrive as 1, 9 and 29, while offsets 4 and 64 stay zero. The snapshot
    // counts as started afterwards, though startSnapshot was not called.
    EXPECT_EQ(681, d.snap.snapshotAction(h, 0, input, output));
    ASSERT_EQ(68u, seen.size());
    EXPECT_EQ(1, seen[0]);
    EXPECT_EQ(9, seen[8]);
    EXPECT_EQ(29, seen[28]);
    EXPECT_EQ(0, seen[4]);  // not a field of type 0
    EXPECT_EQ(0, seen[64]);
    EXPECT_EQ(0xAB, output[0]);
    EXPECT_EQ(0, output[1]); // offset 0 goes back as 8 bits
    EXPECT_EQ(0xAB, output[28]);
    EXPECT_EQ(SNAP_STATE_STARTED, d.snap.findByHandle(h)->snapState);

    // Cleared so that values left from type 0 cannot satisfy the checks for type 1, which copies
    // more of the input, including offsets 4, 44 and 64.
    seen.clear();
    memset(output, 0, sizeof output);
    EXPECT_EQ(681, d.snap.snapshotAction(h, 1, input, output));
    EXPECT_EQ(5, seen[4]);
    EXPECT_EQ(65, seen[64]);
    EXPECT_EQ(45, seen[44]);
    EXPECT_EQ(0, seen[45]); // offset 44 is 8 bits

    // Type 3 moves the snapshot back to initialised.
    EXPECT_EQ(681, d.snap.snapshotAction(h, 3, input, output));
    EXPECT_EQ(SNAP_STATE_INIT, d.snap.findByHandle(h)->snapState);
    d.snap.unlock();
    setHook(nullptr);
}

// ---------------------------------------------------------------------------
// The set, busy retries and races

TEST(SnapshotDriver, ABusyPluginIsCalledFourTimesWithThreeWaitReports) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    // Sets the pause between retries to 0 through a test switch, so that the retries take no time.
    // It is set before the driver is made, and retryDelay confirms that the driver has taken it
    // over.
    TEST_SETVSSDELAY.set = 1;
    TEST_SETVSSDELAY.number = 0;
    Driver d;
    EXPECT_EQ(0u, d.snap.retryDelay);
    EXPECT_EQ(3, d.snap.maxRetries);
    unsigned h = d.add("/fs1");
    // Leaves out the initialize call that add has already made, which would otherwise be counted
    // below.
    plugin()->reset();
    setHook([](const std::string &entry, uint8_t *, uint8_t *, void *) {
        // The driver treats 29 as "busy, try again". When the retries are used up it is mapped
        // like other unlisted codes, to 653.
        return entry == "initialize" ? 29 : SNAPPI_DEFAULT;
    });
    reports().all.clear();
    unsigned set = 0;
    EXPECT_EQ(653, d.snap.initializeSnapshotSet(nullptr, &set));
    setHook(nullptr);
    auto calls = callsOf("initialize");
    // One first call and three retries make four, each retry announced by one waiting report. All
    // four carry phase 1.
    ASSERT_EQ(4u, calls.size()); // the second pass skips the failed item
    for (const snapPluginCall &c : calls)
        EXPECT_EQ(1u, c.phase);
    auto waits = reports().of(83, SNAP_STATUS_WAITING);
    EXPECT_EQ(3u, waits.size());
    for (const Report &r : waits)
        EXPECT_EQ(0u, r.value);
    d.snap.lock();
    // Looked up by position, because the failed snapshot has lost its handle. Unlike a failed
    // single initialisation, a failure within the set keeps the record in the list, with its code
    // in cbRc.
    snapControl *c = d.snap.getListItem(0) ? static_cast<snapControl *>(d.snap.getListItem(0)) : nullptr;
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(SNAP_STATE_NONE, c->snapState);
    EXPECT_EQ(0u, c->snapHandle);
    EXPECT_EQ(653, c->cbRc);
    EXPECT_EQ(0, c->initDone);
    d.snap.unlock();
    (void)h;
    // The switch is global, so it is cleared for the tests that follow.
    TEST_SETVSSDELAY.set = 0;
}

TEST(SnapshotDriver, TheSetRunsBothPassesOnceWhenTwoThreadsRace) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    // The provider message is compared by its text, which needs the message catalogue to be open.
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    Driver d;
    d.add("/fs1");
    d.add("/fs2");
    d.snap.lock();
    // Gives the second snapshot a provider id of its own, so that the two messages below differ:
    // id 2 is shown as LINUX LVM, while the first snapshot's is shown as Unknown.
    static_cast<snapControl *>(d.snap.getListItem(1))->snapProviderId = 2;
    d.snap.unlock();
    plugin()->reset();
    reports().all.clear();
    setHook([](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "initialize")
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return SNAPPI_DEFAULT;
    });
    int rc1 = -9, rc2 = -9;
    unsigned set1 = 0, set2 = 0;
    std::thread t1([&] { rc1 = d.snap.initializeSnapshotSet(nullptr, &set1); });
    std::thread t2([&] { rc2 = d.snap.initializeSnapshotSet(nullptr, &set2); });
    t1.join();
    t2.join();
    setHook(nullptr);
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    auto calls = callsOf("initialize");
    // Two snapshots in two passes make four calls; eight would mean that both threads had done the
    // work. The phases also show the order: the first pass covers every snapshot before the second
    // one begins. The thread that comes late still gets 0.
    ASSERT_EQ(4u, calls.size()); // two snapshots, two passes, once
    EXPECT_EQ(1u, calls[0].phase);
    EXPECT_EQ(1u, calls[1].phase);
    EXPECT_EQ(2u, calls[2].phase);
    EXPECT_EQ(2u, calls[3].phase);
    EXPECT_EQ(SNAP_STATE_INIT, d.snap.snapSetState);
    // The provider message of the second pass, one per snapshot.
    auto messages = reports().of(83, SNAP_STATUS_MESSAGE);
    ASSERT_EQ(2u, messages.size());
    EXPECT_NE(std::string::npos, messages[0].text.find("/fs1"));
    EXPECT_NE(std::string::npos, messages[0].text.find("Unknown"));
    EXPECT_NE(std::string::npos, messages[1].text.find("LINUX LVM"));
}

TEST(SnapshotDriver, SetModeWithoutTheSetEntryIsRefused) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    d.add("/fs1");
    // Asks for the set entry of the plug-in. As it is not available here, the call must fail with
    // 115 before any snapshot is touched and must not fall back to initialising them one by one.
    d.snap.useSnapshotSet = 1;
    plugin()->reset();
    unsigned set = 0;
    EXPECT_EQ(115, d.snap.initializeSnapshotSet(nullptr, &set));
    EXPECT_TRUE(callsOf("initialize").empty());
    EXPECT_EQ(SNAP_STATE_NONE, d.snap.snapSetState);
}

// ---------------------------------------------------------------------------
// The callback thread

TEST(SnapshotCallBack, AFailureOfTheWatchIsAFailedObjectOfTheVolume) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Driver d;
    reports().all.clear();
    unsigned h = d.add("/fs1");
    // The watch reports twice that all is well, then a failure of the
    // snapshot in its status record.
    auto asked = std::make_shared<std::atomic<int>>(0);
    setHook([asked](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "status")
            return SNAPPI_DEFAULT;
        auto *status = static_cast<snapStatusRecord_t *>(reinterpret_cast<snapPluginCall *>(in)->data);
        EXPECT_EQ(1, status->version);
        // The first two calls leave the record alone; the third puts 3 into it, which the map
        // turns into 651. The call itself still returns 0, so the failure is found only by looking
        // into the record.
        if (++*asked > 2)
            status->rc = 3;
        return 0;
    });
    zimSnapshotData_t data{};
    d.snap.lock();
    ASSERT_EQ(0, d.snap.startSnapshot(0, &data));
    snapControl *c = d.snap.findByHandle(h);
    d.snap.unlock();
    // The callback thread changes this field without the test holding a lock, hence the atomic
    // read.
    auto running = [c] { return __atomic_load_n(&c->cbRunning, __ATOMIC_ACQUIRE); };
    // Waits at most 200 times 10 ms, about two seconds, so a watcher that does not stop fails the
    // test and does not hang it.
    for (int i = 0; i < 200 && running() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, running());
    // No further question after the failure: the watcher stops at once and reports the volume
    // exactly once.
    EXPECT_EQ(3, asked->load());
    auto failed = reports().of(66);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(651, failed[0].rc);
    EXPECT_EQ("/fs1", failed[0].text);
    int rc = 0;
    // Fetching the result succeeds with 0; the failure of the watch itself is in rc.
    EXPECT_EQ(0, d.snap.getSnapshotCBRc(h, &rc));
    EXPECT_EQ(651, rc);
    setHook(nullptr);
}

TEST(SnapshotCallBack, TerminateGivesUpOnAThreadThatNeverEnds) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    reports().all.clear();
    // The watch blocks until the test lets it go, and then fails.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        bool left = false;
    };
    // Held by shared pointer because the hook is run by a thread that outlives the driver, so the
    // gate must not depend on one owner.
    auto gate = std::make_shared<Gate>();
    setHook([gate](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "terminate")
            return 4;
        if (entry != "status")
            return SNAPPI_DEFAULT;
        std::unique_lock<std::mutex> lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        // The wait gives up the mutex, which lets the test see entered and later set open.
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->left = true;
        gate->cv.notify_all();
        return 8;
    });
    // On the heap, so that the test can destroy the driver at a chosen moment, while its thread is
    // still inside the plug-in.
    auto *d = new Driver;
    unsigned h = d->add("/fs1");
    zimSnapshotData_t data{};
    d->snap.lock();
    ASSERT_EQ(0, d->snap.startSnapshot(0, &data));
    EXPECT_EQ(1, d->snap.cbThreadChangeNumReturn(0));
    {
        std::unique_lock<std::mutex> lock(gate->m);
        // Without this wait, terminate could run before the thread has reached the plug-in, and
        // the thread might then leave normally.
        gate->cv.wait(lock, [&] { return gate->entered; });
    }
    auto begin = std::chrono::steady_clock::now();
    // The wait for the thread has a limit of about 20 seconds; the bounds below allow for timer
    // slack and a slow machine. The plug-in is still called afterwards, and its 4 comes back as
    // 652.
    EXPECT_EQ(652, d->snap.terminateSnapshot(h));
    auto waited = std::chrono::steady_clock::now() - begin;
    d->snap.unlock();
    EXPECT_GE(waited, std::chrono::seconds(19));
    EXPECT_LT(waited, std::chrono::seconds(25));
    // The thread still exists, but it was struck off the count, so nobody waits for it any more.
    EXPECT_EQ(0, d->snap.cbThreadChangeNumReturn(0));

    // The driver goes while the thread still watches; when the thread is
    // let go it writes into its own record and reports nothing to a task
    // status that is gone.
    delete d;
    {
        std::unique_lock<std::mutex> lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->left; });
    }
    // The thread sets left before it returns from the hook, so it gets a little time to handle the
    // 8 it brings back. If it wrongly used the driver that is gone, a report or a damaged memory
    // block would show in the two checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(reports().of(66).empty());
    EXPECT_EQ(0, vudCheckMemory());
    setHook(nullptr);
}

// ---------------------------------------------------------------------------
// A real snapshot: the stand-in freezes a volume on a loop-mounted XFS image
// (reflink clones); what changes after the start does not reach the view,
// and the view is gone after the shut-down.

namespace {
// A file that cannot be opened gives an empty string, so a missing file fails the comparison with
// its expected text.
std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(SnapshotFrozenView, ChangesAfterTheStartDoNotReachTheView) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    if (vudtest::runCaptured({"sh", "-c", "command -v mkfs.xfs"}) != 0)
        GTEST_SKIP() << "mkfs.xfs is not installed here (package xfsprogs)";
    const std::string image = "/opt/velmar/vol.img", vol = "/opt/velmar/vol";
    std::filesystem::create_directories(vol);
    std::string out;
    // Makes a sparse file of 320 MB. The reflink option of the file system is needed because the
    // view is made of clones that share their blocks until one side is changed.
    ASSERT_EQ(0, vudtest::runCaptured({"truncate", "-s", "320M", image}));
    ASSERT_EQ(0, vudtest::runCaptured({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image}, &out))
        << out;
    // Mounting may not be permitted or possible where the tests run, so a failure here skips the
    // test.
    if (vudtest::runCaptured({"mount", "-o", "loop", image, vol}, &out) != 0)
        GTEST_SKIP() << "no loop-mounted XFS here: " << out;
    // Declared before the driver and so destroyed after it, and it also runs when an ASSERT leaves
    // the test early. The lazy unmount succeeds even if something still has the volume open.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{vol};
    std::filesystem::create_directories(vol + "/dir");
    // Each stream is a temporary that is closed at the end of its statement, so the text is in the
    // file before the snapshot starts.
    std::ofstream(vol + "/a.txt") << "before";
    std::ofstream(vol + "/dir/b.txt") << "kept";

    Driver d;
    unsigned h = d.add(vol.c_str());
    zimSnapshotData_t data{};
    d.snap.lock();
    ASSERT_EQ(0, d.snap.startSnapshot(0, &data));
    snapControl *c = d.snap.findByHandle(h);
    ASSERT_NE(nullptr, c->virtualVolume);
    // Copied while the lock is held, because the path is needed after the shut-down, when the
    // record's own text can no longer be relied on.
    std::string view = c->virtualVolume;
    d.snap.unlock();
    // The view is a hidden directory inside the volume it shows.
    EXPECT_EQ(0u, view.find(vol + "/.zimsnap."));

    // Covers the three kinds of change: a file rewritten, one removed and one added. The view must
    // keep the old text, still have the removed file and not show the new one.
    std::ofstream(vol + "/a.txt", std::ios::trunc) << "after";
    std::filesystem::remove(vol + "/dir/b.txt");
    std::ofstream(vol + "/c.txt") << "new";
    EXPECT_EQ("after", readAll(vol + "/a.txt"));
    EXPECT_EQ("before", readAll(view + "/a.txt"));
    EXPECT_EQ("kept", readAll(view + "/dir/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(view + "/c.txt"));
    // Because the view lies inside the volume, a careless copy would contain itself; its own name
    // must not appear within it.
    EXPECT_FALSE(std::filesystem::exists(view + "/" + std::filesystem::path(view).filename().string()));

    EXPECT_EQ(0, d.snap.shutdownSnapshot(0, 1, 0));
    EXPECT_FALSE(std::filesystem::exists(view));
    // The shut-down removes the view only. The volume keeps what was written after the start and
    // is not rolled back.
    EXPECT_EQ("after", readAll(vol + "/a.txt"));
}
