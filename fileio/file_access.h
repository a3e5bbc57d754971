// File-level access behind a block-stream handle: the open-file record
// (HlOpen, HlClose), the file-data row of the block stream (FileOpen,
// FileRead, FileWrite, FileClose) and the small file operations of the
// restore engine.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct Attrib;
struct FileHandle;
struct dmiRecallContext_t;

// Opens the object for the block-stream mode.  The out size is the
// attributes' size when reading.  recordedSize, when given, is the size of
// the existing file that the write-access check found; the modes that write
// over an existing file decide from it whether to truncate.  0 or a return
// code; no handle is left behind on failure.
int HlOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, const dmiRecallContext_t *context,
           uint64_t *size, FileHandle **handle, const uint64_t *recordedSize = nullptr);
// 0, 110 for a bad handle, or the translation of a failed close.
int HlClose(FileHandle *handle);

// The handlers of the file-data row.
int FileOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
             FileHandle *file);
int FileRead(void *handle, void *buffer, unsigned length, unsigned *moved);
int FileWrite(void *handle, void *data, unsigned length, unsigned *moved);
int FileClose(void *handle);

// 1 when MAKESPARSEFILE is on and the length bytes from offset are all zero.
int IsItSparse(const unsigned char *data, unsigned offset, unsigned length);

// Access kinds of fioCheckFileAccess.
constexpr int FIO_ACCESS_EXISTS = 0;
constexpr int FIO_ACCESS_WRITE = 2;
constexpr int FIO_ACCESS_READ = 4;
// 0, 104 not found, 106 access denied, 907 a read-only file for root.  For
// write access the size of the existing file goes to *recordedSize (when
// given).
int fioCheckFileAccess(fileSpec_t *spec, int access, uint64_t *recordedSize = nullptr);
int fioDelete(fileSpec_t *spec);
int fioDirDelete(fileSpec_t *spec);
// Deletes the object of spec when both are given and it is a symbolic link,
// so that a restore makes a file instead of writing through the link; 0.
int fioDeleteIfNeeded(fileSpec_t *spec, fileSpec_t *other);
int fioIsSymlinkToNowhere(fileSpec_t *spec);
int fioUnxIsSymlinkToNowhere(const char *path);
int fioGetFileAttr(fileSpec_t *spec, Attrib *attrib);
int fioTapeDevExists(const char *path, int *code);

// Whether the close of a written object had to leave owner, mode or times
// unset (RC_ATTRIBS_NOT_SET), else 0.
int fioFileHandleWarning(const FileHandle *handle);
