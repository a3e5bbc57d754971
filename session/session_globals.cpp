#include "session/session_globals.h"

#include <pthread.h>

#include "platform/threads.h"

namespace {
Sess_o *sessionTable[SESS_TABLE_SIZE];
pthread_mutex_t sessTableMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t diSessMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

int sessGlobalInit() {
    for (Sess_o *&s : sessionTable)
        s = nullptr;
    return psMutexInit(&sessTableMutex, nullptr, "sessTableMutex");
}
int sessGlobalDestroy() {
    return psMutexDestroy(&sessTableMutex);
}
int diSessGlobalInit() {
    return psMutexInit(&diSessMutex, nullptr, "diSessMutex");
}
int diSessGlobalDestroy() {
    return psMutexDestroy(&diSessMutex);
}
