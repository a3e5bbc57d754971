// The server file-space table of a node (corrSTable_t): the file spaces the
// storage server holds for the node, or that the table of contents of a
// backup set lists, one _CorrSInfo entry each.
//
// The table is a record of operations followed by a private part; every
// user calls through the record so that the pooled tables can fill the same
// record with their own operations.  Entries and their strings live in the
// table's entry memory pool and go with it (ctRemTable, delete_CorrSTable).
//
// Locking: the table mutex is nested.  Clearing, check-and-add (for its
// whole server exchange), the loads, ctTempSetFromNode, ctSetTableType,
// ctSetObjSetInfo and ctLockTable take it; finding, walking, the getters
// and the other setters do not, so a caller that searches while another
// thread may load brackets its work with ctLockTable / ctUnlockTable.
// Lock order: the table mutex first, the session lock second, always.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "foundation/linked_list.h"
#include "platform/mount_table.h"

struct Sess_o;
struct fileSpec_t;
struct MutexDesc;
class ZolStatusOutput;

typedef uint32_t fsID_t;

// Return code of check-and-add when the file space is not registered.
constexpr int RC_FS_NOT_REGISTERED = 162;

// Table types.
constexpr uint8_t CT_TABLE_NORMAL = 0;
constexpr uint8_t CT_TABLE_BACKUPSET = 1;       // a backup set on the server
constexpr uint8_t CT_TABLE_LOCAL_BACKUPSET = 2; // a local backup set

// The code page of a Unicode (UCS-2) file space.
constexpr uint16_t CT_CODEPAGE_UCS2 = 0x7000;

// The room of a file space's name and type in the transfer record, and of
// the information buffer in server form.
constexpr unsigned CT_FS_NAME_SIZE = 1025;
constexpr unsigned CT_FS_TYPE_SIZE = 33;
constexpr unsigned CT_FS_INFO_SIZE = 513;

// One file space of the table.
struct _CorrSInfo {
    llNode_t *node; // of the entry in the table's list
    fsID_t fsID;
    char *fsName;
    char *fsAccess; // the name under which the file space is reached: fsName
    char *fsType;
    char dirDelimiter;
    uint16_t codePage;
    int32_t bIsFSCaseSensitive;
    nfDate backStartDate;
    nfDate backCompleteDate;
    nfDate incrImageDate;
    nfDate deleteDate;
    dsFSInfo_t fsInfo; // platformInfo owned by the entry (freed by the list)
    uint8_t fsRenameState;
    char *macHfsFsName; // always null here
    int32_t bIsMacHfsFS; // always 0 here
    uint32_t maxPathLength;
    uint32_t objectCount;
    uint64_t capacity;
    uint64_t occupancy;
};

// One file space handed to the table by registration and the reply
// parsers; travels by value.
struct fileSpaceInfo_t {
    char fsName[CT_FS_NAME_SIZE];
    char driveLetter;
    fsID_t fsID;
    char fsType[CT_FS_TYPE_SIZE];
    uint8_t *fsInfo; // CT_FS_INFO_SIZE bytes in server form
    uint16_t fsInfoLen;
    nfDate backStartDate;
    nfDate backCompleteDate;
    char dirDelimiter;
    uint16_t codePage;
    int32_t fsAdded; // 1 just added to the server, 0 updated
    nfDate incrImageDate;
    uint8_t fsRenameState;
    nfDate deleteDate;
    char fsAltName[CT_FS_NAME_SIZE];
    uint32_t maxPathLength;
    uint32_t objectCount;
    uint64_t capacity;
    uint64_t occupancy;
};

struct privCorr_t;
struct PrivDataPool;

