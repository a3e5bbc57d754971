// The members of a backup group added to the restore list from the test
// peer's group store: the leader found by its names, the objects of each
// member group added under that group's file space, and a name whose object
// is not a group leader.
#include "restore/tests/group_peer_fixture.h"

#include "restore/rest_ops.h"
#include "restore/rest_setup.h"

namespace {

using GroupList = grouptest::GroupPeer;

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
