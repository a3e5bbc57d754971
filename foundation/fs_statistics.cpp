#include "foundation/fs_statistics.h"

#include <pthread.h>

#include "platform/threads.h"

// The statistics mutex is always taken before the statistics lock file.
static pthread_mutex_t statsMutex = PTHREAD_MUTEX_INITIALIZER;

int statsGlobalInit() {
    return psMutexInit(&statsMutex, nullptr, "statsMutex");
}
int statsGlobalDestroy() {
    return psMutexDestroy(&statsMutex);
}
