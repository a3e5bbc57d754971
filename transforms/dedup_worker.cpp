/*
 * Runs chunking on a second thread between two queues. run takes objects from the input queue
 * through GetNext and passes them to createChunks; PostObj puts results on the output queue, which
 * the sender reads through the same GetNext. init has to come first: it builds the bundles and
 * queues, launches the thread and waits for its startup post. A failure is recorded in m_rc, from
 * where postInQueueObj and GetNext report it to the sender. shutdownDedupThread waits for the
 * worker's last post before it empties the queues, because until then the worker may still use
 * them.
 */
#include "transforms/dedup_worker.h"

#include <new>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

DedupMT *newDedupMT() {
    // The object is constructed in memory from VUD_CALLOC, so it has to be released through
    // deleteDedupMT and not with a plain delete.
    void *p = VUD_CALLOC(1, sizeof(DedupMT));
    return p == nullptr ? nullptr : new (p) DedupMT();
}

// Destructor and memory are handled separately, mirroring newDedupMT. The caller's pointer is set
// to null, so a second call does nothing.
void deleteDedupMT(DedupMT *&dedup) {
    if (dedup == nullptr)
        return;
    dedup->~DedupMT();
    VUD_FREE(dedup);
    dedup = nullptr;
}

DedupMT::DedupMT() {
    // A constructor cannot return a code, so the result is kept in a flag: init answers 102
    // without the mutex, and the destructor skips destroying it.
    m_stateMutexMade = psMutexInit(&m_stateMutex, nullptr, "dedup worker state") == 0;
}

DedupMT::~DedupMT() {
    if (m_launched)
        shutdownDedupThread();
    // The bundles and queues go only after the shutdown above, since the worker uses them up to
    // its last step.
    if (m_bundles) {
        pkDeleteCb(&m_threadStartupWaitCb);
        pkDeleteCb(&m_threadShutdownWaitCb);
    }
    deletefifoObject(m_inQueueP);
    deletefifoObject(m_outQueueP);
    deleteQueueObj(m_shutdownObjP);
    if (m_stateMutexMade)
        psMutexDestroy(&m_stateMutex);
}

int DedupMT::rc() {
    psMutexLock(&m_stateMutex, 1);
    int code = m_rc;
    psMutexUnlock(&m_stateMutex);
    return code;
}

int DedupMT::started() {
    psMutexLock(&m_stateMutex, 1);
    int s = m_bDedupStarted;
    psMutexUnlock(&m_stateMutex);
    return s;
}

void DedupMT::setRc(int code) {
    psMutexLock(&m_stateMutex, 1);
    // The first failure wins. If createChunks fails and queueing the shutdown object then fails
    // too, m_rc keeps the code from createChunks. A code of 0 never clears a failure.
    if (m_rc == 0)
        m_rc = code;
    psMutexUnlock(&m_stateMutex);
}

