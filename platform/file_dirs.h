// Directory creation of the file primitives.
#pragma once

// Creates one directory with mode 0777 less the umask: 0 or the mapped errno
// (errno is left as mkdir set it).  The second argument is not used.
int psFileCreateDir(const char *path, void *unused);
// The same with the given permission bits (less the umask).
int psFileCreateDirMode(const char *path, unsigned mode);
