// The snapshot volume list of a request: entries found by name without
// regard to case, freed with their strings, and the volume node an entry
// gives the plug-in.
#include "snapshot/snap_volumes.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "taskstatus/snap_volume_list.h"

namespace {

// Follows a snapshot volume entry through its life: created by name, kept in a list that frees it,
// found by a search without regard to case, and turned into the volume node for the plug-in. The
// entry owns its strings, so the tests give it StrDup copies and not literals. A node is released
// separately with freeSnapList, and the entry stays usable for the next one.
TEST(SnapVolumes, ListFindAndRelease) {
    LinkedList_t *list = new_LinkedList(baSnapVolEntryDestructor, 0);
    ASSERT_NE(nullptr, list);
    for (const char *name : {"/fs1", "vol1", "/Home"}) {
        snapVolEntry_t *e = baNewSnapVolEntry(name);
        ASSERT_NE(nullptr, e);
        e->snapName = StrDup("snap");
        e->nodeText = StrDup("t");
        ASSERT_NE(nullptr, list->InsertAtBottom(list, e));
    }
    llNode_t *found = list->FindItem(list, const_cast<char *>("/home"), snapVolSearchOnFsName);
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ("/Home", static_cast<snapVolEntry_t *>(found->data)->volName);
    // The whole name has to match: "/fs" is only the beginning of "/fs1".
    EXPECT_EQ(nullptr, list->FindItem(list, const_cast<char *>("/fs"), snapVolSearchOnFsName));
    // The comparison also gives an order, that of the entry's name relative to the one sought: "b"
    // against "c" is dsLess. The probe borrows literals and never enters the list, whose
    // destructor would free them.
    snapVolEntry_t probe{};
    probe.volName = const_cast<char *>("b");
    EXPECT_EQ(dsEqual, snapVolSearchOnFsName(&probe, const_cast<char *>("B")));
    EXPECT_EQ(dsLess, snapVolSearchOnFsName(&probe, const_cast<char *>("c")));
    EXPECT_EQ(dsGreater, snapVolSearchOnFsName(&probe, const_cast<char *>("a")));
    delete_LinkedList(list);
    EXPECT_EQ(0, baDeleteSnapVolEntry(nullptr));
}

TEST(SnapVolumes, TheVolumeNodeOfAnEntry) {
    snapVolEntry_t *e = baNewSnapVolEntry("vol1");
    e->nodeText = StrDup("info");
    // Both providers give the same node for a short name; they differ only in the code for an
    // oversized one, 109 for 5 and 119 for 3.
    for (uint8_t provider : {uint8_t(5), uint8_t(3)}) {
        zimSnapVolumeList_t node{};
        ASSERT_EQ(0, BaPrepareSnapshotVolumeInfo(&node, e, provider));
        EXPECT_STREQ("vol1", node.srcVolume);
        EXPECT_EQ(nullptr, node.vmpName);
        EXPECT_EQ(1, node.kind);
        EXPECT_STREQ("info", node.volumeInfo);
        freeSnapList(&node, 0);
    }
    zimSnapVolumeList_t node{};
    EXPECT_EQ(109, BaPrepareSnapshotVolumeInfo(nullptr, e, 5));
    EXPECT_EQ(109, BaPrepareSnapshotVolumeInfo(&node, nullptr, 5));
    baDeleteSnapVolEntry(e);
    // A name longer than the node's source buffer is refused.
    snapVolEntry_t *big = baNewSnapVolEntry(std::string(1300, 'v').c_str());
    EXPECT_EQ(109, BaPrepareSnapshotVolumeInfo(&node, big, 5));
    EXPECT_EQ(119, BaPrepareSnapshotVolumeInfo(&node, big, 3));
    // A refused entry leaves the node without a source name, so there is nothing to release here.
    EXPECT_EQ(nullptr, node.srcVolume);
    baDeleteSnapVolEntry(big);
}

} // namespace
