// The image driver against the recording plug-in loaded through the plug-in
// table: the option string, the records of open, query and get byte by
// byte, the password handed over for the call, the image restore's
// callbacks, the query loop, and the translation of the plug-in's
// callbacks.
#include "taskstatus/image_driver.h"

#include <gtest/gtest.h>

#include "backup/backup_spec.h"
#include "backup/txn_block.h"
#include "fileio/fs_register.h"
#include "fileio/tests/fs_peer_fixture.h"
#include "testing/peer/peer_signon.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/linked_list.h"
#include "platform/system_info.h"
#include "taskstatus/tests/driver_test_support.h"
#include "verbs/tests/verb_fixtures.h"

using namespace drivertest;
using namespace imgrec;

namespace {

plugrec::Control *image() {
    return recorder("libPiImage.so", "vudImagePluginControl");
}

// A session that new_ImageObject accepts. The test below shows a plain OptionSession turned away
// with 58 when the flag is 0.
struct ImageSession : OptionSession {
    ImageSession() {
        verbtest::giveFunctions(session, {10, 23});
        session->sessSetString(5, "NODE1");
        session->sessSetString(8, "root");
        session->sessSetPassword("Img-Pw7");
    }
};

TEST(ImageDriver, ObjectNeedsServerSupportAndThePlugin) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the image driver is for root only";
    OptionSession plain;
    int rc = 0;
    // Flag 0 has the server's support checked first, which ends with 58. With flag 1 the same
    // session gets further and fails on the plug-in with 4004, since this test does not use
    // RUN_WITH_PLUGINS.
    EXPECT_EQ(nullptr, new_ImageObject(plain.session, &rc, 0, nullptr, 0));
    EXPECT_EQ(58, rc);
    EXPECT_EQ(nullptr, new_ImageObject(plain.session, &rc, 1, nullptr, 0));
    EXPECT_EQ(4004, rc);
}

TEST(ImageDriver, OptionStringFromTheProgramsArgumentsAndTheSession) {
    RUN_WITH_PLUGINS();
    char *argv[] = {const_cast<char *>("brivane"), const_cast<char *>("-snapshotcachesize=10"),
                    const_cast<char *>("-optfile=/etc/my opts"), const_cast<char *>("-image"),
                    const_cast<char *>("/dev/vg/lv"), nullptr};
    // The count leaves out the closing null pointer, as it does in main.
    psSetArgcArgv(5, argv);
    ImageSession s;
    int rc = -1;
    // Flag 1 makes an object without the server's file-space table, so the test needs no peer to
    // answer a query.
    imageObject_t *obj = new_ImageObject(s.session, &rc, 1, nullptr, 0);
    ASSERT_NE(nullptr, obj) << rc;
    // The node whose images are used is the session's own unless set.
    EXPECT_STREQ("NODE1", obj->fromNode);
    // Emptied to get the string without a node part; the parts are then added step by step.
    obj->fromNode[0] = obj->fromOwner[0] = '\0';
    // Of the program's arguments only the two of the form -name=value are taken over; -image and
    // the volume are left out. A value with a blank in it is put in quotes.
    const std::string base = "-IGNOREFAIL=YES -FASTQUERYBACKUP=NO -snapshotcachesize=10 "
                             "-optfile=\"/etc/my opts\" -TAPEPROMPT=NO";
    EXPECT_EQ(base, imgOptionString(obj));
    strcpy(obj->fromNode, "OTHER");
    strcpy(obj->fromOwner, "anna");
    EXPECT_EQ(base + " -FROMNODE=OTHER -FROMOWNER=anna", imgOptionString(obj));
    // With bool 74 on, ASNODE takes the place of FROMNODE and FROMOWNER, although both fields of
    // the object are still filled.
    s.session->sessSetBool(74, 1);
    s.session->sessSetString(75, "TARGET");
    EXPECT_EQ(base + " -ASNODE=TARGET", imgOptionString(obj));
    s.session->sessSetBool(74, 0);
    obj->fromNode[0] = obj->fromOwner[0] = '\0';
    s.opts->deduplication = 1;
    s.opts->enablededupcache = 1;
    snprintf(s.opts->dedupcachepath, sizeof s.opts->dedupcachepath, "/var/cache/d d");
    EXPECT_EQ(base + " -ENABLEDEDUPCACHE=YES -DEDUPCACHEPATH=\"/var/cache/d d\"",
              imgOptionString(obj));
    delete_ImageObject(obj);
    // The arguments are set for the whole process while argv ends with this test, so they are
    // taken back.
    psSetArgcArgv(0, nullptr);
}

