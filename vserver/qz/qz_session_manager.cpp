// The snapshot-manager session: the verb loop, identification, sign-on
// with the password challenge, the administrative sign-on, ping and
// confirm.  The transaction, backup, query and policy-set handlers are in
// qz_txn_handlers.cpp, qz_query_handlers.cpp and qz_policy_set.cpp.
#include "vserver/qz/qz_session_manager.h"

#include <cstring>
#include <new>

#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_ciphers.h"
#include "transforms/crypto.h"
#include "verbs/verb_fields.h"
#include "vserver/core/anchor.h"
#include "vserver/core/vs_session.h"
#include "vserver/qz/policy_enforcer.h"
#include "vserver/qz/qz_password.h"
#include "vserver/qz/qz_session_internal.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/txn_verbs.h"
#include "vserver/qzdb/qzdb_record.h"
#include "vserver/qzdb/qzdb_store.h"

// Receives one verb after another, checks it against the session's sign-on and transaction state,
// and passes it to a handler that answers through cu. A peer identifies, signs on and passes the
// password challenge, after which begin verbs open a transaction that most other verbs need.
// signedOn and inTxn, set mainly by the loop, carry that state from one verb to the next, while
// txnInserts holds what would have to be undone. The received verb sits in one buffer object
// shared by the loop and the handlers, so it must go back before another is attached. Handler
// errors are traced and the loop goes on; a few verbs and a failed receive end it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The function bitmap every database control record holds; answered when
// the node-proxy database cannot be read.
const uint8_t FIXED_FUNC_MAP[VS_FUNCMAP_LEN] = {0xF7, 0x7B, 0xBF, 0x6E, 0xF6, 0x80, 0, 0,
                                                0,    0,    0,    0,    0,    0,    0, 0x02};

constexpr uint8_t SIGNON_REFUSED = 16;
constexpr uint8_t AUTH_PASSED = 1, AUTH_FAILED = 2;
constexpr unsigned DES_KEY = 8;
constexpr char DUMP_SUBDIR[] = "/.ZimQzDumps";

// Clears a key or plaintext buffer when the scope ends, so each early return in Authenticate is
// covered without its own cleanup. Declare it after the buffer it points to: locals are destroyed
// in reverse order, so the bytes still exist when they are cleared. explicit_bzero is used because
// a plain memset of a dying buffer may be dropped by the optimizer.
struct Wipe {
    uint8_t *p;
    size_t n;
    ~Wipe() { explicit_bzero(p, n); }
};

} // namespace

namespace qzsm {

// May be called any number of times. The pointer is saved first because Attach(nullptr, 0)
// detaches it from the buffer object; a second call then finds no data and does nothing. That is
// why handlers can release early and the loop can still release after each verb without giving the
// same buffer back twice.
void release(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data != nullptr) {
        uint8_t *verb = b->data;
        b->Attach(nullptr, 0);
        s->returnSessionBuffer(verb);
    }
}

bool lengthOk(const DString &text, int max) { return text.length() <= max; }

// Offsets here count from data, which begins at record byte 40, so the default flag at data + 24
// is record byte 64 and the active flag at data + 20 is record byte 60. These readers do not test
// r for null.
uint32_t policyDefault(const qzDbPolicyQueryResults *r) { return qzGet32(r->data + 24); }
uint32_t policyActive(const qzDbPolicyQueryResults *r) { return qzGet32(r->data + 20); }
uint32_t mcNumber(const qzDbPolicyQueryResults *r) { return qzGet32(r->data + 16); }
uint32_t cgNumber(const qzDbPolicyQueryResults *r) { return qzGet32(r->data + 12); }
// Points into the result record itself, so the text is usable only until that result is freed.
const char *policyDescription(const qzDbPolicyQueryResults *r) {
    return reinterpret_cast<const char *>(r->data + 28);
}

