// The transaction consumer against the storage-server test peer: a
// transaction's objects reach the peer in one server transaction; the
// server's abort reasons and the objects' own send results decide what is
// sent again, what fails and what ends the send.
#include "backup/tests/txn_fixture.h"

#include <atomic>
#include <thread>

#include "transforms/dedup_db.h"
#include "transforms/dedup_worker.h"
#include "verbs/backup_verbs.h"
#include "verbs/txn_verbs.h"

using namespace txntest;

namespace {

// Runs tlSend, and the deciding functions findAbortState, tlSendResultState and tlGroupAssign on
// their own, against a peer whose votes are scripted. A test builds a txnSpec_t with txnOf, queues
// the peer's answers with scriptEnds or replaces the object sender, and then sends. The outcome is
// read from the item states, the callbacks recorded in calls and the peer's list of transactions.
// Answers must be scripted before the send that uses them. Callbacks and peer transactions pile up
// during a test, so looping tests clear the first and remember the size of the second.
class TxnSend : public PeerTxnTest {};

TEST_F(TxnSend, AnEmptyTransactionSendsNoVerb) {
    txnSpec_t *t = txnOf({});
    // With nothing to send the result is still 140, and not even a BeginTxn goes out.
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_TRUE(backup->callNames().empty());
}

TEST_F(TxnSend, TheObjectsOfATransactionAreStoredInOneServerTransaction) {
    Attrib a1, a2, a3;
    fileSpec_t *f1 = fileOf("one", 5000, &a1);
    // A file of zero bytes must still become a stored object, so it sits between two that have
    // data.
    fileSpec_t *f2 = fileOf("two", 0, &a2);
    fileSpec_t *f3 = fileOf("three", 70000, &a3);
    txnSpec_t *t = txnOf({{1, f1, a1}, {1, f2, a2}, {1, f3, a3}});
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_EQ(callsNamed("BeginTxn"), 1u);
    EXPECT_EQ(callsNamed("EndTxn"), 1u);
    auto txnsSeen = backup->transactions();
    ASSERT_EQ(txnsSeen.size(), 1u);
    EXPECT_EQ(txnsSeen[0].clientVote, 1);
    auto stored = backup->store().all();
    ASSERT_EQ(stored.size(), 3u);
    // Keyed by ll, so a repeated value would overwrite its entry; three entries prove three
    // different objects.
    std::map<std::string, size_t> sizes;
    for (const auto &o : stored) {
        EXPECT_EQ(o.kind, 'B');
        sizes[o.ll] = backup->store().data(o.id).size();
    }
    EXPECT_EQ(sizes.size(), 3u);
    // Every object committed, one statistics report for the attempt.
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 3u);
    EXPECT_EQ(calls.attempts(), 1u);
    EXPECT_EQ(calls.count(TXN_CB_FAILED), 0u);
    // The state is compared whole: TXN_SEND and TXN_SENT must be gone, not merely joined by
    // TXN_DONE.
    for (uint32_t i = 0; i < t->numItems; i++)
        EXPECT_EQ(t->items[i].state, TXN_DONE);
}

} // namespace

