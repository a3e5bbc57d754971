// The extended-attribute stream of an object.
#include "platform/xattr_stream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <linux/limits.h>

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/checksums.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "platform/wire_fields.h"

// Turns the extended attributes of an object into a byte stream and sets them again from one, in
// pieces of whatever size the caller's buffer has. Both directions run a state machine kept in the
// XattrHandle: header, name, value, done, then the next record. A cursor for each part lets a call
// stop in mid-record and the next one resume there. psXattrOpen must prepare the handle before the
// first read or write, and psXattrClose releases its buffers. The system-call wrappers decide
// which errors count as having no data.
static const char trSrcFile[] = __FILE_NAME__;

// psXattrWrite refuses longer values, so a smaller limit would reject values the system accepts.
static_assert(XATTR_MAX_VALUE_LEN == XATTR_SIZE_MAX, "the system's longest value");

namespace {

const char kSelinux[] = "security.selinux";

// Names lie back to back, each with its terminator: in "user.a", "user.b" the step from the first
// is 6 + 1 = 7 bytes. At the empty string that ends the list the pointer stays put.
void advanceName(XattrHandle *h) {
    if (h->curName != nullptr && *h->curName != '\0')
        h->curName += strlen(h->curName) + 1;
}

// Clearing the pointers makes a repeated call harmless, as when psXattrClose follows a corrupt
// header that already released the buffers.
void freeBuffers(XattrHandle *h) {
    if (h->nameBuf != nullptr)
        VUD_FREE(h->nameBuf);
    if (h->valueBuf != nullptr)
        VUD_FREE(h->valueBuf);
    h->nameBuf = nullptr;
    h->curName = nullptr;
    h->valueBuf = nullptr;
    h->valueBufSize = 0;
}

// Copies the smaller of want and room and returns that count, so a caller advances its cursor by
// what really moved: want 17 with room 5 gives 5.
unsigned copyPart(unsigned char *dst, const unsigned char *src, uint32_t want, unsigned room) {
    unsigned n = want < room ? want : room;
    memcpy(dst, src, n);
    return n;
}

// Both POSIX ACL attributes may be set over an existing value on XFS.
bool replaceAllowed(const fileSpec_t *spec, const char *name) {
    // On other file systems, or without a spec, the answer is false and psXattrWrite insists on
    // creating the attribute.
    return spec != nullptr && spec->fsBasicType == FS_TYPE_XFS &&
           (strcmp(name, "system.posix_acl_default") == 0 ||
            strcmp(name, "system.posix_acl_access") == 0);
}

// Attribute calls on path, following a symbolic link when follow is 1.
ssize_t listNames(const char *path, char *buffer, size_t size, int follow) {
    // Any follow value other than 1 selects the l-variant, which works on the link itself; the
    // three helpers below do the same.
    return follow == 1 ? listxattr(path, buffer, size) : llistxattr(path, buffer, size);
}
ssize_t getValue(const char *path, const char *name, void *buffer, size_t size, int follow) {
    return follow == 1 ? getxattr(path, name, buffer, size) : lgetxattr(path, name, buffer, size);
}
int setValue(const char *path, const char *name, const void *value, size_t size, int flags,
             int follow) {
    return follow == 1 ? setxattr(path, name, value, size, flags)
                       : lsetxattr(path, name, value, size, flags);
}
int removeValue(const char *path, const char *name, int follow) {
    return follow == 1 ? removexattr(path, name) : lremovexattr(path, name);
}

} // namespace

// ---------------------------------------------------------------------------
// System-call wrappers

int psGetXattrNameList(const char *path, char *buffer, unsigned size, int, int follow) {
    // Returns the byte length of the name list, or -1 with errno set. With size 0 the system call
    // stores nothing and only reports the length needed. A link loop, a file system without
    // attributes and a missing target all return 0, so callers treat them as an object with no
    // attributes.
    ssize_t n = listNames(path, buffer, size, follow);
    if (n >= 0)
        return (int)n;
    // Saved at once, because tracing and message output may change errno before it is used or
    // handed back.
    int err = errno;
    switch (err) {
    case ELOOP:
        TRACE(TR_XATTR, "Looped symbolic link detected %s!  Errno %d: %s.\n", path, err,
              strerror(err));
        return 0;
    case EOPNOTSUPP:
        TRACE(TR_XATTR, "listxattr not supported for %s!  Errno %d: %s.\n", path, err,
              strerror(err));
        return 0;
    case ENOENT:
        TRACE(TR_XATTR, "Probable empty symbolic link %s!  Errno %d: %s.\n", path, err,
              strerror(err));
        return 0;
    default:
        nlprintf(1587, path, err, strerror(err));
        errno = err;
        return -1;
    }
}

