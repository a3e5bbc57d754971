// Backup of objects given as a list rather than found by walking a
// directory: the entries of an object-enumeration request, each expanded
// into objects by a scan of its object list (fileio/obj_enum.h); the
// objects of a platform object scan; and one object backed up in full.  All
// three run in a group transaction context, so that their objects become
// members of the request's backup group when it has one.
#pragma once

#include <cstdint>

#include "backup/backup_spec.h"
#include "backup/txn_spec.h"

struct objEnum_t;

// One entry of an object-enumeration request; entries are chained by next.
struct baObjEnumEntry {
    baObjEnumEntry *next;
    const char *name;     // the entry's name, for its reports
    objEnum_t *objects;   // what its scan expands into objects
    int32_t isGroup;      // a group whose members may need no new version
    int32_t byVolume;     // the scan's volume becomes the objects' real volume, the file space its alias
    int32_t continueOnError; // a failed object of the entry lets the request go on
    int32_t reportMissing;   // a missing object is reported
    int32_t countOnly;       // the objects are counted, not sent
    int32_t leaderClass;     // the objects take the group leader's class
    uint64_t groupObjId;     // copied into every object's file specification
    uint64_t prevGroupId;    // the group's previous version under the parent
    uint64_t parentGroupId;  // the new parent group
    uint64_t memberGroupId;  // the group whose members the server holds
    int32_t ignoreMissing;   // a missing member does not stop the group's decision
    int32_t reassigned;      // set when the group was reassigned instead of sent
    uint64_t bytes;          // the size of the entry's objects, added up here
};

// Codes of the object lists.
constexpr int OBJLIST_RC_ATTRIB = 920;   // an object's attributes could not be read
constexpr int OBJLIST_RC_NO_SCAN = -1;   // the platform object scan is not available

// The objects of the request's enumeration entries (type 36): 0 (the end
// of the transaction list), or the failure that stopped the request, which
// is also reported for the request's file specification (status 66),
// counted, and aborts the transaction list.
int BaObjEnum(backupPrivObject_t *obj, backupSpec *request);

// The objects of a platform object scan (type 18): this platform has no
// object scan, so the request ends with -1 after aborting the list.
int baPSObjEnum(backupPrivObject_t *obj, backupSpec *request);

// One object in full (type 7): its group attributes cannot be set on this
// platform, so the request ends with 906 after aborting the list (or with
// the failure of reading its attributes, 110 reported as a failed object).
int baFull(backupPrivObject_t *obj, backupSpec *request);
