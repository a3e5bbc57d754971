/*
 * Holds the mutexes of the password layer and wraps their set-up, locking and removal, so other
 * code never touches them directly.
 */
#include "session/password_globals.h"

#include <pthread.h>

#include "platform/threads.h"

namespace {
pthread_mutex_t pswdFMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t pswdOpMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t cryptBufMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

int pswdFMutexInit() {
    return psMutexInit(&pswdFMutex, nullptr, "pswdFMutex");
}
int pswdFMutexDestroy() {
    return psMutexDestroy(&pswdFMutex);
}

// Both mutexes are set up even when the first fails, and the first non-zero code wins: 7 and 5
// give 7, 0 and 5 give 5.
int pswdOpMutexInit() {
    int rc = psMutexInit(&pswdOpMutex, nullptr, "pswdOpMutex");
    int rc2 = psMutexInit(&cryptBufMutex, nullptr, "cryptBufMutex");
    return rc ? rc : rc2;
}
int pswdOpMutexDestroy() {
    int rc = psMutexDestroy(&pswdOpMutex);
    int rc2 = psMutexDestroy(&cryptBufMutex);
    return rc ? rc : rc2;
}

int pswdFMutexLock() {
    return psMutexLock(&pswdFMutex, 1);
}
int pswdFMutexUnlock() {
    return psMutexUnlock(&pswdFMutex);
}
