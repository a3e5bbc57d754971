// The requests of the special objects through the request handler: the
// image, NAS image, virtual-machine, mail-server database, database and
// monitored-process requests each hand the function's object to the
// producer as the one item of a transaction of their kind, queued at once
// ahead of the function's final transaction.
#include <gtest/gtest.h>

#include "backup/request_handler.h"
#include "backup/tests/req_fixture.h"
#include "foundation/guarded_memory.h"
#include "restore/incl_excl.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/verb_builder.h"

using namespace reqtest;

namespace {

class SpecialRequests : public ReqPeerTest {};

TEST_F(SpecialRequests, EachTypeQueuesItsObjectAloneInATransactionOfItsKind) {
    struct Case {
        int32_t type;
        int kind;
        uint16_t txnType;
        bool plugin;
        bool filesOnly;
        int finished; // what the function's information records at its end
    } cases[] = {
        {3, 33, 8, false, true, 1},   {28, 33, 8, false, true, 1},
        {23, 34, 11, true, false, 1}, {24, 34, 11, true, false, 1},
        {45, 42, 2, false, true, 1},  {46, 42, 2, false, true, 1},
        {34, 40, 2, true, true, 1},   {35, 41, 1, false, false, 0},
        {26, 37, 12, false, false, 0},
    };
    int marker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        backupSpec request = baInitDefaultSpec(specOf(base(), "/object"), c.type);
        request.pluginObj = &marker;
        request.txnFilesOnly = 1;
        // The database request keeps the transaction type the producer has.
        tlSetTxnType(&obj->producer, 1);
        EXPECT_EQ(0, baRequestHandler(obj, &request));
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        auto queued = drain();
        ASSERT_EQ(queued.size(), 2u);
        txnSpec_t *t = queued[0];
        ASSERT_EQ(t->numItems, 1u);
        EXPECT_EQ(t->items[0].txnType, c.kind);
        EXPECT_EQ(t->txnType, c.txnType);
        EXPECT_EQ(t->pluginObj, c.plugin ? &marker : nullptr);
        EXPECT_EQ(t->filesOnly, c.filesOnly ? 1 : 0);
        EXPECT_EQ(queued[1]->lastTxn, 1);
        ASSERT_NE(queued[1]->funcInfo, nullptr);
        EXPECT_EQ(queued[1]->funcInfo->prodFinished, c.finished);
        for (txnSpec_t *x : queued)
            tlPostProcessTxnSpec(consumer, x, 0, nullptr);
    }
}

// A local-only snapshot backup leaves the walks and the image out, and
// still hands the special objects over.
TEST_F(SpecialRequests, ALocalOnlyBackupDispatchesNoWalkOrImage) {
    for (int32_t type : {BACK_TYPE_SELECTIVE, BACK_TYPE_IMAGE, 34}) {
        SCOPED_TRACE(type);
        backupSpec request = baInitDefaultSpec(specOf(base(), "/object"), type);
        request.localBackupMode = 1;
        make("object");
        EXPECT_EQ(0, baRequestHandler(obj, &request));
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        auto queued = drain();
        EXPECT_EQ(queued.size(), type == 34 ? 2u : 1u);
        for (txnSpec_t *x : queued)
            tlPostProcessTxnSpec(consumer, x, 0, nullptr);
    }
}

