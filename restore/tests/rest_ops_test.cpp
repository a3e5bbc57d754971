// Delete, expire and retention operations against the test peer: batches
// at the server's objects-per-transaction limit, an aborted batch redone
// object by object with each object's own outcome, a list of exactly the
// limit, hard-linked objects under each name, and retention batches capped
// below a large server limit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "restore/rest_list.h"
#include "restore/rest_ops.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "testing/peer/peer_objops.h"
#include "verbs/archive_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/tests/verb_fixtures.h"

namespace {

// One callback notice as logCallback saw it. The name is copied into a string, so it can be
// checked after the callback has returned.
struct Seen {
    int code;
    int rc;
    std::string ll;
};

// The notices in the order they came, and the scripted answers by notice code. A test that wants
// other than RC_CB_CONTINUE for a code puts its answer here before it starts the operation.
struct Log {
    std::vector<Seen> calls;
    std::map<int, int> answers;
};

// SetUp registers this with the fixture's log as the user pointer. A notice without data or
// without a name is logged with an empty name, so a test can count it all the same.
int logCallback(int code, rCallBackData *data, void *user, int rc, uint64_t, double, int) {
    auto *log = static_cast<Log *>(user);
    log->calls.push_back({code, rc, data && data->srcLl ? data->srcLl : ""});
    auto it = log->answers.find(code);
    return it == log->answers.end() ? RC_CB_CONTINUE : it->second;
}

// Runs the operations through a real session to the peer and checks them from two sides: ops tells
// what the peer received and applied, log tells what the caller was told.
class RestOps : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        ops = vudpeer::installObjOpsHandlers(server, txn);
        // Bit 0 of the function map is the highest bit of byte 0. A bit number of 10, for example,
        // would set 0x20 in byte 1, as 10 / 8 is 1 and 0x80 >> 2 is 0x20.
        uint8_t map[16] = {};
        for (uint8_t bit : {FUNC_OBJECT_DEL, FUNC_OBJECT_SIGNAL})
            map[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        session->sessCopyFuncMap(map);
        // Four is small enough that lists of six or ten objects need several transactions.
        limit(4);
        restObj = new_RestoreObj(session, RP_TYPE_ARCHIVE, logCallback, &log);
        ASSERT_NE(nullptr, restObj);
        spec = new_RestoreSpec(-1);
        spec->srcSpec = fmNewFileSpec("/fs", "/dir", "/x");
        spec->srcSpec->fsID = 1;
    }
    void TearDown() override {
        // The fixture made this file spec and frees it here. The pointer is cleared before the
        // restore spec goes, so that delete_RestoreSpec does not meet a freed one.
        fmDeleteFileSpec(spec->srcSpec);
        spec->srcSpec = nullptr;
        delete_RestoreSpec(spec);
        delete_RestoreObj(restObj);
        PeerFixture::TearDown();
    }
    // The server's objects-per-transaction limit, as sign-on sets it.
    void limit(uint16_t n) { session->maxTxnObjs = n; }
    // Objects with ids first.., named /o<id>.
    void add(uint64_t first, uint32_t count) {
        for (uint64_t id = first; id < first + count; ++id) {
            Attrib a{};
            a.cgNum = 1;
            a.dep.inode = id;
            ServerAttrib q{};
            q.objId = id;
            std::string ll = "/o" + std::to_string(id);
            ASSERT_EQ(0, rpAdd(restObj, spec, 1, "/fs", "/dir", ll.c_str(), nullptr, 0, 0, "/fs",
                               nullptr, nullptr, &a, &q, 0));
        }
    }
    // Ids in the order the peer applied them. The objects of an aborted transaction are not among
    // them.
    std::vector<uint64_t> appliedIds() const {
        std::vector<uint64_t> ids;
        for (const auto &op : ops->applied(*txn))
            ids.push_back(op.objId);
        return ids;
    }
    // Operations per transaction in order, with aborted and empty transactions counted too. A
    // batch that is redone therefore shows up once whole and again as single objects.
    std::vector<size_t> batchSizes() const {
        std::vector<size_t> sizes;
        for (const auto &t : ops->transactions(*txn))
            sizes.push_back(t.ops.size());
        return sizes;
    }
    int count(int code) const {
        int n = 0;
        for (const auto &c : log.calls)
            n += c.code == code;
        return n;
    }

