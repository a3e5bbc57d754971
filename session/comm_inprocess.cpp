#include "session/comm_inprocess.h"

#include <cstring>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/shared_memory.h"
#include "platform/threads.h"
#include "session/comm_options.h"
#include "vserver/core/virtual_server.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NOT_OPEN = -71;
constexpr int RC_ENDED = -72;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_LISTENER_STOPPED = 121;
constexpr int ZIM_CLOSED = 0, ZIM_ENDED = 1, ZIM_OPEN = 2;
constexpr int CLOSE_WAIT_MS = 30000;

// The record both ends of one connection share.
struct zimShared_t {
    pthread_mutex_t mutex;
    conditionBundle closeCb; // the first end to close waits here for the second
    uint16_t openCount;
    fifoObject *pool;
    fifoObject *toOpener;
    fifoObject *toAccepted;
    int largeBuffers;
    int left; // the first closer gave up waiting: the last one frees the record
    int shmId;
    void *shmAddr;
    int closed; // set by either end at any time: read and written atomically
    // The pool was handed over by an opening end that left: the accepted end
    // frees it together with the record, once it has let go of it.
    int poolHandedOver;
    // The record sits in a listener's request queue (or has just been taken
    // from it by an acceptor that has not yet looked at it).
    int pending;
    int accepted;
    // The opening end closed before any acceptor took the request: whoever
    // takes it from the queue frees it without touching the pool.
    int abandoned;
};

struct zimListenItem_t {
    char name[64];
    fifoObject *requests;
    int finished;
    conditionBundle cb;
};

LinkedList_t *listenList;
pthread_mutex_t listMutex = PTHREAD_MUTEX_INITIALIZER;

unsigned hexOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

zimShared_t *shared(Comm_p *comm) {
    return static_cast<zimShared_t *>(comm->zimShared);
}

// An end's state may be changed by an abort from another thread than the
// one that uses the end: it is read and written atomically.
int zimStateOf(const Comm_p *comm) {
    return __atomic_load_n(&comm->zimState, __ATOMIC_SEQ_CST);
}
void setZimState(Comm_p *comm, int state) {
    __atomic_store_n(&comm->zimState, state, __ATOMIC_SEQ_CST);
}

void refuseRequest(zimShared_t *rec);

void DeleteListenItem(void *data) {
    auto *item = static_cast<zimListenItem_t *>(data);
    if (item == nullptr)
        return;
    // Requests nobody accepted are refused; no new ones come in, as the list
    // is changed and searched under its mutex only.
    void *req = nullptr;
    while (item->requests != nullptr && item->requests->fifoQreturnNumEntries(item->requests) > 0 &&
           item->requests->fifoQFlushing(item->requests, &req) == 0)
        if (req != nullptr && req != DEATHTOKEN)
            refuseRequest(static_cast<zimShared_t *>(req));
    deletefifoObject(item->requests);
    pkDeleteCb(&item->cb);
    VUD_FREE(item);
}

dsCompare_t ListenListFindItem(void *data, void *key) {
    int c = std::strcmp(static_cast<zimListenItem_t *>(data)->name, static_cast<char *>(key));
    return static_cast<dsCompare_t>(c == 0 ? 0 : (c < 0 ? 2 : 1));
}

// A FIFO takes an insert while it holds no more than its limit, so a limit
// of 0 lets it hold exactly one verb: the writer waits until the reader has
// taken the previous one.
fifoObject *newOneVerbQueue() {
    fifoObject *q = newfifoObject();
    if (q != nullptr)
        q->fifoQchangeMaxQSize(q, -FIFO_DEFAULT_MAX_SIZE);
    return q;
}

void freeSharedRecord(zimShared_t *rec) {
    deletefifoObject(rec->toOpener);
    deletefifoObject(rec->toAccepted);
    pkDeleteCb(&rec->closeCb);
    psMutexDestroy(&rec->mutex);
    VUD_FREE(rec);
}

