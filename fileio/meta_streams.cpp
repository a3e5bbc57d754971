// The extended-attribute and ACL streams of an object.
#include "fileio/meta_streams.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "fileio/attrib_apply.h"
#include "fileio/file_attrib.h"
#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/stream_handle.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/acl.h"
#include "platform/xattr_stream.h"

// Carries an object's extended attributes and structured ACL as byte streams over the platform
// functions. The attribute fillers record size and checksum first; an open for reading takes the
// size from the file handle's record and makes no handle when it is 0. Otherwise the open
// allocates a handle with a marker, which later calls check before they pass it to the platform,
// and the close frees it. In recall mode writes skip the data but report it as taken.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The counters are raised before use, so the first handle gets number 1; being atomic, they can
// serve opens in parallel threads.
std::atomic<uint32_t> g_xattrSeq{0};
std::atomic<uint32_t> g_aclSeq{0};

bool recallMode(const FileHandle *fh) {
    return fh != nullptr && fh->openMode == 256;
}

const char *modeText(uint16_t mode) {
    return fioIsReadMode(mode) ? "reading" : "writing";
}

// Without a file handle the answer is false, so the write functions then refuse with 106.
bool writingMode(const FileHandle *fh) {
    return fh != nullptr && (fh->openMode == 2 || fh->openMode == 4);
}

// When reading, the payload size out; false when there is none (the row
// then has no block and no handle).  Writing always goes on.
bool hasPayload(uint16_t mode, uint64_t n, uint64_t *size) {
    // For writing, the caller's size is left as it was.
    if (!fioIsReadMode(mode))
        return true;
    if (size != nullptr)
        *size = n;
    return n != 0;
}

const char *nameOf(fileSpec_t *spec) {
    const char *n = spec ? fmGetFullName(spec) : nullptr;
    return n ? n : "";
}

} // namespace

// ---- Extended attributes ----------------------------------------------------------

int XattrOpen(fileSpec_t *spec, Attrib *, uint16_t mode, uint64_t *size, void **handle,
              FileHandle *file) {
    *handle = nullptr;
    // The size comes from the file handle's record, not from the attribute argument. Reading
    // without a file handle counts as size 0: the result is 0 and the handle stays null.
    if (!hasPayload(mode, file ? file->attrib.dep.xattrSize : 0, size))
        return 0;
    TRACE(TR_XATTR, "XattrOpen: Opening %s for %s...\n", nameOf(spec), modeText(mode));
    auto *h = static_cast<XattrHandle *>(VUD_CALLOC(1, sizeof(XattrHandle)));
    if (h == nullptr)
        return 102;
    h->hdr.marker = FIO_SH_XATTR_MAGIC;
    h->hdr.seqNum = ++g_xattrSeq;
    h->hdr.fileHandle = file;
    h->hdr.fileSpec = spec;
    *handle = h;
    // The handle exists but has no platform stream behind it, which is why XattrClose skips the
    // platform close in this mode.
    if (recallMode(file)) {
        TRACE(TR_XATTR, "XattrOpen: not opening file in recall mode\n");
        return 0;
    }
    // The platform stream works on the file handle's copy of the attributes.
    unsigned long long psSize = 0;
    // The platform gets the address of a local pointer, so whatever it stores there, the caller's
    // handle stays the one allocated here.
    void *ph = h;
    int rc = psXattrOpen(spec, file ? &file->attrib : nullptr, &psSize, &ph, file);
    TRACE(TR_XATTR, "XattrOpen: file %s: seqNum = %ld\n",
          rc == 0 ? "successfully opened" : "failed to open", (long)h->hdr.seqNum);
    // The caller already holds the handle at this point, so after a failure it is still XattrClose
    // that frees it.
    if (rc != 0)
        return rc;
    // The object is reset before the first data arrives, and a failed reset becomes the result of
    // the open.
    if (fioIsWriteMode(mode)) {
        rc = psXattrReset(nameOf(spec), 0, h->follow);
        TRACE(TR_XATTR, "XattrReset: file %s %s\n", nameOf(spec),
              rc == 0 ? "successfully reset" : "failed to reset");
    }
    return rc;
}

int XattrRead(void *handle, void *buffer, unsigned length, unsigned *moved) {
    auto *h = static_cast<XattrHandle *>(handle);
    *moved = 0;
    if (h == nullptr || h->hdr.marker != FIO_SH_XATTR_MAGIC) {
        TRACE(TR_XATTR, "XattrRead: returning invalid handle\n");
        return 110;
    }
    if (h->hdr.fileHandle == nullptr || !fioIsReadMode(h->hdr.fileHandle->openMode))
        return 106;
    // The end is noted by a successful read of 0 bytes; from then on reads give 0 bytes without
    // calling the platform. A failed read does not set the flag, so the next call goes to the
    // platform again.
    if (h->hdr.flags & FIO_SH_END)
        return 0;
    int rc = psXattrRead(h, buffer, length, moved);
    if (rc == 0 && *moved == 0)
        h->hdr.flags |= FIO_SH_END;
    return rc;
}

