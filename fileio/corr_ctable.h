// The client file-space table: the local file systems (file spaces) that one
// client operation may touch, one _CorrCInfo entry per file system, built
// from the mount table (ctGetTable) or one file space at a time
// (ctCheckAddFileSpace).
//
// The table is a record of operations followed by a private part: the entry
// list, the memory pool that holds every entry and string, and a nested
// mutex.  Building, adding and removing run under that mutex (a thread that
// holds it may add again); lookups and accessors take no lock, callers read
// entries after the build.  Lock order: the table mutex is taken before any
// session lock, as with the server table; nothing run under it takes one.
#pragma once

#include <cstdint>

#include "fileio/corr_entry.h"
#include "foundation/linked_list.h"

struct Comm_p;
struct fileSpec_t;
struct fioStatFSInfo;
struct corrCTablePriv_t;

typedef void *corrCID_t;

// Class bits of ctGetNextItem.
constexpr uint16_t CT_CLASS_LOCAL = 1;
constexpr uint16_t CT_CLASS_REMOTE = 2;
constexpr uint16_t CT_CLASS_REMOVABLE = 4;
constexpr uint16_t CT_CLASS_MSDFS = 16;
constexpr uint16_t CT_CLASS_ALL = 255;

// Return code of a file system that cannot be examined.
constexpr int RC_CT_FS_NOT_EXAMINED = 124;

// Catalogue messages naming unlabelled and unavailable file systems.
constexpr unsigned MSG_CT_UNLABELLED = 11308;
constexpr unsigned MSG_CT_UNAVAILABLE = 11309;
constexpr unsigned MSG_CT_DRIVE_NOT_READY = 11310;

struct corrCTable_t {
    // Builds an entry for every mounted file system of the classes in the
    // mask (MNT_CLASS_*); journal use needs both server and node names.
    // 0, 102 or the first failing rc.
    int (*ctGetTable)(corrCTable_t *t, uint16_t classMask, const char *server, const char *node,
                      Comm_p *journal, int nasFlag);
    // Drops every entry and the pool; afterwards only delete_CorrCTable.
    int (*ctRemTable)(corrCTable_t *t);
    // The entry of the file specification's file space, added when missing; 0, 124 or 102.
    int (*ctCheckAddFileSpace)(corrCTable_t *t, fileSpec_t *spec, corrCID_t *cid);
    uint32_t (*ctGetNumEntries)(corrCTable_t *t);
    // The next entry after entry (the first for null) in one of the classes.
    _CorrCInfo *(*ctGetNextItem)(corrCTable_t *t, _CorrCInfo *entry, uint16_t classes);
    // By cid, else by file-space name, else by access name; null when none.
    _CorrCInfo *(*ctFindItem)(corrCTable_t *t, corrCID_t cid, const char *fsName,
                              const char *fsAccess);
    corrCID_t (*ctGetcorrCID)(corrCTable_t *t, _CorrCInfo *e);
    char *(*ctGetFilespaceName)(corrCTable_t *t, _CorrCInfo *e);
    char *(*ctGetMacHfsFsName)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetMacHfsFsName)(corrCTable_t *t, _CorrCInfo *e, const char *name);
    int (*ctGetBIsMacHfsFS)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetBIsMacHfsFS)(corrCTable_t *t, _CorrCInfo *e, int flag);
    int (*ctGetBIsFSCaseSensitive)(corrCTable_t *t, _CorrCInfo *e);
    char *(*ctGetFilespaceAccess)(corrCTable_t *t, _CorrCInfo *e);
    char *(*ctGetFilespaceType)(corrCTable_t *t, _CorrCInfo *e);
    // Writes the drive letter, ':' and a terminating zero into out (3 bytes).
    char *(*ctGetDriveLetter)(corrCTable_t *t, _CorrCInfo *e, char *out);
    uint32_t (*ctGetAssociatedFsID)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetAssociatedFsID)(corrCTable_t *t, _CorrCInfo *e, uint32_t id);
    uint8_t (*ctGetAssociatedFsCsType)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetAssociatedFsCsType)(corrCTable_t *t, _CorrCInfo *e, uint8_t csType);
    int (*ctIsClusterDisk)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctIsJournaled)(corrCTable_t *t, _CorrCInfo *e);
    char *(*ctGetAltName)(corrCTable_t *t, _CorrCInfo *e);           // null for a null entry
    int (*ctSetAltName)(corrCTable_t *t, _CorrCInfo *e, const char *name); // null clears
    int (*ctGetIsSnapActive)(corrCTable_t *t, _CorrCInfo *e);       // 0 for a null entry
    int (*ctSetIsSnapActive)(corrCTable_t *t, _CorrCInfo *e, int flag); // 102 for a null entry
    uint32_t (*ctGetSnapHandle)(corrCTable_t *t, _CorrCInfo *e);     // 0 for a null entry
    int (*ctSetSnapHandle)(corrCTable_t *t, _CorrCInfo *e, uint32_t handle);
    char *(*ctGetMountPath)(corrCTable_t *t, _CorrCInfo *e);
    // The NAS strings: a null or empty value clears the field.
    char *(*ctGetRemoteServer)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetRemoteServer)(corrCTable_t *t, _CorrCInfo *e, const char *value);
    char *(*ctGetRemoteVolume)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetRemoteVolume)(corrCTable_t *t, _CorrCInfo *e, const char *value);
    char *(*ctGetRemoteExportPath)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetRemoteExportPath)(corrCTable_t *t, _CorrCInfo *e, const char *value);
    char *(*ctGetRemoteMntOptions)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetRemoteMntOptions)(corrCTable_t *t, _CorrCInfo *e, const char *value);
    int32_t (*ctGetPsDiskMapRC)(corrCTable_t *t, _CorrCInfo *e);
    int (*ctSetPsDiskMapRC)(corrCTable_t *t, _CorrCInfo *e, int32_t rc);

    corrCTablePriv_t *priv;
};

// A new, empty table; null when the record, pool, list or mutex cannot be made.
corrCTable_t *new_CorrCTable();
void delete_CorrCTable(corrCTable_t *table);

// The file-system information of a virtual file space (one that exists only
// as a name on the server); returns the case-sensitive flag it stored.
int virtualStatFS(fileSpec_t *spec, fioStatFSInfo *info);

// Comparisons for the list's find: the entry's file-space name (access name)
// against the key, case-sensitively when the entry is case-sensitive.
// Whole names only: "/vol" never equals "/volume".
dsCompare_t SearchOnFsName(void *entry, void *key);
dsCompare_t SearchOnfsAccess(void *entry, void *key);
