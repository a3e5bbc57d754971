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
// them made, which they list in a file beside the lock.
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
    int lockFd = -1;

    explicit MadeDirs(std::vector<std::string> dirs) {
        lockFd = open(kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd >= 0)
            flock(lockFd, LOCK_EX);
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
        if (lockFd >= 0)
            flock(lockFd, LOCK_SH);
    }
    ~MadeDirs() {
        if (lockFd < 0)
            return;
        // Whoever still holds a shared lock still uses the directories.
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
    }
    MadeDirs(const MadeDirs &) = delete;
    MadeDirs &operator=(const MadeDirs &) = delete;
};

} // namespace vudtest
