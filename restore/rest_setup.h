// The set-up of a restore request by its kind (func) before its list is
// built, and the hand-over of the object kinds that are not restored
// through the list to their drivers: NAS images, mail-server databases,
// image deletions, a relational database and virtual machines.  Each
// hand-over fills the progress callback record from its driver.
//
// Runs in the caller's thread; the restore object and the request belong
// to the caller.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "restore/restore_callback.h"

struct LinkedList_t;
struct RestorePrivObject_t;
struct RestoreSpec_t;
struct nasObject_t;
struct velqObject_t;
struct imageObject_t;

// One database of a mail-server database request (an item of
// rpSpecialRequest_t::dbNames).
struct rpVelqDbItem_t {
    char *name;          // the database
    char *secondName;    // its second name, or null
    uint32_t restoreKind;
    uint32_t values[4];  // the item's own restore values
};

// The image record of an image deletion: the image's names and object id.
struct rpImageRecord_t {
    char *fs;
    char *hl;
    char *ll;
    uint64_t objId;
};

// The special-object part of a request.
struct rpSpecialRequest_t {
    LinkedList_t *dbNames;         // rpVelqDbItem_t items, in order; null when none
    rpImageRecord_t *imageRecord;  // an image named in full, or null
    uint64_t *queryObjId;          // the object id of a query record, or null
    int32_t rebootRelevant;        // the system object needs a reboot when restored
    uint32_t imageValue;           // the image restore's option value
    rpImageRecord_t current;       // the image being added by DoImageDelete
};

int rpSetupRestSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
// Prepares the source file space of a restore from the server table and
// keeps the name it gives as the restore specification's fsName: 0, the
// preparation's code, or 102 without memory.
int rpPrepareRestoreFileSpace(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int DefaultSetupRestSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int ImageSetupRestSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int BackupSetSetupRestSpec(RestoreSpec_t *spec);
int SystemObjectsSetupRestSpec(RestoreSpec_t *spec);
int FinishImageRestore(RestorePrivObject_t *restObj);
void SetRestartMsg(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
// Records reboot message 956 (only for the system objects that need one)
// or 957.
void SetRebootMsg(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int code);

// The hand-overs: 0 or the driver's result; 102 when a callback or
// attributes record cannot be allocated.
int DoRz4Restore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int DoVelqRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int DoNasRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int DoVMRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int DoImageDelete(RestorePrivObject_t *restObj, RestoreSpec_t *spec);

// Clear the record and fill it from the driver.
void rpSetupVelqRCBData(velqObject_t *obj, rCallBackData *data);
void rpSetupNasRCBData(nasObject_t *obj, rCallBackData *data);
void rpSetupImgRCBData(imageObject_t *obj, rCallBackData *data);
