// Setters of the file spec's fields that the verb layer reads.
#include <cstring>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"

namespace {

// A pool copy of text (null taken as empty) stored in *field; 102 when the
// pool has no memory, and *field keeps its value.
int keepCopy(fileSpec_t *spec, char **field, const char *text) {
    char *copy = mpStrDup(spec->poolHandle, text ? text : "");
    if (copy == nullptr)
        return 102;
    *field = copy;
    return 0;
}

void forgetFullNames(fileSpec_t *spec) {
    spec->fullName = nullptr;
    spec->actualFullName = nullptr;
}

} // namespace

int fmSetfsID(fileSpec_t *spec, uint32_t fsID) {
    spec->fsID = fsID;
    return 0;
}

int fmSetPathName(fileSpec_t *spec, const char *hlName) {
    int rc = keepCopy(spec, &spec->hlName, hlName);
    if (rc == 0)
        forgetFullNames(spec);
    return rc;
}

int fmSetFileName(fileSpec_t *spec, const char *llName) {
    int rc = keepCopy(spec, &spec->llName, llName);
    if (rc == 0)
        forgetFullNames(spec);
    return rc;
}

int fmSetFsCsType(fileSpec_t *spec, uint8_t csType) {
    spec->fsCsType = csType;
    return 0;
}

int fmSetBIsMacHfsFS(fileSpec_t *spec, int flag) {
    spec->isMacHfsFS = flag;
    return 0;
}

int fmSetMacHfsFsName(fileSpec_t *spec, const char *name) {
    return keepCopy(spec, &spec->macHfsFsName, name);
}

int fmSetVirtualFSName(fileSpec_t *spec, const char *name) {
    return keepCopy(spec, &spec->virtualFSName, name);
}

int fmSetFsServerCorr(fileSpec_t *spec, const char *name) {
    return keepCopy(spec, &spec->fsServerCorr, name);
}

int fmSetSpecUseVolAlias(fileSpec_t *spec, int flag) {
    spec->volAliasFlag = flag;
    forgetFullNames(spec);
    return 0;
}

int fmSetActualVolName(fileSpec_t *spec, const char *name) {
    int rc = keepCopy(spec, &spec->actualVolName, name);
    if (rc == 0)
        forgetFullNames(spec);
    return rc;
}

int fmSetFsIsUncName(fileSpec_t *spec, int flag) {
    spec->isUncName = flag;
    return 0;
}

void fmWipeClientEncrKey(fileSpec_t *spec) {
    // An empty text may be the pool's shared empty string: never written.
    if (spec->clientEncrKey != nullptr && spec->clientEncrKey[0] != '\0')
        memset(spec->clientEncrKey, 0, strlen(spec->clientEncrKey));
}

int fmSetClientEncrKey(fileSpec_t *spec, const char *key) {
    char *old = spec->clientEncrKey;
    int rc = keepCopy(spec, &spec->clientEncrKey, key);
    if (rc != 0)
        return rc;
    if (old != nullptr && old != spec->clientEncrKey && old[0] != '\0')
        memset(old, 0, strlen(old));
    return 0;
}
