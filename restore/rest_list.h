// The restore list entry.  (Least declaration for the writing core and the
// retrieval of one object; the list operations come with the entries' own
// file.)
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"
#include "hsm/common/external_object_id.h"

struct RestoreSpec_t;

struct RestEntry_t {
    uint64_t versId;
    uint32_t restoreOrder[5];
    Attrib attrib;
    uint32_t fsId;
    char *fsName;
    char *hl;
    char *ll;
    char *destFs;
    char *destHl;
    char *destLl;
    void *connection;
    uint8_t tsaType;
    uint32_t nameSpace;
    int32_t skip;
    int32_t noTapePrompt;
    int32_t isActive;
    int32_t hasDest;
    RestoreSpec_t *spec;
    RestEntry_t *nextAlias;
    s_midExtObjId extObjId;
    uint64_t relatedObjId;
    int32_t hasBase;
    int32_t isBase;
    int32_t baseMatched;
    uint8_t objType;
};
