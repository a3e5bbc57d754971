// The client file-space table (corrCTable_t) and its entries.
#include "fileio/corr_ctable.h"

#include <cstring>
#include <new>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_subsystem.h"
#include "platform/mount_table.h"
#include "platform/threads.h"
#include "snapshot/nas_volume.h"
#include "taskstatus/journal_client.h"

// Keeps a table of the file systems a client operation works on, as a list of entries whose memory
// comes from one pool. An entry starts either in the mount-table walk of ctGetTable or in a single
// request to ctCheckAddFileSpace; both gather a fioStatFSInfo and pass it to addEntry while
// holding the nested mutex. addEntry copies the record and its strings into the pool and links the
// entry. Entry pointers and string pointers handed to callers therefore stay valid only until
// ctRemTable destroys the pool. new_CorrCTable wires the operations into the record, and
// delete_CorrCTable tears everything down.
static const char trSrcFile[] = __FILE_NAME__;

struct corrCTablePriv_t {
    LinkedList_t *list; // the entries in the order they were added; nodes on the heap
    int pool;           // every entry and string; 0 after ctRemTable
    MutexDesc *mutex;   // nested
};

namespace {

constexpr uint32_t FS_TYPE_VIRTUAL = 48;
constexpr uint32_t FS_TYPE_VSS = 56;
constexpr uint32_t FS_TYPE_NFS3 = 27;
// Compared for equality in virtualStatFS, not tested as a mask: 67108864 selects the VSS type,
// while 67108865, with one more bit set, does not.
constexpr uint32_t SYSOBJ_VSS_ONLY = 67108864; // bit 26 alone
// Once jnlContact has returned 0, a state other than this one marks the file system as journaled.
constexpr jnlFlag JOURNAL_STATE_NOT_JOURNALED = 3;

// A pool copy of text (null taken as empty); null when the copy fails.
char *poolCopy(int pool, const char *text) {
    // A null source becomes an empty string, so a null result can only mean that the copy failed.
    // addEntry relies on that when it checks its strings.
    return mpStrDup(pool, text != nullptr ? text : "");
}

// Sets *field to a pool copy of value, or clears it for a null or empty
// value; 102 when the table has no pool or the copy fails.
int setPoolString(corrCTable_t *t, char **field, const char *value) {
    if (t == nullptr || t->priv == nullptr)
        return 102;
    // Clearing is handled before the pool is examined, so it still succeeds after ctRemTable has
    // set the pool to 0. The previous string is not freed here; its memory belongs to the pool.
    if (value == nullptr || *value == '\0') {
        *field = nullptr;
        return 0;
    }
    if (t->priv->pool == 0)
        return 102;
    char *copy = mpStrDup(t->priv->pool, value);
    // On failure *field still holds its earlier value, because it is assigned only after the copy
    // is known to be good.
    if (copy == nullptr)
        return 102;
    *field = copy;
    return 0;
}

// Orders an entry's name against a search key, using the case rule of that entry, so one search
// over the list can compare exactly for one file system and without case for the next. With
// bIsFSCaseSensitive 0, "/Data" equals "/data"; with 1 it does not.
dsCompare_t compareNames(const _CorrCInfo *e, const char *name, const char *key) {
    // Two nulls count as equal and a null sorts before a real string, which keeps null pointers
    // away from StrCmp and StriCmp.
    if (name == nullptr || key == nullptr)
        return name == key ? dsEqual : (name == nullptr ? dsLess : dsGreater);
    int c = e->bIsFSCaseSensitive ? StrCmp(name, key) : StriCmp(name, key);
    return c == 0 ? dsEqual : (c > 0 ? dsGreater : dsLess);
}

// The name the server knows the file space by (messages for unlabelled and
// unavailable ones); null when no text can be built.
char *fileSpaceName(int pool, const fioStatFSInfo *info) {
    char *text = nullptr;
    // The flags are tried from best to worst. Available and labelled gives the real name;
    // available without a label gives the unlabelled text; not available gives the drive-not-ready
    // text when fsFlag2 is set, otherwise the unavailable text.
    if (info->fsIsRealFS && info->fsFlag1)
        return poolCopy(pool, info->fsName);
    if (info->fsIsRealFS)
        nlMessage(&text, MSG_CT_UNLABELLED);
    else if (info->fsFlag2)
        nlMessage(&text, MSG_CT_DRIVE_NOT_READY, (int)info->fsDriveLetter);
    else
        nlMessage(&text, MSG_CT_UNAVAILABLE);
    // text starts as null, so it is still null here if nlMessage produced nothing.
    if (text == nullptr)
        return nullptr;
    // The message text is a separate allocation, so it is copied into the pool and then released.
    // The entry's name then has the same lifetime as the entry.
    char *name = mpStrDup(pool, text);
    VUD_FREE(text);
    return name;
}

// Adds the entry of the file specification's file space from its file-system information.
// The information record maps: fsIsRealFS available, fsFlag1 labelled,
// fsFlag2 drive not ready, fsName the path (also mount path and label).
int addEntry(corrCTable_t *t, fileSpec_t *spec, const fioStatFSInfo *info, int journaled,
             corrCID_t *cid) {
    // Both callers hold the table mutex here, which protects the list insert and the
    // duplicate-name walk below. *cid, the spec and the list are left untouched when a copy fails,
    // though the pool memory already used stays allocated until the pool is destroyed.
    corrCTablePriv_t *p = t->priv;
    if (p->pool == 0 || p->list == nullptr)
        return 102;
    void *mem = mpAlloc(p->pool, sizeof(_CorrCInfo));
    if (mem == nullptr)
        return 102;
    // Constructing in place gives every field its default, so fields not assigned below, such as
    // the NAS strings and the snapshot state, start as null or 0 whatever the pool memory
    // contained.
    _CorrCInfo *e = new (mem) _CorrCInfo{};
    e->fsDelimiter = info->fsSeparator;
    e->fsAttributes = info->fsAttributes;
    e->driveLetter = info->fsDriveLetter;
    e->capacity = info->fsCapacity;
    e->occupancy = info->fsOccupancy;
    e->capacityKB = info->fsCapacityKB;
    e->blockSize = info->fsBlockSize;
    e->percentUsed = info->fsPercntUsed;
    e->bRemote = (int32_t)info->fsRemote;
    e->bRemovable = (int32_t)info->fsRemovable;
    e->bAvailable = (int32_t)info->fsIsRealFS;
    e->bLabelled = (int32_t)info->fsFlag1;
    e->bDriveNotReady = (int32_t)info->fsFlag2;
    e->bVirtualMountPoint = (int32_t)info->fsVirtualMountPoint;
    e->rootInode = (uint32_t)info->fsInode;
    e->rootDevice = (uint32_t)info->fsDevice;
    e->fsTypeCode = (uint16_t)info->fsTypeCode;
    e->isMSDfs = info->fsIsMSDfs;
    e->fsWord1 = info->fsZero1;
    e->bIsClusterDisk = info->fsClusterDisk;
    e->bIsFSCaseSensitive = (int32_t)info->bIsFSCaseSensitive;
    e->bJournaled = journaled;
    // The entry's own address serves as its identity, which lets ctFindItem turn a cid back into
    // an entry with a cast instead of a search.
    e->corrCID = e;

    e->fsName = fileSpaceName(p->pool, info);
    e->fsAccess = poolCopy(p->pool, spec->fs);
    e->fsType = poolCopy(p->pool, info->fsType);
    e->serverName = poolCopy(p->pool, spec->serverName);
    e->targetService = poolCopy(p->pool, spec->targetService);
    // virtualStatFS leaves fsFlag1 at 0, so fileSpaceName has just returned the unlabelled text
    // for a virtual file space. The spec's file-space name replaces it here. The test needs fsType
    // to be copied first, and a failed copy is caught by the completeness check below.
    if (e->fsType != nullptr && StrCmp(e->fsType, "ZIMVFS") == 0)
        e->fsName = poolCopy(p->pool, spec->fs);
    // Mount path and label are optional, so a null there is an error only when the matching flag
    // asked for the string. copied stays true when neither flag is set and turns false at the
    // first failed copy.
    bool copied = true;
    if (e->bVirtualMountPoint == 1)
        copied = (e->mountPath = poolCopy(p->pool, info->fsName)) != nullptr;
    if (e->bLabelled)
        copied = copied && (e->volumeLabel = poolCopy(p->pool, info->fsName)) != nullptr;
    // An entry that is not complete never joins the list.
    if (!copied || e->fsName == nullptr || e->fsType == nullptr || e->fsAccess == nullptr ||
        e->serverName == nullptr || e->targetService == nullptr)
        return 102;
    // The node is kept in the entry because ctGetNextItem resumes a walk from entry->listNode.
    e->listNode = p->list->InsertAtBottom(p->list, e);
    if (e->listNode == nullptr)
        return 102;

    // A removable, labelled volume can carry the same label as another one. When the names match
    // but the access paths differ, both entries are marked. For example, two media labelled
    // "/BACKUP" reached through different paths each get bDuplicateName 1. The new entry is
    // already linked, so the walk can meet it and o != e skips it.
    if (e->bLabelled == 1 && e->bRemovable == 1) {
        for (_CorrCInfo *o = t->ctGetNextItem(t, nullptr, CT_CLASS_ALL); o != nullptr;
             o = t->ctGetNextItem(t, o, CT_CLASS_ALL))
            if (o != e && strStrCmpFS(o->fsName, e->fsName) == 0 &&
                StrCmp(o->fsAccess, e->fsAccess) != 0)
                o->bDuplicateName = e->bDuplicateName = 1;
    }
    *cid = e->corrCID;
    // The spec now points at pool memory, so that link must not be followed after ctRemTable.
    fmSetCorrEntry(spec, e);
    fmSetFSCaseSensitivity(spec, (int)e->bIsFSCaseSensitive);
    return 0;
}

// Puts the NAS information of the new entry's remote file system.
int addNasInfo(corrCTable_t *t, nsDiskMapper_t **mapper, corrCID_t cid, uint32_t typeCode,
               fileSpec_t *spec) {
    // The mapper is created when the first NFS entry needs it and reused for later ones through
    // the caller's pointer. ctGetTable owns it and frees it after the walk, also when this
    // function fails.
    if (*mapper == nullptr) {
        int rc = nsInitDiskMapper(mapper);
        if (rc != 0)
            return rc;
    }
    // The buffers start as empty strings, so an output that the lookup does not fill reaches
    // setPoolString as empty and leaves the field null.
    char server[NS_NAS_FIELD_SIZE] = "", volume[NS_NAS_FIELD_SIZE] = "";
    char exportPath[NS_NAS_FIELD_SIZE] = "", options[NS_NAS_FIELD_SIZE] = "";
    int32_t diskMapRc = 0;
    // Two results come back: rc decides whether to go on, while diskMapRc is only recorded in the
    // entry for later readers.
    int rc = nsGetNasVolumeInfo(*mapper, typeCode, spec->fs, volume, server, exportPath, options,
                                &diskMapRc);
    if (rc != 0)
        return rc;
    _CorrCInfo *e = t->ctFindItem(t, cid, nullptr, nullptr);
    // The chain stops at the first setter that fails; values stored before it remain in the entry,
    // which is already in the list.
    if ((rc = t->ctSetRemoteServer(t, e, server)) != 0 ||
        (rc = t->ctSetRemoteVolume(t, e, volume)) != 0 ||
        (rc = t->ctSetPsDiskMapRC(t, e, diskMapRc)) != 0 ||
        (rc = t->ctSetRemoteExportPath(t, e, exportPath)) != 0 ||
        (rc = t->ctSetRemoteMntOptions(t, e, options)) != 0)
        return rc;
    return 0;
}

// ---- Operations -----------------------------------------------------------------

int ctGetTable(corrCTable_t *t, uint16_t classMask, const char *server, const char *node,
               Comm_p *journal, int nasFlag) {
    if (t == nullptr || t->priv == nullptr)
        return 109;
    corrCTablePriv_t *p = t->priv;
    fioStatFSInfo *info = static_cast<fioStatFSInfo *>(VUD_CALLOC(1, sizeof(fioStatFSInfo)));
    if (info == nullptr)
        return 102;
    // Journal use needs both names. signedOn records that the session was opened here: a session
    // passed in by the caller is never closed, and a failed sign-on just builds the table with no
    // entry marked as journaled.
    bool useJournal = server != nullptr && node != nullptr;
    bool signedOn = false;
    if (useJournal && journal == nullptr) {
        journal = jnlSignon(nullptr);
        signedOn = journal != nullptr;
        useJournal = signedOn;
    }

    int rc = pkAcquireMutexNested(p->mutex);
    // The mutex is not held on this path, so only the session opened here and the info record need
    // releasing.
    if (rc != 0) {
        if (signedOn)
            jnlClose(journal);
        VUD_FREE(info);
        return rc;
    }
    // A rebuild replaces the list contents but does not shrink the pool: building twice keeps the
    // memory of both sets of entries until ctRemTable.
    if (p->list != nullptr)
        p->list->DeleteAllItems(p->list); // entries stay in the pool
    fileSpec_t *spec = fmNewFileSpec("", "", "");
    FileSystemQuery_t *fsList = spec != nullptr ? new_FileSpaceList(classMask) : nullptr;
    nsDiskMapper_t *mapper = nullptr;
    if (spec == nullptr || fsList == nullptr || p->pool == 0) {
        rc = 102;
    } else {
        for (;;) {
            // next carries the outcome of each step in turn: the query, then addEntry, then
            // addNasInfo. Each later step runs only while it is 0.
            int next = fsList->next(fsList, info, spec);
            if (next == RC_FS_LIST_END)
                break;
            if (next == 0) {
                int journaled = 0;
                if (useJournal) {
                    jnlFlag state = 0;
                    if (jnlContact(journal, nullptr, server, node, spec, 0, &state) == 0 &&
                        state != JOURNAL_STATE_NOT_JOURNALED)
                        journaled = 1;
                }
                corrCID_t cid = nullptr;
                next = addEntry(t, spec, info, journaled, &cid);
                // The NAS lookup runs only for a remote file system of one of the two NFS types,
                // and only when the caller passed nasFlag as exactly 1.
                if (next == 0 && (info->fsTypeCode == FS_TYPE_NFS ||
                                  info->fsTypeCode == FS_TYPE_NFS3) &&
                    info->fsRemote && nasFlag == 1)
                    next = addNasInfo(t, &mapper, cid, info->fsTypeCode, spec);
            }
            // A file system that cannot be examined (124) is skipped and rc stays 0. Another
            // failure ends the walk and becomes the result, with the entries added so far still in
            // the list.
            if (next == RC_CT_FS_NOT_EXAMINED)
                continue;
            if (next != 0) {
                rc = next;
                break;
            }
        }
    }
    // Reached on success and failure alike once the mutex is held, so each resource is released
    // only if it was obtained.
    if (mapper != nullptr)
        nsFreeDiskMapper(mapper);
    if (fsList != nullptr)
        delete_FileSpaceList(fsList);
    if (spec != nullptr)
        fmDeleteFileSpec(spec);
    if (signedOn)
        jnlClose(journal);
    pkReleaseMutexNested(p->mutex);
    VUD_FREE(info);
    return rc;
}

// Invalidates every entry, string and cid given out earlier.
int ctRemTable(corrCTable_t *t) {
    if (t == nullptr || t->priv == nullptr)
        return 109;
    corrCTablePriv_t *p = t->priv;
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0)
        return rc;
    if (p->pool != 0) {
        VUDP_DESTROY(p->pool);
        // The 0 makes later adds and string setters return 102, and stops delete_CorrCTable from
        // destroying the pool a second time.
        p->pool = 0;
    }
    if (p->list != nullptr && !p->list->IsEmpty(p->list))
        p->list->DeleteAllItems(p->list);
    pkReleaseMutexNested(p->mutex);
    return 0;
}

