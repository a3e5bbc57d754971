// The mount table and file-system information: agreement with the kernel's
// own tables and statfs, the type rules over a mount table of our own, the
// selections by type, the virtual mount points and the file-space block.
#include "testing/build_paths.h"
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/loop.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "platform/tests/fs_test_support.h"
#include "platform/tests/hung_fs.h"
#include "platform/wire_fields.h"

namespace {

// One line of a mount table as the kernel writes it.
struct MountLine {
    std::string device, dir, type, options;
    // Compares the four strings, so two readings of the whole table can be compared as vectors.
    bool operator==(const MountLine &) const = default;
};

// Undoes the octal escapes of a mount-table field ("\040" for a blank).
std::string unescape(const std::string &field) {
    // For "a\040b" the backslash is at index 1; "040" read as octal is 32, a blank, and i moves
    // past the three digits, giving "a b". A backslash with fewer than three characters after it
    // is copied as it stands.
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isdigit((unsigned char)field[i + 1])) {
            out += (char)std::stoi(field.substr(i + 1, 3), nullptr, 8);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountLine> readProcMounts() {
    std::vector<MountLine> lines;
    std::ifstream in("/proc/self/mounts");
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        MountLine l;
        words >> l.device >> l.dir >> l.type >> l.options;
        // Unescaping comes after the line was split at blanks. Done earlier, a mount point with a
        // blank in its name would fall apart into two fields. The two numbers at the end of a line
        // are not kept.
        lines.push_back(
            {unescape(l.device), unescape(l.dir), unescape(l.type), unescape(l.options)});
    }
    return lines;
}

// The list GetMountList makes, in a pool of its own.
class MountList {
public:
    // The default filter has all 16 low bits set, which includes the bit for excluded entries. The
    // pool must exist before GetMountList is called, and the entries must not be used once this
    // object is gone.
    MountList(uint32_t filter = 0xFFFF) {
        query.filter = filter;
        query.pool = VUDP_CREATE(500);
        count = GetMountList(&query);
    }
    ~MountList() { VUDP_DESTROY(query.pool); }
    // The first match wins when several file systems are mounted on the same directory, and null
    // means the table does not list it.
    mountEntry_t *at(const std::string &mountPoint) const {
        for (int i = 0; i < count; ++i)
            if (mountPoint == query.entries[i]->mountPoint)
                return query.entries[i];
        return nullptr;
    }
    // Rewinds the position and replaces the filter, so one list can be walked again and again with
    // different selections. The walk ends at the first code that is not 0.
    std::vector<std::string> names(uint32_t filter) {
        std::vector<std::string> out;
        query.filter = filter;
        query.position = 0;
        char *name;
        while (GetNextFSName(&query, &name, nullptr) == 0)
            out.push_back(name);
        return out;
    }
    privFsQuery_t query{};
    int count = 0;
};

// Takes over a list ended by a null pointer and frees both the strings and the array, so the
// caller must not touch it afterwards. A null list gives an empty vector, which lets tests compare
// "nothing found" like any other result.
std::vector<std::string> takeList(char **list) {
    std::vector<std::string> out;
    if (list == nullptr)
        return out;
    for (char **p = list; *p; ++p) {
        out.push_back(*p);
        VUD_FREE(*p);
    }
    VUD_FREE(list);
    return out;
}

// ---------------------------------------------------------------------------
// Against the machine's own tables

TEST(MountTable, ListAgreesWithTheKernelsMountTable) {
    fstest::Options options; // no virtual mount points
    // A moment in which nothing was mounted elsewhere on the machine.
    std::vector<MountLine> kernel;
    std::unique_ptr<MountList> made;
    // Mounts on a busy machine can change between two readings. If the table is the same before
    // and after the list was made, the list can be compared with it; after 20 attempts the last
    // pair is used as it is.
    for (int attempt = 0; attempt < 20; ++attempt) {
        kernel = readProcMounts();
        made = std::make_unique<MountList>();
        if (readProcMounts() == kernel)
            break;
    }
    MountList &list = *made;
    // This check has to stop the test on a mismatch, since the loop below indexes both lists with
    // the same i.
    ASSERT_EQ((int)kernel.size(), list.count);
    // The entry array holds one more slot than count, a null pointer that ends it.
    EXPECT_EQ(nullptr, list.query.entries[list.count]);
    for (int i = 0; i < list.count; ++i) {
        const mountEntry_t *e = list.query.entries[i];
        SCOPED_TRACE(kernel[i].dir);
        EXPECT_EQ(kernel[i].dir, e->mountPoint);
        EXPECT_EQ(kernel[i].dir, e->name);
        EXPECT_EQ(kernel[i].device, e->device);
        // The entry carries its own name for CD file systems, "RO-FS"; the other type names come
        // through as the kernel writes them.
        EXPECT_EQ(kernel[i].type == "iso9660" ? "RO-FS" : kernel[i].type, e->type);
        EXPECT_EQ(kernel[i].options, e->options);
        EXPECT_EQ(0, e->virtualMountPoint);
    }
    EXPECT_EQ((int)kernel.size(), GetMountNumber());
}

// What GetFSInfo must say of a path, from statfs and stat themselves.
void expectAgreesWithStatfs(const std::string &path) {
    SCOPED_TRACE(path);
    struct statfs sfs, after;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    fioStatFSInfo info;
    // Other processes change the free space of a busy file system, and it
    // can go back to where it was between two readings: take a moment in
    // which both readings and GetFSInfo's own agree.
    bool still = false;
    uint64_t unit = 0, capacity = 0, occupancy = 0;
    for (int attempt = 0; attempt < 200 && !still; ++attempt) {
        ASSERT_EQ(0, statfs(path.c_str(), &sfs));
        // The pattern 0x5A in each byte makes fields the call does not set recognisable: an
        // untouched 32-bit word still reads 0x5A5A5A5A.
        memset(&info, 0x5A, sizeof(info));
        ASSERT_EQ(0, GetFSInfo(path.c_str(), &info));
        ASSERT_EQ(0, statfs(path.c_str(), &after));
        // The block counts are in units of f_frsize; where a file system leaves that at 0, f_bsize
        // takes its place.
        unit = sfs.f_frsize ? sfs.f_frsize : sfs.f_bsize;
        capacity = (uint64_t)sfs.f_blocks * unit;
        // Computed from the blocks available to ordinary users, so blocks reserved for root count
        // as occupied.
        occupancy = ((uint64_t)sfs.f_blocks - sfs.f_bavail) * unit;
        // Accepted only when the numbers before and after the call are the same and the call
        // itself saw them too. The first two conditions alone would miss a change that was undone
        // in between.
        still = after.f_bavail == sfs.f_bavail && after.f_blocks == sfs.f_blocks &&
                info.fsOccupancy == occupancy;
    }
    if (!still) {
        // It never stood still: only what does not move can be compared.
        EXPECT_EQ(capacity, info.fsCapacity);
        EXPECT_LE(info.fsOccupancy, info.fsCapacity);
        EXPECT_EQ((uint64_t)st.st_ino, info.fsInode);
        EXPECT_EQ(path, info.fsName);
        return;
    }
    EXPECT_EQ(capacity, info.fsCapacity);
    EXPECT_EQ(occupancy, info.fsOccupancy);
    EXPECT_EQ((uint32_t)sfs.f_bsize, info.fsBlockSize);
    // A file system without blocks, such as /proc, counts as 100 percent used, which also avoids a
    // division by zero. Otherwise the percentage is cut off, not rounded: 999 of 1000 blocks gives
    // 99.
    EXPECT_EQ(capacity == 0 ? 100u : (uint32_t)(occupancy * 100 / capacity), info.fsPercntUsed);
    EXPECT_DOUBLE_EQ((double)capacity / 1024 + 0.5, info.fsCapacityKB);
    EXPECT_EQ((uint64_t)st.st_ino, info.fsInode);
    EXPECT_EQ((uint64_t)st.st_dev, info.fsDevice);
    EXPECT_EQ(path, info.fsName);
    EXPECT_EQ('/', info.fsSeparator);
    EXPECT_EQ(0, info.fsAttributes);
    EXPECT_EQ(1u, info.fsIsRealFS);
    EXPECT_EQ(1u, info.fsFlag1);
    EXPECT_EQ(0u, info.fsFlag2);
    EXPECT_EQ(0u, info.fsIsMSDfs);
    EXPECT_EQ(1u, info.bIsFSCaseSensitive);
    // Fields GetFSInfo leaves alone keep what was there.
    EXPECT_EQ(0x5A5A5A5Au, info.fsUnsetWord);
    EXPECT_EQ(0x5A5A5A5Au, info.fsVirtualMountPoint);

    // The type name and code by the statfs type number.
    struct Type {
        uint32_t magic;
        const char *name;
        uint32_t code;
    };
    // Two numbers lead to the same name "VREX" and code 41. A number that is not in the table
    // keeps "UNKNOWN" and code 0, and so does the code of an ext file system.
    const Type types[] = {
        {0x6969, "NFS", 2},     {0x9660, "ISOFS", 0},        {0x9FA0, "VMFS", 0},
        {0xBEEF, "VREX", 41},   {0x56524558, "VREX", 41},    {0x4D44, "VFAT", 0},
        {0x3153464A, "JFS", 0}, {0x52654973, "REISERFS", 0}, {0x58465342, "XFS", 40},
        {0x5CAD5883, "EFS", 0}, {0x6E737300, "NSS", 57},     {0xA501FCF5, "VXFS", 0}};
    uint32_t magic = (uint32_t)sfs.f_type;
    std::string name = "UNKNOWN";
    uint32_t code = 0;
    for (const Type &t : types)
        if (t.magic == magic) {
            name = t.name;
            code = t.code;
        }
    // The ext versions share this one number, so statfs cannot tell them apart. Which of the names
    // is right depends on the mount table and is checked in tests of its own; here the beginning
    // has to do.
    if (magic == 0xEF53) {
        EXPECT_TRUE(std::string(info.fsType).rfind("EXT", 0) == 0) << info.fsType;
    } else {
        EXPECT_EQ(name, info.fsType);
    }
    EXPECT_EQ(code, info.fsTypeCode);
    EXPECT_EQ(magic == 0x6969 ? 1u : 0u, info.fsRemote);
    EXPECT_EQ(magic == 0x9660 ? 1u : 0u, info.fsRemovable);
}

TEST(GetFSInfo, AgreesWithStatfsOnTheMachinesFileSystems) {
    fstest::Options options;
    std::string dir = fstest::makeTempDir("fsinfo");
    for (const char *path : {"/", "/proc", "/sys", "/tmp"}) {
        struct stat st;
        if (stat(path, &st) == 0)
            expectAgreesWithStatfs(path);
    }
    // A plain directory rather than a mount point: the call accepts a path inside a file system
    // and reports that path as the name.
    expectAgreesWithStatfs(dir);
    fstest::removeTree(dir);
}

TEST(GetFSInfo, RootTypeNameFollowsTheMountTable) {
    struct statfs sfs;
    ASSERT_EQ(0, statfs("/", &sfs));
    if ((uint32_t)sfs.f_type != 0xEF53)
        GTEST_SKIP() << "the root file system is no ext file system here";
    // The type in the first line for "/" decides, even if the table has more than one. An ext type
    // other than ext4 or ext3 is expected to be shown as "EXT2".
    std::string type;
    for (const MountLine &l : readProcMounts())
        if (l.dir == "/" && type.empty())
            type = l.type;
    fioStatFSInfo info{};
    ASSERT_EQ(0, GetFSInfo("/", &info));
    EXPECT_STREQ(type == "ext4" ? "EXT4" : type == "ext3" ? "EXT3" : "EXT2", info.fsType);
    EXPECT_EQ(0u, info.fsTypeCode);
}

TEST(GetFSInfo, ErrorsOfThePathAreMappedCodes) {
    fstest::Options options;
    fioStatFSInfo info{};
    // An empty, a null and a missing path end in the same code, 104, so a caller cannot tell them
    // apart by it.
    EXPECT_EQ(104, GetFSInfo("", &info));
    EXPECT_EQ(104, GetFSInfo(nullptr, &info));
    EXPECT_EQ(104, GetFSInfo("/no/such/path/at/all", &info));
    // A device path that is neither listed nor mounted, but holds no volume.
    EXPECT_EQ(-1, GetFSInfo("/dev/null", &info));
    // The device of a mounted file system is refused.
    for (const MountLine &l : readProcMounts())
        if (l.dir == "/" && l.device.rfind("/dev/", 0) == 0) {
            // Checked where the root's device is a path below /dev; on an overlay root, for
            // example, the loop finds no such line and ends without a check.
            EXPECT_EQ(3007, GetFSInfo(l.device.c_str(), &info));
            break;
        }
}

TEST(GetFSInfo, RawVolumeGivesItsDeviceSize) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control == -1)
        GTEST_SKIP() << "no loop devices here";
    std::string dir = fstest::makeTempDir("rawvol");
    std::string image = dir + "/image";
    // 6145 sectors of 512 bytes, deliberately not a whole number of kilobytes: the size is 3072.5
    // KB, and with the 0.5 that is added fsCapacityKB comes to 3073.
    const off_t size = 3 * 1024 * 1024 + 512;
    int backing = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(0, ftruncate(backing, size));
    std::string device;
    int loop = -1;
    for (int attempt = 0; attempt < 10 && loop == -1; ++attempt) {
        // This names a free device but does not reserve it. Another process can attach a file to
        // it before LOOP_SET_FD does, which then fails and leads to another attempt, ten at most.
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        device = "/dev/loop" + std::to_string(n);
        loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop != -1 && ioctl(loop, LOOP_SET_FD, backing) != 0) {
            close(loop); // taken by someone else meanwhile
            loop = -1;
        }
    }
    close(control);
    if (loop == -1) {
        close(backing);
        fstest::removeTree(dir);
        GTEST_SKIP() << "no free loop device";
    }
    fioStatFSInfo info{};
    int rc = GetFSInfo(device.c_str(), &info);
    // The device is detached and the files are removed before the first assertion, which would
    // otherwise leave the function early with the loop device still attached.
    ioctl(loop, LOOP_CLR_FD);
    close(loop);
    close(backing);
    fstest::removeTree(dir);
    ASSERT_EQ(0, rc);
    EXPECT_STREQ("RAW", info.fsType);
    EXPECT_EQ((uint64_t)size, info.fsCapacity);
    // Nothing is known of the use of a raw volume, so it counts as full: occupancy equals
    // capacity, and inode and device stay 0.
    EXPECT_EQ((uint64_t)size, info.fsOccupancy);
    EXPECT_EQ(512u, info.fsBlockSize);
    EXPECT_EQ(100u, info.fsPercntUsed);
    EXPECT_DOUBLE_EQ((double)size / 1024 + 0.5, info.fsCapacityKB);
    EXPECT_EQ(0u, info.fsInode);
    EXPECT_EQ(0u, info.fsDevice);
    EXPECT_EQ(device, info.fsName);
    EXPECT_EQ(0u, info.fsTypeCode);
}

