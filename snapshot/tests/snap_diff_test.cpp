// The snapshot-difference backup: the filer's software level, the file
// access protocol step and the choice of action as tables, and whole runs
// against the snapshot plug-in stand-in: the connect record, the action and
// its input record, the new base and its flags, the request's backup type.
#include "snapshot/snap_diff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/fs_info_block.h"
#include "messages/trace.h"
#include "snapshot/snap_volumes.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"
#include "testing/test_catalogue.h"
#include "transforms/snapdiff_database.h"

using namespace snaptest;

namespace {

TEST(SnapDiffChoice, SoftwareLevel) {
    struct Case {
        uint32_t major, minor;
        int ok;
    } cases[] = {{6, 5, 0}, {7, 0, 0}, {7, 2, 0}, {7, 3, 1}, {7, 10, 1}, {8, 0, 1}, {8, 2, 1}};
    for (const Case &c : cases) {
        // Zeroed first, so the answer can depend only on the two numbers set from the row.
        snapFilerInfo info{};
        info.softwareMajor = c.major;
        info.softwareMinor = c.minor;
        EXPECT_EQ(c.ok, snapDiffSoftwareSupported(info)) << c.major << "." << c.minor;
    }
}

// The flags in each row stand in the order baseByUs, unicode, fullIncr, downLevel. Losing the
// protocol also drops a full incremental that was due, as in the second row, but only if unicode
// had been set: the last row keeps its fullIncr. No row changes baseByUs.
TEST(SnapDiffChoice, FileAccessProtocolStep) {
    struct Case {
        int protocol;
        snapDiffFlags in, out;
        int report;
    } cases[] = {
        {1, {1, 0, 1, 1}, {1, 0, 1, 0}, 0}, // offered: down-level cleared only
        {0, {1, 1, 1, 0}, {1, 0, 0, 1}, 1}, // was unicode: now down-level, reported
        {0, {0, 0, 0, 1}, {0, 0, 0, 1}, 1}, // still down-level: reported again
        {0, {0, 0, 1, 0}, {0, 0, 1, 0}, 0}, // never had it: nothing changes
    };
    for (const Case &c : cases) {
        // The function changes the flags in place, so it works on a copy and the row stays as
        // written.
        snapDiffFlags f = c.in;
        EXPECT_EQ(c.report, snapDiffApplyProtocol(c.protocol, &f));
        EXPECT_EQ(c.out.unicode, f.unicode);
        EXPECT_EQ(c.out.fullIncr, f.fullIncr);
        EXPECT_EQ(c.out.downLevel, f.downLevel);
        EXPECT_EQ(c.out.baseByUs, f.baseByUs);
    }
}

// A full incremental becomes due when the protocol is offered and the stored base lacks the
// unicode flag. The choice value then decides what happens: 0 and 1 run the difference and report
// it, 3 runs it with the later message, and 4 makes a new base instead. Making a base of either
// kind meets the need, so no message is given. A choice of 2 makes a new base whether or not
// anything is due, and leaves a fullIncr that was already set as it was.
TEST(SnapDiffChoice, ActionByBaseChoiceAndProtocol) {
    struct Case {
        int haveBase, createNewBase, protocol;
        snapDiffFlags in;
        unsigned char action;
        snapDiffFlags out;
        unsigned message;
    } cases[] = {
        // No base: a first base, the protocol taken up when offered.
        {0, 0, 1, {0, 0, 1, 1}, SNAPDIFF_CREATE_BASE, {0, 1, 0, 0}, 0},
        {0, 2, 0, {0, 0, 0, 0}, SNAPDIFF_CREATE_BASE, {0, 0, 0, 0}, 0},
        // A new base asked for.
        {1, 2, 1, {1, 0, 0, 0}, SNAPDIFF_CREATE_NEW_BASE, {1, 1, 0, 0}, 0},
        {1, 2, 1, {1, 1, 1, 0}, SNAPDIFF_CREATE_NEW_BASE, {1, 1, 1, 0}, 0},
        // The protocol met for the first time: a full incremental is due.
        {1, 0, 1, {1, 0, 0, 1}, SNAPDIFF_PERFORM, {1, 1, 1, 0}, SNAPDIFF_MSG_FULL_INCR},
        {1, 1, 1, {1, 0, 0, 0}, SNAPDIFF_PERFORM, {1, 1, 1, 0}, SNAPDIFF_MSG_FULL_INCR},
        {1, 3, 1, {1, 0, 0, 0}, SNAPDIFF_PERFORM, {1, 1, 1, 0}, SNAPDIFF_MSG_FULL_INCR_LATER},
        {1, 4, 1, {1, 0, 0, 0}, SNAPDIFF_CREATE_NEW_BASE, {1, 1, 0, 0}, 0},
        // Still due from an earlier run.
        {1, 0, 1, {1, 1, 1, 0}, SNAPDIFF_PERFORM, {1, 1, 1, 0}, SNAPDIFF_MSG_FULL_INCR},
        {1, 4, 0, {1, 0, 1, 0}, SNAPDIFF_CREATE_NEW_BASE, {1, 0, 0, 0}, 0},
        // Nothing due.
        {1, 0, 1, {1, 1, 0, 0}, SNAPDIFF_PERFORM, {1, 1, 0, 0}, 0},
        {1, 0, 0, {1, 0, 0, 1}, SNAPDIFF_PERFORM, {1, 0, 0, 1}, 0},
    };
    int row = 0;
    for (const Case &c : cases) {
        snapDiffFlags f = c.in;
        // Starts at a value no row expects, so a row with message 0 passes only if the function
        // writes the 0 itself.
        unsigned message = 99;
        EXPECT_EQ(c.action, snapDiffChooseAction(c.haveBase, c.createNewBase, c.protocol, &f,
                                                 &message))
            << "row " << row;
        EXPECT_EQ(c.message, message) << "row " << row;
        EXPECT_EQ(c.out.unicode, f.unicode) << "row " << row;
        EXPECT_EQ(c.out.fullIncr, f.fullIncr) << "row " << row;
        EXPECT_EQ(c.out.downLevel, f.downLevel) << "row " << row;
        ++row;
    }
}

// Neither argument decides alone. "hourly.0" gives 1 after a first argument of 0 but 0 after a 1,
// while "ZIM_base_1" gives 1 even after a 1.
TEST(SnapDiffChoice, BaseCreatedFlag) {
    EXPECT_EQ(1, snapDiffBaseCreated(0, "hourly.0"));
    EXPECT_EQ(0, snapDiffBaseCreated(1, "hourly.0"));
    EXPECT_EQ(1, snapDiffBaseCreated(1, "ZIM_base_1"));
}

// ---------------------------------------------------------------------------
// Whole runs

struct Filer {
    // The defaults describe a filer that passes the level check and offers the protocol, so a test
    // sets only the values it is about.
    uint32_t major = 8, minor = 1, micro = 0, protocol = 1;
    std::string snapshotName = "ZIM_snap_2";
    // Returned for the action after the connect; the connect itself is always answered with 0.
    int actionRc = 0;
    uint32_t normalIncr = 0;
    // Seen by the plug-in.
    std::string filer, user, password;
    // Holds the action types in the order they were asked for, the connect included, so a test can
    // also see that nothing followed it.
    std::vector<unsigned> actions;
    std::vector<uint8_t> diffInput;
};

void answerAs(Filer *f) {
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = [f](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "action")
            return SNAPPI_DEFAULT;
        auto *a = reinterpret_cast<snapPluginCall *>(in);
        auto *request = static_cast<uint8_t *>(a->data);
        auto *result = static_cast<uint8_t *>(a->data2);
        // The request and result records carry 32-bit handles instead of pointers, so each nested
        // record has to be resolved before it can be read or written.
        auto *actionIn = static_cast<uint8_t *>(piRecResolve(piRecGet32(request, SNAPACT_REQ_INPUT)));
        auto *actionOut = static_cast<uint8_t *>(piRecResolve(piRecGet32(result, SNAPACT_RES_OUTPUT)));
        unsigned type = piRecGet32(request, SNAPACT_REQ_TYPE);
        f->actions.push_back(type);
        // A handle that resolves to null reads as an empty string, so a missing text shows up as a
        // failed comparison in the test and not as a crash here.
        auto text = [](uint32_t handle) {
            const char *t = static_cast<const char *>(piRecResolve(handle));
            return std::string(t != nullptr ? t : "");
        };
        if (type == SNAPDIFF_CONNECT) {
            f->filer = text(piRecGet32(actionIn, 0));
            f->user = text(piRecGet32(actionIn, 4));
            f->password = text(piRecGet32(actionIn, 8));
            // This is the filer handle. The driver has to hand it back in the input record of the
            // next action, where the first-base test looks for it at SDIN_HANDLE.
            piRecPut16(actionOut, 0, 0x33);
            piRecPut32(actionOut, 4, f->major);
            piRecPut32(actionOut, 8, f->minor);
            piRecPut32(actionOut, 12, f->micro);
            piRecPut32(actionOut, 24, f->protocol);
            return 0;
        }
        // Copied because the tests look at the input only after the driver's call has returned. A
        // later action replaces the copy, and the connect never reaches this line.
        f->diffInput.assign(actionIn, actionIn + SNAPACT_IN_015);
        char *name = static_cast<char *>(piRecResolve(piRecGet32(actionOut, SDOUT_NAME)));
        if (name != nullptr)
            strcpy(name, f->snapshotName.c_str());
        // The time goes out as two 32-bit halves, the low one first: 0x12345678 and 0x9 make
        // 0x912345678.
        piRecPut32(actionOut, SDOUT_TIME, 0x12345678);
        piRecPut32(actionOut, SDOUT_TIME + 4, 0x9);
        piRecPut32(actionOut, SDOUT_NORMAL_INCR, f->normalIncr);
        // The name and time are filled in even when this is a failure code, so a failing run also
        // shows that the driver does not take them over.
        return f->actionRc;
    };
}

