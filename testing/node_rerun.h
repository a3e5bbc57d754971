// Test support: a test that runs on a whole managed node (testing/
// recalld_node.h, testing/migrate_node.h) runs again in private mount and
// process namespaces under testing/isolate, with a tmpfs over its base
// directory and the node's fixed directories; daemons that detach and
// orphaned children come to the inner run's first process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/build_paths.h"
#include "testing/isolate_dirs.h"
#include "testing/kernel_rerun.h"

namespace vudtest {

// Runs the test named by filter ("Suite.Test") again with innerVar naming
// its base directory (a new one under /tmp, named after tmpPrefix); skips
// where the inner run could not have its node.
inline void runNodeInner(const char *innerVar, const char *tmpPrefix, const std::string &filter,
                         bool alsoDisabled = false) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: loop mounts, the broker and a namespace of its own";
    std::string pattern = std::string("/tmp/") + tmpPrefix + "-XXXXXX";
    std::vector<char> d(pattern.begin(), pattern.end());
    d.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(d.data()));
    std::string base = d.data();
    std::vector<std::string> dirs = {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", "/run"};
    MadeDirs made(dirs);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string log = base + ".log";
    std::string cmd = std::string(innerVar) + "='" + base + "' '" + sourceDir() +
                      "/testing/isolate' '" + base + "'";
    for (const std::string &dir : dirs)
        cmd += " '" + dir + "'";
    cmd += " -- unshare --pid --fork --mount-proc '" + std::string(exe) + "'" +
           (alsoDisabled ? " --gtest_also_run_disabled_tests" : "") + " --gtest_filter=" + filter +
           " >'" + log + "' 2>&1";
    int st = std::system(cmd.c_str());
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::string out = kernelReadFile(log);
    unlink(log.c_str());
    if (std::system(("rm -rf '" + base + "'").c_str()) != 0) {
    }
    if (code == 125 || out.find("SKIP:") != std::string::npos) {
        size_t s = out.find("SKIP:");
        GTEST_SKIP() << (s == std::string::npos ? "no private namespaces here"
                                                : out.substr(s, out.find('\n', s) - s));
    }
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "the inner run ran it: " << out;
}

// The inner run's node brought up on an image of imageSize: "" when it is
// up; where the machine cannot have it, the reason is printed as a SKIP
// line and the process ends with 125 (the outer run skips); otherwise why
// it failed.
template <class Node>
std::string nodeUpOrSkip(Node &node, const std::string &base, const std::string &imageSize) {
    std::string why;
    bool skip = false;
    if (node.setUp(base, imageSize, &why, &skip))
        return "";
    if (skip) {
        std::printf("SKIP: %s\n", why.c_str());
        std::fflush(stdout);
        node.tearDown();
        _exit(125);
    }
    return why.empty() ? "the node did not come up" : why;
}

} // namespace vudtest
