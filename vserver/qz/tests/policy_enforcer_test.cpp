// The policy enforcer over a real objects database held by the store: the
// version limit, the retention of inactive versions measured with a clock
// the test sets, objects it must leave alone, and the expiration pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vserver/qz/policy_enforcer.h"
#include "vserver/qzdb/qzdb_store.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// Inserts object versions into a store's objects database, runs the policy enforcer over them and
// checks which versions are left. Two settable times drive this: insertNow dates the versions as
// they go in, and policyNow is the day on which the enforcer judges them. A test inserts versions,
// puts their ids on the enforcer's list, runs EnforcePolicy and reads the survivors back with
// versions(); the expiration pass works without listed ids. The fixture holds the objects database
// of NODE1 open and locked for the whole test.
nfDate insertNow, policyNow;
// A clock function gets nothing but the place for its answer, so the times it reports have to be
// globals.
void insertClock(nfDate *d) { *d = insertNow; }
void policyClock(nfDate *d) { *d = policyNow; }

// The year is stored as two bytes, high byte first: 2026 is 0x07EA, so year[0] is 0x07 and year[1]
// is 0xEA. Fields not set here stay zero.
nfDate day(int year, int month, int dd, int hour = 12) {
    nfDate d = {};
    d.year[0] = static_cast<unsigned char>(year >> 8);
    d.year[1] = static_cast<unsigned char>(year);
    d.month = static_cast<unsigned char>(month);
    d.day = static_cast<unsigned char>(dd);
    d.hour = static_cast<unsigned char>(hour);
    return d;
}

