// The server end of an in-process connection and its buffer object.
#include "vserver/core/jyxcc_session.h"

#include <cstring>
#include <new>

#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"

// Drives one connection through a table of allowed states and moves verb buffers between the
// session, the comm layer and a pool. An operation asks transition whether the current state
// allows it, makes its comm call if it has one, then commits the new state. The failed flag is
// separate from the state: once set, data operations return -1 until sessOpen clears it. The
// receive slot tracks a buffer so that it is not returned twice. The mutex guards state and failed
// and is taken nested, since sessClose calls sessFlush while holding it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {
constexpr int RC_PROTOCOL = 136;

// Keeps only the low 32 bits, to fit the %x of the traces: 0x7f0012345678 is shown as 12345678.
unsigned hexOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
} // namespace

// Indexed by state value, so the order must match sessStateType and the columns of sessTransition.
const char *const vsSessStateNames[5] = {"sUninit", "sInit", "sOpened", "sSignedOn", "sTRANSERR"};

// The row is the operation and the column the current state, in the order of vsSessStateNames.
// Opening in sInit gives sOpened; opening again in sOpened gives sTRANSERR. In this table only the
// initialise row leads out of sTRANSERR, to sInit. The rows must keep the order of sessOperation,
// which transition uses as the index.
const int32_t sessTransition[7][5] = {
    {sInit, sTRANSERR, sTRANSERR, sTRANSERR, sInit},          // initialise
    {sTRANSERR, sOpened, sTRANSERR, sTRANSERR, sTRANSERR},    // open
    {sTRANSERR, sTRANSERR, sSignedOn, sTRANSERR, sTRANSERR},  // sign on
    {sTRANSERR, sInit, sOpened, sSignedOn, sTRANSERR},        // data
    {sUninit, sInit, sInit, sInit, sTRANSERR},                // close
    {sUninit, sUninit, sTRANSERR, sTRANSERR, sTRANSERR},      // terminate
    {sUninit, sInit, sOpened, sSignedOn, sTRANSERR},          // abort
};

// ---- JyxccBuffer --------------------------------------------------------------------------

JyxccBuffer::JyxccBuffer(uint32_t size)
    : data(nullptr), position(nullptr), length(0), capacity(0), readOnly(0), ownsData(false) {
    // Size 0 makes an empty object that owns nothing, ready for Attach. A failed allocation leaves
    // that same empty state, so test data before use.
    if (size != 0) {
        data = static_cast<uint8_t *>(VUD_MALLOC(size));
        if (data == nullptr)
            trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                         "new_BufferObj: Error: Insufficient memory to allocate %d byte buffer.\n",
                         (int)size);
        else {
            capacity = size;
            ownsData = true;
        }
    }
    position = data;
}

JyxccBuffer::~JyxccBuffer() {
    // Memory that was attached is left alone; only what the constructor allocated is freed.
    if (ownsData && data != nullptr)
        VUD_FREE(data);
}

JyxccBuffer *JyxccBuffer::ResetBuffer() {
    // The memory, its contents and the capacity stay as they are.
    position = data;
    length = 0;
    return this;
}

JyxccBuffer *JyxccBuffer::SetBufferReadOnly() {
    // Only the flag changes; returning the object lets calls be chained.
    readOnly = 1;
    return this;
}

JyxccBuffer *JyxccBuffer::SetBufferWriteOnly() {
    readOnly = 0;
    return this;
}

// Owned memory is freed before the new pointer is taken, so the new buffer must not lie inside it.
// The object only borrows what it is given. The length restarts at 0, so whoever attaches filled
// memory must set it afterwards. Attach(nullptr, 0) detaches.
void JyxccBuffer::Attach(uint8_t *buffer, uint32_t size) {
    if (ownsData && data != nullptr)
        VUD_FREE(data);
    ownsData = false;
    data = buffer;
    position = buffer;
    capacity = buffer != nullptr ? size : 0;
    length = 0;
}

// ---- JyxccSession -------------------------------------------------------------------------

uint32_t JyxccSession::poolBufferSize() {
    return COMM_VERB_BUFFER_SIZE;
}