TEST(GetFSInfo, HungFileSystemIsStaleAndAnAnsweringOneIsMeasured) {
    std::string dir = fstest::makeTempDir("fsinfo_hung");
    // The mount is made in a child with a mount namespace of its own, so the file system that
    // hangs is not seen by the rest of the machine.
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        HungFs fs;
        std::string reason;
        if (!fs.mountOn(dir, &reason))
            fstest::skipChild(reason);
        fstest::Options options;
        // The lookup of "hangX" is held by the server and not released here, so it is this limit
        // that ends the wait in GetFSInfo.
        options.set("NFSTIMEOUT 1");
        fioStatFSInfo info{};
        // The time-out's ESTALE, mapped.
        EXPECT_EQ(171, GetFSInfo((dir + "/hangX").c_str(), &info));
        // The root answers: 1000 blocks, 300 of them available.
        ASSERT_EQ(0, GetFSInfo(dir.c_str(), &info));
        EXPECT_EQ(1000u * 4096, info.fsCapacity);
        // 1000 blocks less the 300 available are 700 in use. The server also reports 400 free
        // blocks; taking those instead would give 600 and 60 percent.
        EXPECT_EQ(700u * 4096, info.fsOccupancy);
        EXPECT_EQ(70u, info.fsPercntUsed);
        EXPECT_STREQ("UNKNOWN", info.fsType);
    });
    fstest::removeTree(dir);
}

