// Small functions of the space-management library: a hexadecimal dump of a
// buffer, sorted lists of names in a memory pool, tests for a number, a
// path below another and the superuser, the client core's start-up for
// space-management programs, and the file-table removal (nothing to do).
#pragma once

// Characters of one dump line (with its newline), and the buffer a dump of
// one line needs (with the terminator).
constexpr unsigned DUMPHEX_LINE = 78;
constexpr unsigned DUMPHEX_FIRST = 79;

// Dumps length bytes of data into out (outSize bytes), 16 bytes a line:
// "%07x: %-50s  %-16s\n" (offset, hex digits with "- " before the 9th byte,
// printable characters or ".").  1 when every byte is in the dump; 0 for a
// null pointer, for outSize below 79 (with length not 0), or when the next
// line would not fit.  length 0 gives 1 and an empty text.
int DumpHex(const char *data, char *out, unsigned length, unsigned outSize);

// A name in a memory pool: the link, then the text.
struct S_simpleLL {
    S_simpleLL *next;
    char name[1];
};
// A name with a data text: the data block has the layout of S_simpleLL.
struct S_simpleLLWData {
    S_simpleLLWData *next;
    S_simpleLL *data;
    char name[1];
};

// Inserts a copy of name before the first node whose name is not smaller
// (byte-wise).  0, or 102 when the pool has no memory.
int smInsertSortedLL(int pool, S_simpleLL **head, const char *name);
int smInsertSortedLLWData(int pool, S_simpleLLWData **head, const char *name, const char *data);

// 1 for an optional sign followed only by decimal digits (empty and a sign
// alone count), else 0.
int isnum(const char *text);
// 1 when prefix is empty, or path starts with prefix and the prefix ends
// with "/" or the path ends there or goes on with "/".
int issubpath(const char *path, const char *prefix);
// 1 when the real user id is 0.
int isRootUser();
// The client core's start-up: 0, or 102.
int hsmInitBaCore();
// Nothing to do on this platform: 0.
int OSFSTabRemoveFSM(const char *fsName);
