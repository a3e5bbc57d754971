// The backup request as far as the file layer's group code reads and sets
// it.  The request owns none of what it points to.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct corrCTable_t;
struct corrSTable_t;
struct groupTable_t;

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
};