int psGetXattrData(const char *path, const char *name, unsigned char *buffer, unsigned size,
                   unsigned, int, int follow) {
    // A null buffer forces size 0, which turns the call into a query for the value's length.
    ssize_t n = getValue(path, name, buffer, buffer ? size : 0, follow);
    if (n >= 0)
        return (int)n;
    int err = errno;
    // An attribute that is gone by the time it is read counts as one of length 0, not as an error.
    if (err == ENODATA) {
        TRACE(TR_XATTR, "No xAttr data availabe for %s!  Errno %d: %s.\n", path, err,
              strerror(err));
        return 0;
    }
    if (err == EOPNOTSUPP)
        TRACE(TR_XATTR, "getxattr not supported for %s of %s!  Errno %d: %s.\n", name, path, err,
              strerror(err));
    else
        nlprintf(1588, name, path, err, strerror(err));
    errno = err;
    return -1;
}

namespace {

// The setting of one value through set (a path or a descriptor call with
// the flags), with the handling of an existing security label; path names
// the object in messages.
template <typename Set>
int setXattrWith(Set set, const char *path, const char *name, int flags) {
    if (set(flags) == 0)
        return 0;
    int err = errno;
    // Under XATTR_CREATE an existing label gives EEXIST, since SELinux can label a new object by
    // itself. Only this name gets a second try with XATTR_REPLACE; another existing attribute is
    // reported and left as it is.
    if (err == EEXIST && strcmp(name, kSelinux) == 0) {
        if (set(XATTR_REPLACE) == 0) {
            TRACE(TR_XATTR, "setxatrr replaced %s for %s!.\n", name, path);
            return 0;
        }
        // From here on, the message and errno describe the failed replacement, not the first
        // EEXIST.
        err = errno;
    } else if (err == EOPNOTSUPP) {
        TRACE(TR_XATTR, "setxattr not supported for %s of %s!  Errno %d: %s.\n", name, path, err,
              strerror(err));
        errno = err;
        return -1;
    }
    nlprintf(1590, name, path, err, strerror(err));
    errno = err;
    return -1;
}

} // namespace

int psSetXattrData(const char *path, const char *name, const void *value, unsigned size, unsigned,
                   int flags, int follow) {
    return setXattrWith(
        [&](int f) { return setValue(path, name, value, size, f, follow); }, path, name, flags);
}

// The value goes to the object behind fd; path serves only for messages and may be null.
int psSetXattrDataFd(int fd, const char *path, const char *name, const void *value,
                     unsigned size, int flags) {
    return setXattrWith([&](int f) { return fsetxattr(fd, name, value, size, f); },
                        path ? path : "", name, flags);
}

int psRemoveXattr(const char *path, const char *name, int, int follow) {
    if (removeValue(path, name, follow) == 0)
        return 0;
    int err = errno;
    // A refusal to remove the SELinux label counts as success, so the label stays; setXattrWith
    // can replace it later.
    if (err == EACCES && strcmp(name, kSelinux) == 0) {
        TRACE(TR_XATTR, "removexattr does not remove %s for %s! Skipped.\n", name, path);
        return 0;
    }
    if (err == EOPNOTSUPP)
        TRACE(TR_XATTR, "removexattr not supported for %s of %s!  Errno %d: %s.\n", name, path, err,
              strerror(err));
    else
        nlprintf(1589, path, err, strerror(err));
    errno = err;
    return -1;
}

// ---------------------------------------------------------------------------
// Names and values