// ---------------------------------------------------------------------------
// Over a mount table of our own

// A private /etc with the given mount table, in a child with its own mounts.
class OwnMountTable : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before the child starts, so the parent can remove it in TearDown however the child
        // ended.
        dir = fstest::makeTempDir("own_mtab");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fstest::removeTree(dir); }
    std::string dir;
};

// Eighteen lines, each aimed at one rule: a type that merely begins like a known one, bind and
// loop options, an ignored entry, swap, and mounts below an automounter next to one whose path
// only looks alike (/net2). Two tests use the table and expect results in its order, so a new line
// also changes their counts and lists.
const char kTypeTable[] = "/dev/sda1 / ext4 rw 0 0\n"
                          "/dev/sdb1 /data ext4dev rw 0 0\n"
                          "srv:/x /mnt/nfs nfs rw,hard 0 0\n"
                          "srv:/y /mnt/nfs4 nfs4 rw 0 0\n"
                          "/data/dir /bound none rw,bind 0 0\n"
                          "/dev/sr0 /cdrom iso9660 ro 0 0\n"
                          "/dev/loop3 /image iso9660 ro,loop 0 0\n"
                          "proc /proc proc rw 0 0\n"
                          "/dev/sdc1 /ignored ext4 rw,ignore 0 0\n"
                          "/dev/sdd1 none swap sw 0 0\n"
                          "tmpfs /scratch tmpfs rw 0 0\n"
                          "/dev/sde1 /xdata xfs rw 0 0\n"
                          "/dev/sdf1 /excluded ext3 rw 0 0\n"
                          "auto.net /net autofs rw 0 0\n"
                          "srv:/h /net/host nfs rw 0 0\n"
                          "/dev/sdg1 /net/disk ext4 rw 0 0\n"
                          "/dev/sdh1 /net2 ext4 rw 0 0\n"
                          "/dev/sdi1 /net/host/bind none rw,bind 0 0\n";

