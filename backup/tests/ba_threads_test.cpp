// Whole backup operations through the test driver: the threads start under
// their names, every transaction is ended once, the return codes of sends
// lead to their hand-overs, and the failures of the set-up end the
// operation instead of leaving it waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include "backup/ba_controller.h"
#include "backup/ba_threads.h"
#include "backup/txn_consumer.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/logon.h"
#include "session/session_object.h"
#include "testing/backup_harness.h"
#include "testing/nqr_multi_session.h"
#include "transforms/dedup_worker.h"
#include "verbs/verb_table.h"

namespace {

using vudtest::BackupHarness;
using vudtest::BackupScript;

// Collects the names of the process's threads while an operation runs.
class NameWatch {
public:
    NameWatch() {
        thread_ = std::thread([this] {
            while (!stop_) {
                for (const std::string &n : vudtest::threadNames()) {
                    std::lock_guard<std::mutex> g(m_);
                    names_.insert(n);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~NameWatch() { done(); }
    std::set<std::string> done() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> g(m_);
        return names_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::set<std::string> names_;
    std::thread thread_;
};

// Runs f on a thread of its own; false when it has not returned in time.
// A call that does not return in time ends the test program: the threads
// it left behind still use what the test would free.
template <class F> bool within(int seconds, F f) {
    auto fut = std::async(std::launch::async, f);
    if (fut.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "the operation did not end within %d s\n", seconds);
        fflush(stderr);
        std::_Exit(1);
    }
    return true;
}

// Sessions that stay in the process (no server): the consumers share their
// producer's session.
struct LocalRun : ::testing::Test {
    void SetUp() override {
        mpPoolInit();
        psSetThreadMode(1); // the locks are real: threads share them
    psSetThreadMode(1); // the locks are real: threads share them
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        main = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, main);
    }
    void TearDown() override {
        delete_SessionObject(main);
        delete options;
    }
    int counters(ZolBackupController *c) {
        int sum = c->bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr) +
                  c->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr) +
                  c->bacChangeReturnNum(BAC_PRODUCERS_ENDING, 0, nullptr);
        fifoObject *q = nullptr;
        for (int r = c->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, 0, nullptr, nullptr); r >= 0;
             r = c->bacTxnQRequest(&q, BAC_Q_NEXT_QUEUE, r + 1, nullptr, nullptr))
            sum += c->bacTxnQRequest(&q, BAC_Q_CONSUMERS, 0, nullptr, nullptr) +
                   c->bacTxnQRequest(&q, BAC_Q_PRODUCERS, 0, nullptr, nullptr) +
                   c->bacTxnQRequest(&q, BAC_Q_CONSUMER_IN_TRANSIT, 0, nullptr, nullptr);
        return sum;
    }
    clientOptions *options = nullptr;
    Sess_o *main = nullptr;
};

TEST_F(LocalRun, EveryTransactionEndsOnceAndTheThreadsCarryTheirNames) {
    BackupHarness h(options, main);
    BackupScript &s = BackupScript::get();
    s.txnsPerRequest = 5;
    s.sendDelayMs = 20;
    NameWatch watch;
    ASSERT_EQ(0, h.init(0, 2));
    for (const char *fs : {"/fs1", "/fs2", "/fs3"})
        ASSERT_EQ(0, h.request(fs));
    int rc = -1;
    ASSERT_TRUE(within(60, [&] { rc = h.finish(); }));
    std::set<std::string> names = watch.done();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, h.finishedFlag());
    EXPECT_EQ(15u, s.transactions());
    for (uint32_t n = 1; n <= 15; n++)
        EXPECT_EQ(1, s.sends(n)) << n;
    EXPECT_EQ(0, s.outstanding());
    EXPECT_EQ(0, counters(h.controller));
    EXPECT_EQ(0, bacLoad(h.controller->producerInTransit));
    EXPECT_TRUE(names.count("B/A Txn Produce")) << "producer";
    EXPECT_TRUE(names.count("B/A Txn Consume")) << "consumer";
    EXPECT_TRUE(names.count("B/A Performance")) << "monitor";
}

