// Block streams through DMAPI invisible I/O (the DMAPI layer in-process):
// a file read for migration, made a stub, and written back whole and in
// part; a stub made from a stream's attributes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "testing/dmapi_hooks/dmemu.h"
#include "fileio/file_attrib.h"
#include "fileio/fio_handle.h"
#include "fileio/sdb_stream.h"
#include "fileio/tests/stream_fixture.h"
#include "hsm/common/external_object_id.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"

using namespace streamtest;

namespace {

class StreamDmapi : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        dir = makeTempDir("dmfs");
        store = makeTempDir("dmstore");
        ASSERT_FALSE(dir.empty() || store.empty());
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        // The process's session, made directly: a daemon session would need
        // the node's instance number, which this machine has none of.
        dm_sessid_t sid = DM_NO_SESSION;
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("vud client"), &sid));
        dmiSetSid(sid);
        ASSERT_NE(0u, dmiGetSid());
        // 100 KiB of text with a hole of 16 KiB in the middle.
        original = std::string(40960, '\0');
        for (size_t i = 0; i < original.size(); ++i)
            original[i] = (char)('a' + i % 26);
        original += std::string(16384, '\0');
        original += std::string(45056, 'z');
        int fd = open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(40960, pwrite(fd, original.data(), 40960, 0));
        ASSERT_EQ(45056, pwrite(fd, original.data() + 57344, 45056, 57344));
        close(fd);
        ASSERT_EQ(0, setxattr((dir + "/f").c_str(), "user.kept", "1", 1, 0));
        struct timespec ts[2] = {{1300000000, 0}, {1300000500, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/f").c_str(), ts, 0));
    }
    void TearDown() override {
        if (dir.empty())
            return;
        dmemu_reset();
        dmiSetSid(0);
        run("rm -rf '" + dir + "' '" + store + "'");
    }
    // Makes path a stub: managed regions over the whole file, data punched.
    void makeStub(const std::string &path) {
        void *hp = nullptr;
        size_t hl = 0;
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(path.c_str()), &hp, &hl));
        dm_region_t region{};
        region.rg_offset = 0;
        region.rg_size = 0;
        region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
        dm_boolean_t exact = 0;
        ASSERT_EQ(0, dm_set_region(dmiGetSid(), hp, hl, DM_NO_TOKEN, 1, &region, &exact));
        ASSERT_EQ(0, dm_punch_hole(dmiGetSid(), hp, hl, DM_NO_TOKEN, 0, 0));
        dm_handle_free(hp, hl);
        ASSERT_EQ(std::string(original.size(), '\0'), readFile(path));
    }
    std::string dir, store, original;
};

TEST_F(StreamDmapi, MigratedReadAndRecalledWriteGoThroughInvisibleIo) {
    Spec s(dir, "/f");
    Attrib a{};
    ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
    EXPECT_TRUE(a.flagsA & 0x04) << "the file is sparse";
    dmemu_clear_calls();
    ReadResult migrated = readStream(s, &a, 128, 65536);
    ASSERT_EQ(0, migrated.rc);
    EXPECT_GT(dmemu_calls("read_invis"), 0u);
    ReadResult plain = readStream(s, &a, 1, 65536);
    EXPECT_TRUE(plain.stream == migrated.stream);

    makeStub(dir + "/f");
    ASSERT_EQ(0, removexattr((dir + "/f").c_str(), "user.kept"));
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/f").c_str(), nullptr, 0)); // the stub's times are now
    dmemu_clear_calls();
    ASSERT_EQ(0, writeStream(s, &a, 256, migrated.stream, 4096));
    EXPECT_GT(dmemu_calls("write_invis"), 0u);
    EXPECT_TRUE(readFile(dir + "/f") == original);
    // The recall consumed the extended-attribute block without applying it.
    char v[8];
    EXPECT_EQ(-1, getxattr((dir + "/f").c_str(), "user.kept", v, sizeof v));
    // The hole stayed a hole: nothing was written there.
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &st));
    EXPECT_LT((uint64_t)st.st_blocks * 512, original.size());

    ASSERT_EQ(0, FIOChgUtime(s, &a));
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &st));
    EXPECT_EQ(1300000000, st.st_atime);
    EXPECT_EQ(1300000500, st.st_mtime);
}

TEST_F(StreamDmapi, PartialRecallWritesRawDataAtItsOffset) {
    makeStub(dir + "/f");
    Spec s(dir, "/f");
    dmiRecallContext_t ctx{};
    ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>((dir + "/f").c_str()), &ctx.hanp, &ctx.hlen));
    ctx.token = DM_NO_TOKEN;
    ctx.offset = 32768;
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, nullptr, 256, &ctx, &h));
    fioPrepareForPFR(h, 8192);
    EXPECT_EQ(0, feed(h, original.substr(32768, 8192), 3));
    // Bytes beyond the partial recall's length are refused.
    unsigned used = 0;
    EXPECT_EQ(150, fioWrite(h, "x", 1, &used));
    EXPECT_EQ(0, fioClose(h));
    dm_handle_free(ctx.hanp, ctx.hlen);
    std::string now = readFile(dir + "/f");
    ASSERT_EQ(original.size(), now.size());
    EXPECT_TRUE(now.substr(32768, 8192) == original.substr(32768, 8192));
    EXPECT_EQ(std::string(32768, '\0'), now.substr(0, 32768));
    EXPECT_EQ(std::string(original.size() - 40960, '\0'), now.substr(40960));
}

TEST_F(StreamDmapi, StubFromTheStreamsAttributesThenRecalled) {
    Spec src(dir, "/f");
    Attrib a{};
    ASSERT_EQ(0, fioGetAttrib(src, &a, 0));
    for (unsigned i = 0; i < sizeof(a.dep.objId); ++i)
        a.dep.objId[i] = (unsigned char)(i + 1);
    ReadResult stream = readStream(src, &a, 1, 65536);
    ASSERT_EQ(0, stream.rc);

    // The restore of a migrated object as a stub: an empty file with the
    // object's attributes, which the caller then makes a stub.
    Spec s(dir, "/stub");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 2, nullptr, &h));
    Attrib out{};
    s_midExtObjId id{};
    ASSERT_EQ(0, fioPrepStub(h, &out, &id));
    EXPECT_EQ(0, memcmp(a.dep.objId, id.bytes, sizeof id.bytes));
    EXPECT_EQ(a.objSize, out.objSize);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/stub").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(1300000500, st.st_mtime);
    EXPECT_EQ((mode_t)(S_IFREG | 0640), st.st_mode);
    ASSERT_EQ(0, truncate((dir + "/stub").c_str(), (off_t)a.objSize));
    makeStub(dir + "/stub");

    // Recalled through invisible writes; the times are the stream's.
    ASSERT_EQ(0, writeStream(s, &a, 256, stream.stream, 1000));
    EXPECT_TRUE(readFile(dir + "/stub") == original);
    ASSERT_EQ(0, FIOChgUtime(s, &a));
    ASSERT_EQ(0, stat((dir + "/stub").c_str(), &st));
    EXPECT_EQ(1300000000, st.st_atime);
    EXPECT_EQ(1300000500, st.st_mtime);
}

} // namespace
