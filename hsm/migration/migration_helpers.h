// Helpers of the migration engine that the common layer uses: the default
// stub size of a file system, the word reader of its list files, and the
// buffer size of a hexadecimal dump.
#pragma once

// The stub size a file system gets by default: 0 on this platform.  Sets
// *size to 0 and returns 0.
int getStubSizeDefault(const char *fsName, unsigned *size);

// The next word of the text at *cursor (words are separated by blanks or
// tabs), zero-terminated in place: 1 with *word at it and the cursor past
// it; 0 at the end of the text or at "#".
int getString(char **cursor, char **word);

// Buffer size of a hexadecimal dump of n bytes: 79, and 78 for every further
// 16-byte line (79 for n 0).
unsigned CalcDumpHexSize(unsigned n);
