// The DMAPI side of file access that the file-I/O layer needs: the
// process's DMAPI session id, invisible reads and writes on one file, and
// the full-stat request that tells a managed file's migration state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "emulation/dmapi/dmapi.h"

// The process's DMAPI session (0: none yet).
uint64_t dmiGetSid();
void dmiSetSid(uint64_t sid);

// What a recall or migration hands to the file layer for one file: the
// file's handle and the event's token (DM_NO_TOKEN when there is none), the
// offset at which the data handed over begins (a partial recall starts
// inside the file), and how the recall writes: its mode (DMI_RECALL_*,
// mig_file.h; 0 for none), the leading bytes already resident (stubSize:
// writes that end at or below it are passed over, except in a partial
// recall and for a WRITE event), the megabyte boundary of a streaming
// recall, the event type (17 READ, 18 WRITE; 0 taken as READ), the
// recall's length (traced only) and the data-streams byte.
struct dmiRecallContext_t {
    void *hanp;
    size_t hlen;
    dm_token_t token;
    uint64_t offset;
    int64_t stubSize;
    uint64_t len;
    uint32_t mode;
    int32_t streamBaseMB;
    uint32_t type;
    uint8_t hasMDStream;
};

// One file open for invisible I/O: reads and writes go to the current
// offset, which each complete write (and each read) advances.  A write
// holds the file's exclusive right for the duration of the write only.
struct dmiFile_t {
    uint64_t sid;
    void *hanp;
    size_t hlen;
    int ownHandle; // the handle was made from the path and is freed at close
    dm_token_t token;
    uint64_t offset;
    int mode;  // 128 read, 256 write
    int flags; // the open flags the caller gave
    int64_t stubSize;
    uint64_t len;
    uint32_t recallMode;
    int32_t streamBaseMB;
    uint32_t type;
    int pendingSync; // an asynchronous write has not been synced yet
    void *readCache; // the user variant's transfer buffer, null as root
    uint8_t hasMDStream;
};

constexpr int DMI_MODE_READ = 128;
constexpr int DMI_MODE_WRITE = 256;
// The transfer buffer of a process that does not run as root: 2 MiB of
// data followed by three 64-bit counters.
constexpr size_t DMI_READ_CACHE_SIZE = 2097152 + 24;

// Opens path for invisible reads (mode 128) or writes (mode 256) in session
// sid.  Without a context the handle is made from the path.  0; -1 with
// errno set (EINVAL for another mode, no session, or neither a path nor a
// context; the handle's errno when it cannot be made from the path); 102
// when memory is short or the context's handle is not valid.
int dmiFileOpen(uint64_t sid, const char *path, int mode, int flags,
                const dmiRecallContext_t *context, dmiFile_t **file);
// Bytes read at the current offset (0 at the end of the file) or -1.
long dmiFileRead(dmiFile_t *file, void *buffer, unsigned length);
// Bytes written at the current offset (the length when the data lies in
// the resident stub and is passed over), 0 when the file's right is busy
// (nothing written, the offset kept), or -1 with errno.  With the hole flag
// the length is passed over: the offset moves and nothing is written.  A
// streaming recall (mode 3) syncs every STREAMSEQ megabytes and moves the
// file's read-managed region behind the data written at whole megabytes.
long dmiFileWrite(dmiFile_t *file, const void *data, unsigned length, int hole);
// Syncs writes not synced yet: 0 when none was pending, else the sync's
// result.
int dmiFileFlush(dmiFile_t *file);
// Closes a streaming recall with its last region step (a write of length
// 0), flushes and frees the file (and a handle made from the path); the
// flush's result, or -1 for null.
int dmiFileClose(dmiFile_t *file);

// The full-stat request: the caller fills the path (and its length), the
// file-space name and the listing-command flag; the answer is whether the
// file is managed, its migration state and the stat data.
constexpr int DMI_STATE_PREMIGRATED = 1;
constexpr int DMI_STATE_MIGRATED = 2;
constexpr int DMI_STATE_RESIDENT = 3;
constexpr int DMI_STATE_NOT_MANAGED = 11;

struct dmiFullStatReq_t {
    const char *path;
    unsigned pathLen;
    const char *fsName;
    int listing;
    int managed;
    int migState;
    unsigned char extObjId[28];
    struct stat st;
};

// 0, or -1 with errno set when the object cannot be stat'ed.  A file of a
// file system the layer does not manage is state 11; the migration record
// that marks managed files is kept by the file-state layer, which this
// request does not read yet, so every file is state 11 here.
int dmiEntryFullStat(uint64_t sid, dmiFullStatReq_t *request);

// What smGetAttrib fills: the migration state, the external object id of
// the migration record and the stat data it used.
struct migStatus {
    int state;
    unsigned char extObjId[28];
    struct stat st;
    int statValid;
};
