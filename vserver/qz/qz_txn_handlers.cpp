// The snapshot-manager session's transaction and backup verbs: the begin
// and end of a transaction with its policy pass, the insert of a backed-up
// version, update, expire, delete, rebind, rename, groups and the choice of
// a new version's management class.
//
// Every version a transaction inserts is remembered with it: an end that
// does not commit (a handler's failure, the client's abort vote, a session
// that ends inside its transaction) deletes them again, so that a retry of
// the transaction does not store its versions twice.  The policy pass at a
// commit runs over the transaction's own versions, added to the enforcer's
// list under the objects-database lock.
#include <cstring>

#include "foundation/linked_list.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "verbs/verb_fields.h"
#include "vserver/core/vs_session.h"
#include "vserver/qz/policy_enforcer.h"
#include "vserver/qz/qz_session_internal.h"
#include "vserver/qz/qz_session_manager.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/txn_verbs.h"
#include "vserver/qzdb/qzdb_store.h"

// Each handler decodes its verb through cu, releases the session buffer and, if it touches
// objects, does its work between ObjDbLockAndOpen and ObjDbUnlock on the session node's database.
// Inserts and renames are tied to the end of the transaction by txnInserts and txnNode: DoEndTxn
// runs the policy pass over that list or has undoInserts take the inserts back. DoGroupHandler
// leaves group state that shapes the inserts after it, so it has to come before them. Most object
// handlers leave a failure in txnResult and return it, while DoObjRtrv and DoGroupHandler can send
// the end of the transaction themselves and then clear inTxn.
static const char trSrcFile[] = __FILE_NAME__;

using qzsm::lengthOk;
using qzsm::release;

namespace {

// One version the open transaction touched.
struct txnItem {
    // The id has a meaning only in the database of txnNode. The two flags below are independent: a
    // plain insert carries police 1 and inserted 1, an inserted group member 0 and 1, a renamed
    // version 1 and 0.
    uint64_t id;
    uint8_t police;   // goes through the policy pass at the commit
    uint8_t inserted; // deleted again when the transaction does not commit
};

// On success the list holds the item; on false nothing is kept and the caller has to fail or
// trace, because the commit and the undo will not know about this id.
bool remember(LinkedList_t *list, uint64_t id, bool police, bool inserted) {
    auto *item = static_cast<txnItem *>(VUD_MALLOC(sizeof(txnItem)));
    if (item == nullptr)
        return false;
    item->id = id;
    item->police = police ? 1 : 0;
    item->inserted = inserted ? 1 : 0;
    // If the list has no room for a node, nothing else refers to the item, so it is freed here.
    if (llInsertAtBottom(list, item) == nullptr) {
        VUD_FREE(item);
        return false;
    }
    return true;
}

// Limits of the version record's fields.
constexpr int FS_MAX = 1024, HL_MAX = 1023, LL_MAX = 699, OWNER_MAX = 63, POLICY_MAX = 29;
// The limit lies far below 65535, so the casts of infoLength to uint16_t after the check lose
// nothing. The name buffers in the handlers are sized limit + 2, for example 1025 bytes for a
// high-level name of at most 1023, which leaves room for the terminator.
constexpr uint32_t INFO_MAX = 1536;

} // namespace

int ZolQZVirtualServerSessionManager::DoBeginTxn(ZolVirtualServerSession *s) {
    return cu->vscuGetBeginTxnRequest(s);
}

// The two values the verb carries are received because the call wants somewhere to put them; just
// the result code goes on to the caller.
int ZolQZVirtualServerSessionManager::DoBeginTxnEnhanced(ZolVirtualServerSession *s) {
    uint64_t bytes = 0;
    int filesOnly = 0;
    return cu->vscuGetBeginTxnEnhanced(s, &bytes, &filesOnly);
}

