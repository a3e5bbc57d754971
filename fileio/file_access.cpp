// The open-file record, the file-data row of the block stream, and the
// small file operations of the restore engine.
#include "fileio/file_access.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "fileio/attrib_apply.h"
#include "fileio/file_attrib.h"
#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/fileio_globals.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_services.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/trace.h"
#include "platform/acl.h"
#include "platform/file_primitives.h"
#include "platform/mount_table.h"
#include "platform/stat_timeout.h"

// Opens, streams and closes file system objects for a caller that moves their data in pieces.
// HlOpen turns a mode number into a FileHandle backed by a descriptor, a dmFile or neither.
// FileOpen puts a DataStream on that record, FileRead or FileWrite move bytes through it, and
// FileClose finishes the object and frees the stream. HlClose then closes and frees the record, so
// it has to come after FileClose, which still uses it. Threads share a mutex-guarded list of
// locked paths and two sequence counters. The remaining functions check and delete objects by
// name.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

std::atomic<uint32_t> g_fileSeq{0};
std::atomic<uint32_t> g_dataSeq{0};

// The paths that threads are writing (one path, one writer thread), guarded
// by the layer's file mutex.
struct WrittenPath {
    pthread_t thread;
    std::string path;
};
// Callers hold the file mutex for as long as they use the returned reference, because a push_back
// or erase by another thread would move the elements under them.
std::vector<WrittenPath> &writtenPaths() {
    static std::vector<WrittenPath> paths;
    return paths;
}

// Refuses with 106 when another thread holds the same path text; it does not wait. A thread that
// already holds the path gets a further entry, so each successful call needs its own unlockPath.
// Paths are compared as strings, so two spellings of one file do not collide.
int lockPath(const char *path) {
    fioMutexLock();
    int rc = 0;
    pthread_t self = pthread_self();
    for (const WrittenPath &w : writtenPaths())
        if (w.path == path && !pthread_equal(w.thread, self)) {
            TRACE(TR_FILEOPS, "HlOpen: file %s locked by another thread.\n", path);
            rc = 106;
            break;
        }
    if (rc == 0)
        writtenPaths().push_back({self, path});
    fioMutexUnlock();
    return rc;
}

// Removes one entry of the calling thread, so the unlock must come from the thread that locked.
// Called from a different thread it finds no match and the entry stays, refusing the path to
// others.
void unlockPath(const char *path) {
    fioMutexLock();
    auto &paths = writtenPaths();
    pthread_t self = pthread_self();
    for (auto it = paths.begin(); it != paths.end(); ++it)
        if (it->path == path && pthread_equal(it->thread, self)) {
            paths.erase(it);
            break;
        }
    fioMutexUnlock();
}

constexpr uint32_t DS_MAGIC = 0x0F1E2D3C;
constexpr uint8_t DS_LAST_HOLE = 0x01; // the last piece written became a hole
constexpr uint8_t DS_HOLES_OK = 0x02;  // holes may be made
constexpr uint8_t DS_OPEN_FLAG = 0x04;
// Also the size of the zero buffer in leaveHole, so no piece handed to that function may be longer
// than this.
constexpr uint16_t DS_HOLE_BLOCK = 1024;
constexpr uint8_t DS_OPEN_FLAGS = DS_HOLES_OK | DS_OPEN_FLAG;

// The data stream of the file-data row.
struct DataStream {
    // Tested by streamFor and FileClose before the other fields are used, and overwritten when
    // FileClose releases the stream.
    uint32_t magic;
    uint32_t seqNum;
    uint64_t position; // bytes read or written so far
    uint8_t flags;
    uint16_t holeBlock;
    // Borrowed from the caller: FileClose leaves the record in place, and HlClose frees it.
    FileHandle *fh;
    uint64_t base; // file offset of the first byte (a partial recall starts inside)
    // Grown by FileWrite and kept NUL-terminated; linkLen does not count the terminator. FileClose
    // frees it.
    char *link;    // a symbolic link's target as it is received
    unsigned linkLen;
};

// Mode 256 counts as writing here, which lets FileWrite accept it, whereas the local "writing"
// flags in HlOpen and FileClose cover just 2 and 4. Keep the two notions apart when adding a mode.
bool isWriteMode(uint16_t mode) {
    return mode == 2 || mode == 4 || mode == 256;
}
bool isReadMode(uint16_t mode) {
    return mode == 1 || mode == 8 || mode == 128;
}
bool hasAttrib(const FileHandle *fh) {
    return !(fh->flags & FIO_FH_NO_ATTRIB);
}
bool isLinkObject(const FileHandle *fh) {
    return hasAttrib(fh) && fioIsSymlinkAttrib(&fh->attrib);
}