// The caller must have the database open. Only the first result is examined, and the name must
// match exactly, case included. When the answer is false the outputs are left untouched, so
// callers set their defaults beforehand, as Authenticate does with admin = 0. Each output pointer
// may be null when that field is not wanted.
bool lookupNode(qzDbNodeProxyDatabase *db, const char *node, uint32_t *admin, nfDate *lastAccess,
                char *domain) {
    qzNodeCriteria crit{};
    snprintf(crit.node, sizeof crit.node, "%s", node);
    qzQueryHandle *h = db->qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &crit);
    if (h == nullptr)
        return false;
    bool known = false;
    void *r = nullptr;
    if (db->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0 && r != nullptr) {
        auto *n = static_cast<qzDbNodeQueryResults *>(r);
        if (strcmp(n->node, node) == 0) {
            known = true;
            if (admin != nullptr)
                *admin = qzGet32(n->data);
            // The date takes data bytes 12 to 18 and the domain follows directly at 19 to 49. The
            // last of those 31 bytes is overwritten with a terminator, so a domain is cut to 30
            // characters at most.
            if (lastAccess != nullptr)
                memcpy(lastAccess, n->data + 12, 7);
            if (domain != nullptr) {
                memcpy(domain, n->data + 19, 31);
                domain[30] = '\0';
            }
        }
        // The result is freed before its query is ended, and both happen whether or not the name
        // matched.
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
    }
    qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    return known;
}

} // namespace qzsm

using qzsm::release;

// Construction does not report failure. A missing store leaves the database pointers null, and a
// failed allocation leaves cu null; smExecuteSession tests for both and returns 131 or 102 before
// it receives any verb.
ZolQZVirtualServerSessionManager::ZolQZVirtualServerSessionManager()
    : signedOn(0), adminProved(0), inTxn(0), txnResult(0), groupAction(0), groupId(0),
      groupLeaderId(0), groupType(0), groupLeaderInserted(0), lastVerb(0),
      txnInserts(new_LinkedList(StandardFreeDestructor, 0)), store(nullptr), npDb(nullptr),
      fsDb(nullptr), objDb(nullptr), cu(new (std::nothrow) ZolVirtualServerLanFreeCU()),
      enforcer(nullptr) {
    txnNode[0] = '\0';
    // The store comes from slot 1 of the global anchor. The store, its databases and its policy
    // enforcer are borrowed, so the destructor deletes only cu and the insert list.
    store = GvsAnchorP != nullptr ? static_cast<VSQZ *>(GvsAnchorP->get(1)) : nullptr;
    if (store != nullptr) {
        npDb = store->getNodeProxyDb();
        fsDb = store->getFilespaceDb();
        objDb = store->getObjectDb();
        enforcer = store->getPolicyEnforcer();
        // No password set by the program: the installation's file, if any.
        char set[72] = {};
        qzGetPassword(set, sizeof set);
        // The file is read only when no password is set yet, so one set by the program wins. The
        // path's 32 spare bytes hold the 30-character suffix that passwordFile appends and the
        // terminator. A result of 104 is passed over silently; other failures are traced, and
        // without a password every challenge fails.
        if (set[0] == '\0') {
            char path[QZ_PATH_LEN + 32];
            passwordFile(store, path, sizeof path);
            int rc = qzLoadPasswordFile(path);
            if (rc != 0 && rc != 104)
                TRACE(TR_SESSION, "snapshot-manager password file %s refused, rc=%d\n", path, rc);
        }
        explicit_bzero(set, sizeof set);
    }
}

// With no store the path is relative to the current directory. A result longer than size is cut
// but still terminated, so callers must leave room for the fixed suffix.
void ZolQZVirtualServerSessionManager::passwordFile(const VSQZ *store, char *out, unsigned size) {
    if (out == nullptr || size == 0)
        return;
    snprintf(out, size, "%s/.ZimQzDatabases/ZimQzPassword",
             store != nullptr ? store->stagingDirectory() : ".");
}

ZolQZVirtualServerSessionManager::~ZolQZVirtualServerSessionManager() {
    delete cu;
    if (txnInserts != nullptr)
        delete_LinkedList(txnInserts);
}

