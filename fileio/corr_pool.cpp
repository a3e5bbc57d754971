// Pooled server file-space tables: the pool of tables, its operation record
// and its loads.
#include "fileio/corr_pool.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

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
#include "platform/mount_table.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "verbs/filespace_verbs.h"
#include "verbs/object_set_verbs.h"
#include "verbs/remote_op_verbs.h"
#include "verbs/restore_query_verbs.h"
#include "verbs/txn_verbs.h"

// Keeps several file-space tables behind one corrSTable_t record, keyed by token and table type,
// with one of them current at a time. new_CorrSTablePool fills the record's operations and creates
// the PrivDataPool, which the operations reach through poolPriv. A load starts in poolLoad, which
// takes the pool mutex and selects the table, then goes to poolNormalLoad or poolObjectSetLoad,
// which hold the session lock while they read the server's answers and pass file spaces to
// takeFileSpace. Entries are built by the plain table's ctAddCorrItem through buildEntry.
// delete_CorrSTablePool releases the record and its pool.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NO_MEMORY = 102;
constexpr uint8_t FUNC_LOAD_TOC = 37;
constexpr uint8_t SESS_FUNC_REASON = 86;
constexpr uint8_t SESS_PLATFORM = 7;

// The plain table's operations that work on an item alone (and the
// integrity check, which calls back through the record), taken once from a
// plain record.
struct PlainOps {
    // Stays false when the plain record could not be created, so the next call of plainOps tries
    // again; until then ops holds zeroed members.
    bool filled = false;
    corrSTable_t ops{};
};

// Creates a plain record just long enough to copy its operation pointers, then deletes it. Later
// calls return the same static copy.
PlainOps &plainOps() {
    static PlainOps p;
    if (!p.filled) {
        corrSTable_t *plain = new_CorrSTable(nullptr, nullptr, 0, 0, nullptr, 0);
        if (plain != nullptr) {
            p.ops = *plain;
            // The copied priv belongs to the plain record deleted two lines below, so it is
            // cleared to keep a dangling pointer out of the records that fillRecord makes from
            // this copy.
            p.ops.priv = nullptr;
            p.filled = true;
            delete_CorrSTable(plain);
        }
    }
    return p;
}

// The text must not be null, since strlen reads it at once; the setters test for null before they
// call. The caller owns the copy and releases it through freeString. Null means the allocation
// failed.
char *heapCopy(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(VUD_MALLOC(unsigned(n)));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

// Takes the pointer by reference and clears it, so a second call on the same member does nothing.
void freeString(char *&text) {
    if (text != nullptr)
        VUD_FREE(text);
    text = nullptr;
}

// The entry lists' item destructor: the entry is pool memory, only its
// information extension is its own.
void entryDestructor(void *item) {
    auto *e = static_cast<_CorrSInfo *>(item);
    if (e != nullptr && e->fsInfo.platformInfo != nullptr) {
        VUD_FREE(e->fsInfo.platformInfo);
        // Cleared so that a repeated call on the same entry does not free the extension twice;
        // PoolUpdateCorrItem calls this directly, outside of a list deletion.
        e->fsInfo.platformInfo = nullptr;
    }
}

PrivDataPool *poolOf(corrSTable_t *t) {
    return t != nullptr ? t->poolPriv : nullptr;
}

// A nonzero fsID decides alone and the name is then ignored: id 5 with the name "/home" matches
// the entry with id 5 whatever it is called. With id 0 the name is compared, and each entry's own
// bIsFSCaseSensitive flag chooses the exact or the case-blind comparison. Id 0 without a name
// finds nothing.
_CorrSInfo *findIn(corePrivCorr_t *c, fsID_t fsID, const char *fsName) {
    if (c == nullptr || c->tableHandle == nullptr)
        return nullptr;
    LinkedList_t *l = c->tableHandle;
    for (llNode_t *n = l->GetNextItem(l, nullptr); n != nullptr; n = l->GetNextItem(l, n)) {
        auto *e = static_cast<_CorrSInfo *>(l->GetData(l, n));
        if (fsID != 0) {
            if (e->fsID == fsID)
                return e;
        } else if (fsName != nullptr && e->fsName != nullptr &&
                   (e->bIsFSCaseSensitive ? StrCmp(e->fsName, fsName)
                                          : StriCmp(e->fsName, fsName)) == 0) {
            return e;
        }
    }
    return nullptr;
}

// Builds an entry from the record the way the plain table does, into the
// given list and pool.
int buildEntry(corePrivCorr_t *c, LinkedList_t *list, int32_t caseOverride,
               const fileSpaceInfo_t *info, _CorrSInfo **out) {
    // ctAddCorrItem expects a plain table, so a temporary record and private part on the stack
    // present the given list and the pooled table's entry pool as one. Neither outlives this call;
    // the entry itself lives on in the list and pool.
    privCorr_t view{};
    view.tableHandle = list;
    view.entryPool = c->entryPool;
    view.caseOverride = caseOverride;
    view.tableType = c->tableType;
    corrSTable_t record{};
    record.priv = &view;
    // The count tells whether an entry was appended at all. With 3 entries before and 4 after, the
    // tail is the new one; with 3 before and 3 after, the tail is an older entry and *out becomes
    // null. *out can therefore be set even when rc reports a failure, and the caller has to remove
    // that entry.
    const uint32_t before = list->GetNumItems(list);
    int rc = ctAddCorrItem(&record, info);
    *out = list->GetNumItems(list) > before && list->tail != nullptr
               ? static_cast<_CorrSInfo *>(list->GetData(list, list->tail))
               : nullptr;
    return rc;
}

// ---- record operations ---------------------------------------------------------------

uint32_t ctPoolGetNumEntries(corrSTable_t *t) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || p->current == nullptr || p->current->tableHandle == nullptr)
        return 0;
    return p->current->tableHandle->GetNumItems(p->current->tableHandle);
}

