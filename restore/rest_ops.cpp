// Delete, expire, retention and group operations.
#include "restore/rest_ops.h"

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_list.h"
#include "restore/restore_callback.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/backup_resp_verbs.h"
#include "fileio/backup_group.h"
#include "foundation/dates.h"
#include "foundation/strings.h"
#include "restore/rest_build.h"
#include "restore/rest_setup.h"
#include <climits>
#include <cstdio>
#include "fileio/vol_spec.h"
#include "platform/file_subsystem.h"

// Deletes, expires or signals the objects held in a restore object's list, and fills that list
// with the contents of a backup group. The two delete operations send a verb for an entry first
// and hand the entry to checkTxn, which ends the transaction when the batch is full and reports
// the outcome. Expiry and group deletion ask the callback first and use one transaction per entry;
// retention events collect ids and send them as one verb. These operations share the busy mark,
// the session and the callback data of the restore object, and discard the list through finish.
// The group builder instead runs queries whose answers become new list entries.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The server's objects-per-transaction limit (session attribute 25).
constexpr uint8_t SESS_ATTR_TXN_GROUP_MAX = 25;
constexpr uint8_t VOTE_COMMIT = 1;

// Gives the batch capacity. Without a session, or when the server states 0, the result is 1,
// because the callers size their arrays by it and store into slot 0 before they compare the count
// with it.
uint32_t serverLimit(RestorePrivObject_t *restObj) {
    uint32_t limit = restObj->session != nullptr
                         ? restObj->session->sessGetUint16(SESS_ATTR_TXN_GROUP_MAX)
                         : 1;
    return limit == 0 ? 1 : limit;
}

// The callback data belongs to the restore object and is reused for every entry, so it must be
// filled for this entry directly before the call.
int notify(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t *entry, int code,
           int rc) {
    SetupCallback(restObj, spec, entry);
    return rcbCall(restObj->callback, code, restObj->cbData, restObj->userData, rc);
}

// Ends a transaction: 0 with the server's vote and reason, or the failure.
int endTxn(RestorePrivObject_t *restObj, uint8_t *vote, uint16_t *reason) {
    *vote = VOTE_COMMIT;
    *reason = 0;
    // The vote goes in as commit and is read again afterwards, so a return of 0 alone does not
    // mean the objects were committed. Callers have to test the return code and the vote together.
    return cuEndTxn(restObj->session, vote, reason);
}

// The common end of the operations: the list discarded.
void finish(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    restObj->busy = 0;
    rpAbort(restObj, spec);
    // With the size at 0, the next start reports an empty list until new entries have been added.
    restObj->listSize = 0;
    restObj->listCapacity = 0;
}

// The common start: 113 while busy; *empty 1 for an empty list.
int start(RestorePrivObject_t *restObj, bool *empty) {
    // The busy mark is only tested here. Callers set it themselves after the test for an empty
    // list, so their early returns need no finish; once it is set, every way out has to pass
    // through finish.
    if (restObj->busy)
        return RP_RC_BUSY;
    *empty = restObj->listSize == 0 || restObj->entries == nullptr;
    return 0;
}

using SendFn = int (*)(Sess_o *, RestEntry_t *);

// Shaped as a SendFn so that checkTxn can repeat the same verb for a single object when a batch
// was not committed.
int sendBackDel(Sess_o *s, RestEntry_t *e) {
    return cuObjectDel(s, REPOS_BACKUP, e->versId);
}
int sendArchDel(Sess_o *s, RestEntry_t *e) {
    return cuArchDel(s, e->versId);
}

