// The selective recall walk through the real kernel (recall_kernel_fixture.h):
// a stub recalled whole through the restore list, one byte range of a stub
// in partial mode recalled through the partial-file-recall library, a
// resident file matched but not added, the refusals of a partial recall,
// and recursive walks that meet a symbolic-link loop and a bind mount of a
// directory below itself; operands of one directory walked with the
// listing kept from one to the next.  The trigger read (read1Byte) on
// plain files.
#include "hsm/migration/tests/recall_kernel_fixture.h"

#include <filesystem>
#include <functional>
#include <sys/mount.h>

#include "fileio/partial_recall_loader.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/migration/dir_scan.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/selective_recall.h"
#include "hsm/migration/stub_restore.h"
#include "messages/trace.h"
#include "restore/rest_driver.h"

namespace {

using namespace recallkernel;
namespace fs = std::filesystem;

const char kInner[] = "VUD_SELRECALL_KERNEL_INNER";

class SelectiveRecallKernel : public RecallKernelPeer {
protected:
    const char *innerVariable() const override { return kInner; }
    const char *suiteName() const override { return "SelectiveRecallKernel"; }

    void TearDown() override {
        if (!base.empty()) {
            HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
            cb->recallOffset = 0;
            cb->recallSize = 0;
            if (PfrLib::pInstance != nullptr)
                PfrLib::pInstance->unloadPfrPlugin();
            PfrLib::die();
            pfrSetLibraryPathForTesting(nullptr);
        }
        RecallKernelPeer::TearDown();
    }

    // One operand's walk as the command runs it: restore object of the
    // selective-recall kind, restore specification of the operand, the
    // walk, and for a whole recall the restore run.
    struct Walk {
        int rc = -99;
        int added = 0;
        int matched = 0;
        uint32_t processed = 0;
        int run = -99;
    };
    Walk walk(const std::string &hl, const std::string &ll, bool recursive, bool runIt = true,
              DirScanListing *listing = nullptr) {
        Walk w;
        mountedFSTable mounted;
        clcRecallCallBackData_t status{};
        RestorePrivObject_t *ro =
            new_RestoreObj(session, RP_TYPE_SEL_RECALL, RecallNotifyFunc, &status);
        EXPECT_NE(nullptr, ro);
        if (ro == nullptr)
            return w;
        ZolRestoreGlobalData g;
        g.replaceMode = 4;
        g.overwriteMode = 2;
        g.mountWaitMode = 1;
        rmSetRestGlobalData(ro, &g);
        RestoreSpec_t *rs = new_RestoreSpec(-1);
        fileSpec_t *src = fmNewFileSpec(mnt.c_str(), hl.c_str(), ll.c_str());
        fileSpec_t *dst = fmFileSpecDup(src);
        EXPECT_EQ(0, rs->initDefaultSpec(rs, session, src, dst, 0, 1));
        optionsP->subdir = recursive ? 1 : 0;
        hsmInitRestSpec(rs, RP_TYPE_SEL_RECALL);
        cgInitRecallStatus(&status);
        Sess_o *s = session;
        w.rc = HsmDoRecall(s, &mounted, ro, rs, &w.added, &w.matched, &w.processed, listing);
        if (runIt && w.rc == 0 && w.added && HSMGlobalCB::GetHsmCB()->recallSize == 0)
            w.run = rpDoIt(ro, rs);
        optionsP->subdir = 0;
        rmDestroyRestSpec(rs);
        delete_RestoreSpec(rs);
        rmSetRestGlobalData(ro, nullptr);
        delete_RestoreObj(ro);
        fmDeleteFileSpec(src);
        fmDeleteFileSpec(dst);
        return w;
    }
    // The partial-file-recall library of the build, from a directory only
    // root may write (the loader refuses it otherwise).
    void loadLibrary() {
        const std::string dir = base + "/lib";
        fs::create_directories(dir);
        chmod(dir.c_str(), 0755);
        chmod(base.c_str(), 0755);
        fs::copy_file(vudtest::buildPath("/emulation/quendor/libQuendor.so"), dir + "/libQuendor.so",
                      fs::copy_options::overwrite_existing);
        chmod((dir + "/libQuendor.so").c_str(), 0755);
        pfrSetLibraryPathForTesting((dir + "/libQuendor.so").c_str());
        PfrLib::die();
        ASSERT_NE(nullptr, PfrLib::instance()->HsmSendPartialR) << "the library is loaded";
    }
};

// A stub named by the operand comes back whole through the restore list:
// the trigger read of the restore raises the event, the handler recalls it.
TEST_F(SelectiveRecallKernel, AStubIsRecalledWhole) {
    if (runOuter("AStubIsRecalledWhole"))
        return;
    const std::string path = mnt + "/whole";
    const std::string original = pattern(300000, 'w');
    putFile(path, original);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x10));
    watch(path);

    Walk w = walk("", "/whole", false);
    EXPECT_EQ(0, w.rc);
    EXPECT_EQ(1, w.added);
    EXPECT_EQ(1, w.matched);
    EXPECT_EQ(0, w.run);
    EXPECT_GE(eventsHandled(), 1);
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path));
    EXPECT_TRUE(vudtest::kernelReadFile(path) == original) << "the stub holds other bytes";
}

