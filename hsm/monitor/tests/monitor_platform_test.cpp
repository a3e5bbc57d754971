// The monitor's capacity formula and its children, with recording
// stand-ins of the automigration and reconcile programs in a directory of
// the test: the argument vectors they get, the answers the automigration
// child gives the waiting writers, and the exit statuses the monitor reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/monitor/fs_monitor_target.h"
#include "hsm/monitor/monitor_platform.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(MonitorCapacity, Formula) {
    struct Case {
        unsigned long long total, free, avail;
        int capacity;
    } cases[] = {
        {1000, 0, 0, 100},
        {1000, 1000, 1000, 0},
        {200, 101, 101, 50}, // 49.5 goes up
        {1000, 300, 300, 70},
        {1000, 300, 200, 78}, // reserved blocks neither used nor usable
        {0, 0, 0, 0},         // nothing usable: empty, never above a threshold
        {100, 100, 0, 0},     // everything reserved: nothing usable either
        {100, 300, 0, 0},     // more reserved than there is: the same
        {100, 0, 200, 33},    // free below available: no wrap-around
        {100, 150, 60, 0},    // available above usable: never below 0
        {1ULL << 40, 1ULL << 39, 1ULL << 39, 50},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.capacity, calculateCapacity(c.total, c.free, c.avail))
            << c.total << "/" << c.free << "/" << c.avail;
}

// A file system target's capacity is that of its statvfs figures, as
// Python computes it from os.statvfs.
TEST(MonitorCapacity, FileSystemTargetAgreesWithStatvfs) {
    char tmpl[] = "/tmp/vudmoncapXXXXXX";
    std::string dir = mkdtemp(tmpl);
    MonitorConfFSEntry target(dir, 80, 90, 10, 1000);
    std::string out;
    std::string script =
        "import os,sys\ns=os.statvfs(sys.argv[1])\nu=s.f_blocks-(s.f_bfree-s.f_bavail)\n"
        "print(int(100*(1-s.f_bavail/u)+0.5) if u>0 else 0)\n";
    int before = target.getCapacity();
    ASSERT_EQ(0, vudtest::runCaptured({"python3", "-c", script, dir}, &out)) << out;
    int after = target.getCapacity();
    int python = std::atoi(out.c_str());
    // The file system may change between the readings.
    EXPECT_TRUE(python >= std::min(before, after) - 1 && python <= std::max(before, after) + 1)
        << before << " " << python << " " << after;
    EXPECT_EQ(-1, MonitorConfFSEntry(dir + "/missing", 80, 90, 10, 1000).getCapacity());
    fs::remove_all(dir);
}

TEST(MonitorChildren, NoChildHasEnded) {
    int status = 7;
    EXPECT_LE(psCheckOnKids(&status), 0);
    EXPECT_EQ(0, status);
}

const char kChildrenVar[] = "VUD_MONITOR_CHILDREN_INNER";
std::string replies; // where the stand-in answer writes

int recordReply(uint64_t sid, fileStat *request, int demandResult) {
    std::ofstream(replies, std::ios::app)
        << std::hex << sid << std::dec << " " << request->callerValue << " " << request->fsName
        << " " << request->cmd << " " << request->status << " " << demandResult << "\n";
    return 0;
}

// The child's end: its exit status, waited for through psCheckOnKids.
int reap(int pid) {
    for (int i = 0; i < 1000; ++i) {
        int status = -1;
        int got = psCheckOnKids(&status);
        if (got == pid)
            return status;
        EXPECT_LE(got, 0) << "another child";
        usleep(10000);
    }
    ADD_FAILURE() << "child " << pid << " did not end";
    kill(pid, SIGKILL);
    return -1;
}

