// Creating directories and missing directory paths (restores, the
// password directory).
#pragma once

struct fileSpec_t;
struct Attrib;

// Failing-path buffers of fioMkDirPath hold this much.
constexpr unsigned FIO_FAILING_PATH_SIZE = 1025;

// mkdir with mode 0777 (the umask applies): 0, 108 when something exists
// under the name, else the translated error.  secure has no effect here.
int fioMakeDirectory(const char *path, int secure);
// Creates the directory path, missing parents first: 0 when the directory
// exists or was made; -1 for a null or empty path or when no parent can be
// split off; otherwise the failing creation's code.
int fioBuildPath(const char *path);
// Creates the missing directories of the file specification's full path (file
// space and high-level name) below the file-space prefix, which is never
// created.  0, or the code of the failure with the path concerned copied
// to failingPath (FIO_FAILING_PATH_SIZE bytes; may be null): 128 path too
// long, 119 a component too long, 126 an existing object on the way is no
// directory, 167 access denied while creating, 109 a name with a ".."
// component or an empty one (it would leave the file space).
int fioMkDirPath(fileSpec_t *spec, char *failingPath);
// When the object exists, the result of its attribute read; otherwise the
// path of its directory (for a directory, the object itself) is made.
int fioMkRestorePath(fileSpec_t *spec, Attrib *attrib);
