// Invisible reads and writes on one file and the full-stat request.
#include "hsm/dmapi/dmi_file.h"

#include "hsm/dmapi/xdsm_handle.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

// The sync behind the writes of a recall synced at its close.  The writer
// notes the end of the data it has handed to the layer; the thread syncs
// whenever DMI_WRITEBACK_STEP bytes more are written than its last sync
// covered, one sync at a time, so that the disk writes while the data
// comes in.  Nothing waits for these syncs but the flush, which stops the
// thread and syncs the rest itself: they only move the disk writes earlier.
// The first failure is kept for the flush (a failed writeback is reported
// to one sync only; the flush's own sync would not see it).
struct dmiWriteback {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t sid = 0;
    xdsm_handle_t handle{};
    dm_token_t token{};
    uint64_t written = 0; // end of the data handed to the layer
    uint64_t asked = 0;   // what the running (or the last) sync covers
    uint64_t durable = 0; // what the last successful sync covered
    bool stop = false;
    int err = 0;          // errno of the first failed sync
    pthread_t thread{};
};

// The writer of a gathering recall's full blocks.  The recall hands it a
// block and gathers the next into its other buffer meanwhile; before it
// hands over the next (or writes one itself, or flushes) it waits for the
// block in hand and takes its result.  Only the recall's thread touches
// the file's record: the writer sees the block, its place and its result.
struct dmiBlockWriter {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t sid = 0;
    xdsm_handle_t handle{};
    dm_token_t token{};
    char *block = nullptr; // the block in hand, the recall's buffer
    uint64_t at = 0;       // its offset in the file
    uint32_t len = 0;      // its length
    bool busy = false;     // a block is in hand and not written yet
    bool done = false;     // a block was written (or failed) since the last look
    bool stop = false;
    int written = 0;       // the layer's count for the last block
    int err = 0;           // its errno when it failed
    pthread_t thread{};
};

// The process's session is the one the facade remembers.
uint64_t dmiGetSid() {
    return XDSMAPI::getXDSMAPI()->getSID();
}

void dmiSetSid(uint64_t sid) {
    XDSMAPI::getXDSMAPI()->setSID(sid);
}

namespace {

constexpr int64_t kMiB = 1048576;

int64_t mbOf(int64_t offset) { return offset / kMiB; } // truncates toward zero

uint64_t streamSeq() { return optionsP != nullptr ? optionsP->streamseq : 0; }

xdsm_handle_t handleOf(const dmiFile_t *f) { return xdsm_handle_t{f->hanp, f->hlen}; }

// A handle the file made from its path goes as the facade made it (the
// library's in a root process, the root daemon's reply in any other).
void freeOwnHandle(dmiFile_t *f) {
    xdsm_handle_t h = handleOf(f);
    handleFree(&h);
    f->hanp = nullptr;
    f->hlen = 0;
}

// The exclusive right around one write.  A file opened without an event
// token has no right to take: the layer grants rights to tokens only.
int takeRight(dmiFile_t *f, int tries, const char *caller) {
    if (memcmp(&f->token, &DM_NO_TOKEN, sizeof f->token) == 0)
        return 0;
    return dmiRequestRight(f->sid, handleOf(f), f->token, DM_RIGHT_EXCL, tries, caller);
}

void giveRight(dmiFile_t *f, const char *caller) {
    f->rightHeld = 0;
    if (memcmp(&f->token, &DM_NO_TOKEN, sizeof f->token) == 0)
        return;
    int err = errno;
    dmiRequestRight(f->sid, handleOf(f), f->token, DM_RIGHT_NULL, 1, caller);
    errno = err;
}

// Whether the right taken for a write stays for the next ones.  Each right
// request and release is a round trip to the node's broker, two of them
// per data block of the server; a recall keeps the right from its first
// write until the flush at close.  A streaming or partial recall gives it
// back after every write: the readers waiting on it take the right to look
// at the file between writes.
bool keepsRight(const dmiFile_t *f) {
    return f->recallMode != DMI_RECALL_STREAM && f->recallMode != DMI_RECALL_PARTIAL &&
           memcmp(&f->token, &DM_NO_TOKEN, sizeof f->token) != 0;
}

int syncFile(dmiFile_t *f) {
    return XDSMAPI::getXDSMAPI()->syncByHandle(f->sid, handleOf(f), f->token);
}

// A sync of everything written so far, which ends at end: when it succeeds
// nothing is pending and every byte below end is on disk.
int syncWritten(dmiFile_t *f, uint64_t end) {
    int rc = syncFile(f);
    if (rc == 0) {
        f->pendingSync = 0;
        if (f->durableEnd < end)
            f->durableEnd = end;
    }
    return rc;
}

void *writebackLoop(void *arg) {
    auto *w = static_cast<dmiWriteback *>(arg);
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
        w->cv.wait(lock, [w] { return w->stop || w->written - w->asked >= DMI_WRITEBACK_STEP; });
        if (w->stop)
            break;
        const uint64_t target = w->written;
        w->asked = target;
        lock.unlock();
        int rc = XDSMAPI::getXDSMAPI()->syncByHandle(w->sid, w->handle, w->token);
        int err = errno;
        TRACE(TR_SMFIO, "(%s): sync behind the writes up to %llu: rc %d, errno %d\n",
              "DmiFileWrite", (unsigned long long)target, rc, rc == 0 ? 0 : err);
        lock.lock();
        if (rc == 0)
            w->durable = target;
        else if (w->err == 0)
            w->err = err != 0 ? err : EIO;
    }
    return nullptr;
}

