// The client file-space table: the build from the mount table against what
// findmnt sees, entries added one file space at a time (real and virtual),
// lookups that match whole names only, the setters and removing the table.
#include "fileio/corr_ctable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "platform/mount_table.h"
#include "platform/threads.h"
#include "testing/isolated_rerun.h"
#include "testing/test_catalogue.h"

namespace {

// The classes the table is built for, and the mount types they keep.
constexpr uint16_t KEPT_CLASSES = MNT_CLASS_LOCAL | MNT_CLASS_NFS | MNT_CLASS_RO_FS;
// This list goes to findmnt, while the table does its own selection by class. The comparison holds
// only as long as both name the same types.
const char KEPT_TYPES[] =
    "ext2,ext3,ext4,vrex,episode,reiserfs,jfs,xfs,vfat,vxfs,stfs,nssvol,nfs,iso9660";

// Exit code of the isolated child that cannot loop-mount.
constexpr int NO_LOOP_MOUNT = 77;

// Deletes the table at the end of the scope, also when an assertion returns early. Spec guards
// declared after it are destroyed first, so a spec that points at an entry goes before the table
// does.
struct TableGuard {
    corrCTable_t *t = new_CorrCTable();
    ~TableGuard() { delete_CorrCTable(t); }
};

struct SpecGuard {
    fileSpec_t *spec;
    // Takes over the spec, so a test must not delete it as well.
    explicit SpecGuard(fileSpec_t *s) : spec(s) {}
    ~SpecGuard() { fmDeleteFileSpec(spec); }
};

// Adds the virtual file space fs to the table; its entry, or null.
_CorrCInfo *addVirtual(corrCTable_t *t, const char *fs) {
    SpecGuard s(fmNewFileSpec(fs, "", ""));
    if (s.spec == nullptr || fmSetVirtualFSName(s.spec, fs) != 0)
        return nullptr;
    corrCID_t cid = nullptr;
    // The id handed back is the address of the entry, which is why the cast gives a usable
    // pointer. The spec is deleted on return, while the entry stays in the table.
    return t->ctCheckAddFileSpace(t, s.spec, &cid) == 0 ? static_cast<_CorrCInfo *>(cid) : nullptr;
}

// Lists the mount points of the kept types, without a heading line. If the command cannot be
// started the list is empty, which the caller treats as a failure.
std::vector<std::string> findmntTargets() {
    std::vector<std::string> out;
    std::string cmd = std::string("findmnt -rno TARGET -t ") + KEPT_TYPES;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        out.push_back(line);
    }
    pclose(f);
    // Both lists are sorted, so the order in which the table or findmnt reports mounts does not
    // matter.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> tableAccessNames(corrCTable_t *t) {
    std::vector<std::string> out;
    for (_CorrCInfo *e = t->ctGetNextItem(t, nullptr, CT_CLASS_ALL); e != nullptr;
         e = t->ctGetNextItem(t, e, CT_CLASS_ALL))
        out.push_back(t->ctGetFilespaceAccess(t, e));
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the table and compares it with findmnt; every entry of a real file
// system is named after its mount point and carries its size.
void expectTableMatchesFindmnt() {
    // GTEST_SKIP returns from this function only; a calling test goes on with its next statement.
    if (system("command -v findmnt >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "findmnt is not installed";
    TableGuard g;
    ASSERT_NE(nullptr, g.t);
    ASSERT_EQ(0, g.t->ctGetTable(g.t, KEPT_CLASSES, nullptr, nullptr, nullptr, 0));
    std::vector<std::string> expected = findmntTargets();
    // Without this check two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, tableAccessNames(g.t));
    EXPECT_EQ(expected.size(), g.t->ctGetNumEntries(g.t));
    for (_CorrCInfo *e = g.t->ctGetNextItem(g.t, nullptr, CT_CLASS_ALL); e != nullptr;
         e = g.t->ctGetNextItem(g.t, e, CT_CLASS_ALL)) {
        SCOPED_TRACE(e->fsAccess);
        EXPECT_STREQ(e->fsAccess, g.t->ctGetFilespaceName(g.t, e));
        // A look-up by the access name must return this very entry, not another whose name merely
        // begins alike.
        EXPECT_EQ(e, g.t->ctFindItem(g.t, nullptr, nullptr, e->fsAccess));
        EXPECT_GT(e->capacity, 0u);
        EXPECT_EQ(0, g.t->ctIsJournaled(g.t, e));
        EXPECT_EQ(e->corrCID, g.t->ctGetcorrCID(g.t, e));
    }
}

class CorrCTable : public ::testing::Test {
  protected:
    // A fatal failure in the helper would otherwise end only the helper, and the test would start
    // without a catalogue.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue()); }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
    }
};

TEST_F(CorrCTable, BuildListsWhatFindmntListsOnThisMachine) {
    expectTableMatchesFindmnt();
}

// In a private mount namespace: ext2 images mounted at D/vol and D/volume
// and a tmpfs at D/other (a type the table does not keep).  The table lists
// the two images, and lookups never take one mount point for the other.
TEST_F(CorrCTable, BuildAndLookupsWithMountsOfOurOwn) {
    // The test runs in two roles. Without the variable it is the parent, which makes a directory
    // and reruns this same test in isolation with the variable set. The rerun finds the variable
    // and does the mounting and checking.
    const char *dir = getenv("VUD_CT_MOUNTS");
    if (dir == nullptr) {
        // mkdtemp replaces the X characters in place, so the array must be writable.
        char templ[] = "/tmp/ctmountsXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        int rc = vudtest::runIsolatedShowing({templ}, {{"VUD_CT_MOUNTS", templ}},
                                             "CorrCTable.BuildAndLookupsWithMountsOfOurOwn");
        // Done before the result is judged, so the paths that skip also try to remove the
        // directory.
        rmdir(templ);
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace";
        if (rc == NO_LOOP_MOUNT)
            GTEST_SKIP() << "cannot loop-mount an ext2 image";
        EXPECT_EQ(0, rc);
        return;
    }
    std::string d = dir;
    // One name is the beginning of the other, so a look-up that compared only a prefix would
    // confuse the two mounts.
    for (const char *name : {"vol", "volume"}) {
        std::string img = d + "/" + name + ".img", mnt = d + "/" + name;
        ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
        std::string cmd = "truncate -s 4M '" + img + "' && mkfs.ext2 -q -F '" + img +
                          "' && mount -o loop '" + img + "' '" + mnt + "'";
        // _exit ends the child at once with 77, so no test result of its own is reported in place
        // of that code.
        if (system(cmd.c_str()) != 0)
            _exit(NO_LOOP_MOUNT); // the parent skips

    }
    std::string other = d + "/other";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    ASSERT_EQ(0, mount("ctother", other.c_str(), "tmpfs", 0, nullptr));

    // Run again inside the namespace, where the table must list the two new images and leave out
    // the tmpfs.
    ASSERT_NO_FATAL_FAILURE(expectTableMatchesFindmnt());
    TableGuard g;
    ASSERT_EQ(0, g.t->ctGetTable(g.t, KEPT_CLASSES, nullptr, nullptr, nullptr, 0));
    // The arguments after the table are the id, the file-space name and the access name. One mount
    // is looked up by access name and the other by file-space name, so both ways are covered.
    _CorrCInfo *vol = g.t->ctFindItem(g.t, nullptr, nullptr, (d + "/vol").c_str());
    _CorrCInfo *volume = g.t->ctFindItem(g.t, nullptr, (d + "/volume").c_str(), nullptr);
    ASSERT_NE(nullptr, vol);
    ASSERT_NE(nullptr, volume);
    EXPECT_NE(vol, volume);
    EXPECT_STREQ("EXT2", vol->fsType);
    // "/vo" is shorter than both names and "/volume/f" is longer; neither a partial name nor a
    // path below the mount point may match.
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, nullptr, (d + "/vo").c_str()));
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, nullptr, (d + "/volume/f").c_str()));
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, nullptr, other.c_str()));

    // Adding a file space that is already there gives its entry back.
    uint32_t before = g.t->ctGetNumEntries(g.t);
    SpecGuard s(fmNewFileSpec((d + "/volume").c_str(), "", ""));
    corrCID_t cid = nullptr;
    ASSERT_EQ(0, g.t->ctCheckAddFileSpace(g.t, s.spec, &cid));
    EXPECT_EQ(volume->corrCID, cid);
    EXPECT_EQ(before, g.t->ctGetNumEntries(g.t));
}

