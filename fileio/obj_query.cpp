// One-object server queries, description and backup-set lists, and the
// server and client sub-directory walks.
#include "fileio/obj_query.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fileio/dir_scan.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/option_files_access.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/tasklet_msg.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/migr_verbs.h"
#include "verbs/object_set_verbs.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/txn_verbs.h"

// Most functions here run one exchange: open a transaction, send a query, then read replies until
// the parser returns a non-zero code, of which 121 is the normal end. Single-object queries filter
// the replies and keep one in the caller's records; list queries copy each accepted reply into
// pool memory and append it to the caller's list. Directory walks first collect everything in a
// tree and then hand it out one directory per call. The tree and the to-date pointer are
// file-wide, so a First call must precede the Next calls and starting either kind of walk ends the
// one in progress.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The reply loops treat this code as a complete list rather than a failure; the public functions
// turn it into 0 or a not-found code before returning. The Next calls also return it when no walk
// is in progress.
constexpr int RC_FINISHED = 121;
constexpr int RC_INVALID = 109;
constexpr unsigned HL_SIZE = 1026;
constexpr unsigned LL_SIZE = 514;
constexpr unsigned ALIAS_SIZE = 1025;
constexpr uint8_t FUNC_ARCH_DESCRIPTIONS = 6;
constexpr uint8_t FUNC_OBJECT_SETS = 10;
constexpr uint8_t OBJ_TYPE_FILE = 1;
constexpr uint8_t OBJ_TYPE_DIRECTORY = 2;
constexpr uint8_t OBJ_TYPE_ANY = 255;
constexpr uint8_t STATE_ACTIVE = 1;
constexpr uint8_t STATE_ANY = 255;
constexpr uint8_t ORDERING_ON = 1;
constexpr uint8_t ORDERING_OFF = 2;
constexpr uint8_t VOTE_ABORT = 2;
constexpr uint8_t BACKUP_SET_MAX_FORMAT = 7;
constexpr uint16_t MSG_KIND_BACKUPSET = 57;
constexpr cliFuncState_t OPSTATE_VOLUME = 5;
constexpr unsigned CLIENT_PATH_MAX = 1024;

// Only the caller's pointer is held, not a copy of the date, so the date must stay valid until the
// limit is reset or replaced. Null means no limit.
const nfDate *toDateptr = nullptr;
// Server and client walks share this one tree. Null means no walk is in progress, so it must be
// cleared whenever the tree is freed.
dirTree_t theTree = nullptr;

// A reply inserted after the to-date limit is passed over.
bool afterLimit(const ServerAttrib &s) {
    // The limit is inclusive: a reply whose insert date equals the to-date is still accepted,
    // since only a comparison above 0 rejects it.
    return toDateptr != nullptr && dateCmp(&s.insDate, toDateptr) > 0;
}

// The best-reply rule: strictly newer than the kept one, byte by byte.
bool newer(const ServerAttrib &reply, const ServerAttrib &kept) {
    // A byte comparison orders dates only while nfDate stores its fields from most to least
    // significant. Callers zero the kept record first, so the first reply with a non-zero date
    // byte wins, and among equal dates the earlier reply stays.
    return memcmp(&reply.insDate, &kept.insDate, sizeof(nfDate)) > 0;
}

// The reader of a reply owns its membership list and must free it before the next reply overwrites
// the pointer. Clearing pointer and count makes a second call on the same record harmless.
void dropGroupInfo(ServerAttrib &s) {
    if (s.groupInfo != nullptr)
        VUD_FREE(s.groupInfo);
    s.groupInfo = nullptr;
    s.groupInfoCount = 0;
}

// A count without a list is treated as no membership, so the function may be called on a record
// whose list was already dropped.
bool isMember(const ServerAttrib &s, uint64_t groupId) {
    for (uint16_t i = 0; i < s.groupInfoCount && s.groupInfo != nullptr; ++i)
        if (s.groupInfo[i].groupId == groupId)
            return true;
    return false;
}

// The kept reply into the caller's records, without a membership list.
void keep(ServerAttrib *out, const ServerAttrib &s, Attrib *attrib, const Attrib &a) {
    *out = s;
    // The structure copy above also copied the list pointer, while the list itself is freed with
    // the reply. Clearing it here keeps the caller from holding, or freeing again, memory that the
    // loop releases.
    out->groupInfo = nullptr;
    out->groupInfoCount = 0;
    *attrib = a;
}

// The path is set first and the file name only if that worked, and the first failing code is
// returned. When the second step fails the spec already carries the new path with its old file
// name.
int setNames(fileSpec_t *spec, const char *hl, const char *ll) {
    int rc = fmSetPathName(spec, hl);
    return rc != 0 ? rc : fmSetFileName(spec, ll);
}

void minusInfinity(nfDate *d) {
    dateSetMinusInfinite(d);
}

void plusInfinity(nfDate *d) {
    dateSetPlusInfinite(d);
}

// Reads the most significant byte first whatever the host's byte order: the bytes 0, 0, 1, 2 give
// 258.
uint32_t getBE32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The inverse of getBE32: 258 is stored as the bytes 0, 0, 1, 2, so reading it back gives the same
// number on any host.
void putBE32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The newest backup reply of a query: shared by hlQryOneFile and
// hlQryOneBackObj.
int queryNewestBackup(Sess_o *session, fileSpec_t *spec, uint8_t objState, const char *node,
                      const char *owner, uint8_t ordering, Attrib *attrib,
                      ServerAttrib *serverAttrib, uint8_t objType, bool exactName,
                      bool rewriteNames, bool *found) {
    *found = false;
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    nfDate lowest;
    minusInfinity(&lowest);
    rc = cuBackQry(session, node, spec, objType, 0, 0, owner, objState, ordering, &lowest, false);
    if (rc != 0)
        return rc;
    // This is reached only after the query was sent, so an earlier failure leaves the caller's
    // record untouched. The zero date it sets is the starting point for newer().
    memset(serverAttrib, 0, sizeof *serverAttrib);
    char hl[HL_SIZE], ll[LL_SIZE];
    Attrib a;
    ServerAttrib s;
    uint32_t fsID = 0;
    const backQryExtra extra{};
    while ((rc = cuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &a, nullptr, &s,
                                  spec->fsCsType, extra)) == 0) {
        // Membership is not used in this query, so the list is freed before the first continue;
        // freeing it later would leak it for every reply that is skipped.
        dropGroupInfo(s);
        if (afterLimit(s))
            continue;
        // Names are compared before dates, so a newer object with another name cannot displace the
        // wanted one. A null name in the spec compares as an empty string. The exact-name caller
        // does not ask for the spec to be rewritten, which keeps the comparison target the same
        // for the whole list.
        if (exactName && (strcmp(hl, spec->hl != nullptr ? spec->hl : "") != 0 ||
                          strcmp(ll, spec->ll != nullptr ? spec->ll : "") != 0)) {
            TRACE(TR_GENERAL, "hlQryOneFiles: Got wrong hl or ll. Skipping ...\n");
            continue;
        }
        if (newer(s, *serverAttrib)) {
            if (exactName)
                TRACE(TR_GENERAL, "hlQryOneFiles: Found copy with proper date.\n");
            keep(serverAttrib, s, attrib, a);
            *found = true;
        } else if (exactName) {
            TRACE(TR_GENERAL, "hlQryOneFiles: Found old copy. Skipping ...\n");
        }
        if (rewriteNames && setNames(spec, hl, ll) != 0)
            return HL_RC_NO_MEMORY;
    }
    // The loop's own end code goes back, 121 after a complete list, so callers must translate it
    // and look at found to learn whether a reply was kept.
    return rc;
}

