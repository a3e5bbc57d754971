// The generic wrappers of the space-management layer: the process's DMAPI
// session (create, re-create after a failure, id), the DMAPI handle of a
// file, the DMAPI file access used when recalled data is written back, and
// a few file-system services (reserved space, block size, migration state,
// the full-reconcile request).  vudDestroySession and
// vudTarnwellIsInstalled are in hsm/common/hsm_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/dmapi/dmi_file.h"

struct fileSpec_t;

// Opens the process's DMAPI session: the facade's service is initialised
// when it is not yet (dmiInit with quiet), then the session is opened under
// the process's session name with kind as the force word (dmiOpenSession).
// The id (0 on failure) goes to *sid when sid is given.  0, or -1.
int vudCreateSession(uint64_t *sid, int kind, int quiet);

// Re-creates the session after a failure (message 9474 first): runs of 12
// tries 5 seconds apart until one succeeds; after the first failed run, with
// failoverCheck set and failover enabled, the node's work is handed to
// another node (once a call).  Returns only on success: 0.
int vudReCreateSession(uint64_t *sid, int failoverCheck);

// The process's DMAPI session id, 0 when none.
uint64_t vudGetSid();

// Size of the handle buffer of vudGetHsmHandle.
constexpr unsigned VUD_HSM_HANDLE_SIZE = 32;

// The DMAPI handle of the object's full name into buffer (32 bytes) and its
// length into *length.  0; otherwise TransErrno of the failure (a handle
// longer than 32 bytes counts as ENAMETOOLONG).
int vudGetHsmHandle(fileSpec_t *spec, unsigned char *buffer, uint16_t *length);

// Forward to dmiFileOpen, dmiFileRead, dmiFileWrite and dmiFileClose in the
// process's DMAPI session.
int vudFileOpen(const char *path, int mode, int flags, const dmiRecallContext_t *context,
                dmiFile_t **file);
long vudFileRead(dmiFile_t *file, void *buffer, unsigned length);
long vudFileWrite(dmiFile_t *file, const void *data, unsigned length, int hole);
int vudFileClose(dmiFile_t *file);

// Frees the reserved space of the file system (dmiFreeFS).
int vudFreeFS(const char *fsName);

// The preferred I/O block size of the file system in the process's session
// (dmiGetFSPreferredBlockSize).  0 with *size set; -1.
int vudGetFSPreferredBlockSize(const char *fsName, int *size);

class mountedFSTable;
// Fills status from the premigrated marker of the file at path
// (dmiGetPmigStat); the table is not used.  0; -1 with errno.
int vudGetPmigStat(migStatus *status, const char *path, mountedFSTable *table);

// Resets the migration state of the file at path in the process's session.
// The result of dmiResetFileMigStat; -1 when the path has no handle.
int vudResetFileMigStat(const char *path);

// The request file that asks the reconcile process for a full reconcile,
// relative to the mount point.
constexpr const char *VUD_FULL_RECONCILE_FILE = ".Tarnwell/.dofullrecon";

// Creates <fsName>/.Tarnwell/.dofullrecon (a root process itself, any other
// through the root daemon), up to 10 tries 10 milliseconds apart.  The file
// is opened without following a symbolic link.  0 when the file exists
// afterwards; -1 for a null or too long name or when every try failed.
int vudSignalFullReconcile(const char *fsName);

// Path services of the platform-neutral code that have nothing to do on
// this platform: 0.
int psPathCase(fileSpec_t *spec);
int psHsmReadMigrate(fileSpec_t *spec, void *buffer, size_t size);
// The object's file-space name into buffer (size bytes, cut to fit and
// always terminated); the text argument is not used.  0.
int psGetFsName(fileSpec_t *spec, const char *unused, char *buffer, size_t size);

// Test seam: the pause between the tries of vudReCreateSession (null: the
// real sleep of that many seconds).
typedef void (*vudSessionSleepFn)(unsigned seconds);
void vudSetSessionSleep(vudSessionSleepFn sleep);

// The program identity is in hsm/common/program_identity.h.
