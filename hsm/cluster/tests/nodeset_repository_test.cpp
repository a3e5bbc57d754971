// The node set over the emulated cluster repository: nodes in mount and UTS
// namespaces of their own, each with its own /etc/pelk/Tarnwell, sharing
// one repository under the isolated /usr/opk/vrexfs.
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsm/common/named_locks.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char *const kRepo = "/usr/opk/vrexfs/var/repository";
// The nodes' private directories lie in the shared tree, so the test can look into them by these
// paths after a node's process and its mounts are gone.
const char *const kNodes = "/usr/opk/vrexfs/nodes";

// A check in a node process: reports and ends the node's body with 1.
#define NODE_CHECK(c)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c);                 \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// A file that cannot be opened gives an empty string, the same as an empty file. Checks that
// depend on the file being there test for it separately.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Returns the command's standard output with trailing newlines and blanks removed, which is why
// expected values end without a newline. The exit status is dropped; commands that need it print
// it with echo $?.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string nodeDir(const std::string &host) { return std::string(kNodes) + "/" + host; }
std::string privateFile(const std::string &host, const char *name) {
    return nodeDir(host) + "/config/" + name;
}

// Runs body as the cluster node host: a process with its own mount and UTS
// namespaces, the host name set and its own directory over
// /etc/pelk/Tarnwell.  The body's result (0 good).
int asNode(const std::string &host, const std::function<int()> &body) {
    // Text still in the stdio buffers would be copied by the fork and then printed by both
    // processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child leaves the namespaces, so several nodes can run in turn, or one inside
        // another, from the same parent. The exit codes 120 to 122 tell a failed setup step from a
        // failed check, which gives 1.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
            _exit(120);
        // Without private propagation the bind mount below could spread to the parent's namespace
        // and put this node's directory over the one seen there.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        fs::create_directories(nodeDir(host) + "/config");
        if (mount(nodeDir(host).c_str(), "/etc/pelk/Tarnwell", nullptr, MS_BIND, nullptr) != 0)
            _exit(121);
        if (sethostname(host.c_str(), host.size()) != 0)
            _exit(122);
        int rc = body();
        fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the fflush before it.
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A body that dies by a signal gives 128 plus its number, for example 139 for SIGSEGV (11), so
    // a crash is not taken for a good result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Must run before a scenario's body. The nodes are forked without an exec, so they inherit the
// pause scale set here; busyRepository sets another one because it needs real waits between
// attempts.
void installCommand() {
    fs::create_directories("/usr/opk/vrexfs/bin");
    fs::create_directories("/etc/pelk/Tarnwell/config");
    fs::copy_file(VUD_VREXVUD_PROGRAM, VREXVUD_COMMAND, fs::copy_options::overwrite_existing);
    clusterSetRetryPauseScale(0);
}

// Returns 0 when the file is missing. The type is wide enough for the generation beyond 32 bits
// that wideGeneration uses.
long long repoNumber(const char *name) { return atoll(slurp(std::string(kRepo) + "/" + name).c_str()); }

// The common starting point: node1 enters itself as the first node. The check moves from 2 to 0
// because getMyInstanceNo creates the record, publishes it and keeps a private copy. The fetch
// before it shows that reading alone does not create a node set.
int firstNode() {
    return asNode("node1.example.com", [] {
        NODE_CHECK(checkPrivateNSR() == 2);      // no node-set data yet
        NODE_CHECK(retrieveVUDNodeSet(1) == -1); // nothing to fetch
        NODE_CHECK(getMyInstanceNo() == 1);
        NODE_CHECK(checkPrivateNSR() == 0);
        return 0;
    });
}

// ----- The scenarios, each in a private mount namespace ---------------------

void emptyRepository() {
    // The record is entered by the node's process; everything after this is checked from outside
    // on the files it left behind.
    ASSERT_EQ(0, firstNode());
    std::string file = privateFile("node1.example.com", NSR_NODESET_FILE);
    // The expression is put between single quotes for the shell, so it must use double quotes for
    // its own strings. Errors of xmllint are joined to the output and so show up in a failed
    // comparison.
    auto xpath = [&](const std::string &expr) {
        return run("xmllint --xpath '" + expr + "' " + file + " 2>&1");
    };
    EXPECT_EQ("1", xpath("count(/VUDNodeSet/Node)"));
    EXPECT_EQ("1", xpath("string(/VUDNodeSet/Node/NodeID)"));
    EXPECT_EQ("node1", xpath("string(/VUDNodeSet/Node/Hostname)"));
    EXPECT_EQ("0", xpath("string(/VUDNodeSet/Node/Lock)"));
    // The host identifier depends on the machine, so only its prefix can be compared.
    EXPECT_EQ("0x", xpath("substring(/VUDNodeSet/Node/HostID,1,2)"));
    EXPECT_EQ("1555", xpath("string(/VUDNodeSet/Node/BrivanePort)"));
    // The sum alone would also be 0 if no such element existed; together with the count it shows
    // six elements that are each present and unset.
    EXPECT_EQ("0", xpath("sum(/VUDNodeSet/Node/*[starts-with(name(),\"Vud\")])"));
    EXPECT_EQ("6", xpath("count(/VUDNodeSet/Node/*[starts-with(name(),\"Vud\")])"));
    EXPECT_EQ("1\n", slurp(privateFile("node1.example.com", NSR_VERSION_FILE)));
    std::string instance = privateFile("node1.example.com", "instance");
    EXPECT_EQ(2u, fs::file_size(instance));
    // od reads the two bytes as one signed 16-bit number in the machine's byte order, the way the
    // program stores it.
    EXPECT_EQ("1", run("od -An -td2 " + instance + " | tr -d ' '"));
    EXPECT_EQ(slurp(file), slurp(std::string(kRepo) + "/data")); // what was published
    // The private version is 1 while the generation is 2: the two are counted separately and must
    // not be compared with each other.
    EXPECT_EQ(2, repoNumber("generation"));
    // The directory of temporary files is left clean.
    for (const auto &e : fs::directory_iterator(nodeDir("node1.example.com") + "/config")) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == NSR_NODESET_FILE || name == NSR_VERSION_FILE || name == "instance" ||
                    name == "instance.lock" || name == NSR_LOCK_FILE)
            << name;
    }
}