void childrenInner(const std::string &base) {
    ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                              RTLD_NOW | RTLD_GLOBAL))
        << dlerror();
    hsmSetWhoAmI("vudmonitord");
    std::string bin = base + "/bin", record = base + "/argv", rcFile = base + "/rc";
    replies = base + "/replies";
    fs::create_directories(bin);
    // Each run appends its arguments, one a line, and a separator.
    std::string standIn = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                          "'; done\necho -- >> '" + record + "'\nexit $(cat '" + rcFile + "')\n";
    writeFile(bin + "/vudautomig", standIn);
    writeFile(bin + "/vudreconcile",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> '" + record + "'\n" + "if [ \"$(cat '" +
                  rcFile + "')\" = kill ]; then kill -9 $$; fi\nexit $(cat '" + rcFile + "')\n");
    chmod((bin + "/vudautomig").c_str(), 0755);
    chmod((bin + "/vudreconcile").c_str(), 0755);
    monSetProgramDir(bin.c_str());
    monSetFsStatusFn(recordReply);
    dmiSetSid(0xABCD);

    struct Case {
        const char *what;
        int enospc, inodes;
        const char *rc;
        const char *argv;  // what the program got ("" none)
        const char *reply; // the answer ("" none)
        int status;        // the child's exit status
    } cases[] = {
        {"threshold, success", 0, 1, "0", "-2\nsystem::/data1\n--\n", "abcd -1 /data1 2 1 0\n", 0},
        {"demand, success", 1, 1, "0", "-2\nENOSPC\nsystem::/data1\n--\n", "abcd -1 /data1 2 1 0\n",
         0},
        {"failure with delay", 0, 1, "5", "-2\nsystem::/data1\n--\n", "abcd -1 /data1 2 2 5\n", 5},
        {"failure without delay", 0, 1, "102", "-2\nsystem::/data1\n--\n",
         "abcd -1 /data1 2 2 102\n", 102},
        {"nothing to do", 0, 1, "104", "-2\nsystem::/data1\n--\n", "", 0},
        {"no free inodes", 0, 0, "0", "", "abcd -1 /data1 2 2 0\n", 103},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        unlink(replies.c_str());
        writeFile(rcFile, c.rc);
        int pid = 0;
        ASSERT_EQ(0, psGetSpace("/data1", 0xABCD, &pid, 95, -1, c.inodes, c.enospc, 0));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(c.status, reap(pid));
        EXPECT_EQ(c.argv, readAll(record));
        EXPECT_EQ(c.reply, readAll(replies));
    }

    // Without a DMAPI session after the run: no answer, 103.
    unlink(replies.c_str());
    writeFile(rcFile, "0");
    dmiSetSid(0);
    int pid = 0;
    ASSERT_EQ(0, psGetSpace("/data1", 0xABCD, &pid, 95, -1, 1, 0, 0));
    EXPECT_EQ(103, reap(pid));
    EXPECT_EQ("", readAll(replies));
    dmiSetSid(0xABCD);

    // The file-system name is one argument, never shell text.
    std::string odd = "/data1/x;touch " + base + "/owned $(touch " + base + "/owned2)";
    fs::create_directories("/data1/x;touch " + base);
    unlink(record.c_str());
    ASSERT_EQ(0, psRunReconcile(odd.c_str(), 0xABCD, &pid));
    EXPECT_EQ(0, reap(pid));
    EXPECT_EQ(odd + "\n--\n", readAll(record));
    EXPECT_FALSE(fs::exists(base + "/owned"));
    EXPECT_FALSE(fs::exists(base + "/owned2"));

    // A reconcile tells only how the program ended.
    struct Rec {
        const char *rc;
        int status;
    } recs[] = {{"0", 0}, {"12", 0}, {"kill", 1}};
    for (const Rec &r : recs) {
        SCOPED_TRACE(r.rc);
        unlink(record.c_str());
        writeFile(rcFile, r.rc);
        ASSERT_EQ(0, psRunReconcile("/data1", 0xABCD, &pid));
        EXPECT_EQ(r.status, reap(pid));
        EXPECT_EQ("/data1\n--\n", readAll(record));
    }

    // A program that is not installed: the child fails like a failed run.
    fs::remove(bin + "/vudautomig");
    unlink(replies.c_str());
    ASSERT_EQ(0, psGetSpace("/data1", 0xABCD, &pid, 95, -1, 1, 0, 0));
    EXPECT_EQ(127, reap(pid));
    EXPECT_EQ("abcd -1 /data1 2 2 127\n", readAll(replies));
    monSetProgramDir(nullptr);
    monSetFsStatusFn(nullptr);
    dmiSetSid(0);
}

// Under testing/isolate, with an empty /data1 of its own.
TEST(MonitorChildren, ProgramsArgumentsAnswersAndExitStatuses) {
    if (const char *base = getenv(kChildrenVar)) {
        childrenInner(base);
        return;
    }
    char tmpl[] = "/tmp/vudmonkidsXXXXXX";
    std::string base = mkdtemp(tmpl);
    int rc;
    {
        vudtest::MadeDirs made({"/data1"});
        rc = vudtest::runIsolatedShowing({"/data1"}, {{kChildrenVar, base}},
                                         "MonitorChildren.ProgramsArgumentsAnswersAndExitStatuses");
    }
    fs::remove_all(base);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
