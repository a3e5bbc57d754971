// The remote operation monitor against scripted server answers: a remote
// operation followed to its end, failed and cancelled operations, the wait
// notice, the byte increments, the bound on a failed state without a reason,
// and the remote process list.
#include "taskstatus/remote_op_monitor.h"

#include <gtest/gtest.h>

#include "backup/txn_block.h"
#include "fileio/net_attrib.h"
#include "taskstatus/tests/driver_test_support.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_table.h"

using namespace drivertest;
using namespace verbtest;
using vudpeer::VerbBuilder;

namespace {

// These seven bytes go in at offset 18, which is why the next field of the answer starts at offset
// 25.
const Bytes kDate = {0x07, 0xEA, 12, 17, 9, 0, 0};

// Builds one answer to a progress request. The fields lie back to back, so a changed width moves
// all later offsets: the eight bytes at 29 end where state begins at 37, and the last two bytes at
// 40 end at the fixed size of 42. The byte count is a running total, not an increment, and a
// reason of 0 means the server gave none.
Bytes progress(uint8_t state, uint64_t bytes, uint8_t reason = 0, uint8_t percent = 0) {
    return VerbBuilder(vc::RemoteOpProgressResp, 42)
        .u16(12, 1)
        .u32(14, 4711)
        .raw(18, kDate)
        .u32(25, 30)
        .u64(29, bytes)
        .u8(37, state)
        .u8(38, reason)
        .u8(39, percent)
        .u16(40, 1)
        .bytes();
}

class RemoteOpMonitor : public CannedFixture {
protected:
    void SetUp() override {
        CannedFixture::SetUp();
        // The setting is a global, so its value is kept here for TearDown; otherwise the 0 would
        // stay in force for later tests of the same process.
        saved = monPollMillisecondsPerSecond;
        monPollMillisecondsPerSecond = 0;
        // The first byte of the token is its length and the token itself follows, so the request
        // carries the four bytes 1 to 4 without the leading 4.
        op.procToken[0] = 4;
        memcpy(op.procToken + 1, "\x01\x02\x03\x04", 4);
        op.operationType = 6;
        record.attrib = &attrib;
        // The closing calls 3, 4 and 9 report this object size, whatever byte count the server
        // gave last: a restore cancelled at 0 bytes still closes with 5000.
        attrib.objSize = 5000;
    }
    void TearDown() override {
        monPollMillisecondsPerSecond = saved;
        CannedFixture::TearDown();
    }
    int runRestore(std::initializer_list<Bytes> answers) {
        for (const Bytes &a : answers)
            peer.addVerb(a);
        // A restore fills the record and the restore callback and leaves the backup callback and
        // the transaction block null; the backup tests below do the reverse.
        monProcSpec_t spec{session, &calls, &record, nullptr, RestoreRecorder::callback, &op,
                           nullptr};
        return monitorProcess(&spec);
    }
    int saved = 1000;
    ProcessInfo_t op{};
    Attrib attrib{};
    rCallBackData record{};
    RestoreRecorder calls;
};

TEST_F(RemoteOpMonitor, FollowsARestoreToItsEnd) {
    // The totals 1000, 1800 and 5000 must reach the callback as 1000, 800 and 3200, which add up
    // to 5000 again. State 2 in the third answer ends the loop and brings the closing calls 3 and
    // 9.
    EXPECT_EQ(0, runRestore({progress(1, 1000, 0, 20), progress(4, 1800, 0, 36),
                             progress(2, 5000, 0, 100)}));
    // The first report carries all bytes so far, the later ones the difference.
    std::vector<RestoreCall> expected = {{48, 0, 1000, 0}, {48, 0, 800, 0}, {48, 0, 3200, 0},
                                         {3, 121, 5000, 1}, {9, 0, 5000, 1}};
    EXPECT_EQ(expected, calls.calls);
    EXPECT_EQ(4711u, record.remoteOpCode);
    EXPECT_EQ(100, record.percentDone);
    EXPECT_EQ(0u, peer.pending());
    // Every poll asked for the operation's token.
    ASSERT_EQ(3u, peer.sent.size());
    // The token follows the fixed part of 50 bytes as variable data, and one zero byte comes after
    // it.
    EXPECT_EQ(VerbBuilder(vc::RemoteOpProgress, 50)
                  .u16(12, 1)
                  .var(14, Bytes{1, 2, 3, 4})
                  .append(Bytes{0})
                  .bytes(),
              peer.sent[0]);
}

TEST_F(RemoteOpMonitor, FailedAndCancelledRestoresEndAsFailures) {
    // Just the last call is compared, since the cases differ in how many progress calls come
    // before it. State 7 with reason 42 ends the monitor with 42, while state 6 without a reason
    // is asked again, so the third case can still finish with 0.
    struct Case {
        const char *name;
        std::vector<Bytes> answers;
        int result;
        RestoreCall last;
    } cases[] = {
        {"failed with a reason", {progress(1, 100), progress(7, 300, 42)}, 42, {4, 42, 5000, 1}},
        {"cancelled", {progress(3, 0)}, 101, {4, 101, 5000, 1}},
        {"failed without a reason, then done",
         {progress(6, 100), progress(6, 100), progress(2, 200)}, 0, {9, 0, 5000, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder belongs to the fixture and would otherwise still hold the calls of the case
        // before.
        calls = RestoreRecorder{};
        for (const Bytes &a : c.answers)
            peer.addVerb(a);
        monProcSpec_t spec{session, &calls, &record, nullptr, RestoreRecorder::callback, &op,
                           nullptr};
        EXPECT_EQ(c.result, monitorProcess(&spec));
        ASSERT_FALSE(calls.calls.empty());
        EXPECT_EQ(c.last, calls.calls.back());
        EXPECT_EQ(0u, peer.pending());
    }
}

TEST_F(RemoteOpMonitor, AFailedStateWithoutAReasonIsNotPolledForever) {
    // Far more answers are queued than the monitor may take: it gives up after 20 requests, and
    // 131 stands in for the reason that never came.
    for (int i = 0; i < 100; ++i)
        peer.addVerb(progress(8, 100));
    monProcSpec_t spec{session, &calls, &record, nullptr, RestoreRecorder::callback, &op, nullptr};
    EXPECT_EQ(131, monitorProcess(&spec));
    EXPECT_EQ(20u, peer.sent.size());
    ASSERT_FALSE(calls.calls.empty());
    EXPECT_EQ((RestoreCall{4, 131, 5000, 1}), calls.calls.back());
}

TEST_F(RemoteOpMonitor, AWaitReportedManyTimesGivesOneNotice) {
    // The first state 5 gives notice 15 and the next two give nothing. State 1 reports progress
    // and arms the notice again, so the later state 5 brings a second 15 before state 2 closes
    // with 48, 3 and 9.
    EXPECT_EQ(0, runRestore({progress(5, 0), progress(5, 0), progress(5, 0), progress(1, 10),
                             progress(5, 10), progress(2, 10)}));
    std::vector<int> expected = {15, 48, 15, 48, 3, 9};
    EXPECT_EQ(expected, calls.codes());
}

TEST_F(RemoteOpMonitor, AnAbortAnswerEndsTheMonitor) {
    // The recorder now returns 101 from its callback. The monitor must hand that back at once,
    // without the closing calls 4 or 9.
    calls.answer = 101;
    EXPECT_EQ(101, runRestore({progress(1, 10), progress(2, 20)}));
    EXPECT_EQ((std::vector<int>{48}), calls.codes());
    EXPECT_EQ(1u, peer.pending()); // the server is not asked again
}

TEST_F(RemoteOpMonitor, AFailedProgressRequestEndsWithItsCode) {
    // The receive error comes back unchanged, and as no answer was read the callback hears
    // nothing, not even a closing failure.
    peer.failNextRecv(-50);
    monProcSpec_t spec{session, &calls, &record, nullptr, RestoreRecorder::callback, &op, nullptr};
    EXPECT_EQ(-50, monitorProcess(&spec));
    EXPECT_TRUE(calls.calls.empty());
}

// In these sequences 67 is a progress report and 68 follows the last of them; then 69 and 65 close
// a success and 66 alone a failure. In the last case two waits in a row give a single 70.
TEST_F(RemoteOpMonitor, AFailedRemoteBackupIsReportedAsFailed) {
    struct Case {
        std::vector<Bytes> answers;
        int result;
        std::vector<int> codes;
    } cases[] = {
        {{progress(1, 100), progress(2, 400)}, 0, {83, 67, 67, 68, 69, 65}},
        {{progress(1, 100), progress(7, 150, 33)}, 33, {83, 67, 67, 68, 66}},
        {{progress(8, 0, 0)}, 131, {67, 68, 66}},
        {{progress(3, 0)}, 101, {67, 68, 66}},
        {{progress(5, 0), progress(5, 0), progress(9, 0), progress(9, 0), progress(2, 0)},
         0,
         {70, 83, 67, 67, 68, 69, 65}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        BackupRecorder backup;
        TxnBlock txn{};
        for (const Bytes &a : c.answers)
            peer.addVerb(a);
        monProcSpec_t spec{session, &backup, nullptr, BackupRecorder::callback, nullptr, &op, &txn};
        EXPECT_EQ(c.result, monitorProcess(&spec));
        EXPECT_EQ(c.codes, backup.codes);
        // The transaction block must carry the same code as the return value when the backup
        // fails; its content after a success is left open here.
        if (c.result != 0) {
            EXPECT_EQ(c.result, txn.txnRc);
        }
    }
}

TEST_F(RemoteOpMonitor, TheBackupProgressRecordCarriesTheIncrement) {
    struct Seen {
        std::vector<uint64_t> increments;
        uint32_t kind = 0;
    } seen;
    for (const Bytes &a : {progress(1, 700), progress(1, 1000), progress(2, 1000)})
        peer.addVerb(a);
    TxnBlock txn{};
    monProcSpec_t spec{session, &seen,
                       nullptr,
                       [](int code, void *block, void *user) {
                           auto *s = static_cast<Seen *>(user);
                           // The type behind block depends on the code, so the cast is valid for
                           // 67 alone.
                           if (code == 67) {
                               auto *r = static_cast<monProgressRecord_t *>(block);
                               s->increments.push_back(r->increment);
                               s->kind = r->timerKind;
                           }
                           return 140;
                       },
                       nullptr, &op, &txn};
    EXPECT_EQ(0, monitorProcess(&spec));
    // Totals 700, 1000 and 1000 give 700, 300 and 0: the final answer is reported although it
    // brings no new bytes, and the block's total stays at 1000.
    EXPECT_EQ((std::vector<uint64_t>{700, 300, 0}), seen.increments);
    EXPECT_EQ(34u, seen.kind);
    EXPECT_EQ(1000u, txn.bytesTotal);
}

TEST(RemoteProcessList, EntriesAreCopiedAndKeptInOrder) {
    mpPoolInit();
    ProcessList_t *list = new_ProcessList();
    ASSERT_NE(nullptr, list);
    ProcessInfo_t a{}, b{};
    a.processId = 1;
    strcpy(a.nodeName, "NODEA");
    b.processId = 2;
    strcpy(b.sourceFsName, "/vol/vol0");
    ProcessEntry_t *ea = list->pmAddProcessItem(list, &a);
    ProcessEntry_t *eb = list->pmAddProcessItem(list, &b);
    ASSERT_NE(nullptr, ea);
    ASSERT_NE(nullptr, eb);
    a.processId = 99; // the entry holds its own copy
    EXPECT_EQ(2, list->pmGetNumEntries(list));
    EXPECT_EQ(1u, list->pmGetItemAt(list, 0)->info.processId);
    EXPECT_STREQ("NODEA", list->pmGetItemAt(list, 0)->info.nodeName);
    EXPECT_STREQ("/vol/vol0", list->pmGetItemAt(list, 1)->info.sourceFsName);
    // Indexes start at 0, and one past the last entry gives null rather than an error.
    EXPECT_EQ(nullptr, list->pmGetItemAt(list, 2));
    EXPECT_NE(nullptr, ea->link);
    // Clearing removes the entries and gives up their pool, shown by -1, but the list object stays
    // usable and still has to be deleted.
    EXPECT_EQ(0, pmRemTable(list));
    EXPECT_EQ(0, list->pmGetNumEntries(list));
    EXPECT_EQ(-1, list->priv->pool);
    delete_ProcessList(list);
}

class RemoteProcessListQuery : public CannedFixture {};

TEST_F(RemoteProcessListQuery, AServerWithoutOperationsGivesTwo) {
    ProcessList_t *list = new_ProcessList();
    ASSERT_NE(nullptr, list);
    // The answer is an end of transaction with no entry before it. That gives 2, so a caller can
    // tell an empty result from a filled list.
    peer.addEndTxn(1, 0);
    EXPECT_EQ(2, pmGetProcessList(session, list));
    EXPECT_EQ(0, list->pmGetNumEntries(list));
    ASSERT_FALSE(peer.sent.empty());
    delete_ProcessList(list);
}

} // namespace
