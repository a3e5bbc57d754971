// DMAPI handles.  The bytes of every non-empty holder are released with
// dm_handle_free in a root process and with the plain heap release in any
// other; the library's own release is the plain heap release, so a root
// process may also release bytes that handleSetWithString copied.
#include "foundation/strings.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/rdm_wrappers.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"

// Fills, checks, compares, takes apart and prints handles, each held as a pointer and a byte
// count. The setters write over a holder without releasing what it had, so a holder in use goes
// through handleFree first; they return 1, or 0 on failure. isRootFacade picks between the library
// and the root daemon's rdm calls for paths, validity and the igen, while other conversions go to
// the library in the calling process. The text functions at the end turn the bytes into hex for
// traces and callers, and hexStringToBuff reads such digits back.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Asks the facade anew at each use, so the facade must be obtainable before a function that
// depends on this is called.
bool isRootFacade() {
    return XDSMAPI::getXDSMAPI()->getRoot() == DM_TRUE;
}


} // namespace

// Clears the holder without releasing its bytes. Used on a holder that still owns bytes, it loses
// them.
void handleInit(xdsm_handle_t *handle) {
    TRACE(TR_SMXDSMDETAIL, "handleInit: handle 0x%p\n", static_cast<void *>(handle));
    if (handle == nullptr)
        return;
    handle->hanp = nullptr;
    handle->hlen = 0;
}

// A zero length counts as null even with a pointer set. DM_GLOBAL_HANP with length 0 is therefore
// null here, and handleIsValid makes its own exception for it.
int handleIsNull(const xdsm_handle_t *handle) {
    return handle == nullptr || handle->hanp == nullptr || handle->hlen == 0;
}

// Stores the pointer itself and copies nothing, so hanp must outlive the holder's use, and a later
// handleFree on the holder releases it.
void handleSet(xdsm_handle_t *handle, void *hanp, size_t hlen) {
    TRACE(TR_SMXDSMDETAIL, "handleSet: handleP: 0x%p hanp: 0x%p hlen: %zu\n",
          static_cast<void *>(handle), hanp, hlen);
    if (handle == nullptr)
        return;
    handle->hanp = hanp;
    handle->hlen = hlen;
}

void *handleGetHanp(const xdsm_handle_t *handle) {
    void *hanp = handle != nullptr ? handle->hanp : nullptr;
    TRACE(TR_SMXDSMDETAIL, "handleGetHanp: handleP: 0x%p hanp: 0x%p\n",
          static_cast<const void *>(handle), hanp);
    return hanp;
}

size_t handleGetHlen(const xdsm_handle_t *handle) {
    size_t hlen = handle != nullptr ? handle->hlen : 0;
    TRACE(TR_SMXDSMDETAIL, "handleGetHlen: handleP: 0x%p length: %zu\n",
          static_cast<const void *>(handle), hlen);
    return hlen;
}

// There is no size argument: buffer must have room for handleGetHlen bytes. A return of 0 means
// that nothing was copied.
size_t handleCopy(const xdsm_handle_t *handle, void *buffer) {
    if (buffer == nullptr || handleIsNull(handle))
        return 0;
    memcpy(buffer, handle->hanp, handle->hlen);
    return handle->hlen;
}

// Makes a private copy of length raw bytes, so the caller may drop buffer afterwards; no end mark
// is added or looked for. Null arguments leave the holder as it was, while a failed allocation
// leaves it empty.
int handleSetWithString(xdsm_handle_t *handle, const void *buffer, size_t length) {
    static const char fn[] = "handleSetWithString";
    XdsmEnterExit guard(fn);
    if (handle == nullptr || buffer == nullptr) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR invalid arguments passed: handleP(%p), bufferP(%p)\n",
              fn, static_cast<void *>(handle), buffer);
        return 0;
    }
    handle->hanp = vudNativeMalloc(static_cast<int>(length));
    handle->hlen = length;
    if (handle->hanp == nullptr) {
        handle->hlen = 0;
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR failed malloc\n", fn);
        return 0;
    }
    memcpy(handle->hanp, buffer, length);
    TRACE(TR_SMXDSMDETAIL, "%s: handleP: 0x%p handleHex: %s length: %zu\n", fn,
          static_cast<void *>(handle), handleHexString(handle), length);
    return 1;
}

