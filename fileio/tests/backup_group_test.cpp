// Backup groups: the group table, the member-list check, and the group
// protocol against the storage-server test peer over loopback (a signed-on
// session), with real files for the member lists.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backup/backup_spec.h"
#include "fileio/backup_group.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/linked_list.h"
#include "foundation/global_rc.h"
#include "messages/message_catalogue.h"
#include "platform/threads.h"
#include "platform/wire_fields.h"
#include "session/logon.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_groups.h"
#include "testing/peer/peer_signon.h"

namespace {

using vudpeer::Bytes;
using vudpeer::PeerGroupObject;

// ---------------------------------------------------------------------------
// The table

TEST(GroupTable, FindsByIdOrNameAndWalksInInsertionOrder) {
    // Mutexes are real only in threaded programs, so thread mode is switched on before the table
    // exists.
    psSetThreadMode(1);
    groupTable_t table;
    ASSERT_EQ(1, table.bTableOk);
    // An empty table answers null both to a search and to the start of a walk, so a caller needs
    // no separate test for emptiness.
    EXPECT_EQ(nullptr, table.gtFindItem(7, nullptr));
    EXPECT_EQ(nullptr, table.gtGetNextItem(nullptr));
    const char *names[] = {"/home", "/data", "/srv"};
    for (uint64_t i = 0; i < 3; ++i) {
        // The third argument becomes the group id, so "/home", "/data" and "/srv" get 200, 201 and
        // 202. The entries come from the table's own pool, and the test frees none of them.
        groupEntry_t *e = groupEntry_t::make(names[i], 100, 200 + i, table.memPool);
        ASSERT_NE(nullptr, e);
        ASSERT_EQ(1, e->bValid);
        table.gtAddToTable(e);
    }
    ASSERT_NE(nullptr, table.gtFindItem(201, nullptr));
    EXPECT_STREQ("/data", table.gtFindItem(201, nullptr)->groupName);
    // A non-zero id decides alone.
    EXPECT_EQ(nullptr, table.gtFindItem(999, "/home"));
    // An id of 0 means that no id is given, and only then does the name decide.
    ASSERT_NE(nullptr, table.gtFindItem(0, "/srv"));
    EXPECT_EQ(202u, table.gtFindItem(0, "/srv")->groupId);
    // With neither an id nor a name nothing matches, although the table holds three entries.
    EXPECT_EQ(nullptr, table.gtFindItem(0, nullptr));
    // The static form takes just a name and must give the very same entry, not an equal copy.
    EXPECT_EQ(table.gtFindItem(0, "/home"), groupTable_t::gtFindGroup(&table, "/home"));

    std::vector<std::string> walk;
    // Null starts the walk, the entry last returned is the cursor for the next step, and null ends
    // it.
    for (groupEntry_t *e = table.gtGetNextItem(nullptr); e != nullptr; e = table.gtGetNextItem(e))
        walk.push_back(e->groupName);
    EXPECT_EQ((std::vector<std::string>{"/home", "/data", "/srv"}), walk);
}

// ---------------------------------------------------------------------------
// The member-list check

struct Items {
    // The struct owns the items it makes. It must not be copied, because the copy would hold the
    // same pointers and both destructors would delete them.
    std::vector<groupAttrItem_t *> items;
    Items(std::initializer_list<const char *> names, uint64_t size = 10) {
        for (const char *n : names) {
            // The record starts zeroed, so two items made with the same size differ in nothing but
            // their names.
            Attrib a{};
            a.objSize = size;
            // The mode of a regular file with permissions rw-r--r--.
            a.mode = 0100644;
            a.attrFlags = 1;
            items.push_back(gtNewAttrItem(n, &a));
        }
    }
    ~Items() {
        for (auto *i : items)
            gtDeleteAttrItem(i);
    }
    groupAttrItem_t **data() { return items.data(); }
    unsigned size() const { return unsigned(items.size()); }
};

// CompareArrays gives 0 for lists that agree in names and attributes and 990 for a difference.
// With "/a /b /c /d" against "/a /b /c" the first three pairs agree, so the difference shows only
// if the comparison goes on after the second list has ended.
TEST(GroupMemberCheck, ListsDifferAlsoAfterTheShorterListsEnd) {
    // An initializer_list does not own its elements. The braces written directly in the
    // initialiser of cases keep the element arrays alive as long as cases itself; a list filled
    // from elsewhere would not have that guarantee.
    struct Case {
        std::initializer_list<const char *> longer, shorter;
        int rc;
        const char *what;
    } cases[] = {
        {{"/a", "/b", "/c"}, {"/a", "/b", "/c"}, 0, "equal lists"},
        {{"/a", "/b", "/c", "/d"}, {"/a", "/b", "/c"}, 990, "a file added at the end"},
        {{"/a", "/b", "/c", "/d", "/e"}, {"/a", "/b", "/c"}, 990, "two files added at the end"},
        {{"/a", "/x", "/b", "/c"}, {"/a", "/b", "/c"}, 990, "a file added inside"},
        {{"/a", "/b", "/c"}, {"/a", "/q", "/c"}, 990, "a file renamed"},
        {{"/a", "/b", "/y"}, {"/a", "/b", "/z"}, 990, "look-ahead runs off the end"},
        {{"/a"}, {}, 990, "every file added"},
        {{}, {}, 0, "both empty"},
    };
    for (const Case &c : cases) {
        // Both lists get the default size of 10, so only names and counts can make a case differ.
        Items a(c.longer), b(c.shorter);
        EXPECT_EQ(c.rc, CompareArrays(a.data(), a.size(), b.data(), b.size())) << c.what;
    }
    // Changed attributes with the same names.
    Items before({"/a", "/b"}, 10), after({"/a", "/b"}, 11);
    // The names and counts agree, and only the sizes 10 and 11 differ, so the attributes alone
    // must lead to 990.
    EXPECT_EQ(990, CompareArrays(before.data(), 2, after.data(), 2));
}

// ---------------------------------------------------------------------------
// The protocol against the peer

constexpr uint32_t kFsID = 9;
constexpr const char kVirtualFs[] = "/vfs";

// Gives the attributes of a directory in their network form, as a peer object stores them.
Bytes objInfoFor(uint64_t size) {
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.clientKind = 1;
    a.objSize = size;
    a.attrFlags = 2;
    a.build = ATTRIB_BUILD_LEVEL;
    a.mod = ATTRIB_MOD_LEVEL;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.mode = 040755;
    Bytes out(NETATTRIB_MAX_LEN);
    // AttribToObjInfo writes into the buffer while it still has the full NETATTRIB_MAX_LEN bytes
    // and returns the length used. The argument is evaluated before resize runs, so the cut comes
    // after the write.
    out.resize(AttribToObjInfo(out.data(), &a));
    return out;
}

// The attributes a test hands to the open and the close. The tests pass class 3, and the copy
// group is fixed at 1, in step with the mgmtClass and copyGroup that SetUp puts in req.
Attrib leaderAttrib(uint32_t mgmtClass) {
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.clientKind = 1;
    a.attrFlags = 2;
    a.build = ATTRIB_BUILD_LEVEL;
    a.mod = ATTRIB_MOD_LEVEL;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.mode = 040755;
    a.mcNum = mgmtClass;
    a.cgNum = 1;
    return a;
}

// Signs a session on to a peer that has the group handlers and prepares the request for an open.
// The store is shared with those handlers, so a test can plant server objects before a call and
// look at the result after it.
class GroupPeer : public sesstest::LogonFixture {
  protected:
    void SetUp() override {
        psSetThreadMode(1);
        // The capability bits go into the server's map before the base fixture starts and before
        // the logon, so they are in place by the time the session learns what the server offers.
        for (unsigned bit : {15u, 18u, 23u})
            vudpeer::setCapability(server.server.funcMap, bit);
        sesstest::LogonFixture::SetUp();
        store = std::make_shared<vudpeer::PeerGroupStore>();
        vudpeer::installGroupHandlers(peer, txn, store);
        session = newSession();
        // The session is entered in the base fixture's list; the TearDown of this class deletes
        // only the two file specs.
        sessions.push_back(session);
        ASSERT_EQ(0, Logon(session));

        groupSpec = fmNewFileSpec("", "", "");
        ASSERT_NE(nullptr, groupSpec);
        // The group is named "home" without a slash. Once the group is closed, its leader has the
        // ll "/home".
        ASSERT_EQ(0, baSetGroupFileSpecName(groupSpec, kVirtualFs, nullptr, "home"));
        fmSetfsID(groupSpec, kFsID);
        // The file space "/home" of this member is also the name of the sub-group that the first
        // test makes for it.
        memberSpec = fmNewFileSpec("/home", "/user", "/file");
        // The request only points at the specs and tables. They belong to the fixture and have to
        // outlive each call that takes req.
        req.memberSpec = memberSpec;
        req.groupSpec = groupSpec;
        req.groupTable = &table;
        req.priorTable = &prior;
        req.mgmtClass = 3;
        req.copyGroup = 1;
        req.fsID = kFsID;
    }
    void TearDown() override {
        // SetUp can end early at a failed assertion, and TearDown still runs then, so either spec
        // may be null here.
        if (groupSpec != nullptr)
            fmDeleteFileSpec(groupSpec);
        if (memberSpec != nullptr)
            fmDeleteFileSpec(memberSpec);
        sesstest::LogonFixture::TearDown();
    }
    // The codes of the verbs the peer received after mark.
    std::vector<uint32_t> codesSince(size_t mark) const {
        std::vector<uint32_t> out;
        // The copy is taken once, so the size and the elements read below belong to the same
        // moment.
        auto all = peer.received();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].code != 0x18) // pings of the session check
                out.push_back(all[i].code);
        return out;
    }
    // Counts pings too, because codesSince uses the number as an index into the unfiltered record.
    size_t mark() const { return peer.received().size(); }
    // A leader under the temporary hl, the state in which an open without a successful close
    // leaves it. Other tests clear the hl to turn it into an active leader.
    PeerGroupObject leftover(const char *ll) {
        PeerGroupObject o;
        o.fsID = kFsID;
        o.objType = GROUP_OBJ_BASE;
        o.hl = GROUP_TEMP_LEADER_HL;
        o.ll = ll;
        o.mgmtClass = 3;
        o.copyGroup = 1;
        o.objInfo = objInfoFor(0);
        o.leader = true;
        return o;
    }

    std::shared_ptr<vudpeer::PeerGroupStore> store;
    Sess_o *session = nullptr;
    fileSpec_t *groupSpec = nullptr;
    fileSpec_t *memberSpec = nullptr;
    // An open enters the new group in table. A differential open also enters those members of the
    // base that are leaders themselves, and they go into prior.
    groupTable_t table, prior;
    backupSpec req{};
};

