// Multi-server backups: a file that carries no server-name attribute yet is
// marked so by the request, the mark travels with each object the producer
// adds, and the consumer writes the attribute once the object is sent; an
// attribute that cannot be written fails the object with 866.
#include "backup/tests/txn_fixture.h"

#include "backup/backup_spec.h"
#include "backup/request_handler.h"

using namespace txntest;

namespace {

// Checks when the consumer writes a server name to a file after sending it, and how the mark
// asking for this gets from a request to the queued objects. Writes stands in for the attribute
// writer, recording path and server and returning a chosen answer. The fixture sets the server
// name and the two multi-server switches, the tests set bNeedServerAttr, and failures are read
// from the callbacks. Both members are static, so a test clears them before each send.
struct Writes {
    static std::vector<std::pair<std::string, std::string>> seen;
    static int answer;
    static int write(const char *path, const char *server) {
        seen.emplace_back(path, server);
        return answer;
    }
};
std::vector<std::pair<std::string, std::string>> Writes::seen;
int Writes::answer = 0;

class ServerName : public PeerTxnTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeerTxnTest::SetUp());
        snprintf(options->servername, sizeof options->servername, "%s", "SRV1");
        consumer->verbosity = 4;
    }
    // The writer and the test flag are global and outlive the fixture; left set, they would change
    // the tests that run afterwards.
    void TearDown() override {
        tlSetServerNameWriter(nullptr);
        TEST_ENABLEMULTISERVER.set = 0;
        TEST_ENABLEMULTISERVER.number = 0;
        PeerTxnTest::TearDown();
    }
    // Sets the test flag and the option separately, since the attribute is written only when both
    // are on.
    void multiServer(bool flag, bool option) {
        TEST_ENABLEMULTISERVER.set = flag ? 1 : 0;
        TEST_ENABLEMULTISERVER.number = flag ? 1 : 0;
        options->hsmmultiserver = option ? 1 : 0;
    }
    std::vector<int> failedRcs() {
        std::vector<int> out;
        for (const auto &c : calls.of(TXN_CB_FAILED))
            out.push_back(c.rc);
        return out;
    }
};

TEST_F(ServerName, ASentObjectOfAnUnmarkedFileGetsTheServersName) {
    // Each of the last three rows switches off one of the three conditions, flag, option or mark,
    // and expects no write and no failure.
    struct Case {
        const char *what;
        bool flag, option, marked;
        int writerAnswer;
        bool written;
        std::vector<int> failed;
    } cases[] = {
        {"written", true, true, true, 0, true, {}},
        {"cannot be written", true, true, true, -1, true, {866}},
        {"without the test flag", false, true, true, 0, false, {}},
        {"without HSMMULTISERVER", true, false, true, 0, false, {}},
        {"a file that has its attribute", true, true, false, 0, false, {}},
    };
    tlSetServerNameWriter(Writes::write);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        multiServer(c.flag, c.option);
        Writes::seen.clear();
        Writes::answer = c.writerAnswer;
        {
            std::lock_guard<std::mutex> g(calls.m);
            calls.calls.clear();
        }
        Attrib a;
        fileSpec_t *f = fileOf("f" + std::to_string(n++), 3000, &a);
        txnSpec_t *t = txnOf({{1, f, a}});
        // The mark is set on the item's fileSpec after txnOf, since that is the one the consumer
        // looks at.
        t->items[0].fileSpec->bNeedServerAttr = c.marked ? 1 : 0;
        EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
        EXPECT_EQ(failedRcs(), c.failed);
        if (c.written) {
            ASSERT_EQ(Writes::seen.size(), 1u);
            EXPECT_EQ(Writes::seen[0].first, std::string(fmGetFullName(f)));
            EXPECT_EQ(Writes::seen[0].second, "SRV1");
        } else {
            EXPECT_TRUE(Writes::seen.empty());
        }
        // The object is done even in the row that fails with 866: it is already stored on the
        // server when the attribute is written, so the failure is reported without a resend.
        EXPECT_EQ(t->items[0].state, TXN_DONE);
    }
}

TEST_F(ServerName, AFileOutsideSpaceManagementCannotTakeTheAttribute) {
    // The DMAPI writer itself: without a DMAPI session of the options no
    // file takes the attribute.
    multiServer(true, true);
    // No writer is installed in this test, so the built-in one runs and its refusal must come out
    // as 866.
    options->dmSessionId = 0;
    Attrib a;
    fileSpec_t *f = fileOf("plain", 3000, &a);
    txnSpec_t *t = txnOf({{1, f, a}});
    t->items[0].fileSpec->bNeedServerAttr = 1;
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_EQ(failedRcs(), std::vector<int>{866});
}

TEST_F(ServerName, TheProducerCarriesTheRequestsMarkToEachObject) {
    fifoObject *queue = newfifoObject();
    ASSERT_NE(queue, nullptr);
    txnProducerObject_t *producer = tlNewProducerTxn(session, Calls::callback, 0, &calls);
    ASSERT_NE(producer, nullptr);
    tlInitialzeEx(producer, 1ull << 40, 100, 4);
    tlSetTxnQ(producer, queue);
    tlSetTxnType(producer, 1);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    fileSpec_t *dirSpec = specOf("");
    backupSpec request = baInitDefaultSpec(dirSpec, BACK_TYPE_SELECTIVE);
    Attrib a = attribOf(100);
    for (int marked : {1, 0}) {
        // The mark changes between two adds under one request. The first object must keep its 1
        // after the second is added with 0, so the mark is taken at the time of the add.
        dirSpec->bNeedServerAttr = marked;
        ASSERT_EQ(tlBackObj(producer, 1, &request, &a, specOf("m" + std::to_string(marked))), 0);
    }
    // Ending the producer puts the unfinished transaction on the queue, so it has to come before
    // the get.
    ASSERT_EQ(tlEnd(producer), 0);
    void *got = nullptr;
    ASSERT_EQ(queue->fifoQget(queue, &got), 0);
    auto *queued = static_cast<txnSpec_t *>(got);
    ASSERT_EQ(queued->numItems, 2u);
    std::map<std::string, int> marks;
    for (uint32_t i = 0; i < queued->numItems; i++)
        marks[queued->items[i].fileSpec->ll] = queued->items[i].fileSpec->bNeedServerAttr;
    EXPECT_EQ(marks, (std::map<std::string, int>{{"/m0", 0}, {"/m1", 1}}));
    // The transaction taken from the queue belongs to the test, which frees it. The producer goes
    // before the queue it was given.
    tlFreeTxnSpec(queued);
    tlDeleteProducerTxn(producer);
    deletefifoObject(queue);
}

} // namespace