// The two marker values DM_INVALID_HANP and DM_GLOBAL_HANP are no heap blocks, so the plain
// release skips them.
void handleFree(xdsm_handle_t *handle) {
    XdsmEnterExit guard("handleFree");
    if (handle == nullptr || handle->hanp == nullptr)
        return;
    if (isRootFacade())
        dm_handle_free(handle->hanp, handle->hlen);
    else if (handle->hanp != DM_INVALID_HANP && handle->hanp != DM_GLOBAL_HANP)
        vudNativeFree(handle->hanp);
    // Emptying the holder makes a second handleFree on it return early. Copies of the holder made
    // elsewhere still point at the released bytes.
    handle->hanp = nullptr;
    handle->hlen = 0;
    TRACE(TR_SMXDSM, "(%s): dm_handle_free, errno: %d\n", "handleFree", errno);
}

namespace {

// The path forms: the library in a root process, the root daemon in any
// other.
int pathToHandle(const char *fn, bool fs, xdsm_handle_t *handle, const char *path) {
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "%s: handleP: 0x%p path: %s\n", fn, static_cast<void *>(handle),
          path != nullptr ? path : "(null)");
    if (handle == nullptr || path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Empties the holder before the call, so that old contents cannot pass for a result.
    handleInit(handle);
    int rc;
    if (isRootFacade()) {
        rc = fs ? dm_path_to_fshandle(const_cast<char *>(path), &handle->hanp, &handle->hlen)
                : dm_path_to_handle(const_cast<char *>(path), &handle->hanp, &handle->hlen);
    } else {
        rc = fs ? rdmPathToFshandle(path, &handle->hanp, &handle->hlen)
                : rdmPathToHandle(path, &handle->hanp, &handle->hlen);
    }
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): %s, rc: %d, errno %d\n", fn,
          fs ? "dm_path_to_fshandle" : "dm_path_to_handle", rc, err);
    if (rc != 0) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR %s failed errno: %d\n", fn,
              fs ? "dm_path_to_fshandle" : "dm_path_to_handle", err);
        // Cleared again in case the failed call wrote one of the two fields; errno is put back
        // afterwards for the caller.
        handleInit(handle);
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}

} // namespace

int handleSetWithPath(xdsm_handle_t *handle, const char *path) {
    return pathToHandle("handleSetWithPath", false, handle, path);
}

int handleSetFsWithPath(xdsm_handle_t *handle, const char *path) {
    return pathToHandle("handleSetFsWithPath", true, handle, path);
}

// Derives the file-system handle from a file's handle and leaves fileHandle with its owner. The
// result is new bytes in handle, to be released by handleFree.
int handleSetFsHandle(xdsm_handle_t *handle, xdsm_handle_t fileHandle) {
    static const char fn[] = "handleSetFsHandle";
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "%s: handleP: 0x%p hanp: 0x%p hlen: %zu\n", fn,
          static_cast<void *>(handle), fileHandle.hanp, fileHandle.hlen);
    if (handle == nullptr) {
        errno = EINVAL;
        return 0;
    }
    void *hanp = nullptr;
    size_t hlen = 0;
    int rc = dm_handle_to_fshandle(fileHandle.hanp, fileHandle.hlen, &hanp, &hlen);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_handle_to_fshandle, rc: %d, errno %d\n", fn, rc, err);
    if (rc != 0) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_handle_to_fshandle failed errno: %d\n", fn, err);
        // After EFAULT the holder keeps its old contents; after other errors it is emptied. A
        // caller must look at the return value and not at the holder.
        if (err != EFAULT)
            handleInit(handle);
        errno = err;
        return 0;
    }
    handle->hanp = hanp;
    handle->hlen = hlen;
    errno = err;
    return 1;
}

// path must name the same file that fileHandle stands for, because either of them may supply the
// result.
int handleSetFsOfPathHandle(xdsm_handle_t *handle, xdsm_handle_t fileHandle, const char *path) {
    // The library's handle of a path carries the file system's id, so its
    // file-system handle is the file's handle with the inode part cleared:
    // the same bytes dm_path_to_fshandle would give for the same path, made
    // without looking the path up again.  The root daemon's handles are
    // asked of it by path, as before.
    if (!isRootFacade() || handleIsNull(&fileHandle))
        return handleSetFsWithPath(handle, path);
    return handleSetFsHandle(handle, fileHandle);
}

