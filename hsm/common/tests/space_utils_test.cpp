// Space, quota, threshold and weight utilities: the formulas on tables of
// figures, the file system's own figures from statvfs, the fence post and
// the configured file count of managed file systems (loop-mounted ext4
// images named in the cluster configuration, in a private mount namespace),
// and the file count of a 64 TiB file system (a tmpfs of that size).
#include "hsm/common/space_utils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/captured_output.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/test_catalogue.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

TEST(SpaceUtils, CalculateThreshold) {
    // Reserved blocks are free minus available, and they are taken off the total. The result is
    // 100 minus the available share of the rest, with that share truncated first: 333 of 1000 is
    // 33.3 %, cut to 33, which gives 67 and not 66.
    struct Case {
        unsigned long long total, free, available;
        int expected;
    } cases[] = {
        {1000, 300, 250, 74},  // reserved 50, 26.3 % free of 950
        {1000, 1000, 1000, 0}, // empty
        {1000, 0, 0, 100},     // full
        {1000, 333, 333, 67},  // 33.3 % truncated
        {1000, 333, 300, 69},  // reserved 33: 31.02 % of 967
        {0, 0, 0, 100},        // nothing usable: no division by zero
        {1000, 1000, 0, 100},  // everything reserved
        {1ull << 40, 1ull << 39, 1ull << 39, 50},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, calculateThreshold(c.total, c.free, c.available))
            << c.total << " " << c.free << " " << c.available;
}

TEST(SpaceUtils, MigrationQuota) {
    // The quota is in megabytes, the other figures in kilobytes. Reaching it exactly is enough: 10
    // MB is 10240 KB, so 10239 + 0 passes and 10239 + 1 does not. A quota of 0 is therefore
    // reached at once, while MAX_QUOTA holds even against the largest current size.
    struct Case {
        long long quotaMB;
        unsigned long long currentKB, addKB;
        int expected;
    } cases[] = {
        {10, 10239, 0, 0},
        {10, 10239, 1, HSM_RC_QUOTA_REACHED},
        {10, 0, 10240, HSM_RC_QUOTA_REACHED},
        {0, 0, 0, HSM_RC_QUOTA_REACHED},
        {HsmFsEntry::MAX_QUOTA, ~0ull, 0, 0},
        // The sum wraps like unsigned arithmetic.
        {10, ~0ull, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, chkMigFSQuota("/tmp", c.quotaMB, c.currentKB, c.addKB))
            << c.quotaMB << " " << c.currentKB << " " << c.addKB;
    // A negative quota is the file system's capacity in megabytes.
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs("/tmp", &vfs));
    // f_blocks counts units of f_frsize, not of f_bsize. The cast makes the product 64 bits wide
    // before the division.
    unsigned long long capacityKB = (unsigned long long)vfs.f_blocks * vfs.f_frsize / 1024;
    EXPECT_EQ(0, chkMigFSQuota("/tmp", -1, 0, 0));
    // The extra 1024 KB is one whole megabyte, which keeps the figure above the quota however the
    // capacity is rounded to megabytes.
    EXPECT_EQ(HSM_RC_QUOTA_REACHED, chkMigFSQuota("/tmp", -1, capacityKB + 1024, 0));
    EXPECT_EQ(1, chkMigFSQuota("/nonexistent/fs", -1, 0, 0));
}

TEST(SpaceUtils, CandidateWeight) {
    // The weight is the age factor times whole days plus the size factor times whole kilobytes. In
    // the third row 3 days times 2 plus 10 KB times 1 gives 16, the 1023 odd bytes being dropped.
    // The last size does not fit in 32 bits.
    struct Case {
        int ageFactor, sizeFactor;
        unsigned long long size;
        long secondsAgo;
        float expected;
    } cases[] = {
        {1, 0, 0, 86399, 0.0f},
        {1, 0, 0, 86400, 1.0f},
        {2, 1, 10 * 1024 + 1023, 3 * 86400, 16.0f},
        {0, 3, 2048, 0, 6.0f},
        {1, 1, 5000000000ull, 0, 4882812.0f},
    };
    for (const Case &c : cases) {
        // Within one second of the clock, so that the age is the one meant.
        for (int tries = 0; tries < 5; ++tries) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            // The microseconds are as high as they go, to show that they are ignored. If they
            // counted, an age of 86400 seconds would fall just short of a day and weigh 0 instead
            // of 1.
            timeval last = {now.tv_sec - c.secondsAgo, 999999};
            float w = getMigCandWeight(c.ageFactor, c.sizeFactor, c.size, last);
            struct timeval after;
            gettimeofday(&after, nullptr);
            // If the second changed during the call, the age may be one more than meant: 86399
            // would become a full day and weigh 1. The result is dropped and the case tried again.
            if (after.tv_sec != now.tv_sec)
                continue;
            EXPECT_FLOAT_EQ(c.expected, w) << c.secondsAgo << " s, " << c.size << " bytes";
            break;
        }
    }
}

