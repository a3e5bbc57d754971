/*
 * Passes pointers from producer threads to consumer threads through a circQ, with one condition
 * bundle for each side. A store works under the producer lock, releases it and then posts the
 * consumer bundle; a normal take works under the consumer lock, releases it and then posts the
 * producer bundle. Taking is split in two: a wait that returns with the consumer lock held, then
 * fifoQgetNext or fifoQgetNextUnlock, which releases it. fifoQget joins both steps and repeats
 * them until it has a non-null entry. The waits also feed a shared balance that shows which side
 * is held up.
 */
#include "foundation/fifo.h"

#include <cstring>
#include <new>
#include <sys/time.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

struct fifoPrivate {
    int32_t waitTime;              // ms: consumers' waiting adds, producers' subtracts
    pthread_mutex_t waitTimeMutex; // guards waitTime alone
    int32_t maxSize;               // producers wait while the queue holds more
    conditionBundle producer;      // producers wait here for room
    conditionBundle consumer;      // consumers wait here for an entry
    circQ *queue;
};

namespace {

// The object and its private state in one allocation.
struct fifoBlock {
    // Must stay the first member: deletefifoObject casts the object's address back to the block's
    // address.
    fifoObject object;
    fifoPrivate state;
};

inline unsigned hexOf(const void *p) {
    // Keeps only the low 32 bits, enough to tell pointers apart in a trace but not to rebuild
    // them.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

inline int threadText() {
    return static_cast<int>(static_cast<unsigned long>(pthread_self()));
}

inline const char *trueFalse(int32_t flag) {
    return flag ? "True" : "False";
}

// Milliseconds from start to now.
int msSince(const struct timeval &start) {
    struct timeval end;
    gettimeofday(&end, nullptr);
    // The microsecond part may be negative and then corrects the seconds: from 10 s 900000 us to
    // 12 s 100000 us gives 2000 - 800 = 1200 ms.
    return static_cast<int>((end.tv_sec - start.tv_sec) * 1000 +
                            (end.tv_usec - start.tv_usec) / 1000);
}

// The queue is empty; then a consumer has nothing to take.
inline bool queueEmpty(fifoPrivate *p) {
    return p->queue->circQReturnCount() == 0;
}

} // namespace

fifoObject *newfifoObject() {
    // The memory is raw, so each function pointer of the object has to be set below; a new member
    // of fifoObject needs its own line here.
    auto *block = static_cast<fifoBlock *>(VUD_MALLOC(sizeof(fifoBlock)));
    if (block == nullptr)
        return nullptr;
    fifoObject *fifo = &block->object;
    fifo->fifoQreturnWaitTime = fifoQreturnWaitTime;
    fifo->fifoQchangeWaitTime = fifoQchangeWaitTime;
    fifo->fifoQreturnMaxQSize = fifoQreturnMaxQSize;
    fifo->fifoQchangeMaxQSize = fifoQchangeMaxQSize;
    fifo->fifoQinsert = fifoQinsert;
    fifo->fifoQinsertB4DT = fifoQinsertB4DT;
    fifo->fifoQpush = fifoQpush;
    fifo->fifoQget = fifoQget;
    fifo->fifoQgetNextWait = fifoQgetNextWait;
    fifo->fifoQgetNextWaitNoTS = fifoQgetNextWaitNoTS;
    fifo->fifoQgetNextUnlock = fifoQgetNextUnlock;
    fifo->fifoQgetNext = fifoQgetNext;
    fifo->fifoQFlushing = fifoQFlushing;
    fifo->fifoQreturnIndex0 = fifoQreturnIndex0;
    fifo->fifoQdump = fifoQdump;
    fifo->fifoQreturnNumEntries = fifoQreturnNumEntries;
    fifo->fifoQpostProducer = fifoQpostProducer;
    fifo->fifoQpostConsumer = fifoQpostConsumer;

    fifoPrivate *p = &block->state;
    fifo->priv = p;
    // Zeroed, so that a system mutex left uninitialised in single-threaded
    // mode is still a valid default mutex.
    memset(p, 0, sizeof *p);
    p->maxSize = FIFO_DEFAULT_MAX_SIZE;
    // From here on each failure jumps to the label that undoes just the steps already done, in
    // reverse order. A new step needs its own label at the matching place.
    if (psMutexInit(&p->waitTimeMutex, nullptr, "fifo waitTime") != 0)
        goto noMutex;
    if (pkInitCb(&p->producer, 0) != 0)
        goto noProducer;
    if (pkInitCb(&p->consumer, 0) != 0)
        goto noConsumer;
    p->queue = new (std::nothrow) circQ();
    if (p->queue == nullptr)
        goto noQueue;
    if (p->queue->circQInit(FIFO_INITIAL_SLOTS) != 0)
        goto noSlots;
    return fifo;

noSlots:
    delete p->queue;
noQueue:
    pkDeleteCb(&p->consumer);
noConsumer:
    pkDeleteCb(&p->producer);
noProducer:
    psMutexDestroy(&p->waitTimeMutex);
noMutex:
    VUD_FREE(block);
    return nullptr;
}

void deletefifoObject(fifoObject *fifo) {
    if (fifo == nullptr)
        return;
    fifoPrivate *p = fifo->priv;
    // Deletes the circQ but does not walk its entries, so whoever owns the queued pointers has to
    // drain them first.
    delete p->queue;
    pkDeleteCb(&p->consumer);
    pkDeleteCb(&p->producer);
    psMutexDestroy(&p->waitTimeMutex);
    VUD_FREE(reinterpret_cast<fifoBlock *>(fifo));
}

// ---------------------------------------------------------------------------
// Balance of waiting and limit

int fifoQreturnWaitTime(fifoObject *fifo) {
    // Read without waitTimeMutex; the atomic load pairs with the atomic store in
    // fifoQchangeWaitTime, so a reader gets a whole value, though perhaps one already outdated.
    return __atomic_load_n(&fifo->priv->waitTime, __ATOMIC_RELAXED);
}

int fifoQchangeWaitTime(fifoObject *fifo, int delta) {
    fifoPrivate *p = fifo->priv;
    int rc = psMutexLock(&p->waitTimeMutex, 1);
    if (rc != 0)
        return rc;
    // Read, add and store happen under the mutex, so two threads changing the balance at once do
    // not lose a change.
    int32_t now = p->waitTime + delta;
    __atomic_store_n(&p->waitTime, now, __ATOMIC_RELAXED);
    psMutexUnlock(&p->waitTimeMutex);
    TRACE(TR_FIFO, "fifoQchangeWaitTime(%x): wait time %d, change %d\n", hexOf(fifo), now, delta);
    return 0;
}

int fifoQreturnMaxQSize(fifoObject *fifo) {
    return __atomic_load_n(&fifo->priv->maxSize, __ATOMIC_RELAXED);
}

int fifoQchangeMaxQSize(fifoObject *fifo, int delta) {
    // Wakes nobody. fifoQinsert reads the limit afresh for each try, so a producer already waiting
    // meets the new limit only after its next wake-up.
    __atomic_fetch_add(&fifo->priv->maxSize, delta, __ATOMIC_RELAXED);
    return delta;
}

// ---------------------------------------------------------------------------
// Producer side

int fifoQinsert(fifoObject *fifo, void *item) {
    fifoPrivate *p = fifo->priv;
    if (pkAcquireMutex(p->producer.mutex) != 0)
        return 1;
    int rc;
    for (;;) {
        // Result 931 means that the queue is over the limit, and only this result leads to
        // waiting. Success and other errors leave the loop with rc set.
        rc = p->queue->circQInsert(item, static_cast<unsigned>(fifoQreturnMaxQSize(fifo)));
        if (rc != 931)
            break;
        // Full: wait for the next take.  The flag is cleared under the
        // producer lock, which every take's post needs, so no take is missed.
        TRACE(TR_FIFO, "fifoQinsert(%x): Producer is waiting on consumer\n", hexOf(fifo));
        TRACE(TR_JBBFIFO, "fifoQinsert() Thread %d waiting on queue %X .\n", threadText(),
              hexOf(fifo));
        p->producer.posted = 0;
        struct timeval start;
        gettimeofday(&start, nullptr);
        rc = pkWaitCb(&p->producer);
        TRACE(TR_JBBFIFO, "fifoQinsert() Thread %d returned from wait on queue %X .\n",
              threadText(), hexOf(fifo));
        TRACE(TR_FIFO, "fifoQinsert(%x): Producer is done waiting, rc is %d\n", hexOf(fifo), rc);
        // The item has not been stored at this point, so it still belongs to the caller.
        if (rc != 0) {
            pkReleaseMutex(p->producer.mutex);
            return rc;
        }
        // Negative, since a producer's waiting lowers the balance: a wait of 250 ms changes it by
        // -250. The loop then tries again, because the queue may have filled up once more before
        // this thread ran.
        fifoQchangeWaitTime(fifo, -msSince(start));
    }
    // Released before the consumer bundle is posted, so that a thread never holds the locks of
    // both bundles.
    pkReleaseMutex(p->producer.mutex);
    TRACE(TR_FIFO, "fifoQinsert(%x): Queue insert of entry %x, return rc of %d\n", hexOf(fifo),
          hexOf(item), rc);
    if (rc != 0)
        return rc;
    TRACE(TR_FIFO, "fifoQinsert(%x): Posting that next object available.\n", hexOf(fifo));
    // The item is already queued here, so an error from the post does not mean that the insert
    // failed.
    return pkPostCb(&p->consumer);
}

int fifoQinsertB4DT(fifoObject *fifo, void *item) {
    fifoPrivate *p = fifo->priv;
    if (pkAcquireMutex(p->producer.mutex) != 0)
        return 1;
    // Passes no limit, so this call neither waits nor gets turned away for lack of room by the
    // test in fifoQinsert.
    int rc = p->queue->circQInsertB4DT(item);
    pkReleaseMutex(p->producer.mutex);
    TRACE(TR_FIFO, "fifoQinsertB4DT(%x): Queue insert of entry %x, return rc of %d\n", hexOf(fifo),
          hexOf(item), rc);
    if (rc != 0)
        return rc;
    TRACE(TR_FIFO, "fifoQinsert(%x): Posting that next object available.\n", hexOf(fifo));
    return pkPostCb(&p->consumer);
}

int fifoQpush(fifoObject *fifo, void *item, int lock) {
    fifoPrivate *p = fifo->priv;
    // With lock 0 the push runs without the producer lock here, but the consumer is posted all the
    // same.
    if (lock && pkAcquireMutex(p->producer.mutex) != 0)
        return 1;
    int rc = p->queue->circQPush(item);
    if (lock)
        pkReleaseMutex(p->producer.mutex);
    TRACE(TR_FIFO, "fifoQpush(%x): Queue push of entry %x, return rc of %d\n", hexOf(fifo),
          hexOf(item), rc);
    if (rc != 0)
        return rc;
    return pkPostCb(&p->consumer);
}

// ---------------------------------------------------------------------------
// Consumer side

int fifoQgetNextWaitNoTS(fifoObject *fifo, int acceptEmpty) {
    fifoPrivate *p = fifo->priv;
    int rc = pkAcquireMutex(p->consumer.mutex);
    if (rc != 0) {
        TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): Error %d acquiring mutex.\n", hexOf(fifo), rc);
        return rc;
    }
    TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): cbCanProceed=%s.\n", hexOf(fifo),
          trueFalse(p->consumer.posted));
    // A flag already set on entry skips the wait and also the test for an empty queue, so success
    // does not promise an entry. Callers have to cope with a null one, as fifoQget does.
    while (p->consumer.posted == 0) {
        TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): Waiting for next object.\n", hexOf(fifo));
        rc = pkWaitCb(&p->consumer);
        if (rc != 0) {
            TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): Error %d waiting for condition.\n",
                  hexOf(fifo), rc);
            pkReleaseMutex(p->consumer.mutex);
            return rc;
        }
        // Woken with nothing to take (an explicit post, or a drain with
        // fifoQFlushing): wait for the next post.
        if (!acceptEmpty && queueEmpty(p)) {
            TRACE(TR_FIFO,
                  "fifoQgetNextWaitNoTS(%x): Returned from wait but no entries in table; "
                  "continue to wait.\n",
                  hexOf(fifo));
            // Clearing the flag keeps the loop going; otherwise the stale post would end the wait
            // with nothing to take.
            p->consumer.posted = 0;
        } else {
            TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): Returned from wait; cbCanProceed=%s.\n",
                  hexOf(fifo), trueFalse(p->consumer.posted));
        }
    }
    TRACE(TR_FIFO, "fifoQgetNextWaitNoTS(%x): Next object is available.\n", hexOf(fifo));
    // Returns with the consumer lock still held. The caller must go on to fifoQgetNext or
    // fifoQgetNextUnlock, or all other consumers stay blocked.
    return 0;
}