// The entry given here has already been sent in the open transaction; this function only records
// it and, when due, ends the transaction. With a capacity of 3, the first two calls return 0 at
// once and the third ends the transaction for all three. The caller must have begun a transaction
// before the first call.
int checkTxn(RestorePrivObject_t *restObj, SendFn send, int code, uint32_t *count,
             uint32_t capacity, RestEntry_t *entry, RestEntry_t **batch, int final) {
    // A final call carries no entry, so nothing may be stored for it.
    if (!final)
        batch[(*count)++] = entry;
    if (*count < capacity && !final)
        return 0;
    // The count is reset before any outcome is handled, so the next entry starts again at slot 0
    // while n still covers the batch being ended.
    const uint32_t n = *count;
    *count = 0;
    uint8_t vote = 0;
    uint16_t reason = 0;
    int rc = endTxn(restObj, &vote, &reason);
    if (rc == 0 && vote == VOTE_COMMIT) {
        // The objects are already committed at this point. An answer other than continue stops the
        // remaining confirmations and the operation, but does not bring anything back.
        for (uint32_t i = 0; i < n && rc == 0; ++i) {
            if (batch[i]->skip)
                continue;
            int answer = notify(restObj, batch[i]->spec, batch[i], code, 0);
            if (answer != RC_CB_CONTINUE)
                rc = answer;
        }
    } else {
        // Object by object, so that each failing object is reported with its
        // own reason.
        rc = 0;
        // Each pass has its own begin and end. If the second of three objects is refused, the
        // first and third are still committed and reported with the normal code, while the second
        // is reported as RCB_FAILED with its own reason, as long as the callback answers continue.
        for (uint32_t i = 0; i < n && rc == 0; ++i) {
            if ((rc = cuBeginTxn(restObj->session)) != 0)
                break;
            int answer = RC_CB_CONTINUE;
            if (!batch[i]->skip) {
                SetupCallback(restObj, batch[i]->spec, batch[i]);
                int sendRc = send(restObj->session, batch[i]);
                // The transaction is ended even when the send failed, and before the callback
                // runs, so that the next pass can begin a new one. The send failure is then
                // reported in preference to the result of the end.
                int endRc = endTxn(restObj, &vote, &reason);
                if (sendRc != 0)
                    answer = rcbCall(restObj->callback, RCB_FAILED, restObj->cbData,
                                     restObj->userData, sendRc);
                else if (endRc == 0 && vote == VOTE_COMMIT)
                    answer = rcbCall(restObj->callback, code, restObj->cbData, restObj->userData,
                                     endRc);
                else
                    answer = rcbCall(restObj->callback, RCB_FAILED, restObj->cbData,
                                     restObj->userData, endRc != 0 ? endRc : reason);
            } else {
                // A transaction was begun for this pass before the skip mark was looked at, so it
                // has to be ended although nothing was sent in it.
                int endRc = endTxn(restObj, &vote, &reason);
                (void)endRc;
            }
            if (answer != RC_CB_CONTINUE)
                rc = answer;
        }
    }
    if (rc == RC_CB_CONTINUE)
        rc = 0;
    // The caller goes on sending right after a non-final call, so a new transaction must be open
    // by then. After a failure or a stop none is begun, and the caller makes no final call either.
    if (rc == 0 && !final)
        rc = cuBeginTxn(restObj->session);
    return rc;
}

int doDelete(RestorePrivObject_t *restObj, RestoreSpec_t *spec, bool backup) {
    bool empty = false;
    int rc = start(restObj, &empty);
    if (rc != 0)
        return rc;
    if (empty)
        return 0;
    restObj->busy = 1;
    // The code depends on the repository first: an archive deletion reports 35 whatever func
    // holds, a backup deletion reports 93 for func 15 and 91 for other values.
    const int code = backup ? (spec->func == 15 ? RCB_IMAGE_DELETED : RCB_BACKUP_DELETED)
                            : RCB_ARCHIVE_DELETED;
    const uint32_t capacity = serverLimit(restObj);
    // Holds only pointers to entries of the list, so freeing the array at the end leaves the
    // entries themselves alone.
    auto **batch = static_cast<RestEntry_t **>(VUD_CALLOC(capacity, sizeof(RestEntry_t *)));
    if (batch == nullptr) {
        finish(restObj, spec);
        return RP_RC_NO_MEMORY;
    }
    SendFn send = backup ? sendBackDel : sendArchDel;
    uint32_t count = 0;
    // Opens the first transaction here; the later ones are begun inside checkTxn after each full
    // batch.
    rc = cuBeginTxn(restObj->session);
    bool stop = rc != 0;
    for (uint32_t i = 0; i < restObj->listSize && !stop; ++i) {
        // An entry can head a chain of aliases, and each link is an object of its own with its own
        // versId, so one list slot may add several objects to the batch.
        for (RestEntry_t *e = restObj->entries[i]; e != nullptr && !stop; e = e->nextAlias) {
            if (e->skip)
                continue;
            if (send(restObj->session, e) != 0) {
                stop = true;
                break;
            }
            int r = backup ? CheckBackDelTxn(restObj, code, &count, capacity, e, batch, 0)
                           : CheckArDelTxn(restObj, &count, capacity, e, batch, 0);
            if (r != 0) {
                rc = r;
                stop = true;
            }
        }
        // The journal connection is never set on this platform.
    }
    // Ends the transaction that is still open and confirms what was gathered since the last full
    // batch. With a limit of 4 and 10 objects, transactions end after 4 and 8, and this call ends
    // the one with the last 2. With 8 objects it ends an empty one.
    if (rc == 0) {
        int r = backup ? CheckBackDelTxn(restObj, code, &count, capacity, nullptr, batch, 1)
                       : CheckArDelTxn(restObj, &count, capacity, nullptr, batch, 1);
        if (rc == 0)
            rc = r;
    }
    finish(restObj, spec);
    VUD_FREE(batch);
    return rc;
}

