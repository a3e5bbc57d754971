// The hand-over of migration candidates between the scout daemon, which
// searches them, and the process that migrates them.  The two meet through
// empty notification files in the node's candidates directory:
//
//   <pool id>go4automig   the request: candidates are wanted (made by the
//                         requester, removed by the producer)
//   <pool id>fire         ready: the pool file is written (made by the
//                         producer, removed by the requester)
//   APool<fs id>          the candidates pool of the file system
//
// A file-system id is the name with every '/' made '.' (/srv/hsmvol1 gives
// .srv.hsmvol1); a pool id is the storage-pool number in decimal followed
// by the file-system id (0.srv.hsmvol1).
#pragma once

#include <cstddef>

constexpr const char *CANDIDATES_POOL_DIR = "/etc/pelk/Tarnwell/candidatesPool";
constexpr unsigned CANDIDATES_POOL_ID_SIZE = 2049;
constexpr const char *CANDIDATES_REQUEST_SUFFIX = "go4automig";
constexpr const char *CANDIDATES_READY_SUFFIX = "fire";
// How long a requester waits for the producer by default, in seconds.
constexpr unsigned CANDIDATES_WAIT_SECONDS = 4 * 3600;
// How often a notification file's creation is tried before it gives up.
constexpr unsigned CANDIDATES_CREATE_TRIES = 60;

// The candidates directory (null: CANDIDATES_POOL_DIR) and the longest wait
// of consumeCandidatesPool; both for the process.
void candidatesPoolSetDir(const char *dir);
const char *candidatesPoolDir();
void candidatesPoolSetWait(unsigned seconds);

// out, holding the file-system id; null when fsName or out is null.  out
// has room for the name and its terminator.
char *createFilesystemID(const char *fsName, char *out);
// out, holding the pool id; null when an argument is missing, size is 0,
// or the id needs size characters or more (out then holds the first
// size - 1 of them).
char *createFilesystemPoolID(const char *fsName, char *out, unsigned size, unsigned poolId);

// 1 the notification file exists, 0 it does not, -1 the id cannot be
// formed.  withPool chooses the pool id (non-zero) or the file-system id.
int isNotificationFilePresent(const char *fsName, const char *suffix, unsigned poolId,
                              int withPool);
// 0 the file exists now (the directory is made, mode 0755, when it is
// missing; a failing creation is tried again a second later, at most
// CANDIDATES_CREATE_TRIES times); -1 otherwise, at once when a symbolic
// link stands where the file belongs.
int createNotificationFile(const char *fsName, const char *suffix, unsigned poolId, int withPool);
// 0 after the removal (a missing file is no error), -1 the id cannot be
// formed.
int deleteNotificationFile(const char *fsName, const char *suffix, unsigned poolId, int withPool);

// Requester side.
int createCandidateRequest(const char *fsName, unsigned poolId);
int areCandidatesReady(const char *fsName, unsigned poolId);
int deleteCandidatesReadyNotification(const char *fsName, unsigned poolId);
// Asks for the candidates, waits for the ready file (checked once a second,
// at most the process's wait), removes it and checks the pool file: 0 the
// pool file exists and may be read; -1 otherwise (errno ETIMEDOUT when the
// producer did not answer in time).
int consumeCandidatesPool(const char *fsName, unsigned poolId);

// Producer side.
int isCandidateRequested(const char *fsName, unsigned poolId);
int deleteCandidateRequest(const char *fsName, unsigned poolId);
int createCandidatesReadyNotification(const char *fsName, unsigned poolId);
