// The backup copy: a reader thread fills the ring of buffers from the source
// stream, a writer thread empties them into the destination in the same
// order, and the caller waits for both.
#include "restore/backup_copy.h"

#include <cstdint>
#include <cstring>

#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/date_time.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_END_OF_STREAM = 121;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_BAD_ARGUMENT = 109;
constexpr int RC_SHORT_WRITE = 111;
constexpr int RC_INTERNAL = 131;
constexpr int CALLBACK_PROGRESS = 10;
constexpr int PROGRESS_KIND_PLAIN = 1;

inline int nextBuffer(int i) {
    return (i + 1) % BCOPY_BUFFERS;
}

inline int tidText(pthread_t t) {
    return static_cast<int>(static_cast<unsigned long>(t));
}

double nowMicroseconds() {
    long seconds = 0, microseconds = 0;
    psGetTimeOfDay(&seconds, &microseconds);
    return static_cast<double>(seconds) * 1e6 + static_cast<double>(microseconds);
}

int lockControl(BackupCopyControl *c) {
    return psMutexLock(&c->lock, 1);
}

void unlockControl(BackupCopyControl *c) {
    psMutexUnlock(&c->lock);
}

// Sets a state and announces it.  The caller holds the lock.
void reach(BackupCopyCondition *cond) {
    cond->state = 1;
    psSignalCondition(&cond->condition);
}

