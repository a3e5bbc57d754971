// The tables of the backup controller: the session limits RESOURCEUTILIZATION
// gives, the registry of transaction queues, the function information and
// the return code of the operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backup/ba_controller.h"
#include "backup/ba_threads.h"
#include "backup/func_spec_info.h"
#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"

namespace {

// Each row gives the RESOURCEUTILIZATION value, the state of bit 10, and the four limits expected
// from them. The session count passed in is 5 and the operation state 1 throughout, so only the
// row and the bit decide the result.
TEST(BackupLimits, ResourceUtilizationRowsWithAndWithoutDeferredTransactions) {
    struct Case {
        int ru;
        int bit10;
        int threshold, producerSessions, producers, timeOut;
    } cases[] = {
        {0, 1, 2, 1, 1, 45},  {1, 1, 1, 0, 0, 45},  {2, 1, 2, 1, 1, 45},   {3, 1, 3, 1, 1, 45},
        {4, 1, 3, 1, 1, 30},  {5, 1, 4, 2, 2, 30},  {6, 1, 4, 2, 2, 20},   {7, 1, 5, 2, 2, 20},
        {8, 1, 6, 3, 3, 20},  {9, 1, 7, 3, 3, 20},  {10, 1, 8, 4, 4, 10},  {11, 1, 11, 5, 5, 10},
        {12, 1, 12, 6, 6, 10},
        // Without function-map bit 10 every value from 3 up takes row 0.
        {0, 0, 2, 1, 1, 45},  {1, 0, 1, 0, 0, 45},  {2, 0, 2, 1, 1, 45},   {3, 0, 2, 1, 1, 45},
        {5, 0, 2, 1, 1, 45},  {10, 0, 2, 1, 1, 45}, {11, 0, 2, 1, 1, 45},  {12, 0, 2, 1, 1, 45},
    };
    for (const Case &c : cases) {
        // The arguments are the session threshold, function-map bit 10, the utilization value and
        // the operation state.
        bacLimits_t l = bacComputeLimits(5, c.bit10, c.ru, 1);
        SCOPED_TRACE(testing::Message() << "ru " << c.ru << " bit10 " << c.bit10);
        // The single-session mark follows the first argument, not the computed limit: value 1
        // gives a sessionThreshold of 1 and still has singleSession 0, because 5 was passed in.
        EXPECT_EQ(0, l.singleSession);
        EXPECT_EQ(c.threshold, l.sessionThreshold);
        EXPECT_EQ(c.producerSessions, l.producerSessions);
        EXPECT_EQ(c.producers, l.maxProducerThreads);
        EXPECT_EQ(c.timeOut, l.timeOut);
    }
    // One producer for operation states 14 and 17, whatever the row says.
    EXPECT_EQ(1, bacComputeLimits(5, 1, 10, 14).maxProducerThreads);
    // Row 10 allows 4 producers. States 14 and 17 cut that to 1, while state 15, which lies
    // between them, keeps the 4, so the rule names single states and not a range.
    EXPECT_EQ(1, bacComputeLimits(5, 1, 10, 17).maxProducerThreads);
    EXPECT_EQ(4, bacComputeLimits(5, 1, 10, 15).maxProducerThreads);
    // A single session (threshold 1 or less): one producer, 60 s.
    bacLimits_t single = bacComputeLimits(1, 1, 10, 1);
    // With a first argument of 1, the row of value 10 (4 producers, 4 producer sessions, 10 s) is
    // set aside for 1, 1 and 60.
    EXPECT_EQ(1, single.singleSession);
    EXPECT_EQ(1, single.maxProducerThreads);
    EXPECT_EQ(1, single.producerSessions);
    EXPECT_EQ(60, single.timeOut);
}

// The flags win over both the row and the operation state. Value 5 gives 2 producers and 30 s, and
// state 14 would allow one producer, yet the results are the flags' 3 and 4. The session threshold
// has no flag set here and stays at the row's 4.
TEST(BackupLimits, TestFlagsOverrideTheRow) {
    TEST_MAXPRODUCERS.set = 1;
    TEST_MAXPRODUCERS.number = 3;
    TEST_TIMEOUT.set = 1;
    TEST_TIMEOUT.number = 4;
    bacLimits_t l = bacComputeLimits(5, 1, 5, 14);
    // The flags are global to the process, so they are cleared right after the call; left set,
    // they would change the limits that later tests compute.
    TEST_MAXPRODUCERS.set = 0;
    TEST_TIMEOUT.set = 0;
    EXPECT_EQ(3, l.maxProducerThreads);
    EXPECT_EQ(4, l.timeOut);
    EXPECT_EQ(4, l.sessionThreshold);
}

// A controller with its lock, as bacInit makes it, for the registry alone.
struct Registry : ::testing::Test {
    void SetUp() override {
        mpPoolInit();
        psSetThreadMode(1); // the locks are real: threads share them
    psSetThreadMode(1); // the locks are real: threads share them
        c.lock = pkCreateMutex();
        // The four queues are made but not registered. Each test registers those it needs, and the
        // others serve as queues unknown to the controller.
        for (auto &q : qs)
            q = newfifoObject();
    }
    void TearDown() override {
        // The controller frees the queues it registered.
        for (fifoObject *q : qs) {
            // The controller is a member of the fixture and is destroyed after TearDown, so a
            // registered queue deleted here would be freed twice. Only the queues that were never
            // accepted are still the fixture's to delete.
            bool registered = false;
            for (const bacTxnQEntry &e : c.txnQueues)
                registered = registered || (q != nullptr && e.txnQ == q);
            if (!registered)
                deletefifoObject(q);
        }
    }
    // The queue pointer is a by-value copy, so a queue that the request writes back is lost. Tests
    // that need the queue handed out call bacTxnQRequest with a variable of their own.
    int ask(fifoObject *q, baCtype_t kind, int value) {
        return c.bacTxnQRequest(&q, kind, value, nullptr, nullptr);
    }
    // Counting empties the queue and fills it again, so no other thread may be using its entries
    // at that moment.
    unsigned tokens(fifoObject *q) {
        unsigned n = 0;
        // Count the death tokens at the tail, behind the transactions.
        std::vector<void *> items;
        void *item = nullptr;
        while (q->fifoQreturnNumEntries(q) > 0 && q->fifoQFlushing(q, &item) == 0) {
            items.push_back(item);
            if (baIsDeathToken(item))
                n++;
        }
        // The entries go back in the order they came out, transactions before tokens, so a test
        // can still check the head of the queue after a count.
        for (void *i : items)
            q->fifoQinsertB4DT(q, i);
        return n;
    }
    ZolBackupController c;
    fifoObject *qs[4] = {};
};

TEST_F(Registry, KindsOfTheTable) {
    // Registration: the first free entries in order; the registry counts.
    EXPECT_EQ(1, ask(qs[0], BAC_Q_ADD_QUEUE, 0));
    EXPECT_EQ(1, ask(qs[1], BAC_Q_ADD_QUEUE, 0));
    EXPECT_EQ(2, c.txnQueuesInUse);
    fifoObject *found = nullptr;
    // The value is an index into the registry here. With two queues registered, index 1 gives the
    // second one, while 2, the first entry not taken, and 50 both give -1.
    EXPECT_EQ(1, c.bacTxnQRequest(&found, BAC_Q_NEXT_QUEUE, 1, nullptr, nullptr));
    EXPECT_EQ(qs[1], found);
    EXPECT_EQ(-1, c.bacTxnQRequest(&found, BAC_Q_NEXT_QUEUE, 2, nullptr, nullptr));
    EXPECT_EQ(-1, c.bacTxnQRequest(&found, BAC_Q_NEXT_QUEUE, 50, nullptr, nullptr));

    // The steps run in order on the same counters, so each result builds on the rows before it. A
    // request adds its value and returns the new count, and a value of 0 only reads: consumers go
    // 0 + 2 = 2, then 2 - 1 = 1. Reduction tokens are held between 0 and the reductions asked, so
    // the first +1 stays at 0, and after one reduction two +1 requests stop at 1.
    struct Step {
        int q; // index into qs
        baCtype_t kind;
        int value;
        int result;
    } steps[] = {
        {0, BAC_Q_CONSUMERS, 2, 2},           {0, BAC_Q_CONSUMERS, -1, 1},
        {0, BAC_Q_CONSUMERS_CREATED, 3, 3},   {0, BAC_Q_DEATH_TOKENS, 1, 1},
        {0, BAC_Q_CONSUMER_IN_TRANSIT, 1, 1}, {0, BAC_Q_CONSUMER_IN_TRANSIT, -1, 0},
        {0, BAC_Q_PROXIED, 0, 0},             {0, BAC_Q_DEFERRED_TXNS, 1, 1},
        {0, BAC_Q_QUIESCING, 0, 0},
        // Reduction tokens stay within the reductions asked.
        {0, BAC_Q_REDUCTION_TOKENS, 1, 0},    {0, BAC_Q_REDUCTIONS, 1, 1},
        {0, BAC_Q_REDUCTION_TOKENS, 1, 1},    {0, BAC_Q_REDUCTION_TOKENS, 1, 1},
        {0, BAC_Q_REDUCTION_TOKENS, -1, 0},   {0, BAC_Q_REDUCTION_TOKENS, -1, 0},
        // A queue that is not registered: -1 for every counter.
        {2, BAC_Q_CONSUMERS, 1, -1},          {2, BAC_Q_PRODUCERS, 1, -1},
        {2, BAC_Q_DEATH_TOKENS, 1, -1},       {2, BAC_Q_SHARING, -1, -1},
        {2, BAC_Q_REDUCTION_TOKENS, 1, -1},   {2, BAC_Q_PRODUCER, 1, -1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "kind " << s.kind << " value " << s.value);
        EXPECT_EQ(s.result, ask(qs[s.q], s.kind, s.value));
    }

    // Another queue to share (value 0): not the caller's, not a proxied one.
    fifoObject *q = qs[0];
    // The pointer carries the asking queue in and the found queue out, so q is set again before
    // each request. When no queue qualifies it comes back null.
    EXPECT_EQ(0, c.bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 0, nullptr, nullptr));
    EXPECT_EQ(qs[1], q);
    ask(qs[1], BAC_Q_PROXIED, 1);
    q = qs[0];
    EXPECT_EQ(-1, c.bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, q);
    // The proxied mark is taken off again, since qs[1] is the only other queue and the next
    // request has to find it.
    ask(qs[1], BAC_Q_PROXIED, -1);
    // To forward into (value 1): marked shared, then skipped.
    q = qs[0];
    EXPECT_EQ(1, c.bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 1, nullptr, nullptr));
    EXPECT_EQ(qs[1], q);
    EXPECT_EQ(1, ask(qs[1], BAC_Q_SHARING, 0));
    // The share taken above has not ended, so the only other queue is skipped and the same request
    // now fails.
    q = qs[0];
    EXPECT_EQ(-1, c.bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 1, nullptr, nullptr));

    // The deferred list: no hand-over with a single consumer in the
    // operation; a queue is never given back to itself.
    c.numConsumers = 1;
    // The refused request must leave nothing on the deferred list; the same queue is accepted
    // below once two consumers are counted.
    EXPECT_EQ(-1, ask(qs[0], BAC_Q_DEFERRED_QUEUE, 1));
    c.numConsumers = 2;
    EXPECT_EQ(1, ask(qs[0], BAC_Q_DEFERRED_QUEUE, 1));
    q = qs[0];
    EXPECT_EQ(-1, c.bacTxnQRequest(&q, BAC_Q_DEFERRED_QUEUE, 0, nullptr, nullptr));
    q = qs[1];
    // A deferred queue is handed out once: qs[1] receives qs[0] here, and the same request
    // repeated finds the list empty.
    EXPECT_EQ(1, c.bacTxnQRequest(&q, BAC_Q_DEFERRED_QUEUE, 0, nullptr, nullptr));
    EXPECT_EQ(qs[0], q);
    q = qs[1];
    EXPECT_EQ(-1, c.bacTxnQRequest(&q, BAC_Q_DEFERRED_QUEUE, 0, nullptr, nullptr));
}