// The verb codes as codesSince returns them. The tests compare whole sequences, so an added,
// missing or reordered verb makes them fail.
constexpr uint32_t kBackQry = 0x47, kQryGroups = 0x4E, kBeginTxn = 0x12, kBeginTxnEnh = 0xC4,
                   kEndTxn = 0x13, kEndTxnEnh = 0x3C, kGroupHandler = 0x3E00, kBackInsEnh = 0xC6,
                   kObjectDel = 0x9A, kRenameEnh = 0x97, kBackUpd = 0x91;

// The steps build on one another: the id from the open serves the sub-group, the membership checks
// and finally the close.
TEST_F(GroupPeer, OpenRecoversLeftoversThenMembersJoinAndCloseRenames) {
    const uint64_t stale1 = store->add(leftover("/home"));
    const uint64_t stale2 = store->add(leftover("/home"));
    // Set after the leftovers are stored, so the leader made by the open is known to get id 500.
    store->setNextId(500);
    Attrib attrib = leaderAttrib(3);

    // The product catalogue, for the messages on standard error.
    ASSERT_NE(nullptr, newNlsGlobalObject(nullptr, 1));
    nlsReturnInfo_t info;
    // The catalogue has to be open while baOpenGroup runs, since the text of its warnings is
    // checked below.
    ASSERT_EQ(0, nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                        &info, nullptr));
    size_t m = mark();
    testing::internal::CaptureStderr();
    // The result is kept and asserted later. An assertion that returned here would leave standard
    // error captured and the catalogue open for the tests that follow.
    const int openRc =
        baOpenGroup(session, &req, groupSpec, &attrib, GROUP_OBJ_BASE, nullptr, nullptr);
    const std::string errors = testing::internal::GetCapturedStderr();
    nlterm();
    destroyNlsGlobalObject();
    // There is one GlobalRC instance for the process, so anything the open recorded there would
    // otherwise reach later tests.
    GlobalRC::Instance()->clearAllRC();
    ASSERT_EQ(0, openRc);
    // Both leftovers are reported and deleted before the new leader goes in.
    EXPECT_NE(std::string::npos, errors.find("QRM1959W")) << errors;
    // The first and the last place of the message number differ, so the warning was written at
    // least twice.
    EXPECT_NE(errors.find("QRM1959W"), errors.rfind("QRM1959W")) << errors;
    EXPECT_NE(std::string::npos, errors.find("home, id 0-" + std::to_string(stale2))) << errors;
    EXPECT_EQ((std::vector<uint64_t>{stale1, stale2}), store->deleted());
    // Two queries come first. Each leftover is then deleted in a transaction of its own, and the
    // new leader goes in with one enhanced transaction that holds the group verb and the insert.
    EXPECT_EQ((std::vector<uint32_t>{kBeginTxnEnh, kBackQry, kBeginTxnEnh, kBackQry, kBeginTxn,
                                     kObjectDel, kEndTxn, kBeginTxn, kObjectDel, kEndTxn,
                                     kBeginTxnEnh, kGroupHandler, kBackInsEnh, kEndTxnEnh}),
              codesSince(m));
    const uint64_t group = req.groupId;
    ASSERT_EQ(500u, group);
    auto leader = store->find(group);
    ASSERT_TRUE(leader.has_value());
    // The open leaves the leader under the temporary name; only the close gives it the final one.
    EXPECT_EQ(GROUP_TEMP_LEADER_HL, leader->hl);
    EXPECT_TRUE(leader->leader);
    EXPECT_EQ(1, req.processed);
    // The new id is reported in three places: the request, the group's file spec and the table.
    EXPECT_EQ(group, groupSpec->groupId);
    ASSERT_NE(nullptr, table.gtFindItem(group, nullptr));
    EXPECT_STREQ("home", table.gtFindItem(group, nullptr)->groupName);

    // The sub-group of a member's file space is made and assigned at once.
    fileSpec_t *sub = fmNewFileSpec("", "", "");
    ASSERT_EQ(0, baSetGroupFileSpecName(sub, kVirtualFs, nullptr, "/home"));
    fmSetfsID(sub, kFsID);
    m = mark();
    ASSERT_EQ(0, table.gtCheckAddGroup(session, &req, sub, nullptr));
    // The name is not in the table yet, so the server is asked first. The leader of the sub-group
    // is then made in one transaction and assigned to the group in a second.
    EXPECT_EQ((std::vector<uint32_t>{kBeginTxn, kQryGroups, kBeginTxnEnh, kGroupHandler, kBackInsEnh,
                                     kEndTxnEnh, kBeginTxn, kGroupHandler, kEndTxn}),
              codesSince(m));
    // The caller passes sub, but the ids arrive in the member spec of the request: the sub-group's
    // as groupId, the outer group's as groupLeaderId.
    const uint64_t subId = memberSpec->groupId;
    EXPECT_NE(0u, subId);
    EXPECT_EQ(group, memberSpec->groupLeaderId);
    EXPECT_EQ((std::vector<uint64_t>{subId}), store->membersOf(group));
    // A second file of that file space finds its group without the server.
    m = mark();
    // Cleared first, so the value checked below can only come from the second call.
    memberSpec->groupId = 0;
    ASSERT_EQ(0, table.gtCheckAddGroup(session, &req, sub, nullptr));
    EXPECT_TRUE(codesSince(m).empty());
    EXPECT_EQ(subId, memberSpec->groupId);
    fmDeleteFileSpec(sub);

    // Members assigned and one taken out again.
    uint64_t ids[] = {41, 42};
    LinkedList_t *list = new_LinkedList(nullptr, 0);
    // The loop variable has to be a reference. The list stores addresses, and a copy would give it
    // the address of a variable that ends with each round. The list has no destructor function
    // because ids lives on the stack.
    for (uint64_t &id : ids)
        llInsertAtBottom(list, &id);
    EXPECT_EQ(0, baAssignMembersToGroup(session, GROUP_TYPE_PEER, subId, list));
    delete_LinkedList(list);
    EXPECT_EQ(0, baRemoveMemberFromGroup(session, GROUP_TYPE_PEER, subId, 41));
    EXPECT_EQ((std::vector<uint64_t>{42}), store->membersOf(subId));

    // The close checks the leader's id, renames it to its own name and
    // updates its attributes.
    m = mark();
    // The last two arguments are the member attributes and the list file. With both null there are
    // no member files to compare.
    ASSERT_EQ(0, baCloseGroup(session, kFsID, "home", kVirtualFs, 0, GROUP_OBJ_BASE, 3, 1, &attrib,
                              group, nullptr, nullptr));
    std::vector<uint32_t> closeCodes = codesSince(m);
    // Two transactions look the leader up. The rename is then ended before the attribute update
    // begins, so the update works on a leader that already has its final name.
    EXPECT_EQ((std::vector<uint32_t>{kBeginTxn, kBackQry, kBeginTxn, kBackQry, kBeginTxnEnh,
                                     kRenameEnh, kEndTxn, kBeginTxn, kBackUpd, kEndTxn}),
              closeCodes);
    leader = store->find(group);
    ASSERT_TRUE(leader.has_value());
    EXPECT_EQ("", leader->hl);
    EXPECT_EQ("/home", leader->ll);
}

