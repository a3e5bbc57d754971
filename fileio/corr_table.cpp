// The server file-space table (corrSTable_t): creation, entries, lookups,
// check-and-add and the integrity check.  The two loads are in fs_load.cpp.
#include "fileio/corr_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fileio/file_spec.h"
#include "fileio/fs_load.h"
#include "fileio/fs_register.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "platform/threads.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The constructor and ctRemTable create the entry pool with this same class, so a cleared table
// allocates as a new one does.
constexpr unsigned ENTRY_POOL_CLASS = 1;

// Null text gives null, so a null result means either nothing to copy or no memory. The copy
// belongs to the caller and is released through freeString.
char *heapCopy(const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(VUD_MALLOC(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

// Takes the pointer by reference and nulls it, so a later setter or delete_CorrSTable cannot free
// the same string twice.
void freeString(char *&text) {
    if (text != nullptr)
        VUD_FREE(text);
    text = nullptr;
}

// The list's item destructor: the entry itself is pool memory, only its
// information extension is the entry's own.
void entryDestructor(void *item) {
    _CorrSInfo *e = static_cast<_CorrSInfo *>(item);
    // Reads the entry itself, so the list has to be emptied while the entry pool still exists.
    if (e != nullptr && e->fsInfo.platformInfo != nullptr) {
        VUD_FREE(e->fsInfo.platformInfo);
        e->fsInfo.platformInfo = nullptr;
    }
}

// True means that the list can be used; it may still be empty.
bool usable(corrSTable_t *t) {
    return t != nullptr && t->priv != nullptr && t->priv->tableHandle != nullptr;
}

// Returns 131 when the table has no mutex. As the mutex is nested, a thread that holds it may take
// it again, but each successful call needs its own unlockMutex.
int lockMutex(privCorr_t *p) {
    return p->mutex != nullptr ? pkAcquireMutexNested(p->mutex) : 131;
}

int unlockMutex(privCorr_t *p) {
    return p->mutex != nullptr ? pkReleaseMutexNested(p->mutex) : 131;
}

// Tells only equal from not equal: dsGreater stands for any mismatch, so this serves a search but
// gives no order to sort by.
dsCompare_t byId(void *data, void *key) {
    return static_cast<_CorrSInfo *>(data)->fsID == *static_cast<fsID_t *>(key) ? dsEqual
                                                                                : dsGreater;
}

// 0 equal, 2 when the entry's name sorts first, 1 when it sorts after.
dsCompare_t byName(void *data, void *key) {
    const _CorrSInfo *e = static_cast<_CorrSInfo *>(data);
    const char *name = static_cast<const char *>(key);
    // An entry whose name could not be copied counts as smaller, which keeps a null out of the
    // string comparison and means it cannot match.
    if (e->fsName == nullptr)
        return dsLess;
    // The entry's own flag picks the comparison, not the caller: the key "data" finds an entry
    // "DATA" only when that entry has bIsFSCaseSensitive 0.
    int c = e->bIsFSCaseSensitive ? StrCmp(e->fsName, name) : StriCmp(e->fsName, name);
    return c == 0 ? dsEqual : (c < 0 ? dsLess : dsGreater);
}

// ---- operations --------------------------------------------------------

int ctRemTable(corrSTable_t *t) {
    if (t == nullptr || t->priv == nullptr)
        return 109;
    privCorr_t *p = t->priv;
    int rc = lockMutex(p);
    if (rc != 0)
        return rc;
    // The list goes first because its item destructor reads the entries, and these lie in the pool
    // destroyed next.
    if (p->tableHandle != nullptr && !p->tableHandle->IsEmpty(p->tableHandle))
        p->tableHandle->DeleteAllItems(p->tableHandle);
    // Frees all entries and their strings at once. Entry pointers and names handed out earlier by
    // find, walk or the getters are invalid from here on.
    if (p->entryPool > 0)
        VUDP_DESTROY(p->entryPool);
    // A fresh pool makes the table ready for ctAddCorrItem again, which answers 102 if no pool
    // could be made.
    p->entryPool = VUDP_CREATE(ENTRY_POOL_CLASS);
    // The data type is reset with the contents, so a caller that needs one sets it after clearing.
    // Node name, set names, token and table type stay.
    p->backupSetDataType = 0;
    unlockMutex(p);
    return 0;
}

uint32_t ctGetNumEntries(corrSTable_t *t) {
    return usable(t) ? t->priv->tableHandle->GetNumItems(t->priv->tableHandle) : 0;
}

// A null item starts the walk and null marks its end. The step uses the node stored in the entry,
// so the item passed in must still be in the list; deleting it first breaks the walk.
_CorrSInfo *ctGetNextItem(corrSTable_t *t, _CorrSInfo *item) {
    if (!usable(t))
        return nullptr;
    LinkedList_t *l = t->priv->tableHandle;
    llNode_t *n = l->GetNextItem(l, item != nullptr ? item->node : nullptr);
    return n != nullptr ? static_cast<_CorrSInfo *>(l->GetData(l, n)) : nullptr;
}

_CorrSInfo *ctFindItem(corrSTable_t *t, fsID_t fsID, const char *fsName) {
    if (!usable(t)) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_FS, "Corr Table Handle is NULL\n");
        return nullptr;
    }
    LinkedList_t *l = t->priv->tableHandle;
    // An empty table answers null before the search criteria are looked at, so a call without id
    // and name is traced only when there are entries.
    if (l->IsEmpty(l))
        return nullptr;
    llNode_t *n = nullptr;
    if (fsID != 0) {
        // The key is the address of the local fsID, which byId reads back as an fsID_t.
        n = l->FindItem(l, &fsID, byId);
    } else if (fsName == nullptr) {
        TRACE(TR_FS, "fsFindDrive: No valid search criteria given.\n");
        return nullptr;
    } else {
        // The cast only fits the name to the untyped key parameter; byName does not write through
        // it.
        n = l->FindItem(l, const_cast<char *>(fsName), byName);
    }
    return n != nullptr ? static_cast<_CorrSInfo *>(l->GetData(l, n)) : nullptr;
}

// The getters accept a null entry and answer with a neutral value, so a result of ctFindItem can
// be passed on unchecked. Returned strings are the entry's own memory, not copies: they must not
// be freed and end with the table's contents.
fsID_t ctGetfsID(corrSTable_t *, _CorrSInfo *e) { return e ? e->fsID : 0; }
char *ctGetFilespaceName(corrSTable_t *, _CorrSInfo *e) { return e ? e->fsName : nullptr; }
char *ctGetMacHfsFsName(corrSTable_t *, _CorrSInfo *e) { return e ? e->macHfsFsName : nullptr; }
int ctGetBIsMacHfsFS(corrSTable_t *, _CorrSInfo *e) { return e ? e->bIsMacHfsFS : 0; }
// Without an entry the answer is 1, so names of an unknown file space are treated as
// case-sensitive.
int ctGetBIsFSCaseSensitive(corrSTable_t *, _CorrSInfo *e) {
    return e ? e->bIsFSCaseSensitive : 1;
}
char *ctGetFsAccess(corrSTable_t *, _CorrSInfo *e) { return e ? e->fsAccess : nullptr; }
char *ctGetFilespaceType(corrSTable_t *, _CorrSInfo *e) { return e ? e->fsType : nullptr; }

// No check for a missing letter: 0 gives the character 64 and a colon.
void ctGetDriveLetter(corrSTable_t *, _CorrSInfo *e, char *out) {
    if (e == nullptr || out == nullptr)
        return;
    // The letter is stored as a number counted from 1: 3 gives 67, which is 'C', and the result
    // "C:". The buffer needs three characters.
    out[0] = static_cast<char>(e->fsInfo.lastFSLetter + 64);
    out[1] = ':';
    out[2] = '\0';
}

// A null entry gives an all-zero date, whose year 0 is what ctCheckFSIntegrity takes as not set.
nfDate ctGetBackStartDate(corrSTable_t *, _CorrSInfo *e) { return e ? e->backStartDate : nfDate{}; }
nfDate ctGetBackCompleteDate(corrSTable_t *, _CorrSInfo *e) {
    return e ? e->backCompleteDate : nfDate{};
}
nfDate ctGetIncrImageDate(corrSTable_t *, _CorrSInfo *e) { return e ? e->incrImageDate : nfDate{}; }
nfDate ctGetDeleteDate(corrSTable_t *, _CorrSInfo *e) { return e ? e->deleteDate : nfDate{}; }
uint32_t ctGetMaxPathLength(_CorrSInfo *e) { return e ? e->maxPathLength : 0; }
uint32_t ctGetObjectCount(_CorrSInfo *e) { return e ? e->objectCount : 0; }
uint8_t ctGetFsCsType(corrSTable_t *, _CorrSInfo *e) {
    return e != nullptr && e->codePage == CT_CODEPAGE_UCS2 ? 1 : 0;
}
uint8_t ctGetFsRenameState(corrSTable_t *, _CorrSInfo *e) { return e ? e->fsRenameState : 0; }
// Points into the entry, so changes made through it change the table.
dsFSInfo_t *ctGetFsInfo(_CorrSInfo *e) { return e ? &e->fsInfo : nullptr; }
uint64_t ctGetCapacity(_CorrSInfo *e) { return e ? e->capacity : 0; }
uint64_t ctGetOccupancy(_CorrSInfo *e) { return e ? e->occupancy : 0; }

// Sorted by name in byte order, whatever the entries' case rules; an
// empty table gives an allocation with no element written.
_CorrSInfo **ctMakeIndexArray(corrSTable_t *t) {
    // Counting and walking go through the record, so the function works with whatever operations
    // the table carries. The count is not returned: a caller takes it from ctGetNumEntries under
    // the same lock as this call.
    uint32_t n = t->ctGetNumEntries(t);
    // Asking for at least one element avoids a zero-size request, whose null result could not be
    // told from a failed allocation.
    _CorrSInfo **index = static_cast<_CorrSInfo **>(VUD_MALLOC(sizeof(_CorrSInfo *) * (n ? n : 1)));
    if (index == nullptr)
        return nullptr;
    uint32_t i = 0;
    // The bound on i protects the array if the list grows between the count and the walk; only the
    // i elements written are sorted.
    for (_CorrSInfo *e = t->ctGetNextItem(t, nullptr); e != nullptr && i < n;
         e = t->ctGetNextItem(t, e))
        index[i++] = e;
    std::sort(index, index + i, [](const _CorrSInfo *a, const _CorrSInfo *b) {
        // Entries without a name sort as the empty string, ahead of the named ones.
        return strcmp(a->fsName ? a->fsName : "", b->fsName ? b->fsName : "") < 0;
    });
    return index;
}

void ctSetObjSetInfo(corrSTable_t *t, uint8_t tableType, uint8_t volumeType,
                     const char *objSetName) {
    if (t == nullptr || t->priv == nullptr || t->priv->mutex == nullptr)
        return;
    privCorr_t *p = t->priv;
    if (lockMutex(p) != 0)
        return;
    // The old name is freed before the new one is copied, so the argument must not be the table's
    // stored string. A null argument leaves the name unset.
    freeString(p->objSetName);
    p->objSetName = heapCopy(objSetName);
    // Stored as given, unlike in ctSetTableType, which maps unknown values to 0.
    p->tableType = tableType;
    p->volumeType = volumeType;
    unlockMutex(p);
}

void ctSetTableType(corrSTable_t *t, uint8_t tableType) {
    if (t == nullptr || t->priv == nullptr || t->priv->mutex == nullptr)
        return;
    if (lockMutex(t->priv) != 0)
        return;
    // Only 1 and 2 are kept; another value, say 7, becomes 0, the normal table.
    t->priv->tableType = tableType == 1 || tableType == 2 ? tableType : 0;
    unlockMutex(t->priv);
}

// The flag is read when ctAddCorrItem makes an entry. Entries already in the table keep their case
// rule, so set it before a load.
void ctSetCaseSensitivity(corrSTable_t *t, int32_t flag) {
    if (t != nullptr && t->priv != nullptr)
        t->priv->caseOverride = flag;
}

// 109 means no table and 131 no mutex. Only a result of 0 may be paired with ctUnlockTable.
int ctLockTable(corrSTable_t *t) {
    return t != nullptr && t->priv != nullptr ? lockMutex(t->priv) : 109;
}

int ctUnlockTable(corrSTable_t *t) {
    return t != nullptr && t->priv != nullptr ? unlockMutex(t->priv) : 109;
}

uint32_t ctGetTocSetToken(corrSTable_t *t) {
    return t != nullptr && t->priv != nullptr ? t->priv->tocSetToken : 0;
}

// Only records the token; the entries stay as they are until a load replaces them. The result is 0
// even without a table.
int ctSetTocSetToken(corrSTable_t *t, uint32_t token) {
    if (t != nullptr && t->priv != nullptr)
        t->priv->tocSetToken = token;
    return 0;
}

int ctSetBackupSetNames(corrSTable_t *t, const char *names) {
    if (t == nullptr || t->priv == nullptr)
        return 109;
    freeString(t->priv->backupSetNames);
    t->priv->backupSetNames = heapCopy(names);
    // Null names also end in 102, with the old value already released.
    return t->priv->backupSetNames != nullptr ? 0 : 102;
}

void ctSetBackupSetDataType(corrSTable_t *t, uint8_t dataType) {
    if (t != nullptr && t->priv != nullptr)
        t->priv->backupSetDataType = dataType;
}

void ctSetBackupSetStatusOutput(corrSTable_t *t, ZolStatusOutput *output) {
    if (t != nullptr && t->priv != nullptr)
        t->priv->statusOutput = output;
}

// Builds a transfer record, lets fsCheckAdd settle the file space with the server, then brings the
// list in line with the answer. The mutex is held throughout, so a load by another thread cannot
// clear the list between the exchange and the update.
int ctCheckAddFileSpace(corrSTable_t *t, Sess_o *session, const char *fsName, char driveLetter,
                        fsID_t *fsID, fileSpec_t *spec) {
    if (t == nullptr || t->priv == nullptr || fsName == nullptr)
        return 109;
    privCorr_t *p = t->priv;
    int rc = lockMutex(p);
    if (rc != 0)
        return rc;
    // The record holds only a pointer to the information, so the buffer is allocated beside it and
    // both are released separately at the end.
    uint8_t *infoBuffer = static_cast<uint8_t *>(VUD_CALLOC(1, CT_FS_INFO_SIZE));
    fileSpaceInfo_t *info = static_cast<fileSpaceInfo_t *>(VUD_CALLOC(1, sizeof(fileSpaceInfo_t)));
    if (infoBuffer == nullptr || info == nullptr) {
        rc = 102;
    } else {
        StrnCpy(info->fsName, fsName, CT_FS_NAME_SIZE - 1);
        // Names are cut to 1024 characters, and the terminator is set here whatever the copy did
        // at its limit.
        info->fsName[CT_FS_NAME_SIZE - 1] = '\0';
        info->driveLetter = driveLetter;
        info->dirDelimiter = spec != nullptr ? spec->dirDelimiter : '/';
        info->fsInfo = infoBuffer;
        rc = fsCheckAdd(session, info, spec);
        if (rc == 0) {
            // Looked up by the id fsCheckAdd left in the record, not by name.
            _CorrSInfo *old = t->ctFindItem(t, info->fsID, nullptr);
            if (info->fsAdded == 1) {
                // The server has just added this file space, so an entry already held under its id
                // describes an earlier one and is replaced. Its pool memory is not returned until
                // the pool is destroyed.
                if (old != nullptr)
                    p->tableHandle->DeleteItem(p->tableHandle, old->node);
                ctAddCorrItem(t, info);
            } else if (old == nullptr) {
                // A file space the server already knew is added only if the table lacks it. An
                // existing entry is left untouched, with the dates it was loaded with.
                ctAddCorrItem(t, info);
            }
        } else if (rc == 2) {
            // Code 2 from fsCheckAdd becomes 162; other failures pass through unchanged.
            rc = RC_FS_NOT_REGISTERED;
        }
    }
    // Must come before the record is freed. The id is also written after a failure, and is 0 when
    // the record could not be allocated; the early returns above leave the caller's variable
    // alone.
    if (fsID != nullptr)
        *fsID = info != nullptr ? info->fsID : 0;
    if (info != nullptr)
        VUD_FREE(info);
    if (infoBuffer != nullptr)
        VUD_FREE(infoBuffer);
    unlockMutex(p);
    return rc;
}

const char *integrityName(int rc) {
    // The position of each name is the return code of ctCheckFSIntegrity, so a new code needs its
    // name at the same index.
    static const char *const names[] = {"is_integral", "no_fs", "incr_date", "del_date",
                                        "pol_date"};
    return rc >= 0 && rc <= 4 ? names[rc] : "unknown";
}

// The year is stored high byte first: bytes 7 and 232 give 7 * 256 + 232 = 2024.
int dateYear(const nfDate &d) { return d.year[0] << 8 | d.year[1]; }

// Judges from the entry's dates whether the last backup can still be relied on. It takes no lock
// itself, so a caller with concurrent loads holds the table lock around it.
int ctCheckFSIntegrity(corrSTable_t *t, Sess_o *session, const char *fsName) {
    PolicySet *ps = session != nullptr && session->policy != nullptr
                        ? psqGetPolHdr(session->policy, psqOwnNode)
                        : nullptr;
    TRACE(TR_JOURNAL, "ctFsCheckFSIntegrity(fs=%s): Entry.\n", fsName ? fsName : "");
    int rc = 0;
    // Id 0 makes this a search by name; a null name finds nothing and ends in 1.
    _CorrSInfo *e = t->ctFindItem(t, 0, fsName);
    if (e == nullptr) {
        TRACE(TR_JOURNAL, "ctFsCheckFSIntegrity(): ctFindCorrItem(fs=%s) failed.\n",
              fsName ? fsName : "");
        rc = 1;
    } else {
        nfDate start = t->ctGetBackStartDate(t, e);
        nfDate complete = t->ctGetBackCompleteDate(t, e);
        nfDate deleted = t->ctGetDeleteDate(t, e);
        // Stays all zero when the session offers no policy set.
        nfDate policyUpdate{};
        if (ps != nullptr)
            memcpy(&policyUpdate, ps->actDate, sizeof policyUpdate);
        int vsDelete = dateCmp(&start, &deleted);
        int vsPolicy = dateCmp(&start, &policyUpdate);
        TRACE(TR_JOURNAL,
              "ctFsCheckFSIntegrity(): \n  FS Backup Start Date     : %d\n  FS Backup Completed "
              "Date : %d\n  FS Delete Date           : %d\n  Policy Set Update        : %d\n\n",
              dateYear(start), dateYear(complete), dateYear(deleted), dateYear(policyUpdate));
        // Tested first, because comparisons with an unset date would say nothing; a missing start
        // or completion date therefore hides codes 3 and 4.
        if (dateYear(start) == 0 || dateYear(complete) == 0) {
            TRACE(TR_JOURNAL,
                  "ctFsCheckFSIntegrity(): last incremental start or completed date isn't set.\n");
            rc = 2;
        } else {
            // Only a deletion later than the backup start counts; equal dates pass.
            if (vsDelete < 0) {
                TRACE(TR_JOURNAL,
                      "ctFsCheckFSIntegrity(): File space deleted after the last backup started.\n");
                rc = 3;
            }
            // Equal dates count here, unlike for the deletion. This test runs second and
            // overwrites rc: with a start at 10:00, a deletion at 11:00 and a policy change at
            // 12:00, rc becomes 3 and then 4.
            if (vsPolicy <= 0) {
                TRACE(TR_JOURNAL, "ctFsCheckFSIntegrity(): File space policy set changed after "
                                  "the last backup started.\n");
                rc = 4;
            }
        }
    }
    TRACE(TR_JOURNAL, "ctFsCheckFSIntegrity(): returning %d (%s) .\n", rc, integrityName(rc));
    return rc;
}

// Callers use these pointers without testing them, and the record starts zeroed, so an operation
// added to corrSTable_t has to be set here too.
void fillRecord(corrSTable_t *t) {
    t->ctGetTable = ctGetTable;
    t->ctGetTableForToken = ctGetTableForToken;
    t->ctRemTable = ctRemTable;
    t->ctCheckAddFileSpace = ctCheckAddFileSpace;
    t->ctCheckFSIntegrity = ctCheckFSIntegrity;
    t->ctGetNumEntries = ctGetNumEntries;
    t->ctGetNextItem = ctGetNextItem;
    t->ctFindItem = ctFindItem;
    t->ctGetfsID = ctGetfsID;
    t->ctGetFilespaceName = ctGetFilespaceName;
    t->ctGetMacHfsFsName = ctGetMacHfsFsName;
    t->ctGetBIsMacHfsFS = ctGetBIsMacHfsFS;
    t->ctGetBIsFSCaseSensitive = ctGetBIsFSCaseSensitive;
    t->ctGetFsAccess = ctGetFsAccess;
    t->ctGetFilespaceType = ctGetFilespaceType;
    t->ctGetDriveLetter = ctGetDriveLetter;
    t->ctGetBackStartDate = ctGetBackStartDate;
    t->ctGetBackCompleteDate = ctGetBackCompleteDate;
    t->ctMakeIndexArray = ctMakeIndexArray;
    t->ctGetIncrImageDate = ctGetIncrImageDate;
    t->ctGetMaxPathLength = ctGetMaxPathLength;
    t->ctGetObjectCount = ctGetObjectCount;
    t->ctGetDeleteDate = ctGetDeleteDate;
    t->ctGetFsCsType = ctGetFsCsType;
    t->ctGetFsRenameState = ctGetFsRenameState;
    t->ctSetObjSetInfo = ctSetObjSetInfo;
    t->ctSetTableType = ctSetTableType;
    t->ctSetCaseSensitivity = ctSetCaseSensitivity;
    t->ctLockTable = ctLockTable;
    t->ctUnlockTable = ctUnlockTable;
    t->ctGetTocSetToken = ctGetTocSetToken;
    t->ctSetTocSetToken = ctSetTocSetToken;
    t->ctSetBackupSetNames = ctSetBackupSetNames;
    t->ctSetBackupSetDataType = ctSetBackupSetDataType;
    t->ctSetBackupSetStatusOutput = ctSetBackupSetStatusOutput;
    t->ctGetFsInfo = ctGetFsInfo;
    t->ctGetCapacity = ctGetCapacity;
    t->ctGetOccupancy = ctGetOccupancy;
}

} // namespace

