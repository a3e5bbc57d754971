// Opening a text file and reading its next meaningful line.
#pragma once

#include <cstdio>

// Opens the file; on success sets *rc to 0 and returns the stream, else
// returns null and leaves *rc alone.  The last argument is not used.
FILE *utFileOpen(const char *path, const char *mode, int *rc, int *unused);

// The next line that is neither blank nor a comment (its first non-blank
// character "*"), in buf without one trailing newline or carriage return;
// null at the end of the file.  *lineNumber grows by one for every line read,
// skipped ones included.  A line longer than size - 1 bytes comes in pieces,
// each counted as a line.  The last two arguments are not used.
char *utGetNextLine(char *buf, unsigned size, FILE *f, int *lineNumber, int, int);
