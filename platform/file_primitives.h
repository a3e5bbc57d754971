// File primitives of the platform layer: errno mapping to return codes,
// symbolic-link checks and directory creation.
#pragma once

// Maps a system errno to the system's return code; operation names the failed
// call ("read", "write", "unlink", "readlink", ...).
int TransErrno(int err, const char *operation);

// Reads the target of a symbolic link (up to 1024 bytes) into target when one
// is given: 0 for a link, 104 when the path is no link (or is missing or not
// readable), otherwise the mapped errno.
int psIsFileSymLink(const char *path, char *target);

// Removes a symbolic link: 0 or the mapped errno.
int psDeleteSymLink(const char *path);

// Creates one directory with mode 0777 less the umask: 0 or the mapped errno.
int psFileCreateDir(const char *path, void *unused);
