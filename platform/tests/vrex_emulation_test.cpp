// The emulated cluster file system library (libvrex.so of the build tree),
// loaded the way the client loads it, on real files.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <grp.h>
#include <thread>
#include <vector>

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

    // Every way of asking for the buffer of file, through a descriptor opened
    // as a location only and through one open for reading: the size alone, a
    // buffer of none, a byte too few, the exact size and plenty.  An empty
    // expected: the file has no buffer.
    void expectReads(const std::string &file, const std::string &expected) {
        for (int kind : {O_PATH, O_RDONLY}) {
            SCOPED_TRACE(kind == O_PATH ? "location descriptor" : "reading descriptor");
            int own = open(file.c_str(), kind | O_CLOEXEC);
            ASSERT_GE(own, 0) << strerror(errno);
            int want = (int)expected.size();
            struct Ask {
                const char *what;
                bool null;
                int size;
            } asks[] = {{"size", true, 0},          {"no room", false, 0},
                        {"short", false, want - 1}, {"exact", false, want},
                        {"plenty", false, 65536}};
            std::vector<char> out(65536);
            for (const Ask &a : asks) {
                SCOPED_TRACE(a.what);
                if (a.size < 0)
                    continue;
                int size = -1;
                int rc = get(own, 0, a.null ? nullptr : out.data(), a.size, &size);
                int err = errno;
                if (expected.empty()) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(err, EINVAL);
                } else if (a.null || a.size < want) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(err, ENOSPC);
                    EXPECT_EQ(size, want);
                } else {
                    ASSERT_EQ(rc, 0) << strerror(err);
                    ASSERT_EQ(size, want);
                    EXPECT_EQ(std::string(out.data(), (size_t)size), expected);
                }
            }
            close(own);
        }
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

    // As nobody: files it may read and files it may not, with a copy under
    // the user name and without.  The user name of a file it may not read
    // answers EACCES whether or not it holds a buffer.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(putErrno(0, ""), 0);
    struct Case {
        const char *name;
        mode_t mode;
        bool kept;
        int err; // 0: the buffer is read
    } cases[] = {
        {"f", 0644, true, 0},
        {"bare", 0600, true, EACCES},
        {"unreadable without", 0600, false, EACCES},
        {"readable without", 0644, false, EINVAL},
    };
    for (const Case &c : cases) {
        writeFile(path(c.name), "");
        ASSERT_EQ(chmod(path(c.name).c_str(), c.mode), 0);
        if (c.kept)
            xattrtest::setAttribute(path(c.name), "user.vrex.attrs", b);
    }
    int status = runInChild([&] {
        gid_t gid = 65534;
        CHILD_CHECK(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0);
        CHILD_CHECK(setresuid(65534, 65534, 65534) == 0);
        for (const Case &c : cases) {
            int own = open(path(c.name).c_str(), O_PATH | O_CLOEXEC);
            CHILD_CHECK(own >= 0);
            char got[256];
            int n = 0;
            int rc = get(own, 0, got, sizeof(got), &n);
            int err = errno;
            close(own);
            if (c.err == 0)
                CHILD_CHECK(rc == 0 && std::string(got, (size_t)n) == b);
            else
                CHILD_CHECK(rc == -1 && err == c.err);
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Whichever of its two names holds the buffer, and whatever other attributes
// the file has beside it, every descriptor reads the same: the trusted copy
// wins over the user one, names that only begin like the buffer's are none.
TEST_F(VrexEmulationTest, TheBufferIsFoundUnderWhicheverNameHoldsIt) {
    std::string trusted = buffer("kept by a privileged writer");
    std::string user = buffer("kept by an unprivileged one");
    std::vector<std::string> alike = {"user.vrex.attrs.old", "user.vrex.attr",
                                      "trusted.vrex.attrsx", "trusted.vrex"};
    std::vector<std::string> many; // about 2 KiB of names
    for (int i = 0; i < 50; ++i)
        many.push_back("user.another.attribute.of.the.file." + std::to_string(i));
    struct Case {
        const char *what;
        std::string trusted;
        std::string user;
        const std::vector<std::string> *others;
        std::string expected;
    } cases[] = {
        {"none", "", "", nullptr, ""},
        {"trusted", trusted, "", nullptr, trusted},
        {"user", "", user, nullptr, user},
        {"both", trusted, user, nullptr, trusted},
        {"names alike only", "", "", &alike, ""},
        {"user beside names alike", "", user, &alike, user},
        {"trusted beside names alike", trusted, "", &alike, trusted},
        {"none among many", "", "", &many, ""},
        {"user among many", "", user, &many, user},
        {"both among many", trusted, user, &many, trusted},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = path("case" + std::to_string(index++));
        writeFile(file, "");
        for (const std::string &name : c.others ? *c.others : std::vector<std::string>{})
            xattrtest::setAttribute(file, name, "x");
        if (!c.user.empty())
            xattrtest::setAttribute(file, "user.vrex.attrs", c.user);
        if (!c.trusted.empty())
            xattrtest::setAttribute(file, "trusted.vrex.attrs", c.trusted);
        if (HasFatalFailure())
            return;
        expectReads(file, c.expected);
    }
}

// A list of names longer than a page, which tmpfs keeps (ext4 has no room
// for one), does not hide the buffer.
TEST_F(VrexEmulationTest, ALongListOfNamesDoesNotHideTheBuffer) {
    char tmpl[] = "/dev/shm/vrex_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        GTEST_SKIP() << "no /dev/shm: " << strerror(errno);
    struct Removal {
        std::string dir;
        ~Removal() { xattrtest::run({"rm", "-rf", dir}); }
    } removal{tmpl};
    std::string file = removal.dir + "/f";
    writeFile(file, "");
    for (int i = 0; i < 40; ++i) {
        std::string name = "user." + std::string(200, 'n') + std::to_string(i);
        if (setxattr(file.c_str(), name.c_str(), "x", 1, 0) != 0)
            GTEST_SKIP() << "/dev/shm keeps no long list of names: " << strerror(errno);
    }
    ASSERT_GT(listxattr(file.c_str(), nullptr, 0), 8000);
    expectReads(file, "");
    std::string user = buffer("after many names");
    ASSERT_NO_FATAL_FAILURE(xattrtest::setAttribute(file, "user.vrex.attrs", user));
    expectReads(file, user);
    std::string trusted = buffer("and the trusted one");
    ASSERT_NO_FATAL_FAILURE(xattrtest::setAttribute(file, "trusted.vrex.attrs", trusted));
    expectReads(file, trusted);
}

// A buffer replaced while it is read is either read whole or reported too
// large with the size it has then: never cut short, never with a size that
// would fit.
TEST_F(VrexEmulationTest, ABufferReplacedMeanwhileIsLookedAtAgain) {
    std::string small = buffer("s");
    std::string large = buffer(std::string(300, 'l'));
    ASSERT_EQ(putErrno(0, small), 0);
    int loc = open(path("f").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(loc, 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            const std::string &b = i % 2 ? large : small;
            fsetxattr(fd, "trusted.vrex.attrs", b.data(), b.size(), 0);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        char out[64];
        int size = 0;
        bool sizeOnly = i % 2 != 0;
        int rc = get(loc, 0, sizeOnly ? nullptr : out, sizeOnly ? 0 : (int)small.size(), &size);
        int err = errno;
        bool right = rc == 0 ? !sizeOnly && std::string(out, (size_t)size) == small
                             : err == ENOSPC && (size == (int)large.size() ||
                                                 (sizeOnly && size == (int)small.size()));
        if (!right && wrong++ < 5)
            ADD_FAILURE() << "read " << i << ": rc " << rc << " errno " << err << " size "
                          << size;
    }
    stop = true;
    writer.join();
    close(loc);
    EXPECT_EQ(wrong, 0);
}

} // namespace
