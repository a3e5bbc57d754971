// The snapshot-manager session's backup and file-space queries, the
// file-space updates, the client-acceptor registration and the
// administrative command.
//
// Queries and file-space verbs work on the session's node (the proxy
// target while the session acts for one), never on a node the verb names.
// The filespace database serves one node's file at a time, so the
// file-space verbs of all sessions take one lock around its use.
#include <pthread.h>

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "verbs/verb_fields.h"
#include "vserver/backupset/backupset_verbs.h"
#include "vserver/core/vs_session.h"
#include "vserver/qz/policy_enforcer.h"
#include "vserver/qz/qz_admin_commands.h"
#include "vserver/qz/qz_session_internal.h"
#include "vserver/qz/qz_session_manager.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/txn_verbs.h"
#include "vserver/qzdb/qzdb_store.h"

static const char trSrcFile[] = __FILE_NAME__;

using qzsm::lengthOk;
using qzsm::release;

namespace {

pthread_mutex_t filespaceMutex = PTHREAD_MUTEX_INITIALIZER;

// Scope guard: the lock is dropped on each way out, including the early return in DoFSAdd when the
// database does not open.
struct FilespaceLock {
    FilespaceLock() { psMutexLock(&filespaceMutex, 1); }
    ~FilespaceLock() { psMutexUnlock(&filespaceMutex); }
};

// The context behind sendAdminText. It lives on the stack of DoAdmCmd, as does the command object
// that keeps its address, so neither may be used after that call.
struct AdminSend {
    ZolVirtualServerSession *s;
    ZolVirtualServerLanFreeCU *cu;
};

// Sends an intermediate text with 1 and a result of 0; DoAdmCmd sends the closing response itself,
// with 255 and the real result.
int sendAdminText(void *context, const char *text) {
    auto *a = static_cast<AdminSend *>(context);
    return a->cu->vscuSendAdmCmdResp(a->s, 1, 0, text);
}

// One rule of a proxy-node query as it is answered.
struct proxyAnswer {
    // Address and port have the sizes QueryNode needs: 64 and 32 characters, each with a
    // terminator.
    char agent[64], target[64], address[65], port[33];
};

// Given to the result list of DoBackQry, so that deleting the list also frees the rows in it, sent
// or not.
void freeObjectResult(void *r) {
    qzDbObjectDatabase::freeQueryResult(static_cast<qzbDObjectQueryResults *>(r));
}

void freeFilespaceResult(void *r) {
    qzDbFilespaceDatabase::qzDbFSDbFree(static_cast<qzDbFSQueryResults *>(r));
}

// A client writes the wildcards of a query pattern as 0x18 (any string)
// and 0x19 (any character); the databases match '*' and '?'.
void decodePattern(char *pattern) {
    // One byte replaces one byte, so the text keeps its length: 'a' followed by 0x18 becomes "a*".
    for (char *p = pattern; *p != '\0'; p++) {
        if (*p == 0x18)
            *p = '*';
        else if (*p == 0x19)
            *p = '?';
    }
}

} // namespace

