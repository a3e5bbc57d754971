// Test support: several cluster nodes on one machine.  A test runs again
// (runClusterInner) in private mount, network, UTS and PID namespaces with
// an empty tmpfs over its base directory, /etc/pelk/Tarnwell,
// /usr/opk/vrexfs, /run and /managed.  There `Cluster::start` makes
//   - a bridge vudbr0 (10.77.0.254/24) in the test's network namespace and
//     /etc/hosts naming node1 ... nodeN (10.77.0.<n>);
//   - the cluster file system's stand-ins shared by every node: the
//     administration command and the daemon in /usr/opk/vrexfs/bin, the
//     repository in /usr/opk/vrexfs/var/repository (the nodes members 1..N
//     in node order), the configuration /usr/opk/vrexfs/etc/vrexfs.conf;
//   - the loop-mounted ext4 images given by addImage, at their mount points
//     under /managed, and one DMAPI broker for all of them (withBroker),
//     running in the test's namespaces at /run/vuddmapi/broker.sock;
//   - N nodes, each a process (the node's init, pid 1 of its own PID
//     namespace) with network, mount, PID and UTS namespaces of its own:
//     host name node<n>, eth0 with 10.77.0.<n>/24 (its veth peer vudn<n> on
//     the bridge), its own /proc and /sys, its own tmpfs over /run with the
//     broker's socket directory bind-mounted into it, and
//     base/node<n>/Tarnwell bind-mounted over /etc/pelk/Tarnwell.
// Commands and daemons run in a node as nsenter would run them: a child of
// the test enters the node's namespaces and forks the program, which is
// then in the node's PID namespace; a daemon that detaches comes to the
// node's init, which reaps it.  `killAll` is kill -9 of the node's init:
// every process of the node goes with it, the broker and its sessions stay.
// `start` brings a killed node up again with the same directory and address.
// Where the machine has no namespaces, bridges, veth pairs, loop devices or
// pre-content events the inner run prints a SKIP line and ends with 125,
// which runClusterInner turns into a skip; after the inner run it checks
// that no loop device, process or interface of the run is left.
//
//   TEST(Cluster, Something) {
//       if (!vudtest::clusterInner())
//           return vudtest::runClusterInner("Cluster.Something");
//       vudtest::Cluster c;
//       c.start(3);
//       std::string out;
//       EXPECT_EQ(0, c.node(2).run({"hostname"}, &out));
//   }
#pragma once

#include <fcntl.h>
#ifndef VUD_CLUSTER_NO_GTEST
#include <gtest/gtest.h>
#endif
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"

namespace vudtest {

constexpr const char *kClusterInnerVar = "VUD_CLUSTER_INNER";
// Set in the environment of every process started in a node, so that a
// process left behind can be found after the run.
constexpr const char *kClusterNodeVar = "VUD_CLUSTER_NODE";
constexpr const char *kClusterBridge = "vudbr0";
constexpr const char *kClusterBridgeAddress = "10.77.0.254";
constexpr const char *kClusterRepository = "/usr/opk/vrexfs/var/repository";
constexpr const char *kClusterBrokerDir = "/run/vuddmapi";

inline std::string clusterInnerBase() {
    const char *v = std::getenv(kClusterInnerVar);
    return v != nullptr ? v : "";
}
inline bool clusterInner() { return !clusterInnerBase().empty(); }

// Waits up to seconds for pred, asking five times a second; its last answer.
template <class Pred> bool clusterWaitUntil(int seconds, Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        usleep(200000);
    }
    return pred();
}