TEST_F(OwnMountTable, TypeRulesClassifyEveryLine) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        fstest::privateEtc(kTypeTable, "");
        fstest::Options options;
        // The pattern matches /excluded and no other mount point of the table. That line has no
        // other reason to be excluded, unlike /ignored, which carries the option "ignore".
        options.set("EXCLUDE.FS /excl*");
        MountList list;
        ASSERT_EQ(18, list.count);

        struct Expect {
            const char *mountPoint;
            int fsClass;
            const char *type;
            int excluded, loop, nfs, automount, automounted, indirect;
        };
        // Class 1 is local, 2 NFS, 4 a CD and 256 the rest. The flags are independent of the
        // class: /net/host/bind is local, yet it is a loop mount and lies below the automounter
        // /net. The automounter itself has automount set but not automounted, which marks the
        // mounts below it. Loop mounts and whatever belongs to an automounter are indirect.
        const Expect expected[] = {
            {"/", 1, "ext4", 0, 0, 0, 0, 0, 0},
            {"/data", 256, "ext4dev", 0, 0, 0, 0, 0, 0}, // type names match whole
            {"/mnt/nfs", 2, "nfs", 0, 0, 1, 0, 0, 0},
            {"/mnt/nfs4", 256, "nfs4", 0, 0, 0, 0, 0, 0},
            {"/bound", 1, "none", 0, 1, 0, 0, 0, 1},
            {"/cdrom", 4, "RO-FS", 0, 0, 0, 0, 0, 0},
            {"/image", 4, "RO-FS", 0, 1, 0, 0, 0, 1},
            {"/proc", 256, "proc", 1, 0, 0, 0, 0, 0},
            {"/ignored", 1, "ext4", 1, 0, 0, 0, 0, 0},
            {"none", 256, "swap", 1, 0, 0, 0, 0, 0},
            {"/scratch", 256, "tmpfs", 0, 0, 0, 0, 0, 0},
            {"/xdata", 1, "xfs", 0, 0, 0, 0, 0, 0},
            {"/excluded", 1, "ext3", 1, 0, 0, 0, 0, 0}, // EXCLUDE.FS
            {"/net", 256, "autofs", 1, 0, 0, 1, 0, 1},
            {"/net/host", 2, "nfs", 0, 0, 1, 1, 1, 1},
            {"/net/disk", 1, "ext4", 0, 0, 0, 1, 1, 1},
            {"/net2", 1, "ext4", 0, 0, 0, 0, 0, 0}, // not below /net
            {"/net/host/bind", 1, "none", 0, 1, 0, 1, 1, 1},
        };
        for (const Expect &x : expected) {
            SCOPED_TRACE(x.mountPoint);
            const mountEntry_t *e = list.at(x.mountPoint);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(x.fsClass, e->fsClass);
            EXPECT_STREQ(x.type, e->type);
            EXPECT_EQ(x.excluded, e->excluded);
            EXPECT_EQ(x.loop, e->loop);
            EXPECT_EQ(x.nfs, e->nfs);
            EXPECT_EQ(x.automount, e->automount);
            EXPECT_EQ(x.automounted, e->automounted);
            EXPECT_EQ(x.indirect, e->indirect);
        }

        // Excluded entries count as class 256 unless the filter has 0x200.
        EXPECT_EQ((std::vector<std::string>{"/", "/bound", "/xdata", "/net/disk", "/net2",
                                            "/net/host/bind"}),
                  list.names(MNT_CLASS_LOCAL));
        // The extra bit brings in /ignored and /excluded, whose own class is 1. The swap entry,
        // /proc and /net stay out, since they are class 256 with or without it.
        EXPECT_EQ((std::vector<std::string>{"/", "/bound", "/ignored", "/xdata", "/excluded",
                                            "/net/disk", "/net2", "/net/host/bind"}),
                  list.names(MNT_CLASS_LOCAL | MNT_FILTER_EXCLUDED_TOO));
        EXPECT_EQ((std::vector<std::string>{"/mnt/nfs", "/net/host"}), list.names(MNT_CLASS_NFS));
        // 0xFFFF contains the bit for excluded entries as well as the classes, so the walk returns
        // the whole table.
        EXPECT_EQ(18u, list.names(0xFFFF).size());
    });
}

TEST_F(OwnMountTable, FileSystemListsSelectByClassLoopAndAutomount) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        fstest::privateEtc(kTypeTable, "");
        using L = std::vector<std::string>;
        struct Case {
            int flags;
            L expected;
        };
        // The low flags split the classes further: 0x01 gives local file systems that are neither
        // loop nor automounted, 0x08 the local loop mounts, 0x20 the local ones below an
        // automounter, 0x10 the NFS ones there. /net/host/bind is both loop and automounted and
        // appears under 0x20, not 0x08. Flags can be combined, as in 0x0A = 0x02 + 0x08, and the
        // result keeps the order of the table. 0x200 alone selects no class and so gives nothing.
        const Case cases[] = {
            // Excluded file systems are listed too.
            {0x01, {"/", "/ignored", "/xdata", "/excluded", "/net2"}},
            {0x40, {"/", "/ignored", "/xdata", "/excluded", "/net2"}},
            {0x08, {"/bound"}},
            {0x20, {"/net/disk", "/net/host/bind"}},
            {0x02, {"/mnt/nfs"}},
            {0x80, {"/mnt/nfs"}},
            {0x10, {"/net/host"}},
            {0x04, {"/cdrom", "/image"}},
            {0x100, {"/data", "/mnt/nfs4", "/proc", "none", "/scratch", "/net"}},
            {0x0A, {"/mnt/nfs", "/bound"}},
            {0x200, {}},
        };
        for (const Case &c : cases)
            EXPECT_EQ(c.expected, takeList(GetFSList(c.flags))) << "flags " << std::hex << c.flags;
    });
}

