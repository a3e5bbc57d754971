// Restore set-up by request kind and the hand-over of special objects to
// their drivers (the mail-server database driver over its recording
// plug-in).
#include <gtest/gtest.h>

#include "foundation/linked_list.h"
#include "restore/rest_setup.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "taskstatus/maildb_driver.h"
#include "taskstatus/maildb_records.h"
#include "taskstatus/image_records.h"
#include "fileio/file_spec.h"
#include "restore/rest_list.h"
#include "taskstatus/tests/driver_test_support.h"
#include "fileio/tests/fs_peer_fixture.h"

#include <memory>

using namespace drivertest;

namespace {

// Holds the restore object and specification for a single case and frees both when the scope ends.
// A test that points the specification at one of its own locals has to clear that pointer before
// this destructor runs.
struct Objects {
    RestorePrivObject_t *restObj = new_RestoreObj(nullptr, RP_TYPE_BACKUP, nullptr, nullptr);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    ~Objects() {
        delete_RestoreSpec(spec);
        delete_RestoreObj(restObj);
    }
};

TEST(RestSetup, InvalidKindsFailAndKinds14And16DoNothing) {
    // Each kind gets a fresh pair of objects, so nothing one call sets can carry over into the
    // next.
    for (int func : {18, 22, 40, -1}) {
        Objects o;
        o.spec->func = func;
        EXPECT_EQ(RP_RC_INTERNAL, rpSetupRestSpec(o.restObj, o.spec)) << func;
    }
    for (int func : {14, 16}) {
        Objects o;
        o.spec->func = func;
        // Only the flag is set, with no date given. Its effect shows in activeState, while an
        // objectSetType still at 0 shows that no object set was chosen for these kinds.
        o.spec->pitDateSet = 1;
        EXPECT_EQ(0, rpSetupRestSpec(o.restObj, o.spec)) << func;
        EXPECT_EQ(RP_STATE_ANY, o.restObj->activeState) << "the point in time still applies";
        EXPECT_EQ(0u, o.spec->objectSetType);
    }
}

TEST(RestSetup, RestartOfANoQueryRestoreSetsObjectTypeAndMediaWait) {
    // Each row pairs the two restricting flags with the object type they must produce; with
    // neither flag set, the type is the unrestricted RP_OBJ_ANY.
    struct Case {
        int dirsOnly, filesOnly;
        uint8_t type;
    } cases[] = {{1, 0, RP_OBJ_DIRS}, {0, 1, RP_OBJ_FILES}, {0, 0, RP_OBJ_ANY}};
    for (const Case &c : cases) {
        Objects o;
        o.spec->nqrRestart = 1;
        o.spec->dirsOnly = c.dirsOnly;
        o.spec->filesOnly = c.filesOnly;
        EXPECT_EQ(0, rpSetupRestSpec(o.restObj, o.spec));
        EXPECT_EQ(c.type, o.restObj->objectType);
        EXPECT_EQ(RP_TAPE_NO_PROMPT, o.restObj->tapePromptCode);
    }
}

TEST(RestSetup, SystemObjectDirectoryFlagsByObjectType) {
    // Rows come in pairs of object types that share one outcome. For 32 the flags must become 1,
    // 0, 1, 0 and both type selections 0, while type 1 must keep every starting value.
    struct Case {
        uint32_t objType;
        int singleTree, treeSelect, filesOnly, subdirs;
        bool cleared;
    } cases[] = {
        {32, 1, 0, 1, 0, true},      {0x40000, 1, 0, 1, 0, true}, {256, 1, 1, 0, 1, true},
        {8192, 1, 1, 0, 1, true},    {0x8000, 0, 0, 1, 1, true},  {0x200000, 0, 0, 1, 1, true},
        {1, 7, 7, 7, 7, false}, // other values change nothing
    };
    for (const Case &c : cases) {
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        spec->objType = c.objType;
        // The fields start at 7, and the selections below at 5, because no row that expects a
        // change expects those numbers. A flag that was never written therefore cannot pass for
        // one that was set to 0 or 1.
        spec->singleTree = spec->treeSelect = spec->filesOnly = spec->subdirs = 7;
        spec->typeSelect1 = spec->typeSelect2 = 5;
        EXPECT_EQ(0, SystemObjectsSetupRestSpec(spec));
        EXPECT_EQ(c.singleTree, spec->singleTree) << c.objType;
        EXPECT_EQ(c.treeSelect, spec->treeSelect) << c.objType;
        EXPECT_EQ(c.filesOnly, spec->filesOnly) << c.objType;
        EXPECT_EQ(c.subdirs, spec->subdirs) << c.objType;
        EXPECT_EQ(c.cleared ? 0 : 5, spec->typeSelect1) << c.objType;
        EXPECT_EQ(c.cleared ? 0 : 5, spec->typeSelect2) << c.objType;
        delete_RestoreSpec(spec);
    }
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    EXPECT_EQ(0, BackupSetSetupRestSpec(spec));
    EXPECT_EQ(7u, spec->objectSetType);
    delete_RestoreSpec(spec);
}

TEST(RestSetup, RebootMessageOnlyForObjectsThatNeedIt) {
    // An expected 0 means that no message was recorded. Code 956 gets through for 128 and 0x10000
    // even with rebootRelevant at 0, for 32 only once it is 1, and for type 1 not even then. Code
    // 957 is recorded for type 1 all the same, so the filter depends on the code as well as on the
    // type.
    struct Case {
        uint32_t objType;
        int relevant;
        int code;
        int expected;
    } cases[] = {
        {128, 0, 956, 956}, {0x10000, 0, 956, 956}, {32, 0, 956, 0}, {32, 1, 956, 956},
        {0x20000, 1, 956, 956}, {1, 1, 956, 0}, {1, 0, 957, 957},
    };
    for (const Case &c : cases) {
        Objects o;
        rpSpecialRequest_t special{};
        special.rebootRelevant = c.relevant;
        o.spec->special = &special;
        o.spec->objType = c.objType;
        SetRebootMsg(o.restObj, o.spec, c.code);
        EXPECT_EQ(c.expected, rmGetRebootMsg(o.restObj)) << c.objType << "/" << c.code;
        // The request is a local declared after the objects, so it goes out of scope before their
        // destructor runs. Clearing the pointer keeps delete_RestoreSpec from seeing a dangling
        // one.
        o.spec->special = nullptr;
    }
}

TEST(RestSetup, VirtualMachineRestoreIsNotSupportedHere) {
    Objects o;
    // Remembered before the call so that the check below compares the pointer itself, and a
    // replacement record left in place would show.
    rCallBackData *own = o.restObj->cbData;
    EXPECT_EQ(906, DoVMRestore(o.restObj, o.spec));
    EXPECT_EQ(own, o.restObj->cbData) << "the restore object's record is given back";
    EXPECT_EQ(0, DoRz4Restore(o.restObj, o.spec));
}

// Two databases: the receive runs once for each, in order, the second as
// the last one, and the second's result is the result.
TEST(RestSetup, MailDatabaseRestoreReceivesEachDatabase) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    plugrec::Control *c = recorder("libPiMaildb.so", "vudMaildbPluginControl");
    ASSERT_NE(nullptr, c);
    int rc = -1;
    velqObject_t *db = new_VelqObject(s.session, nullptr, &rc);
    ASSERT_NE(nullptr, db);
    RestoreRecorder calls;
    RestorePrivObject_t *restObj =
        new_RestoreObj(s.session, RP_TYPE_BACKUP, RestoreRecorder::callback, &calls);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    spec->specialObject = db;
    spec->subdirs = 1;
    // The two items carry different numbers, so the first value in a recorded receive tells which
    // database it was for: 11 for the first, 21 for the second.
    rpVelqDbItem_t first{const_cast<char *>("db-one"), nullptr, 1, {11, 12, 13, 14}};
    rpVelqDbItem_t second{const_cast<char *>("db-two"), nullptr, 1, {21, 22, 23, 24}};
    rpSpecialRequest_t special{};
    special.dbNames = new_LinkedList(nullptr, 0);
    llInsertAtBottom(special.dbNames, &first);
    llInsertAtBottom(special.dbNames, &second);
    spec->special = &special;
    c->reset();
    int n = 0;
    c->hook = [&](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry != "recv")
            return 0;
        // Only receives advance the counter, so other plug-in entries cannot shift which database
        // fails.
        return ++n == 1 ? 12 : 0; // the first fails, the second succeeds
    };

    // The result is 0 although the first receive returned 12: a failure does not stop the loop,
    // and the later result replaces it.
    EXPECT_EQ(0, DoVelqRestore(restObj, spec));
    auto recvs = c->callsOf("recv");
    // Has to be fatal, because the checks below index both recorded calls.
    ASSERT_EQ(2u, recvs.size());
    EXPECT_EQ(11u, u32(recvs[0].in, velqrec::RECV_VALUES));
    EXPECT_EQ(21u, u32(recvs[1].in, velqrec::RECV_VALUES));
    EXPECT_EQ(0u, u32(recvs[0].in, velqrec::RECV_VALUES2 + 8)) << "not the last";
    EXPECT_EQ(1u, u32(recvs[1].in, velqrec::RECV_VALUES2 + 8)) << "the last";
    EXPECT_EQ(1u, u32(recvs[0].in, velqrec::RECV_VALUES2)) << "subdirectories";

    // The last one's failure is the result.
    n = 1;
    // Now every receive returns 12, including the last one. The check asks only for a nonzero
    // result, not for that exact number.
    c->hook = [&](const std::string &entry, uint8_t *, uint8_t *, void *) {
        return entry == "recv" ? 12 : 0;
    };
    EXPECT_NE(0, DoVelqRestore(restObj, spec));

    // The test frees the name list and the database object itself, so both are detached before the
    // specification is deleted.
    spec->special = nullptr;
    spec->specialObject = nullptr;
    delete_LinkedList(special.dbNames);
    delete_RestoreSpec(spec);
    delete_RestoreObj(restObj);
    delete_VelqObject(db);
}