// Takes the objects-database lock itself, so the handlers here call it after their own unlock. The
// list is emptied at the end, which makes a second call for the same transaction return at once.
// If the database cannot be opened the list is left as it is.
void ZolQZVirtualServerSessionManager::undoInserts() {
    if (txnInserts == nullptr || llIsEmpty(txnInserts) || txnNode[0] == '\0')
        return;
    if (store->ObjDbLockAndOpen(txnNode) != 0) {
        TRACE(TR_SESSION, "undoInserts(): cannot open the objects database of node %s\n", txnNode);
        return;
    }
    // Latest first, so that each delete makes the version before it active
    // again.
    for (uint32_t i = llGetNumItems(txnInserts); i > 0; i--) {
        auto *item = static_cast<txnItem *>(llGetData(txnInserts, llGetItemAt(txnInserts, i - 1)));
        // Renamed versions are on the list for the policy pass alone. They existed before the
        // transaction, so deleting them here would lose a backup.
        if (item == nullptr || !item->inserted)
            continue;
        int rc = objDb->DeleteObjectVersion(item->id, 1);
        TRACE(TR_SESSION, "undoInserts(): version %llu of an uncommitted transaction deleted, rc=%d\n",
              (unsigned long long)item->id, rc);
    }
    store->ObjDbUnlock();
    llDeleteAllItems(txnInserts);
}

// Three inputs decide the outcome: vote, the server's own result so far, where 0 means commit; the
// client's vote, read from the verb when readVote is set; and the client's reason. The result is
// either an undo or a policy pass, followed by the response in the plain or the enhanced form. The
// list is not emptied here after a commit.
int ZolQZVirtualServerSessionManager::DoEndTxn(ZolVirtualServerSession *s, int vote, bool enhanced,
                                               bool readVote) {
    const char *name = enhanced ? "DoEndTxnEnhanced" : "DoEndTxn";
    bool clientAbort = false;
    uint16_t clientReason = 0;
    if (readVote) {
        uint8_t *verb = s->getSessionBufferObject()->data;
        uint8_t clientVote = 1;
        if (enhanced) {
            int rc = cu->vscuGetEndTxnEnhanced(s, verb, &clientVote, &clientReason,
                                               nullptr, nullptr, nullptr, nullptr);
            // An enhanced verb that cannot be decoded counts as an abort vote, so a damaged
            // message does not commit the transaction.
            if (rc != 0)
                clientVote = 2;
        } else if (verb != nullptr && cuGetVerbLength(verb) >= 6) {
            clientVote = verb[4];
            clientReason = verb[5];
        }
        release(s);
        clientAbort = clientVote != 1;
    } else {
        release(s);
    }
    // A server failure outranks the client's vote. With vote 0 and a client abort, the client's
    // reason becomes the code, and a reason of 0 is turned into 1 so that the abort cannot pass
    // for a commit: reason 11 gives 11, reason 0 gives 1.
    int code = vote;
    if (code == 0 && clientAbort)
        code = clientReason != 0 ? clientReason : 1;
    if (code != 0) {
        // Not committed: what the transaction inserted goes again.
        undoInserts();
    } else if (txnInserts != nullptr && !llIsEmpty(txnInserts) && txnNode[0] != '\0') {
        // From here on failures are traced but leave code at 0. The versions are already stored,
        // so a policy pass that cannot run does not turn the commit into an abort.
        int rc = store->ObjDbLockAndOpen(txnNode);
        if (rc != 0) {
            TRACE(TR_SESSION, "%s - failed to open database to call EnforcePolicy, rc=%d\n", name, rc);
        } else {
            // The enforcer is the store's: ids another session left on its
            // list belong to another node's database.
            enforcer->clearPolicyList();
            bool any = false;
            for (llNode_t *n = llGetNextItem(txnInserts, nullptr); n != nullptr;
                 n = llGetNextItem(txnInserts, n)) {
                auto *item = static_cast<txnItem *>(llGetData(txnInserts, n));
                if (item != nullptr && item->police) {
                    int arc = enforcer->AddObjectToPolicyList(item->id);
                    if (arc != 0)
                        TRACE(TR_SESSION, "%s - failed to AddObjectToPolicyList, rc=%d\n", name, arc);
                    // Set even when adding the id failed, which is why the enforcer's own count is
                    // also tested before the pass is started.
                    any = true;
                }
            }
            if (any && enforcer->getNumberOfObjectsInTxn() != 0) {
                rc = enforcer->EnforcePolicy();
                if (rc != 0)
                    TRACE(TR_SESSION, "%s - failed to EnforcePolicy, rc=%d\n", name, rc);
            }
            store->ObjDbUnlock();
        }
    }
    if (!enhanced)
        return cu->vscuSendEndTxnResp(s, code);
    // The enhanced response returns the new leader's id when this transaction opened a group with
    // action 1 and its leader was stored. With a leader stored as 42 it carries 1 and 42, in every
    // other case 0 and 0.
    bool deferred = groupAction == 1 && groupLeaderInserted;
    return cu->vscuSendEndTxnEnhancedResp(s, code, deferred ? 1 : 0, deferred ? groupLeaderId : 0);
}