// Looks for the spec's access name first and examines the file system only when no entry has it,
// so repeated calls for one path return the same cid. The search and the insert share one hold of
// the mutex; without that, two threads could both miss and both add. *cid is written only on
// success.
int ctCheckAddFileSpace(corrCTable_t *t, fileSpec_t *spec, corrCID_t *cid) {
    if (t == nullptr || t->priv == nullptr || spec == nullptr || cid == nullptr)
        return 109;
    corrCTablePriv_t *p = t->priv;
    int rc = pkAcquireMutexNested(p->mutex);
    if (rc != 0)
        return rc;
    llNode_t *found = p->list->FindItem(p->list, (void *)(spec->fs != nullptr ? spec->fs : ""),
                                        SearchOnfsAccess);
    if (found != nullptr) {
        *cid = static_cast<_CorrCInfo *>(found->data)->corrCID;
    } else {
        fioStatFSInfo *info = static_cast<fioStatFSInfo *>(VUD_CALLOC(1, sizeof(fioStatFSInfo)));
        if (info == nullptr) {
            rc = 102;
        } else {
            // The result of virtualStatFS is the case-sensitivity flag, not an error code, so it
            // is ignored. A non-zero result of fioStatFS is reported as 124, whatever its value.
            if (spec->virtualFSName != nullptr && spec->virtualFSName[0] != '\0')
                virtualStatFS(spec, info);
            else if (fioStatFS(spec, info) != 0)
                rc = RC_CT_FS_NOT_EXAMINED;
            corrCID_t added = nullptr;
            // Entries added this way are never marked as journaled, since no journal session is at
            // hand.
            if (rc == 0 && (rc = addEntry(t, spec, info, 0, &added)) == 0)
                *cid = added;
            VUD_FREE(info);
        }
    }
    pkReleaseMutexNested(p->mutex);
    return rc;
}