namespace {

// One row of the reason table: the server's reason, whether several objects were sent, and the
// state, txnRc and return value expected of findAbortState.
struct AbortCase {
    int reason;
    bool several;
    uint8_t state;
    int rc;
    // Nonzero is handed back to the caller and is independent of the state: reason 254 returns 254
    // although the object is marked TXN_AS_RESEND.
    int result;
};

TEST_F(TxnSend, TheServersReasonGivesEachSentObjectItsAbortState) {
    // Many reasons differ by the number sent. Reason 2 fails an object sent alone with txnRc 2,
    // but among three it gives TXN_AS_RESEND_NEW with txnRc 0, so one refusal does not fail the
    // others. Reason 45 fails the object either way. A fatal reason such as 24 leaves txnRc at 0
    // and shows in the return value.
    const std::vector<AbortCase> cases = {
        {0, false, TXN_AS_RESEND, 0, 0},          {0, true, TXN_AS_RESEND, 0, 0},
        {2, false, TXN_AS_FAILED, 2, 0},          {2, true, TXN_AS_RESEND_NEW, 0, 0},
        {4, false, TXN_AS_FAILED, 4, 0},          {4, true, TXN_AS_RESEND_NEW, 0, 0},
        {9, false, TXN_AS_RESEND, 1, 0},          {9, true, TXN_AS_RESEND_NEW, 0, 0},
        {12, false, TXN_AS_FAILED, 12, 0},        {12, true, TXN_AS_RESEND_NEW, 0, 0},
        {11, true, TXN_AS_RESEND_NEW, 0, 0},      {13, false, TXN_AS_RESEND, 13, 0},
        {13, true, TXN_AS_RESEND_NEW, 13, 0},     {32, false, TXN_AS_RESEND, 0, 0},
        {32, true, TXN_AS_RESEND_NEW, 0, 0},      {44, false, TXN_AS_RESEND_NEW, 44, 0},
        {44, true, TXN_AS_RESEND_NEW, 44, 0},     {45, false, TXN_AS_FAILED, 45, 0},
        {45, true, TXN_AS_FAILED, 45, 0},         {236, false, TXN_AS_RESEND_NEW, 236, 0},
        {236, true, TXN_AS_RESEND_NEW, 236, 0},   {242, false, TXN_AS_RESEND_NEW, 0, 0},
        {242, true, TXN_AS_RESEND_NEW, 0, 0},     {24, false, TXN_AS_FATAL, 0, 24},
        {254, true, TXN_AS_RESEND, 0, 254},       {999, false, TXN_AS_FATAL, 0, 999},
    };
    Attrib a = attribOf(5000);
    fileSpec_t *spec = specOf("obj");
    for (const AbortCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + (c.several ? " several" : " one"));
        txnSpec_t *t = txnOf({{1, spec, a}, {1, spec, a}, {1, spec, a}});
        // The transaction has three items in both variants; sentCount tells findAbortState whether
        // the object went alone.
        t->sentCount = c.several ? 3 : 1;
        consumer->verbosity = 4;
        consumer->resendLater = 1;
        consumer->mediaWaitState = 909; // TAPEPROMPT no: the wait is announced
        // Cleared for each row, so that an announcement in one row cannot silence the next.
        consumer->prompted = 0;
        TxnBlock *item = &t->items[0];
        item->state = TXN_SEND | TXN_SENT;
        if (!c.several)
            consumer->resendLater = 0;
        EXPECT_EQ(findAbortState(consumer, t, item, c.reason), c.result);
        EXPECT_EQ(item->state, c.state);
        EXPECT_EQ(item->txnRc, c.rc);
    }
    // The media wait was announced once, for the one object.
    EXPECT_EQ(calls.count(TXN_CB_MEDIA_WAIT), 1u);
}

