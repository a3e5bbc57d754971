// Test helper: a message catalogue compiled from its source by gencat.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char **environ;

namespace vudtest {

// Compiles the gencat source file src into the catalogue file out.  Call
// through ASSERT_NO_FATAL_FAILURE.
inline void gencat(const std::string &out, const std::string &src) {
    const char *argv[] = {"gencat", out.c_str(), src.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "gencat", nullptr, nullptr, const_cast<char **>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gencat failed for " << src;
}

} // namespace vudtest
