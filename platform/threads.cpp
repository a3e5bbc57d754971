// Thread kit: the ps layer wraps the POSIX thread calls and owns the
// threading mode; the pk layer builds mutex descriptors, condition bundles
// and the thread-specific-data table on top of it.
#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "options/global_options.h"

// Wraps POSIX threads in two steps: the pk functions add owner, nesting depth, posted flag and
// per-thread data, and reach the system's mutexes through the ps functions. The ps lock, try,
// unlock and destroy calls do nothing while the process is single-threaded or once it is leaving
// through a signal, so psSetThreadMode with a nonzero mode comes before any locking that has to
// work. A thread gets a slot in the data table at its first pkTSD_setspecific and keeps it until
// pkTSD_callCleanUps, which psThreadExit runs before the thread ends. Slots are found by comparing
// thread ids, and TSDmutex guards their assignment.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Threading state.  The flags are read on every mutex call without a lock;
// they change once (or, for the mode, once at start-up).
std::atomic<int32_t> bIsSingleThread{1};
// Set once and not cleared here. From then on the lock calls return 0 at once, so exit code run
// from a signal cannot hang on a mutex that the interrupted thread holds.
std::atomic<int32_t> bInSignalExit{0};
std::atomic<pthread_t> mainThread{NULLTHREADID};
std::atomic<pid_t> mainProcess{0};

// True when mutex calls must do nothing.
inline bool mutexesOff() {
    // A lock call skipped here is not made up for later. Changing the mode while a mutex counts as
    // held would therefore lead to an unlock without a matching system lock.
    return bIsSingleThread.load(std::memory_order_relaxed) != 0 ||
           bInSignalExit.load(std::memory_order_relaxed) != 0;
}

// Thread ids as the trace texts print them.
inline int tidText(pthread_t t) {
    // Keeps the low 32 bits of the id, so two threads can print the same number. Fit for trace
    // texts, not for comparing threads.
    return static_cast<int>(static_cast<unsigned long>(t));
}
inline unsigned hexText(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

// The static initialiser makes this a plain mutex. psbmMutexInit turns it into a recursive one,
// but has no effect before the process is multi-threaded.
pthread_mutex_t bmMutex = PTHREAD_MUTEX_INITIALIZER;

// ---------------------------------------------------------------------------
// Threading mode and identity

int psSetThreadMode(int mode) {
    if (mode == 0) {
        bIsSingleThread.store(1);
        return 0;
    }
    // The ids are stored before the flag is cleared, so they are in place when the mode changes.
    mainThread.store(pthread_self());
    mainProcess.store(getpid());
    bIsSingleThread.store(0);
    return 0;
}

// While the process is single-threaded, every caller counts as the main thread and no id needs to
// have been recorded.
int psIsMainThread() {
    if (bIsSingleThread.load(std::memory_order_relaxed))
        return 1;
    return pthread_equal(pthread_self(), mainThread.load()) ? 1 : 0;
}

// In multi-threaded mode this is the process id recorded at the mode change. A forked child
// therefore still gets its parent's id, whereas in single-threaded mode it gets its own.
pid_t psGetMainPID() {
    return bIsSingleThread.load() ? getpid() : mainProcess.load();
}

pthread_t psGetMainThreadId() {
    return mainThread.load();
}

int getGlobalInSignal() {
    return bInSignalExit.load(std::memory_order_relaxed);
}

void psSetInSignalExit() {
    bInSignalExit.store(1);
}

pthread_t psThreadSelf() {
    return pthread_self();
}

int psThreadEqual(pthread_t a, pthread_t b) {
    return pthread_equal(a, b);
}

int psThreadYield() {
    return sched_yield();
}

int psThread_attr_getdetachstate(pthread_attr_t *attr, int *state) {
    return pthread_attr_getdetachstate(attr, state);
}

// ---------------------------------------------------------------------------
// Threads

void psSetThreadAttribs(pthread_attr_t *) {}

// Returns 109 for a null attribute object, otherwise the system's code. The system refuses sizes
// below its minimum and then leaves the attributes as they were.
int psSetThreadStackSize(pthread_attr_t *attr, unsigned size) {
    if (attr == nullptr)
        return 109;
    int rc = pthread_attr_setstacksize(attr, size);
    if (rc == 0)
        TRACE(TR_THREAD, "pthread_attr_setstacksize: new stacksize=%u\n", size);
    else
        TRACE(TR_THREAD, "pthread_attr_setstacksize failed: errno=%d\n", rc);
    return rc;
}

// Without attributes the thread is created detached, with the stack size of the record. With
// attributes the caller's object decides everything and stackSize is not read. Returns 109 for a
// null record, otherwise the system's error number.
int psThreadCreate(ThreadCreate *c) {
    if (c == nullptr)
        return 109;
    pthread_t local;
    // The id is needed below for the instrumentation even when the caller does not ask for it,
    // hence the local stand-by.
    pthread_t *tid = c->thread ? c->thread : &local;
    int rc;
    if (c->attributes == nullptr) {
        pthread_attr_t attr;
        rc = pthread_attr_init(&attr);
        if (rc != 0)
            return rc;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The result is not checked: if the size is refused, the thread still starts, with the
        // default stack size.
        if (c->stackSize != 0)
            psSetThreadStackSize(&attr, c->stackSize);
        psSetThreadAttribs(&attr);
        rc = pthread_create(tid, &attr, c->start, c->argument);
        pthread_attr_destroy(&attr);
    } else {
        int state = PTHREAD_CREATE_DETACHED;
        if (psThread_attr_getdetachstate(c->attributes, &state) == 0 &&
            state == PTHREAD_CREATE_JOINABLE && c->joinable != nullptr)
            *c->joinable = 0;
        psSetThreadAttribs(c->attributes);
        rc = pthread_create(tid, c->attributes, c->start, c->argument);
    }
    if (rc == 0)
        instrObj.newThread(static_cast<unsigned long>(*tid));
    return rc;
}

// The caller must later join or detach the thread, or its resources stay allocated. The attributes
// and the record can live on this stack because pthread_create has finished with them when it
// returns.
int psJoinableThreadCreate(void *(*start)(void *), void *argument, pthread_t *tid) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int32_t joinable = 1;
    ThreadCreate c;
    c.thread = tid;
    c.attributes = &attr;
    c.start = start;
    c.argument = argument;
    c.joinable = &joinable;
    rc = psThreadCreate(&c);
    pthread_attr_destroy(&attr);
    return rc;
}

