// The condition object, the blocking object queue and the thread list.
#include "agent/queue_sync.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/text_exception.h"
#include "messages/trace.h"

// Blocks and wakes threads around a signalled flag and a bounded queue of object pointers. In
// both, the state changes under a mutex and the waiter tests it in a loop, so a wake-up only
// prompts a new test. Queue readers and writers register in waiting counters, and each side
// signals the other only when someone is registered. unlockWaiters frees one waiter on each side,
// while Shutdown ends waiting for readers for good. The thread list kills and deletes the threads
// it still holds when it is destroyed.
static const char trSrcFile[] = __FILE_NAME__;

// --- cSyncObjectCondition ------------------------------------------------

cSyncObjectCondition::cSyncObjectCondition() { pthread_cond_init(&m_cond, nullptr); }

cSyncObjectCondition::~cSyncObjectCondition() { pthread_cond_destroy(&m_cond); }

bool cSyncObjectCondition::IsWaiting() {
    cSyncLock lock(m_mutex);
    return m_waiting > 0;
}

// A flag set before the call ends the wait at once with 0. Zero and negative ms both wait without
// limit.
int cSyncObjectCondition::Wait(int ms) {
    const char *fn = "cSyncObjectCondition::Wait";
    int rc = pthread_mutex_lock(&m_mutex.m_mutex);
    if (rc != 0) {
        TRACE(TR_THREAD, "(%s): m_mutex.Lock() failed: rc(%d)\n", fn, rc);
        return rc;
    }
    ++m_waiting;
    int result = 0;
    if (ms <= 0) {
        while (!m_signalled) {
            rc = pthread_cond_wait(&m_cond, &m_mutex.m_mutex);
            if (rc != 0) {
                TRACE(TR_THREAD, "(%s): pthread_cond_wait() failed: rc(%d)\n", fn, rc);
                // Interruptions and time-outs go back to testing the flag. Any other error ends
                // the wait, since a call that keeps failing would turn the loop into a spin.
                if (rc != EINTR && rc != ETIMEDOUT) {
                    result = rc;
                    break;
                }
            } else if (!m_signalled) {
                TRACE(TR_THREAD, "(%s): spurious wakeup!\n", fn);
            }
        }
    } else {
        struct timeval now;
        gettimeofday(&now, nullptr);
        struct timespec deadline;
        // The call takes an absolute time with tv_nsec below one second, so the overflow is
        // carried. With ms = 1500 and tv_usec = 700000, nsec is 700000000 + 500000000 =
        // 1200000000, which adds one more second and leaves 200000000. Computed once, so spurious
        // wake-ups do not lengthen the wait.
        deadline.tv_sec = now.tv_sec + ms / 1000;
        long nsec = now.tv_usec * 1000L + (ms % 1000) * 1000000L;
        deadline.tv_sec += nsec / 1000000000L;
        deadline.tv_nsec = nsec % 1000000000L;
        while (!m_signalled) {
            rc = pthread_cond_timedwait(&m_cond, &m_mutex.m_mutex, &deadline);
            if (rc != 0) {
                if (rc == EINTR)
                    continue;
                if (rc != ETIMEDOUT)
                    TRACE(TR_THREAD, "(%s): pthread_cond_timedwait() failed: rc(%d)\n", fn, rc);
                result = rc == ETIMEDOUT ? RC_WAIT_TIMEOUT : rc;
                break;
            }
            if (!m_signalled)
                TRACE(TR_THREAD, "(%s): spurious wakeup!\n", fn);
        }
    }
    // A signal consumed by this waiter; a time-out leaves a signal that
    // came after the deadline to the next waiter.
    if (result == 0)
        m_signalled = 0;
    // Reached by every path that took the mutex, so IsWaiting stays right after errors and
    // time-outs too.
    --m_waiting;
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return result;
}

int cSyncObjectCondition::Signal() {
    int rc = pthread_mutex_lock(&m_mutex.m_mutex);
    if (rc != 0)
        return rc;
    // The flag is set along with the wake-up, or the woken thread would find it clear and sleep
    // again. It is no counter: two signals before a wait release only one wait.
    m_signalled = 1;
    rc = pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return rc;
}

// --- cQueue --------------------------------------------------------------

cQueue::cQueue(int waitTime) : m_uiWaitTime(waitTime) {
    const char *fn = "cQueue::cQueue";
    pthread_cond_init(&m_empty, nullptr);
    pthread_cond_init(&m_full, nullptr);
    // Test settings take precedence. With the defaults, a blocked writer resumes once fewer than
    // 50000 - 1000 = 49000 elements remain.
    m_CommQueueSize = TEST_HSMCOMMQUEUESIZE.set ? TEST_HSMCOMMQUEUESIZE.number : 50000;
    m_CommQueueLock = TEST_HSMCOMMQUEUELOCK.set ? TEST_HSMCOMMQUEUELOCK.number : 1000;
    TRACE(TR_THREAD, "(%s): Created with m_uiWaitTime    : %d\n", fn, m_uiWaitTime);
    TRACE(TR_THREAD, "(%s): Created with m_CommQueueSize : %d\n", fn, m_CommQueueSize);
    TRACE(TR_THREAD, "(%s): Created with m_CommQueueLock : %d\n", fn, m_CommQueueLock);
}