// Nodes enter one after the other and are numbered in that order. One node's copy is then made
// outdated on purpose, to check that an old view cannot overwrite a newer node set.
void threeNodes() {
    const char *hosts[] = {"node1", "node2", "node3"};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, asNode(hosts[i], [i] {
                      NODE_CHECK(getMyInstanceNo() == i + 1);
                      return 0;
                  }))
            << hosts[i];
    // A node that entered early holds a copy without the later ones. This read makes it fetch the
    // current set, and the byte comparison below relies on that.
    for (const char *host : hosts)
        ASSERT_EQ(0, asNode(host, [] {
                      NodeInformations n;
                      NODE_CHECK(n.ReadNodeInformation() == 0);
                      NODE_CHECK(n.nodes().size() == 3);
                      NODE_CHECK(n.FindNodeInfo("node3") != nullptr);
                      return 0;
                  }));
    std::string copy = slurp(privateFile("node1", NSR_NODESET_FILE));
    EXPECT_EQ(copy, slurp(privateFile("node2", NSR_NODESET_FILE)));
    EXPECT_EQ(copy, slurp(privateFile("node3", NSR_NODESET_FILE)));
    // Three nodes entered with one publish each, and the version counted each of them.
    EXPECT_EQ("3\n", slurp(privateFile("node3", NSR_VERSION_FILE)));

    // node1 writes from a view that node2 made outdated meanwhile.
    ASSERT_EQ(0, asNode("node1", [] {
                  NodeInformations stale;
                  NODE_CHECK(stale.ReadNodeInformation() == 0);
                  // node2 is started from inside node1's process, so its change falls exactly
                  // between node1's read and write. It gets namespaces of its own, and its bind
                  // mount does not disturb node1's directory.
                  NODE_CHECK(asNode("node2", [] { return setFailoverPrivateNSR(2, 2) == 0 ? 0 : 1; }) ==
                             0);
                  stale.FindNodeInfo((int16_t)1)->VudscoutPort = 23152;
                  // The write is refused as a whole, not merged. The private copy goes with it, so
                  // the next read has to fetch: it then shows node2's lock of 2, and node1's port
                  // still at 0.
                  NODE_CHECK(stale.WriteNodeInformation() == -1);
                  NODE_CHECK(access(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, F_OK) != 0); // dropped
                  NodeInformations fresh;
                  NODE_CHECK(fresh.ReadNodeInformation() == 0);
                  NODE_CHECK(fresh.FindNodeInfo((int16_t)2)->Lock == 2);
                  NODE_CHECK(fresh.FindNodeInfo((int16_t)1)->VudscoutPort == 0);

                  // A publish against the generation seen before node2's
                  // next change is refused with 116.
                  int64_t generation = -1;
                  // The generation is taken before node2's next change. This makes the number
                  // passed to vrexvudPutHsmdata below outdated, without going through
                  // WriteNodeInformation and its own handling of a refusal.
                  NODE_CHECK(isVUDNodeSetCurrent(&generation) && generation > 0);
                  NODE_CHECK(asNode("node2", [] { return setFailoverPrivateNSR(2, 0) == 0 ? 0 : 1; }) ==
                             0);
                  char id[64];
                  NODE_CHECK(extractNodeSet(id, sizeof id) == 0);
                  NODE_CHECK(fresh.SaveFile(NSR_CONFIG_DIR "/new"));
                  put(NSR_CONFIG_DIR "/newversion", "99\n");
                  NODE_CHECK(vrexvudPutHsmdata(id, NSR_CONFIG_DIR "/new", NSR_CONFIG_DIR "/newversion",
                                               generation, 1) == 116);
                  // Had the refused publish gone through, this read would give the lock of 2 that
                  // was saved from the older view.
                  NodeInformations after;
                  NODE_CHECK(after.ReadNodeInformation() == 0);
                  NODE_CHECK(after.FindNodeInfo((int16_t)2)->Lock == 0); // node2's change stands

                  // A refusal the repository answers itself drops the copy too.
                  put(std::string(kRepo) + "/control/vudPutHsmdata", "116 count 1\n");
                  after.FindNodeInfo((int16_t)1)->VudscoutPort = 23152;
                  NODE_CHECK(after.WriteNodeInformation() == -1);
                  // Data and version are dropped together. A version left behind without its data,
                  // or the reverse, would not describe one consistent state.
                  NODE_CHECK(access(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, F_OK) != 0);
                  NODE_CHECK(access(NSR_CONFIG_DIR "/" NSR_VERSION_FILE, F_OK) != 0);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == 0); // fetched again
                  return 0;
              }));
}