// Gives the write side its own code: where TransErrno yields 164, a write reports 165, while
// FileRead turns the same 164 into 152.
int writeErr(int err) {
    int rc = TransErrno(err, "write");
    return rc == 164 ? 165 : rc;
}

// Writes all n bytes at the file's current offset.
int writeAll(FileHandle *fh, const unsigned char *p, unsigned n) {
    // A short write is not an error: the loop moves p forward and goes on with the rest. Zero
    // bytes written would loop forever, so it is turned into an error, EIO here and ENOSPC for a
    // plain descriptor.
    if (fh->dmFile != nullptr) {
        while (n > 0) {
            long w = vudFileWrite(fh->dmFile, p, n, 0);
            if (w <= 0)
                return writeErr(w == 0 ? EIO : errno);
            p += w;
            n -= (unsigned)w;
        }
        return 0;
    }
    // Directories, links and special files have no descriptor; data sent to them is accepted and
    // dropped.
    if (fh->fd < 0)
        return 0;
    while (n > 0) {
        ssize_t w = write(fh->fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return writeErr(w == 0 ? ENOSPC : errno);
        p += w;
        n -= (unsigned)w;
    }
    return 0;
}

// Leaves n bytes at the current offset as a hole.  A file written over in
// place gets the range punched (or zeros where punching is not supported),
// so that none of its old bytes shows through.
int leaveHole(FileHandle *fh, unsigned n) {
    // A null buffer with a last argument of 1 asks for the hole, in contrast to the data call in
    // writeAll, which passes 0.
    if (fh->dmFile != nullptr)
        return vudFileWrite(fh->dmFile, nullptr, n, 1) < 0 ? writeErr(errno) : 0;
    if (fh->fd < 0)
        return 0;
    // In a truncated or new file, skipping ahead is enough, since unwritten ranges read as zeros.
    // In a file that kept its old content the range has to be cleared explicitly.
    if (fh->flags & FIO_FH_IN_PLACE) {
        off_t at = lseek(fh->fd, 0, SEEK_CUR);
        if (at < 0)
            return TransErrno(errno, "lseek");
        if (fallocate(fh->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) != 0) {
            static const unsigned char zeros[DS_HOLE_BLOCK] = {};
            // writeAll has already moved the offset past the range, so this path must return
            // before the lseek below, which would skip another n bytes.
            return writeAll(fh, zeros, n);
        }
    }
    // Punching leaves the file offset where it was, so this seek is needed after a punch as well.
    // Seeking past the end does not lengthen the file; FileClose deals with a hole at the very
    // end.
    if (lseek(fh->fd, n, SEEK_CUR) < 0)
        return TransErrno(errno, "lseek");
    return 0;
}

bool allZero(const unsigned char *p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Gives "/a" for "/a/b", "/" for "/a" and "." for a name without a slash. The result points into
// buf and is valid until buf changes or goes away.
const char *parentOf(const char *path, std::string &buf) {
    buf = path;
    size_t slash = buf.find_last_of('/');
    if (slash == std::string::npos)
        buf = ".";
    else if (slash == 0)
        buf = "/";
    else
        buf.resize(slash);
    return buf.c_str();
}

} // namespace

// Has to be asked between FileClose, which sets the warning, and HlClose, which frees the record.
// A null record gives 0.
int fioFileHandleWarning(const FileHandle *fh) {
    return fh ? fh->attrWarning : 0;
}

// ---- Open and close -----------------------------------------------------------------

int HlOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, const dmiRecallContext_t *context,
           uint64_t *size, FileHandle **handle, const uint64_t *recordedSize) {
    if (handle == nullptr || spec == nullptr)
        return 109;
    *handle = nullptr;
    const char *path = fmGetFullName(spec);
    if (path == nullptr)
        return 102;
    int flags;
    bool inPlace = false;
    switch (mode) {
    case 1:
    case 8:
    case 128:
        flags = O_RDONLY | O_NONBLOCK;
        break;
    case 4:
        flags = O_WRONLY | O_CREAT | O_EXCL;
        break;
    case 256:
        flags = O_WRONLY;
        break;
    case 2:
        // Without a recorded size, or for a sparse object, the file is simply truncated. Otherwise
        // the old file is written over in place when the new object is at least as large and the
        // old size is at most 999999: a recorded size of 4000 with an object of 5000 stays in
        // place, with an object of 3000 it is truncated.
        if (recordedSize == nullptr || (attrib && (attrib->flagsA & ATTRIB_A_SPARSE))) {
            flags = O_WRONLY | O_CREAT | O_TRUNC;
        } else if (attrib && attrib->objSize >= *recordedSize && *recordedSize <= 999999ull) {
            bool truncate = false;
            if (vudTarnwellIsInstalled(spec->fs) == 0) {
                // The migration state is queried through a session, so one is created first if
                // none exists. If there is still none, or the query fails, truncate stays false
                // and the file is written in place.
                if (dmiGetSid() == 0)
                    vudCreateSession(nullptr, 0, 0);
                migStatus status{};
                if (dmiGetSid() != 0 && smGetAttrib(spec, nullptr, nullptr, 0, &status) == 0 &&
                    status.state == DMI_STATE_MIGRATED)
                    truncate = true;
            }
            TRACE(TR_FILEOPS, "smIsFileResident for %s: %d\n", path, truncate ? 0 : 1);
            // No O_CREAT here, since a recorded size means the file was found earlier. If it has
            // vanished meanwhile, the open fails instead of making a new one.
            flags = truncate ? (O_WRONLY | O_TRUNC) : O_WRONLY;
            inPlace = !truncate;
        } else {
            flags = O_WRONLY | O_CREAT | O_TRUNC;
        }
        break;
    default:
        return 109;
    }
    const bool reading = isReadMode(mode);
    const bool writing = mode == 2 || mode == 4;
    unsigned creationMode = 0;
    if (reading) {
        if (attrib == nullptr) {
            TRACE(TR_FILEOPS, "HlOpen: Received a NULL attrib pointer\n");
            return 109;
        }
        if (size != nullptr)
            *size = attrib->objSize;
    } else if (mode != 256) {
        // Only the permission bits are used for creation; FileClose applies the full recorded mode
        // once the data is written. Without attributes the file starts, and stays, with 0600 less
        // the umask.
        creationMode = attrib ? (attrib->dep.mode & 0777) : 0600;
    }
    const unsigned objType = attrib ? fioObjType(attrib) : ATTRIB_KIND_FILE;
    const bool link = attrib && fioIsSymlinkAttrib(attrib);
    int fd = -1;
    dmiFile_t *dmFile = nullptr;
    int aclReset = 0;
    bool pathLocked = false;

    if (objType == ATTRIB_KIND_SPECIAL && !link) {
        if (S_ISSOCK(attrib->dep.mode))
            return 172;
        // mknod fails on an existing name, so mode 2 clears it first; a missing name is fine. Mode
        // 4 does not unlink, so an existing object makes mknod fail there.
        if (mode == 2 && unlink(path) != 0 && errno != ENOENT)
            return TransErrno(errno, "unlink");
        if (writing) {
            dev_t dev = makedev(attrib->dep.devMajor, attrib->dep.devMinor);
            if (mknod(path, (attrib->dep.mode & S_IFMT) | creationMode, dev) != 0)
                return TransErrno(errno, "mknod");
        }
    }
    if (writing) {
        // The type is settled before the open because the EROFS mapping further down and the ACL
        // reset in FileClose depend on it. 0xFFFF stands for an unknown type, and then the file
        // system is asked.
        fioStatFSInfo info{};
        if (spec->bFsTypeKnown && spec->fsBasicType != 0xFFFF) {
            // The caller knows the file system of this directory already.
            info.fsTypeCode = spec->fsBasicType;
        } else {
            int rc = fioStatFSType(spec, &info);
            if (rc != 0) {
                TRACE(TR_FILEOPS, "HlOpen: fioStatFS() failed, rc(%d).\n", rc);
                return rc;
            }
        }
        spec->fsBasicType = (uint16_t)info.fsTypeCode;
        if (info.fsTypeCode == FS_TYPE_VREX)
            aclReset = 1;
        if (attrib && (attrib->flagsB & 0x08))
            return 204;
    } else if ((mode == 1 || mode == 8) && fioOptPreserveLastAccess() &&
               spec->fsBasicType == FS_TYPE_NSS) {
        // For reading, fsBasicType is not looked up here, so this relies on what the spec already
        // carries.
        flags |= O_NOATIME;
    }

    if (mode == 128 || mode == 256) {
        int rc = vudFileOpen(path, mode, flags, context, &dmFile);
        if (rc == 102)
            return 102;
        if (rc != 0)
            return TransErrno(errno, "dmiFileOpen");
    } else if (objType == ATTRIB_KIND_DIR) {
        // A directory is never opened; one that is written is made when it
        // is missing (its owner, mode and times come later).
        if (writing && mkdir(path, 0700) != 0 && errno != EEXIST)
            return TransErrno(errno, "mkdir");
    } else if (link || objType == ATTRIB_KIND_SPECIAL) {
        // No descriptor: a link is read with readlink and made at close.
        if (writing && link) {
            // The link itself is made in FileClose, when its target has arrived. Checking the
            // parent now reports a missing directory before any data is moved. Mode 4 also refuses
            // an existing name here with 108, while mode 2 leaves the replacing to FileClose.
            struct stat st;
            std::string parent;
            if (lstat(parentOf(path, parent), &st) != 0)
                return TransErrno(errno, "lstat");
            if (mode == 4 && lstat(path, &st) == 0)
                return 108;
        }
    } else {
        // Mode 8 takes the path lock too although it reads, so it excludes writers of other
        // threads and is excluded by them. Mode 1 takes none.
        if (mode == 2 || mode == 4 || mode == 8) {
            int rc = lockPath(path);
            if (rc != 0)
                return rc;
            pathLocked = true;
        }
        // With O_NOFOLLOW a symbolic link as the last path component makes the open fail with
        // ELOOP, which the retry below depends on. The record keeps "flags", without these
        // additions.
        int openFlags = flags | O_CLOEXEC | (writing ? O_NOFOLLOW : 0);
        int dirFd = -1;
        const char *leaf = nullptr;
        const bool relative = fmBaseRelative(spec, &dirFd, &leaf);
        auto openIt = [&](int how) {
            return relative ? openat(dirFd, leaf, how, creationMode)
                            : open(path, how, creationMode);
        };
        fd = openIt(openFlags);
        // O_CREAT is added for the retry because an in-place open lacks it and the name has just
        // been removed.
        if (fd < 0 && mode == 2 && errno == ELOOP) {
            // A symbolic link where the file is to be: the link is replaced,
            // never written through.
            if ((relative ? unlinkat(dirFd, leaf, 0) : unlink(path)) == 0)
                fd = openIt(openFlags | O_CREAT);
        }
        if (fd < 0) {
            // Saved at once, because unlockPath and the tracing may change errno.
            int err = errno;
            if (pathLocked)
                unlockPath(path);
            if (err == EBUSY) {
                TRACE(TR_FILEOPS, "Got EBUSY trying to open the file %s\n", path);
                return 933;
            }
            if (err == EINVAL)
                return 106;
            if (err == EROFS && writing && spec->fsBasicType == FS_TYPE_VREX) {
                TRACE(TR_FILEOPS,
                      "HlOpen(%s): open(%o %hx) got EROFS. Re-map it to EACCES on VREX!\n", path,
                      openFlags, mode);
                return 106;
            }
            if (err == ELOOP)
                return 106;
            return TransErrno(err, "open");
        }
        if (mode == 8 && (spec->fsBasicType == 0 || spec->fsBasicType == 0xFFFF ||
                          spec->fsBasicType == FS_TYPE_XFS)) {
            // Start and length are zero, which for fcntl means the whole file. F_SETLK does not
            // wait, so a conflicting write lock held by another process fails the open. The lock
            // ends when the descriptor is closed.
            struct flock lk {};
            lk.l_type = F_RDLCK;
            lk.l_whence = SEEK_SET;
            if (fcntl(fd, F_SETLK, &lk) != 0) {
                int err = errno;
                close(fd);
                // No test of pathLocked is needed, since mode 8 has taken the path lock by this
                // point.
                unlockPath(path);
                return TransErrno(err, "fcntl");
            }
        }
    }

    // Both allocations are made before either is checked, so one block can undo everything
    // acquired so far: memory, descriptor, dmFile and path lock. The record starts zeroed, but fd
    // must be set explicitly because 0 is a valid descriptor.
    auto *fh = static_cast<FileHandle *>(VUD_CALLOC(1, sizeof(FileHandle)));
    char *name = static_cast<char *>(VUD_MALLOC(strlen(path) + 1));
    if (fh == nullptr || name == nullptr) {
        if (fh)
            VUD_FREE(fh);
        if (name)
            VUD_FREE(name);
        if (fd >= 0)
            close(fd);
        if (dmFile)
            vudFileClose(dmFile);
        if (pathLocked)
            unlockPath(path);
        return 102;
    }
    strcpy(name, path);
    fh->magic = FIO_FH_MAGIC;
    fh->seqNum = ++g_fileSeq;
    fh->fd = fd;
    fh->openMode = mode;
    fh->openFlags = flags;
    fh->creationMode = creationMode;
    fh->recordedSize = recordedSize ? *recordedSize : 0;
    if (attrib) {
        // The record works on its own copy, so filling the top fields does not alter the caller's
        // attributes.
        fh->attrib = *attrib;
        fioAttribFillTop(&fh->attrib);
    } else {
        fh->flags |= FIO_FH_NO_ATTRIB;
    }
    if (inPlace)
        fh->flags |= FIO_FH_IN_PLACE;
    fh->aclResetPending = aclReset;
    fh->dmFile = dmFile;
    fh->fullName = name;
    fh->pathLocked = pathLocked ? 1 : 0;
    *handle = fh;
    TRACE(TR_FILEOPS, "HlOpen: file successfully opened: seqNum = %ld\n", (long)fh->seqNum);
    return 0;
}

