// DedupMT: the deduplicator with a worker thread of its own, so that
// chunking, digests and chunk queries overlap with reading the file and
// sending data.  The object data sender is producer and consumer: it posts
// pool buffers and flushes to the input queue and takes chunks, finished
// buffers and the FlushObj of each object from the output queue.  The worker
// takes each object from the input queue, chunks it and posts what the
// chunking emits to the output queue.
//
// Lifetime: newDedupMT → init (queues, worker running) → ... →
// shutdownDedupThread (returns only after the worker has ended; both queues
// drained) → deleteDedupMT.  The destructor stops a worker that is still
// running.  The worker is detached: the shutdown handshake, not a join, says
// it has ended.
//
// Locks: m_stateMutex guards m_rc and m_bDedupStarted (written by the
// worker, read by the sender).  The worker owns a shutdown object from
// init on, so the consumer always receives one on the output queue when the
// worker ends, after an orderly stop or a failure.  Once m_rc is set it
// stays: every later postInQueueObj returns it.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "foundation/fifo.h"
#include "platform/threads.h"
#include "transforms/dedup.h"

class DedupMT : public Dedup {
public:
    DedupMT();
    ~DedupMT() override;

    // Posts to the output queue; the list is ignored.  109 for null.
    int PostObj(QueueObj *object, LinkedList_t *list) override;

    // Initialises the deduplicator on the caller's session and starts the
    // worker: 0, or a return code (nothing runs then).
    int init(Sess_o *session);
    // 0; m_rc once the worker has failed (nothing posted); the queue's code.
    int postInQueueObj(QueueObj *object);
    // Posts a new FlushObj for the end of the object: 0, 102, or as
    // postInQueueObj.
    int flush(const char *pool);
    // The next object of the output queue, waiting until one is there: 0,
    // or a failure code.
    int getNextOutQueueObj(QueueObj **out);
    // The same on the input queue (worker side).
    int GetNextInQueueObj(QueueObj **out);
    QueueObj *getFirstOutQueueObj();
    unsigned getOutQueueNumObj();
    unsigned getInQueueNumObj();
    // Stops the worker and drains both queues (buffers go back to the pool,
    // other objects are freed).  Nothing to do before init.
    void shutdownDedupThread();

    // The worker's first failure, 0 while healthy.
    int rc();
    // 1 from the worker's start until it ends.
    int started();

private:
    static void *dedupThread(void *self);
    void *run();
    int GetNext(fifoObject *queue, QueueObj **out);
    void setRc(int code);
    void drain(fifoObject *queue);

    int m_rc = 0;
    fifoObject *m_inQueueP = nullptr;
    fifoObject *m_outQueueP = nullptr;
    conditionBundle m_threadStartupWaitCb{};
    conditionBundle m_threadShutdownWaitCb{};
    int m_bDedupStarted = 0;
    bool m_bundles = false;
    bool m_launched = false; // the worker was created and has not been waited for
    pthread_mutex_t m_stateMutex;
    bool m_stateMutexMade = false;
    QueueObj *m_shutdownObjP = nullptr; // the worker's own, posted when it ends
};

DedupMT *newDedupMT();
void deleteDedupMT(DedupMT *&dedup);