// Notes the end of the data written; starts the thread once the writes are
// a step ahead of the start.  Without a thread (it cannot be made) the
// flush syncs everything, as it always did.
void writebackNote(dmiFile_t *f, uint64_t end) {
    if (f->recallMode == DMI_RECALL_STREAM)
        return;
    dmiWriteback *w = f->writeback;
    if (w == nullptr) {
        if (end < DMI_WRITEBACK_STEP)
            return;
        void *mem = VUD_MALLOC(sizeof(dmiWriteback));
        if (mem == nullptr)
            return;
        w = new (mem) dmiWriteback;
        w->sid = f->sid;
        w->handle = handleOf(f);
        w->token = f->token;
        w->written = end;
        // The thread takes no signal: they stay the writer's.
        int rc = psJoinableThreadCreateNoSignals(writebackLoop, w, &w->thread);
        if (rc != 0) {
            TRACE(TR_SMFIO, "(%s): no thread for the sync behind the writes (%d)\n",
                  "DmiFileWrite", rc);
            w->~dmiWriteback();
            VUD_FREE(mem);
            return;
        }
        f->writeback = w;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->written = end;
    }
    w->cv.notify_one();
}

// Stops the thread after its running sync: 0, or the errno of a sync of
// its that failed.  durableEnd takes what its syncs covered.
int writebackStop(dmiFile_t *f) {
    dmiWriteback *w = f->writeback;
    if (w == nullptr)
        return 0;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->stop = true;
    }
    w->cv.notify_one();
    pthread_join(w->thread, nullptr);
    int err = w->err;
    if (f->durableEnd < w->durable)
        f->durableEnd = w->durable;
    w->~dmiWriteback();
    VUD_FREE(w);
    f->writeback = nullptr;
    return err;
}

int gatherOut(dmiFile_t *f);

void *blockWriterLoop(void *arg) {
    auto *w = static_cast<dmiBlockWriter *>(arg);
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
        w->cv.wait(lock, [w] { return w->stop || w->busy; });
        if (!w->busy)
            break;
        char *block = w->block;
        const uint64_t at = w->at;
        const uint32_t len = w->len;
        lock.unlock();
        int written = XDSMAPI::getXDSMAPI()->writeInvis(w->sid, w->handle, w->token, 0,
                                                        (dm_off_t)at, len, block);
        int err = errno;
        TRACE(TR_SMFIO, "(%s): gathered block of %u bytes at offset %llu written: %d\n",
              "DmiFileWrite", len, (unsigned long long)at, written);
        lock.lock();
        w->written = written;
        w->err = written == (int)len ? 0 : (err != 0 ? err : EIO);
        w->busy = false;
        w->done = true;
        w->cv.notify_all();
    }
    return nullptr;
}

