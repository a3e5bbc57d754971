// The platform part of the space monitor: the capacity formula, the inode
// test, and the child processes that do the work: an automigration child
// that runs the installed automigration program and then answers the
// writers of its file system that wait for space, and a reconcile child
// that runs the installed reconcile program.  Both programs are started
// from their absolute path in the installation directory with an argument
// vector, never through a shell.  Nothing here keeps state but the test
// seams.
#pragma once

#include <cstdint>

struct fileStat;

// The automigration and reconcile programs, in the installation directory.
constexpr const char MON_AUTOMIG_PROGRAM[] = "vudautomig";
constexpr const char MON_RECONCILE_PROGRAM[] = "vudreconcile";

// Exit statuses of an automigration child as the monitor reads them.
constexpr int MON_AUTOMIG_NO_RETRY_DELAY = 102; // failure, tried again at once
constexpr int MON_AUTOMIG_NO_INODES = 103;      // no free inode, or no session after the run
constexpr int MON_AUTOMIG_NOTHING_TO_DO = 104;  // the program's own: the child ends with 0
// The demand result with which an answer refuses writers still short of
// space rather than holding them.
constexpr int MON_REFUSE_DEMAND_RESULT = 100;

// Percentage of the usable space in use: 100 * (1 - available / (total -
// (free - available))), halves rounded up, in 0..100.  Space reserved for
// the privileged user counts as neither used nor usable; a space without
// usable blocks is full (100).
int calculateCapacity(unsigned long long totalBlocks, unsigned long long freeBlocks,
                      unsigned long long availBlocks);

// *flag 1 when the file system of path has a free inode, else 0; 0.  When
// its statistics cannot be read: message 9126, *flag 1, the failing result.
int psFreeFilesExist(const char *path, int *flag);

// Starts the automigration child of storage pool poolId of the file system
// at path: with freeInodes 0 it only refuses the waiting writers and ends
// with 103; otherwise it runs "<dir>/vudautomig -2 [ENOSPC] <pool>::<path>",
// answers the waiting writers (status 1 after exit 0, else 2) and ends
// with the program's status (0 for 104, without an answer).  *pid is the
// child's pid.  0, or errno of a failed fork (message 9064).
int psGetSpace(const char *path, unsigned long long dmapiSession, int *pid, int capacity,
               int firstField, int freeInodes, int enospc, unsigned poolId);
// Starts the reconcile child: "<dir>/vudreconcile <path>"; it ends with 0
// when the program exited (whatever its status), 1 when a signal ended it.
// 0, or errno of a failed fork (message 9064).
int psRunReconcile(const char *path, unsigned long long dmapiSession, int *pid);
// Reaps one ended child without waiting: its pid with *status its exit
// status (or the number of the signal that ended it); 0 (or -1 without
// children) with *status 0 when none has ended.
int psCheckOnKids(int *status);
// The modification time of path in seconds; 0 (message 9126) when it
// cannot be examined.
int64_t psGetLastModificationTime(const char *path);
// Returns rc; nothing else to do on this platform.
int psWrapUpThresholdMigration(char *fsName, int capacity, int rc, int flag);
// Nothing to release on this platform.
void psCleanupSystemResources();

// Test seams.  The directory the programs are started from (with or
// without a trailing "/"); null: the installation directory (psGetBADir).
void monSetProgramDir(const char *dir);
// The answer to the waiting writers; null: dmiEntryFsStatus.
using monFsStatusFn = int (*)(uint64_t sid, fileStat *request, int demandResult);
void monSetFsStatusFn(monFsStatusFn fn);
