// Setters and getters of single fields of the file specification.
#include <cctype>
#include <cstring>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"

// Changes one field of a file specification at a time and keeps the cached composed names honest
// while doing so. Scalars are stored directly, while string setters funnel into a few private
// helpers that copy the text into a memory pool, point the field at the copy and then drop the
// valid flags of the composed names built from it. The names are not rebuilt here; a cleared flag
// only tells the composing code that its cached string is out of date. Return codes carry failure:
// 0 for success, 102 or 109 for a refused argument or an exhausted pool, depending on the setter.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Which composed names a change clears.
constexpr unsigned CLEAR_FULLNAME = 1, CLEAR_FULLPATH = 2, CLEAR_NTW = 4;
constexpr unsigned CLEAR_ALL = CLEAR_FULLNAME | CLEAR_FULLPATH | CLEAR_NTW;

// Only the flags drop. The composed strings and their pointers stay in the record, so a pointer
// fetched earlier still refers to pool memory but may show the old name.
void clearCaches(fileSpec_t *spec, unsigned which) {
    if (which & CLEAR_FULLNAME)
        spec->bFullNameValid = 0;
    if (which & CLEAR_FULLPATH)
        spec->bFullPathValid = 0;
    if (which & CLEAR_NTW)
        spec->bNtwFullNameValid = 0;
}

// A pool copy of text (null: empty) stored in *field; when the pool is
// exhausted the field keeps its value and 102 is returned.
int store(int pool, fileSpec_t *spec, char **field, const char *text, unsigned clear) {
    // The copy is made before the field changes, so text may be the field's present value or a
    // part of it. The former string is not given back, so repeated sets use up more of the pool
    // until it is destroyed.
    char *copy = mpStrDup(pool, text != nullptr ? text : "");
    if (copy == nullptr)
        return 102;
    *field = copy;
    // Reached only once the new value is in place: after a failure both the field and the flags
    // are as before, and a cached name still matches its parts.
    clearCaches(spec, clear);
    return 0;
}

// Uses the record's own pool, so the copy lives exactly as long as the record.
int store(fileSpec_t *spec, char **field, const char *text, unsigned clear) {
    return store(spec->memPool, spec, field, text, clear);
}

// The multibyte form of wide text through a conversion buffer of the
// 2303-byte limit; a text that does not convert or fit is refused (102).
int storeWideLimited(fileSpec_t *spec, char **field, const wchar_t *text, unsigned clear) {
    if (text == nullptr)
        return store(spec, field, "", clear);
    // The extra byte is for the terminator. The buffer is gone on return, which is why the result
    // still passes through store to get a pool copy.
    char buffer[STR_CONV_MAX + 1];
    buffer[0] = '\0';
    if (StrCpy(buffer, text) == nullptr)
        return 102;
    return store(spec, field, buffer, clear);
}

// The same for a narrow text: a value longer than the buffer is refused
// rather than cut, so no name is silently shortened.
int storeLimited(fileSpec_t *spec, char **field, const char *text, unsigned clear) {
    // With the limit of 2303, a text of 2303 bytes is taken and one of 2304 returns 102 with the
    // field and flags untouched. Null skips the length test and is stored as empty.
    if (text != nullptr && strlen(text) > STR_CONV_MAX)
        return 102;
    return store(spec, field, text, clear);
}

// The wide form through a heap buffer of four bytes per character plus four.
int storeWide(fileSpec_t *spec, char **field, const wchar_t *text, unsigned clear) {
    if (text == nullptr)
        return store(spec, field, "", clear);
    // The cast picks the overload with a narrow result. Converting on the heap puts no fixed limit
    // on the length here, unlike storeWideLimited.
    char *converted = StrDup((char *)nullptr, text);
    if (converted == nullptr)
        return 102;
    // The result is held back so that the heap buffer is freed whether or not the pool copy
    // succeeded.
    int rc = store(spec, field, converted, clear);
    vudFree(converted, __FILE_NAME__, __LINE__);
    return rc;
}

// Exactly length bytes of text, terminated.
int storeCounted(fileSpec_t *spec, char **field, const char *text, unsigned length,
                 unsigned clear) {
    // Going through store leaves an empty string in the field rather than null, so readers need no
    // null test after a set.
    if (text == nullptr || length == 0)
        return store(spec, field, "", clear);
    char *copy = static_cast<char *>(mpAlloc(spec->memPool, length + 1));
    if (copy == nullptr)
        return 102;
    // Copies by count because text may lack a terminator: "/home/user" with length 5 becomes
    // "/home" in 6 bytes.
    memcpy(copy, text, length);
    copy[length] = '\0';
    *field = copy;
    clearCaches(spec, clear);
    return 0;
}