// The limit bounds lookups as well as registrations. With 0 queues allowed, even qs[0], registered
// a moment before, is not found and its counter request gives -1.
TEST_F(Registry, NumberOfQueuesLimitsTheRegistrations) {
    c.numTxnQueues = 1;
    EXPECT_EQ(1, ask(qs[0], BAC_Q_ADD_QUEUE, 0));
    EXPECT_EQ(-1, ask(qs[1], BAC_Q_ADD_QUEUE, 0));
    c.numTxnQueues = 0;
    EXPECT_EQ(-1, ask(qs[0], BAC_Q_CONSUMERS, 0));
    c.numTxnQueues = 1;
    // The refused queue never passed to the controller, so the test deletes it, and the null slot
    // keeps TearDown from deleting it again.
    deletefifoObject(qs[1]);
    qs[1] = nullptr;
}

TEST_F(Registry, QuiesceGivesEveryConsumerAndOneInTransitATokenBehindTheWork) {
    ask(qs[0], BAC_Q_ADD_QUEUE, 0);
    ask(qs[1], BAC_Q_ADD_QUEUE, 0);
    // Transactions still queued; the controller ends them when it goes.
    txnSpec_t *work = tlNewTxnSpec(nullptr, 0);
    qs[0]->fifoQinsert(qs[0], work);
    qs[1]->fifoQinsert(qs[1], tlNewTxnSpec(nullptr, 0));
    ask(qs[0], BAC_Q_CONSUMERS, 3);
    ask(qs[1], BAC_Q_CONSUMERS, 3);
    ask(qs[1], BAC_Q_CONSUMER_IN_TRANSIT, 1);
    ask(qs[0], BAC_Q_PRODUCERS, 1);
    ask(qs[1], BAC_Q_PRODUCERS, 1);
    // Taking the last producer off a queue is what starts its quiesce; there is no separate
    // request for it.
    EXPECT_EQ(0, ask(qs[0], BAC_Q_PRODUCERS, -1));
    EXPECT_EQ(0, ask(qs[1], BAC_Q_PRODUCERS, -1));
    EXPECT_EQ(3, ask(qs[0], BAC_Q_DEATH_TOKENS, 0));
    // Three consumers and the one in transit make 4 tokens, so a consumer that is still starting
    // will find one too.
    EXPECT_EQ(4, ask(qs[1], BAC_Q_DEATH_TOKENS, 0));
    EXPECT_EQ(1, ask(qs[0], BAC_Q_QUIESCING, 0));
    EXPECT_EQ(3u, tokens(qs[0]));
    EXPECT_EQ(4u, tokens(qs[1]));
    EXPECT_EQ(work, qs[0]->fifoQreturnIndex0(qs[0]));
    // The sharing condition is gone with the quiesce; a later post skips it.
    EXPECT_EQ(nullptr, c.txnQueues[0].sharingDone.mutex);
    EXPECT_EQ(1, ask(qs[0], BAC_Q_SHARING, 1));
    EXPECT_EQ(0, ask(qs[0], BAC_Q_SHARING, -1));
    // Ending a share on a queue that is already quiescing places a token for each of the 3
    // consumers again, whatever is there: 3 + 3 = 6.
    EXPECT_EQ(6u, tokens(qs[0]));
}