// The record is freed even when the close fails; the code returned is then the only trace of it.
// Call it on the thread that opened the file, as unlockPath matches the calling thread.
int HlClose(FileHandle *fh) {
    if (fh == nullptr || fh->magic != FIO_FH_MAGIC)
        return 110;
    int rc = 0;
    if (fh->dmFile != nullptr) {
        if (vudFileClose(fh->dmFile) != 0)
            rc = TransErrno(errno, "dmiFileClose");
        fh->dmFile = nullptr;
    } else if (fh->fd >= 0) {
        if (close(fh->fd) != 0)
            rc = TransErrno(errno, "close");
        fh->fd = -1;
    }
    // Immutability is committed after the descriptor is closed, and just when that close
    // succeeded. The cached attributes are freed either way.
    if (fh->cachedVrexAttrs != nullptr) {
        if (TEST_VREX_IMMUTABLE.set && rc == 0)
            psCommitImmutability(fh->fullName, fh->attrib.dep.mode, fh->cachedVrexAttrs);
        VUD_FREE(fh->cachedVrexAttrs);
        fh->cachedVrexAttrs = nullptr;
    }
    // Must precede freeing fullName, which unlockPath compares with the list.
    if (fh->pathLocked)
        unlockPath(fh->fullName);
    fh->magic = FIO_FH_CLOSED;
    VUD_FREE(fh->fullName);
    VUD_FREE(fh);
    return rc;
}