inline std::string clusterReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void clusterWriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Output of a shell command line of the test (standard error with it), its
// exit status in *status.
inline std::string clusterShell(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

[[noreturn]] inline void clusterSkip(const std::string &why) {
    std::printf("SKIP: %s\n", why.c_str());
    std::fflush(stdout);
    _exit(125);
}

// The directories the inner run gets an empty tmpfs over (besides its base).
inline std::vector<std::string> clusterIsolatedDirs() {
    return {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", "/run", "/srv"};
}

// What is left of an inner run on base: loop devices over its images and
// processes started in its nodes; empty when nothing is.
inline std::string clusterLeftovers(const std::string &base) {
    std::string left;
    std::string loops = clusterShell("losetup -a");
    std::istringstream lines(loops);
    for (std::string line; std::getline(lines, line);)
        if (line.find(base + "/") != std::string::npos)
            left += "loop device: " + line + "\n";
    std::string mark = std::string(kClusterNodeVar) + "=" + base + "/";
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string env = clusterReadFile("/proc/" + name + "/environ");
        if (env.find(mark) != std::string::npos) {
            std::string comm = clusterReadFile("/proc/" + name + "/comm");
            left += "process " + name + " " + comm;
        }
    }
    std::string links = clusterShell("ip -o link show");
    if (links.find(std::string(kClusterBridge) + ":") != std::string::npos ||
        links.find(": vudn") != std::string::npos)
        left += "interface left on the machine\n";
    return left;
}

#ifndef VUD_CLUSTER_NO_GTEST
// Runs test (a --gtest_filter pattern) of this executable again in private
// mount, network, UTS and PID namespaces (the test's process is the PID
// namespace's init), with kClusterInnerVar naming its base directory.  Exit
// 125 of the inner run is a skip with its "SKIP:" line as the reason; its
// output shows on failure.  Afterwards nothing of the run may be left.
inline void runClusterInner(const std::string &test) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a cluster of nodes in namespaces needs root";
    char tmpl[] = "/tmp/vudcluster-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    chmod(base.c_str(), 0755);
    std::vector<std::string> dirs = clusterIsolatedDirs();
    MadeDirs made(dirs);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string log = base + ".log";
    std::string cmd = std::string(kClusterInnerVar) + "='" + base + "' '" + sourceDir() +
                      "/testing/isolate' '" + base + "'";
    for (const std::string &d : dirs)
        cmd += " '" + d + "'";
    cmd += " -- unshare --net --uts --pid --fork --mount-proc '" + std::string(exe) +
           "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " >'" + log + "' 2>&1";
    int st = std::system(cmd.c_str());
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string out = clusterReadFile(log);
    unlink(log.c_str());
    // The loop devices clear themselves once their last mount is gone.
    std::string left;
    for (int i = 0; i < 300; i++) {
        left = clusterLeftovers(base);
        if (left.empty())
            break;
        usleep(10000);
    }
    rmdir(base.c_str());
    if (code == 125) {
        size_t s = out.find("SKIP:");
        GTEST_SKIP() << (s == std::string::npos ? "no private namespaces here"
                                                : out.substr(s, out.find('\n', s) - s));
    }
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the inner run ran it: " << out;
    EXPECT_EQ("", left) << "left behind by the cluster run";
}
#endif

class Cluster;
class ClusterNode;

// A program started in a node: pid is its process as the test sees it
// (signals go there), waiter the test's child that entered the node and
// waits for it.
struct ClusterProcess {
    pid_t pid = -1;
    pid_t waiter = -1;
    std::string log; // its standard output and error
};

class ClusterNode {
public:
    ClusterNode(int number, std::string base) : number_(number), base_(std::move(base)) {}
    ~ClusterNode() { killAll(); }
    ClusterNode(const ClusterNode &) = delete;
    ClusterNode &operator=(const ClusterNode &) = delete;

    int number() const { return number_; }
    std::string host() const { return "node" + std::to_string(number_); }
    std::string address() const { return "10.77.0." + std::to_string(number_); }
    // The node's own directory and, as the test sees it, the directory the
    // node has at /etc/pelk/Tarnwell.
    std::string dir() const { return base_ + "/" + host(); }
    std::string tarnwell() const { return dir() + "/Tarnwell"; }
    // The node's init as the test sees it; -1 while the node is down.
    pid_t initPid() const { return init_; }
    bool up() const { return init_ > 0; }