// The two sizes lie one byte apart, on either side of the limit: 307200 still counts as small and
// ends the send with 11, while 307201 fails alone and sets the no-space mark.
TEST_F(TxnSend, NoSpaceFailsALargeObjectAloneAndStopsForASmallOne) {
    Attrib a = attribOf(0);
    fileSpec_t *spec = specOf("obj");
    struct Case {
        uint64_t size;
        uint8_t state;
        int result;
        bool noSpace;
    } cases[] = {
        {307200, TXN_AS_FATAL, 11, false},
        {307201, TXN_AS_FAILED, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // No-space answers and committed totals are kept in the consumer, so each row needs a new
        // one to start from zero.
        tlDeleteConsumerTxn(consumer);
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                    nullptr);
        consumer->verbosity = 4;
        a.objSize = c.size;
        txnSpec_t *t = txnOf({{1, spec, a}});
        t->sentCount = 1;
        t->items[0].state = TXN_SEND | TXN_SENT;
        EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 11), c.result);
        EXPECT_EQ(t->items[0].state, c.state);
        EXPECT_EQ(tlIsErrorNoSpace(consumer) != 0, c.noSpace);
    }
    // With more than two objects committed the average decides; the fourth
    // no-space answer stops the send whatever the object.
    consumer->committedBytes = 3000;
    consumer->committedCount = 3;
    a.objSize = 1000;
    txnSpec_t *t = txnOf({{1, spec, a}});
    t->sentCount = 1;
    EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 11), 0);
    EXPECT_EQ(t->items[0].state, TXN_AS_FAILED);
    a.objSize = 999;
    t = txnOf({{1, spec, a}});
    t->sentCount = 1;
    EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 11), 11);
    // The fourth answer this consumer gets, after those for 307201, 1000 and 999 bytes. Reason 12
    // for a single object only fails it in the reason table above; here it returns 12 and the
    // state is fatal.
    EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 12), 12);
    EXPECT_EQ(t->items[0].state, TXN_AS_FATAL);
}

// tlSendResultState returns the abort state and writes the send's result through its pointer. That
// result is nonzero only for the fatal rows, where it repeats the object's code, negative ones
// included.
TEST_F(TxnSend, AnObjectsSendResultGivesTheTransactionItsAbortState) {
    struct Case {
        int rc;
        int state;
        int result;
    } cases[] = {
        {-50, TXN_AS_FATAL, -50}, {101, TXN_AS_FATAL, 101}, {500, TXN_AS_FATAL, 500},
        {104, TXN_AS_FAILED, 0},  {993, TXN_AS_FAILED, 0},  {157, TXN_AS_RESEND, 0},
        {155, TXN_AS_RESEND_FIRST, 0}, {999, TXN_AS_RESEND_FIRST, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        TxnBlock item{};
        item.compressType = 1;
        // Starts at -1, so the zero expected for the other rows must have been written by the
        // call.
        int result = -1;
        EXPECT_EQ(tlSendResultState(&item, c.rc, &result), c.state);
        EXPECT_EQ(result, c.result);
        // Only a failed compressed send drops the compression.
        EXPECT_EQ(item.compressType, c.rc == 155 ? 0 : 1);
    }
}

// The server's answers over the peer: what the objects of a transaction
// come to.
struct ServerCase {
    const char *what;
    std::vector<size_t> sizes;            // one file each
    // Each entry is a vote and a reason, with 2 as the aborting vote. Commits beyond the end of
    // the list succeed, so {2, 0} alone means one abort and then a commit.
    std::vector<vudpeer::TxnVote> answers; // of the client commits, in order
    // The result of tlSend. It stays 140 when objects fail, since those are reported through
    // TXN_CB_FAILED; it carries the reason when the send is ended, as with 24.
    int flushRc;
    // {3, 1, 1, 1} means one transaction with three inserts, then three with one insert each.
    std::vector<size_t> itemsPerTxn;      // inserts of each server transaction
    std::vector<int> failedRcs;
    bool noSpace;
};

TEST_F(TxnSend, TheServersAnswersDecideWhatIsSentAgain) {
    // Retries are limited in two steps. Three aborts of a transaction of three give {3, 3, 3},
    // after which the objects go singly as {1, 1, 1}. A single object aborted five times is not
    // sent a sixth time but fails with 863.
    const std::vector<ServerCase> cases = {
        {"commit", {3000, 4000}, {}, 140, {2}, {}, false},
        {"reason 0 resends", {3000}, {{2, 0}}, 140, {1, 1}, {}, false},
        {"reason 2 fails one object", {3000}, {{2, 2}}, 140, {1}, {2}, false},
        {"reason 2 sends several again one by one", {3000, 4000, 5000}, {{2, 2}}, 140,
         {3, 1, 1, 1}, {}, false},
        {"reason 45 fails the object", {3000}, {{2, 45}}, 140, {1}, {45}, false},
        {"reason 24 ends the send", {3000}, {{2, 24}}, 24, {1}, {}, false},
        {"reason 11 stops for a small object", {307200}, {{2, 11}}, 11, {1}, {}, false},
        {"reason 11 fails a large object alone", {307201}, {{2, 11}}, 140, {1}, {11}, true},
        {"more than two retries make objects go first", {3000, 4000, 5000},
         {{2, 0}, {2, 0}, {2, 0}}, 140, {3, 3, 3, 1, 1, 1}, {}, false},
        {"five retries give 863", {3000}, {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}}, 140,
         {1, 1, 1, 1, 1}, {863}, false},
    };
    int n = 0;
    for (const ServerCase &c : cases) {
        SCOPED_TRACE(c.what);
        tlDeleteConsumerTxn(consumer);
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                    nullptr);
        consumer->verbosity = 4;
        {
            // The callback records are shared, so they are cleared under their mutex.
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
        }
        // The peer keeps the transactions of earlier rows; those from this index on belong to this
        // row.
        const size_t txnsBefore = backup->transactions().size();
        std::vector<ItemOf> items;
        for (size_t size : c.sizes) {
            Attrib a;
            // n runs on across the rows, so no file name comes twice.
            fileSpec_t *f = fileOf("f" + std::to_string(n++), size, &a);
            items.push_back({1, f, a});
        }
        backup->scriptEnds(c.answers);
        txnSpec_t *t = txnOf(items);
        EXPECT_EQ(tlSend(consumer, t, nullptr), c.flushRc);
        auto seen = backup->transactions();
        std::vector<size_t> perTxn;
        for (size_t i = txnsBefore; i < seen.size(); i++) {
            size_t inserts = 0;
            // Either code counts as one insert; other verbs of the transaction add nothing.
            for (const auto &v : seen[i].verbs)
                inserts += v.code == 0xC6 || v.code == 0x8D;
            perTxn.push_back(inserts);
        }
        EXPECT_EQ(perTxn, c.itemsPerTxn);
        std::vector<int> failed;
        for (const auto &f : calls.of(TXN_CB_FAILED))
            failed.push_back(f.rc);
        // The whole list is compared, so an extra failure or a different order shows up as well.
        EXPECT_EQ(failed, c.failedRcs);
        EXPECT_EQ(tlIsErrorNoSpace(consumer) != 0, c.noSpace);
        // An answer left over would mean fewer commits than scripted, and would go to the first
        // transaction of the next row.
        EXPECT_EQ(backup->endsLeft(), 0u);
    }
}

} // namespace

