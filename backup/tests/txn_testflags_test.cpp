// The consumer's test flags against the storage-server test peer: ENDTXN
// turns the server's end of a transaction into an abort with a reason (its
// value, or the reason typed at the console), and the delays wait at the
// end, the commit and the abort of an attempt.
#include "backup/tests/txn_fixture.h"

#include <chrono>
#include <unistd.h>

using namespace txntest;

namespace {

class TxnTestFlags : public PeerTxnTest {
protected:
    void TearDown() override {
        for (TestFlag *f : {&TEST_ENDTXN, &TEST_TXNDELAY, &TEST_TXNDELAYCOMMIT, &TEST_TXNDELAYABORT}) {
            f->set = 0;
            f->number = 0;
        }
        PeerTxnTest::TearDown();
    }
    // One object sent alone; the failed objects' codes.
    std::vector<int> sendOne(const std::string &name, int *flushRc) {
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
        }
        Attrib a;
        fileSpec_t *f = fileOf(name, 3000, &a);
        txnSpec_t *t = txnOf({{1, f, a}});
        *flushRc = tlSend(consumer, t, nullptr);
        std::vector<int> failed;
        for (const auto &c : calls.of(TXN_CB_FAILED))
            failed.push_back(c.rc);
        return failed;
    }
};

TEST_F(TxnTestFlags, EndTxnWithAValueAbortsWithItAsTheReason) {
    TEST_ENDTXN.set = 1;
    TEST_ENDTXN.number = 2;
    int rc = 0;
    // Reason 2 for one object fails it, after one server transaction.
    EXPECT_EQ(sendOne("ended", &rc), std::vector<int>{2});
    EXPECT_EQ(rc, 140);
    EXPECT_EQ(callsNamed("EndTxn"), 1u);
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 0u);
}

TEST_F(TxnTestFlags, EndTxnWithoutAValueAsksAtTheConsole) {
    struct Case {
        const char *typed;
        std::vector<int> failed;
        size_t committed;
    } cases[] = {
        {"y\n45\n", {45}, 0},
        {"Y\n2\n", {2}, 0},
        {"n\n", {}, 1},
        {"y\nnot a number\n", {}, 1},
        {"", {}, 1},
    };
    TEST_ENDTXN.set = 1;
    TEST_ENDTXN.number = 0;
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], c.typed, strlen(c.typed)), ssize_t(strlen(c.typed)));
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        clearerr(stdin);
        int rc = 0;
        EXPECT_EQ(sendOne("asked" + std::to_string(n++), &rc), c.failed);
        EXPECT_EQ(rc, 140);
        EXPECT_EQ(calls.count(TXN_CB_COMMITTED), c.committed);
        dup2(saved, 0);
        clearerr(stdin);
    }
    close(saved);
}

TEST_F(TxnTestFlags, TheDelaysWaitAtTheirPointOfTheAttempt) {
    using clock = std::chrono::steady_clock;
    constexpr int delayMs = 400;
    struct Case {
        const char *what;
        TestFlag *flag;
        std::vector<vudpeer::TxnVote> answers; // the server's ends
        bool waits;
    } cases[] = {
        {"end", &TEST_TXNDELAY, {}, true},
        {"commit", &TEST_TXNDELAYCOMMIT, {}, true},
        {"abort", &TEST_TXNDELAYABORT, {{2, 0}}, true},
        {"no abort, no abort delay", &TEST_TXNDELAYABORT, {}, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.flag->set = 1;
        c.flag->number = delayMs;
        backup->scriptEnds(c.answers);
        int rc = 0;
        const auto start = clock::now();
        EXPECT_TRUE(sendOne("delayed" + std::to_string(n++), &rc).empty());
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        EXPECT_EQ(rc, 140);
        if (c.waits)
            EXPECT_GE(ms, delayMs);
        else
            EXPECT_LT(ms, delayMs);
        c.flag->set = 0;
        c.flag->number = 0;
    }
}

} // namespace
