// The transaction producer: which objects close the open transaction
// before they are added (the closing rules by adder), the unique list of a
// function's last transaction, the compression mark of an item, and the
// keep-alive ping after a long queue insertion.
#include "backup/tests/txn_fixture.h"

#include <atomic>

#include "restore/incl_excl.h"
#include "taskstatus/task_status.h"
#include "taskstatus/tasklet_status.h"

using namespace txntest;

namespace {

// The inclusion in client deduplication the tests give objects: names
// that start with "d" take part.
int includedByName(Sess_o *, fileSpec_t *spec, int, uint64_t, Attrib *, uint8_t *kind) {
    *kind = 0;
    // A missing name becomes the empty string, so the test of ll[0] fails and the object counts as
    // not included.
    const char *ll = spec->ll != nullptr ? spec->ll : "";
    // The low-level name carries its leading slash, so the letter that decides is the second
    // character: "/d0" takes part, "/f1" does not.
    return ll[0] == '/' && ll[1] == 'd' ? 1 : 0;
}

// Each test builds a producer with make(), offers it objects and reads back what reached the
// queue. No consumer runs here, so queued transactions stay put until drain() takes them, and the
// test that drains them has to free them.
class Producer : public ::testing::Test, protected Scratch {
protected:
    void SetUp() override {
        openScratch();
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        queue = newfifoObject();
        ASSERT_NE(queue, nullptr);
        poolB.baDest = "OTHERPOOL";
        // The pointer is taken after the assignment because it points into the string's own
        // buffer; changing baDest later would leave badestName dangling.
        poolB.ba.badestName = poolB.baDest.data();
        // The braces zero the other decisions, so only the inclusion in deduplication is replaced.
        txnProducerDecisions_t d{};
        d.isIncludedDistDedup = includedByName;
        tlSetProducerDecisions(&d);
    }
    void TearDown() override {
        // The setting names no producer or session, so it would carry over into later tests if it
        // were not taken back here.
        tlSetProducerDecisions(nullptr);
        drain();
        // The producer was given both the queue and the session, so it has to go before either of
        // them.
        if (producer != nullptr)
            tlDeleteProducerTxn(producer);
        deletefifoObject(queue);
        delete_SessionObject(session);
        closeScratch();
    }
    // Replaces the fixture's producer, so a pointer kept from an earlier call is dead afterwards.
    // The limits, the queue and the type belong to the new producer and are set again each time,
    // as is anything a test adds, such as a gate.
    txnProducerObject_t *make(uint64_t byteLimit, uint16_t groupLimit, uint16_t type = 2) {
        if (producer != nullptr)
            tlDeleteProducerTxn(producer);
        producer = tlNewProducerTxn(session, Calls::callback, 0, &calls);
        // An ASSERT macro cannot stand here: it returns without a value, and this method has to
        // return one.
        EXPECT_NE(producer, nullptr);
        tlInitialzeEx(producer, byteLimit, groupLimit, 4);
        tlSetTxnQ(producer, queue);
        tlSetTxnType(producer, type);
        return producer;
    }
    // The transactions queued so far, taken off the queue.
    std::vector<txnSpec_t *> drain() {
        // The vector keeps the order of the queue, and ownership of the transactions passes to the
        // caller. The entry count is asked before each fifoQget, so an empty queue is never read;
        // a failed get ends the loop but keeps what was already taken.
        std::vector<txnSpec_t *> out;
        while (queue->fifoQreturnNumEntries(queue) > 0) {
            void *item = nullptr;
            if (queue->fifoQget(queue, &item) != 0)
                break;
            out.push_back(static_cast<txnSpec_t *>(item));
        }
        return out;
    }
    // The count is read before the transaction is freed. A transaction without items still yields
    // an entry, a 0, so tests can tell an empty transaction from none at all.
    std::vector<uint32_t> countsAndFree() {
        std::vector<uint32_t> counts;
        for (txnSpec_t *t : drain()) {
            counts.push_back(t->numItems);
            tlFreeTxnSpec(t);
        }
        return counts;
    }