// One object per transaction: expiry (code 45, BackDel by name) or group
// member deletion (code 49, ObjectDel by id).
int doOneByOne(RestorePrivObject_t *restObj, RestoreSpec_t *spec, bool group) {
    bool empty = false;
    int rc = start(restObj, &empty);
    if (rc != 0)
        return rc;
    if (empty)
        return spec->srcSpec != nullptr && spec->srcSpec->bFileList ? 0 : 2;
    restObj->busy = 1;
    int lastReason = 0;
    int stopRc = 0;
    for (uint32_t i = 0; i < restObj->listSize; ++i) {
        RestEntry_t *e = restObj->entries[i];
        if (e == nullptr || e->skip)
            continue;
        // The file space name is put into the entry before the callback data is set up, and once
        // more into the callback data afterwards, so the callback sees the name from the
        // specification.
        if (group) {
            e->destFs = spec->fsName;
        }
        SetupCallback(restObj, spec, e);
        if (group && restObj->cbData != nullptr)
            restObj->cbData->destFs = spec->fsName;
        // Here the callback is asked before anything is sent, unlike in the delete operations. A
        // refusal therefore ends the run with this object untouched and no transaction open.
        int answer = rcbCall(restObj->callback, group ? RCB_GROUP_MEMBER_DELETED : RCB_BACKUP_EXPIRED,
                             restObj->cbData, restObj->userData, 0);
        if (answer != RC_CB_CONTINUE) {
            stopRc = answer;
            break;
        }
        int sendRc;
        if ((rc = cuBeginTxn(restObj->session)) != 0) {
            stopRc = rc;
            break;
        }
        if (group) {
            sendRc = cuObjectDel(restObj->session, REPOS_BACKUP, e->versId);
        } else {
            // Expiry addresses the object by name, so a file specification is built for this one
            // verb and deleted after it. The file space comes from the source specification if
            // there is one, otherwise from the entry.
            fileSpec_t *fs = fmNewFileSpec(spec->srcSpec ? spec->srcSpec->fs : e->fsName, e->hl,
                                           e->ll);
            if (fs == nullptr) {
                stopRc = RP_RC_NO_MEMORY;
                break;
            }
            fs->fsID = e->fsId;
            if (spec->srcSpec != nullptr) {
                fs->dirDelimiter = spec->srcSpec->dirDelimiter;
                fs->nameSpace = spec->srcSpec->nameSpace;
            }
            sendRc = cuBackDel(restObj->session, fs, e->objType == 2 ? 2 : 1, e->attrib.cgNum);
            fmDeleteFileSpec(fs);
        }
        uint8_t vote = 0;
        uint16_t reason = 0;
        int endRc = endTxn(restObj, &vote, &reason);
        // A refused object does not stop the loop; its code is remembered and the next entry is
        // tried, with a later refusal replacing an earlier one. Only a failing end of transaction
        // stops the run here.
        if (sendRc != 0)
            lastReason = sendRc;
        else if (endRc == 0 && vote != VOTE_COMMIT)
            lastReason = reason;
        if (endRc != 0) {
            stopRc = endRc;
            break;
        }
    }
    finish(restObj, spec);
    // A remembered refusal outranks the reason for stopping. If object 1 was refused and the
    // callback stops the run at object 3, the caller receives the code of object 1, not the
    // callback's answer.
    return lastReason != 0 ? lastReason : stopRc;
}