// Frees a pool whose opening end has gone: its buffers and the FIFO.
void freeHandedOverPool(zimShared_t *rec) {
    fifoObject *pool = rec->pool;
    if (pool == nullptr)
        return;
    if (rec->shmAddr != nullptr) {
        pkReleaseShrMem(rec->shmId, rec->shmAddr);
    } else {
        void *item = nullptr;
        while (pool->fifoQreturnNumEntries(pool) > 0 && pool->fifoQFlushing(pool, &item) == 0)
            if (item != nullptr && item != DEATHTOKEN)
                VUD_FREE(item);
    }
    deletefifoObject(pool);
    rec->pool = nullptr;
}

void moveBuffersToPool(fifoObject *q, fifoObject *pool) {
    TRACE(TR_COMMDETAIL, "FreeBuffersOnQueue\n");
    void *item = nullptr;
    while (q->fifoQreturnNumEntries(q) > 0 && q->fifoQFlushing(q, &item) == 0) {
        if (item == nullptr || item == DEATHTOKEN)
            continue;
        TRACE(TR_COMMDETAIL, "FreeBuffersOnQueue:returning BUFFER %x.\n", hexOf(item));
        pool->fifoQinsert(pool, item);
    }
}

// A request taken out of a listener's queue without being accepted (the
// listener stops): an abandoned record is freed; otherwise its opening end,
// which still owns the record, is woken as if its peer had gone, so that its
// next receive or write gives -72 and its close frees the record.
void refuseRequest(zimShared_t *rec) {
    psMutexLock(&rec->mutex, 1);
    rec->pending = 0;
    if (rec->abandoned) {
        psMutexUnlock(&rec->mutex);
        freeSharedRecord(rec);
        return;
    }
    TRACE(TR_COMMDETAIL, "Refusing inbound request %x: the listener stops.\n", hexOf(rec));
    __atomic_store_n(&rec->closed, 1, __ATOMIC_SEQ_CST);
    rec->toOpener->fifoQchangeMaxQSize(rec->toOpener, 100000);
    rec->toAccepted->fifoQchangeMaxQSize(rec->toAccepted, 100000);
    rec->toOpener->fifoQinsert(rec->toOpener, DEATHTOKEN);
    rec->toAccepted->fifoQpostProducer(rec->toAccepted);
    if (rec->pool != nullptr)
        rec->pool->fifoQinsert(rec->pool, DEATHTOKEN);
    psMutexUnlock(&rec->mutex);
}

} // namespace

const commEntryTable_t zimMethodTable = {
    nullptr,
    ZimInit,
    ZimOpen,
    ZimRead,
    ZimReadAvailable,
    ZimRecvBuff,
    comGetBuff,
    comRetBuff,
    ZimWrite,
    nullptr,
    ZimFlush,
    ZimClose,
    ZimAbort,
    ZimEnd,
    ZimInitInbound,
    ZimAcceptInbound,
    ZimTerminateInbound,
    ZimGetValue,
    [](Comm_p *comm, void *block) { ZimLoadCommObjOptions(comm, static_cast<char *>(block)); },
    ZimSetCommObjOption,
    ZimGetCommObjOption,
    ZimGetLastError,
};

int ZimInit(int) {
    psMutexLock(&listMutex, 1);
    if (listenList != nullptr) {
        psMutexUnlock(&listMutex);
        return 0;
    }
    listenList = new_LinkedList(DeleteListenItem, 0);
    psMutexUnlock(&listMutex);
    if (listenList == nullptr)
        return RC_NO_MEMORY;
    // The virtual server's listener threads register in the list: it is
    // started without holding the list's mutex.
    if (ZolVirtualServer::ccCheckStartVirtualServer() == nullptr) {
        psMutexLock(&listMutex, 1);
        delete_LinkedList(listenList);
        listenList = nullptr;
        psMutexUnlock(&listMutex);
        return RC_ENDED;
    }
    return 0;
}