    // Brings the node up (again): its namespaces, mounts and network.  False
    // with *why set when it cannot be made.
    bool start(std::string *why) {
        if (up())
            return true;
        namespace fs = std::filesystem;
        fs::create_directories(tarnwell() + "/config");
        fs::create_directories(dir() + "/logs");
        // Everything the node's init needs, made before the clone: the
        // child of a process with threads must not allocate.
        InitArgs a;
        a.host = host();
        a.tarnwell = tarnwell();
        if (pipe2(a.ready, O_CLOEXEC) != 0) {
            *why = "no pipe";
            return false;
        }
        std::vector<char> stack(256 * 1024);
        pid_t pid = clone(&ClusterNode::initMain, stack.data() + stack.size(),
                          CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS | SIGCHLD, &a);
        close(a.ready[1]);
        if (pid < 0) {
            close(a.ready[0]);
            *why = std::string("no namespaces for a node: ") + strerror(errno);
            return false;
        }
        char c = 0;
        ssize_t got = read(a.ready[0], &c, 1);
        close(a.ready[0]);
        if (got != 1 || c != 'y') {
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
            *why = "the node's init could not set up its mounts (step " +
                   std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")";
            return false;
        }
        init_ = pid;
        // The network: a veth pair, the outer end on the bridge.
        std::string outer = "vudn" + std::to_string(number_);
        clusterShell("ip link del " + outer);
        int st = -1;
        std::string out;
        for (int i = 0; i < 100; i++) {
            // A killed node's namespace may still be going away with its end.
            out = clusterShell("ip link add " + outer + " type veth peer name eth0 netns " +
                                   std::to_string(pid),
                               &st);
            if (st == 0 || out.find("exists") == std::string::npos)
                break;
            usleep(20000);
        }
        if (st != 0) {
            *why = "no veth pair: " + out;
            return false;
        }
        out = clusterShell("ip link set " + outer + " master " + kClusterBridge + " up", &st);
        if (st != 0) {
            *why = "the veth end does not go on the bridge: " + out;
            return false;
        }
        for (const std::vector<std::string> &cmd :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              std::vector<std::string>{"ip", "addr", "add", address() + "/24", "dev", "eth0"},
              std::vector<std::string>{"ip", "link", "set", "eth0", "up"}}) {
            if (run(cmd, &out) != 0) {
                *why = "the node's network: " + out;
                return false;
            }
        }
        return true;
    }

    // Starts argv (a program name searched in PATH, or a path) in the
    // node, its output going to dir()/logs/<logName>.log (or the program's
    // name); env is added to the node's environment (NAME=value).
    ClusterProcess spawn(const std::vector<std::string> &argv,
                         const std::vector<std::string> &env = {}, std::string logName = "") {
        ClusterProcess p;
        if (!up() || argv.empty())
            return p;
        std::string prog = resolve(argv[0]);
        if (logName.empty())
            logName = std::filesystem::path(argv[0]).filename().string();
        p.log = dir() + "/logs/" + logName + ".log";
        std::vector<std::string> envs = environment(env);
        std::vector<char *> a, e;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string &s : envs)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        // The node's namespaces, in the order nsenter enters them.
        static const char *const kinds[] = {"uts", "net", "pid", "mnt"};
        int ns[4];
        for (int i = 0; i < 4; i++) {
            std::string path = "/proc/" + std::to_string(init_) + "/ns/" + kinds[i];
            ns[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns[i] < 0) {
                for (int j = 0; j < i; j++)
                    close(ns[j]);
                return p;
            }
        }
        int logFd = open(p.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int pidPipe[2];
        if (logFd < 0 || nullFd < 0 || pipe2(pidPipe, O_CLOEXEC) != 0) {
            for (int fd : ns)
                close(fd);
            if (logFd >= 0)
                close(logFd);
            if (nullFd >= 0)
                close(nullFd);
            return p;
        }
        pid_t waiter = fork();
        if (waiter == 0) {
            // Only calls that are safe after a fork of a threaded process.
            close(pidPipe[0]);
            for (int fd : ns)
                if (setns(fd, 0) != 0)
                    _exit(126);
            pid_t child = fork();
            if (child == 0) {
                if (chdir("/") != 0)
                    _exit(126);
                setsid();
                dup2(nullFd, 0);
                dup2(logFd, 1);
                dup2(logFd, 2);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                // Nothing of the test's own descriptors goes along.
                close_range(3, ~0U, 0);
                execve(prog.c_str(), a.data(), e.data());
                _exit(127);
            }
            // No process in a node that went down meanwhile: nothing to report.
            if (child < 0)
                _exit(126);
            pid_t sent = child;
            if (write(pidPipe[1], &sent, sizeof sent) != sizeof sent) {
            }
            close(pidPipe[1]);
            int st = 0;
            while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        for (int fd : ns)
            close(fd);
        close(logFd);
        close(nullFd);
        close(pidPipe[1]);
        pid_t child = -1;
        if (waiter > 0 && read(pidPipe[0], &child, sizeof child) == sizeof child) {
            p.pid = child;
            p.waiter = waiter;
            waiters_.push_back(waiter);
        } else if (waiter > 0) {
            waitpid(waiter, nullptr, 0);
        }
        close(pidPipe[0]);
        return p;
    }

    // Waits up to ms for a started program to end: its exit status (128 +
    // signal when a signal ended it), -1 while it still runs, -2 when it is
    // not known.
    int wait(const ClusterProcess &p, int ms) {
        auto it = status_.find(p.waiter);
        if (it != status_.end())
            return it->second;
        if (p.waiter <= 0)
            return -2;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(p.waiter, &st, WNOHANG);
            if (r == p.waiter) {
                int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                status_[p.waiter] = code;
                return code;
            }
            if (r < 0)
                return -2;
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            usleep(5000);
        }
    }
    bool running(const ClusterProcess &p) { return wait(p, 0) == -1; }

    // Runs argv in the node to its end (at most timeoutMs, then it is
    // killed): its exit status; its output in *out when given.
    int run(const std::vector<std::string> &argv, std::string *out = nullptr,
            const std::vector<std::string> &env = {}, int timeoutMs = 60000) {
        std::string name = "run-" + std::to_string(++runs_);
        ClusterProcess p = spawn(argv, env, name);
        if (p.waiter <= 0) {
            if (out != nullptr)
                *out = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]);
            return -2;
        }
        int code = wait(p, timeoutMs);
        if (code == -1) {
            kill(p.pid, SIGKILL);
            code = wait(p, 10000);
        }
        if (out != nullptr)
            *out = clusterReadFile(p.log);
        unlink(p.log.c_str());
        return code;
    }

    // Output of a shell command line run in the node.
    std::string sh(const std::string &line, int *status = nullptr) {
        std::string out;
        int code = run({"/bin/sh", "-c", line}, &out);
        if (status != nullptr)
            *status = code;
        return out;
    }

    // kill -9 of the node's init: every process of the node ends with it.
    void killAll() {
        if (init_ > 0) {
            kill(init_, SIGKILL);
            waitpid(init_, nullptr, 0);
            init_ = -1;
        }
        for (pid_t w : waiters_) {
            if (status_.count(w) != 0)
                continue;
            int st = 0;
            if (waitpid(w, &st, 0) == w)
                status_[w] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        waiters_.clear();
    }

    // A variable of every program started in the node (NAME=value).
    void addEnv(const std::string &nameValue) { env_.push_back(nameValue); }

private:
    struct InitArgs {
        std::string host;
        std::string tarnwell;
        int ready[2] = {-1, -1};
    };

    static void reportStep(int fd, char step) {
        if (write(fd, &step, 1) != 1) {
        }
    }

    // The node's init, pid 1 of the node's PID namespace: its mounts, then
    // it reaps whatever comes to it until it is killed.
    static int initMain(void *arg) {
        InitArgs *a = static_cast<InitArgs *>(arg);
        close(a->ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, "vudnodeinit");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(1);
        if (sethostname(a->host.c_str(), a->host.size()) != 0)
            _exit(2);
        // The broker's socket directory, held before /run is covered.
        int broker = open(kClusterBrokerDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            _exit(3);
        // The network namespace's own view; not every kernel lets a
        // namespace have one.
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr);
        if (mount("none", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            _exit(4);
        if (broker >= 0) {
            char from[64];
            snprintf(from, sizeof from, "/proc/self/fd/%d", broker);
            mkdir(kClusterBrokerDir, 0700);
            if (mount(from, kClusterBrokerDir, nullptr, MS_BIND, nullptr) != 0)
                _exit(5);
            close(broker);
        }
        if (mount(a->tarnwell.c_str(), "/etc/pelk/Tarnwell", nullptr, MS_BIND, nullptr) != 0)
            _exit(6);
        if (chdir("/") != 0)
            _exit(7);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sigaction(SIGCHLD, &sa, nullptr);
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &old);
        reportStep(a->ready[1], 'y');
        close(a->ready[1]);
        sigdelset(&old, SIGCHLD);
        for (;;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            sigsuspend(&old);
        }
    }

    // A program name searched in the test's PATH (the node sees the same
    // files); a name with a slash as it is.
    static std::string resolve(const std::string &name) {
        if (name.find('/') != std::string::npos)
            return name;
        const char *path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
        std::istringstream in(dirs);
        for (std::string d; std::getline(in, d, ':');) {
            std::string p = d + "/" + name;
            if (access(p.c_str(), X_OK) == 0)
                return p;
        }
        return name;
    }

    std::vector<std::string> environment(const std::vector<std::string> &extra) const {
        std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
        if (const char *p = std::getenv("PATH"))
            path = p;
        std::vector<std::string> env = {"PATH=" + path, "LANG=C", "HOME=/root",
                                        std::string(kClusterNodeVar) + "=" + dir() + "/"};
        // A sanitizer build's programs report where the test asks.
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "VUD_BUILD_DIR",
                              "VUD_SOURCE_DIR"})
            if (const char *val = std::getenv(v))
                env.push_back(std::string(v) + "=" + val);
        env.insert(env.end(), env_.begin(), env_.end());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    int number_;
    std::string base_;
    pid_t init_ = -1;
    int runs_ = 0;
    std::vector<pid_t> waiters_;
    std::map<pid_t, int> status_;
    std::vector<std::string> env_;
};