// Removes one slash at most: "/SRV" gives "SRV" and "//SRV" gives "/SRV". The result points into
// the caller's text, and null passes through for store to turn into empty.
const char *skipSlash(const char *text) {
    return text != nullptr && text[0] == '/' ? text + 1 : text;
}

// The unsigned type matters: toupper accepts only EOF and values of an unsigned char, so a
// negative char must not reach it.
uint8_t upper(uint8_t letter) {
    return (uint8_t)toupper(letter);
}

} // namespace

// ---- Scalars -----------------------------------------------------------------------------

int fmSetfsID(fileSpec_t *spec, uint32_t fsID) {
    spec->fsID = fsID;
    return 0;
}
int fmSetTsaType(fileSpec_t *spec, uint16_t type) {
    // fmSetVolume reads this type to decide whether a trailing '/' is dropped, so set the type
    // before the volume. A later change does not revise a stored volume.
    spec->tsaType = type;
    return 0;
}
int fmSetConnection(fileSpec_t *spec, void *connection) {
    spec->connection = connection;
    return 0;
}
int fmSetNameSpace(fileSpec_t *spec, uint32_t nameSpace) {
    spec->nameSpace = nameSpace;
    return 0;
}
int fmSetLocalNameSpace(fileSpec_t *spec, uint32_t nameSpace) {
    // The local name space is the same field as the plain one, so the later of the two calls wins;
    // the server's is kept apart.
    return fmSetNameSpace(spec, nameSpace);
}
int fmSetServerNameSpace(fileSpec_t *spec, uint32_t nameSpace) {
    spec->serverNameSpace = nameSpace;
    return 0;
}
int fmSetRenameToNameSpace(fileSpec_t *spec, uint32_t nameSpace) {
    spec->renameToNameSpace = nameSpace;
    return 0;
}
int fmSetLongNameInfo(fileSpec_t *spec, dsLNInfo_t info) {
    spec->longNameInfo = info;
    return 0;
}
int fmSetnwremoteSrv(fileSpec_t *spec, int flag) {
    // Flag setters store the value as given, without reducing it to 0 or 1; callers pass one of
    // those two.
    spec->bNwRemoteSrv = flag;
    return 0;
}
int fmSetCorrEntry(fileSpec_t *spec, _CorrCInfo *entry) {
    // Only the pointer is kept, so the entry must outlive its use through this record. Nothing is
    // taken over from the entry, such as its id or case rule.
    spec->corrEntry = entry;
    return 0;
}
int fmSetMountEntry(fileSpec_t *spec, void *entry) {
    spec->mountEntry = entry;
    return 0;
}
int fmSetFsIsUncName(fileSpec_t *spec, int flag) {
    spec->bFsIsUncName = flag;
    return 0;
}
int fmSetFsIsLocal(fileSpec_t *spec, int flag) {
    spec->bFsIsLocal = flag;
    return 0;
}
int fmSetFsIsVMP(fileSpec_t *spec, int flag) {
    spec->bFsIsVMP = flag;
    return 0;
}
int fmSetFnIsRoot(fileSpec_t *spec, int flag) {
    spec->bFnIsRoot = flag;
    return 0;
}
int fmSetUseAltName(fileSpec_t *spec, int flag) {
    spec->bUseAltName = flag;
    return 0;
}
int fmSetDoRename(fileSpec_t *spec, int flag) {
    spec->bDoRename = flag;
    return 0;
}
int fmSetDoRenameAlways(fileSpec_t *spec, int flag) {
    spec->bDoRenameAlways = flag;
    return 0;
}
int fmSetMntPntFlag(fileSpec_t *spec, int flag) {
    spec->bMntPnt = flag;
    return 0;
}
int fmSetNetAppNfsFlag(fileSpec_t *spec, int flag) {
    spec->bNetAppNfs = flag;
    return 0;
}
int fmSetSnapDiffIncrFlag(fileSpec_t *spec, int flag) {
    spec->bSnapDiffIncr = flag;
    return 0;
}
int fmSetAfsDfsFS(fileSpec_t *spec, uint32_t kind) {
    spec->afsDfsFS = kind;
    return 0;
}
int fmSetBIsMacHfsFS(fileSpec_t *spec, int flag) {
    spec->bIsMacHfsFS = flag;
    return 0;
}
void fmSetSystemObjectType(fileSpec_t *spec, uint32_t type) {
    spec->systemObjectType = type;
}
void fmSetFsCsType(fileSpec_t *spec, uint8_t csType) {
    if (spec != nullptr)
        spec->fsCsType = csType;
}
void fmSetFsBasicType(fileSpec_t *spec, uint32_t type) {
    if (spec == nullptr) {
        TRACE(TR_FS, "fmSetFsBasicType: fileSpec is NULL!\n");
        return;
    }
    // Does not touch bFsTypeKnown; a caller that vouches for the type sets that flag itself.
    spec->fsBasicType = type;
}
int fmSetSnapHandle(fileSpec_t *spec, uint32_t handle) {
    if (spec == nullptr)
        return 102;
    spec->snapHandle = handle;
    return 0;
}
uint32_t fmGetSnapHandle(const fileSpec_t *spec) {
    // A result of 0 does not tell a null spec from a stored handle of 0.
    return spec != nullptr ? spec->snapHandle : 0;
}
// Hands out the record's own string, not a copy: the caller must not free it, and it ends with the
// pool.
char *fmGetVolNameAlias(const fileSpec_t *spec) {
    return spec != nullptr ? spec->volNameAlias : nullptr;
}
int fmSetDriveLetter(fileSpec_t *spec, uint8_t letter) {
    spec->driveLetter = upper(letter);
    return 0;
}
int fmSetActualDriveLetter(fileSpec_t *spec, uint8_t letter) {
    if (spec == nullptr)
        return 109;
    spec->actualDriveLetter = letter == 0 ? 0 : upper(letter);
    return 0;
}
// The character and its string form must change together, as either may be used in composing.
// Delimiters already inside hl and ll are not converted.
int fmSetDirDelimiter(fileSpec_t *spec, char delimiter) {
    spec->dirDelimiter = delimiter;
    spec->dirDelimiterStr[0] = delimiter;
    spec->dirDelimiterStr[1] = '\0';
    clearCaches(spec, CLEAR_ALL);
    return 0;
}
int fmSetSrvDelimiter(fileSpec_t *spec, char delimiter) {
    spec->srvDelimiter = delimiter;
    spec->srvDelimiterStr[0] = delimiter;
    spec->srvDelimiterStr[1] = '\0';
    clearCaches(spec, CLEAR_ALL);
    return 0;
}
int fmSetVolDelimiter(fileSpec_t *spec, const char *delimiter) {
    // Clearing all three bytes first supplies the terminator, since strncpy adds none when it
    // fills its two bytes: ":" stays ":", while "abc" becomes "ab". Null leaves an empty
    // delimiter.
    memset(spec->volDelimiter, 0, sizeof spec->volDelimiter);
    if (delimiter != nullptr)
        strncpy(spec->volDelimiter, delimiter, sizeof spec->volDelimiter - 1);
    clearCaches(spec, CLEAR_ALL);
    return 0;
}