namespace {
// Every signal blocked in the calling thread for its life, so that a thread
// made meanwhile starts with all of them blocked.
struct AllSignalsBlocked {
    sigset_t old;
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};
} // namespace

int psThreadCreateNoSignals(ThreadCreate *c) {
    const AllSignalsBlocked blocked;
    return psThreadCreate(c);
}

int psJoinableThreadCreateNoSignals(void *(*start)(void *), void *argument, pthread_t *tid) {
    const AllSignalsBlocked blocked;
    return psJoinableThreadCreate(start, argument, tid);
}

namespace {

// The start routine and argument of a thread started by psAPIthreadCreate.
struct apiStart {
    void *(*start)(void *);
    void *argument;
};

// Copies the record and frees it before calling the start routine, so nothing leaks when that
// routine ends the thread without returning. The routine's own result is dropped.
void *apiTrampoline(void *p) {
    apiStart s = *static_cast<apiStart *>(p);
    VUD_FREE(p);
    s.start(s.argument);
    return nullptr;
}

} // namespace

// Changes the caller's record: start and argument now point to the trampoline and its heap record.
// A caller who wants to use c for another thread must set both again. Returns 109 for a null
// record and -1 when memory is short.
int psAPIthreadCreate(ThreadCreate *c, const char *name) {
    if (c == nullptr)
        return 109;
    TRACE(TR_THREAD, "Starting thread %s\n", name ? name : "");
    apiStart *s = static_cast<apiStart *>(VUD_MALLOC(sizeof(apiStart)));
    if (s == nullptr)
        return -1;
    s->start = c->start;
    s->argument = c->argument;
    c->start = apiTrampoline;
    c->argument = s;
    int rc = psThreadCreate(c);
    // After a successful start the record belongs to the trampoline and may already be freed, so
    // it must not be touched here in that case.
    if (rc != 0) // no thread to free the record
        VUD_FREE(s);
    return rc;
}