int DedupMT::init(Sess_o *session) {
    static const char fn[] = "DedupMT::init()";
    if (!m_stateMutexMade)
        return 102;
    int rc = Dedup::init(session, nullptr);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: Dedup::Init failed, rc = %d\n", fn, rc);
        return rc;
    }
    // The flag means that both bundles exist. It lets a further init reuse them, and it is why a
    // failed second pkInitCb has to undo the first.
    if (!m_bundles) {
        if ((rc = pkInitCb(&m_threadShutdownWaitCb, 0)) != 0) {
            TRACE(TR_DEDUP, "%s: pkInitCb() for wait cb failed, rc = %d.\n", fn, rc);
            return rc;
        }
        if ((rc = pkInitCb(&m_threadStartupWaitCb, 0)) != 0) {
            TRACE(TR_DEDUP, "%s: pkInitCb() for wait cb failed, rc = %d.\n", fn, rc);
            pkDeleteCb(&m_threadShutdownWaitCb);
            return rc;
        }
        m_bundles = true;
    }
    TRACE(TR_DEDUP, "%s: Starting deduplication thread...\n", fn);
    m_inQueueP = newfifoObject();
    m_outQueueP = newfifoObject();
    if (m_inQueueP == nullptr || m_outQueueP == nullptr) {
        deletefifoObject(m_inQueueP);
        deletefifoObject(m_outQueueP);
        m_inQueueP = m_outQueueP = nullptr;
        return 102;
    }
    // The worker's shutdown object exists before the worker does, so the
    // consumer hears of its end even when memory has run out by then.
    m_shutdownObjP = newQueueObj<QueueObj>(int(QO_SHUTDOWN));
    if (m_shutdownObjP == nullptr)
        return 102;

    // The bundle's mutex is taken before the thread is created and held until pkWaitCb is called,
    // so each path out from here on has to release it.
    rc = pkAcquireMutex(m_threadStartupWaitCb.mutex);
    if (rc != 0) {
        TRACE(TR_DEDUP,
              "%s: Unable to acquire m_threadStartupWaitCb mutex, rc = %d. Data deduplication "
              "thread cannot start.\n",
              fn, rc);
        return rc;
    }
    ThreadCreate tc;
    pthread_t tid;
    tc.thread = &tid;
    tc.start = dedupThread;
    tc.argument = this;
    rc = psThreadCreate(&tc);
    if (rc != 0) {
        TRACE(TR_DEDUP, "%s: Data deduplication thread did not start rc = %d.\n", fn, rc);
        pkReleaseMutex(m_threadStartupWaitCb.mutex);
        return rc;
    }
    // Set before the wait, so that the destructor still stops the worker when the wait itself
    // fails.
    m_launched = true;
    rc = pkWaitCb(&m_threadStartupWaitCb);
    if (rc != 0)
        TRACE(TR_DEDUP, "%s: pkWaitCb failed, rc = %d.\n", fn, rc);
    pkReleaseMutex(m_threadStartupWaitCb.mutex);
    return rc;
}

void *DedupMT::dedupThread(void *self) {
    return static_cast<DedupMT *>(self)->run();
}

void *DedupMT::run() {
    static const char fn[] = "DedupMT::dedupThread()";
    // Raised before the startup post, so that init, once released by the post, does not return
    // ahead of it.
    psMutexLock(&m_stateMutex, 1);
    m_bDedupStarted = 1;
    psMutexUnlock(&m_stateMutex);
    pkPostCb(&m_threadStartupWaitCb);

    int loopRc = 0;
    QueueObj *shutdownObj = nullptr;
    for (;;) {
        TRACE(TR_DEDUPDETAIL, "%s: waiting on m_inQueueP...\n", fn);
        QueueObj *object = nullptr;
        int rc = GetNextInQueueObj(&object);
        if (rc != 0 || object == nullptr) {
            // A null object with code 0 is turned into a failure; otherwise the loop would end
            // looking like an orderly stop.
            loopRc = rc != 0 ? rc : DEDUP_RC_INCONSISTENT;
            TRACE(TR_DEDUP, "%s: GetNextInQueueObj failed, rc = %d\n", fn, loopRc);
            break;
        }
        TRACE(TR_DEDUPDETAIL, "%s: woke up with %s\n", fn, QueueObj::typeName(object->getType()));
        if (object->getType() == QO_SHUTDOWN) {
            // On an orderly stop the object that was received is passed on to the output queue,
            // and the worker's own m_shutdownObjP stays for the destructor to free.
            shutdownObj = object;
            break;
        }
        rc = createChunks(object, nullptr);
        if (rc != 0) {
            TRACE(TR_DEDUP, "%s: createChunks failed, rc = %d\n", fn, rc);
            loopRc = rc;
            break;
        }
    }
    // Recorded before the shutdown object is queued, so a consumer that takes that object can
    // already read the final code from rc().
    setRc(loopRc);

    TRACE(TR_DEDUPDETAIL, "%s: queueing shutdown object\n", fn);
    if (shutdownObj == nullptr) {
        shutdownObj = m_shutdownObjP;
        // Ownership moves to the output queue; a pointer left here would make the destructor free
        // the object a second time.
        m_shutdownObjP = nullptr;
    }
    int rc = m_outQueueP->fifoQinsert(m_outQueueP, shutdownObj);
    // The consumer then gets no shutdown object, but it still sees the end: m_rc is set, the
    // started flag is cleared below, and GetNext returns the code.
    if (rc != 0) {
        setRc(rc);
        deleteQueueObj(shutdownObj);
    }
    psMutexLock(&m_stateMutex, 1);
    m_bDedupStarted = 0;
    TRACE(TR_DEDUP, "%s: ending, m_rc = %d\n", fn, m_rc);
    psMutexUnlock(&m_stateMutex);
    // A consumer that took the shutdown object before the flag was cleared
    // and waits again is woken to see the end.
    m_outQueueP->fifoQpostConsumer(m_outQueueP);
    // The last touch of this object: the owner may delete it once posted.
    pkPostCb(&m_threadShutdownWaitCb);
    return nullptr;
}

