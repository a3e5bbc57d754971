// Whether a file is there.
#pragma once

// 1 with *code 0 when the file exists and this process may read it; 1 with
// *code 106 when it exists but reading is denied; 0 with *code 104 otherwise
// (also for a null or empty path).  code may be null.
int fioFileExists(const char *path, int *code);
