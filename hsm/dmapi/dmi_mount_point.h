// The mount point of the managed file system that holds a file, found from
// the file's DMAPI handle through the file system's state attribute.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/dmapi/xdsm_handle.h"

// Room a caller gives for the mount point.
constexpr size_t DMI_MOUNT_POINT_SIZE = 1025;

// 0 with the mount point in buffer (DMI_MOUNT_POINT_SIZE bytes); -1, the
// buffer holding the name when one came back anyway.
int hsmGetMfsRoot(uint64_t sid, xdsm_handle_t handle, char *buffer);
// The same for a handle given as its raw bytes; -1 without a DMAPI call
// when they are no handle.
int hsmGetMfsRoot(uint64_t sid, const void *handleBytes, size_t length, char *buffer);
