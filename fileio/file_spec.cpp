// File specifications: each lives in a memory pool of its own, so deleting
// one releases every string it holds.
#include "fileio/file_spec.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "fileio/corr_entry.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "platform/platform_functions.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// Zero counts as a failure like a negative number, and both become -1 after the message, so
// callers need only test for a value below 0.
int newPool() {
    int pool = VUDP_CREATE(1);
    if (pool <= 0) {
        nlfprintf(stderr, 1075, trSrcFile, __LINE__);
        return -1;
    }
    return pool;
}

// A copy of the source's name list in pool (its strings copied too).
LinkedList_t *copyNameList(int pool, LinkedList_t *source) {
    // A missing list and an empty one both come out as null, so a copied spec holds a list only
    // when there was something to put in it.
    if (source == nullptr || llIsEmpty(source))
        return nullptr;
    LinkedList_t *list = new_LinkedList(nullptr, pool);
    if (list == nullptr)
        return nullptr;
    for (llNode_t *n = llGetNextItem(source, nullptr); n != nullptr; n = llGetNextItem(source, n)) {
        char *copy = mpStrDup(pool, static_cast<const char *>(llGetData(source, n)));
        if (copy != nullptr)
            llInsertAtBottom(list, copy);
    }
    return list;
}

// Only the exact value 1 prints as true; a flag holding 2 or -1 would show as bFalse in the trace.
const char *boolText(int32_t flag) {
    return flag == 1 ? "bTrue" : "bFalse";
}

} // namespace

// The kept fields are read before the memset, so they must already hold defined values. Both
// callers that allocate a record clear it first for that reason; on raw pool memory the saved
// pointers would be garbage and would be put back as if they were valid.
void InitFileSpec(fileSpec_t *spec) {
    // Everything but the pool, the three names and the fields their users set.
    int memPool = spec->memPool;
    char *fs = spec->fs, *hl = spec->hl, *ll = spec->ll;
    uint64_t accessCheckedSize = spec->accessCheckedSize;
    char *systemObjectName = spec->systemObjectName;
    s_midExtObjId extObjId = spec->extObjId;
    int32_t bNeedServerAttr = spec->bNeedServerAttr;
    memset(spec, 0, sizeof(*spec));
    spec->memPool = memPool;
    spec->fs = fs;
    spec->hl = hl;
    spec->ll = ll;
    spec->accessCheckedSize = accessCheckedSize;
    spec->systemObjectName = systemObjectName;
    spec->extObjId = extObjId;
    spec->bNeedServerAttr = bNeedServerAttr;

    // The text defaults all point at the shared EmptyString constant, not at pool memory, so
    // nothing may write through them. Texts that get no default here, such as fullName,
    // deltaFileName and volNameAlias, stay null after the memset, which is why later code tests
    // them before use.
    spec->aggrName = const_cast<char *>(EmptyString);
    spec->dirDelimiter = '/';
    strcpy(spec->volDelimiter, "/");
    strcpy(spec->dirDelimiterStr, "/");
    spec->srvDelimiter = '\\';
    strcpy(spec->srvDelimiterStr, "\\");
    spec->volume = spec->serverName = spec->targetService = const_cast<char *>(EmptyString);
    spec->tsaType = FS_TSA_LOCAL;
    spec->altPathName = spec->altFileName = const_cast<char *>(EmptyString);
    spec->newPathName = spec->newFileName = const_cast<char *>(EmptyString);
    spec->bMntPnt = 1;
    spec->fsBasicType = 0xFFFF;
    // The memset left 0 here, which is a valid descriptor number; -1 marks that no directory is
    // open.
    spec->baseDirFd = -1;
    spec->bJournalNotify = 1;
    spec->bIsFSCaseSensitive = 1;
    spec->objOperType = 2;
    spec->senderTypeCode = 1;
    spec->virtualFSName = const_cast<char *>(EmptyString);
    spec->objDest = 2;
    spec->fsServerCorr = const_cast<char *>(EmptyString);
    spec->clientEncrKey = const_cast<char *>(EmptyString);
    spec->virtualHLName = const_cast<char *>(EmptyString);
    spec->ntdsPath = const_cast<char *>(EmptyString);
    TRACE(TR_FS, "InitFileSpec(): data initialized to defaults.\n");
    fmPrintFileSpec(spec);
}