namespace {

// An object sender that answers by script and counts its calls.
struct FakeSender {
    static std::atomic<int> sends;
    static std::atomic<int> answer;        // every send's result
    static std::vector<int> compressSeen;  // the compress mark of each send
    static int send(Sess_o *, TxnBlock *item) {
        sends++;
        compressSeen.push_back(item->compressType);
        // 155 is answered only while the compress mark is set. Once the consumer has cleared the
        // mark the send succeeds, so the retry can end in a commit.
        if (answer == 155)
            return item->compressType != 0 ? 155 : 0;
        return answer;
    }
    // Sets the answer, forgets earlier sends and installs the sender, replacing whichever one was
    // in use.
    static void reset(int a) {
        sends = 0;
        answer = a;
        compressSeen.clear();
        tlSetObjectSender(send);
    }
};
std::atomic<int> FakeSender::sends{0};
std::atomic<int> FakeSender::answer{0};
std::vector<int> FakeSender::compressSeen;

// The sender answers 153 each time, so the object never settles and the serialization alone
// decides between commit and failure.
TEST_F(TxnSend, AnObjectThatChangesWhileItIsReadGoesByItsSerialization) {
    struct Case {
        uint8_t serialization;
        int sends;
        bool committed;
    } cases[] = {
        {1, 1, false}, // static: fails at once
        {2, 3, false}, // shared static: fails after CHANGINGRETRIES + 1 sends
        {3, 3, true},  // shared dynamic: the changed object stands after as many
        {4, 1, true},  // dynamic: the change is ignored at once
    };
    Attrib a = attribOf(5000);
    fileSpec_t *spec = specOf("changing");
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.serialization));
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
        }
        // Two retries after the first send make the three sends expected for the shared modes.
        consumer->changingRetries = 2;
        policy.ba.bacopySer = c.serialization;
        FakeSender::reset(153);
        txnSpec_t *t = txnOf({{1, spec, a}});
        EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
        EXPECT_EQ(FakeSender::sends, c.sends);
        EXPECT_EQ(calls.count(TXN_CB_COMMITTED), c.committed ? 1u : 0u);
        auto failed = calls.of(TXN_CB_FAILED);
        // Asserted rather than expected, because failed[0] is read next.
        ASSERT_EQ(failed.size(), c.committed ? 0u : 1u);
        if (!c.committed) {
            EXPECT_EQ(failed[0].rc, 153);
        }
    }
}