// Serves three verbs that differ in how they are parsed and in which criteria they fill. The rows
// are gathered in a list under the object database lock, then each is answered with the same
// Enhanced3 response, whichever verb asked. A finished query ends with an EndTxn that carries the
// result.
int ZolQZVirtualServerSessionManager::DoBackQry(ZolVirtualServerSession *s, uint32_t code) {
    const char *name = code == VS_VB_BACKQRY        ? "DoBackQry"
                       : code == VS_VB_BACKQRY_ENH3 ? "DoBackQryEnhanced3"
                                                    : "DoBackQryGroups";
    vsBackQry_t q{};
    uint8_t *verb = s->getSessionBufferObject()->data;
    int rc = code == VS_VB_BACKQRY        ? cu->vscuGetBackQry(s, verb, &q)
             : code == VS_VB_BACKQRY_ENH3 ? cu->vscuGetBackQryEnhanced3(s, verb, &q)
                                          : cu->vscuGetBackQryGroups(s, verb, &q);
    // Released whether or not the parse succeeded; the verb is not touched after this.
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "%s failure getting message data rc=%d\n", name, rc);
        return rc;
    }
    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    unsigned answers = 0;
    // Set only after ObjDbLockAndOpen succeeds, so a refused length or a failed open does not
    // release a lock that was never taken.
    bool locked = false;
    LinkedList_t *results = new_LinkedList(freeObjectResult, 0);
    if (results == nullptr)
        return 102;
    // Checked before the database is locked and before the names are copied into the criteria, so
    // an over-long name is answered with 109 instead of being searched for in a cut form.
    if (!lengthOk(q.hl, 1024) || !lengthOk(q.ll, 256)) {
        rc = 109;
    } else if ((rc = store->ObjDbLockAndOpen(node)) != 0) {
        TRACE(TR_SESSION, "%s failed to open backup database for node %s, rc=%d\n", name, node, rc);
    } else {
        locked = true;
        // Expiration that is due runs first, under the same lock, so the query works on its
        // outcome. The mark is cleared only after success, which leaves a failed run to be tried
        // again later; the failure does not stop this query.
        if (enforcer->expirationIsRequired()) {
            int erc = enforcer->PerformDataStoreExpiration();
            if (erc == 0)
                enforcer->clearExpirationRequired();
            else
                TRACE(TR_SESSION, "%s failed to PerformDataStoreExpiration, rc=%d\n", name, erc);
        }
        qzDbObjectQueryCriteria crit{};
        crit.fsid = q.fsID;
        q.hl.copyTo(crit.hlPattern, sizeof crit.hlPattern);
        // The groups verb searches by group leader: it leaves the ll pattern unset, passes 0 for
        // the class and copy group numbers, and is the only one to fill groupId.
        if (code != VS_VB_BACKQRYGROUPS)
            q.ll.copyTo(crit.llPattern, sizeof crit.llPattern);
        // Decoded after the copies, because decodePattern changes the text in place and needs its
        // terminator.
        decodePattern(crit.hlPattern);
        decodePattern(crit.llPattern);
        // A state other than active or inactive goes in as 0xFF, so an unexpected value from the
        // client does not reach the database as it stands.
        crit.objState = q.objState == qzObjActive || q.objState == qzObjInactive ? q.objState : 0xFF;
        crit.mcNum = code == VS_VB_BACKQRYGROUPS ? 0 : q.mgmtClass;
        crit.cgNum = code == VS_VB_BACKQRYGROUPS ? 0 : q.copyGroup;
        crit.groupType = code == VS_VB_BACKQRY ? 0xFF : q.groupType;
        crit.groupId = code == VS_VB_BACKQRYGROUPS ? q.grpLeader : 0;
        crit.objTypeMask = q.objType;
        if (code != VS_VB_BACKQRYGROUPS)
            crit.pitDate = q.pitRestDate;
        qzQueryHandle *h = objDb->qzDbObjDbQueryBegin(&crit);
        if (h == nullptr) {
            // A query that did not begin must end in an error even when the database recorded
            // none; left at 0, it would turn into 2 below, the answer for no match.
            rc = objDb->lastResult() != 0 ? objDb->lastResult() : 115;
            TRACE(TR_SESSION, "%s qzDbObjDbQueryBegin failed for node %s\n", name, node);
        } else {
            // Taken off the database under its lock; answered after it, so
            // that a client slow to read holds up no other session.
            qzbDObjectQueryResults *r = nullptr;
            int end;
            while ((end = objDb->qzDbObjDbGetNextQueryResult(h, &r)) == 0 && r != nullptr) {
                if (llInsertAtBottom(results, r) == nullptr) {
                    // A row the list did not take still belongs to this loop.
                    qzDbObjectDatabase::freeQueryResult(r);
                    rc = 102;
                    break;
                }
                // The list owns the row now; clearing the pointer keeps the loop's null test from
                // seeing a row already handed over.
                r = nullptr;
            }
            // The end-of-query code is the normal way out of the loop. After a failed insert end
            // is still 0, and the 102 already in rc stands.
            if (rc == 0 && end != 0 && end != QZ_RC_END_OF_QUERY)
                rc = end;
            objDb->qzDbObjDbQueryEnd(h);
        }
    }
    if (locked)
        store->ObjDbUnlock();
    // With an error already in rc the loop does not start, so a query that broke off sends none of
    // the rows it had gathered.
    for (llNode_t *n = llGetNextItem(results, nullptr); rc == 0 && n != nullptr;
         n = llGetNextItem(results, n)) {
        auto *r = static_cast<qzbDObjectQueryResults *>(llGetData(results, n));
        vsBackQryResp_t a{};
        a.fsID = r->fsid;
        a.objType = r->info.objType();
        a.hl = r->hlName;
        a.ll = r->llName;
        a.owner = r->info.owner();
        a.copyGroup = r->cgNum;
        a.mgmtClass = r->mcNum;
        a.versId = r->info.objId();
        a.objState = r->info.state();
        memcpy(&a.insDate, r->info.insertDate(), 7);
        memcpy(&a.expDate, r->info.expireDate(), 7);
        a.objInfo = r->info.data();
        a.objInfoLength = r->info.infoLen();
        a.groupType = r->info.groupType();
        a.groupObjId = r->info.groupId();
        a.isGroupLeader = r->info.groupLeader();
        int src = cu->vscuSendBackQryRespEnhanced3(s, &a);
        if (src != 0) {
            TRACE(TR_SESSION, "%s failed to send BackQryRespEnhanced3, rc=%d\n", name, src);
            rc = src;
            break;
        }
        answers++;
    }
    // The rows have to live until the last send, since the fields of the answers are taken from
    // them.
    delete_LinkedList(results);
    // 2 tells the client that the query worked but matched nothing, as opposed to an error or to
    // rows already sent.
    if (rc == 0 && answers == 0)
        rc = 2;
    SendEndTxn(s, rc);
    inTxn = 0;
    return rc;
}