// ---- Strings -----------------------------------------------------------------------------

int fmSetFileSpace(fileSpec_t *spec, const char *fs) {
    return storeLimited(spec, &spec->fs, fs, CLEAR_ALL);
}
int fmSetFileSpace(fileSpec_t *spec, const wchar_t *fs) {
    return storeWideLimited(spec, &spec->fs, fs, CLEAR_ALL);
}
int fmSetPathName(fileSpec_t *spec, const char *hl) {
    // The path has no length limit, unlike the file-space name. It is part of both fs + hl and fs
    // + hl + ll, so both caches go.
    return store(spec, &spec->hl, hl, CLEAR_ALL);
}
int fmSetPathName(fileSpec_t *spec, const wchar_t *hl) {
    return storeWide(spec, &spec->hl, hl, CLEAR_ALL);
}
int fmSetFileName(fileSpec_t *spec, const char *ll) {
    // The low-level name is no part of fs + hl, so stepping through the files of one directory
    // keeps the composed path.
    return store(spec, &spec->ll, ll, CLEAR_FULLNAME | CLEAR_NTW);
}
int fmSetFileName(fileSpec_t *spec, const wchar_t *ll) {
    return storeWide(spec, &spec->ll, ll, CLEAR_FULLNAME | CLEAR_NTW);
}
int fmzSetPathName(fileSpec_t *spec, const char *text, unsigned length) {
    return storeCounted(spec, &spec->hl, text, length, CLEAR_ALL);
}
int fmzSetFileName(fileSpec_t *spec, const char *text, unsigned length) {
    return storeCounted(spec, &spec->ll, text, length, CLEAR_ALL);
}