// Ends the transaction from inside a handler, without reading a vote. It leaves inTxn set, so the
// caller clears it afterwards. Codes 0 and 2 are not written to the diagnostic log.
int ZolQZVirtualServerSessionManager::SendEndTxn(ZolVirtualServerSession *s, int code) {
    if (code != 0 && code != 2)
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "Virtual Server failed to process verb %x , result code is %d\n", lastVerb,
                     code);
    // Outside a signed-on transaction there is nothing to end: 113 goes back, and no response is
    // sent and no insert undone.
    if (!signedOn || !inTxn)
        return 113;
    release(s);
    // The transaction ends here: what it inserted stays only on a commit.
    if (code != 0)
        undoInserts();
    // The reason is reduced to one byte for the verb: 14 is sent as 14, while 600 is above 502 and
    // is sent as 1.
    return cu->vscuSendEndTxnResp(s, endTxnReason(code));
}

// A retrieve is not served in this mode. A verb that decodes is answered with the end of the
// transaction, reason 14, which also takes back its inserts; one that does not decode returns its
// error with the transaction still open.
int ZolQZVirtualServerSessionManager::DoObjRtrv(ZolVirtualServerSession *s) {
    uint8_t repository = 0, mountWait = 0;
    int rc = cu->vscuGetObjRtrv(s, s->getSessionBufferObject()->data, &repository, &mountWait);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoObjRtrv failure getting message data vscuGetObjRtrv rc=%d\n", rc);
        return rc;
    }
    SendEndTxn(s, 14);
    inTxn = 0;
    return 14;
}

// Turns the class named by the client into the one stored with the version. Any name but the
// exact, case-sensitive "DEFAULT" is copied as it stands, without a look at the policy set.
// "DEFAULT" is resolved by a query over the domain's management classes for the one marked as
// default. A missing or empty class gives 109, and a domain without a default gives -1.
int ZolQZVirtualServerSessionManager::GetMCToUse(const char *domain, const char *mc, char *out,
                                                 unsigned size) {
    static const char fn[] = "GetMCToUse";
    TRACE(TR_SESSION, "%s(): domain %s, class %s\n", fn, domain ? domain : "null", mc ? mc : "null");
    if (mc == nullptr || *mc == '\0' || out == nullptr || size == 0) {
        TRACE(TR_SESSION, "%s(): Invalid Paramenters Entered. Exiting", fn);
        return 109;
    }
    if (strcmp(mc, "DEFAULT") != 0) {
        snprintf(out, size, "%s", mc);
        return 0;
    }
    int rc = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Cannot open proxy node data base rc=%d\n", fn, rc);
        return rc;
    }
    qzPolicyCriteria crit{};
    snprintf(crit.domain, sizeof crit.domain, "%s", domain ? domain : "");
    qzQueryHandle *h = npDb->qzDbNodeProxyDbQueryBegin(qzQueryMgmtClass, &crit);
    if (h == nullptr) {
        TRACE(TR_SESSION, "%s(): Error in qzDbNodeProxyDbQueryBegin, qhp is NULL\n", fn);
        npDb->qzDbNodeProxyDbClose(0, 0);
        return -1;
    }
    bool found = false;
    void *r = nullptr;
    int end;
    // The query is read to its end even after a match, and each row is freed before the next is
    // fetched. Were several rows marked as default, the last one would stay in out.
    while ((end = npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r)) == 0) {
        auto *p = static_cast<qzDbPolicyQueryResults *>(r);
        if (qzsm::policyDefault(p) == 1) {
            snprintf(out, size, "%s", p->mgmtClass);
            found = true;
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryMgmtClass, r);
    }
    qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    npDb->qzDbNodeProxyDbClose(0, 0);
    // A query that broke off is a failure even if a default was already found, so out counts only
    // when 0 is returned.
    if (end != QZ_RC_END_OF_QUERY)
        return end;
    return found ? 0 : -1;
}