int getListOfAttrName(const char *path, XattrHandle *h) {
    // Loads the names into h, replacing an earlier list. Returns 0, 102 without memory, or -1.
    // Success does not mean there are names: an object without attributes also gives 0, with
    // curName null, so callers test curName before using it.
    if (h->nameBuf != nullptr)
        VUD_FREE(h->nameBuf);
    h->nameBuf = h->curName = nullptr;
    h->nameCursor = 0;
    int size = psGetXattrNameList(path, nullptr, 0, 0, h->follow);
    if (size == 0) {
        TRACE(TR_XATTR, "object has no Extended Attributes: %s.\n", path);
        return 0;
    }
    if (size < 0)
        return -1;
    // The extra zero byte puts an empty string after the last name, which is where the walks
    // through the list stop.
    char *buf = static_cast<char *>(VUD_CALLOC(1, (unsigned)size + 1));
    if (buf == nullptr)
        return 102;
    // The list may change between the two calls. If it has outgrown the buffer, the system call
    // fails and so does this function; if it has shrunk, the zeroed rest still ends it.
    if (psGetXattrNameList(path, buf, (unsigned)size, 0, h->follow) < 0) {
        VUD_FREE(buf);
        return -1;
    }
    h->nameBuf = h->curName = buf;
    return 0;
}

// Fetches the length and value of the current name into h. On success curName stays, and the
// caller advances once it is done with the name. After a failed fetch the name has already been
// advanced. At the end of the list the same skip code comes back with nothing advanced, so a loop
// must test for the end itself or it would never finish.
int getAttrData(const char *path, XattrHandle *h) {
    if (h->curName == nullptr || *h->curName == '\0')
        return XATTR_RC_SKIP;
    h->nameLength = (uint32_t)strlen(h->curName);
    int len = psGetXattrData(path, h->curName, nullptr, 0, 0, 0, h->follow);
    if (len == -1) {
        TRACE(TR_XATTR, "getXattrDataSize() failed for: %s\n", h->curName);
        advanceName(h);
        return XATTR_RC_SKIP;
    }
    // An existing valueBuf is left alone here; valueLength 0 tells users not to read from it.
    if (len == 0) {
        h->valueLength = 0;
        return 0;
    }
    // The buffer only grows: after a 100-byte value, one of 40 bytes reuses it and one of 200
    // bytes replaces it.
    if (h->valueBuf == nullptr || h->valueBufSize < (unsigned)len) {
        if (h->valueBuf != nullptr)
            VUD_FREE(h->valueBuf);
        h->valueBuf = static_cast<unsigned char *>(VUD_MALLOC((unsigned)len));
        h->valueBufSize = h->valueBuf ? (unsigned)len : 0;
        if (h->valueBuf == nullptr) {
            TRACE(TR_XATTR, "no memory for the value of %s (%d bytes)\n", h->curName, len);
            advanceName(h);
            return XATTR_RC_SKIP;
        }
    }
    int got = psGetXattrData(path, h->curName, h->valueBuf, h->valueBufSize, 0, 0, h->follow);
    if (got == -1) {
        VUD_FREE(h->valueBuf);
        h->valueBuf = nullptr;
        h->valueBufSize = 0;
        advanceName(h);
        return XATTR_RC_SKIP;
    }
    // The count of the second call is the one that holds, as the value may have become shorter
    // since it was measured.
    h->valueLength = (uint32_t)got;
    return 0;
}

int skipXattrData(XattrHandle *) {
    return XATTR_RC_SKIP;
}

// ---------------------------------------------------------------------------
// Measuring and resetting