TEST_F(LocalRun, AProducerWaitsForRoomAndNeverGrowsTheQueue) {
    BackupHarness h(options, main);
    BackupScript &s = BackupScript::get();
    s.txnsPerRequest = 30;
    s.sendDelayMs = 10;
    ASSERT_EQ(0, h.init(0, 2));
    ASSERT_EQ(0, h.request("/fs1"));
    int rc = -1;
    ASSERT_TRUE(within(60, [&] { rc = h.finish(); }));
    EXPECT_EQ(0, rc);
    // An insertion waits while the queue holds more entries than its limit
    // (4 with the one consumer): the producer fills the queue to the limit
    // + 1 and never beyond, and the time it waited is taken off the queue's
    // wait time.
    EXPECT_EQ(static_cast<unsigned>(BAC_TXNQ_FIRST_LIMIT + 1), s.maxQueued.load());
    EXPECT_EQ(0u, s.overLimit.load());
    EXPECT_GT(s.blockedInserts.load(), 0u);
    EXPECT_LT(s.blockedWaitChange.load(), 0);
    EXPECT_EQ(0, s.outstanding());
}

TEST_F(LocalRun, AFirstProducerWithoutAQueueEndsTheOperation) {
    TEST_NUMBERTXNQS.set = 1;
    TEST_NUMBERTXNQS.number = 0;
    BackupHarness h(options, main);
    int initRc = h.init(0, 2);
    TEST_NUMBERTXNQS.set = 0;
    ASSERT_EQ(0, initRc);
    ASSERT_EQ(0, h.request("/fs1"));
    int rc = 0;
    ASSERT_TRUE(within(30, [&] { rc = h.finish(); }));
    EXPECT_NE(0, rc);
    EXPECT_EQ(1, h.finishedFlag());
    EXPECT_EQ(1, h.controller->bacBoolRequest(BAC_ABORT));
    EXPECT_EQ(0, bacLoad(h.controller->producerInTransit));
}

// A thread manager that starts nothing.
int refuseStart(Thread_o *, int (*)(void *), void *, pthread_attr_t *, const char *, unsigned) {
    return -1;
}

TEST_F(LocalRun, AFailedFirstThreadStartSetsTheFinishedFlag) {
    int finished = 0; // outlives the controller, whose end reads it
    BackupHarness h(options, main);
    Thread_o refusing = *BackupHarness::threadManager();
    refusing.thrd_BeginNamedThread = refuseStart;
    h.controller = new ZolBackupController;
    EXPECT_EQ(-1, h.controller->bacInit(&refusing, &finished, main, main, 0, 2, 1, 0));
    EXPECT_EQ(1, __atomic_load_n(&finished, __ATOMIC_ACQUIRE));
    EXPECT_EQ(0, bacLoad(h.controller->producerInTransit));
    h.controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
    int rc = 0;
    ASSERT_TRUE(within(10, [&] { rc = h.controller->bacWaitTillComplete(0); }));
    EXPECT_EQ(-1, rc);
}

