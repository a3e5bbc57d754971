// DMAPI handles: the holder, its creation from paths, file descriptors and
// parts, the questions about a handle, its two text forms and its release.
// The facade class every DMAPI call goes through is in xdsmapi.h, which
// this header includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "emulation/dmapi/dmapi.h"

// A handle: its bytes and their number.  Copied by value into the facade's
// operations; the bytes are not copied with it.
struct xdsm_handle_t {
    void *hanp;
    size_t hlen;
};

// Handles of at most this many bytes have text forms.
constexpr size_t XDSM_HANDLE_TEXT_BYTES = 32;
// Size of the grouped text form with its terminator.
constexpr size_t XDSM_HANDLE_HEX_SIZE = 69;

// Holder basics.
void handleInit(xdsm_handle_t *handle);
int handleIsNull(const xdsm_handle_t *handle);
void handleSet(xdsm_handle_t *handle, void *hanp, size_t hlen);
void *handleGetHanp(const xdsm_handle_t *handle);
size_t handleGetHlen(const xdsm_handle_t *handle);
// Copies the bytes into buffer (room for hlen bytes); hlen, or 0 without a
// copy for a null buffer or an empty holder.
size_t handleCopy(const xdsm_handle_t *handle, void *buffer);
// A fresh heap copy of length bytes of buffer (the bytes, not text).
int handleSetWithString(xdsm_handle_t *handle, const void *buffer, size_t length);
void handleFree(xdsm_handle_t *handle);

// Creating handles: 1, or 0 with errno and the holder empty.
int handleSetWithPath(xdsm_handle_t *handle, const char *path);
int handleSetFsWithPath(xdsm_handle_t *handle, const char *path);
int handleSetFsHandle(xdsm_handle_t *handle, xdsm_handle_t fileHandle);
// The file-system handle of the file whose handle fileHandle was just made
// from path: derived from it in a root process, else asked by path.
int handleSetFsOfPathHandle(xdsm_handle_t *handle, xdsm_handle_t fileHandle, const char *path);
int handleSetFsWithFsid(xdsm_handle_t *handle, dm_fsid_t *fsid);
int handleSetWithFd(xdsm_handle_t *handle, int fd);
int makeHandle(dm_fsid_t *fsid, dm_ino_t *ino, dm_igen_t *igen, xdsm_handle_t *handle);

// Questions about handles.
int handleIsValid(const xdsm_handle_t *handle);
int handleCompare(const xdsm_handle_t *handle, xdsm_handle_t other);
dm_fsid_t handleGetFsID(const xdsm_handle_t *handle);
int handleGetIgen(const xdsm_handle_t *handle, dm_igen_t *igen);
int handleGetIno(const xdsm_handle_t *handle, dm_ino_t *ino);
// The path of target below the directory: a new buffer (delete[]) with its
// length, or null with errno.
char *handleToPath(const xdsm_handle_t *dirHandle, const xdsm_handle_t *targetHandle,
                   uint32_t &length);

// Rebuilds the handle from its file-system id, inode and generation; with
// freeOld the old bytes are released first.
void handleNormalize(xdsm_handle_t *handle, int freeOld);

// Text forms.  The grouped form ("0001020304050607-08090A0B0C0D0E0F") lives
// in a buffer of the calling thread that its next call overwrites.
const char *handleHexString(const xdsm_handle_t *handle);
// The plain form (two digits per byte) into buffer; the empty text when the
// handle has more than 32 bytes or the buffer is 68 bytes or less.
void handleToHexString(const xdsm_handle_t &handle, char *buffer, size_t size);
// The bytes the plain form encodes into buffer (at least 32 bytes); at a
// character that is no hexadecimal digit the conversion stops.
void hexStringToBuff(const char *text, void *buffer, size_t size);
void traceHandle(const xdsm_handle_t *handle, const char *label);
void handlePrint(const xdsm_handle_t *handle, const char *label, FILE *stream);

#include "hsm/dmapi/xdsmapi.h"
