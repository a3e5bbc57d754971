// Volume specifications.
#include "fileio/vol_spec.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/memory_pools.h"
#include "messages/messages.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Copies text into the volume's own pool and stores the pointer; null text is stored as an empty
// string. The field changes only after the copy succeeds, so on 102 it keeps its earlier value. A
// replaced string is not released here. A null vol counts as success and returns before field is
// touched.
int keep(volSpec_t *vol, char **field, const char *text) {
    if (vol == nullptr)
        return 0;
    char *copy = mpStrDup(vol->memPool, text != nullptr ? text : "");
    if (copy == nullptr)
        return 102;
    *field = copy;
    return 0;
}

} // namespace

// The structure lives in the pool it records, so destroying that pool is the whole cleanup, on the
// error paths here as well as in fmDeleteVolSpec. Returns null if the pool, the structure or the
// copy of fs cannot be had.
volSpec_t *fmNewVolSpec(const char *fs) {
    int pool = VUDP_CREATE(1);
    if (pool <= 0) {
        nlfprintf(stderr, 1075, trSrcFile, __LINE__);
        return nullptr;
    }
    auto *vol = static_cast<volSpec_t *>(mpAlloc(pool, sizeof(volSpec_t)));
    if (vol == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(vol, 0, sizeof(*vol));
    // Must be set before fmSetVolFileSpace below, which allocates its copy from this pool.
    vol->memPool = pool;
    vol->dirDelimiter = '/';
    strcpy(vol->volDelimiter, "/");
    strcpy(vol->dirDelimiterStr, "/");
    // These fields share one constant string until a setter replaces the pointer, so nothing may
    // write through them.
    vol->volumeName = vol->ntwServer = vol->ntwAgent = vol->fs = const_cast<char *>(EmptyString);
    vol->tsaType = FS_TSA_LOCAL;
    vol->bMntPnt = 1;
    vol->bIsFSCaseSensitive = 1;
    if (fmSetVolFileSpace(vol, fs) != 0) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    return vol;
}

// Null is accepted. The structure goes with its pool, so vol and the strings copied for it are
// invalid afterwards.
void fmDeleteVolSpec(volSpec_t *vol) {
    if (vol != nullptr)
        VUDP_DESTROY(vol->memPool);
}

// A local volume keeps its delimiters, and fmNewVolSpec creates volumes as local, so
// fmSetVolTsaType has to come first for this call to have an effect. Type 1 gives ':' and "::",
// type 8 gives '.' for both, and other values give '/' and ":".
int fmSetVolDelimiters(volSpec_t *vol, int namingType) {
    if (vol->tsaType == FS_TSA_LOCAL)
        return 0;
    const char *volDelimiter = ":";
    vol->dirDelimiter = '/';
    // Cleared first so that a switch from type 8 to another type does not leave the flag set.
    vol->bNdsNaming = 0;
    if (namingType == 1) {
        vol->dirDelimiter = ':';
        volDelimiter = "::";
    } else if (namingType == 8) {
        vol->dirDelimiter = '.';
        volDelimiter = ".";
        vol->bNdsNaming = 1;
    }
    strcpy(vol->volDelimiter, volDelimiter);
    vol->dirDelimiterStr[0] = vol->dirDelimiter;
    vol->dirDelimiterStr[1] = '\0';
    return 0;
}

// Unlike fmSetVolDelimiters, this applies to local volumes too. The character and its string form
// are updated together so that they stay in step.
int fmSetVolDirDelimiter(volSpec_t *vol, char delimiter) {
    vol->dirDelimiter = delimiter;
    vol->dirDelimiterStr[0] = delimiter;
    vol->dirDelimiterStr[1] = '\0';
    return 0;
}

int fmSetVolVolDelimiter(volSpec_t *vol, const char *text) {
    // Zeroing the array and copying at most one byte less than its size keeps it terminated.
    // Longer text is cut and still returns 0; null leaves the delimiter empty.
    memset(vol->volDelimiter, 0, sizeof vol->volDelimiter);
    if (text != nullptr)
        strncpy(vol->volDelimiter, text, sizeof vol->volDelimiter - 1);
    return 0;
}

// The generated setters store the value as given and return 0. They dereference vol directly, so
// it must not be null, whereas the string setters below accept null.
#define VOL_SETTER(name, field, type)                                                              \
    int name(volSpec_t *vol, type value) {                                                         \
        vol->field = value;                                                                        \
        return 0;                                                                                  \
    }
VOL_SETTER(fmSetVolBIsMacHfsFS, bIsMacHfsFS, int)
VOL_SETTER(fmSetVolBIsFSCaseSensitive, bIsFSCaseSensitive, int)
VOL_SETTER(fmSetVolConnection, connection, void *)
VOL_SETTER(fmSetVolTsaType, tsaType, uint16_t)
VOL_SETTER(fmSetVolNameSpace, nameSpace, uint32_t)
VOL_SETTER(fmSetVolFsIsUncName, bFsIsUncName, int)
VOL_SETTER(fmSetVolFsIsLocal, bFsIsLocal, int)
VOL_SETTER(fmSetVolFsIsVMP, bFsIsVMP, int)
VOL_SETTER(fmSetVolMntPntFlag, bMntPnt, int)
VOL_SETTER(fmSetVolAfsDfsFS, afsDfsFS, uint32_t)
#undef VOL_SETTER

int fmSetVolDriveLetter(volSpec_t *vol, uint8_t letter) {
    vol->driveLetter = (uint8_t)toupper(letter);
    return 0;
}

int fmSetVolFileSpace(volSpec_t *vol, const char *fs) {
    // The conditional avoids forming a field address from a null vol; keep then returns 0 without
    // using it.
    return keep(vol, vol ? &vol->fs : nullptr, fs);
}
int fmSetVolumeName(volSpec_t *vol, const char *name) {
    return keep(vol, vol ? &vol->volumeName : nullptr, name);
}
int fmSetVolNTWServer(volSpec_t *vol, const char *server) {
    return keep(vol, vol ? &vol->ntwServer : nullptr, server);
}
int fmSetVolNTWAgent(volSpec_t *vol, const char *agent) {
    return keep(vol, vol ? &vol->ntwAgent : nullptr, agent);
}
int fmSetVolMacHfsFsName(volSpec_t *vol, const char *name) {
    if (vol == nullptr)
        return 0;
    // Null and empty both end up as a null pointer here, while the other string setters store an
    // empty string, so readers of this field must expect null.
    if (name == nullptr || name[0] == '\0') {
        vol->macHfsFsName = nullptr;
        return 0;
    }
    return keep(vol, &vol->macHfsFsName, name);
}