// Counts every listed entry whatever its class, so the number can be higher than the entries a
// ctGetNextItem walk returns.
uint32_t ctGetNumEntries(corrCTable_t *t) {
    if (t == nullptr || t->priv == nullptr || t->priv->list == nullptr)
        return 0;
    return t->priv->list->GetNumItems(t->priv->list);
}

// Decides whether an entry belongs to one of the requested classes. Cluster state is part of the
// answer, so even CT_CLASS_ALL can leave entries out: on a cluster node a remote entry matches
// nothing.
bool inClasses(const _CorrCInfo *e, uint16_t classes) {
    // In cluster-disks-only mode the local class alone can match, and only for fixed cluster
    // disks.
    if (fsubIsClusterEnabled() && fsubClusterDisksOnly())
        return (classes & CT_CLASS_LOCAL) && !e->bRemote && !e->bRemovable && e->bIsClusterDisk &&
               !e->isMSDfs;
    // A removable volume mounted as a virtual mount point counts as local. With bRemovable 1 and
    // bVirtualMountPoint 1, class mask 1 matches; with bVirtualMountPoint 0 the entry needs mask
    // bit 4 and a machine that is not a cluster node.
    if ((classes & CT_CLASS_LOCAL) &&
        ((!e->bRemote && !e->bRemovable && (!e->bIsClusterDisk || !fsubClusterDisksOnly())) ||
         (e->bRemovable && e->bVirtualMountPoint == 1)))
        return true;
    bool clusterNode = IsClusterNode() != 0;
    if ((classes & CT_CLASS_REMOTE) && e->bRemote && !clusterNode)
        return true;
    if ((classes & CT_CLASS_REMOVABLE) && e->bRemovable && !clusterNode)
        return true;
    // The Microsoft-DFS class needs the platform flag of the system
    // information, which is 0 on this platform.
    return false;
}

