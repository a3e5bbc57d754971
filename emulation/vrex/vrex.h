// The cluster file system's library as this system calls it: reading and
// writing the attribute buffer of a file (its ACLs and further extended
// attributes as one opaque block).  Built as the shared library libvrex.so,
// which the client opens at run time.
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
// (bufferSize bytes) and stores its length in *attrSizeP.  flags must be 0.
// A file without an attribute buffer: errno EINVAL.  A buffer too small (as
// bufferSize 0 with a null buffer, the way to ask for the size): *attrSizeP
// gets the size needed, errno ENOSPC.
int vrex_fgetattrs(int fileDesc, int flags, void *bufferP, int bufferSize, int *attrSizeP);

// Replaces the attribute buffer of the open file fileDesc (named pathName,
// which may be null) by the one at bufferP, whose length is in its header; a
// null bufferP removes the file's attribute buffer.  flags: 0,
// VREX_PUTATTRS_COMMIT_IMMUTABILITY or VREX_PUTATTRS_DEFER_IMMUTABILITY.  A
// malformed buffer or unknown flags: errno EINVAL; a file system that cannot
// keep the buffer: errno EOPNOTSUPP.
int vrex_fputattrswithpathname(int fileDesc, int flags, void *bufferP, const char *pathName);

#ifdef __cplusplus
}
#endif