TEST_F(Registry, QuiesceWaitsForTheConsumerForwardingIntoTheQueue) {
    ask(qs[0], BAC_Q_ADD_QUEUE, 0);
    ask(qs[1], BAC_Q_ADD_QUEUE, 0);
    ask(qs[0], BAC_Q_CONSUMERS, 2);
    ask(qs[0], BAC_Q_PRODUCERS, 1);
    fifoObject *q = qs[1];
    // qs[1] asks for a queue to forward into and gets qs[0], which is now marked shared. The
    // producer's quiesce below has to wait until that share ends.
    ASSERT_EQ(1, c.bacTxnQRequest(&q, BAC_Q_OTHER_QUEUE, 1, nullptr, nullptr));
    ASSERT_EQ(qs[0], q);
    std::atomic<int> quiesced{0};
    std::thread producer([&] {
        ask(qs[0], BAC_Q_PRODUCERS, -1);
        quiesced = 1;
    });
    // The pause gives the producer thread time to reach its wait. The 4 tokens expected below
    // depend on it, because the end of the share adds tokens only when the queue is already
    // quiescing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, quiesced.load());
    EXPECT_EQ(0u, tokens(qs[0]));
    // The forwarding consumer ends: its tokens (the queue is quiescing)
    // and then the producer's own.
    EXPECT_EQ(0, ask(qs[0], BAC_Q_SHARING, -1));
    producer.join();
    EXPECT_EQ(1, quiesced.load());
    // With 2 consumers, the end of the share places 2 tokens and the released producer 2 more.
    EXPECT_EQ(4, ask(qs[0], BAC_Q_DEATH_TOKENS, 0));
    EXPECT_EQ(4u, tokens(qs[0]));
}

