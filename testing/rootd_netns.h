// Test support for the root daemon: a test run again in a private network
// and mount namespace (unshare --net --mount, loopback up), where it starts
// its own port mapper (rpcbind), DMAPI broker and root daemon as child
// processes and stops them when it ends.  Nothing of the machine's own
// /run, /etc/pelk/Tarnwell or console is touched: each is replaced inside
// the namespace (tmpfs; /dev/console by /dev/null).
//
//   TEST(Rootd, Something) {
//       if (!vudtest::rootdInner())
//           return vudtest::runRootdInner("Rootd.Something");
//       vudtest::RootdNetns ns;
//       ns.setUp();
//       ASSERT_EQ(ns.startDaemon(), 0);
//       ...
//   }
#pragma once

#include <fcntl.h>
#ifndef VUD_ROOTD_NO_GTEST
#include <gtest/gtest.h>
#endif
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/build_paths.h"
#include "testing/test_user.h"

namespace vudtest {

constexpr const char *kRootdInnerVar = "VUD_ROOTD_INNER";
constexpr const char *kRootdPidFile = "/etc/pelk/Tarnwell/vudrootd.pid";

// The working directory of the inner run, empty in the outer one.
inline std::string rootdInnerBase() {
    const char *v = std::getenv(kRootdInnerVar);
    return v != nullptr ? v : "";
}
inline bool rootdInner() { return !rootdInnerBase().empty(); }

inline std::string rootdReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifndef VUD_ROOTD_NO_GTEST
// Runs test (a --gtest_filter pattern) of this executable again in a
// private network and mount namespace.  Exit 125 of the inner run is a
// skip with its "SKIP:" line as the reason; its output shows on failure.
inline void runRootdInner(const char *test) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the root daemon's tests need root";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    char tmpl[] = "/tmp/vudrootd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    chmod(base.c_str(), 0755);
    std::string log = base + ".log";
    std::string cmd = std::string(kRootdInnerVar) + "='" + base +
                      "' unshare --net --mount --propagation private '" + exe +
                      "' --gtest_filter=" + test + " >'" + log + "' 2>&1";
    int st = std::system(cmd.c_str());
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string out = rootdReadFile(log);
    unlink(log.c_str());
    std::system(("rm -rf '" + base + "'").c_str());
    if (code == 125) {
        size_t s = out.find("SKIP:");
        GTEST_SKIP() << (s == std::string::npos ? "no private namespaces here"
                                                : out.substr(s, out.find('\n', s) - s));
    }
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the inner run ran it: " << out;
}
#endif