// Works from a file-system id and so needs no path. The library makes the handle in root and other
// processes alike.
int handleSetFsWithFsid(xdsm_handle_t *handle, dm_fsid_t *fsid) {
    static const char fn[] = "handleSetFsWithFsid";
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "%s: handleP: 0x%p fsidp: 0x%p\n", fn, static_cast<void *>(handle),
          static_cast<void *>(fsid));
    if (handle == nullptr || fsid == nullptr) {
        errno = EINVAL;
        return 0;
    }
    handleInit(handle);
    int rc = dm_make_fshandle(fsid, &handle->hanp, &handle->hlen);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_make_fshandle, rc: %d, errno %d\n", fn, rc, err);
    if (rc != 0) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_make_fshandle failed errno: %d\n", fn, err);
        handleInit(handle);
        errno = err;
        return 0;
    }
    return 1;
}

// As with the other setters, a failure leaves the holder empty and errno as the library set it.
int handleSetWithFd(xdsm_handle_t *handle, int fd) {
    static const char fn[] = "handleSetWithFd";
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "handleSetWithFd: handleP: 0x%p fd: %d\n", static_cast<void *>(handle),
          fd);
    if (handle == nullptr) {
        errno = EINVAL;
        return 0;
    }
    handleInit(handle);
    int rc = dm_fd_to_handle(fd, &handle->hanp, &handle->hlen);
    int err = errno;
    if (rc != 0) {
        handleInit(handle);
        errno = err;
        return 0;
    }
    TRACE(TR_SMXDSM, "(%s): dm_fd_to_handle rc: %d, errno %d\n", fn, rc, err);
    return 1;
}

// Builds a handle from its three parts, the counterpart of taking it apart in handleNormalize.
// Only handle is tested for null; the three part pointers go to the library as given.
int makeHandle(dm_fsid_t *fsid, dm_ino_t *ino, dm_igen_t *igen, xdsm_handle_t *handle) {
    static const char fn[] = "makeHandle";
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "%s: fsIdP: 0x%p, inodeP: 0x%p, inodeGenP: 0x%p\n", fn,
          static_cast<void *>(fsid), static_cast<void *>(ino), static_cast<void *>(igen));
    if (handle == nullptr) {
        errno = EINVAL;
        return 0;
    }
    handleInit(handle);
    int rc = dm_make_handle(fsid, ino, igen, &handle->hanp, &handle->hlen);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_make_handle, rc: %d, errno %d\n", fn, rc, err);
    if (rc != 0) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR: dm_make_handle() failed errno: %d\n", fn, err);
        handleInit(handle);
        errno = err;
        return 0;
    }
    return 1;
}

// The global handle is valid although it has no bytes, so it is answered within the null branch.
// Other empty holders give 0 without a library or daemon call.
int handleIsValid(const xdsm_handle_t *handle) {
    XdsmEnterExit guard("handleIsValid");
    if (handleIsNull(handle)) {
        TRACE(TR_SMXDSMDETAIL, "handleIsValid: handleP is NULL\n");
        return handle != nullptr && handle->hanp == DM_GLOBAL_HANP;
    }
    if (handle->hanp == DM_INVALID_HANP) {
        TRACE(TR_SMXDSMDETAIL, "handleIsValid: handleP->hanp is DM_INVALID_HANP\n");
        return 0;
    }
    int rc;
    if (isRootFacade()) {
        rc = dm_handle_is_valid(handle->hanp, handle->hlen);
    } else {
        // Only an answer of 1 counts as valid. A return of -1 would otherwise pass the test for
        // nonzero below and be reported as 1.
        rc = rdmHandleIsValid(handle->hanp, handle->hlen) == 1 ? 1 : 0;
    }
    TRACE(TR_SMXDSM, "(%s): dm_handle_is_valid, rc: %d, errno: %d\n", "handleIsValid", rc, errno);
    return rc != 0 ? 1 : 0;
}

