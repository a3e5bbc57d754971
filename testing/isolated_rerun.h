// Test helper: a test run again in a child under testing/isolate.
#pragma once

#include <cstdlib>
#include <string>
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
    std::string cmd = std::string(childVar) + "=1 '" + VUD_SOURCE_DIR + "/testing/isolate' " + dir +
                      " -- '" + exe + "' --gtest_filter=" + test + " >/dev/null 2>&1";
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vudtest
