// The record write on a full file system, through the real kernel: a
// loop-mounted ext4 in a private mount namespace under the DMAPI layer's
// broker, whose attribute store lives on that file system.  Reserved files
// are freed one at a time, each followed by one more try.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"

namespace {

const char kInner[] = "VUD_MIGRECORD_KERNEL_INNER";

std::string tempDir() {
    char d[] = "/tmp/migrecord-kernel-XXXXXX";
    return mkdtemp(d) != nullptr ? std::string(d) : std::string();
}

long long sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class MigRecordKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return; // the outer run
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        hsmSetWhoAmI("vudtest");
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "migrecord", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        path = mnt + "/file";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, write(fd, "hello", 5));
        close(fd);
        ASSERT_EQ(1, handleSetWithPath(&handle, path.c_str())) << strerror(errno);
        reserved = mnt + "/.Tarnwell/reserved";
        // The node's state directory, private to this run: the file system
        // is not in the node's table, so its mount point comes from the
        // mount table.
        ASSERT_EQ(0, system(("mkdir -p '" + reserved + "' /etc/pelk/Tarnwell/config").c_str()));
    }
    void TearDown() override {
        if (base.empty())
            return;
        handleFree(&handle);
        if (sid != 0)
            facade->destroySession(sid, 1);
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool inner() const { return !base.empty(); }
    // Reserved file n of the given size: written with data, or sparse (its
    // truncation then gives no room back).
    void makeReserved(int n, size_t size, bool sparse) {
        std::string p = reserved + "/.dmi" + std::to_string(n);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        if (sparse) {
            ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
        } else {
            std::vector<char> data(size, 1);
            ASSERT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size));
        }
        fsync(fd);
        close(fd);
    }
    // Takes every free block of the file system.
    void fill() {
        int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(1 << 16, 7);
        size_t chunk = block.size();
        while (chunk >= 512) {
            ssize_t n = write(fd, block.data(), chunk);
            if (n < 0 || static_cast<size_t>(n) < chunk)
                chunk /= 2;
        }
        fsync(fd);
        close(fd);
        sync();
    }
    long long reservedSize(int n) { return sizeOf(reserved + "/.dmi" + std::to_string(n)); }
    std::unique_ptr<mkMigFile> stubRecord() {
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        rec->sid = sid;
        rec->handle = handle;
        rec->token = DM_NO_TOKEN;
        rec->resStat = DMI_MIG_MIGRATED;
        rec->fileSize = 5;
        rec->extObjId.bytes[0] = 1;
        return rec;
    }

    std::string base, mnt, path, reserved;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    xdsm_handle_t handle{};
};

// Three reserved files whose truncation gives no room: each is freed, each
// followed by a try, and the write fails with ENOSPC.
TEST_F(MigRecordKernel, FullFileSystemFreesEveryReservedFileThenFails) {
    if (!inner()) {
        std::string b = tempDir();
        ASSERT_FALSE(b.empty());
        return vudtest::runKernelInner(
            kInner, b, "MigRecordKernel.FullFileSystemFreesEveryReservedFileThenFails", {"/etc/pelk/Tarnwell"});
    }
    for (int n = 1; n <= 3; n++)
        makeReserved(n, 1 << 20, true);
    fill();
    std::unique_ptr<mkMigFile> rec = stubRecord();
    dmemu_clear_calls();
    errno = 0;
    int rc = dmiSetDMAttrib(rec.get(), 0);
    int err = errno;
    if (rc == 0 && reservedSize(1) == 1 << 20) {
        std::printf("SKIP: the attribute store takes a record on a full file system here\n");
        std::fflush(stdout);
        _exit(125);
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(ENOSPC, err) << strerror(err);
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(0, reservedSize(n)) << n;
    // The first try, one after each of the three freeings and one after the
    // freeing that found none left.
    EXPECT_EQ(5u, dmemu_calls("set_dmattr"));
    EXPECT_EQ(DMI_MIG_RESIDENT, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));

    // None left: nothing is freed, one more try, ENOSPC.
    dmemu_clear_calls();
    errno = 0;
    EXPECT_EQ(-1, dmiSetDMAttrib(rec.get(), 0));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(2u, dmemu_calls("set_dmattr"));
}

// Reserved files with real data: the first one freed gives the room, the
// others stay full.
TEST_F(MigRecordKernel, FullFileSystemFreesOneReservedFileAndWrites) {
    if (!inner()) {
        std::string b = tempDir();
        ASSERT_FALSE(b.empty());
        return vudtest::runKernelInner(
            kInner, b, "MigRecordKernel.FullFileSystemFreesOneReservedFileAndWrites", {"/etc/pelk/Tarnwell"});
    }
    for (int n = 1; n <= 3; n++)
        makeReserved(n, 1 << 20, false);
    fill();
    std::unique_ptr<mkMigFile> rec = stubRecord();
    dmemu_clear_calls();
    ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0)) << strerror(errno);
    unsigned tries = dmemu_calls("set_dmattr");
    if (tries == 1) {
        std::printf("SKIP: the attribute store takes a record on a full file system here\n");
        std::fflush(stdout);
        _exit(125);
    }
    EXPECT_EQ(2u, tries);
    EXPECT_EQ(0, reservedSize(1));
    EXPECT_EQ(1 << 20, reservedSize(2));
    EXPECT_EQ(1 << 20, reservedSize(3));
    EXPECT_EQ(DMI_MIG_MIGRATED, dmiGetFileMigStat(sid, handle, DM_NO_TOKEN, nullptr));
}

} // namespace
