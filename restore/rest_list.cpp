// Restore list entries: making and adding them with their hard-link chains,
// the orders of the list and the marking of duplicates.
#include "restore/rest_list.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "foundation/path_utils.h"
#include "messages/trace.h"
#include "restore/rest_links.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "verbs/server_attrib.h"

// Builds the array of restore entries that later steps sort, thin out and read. An add goes
// through ensureList and growList, which provide the storage, then MakeRestList, which fills an
// entry from the memory pool. A file that matches an earlier hard-linked one takes no array slot
// but hangs on that entry's nextAlias chain, found through a node list that stores array indexes.
// Those indexes hold only while the array keeps its order, so adds belong before sorting.
// MakeUnique compares neighbours and therefore expects an array already ordered by name, as
// rpSortUnique leaves it.
static const char trSrcFile[] = __FILE_NAME__;

// For these two request kinds MakeRestList fills in nothing but ll, and rpAdd does no hard-link
// search. A null spec counts as a full request.
static bool nameOnlyRequest(const RestoreSpec_t *spec) {
    return spec != nullptr && (spec->func == 19 || spec->func == 20);
}

// Null becomes the empty string, so a null result means failure and not a missing name. The added
// flag is needed for the call but not used here.
static char *intern(RestorePrivObject_t *obj, const char *name) {
    int added = 0;
    return hsHashName(obj->entryHash, obj->memPool, name != nullptr ? name : "", &added);
}

int MakeRestList(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t **out,
                 uint32_t fsId, const char *fsName, const char *hl, const char *ll,
                 void *connection, uint16_t tsaType, uint32_t nameSpace, const char *destFs,
                 const char *destHl, const char *destLl, const Attrib *attrib,
                 const ServerAttrib *qry, int isBase) {
    // The entry and its names live in the object's pool, so nothing is freed one by one on the
    // error returns below; the callers drop the whole pool instead.
    auto *e = static_cast<RestEntry_t *>(mpAlloc(restObj->memPool, sizeof(RestEntry_t)));
    if (e == nullptr)
        return RP_RC_NO_MEMORY;
    // Zeroing matters for the short paths: a name-only entry keeps null hl, destHl and spec, and
    // an entry without qry keeps a restore order of 0.0.0.0.0.
    memset(e, 0, sizeof *e);
    *out = e;
    if (nameOnlyRequest(spec)) {
        e->ll = mpStrDup(restObj->memPool, ll != nullptr ? ll : "");
        return e->ll != nullptr ? 0 : RP_RC_NO_MEMORY;
    }
    if (qry != nullptr) {
        // A delta and its base swap the two ids. With objId 50, groupObjId 40 and objType 9, the
        // delta entry gets versId 50 and relatedObjId 40, while the base entry gets versId 40 and
        // relatedObjId 50. A base entry is also not marked active, whatever objState says.
        e->versId = isBase ? qry->groupObjId : qry->objId;
        e->isActive = isBase ? 0 : (qry->objState == 1 ? 1 : 0);
        e->hasBase = (qry->objType == 9 || qry->objType == 10) ? 1 : 0;
        if (e->hasBase)
            e->relatedObjId = isBase ? qry->objId : qry->groupObjId;
        // A base entry keeps the delta's media position.
        memcpy(e->restoreOrder, qry->restoreOrder, sizeof e->restoreOrder);
        e->objType = qry->objType;
    }
    e->isBase = isBase ? 1 : 0;
    e->baseMatched = 0;
    if (attrib != nullptr)
        e->attrib = *attrib;
    e->noTapePrompt = rmTapePromptOn(restObj->session) ? 0 : 1;
    e->skip = 0;
    e->fsId = fsId;
    e->destFs = intern(restObj, destFs);
    e->fsName = intern(restObj, fsName);
    e->hl = intern(restObj, hl);
    e->ll = mpStrDup(restObj->memPool, ll != nullptr ? ll : "");
    if (e->destFs == nullptr || e->fsName == nullptr || e->hl == nullptr || e->ll == nullptr)
        return RP_RC_NO_MEMORY;
    e->connection = connection;
    // Only the low byte is kept, so 0x0102 is stored as 0x02.
    e->tsaType = (uint8_t)(tsaType & 0xff);
    e->nameSpace = nameSpace;
    e->hasDest = spec != nullptr && spec->destSpec != nullptr ? 1 : 0;
    // Without a separate destination name the entry shares the pointer of its source name.
    // Changing the text behind hl or ll in place would then change the destination too.
    e->destHl = destHl != nullptr ? intern(restObj, destHl) : e->hl;
    e->destLl = destLl != nullptr ? mpStrDup(restObj->memPool, destLl) : e->ll;
    if (e->destHl == nullptr || e->destLl == nullptr)
        return RP_RC_NO_MEMORY;
    e->spec = spec;
    e->nextAlias = nullptr;
    TRACE(TR_FILELINK, "MakeRestList: added entry for '%s' '%s' '%s'\n", e->destFs, e->destHl,
          e->destLl);
    return 0;
}