    Sess_o *session = nullptr;
    fifoObject *queue = nullptr;
    txnProducerObject_t *producer = nullptr;
    // Producers get this object's address as callback data, so what they report gathers here over
    // the whole test; a test that counts per case has to clear it.
    Calls calls;
    // Attributes point into this class when an object is to have another destination, so it lives
    // as long as the fixture.
    PolicyClass poolB;
};

// One object offered to the producer.
struct Obj {
    char op;            // 'B' backup (kind 1), 'R' rebind, 'U' attribute update
    uint64_t size;      // the approximate size the rules see
    // 0 stands for no group and is a value like the others when leaders are compared: the sequence
    // 7, 7, 8, 0, 0 gives transactions of 2, 1 and 2 items.
    uint64_t leader = 0; // backup-group leader id
    // Only the values 2 and 4 make a rename count. With a group limit of 4, such objects weigh 2
    // each and two fill a transaction, so five give 2, 2, 1; with the value 1 they weigh 1 each
    // and give 4, 1.
    uint32_t longName = 0;
    int rename = 0;
    char pool = 'A';
    int incl = 0;       // takes part in client deduplication
};

struct RuleCase {
    const char *what;
    uint64_t byteLimit;
    // The limit itself is still allowed: with 3, seven rebinds give 3, 3 and 1.
    uint16_t groupLimit;
    uint16_t txnType;
    // Nonzero opens the transaction with tlInitGroup instead of tlInit. Three objects of 4000
    // bytes then share one transaction although the limits are 1000 bytes and 2 items.
    int backupGroup;
    int dedup;           // option DEDUPLICATION
    // 0 sets no bound. Otherwise reaching the value is enough to close: with 10000, sizes 4000 and
    // 4000 stay together, and the next 2000 would make exactly 10000, so it starts a new
    // transaction. Without deduplication the value has no effect.
    uint64_t maxDedupTxn; // session attribute 102
    std::vector<Obj> objs;
    std::vector<uint32_t> counts; // items of each queued transaction, tlEnd's last
};

TEST_F(Producer, TheClosingRulesQueueTransactionsOfTheExpectedSizes) {
    // A byte limit no case comes near, so that only the rule under test can close a transaction.
    const uint64_t big = 1ull << 40;
    // Closing happens before the new object is added. With a limit of 10000, two objects of 4000
    // make 8000 and the third would make 12000, hence 2 and 1. With a limit of 1000, an object of
    // 5000 closes even the still empty transaction, hence the leading 0; the object of 20 bytes
    // after it closes that one in turn.
    const std::vector<RuleCase> cases = {
        {"the byte limit", 10000, 100, 2, 0, 0, 0,
         {{'B', 4000}, {'B', 4000}, {'B', 4000}}, {2, 1}},
        {"an object over the limit travels alone after an empty transaction", 1000, 100, 2, 0, 0,
         0, {{'B', 5000}, {'B', 20}}, {0, 1, 1}},
        {"the group limit", big, 3, 2, 0, 0, 0,
         {{'R', 0}, {'R', 0}, {'R', 0}, {'R', 0}, {'R', 0}, {'R', 0}, {'R', 0}}, {3, 3, 1}},
        {"long-name information 2 counts the renames", big, 4, 1, 0, 0, 0,
         {{'B', 20, 0, 2, 1}, {'B', 20, 0, 2, 1}, {'B', 20, 0, 2, 1}, {'B', 20, 0, 2, 1},
          {'B', 20, 0, 2, 1}},
         {2, 2, 1}},
        {"long-name information 4 counts the renames", big, 4, 1, 0, 0, 0,
         {{'B', 20, 0, 4, 1}, {'B', 20, 0, 4, 1}, {'B', 20, 0, 4, 1}, {'B', 20, 0, 4, 1},
          {'B', 20, 0, 4, 1}},
         {2, 2, 1}},
        {"other long-name information counts items only", big, 4, 1, 0, 0, 0,
         {{'B', 20, 0, 1, 1}, {'B', 20, 0, 1, 1}, {'B', 20, 0, 1, 1}, {'B', 20, 0, 1, 1},
          {'B', 20, 0, 1, 1}},
         {4, 1}},
        {"a change of group leader", big, 100, 2, 0, 0, 0,
         {{'B', 20, 7}, {'B', 20, 7}, {'B', 20, 8}, {'B', 20, 0}, {'B', 20, 0}}, {2, 1, 2}},
        {"backup-group mode ignores bytes and count", 1000, 2, 2, 1, 0, 0,
         {{'B', 4000, 7}, {'B', 4000, 7}, {'B', 4000, 7}}, {3}},
        {"deduplication: 2049 bytes of another inclusion", big, 100, 2, 0, 1, 0,
         {{'B', 2049, 0, 0, 0, 'A', 1}, {'B', 2049}, {'B', 2049, 0, 0, 0, 'A', 1}}, {1, 1, 1}},
        {"deduplication: 2048 bytes never", big, 100, 2, 0, 1, 0,
         {{'B', 2048, 0, 0, 0, 'A', 1}, {'B', 2048}, {'B', 2048, 0, 0, 0, 'A', 1}}, {3}},
        {"deduplication: the total reaches attribute 102", big, 100, 2, 0, 1, 10000,
         {{'B', 4000}, {'B', 4000}, {'B', 2000}}, {2, 1}},
        {"attribute 102 without deduplication", big, 100, 2, 0, 0, 10000,
         {{'B', 4000}, {'B', 4000}, {'B', 2000}}, {3}},
        {"another destination", big, 100, 2, 0, 0, 0,
         {{'B', 1000, 0, 0, 0, 'A'}, {'B', 1000, 0, 0, 0, 'B'}}, {1, 1}},
        {"an object of size 0 never closes for its destination", big, 100, 2, 0, 0, 0,
         {{'B', 1000, 0, 0, 0, 'A'}, {'B', 0, 0, 0, 0, 'B'}, {'B', 1000, 0, 0, 0, 'A'}},
         {3}},
        {"attribute updates follow the byte and count rules", 10000, 2, 2, 0, 0, 0,
         {{'U', 4000}, {'U', 4000}, {'U', 4000}}, {2, 1}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Both values are set for every case, zeros included, because options and session are
        // shared by the whole loop. The last row sets them to 0, so the test ends with them off.
        options->deduplication = c.dedup;
        session->sessSetUint64(102, c.maxDedupTxn);
        make(c.byteLimit, c.groupLimit, c.txnType);
        if (c.backupGroup)
            ASSERT_EQ(tlInitGroup(producer, 1, nullptr, nullptr, 0, nullptr, 0, 0), 0);
        else
            ASSERT_EQ(tlInit(producer, 0, 0), 0);
        int n = 0;
        for (const Obj &o : c.objs) {
            // The first letter steers includedByName and the number keeps the names apart. With
            // equal names, tlEnd would drop objects as repeats and the counts would be too low.
            std::string name = std::string(o.incl ? "d" : "f") + std::to_string(n);
            n++;
            fileSpec_t *spec = specOf(name);
            spec->groupLeaderId = o.leader;
            spec->longNameInfo = o.longName;
            spec->bDoRename = o.rename;
            // The approximate size of a file is its size and 10 bytes.
            Attrib a = attribOf(o.size > 10 ? o.size - 10 : o.size == 0 ? 0 : 1);
            // Objects of pool A keep the class attribOf gave them; only pool B needs another one.
            if (o.pool == 'B')
                a.mcP = &poolB.mc;
            // Guards the table against a change of the size formula: 4000 in a row becomes a file
            // of 3990 bytes, which has to come back as 4000. For sizes of 10 and less the value is
            // compared with itself.
            ASSERT_EQ(fioApproxSize(&a), o.size > 10 ? o.size : fioApproxSize(&a));
            // An operation letter the switch does not know leaves -1 and fails the assertion
            // below.
            int rc = -1;
            switch (o.op) {
            case 'B':
                rc = tlBackObj(producer, 1, nullptr, &a, spec);
                break;
            case 'U':
                rc = tlBackUpdAttr(producer, 1, nullptr, &a, 0, spec);
                break;
            case 'R':
                rc = tlBackRebind(producer, spec, &a, 3);
                break;
            }
            ASSERT_EQ(rc, 0);
        }
        ASSERT_EQ(tlEnd(producer), 0);
        // Taking everything off the queue also keeps one case's transactions out of the next
        // case's counts.
        EXPECT_EQ(countsAndFree(), c.counts);
    }
}

TEST_F(Producer, ClientDeduplicationSwitchedOffForTheProcessClosesNoTransaction) {
    options->deduplication = 1;
    session->sessSetUint64(102, 3000);
    // Indexed by off: two transactions while the process deduplicates, one after it is switched
    // off.
    const std::vector<uint32_t> expected[2] = {{1, 1}, {2}};
    for (int off = 0; off < 2; off++) {
        SCOPED_TRACE(off);
        // The switch acts on the process and not on a producer, so a new producer alone would not
        // undo it; each round starts from the reset state.
        tlResetClientDedup();
        if (off != 0)
            tlSwitchClientDedupOff();
        make(1ull << 40, 100, 2);
        ASSERT_EQ(tlInit(producer, 0, 0), 0);
        // The approximate size is 2010. Two objects make 4020, past the 3000 of attribute 102, so
        // the second closes the transaction. Their inclusion differs too, but 2010 is not over
        // 2048, so that rule stays quiet.
        Attrib a = attribOf(2000);
        // The second object's total reaches attribute 102 only while the
        // process deduplicates; and two sizes of another inclusion.
        ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("dfirst")), 0);
        ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("second")), 0);
        ASSERT_EQ(tlEnd(producer), 0);
        EXPECT_EQ(countsAndFree(), expected[off]);
    }
    // Tests that run later in this process would otherwise find deduplication switched off.
    tlResetClientDedup();
    options->deduplication = 0;
    session->sessSetUint64(102, 0);
}

