// The end of a backup function: its transactions end in any order and the
// function is finished once, by the last of them; the file space's last
// incremental date goes to the server only when the function ended well,
// every object of it reached the server and nobody aborted; the senders of
// special objects hand the deduplication and mount results to the consumer
// and end everything else.
#include <gtest/gtest.h>

#include "backup/ba_controller.h"
#include "backup/selective.h"
#include "backup/txn_consumer.h"
#include "backup/tests/req_fixture.h"
#include "options/binding.h"

namespace {

using reqtest::ReqPeerTest;

// The final statistics reports (code 83) and error reports (code 71).
struct Reports {
    std::vector<txnStatusReport_t> finals;
    std::vector<int> errors;
    static int callback(int code, void *block, void *data) {
        auto *self = static_cast<Reports *>(data);
        if (code == TXN_CB_STATUS)
            self->finals.push_back(*static_cast<txnStatusReport_t *>(block));
        else if (code == TXN_CB_FATAL)
            self->errors.push_back(static_cast<txnErrorStatus_t *>(block)->rc);
        return 140;
    }
};

class PostProcess : public ReqPeerTest {
protected:
    void SetUp() override {
        ReqPeerTest::SetUp();
        ending = tlNewConsumerTxn(session, Reports::callback, &reports, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(ending, nullptr);
    }
    void TearDown() override {
        tlDeleteConsumerTxn(ending);
        ReqPeerTest::TearDown();
    }
    // A function of an incremental of the whole file space, with n
    // transactions counted into it; the last of them is its final one.
    txnFuncSpecInfo_t *function(std::vector<txnSpec_t *> &txns, int n, uint32_t itemsEach = 0) {
        txnFuncSpec_t args;
        tlInitFuncSpecInfo(&args);
        args.producer = &obj->producer;
        args.fileSpec = specOf(base(), "");
        args.requestType = 0;
        EXPECT_EQ(0, tlCreateFuncSpecInfo(&args));
        txnFuncSpecInfo_t *info = obj->producer.funcInfo;
        obj->producer.funcInfo = nullptr;
        info->fsUpdateTimes = 1;
        info->reqWord11 = 1;
        for (int i = 0; i < n; i++) {
            txns.push_back(tlNewTxnSpec(info, itemsEach));
            txns.back()->txnNumber = uint32_t(i + 1);
        }
        info->outstandingTxns = n;
        info->lastTxn = 1;
        return info;
    }
    size_t dateUpdates() {
        size_t n = 0;
        for (uint16_t a : fsUpdActions())
            n += a == 16;
        return n;
    }

    Reports reports;
    txnConsumerObject_t *ending = nullptr;
};

TEST_F(PostProcess, ThreeTransactionsEndingAsThreeOneTwoFinishTheFunctionOnce) {
    std::vector<txnSpec_t *> t;
    function(t, 3);
    tlPostProcessTxnSpec(ending, t[2], 0, nullptr);
    EXPECT_TRUE(reports.finals.empty());
    tlPostProcessTxnSpec(ending, t[0], 0, nullptr);
    EXPECT_TRUE(reports.finals.empty());
    EXPECT_EQ(0u, dateUpdates());
    tlPostProcessTxnSpec(ending, t[1], 0, nullptr);
    ASSERT_EQ(1u, reports.finals.size());
    EXPECT_EQ(8u, reports.finals[0].statusKind);
    EXPECT_EQ(0, reports.finals[0].statusCode);
    EXPECT_EQ(1u, dateUpdates());
}

// The transactions' results against the last-incremental date: a failure
// of any transaction (140 is none), a transaction thrown away with objects
// in it (each object counted as failed), a failed object, or an abort of
// the operation keeps the date from the server.
TEST_F(PostProcess, TheLastIncrementalDateOnlyAfterAFunctionThatEndedWell) {
    struct Case {
        const char *what;
        std::vector<int> rcs;
        uint32_t itemsEach;
        bool failedObject;
        bool abort;
        size_t updates;
        int funcRc;
        uint32_t failed;
    } cases[] = {
        {"all well", {0, 0, 0}, 0, false, false, 1, 0, 0},
        {"104 in the middle", {0, 104, 0}, 0, false, false, 0, 104, 0},
        {"140 is no failure", {140, 0, 140}, 0, false, false, 1, 0, 0},
        {"first failure stays", {0, 104, 155}, 0, false, false, 0, 104, 0},
        {"thrown away with objects", {0, 125, 0}, 2, false, false, 0, 125, 2},
        {"a failed object", {0, 0, 0}, 0, true, false, 0, 0, 0},
        {"aborted operation", {0, 0, 0}, 0, false, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports.finals.clear();
        size_t before = dateUpdates();
        ZolBackupController controller;
        controller.lock = pkCreateMutex();
        if (c.abort)
            controller.bacBoolRequest(BAC_SET_ABORT);
        std::vector<txnSpec_t *> t;
        txnFuncSpecInfo_t *info = function(t, int(c.rcs.size()), c.itemsEach);
        if (c.failedObject)
            info->failedObjects = 1;
        for (size_t i = 0; i < t.size(); i++)
            tlPostProcessTxnSpec(ending, t[i], c.rcs[i], &controller);
        EXPECT_EQ(c.updates, dateUpdates() - before);
        ASSERT_EQ(1u, reports.finals.size());
        EXPECT_EQ(c.abort ? 32u : 8u, reports.finals[0].statusKind);
        EXPECT_EQ(c.funcRc, reports.finals[0].statusCode);
        EXPECT_EQ(c.failed + (c.failedObject ? 1 : 0), reports.finals[0].statusValue);
    }
}

// A function information without its check value is left alone.
TEST_F(PostProcess, ADamagedFunctionIsNotTouched) {
    std::vector<txnSpec_t *> t;
    txnFuncSpecInfo_t *info = function(t, 1);
    info->checkValue = 0;
    tlPostProcessTxnSpec(ending, t[0], 0, nullptr);
    EXPECT_EQ(1, info->outstandingTxns);
    EXPECT_TRUE(reports.finals.empty());
    info->checkValue = FUNC_SPEC_INFO_CHECK;
    tlPostProcessTxnSpec(ending, t[0], 0, nullptr);
    EXPECT_EQ(1u, reports.finals.size());
}

// The special senders' results: the mount and deduplication results go
// back to the consumer with the transaction kept; the others end it.
TEST_F(PostProcess, SpecialSendersPassTheHandOverResultsThrough) {
    struct Case {
        int rc;
        int returned;
        bool ended;
        bool dedupCleared;
        int errorReported;
    } cases[] = {
        {41, 41, false, false, 0},    {254, 254, false, false, 0}, {255, 255, false, true, 0},
        {257, 257, false, true, 0},   {972, 972, false, false, 0}, {973, 973, false, true, 0},
        {0, 140, true, false, 0},     {101, 101, true, false, 101}, {906, 140, true, false, 906},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        reports.errors.clear();
        std::vector<txnSpec_t *> t;
        txnFuncSpecInfo_t *info = function(t, 2, 1);
        TxnBlock *item = &t[0]->items[0];
        item->dedupEligible = 1;
        tlResetClientDedup();
        EXPECT_EQ(c.returned, tlSpecialSendResult(ending, t[0], item, c.rc, nullptr));
        // A refusal switches client deduplication off for the whole process:
        // the producers' rules and the consumers read the same switch.
        EXPECT_EQ(c.dedupCleared, tlClientDedupOff());
        tlResetClientDedup();
        EXPECT_EQ(c.ended ? 1 : 2, info->outstandingTxns);
        if (!c.ended) {
            EXPECT_EQ(c.rc, t[0]->flushRc);
            EXPECT_EQ(c.dedupCleared ? 0 : 1, item->dedupEligible);
            tlPostProcessTxnSpec(ending, t[0], 125, nullptr);
        }
        EXPECT_EQ(c.errorReported != 0 ? std::vector<int>{c.errorReported} : std::vector<int>{},
                  reports.errors);
        tlPostProcessTxnSpec(ending, t[1], 0, nullptr);
    }
}

TEST_F(PostProcess, TheSpecialSendersOfThisPlatform) {
    std::vector<txnSpec_t *> t;
    txnFuncSpecInfo_t *info = function(t, 5, 1);
    // No virtual-machine backup here: reported, ended, and the consumer
    // goes on.
    EXPECT_EQ(140, tlVMSend(ending, t[0], nullptr));
    EXPECT_EQ(std::vector<int>{906}, reports.errors);
    EXPECT_EQ(4, info->outstandingTxns);
    // A NAS or mail-server transaction without its plug-in object fails
    // with 131 and still ends.
    EXPECT_EQ(0, tlNasSend(ending, t[1], nullptr));
    EXPECT_EQ(0, tlVelqSend(ending, t[2], nullptr));
    EXPECT_EQ((std::vector<int>{906, 131, 131}), reports.errors);
    EXPECT_EQ(2, info->outstandingTxns);
    // The objects of a database were sent by the request code.
    EXPECT_EQ(0, tlRz4Send(ending, t[3], nullptr));
    // An empty transaction only ends.
    t[4]->numItems = 0;
    EXPECT_EQ(140, tlImageSend(ending, t[4], nullptr));
    ASSERT_EQ(1u, reports.finals.size());
    EXPECT_EQ(906, reports.finals[0].statusCode) << "the function's first failure";
}

// The end of a walk that failed with 162, 210 or 281: the open
// transaction is thrown away, the failure is the function's, and the file
// space's last incremental date is not recorded.
TEST_F(PostProcess, AnAbortedWalkRecordsItsFailureAndNoDate) {
    make("f", 100);
    for (int walkRc : {0, 162, 210, 281}) {
        SCOPED_TRACE(walkRc);
        reports.finals.clear();
        size_t before = dateUpdates();
        fileSpec_t *spec = specOf(base(), "/f");
        backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_INCR_BY_DATE);
        request.entireFs = 1;
        txnFuncSpec_t args;
        tlInitFuncSpecInfo(&args);
        args.producer = &obj->producer;
        args.fileSpec = spec;
        args.requestType = BACK_TYPE_INCR_BY_DATE;
        ASSERT_EQ(0, tlCreateFuncSpecInfo(&args));
        obj->producer.funcInfo->fsUpdateTimes = 1;
        obj->producer.funcInfo->reqWord11 = 1;
        ASSERT_EQ(0, tlInit(&obj->producer, 0, 0));
        tlSetTxnType(&obj->producer, TXN_TYPE_INCR);
        Attrib a{};
        ASSERT_EQ(0, fioGetAttrib(spec, &a, 0));
        pbFileBind(session->policy, fmGetFullName(spec), &a, 0, PB_OBJ_FILE, 0);
        ASSERT_EQ(0, tlBackObj(&obj->producer, 1, &request, &a, spec));
        EXPECT_EQ(walkRc, baEndWalk(obj, &request, walkRc));
        tlSetProdFinished(&obj->producer, 1);
        for (txnSpec_t *t : drain())
            tlPostProcessTxnSpec(ending, t, 0, nullptr);
        EXPECT_EQ(walkRc == 0 ? 1u : 0u, dateUpdates() - before);
        ASSERT_EQ(1u, reports.finals.size());
        EXPECT_EQ(walkRc, reports.finals[0].statusCode);
    }
}

} // namespace