// The answer to a GetVolumeInfo of a backup-set list: the device block and
// the volume, after the caller's status output was asked for another one.
int serveVolumeRequest(Sess_o *session, int request, const char *volumeName,
                       uint8_t *volumeType, ZolStatusOutput *output) {
    // The block holds four big-endian 32-bit words, one for each flag in the order of the array
    // below. An unset flag leaves its word zero: the third flag, index 2, fills bytes 8 to 11.
    uint8_t device[16] = {};
    const TestFlag *flags[4] = {&TEST_PVRBLOCKSIZET, &TEST_PVRBLOCKSIZED, &TEST_PVRNUMBUFFST,
                                &TEST_PVRNUMBUFFSD};
    for (int i = 0; i < 4; ++i)
        if (flags[i]->set)
            putBE32(device + 4 * i, uint32_t(flags[i]->number));
    ZolStatusBlock block(OPSTATE_VOLUME, nullptr);
    ZolTaskletMsgBackupset msg(nullptr, MSG_KIND_BACKUPSET);
    if (msg.volume == nullptr)
        return HL_RC_NO_MEMORY;
    // The message starts with the caller's volume name on every request and a null name becomes
    // empty. A name longer than the field is cut but stays terminated.
    snprintf(msg.volume->volumeName, sizeof msg.volume->volumeName, "%s",
             volumeName != nullptr ? volumeName : "");
    msg.volume->volumeNumber = 1; // a volume is requested
    msg.volume->volumeOrder = request == OBJSET_RC_VOLUME_FIRST   ? 1
                              : request == OBJSET_RC_VOLUME_THIRD ? 3
                                                                  : 2;
    // The message knows two kinds while the session uses types: type 2 becomes kind 1 and anything
    // else kind 0. On the way back kind 1 gives type 2 and kind 0 gives type 1, so the round trip
    // keeps 1 and 2 unchanged.
    msg.volume->volumeKind = *volumeType == 2 ? 1 : 0;
    // The first volume is answered from the arguments alone. For later ones the status output may
    // change the message, and the answer below is built from the message afterwards. The type is
    // written through the pointer, so the next request of the same list starts from the new kind.
    if (request != OBJSET_RC_VOLUME_FIRST && output != nullptr) {
        output->ccStatusOutput(&block, &msg);
        *volumeType = msg.volume->volumeKind != 0 ? 2 : 1;
    }
    return cuSendGetVolumeInfoResp(session, *volumeType, msg.volume->volumeName, device,
                                   sizeof device);
}

// What a list's reply loop does with a parser result other than an entry:
// -1 go on, else the loop's end with that code.
int listControl(Sess_o *session, int rc, const char *fn, const char *volumeName,
                uint8_t *volumeType, ZolStatusOutput *output) {
    // Stop requests, volume requests and confirmations arrive through the same return code as the
    // entries. A request that was answered gives -1 and the list goes on, while a failed answer
    // ends it with the send code. Other codes, 121 included, pass through unchanged.
    if (rc == 3) {
        TRACE(TR_GENERAL, "%s(): Operation stopped by user.\n", fn);
        return HL_RC_STOPPED;
    }
    if (rc == OBJSET_RC_VOLUME_FIRST || rc == OBJSET_RC_VOLUME_THIRD ||
        rc == OBJSET_RC_VOLUME_OTHER) {
        int sent = serveVolumeRequest(session, rc, volumeName, volumeType, output);
        return sent != 0 ? sent : -1;
    }
    if (rc == OBJSET_RC_CONFIRM) {
        int sent = cuConfirmRespNum(session, 1, 1);
        return sent != 0 ? sent : -1;
    }
    return rc;
}

// The failed flag is only ever set, not cleared, so a caller can make a row of copies and test
// once at the end. Null text becomes an empty copy, which leaves no null string in a finished
// entry. Copies made before a failure stay in the pool until the pool goes.
char *poolCopy(int pool, const char *text, bool *failed) {
    char *copy = mpStrDup(pool, text != nullptr ? text : "");
    if (copy == nullptr)
        *failed = true;
    return copy;
}

// Ends the walk in progress: its tree is freed.
void endWalk() {
    // Works with or without a walk, which lets every First call run it unconditionally before
    // creating its own tree.
    if (theTree != nullptr)
        dtDestroy(theTree);
    theTree = nullptr;
}

// The walk's next directory into the caller's records.
int handOut(dirTree_t start, char *name, Attrib *attrib, ServerAttrib *serverAttrib) {
    char path[DT_PATH_BUF_SIZE];
    const char *leaf = nullptr;
    Attrib *a = nullptr;
    ServerAttrib *s = nullptr;
    // The First functions pass the tree to start at its beginning and the Next functions pass null
    // to continue. The position is therefore not kept in this file, and a null start makes sense
    // only after a successful First call.
    int rc = dtGetSubDir(start, path, sizeof path, &leaf, &a, &s, nullptr, nullptr);
    if (rc != 0)
        return rc;
    // The name buffer must have room for DT_PATH_BUF_SIZE bytes, as its size is not passed in. The
    // directory and its last part are returned separately and joined here; a longer result is cut.
    if (name != nullptr)
        snprintf(name, DT_PATH_BUF_SIZE, "%s%s", path, leaf);
    // A directory may come without records, and then the caller's record is zeroed instead of
    // keeping the values of the directory handed out before. The server record below follows the
    // same rule.
    if (attrib != nullptr) {
        if (a != nullptr)
            *attrib = *a;
        else
            memset(attrib, 0, sizeof *attrib);
    }
    if (serverAttrib != nullptr) {
        if (s != nullptr)
            *serverAttrib = *s;
        else
            memset(serverAttrib, 0, sizeof *serverAttrib);
    }
    return 0;
}

