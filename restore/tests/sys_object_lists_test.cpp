// System-object restore lists built from the groups of a volume-shadow
// backup on the test peer: the members of a group and of its subgroups,
// the XML metadata group skipped, and the XML group found by its name.
#include "restore/tests/group_peer_fixture.h"

#include "foundation/linked_list.h"
#include "restore/sys_object_lists.h"

namespace {

class SysObjectLists : public grouptest::GroupPeer {
protected:
    void SetUp() override {
        GroupPeer::SetUp();
        groups = new_LinkedList(vssFreeGroupRecord, 0);
        ASSERT_NE(nullptr, groups);
        spec->fsName = const_cast<char *>("/grpfs");
    }
    void TearDown() override {
        if (groups != nullptr)
            delete_LinkedList(groups);
        spec->fsName = nullptr;
        GroupPeer::TearDown();
    }
    VssGroupRecord *record(uint64_t groupId, int index = 0) {
        VssGroupRecord *g = vssNewGroupRecord();
        g->groupIds[index] = groupId;
        groups->InsertAtBottom(groups, g);
        return g;
    }
    LinkedList_t *groups = nullptr;
    VssRequestState state{};
};

TEST_F(SysObjectLists, GroupMembersAndSubgroupMembersJoinTheList) {
    // A component group with one file, two subgroups with their own files,
    // and the XML metadata group, whose files are not members of the
    // component.
    const uint64_t top = object("/sysstate", "/comp", true);
    const uint64_t subA = object("/sysstate", "/subA", true);
    const uint64_t subB = object("/sysstate", "/subB", true);
    const uint64_t xml = object("\\VSS_METADATA", "/xml", true);
    store->addMember(top, object("/etc", "/top.cfg", false));
    store->addMember(top, subA);
    store->addMember(top, subB);
    store->addMember(top, xml);
    store->addMember(subA, object("/var/a", "/one", false));
    store->addMember(subB, object("/var/b", "/two", false));
    store->addMember(xml, object("/meta", "/writer.xml", false));
    record(top);

    ASSERT_EQ(0, rpBuildVssFileList(restObj, spec, &state, groups));
    // The leaders themselves are objects of the group query too.
    std::set<std::string> names = listed();
    for (const char *want : {"/grpfs/etc/top.cfg", "/grpfs/var/a/one", "/grpfs/var/b/two"})
        EXPECT_EQ(1u, names.count(want)) << want;
    EXPECT_EQ(0u, names.count("/grpfs/meta/writer.xml"));
}

TEST_F(SysObjectLists, EmptyGroupListGivesNothingToRestore) {
    EXPECT_EQ(2, rpBuildVssFileList(restObj, spec, &state, groups));
    EXPECT_EQ(2, rpBuildVssFileList(restObj, spec, &state, nullptr));
    EXPECT_EQ(2, rpBuildVssComponentFileList(restObj, spec, &state, groups));
}

TEST_F(SysObjectLists, XmlFilesComeFromTheMetadataSubgroup) {
    const uint64_t top = object("/sysstate", "/comp", true);
    const uint64_t xml = object("\\VSS_METADATA", "/xml", true);
    store->addMember(top, object("/etc", "/top.cfg", false));
    store->addMember(top, xml);
    store->addMember(xml, object("/meta", "/writer.xml", false));
    record(top);
    state.groupList = groups;

    ASSERT_EQ(0, rpBuildVssXmlFileList(restObj, spec, &state));
    EXPECT_EQ(xml, state.xmlGroupId);
    EXPECT_EQ((std::set<std::string>{"/grpfs/meta/writer.xml"}), listed());
}

TEST_F(SysObjectLists, NoMetadataSubgroupGivesNothingToRestore) {
    const uint64_t top = object("/sysstate", "/comp", true);
    store->addMember(top, object("/etc", "/top.cfg", false));
    record(top);
    state.groupList = groups;
    EXPECT_EQ(2, rpBuildVssXmlFileList(restObj, spec, &state));
}

} // namespace
