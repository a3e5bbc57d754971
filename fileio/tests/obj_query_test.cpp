// One-object queries against the storage-server test peer over loopback:
// which of several versions the date rules choose, the group rules, the
// migrated-object query with its reply counts and the handle form, and the
// server and client sub-directory walks over the peer's objects and a real
// directory tree.
#include "fileio/obj_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/memory_pools.h"
#include "options/policy.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_objquery.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "verbs/migr_verbs.h"
#include "verbs/txn_verbs.h"

namespace {

using vudpeer::Bytes;
using vudpeer::PeerDate;
using vudpeer::peerDate;
using vudpeer::PeerVersion;

// Runs the query functions end to end: a StoragePeer in the same process answers over a loopback
// socket, while the client walks read a real directory tree. The ObjQuery fixture wires server,
// handlers and session together; a test adds PeerVersion records to q, calls a query and compares
// the object id with the one add() returned. q->asked() shows the queries as the peer received
// them. The date limit and the running walk are not passed along as arguments, so they carry over
// from one call to the next.
constexpr uint32_t kFs = 5;

Bytes infoOf(const Attrib &a) {
    Bytes out(NETATTRIB_MAX_LEN);
    out.resize(AttribToObjInfo(out.data(), &a));
    return out;
}

// A directory's attributes. Only the uid varies, so tests use it to tell whose record came back.
Attrib unixAttrib(uint32_t uid) {
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.clientKind = 1;
    a.attrFlags = 1;
    a.build = ATTRIB_BUILD_LEVEL;
    a.mod = ATTRIB_MOD_LEVEL;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.uid = uid;
    a.dep.mode = 040755;
    return a;
}

// Copies the leading sizeof(nfDate) bytes, so a PeerDate must hold at least that many in the same
// layout.
nfDate nf(const PeerDate &d) {
    nfDate n;
    memcpy(&n, d.data(), sizeof n);
    return n;
}

class ObjQuery : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ASSERT_TRUE(server.start());
        txn = vudpeer::installTxnHandlers(server);
        char tmpl[] = "/tmp/vud-objquery-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = std::make_shared<vudpeer::PeerObjectStore>(dir);
        vudpeer::installObjectHandlers(server, txn, store);
        // The queries look into the same store that the object handlers work on, which is how an
        // object inserted by a verb is found later.
        q = std::make_shared<vudpeer::PeerObjQuery>(store);
        q->setDefaultObjInfo(infoOf(unixAttrib(0)));
        vudpeer::installObjQueryHandlers(server, q);
        fd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(fd, AF_INET, server.port4()));
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(link.get());
        // The walk test depends on this name: NODE1 gets the directory objects, while NODE2 gets
        // directories derived from file paths.
        session->sessSetString(5, "NODE1");
    }
    void TearDown() override {
        // The limit is not tied to a session and would otherwise cut off versions in the next
        // test.
        hlResettoDate();
        // googletest calls TearDown after a failed SetUp as well, so session may be null and fd
        // still -1.
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
        }
        if (fd >= 0)
            close(fd);
        server.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void giveFunctions(std::initializer_list<int> bits) {
        uint8_t map[16] = {};
        for (int b : bits)
            map[b / 8] |= uint8_t(0x80 >> (b % 8));
        session->sessCopyFuncMap(map);
    }
    uint64_t version(const std::string &hl, const std::string &ll, const PeerDate &d,
                     uint8_t type = 1, uint8_t state = 1) {
        PeerVersion v;
        v.fsID = kFs;
        v.hl = hl;
        v.ll = ll;
        v.inserted = d;
        v.objType = type;
        v.state = state;
        return q->add(v);
    }
    fileSpec_t *spec(const char *hl, const char *ll) {
        fileSpec_t *s = fmNewFileSpec("/fs", hl, ll);
        EXPECT_NE(s, nullptr);
        fmSetfsID(s, kFs);
        s->bIsFSCaseSensitive = 1;
        // The fixture keeps ownership and frees the specs in its destructor, after TearDown; tests
        // must not delete them.
        specs.push_back(s);
        return s;
    }
    // Inserts a migrated object with the attribute record.
    void insertMigrated(const Bytes &id, const Attrib &a, const char *alias) {
        Bytes info = infoOf(a);
        // The insert has a transaction of its own, and vote 1 means that it was committed. A
        // failing ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(cuBeginTxn(session), 0);
        ASSERT_EQ(cuMigrIns(session, kFs, id.data(), 2, info.data(), uint32_t(info.size()),
                            alias, 0, SM_WAIT, SM_WAIT),
                  0);
        uint8_t vote = 1;
        uint16_t reason = 0;
        ASSERT_EQ(cuEndTxn(session, &vote, &reason), 0);
        ASSERT_EQ(vote, 1);
    }

    vudpeer::StoragePeer server;
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::shared_ptr<vudpeer::PeerObjQuery> q;
    std::string dir;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
    std::vector<fileSpec_t *> specs;