cQueue::~cQueue() {
    TRACE(TR_THREAD, "(%s): Deleting Queue!\n", "cQueue::~cQueue");
    // Drops the pointers only. No thread may still be waiting at this point, because destroying a
    // condition in use is undefined.
    m_elements.clear();
    pthread_cond_destroy(&m_empty);
    pthread_cond_destroy(&m_full);
}

int cQueue::WaitingReaders() {
    cSyncLock lock(m_queueMutex);
    return m_readersWaiting;
}

int cQueue::Count() {
    cSyncLock lock(m_queueMutex);
    return m_count;
}

int cQueue::WaitingWriters() {
    cSyncLock lock(m_queueMutex);
    return m_writersWaiting;
}

int cQueue::WriteElement(cQueueBaseObject *element, int atFront, int noWait) {
    const char *fn = "cQueue::WriteElement";
    TRACE(TR_THREAD, "(%s): Queue Size      : %d\n", fn, m_CommQueueSize);
    TRACE(TR_THREAD, "(%s): Queue Lock      : %d\n", fn, m_CommQueueLock);
    TRACE(TR_THREAD, "(%s): Queue #Elements : %d\n", fn, (int)m_count);
    int rc = pthread_mutex_lock(&m_queueMutex.m_mutex);
    if (rc != 0) {
        TRACE(TR_THREAD, "(%s): FAILURE -> Acquire mutex lock failed with rc = %d!\n", fn, rc);
        return rc;
    }
    // Waiting starts at the size but ends only below the margin, so a full queue does not wake a
    // writer for each element read. With the defaults, a writer arriving at 49500 elements inserts
    // at once, while one blocked at 50000 stays until 48999.
    if (m_count >= m_CommQueueSize) {
        if (noWait) {
            TRACE(TR_THREAD, "(%s): queue is full, return with rc = RC_NO_MEMORY ...\n", fn);
            pthread_mutex_unlock(&m_queueMutex.m_mutex);
            return RC_QUEUE_FULL;
        }
        TRACE(TR_THREAD, "(%s): Wait because of full queue ...\n", fn);
        ++m_writersWaiting;
        // Until a reader made room below the margin, or unlockWaiters.
        while (m_count >= m_CommQueueSize - m_CommQueueLock && m_writerKicks == 0) {
            rc = pthread_cond_wait(&m_full, &m_queueMutex.m_mutex);
            if (rc != 0)
                TRACE(TR_THREAD, "(%s): Wait because of full queue failed with rc = %d\n", fn, rc);
        }
        // A kick is spent once. The writer it released inserts even at 50000 elements, so the
        // count can pass the size.
        m_writerKicks = 0;
        --m_writersWaiting;
    }
    // Readers take from the front, so elements put there are read next, the latest of them first.
    if (atFront)
        m_elements.push_front(element);
    else
        m_elements.push_back(element);
    m_count = m_count + 1;
    // m_readersWaiting changes under this same mutex, so no sleeping reader is missed. The result
    // stays 0 if the signal fails, because the element is already queued.
    if (m_readersWaiting > 0) {
        rc = pthread_cond_signal(&m_empty);
        if (rc != 0)
            TRACE(TR_THREAD, "(%s): FAILURE -> Signal of condition failed with rc = %d\n", fn, rc);
    }
    pthread_mutex_unlock(&m_queueMutex.m_mutex);
    return 0;
}