TEST_F(Registry, TheFirstQueuesProducerIsSwitchedToADeferredQueue) {
    ask(qs[0], BAC_Q_ADD_QUEUE, 0);
    ask(qs[1], BAC_Q_ADD_QUEUE, 0);
    ZolTxnProducer p;
    // Only the first entry takes part.
    EXPECT_EQ(-1, c.bacTxnQRequest(&qs[1], BAC_Q_PRODUCER, 1, &p, nullptr));
    EXPECT_EQ(nullptr, c.txnQueues[1].producers[0]);
    // This request answers -1 even when it takes effect, so the checks look at the producer slot
    // and not at the result.
    EXPECT_EQ(-1, c.bacTxnQRequest(&qs[0], BAC_Q_PRODUCER, 1, &p, nullptr));
    EXPECT_EQ(&p, c.txnQueues[0].producers[0]);
    // Value 0 with no producer but with another queue moves the registered producer over to that
    // queue.
    EXPECT_EQ(-1, c.bacTxnQRequest(&qs[0], BAC_Q_PRODUCER, 0, nullptr, qs[1]));
    EXPECT_EQ(qs[1], p.getTxnQueue());
    // Value 0 with a producer removes it. The producer is local to the test and ends before the
    // fixture's controller, so the registry must not keep its address.
    EXPECT_EQ(-1, c.bacTxnQRequest(&qs[0], BAC_Q_PRODUCER, 0, &p, nullptr));
    EXPECT_EQ(nullptr, c.txnQueues[0].producers[0]);
}