int DedupMT::GetNext(fifoObject *queue, QueueObj **out) {
    *out = nullptr;
    for (;;) {
        // Once a failed worker has ended (its shutdown object is queued
        // before it clears the started flag) nothing more comes.
        psMutexLock(&m_stateMutex, 1);
        // While the worker runs this is 0 even if m_rc is already set, so the consumer goes on
        // waiting for the shutdown object. The remaining entries are handed out before the code:
        // with three left after a failure, three calls return objects and the fourth returns m_rc.
        int failed = m_bDedupStarted ? 0 : m_rc;
        psMutexUnlock(&m_stateMutex);
        if (failed != 0 && queue->fifoQreturnNumEntries(queue) == 0)
            return failed;
        // Woken also without an entry by the worker's end (below).
        int rc = queue->fifoQgetNextWait(queue, 1);
        if (rc != 0)
            return rc;
        void *item = nullptr;
        rc = queue->fifoQgetNext(queue, &item);
        if (rc != 0)
            return rc;
        if (item != nullptr) {
            *out = static_cast<QueueObj *>(item);
            return 0;
        }
        // Woken without an entry: a recorded failure ends the wait, while with m_rc still 0 the
        // loop waits again.
        if ((rc = this->rc()) != 0)
            return rc;
    }
}

int DedupMT::GetNextInQueueObj(QueueObj **out) {
    if (m_inQueueP == nullptr)
        return DEDUP_RC_INCONSISTENT;
    return GetNext(m_inQueueP, out);
}

int DedupMT::getNextOutQueueObj(QueueObj **out) {
    if (m_outQueueP == nullptr)
        return DEDUP_RC_INCONSISTENT;
    return GetNext(m_outQueueP, out);
}

QueueObj *DedupMT::getFirstOutQueueObj() {
    return m_outQueueP == nullptr
               ? nullptr
               : static_cast<QueueObj *>(m_outQueueP->fifoQreturnIndex0(m_outQueueP));
}

unsigned DedupMT::getOutQueueNumObj() {
    return m_outQueueP == nullptr ? 0 : m_outQueueP->fifoQreturnNumEntries(m_outQueueP);
}

unsigned DedupMT::getInQueueNumObj() {
    return m_inQueueP == nullptr ? 0 : m_inQueueP->fifoQreturnNumEntries(m_inQueueP);
}

int DedupMT::PostObj(QueueObj *object, LinkedList_t *) {
    if (object == nullptr)
        return 109;
    return m_outQueueP->fifoQinsert(m_outQueueP, object);
}

int DedupMT::postInQueueObj(QueueObj *object) {
    if (object == nullptr)
        return 109;
    // The worker may fail just after this check. The object then stays in the input queue until
    // drain disposes of it.
    int code = rc();
    if (code != 0)
        return code;
    if (m_inQueueP == nullptr)
        return DEDUP_RC_INCONSISTENT;
    return m_inQueueP->fifoQinsert(m_inQueueP, object);
}