// An image list of three images where only the second is newer than the
// point in time: the first and the third become list entries, with their
// object ids.  The image object loads the node's file-space table from the
// test peer.
struct FileSpacePeer : fstest::FsPeer {
    // The fixture is built as a plain local object, so the test framework does not run its set-up
    // and tear-down; the constructor and destructor do it instead.
    FileSpacePeer() { SetUp(); }
    ~FileSpacePeer() override { TearDown(); }
    // The framework's base class leaves this pure virtual, so an empty body is needed before the
    // type can be instantiated.
    void TestBody() override {}
    using fstest::FsPeer::session;
    using fstest::FsPeer::store;
    using fstest::FsPeer::verbsOf;
};

TEST(RestSetup, ImageDeletionListKeepsImagesUpToThePointInTime) {
    RUN_WITH_PLUGINS();
    FileSpacePeer peer;
    // A fatal assertion inside SetUp only returns from SetUp, and the constructor still completes.
    // Checking here stops the test before it uses a session that may not be ready.
    ASSERT_FALSE(HasFatalFailure());
    Sess_o *session = peer.session;
    plugrec::Control *c = recorder("libPiImage.so", "vudImagePluginControl");
    ASSERT_NE(nullptr, c);
    c->reset();
    // The hook captures this pointer by value, so the counter lives as long as the hook does.
    auto n = std::make_shared<int>(0);
    c->hook = [n](const std::string &entry, uint8_t *, uint8_t *out, void *) {
        if (entry != "getQueryResp")
            return 0;
        // Three calls each fill in one image and return 4123; the fourth returns 4122 with no
        // record, which ends the list.
        if (*n == 3)
            return 4122;
        ++*n;
        std::string name = "/image" + std::to_string(*n);
        piRecPutText(out, imgrec::INFO_NAME, 1025, name.c_str());
        piRecPut32(out, imgrec::INFO_OBJID_HI, 0);
        piRecPut32(out, imgrec::INFO_OBJID_LO, 100 + *n);
        // The dates differ in one field only: 20 for the second image and 1 for the others. The
        // point in time set below has 10 there, so images one and three fall before it and image
        // two after it.
        nfDate d{{0x07, 0xE9}, 6, uint8_t(*n == 2 ? 20 : 1), 0, 0, 0};
        piRecPutDate(out, imgrec::INFO_INS_DATE, &d);
        return 4123;
    };
    vudpeer::PeerFileSpace images;
    images.name = "/images";
    // The peer must know the same file space and node that the restore asks about; the source
    // specification below names /images too.
    peer.store->add("NODE1", images);
    // The server keeps file-space tables (10) and answers the enhanced
    // file-space query.
    fstest::giveFunctions(session, {10, 19, 37});
    RestorePrivObject_t *restObj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    fileSpec_t *src = fmNewFileSpec("/images", "/", "/*");
    spec->srcSpec = src;
    spec->func = 15;
    spec->pitDateSet = 1;
    spec->pitDate = nfDate{{0x07, 0xE9}, 6, 10, 0, 0, 0};

    EXPECT_EQ(0, DoImageDelete(restObj, spec));
    ASSERT_EQ(2u, rmGetListSize(restObj));
    // Entries are packed without a gap for the skipped image, so the third image sits at index 1
    // with id 100 + 3 = 103.
    EXPECT_STREQ("/image1", restObj->entries[0]->ll);
    EXPECT_EQ(101u, restObj->entries[0]->versId);
    EXPECT_STREQ("/image3", restObj->entries[1]->ll);
    EXPECT_EQ(103u, restObj->entries[1]->versId);
    EXPECT_EQ(1u, c->callsOf("open").size());
    EXPECT_EQ(1u, c->callsOf("close").size());
    // The table was asked for once, for this node.
    EXPECT_EQ(1u, peer.verbsOf(vudpeer::kFSQryEnhanced).size() + peer.verbsOf(vudpeer::kFSQry).size());

    // The source specification is freed by the test, so it is detached first and
    // delete_RestoreSpec does not see it.
    spec->srcSpec = nullptr;
    fmDeleteFileSpec(src);
    delete_RestoreSpec(spec);
    delete_RestoreObj(restObj);
}

} // namespace
