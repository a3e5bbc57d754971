// Mounted cluster file systems on real mounts: loop-mounted ext4 images in a
// private mount namespace stand for the cluster file systems of the node's
// configuration, the administration command is installed at its fixed path,
// and the answers are checked against the kernel's and `stat`'s.  Without
// loop devices or a mount namespace the test skips with a message.
#include "hsm/common/device_location.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/common/shell_commands.h"
#include "platform/mount_table.h"
#include "platform/mount_vrex.h"
#include "testing/isolated_rerun.h"
#include "testing/isolate_dirs.h"
#include "testing/child_run.h"
#include "testing/loop_mounts.h"

namespace {

namespace fs = std::filesystem;

using vudtest::MadeDirs;

int run(const std::vector<std::string> &argv, std::string *output = nullptr) {
    return vudtest::runCaptured(argv, output);
}

using vudtest::hostName;
using vudtest::trimmed;

std::vector<std::string> tableList() {
    mountedFSTable t;
    std::vector<std::string> names;
    char buffer[MOUNTED_FS_NAME_MAX + 1];
    while (t.getNextMountedFS(buffer) != nullptr)
        names.push_back(buffer);
    EXPECT_EQ((int)names.size(), t.getNumberOfMountedFS());
    EXPECT_EQ(nullptr, t.getNextMountedFS(buffer));
    EXPECT_STREQ("", buffer);
    t.reset();
    if (!names.empty()) {
        EXPECT_EQ(names[0], t.getNextMountedFS(buffer));
    }
    return names;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The figures of `stat -f` in the order of hsmFsStat.
std::string statF(const std::string &path) {
    std::string out;
    run({"stat", "-f", "-c", "%s %S %b %f %a %c %d", path}, &out);
    return trimmed(out);
}

std::string ours(const hsmFsStat &s) {
    std::ostringstream o;
    o << s.blockSize << " " << s.fragmentSize << " " << s.totalBlocks << " " << s.freeBlocks
      << " " << s.availBlocks << " " << s.totalFiles << " " << s.freeFiles;
    return o.str();
}

using Mounts = vudtest::LoopMounts;

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

// The child's part, in its own mount namespace with empty /usr/opk/vrexfs
// and /etc/pelk/Tarnwell.
void clusterMountsChild() {
    const char *root = getenv("VUD_MOUNT_ROOT");
    ASSERT_NE(nullptr, root);
    std::string r = root;
    fs::create_directories("/etc/pelk/Tarnwell/config");
    fs::create_directories("/usr/opk/vrexfs/bin");
    fs::create_directories("/usr/opk/vrexfs/etc");
    fs::copy_file(VUD_VREXVUD_PROGRAM, "/usr/opk/vrexfs/bin/vrexvud");
    Mounts m(r);
    ASSERT_TRUE(m.mount("fs1"));
    ASSERT_TRUE(m.mount("fs2"));
    fs::create_directories(r + "/fs1/sub/deeper");
    fs::create_directories(r + "/fs10/x");
    writeFile(r + "/fs1/sub/deeper/file", std::string(300000, 'a'));
    writeFile(VREX_FS_CONFIG, "# the node's cluster file systems\n" + r + "/fs1 vrexfs1 " +
                                           hostName() + "\n" + r + "/fs2 vrexfs2 othernode\n" +
                                           "bad line\n");

    // The table: fs1 is served here, fs2 by another node.
    std::vector<std::string> names = tableList();
    EXPECT_TRUE(contains(names, r + "/fs1"));
    EXPECT_FALSE(contains(names, r + "/fs2"));
    ASSERT_NE(nullptr, VrexDevLocationInfo::vrexDevLocationInfoInstance);
    VrexDevLocationInfo *where = VrexDevLocationInfo::vrexDevLocationInfoInstance;
    EXPECT_EQ(1, where->isVREXDeviceLocal("vrexfs1"));
    EXPECT_EQ(0, where->isVREXDeviceLocal("vrexfs2"));
    EXPECT_EQ(0, where->isVREXDeviceLocal("nodevice"));
    EXPECT_TRUE(fs::is_empty("/etc/pelk/Tarnwell/config")); // output files removed

    // A process that is not root asks the root daemon, which does not
    // answer here: its map stays empty and every device is non-local.
    pid_t user = fork();
    if (user == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        hsmSetWhoAmI("vudc"); // one connection attempt, not ten six seconds apart
        VrexDevLocationInfo asUser;
        _exit(asUser.getAllLocationInfo() == -1 && asUser.isVREXDeviceLocal("vrexfs1") == 0 ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(user, waitpid(user, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The mount of a path: fs10 is a directory beside fs1, not inside it.
    mountedFSTable t;
    char buffer[MOUNTED_FS_NAME_MAX + 1] = "unchanged";
    EXPECT_STREQ((r + "/fs1").c_str(), t.getMountedFS((r + "/fs1/sub/deeper").c_str(), buffer));
    EXPECT_STREQ((r + "/fs1").c_str(), t.getMountedFS((r + "/fs1").c_str(), buffer));
    std::string holder10 = t.getMountedFS((r + "/fs10/x").c_str(), buffer);
    EXPECT_NE(r + "/fs1", holder10);
    EXPECT_EQ(0u, r.find(holder10 == "/" ? "/" : holder10)) << holder10;

    // Mount directories and their types.
    EXPECT_EQ(2, IsMountedAndSupported((r + "/fs1").c_str()));
    EXPECT_EQ(2, IsMountedAndSupported((r + "/fs2").c_str()));
    EXPECT_EQ(0, IsMountedAndSupported((r + "/fs1/sub").c_str()));
    EXPECT_EQ(0, IsMountedAndSupported((r + "/fs10").c_str()));
    EXPECT_EQ(-1, IsMountedAndSupported(nullptr));
    EXPECT_TRUE(IsSupportedFsByFsName((r + "/fs1").c_str()));
    EXPECT_FALSE(IsMounted((r + "/fs1/sub").c_str()));
    EXPECT_TRUE(IsSupportedFs("VReX"));
    EXPECT_FALSE(IsSupportedFs("ext4"));
    EXPECT_FALSE(IsSupportedFs(nullptr));

    // The platform's view: the cluster file system's own type.
    fioStatFSInfo info{};
    ASSERT_EQ(0, GetFSInfo((r + "/fs1").c_str(), &info));
    EXPECT_STREQ("VREX", info.fsType);
    EXPECT_EQ(FS_TYPE_VREX, info.fsTypeCode);

    // MountPoint agrees with stat -c %m, also after the table changed.
    for (const std::string &p : {r + "/fs1/sub/deeper/file", r + "/fs1", r + "/fs2",
                                 r + "/fs10/x"}) {
        SCOPED_TRACE(p);
        std::string expected;
        run({"stat", "-c", "%m", p}, &expected);
        char *mp = MountPoint(p.c_str());
        ASSERT_NE(nullptr, mp);
        EXPECT_EQ(trimmed(expected), mp);
        VUD_FREE(mp);
    }
    osmerrno = 0;
    EXPECT_EQ(nullptr, MountPoint((r + "/nothing/here").c_str()));
    EXPECT_EQ(OSM_SYSCALL_FAILED, osmerrno);
    ASSERT_TRUE(m.mount("fs3"));
    char *mp3 = MountPoint((r + "/fs3/lost+found").c_str());
    ASSERT_NE(nullptr, mp3);
    EXPECT_STREQ((r + "/fs3").c_str(), mp3);
    VUD_FREE(mp3);

    // Space and inode figures as stat -f gives them.
    hsmFsStat s{};
    ASSERT_EQ(0, HsmGetFsStat((r + "/fs1").c_str(), &s));
    EXPECT_EQ(statF(r + "/fs1"), ours(s));
    EXPECT_EQ(-1, HsmGetFsStat((r + "/nothing").c_str(), &s));
    EXPECT_EQ(-1, HsmGetFsStat(nullptr, &s));
    uint64_t quota = 0;
    ASSERT_EQ(0, getQuotaDefault((r + "/fs1").c_str(), &quota));
    EXPECT_EQ(((uint64_t)s.fragmentSize * s.totalBlocks) >> 20, quota);
    EXPECT_GE(quota, 5u);
    EXPECT_LE(quota, 8u);

    // An empty configuration: the command reports no devices (19).
    writeFile(VREX_FS_CONFIG, "# nothing\n");
    VrexDevLocationInfo none;
    EXPECT_EQ(VREXVUD_NO_DEVICES, none.getAllLocationInfo());
    EXPECT_EQ(0, none.isVREXDeviceLocal("vrexfs1"));

    // Without the command every device is non-local, and the process goes on.
    fs::remove("/usr/opk/vrexfs/bin/vrexvud");
    VrexDevLocationInfo missing;
    EXPECT_EQ(-1, missing.getAllLocationInfo());
    EXPECT_EQ(0, missing.isVREXDeviceLocal("vrexfs1"));
    // Without the configuration fs1 is an ext4 like any other.
    fs::remove(VREX_FS_CONFIG);
    EXPECT_EQ(1, IsMountedAndSupported((r + "/fs1").c_str()));
    EXPECT_TRUE(fs::is_empty("/etc/pelk/Tarnwell/config"));
}

TEST(MountedFs, ClusterMountsInAPrivateNamespace) {
    if (getenv("VUD_MOUNTED_FS_CHILD") != nullptr) {
        clusterMountsChild();
        return;
    }
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (run({"losetup", "-f"}, &freeLoop) != 0 || trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudmntXXXXXX";
    std::string root = mkdtemp(tmpl);
    MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
                                         {{"VUD_MOUNTED_FS_CHILD", "1"}, {"VUD_MOUNT_ROOT", root}},
                                         "MountedFs.ClusterMountsInAPrivateNamespace");
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

TEST(DeviceLocation, OutputFileRecords) {
    char tmpl[] = "/tmp/vudlocXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        const char *text;
        std::vector<std::pair<const char *, int>> expect;
    } cases[] = {
        {"0:vrexfs1\n1:vrexfs2\n", {{"vrexfs1", 1}, {"vrexfs2", 0}}},
        {"0:dev1\n1:dev1\n", {{"dev1", 1}}},                     // the first record wins
        {"7:far\n0:near", {{"far", 0}, {"near", 1}}},            // no final newline
        {"0:a\nxx:b\n0:c\n", {{"a", 1}, {"b", 0}, {"c", 0}}},    // stops at a bad number
        {"0:\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(tmpl, c.text);
        VrexDevLocationInfo info; // no command here: an empty map
        ASSERT_EQ(0, info.ReadVrexvudOutfile(tmpl));
        for (auto &[device, local] : c.expect)
            EXPECT_EQ(local, info.isVREXDeviceLocal(device)) << device;
    }
    unlink(tmpl);
    VrexDevLocationInfo info;
    EXPECT_EQ(-1, info.ReadVrexvudOutfile("/nonexistent/vud.out"));
}

} // namespace