// A null holder is compared as an empty handle, and the result is that of dm_handle_cmp, where 0
// means equal.
int handleCompare(const xdsm_handle_t *handle, xdsm_handle_t other) {
    XdsmEnterExit guard("handleCompare");
    void *hanp = handle != nullptr ? handle->hanp : nullptr;
    size_t hlen = handle != nullptr ? handle->hlen : 0;
    int rc = dm_handle_cmp(hanp, hlen, other.hanp, other.hlen);
    TRACE(TR_SMXDSM, "(%s): dm_handle_cmp, rc: %d, errno: %d\n", "handleCompare", rc, errno);
    return rc;
}

// 0 stands for a null holder and for a failed conversion, so a caller must take it as no id.
dm_fsid_t handleGetFsID(const xdsm_handle_t *handle) {
    XdsmEnterExit guard("handleGetFsID");
    if (handle == nullptr) {
        TRACE(TR_SM, "handleGetFsID() - handleP == NULL\n");
        return 0;
    }
    dm_fsid_t fsid = 0;
    if (dm_handle_to_fsid(handle->hanp, handle->hlen, &fsid) != 0) {
        TRACE(TR_SM, "dm_handle_to_fsid() failed\n");
        return 0;
    }
    return fsid;
}

int handleGetIgen(const xdsm_handle_t *handle, dm_igen_t *igen) {
    XdsmEnterExit guard("handleGetIgen");
    if (igen == nullptr || handle == nullptr)
        return 0;
    int rc;
    if (isRootFacade()) {
        rc = dm_handle_to_igen(handle->hanp, handle->hlen, igen);
    } else {
        rc = rdmHandleToIgen(handle->hanp, handle->hlen, igen);
    }
    if (rc != 0) {
        TRACE(TR_SMXDSMDETAIL, "handleGetIgen: dm_handle_to_igen failed errno: %d\n", errno);
        return 0;
    }
    return 1;
}

// Unlike handleGetIgen there is no way through the daemon: outside a root process this returns 0
// and leaves *ino untouched.
int handleGetIno(const xdsm_handle_t *handle, dm_ino_t *ino) {
    XdsmEnterExit guard("handleGetIno");
    if (!isRootFacade() || ino == nullptr || handle == nullptr)
        return 0;
    if (dm_handle_to_ino(handle->hanp, handle->hlen, ino) != 0) {
        TRACE(TR_SMXDSMDETAIL, "handleGetIno: dm_handle_to_ino failed errno: %d\n", errno);
        return 0;
    }
    return 1;
}

// The caller owns the returned text and releases it with delete[]. On failure the result is null,
// length is 0 and errno tells the reason.
char *handleToPath(const xdsm_handle_t *dirHandle, const xdsm_handle_t *targetHandle,
                   uint32_t &length) {
    length = 0;
    if (dirHandle == nullptr || targetHandle == nullptr || dirHandle->hanp == nullptr ||
        targetHandle->hanp == nullptr) {
        TRACE(TR_SMXDSM, "handleToPath(): invalid arguments passed!\n");
        errno = EINVAL;
        return nullptr;
    }
    size_t size = 512;
    for (int attempt = 1;; attempt++) {
        char *buffer = new (std::nothrow) char[size]();
        if (buffer == nullptr) {
            TRACE(TR_SMXDSM, "handleToPath(): no memory!\n");
            errno = ENOMEM;
            return nullptr;
        }
        size_t rlen = 0;
        if (dm_handle_to_path(dirHandle->hanp, dirHandle->hlen, targetHandle->hanp,
                              targetHandle->hlen, size, buffer, &rlen) == 0) {
            length = static_cast<uint32_t>(rlen);
            return buffer;
        }
        // Saved before delete[] and the traces below, which could change errno.
        int err = errno;
        delete[] buffer;
        if (err == E2BIG) {
            TRACE(TR_SMXDSM, "The information is too large to fit into the buffer.\n");
            // The buffer doubles after each E2BIG: 512, 1024, 2048, then 4096 bytes. The test
            // stands before the doubling, so a fourth E2BIG ends the search and no larger buffer
            // is tried.
            if (attempt == 4) {
                TRACE(TR_SMXDSM, "handleToPath(): unable to recover from E2BIG!\n");
                errno = E2BIG;
                return nullptr;
            }
            size *= 2;
            continue;
        }
        switch (err) {
        case EPERM:
            TRACE(TR_SMXDSM, "The caller does not hold the appropriate privilege.\n");
            break;
        case EBADF:
            TRACE(TR_SMXDSM, "Either dirhanp or targhanp does not refer to an existing or "
                             "accessible object.\n");
            break;
        case ENOMEM:
            TRACE(TR_SMXDSM, "The DMAPI could not obtain the required resources to complete "
                             "the call.\n");
            break;
        case EFAULT:
            TRACE(TR_SMXDSM, "The system detected an invalid address in attempting to use an "
                             "argument.\n");
            break;
        default:
            TRACE(TR_SMXDSM, "handleToPath(): failed with unexpected errno(%d), reason(%s)!\n",
                  err, strerror(err));
            break;
        }
        errno = err;
        return nullptr;
    }
}