// Walks the list in insertion order: a null entry starts at the head, and otherwise the walk goes
// on behind the given entry. Entries outside the classes are passed over, and null marks the end.
_CorrCInfo *ctGetNextItem(corrCTable_t *t, _CorrCInfo *entry, uint16_t classes) {
    if (t == nullptr || t->priv == nullptr || t->priv->list == nullptr)
        return nullptr;
    LinkedList_t *list = t->priv->list;
    llNode_t *n = entry != nullptr ? list->GetNextItem(list, entry->listNode)
                                   : list->head;
    for (; n != nullptr; n = list->GetNextItem(list, n)) {
        _CorrCInfo *e = static_cast<_CorrCInfo *>(n->data);
        if (inClasses(e, classes))
            return e;
    }
    return nullptr;
}

_CorrCInfo *ctFindItem(corrCTable_t *t, corrCID_t cid, const char *fsName,
                       const char *fsAccess) {
    if (t == nullptr || t->priv == nullptr || t->priv->list == nullptr) {
        TRACE(TR_FS, "Corr Table Handle is NULL\n");
        return nullptr;
    }
    // A cid is the entry's address, so it is returned without searching the list or checking that
    // the entry is still in it.
    if (cid != nullptr)
        return static_cast<_CorrCInfo *>(cid);
    LinkedList_t *list = t->priv->list;
    llNode_t *n = nullptr;
    // Only one criterion is used. When fsName is given and not found the result is null, even if
    // fsAccess would have matched.
    if (fsName != nullptr)
        n = list->FindItem(list, (void *)fsName, SearchOnFsName);
    else if (fsAccess != nullptr)
        n = list->FindItem(list, (void *)fsAccess,
                           SearchOnfsAccess);
    else {
        TRACE(TR_FS, "fsFindDrive: No valid search criteria given.\n");
        return nullptr;
    }
    return n != nullptr ? static_cast<_CorrCInfo *>(n->data) : nullptr;
}

