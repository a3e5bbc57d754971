// Pointing a request at the snapshots of its volumes: before the start, a
// volume whose snapshot is not started, a volume without a snapshot, the
// alias the file specification reads through, the marks on the file
// space's table entry and the file-list object mapped through them.
#include "snapshot/snap_take.h"

#include <gtest/gtest.h>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/txn_spec.h"
#include "fileio/corr_ctable.h"
#include "fileio/file_spec.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/session_object.h"
#include "snapshot/snap_volumes.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"

using namespace snaptest;

namespace {

const char *kFs = "/opt/velmar"; // a mount point of its own in the child

struct Access {
    ZolBackupController c;
    ZolPISnapshot snap;
    clientOptions *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    Sess_o *s = new_SessionObject(opts, 0);
    corrCTable_t *t = new_CorrCTable();
    backupPrivObject_t priv{};
    backupSpec request{};
    Access() {
        c.snapMutex = pkCreateMutex();
        c.snapState = 1;
        JyxcgLinkedList found(ZolPISnapshot::cleanUpPluginInfo);
        EXPECT_EQ(0, snap.queryForPIType(PI_TYPE_SNAPSHOT, nullptr, &found));
        EXPECT_EQ(0, snap.setPIType(static_cast<pluginInfo *>(found.GetData(found.GetItemAt(0))),
                                    nullptr, nullptr));
        for (const char *fs : {kFs, "/"}) {
            fileSpec_t *spec = fmNewFileSpec(fs, "/", "*");
            corrCID_t cid = nullptr;
            EXPECT_EQ(0, t->ctCheckAddFileSpace(t, spec, &cid));
            fmDeleteFileSpec(spec);
        }
        priv.session = s;
        priv.snapshot = &snap;
        request = newRequest(kFs);
        request.volumeList = new_LinkedList(baSnapVolEntryDestructor, 0);
        request.volumeList->InsertAtBottom(request.volumeList, baNewSnapVolEntry(kFs));
    }
    ~Access() {
        snap.shutdownSnapshot(0, 1, 0);
        release(request);
        delete_CorrCTable(t);
        delete_SessionObject(s);
        delete opts;
    }
    backupSpec newRequest(const char *fs) {
        backupSpec r{};
        r.fileSpec = fmNewFileSpec(fs, "/d", "/*");
        r.clientTable = t;
        r.controller = &c;
        r.snapshotKind = 4;
        return r;
    }
    static void release(backupSpec &r) {
        baFreeRequestVolumeList(&r);
        fmDeleteFileSpec(r.fileSpec);
    }
    void addVolume(const char *name) {
        zimSnapVolumeList_t v{};
        v.srcVolume = const_cast<char *>(name);
        zimSnapshotOptions_t o{};
        unsigned handle = 0;
        ASSERT_EQ(0, snap.initializeSnapshot(&v, &o, &handle));
    }
    _CorrCInfo *entry(const char *fs) { return t->ctFindItem(t, nullptr, fs, nullptr); }
};

TEST(SnapshotAccess, TheRequestReadsThroughItsVolumesSnapshot) {
    RUN_WITH_SNAPSHOT_PLUGIN();
    Access k;
    ASSERT_NE(nullptr, k.entry(kFs));
    k.addVolume(kFs);
    // Not started yet.
    EXPECT_EQ(115, BaAccessSnapshot(&k.priv, &k.request, 0));
    EXPECT_EQ(109, BaAccessSnapshot(&k.priv, nullptr, 0));

    // The plug-in names the snapshot's virtual volume and start names.
    {
        std::lock_guard<std::mutex> lock(plugin()->mutex);
        plugin()->hook = [](const std::string &entry, uint8_t *in, uint8_t *, void *) {
            if (entry != "start")
                return SNAPPI_DEFAULT;
            auto *r =
                static_cast<zimSnapshotData_t *>(reinterpret_cast<snapPluginCall *>(in)->data);
            snprintf(r->virtualVolume, sizeof r->virtualVolume, "/snaps/s1");
            snprintf(r->name1, sizeof r->name1, "first");
            return 0;
        };
    }
    ASSERT_EQ(0, baHandleSnapshotStart(&k.c, &k.snap, &k.request));
    auto *control = static_cast<snapControl *>(k.snap.getListItem(0));
    ASSERT_EQ(0, BaAccessSnapshot(&k.priv, &k.request, 0));
    fileSpec_t *spec = k.request.fileSpec;
    EXPECT_STREQ("/snaps/s1", spec->fs);
    EXPECT_STREQ(kFs, spec->actualVolName);
    EXPECT_EQ(1, spec->bUseVolAlias);
    EXPECT_EQ(control->snapHandle, spec->snapHandle);
    auto *ve = static_cast<snapVolEntry_t *>(k.request.volumeList->GetData(
        k.request.volumeList, k.request.volumeList->GetItemAt(k.request.volumeList, 0)));
    EXPECT_STREQ("/snaps/s1", ve->snapVolName);
    EXPECT_STREQ("first", ve->snapName);
    _CorrCInfo *e = k.entry(kFs);
    EXPECT_EQ(1, k.t->ctGetIsSnapActive(k.t, e));
    EXPECT_EQ(control->snapHandle, k.t->ctGetSnapHandle(k.t, e));
    EXPECT_STREQ("/snaps/s1", k.t->ctGetAltName(k.t, e));
    // Pointing it again keeps one alias (not the alias of the alias).
    ASSERT_EQ(0, BaAccessSnapshot(&k.priv, &k.request, 0));
    EXPECT_STREQ("/snaps/s1", spec->fs);
    EXPECT_STREQ(kFs, spec->actualVolName);

    // An object of a file list in that file space reads through the same
    // snapshot; one in a file space without a snapshot is left alone, one
    // in a file space the table does not know is refused.
    backupSpec listed = k.newRequest(kFs);
    EXPECT_EQ(0, baMapFileToSnapshot(&k.priv, &listed, &k.snap));
    EXPECT_STREQ("/snaps/s1", listed.fileSpec->fs);
    EXPECT_EQ(control->snapHandle, listed.fileSpec->snapHandle);
    Access::release(listed);
    backupSpec plain = k.newRequest("/");
    EXPECT_EQ(0, baMapFileToSnapshot(&k.priv, &plain, &k.snap));
    EXPECT_STREQ("/", plain.fileSpec->fs);
    EXPECT_EQ(0, plain.fileSpec->bUseVolAlias);
    Access::release(plain);
    backupSpec unknown = k.newRequest("/no/such/fs");
    EXPECT_EQ(115, baMapFileToSnapshot(&k.priv, &unknown, &k.snap));
    Access::release(unknown);

    // The file space "/" has no snapshot in the driver's list (115), nor
    // does a volume the table does not know (115); once one is made after
    // the start, it is not started (650).  None of them points the request
    // anywhere.
    auto access = [&](const char *volume) {
        backupSpec r = k.newRequest("/");
        r.volumeList = new_LinkedList(baSnapVolEntryDestructor, 0);
        r.volumeList->InsertAtBottom(r.volumeList, baNewSnapVolEntry(volume));
        int rc = BaAccessSnapshot(&k.priv, &r, 0);
        EXPECT_EQ(0, r.fileSpec->bUseVolAlias) << volume;
        Access::release(r);
        return rc;
    };
    EXPECT_EQ(115, access("/"));
    EXPECT_EQ(115, access("/no/such/fs"));
    k.addVolume("/");
    EXPECT_EQ(650, access("/"));
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

} // namespace
