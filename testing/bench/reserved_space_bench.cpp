// Reserved space of a managed file system: filling 800 MiB of reserved
// files (ten files of 80 MiB, written through the DMAPI facade's invisible
// writes in pool blocks, each flushed at its end) against dd bs=1M
// conv=fsync writing the same ten files, and freeing them again against
// truncate.  The file system is a sparse 40 GiB ext4 image in /var/tmp
// (2% of it is the reserve), loop-mounted in a private mount namespace of
// a child process; the DMAPI layer runs in-process over it.  A first pass
// of dd warms the image.  Needs root and a loop device; about 1 GiB of the
// build disk is written.
#include "testing/bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <dlfcn.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

using namespace vudbench;

const char kName[] = "reserved space";

// In the child's namespace; 0 when both pairs were printed.
int measure(const std::string &base) {
    std::string img = base + "/pool.img", mnt = base + "/mnt";
    std::string mk = "mkdir -p '" + mnt + "' && truncate -s 40G '" + img +
                     "' && mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=1,lazy_journal_init=1 '" + img +
                     "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "' 2>/dev/null";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipped(kName, "no private mount namespace");
        return 1;
    }
    if (std::system(mk.c_str()) != 0) {
        skipped(kName, "no loop-mounted ext4 here (loop devices, mkfs.ext4)");
        return 1;
    }
    std::string hidden = mnt + "/.Tarnwell", plain = mnt + "/plain";
    std::string dirs = "mkdir -p '" + hidden + "' '" + plain + "' && : > '" + hidden + "/status'";
    if (dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        skipped(kName, "no libvrex.so in the build tree");
        return 1;
    }
    dm_fsid_t fsid = 0;
    dmemu_set_mode(DMEMU_INPROCESS);
    if (std::system(dirs.c_str()) != 0 || dmemu_enable_fs(mnt.c_str(), "", 0, 0, &fsid) != 0 ||
        dmemu_reset() != 0) {
        skipped(kName, "the DMAPI layer does not manage the image");
        umount2(mnt.c_str(), MNT_DETACH);
        return 1;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_sessid_t sid = 0;
    if (!facade->initService() || (sid = facade->createSession(0, "reserved bench", 0)) == 0) {
        skipped(kName, strerror(errno));
        umount2(mnt.c_str(), MNT_DETACH);
        return 1;
    }
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    opts->dmSessionId = sid;
    opts->maxmigrators = 1;
    optionsP = opts.get();

    bool failed = false;
    // A first pass of dd over the same amount, removed again, so that
    // neither side pays for the first writes into the sparse image.
    std::string warm = "for i in 1 2 3 4 5 6 7 8 9 10; do dd if=/dev/zero of='" + plain +
                       "'/w$i bs=1M count=90 conv=fsync status=none || exit 1; done; rm -f '" + plain +
                       "'/w*; sync -f '" + plain + "'";
    if (std::system(warm.c_str()) != 0)
        failed = true;
    // Both sides twice, taken in turn, the faster round of each counted:
    // the build disk is shared, and one round says little.
    std::string first = mnt + "/.Tarnwell/reserved/.dmi1";
    std::string tr = "truncate -s 0";
    for (int i = 1; i <= 10; i++)
        tr += " '" + plain + "/f" + std::to_string(i) + "'";
    std::string trSync = tr + " && sync -f '" + plain + "'";
    double fill = 1e30, freeing = 1e30, ddFill = 1e30, truncation = 1e30, truncationSynced = 1e30;
    unsigned long long fileSize = 0, mib = 0;
    auto timed = [&](const std::function<void()> &fn, double *fastest) {
        double t = best(fn, 1);
        if (t < *fastest)
            *fastest = t;
    };
    auto shell = [&](const std::string &cmd) {
        if (std::system(cmd.c_str()) != 0)
            failed = true;
    };
    for (int round = 0; round < 2 && !failed; round++) {
        timed([&] {
            if (dmiCreateSpaceReserved(mnt.c_str()) != 0)
                failed = true;
        }, &fill);
        if (round == 0) {
            FILE *size = popen(("stat -c %s '" + first + "'").c_str(), "r");
            if (size == nullptr || fscanf(size, "%llu", &fileSize) != 1)
                failed = true;
            if (size != nullptr)
                pclose(size);
            mib = fileSize >> 20;
        }
        timed([&] {
            if (dmiFreeSpaceReserved(mnt.c_str(), 0) != DMI_RESERVED_FILES)
                failed = true;
        }, &freeing);
        std::string dd = "for i in 1 2 3 4 5 6 7 8 9 10; do dd if=/dev/zero of='" + plain + "'/f$i bs=1M count=" +
                         std::to_string(mib) + " conv=fsync status=none || exit 1; done";
        timed([&] { shell(dd); }, &ddFill);
        timed([&] { shell(tr); }, &truncation);
        // The same with the truncations made durable, as the reserved
        // files' freeing makes them.
        shell(dd);
        timed([&] { shell(trSync); }, &truncationSynced);
    }
    optionsP = nullptr;
    facade->destroySession(sid, 1);
    dmemu_reset();
    umount2(mnt.c_str(), MNT_DETACH);
    if (failed || mib == 0) {
        skipped(kName, "a fill, a free, dd or truncate failed");
        return 1;
    }
    char label[64];
    snprintf(label, sizeof label, "fill reserved %llu MiB (10 files)", 10 * mib);
    row(label, "dd bs=1M conv=fsync", fill, ddFill, static_cast<double>(10 * fileSize));
    row("free reserved (10 files)", "truncate -s 0", freeing, truncation, 0);
    row("free reserved (10 files)", "truncate -s 0 + sync -f", freeing, truncationSynced, 0);
    std::printf("%-34s ratios (theirs/ours): fill %.2f, free %.2f, free against a durable truncate %.2f "
                "(goal 0.9 or more)\n",
                kName, ddFill / fill, truncation / freeing, truncationSynced / freeing);
    return 0;
}

} // namespace

namespace vudbench {

void benchReservedSpace() {
    if (geteuid() != 0) {
        skipped(kName, "needs root (loop-mounted ext4 in a private mount namespace)");
        return;
    }
    char tmpl[] = "/var/tmp/vud-reserved-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int rc = measure(tmpl);
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        std::printf("%-34s could not remove %s\n", kName, tmpl);
}

} // namespace vudbench