// ---- Accessors ------------------------------------------------------------------

corrCID_t ctGetcorrCID(corrCTable_t *, _CorrCInfo *e) { return e->corrCID; }
char *ctGetFilespaceName(corrCTable_t *, _CorrCInfo *e) { return e->fsName; }
char *ctGetMacHfsFsName(corrCTable_t *, _CorrCInfo *e) { return e->macHfsFsName; }
// Clearing the name also resets bIsMacHfsFS. Storing a name leaves that flag alone;
// ctSetBIsMacHfsFS sets it.
int ctSetMacHfsFsName(corrCTable_t *t, _CorrCInfo *e, const char *name) {
    if (name == nullptr || *name == '\0') {
        e->macHfsFsName = nullptr;
        e->bIsMacHfsFS = 0;
        return 0;
    }
    return setPoolString(t, &e->macHfsFsName, name);
}
int ctGetBIsMacHfsFS(corrCTable_t *, _CorrCInfo *e) { return e->bIsMacHfsFS; }
int ctSetBIsMacHfsFS(corrCTable_t *, _CorrCInfo *e, int flag) {
    e->bIsMacHfsFS = flag;
    return 0;
}
int ctGetBIsFSCaseSensitive(corrCTable_t *, _CorrCInfo *e) { return e->bIsFSCaseSensitive; }
char *ctGetFilespaceAccess(corrCTable_t *, _CorrCInfo *e) { return e->fsAccess; }
char *ctGetFilespaceType(corrCTable_t *, _CorrCInfo *e) { return e->fsType; }
// A drive letter of 0, as virtualStatFS stores for a system object, makes out read as an empty
// string.
char *ctGetDriveLetter(corrCTable_t *, _CorrCInfo *e, char *out) {
    out[0] = (char)e->driveLetter;
    out[1] = ':';
    out[2] = '\0';
    return out;
}
uint32_t ctGetAssociatedFsID(corrCTable_t *, _CorrCInfo *e) { return e->associatedFsID; }
int ctSetAssociatedFsID(corrCTable_t *, _CorrCInfo *e, uint32_t id) {
    e->associatedFsID = id;
    return 0;
}
uint8_t ctGetAssociatedFsCsType(corrCTable_t *, _CorrCInfo *e) { return e->associatedFsCsType; }
int ctSetAssociatedFsCsType(corrCTable_t *, _CorrCInfo *e, uint8_t csType) {
    e->associatedFsCsType = csType;
    return 0;
}
int ctIsClusterDisk(corrCTable_t *, _CorrCInfo *e) { return (int)e->bIsClusterDisk; }
int ctIsJournaled(corrCTable_t *, _CorrCInfo *e) { return e->bJournaled; }
char *ctGetAltName(corrCTable_t *, _CorrCInfo *e) { return e != nullptr ? e->altName : nullptr; }
// Unlike setPoolString, this keeps an empty name as a real empty string; only null clears the
// field.
int ctSetAltName(corrCTable_t *t, _CorrCInfo *e, const char *name) {
    if (t == nullptr || e == nullptr)
        return 102;
    if (name == nullptr) {
        e->altName = nullptr;
        return 0;
    }
    if (t->priv == nullptr || t->priv->pool == 0)
        return 102;
    char *copy = mpStrDup(t->priv->pool, name);
    if (copy == nullptr)
        return 102;
    e->altName = copy;
    return 0;
}
int ctGetIsSnapActive(corrCTable_t *, _CorrCInfo *e) { return e != nullptr ? e->bSnapActive : 0; }
int ctSetIsSnapActive(corrCTable_t *, _CorrCInfo *e, int flag) {
    if (e == nullptr)
        return 102;
    e->bSnapActive = flag;
    return 0;
}
uint32_t ctGetSnapHandle(corrCTable_t *, _CorrCInfo *e) { return e != nullptr ? e->snapHandle : 0; }
int ctSetSnapHandle(corrCTable_t *, _CorrCInfo *e, uint32_t handle) {
    if (e == nullptr)
        return 102;
    e->snapHandle = handle;
    return 0;
}
char *ctGetMountPath(corrCTable_t *, _CorrCInfo *e) { return e->mountPath; }
char *ctGetRemoteServer(corrCTable_t *, _CorrCInfo *e) { return e->remoteServer; }
int ctSetRemoteServer(corrCTable_t *t, _CorrCInfo *e, const char *v) {
    return setPoolString(t, &e->remoteServer, v);
}
char *ctGetRemoteVolume(corrCTable_t *, _CorrCInfo *e) { return e->remoteVolume; }
int ctSetRemoteVolume(corrCTable_t *t, _CorrCInfo *e, const char *v) {
    return setPoolString(t, &e->remoteVolume, v);
}
char *ctGetRemoteExportPath(corrCTable_t *, _CorrCInfo *e) { return e->remoteExportPath; }
int ctSetRemoteExportPath(corrCTable_t *t, _CorrCInfo *e, const char *v) {
    return setPoolString(t, &e->remoteExportPath, v);
}
char *ctGetRemoteMntOptions(corrCTable_t *, _CorrCInfo *e) { return e->remoteMntOptions; }
int ctSetRemoteMntOptions(corrCTable_t *t, _CorrCInfo *e, const char *v) {
    return setPoolString(t, &e->remoteMntOptions, v);
}
int32_t ctGetPsDiskMapRC(corrCTable_t *, _CorrCInfo *e) { return e->psDiskMapRC; }
// Only the table and its private part are checked; no pool is needed because the value is stored
// in the entry itself.
int ctSetPsDiskMapRC(corrCTable_t *t, _CorrCInfo *e, int32_t rc) {
    if (t == nullptr || t->priv == nullptr)
        return 102;
    e->psDiskMapRC = rc;
    return 0;
}

} // namespace