// An insert of a walk: 0 inserted or known, else the walk's code.
int walkInsert(dirTree_t tree, const char *path, const Attrib *a, const ServerAttrib *s,
               uint64_t size) {
    // A directory that is already in the tree is normal, because several replies can name the same
    // one. Except for a path that is too long, any other failure is reported as lack of memory.
    int rc = dtInsDir(tree, path, a, s, size);
    if (rc == 0 || rc == 1)
        return 0;
    return rc == DT_RC_TOO_LONG ? HL_RC_PATH_TOO_LONG : HL_RC_NO_MEMORY;
}

} // namespace

// ---- Handle form ------------------------------------------------------------------------

int hlSetHandleForm(Attrib *attrib, const uint8_t *handle, unsigned length) {
    // A null handle is accepted only with length 0, which produces a valid form with no handle
    // bytes. The upper bound protects the fixed area that is filled below.
    if (attrib == nullptr || (handle == nullptr && length != 0) || length > HL_HANDLE_MAX)
        return RC_INVALID;
    // The form is a two-byte marker, a two-byte length and the handle, padded with zeros; a
    // 20-byte handle has the length bytes 0 and 20. It is then spread over the object id and two
    // 32-bit fields, so the area must reach at least ATTRIBDEP_OBJID_LEN + 8 bytes.
    uint8_t area[4 + HL_HANDLE_MAX] = {};
    area[0] = uint8_t(HL_HANDLE_FORM_MARKER >> 8);
    area[1] = uint8_t(HL_HANDLE_FORM_MARKER);
    area[2] = uint8_t(length >> 8);
    area[3] = uint8_t(length);
    if (length != 0)
        memcpy(area + 4, handle, length);
    AttribDep &d = attrib->dep;
    // The checksum must be saved before it is overwritten two lines below; the migrated-object
    // query puts it back from devMinor. Applying the form twice to the same record would save
    // handle bytes in place of the checksum.
    d.devMinor = d.aclChecksum; // the word the handle overlays
    memcpy(d._adu_sMigObjId, area, ATTRIBDEP_OBJID_LEN);
    // The rest of the area goes into numeric fields in big-endian order, so getting the handle
    // back needs the same order: the first four bytes after the id part are here and the next four
    // in devMajor.
    d.aclChecksum = getBE32(area + ATTRIBDEP_OBJID_LEN);
    d.devMajor = getBE32(area + ATTRIBDEP_OBJID_LEN + 4);
    return 0;
}

// The result means something only when compared with the two marker values. For a record that is
// not in handle form it is just the first two bytes of the object id.
uint16_t hlHandleFormMarker(const Attrib *attrib) {
    const unsigned char *id = attrib->dep._adu_sMigObjId;
    return uint16_t(id[0] << 8 | id[1]);
}

// ---- The to-date limit ------------------------------------------------------------------

void hlSettoDate(const nfDate *date) {
    // The limit stays in force for later calls until it is reset. It affects the backup and
    // archive object queries and the server directory walk; the migrated-object query and the
    // description and backup-set lists do not consult it.
    toDateptr = date;
}

void hlResettoDate() {
    toDateptr = nullptr;
}

// ---- Migrated objects -------------------------------------------------------------------

int wrapped_hlQryOneMigrObj(Sess_o *session, const uint8_t *extObjId, uint8_t ordering,
                            uint32_t *fsID, char *alias, Attrib *attrib, ServerAttrib *serverAttrib,
                            int convert) {
    if (session == nullptr || extObjId == nullptr || attrib == nullptr || serverAttrib == nullptr)
        return RC_INVALID;
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuMigrQryItem(session, extObjId, ordering);
    if (rc != 0)
        return rc;
    memset(serverAttrib, 0, sizeof *serverAttrib);
    // This stands in for the caller's file space id when that is null, so the parser is given a
    // place to write either way.
    uint32_t fs = 0;
    uint8_t replyId[MID_EXT_OBJ_ID_LEN];
    int replies = 0;
    // Replies are parsed straight into the caller's records, so a second one overwrites the first.
    // They are counted and read to the end instead of stopping after one. A non-null alias must
    // have room for 1025 bytes.
    while ((rc = cuGetMigrQryResp(session, fsID != nullptr ? fsID : &fs, replyId, alias,
                                  alias != nullptr ? ALIAS_SIZE : 0, attrib, serverAttrib)) == 0)
        ++replies;
    // This test comes before the end code is looked at, so more than one reply is reported even if
    // the list then broke off with another error.
    if (replies > 1) {
        TRACE(TR_SESSION, "hlQryOneMigrObj: received more than one response\n");
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "hlQryOneMigrObj: received more than one response\n");
        return HL_RC_MORE_THAN_ONE;
    }
    if (rc != RC_FINISHED)
        return rc;
    // A list that ends well without the object does not find it either.
    if (replies == 0)
        return HL_RC_NOT_FOUND;
    // Conversion replaces a stored handle by the object id from the reply. The current marker has
    // its checksum saved in devMinor, while the old one has none to restore and gets 0. The marker
    // is read first because the copy overwrites the bytes it is taken from. A record in neither
    // form is left as it came.
    if (convert == 1) {
        AttribDep &d = attrib->dep;
        const uint16_t marker = hlHandleFormMarker(attrib);
        if (marker == HL_HANDLE_FORM_MARKER || marker == HL_HANDLE_FORM_MARKER_OLD) {
            d.aclChecksum = marker == HL_HANDLE_FORM_MARKER ? d.devMinor : 0;
            memcpy(d._adu_sMigObjId, replyId, MID_EXT_OBJ_ID_LEN);
        }
    }
    return 0;
}

int hlQryOneMigrObj(Sess_o *session, const uint8_t *extObjId, uint8_t ordering, uint32_t *fsID,
                    char *alias, Attrib *attrib, ServerAttrib *serverAttrib) {
    // The last argument asks for the conversion, so the caller sees an ordinary object id even
    // where the server stored a handle.
    return wrapped_hlQryOneMigrObj(session, extObjId, ordering, fsID, alias, attrib, serverAttrib,
                                   1);
}

int hlQryOneMigrObjGetHandle(Sess_o *session, const uint8_t *extObjId, uint8_t ordering,
                             uint32_t *fsID, char *alias, Attrib *attrib,
                             ServerAttrib *serverAttrib) {
    // With 0 a stored handle stays spread over the attribute fields, so the caller can test it
    // with hlHandleFormMarker and read it.
    return wrapped_hlQryOneMigrObj(session, extObjId, ordering, fsID, alias, attrib, serverAttrib,
                                   0);
}

// ---- Backup and archive objects ---------------------------------------------------------