// An inode number alone does not identify a file, as file systems reuse numbers and each has its
// own set. Owner, mode, times, checksums, size and fsId must therefore agree as well; a difference
// in one of them, such as a changed size, gives a separate entry.
int SameLink(const RestEntry_t *entry, const Attrib *a, uint32_t fsId) {
    const Attrib &b = entry->attrib;
    return b.dep.inode == a->dep.inode && b.dep.mode == a->dep.mode && b.dep.uid == a->dep.uid &&
           b.dep.gid == a->dep.gid && b.dep.mtime == a->dep.mtime &&
           b.aclChecksum == a->aclChecksum && b.dep.aclChecksum == a->dep.aclChecksum &&
           b.objSize == a->objSize && entry->fsId == fsId;
}

// Creates the pool, the array and the name table on the first add (the
// array again after rpDestroyRestList).
static int ensureList(RestorePrivObject_t *obj, bool poolGoesOnArrayFailure) {
    // A pool number of -1 means there is no pool yet. The new number is stored only after success,
    // so a failed creation leaves -1 in place and the next add tries again.
    if (obj->memPool == -1) {
        int pool = VUDP_CREATE(REST_LIST_POOL_KB);
        if (pool <= 0)
            return RP_RC_NO_MEMORY;
        obj->memPool = pool;
        obj->listHead = nullptr;
    }
    if (obj->entries == nullptr) {
        obj->entries =
            static_cast<RestEntry_t **>(VUD_MALLOC(REST_LIST_CHUNK * sizeof(RestEntry_t *)));
        if (obj->entries == nullptr) {
            // rpAddHL asks for the pool to go when the array cannot be allocated; rpAdd leaves it
            // for a later attempt.
            if (poolGoesOnArrayFailure)
                rmDestroyMemPool(obj);
            return RP_RC_NO_MEMORY;
        }
        obj->listCapacity = REST_LIST_CHUNK;
        obj->listSize = 0;
        obj->aliasCount = 0;
        // Nodes name indexes of the array that is gone.
        obj->listHead = nullptr;
    }
    // If this fails, the pool and the array stay, and the next add only has to create the table.
    if (obj->entryHash == nullptr) {
        obj->entryHash = hsCreateHashTable(0);
        if (obj->entryHash == nullptr)
            return RP_RC_NO_MEMORY;
    }
    return 0;
}

