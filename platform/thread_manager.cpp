// The thread manager: named threads, their descriptors in a thread table,
// per-thread data through the thread-specific-data table, finishing and the
// request to every other thread to end.
#include "platform/thread_manager.h"

#include "vserver/core/anchor.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_manager.h"
#include "platform/signals.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The manager record and its private part, allocated as one block.
struct ThreadMgrRecord {
    Thread_o pub;
    ThreadMgrPrivate priv;
};

// What the new thread needs to start.
struct StartRecord {
    thrdStart_t start;
    void *argument;
    ThreadDesc_t *desc;
    Thread_o *mgr;
    int killWasHeld; // the creator held SIGUSR1 back itself
};

inline ThreadMgrPrivate *priv(Thread_o *mgr) {
    return mgr ? static_cast<ThreadMgrPrivate *>(mgr->privateP) : nullptr;
}

inline unsigned hexText(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

inline pthread_t threadOf(const ThreadDesc_t *d) {
    return __atomic_load_n(&d->thread, __ATOMIC_ACQUIRE);
}

inline void setThreadOf(ThreadDesc_t *d, pthread_t t) {
    __atomic_store_n(&d->thread, t, __ATOMIC_RELEASE);
}

// The per-thread kill (SIGUSR1) is held back while a thread holds the
// manager's lock or changes its own thread-specific data: a thread ended in
// the middle would leave the lock taken or the table half written.
void holdKill(sigset_t *saved) {
    sigset_t kill;
    sigemptyset(&kill);
    sigaddset(&kill, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &kill, saved);
}

void restoreKill(const sigset_t *saved) {
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

int lockMgr(ThreadMgrPrivate *p, sigset_t *saved) {
    holdKill(saved);
    int rc = pkAcquireMutexNested(p->lock);
    if (rc != 0)
        restoreKill(saved);
    return rc;
}

void unlockMgr(ThreadMgrPrivate *p, const sigset_t *saved) {
    pkReleaseMutexNested(p->lock);
    restoreKill(saved);
}

// The calling thread's descriptor, null when it has none.
ThreadDesc_t *ownDesc(Thread_o *mgr) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr)
        return nullptr;
    return static_cast<ThreadDesc_t *>(pkTSD_getspecific(p->keys[THRD_KEY_DESC]));
}

// The descriptor at a table index; null for a free or reserved entry.  With
// the manager's lock held.
ThreadDesc_t *entryAt(ThreadMgrPrivate *p, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= p->table.capacity)
        return nullptr;
    void *e = p->table.entries[index];
    if (e == nullptr || e == THRD_RESERVED_ENTRY)
        return nullptr;
    return static_cast<ThreadDesc_t *>(e);
}

// True when d is in the table.  With the manager's lock held; d is not
// dereferenced, so it may be a stale pointer.
bool inTable(ThreadMgrPrivate *p, const void *d) {
    for (uint32_t i = 0; i < p->table.capacity; i++)
        if (p->table.entries[i] == d)
            return true;
    return false;
}

void copyName(ThreadDesc_t *d, const char *name) {
    if (name == nullptr)
        name = "";
    size_t n = strnlen(name, THRD_NAME_LEN);
    memcpy(d->name, name, n);
    d->name[n] = 0;
}

void resetDesc(ThreadDesc_t *d) {
    d->index = 0;
    d->parent = 0;
    setThreadOf(d, NULLTHREADID);
    d->handle = 0;
    d->result = 0;
    d->waiting = 0;
    d->detached = 1;
    d->finished = 0;
    d->next = nullptr;
    d->cleanUp = nullptr;
    d->cleanUpArg = nullptr;
    d->name[0] = 0;
    d->counted = 0;
}

ThreadDesc_t *newDesc() {
    ThreadDesc_t *d = static_cast<ThreadDesc_t *>(VUD_CALLOC(1, sizeof(ThreadDesc_t)));
    if (d == nullptr)
        return nullptr;
    if (psCreateCondition(&d->condition) != 0) {
        VUD_FREE(d);
        return nullptr;
    }
    return d;
}

void freeDesc(ThreadDesc_t *d) {
    psDestroyCondition(&d->condition);
    VUD_FREE(d);
}

