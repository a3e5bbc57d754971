// The restore list of delta and base pairs: one item per file of a restore
// that the server holds as a delta object and the base object it was made
// against.  Both components are restored into a temporary restore directory
// ("/~zimtemp/..." below the file space), the file is rebuilt from them
// (delta_rebuild.h) into the delta component's file and renamed to its final
// place.  The list owns the restore directories and removes what is left of
// them at the end of a restore.
//
// Items, directory entries and their strings live in the list's memory pool;
// destroyMemPool drops them all and the next addition makes a new pool.
// Every change of items, paths, statuses and directories happens under the
// list's nested mutex; the rebuild and the rename run without it on an item
// whose two components have both arrived.
#pragma once

#include <cstdint>

#include "foundation/linked_list.h"
#include "platform/threads.h"
#include "restore/restore_callback.h"

struct ServerAttrib;
struct Attrib;
struct fileSpec_t;

// Return codes besides 0 and 102.
constexpr int DC_RC_REBUILD_FAILED = 645;
constexpr int DC_RC_COMPONENT_MISSING = 646;
constexpr int DC_RC_LIST_DISK_FULL = 111;

// Component pairs.
constexpr int DC_PAIR_BASE = 0;
constexpr int DC_PAIR_DELTA = 1;
constexpr int DC_PAIR_NONE = 2;

// UpdListItemPath kinds.
constexpr int DC_PATH_DELTA = 1;
constexpr int DC_PATH_BASE = 2;
constexpr int DC_PATH_FINAL = 3;

// The callback code by which a file whose components did not both arrive is
// reported.
constexpr int DC_CB_NOT_RESTORED = 41;

struct dcListItem_t {
    uint64_t deltaId;
    uint64_t baseId;
    char *finalPath;
    char *deltaPath;
    char *basePath;
    char *rebuildPath;
    int finalPathSet;
    int deltaReceived;
    int baseReceived;
    int complete;
    int restored;
    int synched;
    uint32_t skipped;
    uint32_t keepExisting;
    uint32_t existsDecided;
    uint32_t finalPathDenied;
    uint32_t finalPathChecked;
    uint32_t restoreOrder[5];
    int encrypted;
    uint32_t userValue;
    uint32_t hsmWinItem;
    int baseFlag;
};

struct dcReconDir_t {
    char *path; // the directory as made (file space and restore directory)
    int removed;
};

// What cleanUp needs of the restore: the progress callback with its record
// and user data.
struct dcRestoreContext {
    rCallBackFunc callback;
    rCallBackData *cbData;
    void *userData;
};

struct dcListObj_t;

struct dcListObj_t {
    LinkedList_t *items;       // dcListItem_t
    LinkedList_t *directories; // dcReconDir_t
    MutexDesc *mutex;          // nested
    int pool;                  // -1 without one
    int restoreKind;           // 1 "C", 2 "N" (no-query restore), 3 "B", other "U"
    char *reconDir;            // the restore directory below the file space
    int reconDirSet;
    int restart;
    int keep;

    int (*addListItem)(dcListObj_t *, const ServerAttrib *, const Attrib *, uint32_t, uint32_t);
    dcListItem_t *(*addListItemNqr)(dcListObj_t *, uint64_t);
    dcListItem_t *(*findListItem)(dcListObj_t *, uint64_t, int *);
    dcListItem_t *(*findListItemByBase)(dcListObj_t *, uint64_t);
    int (*synchEntry)(dcListObj_t *, uint64_t, int);
    int (*calculatePath)(dcListObj_t *, dcListItem_t *, fileSpec_t *, int);
    int (*updListItemStatus)(dcListObj_t *, dcListItem_t *, int, int, int);
    int (*cleanUp)(dcRestoreContext *, dcListObj_t *);
    int (*destroyMemPool)(dcListObj_t *);
    int (*reconstructDeltaBase)(dcListObj_t *, dcListItem_t *);
    int (*reconstructHSMWinDeltaBase)(dcListObj_t *, dcListItem_t *);
    int (*renameToFinalLocation)(dcListObj_t *, dcListItem_t *);
    int (*setListObjReconDir)(dcListObj_t *, const char *);
    dsCompare_t (*compareDeltaId)(void *, void *);
    dsCompare_t (*compareBaseId)(void *, void *);
    dsCompare_t (*compareBothIds)(void *, void *);
    dsCompare_t (*compareFsListItem)(void *, void *);
    int (*sortCompare)(const void *, const void *, const void *);
};

dcListObj_t *new_dcListObj();
void delete_dcListObj(dcListObj_t *list);

int addListItem(dcListObj_t *list, const ServerAttrib *server, const Attrib *attrib,
                uint32_t userValue, uint32_t hsmWinItem);
dcListItem_t *addListItemNqr(dcListObj_t *list, uint64_t baseId);
// The item whose delta or base is id and whose component of that id has not
// arrived; *pair 1 delta, 0 base, 2 none (null).
dcListItem_t *findListItem(dcListObj_t *list, uint64_t id, int *pair);
dcListItem_t *findListItemByBase(dcListObj_t *list, uint64_t baseId);
int synchEntry(dcListObj_t *list, uint64_t deltaId, int value);
int updListItemStatus(dcListObj_t *list, dcListItem_t *item, int pair, int value, int flag);
// Redirects the component's restore target spec into the restore directory
// and records the item's paths (pair 1 delta, 0 base).
int calculatePath(dcListObj_t *list, dcListItem_t *item, fileSpec_t *spec, int pair);
int setListObjReconDir(dcListObj_t *list, const char *path);
int UpdListItemPath(dcListObj_t *list, dcListItem_t *item, const char *finalPath,
                    const char *deltaPath, const char *basePath, const char *rebuildPath,
                    int kind);
// "/" high "." low (as signed decimals) and the suffix.
int CalculateComponentName(char *buffer, uint32_t low, uint32_t high, const char *suffix);
int reconstructDeltaBase(dcListObj_t *list, dcListItem_t *item);
int reconstructHSMWinDeltaBase(dcListObj_t *list, dcListItem_t *item);
int renameToFinalLocation(dcListObj_t *list, dcListItem_t *item);
int cleanUp(dcRestoreContext *context, dcListObj_t *list);
int destroyMemPool(dcListObj_t *list);

dsCompare_t compareDeltaId(void *item, void *key);
dsCompare_t compareBaseId(void *item, void *key);
dsCompare_t compareBothIds(void *item, void *key);
dsCompare_t compareFsListItem(void *entry, void *path);
int sortCompare(const void *a, const void *b, const void *ctx);