// Follows the plan of DoBackQry on the filespace database. The lock here is a scope object that
// ends with its block, so the sends further down run without it, and a slow client does not hold
// up the filespace verbs of other sessions.
int ZolQZVirtualServerSessionManager::DoFSQry(ZolVirtualServerSession *s) {
    DString verbNode, pattern;
    int rc = cu->vscuGetFSQry(s, s->getSessionBufferObject()->data, &verbNode, &pattern);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoFSQry failure getting message data vscuGetFSQry rc=%d\n", rc);
        return rc;
    }
    char node[64] = {}, name[1025] = {};
    sessionNode(s).copyTo(node, sizeof node);
    unsigned answers = 0;
    LinkedList_t *results = new_LinkedList(freeFilespaceResult, 0);
    if (results == nullptr)
        return 102;
    if (!lengthOk(pattern, 1024)) {
        rc = 109;
    } else {
        pattern.copyTo(name, sizeof name);
        decodePattern(name);
        // Taken before the open: another session opening its own node's file in between would
        // change the file under this query.
        FilespaceLock lock;
        rc = fsDb->qzDbFSDbOpen(node, 1, 60, 0);
        if (rc != 0) {
            TRACE(TR_SESSION, "DoFSQry failed to open filespace database for node %s, rc=%d\n", node,
                  rc);
        } else {
            // Decoding came first, so a single 0x18 from the client counts as "*" here and is
            // passed on as a null name, which asks for all filespaces.
            bool all = strcmp(name, "*") == 0;
            if (all)
                TRACE(TR_SESSION, "DoFSQry query ALL filespaces [%s]\n", name);
            else
                TRACE(TR_SESSION, "DoFSQry query filespaces matching [%s]\n", name);
            qzQueryHandle *h = fsDb->qzDbFSDbQueryBegin(all ? nullptr : name);
            if (h == nullptr) {
                TRACE(TR_SESSION, "DoFSQry qzDbFSDbQueryBegin failed for node %s\n", node);
            } else {
                qzDbFSQueryResults *r = nullptr;
                int end;
                while ((end = fsDb->qzDbFSDbGetNextQueryResult(h, &r)) == 0 && r != nullptr) {
                    if (llInsertAtBottom(results, r) == nullptr) {
                        qzDbFilespaceDatabase::qzDbFSDbFree(r);
                        rc = 102;
                        break;
                    }
                    r = nullptr;
                }
                if (rc == 0 && end != 0 && end != QZ_RC_END_OF_QUERY)
                    rc = end;
                qzDbFilespaceDatabase::qzDbFSDbQueryEnd(h);
            }
            // Still under the lock, whose guard is destroyed only at the end of the enclosing
            // block.
            fsDb->qzDbFSDbClose(0, 0);
        }
    }
    // Answered once the database is given up.
    for (llNode_t *n = llGetNextItem(results, nullptr); rc == 0 && n != nullptr;
         n = llGetNextItem(results, n)) {
        auto *r = static_cast<qzDbFSQueryResults *>(llGetData(results, n));
        nfDate start{}, complete{};
        memcpy(&start, r->info.backupStart(), 7);
        memcpy(&complete, r->info.backupComplete(), 7);
        // The row holds the delimiter as one character while the response takes a text, hence the
        // two-byte string.
        char delimiter[2] = {r->info.delimiter(), '\0'};
        char type[33] = {};
        // Copies the full 32 bytes of the stored field; the 33rd byte stays zero and terminates
        // it.
        memcpy(type, r->info.type(), 32);
        int src = vscuSendObjectSetFsQueryResp(s, r->fsName, r->info.fsid(), type, r->info.info(),
                                               r->info.infoLen(), delimiter, r->info.codePage(),
                                               &start, &complete, nullptr, 0);
        if (src != 0) {
            TRACE(TR_SESSION, "DoFSQry failed to send FSQryResp\n");
            rc = src;
            break;
        }
        answers++;
    }
    delete_LinkedList(results);
    // As in DoBackQry, a good query without a single answer is reported as 2.
    if (rc == 0 && answers == 0)
        rc = 2;
    SendEndTxn(s, rc);
    inTxn = 0;
    return rc;
}