TEST_F(CorrCTable, AddRealFileSpaceLinksTheFileSpec) {
    TableGuard g;
    SpecGuard s(fmNewFileSpec("/", "", ""));
    corrCID_t cid = nullptr;
    ASSERT_EQ(0, g.t->ctCheckAddFileSpace(g.t, s.spec, &cid));
    _CorrCInfo *e = g.t->ctFindItem(g.t, cid, nullptr, nullptr);
    ASSERT_NE(nullptr, e);
    // Adding also fills in the spec: it points at the entry and takes over its case rule.
    EXPECT_EQ(e, s.spec->corrEntry);
    EXPECT_EQ(e->bIsFSCaseSensitive, s.spec->bIsFSCaseSensitive);
    EXPECT_STREQ("/", e->fsName);
    EXPECT_STREQ("/", e->fsAccess);
    EXPECT_EQ('/', e->fsDelimiter);
    EXPECT_GT(e->capacity, 0u);
    EXPECT_EQ(1, e->bLabelled);
    EXPECT_STREQ("/", e->volumeLabel);

    // A file space that cannot be examined: 124, nothing added, cid kept.
    SpecGuard missing(fmNewFileSpec("/no/such/file/space", "", ""));
    // The variable holds its own address, a value that can be recognised afterwards, so the checks
    // show that a failed call leaves the id alone.
    corrCID_t untouched = &untouched;
    EXPECT_EQ(RC_CT_FS_NOT_EXAMINED, g.t->ctCheckAddFileSpace(g.t, missing.spec, &untouched));
    EXPECT_EQ(&untouched, untouched);
    EXPECT_EQ(nullptr, missing.spec->corrEntry);
    // The one entry is still that of "/".
    EXPECT_EQ(1u, g.t->ctGetNumEntries(g.t));
}