TEST_F(TxnSend, AFailedCompressedSendIsSentAgainUncompressed) {
    Attrib a = attribOf(5000);
    txnSpec_t *t = txnOf({{1, specOf("packed"), a}});
    t->items[0].compressType = 1;
    FakeSender::reset(155);
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    // One entry for each send: the first with the mark set by the test, the second after the
    // consumer cleared it.
    EXPECT_EQ(FakeSender::compressSeen, (std::vector<int>{1, 0}));
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 1u);
    // The first attempt was aborted by the client, the second committed.
    auto seen = backup->transactions();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].clientVote, 2);
    EXPECT_EQ(seen[1].clientVote, 1);
}

TEST_F(TxnSend, GroupMembersAreAssignedInBatchesOfTheServersObjectLimit) {
    uint8_t map[16] = {};
    // Function bits count from the high end of each byte: bit 10, for example, is byte 1 with mask
    // 0x20.
    for (uint8_t bit : {FUNC_LOGICAL_GROUPS, FUNC_GROUP_MEMBERS})
        map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    session->sessCopyFuncMap(map);
    session->sessFillSCBsignon(0, 0, 0, 0, 0, 0, 0, 10); // at most 10 objects a transaction
    txnSpec_t *t = txnOf({});
    t->groupLeaderId = 0x100000007ull;
    // Allocated with VUD_CALLOC because the array passes to the transaction; tlSend leaves objIds
    // null, so the ids cannot be read from it afterwards.
    t->objIds = static_cast<uint64_t *>(VUD_CALLOC(25, sizeof(uint64_t)));
    t->numObjIds = 25;
    for (uint32_t i = 0; i < 25; i++)
        t->objIds[i] = 1000 + i;
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_EQ(t->objIds, nullptr);
    std::vector<uint32_t> batches;
    std::vector<std::string> names;
    for (const auto &c : backup->calls()) {
        names.push_back(c.name);
        if (c.name == "GroupHandler") {
            EXPECT_EQ(c.groupAction, 5);
            batches.push_back(c.groupMembers);
        }
    }
    // 25 ids at 10 a transaction leave a last batch of 5.
    EXPECT_EQ(batches, (std::vector<uint32_t>{10, 10, 5}));
    const std::vector<std::string> one = {"BeginTxn", "GroupHandler", "EndTxn"};
    std::vector<std::string> three;
    for (int i = 0; i < 3; i++)
        three.insert(three.end(), one.begin(), one.end());
    // Each batch has its own BeginTxn and EndTxn. The batches are therefore committed separately,
    // and a later refusal does not undo the earlier ones.
    EXPECT_EQ(names, three);

    // A refused assignment is reported and counted, and ends it.
    backup->scriptEnds({{2, 7}});
    txnFuncSpecInfo_t info{};
    info.mutex = pkCreateMutex();
    t = txnOf({});
    t->funcInfo = &info;
    t->groupLeaderId = 7;
    t->objIds = static_cast<uint64_t *>(VUD_CALLOC(25, sizeof(uint64_t)));
    t->numObjIds = 25;
    // The abort meets the first of three batches. The result is 1, with one failure reported and
    // one counted, not 25: the refusal counts once for the assignment and the remaining batches
    // are not tried.
    EXPECT_EQ(tlGroupAssign(consumer, t), 1);
    EXPECT_EQ(info.failedObjects, 1);
    EXPECT_EQ(calls.count(TXN_CB_FAILED), 1u);
    // info is a local variable and its mutex goes next, so the transaction must not keep pointing
    // to it.
    t->funcInfo = nullptr;
    pkDestroyMutex(info.mutex);
}

} // namespace