void ZolQZVirtualServerSessionManager::dumpDirectory(const VSQZ *store, char *out, unsigned size) {
    if (out == nullptr || size == 0)
        return;
    snprintf(out, size, "%s%s", store != nullptr ? store->stagingDirectory() : ".", DUMP_SUBDIR);
}

DString ZolQZVirtualServerSessionManager::sessionNode(ZolVirtualServerSession *s) {
    return s->sessGetString(vsNodeName);
}

// Resets what belongs to one transaction and leaves signedOn and adminProved alone, so a sign-on
// outlasts its transactions. The list is emptied but kept for the next one. Call undoInserts()
// before this when a transaction is being abandoned, because afterwards the record of its inserts
// is gone.
void ZolQZVirtualServerSessionManager::clearTxnState() {
    inTxn = 0;
    txnResult = 0;
    groupAction = 0;
    groupId = 0;
    groupLeaderId = 0;
    groupType = 0;
    groupLeaderInserted = 0;
    if (txnInserts != nullptr)
        llDeleteAllItems(txnInserts);
    txnNode[0] = '\0';
}

int ZolQZVirtualServerSessionManager::smExecuteSession(ZolVirtualServerSession *s) {
    if (s == nullptr)
        return 113;
    s->sessSetUint8(vsPeerCharSet, 21);
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b == nullptr || cu == nullptr || txnInserts == nullptr)
        return 102;
    if (store == nullptr || npDb == nullptr || fsDb == nullptr || objDb == nullptr ||
        enforcer == nullptr) {
        TRACE(TR_SESSION, "smExecuteSession(): no snapshot-manager store; session ends.\n");
        return 131;
    }
    // A failed store initialization does not end the session. The flag makes DoIdentify answer
    // with the fixed function map and DoSignOn refuse with 131, so the peer gets proper replies
    // instead of a dropped connection.
    int initRc = store->getInitResult();
    if (initRc != 0) {
        TRACE(TR_SESSION, "Failed to initialize virtual server database classes RC:%d\n", initRc);
        s->sessSetBool(vsDbUnusable, true);
    }

    // result is what the caller gets, while rc belongs to a single verb. A handler's error
    // therefore does not become the session's return value: after a refused verb followed by a
    // sign-off, the method still returns 0.
    int result = 0;
    bool ended = false;
    uint32_t previous = 0;
    while (!ended) {
        uint8_t *verb = nullptr;
        int rc = s->sessRecvVerb(&verb);
        if (rc != 0) {
            TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
            result = rc;
            break;
        }
        s->clearCurRecvBufferP(verb);
        b->Attach(verb, JyxccSession::poolBufferSize());
        // A value of 8 in byte 2 marks the extended header: 12 bytes, with a four-byte length at
        // offset 8. Otherwise the header has 4 bytes and its length is the two-byte field at the
        // start. The length is used here only for the trace.
        bool ext = verb[2] == 8;
        uint32_t code = cuGetVerbCode(verb);
        uint32_t length = ext ? GetFour(verb + 8) : GetTwo(verb);
        TRACE(TR_VERBINFO,
              "Got the verb: verbType = %X %s, verbLen = %d, verbIsExt = %s, verbSize= %d\n",
              code, trVerbType(code), (int)length, ext ? "TRUE" : "FALSE", ext ? 12 : 4);
        // End verbs are not recorded, so while DoEndTxn runs lastVerb still names the verb that
        // came before the end. The local previous does include them.
        if (code != VS_VB_ENDTXN && code != VS_VB_ENDTXN_ENH)
            lastVerb = code;

        // Both states are read before the switch, so a handler that changes signedOn or inTxn
        // affects the checks from the next verb on, not the current one.
        const bool on = signedOn != 0, txn = inTxn != 0;
        // Gives the verb back when its precondition fails; the case then yields 113 without
        // calling the handler. The session stays up, so the peer can still sign on or begin a
        // transaction.
        auto needs = [&](bool ok) {
            if (!ok)
                release(s);
            return ok;
        };
        rc = 0;
        switch (code) {
        case VS_VB_DATA:
            TRACE(TR_VERBINFO, "received data verb\n");
            release(s);
            break;
        case VS_VB_EXTDATA:
            TRACE(TR_VERBINFO, "received extended data verb\n");
            release(s);
            break;
        case VS_VB_CONFIRM: rc = DoConfirm(s); break;
        case VS_VB_BEGINTXN: rc = needs(on) ? DoBeginTxn(s) : 113; break;
        case VS_VB_BEGINTXN_ENH: rc = needs(on) ? DoBeginTxnEnhanced(s) : 113; break;
        case VS_VB_ENDTXN: rc = needs(on && txn) ? DoEndTxn(s, txnResult, false, true) : 113; break;
        case VS_VB_ENDTXN_ENH:
            rc = needs(on && txn) ? DoEndTxn(s, txnResult, true, true) : 113;
            break;
        case VS_VB_SIGNOFF:
            TRACE(TR_VERBINFO, "VB_SignOff received after verb %X %s\n", previous,
                  trVerbType(previous));
            release(s);
            signedOn = 0;
            ended = true;
            break;
        case VS_VB_PING: rc = DoPing(s); break;
        case VS_VB_SIGNON:
            // A new sign-on replaces the old one: until its challenge
            // passes the session is nobody.
            if (inTxn)
                undoInserts();
            clearTxnState();
            signedOn = 0;
            // Administrative proof is tied to the sign-on it followed, so a new sign-on drops it
            // together with the proxy state, even when the new node is the same as before.
            adminProved = 0;
            s->sessSetBool(vsProxyActive, false);
            rc = DoSignOn(s);
            // DoSignOn returns 0 only after the challenge has passed and the node's entry is
            // written, so this is the one place that sets signedOn to 1.
            if (rc == 0)
                signedOn = 1;
            break;
        case VS_VB_IDENTIFY: rc = DoIdentify(s); break;
        case VS_VB_SIGNONASADMIN: rc = needs(on && txn) ? DoSignOnAsAdmin(s) : 113; break;
        case VS_VB_BACKQRY:
        case VS_VB_BACKQRY_ENH3:
        case VS_VB_BACKQRYGROUPS:
            rc = needs(on && txn) ? DoBackQry(s, code) : 113;
            break;
        case VS_VB_OBJRTRV: rc = needs(on && txn) ? DoObjRtrv(s) : 113; break;
        case VS_VB_BACKDEL: rc = needs(on && txn) ? DoBackDel(s) : 113; break;
        case VS_VB_BACKREBIND: rc = needs(on && txn) ? DoBackRebind(s) : 113; break;
        case VS_VB_BACKUPD: rc = needs(on && txn) ? DoBackUpd(s) : 113; break;
        case VS_VB_BACKRENAME_ENH: rc = needs(on && txn) ? DoBackRenameEnhanced(s) : 113; break;
        case VS_VB_OBJECTDEL: rc = needs(on && txn) ? DoObjectDel(s) : 113; break;
        // Needs an open transaction but does not test the sign-on. After an error inTxn is
        // cleared, and verbs that need a transaction get 113 until another begin arrives.
        case VS_VB_PSQRY:
            rc = needs(txn) ? DoPSQry(s) : 113;
            if (rc != 0)
                inTxn = 0;
            break;
        case VS_VB_OPTQRY:
            // Inside a transaction this query is answered by ending the transaction. Outside one
            // it ends the whole session with 113.
            if (txn) {
                rc = DoEndTxn(s, 0, false, false);
                inTxn = 0;
            } else {
                release(s);
                result = 113;
                ended = true;
            }
            break;
        case VS_VB_FSADD: rc = needs(on && txn) ? DoFSAdd(s) : 113; break;
        // A refused update also stores 113 in txnResult, the value the end verbs hand to DoEndTxn,
        // unlike other refusals, which leave that field alone.
        case VS_VB_FSUPD:
            if (needs(on && txn)) {
                rc = DoFSUpd(s);
            } else {
                rc = 113;
                txnResult = 113;
            }
            break;
        case VS_VB_FSQRY: rc = needs(on && txn) ? DoFSQry(s) : 113; break;
        case VS_VB_BACKINSNORM_ENH: rc = needs(on && txn) ? DoBackInsNormEnhanced(s) : 113; break;
        case 0xDA: // VerUpd: accepted, nothing kept
            release(s);
            break;
        case VS_VB_ADMCMD: rc = needs(on) ? DoAdmCmd(s) : 113; break;
        case VS_VB_GROUPHANDLER: rc = needs(on && txn) ? DoGroupHandler(s) : 113; break;
        case VS_VB_PROXYNODEBEGIN: rc = needs(on) ? DoProxyNodeBegin(s) : 113; break;
        case VS_VB_PROXYNODEQRY: rc = needs(on && txn) ? DoProxyNodeQry(s) : 113; break;
        case VS_VB_REGISTERCAD:
            rc = needs(on && txn) ? DoRegisterCad(s) : 113;
            if (rc != 0)
                inTxn = 0;
            break;
        default:
            TRACE(TR_VERBINFO,
                  "received unimplemented or unexpected verb %x received, killing session (note: "
                  "client may crash, hang or attempt a re-connection)\n",
                  code);
            release(s);
            result = 109;
            ended = true;
            break;
        }
        // Whatever a handler left behind goes back.
        release(s);
        if (rc != 0 && rc != 121 && rc != 2)
            TRACE(TR_VERBINFO, "Verb %x %s returned error %d\n", code, trVerbType(code), rc);
        // This runs after the handler, so anything a begin handler put in the transaction fields
        // is reset here. inTxn must be set after clearTxnState(), which zeroes it. For the end
        // verbs the reset comes late for the opposite reason: DoEndTxn still needs the state.
        if (code == VS_VB_BEGINTXN || code == VS_VB_BEGINTXN_ENH) {
            // A transaction begun over an open one: what the open one
            // inserted was never committed.
            if (inTxn)
                undoInserts();
            clearTxnState();
            inTxn = 1;
        } else if (code == VS_VB_ENDTXN || code == VS_VB_ENDTXN_ENH) {
            clearTxnState();
        }
        previous = code;
    }
    // A transaction the session leaves open is not committed.
    if (inTxn)
        undoInserts();
    clearTxnState();
    // Reached however the loop ended: sign-off, receive error or unexpected verb. The returns
    // before the loop do not pass here.
    store->ObjDbClose();
    return result;
}