TEST_F(OwnMountTable, EmptyOrMissingTableGivesNothing) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        fstest::privateEtc("", "");
        // The first pass sees an empty table and deletes it at its end, so the second pass runs
        // without one. Both must give the same results: a count of 0, null lists and code 102 from
        // the mount-entry call.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "empty" : "missing");
            EXPECT_EQ(0, GetMountNumber());
            MountList list;
            EXPECT_EQ(0, list.count);
            EXPECT_EQ(nullptr, GetFSList(0xFFFF));
            EXPECT_EQ(nullptr, new_FileSpaceList(0xFFFF));
            int pool = VUDP_CREATE(10);
            void *entries = &pool;
            EXPECT_EQ(102, fsGetMountEntries(&entries, pool));
            VUDP_DESTROY(pool);
            unlink("/etc/mtab");
        }
    });
}

TEST_F(OwnMountTable, FileSpacesAreTheReachableIncludedFileSystems) {
    // Read from the real file system before the child replaces /etc; it decides further down
    // whether the checks of the ext type name apply on this machine.
    struct statfs sfs;
    ASSERT_EQ(0, statfs(dir.c_str(), &sfs));
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        // dir/missing is in the table below but not created here, so it stands for a mount point
        // that cannot be examined. dir/a2 is created but not in the table; its name begins like
        // dir/a, which matters for the type lookup at the end.
        for (const char *d : {"/a", "/b", "/a2", "/a2/x", "/c"})
            ASSERT_EQ(0, mkdir((dir + d).c_str(), 0755));
        std::string table = "/dev/r / ext2 rw 0 0\n"
                            "/dev/a " +
                            dir + "/a ext4 rw 0 0\n" + "/dev/b " + dir + "/b ext3 rw 0 0\n" +
                            "/dev/m " + dir + "/missing ext4 rw 0 0\n" + "/dev/c " + dir +
                            "/c ext3 rw 0 0\n" + "/dev/c2 " + dir + "/c ext4 rw 0 0\n";
        fstest::privateEtc(table, "");
        fstest::Options options;
        options.set("EXCLUDE.FS " + dir + "/b");

        // Walks a whole file-space list and returns the names. One spec and one info block serve
        // all the steps and are overwritten each time, so the name is copied out at once. The spec
        // and the list are freed separately.
        auto iterate = [&](unsigned short filter) {
            std::vector<std::string> names;
            FileSystemQuery_t *list = new_FileSpaceList(filter);
            EXPECT_NE(nullptr, list);
            if (list == nullptr)
                return names;
            fileSpec_t *spec = fmNewFileSpec("", "", "");
            fioStatFSInfo info{};
            while (list->next(list, &info, spec) == 0) {
                EXPECT_STREQ(spec->fs, info.fsName);
                names.push_back(spec->fs);
            }
            // Asking once more after the end must give the end code again and not start over. This
            // call goes to the function itself instead of through the list's next pointer.
            EXPECT_EQ(RC_FS_LIST_END, fsGetNextFileSpace(list, &info, spec));
            fmDeleteFileSpec(spec);
            delete_FileSpaceList(list);
            return names;
        };
        // The excluded file system is left out, and so is the missing mount
        // point, which cannot be measured; the two lines of dir/c stay two.
        EXPECT_EQ((std::vector<std::string>{"/", dir + "/a", dir + "/c", dir + "/c"}),
                  iterate(0x01));
        // With all bits set, the excluded dir/b comes back, whereas dir/missing stays out because
        // the reason is not the filter but the failed measurement.
        EXPECT_EQ((std::vector<std::string>{"/", dir + "/a", dir + "/b", dir + "/c", dir + "/c"}),
                  iterate(0xFFFF));

        // The mount-entry list holds the same file spaces with their identity.
        int pool = VUDP_CREATE(10);
        void *first = nullptr;
        // The chain is built in the given pool: the test walks it by next and then destroys the
        // pool, without freeing entries one by one. The names and identities must therefore be
        // used before that.
        ASSERT_EQ(0, fsGetMountEntries(&first, pool));
        std::vector<std::string> names;
        for (auto *e = static_cast<fsMountEntry_t *>(first); e; e = e->next) {
            names.push_back(e->fsName);
            struct stat st;
            ASSERT_EQ(0, stat(e->fsName, &st));
            EXPECT_EQ((uint64_t)st.st_ino, e->inode);
            EXPECT_EQ((uint64_t)st.st_dev, e->device);
        }
        EXPECT_EQ((std::vector<std::string>{"/", dir + "/a", dir + "/b", dir + "/c", dir + "/c"}),
                  names);
        VUDP_DESTROY(pool);

        // The ext type name comes from the mount table: an exact entry (the
        // first of two), else the longest plain-text prefix.
        if ((uint32_t)sfs.f_type == 0xEF53) {
            struct Case {
                std::string path;
                const char *type;
            };
            // dir/a2/x has no line of its own. As plain text it begins with dir/a, which is longer
            // than "/", so it takes that line's ext4 although it does not lie below dir/a. dir
            // itself is matched by "/" alone and gets EXT2. dir/c has an ext3 and an ext4 line,
            // and the first counts.
            const Case cases[] = {{dir + "/a", "EXT4"},
                                  {dir + "/b", "EXT3"},
                                  {dir + "/c", "EXT3"},
                                  {dir + "/a2/x", "EXT4"},
                                  {dir, "EXT2"}};
            for (const Case &c : cases) {
                fioStatFSInfo info{};
                ASSERT_EQ(0, GetFSInfo(c.path.c_str(), &info)) << c.path;
                EXPECT_STREQ(c.type, info.fsType) << c.path;
            }
        }
    });
}

// Catalogue and standard output of the child in files, to see the messages.
// A message object of its own shows them on standard output: an earlier test
// of the process may have left its own output functions in the global one.
void startMessages(const std::string &dir) {
    // Meant for a child process: it replaces the message object and redirects standard output
    // without putting either back.
    if (newNlsGlobalObject(nullptr, 0) == nullptr)
        fstest::skipChild("no message object");
    nlsReturnInfo_t info;
    if (nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
               nullptr) != 0)
        fstest::skipChild("no message catalogue");
    fflush(stdout);
    if (freopen((dir + "/stdout").c_str(), "w", stdout) == nullptr)
        fstest::skipChild("cannot redirect standard output");
}