// Rebuilds a handle from its fsid, igen and ino, so that the new bytes come from dm_make_handle.
// The results of the three readings are traced but do not stop the rebuild.
void handleNormalize(xdsm_handle_t *handle, int freeOld) {
    static const char fn[] = "handleNormalize";
    XdsmEnterExit guard(fn);
    if (handle == nullptr)
        return;
    TRACE(TR_SMXDSMDETAIL, "(%s): Decomposing handle: %s\n", fn, handleHexString(handle));
    dm_fsid_t fsid = 0;
    dm_igen_t igen = 0;
    dm_ino_t ino = 0;
    int rc = dm_handle_to_fsid(handle->hanp, handle->hlen, &fsid);
    TRACE(TR_SMXDSMDETAIL, "(%s): Handle breaks down to fsid = %llu (rc %d)\n", fn,
          static_cast<unsigned long long>(fsid), rc);
    rc = dm_handle_to_igen(handle->hanp, handle->hlen, &igen);
    TRACE(TR_SMXDSMDETAIL, "(%s): Handle breaks down to igen = %u (rc %d)\n", fn, igen, rc);
    rc = dm_handle_to_ino(handle->hanp, handle->hlen, &ino);
    TRACE(TR_SMXDSMDETAIL, "(%s): Handle breaks down to ino = %llu (rc %d)\n", fn,
          static_cast<unsigned long long>(ino), rc);
    // The parts have to be read before this point, since the old bytes may go here. Pass freeOld
    // as 0 when someone else still owns those bytes; the holder then just lets go of them.
    if (freeOld)
        handleFree(handle);
    handleInit(handle);
    rc = dm_make_handle(&fsid, &ino, &igen, &handle->hanp, &handle->hlen);
    if (rc != 0)
        handleInit(handle);
    TRACE(TR_SMXDSMDETAIL, "(%s): Normalized handle: %s\n", fn, handleHexString(handle));
}

// The next call on the same thread overwrites the text, so two results cannot be used in one
// TRACE, and the pointer is not to be freed. A null or marker handle gives an empty text.
const char *handleHexString(const xdsm_handle_t *handle) {
    // One text per thread: two threads tracing at once keep their own.
    thread_local char text[XDSM_HANDLE_HEX_SIZE];
    size_t n = 0;
    if (handle != nullptr && handle->hanp != nullptr && handle->hanp != DM_INVALID_HANP &&
        handle->hanp != DM_GLOBAL_HANP) {
        const auto *bytes = static_cast<const unsigned char *>(handle->hanp);
        // Longer handles are cut at XDSM_HANDLE_TEXT_BYTES. A dash goes in before bytes 8, 16 and
        // 24: ten bytes give 16 digits, a dash and 4 digits, 21 characters. A byte 0xA3 becomes A
        // from the high half and 3 from the low.
        for (size_t i = 0; i < handle->hlen && i < XDSM_HANDLE_TEXT_BYTES; i++) {
            if (i == 8 || i == 16 || i == 24)
                text[n++] = '-';
            text[n++] = kHexDigits[bytes[i] >> 4];
            text[n++] = kHexDigits[bytes[i] & 0xF];
        }
    }
    text[n] = '\0';
    return text;
}