// Stores the filespace in the file of the session's node, then has the object database reload its
// list of filespaces. Unlike the queries it sends neither an answer nor an EndTxn: a failure to
// check, open or add is kept in txnResult as well as returned.
int ZolQZVirtualServerSessionManager::DoFSAdd(ZolVirtualServerSession *s) {
    vsFileSpace_t f{};
    int rc = cu->vscuGetFSAdd(s, s->getSessionBufferObject()->data, &f);
    release(s);
    // Deletes the information buffer on each way out of the method; deleting null is harmless when
    // the verb carried none.
    struct InfoHolder {
        JyxccBuffer *b;
        ~InfoHolder() { delete b; }
    } holder{f.fsInfo};
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoFSAdd failure getting message data vscuGetFSAdd rc=%d\n", rc);
        return rc;
    }
    uint32_t infoLength = f.fsInfo != nullptr ? f.fsInfo->length : 0;
    // Refused instead of cut, since a shortened name could be that of another filespace.
    if (!lengthOk(f.fsName, (int)QZ_FS_NAME_MAX) || !lengthOk(f.fsType, 31) ||
        infoLength > QZ_FS_INFO_MAX) {
        TRACE(TR_SESSION, "DoFSAdd - a name or the information is longer than its field\n");
        txnResult = 109;
        return 109;
    }
    char node[64] = {}, name[QZ_FS_NAME_MAX + 1] = {}, type[33] = {};
    sessionNode(s).copyTo(node, sizeof node);
    f.fsName.copyTo(name, sizeof name);
    f.fsType.copyTo(type, sizeof type);
    {
        // The inner block gives this lock back before the object database is locked below, so the
        // method does not hold both at once.
        FilespaceLock lock;
        rc = fsDb->qzDbFSDbOpen(node, 1, 60, 0);
        if (rc != 0) {
            TRACE(TR_SESSION, "DoFSAdd failed to open filespace database for node %s, rc=%d\n", node,
                  rc);
            txnResult = rc;
            return rc;
        }
        // Without information the add receives the address of this one zero byte, with a length of
        // 0, instead of a null pointer.
        static const unsigned char none[1] = {0};
        uint32_t fsid = fsDb->qzDbFSDbAdd(name, type, f.dirDelimiter, f.codePage, f.capacity,
                                          f.occupancy, (uint16_t)infoLength,
                                          infoLength != 0 ? f.fsInfo->data : none);
        // An fsid of 0 marks failure. If the database recorded no reason, 115 stands in, so that
        // the failure is not taken for success.
        if (fsid == 0) {
            rc = fsDb->lastResult() != 0 ? fsDb->lastResult() : 115;
            TRACE(TR_SESSION, "DoFSAdd call to qzDbFSDbAdd failed for node %s, rc=%d\n", node, rc);
        }
        fsDb->qzDbFSDbClose(0, 0);
    }
    // Tested outside the block, so that the database is closed and the lock returned before the
    // method leaves.
    if (rc != 0) {
        txnResult = rc;
        return rc;
    }
    // The objects database of this node learns the filespace, so that
    // versions can be stored in it.
    if (store->ObjDbLockAndOpen(node) == 0) {
        // The filespace is already stored at this point, so a failed refresh is only traced and
        // the add still counts as done.
        int frc = objDb->refreshFSList();
        if (frc != 0)
            TRACE(TR_SESSION, "DoFSAdd refreshFSList failed, rc=%d\n", frc);
        store->ObjDbUnlock();
    }
    return 0;
}