std::string shownMessages(const std::string &dir) {
    // Output to a file is held in a buffer, so without the flush the latest messages would be
    // absent from what is read. The whole file is returned, including messages seen by an earlier
    // call.
    fflush(stdout);
    std::ifstream in(dir + "/stdout");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(OwnMountTable, VirtualMountPointsJoinTheFileSystemThatHoldsThem) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        for (const char *d : {"/dir", "/fs", "/fs/sub", "/auto", "/auto/sub", "/t", "/t/d"})
            ASSERT_EQ(0, mkdir((dir + d).c_str(), 0755));
        fstest::writeFile(dir + "/file", "x");
        ASSERT_EQ(0, symlink((dir + "/fs/sub").c_str(), (dir + "/link").c_str()));
        // A relative target is resolved from the directory that holds the link, so this leads to
        // the same place as the absolute one. A lookup from the current directory would find
        // nothing.
        ASSERT_EQ(0, symlink("fs/sub", (dir + "/rellink").c_str()));
        std::string table = "/dev/x / ext4 rw 0 0\n"
                            "/dev/y " +
                            dir + "/fs ext3 rw,noatime 0 0\n" + "auto.x " + dir +
                            "/auto autofs rw 0 0\n" + "tmpfs " + dir + "/t tmpfs rw 0 0\n";
        fstest::privateEtc(table, "");
        startMessages(dir);
        // Four of these are accepted and four refused: dir/fs is itself a mount point,
        // dir/auto/sub lies below an automounter, dir/file is no directory and dir/missing does
        // not exist.
        std::vector<std::string> paths = {dir + "/dir",  dir + "/fs",     dir + "/auto/sub",
                                          dir + "/link", dir + "/file",   dir + "/missing",
                                          dir + "/t/d",  dir + "/rellink"};
        fstest::Options options;
        for (auto &p : paths)
            options.set("VIRTUALMOUNTPOINT " + p);
        options.set("FOLLOWSYMBOLIC YES");

        MountList list;
        // Four lines from the table and the four accepted paths. The loop below uses the offset 4,
        // so the added entries must follow those of the table and keep the order in which they
        // were configured.
        ASSERT_EQ(4 + 4, list.count);
        struct Expect {
            std::string name;
            const char *device, *type;
            int fsClass;
        };
        const Expect added[] = {
            {dir + "/dir", "/dev/x", "ext4", 1},
            {dir + "/link", "/dev/y", "ext3", 1}, // through the link, named as configured
            {dir + "/t/d", "tmpfs", "tmpfs", 1},  // 256 becomes 1
            {dir + "/rellink", "/dev/y", "ext3", 1},
        };
        for (int i = 0; i < 4; ++i) {
            // An added entry takes device, type and options from the file system that holds the
            // directory, but both its name and its mount point are the configured path, not the
            // place a link leads to.
            const mountEntry_t *e = list.query.entries[4 + i];
            SCOPED_TRACE(added[i].name);
            EXPECT_EQ(added[i].name, e->name);
            EXPECT_EQ(added[i].name, e->mountPoint);
            EXPECT_STREQ(added[i].device, e->device);
            EXPECT_STREQ(added[i].type, e->type);
            EXPECT_EQ(added[i].fsClass, e->fsClass);
            EXPECT_EQ(1, e->virtualMountPoint);
            EXPECT_EQ(1, e->indirect);
            EXPECT_EQ(0, e->excluded);
            EXPECT_EQ(0, e->automount);
        }
        // Entry 5 is dir/link, the second one added; its options are those of the dir/fs line,
        // where the link ends.
        EXPECT_STREQ("rw,noatime", list.query.entries[5]->options);

        std::string shown = shownMessages(dir);
        EXPECT_NE(std::string::npos, shown.find("QRM1278W")) << shown; // dir/fs
        EXPECT_NE(std::string::npos, shown.find("'" + dir + "/fs'")) << shown;
        EXPECT_NE(std::string::npos, shown.find("QRM1279W")) << shown; // below the automounter
        EXPECT_NE(std::string::npos, shown.find("QRM1495E")) << shown; // a regular file
        EXPECT_NE(std::string::npos, shown.find("QRM1492E")) << shown; // missing

        // Without following links, the link is refused.
        options.set("FOLLOWSYMBOLIC NO");
        MountList noFollow;
        // Both links drop out, which leaves dir and dir/t/d beside the four lines of the table.
        EXPECT_EQ(4 + 2, noFollow.count);
        EXPECT_NE(std::string::npos, shownMessages(dir).find("QRM1494E"));
    });
}

TEST_F(OwnMountTable, AutomountPathThatIsNoAutomounterMountIsReported) {
    FS_RUN_IN_CHILD(fstest::PID_NS, [&] {
        fstest::privateEtc("/dev/x / ext4 rw 0 0\nauto.n /net autofs rw 0 0\n"
                           "/dev/y /home ext4 rw 0 0\n",
                           "");
        ASSERT_EQ(0, new_TraceObject(ctCLSpaceMGT, 0, nullptr));
        // The trace must be open and its FS class enabled before the list is made, as the messages
        // are written while GetMountList runs.
        ASSERT_EQ(0, trBegin((dir + "/trace.out").c_str(), 0));
        ASSERT_EQ(0, trEnable("-PREFIX -TIMESTAMP FS", 1));
        nlsReturnInfo_t info;
        if (nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                   nullptr) != 0)
            fstest::skipChild("no message catalogue");
        fstest::Options options;
        options.addAutomount("/net");
        options.addAutomount("/home");
        MountList list;
        EXPECT_EQ(3, list.count);
        // Closed before it is read, so that the file holds everything written so far.
        trClose(0);
        std::ifstream in(dir + "/trace.out");
        std::stringstream text;
        text << in.rdbuf();
        std::string trace = text.str();
        // The list is filled as the AUTOMOUNT option fills it once the
        // automounter took the paths.  No automount daemon runs here: both
        // paths fail to mount, and /home, listed but not by the automounter,
        // is reported once more.
        size_t home = 0, net = 0;
        // Takes the whole line around each hit and counts it for the path it names. Stepping on by
        // one character is enough, since the message number cannot be found again until the next
        // message.
        for (size_t at = 0; (at = trace.find("QRM1108W", at)) != std::string::npos; ++at) {
            size_t end = trace.find('\n', at);
            std::string line = trace.substr(at, end - at);
            home += line.find("'/home'") != std::string::npos;
            net += line.find("'/net'") != std::string::npos;
        }
        EXPECT_EQ(2u, home) << trace;
        EXPECT_EQ(1u, net) << trace;
    });
}