// Two items are repeats only if both the object and the kind of work agree. Of the seven items
// offered, just one of the two backups of "y" goes; "x" stays three times, as backup, rebind and
// attribute update.
TEST_F(Producer, TheLastTransactionDropsRepeatsOfTheSameWorkOnly) {
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib a = attribOf(100);
    fileSpec_t *x = specOf("x");
    fileSpec_t *y1 = specOf("y");
    // A second specification with the same name: repeats are found by name, not by the address of
    // the specification.
    fileSpec_t *y2 = specOf("y");
    fileSpec_t *upper = specOf("A");
    fileSpec_t *lower = specOf("a");
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, x), 0);
    // An attribute update and a rebind of the same object are other work.
    ASSERT_EQ(tlBackUpdAttr(producer, 9, nullptr, &a, 0, x), 0);
    ASSERT_EQ(tlBackRebind(producer, x, &a, 3), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, y1), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, y2), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, upper), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, lower), 0);
    ASSERT_EQ(tlEnd(producer), 0);
    auto queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    std::vector<std::pair<std::string, int>> items;
    for (uint32_t i = 0; i < queued[0]->numItems; i++)
        items.emplace_back(fmGetFullName(queued[0]->items[i].fileSpec),
                           queued[0]->items[i].txnType);
    tlFreeTxnSpec(queued[0]);
    const std::string base = dir + "/";
    // The last transaction comes out sorted by name and then by type, not in the order of adding.
    // Upper case sorts before lower case, and the rebind of "x", type 8, comes before its update,
    // type 9, although it was added later.
    const std::vector<std::pair<std::string, int>> expected = {
        {base + "A", 1}, {base + "a", 1}, {base + "x", 1},
        {base + "x", 8}, {base + "x", 9}, {base + "y", 1}};
    EXPECT_EQ(items, expected);
    auto dropped = calls.of(TXN_CB_DROPPED);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].name, base + "y");

    // Where case does not count, "B" and "b" are one object.
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    fileSpec_t *b1 = specOf("B");
    fileSpec_t *b2 = specOf("b");
    // The flag belongs to the file specification, so both sides of the comparison have to carry
    // it.
    b1->bIsFSCaseSensitive = b2->bIsFSCaseSensitive = 0;
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, b1), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, b2), 0);
    ASSERT_EQ(tlEnd(producer), 0);
    EXPECT_EQ(countsAndFree(), std::vector<uint32_t>{1});
    // A second end has nothing to queue.
    EXPECT_EQ(tlEnd(producer), 0);
    EXPECT_TRUE(drain().empty());
}

