// The transaction consumer against the storage-server test peer: a
// transaction's objects reach the peer in one server transaction; the
// server's abort reasons and the objects' own send results decide what is
// sent again, what fails and what ends the send.
#include "backup/tests/txn_fixture.h"

#include <atomic>
#include <thread>

#include "transforms/dedup_db.h"
#include "transforms/dedup_worker.h"

using namespace txntest;

namespace {

class TxnSend : public PeerTxnTest {};

TEST_F(TxnSend, AnEmptyTransactionSendsNoVerb) {
    txnSpec_t *t = txnOf({});
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_TRUE(backup->callNames().empty());
}

TEST_F(TxnSend, TheObjectsOfATransactionAreStoredInOneServerTransaction) {
    Attrib a1, a2, a3;
    fileSpec_t *f1 = fileOf("one", 5000, &a1);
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
    for (uint32_t i = 0; i < t->numItems; i++)
        EXPECT_EQ(t->items[i].state, TXN_DONE);
}

} // namespace