// ---- The file-data row ----------------------------------------------------------------

int FileOpen(fileSpec_t *spec, Attrib *, uint16_t mode, uint64_t *size, void **handle,
             FileHandle *file) {
    *handle = nullptr;
    if (file == nullptr || file->magic != FIO_FH_MAGIC)
        return 110;
    if (isReadMode(mode)) {
        uint64_t n = file->attrib.objSize;
        if (size != nullptr)
            *size = n;
        // An object of size 0 gives success with a null handle. The caller must take that as
        // "nothing to read", because FileRead and FileClose answer a null handle with 110.
        if (n == 0)
            return 0;
    }
    auto *ds = static_cast<DataStream *>(VUD_CALLOC(1, sizeof(DataStream)));
    if (ds == nullptr)
        return 102;
    ds->magic = DS_MAGIC;
    ds->seqNum = ++g_dataSeq;
    ds->fh = file;
    ds->flags = DS_OPEN_FLAGS;
    ds->holeBlock = DS_HOLE_BLOCK;
    // FileWrite adds this base to the position when it lines pieces up with blocks of the file,
    // not of the stream.
    ds->base = file->dmFile ? file->dmFile->offset : 0;
    *handle = ds;
    const char *name = spec ? fmGetFullName(spec) : nullptr;
    TRACE(TR_FILEOPS, "FileOpen: Opening %s for %s...\n", name ? name : "",
          isReadMode(mode) ? "reading" : "writing");
    return 0;
}