TEST(ImageDriver, OpenRecordCarriesThePasswordForTheCallOnly) {
    RUN_WITH_PLUGINS();
    ImageSession s;
    plugrec::Control *c = image();
    ASSERT_NE(nullptr, c);
    int rc = -1;
    imageObject_t *obj = new_ImageObject(s.session, &rc, 1, nullptr, 0);
    ASSERT_NE(nullptr, obj);
    // Read before the loop, whose reset drops this record. No imgOpen has run yet, so init does
    // not wait for the first open.
    auto init = c->callsOf("init")[0].in;
    ASSERT_EQ(INIT_IN_SIZE, init.size());
    EXPECT_EQ(1, u16(init, 0));
    EXPECT_EQ(6, u16(init, 2));
    EXPECT_EQ(2, u16(init, 4));
    EXPECT_EQ(2, u16(init, 6));

    // The expected fields of the open record. The password set as Img-Pw7 goes out in capitals.
    // With passwordaccess 1 node, owner and password stay empty; a user id in string 57 is sent
    // together with a second copy of the password.
    struct Case {
        const char *name;
        int passwordAccess;
        const char *userId;
        std::string node, owner, pw, text57, pw2;
    } cases[] = {
        {"prompted password", 0, "", "NODE1", "root", "IMG-PW7", "", ""},
        {"generated password", 1, "", "", "", "", "", ""},
        {"with an administrator", 0, "admin", "NODE1", "root", "IMG-PW7", "admin", "IMG-PW7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // One object is opened once for each case, and the reset makes the open at index 0 the one
        // of this case.
        c->reset();
        s.opts->passwordaccess = k.passwordAccess;
        s.session->sessSetString(57, k.userId);
        ASSERT_EQ(0, imgOpen(obj));
        EXPECT_EQ(0x1A6Eu, obj->pluginHandle);
        auto open = c->callsOf("open")[0].in;
        ASSERT_EQ(OPEN_IN_SIZE, open.size());
        EXPECT_EQ(1, u16(open, 0));
        // Five fields of 65 bytes follow one another from offset 2: 2, 67, 132, 197 and 262, which
        // ends at 327. A wider field would move everything behind it.
        EXPECT_EQ(k.node, text(open, 2, 65));
        EXPECT_EQ(k.owner, text(open, 67, 65));
        EXPECT_EQ(k.pw, text(open, 132, 65));
        EXPECT_EQ(k.text57, text(open, 197, 65));
        EXPECT_EQ(k.pw2, text(open, 262, 65));
        EXPECT_EQ("ZIMIMG", text(open, 327, 9));
        EXPECT_EQ(1, open[336]);
        // The string is built anew for the comparison. It depends on the options and the session,
        // so neither may change between imgOpen and this check.
        EXPECT_EQ(imgOptionString(obj), text(open, 340, 4096));
    }
    delete_ImageObject(obj);
}

// An object opened on a volume with one image of the given sizes.
struct OpenImage {
    // The destructor's body deletes the object before any member is destroyed, so session, attrib
    // and record outlive the object that points at them.
    ImageSession s;
    imageObject_t *obj = nullptr;
    RestoreRecorder calls;
    Attrib attrib{};
    rCallBackData record{};
    OpenImage(uint64_t size, uint64_t size2) {
        int rc = -1;
        // The 0x77 is handed through to the plug-in: it comes back in the get record at 56 and in
        // the query record at 3420.
        obj = new_ImageObject(s.session, &rc, 1, nullptr, 0x77);
        if (obj == nullptr)
            return;
        imgOpen(obj);
        obj->volumeSpec = fmNewFileSpec("/data", "", "/dev/vg0/data");
        // With flag 1 there is no table to look the volume up in, so its id is set by hand.
        obj->volumeSpec->fsID = 12;
        obj->restoreToFile = 1;
        obj->destSpec = fmNewFileSpec("/restore", "/images", "/data.img");
        record.attrib = &attrib;
        imgSetRCallback(obj, RestoreRecorder::callback, &record);
        imgSetCBData(obj, &calls);
        piRecPutText(obj->imageInfo, INFO_NAME, 1025, "/data");
        piRecPut32(obj->imageInfo, INFO_OBJID_HI, 1);
        piRecPut32(obj->imageInfo, INFO_OBJID_LO, 2);
        piRecPut64(obj->imageInfo, INFO_SIZE_HI, size);
        piRecPut64(obj->imageInfo, INFO_SIZE2_HI, size2);
        // Length and bytes belong together: the get record carries the 2 and then just these two
        // bytes.
        piRecPut16(obj->imageInfo, INFO_OBJINFO_LEN, 2);
        memcpy(obj->imageInfo + INFO_OBJINFO, "oi", 2);
        piRecPut32(obj->imageInfo, INFO_WORD, 0x5157);
        obj->restoreKind = 3;
        obj->getOption = 8;
    }
    ~OpenImage() {
        // The constructor returns early when no object could be made, before it allocates a spec,
        // so there is nothing to free.
        if (obj == nullptr)
            return;
        fmDeleteFileSpec(obj->volumeSpec);
        fmDeleteFileSpec(obj->destSpec);
        delete_ImageObject(obj);
    }
};

TEST(ImageDriver, RestorePickReportsByThePluginsAnswer) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = image();
    // A RestoreCall begins with the callback code, the return code and the size. Both 0 and 4130
    // end with 3 and 9, the 3 carrying the plug-in's code. A 12 gives one 4 in their place, and
    // 143 ends after the two start reports.
    struct Case {
        int pluginRc;
        std::vector<RestoreCall> calls;
    } cases[] = {
        {0, {{1, 0, 8192, 0}, {2, 0, 8192, 0}, {3, 0, 8192, 1}, {9, 0, 8192, 1}}},
        {4130, {{1, 0, 8192, 0}, {2, 0, 8192, 0}, {3, 4130, 8192, 1}, {9, 0, 8192, 1}}},
        {12, {{1, 0, 8192, 0}, {2, 0, 8192, 0}, {4, 12, 8192, 1}}},
        {143, {{1, 0, 8192, 0}, {2, 0, 8192, 0}}}, // the caller repeats over LAN-free
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.pluginRc);
        OpenImage img(0, 8192); // no first size: the second one counts
        ASSERT_NE(nullptr, img.obj);
        c->reset();
        // Set after OpenImage has opened the plug-in. It answers get with the code of the case and
        // anything else with 0.
        c->hook = [&](const std::string &entry, uint8_t *, uint8_t *, void *) {
            return entry == "get" ? k.pluginRc : 0;
        };
        EXPECT_EQ(k.pluginRc, imgRestorePick(img.obj));
        EXPECT_EQ(k.calls, img.calls.calls);
        EXPECT_EQ(12u, img.record.fsId);
    }
    // A volume the server does not know: 2 after the start.
    OpenImage img(100, 0);
    // With id 0 and no table the volume cannot be found. The start has been reported by then, and
    // no failure report follows it.
    img.obj->volumeSpec->fsID = 0;
    EXPECT_EQ(2, imgRestorePick(img.obj));
    EXPECT_EQ((std::vector<int>{1}), img.calls.codes());
}