int DedupMT::flush(const char *pool) {
    FlushObj *f = newQueueObj<FlushObj>(pool);
    if (f == nullptr)
        return 102;
    // An object that could not be posted still belongs to the caller, so it is freed here; other
    // callers of postInQueueObj have the same duty.
    int code = postInQueueObj(f);
    if (code != 0)
        deleteQueueObj(f);
    return code;
}

void DedupMT::drain(fifoObject *queue) {
    static const char fn[] = "DedupMT::shutdownDedupThread()";
    void *item = nullptr;
    // Called only when no worker is left to use the queue. It ends when the count reaches 0 or
    // when taking an entry fails.
    while (queue->fifoQreturnNumEntries(queue) > 0 && queue->fifoQFlushing(queue, &item) == 0) {
        auto *object = static_cast<QueueObj *>(item);
        item = nullptr;
        if (object == nullptr)
            continue;
        switch (object->getType()) {
        case QO_DATA_CHUNK:
        case QO_FLUSH:
        case QO_SHUTDOWN:
            deleteQueueObj(object);
            break;
        case QO_DATA_BUFFER:
            returnDataBuffer(static_cast<DataBuffer *>(object));
            break;
        default:
            TRACE(TR_DEDUP, "%s: Unknown type = %u\n", fn, unsigned(object->getType()));
        }
    }
}

void DedupMT::shutdownDedupThread() {
    static const char fn[] = "DedupMT::shutdownDedupThread()";
    if (m_inQueueP == nullptr || m_outQueueP == nullptr) {
        TRACE(TR_DEDUP, "%s: m_inQueueP (%p) and m_outQueueP (%p) were not created, nothing to do\n",
              fn, static_cast<void *>(m_inQueueP), static_cast<void *>(m_outQueueP));
        return;
    }
    if (m_launched) {
        int rc = pkAcquireMutex(m_threadShutdownWaitCb.mutex);
        if (rc != 0) {
            // Without the lock the end of the worker cannot be awaited; the
            // object stays as it is (the destructor tries again).
            TRACE(TR_DEDUP, "%s: Unable to acquire m_threadShutdownWaitCb mutex, rc = %d\n", fn,
                  rc);
            return;
        }
        // The worker clears the started flag before it posts the bundle, so a cleared flag means
        // it is ending by itself and needs no stop object. If it fails right after this test, the
        // stop object stays in the input queue and is freed by drain.
        if (started() && m_threadShutdownWaitCb.posted == 0) {
            QueueObj *stop = newQueueObj<QueueObj>(int(QO_SHUTDOWN));
            rc = stop == nullptr ? 102 : m_inQueueP->fifoQinsert(m_inQueueP, stop);
            // Without a stop object the worker might never post, so waiting could block forever.
            // m_launched stays true and a later call can try again.
            if (rc != 0) {
                TRACE(TR_DEDUP, "%s: postInQueueObj failed, rc = %d\n", fn, rc);
                deleteQueueObj(stop);
                pkReleaseMutex(m_threadShutdownWaitCb.mutex);
                return;
            }
        } else {
            TRACE(TR_DEDUP, "%s: dedup thread is not running, m_rc = %d\n", fn, this->rc());
        }
        // Also after a failure that ended the worker on its own: its post of
        // the bundle is its last touch of this object.
        rc = pkWaitCb(&m_threadShutdownWaitCb);
        if (rc != 0)
            TRACE(TR_DEDUP, "%s: pkWaitCb failed, rc = %d.\n", fn, rc);
        pkReleaseMutex(m_threadShutdownWaitCb.mutex);
        if (rc != 0)
            return;
        // From here a repeated call skips the handshake and only drains, and the destructor does
        // not shut down again.
        m_launched = false;
    }
    drain(m_outQueueP);
    // What the worker never took: buffers back to the pool, the rest freed.
    drain(m_inQueueP);
    TRACE(TR_DEDUP, "%s: EXIT, m_rc = %d\n", fn, rc());
}
