// Automounted file systems, virtual mount points, volume paths for image
// backup, the pseudo file systems that are never backed up, and the split of
// a server file spec into file space and path.
#pragma once

struct fileSpec_t;
struct volSpec_t;
struct corrSTable_t;
struct Sess_o;

// Return codes.
constexpr int RC_NO_AUTOMOUNT_DAEMON = 948;
constexpr int RC_AUTOFS_UNREACHABLE = 949;
constexpr int RC_VMP_IS_SYMLINK = 959;
constexpr int RC_VOLUME_NOT_MOUNTED = 124;
constexpr int RC_VOLUME_IN_USE = 3007;
constexpr int RC_FILE_ACCESS_DENIED = 196;

// 1 when path equals one of the non-empty AUTOMOUNT paths, else 0.
int isAutomountedFS(const char *path);
// Makes the automounter mount the file system at path by looking inside it
// (a stat of path + "/." with the NFS time-out).  0 when done, 109 for a null
// or empty path, 948 when no automount daemon runs, 102 when memory is short,
// 949 when the path cannot be reached.
int mountAutoFS(const char *path);
// mountAutoFS for every AUTOMOUNT path, in option order.
void mountAllAutoFS();
// 0 when an automount daemon runs (a process whose command name contains
// "automount"), else 948.
int look4AutomountDemon();

// 1 when path is a symbolic link, its text (at most 1024 bytes) copied into
// target when target is not null; 0 otherwise.
int psIsFSSymLink(const char *path, char *target);

// 0 when path can serve as a virtual mount point (a directory; follow 1
// follows a symbolic link), else a code: 959 for a symbolic link not
// followed, -1 for anything but a directory, the attribute code (104, 106,
// ...) when the path cannot be examined.  With report 1 a failure is shown
// as message 1492-1495 and raises the process return code.
int fsIsVmpValid(const char *path, int follow, int report);

// Splits a server file spec into file-space name (both file-space
// outputs) and the rest of the path: "{name}rest" or "{name}:rest" names the
// file space (the input is cut at the '}'); otherwise the longest leading
// part of path that is a file space of the node on the server.  refresh 1
// fetches the node's file-space list first.  The outputs need room for the
// whole path.  0, or -1 for an unclosed brace.
int psParseServerFS(volSpec_t *spec, Sess_o *session, corrSTable_t *table, char *node, char *path,
                    char *fileSpace, char *fileSpace2, char *rest, int refresh);

// psIsValidLVPath of the file-space name of spec; 102 for a null spec.
int psIsPathValid(fileSpec_t *spec);
// Whether a volume path can be used for image backup, from /etc/fstab and
// /etc/mtab: for a device (a name under "/dev/") 0 when it is neither listed
// nor mounted, 3007 when it is; for a directory 0 when it is a listed or
// mounted mount point, 124 otherwise; 131 when a table cannot be read.
int psIsValidLVPath(const char *name, fileSpec_t *ignored);
// 196 for "/proc", "/dev/pts" and every name below them; else 0.
int psGetFileAccess(fileSpec_t *spec, const char *name);
