/*
 * Moves communication settings between the client options, the raw option block inside a
 * connection object and callers, and keeps the queue of verb buffers that a connection draws on.
 * setCommInfo runs before the open: it records the session's buffer wishes and fills the block in
 * the layout of the chosen method. The block carries no type tag, so later reads and writes must
 * use the functions of that same method. The pool is built from those recorded wishes, as one
 * shared segment or as separate heap buffers, and must be torn down under the same shmPoolFlag.
 */
#include "session/comm_options.h"

#include <cstring>

#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/shared_memory.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NO_MEMORY = 102;
// Same value as COMM_RC_NO_METHOD in session/comm_method.h; the two have to change together.
constexpr int RC_NO_METHOD = 156;

// Keeps only the low 32 bits of a pointer on a 64-bit platform. That is enough to match buffers
// between trace lines, but the result can't be turned back into an address.
unsigned hexOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Views the untyped block as the layout of one method. Nothing checks T against the loaded method,
// so the caller must know which method filled the block.
template <typename T> T *infoOf(Comm_p *comm) {
    return reinterpret_cast<T *>(comm->commInfo);
}

// One option of a block: a 32-bit number or a text of the field's width.
int copyNumber(int32_t &field, void *value, bool out) {
    // memcpy lets value point to unaligned memory; it must have room for, or supply, four bytes.
    if (out)
        std::memcpy(value, &field, sizeof field);
    else
        std::memcpy(&field, value, sizeof field);
    return 1;
}

// The field's width is the limit in both directions. A caller that reads a text should therefore
// bring a buffer as wide as the field, for example 65 bytes for serverAddress.
int copyText(char *field, unsigned width, void *value, bool out) {
    if (out)
        StrnCpy(static_cast<char *>(value), field, width);
    else
        StrnCpy(field, static_cast<const char *>(value), width);
    return 1;
}

int tcpOption(Comm_p *comm, uint8_t id, void *value, bool out) {
    auto *b = infoOf<tcpCommInfo_t>(comm);
    // The ids don't follow the order of the fields: id 8 is clientAddress, which lies before
    // icssName (id 6) in the block. New fields need a new id here, since callers pass these
    // numbers.
    switch (id) {
    case 0:
        return copyNumber(b->serverPort, value, out);
    case 1:
        return copyNumber(b->clientPort, value, out);
    case 2:
        return copyNumber(b->windowSize, value, out);
    case 3:
        return copyNumber(b->tcpDebug, value, out);
    case 4:
        return copyNumber(b->noDelay, value, out);
    case 5:
        return copyNumber(b->buffSize, value, out);
    case 6:
        return copyText(b->icssName, sizeof b->icssName, value, out);
    case 7:
        return copyText(b->serverAddress, sizeof b->serverAddress, value, out);
    case 8:
        return copyText(b->clientAddress, sizeof b->clientAddress, value, out);
    default:
        return 0;
    }
}

int npOption(Comm_p *comm, uint8_t id, void *value, bool out) {
    auto *b = infoOf<npCommInfo_t>(comm);
    return id == 0 ? copyText(b->pipeName, sizeof b->pipeName, value, out) : 0;
}

int shmOption(Comm_p *comm, uint8_t id, void *value, bool out) {
    // methodOwnsFlag has no id on purpose of this switch: callers can reach the queue name and the
    // port, while the pointer is set only by setCommInfo and ShmLoadCommObjOptions.
    auto *b = infoOf<shmCommInfo_t>(comm);
    switch (id) {
    case 0:
        return copyText(b->queueName, sizeof b->queueName, value, out);
    case 1:
        return copyNumber(b->port, value, out);
    default:
        return 0;
    }
}

int zimOption(Comm_p *comm, uint8_t id, void *value, bool out) {
    auto *b = infoOf<zimCommInfo_t>(comm);
    return id == 0 ? copyText(b->listenerName, sizeof b->listenerName, value, out) : 0;
}

} // namespace

// ---- option blocks ---------------------------------------------------------

void TcpLoadOptions(void *block, const optionValues *opts, const char *address, int port) {
    auto *b = static_cast<tcpCommInfo_t *>(block);
    b->serverPort = opts->tcpport;
    b->clientPort = opts->tcpclientport;
    b->windowSize = opts->tcpwindowsize;
    b->tcpDebug = opts->tcpdebug;
    b->noDelay = opts->tcpnodelay;
    b->buffSize = static_cast<int32_t>(opts->tcpbuffsize);
    StrnCpy(b->icssName, opts->icssname, sizeof b->icssName);
    StrnCpy(b->serverAddress, opts->tcpserveraddress, sizeof b->serverAddress);
    StrnCpy(b->clientAddress, opts->tcpclientaddress, sizeof b->clientAddress);
    // Client-to-client sessions name their peer themselves.
    if (port > 0)
        b->serverPort = port;
    // The explicit peer is applied after the option values so that it wins. With port 0 and a null
    // address both option values stay; with port 1600 and a null address only the port changes.
    if (address != nullptr)
        StrnCpy(b->serverAddress, address, sizeof b->serverAddress);
}