// A driver with the control record of the filer volume "vol1".
struct SnapDiffRun {
    ZolPISnapshot snap;
    snapDiffRequest r{};
    SnapDiffRun() {
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        EXPECT_EQ(0, snap.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                    nullptr, nullptr));
        zimSnapVolumeList_t v{};
        v.srcVolume = const_cast<char *>("vol1");
        zimSnapshotOptions_t o{};
        unsigned handle = 0;
        EXPECT_EQ(0, snap.initializeSnapshot(&v, &o, &handle));
        r.fsName = "/nas/fs1";
        r.filer = "filer1";
        r.filerVolume = "vol1";
        r.userId = "admin";
        r.password = "s3cret";
        // A value the tests can recognise: a run that makes a base turns it into 0, while a
        // difference leaves it at 44.
        r.backType = 44;
    }
};

TEST(SnapDiffRun, AFilerBelowTheLevelFailsTheRequest) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    Filer filer;
    filer.major = 7;
    filer.minor = 2;
    // A micro level above zero does not help: 7.2.5 is still below 7.3.
    filer.micro = 5;
    answerAs(&filer);
    SnapDiffRun run;
    EXPECT_EQ(-1, baPerformSnapDiff(&run.snap, &run.r));
    EXPECT_EQ(1, run.r.snapFailFatal);
    ASSERT_EQ(1u, run.r.messageCount);
    EXPECT_EQ(SNAPDIFF_MSG_SOFTWARE_LEVEL, run.r.messages[0]);
    EXPECT_STREQ("SnapDiff_Not_Supported_For_Filer_Version", run.r.errMsgId);
    // The level is known only from the connect reply, so the connect is the one action seen; the
    // refusal comes before any snapshot is asked for.
    EXPECT_EQ(std::vector<unsigned>{SNAPDIFF_CONNECT}, filer.actions);
    // The connect record reached the plug-in through handles.
    EXPECT_EQ("filer1", filer.filer);
    EXPECT_EQ("admin", filer.user);
    EXPECT_EQ("s3cret", filer.password);
    // A request already failed for good is not tried again.
    filer.actions.clear();
    // snapFailFatal, left at 1 by the first call, stops this one before it even connects.
    EXPECT_EQ(-1, baPerformSnapDiff(&run.snap, &run.r));
    EXPECT_TRUE(filer.actions.empty());
    // The driver's lock was given back on the way out.
    std::thread other([&] { EXPECT_EQ(0, run.snap.lock()); run.snap.unlock(); });
    // The lock is taken on a second thread because that shows the calling thread no longer holds
    // it after either failed call. The join keeps run alive until that thread is done with it.
    other.join();
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