// The producer's reports go to the task's own status callback: a repeat the
// last transaction drops, and a directory a selective list removes, reach it
// as the item they are (the tasklet reads the item's file specification and
// size; a file specification in its place is read past its end).
TEST_F(Producer, TheTaskletHearsOfDroppedObjectsAsItems) {
    // A threaded task: the tasklet keeps its deltas until the task's loop
    // (not run here) takes them.
    ZolTaskStatus task(nullptr, 1);
    ASSERT_EQ(task.ccInitTaskStatus(5, nullptr, nullptr), 0);
    ZolTaskletStatus &tasklet = *task.ccAddTasklet(nullptr, 0);
    // make() would bind the recording callback, so this producer is built by hand. It is kept in
    // the fixture's field so that TearDown deletes it.
    producer = tlNewProducerTxn(session, ccBackStatusCallbackInterface, 0, &tasklet);
    ASSERT_NE(producer, nullptr);
    tlInitialzeEx(producer, 1ull << 40, 100, 4);
    tlSetTxnQ(producer, queue);
    tlSetTxnType(producer, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib a = attribOf(100);
    fileSpec_t *counted = specOf("y");
    fileSpec_t *uncounted = specOf("u");
    uncounted->bkNotCounted = 1;
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, counted), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, counted), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, uncounted), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, uncounted), 0);
    // No scan has raised the count here, so a start value is put in by hand. Two repeats are
    // dropped, but the uncounted one leaves the number alone: 10 becomes 9, not 8.
    tasklet.objectsInspected = 10;
    ASSERT_EQ(tlEnd(producer), 0);
    // One repeat of each dropped; only the counted one lowers the count.
    EXPECT_EQ(countsAndFree(), std::vector<uint32_t>{2});
    EXPECT_EQ(tasklet.objectsInspected, 9u);

    Attrib d = attribOf(0);
    // Only the kind bits are replaced; the other flags attribOf set stay as they are.
    d.attrFlags = (d.attrFlags & ~ATTRIB_FLAG_KIND_MASK) | 2;
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlBackObj(producer, 2, nullptr, &d, specOf("dir")), 0);
    // Works on the open transaction, so it has to come before tlEnd. The removed directory lowers
    // the count from 9 to 8.
    ASSERT_EQ(tlRemoveDirEntries(producer), 0);
    EXPECT_EQ(tasklet.objectsInspected, 8u);
    ASSERT_EQ(tlEnd(producer), 0);
    countsAndFree();
}