int ZimEnd(int) {
    ZolVirtualServer::ccCheckStopVirtualServer();
    psMutexLock(&listMutex, 1);
    if (listenList != nullptr)
        delete_LinkedList(listenList);
    listenList = nullptr;
    psMutexUnlock(&listMutex);
    return 0;
}

int ZimOpen(Comm_p *comm) {
    comm->zimSide = 1;
    setZimState(comm, ZIM_OPEN);
    TRACE(TR_COMMDETAIL, "ZimOpen: Opening com object %x.\n", hexOf(comm));
    if (listenList == nullptr) {
        TRACE(TR_COMMDETAIL, "ZimOpen: returning because init failed.\n");
        setZimState(comm, ZIM_CLOSED);
        return RC_ENDED;
    }
    auto *rec = static_cast<zimShared_t *>(VUD_MALLOC(sizeof(zimShared_t)));
    if (rec == nullptr) {
        TRACE(TR_COMMDETAIL, "Error allocating %d bytes of memory.\n", int(sizeof(zimShared_t)));
        setZimState(comm, ZIM_CLOSED);
        return RC_NO_MEMORY;
    }
    std::memset(static_cast<void *>(rec), 0, sizeof *rec);
    psMutexInit(&rec->mutex, nullptr, "zimShared");
    pkInitCb(&rec->closeCb, 0);
    rec->openCount = 1;
    rec->toOpener = newOneVerbQueue();
    rec->toAccepted = newOneVerbQueue();
    int rc = (rec->toOpener && rec->toAccepted) ? allocateBufferPool(comm, 17) : RC_NO_MEMORY;
    zimListenItem_t *item = nullptr;
    if (rc == 0) {
        rec->largeBuffers = comm->largeBuffers;
        rec->pool = comm->freeBufQueue;
        rec->shmId = comm->shmId;
        rec->shmAddr = comm->shmAddr;
        psMutexLock(&listMutex, 1);
        auto *name = reinterpret_cast<char *>(comm->commInfo);
        llNode_t *node = listenList ? llFindItem(listenList, name, ListenListFindItem) : nullptr;
        item = node ? static_cast<zimListenItem_t *>(llGetData(listenList, node)) : nullptr;
        if (item == nullptr) {
            rc = -1;
        } else {
            psMutexInit(&comm->zimMutex, nullptr, "zimConnection");
            comm->zimShared = rec;
            rec->pending = 1;
            rc = item->requests->fifoQinsert(item->requests, rec);
            if (rc != 0) {
                psMutexDestroy(&comm->zimMutex);
                comm->zimShared = nullptr;
            }
        }
        psMutexUnlock(&listMutex);
    }
    if (rc != 0) {
        setZimState(comm, ZIM_CLOSED);
        freeSharedRecord(rec);
    }
    return rc;
}

int ZimInitInbound(Comm_p *listener, int) {
    listener->zimSide = 0;
    setZimState(listener, ZIM_OPEN);
    listener->zimShared = nullptr;
    auto *item = static_cast<zimListenItem_t *>(VUD_MALLOC(sizeof(zimListenItem_t)));
    if (item == nullptr)
        return -1;
    std::memset(static_cast<void *>(item), 0, sizeof *item);
    if (pkInitCb(&item->cb, 0) != 0) {
        VUD_FREE(item);
        return -1;
    }
    StrnCpy(item->name, reinterpret_cast<char *>(listener->commInfo), sizeof item->name - 1);
    item->requests = newfifoObject();
    psMutexLock(&listMutex, 1);
    llNode_t *node = nullptr;
    if (item->requests != nullptr && listenList != nullptr)
        node = llInsertAtTop(listenList, item);
    psMutexUnlock(&listMutex);
    if (node == nullptr) {
        DeleteListenItem(item);
        setZimState(listener, ZIM_CLOSED);
        return -1;
    }
    listener->zimListener = node;
    return 0;
}