// Copies the record into a new entry in the pool and links it at the end of the list. It does not
// look for an entry with the same id; ctCheckAddFileSpace does that before calling.
int ctAddCorrItem(corrSTable_t *t, const fileSpaceInfo_t *info) {
    if (!usable(t) || info == nullptr)
        return 109;
    privCorr_t *p = t->priv;
    // Without options the client counts as a backup client, which decides how the information is
    // decoded below.
    const uint32_t clientType = optionsP != nullptr ? optionsP->clientType : uint32_t(ctCLBackup);
    void *mem = p->entryPool > 0 ? mpAlloc(p->entryPool, sizeof(_CorrSInfo)) : nullptr;
    if (mem == nullptr)
        return 102;
    // Pool memory is raw, so the entry is value-initialized. The list's destructor depends on
    // platformInfo being null until it is filled.
    _CorrSInfo *e = new (mem) _CorrSInfo{};
    e->fsName = mpStrDup(p->entryPool, info->fsName);
    e->fsType = mpStrDup(p->entryPool, info->fsType);
    e->fsID = info->fsID;
    e->dirDelimiter = info->dirDelimiter;
    e->codePage = info->codePage;
    e->backStartDate = info->backStartDate;
    e->backCompleteDate = info->backCompleteDate;
    e->incrImageDate = info->incrImageDate;
    e->deleteDate = info->deleteDate;
    e->fsRenameState = info->fsRenameState;
    // File system types that ignore case get 0 unless caseOverride is set; other types get 1
    // whatever the override says.
    e->bIsFSCaseSensitive = psIsFSCaseInsensitive(info->fsType) ? (p->caseOverride ? 1 : 0) : 1;
    e->macHfsFsName = nullptr;
    e->bIsMacHfsFS = 0;
    e->maxPathLength = info->maxPathLength;
    e->objectCount = info->objectCount;
    e->capacity = info->capacity;
    e->occupancy = info->occupancy;
    // Without information the extension stays zero, so the drive letter number is 0.
    if (info->fsInfo != nullptr) {
        if (clientType == ctCLAPI || p->tableType != CT_TABLE_NORMAL) {
            // For API clients and backup set tables the buffer is read directly: the date from its
            // start and the drive letter number from byte 7. Otherwise fsGetFSInfo does the
            // conversion.
            memcpy(&e->fsInfo.LastIncremental, info->fsInfo, sizeof(nfDate));
            e->fsInfo.lastFSLetter = info->fsInfo[7];
        } else {
            fsGetFSInfo(reinterpret_cast<unsigned char *>(&e->fsInfo),
                        reinterpret_cast<char *>(info->fsInfo));
        }
    }
    // Shares the pointer instead of making a second copy; both go with the pool, so neither is
    // freed by itself.
    e->fsAccess = e->fsName;
    if (TR_FS) {
        char dateText[DATE_TEXT_SIZE + 1], timeText[DATE_TEXT_SIZE + 1];
        nfDate start = e->backStartDate;
        dateFmt(&start, dateText, timeText);
        // The same mapping as in ctGetDriveLetter, but with '-' for a missing letter: 4 gives 'D',
        // 0 gives '-'.
        char letter = e->fsInfo.lastFSLetter ? char(e->fsInfo.lastFSLetter + 64) : '-';
        trNlsPrintf(trSrcFile, __LINE__, 20622, e->fsName ? e->fsName : "", e->fsID, dateText,
                    timeText, letter);
    }
    // The node is kept in the entry because walking on from it and deleting it both start from the
    // node.
    e->node = p->tableHandle->InsertAtBottom(p->tableHandle, e);
    // Tested only after linking: when just a string copy failed, the result is 102 but the entry
    // is in the list, with a null name or type.
    return e->fsName != nullptr && e->fsType != nullptr && e->node != nullptr ? 0 : 102;
}

