// The failover switches over the emulated cluster repository (nodes as
// processes with their own namespaces, testing/cluster_node_ns.h), the
// user message's bytes and the process lookup.
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "messages/message_catalogue.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/cluster_node_ns.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;
using vudtest::asNode;

bool markerExists() {
    struct stat st;
    return lstat(FAILOVER_DISABLED_FILE, &st) == 0;
}

// Runs fn with standard output in a file; what it printed.
std::string captureStdout(const std::function<void()> &fn) {
    fflush(stdout);
    char path[] = "/tmp/failover-out-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = vudtest::nodeSlurp(path);
    unlink(path);
    return out;
}

// ----- Scenarios in a private mount namespace --------------------------------

void setFailoverTable() {
    struct Row {
        int state, remote;
        bool markerBefore;
        int lock;          // the node set's state afterwards
        bool markerAfter;
        const char *shown; // on standard output, "" for nothing
    };
    const Row rows[] = {
        {0, 1, false, FAILOVER_DEACTIVATED_BY_USER, true, "QRM9406I"},
        {1, 0, true, FAILOVER_ACTIVE, false, ""},
        {0, 0, false, FAILOVER_DEACTIVATED_BY_HSM, true, ""},
        {0, 1, true, FAILOVER_DEACTIVATED_BY_USER, true, "QRM9406I"}, // marker kept
        {1, 1, true, FAILOVER_ACTIVE, false, "QRM9407I"},
        {1, 0, false, FAILOVER_ACTIVE, false, ""}, // nothing to change
    };
    ASSERT_EQ(0, asNode("node1", [&] {
                  NODE_CHECK(getMyInstanceNo() == 1);
                  for (const Row &r : rows) {
                      fprintf(stderr, "row setFailover(%d, %d) marker %d\n", r.state, r.remote,
                              r.markerBefore);
                      if (r.markerBefore)
                          std::ofstream(FAILOVER_DISABLED_FILE).close();
                      else
                          unlink(FAILOVER_DISABLED_FILE);
                      int rc = -2;
                      std::string out = captureStdout([&] { rc = setFailover(r.state, r.remote); });
                      NODE_CHECK(rc == 0);
                      NODE_CHECK(isRemoteFailoverPrivateNSR(1) == r.lock);
                      NODE_CHECK(isRemoteFailover(1) == (r.lock == FAILOVER_ACTIVE ? 1 : 0));
                      NODE_CHECK(markerExists() == r.markerAfter);
                      NODE_CHECK(isFailover() == (r.markerAfter ? 0 : 1));
                      if (*r.shown == 0)
                          NODE_CHECK(out.empty());
                      else
                          NODE_CHECK(out.find(r.shown) != std::string::npos);
                      NODE_CHECK(!r.markerAfter || fs::is_empty(FAILOVER_DISABLED_FILE));
                  }
                  // The other node's state is not touched; node numbers the
                  // node set lacks read as inactive.
                  NODE_CHECK(isRemoteFailover(7) == 0);
                  char name[1025];
                  NODE_CHECK(strcmp(retrieveNodeName(1, name), "node1") == 0);
                  NODE_CHECK(strcmp(retrieveNodeName(7, name), "unknown") == 0);
                  return 0;
              }));
}

