// What the server reports of one stored object beside its attribute record:
// the record the query-response parsers fill and their callers own.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct groupInfoEntry {
    uint8_t groupType;
    uint64_t groupId;
};

struct ServerAttrib {
    uint64_t objId;      // object (version) id
    uint8_t objState;    // 1 active, any other value inactive
    nfDate insDate;      // when the server stored it
    nfDate expDate;      // when it expires
    uint8_t objType;     // 1 file, 2 directory, 9 delta, ...
    uint32_t restoreOrder[5];     // most significant word first
    uint8_t mediaClass;           // space-management responses only
    uint8_t groupType;            // 1 with type 9: a delta that has a base
    uint64_t groupObjId;          // the group leader
    uint32_t baseRestoreOrder[5]; // of the base of a delta
    uint16_t groupInfoCount;
    groupInfoEntry *groupInfo; // guarded memory the caller frees; null when absent
    uint8_t retentionInitiated; // archive objects, 1 no 2 yes
    uint8_t objHeld;            // archive objects, 1 no 2 yes
};