// Changes an existing filespace, found by its fsID, and passes the verb's action vector along with
// the new values. The outcome goes into txnResult, a failed parse included, and no response is
// sent from here.
int ZolQZVirtualServerSessionManager::DoFSUpd(ZolVirtualServerSession *s) {
    vsFileSpace_t f{};
    int rc = cu->vscuGetFSUpd(s, s->getSessionBufferObject()->data, &f);
    release(s);
    struct InfoHolder {
        JyxccBuffer *b;
        ~InfoHolder() { delete b; }
    } holder{f.fsInfo};
    if (rc != 0) {
        txnResult = rc;
        return rc;
    }
    uint32_t infoLength = f.fsInfo != nullptr ? f.fsInfo->length : 0;
    if (!lengthOk(f.fsName, (int)QZ_FS_NAME_MAX) || !lengthOk(f.fsType, 31) ||
        infoLength > QZ_FS_INFO_MAX) {
        txnResult = 109;
        return 109;
    }
    char node[64] = {}, name[QZ_FS_NAME_MAX + 1] = {}, type[33] = {};
    sessionNode(s).copyTo(node, sizeof node);
    f.fsName.copyTo(name, sizeof name);
    f.fsType.copyTo(type, sizeof type);
    // Held to the end of the method, as only the update and the close follow; DoFSAdd needs an
    // inner block because it goes on to another database.
    FilespaceLock lock;
    rc = fsDb->qzDbFSDbOpen(node, 1, 60, 0);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoFSUpd failed to open filespace database for node %s, rc=%d\n", node, rc);
    } else {
        // The update takes the delimiter as text, where the add takes the single character.
        char delimiter[2] = {f.dirDelimiter, '\0'};
        rc = fsDb->qzDbFSDbUpdate(f.fsID, f.actionVector, name, type, delimiter, nullptr, nullptr,
                                  nullptr, &f.capacity, &f.occupancy, (uint16_t)infoLength,
                                  f.fsInfo != nullptr ? f.fsInfo->data : nullptr);
        if (rc != 0)
            TRACE(TR_SESSION, "DoFSUpd failed call to qzDbFSDbUpdate for node %s, rc=%d\n", node, rc);
        fsDb->qzDbFSDbClose(0, 0);
    }
    txnResult = rc;
    return rc;
}

// Records the address and port under the session's node. A database failure is not the method's
// result: it travels to the client in the response, and the return value tells only whether the
// verb was parsed and the response sent.
int ZolQZVirtualServerSessionManager::DoRegisterCad(ZolVirtualServerSession *s) {
    DString hl, ll;
    int rc = cu->vscuGetRegisterCad(s, s->getSessionBufferObject()->data, &hl, &ll);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoRegisterCad failure getting message data rc=%d\n", rc);
        return rc;
    }
    char node[64] = {}, address[65] = {}, port[33] = {};
    sessionNode(s).copyTo(node, sizeof node);
    hl.copyTo(address, sizeof address);
    ll.copyTo(port, sizeof port);
    if (address[0] == '\0') {
        TRACE(TR_SESSION, "CAD address is blank using 'localhost' as CAD address\n");
        snprintf(address, sizeof address, "localhost");
    }
    int op = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
    if (op == 0) {
        uint32_t admin = 0;
        // qzDbNodeProxyDbAddUser takes the admin value as an argument too, so the node's present
        // one is looked up first and passed back; otherwise the call would hand over 0.
        qzsm::lookupNode(npDb, node, &admin, nullptr, nullptr);
        op = npDb->qzDbNodeProxyDbAddUser(node, 0, nullptr, address, port, nullptr, (int)admin);
        if (op != 0)
            TRACE(TR_SESSION, "DoRegisterCad qzDbNodeProxyDbAddUser failed nodeName %s rc=%d\n", node,
                  op);
        npDb->qzDbNodeProxyDbClose(0, 0);
    } else {
        TRACE(TR_SESSION, "DoRegisterCad cannot open data base rc=%d\n", op);
    }
    rc = cu->vscuSendRegisterCadResp(s, (uint32_t)op);
    // The EndTxn carries 0 even when the database refused, because op has already gone out in the
    // response. It is sent only after a response that was delivered.
    if (rc == 0) {
        SendEndTxn(s, 0);
        inTxn = 0;
    }
    return rc;
}

