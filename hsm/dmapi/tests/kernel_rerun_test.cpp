// The kernel tests' inner run (testing/kernel_rerun.h): one that ends while
// its broker is still stopping leaves no loop device attached behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"

namespace {

const char kInner[] = "VUD_KERNEL_RERUN_INNER";

// Whether the loop device still carries the file system that has the
// marker file at its top (a device given to another image meanwhile does
// not).
bool stillAttached(const std::string &loop, const std::string &marker) {
    std::string out;
    std::string cmd = "debugfs -c -R 'ls -p /' /dev/" + loop + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out.find("/" + marker + "/") != std::string::npos;
}

TEST(KernelRerun, AnInnerRunThatLeavesItsBrokerLeavesNoLoopDevice) {
    const char *inner = std::getenv(kInner);
    if (inner == nullptr) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for loop mounts";
        char tmpl[] = "/tmp/vudrerunXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        std::string base = tmpl;
        vudtest::runKernelInner(kInner, base,
                                "KernelRerun.AnInnerRunThatLeavesItsBrokerLeavesNoLoopDevice");
        if (::testing::Test::IsSkipped())
            return;
        // The inner run named its loop device and marker beside base.
        std::string said = vudtest::kernelReadFile(base + ".loop");
        unlink((base + ".loop").c_str());
        size_t space = said.find(' ');
        ASSERT_NE(std::string::npos, space) << said;
        std::string loop = said.substr(0, space), marker = said.substr(space + 1);
        // The broker's own end detaches the device; on a loaded machine
        // that can take some seconds after the inner run has ended.
        bool attached = true;
        for (int i = 0; i < 150 && attached; i++) {
            attached = stillAttached(loop, marker);
            if (attached)
                usleep(100000);
        }
        EXPECT_FALSE(attached) << "/dev/" << loop << " still holds the inner run's file system";
        return;
    }
    std::string mnt;
    int broker = 0;
    vudtest::startKernelBroker(inner, "", &mnt, &broker);
    struct stat st{};
    ASSERT_EQ(0, stat(mnt.c_str(), &st));
    std::string marker = "rerun-marker-" + std::to_string(getpid());
    ASSERT_EQ(0, mkdir((mnt + "/" + marker).c_str(), 0755));
    sync();
    std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                      std::to_string(minor(st.st_dev));
    char link[4096];
    ssize_t n = readlink(dev.c_str(), link, sizeof link - 1);
    ASSERT_GT(n, 0) << dev;
    link[n] = 0;
    std::string name = link;
    name = name.substr(name.rfind('/') + 1);
    FILE *f = std::fopen((std::string(inner) + ".loop").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fprintf(f, "%s %s", name.c_str(), marker.c_str());
    std::fclose(f);
    // Asked to stop, not waited for: the broker is still there when this
    // process ends.
    dmemu_stop_broker();
}

} // namespace