int ZimAcceptInbound(Comm_p *listener, Comm_p **newEnd, int, uint32_t, int) {
    psMutexLock(&listMutex, 1);
    // A stopped listener has no handle any more.
    auto *node = static_cast<llNode_t *>(listener->zimListener);
    auto *item =
        listenList && node ? static_cast<zimListenItem_t *>(llGetData(listenList, node)) : nullptr;
    psMutexUnlock(&listMutex);
    if (item == nullptr)
        return RC_LISTENER_STOPPED;
    zimShared_t *rec = nullptr;
    for (;;) {
        void *req = nullptr;
        int rc = item->requests->fifoQget(item->requests, &req);
        if (rc != 0) {
            TRACE(TR_COMM, "Error %d obtaining next inbound request.\n", rc);
            item->finished = 1;
            return RC_LISTENER_STOPPED;
        }
        if (req == nullptr || req == DEATHTOKEN) {
            // The stopper frees the item under the list's mutex once it has
            // seen this post: the post is made under that mutex too, so that
            // it is over before the item goes.
            psMutexLock(&listMutex, 1);
            item->finished = 1;
            pkPostCb(&item->cb);
            psMutexUnlock(&listMutex);
            return RC_LISTENER_STOPPED;
        }
        rec = static_cast<zimShared_t *>(req);
        psMutexLock(&rec->mutex, 1);
        rec->pending = 0;
        if (!rec->abandoned)
            break;
        // Its opening end has closed already and may have freed its pool.
        psMutexUnlock(&rec->mutex);
        TRACE(TR_COMMDETAIL, "Skipping abandoned inbound request %x.\n", hexOf(rec));
        freeSharedRecord(rec);
    }
    Comm_p *end = *newEnd;
    end->zimShared = rec;
    end->zimSide = 0;
    setZimState(end, ZIM_OPEN);
    psMutexInit(&end->zimMutex, nullptr, "zimConnection");
    rec->accepted = 1;
    rec->openCount++;
    end->largeBuffers = rec->largeBuffers;
    psMutexUnlock(&rec->mutex);
    return 0;
}

int ZimTerminateInbound(Comm_p *listener) {
    if (zimStateOf(listener) != ZIM_OPEN)
        return 0;
    psMutexLock(&listMutex, 1);
    auto *node = static_cast<llNode_t *>(listener->zimListener);
    auto *item = listenList ? static_cast<zimListenItem_t *>(llGetData(listenList, node)) : nullptr;
    psMutexUnlock(&listMutex);
    if (item != nullptr) {
        item->requests->fifoQinsert(item->requests, DEATHTOKEN);
        TRACE(TR_COMMDETAIL, "ZimTerminateInbound: Waiting till Acceptor is done\n");
        if (getGlobalInSignal()) {
            sleep(1);
        } else {
            pkAcquireMutex(item->cb.mutex);
            if (!item->cb.posted)
                pkTimedWaitCb(&item->cb, 1000);
            item->cb.posted = 0;
            pkReleaseMutex(item->cb.mutex);
        }
        TRACE(TR_COMMDETAIL, "ZimTerminateInbound: After the wait loop: isFinished = %s \n",
              item->finished ? "True" : "False");
        psMutexLock(&listMutex, 1);
        llDeleteItem(listenList, node);
        listener->zimListener = nullptr;
        psMutexUnlock(&listMutex);
    }
    listener->zimListener = nullptr;
    setZimState(listener, ZIM_CLOSED);
    return 0;
}

