// Test support: makes a mounted file system this node's managed one in the
// emulated cluster configuration (inside a private mount namespace): the
// node's instance number 1, the cluster file system's administration
// command and its configuration naming the mount as served here, the
// file system's hidden directory with its log directory and status file,
// and its configuration with this node as owner and preferred node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"

namespace vudtest {

// The emulated node's own part: the product's configuration directory, the
// cluster file system's administration command and instance number 1.
inline void prepareNodeInstance() {
    namespace fs = std::filesystem;
    fs::create_directories("/etc/pelk/Tarnwell/config");
    fs::create_directories("/usr/opk/vrexfs/bin");
    fs::create_directories("/usr/opk/vrexfs/etc");
    fs::copy_file(buildPath("/emulation/vrex/vrexvud"), "/usr/opk/vrexfs/bin/vrexvud",
                  fs::copy_options::overwrite_existing);
    int16_t one = 1;
    std::ofstream(INSTANCE_FILE, std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char *>(&one), sizeof one);
    // The node set's private copy, without which the number is asked again.
    std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app);
}

inline void configureManagedNode(const std::string &mnt) {
    namespace fs = std::filesystem;
    auto put = [](const std::string &path, const std::string &data) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    };
    prepareNodeInstance();
    put(VREX_FS_CONFIG, mnt + " vrexfs1 " + hostName() + "\n");
    fs::create_directories(mnt + "/.Tarnwell/logdir");
    put(mnt + "/.Tarnwell/status", "");
    HsmFsEntry e(mnt);
    e.m_spOwnerNode = 1;
    e.m_spPreferredNode = 1;
    e.writeConfig();
}

} // namespace vudtest
