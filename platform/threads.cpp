// Placeholder bodies of the thread kit; the thread kit replaces them.
#include "platform/threads.h"

#include <cstdlib>

static int bIsSingleThread = 1;

int psSetThreadMode(int mode) {
    bIsSingleThread = mode == 0 ? 1 : 0;
    return 0;
}
pthread_t psThreadSelf() {
    return pthread_self();
}

int psMutexInit(pthread_mutex_t *mutex, pthread_mutexattr_t *attr, const char *) {
    if (bIsSingleThread)
        return 0;
    pthread_mutexattr_t a;
    if (attr)
        return pthread_mutex_init(mutex, attr);
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(mutex, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}
int psMutexLock(pthread_mutex_t *mutex, unsigned short) {
    return bIsSingleThread ? 0 : pthread_mutex_lock(mutex);
}
int psMutexTryLock(pthread_mutex_t *mutex) {
    return bIsSingleThread ? 0 : (pthread_mutex_trylock(mutex) == 0 ? 0 : 932);
}
int psMutexUnlock(pthread_mutex_t *mutex) {
    return bIsSingleThread ? 0 : pthread_mutex_unlock(mutex);
}
int psMutexDestroy(pthread_mutex_t *mutex) {
    return bIsSingleThread ? 0 : pthread_mutex_destroy(mutex);
}
void pkDestroyAllMutex() {}

MutexDesc *pkCreateMutex() {
    MutexDesc *m = static_cast<MutexDesc *>(calloc(1, sizeof(MutexDesc)));
    if (m && psMutexInit(&m->mutex, nullptr, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}
int pkDestroyMutex(MutexDesc *m) {
    if (!m)
        return 0;
    int rc = psMutexDestroy(&m->mutex);
    free(m);
    return rc;
}
int pkAcquireMutex(MutexDesc *m) {
    return m ? psMutexLock(&m->mutex, 1) : -1;
}
int pkReleaseMutex(MutexDesc *m) {
    return m ? psMutexUnlock(&m->mutex) : -1;
}
int pkTryMutex(MutexDesc *m) {
    return m ? psMutexTryLock(&m->mutex) : -1;
}
int pkAcquireMutexNested(MutexDesc *m) {
    return pkAcquireMutex(m);
}
int pkReleaseMutexNested(MutexDesc *m) {
    return pkReleaseMutex(m);
}
