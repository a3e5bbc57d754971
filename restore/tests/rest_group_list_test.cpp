// The members of a backup group added to the restore list from the test
// peer's group store: the leader found by its names, the objects of each
// member group added under that group's file space, and a name whose object
// is not a group leader.
#include "restore/tests/group_peer_fixture.h"

#include "restore/rest_ops.h"
#include "restore/rest_setup.h"
#include "fileio/vol_spec.h"
#include "platform/file_subsystem.h"

#include <cctype>
#include <climits>
#include <vector>

namespace {

using GroupList = grouptest::GroupPeer;
using vudpeer::Bytes;
constexpr uint32_t kBackQryGroups = 0x4E;

TEST_F(GroupList, MembersOfEachMemberGroupJoinTheListUnderItsFileSpace) {
    const uint64_t leader = object("/groups", "/nightly", true);
    const uint64_t home = object("/groups", "/home", true);
    const uint64_t data = object("/groups", "/data", true);
    const uint64_t plain = object("/loose", "/note", false);
    store->addMember(leader, home);
    store->addMember(leader, data);
    store->addMember(leader, plain);
    for (const char *ll : {"/a", "/b"})
        store->addMember(home, object("/user", ll, false));
    store->addMember(data, object("/db", "/c", false));

    ASSERT_EQ(0, rpBuildGroupList(restObj, spec));
    EXPECT_EQ((std::set<std::string>{"/home/user/a", "/home/user/b", "/data/db/c"}), listed());
}

// A local path restores only the member groups on its file system (the
// file-space names compared without regard to case) and asks the server
// for the objects below it.
TEST_F(GroupList, LocalPathSkipsMemberGroupsOfOtherFileSpaces) {
    char fs[PATH_MAX + 1] = {}, rest[PATH_MAX + 1] = {};
    volSpec_t *vol = fmNewVolSpec("");
    ASSERT_NE(nullptr, vol);
    psParseLocalFS("/proc/self", fs, rest, vol, 0, nullptr, 0);
    fmDeleteVolSpec(vol);
    if (std::string(fs) != "/proc")
        GTEST_SKIP() << "/proc is no file system of its own here";
    const uint64_t leader = object("/groups", "/nightly", true);
    const uint64_t onPath = object("/groups", "/PROC", true);
    const uint64_t elsewhere = object("/groups", "/home", true);
    store->addMember(leader, onPath);
    store->addMember(leader, elsewhere);
    store->addMember(onPath, object("/self", "/status", false));
    store->addMember(elsewhere, object("/user", "/a", false));
    spec->groupLocalPath = "/proc/self";

    ASSERT_EQ(0, rpBuildGroupList(restObj, spec));
    EXPECT_EQ((std::set<std::string>{"/PROC/self/status"}), listed());
    // The leader's members, then one member-group query, which names the
    // path below the file system.
    std::vector<Bytes> queries;
    for (const auto &r : peer.received())
        if (r.code == kBackQryGroups)
            queries.push_back(r.bytes);
    ASSERT_EQ(2u, queries.size());
    std::string verb(queries[1].begin(), queries[1].end());
    for (char &ch : verb)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(std::string::npos, verb.find("/SELF/"));
}

TEST_F(GroupList, NameWhoseObjectIsNotALeaderGivesNothingToRestore) {
    const uint64_t notLeader = object("/groups", "/nightly", false);
    store->addMember(notLeader, object("/user", "/a", false));

    EXPECT_EQ(2, rpBuildGroupList(restObj, spec));
    EXPECT_EQ(0u, restObj->listSize);
}

TEST_F(GroupList, NoObjectOfThatNameGivesNothingToRestore) {
    EXPECT_EQ(2, rpBuildGroupList(restObj, spec));
}

TEST_F(GroupList, PickedLeaderIdIsUsedWithoutQueryingTheName) {
    // The names match no object: only the id chosen in the pick dialog
    // can lead to the group.
    const uint64_t leader = object("/other", "/set", true);
    const uint64_t home = object("/groups", "/home", true);
    store->addMember(leader, home);
    store->addMember(home, object("/user", "/a", false));
    uint64_t picked = leader;
    rpSpecialRequest_t special{};
    special.queryObjId = &picked;
    spec->special = &special;
    spec->keepDirTimes = 1;

    ASSERT_EQ(0, rpBuildGroupList(restObj, spec));
    spec->special = nullptr;
    EXPECT_EQ((std::set<std::string>{"/home/user/a"}), listed());
}

} // namespace