// Aliases count towards the capacity although they take no slot, so the array may grow earlier
// than it must but is not overrun. Testing for equality is enough because an add raises the sum by
// one and comes through here first.
static int growList(RestorePrivObject_t *obj) {
    if (obj->listSize + obj->aliasCount != obj->listCapacity)
        return 0;
    // The size is worked out in 64 bits because the allocator is given an unsigned int. With
    // 8-byte pointers, 536870912 slots would need 2^32 bytes and are refused instead of wrapping
    // to a tiny block.
    uint64_t bytes = (uint64_t)(obj->listCapacity + REST_LIST_CHUNK) * sizeof(RestEntry_t *);
    if (bytes > UINT32_MAX)
        return RP_RC_NO_MEMORY;
    void *grown = VUD_REALLOC(obj->entries, (unsigned)bytes);
    if (grown == nullptr)
        return RP_RC_NO_MEMORY;
    // Pointer and capacity change only after the reallocation succeeded, so both still describe
    // the old array on the error returns.
    obj->entries = static_cast<RestEntry_t **>(grown);
    obj->listCapacity += REST_LIST_CHUNK;
    return 0;
}

static void freeArray(RestorePrivObject_t *obj) {
    if (obj->entries != nullptr)
        VUD_FREE(obj->entries);
    obj->entries = nullptr;
    obj->listSize = 0;
    obj->listCapacity = 0;
    obj->aliasCount = 0;
}

// The first node whose entry is the same file, or null; *last gets the last
// node of the list.
static RestLinkNode_t *findAlias(RestorePrivObject_t *obj, const Attrib *attrib, uint32_t fsId,
                                 RestLinkNode_t **last) {
    *last = nullptr;
    // The scan stops at a match, so *last is the tail of the list only when null is returned,
    // which is when the callers use it for appendNode. For an empty list it stays null.
    for (auto *n = static_cast<RestLinkNode_t *>(obj->listHead); n != nullptr; n = n->next) {
        *last = n;
        // The range check comes first so that a node whose index lies outside the filled part of
        // the array is passed over and not followed.
        if (n->index < obj->listSize && SameLink(obj->entries[n->index], attrib, fsId))
            return n;
    }
    return nullptr;
}

// The node records the slot the next entry will take: with listSize 4 it stores 4, and the caller
// then writes entries[4]. No other entry may be added between the two steps.
static int appendNode(RestorePrivObject_t *obj, RestLinkNode_t *last) {
    auto *node = static_cast<RestLinkNode_t *>(mpAlloc(obj->memPool, sizeof(RestLinkNode_t)));
    if (node == nullptr)
        return RP_RC_NO_MEMORY;
    node->next = nullptr;
    node->index = obj->listSize;
    if (last == nullptr)
        obj->listHead = node;
    else
        last->next = node;
    return 0;
}

// The alias goes directly behind the first entry, so no walk to the chain's end is needed. Adding
// A, then B, then C gives the chain A, C, B.
static void chainBehind(RestEntry_t *first, RestEntry_t *alias) {
    alias->nextAlias = first->nextAlias;
    first->nextAlias = alias;
}

// Adds an entry as a new array element or, for a hard link already listed, as an alias of the
// earlier one. If making the entry or its node fails, the array and pool are released, so the
// entries added before are lost too and pointers to them must not be kept.
int rpAdd(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint32_t fsId, const char *fsName,
          const char *hl, const char *ll, void *connection, uint16_t tsaType, uint32_t nameSpace,
          const char *destFs, const char *destHl, const char *destLl, const Attrib *attrib,
          const ServerAttrib *qry, int isBase) {
    if (restObj == nullptr)
        return RP_RC_BAD_ARG;
    // Refused before anything is touched, because growing the array could move it while a run is
    // reading it.
    if (restObj->busy) {
        TRACE(TR_COMM, "rpAdd: a run of the restore object is in progress\n");
        TRACE(TR_GENERAL, "rpAdd: entry for '%s' not added, restore object busy\n",
              ll != nullptr ? ll : "");
        return RP_RC_INTERNAL;
    }
    int rc = ensureList(restObj, false);
    if (rc != 0)
        return rc;
    rc = growList(restObj);
    if (rc != 0)
        return rc;
    RestEntry_t *entry = nullptr;
    // The search runs only when the attributes carry the hard-link flag. Other files are appended
    // without a node, so later links are not compared with them.
    if (!nameOnlyRequest(spec) && attrib != nullptr &&
        (attrib->attrFlags & REST_ATTR_HARD_LINKS) != 0) {
        RestLinkNode_t *last = nullptr;
        RestLinkNode_t *found = findAlias(restObj, attrib, fsId, &last);
        if (found != nullptr) {
            rc = MakeRestList(restObj, spec, &entry, fsId, fsName, hl, ll, connection, tsaType,
                              nameSpace, destFs, destHl, destLl, attrib, qry, isBase);
            if (rc != 0) {
                freeArray(restObj);
                rmDestroyMemPool(restObj);
                return rc;
            }
            chainBehind(restObj->entries[found->index], entry);
            ++restObj->aliasCount;
            return 0;
        }
        if (appendNode(restObj, last) != 0) {
            freeArray(restObj);
            rmDestroyMemPool(restObj);
            return RP_RC_NO_MEMORY;
        }
    }
    rc = MakeRestList(restObj, spec, &entry, fsId, fsName, hl, ll, connection, tsaType, nameSpace,
                      destFs, destHl, destLl, attrib, qry, isBase);
    if (rc != 0) {
        freeArray(restObj);
        rmDestroyMemPool(restObj);
        return rc;
    }
    restObj->entries[restObj->listSize++] = entry;
    return 0;
}