    std::shared_ptr<vudpeer::PeerObjOps> ops;
    Log log;
    RestorePrivObject_t *restObj = nullptr;
    RestoreSpec_t *spec = nullptr;
};

TEST_F(RestOps, BackupDeleteBatchesAtTheServerLimit) {
    add(1, 10);
    ASSERT_EQ(0, rpDoBackDel(restObj, spec));
    // The last batch is short of the limit, so no empty transaction follows it.
    EXPECT_EQ((std::vector<size_t>{4, 4, 2}), batchSizes());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), appliedIds());
    for (const auto &op : ops->applied(*txn)) {
        EXPECT_EQ(0x9Au, op.code);
        EXPECT_EQ(REPOS_BACKUP, op.repository);
    }
    EXPECT_EQ(10, count(RCB_BACKUP_DELETED));
    EXPECT_EQ(0u, rmGetListSize(restObj)) << "the list is discarded";
}

TEST_F(RestOps, AListOfExactlyTheLimitEndsWithAnEmptyTransaction) {
    add(1, 4);
    ASSERT_EQ(0, rpDoArDel(restObj, spec));
    // The fourth object fills the batch just as the list runs out, and one more transaction
    // without operations follows.
    EXPECT_EQ((std::vector<size_t>{4, 0}), batchSizes());
    EXPECT_EQ(4, count(RCB_ARCHIVE_DELETED));
    for (const auto &op : ops->applied(*txn))
        EXPECT_EQ(0x88u, op.code);
}

TEST_F(RestOps, AnAbortedBatchIsRedoneOneByOneWithEachObjectsOutcome) {
    add(1, 6);
    // The peer aborts a transaction that holds object 3, giving reason 47. The operation still
    // returns 0, so the failure reaches the caller through the RCB_FAILED notice alone.
    ops->reject(3, 47);
    ASSERT_EQ(0, rpDoBackDel(restObj, spec));
    // The first batch (1-4) aborts; redone as 1, 2, 3 (aborted), 4; then 5-6.
    EXPECT_EQ((std::vector<size_t>{4, 1, 1, 1, 1, 2}), batchSizes());
    // Objects 1, 2 and 4 were sent twice but appear once, because the aborted batch applied
    // nothing.
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 4, 5, 6}), appliedIds());
    EXPECT_EQ(5, count(RCB_BACKUP_DELETED));
    ASSERT_EQ(1, count(RCB_FAILED));
    for (const auto &c : log.calls)
        if (c.code == RCB_FAILED) {
            EXPECT_EQ(47, c.rc) << "the server's reason";
            EXPECT_EQ("/o3", c.ll);
        }
}

TEST_F(RestOps, AHardLinkedObjectIsDeletedUnderEachName) {
    // The three names share the link flag, the inode and the size; they differ in id and name.
    Attrib a{};
    a.attrFlags = REST_ATTR_HARD_LINKS;
    a.dep.inode = 77;
    a.objSize = 5;
    for (uint64_t id : {11, 12, 13}) {
        ServerAttrib q{};
        q.objId = id;
        std::string ll = "/link" + std::to_string(id);
        ASSERT_EQ(0, rpAdd(restObj, spec, 1, "/fs", "/dir", ll.c_str(), nullptr, 0, 0, "/fs",
                           nullptr, nullptr, &a, &q, 0));
    }
    ASSERT_EQ(1u, rmGetListSize(restObj)) << "the names share one list entry";
    ASSERT_EQ(0, rpDoBackDel(restObj, spec));
    auto ids = appliedIds();
    // Sorted because the order in which the names of one entry are deleted is not part of this
    // check.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<uint64_t>{11, 12, 13}), ids);
    EXPECT_EQ(3, count(RCB_BACKUP_DELETED));
}

TEST_F(RestOps, ACallbackAbortEndsTheOperation) {
    add(1, 6);
    // The first notice comes when the batch of four has already been sent. The abort then stops
    // the notices for the other three, and objects 5 and 6 are not sent.
    log.answers[RCB_BACKUP_DELETED] = RC_CB_ABORT;
    EXPECT_EQ(RC_CB_ABORT, rpDoBackDel(restObj, spec));
    EXPECT_EQ(1, count(RCB_BACKUP_DELETED));
    EXPECT_EQ((std::vector<size_t>{4}), batchSizes()) << "no further transaction";
}