TEST_F(GroupPeer, ALeaderWithAnotherIdStaysAndTheCloseFails) {
    const uint64_t stale = store->add(leftover("/home"));
    // The name fits the stored leader, but the id asked for is one higher. The close must
    // therefore give 990 and leave the object under its temporary hl.
    EXPECT_EQ(990, baCloseGroup(session, kFsID, "home", kVirtualFs, 0, GROUP_OBJ_BASE, 3, 1,
                                nullptr, stale + 1, nullptr, nullptr));
    auto o = store->find(stale);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(GROUP_TEMP_LEADER_HL, o->hl);
}

TEST_F(GroupPeer, DifferentialGroupWithoutABaseReports983WithTheNewId) {
    Attrib attrib = leaderAttrib(3);
    // The leader is made before the missing base is noticed: after 983 the id is in req and the
    // object is in the store.
    EXPECT_EQ(983, baOpenGroup(session, &req, groupSpec, &attrib, GROUP_OBJ_DIFF, nullptr, nullptr));
    EXPECT_NE(0u, req.groupId);
    EXPECT_TRUE(store->find(req.groupId).has_value());
    // The group is not entered in the table after 983, so a caller can get the id only from the
    // request.
    EXPECT_EQ(nullptr, table.gtFindItem(req.groupId, nullptr));

    // With an active leader that has members the differential group opens,
    // and the member that is itself a leader goes to the prior table.
    PeerGroupObject base = leftover("/home");
    // An empty hl marks an active leader, the form a successful close leaves behind.
    base.hl = "";
    const uint64_t baseId = store->add(base);
    PeerGroupObject subLeader = base;
    subLeader.objType = GROUP_OBJ_DIRECTORY;
    subLeader.ll = "/data";
    const uint64_t subLeaderId = store->add(subLeader);
    PeerGroupObject plain = base;
    plain.objType = 1;
    plain.ll = "/file";
    plain.leader = false;
    store->addMember(baseId, subLeaderId);
    store->addMember(baseId, store->add(plain));
    // The request still holds the id of the attempt that ended with 983.
    req.groupId = 0;
    EXPECT_EQ(0, baOpenGroup(session, &req, groupSpec, &attrib, GROUP_OBJ_DIFF, nullptr, nullptr));
    ASSERT_NE(nullptr, prior.gtFindItem(0, "/data"));
    EXPECT_EQ(subLeaderId, prior.gtFindItem(0, "/data")->groupId);
    // The prior entry points back to the base group as its leader, not to the differential group
    // just opened.
    EXPECT_EQ(baseId, prior.gtFindItem(0, "/data")->leaderId);
    EXPECT_EQ(nullptr, prior.gtFindItem(0, "/file"));

    // The members of the base, all or only the leaders among them.
    LinkedList_t *all = new_LinkedList(gtDeleteGroupItemDestructor, 0);
    // The last argument but one selects: 0 lists both members, and 1 in the next query lists only
    // the member that is itself a leader.
    EXPECT_EQ(0, baQueryGroupLeaders(session, "NODEA", "", kFsID, baseId, 0, 0, GROUP_OBJ_ANY, all,
                                     0, 0));
    EXPECT_EQ(2u, llGetNumItems(all));
    delete_LinkedList(all);
    LinkedList_t *leaders = new_LinkedList(gtDeleteGroupItemDestructor, 0);
    EXPECT_EQ(0, baQueryGroupLeaders(session, "NODEA", "", kFsID, baseId, 0, 0, GROUP_OBJ_ANY,
                                     leaders, 1, 0));
    ASSERT_EQ(1u, llGetNumItems(leaders));
    // The member belongs to the list, so m is valid only until the list is deleted below.
    auto *m = static_cast<groupMember_t *>(llGetData(leaders, llGetNextItem(leaders, nullptr)));
    EXPECT_STREQ("/data", m->memberName);
    EXPECT_EQ(subLeaderId, m->objId);
    EXPECT_EQ(baseId, m->groupId);
    delete_LinkedList(leaders);
}