// The read system calls this process has made so far.
long readCalls() {
    // The file consists of pairs of a name and a number, and "syscr:" is the count of read calls.
    // If it is not there, -1 is returned; two such results differ by 0. Reading the file costs a
    // few read calls of its own.
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = -1;
    while (in >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

// An /etc/mtab that is the kernel's table is read once and then again only
// when the mount table changes; a plain file is read on every call.
TEST_F(OwnMountTable, KernelTableIsKeptUntilTheMountTableChanges) {
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        // The plain table from privateEtc is only a placeholder here; it is replaced by a link to
        // the kernel's table.
        fstest::privateEtc("", "");
        unlink("/etc/mtab");
        ASSERT_EQ(0, symlink("/proc/self/mounts", "/etc/mtab"));
        std::string under = dir + "/under";
        ASSERT_EQ(0, mkdir(under.c_str(), 0755));
        // Makes a new list at each call, so the answer reflects the table at that moment and not
        // one kept by the test.
        auto listed = [&] {
            MountList list;
            return list.at(under) != nullptr;
        };
        // This first call loads the table and also gives the number of lines the later steps count
        // from. It must come before the reads are measured, or loading the table would be
        // included.
        int lines = GetMountNumber();
        ASSERT_GT(lines, 0);
        EXPECT_FALSE(listed());

        // No change: the table is not read again.
        long before = readCalls();
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(lines, GetMountNumber());
            MountList list;
            EXPECT_EQ(lines, list.count);
        }
        long reads = readCalls() - before;
        // Each of the 200 rounds asks twice. If the table were read anew each time there would be
        // at least 400 reads, so a limit of 20 tells the cases apart and still leaves room for the
        // reads that readCalls makes itself.
        EXPECT_LT(reads, 20) << "400 lookups of an unchanged table made " << reads << " reads";

        // Every change shows at the next call.
        struct Step {
            const char *what;
            std::function<int()> change;
            int lines;
            bool listed;
        } steps[] = {
            {"mount", [&] { return mount("vudtest", under.c_str(), "tmpfs", 0, nullptr); },
             lines + 1, true},
            {"mount on top", [&] { return mount("vudtest", under.c_str(), "tmpfs", 0, nullptr); },
             lines + 2, true},
            {"unmount one", [&] { return umount(under.c_str()); }, lines + 1, true},
            {"unmount the other", [&] { return umount(under.c_str()); }, lines, false},
        };
        // The steps build on each other and must stay in this order: the line count goes up by
        // one, up again, then down twice. After the first unmount the directory is still listed,
        // because the lower of the two file systems on it remains.
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            ASSERT_EQ(0, s.change()) << strerror(errno);
            // The first call after a change has to notice it; there is no pause or extra call in
            // between that could hide a late refresh.
            EXPECT_EQ(s.lines, GetMountNumber());
            EXPECT_EQ(s.listed, listed());
        }

        // The name comes to stand for a plain file: read on every call.
        unlink("/etc/mtab");
        // The stream is a temporary that is closed at the end of the statement, so the text is in
        // the file before the next call reads it.
        std::ofstream("/etc/mtab") << "/dev/sda1 / ext4 rw 0 0\n";
        EXPECT_EQ(1, GetMountNumber());
        // The file grows without any change to the mounts, so a table kept from the previous call
        // would still count 1.
        std::ofstream("/etc/mtab", std::ios::app) << "/dev/sdb1 /data ext4 rw 0 0\n";
        EXPECT_EQ(2, GetMountNumber());
        MountList list;
        EXPECT_NE(nullptr, list.at("/data"));
    });
}

// ---------------------------------------------------------------------------
// File specs

// The form for a type code gives the fields fioStatFS gives, but for the
// name of an ext file system (empty) and the inode and device (0).
TEST(FioStatFS, TypeFormAgreesButForTheExtName) {
    fstest::Options options;
    char dir[] = "/tmp/vud-statfs-type-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    for (const char *fs : {"/", "/proc", "/tmp", static_cast<const char *>(dir)}) {
        SCOPED_TRACE(fs);
        // Each call gets a spec of its own, because it stores the case sensitivity in the spec as
        // well; with a shared one the comparison of the two specs would mean nothing.
        fileSpec_t *a = fmNewFileSpec(fs, "", "");
        fileSpec_t *b = fmNewFileSpec(fs, "", "");
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        fioStatFSInfo full{}, quick{};
        ASSERT_EQ(0, fioStatFS(a, &full));
        ASSERT_EQ(0, fioStatFSType(b, &quick));
        EXPECT_EQ(full.fsTypeCode, quick.fsTypeCode);
        EXPECT_EQ(full.bIsFSCaseSensitive, quick.bIsFSCaseSensitive);
        EXPECT_EQ(a->bIsFSCaseSensitive, b->bIsFSCaseSensitive);
        // Capacity and block size stand still between the two calls. The occupied space is not
        // compared, since other processes can change it in the meantime.
        EXPECT_EQ(full.fsCapacity, quick.fsCapacity);
        EXPECT_EQ(full.fsBlockSize, quick.fsBlockSize);
        EXPECT_EQ(0u, quick.fsDevice);
        EXPECT_EQ(0u, quick.fsInode);
        EXPECT_EQ(full.fsRemote, quick.fsRemote);
        EXPECT_STREQ(full.fsName, quick.fsName);
        if (strncmp(full.fsType, "EXT", 3) == 0)
            EXPECT_STREQ("", quick.fsType);
        else
            EXPECT_STREQ(full.fsType, quick.fsType);
        fmDeleteFileSpec(a);
        fmDeleteFileSpec(b);
    }
    rmdir(dir);
    fileSpec_t *missing = fmNewFileSpec("/no/such/fs", "", "");
    fioStatFSInfo info{};
    EXPECT_EQ(104, fioStatFSType(missing, &info));
    fmDeleteFileSpec(missing);
}