int ZimWrite(Comm_p *comm, uint8_t *verb, uint32_t) {
    if (zimStateOf(comm) != ZIM_OPEN) {
        TRACE(TR_COMMDETAIL, "ZimWrite(%x):  Protocol violation, session not open.\n", hexOf(comm));
        return RC_NOT_OPEN;
    }
    zimShared_t *rec = shared(comm);
    if (__atomic_load_n(&rec->closed, __ATOMIC_SEQ_CST)) {
        TRACE(TR_COMMDETAIL, "ZimWrite(%x): The other side has aborted/closed the session.\n",
              hexOf(comm));
        setZimState(comm, ZIM_ENDED);
        return RC_ENDED;
    }
    fifoObject *q = comm->zimSide == 1 ? rec->toAccepted : rec->toOpener;
    TRACE(TR_COMMFULL, "ZimWrite(%x): Placing buffer %x on write queue.\n", hexOf(comm),
          hexOf(verb));
    if (comm->endOfSession) {
        TRACE(TR_COMMFULL, "Change fifo queue size\n");
        q->fifoQchangeMaxQSize(q, 10);
    }
    int rc = q->fifoQinsert(q, verb);
    if (comm->endOfSession)
        q->fifoQchangeMaxQSize(q, -10);
    return rc;
}

int ZimRecvBuff(Comm_p *comm, uint8_t **verb) {
    if (zimStateOf(comm) != ZIM_OPEN) {
        TRACE(TR_COMMDETAIL, "ZimRecvData: Protocol violation, session not open.\n");
        return RC_NOT_OPEN;
    }
    zimShared_t *rec = shared(comm);
    fifoObject *q = comm->zimSide == 1 ? rec->toOpener : rec->toAccepted;
    void *item = nullptr;
    int rc = q->fifoQget(q, &item);
    if (rc != 0)
        return rc;
    if (item == nullptr || item == DEATHTOKEN) {
        *verb = nullptr;
        setZimState(comm, ZIM_ENDED);
        TRACE(TR_COMMDETAIL, "ZimRecvBuff: Communications abnormally terminated.\n");
        return RC_ENDED;
    }
    *verb = static_cast<uint8_t *>(item);
    commSlotSet(comm->curRecvBufSlot, *verb);
    TRACE(TR_COMMFULL, "ZimRecvBuff(%x): Now using read buffer %x.\n", hexOf(comm), hexOf(item));
    return 0;
}

int ZimAbort(Comm_p *comm) {
    setZimState(comm, ZIM_ENDED);
    zimShared_t *rec = shared(comm);
    if (rec == nullptr)
        return 0;
    __atomic_store_n(&rec->closed, 1, __ATOMIC_SEQ_CST);
    int rc = 0;
    for (fifoObject *q : {rec->toOpener, rec->toAccepted}) {
        q->fifoQchangeMaxQSize(q, 100000);
        rc = q->fifoQpush(q, DEATHTOKEN, 1);
        q->fifoQpostProducer(q);
    }
    if (rec->pool != nullptr)
        for (int i = 0; i < 3; ++i)
            rc = rec->pool->fifoQinsert(rec->pool, DEATHTOKEN);
    return rc;
}

