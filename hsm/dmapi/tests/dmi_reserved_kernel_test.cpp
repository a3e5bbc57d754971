// Reserved space through the real kernel: a loop-mounted ext4 managed by
// the layer's broker (in a private mount namespace) gets its reserved files
// through invisible writes, is filled up by an ordinary writer, and the
// freeing of the reserved files gives the writer room again.  Skips with a
// message where the kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/child_run.h"
#include "testing/kernel_rerun.h"

namespace {

// Bytes written into path in pieces of 64 KiB until the first failure.
size_t writeUntilFull(const std::string &path, size_t limit) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 0;
    std::vector<char> b(65536, 'w');
    size_t done = 0, piece = b.size();
    while (done < limit) {
        ssize_t n = write(fd, b.data(), std::min(piece, limit - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (piece == 4096)
            break;
        piece = 4096; // the last blocks in smaller pieces
    }
    fsync(fd);
    close(fd);
    return done;
}

// startKernelBroker's file system without blocks kept for root, so that an
// ordinary writer's room is all of the free space.
void startBroker(const std::string &base, std::string *mnt, int *brokerPid) {
    *mnt = base + "/mnt";
    mkdir(mnt->c_str(), 0755);
    std::string img = base + "/ext4.img";
    std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -m 0 -b 4096 '" + img +
                      "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + *mnt + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::printf("SKIP: no loop-mounted ext4 here\n");
        std::fflush(stdout);
        _exit(125);
    }
    std::string sock = base + "/run";
    mkdir(sock.c_str(), 0700);
    std::string config = base + "/dmapi.conf";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << "socket " << sock << "/broker.sock\nmanaged " << *mnt << " store=" << *mnt << "/.vuddmapi\n";
        ASSERT_TRUE(out.good()) << config;
    }
    setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
    setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
    dmemu_set_mode(DMEMU_BROKER);
    *brokerPid = dmemu_broker_pid();
    ASSERT_GT(*brokerPid, 0);
    std::printf("broker pid %d\n", *brokerPid);
    std::fflush(stdout);
    if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
        dmemu_stop_broker();
        std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
        std::fflush(stdout);
        _exit(125);
    }
}

TEST(DmiReservedKernel, FreeingGivesAFullFileSystemItsRoomBack) {
    const char *inner = getenv("VUD_RESERVED_KERNEL");
    if (inner == nullptr) {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root for loop mounts and the broker";
        char tmpl[] = "/tmp/vudreskXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        vudtest::runKernelInner("VUD_RESERVED_KERNEL", tmpl,
                                "DmiReservedKernel.FreeingGivesAFullFileSystemItsRoomBack");
        return;
    }
    std::string mnt;
    int broker = 0;
    startBroker(inner, &mnt, &broker);
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    ASSERT_EQ(1, facade->initService()) << strerror(errno);
    dm_sessid_t sid = facade->createSession(0, "vudtest", 1);
    ASSERT_NE(0u, sid) << strerror(errno);
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    opts->dmSessionId = sid;
    opts->maxmigrators = 2;
    optionsP = opts.get();
    hsmSetWhoAmI("vudtest");
    ASSERT_EQ(0, mkdir((mnt + "/.Tarnwell").c_str(), 0755));
    // The pool of the hidden directory is that of its status file.
    ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL))
        << dlerror();
    int status = open((mnt + "/.Tarnwell/status").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(status, 0);
    close(status);

    ASSERT_EQ(0, dmiCreateSpaceReserved(mnt.c_str())) << strerror(errno);
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(mnt.c_str(), &sv));
    dmiReservedSizes_t sz;
    ASSERT_TRUE(dmiReservedSizes(static_cast<int64_t>(sv.f_blocks * sv.f_frsize / sv.f_bsize),
                                 static_cast<int32_t>(sv.f_bsize), &sz));
    std::string first = mnt + "/.Tarnwell/reserved/.dmi1";
    struct stat st;
    ASSERT_EQ(0, stat(first.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(sz.targetSize), st.st_size);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, sz.targetSize) << "the blocks are allocated";
    std::string head = vudtest::kernelReadFile(first).substr(0, 26);
    EXPECT_EQ(std::string(DMI_RESERVED_HEADER) + std::string(1, '\0') + "\1", head);

    // An ordinary writer fills the file system.
    writeUntilFull(mnt + "/filler", 1ull << 30);
    sync();
    ASSERT_EQ(0, statvfs(mnt.c_str(), &sv));
    uint64_t freeBefore = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    EXPECT_LT(freeBefore, sz.targetSize) << "the file system is full: " << sv.f_bfree << " free, "
                                         << sv.f_bavail << " available blocks";
    const size_t want = 512 * 1024;
    EXPECT_LT(writeUntilFull(mnt + "/late", want), want);

    // Freeing the reserved files gives the room back at once.
    EXPECT_EQ(DMI_RESERVED_FILES, dmiFreeSpaceReserved(mnt.c_str(), 0));
    ASSERT_EQ(0, statvfs(mnt.c_str(), &sv));
    uint64_t freeAfter = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    EXPECT_GE(freeAfter, freeBefore + 9 * sz.targetSize);
    unlink((mnt + "/late").c_str());
    EXPECT_EQ(want, writeUntilFull(mnt + "/late", want));
    EXPECT_TRUE(access(first.c_str(), F_OK) == 0); // truncated, not removed

    optionsP = nullptr;
    facade->destroySession(sid, 1);
    dmemu_stop_broker();
}

} // namespace