// Waits until the writer has no block in hand and takes the result of the
// last one: 0 (also without a writer or a block), or -1 with errno when it
// failed (the offset then stands at its start and the bytes gathered since
// are dropped: they follow a block that is not in the file).
int blockWriterWait(dmiFile_t *f) {
    dmiBlockWriter *w = f->blockWriter;
    if (w == nullptr)
        return 0;
    uint64_t at = 0, end = 0;
    int err = 0;
    {
        std::unique_lock<std::mutex> lock(w->mu);
        w->cv.wait(lock, [w] { return !w->busy; });
        if (!w->done)
            return 0;
        w->done = false;
        at = w->at;
        end = w->at + w->len;
        err = w->err;
    }
    if (err != 0) {
        f->offset = at;
        f->gatherLen = 0;
        errno = err;
        return -1;
    }
    f->pendingSync = 1;
    writebackNote(f, end);
    return 0;
}

// Starts the writer thread; false when it cannot be made (the blocks are
// then written where they fill, as before).
bool blockWriterStart(dmiFile_t *f) {
    if (f->blockWriter != nullptr)
        return true;
    if (f->spareBuf == nullptr) {
        f->spareBuf = static_cast<char *>(VUD_MALLOC(DMI_GATHER_SIZE));
        if (f->spareBuf == nullptr)
            return false;
    }
    void *mem = VUD_MALLOC(sizeof(dmiBlockWriter));
    if (mem == nullptr)
        return false;
    auto *w = new (mem) dmiBlockWriter;
    w->sid = f->sid;
    w->handle = handleOf(f);
    w->token = f->token;
    // The thread takes no signal: they stay the recall's.
    int rc = psJoinableThreadCreateNoSignals(blockWriterLoop, w, &w->thread);
    if (rc != 0) {
        TRACE(TR_SMFIO, "(%s): no thread for the gathered blocks (%d)\n", "DmiFileWrite", rc);
        w->~dmiBlockWriter();
        VUD_FREE(mem);
        return false;
    }
    f->blockWriter = w;
    return true;
}

// Waits for the block in hand and ends the thread: blockWriterWait's
// result.
int blockWriterStop(dmiFile_t *f) {
    dmiBlockWriter *w = f->blockWriter;
    if (w == nullptr)
        return 0;
    int rc = blockWriterWait(f);
    int err = errno;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->stop = true;
    }
    w->cv.notify_all();
    pthread_join(w->thread, nullptr);
    w->~dmiBlockWriter();
    VUD_FREE(w);
    f->blockWriter = nullptr;
    errno = err;
    return rc;
}

// A full gathered block goes to the writer thread once the block before it
// is written; the other buffer takes the next.  0, or -1 with errno when
// the block before failed.  Without a thread the block is written here.
int gatherHandOver(dmiFile_t *f) {
    if (!blockWriterStart(f))
        return gatherOut(f);
    if (blockWriterWait(f) != 0)
        return -1;
    dmiBlockWriter *w = f->blockWriter;
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->block = f->gatherBuf;
        w->at = f->gatherAt;
        w->len = f->gatherLen;
        w->busy = true;
    }
    w->cv.notify_all();
    // The writer has the block until the next wait; the recall gathers
    // into the other buffer meanwhile.
    f->gatherBuf = f->spareBuf;
    f->spareBuf = w->block;
    f->gatherLen = 0;
    return 0;
}

