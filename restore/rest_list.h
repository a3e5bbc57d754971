// The restore list: the server objects one restore object restores or
// retrieves in one pass, one RestEntry_t each, with hard-linked files
// chained behind their first entry, and the orders the driver sorts the
// list by before it restores anything.
//
// Entries, their names and the hard-link nodes live in the restore object's
// memory pool (made on the first add) and are never freed one by one; the
// array of entry pointers is guarded memory.  The list belongs to its
// restore object and is not locked.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"
#include "hsm/common/external_object_id.h"

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct ServerAttrib;
struct fileSpec_t;

// Hard-link flag of the attribute flags word: the file has more than one link.
constexpr uint16_t REST_ATTR_HARD_LINKS = 0x0100;
// Growth of the entry array.
constexpr uint32_t REST_LIST_CHUNK = 1024;
// Kilobytes of the list's pool blocks.
constexpr unsigned REST_LIST_POOL_KB = 52;

struct RestEntry_t {
    uint64_t versId;          // the version the retrieve asks for (a base's own id)
    uint32_t restoreOrder[5]; // media-position key, compared word by word
    Attrib attrib;
    uint32_t fsId;
    char *fsName; // interned
    char *hl;     // interned
    char *ll;     // pool copy
    char *destFs; // interned
    char *destHl; // interned; hl when none is given
    char *destLl; // pool copy; ll when none is given
    void *connection;
    uint8_t tsaType; // 6: directory-service object
    uint32_t nameSpace;
    int32_t skip;         // 1: not restored
    int32_t noTapePrompt; // TAPEPROMPT was off: retrieve with mount mode 2
    int32_t isActive;
    int32_t hasDest;
    RestoreSpec_t *spec;
    RestEntry_t *nextAlias; // next entry of the same hard-linked file
    s_midExtObjId extObjId; // the migrated object to recall (recall entry only)
    uint64_t relatedObjId;  // delta: its base; base: its delta; else 0
    int32_t hasBase;        // the object is a delta that needs its base
    int32_t isBase;
    int32_t baseMatched;
    uint8_t objType;
};

// One hard-link node: the index of an array entry whose attributes carry the
// hard-link flag.
struct RestLinkNode_t {
    RestLinkNode_t *next;
    uint32_t index;
};

// Adds an entry; 0, 131 while the restore object is busy, 102 no memory, or
// MakeRestList's code.  destHl and destLl may be null.
int rpAdd(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint32_t fsId, const char *fsName,
          const char *hl, const char *ll, void *connection, uint16_t tsaType, uint32_t nameSpace,
          const char *destFs, const char *destHl, const char *destLl, const Attrib *attrib,
          const ServerAttrib *qry, int isBase);
// The no-query restore's add: always tests for an alias.  *aliasFound 1 when
// the entry was chained, and then *firstAliasDest is a new
// file specification of the first entry's destination that the caller deletes.
int rpAddHL(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint32_t fsId, const char *fsName,
            const char *hl, const char *ll, fileSpec_t *dest, const Attrib *attrib,
            const ServerAttrib *qry, int *aliasFound, fileSpec_t **firstAliasDest);
// Allocates and fills one entry in the list's pool; 0 or 102.
int MakeRestList(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t **out,
                 uint32_t fsId, const char *fsName, const char *hl, const char *ll,
                 void *connection, uint16_t tsaType, uint32_t nameSpace, const char *destFs,
                 const char *destHl, const char *destLl, const Attrib *attrib,
                 const ServerAttrib *qry, int isBase);
// Whether the entry and the attributes denote the same hard-linked file.
int SameLink(const RestEntry_t *entry, const Attrib *attrib, uint32_t fsId);

// Comparators of entry pointers (each argument points at a RestEntry_t *).
int SortCmp(const void *a, const void *b);
int SortCmpUnique(const void *a, const void *b);
int CatCmp(const void *a, const void *b);
int nwDirCmp(const void *a, const void *b);
int nwDirSort(const void *a, const void *b);
// Orders list nodes (llNode_t) whose data are file specifications.
int nodeCompare(const void *a, const void *b, const void *ctx);

void SortRestList(RestEntry_t **entries, uint32_t count);
void rpSortUnique(RestorePrivObject_t *restObj);
void MakeUnique(RestEntry_t **entries, uint32_t count, int directoriesOnly);

void DebugRestEntry(const RestEntry_t *entry);
// Frees the entry array and clears listSize; the pool stays.
void rpDestroyRestList(RestorePrivObject_t *restObj);
