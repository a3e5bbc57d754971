// crypt from the system library.  It is loaded at run time so that programs
// that never build a key or check a local password do not need it.
#include "session/traditional_crypt.h"

#include <cstring>
#include <dlfcn.h>
#include <pthread.h>

#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

using cryptFn_t = char *(*)(const char *, const char *);

pthread_mutex_t cryptMutex = PTHREAD_MUTEX_INITIALIZER;

cryptFn_t cryptFunction() {
    static cryptFn_t fn = [] {
        void *lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            lib = dlopen("libcrypt.so", RTLD_NOW | RTLD_LOCAL);
        cryptFn_t f = lib ? reinterpret_cast<cryptFn_t>(dlsym(lib, "crypt")) : nullptr;
        if (f == nullptr)
            TRACE(TR_PASSWORD, "psCrypt: no crypt function available.\n");
        return f;
    }();
    return fn;
}

} // namespace

bool psCrypt(const char *key, const char *salt, char *out, size_t size) {
    if (out == nullptr || size == 0)
        return false;
    out[0] = '\0';
    psMutexLock(&cryptMutex, 1);
    cryptFn_t fn = cryptFunction();
    const char *result = fn ? fn(key ? key : "", salt ? salt : "") : nullptr;
    // A failing crypt answers null or a text that begins with "*".
    bool ok = result != nullptr && result[0] != '*' && strlen(result) < size;
    if (ok)
        strcpy(out, result);
    psMutexUnlock(&cryptMutex);
    return ok;
}
