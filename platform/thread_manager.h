// The thread manager Thread_o: a record of function slots over a private part.
// It is found through slot 0 of the process anchor (vserver/anchor.h).
#pragma once

#include <pthread.h>

struct Thread_o;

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
    void *signalSet;
    void *privateP;
};