void busyRepository() {
    ASSERT_EQ(0, firstNode());
    // Busy for five seconds: the publish waits between its attempts and
    // then goes through.
    clusterSetRetryPauseScale(250);
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  // The deadline is handed to another process as wall clock time, so it comes from
                  // CLOCK_REALTIME, while the elapsed time is measured on the steady clock.
                  struct timespec now;
                  clock_gettime(CLOCK_REALTIME, &now);
                  // The fraction is cut to tenths: 250000000 ns becomes .2, so the busy time can
                  // end up to 0.1 seconds short of five. The lower bound of 4.5 below leaves room
                  // for this, the upper one for the last pause running past the deadline.
                  put(std::string(kRepo) + "/control/vudPutHsmdata",
                      "16 until " + std::to_string(now.tv_sec + 5) + "." +
                          std::to_string(now.tv_nsec / 100000000) + "\n");
                  auto start = Clock::now();
                  NODE_CHECK(setFailoverPrivateNSR(1, 2) == 0);
                  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                  NODE_CHECK(seconds >= 4.5 && seconds < 8);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == 2);
                  return 0;
              }));
}

// 5000000000 does not fit 32 bits; cut down it would be 705032704. The value is set before the
// first node enters, so its one publish has to carry the number through the command and back and
// raise it to 5000000001.
void wideGeneration() {
    put(std::string(kRepo) + "/generation", "5000000000\n");
    ASSERT_EQ(0, firstNode());
    EXPECT_EQ(5000000001LL, repoNumber("generation"));
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  int64_t generation = -1;
                  NODE_CHECK(isVUDNodeSetCurrent(&generation));
                  NODE_CHECK(generation == 5000000001LL);
                  // A generation of 0 is rejected with -1, which differs from the 116 given for an
                  // outdated one.
                  NODE_CHECK(vrexvudPutHsmdata("nodeset1", "/dev/null", "/dev/null", 0, 1) == -1);
                  return 0;
              }));
}