class Enforcer : public QzFixture {
protected:
    void SetUp() override {
        QzFixture::SetUp();
        store = new VSQZ(dir.c_str());
        ASSERT_EQ(0, store->getInitResult());
        qzDbFilespaceDatabase *fs = store->getFilespaceDb();
        ASSERT_EQ(0, fs->qzDbFSDbOpen("NODE1", 1, 60, 0));
        ASSERT_EQ(1u, fs->qzDbFSDbAdd("/fs1", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
        ASSERT_EQ(2u, fs->qzDbFSDbAdd("/MAILBOXINFO", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
        fs->qzDbFSDbClose(0, 0);
        qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
        ASSERT_EQ(0, np->qzDbNodeProxyDbOpen(1, 60, 0));
        uint16_t n = 0;
        // Adds a management class whose copy group has zero for all four limits, for the test that
        // the active version survives even then. Both go into the STANDARD policy set, beside the
        // classes the store already has.
        ASSERT_EQ(0, np->qzDbNodeProxyDbAddMC("STANDARD", "STANDARD", "ZERO", 0, "", polOpDefine, 1, &n));
        ASSERT_EQ(0, np->qzDbNodeProxyDbAddCG("STANDARD", "STANDARD", "ZERO", "STANDARD", 0, 0, 0, 0, "",
                                              polOpDefine, 1, &n));
        np->qzDbNodeProxyDbClose(0, 0);
        ASSERT_EQ(0, store->ObjDbLockAndOpen("NODE1"));
        db = store->getObjectDb();
        db->setClock(insertClock);
        pe = store->getPolicyEnforcer();
        ASSERT_NE(nullptr, pe);
        pe->setClock(policyClock);
        // Nine days apart, well inside the 30 days of retention, so in tests that leave the clocks
        // near these values just the version limit removes anything.
        insertNow = day(2026, 1, 1);
        policyNow = day(2026, 1, 10);
    }
    void TearDown() override {
        if (store) {
            // Pairs with ObjDbLockAndOpen in SetUp and must come before the store is deleted.
            store->ObjDbUnlock();
            delete store;
        }
        QzFixture::TearDown();
    }

    // Inserts a version without telling the enforcer. The newest insert under a name becomes the
    // active version and the earlier ones turn inactive. A group member passes its leader's id as
    // group.
    uint64_t ins(const char *hl, const char *ll, const char *mc = "STANDARD", uint64_t group = 0,
                 uint8_t leader = 0, const char *fs = "/fs1") {
        static const unsigned char info[] = "x";
        uint64_t id = db->qzDbObjDbInsertObject(fs, hl, ll, 1, 0, leader, group, 1, "root", "STANDARD", mc,
                                                "STANDARD", info);
        EXPECT_NE(0u, id);
        return id;
    }
    uint64_t insAndList(const char *hl, const char *ll, const char *mc = "STANDARD") {
        uint64_t id = ins(hl, ll, mc);
        EXPECT_EQ(0, pe->AddObjectToPolicyList(id));
        return id;
    }
    // Gives the ids oldest first, with the active version last. An object without a list gives an
    // empty vector.
    std::vector<uint64_t> versions(const char *hl, const char *ll, const char *fs = "/fs1") {
        objectVersionsDbInfo vi;
        LinkedList_t *l = db->qzDbObjDbLoadObjectVersionList(fs, hl, ll, &vi);
        std::vector<uint64_t> out;
        if (!l)
            return out;
        for (llNode_t *n = llGetNextItem(l, nullptr); n; n = llGetNextItem(l, n))
            out.push_back(static_cast<qzbDObjectQueryResults *>(llGetData(l, n))->info.objId());
        // The ids were copied out above, so nothing in the result points into the list.
        delete_LinkedList(l);
        return out;
    }

    VSQZ *store = nullptr;
    qzDbObjectVersions *db = nullptr;
    ZolPolicyEnforcer *pe = nullptr;
};

TEST_F(Enforcer, KeepsTheCopyGroupsNumberOfVersions) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; i++) {
        insertNow = day(2026, 1, 1 + i);
        ids.push_back(insAndList("/d", "/f"));
    }
    // Every insert listed its own id, so one object is on the list four times. A successful pass
    // empties the list.
    ASSERT_EQ(4u, pe->getNumberOfObjectsInTxn());
    ASSERT_EQ(0, pe->EnforcePolicy());
    EXPECT_EQ((std::vector<uint64_t>{ids[2], ids[3]}), versions("/d", "/f")) << "VERE=2: the newest two stay";
    EXPECT_EQ(0u, pe->getNumberOfObjectsInTxn());
    EXPECT_EQ(2u, db->numObjects());
    objectVersionsDbInfo vi;
    ASSERT_EQ(0, db->QueryObjectVersionInfo("/fs1", "/d", "/f", &vi));
    EXPECT_EQ(ids[3], vi.activeId());
    EXPECT_EQ(ids[2], vi.oldestId());
}

TEST_F(Enforcer, RetentionOfInactiveVersionsCountsWholeDays) {
    // RETE=30: an inactive version inserted exactly 30 days before stays,
    // one inserted 31 days before goes; the time of day does not count.
    struct {
        nfDate now;
        bool stays;
    } cases[] = {
        {day(2026, 1, 31, 23), true},
        {day(2026, 2, 1, 0), false},
        {day(2026, 1, 2), true},
    };
    // Each case has its own object name, /f0 to /f2, so versions left by one case do not count in
    // the next.
    int n = 0;
    for (auto &c : cases) {
        std::string ll = "/f" + std::to_string(n++);
        insertNow = day(2026, 1, 1, 20);
        // The older version is not listed; listing the active one is enough to have it judged. Two
        // versions are within VERE=2, so just retention can remove it. By the clock, February 1 at
        // 0:00 is 30 days and 4 hours after the insert, yet it counts as 31 days.
        uint64_t old = ins("/d", ll.c_str());
        insertNow = day(2026, 1, 1, 21);
        uint64_t cur = insAndList("/d", ll.c_str());
        policyNow = c.now;
        ASSERT_EQ(0, pe->EnforcePolicy());
        std::vector<uint64_t> want = {cur};
        if (c.stays)
            want.insert(want.begin(), old);
        EXPECT_EQ(want, versions("/d", ll.c_str())) << ll;
    }
}

TEST_F(Enforcer, LeavesObjectsItMustNotTouch) {
    // An id whose object has another active version.
    insertNow = day(2025, 1, 1);
    uint64_t a = ins("/d", "/f");
    ins("/d", "/f");
    ins("/d", "/f");
    ins("/d", "/f");
    ASSERT_EQ(0, pe->AddObjectToPolicyList(a));
    // A year later both rules would apply, with four versions against a limit of two and 30 days
    // long past, so the four survive because the listed id is not the active version.
    policyNow = day(2026, 1, 1);
    ASSERT_EQ(0, pe->EnforcePolicy());
    EXPECT_EQ(4u, versions("/d", "/f").size());

    // A group member is skipped; its leader is handled like any object.
    uint64_t leader = ins("/g", "/lead", "STANDARD", 0, 1);
    // Three member versions are one more than the copy group allows, so their survival shows that
    // they were skipped.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, pe->AddObjectToPolicyList(ins("/g", "/member", "STANDARD", leader)));
    ASSERT_EQ(0, pe->EnforcePolicy());
    EXPECT_EQ(3u, versions("/g", "/member").size());

    // An empty list does nothing.
    EXPECT_EQ(0, pe->EnforcePolicy());
}

TEST_F(Enforcer, AnObjectKeepsItsActiveVersionUnderACopyGroupThatKeepsNone) {
    for (int i = 0; i < 3; i++)
        insAndList("/d", "/zero", "ZERO");
    // Read before the pass: this is the id of the third insert, the active version.
    uint64_t last = db->lastObjectId();
    ASSERT_EQ(0, pe->EnforcePolicy());
    EXPECT_EQ((std::vector<uint64_t>{last}), versions("/d", "/zero"));
}

TEST_F(Enforcer, UnknownCopyGroupKeepsTheIdsForTheNextPass) {
    uint64_t id = insAndList("/d", "/f", "NOSUCH");
    // The insert accepted the unknown class name; the failure comes when the pass looks for its
    // copy group.
    EXPECT_NE(0, pe->EnforcePolicy());
    EXPECT_EQ(1u, pe->getNumberOfObjectsInTxn());
    // Clearing drops the ids from the list and leaves the objects in the database.
    pe->clearPolicyList();
    EXPECT_EQ(0u, pe->getNumberOfObjectsInTxn());
    EXPECT_EQ((std::vector<uint64_t>{id}), versions("/d", "/f"));
}

TEST_F(Enforcer, ExpirationPass) {
    insertNow = day(2026, 1, 1);
    for (int i = 0; i < 4; i++) {
        ins("/d", "/f");
        ins("/d", "/g");
        ins("/m", "/f", "STANDARD", 0, 0, "/MAILBOXINFO");
    }
    // Not while a transaction has listed ids.
    ASSERT_EQ(0, pe->AddObjectToPolicyList(1));
    // The refusal removes nothing, and the list must be cleared before the pass can run.
    EXPECT_EQ(-1, pe->PerformDataStoreExpiration());
    EXPECT_EQ(4u, versions("/d", "/f").size());
    pe->clearPolicyList();

    EXPECT_TRUE(pe->expirationIsRequired());
    // No ids are listed here: the pass finds the objects itself and cuts both /d objects from four
    // versions to two.
    ASSERT_EQ(0, pe->PerformDataStoreExpiration());
    EXPECT_EQ(2u, versions("/d", "/f").size());
    EXPECT_EQ(2u, versions("/d", "/g").size());
    EXPECT_EQ(4u, versions("/m", "/f", "/MAILBOXINFO").size()) << "never expired";
    pe->clearExpirationRequired();
    for (int i = 0; i < 3; i++)
        ins("/d", "/f");
    EXPECT_EQ(0, pe->PerformDataStoreExpiration()) << "not required any more: nothing done";
    // The two versions left by the pass and three new ones; a pass that still ran would have cut
    // them back to two.
    EXPECT_EQ(5u, versions("/d", "/f").size());
}

TEST(EnforcerAlone, RefusesWithoutAStore) {
    ZolPolicyEnforcer pe(dataStoreVSDB, nullptr);
    // Listing an id needs no store; the two passes are what give 109.
    ASSERT_EQ(0, pe.AddObjectToPolicyList(5));
    EXPECT_EQ(109, pe.EnforcePolicy());
    EXPECT_EQ(109, pe.PerformDataStoreExpiration());
    uint64_t a = 5, b = 6;
    // The comparison goes by the numbers behind the pointers.
    EXPECT_EQ(dsEqual, SearchOnObjId(&a, &a));
    EXPECT_NE(dsEqual, SearchOnObjId(&a, &b));
}

} // namespace