public:
    ~ObjQuery() override {
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
    }
};

const PeerDate D1 = peerDate(2026, 1, 10, 8), D2 = peerDate(2026, 2, 10, 8),
               D3 = peerDate(2026, 3, 10, 8);

// The newest version up to and including the limit wins, whatever the order of arrival. From D2,
// D3, D1, no limit picks index 1, limit D2 picks index 0, and a limit of December 2025 leaves
// nothing, which is 2. Of two equal dates the first stays, and a version dated zero is not taken.
TEST_F(ObjQuery, OneFileChoosesTheVersionByDate) {
    // Each case has versions of a file of its own, added in this order.
    struct Case {
        const char *ll;
        std::vector<PeerDate> dates;
        const PeerDate *limit;
        int rc;
        int chosen; // index into dates, -1 none
    };
    const PeerDate before = peerDate(2025, 12, 1);
    const PeerDate zero{};
    const std::vector<Case> cases = {
        {"/three", {D2, D3, D1}, nullptr, 0, 1},
        {"/limited", {D2, D3, D1}, &D2, 0, 0},
        {"/atlimit", {D2, D3, D1}, &D3, 0, 1},
        {"/beforeall", {D2, D3, D1}, &before, 2, -1},
        {"/samedate", {D3, D3, D1}, nullptr, 0, 0},
        {"/zerodate", {zero}, nullptr, 2, -1},
    };
    for (const Case &c : cases) {
        // ids[i] belongs to dates[i], so chosen indexes both. Versions dated D1 go in with state
        // 2, the others with state 1.
        std::vector<uint64_t> ids;
        for (const PeerDate &d : c.dates)
            ids.push_back(version("/home/u", c.ll, d, 1, d == D1 ? 2 : 1));
        if (c.limit != nullptr) {
            // Static, so that the date outlives this block: hlSettoDate is given its address, and
            // the limit stays in force until it is reset, which is why a case without one resets
            // it.
            static nfDate limit;
            limit = nf(*c.limit);
            hlSettoDate(&limit);
        } else {
            hlResettoDate();
        }
        Attrib a{};
        ServerAttrib s{};
        s.objId = 77; // cleared by the query
        EXPECT_EQ(hlQryOneFile(session, spec("/home/u", c.ll), 255, "NODE1", "", 1, &a, &s), c.rc)
            << c.ll;
        EXPECT_EQ(s.objId, c.chosen >= 0 ? ids[size_t(c.chosen)] : 0u) << c.ll;
    }
    for (const auto &asked : q->asked())
        EXPECT_EQ(asked.objType, 1);
}