struct corrSTable_t {
    // Loads the table from the server (fileio/fs_load.cpp).
    int (*ctGetTable)(corrSTable_t *t, Sess_o *session);
    // Loads the file spaces of a table-of-contents set.
    int (*ctGetTableForToken)(corrSTable_t *t, Sess_o *session, uint32_t token);
    int (*ctRemTable)(corrSTable_t *t);
    // Registers a file space (fsCheckAdd) and keeps the table in step: 0,
    // 162 when it is unknown and could not be registered, or the failure.
    int (*ctCheckAddFileSpace)(corrSTable_t *t, Sess_o *session, const char *fsName,
                               char driveLetter, fsID_t *fsID, fileSpec_t *spec);
    // 0 is_integral, 1 no_fs, 2 incr_date, 3 del_date, 4 pol_date.
    int (*ctCheckFSIntegrity)(corrSTable_t *t, Sess_o *session, const char *fsName);
    uint32_t (*ctGetNumEntries)(corrSTable_t *t);
    _CorrSInfo *(*ctGetNextItem)(corrSTable_t *t, _CorrSInfo *item);
    // By id when it is not 0 (the name is then not looked at), else by name.
    _CorrSInfo *(*ctFindItem)(corrSTable_t *t, fsID_t fsID, const char *fsName);
    fsID_t (*ctGetfsID)(corrSTable_t *t, _CorrSInfo *item);
    char *(*ctGetFilespaceName)(corrSTable_t *t, _CorrSInfo *item);
    char *(*ctGetMacHfsFsName)(corrSTable_t *t, _CorrSInfo *item);
    int (*ctGetBIsMacHfsFS)(corrSTable_t *t, _CorrSInfo *item);
    int (*ctGetBIsFSCaseSensitive)(corrSTable_t *t, _CorrSInfo *item);
    char *(*ctGetFsAccess)(corrSTable_t *t, _CorrSInfo *item);
    char *(*ctGetFilespaceType)(corrSTable_t *t, _CorrSInfo *item);
    void (*ctGetDriveLetter)(corrSTable_t *t, _CorrSInfo *item, char *out3);
    nfDate (*ctGetBackStartDate)(corrSTable_t *t, _CorrSInfo *item);
    nfDate (*ctGetBackCompleteDate)(corrSTable_t *t, _CorrSInfo *item);
    // All items sorted by name in byte order; the caller frees the array
    // (VUD_FREE).  Null when it cannot be allocated or the table is empty.
    _CorrSInfo **(*ctMakeIndexArray)(corrSTable_t *t);
    nfDate (*ctGetIncrImageDate)(corrSTable_t *t, _CorrSInfo *item);
    uint32_t (*ctGetMaxPathLength)(_CorrSInfo *item);
    uint32_t (*ctGetObjectCount)(_CorrSInfo *item);
    nfDate (*ctGetDeleteDate)(corrSTable_t *t, _CorrSInfo *item);
    uint8_t (*ctGetFsCsType)(corrSTable_t *t, _CorrSInfo *item);
    uint8_t (*ctGetFsRenameState)(corrSTable_t *t, _CorrSInfo *item);
    void (*ctSetObjSetInfo)(corrSTable_t *t, uint8_t tableType, uint8_t volumeType,
                            const char *objSetName);
    void (*ctSetTableType)(corrSTable_t *t, uint8_t tableType);
    void (*ctSetCaseSensitivity)(corrSTable_t *t, int32_t flag);
    int (*ctLockTable)(corrSTable_t *t);
    int (*ctUnlockTable)(corrSTable_t *t);
    uint32_t (*ctGetTocSetToken)(corrSTable_t *t);
    int (*ctSetTocSetToken)(corrSTable_t *t, uint32_t token);
    int (*ctSetBackupSetNames)(corrSTable_t *t, const char *names);
    void (*ctSetBackupSetDataType)(corrSTable_t *t, uint8_t dataType);
    void (*ctSetBackupSetStatusOutput)(corrSTable_t *t, ZolStatusOutput *output);
    dsFSInfo_t *(*ctGetFsInfo)(_CorrSInfo *item);
    uint64_t (*ctGetCapacity)(_CorrSInfo *item);
    uint64_t (*ctGetOccupancy)(_CorrSInfo *item);

    privCorr_t *priv;       // a plain table's private data
    PrivDataPool *poolPriv; // a pooled table's pool; null for a plain table
};

// The private data of a plain table.
struct privCorr_t {
    LinkedList_t *tableHandle; // the entries in the order they were added
    int entryPool;             // every entry and entry string
    MutexDesc *mutex;          // nested
    char *nodeName;
    char *objSetName;
    uint8_t volumeType;
    uint8_t tableType;
    int32_t caseOverride;
    char *backupSetNames;
    uint8_t backupSetDataType;
    uint32_t tocSetToken;
    ZolStatusOutput *statusOutput; // not owned
};

// A new, empty plain table; null when it cannot be made.  Any string may be
// null.
corrSTable_t *new_CorrSTable(const char *nodeName, const char *backupSetNames,
                             uint32_t tocSetToken, uint8_t backupSetDataType,
                             const char *objSetName, uint8_t volumeType);
void delete_CorrSTable(corrSTable_t *table);

// Makes the table query another node's file spaces from now on (under its
// mutex).  A table without private data is left alone.
void ctTempSetFromNode(corrSTable_t *table, const char *node);

// Adds an entry made from the record at the bottom of the list: 0, or 102
// when the entry, its strings or its list node cannot be allocated.  Used
// by check-and-add and the loads; the caller holds the table mutex.
int ctAddCorrItem(corrSTable_t *table, const fileSpaceInfo_t *info);