// Runs one command through an object made for this call; its texts go out through sendAdminText
// while it runs, and the closing response follows. rc and result are separate: a command that ran
// to its end with a bad outcome gives rc 0 and a non-zero result, and still gets its closing
// response.
int ZolQZVirtualServerSessionManager::DoAdmCmd(ZolVirtualServerSession *s) {
    static const char fn[] = "DoAdmCmd";
    TRACE(TR_SESSION, "%s(): Enter.\n", fn);
    if (!signedOn || !adminProved) {
        // Administrative commands need the administrator's own challenge.
        TRACE(TR_SESSION, "%s(): the session has not passed the administrative sign-on\n", fn);
        release(s);
        return 113;
    }
    DString command;
    uint8_t implied = 0, confirm = 0;
    int rc = cu->vscuGetAdmCmd(s, s->getSessionBufferObject()->data, &command, &implied, &confirm);
    release(s);
    TRACE(TR_SESSION, "%s(): vscuGetAdmCmd() rc = %d.\n", fn, rc);
    if (rc != 0)
        return rc;
    char dumps[1280];
    // The dump directory is derived from the store, not from anything in the command.
    dumpDirectory(store, dumps, sizeof dumps);
    AdminSend context{s, cu};
    ZolQzAdminCommands commands(store, dumps, sendAdminText, &context);
    uint16_t result = 0;
    rc = commands.ProcessAdminCommand(command.getAsString(), result);
    TRACE(TR_SESSION, "%s(): ProcessAdminCommand() rc = %d, resultCode = %d .\n", fn, rc, result);
    if (rc != 0)
        return rc;
    rc = cu->vscuSendAdmCmdResp(s, 255, result, nullptr);
    TRACE(TR_SESSION, "%s(): vscuSendAdmCmdResp() rc = %d.\n", fn, rc);
    TRACE(TR_SESSION, "%s(): Exit. rc = %d.\n", fn, rc);
    return rc;
}

// Looks up one node in the node-proxy database, which the caller must have opened. Outputs passed
// as null are skipped; the others need 65 bytes for the address, 33 for the port and 5 for the
// settings. A name that is not found gives QZ_RC_END_OF_QUERY, a query that cannot begin 115.
int ZolQZVirtualServerSessionManager::QueryNode(const char *node, char *address, char *port,
                                                uint8_t settings[5]) {
    qzNodeCriteria crit{};
    snprintf(crit.node, sizeof crit.node, "%s", node);
    qzQueryHandle *h = npDb->qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &crit);
    if (h == nullptr)
        return 115;
    void *r = nullptr;
    int rc = npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r);
    if (rc == 0 && r != nullptr) {
        auto *n = static_cast<qzDbNodeQueryResults *>(r);
        // Only the first row is looked at, and it counts only if its name is exactly the one asked
        // for. Case matters, so DoProxyNodeBegin upper-cases names before it calls.
        if (strcmp(n->node, node) != 0) {
            rc = QZ_RC_END_OF_QUERY;
        } else {
            if (address != nullptr) {
                // The values sit at fixed places in the record: settings in bytes 6 to 10, address
                // in 50 to 113, port in 114 to 145. Address and port may fill their fields without
                // a terminator, so one is added.
                memcpy(address, n->data + 50, 64);
                address[64] = '\0';
            }
            if (port != nullptr) {
                memcpy(port, n->data + 114, 32);
                port[32] = '\0';
            }
            if (settings != nullptr)
                memcpy(settings, n->data + 6, 5);
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
    }
    qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    return rc;
}