TEST(BackupController, FirstReturnCodeAndCountersAndJournalSpecs) {
    mpPoolInit();
    psSetThreadMode(1); // the locks are real: threads share them
    ZolBackupController c;
    c.lock = pkCreateMutex();
    fileSpec_t *a = fmNewFileSpec("/a", "/b", "/c");
    fileSpec_t *b = fmNewFileSpec("/x", "/y", "/z");
    // The first code wins: 12 is kept and the later 8 is refused with 0. The controller keeps the
    // pointer to the accepted file spec, so the test must not delete it, while the refused one
    // stays the test's to delete.
    EXPECT_EQ(1, c.bacSetRc(12, a));
    EXPECT_EQ(0, c.bacSetRc(8, b));
    fmDeleteFileSpec(b);
    EXPECT_EQ(12, c.bacGetRc());
    EXPECT_EQ(a, c.bacGetErrorFileSpec());

    ZolBackupController d;
    d.lock = pkCreateMutex();
    fileSpec_t *empty = d.bacGetErrorFileSpec();
    EXPECT_EQ(empty, d.bacGetErrorFileSpec());
    EXPECT_EQ(0, d.bacGetRc());

    // The count is kept per file space name: /fs2 leaves the 2 of /fs1 alone, and -1 then brings
    // it to 1. Changing a known name adds no second entry, so the list ends with two. Without a
    // name the request gives -1.
    EXPECT_EQ(2, c.bacChangeReturnNum(BAC_NUM_JBB_SPECS, 2, "/fs1"));
    EXPECT_EQ(1, c.bacChangeReturnNum(BAC_NUM_JBB_SPECS, 1, "/fs2"));
    EXPECT_EQ(1, c.bacChangeReturnNum(BAC_NUM_JBB_SPECS, -1, "/fs1"));
    llNode_t *last = llGetItemAt(c.jbbSpecs, llGetNumItems(c.jbbSpecs) - 1);
    EXPECT_STREQ("/fs1", static_cast<jbbSpec *>(llGetData(c.jbbSpecs, last))->fsName);
    EXPECT_EQ(2u, llGetNumItems(c.jbbSpecs));
    EXPECT_EQ(-1, c.bacChangeReturnNum(BAC_NUM_JBB_SPECS, 1, nullptr));
    // This counter needs no name and is not held at zero: 0 - 3 gives -3.
    EXPECT_EQ(-3, c.bacChangeReturnNum(BAC_NUM_BA_SPECS, -3, nullptr));
    EXPECT_EQ(0, c.bacBoolRequest(BAC_ALL_REQUESTS_IN));
    EXPECT_EQ(1, c.bacBoolRequest(BAC_SET_ALL_REQUESTS_IN));
    EXPECT_EQ(1, c.bacBoolRequest(static_cast<baCtype_t>(99)));
    // Having all requests in does not by itself make the operation finished.
    EXPECT_EQ(0, c.bacBoolRequest(BAC_IS_FINISHED));
}

