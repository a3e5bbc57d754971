// The NAS volume entry points and the disk mapper: the filer-volume test of
// exports and shares, the mapping of a path on a local file system, and the
// mapping of NFS mounts of a mount-table fixture (this kernel serves no
// NFS): type, filer volume, exported path, options and host, entries that
// cannot be used, the profile filer check and buffers too small.
#include "snapshot/nas_volume.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "snapshot/disk_mapper.h"
#include "testing/isolated_rerun.h"
#include "testing/shared_util_host.h"

namespace {

TEST(NasQtree, ExportsAndShares) {
    struct Case {
        unsigned fsType;
        const char *volume;
        const char *exportPath;
        int answer;
        const char *volumeAfter;
    } cases[] = {
        {2, "vol1", "/vol/vol1", SC_NAS_VOLUME, "vol1"},
        {2, "vol1", "/vol/vol1/qtree", SC_NAS_QTREE, "vol1"},
        {2, "vol1", "/export/home", SC_NAS_VOLUME, "vol1"}, // no part of the volume
        {1, "/vol/vol1", "x", SC_NAS_VOLUME, "vol1"},
        {1, "/vol/vol1/dir", "x", SC_NAS_QTREE, "/vol/vol1/dir"},
        {1, "C:\\vol\\vol2", "x", SC_NAS_VOLUME, "vol2"},
        {1, "share1", "x", SC_NAS_NOT_FILER, "share1"},
        {1, "", "x", -1, ""},
        {2, "vol1", "", -1, "vol1"},
    };
    for (const Case &c : cases) {
        char volume[64];
        strcpy(volume, c.volume);
        EXPECT_EQ(c.answer, scIsNasQtree(c.fsType, volume, c.exportPath))
            << c.fsType << " " << c.volume << " " << c.exportPath;
        EXPECT_STREQ(c.volumeAfter, volume) << c.volume;
    }
    EXPECT_EQ(-1, scIsNasQtree(2, nullptr, "/vol/v"));
    EXPECT_EQ(-1, scIsNasQtree(2, const_cast<char *>("v"), nullptr));
}

TEST(DiskMapper, NoSharedUtilityAndUnsupportedOperations) {
    vudtest::HostSharedUtil::remove();
    void *mapper = nullptr;
    ASSERT_EQ(0, nsInitDiskMapper(&mapper));
    auto *m = static_cast<PsDiskMapper *>(mapper);
    EXPECT_EQ(DM_RC_NO_UTIL, m->dmSetEntityName("/tmp", 0));
    DmVolInfo info{};
    EXPECT_EQ(DM_RC_NO_UTIL, m->dmMapNasVolume(&info));
    EXPECT_EQ(DM_RC_NO_UTIL, m->dmGetLastErrorInfo().lastError);
    EXPECT_EQ(DM_RC_NOT_SUPPORTED, m->dmMount(const_cast<char *>("/x"), 0));
    EXPECT_EQ(DM_RC_NOT_SUPPORTED, m->dmCollectVolumeInfo(1));
    nsFreeDiskMapper(mapper);
    nsFreeDiskMapper(nullptr);
}

TEST(DiskMapper, APathOnALocalFileSystemIsNotOnNfs) {
    mpPoolInit();
    vudtest::HostSharedUtil *util = vudtest::HostSharedUtil::install();
    PsDiskMapper mapper(util);
    char dir[] = "/tmp/vudnasXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, mapper.dmSetEntityName(dir, 0));
    DmVolInfo info{};
    info.volType = 77;
    EXPECT_EQ(DM_RC_NOT_NFS, mapper.dmMapNasVolume(&info));
    EXPECT_EQ(77u, info.volType); // untouched
    EXPECT_EQ(nullptr, info.volume);
    EXPECT_EQ(0, strncmp("13411: dmMapNasVolume", mapper.dmGetLastErrorInfo().errorText, 21));

    // Through the entry point: 0 and nothing written.
    char volume[NS_NAS_FIELD_SIZE] = "v", filer[NS_NAS_FIELD_SIZE] = "f",
         exported[NS_NAS_FIELD_SIZE] = "e", options[NS_NAS_FIELD_SIZE] = "o";
    int diskMapRc = 5;
    EXPECT_EQ(0, nsGetNasVolumeInfo(&mapper, 2, dir, volume, filer, exported, options, &diskMapRc));
    EXPECT_EQ(0, diskMapRc);
    EXPECT_STREQ("v", volume);
    EXPECT_STREQ("e", exported);

    std::string gone = std::string(dir) + "/missing";
    ASSERT_EQ(0, mapper.dmSetEntityName(gone.c_str(), 0));
    EXPECT_EQ(DM_RC_NO_STAT, mapper.dmMapNasVolume(&info));
    EXPECT_EQ(-1, nsGetNasVolumeInfo(&mapper, 2, gone.c_str(), volume, filer, exported, options,
                                     &diskMapRc));
    EXPECT_EQ(-1, nsGetNasVolumeInfo(nullptr, 2, dir, volume, filer, exported, options, &diskMapRc));
    EXPECT_EQ(-1, nsGetNasVolumeInfo(&mapper, 2, "", volume, filer, exported, options, &diskMapRc));
    rmdir(dir);
    vudtest::HostSharedUtil::remove();
}

// A mapper over a mount-table fixture whose listed mount points are served
// by NFS: real directories on distinct file systems (so distinct devices),
// whose file system the mapper is told is NFS.
class FixtureMapper : public PsDiskMapper {
public:
    FixtureMapper(SharedUtil *util, std::string table, std::vector<std::string> nfs)
        : PsDiskMapper(util), table(std::move(table)), nfs(std::move(nfs)) {}
    const char *mountTable() const override { return table.c_str(); }
    int fileSystemOf(const char *path, long *magic, uint64_t *device,
                     const char **which) override {
        int rc = PsDiskMapper::fileSystemOf(path, magic, device, which);
        for (const std::string &p : nfs)
            if (rc == 0 && p == path)
                *magic = 0x6969;
        return rc;
    }
    std::string table;
    std::vector<std::string> nfs;
};

const char *kChild = "VUD_NAS_FIXTURE_CHILD";

// In a private mount namespace, with a hosts file of the test's own over
// /etc/hosts: the filer "srv" and a second one "other".
void inChildWithHosts(const char *dir) {
    std::string hosts = std::string(dir) + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.9.1 srv.example.test srv\n"
                            "127.0.9.2 other.example.test other\n";
    ASSERT_EQ(0, mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr))
        << "bind over /etc/hosts: " << strerror(errno);
}

