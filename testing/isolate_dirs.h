// Test support: testing/isolate makes the directories it covers when they
// are missing; a test that names such directories removes the ones made
// for it afterwards.
//
// Tests of one program run in parallel and cover the same directories.  A
// directory removed on the host while another test's private namespace has
// a mount on it loses that mount (the kernel detaches it there), so the
// directories are removed only by the last test that uses them: every
// MadeDirs holds a shared lock while it lives, and the one that can turn it
// into an exclusive lock at its end removes every directory that any of
// them made, which they list in a file beside the lock.  A second lock,
// held only for a moment, orders the start of a use against such a removal,
// so that a long test holding its shared lock never keeps others from
// starting.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace vudtest {

struct MadeDirs {
    static constexpr const char *kLock = "/tmp/.vudtest-madedirs.lock";
    static constexpr const char *kList = "/tmp/.vudtest-madedirs.list";
    static constexpr const char *kGuard = "/tmp/.vudtest-madedirs.guard";
    int lockFd = -1;

    // The guard, taken exclusively: its descriptor (to close), or -1.
    static int takeGuard() {
        int fd = open(kGuard, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            flock(fd, LOCK_EX);
        return fd;
    }
    static void dropGuard(int fd) {
        if (fd >= 0)
            close(fd);
    }

    explicit MadeDirs(std::vector<std::string> dirs) {
        int guard = takeGuard();
        lockFd = open(kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Only a removal, which holds the guard, takes this lock exclusively:
        // the shared lock is had at once.
        if (lockFd >= 0)
            flock(lockFd, LOCK_SH);
        std::vector<std::string> made;
        for (const std::string &d : dirs) {
            // Every missing ancestor, outermost last.
            for (std::string p = d; p.size() > 1 && !std::filesystem::exists(p);
                 p = std::filesystem::path(p).parent_path().string())
                made.push_back(p);
        }
        if (!made.empty()) {
            std::ofstream list(kList, std::ios::app);
            for (const std::string &d : made)
                list << d << '\n';
        }
        dropGuard(guard);
    }
    ~MadeDirs() {
        if (lockFd < 0)
            return;
        int guard = takeGuard();
        // Whoever still holds a shared lock still uses the directories; no
        // new use starts while the guard is held.
        if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
            std::ifstream list(kList);
            std::vector<std::string> made;
            for (std::string d; std::getline(list, d);)
                if (!d.empty())
                    made.push_back(d);
            list.close();
            // Inner directories first.
            std::sort(made.begin(), made.end(),
                      [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
            for (const std::string &d : made)
                rmdir(d.c_str());
            if (truncate(kList, 0) != 0) {
            }
        }
        close(lockFd);
        dropGuard(guard);
    }
    MadeDirs(const MadeDirs &) = delete;
    MadeDirs &operator=(const MadeDirs &) = delete;
};

} // namespace vudtest
