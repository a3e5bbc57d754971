// Restore lists built from the groups of a volume-shadow backup: the
// members of each group record (and of its subgroups, recursively), the
// members of writer components, and the group of XML metadata files.
#pragma once

#include <cstdint>

struct LinkedList_t;
struct RestorePrivObject_t;
struct RestoreSpec_t;

constexpr uint8_t VSS_COMP_FILE_LIST = 0x08;
constexpr uint8_t VSS_COMP_FILE_LIST_ALT = 0x20;
constexpr int VSS_MSG_GROUP_MISSING = 1997;

// One group of a volume-shadow request (an item of its group list or
// component list); zeroed when made.
struct VssGroupRecord {
    char writerName[128];
    char componentName[128];
    int32_t required; // 1: a group without members is reported
    char caption[256];
    uint64_t groupIds[2]; // by the request's version index
    uint64_t objectId;    // of the component
    int32_t subgroupsKnown;
    uint8_t componentFlags;
    LinkedList_t *fileList; // names of the members when the flags ask for it; or null
};

// The volume-shadow state of a request the list builders read and update.
struct VssRequestState {
    uint32_t versionIndex; // 0 or 1
    uint64_t xmlGroupId;   // 0 until the XML group is known
    LinkedList_t *groupList; // VssGroupRecord items
    LinkedList_t *fileList;  // the file list of the group being built, or null
};

// 0, 2 (nothing to restore) or the first failing code.
int rpBuildVssFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec, VssRequestState *state,
                       LinkedList_t *groups);
int rpBuildVssComponentFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                                VssRequestState *state, LinkedList_t *components);
int rpBuildVssXmlFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                          VssRequestState *state);

// A new zeroed record; null without memory.  Frees the record and its file
// list (a list destructor).
VssGroupRecord *vssNewGroupRecord();
void vssFreeGroupRecord(void *record);