JyxccSession::JyxccSession(Comm_p *c, uint32_t)
    : sharedQueue(0), bufferQueue(nullptr), shmId(0), shmBase(nullptr), curRecvSlot(nullptr),
      failed(0), keepBuffers(0), comm(c), bufferObject(nullptr), state(sUninit), mutex(nullptr),
      recvBuffer(nullptr) {
    fifoObject *pool = nullptr;
    // With a pool, the session and the comm object must work from the same queue, shared memory
    // and receive slot, so these are copied into comm. Without one, sharedQueue stays 0 and
    // getSessionBuffer allocates.
    if (comm != nullptr && ZimConnectionPool(comm, &pool, &shmId, &shmBase)) {
        sharedQueue = 1;
        bufferQueue = pool;
        comm->freeBufQueue = pool;
        comm->shmId = shmId;
        comm->shmAddr = shmBase;
        if (shmId != 0)
            comm->shmPoolFlag = 1;
        // From here comm holds the address of a member of this session, which is why the
        // destructor has to clear it.
        curRecvSlot = &recvBuffer;
        comm->curRecvBufSlot = curRecvSlot;
    }
    bufferObject = new (std::nothrow) JyxccBuffer(0);
    if (bufferObject == nullptr)
        failed = 1;
    mutex = pkCreateMutex();
    if (mutex == nullptr)
        failed = 1;
}

JyxccSession::~JyxccSession() {
    // This reads comm, so the comm object must outlive the session. The pointer is cleared only
    // while it is still this session's slot.
    if (curRecvSlot != nullptr && comm != nullptr && comm->curRecvBufSlot == curRecvSlot)
        comm->curRecvBufSlot = nullptr;
    if (mutex != nullptr)
        pkDestroyMutex(mutex);
    if (bufferObject != nullptr) {
        bufferObject->Attach(nullptr, 0);
        delete bufferObject;
    }
}

void JyxccSession::PrintTransition(const char *operation, int from, int to, int force) {
    const char *fmt = "%s(%p): Transitioning: %s state ===> %s state.\n";
    // The unforced form relies on its caller having tested TR_SESSION. Both states index the name
    // table, so they must lie in 0 to 4.
    if (force == 1)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, fmt, operation, (void *)this,
                     vsSessStateNames[from], vsSessStateNames[to]);
    else
        trPrintf(trSrcFile, __LINE__, fmt, operation, (void *)this, vsSessStateNames[from],
                 vsSessStateNames[to]);
}

// Success leaves the state alone and only reports the target, so the caller can commit it after
// its comm call. A forbidden operation moves the session to sTRANSERR and returns 136 without
// setting next. The caller must hold the mutex.
int JyxccSession::transition(sessOperation op, const char *name, int *next) {
    int to = sessTransition[op][state];
    if (to == sTRANSERR) {
        // Logged once, on the way into sTRANSERR; later refusals in that state add no message.
        if (state != sTRANSERR) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                         "%s: Session state transition error, sessState: %s.\n", name,
                         vsSessStateNames[state]);
            PrintTransition(name, state, sTRANSERR, 1);
            state = sTRANSERR;
        }
        return RC_PROTOCOL;
    }
    *next = to;
    return 0;
}

void JyxccSession::noteCommError(int rc) {
    // A code of -50 or below marks the session failed; -49 or a positive code does not.
    if (rc < -49)
        failed = 1;
}

void JyxccSession::enter(const char *name, int next) {
    // Traced before the assignment, because the message needs the old state.
    if (TR_SESSION)
        PrintTransition(name, state, next, 0);
    state = (sessStateType)next;
}

