/*
 * Keeps one init and one terminate function per communication method and runs them under a single
 * process-wide mutex. Loading a method goes through commInitMethodOnce, which fills the table and
 * runs init on the first install; commGlobalTerminate later walks the table and calls the
 * terminate functions.
 */
#include "session/comm_global.h"

#include <pthread.h>

#include "platform/threads.h"

namespace {

constexpr int kMethods = 7; // method numbers 0 to 6

commGlobalFunc_t globalFuncs[kMethods][2];
int firstInitResult[kMethods]; // result of each method's first init
pthread_mutex_t commMutex = PTHREAD_MUTEX_INITIALIZER;

bool validEntry(int method, commGlobalFuncType_t kind) {
    return method >= 0 && method < kMethods &&
           (kind == commGlobalInit || kind == commGlobalTerminateFunc);
}

} // namespace

void commInitGlobalFuncTable() {
    for (int m = 1; m < kMethods; ++m) {
        globalFuncs[m][0] = globalFuncs[m][1] = nullptr;
        firstInitResult[m] = 0;
    }
}

int commInstallGlobalFunc(int method, commGlobalFuncType_t kind, commGlobalFunc_t func) {
    // The first function installed stays: a second install for the same method and kind changes
    // nothing and gives 0. Installing null gives 1 but leaves the slot empty for a later install.
    if (!validEntry(method, kind) || globalFuncs[method][kind] != nullptr)
        return 0;
    globalFuncs[method][kind] = func;
    return 1;
}

int commCallGlobalFunc(int method, commGlobalFuncType_t kind) {
    // An empty slot gives 0, the same value as a function that ran and returned 0.
    if (!validEntry(method, kind) || globalFuncs[method][kind] == nullptr)
        return 0;
    return globalFuncs[method][kind](method);
}

static int callLocked(int method, commGlobalFuncType_t kind) {
    psMutexLock(&commMutex, 1);
    int rc = commCallGlobalFunc(method, kind);
    psMutexUnlock(&commMutex);
    return rc;
}

int commInit(int method) {
    return callLocked(method, commGlobalInit);
}
int commTerminate(int method) {
    return callLocked(method, commGlobalTerminateFunc);
}

int commGlobalTerminate() {
    int rc = 0;
    for (int m = 1; m < kMethods; ++m)
        rc = commTerminate(m);
    return rc;
}

int commMutexInit() {
    return psMutexInit(&commMutex, nullptr, "commMutex");
}
int commMutexDestroy() {
    return psMutexDestroy(&commMutex);
}

int commInitMethodOnce(int method, commGlobalFunc_t init, commGlobalFunc_t term) {
    if (method < 0 || method >= kMethods)
        return 0;
    psMutexLock(&commMutex, 1);
    commInstallGlobalFunc(method, commGlobalTerminateFunc, term);
    int rc;
    // If the first init returned -72, a second call finds the slot taken, skips init and returns
    // the stored -72. With a null init the stored value is returned as well.
    if (init != nullptr && commInstallGlobalFunc(method, commGlobalInit, init)) {
        // Called directly and not through commInit, which would lock the mutex already held here.
        rc = commCallGlobalFunc(method, commGlobalInit);
        firstInitResult[method] = rc;
    } else {
        rc = firstInitResult[method];
    }
    psMutexUnlock(&commMutex);
    return rc;
}

int commMutexLock() {
    return psMutexLock(&commMutex, 1);
}
int commMutexUnlock() {
    return psMutexUnlock(&commMutex);
}
