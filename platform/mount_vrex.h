// The node's cluster file systems as the mount table reports them.  The
// cluster file system's configuration (VREX_FS_CONFIG) lists one mounted
// file system per line:
//
//   <mount point> <device> <serving node>    # comment
//
// A mount at a listed mount point is reported with the type "vrex" and the
// listed device, whatever the kernel mounted there (a loop-mounted ext4
// stands for one).  The device is served here when the serving node is this
// host's name (or its name up to the first dot); otherwise another node
// serves it.  Lines that do not parse are skipped; mount points are absolute
// and at most VREX_MOUNT_POINT_MAX characters, devices have no blanks and at
// most VREX_DEVICE_MAX characters.
#pragma once

#include <string>
#include <vector>

#define VREX_FS_CONFIG "/usr/opk/vrexfs/etc/vrexfs.conf"
#define VREX_FS_TYPE "vrex"

constexpr size_t VREX_MOUNT_POINT_MAX = 1024;
constexpr size_t VREX_DEVICE_MAX = 16383;

struct vrexFsConfigEntry {
    std::string mountPoint;
    std::string device;
    std::string node;
    bool local; // served by this node
};

// The entries of the configuration file at path; false when it cannot be
// read (no entries).
bool vrexReadFsConfig(const char *path, std::vector<vrexFsConfigEntry> &entries);

// The configured entry of a mount point, from VREX_FS_CONFIG (read again
// only when the file changed); false when it lists none.
bool vrexConfiguredMount(const char *mountPoint, vrexFsConfigEntry *entry);

// Whether the configuration lists any file system.
bool vrexAnyConfigured();

// Whether the configuration as it was last read lists the mount point,
// without a look at the file: for the question that follows a look made a
// moment before (vrexAnyConfigured), so that both answers come from the
// same reading.
bool vrexConfiguredMountAsRead(const char *mountPoint);

// Applies the configuration to a mount-table line: a listed mount point gets
// the type "vrex" and the listed device, written into the fields of size
// bytes each.  True when the line was changed.
bool vrexMapMountEntry(const char *mountPoint, char *type, size_t typeSize, char *device,
                       size_t deviceSize);