// Writes digits without dashes, the form that hexStringToBuff reads. A null argument leaves the
// buffer as it was, so the caller should not count on an empty text then.
void handleToHexString(const xdsm_handle_t &handle, char *buffer, size_t size) {
    if (buffer == nullptr || handle.hanp == nullptr) {
        TRACE(TR_SM, "handleToHexString: wrong arguments!\n");
        return;
    }
    // The room asked for is fixed and does not shrink with the handle: at least 69 bytes, even for
    // a handle of four. A handle that is too long is refused, not cut.
    if (handle.hlen > XDSM_HANDLE_TEXT_BYTES || size <= 68) {
        TRACE(TR_SM, "handleToHexString: the output buffer is too small for the handle!\n");
        if (size > 0)
            buffer[0] = '\0';
        return;
    }
    const auto *bytes = static_cast<const unsigned char *>(handle.hanp);
    size_t n = 0;
    for (size_t i = 0; i < handle.hlen; i++) {
        buffer[n++] = kHexDigits[bytes[i] >> 4];
        buffer[n++] = kHexDigits[bytes[i] & 0xF];
    }
    buffer[n] = '\0';
}

// Reports failure through the trace alone. Bytes decoded before an unreadable digit stay in
// buffer, and bytes past the end of the text are not touched, so a caller that needs certainty
// should clear buffer first.
void hexStringToBuff(const char *text, void *buffer, size_t size) {
    if (text == nullptr || buffer == nullptr) {
        TRACE(TR_SM, "hexStringToBuff: wrong arguments!\n");
        return;
    }
    // Looking at up to 65 characters is enough to tell a text over 64 from one that fits. 64
    // digits make 32 bytes, which is why size must be at least 32.
    size_t length = strnlen(text, 65);
    if (length < 2 || length > 64 || length % 2 != 0 || size < 32) {
        TRACE(TR_SM, "hexStringToBuff: wrong arguments sizes!\n");
        return;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    for (size_t i = 0; i < length; i += 2) {
        int high = HexDigitValue(text[i]);
        // The second digit is read only if the first was good, so the trace can name the right
        // one: for "1G" it is position 1. "1F" gives 1 and 15, joined to 0x1F.
        int low = high < 0 ? -1 : HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            size_t at = high < 0 ? i : i + 1;
            TRACE(TR_SM,
                  "hexStringToBuff: conversion failed on %u byte, unreadable hex "
                  "char('%.1s')!\n",
                  static_cast<unsigned>(at), text + at);
            return;
        }
        out[i / 2] = static_cast<unsigned char>((high << 4) | low);
    }
}

// Keeps errno as it was, so a caller can trace a handle before it looks at errno.
void traceHandle(const xdsm_handle_t *handle, const char *label) {
    if (handle == nullptr || !TR_SMXDSMDETAIL)
        return;
    int saved = errno;
    TRACE(TR_SMXDSMDETAIL,
          " traceHandle: label: %s handleP: 0x%p hanp: 0x%p hlen: %zu contents: \n",
          label != nullptr ? label : "", static_cast<const void *>(handle), handle->hanp,
          handle->hlen);
    if (handle->hanp == nullptr)
        TRACE(TR_SMXDSMDETAIL, "  (NULL Handle Pointer)\n");
    else
        TRACE(TR_SMXDSMDETAIL, "  %s\n", handleHexString(handle));
    errno = saved;
}

// Prints all hlen bytes, where handleHexString stops at its limit. The marker values are printed
// as null because there are no bytes behind them to read.
void handlePrint(const xdsm_handle_t *handle, const char *label, FILE *stream) {
    if (handle == nullptr || stream == nullptr)
        return;
    fprintf(stream, "  %s handleP 0x%p hanp 0x%p hlen %zu contents: \n  ",
            label != nullptr ? label : "", static_cast<const void *>(handle), handle->hanp,
            handle->hlen);
    if (handle->hanp == nullptr || handle->hanp == DM_INVALID_HANP ||
        handle->hanp == DM_GLOBAL_HANP) {
        fprintf(stream, "(NULL Handle Pointer)");
    } else {
        const auto *bytes = static_cast<const unsigned char *>(handle->hanp);
        for (size_t i = 0; i < handle->hlen; i++) {
            fprintf(stream, " 0x%2x", bytes[i]);
            // Starts a new line after every tenth byte, so 25 bytes fill two lines and half of a
            // third.
            if ((i + 1) % 10 == 0)
                fprintf(stream, "\n  ");
        }
    }
    fprintf(stream, "\n");
    fflush(stream);
}