// Drops one trailing slash at most: with the local type "/data/" becomes "/data" and "/data//"
// becomes "/data/", while type 6 keeps "/data/" whole.
int fmSetVolume(fileSpec_t *spec, const char *volume) {
    int rc = store(spec, &spec->volume, volume, CLEAR_NTW);
    // After a failed store the length counts as 0, so the old volume, still in the field, is not
    // trimmed.
    size_t n = rc == 0 ? strlen(spec->volume) : 0;
    // The pool's empty string is shared and never written; a non-empty
    // value is our own copy.
    if (n > 0 && spec->volume[n - 1] == '/' && spec->tsaType != FS_TSA_NDS)
        spec->volume[n - 1] = '\0';
    return rc;
}
int fmSetActualVolume(fileSpec_t *spec, const char *volume) {
    if (spec == nullptr)
        return 109;
    // No flag is cleared, because the names with actual parts are composed anew on each request.
    // The slash is dropped below whatever the access type.
    int rc = store(spec, &spec->actualVolume, volume, 0);
    size_t n = rc == 0 ? strlen(spec->actualVolume) : 0;
    if (n > 0 && spec->actualVolume[n - 1] == '/')
        spec->actualVolume[n - 1] = '\0';
    return rc;
}
int fmSetNTWServer(fileSpec_t *spec, const char *server) {
    return store(spec, &spec->serverName, skipSlash(server), CLEAR_NTW);
}
int fmSetNTWAgent(fileSpec_t *spec, const char *agent) {
    return store(spec, &spec->targetService, skipSlash(agent), CLEAR_NTW);
}
int fmSetActualVolName(fileSpec_t *spec, const char *name) {
    if (spec == nullptr)
        return 102;
    // Storing the real name does not switch the record over: bUseVolAlias and fs stay as they are.
    return store(spec, &spec->actualVolName, name, 0);
}
int fmSetVolNameAlias(fileSpec_t *spec, const char *alias) {
    if (spec == nullptr)
        return 102;
    return store(spec, &spec->volNameAlias, alias, 0);
}
int fmSetAltPathName(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->altPathName, name, 0);
}
int fmSetAltFileName(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->altFileName, name, 0);
}
int fmSetNewPathName(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->newPathName, name, 0);
}
int fmSetNewFileName(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->newFileName, name, 0);
}
int fmSetAggrName(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->aggrName, name, 0);
}
int fmSetFsServerCorr(fileSpec_t *spec, const char *name) {
    return store(spec, &spec->fsServerCorr, name, 0);
}

// The pointer stays and its text then reads as empty, so a second call does nothing.
void fmWipeClientEncrKey(fileSpec_t *spec) {
    // An empty text may be the pool's shared empty string: never written.
    if (spec->clientEncrKey != nullptr && spec->clientEncrKey[0] != '\0')
        memset(spec->clientEncrKey, 0, strlen(spec->clientEncrKey));
}

// Does not use store, which would forget the old pointer and leave the old key readable in the
// pool. The copy comes before the wipe, so key may even be the present key text. The caller's own
// text is not wiped.
int fmSetClientEncrKey(fileSpec_t *spec, const char *key) {
    char *old = spec->clientEncrKey;
    char *copy = mpStrDup(spec->memPool, key != nullptr ? key : "");
    if (copy == nullptr)
        return 102; // the old key stays; it is wiped when the pool goes
    spec->clientEncrKey = copy;
    if (old != nullptr && old != copy && old[0] != '\0')
        memset(old, 0, strlen(old));
    return 0;
}

