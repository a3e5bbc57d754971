// Session logs of the migrate command: an empty file <SID>.sess in the
// node's session-log directory of the first managed file system, kept (and
// held locked) while "vudmigrate" holds its DMAPI session open.  After a crash the logs of a
// node are consumed by dmiSessionLogCleanup: each logged session is taken
// over, closed (which answers its pending events) and its log removed.
#pragma once

#include <cstdint>

class cSyncObjectMutex;

// Room of the path buffers of this module (the longest path is 1024).
constexpr unsigned DMI_SESSION_LOG_PATH_SIZE = 1025;
// The session-info text of every session a log stands for.
constexpr char DMI_SESSION_LOG_INFO[] = "vudmigrate";

// In "vudmigrate" creates the session log of sid; elsewhere 0 and nothing
// done.  0, or -1 with errno.
int dmiSessionCreateInfo(uint64_t sid);
// In "vudmigrate", or with force not 0, removes the session log of sid in
// node instance's directory (instance below 1: this node); elsewhere 0.
int dmiSessionRemoveInfo(uint64_t sid, int force, int16_t instance);
// Takes over and closes every session logged in node instance's
// session-log directory of fsName whose migrate command is gone, and
// removes each such log; a log its living command holds locked stays with
// its session.  A log made through the root daemon (no lock of its maker)
// is taken as it stands.  The closing of a taken-over session holds mutex
// when one is given.  0, or -1 with errno (no directory; a log that could
// not be removed).
int dmiSessionLogCleanup(int16_t instance, const char *fsName, cSyncObjectMutex *mutex);
// The same for this node's logs whose migrate command died: each log is
// kept locked by its maker while its session lives, so only logs whose
// lock is free are taken.  0, or -1 with errno.
int dmiSessionLogCleanupOrphans();
// Whether the migration log open on fd was left by a maker that is gone:
// its maker's shared lock is no longer held, so the exclusive lock is taken
// (and kept while fd stays open).  Only a root process holds the lock of a
// log it made; a log made for another user through the root daemon is never
// judged so (its owner is not root).
bool dmiLogLockedAsOrphan(int fd);

// Writes <fsName>/.Tarnwell/logdir/sessionlog<node> into buffer (room for
// DMI_SESSION_LOG_PATH_SIZE bytes) and returns it; null with errno for a
// null name (EINVAL) or a path that does not fit (ENAMETOOLONG).
char *getPathNameForSessionLogging(char *buffer, const char *fsName, int16_t instance);
// The name of the first managed file system into buffer (room for
// DMI_SESSION_LOG_PATH_SIZE bytes); null when the table is empty.
char *getFSNameForSessionLogging(char *buffer);

// The session id a session-log file name stands for: a name of 1 to 16
// hexadecimal digits followed by ".sess" and nothing else.  0 with *sid
// set, -1 for any other name.
int dmiSessionLogNameToID(const char *name, uint64_t *sid);