int JyxccSession::step(sessOperation op, const char *name) {
    // Check and commit happen under one hold of the mutex, so no other thread can change the state
    // between them.
    pkAcquireMutexNested(mutex);
    int next = 0;
    int rc = transition(op, name, &next);
    if (rc == 0)
        enter(name, next);
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessInit() {
    return step(opInit, "sessInit");
}

int JyxccSession::sessTerm() {
    return step(opTerm, "sessTerm");
}

int JyxccSession::sessOpen() {
    pkAcquireMutexNested(mutex);
    // A failure left from an earlier connection must not block the new one.
    failed = 0;
    int next = 0;
    int rc = transition(opOpen, "sessOpen", &next);
    if (rc == 0) {
        rc = commOpen(comm);
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "Error %d opening session\n", rc);
            // The state is still sInit here, since only enter would have changed it, so the open
            // can be tried again.
            failed = 1;
        } else {
            enter("sessOpen", next);
            // A successful open passes through sOpened and reaches sSignedOn in the same call.
            rc = transition(opSignOn, "sessOpen", &next);
            if (rc == 0)
                enter("sessOpen", next);
        }
    }
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessSetOpenState() {
    pkAcquireMutexNested(mutex);
    // Set without consulting the table, so this works from every state, sTRANSERR included; failed
    // is not touched.
    state = sOpened;
    pkReleaseMutexNested(mutex);
    return 0;
}

sessStateType JyxccSession::sessGetState() const {
    pkAcquireMutexNested(mutex);
    sessStateType now = state;
    pkReleaseMutexNested(mutex);
    return now;
}

int JyxccSession::sessFailed() const {
    pkAcquireMutexNested(mutex);
    int now = failed;
    pkReleaseMutexNested(mutex);
    return now;
}

int JyxccSession::sessClose() {
    pkAcquireMutexNested(mutex);
    TRACE(TR_SESSION, "JyxccSession::sessClose,  sessState: %s.\n", vsSessStateNames[state]);
    int next = 0;
    int rc = transition(opClose, "sessClose", &next);
    if (rc == 0) {
        // In sUninit and sInit there is no connection to close and the state stays the same. For
        // an open one, a commClose error is returned, yet the state still becomes sInit.
        if (state == sOpened || state == sSignedOn) {
            sessFlush();
            rc = commClose(comm);
            if (rc != 0) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "Error %d closing session\n", rc);
                noteCommError(rc);
            }
        }
        enter("sessClose", next);
    }
    pkReleaseMutexNested(mutex);
    return rc;
}

// The data operations take the session mutex for their state (a stop may
// abort the session from another thread) but not across the comm call,
// which may wait for the peer.
int JyxccSession::sessSend(uint8_t *buffer, uint32_t length) {
    pkAcquireMutexNested(mutex);
    int next = 0;
    // A failed session gives -1 without consulting the table, so its state is kept; a forbidden
    // state gives 136.
    int rc = failed ? -1 : transition(opData, "sessSend", &next);
    pkReleaseMutexNested(mutex);
    if (rc == -1)
        TRACE(TR_SESSION, "JyxccSession::sessSend returning buffer %x\n", hexOf(buffer));
    if (rc != 0) {
        // Refused: the buffer is still the sender's; it goes back to the pool
        // so that a refused send does not lose one.
        returnSessionBuffer(buffer);
        return rc;
    }
    rc = commWrite(comm, buffer, length);
    // With a shared queue the written buffer is not pushed back here; the slot only forgets it, so
    // that the next sessGetData does not return a buffer already passed on. Without one, the
    // session takes its buffer back, whether or not the write succeeded.
    if (sharedQueue) {
        if (commSlotClearIf(curRecvSlot, buffer))
            TRACE(TR_SESSION, "JyxccSession::sessSend clearing BUFFER addr %x\n", hexOf(buffer));
    } else {
        returnSessionBuffer(buffer);
    }
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "Error %d sending request\n", rc);
    pkAcquireMutexNested(mutex);
    if (rc != 0)
        noteCommError(rc);
    if (TR_SESSION)
        PrintTransition("sessSend", state, next, 0);
    // Another thread may have moved the session to sTRANSERR while the mutex was free, and that
    // must not be overwritten.
    if (state != sTRANSERR)
        state = (sessStateType)next;
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessGetData(uint8_t **buffer) {
    pkAcquireMutexNested(mutex);
    int next = 0;
    int rc = failed ? -1 : 0;
    pkReleaseMutexNested(mutex);
    if (rc != 0)
        return rc;
    // A buffer still in the slot is given back now, so data from the previous receive must not be
    // used once this call starts. A buffer already sent or returned has left the slot.
    if (uint8_t *last = commSlotTake(curRecvSlot))
        returnSessionBuffer(last);
    pkAcquireMutexNested(mutex);
    rc = transition(opData, "sessGetData", &next);
    pkReleaseMutexNested(mutex);
    if (rc != 0)
        return rc;
    rc = commRecvBuff(comm, buffer);
    if (rc != 0)
        TRACE(TR_SESSION, "Error %d receiving request\n", rc);
    pkAcquireMutexNested(mutex);
    if (rc != 0)
        noteCommError(rc);
    if (state != sTRANSERR)
        state = (sessStateType)next;
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessRecv(uint8_t *buffer, uint32_t length) {
    pkAcquireMutexNested(mutex);
    int next = 0;
    int rc = failed ? -1 : transition(opData, "sessRecv", &next);
    pkReleaseMutexNested(mutex);
    if (rc != 0)
        return rc;
    // Length 0 reads nothing but still checks failed and the state.
    if (length != 0) {
        rc = commRead(comm, buffer, length);
        if (rc != 0)
            TRACE(TR_SESSION, "Error %d receiving request\n", rc);
    }
    pkAcquireMutexNested(mutex);
    if (rc != 0)
        noteCommError(rc);
    if (state != sTRANSERR)
        state = (sessStateType)next;
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessFlush() {
    pkAcquireMutexNested(mutex);
    if (failed) {
        pkReleaseMutexNested(mutex);
        return -1;
    }
    int next = 0;
    int rc = transition(opData, "sessFlush", &next);
    if (rc == 0) {
        // The mutex stays held across this comm call, unlike in the send and receive operations.
        rc = commFlush(comm, nullptr, 0);
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "Error %d flushing response\n", rc);
            noteCommError(rc);
        }
        state = (sessStateType)next;
    }
    pkReleaseMutexNested(mutex);
    return rc;
}