// Stores one backed-up version. Its checks run before anything is written, and each failure after
// decoding sets txnResult. On success the version is on txnInserts, and txnNode names the database
// that holds it.
int ZolQZVirtualServerSessionManager::DoBackInsNormEnhanced(ZolVirtualServerSession *s) {
    vsBackInsNormEnh_t in{};
    int rc = cu->vscuGetBackInsNormEnhanced(s, s->getSessionBufferObject()->data, &in);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoBackInsNormEnhanced failure getting message data rc=%d\n", rc);
        delete in.objInfo;
        return rc;
    }
    // From here the holder owns the object information and frees it on every return below, so no
    // later path may delete it. The decode failure above comes before the holder exists and frees
    // it by hand.
    struct InfoHolder {
        JyxccBuffer *b;
        ~InfoHolder() { delete b; }
    } holder{in.objInfo};
    uint32_t infoLength = in.objInfo != nullptr ? in.objInfo->length : 0;
    // Names and information the version record cannot hold are refused,
    // never cut.
    if (!lengthOk(in.fsName, FS_MAX) || !lengthOk(in.hl, HL_MAX) || !lengthOk(in.ll, LL_MAX) ||
        !lengthOk(in.owner, OWNER_MAX) || !lengthOk(in.domainName, POLICY_MAX) ||
        !lengthOk(in.mgmtClassName, POLICY_MAX) || !lengthOk(in.copyGroupName, POLICY_MAX) ||
        infoLength > INFO_MAX) {
        TRACE(TR_SESSION, "DoBackInsNormEnhanced - a name or the object information is longer "
                          "than its field; refused\n");
        txnResult = 109;
        return 109;
    }

    uint64_t gid = in.groupObjId;
    uint8_t gtype = in.groupType, leader = 0;
    // Group state set by an earlier group verb overrides what the insert verb says. Under action 1
    // the first insert becomes the leader and later ones join it: if the leader is stored as 500,
    // the next insert gets gid 500 and leader 0. Under action 4 the group id comes from the group
    // verb and the type from the insert. Without group state the verb's own values stand.
    switch (groupAction) {
    case 0: break;
    case 1:
        gtype = groupType;
        if (!groupLeaderInserted) {
            gid = groupId;
            leader = 1;
        } else {
            gid = groupLeaderId;
        }
        break;
    case 4: gid = groupId; break;
    default:
        TRACE(TR_SESSION, "DoBackInsNormEnhanced - insert after unexpected group action %d\n",
              groupAction);
        break;
    }

    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    // Ids on txnInserts are looked up in the one database txnNode names. If the session switched
    // to another node in mid-transaction, undo and policy pass would apply them to the wrong
    // database, so the insert is refused with 113.
    if (txnNode[0] != '\0' && strcmp(txnNode, node) != 0) {
        // One transaction works on one node's database.
        txnResult = 113;
        return 113;
    }
    rc = store->ObjDbLockAndOpen(node);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoBackInsNormEnhanced failed to open object database for node %s, rc=%d\n",
              node, rc);
        txnResult = rc;
        return rc;
    }
    char fs[FS_MAX + 2], hl[HL_MAX + 2], ll[LL_MAX + 2], owner[OWNER_MAX + 2],
        domain[POLICY_MAX + 2], mc[POLICY_MAX + 2], cg[POLICY_MAX + 2], useMc[POLICY_MAX + 2] = {};
    in.fsName.copyTo(fs, sizeof fs);
    in.hl.copyTo(hl, sizeof hl);
    in.ll.copyTo(ll, sizeof ll);
    in.owner.copyTo(owner, sizeof owner);
    in.domainName.copyTo(domain, sizeof domain);
    in.mgmtClassName.copyTo(mc, sizeof mc);
    in.copyGroupName.copyTo(cg, sizeof cg);
    // This opens and closes the node proxy database while the objects-database lock is held, so
    // each failure from here on has to unlock before it returns.
    rc = GetMCToUse(domain, mc, useMc, sizeof useMc);
    if (rc != 0) {
        TRACE(TR_SESSION,
              "DoBackInsNormEnhanced failed to GetMCToUse for node %s,domain %s,mc %s,name to use "
              "%s rc=%d\n",
              node, domain, mc, useMc, rc);
        txnResult = rc;
        store->ObjDbUnlock();
        return rc;
    }
    // Gives the insert a valid pointer when there is no object information; in.objInfo may be null
    // then and must not be followed.
    static const unsigned char none[1] = {0};
    uint64_t id = objDb->qzDbObjDbInsertObject(
        fs, hl, ll, in.objType, gtype, leader, gid, (uint16_t)infoLength, owner, domain, useMc, cg,
        infoLength != 0 ? in.objInfo->data : none);
    // An id of 0 means the insert failed. When the database reports no reason, 115 stands in, so
    // that the failure is not returned as 0.
    if (id == 0) {
        // Nothing was stored: the transaction must not commit as if it was.
        rc = objDb->lastResult() != 0 ? objDb->lastResult() : 115;
        TRACE(TR_SESSION, "DoBackInsNormEnhanced - insert failed for node %s, rc=%d\n", node, rc);
        txnResult = rc;
        store->ObjDbUnlock();
        return rc;
    }
    // Set once a version is really stored, and before it is remembered: undoInserts does nothing
    // while txnNode is empty.
    snprintf(txnNode, sizeof txnNode, "%s", node);
    // The leader's id is known only after its insert. Recording it here is what lets the following
    // inserts of the group, and the enhanced end response, refer to it.
    if (groupAction == 1 && !groupLeaderInserted) {
        groupLeaderInserted = 1;
        groupLeaderId = id;
    }
    // The values tested are those after the group switch, so a leader or member with a group type
    // or group id stays out of the policy pass. So does any file space with "MAILBOXINFO" anywhere
    // in its name.
    bool police = gtype == 0 && gid == 0 && strstr(fs, "MAILBOXINFO") == nullptr;
    if (!remember(txnInserts, id, police, true)) {
        txnResult = 102;
        store->ObjDbUnlock();
        return 102;
    }
    store->ObjDbUnlock();
    return 0;
}