TEST_F(GroupPeer, SystemStateNeedsASystemObject) {
    // Only the name of the file space changes here; the spec is not marked as a system object, and
    // the open refuses it with 987.
    ASSERT_EQ(0, fmSetFileSpace(groupSpec, "system state"));
    EXPECT_EQ(987, baOpenGroup(session, &req, groupSpec, nullptr, GROUP_OBJ_BASE, nullptr, nullptr));
}

// A member list taken at the open, checked again at the close: a file that
// changed in between makes the group inconsistent, and its leader stays
// under the temporary name.
TEST_F(GroupPeer, MemberListCheckedAgainstTheFilesAtTheClose) {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/grouplistXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    // The second name holds a blank, which is why its line in the list file is quoted.
    const std::string a = dir + "/a", b = dir + "/b c", list = dir + "/list";
    std::ofstream(a) << "one";
    std::ofstream(b) << "two";
    // The stream is a temporary that closes at the end of the statement, so the list is fully
    // written before the open reads it.
    std::ofstream(list) << a << "\n\"" << b << "\"\n";

    LinkedList_t *attrs = new_LinkedList(gtDeleteAttrItem, 0);
    Attrib attrib = leaderAttrib(3);
    // With a list file named, the open fills attrs with one item per member file, which the close
    // later takes as its reference.
    ASSERT_EQ(0, baOpenGroup(session, &req, groupSpec, &attrib, GROUP_OBJ_BASE, attrs, list.c_str()));
    EXPECT_EQ(2u, llGetNumItems(attrs));
    // Unchanged files pass the check.
    LinkedList_t *again = new_LinkedList(gtDeleteAttrItem, 0);
    ASSERT_EQ(0, BuildAttribList(list.c_str(), again));
    delete_LinkedList(again);

    // The file grows from 3 to 12 bytes, so the difference does not depend on how finely time
    // stamps are kept.
    std::ofstream(b, std::ios::app) << " and more";
    EXPECT_EQ(990, baCloseGroup(session, kFsID, "home", kVirtualFs, 0, GROUP_OBJ_BASE, 3, 1, nullptr,
                                req.groupId, attrs, list.c_str()));
    auto leader = store->find(req.groupId);
    ASSERT_TRUE(leader.has_value());
    EXPECT_EQ(GROUP_TEMP_LEADER_HL, leader->hl);
    delete_LinkedList(attrs);

    LinkedList_t *missing = new_LinkedList(gtDeleteAttrItem, 0);
    // A list file that does not exist gives 104 and is not taken for an empty list.
    EXPECT_EQ(104, BuildAttribList((dir + "/none").c_str(), missing));
    delete_LinkedList(missing);
    // The files go first because rmdir removes only an empty directory.
    unlink(a.c_str());
    unlink(b.c_str());
    unlink(list.c_str());
    rmdir(dir.c_str());
}

} // namespace