// Back to the free list while it holds fewer than its limit, else freed.
// With the manager's lock held.
void releaseDesc(ThreadMgrPrivate *p, ThreadDesc_t *d) {
    if (p->freeCount < THRD_MAX_FREE) {
        d->next = p->freeList;
        p->freeList = d;
        p->freeCount++;
    } else {
        freeDesc(d);
    }
}

void tableStore(Objmgr_o *t, int index, void *value) {
    pkAcquireMutex(t->lock);
    if (index >= 0 && static_cast<uint32_t>(index) < t->capacity)
        t->entries[index] = value;
    pkReleaseMutex(t->lock);
}

// A reset descriptor with its table index, in the table; null when the lock
// cannot be taken, memory is short or no table index can be had.
ThreadDesc_t *allocDesc(ThreadMgrPrivate *p) {
    sigset_t saved;
    if (lockMgr(p, &saved) != 0)
        return nullptr;
    ThreadDesc_t *d = p->freeList;
    if (d != nullptr) {
        p->freeList = d->next;
        p->freeCount--;
    } else {
        d = newDesc();
    }
    if (d != nullptr) {
        resetDesc(d);
        int index = mgrGetnext_table(&p->table);
        if (index < 0) {
            freeDesc(d);
            d = nullptr;
        } else {
            d->index = index;
            tableStore(&p->table, index, d);
        }
    }
    unlockMgr(p, &saved);
    return d;
}

// The thread leaves the live threads and hands its children to its own
// parent.  Once per descriptor.  With the manager's lock held.
void retireLocked(ThreadMgrPrivate *p, ThreadDesc_t *d) {
    if (!d->counted)
        return;
    d->counted = 0;
    p->liveThreads--;
    for (uint32_t i = 0; i < p->table.capacity; i++) {
        ThreadDesc_t *child = entryAt(p, static_cast<int>(i));
        if (child != nullptr && child != d && child->parent == d->index)
            child->parent = d->parent;
    }
}

// The finishing step of a thread with its result.
void finishDesc(ThreadMgrPrivate *p, ThreadDesc_t *d, int result) {
    sigset_t saved;
    if (lockMgr(p, &saved) != 0)
        return;
    retireLocked(p, d);
    if (!d->detached) {
        d->result = result;
        d->finished = 1;
        p->finishedJoinable++;
        if (d->waiting)
            psSignalCondition(&d->condition);
    }
    unlockMgr(p, &saved);
}

// The clean-up of a descriptor, run in its ending thread.
void cleanUpDesc(Thread_o *mgr, ThreadDesc_t *d) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || d == nullptr)
        return;
    TRACE(TR_THREAD, "Thread %u (%s) TSD descP (%x) clean up.\n", (unsigned)d->index, d->name,
          hexText(d));
    sigset_t saved;
    if (lockMgr(p, &saved) != 0)
        return;
    thrdCleanUp_t function = d->cleanUp;
    void *argument = d->cleanUpArg;
    d->cleanUp = nullptr;
    d->cleanUpArg = nullptr;
    // A thread that did not finish (it was killed, or exited directly) gives
    // its place among the live threads back here.
    retireLocked(p, d);
    if (entryAt(p, d->index) == d)
        mgrClearIndex(&p->table, d->index);
    unlockMgr(p, &saved);

    if (function != nullptr)
        function(argument);

    if (lockMgr(p, &saved) != 0)
        return;
    releaseDesc(p, d);
    unlockMgr(p, &saved);
}

// Stores the new thread's descriptor under key index 0.  The slot of a
// thread that has just finished may not be free yet, so a full table is
// tried again for a short while.
bool registerDesc(ThreadMgrPrivate *p, ThreadDesc_t *d) {
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (pkTSD_setspecific(p->keys[THRD_KEY_DESC], d) == 0)
            return true;
        psThreadDelay(1);
    }
    return false;
}

