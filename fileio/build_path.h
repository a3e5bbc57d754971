// Creating a directory path.
#pragma once

// Creates the directory path, missing parents first (mode 0755 before the
// umask).  0 when the directory exists or was created; -1 for a null or
// empty path or when no parent can be split off; otherwise the errno of the
// failing mkdir.
int fioBuildPath(const char *path);
