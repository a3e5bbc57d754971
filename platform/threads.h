// Thread kit: threading mode, system mutexes, mutex descriptors, condition
// bundles and thread-specific data.
#pragma once

#include <pthread.h>
#include <cstdint>

struct MutexDesc {
    pthread_mutex_t mutex;
    uint32_t owner; // thread that holds it through the pk functions, 0 = none
    int32_t depth;  // nesting count of the nested functions
};

int psSetThreadMode(int mode);
pthread_t psThreadSelf();

int psMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr, const char *name);
int psMutexLock(pthread_mutex_t *mutex, unsigned short wait);
int psMutexTryLock(pthread_mutex_t *mutex);
int psMutexUnlock(pthread_mutex_t *mutex);
int psMutexDestroy(pthread_mutex_t *mutex);
void pkDestroyAllMutex();

MutexDesc *pkCreateMutex();
int pkDestroyMutex(MutexDesc *m);
int pkAcquireMutex(MutexDesc *m);
int pkReleaseMutex(MutexDesc *m);
int pkTryMutex(MutexDesc *m);
int pkAcquireMutexNested(MutexDesc *m);
int pkReleaseMutexNested(MutexDesc *m);
