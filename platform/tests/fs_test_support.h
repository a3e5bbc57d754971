// Support for the file-system tests: checks that run in a child process of
// their own (so that stat threads, the once-made request mutex and mounts
// stay there), optionally in a private mount namespace (so that the child
// can mount things and put its own /etc/mtab and /etc/fstab in place without
// touching the machine's) and a private process namespace (so that the
// process table holds only the child's own processes).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "options/global_options.h"
#include "foundation/guarded_memory.h"
#include "options/option_object.h"
#include "options/option_table.h"

namespace fstest {

// An option object of its own, the process's options while it lives.
class Options {
public:
    Options()
        : opts_(std::make_unique<clientOptions>(ctCLSpaceMGT, optionTable, 999,
                                                optSharedOptionTable)),
          saved_(optionsP) {
        optionsP = opts_.get();
    }
    ~Options() { optionsP = saved_; }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;

    // One statement ("NFSTIMEOUT 5"), taken as the program's own.
    void set(const std::string &statement) {
        EXPECT_EQ(0, opts_->optValidateAnyOptionStr(statement.c_str(), 1, OPT_SRC_FILE))
            << statement;
    }

    // Appends a path to the AUTOMOUNT list as its option would once the
    // automounter has mounted it.
    void addAutomount(const char *path) {
        auto *entry = static_cast<DomainEntryList *>(VUD_CALLOC(1, sizeof(DomainEntryList)));
        size_t n = strlen(path) + 1;
        entry->name = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n)));
        memcpy(entry->name, path, n);
        DomainEntryList **at = &opts_->automountList;
        while (*at != nullptr)
            at = &(*at)->next;
        *at = entry;
    }

private:
    std::unique_ptr<clientOptions> opts_;
    clientOptions *saved_;
};

enum { PLAIN = 0, MOUNT_NS = 1, PID_NS = 2 };

// Exit code of a child that cannot do its check on this machine.
constexpr int SKIP_CODE = 77;

// Ends the child with SKIP_CODE and the reason on standard error.
[[noreturn]] inline void skipChild(const std::string &reason) {
    fprintf(stderr, "skipped: %s\n", reason.c_str());
    fflush(nullptr);
    _exit(SKIP_CODE);
}

// Runs body in the calling (already forked) process and ends it: 0 when no
// assertion failed, 1 otherwise.  A time limit ends a hung child.
template <class F> [[noreturn]] void runBody(F &body) {
    alarm(30);
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs body in a forked child and returns its exit code (128 + signal when a
// signal ended it).
template <class F> int childStatus(int flags, F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        return 126;
    if (pid == 0) {
        int what = 0;
        if (flags & MOUNT_NS)
            what |= CLONE_NEWNS;
        if (flags & PID_NS)
            what |= CLONE_NEWNS | CLONE_NEWPID;
        if (what != 0 && unshare(what) != 0)
            skipChild(std::string("no private namespace: ") + strerror(errno));
        if ((what & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            skipChild(std::string("cannot make the mounts private: ") + strerror(errno));
        if (!(flags & PID_NS))
            runBody(body);
        // The first process of the new process namespace only reaps; the
        // check runs in the second, with /proc showing the namespace.
        pid_t init = fork();
        if (init == -1)
            _exit(126);
        if (init == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                skipChild(std::string("cannot mount /proc: ") + strerror(errno));
            pid_t worker = fork();
            if (worker == 0)
                runBody(body);
            int status = 0;
            while (waitpid(worker, &status, 0) == -1 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        int status = 0;
        while (waitpid(init, &status, 0) == -1 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a child; skips the test when the child could not do it.
#define FS_RUN_IN_CHILD(flags, ...)                                                                \
    do {                                                                                           \
        int childRc_ = fstest::childStatus((flags), __VA_ARGS__);                                  \
        if (childRc_ == fstest::SKIP_CODE)                                                         \
            GTEST_SKIP() << "the check cannot run on this machine (see its output)";               \
        ASSERT_EQ(0, childRc_) << "the check in the child process failed";                         \
    } while (0)

// In a child with a private mount namespace: an empty tmpfs over /etc holding
// the given mount tables.
inline void privateEtc(const std::string &mtab, const std::string &fstab) {
    if (mount("vudtestetc", "/etc", "tmpfs", 0, "mode=0755") != 0)
        skipChild(std::string("cannot mount a tmpfs over /etc: ") + strerror(errno));
    std::ofstream("/etc/mtab") << mtab;
    std::ofstream("/etc/fstab") << fstab;
}

// A new private directory; the caller removes it.
inline std::string makeTempDir(const char *tag) {
    std::string t = std::string("/tmp/") + tag + "_XXXXXX";
    char *made = mkdtemp(t.data());
    return made ? std::string(made) : std::string();
}

inline void removeTree(const std::string &dir) {
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Threads of the calling process.
inline int threadCount() {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// Waits until the process has the given number of threads; false after ms.
inline bool waitThreadCount(int expected, unsigned ms) {
    for (unsigned waited = 0; waited <= ms; waited += 10) {
        if (threadCount() == expected)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace fstest