int hlQryOneFile(Sess_o *session, fileSpec_t *spec, uint8_t objState, const char *node,
                 const char *owner, uint8_t ordering, Attrib *attrib, ServerAttrib *serverAttrib) {
    if (session == nullptr || spec == nullptr || attrib == nullptr || serverAttrib == nullptr)
        return RC_INVALID;
    bool found = false;
    // Only file objects with exactly the spec's names count, and the spec is not changed. When
    // nothing qualified, serverAttrib is zeroed and attrib keeps what it held.
    int rc = queryNewestBackup(session, spec, objState, node, owner, ordering, attrib,
                               serverAttrib, OBJ_TYPE_FILE, true, false, &found);
    if (rc != RC_FINISHED)
        return rc;
    return found ? 0 : HL_RC_NOT_FOUND;
}

int hlQryOneBackObj(Sess_o *session, fileSpec_t *spec, uint8_t objState, const char *node,
                    const char *owner, uint8_t ordering, Attrib *attrib,
                    ServerAttrib *serverAttrib) {
    if (session == nullptr || spec == nullptr || attrib == nullptr || serverAttrib == nullptr)
        return RC_INVALID;
    bool found = false;
    int rc = queryNewestBackup(session, spec, objState, node, owner, ordering, attrib,
                               serverAttrib, OBJ_TYPE_ANY, false, true, &found);
    // A complete list is a success here even when no reply was kept, unlike in hlQryOneFile. In
    // that case serverAttrib is all zeros, which is how a caller can tell.
    return rc == RC_FINISHED ? 0 : rc;
}

int hlQryOneGroupObj(Sess_o *session, fileSpec_t *spec, const char *node, const char *owner,
                     uint64_t groupId, Attrib *attrib, ServerAttrib *serverAttrib) {
    if (session == nullptr || spec == nullptr || attrib == nullptr || serverAttrib == nullptr)
        return RC_INVALID;
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuBackQry(session, node, spec, OBJ_TYPE_ANY, 0, 0, owner, STATE_ACTIVE, ORDERING_ON,
                       nullptr, false);
    if (rc != 0)
        return rc;
    memset(serverAttrib, 0, sizeof *serverAttrib);
    char hl[HL_SIZE], ll[LL_SIZE];
    Attrib a;
    ServerAttrib s;
    uint32_t fsID = 0;
    backQryExtra extra{};
    // Membership lists are requested because isMember works on them. Every reply may then carry an
    // allocated list, which each path through the loop has to free.
    extra.wantGroupInfo = true;
    bool taken = false;
    while ((rc = cuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &a, nullptr, &s,
                                  spec->fsCsType, extra)) == 0) {
        // The first reply that passes all four tests is taken and later ones are read but not
        // compared. As the kept date is still zero then, newer() rejects only a reply with an
        // all-zero date. The spec receives the names of the reply that was taken.
        if (!taken && !afterLimit(s) && isMember(s, groupId) && newer(s, *serverAttrib)) {
            keep(serverAttrib, s, attrib, a);
            taken = true;
            if (setNames(spec, hl, ll) != 0) {
                // This early return skips the free at the end of the loop body, so the list is
                // dropped here. The record already kept for the caller does not refer to it.
                dropGroupInfo(s);
                return HL_RC_NO_MEMORY;
            }
        }
        dropGroupInfo(s);
    }
    if (!taken)
        return HL_RC_NOT_FOUND;
    return rc == RC_FINISHED ? 0 : rc;
}

int hlQryOneObj(Sess_o *session, uint8_t repository, fileSpec_t *spec, uint8_t objState,
                const char *node, const char *owner, uint8_t ordering, Attrib *attrib,
                ServerAttrib *serverAttrib, const char *descr, const hlGroupFinder *groups,
                uint32_t backupType) {
    if (session == nullptr || spec == nullptr || attrib == nullptr || serverAttrib == nullptr)
        return RC_INVALID;
    if (repository != HL_REPOSITORY_BACKUP && repository != HL_REPOSITORY_ARCHIVE) {
        TRACE(TR_GENERAL, "hlQryOneObj: repository %u is neither backup nor archive\n",
              unsigned(repository));
        return RC_INVALID;
    }
    const bool backup = repository == HL_REPOSITORY_BACKUP;
    const bool memberCheck = backup && backupType == HL_BACKUP_TYPE_GROUP_MEMBER;
    // A member check starts from not found, and one reply in the current group changes both flags
    // together. Its outcome after the loop is therefore either not found or already a member, not
    // 0.
    bool notFound = memberCheck, member = false;
    // A member check looks at versions in any state and overrides the caller's choice, so an
    // inactive version in the group also counts.
    const uint8_t state = memberCheck ? STATE_ANY : objState;
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    nfDate lowest, highest;
    minusInfinity(&lowest);
    plusInfinity(&highest);
    if (backup)
        rc = cuBackQry(session, node, spec, OBJ_TYPE_DIRECTORY, 0, 0, owner, state, ordering,
                       &lowest, false);
    else
        rc = cuArchQry(session, node, spec, OBJ_TYPE_DIRECTORY, 0, 0, owner, ORDERING_OFF, &lowest,
                       &highest, &lowest, &highest, descr);
    if (rc != 0)
        return rc;
    memset(serverAttrib, 0, sizeof *serverAttrib);
    // The operation's sub-group of this file space.
    uint64_t currentGroup = 0;
    if (memberCheck && groups != nullptr && groups->groupIdOf != nullptr) {
        // The group table is searched by file space name. For an alias or a snapshot root the
        // actual volume name is used if there is one, otherwise the spec's own name. A group id of
        // 0 means no group, and the member test in the loop is then skipped.
        const char *fsName = (spec->bUseVolAlias || spec->bSnapshotRoot) && spec->actualVolName
                                 ? spec->actualVolName
                                 : spec->fs;
        currentGroup = groups->groupIdOf(groups->groupTable, fsName != nullptr ? fsName : "");
    }
    char hl[HL_SIZE], ll[LL_SIZE], description[257];
    Attrib a;
    ServerAttrib s;
    uint32_t fsID = 0;
    backQryExtra extra{};
    extra.wantGroupInfo = memberCheck;
    bool taken = false;
    for (;;) {
        if (backup)
            rc = cuGetBackQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &a, nullptr, &s,
                                  spec->fsCsType, extra);
        else
            rc = cuGetArchQryResp(session, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &s,
                                  description, sizeof description, spec->fsCsType, nullptr);
        if (rc != 0)
            break;
        // One reply from another group is enough: the flag is not cleared by a later matching
        // reply, and this test runs before the to-date limit is applied.
        if (backup && backupType == HL_BACKUP_TYPE_GROUP_ID && s.groupObjId != spec->groupId)
            notFound = true;
        // The membership test has to come before the list is dropped. It also comes before the
        // to-date limit, so a reply inserted after that date can still prove membership even
        // though it is not kept.
        if (memberCheck && currentGroup != 0 && isMember(s, currentGroup)) {
            notFound = false;
            member = true;
        }
        dropGroupInfo(s);
        if (afterLimit(s))
            continue;
        if (newer(s, *serverAttrib)) {
            keep(serverAttrib, s, attrib, a);
            taken = true;
        }
        if (setNames(spec, hl, ll) != 0)
            return HL_RC_NO_MEMORY;
    }
    // A list without a usable reply finds nothing, whatever the group rules
    // left.
    if (notFound || (!taken && !member))
        return HL_RC_NOT_FOUND;
    // The caller's records may be filled when this code is returned, if a reply also passed the
    // date tests.
    if (member)
        return HL_RC_ALREADY_MEMBER;
    return rc == RC_FINISHED ? 0 : rc;
}

