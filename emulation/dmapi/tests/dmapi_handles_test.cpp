// Handles of paths and descriptors: the fsid always belongs to the object
// whose inode the handle names, on every file system and whatever is
// renamed meanwhile, with unique mount ids and on a kernel that refuses
// them.
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/tests/dmapi_fixture.h"
#include "testing/setid_child.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <thread>
#include <vector>

using namespace dmtest;
using dmemu::FidStyle;
using dmemu::HandleParts;

namespace {

struct Road {
    const char *name;
    bool uniqueMountIds;
};
const Road kRoads[] = {{"unique mount ids", true}, {"mount ids refused", false}};

// The fsid and inode an object must get, told without partsOfPath.
struct Expected {
    uint64_t fsid = 0;
    uint64_t ino = 0;
};

bool expectedOf(const std::string &path, bool follow, Expected &e) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && dmemu::fsidOfFd(fd, &e.fsid) == 0;
    e.ino = st.st_ino;
    close(fd);
    return ok;
}

std::string show(const HandleParts &p) {
    return "fsid " + std::to_string(p.fsid) + " ino " + std::to_string(p.ino) + " igen " +
           std::to_string(p.igen);
}

bool sameParts(const HandleParts &a, const HandleParts &b) {
    return a.fsid == b.fsid && a.ino == b.ino && a.igen == b.igen && a.kind == b.kind;
}

int ofPath(const std::string &path, int flags, HandleParts &p) {
    return dmemu::partsOfPath(AT_FDCWD, path.c_str(), flags, p, nullptr);
}

// A directory of this test on the ext4 of /tmp and one on the tmpfs of
// /dev/shm: two file systems, with the two layouts of kernel handles.
class DmapiHandles : public ::testing::Test {
protected:
    void SetUp() override {
        disk = makeTempDir("handles");
        ASSERT_FALSE(disk.empty());
        char t[] = "/dev/shm/dmapi-handles-XXXXXX";
        struct statfs sf;
        if (mkdtemp(t) == nullptr || statfs(t, &sf) != 0 || sf.f_type != TMPFS_MAGIC)
            GTEST_SKIP() << "no tmpfs at /dev/shm";
        mem = t;
        Expected a, b;
        ASSERT_TRUE(expectedOf(disk, true, a) && expectedOf(mem, true, b));
        ASSERT_NE(a.fsid, b.fsid) << "two file systems";
    }
    void TearDown() override {
        dmemu::handlesWithUniqueMountIds(true);
        for (const std::string &d : {disk, mem})
            if (!d.empty()) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
    }
    std::string disk, mem;
};

