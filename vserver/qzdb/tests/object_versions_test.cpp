// The objects database's operations on versions: insert, update, the
// lookups, rebind, expire, rename, delete and groups, on a real database
// file with a clock the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vserver/qzdb/object_versions.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"

using namespace qztest;

namespace {

// The database under test reads its time from here through testClock. A test sets this before an
// insert, expire or rename to decide which date gets stored.
nfDate testNow;
void testClock(nfDate *d) { *d = testNow; }

// The year is split high byte first: 2026 is 0x07EA, so year[0] is 7 and year[1] is 234. The hour
// is fixed at 12 and the remaining fields stay zero, so two calls for the same day give identical
// bytes and can be compared with memcmp.
nfDate day(int year, int month, int dd) {
    nfDate d = {};
    d.year[0] = static_cast<unsigned char>(year >> 8);
    d.year[1] = static_cast<unsigned char>(year);
    d.month = static_cast<unsigned char>(month);
    d.day = static_cast<unsigned char>(dd);
    d.hour = 12;
    return d;
}

// Compares only the first seven bytes, because the dates in the database's records are handed out
// as raw bytes; the pointer must have at least seven readable bytes behind it.
bool sameDate(const unsigned char *a, const nfDate &b) { return memcmp(a, &b, 7) == 0; }

// Every test starts with a fresh setup: node NODE1, filespaces /fs1 and /fs2 with ids 1 and 2, a
// second management class SECOND with two copy groups, and an open, empty objects database. The
// tests work through the short helpers below and read results as copies, so no helper leaves a
// query result for the caller to free.
class Versions : public QzFixture {
protected:
    void SetUp() override {
        // The directory in dir comes from the base fixture, so its SetUp has to run before any
        // database is initialised there.
        QzFixture::SetUp();
        {
            qzDbFilespaceDatabase fs;
            ASSERT_EQ(0, fs.qzDbFSDbInit(dir.c_str(), 7, 0));
            ASSERT_EQ(0, fs.qzDbFSDbOpen("NODE1", 1, 60, 0));
            // The returned ids are asserted because the tests later pass the plain number 1
            // wherever a call takes a filespace id instead of the name /fs1.
            ASSERT_EQ(1u, fs.qzDbFSDbAdd("/fs1", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
            ASSERT_EQ(2u, fs.qzDbFSDbAdd("/fs2", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
            fs.qzDbFSDbClose(0, 0);
        }
        {
            qzDbNodeProxyDatabase np;
            ASSERT_EQ(0, np.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
            ASSERT_EQ(0, np.qzDbNodeProxyDbOpen(1, 60, 0));
            uint16_t n = 0;
            ASSERT_EQ(0, np.qzDbNodeProxyDbAddMC("STANDARD", "STANDARD", "SECOND", 0, "", polOpDefine, 1, &n));
            // The same n receives the number from each of the following calls, so the class number
            // has to be saved before the next add overwrites it.
            secondMc = n;
            ASSERT_EQ(0, np.qzDbNodeProxyDbAddCG("STANDARD", "STANDARD", "SECOND", "STANDARD", 2, 1, 30, 60, "",
                                                 polOpDefine, 1, &n));
            ASSERT_EQ(0, np.qzDbNodeProxyDbAddCG("STANDARD", "STANDARD", "SECOND", "OTHERCG", 2, 1, 30, 60, "",
                                                 polOpDefine, 1, &n));
            otherCg = n;
            np.qzDbNodeProxyDbClose(0, 0);
        }
        // The clock is set before the database is initialised and opened, so nothing it dates can
        // carry the real time.
        db.setClock(testClock);
        // This is the date for tests that never set one. All their inserts then share a single
        // date, and only the ids tell the versions apart.
        testNow = day(2026, 3, 1);
        ASSERT_EQ(0, db.qzDbObjDbInit(dir.c_str(), 7, 0));
        ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
    }
    // The reverse of SetUp: the objects database is closed first, then the base fixture ends.
    void TearDown() override {
        db.qzDbObjDbClose(1, 0);
        QzFixture::TearDown();
    }

    // Returns the new object's id, or 0 when the insert is refused, with the reason in
    // db.lastResult(). The defaults give a plain version in /fs1 that is neither a leader nor in a
    // group. The information length is 4, so the array's closing zero is not stored.
    uint64_t ins(const char *hl, const char *ll, const char *mc = "STANDARD", const char *cg = "STANDARD",
                 uint8_t leader = 0, uint64_t group = 0, uint8_t groupType = 0, const char *fs = "/fs1") {
        static const unsigned char info[] = "info";
        return db.qzDbObjDbInsertObject(fs, hl, ll, 1, groupType, leader, group, 4, "root", "STANDARD", mc, cg,
                                        info);
    }
    objectVersionsDbInfo vinfo(const char *hl, const char *ll, int *rc = nullptr, const char *fs = "/fs1") {
        objectVersionsDbInfo vi;
        // The record is cleared first, so a failed lookup gives zeros and not leftover stack
        // bytes. Callers that care about the failure pass rc.
        memset(&vi, 0, sizeof vi);
        int r = db.QueryObjectVersionInfo(fs, hl, ll, &vi);
        if (rc)
            *rc = r;
        return vi;
    }
    objectDbInfo version(uint64_t id) {
        objectDbInfo out;
        memset(&out, 0, sizeof out);
        qzbDObjectQueryResults *r = db.QueryObjectVersion(id);
        // ASSERT macros need a void function, so a missing id is reported with EXPECT and a
        // cleared record is returned; the test then continues with zeros.
        EXPECT_NE(nullptr, r) << "id " << id << " rc " << db.lastResult();
        if (r) {
            // The record is copied before the result is freed, so callers can keep it across later
            // changes and compare the two.
            out = r->info;
            qzDbObjectDatabase::freeQueryResult(r);
        }
        return out;
    }
    // The ids, states and classes of a name's versions, oldest first.
    std::vector<std::string> list(const char *hl, const char *ll, const char *fs = "/fs1") {
        objectVersionsDbInfo vi;
        LinkedList_t *l = db.qzDbObjDbLoadObjectVersionList(fs, hl, ll, &vi);
        // A failed load becomes a single entry such as "(none 104)", so one comparison checks both
        // that there are no versions and which result code came back.
        if (!l)
            return {"(none " + std::to_string(db.lastResult()) + ")"};
        std::vector<std::string> out;
        for (llNode_t *n = llGetNextItem(l, nullptr); n; n = llGetNextItem(l, n)) {
            auto *r = static_cast<qzbDObjectQueryResults *>(llGetData(l, n));
            // Id 1, active and in class STANDARD, becomes "1A:STANDARD". Any state other than
            // active is shown as I.
            out.push_back(std::to_string(r->info.objId()) + (r->info.state() == qzObjActive ? "A" : "I") + ":" +
                          r->info.mgmtClass());
        }
        delete_LinkedList(l);
        return out;
    }

    qzDbObjectVersions db;
    // The numbers SetUp got for class SECOND and for its copy group OTHERCG. Rebind takes the
    // first as its target class; update and expire take the second as a copy group filter.
    uint32_t secondMc = 0, otherCg = 0;
};

// Two inserts of one name on different days. The second takes over as active, and its date becomes
// the first one's expire date, while the oldest id and date stay with the first.
TEST_F(Versions, InsertMakesTheNewVersionActiveAndKeepsTheOldest) {
    nfDate d1 = day(2026, 3, 1), d2 = day(2026, 3, 5);
    testNow = d1;
    uint64_t a = ins("/d", "/f");
    ASSERT_NE(0u, a);
    objectVersionsDbInfo vi = vinfo("/d", "/f");
    EXPECT_EQ(1, vi.numVersions());
    EXPECT_EQ(a, vi.activeId());
    EXPECT_EQ(a, vi.oldestId());
    EXPECT_TRUE(sameDate(vi.oldestDate(), d1));
    EXPECT_STREQ("STANDARD", vi.activeClass());

    testNow = d2;
    uint64_t b = ins("/d", "/f");
    // Ids are handed out one after another, so the second insert gets exactly the next number.
    ASSERT_EQ(a + 1, b);
    vi = vinfo("/d", "/f");
    EXPECT_EQ(2, vi.numVersions());
    EXPECT_EQ(b, vi.activeId());
    EXPECT_EQ(a, vi.oldestId());
    EXPECT_TRUE(sameDate(vi.oldestDate(), d1));
    objectDbInfo first = version(a);
    EXPECT_EQ(qzObjInactive, first.state());
    EXPECT_TRUE(sameDate(first.expireDate(), d2)) << "expired when the next version came";
    objectDbInfo second = version(b);
    EXPECT_EQ(qzObjActive, second.state());
    EXPECT_TRUE(sameDate(second.insertDate(), d2));
    EXPECT_EQ(4, second.infoLen());
    EXPECT_EQ(0, memcmp(second.data(), "info", 4));
    // The count is of versions, not names: one name with two versions counts as 2.
    EXPECT_EQ(2u, db.numObjects());

    qzbDObjectQueryResults *act = db.QueryActiveObject("/fs1", "/d", "/f");
    ASSERT_NE(nullptr, act);
    EXPECT_EQ(b, act->info.objId());
    EXPECT_STREQ("/fs1", act->fsName);
    qzDbObjectDatabase::freeQueryResult(act);
    EXPECT_EQ((std::vector<std::string>{std::to_string(a) + "I:STANDARD", std::to_string(b) + "A:STANDARD"}),
              list("/d", "/f"));
}

TEST_F(Versions, InsertGroupTypeAndRefusals) {
    uint64_t leader = ins("/g", "/lead", "STANDARD", "STANDARD", 1, 0, 7);
    EXPECT_EQ(7, version(leader).groupType()) << "no group id: the given group type";
    // Group type 5 is passed on purpose: once a group id is given, the argument is ignored and 2
    // is stored.
    uint64_t member = ins("/g", "/m", "STANDARD", "STANDARD", 0, leader, 5);
    EXPECT_EQ(2, version(member).groupType()) << "a group id always stores group type 2";
    EXPECT_EQ(leader, version(member).groupId());

    // Longer than the largest length passed below, so the call with 1537 never points past the end
    // of the array.
    const unsigned char info[1600] = {};
    std::string longHl(QZ_HL_MAX + 1, 'h'), longLl(QZ_LL_MAX + 1, 'l'), longOwner(64, 'o');
    // Each row spoils one argument and keeps the others valid, so a refusal can only come from the
    // argument named in what.
    struct {
        const char *what;
        const char *fs, *hl, *ll, *owner;
        uint16_t len;
    } cases[] = {
        {"empty low-level name", "/fs1", "/d", "", "root", 1},
        {"high-level name past its field", "/fs1", longHl.c_str(), "/f", "root", 1},
        {"low-level name past its field", "/fs1", "/d", longLl.c_str(), "root", 1},
        {"owner past its field", "/fs1", "/d", "/f", longOwner.c_str(), 1},
        {"object information past its field", "/fs1", "/d", "/f", "root", 1537},
        {"unknown filespace", "/nofs", "/d", "/f", "root", 1},
    };
    // Kept to show that a refused insert does not raise the object count.
    uint64_t before = db.numObjects();
    for (auto &c : cases) {
        EXPECT_EQ(0u, db.qzDbObjDbInsertObject(c.fs, c.hl, c.ll, 1, 0, 0, 0, c.len, c.owner, "STANDARD", "STANDARD",
                                               "STANDARD", info))
            << c.what;
        EXPECT_EQ(-1, db.lastResult()) << c.what;
    }
    EXPECT_EQ(before, db.numObjects());
    int rc = 0;
    // This is the name used by the owner, information and filespace rows. A versions entry for it
    // would mean a refused insert had written part of its data.
    vinfo("/d", "/f", &rc);
    EXPECT_EQ(104, rc) << "nothing was written for the refused names";
    // Together with the refused 1537 this fixes the limit: 1536 bytes of information is the
    // largest length that fits.
    EXPECT_NE(0u, db.qzDbObjDbInsertObject("/fs1", "/d", "/f", 1, 0, 0, 0, 1536, "", "", "", "", info))
        << "a full field and empty texts are accepted";
}

// Names are joined with "::": a name that could move the delimiter would
// share its key with another pair (("/d", "/f::0") and ("/d::/f", "0") both
// gave "...::/d::/f::0::0"), so the versions of one file went to another;
// ("0", "0") would write over the filespace's start entry.
TEST_F(Versions, NamesThatWouldShareAKeyAreRefused) {
    char k1[QZ_KEY_SIZE + 1], k2[QZ_KEY_SIZE + 1];
    // The key builder is asked directly first and gives null for both pairs from the example
    // above. The table below then sends the same pairs through a whole insert.
    EXPECT_EQ(nullptr, buildObjectKey("/fs1", "/d", "/f::0", 0, k1, nullptr));
    EXPECT_EQ(nullptr, buildObjectKey("/fs1", "/d::/f", "0", 0, k2, nullptr));

    // A ':' at the edge of a name is as harmful as a whole delimiter: "/d:" with "/f" and "/d"
    // with ":/f" would both join to "/d:::/f", and nothing would tell where the first name ends.
    struct {
        const char *what, *fs, *hl, *ll;
    } refused[] = {
        {"delimiter inside the low-level name", "/fs1", "/d", "/f::0"},
        {"delimiter inside the high-level name", "/fs1", "/d::/f", "0"},
        {"high-level name ending in ':'", "/fs1", "/d:", "/f"},
        {"low-level name beginning with ':'", "/fs1", "/d", ":/f"},
        {"low-level name ending in ':'", "/fs1", "/d", "/f:"},
        {"high-level name beginning with ':'", "/fs1", ":/d", "/f"},
        {"filespace name holding the delimiter", "/fs::1", "/d", "/f"},
        {"the names of the filespace's start entry", "/fs1", "0", "0"},
    };
    uint64_t before = db.numObjects();
    for (auto &c : refused) {
        EXPECT_EQ(0u, ins(c.hl, c.ll, "STANDARD", "STANDARD", 0, 0, 0, c.fs)) << c.what;
        // Bad names have their own result code, unlike the -1 for names and fields that are too
        // long.
        EXPECT_EQ(QZ_RC_BAD_NAME, db.lastResult()) << c.what;
    }
    EXPECT_EQ(before, db.numObjects());

    // A single ':' inside a name is an ordinary character and stays apart
    // from its neighbours.
    uint64_t a = ins("/d", "/a:b");
    // Joined, the two names give "/d::/a:b" and "/d:x::/b". Each holds the delimiter once, so they
    // split back in only one way.
    uint64_t b = ins("/d:x", "/b");
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_EQ((std::vector<std::string>{std::to_string(a) + "A:STANDARD"}), list("/d", "/a:b"));
    EXPECT_EQ((std::vector<std::string>{std::to_string(b) + "A:STANDARD"}), list("/d:x", "/b"));
    // Looking up by id returns the names as separate texts, which shows that the ':' comes back in
    // the right half.
    qzbDObjectQueryResults *r = db.QueryObjectVersion(a);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("/d", r->hlName);
    EXPECT_STREQ("/a:b", r->llName);
    qzDbObjectDatabase::freeQueryResult(r);

    // A rename cannot carry versions onto such a name either.
    EXPECT_EQ(QZ_RC_BAD_NAME, db.qzDbObjDbRenameObject("/fs1", 0, "/d", "/a:b", "/d", "/x::0"));
    EXPECT_EQ(QZ_RC_BAD_NAME, db.qzDbObjDbRenameObject("/fs1", 0, "/d", "/a:b", "/d::/x", "0"));
    EXPECT_EQ(QZ_RC_BAD_NAME, db.qzDbObjDbRenameObject("/fs1", 0, "/d", "/a:b", "0", "0"));
    // After three refused renames the source name must still have its version, with the same id,
    // state and class.
    EXPECT_EQ((std::vector<std::string>{std::to_string(a) + "A:STANDARD"}), list("/d", "/a:b"));
}

// An insert that names a different class also moves the name's older versions to that class, but
// only those whose copy group name matches the new version's.
TEST_F(Versions, InsertWithAnotherClassRebindsVersionsOfItsCopyGroup) {
    uint64_t a = ins("/d", "/f");
    // This version differs only in its copy group, so it is the one the rebind on the next insert
    // has to pass over.
    uint64_t other = ins("/d", "/f", "STANDARD", "OTHERCG");
    uint64_t c = ins("/d", "/f", "SECOND", "STANDARD");
    ASSERT_NE(0u, c);
    EXPECT_STREQ("SECOND", version(a).mgmtClass()) << "same copy group name: rebound";
    EXPECT_STREQ("STANDARD", version(other).mgmtClass()) << "another copy group: left";
    EXPECT_STREQ("SECOND", vinfo("/d", "/f").activeClass());
    // Same class again, or an empty class: no rebind.
    ASSERT_NE(0u, ins("/d", "/f", "", "STANDARD"));
    EXPECT_STREQ("SECOND", version(a).mgmtClass());
    // A class that does not exist: the insert still succeeds.
    uint64_t d = ins("/d", "/f", "NOSUCH", "STANDARD");
    // The unknown class costs neither the insert nor its result code; the rebind is left out and
    // the older versions stay in SECOND.
    EXPECT_NE(0u, d);
    EXPECT_EQ(0, db.lastResult());
    EXPECT_STREQ("SECOND", version(a).mgmtClass());
}

// '*' and '?' are ordinary characters in stored names. If the list treated them as patterns, "/f*"
// would also bring in "/fa" and "/f*x", and "/f?" would bring in "/fa"; those inserts are there to
// show up in that case.
TEST_F(Versions, VersionListsMatchNamesExactly) {
    uint64_t star = ins("/d", "/f*");
    uint64_t q = ins("/d", "/f?");
    ins("/d", "/fa");
    ins("/d", "/f*x");
    ins("/d*", "/f*");
    EXPECT_EQ((std::vector<std::string>{std::to_string(star) + "A:STANDARD"}), list("/d", "/f*"));
    EXPECT_EQ((std::vector<std::string>{std::to_string(q) + "A:STANDARD"}), list("/d", "/f?"));
    EXPECT_EQ((std::vector<std::string>{"(none 104)"}), list("/d", "/nothing"));
}

// The action bits say which of the owner and information arguments are used, and a used one must
// be present and fit. The copy group number narrows the update, with 0 meaning every copy group.
TEST_F(Versions, UpdateRewritesOwnerAndInformation) {
    uint64_t a = ins("/d", "/f");
    uint64_t b = ins("/d", "/f", "STANDARD", "OTHERCG");
    const unsigned char big[1537] = {};
    const unsigned char fresh[] = "fresh!";
    // The codes separate two kinds of failure: -1 for an argument that is wrong in itself, such as
    // filespace id 0, and 104 for one that is well formed but matches nothing, such as filespace
    // id 9.
    struct {
        const char *what;
        uint32_t fsid;
        uint16_t action;
        const char *owner;
        uint16_t len;
        const unsigned char *info;
        int rc;
    } refused[] = {
        {"no action", 1, 0, "x", 1, fresh, -1},
        {"object information too long", 1, qzUpdObjInfo, nullptr, 1537, big, -1},
        {"no object information", 1, qzUpdObjInfo, nullptr, 0, fresh, -1},
        {"owner missing", 1, qzUpdOwner, nullptr, 0, nullptr, -1},
        {"filespace id 0", 0, qzUpdOwner, "x", 0, nullptr, -1},
        {"unknown filespace id", 9, qzUpdOwner, "x", 0, nullptr, 104},
    };
    for (auto &c : refused)
        EXPECT_EQ(c.rc, db.qzDbObjDbUpdateObject(c.fsid, "/d", "/f", 254, 0, c.action, c.owner, c.len, c.info))
            << c.what;
    EXPECT_EQ(104, db.qzDbObjDbUpdateObject(1, "/d", "/nothing", 254, 0, qzUpdOwner, "x", 0, nullptr));

    // With OTHERCG's number only b matches, so a keeps "root".
    ASSERT_EQ(0, db.qzDbObjDbUpdateObject(1, "/d", "/f", 254, otherCg, qzUpdOwner, "bob", 0, nullptr));
    EXPECT_STREQ("root", version(a).owner()) << "other copy group";
    EXPECT_STREQ("bob", version(b).owner());
    // Both bits are set in one call and the copy group is 0, so both versions change. An empty
    // owner is a valid new value that clears the field, while the null owner in the table above is
    // refused.
    ASSERT_EQ(0, db.qzDbObjDbUpdateObject(1, "/d", "/f", 254, 0, qzUpdOwner | qzUpdObjInfo, "", 6, fresh));
    for (uint64_t id : {a, b}) {
        objectDbInfo v = version(id);
        EXPECT_STREQ("", v.owner());
        EXPECT_EQ(6, v.infoLen());
        EXPECT_EQ(0, memcmp(v.data(), "fresh!", 6));
    }
    EXPECT_EQ(qzObjInactive, version(a).state()) << "states stay";
}

// Expiring makes the active version inactive but keeps it: the version count stays and the active
// id becomes 0. The copy group filter is checked against the active version, and a mismatch
// changes nothing.
TEST_F(Versions, ExpireAndInsertAfterIt) {
    int rc = 0;
    EXPECT_EQ(104, db.qzDbObjDbExpireObject(1, "/d", "/f", 0, 254));
    uint64_t a = ins("/d", "/f");
    uint64_t b = ins("/d", "/f");
    EXPECT_EQ(104, db.qzDbObjDbExpireObject(1, "/d", "/f", otherCg, 254)) << "the active version has another group";
    EXPECT_EQ(qzObjActive, version(b).state());
    ASSERT_EQ(0, db.qzDbObjDbExpireObject(1, "/d", "/f", 1, 254));
    objectVersionsDbInfo vi = vinfo("/d", "/f", &rc);
    EXPECT_EQ(2, vi.numVersions());
    EXPECT_EQ(0u, vi.activeId());
    EXPECT_EQ(qzObjInactive, version(b).state());
    EXPECT_EQ(nullptr, db.QueryActiveObject("/fs1", "/d", "/f"));
    EXPECT_EQ(104, db.lastResult());
    // A name that has versions but no active one gives 0, while the unknown name at the start of
    // the test gave 104.
    EXPECT_EQ(0, db.qzDbObjDbExpireObject(1, "/d", "/f", 0, 254)) << "nothing left to expire";

    // With no active version, the next insert has nothing to expire. The clock moves to April, so
    // if b's expire date were written again the byte comparison below would show it.
    objectDbInfo before = version(b);
    testNow = day(2026, 4, 1);
    uint64_t c = ins("/d", "/f");
    EXPECT_EQ(c, vinfo("/d", "/f").activeId());
    EXPECT_EQ(3, vinfo("/d", "/f").numVersions());
    EXPECT_EQ(0, memcmp(before.raw, version(b).raw, QZ_OBJ_INFO_LEN)) << "no other version touched";
    EXPECT_EQ(a, vinfo("/d", "/f").oldestId());
}

// Rebind by name filters on the copy group number, and 0 takes every version. The class recorded
// in the versions entry follows the active version only, so it changes with the second rebind and
// not the first.
TEST_F(Versions, Rebind) {
    uint64_t a = ins("/d", "/f");
    uint64_t b = ins("/d", "/f", "STANDARD", "OTHERCG");
    // The last argument is the class number; 0 names no class and is refused before any version
    // changes.
    EXPECT_EQ(-1, db.qzDbObjDbRebind(1, "/d", "/f", 254, 0, 0));
    EXPECT_EQ(104, db.qzDbObjDbRebind(1, "/d", "/none", 254, 0, secondMc));
    ASSERT_EQ(0, db.qzDbObjDbRebind(1, "/d", "/f", 254, 1, secondMc));
    EXPECT_STREQ("SECOND", version(a).mgmtClass()) << "the inactive version of copy group 1";
    EXPECT_STREQ("STANDARD", version(b).mgmtClass());
    EXPECT_STREQ("STANDARD", vinfo("/d", "/f").activeClass()) << "an inactive version leaves the active class";
    ASSERT_EQ(0, db.qzDbObjDbRebind(1, "/d", "/f", 254, 0, secondMc));
    EXPECT_STREQ("SECOND", version(b).mgmtClass());
    EXPECT_STREQ("SECOND", vinfo("/d", "/f").activeClass());
    EXPECT_STREQ("OTHERCG", version(b).copyGroup()) << "only the class changes";
    // The form that takes an id changes a single version: an empty class is a bad argument, while
    // an unknown id is simply not found.
    EXPECT_EQ(-1, db.RebindObjectVersion(a, ""));
    EXPECT_EQ(104, db.RebindObjectVersion(999, "SECOND"));
}

TEST_F(Versions, RenameOntoAFreeName) {
    testNow = day(2026, 1, 1);
    uint64_t a = ins("/d", "/old");
    testNow = day(2026, 1, 2);
    uint64_t b = ins("/d", "/old");
    objectVersionsDbInfo before = vinfo("/d", "/old");
    // The filespace name is empty here, so the filespace is found by its id 1. The rename onto
    // itself further down does the reverse, with the name and id 0.
    ASSERT_EQ(0, db.qzDbObjDbRenameObject("", 1, "/d", "/old", "/e", "/new"));
    int rc = 0;
    vinfo("/d", "/old", &rc);
    EXPECT_EQ(104, rc);
    EXPECT_EQ((std::vector<std::string>{"(none 104)"}), list("/d", "/old"));
    objectVersionsDbInfo after = vinfo("/e", "/new");
    // The whole record is compared, so the active id, oldest id, count, class and date all have to
    // move unchanged to the new name.
    EXPECT_EQ(0, memcmp(before.raw, after.raw, sizeof before.raw)) << "counts and dates unchanged";
    EXPECT_EQ((std::vector<std::string>{std::to_string(a) + "I:STANDARD", std::to_string(b) + "A:STANDARD"}),
              list("/e", "/new"));
    qzbDObjectQueryResults *r = db.QueryObjectVersion(a);
    ASSERT_NE(nullptr, r) << "the id entry follows the name";
    EXPECT_STREQ("/e", r->hlName);
    EXPECT_STREQ("/new", r->llName);
    qzDbObjectDatabase::freeQueryResult(r);
    EXPECT_EQ(104, db.qzDbObjDbRenameObject("", 1, "/d", "/old", "/x", "/y"));
    // Onto itself: nothing changes.
    ASSERT_EQ(0, db.qzDbObjDbRenameObject("/fs1", 0, "/e", "/new", "/e", "/new"));
    EXPECT_EQ(0, memcmp(after.raw, vinfo("/e", "/new").raw, sizeof after.raw));
    EXPECT_EQ(2u, list("/e", "/new").size());
}

// The dates run against the ids: the versions of /new are inserted last but dated in January,
// before those of /old in February. The earliest date therefore belongs to n1, although o1 has the
// lowest id.
TEST_F(Versions, RenameOntoAnExistingNameMerges) {
    testNow = day(2026, 2, 10);
    uint64_t o1 = ins("/d", "/old");
    testNow = day(2026, 2, 11);
    uint64_t o2 = ins("/d", "/old", "SECOND", "STANDARD");
    testNow = day(2026, 1, 5);
    uint64_t n1 = ins("/d", "/new");
    testNow = day(2026, 1, 6);
    uint64_t n2 = ins("/d", "/new");
    // The date of the rename itself. It becomes the expire date of n2, which loses its active
    // state to o2.
    testNow = day(2026, 3, 1);
    ASSERT_EQ(0, db.qzDbObjDbRenameObject("", 1, "/d", "/old", "/d", "/new"));
    objectVersionsDbInfo vi = vinfo("/d", "/new");
    EXPECT_EQ(4, vi.numVersions());
    EXPECT_EQ(o2, vi.activeId()) << "the old name's active version stays active";
    EXPECT_EQ(n1, vi.oldestId());
    EXPECT_TRUE(sameDate(vi.oldestDate(), day(2026, 1, 5))) << "the earliest of both";
    objectDbInfo formerActive = version(n2);
    EXPECT_EQ(qzObjInactive, formerActive.state());
    EXPECT_TRUE(sameDate(formerActive.expireDate(), day(2026, 3, 1)));
    EXPECT_STREQ("SECOND", vi.activeClass());
    // The list is in id order, not date order, so o1 comes first even though n1 has the earlier
    // date. o1 was already in SECOND, moved there by the insert of o2.
    EXPECT_EQ((std::vector<std::string>{std::to_string(o1) + "I:SECOND", std::to_string(o2) + "A:SECOND",
                                        std::to_string(n1) + "I:SECOND", std::to_string(n2) + "I:SECOND"}),
              list("/d", "/new"));
    EXPECT_EQ((std::vector<std::string>{"(none 104)"}), list("/d", "/old"));
    // The new name's versions went to the old name's class with the rebind.
    EXPECT_STREQ("SECOND", version(n1).mgmtClass());
}

// The mirror of the merge above: the moved version has the earlier date, so the target's oldest id
// and date must change to it, and it ends up both oldest and active.
TEST_F(Versions, RenameEarliestIsTheMovedVersion) {
    testNow = day(2025, 12, 1);
    uint64_t o1 = ins("/d", "/old");
    testNow = day(2026, 1, 5);
    ins("/d", "/new");
    ASSERT_EQ(0, db.qzDbObjDbRenameObject("", 1, "/d", "/old", "/d", "/new"));
    objectVersionsDbInfo vi = vinfo("/d", "/new");
    EXPECT_EQ(o1, vi.oldestId());
    EXPECT_TRUE(sameDate(vi.oldestDate(), day(2025, 12, 1)));
    EXPECT_EQ(o1, vi.activeId());
}

// Deletes versions by id and follows the versions entry: the oldest id and date, the active id and
// the count must each be right after every step. The second argument says whether another version
// is promoted when the active one goes.
TEST_F(Versions, DeleteVersions) {
    // The only version: the versions entry goes, the object count falls.
    uint64_t only = ins("/d", "/one");
    uint64_t count = db.numObjects();
    ASSERT_EQ(0, db.DeleteObjectVersion(only, 1));
    int rc = 0;
    vinfo("/d", "/one", &rc);
    EXPECT_EQ(104, rc);
    EXPECT_EQ(count - 1, db.numObjects());
    EXPECT_EQ(104, db.DeleteObjectVersion(only, 1));
    EXPECT_EQ(-1, db.DeleteObjectVersion(0, 1));

    // Each version gets its own day, so the oldest date shows which version it was taken from.
    testNow = day(2026, 1, 1);
    uint64_t a = ins("/d", "/f");
    testNow = day(2026, 1, 2);
    uint64_t b = ins("/d", "/f");
    testNow = day(2026, 1, 3);
    uint64_t c = ins("/d", "/f");
    testNow = day(2026, 1, 4);
    uint64_t d = ins("/d", "/f");
    // The oldest: oldest id and date move on.
    ASSERT_EQ(0, db.DeleteObjectVersion(a, 1));
    objectVersionsDbInfo vi = vinfo("/d", "/f");
    EXPECT_EQ(3, vi.numVersions());
    EXPECT_EQ(b, vi.oldestId());
    EXPECT_TRUE(sameDate(vi.oldestDate(), day(2026, 1, 2)));
    EXPECT_EQ(d, vi.activeId());
    // The active one with promote: the newest remaining becomes active.
    ASSERT_EQ(0, db.DeleteObjectVersion(d, 1));
    vi = vinfo("/d", "/f");
    EXPECT_EQ(c, vi.activeId());
    EXPECT_EQ(2, vi.numVersions());
    // c had received an expire date when d was inserted. Becoming active again has to clear it, or
    // an active version would carry a date of expiry.
    objectDbInfo promoted = version(c);
    EXPECT_EQ(qzObjActive, promoted.state());
    EXPECT_TRUE(qzDateIsZero(*reinterpret_cast<const nfDate *>(promoted.expireDate())));
    // Without promote: no active version.
    ASSERT_EQ(0, db.DeleteObjectVersion(c, 0));
    vi = vinfo("/d", "/f");
    EXPECT_EQ(0u, vi.activeId());
    EXPECT_EQ(1, vi.numVersions());
    EXPECT_EQ(qzObjInactive, version(b).state());
    // The count began at 1, fell by one with /one, and b is the only survivor of the four versions
    // of /f: 1 - 1 + 1 gives 1.
    EXPECT_EQ(count - 1 + 1, db.numObjects());
    // d is already deleted, yet its id is still the last one given out.
    EXPECT_EQ(d, db.lastObjectId()) << "ids are never given back";
}

// The object count and the last id must come back from the file: two inserts and one delete leave
// a count of 1, while the last id stays that of the second insert.
TEST_F(Versions, ObjectCountSurvivesReopen) {
    uint64_t a = ins("/d", "/f");
    ins("/d", "/f");
    ASSERT_EQ(0, db.DeleteObjectVersion(a, 1));
    db.qzDbObjDbClose(0, 0);
    ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
    EXPECT_EQ(1u, db.numObjects());
    EXPECT_EQ(a + 1, db.lastObjectId());
}

TEST_F(Versions, GroupTrees) {
    uint64_t leader = ins("/g", "/lead", "STANDARD", "STANDARD", 1);
    std::vector<uint64_t> members;
    for (const char *m : {"/m1", "/m2", "/m3"})
        members.push_back(ins("/g", m, "STANDARD", "STANDARD", 0, leader));
    LinkedList_t *l = db.LoadGroupMemberList(leader, 0);
    ASSERT_NE(nullptr, l);
    // Four entries for three members, because the leader is listed in its own tree.
    ASSERT_EQ(4u, llGetNumItems(l));
    std::vector<uint64_t> ids;
    for (llNode_t *n = llGetNextItem(l, nullptr); n; n = llGetNextItem(l, n)) {
        auto *e = static_cast<groupMemberEntry *>(llGetData(l, n));
        EXPECT_EQ(1, e->level);
        // None of the members is a leader, so no entry has a list below it.
        EXPECT_EQ(nullptr, e->subgroup);
        ids.push_back(e->result->info.objId());
    }
    EXPECT_EQ((std::vector<uint64_t>{leader, members[0], members[1], members[2]}), ids);
    qzDbObjectVersions::freeGroupMemberList(l);

    EXPECT_EQ(nullptr, db.LoadGroupMemberList(members[0], 0));
    EXPECT_EQ(-1, db.lastResult());
    uint64_t loose = ins("/g", "/loose");
    // members[0] is in a group but leads none, so it cannot take members; the check after it shows
    // that loose was left without a group.
    EXPECT_EQ(-1, db.qzDbObjDbAssignToGroup(members[0], loose, 2)) << "not a leader";
    EXPECT_EQ(0u, version(loose).groupId());
    // Assigning follows the same rule as inserting into a group: type 9 is passed and 2 is stored.
    ASSERT_EQ(0, db.qzDbObjDbAssignToGroup(leader, loose, 9));
    EXPECT_EQ(leader, version(loose).groupId());
    EXPECT_EQ(2, version(loose).groupType());
    // A member in another filespace is not found in the leader's tree.
    uint64_t far = ins("/g", "/far", "STANDARD", "STANDARD", 0, 0, 0, "/fs2");
    ASSERT_EQ(0, db.qzDbObjDbAssignToGroup(leader, far, 2));
    l = db.LoadGroupMemberList(leader, 0);
    ASSERT_NE(nullptr, l);
    // The leader, the three first members and loose make five. far was assigned successfully and
    // still does not appear.
    EXPECT_EQ(5u, llGetNumItems(l));
    qzDbObjectVersions::freeGroupMemberList(l);
    // Rebinding the leader's object rebinds the whole group.
    ASSERT_EQ(0, db.qzDbObjDbRebind(1, "/g", "/lead", 254, 0, secondMc));
    for (uint64_t id : {leader, members[0], members[2], loose})
        EXPECT_STREQ("SECOND", version(id).mgmtClass()) << id;
    EXPECT_STREQ("STANDARD", version(far).mgmtClass());
}

// The tree is /l1 over /l2 and /m1, /l2 over /l3 and /m2, /l3 over /l4 and /m4a, /m4b under /l4.
// Loading must nest one list per level, and deleting the top version must remove every level while
// leaving the unrelated object alone.
TEST_F(Versions, FourLevelGroupLoadsNestedAndDeletesWhole) {
    uint64_t unrelated = ins("/x", "/keep");
    uint64_t top = ins("/g", "/l1", "STANDARD", "STANDARD", 1);
    uint64_t l2 = ins("/g", "/l2", "STANDARD", "STANDARD", 1, top);
    ins("/g", "/m1", "STANDARD", "STANDARD", 0, top);
    uint64_t l3 = ins("/g", "/l3", "STANDARD", "STANDARD", 1, l2);
    ins("/g", "/m2", "STANDARD", "STANDARD", 0, l2);
    uint64_t l4 = ins("/g", "/l4", "STANDARD", "STANDARD", 1, l3);
    ins("/g", "/m4a", "STANDARD", "STANDARD", 0, l4);
    ins("/g", "/m4b", "STANDARD", "STANDARD", 0, l4);
    // A second version of a member name: both versions are members.
    ins("/g", "/m4b", "STANDARD", "STANDARD", 0, l4);
    uint64_t total = db.numObjects();
    // Nine versions in the tree, counting /m4b twice, and the one in /x.
    ASSERT_EQ(10u, total);

    LinkedList_t *l = db.LoadGroupMemberList(top, 0);
    ASSERT_NE(nullptr, l);
    LinkedList_t *cur = l;
    uint16_t depth = 0;
    // The leader to follow at each level: the loop finds its entry in the current list and goes
    // down through that entry's subgroup, reaching level 4 after three steps.
    uint64_t want[] = {l2, l3, l4};
    for (int i = 0; i < 3; i++) {
        LinkedList_t *next = nullptr;
        for (llNode_t *n = llGetNextItem(cur, nullptr); n; n = llGetNextItem(cur, n)) {
            auto *e = static_cast<groupMemberEntry *>(llGetData(cur, n));
            EXPECT_EQ(i + 1, e->level);
            if (e->result->info.objId() == want[i])
                next = e->subgroup;
        }
        ASSERT_NE(nullptr, next) << "level " << i + 1;
        cur = next;
        depth = static_cast<uint16_t>(i + 2);
    }
    EXPECT_EQ(4, depth);
    // These are /m4a and the two versions of /m4b. /l4 has its entry one level up and is not
    // repeated here, unlike the top leader, which is part of its own list.
    EXPECT_EQ(3u, llGetNumItems(cur));
    for (llNode_t *n = llGetNextItem(cur, nullptr); n; n = llGetNextItem(cur, n))
        EXPECT_EQ(4, static_cast<groupMemberEntry *>(llGetData(cur, n))->level);
    // Only the top list is freed; cur points to a list that belongs to one of its entries and must
    // not be used afterwards.
    qzDbObjectVersions::freeGroupMemberList(l);

    ASSERT_EQ(0, db.qzDbObjDbDeleteObjectVersion(top, 0));
    EXPECT_EQ(1u, db.numObjects()) << "every version of the tree went";
    for (const char *n : {"/l1", "/l2", "/l3", "/l4", "/m1", "/m2", "/m4a", "/m4b"}) {
        int rc = 0;
        vinfo("/g", n, &rc);
        EXPECT_EQ(104, rc) << n;
    }
    EXPECT_EQ(qzObjActive, version(unrelated).state());
}

// Group ids can lead back to a leader that was already visited. Both the load and the delete have
// to stop there, or they would go round without end.
TEST_F(Versions, LeadersInEachOthersGroupsEndTheLoad) {
    uint64_t a = ins("/g", "/a", "STANDARD", "STANDARD", 1);
    uint64_t b = ins("/g", "/b", "STANDARD", "STANDARD", 1, a);
    ASSERT_EQ(0, db.qzDbObjDbAssignToGroup(b, a, 2));
    ASSERT_EQ(0, db.qzDbObjDbAssignToGroup(a, a, 2));
    LinkedList_t *l = db.LoadGroupMemberList(a, 0);
    ASSERT_NE(nullptr, l);
    // a is listed once as the leader and b once as its member; a does not come up again, although
    // it was also assigned to its own group.
    EXPECT_EQ(2u, llGetNumItems(l));
    qzDbObjectVersions::freeGroupMemberList(l);
    // The delete walks the same group and must remove each version once, so the count ends at
    // exactly 0.
    ASSERT_EQ(0, db.qzDbObjDbDeleteObjectVersion(a, 0));
    EXPECT_EQ(0u, db.numObjects());
}

} // namespace