int hlArchUpdObj(Sess_o *session, uint16_t updateFlags, uint8_t objType, uint64_t objId,
                 const char *owner, const uint8_t *objInfo, uint16_t objInfoLength,
                 const char *descr, uint8_t codeSetType) {
    if (session == nullptr)
        return RC_INVALID;
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuArchUpd(session, codeSetType, objId, objType, owner, objInfo, objInfoLength, descr,
                       updateFlags);
    if (rc != 0)
        return rc;
    uint8_t vote = 1;
    uint16_t reason = 0;
    rc = cuEndTxn(session, &vote, &reason);
    if (rc != 0)
        return rc;
    // A zero code from cuEndTxn only says that the exchange worked. The server can still have
    // voted to abort, and then its reason is the result.
    return vote == VOTE_ABORT ? reason : 0;
}

// ---- Description and backup-set lists ---------------------------------------------------

int hlQryUniqueArchDescr(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                         const char *node, const char *owner, int confirm, int flagChoice,
                         uint8_t ucs2) {
    if (session == nullptr || list == nullptr)
        return RC_INVALID;
    if (!session->sessTestFuncMap(FUNC_ARCH_DESCRIPTIONS))
        return HL_RC_NOT_SUPPORTED;
    const char *pattern = descr != nullptr ? descr : "*";
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    // With choice 1 the caller's flag is used as it is. Otherwise, on a Unicode session, the
    // pattern "*" needs one pass with flag 1, while a pattern such as "proj*" runs with flag 0 and
    // then again with flag 1. Without Unicode there is one pass with flag 0.
    uint8_t flag = 0;
    bool secondPass = false;
    if (flagChoice == 1) {
        flag = ucs2;
    } else if (session->sessIsUnicodeEnabled()) {
        flag = strcmp(pattern, "*") == 0 ? 1 : 0;
        secondPass = flag == 0;
    }
    nfDate lowest, highest;
    minusInfinity(&lowest);
    plusInfinity(&highest);
    for (int pass = 0;; ++pass) {
        rc = cuArchDescQry(session, node, owner, &lowest, &highest, pattern, flag);
        if (rc != 0)
            return rc;
        char d[257], fsName[ALIAS_SIZE], ownerText[65];
        uint32_t fsId = 0, count = 0;
        nfDate date{};
        uint8_t extraByte = 0, fromUcs2 = 0;
        while ((rc = cuGetArchDescQryResp(session, d, sizeof d, fsName, sizeof fsName, &fsId,
                                          ownerText, sizeof ownerText, &date, &extraByte, confirm,
                                          &fromUcs2)) == 0) {
            // The counter is increased after the test, so the call comes on replies 1, 51, 101 and
            // so on. The count starts again with each pass.
            if (count++ % 50 == 0)
                SwitchProcess(0);
            auto *e = static_cast<descrQryEntry *>(mpAlloc(pool, sizeof(descrQryEntry)));
            if (e == nullptr)
                return HL_RC_NO_MEMORY;
            bool failed = false;
            e->descr = poolCopy(pool, d, &failed);
            e->fsName = poolCopy(pool, fsName, &failed);
            e->fsID = fsId;
            e->owner = poolCopy(pool, ownerText, &failed);
            e->insDate = date;
            e->replyByte = extraByte;
            e->fromUcs2 = fromUcs2;
            // The one test covers all copies of this entry. On failure the entries already in the
            // list stay there, and the memory of the incomplete one goes with the pool.
            if (failed || llInsertAtBottom(list, e) == nullptr)
                return HL_RC_NO_MEMORY;
        }
        // The second pass runs even when the first found nothing, and it needs a transaction of
        // its own. Any other code ends the query. Both passes append to the same list and nothing
        // here removes duplicates.
        if (pass == 0 && secondPass && (rc == RC_FINISHED || rc == HL_RC_NOT_FOUND)) {
            rc = cuBeginTxn(session);
            if (rc != 0)
                return rc;
            flag = 1;
            continue;
        }
        break;
    }
    // Finding nothing is a success with no entries added, so callers should look at the list and
    // not at the code.
    return rc == RC_FINISHED || rc == HL_RC_NOT_FOUND ? 0 : rc;
}

int hlIsDescriptionUnique(Sess_o *session, const char *descr, const char *node,
                          const char *owner, int confirm, int *unique) {
    if (session == nullptr || unique == nullptr)
        return RC_INVALID;
    *unique = 0;
    if (!session->sessTestFuncMap(FUNC_ARCH_DESCRIPTIONS))
        return HL_RC_NOT_SUPPORTED;
    int pool = VUDP_CREATE(1);
    if (pool < 0)
        return HL_RC_NO_MEMORY;
    // The list and its entries live in a private pool, so releasing the pool frees all entry
    // memory at once. Both are created here and released on every later path.
    LinkedList_t *list = new_LinkedList(nullptr, pool);
    if (list == nullptr) {
        VUDP_DESTROY(pool);
        return HL_RC_NO_MEMORY;
    }
    int rc = hlQryUniqueArchDescr(session, list, pool, descr, node, owner, confirm, 0, 0);
    // Only exactly one entry counts: no match gives 0, just as two or more do. The output was
    // cleared at the start, so a failed query also leaves 0.
    if (rc == 0)
        *unique = llGetNumItems(list) == 1 ? 1 : 0;
    // The list was created with the pool and must go first; after the pool is destroyed its memory
    // can no longer be touched.
    delete_LinkedList(list);
    VUDP_DESTROY(pool);
    return rc;
}