int fmSetMacHfsFsName(fileSpec_t *spec, const char *name) {
    // Without this test store would turn null into an empty string, and the field would look set
    // to code that checks for null.
    if (name == nullptr || name[0] == '\0') {
        spec->macHfsFsName = nullptr;
        return 0;
    }
    return store(spec, &spec->macHfsFsName, name, 0);
}
int fmSetVirtualFSName(fileSpec_t *spec, const char *name) {
    return storeLimited(spec, &spec->virtualFSName, name, 0);
}
int fmSetVirtualFSName(fileSpec_t *spec, const wchar_t *name) {
    return storeWideLimited(spec, &spec->virtualFSName, name, 0);
}
int fmSetVirtualHLName(fileSpec_t *spec, const char *name) {
    return storeLimited(spec, &spec->virtualHLName, name, 0);
}
int fmSetVirtualHLName(fileSpec_t *spec, const wchar_t *name) {
    return storeWideLimited(spec, &spec->virtualHLName, name, 0);
}
int fmSetNTDSPath(fileSpec_t *spec, const char *path) {
    return storeLimited(spec, &spec->ntdsPath, path, 0);
}
int fmSetNTDSPath(fileSpec_t *spec, const wchar_t *path) {
    return storeWideLimited(spec, &spec->ntdsPath, path, 0);
}

namespace {
// Differs from store in two ways: null text is refused instead of becoming empty, and the field is
// overwritten even when the copy fails. A caller that needs the name must therefore check the
// field for null after a result of 0.
int storeOptional(fileSpec_t *spec, char **field, const char *name) {
    if (spec == nullptr || name == nullptr)
        return 109;
    *field = mpStrDup(spec->memPool, name); // null when the pool is exhausted
    return 0;
}
} // namespace

int fmSetTempRawEfsFileName(fileSpec_t *spec, const char *name) {
    // The field's address is formed only for a real record; for null, storeOptional returns 109
    // before it uses the field pointer.
    return storeOptional(spec, spec ? &spec->tempRawEfsFileName : nullptr, name);
}
int fmSetDeltaFileName(fileSpec_t *spec, const char *name) {
    return storeOptional(spec, spec ? &spec->deltaFileName : nullptr, name);
}
int fmSetSystemObjectName(fileSpec_t *spec, const char *name) {
    return storeOptional(spec, spec ? &spec->systemObjectName : nullptr, name);
}

// ---- Pool forms -----------------------------------------------------------------------------

int fmMPSetFileSpace(int pool, fileSpec_t *spec, const char *fs) {
    // The string lives in the caller's pool, which must last as long as the record uses it. The
    // length limit of fmSetFileSpace does not apply here.
    return store(pool, spec, &spec->fs, fs, CLEAR_ALL);
}
int fmMPSetPathName(int pool, fileSpec_t *spec, const char *hl) {
    return store(pool, spec, &spec->hl, hl, CLEAR_ALL);
}
int fmMPSetFileName(int pool, fileSpec_t *spec, const char *ll) {
    return store(pool, spec, &spec->ll, ll, CLEAR_FULLNAME | CLEAR_NTW);
}
int fmMPSetVolume(int pool, fileSpec_t *spec, const char *volume) {
    return store(pool, spec, &spec->volume, volume, CLEAR_NTW);
}
int fmMPSetNTWServer(int pool, fileSpec_t *spec, const char *server) {
    return store(pool, spec, &spec->serverName, server, CLEAR_NTW);
}
int fmMPSetNTWAgent(int pool, fileSpec_t *spec, const char *agent) {
    return store(pool, spec, &spec->targetService, agent, CLEAR_NTW);
}
int fmMPSetAggrName(int pool, fileSpec_t *spec, const char *name) {
    return store(pool, spec, &spec->aggrName, name, 0);
}

// ---- Platform wrappers -------------------------------------------------------------------

int fmIsFileSizeChecked(fileSpec_t *spec) {
    // No volume of this platform limits file sizes on its own.
    return spec == nullptr ? 1 : 0;
}
int fmSetFSStatusFlagBits(fileSpec_t *spec) {
    // Null is answered here, so the platform function is called only with a record.
    return spec == nullptr ? -1 : psSetVolStatusBits(spec);
}
int fmSetSystemObjectSpec(fileSpec_t *spec, void *objectSpec) {
    return psSetSystemObjectSpec(spec, objectSpec);
}
char *fmGetRealVolume(fileSpec_t *spec) {
    return psGetRealVolume(spec);
}
const char *fmStripNTWServerName(const char *text) {
    // The result is the argument itself, not a copy, and lives only as long as the caller's text.
    return text;
}
int fmSplitServerFS(fileSpec_t *, const char *) {
    // Neither argument is read, so fs and serverName keep their values.
    return 0;
}