// rc 41 on a queue with one consumer while other consumers run: the
// transaction and every later one go to another queue, and the consumer
// goes on without a session.
TEST(ConsumerCodes, FortyOneForwardsToTheOtherQueue) {
    mpPoolInit();
    psSetThreadMode(1); // the locks are real: threads share them
    ZolBackupController c;
    c.lock = pkCreateMutex();
    fifoObject *q1 = newfifoObject();
    fifoObject *q2 = newfifoObject();
    ASSERT_EQ(1, c.bacTxnQRequest(&q1, BAC_Q_ADD_QUEUE, 0, nullptr, nullptr));
    ASSERT_EQ(1, c.bacTxnQRequest(&q2, BAC_Q_ADD_QUEUE, 0, nullptr, nullptr));
    c.numConsumers = 3;
    c.bacTxnQRequest(&q1, BAC_Q_CONSUMERS, 1, nullptr, nullptr);
    ZolTxnConsumer consumer;
    consumer.controller = &c;
    consumer.queue = q1;
    txnSpec_t *txn = tlNewTxnSpec(nullptr, 0);
    txn->flushRc = 41;
    EXPECT_EQ(140, consumer.HandleRcPrivFlush(txn));
    EXPECT_EQ(q2, consumer.otherQueue);
    EXPECT_EQ(txn, q2->fifoQreturnIndex0(q2));
    EXPECT_EQ(0u, q1->fifoQreturnNumEntries(q1));
    EXPECT_EQ(1, c.bacTxnQRequest(&q1, BAC_Q_PROXIED, 0, nullptr, nullptr));
    EXPECT_EQ(1, c.bacTxnQRequest(&q2, BAC_Q_SHARING, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, consumer.session);
    // The last consumer forwarding into q2 leaves: its sharing ends.
    consumer.controller = nullptr;
    void *x = nullptr;
    q2->fifoQFlushing(q2, &x);
    tlFreeTxnSpec(static_cast<txnSpec_t *>(x));
}

// A hand-over for which no replacement can start: the transaction comes
// back out of the queue and is ended here, once.
TEST(ConsumerCodes, HandOverWithoutReplacementEndsTheTransactionOnce) {
    mpPoolInit();
    psSetThreadMode(1); // the locks are real: threads share them
    ZolBackupController c;
    c.lock = pkCreateMutex();
    fifoObject *q = newfifoObject();
    ASSERT_EQ(1, c.bacTxnQRequest(&q, BAC_Q_ADD_QUEUE, 0, nullptr, nullptr));
    c.bacTxnQRequest(&q, BAC_Q_CONSUMERS, 1, nullptr, nullptr);
    c.bacTxnQRequest(&q, BAC_Q_PRODUCERS, 1, nullptr, nullptr);
    c.bacTxnQRequest(&q, BAC_Q_REDUCTIONS, 1, nullptr, nullptr);
    ZolTxnConsumer consumer;
    consumer.controller = &c;
    consumer.queue = q;
    txnProducerObject_t producer{};
    producer.txnQueue = q;
    txnFuncSpec_t args;
    tlInitFuncSpecInfo(&args);
    args.producer = &producer;
    ASSERT_EQ(0, tlCreateFuncSpecInfo(&args));
    txnFuncSpecInfo_t *info = producer.funcInfo;
    txnSpec_t *txn = tlNewTxnSpec(info, 0);
    ASSERT_EQ(0, QueueTransaction(&producer, txn, 0));
    void *taken = nullptr;
    q->fifoQFlushing(q, &taken);
    txn->flushRc = 972;
    // No thread manager: the replacement cannot start.
    EXPECT_EQ(972, consumer.HandleRcPrivFlush(txn));
    EXPECT_EQ(0u, q->fifoQreturnNumEntries(q));
    EXPECT_EQ(0, info->outstandingTxns);
    EXPECT_EQ(972, info->rc);
    EXPECT_EQ(0, c.bacTxnQRequest(&q, BAC_Q_REDUCTION_TOKENS, 0, nullptr, nullptr));
    consumer.controller = nullptr;
    tlFreeFuncSpecInfo(info);
}

// The subfile cache cannot be used on this platform (922): the consumer
// goes on, and with deduplication applicable only the deduplication
// step's own result decides.
TEST(ConsumerSetUp, ABenignSubfileCodeDoesNotEndTheConsumer) {
    mpPoolInit();
    psSetThreadMode(1);
    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    clientOptions *saved = optionsP;
    optionsP = opts;
    opts->subfilebackup = 1;
    opts->deduplication = 0;
    Sess_o *session = new_SessionObject(opts, 0);
    ASSERT_NE(nullptr, session);
    // The server's sign-on answer grants subfile backup.
    session->sessFillSCBsignonE(session->commTimeout, 2);
    ASSERT_EQ(2, session->sessGetUint8(60));
    ZolBackupController c;
    c.lock = pkCreateMutex();
    c.funcState = 1;
    ZolTxnConsumer consumer;
    consumer.controller = &c;
    consumer.session = session;
    EXPECT_EQ(0, consumer.SetUpTransforms());
    EXPECT_EQ(nullptr, consumer.subfileCache);

    opts->deduplication = 1;
    opts->enablededupcache = 0;
    session->sessSetUint8(96, 1);
    uint8_t map[16] = {};
    map[46 / 8] |= 0x80 >> (46 % 8);
    session->sessCopyFuncMap(map);
    ASSERT_EQ(1, session->sessTestFuncMap(46));
    int rc = consumer.SetUpTransforms();
    EXPECT_NE(922, rc);
    EXPECT_EQ(rc == 0, consumer.dedup != nullptr);
    if (consumer.dedup != nullptr) {
        consumer.dedup->shutdownDedupThread();
        delete consumer.dedup;
        consumer.dedup = nullptr;
    }

    // Once the transaction layer switched client deduplication off, a
    // consumer set up after it uses no worker.
    tlSwitchClientDedupOff();
    EXPECT_EQ(0, consumer.SetUpTransforms());
    EXPECT_EQ(nullptr, consumer.dedup);
    tlResetClientDedup();
    consumer.controller = nullptr;
    consumer.session = nullptr;
    delete_SessionObject(session);
    optionsP = saved;
    delete opts;
}

// Against the test peer: the engine's own sessions sign on over loopback.
struct PeerRun : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/ba_threads_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        process = std::make_unique<vudtest::NqrClientProcess>();
        // Deferred transactions (function-map bit 10): the rows of the table.
        vudpeer::setCapability(server.signOn.server.funcMap, 10);
        ASSERT_TRUE(server.start(dir, 8));
    }
    void TearDown() override {
        if (main != nullptr)
            delete_SessionObject(main);
        delete options;
        server.stop();
        process.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void signOn(int ru) {
        options = server.newOptions(ru);
        main = new_SessionObject(options, 1);
        ASSERT_NE(nullptr, main);
        ASSERT_EQ(0, Logon(main));
    }
    std::string dir;
    std::unique_ptr<vudtest::NqrClientProcess> process;
    vudtest::NqrPeer server;
    clientOptions *options = nullptr;
    Sess_o *main = nullptr;
};

