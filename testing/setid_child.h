// Runs one test of the current test executable again as a set-user-id-root
// program started by an ordinary user, so that the kernel marks it for
// secure execution (AT_SECURE): a copy of the executable, owned by root with
// mode 04755, is executed by a child that has dropped to user and group
// SETID_CHILD_UID.  The test to run sees SETID_CHILD_ENV=1 in its
// environment and does the real work there.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

constexpr unsigned SETID_CHILD_UID = 43210;
constexpr const char *SETID_CHILD_ENV = "VUD_SETID_CHILD";

inline bool inSetIdChild() {
    const char *v = getenv(SETID_CHILD_ENV);
    return v && v[0] == '1';
}

// The child's exit status (0 when the test passed), or -1 when no set-id
// child can be made here (not root, no copy); the caller skips then.
inline int runAsSetIdChild(const std::string &testName,
                           const std::vector<std::pair<std::string, std::string>> &env) {
    if (geteuid() != 0)
        return -1;
    char dir[] = "/tmp/vud_setid_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return -1;
    std::string copy = std::string(dir) + "/test_copy";
    std::string cmd = "cp /proc/" + std::to_string(getpid()) + "/exe '" + copy + "'";
    int status = -1;
    if (chmod(dir, 0755) == 0 && system(cmd.c_str()) == 0 && chown(copy.c_str(), 0, 0) == 0 &&
        chmod(copy.c_str(), 04755) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            setenv(SETID_CHILD_ENV, "1", 1);
            std::string filter = "--gtest_filter=" + testName;
            gid_t gid = SETID_CHILD_UID;
            if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(SETID_CHILD_UID, SETID_CHILD_UID, SETID_CHILD_UID) != 0)
                _exit(126);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, STDOUT_FILENO);
            execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int wstatus;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            status = WEXITSTATUS(wstatus);
        if (status == 126 || status == 127)
            status = -1;
    }
    unlink(copy.c_str());
    rmdir(dir);
    return status;
}

// Runs fn in a forked child, so that changes of ids, environment or
// process-wide state stay there.  fn returns 0 when every check held; the
// result is the child's exit status (-1 when it did not exit).
template <typename Fn> int runInChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// In a runInChild function: report the failed check and return 1.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE_NAME__, __LINE__, #cond);          \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)