TEST(SnapDiffRun, WithoutABaseAFirstBaseIsMadeAndTheRequestRunsAsAnIncremental) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    filer.snapshotName = "ZIM_base_1";
    answerAs(&filer);
    SnapDiffRun run;
    LinkedList_t *volumes = new_LinkedList(baSnapVolEntryDestructor, 0);
    // Upper case on purpose: the request names the volume "vol1", and the entry must still be
    // found and filled in.
    volumes->InsertAtBottom(volumes, baNewSnapVolEntry("VOL1"));
    run.r.volumeList = volumes;
    fileSpec_t *spec = fmNewFileSpec("/nas/fs1", "/dir", "/file");
    run.r.fileSpec = spec;
    ASSERT_EQ(0, baPerformSnapDiff(&run.snap, &run.r));
    // The request reads through the snapshot.
    auto *entry = static_cast<snapVolEntry_t *>(volumes->head->data);
    EXPECT_EQ(11, entry->volKind);
    // The path is built from the file space name, "/.snapshot/" and the name the plug-in returned.
    EXPECT_STREQ("/nas/fs1/.snapshot/ZIM_base_1", entry->snapVolName);
    EXPECT_STREQ("ZIM_base_1", entry->snapName);
    EXPECT_EQ(run.r.snapHandle, fmGetSnapHandle(spec));
    EXPECT_STREQ("/nas/fs1/.snapshot/ZIM_base_1", fmGetVolNameAlias(spec));
    // The spec and the list stay the caller's after the run. They are freed only here because
    // entry points into the list and the checks above read both.
    fmDeleteFileSpec(spec);
    delete_LinkedList(volumes);
    EXPECT_EQ((std::vector<unsigned>{SNAPDIFF_CONNECT, SNAPDIFF_CREATE_BASE}), filer.actions);
    EXPECT_EQ(SNAPDIFF_CREATE_BASE, run.r.action);
    EXPECT_EQ(0, run.r.backType);
    EXPECT_STREQ("ZIM_base_1", run.r.baseName);
    EXPECT_EQ(0x912345678ull, run.r.baseTime);
    EXPECT_STREQ("/nas/fs1/.snapshot/ZIM_base_1", run.r.snapPath);
    int byUs, unicode, fullIncr, downLevel;
    // The request started with no bits set. The base was made by this run and the filer offers the
    // protocol, which gives byUs and unicode; a fresh base leaves no full incremental due.
    psGetFsInfoBitValues(run.r.fsInfoBits, &byUs, &unicode, &fullIncr, &downLevel);
    EXPECT_EQ(1, byUs);
    EXPECT_EQ(1, unicode);
    EXPECT_EQ(0, fullIncr);
    EXPECT_EQ(0, downLevel);
    // Action 0 gets the filer handle, the volume and the base flag only.
    ASSERT_EQ(SNAPACT_IN_015, filer.diffInput.size());
    EXPECT_EQ(0x33, piRecGet16(filer.diffInput.data(), SDIN_HANDLE));
    EXPECT_EQ(0u, piRecGet32(filer.diffInput.data(), SDIN_MOUNT_POINT));
    // Stays 0 although the filer offers the protocol, whereas the runs that already have a base
    // send 1 here.
    EXPECT_EQ(0u, piRecGet32(filer.diffInput.data(), SDIN_PROTOCOL));
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