int hlQryUniqueObjDescr(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                        const char *node, const char *owner, uint8_t objType,
                        const char *volumeName, uint8_t volumeType, ZolStatusOutput *output) {
    if (session == nullptr || list == nullptr)
        return RC_INVALID;
    if (!session->sessTestFuncMap(FUNC_OBJECT_SETS))
        return HL_RC_NOT_SUPPORTED;
    nfDate lowest, highest;
    minusInfinity(&lowest);
    plusInfinity(&highest);
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuObjectDescQry(session, objType, node, owner, &lowest, &highest, descr);
    if (rc != 0)
        return rc;
    uint32_t count = 0;
    for (;;) {
        char d[257], ownerText[65];
        nfDate date{};
        uint8_t version = 0, type = 0;
        rc = cuGetObjectDescQryResp(session, d, sizeof d, ownerText, sizeof ownerText, &date,
                                    &version, &type);
        if (rc != 0) {
            // The address of the local volume type is passed, so a type changed while answering
            // one volume request is used for the next. A result of -1 returns to the parser
            // without adding an entry.
            int next = listControl(session, rc, "hlQryUniqueObjDescr", volumeName, &volumeType,
                                   output);
            if (next == -1)
                continue;
            rc = next;
            break;
        }
        if (count++ % 50 == 0)
            SwitchProcess(0);
        auto *e = static_cast<descrQryEntry *>(mpAlloc(pool, sizeof(descrQryEntry)));
        if (e == nullptr)
            return HL_RC_NO_MEMORY;
        bool failed = false;
        e->descr = poolCopy(pool, d, &failed);
        // These replies carry no file space, so the entry gets an empty name and id 1. Users of
        // descrQryEntry therefore find every string set, whichever query filled it.
        e->fsName = poolCopy(pool, "", &failed);
        e->fsID = 1;
        e->owner = poolCopy(pool, ownerText, &failed);
        e->insDate = date;
        e->replyByte = version;
        e->fromUcs2 = 0;
        if (failed || llInsertAtBottom(list, e) == nullptr)
            return HL_RC_NO_MEMORY;
    }
    return rc == RC_FINISHED ? 0 : rc;
}

int hlQryUniqueDescription(Sess_o *session, LinkedList_t *list, int pool, const char *descr,
                           const char *node, const char *owner, int confirm, int flagChoice,
                           uint8_t ucs2, const char *volumeName, uint8_t volumeType,
                           ZolStatusOutput *output, int selector) {
    // Selector 8 queries object sets and ignores confirm, flagChoice and ucs2. Every other value
    // queries archive descriptions and ignores the volume arguments and the status output.
    if (selector == 8)
        return hlQryUniqueObjDescr(session, list, pool, descr, node, owner, 7, volumeName,
                                   volumeType, output);
    return hlQryUniqueArchDescr(session, list, pool, descr, node, owner, confirm, flagChoice,
                                ucs2);
}

int hlQryBackupSet(Sess_o *session, LinkedList_t *list, int pool, const char *node,
                   const char *owner, const char *objectSetName, uint8_t objectSetType,
                   const char *descr, nfDate *insLower, nfDate *insUpper, nfDate *expLower,
                   nfDate *expUpper, const char *volumeName, uint8_t volumeType,
                   uint8_t dataType, uint32_t tocWanted, ZolStatusOutput *output) {
    if (session == nullptr || list == nullptr || insLower == nullptr || insUpper == nullptr ||
        expLower == nullptr || expUpper == nullptr)
        return RC_INVALID;
    if (!session->sessTestFuncMap(FUNC_OBJECT_SETS))
        return HL_RC_NOT_SUPPORTED;
    // The four dates are overwritten with an open range, so the values they held on entry do not
    // narrow the query. They are set before the transaction starts and so change even if it fails.
    minusInfinity(insLower);
    plusInfinity(insUpper);
    minusInfinity(expLower);
    plusInfinity(expUpper);
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuObjectSetQuery(session, node, owner, objectSetName, objectSetType, descr, insLower,
                              insUpper, expLower, expUpper, dataType, uint8_t(tocWanted));
    if (rc != 0)
        return rc;
    uint32_t count = 0;
    for (;;) {
        // The record is cleared for each reply, so fsNameList is null unless the parser supplied a
        // new one. That string is allocated separately and belongs to this loop.
        objectSetInfo info{};
        char ownerText[65] = "";
        rc = cuGetObjectSetQryResp(session, &info, ownerText);
        if (rc != 0) {
            int next =
                listControl(session, rc, "hlQryBackupSet", volumeName, &volumeType, output);
            if (next == -1)
                continue;
            rc = next;
            break;
        }
        // Format 7 is still listed and 8 is skipped. The skipped reply's file space list must be
        // freed here, as the normal free further down is not reached.
        if (info.protocol > BACKUP_SET_MAX_FORMAT) {
            TRACE(TR_GENERAL,
                  "hlQueryBackupSet: cannot process: %s  Skipping. Uplevel server generated "
                  "backupset.\n",
                  info.objectSetName);
            if (info.fsNameList != nullptr)
                VUD_FREE(info.fsNameList);
            continue;
        }
        if (count++ % 50 == 0)
            SwitchProcess(0);
        auto *e = static_cast<backupSetQryEntry *>(mpAlloc(pool, sizeof(backupSetQryEntry)));
        // A failed allocation is recorded instead of returned at once, because the reply's file
        // space list still has to be freed below.
        bool failed = e == nullptr;
        if (e != nullptr) {
            memset(e, 0, sizeof *e);
            e->nodeName = poolCopy(pool, info.nodeName, &failed);
            e->platform = poolCopy(pool, info.platform, &failed);
            e->emptyName = poolCopy(pool, "", &failed);
            e->objectSetName = poolCopy(pool, info.objectSetName, &failed);
            e->objectSetType = info.objectSetType;
            e->tocExists = info.tocExists;
            e->fsNameList = poolCopy(pool, info.fsNameList, &failed);
            e->descr = poolCopy(pool, info.descr, &failed);
            e->command = poolCopy(pool, info.command, &failed);
            e->langAttr = poolCopy(pool, info.langAttr, &failed);
            e->retention = info.retention;
            e->generationDate = info.generationDate;
            e->objectSetId = info.objId;
            e->serverName = poolCopy(pool, info.serverName, &failed);
            e->formatVersion = info.protocol;
            e->dataType = info.dataType;
            e->baseObjId = info.baseObjId;
            e->nodeNameList = poolCopy(pool, info.nodeNmList, &failed);
            e->baseDataType = info.baseDataType;
        }
        if (info.fsNameList != nullptr)
            VUD_FREE(info.fsNameList);
        // The test of failed comes first, so a null or incomplete entry does not reach the list.
        if (failed || llInsertAtBottom(list, e) == nullptr)
            return HL_RC_NO_MEMORY;
    }
    return rc == RC_FINISHED ? 0 : rc;
}

// ---- Server sub-directories -------------------------------------------------------------