TEST_F(ObjQuery, OneFileNameMustMatchExactly) {
    // A server whose file space compares names without case.
    q->setCaseInsensitive(true);
    // Each differs from the asked name in the case of one part, the first in the directory, the
    // second in the file. The peer matches both, and the query has to drop them even though /F is
    // newer than the exact match added later.
    version("/Home/u", "/f", D1);
    version("/home/u", "/F", D2);
    Attrib a{};
    ServerAttrib s{};
    EXPECT_EQ(hlQryOneFile(session, spec("/home/u", "/f"), 1, "NODE1", "", 1, &a, &s), 2);
    uint64_t exact = version("/home/u", "/f", D1);
    EXPECT_EQ(hlQryOneFile(session, spec("/home/u", "/f"), 1, "NODE1", "", 1, &a, &s), 0);
    EXPECT_EQ(s.objId, exact);
}

TEST_F(ObjQuery, NewestBackupObjectRewritesTheNames) {
    version("/d", "/x", D1);
    // A directory, type 2, among files: the query asks for type 255 and takes the newest of
    // either.
    uint64_t newest = version("/d", "/y", D3, 2);
    version("/d", "/z", D2);
    fileSpec_t *sp = spec("/d", "/*");
    Attrib a{};
    ServerAttrib s{};
    EXPECT_EQ(hlQryOneBackObj(session, sp, 255, "NODE1", "", 1, &a, &s), 0);
    EXPECT_EQ(s.objId, newest);
    // The names are those of the last reply, taken or not.
    EXPECT_STREQ(sp->ll, "/z");
    EXPECT_EQ(q->asked().back().objType, 255);

    fileSpec_t *none = spec("/empty", "/*");
    // Finding nothing is not an error here; the caller has to look at objId, unlike with
    // hlQryOneFile, which returns 2.
    EXPECT_EQ(hlQryOneBackObj(session, none, 255, "NODE1", "", 1, &a, &s), 0);
    EXPECT_EQ(s.objId, 0u);
    EXPECT_STREQ(none->ll, "/*");
}

TEST_F(ObjQuery, GroupMemberTakesTheFirstActiveMember) {
    giveFunctions({29});
    q->setGroupReplies(true);
    auto member = [&](const char *ll, const PeerDate &d, std::vector<uint64_t> groups,
                      uint8_t state = 1) {
        PeerVersion v;
        v.fsID = kFs;
        v.hl = "/g";
        v.ll = ll;
        v.inserted = d;
        v.state = state;
        v.groups = std::move(groups);
        return q->add(v);
    };
    member("/a", D3, {7}, 2); // inactive: not asked for
    uint64_t first = member("/b", D1, {8, 7});
    member("/c", D3, {7});
    member("/d", D3, {9});
    // First means first reply, not newest: for group 7 that is /b of D1 although /c is from D3. In
    // the row for group 9 the 0 stands for an id that is not compared; group 5 has no member, and
    // the name stays the pattern.
    struct Case {
        uint64_t group;
        int rc;
        uint64_t id;
        const char *ll;
    } cases[] = {{7, 0, first, "/b"}, {9, 0, 0, "/d"}, {5, 2, 0, "/*"}};
    for (const Case &c : cases) {
        fileSpec_t *sp = spec("/g", "/*");
        Attrib a{};
        ServerAttrib s{};
        EXPECT_EQ(hlQryOneGroupObj(session, sp, "NODE1", "", c.group, &a, &s), c.rc) << c.group;
        if (c.id != 0) {
            EXPECT_EQ(s.objId, c.id);
        }
        EXPECT_STREQ(sp->ll, c.ll) << c.group;
        EXPECT_EQ(s.groupInfo, nullptr);
        EXPECT_EQ(q->asked().back().objState, 1);
    }
}

// Callback for hlGroupFinder: the table is the test's currentGroup, and a file space other than
// /fs gets 0.
uint64_t groupIdOf(void *table, const char *fsName) {
    return strcmp(fsName, "/fs") == 0 ? *static_cast<uint64_t *>(table) : 0;
}

