// The thread manager Thread_o: a record of function slots over a private part.
//
// It starts named threads, keeps one descriptor per thread in a growable
// thread table, gives every thread its entries in the thread-specific-data
// table of platform/threads.h through 14 keys of its own (key index 0 holds
// the thread's descriptor) and can ask every other thread to end.  At most 60
// threads live at once, the creating (main) thread included.
//
// Anyone finds the manager through slot 0 of the process anchor
// (thrdAnchorManager below): the descriptor clean-up, the creator walk of the
// thread-specific data and the trap handler read it from there, so a program
// stores its manager there before it starts threads.
//
// Locks: the manager's lock guards the counters, the free list, the table's
// entries and every descriptor's parent, clean-up and result fields; the
// thread table has its own lock, always taken inside the manager's.  While a
// thread holds the manager's lock, or changes its thread-specific data
// through the manager, the per-thread kill (SIGUSR1) is held back, so a
// killed thread never leaves the lock taken.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "platform/threads.h"

struct Thread_o;

typedef void (*thrdCleanUp_t)(void *);
typedef int (*thrdStart_t)(void *);

struct Thread_o {
    int (*thrd_BeginNamedThread)(Thread_o *mgr, int (*start)(void *), void *arg,
                                 pthread_attr_t *attr, const char *name, unsigned stackSize);
    int (*thrd_AnyChildren)(Thread_o *mgr);
    int (*thrd_FinishThread)(Thread_o *mgr, int result);
    int (*thrd_setTSD)(Thread_o *mgr, void *data, int keyIndex);
    void *(*thrd_returnTSD)(Thread_o *mgr, int keyIndex);
    void *(*thrd_TSDgivenIndex)(Thread_o *mgr, int keyIndex, int slot);
    int (*thrd_matchString)(Thread_o *mgr, int keyIndex, const char *text);
    void (*thrd_removeTSDdata)(Thread_o *mgr, int keyIndex);
    const char *(*thrd_returnThreadName)(Thread_o *mgr);
    int (*thrd_getTable_id)(Thread_o *mgr);
    int (*thrd_returnResult)(Thread_o *mgr);
    void (*thrd_setResult)(Thread_o *mgr, int result);
    int (*thrd_WaitforShutdown)(Thread_o *mgr);
    int (*thrdExitAllThreads)(Thread_o *mgr);
    void (*thrdRegisterCleanUp)(Thread_o *mgr, void (*function)(void *), void *arg);
    void *signalSet; // the block of psSetupSignals, owned by the manager
    void *privateP;  // the manager's ThreadMgrPrivate
};

// Limits.
constexpr int THRD_MAX_THREADS = 60;     // live threads, the main thread included
constexpr int THRD_NUM_KEYS = 14;        // thread-specific keys of the manager
constexpr int THRD_NAME_LEN = 32;        // characters kept of a thread's name
constexpr int THRD_MAX_FREE = 16;        // spare descriptors kept on the free list
constexpr unsigned THRD_TABLE_STEP = 20; // growth of the thread table

// Manager key indexes with a fixed meaning.
constexpr int THRD_KEY_DESC = 0;    // the thread's descriptor
constexpr int THRD_KEY_OPTIONS = 1; // the thread's own option object
constexpr int THRD_KEY_MEMORY = 2;  // plain memory, freed at thread end

// The value that marks a reserved table entry.
#define THRD_RESERVED_ENTRY (reinterpret_cast<void *>(-1))

// Growable table of pointers; a null entry is free, THRD_RESERVED_ENTRY is
// reserved.
struct Objmgr_o {
    MutexDesc *lock;
    uint32_t capacity;
    void **entries;
};

int mgrInit_table(Objmgr_o *table);
void mgrDelete_table(Objmgr_o *table);
// Call with the table's lock held.  Returns the old capacity (the index of
// the first new entry), -1 when memory is short.
int mgrExtend_table(Objmgr_o *table);
int mgrGetnext_table(Objmgr_o *table);
void mgrClearIndex(Objmgr_o *table, int index);
// Stores p in the lowest free entry when that index is at most limit
// (compared unsigned, so -1 means no limit); 931 beyond the limit.
int mgrPutEntry(Objmgr_o *table, void *p, unsigned limit);
int mgrPutEntryatTop(Objmgr_o *table, void *p);
int mgrGetTopEntry(Objmgr_o *table, void **out);

// One descriptor per thread.
struct ThreadDesc_t {
    int32_t index;  // index in the thread table
    int32_t parent; // table index of the creator; -1 none; 0 for the main thread
    pthread_t thread;
    uint32_t handle;  // 0 on this platform
    int32_t result;   // exit result of a joinable thread
    uint32_t waiting; // signal the condition at finish
    int32_t detached; // 1 unless created joinable
    uint32_t finished;
    pthread_cond_t condition;
    ThreadDesc_t *next; // free list
    thrdCleanUp_t cleanUp;
    void *cleanUpArg;
    char name[THRD_NAME_LEN + 1];
    // 1 while the thread counts among the live threads.  Cleared when it
    // finishes, or by its descriptor clean-up when it ended another way
    // (killed, or exited without finishing), so every ending gives its place
    // back exactly once.
    int32_t counted;
};

// The private part of the manager.
struct ThreadMgrPrivate {
    unsigned keys[THRD_NUM_KEYS]; // table key of each manager key index
    MutexDesc *lock;
    int32_t liveThreads;
    int32_t finishedJoinable;
    ThreadDesc_t *freeList;
    int32_t freeCount;
    Objmgr_o table;
    int32_t mainIndex; // table index of the creator's descriptor
};

// cleanUps: 14 clean-up functions, one per manager key index; entries 0 to 2
// are overwritten with thrd_CleanUpDesc, optmgrCleanUpOpt and
// pkTSD_deleteTSD.  Sets up the signals (psSetupSignals).  Null on failure.
Thread_o *new_ThreadMgrObject(thrdCleanUp_t *cleanUps);
void delete_ThreadMgrObject(Thread_o *mgr);

// The clean-up of key index 0, run in the ending thread.
void thrd_CleanUpDesc(void *descriptor);

// Sends the per-thread kill to every thread whose descriptor has exactly
// this name.
void thrdKillAllThreadsByName(const char *name);

// The manager of slot 0 of the process anchor; null when there is none.
Thread_o *thrdAnchorManager();
// Stores the manager in slot 0 of the process anchor (null empties it).
void thrdSetAnchorManager(Thread_o *mgr);