void fmInitFileSpec(fileSpec_t *spec) {
    InitFileSpec(spec);
}

// Builds a spec that owns its pool: the record itself is allocated from the pool it names, so
// destroying that pool frees the record and its strings together. The names are set before
// InitFileSpec, which carries the three pointers across its memset and resets whatever other
// fields the setters changed, apart from those it also keeps.
fileSpec_t *fmNewFileSpec(const char *fs, const char *hl, const char *ll) {
    int pool = newPool();
    if (pool < 0)
        return nullptr;
    auto *spec = static_cast<fileSpec_t *>(mpAlloc(pool, sizeof(fileSpec_t)));
    if (spec == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    // The setters work on this record, so it has to be zeroed before the first of them runs.
    memset(spec, 0, sizeof(*spec));
    spec->memPool = pool;
    // The setters run left to right and the first failure stops the chain. The spec lies in the
    // pool, so destroying the pool is the whole cleanup and the pointer must not be touched
    // afterwards.
    if (fmSetFileSpace(spec, fs) != 0 || fmSetPathName(spec, hl) != 0 ||
        fmSetFileName(spec, ll) != 0) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    InitFileSpec(spec);
    return spec;
}

// Starts from a spec with empty names and replaces only those that were given, so a null wide name
// leaves its part as the empty name.
fileSpec_t *fmNewFileSpec(const wchar_t *fs, const wchar_t *hl, const wchar_t *ll) {
    fileSpec_t *spec = fmNewFileSpec("", "", "");
    if (spec == nullptr)
        return nullptr;
    if ((fs != nullptr && fmSetFileSpace(spec, fs) != 0) ||
        (hl != nullptr && fmSetPathName(spec, hl) != 0) ||
        (ll != nullptr && fmSetFileName(spec, ll) != 0)) {
        fmDeleteFileSpec(spec);
        return nullptr;
    }
    return spec;
}

// The pool belongs to the caller. On failure null is returned but the pool is left alone, and
// whatever was already allocated stays in it until the caller destroys it.
fileSpec_t *fmMPNewFileSpec(int pool, const char *aggrName, const char *fs, const char *hl,
                            const char *ll) {
    if (pool == -1)
        return nullptr;
    auto *spec = static_cast<fileSpec_t *>(mpAlloc(pool, sizeof(fileSpec_t)));
    if (spec == nullptr)
        return nullptr;
    memset(spec, 0, sizeof(*spec));
    spec->memPool = pool;
    // InitFileSpec keeps these three pointers and traces them at its end, so they get a harmless
    // value first. The real names follow after the initialization, the reverse of the order in
    // fmNewFileSpec.
    spec->fs = spec->hl = spec->ll = const_cast<char *>(EmptyString);
    InitFileSpec(spec);
    if (fmMPSetAggrName(pool, spec, aggrName) != 0 || fmMPSetFileSpace(pool, spec, fs) != 0 ||
        fmMPSetPathName(pool, spec, hl) != 0 || fmMPSetFileName(pool, spec, ll) != 0)
        return nullptr;
    return spec;
}

// Makes a copy that outlives its source: the record is copied bitwise into a new pool, then each
// string is replaced by a duplicate in that pool. Fields that are neither in the table nor reset
// further down keep the source's bitwise value.
fileSpec_t *fmFileSpecDup(const fileSpec_t *src) {
    if (src == nullptr)
        return nullptr;
    int pool = newPool();
    if (pool < 0)
        return nullptr;
    auto *spec = static_cast<fileSpec_t *>(mpAlloc(pool, sizeof(fileSpec_t)));
    if (spec == nullptr) {
        VUDP_DESTROY(pool);
        return nullptr;
    }
    *spec = *src;
    // The assignment above also brought over the source's pool number. It must be replaced before
    // any path reaches fmDeleteFileSpec, which would otherwise destroy the source's pool.
    spec->memPool = pool;
    // A string member added to the record needs an entry here or a reset below; without one the
    // duplicate would go on pointing into the source's pool and dangle once that pool is
    // destroyed.
    char **strings[] = {&spec->aggrName,       &spec->fs,
                        &spec->hl,             &spec->ll,
                        &spec->volume,         &spec->serverName,
                        &spec->targetService,  &spec->fullName,
                        &spec->ntwFullName,    &spec->fullPath,
                        &spec->deltaFileName,  &spec->tempRawEfsFileName,
                        &spec->altPathName,    &spec->altFileName,
                        &spec->newPathName,    &spec->newFileName,
                        &spec->macHfsFsName,   &spec->volNameAlias,
                        &spec->actualVolName,  &spec->actualVolume,
                        &spec->virtualFSName,  &spec->fsServerCorr,
                        &spec->clientEncrKey,  &spec->virtualHLName,
                        &spec->ntdsPath};
    bool ok = true;
    // The loop does not stop at a failed duplicate. When it ends, each listed field is either null
    // or the copy's own string, so the key wipe in fmDeleteFileSpec is not handed the source's
    // key.
    for (char **field : strings) {
        if (*field == nullptr)
            continue;
        *field = mpStrDup(pool, *field);
        ok = ok && *field != nullptr;
    }
    if (!ok) {
        fmDeleteFileSpec(spec);
        return nullptr;
    }
    // These two are not duplicated, so the pointers taken over by the bitwise copy must go; they
    // would still refer to the source's strings.
    spec->actualFullName = spec->actualFullPath = nullptr;
    spec->nameList = copyNameList(pool, src->nameList);
    // Not taken over: the data sender's words, the system-object name, the
    // volume status bits and the server-attribute request.
    spec->senderWord1 = spec->senderWord2 = 0;
    spec->systemObjectName = nullptr;
    spec->engineWord4 = 0;
    spec->volStatusBits = 0;
    spec->bNeedServerAttr = 0;
    TRACE(TR_FS, "fmFileSpecDup(): data copied.\n");
    fmPrintFileSpec(spec);
    return spec;
}

// The copy shares the source's pool and so its lifetime. Passing either one to fmDeleteFileSpec
// destroys the pool and with it the other.
fileSpec_t *fmCopyFileSpec(const fileSpec_t *spec) {
    return spec != nullptr ? fmMPCopyFileSpec(spec->memPool, spec) : nullptr;
}

// Unlike fmFileSpecDup, this starts from the defaults and takes over fields one by one. A field
// that is not listed keeps its InitFileSpec value: baseDirFd, for example, is -1 in the copy
// whatever the source holds. A new member that copies should carry has to be added here by hand.
fileSpec_t *fmMPCopyFileSpec(int pool, const fileSpec_t *src) {
    if (src == nullptr || pool == -1)
        return nullptr;
    fileSpec_t *spec = fmMPNewFileSpec(pool, src->aggrName, src->fs, src->hl, src->ll);
    if (spec == nullptr)
        return nullptr;
    spec->fsID = src->fsID;
    spec->dirDelimiter = src->dirDelimiter;
    memcpy(spec->dirDelimiterStr, src->dirDelimiterStr, sizeof spec->dirDelimiterStr);
    memcpy(spec->volDelimiter, src->volDelimiter, sizeof spec->volDelimiter);
    spec->srvDelimiter = src->srvDelimiter;
    memcpy(spec->srvDelimiterStr, src->srvDelimiterStr, sizeof spec->srvDelimiterStr);
    fmSetTsaType(spec, src->tsaType); // before the volume: its trailing '/' rule reads it
    spec->connection = src->connection;
    spec->nameSpace = src->nameSpace;
    spec->bRestoreToDest = src->bRestoreToDest;
    spec->bNdsNaming = src->bNdsNaming;
    spec->engineWord1 = src->engineWord1;
    spec->engineWord2 = src->engineWord2;
    spec->engineWord3 = src->engineWord3;
    spec->bVfsQueryBar = src->bVfsQueryBar;
    spec->subfileState = src->subfileState;
    spec->subfileSize = src->subfileSize;
    spec->subfileCacheEntry = src->subfileCacheEntry;
    spec->bNwRemoteSrv = src->bNwRemoteSrv;
    spec->corrEntry = src->corrEntry;
    spec->mountEntry = src->mountEntry;
    fmSetDriveLetter(spec, src->driveLetter);
    spec->bFsIsUncName = src->bFsIsUncName;
    spec->bFsIsLocal = src->bFsIsLocal;
    spec->bFnIsRoot = src->bFnIsRoot;
    spec->longNameInfo = src->longNameInfo;
    spec->serverNameSpace = src->serverNameSpace;
    spec->bUseAltName = src->bUseAltName;
    spec->bDoRename = src->bDoRename;
    spec->bDoRenameAlways = src->bDoRenameAlways;
    spec->renameToNameSpace = src->renameToNameSpace;
    spec->bIsSystemObject = src->bIsSystemObject;
    spec->systemObjectSpec = src->systemObjectSpec;
    fmSetSystemObjectSpec(spec, src->systemObjectSpec);
    spec->bFsIsVMP = src->bFsIsVMP;
    spec->afsDfsFS = src->afsDfsFS;
    spec->bMntPnt = src->bMntPnt;
    spec->bNetAppNfs = src->bNetAppNfs;
    spec->bSnapDiffIncr = src->bSnapDiffIncr;
    spec->fsBasicType = src->fsBasicType;
    spec->systemObjectType = src->systemObjectType;
    spec->fsCsType = src->fsCsType;
    spec->escapeChar = src->escapeChar;
    spec->bFileList = src->bFileList;
    spec->bWildcardsLiteral = src->bWildcardsLiteral;
    spec->bJournalPathNotify = src->bJournalPathNotify;
    spec->engineWord4 = src->engineWord4;
    spec->bJournalNotify = src->bJournalNotify;
    spec->engineWord5 = src->engineWord5;
    spec->bFromJournal = src->bFromJournal;
    spec->bIsMacHfsFS = src->bIsMacHfsFS;
    spec->bIsFSCaseSensitive = src->bIsFSCaseSensitive;
    spec->bSnapshotRoot = src->bSnapshotRoot;
    spec->engineWord6 = src->engineWord6;
    spec->snapHandle = src->snapHandle;
    spec->bUseVolAlias = src->bUseVolAlias;
    spec->objOperType = src->objOperType;
    spec->senderTypeCode = src->senderTypeCode;
    spec->bGroupPostProcess = src->bGroupPostProcess;
    spec->bPostProcessingComplete = src->bPostProcessingComplete;
    spec->bVfsSendBar = src->bVfsSendBar;
    spec->groupId = src->groupId;
    spec->groupLeaderId = src->groupLeaderId;
    spec->objDest = src->objDest;
    spec->nameList = copyNameList(pool, src->nameList);
    spec->hardLinkHash = src->hardLinkHash;
    spec->attribReadMode = src->attribReadMode;
    spec->efsDecryptOpt = src->efsDecryptOpt;
    spec->extObjId = src->extObjId;
    spec->bNeedServerAttr = src->bNeedServerAttr;
    spec->keepPath = src->keepPath;
    spec->useActualVolName = src->useActualVolName;
    spec->unicodeMarker = src->unicodeMarker;
    // A null source text is skipped, which leaves the copy's field null as InitFileSpec set it.
    if (src->deltaFileName != nullptr)
        fmSetDeltaFileName(spec, src->deltaFileName);
    if (src->tempRawEfsFileName != nullptr)
        fmSetTempRawEfsFileName(spec, src->tempRawEfsFileName);
    // The texts through their setters, so that the setters' rules apply.
    using TextSetter = int (*)(fileSpec_t *, const char *);
    // Pairs each setter with the member it copies, so one loop can serve them all. The order
    // matters only in that a failure keeps the later entries from being set.
    const std::pair<TextSetter, char *const fileSpec_t::*> texts[] = {
        {fmSetVolume, &fileSpec_t::volume},
        {fmSetNTWServer, &fileSpec_t::serverName},
        {fmSetNTWAgent, &fileSpec_t::targetService},
        {fmSetAltPathName, &fileSpec_t::altPathName},
        {fmSetAltFileName, &fileSpec_t::altFileName},
        {fmSetNewPathName, &fileSpec_t::newPathName},
        {fmSetNewFileName, &fileSpec_t::newFileName},
        {fmSetMacHfsFsName, &fileSpec_t::macHfsFsName},
        {fmSetVirtualFSName, &fileSpec_t::virtualFSName},
        {fmSetFsServerCorr, &fileSpec_t::fsServerCorr},
        {fmSetClientEncrKey, &fileSpec_t::clientEncrKey},
        {fmSetVirtualHLName, &fileSpec_t::virtualHLName},
        {fmSetNTDSPath, &fileSpec_t::ntdsPath},
    };
    int rc = 0;
    // Once a setter fails, the rest are passed over and rc keeps that first code until the check
    // further down.
    for (const auto &[set, field] : texts)
        if (rc == 0)
            rc = set(spec, src->*field);
    if (src->volNameAlias != nullptr && rc == 0)
        rc = fmSetVolNameAlias(spec, src->volNameAlias);
    // The actual volume name, volume and drive letter are taken over only when the alias is in
    // use; otherwise they keep their defaults.
    if (src->bUseVolAlias == 1) {
        if (rc == 0)
            rc = fmSetActualVolName(spec, src->actualVolName);
        if (rc == 0)
            rc = fmSetActualVolume(spec, src->actualVolume);
        fmSetActualDriveLetter(spec, src->actualDriveLetter);
    }
    if (rc != 0)
        return nullptr; // the pool is the caller's; what was allocated goes with it
    // The composed names, only while they are valid (the setters above
    // cleared the flags).
    if (src->bFullNameValid == 1 && src->fullName != nullptr) {
        // A failed duplicate does not fail the copy: the flag follows the pointer, so the name is
        // simply marked not valid. The same holds for the two names below.
        spec->fullName = mpStrDup(pool, src->fullName);
        spec->bFullNameValid = spec->fullName != nullptr;
    }
    if (src->bFullPathValid == 1 && src->fullPath != nullptr) {
        spec->fullPath = mpStrDup(pool, src->fullPath);
        spec->bFullPathValid = spec->fullPath != nullptr;
    }
    if (src->bNtwFullNameValid == 1 && src->ntwFullName != nullptr) {
        spec->ntwFullName = mpStrDup(pool, src->ntwFullName);
        spec->bNtwFullNameValid = spec->ntwFullName != nullptr;
    }
    spec->actualFullName = spec->actualFullPath = nullptr;
    TRACE(TR_FS, "fmMPCopyFileSpec(): data copied.\n");
    fmPrintFileSpec(spec);
    return spec;
}

// Frees the whole pool, not just this record, so any other spec or string allocated from it is
// gone too. A spec made by fmMPNewFileSpec in a shared pool is therefore released by destroying
// that pool once, when nothing in it is needed any longer. Null is accepted and does nothing.
int fmDeleteFileSpec(fileSpec_t *spec) {
    if (spec == nullptr)
        return 0;
    // Must come before the pool is destroyed, since both the record and its key text may lie in
    // that memory.
    fmWipeClientEncrKey(spec);
    VUDP_DESTROY(spec->memPool);
    return 0;
}

// Returns at once when the trace class is off, so callers may call it unconditionally after each
// initialization or copy.
void fmPrintFileSpec(const fileSpec_t *spec) {
    if (!TR_FS || spec == nullptr)
        return;
    TRACE(TR_FS, "=========> Entering fmPrintFileSpec()\n");
    TRACE(TR_FS, "FileSpec\n\n");
    // Several texts can be null, and passing null for %s is undefined, hence orEmpty on each
    // string. The connection is cut down to an int, so on a 64-bit system the trace shows only its
    // low part.
    TRACE(TR_FS,
          "fsID          : %d\nfs            : %s\nhl            : %s\nll            : %s\n"
          "volume        : %s\nserverName    : %s\ntargetService : %s\nconnection    : %d\n"
          "tsaType       : %d\nfsBasicType   : %d\nbIsMacHfsFS   : %s\n",
          (int)spec->fsID, orEmpty(spec->fs), orEmpty(spec->hl), orEmpty(spec->ll),
          orEmpty(spec->volume), orEmpty(spec->serverName), orEmpty(spec->targetService),
          (int)(intptr_t)spec->connection, (int)spec->tsaType, (int)spec->fsBasicType,
          boolText(spec->bIsMacHfsFS));
    if (spec->macHfsFsName != nullptr && spec->macHfsFsName[0] != '\0')
        TRACE(TR_FS, "macHfsFsName  : %s\n", spec->macHfsFsName);
    TRACE(TR_FS, "bIsFSCaseSensitive : %s\n", boolText(spec->bIsFSCaseSensitive));
}

// ---- Case sensitivity ------------------------------------------------------------------

int fmIsCaseSensitive(const fileSpec_t *spec) {
    // The stored flag decides when tsaType is not 0 or nameSpace is above 10. Otherwise the name
    // space alone does: with tsaType 0, nameSpace 2 gives 1, nameSpace 4 gives 0 whatever the flag
    // says, and nameSpace 11 gives the flag.
    if (spec->tsaType != 0 || spec->nameSpace > 10)
        return spec->bIsFSCaseSensitive;
    return spec->nameSpace == 2 ? 1 : 0;
}

int fmGetbIsCaseSensitive(const fileSpec_t *spec) {
    // A value above 1 is only reported in the trace; it is still returned unchanged, so the caller
    // can receive something other than 0 or 1.
    if (spec->bIsFSCaseSensitive > 1)
        TRACE(TR_FS, "fmIsCaseInSensitive given an Un-initialized fileSpec!\n");
    return spec->bIsFSCaseSensitive;
}

// Stores the flag as given, without reducing it to 0 or 1.
int fmSetFSCaseSensitivity(fileSpec_t *spec, int flag) {
    spec->bIsFSCaseSensitive = flag;
    return 0;
}

// With an entry at hand its recorded answer is used and the file system is not queried; a null
// entry falls back to the overload that calls fioStatFS.
int fmSetFSCaseSensitivity(fileSpec_t *spec, const _CorrCInfo *entry) {
    if (entry == nullptr)
        return fmSetFSCaseSensitivity(spec);
    spec->bIsFSCaseSensitive = entry->bIsFSCaseSensitive;
    return 0;
}

int fmSetFSCaseSensitivity(fileSpec_t *spec) {
    TRACE(TR_FS, "fmSetFSCaseSensitivity is calling fioStatFS\n");
    fioStatFSInfo info{};
    // A failed query leaves the flag as it was, which is 1 on a freshly initialized spec, and the
    // function still returns 0. The failure shows only in the trace.
    if (fioStatFS(spec, &info) != 0) {
        TRACE(TR_FS, "fmSetFSCaseSensitivity failed!\n");
        return 0;
    }
    spec->bIsFSCaseSensitive = (int32_t)info.bIsFSCaseSensitive;
    return 0;
}
