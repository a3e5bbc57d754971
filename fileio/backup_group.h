// Backup groups: objects the server keeps together under a group leader
// (object type 20 GROUP BASE, 21 GROUP DIFF, or 2 DIRECTORY for a
// sub-group) whose object id is the group id.  The group table holds the
// groups one backup operation has opened; the operations open a group
// under a temporary leader name, assign and remove members, check and close
// a group (identity, rebinding, renaming, attributes), recover leaders an
// interrupted operation left, and query the members of a group.
//
// Locks: the table's nested mutex guards gtCheckAddGroup and the table part
// of baOpenGroup; baOpenGroup takes the session lock first, the mutex
// second.  gtFindItem, gtFindGroup and gtGetNextItem take no lock.
#pragma once

#include <cstdint>

struct Sess_o;
struct fileSpec_t;
struct Attrib;
struct ServerAttrib;
struct LinkedList_t;
struct MutexDesc;
struct corrSTable_t;
struct backupSpec;

// Object types, group type and actions of the group protocol.
constexpr uint8_t GROUP_OBJ_DIRECTORY = 2;
constexpr uint8_t GROUP_OBJ_BASE = 20;
constexpr uint8_t GROUP_OBJ_DIFF = 21;
constexpr uint8_t GROUP_OBJ_TEMP_LEADER = 251;
constexpr uint8_t GROUP_OBJ_ANY = 255;
constexpr uint8_t GROUP_TYPE_PEER = 2;

// The high-level name under which a group's leader is built.
constexpr const char GROUP_TEMP_LEADER_HL[] = "///ZIM_TEMP_GROUP_LEADER";

// Return codes.
constexpr int GROUP_RC_NO_DIFF_BASE = 983;
constexpr int GROUP_RC_SYSTEM_STATE = 987;
constexpr int GROUP_RC_INCONSISTENT = 990;
constexpr int GROUP_RC_INVALID_ENTRY = -1;

// Room of an attribute-list item's name.
constexpr unsigned GROUP_ATTR_NAME_SIZE = 1280;

// One group known to the operation; lives in the table's pool.
struct groupEntry_t {
    char *groupName;   // a low-level name without its leading delimiter
    uint64_t leaderId; // the parent group, the group itself, or the queried group
    uint64_t groupId;  // the group's own object id
    int32_t bValid;    // 0 when the name could not be copied

    // An entry in pool; null when the pool gives no memory.
    static groupEntry_t *make(const char *name, uint64_t leaderId, uint64_t groupId, int pool);
};

// One reply of a group query; heap copies, freed by gtDeleteGroupItem.
struct groupMember_t {
    char *memberName; // low-level name
    char *memberPath; // high-level name, null when empty
    uint64_t groupId;
    uint64_t objId;
    int32_t bIsLeader;
    ServerAttrib *srvAttrib;
    Attrib *attrib;
};
// Frees a groupMember_t; null gives 0.
int gtDeleteGroupItem(void *member);
void gtDeleteGroupItemDestructor(void *member);

// One group to close or remove later.
struct groupRequest_t {
    char *groupName;     // the group's file specification's ll without its first character
    char *virtualFSName;
    uint64_t groupId;
    uint32_t mgmtClass;
    uint32_t copyGroup;
    corrSTable_t *srvTable;
};
// Appends a request built from req to list; 0, or 102 (nothing appended).
int InsertGroupReqEntry(const backupSpec *req, LinkedList_t *list);
int DeleteGroupReqEntry(groupRequest_t *entry);
void DeleteGroupReqDestructor(void *entry);

// An item of the member-list check: a name and its attributes.
struct groupAttrItem_t;
// The item destructor of attribute lists.
void gtDeleteAttrItem(void *item);

struct groupTable_t {
    int memPool;           // -1 when it could not be made
    MutexDesc *tableMutex; // nested
    int32_t bTableOk;      // list, pool and mutex all made
    LinkedList_t *entryList;

    groupTable_t();
    ~groupTable_t();
    groupTable_t(const groupTable_t &) = delete;
    groupTable_t &operator=(const groupTable_t &) = delete;

