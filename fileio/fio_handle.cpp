// The block-stream handle and its driver.
#include "fileio/fio_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unordered_set>

#include "fileio/attrib_apply.h"
#include "fileio/build_path.h"
#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/sdb_stream.h"
#include "fileio/send_marker_state.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/external_object_id.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "platform/mount_table.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Ends a read: fioRead returns it when the table is used up and nothing was placed, and accepts it
// from a row's read as a normal end.
constexpr int RC_FINISHED = 121;
constexpr int RC_BAD_STREAM = 150;

// Reads the handle, so the pointer must refer to readable memory; isLive is the test for a pointer
// of unknown origin.
bool valid(const FIOHandle *h) {
    return h != nullptr && h->magicNum == FIO_HANDLE_MAGIC;
}

// The handles that are open now.  fioOpen is handed a pointer that may
// hold anything (a handle closed long ago, a variable never set): it is
// looked up here before it is read, never dereferenced on trust.
pthread_mutex_t liveLock = PTHREAD_MUTEX_INITIALIZER;
// Allocated once and never deleted, so the set outlives the destruction of other static objects at
// exit.
std::unordered_set<const FIOHandle *> &liveHandles() {
    static auto *live = new std::unordered_set<const FIOHandle *>;
    return *live;
}
void liveAdd(const FIOHandle *h) {
    psMutexLock(&liveLock, 1);
    liveHandles().insert(h);
    psMutexUnlock(&liveLock);
}
void liveRemove(const FIOHandle *h) {
    psMutexLock(&liveLock, 1);
    liveHandles().erase(h);
    psMutexUnlock(&liveLock);
}
bool isLive(const FIOHandle *h) {
    psMutexLock(&liveLock, 1);
    bool live = liveHandles().count(h) != 0;
    psMutexUnlock(&liveLock);
    // The set is asked first; only an address found in it is read by valid.
    return live && valid(h);
}

// A handle opened without attributes passes null on, so that the rows and HlOpen do not take its
// zeroed record for real attributes.
Attrib *attribOf(FIOHandle *h) {
    return (h->flags & FIO_bNoAttrib) ? nullptr : &h->attrib;
}

const char *nameOf(FIOHandle *h) {
    const char *n = h->fileSpec ? fmGetFullName(h->fileSpec) : nullptr;
    return n ? n : "";
}

// A stream header that cannot be read: message 20527 to the error log and
// the process return code.
int badHeader(FIOHandle *h) {
    char *text = nullptr;
    nlLogMessage(&text, 20527, nameOf(h));
    if (text != nullptr)
        VUD_FREE(text);
    GlobalRC::Instance()->set(20527);
    return RC_BAD_STREAM;
}

// 0 when the handle may be read (or written): 110 for a bad handle, 106 for
// a handle of the other direction.  The out count is cleared.
int checkCall(const FIOHandle *h, unsigned *count, bool writing, const char *call) {
    // Cleared before the tests, so a refused call also reports 0 bytes.
    if (count != nullptr)
        *count = 0;
    if (!valid(h)) {
        TRACE(TR_FILEOPS, "%s(): invalid handle\n", call);
        return 110;
    }
    const uint16_t m = h->openMode;
    bool allowed = writing ? (m == 2 || m == 4 || m == 256) : (m == 1 || m == 8 || m == 128);
    return allowed ? 0 : 106;
}

// Opens the current row's stream for writing when it is not open.
int openRowForWriting(FIOHandle *h, const sdbVectorEntry &row) {
    // A stream left open by an earlier block of the same row is reused, so several blocks of one
    // type go into one stream.
    if (h->flags & FIO_bStreamOpen)
        return 0;
    int rc =
        row.open(h->fileSpec, attribOf(h), h->openMode, nullptr, &h->streamHandle, h->hlHandle);
    if (rc == 0)
        h->flags |= FIO_bStreamOpen;
    return rc;
}

// Makes the block buffer ready for a payload of size bytes.
int prepareBuffer(FIOHandle *h, uint64_t size) {
    // The buffer holds at least size bytes. It is reused for small payloads only; one above
    // SDB_BUFFERED_MIN gets a new buffer each time. Callers refuse sizes above SDB_BUFFERED_MAX
    // first, as the size is cut to 32 bits here.
    uint32_t want = (uint32_t)std::max<uint64_t>(size, SDB_BUFFERED_MIN);
    if (h->blockBuffer != nullptr && size <= SDB_BUFFERED_MIN && h->blockBufferSize >= want)
        return 0;
    if (h->blockBuffer != nullptr)
        VUD_FREE(h->blockBuffer);
    h->blockBuffer = static_cast<unsigned char *>(VUD_MALLOC(want));
    h->blockBufferSize = h->blockBuffer ? want : 0;
    return h->blockBuffer ? 0 : 102;
}

void closeStream(FIOHandle *h, int *rc) {
    // vectorIndex must still name the row that opened the stream, so callers close before they
    // move it. With no open stream rc is not written, which is why callers start it at 0.
    if (!(h->flags & FIO_bStreamOpen))
        return;
    const sdbVectorEntry &row = sdbVector[h->vectorIndex];
    int crc = row.close ? row.close(h->streamHandle) : 0;
    if (rc != nullptr)
        *rc = crc;
    h->streamHandle = nullptr;
    h->flags &= (uint8_t)~FIO_bStreamOpen;
}