// Output of a shell command line (standard error with it).
inline std::string rootdShell(const std::string &cmd, int *status = nullptr) {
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

[[noreturn]] inline void rootdSkip(const std::string &why) {
    std::printf("SKIP: %s\n", why.c_str());
    std::fflush(stdout);
    _exit(125);
}

// The inner run's port mapper, broker and daemon.
class RootdNetns {
public:
    RootdNetns() : base_(rootdInnerBase()) {}
    ~RootdNetns() { stopAll(); }
    RootdNetns(const RootdNetns &) = delete;
    RootdNetns &operator=(const RootdNetns &) = delete;

    const std::string &base() const { return base_; }
    const std::string &configDir() const { return cfg_; }

    // Loopback up, the private directories, the options of the daemon
    // (sysOptions are added to the stanza of vud.sys, e.g. "GROUPS staff"),
    // the port mapper and the broker.  Skips (exit 125) where the namespace
    // cannot be set up; false when the broker does not start.
    bool setUp(const std::string &sysOptions = "") {
        if (!rootdInner())
            rootdSkip("not the inner run");
        // Processes that detach (the daemon) come back to this one.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
            rootdSkip("cannot bring the loopback interface up");
        if (mount("none", "/run", "tmpfs", 0, "mode=0755") != 0)
            rootdSkip("cannot mount a tmpfs on /run");
        if (access("/etc/pelk/Tarnwell", F_OK) != 0)
            rootdSkip("no /etc/pelk/Tarnwell to put the private pid-file directory on");
        if (mount("none", "/etc/pelk/Tarnwell", "tmpfs", 0, "mode=0755") != 0)
            rootdSkip("cannot mount a tmpfs on /etc/pelk/Tarnwell");
        // The detached daemon opens the console: here it is /dev/null.
        if (access("/dev/console", F_OK) == 0)
            mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
        cfg_ = base_ + "/cfg";
        mkdir(cfg_.c_str(), 0755);
        mkdir((cfg_ + "/EN_US").c_str(), 0755);
        std::system(("cp '" + buildPath("/messages/catalog/EN_US/vudclientV3.cat") + "' '" + cfg_ +
                     "/EN_US/'")
                        .c_str());
        {
            std::ofstream sys(cfg_ + "/vud.sys");
            sys << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n";
            if (!sysOptions.empty())
                sys << "   " << sysOptions << "\n";
        }
        std::ofstream(cfg_ + "/vud.opt") << "";
        std::system(("chmod -R a+rX '" + base_ + "'").c_str());
        // The port mapper, in the foreground.
        rpcbind_ = spawn({"rpcbind", "-f", "-w"});
        if (rpcbind_ < 0)
            rootdSkip("no rpcbind");
        for (int i = 0; i < 200 && access("/run/rpcbind.sock", F_OK) != 0; i++)
            usleep(10000);
        if (access("/run/rpcbind.sock", F_OK) != 0)
            rootdSkip("rpcbind did not start");
        // The broker at the default socket, which the daemon (a program
        // without test hooks) uses when there is no /etc/vuddmapi.conf.
        mkdir("/run/vuddmapi", 0700);
        dmapiConf_ = base_ + "/dmapi.conf";
        std::ofstream(dmapiConf_) << "socket /run/vuddmapi/broker.sock\n" << managedLines_;
        broker_ = spawn({buildPath("/emulation/dmapi/broker/vuddmapid"), "--config", dmapiConf_});
        for (int i = 0; i < 300 && access("/run/vuddmapi/broker.sock", F_OK) != 0; i++)
            usleep(10000);
        return access("/run/vuddmapi/broker.sock", F_OK) == 0;
    }

    // A line of the broker's configuration (before setUp), e.g. a managed
    // file system.
    void addBrokerLine(const std::string &line) { managedLines_ += line + "\n"; }

    // A 64 MiB ext4 image loop-mounted on base/mnt in the namespace and
    // managed by the broker (before setUp): its mount point.  Skips where
    // no loop-mounted ext4 can be made.
    std::string addManagedFs() {
        std::string mnt = base_ + "/mnt", img = base_ + "/ext4.img";
        mkdir(mnt.c_str(), 0755);
        std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "'";
        if (std::system(cmd.c_str()) != 0)
            rootdSkip("no loop-mounted ext4 here");
        chmod(mnt.c_str(), 0755);
        addBrokerLine("managed " + mnt + " store=" + mnt + "/.vuddmapi");
        return mnt;
    }

    // The environment the daemon runs with.
    std::vector<std::string> daemonEnv() const {
        std::vector<std::string> env = {"VUD_DIR=" + cfg_, "VUD_CONFIG=" + cfg_ + "/vud.opt",
                                        "VUD_LOG=" + cfg_, "LANG=C",
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // A sanitizer build's daemon reports where the test asks.
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *val = std::getenv(v))
                env.push_back(std::string(v) + "=" + val);
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        return env;
    }
    // A further NAME=value of the daemon's environment (before startDaemon).
    void addDaemonEnv(const std::string &nameValue) { extraEnv_.push_back(nameValue); }

    // Starts the daemon (as the user uid when not 0; with fd0 as its
    // standard input when not -1) and returns the exit status of the
    // started process (0 for the detaching parent).  The daemon's pid is
    // then daemonPid() (from the pid file, or the started process itself
    // when it did not detach).
    int startDaemon(uid_t uid = 0, gid_t gid = 0, int fd0 = -1) {
        std::vector<std::string> env = daemonEnv();
        pid_t pid = fork();
        if (pid == 0) {
            if (fd0 >= 0) {
                dup2(fd0, 0);
                if (fd0 != 0)
                    close(fd0);
            }
            if (uid != 0 && !becomeUser(uid, gid))
                _exit(99);
            std::vector<char *> envp;
            for (const std::string &e : env)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            std::string prog = buildPath("/programs/vudrootd");
            char *argv[] = {const_cast<char *>("vudrootd"), nullptr};
            execve(prog.c_str(), argv, envp.data());
            _exit(127);
        }
        started_ = pid;
        if (fd0 >= 0) {
            // Not detaching: the started process is the daemon.
            daemon_ = pid;
            return -1;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Waits until the daemon's pid file names a process that has
    // registered with the port mapper; its pid, or -1.
    pid_t waitDaemonReady(int ms = 10000) {
        for (int i = 0; i < ms / 20; i++) {
            // Registered first, then the pid file read: a file left by an
            // earlier daemon is taken only once it names the new one.
            if (rootdShell("rpcinfo -p").find("300767") == std::string::npos) {
                usleep(20000);
                continue;
            }
            std::string text = rootdReadFile(kRootdPidFile);
            pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
            if (pid > 0 && rootdReadFile("/proc/" + std::to_string(pid) + "/comm") == "vudrootd\n") {
                daemon_ = pid;
                return pid;
            }
            usleep(20000);
        }
        return -1;
    }
    pid_t daemonPid() const { return daemon_; }

    // Waits for a process that came back to this one (the detached daemon
    // of a start) to end: its exit status, 100 + signal, or -1 when it did
    // not end within ms.
    int waitExit(pid_t pid, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                if (pid == daemon_)
                    daemon_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
            }
            if (r < 0)
                return -2;
            usleep(10000);
        }
        return -1;
    }
    // Any process that came back to this one and ended, within ms: its pid
    // and status; -1 when none.
    pid_t waitAnyExit(int ms, int *status) {
        for (int i = 0; i < ms / 10; i++) {
            int st = 0;
            pid_t r = waitpid(-1, &st, WNOHANG);
            if (r > 0 && r != rpcbind_ && r != broker_) {
                *status = WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
                return r;
            }
            usleep(10000);
        }
        return -1;
    }

    // Stops the daemon at once (SIGKILL), then the broker and the port mapper.
    void stopAll() {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
        stop(broker_, SIGTERM);
        stop(rpcbind_, SIGTERM);
        // The namespace's mounts go with it; the loop device is freed once
        // its mount is gone.
        if (!base_.empty() && access((base_ + "/ext4.img").c_str(), F_OK) == 0)
            umount2((base_ + "/mnt").c_str(), MNT_DETACH);
    }

    // A child program with its argument vector, no shell.
    static pid_t spawn(const std::vector<std::string> &argv, bool quiet = true) {
        pid_t pid = fork();
        if (pid == 0) {
            if (quiet) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
            }
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        return pid;
    }

private:
    static void stop(pid_t &pid, int sig) {
        if (pid > 0) {
            kill(pid, sig);
            for (int i = 0; i < 300; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                usleep(10000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    std::string base_;
    std::string cfg_;
    std::string dmapiConf_;
    std::string managedLines_;
    std::vector<std::string> extraEnv_;
    pid_t rpcbind_ = -1;
    pid_t broker_ = -1;
    pid_t daemon_ = -1;
    pid_t started_ = -1;
};

} // namespace vudtest