TEST_F(Producer, OnlyObjectsOverOneKilobyteOfDataKindsAreMarkedForCompression) {
    session->sessFillSCBsignon(0, 1, 0, 0, 0, 0, 0, 100); // the server lets the client compress
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    // With the 10 bytes added these come to 1024 and 1025, the two sides of the limit: 1024 is not
    // yet marked.
    Attrib small = attribOf(1024 - 10);
    Attrib large = attribOf(1025 - 10);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &small, specOf("small")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &large, specOf("large")), 0);
    ASSERT_EQ(tlArchFile(producer, 6, nullptr, &large, nullptr, "d", specOf("archived")), 0);
    // These three use the large attributes on purpose: it is the kind of work, not the size, that
    // keeps them unmarked.
    ASSERT_EQ(tlBackRebind(producer, specOf("rebound"), &large, 3), 0);
    ASSERT_EQ(tlArchDel(producer, specOf("deleted"), &large, 42), 0);
    ASSERT_EQ(tlMigrDel(producer, specOf("migrated"), &large), 0);
    ASSERT_EQ(tlFlush(producer), 0);
    // The archive copy group's destination closed the first transaction.
    std::map<std::string, int> marks;
    // Collecting the marks by name makes the check independent of how the items are spread over
    // transactions and in which order. They are read before the transaction that holds them is
    // freed.
    for (txnSpec_t *t : drain()) {
        for (uint32_t i = 0; i < t->numItems; i++)
            marks[t->items[i].fileSpec->ll] = t->items[i].compressType;
        tlFreeTxnSpec(t);
    }
    const std::map<std::string, int> expected = {{"/small", 0},   {"/large", 1},
                                                 {"/archived", 1}, {"/rebound", 0},
                                                 {"/deleted", 0}, {"/migrated", 0}};
    EXPECT_EQ(marks, expected);

    // An EXCLUDE.COMPRESSION statement keeps its files uncompressed; other
    // functions' statements do not.
    ASSERT_EQ(0, inclExclObj::AddIncludeExcludeEntry(options, 1, (dir + "/plain*").c_str(),
                                                     MX_MODE_EXCLUDE, 13, 0, 0, 0, 1));
    // Differs from the statement above only in the pattern and in 12 for 13, and this file is
    // still marked.
    ASSERT_EQ(0, inclExclObj::AddIncludeExcludeEntry(options, 1, (dir + "/other*").c_str(),
                                                     MX_MODE_EXCLUDE, 12, 0, 0, 0, 1));
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &large, specOf("plain")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &large, specOf("other")), 0);
    ASSERT_EQ(tlFlush(producer), 0);
    // The whole map is compared, so marks left from the first round would fail the check.
    marks.clear();
    for (txnSpec_t *t : drain()) {
        for (uint32_t i = 0; i < t->numItems; i++)
            marks[t->items[i].fileSpec->ll] = t->items[i].compressType;
        tlFreeTxnSpec(t);
    }
    EXPECT_EQ(marks, (std::map<std::string, int>{{"/plain", 0}, {"/other", 1}}));

    // Without the server's consent nothing is compressed.
    session->sessFillSCBsignon(0, 0, 0, 0, 0, 0, 0, 100);
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    // Same attributes as the object marked above, so only the changed sign-on can account for the
    // missing mark.
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &large, specOf("large2")), 0);
    ASSERT_EQ(tlFlush(producer), 0);
    auto queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->items[0].compressType, 0);
    tlFreeTxnSpec(queued[0]);
}

