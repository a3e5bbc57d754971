// Support for the tests of the plug-in table: the test plug-in libraries,
// re-running a test in a child with an empty installation tree, and
// capturing standard output.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plugintest {

// Where the build puts the test plug-in libraries.
inline const std::string buildDir = vudtest::buildPath("/testplugins");
// The tree that the isolated child gets empty, and the plug-in directory in it.
inline const std::string isolatedTree = "/opt/velmar";
inline const std::string fixedPluginDir = "/opt/velmar/zim/client/ba/bin/plugins";

// Exit code of a child that cannot run its test here.
constexpr int CANNOT_RUN = 125;

inline bool inIsolatedChild() {
    return getenv("VUD_PLUGIN_TEST_CHILD") != nullptr;
}

// Runs the current test again in a child process under testing/isolate, with
// an empty tmpfs over /opt/velmar; the child does the test's real work.  The
// child's exit code, CANNOT_RUN when no private mount namespace can be made.
inline int rerunIsolated() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    std::string isolate = vudtest::sourceDir() + "/testing/isolate";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setenv("VUD_PLUGIN_TEST_CHILD", "1", 1);
        execl(isolate.c_str(), isolate.c_str(), isolatedTree.c_str(), "--", exe, filter.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In the parent: run the test in the isolated child and return from it.
#define RUN_TEST_ISOLATED()                                                                        \
    do {                                                                                           \
        if (!plugintest::inIsolatedChild()) {                                                      \
            int childRc = plugintest::rerunIsolated();                                             \
            if (childRc == plugintest::CANNOT_RUN)                                                 \
                GTEST_SKIP() << "no private mount namespace for the installation tree here";       \
            ASSERT_EQ(0, childRc) << "the isolated child failed; its output is above";             \
            return;                                                                                \
        }                                                                                          \
    } while (0)

// In the child: "/" and "/opt" must keep others from renaming the tree, or a
// privileged process rightly loads nothing from it.
inline void requireTrustedAncestors() {
    for (const char *dir : {"/", "/opt"}) {
        struct stat st;
        if (stat(dir, &st) != 0 || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            fprintf(stderr, "%s can be written by others: plug-ins cannot be trusted here\n", dir);
            fflush(nullptr);
            _exit(CANNOT_RUN);
        }
    }
}

// Copies the test library to the path with the mode.
inline void copyLibrary(const std::string &library, const std::string &to, mode_t mode = 0755) {
    std::filesystem::copy_file(buildDir + "/" + library, to,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(0, chmod(to.c_str(), mode)) << to;
}

// What body prints on standard output.
inline std::string captureStdout(const std::function<void()> &body) {
    fflush(stdout);
    FILE *capture = tmpfile();
    int saved = dup(fileno(stdout));
    dup2(fileno(capture), fileno(stdout));
    body();
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string text;
    rewind(capture);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0)
        text.append(buffer, got);
    fclose(capture);
    return text;
}

} // namespace plugintest