// An incremental by image date asks the server's file-space table: a file
// space backed up by file is refused, one with an image date goes as an
// incremental by date from it, one without an image gets a full image.
class ImageDateRequests : public SpecialRequests {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SpecialRequests::SetUp());
        // The file-space verbs of the table load (the queued transactions
        // are read off the queue, never sent).
        fileSpaces = std::make_shared<vudpeer::PeerFileSpaceStore>();
        vudpeer::installFileSpaceHandlers(
            server, std::shared_ptr<vudpeer::PeerTxnState>(&backup->txn(), [](vudpeer::PeerTxnState *) {}),
            fileSpaces);
        // The server's time and its GMT.
        const vudpeer::Bytes now = {0x07, 0xEA, 12, 19, 20, 0, 0};
        constexpr uint32_t kTimeQry = 0xB6, kTimeQryResp = 0xB7;
        server.setReply(kTimeQry,
                        {vudpeer::VerbBuilder(kTimeQryResp, 18).raw(4, now).raw(11, now).bytes()});
    }
    void fileSpace(vudpeer::Date7 complete, vudpeer::Date7 image) {
        vudpeer::PeerFileSpace fs;
        fs.id = kFsID;
        fs.name = "/tmp";
        fs.backComplete = complete;
        fs.incrImage = image;
        fileSpaces->add("NODE1", fs);
    }
    std::shared_ptr<vudpeer::PeerFileSpaceStore> fileSpaces;
};

TEST_F(ImageDateRequests, AFileSpaceBackedUpByFileIsRefused) {
    fileSpace(vudpeer::peerDate(2025, 3, 4), vudpeer::peerDate(2025, 1, 2));
    backupSpec request = baInitDefaultSpec(specOf(base(), "/*"), 10);
    EXPECT_EQ(934, baRequestHandler(obj, &request));
    VUD_FREE(request.nameLimits);
    auto queued = drain();
    ASSERT_EQ(queued.size(), 1u); // the function's final transaction only
    EXPECT_EQ(queued[0]->lastTxn, 1);
    for (txnSpec_t *x : queued)
        tlPostProcessTxnSpec(consumer, x, 0, nullptr);
}

TEST_F(ImageDateRequests, WithAnImageTheChangesSinceItGoAsAnIncrementalByDate) {
    make("changed");
    fileSpace(vudpeer::Date7{}, vudpeer::peerDate(2020, 1, 2));
    backupSpec request = baInitDefaultSpec(specOf(base(), "/*"), 10);
    request.subdirs = 1;
    EXPECT_EQ(0, baRequestHandler(obj, &request));
    VUD_FREE(request.nameLimits);
    EXPECT_EQ(request.backType, BACK_TYPE_INCR_BY_DATE);
    std::vector<std::string> names;
    int finalType = -1;
    for (txnSpec_t *x : drain()) {
        for (uint32_t i = 0; i < x->numItems; i++)
            names.push_back(fmGetFullName(x->items[i].fileSpec));
        if (x->lastTxn == 1 && x->funcInfo != nullptr)
            finalType = x->funcInfo->requestType;
        tlPostProcessTxnSpec(consumer, x, 0, nullptr);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), dir + "/changed"), 1);
    EXPECT_EQ(finalType, BACK_TYPE_INCR_BY_DATE);
}

TEST_F(ImageDateRequests, WithoutAnImageTheVolumeGoesAsAnImage) {
    fileSpace(vudpeer::Date7{}, vudpeer::Date7{});
    backupSpec request = baInitDefaultSpec(specOf(base(), "/*"), 10);
    EXPECT_EQ(0, baRequestHandler(obj, &request));
    VUD_FREE(request.nameLimits);
    auto queued = drain();
    ASSERT_EQ(queued.size(), 2u);
    ASSERT_EQ(queued[0]->numItems, 1u);
    EXPECT_EQ(queued[0]->items[0].txnType, 33);
    EXPECT_EQ(queued[0]->txnType, 8);
    for (txnSpec_t *x : queued)
        tlPostProcessTxnSpec(consumer, x, 0, nullptr);
}

