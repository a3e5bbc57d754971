// The cluster file system's library as this system calls it: reading and
// writing the attribute buffer of a file (its ACLs and further extended
// attributes as one opaque block), and the storage pools of a file system.
// Built as the shared library libvrex.so, which the client opens at run time.
//
// Calls return 0 on success and -1 with errno set on failure.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Flags of vrex_fputattrswithpathname, passed through by the client.
#define VREX_PUTATTRS_COMMIT_IMMUTABILITY 16 // write again to commit immutability settings
#define VREX_PUTATTRS_DEFER_IMMUTABILITY 32  // immutability is committed by a later put

// The attribute buffer carries its own length: it begins with a 4-byte magic
// and the 4-byte length of the whole buffer, header included, both least
// significant byte first.  What follows is the file system's own.
#define VREX_ATTRS_MAGIC 0x41584556u // "VEXA"
#define VREX_ATTRS_HEADER_LEN 8
#define VREX_ATTRS_MAX_LEN 65536

// Copies the attribute buffer of the open file fileDesc into bufferP
// (bufferSize bytes) and stores its length in *attrSizeP.  fileDesc may be
// opened as a location only (O_PATH), which reads nothing of the file.
// flags must be 0.
// A file without an attribute buffer: errno EINVAL.  A buffer too small (as
// bufferSize 0 with a null buffer, the way to ask for the size): *attrSizeP
// gets the size needed, errno ENOSPC.  A buffer that keeps changing while it
// is read: errno EAGAIN.
int vrex_fgetattrs(int fileDesc, int flags, void *bufferP, int bufferSize, int *attrSizeP);

// Replaces the attribute buffer of the open file fileDesc (named pathName,
// which may be null) by the one at bufferP, whose length is in its header; a
// null bufferP removes the file's attribute buffer.  flags: 0,
// VREX_PUTATTRS_COMMIT_IMMUTABILITY or VREX_PUTATTRS_DEFER_IMMUTABILITY.  A
// malformed buffer or unknown flags: errno EINVAL; a file system that cannot
// keep the buffer: errno EOPNOTSUPP.
int vrex_fputattrswithpathname(int fileDesc, int flags, void *bufferP, const char *pathName);

// ----- Status ----------------------------------------------------------------
//
// The status of the file named by path, without following a last symbolic
// link, as the cluster file system keeps it (the modification and change
// times are those that change with the file's data and its attributes).
struct stat;
int vrex_stat(const char *path, struct stat *statP);

// ----- Storage pools ---------------------------------------------------------
//
// Pool 0 of every file system is the whole file system (its statvfs
// figures, name "system").  Further pools, and fixed figures for pool 0, come
// from the pool configuration VREX_POOL_CONFIG (the environment variable of
// that name overrides the path, except in a set-id process), one pool a line:
//
//   <mount point> <pool id> <name> <total> <free> <available> [<block size>]
//
// Block counts are in units of the block size; "-" for a count takes the
// file system's own figure.  The block size defaults to 4096 for fixed
// counts and to the file system's fragment size where a count is its own.  A path belongs to the
// longest configured mount point that is the path or a leading part of it ending at a "/".
#define VREX_POOL_CONFIG "/usr/opk/vrexfs/etc/vrexpools.conf"
#define VREX_POOL_CONFIG_ENV "VREX_POOL_CONFIG"
#define VREX_STATFSPOOL_SIZE 88    // bytes of the statistics record
#define VREX_POOL_NONE 0xFFFFFFFFu // no further pool

// The statistics record, native byte order, no padding:
//   0 total blocks (int64)       8 free blocks (int64)
//  16 available blocks (int64)  24 metadata blocks (int64)
//  32 free metadata blocks (int64)
//  40 optimal block size (int32) 44 file nodes of the file system (int32)
//  48 pool id (uint32)          52 fragment size (int32)
//  56 usage (uint32: 1 data, 2 metadata)   60..87 zero
//
// *nPools 0, null buffer, size 0: starts a listing: *poolId becomes the
// first pool id at or after it (VREX_POOL_NONE when none) and *nPools the
// number of pools from there on.  *nPools 1 with a buffer of at least 88
// bytes: fills the record of pool *poolId and sets *poolId to the next pool
// id (VREX_POOL_NONE after the last).  options must be 0.  -1 with errno:
// EINVAL for bad arguments, ENOENT for no such pool, the statvfs error.
int vrex_statfspool(const char *fsPath, unsigned *poolId, unsigned options, int *nPools,
                    void *buffer, int bufferSize);
// The name of pool poolId into buffer (with its terminator).  -1 with errno
// ENOENT for no such pool, ERANGE for a buffer too small, EINVAL.
int vrex_getpoolname(const char *fsPath, unsigned poolId, char *buffer, int bufferSize);

#ifdef __cplusplus
}
#endif