// Writes the gathered block at its offset: 0, or -1 with errno (the offset
// then stands at the block's start, nothing of it counts as written).  The
// block in the writer's hand, if any, is written first.
int gatherOut(dmiFile_t *f) {
    if (blockWriterWait(f) != 0)
        return -1;
    if (f->gatherLen == 0)
        return 0;
    const uint32_t len = f->gatherLen;
    int written = XDSMAPI::getXDSMAPI()->writeInvis(f->sid, handleOf(f), f->token, 0,
                                                    (dm_off_t)f->gatherAt, len, f->gatherBuf);
    int err = errno;
    TRACE(TR_SMFIO, "(%s): gathered block of %u bytes at offset %llu written: %d\n",
          "DmiFileWrite", len, (unsigned long long)f->gatherAt, written);
    f->gatherLen = 0;
    if (written != (int)len) {
        f->offset = f->gatherAt;
        errno = err != 0 ? err : EIO;
        return -1;
    }
    f->pendingSync = 1;
    writebackNote(f, f->gatherAt + len);
    return 0;
}

// A gathering write: the data goes into the block, each full block to the
// file.  The length, or -1 with errno when a block could not be written.
long gatherWrite(dmiFile_t *f, const void *data, unsigned length) {
    if (length == 0)
        return 0;
    if (data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (f->gatherBuf == nullptr) {
        f->gatherBuf = static_cast<char *>(VUD_MALLOC(DMI_GATHER_SIZE));
        if (f->gatherBuf == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (f->gatherLen > 0 && f->gatherAt + f->gatherLen != f->offset && gatherOut(f) != 0)
        return -1;
    const char *p = static_cast<const char *>(data);
    unsigned left = length;
    while (left > 0) {
        if (f->gatherLen == 0)
            f->gatherAt = f->offset;
        unsigned n = DMI_GATHER_SIZE - f->gatherLen;
        if (n > left)
            n = left;
        memcpy(f->gatherBuf + f->gatherLen, p, n);
        f->gatherLen += n;
        f->offset += n;
        p += n;
        left -= n;
        if (f->gatherLen == DMI_GATHER_SIZE && gatherHandOver(f) != 0)
            return -1;
    }
    return (long)length;
}

// The regions of a streaming recall with newMB megabytes written: the
// written part raises write and truncate events only, the rest all three.
bool setStreamRegions(dmiFile_t *f, int64_t newMB) {
    dm_region_t regs[2];
    memset(regs, 0, sizeof regs);
    regs[0].rg_offset = 0;
    regs[0].rg_size = (dm_size_t)(newMB * kMiB);
    regs[0].rg_flags = DM_REGION_WRITE | DM_REGION_TRUNCATE;
    regs[1].rg_offset = newMB * kMiB;
    regs[1].rg_size = 0;
    regs[1].rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
    dm_boolean_t exact = 0;
    return XDSMAPI::getXDSMAPI()->setRegion(f->sid, handleOf(f), f->token, 2, regs, &exact, 0) !=
           0;
}

} // namespace

int dmiFileOpen(uint64_t sid, const char *path, int mode, int flags,
                const dmiRecallContext_t *context, dmiFile_t **file) {
    XdsmEnterExit guard("DmiFileOpen");
    if (file == nullptr || (mode != DMI_MODE_READ && mode != DMI_MODE_WRITE) || sid == 0) {
        errno = EINVAL;
        return -1;
    }
    *file = nullptr;
    // The data goes through the facade: a process that has not started the
    // DMAPI service yet gets it started here.
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    if (!x->isInitialized() && x->initService() != 1) {
        int err = errno != 0 ? errno : ENXIO;
        TRACE(TR_SMFIO, "%s: the DMAPI service cannot be started: %s\n", "DmiFileOpen",
              strerror(err));
        errno = err;
        return -1;
    }
    bool withContext = context != nullptr && context->hanp != nullptr;
    if (!withContext && (path == nullptr || path[0] == 0)) {
        TRACE(TR_SMFIO, "%s: neither a path nor a recall block\n", "DmiFileOpen");
        errno = EINVAL;
        return -1;
    }
    auto *f = static_cast<dmiFile_t *>(VUD_CALLOC(1, sizeof(dmiFile_t)));
    if (f == nullptr)
        return 102;
    f->sid = sid;
    f->mode = mode;
    f->flags = flags;
    if (withContext) {
        // The handle stays the caller's: it belongs to the work record.
        f->hanp = context->hanp;
        f->hlen = context->hlen;
        f->token = context->token;
        f->offset = context->offset;
        f->stubSize = context->stubSize;
        f->len = context->len;
        f->recallMode = context->mode;
        f->streamBaseMB = context->streamBaseMB;
        f->type = context->type != 0 ? context->type : 17;
        f->hasMDStream = context->hasMDStream;
        // The readers of a streaming or partial recall look at the file
        // between its writes: those are never held back.
        f->gather = context->gather != 0 && mode == DMI_MODE_WRITE &&
                    f->recallMode != DMI_RECALL_STREAM && f->recallMode != DMI_RECALL_PARTIAL;
        xdsm_handle_t h = handleOf(f);
        if (!handleIsValid(&h)) {
            VUD_FREE(f);
            return 102;
        }
    } else {
        xdsm_handle_t own;
        if (handleSetWithPath(&own, path) != 1) {
            int err = errno;
            TRACE(TR_SMFIO, "%s: no DMAPI handle for %s: %s\n", "DmiFileOpen", path, strerror(err));
            VUD_FREE(f);
            errno = err;
            return -1;
        }
        f->hanp = own.hanp;
        f->hlen = own.hlen;
        f->ownHandle = 1;
        f->token = DM_NO_TOKEN;
        f->type = 17;
        if (context != nullptr) {
            f->token = context->token;
            f->offset = context->offset;
        }
    }
    if (mode == DMI_MODE_READ && withContext && context->sizeKnown) {
        f->size = context->size;
    } else if (mode == DMI_MODE_READ) {
        dm_stat_t status;
        memset(&status, 0, sizeof status);
        if (!x->getFileAttr(sid, handleOf(f), f->token, DM_AT_STAT, &status)) {
            int err = errno;
            TRACE(TR_SMFIO, "dmiFileOpen: no status for the file, errno %d\n", err);
            if (f->ownHandle)
                freeOwnHandle(f);
            VUD_FREE(f);
            errno = err;
            return -1;
        }
        f->size = static_cast<uint64_t>(status.dt_size);
    }
    if (!x->getRoot()) {
        f->readCache = VUD_MALLOC(DMI_READ_CACHE_SIZE);
        if (f->readCache == nullptr) {
            if (f->ownHandle)
                freeOwnHandle(f);
            VUD_FREE(f);
            return 102;
        }
        memset(static_cast<char *>(f->readCache) + 2097152, 0, 24);
    }
    TRACE(TR_SMFIO,
          "(%s): type(%d), mode(%d), stubSize(%lld), off(%lld), len(%lld), hasMDStream(%d)\n",
          "DmiFileOpen", (int)f->type, (int)f->recallMode, (long long)f->stubSize,
          (long long)f->offset, (long long)f->len, (int)f->hasMDStream);
    *file = f;
    return 0;
}

long dmiFileRead(dmiFile_t *f, void *buffer, unsigned length) {
    if (f == nullptr || f->mode != DMI_MODE_READ) {
        errno = EBADF;
        return -1;
    }
    int n = XDSMAPI::getXDSMAPI()->readInvis(f->sid, handleOf(f), f->token, (dm_off_t)f->offset,
                                             static_cast<rdmReadAhead_t *>(f->readCache),
                                             length, buffer);
    if (n < 0)
        return -1;
    if (n == 0 && length > 0 && f->offset < f->size) {
        TRACE(TR_SMFIO, "dmiFileRead: the file ends at %llu, before its size %llu at the open\n",
              (unsigned long long)f->offset, (unsigned long long)f->size);
        errno = EIO;
        return -1;
    }
    f->offset += (uint64_t)n;
    TRACE(TR_SMFIO, "(%s): bytesRead: %d, current offset: %lld\n", "DmiFileRead", n,
          (long long)f->offset);
    return (long)n;
}

long dmiFileWrite(dmiFile_t *f, const void *data, unsigned length, int hole) {
    static const char fn[] = "DmiFileWrite";
    XdsmEnterExit guard(fn);
    if (f == nullptr || f->mode != DMI_MODE_WRITE) {
        errno = EBADF;
        return -1;
    }
    int64_t off = (int64_t)f->offset;
    if (hole || (off + (int64_t)length <= f->stubSize && f->recallMode != DMI_RECALL_PARTIAL &&
                 f->type != 18)) {
        f->offset += length;
        TRACE(TR_SMFIO, "(%s): %u bytes ahead, offset now %lld\n", fn, length,
              (long long)f->offset);
        return (long)length;
    }
    if (!f->rightHeld && takeRight(f, 64, fn) != 0) {
        int err = errno;
        TRACE(TR_SMFIO, "(%s): unable to get exlusive rights, errno(%d), reason(%s)\n", fn, err,
              strerror(err));
        if (err == EAGAIN || err == EINTR || err == EBUSY) {
            errno = err;
            return 0;
        }
        char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
        xdsm_handle_t h = handleOf(f);
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9507,
                       hsmWhoAmI(nullptr), dmiSessionIDToString(f->sid, s), handleHexString(&h),
                       dmiTokenToString(f->token, t), strerror(err));
        errno = err;
        return -1;
    }
    if (f->gather) {
        long n = gatherWrite(f, data, length);
        int err = errno;
        if (keepsRight(f) && n == (long)length)
            f->rightHeld = 1;
        else
            giveRight(f, fn);
        errno = n < 0 ? err : 0;
        return n;
    }
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    int written;
    int err;
    if (f->recallMode == DMI_RECALL_STREAM) {
        int64_t mbBefore = mbOf(off), mbAfter = mbOf(off + (int64_t)length);
        int64_t seq = (int64_t)streamSeq();
        int64_t base = f->streamBaseMB;
        TRACE(TR_SMFIO, "(%s): stream sequence is set to %lld MB\n", fn, (long long)seq);
        const bool sync = seq == 0 && mbBefore > base && mbAfter > base;
        if (sync)
            TRACE(TR_SMFIO, "(%s): stream sequence is 0 Byte - write sync\n", fn);
        written = length == 0 ? 0
                              : x->writeInvis(f->sid, handleOf(f), f->token, sync ? DM_WRITE_SYNC : 0,
                                              off, length, const_cast<void *>(data));
        err = errno;
        if (length != 0 && written > 0) {
            if (!sync) {
                f->pendingSync = 1;
            } else if (written == (int)length) {
                // The layer synced the file's data, the earlier writes' too.
                f->pendingSync = 0;
                f->durableEnd = (uint64_t)(off + written);
            }
        }
        TRACE(TR_SMFIO,
              "(%s): wrote block : mbBefore %lld MB, mbAfter %lld MB, bufferLen: %d Byte, "
              "bytesWritten: %d Byte, flag: %s\n",
              fn, (long long)mbBefore, (long long)mbAfter, (int)length, written,
              sync ? "SYNC" : "ASYNC");
        int64_t newMB = mbOf(off + (written > 0 ? written : 0));
        if ((newMB > base && written == (int)length && newMB > mbBefore &&
             (seq == 0 || newMB % seq == 0)) ||
            length == 0) {
            // The boundary never passes data not on disk yet: readers below
            // it raise no event, and after a crash they would read holes.
            uint64_t edge = (uint64_t)(newMB * kMiB);
            if (f->durableEnd < edge) {
                if (syncWritten(f, (uint64_t)(off + (written > 0 ? written : 0))) == 0)
                    TRACE(TR_SMFIO,
                          "(%s): sync of pending writes DONE after: %lld MB using stream "
                          "sequence: %lld MB\n",
                          fn, (long long)newMB, (long long)seq);
                else
                    TRACE(TR_SMFIO, "(%s): sync of pending writes FAILED\n", fn);
            }
            bool set = f->durableEnd >= edge && setStreamRegions(f, newMB);
            TRACE(TR_SMFIO, "(%s): New managed region from %lld mb %s\n", fn, (long long)newMB,
                  set ? "SET" : "NOT SET");
        }
    } else {
        TRACE(TR_SMFIO, "(%s): Invis writing %u bytes at offset %lld, mode ASYNC\n", fn, length,
              (long long)off);
        written = length == 0 ? 0
                              : x->writeInvis(f->sid, handleOf(f), f->token, 0, off, length,
                                              const_cast<void *>(data));
        err = errno;
        f->pendingSync = 1;
        if (length != 0 && written == (int)length)
            writebackNote(f, (uint64_t)(off + written));
    }
    // A failed write gives the right back at once: the caller gives up.
    if (keepsRight(f) && written == (int)length)
        f->rightHeld = 1;
    else
        giveRight(f, fn);
    if (written == (int)length)
        f->offset += (uint64_t)written;
    TRACE(TR_SMFIO, "(%s): wrote (%d) bytes, errno(%d)\n", fn, written, written < 0 ? err : 0);
    errno = written < 0 ? err : 0;
    return (long)written;
}

int dmiFileFlush(dmiFile_t *f) {
    if (f == nullptr)
        return 0;
    // A gathered block that cannot be written, or a sync behind the writes
    // that failed, fails the flush whatever its own sync gives.
    int failed = 0;
    if (blockWriterStop(f) != 0 || (f->gatherLen > 0 && gatherOut(f) != 0))
        failed = errno;
    int behind = writebackStop(f);
    if (failed == 0)
        failed = behind;
    int rc = 0, err = 0;
    if (f->pendingSync) {
        // The sync runs whether or not the right could be had.
        bool held = f->rightHeld || takeRight(f, 16, "DmiFileFlush") == 0;
        rc = syncWritten(f, f->offset);
        err = errno;
        if (held)
            giveRight(f, "DmiFileFlush");
        f->pendingSync = 0;
        TRACE(TR_SMFIO, "(%s): synced the pending writes. rc: %d\n", "DmiFileFlush", rc);
    } else if (f->rightHeld) {
        giveRight(f, "DmiFileFlush");
    }
    if (failed != 0) {
        TRACE(TR_SMFIO, "(%s): a write or a sync behind the writes failed, errno %d\n",
              "DmiFileFlush", failed);
        errno = failed;
        return -1;
    }
    errno = err;
    return rc;
}

int dmiFileClose(dmiFile_t *f) {
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (f->mode == DMI_MODE_WRITE && f->recallMode == DMI_RECALL_STREAM) {
        TRACE(TR_SMFIO, "(%s): current mode is streaming recall, write pseudo block\n",
              "dmiFileClose");
        if ((int64_t)f->offset > f->stubSize)
            dmiFileWrite(f, nullptr, 0, 0);
    }
    int rc = dmiFileFlush(f);
    int err = errno;
    TRACE(TR_SMFIO, "(%s): DmiFileFlush return code %d\n", "DmiFileClose", rc);
    if (f->ownHandle)
        freeOwnHandle(f);
    if (f->readCache != nullptr)
        VUD_FREE(f->readCache);
    if (f->gatherBuf != nullptr)
        VUD_FREE(f->gatherBuf);
    if (f->spareBuf != nullptr)
        VUD_FREE(f->spareBuf);
    VUD_FREE(f);
    errno = err;
    return rc;
}

int dmiEntryFullStat(uint64_t sid, mkMigFile2 *request) {
    if (request == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return dmiGetFullStat(sid, request);
}
