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
// recall's length (traced only), the data-streams byte, and whether the
// writes may be gathered (gather: a recall whose readers wait for its end,
// not a streaming or partial one, writes the small pieces of the server's
// data verbs in blocks of DMI_GATHER_SIZE).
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
    uint8_t gather;
    // Reads: the file's size as the caller read it under its right (1 in
    // sizeKnown), taken as the size at the open instead of a stat of its own.
    uint8_t sizeKnown;
    uint64_t size;
};

struct dmiWriteback;
struct dmiBlockWriter;

// One file open for invisible I/O: reads and writes go to the current
// offset, which each complete write (and each read) advances.  A write
// takes the file's exclusive right; a streaming or partial recall gives it
// back after each write (its waiting readers look at the file between
// writes), any other recall keeps it from its first write to the flush or
// the close.  A recall synced at its close (not a streaming one) has its
// writes synced behind it by a thread of its own once DMI_WRITEBACK_STEP
// bytes are written (dmiWriteback, dmi_file.cpp), so that the disk writes
// while the data still comes in; the close waits for the rest.  A gathering
// recall hands each full block to a writer thread (dmiBlockWriter) and
// gathers the next one meanwhile, so that the copy into the file does not
// hold up the receive; a block written out on its own (before a hole, at
// the flush) waits for the block in hand first.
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
    uint64_t size; // read: the file's size at the open; the end of its data comes no earlier
    int rightHeld; // the exclusive right is held from an earlier write
    uint8_t gather;            // writes are gathered (the context's gather, not streaming/partial)
    char *gatherBuf;           // DMI_GATHER_SIZE bytes, made at the first gathered write
    uint32_t gatherLen;        // bytes in it, for the file from gatherAt on
    uint64_t gatherAt;
    uint64_t durableEnd;       // every byte written below it has been synced
    dmiWriteback *writeback;   // the thread that syncs behind the writes, null until started
    dmiBlockWriter *blockWriter; // the thread that writes full gathered blocks, null until started
    char *spareBuf;            // the block gathered next while the writer has the other one
};

constexpr int DMI_MODE_READ = 128;
constexpr int DMI_MODE_WRITE = 256;
// The block of a gathering recall's writes, and how far the writes of a
// recall synced at its close run ahead of the sync behind them.
constexpr uint32_t DMI_GATHER_SIZE = 1048576;
constexpr uint64_t DMI_WRITEBACK_STEP = 32 * 1048576ull;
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
// Bytes read at the current offset (0 at the end of the file) or -1.  The
// end of the file before the size it had at the open is a failure (EIO):
// a migration never sends fewer bytes than the file holds.
long dmiFileRead(dmiFile_t *file, void *buffer, unsigned length);
// Bytes written at the current offset (the length when the data lies in
// the resident stub and is passed over), 0 when the file's right is busy
// (nothing written, the offset kept), or -1 with errno.  With the hole flag
// the length is passed over: the offset moves and nothing is written.  A
// gathering write copies the data into the file's block and returns its
// length; the block goes to the file when it is full (through the writer
// thread, while the next block is gathered), before a hole or a skip, and
// at the flush; a block that cannot be written fails the call that wrote
// it out or, for a full block, the next call that hands one over, writes
// one out or flushes (the offset then stands at the failed block's start
// and the bytes gathered since are dropped).  A
// streaming recall (mode 3) syncs every STREAMSEQ megabytes and moves the
// file's read-managed region behind the data written at whole megabytes,
// never past data not synced yet.
long dmiFileWrite(dmiFile_t *file, const void *data, unsigned length, int hole);
// Writes the gathered block, waits for the sync behind the writes, syncs
// writes not synced yet and gives back the right the writes kept: 0 when
// none was pending, else the sync's result; -1 when the block cannot be
// written or a sync behind the writes failed (its errno), since a failed
// writeback is reported once only.
int dmiFileFlush(dmiFile_t *file);
// Closes a streaming recall with its last region step (a write of length
// 0), flushes and frees the file (and a handle made from the path); the
// flush's result, or -1 for null.
int dmiFileClose(dmiFile_t *file);

// The full-stat request: the caller fills the path (and its length), the
// file system's mount point and the listing-command word; the answer is the
// migration state, the record's fields and the stat data.
constexpr int DMI_STATE_PREMIGRATED = 1;
constexpr int DMI_STATE_MIGRATED = 2;
constexpr int DMI_STATE_RESIDENT = 3;
constexpr int DMI_STATE_NOT_MANAGED = 11;

constexpr size_t MK_MIG_FILE2_PATH_SIZE = 1024;
struct mkMigFile2 {
    int32_t comm;       // 0 when the migration fields were filled in
    int32_t resStat;    // the state; 11 not a regular file, 3 on no managed file system
    int32_t inProgress; // the record's in-progress flag
    // The migration block.
    unsigned char extObjId[28];
    uint64_t fileSize;
    uint64_t blocks;
    uint64_t dataSize;
    uint32_t spare1;
    uint32_t flag1;
    uint32_t spare2;
    // The identity block.
    uint32_t fidLen;
    unsigned char fid[32];
    uint64_t atime;
    uint64_t ctime;
    uint64_t mtime;
    struct stat st;      // the file's status (blocks as the file system counts them)
    uint8_t haveMigInfo; // 1 when the migration fields were filled in
    int32_t listingCaller;
    uint32_t pathLen;
    char path[MK_MIG_FILE2_PATH_SIZE];
    char fsName[MK_MIG_FILE2_PATH_SIZE]; // mount point of the file's file system
};

// The full status of the file named by the request's path (the file-state
// layer's dmiGetFullStat): 0, or -1 with errno.  A file of no managed file
// system gives state 3 and a file that is not regular state 11, both with
// haveMigInfo 0 and the plain lstat data.
int dmiEntryFullStat(uint64_t sid, mkMigFile2 *request);

// What smGetAttrib fills: the migration state, the external object id of
// the migration record and the stat data it used.
// MigStat (hsm/common/mig_state_query.h) also names the object and reports
// the request's result and the status's own copy of the id.
constexpr unsigned MIG_STATUS_NAME_SIZE = 1280;
struct migStatus {
    int state;
    unsigned char extObjId[28];
    struct stat st;
    int statValid;
    char objName[MIG_STATUS_NAME_SIZE];
    char fsPath[MIG_STATUS_NAME_SIZE];
    int result;
    unsigned char statusExtObjId[28];
};