void *startTrampoline(void *argument) {
    StartRecord r = *static_cast<StartRecord *>(argument);
    ThreadDesc_t *d = r.desc;
    ThreadMgrPrivate *p = priv(r.mgr);
    TRACE(TR_THREAD, "Starting thread %s\n", d->name);
    // The kill is held back (the creator started this thread so) until the
    // descriptor is in place: only then does a kill give the place back.
    bool registered = registerDesc(p, d);
    setThreadOf(d, pthread_self());
    VUD_FREE(argument);
    if (registered && !r.killWasHeld) {
        sigset_t kill;
        sigemptyset(&kill);
        sigaddset(&kill, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &kill, nullptr);
    }
    if (!registered)
        TRACE(TR_THREAD, "Thread %s has no thread-specific slot; it cannot be killed.\n", d->name);

    int result = r.start(r.argument);

    // Does not return while the descriptor is the thread's key index 0 entry.
    if (registered)
        r.mgr->thrd_FinishThread(r.mgr, result);
    // Without its descriptor in the thread-specific data no clean-up finds
    // it: finish and clean up the descriptor here.
    finishDesc(p, d, result);
    cleanUpDesc(r.mgr, d);
    psThreadExit(reinterpret_cast<void *>(static_cast<intptr_t>(result)), 0);
}

// The creator's thread id of the thread whose descriptor is given; for the
// creator walk of the thread-specific data.
pthread_t parentThreadOf(void *descriptor) {
    ThreadMgrPrivate *p = priv(thrdAnchorManager());
    if (p == nullptr || descriptor == nullptr)
        return NULLTHREADID;
    sigset_t saved;
    if (lockMgr(p, &saved) != 0)
        return NULLTHREADID;
    pthread_t parent = NULLTHREADID;
    // A descriptor no longer in the table is being cleaned up.
    if (inTable(p, descriptor)) {
        ThreadDesc_t *d = static_cast<ThreadDesc_t *>(descriptor);
        ThreadDesc_t *e = entryAt(p, d->parent);
        if (e != nullptr)
            parent = threadOf(e);
    }
    unlockMgr(p, &saved);
    return parent;
}

// ---------------------------------------------------------------------------
// The function slots

int thrd_BeginNamedThread(Thread_o *mgr, thrdStart_t start, void *arg, pthread_attr_t *attr,
                          const char *name, unsigned stackSize) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || start == nullptr)
        return -1;
    sigset_t saved;

    // The place among the live threads is taken before the thread exists,
    // so that starts from several threads at once never pass the limit.
    if (lockMgr(p, &saved) != 0)
        return -1;
    bool full = p->liveThreads >= THRD_MAX_THREADS;
    if (!full)
        p->liveThreads++;
    unlockMgr(p, &saved);
    if (full) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "Maximum number of threads exceeded.\n");
        return -1;
    }

    ThreadDesc_t *d = allocDesc(p);
    if (d == nullptr) {
        if (lockMgr(p, &saved) == 0) {
            p->liveThreads--;
            unlockMgr(p, &saved);
        }
        return -1;
    }
    int creatorIndex = mgr->thrd_getTable_id(mgr);
    const char *creatorName = mgr->thrd_returnThreadName(mgr);
    if (lockMgr(p, &saved) == 0) {
        d->parent = creatorIndex;
        copyName(d, name);
        d->counted = 1;
        unlockMgr(p, &saved);
    }
    int newIndex = d->index;
    char newName[THRD_NAME_LEN + 1];
    memcpy(newName, d->name, sizeof newName);

    int rc = -1;
    StartRecord *r = static_cast<StartRecord *>(VUD_MALLOC(sizeof(StartRecord)));
    if (r != nullptr) {
        r->start = start;
        r->argument = arg;
        r->desc = d;
        r->mgr = mgr;
        // The thread id goes to a local: the new thread records its own id,
        // and may have finished (its descriptor reused) before the creation
        // call returns.
        pthread_t tid = NULLTHREADID;
        ThreadCreate c;
        c.thread = &tid;
        c.attributes = attr;
        c.start = startTrampoline;
        c.joinable = &d->detached;
        c.handle = &d->handle;
        c.argument = r;
        c.stackSize = stackSize;
        sigset_t before;
        holdKill(&before);
        r->killWasHeld = sigismember(&before, SIGUSR1) == 1;
        rc = psThreadCreate(&c);
        restoreKill(&before);
        if (rc == 0) {
            psThreadDelay(50);
            psThreadYield();
            TRACE(TR_THREAD, "Thread %u (%s) has created new thread %u (%s)\n",
                  (unsigned)creatorIndex, creatorName, (unsigned)newIndex, newName);
            return 0;
        }
        trLogDiagMsg(trSrcFile, __LINE__, TR_THREAD, "Thread creation failed; rc=%d.\n", rc);
        VUD_FREE(r);
    }

    if (lockMgr(p, &saved) == 0) {
        d->counted = 0;
        p->liveThreads--;
        mgrClearIndex(&p->table, d->index);
        freeDesc(d);
        unlockMgr(p, &saved);
    }
    return rc;
}