// Does not return. The system knows nothing of the data table here, so the clean-ups have to be
// called by hand, in the ending thread, before pthread_exit.
void psThreadExit(void *result, unsigned) {
    pthread_t self = pthread_self();
    TRACE(TR_THREAD, "Thread %d exit called.\n", tidText(self));
    instrObj.endThread(static_cast<unsigned long>(self));
    pkTSD_callCleanUps();
    pthread_exit(result);
}

int psThreadKill(pthread_t thread, unsigned) {
    // pthread_kill returns its error number instead of setting errno, which is why rc is printed
    // as the errno too.
    int rc = pthread_kill(thread, SIGUSR1);
    if (rc != 0) {
        TRACE(TR_THREAD, "pthread_kill returned: %d, tid = %d, (errno %d: reason %s)\n", rc,
              tidText(thread), rc, strerror(rc));
        return rc;
    }
    return 0;
}

void psThreadDelay(int ms) {
    int self = tidText(pthread_self());
    if (ms >= 1000)
        TRACE(TR_THREAD_STATUS, "Thread %d delaying for %d milliseconds.\n", self, ms);
    instrObj.beginCategory(instrSleep);
    struct timeval tv;
    // The microseconds must stay below one million, so the time is split: 2500 ms gives 2 s and
    // 500000 us. A signal handled meanwhile ends the select early, and the rest is not slept.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
    instrObj.endCategory(instrSleep);
    if (ms >= 1000)
        TRACE(TR_THREAD_STATUS, "Thread %d awakened.\n", self);
}

// ---------------------------------------------------------------------------
// System mutexes

int vudMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr) {
    if (attr != nullptr)
        return pthread_mutex_init(mutex, attr);
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(mutex, &recursive);
    pthread_mutexattr_destroy(&recursive);
    return rc;
}

// Leaves the memory untouched while single-threaded and still reports 0, so a mutex that is to be
// used after a mode change needs valid content from elsewhere.
int psMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr, const char *) {
    if (bIsSingleThread.load(std::memory_order_relaxed))
        return 0;
    return vudMutexInit(mutex, attr);
}

// Returns 0 when locked or when mutexes are off, 936 for a deadlock the system detects, and 102
// for any other error, whatever its cause.
int psMutexLock(pthread_mutex_t *mutex, unsigned short) {
    if (mutexesOff())
        return 0;
    int rc = pthread_mutex_lock(mutex);
    if (rc == 0)
        return 0;
    if (rc == EDEADLK) {
        TRACE(TR_THREAD, "psMutexLock : D E A D L O C K\n");
        return 936;
    }
    TRACE(TR_THREAD, "psMutexLock : OUT OF MEMORY\n");
    return 102;
}

// 932 means that another holder has the mutex; -1 stands for every other error.
int psMutexTryLock(pthread_mutex_t *mutex) {
    if (mutexesOff())
        return 0;
    int rc = pthread_mutex_trylock(mutex);
    if (rc == 0)
        return 0;
    return rc == EBUSY ? 932 : -1;
}

int psMutexUnlock(pthread_mutex_t *mutex) {
    if (mutexesOff())
        return 0;
    return pthread_mutex_unlock(mutex);
}

int psMutexDestroy(pthread_mutex_t *mutex) {
    if (mutexesOff())
        return 0;
    return pthread_mutex_destroy(mutex);
}

void psDestroyAllMutex() {}

void pkDestroyAllMutex() {
    psDestroyAllMutex();
}

int psbmMutexInit() {
    return psMutexInit(&bmMutex, nullptr, "bmMutex");
}

int psbmMutexDestroy() {
    return psMutexDestroy(&bmMutex);
}

// ---------------------------------------------------------------------------
// System conditions

int psCreateCondition(pthread_cond_t *cond) {
    int rc = pthread_cond_init(cond, nullptr);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "Create condition failed: %d.\n", rc);
    return rc;
}

int psSignalCondition(pthread_cond_t *cond) {
    int rc = pthread_cond_signal(cond);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "Signal condition failed: %d.\n", rc);
    return rc;
}

