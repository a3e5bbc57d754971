// The node set in the cluster file system's configuration repository,
// reached only through the administration command, and this node's private
// copy of it in the configuration directory: fetching the copy, judging it
// current by its data version, publishing a new node-set file against the
// repository generation last seen, and the private lock that serialises all
// of it (the process mutex NSRMutex, then the write lock on VUD.pid).
//
// The command is always run from an argument vector, never through a
// shell.  A missing command is an error (-1), not the end of the process.
// The private files are only ever replaced as a whole (a temporary file and
// a rename) while the private lock is held.
#pragma once

#include <cstdint>

#define NSR_CONFIG_DIR "/etc/pelk/Tarnwell/config"
#define NSR_NODESET_FILE "VUDNodeSet"
#define NSR_VERSION_FILE "VUDNSRVersion"
#define NSR_LOCK_FILE "VUD.pid"

// Size of the path buffers handed to vrexvudGetHsmversion.
constexpr unsigned NSR_PATH_SIZE = 1028;

// Runs the administration command with the arguments args (args[0] the
// sub-command, null-terminated) up to six times, a second apart, until it
// exits with 0.  The wait status of the last run; -1 for null arguments, a
// missing command or when it cannot be run.
int processVREXVUDCall(const char *const args[]);

// This host's node number in the cluster (above 0), -1 when the command
// gives none.
int getNodeNumber();

// The repository generation number (a 64-bit count above 0) that the
// command prints, with the repository's data version written into target
// (a buffer of NSR_PATH_SIZE bytes).  A caller that is not root asks the
// root daemon, whose file name then replaces target.  Up to five attempts
// under the private lock; -1 on failure.
int64_t vrexvudGetHsmversion(char *target, int refresh);

// 0 the repository holds node-set data, 1 the configuration servers are not
// running, 2 the repository holds no node-set data yet, -1 failure.
int checkPrivateNSR();

// Fetches the data version and then the node-set data into temporary files
// and installs both as the private copy under the private lock; 0 or -1.
int retrieveVUDNodeSet(int refresh);

// True when the private data version equals the repository's; the
// repository generation number (or -1) in *generation.
bool isVUDNodeSetCurrent(int64_t *generation);

// 0 when a current private copy is in place afterwards (fetched when
// missing or outdated), -1 otherwise.
int locatePrivateNSR();

// Publishes dataFile with the data version in versionFile against the
// generation number.  0 stored; the command's exit code when it refused
// (116 outdated generation; 16 busy is retried for 180 seconds); -1 for a
// bad argument, a missing command or when the lock cannot be taken.
int vrexvudPutHsmdata(const char *nodeSet, const char *dataFile, const char *versionFile,
                      int64_t generation, int refresh);

// Publishes the node-set file newFile with the private data version plus
// one and installs it as the private copy with that version.  0 published
// and installed; 1 published, but the private copy could not be installed
// (the private files are removed); -1 not published.
int replaceVUDNSR(const char *newFile);

// Removes the private copy and its version file (the next read fetches
// them); traced.
void removePrivateNSR();

// The private lock: 0 when held (waits), else the lock call's failure code.
int lockPrivateVUDFiles();
// 0 when held, else the failure code of the fifth immediate attempt (1 when
// another process holds it).
int tryToLockPrivateVUDFiles();
// 0, or the failure code of releasing the lock file.
int unlockPrivateVUDFiles();
// Removes a lock file left behind: 0 (message 9408) when VUD.pid no longer
// exists, -1 when it cannot be removed.
int resetNSRLocks();

// A leading signed decimal number of the file's first 1025 bytes; -1 when
// it cannot be opened or starts with no number.  *opened tells which.
int64_t nsrReadVersionFile(const char *path, bool *opened);
