// Thread-safe building blocks of distributed migration: a condition object
// with a time-out (cSyncObjectCondition), the blocking object queue
// (cQueue), a mutex-guarded map of objects by key (cQueueMap) and a list of
// threads that stops its threads when it goes (cThreadList).  Queue and map
// hold cQueueBaseObject pointers.
//
// Every wait loops on its own predicate under the mutex that guards it, so
// that a wake-up given between a caller's test and its wait is never lost.
#pragma once

#include <pthread.h>

#include <deque>
#include <map>

#include "hsm/cluster/thread_base.h"
#include "hsm/common/sync_object.h"
#include "hsm/monitor/failure_message.h"

// The result of a wait that ended without its event.
constexpr int RC_WAIT_TIMEOUT = 964;
// The result of a write to a full queue that was not to wait.
constexpr int RC_QUEUE_FULL = 102;

// A condition with a signalled flag: Signal wakes one waiter (or the next
// one to wait, when none waits yet).
class cSyncObjectCondition {
public:
    cSyncObjectCondition();
    virtual ~cSyncObjectCondition();
    cSyncObjectCondition(const cSyncObjectCondition &) = delete;
    cSyncObjectCondition &operator=(const cSyncObjectCondition &) = delete;

    // ms 0: no time-out.  0 when signalled, 964 when the time-out expired,
    // an error number of the mutex or condition call otherwise.
    virtual int Wait(int ms);
    virtual int Signal();

    bool IsWaiting();

private:
    pthread_cond_t m_cond;
    cSyncObjectMutex m_mutex;
    int m_signalled = 0;
    int m_waiting = 0; // number of threads in Wait
};

// The blocking producer-consumer queue.  It does not own its elements.
class cQueue {
public:
    explicit cQueue(int waitTime);
    virtual ~cQueue();
    cQueue(const cQueue &) = delete;
    cQueue &operator=(const cQueue &) = delete;

    // 0; 102 when the queue is full and noWait is set; the error number of
    // a failed lock.  A full queue without noWait waits until a reader
    // leaves fewer than size - margin elements, or until unlockWaiters.
    int WriteElement(cQueueBaseObject *element, int atFront, int noWait);
    // 0 with an element; 964 without one (woken by unlockWaiters while the
    // queue stayed empty); the error number of a failed lock.
    int ReadElement(cQueueBaseObject *&element);
    // Wakes one waiting reader (it gets 964 when the queue is still empty)
    // and one waiting writer (it inserts even into a full queue).  Raises
    // cTextException when the queue's mutex cannot be taken.
    void unlockWaiters(int unused = 0);
    // From now on every read that finds the queue empty returns 964 at
    // once, and the readers that wait are woken: the way its readers are
    // stopped.
    void Shutdown();

    // The element count, read under the queue's mutex.
    int Count();
    int Size() const { return m_CommQueueSize; }
    int Margin() const { return m_CommQueueLock; }
    int WaitingReaders();
    int WaitingWriters();

    int m_uiWaitTime;

private:
    volatile int m_count = 0;
    pthread_cond_t m_empty; // readers wait on it while the queue is empty
    pthread_cond_t m_full;  // writers wait on it while the queue is full
    cSyncObjectMutex m_queueMutex;
    std::deque<cQueueBaseObject *> m_elements;
    int m_CommQueueSize;
    int m_CommQueueLock;
    int m_readersWaiting = 0;
    int m_writersWaiting = 0;
    int m_readerKicks = 0; // unlockWaiters wake-ups not yet taken by a reader
    int m_writerKicks = 0;
    int m_closed = 0;
};

// A map of objects by key; users lock m_mutex around every access.  With
// the owning flag set the destructor destroys every element.
template <typename K>
class cQueueMap {
public:
    explicit cQueueMap(int owning) : m_owning(owning) {}
    virtual ~cQueueMap() {
        if (m_owning)
            for (auto &entry : m_map)
                delete entry.second;
        m_map.clear();
    }
    cQueueMap(const cQueueMap &) = delete;
    cQueueMap &operator=(const cQueueMap &) = delete;

    int Lock() { return pthread_mutex_lock(&m_mutex.m_mutex); }
    int Unlock() { return pthread_mutex_unlock(&m_mutex.m_mutex); }

    int m_owning;
    cSyncObjectMutex m_mutex;
    std::map<K, cQueueBaseObject *> m_map;
};

// Threads by thread id.  The destructor stops every thread (cThreadBase's
// Kill: the thread is asked to stop, woken and joined, never cancelled, so
// that it cannot go while it holds a lock) and destroys it.
class cThreadList {
public:
    cThreadList() = default;
    virtual ~cThreadList();
    cThreadList(const cThreadList &) = delete;
    cThreadList &operator=(const cThreadList &) = delete;

    void Add(cThreadBase *thread);
    size_t size() const { return m_threads.size(); }

    std::map<unsigned long, cThreadBase *> m_threads;
};

// Lock guard of a cSyncObjectMutex: rc() is the lock's result; unlocks when
// the lock was taken.
class cSyncLock {
public:
    explicit cSyncLock(cSyncObjectMutex &m) : m_m(m), m_rc(pthread_mutex_lock(&m.m_mutex)) {}
    ~cSyncLock() {
        if (m_rc == 0)
            pthread_mutex_unlock(&m_m.m_mutex);
    }
    cSyncLock(const cSyncLock &) = delete;
    cSyncLock &operator=(const cSyncLock &) = delete;
    int rc() const { return m_rc; }

private:
    cSyncObjectMutex &m_m;
    int m_rc;
};