// Can return 0 without a signal having been sent, as POSIX allows, so callers must test their own
// condition in a loop, as pkWaitCb does. Errors become 131.
int psWaitCondition(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    instrObj.beginCategory(instrThreadWait);
    int rc = pthread_cond_wait(cond, mutex);
    instrObj.endCategory(instrThreadWait);
    if (rc != 0) {
        TRACE(TR_THREAD, "Condition wait failed: error %d\n", rc);
        return 131;
    }
    return 0;
}

// Returns 0 when the flag is set, 964 when the time ran out without it, otherwise the system's
// error. The mutex must be held by the caller and is held again on return.
int psTimedWaitCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, int ms, volatile int *flag) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Carries surplus nanoseconds into the seconds. With tv_usec 900000 and ms 1250, nsec is
    // 900000000 + 250000000 = 1150000000, so the deadline is now + 1 + 1 seconds and 150000000 ns.
    long long nsec = static_cast<long long>(now.tv_usec) * 1000 + (ms % 1000) * 1000000LL;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + ms / 1000 + nsec / 1000000000LL;
    deadline.tv_nsec = nsec % 1000000000LL;
    for (;;) {
        int rc = pthread_cond_timedwait(cond, mutex, &deadline);
        if (rc == 0) {
            if (*flag)
                return 0;
            continue; // woken without a post: wait again for the same deadline
        }
        // The flag decides even at the deadline, so a post that arrives together with the timeout
        // still counts.
        if (rc == ETIMEDOUT)
            return *flag ? 0 : 964;
        return rc;
    }
}

int psDestroyCondition(pthread_cond_t *cond) {
    if (bInSignalExit.load(std::memory_order_relaxed))
        return 0;
    int rc;
    // While the system reports waiters, they are woken and given the processor so that they can
    // leave. The loop lasts as long as EBUSY does.
    while ((rc = pthread_cond_destroy(cond)) == EBUSY) {
        pthread_cond_broadcast(cond);
        sched_yield();
    }
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "Destroy condition failed: %d.\n", rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Mutex descriptors.  The owner is written only after the system lock is
// held and cleared before the system unlock, so "am I the owner" is exact.

namespace {

// Other threads read the owner field while its holder writes it; the
// accesses are atomic so that they are well defined.
inline pthread_t ownerOf(const MutexDesc *m) {
    return __atomic_load_n(&m->owner, __ATOMIC_RELAXED);
}
inline void setOwner(MutexDesc *m, pthread_t t) {
    __atomic_store_n(&m->owner, t, __ATOMIC_RELAXED);
}
// A relaxed read is enough: a thread's id is stored here by that thread alone, so whatever other
// threads write meanwhile cannot look like the caller's id.
inline bool ownedByCaller(const MutexDesc *m) {
    return pthread_equal(ownerOf(m), pthread_self());
}

} // namespace

MutexDesc *pkCreateMutex() {
    // Zeroed, so that a descriptor made while the process is single-threaded
    // (its mutex left uninitialised) still holds a valid default mutex.
    MutexDesc *m = static_cast<MutexDesc *>(VUD_CALLOC(1, sizeof(MutexDesc)));
    if (m == nullptr)
        return nullptr;
    setOwner(m, NULLTHREADID);
    m->depth = 0;
    int rc = psMutexInit(&m->mutex, nullptr, nullptr);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Create Mutex failed: %d.\n", rc);
        VUD_FREE(m);
        return nullptr;
    }
    return m;
}

// For a descriptor in storage the caller provides. pkDestroyMutex also frees the descriptor, so it
// suits the ones from pkCreateMutex and not one embedded in another object.
int pkInitMutex(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    setOwner(m, NULLTHREADID);
    m->depth = 0;
    int rc = psMutexInit(&m->mutex, nullptr, nullptr);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Create Mutex failed: %d.\n", rc);
    return rc;
}

int pkDestroyMutex(MutexDesc *m) {
    if (m == nullptr)
        return 0;
    int rc = psMutexDestroy(&m->mutex);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Destroy Mutex failed: %d.\n", rc);
    // The descriptor is freed even when the system refuses to destroy the mutex, so the pointer is
    // invalid after the call whatever it returns.
    VUD_FREE(m);
    return rc;
}