void privateLock() {
    ASSERT_EQ(0, firstNode());
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  // The pipes order the two processes: the holder reports on ready that it has the
                  // lock, and keeps it until a byte arrives on release. Without them the lock
                  // attempt below could run before the lock is taken.
                  int ready[2], release[2];
                  NODE_CHECK(pipe(ready) == 0 && pipe(release) == 0);
                  pid_t holder = fork();
                  if (holder == 0) {
                      // The lock is taken in another process, since the check is about a holder
                      // other than the caller. A failure is reported as n, so the parent does not
                      // wait for a byte that would not come.
                      JyxpsFile *h = nullptr;
                      char c = serAcquireSysLock(NSR_CONFIG_DIR, "/" NSR_LOCK_FILE, Waiting,
                                                 LockExclusive, &h, 1) == 0
                                   ? 'y'
                                   : 'n';
                      (void)!write(ready[1], &c, 1);
                      (void)!read(release[0], &c, 1);
                      // The lock is not released explicitly; it goes when the process ends, 300 ms
                      // after the signal.
                      usleep(300 * 1000);
                      _exit(0);
                  }
                  char c = 0;
                  NODE_CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
                  auto start = Clock::now();
                  // An attempt on a held lock returns 1 at once. The time limit tells this from an
                  // attempt that waits for the holder.
                  NODE_CHECK(tryToLockPrivateVUDFiles() == 1);
                  NODE_CHECK(Clock::now() - start < std::chrono::milliseconds(500));
                  // A read waits for the holder.
                  (void)!write(release[1], "x", 1);
                  // The clock starts after the release byte is written, so the holder may already
                  // be in its 300 ms sleep. The bound of 250 ms allows for that start.
                  start = Clock::now();
                  NodeInformations n;
                  NODE_CHECK(n.ReadNodeInformation() == 0);
                  NODE_CHECK(Clock::now() - start >= std::chrono::milliseconds(250));
                  waitpid(holder, nullptr, 0);
                  NODE_CHECK(tryToLockPrivateVUDFiles() == 0);
                  // The lock file names its owner by process number, here this process after its
                  // own successful attempt.
                  NODE_CHECK(slurp(NSR_CONFIG_DIR "/" NSR_LOCK_FILE) ==
                             std::to_string(getpid()) + "\n");
                  NODE_CHECK(unlockPrivateVUDFiles() == 0);
                  NODE_CHECK(unlockPrivateVUDFiles() == 0); // nothing held: 0
                  // The reset removes the lock file itself, and a second reset with no file left
                  // still counts as success.
                  NODE_CHECK(resetNSRLocks() == 0);
                  NODE_CHECK(access(NSR_CONFIG_DIR "/" NSR_LOCK_FILE, F_OK) != 0);
                  NODE_CHECK(resetNSRLocks() == 0);
                  return 0;
              }));
}

// The command lies in the tree shared by the nodes, so removing it once from outside affects the
// node started next. Each call has to report the failure by its return value and not end the
// caller.
void missingCommand() {
    fs::remove(VREXVUD_COMMAND);
    ASSERT_EQ(0, asNode("node1", [] {
                  const char *args[] = {"vudGetNodeNumber", nullptr};
                  NODE_CHECK(processVREXVUDCall(args) == -1);
                  char target[NSR_PATH_SIZE] = NSR_CONFIG_DIR "/v";
                  NODE_CHECK(vrexvudGetHsmversion(target, 1) == -1);
                  NODE_CHECK(vrexvudPutHsmdata("nodeset1", "/dev/null", "/dev/null", 5, 1) == -1);
                  char id[64];
                  NODE_CHECK(extractNodeSet(id, sizeof id) == -1);
                  // The failure gives 0 here and not -1, so a caller cannot tell it from a cluster
                  // of several nodes.
                  NODE_CHECK(isSingleNode() == 0);
                  NODE_CHECK(getNodeNumber() == -1);
                  NODE_CHECK(getMyInstanceNo() == -1);
                  NODE_CHECK(retrieveVUDNodeSet(1) == -1);
                  return 0; // and the process is still here to say so
              }));
}

