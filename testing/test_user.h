// Test helper: an ordinary user of the machine made for one test with
// useradd and removed with userdel when the object goes, for tests (run as
// root) whose child processes must run as a real, named user; and the step
// by which a forked child becomes that user.
#pragma once

#include "testing/build_paths.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vudtest {

// Runs program with its argument vector (no shell), standard output and
// error to /dev/null when quiet; its exit status, -1 when it did not exit.
inline int runProgram(const std::vector<std::string> &argv, bool quiet = true) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// `cmake --install` of the build tree under prefix (DESTDIR as the
// environment has it), under a lock: test processes that install at once
// would write the tree's install manifest together.  The manifest of the
// installation goes to manifest when given; the tree's own manifest (of the
// developer's last `make install`) is left as it was.
inline int installBuildTree(const std::string &prefix, const std::string &manifest = "") {
    // The installation writes units, links and libraries outside prefix:
    // a test never installs into the machine's own root.
    const char *destdir = getenv("DESTDIR");
    if (destdir == nullptr || destdir[0] == '\0' || std::string(destdir) == "/") {
        fprintf(stderr, "installBuildTree: no DESTDIR, nothing installed\n");
        return 1;
    }
    const char *script =
        "m=\"$1/install_manifest.txt\"; rm -f \"$m.keep\"; "
        "if [ -f \"$m\" ]; then cp -p \"$m\" \"$m.keep\"; fi; "
        "cmake --install \"$1\" --prefix \"$2\"; rc=$?; "
        "if [ -n \"$3\" ] && [ -f \"$m\" ]; then cp \"$m\" \"$3\" || rc=1; fi; "
        "if [ -f \"$m.keep\" ]; then mv \"$m.keep\" \"$m\"; else rm -f \"$m\"; fi; "
        "exit $rc";
    return runProgram({"flock", vudtest::buildPath("/install.lock"), "sh", "-c", script, "sh",
                       vudtest::buildDir(), prefix, manifest});
}

// The ids of a user by name; false when there is no such user.
inline bool userIds(const std::string &name, uid_t *uid, gid_t *gid) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    return true;
}

// In a forked child: the real, effective and saved ids become the user's,
// with the user's group as the only group.  false when a step fails.
inline bool becomeUser(uid_t uid, gid_t gid) {
    return setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

class TestUser {
public:
    // A user named prefix and this process's id, with a group of its own,
    // no home directory and no login shell.  ok() tells whether it exists.
    explicit TestUser(const std::string &prefix) : name_(prefix + std::to_string(getpid())) {
        if (geteuid() != 0) {
            why_ = "making a user needs root";
            return;
        }
        // Other tests make users at the same time: a busy lock of the user
        // database is tried again.
        int rc = -1;
        for (int attempt = 0; attempt < 10 && rc != 0; attempt++) {
            if (attempt > 0)
                usleep(300 * 1000);
            rc = runProgram({"useradd", "--no-create-home", "--user-group", "--shell",
                             "/usr/sbin/nologin", name_});
        }
        if (rc != 0 || !userIds(name_, &uid_, &gid_)) {
            why_ = "useradd " + name_ + " failed";
            return;
        }
        made_ = true;
    }
    ~TestUser() {
        for (int attempt = 0; made_ && attempt < 10; attempt++) {
            if (runProgram({"userdel", name_}) == 0)
                break;
            usleep(300 * 1000);
        }
    }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool ok() const { return made_; }
    const std::string &why() const { return why_; }
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::string why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

} // namespace vudtest
