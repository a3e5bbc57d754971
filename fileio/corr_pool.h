// Pooled server file-space tables: a corrSTable_t whose operations work on
// a pool of tables, one per pair of table-of-contents token and table type,
// one of them current at any time.  Loading for a token switches to (or
// creates) the table of that token and keeps the others; a table that was
// loaded completely once is afterwards only updated in place and added to,
// never cleared.  Callers create it with new_CorrSTablePool, free it with
// delete_CorrSTablePool and otherwise use the operation record as for a
// plain table.
//
// Locking: the pool mutex (nested) guards the choice of the current table
// and a whole load; check-and-add, ctPoolSetTableType and
// ctPoolSetObjSetInfo take it too.  Walking, finding and the getters do
// not: callers bracket them with ctPoolLockTable / ctPoolUnlockTable.  Lock
// order: the pool mutex first, the session lock second.
#pragma once

#include <cstdint>

#include "fileio/corr_table.h"

struct MutexDesc;
class ZolStatusOutput;

// Return codes beside those of the plain table.
constexpr int RC_POOL_NO_CURRENT_TABLE = 432;
constexpr int RC_POOL_EXISTS_OR_LOADED = 992;
constexpr int RC_POOL_NOT_SUPPORTED = 906;

// One table of the pool.
struct corePrivCorr_t {
    uint8_t tableType;
    LinkedList_t *tableHandle; // _CorrSInfo entries in the order they were added
    int entryPool;             // every entry and entry string
    uint32_t token;            // 0: the node's own file spaces
    int32_t loaded;            // a load of this table reached the end of the list
};

struct PrivDataPool {
    corePrivCorr_t *current = nullptr;
    LinkedList_t *poolList = nullptr; // corePrivCorr_t in the order of creation
    MutexDesc *mutex = nullptr;
    uint8_t tableType = 0;
    char *backupSetVolumeName = nullptr;
    uint8_t volumeType = 0;
    int32_t caseOverride = 0;
    char *backupSetNames = nullptr;
    uint8_t backupSetDataType = 0;
    ZolStatusOutput *statusOutput = nullptr; // not owned
    char *fromNode = nullptr;

    PrivDataPool() = default;
    ~PrivDataPool();
    PrivDataPool(const PrivDataPool &) = delete;
    PrivDataPool &operator=(const PrivDataPool &) = delete;

    // The pool with its first current table; null when it cannot be made.
    static PrivDataPool *createInstance(const char *nodeName, const char *backupSetNames,
                                        uint32_t token, uint8_t backupSetDataType,
                                        const char *volumeName, uint8_t volumeType,
                                        uint8_t tableType);
    static void destroyInstance(PrivDataPool *pool);

    corePrivCorr_t *getCurrentCSTable() { return current; }
    // Selects (or creates) the table of the pair and makes it current.
    corePrivCorr_t *getCSTableForToken(uint32_t token, uint8_t type);
    // 0, 432 no current table, 992 it is loaded, 102 no table could follow.
    int removeCurrentCSTable();
    corePrivCorr_t *FindPrivData(uint32_t token, uint8_t type);
    corePrivCorr_t *CreatePrivData(uint32_t token, uint8_t type);
    // 1 removed, 0 not.
    int RemoveCSTable(llNode_t *node);
    int RemoveCSTable(corePrivCorr_t *table);
    // 0, or 102 when the copy cannot be made; null leaves the value unset.
    int setFromNode(const char *node);
    int setBackupSetNames(const char *names);
    int setBackupSetVolumeName(const char *name);
};

corrSTable_t *new_CorrSTablePool(const char *nodeName, const char *backupSetNames,
                                 uint32_t token, uint8_t backupSetDataType,
                                 const char *volumeName, uint8_t volumeType);
void delete_CorrSTablePool(corrSTable_t *table);

// Adds a new entry to the current table: 0, 432, 992 when its id is there
// already, 102.
int PoolAddCorrItem(corrSTable_t *table, const fileSpaceInfo_t *info);
// Overwrites the entry (all but its list node) from the record: 0, 432, 102.
int PoolUpdateCorrItem(corrSTable_t *table, _CorrSInfo *item, const fileSpaceInfo_t *info);