namespace {

TEST_F(TxnSend, DeduplicationFailuresOfTheServerResendTheObjects) {
    struct Case {
        int reason;
        bool dbGone;
    } cases[] = {{254, false}, {255, true}, {257, true}};
    // Reasons above 255 come in the enhanced end of a transaction.
    uint8_t map[16] = {};
    for (uint8_t bit : {FUNC_END_TXN_ENHANCED, FUNC_END_TXN_VIA_ENHANCED})
        map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    session->sessCopyFuncMap(map);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // A row with dbGone leaves client deduplication switched off; without the reset that would
        // carry over to the next row.
        tlResetClientDedup();
        auto *db = new DedupDB();
        ASSERT_EQ(db->Initialize(dir.c_str(), "SRV1", "NODEA", 0), 0);
        dedupDbLock();
        DedupDBP = db;
        dedupDbUnlock();
        Attrib a;
        fileSpec_t *f = fileOf("d" + std::to_string(c.reason), 4000, &a);
        txnSpec_t *t = txnOf({{1, f, a}});
        backup->scriptEnds({{2, uint16_t(c.reason)}});
        // The database goes only under its lock: while the test holds it
        // the send waits.
        const size_t before = backup->transactions().size();
        // Taken before the sender starts, so the send cannot reach the database ahead of the test.
        dedupDbLock();
        std::atomic<int> rc{-1};
        std::thread sender([&] { rc = tlSend(consumer, t, nullptr); });
        // Waits up to 200 times 10 ms, two seconds in all, for the peer to see the transaction.
        // The further 100 ms give the sender time to handle the answer and come to the lock.
        for (int i = 0; i < 200 && backup->transactions().size() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(DedupDBP, db);
        // Must come before the join: a sender waiting for this lock would never finish, and
        // neither would the join.
        dedupDbUnlock();
        sender.join();
        EXPECT_EQ(rc, c.reason);
        // The object is left ready for a new send: back to TXN_SEND with no retry charged, while
        // txnRc keeps the reason. tlSend itself does not repeat it but returns the reason to its
        // caller.
        EXPECT_EQ(t->items[0].state, TXN_SEND);
        EXPECT_EQ(t->items[0].retries, 0);
        EXPECT_EQ(t->items[0].txnRc, c.reason);
        dedupDbLock();
        EXPECT_EQ(DedupDBP == nullptr, c.dbGone);
        // After reason 254 the database is still there and the test must close and delete it;
        // after 255 and 257 the pointer is already null.
        if (DedupDBP != nullptr) {
            DedupDBP->Close();
            delete DedupDBP;
            DedupDBP = nullptr;
        }
        dedupDbUnlock();
        EXPECT_EQ(tlClientDedupOff(), c.dbGone);
        std::lock_guard<std::mutex> g(calls.m);
        size_t statusReports = 0;
        for (const auto &call : calls.calls)
            statusReports += call.code == TXN_CB_STATUS;
        EXPECT_EQ(statusReports, 1u);
        calls.calls.clear();
    }
}

} // namespace

