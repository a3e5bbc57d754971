// Named file locks: advisory record locks on small lock files that order the
// space-management processes of a node and of the cluster (one daemon of a
// kind per node, one writer of a file system's configuration, one updater
// of the global state file, one takeover of a file system).
//
// A lock file's path is the directory text and the name text joined without
// a separator ("/etc/pelk/Tarnwell" + "/vudmonitord.pid"), at most
// LOCK_PATH_MAX characters.  The object form locks byte 0 of the file; an
// exclusive acquisition empties the file and may write "<pid>\n" into it.
//
// Record locks belong to the process and the system drops them when any
// descriptor of the file in the process is closed.  So that no close of
// ours drops a held lock, the process keeps one table of the lock files it
// holds open through these calls, and a second acquisition of a held file in
// the same process never opens it again.  A shared acquisition of a file
// held shared shares the held lock (the object form hands out an object of
// its own that is never opened, the descriptor form the same descriptor);
// the descriptor is closed by the last of the holders' releases.  Any other
// second acquisition conflicts: it fails with 1 when not waiting and waits
// for the release otherwise.  A probe of a held file answers from the table
// without opening it.  The table tells the same file only by the same path
// text.
#pragma once

#include <cstdint>

#include "hsm/common/lock_types.h"
#include "hsm/rootd/jyxps_file.h"

constexpr unsigned LOCK_PATH_MAX = 1024;

// ----- Object form (the form every caller uses) ----------------------------

// 0: locked, *out the open locked object (owned by the caller until
// serReleaseSysLock).  1: held by another process (or elsewhere in this
// process) and wait is NoWaiting.  -1: the file cannot be opened or
// created, its directory is missing or no directory, the path is too long,
// or the lock fails otherwise.  114: locked but the file cannot be emptied.
// On every non-zero result *out is null and nothing stays open.  writePid
// (exclusive locks only) writes the process id as "%d\n".
int serAcquireSysLock(const char *dir, const char *name, WaitType wait, LockType lock,
                      JyxpsFile **out, int writePid);
// The same in fsName's hidden directory (fsName + "/.Tarnwell"), pid written.
int serAcquireFSLock(const char *fsName, const char *name, WaitType wait, LockType lock,
                     JyxpsFile **out);
// Unlocks, closes and destroys the object; the close result (0 or -1).
int serReleaseSysLock(JyxpsFile *lockFile);
int serReleaseFSLock(JyxpsFile *lockFile);

// The pid of a process holding a lock on the file's byte 0 that conflicts
// with a lock of the given type (any lock for LockExclusive, an exclusive
// one for LockShared); this process's own pid when it holds such a lock
// itself; 0 when none is held or the file does not exist; -1 when the file
// exists but cannot be opened (errno from the open), its directory is
// missing, or the probe fails.
int serQuerySysLock(const char *dir, const char *name, LockType lock);
int serQueryFileLock(const char *dir, const char *name, LockType lock);

// Opens the caller's object for the lock (read-write and created for
// LockExclusive, read-only otherwise, created empty when missing), locks byte
// 0 and sets close-on-exec.  0, 1 held elsewhere (also when this process
// holds the file through the calls above: it is not opened again) and not
// waiting, -1.  The object is not entered in the process's table of held
// lock files.
int serOpenAndLockFile(JyxpsFile *file, WaitType wait, LockType lock, OpenMode mode);
// Unlocks and closes; the close result.
int serUnlockAndCloseFile(JyxpsFile *file);
// 0 when path is an existing regular file or its directory exists; -1 with
// message 9399 otherwise.
int serVerifyDirectory(const char *path);
// LockNone: the object's unlock.  Otherwise a lock from offset 0 over length
// bytes (0: to the end and beyond).  0; 145 held elsewhere and not waiting;
// 114 other failure; 941 not open.
int serLockf(JyxpsFile *file, WaitType wait, LockType lock, unsigned long long length);
// The object's probe: holder pid, 0 free, -1 failed, 1 this object holds it.
int serLockfQuery(JyxpsFile *file, LockType lock, unsigned long long length);

// ----- Descriptor form ------------------------------------------------------
// cmd is F_SETLK or F_SETLKW, type F_RDLCK or F_WRLCK; the whole file is
// locked.  Descriptors locked here are entered in the same table.

int serAcquireSysLock(const char *dir, const char *name, int cmd, int type, int *fdOut);
int serAcquireFSLock(const char *fsName, const char *name, int cmd, int type, int *fdOut);
int serReleaseSysLock(const char *dir, const char *name, int fd);
int serReleaseFSLock(const char *fsName, const char *name, int fd);
int serOpenAndLockFile(const char *dir, const char *name, int cmd, int type, int create,
                       int *fdOut);
int serUnlockAndCloseFile(const char *dir, const char *name, int fd);
int serLockf(int fd, int cmd, int type, long long length);