// Unlike rpAdd, this searches for an alias without looking at the hard-link flag, so the choice of
// files lies with the caller. Both output values are cleared first and thus hold 0 and null on the
// early error returns.
int rpAddHL(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint32_t fsId, const char *fsName,
            const char *hl, const char *ll, fileSpec_t *dest, const Attrib *attrib,
            const ServerAttrib *qry, int *aliasFound, fileSpec_t **firstAliasDest) {
    if (aliasFound != nullptr)
        *aliasFound = 0;
    if (firstAliasDest != nullptr)
        *firstAliasDest = nullptr;
    if (restObj == nullptr || dest == nullptr || attrib == nullptr)
        return RP_RC_BAD_ARG;
    int rc = ensureList(restObj, true);
    if (rc != 0)
        return rc;
    if (restObj->listSize + restObj->aliasCount == restObj->listCapacity && growList(restObj)) {
        rmDestroyMemPool(restObj);
        return RP_RC_NO_MEMORY;
    }
    RestLinkNode_t *last = nullptr;
    RestLinkNode_t *found = findAlias(restObj, attrib, fsId, &last);
    RestEntry_t *entry = nullptr;
    rc = MakeRestList(restObj, spec, &entry, fsId, fsName, hl, ll, dest->connection,
                      dest->tsaType, dest->nameSpace, dest->fs, dest->hl, dest->ll, attrib, qry, 0);
    // The entries lived in the pool, so the counts go to zero with it. The array block itself is
    // kept, and its old pointers are no longer counted as entries.
    if (rc != 0) {
        rmDestroyMemPool(restObj);
        restObj->listSize = 0;
        restObj->aliasCount = 0;
        return rc;
    }
    if (found != nullptr) {
        RestEntry_t *first = restObj->entries[found->index];
        chainBehind(first, entry);
        ++restObj->aliasCount;
        if (aliasFound != nullptr)
            *aliasFound = 1;
        // The caller gets a new file specification of the first entry's destination, the name the
        // link can be made to.
        if (firstAliasDest != nullptr) {
            *firstAliasDest = GetDestName(first);
            if (*firstAliasDest == nullptr)
                return RP_RC_NO_MEMORY;
        }
        return 0;
    }
    if (appendNode(restObj, last) != 0) {
        rmDestroyMemPool(restObj);
        restObj->listSize = 0;
        restObj->aliasCount = 0;
        return RP_RC_NO_MEMORY;
    }
    restObj->entries[restObj->listSize++] = entry;
    return 0;
}

static const RestEntry_t *entryOf(const void *p) {
    return *static_cast<const RestEntry_t *const *>(p);
}

