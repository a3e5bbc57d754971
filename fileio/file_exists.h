// Whether a file is there for reading.
#pragma once

// 1 when the file exists and this process may read it, else 0 with the
// errno of the check in *err (when err is not null; 0 on success).
int fioFileExists(const char *path, int *err);