void clusterQueries() {
    // Only letters, digits, ".", "_" and "-" make an identifier.
    put(std::string(kRepo) + "/nodeset-id", "bad;touch /tmp/nodeset-x\n");
    ASSERT_EQ(0, asNode("node1", [] {
                  char id[64];
                  NODE_CHECK(extractNodeSet(id, sizeof id) == -1);
                  // Without a usable identifier the node gets no number, although the node count
                  // still works: the two queries are independent.
                  NODE_CHECK(getMyInstanceNo() == -1); // no node set to enter
                  NODE_CHECK(isSingleNode() == 1);     // but a member of the cluster
                  return 0;
              }));
    // The text after the semicolon would create this file if the identifier were passed through a
    // shell.
    EXPECT_FALSE(fs::exists("/tmp/nodeset-x"));
    put(std::string(kRepo) + "/nodeset-id", "set-1.a_b\n");
    ASSERT_EQ(0, asNode("node1", [] {
                  char id[64];
                  NODE_CHECK(extractNodeSet(id, sizeof id) == 0);
                  NODE_CHECK(strcmp(id, "set-1.a_b") == 0);
                  // The first good answer is kept in the process, so the change in the repository
                  // is not seen here. A node started later is forked from the parent, which has
                  // not asked, and gets the new value; node3 below counts on that.
                  put(std::string(kRepo) + "/nodeset-id", "other\n");
                  NODE_CHECK(extractNodeSet(id, sizeof id) == 0); // kept for the process
                  NODE_CHECK(strcmp(id, "set-1.a_b") == 0);
                  return 0;
              }));
    // The command is run directly here, to check the exit codes that the library's callers see: 22
    // for a malformed identifier and 2 for a call without arguments.
    EXPECT_EQ("22", run(std::string(VREXVUD_COMMAND) + " vudGetHsmdata 'a;b' /dev/null; echo $?"));
    EXPECT_EQ("2", run(std::string(VREXVUD_COMMAND) + " >/dev/null 2>&1; echo $?"));
    ASSERT_EQ(0, asNode("node2", [] { return getNodeNumber() == 2 && isSingleNode() == 0 ? 0 : 1; }));
    // Answers that are no answers: five runs of the count; an identifier
    // that is only a newline fails at once and is not kept.
    fs::rename(VREXVUD_COMMAND, "/usr/opk/vrexfs/bin/vrexvud.real");
    // The wrapper logs the name of each query. Until the file good exists it answers none, with an
    // empty line first for the identifier; after that it hands over to the real command.
    put(VREXVUD_COMMAND, "#!/bin/sh\necho \"$1\" >> /usr/opk/vrexfs/runs\n"
                         "[ -e /usr/opk/vrexfs/good ] && exec /usr/opk/vrexfs/bin/vrexvud.real \"$@\"\n"
                         "[ \"$1\" = vudGetNodesetId ] && echo\necho none\n");
    // put creates a plain file, which could not be executed without this.
    fs::permissions(VREXVUD_COMMAND, fs::perms::owner_all);
    ASSERT_EQ(0, asNode("node3", [] {
                  NODE_CHECK(isSingleNode() == 0);
                  char id[64];
                  NODE_CHECK(extractNodeSet(id, sizeof id) == -1);
                  // From here on the wrapper passes calls through. The second attempt succeeds
                  // because the failed one was not remembered, and it yields the identifier left
                  // in the repository above.
                  put("/usr/opk/vrexfs/good", "");
                  NODE_CHECK(extractNodeSet(id, sizeof id) == 0);
                  NODE_CHECK(strcmp(id, "other") == 0);
                  return 0;
              }));
    // Five tries for the count, then one failed and one good query for the identifier: seven
    // lines. The last newline is missing because run strips it.
    EXPECT_EQ("vudGetNodeCount\nvudGetNodeCount\nvudGetNodeCount\nvudGetNodeCount\nvudGetNodeCount\n"
              "vudGetNodesetId\nvudGetNodesetId",
              run("cat /usr/opk/vrexfs/runs"));
    fs::rename("/usr/opk/vrexfs/bin/vrexvud.real", VREXVUD_COMMAND);
    // The servers down: the check says so.
    put(std::string(kRepo) + "/control/servers-down", "");
    ASSERT_EQ(0, asNode("node1", [] { return checkPrivateNSR() == 1 ? 0 : 1; }));
}