TEST_F(ObjQuery, DirectoryObjectAndItsGroupRules) {
    giveFunctions({29});
    q->setGroupReplies(true);
    auto dirVersion = [&](const char *ll, const PeerDate &d, uint64_t leader,
                          std::vector<uint64_t> groups = {}) {
        PeerVersion v;
        v.fsID = kFs;
        v.hl = "/top";
        v.ll = ll;
        v.objType = 2;
        v.inserted = d;
        v.groupLeader = leader;
        v.groups = std::move(groups);
        return q->add(v);
    };
    uint64_t plainNewest = dirVersion("/plain", D2, 0);
    dirVersion("/plain", D1, 0);
    // The newer copy has leader 50, the one asked for, but the older one has 51, and that alone
    // makes the query return 2.
    dirVersion("/mixed", D1, 51);
    dirVersion("/mixed", D2, 50);
    uint64_t sameNewest = dirVersion("/same", D3, 50);
    dirVersion("/same", D1, 50);
    dirVersion("/member", D1, 0, {70});
    dirVersion("/other", D1, 0, {71});
    PeerVersion arch;
    arch.kind = 'A';
    arch.fsID = kFs;
    arch.hl = "/top";
    arch.ll = "/arch";
    arch.objType = 2;
    arch.descr = "yearly";
    arch.inserted = D1;
    q->add(arch);
    arch.inserted = D3;
    uint64_t archNewest = q->add(arch);
    // Newer than both yearly copies but under another description, so a query that ignored descr
    // would choose it.
    arch.descr = "other";
    arch.inserted = peerDate(2026, 12, 1);
    q->add(arch);

    uint64_t currentGroup = 70;
    hlGroupFinder finder{&currentGroup, groupIdOf};
    // Type 31 compares the group leader of the replies with sp->groupId, 50. Type 32 asks the
    // finder for the file space's group, 70, and returns 982 if the object is a member of it. Type
    // 0 looks at neither, so /plain is found without a leader. Repository 12 is refused with 109.
    struct Case {
        const char *ll;
        uint8_t repository;
        uint32_t backupType;
        const char *descr;
        int rc;
        uint64_t id;
    } cases[] = {
        {"/plain", 11, 0, nullptr, 0, plainNewest},
        {"/mixed", 11, 31, nullptr, 2, 0},  // one reply of another group is enough
        {"/same", 11, 31, nullptr, 0, sameNewest},
        {"/member", 11, 32, nullptr, 982, 0},
        {"/other", 11, 32, nullptr, 2, 0},
        {"/arch", 10, 0, "yearly", 0, archNewest},
        {"/missing", 11, 0, nullptr, 2, 0},
        {"/plain", 12, 0, nullptr, 109, 0},
    };
    for (const Case &c : cases) {
        fileSpec_t *sp = spec("/top", c.ll);
        sp->groupId = 50;
        Attrib a{};
        ServerAttrib s{};
        EXPECT_EQ(hlQryOneObj(session, c.repository, sp, 1, "NODE1", "", 1, &a, &s, c.descr,
                              &finder, c.backupType),
                  c.rc)
            << c.ll << " type " << c.backupType;
        if (c.id != 0) {
            EXPECT_EQ(s.objId, c.id) << c.ll;
        }
    }
}

class MigrQuery : public ObjQuery {
protected:
    Bytes id = {1, 1, 2, 12, 0, 0, 0, 0, 0x7F, 0, 0, 1, 0x07, 0xEA,
                0x0C, 0x11, 0, 0x0F, 0x42, 0x40, 0x18, 0x19, 0xA5, 0xFF, 0x00, 0x41, 0x2A, 0x3F};
    // aclChecksum has a recognizable value because the handle tests follow where it goes.
    Attrib migrated() {
        Attrib a = unixAttrib(1000);
        a.dep.mode = 0100640;
        a.dep.aclChecksum = 0x11223344;
        memcpy(a.dep._adu_sMigObjId, id.data(), id.size());
        return a;
    }
};

