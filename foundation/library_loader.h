// Loading shared libraries at run time: plug-ins with their query entry, and
// the entry points of a loaded library.
//
// A process that runs as root or with set-user-id or set-group-id loads a
// library given by path only when the file and the directory that holds it
// are owned by root and writable by nobody else, and every directory above
// them is owned by root and either writable by nobody else or sticky; the
// path must be absolute.  Any other process loads what it is given.
#pragma once

// Non-zero when this process runs as root or set-user-id or set-group-id.
int psRunsPrivileged();

// dlopen with the given mode, after the ownership checks above when the
// process is privileged and path holds a "/".  A bare library name is left to
// the system's library search, which ignores the environment for set-id
// programs.  Null on failure, with the reason traced under FS.
void *psLibraryLoad(const char *path, int mode);

// Loads the library at path with immediate binding and global visibility and
// stores the handle (null on failure).  True when it exports "piQueryApp".
// The library stays loaded either way.
bool psPluginIsValid(const char *path, int **handle);
// The address of the symbol name, or null (traced under FS).
void *psGetProcAddress(int *handle, const char *name);
// Unloads the library: 0 on success, -1 on failure.
int psPluginUnload(int *handle);