int psGetXattrAttrib(fileSpec_t *spec, Attrib *attrib) {
    // Cleared before any check, so every early return leaves a size and checksum of zero.
    if (attrib != nullptr) {
        attrib->xattrSize = 0;
        attrib->xattrChecksum = 0;
    }
    if (spec == nullptr || attrib == nullptr)
        return 109;
    // Other types, such as devices, pipes and sockets, are reported as having no attributes.
    if (!S_ISDIR(attrib->mode) && !S_ISREG(attrib->mode) && !S_ISLNK(attrib->mode))
        return 0;
    const char *path = fmGetFullName(spec);
    if (path == nullptr)
        return 102;
    XattrHandle h{};
    h.follow = (int32_t)spec->attribReadMode;
    // On failure there is nothing to free: no value has been fetched and getListOfAttrName leaves
    // no name list behind.
    int rc = getListOfAttrName(path, &h);
    if (rc != 0)
        return rc;
    uint64_t length = 0;
    unsigned sum = 0;
    while (h.curName != nullptr && *h.curName != '\0') {
        if (getAttrData(path, &h) != 0)
            continue; // left out; the name has moved on
        // The sum runs on from value to value in list order; names and headers are not part of it.
        CheckSumBuff(h.valueBuf, h.valueLength, &sum, sum);
        // Counts what psXattrRead will emit for this attribute: the name user.a with a 10-byte
        // value gives 10 + 6 + 17 = 33. A change to the record layout must be made here too, since
        // psXattrOpen announces this total as the stream size.
        length += (uint64_t)h.valueLength + h.nameLength + XATTR_HEADER_LEN;
        advanceName(&h);
    }
    attrib->xattrSize = length;
    attrib->xattrChecksum = sum;
    freeBuffers(&h);
    return 0;
}

int psXattrReset(const char *path, int, int follow) {
    XattrHandle h{};
    h.follow = follow;
    int rc = getListOfAttrName(path, &h);
    if (rc != 0)
        return rc;
    // Walks the copied list with its own pointer, so removals do not disturb it. The result of
    // each removal is ignored and the remaining names are still tried.
    for (const char *name = h.nameBuf; name != nullptr && *name != '\0'; name += strlen(name) + 1) {
        TRACE(TR_XATTR, "Removing Attribute Name: %s\n", name);
        psRemoveXattr(path, name, 1, follow);
    }
    freeBuffers(&h);
    return 0;
}

// ---------------------------------------------------------------------------
// The stream

int psXattrOpen(fileSpec_t *spec, Attrib *attrib, unsigned long long *size, void **handle,
                void *file) {
    // *handle must already point to the caller's storage. The file handle and spec are kept by
    // pointer and used by the later calls, so both must outlive the stream.
    auto *h = static_cast<XattrHandle *>(*handle);
    auto *fh = static_cast<FileHandle *>(file);
    h->hdr.fileHandle = fh;
    h->hdr.fileSpec = spec;
    h->state = XATTR_STATE_START;
    h->checksum = h->total = h->count = 0;
    h->version = XATTR_STREAM_VERSION;
    h->magic = XATTR_STREAM_MAGIC;
    h->nameLength = h->valueLength = 0;
    h->headerCursor = h->nameCursor = h->valueCursor = 0;
    // Must precede getListOfAttrName, which frees a non-null nameBuf. The old pointers are dropped
    // without being freed, so a handle still holding buffers has to be closed before it is opened
    // again.
    h->nameBuf = h->curName = nullptr;
    h->valueBuf = nullptr;
    h->valueBufSize = 0;
    h->follow = spec ? (int32_t)spec->attribReadMode : 0;
    h->follow2 = spec ? (int32_t)spec->efsDecryptOpt : 0;
    h->discarding = 0;
    unsigned mode = fh ? fh->openMode : 0;
    if (fioIsReadMode(mode)) {
        const char *path = fmGetFullName(spec);
        int rc = path ? getListOfAttrName(path, h) : 102;
        // The size comes from attrib, so psGetXattrAttrib must have measured the object before. It
        // is zero when listing failed, and *size is not touched in write mode.
        if (size != nullptr)
            *size = rc == 0 && attrib ? attrib->xattrSize : 0;
        return rc;
    }
    if (fioIsWriteMode(mode)) {
        // When writing, nameBuf holds one name at a time instead of the list. It is allocated once
        // for the longest accepted name plus a terminator and reused for each record.
        h->nameBuf = static_cast<char *>(VUD_CALLOC(1, XATTR_MAX_NAME_LEN + 1));
        return h->nameBuf ? 0 : 102;
    }
    TRACE(TR_XATTR, "psXattrOpen() Unknown open type detected!\n");
    return 0;
}