TEST(ImageDriver, GetRecordByItsOffsets) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = image();
    // Both halves of the size are filled and differ, so swapped words or a lost upper half would
    // show at offsets 40 and 44.
    OpenImage img(0x0000000200000010ull, 0);
    ASSERT_NE(nullptr, img.obj);
    TEST_IMGWRITESIZE.set = 1;
    TEST_IMGWRITESIZE.number = 512;
    c->reset();
    ASSERT_EQ(0, imgRestorePick(img.obj));
    // The test option is not part of the session, so it is switched off by hand. Its 512 counts in
    // kilobytes and becomes 524288 bytes in the record.
    TEST_IMGWRITESIZE.set = 0;
    auto r = c->callsOf("get")[0].in;
    ASSERT_EQ(GET_IN_SIZE, r.size());
    EXPECT_EQ(4, u16(r, 0));
    EXPECT_EQ(0x1A6Eu, u32(r, 4));
    EXPECT_EQ(0u, u32(r, 8));
    EXPECT_EQ(1u, u32(r, 12));
    EXPECT_EQ(1u, u32(r, 16));
    EXPECT_NE(0u, u32(r, 20));
    EXPECT_EQ(1u, u32(r, 24));
    EXPECT_EQ(2u, u32(r, 28));
    EXPECT_EQ(img.obj->selfHandle, u32(r, 32));
    EXPECT_EQ(512u * 1024, u32(r, 36));
    EXPECT_EQ(2u, u32(r, 40));
    EXPECT_EQ(0x10u, u32(r, 44));
    EXPECT_EQ(0x5157u, u32(r, 48));
    EXPECT_EQ(3u, u32(r, 52));
    EXPECT_EQ(0x77u, u32(r, 56));
    // The length stands at 68 and the bytes begin at 70, so two of them end before 72.
    EXPECT_EQ(2, u16(r, 68));
    EXPECT_EQ("oi", std::string(r.begin() + 70, r.begin() + 72));
    EXPECT_EQ("/data", text(r, 325, 1025));
    EXPECT_EQ("/restore", text(r, 1350, 1025));
    EXPECT_EQ("/data", text(r, 2440, 1025));
    EXPECT_EQ("/dev/vg0/data", text(r, 3465, 1025));
    // File space, directory and name are joined as they are; each part brings its own leading
    // slash.
    EXPECT_EQ("/restore/images/data.img", text(r, 4490, 1025));
    EXPECT_EQ(8u, u32(r, 5516));
    // The record's size is the second size again after the call.
    EXPECT_EQ(0u, img.attrib.objSize);
}