void failoverStates() {
    ASSERT_EQ(0, firstNode());
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  long long before = repoNumber("generation");
                  // The record already has state 0, so the call succeeds without a publish; the
                  // unchanged generation proves it.
                  NODE_CHECK(setFailoverPrivateNSR(1, 0) == 0);
                  NODE_CHECK(repoNumber("generation") == before); // nothing written
                  // Numbers without a record are refused, both 0 and 4, and the queries for 0, 7
                  // and -3 give -1, which is distinct from the states.
                  NODE_CHECK(setFailoverPrivateNSR(0, 1) == -1);
                  NODE_CHECK(setFailoverPrivateNSR(4, 1) == -1);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(0) == -1);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(7) == -1);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(-3) == -1);
                  char name[NODEINFO_HOSTNAME_SIZE];
                  NODE_CHECK(strcmp(retrieveNodeNameFromPrivateNSR(7, name), "unknown") == 0);
                  NODE_CHECK(strcmp(retrieveNodeNameFromPrivateNSR(1, name), "node1") == 0);
                  NODE_CHECK(retrieveNodeIdFromPrivateNSR("node1") == 1);
                  // The record holds the short name, so the full host name does not match, even
                  // though it is the name this node runs under.
                  NODE_CHECK(retrieveNodeIdFromPrivateNSR("node1.example.com") == -1);
                  NODE_CHECK(retrieveNodeIdFromPrivateNSR("") == -1);
                  // A debug trace writes no log of the command's anywhere.
                  TR_DEBUG = 1;
                  // With -1 as the second argument the state 2 goes to this node's own record, as
                  // the query for node 1 confirms.
                  NODE_CHECK(disableFailoverPrivateNSR(2, -1) == 0);
                  TR_DEBUG = 0;
                  NODE_CHECK(access("/tmp/vrexvud.error.log", F_OK) != 0);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == 2);
                  NODE_CHECK(enableFailoverPrivateNSR() == 0);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == 0);
                  // A state outside the known ones is stored as it is. The status output then has
                  // to cope with it and prints it as an unknown state.
                  NODE_CHECK(setFailoverPrivateNSR(1, 5) == 0);
                  nlsReturnInfo_t info;
                  NODE_CHECK(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(),
                                    ctCLSpaceMGT, 1, 1, 1, &info, nullptr) == 0);
                  // Descriptor 1 is pointed at a temporary file to catch the printed line. The
                  // flush before keeps older text out of it, and the one after the call gets the
                  // line into the file before the real output is put back.
                  fflush(stdout);
                  int saved = dup(1);
                  FILE *out = tmpfile();
                  dup2(fileno(out), 1);
                  printFailoverStatusFromPrivateNSR();
                  fflush(stdout);
                  dup2(saved, 1);
                  close(saved);
                  // The duplicated descriptor shares its file position with out, which stands at
                  // the end after the printing.
                  rewind(out);
                  char line[512] = "";
                  NODE_CHECK(fgets(line, sizeof line, out) != nullptr);
                  fclose(out);
                  fprintf(stderr, "status line: %s", line);
                  NODE_CHECK(strstr(line, "node1") != nullptr);
                  NODE_CHECK(strstr(line, "unknown state") != nullptr);
                  // The cleanup takes this node's record out of the set. The AddNewNodeInfo call
                  // further down relies on this: with record 1 still there it would be refused as
                  // a duplicate.
                  NODE_CHECK(cleanupNSR(0) == 0);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == -1);
                  NODE_CHECK(cleanupNSR(1) == -1);

                  // A copy without its version is fetched again with it.
                  NODE_CHECK(unlink(NSR_CONFIG_DIR "/" NSR_VERSION_FILE) == 0);
                  NodeInformations n;
                  NODE_CHECK(n.ReadNodeInformation() == 0);
                  NODE_CHECK(access(NSR_CONFIG_DIR "/" NSR_VERSION_FILE, F_OK) == 0);

                  // With publishing switched off by the test flag nothing
                  // reaches the repository, and the private version moves on.
                  long long generation = repoNumber("generation");
                  long long version = atoll(slurp(NSR_CONFIG_DIR "/" NSR_VERSION_FILE).c_str());
                  TEST_DISABLENSRUPDATE.set = 1;
                  NodeInfo me;
                  me.NodeID = 1;
                  NODE_CHECK(n.AddNewNodeInfo(me) == 0);
                  NODE_CHECK(n.WriteNodeInformation() == 0);
                  TEST_DISABLENSRUPDATE.set = 0;
                  NODE_CHECK(repoNumber("generation") == generation);
                  NODE_CHECK(atoll(slurp(NSR_CONFIG_DIR "/" NSR_VERSION_FILE).c_str()) ==
                             version + 1);
                  return 0;
              }));
}

void instanceFile() {
    ASSERT_EQ(0, firstNode());
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  // A valid instance file with the private copy: no command.
                  fs::rename(VREXVUD_COMMAND, "/usr/opk/vrexfs/bin/away");
                  // The command is moved away at this point, so the number can only come from the
                  // instance file. It has to be moved back for the later steps, which ask the
                  // repository.
                  NODE_CHECK(getMyInstanceNo() == 1);
                  fs::rename("/usr/opk/vrexfs/bin/away", VREXVUD_COMMAND);
                  // Without the private copy the record is checked again
                  // and the number asked for.
                  NodeInformations n;
                  NODE_CHECK(n.ReadNodeInformation() == 0);
                  // The record is taken out of the repository while the instance file stays.
                  // Deleting the private copy then makes getMyInstanceNo look further than the
                  // file: it finds no record and enters the node again under number 1.
                  NODE_CHECK(n.RemoveNodeInfo(1) == 0);
                  NODE_CHECK(n.WriteNodeInformation() == 0);
                  NODE_CHECK(unlink(NSR_CONFIG_DIR "/" NSR_NODESET_FILE) == 0);
                  NODE_CHECK(getMyInstanceNo() == 1);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(1) == 0); // entered again
                  // A bad instance file is replaced.
                  put(INSTANCE_FILE, "\x05");
                  NODE_CHECK(getMyInstanceNo() == 1);
                  NODE_CHECK(fs::file_size(INSTANCE_FILE) == 2);
                  return 0;
              }));
    // With failover disabled a new record starts deactivated by HSM.
    ASSERT_EQ(0, asNode("node2", [] {
                  // The marker has to be in place before the number is first asked for, because
                  // that call creates the record with its starting state: 1 here, and 0 for a node
                  // without the marker.
                  put(FAILOVER_DISABLED_FILE, "");
                  NODE_CHECK(getMyInstanceNo() == 2);
                  NODE_CHECK(isRemoteFailoverPrivateNSR(2) == 1);
                  return 0;
              }));
}