// Waits, with the lock held, until the condition's state is reached or the
// other thread has ended (a thread that ends wakes every condition the
// other one may wait on, so neither waits for a partner that is gone).  The
// state is tested before each wait: a signal given earlier is not lost.
int waitUntil(BackupCopyControl *c, BackupCopyCondition *cond, const BackupCopyCondition *peerDone) {
    while (!cond->state && !peerDone->state) {
        int rc = psWaitCondition(&cond->condition, &c->lock);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Takes a buffer for the reader (the buffer's free condition) or the writer
// (its filled condition): waits until it is in that state, then takes over
// an error the other thread recorded.  0 with the state cleared, or the
// error, now recorded as the caller's own.  The caller holds the lock.
int takeBuffer(BackupCopyControl *c, BackupCopyCondition *cond, bool isWriter, const char *self) {
    int *ownRc = isWriter ? &c->writerRc : &c->readerRc;
    const char *peer = isWriter ? "Reader" : "Writer";
    int rc = waitUntil(c, cond, isWriter ? &c->readerDone : &c->writerDone);
    if (rc != 0) {
        if (isWriter)
            TRACE(TR_RESTORE, "%s(): Error: Wait for start I/O failed.  RC=0x%08x\n", self,
                  (unsigned)rc);
        else
            TRACE(TR_RESTORE, "%s(): Error: Wait for start I/O failed.  RC=%d\n", self, rc);
        return *ownRc = rc;
    }
    int peerRc = isWriter ? c->readerRc : c->writerRc;
    if (peerRc != 0) {
        TRACE(TR_RESTORE, "%s(): %s Thread failed with error '%d'\n", self, peer, peerRc);
        return *ownRc = peerRc;
    }
    if (!cond->state) {
        // The other thread ended without an error and without handing over
        // the end mark (reader) or taking it (writer): the copy is not whole.
        TRACE(TR_RESTORE, "%s(): %s Thread ended before the end of the data\n", self, peer);
        return *ownRc = RC_INTERNAL;
    }
    cond->state = 0;
    return 0;
}

// Marks a thread ended and wakes whatever the other thread may wait on.
// The caller holds the lock.
void endThread(BackupCopyCondition *done, BackupCopyCondition *peerWaits) {
    reach(done);
    for (int i = 0; i < BCOPY_BUFFERS; ++i)
        psSignalCondition(&peerWaits[i].condition);
}

int createCondition(BackupCopyCondition *cond) {
    int rc = psCreateCondition(&cond->condition);
    if (rc == 0)
        cond->created = 1;
    return rc;
}

void destroyCondition(BackupCopyCondition *cond) {
    if (cond->created)
        psDestroyCondition(&cond->condition);
    cond->created = 0;
}

// Frees what the control block holds; safe on a partly set-up block.
void releaseControl(BackupCopyControl *c) {
    for (int i = 0; i < BCOPY_BUFFERS; ++i) {
        if (c->buffers[i] != nullptr)
            VUD_FREE(c->buffers[i]);
        c->buffers[i] = nullptr;
        destroyCondition(&c->bufferFree[i]);
        destroyCondition(&c->bufferFilled[i]);
    }
    destroyCondition(&c->readerDone);
    destroyCondition(&c->writerDone);
    if (c->lockCreated)
        psMutexDestroy(&c->lock);
    c->lockCreated = 0;
}

} // namespace

void *ReaderThread(void *readerCtx) {
    auto *ctx = static_cast<BackupCopyReaderCtx *>(readerCtx);
    BackupCopyControl *c = ctx->control;
    sendMarkerState markers;
    memset(&markers, 0, sizeof markers);
    int rc = 0;
    int i = 0;
    lockControl(c);
    for (;;) {
        TRACE(TR_RESTORE, "%s(): Waiting for buffer '%d' to FREE up...\n", __func__, i);
        if ((rc = takeBuffer(c, &c->bufferFree[i], false, __func__)) != 0)
            break;
        unlockControl(c);

        TRACE(TR_RESTORE, "%s(): Reading data into buffer '%d'...\n", __func__, i);
        unsigned placed = 0;
        rc = fioRead(ctx->source, c->buffers[i], BCOPY_BUFFER_SIZE, &placed, &markers);
        // A count the read cannot give is an error, never taken as the end
        // mark.  (The end with a non-zero count fills this buffer; the next
        // read gives the 0-byte end mark.)
        if ((rc == 0 && placed == 0) ||
            ((rc == 0 || rc == RC_END_OF_STREAM) && placed > BCOPY_BUFFER_SIZE))
            rc = RC_INTERNAL;
        bool failed = rc != 0 && rc != RC_END_OF_STREAM;
        if (failed)
            placed = 0;

        lockControl(c);
        c->byteCounts[i] = placed;
        if (failed)
            c->readerRc = rc;
        reach(&c->bufferFilled[i]); // the writer wakes, for data, the end mark or the error
        if (failed) {
            TRACE(TR_RESTORE, "%s(): fioRead() failed with error '%d'\n", __func__, rc);
            break;
        }
        TRACE(TR_RESTORE, "%s(): '%d' bytes read into buffer '%d'...\n", __func__, (int)placed, i);
        if (placed == 0) {
            // The 0-byte buffer is the end mark the writer stops at.
            if (rc == RC_END_OF_STREAM)
                TRACE(TR_RESTORE, "%s(): End of file reached.\n", __func__);
            TRACE(TR_RESTORE, "%s(): COMPLETED.\n", __func__);
            break;
        }
        i = nextBuffer(i);
    }
    endThread(&c->readerDone, c->bufferFilled);
    unlockControl(c);
    return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
}

void *WriterThread(void *writerCtx) {
    auto *ctx = static_cast<BackupCopyWriterCtx *>(writerCtx);
    BackupCopyControl *c = ctx->control;
    int rc = 0;
    int i = 0;
    TRACE(TR_RESTORE, "%s(): STARTED...\n", __func__);
    lockControl(c);
    for (;;) {
        TRACE(TR_RESTORE, "%s(): Waiting for buffer '%d' to FILL up...\n", __func__, i);
        double began = nowMicroseconds();
        if ((rc = takeBuffer(c, &c->bufferFilled[i], true, __func__)) != 0)
            break;
        uint32_t count = c->byteCounts[i];
        if (count == 0) {
            TRACE(TR_RESTORE, "%s(): No more data to process.\n", __func__);
            TRACE(TR_RESTORE, "%s(): COMPLETED.\n", __func__);
            break;
        }
        unlockControl(c);

        TRACE(TR_RESTORE, "%s(): Writing '%d' bytes to file from buffer '%d'...\n", __func__,
              (int)count, i);
        unsigned consumed = 0;
        rc = fioWrite(ctx->destination, c->buffers[i], count, &consumed);
        if (rc == 0 && consumed != count)
            rc = RC_SHORT_WRITE;
        if (rc != 0) {
            lockControl(c);
            TRACE(TR_RESTORE, "%s(): fioWrite() failed with error '%d'\n", __func__, rc);
            c->writerRc = rc;
            reach(&c->bufferFree[i]); // the reader wakes and sees the error
            break;
        }
        if (ctx->callback != nullptr) {
            double elapsed = nowMicroseconds() - began;
            ctx->callback(CALLBACK_PROGRESS, ctx->callbackData, ctx->userData, 0, count,
                          elapsed > 0 ? elapsed : 0.0, PROGRESS_KIND_PLAIN);
        }
        TRACE(TR_RESTORE, "%s(): Wrote '%d' bytes to file from buffer '%d'...\n", __func__,
              (int)count, i);
        lockControl(c);
        reach(&c->bufferFree[i]);
        i = nextBuffer(i);
    }
    endThread(&c->writerDone, c->bufferFree);
    unlockControl(c);
    return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
}

int FileBackupCopy(BackupCopyReaderCtx *reader, BackupCopyWriterCtx *writer) {
    if (reader == nullptr || writer == nullptr || reader->source == nullptr ||
        writer->destination == nullptr)
        return RC_BAD_ARGUMENT;
    TRACE(TR_RESTORE, "%s(): STARTING...\n", __func__);
    BackupCopyControl control;
    memset(&control, 0, sizeof control);
    BackupCopyControl *c = &control;
    int rc = psMutexInit(&c->lock, nullptr, "backup copy");
    if (rc != 0)
        return rc;
    c->lockCreated = 1;

    for (int i = 0; i < BCOPY_BUFFERS; ++i) {
        c->buffers[i] = static_cast<unsigned char *>(VUD_CALLOC(1, BCOPY_BUFFER_SIZE));
        if (c->buffers[i] == nullptr) {
            TRACE(TR_RESTORE, "%s(): Cannot allocate memory for buffer\n", __func__);
            releaseControl(c);
            return RC_NO_MEMORY;
        }
        c->byteCounts[i] = 0;
        if ((rc = createCondition(&c->bufferFree[i])) != 0) {
            TRACE(TR_RESTORE, "%s(): Could not create readBuffer[%d] event.\n", __func__, i);
            releaseControl(c);
            return rc;
        }
        if ((rc = createCondition(&c->bufferFilled[i])) != 0) {
            TRACE(TR_RESTORE, "%s(): Could not create writeBuffer[%d] event.\n", __func__, i);
            releaseControl(c);
            return rc;
        }
        c->bufferFree[i].state = 1; // nothing waits yet
    }
    // Both completion conditions exist before either thread can end.
    if ((rc = createCondition(&c->readerDone)) != 0) {
        TRACE(TR_RESTORE, "%s(): Could not create readCondition event.\n", __func__);
        releaseControl(c);
        return rc;
    }
    if ((rc = createCondition(&c->writerDone)) != 0) {
        TRACE(TR_RESTORE, "%s(): Could not create writerCondition event.\n", __func__);
        releaseControl(c);
        return rc;
    }
    reader->control = c;
    writer->control = c;

    pthread_t readerTid = NULLTHREADID, writerTid = NULLTHREADID;
    if ((rc = psJoinableThreadCreate(ReaderThread, reader, &readerTid)) != 0) {
        TRACE(TR_RESTORE, "%s(): Unable to start thread.  RC=%d\n", __func__, rc);
        releaseControl(c);
        return rc;
    }
    TRACE(TR_RESTORE, "%s(): ReaderThread started. tid = %d.\n", __func__, tidText(readerTid));
    if ((rc = psJoinableThreadCreate(WriterThread, writer, &writerTid)) != 0) {
        TRACE(TR_RESTORE, "%s(): Unable to start thread.  RC=%d\n", __func__, rc);
        // The reader must not be left filling buffers for nobody: it sees
        // the writer as failed and ended, and stops.
        lockControl(c);
        c->writerRc = rc;
        endThread(&c->writerDone, c->bufferFree);
        unlockControl(c);
        pthread_join(readerTid, nullptr);
        releaseControl(c);
        return rc;
    }
    TRACE(TR_RESTORE, "%s(): WriterThread started. tid = %d.\n", __func__, tidText(writerTid));
    TRACE(TR_RESTORE, "%s(): Waiting for Read/Write threads to complete...\n", __func__);

    int waitRc = 0;
    lockControl(c);
    while (!c->readerDone.state) {
        if ((waitRc = psWaitCondition(&c->readerDone.condition, &c->lock)) != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_RESTORE,
                         "%s(): Error waiting on reader condition variable.\n", __func__);
            break;
        }
    }
    while (waitRc == 0 && !c->writerDone.state) {
        if ((waitRc = psWaitCondition(&c->writerDone.condition, &c->lock)) != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_RESTORE,
                         "%s(): Error waiting on writer condition variable.\n", __func__);
            break;
        }
    }
    unlockControl(c);
    // Joined whatever the waits gave: the block and its buffers must outlive
    // both threads.
    pthread_join(readerTid, nullptr);
    pthread_join(writerTid, nullptr);
    TRACE(TR_RESTORE, "%s(): Read/Write threads are COMPLETE!\n", __func__);

    rc = 0;
    if (c->readerRc != 0) {
        TRACE(TR_RESTORE, "%s(): ReaderThread failed with rc = %d\n", __func__, c->readerRc);
        rc = c->readerRc;
    }
    if (c->writerRc != 0) {
        TRACE(TR_RESTORE, "%s(): WriterThread failed with rc = %d\n", __func__, c->writerRc);
        rc = c->writerRc;
    }
    if (rc == 0 && waitRc != 0)
        rc = waitRc;
    c->readerRc = 0;
    c->writerRc = 0;
    releaseControl(c);
    reader->control = nullptr;
    writer->control = nullptr;
    TRACE(TR_RESTORE, "%s(): COMPLETE...\n", __func__);
    return rc;
}