TEST(ImageDriver, QueriesReadUntilTheEnd) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = image();
    OpenImage img(1, 0);
    ASSERT_NE(nullptr, img.obj);
    // Sets a hook that plays one query: the codes in turn, then 4122 for the end. A 4123 marks a
    // response that holds an image, and endRc is what endQuery returns. The count sits behind a
    // shared pointer, so copies of the hook go on counting together.
    auto answers = [&](std::vector<int> codes, int endRc) {
        auto n = std::make_shared<size_t>(0);
        c->reset();
        c->hook = [codes, endRc, n](const std::string &entry, uint8_t *, uint8_t *out, void *) {
            if (entry == "endQuery")
                return endRc;
            if (entry != "getQueryResp")
                return 0;
            int rc = *n < codes.size() ? codes[*n] : 4122;
            // The name is taken before the count goes up and the flag after it: /image0 gets 1,
            // /image1 gets 0 and /image2 gets 1. Three images thus hold two for disaster recovery.
            std::string name = "/image" + std::to_string(*n);
            ++*n;
            if (rc == 4123) {
                piRecPutText(out, INFO_NAME, 1025, name.c_str());
                out[INFO_DR] = *n % 2; // every other one for disaster recovery
            }
            return rc;
        };
    };
    answers({4123, 4123, 4122}, 0);
    // Two images come before the end, and the record of the second is what stays in imageInfo.
    EXPECT_EQ(0, imgGetImageInfo(img.obj));
    EXPECT_EQ("/image1", std::string(reinterpret_cast<char *>(img.obj->imageInfo + INFO_NAME)));
    auto bq = c->callsOf("beginQuery")[0].in;
    ASSERT_EQ(BQ_IN_SIZE, bq.size());
    EXPECT_EQ(3, u16(bq, 0));
    EXPECT_EQ(0x1A6Eu, u32(bq, 4));
    EXPECT_EQ("/data", text(bq, 12, 1025));
    EXPECT_EQ(1, bq[3087]);
    EXPECT_EQ(6, bq[3088]);
    EXPECT_EQ("", text(bq, 3089, 65));
    EXPECT_EQ(0x77u, u32(bq, 3420));
    // Each response was asked for with a cleared record of version 2.
    for (const auto &call : c->callsOf("getQueryResp"))
        EXPECT_EQ(0x1A6Eu, u32(call.in, 4));

    // A query that ends without 4122 gives the plug-in's code.
    answers({4123, 55}, 0);
    EXPECT_EQ(55, imgGetImageInfo(img.obj));
    EXPECT_TRUE(c->callsOf("endQuery").empty());

    // A point-in-time date selects any image.
    dsDate_t d{2026, 1, 2, 3, 4, 5};
    // The date stays in the object for the queries that follow. It turns the byte at 3087 from 1
    // into 255.
    dateDsdateToNfdate(&d, &img.obj->pitDate);
    answers({4123, 4123, 4123}, 9);
    LinkedList_t *list = nullptr;
    // The 9 of endQuery comes back although all three images were read. The list is filled all the
    // same, and the caller deletes it.
    EXPECT_EQ(9, imgMakeImageList(img.obj, &list));
    EXPECT_EQ(3u, llGetNumItems(list));
    EXPECT_EQ(255, c->callsOf("beginQuery")[0].in[3087]);
    EXPECT_EQ("root", text(c->callsOf("beginQuery")[0].in, 3089, 65));
    delete_LinkedList(list);
    list = nullptr;
    answers({4123, 4123, 4123}, 9);
    // On the same answers this call returns 0 in spite of the 9, and it keeps only /image0 and
    // /image2.
    EXPECT_EQ(0, imgMakeDRList(img.obj, &list, 1));
    EXPECT_EQ(2u, llGetNumItems(list));
    delete_LinkedList(list);
}