// The five numbers are compared from the first to the last, so 1.0.0.0.9 comes before 1.0.0.1.0.
// Entries with equal numbers may end up in either order, as qsort is not stable.
int SortCmp(const void *a, const void *b) {
    const RestEntry_t *x = entryOf(a), *y = entryOf(b);
    for (int i = 0; i < 5; ++i) {
        if (x->restoreOrder[i] != y->restoreOrder[i])
            return x->restoreOrder[i] < y->restoreOrder[i] ? -1 : 1;
    }
    return 0;
}

// Brings versions of one object next to each other, as MakeUnique needs, with the version it
// should keep in front. Names are ordered by the current locale.
int SortCmpUnique(const void *a, const void *b) {
    const RestEntry_t *x = entryOf(a), *y = entryOf(b);
    if (x->fsId != y->fsId)
        return x->fsId < y->fsId ? -1 : 1;
    int c = strcoll(x->hl != nullptr ? x->hl : "", y->hl != nullptr ? y->hl : "");
    if (c != 0)
        return c;
    c = strcoll(x->ll != nullptr ? x->ll : "", y->ll != nullptr ? y->ll : "");
    if (c != 0)
        return c;
    // The newest version first.
    const auto *dx = reinterpret_cast<const unsigned char *>(&x->attrib.insDate);
    const auto *dy = reinterpret_cast<const unsigned char *>(&y->attrib.insDate);
    for (unsigned i = 0; i < sizeof(nfDate); ++i) {
        if (dx[i] != dy[i])
            return dx[i] > dy[i] ? -1 : 1;
    }
    return 0;
}

int CatCmp(const void *a, const void *b) {
    const RestEntry_t *x = entryOf(a), *y = entryOf(b);
    bool cx = x->hl != nullptr && strstr(x->hl, "\\CatRoot\\") != nullptr;
    bool cy = y->hl != nullptr && strstr(y->hl, "\\CatRoot\\") != nullptr;
    if (cx == cy)
        return 0;
    return cx ? -1 : 1;
}

static bool isDirectory(const RestEntry_t *e) {
    return (e->attrib.attrFlags & ATTRIB_FLAG_KIND_MASK) == 2;
}

// Directories go before everything else, with no order inside either group.
int nwDirCmp(const void *a, const void *b) {
    bool dx = isDirectory(entryOf(a)), dy = isDirectory(entryOf(b));
    if (dx == dy)
        return 0;
    return dx ? -1 : 1;
}

static int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int nwDirSort(const void *a, const void *b) {
    const RestEntry_t *x = entryOf(a), *y = entryOf(b);
    int c = strcasecmp(x->hl != nullptr ? x->hl : "", y->hl != nullptr ? y->hl : "");
    if (c == 0)
        c = strcasecmp(x->ll != nullptr ? x->ll : "", y->ll != nullptr ? y->ll : "");
    return sign(c);
}

static unsigned slashes(const char *s) {
    unsigned n = 0;
    for (; s != nullptr && *s; ++s)
        n += *s == '/';
    return n;
}

// Fewer slashes come first, so a parent directory precedes what lies in it: "/a/z" with two comes
// before "/a/b/c" with three. Paths of equal depth follow strcmp.
int nodeCompare(const void *a, const void *b, const void *) {
    auto *na = static_cast<const llNode_t *>(a);
    auto *nb = static_cast<const llNode_t *>(b);
    const char *pa = fmGetFullName(static_cast<fileSpec_t *>(na->data));
    const char *pb = fmGetFullName(static_cast<fileSpec_t *>(nb->data));
    unsigned sa = slashes(pa), sb = slashes(pb);
    if (sa != sb)
        return sa < sb ? -1 : 1;
    return sign(strcmp(pa != nullptr ? pa : "", pb != nullptr ? pb : ""));
}

// Only pointers are moved, so an alias chain travels with its first entry and entry addresses stay
// valid.
void SortRestList(RestEntry_t **entries, uint32_t count) {
    if (entries != nullptr && count > 1)
        qsort(entries, count, sizeof(RestEntry_t *), SortCmp);
}