corrSTable_t *new_CorrSTable(const char *nodeName, const char *backupSetNames,
                             uint32_t tocSetToken, uint8_t backupSetDataType,
                             const char *objSetName, uint8_t volumeType) {
    // Both blocks are zeroed, so poolPriv is null, which marks a plain table, and a half-built
    // table can be handed to delete_CorrSTable.
    corrSTable_t *t = static_cast<corrSTable_t *>(VUD_CALLOC(1, sizeof(corrSTable_t)));
    privCorr_t *p = static_cast<privCorr_t *>(VUD_CALLOC(1, sizeof(privCorr_t)));
    if (t == nullptr || p == nullptr) {
        if (t != nullptr)
            VUD_FREE(t);
        if (p != nullptr)
            VUD_FREE(p);
        return nullptr;
    }
    fillRecord(t);
    t->priv = p;
    p->entryPool = VUDP_CREATE(ENTRY_POOL_CLASS);
    p->nodeName = heapCopy(nodeName);
    p->backupSetNames = heapCopy(backupSetNames);
    p->objSetName = heapCopy(objSetName);
    p->tocSetToken = tocSetToken;
    p->backupSetDataType = backupSetDataType;
    p->volumeType = volumeType;
    p->caseOverride = 0;
    // Only the starting type; ctSetTableType and ctSetObjSetInfo can change it before a load.
    p->tableType = optionsP != nullptr && optionsP->localbackupset ? CT_TABLE_LOCAL_BACKUPSET
                                                                  : CT_TABLE_NORMAL;
    p->tableHandle = new_LinkedList(entryDestructor, 0);
    p->mutex = pkCreateMutex();
    // From here on the private part is attached, so delete_CorrSTable can release whichever pieces
    // were made.
    if (p->tableHandle == nullptr || p->mutex == nullptr || p->entryPool <= 0) {
        delete_CorrSTable(t);
        return nullptr;
    }
    return t;
}