TEST(ImageDriver, PluginCallbacksBecomeProgressCalls) {
    ImageSession s;
    // The callback needs only the object and its records.
    imageObject_t obj{};
    // The callback record has 32-bit words, so pointers travel in it as handles. The object lives
    // on the stack, and its handle must be released before the test ends.
    uint32_t handle = piRecHandle(&obj);
    RestoreRecorder calls;
    Attrib attrib{};
    attrib.objSize = 900;
    rCallBackData record{};
    record.attrib = &attrib;
    imgSetRCallback(&obj, RestoreRecorder::callback, &record);
    imgSetCBData(&obj, &calls);
    // Fills one callback record as the plug-in would and returns the answer, 0 to go on and 1 to
    // abort. restore chooses between the restore and the backup callback. The first counter is 700
    // in each call, whatever the code.
    auto send = [&](uint32_t restore, uint32_t code, uint64_t value, const char *text = nullptr) {
        uint8_t in[CB_IN_SIZE] = {}, out[CB_OUT_SIZE] = {};
        piRecPut32(in, CB_CODE, code);
        piRecPut32(in, CB_RESTORE, restore);
        piRecPut64(in, CB_VALUE, value);
        piRecPut64(in, CB_COUNTER1, 700);
        uint32_t textHandle = piRecHandle(const_cast<char *>(text));
        piRecPut32(in, CB_POINTER, textHandle);
        piRecPut32(in, CB_OBJECT, handle);
        ImageCallback(in, out);
        // The handle is gone once the call has returned, so the driver has to be done with the
        // text by then.
        piRecRelease(textHandle);
        EXPECT_EQ(1, piRecGet16(out, 0));
        return piRecGet32(out, CB_OUT_ANSWER);
    };
    EXPECT_EQ(0u, send(1, 9, 0));
    EXPECT_EQ(0u, send(1, 9, 0)); // one wait notice per restore
    EXPECT_EQ((std::vector<int>{15}), calls.codes());
    calls = RestoreRecorder{};
    // Set for both calls below: it turns the wake-up into an abort but has no effect on the
    // attributes message.
    calls.answer = 101;
    EXPECT_EQ(1u, send(1, 10, 4096)); // wake-up: the callback's answer counts
    EXPECT_EQ((RestoreCall{10, 0, 4096, 1}), calls.calls[0]);
    EXPECT_EQ(0u, send(1, 8, 0));     // attributes: always continue
    // The first counter has replaced the 900 set at the start.
    EXPECT_EQ(700u, attrib.objSize);
    calls = RestoreRecorder{};
    EXPECT_EQ(1u, send(1, 11, 0));    // the plug-in failed: abort
    // The size is the 700 that message 8 left in attrib, not the value of 0 sent with this
    // message.
    EXPECT_EQ((RestoreCall{4, -1, 700, 1}), calls.calls[0]);
    calls = RestoreRecorder{};
    obj.noPrompt = 1;
    EXPECT_EQ(0u, send(1, 1, 0));     // destination larger, no prompt
    EXPECT_TRUE(calls.calls.empty());
    obj.noPrompt = 0;
    // Without noPrompt the callback is asked with 37, and its 101 aborts the restore.
    calls.answer = 101;
    EXPECT_EQ(1u, send(1, 1, 0));
    EXPECT_EQ((std::vector<int>{37}), calls.codes());
    calls = RestoreRecorder{};
    calls.answer = 140;
    EXPECT_EQ(0u, send(1, 13, 5, "volume locked"));
    EXPECT_EQ("volume locked", calls.messages[0]);
    // The text is in the record only while the callback runs. A callback that wants to keep it has
    // to copy it, as the recorder does.
    EXPECT_EQ(nullptr, record.messageText);

    BackupRecorder backup;
    TxnBlock txn{};
    imgSetCallback(&obj, BackupRecorder::callback, &txn);
    // From here the data is a BackupRecorder, which the restore callback would read as the wrong
    // type, so only messages with restore 0 may follow.
    imgSetCBData(&obj, &backup);
    EXPECT_EQ(0u, send(0, 9, 0));
    EXPECT_EQ(0u, send(0, 9, 0));
    EXPECT_EQ(0u, send(0, 8, 0));
    EXPECT_EQ(700u, txn.attrib.objSize);
    backup.answer = 101;
    EXPECT_EQ(1u, send(0, 0, 10));
    // Four messages leave three reports: as in a restore, the second 9 adds none.
    EXPECT_EQ((std::vector<int>{70, 64, 67}), backup.codes);
    piRecRelease(handle);
}