// With a partial range only that range comes back: it reads without a new
// event, and the file keeps read-managed regions before and after it.
TEST_F(SelectiveRecallKernel, APartialRangeIsRecalledAlone) {
    if (runOuter("APartialRangeIsRecalledAlone"))
        return;
    TEST_PFRMINREGSIZE.set = 1;
    TEST_PFRMINREGSIZE.number = 65536;
    const size_t mib = 1 << 20;
    const std::string path = mnt + "/parts";
    const std::string original = pattern(3 * mib, 'p');
    putFile(path, original);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x20, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    watch(path);
    ASSERT_NO_FATAL_FAILURE(loadLibrary());
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    cb->recallOffset = int64_t(mib);
    cb->recallSize = 200000;

    Walk w = walk("", "/parts", false);
    EXPECT_EQ(0, w.rc);
    EXPECT_EQ(1, w.added);
    const int events = eventsHandled();
    EXPECT_GE(events, 1);
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path)) << "the rest is still on the server";
    std::vector<dm_region_t> r = regions(path);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(0, r[0].rg_offset);
    EXPECT_NE(0u, r[0].rg_flags & DM_REGION_READ) << "the head still raises events";
    bool rangeResident = false;
    for (const dm_region_t &g : r)
        if (g.rg_offset <= (dm_off_t)mib && (g.rg_flags & DM_REGION_READ) == 0 &&
            g.rg_offset + (dm_off_t)g.rg_size >= (dm_off_t)(mib + 200000))
            rangeResident = true;
    EXPECT_TRUE(rangeResident);
    std::string got(200000, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(200000, pread(fd, &got[0], got.size(), off_t(mib)));
    close(fd);
    EXPECT_TRUE(got == original.substr(mib, 200000));
    EXPECT_EQ(events, eventsHandled()) << "the range is resident: no event";
    TEST_PFRMINREGSIZE.set = 0;
}

