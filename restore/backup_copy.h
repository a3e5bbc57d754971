// The backup copy: the whole block stream of one open local object copied
// into another open local object by a reader and a writer thread through a
// ring of four 256 KiB buffers, so that reading and writing overlap.  The
// writer reports each buffer it has written through the restore progress
// callback (code 10).
//
// The process must be in multi-threaded mode (psSetThreadMode(1)): the copy
// control block's lock is a platform mutex, which does nothing in
// single-threaded mode.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "restore/restore_callback.h"

struct FIOHandle;

constexpr int BCOPY_BUFFERS = 4;
constexpr uint32_t BCOPY_BUFFER_SIZE = 262144;

// A condition with the state it announces; the state is read and changed
// only under the control block's lock.
struct BackupCopyCondition {
    pthread_cond_t condition;
    int32_t created; // the condition was made and must be destroyed
    int32_t state;   // 1: reached
};

// One copy's shared state, zeroed before use and owned by FileBackupCopy for
// the duration of the copy.  `lock` guards every state, flag, count and
// result; a buffer's data belongs to the reader while the buffer is free and
// to the writer while it is filled, and needs no lock.
struct BackupCopyControl {
    unsigned char *buffers[BCOPY_BUFFERS];
    uint32_t byteCounts[BCOPY_BUFFERS];
    BackupCopyCondition bufferFree[BCOPY_BUFFERS];   // may be filled by the reader
    BackupCopyCondition bufferFilled[BCOPY_BUFFERS]; // holds data or the 0-byte end mark
    BackupCopyCondition writerDone;
    BackupCopyCondition readerDone;
    int writerRc; // the writer's first error, or the reader's taken over
    int readerRc; // the reader's first error, or the writer's taken over
    pthread_mutex_t lock;
    int32_t lockCreated;
};

// What the reader thread works with.
struct BackupCopyReaderCtx {
    FIOHandle *source; // open for reading; the caller opens and closes it
    BackupCopyControl *control; // set by FileBackupCopy
};

// What the writer thread works with.  The progress callback, its record and
// the user data are those of the restore object on whose behalf the copy
// runs; a null callback reports nothing.
struct BackupCopyWriterCtx {
    FIOHandle *destination; // open for writing; the caller opens and closes it
    rCallBackFunc callback;
    rCallBackData *callbackData;
    void *userData;
    BackupCopyControl *control; // set by FileBackupCopy
};

// Copies the source's stream into the destination.  0 when the copy
// completed; the writer's error when the writer failed, otherwise the
// reader's; 102 when a buffer cannot be allocated; 109 for a missing
// argument; the error of a condition creation, thread start or wait.  Both
// threads have ended when it returns, whatever the result.
int FileBackupCopy(BackupCopyReaderCtx *reader, BackupCopyWriterCtx *writer);

// Thread start functions (argument: the context); each returns its last
// return code cast to a pointer and records errors in the control block.
void *ReaderThread(void *readerCtx);
void *WriterThread(void *writerCtx);