namespace {

// The data stream of a read or write call, or in *refusal the code that
// ends the call: 110 bad handle, 106 wrong mode, the RETURNRC test value.
DataStream *streamFor(void *handle, unsigned *moved, bool writing, int *refusal) {
    // The count is cleared before any check, so a refused call reports 0 bytes; "moved" must
    // therefore not be null. The handle is checked before the mode, as the mode is read through
    // it.
    auto *ds = static_cast<DataStream *>(handle);
    *moved = 0;
    if (ds == nullptr || ds->magic != DS_MAGIC) {
        *refusal = 110;
        return nullptr;
    }
    if (!(writing ? isWriteMode(ds->fh->openMode) : isReadMode(ds->fh->openMode))) {
        *refusal = 106;
        return nullptr;
    }
    if (TEST_RETURNRC.set) {
        *refusal = TEST_RETURNRC.number;
        return nullptr;
    }
    return ds;
}

} // namespace

int FileRead(void *handle, void *buffer, unsigned length, unsigned *moved) {
    int refusal = 0;
    DataStream *ds = streamFor(handle, moved, false, &refusal);
    if (ds == nullptr)
        return refusal;
    FileHandle *fh = ds->fh;
    long n = 0;
    int err = 0;
    // readlink returns the whole target each time, and position selects the part still to be
    // delivered. A target of 10 bytes read with length 4 comes as 4, 4, 2 and then 0 bytes.
    if (isLinkObject(fh)) {
        char target[PATH_MAX];
        ssize_t len = readlink(fh->fullName, target, sizeof target);
        if (len < 0) {
            err = errno;
        } else if ((uint64_t)len > ds->position) {
            n = (long)std::min<uint64_t>(length, (uint64_t)len - ds->position);
            memcpy(buffer, target + ds->position, (size_t)n);
        }
    } else if (fh->dmFile != nullptr) {
        n = vudFileRead(fh->dmFile, buffer, length);
        if (n < 0)
            err = errno;
    } else if (fh->fd >= 0) {
        // A read interrupted by a signal before any byte arrived is repeated. A result of 0 is the
        // end of the data and is returned as success with a count of 0.
        do
            n = read(fh->fd, buffer, length);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            err = errno;
    }
    if (err != 0) {
        if (err == ECONNABORTED) {
            TRACE(TR_FILEOPS, "FileRead: Received file accessed ECONNABORTED: %s\n", fh->fullName);
            return 830;
        }
        if (err == EINVAL)
            return 152;
        int rc = TransErrno(err, "read");
        return rc == 164 ? 152 : rc;
    }
    *moved = (unsigned)n;
    ds->position += (uint64_t)n;
    return 0;
}