// A publish the repository refuses changes neither the node set nor the
// marker file, and says so.
void refusedPublish() {
    ASSERT_EQ(0, asNode("node1", [] {
                  NODE_CHECK(getMyInstanceNo() == 1);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == FAILOVER_ACTIVE);
                  vudtest::injectNodeCommandFailure("vudPutHsmdata", 1, 100);
                  int rc = 0;
                  std::string out = captureStdout([&] { rc = setFailover(0, 1); });
                  NODE_CHECK(rc == -1);
                  NODE_CHECK(!markerExists());
                  NODE_CHECK(out.find("QRM9418E") != std::string::npos);
                  NODE_CHECK(out.find("QRM9414E") != std::string::npos);
                  NODE_CHECK(out.find("QRM9406I") == std::string::npos);
                  // Enabling with the marker present: refused, the marker stays.
                  std::ofstream(FAILOVER_DISABLED_FILE).close();
                  vudtest::clearNodeCommandFailure("vudPutHsmdata");
                  NODE_CHECK(setFailoverPrivateNSR(1, FAILOVER_DEACTIVATED_BY_HSM) == 0);
                  vudtest::injectNodeCommandFailure("vudPutHsmdata", 1, 100);
                  out = captureStdout([&] { rc = setFailover(1, 0); });
                  NODE_CHECK(rc == -1);
                  NODE_CHECK(markerExists());
                  NODE_CHECK(out.find("QRM9418E") != std::string::npos);
                  NODE_CHECK(out.find("QRM9407I") == std::string::npos);
                  vudtest::clearNodeCommandFailure("vudPutHsmdata");
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == FAILOVER_DEACTIVATED_BY_HSM);
                  return 0;
              }));
}

// The administration command's failover words as a node runs them.
void migfsCommand() {
    std::string dir = "/usr/opk/vrexfs/cfg";
    fs::create_directories(dir + "/EN_US");
    fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                  dir + "/EN_US/vudclientV3.cat");
    std::ofstream(dir + "/vud.sys") << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n";
    std::ofstream(dir + "/vud.opt") << "";
    auto migfs = [dir](std::vector<std::string> args, std::string *out) {
        std::vector<std::string> argv = {"env", "VUD_DIR=" + dir, "VUD_CONFIG=" + dir + "/vud.opt",
                                         "VUD_LOG=" + dir, "LANG=C",
                                         vudtest::buildPath("/programs/vudmigfs")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vudtest::runCaptured(argv, out);
    };
    ASSERT_TRUE(fs::exists(vudtest::buildPath("/programs/vudmigfs")));
    ASSERT_EQ(0, asNode("node1", [&] {
                  NODE_CHECK(getMyInstanceNo() == 1);
                  std::string out;
                  NODE_CHECK(migfs({"disablefailover"}, &out) == 0);
                  fprintf(stderr, "%s", out.c_str());
                  NODE_CHECK(out.find("QRM9406I") != std::string::npos);
                  NODE_CHECK(markerExists());
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == FAILOVER_DEACTIVATED_BY_USER);
                  // Refused while disabled, before any DMAPI session.
                  NODE_CHECK(migfs({"takeover", "/srv/hsmvol1"}, &out) == 1);
                  NODE_CHECK(out.find("QRM9443E") != std::string::npos);
                  NODE_CHECK(migfs({"rollback"}, &out) == 1);
                  NODE_CHECK(out.find("QRM9443E") != std::string::npos);
                  NODE_CHECK(migfs({"enablefailover"}, &out) == 0);
                  NODE_CHECK(out.find("QRM9407I") != std::string::npos);
                  NODE_CHECK(!markerExists());
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == FAILOVER_ACTIVE);
                  return 0;
              }));
}

