#include "vserver/qz/qz_password.h"

#include <pthread.h>
#include <strings.h>

#include <cstring>

#include "platform/threads.h"

namespace {

constexpr size_t PASSWORD_MAX = 64;
char shared[PASSWORD_MAX + 1] = {};
pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void qzGetPassword(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    psMutexLock(&sharedMutex, 1);
    size_t n = strnlen(shared, PASSWORD_MAX);
    if (n >= size)
        n = size - 1;
    memcpy(out, shared, n);
    out[n] = '\0';
    psMutexUnlock(&sharedMutex);
}

void qzSetPassword(const char *password) {
    psMutexLock(&sharedMutex, 1);
    explicit_bzero(shared, sizeof shared);
    if (password != nullptr)
        memcpy(shared, password, strnlen(password, PASSWORD_MAX));
    psMutexUnlock(&sharedMutex);
}
