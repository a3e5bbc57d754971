// Test support for tests that need the real kernel: a test run again inside
// testing/isolate (a private mount namespace with a tmpfs over its base
// directory), where it loop-mounts its file systems and starts its broker;
// and child programs whose output is read through a pipe.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/build_paths.h"

namespace vudtest {

inline std::string kernelReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes with a mount on dir in their mount table: for the base
// directory of an inner run, those still in its private namespace.
inline std::vector<pid_t> processesWithMountOn(const std::string &dir) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == getpid())
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            // id parent major:minor root mount-point ...
            std::istringstream f(line);
            std::string id, parent, dev, root, point;
            if (f >> id >> parent >> dev >> root >> point && point == dir) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// Ends what is left of an inner run over base: a daemon it started and did
// not wait for keeps its namespace, and the file systems mounted in it,
// alive.  Asked with SIGTERM, then SIGKILL after 5 s; false when some are
// still there after 10 s.
inline bool endInnerProcesses(const std::string &base) {
    for (int i = 0; i < 1000; i++) {
        std::vector<pid_t> left = processesWithMountOn(base);
        if (left.empty())
            return true;
        if (i == 0 || i == 500)
            for (pid_t p : left)
                kill(p, i == 0 ? SIGTERM : SIGKILL);
        usleep(10000);
    }
    return processesWithMountOn(base).empty();
}

// Runs test (a --gtest_filter pattern) of this executable again under
// testing/isolate (over base and moreDirs) with innerVar set to base, the directory the inner run
// works in (made by the caller, removed here).  Exit 125 of the inner run
// is a skip, its "SKIP:" line the reason; the inner run's output shows on
// failure.  An inner run that died leaves its broker (which prints
// "broker pid N"): that broker, and only one started for base, is stopped.
inline void runKernelInner(const char *innerVar, const std::string &base, const char *test,
                           const std::vector<std::string> &moreDirs = {}) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string log = base + ".log";
    std::string more; // further directories the inner run gets an empty tmpfs over
    for (const std::string &d : moreDirs)
        more += " '" + d + "'";
    std::string cmd = std::string(innerVar) + "='" + base + "' '" + vudtest::sourceDir() +
                      "/testing/isolate' '" + base + "'" + more + " -- '" + exe + "' --gtest_filter=" + test +
                      " >'" + log + "' 2>&1";
    int st = std::system(cmd.c_str());
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string out = kernelReadFile(log);
    unlink(log.c_str());
    size_t at = out.find("broker pid ");
    if (at != std::string::npos) {
        pid_t pid = static_cast<pid_t>(std::atoi(out.c_str() + at + 11));
        if (pid > 0 && kill(pid, 0) == 0 &&
            kernelReadFile("/proc/" + std::to_string(pid) + "/environ").find(base) !=
                std::string::npos)
            kill(pid, SIGTERM);
    }
    // base, the mount point of the inner run's tmpfs, goes only once no
    // process is left in that namespace: removed while one is, the kernel
    // detaches the namespace's mounts below it and then keeps the
    // loop-mounted file systems there, and their loop devices, for good.
    if (endInnerProcesses(base))
        rmdir(base.c_str());
    else
        ADD_FAILURE() << "processes of the inner run over " << base << " do not end";
    if (code == 125) {
        size_t s = out.find("SKIP:");
        GTEST_SKIP() << (s == std::string::npos ? "no private mount namespace"
                                                : out.substr(s, out.find('\n', s) - s));
    }
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the inner run ran it: " << out;
}

// In the inner run: a 64 MiB ext4 image loop-mounted on base/mnt, managed by
// a broker of the build started for it (configOptions are added to the
// file system's line of its configuration).  The mount point and the
// broker's pid, which is also printed for runKernelInner.  The process ends
// with 125 and a "SKIP:" line where no loop-mounted ext4 can be made or the
// kernel gives it no pre-content events.
inline void startKernelBroker(const std::string &base, const std::string &configOptions,
                              std::string *mnt, int *brokerPid) {
    *mnt = base + "/mnt";
    mkdir(mnt->c_str(), 0755);
    std::string img = base + "/ext4.img";
    std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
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
        out << "socket " << sock << "/broker.sock\nmanaged " << *mnt << " store=" << *mnt
            << "/.vuddmapi" << (configOptions.empty() ? "" : " ") << configOptions << "\n";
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

// A child program (or function) with its output in a pipe; killed when the
// object goes unless it has ended.
struct KernelChild {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    int status = -1;

    // withStderr: standard error goes into the pipe as well.
    void start(const std::vector<std::string> &argv, bool withStderr = true) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Made before the fork: a child of a process with threads must not
        // allocate (an allocator lock another thread held stays held).
        std::vector<char *> a;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            if (withStderr)
                dup2(p[1], 2);
            close(p[0]);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
    }
    void startFn(const std::function<int()> &fn) {
        pid = fork();
        if (pid == 0)
            _exit(fn());
    }
    // Whether it ended within ms.
    bool waitMs(int ms) {
        for (int i = 0; i < ms / 10; i++) {
            if (ended())
                return true;
            usleep(10000);
        }
        return false;
    }
    // Whether it has ended now.
    bool ended() {
        drain(0);
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid)
            return false;
        status = st;
        drain(200);
        return true;
    }
    void drain(int ms) {
        if (out < 0)
            return;
        struct pollfd q = {out, POLLIN, 0};
        while (poll(&q, 1, ms) > 0) {
            char b[65536];
            ssize_t n = read(out, b, sizeof b);
            if (n <= 0) {
                close(out);
                out = -1;
                return;
            }
            text.append(b, static_cast<size_t>(n));
        }
    }
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status); }
    void kill9() {
        if (pid > 0 && status < 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (out >= 0)
            close(out);
        out = -1;
    }
    ~KernelChild() { kill9(); }
};

} // namespace vudtest
