// Test support: testing/isolate makes the directories it covers when they
// are missing; a test that names such directories removes the ones made
// for it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace vudtest {

struct MadeDirs {
    std::vector<std::string> made;
    explicit MadeDirs(std::vector<std::string> dirs) {
        for (const std::string &d : dirs) {
            // Every missing ancestor, outermost last.
            for (std::string p = d; p.size() > 1 && !std::filesystem::exists(p);
                 p = std::filesystem::path(p).parent_path().string())
                made.push_back(p);
        }
    }
    ~MadeDirs() {
        for (const std::string &d : made)
            rmdir(d.c_str());
    }
    MadeDirs(const MadeDirs &) = delete;
    MadeDirs &operator=(const MadeDirs &) = delete;
};

} // namespace vudtest