void fetchDuringPublish() {
    ASSERT_EQ(0, firstNode());
    // Another node publishes while this one fetches: right after its data
    // fetch, before or after its version query.
    fs::rename(VREXVUD_COMMAND, "/usr/opk/vrexfs/bin/vrexvud.real");
    // The wrapper runs the real command first and then, after the first data fetch, changes data,
    // version and generation together, as a publish by another node would. The file published
    // limits this to one time, and the saved exit code keeps the change hidden from the caller.
    put(VREXVUD_COMMAND,
        "#!/bin/sh\n"
        "R=/usr/opk/vrexfs/var/repository\n"
        "/usr/opk/vrexfs/bin/vrexvud.real \"$@\"\n"
        "rc=$?\n"
        "if [ \"$1\" = vudGetHsmdata ] && [ ! -e $R/published ]; then\n"
        "  touch $R/published\n"
        "  echo '<!-- changed -->' >> $R/data\n"
        "  echo $(( $(cat $R/version) + 1 )) > $R/version\n"
        "  echo $(( $(cat $R/generation) + 1 )) > $R/generation\n"
        "fi\n"
        "exit $rc\n");
    fs::permissions(VREXVUD_COMMAND, fs::perms::owner_all);
    ASSERT_EQ(0, asNode("node2", [] {
                  NODE_CHECK(retrieveVUDNodeSet(1) == 0);
                  NODE_CHECK(access((std::string(kRepo) + "/published").c_str(), F_OK) == 0);
                  // A copy that counts as current holds the repository's data.
                  int64_t generation = -1;
                  bool current = isVUDNodeSetCurrent(&generation);
                  // Two outcomes are allowed: the copy is known to be outdated, or it equals the
                  // repository. Old data recorded under the new generation would pass as current
                  // and not be fetched again.
                  NODE_CHECK(!current || slurp(NSR_CONFIG_DIR "/" NSR_NODESET_FILE) ==
                                             slurp(std::string(kRepo) + "/data"));
                  // Whichever outcome it was, this call must leave a current copy. No further
                  // change happens, since the wrapper publishes once.
                  NODE_CHECK(locatePrivateNSR() == 0);
                  NODE_CHECK(isVUDNodeSetCurrent(&generation));
                  NODE_CHECK(slurp(NSR_CONFIG_DIR "/" NSR_NODESET_FILE) ==
                             slurp(std::string(kRepo) + "/data"));
                  return 0;
              }));
}

// The stand-in of the cluster file system's daemon runs under its name until
// it is killed.
TEST(ClusterDaemonStandIn, RunsUntilKilled) {
    std::string program = fs::path(VUD_VREXVUD_PROGRAM).parent_path().string() + "/vrexfsd";
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), "vrexfsd", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string comm;
    // Between fork and exec the child still carries the test program's name, so the name is
    // polled, for up to about two seconds (200 times 10 ms). The kernel ends it with a newline.
    for (int i = 0; i < 200 && comm != "vrexfsd\n"; ++i) {
        comm = slurp("/proc/" + std::to_string(pid) + "/comm");
        if (comm != "vrexfsd\n")
            usleep(10 * 1000);
    }
    EXPECT_EQ("vrexfsd\n", comm);
    int status = 0;
    // With WNOHANG a result of 0 means that the child exists and has not ended.
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)); // still running
    kill(pid, SIGTERM);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// The daemons of a fresh node started at once: every one gets the node's