int JyxccSession::sessAbort() {
    pkAcquireMutexNested(mutex);
    int next = 0;
    int rc = transition(opAbort, "sessAbort", &next);
    if (rc == 0) {
        // Abort keeps the state and sets failed instead, so later data calls return -1 until the
        // next sessOpen.
        failed = 1;
        commAbort(comm);
        state = (sessStateType)next;
    }
    pkReleaseMutexNested(mutex);
    return rc;
}

JyxccBuffer *JyxccSession::getSessionBufferObject() {
    return bufferObject;
}

uint8_t *JyxccSession::getSessionBuffer() {
    uint8_t *buffer = nullptr;
    if (bufferQueue != nullptr) {
        void *item = nullptr;
        // DEATHTOKEN is a marker and not memory, so it ends as null, like a failed get. Callers
        // must test for null.
        if (bufferQueue->fifoQget(bufferQueue, &item) == 0 && item != DEATHTOKEN)
            buffer = static_cast<uint8_t *>(item);
    } else if (!sharedQueue) {
        // A connection without a shared pool: a buffer of the session's own.
        buffer = static_cast<uint8_t *>(VUD_MALLOC(COMM_VERB_BUFFER_SIZE));
    }
    TRACE(TR_SESSION, "JyxccSession::getSessionBuffer giving BUFFER %x\n", hexOf(buffer));
    return buffer;
}

void JyxccSession::returnSessionBuffer(uint8_t *buffer) {
    // The slot forgets the buffer before it can reach the pool; otherwise sessGetData could return
    // it a second time.
    commSlotClearIf(curRecvSlot, buffer);
    if (buffer == nullptr)
        return;
    TRACE(TR_SESSION, "JyxccSession::returnSessionBuffer returning BUFFER %x\n", hexOf(buffer));
    // While keepBuffers is set, the buffer is neither queued nor freed here.
    if (keepBuffers != 0)
        return;
    // Mirrors getSessionBuffer: pool buffers go back to the queue, and those from VUD_MALLOC are
    // freed.
    if (bufferQueue != nullptr)
        bufferQueue->fifoQpush(bufferQueue, buffer, 1);
    else if (!sharedQueue)
        VUD_FREE(buffer);
}

void JyxccSession::clearCurRecvBufferP(uint8_t *buffer) {
    TRACE(TR_SESSION, "JyxccSession::clearCurRecvBufferP BUFFER %x\n", hexOf(buffer));
    // Nothing is queued or freed here, so the buffer still has to be returned or passed on by its
    // holder.
    commSlotClearIf(curRecvSlot, buffer);
}