void rpSortUnique(RestorePrivObject_t *restObj) {
    if (restObj != nullptr && restObj->entries != nullptr && restObj->listSize > 1)
        qsort(restObj->entries, restObj->listSize, sizeof(RestEntry_t *), SortCmpUnique);
}

static const char *text(const char *s) { return s != nullptr ? s : ""; }

static bool sameNames(const RestEntry_t *x, const RestEntry_t *y) {
    return x->fsId == y->fsId && strcmp(text(x->hl), text(y->hl)) == 0 &&
           strcmp(text(x->ll), text(y->ll)) == 0;
}

// Whether case matters is decided by the file system type of the second entry, so "Docs" and
// "docs" may be one group or two.
static bool sameGroup(const RestEntry_t *first, const RestEntry_t *e) {
    if (first->fsId != e->fsId)
        return false;
    int cs = fioFsIsCaseSensitive(e->attrib.fsType, nullptr, 0);
    return strStrCmpFS(text(first->hl), text(e->hl), cs) == 0 &&
           strStrCmpFS(text(first->ll), text(e->ll), cs) == 0;
}

// Marks duplicates through skip and removes nothing, so array positions and chains stay intact.
// The alias pass ignores directoriesOnly; the second pass looks at array entries only, not at
// their chains.
void MakeUnique(RestEntry_t **entries, uint32_t count, int directoriesOnly) {
    if (entries == nullptr || count == 0)
        return;
    // Alias chains: one entry per name on each chain.
    for (uint32_t i = 0; i < count; ++i) {
        for (RestEntry_t *m = entries[i]; m != nullptr; m = m->nextAlias) {
            for (RestEntry_t *later = m->nextAlias; later != nullptr; later = later->nextAlias) {
                if (!later->skip && sameNames(m, later))
                    later->skip = 1;
            }
        }
    }
    // Runs of equal names: the first unmarked entry of each run stays.
    uint32_t first = 0;
    // The extra round with i equal to count closes the last run; the i < count test keeps
    // entries[count] from being read.
    for (uint32_t i = 1; i <= count; ++i) {
        if (i < count && sameGroup(entries[first], entries[i]))
            continue;
        // An entry already marked cannot stand for its run. If entries 3 to 6 share a name and 3
        // is marked, 4 stays and 5 and 6 are marked. If all are marked, keeper reaches i and the
        // loop below does nothing.
        uint32_t keeper = first;
        while (keeper < i && entries[keeper]->skip)
            ++keeper;
        for (uint32_t j = keeper + 1; j < i; ++j) {
            // With directoriesOnly set, repeated files stay in the list, so several versions of a
            // file can still be restored.
            if (!directoriesOnly || isDirectory(entries[j]))
                entries[j]->skip = 1;
        }
        first = i;
    }
}

void DebugRestEntry(const RestEntry_t *entry) {
    if (entry == nullptr || !(TR_TXN || TR_GENERAL))
        return;
    // The transaction trace is preferred when both are on, so the line is written once.
    unsigned char flag = TR_TXN ? TR_TXN : TR_GENERAL;
    TRACE(flag, "Restore entry '%s' restore order %u.%u.%u.%u.%u\n", entry->ll,
          entry->restoreOrder[0], entry->restoreOrder[1], entry->restoreOrder[2],
          entry->restoreOrder[3], entry->restoreOrder[4]);
}

// Frees the array alone. Entries, names and link nodes stay in the pool, and listHead keeps its
// old nodes until ensureList clears it along with the next array. Calling this twice does no harm,
// since the pointer is set to null.
void rpDestroyRestList(RestorePrivObject_t *restObj) {
    if (restObj == nullptr)
        return;
    if (restObj->entries != nullptr)
        VUD_FREE(restObj->entries);
    restObj->entries = nullptr;
    restObj->listSize = 0;
    restObj->listCapacity = 0;
    restObj->aliasCount = 0;
}