// Two results are kept apart: the return value is nonzero when the signal could not be carried
// out, while a refusal by the server returns 0 and reaches the callback as RCB_FAILED. The answer
// is written only when the callback was called.
int signalOne(RestorePrivObject_t *restObj, uint8_t kind, RestEntry_t *e, int *answer) {
    SetupCallback(restObj, e->spec, e);
    int rc = cuBeginTxn(restObj->session);
    if (rc != 0)
        return rc;
    LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
    auto *id = static_cast<uint64_t *>(VUD_MALLOC(sizeof(uint64_t)));
    if (ids == nullptr || id == nullptr) {
        if (ids)
            delete_LinkedList(ids);
        VUD_FREE(id);
        return RP_RC_NO_MEMORY;
    }
    *id = e->versId;
    // From here the list owns the id and releases it when it is deleted; before this point the id
    // has to be freed separately.
    llInsertAtBottom(ids, id);
    rc = cuSignalObj(restObj->session, kind, ids);
    delete_LinkedList(ids);
    if (rc != 0)
        return rc;
    uint8_t vote = 0;
    uint16_t reason = 0;
    int endRc = endTxn(restObj, &vote, &reason);
    if (endRc == 0 && vote == VOTE_COMMIT)
        *answer = rcbCall(restObj->callback, RCB_RETENTION_UPDATED, restObj->cbData,
                          restObj->userData, 0);
    else
        *answer = rcbCall(restObj->callback, RCB_FAILED, restObj->cbData, restObj->userData,
                          endRc != 0 ? endRc : reason);
    return 0;
}

} // namespace

int CheckBackDelTxn(RestorePrivObject_t *restObj, int code, uint32_t *count, uint32_t capacity,
                    RestEntry_t *entry, RestEntry_t **batch, int final) {
    return checkTxn(restObj, sendBackDel, code, count, capacity, entry, batch, final);
}

int CheckArDelTxn(RestorePrivObject_t *restObj, uint32_t *count, uint32_t capacity,
                  RestEntry_t *entry, RestEntry_t **batch, int final) {
    return checkTxn(restObj, sendArchDel, RCB_ARCHIVE_DELETED, count, capacity, entry, batch,
                    final);
}

int rpDoBackDel(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    return doDelete(restObj, spec, true);
}

int rpDoArDel(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    return doDelete(restObj, spec, false);
}

int rpDoBackExpire(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    return doOneByOne(restObj, spec, false);
}

int rpDoDeleteGroup(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    return doOneByOne(restObj, spec, true);
}

int SubmitOneByOne(RestorePrivObject_t *restObj, RestEntry_t **entries, uint32_t count) {
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        RestEntry_t *e = entries[i];
        // The event kind is taken from the specification of each entry, narrowed to a byte, and is
        // 0 for an entry without one.
        uint8_t kind = e->spec != nullptr ? (uint8_t)e->spec->retentionEventType : 0;
        int answer = RC_CB_CONTINUE;
        // A refused object does not end the loop by itself, because signalOne returns 0 for it.
        // What ends it is a failing call or a callback answer other than continue.
        rc = signalOne(restObj, kind, e, &answer);
        if (rc == 0 && answer != RC_CB_CONTINUE)
            rc = answer;
    }
    return rc == RC_CB_CONTINUE ? 0 : rc;
}