// Iterates over the current table: a null item gives the first entry, and null comes back after
// the last. The position is taken from item->node, so an entry's node must stay right even when
// its contents are replaced.
_CorrSInfo *ctPoolGetNextItem(corrSTable_t *t, _CorrSInfo *item) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || p->current == nullptr || p->current->tableHandle == nullptr)
        return nullptr;
    LinkedList_t *l = p->current->tableHandle;
    llNode_t *n = l->GetNextItem(l, item != nullptr ? item->node : nullptr);
    return n != nullptr ? static_cast<_CorrSInfo *>(l->GetData(l, n)) : nullptr;
}

_CorrSInfo *ctPoolFindItem(corrSTable_t *t, fsID_t fsID, const char *fsName) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr)
        return nullptr;
    // Without an id and without a name there is nothing to compare, so the request is traced and
    // refused before the list is walked.
    if (fsID == 0 && fsName == nullptr) {
        TRACE(TR_FS, "fsFindDrive: No valid search criteria given.\n");
        return nullptr;
    }
    return findIn(p->current, fsID, fsName);
}

int ctPoolRemTable(corrSTable_t *) {
    return RC_POOL_NOT_SUPPORTED;
}

// Stores the table type as given, unlike ctPoolSetTableType. The current table is not switched
// here; the new type takes effect when the next poolLoad asks for a table of that type. A null
// name leaves the earlier volume name in place.
void ctPoolSetObjSetInfo(corrSTable_t *t, uint8_t tableType, uint8_t volumeType,
                         const char *name) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || pkAcquireMutexNested(p->mutex) != 0)
        return;
    p->setBackupSetVolumeName(name);
    p->tableType = tableType;
    p->volumeType = volumeType;
    pkReleaseMutexNested(p->mutex);
}

void ctPoolSetTableType(corrSTable_t *t, uint8_t tableType) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || pkAcquireMutexNested(p->mutex) != 0)
        return;
    // Only the two backup-set types pass through; other values become CT_TABLE_NORMAL, which makes
    // the next load go through poolNormalLoad.
    p->tableType = tableType == CT_TABLE_BACKUPSET || tableType == CT_TABLE_LOCAL_BACKUPSET
                       ? tableType
                       : CT_TABLE_NORMAL;
    pkReleaseMutexNested(p->mutex);
}

// The flag is handed to buildEntry for entries added or updated from now on; entries already
// listed are not revisited here.
void ctPoolSetCaseSensitivity(corrSTable_t *t, int32_t flag) {
    if (PrivDataPool *p = poolOf(t))
        p->caseOverride = flag;
}

// The mutex is a nested one, so a thread that holds the table locked can still call operations
// that take the mutex themselves. Each successful lock needs its own ctPoolUnlockTable.
int ctPoolLockTable(corrSTable_t *t) {
    PrivDataPool *p = poolOf(t);
    return p != nullptr ? pkAcquireMutexNested(p->mutex) : RC_POOL_NO_CURRENT_TABLE;
}

int ctPoolUnlockTable(corrSTable_t *t) {
    PrivDataPool *p = poolOf(t);
    return p != nullptr ? pkReleaseMutexNested(p->mutex) : RC_POOL_NO_CURRENT_TABLE;
}

// Returns 0 both when there is no current table and when the current table was made without a
// token, so 0 does not tell the two apart.
uint32_t ctPoolGetTocSetToken(corrSTable_t *t) {
    PrivDataPool *p = poolOf(t);
    return p != nullptr && p->current != nullptr ? p->current->token : 0;
}

// A token is chosen only through ctPoolGetTableForToken.
int ctPoolSetTocSetToken(corrSTable_t *, uint32_t) {
    return RC_POOL_NOT_SUPPORTED;
}

int ctPoolSetBackupSetNames(corrSTable_t *t, const char *names) {
    PrivDataPool *p = poolOf(t);
    return p != nullptr ? p->setBackupSetNames(names) : RC_POOL_NO_CURRENT_TABLE;
}

void ctPoolSetBackupSetDataType(corrSTable_t *t, uint8_t dataType) {
    if (PrivDataPool *p = poolOf(t))
        p->backupSetDataType = dataType;
}

void ctPoolSetBackupSetStatusOutput(corrSTable_t *t, ZolStatusOutput *output) {
    if (PrivDataPool *p = poolOf(t))
        p->statusOutput = output;
}