TEST(SnapDiffRun, ANewBaseOrADifferenceAgainstTheBase) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    // The middle row stores a base without the unicode flag, so the offered protocol makes a full
    // incremental due. The outer rows have the flag already and differ only in the choice value, 2
    // asking for a new base and 0 for the difference.
    struct Case {
        int createNewBase;
        uint32_t bits;      // flags stored with the base
        unsigned char action;
        int backType;
        unsigned message;   // 0 none
    } cases[] = {
        {2, 0x1 | 0x2, SNAPDIFF_CREATE_NEW_BASE, 0, 0},
        {0, 0x1, SNAPDIFF_PERFORM, 44, SNAPDIFF_MSG_FULL_INCR}, // the protocol for the first time
        {0, 0x1 | 0x2, SNAPDIFF_PERFORM, 44, 0},
    };
    for (const Case &c : cases) {
        // Each round has its own filer, and its hook replaces the one from the round before. It is
        // declared ahead of run, so it is destroyed after the driver that calls into it.
        Filer filer;
        answerAs(&filer);
        std::vector<std::pair<unsigned, std::string>> activity;
        SnapDiffRun run;
        // A name in this field makes it a run with a base; the first-base test leaves it empty.
        strcpy(run.r.baseName, "ZIM_snap_1");
        // The two halves differ, 5 above and 1 below, so swapping them in the input record would
        // be noticed.
        run.r.baseTime = 0x500000001ull;
        run.r.fsInfoBits = c.bits;
        run.r.createNewBase = c.createNewBase;
        run.r.stagingDir = "/tmp/zim-stage";
        run.r.logEventData = &activity;
        // The function captures nothing and reaches the vector only through logEventData, so the
        // cast must name exactly the type stored there.
        run.r.logEvent = [](void *data, unsigned number, const char *text) {
            static_cast<std::vector<std::pair<unsigned, std::string>> *>(data)->emplace_back(
                number, text);
        };
        ASSERT_EQ(0, baPerformSnapDiff(&run.snap, &run.r)) << c.createNewBase;
        EXPECT_EQ(c.action, run.r.action);
        EXPECT_EQ(c.backType, run.r.backType);
        if (c.message != 0) {
            ASSERT_EQ(1u, activity.size());
            EXPECT_EQ(c.message, activity[0].first);
            // The text carries the level from the connect reply, joined as major.minor.micro.
            EXPECT_NE(std::string::npos, activity[0].second.find("8.1.0"));
            EXPECT_NE(std::string::npos, activity[0].second.find("filer1"));
        } else {
            EXPECT_TRUE(activity.empty());
        }
        const uint8_t *in = filer.diffInput.data();
        // The hook fills this only for an action after the connect, so the check also keeps the
        // reads below off an empty buffer.
        ASSERT_EQ(SNAPACT_IN_015, filer.diffInput.size());
        EXPECT_EQ(1u, piRecGet32(in, SDIN_BASE_TIME));
        EXPECT_EQ(5u, piRecGet32(in, SDIN_BASE_TIME + 4));
        // Set for a new base as well as for a plain difference.
        EXPECT_EQ(1u, piRecGet32(in, SDIN_CREATE_DIFF));
        EXPECT_EQ(1u, piRecGet32(in, SDIN_KEEP_OPEN));
        EXPECT_EQ(1u, piRecGet32(in, SDIN_PROTOCOL));
        EXPECT_EQ(0u, piRecGet32(in, SDIN_FILTER_ASCII));
        EXPECT_EQ(0u, piRecGet32(in, SDIN_GEN_LIST));
        // All three rows move the base on from ZIM_snap_1, not only the one that asked for a new
        // base.
        EXPECT_STREQ("ZIM_snap_2", run.r.baseName);
        int byUs, unicode, fullIncr, downLevel;
        psGetFsInfoBitValues(run.r.fsInfoBits, &byUs, &unicode, &fullIncr, &downLevel);
        // Only the middle row ends with the flag set: running the difference reports the full
        // incremental but does not clear it.
        EXPECT_EQ(c.message == SNAPDIFF_MSG_FULL_INCR ? 1 : 0, fullIncr);
        EXPECT_EQ(1, unicode);
    }
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