int rpDoRetentionEvent(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    bool empty = false;
    int rc = start(restObj, &empty);
    if (rc != 0)
        return rc;
    if (empty)
        return 0;
    restObj->busy = 1;
    // The smaller of two limits applies: a server limit of 10000 is cut to 8187, one of 256 stays
    // 256.
    uint32_t capacity = serverLimit(restObj);
    if (capacity > RP_RETENTION_BATCH_MAX)
        capacity = RP_RETENTION_BATCH_MAX;
    LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
    auto **batch = static_cast<RestEntry_t **>(VUD_CALLOC(capacity, sizeof(RestEntry_t *)));
    if (ids == nullptr || batch == nullptr) {
        if (ids)
            delete_LinkedList(ids);
        VUD_FREE(batch);
        finish(restObj, spec);
        return RP_RC_NO_MEMORY;
    }
    const uint8_t kind = (uint8_t)spec->retentionEventType;
    bool stop = false;
    for (uint32_t i = 0; i < restObj->listSize && !stop; ++i) {
        for (RestEntry_t *e = restObj->entries[i]; e != nullptr && !stop; e = e->nextAlias) {
            if (e->skip)
                continue;
            auto *id = static_cast<uint64_t *>(VUD_MALLOC(sizeof(uint64_t)));
            if (id == nullptr) {
                rc = RP_RC_NO_MEMORY;
                stop = true;
                break;
            }
            // The number of ids is used as the index before the id is inserted, which keeps
            // batch[k] matched to the k-th id. Changing the order of these steps would confirm the
            // wrong objects.
            batch[llGetNumItems(ids)] = e;
            *id = e->versId;
            llInsertAtBottom(ids, id);
            // True only for the last alias of the last slot, so that a partly filled batch is sent
            // there. A skipped entry never gets this far, and the batch may then remain unsent
            // when the loop ends.
            bool lastOne = i + 1 == restObj->listSize && e->nextAlias == nullptr;
            if (llGetNumItems(ids) < capacity && !lastOne)
                continue;
            if ((rc = cuBeginTxn(restObj->session)) != 0) {
                stop = true;
                // Nothing was signalled, so the ids are dropped and the code of the failed begin
                // is what the caller receives.
                ids = llDeleteAllItems(ids);
                break;
            }
            int sigRc = cuSignalObj(restObj->session, kind, ids);
            if (sigRc != 0) {
                // The server is left with an open transaction; the objects go
                // one by one below.
                uint8_t vote = 2;
                uint16_t reason = 0;
                cuEndTxn(restObj->session, &vote, &reason);
                // The ids stay in the list and rc stays 0, which is what lets the step after the
                // loop pick this batch up.
                stop = true;
                break;
            }
            uint8_t vote = 0;
            uint16_t reason = 0;
            int endRc = endTxn(restObj, &vote, &reason);
            // Taken while the list is still filled, since both branches need the number of objects
            // in the batch.
            const uint32_t n = llGetNumItems(ids);
            if (endRc == 0 && vote == VOTE_COMMIT) {
                for (uint32_t k = 0; k < n && rc == 0; ++k) {
                    int answer = notify(restObj, batch[k]->spec, batch[k], RCB_RETENTION_UPDATED, 0);
                    if (answer != RC_CB_CONTINUE)
                        rc = answer;
                }
            } else {
                // A transaction that was not committed is repeated object by object, which gives
                // each object its own result in the callback.
                rc = SubmitOneByOne(restObj, batch, n);
            }
            ids = llDeleteAllItems(ids);
            if (rc != 0)
                stop = true;
        }
    }
    // Two cases arrive here with ids left: a batch whose signal verb failed, and a partial batch
    // after which only skipped entries followed. With a capacity of 100 and three entries of which
    // the last is skipped, the first two are signalled here.
    if (rc == 0 && ids != nullptr && llGetNumItems(ids) > 0)
        rc = SubmitOneByOne(restObj, batch, llGetNumItems(ids));
    if (rc != 0)
        TRACE(TR_GENERAL, "rpDoRetentionEvent fail rc is: %d.\n", rc);
    finish(restObj, spec);
    if (ids != nullptr)
        delete_LinkedList(ids);
    VUD_FREE(batch);
    return rc;
}

