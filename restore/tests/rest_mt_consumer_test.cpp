// One restore consumer driven by hand, without its thread: the name limits
// it gives a request, the file-copy report, the system-object requests, the
// object requests of a backup set, the end reports it sends to the monitor
// and the confirmations of the delete requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/rest_list.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_mt_threads.h"
#include "restore/restore_globals.h"
#include "session/session_object.h"
#include "testing/error_log.h"
#include "testing/peer/verb_test_peer.h"
#include "testing/test_catalogue.h"

namespace {

uint32_t be32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 |
           uint32_t(v[at + 3]);
}

void setBit(uint8_t *map, int bit) {
    map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
}

// What the consumer's restore object told its callback.
struct Seen {
    std::vector<int> codes;
    std::vector<int> rcs;
    std::vector<std::string> texts; // messageText at code 88
    std::map<int, int> answers;
    static int call(int code, rCallBackData *data, void *user, int rc, uint64_t, double, int) {
        auto *s = static_cast<Seen *>(user);
        s->codes.push_back(code);
        s->rcs.push_back(rc);
        if (code == 88)
            s->texts.push_back(data->messageText != nullptr ? data->messageText : "");
        auto it = s->answers.find(code);
        return it == s->answers.end() ? 140 : it->second;
    }
};

class RestConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(options, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(&peer);
        ASSERT_EQ(0, ctrl.init(session, session, nullptr, 0, &finished, 5, RP_TYPE_BACKUP,
                               nullptr));
        restThreadArgs_t args{&ctrl,         nullptr,        session, session, nullptr,
                              ctrl.conQueue, ctrl.monQueue, &finished, nullptr, nullptr, 1};
        consumer = new ZolRestoreConsumer(&args);
        consumer->reqList = new ZolRestoreReqList;
        ASSERT_EQ(0, consumer->reqList->init());
        RestorePrivObject_t *r =
            new_RestoreObj(session, RP_TYPE_BACKUP, Seen::call, &seen);
        ASSERT_NE(r, nullptr);
        rmSetMonQueue(r, ctrl.getMonQueue());
        rmSetRestCont(r, &ctrl);
        rmSetRestGlobalData(r, ctrl.getRestGlobalDataObject());
        rmSetSystemObj(r, ctrl.systemObjects);
        rmSetDcListObj(r, ctrl.dcList);
        consumer->restObj = r;
        src = fmNewFileSpec("/fs", "/dir", "/file");
    }
    void TearDown() override {
        delete consumer; // deletes its restore object and lists
        for (RestoreSpec_t *s : specs)
            delete_RestoreSpec(s);
        fmDeleteFileSpec(src);
        finished = 1;
        ctrl.ReleaseResources();
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        delete options;
    }

    RestoreSpec_t *spec(func_t func, int noQry) {
        RestoreSpec_t *s = new_RestoreSpec(-1);
        EXPECT_NE(s, nullptr);
        s->func = func;
        s->noQryRestore = noQry;
        EXPECT_EQ(0, rmSetFilespecs(s, src, nullptr));
        specs.push_back(s);
        return s;
    }

    // Collected as the consumer's current list type.
    void collect(RestoreSpec_t *s, int type) {
        consumer->rlType = static_cast<REQUEST_LIST_TYPE>(type);
        ASSERT_EQ(0, consumer->reqList->addRequestItem(s, consumer->rlType));
    }

    RestorePrivObject_t *obj() { return consumer->restObj; }

    unsigned monitorEntries() {
        return ctrl.getMonQueue()->fifoQreturnNumEntries(ctrl.getMonQueue());
    }

    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    VerbTestPeer peer;
    ZolRestoreController ctrl;
    ZolRestoreConsumer *consumer = nullptr;
    Seen seen;
    fileSpec_t *src = nullptr;
    std::vector<RestoreSpec_t *> specs;
    int finished = 0;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(RestConsumer, NameLimitsFollowTheServerAndTheRequest) {
    const struct {
        bool bit28, bit40, client31;
        func_t func;
        bool disableLong;
        uint32_t hl, ll;
    } cases[] = {
        {false, true, true, 0, false, 1024, 256}, // no long low-level names
        {true, false, true, 0, false, 1024, 512},
        {true, true, false, 0, false, 1024, 512},
        {true, true, true, 0, false, 6000, 512},
        {true, true, true, 17, false, 6000, 512},
        {true, true, true, 1, false, 1024, 512}, // retrieve
        {true, true, true, 2, false, 1024, 512}, // archive delete
        {true, true, true, 0, true, 1024, 512},  // DISABLELONGNAME
    };
    for (const auto &c : cases) {
        uint8_t server[16] = {};
        if (c.bit28)
            setBit(server, 28);
        if (c.bit40)
            setBit(server, 40);
        session->sessCopyFuncMap(server);
        if (c.client31)
            setBit(session->clientFuncMap, 31);
        else
            session->clientFuncMap[31 / 8] &= uint8_t(~(0x80 >> (31 % 8)));
        TEST_DISABLELONGNAME.set = c.disableLong ? 1 : 0;
        RestoreSpec_t *s = spec(c.func, 0);
        ZolRestoreConsumer::SetNameLimits(session, s);
        EXPECT_EQ(c.hl, s->maxHlLength) << "bit28 " << c.bit28 << " bit40 " << c.bit40
                                        << " client31 " << c.client31 << " func " << c.func
                                        << " disable " << c.disableLong;
        EXPECT_EQ(c.ll, s->maxLlLength) << "func " << c.func;
    }
    TEST_DISABLELONGNAME.set = 0;
}

