// Test helper: where the source tree and the build tree are, read at run
// time so that no test object carries the checkout's own path (the compiler
// cache is shared by every checkout on the machine).  ctest sets
// VUD_SOURCE_DIR and VUD_BUILD_DIR for each test; a test executable started
// by hand finds the build tree beside itself (the test executables are built
// at its top) and the source tree in the build tree's CMakeCache.txt.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vudtest {

namespace build_paths_detail {

inline std::string fromEnv(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

inline std::string exeDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace build_paths_detail

// The top of the build tree.
inline const std::string &buildDir() {
    static const std::string dir = [] {
        std::string d = build_paths_detail::fromEnv("VUD_BUILD_DIR");
        return d.empty() ? build_paths_detail::exeDir() : d;
    }();
    return dir;
}

// The top of the source tree.
inline const std::string &sourceDir() {
    static const std::string dir = [] {
        std::string d = build_paths_detail::fromEnv("VUD_SOURCE_DIR");
        if (!d.empty())
            return d;
        std::ifstream cache(buildDir() + "/CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);)
            if (line.compare(0, key.size(), key) == 0)
                return line.substr(key.size());
        return std::string(".");
    }();
    return dir;
}

// A path in the build tree or in the source tree; rest starts with '/'.
inline std::string buildPath(const std::string &rest) { return buildDir() + rest; }
inline std::string sourcePath(const std::string &rest) { return sourceDir() + rest; }

// The message catalogue the build made.
inline std::string catalogPath() { return buildPath("/messages/catalog/vudclientV3.cat"); }

} // namespace vudtest