TEST_F(Producer, ARefusedObjectIsNotCountedAndItsItemIsReused) {
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib excluded = attribOf(100);
    excluded.bindInfo = 0; // excluded by the include-exclude list
    Attrib unbound = attribOf(100);
    unbound.mcP = nullptr;
    Attrib ok = attribOf(100);
    // A refusal does not show in the return value, which is 0 as for an added object. It is seen
    // only in the callback, with 185 for the excluded and 184 for the unbound object, and in the
    // item count.
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &excluded, specOf("excluded")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &unbound, specOf("unbound")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &ok, specOf("ok")), 0);
    EXPECT_EQ(tlGetItemCount(producer), 1u);
    auto failed = calls.of(TXN_CB_FAILED);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].rc, 185);
    EXPECT_EQ(failed[1].rc, 184);
    // An answer other than 140 ends the producer's transaction.
    calls.answers[TXN_CB_FAILED] = 101;
    // The callback's answer becomes the result of the adder. The object accepted earlier is lost
    // with the transaction: the count falls from 1 to 0 and tlEnd finds nothing to queue.
    EXPECT_EQ(tlBackObj(producer, 1, nullptr, &excluded, specOf("stop")), 101);
    EXPECT_EQ(tlGetItemCount(producer), 0u);
    EXPECT_EQ(tlEnd(producer), 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Producer, CopiesOfMigratedObjectsAndSpecialObjectsTravelAlone) {
    make(1ull << 40, 100, 2);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib a = attribOf(5000);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("before")), 0);
    // Starts at -1 so that the 0 checked below must have been written by tlMigrObj.
    int reason = -1;
    ASSERT_EQ(tlMigrObj(producer, 21, specOf("copy"), &a, 0, &reason), 0);
    EXPECT_EQ(reason, 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("after")), 0);
    // A class without space management refuses the copy.
    PolicyClass none;
    none.mc.smTechnique = 3;
    Attrib unmanaged = attribOf(5000);
    unmanaged.mcP = &none.mc;
    // The call returns 0 here as well, so a caller learns of the refusal only from the reason,
    // 191.
    ASSERT_EQ(tlMigrObj(producer, 21, specOf("refused"), &unmanaged, 0, &reason), 0);
    EXPECT_EQ(reason, 191);
    ASSERT_EQ(tlEnd(producer), 0);
    // before; the copy alone; after (closed by the refused copy); the end.
    EXPECT_EQ(countsAndFree(), (std::vector<uint32_t>{1, 1, 1, 0}));

    // A special object of the function goes at once, on its own.
    txnFuncSpec_t args;
    // args has no initializer, so this call has to come before the single fields are filled in.
    tlInitFuncSpecInfo(&args);
    args.producer = producer;
    args.fileSpec = specOf("image");
    ASSERT_EQ(tlCreateFuncSpecInfo(&args), 0);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("file")), 0);
    // Queues the open transaction by itself: neither tlFlush nor tlEnd runs before drain(), which
    // finds the file and the image object together as items 0 and 1.
    ASSERT_EQ(tlBackImage(producer, 33), 0);
    auto queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->numItems, 2u);
    EXPECT_EQ(queued[0]->items[1].txnType, 33);
    EXPECT_EQ(queued[0]->items[1].attrib.objSize, 0u);
    txnFuncSpecInfo_t *info = producer->funcInfo;
    EXPECT_EQ(info->outstandingTxns, 1);
    tlFreeTxnSpec(queued[0]);
    // The information is taken off the producer before it is freed, so that the producer's
    // deletion in TearDown does not meet a dead pointer. The transaction that was counted as
    // outstanding is freed before both.
    producer->funcInfo = nullptr;
    tlFreeFuncSpecInfo(info);
}

// A gate of the backup of migrated files that answers by the object's
// name ("g<code>-...") and records what it was asked.
struct Gate {
    struct Ask {
        std::string name;
        int requestCode;
        int archive;
    };
    std::vector<Ask> asked;
    // Static so that it can be passed as a plain function pointer; the data argument leads back to
    // the Gate given to tlSetBackMigrGate.
    static int answer(void *data, txnProducerObject_t *, backupSpec *, fileSpec_t *spec,
                      Attrib *, int requestCode, int archive) {
        auto *self = static_cast<Gate *>(data);
        const char *ll = spec->ll != nullptr ? spec->ll : "";
        // Recorded before the answer is worked out, so a request answered with 0 is seen as well.
        self->asked.push_back({ll, requestCode, archive});
        // atoi stops at the dash: "/g814-recorded" answers 814. A name without the "g", such as
        // "/plain", answers 0, which lets the object go on.
        return ll[1] == 'g' ? atoi(ll + 2) : 0;
    }
};

