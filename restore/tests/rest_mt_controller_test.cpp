// The multi-session restore controller with its monitor and consumer
// threads: the return code of the task, the counters and flags, the request
// lists of a consumer, the volume list, the session limit, and whole runs in
// which the test plays the no-query restore that offers extra sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/thread_manager.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_mt_threads.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"

namespace {

template <class F> bool eventually(F f, int ms = 20000) {
    for (int i = 0; i < ms; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// Counts final reports and notes how many consumers were alive at each.
class ReportCounter : public ZolStatusOutput {
public:
    explicit ReportCounter(ZolRestoreController *c) : ctrl(c) {}
    void ccActionComplete(ZolStatusBlock *) override {
        ctrl->getNumLock();
        aliveAtReport = ctrl->changeReturnNum(RC_NUM_CONSUMERS, 0);
        ctrl->freeNumLock();
        reports++;
    }
    ZolRestoreController *ctrl;
    std::atomic<int> reports{0};
    std::atomic<int> aliveAtReport{-1};
};

// The whole program stays in multi-threaded mode once these tests ran: a
// thread that has left the controller may still be leaving the thread
// manager, whose locks must stay real.
class RestController : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        static const int tsdReady = pkTSDinit();
        (void)tsdReady;
        mpPoolInit();
        mgr = sharedManager();
        ASSERT_NE(mgr, nullptr);
        baseline = managerThreads();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        parent = new_SessionObject(options, 0);
        vs = new_SessionObject(options, 0);
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(vs, nullptr);
        src = fmNewFileSpec("/fs", "/dir", "/file");
    }
    void TearDown() override {
        for (RestoreSpec_t *s : specs)
            delete_RestoreSpec(s);
        fmDeleteFileSpec(src);
        delete_SessionObject(vs);
        delete_SessionObject(parent);
        delete options;
        // Every thread of the test has left the manager's count.
        EXPECT_TRUE(eventually([&] { return managerThreads() <= baseline; }));
    }

    // A server that offers extra restore sessions (function-map bit 23)
    // with the given session limit.
    void offerSessions(Sess_o *s, uint16_t serverLimit, int resourceUtil) {
        uint8_t map[16] = {};
        map[23 / 8] |= 0x80 >> (23 % 8);
        s->sessCopyFuncMap(map);
        s->sessSetUint16(65, serverLimit);
        options->resourceutilization = resourceUtil;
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

    // What a running no-query restore puts on the monitor queue when the
    // server offers more sessions.
    void postOffer(ZolRestoreController &c, RestoreSpec_t *s, uint16_t lan, uint16_t lanFree,
                   int overLanFree) {
        auto *e = static_cast<restMonQData_t *>(VUD_MALLOC(sizeof(restMonQData_t)));
        ASSERT_NE(e, nullptr);
        *e = restMonQData_t{s, nullptr, lanFree, lan, 0, 0, overLanFree};
        ASSERT_EQ(0, c.getMonQueue()->fifoQinsert(c.getMonQueue(), e));
    }

    int alive(ZolRestoreController &c) {
        c.getNumLock();
        int n = c.changeReturnNum(RC_NUM_CONSUMERS, 0);
        c.freeNumLock();
        return n;
    }

    // One manager for the whole program: a thread that has counted itself
    // out of the controller may still be leaving the manager's code.
    static Thread_o *sharedManager() {
        static Thread_o *m = [] {
            thrdCleanUp_t cleanUps[THRD_NUM_KEYS] = {};
            Thread_o *made = new_ThreadMgrObject(cleanUps);
            thrdSetAnchorManager(made);
            return made;
        }();
        return m;
    }

    int managerThreads() {
        auto *p = static_cast<ThreadMgrPrivate *>(mgr->privateP);
        pkAcquireMutexNested(p->lock);
        int n = p->liveThreads;
        pkReleaseMutexNested(p->lock);
        return n;
    }

    Thread_o *mgr = nullptr;
    int baseline = 0;
    clientOptions *options = nullptr;
    Sess_o *parent = nullptr;
    Sess_o *vs = nullptr;
    fileSpec_t *src = nullptr;
    std::vector<RestoreSpec_t *> specs;
    int finished = 0;
};

TEST(RestControllerCodes, FirstFailureStaysForceReplacesAndErrorSpecIsOwned) {
    ZolRestoreController c;
    c.setRetCode(0);
    EXPECT_EQ(0, c.getRetCode());
    c.setRetCode(12);
    c.setRetCode(8);
    EXPECT_EQ(12, c.getRetCode());
    c.forceRetCode(0);
    EXPECT_EQ(0, c.getRetCode());

    // The file specification goes with the code that is taken, and only then.
    fileSpec_t *first = fmNewFileSpec("/a", "/b", "/c");
    fileSpec_t *second = fmNewFileSpec("/x", "/y", "/z");
    c.setRetCode(4, first);
    c.setRetCode(9, second);
    EXPECT_EQ(4, c.getRetCode());
    EXPECT_EQ(first, c.getErrorFileSpec());
    fmDeleteFileSpec(second);
    c.ReleaseResources();
    fileSpec_t *empty = c.getErrorFileSpec();
    ASSERT_NE(empty, nullptr);
    c.ReleaseResources();
    c.ReleaseResources(); // safe twice
}

TEST(RestControllerCodes, FlagsAndConsumerRequests) {
    ZolRestoreController c;
    int finished = 0;
    c.isRestCFinishedP = &finished;
    EXPECT_EQ(0, c.boolRequest(RC_GET_NO_MORE_REQUESTS));
    c.boolRequest(RC_SET_NO_MORE_REQUESTS);
    EXPECT_EQ(1, c.boolRequest(RC_GET_NO_MORE_REQUESTS));
    EXPECT_EQ(1, c.boolRequest(static_cast<rCtype_t>(99)));
    EXPECT_EQ(0, c.boolRequest(RC_GET_FINISHED));
    c.boolRequest(RC_SET_FINISHED);
    EXPECT_EQ(1, finished);
    EXPECT_EQ(0, c.newCPRequest(RC_NUM_WAITING));
    c.abortProcessing();
    EXPECT_EQ(1, c.boolRequest(RC_GET_ABORT));
    c.resetAbortProcessing();
    EXPECT_EQ(0, c.boolRequest(RC_GET_ABORT));
    // Without a queue nothing can be queued.
    EXPECT_EQ(102, c.queueDeathToken(rest_deadb));
    EXPECT_EQ(102, c.addRequest(nullptr, 0));
    c.isRestCFinishedP = nullptr;
}

TEST(RestReqList, ListTypesAndBadTypes) {
    const struct {
        func_t func;
        int type;
    } cases[] = {{3, 1},  {6, 1},  {15, 1}, {4, 2},  {5, 3}, {7, 4}, {9, 5},  {10, 5}, {14, 6},
                 {16, 7}, {19, 8}, {20, 8}, {21, 9}, {0, 0}, {8, 0}, {22, 0}, {-1, 0}};
    for (auto c : cases)
        EXPECT_EQ(c.type, ZolRestoreReqList::GetRequestListType(c.func)) << "func " << c.func;

    ZolRestoreReqList l;
    ASSERT_EQ(0, l.init());
    RestoreSpec_t a{}, b{};
    auto t = static_cast<REQUEST_LIST_TYPE>(9);
    EXPECT_EQ(0, l.addRequestItem(&a, t));
    EXPECT_EQ(0, l.addRequestItem(&b, t));
    EXPECT_EQ(2u, l.getNumRequestItems(t));
    EXPECT_EQ(&a, l.getRequestItem(0, t));
    EXPECT_EQ(&b, l.getRequestItem(1, t));
    EXPECT_EQ(nullptr, l.getRequestItem(2, t));
    auto bad = static_cast<REQUEST_LIST_TYPE>(10);
    LinkedList_t *out = reinterpret_cast<LinkedList_t *>(&a);
    EXPECT_EQ(131, l.GetRequestList(bad, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(131, l.addRequestItem(&a, bad));
    EXPECT_EQ(nullptr, l.getRequestItem(0, bad));
    EXPECT_EQ(0u, l.getNumRequestItems(bad));
}

TEST(RestControllerVolumes, SameVolumeInAnotherCaseIsKeptOnce) {
    ZolRestoreController c;
    struct Vol {
        const char *name;
    } upper{"/VOL1"}, lower{"/vol1"}, other{"/vol2"};
    EXPECT_EQ(109, c.addVolumeListEntry(nullptr));
    EXPECT_EQ(0, c.addVolumeListEntry(reinterpret_cast<snapVolEntry_t *>(&lower)));
    EXPECT_EQ(0, c.addVolumeListEntry(reinterpret_cast<snapVolEntry_t *>(&upper)));
    EXPECT_EQ(0, c.addVolumeListEntry(reinterpret_cast<snapVolEntry_t *>(&other)));
    EXPECT_EQ(2u, c.getNumVolumeListEntries());
}

TEST_F(RestController, SessionLimitFromServerAndOption) {
    const struct {
        bool bit23;
        uint16_t server;
        int util;
        int expect;
    } cases[] = {
        {false, 8, 5, 1}, {true, 8, 0, 1}, {true, 8, 3, 3}, {true, 2, 6, 2}, {true, 0, 4, 1}};
    for (auto k : cases) {
        uint8_t none[16] = {};
        parent->sessCopyFuncMap(none);
        if (k.bit23)
            offerSessions(parent, k.server, k.util);
        else {
            parent->sessSetUint16(65, k.server);
            options->resourceutilization = k.util;
        }
        ZolRestoreController c;
        finished = 0;
        ASSERT_EQ(0, c.init(parent, parent, mgr, 0, &finished, 5, RP_TYPE_BACKUP, nullptr));
        EXPECT_EQ(k.expect, c.getMaxRestoreSessions())
            << "bit23 " << k.bit23 << " server " << k.server << " util " << k.util;
        ASSERT_NE(c.restObj, nullptr);
        EXPECT_EQ(&c, c.restObj->controller);
        EXPECT_EQ(c.getMonQueue(), c.restObj->monQueue);
        // updateType sets the kind of the statistics block.
        const struct {
            uint8_t func;
            cliFuncState_t kind;
        } kinds[] = {{1, 6},   {2, 4},   {3, 22},   {4, 5},  {12, 35}, {13, 36},
                     {15, 41}, {21, 33}, {200, 33}, {8, 33}, {20, 5}};
        for (auto t : kinds) {
            EXPECT_EQ(0, c.updateType(t.func));
            EXPECT_EQ(t.kind, c.getTaskObject()->ccGetStatusBlock()->opKind) << (int)t.func;
        }
        finished = 1; // single-session: no threads to stop
    }
}

TEST_F(RestController, InitWithoutClientOptionsFails) {
    Sess_o *bare = new_SessionObject(nullptr, 0);
    ASSERT_NE(bare, nullptr);
    ZolRestoreController c;
    EXPECT_EQ(102, c.init(bare, bare, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));
    EXPECT_EQ(nullptr, c.getConQueue());
    finished = 1;
    delete_SessionObject(bare);
}

// addRequest holds the driver back while 50 entries wait, not at 49.
TEST_F(RestController, FullConsumerQueueHoldsTheDriver) {
    ZolRestoreController c;
    ASSERT_EQ(0, c.init(parent, parent, mgr, 0, &finished, 5, RP_TYPE_BACKUP, nullptr));
    RestoreSpec_t *s = spec(19, 0);
    for (int i = 0; i < 49; i++)
        ASSERT_EQ(0, c.queueSpec(s, 0));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, c.addRequest(s, 0)); // 49 queued: at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    std::atomic<bool> added{false};
    std::thread driver([&] {
        c.addRequest(s, 0);
        added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(added.load());
    void *item = nullptr;
    ASSERT_EQ(0, c.getConQueue()->fifoQget(c.getConQueue(), &item));
    VUD_FREE(item);
    driver.join();
    EXPECT_TRUE(added.load());
    EXPECT_EQ(50u, c.getConQueue()->fifoQreturnNumEntries(c.getConQueue()));
    finished = 1;
}

// Two extra sessions offered with a limit of three: two more consumers start
// and each runs the request it is handed, and the task ends with one final
// report after the last consumer has ended.  The request is one that needs
// no server (func 19); the over-the-wire form is in rest_mt_wire_test.cpp.
TEST_F(RestController, ExtraSessionsStartConsumersAndOneFinalReport) {
    offerSessions(parent, 4, 3);
    auto *c = new ZolRestoreController;
    ReportCounter out(c);
    c->setVSSessP(vs);
    ASSERT_EQ(0, c->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));
    ASSERT_EQ(3, c->getMaxRestoreSessions());
    c->setOutputObject(&out, 1, 0, 0);

    RestoreSpec_t *s = spec(19, 1);
    // The running request keeps the session busy while the offers come.
    vs->sessLock(GETLOCK);
    ASSERT_EQ(0, c->addRequest(s, 1));
    postOffer(*c, s, 0, 0, 0); // first offer over LAN: worked on by the one running
    postOffer(*c, s, 2, 0, 0); // two more sessions
    c->boolRequest(RC_SET_NO_MORE_REQUESTS);
    EXPECT_TRUE(eventually([&] {
        return alive(*c) == 3 && c->getConQueue()->fifoQreturnNumEntries(c->getConQueue()) == 0;
    }));
    vs->sessLock(FREELOCK);

    EXPECT_EQ(0, c->waitTillComplete());
    EXPECT_EQ(1, finished);
    EXPECT_EQ(1, out.reports.load());
    EXPECT_EQ(0, out.aliveAtReport.load());
    delete c;
}

// A consumer that fails aborts the task: the idle consumers are retired
// without the driver saying so, and the task's code is the first failure,
// not the abort it caused.
TEST_F(RestController, FailureOfOneConsumerStopsTheOthers) {
    offerSessions(parent, 4, 3);
    auto *c = new ZolRestoreController;
    c->setVSSessP(vs);
    ASSERT_EQ(0, c->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));

    RestoreSpec_t *bad = spec(22, 0); // no such request: 131
    RestoreSpec_t *nqr = spec(19, 1);
    vs->sessLock(GETLOCK);
    ASSERT_EQ(0, c->addRequest(bad, 1));
    postOffer(*c, nqr, 0, 0, 0);
    postOffer(*c, nqr, 2, 0, 0);
    EXPECT_TRUE(eventually([&] {
        return alive(*c) == 3 && c->getConQueue()->fifoQreturnNumEntries(c->getConQueue()) == 0;
    }));
    vs->sessLock(FREELOCK);

    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&finished, __ATOMIC_ACQUIRE) == 1; }));
    EXPECT_EQ(0, alive(*c));
    EXPECT_EQ(1, c->boolRequest(RC_GET_ABORT));
    c->boolRequest(RC_SET_NO_MORE_REQUESTS);
    EXPECT_EQ(131, c->waitTillComplete());
    delete c;
}

