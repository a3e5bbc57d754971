// One-object server queries: each call is one whole conversation on the
// caller's session (a transaction, one query verb, every reply up to the end
// of the list) that chooses exactly one result, or lists descriptions and
// backup sets; and the walks of the sub-directories of one path as the
// server stores them or as the local disk holds them, one at a time.
//
// Nothing is cached between calls.  The to-date limit and the walk tree are
// process-wide and used from one thread at a time.
#pragma once

#include <cstdint>

#include "fileio/dir_tree.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"
#include "verbs/server_attrib.h"

struct Sess_o;
struct fileSpec_t;
struct LinkedList_t;
struct policyObject_t;
class ZolStatusOutput;

constexpr int HL_RC_NOT_FOUND = 2;
constexpr int HL_RC_STOPPED = 101;
constexpr int HL_RC_NO_MEMORY = 102;
constexpr int HL_RC_PATH_TOO_LONG = 128;
constexpr int HL_RC_MORE_THAN_ONE = 131;
constexpr int HL_RC_NOT_SUPPORTED = 906;
constexpr int HL_RC_ALREADY_MEMBER = 982;

constexpr uint8_t HL_REPOSITORY_ARCHIVE = 10;
constexpr uint8_t HL_REPOSITORY_BACKUP = 11;

// Backup types of hlQryOneObj that look at groups.
constexpr uint32_t HL_BACKUP_TYPE_GROUP_ID = 31;
constexpr uint32_t HL_BACKUP_TYPE_GROUP_MEMBER = 32;

// The handle form of a migrated file's attributes: the marker in the first
// two bytes of the migrated-object id area (big-endian), the handle length
// in the next two, the DMAPI handle (up to 32 bytes) over the rest of the
// id area, the ACL checksum and the major device number; the ACL checksum
// that the handle overlays is saved in the minor device number.
constexpr uint16_t HL_HANDLE_FORM_MARKER = 0x8E7D;
constexpr uint16_t HL_HANDLE_FORM_MARKER_OLD = 0x7F6E;
constexpr unsigned HL_HANDLE_MAX = 32;

// Puts a file's DMAPI handle into its attributes in the handle form (the
// migrator's side, and the tests'); 109 for a handle longer than 32 bytes.
int hlSetHandleForm(Attrib *attrib, const uint8_t *handle, unsigned length);
// The marker at the start of the attributes' id area.
uint16_t hlHandleFormMarker(const Attrib *attrib);

// The point-in-time view: while set, backup and archive replies inserted
// after *date are passed over.  The caller keeps the date alive.
void hlSettoDate(const nfDate *date);
void hlResettoDate();

// One migrated object by its external object id (28 bytes).  alias, when
// not null, has room for 1025 characters.  0 with the object; the server's
// reason when it ends the query with a failure (2: no such object); 131
// when it sent more than one reply (the records then hold the last one).
int wrapped_hlQryOneMigrObj(Sess_o *session, const uint8_t *extObjId, uint8_t ordering,
                            uint32_t *fsID, char *alias, Attrib *attrib, ServerAttrib *serverAttrib,
                            int convert);
// With the handle form turned back into the migrated object id.
int hlQryOneMigrObj(Sess_o *session, const uint8_t *extObjId, uint8_t ordering, uint32_t *fsID,
                    char *alias, Attrib *attrib, ServerAttrib *serverAttrib);
// The attributes as the server stores them.
int hlQryOneMigrObjGetHandle(Sess_o *session, const uint8_t *extObjId, uint8_t ordering,
                             uint32_t *fsID, char *alias, Attrib *attrib,
                             ServerAttrib *serverAttrib);

// The newest backup version of exactly the file the file specification names:
// 0 found, 2 none.
int hlQryOneFile(Sess_o *session, fileSpec_t *spec, uint8_t objState, const char *node,
                 const char *owner, uint8_t ordering, Attrib *attrib, ServerAttrib *serverAttrib);
// The newest backup version of any object matching the file specification; its
// hl and ll are rewritten from the replies.  0 even when nothing matched
// (the server attributes stay zero).
int hlQryOneBackObj(Sess_o *session, fileSpec_t *spec, uint8_t objState, const char *node,
                    const char *owner, uint8_t ordering, Attrib *attrib,
                    ServerAttrib *serverAttrib);
// The active backup object matching the file specification that belongs to the
// group: 0 found, 2 none.
int hlQryOneGroupObj(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                     uint64_t groupId, Attrib *attrib, ServerAttrib *serverAttrib);

// How hlQryOneObj finds the operation's sub-group of a file space in the
// backup request's group table: the group id of the entry of that name, 0
// when there is none.
struct hlGroupFinder {
    void *groupTable;
    uint64_t (*groupIdOf)(void *groupTable, const char *fsName);
};