// The map is copied while the database is open, and the database is closed again before the answer
// is sent. If it cannot be opened, the session is marked unusable, so a sign-on that follows is
// refused with 131 although identification itself succeeded.
int ZolQZVirtualServerSessionManager::DoIdentify(ZolVirtualServerSession *s) {
    int rc = cu->vscuGetIdentifyRequest(s);
    if (rc != 0)
        return rc;
    bool fixed = true;
    if (!s->sessGetBool(vsDbUnusable)) {
        int orc = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
        if (orc == 0) {
            memcpy(s->serverFuncMap, npDb->functionMap(), VS_FUNCMAP_LEN);
            npDb->qzDbNodeProxyDbClose(0, 0);
            fixed = false;
        } else {
            TRACE(TR_SESSION, "DoIdentify() cannot open node-proxy data base rc=%d\n", orc);
            s->sessSetBool(vsDbUnusable, true);
        }
    }
    if (fixed)
        memcpy(s->serverFuncMap, FIXED_FUNC_MAP, VS_FUNCMAP_LEN);
    return cu->vscuSendIdentifyResp(s);
}

// Sends the same replies in the same order as an accepted sign-on: for an idType other than 1 the
// enhanced response first, then the plain one. The return value reports only the sending, so
// DoSignOn supplies its own refusal code when this gives 0.
int ZolQZVirtualServerSessionManager::reportErrorFromDoSignOn(ZolVirtualServerSession *s,
                                                              uint8_t idType, uint8_t result) {
    release(s);
    int rc = 0;
    if (idType != 1) {
        rc = cu->vscuSendSignOnEnhancedResp(s, result);
        if (rc != 0)
            return rc;
    }
    return cu->vscuSendSignOnResp(s, 1, result);
}