int ZimClose(Comm_p *comm) {
    if (zimStateOf(comm) == ZIM_CLOSED)
        return 0;
    zimShared_t *rec = shared(comm);
    TRACE(TR_COMMDETAIL, "ZimClose: Closing com object %x, sharedSessInfoP %x.\n", hexOf(comm),
          hexOf(rec));
    setZimState(comm, ZIM_CLOSED);
    if (rec == nullptr)
        return 0;
    fifoObject *out = comm->zimSide == 1 ? rec->toAccepted : rec->toOpener;
    fifoObject *in = comm->zimSide == 1 ? rec->toOpener : rec->toAccepted;
    __atomic_store_n(&rec->closed, 1, __ATOMIC_SEQ_CST);
    out->fifoQchangeMaxQSize(out, 100000);
    in->fifoQchangeMaxQSize(in, 100000);

    psMutexLock(&rec->mutex, 1);
    psMutexDestroy(&comm->zimMutex);
    comm->zimShared = nullptr;
    rec->openCount--;
    TRACE(TR_COMMDETAIL, "ZimClose: sessOpenCount %d.\n", rec->openCount);
    if (rec->openCount > 0) {
        out->fifoQinsert(out, DEATHTOKEN);
        in->fifoQpostProducer(in);
        if (uint8_t *last = commSlotTake(comm->curRecvBufSlot))
            rec->pool->fifoQpush(rec->pool, last, 1);
        rec->pool->fifoQinsert(rec->pool, DEATHTOKEN);
        psMutexUnlock(&rec->mutex);
        int woken = 0;
        if (getGlobalInSignal()) {
            // Exiting on a signal: no handshake, just give the peer time.
            sleep(7);
        } else {
            pkAcquireMutex(rec->closeCb.mutex);
            if (!rec->closeCb.posted)
                pkTimedWaitCb(&rec->closeCb, CLOSE_WAIT_MS);
            woken = rec->closeCb.posted;
            pkReleaseMutex(rec->closeCb.mutex);
        }
        if (woken) {
            // The last end posts under the record's mutex; once it let go of
            // that, nobody touches the record any more.
            psMutexLock(&rec->mutex, 1);
            psMutexUnlock(&rec->mutex);
            freeSharedRecord(rec);
            return 0;
        }
        psMutexLock(&rec->mutex, 1);
        if (rec->openCount > 0) {
            // The other end still holds buffers of the pool: it frees the
            // record, and, when this is the opening end, the pool as well.
            rec->left = 1;
            if (comm->zimSide == 1) {
                rec->poolHandedOver = 1;
                comm->freeBufQueue = nullptr;
                comm->shmAddr = nullptr;
                comm->shmId = 0;
            }
            psMutexUnlock(&rec->mutex);
            return 0;
        }
        psMutexUnlock(&rec->mutex);
        freeSharedRecord(rec);
        return 0;
    }
    // Last end: the buffers in flight go back to the pool.
    if (!(rec->left && comm->zimSide == 0) && rec->pool != nullptr) {
        moveBuffersToPool(rec->toOpener, rec->pool);
        moveBuffersToPool(rec->toAccepted, rec->pool);
    }
    if (!rec->accepted) {
        // The opening end closes before any acceptor took its request. While
        // the request is queued the queue's taker frees the record; once it
        // was refused the record is this end's alone.
        if (rec->pending) {
            rec->abandoned = 1;
            psMutexUnlock(&rec->mutex);
            return 0;
        }
        psMutexUnlock(&rec->mutex);
        freeSharedRecord(rec);
        return 0;
    }
    if (!rec->left) {
        pkPostCb(&rec->closeCb);
        psMutexUnlock(&rec->mutex);
        return 0;
    }
    if (rec->poolHandedOver) {
        if (uint8_t *last = commSlotTake(comm->curRecvBufSlot))
            rec->pool->fifoQpush(rec->pool, last, 1);
        moveBuffersToPool(rec->toOpener, rec->pool);
        moveBuffersToPool(rec->toAccepted, rec->pool);
        freeHandedOverPool(rec);
    }
    psMutexUnlock(&rec->mutex);
    freeSharedRecord(rec);
    return 0;
}

int ZimRead(Comm_p *, uint8_t *, uint32_t) {
    return -1;
}
int ZimReadAvailable(Comm_p *, uint8_t *, uint32_t, int *) {
    return -1;
}
int ZimFlush(Comm_p *, uint8_t *, uint32_t) {
    return 0;
}
int ZimGetValue(Comm_p *, uint8_t, void *) {
    return 0;
}
int ZimGetLastError(Comm_p *) {
    return 0;
}

int ZimConnectionPool(Comm_p *comm, fifoObject **pool, int *shmId, void **shmAddr) {
    zimShared_t *rec = comm != nullptr ? shared(comm) : nullptr;
    if (rec == nullptr)
        return 0;
    *pool = rec->pool;
    *shmId = rec->shmId;
    *shmAddr = rec->shmAddr;
    return 1;
}