// The newest directory object of the file specification in the repository: 0
// found, 2 not found or not usable, 982 already a member of the current
// group (backup type 32).  descr is the archive description (may be null),
// groups may be null.
int hlQryOneObj(Sess_o *session, uint8_t repository, fileSpec_t *spec, uint8_t objState,
                const char *node, const char *owner, uint8_t ordering, Attrib *attrib,
                ServerAttrib *serverAttrib, const char *descr, const hlGroupFinder *groups,
                uint32_t backupType);

// Changes an archived object in a transaction of its own: 0, the server's
// abort reason, or the code of the failing step.
int hlArchUpdObj(Sess_o *session, uint16_t updateFlags, uint8_t objType, uint64_t objId,
                 const char *owner, const uint8_t *objInfo, uint16_t objInfoLength,
                 const char *descr, uint8_t codeSetType);

// One archive or object-set description, in the caller's pool.
struct descrQryEntry {
    char *descr;
    char *fsName;
    uint32_t fsID;
    char *owner;
    nfDate insDate;
    uint8_t replyByte;  // the byte behind the date in the reply
    uint8_t fromUcs2;   // archive descriptions: the reply came from a UCS-2 file space
};

// One backup set, in the caller's pool.
struct backupSetQryEntry {
    char *nodeName;
    char *platform;
    uint32_t reserved;
    char *emptyName;
    char *objectSetName;
    uint8_t objectSetType;
    uint8_t tocExists;
    char *fsNameList;
    char *descr;
    char *command;
    char *langAttr;
    uint32_t retention;
    nfDate generationDate;
    uint64_t objectSetId;
    char *serverName;
    uint8_t formatVersion;
    uint8_t dataType;
    uint64_t baseObjId;
    char *nodeNameList;
    uint8_t baseDataType;
};

// Appends one descrQryEntry per archive description to list (pool entries).
int hlQryUniqueArchDescr(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                         const char *node, const char *owner, int confirm, int flagChoice,
                         uint8_t ucs2);
int hlIsDescriptionUnique(Sess_o *session, const char *descr, const char *node,
                          const char *owner, int confirm, int *unique);
int hlQryUniqueObjDescr(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                        const char *node, const char *owner, uint8_t objType,
                        const char *volumeName, uint8_t volumeType, ZolStatusOutput *output);
// Selector 8: object-set descriptions of backup sets; else archive ones.
int hlQryUniqueDescription(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                           const char *node, const char *owner, int confirm, int flagChoice,
                           uint8_t ucs2, const char *volumeName, uint8_t volumeType,
                           ZolStatusOutput *output, int selector);
// Appends one backupSetQryEntry per backup set; the four dates are set to
// the open range first.
int hlQryBackupSet(Sess_o *session, LinkedList_t *list, int pool, const char *node,
                   const char *owner, const char *objectSetName, uint8_t objectSetType,
                   const char *descr, nfDate *insLower, nfDate *insUpper, nfDate *expLower,
                   nfDate *expUpper, const char *volumeName, uint8_t volumeType,
                   uint8_t dataType, uint32_t tocWanted, ZolStatusOutput *output);

// The walks.  A walk's names are whole paths (parent path and name) in a
// buffer of DT_PATH_BUF_SIZE bytes; a directory without attributes in the
// tree comes with zeroed records.  The "first" operations end any walk in
// progress (its tree is freed) and build a new tree; the "next" operations
// hand out the following directory and free the tree at the end (121).
int hlGetServSubDir(dirTree_t tree, Sess_o *session, uint8_t repository, uint32_t fsID,
                    const char *path, uint8_t objState, const char *node, const char *owner,
                    const nfDate *pitDate, uint8_t codeSetType);
int hlGetFirstServSubDir(Sess_o *session, uint8_t repository, uint32_t fsID, uint8_t objState,
                         const char *path, const char *node, const char *owner,
                         const nfDate *pitDate, uint8_t codeSetType, char *name, Attrib *attrib,
                         ServerAttrib *serverAttrib, int *count);
int hlGetNextServSubDir(char *name, Attrib *attrib, ServerAttrib *serverAttrib);

// pathBuf (DT_PATH_BUF_SIZE bytes) holds the path below the file space.
int hlGetClntSubDir(policyObject_t *policy, dirTree_t tree, const char *fsName, char *pathBuf);
int hlGetFirstClntSubDir(policyObject_t *policy, const char *fsName, const char *path,
                         const char *unused1, const char *unused2, char *name, Attrib *attrib,
                         int *count);
int hlGetNextClntSubDir(char *name, Attrib *attrib);
