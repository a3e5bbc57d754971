// The request dispatch: restore specifications queued by kind into the
// request lists, the run of every list in its fixed order against the test
// peer (real files restored, deletes reaching the server), the kind of the
// last restore specification deciding a list, the file copy's messages, and the
// list building of a restore consumer with its not-found report and pick.
#include "testing/build_paths.h"
#include "restore/rest_dispatch.h"

#include "restore/tests/restore_peer_fixture.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "fileio/net_attrib.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/message_catalogue.h"
#include "options/error_reports.h"
#include "restore/request_list.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_setup.h"
#include "testing/peer/peer_objops.h"
#include "testing/peer/peer_restquery.h"
#include "verbs/server_attrib.h"

using namespace resttest;
using namespace streamtest;

namespace {

// Every callback call with the record's names at that moment.
struct Heard {
    int code;
    int rc;
    std::string message, destFs, destHl, destLl, srcFs;
};

int hearing(int code, rCallBackData *data, void *user, int rc, uint64_t, double, int) {
    auto *heard = static_cast<std::vector<Heard> *>(user);
    auto s = [](const char *p) { return std::string(p != nullptr ? p : ""); };
    heard->push_back({code, rc, s(data->messageText), s(data->destFs), s(data->destHl),
                      s(data->destLl), s(data->srcFsName)});
    return RC_CB_CONTINUE;
}

class Dispatch : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        query = vudpeer::installRestQueryHandlers(server, store);
        ops = vudpeer::installObjOpsHandlers(server, txn);
        session->maxTxnObjs = 16;
        restoreObject();
        rObj->callback = hearing;
        rObj->userData = &heard;
        lists = new_RequestListObj();
        ASSERT_NE(nullptr, lists);
        rmSetReqListObj(rObj, lists);
    }
    void TearDown() override {
        for (RestoreSpec_t *s : specs) {
            fmDeleteFileSpec(s->srcSpec);
            fmDeleteFileSpec(s->destSpec);
            s->srcSpec = s->destSpec = nullptr;
            delete_RestoreSpec(s);
        }
        delete_RequestListObj(lists);
        if (table != nullptr)
            delete_CorrSTable(table);
        RestorePeer::TearDown();
    }

    // A file (or directory when data is null) below src, stored on the peer
    // as a backup stores it; its object id.
    uint64_t stored(const std::string &rel, const char *data, Attrib *attrib = nullptr) {
        std::string path = src + rel;
        if (data == nullptr)
            EXPECT_EQ(0, mkdir(path.c_str(), 0750));
        else
            writeFile(path, data, 0640);
        uint64_t objId = nextId++;
        Spec s(src, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0)) << rel;
        if (attrib != nullptr)
            *attrib = a;
        Bytes bytes;
        if (data != nullptr) {
            ReadResult r = readStream(s, &a, 1, 65536);
            EXPECT_EQ(0, r.rc) << rel;
            bytes = storedForm(r.stream, Form::HeaderCompressed);
        }
        vudpeer::PeerObject o;
        o.id = vudpeer::copyKey('B', objId);
        o.kind = 'B';
        o.objId = objId;
        o.fsID = 1;
        size_t slash = rel.find_last_of('/');
        o.hl = rel.substr(0, slash + 1);
        o.ll = rel.substr(slash + 1);
        o.objType = data == nullptr ? 2 : 1;
        o.copyGroup = 1;
        unsigned char info[NETATTRIB_MAX_LEN];
        unsigned len = AttribToObjInfo(info, &a);
        o.objInfo.assign(info, info + len);
        store->put(o, data != nullptr ? &bytes : nullptr);
        return objId;
    }

    // A restore specification of the kind for everything in src + dir, to dst.
    RestoreSpec_t *request(func_t func, const std::string &dir, bool toDest = true) {
        RestoreSpec_t *s = new_RestoreSpec(-1);
        specs.push_back(s);
        s->func = func;
        s->srcSpec = fmNewFileSpec(src.c_str(), dir.c_str(), "/*");
        fmSetfsID(s->srcSpec, 1);
        s->destSpec = toDest ? fmNewFileSpec(dst.c_str(), "", "") : nullptr;
        s->preservePath = PRESERVE_COMPLETE;
        s->fsTable = table;
        return s;
    }
    uint32_t queued(int type) { return getNumRequestItems(lists, REQUEST_LIST_TYPE(type)); }
    std::vector<std::string> queriedPaths() {
        std::vector<std::string> out;
        for (const auto &q : query->seen())
            out.push_back(q.hl);
        return out;
    }
    const Heard *firstOf(int code) {
        for (const Heard &h : heard)
            if (h.code == code)
                return &h;
        return nullptr;
    }

    std::shared_ptr<vudpeer::PeerRestQuery> query;
    std::shared_ptr<vudpeer::PeerObjOps> ops;
    RequestListObj_t *lists = nullptr;
    corrSTable_t *table = nullptr;
    std::vector<RestoreSpec_t *> specs;
    std::vector<Heard> heard;
    uint64_t nextId = 200;
};