// Changes an existing version's attributes by name. The update is not put on txnInserts, so it
// takes no part in the policy pass or in undoInserts. The object information is freed by hand on
// each path, and only after the database call that reads it.
int ZolQZVirtualServerSessionManager::DoBackUpd(ZolVirtualServerSession *s) {
    uint32_t fsID = 0, cg = 0;
    uint8_t objType = 0;
    uint16_t action = 0;
    DString hl, ll, owner;
    JyxccBuffer *info = nullptr;
    int rc = cu->vscuGetBackUpd(s, s->getSessionBufferObject()->data, &fsID, &objType, &hl, &ll,
                                &cg, &action, &owner, &info);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoBackUpd failure getting message data vscuGetBackUpd rc=%d\n", rc);
        delete info;
        return rc;
    }
    uint32_t infoLength = info != nullptr ? info->length : 0;
    if (!lengthOk(hl, HL_MAX) || !lengthOk(ll, LL_MAX) || !lengthOk(owner, OWNER_MAX) ||
        infoLength > INFO_MAX) {
        delete info;
        txnResult = 109;
        return 109;
    }
    char node[64] = {}, h[HL_MAX + 2], l[LL_MAX + 2], o[OWNER_MAX + 2];
    sessionNode(s).copyTo(node, sizeof node);
    hl.copyTo(h, sizeof h);
    ll.copyTo(l, sizeof l);
    owner.copyTo(o, sizeof o);
    rc = store->ObjDbLockAndOpen(node);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoBackUpd failed to open backup object database , rc=%d\n", rc);
        delete info;
        txnResult = rc;
        return rc;
    }
    rc = objDb->qzDbObjDbUpdateObject(fsID, h, l, objType, cg, action, o, (uint16_t)infoLength,
                                      info != nullptr ? info->data : nullptr);
    delete info;
    if (rc != 0)
        TRACE(TR_SESSION, "DoBackUpd failure returned from qzDbObjDbUpdateObject rc=%d\n", rc);
    txnResult = rc;
    store->ObjDbUnlock();
    return rc;
}