// An empty range counts as all zero, so length 0 gives 1 when the option is on.
int IsItSparse(const unsigned char *data, unsigned offset, unsigned length) {
    return fioOptMakeSparse() && allZero(data + offset, length) ? 1 : 0;
}

int FileWrite(void *handle, void *data, unsigned length, unsigned *moved) {
    int refusal = 0;
    DataStream *ds = streamFor(handle, moved, true, &refusal);
    if (ds == nullptr)
        return refusal;
    FileHandle *fh = ds->fh;
    const auto *p = static_cast<const unsigned char *>(data);
    // Pieces of the target are collected until FileClose makes the link. The total must stay below
    // PATH_MAX so that the terminator fits: with a limit of 4096, 4000 bytes plus 95 are accepted
    // and 4000 plus 96 give 150.
    if (isLinkObject(fh) && fh->openMode != 256) {
        // The target of a symbolic link, made at close.
        if ((uint64_t)ds->linkLen + length >= PATH_MAX)
            return 150;
        char *grown = static_cast<char *>(VUD_REALLOC(ds->link, ds->linkLen + length + 1));
        if (grown == nullptr)
            return 102;
        // Stored after the null check, so that a failed allocation leaves the stream with its old
        // pointer for FileClose to free.
        ds->link = grown;
        memcpy(ds->link + ds->linkLen, p, length);
        ds->linkLen += length;
        ds->link[ds->linkLen] = '\0';
        *moved = length;
        ds->position += length;
        return 0;
    }
    const unsigned B = ds->holeBlock;
    const bool holesAllowed =
        (ds->flags & DS_HOLES_OK) && fioOptMakeSparse() && hasAttrib(fh) &&
        ((fh->attrib.flagsA & ATTRIB_A_SPARSE) || (fh->attrib.bindInfo & ATTRIB_BIND_OLD_FORMAT));
    // A cheap first look at the first and last byte of the windows, which decides just whether the
    // block-wise path is worth taking. For 2500 bytes it looks at the windows at 0 and 1024. A hit
    // proves nothing yet: each piece is tested in full before it becomes a hole.
    bool probe = false;
    if (holesAllowed) {
        if (length > B) {
            for (unsigned off = 0; off < length - B && !probe; off += B)
                probe = p[off] == 0 && p[off + B - 1] == 0;
        } else if (length > 0) {
            probe = p[0] == 0 && p[length - 1] == 0;
        }
    }
    int rc = 0;
    if (!probe) {
        rc = writeAll(fh, p, length);
        if (rc != 0)
            return rc;
        ds->flags &= (uint8_t)~DS_LAST_HOLE;
        *moved = length;
        ds->position += length;
        return 0;
    }
    TRACE(TR_FILEOPS,
          "FileWrite: Need to check for possible sparse holes at position %lld...%lld\n",
          (long long)ds->position, (long long)(ds->position + length));
    unsigned done = 0;
    // Handles the next n bytes as one hole or one write and records which it was. The counters
    // move on success alone, so they stay at the start of a failed piece.
    auto piece = [&](unsigned n) -> int {
        int prc;
        if (allZero(p + done, n)) {
            prc = leaveHole(fh, n);
            ds->flags |= DS_LAST_HOLE;
        } else {
            prc = writeAll(fh, p + done, n);
            ds->flags &= (uint8_t)~DS_LAST_HOLE;
        }
        if (prc == 0) {
            done += n;
            ds->position += n;
        }
        return prc;
    };
    // Distance to the next block boundary of the file. At offset 1500 that is 1024 - 476 = 548, so
    // 3000 bytes go out as 548, 1024, 1024 and 404. On a boundary d is a full block.
    unsigned d = B - (unsigned)((ds->base + ds->position) % B);
    if (d > length)
        d = length;
    // After a hole, the rest of the block is tested for zeros as well, so the hole can continue.
    // After data, an unaligned head is written as it is, since its block already holds data.
    if (ds->flags & DS_LAST_HOLE) {
        rc = piece(d);
    } else if (d != B && d != length) {
        rc = writeAll(fh, p, d);
        if (rc == 0) {
            done = d;
            ds->position += d;
        }
    }
    while (rc == 0 && done < length)
        rc = piece(std::min<unsigned>(B, length - done));
    *moved = done;
    // The count covers the pieces that went through even when a later one failed.
    return rc;
}