// Virtual file spaces are added without a file-system call.
TEST_F(CorrCTable, VirtualFileSpaces) {
    // The system-object flag gives type SYSTEM and no drive letter. The type value 67108864 gives
    // VSS, but the same value with bit 1 added falls back to ZIMVFS, so the whole number is
    // compared and not a single bit.
    struct Case {
        const char *fs;
        int32_t systemObject;
        uint32_t systemObjectType;
        const char *type;
        uint16_t typeCode;
        const char *name; // null: named after the file space
        char drive;
    } cases[] = {
        {"/proj/vfs", 0, 0, "ZIMVFS", 48, nullptr, 'z'},
        {"SYSTEM STATE", 1, 0, "SYSTEM", 48, "UNLABELLED-VOLUME", 0},
        {"SNAP", 0, 67108864, "VSS", 56, "UNLABELLED-VOLUME", 'z'},
        {"OTHER", 0, 67108864 | 1, "ZIMVFS", 48, nullptr, 'z'},
    };
    TableGuard g;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fs);
        SpecGuard s(fmNewFileSpec(c.fs, "", ""));
        ASSERT_EQ(0, fmSetVirtualFSName(s.spec, c.fs));
        // The flags have to be set before the add, because the entry takes its type, name and
        // drive from the spec at that moment.
        s.spec->bIsSystemObject = c.systemObject;
        s.spec->systemObjectType = c.systemObjectType;
        corrCID_t cid = nullptr;
        ASSERT_EQ(0, g.t->ctCheckAddFileSpace(g.t, s.spec, &cid));
        _CorrCInfo *e = static_cast<_CorrCInfo *>(cid);
        EXPECT_STREQ(c.type, g.t->ctGetFilespaceType(g.t, e));
        EXPECT_EQ(c.typeCode, e->fsTypeCode);
        EXPECT_STREQ(c.name ? c.name : c.fs, g.t->ctGetFilespaceName(g.t, e));
        EXPECT_STREQ(c.fs, g.t->ctGetFilespaceAccess(g.t, e));
        EXPECT_EQ(0u, e->capacity);
        EXPECT_EQ(1024u, e->blockSize);
        // Filled with ones so that the zeros checked below must have been written, including the
        // zero in place of a drive letter.
        char drive[3] = {1, 1, 1};
        g.t->ctGetDriveLetter(g.t, e, drive);
        EXPECT_EQ(c.drive, drive[0]);
        EXPECT_EQ(':', drive[1]);
        EXPECT_EQ('\0', drive[2]);
        EXPECT_EQ(e, s.spec->corrEntry);
    }
    EXPECT_EQ(4u, g.t->ctGetNumEntries(g.t));
}

