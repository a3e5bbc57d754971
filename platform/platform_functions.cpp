/*
 * Answers platform questions with constants and implements a few small services over the C library
 * and the kernel. The fixed answers steer callers such as IsPluginAvailable, while the
 * special-file calls report success without any input or output. The wide-text functions come as
 * overloads that differ in which bound they obey, and they share two local helpers for copying and
 * for multibyte output. No state is kept between calls; results go to buffers the caller supplies,
 * except for the few functions that return allocated memory.
 */
#include "platform/platform_functions.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int psSupportsLanFree() {
    return 1;
}
int psSupportsSnapshot() {
    return 1;
}
int psSupportsImage() {
    return 1;
}
// Because of this 0, IsPluginAvailable denies PI_TYPE_NAS even when such a plug-in is in the
// table.
int psSupportsNas() {
    return 0;
}
int psIsDRSupported() {
    return 0;
}
int psImageRebootMachine() {
    return 0;
}
int psIsFileSystemEfsEnabled(fileSpec_t *) {
    return 0;
}
int psEfsEncryptionApplies(int, fileSpec_t *, Attrib *, int) {
    return 0;
}
int psCheck4EfsEquivalence(int, Attrib *, Attrib *) {
    return 0;
}
int psOpen4rawEfs(char *, int, unsigned) {
    return 0;
}
int psModAttrToSend(fileSpec_t *, Attrib *) {
    return 0;
}
int setExtendedAttributes(char *, int, int, unsigned short, unsigned short) {
    return 0;
}
int psSetSystemObjectSpec(fileSpec_t *, void *) {
    return 0;
}
int psSetVolStatusBits(fileSpec_t *) {
    return 0;
}
int psIsNSSVolume(fileSpec_t *) {
    return 0;
}
int psIsSpecialFile(fileSpec_t *, short, psSpecialFileFlags_t *) {
    return 0;
}
void psConstructDRFSName(char *) {}
int psCuUtConvertFromHFS(char *, unsigned char) {
    return 0;
}
int psCuUtConvertFromHFS(wchar_t *, unsigned char) {
    return 0;
}
int psCuUtConvertToHFS(char *, unsigned char) {
    return 0;
}
int psCuUtConvertToHFS(wchar_t *, unsigned char) {
    return 0;
}
int psSetCodePage(int) {
    return 0;
}
void psOEMToAnsi(char *) {}
// Hands back the same pointer, not a copy, so the result must not be freed in addition to the
// argument.
char *psConvertOemString(char *text) {
    return text;
}
int psDoesWcsMapToMbs(const wchar_t *) {
    return 1;
}

char *psParseBrackets(const char *path, char *out) {
    // memmove allows path and out to overlap, and the + 1 carries the terminator along. out must
    // have room for the whole path.
    if (path && out && path != out)
        memmove(out, path, strlen(path) + 1);
    return out;
}

void *psGetClusterHandle(int *rc) {
    if (rc)
        *rc = PS_RC_NO_CLUSTER_SERVICES;
    return nullptr;
}

int psGetClusterName(void *, char *, int *length) {
    if (length)
        *length = 0;
    return PS_RC_NO_CLUSTER_SERVICES;
}

void psSignalInit() {}

int psReadDir(DIR *dir, struct dirent *entry, struct dirent **result) {
    if (!dir || !entry || !result) {
        TRACE(TR_DIROPS, "psReadDir: dirp(%p), result(%p). Invalid parameters!\n",
              static_cast<void *>(dir), static_cast<void *>(result));
        return 109;
    }
    // readdir is reentrant per directory stream on this platform and reads
    // large-file entries; the entry is copied out so that it stays the
    // caller's.
    errno = 0;
    struct dirent *d = readdir(dir);
    if (!d) {
        // readdir returns null both at the end and on failure; only errno, cleared before the
        // call, tells them apart. It is saved first because tracing may change it.
        int err = errno;
        *result = nullptr;
        if (err != 0) {
            TRACE(TR_DIROPS, "psReadDir: readdir_r() failed due to errno(%d), reason(%s)\n", err,
                  strerror(err));
            // Puts back the value that the trace call may have overwritten, for callers that look
            // at errno.
            errno = err;
        }
        return err;
    }
    size_t nameLen = strnlen(d->d_name, sizeof entry->d_name - 1);
    // Copies the fixed fields only. A directory record can be shorter than the full structure, so
    // copying sizeof entry could read past its end.
    memcpy(entry, d, offsetof(struct dirent, d_name));
    memcpy(entry->d_name, d->d_name, nameLen);
    entry->d_name[nameLen] = '\0';
    *result = entry;
    return 0;
}