// The copy of objects from snapshot volumes: the header of the report when
// it is due, message 13061 before the first copy, and for every copy that
// fails message 5266 with its name, in the error log and on the callback.
// Copies not marked are not run; the last copy decides the result.
TEST_F(RestConsumer, FileCopyReportAndFailedCopies) {
    char dirTemplate[] = "/tmp/rest_mt_consumer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    std::string dir = dirTemplate;
    ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
        dir, "5266 \"QRM5266E \\001copy of '%s' failed\\n\"\n"
             "13058 \"QRM13058I copy header\\n\"\n"
             "13060 \"QRM13060I volume summary\\n\"\n"
             "13061 \"QRM13061I copying now\\n\"\n"
             "13062 \"QRM13062I volumes:\"\n"
             "13063 \"QRM13063I failed volumes:\"\n"));
    std::string log = dir + "/error.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));

    struct Vol {
        const char *name;
    } v1{"/snap1"}, v2{"/snap2"};
    ASSERT_EQ(0, ctrl.addVolumeListEntry(reinterpret_cast<snapVolEntry_t *>(&v1)));
    ASSERT_EQ(0, ctrl.addVolumeListEntry(reinterpret_cast<snapVolEntry_t *>(&v2)));

    const struct {
        uint8_t report;
        bool header, notice;
    } cases[] = {{2, true, true}, {1, false, true}, {0, false, false}};
    for (const auto &c : cases) {
        seen = Seen{};
        ctrl.fileCopyReport = c.report;
        consumer->reqList->ReleaseResources();
        ASSERT_EQ(0, consumer->reqList->init());
        RestoreSpec_t *a = spec(0, 0), *skipped = spec(0, 0), *b = spec(0, 0);
        a->copyFromSnapshot = 1;
        a->msgInsert = StrDup("copyA");
        skipped->msgInsert = StrDup("notMarked");
        b->copyFromSnapshot = 1;
        b->fileCopyMode = 1;
        b->msgInsert = StrDup("copyB");
        for (RestoreSpec_t *s : {a, skipped, b})
            collect(s, 0);

        // No volume list and no enumerator: each copy fails with 109.
        EXPECT_EQ(109, consumer->ProcessRequest(obj(), b, 0, 0, 3));

        std::vector<std::string> want;
        if (c.header)
            want = {"copy header\n", "volume summary\n", "volumes: \t\t    2\n",
                    "failed volumes: \t\t    0\n"};
        if (c.notice)
            want.push_back("copying now\n");
        want.push_back("copy of 'copyA' failed\n");
        want.push_back("copy of 'copyB' failed\n");
        // The bodies: the message layer gives each its prefix.
        std::vector<std::string> bodies;
        for (const std::string &t : seen.texts)
            bodies.push_back(t.substr(t.find(' ') + 1));
        EXPECT_EQ(want, bodies) << "report " << int(c.report);
        // The end of the copy goes to the callback with its result.
        ASSERT_FALSE(seen.codes.empty());
        EXPECT_EQ(9, seen.codes.back());
        EXPECT_EQ(109, seen.rcs.back());
    }
    vudtest::closeErrorLog();
    std::string text = readFile(log);
    EXPECT_NE(std::string::npos, text.find("copy of 'copyA' failed"));
    EXPECT_NE(std::string::npos, text.find("copy of 'copyB' failed"));
    EXPECT_EQ(std::string::npos, text.find("notMarked"));
    nlterm();
    destroyNlsGlobalObject();
    std::filesystem::remove_all(dir);
}