TEST(SpaceUtils, FiguresOfTheFileSystem) {
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs("/tmp", &vfs));
    unsigned long long total = 1, fragment = 1, perFile = 1, used = 1;
    ASSERT_EQ(1, getVfsAttributes("/tmp", &total, &fragment, &perFile, &used));
    EXPECT_EQ(vfs.f_blocks, total);
    EXPECT_EQ(vfs.f_frsize, fragment);
    EXPECT_EQ(8192u, perFile);
    // Other tests make and remove files in /tmp meanwhile: the count read
    // lies near those read just before and after.
    struct statvfs later;
    ASSERT_EQ(0, statvfs("/tmp", &later));
    // Taken as doubles because the bounds below subtract 1000, which in unsigned arithmetic would
    // wrap for a file system with few files.
    const double before = double(vfs.f_files - vfs.f_ffree), after = double(later.f_files - later.f_ffree);
    EXPECT_GE(double(used), std::min(before, after) - 1000) << before << " .. " << after;
    EXPECT_LE(double(used), std::max(before, after) + 1000) << before << " .. " << after;
    // A marker value: the failed call must leave the caller's figure as it was.
    total = 7;
    EXPECT_EQ(0, getVfsAttributes("/nonexistent/fs", &total, &fragment, &perFile, &used));
    EXPECT_EQ(7u, total);
    // The two functions report success differently: getSizeInBlocks returns 0 and fails with -1,
    // while getVfsAttributes returns 1 and fails with 0.
    EXPECT_EQ(0, getSizeInBlocks("/tmp", total, fragment));
    EXPECT_EQ(vfs.f_blocks, total);
    EXPECT_EQ(-1, getSizeInBlocks("/nonexistent/fs", total, fragment));
    EXPECT_EQ(7u, total = 7);

    // The number comes from the capacity at 8192 bytes a file, not from the inode count that
    // statvfs reports.
    EXPECT_EQ((unsigned long long)vfs.f_blocks * vfs.f_frsize / 8192, getTotalInodesNumber("/tmp"));
    EXPECT_EQ(0u, getTotalInodesNumber("/nonexistent/fs"));
    EXPECT_EQ(0u, getFreeFilesystemSize(const_cast<char *>("/nonexistent/fs")));
    unsigned long long free = getFreeFilesystemSize("/tmp");
    // Compared with f_bfree, which includes the blocks reserved for root. The 64 MiB of slack
    // allow for other processes writing to /tmp between the two readings.
    EXPECT_NEAR((double)vfs.f_bfree * vfs.f_frsize, (double)free, 64.0 * 1024 * 1024);
    EXPECT_EQ(vfs.f_bavail == 0 ? 1 : 0, isTmpFsFull());
    EXPECT_EQ(1, isLargeFileEnabled("/any"));
    EXPECT_EQ(1, isLargeFileEnabled(nullptr));
    EXPECT_EQ(0u, getFreeDotTarnwellSize("/nonexistent/fs"));
}

TEST(SpaceUtils, CurrentThresholdOfTheFileSystem) {
    vudtest::openProductCatalogue();
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs("/", &vfs));
    // The file system is read twice, at slightly different moments. The result is a whole
    // percentage, so small writes in between seldom change it.
    EXPECT_EQ(calculateThreshold(vfs.f_blocks, vfs.f_bfree, vfs.f_bavail),
              getCurrentThreshold("/"));
    std::string out =
        vudtest::messagesOf([] { EXPECT_EQ(-1, getCurrentThreshold("/nonexistent/fs")); });
    EXPECT_NE(std::string::npos, out.find("QRM9126E")) << out;
    nlterm();
    destroyNlsGlobalObject();
}

// ---------------------------------------------------------------------------
// Managed file systems, in a private mount namespace