TEST_F(MigrQuery, ReplyCountsAndMissingObjects) {
    insertMigrated(id, migrated(), "/fs/dir/file");
    struct Case {
        int replies;
        uint8_t missingReason;
        bool known;
        int rc;
    } cases[] = {
        {1, 0, true, 0},
        {2, 0, true, 131},
        {1, 2, false, 2}, // the server ends the query with reason 2
        {1, 0, false, 2}, // a list that ends without the object
    };
    Bytes unknown = id;
    unknown[27] ^= 0xFF;
    // Two replies for one id give 131 rather than the first of them.
    for (const Case &c : cases) {
        q->setMigrReplyCount(c.replies);
        q->setMigrMissingReason(c.missingReason);
        uint32_t fsID = 0;
        char alias[1025] = "";
        Attrib a{};
        ServerAttrib s{};
        EXPECT_EQ(hlQryOneMigrObj(session, (c.known ? id : unknown).data(), 2, &fsID, alias, &a,
                                  &s),
                  c.rc)
            << c.replies << " replies";
        if (c.rc == 0) {
            EXPECT_EQ(fsID, kFs);
            EXPECT_STREQ(alias, "/fs/dir/file");
            EXPECT_EQ(Bytes(a.dep._adu_sMigObjId, a.dep._adu_sMigObjId + 28), id);
        }
    }
    EXPECT_EQ(q->asked().back().ordering, 2);
}