// Fills buffer with the next part of the stream and puts the count in *moved. On an open stream,
// fewer than size bytes means the end was reached: the other returns happen only when the buffer
// is full.
int psXattrRead(void *handle, void *buffer, unsigned size, unsigned *moved) {
    auto *h = static_cast<XattrHandle *>(handle);
    auto *out = static_cast<unsigned char *>(buffer);
    unsigned room = size;
    *moved = 0;
    const char *path = fmGetFullName(h->hdr.fileSpec);
    auto take = [&](const unsigned char *src, uint32_t want) {
        unsigned n = copyPart(out, src, want, room);
        out += n;
        room -= n;
        *moved += n;
        h->total += n;
        return n;
    };
    for (;;) {
        switch (h->state) {
        case XATTR_STATE_START:
            if (path == nullptr || h->curName == nullptr || *h->curName == '\0') {
                h->state = XATTR_STATE_END;
                return 0;
            }
            // The name has moved on, and the state is still START, so the loop tries the next one.
            // An attribute that cannot be read thus leaves no partial record in the stream.
            if (getAttrData(path, h) != 0) {
                TRACE(TR_XATTR, "continuing after call to getAttrData: %s\n", path);
                continue;
            }
            // Header layout: version at 0, magic at 1, name length at 5, 64-bit value length at 9,
            // so 1 + 4 + 4 + 8 = 17 bytes. The name length leaves out the terminator, which is not
            // sent.
            h->header[0] = h->version;
            SetFour(h->header + 1, h->magic);
            SetFour(h->header + 5, h->nameLength);
            SetEight(h->header + 9, h->valueLength);
            h->headerCursor = h->nameCursor = h->valueCursor = 0;
            h->state = XATTR_STATE_HEADER;
            continue;
        case XATTR_STATE_HEADER:
        case XATTR_STATE_NAME:
        case XATTR_STATE_VALUE: {
            uint32_t *cursor;
            uint32_t length;
            const unsigned char *src;
            if (h->state == XATTR_STATE_HEADER) {
                cursor = &h->headerCursor;
                length = XATTR_HEADER_LEN;
                src = h->header;
            } else if (h->state == XATTR_STATE_NAME) {
                cursor = &h->nameCursor;
                length = h->nameLength;
                src = reinterpret_cast<const unsigned char *>(h->curName);
            } else {
                cursor = &h->valueCursor;
                length = h->valueLength;
                src = h->valueBuf;
            }
            // With room for 20 bytes and a 5-byte name, the first call moves the 17 header bytes
            // and 3 of the name; the next resumes at nameCursor 3. An empty value passes straight
            // through, even with no room left.
            if (*cursor < length) {
                if (room == 0) {
                    TRACE(TR_XATTR_DETAIL, "     comm buffer exhausted.\n");
                    return 0;
                }
                *cursor += take(src + *cursor, length - *cursor);
                if (*cursor < length)
                    return 0;
            }
            // Relies on the constants for header, name, value and done being consecutive, in that
            // order.
            h->state++;
            continue;
        }
        case XATTR_STATE_DONE:
            h->count++;
            // Only now may the name move, since the NAME state was still copying from curName.
            advanceName(h);
            h->state = XATTR_STATE_START;
            continue;
        case XATTR_STATE_END:
            return 0;
        default:
            TRACE(TR_XATTR, "psXattrRead: stream not opened\n");
            return 0;
        }
    }
}

namespace {

// Sets the completed attribute of h on its object: through the open file's
// descriptor when there is one, through a descriptor of the directory for a
// directory, and by path (on the link itself unless the stream follows
// links) only for what cannot be opened, such as a symbolic link.
int setOnObject(XattrHandle *h, const char *path, int flags) {
    const FileHandle *fh = h->hdr.fileHandle;
    // An open descriptor keeps the attributes on the very file being written, even if its path has
    // come to name something else.
    if (fh != nullptr && fh->fd >= 0)
        return psSetXattrDataFd(fh->fd, path, h->nameBuf, h->valueBuf, h->valueLength, flags);
    // O_DIRECTORY makes the open fail for anything but a directory, so a pipe or device is never
    // opened here. O_NOFOLLOW makes a symbolic link fail as well, which sends it to the path call
    // below.
    int dirFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (h->follow == 1 ? 0 : O_NOFOLLOW));
    if (dirFd >= 0) {
        int rc = psSetXattrDataFd(dirFd, path, h->nameBuf, h->valueBuf, h->valueLength, flags);
        // close may change errno, and the caller should see the error of the attribute call.
        int err = errno;
        close(dirFd);
        errno = err;
        return rc;
    }
    return psSetXattrData(path, h->nameBuf, h->valueBuf, h->valueLength, 0, flags, h->follow);
}

} // namespace

