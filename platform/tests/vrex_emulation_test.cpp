// The emulated cluster file system library (libvrex.so of the build tree),
// loaded the way the client loads it, on real files.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>

#include "emulation/vrex/vrex.h"
#include "platform/tests/xattr_test_support.h"
#include "testing/setid_child.h"

using xattrtest::listAttributes;

namespace {

const std::string kVrexLibrary = vudtest::buildPath("/emulation/vrex/libvrex.so");

std::string buffer(const std::string &content, uint32_t length = 0,
                   uint32_t magic = VREX_ATTRS_MAGIC) {
    if (length == 0)
        length = (uint32_t)content.size() + VREX_ATTRS_HEADER_LEN;
    std::string b;
    for (uint32_t v : {magic, length})
        for (int i = 0; i < 4; ++i)
            b += (char)(v >> (8 * i));
    return b + content;
}

class VrexEmulationTest : public xattrtest::XattrTest {
protected:
    void SetUp() override {
        xattrtest::XattrTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        lib = dlopen(kVrexLibrary.c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
        get = reinterpret_cast<decltype(get)>(dlsym(lib, "vrex_fgetattrs"));
        put = reinterpret_cast<decltype(put)>(dlsym(lib, "vrex_fputattrswithpathname"));
        ASSERT_NE(get, nullptr);
        ASSERT_NE(put, nullptr);
        writeFile(path("f"), "");
        fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0)
            close(fd);
        if (lib != nullptr)
            dlclose(lib);
        xattrtest::XattrTest::TearDown();
    }

    // put's result and errno (0 on success).
    int putErrno(int flags, std::string b) {
        return put(fd, flags, b.empty() ? nullptr : b.data(), path("f").c_str()) == 0 ? 0 : errno;
    }

    void *lib = nullptr;
    int (*get)(int, int, void *, int, int *) = nullptr;
    int (*put)(int, int, void *, const char *) = nullptr;
    int fd = -1;
};

TEST_F(VrexEmulationTest, BufferIsKeptAndReadBack) {
    int size = 99;
    EXPECT_EQ(get(fd, 0, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, EINVAL); // no buffer yet

    std::string b = buffer("acl and more");
    ASSERT_EQ(putErrno(0, b), 0);
    EXPECT_EQ(listAttributes(path("f")),
              (std::map<std::string, std::string>{{"trusted.vrex.attrs", b}}));

    EXPECT_EQ(get(fd, 0, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(size, (int)b.size());
    char small[4];
    EXPECT_EQ(get(fd, 0, small, sizeof(small), &size), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::string out(b.size(), '\0');
    ASSERT_EQ(get(fd, 0, out.data(), (int)out.size(), &size), 0);
    EXPECT_EQ(out, b);

    for (int flags : {VREX_PUTATTRS_COMMIT_IMMUTABILITY, VREX_PUTATTRS_DEFER_IMMUTABILITY})
        EXPECT_EQ(putErrno(flags, buffer("again")), 0);
    EXPECT_EQ(listAttributes(path("f"))["trusted.vrex.attrs"], buffer("again"));

    EXPECT_EQ(putErrno(0, ""), 0); // a null buffer removes it
    EXPECT_TRUE(listAttributes(path("f")).empty());
    EXPECT_EQ(putErrno(0, ""), 0);
}

TEST_F(VrexEmulationTest, MalformedBuffersAndUnknownFlagsAreRefused) {
    struct Case {
        const char *what;
        int flags;
        std::string b;
    } cases[] = {
        {"magic", 0, buffer("x", 0, 0x12345678)},
        {"length below the header", 0, buffer("x", 7)},
        {"length above the limit", 0, buffer("x", VREX_ATTRS_MAX_LEN + 1)},
        {"flags", 8, buffer("x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(putErrno(c.flags, c.b), EINVAL);
    }
    EXPECT_TRUE(listAttributes(path("f")).empty());
    int size = 0;
    EXPECT_EQ(get(fd, 1, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A writer without the right to the trusted namespace keeps the buffer under
// the user name; a privileged reader finds it there.
TEST_F(VrexEmulationTest, UnprivilegedWriterUsesTheUserName) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(path("f").c_str(), 65534, 65534), 0);
    std::string b = buffer("written by nobody");
    int status = runInChild([&] {
        gid_t gid = 65534;
        CHILD_CHECK(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0);
        CHILD_CHECK(setresuid(65534, 65534, 65534) == 0);
        int own = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
        CHILD_CHECK(own >= 0);
        std::string copy = b;
        CHILD_CHECK(put(own, 0, copy.data(), path("f").c_str()) == 0);
        char out[256];
        int size = 0;
        CHILD_CHECK(get(own, 0, out, sizeof(out), &size) == 0);
        CHILD_CHECK(std::string(out, (size_t)size) == b);
        close(own);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(listAttributes(path("f")),
              (std::map<std::string, std::string>{{"user.vrex.attrs", b}}));
    char out[256];
    int size = 0;
    ASSERT_EQ(get(fd, 0, out, sizeof(out), &size), 0);
    EXPECT_EQ(std::string(out, (size_t)size), b);
}

// A descriptor opened as a location only (O_PATH, no read of the file and
// no access event) reads the buffer as a reading one does; the file's own
// permissions still count for an unprivileged reader, and a descriptor that
// is no open file stays EBADF.
TEST_F(VrexEmulationTest, ALocationDescriptorReadsTheBuffer) {
    std::string b = buffer("through a location");
    ASSERT_EQ(putErrno(0, b), 0);
    writeFile(path("bare"), "");
    int loc = open(path("f").c_str(), O_PATH | O_CLOEXEC);
    int bare = open(path("bare").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(loc, 0);
    ASSERT_GE(bare, 0);
    int size = 0;
    EXPECT_EQ(get(loc, 0, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(size, (int)b.size());
    std::string out(b.size(), '\0');
    ASSERT_EQ(get(loc, 0, out.data(), (int)out.size(), &size), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(get(bare, 0, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    close(bare);
    EXPECT_EQ(get(bare, 0, nullptr, 0, &size), -1);
    EXPECT_EQ(errno, EBADF);
    close(loc);

    // As nobody: a copy under the user name of a file it may read, and of
    // one it may not.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(putErrno(0, ""), 0);
    ASSERT_EQ(setxattr(path("f").c_str(), "user.vrex.attrs", b.data(), b.size(), 0), 0);
    ASSERT_EQ(setxattr(path("bare").c_str(), "user.vrex.attrs", b.data(), b.size(), 0), 0);
    ASSERT_EQ(chmod(path("f").c_str(), 0644), 0);
    ASSERT_EQ(chmod(path("bare").c_str(), 0600), 0);
    int status = runInChild([&] {
        gid_t gid = 65534;
        CHILD_CHECK(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0);
        CHILD_CHECK(setresuid(65534, 65534, 65534) == 0);
        for (const char *name : {"f", "bare"}) {
            int own = open(path(name).c_str(), O_PATH | O_CLOEXEC);
            CHILD_CHECK(own >= 0);
            char got[256];
            int n = 0;
            int rc = get(own, 0, got, sizeof(got), &n);
            int err = errno;
            close(own);
            if (name[0] == 'f')
                CHILD_CHECK(rc == 0 && std::string(got, (size_t)n) == b);
            else
                CHILD_CHECK(rc == -1 && err == EACCES);
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