void delete_CorrSTable(corrSTable_t *t) {
    if (t == nullptr)
        return;
    privCorr_t *p = t->priv;
    if (p != nullptr) {
        if (p->tableHandle != nullptr) {
            // ctRemTable gives up when it cannot lock, so a table whose mutex could not be created
            // has its list emptied directly. Either way the entries are destroyed before their
            // pool.
            if (p->mutex != nullptr)
                ctRemTable(t);
            else
                p->tableHandle->DeleteAllItems(p->tableHandle);
            delete_LinkedList(p->tableHandle);
        }
        // ctRemTable leaves a new, empty pool behind, so one must be destroyed here even after the
        // clearing.
        if (p->entryPool > 0)
            VUDP_DESTROY(p->entryPool);
        freeString(p->nodeName);
        freeString(p->objSetName);
        freeString(p->backupSetNames);
        // Comes after the clearing, which locks it. No other thread may still be using the table
        // at this point.
        if (p->mutex != nullptr)
            pkDestroyMutex(p->mutex);
        VUD_FREE(p);
    }
    VUD_FREE(t);
}

void ctTempSetFromNode(corrSTable_t *t, const char *node) {
    if (t == nullptr || t->priv == nullptr)
        return;
    privCorr_t *p = t->priv;
    if (lockMutex(p) != 0)
        return;
    // The previous name is not kept, so a caller that wants to return to it must set it again.
    // Entries already loaded stay until the next load or clearing.
    freeString(p->nodeName);
    p->nodeName = heapCopy(node);
    unlockMutex(p);
}