int cQueue::ReadElement(cQueueBaseObject *&element) {
    const char *fn = "cQueue::ReadElement";
    TRACE(TR_THREAD, "(%s): Queue Size      : %d\n", fn, m_CommQueueSize);
    TRACE(TR_THREAD, "(%s): Queue Lock      : %d\n", fn, m_CommQueueLock);
    TRACE(TR_THREAD, "(%s): Queue #Elements : %d\n", fn, (int)m_count);
    // Cleared before the lock, so the caller has null on every return without an element.
    element = nullptr;
    int rc = pthread_mutex_lock(&m_queueMutex.m_mutex);
    if (rc != 0) {
        TRACE(TR_THREAD, "(%s): FAILURE -> Acquire mutex lock failed with rc = %d!\n", fn, rc);
        return rc;
    }
    // Closing discards nothing: elements still queued are handed out first, and 964 comes only
    // when none is left.
    if (m_elements.empty() && m_closed) {
        pthread_mutex_unlock(&m_queueMutex.m_mutex);
        return RC_WAIT_TIMEOUT;
    }
    if (m_elements.empty()) {
        TRACE(TR_THREAD, "(%s): Wait because of empty queue ...\n", fn);
        ++m_readersWaiting;
        while (m_elements.empty() && m_readerKicks == 0 && !m_closed) {
            rc = pthread_cond_wait(&m_empty, &m_queueMutex.m_mutex);
            if (rc != 0)
                TRACE(TR_THREAD, "(%s): FAILURE -> Wait because of empty queue failed with rc = %d!\n",
                      fn, rc);
        }
        m_readerKicks = 0;
        --m_readersWaiting;
        // Still empty here means that a kick or Shutdown ended the wait; no time-out is involved
        // in spite of the constant's name.
        if (m_elements.empty()) {
            if (m_writersWaiting > 0) {
                TRACE(TR_THREAD, " (%s): Signal that queue is not longer full\n", fn);
                pthread_cond_signal(&m_full);
            }
            pthread_mutex_unlock(&m_queueMutex.m_mutex);
            return RC_WAIT_TIMEOUT;
        }
    }
    element = m_elements.front();
    m_elements.pop_front();
    m_count = m_count - 1;
    rc = 0;
    // Each read that ends below the margin wakes one writer, so blocked writers return one by one
    // as reading goes on.
    if (m_writersWaiting > 0 && m_count < m_CommQueueSize - m_CommQueueLock) {
        TRACE(TR_THREAD, " (%s): Signal that queue is not longer full\n", fn);
        rc = pthread_cond_signal(&m_full);
        if (rc != 0)
            TRACE(TR_THREAD, "(%s): FAILURE -> Signal of condition failed with rc = %d\n", fn, rc);
    }
    pthread_mutex_unlock(&m_queueMutex.m_mutex);
    return rc;
}

void cQueue::unlockWaiters(int) {
    const char *fn = "cQueue::unlockWaiters";
    int rc = pthread_mutex_lock(&m_queueMutex.m_mutex);
    if (rc != 0) {
        TRACE(TR_THREAD, "(%s): FAILURE -> Acquire mutex lock failed with rc = %d!\n", fn, rc);
        throw cTextException("(%s): Failed to acquire Mutex!\n", fn);
    }
    TRACE(TR_THREAD, "(%s): Checked queue: (%d) elements counted (%d) size of queue.\n", fn,
          (int)m_count, (int)m_elements.size());
    if (m_readersWaiting > 0) {
        TRACE(TR_THREAD,
              "(%s): Consumer / Reader thread is waiting for an element, let's unblock it\n", fn);
        // The kick is stored as well as signalled, since the reader's loop would otherwise see an
        // empty queue and sleep again. A second call before it is taken adds nothing.
        m_readerKicks = 1;
        rc = pthread_cond_signal(&m_empty);
        if (rc == 0)
            TRACE(TR_THREAD, "(%s): Send signal of condition EMPTY. OK\n", fn);
        else
            TRACE(TR_THREAD, "(%s): Signal of condition EMPTY failed. rc = %d\n", fn, rc);
    }
    if (m_writersWaiting > 0) {
        TRACE(TR_THREAD,
              "(%s): Producer / Writer thread is waiting for a free place, let's unblock it\n", fn);
        m_writerKicks = 1;
        rc = pthread_cond_signal(&m_full);
        if (rc == 0)
            TRACE(TR_THREAD, "(%s): Send signal of condition FULL. OK\n", fn);
        else
            TRACE(TR_THREAD, "(%s): Signal of condition FULL failed. rc = %d\n", fn, rc);
    }
    pthread_mutex_unlock(&m_queueMutex.m_mutex);
}

void cQueue::Shutdown() {
    cSyncLock lock(m_queueMutex);
    m_closed = 1;
    // All waiting readers have to see m_closed, hence a broadcast where unlockWaiters signals one.
    // Blocked writers are not woken by this.
    pthread_cond_broadcast(&m_empty);
}

// --- cThreadList ---------------------------------------------------------

void cThreadList::Add(cThreadBase *thread) {
    // Hands the thread to the list, whose destructor deletes it. A second thread under the same id
    // would replace the first pointer, so ids must differ.
    m_threads[(unsigned long)thread->getThreadId()] = thread;
}

cThreadList::~cThreadList() {
    for (auto &entry : m_threads) {
        if (entry.second) {
            // Kill joins the thread before its object is deleted; in the other order it could
            // still run on freed memory.
            entry.second->Kill();
            delete entry.second;
        }
        entry.second = nullptr;
    }
    m_threads.clear();
}