TEST_F(Producer, TheMigratedFilesGateDecidesPerAdderWhatIsAddedReportedOrReturned) {
    struct Case {
        char op;          // 'B' tlBackObj, 'U' tlBackUpdAttr, 'A' tlArchFile
        int kind;
        const char *name; // "g<answer>-..." for the gate's answer
        // Either the adder returns the gate's code, or it returns 0 and the code goes to the
        // callback, or, for 814 in a backup or archive, the object is passed over with neither.
        int rc;           // the adder's result
        bool counted;
        int failedWith;   // the code 66 report, 0 none
        bool asked;
    };
    // The same answer can mean different things per adder: 814 is swallowed by tlBackObj and
    // tlArchFile but returned by tlBackUpdAttr. The kinds 23 and 5 of a backup, 27 of an update
    // and 24 of an archive never reach the gate, so their objects are added although the name asks
    // for 814.
    const std::vector<Case> cases = {
        {'B', 1, "plain", 0, true, 0, true},
        {'B', 1, "g814-recorded", 0, false, 0, true},
        {'B', 1, "g104-gone", 0, false, 104, true},
        {'B', 1, "g867-noserver", 0, false, 867, true},
        {'B', 1, "g144-skipped", 144, false, 0, true},
        {'B', 1, "g102-nomem", 102, false, 0, true},
        {'B', 23, "g814-fromcopy", 0, true, 0, false},
        {'B', 5, "g814-expire", 0, true, 0, false},
        {'U', 1, "g814-upd", 814, false, 0, true},
        {'U', 1, "g144-same", 144, false, 0, true},
        {'U', 1, "g106-denied", 0, false, 106, true},
        {'U', 1, "upd-normal", 0, true, 0, true},
        {'U', 27, "g814-fromcopy-upd", 0, true, 0, false},
        {'A', 6, "g814-arch", 0, false, 0, true},
        {'A', 6, "g2-arch", 0, false, 2, true},
        {'A', 6, "g864-arch", 864, false, 0, true},
        {'A', 25, "arch-variant", 0, true, 0, true},
        {'A', 24, "g814-arch-copy", 0, true, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(1ull << 40, 100, c.op == 'A' ? TXN_TYPE_ARCHIVE : TXN_TYPE_SELECTIVE);
        Gate gate;
        // Has to follow make(), since the gate is set on the producer that make() has just built.
        tlSetBackMigrGate(producer, Gate::answer, &gate);
        // The callback record outlives the producer; without this a report from an earlier case
        // would be counted here.
        calls.calls.clear();
        ASSERT_EQ(tlInit(producer, 0, 0), 0);
        Attrib a = attribOf(5000);
        fileSpec_t *spec = specOf(c.name);
        int rc = -1;
        if (c.op == 'B')
            rc = tlBackObj(producer, c.kind, nullptr, &a, spec);
        else if (c.op == 'U')
            rc = tlBackUpdAttr(producer, c.kind, nullptr, &a, 10, spec);
        else
            rc = tlArchFile(producer, c.kind, nullptr, &a, nullptr, "d", spec);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(tlGetItemCount(producer), c.counted ? 1u : 0u);
        auto failed = calls.of(TXN_CB_FAILED);
        if (c.failedWith != 0) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].rc, c.failedWith);
        } else {
            EXPECT_TRUE(failed.empty());
        }
        ASSERT_EQ(gate.asked.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The 10 given to tlBackUpdAttr above arrives at the gate as the request code; the
            // other two adders pass 0.
            EXPECT_EQ(gate.asked[0].requestCode, c.op == 'U' ? 10 : 0);
            EXPECT_EQ(gate.asked[0].archive, c.op == 'A' && c.kind == 25 ? 1 : 0);
        }
        // Discards the open transaction, so nothing is queued and the loop needs no drain().
        tlAbort(producer);
    }
    // Without a gate every object goes on.
    make(1ull << 40, 100, TXN_TYPE_SELECTIVE);
    // The name would be answered with 814 by a gate, so the 0 below shows that none was asked.
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib a = attribOf(5000);
    EXPECT_EQ(procBackMigr(producer, nullptr, &a, 0, 0, specOf("g814-none")), 0);
    EXPECT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("g814-none")), 0);
    EXPECT_EQ(tlGetItemCount(producer), 1u);
    tlAbort(producer);
}

TEST_F(Producer, TheListHeadsAndTheMigrationCallbackBelongToTheProducer) {
    EXPECT_EQ(tlGetbmLL(nullptr), nullptr);
    EXPECT_EQ(tlGetbmIL(nullptr), nullptr);
    make(1ull << 40, 100, TXN_TYPE_MIGRATION);
    // What comes back is the address of the list head inside the producer, not the list: it is
    // valid while the list is empty, and a second call gives the same address.
    BackMigrList **ll = tlGetbmLL(producer);
    BackMigrIndex **il = tlGetbmIL(producer);
    ASSERT_NE(ll, nullptr);
    ASSERT_NE(il, nullptr);
    EXPECT_NE(static_cast<void *>(ll), static_cast<void *>(il));
    EXPECT_EQ(*ll, nullptr);
    EXPECT_EQ(*il, nullptr);
    EXPECT_EQ(tlGetbmLL(producer), ll);

    // Static because the lambda may capture nothing if it is to serve as a plain function pointer.
    // It therefore also outlives the test, and is cleared first in case the test is repeated in
    // the same process.
    static Calls migr;
    migr.calls.clear();
    auto migrCb = [](int code, void *block, void *) { return Calls::callback(code, block, &migr); };
    // Only an open transaction takes the callback.
    EXPECT_EQ(tlRegMigrCB(producer, migrCb), 102);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlRegMigrCB(producer, migrCb), 0);
    Attrib a = attribOf(100);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("m1")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("m2")), 0);
    // Each discarded object is reported to the migration callback as failed, in the order of
    // adding.
    tlAbort(producer);
    auto told = migr.of(TXN_CB_FAILED);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].name.find("/m1"), std::string::npos);
    EXPECT_NE(told[1].name.find("/m2"), std::string::npos);
    // The abort cleared it: the next discarded transaction tells nobody.
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("m3")), 0);
    tlAbort(producer);
    EXPECT_EQ(migr.count(TXN_CB_FAILED), 2u);
    // tlEnd clears it too.
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlRegMigrCB(producer, migrCb), 0);
    ASSERT_EQ(tlEnd(producer), 0);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("m4")), 0);
    tlAbort(producer);
    EXPECT_EQ(migr.count(TXN_CB_FAILED), 2u);
    countsAndFree();

    // Another transaction type registers nothing.
    make(1ull << 40, 100, TXN_TYPE_SELECTIVE);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    // The result is 0 although nothing is registered, so the return value does not tell a caller
    // whether the callback will be used.
    ASSERT_EQ(tlRegMigrCB(producer, migrCb), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &a, specOf("s1")), 0);
    tlAbort(producer);
    EXPECT_EQ(migr.count(TXN_CB_FAILED), 2u);
}