// Several threads add the same file space at once: one entry.
TEST_F(CorrCTable, ConcurrentAddsOfOneFileSpaceMakeOneEntry) {
    psSetThreadMode(1); // mutexes are real only in threaded programs
    TableGuard g;
    std::vector<corrCID_t> cids(8, nullptr);
    // Starts at -1, so a thread that never stored its result would not pass for a success.
    std::vector<int> rcs(8, -1);
    std::vector<std::thread> threads;
    // The threads make their specs first and then wait on this flag, so the adds begin as close
    // together as possible.
    std::atomic<bool> go{false};
    for (size_t i = 0; i < cids.size(); ++i)
        threads.emplace_back([&, i] {
            fileSpec_t *spec = fmNewFileSpec("/shared/vfs", "", "");
            fmSetVirtualFSName(spec, "/shared/vfs");
            while (!go.load())
                std::this_thread::yield();
            // Each thread writes only its own slots, and the vectors keep their size, so the
            // results need no lock. The index is captured by value because the loop changes it.
            rcs[i] = g.t->ctCheckAddFileSpace(g.t, spec, &cids[i]);
            fmDeleteFileSpec(spec);
        });
    go.store(true);
    for (std::thread &t : threads)
        t.join();
    // Thread mode goes off only after the threads have been joined, while no one can still hold or
    // want a mutex.
    psSetThreadMode(0);
    EXPECT_EQ(1u, g.t->ctGetNumEntries(g.t));
    for (size_t i = 0; i < cids.size(); ++i) {
        EXPECT_EQ(0, rcs[i]);
        // Equal ids show that the threads which came later were given the entry of the first.
        EXPECT_EQ(cids[0], cids[i]);
    }
}

TEST_F(CorrCTable, FindItemCasesAndClasses) {
    TableGuard g;
    _CorrCInfo *e = addVirtual(g.t, "/Data/Vfs");
    ASSERT_NE(nullptr, e);

    EXPECT_EQ(e, g.t->ctFindItem(g.t, nullptr, "/Data/Vfs", nullptr));
    // With no id, name or access name nothing matches, even though the table has an entry.
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, nullptr, nullptr));
    // Names shorter and longer than the stored one are both refused.
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, "/Data/Vf", nullptr));
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, "/Data/Vfs/x", nullptr));
    // The case of a name counts only where the file system keeps it.
    e->bIsFSCaseSensitive = 1;
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, "/data/vfs", nullptr));
    e->bIsFSCaseSensitive = 0;
    EXPECT_EQ(e, g.t->ctFindItem(g.t, nullptr, "/data/vfs", nullptr));
    EXPECT_EQ(e, g.t->ctFindItem(g.t, nullptr, nullptr, "/DATA/VFS"));

    // A local entry is in class 1 only.
    EXPECT_EQ(e, g.t->ctGetNextItem(g.t, nullptr, CT_CLASS_LOCAL));
    EXPECT_EQ(nullptr, g.t->ctGetNextItem(g.t, nullptr, CT_CLASS_REMOTE | CT_CLASS_REMOVABLE));
    // Stepping on from the only entry ends the walk, whatever the class.
    EXPECT_EQ(nullptr, g.t->ctGetNextItem(g.t, e, CT_CLASS_ALL));
}