namespace {

constexpr uint8_t GROUP_LEADER_TYPE = 251;
constexpr uint8_t GROUP_MEMBER_KIND = 254;
constexpr uint8_t GROUP_KIND_BACKUP = 2;
constexpr uint8_t ANY_TYPE = 255;
constexpr uint8_t ANY_STATE = 255;
// The normal end of a query's answers. findGroupLeader then judges what it kept, and
// addGroupObjects turns the code into 0.
constexpr int END_OF_DATA = 121;

// The leader's object id from the query of the source names; 0 or a code.
int findGroupLeader(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint64_t *leaderId) {
    int rc = cuBeginTxn(restObj->session);
    if (rc == 0) {
        nfDate low;
        dateSetMinusInfinite(&low);
        // Joins the two 32-bit halves; the widening comes before the shift so that the upper half
        // survives. Halves of 1 and 2 give 4294967298.
        const uint64_t version = (uint64_t(spec->groupIdHi) << 32) | spec->groupIdLo;
        rc = cuBackQryEnh(restObj->session, spec->nodeName, spec->srcSpec, GROUP_LEADER_TYPE, 0,
                          0, spec->owner, restObj->activeState, 1,
                          spec->pitDateSet ? &spec->pitDate : &low, version, 0, false);
    }
    if (rc != 0) {
        printf("rpBuildGroupList: cuBackQryEnh failed with %d\n", rc);
        return rc;
    }
    bool found = false, leader = false;
    ServerAttrib kept{};
    std::string name;
    // Reads answers until a nonzero code arrives, even after a match, so that the query is used up
    // before the next verb goes out on the same session.
    for (;;) {
        uint32_t fsId = 0;
        char hl[1025] = "", ll[257] = "";
        Attrib attrib{}, base{};
        ServerAttrib srv{};
        uint8_t isLeader = 0;
        backQryExtra extra{};
        extra.groupLeader = &isLeader;
        extra.wantGroupInfo = true;
        rc = cuGetBackQryResp(restObj->session, &fsId, hl, sizeof hl, ll, sizeof ll, &attrib,
                              &base, &srv, spec->srcSpec->fsCsType, extra);
        if (rc != 0)
            break;
        // Both ends of the date window are inclusive, as only strictly earlier or strictly later
        // insert dates are dropped.
        if (spec->fromDateSet && dateCmp(&srv.insDate, &spec->fromDate) < 0)
            continue;
        if (spec->toDateSet && dateCmp(&srv.insDate, &spec->toDate) > 0)
            continue;
        // With activeState 1 the newest version wins, and among equal dates the later answer. With
        // another state the last answer within the window wins: for dates in January, March and
        // February, March is kept in the first case and February in the second.
        if (restObj->activeState == 1 && found && dateCmp(&srv.insDate, &kept.insDate) < 0)
            continue;
        found = true;
        kept = srv;
        leader = isLeader != 0;
        name = std::string(hl) + ll;
    }
    if (rc != END_OF_DATA)
        return rc;
    // The leader mark belongs to the kept version alone, so a leader replaced by a later match
    // without the mark still gives 2.
    if (!found || !leader) {
        TRACE(TR_RESTORE, "%s is NOT a group leader\n", name.c_str());
        return 2;
    }
    TRACE(TR_RESTORE, "Group Leader is '%s' %c Id:%lu-%lu\n", name.c_str(),
          kept.objState == 1 ? 'A' : 'I', (unsigned long)(kept.objId >> 32),
          (unsigned long)(kept.objId & 0xffffffffu));
    *leaderId = kept.objId;
    return 0;
}

// Sends the group query and adds the answers under the file space fs.
int addGroupObjects(RestorePrivObject_t *restObj, RestoreSpec_t *spec, fileSpec_t *src,
                    uint64_t groupId, uint8_t objType, const fileSpec_t *pathSpec,
                    const char *fs) {
    int rc = cuBeginTxn(restObj->session);
    if (rc != 0)
        return rc;
    rc = cuBackQryGroups(restObj->session, spec->nodeName, spec->owner, src->fsID,
                         GROUP_KIND_BACKUP, groupId, objType, pathSpec, ANY_STATE, 0);
    if (rc != 0) {
        printf("rpBuildGroupList: QryGroups for FsID %d failed with %d\n", int(src->fsID), rc);
        return rc;
    }
    // Changes the caller's specification, and only after the query was sent with its fsID. A null
    // or empty name leaves the file space as it was.
    if (fs != nullptr && fs[0] != '\0' && fmSetFileSpace(src, fs) != 0)
        return RP_RC_NO_MEMORY;
    // Reads the answers to the query just sent and adds them to the list, so no other verb may
    // come between the two.
    rc = GetFiles2RestoreRetrieve(restObj, spec, src, spec->destSpec, nullptr, spec->func,
                                  nullptr, nullptr, nullptr);
    return rc == END_OF_DATA ? 0 : rc;
}

// The file space of a local path (psParseLocalFS) and the rest of the path;
// false without memory.  A path on no known file system gives an empty
// file space.
bool parseLocalFileSpace(const char *path, std::string &fs, std::string &rest) {
    std::string fsBuf(PATH_MAX + 1, '\0'), restBuf(PATH_MAX + 1, '\0');
    volSpec_t *vol = fmNewVolSpec("");
    if (vol == nullptr)
        return false;
    if (psParseLocalFS(path, &fsBuf[0], &restBuf[0], vol, 0, nullptr, 0) != nullptr) {
        // The buffers have their full fixed length, so the text is copied up to the first zero
        // byte rather than assigning the buffers whole.
        fs = fsBuf.c_str();
        rest = restBuf.c_str();
    } else {
        fs.clear();
        rest.clear();
    }
    fmDeleteVolSpec(vol);
    return true;
}

} // namespace

