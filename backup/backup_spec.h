// One backup request: what the file layer's group code reads and sets, and
// what the backup controller and its producer threads read.  The group
// part owns none of what it points to; a request copy that the controller
// queues owns its file specification, its three texts and its name limits,
// which the producer that takes it frees.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct corrCTable_t;
struct corrSTable_t;
struct groupTable_t;
class ZolBackupController;

struct backupSpec {
    fileSpec_t *memberSpec;    // the object being backed up
    fileSpec_t *groupSpec;     // the file specification of its group, or null
    corrCTable_t *clientTable; // the client file-space table
    corrSTable_t *serverTable; // the server file-space table
    groupTable_t *groupTable;  // the groups the operation opened
    groupTable_t *priorTable;  // the sub-groups of the group's previous version
    uint32_t mgmtClass;
    uint32_t copyGroup;
    uint64_t groupId;
    uint32_t fsID;
    char *virtualFSName;
    int32_t processed; // 1 once a group is opened for the request

    // The request as the controller and its producers see it.
    ZolBackupController *controller; // set on the queued copy
    int32_t backType;                // dsBackType_t
    fileSpec_t *fileSpec;            // the request's file specification
    int32_t entireFs;                // the whole file space
    int32_t journaled;               // may use the journal
    uint32_t vssParams[3];           // the first is the VSS marker
    void *vssObj;
    int32_t preProcessRc; // the snapshot pre-processing's code, given back
    char *errMsgId;       // its message id
    char *texts[3];       // texts the request owns
    void *nameLimits;     // freed with the request
    void *dirCache;       // the directory cache of a memory-efficient walk
};

// Request types the controller tells apart.
constexpr int32_t BACK_TYPE_MONPROC = 26;
constexpr int32_t BACK_TYPE_SNAPDIFF = 44;
