// File specs: each lives in a memory pool of its own, so deleting
// one releases every string it holds.
#include "fileio/file_spec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/memory_pools.h"
#include "messages/messages.h"

namespace {

char *poolCopy(int pool, const char *text) {
    return mpStrDup(pool, text ? text : "");
}

} // namespace

fileSpec_t *fmNewFileSpec(const char *fileSpace, const char *path, const char *fileName) {
    int pool = VUDP_CREATE(1);
    if (pool <= 0) {
        nlfprintf(stderr, 1075);
        exit(12);
    }
    fileSpec_t *spec = static_cast<fileSpec_t *>(mpAlloc(pool, sizeof(fileSpec_t)));
    if (spec == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(spec, 0, sizeof(*spec));
    spec->poolHandle = pool;
    spec->fsTypeCode = 0xFFFF;
    spec->dirDelimiter = '/';
    spec->dirDelimiterStr[0] = '/';
    spec->dirDelimiterStr[1] = '\0';
    spec->fsName = poolCopy(pool, fileSpace);
    spec->hlName = poolCopy(pool, path);
    spec->llName = poolCopy(pool, fileName);
    if (spec->fsName == nullptr || spec->hlName == nullptr || spec->llName == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    return spec;
}

int fmDeleteFileSpec(fileSpec_t *spec) {
    if (spec != nullptr) {
        fmWipeClientEncrKey(spec);
        VUDP_DESTROY(spec->poolHandle);
    }
    return 0;
}

int fmSetFileSpace(fileSpec_t *spec, const char *name) {
    char *copy = poolCopy(spec->poolHandle, name);
    if (copy == nullptr)
        return 102;
    spec->fsName = copy;
    spec->fullName = nullptr;
    spec->actualFullName = nullptr;
    return 0;
}

int fmSetMntPntFlag(fileSpec_t *spec, int flag) {
    spec->mntPntFlag = flag;
    return 0;
}
