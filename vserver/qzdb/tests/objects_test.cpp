// The objects database: keys and ids past 10^8 and 2^31, ids given out
// once, the policy and filespace lookups, the dump, the query criteria and
// a query of 150 000 results.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vserver/qzdb/objects_db.h"
#include "vserver/qzdb/tests/qzdb_test_support.h"
#include "vserver/qzdb/tests/version_writer.h"

using namespace qztest;

namespace {

// The ids sit on both sides of the points where a text or an integer gets wider: 10^8, 2^31, 2^32
// and the top of 64 bits. Each is turned into text and parsed back.
TEST(ObjectKeys, IdTextSortsAndReadsBack) {
    // Keep this list ascending: the sort check below compares the texts in the order they are made
    // here.
    const uint64_t ids[] = {1,           2,           99999999,          100000000,          100000001,
                            2147483647,  2147483648u, 4294967295u,       uint64_t{1} << 32,  (uint64_t{1} << 32) + 5,
                            12345678901234ull,        UINT64_MAX - 1,    UINT64_MAX};
    std::vector<std::string> texts;
    for (uint64_t id : ids) {
        char t[24];
        qzObjIdText(id, t);
        EXPECT_EQ(id, qzObjIdParse(t)) << t;
        texts.push_back(t);
    }
    // Zero padding to nine digits alone would not pass: as plain decimals, 12345678901234 would
    // sort before 2147483647, because '1' is less than '2'.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << "byte order is id order";
    char t[24];
    EXPECT_STREQ("000000001", qzObjIdText(1, t));
    EXPECT_STREQ("0", qzObjIdText(0, t));
    // "0" is a proper prefix of "000000001", and in a byte comparison the shorter of two such
    // texts comes first. That puts id 0 ahead of the object ids of the same name.
    EXPECT_LT(std::string("0"), texts.front()) << "the versions entry sorts first";
    // Keys written before ids passed 10^8 read back as they were.
    EXPECT_EQ(12345u, qzObjIdParse("000012345"));
}

TEST(ObjectKeys, BuildAndParse) {
    char key[QZ_KEY_SIZE + 1];
    keyCompInfo info;
    ASSERT_NE(nullptr, buildObjectKey("/fs", "/a:b", "c", 0, key, &info));
    EXPECT_STREQ("::OBJECT::/fs::/a:b::c::0", key);
    // Length and offset pairs for fs, hl, ll and id. The prefix "::OBJECT::" takes 10 bytes, so
    // "/fs" starts at 10 and ends at 13; two colons later "/a:b" starts at 15, "c" at 21 and the
    // id at 24.
    EXPECT_EQ((std::vector<uint16_t>{3, 10, 4, 15, 1, 21, 1, 24}),
              (std::vector<uint16_t>{info.len[0], info.off[0], info.len[1], info.off[1], info.len[2],
                                     info.off[2], info.len[3], info.off[3]}));
    char fs[1025], hl[1025], ll[701];
    // Preset to a value the key does not hold, so the 0 expected below must have been written by
    // the parser.
    uint64_t id = 99;
    ASSERT_EQ(0, parseObjectKey(key, fs, hl, ll, &id, &info));
    EXPECT_STREQ("/a:b", hl);
    EXPECT_STREQ("c", ll);
    EXPECT_EQ(0u, id);
    ASSERT_EQ(0, parseObjectKey(key, fs, hl, ll, &id, nullptr));
    EXPECT_STREQ("/a:b", hl) << "with or without the component information the names read back alike";
    EXPECT_STREQ("c", ll);
    EXPECT_EQ(nullptr, buildObjectKey("/fs", "/a::b", "c", 0, key, &info)) << "a '::' in a name is refused";

    // 3000000000 is above 2^31 but below 2^32, so a signed 32-bit step on the way in or out would
    // change it.
    buildObjectKey("/fs", "/h", "l", 3000000000u, key, &info);
    ASSERT_EQ(0, parseObjectKey(key, fs, hl, ll, &id, &info));
    EXPECT_EQ(3000000000u, id);
    EXPECT_STREQ("::OBJID::000000007", buildOBJIDKey(7, key));
    // Id 0 is valid in an object key, where it marks the versions entry, but it belongs to no
    // object and so gets no OBJID key.
    EXPECT_EQ(nullptr, buildOBJIDKey(0, key));
    EXPECT_EQ(nullptr, buildObjectKey("/fs", "", "l", 1, key, nullptr));

    // Key length + 1 may not pass the key size.
    std::string hlLong(2303 - 10 - 3 - 2 - 2 - 1 - 2 - 9 - 1, 'h');
    // The name is 2273 bytes long, so the key is 10 + 3 + 2 + 2273 + 2 + 1 + 2 + 9 = 2302 bytes,
    // the longest accepted. One more 'h' makes it 2303 and the builder returns null.
    ASSERT_NE(nullptr, buildObjectKey("/fs", hlLong.c_str(), "l", 1, key, nullptr));
    EXPECT_EQ(2302u, strlen(key));
    EXPECT_EQ(nullptr, buildObjectKey("/fs", (hlLong + "h").c_str(), "l", 1, key, nullptr));
}

// Gives each test an open objects database for NODE1 with two registered filespaces. Tests write
// versions with put(), describe a search with crit() and read the matches as text with query(). A
// test that closes db opens it again at its end, as TearDown closes it.
class Objects : public QzFixture {
protected:
    void SetUp() override {
        QzFixture::SetUp();
        {
            // The inner block closes and destroys this filespace database before the objects
            // database is opened on the same directory.
            qzDbFilespaceDatabase fs;
            ASSERT_EQ(0, fs.qzDbFSDbInit(dir.c_str(), 7, 0));
            ASSERT_EQ(0, fs.qzDbFSDbOpen("NODE1", 1, 60, 0));
            // The add returns the new filespace id. Tests count on /fs1 being 1 and /fs2 being 2,
            // so the order of these two calls matters.
            ASSERT_EQ(1u, fs.qzDbFSDbAdd("/fs1", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
            ASSERT_EQ(2u, fs.qzDbFSDbAdd("/fs2", "EXT4", '/', 0x7000, 0, 0, 0, nullptr));
            fs.qzDbFSDbClose(0, 0);
        }
        ASSERT_EQ(0, db.qzDbObjDbInit(dir.c_str(), 7, 0));
        ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
    }
    void TearDown() override {
        // Comes before the base TearDown, which shuts the error log and deletes the directory
        // holding the database files.
        db.qzDbObjDbClose(1, 0);
        QzFixture::TearDown();
    }

    // Writes one version and returns its object id. Putting an active version makes the earlier
    // active version of the same name inactive, so two puts of one name leave one active and one
    // inactive.
    uint64_t put(const char *fs, const char *hl, const char *ll, uint8_t state = qzObjActive,
                 uint8_t type = 1, const char *mc = "STANDARD", uint64_t group = 0, uint8_t groupType = 0,
                 const char *domain = "STANDARD") {
        qzObjectFields f;
        f.state = state;
        f.objType = type;
        f.domain = domain;
        f.mgmtClass = mc;
        f.copyGroup = "STANDARD";
        f.groupId = group;
        f.groupType = groupType;
        f.owner = "root";
        return putVersion(db, fs, hl, ll, f);
    }

    // Reads a query to its end and returns one "hl|ll#id" text per match, in the order delivered.
    // If the query cannot start, the single text returned carries the last result code, so a
    // comparison fails with the reason visible. The criteria are not const because starting a
    // query can fill in the filespace name.
    std::vector<std::string> query(qzDbObjectQueryCriteria &c) {
        std::vector<std::string> out;
        qzQueryHandle *h = db.qzDbObjDbQueryBegin(&c);
        if (!h)
            return {"(no handle " + std::to_string(db.lastResult()) + ")"};
        qzbDObjectQueryResults *r = nullptr;
        int rc;
        while ((rc = db.qzDbObjDbGetNextQueryResult(h, &r)) == 0) {
            out.push_back(std::string(r->hlName) + "|" + r->llName + "#" + std::to_string(r->info.objId()));
            // The caller owns every result handed out, so it is freed once its text has been
            // copied.
            qzDbObjectDatabase::freeQueryResult(r);
        }
        // 947 is the normal end of the results; another nonzero code would also leave the loop,
        // but as an error.
        EXPECT_EQ(947, rc);
        db.qzDbObjDbQueryEnd(h);
        return out;
    }

    // Builds criteria for /fs1 that filter by name alone unless told otherwise: state 0xFF takes
    // active and inactive versions, and mask 0xFE lets through the types used here.
    static qzDbObjectQueryCriteria crit(const char *hl, const char *ll, uint8_t state = 0xFF,
                                        uint8_t mask = 0xFE) {
        qzDbObjectQueryCriteria c;
        // Zero leaves the class number, group id, object id and filespace id out of the search, so
        // a test sets just the ones it needs.
        memset(&c, 0, sizeof c);
        snprintf(c.fsName, sizeof c.fsName, "/fs1");
        snprintf(c.hlPattern, sizeof c.hlPattern, "%s", hl);
        snprintf(c.llPattern, sizeof c.llPattern, "%s", ll);
        c.objState = state;
        c.groupType = 0xFF;
        c.objTypeMask = mask;
        return c;
    }

    qzDbObjectDatabase db;
};

TEST_F(Objects, FileIdsAndTheGlobalEntry) {
    // A backslash is an ordinary character in a Linux file name. The file is therefore named
    // ".ZimQzDatabases\ZimQz__NODE1_..." and lies in the scratch directory itself, not inside
    // .ZimQzDatabases.
    const std::string file = dbDir() + "\\ZimQz__NODE1_0000.ObjectsDB.ZimQzDb";
    EXPECT_TRUE(std::filesystem::exists(file)) << "beside the database directory";
    EXPECT_STREQ("Global\\QzDbObjectsLock__NODE1_0000", db.namedLock()->getName());
    EXPECT_EQ(1u, put("/fs1", "/h", "l"));
    EXPECT_NE(nullptr, db.dbQueryEntry("::OBJID::000000001"));
    EXPECT_NE(nullptr, db.dbQueryEntry("::OBJECT::/fs1::/h::l::0"));
    EXPECT_EQ(2u, put("/fs1", "/h", "l"));
    // The refusal returns 0 and uses up no id: the last id stays 2 and the next put gets 3.
    EXPECT_EQ(0u, db.createObjId("/unknown", "/h", "l")) << "a filespace the node does not have";
    EXPECT_EQ(2u, db.lastObjectId());
    unsigned char *g = db.dbQueryEntry("::0::GLOBALINFO");
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(2u, qzGet64(g + 40));
    EXPECT_EQ(2u, qzGet64(g + 48));
    db.qzDbObjDbClose(0, 0);
    ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
    EXPECT_EQ(3u, put("/fs1", "/h", "l")) << "the counter survives the close";
    // Closed again so that the counter can be read from the file itself.
    db.qzDbObjDbClose(0, 0);
    EXPECT_EQ(3u, qzGet64(readFile(file).data() + 50 + 52)) << "and is in the control record";
    ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
}

TEST_F(Objects, IdsPastTheOldKeyWidthStillSort) {
    // Move the counter past 10^8 and 2^31 and see the versions of one name
    // come back in id order.
    for (uint64_t start : {uint64_t{99999998}, uint64_t{2147483646}}) {
        // Closing first puts the counter in the file, where it is patched; the open below then
        // continues from the new value.
        db.qzDbObjDbClose(0, 0);
        {
            // The counter lives in the control record between opens.
            std::string file = dbDir() + "\\ZimQz__NODE1_0000.ObjectsDB.ZimQzDb";
            std::vector<unsigned char> f = readFile(file);
            qzPut64(f.data() + 50 + 52, start);
            writeFile(file, f);
        }
        ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
        // Each round uses a name of its own, so the second query does not also return the versions
        // of the first.
        std::string ll = "l" + std::to_string(start);
        std::vector<std::string> want;
        for (int i = 0; i < 4; i++) {
            uint64_t id = put("/fs1", "/h", ll.c_str(), qzObjInactive);
            // Starting from 99999998 the ids are 99999999 to 100000002, so the text gets wider
            // between the first and the second. Starting from 2147483646, the second id is 2^31.
            ASSERT_EQ(start + 1 + static_cast<uint64_t>(i), id);
            want.push_back("/h|" + ll + "#" + std::to_string(id));
        }
        qzDbObjectQueryCriteria c = crit("/h", ll.c_str());
        EXPECT_EQ(want, query(c));
    }
}

TEST_F(Objects, PolicyAndFilespaceLookups) {
    char name[QZ_FS_NAME_MAX + 1] = "junk";
    EXPECT_EQ(0, db.getFSName(2, name));
    EXPECT_STREQ("/fs2", name);
    // 104 means not found, and the name buffer is emptied rather than left with "/fs2" from the
    // call before.
    EXPECT_EQ(104, db.getFSName(9, name));
    EXPECT_STREQ("", name);
    fsDbInfo fi;
    EXPECT_EQ(0, db.getFSInfo("/fs1", &fi));
    EXPECT_EQ(0x7000, fi.codePage());
    EXPECT_EQ(104, db.getFSInfo("/nope", &fi));

    char pol[31];
    // The last argument picks what the number refers to: 7 a management class, 8 a copy group.
    // Another kind gives -1, which differs from the 104 for a number that is not in use.
    EXPECT_EQ(-1, db.getPolNameByNumber(1, pol, 6));
    EXPECT_EQ(104, db.getPolNameByNumber(9, pol, 7));
    EXPECT_EQ(0, db.getPolNameByNumber(1, pol, 8));
    EXPECT_STREQ("STANDARD", pol);
    unsigned char info[QZ_POLICY_DATA_LEN];
    EXPECT_EQ(0, db.getPolicyInfo("STANDARD", "STANDARD", "whatever", 7, info)) << "a class ignores the group";
    EXPECT_EQ(104, db.getPolicyInfo("STANDARD", "STANDARD", "OTHER", 8, info));
    EXPECT_EQ(0, db.getPolicyInfo("STANDARD", "STANDARD", "STANDARD", 8, info));

    // Opening the database in SetUp already made one refresh, so this second one must find the
    // start entries and not add them again.
    ASSERT_EQ(0, db.refreshFSList());
    int starts = 0;
    // The callback has no captures and so converts to a plain function pointer; the counter
    // reaches it through the last argument. Returning 0 continues the walk.
    db.dbQuery([](const char *, const unsigned char *rec, void *n) {
        if (qzHeaderType(rec) == qzEntryFsStart)
            ++*static_cast<int *>(n);
        return 0;
    }, nullptr, &starts);
    EXPECT_EQ(2, starts) << "two refreshes, one start entry per filespace";
}

TEST_F(Objects, QueryCriteria) {
    const uint64_t a1 = put("/fs1", "/home/a", "file1", qzObjActive, 1);
    const uint64_t a2 = put("/fs1", "/home/a", "file1", qzObjActive, 1); // a1 inactive now
    const uint64_t f2 = put("/fs1", "/home/a", "FILE2", qzObjActive, 2);
    const uint64_t b = put("/fs1", "/home/b", "abc", qzObjActive, 20);
    const uint64_t star = put("/fs1", "*abc", "x", qzObjActive, 1);
    // Same names as a1 and a2 but in the other filespace, so it must not turn up in any result
    // below.
    const uint64_t other = put("/fs2", "/home/a", "file1", qzObjActive, 1);
    // Neither the domain nor the class exists, so no class number can be found for this version.
    const uint64_t noClass = put("/fs1", "/home/c", "nc", qzObjActive, 1, "NOCLASS", 0, 0, "NODOM");
    const uint64_t leader = put("/fs1", "/grp", "leader", qzObjActive, 1);
    const uint64_t m1 = put("/fs1", "/grp", "m1", qzObjInactive, 22, "STANDARD", leader, 2);
    const uint64_t m2 = put("/fs1", "/grp", "m2", qzObjActive, 22, "STANDARD", leader, 2);
    auto e = [](const char *hl, const char *ll, uint64_t id) {
        return std::string(hl) + "|" + ll + "#" + std::to_string(id);
    };
    (void)other;
    // Results come in key order, by bytes and then by id: '*' sorts before '/', "FILE2" before
    // "file1", and a1 before a2.
    const std::vector<std::string> all = {e("*abc", "x", star), e("/grp", "leader", leader), e("/grp", "m1", m1),
                                          e("/grp", "m2", m2), e("/home/a", "FILE2", f2), e("/home/a", "file1", a1),
                                          e("/home/a", "file1", a2), e("/home/b", "abc", b), e("/home/c", "nc", noClass)};
    struct Case {
        const char *what;
        qzDbObjectQueryCriteria c;
        std::vector<std::string> want;
    };
    // The type mask has special values: 0xFF stands for types 1 and 2, 0xFB for 20 and 21, while a
    // small value such as 2 is the type itself. Case is ignored just in a part with wildcards, so
    // "/HOME/?" matches where "/HOME/A" finds nothing.
    std::vector<Case> cases = {
        {"\"*\" is everything of the filespace", crit("*", "*"), all},
        {"\"/*\" likewise", crit("/*", ""), all},
        {"\"*abc\": a leading wildcard alone is a plain name", crit("*abc", "*"), {e("*abc", "x", star)}},
        {"\"?\" one character", crit("/home/?", "*"),
         {e("/home/a", "FILE2", f2), e("/home/a", "file1", a1), e("/home/a", "file1", a2), e("/home/b", "abc", b),
          e("/home/c", "nc", noClass)}},
        {"wildcards ignore case", crit("/HOME/?", "f*1"), {e("/home/a", "file1", a1), e("/home/a", "file1", a2)}},
        {"an exact name keeps its case", crit("/HOME/A", "*"), {}},
        {"exact names, active only", crit("/home/a", "file1", qzObjActive), {e("/home/a", "file1", a2)}},
        {"exact hl, ll pattern, inactive", crit("/home/a", "*", qzObjInactive), {e("/home/a", "file1", a1)}},
        {"type mask 0xFF: types 1 and 2", crit("/home/*", "*", 0xFF, 0xFF),
         {e("/home/a", "FILE2", f2), e("/home/a", "file1", a1), e("/home/a", "file1", a2), e("/home/c", "nc", noClass)}},
        {"type mask 0xFB: 20 and 21", crit("*", "*", 0xFF, 0xFB), {e("/home/b", "abc", b)}},
        {"a type by itself", crit("*", "*", 0xFF, 2), {e("/home/a", "FILE2", f2)}},
    };
    Case byClass = {"class number 1 only; a class not found does not match", crit("/home/c", "*"), {}};
    byClass.c.mcNum = 1;
    cases.push_back(byClass);
    Case byClass2 = {"class number 1 over everything", crit("/home/*", "*"),
                     {e("/home/a", "FILE2", f2), e("/home/a", "file1", a1), e("/home/a", "file1", a2), e("/home/b", "abc", b)}};
    byClass2.c.mcNum = 1;
    cases.push_back(byClass2);
    // The leader is missing from the result because it was itself put with group id 0.
    Case group = {"a group's members whatever their state", crit("*", "*"), {e("/grp", "m1", m1), e("/grp", "m2", m2)}};
    group.c.groupId = leader;
    cases.push_back(group);
    Case direct = {"a direct id", crit("*", "*"), {e("/home/b", "abc", b)}};
    direct.c.objId = b;
    // The direct lookup wants the object's own group type, which is 0 for b. The 0xFF set by
    // crit() would send the query to the walk instead.
    direct.c.groupType = 0;
    cases.push_back(direct);
    Case missingId = {"an id that does not exist falls back to the walk", crit("/home/a", "file1", qzObjActive),
                      {e("/home/a", "file1", a2)}};
    missingId.c.objId = 424242;
    cases.push_back(missingId);
    Case otherType = {"a direct id of another group type walks", crit("/grp", "m*"), {e("/grp", "m1", m1), e("/grp", "m2", m2)}};
    // The walk does not filter by objId, which is why m2 is returned as well as m1.
    otherType.c.objId = m1; // group type 2, criteria 0xFF
    cases.push_back(otherType);
    Case byFsid = {"filespace by id", crit("/home/b", "*"), {e("/home/b", "abc", b)}};
    byFsid.c.fsName[0] = '\0';
    byFsid.c.fsid = 1;
    cases.push_back(byFsid);
    cases.push_back({"no match", crit("/none", "*"), {}});

    // Taken by reference, because the check after the loop reads a name that the query wrote into
    // its case.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.want, query(c.c));
    }
    // Second from the end is the filespace-by-id case. A case added after it would shift this
    // index.
    EXPECT_STREQ("/fs1", cases[cases.size() - 2].c.fsName) << "the name found by id is written back";

    // A query needs criteria and a filespace that can be found: no name with id 0, a null pointer
    // and the unknown id 77 each give no handle.
    qzDbObjectQueryCriteria bad = crit("*", "*");
    bad.fsName[0] = '\0';
    EXPECT_EQ(nullptr, db.qzDbObjDbQueryBegin(&bad));
    EXPECT_EQ(nullptr, db.qzDbObjDbQueryBegin(nullptr));
    bad.fsid = 77;
    EXPECT_EQ(nullptr, db.qzDbObjDbQueryBegin(&bad));
}

TEST_F(Objects, ResultsCarryNumbersAndTheFilespace) {
    put("/fs1", "/h", "l");
    qzDbObjectQueryCriteria c = crit("/h", "l");
    qzQueryHandle *h = db.qzDbObjDbQueryBegin(&c);
    ASSERT_NE(nullptr, h);
    qzbDObjectQueryResults *r = nullptr;
    ASSERT_EQ(0, db.qzDbObjDbGetNextQueryResult(h, &r));
    // The version was stored with names; the result adds the numbers found for them. The filespace
    // id and code page come from the registration in SetUp, and both policy numbers from
    // "STANDARD".
    EXPECT_EQ(1u, r->fsid);
    EXPECT_EQ(0x7000, r->codePage);
    EXPECT_EQ(1u, r->mcNum);
    EXPECT_EQ(1u, r->cgNum);
    EXPECT_STREQ("root", r->info.owner());
    qzDbObjectDatabase::freeQueryResult(r);
    // The query may be ended early: one result was taken and the 947 was never read.
    db.qzDbObjDbQueryEnd(h);
}

TEST_F(Objects, DumpShowsEntriesAndGroups) {
    const std::string out = dir + "/new.dump";
    // Dumped before any put, so the counts are zero, yet both filespace start entries are there
    // because opening the database made them.
    db.dumpDatabase(out.c_str());
    std::string text = readText(out);
    EXPECT_NE(std::string::npos, text.find("\n\nSorrel Manager Objects Database Dump\n\n   db name           = "
                                           "SorrelManager Virtual Server (Objects)\n"));
    EXPECT_NE(std::string::npos, text.find("   target node       = NODE1\n   agent node        = (not set)\n"
                                           "   number of objects = 0.0\n   last used objid   = 0.0\n"));
    EXPECT_NE(std::string::npos, text.find("::0::GLOBALINFO   (number of objects=0.0, last used object id=0.0)\n"));
    EXPECT_NE(std::string::npos, text.find("::OBJECT::/fs1::0::0::0 (Filespace start entry)\n"));
    EXPECT_NE(std::string::npos, text.find("::OBJECT::/fs2::0::0::0 (Filespace start entry)\n"));

    uint64_t leader = put("/fs1", "/g", "lead");
    put("/fs1", "/g", "member", qzObjActive, 22, "STANDARD", leader, 2);
    const std::string out2 = dir + "/groups.dump";
    db.dumpDatabase(out2.c_str());
    text = readText(out2);
    // Ids are printed in two parts, so object 2 shows as 0.2 and its group, the leader's id 1, as
    // 0.1. The type 22 appears in hex as 0x16.
    EXPECT_NE(std::string::npos, text.find("   fs           = '/fs1'\n   hl           = '/g'\n   ll           = 'member'\n"
                                           "   object id    = 0.2\n   group id     = 0.1\n   group leader = 0\n"
                                           "   obj state    = 0x01 (Active)\n   obj type     = 0x16\n   group type   = 0x02\n"
                                           "   owner        = root\n"));
    EXPECT_NE(std::string::npos, text.find("Peer Group Member, GroupId: 0.1\n"));
    EXPECT_NE(std::string::npos, text.find("::OBJID::000000002 (objid=0.2, fsid=1, hl='/g', ll='member')\n"));
}

TEST_F(Objects, SharesTheNodeProxyOpenOfThisProcess) {
    db.qzDbObjDbClose(1, 0);
    qzDbNodeProxyDatabase owner;
    ASSERT_EQ(0, owner.qzDbNodeProxyDbInit(dir.c_str(), 7, 0));
    ASSERT_EQ(0, owner.qzDbNodeProxyDbOpen(1, 60, 0));
    // Added while the owner stays open. It becomes class number 2, after STANDARD, and the second
    // database must find it without the owner closing first.
    ASSERT_EQ(0, owner.qzDbNodeProxyDbAddMC("STANDARD", "STANDARD", "LIVE", 0, "", polOpDefine, 1, nullptr));
    qzDbObjectDatabase second;
    ASSERT_EQ(0, second.qzDbObjDbInit(dir.c_str(), 7, 0));
    ASSERT_EQ(0, second.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
    char name[31];
    EXPECT_EQ(0, second.getPolNameByNumber(2, name, 7)) << "the live class is seen";
    EXPECT_STREQ("LIVE", name);
    // Meeting a file already open in this process must not be taken for damage, which would leave
    // a copy under this name.
    EXPECT_FALSE(std::filesystem::exists(dbDir() + "/ZimQz__NodePolicyProxyDB.ZimQzDb.CorruptDb"));
    EXPECT_TRUE(owner.isOpenDb());
    // The second database works beside the owner's open without raising its count.
    EXPECT_EQ(1, owner.openCount());
    second.qzDbObjDbClose(0, 0);
    owner.qzDbNodeProxyDbClose(0, 0);
    ASSERT_EQ(0, db.qzDbObjDbOpen("NODE1", nullptr, 1, 0, 60, 0));
}

TEST_F(Objects, AQueryOfOneHundredAndFiftyThousandResults) {
    // One name with 150 000 versions, written straight into the store.
    const int count = 150000;
    unsigned char rec[QZ_RECORD_SIZE] = {};
    char key[QZ_KEY_SIZE + 1];
    keyCompInfo info;
    // Id 0 makes the versions entry of the name, written ahead of its versions. Writing straight
    // to the store skips the id counter and the OBJID entries, so these versions are reached by
    // the walk.
    buildObjectKey("/fs1", "/big", "file", 0, key, &info);
    qzHeaderWrite(rec, qzEntryVersions, &info);
    ASSERT_EQ(0, db.dbUpdEntry(key, rec));
    qzObjectFields f;
    f.state = qzObjInactive;
    for (int i = 1; i <= count; i++) {
        // The key must be built before the header, which takes its component lengths and offsets
        // from info. The id part is one byte long for id 0 and nine from id 1 on.
        buildObjectKey("/fs1", "/big", "file", static_cast<uint64_t>(i), key, &info);
        qzHeaderWrite(rec, qzEntryObject, &info);
        qzFillObjectInfo(rec, static_cast<uint64_t>(i), f);
        ASSERT_EQ(0, db.dbUpdEntry(key, rec)) << i;
    }
    // Started after the writing, so the limit covers the query alone.
    auto t0 = std::chrono::steady_clock::now();
    qzDbObjectQueryCriteria c = crit("/big", "*");
    qzQueryHandle *h = db.qzDbObjDbQueryBegin(&c);
    ASSERT_NE(nullptr, h);
    qzbDObjectQueryResults *r = nullptr;
    int taken = 0, rc;
    uint64_t lastId = 0;
    bool ordered = true;
    while ((rc = db.qzDbObjDbGetNextQueryResult(h, &r)) == 0) {
        // With lastId starting at 0, the ids must run 1, 2, 3 and so on; a gap, a repeat or a swap
        // clears the flag for good.
        ordered = ordered && r->info.objId() == lastId + 1;
        lastId = r->info.objId();
        taken++;
        qzDbObjectDatabase::freeQueryResult(r);
    }
    EXPECT_EQ(947, rc);
    EXPECT_EQ(count, taken);
    EXPECT_TRUE(ordered);
    db.qzDbObjDbQueryEnd(h);
    // A wide limit, 0.8 ms per result, meant for a query whose cost grows far faster than its
    // results.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 120.0);
}

} // namespace
