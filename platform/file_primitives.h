// File primitives and the mapping of system errors to return codes.
#pragma once

// Maps an errno value to the system's return code; operation names the failed
// call in traces ("read", "write", "unlink", ...).
int psTransErrno(int err, const char *operation);
// psTransErrno followed by the remapping of unknown errors.
int TransErrno(int err, const char *operation);

// When name holds no "/", writes the current directory, "/" and name (without
// its leading white space) to out; nothing is written otherwise. out needs
// room for PATH_MAX bytes plus the name. Returns 0.
int psBuildCurrentPath(char *out, const char *name);

// 0 when path is a symbolic link (its target copied to target when given,
// up to 1024 bytes); 104 when it is none or cannot be read; else a mapped error.
int psIsFileSymLink(const char *path, char *target);

// Removes a symbolic link: 0 or a mapped error.
int psDeleteSymLink(const char *path);