// On 0 the objects database is open and locked, and the caller must unlock it; on any other result
// no unlock is due. The names are tested before they are copied because h and l arrive as bare
// pointers whose sizes the compiler cannot check.
int ZolQZVirtualServerSessionManager::lockNamedObject(ZolVirtualServerSession *s, const DString &hl,
                                                      const DString &ll, char *h, char *l) {
    if (!lengthOk(hl, HL_MAX) || !lengthOk(ll, LL_MAX)) {
        txnResult = 109;
        return 109;
    }
    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    hl.copyTo(h, HL_MAX + 2);
    ll.copyTo(l, LL_MAX + 2);
    int rc = store->ObjDbLockAndOpen(node);
    if (rc != 0)
        txnResult = rc;
    return rc;
}

// Expires by name, where DoObjectDel below deletes one version by its id. The result is kept in
// txnResult, so that the end of the transaction can report it.
int ZolQZVirtualServerSessionManager::DoBackDel(ZolVirtualServerSession *s) {
    uint32_t fsID = 0, cg = 0;
    uint8_t objType = 0;
    DString hl, ll;
    int rc = cu->vscuGetBackDel(s, s->getSessionBufferObject()->data, &fsID, &objType, &hl, &ll, &cg);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoBackDel failure getting message data vscuGetBackDel rc=%d\n", rc);
        return rc;
    }
    char h[HL_MAX + 2], l[LL_MAX + 2];
    rc = lockNamedObject(s, hl, ll, h, l);
    if (rc != 0)
        return rc;
    rc = objDb->qzDbObjDbExpireObject(fsID, h, l, cg, objType);
    store->ObjDbUnlock();
    txnResult = rc;
    return rc;
}

int ZolQZVirtualServerSessionManager::DoObjectDel(ZolVirtualServerSession *s) {
    uint8_t repository = 0;
    uint64_t id = 0;
    int rc = cu->vscuGetObjectDel(s, s->getSessionBufferObject()->data, &repository, &id);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoObjectDel failure getting message data vscuGetObjectDel rc=%d\n", rc);
        return rc;
    }
    // The id is looked up in the session node's own database, so the verb cannot choose another
    // node's.
    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    rc = store->ObjDbLockAndOpen(node);
    if (rc != 0) {
        txnResult = rc;
        return rc;
    }
    rc = objDb->qzDbObjDbDeleteObjectVersion(id, 1);
    store->ObjDbUnlock();
    txnResult = rc;
    return rc;
}

int ZolQZVirtualServerSessionManager::DoBackRebind(ZolVirtualServerSession *s) {
    uint32_t fsID = 0, cg = 0, mc = 0;
    uint8_t objType = 0;
    DString hl, ll;
    int rc = cu->vscuGetBackRebind(s, s->getSessionBufferObject()->data, &fsID, &objType, &hl, &ll,
                                   &cg, &mc);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoBackRebind failure getting message data vscuGetBackRebind rc=%d\n", rc);
        return rc;
    }
    char h[HL_MAX + 2], l[LL_MAX + 2];
    rc = lockNamedObject(s, hl, ll, h, l);
    if (rc != 0)
        return rc;
    rc = objDb->qzDbObjDbRebind(fsID, h, l, objType, cg, mc);
    if (rc != 0)
        TRACE(TR_SESSION,
              "DoBackRebind failure returned from qzDbObjDbRebind rc=%d hl[%s] ll[%s] objType:%d "
              "copyGroup:%d newMgmtClass:%d\n",
              rc, h, l, objType, (int)cg, (int)mc);
    // Code 104 counts as success for the transaction. The trace above runs first and still shows
    // the original value.
    if (rc == 104)
        rc = 0;
    store->ObjDbUnlock();
    txnResult = rc;
    return rc;
}