// Each kind is set up, its file space prepared or not, and queued in the
// list of its kind; the kinds not run here are refused with 131.
TEST_F(Dispatch, EveryKindIsQueuedInTheListOfItsKind) {
    table = new_CorrSTable("NODE", nullptr, 0, 0, nullptr, 0);
    ASSERT_NE(nullptr, table);
    fileSpaceInfo_t info{};
    snprintf(info.fsName, sizeof info.fsName, "%s", src.c_str());
    info.fsID = 7;
    info.dirDelimiter = '/';
    ASSERT_EQ(0, ctAddCorrItem(table, &info));

    struct Case {
        func_t func;
        int list;      // -1: refused
        bool prepared; // the file space is looked up before queuing
    } cases[] = {
        {0, 0, true},   {1, 0, true},    {2, 0, true},   {3, 1, false},  {4, 2, false},
        {5, 3, true},   {6, 1, false},   {7, 4, false},  {8, 0, true},   {9, -1, false},
        {10, -1, false}, {11, 0, true},  {12, 0, true},  {13, 0, true},  {14, -1, false},
        {15, 1, false}, {16, -1, false}, {17, 0, true},  {18, -1, false}, {19, 8, false},
        {20, 8, false}, {21, -1, false}, {22, -1, false}, {-1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        // A file space the table does not hold stops only the kinds that
        // prepare it.
        RestoreSpec_t *unknown = request(c.func, "/q");
        fmSetFileSpace(unknown->srcSpec, "/not/registered");
        fmSetfsID(unknown->srcSpec, 0);
        const int unknownRc = c.list < 0 ? 131 : c.prepared ? 2 : 0;
        const uint32_t before = c.list >= 0 ? queued(c.list) : 0;
        EXPECT_EQ(unknownRc, rpRequestHandler(rObj, unknown, 0));

        RestoreSpec_t *s = request(c.func, "/q");
        fmSetfsID(s->srcSpec, 0);
        s->singleObject = 1;
        EXPECT_EQ(c.list < 0 ? 131 : 0, rpRequestHandler(rObj, s, 0));
        if (c.list < 0)
            continue;
        EXPECT_EQ(0, s->singleObject) << "cleared before the set-up";
        EXPECT_EQ(before + (unknownRc == 0 ? 2u : 1u), queued(c.list));
        EXPECT_EQ(s, getRequestItem(lists, queued(c.list) - 1, REQUEST_LIST_TYPE(c.list)));
        if (c.prepared) {
            EXPECT_EQ(7u, s->srcSpec->fsID);
            ASSERT_NE(nullptr, s->fsName);
            EXPECT_EQ(src, s->fsName);
        } else {
            EXPECT_EQ(0u, s->srcSpec->fsID);
        }
    }
}

// The run takes the lists in the fixed order whatever order the
// restore specifications came in, runs every list even after a failing one
// and returns the largest result; the files come back byte for byte.
TEST_F(Dispatch, RunModeRunsTheListsInTheirOrderAndRestoresTheFiles) {
    stored("/seven", nullptr);
    // Kind 7 names its one object with known attributes.
    Attrib sevenAttrib{};
    ServerAttrib sevenQuery{};
    sevenQuery.objId = stored("/seven/s.txt", "seventh kind", &sevenAttrib);
    stored("/zero", nullptr);
    stored("/zero/z.bin", "plain restore\n\x01\x02");
    stored("/five", nullptr);
    stored("/five/f.cfg", "system object data");

    ASSERT_EQ(0, rpRequestHandler(rObj, request(19, "/never"), 0));
    RestoreSpec_t *seven = request(7, "/seven");
    fmSetFileName(seven->srcSpec, "/s.txt");
    seven->objType = 1;
    seven->singleAttrib = &sevenAttrib;
    seven->singleServerAttrib = &sevenQuery;
    ASSERT_EQ(0, rpRequestHandler(rObj, seven, 0));
    ASSERT_EQ(0, rpRequestHandler(rObj, request(0, "/zero"), 0));
    ASSERT_EQ(0, rpRequestHandler(rObj, request(5, "/five"), 0));
    // An image restore that cannot start (no image plug-in here): its
    // failure is the largest result, and the other lists still run.
    RestoreSpec_t *image = request(3, "/");
    image->destSpec = nullptr;
    ASSERT_EQ(0, rpRequestHandler(rObj, image, 0));

    int rc = rpRequestHandler(rObj, nullptr, 1);
    EXPECT_GT(rc, 0) << "the image list's failure";
    EXPECT_EQ("seventh kind", readFile(dst + "/seven/s.txt"));
    EXPECT_EQ("plain restore\n\x01\x02", readFile(dst + "/zero/z.bin"));
    EXPECT_EQ("system object data", readFile(dst + "/five/f.cfg"));

    // System objects (list 3), then the default list, then kind 7.
    std::vector<std::string> order;
    for (const Heard &h : heard)
        if (h.code == RCB_RESTORED && h.destLl.find('.') != std::string::npos)
            order.push_back(h.destLl);
    EXPECT_EQ((std::vector<std::string>{"/f.cfg", "/z.bin", "/s.txt"}), order);
    for (const auto &q : query->seen())
        EXPECT_NE(0u, q.hl.rfind("/never", 0)) << "kinds 19 and 20 are only queued";
    EXPECT_EQ(0, specs[3]->func) << "a system-object request runs as a plain restore";
}

// A list whose restore specifications have several kinds is run by the kind of
// its last one: a backup expire after a restore expires what both selected.
TEST_F(Dispatch, TheLastKindOfAListDecides) {
    stored("/a", nullptr);
    stored("/a/one", "first");
    stored("/b", nullptr);
    stored("/b/two", "second");

    struct Case {
        const char *name;
        func_t first, last;
        bool deletes;
    } cases[] = {
        {"restore, then expire", 0, 8, true},
        {"expire, then restore", 8, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        streamtest::run("rm -rf '" + dst + "'/*");
        RequestListObj_t *fresh = new_RequestListObj();
        rmSetReqListObj(rObj, fresh);
        ASSERT_EQ(0, rpRequestHandler(rObj, request(c.first, "/a", !c.deletes), 0));
        ASSERT_EQ(0, rpRequestHandler(rObj, request(c.last, "/b", !c.deletes), 0));
        size_t deletedBefore = ops->applied(*txn).size();
        EXPECT_EQ(0, DefaultRequestHandler(rObj, REQ_LIST_FILES));
        std::set<std::string> deleted;
        auto applied = ops->applied(*txn);
        for (size_t i = deletedBefore; i < applied.size(); i++)
            deleted.insert(applied[i].hl + applied[i].ll);
        if (c.deletes) {
            EXPECT_EQ(1u, deleted.count("/a/one")) << ::testing::PrintToString(deleted);
            EXPECT_EQ(1u, deleted.count("/b/two"));
            EXPECT_NE(0, access((dst + "/a/one").c_str(), F_OK)) << "nothing restored";
        } else {
            EXPECT_TRUE(deleted.empty());
            EXPECT_EQ("first", readFile(dst + "/a/one"));
            EXPECT_EQ("second", readFile(dst + "/b/two"));
        }
        rmSetReqListObj(rObj, lists);
        delete_RequestListObj(fresh);
    }
    // A kind that no list runs, last in a list, is its result.
    RestoreSpec_t *odd = request(0, "/a");
    ASSERT_EQ(0, addRequestItem(lists, odd, REQ_LIST_FUNC7));
    odd->func = 9;
    EXPECT_EQ(131, DefaultRequestHandler(rObj, REQ_LIST_FUNC7));
    EXPECT_EQ(0, DefaultRequestHandler(rObj, REQ_LIST_SYSOBJ)) << "an empty list";
}

// The file copy of a list: the report's messages when the controller asks
// for them, each marked restore specification copied, a failed copy logged and shown
// with its name, the last copy's result.
TEST_F(Dispatch, FileCopyReportsAndKeepsTheLastCopysResult) {
    ASSERT_NE(nullptr, newNlsGlobalObject(nullptr, 1));
    nlsReturnInfo_t info;
    ASSERT_EQ(0, nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLBackup, 1, 1, 1,
                        &info, nullptr));
    ZolRestoreController controller;
    controller.fileCopyReport = 2;
    rmSetRestCont(rObj, &controller);
    const char *names[] = {"first volume", "not copied", "last volume"};
    for (int i = 0; i < 3; i++) {
        RestoreSpec_t *s = request(0, "/c");
        s->noQryRestore = 1; // no list is built for it
        s->copyFromSnapshot = i != 1;
        s->msgInsert = StrDup(names[i]);
        s->fileCopyMode = 1;
        ASSERT_EQ(0, addRequestItem(lists, s, REQ_LIST_FILES));
    }
    // No snapshot volumes are known: every copy fails with 109.
    EXPECT_EQ(109, DefaultRequestHandler(rObj, REQ_LIST_FILES));
    std::vector<std::string> shown;
    for (const Heard &h : heard) {
        ASSERT_EQ(88, h.code);
        shown.push_back(h.message);
    }
    ASSERT_EQ(7u, shown.size()) << ::testing::PrintToString(shown);
    // The catalogue texts, by their bodies.
    const char *bodies[] = {"Restore from local snapshot volumes\n",
                            "not restored from the server.\n",
                            "Snapshot volumes to copy from: \t\t    0\n",
                            "could not be used: \t\t    0\n",
                            "Copying the objects from the snapshot volumes.\n"};
    for (int i = 0; i < 5; i++)
        EXPECT_NE(std::string::npos, shown[i].find(bodies[i])) << shown[i];
    EXPECT_NE(std::string::npos, shown[5].find("5266E"));
    EXPECT_NE(std::string::npos, shown[5].find("first volume"));
    EXPECT_NE(std::string::npos, shown[6].find("last volume"));
    rmSetRestCont(rObj, nullptr);
    nlterm();
    destroyNlsGlobalObject();
}

TEST(DispatchPick, ModeByKindAndEventKind) {
    struct Case {
        func_t func;
        uint32_t event;
        int mode;
    } cases[] = {
        {0, 0, 0},  {1, 0, 1},   {2, 0, 2},   {5, 0, 0},   {7, 0, 0},   {8, 0, 4},
        {11, 0, 6}, {12, 1, 9},  {12, 2, 10}, {12, 3, 11}, {12, 0, 0},  {12, 4, 0},
        {13, 0, 12}, {17, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.mode, rdPickMode(c.func, c.event)) << c.func << " event " << c.event;
}

// What a consumer's restore specification is turned into before its list is built.
TEST_F(Dispatch, ConsumerKindsAndNoQueryRequests) {
    struct Case {
        func_t func;
        int rc;
        rpType_t type;
        func_t after;
    } cases[] = {
        {0, 0, RP_TYPE_BACKUP, 0},   {1, 0, RP_TYPE_ARCHIVE, 1}, {2, 0, RP_TYPE_ARCHIVE, 2},
        {5, 0, RP_TYPE_BACKUP, 0},   {12, 0, RP_TYPE_ARCHIVE, 12}, {13, 0, RP_TYPE_BACKUP, 13},
        {3, 131, RP_TYPE_BACKUP, 3}, {4, 131, RP_TYPE_BACKUP, 4}, {9, 131, RP_TYPE_BACKUP, 9},
        {14, 131, RP_TYPE_BACKUP, 14}, {19, 131, RP_TYPE_BACKUP, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        rmSetrpType(rObj, RP_TYPE_BACKUP);
        RestoreSpec_t *s = request(c.func, "/nq");
        s->noQryRestore = 1;
        s->specialType = 1;
        rmSetObjectType(rObj, 0);
        EXPECT_EQ(c.rc, rpPreRestoreProcessing(rObj, s));
        EXPECT_EQ(c.type, rObj->rpType);
        EXPECT_EQ(c.after, s->func);
        EXPECT_EQ(c.rc == 0 ? 12 : 0, rObj->objectType);
    }
    EXPECT_TRUE(query->seen().empty()) << "a no-query request builds no list";

    // Directory-service objects are never restored without a query.
    stored("/nds", nullptr);
    stored("/nds/o", "object");
    RestoreSpec_t *nds = request(0, "/nds");
    nds->noQryRestore = 1;
    nds->singleObject = 1;
    fmSetTsaType(nds->srcSpec, FS_TSA_NDS);
    rpPreRestoreProcessing(rObj, nds);
    EXPECT_EQ(0, nds->noQryRestore);
    EXPECT_EQ(0, nds->singleObject);
    EXPECT_FALSE(query->seen().empty());
}

// Nothing matched is not a failure; an object of a file list is reported
// as not found with the names as given, before they were upper-cased.
TEST_F(Dispatch, NothingMatchedReportsAListedObjectNotFound) {
    struct Case {
        const char *name;
        bool fileList;
    } cases[] = {{"named in a file list", true}, {"named on the command line", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        RestoreSpec_t *s = request(0, "/absent");
        fmSetFileName(s->srcSpec, "/Mixed.Case");
        s->srcSpec->bFileList = c.fileList;
        // A file space that ignores case is asked in upper case.
        fmSetFSCaseSensitivity(s->srcSpec, 0);
        EXPECT_EQ(0, rpPreRestoreProcessing(rObj, s));
        bool upper = false;
        for (const auto &q : query->seen())
            upper = upper || q.hl.rfind("/ABSENT", 0) == 0;
        EXPECT_TRUE(upper);
        const Heard *h = firstOf(RCB_FAILED);
        if (!c.fileList) {
            EXPECT_EQ(nullptr, h);
            continue;
        }
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(2, h->rc);
        EXPECT_EQ(src, h->destFs);
        EXPECT_EQ("/absent", h->destHl);
        EXPECT_EQ("/Mixed.Case", h->destLl);
        EXPECT_EQ(src, h->message);
        EXPECT_EQ(src, h->srcFs);
    }
}

// A list building that fails is no "nothing matched": its code is the
// result and no object is reported not found.
TEST_F(Dispatch, AFailedListBuildingIsNotTakenForNothingMatched) {
    server.setMisbehaviour(vudpeer::kBackQryVerb, vudpeer::Misbehaviour::Abort);
    RestoreSpec_t *s = request(0, "/gone");
    s->srcSpec->bFileList = 1;
    EXPECT_NE(0, rpPreRestoreProcessing(rObj, s));
    EXPECT_EQ(nullptr, firstOf(RCB_FAILED));
}

// After a successful restore the system objects it brought back leave the
// reboot notice, unless their flag bits 0x70 say otherwise.
TEST_F(Dispatch, RestoredSystemObjectsLeaveTheRebootNotice) {
    stored("/sys", nullptr);
    Attrib attrib{};
    ServerAttrib found{};
    found.objId = stored("/sys/boot.cfg", "boot data", &attrib);
    struct Case {
        uint8_t flags;
        int notice;
    } cases[] = {{0, 956}, {0x10, 0}, {0x20, 0}, {0x40, 0}, {0x80, 956}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.flags));
        unlink((dst + "/sys/boot.cfg").c_str());
        rObj->rebootMsg = 0;
        RequestListObj_t *fresh = new_RequestListObj();
        rmSetReqListObj(rObj, fresh);
        RestoreSpec_t *s = request(0, "/sys");
        fmSetFileName(s->srcSpec, "/boot.cfg");
        s->singleObject = 1;
        s->singleAttrib = &attrib;
        s->singleServerAttrib = &found;
        s->objType = 0x20;
        rpSpecialRequest_t special{};
        special.rebootRelevant = 1;
        s->special = &special;
        s->noticeFlags = c.flags;
        ASSERT_EQ(0, addRequestItem(fresh, s, REQ_LIST_FILES));
        EXPECT_EQ(0, DefaultRequestHandler(rObj, REQ_LIST_FILES));
        EXPECT_EQ("boot data", readFile(dst + "/sys/boot.cfg"));
        EXPECT_EQ(c.notice, rmGetRebootMsg(rObj));
        EXPECT_EQ(c.notice != 0 ? 0x20u : 0u, s->srcSpec->systemObjectType);
        s->special = nullptr;
        rmSetReqListObj(rObj, lists);
        delete_RequestListObj(fresh);
    }
}

// The backup-set list stops at a request that was not sent: a receive for
// the others would miss its objects.
int startsSeen = 0;
int stopFirstStart(int code, rCallBackData *, void *, int, uint64_t, double, int) {
    return code == 1 && startsSeen++ == 0 ? RC_CB_ABORT : RC_CB_CONTINUE;
}

TEST_F(Dispatch, BackupSetRequestsStopAtTheFirstOneNotSent) {
    startsSeen = 0;
    rObj->callback = stopFirstStart;
    for (const char *set : {"/set1", "/set2"}) {
        RestoreSpec_t *s = request(4, set);
        ASSERT_EQ(0, rpRequestHandler(rObj, s, 0));
        EXPECT_EQ(7u, s->objectSetType);
    }
    EXPECT_EQ(RC_CB_ABORT, rpRequestHandler(rObj, nullptr, 1));
    EXPECT_EQ(1, startsSeen);
    for (const auto &v : server.received())
        EXPECT_NE(0x1600u, v.code) << "no object request went out";
}

// A pick request (keepDirTimes 1) that matched objects goes to the pick
// dialog, whose answer is the result; a plain one does not.
TEST_F(Dispatch, APickRequestGoesToThePickDialog) {
    stored("/p", nullptr);
    stored("/p/x", "pick me");
    RestoreSpec_t *plain = request(0, "/p");
    EXPECT_EQ(0, rpPreRestoreProcessing(rObj, plain));
    EXPECT_GT(rmGetListSize(rObj), 0u);
    RestoreSpec_t *pick = request(0, "/p");
    pick->keepDirTimes = 1;
    EXPECT_EQ(PICK_NOT_OFFERED, rpPreRestoreProcessing(rObj, pick));
}

} // namespace