TEST(FioStatFS, ExaminesTheVolumeButReportsTheFileSpaceName) {
    fstest::Options options; // no virtual mount points
    fileSpec_t *spec = fmNewFileSpec("/no/such/alias", "", "");
    ASSERT_NE(nullptr, spec);
    fioStatFSInfo info{};
    EXPECT_EQ(104, fioStatFS(spec, &info));

    // The file space stands for an actual volume: that is measured.
    spec->bUseVolAlias = 1;
    // The copy is made in the spec's own memory pool, and the test does not free it separately.
    spec->actualVolName = mpStrDup(spec->memPool, "/");
    // Cleared first, so that the 1 found below must have been stored by the call.
    spec->bIsFSCaseSensitive = 0;
    ASSERT_EQ(0, fioStatFS(spec, &info));
    struct stat st;
    ASSERT_EQ(0, stat("/", &st));
    EXPECT_EQ((uint64_t)st.st_ino, info.fsInode);
    EXPECT_STREQ("/no/such/alias", info.fsName);
    EXPECT_EQ(1, spec->bIsFSCaseSensitive);

    // A snapshot root that cannot be parsed gives the parser's code.
    spec->bSnapshotRoot = 1;
    // With bSnapshotRoot set, the file-space name is parsed first, and an empty one ends the call
    // there, although "/" is still set as the actual volume.
    fmSetFileSpace(spec, "");
    EXPECT_EQ(109, fioStatFS(spec, &info));
    fmDeleteFileSpec(spec);
}

// ---------------------------------------------------------------------------
// The file-space information block

TEST(FsGetFSInfo, UnpacksTheServerBlock) {
    unsigned char block[FSINFO_SERVER_LEN];
    // Because 7 is odd, 256 bytes in a row all differ under this pattern: byte 7 is 50 and byte 8
    // is 57. A field copied from a neighbouring offset therefore shows up.
    for (unsigned i = 0; i < sizeof(block); ++i)
        block[i] = (unsigned char)(i * 7 + 1);
    // Seven bytes with the terminating zero, so the string comparison ends here, while the
    // comparison of all 259 bytes below covers the rest of the field. Offset 17 + 259 = 276 is
    // where the snapshot time starts, and 276 + 8 = 284 is where the bitmap starts.
    memcpy(block + 17, "snap-1", 7);

    struct Case {
        unsigned char version, b284, b285;
        uint32_t bitmap;
    };
    // Version 2 takes the four bytes from 284 on with the first as the highest: 0x12, 0x34 and the
    // pattern's 0xD3 and 0xDA make 0x1234D3DA. Version 1 turns byte 284 with its top bit set into
    // 1 and ignores the 0x55 in the next byte. Version 0 gives 0 even with that bit set.
    const Case cases[] = {
        {2, 0x12, 0x34, 0x12340000u | (uint32_t(block[286]) << 8) | block[287]}, // as it is
        {1, 0x80, 0x00, 1},
        {1, 0x00, 0x55, 0},
        {0, 0x80, 0x55, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.version));
        block[16] = c.version;
        block[284] = c.b284;
        block[285] = c.b285;
        dsFSInfo_t out;
        // A field the call forgot would still hold 0xEE bytes and fail its comparison. It also
        // keeps a null or leftover pointer from passing unnoticed as platformInfo.
        memset(&out, 0xEE, sizeof(out));
        ASSERT_EQ(0, fsGetFSInfo(reinterpret_cast<unsigned char *>(&out),
                                 reinterpret_cast<char *>(block)));
        EXPECT_EQ(0, memcmp(&out.LastIncremental, block, 7));
        EXPECT_EQ(block[7], out.lastFSLetter);
        EXPECT_EQ(block[8], out.version);
        EXPECT_EQ(block[9], out.osType);
        EXPECT_EQ(block[10], out.fsType);
        EXPECT_EQ(block[11], out.cliType);
        const unsigned char *p = out.platformInfo;
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.version, p[FSINFO_PS_VERSION]);
        EXPECT_STREQ("snap-1", reinterpret_cast<const char *>(p + FSINFO_PS_SNAPSHOT_NAME));
        EXPECT_EQ(0, memcmp(p + FSINFO_PS_SNAPSHOT_NAME, block + 17, 259));
        EXPECT_EQ(0, memcmp(p + FSINFO_PS_SNAPSHOT_TIME, block + 276, 8));
        EXPECT_EQ(c.bitmap, GetFour(p + FSINFO_PS_BITMAP));
        // The call allocates platformInfo anew each time and hands it to the caller, who has to
        // free it; p points into it and is invalid from here on.
        VUD_FREE(out.platformInfo);
    }
}

TEST(FsTypes, CaseAndSupportByTypeName) {
    // The type name is compared as a whole: one more character, as in "API:ZIMVM2", and the type
    // is case-sensitive again.
    EXPECT_EQ(1, psIsFSCaseInsensitive("API:ZIMVM"));
    EXPECT_EQ(0, psIsFSCaseInsensitive("API:ZIMVM2"));
    EXPECT_EQ(0, psIsFSCaseInsensitive("EXT4"));
    struct Case {
        char separator;
        const char *type;
        int supported;
    };
    // Both the separator and the type can rule a file system out. EXT4 passes with '/' but not
    // with a backslash, and a zero separator is accepted. Names match whole here too: NTWFS is
    // refused, while NTWFS2 passes.
    const Case cases[] = {{'/', "EXT4", 1},   {'\0', "NFS", 1},      {'\\', "EXT4", 0},
                          {'/', "NTWFS", 0},  {'/', "NovellSMS", 0}, {'/', "NDS", 0},
                          {'/', "NTWFS2", 1}, {':', "NDS", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.supported, fsIsFSTypeSupported(c.separator, c.type)) << c.type;
}

} // namespace