// Has fsCheckAdd look up or register the file space on the server, then brings the current table
// in line with the answer. Returns 109 for a missing pool or name, RC_POOL_NO_CURRENT_TABLE
// without a current table, and RC_FS_NOT_REGISTERED where fsCheckAdd answers 2. The pool mutex is
// held across the server exchange, so the current table cannot be switched by another load
// meanwhile.
int ctPoolCheckAddFileSpace(corrSTable_t *t, Sess_o *session, const char *fsName,
                            char driveLetter, fsID_t *fsID, fileSpec_t *spec) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || fsName == nullptr)
        return 109;
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0) {
        TRACE(TR_FS, "ctPoolCheckAddFileSpace: failed to acquire mutex, rc=%d.\n", rc);
        return rc;
    }
    // Cleared before the remaining checks so that the caller reads 0 when there is no current
    // table or memory runs out.
    if (fsID != nullptr)
        *fsID = 0;
    if (p->current == nullptr) {
        TRACE(TR_FS, "ctPoolCheckAddFileSpace: error: corrtable is not valid.\n");
        pkReleaseMutexNested(p->mutex);
        return RC_POOL_NO_CURRENT_TABLE;
    }
    // Two separate blocks: the fsInfo member of the second points to the first, which receives the
    // platform information. Either allocation may fail alone, hence the separate null tests at the
    // release below.
    auto *buffer = static_cast<uint8_t *>(VUD_CALLOC(1, CT_FS_INFO_SIZE));
    auto *info = static_cast<fileSpaceInfo_t *>(VUD_CALLOC(1, sizeof(fileSpaceInfo_t)));
    if (buffer == nullptr || info == nullptr) {
        rc = RC_NO_MEMORY;
    } else {
        // Longer names are cut to CT_FS_NAME_SIZE - 1 characters, and the last byte is kept for
        // the terminator.
        StrnCpy(info->fsName, fsName, CT_FS_NAME_SIZE - 1);
        info->fsName[CT_FS_NAME_SIZE - 1] = '\0';
        info->driveLetter = driveLetter;
        info->dirDelimiter = spec != nullptr ? spec->dirDelimiter : '/';
        info->fsInfo = buffer;
        rc = fsCheckAdd(session, info, spec);
        if (rc == 0) {
            _CorrSInfo *existing = findIn(p->current, info->fsID, nullptr);
            // A file space just added on the server replaces an entry that still carries its id,
            // or becomes a new entry. One that already existed there is added only if the table
            // lacks it; a known entry is left as it is.
            if (info->fsAdded == 1) {
                if (existing != nullptr)
                    PoolUpdateCorrItem(t, existing, info);
                else
                    PoolAddCorrItem(t, info);
            } else if (existing == nullptr) {
                PoolAddCorrItem(t, info);
            }
        } else if (rc == 2) {
            rc = RC_FS_NOT_REGISTERED;
        }
        // The id is passed back whatever fsCheckAdd returned, so the return code has to be checked
        // before the id is used.
        if (fsID != nullptr)
            *fsID = info->fsID;
    }
    if (info != nullptr)
        VUD_FREE(info);
    if (buffer != nullptr)
        VUD_FREE(buffer);
    pkReleaseMutexNested(p->mutex);
    return rc;
}

// ---- loads ---------------------------------------------------------------------------

struct SessionLock {
    Sess_o *session;
    explicit SessionLock(Sess_o *s) : session(s) { session->sessLock(GETLOCK); }
    ~SessionLock() { session->sessLock(FREELOCK); }
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
};

fsBackupSetContext contextOf(const PrivDataPool *p) {
    return {p->backupSetNames, p->backupSetDataType, p->backupSetVolumeName, p->volumeType,
            p->statusOutput};
}

// Makes the server load the table of contents of the pool's backup set:
// 0 with its token in *token (0 without backup-set names), 2 when no set
// matched, 244 for an abort, 245 when it never became ready, or the code.
int poolLoadToc(Sess_o *session, PrivDataPool *p, uint32_t *token) {
    TRACE(TR_FS, "PoolLoadToc: Entering...\n");
    *token = 0;
    unsigned verbs = 0;
    int rc = 0;
    if (p->backupSetNames == nullptr || p->backupSetNames[0] == '\0') {
        TRACE(TR_FS, "PoolLoadToc: 'backupSetNames' either empty or invalid.\n");
        return 0;
    }
    // The function map is tested before anything is sent, so a server that cannot load a table of
    // contents is answered with the mapped reason code and no query goes out.
    if (!session->sessTestFuncMap(FUNC_LOAD_TOC)) {
        rc = session->sessFuncMapReasonRCToRC(session->sessGetUint8(SESS_FUNC_REASON),
                                              FUNC_LOAD_TOC);
        TRACE(TR_FS, "PoolLoadToc: failed, rc=%d.\n", rc);
        return rc;
    }
    TRACE(TR_FS, "PoolLoadToc: Querying backupsets to match %s\n", p->backupSetNames);
    std::vector<fsBackupSetRef> sets;
    rc = fsQueryBackupSets(session, contextOf(p), sets);
    if (rc != 0)
        return rc;
    const fsBackupSetRef *match = nullptr;
    // The query may return several sets; the first whose name equals backupSetNames exactly is
    // taken. The comparison covers the whole string, so a value holding more than one name would
    // have to equal a single set's name to match.
    for (const fsBackupSetRef &s : sets)
        if (StrCmp(s.name.c_str(), p->backupSetNames) == 0) {
            match = &s;
            break;
        }
    if (match == nullptr)
        rc = 2;
    else
        rc = fsLoadTocOfSet(session, p->backupSetNames, match->id, token, &verbs);
    TRACE(TR_ENTER, "PoolLoadToc: Exit with rc %d. Sent %d loadToc verbs to server.\n", rc,
          int(verbs));
    return rc;
}

// One file space of a load into the current table: updated in place when
// the table was loaded before and has it, else added.
int takeFileSpace(corrSTable_t *t, const fileSpaceInfo_t &info) {
    corePrivCorr_t *c = t->poolPriv->current;
    // The lookup is made only for a table that completed an earlier load. During a first load the
    // entry goes straight to PoolAddCorrItem, which does its own check for a repeated id.
    _CorrSInfo *existing = c->loaded ? findIn(c, info.fsID, nullptr) : nullptr;
    return existing != nullptr ? PoolUpdateCorrItem(t, existing, &info) : PoolAddCorrItem(t, &info);
}

// Receiving area for one answer, reused through the whole load. info.fsInfo points into the
// object's own buffer, so a copied Receive would still write into the original's buffer.
struct Receive {
    fileSpaceInfo_t info{};
    uint8_t buffer[CT_FS_INFO_SIZE] = {};
    Receive() { info.fsInfo = buffer; }
};