// Lists the nodes the session's own node may act for, one answer for each rule, completed with the
// target's address and port from QueryNode. Once the list exists the method returns 0, and the
// outcome of the database work goes to the client in the EndTxn.
int ZolQZVirtualServerSessionManager::DoProxyNodeQry(ZolVirtualServerSession *s) {
    DString agentText;
    int rc = cu->vscuGetProxyNodeQry(s, s->getSessionBufferObject()->data, &agentText);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO, "DoProxyNodeQry failure getting message data rc=%d\n", rc);
        return rc;
    }
    // The rules of the session's own node, whatever node the verb names.
    char agent[64] = {};
    // sessionNode would give the proxy target while the session acts for one, and so the rules of
    // the wrong agent.
    s->sessGetString(vsOwnNodeName).copyTo(agent, sizeof agent);
    LinkedList_t *answers = new_LinkedList(StandardFreeDestructor, 0);
    if (answers == nullptr)
        return 102;
    rc = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoProxyNodeQry cannot open data base rc=%d\n", rc);
    } else {
        qzProxyCriteria crit{};
        snprintf(crit.agent, sizeof crit.agent, "%s", agent);
        qzQueryHandle *h = npDb->qzDbNodeProxyDbQueryBegin(qzQueryProxyRule, &crit);
        if (h == nullptr) {
            TRACE(TR_SESSION, "DoProxyNodeQry qzDbNodeProxyDbQueryBegin failed\n");
        } else {
            void *r = nullptr;
            int end;
            while ((end = npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r)) == 0) {
                auto *rule = static_cast<qzDbProxyQueryResults *>(r);
                TRACE(TR_SESSION, "DoProxyNodeQry Proxy Node Rule %s %s\n", rule->target, rule->agent);
                auto *a = static_cast<proxyAnswer *>(VUD_CALLOC(1, sizeof(proxyAnswer)));
                // A failed allocation is given the code 102 here, so that one test below handles
                // it together with a failed lookup.
                int qrc = a == nullptr ? 102 : QueryNode(rule->target, a->address, a->port, nullptr);
                if (qrc != 0) {
                    TRACE(TR_SESSION, "DoProxyNodeQry QueryNode %s failed %d\n", rule->target, qrc);
                    if (a != nullptr)
                        VUD_FREE(a);
                    // The row and the answer not yet in the list are both still held here, so this
                    // early way out has to free them itself.
                    qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryProxyRule, r);
                    rc = qrc;
                    break;
                }
                snprintf(a->agent, sizeof a->agent, "%s", rule->agent);
                snprintf(a->target, sizeof a->target, "%s", rule->target);
                // Freed only now, after both names have been copied out of the row.
                qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryProxyRule, r);
                if (llInsertAtBottom(answers, a) == nullptr) {
                    VUD_FREE(a);
                    rc = 102;
                    break;
                }
            }
            // After a break rc already holds the reason and is kept; otherwise an end other than
            // the normal one becomes the result.
            if (rc == 0 && end != QZ_RC_END_OF_QUERY)
                rc = end;
            qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        }
        npDb->qzDbNodeProxyDbClose(0, 0);
    }
    // Answered once the database is given up.
    for (llNode_t *n = llGetNextItem(answers, nullptr); n != nullptr; n = llGetNextItem(answers, n)) {
        auto *a = static_cast<proxyAnswer *>(llGetData(answers, n));
        // The loop does not look at rc, so unlike in DoBackQry the answers gathered before a
        // failure are still sent.
        cu->vscuSendProxyNodeQryResp(s, 21, a->agent, a->target, a->address, a->port);
    }
    delete_LinkedList(answers);
    // QueryNode gives the end-of-query code for a target without a record of its own; that is not
    // passed to the client as an error.
    SendEndTxn(s, rc == QZ_RC_END_OF_QUERY ? 0 : rc);
    inTxn = 0;
    return 0;
}