TEST_F(CorrCTable, SettersCopyAndClear) {
    TableGuard g;
    corrCTable_t *t = g.t;
    _CorrCInfo *e = addVirtual(t, "/v");
    ASSERT_NE(nullptr, e);

    struct Field {
        // The table keeps its operations as function pointers, so these are pointers to data
        // members. The expression t->*f.set picks the function out of the table, and the table is
        // then passed again as its first argument.
        int (*corrCTable_t::*set)(corrCTable_t *, _CorrCInfo *, const char *);
        char *(*corrCTable_t::*get)(corrCTable_t *, _CorrCInfo *);
    } fields[] = {
        {&corrCTable_t::ctSetRemoteServer, &corrCTable_t::ctGetRemoteServer},
        {&corrCTable_t::ctSetRemoteVolume, &corrCTable_t::ctGetRemoteVolume},
        {&corrCTable_t::ctSetRemoteExportPath, &corrCTable_t::ctGetRemoteExportPath},
        {&corrCTable_t::ctSetRemoteMntOptions, &corrCTable_t::ctGetRemoteMntOptions},
        {&corrCTable_t::ctSetMacHfsFsName, &corrCTable_t::ctGetMacHfsFsName},
    };
    for (const Field &f : fields) {
        char value[] = "value";
        ASSERT_EQ(0, (t->*f.set)(t, e, value));
        value[0] = 'X'; // the table keeps a copy
        EXPECT_STREQ("value", (t->*f.get)(t, e));
        // An empty string clears the field just as null does, and the getter then returns null,
        // not an empty string.
        EXPECT_EQ(0, (t->*f.set)(t, e, ""));
        EXPECT_EQ(nullptr, (t->*f.get)(t, e));
        // Filled once more so that the null below has a value to clear.
        EXPECT_EQ(0, (t->*f.set)(t, e, "again"));
        EXPECT_EQ(0, (t->*f.set)(t, e, nullptr));
        EXPECT_EQ(nullptr, (t->*f.get)(t, e));
    }
    t->ctSetBIsMacHfsFS(t, e, 1);
    t->ctSetMacHfsFsName(t, e, nullptr);
    // The flag was set to 1 just before, so clearing the name must have cleared it too.
    EXPECT_EQ(0, t->ctGetBIsMacHfsFS(t, e));

    EXPECT_EQ(0, t->ctSetAltName(t, e, "alt"));
    EXPECT_STREQ("alt", t->ctGetAltName(t, e));
    EXPECT_EQ(0, t->ctSetAltName(t, e, nullptr));
    EXPECT_EQ(nullptr, t->ctGetAltName(t, e));
    EXPECT_EQ(102, t->ctSetAltName(t, nullptr, "alt"));

    // The snapshot fields and a null entry.
    EXPECT_EQ(102, t->ctSetIsSnapActive(t, nullptr, 1));
    EXPECT_EQ(102, t->ctSetSnapHandle(t, nullptr, 7));
    EXPECT_EQ(0, t->ctGetIsSnapActive(t, nullptr));
    EXPECT_EQ(0u, t->ctGetSnapHandle(t, nullptr));
    EXPECT_EQ(nullptr, t->ctGetAltName(t, nullptr));
    EXPECT_EQ(0, t->ctSetSnapHandle(t, e, 7));
    EXPECT_EQ(7u, t->ctGetSnapHandle(t, e));

    EXPECT_EQ(0, t->ctSetAssociatedFsID(t, e, 42));
    EXPECT_EQ(42u, t->ctGetAssociatedFsID(t, e));
    EXPECT_EQ(0, t->ctSetPsDiskMapRC(t, e, 906));
    EXPECT_EQ(906, t->ctGetPsDiskMapRC(t, e));
}

// After ctRemTable the table has no entries and no pool: a copy is refused.
TEST_F(CorrCTable, RemovedTableHoldsNothing) {
    TableGuard g;
    ASSERT_NE(nullptr, addVirtual(g.t, "/v"));
    // The entries go here while the table object stays and is still deleted by the guard. A
    // pointer to the entry for "/v" would be invalid from now on.
    ASSERT_EQ(0, g.t->ctRemTable(g.t));
    EXPECT_EQ(0u, g.t->ctGetNumEntries(g.t));
    EXPECT_EQ(nullptr, g.t->ctGetNextItem(g.t, nullptr, CT_CLASS_ALL));
    EXPECT_EQ(nullptr, g.t->ctFindItem(g.t, nullptr, "/v", nullptr));
    SpecGuard again(fmNewFileSpec("/w", "", ""));
    fmSetVirtualFSName(again.spec, "/w");
    corrCID_t cid = nullptr;
    EXPECT_EQ(102, g.t->ctCheckAddFileSpace(g.t, again.spec, &cid));
}

} // namespace
