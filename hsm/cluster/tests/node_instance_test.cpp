// This node's instance number from the instance file, and the presence of
// the administration command, in a private mount namespace over the fixed
// directories.
#include "hsm/cluster/node_instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/stat.h>

#include "testing/isolated_rerun.h"
#include "testing/isolate_dirs.h"

namespace {

namespace fs = std::filesystem;

using vudtest::MadeDirs;

void writeBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The read system calls this process has made so far.
long readCalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = -1;
    while (in >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

std::string number(int16_t n) { return std::string(reinterpret_cast<const char *>(&n), 2); }

void instanceChild() {
    fs::create_directories("/etc/pelk/Tarnwell/config");
    EXPECT_EQ(-1, getMyInstanceNo()); // no file
    EXPECT_EQ(-1, getInstanceNo());   // a failure is not remembered
    // With the node set's private copy in place the instance file counts.
    writeBytes("/etc/pelk/Tarnwell/config/VUDNodeSet", "");
    struct Case {
        std::string bytes;
        int16_t expected;
    } cases[] = {
        {number(3), 3}, {number(0), -1}, {number(-4), -1}, {"\x05", -1}, {number(32767), 32767},
    };
    for (const Case &c : cases) {
        writeBytes(INSTANCE_FILE, c.bytes);
        EXPECT_EQ(c.expected, getMyInstanceNo());
    }
    // An unchanged file is not read again; a replaced one is.
    long before = readCalls();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(32767, getMyInstanceNo());
    long reads = readCalls() - before;
    EXPECT_LT(reads, 10) << "100 lookups of an unchanged instance file made " << reads << " reads";
    writeBytes(INSTANCE_FILE ".new", number(12));
    ASSERT_EQ(0, rename(INSTANCE_FILE ".new", INSTANCE_FILE));
    EXPECT_EQ(12, getMyInstanceNo());
    unlink(INSTANCE_FILE);
    EXPECT_EQ(-1, getMyInstanceNo());
    writeBytes(INSTANCE_FILE, number(7));
    EXPECT_EQ(7, getInstanceNo());
    writeBytes(INSTANCE_FILE, number(9));
    EXPECT_EQ(7, getInstanceNo()); // kept for the life of the process
    EXPECT_EQ(9, getMyInstanceNo());

    EXPECT_EQ(0, isVREXVUDLocated());
    fs::create_directories("/usr/opk/vrexfs/bin");
    writeBytes(VREXVUD_COMMAND, "#!/bin/sh\n");
    EXPECT_EQ(1, isVREXVUDLocated());
    EXPECT_EQ(1, isFailover());
    // With the marker the local failover step is refused and stops nothing.
    writeBytes(FAILOVER_DISABLED_FILE, "");
    EXPECT_EQ(0, isFailover());
    EXPECT_EQ(-1, initiateFailover());
    unlink(FAILOVER_DISABLED_FILE);
}

TEST(NodeInstance, InstanceFileAndCommand) {
    if (getenv("VUD_INSTANCE_CHILD") != nullptr) {
        instanceChild();
        return;
    }
    MadeDirs made({"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
    int rc = vudtest::runIsolatedShowing({"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"},
                                         {{"VUD_INSTANCE_CHILD", "1"}},
                                         "NodeInstance.InstanceFileAndCommand");
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