// Loads the file spaces of fromNode into the current table. The caller must hold the pool mutex,
// as poolLoad does, because current can change twice here: to the table of a freshly obtained
// token, and to another table when a failed load is dropped.
int poolNormalLoad(corrSTable_t *t, Sess_o *session) {
    PrivDataPool *p = t->poolPriv;
    // Without an options object the client counts as a backup client, so the delimiter handling
    // for API clients below is not applied.
    const uint32_t clientType = optionsP != nullptr ? optionsP->clientType : uint32_t(ctCLBackup);
    SessionLock lock(session);
    if (p->current == nullptr) {
        TRACE(TR_FS, "CtPoolGetTableNormal: error: corrtable is not valid.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    // A table without a token first gets the chance to obtain one from the pool's backup set. If
    // the server hands out token 7, getCSTableForToken makes the table for 7 current and the load
    // fills that one, leaving the table for 0 untouched. Without backup-set names the token stays
    // 0 and no switch happens.
    if (p->current->token == 0) {
        uint32_t token = 0;
        int rc = poolLoadToc(session, p, &token);
        if (rc != 0)
            return rc;
        if (token != p->current->token && p->getCSTableForToken(token, p->tableType) == nullptr) {
            TRACE(TR_FS, "CtPoolGetTableNormal: error: corrtable is not valid.\n");
            return RC_NO_MEMORY;
        }
    }
    // Read after the possible switch above; a pointer taken earlier would still name the table for
    // token 0. The token then chooses between the enhanced query and the ordinary one.
    corePrivCorr_t *c = p->current;
    const uint8_t unicode = session->sessIsUnicodeEnabled() ? 1 : 0;
    int rc = c->token != 0 ? cuFSQryEnhanced(session, p->fromNode, "*", unicode, c->token)
                           : cuFSQry(session, p->fromNode, "*", unicode);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20617, rc);
        return rc;
    }
    if (TR_FS)
        trNlsPrintf(trSrcFile, __LINE__, 20619, p->fromNode ? p->fromNode : "");
    const char *platform = session->sessGetString(SESS_PLATFORM);
    const bool nas = platform != nullptr && StrCmp(platform, "ZIMNAS") == 0;
    Receive r;
    for (;;) {
        fsQryResult out{};
        out.name = r.info.fsName;
        out.nameSize = sizeof r.info.fsName;
        out.fsID = &r.info.fsID;
        out.type = r.info.fsType;
        out.typeSize = sizeof r.info.fsType;
        out.info = r.info.fsInfo;
        out.infoLength = &r.info.fsInfoLen;
        out.delimiter = &r.info.dirDelimiter;
        out.codePage = &r.info.codePage;
        out.backStart = &r.info.backStartDate;
        out.backComplete = &r.info.backCompleteDate;
        out.incrImage = &r.info.incrImageDate;
        out.renameState = &r.info.fsRenameState;
        out.deletion = &r.info.deleteDate;
        out.maxPathLength = &r.info.maxPathLength;
        out.objectCount = &r.info.objectCount;
        // The result structure has no targets for these two in this call, so they are reset for
        // every answer, as r is shared by all of them.
        r.info.capacity = r.info.occupancy = 0;
        rc = cuGetFSQryResp(session, out);
        if (rc == 0) {
            // Has to come before the type check, which takes the delimiter as an argument, and
            // before the entry is built from the same record.
            if (nas || clientType == ctCLAPI)
                r.info.dirDelimiter = 0;
            if (fsIsFSTypeSupported(r.info.dirDelimiter, r.info.fsType) != 1)
                continue;
            if (takeFileSpace(t, r.info) != 0) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20618, 112);
                // Frees a table that was being loaded for the first time, so c must not be used
                // after this call. A table from an earlier completed load is refused by
                // removeCurrentCSTable and stays in the pool.
                p->removeCurrentCSTable();
                return RC_NO_MEMORY;
            }
            continue;
        }
        // Both codes end the list successfully. If one of them is the very first answer, the table
        // is marked as loaded with no entries, which is a valid result.
        if (rc == 2 || rc == 121) {
            c->loaded = 1;
            return 0;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20623, rc);
        p->removeCurrentCSTable();
        return rc;
    }
}