int ZolQZVirtualServerSessionManager::DoSignOn(ZolVirtualServerSession *s) {
    vsSignOn_t signOn{};
    int rc = cu->vscuGetSignOn(s, s->getSessionBufferObject()->data, 21, &signOn);
    release(s);
    if (rc != 0)
        return rc;
    char node[QZ_NODE_NAME_MAX + 2] = {};
    // A bad name is only noted here. Refusing at once would leave the second verb of an enhanced
    // sign-on unread, and the loop would then take it for a new request.
    bool nameOk = signOn.id.length() <= (int)QZ_NODE_NAME_MAX;
    if (nameOk) {
        signOn.id.copyTo(node, sizeof node);
        nameOk = qzNodeNameValid(node);
    }
    if (signOn.idType != 1) {
        // The enhanced sign-on's second verb comes first, whatever the
        // answer is.
        uint8_t *verb = nullptr;
        rc = s->sessRecvVerb(&verb);
        if (rc != 0) {
            TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
            return rc;
        }
        s->clearCurRecvBufferP(verb);
        s->getSessionBufferObject()->Attach(verb, JyxccSession::poolBufferSize());
        vsSignOnEnhanced_t enhanced{};
        DString host;
        rc = cuGetVerbCode(verb) == VS_VB_SIGNON_ENH2
                 ? cu->ZolVirtualServerCU::vscuGetSignOnEnhanced2(s, verb, 21, &enhanced, &host)
                 : cu->vscuGetSignOnEnhanced(s, verb, 21, &enhanced);
        release(s);
        if (rc != 0)
            return rc;
        s->sessSetString(vsUserId, enhanced.userId);
    }
    if (s->sessGetBool(vsDbUnusable) || !nameOk) {
        if (!nameOk)
            TRACE(TR_SESSION, "DoSignOn(): node name not usable; sign-on refused\n");
        // An unusable database takes precedence over a bad name: 131 rather than 109 when both
        // apply. The peer sees SIGNON_REFUSED in either case; these codes go only to the loop.
        int refusal = s->sessGetBool(vsDbUnusable) ? 131 : 109;
        rc = reportErrorFromDoSignOn(s, signOn.idType, SIGNON_REFUSED);
        // A refused sign-on never signs the session on.
        return rc != 0 ? rc : refusal;
    }
    // Stored only after the name has been checked, because Authenticate takes the node from the
    // session and not from a parameter. The zero responses below accept the request and open the
    // challenge; they do not yet mean the node is proven.
    s->sessSetString(vsNodeName, DString(node));
    if (signOn.idType != 1) {
        rc = cu->vscuSendSignOnEnhancedResp(s, 0);
        if (rc != 0)
            return rc;
    }
    rc = cu->vscuSendSignOnResp(s, 1, 0);
    if (rc != 0)
        return rc;
    char platform[81] = {};
    signOn.platform.copyTo(platform, sizeof platform);
    return Authenticate(s, signOn.sessType, platform);
}