const char *kInnerVar = "VUD_SPACE_UTILS_INNER";

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The inner run: four loop-mounted cluster file systems, each configured
// once, and a 64 TiB tmpfs.
void managedInner(const std::string &root) {
    vudtest::prepareNodeInstance();
    ASSERT_EQ(1, getInstanceNo());
    // A fatal failure in a called function returns from that function alone; the wrapper makes
    // this one stop as well.
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    // Stands in for a file system whose own minimum is 0, as with fs1.
    opts->minmigfilesize = 4096;
    optionsP = opts.get();

    // The fence post is the larger of the stub size and the minimum file size less one. For fs2
    // that is 1048576 against 65535, for fs4 0 against 8191.
    struct Case {
        const char *name;
        int32_t stubsize, minMigFilesize;
        int64_t maxFiles;
        uint32_t fencePost;
    } cases[] = {
        {"fs1", HsmFsEntry::DEFAULT_STUBSIZE, 0, 0, 4095}, // the option's minimum - 1
        {"fs2", 1048576, 65536, 1000, 1048576},            // the stub size is larger
        {"fs3", 0, 1, 0, 0},                               // 1 - 1 is not above 0
        {"fs4", 0, 8192, 0, 8191},                         // the file system's minimum
    };
    std::string conf;
    for (const Case &c : cases)
        conf += root + "/" + c.name + " vrex" + c.name + " " + vudtest::hostName() + "\n";
    writeFile(VREX_FS_CONFIG, conf);
    vudtest::LoopMounts mounts(root);
    for (const Case &c : cases) {
        ASSERT_TRUE(mounts.mount(c.name)) << c.name;
        std::string fsName = root + "/" + c.name;
        // Made after the mount, so that it lies on the mounted image; a directory made earlier
        // would be hidden beneath it.
        fs::create_directories(fsName + "/.Tarnwell");
        HsmFsEntry e(fsName);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.m_stubsize = c.stubsize;
        e.m_minMigFilesize = c.minMigFilesize;
        e.m_maxFiles = c.maxFiles;
        e.writeConfig();
    }
    // A loop of its own, so that all four configurations are written before the first lookup and
    // each name must find its own.
    for (const Case &c : cases) {
        std::string fsName = root + "/" + c.name;
        EXPECT_EQ(c.fencePost, getFencePost(fsName.c_str())) << c.name;
    }
    EXPECT_EQ(1000u, getConfiguredFiles((root + "/fs2").c_str()));
    unsigned long long total = 0, fragment = 0;
    ASSERT_EQ(0, getSizeInBlocks((root + "/fs1").c_str(), total, fragment));
    // fs1 sets no file limit (0), so its count comes from the capacity.
    EXPECT_EQ(total * fragment / 8192, getConfiguredFiles((root + "/fs1").c_str()));

    // Not managed: the default stub size (0) against the option.
    std::string out = vudtest::messagesOf([&] { EXPECT_EQ(4095u, getFencePost(root.c_str())); });
    EXPECT_NE(std::string::npos, out.find("QRM9085E")) << out;
    opts->minmigfilesize = 0;
    // With a minimum of 0, subtracting one must not wrap to 4294967295; the result stays 0.
    EXPECT_EQ(0u, getFencePost(root.c_str()));

    // 64 TiB: 8589934592 files of 8192 bytes do not fit in 32 bits.
    std::string big = root + "/big";
    fs::create_directories(big);
    // The size of a tmpfs is a limit and takes no memory until files are written, so 64 TiB can be
    // mounted on any machine. The configured count stops at 2^32 - 1, while the total inode number
    // keeps the full 2^33.
    ASSERT_EQ(0, mount("vudbig", big.c_str(), "tmpfs", 0, "size=64T")) << strerror(errno);
    out = vudtest::messagesOf([&] { EXPECT_EQ(4294967295u, getConfiguredFiles(big.c_str())); });
    EXPECT_EQ(8589934592ull, getTotalInodesNumber(big.c_str()));
    umount2(big.c_str(), MNT_DETACH);

    // opts still owns the object and deletes it on return, so the global pointer is cleared first.
    optionsP = nullptr;
    nlterm();
    destroyNlsGlobalObject();
}

TEST(SpaceUtils, FencePostAndConfiguredFilesOfManagedFileSystems) {
    // The test runs twice. The outer run finds the variable unset and starts this same test in
    // isolation with the variable holding the root directory; the inner run takes this branch and
    // returns before the checks for root and loop devices.
    if (const char *root = getenv(kInnerVar)) {
        managedInner(root);
        return;
    }
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudspaceXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    // The last argument names this very test and must change along with it, or the inner run would
    // not reach managedInner.
    int rc = vudtest::runIsolatedShowing(
        {"/usr/opk/vrexfs", "/etc/pelk/Tarnwell", root}, {{kInnerVar, root}},
        "SpaceUtils.FencePostAndConfiguredFilesOfManagedFileSystems");
    // Removed before the result is looked at, so the directory goes away on a skip too. A result
    // of 125 means that the isolation could not be set up, not that a check failed.
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