// Message 15 of a backup: the volume's file space gets its image date
// update on the server, and the plug-in hears the update's result.
class ImageDateUpdate : public fstest::FsPeer {};

TEST_F(ImageDateUpdate, MessageFifteenUpdatesTheVolumesFileSpace) {
    vudpeer::PeerFileSpace fs;
    fs.name = "/dev/vg/lv";
    const uint32_t id = store->add("NODE1", fs);
    // A signed-on session whose ping the peer answers needs no new sign-on.
    session->state = sSignedOn;
    server.setReply(vudpeer::kPing, {vudpeer::frameVerb(vudpeer::kPing, {})});
    fileSpec_t *volume = fmNewFileSpec("/dev/vg/lv", "", "");
    ASSERT_NE(nullptr, volume);
    // Message 15 needs only the session and the volume spec; the rest of the object stays zero.
    imageObject_t obj{};
    obj.session = session;
    obj.volumeSpec = volume;
    uint32_t handle = piRecHandle(&obj);
    // CB_RESTORE is not written, so the zeroed record counts as a message of a backup.
    auto send = [&] {
        uint8_t in[CB_IN_SIZE] = {}, out[CB_OUT_SIZE] = {};
        piRecPut32(in, CB_CODE, 15);
        piRecPut32(in, CB_OBJECT, handle);
        ImageCallback(in, out);
        return piRecGet32(out, CB_OUT_ANSWER);
    };
    fmSetfsID(volume, id);
    // The update goes by id, so the volume must carry the one the peer gave out. The 0 lets the
    // plug-in go on.
    EXPECT_EQ(0u, send());
    std::vector<vudpeer::PeerFsChange> changes = store->changes();
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(vudpeer::kFSUpd, changes[0].code);
    EXPECT_EQ(id, changes[0].id);
    EXPECT_EQ(FSREG_UPD_IMAGE, changes[0].actions);
    // An update the server refuses makes the plug-in abort.
    fmSetfsID(volume, id + 7);
    // The peer holds a single file space, so id + 7 names none and the update fails.
    EXPECT_EQ(1u, send());
    piRecRelease(handle);
    fmDeleteFileSpec(volume);
}

TEST(ImageDriver, BackupSpecificationsOfAVolume) {
    backupSpec spec{};
    ASSERT_EQ(0, PrepareImgBackup("/DEV/Vg/Lv/", &spec));
    ASSERT_NE(nullptr, spec.memberSpec);
    EXPECT_STREQ("/dev/vg/lv", spec.memberSpec->fs);
    EXPECT_STREQ("", spec.memberSpec->hl);
    EXPECT_STREQ("/*", spec.memberSpec->ll);
    // memberSpec is allocated by the call and belongs to the caller.
    fmDeleteFileSpec(spec.memberSpec);

    backupSpec dr{};
    ASSERT_EQ(0, PrepareDRImgBackup("/dev/vg/lv", &dr));
    ASSERT_NE(nullptr, dr.memberSpec);
    // For disaster recovery the path goes into hl with a slash added, and ll stays empty.
    EXPECT_STREQ("/dev/vg/lv/", dr.memberSpec->hl);
    EXPECT_STREQ("", dr.memberSpec->ll);
    fmDeleteFileSpec(dr.memberSpec);
    EXPECT_EQ(109, PrepareImgBackup(nullptr, &spec));
}

} // namespace
