// One backup request: what the file layer's group code reads and sets, and
// what the backup controller and its producer threads read.  The group
// part owns none of what it points to; a request copy that the controller
// queues owns its file specification, its three texts and its name limits,
// which the producer that takes it frees.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct fileSpec_t;
struct corrCTable_t;
struct corrSTable_t;
struct groupTable_t;
struct LinkedList_t;
struct baObjEnumEntry;
class ZolBackupController;
class SnapdiffDB;
class fsStatsObject;

struct backupSpec {
    fileSpec_t *memberSpec;    // the object being backed up
    fileSpec_t *groupSpec;     // the file specification of its group, or null
    corrCTable_t *clientTable; // the client file-space table
    corrSTable_t *serverTable; // the server file-space table
    groupTable_t *groupTable;  // the groups the operation opened
    groupTable_t *priorTable;  // the sub-groups of the group's previous version
    uint32_t mgmtClass;
    uint32_t copyGroup;
    uint64_t groupId;
    uint32_t fsID;
    char *virtualFSName;
    int32_t processed; // 1 once a group is opened for the request

    // The request as the controller and its producers see it.
    ZolBackupController *controller; // set on the queued copy
    int32_t backType;                // dsBackType_t
    fileSpec_t *fileSpec;            // the request's file specification
    int32_t entireFs;                // the whole file space
    int32_t journaled;               // may use the journal
    uint32_t vssParams[3];           // the first is the VSS marker
    void *vssObj;
    int32_t preProcessRc; // the snapshot pre-processing's code, given back
    char *errMsgId;       // its message id
    char *texts[3];       // texts the request owns
    void *nameLimits;     // fileNameLimits (fileio/dir_scan.h), freed with the request
    void *dirCache;       // the directory cache of a memory-efficient walk

    // What the request processing and the walks read (zero in a request
    // that names none of them; baInitDefaultSpec gives the defaults).
    uint32_t objType;         // 1 a file-system object
    int32_t dirSpec;          // names a directory path (exclusions checked)
    int32_t dirContents;      // the contents of the named directory
    int32_t subdirs;          // include sub-directories
    int32_t processRoot;      // the named object itself first
    int32_t dirsOnly;
    int32_t filesOnly;
    int32_t emptyPath;        // the high-level name is empty
    int32_t sparseTree;       // missing parent directories are sent first
    int32_t prodFinished;     // the objects are all handed to the producer
    int32_t isIntegral;
    int32_t integrityRc;
    int32_t updIncrDateFirst; // record the incremental start before the walk
    int32_t isGroup;
    fileSpec_t *groupLeaderSpec; // not owned
    uint8_t queryScope;
    uint8_t compression;
    uint8_t txnFilesOnly;
    void *pluginObj;          // the driver object of a NAS or mail-server database request
    uint8_t localBackupMode;
    int32_t compressAlways;
    int32_t txnSetting1;
    int32_t txnSetting2;
    int32_t remoteRequest;
    int32_t jnlRenDirSpec;
    int32_t jnlState;
    int32_t jnlWholeFs;       // the journal-based run covered the whole file space
    // An object-enumeration request (object_list.h): its entries (not
    // owned), and the member selection: with memberFlag, objects whose name
    // begins with memberPrefix (owned; freed at the end of the request) and
    // second hard links of a file are skipped, remembered in
    // redundancyList.
    baObjEnumEntry *objEnumList;
    int32_t memberFlag;
    char *memberPrefix;
    LinkedList_t *redundancyList;
    nfDate lastIncrDate;      // the file space's last backup completion date

    // Snapshot use (snapshot/snap_select.h, snapshot/snap_take.h).  The
    // volume list belongs to the queued copy (baFreeRequestVolumeList frees
    // it with the copy); the audit file and the system post-snapshot
    // command texts are the caller's and outlive the operation.
    int32_t vssRequest;       // an explicit snapshot-set backup
    uint8_t snapshotKind;     // the provider: 0 none, 1 PRUA, 2 VSS, 3 LVM, 4 KOLFS2, 5 NAS
    int32_t snapFailFatal;    // a failed snapshot fails the request
    LinkedList_t *volumeList; // snapVolEntry_t (snapshot/snap_volumes.h)
    const char *auditFile;
    uint8_t auditFileFlag;
    const char *sysPostSnapCmd;     // run once the snapshot is taken
    const char *sysPostSnapCmdText; // shown before it runs
    uint32_t jnlLockTime;           // when the journal was locked for the snapshot
    // The snapshot difference (type 44): the change database to process,
    // owned by the request processing, which closes and frees it; whether
    // an older snapshot served as the base.
    SnapdiffDB *snapDiffDb;
    int32_t olderSnapAsBase;
    // Its choices: diffSnapshot 1 uses the filer's latest snapshot instead
    // of a new one; createNewBase 0 and 1 the default, 2 a new base, 3 a
    // full incremental reported for later, 4 a new base when one is due.
    int32_t diffSnapshot;
    int32_t createNewBase;
    int32_t diskCacheMethod;  // the incremental keeps the server's view in a disk cache
    char diskCacheLoc[1280];  // where (empty: the file space)
    // The statistics of the request's file space (backup/fs_stats.h), the
    // caller's; null when none are kept.
    fsStatsObject *fsStats;
};

// The archive description of a request is its first text.
inline const char *baDescription(const backupSpec *request) {
    return request != nullptr ? request->texts[0] : nullptr;
}

// Request types the controller tells apart.
constexpr int32_t BACK_TYPE_INCREMENTAL = 0;
constexpr int32_t BACK_TYPE_INCR_BY_DATE = 1;
constexpr int32_t BACK_TYPE_SELECTIVE = 2;
constexpr int32_t BACK_TYPE_IMAGE = 3;
constexpr int32_t BACK_TYPE_ARCHIVE = 4;
constexpr int32_t BACK_TYPE_MONPROC = 26;
constexpr int32_t BACK_TYPE_SNAPDIFF = 44;