int thrd_AnyChildren(Thread_o *mgr) {
    ThreadMgrPrivate *p = priv(mgr);
    ThreadDesc_t *me = ownDesc(mgr);
    if (me == nullptr)
        return 0;
    TRACE(TR_THREAD, "Looking for children for Thread %u (%s)\n", (unsigned)me->index, me->name);
    for (uint32_t i = 0;; i++) {
        sigset_t saved;
        if (lockMgr(p, &saved) != 0)
            return 0;
        if (i >= p->table.capacity) {
            unlockMgr(p, &saved);
            return 0;
        }
        ThreadDesc_t *e = entryAt(p, static_cast<int>(i));
        // The main thread is its own parent; it is not its own child.
        bool child = e != nullptr && e != me && e->parent == me->index;
        if (child)
            TRACE(TR_THREAD, "Thread %u (%s) has parent %u (%s)\n", (unsigned)e->index, e->name,
                  (unsigned)me->index, me->name);
        unlockMgr(p, &saved);
        if (child)
            return 1;
    }
}

int thrd_FinishThread(Thread_o *mgr, int result) {
    ThreadDesc_t *d = ownDesc(mgr);
    if (d == nullptr)
        return 0;
    TRACE(TR_GENERAL, "Thread %s exiting, result =%d\n", d->name, result);
    finishDesc(priv(mgr), d, result);
    // psThreadExit runs the clean-ups; key index 0's is thrd_CleanUpDesc.
    psThreadExit(reinterpret_cast<void *>(static_cast<intptr_t>(result)), d->handle);
}

int thrd_setTSD(Thread_o *mgr, void *data, int keyIndex) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || keyIndex < 0 || keyIndex >= THRD_NUM_KEYS)
        return -1;
    sigset_t saved;
    holdKill(&saved);
    int rc = pkTSD_setspecific(p->keys[keyIndex], data);
    restoreKill(&saved);
    return rc;
}

void *thrd_returnTSD(Thread_o *mgr, int keyIndex) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || keyIndex < 0 || keyIndex >= THRD_NUM_KEYS)
        return nullptr;
    return pkTSD_getrelatedTSD(p->keys[keyIndex]);
}

void *thrd_TSDgivenIndex(Thread_o *mgr, int keyIndex, int slot) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || keyIndex < 0 || keyIndex >= THRD_NUM_KEYS)
        return nullptr;
    return pkTSD_getGivenIndex(p->keys[keyIndex], static_cast<unsigned>(slot));
}

int thrd_matchString(Thread_o *mgr, int keyIndex, const char *text) {
    if (text == nullptr)
        return 0;
    for (unsigned slot = 0; slot < TSD_MAX_THREADS; slot++) {
        const char *s = static_cast<const char *>(thrd_TSDgivenIndex(mgr, keyIndex, slot));
        if (s != nullptr && strcmp(s, text) == 0)
            return static_cast<int>(slot);
    }
    return 0;
}

void thrd_removeTSDdata(Thread_o *mgr, int keyIndex) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr || keyIndex < 0 || keyIndex >= THRD_NUM_KEYS)
        return;
    void *data = pkTSD_getspecific(p->keys[keyIndex]);
    if (data == nullptr)
        return;
    sigset_t saved;
    holdKill(&saved);
    pkTSD_setspecific(p->keys[keyIndex], nullptr);
    VUD_FREE(data);
    restoreKill(&saved);
}

const char *thrd_returnThreadName(Thread_o *mgr) {
    ThreadDesc_t *d = ownDesc(mgr);
    return d ? d->name : "unknown";
}

int thrd_getTable_id(Thread_o *mgr) {
    ThreadDesc_t *d = ownDesc(mgr);
    return d ? d->index : -1;
}

