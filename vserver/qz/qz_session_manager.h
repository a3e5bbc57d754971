// The snapshot-manager mode's per-session manager: the verb loop of one
// "VS_QZMode" session from its sign-on to its sign-off, with the session's
// sign-on, transaction and group state.  It finds its databases through
// the snapshot-manager store in slot 1 of the virtual server's anchor;
// while there is none every session ends at once with 131.
//
// Who the caller is: the node named in the SignOn, once it has proved the
// shared snapshot-manager password (qz_password.h) in the challenge; the
// node entry is written only then, as a non-administrator and without
// proxy rules.  Every later verb works on the session's node (or on the
// proxy target after a ProxyNodeBegin), never on a node a verb names.
// Administrative commands need a session that also passed the challenge
// of the administrative sign-on.
#pragma once

#include <cstdint>

#include "foundation/dstring.h"

class ZolVirtualServerSession;
class ZolVirtualServerLanFreeCU;
class ZolPolicyEnforcer;
class VSQZ;
class qzDbNodeProxyDatabase;
class qzDbFilespaceDatabase;
class qzDbObjectVersions;
struct LinkedList_t;
struct qzDbPolicyQueryResults;

class ZolQZVirtualServerSessionManager {
public:
    ZolQZVirtualServerSessionManager();
    ~ZolQZVirtualServerSessionManager();
    ZolQZVirtualServerSessionManager(const ZolQZVirtualServerSessionManager &) = delete;
    ZolQZVirtualServerSessionManager &operator=(const ZolQZVirtualServerSessionManager &) = delete;

    // 0 after a SignOff, else the code that ended the session (131: no
    // store).
    int smExecuteSession(ZolVirtualServerSession *session);

    // The dump directory of the administrative DUMP command: a fixed
    // directory below the store's staging directory.
    static void dumpDirectory(const VSQZ *store, char *out, unsigned size);
    // The installation's snapshot-manager password file, read when the
    // process has no password set: "ZimQzPassword" in the store's
    // database directory, a 0600 file of the user the server runs as.
    static void passwordFile(const VSQZ *store, char *out, unsigned size);
    // The reason byte of an EndTxn that ends a transaction with code: a
    // code above 502 is sent as 1, any other by its low byte.
    static int endTxnReason(int code) { return code > 502 ? 1 : code & 0xFF; }

private:
    // ---- frame and sign-on ----
    int DoIdentify(ZolVirtualServerSession *s);
    int DoSignOn(ZolVirtualServerSession *s);
    int reportErrorFromDoSignOn(ZolVirtualServerSession *s, uint8_t idType, uint8_t result);
    int Authenticate(ZolVirtualServerSession *s, uint8_t mode, const char *platform);
    int DoSignOnAsAdmin(ZolVirtualServerSession *s);
    int DoPing(ZolVirtualServerSession *s);
    int DoConfirm(ZolVirtualServerSession *s);

    // ---- transactions and backups ----
    int DoBeginTxn(ZolVirtualServerSession *s);
    int DoBeginTxnEnhanced(ZolVirtualServerSession *s);
    int DoEndTxn(ZolVirtualServerSession *s, int vote, bool enhanced, bool readVote);
    int SendEndTxn(ZolVirtualServerSession *s, int code);
    int DoBackInsNormEnhanced(ZolVirtualServerSession *s);
    int DoBackUpd(ZolVirtualServerSession *s);
    int DoBackDel(ZolVirtualServerSession *s);
    int DoObjectDel(ZolVirtualServerSession *s);
    int DoObjRtrv(ZolVirtualServerSession *s);
    int DoBackRebind(ZolVirtualServerSession *s);
    int DoBackRenameEnhanced(ZolVirtualServerSession *s);
    void DoAddObjIdToPolListAfterRename(uint32_t fsID, const char *hl, const char *ll);
    int DoGroupHandler(ZolVirtualServerSession *s);
    int DoGroupActionAssignTo(ZolVirtualServerSession *s, uint8_t groupType, uint64_t groupId,
                              uint32_t count, LinkedList_t *ids);
    int GetMCToUse(const char *domain, const char *mc, char *out, unsigned size);
    void undoInserts();

    // ---- queries, file spaces, registration, administration ----
    int DoBackQry(ZolVirtualServerSession *s, uint32_t code);
    int DoFSQry(ZolVirtualServerSession *s);
    int DoFSAdd(ZolVirtualServerSession *s);
    int DoFSUpd(ZolVirtualServerSession *s);
    int DoRegisterCad(ZolVirtualServerSession *s);
    int DoProxyNodeBegin(ZolVirtualServerSession *s);
    int DoProxyNodeQry(ZolVirtualServerSession *s);
    int QueryNode(const char *node, char *address, char *port, uint8_t settings[5]);
    int DoAdmCmd(ZolVirtualServerSession *s);

    // ---- policy set ----
    int DoPSQry(ZolVirtualServerSession *s);
    // area: the growing byte area the items are appended to.
    int FormatMgmtClass(void *area, const qzDbPolicyQueryResults *mc);
    static int FormatBackupCopyGroup(void *area, const qzDbPolicyQueryResults *cg);

    // The node the session works on: the proxy target while it acts for
    // one, else its own.
    static DString sessionNode(ZolVirtualServerSession *s);
    // Checks the names of a verb's object (109 when too long, as the
    // transaction's result), copies them into h (HL_MAX + 2 bytes) and l
    // (LL_MAX + 2) and opens the session node's objects database under its
    // lock: 0, or the failure, also recorded as the transaction's result.
    int lockNamedObject(ZolVirtualServerSession *s, const DString &hl, const DString &ll, char *h,
                        char *l);
    void clearTxnState();

    int signedOn;
    int adminProved;
    int inTxn;
    int txnResult;
    uint16_t groupAction;
    uint64_t groupId;
    uint64_t groupLeaderId;
    uint8_t groupType;
    int groupLeaderInserted;
    uint32_t lastVerb;
    LinkedList_t *txnInserts; // versions the open transaction touched
    char txnNode[64];         // the node whose objects database they are in
    VSQZ *store;
    qzDbNodeProxyDatabase *npDb;
    qzDbFilespaceDatabase *fsDb;
    qzDbObjectVersions *objDb;
    ZolVirtualServerLanFreeCU *cu;
    ZolPolicyEnforcer *enforcer;
};
