// Thread kit: threading mode, threads, system mutexes and conditions, the
// owner-recording mutex descriptor, condition bundles and the table of
// thread-specific data.
//
// A process starts single-threaded; in that mode, and once a shut-down signal
// has been taken, every mutex call returns 0 at once without touching the
// mutex.  The management agent switches to multi-threaded mode at start-up,
// before it sets up any mutex.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <cstdint>

// No thread: marks a free slot of the thread-specific-data table and an
// unowned mutex descriptor.  No real thread id is 0 on this platform.
constexpr pthread_t NULLTHREADID = 0;

// Size of the thread-specific-data table.
constexpr unsigned TSD_MAX_KEYS = 20;
constexpr unsigned TSD_MAX_THREADS = 60;

// A system mutex that records the thread holding it through the pk functions.
struct MutexDesc {
    pthread_mutex_t mutex;
    pthread_t owner; // thread that holds it through the pk functions, NULLTHREADID = none
    int32_t depth;   // nesting count of the nested functions
};

// A condition variable with its own mutex and a posted flag.  The bundle
// functions set the flag but never clear it: a waiter that wants the next
// post clears it itself while it holds the bundle's mutex.
struct conditionBundle {
    volatile int32_t posted;
    MutexDesc *mutex;
    pthread_cond_t condition;
};

// What psThreadCreate needs to start a thread.
struct ThreadCreate {
    pthread_t *thread;          // receives the new thread's id
    pthread_attr_t *attributes; // null: detached, stackSize applied
    void *(*start)(void *);
    int32_t *joinable; // set to 0 when the given attributes ask for a joinable thread
    uint32_t *handle;  // not used on this platform
    void *argument;
    uint32_t stackSize; // 0 keeps the system default

    ThreadCreate()
        : thread(nullptr), attributes(nullptr), start(nullptr), joinable(nullptr), handle(nullptr),
          argument(nullptr), stackSize(0) {}
};

// Threading mode and identity.
int psSetThreadMode(int mode);
int psIsMainThread();
pid_t psGetMainPID();
pthread_t psGetMainThreadId();
int getGlobalInSignal();
// Called by the shut-down wait once a shut-down signal has been taken; from
// then on every mutex call is a no-op.  The flag is never reset.
void psSetInSignalExit();
pthread_t psThreadSelf();
int psThreadEqual(pthread_t a, pthread_t b);
int psThreadYield();
int psThread_attr_getdetachstate(pthread_attr_t *attr, int *state);

// Threads.
int psThreadCreate(ThreadCreate *c);
// A joinable thread through psThreadCreate, for the caller to pthread_join:
// 0 or the creation's code.
int psJoinableThreadCreate(void *(*start)(void *), void *argument, pthread_t *tid);
// The same two, the new thread taking no signal (every one blocked in it
// from its start): signals stay with the threads that handle them.
int psThreadCreateNoSignals(ThreadCreate *c);
int psJoinableThreadCreateNoSignals(void *(*start)(void *), void *argument, pthread_t *tid);
int psAPIthreadCreate(ThreadCreate *c, const char *name);
int psSetThreadStackSize(pthread_attr_t *attr, unsigned size);
void psSetThreadAttribs(pthread_attr_t *attr);
[[noreturn]] void psThreadExit(void *result, unsigned handle);
int psThreadKill(pthread_t thread, unsigned handle);
void psThreadDelay(int ms);

// System mutexes.
int vudMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr);
int psMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr, const char *name);
int psMutexLock(pthread_mutex_t *mutex, unsigned short wait);
int psMutexTryLock(pthread_mutex_t *mutex);
int psMutexUnlock(pthread_mutex_t *mutex);
int psMutexDestroy(pthread_mutex_t *mutex);
void psDestroyAllMutex();
void pkDestroyAllMutex();

extern pthread_mutex_t bmMutex;
int psbmMutexInit();
int psbmMutexDestroy();

// System conditions.
int psCreateCondition(pthread_cond_t *cond);
int psSignalCondition(pthread_cond_t *cond);
int psWaitCondition(pthread_cond_t *cond, pthread_mutex_t *mutex);
int psTimedWaitCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, int ms, volatile int *flag);
int psDestroyCondition(pthread_cond_t *cond);

// Mutex descriptors.
MutexDesc *pkCreateMutex();
// Sets up a descriptor in memory of the caller's (zero-filled, and kept for
// as long as the mutex is used; it is never given to pkDestroyMutex): 0 or
// the initialisation's code.
int pkInitMutex(MutexDesc *m);
int pkDestroyMutex(MutexDesc *m);
int pkAcquireMutex(MutexDesc *m);
int pkReleaseMutex(MutexDesc *m);
int pkTryMutex(MutexDesc *m);
int pkAcquireMutexNested(MutexDesc *m);
int pkReleaseMutexNested(MutexDesc *m);
int pkTryMutexNested(MutexDesc *m);
int pkDoIhaveMutex(MutexDesc *m);

// Condition bundles.
int pkInitCb(conditionBundle *cb, int unused);
int pkDeleteCb(conditionBundle *cb);
int pkPostCb(conditionBundle *cb);
int pkWaitCb(conditionBundle *cb);
int pkTimedWaitCb(conditionBundle *cb, int ms);

// Thread-specific data: 20 keys by 60 thread slots.  A thread gets a slot
// the first time it stores data and keeps it until its clean-ups run.  Key 0
// holds the thread manager's descriptor of the thread.
int pkTSDinit();
int pkTSD_key_create(unsigned *key, void (*cleanup)(void *));
int pkTSD_registerCleanUp(unsigned key, void (*cleanup)(void *));
int pkTSD_setspecific(unsigned key, void *data);
void *pkTSD_getspecific(unsigned key);
void *pkTSD_getGivenIndex(unsigned key, unsigned slot);
void *pkTSD_getrelatedTSD(unsigned key);
void pkTSD_deleteTSD(void *p);
void pkTSD_callCleanUps();
void pkTSDfinalCleanUps();
int pkTSDscanTSD();
void pkTSD_setDonotSignal();
void pkTSD_setDonotSignalID(pthread_t thread);
int pkTSD_DonotSignal(pthread_t thread);
int pkTSD_inCleanUp(pthread_t thread);

// How pkTSD_getrelatedTSD finds a thread's creator: given the key-0 entry of
// a thread (the thread manager's descriptor), the creator's thread id, or
// NULLTHREADID when there is none.  The thread manager installs it; without
// one, data is not inherited.  Returns the function installed before.
typedef pthread_t (*pkTSDparentLookup_t)(void *descriptor);
pkTSDparentLookup_t pkTSD_setParentLookup(pkTSDparentLookup_t lookup);
