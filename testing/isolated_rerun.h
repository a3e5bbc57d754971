// Test helper: a test run again in a child under testing/isolate.
#pragma once

#include "testing/build_paths.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace vudtest {

// Runs the named test (a --gtest_filter pattern) of this executable again
// under testing/isolate with an empty tmpfs over dir, with the environment
// variable childVar set to "1" so that the child does the real work.  The
// child's exit code; 125 where no private mount namespace can be made.
inline int runIsolated(const char *childVar, const char *dir, const char *test) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 125;
    exe[n] = '\0';
    std::string cmd = std::string(childVar) + "=1 '" + vudtest::sourceDir() + "/testing/isolate' " + dir +
                      " -- '" + exe + "' --gtest_filter=" + test + " >/dev/null 2>&1";
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vudtest

namespace vudtest {

// Runs the named test of this executable again under testing/isolate with an
// empty tmpfs over each of dirs and the variables of env set in the child
// (one of them tells the child to do the real work).  The child writes to
// the test's own standard output and error, so its failures show.  The
// child's exit code; 125 where no private mount namespace can be made.
inline int runIsolatedShowing(const std::vector<std::string> &dirs,
                              const std::vector<std::pair<std::string, std::string>> &env,
                              const std::string &test) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 125;
    exe[n] = '\0';
    std::vector<std::string> argv = {vudtest::sourceDir() + "/testing/isolate"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    argv.insert(argv.end(), {"--", exe, "--gtest_filter=" + test});
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vudtest