// number, and the instance file and the node's one record stay.
void daemonsStartingAtOnce() {
    ASSERT_EQ(0, asNode("node1", [] {
                  constexpr int kDaemons = 6;
                  // The pipe serves as a starting gate: the children block in read, and no byte is
                  // ever written. Closing the last write end gives them all end of file at nearly
                  // the same moment.
                  int go[2];
                  NODE_CHECK(pipe(go) == 0);
                  pid_t kids[kDaemons];
                  for (int i = 0; i < kDaemons; ++i) {
                      kids[i] = fork();
                      if (kids[i] == 0) {
                          // Each child must close its inherited write end; an open one would keep
                          // the pipe from reaching end of file and the children would wait
                          // forever.
                          close(go[1]);
                          char c;
                          if (read(go[0], &c, 1) != 0)
                              _exit(3);
                          _exit(getMyInstanceNo() == 1 ? 0 : 1);
                      }
                  }
                  close(go[0]);
                  close(go[1]); // all start now
                  int failed = 0;
                  for (pid_t k : kids) {
                      int st = 0;
                      waitpid(k, &st, 0);
                      failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                  }
                  NODE_CHECK(failed == 0);
                  NODE_CHECK(access("/etc/pelk/Tarnwell/config/instance", F_OK) == 0);
                  // Six processes raced to enter the same node, and one record must be the result.
                  NodeInformations n;
                  NODE_CHECK(n.ReadNodeInformation() == 0);
                  NODE_CHECK(n.nodes().size() == 1);
                  return 0;
              }));
}

// A node entering itself while another node publishes: its first write is
// refused as outdated; it reads the newer node set and enters itself there.
void enteringWhileAnotherPublishes() {
    ASSERT_EQ(0, firstNode());
    // Set after firstNode, whose own publish would otherwise use up the single refusal.
    put(std::string(kRepo) + "/control/vudPutHsmdata", "116 count 1\n");
    ASSERT_EQ(0, asNode("node2", [] {
                  // The refusal and the second try both happen inside this call; the caller sees
                  // just the number. Node1's read below confirms that neither record was lost.
                  NODE_CHECK(getMyInstanceNo() == 2);
                  NODE_CHECK(access("/etc/pelk/Tarnwell/config/instance", F_OK) == 0);
                  return 0;
              }));
    ASSERT_EQ(0, asNode("node1.example.com", [] {
                  NodeInformations n;
                  NODE_CHECK(n.ReadNodeInformation() == 0);
                  NODE_CHECK(n.nodes().size() == 2);
                  NODE_CHECK(n.FindNodeInfo("node2") != nullptr);
                  return 0;
              }));
}

// The name serves as the test's suffix, as the value of the environment variable and in the filter
// of the rerun, so it must be unique and made of characters valid in a test name.
struct Scenario {
    const char *name;
    void (*body)();
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }

const Scenario kScenarios[] = {
    {"EmptyRepository", emptyRepository}, {"ThreeNodes", threeNodes},
    {"BusyRepository", busyRepository},   {"WideGeneration", wideGeneration},
    {"PrivateLock", privateLock},         {"MissingCommand", missingCommand},
    {"ClusterQueries", clusterQueries},   {"FailoverStates", failoverStates},
    {"InstanceFile", instanceFile},       {"FetchDuringPublish", fetchDuringPublish},
    {"DaemonsStartingAtOnce", daemonsStartingAtOnce},
    {"EnteringWhileAnotherPublishes", enteringWhileAnotherPublishes},
};

class NodeSetRepository : public ::testing::TestWithParam<Scenario> {};

// The test runs in two roles. Without the variable it starts this program again in a private mount
// namespace and judges the exit code; with it, it is that second run and carries out the
// scenario's body.
TEST_P(NodeSetRepository, Scenario) {
    const Scenario &s = GetParam();
    const char *child = getenv("VUD_NODESET_CHILD");
    if (child != nullptr) {
        // Only the named scenario may run in the child; any other instance the filter lets through
        // returns without doing anything.
        if (strcmp(child, s.name) == 0) {
            installCommand();
            s.body();
        }
        return;
    }
    std::vector<std::string> dirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"};
    vudtest::MadeDirs made(dirs);
    // The leading asterisk of the filter stands for the suite's instantiation prefix, as in
    // Cluster/NodeSetRepository.Scenario/PrivateLock.
    int rc = vudtest::runIsolatedShowing(dirs, {{"VUD_NODESET_CHILD", s.name}},
                                         std::string("*NodeSetRepository.Scenario/") + s.name);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

INSTANTIATE_TEST_SUITE_P(Cluster, NodeSetRepository, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