// The status codes a consumer's sends reported, and its answers (140).
struct ReopenSeen {
    std::mutex m;
    std::vector<int> codes;
    static int callback(int code, void *, void *data) {
        auto *self = static_cast<ReopenSeen *>(data);
        std::lock_guard<std::mutex> g(self->m);
        self->codes.push_back(code);
        return 140;
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(m);
        return int(std::count(codes.begin(), codes.end(), code));
    }
};

TEST_F(PeerRun, ASessionLostAtEveryEndIsReopenedABoundedNumberOfTimes) {
    signOn(2);
    options->commrestartduration = 5;
    // Every EndTxn loses the connection; each re-open signs on again.
    server.peer.setMisbehaviour(vc::EndTxn, vudpeer::Misbehaviour::Abort);
    ReopenSeen seen;
    txnConsumerObject_t *consumer =
        tlNewConsumerTxn(main, ReopenSeen::callback, &seen, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, consumer);
    txnSpec_t *txn = tlNewTxnSpec(nullptr, 1);
    ASSERT_NE(nullptr, txn);
    TxnBlock &b = txn->items[0];
    b.txnType = 5; // an expiry: no file to read
    b.fileSpec = fmNewFileSpec("/fs1", "/d", "/gone");
    b.attrib.attrFlags = 1;
    b.state = TXN_SEND;
    txn->vote = TXN_VOTE_COMMIT;
    int rc = 0;
    ASSERT_TRUE(within(120, [&] { rc = tlSend(consumer, txn, nullptr); }));
    // The send ends with the communication failure after its re-opens.
    EXPECT_LT(rc, -49);
    EXPECT_EQ(TXN_MAX_REOPENS, seen.count(72));
    EXPECT_EQ(TXN_MAX_REOPENS, seen.count(81));
    // One attempt on the first session and one after each re-open.
    int ends = 0, lastSession = 0;
    for (const auto &v : server.peer.received()) {
        ends += v.code == vc::EndTxn;
        lastSession = std::max(lastSession, v.session);
    }
    EXPECT_EQ(TXN_MAX_REOPENS + 1, ends);
    EXPECT_EQ(TXN_MAX_REOPENS + 1, lastSession);

    // With re-opening off the send ends with the communication failure
    // itself, not with the re-open's refusal (500).
    options->commrestartduration = 0;
    server.peer.setMisbehaviour(vc::EndTxn, vudpeer::Misbehaviour::None);
    ASSERT_EQ(0, Logon(main));
    server.peer.setMisbehaviour(vc::EndTxn, vudpeer::Misbehaviour::Abort);
    b.state = TXN_SEND;
    b.txnRc = 0;
    b.retries = 0;
    ASSERT_TRUE(within(60, [&] { rc = tlSend(consumer, txn, nullptr); }));
    EXPECT_LT(rc, -49);
    EXPECT_EQ(TXN_MAX_REOPENS, seen.count(72));
    tlFreeTxnSpec(txn);
    tlDeleteConsumerTxn(consumer);
}