int fifoQgetNextWait(fifoObject *fifo, int acceptEmpty) {
    struct timeval start;
    // Taken before the consumer lock is requested, so time spent queuing behind other consumers
    // counts as waiting too.
    gettimeofday(&start, nullptr);
    int rc = fifoQgetNextWaitNoTS(fifo, acceptEmpty);
    if (rc == 0)
        fifoQchangeWaitTime(fifo, msSince(start));
    return rc;
}

int fifoQgetNext(fifoObject *fifo, void **item) {
    fifoPrivate *p = fifo->priv;
    int rc = p->queue->circQPop(item);
    if (rc != 0) {
        // The lock is released on this path as well, so the caller must not call
        // fifoQgetNextUnlock after a failed take.
        pkReleaseMutex(p->consumer.mutex);
        return rc;
    }
    // Cleared under the consumer lock, which every store's post needs: a
    // store after this take posts again.
    if (queueEmpty(p)) {
        TRACE(TR_FIFO, "fifoQgetNext(%x): Giving entry %x, but next entry is NULL.\n", hexOf(fifo),
              hexOf(*item));
        p->consumer.posted = 0;
    }
    pkReleaseMutex(p->consumer.mutex);
    rc = pkPostCb(&p->producer);
    TRACE(TR_FIFO, "fifoQgetNext(%x): Giving entry %x, rc %d.\n", hexOf(fifo), hexOf(*item), rc);
    return rc;
}

