// A server that refuses a backup while a restartable restore of the node is
// pending (reason 38): with CLIENTVIEW ALL and the server's cancel function
// the consumer cancels the restores whose path meets the function's, and
// sends the transaction again.
#include "backup/tests/txn_fixture.h"

#include "fileio/corr_table.h"
#include "testing/peer/peer_restart.h"

using namespace txntest;

namespace {

constexpr uint8_t kFuncRestartCancel = 36;

class RestartCancel : public PeerTxnTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeerTxnTest::SetUp());
        restarts = vudpeer::installRestartHandlers(server);
        table = new_CorrSTable("NODE1", nullptr, 0, 0, nullptr, 0);
        ASSERT_NE(table, nullptr);
        for (const auto &[id, name] : {std::pair<uint32_t, const char *>{7, "/tmp"},
                                       std::pair<uint32_t, const char *>{8, "/srv"}}) {
            fileSpaceInfo_t fs{};
            fs.fsID = id;
            snprintf(fs.fsName, sizeof fs.fsName, "%s", name);
            snprintf(fs.fsType, sizeof fs.fsType, "EXT4");
            ASSERT_EQ(ctAddCorrItem(table, &fs), 0);
        }
        session->sessSetString(38, "NODE1");
        session->sessSetString(39, "");
        info.mutex = pkCreateMutex();
        info.fsTable = table;
        // The function backs up the scratch directory of file space /tmp.
        info.fileSpec = specOf("");
        options->clientview = 1;
        offerCancel(true);
        consumer->verbosity = 4;
    }
    void TearDown() override {
        for (txnSpec_t *t : txns)
            t->funcInfo = nullptr;
        pkDestroyMutex(info.mutex);
        delete_CorrSTable(table);
        PeerTxnTest::TearDown();
    }
    void offerCancel(bool on) {
        uint8_t &byte = session->serverFuncMap[kFuncRestartCancel / 8];
        const uint8_t bit = uint8_t(0x80 >> (kFuncRestartCancel % 8));
        byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    }
    // A restartable restore of source at the server; pending ones hold up
    // backups until cancelled.
    void restartable(uint32_t number, const std::string &source, uint8_t day, bool pending) {
        vudpeer::PeerRestartable r;
        r.node = "NODE1";
        r.sessionNum = number;
        r.startDate = vudpeer::Bytes{0x07, 0xEA, 12, day, 10, 20, 30};
        r.options = vudpeer::restartOptionsBlock(1, 1, 1, source, "", 0);
        if (pending)
            backup->addPendingRestore(number, r.startDate);
        restarts->add(r);
    }
    txnSpec_t *oneFile(const std::string &name) {
        Attrib a;
        fileSpec_t *f = fileOf(name, 3000, &a);
        txnSpec_t *t = txnOf({{1, f, a}});
        t->funcInfo = &info;
        return t;
    }

    std::shared_ptr<vudpeer::PeerRestartState> restarts;
    corrSTable_t *table = nullptr;
    txnFuncSpecInfo_t info{};
};

TEST_F(RestartCancel, TheRestoresThatMeetTheFunctionsPathAreCancelledAndTheSendGoesOn) {
    const std::string own = dir.substr(4); // the function's path below /tmp
    // The function's own directory and its parent meet it; a sibling whose
    // name only starts like it, and another file space, do not.
    restartable(11, "/tmp" + own + "/*", 1, true);
    restartable(12, "/tmp" + own + "x/*", 2, false);
    restartable(13, "/tmp/*", 3, true);
    restartable(14, "/srv" + own + "/*", 4, false);
    txnSpec_t *t = oneFile("held");
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_EQ(restarts->queries().size(), 1u);
    auto cancels = backup->cancels();
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].first, 11u);
    EXPECT_EQ(cancels[0].second, (vudpeer::Bytes{0x07, 0xEA, 12, 1, 10, 20, 30}));
    EXPECT_EQ(cancels[1].first, 13u);
    EXPECT_EQ(backup->pendingRestores(), 0u);
    // The object went again after the cancellations and is stored.
    EXPECT_EQ(t->items[0].state, TXN_DONE);
    EXPECT_EQ(calls.count(TXN_CB_COMMITTED), 1u);
    EXPECT_EQ(backup->store().all().size(), 1u);
}

TEST_F(RestartCancel, WithoutTheViewTheFunctionOrASuccessfulCancelTheRefusalStands) {
    const std::string own = dir.substr(4);
    struct Case {
        const char *what;
        int clientview;
        bool offered;
        bool cancelled; // a pending restore the refusal can cancel
        size_t queries;
    } cases[] = {
        {"no restore that meets the path", 1, true, false, 1},
        {"CLIENTVIEW STANDARD", 0, true, true, 0},
        {"no cancel function at the server", 1, false, true, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        options->clientview = c.clientview;
        offerCancel(c.offered);
        const size_t queriesBefore = restarts->queries().size();
        const size_t cancelsBefore = backup->cancels().size();
        // A pending restore the client cannot cancel holds the server's
        // refusal: one of the function's path only when it may be cancelled.
        restartable(uint32_t(20 + n), c.cancelled ? "/tmp" + own + "/*" : "/srv/other/*",
                    uint8_t(5 + n), true);
        txnSpec_t *t = oneFile("refused" + std::to_string(n++));
        EXPECT_EQ(tlSend(consumer, t, nullptr), 38);
        EXPECT_EQ(restarts->queries().size() - queriesBefore, c.queries);
        EXPECT_EQ(backup->cancels().size(), cancelsBefore);
        EXPECT_NE(t->items[0].state, TXN_DONE);
    }
    EXPECT_TRUE(backup->store().all().empty());
}

} // namespace