TEST_F(PeerRun, TwoFiveFourTwiceStartsAReplacementThenEndsWith863) {
    signOn(2);
    BackupHarness h(options, main);
    BackupScript &s = BackupScript::get();
    s.txnsPerRequest = 3;
    s.script(1, {254, 254});
    ASSERT_EQ(0, h.init(0, 2));
    ASSERT_EQ(0, h.request("/fs1"));
    int rc = -1;
    ASSERT_TRUE(within(90, [&] { rc = h.finish(); }));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2, s.sends(1));
    EXPECT_EQ(1, s.sends(2));
    EXPECT_EQ(1, s.sends(3));
    EXPECT_EQ(863, s.functionRc(0));
    EXPECT_EQ(0, s.outstanding());
}

TEST_F(PeerRun, TwoProducersAndThreeConsumersEndWithZero) {
    TEST_TIMEOUT.set = 1;
    TEST_TIMEOUT.number = 4;
    signOn(5);
    BackupHarness h(options, main);
    BackupScript &s = BackupScript::get();
    s.txnsPerRequest = 3;
    s.sendDelayMs = 1200;
    // The controller starts a second producer when the request queue stands
    // still for a balancing pass, and promises no more: a first producer
    // that keeps pace with its consumers may take every request, and so may
    // one that takes the last requests while the second one is still
    // signing on.  So the first producer's first request is held until a
    // second producer has taken one: while it is held the queue stands
    // still, and the requests behind it are there for the second to take.
    s.holdUntil(2);
    int initRc = h.init(0, 5);
    TEST_TIMEOUT.set = 0;
    ASSERT_EQ(0, initRc);
    EXPECT_EQ(2, h.controller->maxProducerThreads);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, h.request(("/fs" + std::to_string(i)).c_str()));
    int rc = -1;
    std::atomic<bool> stop{false};
    int maxProducers = 0, maxConsumers = 0;
    std::thread sampler([&] {
        while (!stop) {
            maxProducers = std::max(maxProducers,
                                    h.controller->bacChangeReturnNum(BAC_NUM_PRODUCERS, 0, nullptr));
            maxConsumers = std::max(maxConsumers,
                                    h.controller->bacChangeReturnNum(BAC_NUM_CONSUMERS, 0, nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bool ended = within(240, [&] { rc = h.finish(); });
    stop = true;
    sampler.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, h.finishedFlag());
    EXPECT_FALSE(s.holdExpired()) << "no second producer took a request";
    EXPECT_EQ(2u, s.distinctProducers());
    EXPECT_EQ(2, maxProducers);
    EXPECT_LE(3, maxConsumers);
    EXPECT_EQ(24u, s.transactions());
    for (uint32_t n = 1; n <= 24; n++)
        EXPECT_EQ(1, s.sends(n)) << n;
    EXPECT_EQ(0, s.outstanding());
}

} // namespace