// The entry comes first and the key second, so dsLess means the entry's name sorts before the key.
dsCompare_t SearchOnFsName(void *entry, void *key) {
    _CorrCInfo *e = static_cast<_CorrCInfo *>(entry);
    return compareNames(e, e->fsName, static_cast<const char *>(key));
}

dsCompare_t SearchOnfsAccess(void *entry, void *key) {
    _CorrCInfo *e = static_cast<_CorrCInfo *>(entry);
    return compareNames(e, e->fsAccess, static_cast<const char *>(key));
}

// The zeroed allocations leave every private member null or 0 until it is created below.
corrCTable_t *new_CorrCTable() {
    corrCTable_t *t = static_cast<corrCTable_t *>(VUD_CALLOC(1, sizeof(corrCTable_t)));
    if (t == nullptr)
        return nullptr;
    corrCTablePriv_t *p = static_cast<corrCTablePriv_t *>(VUD_CALLOC(1, sizeof(corrCTablePriv_t)));
    if (p == nullptr) {
        VUD_FREE(t);
        return nullptr;
    }
    t->priv = p;
    t->ctGetTable = ctGetTable;
    t->ctRemTable = ctRemTable;
    t->ctCheckAddFileSpace = ctCheckAddFileSpace;
    t->ctGetNumEntries = ctGetNumEntries;
    t->ctGetNextItem = ctGetNextItem;
    t->ctFindItem = ctFindItem;
    t->ctGetcorrCID = ctGetcorrCID;
    t->ctGetFilespaceName = ctGetFilespaceName;
    t->ctGetMacHfsFsName = ctGetMacHfsFsName;
    t->ctSetMacHfsFsName = ctSetMacHfsFsName;
    t->ctGetBIsMacHfsFS = ctGetBIsMacHfsFS;
    t->ctSetBIsMacHfsFS = ctSetBIsMacHfsFS;
    t->ctGetBIsFSCaseSensitive = ctGetBIsFSCaseSensitive;
    t->ctGetFilespaceAccess = ctGetFilespaceAccess;
    t->ctGetFilespaceType = ctGetFilespaceType;
    t->ctGetDriveLetter = ctGetDriveLetter;
    t->ctGetAssociatedFsID = ctGetAssociatedFsID;
    t->ctSetAssociatedFsID = ctSetAssociatedFsID;
    t->ctGetAssociatedFsCsType = ctGetAssociatedFsCsType;
    t->ctSetAssociatedFsCsType = ctSetAssociatedFsCsType;
    t->ctIsClusterDisk = ctIsClusterDisk;
    t->ctIsJournaled = ctIsJournaled;
    t->ctGetAltName = ctGetAltName;
    t->ctSetAltName = ctSetAltName;
    t->ctGetIsSnapActive = ctGetIsSnapActive;
    t->ctSetIsSnapActive = ctSetIsSnapActive;
    t->ctGetSnapHandle = ctGetSnapHandle;
    t->ctSetSnapHandle = ctSetSnapHandle;
    t->ctGetMountPath = ctGetMountPath;
    t->ctGetRemoteServer = ctGetRemoteServer;
    t->ctSetRemoteServer = ctSetRemoteServer;
    t->ctGetRemoteVolume = ctGetRemoteVolume;
    t->ctSetRemoteVolume = ctSetRemoteVolume;
    t->ctGetRemoteExportPath = ctGetRemoteExportPath;
    t->ctSetRemoteExportPath = ctSetRemoteExportPath;
    t->ctGetRemoteMntOptions = ctGetRemoteMntOptions;
    t->ctSetRemoteMntOptions = ctSetRemoteMntOptions;
    t->ctGetPsDiskMapRC = ctGetPsDiskMapRC;
    t->ctSetPsDiskMapRC = ctSetPsDiskMapRC;

    // Each step runs only if the one before it succeeded, so a null mutex stands for a failure at
    // any of the three and one check covers them all.
    p->pool = VUDP_CREATE(1);
    p->list = p->pool > 0 ? new_LinkedList(nullptr, 0) : nullptr;
    p->mutex = p->list != nullptr ? pkCreateMutex() : nullptr;
    if (p->mutex == nullptr) {
        // Undone in reverse order of creation, skipping what was never made.
        if (p->list != nullptr)
            delete_LinkedList(p->list);
        if (p->pool > 0)
            VUDP_DESTROY(p->pool);
        VUD_FREE(p);
        VUD_FREE(t);
        return nullptr;
    }
    return t;
}