int pkAcquireMutex(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    int rc = psMutexLock(&m->mutex, 1);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Acquire Mutex failed: invalid mutex.\n");
        return rc;
    }
    // The owner is recorded even while mutexes are off, so ownership queries and nesting depth
    // also work in a single-threaded process.
    setOwner(m, pthread_self());
    return 0;
}

int pkReleaseMutex(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    // A release by a thread that is not the owner is ignored and reported as 0.
    if (!ownedByCaller(m))
        return 0;
    // Must come before the unlock: afterwards another thread may already have entered its id, and
    // a late clear would wipe it out.
    setOwner(m, NULLTHREADID);
    int rc = psMutexUnlock(&m->mutex);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Release Mutex failed: %d.\n", rc);
    return rc;
}

int pkTryMutex(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    int rc = psMutexTryLock(&m->mutex);
    if (rc == 0) {
        setOwner(m, pthread_self());
        return 0;
    }
    if (rc == 932)
        return 932;
    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Acquire Mutex failed: .\n");
    return -1;
}

// Counts repeated acquires in depth and locks the system mutex just for the first. Depth needs no
// protection of its own because only the owner touches it.
int pkAcquireMutexNested(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    if (ownedByCaller(m)) {
        m->depth++;
        return 0;
    }
    int rc = psMutexLock(&m->mutex, 1);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Acquire Mutex failed.\n");
        return rc;
    }
    m->depth = 1;
    setOwner(m, pthread_self());
    return 0;
}

int pkReleaseMutexNested(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    if (!ownedByCaller(m))
        return 0;
    // After three nested acquires depth is 3; two releases bring it to 1 and return here, and the
    // third reaches 0 and unlocks.
    if (--m->depth > 0)
        return 0;
    // Last release (or one after a plain acquire, which keeps no depth).
    m->depth = 0;
    setOwner(m, NULLTHREADID);
    int rc = psMutexUnlock(&m->mutex);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Release Mutex failed: %d.\n", rc);
    return rc;
}

int pkTryMutexNested(MutexDesc *m) {
    if (m == nullptr)
        return -1;
    if (ownedByCaller(m)) {
        m->depth++;
        return 0;
    }
    int rc = psMutexTryLock(&m->mutex);
    if (rc == 0) {
        m->depth = 1;
        setOwner(m, pthread_self());
        return 0;
    }
    if (rc == 932)
        return 932;
    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Try Mutex failed: .\n");
    return -1;
}