int XattrWrite(void *handle, void *data, unsigned length, unsigned *moved) {
    auto *h = static_cast<XattrHandle *>(handle);
    *moved = 0;
    if (h == nullptr || h->hdr.marker != FIO_SH_XATTR_MAGIC) {
        TRACE(TR_XATTR, "XattrWrite: returning invalid handle\n");
        return 110;
    }
    FileHandle *fh = h->hdr.fileHandle;
    // Reporting the full length keeps the caller from seeing a short write.
    if (recallMode(fh)) {
        TRACE(TR_XATTR, "XattrWrite   ---> skipping %hu bytes, recall op\n",
              (unsigned short)length);
        *moved = length;
        return 0;
    }
    if (!writingMode(fh)) {
        TRACE(TR_XATTR, "XattrWrite: returning access denied\n");
        return 106;
    }
    // A directory gets its ordinary attributes before its extended ones, unless the handle's flag
    // forbids it. This happens on each write call, and a failure is traced but does not stop the
    // write.
    if (fioObjType(&fh->attrib) == ATTRIB_KIND_DIR && !(fh->flags & FIO_FH_NO_ATTRIB)) {
        int rc = FIOChgAttrib(h->hdr.fileSpec, &fh->attrib);
        if (rc != 0)
            TRACE(TR_XATTR, "XattrWrite: attributes of directory %s not all set, rc %d\n",
                  nameOf(h->hdr.fileSpec), rc);
    }
    return psXattrWrite(h, data, length, moved);
}

int XattrClose(void *handle) {
    auto *h = static_cast<XattrHandle *>(handle);
    if (h == nullptr || h->hdr.marker != FIO_SH_XATTR_MAGIC)
        return 110;
    int rc = 0;
    // The handle is freed whatever the platform close returns, so the caller must not use it again
    // even after an error.
    if (!recallMode(h->hdr.fileHandle))
        rc = psXattrClose(h);
    h->hdr.marker = FIO_SH_CLOSED;
    VUD_FREE(h);
    return rc;
}

// Keeps the record's two copies of size and checksum equal; XattrOpen reads the one in dep. With
// the skip option on, the size of 0 makes a later open for reading find no payload.
int fioXattrGetAttrib(fileSpec_t *spec, Attrib *attrib) {
    if (fioOptSkipAcl()) {
        attrib->xattrSize = attrib->dep.xattrSize = 0;
        attrib->xattrChecksum = attrib->dep.xattrChecksum = 0;
        TRACE(TR_XATTR, "fioXattrGetAttrib: skipACL is set, skipping extended attributes CRC \n");
        return 0;
    }
    int rc = psGetXattrAttrib(spec, attrib);
    attrib->dep.xattrSize = attrib->xattrSize;
    attrib->dep.xattrChecksum = attrib->xattrChecksum;
    return rc;
}

// ---- Structured ACL ---------------------------------------------------------------

int StructACLGetAttrib(fileSpec_t *spec, Attrib *attrib) {
    auto clear = [&]() {
        attrib->aclSize = attrib->dep.aclSize = 0;
        attrib->aclChecksum = attrib->dep.aclChecksum = 0;
    };
    if (fioOptSkipAcl()) {
        TRACE(TR_ACL, "StructACLGetAttrib: skipACL is set, skipping ACL CRC\n");
        clear();
        return 0;
    }
    unsigned t = fioObjType(attrib);
    // Links are tested apart from the object type and have no ACL recorded, nor does anything but
    // a file or directory.
    if (fioIsSymlinkAttrib(attrib) || (t != ATTRIB_KIND_FILE && t != ATTRIB_KIND_DIR)) {
        TRACE(TR_ACL, "StructACLGetAttrib: returning 0 for special file or link\n");
        clear();
        return 0;
    }
    // Starting from 0 means that a platform call that fails without setting them leaves 0 in the
    // record.
    unsigned long long length = 0, checksum = 0;
    int rc = psStructACLGetAttrib(spec, attrib, &length, &checksum);
    attrib->aclSize = attrib->dep.aclSize = (uint32_t)length;
    attrib->aclChecksum = attrib->dep.aclChecksum = (uint32_t)checksum;
    return rc;
}

int fioGetACL_Attrib(fileSpec_t *, Attrib *attrib) {
    if (attrib != nullptr) {
        attrib->aclSize = attrib->dep.aclSize = 0;
        attrib->aclChecksum = attrib->dep.aclChecksum = 0;
    }
    return 0;
}