// A consumer that fails before it collects anything (the work it is handed
// cannot be copied) is counted out: the monitor does not wait for it, the
// idle first consumer is retired and the task ends with that failure.
TEST_F(RestController, EarlyFailureIsCountedOutAndTheTaskEnds) {
    offerSessions(parent, 4, 3);
    auto *c = new ZolRestoreController;
    c->setVSSessP(vs);
    ASSERT_EQ(0, c->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));
    RestoreSpec_t *s = spec(19, 1);
    RestoreSpec_t *noSource = new_RestoreSpec(-1);
    ASSERT_NE(noSource, nullptr);
    noSource->noQryRestore = 1;
    specs.push_back(noSource);
    ASSERT_EQ(0, c->addRequest(s, 1));
    postOffer(*c, s, 0, 0, 0);
    postOffer(*c, noSource, 1, 0, 0);

    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&finished, __ATOMIC_ACQUIRE) == 1; }));
    EXPECT_EQ(0, alive(*c));
    c->boolRequest(RC_SET_NO_MORE_REQUESTS);
    EXPECT_EQ(102, c->waitTillComplete());
    delete c;
}

// The driver may destroy the controller while consumers still wait: they are
// told to stop and the queues outlive them.
TEST_F(RestController, DestroyWhileConsumersWait) {
    offerSessions(parent, 4, 3);
    auto *c = new ZolRestoreController;
    c->setVSSessP(vs);
    ASSERT_EQ(0, c->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));
    RestoreSpec_t *s = spec(19, 0);
    ASSERT_EQ(0, c->addRequest(s, 0));
    ASSERT_EQ(0, c->addRequest(nullptr, 1)); // done token: the one collected runs
    EXPECT_TRUE(eventually([&] {
        c->getNumLock();
        int waiting = c->changeReturnNum(RC_NUM_WAITING, 0);
        c->freeNumLock();
        return waiting == 1 && c->getConQueue()->fifoQreturnNumEntries(c->getConQueue()) == 0;
    }));
    delete c; // returns only after the monitor and the consumer have ended
    EXPECT_EQ(1, finished);
}

// reInit in the middle of a run stops its threads and starts a fresh run
// with the same finished flag, which the new monitor sets again.
TEST_F(RestController, ReInitStopsTheRunAndStartsAnother) {
    offerSessions(parent, 4, 3);
    auto *c = new ZolRestoreController;
    c->setVSSessP(vs);
    ASSERT_EQ(0, c->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr));
    RestoreSpec_t *s = spec(19, 0);
    ASSERT_EQ(0, c->addRequest(s, 1));
    EXPECT_TRUE(eventually([&] {
        c->getNumLock();
        int waiting = c->changeReturnNum(RC_NUM_WAITING, 0);
        c->freeNumLock();
        return waiting == 1;
    }));
    int ignored = 0;
    ASSERT_EQ(0, c->reInit(parent, parent, mgr, 1, &ignored, 5, RP_TYPE_BACKUP, nullptr));
    EXPECT_EQ(0, ignored);
    ASSERT_EQ(0, c->addRequest(s, 1));
    c->boolRequest(RC_SET_NO_MORE_REQUESTS);
    EXPECT_EQ(0, c->waitTillComplete());
    EXPECT_EQ(1, finished);
    delete c;
}

} // namespace
