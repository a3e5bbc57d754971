// Test support: cluster nodes as processes on one machine.  A node is a
// forked process with mount and UTS namespaces of its own, its own host name
// and its own directory over /etc/pelk/Tarnwell; the nodes share the
// emulated administration command's repository under /usr/opk/vrexfs.  Run
// inside testing/isolate (both directories covered by tmpfs).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_instance.h"

namespace vudtest {

constexpr const char *kNodeRepo = "/usr/opk/vrexfs/var/repository";
constexpr const char *kNodeDirs = "/usr/opk/vrexfs/nodes";

// A check in a node process: reports and ends the node's body with 1.
#define NODE_CHECK(c)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c);                 \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

inline std::string nodeSlurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string nodeDir(const std::string &host) { return std::string(kNodeDirs) + "/" + host; }

// Runs body as the cluster node host; the body's result (0 good), 128 plus
// the signal that ended it, or -1.
inline int asNode(const std::string &host, const std::function<int()> &body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
            _exit(120);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        std::filesystem::create_directories(nodeDir(host) + "/config");
        if (mount(nodeDir(host).c_str(), "/etc/pelk/Tarnwell", nullptr, MS_BIND, nullptr) != 0)
            _exit(121);
        if (sethostname(host.c_str(), host.size()) != 0)
            _exit(122);
        int rc = body();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Installs the emulated administration command (program: its build-tree
// path) at its fixed place, retry pauses off.
inline void installNodeCommand(const char *program) {
    std::filesystem::create_directories("/usr/opk/vrexfs/bin");
    std::filesystem::create_directories("/etc/pelk/Tarnwell/config");
    std::filesystem::copy_file(program, VREXVUD_COMMAND,
                               std::filesystem::copy_options::overwrite_existing);
    clusterSetRetryPauseScale(0);
}

// The next n runs of the command's sub-command answer code.
inline void injectNodeCommandFailure(const char *subcommand, int code, int n) {
    std::filesystem::create_directories(std::string(kNodeRepo) + "/control");
    std::ofstream(std::string(kNodeRepo) + "/control/" + subcommand, std::ios::trunc)
        << code << " count " << n << "\n";
}
inline void clearNodeCommandFailure(const char *subcommand) {
    std::filesystem::remove(std::string(kNodeRepo) + "/control/" + subcommand);
}

} // namespace vudtest