// Lets the session act for another node. It is refused while a proxy is active, for a name that is
// too long or the session's own, when the database does not open, when either node is unknown, or
// when no rule joins the two. A grant sets the proxied node and the active flag, which later verbs
// follow through sessionNode. A refusal goes to the client in the response, not in the return
// value.
int ZolQZVirtualServerSessionManager::DoProxyNodeBegin(ZolVirtualServerSession *s) {
    DString targetText, platformText;
    uint16_t affinity = 0;
    int rc = cu->vscuGetProxyNodeBegin(s, s->getSessionBufferObject()->data, &targetText,
                                       &platformText, &affinity);
    release(s);
    if (rc != 0) {
        TRACE(TR_VERBINFO,
              "DoProxyNodeBegin failure getting message data vscuGetProxyNodeBegin rc=%d\n", rc);
        return rc;
    }
    constexpr int REFUSED = VS_RC_PROXY_OP_BASE + 16;
    char own[64] = {}, target[65] = {}, upperTarget[65] = {}, upperOwn[64] = {}, platform[81] = {};
    s->sessGetString(vsOwnNodeName).copyTo(own, sizeof own);
    targetText.copyTo(target, sizeof target);
    platformText.copyTo(platform, sizeof platform);
    // Upper-cased copies serve the node lookups and the self-check, so "node1" and "NODE1" are the
    // same node. Each loop stops one short of its zeroed array, which keeps the terminator.
    for (size_t i = 0; target[i] != '\0' && i < 64; i++)
        upperTarget[i] = (char)toupper((unsigned char)target[i]);
    for (size_t i = 0; own[i] != '\0' && i < 63; i++)
        upperOwn[i] = (char)toupper((unsigned char)own[i]);
    uint8_t settings[5] = {};
    int code = 0;
    bool opened = false;
    if (s->sessGetBool(vsProxyActive)) {
        // Refused before the database is opened: a session acts for one node at a time.
        char current[64] = {};
        s->sessGetString(vsProxiedNode).copyTo(current, sizeof current);
        TRACE(TR_SESSION,
              "DoProxyNodeBegin node %s is already proxying to node %s so it cannot proxy to %s\n",
              own, current, target);
        code = REFUSED;
    } else if (targetText.length() > (int)QZ_NODE_NAME_MAX || strcmp(upperOwn, upperTarget) == 0) {
        TRACE(TR_SESSION, "DoProxyNodeBegin node cannot become itself %s\n", target);
        code = REFUSED;
    } else if ((rc = npDb->qzDbNodeProxyDbOpen(1, 60, 0)) != 0) {
        TRACE(TR_SESSION, "DoProxyNodeBegin cannot open node-proxy data base rc=%d\n", rc);
        code = REFUSED;
    } else {
        opened = true;
        // Only the return code matters here: the session's own node has to be on record before it
        // may act for another.
        int q = QueryNode(upperOwn, nullptr, nullptr, nullptr);
        if (q != 0) {
            TRACE(TR_SESSION, "DoProxyNodeBegin QueryNode returned rc=%d looking for node %s\n", q,
                  upperOwn);
            code = REFUSED;
        } else if ((q = QueryNode(upperTarget, nullptr, nullptr, settings)) != 0) {
            TRACE(TR_SESSION,
                  "DoProxyNodeBegin QueryNode returned rc=%d looking for target node %s\n", q,
                  upperTarget);
            // The response carries these five bytes in any case, so a refusal for an unknown
            // target sends zeros.
            memset(settings, 0, sizeof settings);
            code = REFUSED;
        } else {
            // A rule that lets this node act for the target must exist.
            // A name that does not fit the query names no rule: a cut one
            // could name another node's.
            qzProxyCriteria crit{};
            // snprintf returns the length the whole text needs, so a result equal to or above the
            // field's size means it was cut; then no query begins and the request ends as one
            // without a rule.
            bool fits = snprintf(crit.target, sizeof crit.target, "%s", target) <
                            static_cast<int>(sizeof crit.target) &&
                        snprintf(crit.agent, sizeof crit.agent, "%s", own) <
                            static_cast<int>(sizeof crit.agent);
            qzQueryHandle *h =
                fits ? npDb->qzDbNodeProxyDbQueryBegin(qzQueryProxyRule, &crit) : nullptr;
            bool found = false;
            if (h != nullptr) {
                void *r = nullptr;
                while (npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
                    auto *rule = static_cast<qzDbProxyQueryResults *>(r);
                    // Both names are compared in full again, so a row the query returned on a
                    // looser match grants nothing. The loop runs on after a match so that the
                    // remaining rows are fetched and freed.
                    if (strcmp(rule->target, target) == 0 && strcmp(rule->agent, own) == 0)
                        found = true;
                    qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryProxyRule, r);
                }
                qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
            }
            if (found) {
                // The name goes in before the flag, so the proxy is not marked active while its
                // target is still unset.
                s->sessSetString(vsProxiedNode, DString(upperTarget));
                s->sessSetBool(vsProxyActive, true);
            } else {
                TRACE(TR_SESSION, "DoProxyNodeBegin no rule lets node %s act for node %s\n", own,
                      target);
                code = REFUSED;
            }
        }
    }
    // Closes only what this call opened; the refusals decided before the open leave the flag
    // false.
    if (opened)
        npDb->qzDbNodeProxyDbClose(0, 0);
    uint16_t opRc = 0;
    // Refusals are kept with the base added and sent without it: REFUSED is the base plus 16, so
    // the client receives 16.
    if (code > VS_RC_PROXY_OP_BASE)
        opRc = (uint16_t)(code - VS_RC_PROXY_OP_BASE);
    else if (code != 0)
        opRc = (uint16_t)code;
    // The answer is built in a fresh buffer made the current one.
    uint8_t *buffer = s->getSessionBuffer();
    if (buffer == nullptr)
        return 136;
    // The verb's buffer was released right after the parse, so the session's buffer object is
    // given this one, with the size of a pool buffer.
    s->getSessionBufferObject()->Attach(buffer, JyxccSession::poolBufferSize());
    return cu->vscuSendProxyNodeOpResp(s, opRc, 1, target, platform, settings, affinity);
}