// The list names only "vol2" while the request is for "vol1". The run ends with 109 and the entry
// gets no snapshot path.
TEST(SnapDiffRun, AVolumeListWithoutTheFilerVolumeIsRefused) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    answerAs(&filer);
    SnapDiffRun run;
    LinkedList_t *volumes = new_LinkedList(baSnapVolEntryDestructor, 0);
    volumes->InsertAtBottom(volumes, baNewSnapVolEntry("vol2"));
    run.r.volumeList = volumes;
    EXPECT_EQ(109, baPerformSnapDiff(&run.snap, &run.r));
    EXPECT_EQ(nullptr, static_cast<snapVolEntry_t *>(volumes->head->data)->snapVolName);
    delete_LinkedList(volumes);
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

TEST(SnapDiffRun, AFailedDifferenceStillRunsThePostCommandsAndGivesItsCode) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Filer filer;
    filer.actionRc = 21;
    answerAs(&filer);
    SnapDiffRun run;
    strcpy(run.r.baseName, "ZIM_snap_1");
    // The caller gets 671 and not the plug-in's own 21. The connect succeeded, so the code comes
    // from the difference itself.
    EXPECT_EQ(671, baPerformSnapDiff(&run.snap, &run.r));
    EXPECT_EQ(1u, plugin()->callsOf("postStart").size());
    EXPECT_EQ(44, run.r.backType);
    EXPECT_STREQ("ZIM_snap_1", run.r.baseName); // the old base stays
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

