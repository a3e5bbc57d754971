// Destination names and symbolic links of a restore: the name each object
// is written to (worked out from the request, its destination and its
// preserve-path mode while the list is built), the file specification the
// writing code gets for an entry, the restore of a symbolic link, and the
// descriptor walk the writers use to reach a destination below a trusted
// directory without following links planted on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct Attrib;
struct RestEntry_t;
struct RestoreSpec_t;
struct RestorePrivObject_t;
struct fileSpec_t;

// The longest destination high-level name.
constexpr uint32_t REST_DEST_HL_MAX = 1024;
// A name that would be longer.
constexpr int REST_RC_NAME_TOO_LONG = 128;
// A server name that would leave its destination (".", "..", an empty
// component, a zero byte).
constexpr int REST_RC_BAD_NAME = 109;

// Whether a name from the server may become part of a local destination:
// 0, or REST_RC_BAD_NAME when a component (between '/' delimiters) is "." or
// "..", when two delimiters follow each other, or when the length bytes hold
// a zero byte.  An empty name is allowed; one leading delimiter is expected.
int rlCheckServerName(const char *name, size_t length);
inline int rlCheckServerName(const char *name) {
    return name == nullptr ? 0 : rlCheckServerName(name, __builtin_strlen(name));
}

// The object's destination into out.  destBuf (REST_DEST_HL_MAX + 1 bytes,
// or null) holds the destination's high-level name of destLen bytes and is
// appended to as the preserve-path mode says; srcBaseEnd points into hl at
// the delimiter where the request's base directory begins (null: the start
// of hl).  0; 128 when the name would be too long (the object is skipped);
// 109 when a server name would leave the destination; 102 no memory.
int MakePreservePath(RestoreSpec_t *spec, const char *hl, const char *ll, fileSpec_t *src,
                     fileSpec_t *dest, fileSpec_t *out, const char *srcBaseEnd, char *destBuf,
                     uint32_t destLen, int isFile, const Attrib *attrib, int nonUnc);

// A new file specification of the entry's destination with what the file
// layer needs; the caller deletes it.  Null without memory.
fileSpec_t *getDestFileSpec(RestoreSpec_t *spec, RestEntry_t *entry);
// A new file specification of destFs, destHl (or hl) and destLl (or ll).
fileSpec_t *GetDestName(const RestEntry_t *entry);

// Restores one symbolic link from the server; 0 or a return code.
int RestoreSymLink(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t *entry,
                   fileSpec_t *dest);
// Creates the link under the creation mask ~(mode & 0777), puts the mask
// back and keeps the link call's error number; the link call's result.
int rpCreateSymlink(const char *linkText, const char *path, uint32_t mode, int genValue);
// The same in the directory dirFd.
int rpCreateSymlinkAt(const char *linkText, int dirFd, const char *leaf, uint32_t mode,
                      int genValue);
// The return code of a failed link call's error number.
int rlMapLinkErrno(int err);

// The descriptor walk.  root is a directory the caller trusts (the part of
// the destination that existed, or "/"); relPath, below it, comes from
// names the server gave and is checked with rlCheckServerName.  Each
// component is opened with openat(O_NOFOLLOW | O_DIRECTORY), so a symbolic
// link or a non-directory on the way stops the walk; with create, missing
// directories are made with dirMode (under the creation mask).  On success
// *parentFd is an open descriptor of the last component's directory (the
// caller closes it) and *leaf the last component (empty when relPath names
// root itself).  Codes: 0; 109 bad name; 105 a component is missing; 118 a
// component is a symbolic link; 126 a component is no directory; otherwise
// the mapped error number.
int rlWalkToParent(const char *root, const char *relPath, int create, mode_t dirMode,
                   int *parentFd, std::string *leaf);
// Walks to the parent and opens the last component with
// openat(flags | O_NOFOLLOW, mode); *fd is the open descriptor.
int rlOpenBelow(const char *root, const char *relPath, int flags, mode_t mode, int create,
                int *fd);
// Splits a full path at a trusted prefix of prefixLen bytes (cut back to a
// delimiter; 0 or beyond the path: "/") into root and the path below it.
void rlSplitAtPrefix(const char *fullPath, uint32_t prefixLen, std::string *root,
                     std::string *relPath);