int rpBuildGroupList(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr || spec->srcSpec == nullptr)
        return RP_RC_BAD_ARG;
    uint64_t leaderId = 0;
    int rc = 0;
    // When the object id is supplied with the specification it is used directly, without the
    // leader query and its check.
    if (spec->keepDirTimes == 1 && spec->special != nullptr &&
        spec->special->queryObjId != nullptr)
        leaderId = *spec->special->queryObjId;
    else if ((rc = findGroupLeader(restObj, spec, &leaderId)) != 0)
        return rc;

    LinkedList_t *members = new_LinkedList(gtDeleteGroupItemDestructor, 0);
    if (members == nullptr)
        return RP_RC_NO_MEMORY;
    rc = baQueryGroupLeaders(restObj->session, spec->nodeName, spec->owner, spec->srcSpec->fsID,
                             leaderId, spec->srcSpec->fsCsType, 0, GROUP_MEMBER_KIND, members, 0,
                             0);
    // From here failures are carried in rc instead of being returned, so that the releases at the
    // end are always reached. A copy is used because addGroupObjects changes the file space of the
    // specification it gets.
    fileSpec_t *copy = rc == 0 ? fmFileSpecDup(spec->srcSpec) : nullptr;
    if (rc == 0 && copy == nullptr)
        rc = RP_RC_NO_MEMORY;
    // A local path names the file space whose member groups are restored
    // and the part of them that is.
    const char *localPath = spec->groupLocalPath;
    const bool hasLocalPath = localPath != nullptr && localPath[0] != '\0';
    std::string localFs;
    fileSpec_t *pathSpec = nullptr;
    if (rc == 0 && hasLocalPath) {
        std::string rest;
        if (!parseLocalFileSpace(localPath, localFs, rest))
            rc = RP_RC_NO_MEMORY;
        else if ((pathSpec = fmNewFileSpec(localFs.c_str(), rest.c_str(), "")) == nullptr)
            rc = RP_RC_NO_MEMORY;
    }
    std::string remembered;
    // Members marked as leaders are groups of their own, and their objects are queried by their
    // objId. The other members only supply a file space name, the last one found being kept for
    // the step after the loop.
    for (llNode_t *n = rc == 0 ? members->GetNextItem(members, nullptr) : nullptr;
         n != nullptr && rc == 0; n = members->GetNextItem(members, n)) {
        auto *m = static_cast<groupMember_t *>(members->GetData(members, n));
        if (m->bIsLeader) {
            // Compares only as many characters as the local file space has. With a local path on
            // /home, a group named /var is passed over; if no file space could be determined, no
            // group is filtered out.
            if (hasLocalPath && !localFs.empty() &&
                StrniCmp(m->memberName ? m->memberName : "", localFs.c_str(),
                         static_cast<unsigned>(localFs.size())) != 0) {
                TRACE(TR_RESTORE, "rpBuildGroupList: group '%s' is not on '%s'\n",
                      m->memberName ? m->memberName : "", localFs.c_str());
                continue;
            }
            rc = addGroupObjects(restObj, spec, copy, m->objId, ANY_TYPE, pathSpec,
                                 m->memberName);
        } else if (m->memberPath != nullptr && m->memberPath[0] != '\0') {
            std::string fs, rest;
            if (!parseLocalFileSpace(m->memberPath, fs, rest)) {
                rc = RP_RC_NO_MEMORY;
                break;
            }
            if (!fs.empty())
                remembered = fs;
        }
    }
    fmDeleteFileSpec(pathSpec);
    // Only with this test setting are the objects held directly under the leader added too, using
    // type 22 and the remembered file space.
    if (rc == 0 && TEST_RESTOREFILELIST.set && TEST_RESTOREFILELIST.number == 1) {
        TRACE(TR_RESTORE, "Restoring files from %s (%llu)\n", remembered.c_str(),
              (unsigned long long)leaderId);
        rc = addGroupObjects(restObj, spec, copy, leaderId, 22, nullptr, remembered.c_str());
    }
    fmDeleteFileSpec(copy);
    delete_LinkedList(members);
    return rc;
}