TEST_F(Producer, ASelectiveBackupRefusesObjectsTheSessionsOwnerMayNotBackUp) {
    make(1ull << 40, 100, TXN_TYPE_SELECTIVE);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    Attrib mine = attribOf(100);
    mine.uid = uint32_t(getuid());
    Attrib theirs = attribOf(100);
    // The sum differs from the own user id even if it wraps around.
    theirs.uid = uint32_t(getuid()) + 4242;
    // Keeps the foreign user id, so its acceptance below comes from the kind of object and not
    // from the owner.
    Attrib special = theirs;
    special.fsType = 4;
    special.attrFlags = 0x28 | 1;
    // Without an owner name on the session anyone may.
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &theirs, specOf("anyone")), 0);
    EXPECT_EQ(tlGetItemCount(producer), 1u);
    session->sessSetString(8, "someone");
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &theirs, specOf("theirs")), 0);
    ASSERT_EQ(tlBackUpdAttr(producer, 1, nullptr, &theirs, 0, specOf("theirs-upd")), 0);
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &mine, specOf("mine")), 0);
    ASSERT_EQ(tlBackObj(producer, 4, nullptr, &special, specOf("special")), 0);
    // A directory is not the owner's matter.
    ASSERT_EQ(tlBackObj(producer, 2, nullptr, &theirs, specOf("dir")), 0);
    // "anyone", "mine", "special" and "dir". The two refused calls returned 0 as well and show
    // only as reports with 175.
    EXPECT_EQ(tlGetItemCount(producer), 4u);
    auto failed = calls.of(TXN_CB_FAILED);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].rc, 175);
    EXPECT_EQ(failed[1].rc, 175);
    // An incremental backup checks no owner.
    make(1ull << 40, 100, TXN_TYPE_INCR);
    ASSERT_EQ(tlInit(producer, 0, 0), 0);
    // The owner name is still set on the session, so only the transaction type explains why the
    // foreign object is accepted.
    ASSERT_EQ(tlBackObj(producer, 1, nullptr, &theirs, specOf("incr")), 0);
    EXPECT_EQ(tlGetItemCount(producer), 1u);
    tlAbort(producer);
    session->sessSetString(8, "");
}

// The keep-alive ping: a fake clock moves on while the queue takes the
// transaction.
std::atomic<int64_t> clockNow{1000};
std::atomic<int64_t> clockStep{0};
// fetch_add returns the value before the addition: with a step of 59 the readings are 1000, 1059
// and so on. Two readings in a row therefore lie exactly one step apart; a further reading between
// the two that time the insertion would double the measured time.
int64_t steppingClock() {
    // Every reading is a step later than the one before.
    return clockNow.fetch_add(clockStep.load());
}

class ProducerPing : public PeerTxnTest {};

TEST_F(ProducerPing, AQueueInsertionOf59SecondsIsFollowedByAPing) {
    fifoObject *queue = newfifoObject();
    ASSERT_NE(queue, nullptr);
    tlSetProducerClock(steppingClock);
    // The two sides of the limit: 58 seconds bring no ping, 59 bring one.
    for (int64_t step : {58, 59}) {
        SCOPED_TRACE(step);
        clockStep = step;
        txnProducerObject_t *p = tlNewProducerTxn(session, Calls::callback, 0, &calls);
        ASSERT_NE(p, nullptr);
        tlInitialzeEx(p, 1ull << 40, 100, 4);
        tlSetTxnQ(p, queue);
        ASSERT_EQ(tlInit(p, 0, 0), 0);
        Attrib a = attribOf(100);
        ASSERT_EQ(tlBackObj(p, 1, nullptr, &a, specOf("f")), 0);
        // The number of calls grows over the whole test, so only the difference tells what this
        // flush sent.
        const size_t before = callsNamed("Ping");
        EXPECT_EQ(tlFlush(p), 0);
        EXPECT_EQ(callsNamed("Ping") - before, step >= 59 ? 1u : 0u);
        // The queued transaction does not go with its producer: it is still taken from the queue
        // afterwards and freed by whoever takes it.
        tlDeleteProducerTxn(p);
        void *t = nullptr;
        ASSERT_EQ(queue->fifoQget(queue, &t), 0);
        tlFreeTxnSpec(static_cast<txnSpec_t *>(t));
    }
    // The clock is not tied to a producer, so it has to be put back for the tests that follow.
    tlSetProducerClock(nullptr);
    deletefifoObject(queue);
}

} // namespace