int thrd_returnResult(Thread_o *mgr) {
    ThreadDesc_t *d = ownDesc(mgr);
    return d ? d->result : 0;
}

void thrd_setResult(Thread_o *mgr, int result) {
    ThreadDesc_t *d = ownDesc(mgr);
    if (d != nullptr)
        d->result = result;
}

int thrd_WaitforShutdown(Thread_o *mgr) {
    return psWaitShutdown(mgr ? mgr->signalSet : nullptr);
}

int thrdExitAllThreads(Thread_o *mgr) {
    ThreadMgrPrivate *p = priv(mgr);
    if (p == nullptr)
        return -1;
    sigset_t saved;
    if (lockMgr(p, &saved) != 0)
        return -1;
    int capacity = static_cast<int>(p->table.capacity);
    unlockMgr(p, &saved);
    if (capacity == 0)
        return -1;

    ThreadDesc_t *me = ownDesc(mgr);
    pthread_t self = pthread_self();
    pthread_t mainThread = psGetMainThreadId();
    for (int i = capacity - 1; i >= 0; i--) {
        if (lockMgr(p, &saved) != 0)
            continue;
        ThreadDesc_t *e = entryAt(p, i);
        if (e != nullptr) {
            pthread_t tid = threadOf(e);
            TRACE(TR_THREAD, "Attempt to terminate thread with id <%d><%s>.\n", e->index, e->name);
            if (e == me || tid == NULLTHREADID) {
                // the caller itself, or a thread that is not running yet
            } else if (pkTSD_DonotSignal(tid) || pkTSD_inCleanUp(tid)) {
                // asked not to be signalled, or already ending
            } else if (e->index == p->mainIndex || pthread_equal(tid, mainThread)) {
                TRACE(TR_THREAD, "Do NOT termine main thread.\n");
            } else if (pthread_equal(tid, self)) {
                TRACE(TR_THREAD, "Do NOT terminate itself.\n");
            } else {
                TRACE(TR_THREAD, "Terminating thread (%s).\n", e->name);
                psThreadKill(tid, e->handle);
            }
        }
        unlockMgr(p, &saved);
        psThreadYield();
    }
    return capacity;
}

void thrdRegisterCleanUp(Thread_o *mgr, void (*function)(void *), void *arg) {
    ThreadDesc_t *d = ownDesc(mgr);
    if (d == nullptr)
        return;
    sigset_t saved;
    if (lockMgr(priv(mgr), &saved) != 0)
        return;
    d->cleanUp = function;
    d->cleanUpArg = arg;
    unlockMgr(priv(mgr), &saved);
}