void NpLoadOptions(void *block, const optionValues *opts) {
    auto *b = static_cast<npCommInfo_t *>(block);
    StrnCpy(b->pipeName, opts->namedpipename, sizeof b->pipeName);
}

void ShmLoadOptions(void *block, const optionValues *opts) {
    auto *b = static_cast<shmCommInfo_t *>(block);
    StrnCpy(b->queueName, opts->shmqueuename, sizeof b->queueName);
    b->port = opts->shmport;
}

void ZimLoadOptions(void *block, const optionValues *) {
    auto *b = static_cast<zimCommInfo_t *>(block);
    // A fixed default, not an option. setCommInfo calls ZimLoadCommObjOptions right after this,
    // which replaces the name when the caller gave one.
    StrnCpy(b->listenerName, "VS_LANFreeMode", sizeof b->listenerName);
}

void TcpLoadCommObjOptions(Comm_p *comm, void *block) {
    // The whole block is replaced, so the source must be a complete tcpCommInfo_t and not a list
    // of changed options.
    std::memcpy(comm->commInfo, block, sizeof(tcpCommInfo_t));
}

void NpLoadCommObjOptions(Comm_p *comm, void *block) {
    std::memcpy(comm->commInfo, block, sizeof(npCommInfo_t));
}

void ShmLoadCommObjOptions(Comm_p *comm, void *block, int *methodOwnsFlag) {
    std::memcpy(comm->commInfo, block, sizeof(shmCommInfo_t));
    // The copy above also brought in the pointer held by the source block; this line must come
    // after it so that the caller's flag is the one kept.
    infoOf<shmCommInfo_t>(comm)->methodOwnsFlag = methodOwnsFlag;
}

void ZimLoadCommObjOptions(Comm_p *comm, char *name) {
    if (name != nullptr)
        StrnCpy(infoOf<zimCommInfo_t>(comm)->listenerName, name,
                sizeof(zimCommInfo_t::listenerName));
}

int TcpGetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return tcpOption(comm, id, value, true);
}
int TcpSetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return tcpOption(comm, id, value, false);
}
int NpGetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return npOption(comm, id, value, true);
}
int NpSetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return npOption(comm, id, value, false);
}
int ShmGetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return shmOption(comm, id, value, true);
}
int ShmSetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return shmOption(comm, id, value, false);
}
int ZimGetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return zimOption(comm, id, value, true);
}
int ZimSetCommObjOption(Comm_p *comm, uint8_t id, void *value) {
    return zimOption(comm, id, value, false);
}

int setCommInfo(Comm_p *comm, clientOptions *opts, uint16_t method, int tlsFlag, char *address,
                int port, uint8_t extraBuffers, int shmPool, uint8_t **currentReceiveBufferSlot,
                int *methodOwnsFlag, char *listenerName) {
    // These four fields are written before the method number is checked, so they have changed even
    // when the answer is 156. allocateBufferPool reads shmPoolFlag and extraBuffers later.
    comm->shmPoolFlag = shmPool;
    comm->extraBuffers = extraBuffers;
    comm->curRecvBufSlot = currentReceiveBufferSlot;
    comm->tlsFlag = tlsFlag;
    TRACE(TR_COMMDETAIL, "setCommInfo: Entry: Getting information for communication method %d.\n",
          method);
    const optionValues *values = opts;
    switch (method) {
    case 1:
    case 6:
        TcpLoadOptions(comm->commInfo, values, address, port);
        break;
    case 2:
        NpLoadOptions(comm->commInfo, values);
        break;
    case 3:
        ShmLoadOptions(comm->commInfo, values);
        // ShmLoadOptions leaves this pointer alone, so it is set here. The shared-memory open
        // copies it into its transport record and reports through it that whole pool buffers are
        // in use.
        infoOf<shmCommInfo_t>(comm)->methodOwnsFlag = methodOwnsFlag;
        break;
    case 5:
        ZimLoadOptions(comm->commInfo, values);
        ZimLoadCommObjOptions(comm, listenerName);
        break;
    default:
        return RC_NO_METHOD;
    }
    TRACE(TR_COMMDETAIL, "setCommInfo: Exit.\n");
    return 0;
}

// ---- buffer pool -----------------------------------------------------------