// The challenge: the client sends E_P(A || B) under the password key P,
// the server answers E_A(B || C) with its own challenge C, and the client
// proves itself with E_A(C).  A becomes the session key.
int ZolQZVirtualServerSessionManager::Authenticate(ZolVirtualServerSession *s, uint8_t mode,
                                                   const char *platform) {
    // Modes 4 and 5 use the extended form of each message in the exchange, with a second buffer
    // beside the first. DoSignOnAsAdmin always asks for mode 4.
    const bool ex = mode == 4 || mode == 5;
    DString nodeText = s->sessGetString(vsNodeName);
    char node[QZ_NODE_NAME_MAX + 2] = {};
    nodeText.copyTo(node, sizeof node);

    int rc = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
    if (rc != 0) {
        TRACE(TR_SESSION, "Authenticate() cannot open node-proxy data base rc=%d\n", rc);
        return rc;
    }
    // The node's entry as it is: its last access and its administrator
    // flag, which a sign-on keeps.
    nfDate lastAccess{};
    uint32_t admin = 0;
    bool known = qzsm::lookupNode(npDb, node, &admin, &lastAccess, nullptr);
    // From here on every return must go through done(), which closes the database opened above and
    // passes the code along.
    auto done = [&](int code) {
        npDb->qzDbNodeProxyDbClose(0, 0);
        return code;
    };

    s->sessSetUint8(vsCipherType, CRYPTO_DES56);
    int crc = 0;
    Crypto *crypto = new_Crypto(CRYPTO_DES56, &crc);
    if (crypto == nullptr)
        return done(crc != 0 ? crc : 102);
    // Frees the cipher object on each way out, as done() does not.
    struct CryptoHolder {
        Crypto *c;
        ~CryptoHolder() { delete_Crypto(c); }
    } holder{crypto};

    uint8_t serverChallenge[DES_KEY] = {}, sessionKey[VS_SESSKEY_LEN] = {};
    uint8_t plain[VS_AUTH_MSG_MAX + 16] = {};
    Wipe w1{serverChallenge, sizeof serverChallenge}, w2{sessionKey, sizeof sessionKey},
        w3{plain, sizeof plain};
    if (crypto->utRandKey(serverChallenge) != 1)
        return done(137);

    JyxccBuffer msg(VS_AUTH_MSG_MAX), other(VS_AUTH_MSG_MAX);
    if (msg.data == nullptr || other.data == nullptr)
        return done(102);
    rc = ex ? cu->vscuGetSignOnAuthEx(s, 1, &msg, &other) : cu->vscuGetSignOnAuth(s, 1, &msg);
    if (rc != 0)
        return done(rc);

    // No password set: nothing can prove itself.
    char password[72] = {};
    qzGetPassword(password, sizeof password);
    bool passed = false;
    unsigned produced = 0;
    // The message must hold at least A and B, 8 bytes each, so 16 in all; the upper bound keeps
    // the decrypted text within plain. A message outside that range, or a missing password, skips
    // the exchange but still gets a failure verdict below.
    if (password[0] != '\0' && msg.length >= 2 * DES_KEY && msg.length <= VS_AUTH_MSG_MAX) {
        uint32_t out = sizeof plain;
        rc = decryptBufferWithPswd(CRYPTO_DES56, password, msg.data, msg.length, plain, &out, 21);
        explicit_bzero(password, sizeof password);
        if (rc != 0)
            return done(rc);
        // After decryption plain bytes 0 to 7 are A and bytes 8 to 15 are B. Returning B under A
        // shows the client that the server knew the password, since both values were sent under
        // the password key.
        memcpy(sessionKey, plain, DES_KEY);
        s->sessSetSessKey(sessionKey);
        s->sessSetUint8(vsAdmEnciphered, 1);
        // E_A(B || C).
        uint8_t answer[2 * DES_KEY];
        memcpy(answer, plain + DES_KEY, DES_KEY);
        memcpy(answer + DES_KEY, serverChallenge, DES_KEY);
        rc = crypto->cipherData(CRYPTO_ENCRYPT, sessionKey, answer, sizeof answer, msg.data,
                                &produced);
        explicit_bzero(answer, sizeof answer);
        if (rc != 0)
            return done(rc);
        msg.length = produced;
        // The buffers are reused in both directions, so the lengths are set by hand: the second
        // buffer goes out empty, and msg is emptied before the client's proof is read into it.
        other.length = 0;
        rc = ex ? cu->vscuSendSignOnAuthEx(s, &msg, &other) : cu->vscuSendSignOnAuth(s, &msg);
        if (rc != 0)
            return done(rc);
        msg.length = 0;
        rc = ex ? cu->vscuGetSignOnAuthEx(s, 1, &msg, &other) : cu->vscuGetSignOnAuth(s, 1, &msg);
        if (rc != 0)
            return done(rc);
        // The proof is exactly one 8-byte block. It is decrypted with A and must equal C, which
        // was drawn at random for this exchange, so a recorded proof from an earlier sign-on does
        // not match. Any other length leaves passed false.
        if (msg.length == DES_KEY) {
            uint8_t proof[DES_KEY] = {};
            rc = crypto->cipherData(CRYPTO_DECRYPT, sessionKey, msg.data, DES_KEY, proof,
                                    &produced);
            passed = rc == 0 && produced == DES_KEY &&
                     memcmp(proof, serverChallenge, DES_KEY) == 0;
            explicit_bzero(proof, sizeof proof);
        }
        explicit_bzero(msg.data, msg.capacity);
    } else {
        explicit_bzero(password, sizeof password);
        TRACE(TR_SESSION, "Authenticate(): no snapshot-manager password set or no usable "
                          "message; the challenge fails\n");
    }
    if (!passed) {
        // Nothing of the exchange stays with the session.
        memset(sessionKey, 0, sizeof sessionKey);
        s->sessSetSessKey(sessionKey);
        s->sessSetUint8(vsAdmEnciphered, 0);
    }
    nfDate zero{};
    uint8_t verdict = passed ? AUTH_PASSED : AUTH_FAILED;
    // The verdict goes out before the entry is updated, and lastAccess was read before that too,
    // so the client is told of its previous access, not this one. For an unknown node the date is
    // all zeros.
    rc = ex ? cu->vscuSendAuthResultEx(s, &lastAccess, &zero, verdict, 137)
            : cu->vscuSendAuthResult(s, &lastAccess, verdict);
    if (rc != 0)
        return done(rc);
    if (!passed) {
        TRACE(TR_SESSION, "Authenticate(): node %s failed the password challenge\n", node);
        return done(137);
    }
    // Proven: the node's entry is written now, and only now: a new node in
    // the default domain, never an administrator, with no proxy rules; a
    // known node keeps its domain and its administrator flag.
    rc = npDb->qzDbNodeProxyDbAddUser(node, 1, platform, nullptr, nullptr,
                                      known ? nullptr : "STANDARD", (int)admin);
    // A failed write is traced and returned, so the loop leaves signedOn at 0.
    if (rc != 0)
        TRACE(TR_SESSION, "Authenticate call to qzDbNodeProxyDbAddUser failed returned %d, node %s\n",
              rc, node);
    return done(rc);
}