    void gtAddToTable(groupEntry_t *entry);
    // By a non-zero id, else by name; id 0 without a name logs message
    // 20630 and gives null.
    groupEntry_t *gtFindItem(uint64_t groupId, const char *name);
    static groupEntry_t *gtFindGroup(groupTable_t *table, const char *name);
    // The entry after entry in insertion order (null: the first).
    groupEntry_t *gtGetNextItem(groupEntry_t *entry);
    // Finds or creates the sub-group of a file space (assigned to the
    // request's group at once) and stamps the ids into the file specifications.
    int gtCheckAddGroup(Sess_o *session, backupSpec *req, fileSpec_t *groupSpec, Attrib *attrib);
    // Replaces the attributes of a group leader on the server.
    int gtUpdateGroupAttr(Sess_o *session, uint8_t objType, backupSpec *req, fileSpec_t *groupSpec,
                          Attrib *attrib);
};

// The group id of the entry of that name in a groupTable_t, 0 when there
// is none: how a directory query (hlQryOneObj's hlGroupFinder) finds the
// operation's sub-group of a file space.
uint64_t gtGroupIdOf(void *table, const char *name);

// Sets fs, hl (empty for null) and ll "/" + name; 0 or 102.
int baSetGroupFileSpecName(fileSpec_t *spec, const char *fs, const char *hl, const char *name);

// Creates a group leader: with a parent id an existing sub-group of that
// name is taken; without one, leftovers under the temporary name are
// deleted and the leader is inserted under it.  *groupId gets the id.
int beginGroup(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t parentId,
               uint64_t *groupId, uint8_t objType, LinkedList_t *members);
int baOpenGroup(Sess_o *session, backupSpec *req, fileSpec_t *groupSpec, Attrib *attrib,
                uint8_t objType, LinkedList_t *attrList, const char *listFile);
int baCloseGroup(Sess_o *session, uint32_t fsID, const char *groupName, const char *fsName,
                 uint8_t codeSetType, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
                 Attrib *attrib, uint64_t groupId, LinkedList_t *attrList, const char *listFile);
int DoCloseGroup(Sess_o *session, LinkedList_t *requests);
int DoRemoveGroup(Sess_o *session, LinkedList_t *requests);
int baCreateGroupLeader(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t parentId,
                        uint64_t *groupId, uint8_t objType);
int baUpdateGroupLeader(Sess_o *session, fileSpec_t *spec, uint8_t objType, Attrib *attrib);
int baCloseGroupLeader(Sess_o *session, fileSpec_t *spec, uint8_t objType, uint64_t groupId,
                       uint32_t mgmtClass, uint32_t copyGroup);
// members: items pointing to uint64_t ids.
int baAssignMembersToGroup(Sess_o *session, uint8_t groupType, uint64_t groupId,
                           LinkedList_t *members);
int baRemoveMemberFromGroup(Sess_o *session, uint8_t groupType, uint64_t parentId,
                            uint64_t memberId);
// Appends one groupMember_t per reply to out (a list with the destructor
// gtDeleteGroupItemDestructor).
int baQueryGroupLeaders(Sess_o *session, const char *node, const char *owner, uint32_t fsID,
                        uint64_t groupId, uint8_t codeSetType, uint32_t parseWord, uint8_t objType,
                        LinkedList_t *out, int leadersOnly, uint32_t queryWord);
// Deletes the object from the backup repository.
int GroupRecoveryProcess(Sess_o *session, uint64_t objId);

// The member-list check.  BuildAttribList reads the list file (one name per
// line, the first token, quoted or not) and appends the attributes of each
// name to list (a list with the destructor gtDeleteAttrItem).
int BuildAttribList(const char *listFile, LinkedList_t *list);
// Compares two sorted arrays of attribute-list items, a the longer one:
// 0 or 990.
int CompareArrays(groupAttrItem_t **a, unsigned nA, groupAttrItem_t **b, unsigned nB);
// A new attribute-list item; null without memory.
groupAttrItem_t *gtNewAttrItem(const char *name, const Attrib *attrib);
