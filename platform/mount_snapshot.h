// The rows of a mount table (/etc/mtab, /proc/mounts), read once and kept
// while they cannot have changed.
//
// A table that is the kernel's table of this process (/proc/mounts, or an
// /etc/mtab that links to it) is kept until the kernel reports a change of
// the mount table on /proc/self/mounts, the process enters another mount
// namespace, or the table's name comes to stand for another file; any other
// table (a plain /etc/mtab) is read again on every call.  Every read of a
// table is made under mntMutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MountRow {
    std::string fsname; // mnt_fsname
    std::string dir;    // mnt_dir
    std::string type;   // mnt_type
    std::string opts;   // mnt_opts
};

struct MountRows {
    // Different for every read of a table: what a caller derived from the
    // rows holds while the serial stays the same.
    uint64_t serial = 0;
    std::vector<MountRow> rows;
};

// The current rows of table (a path such as MOUNT_TABLE_FILE); null with
// errno when the table cannot be read.  The rows stay valid while the
// caller holds them, whatever a later call reads.
std::shared_ptr<const MountRows> psMountRows(const char *table);