// Loads file spaces from a backup set instead of the server's ordinary list. A volume name must
// have been set through ctPoolSetObjSetInfo or at creation. Besides file spaces, the answers can
// ask for a volume or a confirmation, and both are served inside the loop before reading goes on.
int poolObjectSetLoad(corrSTable_t *t, Sess_o *session) {
    PrivDataPool *p = t->poolPriv;
    if (p->current == nullptr) {
        TRACE(TR_FS, "CtPoolGetTableObjSet: error: corrtable is not valid.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    if (p->backupSetVolumeName == nullptr) {
        TRACE(TR_FS, "CtPoolGetTableObjSet: backupset volume name is not set.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    SessionLock lock(session);
    corePrivCorr_t *c = p->current;
    // poolLoad comes here for the two backup-set types alone, so this is 1 for
    // CT_TABLE_LOCAL_BACKUPSET and 0 for CT_TABLE_BACKUPSET.
    const int nameAsGiven = c->tableType != CT_TABLE_BACKUPSET ? 1 : 0;
    const uint8_t unicode = session->sessIsUnicodeEnabled() ? 1 : 0;
    int rc = cuFSObjSetQry(session, p->fromNode, "*", p->backupSetVolumeName, &p->volumeType,
                           nameAsGiven, unicode);
    if (rc != 0) {
        TRACE(TR_FS, "CtPoolGetTableObjSetLocal: cuFSQry failed rc = %d\n", rc);
        return rc;
    }
    TRACE(TR_FS, "CtPoolGetTableObjSetLocal: cuFSQry request rc = 0\n");
    Receive r;
    for (;;) {
        // In and out value: it states the buffer's size before the call and may hold the length of
        // the previous answer, so it is set again on each pass.
        r.info.fsInfoLen = CT_FS_INFO_SIZE;
        r.info.capacity = r.info.occupancy = 0;
        rc = cuGetFSObjSetQryResp(session, r.info.fsName, sizeof r.info.fsName, &r.info.fsID,
                                  r.info.fsType, sizeof r.info.fsType, r.info.fsInfo,
                                  &r.info.fsInfoLen, nullptr, &r.info.codePage,
                                  &r.info.backStartDate, &r.info.backCompleteDate,
                                  &r.info.incrImageDate, &r.info.fsRenameState);
        if (rc == OBJSET_RC_VOLUME_FIRST || rc == OBJSET_RC_VOLUME_THIRD ||
            rc == OBJSET_RC_VOLUME_OTHER) {
            rc = fsServeVolumeRequest(session, contextOf(p), rc);
            if (rc != 0) {
                TRACE(TR_FS, "CtPoolGetTableObjSet: error: failed to send/get volume info, "
                             "rc=%d\n",
                      rc);
                return rc;
            }
            continue;
        }
        // After a successful confirmation the next answer is read. A failed one leaves its code in
        // rc, which then goes through the end-of-list and error checks below.
        if (rc == OBJSET_RC_CONFIRM) {
            rc = cuConfirmRespNum(session, 1, 1);
            if (rc == 0)
                continue;
        } else if (rc == 0) {
            if (fsIsFSTypeSupported(r.info.dirDelimiter, r.info.fsType) == 1 &&
                takeFileSpace(t, r.info) != 0) {
                TRACE(TR_FS, "CtPoolGetTableObjSetLocal: failed rc=%d\n.", RC_NO_MEMORY);
                p->removeCurrentCSTable();
                return RC_NO_MEMORY;
            }
            continue;
        }
        // Here 42 ends the list as well, in addition to the two codes poolNormalLoad accepts.
        if (rc == 2 || rc == 42 || rc == 121) {
            c->loaded = 1;
            return 0;
        }
        TRACE(TR_FS, "CtPoolGetTableObjSetLocal: cuGetFSQryResp failed rc = %d\n", rc);
        p->removeCurrentCSTable();
        return rc;
    }
}

// Common path of both load operations; fn serves the trace alone. The mutex is taken before the
// session lock that the loads acquire, and the selection and filling of the table happen under one
// hold of it. getCSTableForToken takes the same mutex again, which works because it is nested.
int poolLoad(corrSTable_t *t, Sess_o *session, uint32_t token, const char *fn) {
    TRACE(TR_FS, "%s: Entering.\n", fn);
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || session == nullptr)
        return RC_POOL_NO_CURRENT_TABLE;
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0) {
        TRACE(TR_FS, "%s: failed to acquire mutex, rc=%d.\n", fn, rc);
        return rc;
    }
    // Creates the table if the pool has none for this token and type, and makes it current, which
    // is where the load functions find it.
    if (p->getCSTableForToken(token, p->tableType) == nullptr) {
        TRACE(TR_FS, "%s: error: corrtable is not valid.\n", fn);
        pkReleaseMutexNested(p->mutex);
        return RC_POOL_NO_CURRENT_TABLE;
    }
    rc = p->tableType == CT_TABLE_BACKUPSET || p->tableType == CT_TABLE_LOCAL_BACKUPSET
             ? poolObjectSetLoad(t, session)
             : poolNormalLoad(t, session);
    pkReleaseMutexNested(p->mutex);
    TRACE(TR_FS, "%s: Exit, rc=%d.\n", fn, rc);
    return rc;
}

// Asks for token 0, so the table without a token becomes current first even if an earlier load
// left a token's table current. With backup-set names set, a normal load then obtains a token
// again.
int ctPoolGetTable(corrSTable_t *t, Sess_o *session) {
    return poolLoad(t, session, 0, "ctPoolGetTable");
}

int ctPoolGetTableForToken(corrSTable_t *t, Sess_o *session, uint32_t token) {
    return poolLoad(t, session, token, "ctPoolGetTableForToken");
}

void fillRecord(corrSTable_t *t) {
    // The assignment that follows overwrites the whole record, so it has to precede the pooled
    // operations and the clearing of both private pointers.
    const corrSTable_t &plain = plainOps().ops;
    *t = plain; // the getters that work on an item, and the integrity check
    t->ctGetTable = ctPoolGetTable;
    t->ctGetTableForToken = ctPoolGetTableForToken;
    t->ctRemTable = ctPoolRemTable;
    t->ctCheckAddFileSpace = ctPoolCheckAddFileSpace;
    t->ctGetNumEntries = ctPoolGetNumEntries;
    t->ctGetNextItem = ctPoolGetNextItem;
    t->ctFindItem = ctPoolFindItem;
    t->ctSetObjSetInfo = ctPoolSetObjSetInfo;
    t->ctSetTableType = ctPoolSetTableType;
    t->ctSetCaseSensitivity = ctPoolSetCaseSensitivity;
    t->ctLockTable = ctPoolLockTable;
    t->ctUnlockTable = ctPoolUnlockTable;
    t->ctGetTocSetToken = ctPoolGetTocSetToken;
    t->ctSetTocSetToken = ctPoolSetTocSetToken;
    t->ctSetBackupSetNames = ctPoolSetBackupSetNames;
    t->ctSetBackupSetDataType = ctPoolSetBackupSetDataType;
    t->ctSetBackupSetStatusOutput = ctPoolSetBackupSetStatusOutput;
    t->priv = nullptr;
    t->poolPriv = nullptr;
}

} // namespace