int FileClose(void *handle) {
    auto *ds = static_cast<DataStream *>(handle);
    if (ds == nullptr || ds->magic != DS_MAGIC)
        return 110;
    FileHandle *fh = ds->fh;
    int rc = 0;
    // Done before owner and mode are applied below, and skipped when ACLs were already restored,
    // which a reset would undo.
    if (fh->aclResetPending && !(fh->flags & FIO_FH_ACLS_RESTORED)) {
        TRACE(TR_FILEOPS, "FileClose: ACL Reset Trigger\n");
        psStructACLReset(fh->fullName, fh->fd);
        fh->aclResetPending = 0;
    }
    const bool writing = fh->openMode == 2 || fh->openMode == 4;
    // Every exit after the handle check goes through here, so that the stream and its link buffer
    // are released on errors too. The FileHandle stays open for HlClose.
    auto done = [&](int result) {
        ds->magic = FIO_FH_CLOSED;
        if (ds->link)
            VUD_FREE(ds->link);
        VUD_FREE(ds);
        return result;
    };
    auto applyAttribs = [&](int fd, unsigned what) {
        fioApplyFailure failure{};
        if (fioSetOwnerModeTimes(fd, fh->fullName, &fh->attrib, what, &failure) != 0) {
            TRACE(TR_FILEOPS, "FileClose: %s failed for %s, errno %d\n", failure.call, fh->fullName,
                  failure.err);
            // Attributes that cannot be set do not fail the close, as the data is in place; the
            // caller learns of it through fioFileHandleWarning.
            fh->attrWarning = RC_ATTRIBS_NOT_SET;
        }
    };
    if (writing && isLinkObject(fh)) {
        if (ds->linkLen == 0)
            return done(0);
        struct stat st;
        // symlink does not replace an existing name, so a non-directory is removed first. A
        // directory is left alone and makes symlink fail.
        if (lstat(fh->fullName, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(fh->fullName) != 0)
            return done(TransErrno(errno, "unlink"));
        if (symlink(ds->link, fh->fullName) != 0)
            return done(TransErrno(errno, "symlink"));
        applyAttribs(-1, FIO_APPLY_OWNER | FIO_APPLY_TIMES);
        return done(0);
    }
    // A file written over in place may keep an old tail: 3000 bytes received over an old file of
    // 4000 cut it to 3000. If the file is shorter than the bytes received, because a hole ends it,
    // it is lengthened instead.
    if ((fh->flags & FIO_FH_IN_PLACE) && fh->fd >= 0) {
        struct stat st;
        if (fstat(fh->fd, &st) == 0 && (uint64_t)st.st_size != ds->position) {
            TRACE(TR_FILEOPS,
                  "FileClose: Bytes received %llu does not match file size %llu for file %s.\n",
                  (unsigned long long)ds->position, (unsigned long long)st.st_size, fh->fullName);
            if (ftruncate(fh->fd, (off_t)ds->position) != 0)
                rc = TransErrno(errno, "ftruncate");
        }
    }
    // A hole made by seeking does not count towards the file size until something is written
    // behind it. Stepping back one byte and writing a zero fixes the size: for a hole ending at
    // 3072 the byte goes to offset 3071. It must come before the times are set, because a write
    // changes mtime.
    if ((ds->flags & DS_HOLES_OK) && (ds->flags & DS_LAST_HOLE)) {
        if (fh->openMode == 256)
            return done(0);
        if (fh->fd >= 0) {
            static const unsigned char zero = 0;
            if (lseek(fh->fd, -1, SEEK_CUR) < 0)
                return done(TransErrno(errno, "lseek"));
            int wrc = writeAll(fh, &zero, 1);
            if (wrc != 0)
                return done(wrc);
        }
    }
    if (writing && hasAttrib(fh)) {
        // Once ACLs are restored, owner and mode are left out: a chmod would change the mask of a
        // POSIX ACL.
        unsigned what = FIO_APPLY_TIMES;
        if (!(fh->flags & FIO_FH_ACLS_RESTORED))
            what |= FIO_APPLY_OWNER | FIO_APPLY_MODE;
        applyAttribs(fh->fd, what);
    }
    return done(rc);
}

// ---- Small file operations ----------------------------------------------------------

int fioCheckFileAccess(fileSpec_t *spec, int access, uint64_t *recordedSize) {
    const char *path = spec ? fmGetFullName(spec) : nullptr;
    if (path == nullptr)
        return 102;
    int err = 0;
    int dirFd = -1;
    const char *leaf = nullptr;
    // Below an open directory the name is looked up relative to it.
    const bool relative = fmBaseRelative(spec, &dirFd, &leaf);
    // Write access is judged by the owner's write bit of the object, following links, not by
    // asking the system about the caller. Root could write regardless of that bit, which is why it
    // gets the separate code 907. The size is stored only when the bit is set.
    if (access == FIO_ACCESS_WRITE) {
        struct stat st;
        int src = 0;
        if (relative) {
            src = fstatat(dirFd, leaf, &st, 0);
            err = src == 0 ? 0 : errno;
        } else {
            src = vudNFSsyscalls(path, 0, &st, VIRTFS_STAT, err);
        }
        if (src == 0) {
            if (st.st_mode & S_IWUSR) {
                if (recordedSize != nullptr)
                    *recordedSize = (uint64_t)st.st_size;
                return 0;
            }
            if (geteuid() == 0) {
                TRACE(TR_FIOATTRIBS, "fioCheckFileAccess: %s is read only. Result code = %d\n",
                      path, 907);
                return 907;
            }
            return 106;
        }
    } else {
        const int how = access == FIO_ACCESS_READ ? R_OK : F_OK;
        if ((relative ? faccessat(dirFd, leaf, how, 0) : ::access(path, how)) == 0)
            return 0;
        err = errno;
    }
    if (err == EACCES) {
        TRACE(TR_FIOATTRIBS, "fioCheckFileAccess: Access denied to %s. Result code = %d\n", path,
              106);
        return 106;
    }
    // Every error other than EACCES ends here, so 104 also covers cases such as a path component
    // that is not a directory.
    TRACE(TR_FIOATTRIBS, "fioCheckFileAccess: File not found: %s. Result code = %d\n", path, 104);
    return 104;
}

int fioDelete(fileSpec_t *spec) {
    const char *path = spec ? fmGetFullName(spec) : nullptr;
    if (path == nullptr)
        return 102;
    TRACE(TR_FILEOPS, "fioDelete: Deleting file '%s'\n", path);
    Attrib a{};
    int rc = fioGetAttrib(spec, &a, 0);
    // By the time the ACL or extended attributes are read, the type is already filled in, and the
    // type is all that is needed here. Other failures leave it unknown, so nothing is deleted.
    if (rc != 0 && rc != RC_ACL_INFO_FAILED && rc != RC_XATTR_INFO_FAILED)
        return rc;
    // A link goes to unlink even if it points to a directory. rmdir removes empty directories
    // only, so a filled one comes back as an error.
    if (fioObjType(&a) == ATTRIB_KIND_DIR && !fioIsSymlinkAttrib(&a))
        return rmdir(path) == 0 ? 0 : TransErrno(errno, "rmdir");
    return unlink(path) == 0 ? 0 : TransErrno(errno, "unlink");
}

int fioDirDelete(fileSpec_t *spec) {
    return fioDelete(spec);
}

int fioDeleteIfNeeded(fileSpec_t *spec, fileSpec_t *other) {
    if (spec == nullptr || other == nullptr)
        return 0;
    const char *path = fmGetFullName(spec);
    struct stat st;
    // The result of the delete is not passed on. If the link survives, HlOpen in mode 2 meets it
    // again and tries to replace it.
    if (path != nullptr && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        fioDelete(spec);
    return 0;
}

int fioUnxIsSymlinkToNowhere(const char *path) {
    struct stat st;
    // Any failure of stat counts, so a link that loops or whose target cannot be reached also
    // gives 1.
    return path != nullptr && lstat(path, &st) == 0 && stat(path, &st) != 0 ? 1 : 0;
}

int fioIsSymlinkToNowhere(fileSpec_t *spec) {
    return spec ? fioUnxIsSymlinkToNowhere(fmGetFullName(spec)) : 0;
}

int fioGetFileAttr(fileSpec_t *, Attrib *) {
    TRACE(TR_FIOATTRIBS, "fioGetFileAttr is not implemented\n");
    return 0;
}

int fioTapeDevExists(const char *, int *code) {
    if (code != nullptr)
        *code = 906;
    TRACE(TR_FILEOPS, "fioTapeDevExists() is UNSUPPORTED.\n");
    return 0;
}