// The first system object that cannot be prepared stops the request: its
// code goes to the controller and to the error log with the object's name
// (without its leading separator); the request keeps its own source.
TEST_F(RestConsumer, SystemObjectRequestStopsAtTheFirstFailure) {
    EXPECT_EQ(0, consumer->ProcessSysObjRequest(obj(), nullptr)); // nothing collected

    char dirTemplate[] = "/tmp/rest_mt_sysobj_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    ASSERT_NO_FATAL_FAILURE(
        vudtest::openTestCatalogue(dirTemplate, "5250 \"QRM5250E \\001%s %s %d %s %d\\n\"\n"));
    std::string log = std::string(dirTemplate) + "/error.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));

    fileSpec_t *sys = fmNewFileSpec("/SYSOBJ", "/", "/REG");
    ASSERT_EQ(0, fmSetSystemObjectName(sys, "/SYSTEM STATE"));
    RestoreSpec_t *first = spec(22, 0), *second = spec(22, 0);
    fileSpec_t *own = first->srcSpec;
    first->srcSpec->systemObjectSpec = sys;
    collect(first, 3);
    collect(second, 3);

    EXPECT_EQ(131, consumer->ProcessSysObjRequest(obj(), second));
    EXPECT_EQ(131, ctrl.getRetCode());
    EXPECT_EQ(own, first->srcSpec);
    vudtest::closeErrorLog();
    std::string text = readFile(log);
    EXPECT_NE(std::string::npos,
              text.find("Restoring system object 'SYSTEM STATE' failed with rc=131. "
                        "Processing stop."))
        << text;
    first->srcSpec->systemObjectSpec = nullptr;
    fmDeleteFileSpec(sys);
    nlterm();
    destroyNlsGlobalObject();
    std::filesystem::remove_all(dirTemplate);
}

// A restore from a backup set (its file-space table holds a TOC set token)
// and a backup-set restore of its own kind send every collected request as
// an object request, the last one marked, each with the token of its table.
// A send that fails stops the object set there: without all its requests
// the server's stream would miss objects and still end well.
TEST_F(RestConsumer, BackupSetRequestsGoAsObjectRequests) {
    corrSTable_t *table = new_CorrSTable(nullptr, "SET1", 0x0A0B0C0D, 0, "SET1", 0);
    ASSERT_NE(table, nullptr);
    const struct {
        func_t func;
        int noQry;
        int failFirst;
        size_t sends;
        uint32_t setType;
    } cases[] = {
        {0, 1, 0, 2, 7}, // no-query restore from a backup set: marked as one
        {4, 0, 0, 2, 0}, // backup-set restore
        {0, 1, -50, 0, 7},
    };
    for (const auto &c : cases) {
        peer.sent.clear();
        consumer->reqList->ReleaseResources();
        ASSERT_EQ(0, consumer->reqList->init());
        RestoreSpec_t *a = spec(c.func, c.noQry), *b = spec(c.func, c.noQry);
        for (RestoreSpec_t *s : {a, b}) {
            s->fsTable = table;
            ASSERT_EQ(0, setObjectSetName(s, "SET1"));
            collect(s, c.func == 4 ? 2 : 0);
        }
        if (c.failFirst != 0)
            peer.failNextSend(c.failFirst);
        int rc = consumer->ProcessRequest(obj(), b, 0, 0, 2);
        ASSERT_EQ(c.sends, peer.sent.size()) << "func " << c.func;
        if (c.failFirst != 0) {
            EXPECT_EQ(c.failFirst, rc);
        }
        for (size_t i = 0; i < peer.sent.size(); i++) {
            EXPECT_EQ(i + 1 == c.sends ? 1 : 0, peer.sent[i][64]) << i;
            EXPECT_EQ(0x0A0B0C0Du, be32(peer.sent[i], 65)) << i;
        }
        EXPECT_EQ(c.setType, a->objectSetType) << "func " << c.func;
        EXPECT_EQ(0u, monitorEntries());
    }
    for (RestoreSpec_t *s : specs)
        s->fsTable = nullptr;
    delete_CorrSTable(table);
}

