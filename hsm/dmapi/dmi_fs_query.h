// Small questions about a file system that the recall and migration code
// and the generic wrappers ask the DMAPI layer: the configuration entry of
// the managed file system that holds a handle, its preferred I/O block
// size, whether a migration record's file system is space managed,
// mounting and unmounting, and the clean-up handler of a process.
#pragma once

#include <cstdint>

#include "hsm/dmapi/xdsm_handle.h"

class HsmFsEntry;
struct mkMigFile;

// The configuration entry of the managed file system holding handle, from
// a table made on the first call and kept to the end of the process.  0
// with entry filled; -1.
int dmiGetFsFactors(uint64_t sid, xdsm_handle_t handle, HsmFsEntry &entry);

// The preferred I/O block size (dt_blksize) of the file system mounted at
// mountPoint, read from the DMAPI attributes of its status file.  0 with
// *blockSize set; -1.
int dmiGetFSPreferredBlockSize(uint64_t sid, const char *mountPoint, uint32_t *blockSize);

// Results of DmiIsOnSupportedFS.
constexpr int DMI_FS_SUPPORTED = 4;
constexpr int DMI_FS_NOT_SUPPORTED = 5;

// 4 when the file system of the record (its mount point) is under space
// management, whatever its switches say (also when the process has no
// DMAPI session); 5 with errno EBADF when it is not; -1 with EINVAL for a
// null record.
int DmiIsOnSupportedFS(uint64_t sid, mkMigFile *record);
int dmiIsOnSupportedFS(uint64_t sid, mkMigFile *record);

// Mounts (mount 1) or unmounts (any other value) the file system of
// mountPoint with the system's mount or umount command, the mount point
// passed as one argument without a shell.  The command's standard error is
// traced.  1 when the command succeeded, 0 otherwise.
int DmiSetMountState(const char *mountPoint, int mount);

// The process's clean-up handler: SIGINT, SIGQUIT and SIGTERM ignored,
// memory pools and the memory list freed, exit status 255.
[[noreturn]] void DmiCleanUp(int signal);