// A resident file matches but is not added (the command shows 9101); a
// partial range with recursion, with the pattern "/*" or for a file whose
// record is not in partial mode is refused.
TEST_F(SelectiveRecallKernel, ResidentFilesAndRefusedPartialRecalls) {
    if (runOuter("ResidentFilesAndRefusedPartialRecalls"))
        return;
    putFile(mnt + "/plain", "resident data");
    const std::string stub = mnt + "/normal";
    putFile(stub, pattern(100000, 'n'));
    ASSERT_NO_FATAL_FAILURE(migrate(stub, 0x30));
    watch(stub);

    Walk w = walk("", "/plain", false);
    EXPECT_EQ(0, w.rc);
    EXPECT_EQ(0, w.added);
    EXPECT_EQ(1, w.matched);
    w = walk("", "/nothing*", false);
    EXPECT_EQ(0, w.rc);
    EXPECT_EQ(0, w.matched);

    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    cb->recallOffset = 0;
    cb->recallSize = 10;
    struct Case {
        const char *what;
        const char *ll;
        bool recursive;
    } cases[] = {{"recursive", "/normal", true}, {"all files", "/*", false},
                 {"record not in partial mode", "/normal", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        w = walk("", c.ll, c.recursive, false);
        EXPECT_EQ(-1, w.rc);
        EXPECT_EQ(0, w.added);
    }
    cb->recallSize = 0;
    EXPECT_EQ(DMI_MIG_MIGRATED, state(stub)) << "nothing was recalled";
    EXPECT_EQ(0, eventsHandled());
}

// A recursive walk ends on a tree with a symbolic link to its own top and
// a bind mount of a directory below itself; each stub is added once and
// comes back, the hidden directory is left alone.
TEST_F(SelectiveRecallKernel, RecursiveWalksEndOnLoops) {
    if (runOuter("RecursiveWalksEndOnLoops"))
        return;
    fs::create_directories(mnt + "/top/sub");
    fs::create_directories(mnt + "/top/.Tarnwell");
    const std::string a = mnt + "/top/a", b = mnt + "/top/sub/b", hidden = mnt + "/top/.Tarnwell/h";
    const std::string da = pattern(50000, 'a'), db = pattern(70000, 'b');
    putFile(a, da);
    putFile(b, db);
    putFile(hidden, pattern(20000, 'h'));
    ASSERT_NO_FATAL_FAILURE(migrate(a, 0x40));
    ASSERT_NO_FATAL_FAILURE(migrate(b, 0x50));
    ASSERT_NO_FATAL_FAILURE(migrate(hidden, 0x60));
    watch(a);
    watch(b);
    watch(hidden);
    ASSERT_EQ(0, symlink("..", (mnt + "/top/sub/up").c_str()));
    fs::create_directories(mnt + "/top/sub/again");
    ASSERT_EQ(0, mount((mnt + "/top").c_str(), (mnt + "/top/sub/again").c_str(), nullptr, MS_BIND,
                       nullptr))
        << strerror(errno);

    Walk w = walk("/top", "/*", true);
    umount2((mnt + "/top/sub/again").c_str(), MNT_DETACH);
    EXPECT_EQ(0, w.rc);
    EXPECT_EQ(1, w.added);
    EXPECT_EQ(0, w.run);
    EXPECT_LT(w.processed, 20u) << "every directory walked once";
    EXPECT_TRUE(vudtest::kernelReadFile(a) == da);
    EXPECT_TRUE(vudtest::kernelReadFile(b) == db);
    EXPECT_EQ(DMI_MIG_MIGRATED, state(hidden)) << "the hidden directory is not walked";
}

// Operands that each name one file of a directory, as a file list gives
// them, walked with the listing the command keeps from one operand to the
// next: each finds and adds what a walk of its own does, also when the
// directory changed between the operands.  An operand read alone counts
// fewer entries than its own walk (the symbolic link is not read); one
// that lists the directory (a name not in the listing, a pattern,
// recursion, HSMMULTISERVER) counts as many.
TEST_F(SelectiveRecallKernel, OperandsOfOneDirectoryFindWhatEachFindsOnItsOwn) {
    if (runOuter("OperandsOfOneDirectoryFindWhatEachFindsOnItsOwn"))
        return;
    fs::create_directories(mnt + "/d");
    uint8_t seed = 0x70;
    auto stub = [&](const std::string &name) {
        putFile(mnt + name, pattern(40000, (char)('a' + seed % 26)));
        ASSERT_NO_FATAL_FAILURE(migrate(mnt + name, seed++));
        watch(mnt + name);
    };
    for (const char *name : {"/big", "/gone", "/now-a-dir", "/other.txt", "/d/big"})
        ASSERT_NO_FATAL_FAILURE(stub(name));
    putFile(mnt + "/resident", "resident data");
    ASSERT_EQ(0, symlink("big", (mnt + "/link").c_str()));
    struct Step {
        const char *what;
        std::function<void()> change; // before the operand
        std::string ll;
        bool alone; // the named file read without the directory
        int added, matched;
        bool recursive = false, multiServer = false;
    };
    const std::vector<Step> steps = {
        {"the first lists the directory", nullptr, "/big", false, 1, 1},
        {"resident", nullptr, "/resident", true, 0, 1},
        {"a stub again", nullptr, "/big", true, 1, 1},
        {"made since the listing", [&] { stub("/new"); }, "/new", false, 1, 1},
        {"removed since the listing", [&] { ASSERT_EQ(0, unlink((mnt + "/gone").c_str())); },
         "/gone", true, 0, 0},
        {"a directory now",
         [&] {
             ASSERT_EQ(0, unlink((mnt + "/now-a-dir").c_str()));
             ASSERT_EQ(0, mkdir((mnt + "/now-a-dir").c_str(), 0755));
         },
         "/now-a-dir", true, 0, 0},
        {"never there", nullptr, "/missing", false, 0, 0},
        {"a pattern", nullptr, "/other.t?t", false, 1, 1},
        {"recursive", nullptr, "/big", false, 1, 1, true},
        {"HSMMULTISERVER", nullptr, "/big", false, 1, 1, false, true},
        {"after the pattern's listing", nullptr, "/other.txt", true, 1, 1},
    };
    DirScanListing listing;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change) {
            ASSERT_NO_FATAL_FAILURE(step.change());
        }
        optionsP->hsmmultiserver = step.multiServer ? 1 : 0;
        Walk with = walk("", step.ll, step.recursive, false, &listing);
        Walk alone = walk("", step.ll, step.recursive, false);
        optionsP->hsmmultiserver = 0;
        EXPECT_EQ(alone.rc, with.rc);
        EXPECT_EQ(0, with.rc);
        EXPECT_EQ(alone.added, with.added);
        EXPECT_EQ(step.added, with.added);
        EXPECT_EQ(alone.matched, with.matched);
        EXPECT_EQ(step.matched, with.matched);
        if (step.alone)
            EXPECT_LT(with.processed, alone.processed);
        else
            EXPECT_EQ(alone.processed, with.processed);
    }
    // The file read alone is the one the restore brings back.
    Walk w = walk("", "/big", false, true, &listing);
    EXPECT_EQ(1, w.added);
    EXPECT_EQ(0, w.run);
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(mnt + "/big"));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(mnt + "/d/big"));
}

// The trigger read reads as the caller the byte at the offset itself: the
// last byte of a file is a range of its own; past the end, a missing file
// and a symbolic link give -1.
TEST(ReadOneByte, TheByteAtTheOffset) {
    char d[] = "/tmp/read1byte-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(d));
    const std::string dir = d, file = dir + "/f", link = dir + "/l";
    putFile(file, "0123456789");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    struct Case {
        std::string path;
        int64_t offset;
        int rc;
    } cases[] = {{file, 0, 0},  {file, 9, 0},  {file, 10, -1}, {file, -1, -1},
                 {dir + "/none", 0, -1}, {link, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.offset));
        EXPECT_EQ(c.rc, read1Byte(c.path.c_str(), c.offset, 1));
    }
    EXPECT_EQ(-1, read1Byte(nullptr, 0, 1));
    std::filesystem::remove_all(dir);
}

} // namespace