TEST_F(MigrQuery, HandleFormIsTurnedBackIntoTheObjectId) {
    const uint8_t handle[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    Attrib stored = migrated();
    // The handle takes the place of the id: marker first, length 20 in byte 3, handle in bytes 4
    // to 23. The checksum's value moves to devMinor, and the plain query below has to bring back
    // both the id and the checksum.
    ASSERT_EQ(hlSetHandleForm(&stored, handle, sizeof handle), 0);
    EXPECT_EQ(hlHandleFormMarker(&stored), HL_HANDLE_FORM_MARKER);
    EXPECT_EQ(stored.dep.devMinor, 0x11223344u);
    insertMigrated(id, stored, nullptr);

    Attrib a{};
    ServerAttrib s{};
    ASSERT_EQ(hlQryOneMigrObj(session, id.data(), 1, nullptr, nullptr, &a, &s), 0);
    EXPECT_EQ(Bytes(a.dep._adu_sMigObjId, a.dep._adu_sMigObjId + 28), id);
    EXPECT_EQ(a.dep.aclChecksum, 0x11223344u);
    EXPECT_EQ(a.dep.uid, 1000u);

    // The same object through the variant that leaves the handle in place.
    ASSERT_EQ(hlQryOneMigrObjGetHandle(session, id.data(), 1, nullptr, nullptr, &a, &s), 0);
    EXPECT_EQ(hlHandleFormMarker(&a), HL_HANDLE_FORM_MARKER);
    EXPECT_EQ(a.dep._adu_sMigObjId[3], sizeof handle);
    EXPECT_EQ(memcmp(a.dep._adu_sMigObjId + 4, handle, 20), 0);

    EXPECT_EQ(hlSetHandleForm(&stored, handle, HL_HANDLE_MAX + 1), 109);
}

TEST_F(MigrQuery, OldHandleMarkerClearsTheOverlaidWord) {
    Attrib stored = migrated();
    // These two bytes replace the leading 1, 1 of the id and mark the older form. Here the
    // checksum is not recovered from devMinor but returned as 0, while the id is restored as
    // before.
    stored.dep._adu_sMigObjId[0] = 0x7F;
    stored.dep._adu_sMigObjId[1] = 0x6E;
    insertMigrated(id, stored, nullptr);
    Attrib a{};
    ServerAttrib s{};
    ASSERT_EQ(hlQryOneMigrObj(session, id.data(), 1, nullptr, nullptr, &a, &s), 0);
    EXPECT_EQ(a.dep.aclChecksum, 0u);
    EXPECT_EQ(Bytes(a.dep._adu_sMigObjId, a.dep._adu_sMigObjId + 28), id);
}

struct Walked {
    std::string name;
    uint32_t uid;
    uint64_t objId;
};

TEST_F(ObjQuery, ServerSubDirectoryWalkFastAndSlow) {
    // The uid numbers the records, so a result shows which copy supplied its attributes.
    auto dirAt = [&](const char *hl, const char *ll, uint32_t uid, const PeerDate &d = D1) {
        PeerVersion v;
        v.fsID = kFs;
        v.hl = hl;
        v.ll = ll;
        v.objType = 2;
        v.inserted = d;
        v.objInfo = infoOf(unixAttrib(uid));
        return q->add(v);
    };
    uint64_t u1 = dirAt("/home", "/u1", 1);
    dirAt("/home", "/u2", 2);
    dirAt("/home/u1", "/docs", 3);
    dirAt("/home/u1", "/docs", 4, D3); // a newer copy of the same directory
    dirAt("/var", "/log", 5);
    version("/home/u1", "/f1", D1);
    version("/home/u2/deep", "/f2", D1);

    auto walk = [&](const char *node, std::vector<Walked> *out) {
        char name[DT_PATH_BUF_SIZE];
        Attrib a{};
        ServerAttrib s{};
        int count = 0;
        // This call already delivers the first directory and the total count. hlGetNextServSubDir
        // takes no handle, so it goes on with the walk started last, and two walks cannot be
        // interleaved.
        int rc = hlGetFirstServSubDir(session, 11, kFs, 255, "/home", node, "", nullptr, 0, name,
                                      &a, &s, &count);
        for (; rc == 0; rc = hlGetNextServSubDir(name, &a, &s))
            out->push_back({name, a.dep.uid, s.objId});
        EXPECT_EQ(rc, 121);
        EXPECT_EQ(hlGetNextServSubDir(name, &a, &s), 121);
        return count;
    };

    std::vector<Walked> fast;
    EXPECT_EQ(walk("NODE1", &fast), 5);
    ASSERT_EQ(fast.size(), 5u);
    // Parents come before what they contain. The empty name and /home appear though no record was
    // added for them.
    const char *fastNames[] = {"", "/home", "/home/u1", "/home/u1/docs", "/home/u2"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(fast[i].name, fastNames[i]);
    EXPECT_EQ(fast[2].objId, u1);
    EXPECT_EQ(fast[2].uid, 1u);
    EXPECT_EQ(fast[3].uid, 3u); // the attributes of the first copy, the newer server record
    EXPECT_EQ(fast[1].objId, 0u); // only a parent of what the server holds
    std::vector<vudpeer::PeerQueryAsked> asked = q->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].objType, 2);
    EXPECT_EQ(asked[0].ordering, 1);
    EXPECT_EQ(asked[0].hl, "/home/");
    EXPECT_EQ(asked[1].hl, std::string("/home/\x18/"));

    // For another node the directories come from the files' paths.
    std::vector<Walked> slow;
    EXPECT_EQ(walk("NODE2", &slow), 5);
    // /home/u1/f1 yields the empty name, /home and /home/u1; /home/u2/deep/f2 adds the other two.
    // /home/u1/docs is absent because no file lies in it, and the ids are 0 because the names come
    // from files, not from directory objects.
    const char *slowNames[] = {"", "/home", "/home/u1", "/home/u2", "/home/u2/deep"};
    ASSERT_EQ(slow.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(slow[i].name, slowNames[i]);
        EXPECT_EQ(slow[i].objId, 0u);
    }
    asked = q->asked();
    EXPECT_EQ(asked.back().objType, 1);
    EXPECT_EQ(asked.back().ordering, 2);
}