// The INCLUDE.FS statement of a file space gives an incremental of it its
// query scope and disk cache; other types never use the disk cache.
TEST_F(SpecialRequests, IncludeFsGivesAnIncrementalItsScopeAndDiskCache) {
    struct Case {
        const char *statement; // null: none
        int32_t type;
        uint8_t scope;
        int32_t diskCache;
        const char *location;
    } cases[] = {
        {nullptr, BACK_TYPE_INCREMENTAL, 2, 0, ""},
        {"/tmp memoryefficientbackup=no", BACK_TYPE_INCREMENTAL, 1, 0, ""},
        {"/tmp memoryefficientbackup=yes", BACK_TYPE_INCREMENTAL, 2, 0, ""},
        {"/tmp memoryefficientbackup=diskcachemethod", BACK_TYPE_INCREMENTAL, 2, 1, "/tmp"},
        {"/tmp memoryefficientbackup=diskcachemethod diskcachelocation=/var/cachedir",
         BACK_TYPE_INCREMENTAL, 2, 1, "/var/cachedir"},
        {"/srv memoryefficientbackup=no", BACK_TYPE_INCREMENTAL, 2, 0, ""},
        {"/tmp memoryefficientbackup=diskcachemethod", BACK_TYPE_SELECTIVE, 2, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement != nullptr ? c.statement : "none");
        // The statements of this case only.
        delete_InclExclObject(options->inclExcl);
        options->inclExcl = new_InclExclObject();
        ASSERT_NE(options->inclExcl, nullptr);
        // As the system options file gives them.
        options->optSetValidMode(OPT_MODE_SYSTEM_FILE);
        options->inclExcl->currentSource = 0;
        if (c.statement != nullptr) {
            char keyword[] = "INCLUDE.FS";
            ASSERT_EQ(0, options->optValidateOption(c.statement, keyword, 1, 1, OPT_SRC_FILE));
        }
        backupSpec request = baInitDefaultSpec(specOf(base(), "/*"), c.type);
        // Without the file-space tables the incremental's entry is missing
        // (133): the statement applies whatever became of the file space.
        baPrepareRequest(session, &request, queue, reqtest::Calls::callback, &calls);
        EXPECT_EQ(request.queryScope, c.scope);
        EXPECT_EQ(request.diskCacheMethod, c.diskCache);
        EXPECT_STREQ(request.diskCacheLoc, c.location);
        VUD_FREE(request.nameLimits);
    }
}

// This platform has no system objects: whatever the kind, the request is
// not made one of them and keeps its settings.
TEST(SystemObjectRequests, NoKindNamesASystemObjectHere) {
    EXPECT_EQ(109, baInitSysObjSpec(nullptr, 0x20));
    for (uint32_t kind : {0x20u, 0x20000u, 0x30u, 0x400u, BA_SYSTEM_OBJECT_KINDS}) {
        SCOPED_TRACE(kind);
        backupSpec r = baInitDefaultSpec(nullptr, BACK_TYPE_INCREMENTAL);
        r.subdirs = 1;
        EXPECT_EQ(BA_RC_NO_SYSTEM_OBJECT, baInitSysObjSpec(&r, kind));
        EXPECT_EQ(r.backType, BACK_TYPE_INCREMENTAL);
        EXPECT_EQ(r.objType, 1u);
        EXPECT_EQ(r.subdirs, 1);
        EXPECT_EQ(r.groupLeaderSpec, nullptr);
    }
}

TEST(SystemObjectRequests, TheSnapshotSetParametersAreCleared) {
    backupSpec r = baInitDefaultSpec(nullptr, BACK_TYPE_SELECTIVE);
    int table = 0;
    r.groupTable = reinterpret_cast<groupTable_t *>(&table);
    r.priorTable = reinterpret_cast<groupTable_t *>(&table);
    r.vssParams[0] = 1;
    r.vssParams[2] = 7;
    r.vssObj = &table;
    r.subdirs = 1;
    EXPECT_EQ(0, baResetVssParms(&r));
    EXPECT_EQ(r.groupTable, nullptr);
    EXPECT_EQ(r.priorTable, nullptr);
    EXPECT_EQ(r.vssParams[0] | r.vssParams[1] | r.vssParams[2], 0u);
    EXPECT_EQ(r.vssObj, nullptr);
    EXPECT_EQ(r.subdirs, 1);
    EXPECT_EQ(0, baResetVssParms(nullptr));
}

} // namespace