// Unlike XattrOpen, this also calls the platform in recall mode, and StructACLClose matches it by
// closing there too. When the platform open fails, the handle has already been given out and
// StructACLClose has to free it.
int StructACLOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
                  FileHandle *file) {
    *handle = nullptr;
    if (!hasPayload(mode, file ? file->attrib.dep.aclSize : 0, size))
        return 0;
    TRACE(TR_ACL, "ACLOpen: Opening %s for %s...\n", nameOf(spec), modeText(mode));
    auto *h = static_cast<fioStreamHandle_t *>(VUD_CALLOC(1, sizeof(fioStreamHandle_t)));
    if (h == nullptr)
        return 102;
    h->marker = FIO_SH_ACL_MAGIC;
    h->seqNum = ++g_aclSeq;
    h->fileHandle = file;
    h->fileSpec = spec;
    *handle = h;
    TRACE(TR_ACL, "ACLOpen:   file successfully opened: seqNum = %ld\n", (long)h->seqNum);
    unsigned long long psSize = 0;
    void *ph = h;
    return psStructACLOpen(spec, attrib, (short)mode, &psSize, &ph, file);
}

int StructACLRead(void *handle, void *buffer, unsigned length, unsigned *moved) {
    auto *h = static_cast<fioStreamHandle_t *>(handle);
    *moved = 0;
    if (h == nullptr || h->marker != FIO_SH_ACL_MAGIC)
        return 110;
    if (h->fileHandle == nullptr || !fioIsReadMode(h->fileHandle->openMode))
        return 106;
    // The whole ACL is moved by a single platform read, so the buffer has to take all of it; the
    // second call returns 0 bytes as the end. The flag is set after a failed read as well, so that
    // read is not repeated.
    if (h->flags & FIO_SH_STREAM_READ)
        return 0;
    int rc = psStructACLRead(h, buffer, length, moved);
    h->flags |= FIO_SH_STREAM_READ;
    return rc;
}

int StructACLWrite(void *handle, void *data, unsigned length, unsigned *moved) {
    auto *h = static_cast<fioStreamHandle_t *>(handle);
    *moved = 0;
    // A null handle leaves fh null, passes the recall test and is refused by the marker check
    // after it.
    FileHandle *fh = h ? h->fileHandle : nullptr;
    if (recallMode(fh)) {
        TRACE(TR_ACL, "ACLWrite   ---> skipping %hu bytes, recall op\n", (unsigned short)length);
        *moved = length;
        return 0;
    }
    if (h == nullptr || h->marker != FIO_SH_ACL_MAGIC)
        return 110;
    if (!writingMode(fh))
        return 106;
    // Owner, mode and times go on before the ACL: with POSIX ACLs a later chmod would change the
    // mask entry of the ACL just written. A failure is only traced.
    if (!(fh->flags & FIO_FH_NO_ATTRIB)) {
        fioApplyFailure failure{};
        if (fioSetOwnerModeTimes(fh->fd, fh->fullName, &fh->attrib,
                                 FIO_APPLY_OWNER | FIO_APPLY_MODE | FIO_APPLY_TIMES, &failure) != 0)
            TRACE(TR_ACL, "ACLWrite: %s failed for %s, errno %d\n", failure.call,
                  fh->fullName ? fh->fullName : "", failure.err);
    }
    return psStructACLWrite(h, data, length, moved);
}

int StructACLClose(void *handle) {
    auto *h = static_cast<fioStreamHandle_t *>(handle);
    if (h == nullptr || h->marker != FIO_SH_ACL_MAGIC)
        return 110;
    int rc = psStructACLClose(h);
    // The trace reads the handle, so it has to come before the free.
    TRACE(TR_ACL, "ACLClose: Closing seqNum = %ld\n", (long)h->seqNum);
    h->marker = FIO_SH_CLOSED;
    VUD_FREE(h);
    return rc;
}

// ---- Plain ACL ----------------------------------------------------------------------

int ACLOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, uint64_t *size, void **handle,
            FileHandle *file) {
    *handle = nullptr;
    // The reported size is always 0; the size the platform returns is dropped.
    if (size != nullptr)
        *size = 0;
    unsigned long long psSize = 0;
    return psACLOpen(spec, attrib, (short)mode, &psSize, handle, file);
}

int ACLRead(void *, void *, unsigned, unsigned *moved) {
    *moved = 0;
    return 0;
}

// Takes the data as written without storing it, so the caller sees a complete write.
int ACLWrite(void *, void *, unsigned length, unsigned *moved) {
    *moved = length;
    return 0;
}

int ACLClose(void *) {
    return 0;
}
