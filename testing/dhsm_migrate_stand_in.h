// Test support of the distributed-migration tests: a recording stand-in
// for the migrate command at its installed path, in the test's private
// mount namespace (an overlay over /usr/bin).  Each run writes its
// arguments, one a line, to /run/dhsm/call.<pid>, waits while
// /run/dhsm/hold exists and exits with the number in /run/dhsm/exit.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dhsmtest {

inline bool installStandIn(const std::string &base, std::string &why) {
    namespace fs = std::filesystem;
    fs::create_directories(base + "/usrbin/up");
    fs::create_directories(base + "/usrbin/work");
    fs::create_directories("/run/dhsm");
    std::string opts = "lowerdir=/usr/bin,upperdir=" + base + "/usrbin/up,workdir=" + base +
                       "/usrbin/work";
    if (mount("overlay", "/usr/bin", "overlay", 0, opts.c_str()) != 0) {
        why = std::string("no overlay over /usr/bin: ") + strerror(errno);
        return false;
    }
    // An installed command there (or a link to one) is replaced in the
    // overlay only: never written through.
    unlink("/usr/bin/vudmigrate");
    std::ofstream("/usr/bin/vudmigrate")
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > /run/dhsm/call.$$.tmp\n"
           "mv /run/dhsm/call.$$.tmp /run/dhsm/call.$$\n"
           "while [ -e /run/dhsm/hold ]; do sleep 0.02; done\n"
           "exit $(cat /run/dhsm/exit 2>/dev/null || echo 0)\n";
    chmod("/usr/bin/vudmigrate", 0755);
    return true;
}

inline void setExit(int code) { std::ofstream("/run/dhsm/exit", std::ios::trunc) << code; }
inline void hold() { std::ofstream("/run/dhsm/hold"); }
inline void release() { unlink("/run/dhsm/hold"); }

// The argument vectors recorded so far (one per run, in no fixed order).
inline std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    DIR *d = opendir("/run/dhsm");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("call.", 0) != 0 || n.find(".tmp") != std::string::npos)
            continue;
        std::ifstream in("/run/dhsm/" + n);
        std::vector<std::string> args;
        std::string line;
        while (std::getline(in, line))
            args.push_back(line);
        out.push_back(args);
    }
    closedir(d);
    return out;
}

inline void clearCalls() {
    for (auto &e : std::filesystem::directory_iterator("/run/dhsm"))
        if (e.path().filename().string().rfind("call.", 0) == 0)
            std::filesystem::remove(e.path());
}

} // namespace dhsmtest