void delete_CorrCTable(corrCTable_t *t) {
    if (t == nullptr)
        return;
    corrCTablePriv_t *p = t->priv;
    if (p != nullptr) {
        if (p->list != nullptr) {
            // ctRemTable takes the mutex, so the mutex has to outlive this call and is destroyed
            // last.
            ctRemTable(t);
            delete_LinkedList(p->list);
        }
        // Normally the pool is already 0 here. It is still set when ctRemTable could not take the
        // mutex and returned early.
        if (p->pool != 0)
            VUDP_DESTROY(p->pool);
        if (p->mutex != nullptr)
            pkDestroyMutex(p->mutex);
        VUD_FREE(p);
    }
    VUD_FREE(t);
}

// Fills the record from the spec alone, without examining a file system, so that addEntry can
// treat a virtual file space like a mounted one.
int virtualStatFS(fileSpec_t *spec, fioStatFSInfo *info) {
    memset(info, 0, sizeof(*info));
    info->fsSeparator = '/';
    info->fsAttributes = 0;
    info->fsBlockSize = 1024;
    info->fsIsRealFS = 1; // available
    const char *name = spec->virtualFSName != nullptr ? spec->virtualFSName : "";
    // Copies at most one byte less than the field holds. After the memset the last byte is still
    // 0, so a name that is too long is cut but stays terminated.
    strncpy(info->fsName, name, sizeof(info->fsName) - 1);
    info->fsTypeCode = FS_TYPE_VIRTUAL;
    // The spec's drive letter is used only where clustering is available; otherwise the entry gets
    // 'z' and is not a cluster disk.
    if (spec->driveLetter != 0 && fsubIsClusterAvailable()) {
        info->fsDriveLetter = spec->driveLetter;
        info->fsClusterDisk = psIsClusterDisk() != 0 ? 1 : 0;
    } else {
        info->fsDriveLetter = 'z';
        info->fsClusterDisk = 0;
    }
    const char *type = "ZIMVFS";
    // The system-object test comes first and wins over the VSS test. It must follow the
    // drive-letter choice above because it resets the letter to 0. The type code stays 48 for
    // "SYSTEM" and changes to 56 only for "VSS".
    if (spec->bIsSystemObject) {
        type = "SYSTEM";
        info->fsDriveLetter = 0;
    } else if (spec->systemObjectType == SYSOBJ_VSS_ONLY) {
        type = "VSS";
        info->fsTypeCode = FS_TYPE_VSS;
    }
    strncpy(info->fsType, type, sizeof(info->fsType) - 1);
    // Asked last because the answer depends on the type code and type name chosen above.
    info->bIsFSCaseSensitive = (uint32_t)fioFsIsCaseSensitive(info->fsTypeCode, info->fsType, 0);
    return (int)info->bIsFSCaseSensitive;
}
