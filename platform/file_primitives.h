// File primitives: the mapping of system errors to return codes, open, read,
// write and close by descriptor, removing files, directories and links,
// reading a link, record locks, temporary names, and the fixed answers of the
// file functions that only other platforms implement.
#pragma once

#include <fcntl.h>

#include "foundation/linked_list.h"

// ---------------------------------------------------------------------------
// Errno mapping

// Maps an errno value to the system's return code; operation names the failed
// call in traces ("read", "write", "unlink", ...).  For "read" and "write"
// ENOENT and EBADF give 104, ESPIPE 815 and ECONNABORTED 816; numbers outside
// 0..170 and unlisted numbers give 131.
int psTransErrno(int err, const char *operation);
// psTransErrno followed by the remapping of unknown errors: with the test flag
// CONTINUEWITHUNKNOWNRC 131 and 114 become 106; without it EOVERFLOW becomes
// 434.  Every caller of the file layer maps through this one.
int TransErrno(int err, const char *operation);

// ---------------------------------------------------------------------------
// Descriptors

// Opens path with flags | moreFlags (large-file open) and mode; the
// descriptor or -1.  The share, attribute and rc arguments are not used.
int psFileOpen(const char *path, unsigned flags, unsigned share, unsigned moreFlags,
               unsigned attributes, unsigned mode, int *rc);
// Sets *rc to 0 and reads up to size bytes: the byte count, 0 at end of file.
// On an error 0 with *rc = TransErrno(errno, "read").
unsigned psFileRead(int fd, void *buffer, unsigned size, int *rc);
// Sets *rc to 0 and writes: the byte count when something was written; else 0
// with *rc = TransErrno(errno of this write, "write") (0 when the write of
// nothing did not fail).
unsigned psFileWrite(int fd, const void *buffer, unsigned length, int *rc);
// Closes the descriptor: close's result.
int psFileClose(int fd);

// Record locks: fcntl(fd, command, lock).
int psFileLock(int fd, int command, struct flock *lock);
// Would the described lock conflict with one another process holds?  0 when
// it would not, the holder's process id when it would, -1 on error.  The
// record itself is left as given.
int psFileLockTest(int fd, const struct flock *lock);

// ---------------------------------------------------------------------------
// Paths (psFileCreateDir is in platform/file_dirs.h)

// Unlinks path: 0 or TransErrno(errno, "unlink").  The size is not written.
int psFileRemove(const char *path, unsigned long long *size);
// Removes a symbolic link: 0 or TransErrno(errno, "unlink").
int psDeleteSymLink(const char *path);
// 0 when path is a symbolic link, its target (up to 1024 bytes, terminated)
// copied to target when given; 104 when it is none, is missing or cannot be
// read for access; else TransErrno(errno, "readlink").
int psIsFileSymLink(const char *path, char *target);
// Removes an empty directory: 0 for a null or empty path, else rmdir's result
// (0 or -1, not mapped).
int psFileRemoveDir(const char *path);
// Removes a directory tree without following symbolic links: 0 for a null,
// empty or missing path; else the first failure (a mapped unlink error, or -1
// when a directory cannot be removed).
int psFileRemoveDirEx(const char *path);
// 1 when path exists, 0 otherwise or for a null or empty path.
int psFileExists(const char *path);
// When name holds no "/", writes the current directory, "/" and name (without
// its leading white space) to out; nothing is written otherwise. out needs
// room for PATH_MAX bytes plus the name. Returns 0.
int psBuildCurrentPath(char *out, const char *name);
// Copies path to out (length bytes of room; 0 for no stated size) and sets
// both flags to 0.  109 when path or out is null, 119 when the path does not
// fit, else 0.
int psGetNonUncName(const char *path, char *out, unsigned length, int *flag1, int *flag2);

// Temporary names.  Each creates a new empty file of mode 0600 under the
// system's temporary directory with a unique name (at most L_tmpnam bytes with
// the terminator), so the name cannot be taken by anyone else, and writes the
// name to its last argument.  -1 when that pointer is null or no file could
// be made (the name is then empty), else 0.  The caller removes the file.
int psFileTempName(char *name);
int psFileTempNameEx(const char *directory, const char *prefix, char *name);
int psGetAccessibleTempName(const char *path, const char *prefix, int flag, char *name);

// List search comparison of two C strings: dsEqual when equal, else dsLess.
dsCompare_t sourceCmp(void *a, void *b);

// Renames from to to, replacing a file that has that name: 0, 109 for a
// missing name, else TransErrno(errno, "rename").
int psFileRename(const char *from, const char *to);
// Lists the entries of directory whose names match pattern (shell wildcards
// * ? [...]; a missing or empty pattern is "*") into a new list *list of
// full paths (directory + "/" + name; vudMalloc text, freed with the list),
// in name order, each subdirectory's entries right after it when recursive
// is set.  mode: 1 lists what is not a directory, 2 directories, 3 both, 0
// every entry.  Recursion never follows a symbolic link and passes over a
// subdirectory that cannot be opened.  0 (the list may be empty), 109 for a
// missing directory or list pointer, 102 when memory is short, else
// TransErrno of the failed open of directory (*list stays null).
int psFileEnumEntries(const char *directory, const char *pattern, int recursive,
                      LinkedList_t **list, int mode);

// ---------------------------------------------------------------------------
// File functions that this platform does not implement, with their fixed
// results.

int psFileSeek(int fd, long offset, int origin);                                   // 0
int psFileSeek64(int fd, long long offset, int origin, unsigned long long *where); // 0
int psFileGetTime(int fd, void *creation, void *access, void *modification);       // 0
int psFileSetTime(int fd, void *creation, void *access, void *modification);       // 0
int psFileGetFileSize(const char *path, unsigned long long *size); // 0, size not set
int psIsHardLink(const char *path);                                // 0
unsigned psGetAllocationGranularity();                             // 0
int psDcMakeCachePath(const char *path);                           // 0
int psDcMakeDirList(const char *path);                             // 0
int psDeltaCompressSupported();                                    // 0

int psFileRemoveEx(const char *directory, const char *pattern);    // 906
int psFileRenameEx(const char *from, const char *to, int replace); // 906
int psFileCaseDirectory(const char *path, char *out); // 906

int psDcGetVerificationPath(char *path);                  // 4500
int psDcGetDefaultCachePath(char *buffer, unsigned size); // 4500
// 4321 with both out values 0.
int psFileGetDirSize(const char *path, unsigned long long *bytes, unsigned long long *files);

int psCreateFileMap(int fd, unsigned long long size);                             // -1
void *psFileMap(int fd, unsigned long long size);                                 // null
void *psFileMapEx(int fd, unsigned long long offset, unsigned long long size);    // null
void *psFileMapView(int map, unsigned long long offset, unsigned long long size); // null
void psFileUnmap(void *address, unsigned long long size);                         // nothing