// A snapshot name that is not one plain path component would point the
// request outside the file space's snapshot directory: refused.
TEST(SnapDiffRun, ASnapshotNameThatIsNotOnePlainComponentFailsTheRun) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    // The names cover different forms: a separator together with dots, a separator alone, and dots
    // alone. Looking only for ".." would let "a/b" through, and looking only for a slash would let
    // ".." through.
    for (const char *name : {"../escape", "a/b", ".."}) {
        Filer filer;
        filer.snapshotName = name;
        answerAs(&filer);
        SnapDiffRun run;
        strcpy(run.r.baseName, "ZIM_snap_1");
        // The plug-in reports success here, since actionRc is 0, so the refusal comes from the
        // driver's own look at the name.
        EXPECT_EQ(-1, baPerformSnapDiff(&run.snap, &run.r)) << name;
        EXPECT_STREQ("", run.r.snapPath) << name;
        EXPECT_STREQ("ZIM_snap_1", run.r.baseName) << name;
    }
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

// Every entry of a change database goes to the entry processing, in key
// order; its failure ends the walk.
TEST(SnapDiffWalk, EntriesGoToTheEntryProcessing) {
    // mkdtemp writes the final name into this array, so it has to be writable.
    char dir[] = "/tmp/vudsdiffXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // Removes the directory even when an ASSERT leaves the test early. It is declared before the
    // database, so it runs after the database has been destroyed.
    struct Remove {
        const char *dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove{dir};
    SnapdiffDB db(1024, SNAPDIFF_RECORD_LEN);
    ASSERT_EQ(0, db.SnapdiffDBInit("vol1", "base", "diff", "/nas/fs1", 256, dir, 0));
    char a[] = "/nas/fs1/a", b[] = "/nas/fs1/b";
    // "b" goes in before "a", so the order of insertion is not the key order.
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(b, snapModify, SNAPDIFF_OBJ_FILE, 1, '/', 0, 1, 0));
    ASSERT_EQ(0, db.SnapdiffDBAddEntry(a, snapCreate, SNAPDIFF_OBJ_FILE, 1, '/', 0, 1, 0));
    // Without a request the entry processing fails on an entry and its 109 becomes the walk's
    // result. A missing database gives the same code.
    EXPECT_EQ(109, baWalkSnapDiffDb(&db, nullptr));
    EXPECT_EQ(109, baWalkSnapDiffDb(nullptr, nullptr));
    // With all its arguments null the callback returns 0, unlike the two walks above.
    EXPECT_EQ(0, baSnapDiffCallBack(nullptr, nullptr, nullptr));
    db.SnapdiffDBClose(1);
}

} // namespace
