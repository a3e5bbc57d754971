/*
 * Keeps the list of objects restored as a delta and base pair and takes each pair from its first
 * component to the finished file. Items enter through addListItem or addListItemNqr, calculatePath
 * gives them their component files in a private restore directory, and updListItemStatus records
 * what has arrived. One of the reconstruct functions then turns the delta file into the whole
 * content, and renameToFinalLocation moves it into place. cleanUp removes what is left over and
 * must run before destroyMemPool, because items, paths and both lists live in one memory pool. A
 * nested mutex guards the list, since locked functions call each other.
 */
#include "transforms/delta_restore_list.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "fileio/build_path.h"
#include "fileio/fio_platform_results.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "platform/stdio_wrappers.h"
#include "restore/rest_write.h"
#include "transforms/delta_rebuild.h"
#include "verbs/server_attrib.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned POOL_KB = 4;
constexpr unsigned NAME_MAX_LEN = 4096;
// Candidate restore directories tried before giving up.
constexpr int RECON_DIR_ATTEMPTS = 100;

// A line for the error log (and the trace).
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer of 4352 bytes, so a longer line is cut rather than overrun. That
// leaves 256 bytes for the wording around a path of the greatest length used here.
void logLine(const char *format, ...) {
    char text[NAME_MAX_LEN + 256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    TRACE(TR_DELTA, "%s", text);
    LogMsg(text);
}

// Holds the list's mutex for the life of a scope, so every early return releases it. The mutex
// must be the nested kind: calculatePath holds it while it calls setListObjReconDir and
// UpdListItemPath, which take it again on the same thread. Copying is disabled because a copy
// would release the mutex a second time.
class ListLock {
public:
    ListLock(dcListObj_t *list, const char *name) : m_(list->mutex) {
        pkAcquireMutexNested(m_);
        TRACE(TR_DELTA, "%s: mutexId[%d] holder[%d] locks[%d]\n", name,
              static_cast<int>(reinterpret_cast<uintptr_t>(m_) & 0x7FFFFFFF),
              static_cast<int>(static_cast<unsigned long>(m_->owner) & 0x7FFFFFFF), m_->depth);
    }
    ~ListLock() { pkReleaseMutexNested(m_); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    MutexDesc *m_;
};

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// lstat reads as "does not exist", not just a missing file, and so does a null path.
bool exists(const char *path) {
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0;
}

// A new pool with both lists in it, when the list has none.
int ensurePool(dcListObj_t *list) {
    if (list->pool > 0 && list->items != nullptr && list->directories != nullptr)
        return 0;
    // The new pool and lists stay in local variables until all three exist, so a failure leaves
    // the list object as it was. Destroying the pool also frees whichever of the two lists was
    // made.
    int pool = vudpCreate(POOL_KB, __FILE__, __LINE__);
    if (pool <= 0)
        return 102;
    LinkedList_t *items = new_LinkedList(nullptr, pool);
    LinkedList_t *dirs = new_LinkedList(nullptr, pool);
    if (items == nullptr || dirs == nullptr) {
        vudpDestroy(pool, __FILE__, __LINE__);
        return 102;
    }
    list->pool = pool;
    list->items = items;
    list->directories = dirs;
    return 0;
}

// Items come from the pool and are never freed one by one. Zeroing matters: cleared flags mean
// nothing received, restored or synched, and null paths mean no component file yet.
dcListItem_t *newItem(dcListObj_t *list) {
    auto *item = static_cast<dcListItem_t *>(mpAlloc(list->pool, sizeof(dcListItem_t)));
    if (item != nullptr)
        memset(item, 0, sizeof *item);
    return item;
}

// Null comes back both for a null string and for an exhausted pool, so callers can turn either
// case into 102 with a single test.
char *poolCopy(dcListObj_t *list, const char *s) {
    return s != nullptr ? mpStrDup(list->pool, s) : nullptr;
}

char kindLetter(int kind) {
    switch (kind) {
    case 1: return 'C';
    case 2: return 'N';
    case 3: return 'B';
    default: return 'U';
    }
}

// Names the file of the file specification with the item's component suffix: the full name.
const char *componentName(fileSpec_t *spec, const dcListItem_t *item, const char *suffix) {
    char name[64];
    // The 64-bit base id is passed as its low and high halves. Since the name depends on the base
    // id and suffix alone, the delta, base and rebuild files of an item differ just in the final
    // letter.
    CalculateComponentName(name, static_cast<uint32_t>(item->baseId),
                           static_cast<uint32_t>(item->baseId >> 32), suffix);
    if (fmSetFileName(spec, name) != 0)
        return nullptr;
    // The result belongs to the file specification, and the next call changes the name there.
    // calculatePath therefore copies a result into the pool before it asks for another component's
    // name.
    return fmGetFullName(spec);
}

// Removes a component file; its path is cleared when that works.
void removeComponent(char **path, const char *failText) {
    if (*path == nullptr)
        return;
    // Code 104 is treated like success, as there is then nothing left to remove. Clearing the
    // pointer keeps a later step, such as cleanUp, from removing the same path again; the string
    // itself stays in the pool. After any other failure the path is kept, so cleanUp can try once
    // more.
    int rc = psFileRemove(*path, nullptr);
    if (rc != 0 && rc != 104)
        TRACE(TR_DELTA, failText, *path);
    else
        *path = nullptr;
}

} // namespace

// ---- The list -----------------------------------------------------------------------

dcListObj_t *new_dcListObj() {
    auto *list = static_cast<dcListObj_t *>(VUD_CALLOC(1, sizeof(dcListObj_t)));
    if (list == nullptr)
        return nullptr;
    // -1 marks "no pool" for ensurePool and for the tests of pool > 0 elsewhere. The mutex has to
    // exist before the object is handed out, since nearly every operation begins by locking it.
    list->pool = -1;
    list->mutex = pkCreateMutex();
    if (list->mutex == nullptr || ensurePool(list) != 0) {
        if (list->mutex != nullptr)
            pkDestroyMutex(list->mutex);
        VUD_FREE(list);
        return nullptr;
    }
    // The object carries its operations as function pointers, so callers can work through the list
    // pointer alone. A new operation has to be assigned here too, or its pointer stays null from
    // the zeroed allocation.
    list->addListItem = addListItem;
    list->addListItemNqr = addListItemNqr;
    list->findListItem = findListItem;
    list->findListItemByBase = findListItemByBase;
    list->synchEntry = synchEntry;
    list->calculatePath = calculatePath;
    list->updListItemStatus = updListItemStatus;
    list->cleanUp = cleanUp;
    list->destroyMemPool = destroyMemPool;
    list->reconstructDeltaBase = reconstructDeltaBase;
    list->reconstructHSMWinDeltaBase = reconstructHSMWinDeltaBase;
    list->renameToFinalLocation = renameToFinalLocation;
    list->setListObjReconDir = setListObjReconDir;
    list->compareDeltaId = compareDeltaId;
    list->compareBaseId = compareBaseId;
    list->compareBothIds = compareBothIds;
    list->compareFsListItem = compareFsListItem;
    list->sortCompare = sortCompare;
    TRACE(TR_DELTA, "new_dcListObj: New dcListObj_t created\n");
    return list;
}

// Accepts null. No other thread may still use the list or hold its mutex, and every item or path
// pointer taken from it is invalid afterwards. Component files on disk are not touched; removing
// them is the work of cleanUp.
void delete_dcListObj(dcListObj_t *list) {
    if (list == nullptr)
        return;
    // Both lists and everything in them live in the pool.
    if (list->pool > 0)
        vudpDestroy(list->pool, __FILE__, __LINE__);
    if (list->mutex != nullptr)
        pkDestroyMutex(list->mutex);
    VUD_FREE(list);
    TRACE(TR_DELTA, "delete_dcListObj: dcListObj_t deleted\n");
}

int addListItem(dcListObj_t *list, const ServerAttrib *server, const Attrib *attrib,
                uint32_t userValue, uint32_t hsmWinItem) {
    if (list == nullptr || server == nullptr)
        return 102;
    ListLock lock(list, "addListItem");
    if (ensurePool(list) != 0)
        return 102;
    dcListItem_t *item = newItem(list);
    if (item == nullptr)
        return 102;
    // The object's own id identifies the delta and its group id identifies the base. These two ids
    // are what the find functions later match against an arriving object.
    item->deltaId = server->objId;
    item->baseId = server->groupObjId;
    memcpy(item->restoreOrder, server->restoreOrder, sizeof item->restoreOrder);
    // Without attributes the item counts as not encrypted. The flag matters later: calculatePath
    // picks a different kind of name for the base, and renameToFinalLocation refuses the item.
    item->encrypted = attrib != nullptr && fioIsEncrypted(attrib) ? 1 : 0;
    item->userValue = userValue;
    item->hsmWinItem = hsmWinItem;
    return list->items->InsertAtBottom(list->items, item) != nullptr ? 0 : 102;
}

// Makes an entry of which just the base id is known; the delta id and all else stay zero for the
// caller to fill in. It goes to the top of the list, so cleanUp, which walks from the head, meets
// it before the older entries. Returns the item itself, or null on failure.
dcListItem_t *addListItemNqr(dcListObj_t *list, uint64_t baseId) {
    if (list == nullptr)
        return nullptr;
    ListLock lock(list, "addListItemNQR");
    if (ensurePool(list) != 0)
        return nullptr;
    dcListItem_t *item = newItem(list);
    if (item == nullptr)
        return nullptr;
    item->baseId = baseId;
    return list->items->InsertAtTop(list->items, item) != nullptr ? item : nullptr;
}

// Finds the item that still waits for this object, whether as its delta or as its base, and tells
// through pair which of the two it is. Items already synched or restored are passed over by
// compareBothIds. The pair argument may be null; otherwise it is set to DC_PAIR_NONE first, so it
// is valid on every return.
dcListItem_t *findListItem(dcListObj_t *list, uint64_t id, int *pair) {
    if (pair != nullptr)
        *pair = DC_PAIR_NONE;
    if (list == nullptr || list->items == nullptr || list->pool <= 0)
        return nullptr;
    ListLock lock(list, "addListItem");
    llNode_t *node = list->items->FindItem(list->items, &id, compareBothIds);
    if (node == nullptr)
        return nullptr;
    auto *item = static_cast<dcListItem_t *>(list->items->GetData(list->items, node));
    // Repeats the first test of compareBothIds, and the two must stay in step. If that test fails,
    // the match can only have come from the base id. For example, with deltaId 7, baseId 5 and
    // nothing received, id 7 gives DC_PAIR_DELTA and id 5 gives DC_PAIR_BASE.
    if (pair != nullptr)
        *pair = item->deltaId == id && !item->deltaReceived ? DC_PAIR_DELTA : DC_PAIR_BASE;
    return item;
}

dcListItem_t *findListItemByBase(dcListObj_t *list, uint64_t baseId) {
    if (list == nullptr || list->items == nullptr || list->pool <= 0)
        return nullptr;
    ListLock lock(list, "addListItem");
    llNode_t *node = list->items->FindItem(list->items, &baseId, compareBaseId);
    return node != nullptr ? static_cast<dcListItem_t *>(list->items->GetData(list->items, node))
                           : nullptr;
}

// Returns 1 when an entry was found and 0 otherwise, so here 0 does not mean success.
// compareDeltaId ignores the synched flag, which lets a later call with value 0 find the same
// entry and clear it again.
int synchEntry(dcListObj_t *list, uint64_t deltaId, int value) {
    if (list == nullptr || list->items == nullptr || list->pool <= 0)
        return 0;
    ListLock lock(list, "addListItem");
    llNode_t *node = list->items->FindItem(list->items, &deltaId, compareDeltaId);
    if (node == nullptr)
        return 0;
    static_cast<dcListItem_t *>(list->items->GetData(list->items, node))->synched = value;
    return 1;
}

int updListItemStatus(dcListObj_t *list, dcListItem_t *item, int pair, int value, int flag) {
    if (list == nullptr || item == nullptr)
        return 102;
    ListLock lock(list, "addListItem");
    if (pair == DC_PAIR_DELTA) {
        item->deltaReceived = value;
    } else if (pair == DC_PAIR_BASE) {
        item->baseReceived = value;
        item->baseFlag = flag != 0;
    }
    // Recomputed on every call, so taking a component back also takes back complete. Just the
    // value 1 counts as received: a delta at 1 and a base at 0 or 2 leave complete at 0, and
    // setting the base to 1 makes it 1.
    item->complete = item->deltaReceived == 1 && item->baseReceived == 1;
    return 0;
}

int setListObjReconDir(dcListObj_t *list, const char *path) {
    if (list == nullptr || path == nullptr)
        return 102;
    ListLock lock(list, "setListObjReconDir");
    if (ensurePool(list) != 0)
        return 102;
    char *copy = poolCopy(list, path);
    if (copy == nullptr)
        return 102;
    // The copy is made before the list is changed, so a failed allocation keeps the earlier
    // directory. Once reconDirSet is 1, calculatePath uses this directory and does not look for
    // one of its own.
    list->reconDir = copy;
    list->reconDirSet = 1;
    return 0;
}

// Stores pool copies, so the caller's strings may change afterwards. The kind decides which
// arguments are read; the others may be null. A null string for the chosen kind gives 102, and
// DC_PATH_BASE needs both the base and the rebuild path. An unknown kind changes nothing and
// returns 0.
int UpdListItemPath(dcListObj_t *list, dcListItem_t *item, const char *finalPath,
                    const char *deltaPath, const char *basePath, const char *rebuildPath,
                    int kind) {
    if (list == nullptr || item == nullptr || list->pool <= 0)
        return 102;
    switch (kind) {
    case DC_PATH_FINAL: {
        ListLock lock(list, "setFinalPath");
        if ((item->finalPath = poolCopy(list, finalPath)) == nullptr)
            return 102;
        item->finalPathSet = 1;
        return 0;
    }
    case DC_PATH_DELTA: {
        ListLock lock(list, "SetDeltaPath");
        return (item->deltaPath = poolCopy(list, deltaPath)) != nullptr ? 0 : 102;
    }
    case DC_PATH_BASE: {
        ListLock lock(list, "SetBasePath");
        item->basePath = poolCopy(list, basePath);
        item->rebuildPath = poolCopy(list, rebuildPath);
        return item->basePath != nullptr && item->rebuildPath != nullptr ? 0 : 102;
    }
    default: return 0;
    }
}

int CalculateComponentName(char *buffer, uint32_t low, uint32_t high, const char *suffix) {
    if (buffer == nullptr)
        return 102;
    // The format is slash, high half, dot, low half, suffix. Base id 0x100000005 with suffix "B"
    // gives "/1.5B". Both halves print as signed numbers, so a low half of 4294967295 appears as
    // -1. The longest result with a one-letter suffix is 25 characters, well within the 64 bytes
    // of componentName. A restart finds earlier components by building the same name again, so the
    // format must stay stable.
    sprintf(buffer, "%c%d.%d%s", '/', static_cast<int32_t>(high), static_cast<int32_t>(low),
            suffix != nullptr ? suffix : "");
    return 0;
}

// Chooses the files for one arriving component and redirects the file specification to it. On
// entry spec names the final file; after success it normally names the delta or base component
// inside the restore directory. The paths are also stored in the item, where the rebuild and
// rename steps read them.
int calculatePath(dcListObj_t *list, dcListItem_t *item, fileSpec_t *spec, int pair) {
    if (list == nullptr || item == nullptr || spec == nullptr || list->items == nullptr ||
        list->pool <= 0)
        return 102;
    // Creates the directory of the final file, while spec still points there. A failure is logged
    // and does not stop the component from being received; the final rename needs that directory.
    if (pair == DC_PAIR_DELTA) {
        const char *dir = fmGetFullPath(spec);
        if (dir != nullptr && !exists(dir)) {
            TRACE(TR_DELTA, "SetDeltaPath: Creating Path '%s'\n", dir);
            int mrc = fioMkDirPath(spec, nullptr);
            if (mrc != 0)
                logLine("SetFinalPath: rc = %d\n", mrc);
        }
    }
    // Has to happen before fmSetPathName below replaces the path in spec, or the item would
    // remember the restore directory as its destination. The second component of a pair finds
    // finalPathSet and leaves the path alone.
    if (!item->finalPathSet) {
        const char *full = fmGetFullName(spec);
        if (full == nullptr || UpdListItemPath(list, item, full, nullptr, nullptr, nullptr,
                                               DC_PATH_FINAL) != 0)
            return 102;
    }
    // This lock lasts until the function returns, so two threads cannot both find reconDirSet at 0
    // and choose different directories.
    ListLock lock(list, "CreateReconDirPath");
    if (!list->reconDirSet) {
        const char *fs = spec->fs != nullptr ? spec->fs : "";
        const char *seed = item->finalPath != nullptr ? item->finalPath : "SUBFILE";
        char letter[2] = {kindLetter(list->restoreKind), '\0'};
        char candidate[128];
        bool found = false;
        for (int attempt = 0; attempt < RECON_DIR_ATTEMPTS && !found; ++attempt) {
            // Another seed for every attempt: the time stamp changes only once
            // a second.
            char name[NAME_MAX_LEN];
            // The precision of zero makes the number 0 print as nothing. With the seed "/home/a"
            // the attempts use "/home/a", "/home/a1", "/home/a2" and so on, up to "/home/a99".
            snprintf(name, sizeof name, "%s%.0d", seed, attempt);
            if (rcBuildDcSubPath(candidate, name, letter) != 0)
                return 102;
            char full[NAME_MAX_LEN];
            // The candidate is relative to the file space, so the name is put together with it
            // just for the existence test. Storing the short form lets the same directory name
            // serve each file space, with components kept in the file space of their final file.
            // That matters because a rename cannot cross file systems.
            snprintf(full, sizeof full, "%s%s", fs, candidate);
            found = !exists(full);
        }
        if (!found)
            return DC_RC_COMPONENT_MISSING;
        if (setListObjReconDir(list, candidate) != 0)
            return 102;
    }
    if (fmSetPathName(spec, list->reconDir) != 0)
        return 102;
    const char *dirPath = fmGetFullPath(spec);
    if (dirPath == nullptr)
        return 102;
    if (!exists(dirPath)) {
        TRACE(TR_DELTA, "CreateReconDirPath: Creating Path '%s'\n", dirPath);
        int mrc = fioMkDirPath(spec, nullptr);
        if (mrc != 0) {
            logLine("CreateReconDirPath: rc = %d\n", mrc);
            return mrc;
        }
    }
    {
        ListLock dirLock(list, "CheckFsList");
        // One list may restore into several file spaces, each with its own copy of the directory.
        // Every full path is recorded once, so that cleanUp can remove it; a directory missing
        // from this list would stay behind.
        if (list->directories->FindItem(list->directories, const_cast<char *>(dirPath),
                                        compareFsListItem) == nullptr) {
            auto *entry = static_cast<dcReconDir_t *>(mpAlloc(list->pool, sizeof(dcReconDir_t)));
            if (entry == nullptr || (entry->path = poolCopy(list, dirPath)) == nullptr)
                return 102;
            entry->removed = 0;
            if (list->directories->InsertAtBottom(list->directories, entry) == nullptr)
                return 102;
        }
    }
    // A test hook that makes one chosen file lose its delta. It returns before a delta path is
    // stored, so the later rebuild finds deltaPath null and reports DC_RC_COMPONENT_MISSING.
    if (TEST_FAILEDRC.set && TEST_FAILEDRC.number == DC_RC_COMPONENT_MISSING &&
        TEST_FAILEDFILE.text != nullptr && pair == DC_PAIR_DELTA) {
        const char *ll = spec->ll != nullptr ? spec->ll : "";
        if (*ll == '/')
            ++ll;
        if (strcasecmp(ll, TEST_FAILEDFILE.text) == 0) {
            pkPrintf(0, "calculatePath(%s): Inject error <%d>\n", ll, DC_RC_COMPONENT_MISSING);
            TRACE(TR_DELTA,
                  "calculatePath(%s): TESTFLAG FAILEDFILE return error <%d> for pattern <%s>\n",
                  ll, DC_RC_COMPONENT_MISSING, TEST_FAILEDFILE.text);
            return 0;
        }
    }
    if (pair == DC_PAIR_DELTA) {
        // After a restart the base may already lie on disk from the earlier run. If the file is
        // there, its paths are stored and it is marked as received, so that updListItemStatus can
        // set complete as soon as the delta arrives. A directory just picked by the loop above did
        // not exist, so leftovers turn up where reconDir was set beforehand.
        if (list->restart && !item->baseReceived) {
            const char *r = componentName(spec, item, "R");
            char *rebuild = poolCopy(list, r);
            const char *b = componentName(spec, item, "B");
            if (rebuild != nullptr && b != nullptr && exists(b)) {
                if (UpdListItemPath(list, item, nullptr, nullptr, b, rebuild, DC_PATH_BASE) != 0)
                    return 102;
                item->baseReceived = 1;
                TRACE(TR_DELTA, "setDeltaPath (Restart): Rebuild file '%s'.\n", rebuild);
                TRACE(TR_DELTA, "setDeltaPath (Restart): Base    file '%s'.\n", b);
            }
        }
        // The delta name is set last on purpose: each componentName call renames spec, and spec
        // must be left naming the file that is about to be received, not the base or rebuild file.
        const char *d = componentName(spec, item, "D");
        if (d == nullptr)
            return 102;
        TRACE(TR_DELTA, "setDeltaPath: file '%s'.\n", d);
        return UpdListItemPath(list, item, nullptr, d, nullptr, nullptr, DC_PATH_DELTA);
    }
    // The rebuild name is copied at once, because the calls for the delta and base names below
    // change spec again. No rebuild file is created here; its path is only reserved for
    // reconstructDeltaBase.
    const char *r = componentName(spec, item, "R");
    char *rebuild = poolCopy(list, r);
    if (rebuild == nullptr)
        return 102;
    TRACE(TR_DELTA, "setBasePath: Rebuild file '%s'.\n", rebuild);
    // The mirror image of the restart case above: a delta left by the earlier run is taken over
    // when the base arrives first. The base name comes after it so that spec ends on the base.
    if (list->restart && !item->deltaReceived) {
        const char *d = componentName(spec, item, "D");
        if (d != nullptr && exists(d)) {
            if (UpdListItemPath(list, item, nullptr, d, nullptr, nullptr, DC_PATH_DELTA) != 0)
                return 102;
            item->deltaReceived = 1;
            TRACE(TR_DELTA, "setBasePath (Restart): Delta file '%s'.\n", d);
        }
    }
    const char *b = componentName(spec, item, "B");
    if (b == nullptr)
        return 102;
    if (item->encrypted)
        fmSetTempRawEfsFileName(spec, b);
    TRACE(TR_DELTA, "setBasePath: Base    file '%s'.\n", b);
    return UpdListItemPath(list, item, nullptr, nullptr, b, rebuild, DC_PATH_BASE);
}

// ---- Rebuild and rename ---------------------------------------------------------------

int reconstructDeltaBase(dcListObj_t *list, dcListItem_t *item) {
    if (list == nullptr || item == nullptr)
        return 102;
    TRACE(TR_DELTA, "reconstructDeltaBase: Reconstructing DELTA/BASE pair\n");
    TRACE(TR_DELTA, "reconstructDeltaBase: Delta   Path: '%s'\n",
          item->deltaPath ? item->deltaPath : "NULL");
    TRACE(TR_DELTA, "reconstructDeltaBase: Base    Path: '%s'\n",
          item->basePath ? item->basePath : "NULL");
    TRACE(TR_DELTA, "reconstructDeltaBase: Rebuild Path: '%s'\n",
          item->rebuildPath ? item->rebuildPath : "NULL");
    int result = 0;
    if (item->deltaPath == nullptr || item->basePath == nullptr || item->rebuildPath == nullptr) {
        result = DC_RC_COMPONENT_MISSING;
        logLine("reconstructDeltaBase: Failed to restore reconstructed delta encoded file: rc = "
                "%d\n",
                result);
        logLine("reconstructDeltaBase: Failed Delta Path: '%s'\n",
                item->deltaPath ? item->deltaPath : "NULL");
    } else {
        // The rebuilt content is written over the delta's own file, so the delta instructions must
        // first be copied elsewhere. The rebuild path receives that copy and is then the delta
        // input of dcReconstruct, while deltaPath is its output. Reading and writing the same file
        // would destroy instructions not yet read.
        int rc = dcReconCopyToTemplate(item->deltaPath, item->rebuildPath);
        if (rc != 0) {
            logLine("reconstructDeltaBase: Failed to restore reconstructed delta encoded file: "
                    "rc = %d\n",
                    rc);
            logLine("reconstructDeltaBase: Failed Delta Path: '%s'\n", item->deltaPath);
            result = rc == DC_RC_COMPONENT_MISSING ? rc : DC_RC_REBUILD_FAILED;
        } else {
            uint64_t count = 0;
            rc = dcReconstruct(item->basePath, item->rebuildPath, item->deltaPath, &count);
            if (rc != 0) {
                logLine("reconstructDeltaBase: Failed to reconstruct delta encoded file: rc = %d\n",
                        rc);
                logLine("reconstructDeltaBase: Failed Delta Path: '%s'\n", item->deltaPath);
                // A full disk keeps its own code so the caller can tell it from a damaged or
                // unreadable component; other rebuild errors become DC_RC_REBUILD_FAILED.
                result = rc == DC_RC_LIST_DISK_FULL ? rc : DC_RC_REBUILD_FAILED;
            }
        }
    }
    // After a failure the file may be partly rewritten, so it is neither a delta nor a complete
    // result. Removing it clears deltaPath, and renameToFinalLocation then has nothing to move
    // into place.
    if (result != 0)
        removeComponent(&item->deltaPath, "reconstructDeltaBase: Couldn't remove delta file: %s\n");
    removeComponent(&item->basePath, "reconstructDeltaBase: Couldn't remove base file: %s\n");
    removeComponent(&item->rebuildPath,
                    "reconstructDeltaBase: Couldn't remove rebuild file: %s\n");
    return result;
}

// Variant for items whose base holds the whole content: the base is copied over the delta file
// without being interpreted, so no copy of the delta is needed first. The outcome is as for
// reconstructDeltaBase, with deltaPath naming the finished file. A missing delta gives
// DC_RC_COMPONENT_MISSING, whereas a missing base ends as DC_RC_REBUILD_FAILED.
int reconstructHSMWinDeltaBase(dcListObj_t *list, dcListItem_t *item) {
    if (list == nullptr || item == nullptr)
        return 102;
    TRACE(TR_DELTA, "HSMWIN - reconstructHSMWinDeltaBase: Reconstructing HSMWIN DELTA/BASE pair\n");
    TRACE(TR_DELTA, "HSMWIN - reconstructHSMWinDeltaBase: Delta   Path: '%s'\n",
          item->deltaPath ? item->deltaPath : "NULL");
    TRACE(TR_DELTA, "HSMWIN - reconstructHSMWinDeltaBase: Base    Path: '%s'\n",
          item->basePath ? item->basePath : "NULL");
    int result = 0;
    if (item->deltaPath == nullptr) {
        result = DC_RC_COMPONENT_MISSING;
        logLine("HSMWIN - reconstructHSMWinDeltaBase: Failed to remove HSMWIN reparse point from "
                "file: rc = %d\n",
                result);
    } else {
        uint64_t count = 0;
        int rc = item->basePath != nullptr
                     ? dcReconstructHSMWin(item->basePath, item->deltaPath, &count)
                     : DC_RC_COMPONENT_MISSING;
        if (rc != 0) {
            logLine("HSMWIN - reconstructHSMWinDeltaBase: Failed to reconstruct HSMWIN delta "
                    "file: rc = %d\n",
                    rc);
            result = rc == DC_RC_LIST_DISK_FULL ? rc : DC_RC_REBUILD_FAILED;
        }
    }
    if (result != 0)
        removeComponent(&item->deltaPath,
                        "HSMWIN - reconstructHSMWinDeltaBase: Couldn't remove delta file: %s\n");
    removeComponent(&item->basePath,
                    "HSMWIN - reconstructHSMWinDeltaBase: Couldn't remove base file: %s\n");
    return result;
}

// Expects a successful reconstruct call before it, since it moves whatever deltaPath names.
// Encrypted items are not renamed: they are logged and end like a failed rename, with the rebuilt
// file removed. Apart from 102 for null arguments, every failure returns DC_RC_REBUILD_FAILED.
int renameToFinalLocation(dcListObj_t *list, dcListItem_t *item) {
    if (list == nullptr || item == nullptr)
        return 102;
    TRACE(TR_DELTA, "renameToFinalLocation: Renaming to final location\n");
    TRACE(TR_DELTA, "renameToFinalLocation: From Path: '%s'\n",
          item->deltaPath ? item->deltaPath : "NULL");
    TRACE(TR_DELTA, "renameToFinalLocation: To   Path: '%s'\n",
          item->finalPath ? item->finalPath : "NULL");
    if (item->encrypted) {
        logLine("renameToFinalLocation: Failed to reconstruct EFS file from delta encoded file: "
                "rc == %d.\n",
                -1);
        logLine("renameToFinalLocation: Failed Final Path: '%s'\n",
                item->finalPath ? item->finalPath : "NULL");
    } else if (item->deltaPath != nullptr && item->finalPath != nullptr) {
        // rename replaces an existing file in one step.
        int rc = pkRename(item->deltaPath, item->finalPath);
        if (rc == 0) {
            item->restored = 1;
            TRACE(TR_DELTA, "renameToFinalLocation: Restored reconstructed DELTA/BASE pair\n");
            TRACE(TR_DELTA, "renameToFinalLocation: Path: '%s'\n", item->finalPath);
            // The file now lives under its final name, so the old path is dropped. Together with
            // restored this keeps cleanUp away from the item.
            item->deltaPath = nullptr;
            return 0;
        }
        logLine("renameToFinalLocation: Failed to rename reconstructed delta encoded file: rc == "
                "%d.\n",
                rc);
        logLine("renameToFinalLocation: Failed Final Path: '%s'\n", item->finalPath);
    } else {
        logLine("renameToFinalLocation: Failed to rename reconstructed delta encoded file: rc == "
                "%d.\n",
                DC_RC_COMPONENT_MISSING);
        logLine("renameToFinalLocation: Failed Final Path: '%s'\n",
                item->finalPath ? item->finalPath : "NULL");
    }
    // The rebuilt file goes.  A failed rename leaves the final path as it was
    // (the earlier file or nothing, never a part of the rebuilt one), so the
    // file there is kept.
    removeComponent(&item->deltaPath, "renameToFinalLocation: Couldn't remove delta file: %s\n");
    item->restored = 0;
    return DC_RC_REBUILD_FAILED;
}

// ---- End of a restore -----------------------------------------------------------------

int cleanUp(dcRestoreContext *context, dcListObj_t *list) {
    if (context == nullptr || list == nullptr || list->items == nullptr ||
        list->directories == nullptr || list->pool <= 0)
        return 102;
    ListLock lock(list, "cleanUp");
    for (llNode_t *n = list->items->head; n != nullptr; n = n->next) {
        auto *item = static_cast<dcListItem_t *>(n->data);
        if (item->restored || item->synched)
            continue;
        // Excused items were left out by a decision, not by an error, so they cause no callback
        // and no log lines. Their received components are still removed below.
        bool excused = item->skipped || item->keepExisting || item->finalPathDenied;
        // True when exactly one half arrived. Delta 1 and base 0 gives true; both at 1 or both at
        // 0 gives false, so a pair that arrived whole but failed to rebuild is logged below
        // without this callback.
        bool one = (item->deltaReceived == 1) != (item->baseReceived == 1);
        if (!excused && one && context->callback != nullptr && context->cbData != nullptr) {
            rCallBackData *cb = context->cbData;
            // The whole final path travels in destFs, and the other two name parts are empty
            // strings, so that joining the three gives the full name once.
            cb->destFs = item->finalPath;
            cb->destHl = const_cast<char *>("");
            cb->destLl = const_cast<char *>("");
            context->callback(DC_CB_NOT_RESTORED, cb, context->userData,
                              DC_RC_COMPONENT_MISSING, 0, 0.0, 0);
        }
        if (item->baseReceived == 1) {
            removeComponent(&item->basePath, "cleanUp: Couldn't remove base file: %s\n");
            removeComponent(&item->rebuildPath, "cleanUp: Couldn't remove rebuild file: %s\n");
        }
        if (item->deltaReceived == 1)
            removeComponent(&item->deltaPath, "cleanUp: Couldn't remove delta file: %s\n");
        if (item->existsDecided && !item->keepExisting && !item->skipped &&
            !item->finalPathDenied && item->finalPath != nullptr)
            psFileRemove(item->finalPath, nullptr);
        if (!excused && (item->deltaReceived == 1 || item->baseReceived == 1)) {
            logLine("deleteListItem: File '%s' was not restored\n",
                    item->finalPath ? item->finalPath : "");
            if (item->deltaReceived == 1 && item->baseReceived == 1)
                logLine("deleteListItem: Both base and delta components were received, but were "
                        "not reconstructed properly.\n");
            else if (item->deltaReceived == 1)
                logLine("deleteListItem: Delta component was received, but not base file.\n");
            else
                logLine("deleteListItem: Base component was received, but not delta file.\n");
        }
    }
    for (llNode_t *n = list->directories->head; n != nullptr; n = n->next) {
        auto *dir = static_cast<dcReconDir_t *>(n->data);
        if (dir->removed)
            continue;
        TRACE(TR_DELTA, "cleanUp: Removing subfile restore directory: %s\n", dir->path);
        int rc = psFileRemoveDir(dir->path);
        if (rc == 0) {
            char parent[NAME_MAX_LEN];
            snprintf(parent, sizeof parent, "%s", dir->path);
            char *slash = strrchr(parent, '/');
            // Also tries the directory one level up: for "/fs/x/y" that is "/fs/x". The test
            // against the start of the string keeps "/x" from being cut to an empty path. The
            // result is ignored, as the parent may still hold other entries.
            if (slash != nullptr && slash != parent) {
                *slash = '\0';
                psFileRemoveDir(parent);
            }
        } else {
            TRACE(TR_DELTA, "cleanUp: Couldn't remove subfile restore directory '%s': rc = %d\n",
                  dir->path, rc);
        }
        // Set whether or not the removal worked, so a second cleanUp does not try this directory
        // again.
        dir->removed = 1;
    }
    return 0;
}

// Frees all items and paths but keeps the list object and its mutex, so the list can be used
// again: the next addListItem makes a new pool through ensurePool. Item pointers obtained earlier
// are invalid from here on.
int destroyMemPool(dcListObj_t *list) {
    if (list == nullptr)
        return 102;
    ListLock lock(list, "destroyMemPool");
    if (list->pool > 0)
        vudpDestroy(list->pool, __FILE__, __LINE__);
    list->pool = -1;
    list->items = nullptr;
    list->directories = nullptr;
    // The directory string was in the pool as well, so its pointer must go with it. With
    // reconDirSet at 0, the next calculatePath chooses a new directory.
    list->reconDir = nullptr;
    list->reconDirSet = 0;
    return 0;
}

// ---- Comparisons ------------------------------------------------------------------------

dsCompare_t compareDeltaId(void *data, void *key) {
    auto *item = static_cast<dcListItem_t *>(data);
    uint64_t id = *static_cast<uint64_t *>(key);
    return !item->restored && item->deltaId == id ? dsEqual : dsLess;
}

dsCompare_t compareBaseId(void *data, void *key) {
    auto *item = static_cast<dcListItem_t *>(data);
    uint64_t id = *static_cast<uint64_t *>(key);
    return !item->synched && item->baseId == id ? dsEqual : dsLess;
}

dsCompare_t compareBothIds(void *data, void *key) {
    auto *item = static_cast<dcListItem_t *>(data);
    uint64_t id = *static_cast<uint64_t *>(key);
    if (item->synched || item->restored)
        return dsLess;
    // An id stops matching once its component's received value is anything but 0, not just 1. The
    // delta test comes first, so an item whose two ids are equal takes the first arrival as its
    // delta and the next as its base.
    if (item->deltaId == id && !item->deltaReceived)
        return dsEqual;
    if (item->baseId == id && !item->baseReceived)
        return dsEqual;
    return dsLess;
}

// The key is the path text itself, not a pointer to an id as in the comparisons above. This one
// does give a true order, that of strcmp.
dsCompare_t compareFsListItem(void *entry, void *path) {
    int c = strcmp(static_cast<dcReconDir_t *>(entry)->path, static_cast<const char *>(path));
    return c == 0 ? dsEqual : c < 0 ? dsLess : dsGreater;
}

// Orders items by the five restoreOrder values, the first being the most significant. {1,5,0,0,0}
// sorts after {1,3,9,9,9}, because the second value decides and the rest are not looked at.
// Comparing instead of subtracting avoids a wrong sign from overflow. Items equal in all five give
// 0.
int sortCompare(const void *a, const void *b, const void *) {
    const auto *x = static_cast<const dcListItem_t *>(a);
    const auto *y = static_cast<const dcListItem_t *>(b);
    for (int i = 0; i < 5; ++i) {
        if (x->restoreOrder[i] != y->restoreOrder[i])
            return x->restoreOrder[i] < y->restoreOrder[i] ? -1 : 1;
    }
    return 0;
}