void freeHandle(FIOHandle *h) {
    // Taken out of the set before the memory goes, so isLive cannot find a freed address. For a
    // handle whose open failed there is no entry and the erase does nothing. The stream and
    // hlHandle are not closed here.
    liveRemove(h);
    h->magicNum = FIO_HANDLE_CLOSED;
    if (h->blockBuffer != nullptr)
        VUD_FREE(h->blockBuffer);
    VUD_FREE(h);
}

bool isFileOrSpecial(const Attrib *a) {
    unsigned t = fioObjType(a);
    return t == ATTRIB_KIND_FILE || t == ATTRIB_KIND_SPECIAL;
}

// Creates the missing directories above the object.
int makeParents(fileSpec_t *spec) {
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return 102;
    std::string parent = name;
    size_t slash = parent.find_last_of('/');
    // For "/a/b/c" the parent is "/a/b". A slash at position 0 leaves the root as parent, with
    // nothing to create, so the 104 of the failed open is given back.
    if (slash == std::string::npos || slash == 0)
        return 104;
    parent.resize(slash);
    int rc = fioBuildPath(parent.c_str());
    if (rc == 0)
        return 0;
    return rc == -1 ? 104 : TransErrno(rc, "mkdir");
}

} // namespace

int fioObjectChanged(const FIOHandle *h) {
    return valid(h) && (h->flags & FIO_bObjectChanged) ? 1 : 0;
}

// ---- Open ---------------------------------------------------------------------------

int fioOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, const dmiRecallContext_t *context,
            FIOHandle **handle) {
    // The mode decides which tests run before anything is allocated; then HlOpen is called, with a
    // second try once missing parent directories have been made. spec is kept by pointer and must
    // outlive the handle, while the attributes are copied into it.
    if (handle == nullptr || spec == nullptr)
        return 109;
    if (*handle != nullptr) {
        // An open handle is kept for the next stream of the same object: only its header markers
        // are reset, and mode, attrib and context of this call are not used.
        if (isLive(*handle)) {
            TRACE(TR_FILEOPS, "fioOpen(%s) process DATA stream, \n", nameOf(*handle));
            fioResetHandleMarkers(*handle);
            return 0;
        }
        // Not a handle of this layer (closed, or never one): it is
        // forgotten, and the object is opened afresh.
        TRACE(TR_FILEOPS, "fioOpen(): %p is no open handle; a new one is made\n",
              static_cast<void *>(*handle));
        *handle = nullptr;
    }
    Attrib local{};
    Attrib *a = attrib;
    uint64_t recorded = 0;
    bool haveRecorded = false;
    bool modeChanged = false;
    Attrib old{};
    int rc = 0;
    switch (mode) {
    case 1:
    case 8:
        if (a == nullptr) {
            rc = fioGetAttrib(spec, &local, 1);
            if (rc != 0 && rc != RC_ACL_INFO_FAILED && rc != RC_XATTR_INFO_FAILED)
                return rc;
            a = &local;
        }
        // A symbolic link is read as its target text: only the link must be
        // there (its target may be missing).
        if (fioIsSymlinkAttrib(a)) {
            const char *name = fmGetFullName(spec);
            struct stat st;
            if (name == nullptr)
                return 102;
            if (lstat(name, &st) != 0)
                return TransErrno(errno, "lstat");
        } else {
            rc = fioCheckFileAccess(spec, FIO_ACCESS_READ);
            if (rc != 0)
                return rc;
        }
        break;
    case 2:
        if (a == nullptr)
            return 109;
        if (isFileOrSpecial(a) && !fioIsSymlinkAttrib(a)) {
            rc = fioCheckFileAccess(spec, FIO_ACCESS_WRITE, &recorded);
            // Only these two codes refuse the open. After another failure HlOpen decides, and no
            // recorded value is passed to it.
            if (rc == 106 || rc == 907)
                return 106;
            haveRecorded = rc == 0;
        }
        break;
    case 4: {
        if (a == nullptr)
            return 109;
        struct stat st;
        int dirFd = -1;
        const char *leaf = nullptr;
        if (isFileOrSpecial(a)) {
            // Neither test follows a symbolic link, so a link whose target is gone also counts as
            // there and the open is refused with 108.
            bool there;
            if (fmBaseRelative(spec, &dirFd, &leaf)) {
                there = fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
            } else {
                const char *name = fmGetFullName(spec);
                there = name != nullptr && lstat(name, &st) == 0;
            }
            if (there)
                return 108;
        }
        break;
    }
    case 64:
        if (a == nullptr)
            return 109;
        if (isFileOrSpecial(a) && !fioIsSymlinkAttrib(a)) {
            rc = fioCheckFileAccess(spec, FIO_ACCESS_WRITE, &recorded);
            // Like mode 2, but a refused file gets one more chance: its attributes are saved in
            // old and reset, and the access is tested again. modeChanged makes the failure paths
            // below put the old attributes back.
            if (rc == 106) {
                int grc = fioGetAttrib(spec, &old, 1);
                if ((grc != 0 && grc != RC_ACL_INFO_FAILED && grc != RC_XATTR_INFO_FAILED) ||
                    fioResetAttrib(spec) != 0)
                    return 106;
                modeChanged = true;
                rc = fioCheckFileAccess(spec, FIO_ACCESS_WRITE, &recorded);
            }
            haveRecorded = rc == 0;
        }
        mode = 2;
        break;
    case 128:
        if (a == nullptr)
            return 109;
        break;
    case 256:
        break;
    default:
        return 109;
    }
    auto *h = static_cast<FIOHandle *>(VUD_CALLOC(1, sizeof(FIOHandle)));
    if (h == nullptr) {
        if (modeChanged)
            FIOChgAttrib(spec, &old);
        return 102;
    }
    h->magicNum = FIO_HANDLE_MAGIC;
    h->fileSpec = spec;
    h->openMode = mode;
    // Says that no file-data block has arrived yet; while it is set, fioWrite and fioClose may
    // have to create the file empty.
    h->flags = FIO_bEmptyFilePending;
    if (a != nullptr) {
        h->attrib = *a;
        fioAttribFillTop(&h->attrib);
    } else {
        h->flags |= FIO_bNoAttrib;
    }
    h->fdbLen = SDB_FDB_LEN;
    rc = HlOpen(spec, attribOf(h), mode, context, &h->bytesRemaining, &h->hlHandle,
                haveRecorded ? &recorded : nullptr);
    int baseFd = -1;
    const char *baseLeaf = nullptr;
    // Below an open directory there is no parent to make by name.
    if (rc == 104 && (mode == 2 || mode == 4) && !fmBaseRelative(spec, &baseFd, &baseLeaf)) {
        rc = makeParents(spec);
        if (rc == 0)
            rc = HlOpen(spec, attribOf(h), mode, context, &h->bytesRemaining, &h->hlHandle,
                        haveRecorded ? &recorded : nullptr);
    }
    if (rc == 0) {
        h->flags |= FIO_bFileOpen;
        // HlOpen was given this field for a size; each row sets its own count when it is opened
        // for reading.
        h->bytesRemaining = 0;
        // Entered only now, so a handle that failed to open is never taken for a live one.
        liveAdd(h);
        *handle = h;
        return 0;
    }
    if (modeChanged)
        FIOChgAttrib(spec, &old);
    freeHandle(h);
    *handle = nullptr;
    return rc;
}