// Which ends the monitor hears of: those of no-query restores, but not of a
// backup set, not of the final end request and not of the kinds whose end
// nobody waits for.  No restore specification is freed here: the request lists and the
// other consumers' copies still point at it.
TEST_F(RestConsumer, EndReportsOfNoQueryRestoresOnly) {
    corrSTable_t *table = new_CorrSTable(nullptr, "SET1", 77, 0, "SET1", 0);
    ASSERT_NE(table, nullptr);
    const struct {
        const char *label;
        func_t func;
        int noQry;
        bool backupSet;
        int bEndRequest;
        bool signalled;
    } cases[] = {
        {"no-query restore", 0, 1, false, 0, true},
        {"no-query retrieve", 1, 1, false, 0, true},
        {"backup set", 0, 1, true, 0, false},
        {"final end request", 0, 1, false, 1, false},
        {"classic restore", 0, 0, false, 0, false},
        {"image (list 1)", 3, 1, false, 0, false},
        {"system objects (list 3)", 5, 1, false, 0, false},
        {"queued only (list 8)", 19, 1, false, 0, false},
        // The driver's restore specifications stay the driver's (freed by it after the task).
        {"backup expire", 8, 0, false, 0, false},
        {"group delete", 11, 0, false, 0, false},
    };
    for (const auto &c : cases) {
        RestoreSpec_t *s = spec(c.func, c.noQry);
        if (c.backupSet)
            s->fsTable = table;
        EXPECT_EQ(0, consumer->HandleEndRequest(obj(), s, 12, c.bEndRequest)) << c.label;
        ASSERT_EQ(c.signalled ? 1u : 0u, monitorEntries()) << c.label;
        if (c.signalled) {
            void *item = nullptr;
            ASSERT_EQ(0, ctrl.getMonQueue()->fifoQget(ctrl.getMonQueue(), &item));
            auto *e = static_cast<restMonQData_t *>(item);
            EXPECT_EQ(s, e->spec);
            EXPECT_EQ(obj(), e->restObj);
            EXPECT_EQ(12, e->retCode);
            EXPECT_EQ(1, e->bEndRequest);
            EXPECT_EQ(0, e->lanPath + e->lanFreePath);
            VUD_FREE(e);
        }
        s->fsTable = nullptr;
    }
    // Without a monitor queue the end cannot be reported.
    RestoreSpec_t *s = spec(0, 1);
    rmSetMonQueue(obj(), nullptr);
    EXPECT_EQ(102, consumer->HandleEndRequest(obj(), s, 0, 0));
    delete_CorrSTable(table);
}

// The delete requests: an empty restore list gives 2 and a confirmation
// that is not given stops the request before anything reaches the server.
TEST_F(RestConsumer, DeleteRequestsNeedObjectsAndConfirmation) {
    const struct {
        func_t func;
        bool withEntry;
        int confirmCode;
        int answer;
        int want;
    } cases[] = {
        {2, false, 46, 140, 2},  {2, true, 46, 101, 101}, {13, false, 90, 140, 2},
        {13, true, 90, 159, 159}, {12, false, 0, 140, 2},  {15, true, 92, 101, 101},
    };
    for (const auto &c : cases) {
        peer.sent.clear();
        seen = Seen{};
        if (c.confirmCode != 0)
            seen.answers[c.confirmCode] = c.answer;
        rpDestroyRestList(obj());
        RestoreSpec_t *s = spec(c.func, 0);
        s->confirm = 1;
        collect(s, ZolRestoreReqList::GetRequestListType(c.func));
        if (c.withEntry) {
            ASSERT_EQ(0, rpAdd(obj(), s, 1, "/fs", "/dir", "/file", nullptr, 0, 0, nullptr,
                               nullptr, nullptr, nullptr, nullptr, 0));
        }
        EXPECT_EQ(c.want, consumer->ProcessRequest(obj(), s, 0, 0, 1)) << "func " << c.func;
        EXPECT_TRUE(peer.sent.empty()) << "func " << c.func;
        if (c.want != 2 && c.confirmCode != 0) {
            EXPECT_EQ(std::vector<int>{c.confirmCode}, seen.codes) << "func " << c.func;
        }
    }
}

// Kinds without a driver here, and the queued-only kinds that take the
// task's replace mode.
TEST_F(RestConsumer, UnknownKindsAndQueuedOnlyKinds) {
    for (func_t func : {6, 18, 22, 200}) {
        RestoreSpec_t *s = spec(func, 0);
        EXPECT_EQ(131, consumer->ProcessRequest(obj(), s, 0, 0, 1)) << func;
    }
    ctrl.getRestGlobalDataObject()->replaceMode = REST_REPLACE_ALL;
    RestoreSpec_t *s = spec(20, 0);
    EXPECT_EQ(0, consumer->ProcessRequest(obj(), s, 0, 0, 1));
    EXPECT_EQ(REST_REPLACE_ALL, obj()->cbData->replaceMode);
    // A classic restore that found nothing, alone, is "nothing matched".
    RestoreSpec_t *none = spec(0, 0);
    collect(none, 0);
    EXPECT_EQ(2, consumer->ProcessRequest(obj(), none, 0, 0, 1));
}

} // namespace
