// Test support: small ext4 images loop-mounted in a test's private mount
// namespace, unmounted (lazily, the loop devices clearing themselves) when
// the object goes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <utility>
#include <vector>

#include "testing/child_run.h"

namespace vudtest {

class LoopMounts {
public:
    explicit LoopMounts(std::string root) : root_(std::move(root)) {}
    ~LoopMounts() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    LoopMounts(const LoopMounts &) = delete;
    LoopMounts &operator=(const LoopMounts &) = delete;

    // An ext4 image of 8 MiB loop-mounted at root/name.
    bool mount(const std::string &name) {
        std::string image = root_ + "/" + name + ".img";
        std::string dir = root_ + "/" + name;
        std::filesystem::create_directories(dir);
        if (runCaptured({"truncate", "-s", "8M", image}) != 0 ||
            runCaptured({"mkfs.ext4", "-q", "-F", image}) != 0 ||
            runCaptured({"mount", "-o", "loop", image, dir}) != 0)
            return false;
        mounted_.push_back(dir);
        return true;
    }
    bool unmount(const std::string &name) {
        std::string dir = root_ + "/" + name;
        auto it = std::find(mounted_.begin(), mounted_.end(), dir);
        if (it == mounted_.end() || umount2(dir.c_str(), 0) != 0)
            return false;
        mounted_.erase(it);
        return true;
    }

private:
    std::string root_;
    std::vector<std::string> mounted_;
};

} // namespace vudtest