// The watch daemon's check makes the node set agree with the marker file;
// it waits while an administrator's switch is half done, so it never
// undoes the switch (a check between the node set's update and the marker
// would re-enable failover and leave the marker behind).
void watchCheckAndSwitch() {
    ASSERT_EQ(0, asNode("node1", [] {
                  NODE_CHECK(getMyInstanceNo() == 1);
                  struct Row {
                      bool marker;
                      int lockBefore, lockAfter, rc;
                  };
                  const Row rows[] = {
                      {true, FAILOVER_ACTIVE, FAILOVER_DEACTIVATED_BY_HSM, 1},
                      {false, FAILOVER_DEACTIVATED_BY_HSM, FAILOVER_ACTIVE, 1},
                      {true, FAILOVER_DEACTIVATED_BY_USER, FAILOVER_DEACTIVATED_BY_USER, 0},
                      {false, FAILOVER_ACTIVE, FAILOVER_ACTIVE, 0},
                  };
                  for (const Row &r : rows) {
                      if (r.marker)
                          std::ofstream(FAILOVER_DISABLED_FILE).close();
                      else
                          unlink(FAILOVER_DISABLED_FILE);
                      NODE_CHECK(setFailoverPrivateNSR(1, r.lockBefore) == 0);
                      NODE_CHECK(syncFailoverSwitch() == r.rc);
                      NODE_CHECK(isRemoteFailoverPrivateNSR(1) == r.lockAfter);
                      NODE_CHECK(markerExists() == r.marker); // the marker is never touched
                  }

                  // Half of an administrator's switch: the node set says
                  // disabled by the user, the marker is not made yet.
                  unlink(FAILOVER_DISABLED_FILE);
                  NODE_CHECK(setFailoverPrivateNSR(1, FAILOVER_ACTIVE) == 0);
                  int held = lockFailoverSwitch();
                  NODE_CHECK(held >= 0);
                  NODE_CHECK(setFailoverPrivateNSR(1, FAILOVER_DEACTIVATED_BY_USER) == 0);
                  std::atomic<int> checked{-2};
                  std::thread check([&] { checked = syncFailoverSwitch(); });
                  usleep(300000);
                  bool waited = checked == -2;
                  std::ofstream(FAILOVER_DISABLED_FILE).close();
                  close(held);
                  check.join();
                  NODE_CHECK(waited);
                  NODE_CHECK(checked == 0);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == FAILOVER_DEACTIVATED_BY_USER);
                  NODE_CHECK(markerExists());
                  return 0;
              }));
}

struct Scenario {
    const char *name;
    void (*body)();
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }
const Scenario kScenarios[] = {
    {"SetFailoverTable", setFailoverTable},
    {"RefusedPublish", refusedPublish},
    {"MigfsCommand", migfsCommand},
    {"WatchCheckAndSwitch", watchCheckAndSwitch},
};

class FailoverSwitch : public ::testing::TestWithParam<Scenario> {};