int hlGetServSubDir(dirTree_t tree, Sess_o *session, uint8_t repository, uint32_t fsID,
                    const char *path, uint8_t objState, const char *node, const char *owner,
                    const nfDate *pitDate, uint8_t codeSetType) {
    if (tree == nullptr || session == nullptr)
        return RC_INVALID;
    const char *base = path != nullptr ? path : "";
    fileSpec_t *spec = fmNewFileSpec("", base, "");
    if (spec == nullptr)
        return HL_RC_NO_MEMORY;
    fmSetfsID(spec, fsID);
    fmSetFsCsType(spec, codeSetType);
    const char delim = spec->dirDelimiter != 0 ? spec->dirDelimiter : '/';
    const char anyBelow[3] = {delim, '*', '\0'};
    const char *sessionOwner = session->sessGetString(8);
    const char *ownNode =
        session->options != nullptr ? optfile::nodeName(session->options) : session->sessGetString(5);
    // The fast form asks for directory objects and gets their attributes. It needs a backup query,
    // a session without an owner and the session's own node. Otherwise the directories are derived
    // from the path part of other objects.
    const bool fast = repository == HL_REPOSITORY_BACKUP &&
                      (sessionOwner == nullptr || sessionOwner[0] == '\0') && node != nullptr &&
                      ownNode != nullptr && strcmp(node, ownNode) == 0;
    if (TR_DIROPS)
        TRACE(TR_DIROPS, "hlGetServSubDir: %s %s\n", fast ? "Fast" : "Slow",
              repository == HL_REPOSITORY_BACKUP    ? "Backup"
              : repository == HL_REPOSITORY_ARCHIVE ? "Archive"
                                                    : "ERROR");
    if (repository != HL_REPOSITORY_BACKUP && repository != HL_REPOSITORY_ARCHIVE) {
        fmDeleteFileSpec(spec);
        return RC_INVALID;
    }
    std::string below = std::string(base) + anyBelow; // path, delimiter, "*"
    // full is the sum of both name buffers, 1540 bytes. The longest pair, 1025 and 513 characters,
    // needs 1539 with the terminator, so joining them does not cut anything.
    char hl[HL_SIZE], ll[LL_SIZE], description[257], full[HL_SIZE + LL_SIZE];
    Attrib a;
    ServerAttrib s;
    uint32_t replyFs = 0;
    const backQryExtra extra{};
    int rc = 0;
    const int passes = fast ? (base[0] != '\0' ? 2 : 1) : 1;
    for (int pass = 0; pass < passes && rc == 0; ++pass) {
        const char *hlPattern = fast ? (pass == 1 ? below.c_str() : (base[0] ? base : "*"))
                                     : (base[0] ? below.c_str() : "*");
        rc = fmSetPathName(spec, hlPattern);
        if (rc == 0)
            rc = cuBeginTxn(session);
        if (rc == 0)
            rc = fmSetFileName(spec, repository == HL_REPOSITORY_ARCHIVE ? "*" : anyBelow);
        if (rc != 0)
            break;
        nfDate lowest, highest;
        minusInfinity(&lowest);
        plusInfinity(&highest);
        if (fast)
            rc = cuBackQry(session, node, spec, OBJ_TYPE_DIRECTORY, 0, 0, owner, objState,
                           ORDERING_ON, pitDate, false);
        else if (repository == HL_REPOSITORY_BACKUP)
            rc = cuBackQry(session, node, spec, OBJ_TYPE_FILE, 0, 0, owner, objState,
                           ORDERING_OFF, pitDate, false);
        else
            rc = cuArchQry(session, node, spec, OBJ_TYPE_DIRECTORY, 0, 0, owner, ORDERING_OFF,
                           &lowest, &highest, &lowest, &highest, "*");
        if (rc != 0)
            break;
        uint32_t count = 0;
        for (;;) {
            if (repository == HL_REPOSITORY_BACKUP)
                rc = cuGetBackQryResp(session, &replyFs, hl, sizeof hl, ll, sizeof ll, &a,
                                      nullptr, &s, codeSetType, extra);
            else
                rc = cuGetArchQryResp(session, &replyFs, hl, sizeof hl, ll, sizeof ll, &a, &s,
                                      description, sizeof description, codeSetType, nullptr);
            if (rc != 0)
                break;
            dropGroupInfo(s);
            if (afterLimit(s))
                continue;
            // Here the counter is increased before the test, so the call comes on replies 50, 100
            // and so on. Replies past the to-date limit are not counted.
            if (++count % 50 == 0)
                SwitchProcess(0);
            int ins;
            // A fast reply is the directory itself: "/home" and "/docs" are inserted as
            // "/home/docs" with their records. In the slow form the reply is something inside a
            // directory, so only its path part is inserted, without records, and repeats are
            // expected.
            if (fast) {
                snprintf(full, sizeof full, "%s%s", hl, ll);
                ins = walkInsert(tree, full, &a, &s, s.objId);
            } else {
                ins = walkInsert(tree, hl, nullptr, nullptr, 0);
            }
            // The code of a failed insert replaces the parser's 0, which also stops the outer
            // loop. The remaining replies of the query are not read.
            if (ins != 0) {
                rc = ins;
                break;
            }
        }
        // The outer loop continues only on 0, so without this the normal end of the first pass
        // would prevent the second. A pass that finds nothing is not an error either.
        if (rc == RC_FINISHED || rc == HL_RC_NOT_FOUND)
            rc = 0;
    }
    fmDeleteFileSpec(spec);
    return rc;
}

int hlGetFirstServSubDir(Sess_o *session, uint8_t repository, uint32_t fsID, uint8_t objState,
                         const char *path, const char *node, const char *owner,
                         const nfDate *pitDate, uint8_t codeSetType, char *name, Attrib *attrib,
                         ServerAttrib *serverAttrib, int *count) {
    const char *base = path != nullptr ? path : "";
    if (TR_DIROPS)
        trNlsPrintf(trSrcFile, __LINE__, 21901, fsID, base);
    // The earlier walk must be ended before its pointer is overwritten, otherwise its tree would
    // be lost.
    endWalk();
    theTree = dtCreate(fsID, nullptr);
    if (theTree == nullptr)
        return HL_RC_NO_MEMORY;
    int rc = hlGetServSubDir(theTree, session, repository, fsID, base, objState, node, owner,
                             pitDate, codeSetType);
    // The start directory does not come back as a child of itself, so when the walk begins at the
    // root its object is fetched separately. For backup both an empty path and "/" count as the
    // root, for archive only the empty one.
    const bool root =
        base[0] == '\0' || (repository == HL_REPOSITORY_BACKUP && strcmp(base, "/") == 0);
    if (rc == 0 && root) {
        fileSpec_t *spec = fmNewFileSpec("", "", "/*");
        if (spec == nullptr) {
            rc = HL_RC_NO_MEMORY;
        } else {
            fmSetfsID(spec, fsID);
            fmSetFsCsType(spec, codeSetType);
            fmSetNameSpace(spec, 7);
            Attrib a{};
            ServerAttrib s{};
            int found = hlQryOneObj(session, HL_REPOSITORY_BACKUP, spec, objState, node, owner,
                                    ORDERING_ON, &a, &s, nullptr, nullptr, 2);
            // The root goes into the tree under an empty path. A root object that is not found is
            // no error, and the walk goes on without its record; any other code ends it.
            if (found == 0)
                rc = walkInsert(theTree, "", &a, &s, s.objId) != 0 ? HL_RC_NO_MEMORY : 0;
            else if (found != HL_RC_NOT_FOUND)
                rc = found;
            fmDeleteFileSpec(spec);
        }
    }
    if (rc == 0)
        rc = handOut(theTree, name, attrib, serverAttrib);
    // Any failure, including that of the first hand-out, frees the tree. The caller then has
    // nothing to clean up, and a later Next call reports the end.
    if (rc != 0) {
        endWalk();
        return rc;
    }
    if (count != nullptr)
        *count = dtCountSubDirs(theTree);
    return 0;
}