// ---- the pool --------------------------------------------------------------------------

PrivDataPool::~PrivDataPool() {
    TRACE(TR_FS, "~PrivDataPool: Entering...\n");
    current = nullptr;
    freeString(backupSetVolumeName);
    freeString(backupSetNames);
    freeString(fromNode);
    if (poolList != nullptr) {
        // RemoveCSTable returns 1 when it freed the table and deleted its node. On 0 the node is
        // still at the head, so it is deleted here; otherwise the loop would not advance.
        while (poolList->head != nullptr)
            if (RemoveCSTable(poolList->head) == 0)
                poolList->DeleteItem(poolList, poolList->head);
        delete_LinkedList(poolList);
        poolList = nullptr;
    }
    if (mutex != nullptr)
        pkDestroyMutex(mutex);
    mutex = nullptr;
    TRACE(TR_FS, "~PrivDataPool: Exit.\n");
}

// Builds the pool and its first table, which becomes current. Null means that some step failed and
// that the partly built pool has already been released.
PrivDataPool *PrivDataPool::createInstance(const char *nodeName, const char *backupSetNames,
                                           uint32_t token, uint8_t backupSetDataType,
                                           const char *volumeName, uint8_t volumeType,
                                           uint8_t tableType) {
    TRACE(TR_FS, "createInstance: Entering...\n");
    void *mem = VUD_CALLOC(1, sizeof(PrivDataPool));
    if (mem == nullptr) {
        TRACE(TR_FS, "createInstance: error: failed to create instance of PrivDataPool.\n");
        return nullptr;
    }
    // Constructed in place because the memory comes from VUD_CALLOC; destroyInstance is the
    // counterpart that runs the destructor and frees the block.
    auto *p = new (mem) PrivDataPool();
    // The pool's list has no item destructor, so deleting a node leaves its table alone; tables
    // are released through RemoveCSTable.
    p->poolList = new_LinkedList(nullptr, 0);
    p->tableType = tableType;
    p->backupSetDataType = backupSetDataType;
    p->mutex = pkCreateMutex();
    bool ok = p->poolList != nullptr && p->mutex != nullptr &&
              p->setBackupSetVolumeName(volumeName) == 0 &&
              p->setBackupSetNames(backupSetNames) == 0 && p->setFromNode(nodeName) == 0;
    p->volumeType = volumeType;
    p->caseOverride = 0;
    // Comes after the ok test because getCSTableForToken needs both the mutex and the list. The
    // destructor tests its members for null, so destroyInstance copes with a pool that stopped
    // halfway.
    if (!ok || p->getCSTableForToken(token, tableType) == nullptr) {
        destroyInstance(p);
        return nullptr;
    }
    TRACE(TR_FS, "createInstance: Exit.\n");
    return p;
}

void PrivDataPool::destroyInstance(PrivDataPool *pool) {
    if (pool == nullptr)
        return;
    pool->~PrivDataPool();
    VUD_FREE(pool);
}

// Selects the table for a token and type, creating an empty one if needed, and makes it current.
// Tables for token 0 and token 7 of the same type exist side by side, and switching between them
// keeps their entries. If creation fails, current becomes null; if the mutex cannot be taken,
// current is unchanged.
corePrivCorr_t *PrivDataPool::getCSTableForToken(uint32_t token, uint8_t type) {
    TRACE(TR_FS, "getCSTableForToken: requested table: token=%d, tableType=%d.\n", int(token),
          int(type));
    int rc = pkAcquireMutexNested(mutex);
    if (rc != 0) {
        TRACE(TR_FS, "getCSTableForToken: failed to acquire mutex, rc=%d.", rc);
        return nullptr;
    }
    if (current != nullptr && current->tableType == type && current->token == token) {
        TRACE(TR_FS,
              "getCSTableForToken: requested table (token=%d, tableType=%d) is the current one. "
              "no further lookup.\n",
              int(token), int(type));
        pkReleaseMutexNested(mutex);
        return current;
    }
    corePrivCorr_t *table = FindPrivData(token, type);
    if (table == nullptr) {
        table = CreatePrivData(token, type);
        if (table != nullptr && poolList->InsertAtBottom(poolList, table) == nullptr) {
            // The table is not on the list at this point, so this call finds no node for it and
            // simply frees it.
            RemoveCSTable(table);
            table = nullptr;
        }
        if (table == nullptr) {
            TRACE(TR_FS, "getCSTableForToken: error: can not provide requested table.\n");
            current = nullptr;
            pkReleaseMutexNested(mutex);
            TRACE(TR_FS, "getCSTableForToken: Exit.\n");
            return nullptr;
        }
    }
    current = table;
    pkReleaseMutexNested(mutex);
    return table;
}

