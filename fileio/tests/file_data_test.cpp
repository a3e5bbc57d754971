// The file-data stream on real files: holes on restore, files written over
// in place, files that change while they are read, access checks, and
// owner, mode and times that cannot be set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/fio_handle.h"
#include "fileio/sdb_stream.h"
#include "fileio/tests/stream_fixture.h"
#include "platform/mount_table.h"

using namespace streamtest;

namespace {

std::string dataStream(const std::string &content) {
    unsigned char h[9];
    sdbPutBlockHeader(h, BLOCK_FILE_DATA, content.size());
    return "\x05" + std::string((char *)h, 9) + content;
}

Attrib regularFile(uint64_t size, mode_t mode = 0644) {
    Attrib a{};
    a.attrFlags = 0x249;
    a.objSize = size;
    a.dep.mode = S_IFREG | mode;
    a.dep.uid = geteuid();
    a.dep.gid = getegid();
    a.dep.mtime = 1400000000;
    a.dep.atime = 1400000100;
    return a;
}

// Runs body in a child that has become user and group id (as a
// non-root restore would run); the child's exit code is 0 when body gave
// want, else 1.
template <typename Body> int asUser(uid_t id, int want, Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
            _exit(99);
        _exit(body() == want ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

class FileData : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("data");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string dir;
};

TEST_F(FileData, ZerosOfASparseFileComeBackAsHoles) {
    const uint64_t size = 64ull << 20;
    Attrib a = regularFile(size);
    a.flagsA |= 0x04; // sparse
    Spec s(dir, "/zeros");
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 2, nullptr, &h));
    unsigned char hdr[9];
    sdbPutBlockHeader(hdr, BLOCK_FILE_DATA, size);
    ASSERT_EQ(0, feed(h, "\x05" + std::string((char *)hdr, 9), 4096));
    const std::string zeros(1 << 20, '\0');
    for (uint64_t done = 0; done < size; done += zeros.size())
        ASSERT_EQ(0, feed(h, zeros, zeros.size()));
    ASSERT_EQ(0, fioClose(h));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/zeros").c_str(), &st));
    EXPECT_EQ((off_t)size, st.st_size);
    // Holes everywhere but the file's last byte, which is written so that
    // the file has its length: one block of the file system.
    EXPECT_LE((uint64_t)st.st_blocks * 512, (uint64_t)st.st_blksize);
    int fd = open((dir + "/zeros").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    off_t data = lseek(fd, 0, SEEK_DATA);
    EXPECT_GE(data, (off_t)(size - st.st_blksize));
    close(fd);

    // The same bytes of a file that was not sparse are written as they are.
    Attrib dense = regularFile(1 << 20);
    Spec d(dir, "/dense");
    ASSERT_EQ(0, writeStream(d, &dense, 2, dataStream(zeros), 65536));
    ASSERT_EQ(0, stat((dir + "/dense").c_str(), &st));
    EXPECT_EQ((blkcnt_t)2048, st.st_blocks);
}

TEST_F(FileData, WritingOverInPlaceLeavesNoOldBytes) {
    // A record of the old form allows holes without the sparse bit, and the
    // open of an equal-sized resident file does not truncate it.
    writeFile(dir + "/f", std::string(8192, 'X'));
    struct stat before;
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &before));
    std::string content = std::string(1024, 'a') + std::string(4096, '\0') + std::string(3072, 'b');
    Attrib a = regularFile(content.size());
    a.bindInfo |= 0x40;
    Spec s(dir, "/f");
    for (size_t piece : {size_t(1024), size_t(3), size_t(8192)}) {
        writeFile(dir + "/f", std::string(8192, 'X'));
        ASSERT_EQ(0, writeStream(s, &a, 2, dataStream(content), piece));
        EXPECT_TRUE(readFile(dir + "/f") == content) << "pieces of " << piece;
    }
    struct stat after;
    ASSERT_EQ(0, stat((dir + "/f").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Larger over smaller keeps the inode; smaller over larger truncates.
    struct {
        size_t old, now;
    } cases[] = {{3000, 5000}, {3000, 2000}};
    for (auto &c : cases) {
        writeFile(dir + "/g", std::string(c.old, 'o'));
        ASSERT_EQ(0, stat((dir + "/g").c_str(), &before));
        Attrib g = regularFile(c.now);
        Spec sg(dir, "/g");
        ASSERT_EQ(0, writeStream(sg, &g, 2, dataStream(std::string(c.now, 'n')), 4096));
        EXPECT_EQ(std::string(c.now, 'n'), readFile(dir + "/g"));
        ASSERT_EQ(0, stat((dir + "/g").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
    }
}

TEST_F(FileData, FileThatChangesWhileReadStillGivesAWellFormedStream) {
    writeFile(dir + "/shrinks", std::string(10000, 'z'));
    Spec s(dir, "/shrinks");
    Attrib a{};
    ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
    FIOHandle *h = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 1, nullptr, &h));
    ASSERT_EQ(0, truncate((dir + "/shrinks").c_str(), 100));
    sendMarkerState ms{};
    std::string stream;
    char buf[4096];
    unsigned placed = 0;
    int rc;
    while ((rc = fioRead(h, buf, sizeof buf, &placed, &ms)) == 0)
        stream.append(buf, placed);
    EXPECT_EQ(121, rc);
    EXPECT_EQ(1, fioObjectChanged(h));
    EXPECT_EQ(0, fioClose(h));
    ASSERT_EQ(10u + 10000u, stream.size());
    EXPECT_EQ(dataStream(std::string(100, 'z') + std::string(9900, '\0')), stream);

    // Growing: the stream holds the size that was announced.
    writeFile(dir + "/grows", std::string(100, 'g'));
    Spec g(dir, "/grows");
    ASSERT_EQ(0, fioGetAttrib(g, &a, 0));
    h = nullptr;
    ASSERT_EQ(0, fioOpen(g, &a, 1, nullptr, &h));
    writeFile(dir + "/grows", std::string(5000, 'g'));
    stream.clear();
    while ((rc = fioRead(h, buf, sizeof buf, &placed, &ms)) == 0)
        stream.append(buf, placed);
    EXPECT_EQ(dataStream(std::string(100, 'g')), stream);
    EXPECT_EQ(0, fioObjectChanged(h));
    EXPECT_EQ(0, fioClose(h));
}

TEST_F(FileData, AccessChecks) {
    writeFile(dir + "/ro", "r", 0444);
    Spec ro(dir, "/ro"), missing(dir, "/missing");
    uint64_t size = 7;
    EXPECT_EQ(0, fioCheckFileAccess(ro, FIO_ACCESS_READ));
    EXPECT_EQ(104, fioCheckFileAccess(missing, FIO_ACCESS_WRITE, &size));
    EXPECT_EQ(104, fioCheckFileAccess(missing, FIO_ACCESS_EXISTS));
    writeFile(dir + "/rw", "12345", 0644);
    Spec rw(dir, "/rw");
    EXPECT_EQ(0, fioCheckFileAccess(rw, FIO_ACCESS_WRITE, &size));
    EXPECT_EQ(5u, size);
    if (geteuid() != 0)
        GTEST_SKIP() << "the read-only case for root needs root";
    EXPECT_EQ(907, fioCheckFileAccess(ro, FIO_ACCESS_WRITE));
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    std::string path = dir;
    EXPECT_EQ(0, asUser(43210, 106, [&] {
                  Spec s(path, "/ro");
                  return fioCheckFileAccess(s, FIO_ACCESS_WRITE);
              }));
}

// A name of one component below an open directory (baseDirFd) is checked,
// made, written and replaced through the descriptor: the composed name,
// which here names no directory at all, is never used for it, nor for the
// file-system type once the caller gives it.
TEST_F(FileData, NamesBelowAnOpenDirectoryGoThroughItsDescriptor) {
    ASSERT_EQ(0, mkdir((dir + "/real").c_str(), 0755));
    int fd = open((dir + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Spec s(dir + "/gone", "/f");
    s.spec->baseDirFd = fd;
    s.spec->fsBasicType = FS_TYPE_LOCAL;
    s.spec->bFsTypeKnown = 1;
    uint64_t size = 9;
    EXPECT_EQ(104, fioCheckFileAccess(s, FIO_ACCESS_WRITE, &size));
    EXPECT_EQ(104, fioCheckFileAccess(s, FIO_ACCESS_EXISTS));

    Attrib a = regularFile(3);
    EXPECT_EQ(0, writeStream(s, &a, 4, dataStream("abc"), 5));
    EXPECT_EQ("abc", readFile(dir + "/real/f"));
    EXPECT_EQ(108, writeStream(s, &a, 4, dataStream("xyz"), 5)) << "it is there now";
    EXPECT_EQ(0, fioCheckFileAccess(s, FIO_ACCESS_WRITE, &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, fioCheckFileAccess(s, FIO_ACCESS_READ));

    // A link planted in the file's place is replaced, never written through.
    writeFile(dir + "/victim", "keep");
    ASSERT_EQ(0, unlink((dir + "/real/f").c_str()));
    ASSERT_EQ(0, symlink((dir + "/victim").c_str(), (dir + "/real/f").c_str()));
    Attrib b = regularFile(4);
    EXPECT_EQ(0, writeStream(s, &b, 2, dataStream("data"), 3));
    EXPECT_EQ("keep", readFile(dir + "/victim"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/real/f").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("data", readFile(dir + "/real/f"));

    // Without the type the open asks the file system of the name: there is
    // none, and the open fails instead of writing anywhere else (or making
    // the named directory).
    s.spec->bFsTypeKnown = 0;
    EXPECT_NE(0, writeStream(s, &b, 2, dataStream("nope"), 3));
    EXPECT_EQ("data", readFile(dir + "/real/f"));
    EXPECT_NE(0, access((dir + "/gone").c_str(), F_OK));
    close(fd);
}

// Which names are taken relative to the descriptor: one plain component,
// with no directory part, and only while a descriptor is set.
TEST_F(FileData, OnlyOneComponentIsReachedRelativeToTheDescriptor) {
    struct Case {
        const char *hl, *ll;
        int fd;
        bool relative;
    } cases[] = {
        {"", "/name", 5, true},  {"", "/name", -1, false}, {"/sub", "/name", 5, false},
        {"", "/a/b", 5, false},  {"", "/..", 5, false},    {"", "/.", 5, false},
        {"", "/", 5, false},     {"", "/.hidden", 5, true},
    };
    for (const Case &c : cases) {
        fileSpec_t *spec = fmNewFileSpec("/x", c.hl, c.ll);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(-1, spec->baseDirFd) << "a new record has none";
        spec->baseDirFd = c.fd;
        int dirFd = -2;
        const char *leaf = nullptr;
        EXPECT_EQ(c.relative, fmBaseRelative(spec, &dirFd, &leaf)) << c.hl << c.ll;
        if (c.relative) {
            EXPECT_EQ(c.fd, dirFd);
            EXPECT_STREQ(c.ll + 1, leaf);
        }
        fileSpec_t *copy = fmCopyFileSpec(spec);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(-1, copy->baseDirFd) << "a copy does not borrow the descriptor";
        fmDeleteFileSpec(spec);
    }
}

TEST_F(FileData, OwnerModeAndTimesThatCannotBeSetAreReported) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the restore as another user";
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    const uid_t user = 43210;
    std::string path = dir;
    // The user restores a file of its own with a group it is not in: the
    // data is there, the close says the attributes are not.
    int rc = asUser(user, RC_ATTRIBS_NOT_SET, [&] {
        Attrib a = regularFile(5);
        a.dep.uid = user;
        a.dep.gid = 0;
        Spec s(path, "/mine");
        return writeStream(s, &a, 2, dataStream("12345"), 4096);
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("12345", readFile(dir + "/mine"));
    // Setting them afterwards gives the permission code.
    rc = asUser(user, 106, [&] {
        Attrib a = regularFile(5);
        a.dep.uid = user;
        a.dep.gid = 0;
        Spec s(path, "/mine");
        return FIOChgAttrib(s, &a);
    });
    EXPECT_EQ(0, rc);
}

TEST_F(FileData, AttributesAreSetOnALinkNeverThroughIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    writeFile(dir + "/victim", "v", 0644);
    ASSERT_EQ(0, symlink((dir + "/victim").c_str(), (dir + "/link").c_str()));
    Attrib a = regularFile(1, 0777);
    a.dep.uid = 1234;
    a.dep.gid = 5678;
    Spec s(dir, "/link");
    EXPECT_EQ(0, FIOChgAttrib(s, &a));
    EXPECT_EQ(0, FIOChgUtime(s, &a));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/victim").c_str(), &st));
    EXPECT_EQ((mode_t)(S_IFREG | 0644), st.st_mode);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_NE(1400000000, st.st_mtime);
    ASSERT_EQ(0, lstat((dir + "/link").c_str(), &st));
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(1400000000, st.st_mtime);
}

TEST_F(FileData, OnePathIsWrittenByOneThreadAtATime) {
    Attrib a = regularFile(3);
    Spec s(dir, "/shared");
    FIOHandle *first = nullptr;
    ASSERT_EQ(0, fioOpen(s, &a, 2, nullptr, &first));
    int other = -1, afterClose = -1;
    std::thread([&] {
        Spec t(dir, "/shared");
        FIOHandle *h = nullptr;
        other = fioOpen(t, &a, 2, nullptr, &h);
        if (h != nullptr)
            fioClose(h);
    }).join();
    EXPECT_EQ(106, other);
    ASSERT_EQ(0, feed(first, dataStream("abc"), 4096));
    ASSERT_EQ(0, fioClose(first));
    std::thread([&] {
        Spec t(dir, "/shared");
        afterClose = writeStream(t, &a, 2, dataStream("xyz"), 4096);
    }).join();
    EXPECT_EQ(0, afterClose);
    EXPECT_EQ("xyz", readFile(dir + "/shared"));
}

TEST_F(FileData, ReadingAgainFromTheStart) {
    writeFile(dir + "/f", std::string(5000, 'q'));
    Spec s(dir, "/f");
    Attrib a{};
    ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
    for (uint16_t mode : {uint16_t(1), uint16_t(8)}) {
        FIOHandle *h = nullptr;
        ASSERT_EQ(0, fioOpen(s, &a, mode, nullptr, &h));
        sendMarkerState ms{};
        char buf[1000];
        unsigned placed = 0;
        ASSERT_EQ(0, fioRead(h, buf, sizeof buf, &placed, &ms));
        ASSERT_EQ(0, fioGotoStart(h));
        std::string stream;
        while (fioRead(h, buf, sizeof buf, &placed, &ms) == 0)
            stream.append(buf, placed);
        EXPECT_EQ(dataStream(std::string(5000, 'q')), stream) << "mode " << mode;
        EXPECT_EQ(0, fioClose(h));
        EXPECT_EQ(110, fioGotoStart(nullptr));
    }
}

} // namespace

// The in/out handle of fioOpen may hold anything: an open handle asks for
// the next section of its object, anything else (a closed handle, a
// pointer that was never a handle) is never read and the object is opened
// afresh.
TEST_F(FileData, OpenWithAHandlePointerThatHoldsNoHandle) {
    writeFile(dir + "/f", "some data");
    Spec s(dir, "/f");
    FIOHandle *closed = nullptr;
    ASSERT_EQ(0, fioOpen(s, nullptr, 1, nullptr, &closed));
    ASSERT_EQ(0, fioClose(closed));
    alignas(FIOHandle) unsigned char junk[sizeof(FIOHandle)];
    memset(junk, 0xA5, sizeof junk);
    struct {
        const char *what;
        FIOHandle *stale;
    } cases[] = {
        {"a closed handle", closed},
        {"bytes that are no handle", reinterpret_cast<FIOHandle *>(junk)},
        {"an address that cannot be read", reinterpret_cast<FIOHandle *>(uintptr_t(0x10))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        FIOHandle *h = c.stale;
        ASSERT_EQ(0, fioOpen(s, nullptr, 1, nullptr, &h));
        ASSERT_NE(nullptr, h);
        sendMarkerState ms{};
        char buf[64];
        unsigned placed = 0;
        ASSERT_EQ(0, fioRead(h, buf, sizeof buf, &placed, &ms));
        EXPECT_EQ(dataStream("some data"), std::string(buf, placed));
        // The same handle handed in again is the one kept.
        FIOHandle *again = h;
        EXPECT_EQ(0, fioOpen(s, nullptr, 1, nullptr, &again));
        EXPECT_EQ(h, again);
        EXPECT_EQ(0, fioClose(h));
    }
}
