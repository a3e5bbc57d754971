// The image backup (imgSelective) and the image object's server file-space
// table, against the recording plug-in and the storage-server test peer:
// the send record byte by byte, the reports by the plug-in's answer, a
// refused volume, the options an INCLUDE.IMAGE statement changes, the wait
// after a deduplicated backup, and the table loaded from the server.
#include "taskstatus/image_driver.h"

#include <gtest/gtest.h>

#include <memory>

#include "backup/txn_block.h"
#include "emulation/plugins/image/image_script.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "options/option_table.h"
#include "taskstatus/tests/driver_test_support.h"
#include "transforms/dedup.h"

using namespace drivertest;
using namespace imgrec;

namespace {

// The volume of the backups: the tree the isolated child mounts.
const char *kVolume = "/opt/velmar";

// Record of the calls the plug-in has received. It gathers across backups, so the tests reset it
// just before the run they want to count.
plugrec::Control *image() {
    return recorder("libPiImage.so", "vudImagePluginControl");
}

// Hands the plug-in the messages and codes it plays during a send, and returns the script through
// which the tests read the callback's answers. RTLD_NOLOAD finds the library only if it is already
// in the process, so the result is null when nothing has loaded it yet.
imgscript::Script *script(const imgscript::Script &s) {
    void *handle = dlopen((kPluginDir + "/libPiImage.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<imgscript::ScriptSendEntry>(
        dlsym(handle, "vudImagePluginScriptSend"));
    // Gives back only the reference taken by the dlopen above. The library was resident before
    // that, so entry stays callable.
    dlclose(handle);
    return entry ? entry(&s) : nullptr;
}

// The backup callback's calls with what the block held at each.
struct BackupCall {
    int code;
    int32_t rc;
    uint64_t bytesCompressed;
    uint32_t flags;
};

// Callback data of the backup tests. With answerCode at -1 the answer goes to each call; otherwise
// it goes to that one code and the rest get 140. An answer of 101 with code 67, for example, lets
// 68 and 64 go on and stops at the timer report.
struct Recorder {
    std::vector<BackupCall> calls;
    int answer = 140;
    int answerCode = -1;
    bool clearOnSent = false; // the callback of code 69 empties the counters
    static int callback(int code, void *block, void *user) {
        auto *self = static_cast<Recorder *>(user);
        auto *txn = static_cast<TxnBlock *>(block);
        // The block is read as a TxnBlock for these codes only. A 67 is recorded with zeros, so
        // its entry says nothing about the counters.
        bool isBlock = code == 64 || code == 65 || code == 66 || code == 68 || code == 69 ||
                       code == 70;
        if (isBlock && txn) {
            self->calls.push_back({code, txn->txnRc, txn->bytesCompressed, txn->txnFlags});
            // Cleared after the entry is stored, so the entry of 69 keeps the count from before.
            if (code == 69 && self->clearOnSent)
                txn->bytesCompressed = 0;
        } else {
            self->calls.push_back({code, 0, 0, 0});
        }
        return self->answerCode < 0 || self->answerCode == code ? self->answer : 140;
    }
    std::vector<int> codes() const {
        std::vector<int> c;
        for (auto &x : calls)
            c.push_back(x.code);
        return c;
    }
};

// make() registers the addresses of txn and calls. Both are members, so assigning a new value to
// them resets a run without registering again.
class ImageBackup : public fstest::FsPeer {
protected:
    // In the isolated child: an image object over the peer's session with
    // a volume, callbacks and a transaction block.
    bool make(int flag = 0, const char *volume = kVolume) {
        fstest::giveFunctions(session, {10, 19, 23, 37});
        session->sessSetString(8, "root");
        session->sessSetPassword("Img-Pw7");
        int rc = -1;
        obj = new_ImageObject(session, &rc, flag, nullptr, 0);
        EXPECT_NE(nullptr, obj) << rc;
        if (obj == nullptr)
            return false;
        obj->volumeSpec = fmNewFileSpec(volume, "", "");
        imgSetCallback(obj, Recorder::callback, &txn);
        imgSetCBData(obj, &calls);
        return true;
    }
    // A test that deletes its object itself must set obj to null, or it would be deleted a second
    // time here. The spec is freed first because it is reached through the object.
    void TearDown() override {
        if (obj) {
            fmDeleteFileSpec(obj->volumeSpec);
            delete_ImageObject(obj);
        }
        imgSetDelayForTesting(nullptr);
        fstest::FsPeer::TearDown();
    }
    imageObject_t *obj = nullptr;
    TxnBlock txn{};
    Recorder calls;
};

// Sizes, counts and waits get values that differ from one another, so a field stored at a
// neighbour's offset fails its check.
TEST_F(ImageBackup, SendRecordByItsOffsets) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = image();
    ASSERT_NE(nullptr, c);
    opts->snapshotcachesize = 40;
    snprintf(opts->snapshotcachelocation, sizeof opts->snapshotcachelocation, "/var/snap cache");
    snprintf(opts->presnapshotcmd, sizeof opts->presnapshotcmd, "/usr/local/bin/quiesce db1");
    snprintf(opts->postsnapshotcmd, sizeof opts->postsnapshotcmd, "/usr/local/bin/resume db1");
    opts->postSnapCleared = 1;
    opts->snapshotfsidleretries = 7;
    opts->snapshotfsidlewait = 9;
    opts->fsIdleWaitMin = 3;
    opts->fsIdleWaitMinSet = 1;
    opts->imagegapsize = 65536;
    opts->imageGapSizeSet = 1;
    TEST_REMOUNTATTEMPTS.set = 1;
    TEST_REMOUNTATTEMPTS.number = 4;
    TEST_IMGREADSIZE.set = 1;
    TEST_IMGREADSIZE.number = 1024;
    ASSERT_TRUE(make());
    snprintf(obj->fromNode, sizeof obj->fromNode, "SOURCE1");
    // Lives on the stack while obj points at it, so it must stay in scope until imgSelective has
    // returned.
    imgBackupEntry_t entry{31, 5, "weekly image of the data volume"};
    obj->backupEntry = &entry;
    obj->sendOption = 0x0A0B;
    piRecPut32(obj->backupOptions, BO_SNAP_WORD, 0x55);
    obj->volumeSpec->engineWord1 = 0x1234;
    obj->volumeSpec->engineWord2 = 0x5678;
    int cbData = 0;
    // The data is an int here, which Recorder::callback would read as a Recorder, so the backup
    // callback is taken away in the next step. The backup has to succeed without one.
    imgSetCBData(obj, &cbData);
    obj->backupCallback = nullptr;
    // Drops what was recorded while the object was made; the order check at the end then sees the
    // calls of imgSelective alone.
    c->reset();

    ASSERT_EQ(0, imgSelective(obj));
    // The test options are not part of the fixture, so they are switched off by hand once the
    // record is built.
    TEST_REMOUNTATTEMPTS.set = 0;
    TEST_IMGREADSIZE.set = 0;
    // The volume's file space was registered with the server on the way.
    ASSERT_TRUE(store->find("NODE1", kVolume).has_value());
    EXPECT_EQ(store->find("NODE1", kVolume)->id, obj->volumeSpec->fsID);

    ASSERT_EQ(1u, c->callsOf("send").size());
    auto r = c->callsOf("send")[0].in;
    ASSERT_EQ(SEND_IN_SIZE, r.size());
    EXPECT_EQ(5, u16(r, 0));
    EXPECT_EQ(0x1A6Eu, u32(r, 4));
    EXPECT_EQ(0u, u32(r, 8));
    EXPECT_EQ(0x0A0Bu, u32(r, 12));
    EXPECT_EQ(0u, u32(r, 16));
    EXPECT_EQ(0x55u, u32(r, 20));
    EXPECT_EQ(0, r[24]); // not a raw volume
    EXPECT_EQ(1, r[25]); // thread signals on
    EXPECT_EQ(0, r[26]);
    EXPECT_EQ(1, r[27]); // bad sectors filled
    // The option counts in kilobytes: 1024 becomes 1024 * 1024 = 1048576 bytes in the record.
    EXPECT_EQ(1024u * 1024, u32(r, 28));
    EXPECT_NE(0u, u32(r, 32));
    EXPECT_EQ(obj->selfHandle, u32(r, 36));
    EXPECT_EQ(kVolume, text(r, 40, 1025));
    EXPECT_EQ("", text(r, 1065, 1025));
    EXPECT_EQ("", text(r, 2090, 1025));
    EXPECT_EQ("weekly image of the data volume", text(r, 3115, 256));
    EXPECT_EQ("SOURCE1", text(r, 3371, 65));
    EXPECT_EQ(kVolume, text(r, 3436, 1025));
    EXPECT_EQ("", text(r, 4461, 1025));
    EXPECT_EQ(0x1234u, u32(r, 5488));
    EXPECT_EQ(0x5678u, u32(r, 5492));
    // The gap size is 64 bits wide in two words, the high one first, so 65536 shows as 0 here and
    // as 65536 in the next word.
    EXPECT_EQ(0u, u32(r, 5496));
    EXPECT_EQ(65536u, u32(r, 5500));
    EXPECT_EQ(40u, u32(r, 5504));
    EXPECT_EQ(7u, u32(r, 5508));
    EXPECT_EQ(9u, u32(r, 5512));
    EXPECT_EQ(3u, u32(r, 5516));
    EXPECT_EQ(1, r[5520]);
    EXPECT_EQ(0, r[5521]);
    EXPECT_EQ(1, r[5522]); // the server blocked the post-snapshot command
    EXPECT_EQ(0, r[5523]); // no snapshot: a static image
    EXPECT_EQ(1, r[5524]);
    // Follows a process-wide switch, so the expected byte is taken from it and not fixed.
    EXPECT_EQ(bGDisableDeduplication ? 1 : 0, r[5525]);
    EXPECT_EQ(4u, u32(r, 5528));
    EXPECT_EQ(0u, u32(r, 5532));
    EXPECT_EQ("/usr/local/bin/quiesce db1", text(r, 5536, 1280));
    EXPECT_EQ("/usr/local/bin/resume db1", text(r, 6816, 1280));
    EXPECT_EQ("/var/snap cache", text(r, 8096, 1024));
    EXPECT_EQ("", text(r, 9120, 1025));
    // Pairs of offset and length. {5488, 32} covers the eight words from 5488 to 5516 checked
    // above, and text fields count with their full width, not with the length of their text.
    onlyFields(r, {{0, 2},       {4, 24},      {24, 4},      {28, 12},     {40, 1025},
                   {3115, 256},  {3371, 65},   {3436, 1025}, {5488, 32},   {5520, 6},
                   {5528, 8},    {5536, 1280}, {6816, 1280}, {8096, 1024}, {9120, 1025}});
    // Open, send and close, in that order.
    std::vector<std::string> order;
    for (const auto &call : c->calls)
        order.push_back(call.entry);
    EXPECT_EQ((std::vector<std::string>{"open", "send", "close"}), order);
}

TEST_F(ImageBackup, ReportsByThePluginsAnswer) {
    RUN_WITH_PLUGINS();
    // codes leaves out the 67 that the script's timer message adds in each case. A 69 and a 65
    // follow a sent image only, a 66 the plain failure. The codes that set the retry flag end
    // without a 66, and 143 gives neither flag nor 66.
    struct Case {
        const char *name;
        int sendRc;
        std::vector<int> codes;
        bool retryFlag;
        int failedRc; // txnRc at code 66
    } cases[] = {
        {"sent", 0, {68, 64, 64, 69, 65}, false, 0},
        {"server out of space", 41, {68, 64, 64}, true, 0},
        {"session lost 254", 254, {68, 64, 64}, true, 0},
        {"session lost 255", 255, {68, 64, 64}, true, 0},
        {"257", 257, {68, 64, 64}, true, 0},
        {"972", 972, {68, 64, 64}, true, 0},
        {"973", 973, {68, 64, 64}, true, 0},
        {"retry over LAN-free", 143, {68, 64, 64}, false, 0},
        {"failed", 12, {68, 64, 64, 66}, false, 12},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(make());
        image()->reset();
        imgscript::Script s;
        // Two messages are played before the send returns, so two answers are expected below. The
        // 3000 of the second one is the compressed byte count looked for in the last report.
        s.messages = {{8, 0, 4096}, {5, 100, 3000, 4000}};
        s.sendRc = k.sendRc;
        imgscript::Script *answers = script(s);
        ASSERT_NE(nullptr, answers);

        // The plug-in's code comes back unchanged, also where the callback hears of no failure.
        EXPECT_EQ(k.sendRc, imgSelective(obj));
        // Message 5 went to the timer report and the counters.
        std::vector<int> expected = k.codes;
        // Position 3 lies behind 68, 64 and 64, so the sent case becomes 68, 64, 64, 67, 69, 65
        // and the failed one ends with 67, 66.
        expected.insert(expected.begin() + 3, 67);
        EXPECT_EQ(expected, calls.codes());
        EXPECT_EQ((std::vector<uint32_t>{0, 0}), answers->answers);
        EXPECT_EQ(k.retryFlag, (txn.txnFlags & TXN_FLAG_RETRY_OTHER) != 0);
        if (k.failedRc != 0) {
            EXPECT_EQ(k.failedRc, calls.calls.back().rc);
        }
        if (k.sendRc == 0) {
            EXPECT_EQ(3000u, calls.calls.back().bytesCompressed);
        }
        EXPECT_EQ(1u, image()->callsOf("close").size());
        // The next case makes its own object, so this one goes now and obj is cleared. A fresh txn
        // keeps the retry flag of one case from showing in the next.
        fmDeleteFileSpec(obj->volumeSpec);
        delete_ImageObject(obj);
        obj = nullptr;
        txn = TxnBlock{};
        calls = Recorder{};
    }
}

// The callback empties bytesCompressed at 69, yet 65 has to report 777 again, so the backup must
// hold the count over that call and put it back.
TEST_F(ImageBackup, CountersSurviveTheSentReportAndAnAbortFails) {
    RUN_WITH_PLUGINS();
    ASSERT_TRUE(make());
    imgscript::Script s;
    s.messages = {{5, 10, 777, 0}};
    script(s);
    calls.clearOnSent = true;
    ASSERT_EQ(0, imgSelective(obj));
    ASSERT_EQ(65, calls.calls.back().code);
    EXPECT_EQ(777u, calls.calls.back().bytesCompressed);

    // A callback that stops at the timer report makes the plug-in abort;
    // its code is reported as a failure.
    calls = Recorder{};
    txn = TxnBlock{};
    // The 101 is given at 67 only. The earlier reports still get 140, so the backup reaches the
    // send.
    calls.answer = 101;
    calls.answerCode = 67;
    // What the send returns once a message was answered with 1. The script still holds the single
    // message of the first half, so one answer is expected.
    s.abortRc = 4167;
    imgscript::Script *answers = script(s);
    EXPECT_EQ(4167, imgSelective(obj));
    EXPECT_EQ((std::vector<uint32_t>{1}), answers->answers);
    EXPECT_EQ(66, calls.calls.back().code);
    EXPECT_EQ(4167, calls.calls.back().rc);
}

// The volume is checked between the open and the send. A refusal therefore still has to close the
// plug-in, and it must come before the file space is registered, or the server would keep an entry
// for a volume without an image.
TEST_F(ImageBackup, RefusedVolumeIsReportedAfterTheOpenAndNotSent) {
    RUN_WITH_PLUGINS();
    // A directory that is no mount point cannot be imaged.
    ASSERT_TRUE(make(0, "/opt/velmar/zim"));
    plugrec::Control *c = image();
    c->reset();
    EXPECT_EQ(124, imgSelective(obj));
    EXPECT_EQ((std::vector<int>{68, 64, 66}), calls.codes());
    EXPECT_EQ(124, calls.calls.back().rc);
    EXPECT_EQ(1u, c->callsOf("open").size());
    EXPECT_TRUE(c->callsOf("send").empty());
    EXPECT_EQ(1u, c->callsOf("close").size());
    EXPECT_FALSE(store->find("NODE1", "/opt/velmar/zim").has_value());

    // An open the plug-in refuses is reported with its code.
    calls = Recorder{};
    c->reset();
    c->hook = [](const std::string &entry, uint8_t *, uint8_t *, void *) {
        return entry == "open" ? 4004 : 0;
    };
    EXPECT_EQ(4004, imgSelective(obj));
    EXPECT_EQ((std::vector<int>{68, 64, 66}), calls.codes());
    // The open failed, so there is nothing to close.
    EXPECT_TRUE(c->callsOf("close").empty());
}

TEST_F(ImageBackup, IncludeImageStatementChangesTheOptionsTheCommandLineLeft) {
    RUN_WITH_PLUGINS();
    char keyword[] = "INCLUDE.IMAGE";
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    ASSERT_EQ(0, opts->optValidateOption(
                     "/opt/velmar imagegapsize=128k snapshotcachesize=25 "
                     "presnapshotcmd=\"/bin/true\"",
                     keyword, 0, 1, OPT_SRC_FILE));
    // gap is what the send record should hold. The option starts at 4096 in each round; the
    // statement's 128k is 131072 and replaces it unless the option came from the command line.
    struct Case {
        const char *name;
        bool gapOnCommandLine;
        uint64_t gap;
        int dynamicWord;
        uint8_t isStatic;
    } cases[] = {
        {"statement wins", false, 128 * 1024, 0, 1},
        {"command line wins", true, 4096, 0, 1},
        {"dynamic image", false, 128 * 1024, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        opts->imagegapsize = 4096;
        opts->imageGapSizeSet = 1;
        // The source decides, not the value: marked OPT_SRC_APPL the 4096 stays, marked
        // OPT_SRC_FILE it gives way to the statement although the option is set.
        opts->sourceTable[OPT_ID_IMAGEGAPSIZE] = k.gapOnCommandLine ? OPT_SRC_APPL : OPT_SRC_FILE;
        ASSERT_TRUE(make());
        piRecPut32(obj->backupOptions, BO_DYNAMIC, k.dynamicWord);
        image()->reset();
        ASSERT_EQ(0, imgSelective(obj));
        auto r = image()->callsOf("send")[0].in;
        // Joined from two words, the high one first: 128k is 0 and 0x20000.
        EXPECT_EQ(k.gap, (uint64_t(u32(r, SEND_GAP_SIZE)) << 32) | u32(r, SEND_GAP_SIZE + 4));
        // The source is judged for each option by itself. Cache size and pre-snapshot command come
        // from the statement even in the round where the gap size does not.
        EXPECT_EQ(25u, u32(r, SEND_CACHE_SIZE));
        EXPECT_EQ("/bin/true", text(r, SEND_PRE_CMD, 1280));
        EXPECT_EQ(uint32_t(k.dynamicWord), u32(r, SEND_DYNAMIC));
        EXPECT_EQ(k.isStatic, r[SEND_STATIC]);
        fmDeleteFileSpec(obj->volumeSpec);
        delete_ImageObject(obj);
        obj = nullptr;
    }
}

// A provider setting alone does not make the backup fail: each of the four falls back to provider
// 0 and a static image.
TEST_F(ImageBackup, SnapshotWithoutAProviderGivesAStaticImage) {
    RUN_WITH_PLUGINS();
    // The plug-in directory holds no snapshot plug-in.
    for (int32_t setting : {1, 2, 3, 4}) {
        SCOPED_TRACE(setting);
        opts->snapshotproviderimage = setting;
        ASSERT_TRUE(make());
        image()->reset();
        ASSERT_EQ(0, imgSelective(obj));
        auto r = image()->callsOf("send")[0].in;
        EXPECT_EQ(0, r[SEND_PROVIDER]);
        EXPECT_EQ(1, r[SEND_STATIC]);
        fmDeleteFileSpec(obj->volumeSpec);
        delete_ImageObject(obj);
        obj = nullptr;
    }
    // An existing snapshot named for VSS is used as it is.
    opts->snapshotproviderimage = 2;
    ASSERT_TRUE(make());
    piRecPutText(obj->backupOptions, BO_SNAP_NAME, 1025, "snap-0412");
    image()->reset();
    ASSERT_EQ(0, imgSelective(obj));
    auto r = image()->callsOf("send")[0].in;
    // Setting 2 gave provider 0 in the loop; with a snapshot name it gives 13, and no snapshot
    // plug-in is needed for it. The image still counts as static.
    EXPECT_EQ(13, r[SEND_PROVIDER]);
    EXPECT_EQ(1, r[SEND_STATIC]);
    EXPECT_EQ("snap-0412", text(r, SEND_SNAP_NAME, 1025));
}

TEST_F(ImageBackup, DeduplicatedBackupWaitsAfterClosing) {
    RUN_WITH_PLUGINS();
    // The hook captures nothing, so it leaves its results in statics. These keep their values,
    // hence the clear before use.
    static std::vector<int> waits;
    static size_t closesAtWait;
    waits.clear();
    imgSetDelayForTesting([](int ms) {
        waits.push_back(ms);
        closesAtWait = image()->callsOf("close").size();
    });
    ASSERT_TRUE(make());
    image()->reset();
    ASSERT_EQ(0, imgSelective(obj));
    EXPECT_TRUE(waits.empty());
    opts->deduplication = 1;
    ASSERT_EQ(0, imgSelective(obj));
    EXPECT_EQ((std::vector<int>{5000}), waits);
    // Closes count from the reset: one for the first backup, one for the second. A 1 here would
    // mean that the wait came before the second close.
    EXPECT_EQ(2u, closesAtWait);
}

// The server file-space table of the image object.
TEST_F(ImageBackup, ServerTableIsLoadedForTheNodeWhoseImagesAreUsed) {
    RUN_WITH_PLUGINS();
    vudpeer::PeerFileSpace own, other;
    own.name = "/data";
    other.name = "/srv";
    // The peer holds one file space for each of two nodes. Finding one and missing the other shows
    // whose table was loaded.
    const uint32_t ownId = store->add("NODE1", own);
    const uint32_t otherId = store->add("OTHER", other);
    ASSERT_TRUE(make());
    ASSERT_NE(nullptr, obj->serverFsTable);
    corrSTable_t *t = obj->serverFsTable;
    ASSERT_NE(nullptr, t->ctFindItem(t, 0, "/data"));
    EXPECT_EQ(ownId, t->ctFindItem(t, 0, "/data")->fsID);
    EXPECT_EQ(nullptr, t->ctFindItem(t, 0, "/srv"));
    delete_ImageObject(obj);
    obj = nullptr;

    // String 38 names the node whose table is loaded. The table is read while an object is made,
    // so it takes a new object to see the change.
    session->sessSetString(38, "OTHER");
    ASSERT_TRUE(make());
    t = obj->serverFsTable;
    ASSERT_NE(nullptr, t->ctFindItem(t, 0, "/srv"));
    EXPECT_EQ(otherId, t->ctFindItem(t, 0, "/srv")->fsID);
    fmDeleteFileSpec(obj->volumeSpec);
    delete_ImageObject(obj);
    obj = nullptr;
    session->sessSetString(38, "");

    // The flag asks for no table: nothing is asked of the server.
    const size_t sent = server.received().size();
    ASSERT_TRUE(make(1));
    EXPECT_EQ(nullptr, obj->serverFsTable);
    EXPECT_EQ(sent, server.received().size());
    fmDeleteFileSpec(obj->volumeSpec);
    delete_ImageObject(obj);
    obj = nullptr;

    // A query the server ends with an abort gives no object.
    store->setQueryEnd(7);
    int rc = 0;
    // The code of the abort comes back in rc. obj is null at this point, so TearDown has no object
    // to delete.
    EXPECT_EQ(nullptr, new_ImageObject(session, &rc, 0, nullptr, 0));
    EXPECT_EQ(7, rc);
}

TEST_F(ImageBackup, RestoreFindsTheVolumeInTheServerTable) {
    RUN_WITH_PLUGINS();
    vudpeer::PeerFileSpace fs;
    fs.name = "/data";
    const uint32_t id = store->add("NODE1", fs);
    ASSERT_TRUE(make());
    fmDeleteFileSpec(obj->volumeSpec);
    obj->volumeSpec = fmNewFileSpec("/data", "", "");
    obj->restoreToFile = 1;
    RestoreRecorder restoreCalls;
    rCallBackData record{};
    imgSetRCallback(obj, RestoreRecorder::callback, &record);
    // One data pointer serves both kinds of callback, so this replaces the Recorder that make()
    // set. No backup may run on the object afterwards.
    imgSetCBData(obj, &restoreCalls);
    piRecPut64(obj->imageInfo, INFO_SIZE_HI, 8192);
    ASSERT_EQ(0, imgOpen(obj));
    EXPECT_EQ(0, imgRestorePick(obj));
    // The test gave the new spec no id; this one was found by the volume's name in the table
    // loaded from the server.
    EXPECT_EQ(id, record.fsId);
    // A volume the server does not hold: 2 after the start.
    fmSetFileSpace(obj->volumeSpec, "/elsewhere");
    restoreCalls = RestoreRecorder{};
    EXPECT_EQ(2, imgRestorePick(obj));
    EXPECT_EQ((std::vector<int>{1}), restoreCalls.codes());
}

} // namespace