void freeManager(ThreadMgrRecord *rec) {
    Thread_o *mgr = &rec->pub;
    ThreadMgrPrivate *p = &rec->priv;
    while (p->freeList != nullptr) {
        ThreadDesc_t *d = p->freeList;
        p->freeList = d->next;
        freeDesc(d);
    }
    p->freeCount = 0;
    if (p->table.lock != nullptr)
        mgrDelete_table(&p->table);
    if (p->lock != nullptr)
        pkDestroyMutex(p->lock);
    if (mgr->signalSet != nullptr)
        VUD_FREE(mgr->signalSet);
    VUD_FREE(rec);
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and deletion

Thread_o *new_ThreadMgrObject(thrdCleanUp_t *cleanUps) {
    ThreadMgrRecord *rec = static_cast<ThreadMgrRecord *>(VUD_CALLOC(1, sizeof(ThreadMgrRecord)));
    if (rec == nullptr)
        return nullptr;
    Thread_o *mgr = &rec->pub;
    ThreadMgrPrivate *p = &rec->priv;
    mgr->thrd_BeginNamedThread = thrd_BeginNamedThread;
    mgr->thrd_AnyChildren = thrd_AnyChildren;
    mgr->thrd_FinishThread = thrd_FinishThread;
    mgr->thrd_setTSD = thrd_setTSD;
    mgr->thrd_returnTSD = thrd_returnTSD;
    mgr->thrd_TSDgivenIndex = thrd_TSDgivenIndex;
    mgr->thrd_matchString = thrd_matchString;
    mgr->thrd_removeTSDdata = thrd_removeTSDdata;
    mgr->thrd_returnThreadName = thrd_returnThreadName;
    mgr->thrd_getTable_id = thrd_getTable_id;
    mgr->thrd_returnResult = thrd_returnResult;
    mgr->thrd_setResult = thrd_setResult;
    mgr->thrd_WaitforShutdown = thrd_WaitforShutdown;
    mgr->thrdExitAllThreads = thrdExitAllThreads;
    mgr->thrdRegisterCleanUp = thrdRegisterCleanUp;
    mgr->privateP = p;

    thrdCleanUp_t none[THRD_NUM_KEYS] = {};
    if (cleanUps == nullptr)
        cleanUps = none;
    cleanUps[THRD_KEY_DESC] = thrd_CleanUpDesc;
    cleanUps[THRD_KEY_OPTIONS] = optmgrCleanUpOpt;
    cleanUps[THRD_KEY_MEMORY] = pkTSD_deleteTSD;
    for (int i = 0; i < THRD_NUM_KEYS; i++) {
        if (pkTSD_key_create(&p->keys[i], cleanUps[i]) != 0) {
            freeManager(rec);
            return nullptr;
        }
    }

    p->lock = pkCreateMutex();
    if (p->lock == nullptr) {
        freeManager(rec);
        return nullptr;
    }
    p->liveThreads = 0;
    p->finishedJoinable = 0;
    p->freeList = nullptr;
    p->freeCount = 0;
    if (mgrInit_table(&p->table) != 0) {
        freeManager(rec);
        return nullptr;
    }

    ThreadDesc_t *mainDesc = allocDesc(p);
    if (mainDesc == nullptr) {
        freeManager(rec);
        return nullptr;
    }
    setThreadOf(mainDesc, pthread_self());
    copyName(mainDesc, "main");
    mainDesc->counted = 1;
    p->mainIndex = mainDesc->index;
    p->liveThreads = 1;
    bool stored = pkTSD_setspecific(p->keys[THRD_KEY_DESC], mainDesc) == 0;
    if (!stored || psSetupSignals(&mgr->signalSet) != 0) {
        // The descriptor must not outlive the manager in the calling
        // thread's data.
        if (stored)
            pkTSD_setspecific(p->keys[THRD_KEY_DESC], nullptr);
        freeDesc(mainDesc);
        freeManager(rec);
        return nullptr;
    }
    mainDesc->handle = 0;

    sigset_t saved;
    if (lockMgr(p, &saved) == 0) {
        while (p->freeCount < THRD_MAX_FREE) {
            ThreadDesc_t *d = newDesc();
            if (d == nullptr)
                break;
            releaseDesc(p, d);
        }
        unlockMgr(p, &saved);
    }

    pkTSD_setParentLookup(parentThreadOf);
    return mgr;
}

void delete_ThreadMgrObject(Thread_o *mgr) {
    if (mgr == nullptr)
        return;
    pkTSDparentLookup_t installed = pkTSD_setParentLookup(nullptr);
    if (installed != parentThreadOf)
        pkTSD_setParentLookup(installed);
    freeManager(reinterpret_cast<ThreadMgrRecord *>(mgr));
}

void thrd_CleanUpDesc(void *descriptor) {
    cleanUpDesc(thrdAnchorManager(), static_cast<ThreadDesc_t *>(descriptor));
}

void thrdKillAllThreadsByName(const char *name) {
    if (name == nullptr)
        return;
    // With the manager's lock a descriptor cannot be freed under our eyes.
    ThreadMgrPrivate *p = priv(thrdAnchorManager());
    for (unsigned slot = 0; slot < TSD_MAX_THREADS; slot++) {
        sigset_t saved;
        bool locked = p != nullptr && lockMgr(p, &saved) == 0;
        ThreadDesc_t *d = static_cast<ThreadDesc_t *>(pkTSD_getGivenIndex(0, slot));
        if (d != nullptr && (p == nullptr || inTable(p, d)) && strcmp(d->name, name) == 0) {
            pthread_t tid = threadOf(d);
            if (tid != NULLTHREADID)
                psThreadKill(tid, d->handle);
        }
        if (locked)
            unlockMgr(p, &saved);
    }
}

Thread_o *thrdAnchorManager() {
    return GAnchorP ? static_cast<Thread_o *>(GAnchorP->get(0)) : nullptr;
}

// A program without an anchor of its own gets the process anchor here.
void thrdSetAnchorManager(Thread_o *mgr) {
    static ZolAnchor processAnchor;
    if (GAnchorP == nullptr) {
        if (mgr == nullptr)
            return;
        GAnchorP = &processAnchor;
    }
    GAnchorP->slot[0] = mgr;
}

// ---------------------------------------------------------------------------
// The thread table

namespace {

// The lowest free entry, extending the table when there is none; -1 when it
// cannot grow.  With the table's lock held.
int lowestFree(Objmgr_o *t) {
    for (uint32_t i = 0; i < t->capacity; i++)
        if (t->entries[i] == nullptr)
            return static_cast<int>(i);
    return mgrExtend_table(t);
}

// Releases the table's lock after a store; a table whose lock cannot be
// released is deleted.
int releaseAfterStore(Objmgr_o *t) {
    int rc = pkReleaseMutex(t->lock);
    if (rc != 0)
        mgrDelete_table(t);
    return rc;
}

} // namespace

int mgrInit_table(Objmgr_o *table) {
    if (table == nullptr)
        return -1;
    table->capacity = 0;
    table->entries = nullptr;
    table->lock = pkCreateMutex();
    return table->lock ? 0 : -1;
}

void mgrDelete_table(Objmgr_o *table) {
    if (table == nullptr)
        return;
    if (table->entries != nullptr)
        VUD_FREE(table->entries);
    table->entries = nullptr;
    table->capacity = 0;
    pkDestroyMutex(table->lock);
    table->lock = nullptr;
}

int mgrExtend_table(Objmgr_o *table) {
    uint32_t old = table->capacity;
    uint32_t grown = old + THRD_TABLE_STEP;
    void **entries = static_cast<void **>(VUD_CALLOC(static_cast<int>(grown), sizeof(void *)));
    if (entries == nullptr)
        return -1;
    if (table->entries != nullptr) {
        memcpy(entries, table->entries, old * sizeof(void *));
        VUD_FREE(table->entries);
    }
    table->entries = entries;
    table->capacity = grown;
    return static_cast<int>(old);
}

int mgrGetnext_table(Objmgr_o *table) {
    if (pkAcquireMutex(table->lock) != 0)
        return -1;
    int index = lowestFree(table);
    if (index >= 0)
        table->entries[index] = THRD_RESERVED_ENTRY;
    if (releaseAfterStore(table) != 0)
        return -1;
    return index;
}

void mgrClearIndex(Objmgr_o *table, int index) {
    tableStore(table, index, nullptr);
}

int mgrPutEntry(Objmgr_o *table, void *p, unsigned limit) {
    int rc = pkAcquireMutex(table->lock);
    if (rc != 0)
        return rc;
    int index = lowestFree(table);
    int result = 0;
    if (index < 0)
        result = 102;
    else if (static_cast<unsigned>(index) <= limit)
        table->entries[index] = p;
    else
        result = 931;
    rc = releaseAfterStore(table);
    return result != 0 ? result : rc;
}

int mgrPutEntryatTop(Objmgr_o *table, void *p) {
    int rc = pkAcquireMutex(table->lock);
    if (rc != 0)
        return rc;
    int result = 0;
    if (table->capacity == 0 && mgrExtend_table(table) < 0) {
        result = 102;
    } else if (table->entries[0] != nullptr) {
        int free = lowestFree(table);
        if (free < 0)
            result = 102;
        else
            memmove(&table->entries[1], &table->entries[0],
                    static_cast<size_t>(free) * sizeof(void *));
    }
    if (result == 0)
        table->entries[0] = p;
    rc = releaseAfterStore(table);
    return result != 0 ? result : rc;
}

int mgrGetTopEntry(Objmgr_o *table, void **out) {
    int rc = pkAcquireMutex(table->lock);
    if (rc != 0)
        return rc;
    void *top = nullptr;
    if (table->capacity > 0) {
        top = table->entries[0];
        memmove(&table->entries[0], &table->entries[1], (table->capacity - 1) * sizeof(void *));
        table->entries[table->capacity - 1] = nullptr;
    }
    if (out != nullptr)
        *out = top;
    return pkReleaseMutex(table->lock);
}