TEST_F(ObjQuery, RootWalkAddsTheRootDirectoryAndANewWalkFreesTheOld) {
    PeerVersion root;
    root.fsID = kFs;
    root.hl = "";
    root.ll = "/top";
    root.objType = 2;
    root.inserted = D2;
    root.objInfo = infoOf(unixAttrib(42));
    uint64_t topId = q->add(root);
    char name[DT_PATH_BUF_SIZE];
    Attrib a{};
    ServerAttrib s{};
    int count = 0;
    ASSERT_EQ(hlGetFirstServSubDir(session, 11, kFs, 1, "", "NODE1", "", nullptr, 0, name, &a, &s,
                                   &count),
              0);
    EXPECT_STREQ(name, "");
    // The first directory handed out has an empty name but carries the id and uid of the one
    // record added.
    EXPECT_EQ(s.objId, topId);
    EXPECT_EQ(a.dep.uid, 42u);
    EXPECT_EQ(count, 2);

    // Walks started over and over without reaching their end leave no
    // trees behind: freed pool handles are given out again.
    auto nextHandle = [] {
        int h = VUDP_CREATE(1);
        VUDP_DESTROY(h);
        return h;
    };
    const int before = nextHandle();
    // Each start replaces a walk still open. If each one kept a pool, the next handle would climb
    // by 20; the bound of 8 leaves room for a few pools of the current walk.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(hlGetFirstServSubDir(session, 11, kFs, 1, "", "NODE1", "", nullptr, 0, name,
                                       &a, &s, &count),
                  0);
    EXPECT_LT(nextHandle(), before + 8);
}

class ClientWalk : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        char tmpl[] = "/tmp/vud-clntwalk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        policy = new_PolicyObject(nullptr);
        ASSERT_NE(policy, nullptr);
    }
    void TearDown() override {
        delete_PolicyObject(policy);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void mk(const std::string &rel) { std::filesystem::create_directories(root + rel); }
    std::string root;
    policyObject_t *policy = nullptr;
};

TEST_F(ClientWalk, WalksARealDirectoryTree) {
    for (const char *d : {"/b/x", "/a/deep/er", "/a/c"})
        mk(d);
    FILE *f = fopen((root + "/a/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A link to a directory. Neither it nor the plain file may appear in the names below, and /b
    // is listed just once, in its own place.
    ASSERT_EQ(symlink((root + "/b").c_str(), (root + "/a/link").c_str()), 0);
    // Giving a directory to another user takes privileges, so without them the test stops here.
    ASSERT_EQ(chown((root + "/a/c").c_str(), 4242, 4242), 0);

    char name[DT_PATH_BUF_SIZE];
    Attrib a{};
    int count = 0;
    std::vector<std::string> names;
    std::vector<uint32_t> uids;
    int rc = hlGetFirstClntSubDir(policy, root.c_str(), "", nullptr, nullptr, name, &a, &count);
    for (; rc == 0; rc = hlGetNextClntSubDir(name, &a)) {
        names.push_back(name);
        uids.push_back(a.dep.uid);
        EXPECT_TRUE(S_ISDIR(a.dep.mode) || a.dep.mode == 0) << name;
    }
    EXPECT_EQ(rc, 121);
    // In name order with parents first, although /b/x was created first. uids runs in step, so
    // index 2 is /a/c.
    EXPECT_EQ(names, (std::vector<std::string>{"", "/a", "/a/c", "/a/deep", "/a/deep/er", "/b",
                                               "/b/x"}));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(uids[2], 4242u);
    EXPECT_EQ(hlGetNextClntSubDir(name, &a), 121);
}

TEST_F(ClientWalk, PathsBeyondTheClientLimitEndTheWalk) {
    std::string deep;
    // Six parts of 201 bytes make 1206 bytes below root. The system still accepts such a path,
    // each name being under 255 bytes, but the client's own limit does not.
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(200, char('a' + i));
    mk(deep);
    char name[DT_PATH_BUF_SIZE];
    Attrib a{};
    int count = 0;
    EXPECT_EQ(hlGetFirstClntSubDir(policy, root.c_str(), "", nullptr, nullptr, name, &a, &count),
              128);
    // The failed start leaves no walk to go on with.
    EXPECT_EQ(hlGetNextClntSubDir(name, &a), 121);
}

} // namespace