// ---- Reading --------------------------------------------------------------------------

int fioRead(FIOHandle *h, void *buffer, unsigned capacity, unsigned *placed, sendMarkerState *ms) {
    // Fills the buffer with as many blocks as fit and keeps its place in the handle: vectorIndex
    // is the row, bytesRemaining the payload still owed, and FIO_bInBlock tells that the header is
    // out. A block may thus run over many calls, and the caller goes on with the same handle until
    // 121 comes back.
    int refusal = checkCall(h, placed, false, "fioRead");
    if (refusal != 0)
        return refusal;
    if (buffer == nullptr || placed == nullptr || ms == nullptr || capacity < SDB_BLOCK_HDR_LEN) {
        TRACE(TR_FILEOPS, "fioRead(): a buffer of %u bytes cannot take a block header\n", capacity);
        return 109;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    unsigned room = capacity;
    auto place = [&](unsigned n) {
        out += n;
        room -= n;
        *placed += n;
    };
    const uint16_t type = h->attrib.attrFlags;
    // A block header is never split: with less room than one header the call ends, and the next
    // buffer goes on from the saved state. The tail of a long payload waits in the same way.
    while (room >= SDB_BLOCK_HDR_LEN) {
        // a. The next row that has a block for the object.
        if (sdbVector[h->vectorIndex].readOp != SDB_OP_END && !(h->flags & FIO_bStreamOpen)) {
            for (;;) {
                const sdbVectorEntry &row = sdbVector[h->vectorIndex];
                if (row.readOp == SDB_OP_END)
                    break;
                if (sdbRowApplies(row, type) && row.readOp != SDB_OP_NONE) {
                    h->bytesRemaining = 0;
                    h->streamHandle = nullptr;
                    int rc = row.open(h->fileSpec, attribOf(h), h->openMode, &h->bytesRemaining,
                                      &h->streamHandle, h->hlHandle);
                    if (rc != 0)
                        return rc;
                    if (h->bytesRemaining == 0) {
                        h->vectorIndex++;
                        continue;
                    }
                    if (row.streamType == STREAM_DATA)
                        ms->bHasData = 1;
                    else if (row.streamType == STREAM_METADATA)
                        h->metadataPlaced = 1;
                    h->flags |= FIO_bStreamOpen;
                    if (!(h->flags & FIO_bMainHdrDone)) {
                        // The section's one-byte main header goes in front of its first block.
                        // When data headers are cached it is left in the marker state and takes no
                        // room in the buffer.
                        if (ms->bCacheDataHeaders && row.streamType == STREAM_DATA) {
                            ms->cachedMainHeader = SDB_VERSION;
                        } else {
                            *out = SDB_VERSION;
                            place(1);
                        }
                        h->flags |= FIO_bMainHdrDone;
                        if (row.streamType == STREAM_DATA)
                            ms->bSendDataMarker = 1;
                    }
                    break;
                }
                if (h->vectorIndex == SDB_ROW_METADATA_END && ms->markerProtocol) {
                    h->vectorIndex++;
                    ms->bForceVerbSend = 1;
                    // Where the object has metadata, the section always
                    // ends with its end block, also at the start of a
                    // buffer: the stored object then has one layout
                    // whatever the buffers were (a partial recall finds
                    // the data by it).
                    if (*placed == 0 && !h->metadataPlaced) {
                        ms->bHasMetadata = 0;
                        ms->bInMetadata = 0;
                        continue;
                    }
                    ms->bHasMetadata = 1;
                    ms->bInMetadata = 1;
                    if (!ms->bSentMetadataMarker)
                        ms->bSendMetadataMarker = 1;
                    // The data that follows is a section of its own and needs a new main header.
                    h->flags &= (uint8_t)~FIO_bMainHdrDone;
                    sdbPutBlockHeader(out, BLOCK_METADATA_END, 0);
                    place(SDB_BLOCK_HDR_LEN);
                    // Returns even if room is left, so the data section starts with the next call.
                    return 0;
                }
                h->vectorIndex++;
            }
        }
        // The main header byte may have used up the room; the stream stays open and the next call
        // starts with the block header.
        if (room < SDB_BLOCK_HDR_LEN)
            break;
        const sdbVectorEntry &row = sdbVector[h->vectorIndex];
        bool complete = false;
        // The last bytes are returned with 0; only the following call, which places nothing, gets
        // 121.
        if (row.readOp == SDB_OP_END)
            return *placed == 0 ? RC_FINISHED : 0;
        if (row.readOp == SDB_OP_STREAMED) {
            if (!(h->flags & FIO_bInBlock)) {
                if (row.streamType == STREAM_DATA && ms->bCacheDataHeaders &&
                    !ms->bBlockHeaderCached) {
                    sdbPutBlockHeader(ms->cachedBlockHeader, (uint8_t)row.blockType,
                                      h->bytesRemaining);
                    ms->bBlockHeaderCached = 1;
                    ms->bDataSpecificHeader = 1;
                } else {
                    // The header states the whole payload size before a byte is read, so exactly
                    // that many bytes have to follow.
                    sdbPutBlockHeader(out, (uint8_t)row.blockType, h->bytesRemaining);
                    place(SDB_BLOCK_HDR_LEN);
                }
                h->flags |= FIO_bInBlock;
                h->bytesProcessed = 0;
                if (room == 0)
                    return 0;
            }
            unsigned want = (unsigned)std::min<uint64_t>(h->bytesRemaining, room);
            unsigned got = 0;
            int rc = 0;
            bool ended = false;
            if (!(h->flags & FIO_bPadding)) {
                const unsigned piece = fioOptDiskBuffBytes();
                // A read may deliver less than asked for, so reading goes on in pieces of at most
                // the disk buffer size until want is met, an error comes or 0 bytes signal the
                // end.
                while (got < want) {
                    unsigned n = 0;
                    rc = row.read(h->streamHandle, out + got, std::min(want - got, piece), &n);
                    got += n;
                    if (rc != 0 || n == 0) {
                        ended = true;
                        break;
                    }
                }
                if (rc != 0 && rc != RC_FINISHED) {
                    TRACE(TR_FILEOPS, "fioRead(): read of block type %u failed, rc %d\n",
                          row.blockType, rc);
                    return rc;
                }
            }
            if ((ended || (h->flags & FIO_bPadding)) && got < want) {
                // The object ended before the size its header announced: the
                // block is completed with zeros, so that the stream stays
                // readable, and the handle remembers it.
                if (!(h->flags & FIO_bPadding))
                    TRACE(TR_FILEOPS, "fioRead(): %s shrank while read: %llu bytes padded\n",
                          nameOf(h), (unsigned long long)(h->bytesRemaining - got));
                // With 10000 bytes announced and the object ending at 6000, 4000 zeros follow.
                // FIO_bPadding makes later calls write zeros without reading again;
                // FIO_bObjectChanged stays set for fioObjectChanged.
                h->flags |= FIO_bObjectChanged | FIO_bPadding;
                memset(out + got, 0, want - got);
                got = want;
            }
            place(got);
            h->bytesRemaining -= got;
            h->bytesProcessed += got;
            complete = h->bytesRemaining == 0;
        } else if (row.readOp == SDB_OP_BUFFERED) {
            if (!(h->flags & FIO_bInBlock)) {
                if (h->bytesRemaining > SDB_BUFFERED_MAX)
                    return RC_BAD_STREAM;
                int rc = prepareBuffer(h, h->bytesRemaining);
                if (rc != 0)
                    return rc;
                unsigned n = 0;
                rc = row.read(h->streamHandle, h->blockBuffer, h->blockBufferSize, &n);
                if (rc != 0 && rc != RC_FINISHED)
                    return rc;
                // Here the header is written after the read and states what was really read, so a
                // payload that shrank needs no padding.
                h->bytesRemaining = std::min<uint64_t>(n, h->blockBufferSize);
                if (h->bytesRemaining == 0) {
                    complete = true;
                } else {
                    sdbPutBlockHeader(out, (uint8_t)row.blockType, h->bytesRemaining);
                    place(SDB_BLOCK_HDR_LEN);
                    h->bufferOffset = 0;
                    h->flags |= FIO_bInBlock;
                    if (room == 0)
                        return 0;
                }
            }
            if (h->flags & FIO_bInBlock) {
                unsigned n = (unsigned)std::min<uint64_t>(h->bytesRemaining, room);
                memcpy(out, h->blockBuffer + h->bufferOffset, n);
                place(n);
                // bufferOffset marks where the next call goes on copying when the room ends inside
                // the payload.
                h->bufferOffset += n;
                h->bytesRemaining -= n;
                if (h->bytesRemaining == 0) {
                    h->flags &= (uint8_t)~FIO_bInBlock;
                    complete = true;
                }
            }
        } else {
            complete = true;
        }
        if (complete) {
            int rc = 0;
            // Closed before vectorIndex is raised, as closeStream looks up the row by it.
            closeStream(h, &rc);
            if (h->bytesRemaining != 0) {
                TRACE(TR_FILEOPS,
                      "fioRead(): closed mechanism (%d) with %lu.%lu bytes remaining.\n",
                      h->vectorIndex, (unsigned long)(h->bytesRemaining >> 32),
                      (unsigned long)(h->bytesRemaining & 0xFFFFFFFF));
                h->bytesRemaining = 0;
            }
            if (rc != 0)
                return rc;
            h->flags &= (uint8_t) ~(FIO_bInBlock | FIO_bPadding);
            h->vectorIndex++;
        } else if (ms->markerProtocol && row.streamType == STREAM_METADATA &&
                   (h->flags & FIO_bInBlock)) {
            // The buffer ended inside a metadata block, so the marker state has to know that the
            // next bytes still belong to the metadata.
            ms->bInMetadata = 1;
            if (!ms->bSentMetadataMarker)
                ms->bSendMetadataMarker = 1;
        }
    }
    return 0;
}

// ---- Writing ----------------------------------------------------------------------------

int MakeEmptyFile(FIOHandle *h) {
    if (!valid(h))
        return 110;
    // The file is created by opening the file-data row and closing it again without a write. The
    // pending flag is left for the caller to clear.
    const sdbVectorEntry &row = sdbVector[SDB_ROW_FILE_DATA];
    void *stream = nullptr;
    int rc = row.open(h->fileSpec, attribOf(h), h->openMode, nullptr, &stream, h->hlHandle);
    if (rc != 0)
        return rc;
    return row.close(stream);
}

// Takes the stream apart as it arrives, in pieces of any length: section header or fdb, then block
// headers, each followed by its payload. Whatever is incomplete at the end of a call waits in the
// handle (blockHdr, fdbBuf and blockBuffer with their fill counts), so the pieces must come in
// order and without gaps.
int fioWrite(FIOHandle *h, const void *data, unsigned length, unsigned *consumed) {
    int refusal = checkCall(h, consumed, true, "fioWrite");
    if (refusal != 0)
        return refusal;
    if (length > 0 && (data == nullptr || consumed == nullptr))
        return 109;
    const auto *p = static_cast<const unsigned char *>(data);
    unsigned left = length;
    auto take = [&](unsigned n) {
        p += n;
        left -= n;
        *consumed += n;
    };
    if (h->sawEof && left > 0) {
        TRACE(TR_FILEOPS,
              "fioWrite(): Unrecoverable error: %d Bytes left in receive buffer with "
              "a BLOCK_EOF sdb type.\n\n",
              (int)left);
        return 131;
    }
    // Starts a section whose version byte sets the length of its block headers; an unknown version
    // has length 0 and is refused.
    auto startSection = [&](uint8_t version) {
        unsigned hl = sdbBlockHeaderLen(version);
        if (hl == 0)
            return false;
        h->blockHdrLen = (uint16_t)hl;
        h->sdbVersion = version;
        h->flags |= FIO_bMainHdrDone;
        memset(h->blockHdr, 0, sizeof h->blockHdr);
        h->blockHdrFill = 0;
        return true;
    };
    bool fdbOpensSection = false;
    if (!(h->flags & FIO_bMainHdrDone) && left > 0) {
        if (p[0] == SDB_FDB_MARKER && h->fdbFill == 0) {
            // The section begins with an fdb; its last byte is the section's
            // main header.
            fdbOpensSection = true;
        } else if (h->fdbFill > 0 && h->fdbFill < h->fdbLen) {
            // An fdb begun in an earlier call goes on here; the local flag is worked out anew from
            // fdbFill.
            fdbOpensSection = true;
        } else {
            if (!startSection(p[0]))
                return badHeader(h);
            take(1);
        }
    }
    // The second condition runs a block without payload whose header ended exactly at the end of
    // the input. Without it an end block or an empty payload would wait for a further call.
    while (left > 0 || ((h->flags & FIO_bInBlock) && h->bytesRemaining == 0)) {
        if (!(h->flags & FIO_bInBlock)) {
            // A marker byte is taken for an fdb only between blocks and only while fdbFill is 0. A
            // finished fdb leaves fdbFill full, so no second one is recognised until
            // fioResetHandleMarkers.
            if (fdbOpensSection ||
                (h->blockHdrFill == 0 && h->fdbFill == 0 && p[0] == SDB_FDB_MARKER) ||
                (h->fdbFill > 0 && h->fdbFill < h->fdbLen)) {
                // The second byte holds the version, which sets the fdb's length. If the first
                // call brings only the marker, fdbFill becomes 1 and the version is p[0] of the
                // next call.
                if (h->fdbVersion == 0 && h->fdbFill == 0 && left >= 2)
                    h->fdbVersion = p[1];
                else if (h->fdbFill == 1)
                    h->fdbVersion = p[0];
                if (h->fdbVersion != 0)
                    h->fdbLen = (uint8_t)sdbFdbLen(h->fdbVersion);
                unsigned n = std::min<unsigned>(h->fdbLen - h->fdbFill, left);
                memcpy(h->fdbBuf + h->fdbFill, p, n);
                h->fdbFill += n;
                take(n);
                if (h->fdbFill < h->fdbLen)
                    return 0;
                sdbFdb f{};
                sdbGetFdb(h->fdbBuf, &f);
                TRACE(TR_FILEOPS,
                      "fioWrite(): on DATA Restore fdb: vers: %d, build: %d, mod: %d, comp: "
                      "%#2.2x, encr: %#2.2x, checksum: %#8.8x clientDedup: %#2.2x, DataMainHdr "
                      "%d\n",
                      f.vers, f.build, f.mod, f.comp, f.encr, f.checksum, f.clientDedup,
                      f.dataMainHdr);
                // An fdb that opens a section supplies the main header byte as dataMainHdr;
                // elsewhere that byte is only checked.
                if (fdbOpensSection || !(h->flags & FIO_bMainHdrDone)) {
                    if (!startSection(f.dataMainHdr))
                        return badHeader(h);
                    fdbOpensSection = false;
                } else if (sdbBlockHeaderLen(f.dataMainHdr) == 0) {
                    return badHeader(h);
                }
                continue;
            }
            if (h->blockHdrLen == 0) {
                // A partial recall's raw data is complete; nothing else may follow.
                TRACE(TR_FILEOPS, "fioWrite(): %u bytes beyond the partial-recall data\n", left);
                return RC_BAD_STREAM;
            }
            // Gathers a header that may be split: if 3 of its bytes came with the last call, only
            // the missing rest is taken now.
            unsigned n = std::min<unsigned>(h->blockHdrLen - h->blockHdrFill, left);
            memcpy(h->blockHdr + h->blockHdrFill, p, n);
            h->blockHdrFill += n;
            take(n);
            if (h->blockHdrFill < h->blockHdrLen)
                return 0;
            uint8_t type;
            uint64_t size;
            sdbGetBlockHeader(h->blockHdr, h->sdbVersion, &type, &size);
            int idx = SearchVector(type);
            if (idx < 0) {
                TRACE(TR_FILEOPS, "fioWrite(): Unknown block type\n");
                TRACE(TR_FILEOPS, "fioWrite(): block type %u of %s\n", type, nameOf(h));
                return RC_BAD_STREAM;
            }
            // Consecutive blocks of one type share a stream; it is closed when another type
            // follows, while vectorIndex still names the old row.
            if ((h->flags & FIO_bStreamOpen) && idx != h->vectorIndex) {
                int rc = 0;
                closeStream(h, &rc);
                if (rc != 0)
                    return rc;
            }
            // Checked before prepareBuffer would allocate by a size taken from the stream.
            if (sdbVector[idx].writeOp == SDB_OP_BUFFERED && size > SDB_BUFFERED_MAX) {
                TRACE(TR_FILEOPS, "fioWrite(): block of type %u announces %llu bytes\n", type,
                      (unsigned long long)size);
                return RC_BAD_STREAM;
            }
            h->vectorIndex = idx;
            h->bytesRemaining = size;
            h->bytesProcessed = 0;
            h->bufferOffset = 0;
            h->flags |= FIO_bInBlock;
            h->blockHdrFill = 0;
        }
        const sdbVectorEntry &row = sdbVector[h->vectorIndex];
        if (row.blockType == BLOCK_EOF) {
            h->flags &= (uint8_t)~FIO_bInBlock;
            h->sawEof = 1;
            if (left > 0) {
                TRACE(TR_FILEOPS,
                      "fioWrite(): Unrecoverable error: %d Bytes left in receive "
                      "buffer with a BLOCK_EOF sdb type.\n\n",
                      (int)left);
                return 131;
            }
            return 0;
        }
        const unsigned objType = fioObjType(&h->attrib);
        if (row.blockType == BLOCK_FILE_DATA) {
            h->flags &= (uint8_t)~FIO_bEmptyFilePending;
        } else if (row.blockType != BLOCK_NOT_A_TYPE && row.blockType != BLOCK_METADATA_END &&
                   (h->flags & FIO_bEmptyFilePending) &&
                   ((h->flags & FIO_bNoAttrib) || objType == ATTRIB_KIND_FILE)) {
            // A block other than file data came first, so the file is made now for that block to
            // be applied to. The metadata end and BLOCK_NOT_A_TYPE rows do not need it.
            int rc = MakeEmptyFile(h);
            if (rc != 0)
                return rc;
            h->flags &= (uint8_t)~FIO_bEmptyFilePending;
        }
        if (row.writeOp == SDB_OP_STREAMED) {
            int orc = openRowForWriting(h, row);
            if (orc != 0)
                return orc;
            unsigned n = (unsigned)std::min<uint64_t>(h->bytesRemaining, left);
            if (n > 0) {
                unsigned w = 0;
                int rc = row.write(h->streamHandle, const_cast<unsigned char *>(p), n, &w);
                if (rc != 0) {
                    TRACE(TR_FILEOPS, "fioWrite(): write of block type %u failed, rc %d\n",
                          row.blockType, rc);
                    return rc;
                }
                // A short write is allowed: with 4096 bytes offered and 1000 taken, the loop
                // offers the other 3096. A count of 0 would loop without end, and one above n
                // would run past the input.
                if (w == 0 || w > n)
                    return 111;
                take(w);
                h->bytesRemaining -= w;
                h->bytesProcessed += w;
            }
            if (h->bytesRemaining == 0)
                h->flags &= (uint8_t)~FIO_bInBlock;
        } else if (row.writeOp == SDB_OP_BUFFERED) {
            // True only for the first piece of the payload; later pieces find bufferOffset above 0
            // and must keep the buffer.
            if (h->bytesProcessed == 0 && h->bufferOffset == 0) {
                int rc = prepareBuffer(h, h->bytesRemaining);
                if (rc == 0)
                    rc = openRowForWriting(h, row);
                if (rc != 0)
                    return rc;
            }
            unsigned n = (unsigned)std::min<uint64_t>(h->bytesRemaining, left);
            memcpy(h->blockBuffer + h->bufferOffset, p, n);
            h->bufferOffset += n;
            take(n);
            h->bytesRemaining -= n;
            h->bytesProcessed += n;
            if (h->bytesRemaining == 0) {
                // The payload is complete and goes to the row in one write, which has to take all
                // of it. An empty payload opens the stream but writes nothing.
                unsigned w = 0;
                int rc = h->bufferOffset
                             ? row.write(h->streamHandle, h->blockBuffer, h->bufferOffset, &w)
                             : 0;
                if (rc != 0) {
                    if (rc == 197 || rc == 288)
                        TRACE(TR_FILEOPS, "fioWrite(): rc %d writing the ACL of %s\n", rc,
                              nameOf(h));
                    return rc;
                }
                if (w != h->bufferOffset)
                    return 111;
                h->flags &= (uint8_t)~FIO_bInBlock;
                h->bufferOffset = 0;
            }
        } else {
            // The row has no write operation: its payload is skipped and still counted as
            // consumed.
            unsigned n = (unsigned)std::min<uint64_t>(h->bytesRemaining, left);
            take(n);
            h->bytesRemaining -= n;
            h->flags &= (uint8_t)~FIO_bStreamOpen;
            if (h->bytesRemaining == 0) {
                h->flags &= (uint8_t)~FIO_bInBlock;
                // The metadata section has ended: the data section begins
                // with a main header of its own (or an fdb that holds it).
                if (row.blockType == BLOCK_METADATA_END && h->sdbVersion >= 4)
                    h->flags &= (uint8_t)~FIO_bMainHdrDone;
            }
        }
        // The new section starts within this buffer. If the input ends right here, the test at the
        // top of the next call does the same.
        if (!(h->flags & FIO_bMainHdrDone) && left > 0 && !(h->flags & FIO_bInBlock)) {
            if (p[0] == SDB_FDB_MARKER && h->fdbFill == 0) {
                fdbOpensSection = true;
            } else {
                if (!startSection(p[0]))
                    return badHeader(h);
                take(1);
            }
        }
    }
    return 0;
}

// ---- Close and the special entries -------------------------------------------------------

int fioClose(FIOHandle *h) {
    if (!valid(h)) {
        TRACE(TR_FILEOPS, "fioClose(): invalid handle\n");
        return 110;
    }
    // The stream goes first, since it was opened with hlHandle.
    closeStream(h, nullptr);
    int emptyRc = 0;
    // A file for which no block has led to its creation is made now, so that an empty object
    // exists too.
    if ((h->openMode == 2 || h->openMode == 4) && (h->flags & FIO_bEmptyFilePending) &&
        ((h->flags & FIO_bNoAttrib) || isFileOrSpecial(&h->attrib)))
        emptyRc = MakeEmptyFile(h);
    int closeRc = 0;
    int warning = 0;
    if (h->flags & FIO_bFileOpen) {
        // Asked before HlClose, after which the handle is given up.
        warning = fioFileHandleWarning(h->hlHandle);
        closeRc = HlClose(h->hlHandle);
        h->hlHandle = nullptr;
    }
    h->magicNum = FIO_HANDLE_CLOSED;
    // Done after the file is closed and before freeHandle, as it still needs the attributes and
    // the specification held in h.
    if ((h->openMode == 1 || h->openMode == 8) && fioObjType(&h->attrib) == ATTRIB_KIND_FILE &&
        !fioIsSymlinkAttrib(&h->attrib) && fioOptPreserveLastAccess() &&
        h->fileSpec->fsBasicType != FS_TYPE_NSS)
        fioResetBackupDate(&h->attrib, h->fileSpec);
    freeHandle(h);
    // The handle is gone whatever is returned. A failure to create the file outranks one from
    // closing, and a warning shows only when both went well.
    if (emptyRc != 0)
        return emptyRc;
    if (closeRc != 0)
        return closeRc;
    return warning;
}

int fioGotoStart(FIOHandle *h) {
    if (!valid(h)) {
        TRACE(TR_FILEOPS, "fioGotoStart(): invalid handle\n");
        return 110;
    }
    // Goes back by closing and reopening the object. When a step fails the handle stays allocated,
    // and the caller still has to fioClose it.
    closeStream(h, nullptr);
    if (h->flags & FIO_bFileOpen) {
        int rc = HlClose(h->hlHandle);
        h->hlHandle = nullptr;
        // Cleared before rc is looked at, so a later fioClose does not close the object twice.
        h->flags &= (uint8_t)~FIO_bFileOpen;
        if (rc != 0)
            return rc;
    }
    uint64_t size = 0;
    int rc = HlOpen(h->fileSpec, attribOf(h), h->openMode, nullptr, &size, &h->hlHandle);
    if (rc != 0)
        return rc;
    h->vectorIndex = 0;
    h->streamHandle = nullptr;
    h->metadataPlaced = 0;
    h->flags &= (uint8_t) ~(FIO_bStreamOpen | FIO_bMainHdrDone | FIO_bInBlock | FIO_bPadding);
    h->flags |= FIO_bFileOpen;
    h->blockHdrFill = 0;
    h->bytesRemaining = 0;
    if (h->blockBuffer != nullptr) {
        VUD_FREE(h->blockBuffer);
        h->blockBuffer = nullptr;
        h->blockBufferSize = 0;
    }
    return 0;
}

void fioResetHandleMarkers(FIOHandle *h) {
    if (h == nullptr) {
        TRACE(TR_FILEOPS, "fioResetHandleMarkers(): wrong parameter passed!\n");
        return;
    }
    // The open stream, the row and the byte counts stay; only the handling of headers starts
    // again, which also lets a new fdb be accepted.
    h->flags &= (uint8_t) ~(FIO_bMainHdrDone | FIO_bInBlock);
    h->blockHdrFill = 0;
    h->fdbFill = 0;
    h->fdbVersion = 0;
    h->fdbLen = SDB_FDB_LEN;
}

// Opens the file-data row without writing, hands out copies of the attributes and closes the
// handle. If the open fails, the handle stays with the caller.
int fioPrepStub(FIOHandle *h, Attrib *attrib, s_midExtObjId *extObjId) {
    if (!valid(h))
        return 110;
    closeStream(h, nullptr);
    h->vectorIndex = SDB_ROW_FILE_DATA;
    const sdbVectorEntry &row = sdbVector[SDB_ROW_FILE_DATA];
    int rc =
        row.open(h->fileSpec, attribOf(h), h->openMode, nullptr, &h->streamHandle, h->hlHandle);
    if (rc != 0)
        return rc;
    h->flags |= FIO_bStreamOpen;
    if (attrib != nullptr)
        *attrib = h->attrib;
    if (extObjId != nullptr)
        memcpy(extObjId, h->attrib.dep.objId, sizeof(h->attrib.dep.objId));
    // The row has been opened already; with the flag still set fioClose would open it once more
    // through MakeEmptyFile.
    h->flags &= (uint8_t)~FIO_bEmptyFilePending;
    return fioClose(h);
}

// Puts the handle in the state fioWrite has after reading the header of a file-data block of
// length bytes. The next input is then taken as plain payload, without main or block header.
void fioPrepareForPFR(FIOHandle *h, uint64_t length) {
    if (!valid(h))
        return;
    h->flags |= FIO_bMainHdrDone | FIO_bInBlock;
    h->blockHdrFill = 0;
    // A header length of 0 makes fioWrite refuse whatever comes after length bytes.
    h->blockHdrLen = 0;
    h->vectorIndex = SDB_ROW_FILE_DATA;
    memset(h->blockHdr, 0, sizeof h->blockHdr);
    h->blockHdr[0] = BLOCK_FILE_DATA;
    h->bytesRemaining = length;
    h->bytesProcessed = 0;
}
