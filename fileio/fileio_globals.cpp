/*
 * Keeps two process-wide mutexes private and reaches them through thin wrappers over the
 * platform's thread calls; the file mutex can be locked from here, the remote-files one only set
 * up and destroyed.
 */
#include "fileio/fileio_globals.h"

#include <pthread.h>

#include "platform/threads.h"

namespace {
pthread_mutex_t fioMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t remoteFilesMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

int fioMutexInit() {
    return psMutexInit(&fioMutex, nullptr, "fioMutex");
}
int fioMutexDestroy() {
    return psMutexDestroy(&fioMutex);
}
int remoteFilesMutexInit() {
    return psMutexInit(&remoteFilesMutex, nullptr, "remoteFilesMutex");
}
int remoteFilesMutexDestroy() {
    return psMutexDestroy(&remoteFilesMutex);
}
int fioMutexLock() {
    return psMutexLock(&fioMutex, 1);
}
int fioMutexUnlock() {
    return psMutexUnlock(&fioMutex);
}