int hlGetNextServSubDir(char *name, Attrib *attrib, ServerAttrib *serverAttrib) {
    if (theTree == nullptr)
        return RC_FINISHED;
    int rc = handOut(nullptr, name, attrib, serverAttrib);
    // The normal end and a real error both free the tree, so the caller sees the actual code once
    // and 121 on each call after that.
    if (rc != 0)
        endWalk();
    return rc;
}

// ---- Client sub-directories -------------------------------------------------------------

int hlGetClntSubDir(policyObject_t *policy, dirTree_t tree, const char *fsName, char *pathBuf) {
    if (policy == nullptr || tree == nullptr || fsName == nullptr || pathBuf == nullptr)
        return RC_INVALID;
    // One buffer serves all levels of the recursion. This length marks the prefix belonging to the
    // current level; names are added behind it and cut off again, so the caller gets its path back
    // unchanged. The buffer needs at least 1025 bytes.
    const size_t length = strlen(pathBuf);
    // Each level has its own pool for its directory entries. It must live until the loop is done,
    // because the recursion happens while the list is still being followed, so one pool is open
    // per level.
    int pool = VUDP_CREATE(8);
    if (pool < 0)
        return HL_RC_NO_MEMORY;
    fileSpec_t *spec = fmNewFileSpec(fsName, pathBuf, "");
    if (spec == nullptr) {
        VUDP_DESTROY(pool);
        return HL_RC_NO_MEMORY;
    }
    S_DirEntNode *dirs = nullptr;
    int rc = fioGetDirEntries2(policy, pool, pool, spec, &dirs, nullptr, 1, SCAN_KIND_DIRECTORY,
                               nullptr, 1, 1, 0, 0, nullptr, 0, nullptr);
    fmDeleteFileSpec(spec);
    // The condition on rc skips the loop when reading the directory failed, and it ends the loop
    // once a child returned an error that was not forgiven.
    for (S_DirEntNode *d = dirs; rc == 0 && d != nullptr; d = d->next) {
        const size_t n = strlen(d->name);
        // The limit excludes the terminator: with a prefix of 1000 characters a name of 24 still
        // fits and one of 25 does not. The name is appended as it stands, with no delimiter added.
        if (length + n > CLIENT_PATH_MAX) {
            rc = HL_RC_PATH_TOO_LONG;
            break;
        }
        memcpy(pathBuf + length, d->name, n + 1);
        // The directory is inserted before it is descended into, so it stays in the tree even if
        // its contents cannot be read.
        rc = walkInsert(tree, pathBuf, &d->attrib, nullptr, 0);
        if (rc != 0)
            break;
        rc = hlGetClntSubDir(policy, tree, fsName, pathBuf);
        // Codes 105 and 106 from a child only leave out what is below it, and the walk goes on
        // with the next sibling. Any other code travels up through all levels. The recursion has
        // restored pathBuf to the child's path by now, which is what the trace shows.
        if (rc == 105 || rc == 106)
            rc = 0;
        else if (rc != 0 && TR_DIROPS)
            trNlsPrintf(trSrcFile, __LINE__, 21908, pathBuf, rc);
        pathBuf[length] = '\0';
    }
    // The break statements above leave the loop with a name still appended, so the prefix is
    // restored once more here.
    pathBuf[length] = '\0';
    VUDP_DESTROY(pool);
    return rc;
}

int hlGetFirstClntSubDir(policyObject_t *policy, const char *fsName, const char *path,
                         const char *, const char *, char *name, Attrib *attrib, int *count) {
    if (policy == nullptr || fsName == nullptr)
        return RC_INVALID;
    if (TR_DIROPS)
        trNlsPrintf(trSrcFile, __LINE__, 21900, fsName, path != nullptr ? path : "");
    endWalk();
    // A client tree is created with file space id 0 and the name, a server tree with the id and no
    // name.
    theTree = dtCreate(0, fsName);
    if (theTree == nullptr)
        return HL_RC_NO_MEMORY;
    // The walk starts with an empty prefix, the root of the file space, and every directory path
    // in the tree is built up from there.
    char pathBuf[DT_PATH_BUF_SIZE] = "";
    int rc = hlGetClntSubDir(policy, theTree, fsName, pathBuf);
    if (rc == 0) {
        fileSpec_t *spec = fmNewFileSpec(fsName, "", "/");
        if (spec == nullptr) {
            rc = HL_RC_NO_MEMORY;
        } else {
            fmSetNameSpace(spec, 7);
            Attrib a{};
            // Reading the root's attributes may fail without ending the walk; the root then simply
            // gets no entry of its own. Only a failed insert is passed on as an error.
            if (fioGetAttrib(spec, &a, 1) == 0)
                rc = walkInsert(theTree, "", &a, nullptr, 0) != 0 ? HL_RC_NO_MEMORY : 0;
            fmDeleteFileSpec(spec);
        }
    }
    if (rc == 0)
        rc = handOut(theTree, name, attrib, nullptr);
    if (rc != 0) {
        endWalk();
        return rc;
    }
    // The count is given only after the first directory was handed out successfully; on the error
    // path the caller's variable is left alone.
    if (count != nullptr)
        *count = dtCountSubDirs(theTree);
    return 0;
}

int hlGetNextClntSubDir(char *name, Attrib *attrib) {
    if (theTree == nullptr)
        return RC_FINISHED;
    int rc = handOut(nullptr, name, attrib, nullptr);
    // As in the server walk, the first non-zero code frees the tree, so further calls take the
    // early return above.
    if (rc != 0)
        endWalk();
    return rc;
}