namespace {

// The leader's attribute record: the network header with the dependent
// length recorded, the dependent block, and for a name space that ignores
// case the upper-cased names (hl length in one byte below 0xFF, else 0xFF
// and four bytes; hl; ll).
TEST_F(GroupPeer, LeaderRecordCarriesUpperCasedNamesWhereCaseIsIgnored) {
    Attrib attrib = leaderAttrib(3);
    // "/Mixed/Dir" has 10 bytes, and with the 24 of the temporary name the length is 34. A name of
    // 230 bytes gives 254, the last length that fits one byte. One of 231 gives 255, written as FF
    // and then 00 00 00 FF, and one of 1000 gives 1024, written as FF and then 00 00 04 00, high
    // byte first.
    struct Case {
        std::string hl;
        Bytes lengthBytes;
    } cases[] = {
        // The leader is made under the temporary name: 24 more bytes of hl.
        {"/Mixed/Dir", {34}},
        {"/" + std::string(229, 'h'), {254}},
        // Lengths from 255 on take the long form, never a cut byte.
        {"/" + std::string(230, 'h'), {0xFF, 0x00, 0x00, 0x00, 0xFF}},
        {"/" + std::string(999, 'h'), {0xFF, 0x00, 0x00, 0x04, 0x00}},
    };
    for (const Case &c : cases) {
        fileSpec_t *spec = fmNewFileSpec(kVirtualFs, c.hl.c_str(), "/Leader");
        ASSERT_NE(nullptr, spec);
        fmSetfsID(spec, kFsID);
        fmSetTsaType(spec, 9);
        // This setting makes the record carry the upper-cased names at all.
        fmSetFSCaseSensitivity(spec, 0);
        uint64_t id = 0;
        ASSERT_EQ(0, baCreateGroupLeader(session, spec, &attrib, 0, &id, GROUP_OBJ_BASE));
        auto leader = store->find(id);
        ASSERT_TRUE(leader.has_value());
        const Bytes &info = leader->objInfo;
        // The size is checked before the header bytes are read.
        ASSERT_GE(info.size(), NETATTRIBHDR_LEN + 2u);
        // The length of the dependent block takes two bytes of the header, the high one first.
        const unsigned dep = unsigned(info[3]) << 8 | info[4];
        // The 7 is the length of "/Leader" and the 24 that of the temporary name. For "/Mixed/Dir"
        // one length byte and 10 + 7 + 24 = 41 name bytes follow the dependent block.
        ASSERT_EQ(NETATTRIBHDR_LEN + dep + c.lengthBytes.size() + c.hl.size() + 7 + 24,
                  info.size())
            << c.hl.size();
        const size_t at = NETATTRIBHDR_LEN + dep;
        EXPECT_EQ(c.lengthBytes, Bytes(info.begin() + long(at),
                                       info.begin() + long(at + c.lengthBytes.size())));
        std::string upper = c.hl;
        // toupper is defined only for EOF and the values of an unsigned char, hence the cast.
        for (char &ch : upper)
            ch = char(toupper(static_cast<unsigned char>(ch)));
        // The two names follow each other with no separator or terminator, and the ll runs to the
        // end of the record.
        upper += std::string(GROUP_TEMP_LEADER_HL) + "/LEADER";
        EXPECT_EQ(upper, std::string(info.begin() + long(at + c.lengthBytes.size()), info.end()));
        fmDeleteFileSpec(spec);
    }
}

} // namespace