TEST(DiskMapper, NfsMountsOfAMountTable) {
    if (getenv(kChild) == nullptr) {
        char tmpl[] = "/tmp/vud-nas-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        int rc = vudtest::runIsolatedShowing({tmpl}, {{kChild, tmpl}},
                                             "DiskMapper.NfsMountsOfAMountTable");
        rmdir(tmpl);
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace here";
        ASSERT_EQ(0, rc);
        return;
    }
    const char *dir = getenv(kChild);
    ASSERT_NO_FATAL_FAILURE(inChildWithHosts(dir));
    mpPoolInit();
    vudtest::HostSharedUtil *util = vudtest::HostSharedUtil::install();
    std::string table = std::string(dir) + "/mtab";
    std::ofstream(table) << "/dev/sda1 / ext4 rw 0 0\n"
                            "srv:/vol/vol1 /proc nfs rw,vers=3,hard 0 0\n"
                            "srv:/export/home /sys nfs4 rw 0 0\n"
                            "nocolon /dev nfs rw 0 0\n";
    {
        FixtureMapper m(util, table, {"/proc", "/sys", "/dev"});
        char volume[NS_NAS_FIELD_SIZE] = "", filer[NS_NAS_FIELD_SIZE] = "",
             exported[NS_NAS_FIELD_SIZE] = "", options[NS_NAS_FIELD_SIZE] = "";
        int diskMapRc = 9;

        // A filer volume: type 45 and its parts.
        ASSERT_EQ(0, m.dmSetEntityName("/proc", 0));
        DmVolInfo info{};
        ASSERT_EQ(0, m.dmMapNasVolume(&info));
        EXPECT_EQ(DM_VOL_FILER, info.volType);
        EXPECT_STREQ("/vol/vol1", info.volume);
        EXPECT_STREQ("/proc", info.mountPoint);
        EXPECT_STREQ("rw,vers=3,hard", info.mountOptions);
        EXPECT_STREQ("srv.example.test", info.filerHost);
        DiskMapper::freeVolInfo(util, &info, 0);

        ASSERT_EQ(0, nsGetNasVolumeInfo(&m, 2, "/proc", volume, filer, exported, options,
                                        &diskMapRc));
        EXPECT_STREQ("vol1", volume);
        EXPECT_STREQ("/vol/vol1", exported);
        EXPECT_STREQ("srv.example.test", filer);
        EXPECT_STREQ("rw,vers=3,hard", options);
        EXPECT_EQ(0, diskMapRc);

        // Another export: an NFS volume, not a filer's; the entry point
        // writes nothing.
        ASSERT_EQ(0, m.dmSetEntityName("/sys", 0));
        ASSERT_EQ(0, m.dmMapNasVolume(&info));
        EXPECT_EQ(DM_VOL_NFS, info.volType);
        DiskMapper::freeVolInfo(util, &info, 0);
        strcpy(volume, "kept");
        EXPECT_EQ(0, nsGetNasVolumeInfo(&m, 2, "/sys", volume, filer, exported, options,
                                        &diskMapRc));
        EXPECT_STREQ("kept", volume);

        // The entry without a server part was skipped: no mount for it.
        ASSERT_EQ(0, m.dmSetEntityName("/dev", 0));
        EXPECT_EQ(DM_RC_NO_MOUNT, m.dmMapNasVolume(&info));

        // A profile filer other than the mount's server: filled, and 6213.
        ASSERT_EQ(0, m.dmSetEntityName("/proc", 0));
        ASSERT_EQ(0, m.dmSetNasFilerName("other"));
        EXPECT_EQ(DM_RC_NO_MOUNT, m.dmMapNasVolume(&info));
        EXPECT_EQ(DM_VOL_FILER, info.volType);
        DiskMapper::freeVolInfo(util, &info, 0);
        ASSERT_EQ(0, m.dmSetNasFilerName("127.0.9.1"));
        EXPECT_EQ(0, m.dmMapNasVolume(&info));
        DiskMapper::freeVolInfo(util, &info, 0);
    }

    // Host names: an address is looked up as one, a name as a name.
    {
        PsDiskMapper m(util);
        char *host = nullptr;
        EXPECT_EQ(0, m.psGetHostName("127.0.9.2", &host));
        EXPECT_STREQ("other.example.test", host);
        util->suFree(host);
        EXPECT_EQ(0, m.psGetHostName("other", &host));
        EXPECT_STREQ("other.example.test", host);
        util->suFree(host);
        EXPECT_EQ(DM_RC_SYSTEM, m.psGetHostName("no-such-host.example.test", &host));
        EXPECT_EQ(nullptr, host);
        EXPECT_EQ(DM_RC_BAD_ARGUMENT, m.psGetHostName("", &host));
    }

    // A filer volume name longer than the caller's buffer is refused, not
    // cut.
    {
        std::string longVolume = "/vol/" + std::string(NS_NAS_FIELD_SIZE, 'v');
        std::ofstream(table) << "srv:" << longVolume << " /proc nfs rw 0 0\n";
        FixtureMapper m(util, table, {"/proc"});
        char volume[NS_NAS_FIELD_SIZE] = "kept", filer[NS_NAS_FIELD_SIZE] = "",
             exported[NS_NAS_FIELD_SIZE] = "", options[NS_NAS_FIELD_SIZE] = "";
        int diskMapRc = 0;
        EXPECT_EQ(-1, nsGetNasVolumeInfo(&m, 2, "/proc", volume, filer, exported, options,
                                         &diskMapRc));
        EXPECT_STREQ("kept", volume);
    }
    EXPECT_EQ(0, util->live);
    vudtest::HostSharedUtil::remove();
}

} // namespace