// Queues the version now bearing the new name for the policy pass. The caller must already hold
// the objects database open, since the query runs on it directly. Failures are traced only and do
// not undo the rename.
void ZolQZVirtualServerSessionManager::DoAddObjIdToPolListAfterRename(uint32_t fsID,
                                                                      const char *hl,
                                                                      const char *ll) {
    static const char fn[] = "DoAddObjIdToPolListAfterRename";
    if (fsID == 0 || hl == nullptr || ll == nullptr) {
        TRACE(TR_SESSION, "%s(): Invalid Paramenters Entered. Exiting", fn);
        return;
    }
    qzDbObjectQueryCriteria crit{};
    crit.fsid = fsID;
    snprintf(crit.hlPattern, sizeof crit.hlPattern, "%s", hl);
    snprintf(crit.llPattern, sizeof crit.llPattern, "%s", ll);
    crit.objState = qzObjActive;
    crit.objTypeMask = 254;
    crit.groupType = 0xFF;
    qzQueryHandle *h = objDb->qzDbObjDbQueryBegin(&crit);
    if (h == nullptr) {
        int rc = objDb->lastResult();
        TRACE(TR_SESSION, "%s(): qzDbObjDbQueryBegin failed with rc = <%d>.\n", fn, rc != 0 ? rc : 115);
        return;
    }
    qzbDObjectQueryResults *r = nullptr;
    while (objDb->qzDbObjDbGetNextQueryResult(h, &r) == 0 && r != nullptr) {
        // The pattern is the new name itself: only that name's version.
        if (strcmp(r->hlName, hl) == 0 && strcmp(r->llName, ll) == 0) {
            TRACE(TR_SESSION, "%s(): Adding objId = %lld to our Policy List.\n", fn,
                  (long long)r->info.objId());
            // Police is true and inserted false: the rename made no new version, so an abort must
            // not delete this one.
            if (!remember(txnInserts, r->info.objId(), true, false))
                TRACE(TR_SESSION, "%s(): no memory for the policy list\n", fn);
        }
        qzDbObjectDatabase::freeQueryResult(r);
        r = nullptr;
    }
    objDb->qzDbObjDbQueryEnd(h);
}

int ZolQZVirtualServerSessionManager::DoBackRenameEnhanced(ZolVirtualServerSession *s) {
    uint32_t fsID = 0;
    uint8_t objType = 0, merge = 0, force = 0;
    DString hl, ll, nhl, nll;
    int rc = cu->vscuGetBackRenameEnhanced(s, s->getSessionBufferObject()->data, &fsID, &objType,
                                           &hl, &ll, &nhl, &nll, &merge, &force);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO,
              "DoBackRenameEnhanced failure getting message data vscuGetBackRenameEnhanced rc=%d\n",
              rc);
        return rc;
    }
    // All four names are tested, the new ones as well, because they are copied into buffers of the
    // same fixed sizes.
    if (!lengthOk(hl, HL_MAX) || !lengthOk(ll, LL_MAX) || !lengthOk(nhl, HL_MAX) ||
        !lengthOk(nll, LL_MAX)) {
        txnResult = 109;
        return 109;
    }
    char node[64] = {}, h[HL_MAX + 2], l[LL_MAX + 2], nh[HL_MAX + 2], nl[LL_MAX + 2];
    sessionNode(s).copyTo(node, sizeof node);
    hl.copyTo(h, sizeof h);
    ll.copyTo(l, sizeof l);
    nhl.copyTo(nh, sizeof nh);
    nll.copyTo(nl, sizeof nl);
    // A rename adds to txnInserts just as an insert does, so it is bound to the transaction's one
    // node in the same way.
    if (txnNode[0] != '\0' && strcmp(txnNode, node) != 0) {
        txnResult = 113;
        return 113;
    }
    rc = store->ObjDbLockAndOpen(node);
    if (rc != 0) {
        txnResult = rc;
        return rc;
    }
    rc = objDb->qzDbObjDbRenameObject("", fsID, h, l, nh, nl);
    txnResult = rc;
    // A failed rename leaves txnNode and the list untouched. The new name is looked up before the
    // unlock, while the database is still open.
    if (rc == 0) {
        snprintf(txnNode, sizeof txnNode, "%s", node);
        DoAddObjIdToPolListAfterRename(fsID, nh, nl);
    }
    store->ObjDbUnlock();
    return rc;
}