namespace {

TEST_F(TxnSend, ATransactionHandedOnAfterCommunicationFailuresEndsAtItsBound) {
    // The connection is gone: every BeginTxn fails.  With deduplication in
    // use the consumer hands the transaction on (972) instead of reopening;
    // the hand-overs are counted and end at their bound with the objects
    // failed and counted.
    DedupMT *dedup = newDedupMT();
    ASSERT_NE(dedup, nullptr);
    // A dedup object on the consumer selects handing on in place of reopening.
    consumer->dedup = dedup;
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    txnFuncSpecInfo_t info{};
    info.mutex = pkCreateMutex();
    Attrib a = attribOf(4000);
    txnSpec_t *t = txnOf({{1, specOf("lost"), a}, {1, specOf("lost2"), a}});
    t->funcInfo = &info;
    std::vector<int> results;
    // Runs one time more than the bound: TXN_MAX_TAKEBACKS calls answer 972, and the extra one
    // fails both objects with 863 and answers 140.
    for (int i = 0; i <= TXN_MAX_TAKEBACKS; i++)
        results.push_back(tlSend(consumer, t, nullptr));
    std::vector<int> expected(TXN_MAX_TAKEBACKS, 972);
    expected.push_back(140);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(t->retries, TXN_MAX_TAKEBACKS);
    auto failed = calls.of(TXN_CB_FAILED);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].rc, 863);
    EXPECT_EQ(info.failedObjects, 2);
    t->funcInfo = nullptr;
    pkDestroyMutex(info.mutex);
    // Taken off the consumer before it is deleted, so that the consumer's own teardown finds no
    // stale pointer.
    consumer->dedup = nullptr;
    deleteDedupMT(dedup);
}

} // namespace

namespace {

TEST_F(TxnSend, AHeldTransactionIsCompletedWithTheVoteTheNextOneBrings) {
    uint8_t map[16] = {};
    for (uint8_t bit : {uint8_t(6), uint8_t(10), FUNC_END_TXN_ENHANCED})
        map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    session->sessCopyFuncMap(map);
    tlDeleteConsumerTxn(consumer);
    consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                nullptr);
    consumer->deferral = 1; // what the test flag DEFERTXN gives with server function 10
    // Every end asks the server to hold; its answer holds, and carries the
    // commit of the transaction held before.
    backup->scriptEnds({{4, 0}, {4, 0}});
    backup->txn().setDeferred(1, 0, 0);
    Attrib a1, a2;
    txnSpec_t *first = txnOf({{1, fileOf("held1", 3000, &a1), a1}});
    txnSpec_t *second = txnOf({{1, fileOf("held2", 3000, &a2), a2}});
    // Here 140 does not mean committed: the vote is TXN_VOTE_HOLD, the item is not done and no
    // commit has been reported.
    EXPECT_EQ(tlSend(consumer, first, nullptr), 140);
    EXPECT_EQ(first->vote, TXN_VOTE_HOLD);
    EXPECT_EQ(first->items[0].state & TXN_DONE, 0);
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 0u);

    // The held transaction goes in as the third argument. Its outcome arrives with the answer to
    // the second one and is stored in first->flushRc, while the second becomes the held one.
    EXPECT_EQ(tlSend(consumer, second, first), 140);
    EXPECT_EQ(first->flushRc, 140);
    EXPECT_EQ(first->items[0].state, TXN_DONE);
    EXPECT_EQ(second->vote, TXN_VOTE_HOLD);
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 1u);

    // At the end of the queue the one still held is completed alone.
    EXPECT_EQ(tlSend(consumer, nullptr, second), 140);
    EXPECT_EQ(second->items[0].state, TXN_DONE);
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 2u);
    auto seen = backup->transactions();
    ASSERT_EQ(seen.size(), 3u);
    // The client votes 3 for both transactions it asks to have held, and 5 for the one that only
    // completes.
    EXPECT_EQ(seen[0].clientVote, 3);
    EXPECT_EQ(seen[1].clientVote, 3);
    EXPECT_EQ(seen[2].clientVote, 5);
    EXPECT_EQ(seen[2].verbs.size(), 0u); // nothing sent in the completing transaction
}

} // namespace

