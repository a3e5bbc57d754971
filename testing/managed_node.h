// Test support: makes a mounted file system this node's managed one in the
// emulated cluster configuration (inside a private mount namespace): the
// node's instance number 1, the cluster file system's administration
// command and its configuration naming the mount as served here, the
// file system's hidden directory with its log directory and status file,
// and its configuration with this node as owner and preferred node.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "hsm/cluster/node_info.h"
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
    // The node set as a node's first start leaves it: this node's record
    // (its daemon ports still 0) published in the cluster's repository as
    // version 1 and the same as the private copy, without which the number
    // is asked again.  (The daemons' first start on an empty repository
    // spends seconds on the cluster command's retries, and every read of a
    // node set that is not there costs as much.)
    const std::string cfg = "/etc/pelk/Tarnwell/config/";
    NodeInformations nodes;
    NodeInfo me;
    me.NodeID = 1;
    me.HostID = (uint32_t)gethostid();
    snprintf(me.Hostname, sizeof me.Hostname, "%s", hostName().c_str());
    nodes.AddNewNodeInfo(me);
    nodes.SaveFile((cfg + "VUDNodeSet").c_str());
    std::ofstream(cfg + "VUDNSRVersion", std::ios::trunc) << "1\n";
    std::string id;
    runCaptured({"/usr/opk/vrexfs/bin/vrexvud", "vudGetNodesetId"}, &id);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    runCaptured({"/usr/opk/vrexfs/bin/vrexvud", "vudPutHsmdata", id, cfg + "VUDNodeSet",
                 cfg + "VUDNSRVersion", "1"},
                &id);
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