// Actions 1 and 4 only store group state for the inserts that follow; action 5 assigns existing
// objects at once; any other action is accepted without effect. The id list belongs to this method
// and is deleted on both the good and the failed path.
int ZolQZVirtualServerSessionManager::DoGroupHandler(ZolVirtualServerSession *s) {
    LinkedList_t *ids = new_LinkedList(StandardFreeDestructor, 0);
    if (ids == nullptr) {
        release(s);
        return 102;
    }
    uint16_t action = 0;
    uint8_t gtype = 0;
    uint64_t leader = 0;
    uint32_t count = 0;
    int rc = cu->vscuGetGroupHandler(s, s->getSessionBufferObject()->data, &action, &gtype, &leader,
                                     &count, ids);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoGroupHandler failure getting message data vscuGetGroupHandler rc=%d\n",
              rc);
    } else {
        switch (action) {
        case 1:
        case 4:
            groupAction = action;
            groupId = leader;
            groupLeaderId = 0;
            groupType = gtype;
            break;
        case 5: rc = DoGroupActionAssignTo(s, gtype, leader, count, ids); break;
        default: break;
        }
    }
    delete_LinkedList(ids);
    // Unlike the insert, update and delete handlers, a failure here ends the transaction at once,
    // which also takes back its inserts.
    if (rc != 0) {
        SendEndTxn(s, rc);
        inTxn = 0;
    }
    return rc;
}

int ZolQZVirtualServerSessionManager::DoGroupActionAssignTo(ZolVirtualServerSession *s,
                                                            uint8_t gtype, uint64_t gid,
                                                            uint32_t count, LinkedList_t *ids) {
    if (ids == nullptr) {
        TRACE(TR_SESSION, "DoGroupActionAssignTo - objListP is null, invalid parameter\n");
        return 109;
    }
    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    int rc = store->ObjDbLockAndOpen(node);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoGroupActionAssignTo failed to open backup object database for node %s, rc=%d\n",
              node, rc);
        return rc;
    }
    uint32_t done = 0;
    // Stops at the first failure, whose code is returned; objects assigned before it stay in the
    // group. An empty list leaves rc at 0 from the open.
    for (llNode_t *n = llGetNextItem(ids, nullptr); n != nullptr; n = llGetNextItem(ids, n)) {
        uint64_t id = 0;
        // The list hands out untyped memory, so the 8 bytes of the id are copied rather than read
        // through a cast pointer.
        memcpy(&id, llGetData(ids, n), sizeof id);
        TRACE(TR_SESSION, "DoGroupActionAssignTo Assign object %lld to group %lld group type %d\n",
              (long long)id, (long long)gid, gtype);
        rc = objDb->qzDbObjDbAssignToGroup(gid, id, gtype);
        if (rc != 0) {
            TRACE(TR_SESSION,
                  "DoGroupActionAssignTo Assign failed object %lld to group %lld group type %d rc=%d\n",
                  (long long)id, (long long)gid, gtype, rc);
            break;
        }
        done++;
    }
    // A differing count is traced and does not change the result. The trace also appears after an
    // early stop: with count 5 and a failure at the third object, done is 2.
    if (done != count)
        TRACE(TR_SESSION,
              "DoGroupActionAssignTo object count in verb indicates %d objects but only %d were in "
              "the list\n",
              (int)count, (int)done);
    store->ObjDbUnlock();
    return rc;
}