int pkDoIhaveMutex(MutexDesc *m) {
    if (m == nullptr)
        return 0;
    pthread_t owner = ownerOf(m);
    if (pthread_equal(owner, pthread_self()))
        return 1;
    if (TR_THREAD) {
        if (owner == NULLTHREADID)
            TRACE(TR_THREAD, "Mutex held by no thread.\n");
        else
            TRACE(TR_THREAD, "Mutex held by thread %d (%x)\n", tidText(owner),
                  static_cast<unsigned>(owner));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Condition bundles

int pkInitCb(conditionBundle *cb, int) {
    if (cb == nullptr)
        return -1;
    cb->posted = 0;
    cb->mutex = nullptr;
    if (psCreateCondition(&cb->condition) != 0)
        return 1;
    cb->mutex = pkCreateMutex();
    if (cb->mutex == nullptr) {
        pthread_cond_destroy(&cb->condition);
        return -1;
    }
    return 0;
}

int pkDeleteCb(conditionBundle *cb) {
    if (cb == nullptr)
        return 0;
    int rc = pkDestroyMutex(cb->mutex);
    cb->mutex = nullptr;
    // The two codes are merged bit by bit, so the result only tells whether something failed, not
    // what.
    rc |= psDestroyCondition(&cb->condition);
    return rc;
}

// The flag is set under the mutex, so a waiter cannot test it, miss the signal and then fall
// asleep. One waiter is woken per post.
int pkPostCb(conditionBundle *cb) {
    if (cb == nullptr)
        return -1;
    int rc = pkAcquireMutex(cb->mutex);
    if (rc != 0)
        return rc;
    cb->posted = 1;
    rc = psSignalCondition(&cb->condition);
    pkReleaseMutex(cb->mutex);
    return rc;
}

namespace {

// The bundle's waiter must hold its mutex through pkAcquireMutex.
bool waiterHoldsMutex(conditionBundle *cb) {
    if (cb == nullptr)
        return false;
    if (cb->mutex != nullptr && ownedByCaller(cb->mutex))
        return true;
    trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL, "Mutex not held on condition wait.\n");
    return false;
}

} // namespace

// The waits leave posted at 1, so a later pkWaitCb on the same bundle returns at once. The caller
// still holds the mutex on return and must release it.
int pkWaitCb(conditionBundle *cb) {
    if (!waiterHoldsMutex(cb))
        return -1;
    int rc = 0;
    while (cb->posted != 1) {
        // The wait gives the mutex up, so the descriptor has no owner meanwhile.
        setOwner(cb->mutex, NULLTHREADID);
        rc = psWaitCondition(&cb->condition, &cb->mutex->mutex);
        // The system wait takes the mutex again before it returns, so the caller is the owner once
        // more and can release it through the descriptor.
        setOwner(cb->mutex, pthread_self());
        if (rc != 0)
            break;
    }
    return rc;
}

int pkTimedWaitCb(conditionBundle *cb, int ms) {
    if (!waiterHoldsMutex(cb))
        return -1;
    setOwner(cb->mutex, NULLTHREADID);
    int rc = psTimedWaitCondition(&cb->condition, &cb->mutex->mutex, ms,
                                  const_cast<volatile int *>(&cb->posted));
    setOwner(cb->mutex, pthread_self());
    return rc;
}

// ---------------------------------------------------------------------------
// Thread-specific data.  Each thread writes only its own slot; slot
// assignment, key allocation and the in-clean-up query go under TSDmutex.
// The entries are atomics so that the lock-free lookups and the scans of
// other threads' slots are well defined.

namespace {

// First index the key, second the thread's slot. An entry is null when nothing is stored.
std::atomic<void *> ThrdSpecificData[TSD_MAX_KEYS][TSD_MAX_THREADS];
void (*CleanUpFunctions[TSD_MAX_KEYS])(void *);
int TSDkey[TSD_MAX_KEYS];
std::atomic<pthread_t> TSDthreadID[TSD_MAX_THREADS];
std::atomic<int> TSDinCleanuUp[TSD_MAX_THREADS];
std::atomic<int> TSDdonotSignal[TSD_MAX_THREADS];
// Statically initialised as recursive, so it is valid even when pkTSDinit ran in single-threaded
// mode and did nothing.
pthread_mutex_t TSDmutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<pkTSDparentLookup_t> parentLookup{nullptr};

// Slot of the given thread, -1 when it has none.
int slotOf(pthread_t thread) {
    if (thread == NULLTHREADID)
        return -1;
    for (unsigned i = 0; i < TSD_MAX_THREADS; i++)
        if (pthread_equal(TSDthreadID[i].load(std::memory_order_relaxed), thread))
            return static_cast<int>(i);
    return -1;
}

// Clears one entry and calls its key's clean-up function with the old value,
// except for the process-wide option object, which lives until exit.
// Entries of keys without a clean-up function are cleared too, so that the
// next thread to take the slot does not see a finished thread's data.
void cleanEntry(unsigned key, unsigned slot) {
    // The entry is emptied before the function is called, so a clean-up that looks up its own key
    // finds null and the value is not cleaned twice.
    void *value = ThrdSpecificData[key][slot].exchange(nullptr);
    if (value == nullptr)
        return;
    void (*cleanup)(void *) = CleanUpFunctions[key];
    if (cleanup != nullptr && value != static_cast<void *>(optionsP))
        cleanup(value);
}

} // namespace

int pkTSDinit() {
    return psMutexInit(&TSDmutex, nullptr, "TSDmutex");
}

// Hands out the lowest free key, so the first one created is 0, the key that the creator walk
// reads as the thread's descriptor. Returns -1 when all keys are taken; keys become free again
// together, in pkTSDfinalCleanUps.
int pkTSD_key_create(unsigned *key, void (*cleanup)(void *)) {
    psMutexLock(&TSDmutex, 1);
    for (unsigned i = 0; i < TSD_MAX_KEYS; i++) {
        if (TSDkey[i] == 0) {
            TSDkey[i] = 1;
            CleanUpFunctions[i] = cleanup;
            psMutexUnlock(&TSDmutex);
            if (key != nullptr)
                *key = i;
            TRACE(TR_THREAD, "TSD key create i, key, cuf: %d, %d %x\n", (int)i, (int)i,
                  hexText(reinterpret_cast<const void *>(cleanup)));
            return 0;
        }
    }
    psMutexUnlock(&TSDmutex);
    return -1;
}

int pkTSD_registerCleanUp(unsigned key, void (*cleanup)(void *)) {
    if (key >= TSD_MAX_KEYS)
        return -1;
    psMutexLock(&TSDmutex, 1);
    int rc = -1;
    if (TSDkey[key]) {
        CleanUpFunctions[key] = cleanup;
        rc = 0;
    }
    psMutexUnlock(&TSDmutex);
    return rc;
}

// An earlier value is overwritten without its clean-up, so the caller has to dispose of it.
// Storing null also claims a slot for a thread that has none. Returns -1 for a bad key or a full
// table.
int pkTSD_setspecific(unsigned key, void *data) {
    if (key >= TSD_MAX_KEYS)
        return -1;
    pthread_t self = pthread_self();
    psMutexLock(&TSDmutex, 1);
    int slot = slotOf(self);
    if (slot < 0) {
        for (unsigned i = 0; i < TSD_MAX_THREADS; i++) {
            // A slot whose descriptor entry is still filled is passed over even without a thread
            // id, so a leftover descriptor is not overwritten. The flags are reset before the id
            // makes the slot findable.
            if (TSDthreadID[i].load() == NULLTHREADID && ThrdSpecificData[0][i].load() == nullptr) {
                TSDinCleanuUp[i] = 0;
                TSDdonotSignal[i] = 0;
                TSDthreadID[i] = self;
                slot = static_cast<int>(i);
                break;
            }
        }
    }
    if (slot >= 0)
        ThrdSpecificData[key][slot] = data;
    psMutexUnlock(&TSDmutex);
    return slot >= 0 ? 0 : -1;
}

void *pkTSD_getspecific(unsigned key) {
    if (key >= TSD_MAX_KEYS)
        return nullptr;
    int slot = slotOf(pthread_self());
    return slot < 0 ? nullptr : ThrdSpecificData[key][slot].load();
}

// Reads any thread's entry, but does not keep the object alive: its owner's clean-up may free it,
// so the caller needs a lock or rule of its own against that.
void *pkTSD_getGivenIndex(unsigned key, unsigned slot) {
    if (key >= TSD_MAX_KEYS || slot >= TSD_MAX_THREADS)
        return nullptr;
    return ThrdSpecificData[key][slot].load();
}

// Looks for the nearest value along the chain of creators. If C was started by B and B by A, and
// only A has a value, C gets A's. The walk ends with null when a creator no longer has a slot.
void *pkTSD_getrelatedTSD(unsigned key) {
    if (key >= TSD_MAX_KEYS)
        return nullptr;
    pthread_t thread = pthread_self();
    // A chain of creators can hold each slot at most once; a longer walk
    // means the descriptors form a cycle (the main thread is its own parent).
    for (unsigned step = 0; step <= TSD_MAX_THREADS; step++) {
        int slot = slotOf(thread);
        if (slot < 0)
            return nullptr;
        void *value = ThrdSpecificData[key][slot].load();
        if (value != nullptr)
            return value;
        // Slot 0 is treated as the top of the chain, and descriptors under key 0 belong to one
        // thread and are not inherited.
        if (slot == 0 || key == 0)
            return nullptr;
        void *descriptor = ThrdSpecificData[0][slot].load();
        pkTSDparentLookup_t lookup = parentLookup.load();
        pthread_t parent = (descriptor && lookup) ? lookup(descriptor) : NULLTHREADID;
        if (parent == NULLTHREADID || pthread_equal(parent, thread))
            return nullptr;
        thread = parent;
    }
    return nullptr;
}

// Returns the previous lookup so that a caller can put it back. The lookup gets a descriptor and
// gives the creator's id, or NULLTHREADID to end the walk.
pkTSDparentLookup_t pkTSD_setParentLookup(pkTSDparentLookup_t lookup) {
    return parentLookup.exchange(lookup);
}

void pkTSD_deleteTSD(void *p) {
    VUD_FREE(p);
}

void pkTSD_callCleanUps() {
    pthread_t self = pthread_self();
    psMutexLock(&TSDmutex, 1);
    int slot = slotOf(self);
    if (slot >= 0)
        TSDinCleanuUp[slot] = 1;
    psMutexUnlock(&TSDmutex);
    if (slot < 0)
        return;
    TRACE(TR_THREAD, "Setting inCleanup, thrdID %d, index %d\n", tidText(self), slot);
    // Runs downwards so that the descriptor under key 0 goes last and the other clean-ups can
    // still use it. TSDmutex is not held meanwhile, so they are free to take locks of their own.
    for (int key = TSD_MAX_KEYS - 1; key >= 0; key--) {
        if (TR_THREAD && ThrdSpecificData[key][slot].load() != nullptr)
            TRACE(TR_THREAD,
                  "TSD callCleanUps i, key: %d, %d; ThrdSpecificData[key][i], [0][i]: %x, "
                  "%x.CleanUpFunctions[key] = %x\n",
                  slot, key, hexText(ThrdSpecificData[key][slot].load()),
                  hexText(ThrdSpecificData[0][slot].load()),
                  hexText(reinterpret_cast<const void *>(CleanUpFunctions[key])));
        cleanEntry(key, slot);
    }
    psMutexLock(&TSDmutex, 1);
    // The id is given up after the last clean-up; until then pkTSD_getspecific still finds this
    // slot for them.
    TSDthreadID[slot] = NULLTHREADID;
    psMutexUnlock(&TSDmutex);
}

// Cleans the entries of every slot in the calling thread, slot 0 last, so the other threads must
// have stopped using their data. Thread ids stay in place, while all keys become free.
void pkTSDfinalCleanUps() {
    for (int slot = TSD_MAX_THREADS - 1; slot >= 0; slot--) {
        for (int key = TSD_MAX_KEYS - 1; key >= 0; key--) {
            if (ThrdSpecificData[key][slot].load() == nullptr)
                continue;
            TRACE(TR_THREAD, "TSD final clean found i, key: %d, %d\n", slot, key);
            cleanEntry(key, slot);
        }
    }
    psMutexLock(&TSDmutex, 1);
    for (unsigned i = 0; i < TSD_MAX_KEYS; i++)
        TSDkey[i] = 0;
    psMutexUnlock(&TSDmutex);
}

// The caller's own slot counts too, so 1 does not prove that another thread is left.
int pkTSDscanTSD() {
    for (unsigned i = 0; i < TSD_MAX_THREADS; i++)
        if (TSDthreadID[i].load() != NULLTHREADID)
            return 1;
    return 0;
}

// Has no effect for a thread without a slot. The mark belongs to the slot and is reset when the
// next thread claims it.
void pkTSD_setDonotSignal() {
    int slot = slotOf(pthread_self());
    if (slot >= 0)
        TSDdonotSignal[slot] = 1;
}

void pkTSD_setDonotSignalID(pthread_t thread) {
    TRACE(TR_THREAD, "Setting the donotSignal bit for thread %d\n", tidText(thread));
    int slot = slotOf(thread);
    if (slot >= 0)
        TSDdonotSignal[slot] = 1;
}

int pkTSD_DonotSignal(pthread_t thread) {
    int slot = slotOf(thread);
    return slot < 0 ? 0 : TSDdonotSignal[slot].load();
}

// Gives 0 for a thread without a slot, which includes one whose clean-ups are finished.
int pkTSD_inCleanUp(pthread_t thread) {
    psMutexLock(&TSDmutex, 1);
    int slot = slotOf(thread);
    int flag = slot < 0 ? 0 : TSDinCleanuUp[slot].load();
    psMutexUnlock(&TSDmutex);
    return flag;
}