// The parts of a path by every way in: by path (twice: the mount unknown,
// then known), relative to a directory descriptor, and by a descriptor of
// the object; all agree with the object's own fsid and inode, and the
// handle opens that inode again.
TEST_F(DmapiHandles, PathAndDescriptorGiveTheObjectsOwnParts) {
    writeFile(disk + "/f", "on disk");
    writeFile(mem + "/f", "in memory");
    ASSERT_EQ(mkdir((disk + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink((mem + "/f").c_str(), (disk + "/tomem").c_str()), 0);
    ASSERT_EQ(symlink((disk + "/f").c_str(), (mem + "/todisk").c_str()), 0);
    struct Case {
        std::string dir, name;
        bool follow;
        FidStyle style; // of the object's file system
    } cases[] = {
        {disk, "f", false, FidStyle::Ino32Gen},
        {disk, "d", true, FidStyle::Ino32Gen},
        {mem, "f", true, FidStyle::GenIno64},
        {disk, "tomem", true, FidStyle::GenIno64},  // the tmpfs file
        {disk, "tomem", false, FidStyle::Ino32Gen}, // the link on ext4
        {mem, "todisk", true, FidStyle::Ino32Gen},
        {mem, "todisk", false, FidStyle::GenIno64},
    };
    for (const Road &road : kRoads) {
        dmemu::handlesWithUniqueMountIds(road.uniqueMountIds);
        for (const Case &c : cases) {
            std::string path = c.dir + "/" + c.name;
            std::string what = std::string(road.name) + ": " + path + (c.follow ? " followed" : "");
            Expected e;
            ASSERT_TRUE(expectedOf(path, c.follow, e)) << what;
            int flags = c.follow ? AT_SYMLINK_FOLLOW : 0;
            HandleParts first, again, rel, byFd;
            FidStyle style = FidStyle::Unknown, fdStyle = FidStyle::Unknown;
            ASSERT_EQ(dmemu::partsOfPath(AT_FDCWD, path.c_str(), flags, first, &style), 0) << what;
            ASSERT_EQ(ofPath(path, flags, again), 0) << what;
            int dirFd = open(c.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dirFd, 0);
            EXPECT_EQ(dmemu::partsOfPath(dirFd, c.name.c_str(), flags, rel, nullptr), 0) << what;
            close(dirFd);
            int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (c.follow ? 0 : O_NOFOLLOW));
            ASSERT_GE(fd, 0);
            EXPECT_EQ(dmemu::partsOfPath(fd, "", AT_EMPTY_PATH, byFd, &fdStyle), 0) << what;
            close(fd);

            EXPECT_EQ(first.fsid, e.fsid) << what;
            EXPECT_EQ(first.ino, e.ino) << what;
            EXPECT_EQ(first.kind, dmemu::kKindFile) << what;
            EXPECT_EQ(style, c.style) << what;
            EXPECT_EQ(fdStyle, c.style) << what;
            for (const HandleParts *p : {&again, &rel, &byFd})
                EXPECT_TRUE(sameParts(*p, first))
                    << what << ": " << show(*p) << " vs " << show(first);
            if (geteuid() == 0) {
                // The generation is the inode's: its handle opens it.
                // (Opened below a directory of its file system, open for
                // reading: the kernel takes no O_PATH descriptor there.)
                Expected diskDir;
                ASSERT_TRUE(expectedOf(disk, true, diskDir));
                const std::string &home = e.fsid == diskDir.fsid ? disk : mem;
                int mountFd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int back = dmemu::openByParts(mountFd, style, first, O_PATH | O_NOFOLLOW);
                struct stat st;
                EXPECT_TRUE(back >= 0 && fstat(back, &st) == 0 && st.st_ino == e.ino)
                    << what << ": " << strerror(errno);
                HandleParts wrongGen = first;
                wrongGen.igen++;
                EXPECT_EQ(dmemu::openByParts(mountFd, style, wrongGen, O_PATH), -1) << what;
                if (back >= 0)
                    close(back);
                close(mountFd);
            }
        }
    }
}

// The errors of today on both roads: the kernel's for a path that cannot be
// looked up, EINVAL where the file system has no handles.
TEST_F(DmapiHandles, ErrorsAreThePathsOwn) {
    writeFile(disk + "/f", "x");
    ASSERT_EQ(symlink((disk + "/gone").c_str(), (disk + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((disk + "/loop").c_str(), (disk + "/loop").c_str()), 0);
    struct Case {
        std::string path;
        int flags;
        int err; // 0: a handle
    } cases[] = {
        {disk + "/missing", AT_SYMLINK_FOLLOW, ENOENT},
        {disk + "/f/below", AT_SYMLINK_FOLLOW, ENOTDIR},
        {disk + "/" + std::string(300, 'n'), AT_SYMLINK_FOLLOW, ENAMETOOLONG},
        {disk + "/dangling", AT_SYMLINK_FOLLOW, ENOENT},
        {disk + "/dangling", 0, 0}, // the link itself
        {disk + "/loop", AT_SYMLINK_FOLLOW, ELOOP},
        {"", 0, ENOENT},
        {"/proc/self/status", AT_SYMLINK_FOLLOW, EINVAL}, // no handles there
    };
    for (const Road &road : kRoads) {
        dmemu::handlesWithUniqueMountIds(road.uniqueMountIds);
        for (int round = 0; round < 2; round++) { // the mounts unknown, then known
            for (const Case &c : cases) {
                HandleParts p;
                errno = 0;
                int rc = ofPath(c.path, c.flags, p);
                EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << road.name << ": " << c.path;
            }
            HandleParts p;
            EXPECT_EQ(dmemu::partsOfPath(-1, "", AT_EMPTY_PATH, p, nullptr), -1);
            EXPECT_EQ(errno, EBADF) << road.name;
            int procFd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(procFd, 0);
            EXPECT_EQ(dmemu::partsOfPath(procFd, "", AT_EMPTY_PATH, p, nullptr), -1);
            EXPECT_EQ(errno, EINVAL) << road.name;
            close(procFd);
        }
    }
}

// A file renamed over the path between two calls gives its own handle, with
// the fsid of its own file system where the path now leads to another.
TEST_F(DmapiHandles, ARenameBetweenCallsGivesTheNewFile) {
    writeFile(disk + "/f", "disk");
    writeFile(mem + "/f", "memory");
    for (const Road &road : kRoads) {
        dmemu::handlesWithUniqueMountIds(road.uniqueMountIds);
        // The same directory: another inode on the same file system.
        writeFile(disk + "/a", "old");
        writeFile(disk + "/b", "new");
        Expected oldA, newA;
        HandleParts before, after;
        ASSERT_TRUE(expectedOf(disk + "/a", true, oldA));
        ASSERT_EQ(ofPath(disk + "/a", AT_SYMLINK_FOLLOW, before), 0);
        ASSERT_EQ(rename((disk + "/b").c_str(), (disk + "/a").c_str()), 0);
        ASSERT_TRUE(expectedOf(disk + "/a", true, newA));
        ASSERT_EQ(ofPath(disk + "/a", AT_SYMLINK_FOLLOW, after), 0);
        EXPECT_EQ(before.ino, oldA.ino) << road.name;
        EXPECT_EQ(after.ino, newA.ino) << road.name;
        EXPECT_NE(after.ino, before.ino) << road.name;

        // A link to a directory of the other file system renamed over the
        // one the path goes through.
        std::string via = disk + "/via";
        unlink(via.c_str());
        ASSERT_EQ(symlink(disk.c_str(), via.c_str()), 0);
        Expected onDisk, inMem;
        ASSERT_TRUE(expectedOf(disk + "/f", true, onDisk) && expectedOf(mem + "/f", true, inMem));
        HandleParts p;
        ASSERT_EQ(ofPath(via + "/f", AT_SYMLINK_FOLLOW, p), 0);
        EXPECT_EQ(p.fsid, onDisk.fsid) << road.name;
        EXPECT_EQ(p.ino, onDisk.ino) << road.name;
        ASSERT_EQ(symlink(mem.c_str(), (via + ".new").c_str()), 0);
        ASSERT_EQ(rename((via + ".new").c_str(), via.c_str()), 0);
        ASSERT_EQ(ofPath(via + "/f", AT_SYMLINK_FOLLOW, p), 0);
        EXPECT_EQ(p.fsid, inMem.fsid) << road.name;
        EXPECT_EQ(p.ino, inMem.ino) << road.name;
    }
}

// While another thread turns the path from one file system to the other
// and back, every handle of it is one of the two files with its own fsid:
// never the inode of one with the fsid of the other.
TEST_F(DmapiHandles, APathTurnedBetweenFileSystemsNeverMixesThem) {
    writeFile(disk + "/f", "disk");
    writeFile(mem + "/f", "memory");
    Expected onDisk, inMem;
    ASSERT_TRUE(expectedOf(disk + "/f", true, onDisk) && expectedOf(mem + "/f", true, inMem));
    std::string via = disk + "/via";
    for (const Road &road : kRoads) {
        dmemu::handlesWithUniqueMountIds(road.uniqueMountIds);
        unlink(via.c_str());
        ASSERT_EQ(symlink(disk.c_str(), via.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread turner([&] {
            std::string next = via + ".next";
            for (unsigned i = 0; !stop.load(); i++) {
                unlink(next.c_str());
                if (symlink((i % 2 ? disk : mem).c_str(), next.c_str()) != 0 ||
                    rename(next.c_str(), via.c_str()) != 0)
                    return;
            }
        });
        int seen[2] = {0, 0}, mixed = 0, failed = 0;
        for (int i = 0; i < 20000 && mixed == 0; i++) {
            HandleParts p;
            if (ofPath(via + "/f", AT_SYMLINK_FOLLOW, p) != 0) {
                failed++;
                continue;
            }
            if (p.fsid == onDisk.fsid && p.ino == onDisk.ino)
                seen[0]++;
            else if (p.fsid == inMem.fsid && p.ino == inMem.ino)
                seen[1]++;
            else
                mixed++;
        }
        stop = true;
        turner.join();
        EXPECT_EQ(mixed, 0) << road.name;
        EXPECT_EQ(failed, 0) << road.name;
        EXPECT_GT(seen[0], 0) << road.name;
        EXPECT_GT(seen[1], 0) << road.name;
    }
}

// Threads asking at once, over more mounts than the table of mount fsids
// holds (bind mounts of the two directories, in a mount namespace of a
// child), so that it is filled and cleared while they ask: every answer is
// the object's own.
TEST_F(DmapiHandles, ThreadsOverManyMountsGetTheirOwnFsids) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    writeFile(disk + "/f", "disk");
    writeFile(mem + "/f", "memory");
    Expected onDisk, inMem;
    ASSERT_TRUE(expectedOf(disk + "/f", true, onDisk) && expectedOf(mem + "/f", true, inMem));
    constexpr int kMounts = 80;
    std::string points = disk + "/points";
    ASSERT_EQ(mkdir(points.c_str(), 0755), 0);
    for (int i = 0; i < kMounts; i++)
        ASSERT_EQ(mkdir((points + "/" + std::to_string(i)).c_str(), 0755), 0);
    for (const Road &road : kRoads) {
        int rc = runInChild([&] {
            CHILD_CHECK(unshare(CLONE_NEWNS) == 0);
            CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
            for (int i = 0; i < kMounts; i++)
                CHILD_CHECK(mount((i % 2 ? mem : disk).c_str(),
                                  (points + "/" + std::to_string(i)).c_str(), nullptr, MS_BIND,
                                  nullptr) == 0);
            dmemu::handlesWithUniqueMountIds(road.uniqueMountIds);
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; t++) {
                threads.emplace_back([&, t] {
                    for (int round = 0; round < 5; round++) {
                        for (int k = 0; k < kMounts; k++) {
                            int i = (k * 7 + t * 13 + round) % kMounts;
                            const Expected &e = i % 2 ? inMem : onDisk;
                            std::string path = points + "/" + std::to_string(i) + "/f";
                            HandleParts p;
                            bool byPath = (k + t) % 3 != 0;
                            int rc = -1;
                            if (byPath) {
                                rc = ofPath(path, AT_SYMLINK_FOLLOW, p);
                            } else {
                                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                rc = dmemu::partsOfPath(fd, "", AT_EMPTY_PATH, p, nullptr);
                                close(fd);
                            }
                            if (rc != 0 || p.fsid != e.fsid || p.ino != e.ino)
                                wrong++;
                        }
                    }
                });
            }
            for (std::thread &th : threads)
                th.join();
            CHILD_CHECK(wrong.load() == 0);
            return 0;
        });
        EXPECT_EQ(rc, 0) << road.name;
    }
}

// Every name_to_handle_at asking for the unique mount id fails with err
// from now on in this process.
bool refuseUniqueMountIds(int err) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_name_to_handle_at, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x001, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// On a kernel that refuses the flag (EINVAL, as before 6.12) the first
// call, by path or by descriptor, still answers, and no later call asks
// for the flag again (it would fail here).
TEST_F(DmapiHandles, AKernelRefusingUniqueMountIdsIsAskedOnce) {
    writeFile(disk + "/f", "disk");
    writeFile(mem + "/f", "memory");
    Expected onDisk, inMem;
    ASSERT_TRUE(expectedOf(disk + "/f", true, onDisk) && expectedOf(mem + "/f", true, inMem));
    for (bool firstByPath : {true, false}) {
        int rc = runInChild([&] {
            if (!refuseUniqueMountIds(EINVAL))
                return 77;
            HandleParts p;
            std::string first = disk + "/f";
            if (firstByPath) {
                CHILD_CHECK(ofPath(first, AT_SYMLINK_FOLLOW, p) == 0);
            } else {
                int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
                CHILD_CHECK(dmemu::partsOfPath(fd, "", AT_EMPTY_PATH, p, nullptr) == 0);
                close(fd);
            }
            CHILD_CHECK(p.fsid == onDisk.fsid && p.ino == onDisk.ino);
            if (!refuseUniqueMountIds(EPERM))
                return 78;
            for (const std::string &path : {disk + "/f", mem + "/f"}) {
                const Expected &e = path == first ? onDisk : inMem;
                CHILD_CHECK(ofPath(path, AT_SYMLINK_FOLLOW, p) == 0);
                CHILD_CHECK(p.fsid == e.fsid && p.ino == e.ino);
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                CHILD_CHECK(dmemu::partsOfPath(fd, "", AT_EMPTY_PATH, p, nullptr) == 0);
                close(fd);
                CHILD_CHECK(p.fsid == e.fsid && p.ino == e.ino);
            }
            CHILD_CHECK(ofPath(disk + "/missing", 0, p) == -1 && errno == ENOENT);
            return 0;
        });
        if (rc == 77)
            GTEST_SKIP() << "seccomp filters cannot be installed here";
        EXPECT_EQ(rc, 0) << (firstByPath ? "by path first" : "by descriptor first");
    }
}

} // namespace