// Runs the challenge a second time for the node already in the session. The request is
// acknowledged first, because the client's first authentication message is read inside
// Authenticate.
int ZolQZVirtualServerSessionManager::DoSignOnAsAdmin(ZolVirtualServerSession *s) {
    int rc = cu->vscuGetSignOnAsAdmin(s, s->getSessionBufferObject()->data);
    release(s);
    if (rc != 0)
        return rc;
    rc = cu->vscuSendSignOnAsAdminResp(s);
    if (rc != 0)
        return rc;
    rc = Authenticate(s, 4, nullptr);
    TRACE(TR_SESSION, "DoSignOnAsAdmin Authenticate Rc = %d\n", rc);
    // Each attempt that reaches the challenge overwrites the flag, so a failed one also withdraws
    // an earlier proof.
    adminProved = rc == 0 ? 1 : 0;
    // The end of the transaction is sent whether or not the challenge passed, and the peer must
    // begin a new transaction before its next transactional verb.
    SendEndTxn(s, 0);
    inTxn = 0;
    return rc;
}

int ZolQZVirtualServerSessionManager::DoPing(ZolVirtualServerSession *s) {
    int rc = cu->vscuGetPingRequest(s);
    if (rc != 0)
        return rc;
    return cu->vscuSendPingResp(s);
}

// Needs neither sign-on nor transaction. Nothing is read from the verb, so its buffer goes back
// before the answer is sent.
int ZolQZVirtualServerSessionManager::DoConfirm(ZolVirtualServerSession *s) {
    release(s);
    return cu->vscuSendConfirmResp(s);
}