// Takes the next piece of the stream, cut at any byte, and sets each attribute as soon as its
// record is complete. An attribute that cannot be set is traced and the next record follows; the
// return value is 0 on every path, and *used tells how much input was taken.
int psXattrWrite(void *handle, void *buffer, unsigned size, unsigned *used) {
    auto *h = static_cast<XattrHandle *>(handle);
    const auto *in = static_cast<const unsigned char *>(buffer);
    unsigned left = size;
    *used = 0;
    fileSpec_t *spec = h->hdr.fileSpec;
    const char *path = fmGetFullName(spec);
    auto take = [&](unsigned char *dst, uint32_t want) {
        unsigned n = copyPart(dst, in, want, left);
        in += n;
        left -= n;
        *used += n;
        h->total += n;
        return n;
    };
    for (;;) {
        switch (h->state) {
        case XATTR_STATE_START:
            h->headerCursor = h->nameCursor = h->valueCursor = 0;
            // Input that ends exactly between two records stops here, before in[0] would be read
            // past its end.
            if (left == 0)
                return 0;
            // Only looked at, not consumed: the byte is copied again as header[0]. It is kept in
            // the handle because it fixes the header length, and the rest of the header may arrive
            // in a later call.
            h->inVersion = in[0];
            h->state = XATTR_STATE_HEADER;
            continue;
        case XATTR_STATE_HEADER: {
            // The state stays at HEADER after a corrupt header, so each later call lands here. All
            // input is reported as used and counted in total, letting the sender carry on to the
            // end of the stream.
            if (h->discarding) {
                *used = size;
                h->total += left;
                return 0;
            }
            // Version 1 has a 32-bit value length at offset 9, so its fields end at byte 13; in
            // version 2 they end at 17. An unknown version is collected at the longer length and
            // refused below.
            uint32_t length = h->inVersion == 1 ? XATTR_HEADER_LEN_V1 : XATTR_HEADER_LEN;
            h->headerCursor += take(h->header + h->headerCursor, length - h->headerCursor);
            if (h->headerCursor < length)
                return 0;
            uint8_t version = h->header[0];
            uint32_t magic = GetFour(h->header + 1);
            h->nameLength = GetFour(h->header + 5);
            // Version 2 carries a 64-bit length of which the low half is used.
            h->valueLength = GetFour(h->header + (version == 1 ? 9 : 13));
            const char *bad = nullptr;
            if (version != 1 && version != 2) {
                TRACE(TR_XATTR, "psXattrWrite: invalid SDB version (%d) detected! %s\n", version,
                      path ? path : "");
                bad = "version";
            } else if (magic != XATTR_STREAM_MAGIC) {
                TRACE(TR_XATTR, "psXattrWrite: invalid magic number detected! %s\n",
                      path ? path : "");
                bad = "magic";
            } else if (h->nameLength > XATTR_MAX_NAME_LEN) {
                TRACE(TR_XATTR, "psXattrWrite: invalid name length detected! %s\n",
                      path ? path : "");
                bad = "name length";
            }
            if (bad != nullptr) {
                // Nothing after a corrupt header can be trusted: this call's
                // input and every later one is dropped.
                h->discarding = 1;
                freeBuffers(h);
                *used = size;
                // Adds only the bytes not yet taken, as take has already counted the header's
                // share.
                h->total += left;
                return 0;
            }
            if (h->valueLength > XATTR_MAX_VALUE_LEN) {
                // More than any file system takes: the value's bytes are
                // passed over without being held, and the record is refused
                // when it is complete.
                TRACE(TR_XATTR, "psXattrWrite: value of %u bytes is too long! %s\n",
                      (unsigned)h->valueLength, path ? path : "");
                if (h->valueBuf != nullptr)
                    VUD_FREE(h->valueBuf);
                h->valueBuf = nullptr;
                h->valueBufSize = 0;
            } else if (h->valueBuf == nullptr || h->valueBufSize < h->valueLength) {
                TRACE(TR_XATTR_DETAIL, "     Resetting XattrDataLength from %d to %d\n",
                      (int)h->valueBufSize, (int)h->valueLength);
                if (h->valueBuf != nullptr)
                    VUD_FREE(h->valueBuf);
                // At least one byte is requested, so that an empty value still has a non-null
                // buffer: null means in the states below that the value cannot be stored.
                h->valueBuf =
                    static_cast<unsigned char *>(VUD_MALLOC(h->valueLength ? h->valueLength : 1));
                h->valueBufSize = h->valueBuf ? h->valueLength : 0;
            }
            h->state = XATTR_STATE_NAME;
            continue;
        }
        case XATTR_STATE_NAME:
            h->nameCursor += take(reinterpret_cast<unsigned char *>(h->nameBuf) + h->nameCursor,
                                  h->nameLength - h->nameCursor);
            if (h->nameCursor < h->nameLength)
                return 0;
            // The stream carries no terminator, and the buffer may still hold the end of a longer
            // earlier name.
            h->nameBuf[h->nameLength] = '\0';
            h->state = XATTR_STATE_VALUE;
            continue;
        case XATTR_STATE_VALUE:
            if (h->valueBuf == nullptr) {
                // No memory for this value: its bytes are passed over.
                uint32_t skip = h->valueLength - h->valueCursor;
                // Passing over exactly valueLength bytes, over several calls if need be, keeps the
                // next header in its place.
                skip = skip < left ? skip : left;
                in += skip;
                left -= skip;
                *used += skip;
                h->total += skip;
                h->valueCursor += skip;
            } else {
                h->valueCursor +=
                    take(h->valueBuf + h->valueCursor, h->valueLength - h->valueCursor);
            }
            // When the last byte is here the loop runs on to DONE in the same call, so the final
            // attribute is set without waiting for more input. An empty value needs no input at
            // all.
            if (h->valueCursor < h->valueLength)
                return 0;
            h->state = XATTR_STATE_DONE;
            continue;
        case XATTR_STATE_DONE: {
            // Counts completed records, including those whose attribute is then refused or fails
            // to be set.
            h->count++;
            // Flag 0 creates or replaces; XATTR_CREATE fails if the name is already on the object.
            int flags = replaceAllowed(spec, h->nameBuf) ? 0 : XATTR_CREATE;
            // Stays -1 when no attempt is made, so a value that was too long or found no memory is
            // traced like a failed set.
            int rc = -1;
            if (h->valueLength > XATTR_MAX_VALUE_LEN)
                nlprintf(1590, h->nameBuf, path ? path : "", E2BIG, strerror(E2BIG));
            else if (h->valueBuf != nullptr && path != nullptr)
                rc = setOnObject(h, path, flags);
            if (rc != 0)
                TRACE(TR_XATTR,
                      "     Error writing EA Entry %s. Name Length is %d. Data Length is %d. "
                      "Name '%s'.\n",
                      path ? path : "", (int)h->nameLength, (int)h->valueLength, h->nameBuf);
            h->state = XATTR_STATE_START;
            continue;
        }
        default:
            TRACE(TR_XATTR, "psXattrWrite: stream not opened\n");
            return 0;
        }
    }
}

int psXattrClose(void *handle) {
    auto *h = static_cast<XattrHandle *>(handle);
    // The mode is read through the stored file handle, so the stream must be closed before that
    // handle is released.
    if (h == nullptr || h->hdr.fileHandle == nullptr)
        return 0;
    unsigned mode = h->hdr.fileHandle->openMode;
    if (!fioIsReadMode(mode) && !fioIsWriteMode(mode))
        TRACE(TR_XATTR, "psXattrClose() Unknown open type detected!\n");
    freeBuffers(h);
    // A later read or write on the closed handle moves no data. Closing twice is harmless, because
    // freeBuffers has cleared the pointers.
    h->state = XATTR_STATE_CLOSED;
    return 0;
}