TEST(BackupFunctionInfo, CreateAccessorsAndFailCount) {
    mpPoolInit();
    psSetThreadMode(1); // the locks are real: threads share them
    txnProducerObject_t producer{};
    txnFuncSpec_t args;
    tlInitFuncSpecInfo(&args);
    EXPECT_EQ(2, args.requestType);
    // Before the function information exists, the setter reports 109 and the getter gives 0.
    EXPECT_EQ(109, tlSetFuncSpecFileSpecSnapHandle(&producer, 5));
    EXPECT_EQ(0u, tlGetFuncSpecFileSpecSnapHandle(&producer));
    args.producer = &producer;
    fileSpec_t *spec = fmNewFileSpec("/fs", "/d", "/f");
    args.fileSpec = spec;
    args.reqWord3 = 1;
    ASSERT_EQ(0, tlCreateFuncSpecInfo(&args));
    txnFuncSpecInfo_t *info = producer.funcInfo;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(FUNC_SPEC_INFO_CHECK, info->checkValue);
    // The information holds a file spec of its own, which is why the test can delete the one it
    // passed in a few lines further down.
    EXPECT_NE(spec, info->fileSpec);
    EXPECT_EQ(2, info->imgInfo.imgType);
    EXPECT_TRUE(tlIsImageFunction(info));
    fmDeleteFileSpec(spec);
    // Setting a code leaves failedObjects at 1 even when the code is 0, and AddFailCount then
    // raises it to 2.
    tlSetFuncSpecRC(&producer, 0);
    EXPECT_EQ(0, tlGetFuncSpecRC(&producer));
    EXPECT_EQ(1, info->failedObjects);
    AddFailCount(&producer);
    EXPECT_EQ(2, info->failedObjects);
    EXPECT_EQ(0, tlSetFuncSpecFileSpecSnapHandle(&producer, 9));
    EXPECT_EQ(9u, tlGetFuncSpecFileSpecSnapHandle(&producer));
    tlSetGroupOpened(&producer, 77);
    EXPECT_EQ(77u, info->masterGroupObjId);
    // The function's file spec takes another file space's name, table
    // entry and id, and keeps its own path and name.
    fileSpec_t *other = fmNewFileSpec("/other", "/x", "/y");
    fmSetfsID(other, 42);
    // Only the address matters here; the test compares the pointer and never reads through it.
    auto *entry = reinterpret_cast<_CorrCInfo *>(&producer);
    fmSetCorrEntry(other, entry);
    EXPECT_EQ(109, tlResetFuncSpecFilespec(&producer, nullptr));
    EXPECT_EQ(0, tlResetFuncSpecFilespec(&producer, other));
    // The source is deleted before the checks, so the name and id read below must be the
    // function's own copies. The full name joins the new /other with the old /d and /f.
    fmDeleteFileSpec(other);
    EXPECT_STREQ("/other", info->fileSpec->fs);
    EXPECT_EQ(42u, info->fileSpec->fsID);
    EXPECT_EQ(entry, info->fileSpec->corrEntry);
    EXPECT_STREQ("/other/d/f", fmGetFullName(info->fileSpec));
    EXPECT_EQ(0, tlResetFuncSpecInfo(&producer, nullptr, 0, 0, 0, 0, 0, 3, 0, nullptr, nullptr,
                                     nullptr));
    EXPECT_EQ(3, producer.funcInfo->nasOpType);
    // The producer is a plain local structure, so the test frees the information itself, reading
    // the pointer from the producer again after the reset.
    tlFreeFuncSpecInfo(producer.funcInfo);
}

} // namespace