int fifoQgetNextUnlock(fifoObject *fifo) {
    return pkReleaseMutex(fifo->priv->consumer.mutex);
}

int fifoQget(fifoObject *fifo, void **item) {
    for (;;) {
        int rc = fifoQgetNextWait(fifo, 0);
        // On a failed wait the caller's item is left unwritten.
        if (rc != 0)
            return rc;
        void *entry = nullptr;
        rc = fifoQgetNext(fifo, &entry);
        // A null entry with rc 0 means that there was nothing to take, so the loop waits again.
        if (entry != nullptr || rc != 0) {
            // An entry taken is handed out even when the producer post failed.
            *item = entry;
            return rc;
        }
    }
}

int fifoQFlushing(fifoObject *fifo, void **item) {
    // Touches neither bundle: the consumer flag may stay set over an empty queue, and waiting
    // producers are not woken.
    int rc = fifo->priv->queue->circQPop(item);
    TRACE(TR_FIFO, "fifoQFlushing(%x): Returning entry %x, rc %d\n", hexOf(fifo),
          hexOf(rc == 0 ? *item : nullptr), rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Queries and posts

void *fifoQreturnIndex0(fifoObject *fifo) {
    // The entry stays queued, so a consumer may take it at any time after this returns.
    void *top = nullptr;
    if (fifo->priv->queue->circQReturnTop(&top) != 0)
        return nullptr;
    return top;
}

void fifoQdump(fifoObject *fifo) {
    fifo->priv->queue->circQDump();
}

unsigned fifoQreturnNumEntries(fifoObject *fifo) {
    return fifo->priv->queue->circQReturnCount();
}

int fifoQpostProducer(fifoObject *fifo) {
    return pkPostCb(&fifo->priv->producer);
}

int fifoQpostConsumer(fifoObject *fifo) {
    return pkPostCb(&fifo->priv->consumer);
}