class Cluster {
public:
    Cluster() : base_(clusterInnerBase()) {}
    ~Cluster() { tearDown(); }
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    const std::string &base() const { return base_; }

    // Before start: a loop-mounted ext4 image of size at mountPoint (under
    // /managed), listed in the cluster file system's configuration as device
    // served by servingHost; brokerOptions are added to its line of the
    // broker's configuration (e.g. "openrecall=no").
    void addImage(const std::string &mountPoint, const std::string &device,
                  const std::string &servingHost, const std::string &size = "64M",
                  const std::string &brokerOptions = "") {
        images_.push_back({mountPoint, device, servingHost, size, brokerOptions});
    }
    // Before start: one DMAPI broker for the cluster's images.
    void withBroker() { broker_ = true; }
    // Before start: no members in the repository (the nodes become members
    // in the order they first ask for their number).
    void withoutMembers() { members_ = false; }

    // The bridge, the shared parts and nodes nodes numbered 1 ...  Ends the
    // process with a SKIP line (exit 125) where the machine cannot have
    // them; false with *why set for another failure.
    bool start(int nodes, std::string *why = nullptr) {
        std::string dummy;
        if (why == nullptr)
            why = &dummy;
        if (!clusterInner())
            clusterSkip("not the inner run of a cluster test");
        namespace fs = std::filesystem;
        int st = -1;
        std::string out = clusterShell("ip link set lo up", &st);
        if (st != 0)
            clusterSkip("no network namespace of its own: " + out);
        out = clusterShell(std::string("ip link add ") + kClusterBridge + " type bridge", &st);
        if (st != 0)
            clusterSkip("no bridge can be made here: " + out);
        bridge_ = true;
        out = clusterShell(std::string("ip addr add ") + kClusterBridgeAddress + "/24 dev " +
                               kClusterBridge + " && ip link set " + kClusterBridge + " up",
                           &st);
        if (st != 0) {
            *why = "the bridge does not come up: " + out;
            return false;
        }
        out = clusterShell("ip link add vudprobe0 type veth peer name vudprobe1", &st);
        if (st != 0)
            clusterSkip("no veth pair can be made here: " + out);
        clusterShell("ip link del vudprobe0");
        // Names of the nodes for every process of the run.
        std::string hosts = "127.0.0.1 localhost\n" + std::string(kClusterBridgeAddress) + " vudtest\n";
        for (int n = 1; n <= nodes; n++)
            hosts += "10.77.0." + std::to_string(n) + " node" + std::to_string(n) + "\n";
        clusterWriteFile(base_ + "/hosts", hosts);
        if (mount((base_ + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            *why = "cannot put the cluster's /etc/hosts in place";
            return false;
        }
        // A daemon that detaches opens the console: here it is /dev/null.
        if (access("/dev/console", F_OK) == 0)
            mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
        // The cluster file system's stand-ins.
        fs::create_directories("/usr/opk/vrexfs/bin");
        fs::create_directories("/usr/opk/vrexfs/etc");
        fs::create_directories(kClusterRepository);
        for (const char *prog : {"vrexvud", "vrexfsd"}) {
            std::error_code ec;
            fs::copy_file(buildPath(std::string("/emulation/vrex/") + prog),
                          std::string("/usr/opk/vrexfs/bin/") + prog,
                          fs::copy_options::overwrite_existing, ec);
            if (ec) {
                *why = std::string("no ") + prog + " in the build tree";
                return false;
            }
        }
        if (members_) {
            std::string members;
            for (int n = 1; n <= nodes; n++)
                members += std::to_string(n) + " node" + std::to_string(n) + "\n";
            clusterWriteFile(std::string(kClusterRepository) + "/members", members);
        }
        std::string vrexConf, brokerConf = "socket " + std::string(kClusterBrokerDir) + "/broker.sock\n";
        for (const Image &im : images_) {
            std::string img = base_ + "/" + im.device + ".img";
            fs::create_directories(im.mountPoint);
            out = clusterShell("truncate -s " + im.size + " '" + img + "' && mkfs.ext4 -q -F -b 4096 '" +
                                   img + "' && mount -o loop '" + img + "' '" + im.mountPoint + "'",
                               &st);
            if (st != 0)
                clusterSkip("no loop-mounted ext4 here: " + out);
            mounted_.push_back(im.mountPoint);
            chmod(im.mountPoint.c_str(), 0755);
            vrexConf += im.mountPoint + " " + im.device + " " + im.servingHost + "\n";
            brokerConf += "managed " + im.mountPoint + " store=" + im.mountPoint + "/.vuddmapi" +
                          (im.brokerOptions.empty() ? "" : " " + im.brokerOptions) + "\n";
        }
        clusterWriteFile("/usr/opk/vrexfs/etc/vrexfs.conf", vrexConf);
        mkdir(kClusterBrokerDir, 0700);
        if (broker_ && !startBroker(brokerConf, why))
            return false;
        for (int n = 1; n <= nodes; n++) {
            nodes_.push_back(std::make_unique<ClusterNode>(n, base_));
            if (!nodes_.back()->start(why)) {
                if (why->find("no namespaces") == 0)
                    clusterSkip(*why);
                return false;
            }
        }
        return true;
    }

    int size() const { return static_cast<int>(nodes_.size()); }
    // Node n, numbered from 1.
    ClusterNode &node(int n) { return *nodes_.at(static_cast<size_t>(n - 1)); }
    pid_t brokerPid() const { return brokerPid_; }
    std::string repository() const { return kClusterRepository; }

    // Every node's processes, the broker, the images and the bridge.
    void tearDown() {
        for (auto &n : nodes_)
            n->killAll();
        nodes_.clear();
        if (brokerPid_ > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 500 && kill(brokerPid_, 0) == 0; i++) {
                waitpid(brokerPid_, nullptr, WNOHANG);
                usleep(10000);
            }
            brokerPid_ = -1;
        }
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        mounted_.clear();
        if (bridge_)
            clusterShell(std::string("ip link del ") + kClusterBridge);
        bridge_ = false;
    }

private:
    struct Image {
        std::string mountPoint, device, servingHost, size, brokerOptions;
    };

    // The broker of the build on the default socket, started through the
    // test's own DMAPI library; skips where the kernel gives no pre-content
    // events.
    bool startBroker(const std::string &config, std::string *why) {
        std::string path = base_ + "/dmapi.conf";
        clusterWriteFile(path, config);
        setenv("VUD_DMAPI_CONFIG", path.c_str(), 1);
        setenv("VUD_DMAPI_BROKER", buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid_ = dmemu_broker_pid();
        if (brokerPid_ <= 0) {
            *why = "the broker does not start";
            return false;
        }
        if (!images_.empty() && dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            tearDown();
            clusterSkip("the kernel gives no pre-content events for ext4 here");
        }
        return true;
    }

    std::string base_;
    std::vector<Image> images_;
    std::vector<std::string> mounted_;
    std::vector<std::unique_ptr<ClusterNode>> nodes_;
    bool broker_ = false;
    bool members_ = true;
    bool bridge_ = false;
    pid_t brokerPid_ = -1;
};

} // namespace vudtest
