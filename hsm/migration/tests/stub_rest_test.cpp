// Restore as stub through the real kernel (recall_kernel_fixture.h): the
// stub made in place of a file reads back the migrated object's bytes when
// it is recalled; a link planted at the name is replaced, never followed;
// a size of 0 and a file off the managed file systems fail and leave
// nothing behind.
#include "hsm/migration/tests/recall_kernel_fixture.h"

#include <filesystem>

#include "hsm/migration/stub_restore.h"

namespace {

using namespace recallkernel;
namespace fs = std::filesystem;

const char kInner[] = "VUD_STUBREST_KERNEL_INNER";

struct UpdateCall {
    uint32_t fsId;
    std::string fsName, fileName;
    uint8_t firstIdByte;
};
std::vector<UpdateCall> g_updates;
int recordUpdate(Sess_o *, Attrib *, const s_midExtObjId *id, uint32_t fsId, const char *fsName,
                 const char *fileName) {
    g_updates.push_back({fsId, fsName, fileName, id->bytes[0]});
    return 0;
}

class StubRestKernel : public RecallKernelPeer {
protected:
    const char *innerVariable() const override { return kInner; }
    const char *suiteName() const override { return "StubRestKernel"; }
    void SetUp() override {
        RecallKernelPeer::SetUp();
        g_updates.clear();
        moStubRestSetServerUpdate(recordUpdate);
    }
    void TearDown() override {
        moStubRestSetServerUpdate(nullptr);
        RecallKernelPeer::TearDown();
    }
    // The backed-up attributes of a file with content, taken from a copy
    // outside the file system, and its object stored on the peer.
    Attrib backedUp(const std::string &rel, const std::string &content, const s_midExtObjId &id) {
        const std::string path = mnt + rel;
        putFile(path, content, 0640);
        struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
        utimensat(AT_FDCWD, path.c_str(), t, 0);
        chown(path.c_str(), 1234, 2345);
        Spec s(mnt, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0));
        storeObject(path, id);
        return a;
    }
};

// The stub takes the file's name, size, owner, mode and times, is a stub
// of the object, and its bytes come back when it is read.
TEST_F(StubRestKernel, ARestoredStubReadsBackItsBytes) {
    if (runOuter("ARestoredStubReadsBackItsBytes"))
        return;
    const s_midExtObjId id = objectId(0x70);
    const std::string original = pattern(250000, 's');
    Attrib a = backedUp("/r", original, id);
    const std::string path = mnt + "/r";
    // What the restore found there before: a file of other bytes.
    putFile(path, "something else");
    watch(path);

    ASSERT_EQ(0, moStubRestPossible(mnt.c_str()));
    EXPECT_EQ(0, moStubRest(session, 1, mnt.c_str(), "/r", &a, &id, 0));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(off_t(original.size()), st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(2345u, st.st_gid);
    EXPECT_EQ(1700000000, st.st_mtime);
    EXPECT_EQ(uint32_t(st.st_ino), a.dep.inode) << "the stub's inode goes back";
    EXPECT_LT(st.st_blocks * 512, off_t(original.size())) << "no data blocks";
    ASSERT_EQ(1u, g_updates.size()) << "the server's record is brought up to date";
    EXPECT_EQ(1u, g_updates[0].fsId);
    EXPECT_EQ("/r", g_updates[0].fileName);
    EXPECT_EQ(0x70, g_updates[0].firstIdByte);

    EXPECT_TRUE(vudtest::kernelReadFile(path) == original) << "the stub reads other bytes";
    EXPECT_GE(eventsHandled(), 1);
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path));

    // Restored once more, with another mode, through the migrate-out's own
    // update of the server's record, which the peer accepts.
    moStubRestSetServerUpdate(nullptr);
    a.dep.mode = (a.dep.mode & ~07777u) | 0600;
    EXPECT_EQ(0, moStubRest(session, 1, mnt.c_str(), "/r", &a, &id, 0));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(vudtest::kernelReadFile(path) == original);
}

// A symbolic link at the name is removed, not followed: its target keeps
// its bytes and the stub is a file of its own.  quiet makes the stub
// without a server update and marks the attributes migrated.
TEST_F(StubRestKernel, ALinkAtTheNameIsNotFollowed) {
    if (runOuter("ALinkAtTheNameIsNotFollowed"))
        return;
    const s_midExtObjId id = objectId(0x80);
    Attrib a = backedUp("/q", pattern(50000, 'q'), id);
    const std::string path = mnt + "/q", target = base + "/target";
    putFile(target, "the target's bytes");
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));

    EXPECT_EQ(0, moStubRest(session, 1, mnt.c_str(), "/q", &a, &id, 1));
    EXPECT_EQ("the target's bytes", vudtest::kernelReadFile(target));
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    EXPECT_TRUE(g_updates.empty()) << "quiet: no server update";
    EXPECT_EQ(2, (a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT);
}

// Failures leave nothing behind: a size of 0 (165) before anything is
// touched, a file off the managed file systems (810) with the file it made
// removed; a directory or a link given as the object is left alone (0).
TEST_F(StubRestKernel, FailuresLeaveNothingBehind) {
    if (runOuter("FailuresLeaveNothingBehind"))
        return;
    const s_midExtObjId id = objectId(0x90);
    Attrib a = backedUp("/z", pattern(1000, 'z'), id);
    const std::string kept = mnt + "/z";
    putFile(kept, "kept");
    a.objSize = 0;
    EXPECT_EQ(165, moStubRest(session, 1, mnt.c_str(), "/z", &a, &id, 0));
    EXPECT_EQ("kept", vudtest::kernelReadFile(kept)) << "the file there is untouched";
    EXPECT_EQ(0, unlink(kept.c_str()));
    EXPECT_EQ(165, moStubRest(session, 1, mnt.c_str(), "/z", &a, &id, 0));
    EXPECT_FALSE(fs::exists(kept)) << "no empty file is left";

    const std::string outside = base + "/plain";
    fs::create_directories(outside);
    a.objSize = 1000;
    EXPECT_EQ(810, moStubRest(session, 1, outside.c_str(), "/x", &a, &id, 0));
    EXPECT_FALSE(fs::exists(outside + "/x")) << "the file made for the stub is removed";

    Attrib dir = a;
    dir.attrFlags = ATTRIB_KIND_DIR;
    EXPECT_EQ(0, moStubRest(session, 1, mnt.c_str(), "/d", &dir, &id, 0));
    EXPECT_FALSE(fs::exists(mnt + "/d"));
    EXPECT_TRUE(g_updates.empty());
}

} // namespace