TEST_P(FailoverSwitch, Scenario) {
    const Scenario &s = GetParam();
    const char *child = getenv("VUD_FAILOVER_SWITCH_CHILD");
    if (child != nullptr) {
        if (strcmp(child, s.name) == 0) {
            vudtest::installNodeCommand(VUD_VREXVUD_PROGRAM);
            ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
            s.body();
        }
        return;
    }
    std::vector<std::string> dirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"};
    vudtest::MadeDirs made(dirs);
    int rc = vudtest::runIsolatedShowing(dirs, {{"VUD_FAILOVER_SWITCH_CHILD", s.name}},
                                         std::string("*FailoverSwitch.Scenario/") + s.name);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

INSTANTIATE_TEST_SUITE_P(Cluster, FailoverSwitch, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// ----- Without namespaces ----------------------------------------------------

TEST(XdsmUserMessage, BytesPinned) {
    XdsmUserMessage m;
    m.type = XDSM_EVENT_USER_TAKEOVER;
    m.senderSid = 0x1122334455667788ull;
    snprintf(m.text, sizeof m.text, "%s", "Hallo World!");
    uint8_t out[XDSM_USER_MESSAGE_SIZE];
    memset(out, 0xAA, sizeof out);
    xdsmUserMessageWrite(m, out);
    uint32_t type;
    uint64_t sid;
    memcpy(&type, out, 4);
    memcpy(&sid, out + 4, 8);
    EXPECT_EQ(9u, type);
    EXPECT_EQ(0x1122334455667788ull, sid);
    EXPECT_EQ(0, memcmp(out + 12, "Hallo World!", 13));
    for (size_t i = 25; i < sizeof out; ++i)
        EXPECT_EQ(0, out[i]) << i;

    // A text of 64 characters is cut to 63 and terminated both ways.
    memset(m.text, 'x', sizeof m.text);
    xdsmUserMessageWrite(m, out);
    EXPECT_EQ(0, out[75]);
    EXPECT_EQ('x', out[74]);
    XdsmUserMessage back;
    EXPECT_FALSE(xdsmUserMessageRead(out, 75, &back));
    ASSERT_TRUE(xdsmUserMessageRead(out, sizeof out, &back));
    EXPECT_EQ(9u, back.type);
    EXPECT_EQ(m.senderSid, back.senderSid);
    EXPECT_EQ(std::string(63, 'x'), back.text);
    out[75] = 'y'; // an unterminated text read from outside
    ASSERT_TRUE(xdsmUserMessageRead(out, sizeof out, &back));
    EXPECT_EQ(63u, strlen(back.text));
}

TEST(DaemonControl, KillRecalldWithoutTargetSendsNothing) {
    errno = 0;
    EXPECT_EQ(-1, dmiKillRecalld(5, 0));
}

// The process of a command name: a child renamed, the lowest of two, and a
// name nobody runs.  An ordinary user's process of that name, the lowest
// of all, is not taken.
TEST(FailoverProcesses, IsXupFindsProcessesByCommandName) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the processes found are root's";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    std::vector<pid_t> kids;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            if (i == 0 &&
                (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                _exit(1);
            prctl(PR_SET_NAME, "vudfotest");
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
    }
    EXPECT_EQ(std::min(kids[1], kids[2]), isXup("vudfotest"));
    EXPECT_EQ(-1, isXup("vudfo-nobody"));
    EXPECT_EQ(-1, isXup(""));
    EXPECT_EQ(-1, isXup(nullptr));
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
    EXPECT_EQ(-1, isXup("vudfotest"));
    close(ready[0]);
    close(ready[1]);
}

// A process list with entries that are no processes, a name that is a
// prefix of another and an unreadable entry.
TEST(FailoverProcesses, IsXupReadsOnlyProcessEntries) {
    char base[] = "/tmp/failover-proc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    auto proc = [&](const std::string &entry, const char *comm, int uid = 0) {
        fs::create_directories(std::string(base) + "/" + entry);
        if (comm != nullptr)
            std::ofstream(std::string(base) + "/" + entry + "/comm") << comm;
        std::ofstream(std::string(base) + "/" + entry + "/status")
            << "Name:\t" << (comm != nullptr ? comm : "") << "Umask:\t0022\nUid:\t" << uid << "\t"
            << uid << "\t" << uid << "\t" << uid << "\nGid:\t0\t0\t0\t0\n";
    };
    proc("self", "vudrecalld\n");
    proc("12x", "vudrecalld\n");
    proc("0", "vudrecalld\n");
    proc("900", "vudrecalld\n");
    proc("77", "vudrecall\n");
    proc("55", nullptr);
    proc("1200", "vudrecalld\n");
    // An ended process not yet reaped is no running one.
    proc("50", "vudrecalld\n");
    std::ofstream(std::string(base) + "/50/stat") << "50 (vudrecalld) Z 1 50 50 0 -1\n";
    // Another user's process of that name is not taken.
    proc("40", "vudrecalld\n", 1000);
    proc("60", "vudrecalld\n");
    std::ofstream(std::string(base) + "/60/stat") << "60 (vud recalld)) S 1 60 60 0 -1\n";
    failoverSetProcDir(base);
    EXPECT_EQ(60, isXup("vudrecalld"));
    fs::remove_all(std::string(base) + "/60");
    EXPECT_EQ(900, isXup("vudrecalld"));
    EXPECT_EQ(77, isXup("vudrecall"));
    EXPECT_EQ(-1, isXup("vudrec"));
    failoverSetProcDir(nullptr);
    fs::remove_all(base);
}

} // namespace