int allocateBufferPool(Comm_p *comm, int count) {
    // For example, a count of 8 with 2 extra buffers gives 10 buffers, which as a shared segment
    // take 10 * 1048584 = 10485840 bytes.
    int target = count + comm->extraBuffers;
    fifoObject *pool = comm->freeBufQueue;
    if (pool != nullptr) {
        // Reopened connection: the buffers are there; drop the markers left
        // by the end of the last connection.
        if (TR_COMMDETAIL)
            pool->fifoQdump(pool);
        TRACE(TR_COMMDETAIL, "allocateBufferPool: Filtering out DEATHTOKENs from freeBufQueue\n");
        // The number of entries is taken once, before the loop: real buffers are put back while it
        // runs, so a test for an empty queue would not end.
        unsigned present = pool->fifoQreturnNumEntries(pool);
        for (unsigned i = 0; i < present; ++i) {
            void *item = nullptr;
            if (pool->fifoQFlushing(pool, &item) != 0)
                continue;
            if (item != nullptr && item != DEATHTOKEN)
                pool->fifoQinsert(pool, item);
        }
        int got = static_cast<int>(pool->fifoQreturnNumEntries(pool));
        // A short pool is only traced. Buffers may still be in use elsewhere, and none are added
        // to an existing queue.
        if (got < target)
            TRACE(TR_COMMDETAIL, "allocateBufferPool: Got %d buffers in queue instead of %d\n", got,
                  target);
        return 0;
    }
    pool = newfifoObject();
    if (pool == nullptr)
        return RC_NO_MEMORY;
    // The queue is stored before it is filled, so after a failure further down
    // deallocateBufferPool can still find the buffers already inserted.
    comm->freeBufQueue = pool;
    if (target <= 0)
        return 0;
    if (comm->shmPoolFlag) {
        int id = 0;
        auto *seg = static_cast<uint8_t *>(
            pkShmMalloc(static_cast<unsigned>(target) * COMM_VERB_BUFFER_SIZE, &id));
        if (seg == nullptr)
            return RC_NO_MEMORY;
        comm->shmId = id;
        comm->shmAddr = seg;
        TRACE(TR_COMMDETAIL, "allocateBUFFERPool: shmid %d.\n", id);
        for (int i = 0; i < target; ++i) {
            // Buffers lie back to back from the start of the segment. The shared-memory method
            // relies on this: it accepts only offsets that are multiples of COMM_VERB_BUFFER_SIZE.
            uint8_t *buf = seg + static_cast<size_t>(i) * COMM_VERB_BUFFER_SIZE;
            TRACE(TR_COMMDETAIL, "allocateBufferPool: shared memory BUFFER %x.\n", hexOf(buf));
            int rc = pool->fifoQinsert(pool, buf);
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    for (int i = 0; i < target; ++i) {
        void *buf = VUD_MALLOC(COMM_VERB_BUFFER_SIZE);
        if (buf == nullptr)
            return RC_NO_MEMORY;
        TRACE(TR_COMMDETAIL, "allocateBufferPool: Allocated BUFFER %x.\n", hexOf(buf));
        int rc = pool->fifoQinsert(pool, buf);
        if (rc != 0) {
            // The queue did not take this buffer, so nothing else would free it.
            VUD_FREE(buf);
            return rc;
        }
    }
    return 0;
}

void deallocateBufferPool(Comm_p *comm) {
    fifoObject *pool = comm->freeBufQueue;
    // A connection that merely uses another's pool must not free it. A null queue makes a repeated
    // call harmless.
    if (comm->poolNotOwned || pool == nullptr)
        return;
    if (comm->shmPoolFlag && comm->shmAddr != nullptr) {
        TRACE(TR_COMMDETAIL, "deallocateBUFFERPool:Freeing shmid %d, shrMemP %x.\n", comm->shmId,
              hexOf(comm->shmAddr));
        // Shared buffers are slices of one segment and go with it; they must not be passed to
        // VUD_FREE one by one.
        pkReleaseShrMem(comm->shmId, comm->shmAddr);
        comm->shmId = 0;
        comm->shmAddr = nullptr;
    } else if (!comm->shmPoolFlag) {
        while (pool->fifoQreturnNumEntries(pool) > 0) {
            void *item = nullptr;
            if (pool->fifoQFlushing(pool, &item) != 0)
                return; // the pool stays as it is
            // The marker is a made-up address, not heap memory, so it is dropped and never freed.
            if (item == nullptr || item == DEATHTOKEN)
                continue;
            TRACE(TR_COMMDETAIL, "deallocateBufferPool:Freeing BUFFER %x.\n", hexOf(item));
            VUD_FREE(item);
        }
        // The buffer being received into is outside the queue and needs its own release. The
        // atomic take empties the slot, so two threads can't both obtain this buffer.
        if (uint8_t *last = commSlotTake(comm->curRecvBufSlot))
            VUD_FREE(last);
    }
    deletefifoObject(pool);
    comm->freeBufQueue = nullptr;
}

uint8_t *comGetBuff(Comm_p *comm) {
    fifoObject *pool = comm->freeBufQueue;
    if (pool == nullptr)
        return nullptr;
    void *item = nullptr;
    // A marker means the connection ended. It is turned into null here, so callers never see it as
    // a buffer.
    if (pool->fifoQget(pool, &item) != 0 || item == DEATHTOKEN)
        item = nullptr;
    TRACE(TR_COMMFULL, "comGetBuff(%c side) got from fifo queue BUFFER %x\n",
          comm->zimSide == 0 ? 'a' : 'b', hexOf(item));
    return static_cast<uint8_t *>(item);
}

void comRetBuff(Comm_p *comm, uint8_t *buffer) {
    fifoObject *pool = comm->freeBufQueue;
    // Without a pool the call does nothing and the buffer is not freed. Otherwise the caller gives
    // it up and must not touch it again.
    if (pool == nullptr)
        return;
    pool->fifoQpush(pool, buffer, 1);
    TRACE(TR_COMMFULL, "comRetBuff returned to fifo queue BUFFER %x\n", hexOf(buffer));
}