namespace {

TEST_F(TxnSend, AMediaWaitAsksTheUserOnceAndFollowsTheAnswer) {
    Attrib a = attribOf(5000);
    fileSpec_t *spec = specOf("tape");
    struct Case {
        int answer;      // the user's reply to callback code 70
        uint8_t state;
        int rc;
        int result;
        int laterState;  // of a second object waiting in another attempt
    } cases[] = {
        {140, TXN_AS_RESEND, 0, 0, TXN_AS_RESEND},
        {912, TXN_AS_FAILED, 159, 0, TXN_AS_FAILED},
        {101, TXN_AS_FATAL, 0, 101, TXN_AS_FATAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        tlDeleteConsumerTxn(consumer);
        options->tapeprompt = 1;
        // Created after tapeprompt is set, because the consumer takes its starting mediaWaitState
        // from the option.
        consumer = tlNewConsumerTxn(session, Calls::callback, &calls, nullptr, nullptr, nullptr,
                                    nullptr);
        ASSERT_EQ(consumer->mediaWaitState, 908);
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
            calls.answers[TXN_CB_MEDIA_WAIT] = c.answer;
        }
        txnSpec_t *t = txnOf({{1, spec, a}});
        t->sentCount = 1;
        // Reply 140 resends the object, 912 fails it alone with txnRc 159, and 101 ends the send
        // with 101 as the result.
        EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 9), c.result);
        EXPECT_EQ(t->items[0].state, c.state);
        EXPECT_EQ(t->items[0].txnRc, c.rc);
        // Within the same attempt the user is not asked again.
        EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 9), c.result);
        EXPECT_EQ(calls.count(TXN_CB_MEDIA_WAIT), 1u);
        // In a later attempt a skip or a stop stands without asking.
        consumer->prompted = 0;
        txnSpec_t *later = txnOf({{1, spec, a}});
        later->sentCount = 1;
        findAbortState(consumer, later, &later->items[0], 9);
        EXPECT_EQ(later->items[0].state, c.laterState);
        EXPECT_EQ(calls.count(TXN_CB_MEDIA_WAIT), c.answer == 140 ? 2u : 1u);
    }
    std::lock_guard<std::mutex> g(calls.m);
    calls.answers.clear();
}

TEST_F(TxnSend, ADuplicateOfAnObjectToBeRenamedIsSentAgainWithRenameAlways) {
    Attrib a = attribOf(5000);
    fileSpec_t *spec = specOf("renamed");
    spec->bDoRename = 1;
    txnSpec_t *t = txnOf({{1, spec, a}});
    t->sentCount = 1;
    // Without the name to rename to the send cannot go on.
    EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 32), 32);
    EXPECT_EQ(t->items[0].state, TXN_AS_FATAL);
    // Set on the item's own fileSpec, the one findAbortState works with; both parts of the new
    // name are given before the second try.
    fmSetAltPathName(t->items[0].fileSpec, "/other");
    fmSetAltFileName(t->items[0].fileSpec, "/name");
    // The same item is judged afresh, so the earlier fatal state is replaced.
    EXPECT_EQ(findAbortState(consumer, t, &t->items[0], 32), 0);
    EXPECT_EQ(t->items[0].state, TXN_AS_RESEND);
    EXPECT_EQ(t->items[0].fileSpec->bDoRenameAlways, 1);
    // An archive copy of the same name ends the send.
    txnSpec_t *arch = txnOf({{6, spec, a}});
    arch->sentCount = 1;
    EXPECT_EQ(findAbortState(consumer, arch, &arch->items[0], 32), 32);
}

} // namespace