// Drops the current table after a failed load, provided it has not completed one before.
// Afterwards another table is current: the first on the list, or a new one for token 0 and type 0
// when the list is empty. Returns RC_NO_MEMORY if that new table cannot be made.
int PrivDataPool::removeCurrentCSTable() {
    if (current == nullptr) {
        TRACE(TR_FS, "removeCurrentCSTable: error: corrtable is not valid.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    if (current->loaded) {
        TRACE(TR_FS, "removeCurrentCSTable: corrtable can not be removed as it is not empty.\n");
        return RC_POOL_EXISTS_OR_LOADED;
    }
    corePrivCorr_t *gone = current;
    // Detached before the table is freed, so current does not point to released memory in between.
    current = nullptr;
    RemoveCSTable(gone);
    if (poolList->head != nullptr)
        current = static_cast<corePrivCorr_t *>(poolList->GetData(poolList, poolList->head));
    else
        getCSTableForToken(0, 0);
    if (current == nullptr)
        return RC_NO_MEMORY;
    TRACE(TR_FS, "removeCurrentCSTable: Exit.\n");
    return 0;
}

// Takes no lock of its own; getCSTableForToken calls it with the mutex held. Token and type must
// both match.
corePrivCorr_t *PrivDataPool::FindPrivData(uint32_t token, uint8_t type) {
    if (poolList == nullptr)
        return nullptr;
    for (llNode_t *n = poolList->head; n != nullptr; n = n->next) {
        auto *c = static_cast<corePrivCorr_t *>(n->data);
        if (c != nullptr && c->token == token && c->tableType == type)
            return c;
    }
    return nullptr;
}

// Makes an empty table without listing it; the caller inserts it or frees it. Each failed step
// releases what the earlier steps obtained, so null leaves nothing behind.
corePrivCorr_t *PrivDataPool::CreatePrivData(uint32_t token, uint8_t type) {
    auto *c = static_cast<corePrivCorr_t *>(VUD_CALLOC(1, sizeof(corePrivCorr_t)));
    if (c == nullptr) {
        TRACE(TR_FS, "CreatePrivData: error: failed to allocate memory for the corrtable.\n");
        return nullptr;
    }
    c->entryPool = VUDP_CREATE(1);
    if (c->entryPool <= 0) {
        TRACE(TR_FS, "CreatePrivData: error: failed to allocate memory for the corrtable's "
                     "internal data.\n");
        VUD_FREE(c);
        return nullptr;
    }
    c->tableHandle = new_LinkedList(entryDestructor, 0);
    if (c->tableHandle == nullptr) {
        TRACE(TR_FS, "CreatePrivData: error: failed to initialize corrtable's internal structure. "
                     "The possible reason: there is not enough memory.\n");
        VUDP_DESTROY(c->entryPool);
        VUD_FREE(c);
        return nullptr;
    }
    c->tableType = type;
    c->token = token;
    c->loaded = 0;
    TRACE(TR_FS, "CreatePrivData: table with token=%d and tableType=%d was successfully created.\n",
          int(token), int(type));
    return c;
}

namespace {

// The entries are deleted before the entry pool is destroyed: entryDestructor reads each entry to
// free its information extension, and the entries themselves lie in that pool.
void freeTable(corePrivCorr_t *c) {
    if (c->tableHandle != nullptr) {
        c->tableHandle->DeleteAllItems(c->tableHandle);
        delete_LinkedList(c->tableHandle);
    }
    if (c->entryPool > 0)
        VUDP_DESTROY(c->entryPool);
    VUD_FREE(c);
}

} // namespace

// Returns 1 when the table was freed and its node removed, and 0 when nothing was done, in which
// case a given node is still on the list. The destructor relies on this difference.
int PrivDataPool::RemoveCSTable(llNode_t *node) {
    if (poolList == nullptr || poolList->head == nullptr) {
        TRACE(TR_FS, "RemoveCSTable2: error: corrtable can not be removed as pool is either not "
                     "valid or empty.\n");
        return 0;
    }
    if (node == nullptr || node->data == nullptr) {
        TRACE(TR_FS, "RemoveCSTable2: table to remove is not valid. nothing to remove.\n");
        return 0;
    }
    auto *c = static_cast<corePrivCorr_t *>(node->data);
    // Keeps current from pointing to the table freed next, whichever path led here.
    if (c == current)
        current = nullptr;
    freeTable(c);
    poolList->DeleteItem(poolList, node);
    return 1;
}

// Searches by token and type, which identify a table because getCSTableForToken creates one only
// after FindPrivData found none. A table that is not listed is freed as well, although the result
// is then 0, so the caller must not use the pointer after either result.
int PrivDataPool::RemoveCSTable(corePrivCorr_t *table) {
    if (poolList == nullptr || poolList->head == nullptr) {
        TRACE(TR_FS, "RemoveCSTable: error: corrtable can not be removed as pool is either not "
                     "valid or empty.\n");
        if (table != nullptr && FindPrivData(table->token, table->tableType) != table)
            freeTable(table); // made but never listed
        return 0;
    }
    for (llNode_t *n = poolList->head; n != nullptr; n = n->next) {
        auto *c = static_cast<corePrivCorr_t *>(n->data);
        if (c != nullptr && table != nullptr && c->token == table->token &&
            c->tableType == table->tableType)
            return RemoveCSTable(n);
    }
    TRACE(TR_FS, "RemoveCSTable: error: table to remove was not found. tables in the pool %d.\n",
          int(poolList->GetNumItems(poolList)));
    if (table != nullptr)
        freeTable(table); // made but never listed
    return 0;
}

// A null node keeps the earlier value and still returns 0, so createInstance succeeds without a
// node name.
int PrivDataPool::setFromNode(const char *node) {
    if (node == nullptr) {
        TRACE(TR_FS, "setFromNode: passed in 'setFromNode' param is not valid. If it is not reset "
                     "to meaningful value, subsequent request for filespaces will fail.\n");
        return 0;
    }
    char *copy = heapCopy(node);
    if (copy == nullptr) {
        TRACE(TR_FS, "setFromNode: error: failed to set 'setFromNode'. The possible reason: not "
                     "enough memory.\n");
        return RC_NO_MEMORY;
    }
    // The old text is released only once the copy exists, so a failed allocation keeps the earlier
    // value. The same order is used in the two setters below.
    freeString(fromNode);
    fromNode = copy;
    return 0;
}

// Null keeps the earlier names, while an empty string replaces them and makes poolLoadToc return
// without asking the server.
int PrivDataPool::setBackupSetNames(const char *names) {
    if (names == nullptr) {
        TRACE(TR_FS, "setBackupSetNames: passed in 'backupSetNames' param is empty.\n");
        return 0;
    }
    char *copy = heapCopy(names);
    if (copy == nullptr) {
        TRACE(TR_FS, "setBackupSetNames: error: failed to set backupSetNames. The possible "
                     "reason: not enough memory.\n");
        return RC_NO_MEMORY;
    }
    freeString(backupSetNames);
    backupSetNames = copy;
    return 0;
}

// Null leaves the earlier name, or none; poolObjectSetLoad refuses to run while no name is set.
int PrivDataPool::setBackupSetVolumeName(const char *name) {
    if (name == nullptr) {
        TRACE(TR_FS, "setBackupSetVolumeName: passed in 'backupSetVolumeName' param is empty.\n");
        return 0;
    }
    char *copy = heapCopy(name);
    if (copy == nullptr) {
        TRACE(TR_FS, "setBackupSetVolumeName: error: failed to set backupSetVolumeName. The "
                     "possible reason: not enough memory.\n");
        return RC_NO_MEMORY;
    }
    freeString(backupSetVolumeName);
    backupSetVolumeName = copy;
    return 0;
}

// ---- creation ---------------------------------------------------------------------------

corrSTable_t *new_CorrSTablePool(const char *nodeName, const char *backupSetNames,
                                 uint32_t token, uint8_t backupSetDataType,
                                 const char *volumeName, uint8_t volumeType) {
    TRACE(TR_FS, "new_CorrSTablePool: Entering...\n");
    auto *t = static_cast<corrSTable_t *>(VUD_CALLOC(1, sizeof(corrSTable_t)));
    if (t == nullptr) {
        TRACE(TR_FS, "new_CorrSTablePool: failed to allocate memory forthe pool of corrtables.\n");
        return nullptr;
    }
    // Must run before the pool is attached, since it sets poolPriv to null.
    fillRecord(t);
    // The options decide the first table's type; the type can be changed later through the record,
    // and the next load then selects a table of the new type.
    const uint8_t type =
        optionsP != nullptr && optionsP->localbackupset ? CT_TABLE_LOCAL_BACKUPSET : CT_TABLE_NORMAL;
    t->poolPriv = PrivDataPool::createInstance(nodeName, backupSetNames, token, backupSetDataType,
                                               volumeName, volumeType, type);
    if (t->poolPriv == nullptr) {
        VUD_FREE(t);
        return nullptr;
    }
    TRACE(TR_FS, "new_CorrSTablePool: pool of corrtable was sucessfullycreated.\n");
    return t;
}

void delete_CorrSTablePool(corrSTable_t *t) {
    if (t == nullptr)
        return;
    PrivDataPool::destroyInstance(t->poolPriv);
    t->poolPriv = nullptr;
    VUD_FREE(t);
}

// Appends an entry to the current table and refuses an id that is already there with
// RC_POOL_EXISTS_OR_LOADED. Id 0 is not checked for repetition, because findIn treats it as a
// search by name and gets no name here.
int PoolAddCorrItem(corrSTable_t *t, const fileSpaceInfo_t *info) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || p->current == nullptr) {
        TRACE(TR_FS, "PoolAddCorrItem: error: corrtable is not valid.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    if (info == nullptr)
        return 109;
    if (findIn(p->current, info->fsID, nullptr) != nullptr) {
        TRACE(TR_FS, "PoolAddCorrItem: error: only new entries can be added to  a pool of "
                     "corrtables; existing entries can only be updated.\n");
        return RC_POOL_EXISTS_OR_LOADED;
    }
    _CorrSInfo *e = nullptr;
    int rc = buildEntry(p->current, p->current->tableHandle, p->caseOverride, info, &e);
    if (rc != 0) {
        TRACE(TR_FS, "PoolAddCorrItem: error: failed to create new correntry.\n");
        // A failed build may already have appended its entry, so it is taken out again and the
        // table stays as it was. Every build failure is reported as RC_NO_MEMORY.
        if (e != nullptr)
            p->current->tableHandle->DeleteItem(p->current->tableHandle, e->node);
        return RC_NO_MEMORY;
    }
    return 0;
}

// Replaces an entry's contents but keeps its address and list position, so pointers to it and a
// running iteration remain usable. The old contents are untouched until the new ones are complete.
int PoolUpdateCorrItem(corrSTable_t *t, _CorrSInfo *item, const fileSpaceInfo_t *info) {
    PrivDataPool *p = poolOf(t);
    if (p == nullptr || p->current == nullptr) {
        TRACE(TR_FS, "PoolUpdateCorrItem: error: corrtable is not valid.\n");
        return RC_POOL_NO_CURRENT_TABLE;
    }
    if (item == nullptr || info == nullptr)
        return 109;
    // The new values are built apart, then moved over the entry.
    LinkedList_t *scratch = new_LinkedList(nullptr, 0);
    if (scratch == nullptr)
        return RC_NO_MEMORY;
    _CorrSInfo *fresh = nullptr;
    int rc = buildEntry(p->current, scratch, p->caseOverride, info, &fresh);
    if (rc != 0 || fresh == nullptr) {
        // The scratch list frees no extension, so that of a half-built entry is released by hand.
        if (fresh != nullptr)
            entryDestructor(fresh);
        scratch->DeleteAllItems(scratch);
        delete_LinkedList(scratch);
        return RC_NO_MEMORY;
    }
    entryDestructor(item); // the previous information extension
    // The structure copy below also overwrites the node with the one in the scratch list, which is
    // about to be deleted. The saved node is put back so that ctPoolGetNextItem can continue from
    // this entry.
    llNode_t *node = item->node;
    *item = *fresh;
    item->node = node;
    scratch->DeleteAllItems(scratch);
    delete_LinkedList(scratch);
    return 0;
}