char *psGetRealVolume(fileSpec_t *spec) {
    // A missing volume name yields an allocated empty string rather than null. The spec itself
    // must not be null.
    return mpStrDup(spec->memPool, spec->actualVolName ? spec->actualVolName : "");
}

void *psSpecialOpen(FileHandle *, short, fileSpec_t *) {
    // A small block that serves as a non-null token. It is not stored in the handle here, yet
    // psSpecialClose frees whatever the handle's specialData holds.
    return VUD_MALLOC(4);
}

int psSpecialClose(FileHandle *handle) {
    if (handle && handle->specialData) {
        VUD_FREE(handle->specialData);
        // Clearing the pointer turns a second close of the same handle into a no-op.
        handle->specialData = nullptr;
    }
    return 0;
}

int psSpecialRead(FileHandle *, void *, unsigned length, unsigned *done) {
    // Reports the full length as done while the buffer stays untouched.
    if (done)
        *done = length;
    return 0;
}

int psSpecialWrite(FileHandle *, void *, unsigned length, unsigned *done) {
    if (done)
        *done = length;
    return 0;
}

namespace {

// Copies at most max wide characters, stopping at in's terminator, and
// terminates out after them; returns the number copied.
unsigned copyWide(const wchar_t *in, unsigned max, wchar_t *out) {
    // out needs room for max + 1 characters. With max 3, "abcd" becomes "abc" and the terminator
    // goes to out[3].
    unsigned n = 0;
    while (n < max && in[n] != L'\0') {
        out[n] = in[n];
        ++n;
    }
    out[n] = L'\0';
    return n;
}

void wideToLocal(const wchar_t *in, char *out, unsigned size) {
    if (size == 0)
        return;
    // Converting into size - 1 bytes keeps room for the terminator and never
    // splits a multibyte character.
    size_t n = wcstombs(out, in, size - 1);
    // wcstombs returns -1 for a character the locale cannot express; the text is then emptied
    // instead of leaving a partial conversion.
    out[n == static_cast<size_t>(-1) ? 0 : n] = '\0';
}

} // namespace

int psUcsToLocal(const wchar_t *in, wchar_t *out, unsigned size) {
    if (size > 0)
        copyWide(in, size - 1, out);
    return 0;
}

int psUcsToLocal(const wchar_t *in, unsigned length, wchar_t *out, unsigned) {
    // length alone bounds the copy, so out must hold length + 1 characters.
    copyWide(in, length, out);
    return 0;
}

int psUcsToLocal(const wchar_t *in, char *out, unsigned size) {
    // The unnamed length is not used: conversion runs up to the terminator of in, which must be
    // present.
    wideToLocal(in, out, size);
    return 0;
}

int psUcsToLocal(const wchar_t *in, unsigned, char *out, unsigned size) {
    wideToLocal(in, out, size);
    return 0;
}

int psLocalToUcs(const wchar_t *in, unsigned length, wchar_t *out, unsigned, unsigned *bytes) {
    unsigned n = copyWide(in, length, out);
    // The terminator is not counted: five characters give 20 bytes.
    if (bytes)
        *bytes = n * static_cast<unsigned>(sizeof(wchar_t));
    return 0;
}

int psLocalToUcs(const char *in, unsigned, wchar_t *out, unsigned size, unsigned *bytes) {
    size_t n = 0;
    if (size > 0) {
        // Longer input is cut at size - 1 characters without an error. mbstowcs writes no
        // terminator in that case, hence the explicit one below.
        n = mbstowcs(out, in, size - 1);
        if (n == static_cast<size_t>(-1)) {
            out[0] = L'\0';
            if (bytes)
                *bytes = 0;
            return -1;
        }
        out[n] = L'\0';
    }
    if (bytes)
        *bytes = static_cast<unsigned>(n * sizeof(wchar_t));
    return 0;
}

void psWipe(void *buffer, size_t length) {
    if (buffer != nullptr)
        explicit_bzero(buffer, length);
}

bool psKernelRandom(void *buffer, size_t length) {
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
        // filled. A length of 0 succeeds without a call.
        ssize_t got = getrandom(bytes + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}
