// The system-object request list: one plain request however often it is
// met, one volume-shadow request per file space in any letter case, the
// names that never become requests, group leader look-up, the reboot
// message, and the release of every request's pool with the list.
#include <gtest/gtest.h>

#include <cstring>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "restore/sys_objects.h"

namespace {

struct ListFixture {
    RestorePrivObject_t *obj = new_RestoreObj(nullptr, RP_TYPE_BACKUP, nullptr, nullptr);
    fileSpec_t *spec = fmNewFileSpec("/sys", "/state", "/obj");
    ZolSystemObjectList list;
    ~ListFixture() {
        fmDeleteFileSpec(spec);
        delete_RestoreObj(obj);
    }
};

TEST(SysObjects, PlainSystemObjectIsKeptOnce) {
    ListFixture f;
    Attrib a;
    memset(&a, 0, sizeof a);
    EXPECT_EQ(0, f.list.addSystemObject(f.obj, "unused", f.spec, &a, 0x100000002ULL));
    EXPECT_EQ(0, f.list.addSystemObject(f.obj, "unused", f.spec, &a, 0x300000004ULL));
    ASSERT_EQ(1u, f.list.count());
    RestoreSpec_t *r = f.list.requestAt(0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(SYSOBJ_MASK_PLAIN, r->objType);
    EXPECT_EQ(1, r->sysObjFlag);
    ASSERT_NE(nullptr, r->srcSpec);
    EXPECT_STREQ("/state", r->srcSpec->hl);
    ASSERT_NE(nullptr, r->singleAttrib);

    RestoreSpec_t *found = nullptr;
    EXPECT_EQ(0, f.list.getGroupInfo(0x100000002ULL, &found));
    EXPECT_EQ(r, found);
    // The duplicate's group id was not kept, and an unknown one is not there.
    EXPECT_EQ(-1, f.list.getGroupInfo(0x300000004ULL, &found));
    EXPECT_EQ(-1, f.list.getGroupInfo(0, &found));
}

TEST(SysObjects, VolumeShadowRequestsPerFileSpace) {
    const struct {
        const char *fs, *hl;
        uint32_t countAfter;
    } steps[] = {
        {"VSSFS", "/Writer/Comp", 1},
        {"vssfs", "/Writer/Other/", 1},   // same file space in another case
        {"OTHERFS", "/BACKUP_STATE/x", 1}, // never a request
        {"OTHERFS", "/BACKUP_STATE/", 1},  // trailing delimiter removed before the test
        {"OTHERFS", "\\VSS_METADATA", 1},
        {"OTHERFS", "/Writer/Comp", 2},
    };
    ListFixture f;
    Attrib a;
    memset(&a, 0, sizeof a);
    a.insDate.year[0] = 2026 >> 8;
    a.insDate.year[1] = 2026 & 0xFF;
    a.insDate.month = 12;
    a.insDate.day = 17;
    a.insDate.hour = 9;
    a.insDate.minute = 8;
    a.insDate.second = 7;
    uint64_t id = 10;
    for (auto s : steps) {
        EXPECT_EQ(0, f.list.addVssObject(f.obj, s.fs, s.hl, "/ll", &a, f.spec, ++id)) << s.hl;
        EXPECT_EQ(s.countAfter, f.list.count()) << s.fs << s.hl;
    }
    RestoreSpec_t *first = f.list.requestAt(0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(SYSOBJ_MASK_VSS, first->objType);
    EXPECT_STREQ("VSSFS", first->fsName);
    EXPECT_NE(nullptr, first->vssComponentList);
    RestoreSpec_t *r = nullptr;
    EXPECT_EQ(0, f.list.getGroupInfo(11, &r)); // the first call's group id
    EXPECT_EQ(first, r);
    EXPECT_EQ(-1, f.list.getGroupInfo(12, &r));
    // No writer component is registered on this platform.
    EXPECT_EQ(nullptr, f.list.findVssCompForObject("vssfs", 11));
    EXPECT_EQ(0, f.list.startVssRequest(f.obj, first, "VssFs"));
}

TEST(SysObjects, ComponentLookupTakesTheLastMatchingRequest) {
    ListFixture f;
    ASSERT_EQ(0, f.list.addVssObject(f.obj, "FSA", "/w/c", "/l", nullptr, f.spec, 1));
    RestoreSpec_t *r = f.list.requestAt(0);
    ASSERT_NE(nullptr, r);
    VssComponent_t c1{const_cast<char *>("one"), 77}, c2{const_cast<char *>("two"), 77};
    llInsertAtBottom(r->vssComponentList, &c1);
    llInsertAtBottom(r->vssComponentList, &c2);
    EXPECT_EQ(&c2, f.list.findVssCompForObject("fsa", 77));
    EXPECT_EQ(nullptr, f.list.findVssCompForObject("fsa", 78));
    EXPECT_EQ(nullptr, f.list.findVssCompForObject("FSB", 77));
    llDeleteAllItems(r->vssComponentList); // the items are the test's
}

TEST(SysObjects, RebootMessageFromTheCollectedRequests) {
    {
        ListFixture f;
        EXPECT_EQ(0, f.list.postProcess(f.obj));
        EXPECT_EQ(0, rmGetRebootMsg(f.obj)); // nothing collected
    }
    {
        ListFixture f;
        ASSERT_EQ(0, f.list.addVssObject(f.obj, "FSA", "/w/c", "/l", nullptr, f.spec, 1));
        EXPECT_EQ(0, f.list.postProcess(f.obj));
        EXPECT_EQ(0, rmGetRebootMsg(f.obj)); // component flags without 0x08
        f.list.requestAt(0)->componentFlags = 0x08;
        EXPECT_EQ(0, f.list.postProcess(f.obj));
        EXPECT_EQ(956, rmGetRebootMsg(f.obj));
    }
    {
        ListFixture f;
        ASSERT_EQ(0, f.list.addSystemObject(f.obj, "", f.spec, nullptr, 5));
        EXPECT_EQ(0, f.list.postProcess(f.obj));
        EXPECT_EQ(956, rmGetRebootMsg(f.obj));
    }
}

TEST(SysObjects, TestFlagKeepsPlainSystemObjectsOut) {
    ListFixture f;
    TEST_SYSTEMOBJECT.set = 1;
    int rc = f.list.addSystemObject(f.obj, "", f.spec, nullptr, 5);
    TEST_SYSTEMOBJECT.set = 0;
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, f.list.count());
    EXPECT_EQ(12, ZolSystemObjectList::getObjectType(1));
    EXPECT_EQ(11, ZolSystemObjectList::getObjectType(0));
}

} // namespace
