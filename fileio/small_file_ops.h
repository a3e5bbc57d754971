// Small file operations of the file layer: virtual mount points, the host
// name as a start key, special file systems, object-name comparison and a
// thin stdio wrapper.
#pragma once

#include <cstdint>
#include <cstdio>

struct fileSpec_t;
struct Attrib;

// 1 when path equals one of the VIRTUALMOUNTPOINT paths, else 0.
int IsVirtual(const char *path);
// The host name into buffer (FIO_START_KEY_SIZE bytes, always terminated);
// gethostname's result.
constexpr unsigned FIO_START_KEY_SIZE = 65;
int fioStartKey(char *buffer);
// 196 for an object under /proc or /dev/pts, else 0 (also when no full
// name can be made).
int fioCheckIsSpecialFS(fileSpec_t *spec);
// 1 when name2 is null, -1 when only name1 is; otherwise name2 compared with
// name1, byte-wise when caseFlag is 1, else ignoring case.
int fioCmpObjectName(fileSpec_t *spec, const char *name1, const char *name2,
                     const Attrib *attrib1, const Attrib *attrib2, int unused, int caseFlag);

// One stdio stream (large-file capable).
struct fioStruct {
    FILE *stream;
};
int fioFopen(const char *path, const char *mode, fioStruct *f); // 0, or -1
int fioFclose(fioStruct *f);
int fioFflush(fioStruct *f);
int fioFputs(fioStruct *f, const char *text);
char *fioFgets(fioStruct *f, int size, char *buffer); // the buffer, or null
int fioFseek(fioStruct *f, int64_t offset, int whence);
// 1 when the whole length went through as one item, else 0.
int fioFread(fioStruct *f, void *buffer, size_t length);
int fioFwrite(fioStruct *f, const void *data, size_t length);