TEST_F(RestOps, EmptyListsAndABusyObject) {
    EXPECT_EQ(0, rpDoBackDel(restObj, spec));
    EXPECT_EQ(0, rpDoArDel(restObj, spec));
    EXPECT_EQ(0, rpDoRetentionEvent(restObj, spec));
    // With an empty list, expiry and group deletion return 2, unless the source spec is marked as
    // a file list; the three operations above return 0 either way here.
    EXPECT_EQ(2, rpDoBackExpire(restObj, spec));
    EXPECT_EQ(2, rpDoDeleteGroup(restObj, spec));
    spec->srcSpec->bFileList = 1;
    EXPECT_EQ(0, rpDoBackExpire(restObj, spec));
    EXPECT_EQ(0, rpDoDeleteGroup(restObj, spec));
    EXPECT_TRUE(ops->transactions(*txn).empty());
    restObj->busy = 1;
    EXPECT_EQ(RP_RC_BUSY, rpDoBackDel(restObj, spec));
    EXPECT_EQ(RP_RC_BUSY, rpDoRetentionEvent(restObj, spec));
    // Cleared again so that TearDown does not delete an object still marked busy.
    restObj->busy = 0;
}

TEST_F(RestOps, ExpiryIsOneObjectPerTransactionAndReturnsTheLastReason) {
    add(1, 3);
    ops->rejectName("/o2", 33);
    // Object 3 succeeds after the refusal, yet 33 is returned: a later success does not reset the
    // reason.
    EXPECT_EQ(33, rpDoBackExpire(restObj, spec));
    EXPECT_EQ((std::vector<size_t>{1, 1, 1}), batchSizes());
    // The refused object gets this notice as well, unlike in deletion, where a refusal is reported
    // as RCB_FAILED.
    EXPECT_EQ(3, count(RCB_BACKUP_EXPIRED));
    auto applied = ops->applied(*txn);
    ASSERT_EQ(2u, applied.size());
    EXPECT_EQ(0x8Cu, applied[0].code);
    EXPECT_EQ(1u, applied[0].copyGroup);
}

TEST_F(RestOps, GroupMembersDeletedOneByOne) {
    add(1, 3);
    EXPECT_EQ(0, rpDoDeleteGroup(restObj, spec));
    // Three objects would fit under the limit of four, but group members are not batched.
    EXPECT_EQ((std::vector<size_t>{1, 1, 1}), batchSizes());
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), appliedIds());
    EXPECT_EQ(3, count(RCB_GROUP_MEMBER_DELETED));
}

TEST_F(RestOps, RetentionEventsBatchedAndAnAbortedBatchRedone) {
    spec->retentionEventType = SIGNAL_HOLD;
    add(1, 6);
    ops->reject(2, 21);
    ASSERT_EQ(0, rpDoRetentionEvent(restObj, spec));
    // 1-4 in one verb, aborted, then one verb per object; 5-6 together.
    EXPECT_EQ((std::vector<size_t>{4, 1, 1, 1, 1, 2}), batchSizes());
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 4, 5, 6}), appliedIds());
    for (const auto &op : ops->applied(*txn))
        EXPECT_EQ(SIGNAL_HOLD, op.eventKind);
    // Five updates and one failure add up to the six objects, so the aborted batch itself brings
    // no extra notices.
    EXPECT_EQ(5, count(RCB_RETENTION_UPDATED));
    EXPECT_EQ(1, count(RCB_FAILED));
}

TEST_F(RestOps, RetentionBatchesStayBelowTheirCapWhenTheServerAllowsMore) {
    limit(9000);
    spec->retentionEventType = SIGNAL_EVENT;
    add(1, 8190);
    ASSERT_EQ(0, rpDoRetentionEvent(restObj, spec));
    auto txns = ops->transactions(*txn);
    ASSERT_EQ(2u, txns.size());
    // The first transaction carries one verb filled to the cap. The 3 left over put the cap at
    // 8190 - 3 = 8187, below the limit of 9000 set above.
    EXPECT_EQ((std::vector<uint32_t>{RP_RETENTION_BATCH_MAX}), txns[0].signalCounts);
    EXPECT_EQ((std::vector<uint32_t>{3}), txns[1].signalCounts);
    EXPECT_EQ(8190, count(RCB_RETENTION_UPDATED));
}

} // namespace
