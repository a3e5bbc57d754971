/*
 * Keeps policy definitions, client nodes and proxy rules as fixed-size records under text keys in
 * a qzDbDatabase. An update takes updateMutex, builds key and record in the shared keyBuf and
 * recordBuf, looks the key up, and then writes or deletes. A query runs to its end under
 * queryMutex and leaves copies of the matching entries in a queue, closed by an end marker, which
 * the caller then empties and ends. Numbers for management classes and copy groups come from two
 * counters, kept both in a global record and in the control record.
 */
#include "vserver/qzdb/node_proxy_db.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

#define NPDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_NPDB, __VA_ARGS__)

namespace {

constexpr char GLOBAL_KEY[] = "::0::GLOBALINFO";
// The built-in policy has this name at all its levels. The delete methods compare against it to
// protect those entries.
constexpr char DEFAULT_NAME[] = "STANDARD";

// The length limit matters as much as the empty test: the query callback parses names back into
// buffers of exactly this maximum plus the terminator.
bool policyNameOk(const char *s) { return s && *s && strlen(s) <= QZ_POLICY_NAME_MAX; }
bool nodeNameOk(const char *s) { return s && *s && strlen(s) <= QZ_NODE_NAME_MAX; }

// Text longer than room - 1 bytes is cut. Bytes behind the terminator are left alone, so "Linux"
// written over "Windows" ends properly but leaves the final 's' behind it.
void putText(unsigned char *at, const char *text, size_t room) {
    size_t n = strnlen(text, room - 1);
    memcpy(at, text, n);
    at[n] = '\0';
}

} // namespace

// The values are positional and must stay in the field order of kindInfo. The constructor hands
// this table to the base class.
const qzDbDatabase::kindInfo qzDbNodeProxyDatabase::kind = {
    qzKindNodeProxy,
    "qzDbNodeProxyDb",
    "~qzDbNodeProxyDatabase",
    "node proxy",
    "SorrelManager Virtual Server (NodeProxy)",
    &TEST_QZDBFORCENPDBRECOVERY,
    &TEST_QZDBDUMPNPDB,
    ".\\nodeproxydb.out",
    false,
};

qzDbNodeProxyDatabase::qzDbNodeProxyDatabase(uint16_t keySize, uint16_t recordSize)
    : qzDbDatabase(keySize, recordSize, 17, kind), lastMC(0), lastCG(0), localMutexes(false) {
    keyBuf[0] = '\0';
    // localMutexes becomes true only when both mutexes exist; if the second fails, the first is
    // destroyed again. A constructor can't return a code, so updates later report 102 and queries
    // return null instead.
    if (psMutexInit(&updateMutex, nullptr, "npdb update") == 0) {
        if (psMutexInit(&queryMutex, nullptr, "npdb query") == 0)
            localMutexes = true;
        else
            psMutexDestroy(&updateMutex);
    }
}

qzDbNodeProxyDatabase::~qzDbNodeProxyDatabase() {
    // Called here rather than left to the base destructor, while the overrides and mutexes of this
    // class still exist.
    finish();
    if (localMutexes) {
        psMutexDestroy(&updateMutex);
        psMutexDestroy(&queryMutex);
    }
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbInit(const char *directory, uint16_t reclaimInterval,
                                               uint16_t saveInterval) {
    return dbInitialize(directory, reclaimInterval, saveInterval);
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbOpen(int lock, uint16_t wait, int force) {
    return openDatabase(nullptr, nullptr, 0, lock, wait, force);
}

void qzDbNodeProxyDatabase::qzDbNodeProxyDbClose(int force, int) { dbCloseDatabase(force); }

// Starts a new file: the counters go to zero, the global record is written, and the default policy
// is added. The default class and copy group thus get number 1 each, and adding them rewrites the
// global record.
int qzDbNodeProxyDatabase::createEntries() {
    lastMC = lastCG = 0;
    updatePolicyNumbers();
    addDefaultDBEntries();
    return 0;
}

// Bytes 0 and 1 of dbCounters hold the last class number, bytes 2 and 3 the last copy group
// number. storeCounters and the dump use the same layout.
void qzDbNodeProxyDatabase::loadCounters() {
    lastMC = qzGet16(ctrl().dbCounters);
    lastCG = qzGet16(ctrl().dbCounters + 2);
}

void qzDbNodeProxyDatabase::storeCounters() {
    qzPut16(ctrl().dbCounters, lastMC);
    qzPut16(ctrl().dbCounters + 2, lastCG);
}

// ---------------------------------------------------------------------------
// Definitions

int qzDbNodeProxyDatabase::beginUpdate(const char *op) {
    // After a return of 0 the caller owns updateMutex and has to release it on each way out.
    if (!localMutexes)
        return 102;
    int rc = psMutexLock(&updateMutex, 1);
    if (rc != 0)
        NPDIAG("%s(): mutex lock error, rc=%d .", op, rc);
    return rc;
}

// 0 and *exists, or the database's code of a failed lookup.
int qzDbNodeProxyDatabase::lookup(const char *key, bool *exists, unsigned char *copy) {
    // The lookup has three outcomes: the error marker, null for a missing key, or a pointer to the
    // record. A failure without a result code becomes -1, so it can't pass for success.
    unsigned char *r = dbQueryEntry(key);
    if (r == CACHE_QUERY_ERROR) {
        *exists = false;
        return getResultCode() ? getResultCode() : -1;
    }
    *exists = r != nullptr;
    // The caller gets its own copy of QZ_RECORD_SIZE bytes and need not rely on the database's
    // pointer during later calls.
    if (r && copy)
        memcpy(copy, r, QZ_RECORD_SIZE);
    return 0;
}

int qzDbNodeProxyDatabase::policyDecision(const char *op, bool exists, polOperationType_t type,
                                          int allowUpdate) {
    // An existing entry is refused for a plain define, and for any operation when allowUpdate is
    // 0; a missing entry is refused only for polOpUpdate. So polOpDefineOrUpdate with allowUpdate
    // 1 passes in both cases.
    if (exists && (allowUpdate == 0 || type == polOpDefine)) {
        TRACE(TR_QZDB_NPDB, "%s(): key exists, returning.\n", op);
        return QZ_RC_EXISTS;
    }
    if (!exists && type == polOpUpdate) {
        TRACE(TR_QZDB_NPDB, "%s(): key not found, returning.\n", op);
        return QZ_RC_NOT_FOUND;
    }
    return 0;
}

// Writes the shared recordBuf, so updateMutex must be held from filling the buffer until this
// returns. failFormat has to take a string and then an int.
int qzDbNodeProxyDatabase::writeRecord(const char *op, const char *key, const char *failFormat) {
    int rc = dbUpdEntry(key, recordBuf);
    if (rc != 0) {
        int code = getResultCode();
        NPDIAG(failFormat, op, code);
        return code ? code : rc;
    }
    return 0;
}

int qzDbNodeProxyDatabase::deleteKey(const char *op, const char *key) {
    bool exists = false;
    // Looking first lets a missing key be reported as QZ_RC_NOT_FOUND, apart from a delete that
    // fails.
    int rc = lookup(key, &exists, nullptr);
    if (rc != 0)
        return rc;
    if (!exists) {
        TRACE(TR_QZDB_NPDB, "%s(): key not found, returning.\n", op);
        return QZ_RC_NOT_FOUND;
    }
    rc = dbDelEntry(key);
    if (rc != 0) {
        NPDIAG("%s(): Delete failed, result code = %d.", op, getResultCode());
        return getResultCode() ? getResultCode() : rc;
    }
    return 0;
}

// Opens an update method and can return from it. Past this point updateMutex is held, so leave
// through UPDATE_RETURN or unlock by hand. A name that is too long ends here too, with -1 and the
// same message as an empty one.
#define UPDATE_FRAME(op, cond)                                                                     \
    int lockRc = beginUpdate(op);                                                                  \
    if (lockRc != 0)                                                                               \
        return lastRc = lockRc;                                                                    \
    if (!(cond)) {                                                                                 \
        NPDIAG("%s(): NULL or empty string .", op);                                                \
        psMutexUnlock(&updateMutex);                                                               \
        return lastRc = -1;                                                                        \
    }

// The value is evaluated before the unlock, so a writeRecord or deleteKey passed as the argument
// still runs under updateMutex. The do-while makes it a single statement, usable after an if
// without braces.
#define UPDATE_RETURN(value)                                                                       \
    do {                                                                                           \
        int v_ = (value);                                                                          \
        psMutexUnlock(&updateMutex);                                                               \
        return lastRc = v_;                                                                        \
    } while (0)

// An update writes a complete new record and takes nothing over from the stored one: leaving out
// desc empties the description. The retention goes to offset 40, the description to offset 68.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddDomain(const char *d, uint16_t retDays,
                                                    const char *desc, polOperationType_t op,
                                                    int allowUpdate) {
    static const char fn[] = "qzDbNodeProxyDbAddDomain";
    UPDATE_FRAME(fn, policyNameOk(d));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildDomainKey(d, keyBuf, &info);
    bool exists = false;
    lookup(keyBuf, &exists, nullptr);
    int rc = policyDecision(fn, exists, op, allowUpdate);
    if (rc != 0)
        UPDATE_RETURN(rc);
    qzHeaderWrite(recordBuf, qzEntryDomain, &info);
    qzPut16(recordBuf + 40, retDays);
    if (desc)
        putText(recordBuf + 68, desc, 256);
    UPDATE_RETURN(writeRecord(fn, keyBuf, "%s(): updated failed, result code = %d."));
}

// Stores the active flag at offset 60 for this policy set alone. Other sets of the domain keep
// their flags, so switching the active set takes an update of each set concerned.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddPS(const char *d, const char *p, int active,
                                                const char *desc, polOperationType_t op,
                                                int allowUpdate) {
    static const char fn[] = "qzDbNodeProxyDbAddPS";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildPSKey(d, p, keyBuf, &info);
    bool exists = false;
    lookup(keyBuf, &exists, nullptr);
    int rc = policyDecision(fn, exists, op, allowUpdate);
    if (rc != 0)
        UPDATE_RETURN(rc);
    qzHeaderWrite(recordBuf, qzEntryPolicySet, &info);
    qzPut32(recordBuf + 60, static_cast<uint32_t>(active));
    if (desc)
        putText(recordBuf + 68, desc, 256);
    UPDATE_RETURN(writeRecord(fn, keyBuf, "%s(): updated failed, result code = %d."));
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddMC(const char *d, const char *p, const char *m,
                                                int isDefault, const char *desc,
                                                polOperationType_t op, int allowUpdate,
                                                uint16_t *number) {
    static const char fn[] = "qzDbNodeProxyDbAddMC";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p) && policyNameOk(m));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildMCKey(d, p, m, keyBuf, &info);
    unsigned char stored[QZ_RECORD_SIZE];
    bool exists = false;
    // The stored record is needed for its number. A failed lookup must end the call, because an
    // existing class taken for a new one would get a second number.
    int rc = lookup(keyBuf, &exists, stored);
    if (rc != 0) {
        NPDIAG("%s(): query failure, db result = %d .", fn, rc);
        UPDATE_RETURN(rc);
    }
    rc = policyDecision(fn, exists, op, allowUpdate);
    if (rc != 0)
        UPDATE_RETURN(rc);
    qzHeaderWrite(recordBuf, qzEntryMgmtClass, &info);
    if (desc)
        putText(recordBuf + 68, desc, 256);
    qzPut32(recordBuf + 64, static_cast<uint32_t>(isDefault));
    uint16_t num;
    // An updated class keeps its number and a new one gets the next: with lastMC at 4 it becomes
    // 5.
    if (exists) {
        num = static_cast<uint16_t>(qzMcNumber(stored));
    } else {
        // The counter has 16 bits. Stopping at 0xFFFF keeps it from wrapping to 0, which the query
        // criteria use for "no number given".
        if (lastMC == 0xFFFF) {
            NPDIAG("%s(): no management-class number left .", fn);
            UPDATE_RETURN(-1);
        }
        // The number is used up even if the write below fails; the next class then gets the one
        // after it.
        num = ++lastMC;
    }
    qzPut32(recordBuf + 56, num);
    rc = writeRecord(fn, keyBuf, "%s(): updated failed, result code = %d.");
    psMutexUnlock(&updateMutex);
    // A new class also needs the counters saved, and *number is set only once that has worked.
    // updatePolicyNumbers takes updateMutex itself and reads the counters under it, so an add by
    // another thread in between is included in what it writes.
    if (rc == 0 && !exists) {
        rc = updatePolicyNumbers();
        if (rc == 0 && number)
            *number = num;
    } else if (rc == 0 && number) {
        *number = num;
    }
    return lastRc = rc;
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddCG(const char *d, const char *p, const char *m,
                                                const char *g, uint16_t verExists,
                                                uint16_t verDeleted, uint16_t retainExtra,
                                                uint16_t retainOnly, const char *desc,
                                                polOperationType_t op, int allowUpdate,
                                                uint16_t *number) {
    static const char fn[] = "qzDbNodeProxyDbAddCG";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p) && policyNameOk(m) && policyNameOk(g));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildCGKey(d, p, m, g, keyBuf, &info);
    unsigned char stored[QZ_RECORD_SIZE];
    bool exists = false;
    int rc = lookup(keyBuf, &exists, stored);
    if (rc != 0) {
        NPDIAG("%s(): query failure, db result = %d .", fn, rc);
        UPDATE_RETURN(rc);
    }
    rc = policyDecision(fn, exists, op, allowUpdate);
    if (rc != 0)
        UPDATE_RETURN(rc);
    qzHeaderWrite(recordBuf, qzEntryCopyGroup, &info);
    uint16_t num;
    if (exists) {
        // Starts from the stored data behind the new header, so whatever isn't set below is kept.
        // The four limits are overwritten in any case, the description only when desc is given.
        memcpy(recordBuf + 40, stored + 40, QZ_POLICY_DATA_LEN);
        num = static_cast<uint16_t>(qzCgNumber(stored));
    } else {
        if (lastCG == 0xFFFF) {
            NPDIAG("%s(): no copy-group number left .", fn);
            UPDATE_RETURN(-1);
        }
        // Counts separately from the classes, with the same limit: after 0xFFFF no further copy
        // group can be added.
        num = ++lastCG;
    }
    qzPut16(recordBuf + 42, verExists);
    qzPut16(recordBuf + 44, verDeleted);
    qzPut16(recordBuf + 46, retainExtra);
    qzPut16(recordBuf + 48, retainOnly);
    qzPut32(recordBuf + 52, num);
    if (desc)
        putText(recordBuf + 68, desc, 256);
    rc = writeRecord(fn, keyBuf, "%s(): updated failed, result code = %d.");
    psMutexUnlock(&updateMutex);
    if (rc == 0 && !exists)
        rc = updatePolicyNumbers();
    if (rc == 0 && number)
        *number = num;
    return lastRc = rc;
}

int qzDbNodeProxyDatabase::updatePolicyNumbers() {
    int lockRc = beginUpdate("UpdatePolicyNumbers");
    if (lockRc != 0)
        return lastRc = lockRc;
    // Reuses recordBuf, so a caller must have written its own record before coming here.
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    qzHeaderWrite(recordBuf, qzEntryGlobal, nullptr);
    qzPut16(recordBuf + 40, lastMC);
    qzPut16(recordBuf + 42, lastCG);
    int rc = dbUpdEntry(GLOBAL_KEY, recordBuf);
    if (rc != 0)
        NPDIAG("UpdatePolicyNumbers():  update failed, db result code=%d .", getResultCode());
    // Copies the same two numbers into the control record, from which loadCounters takes them.
    storeCounters();
    psMutexUnlock(&updateMutex);
    return lastRc = rc;
}

// Goes from the domain down to the copy group. polOpDefineOrUpdate with allowUpdate 1 rewrites
// entries that already exist instead of failing. The copy group keeps 2 versions of existing and 1
// of deleted data, with retention values of 30 and 60.
int qzDbNodeProxyDatabase::addDefaultDBEntries() {
    qzDbNodeProxyDbAddDomain(DEFAULT_NAME, 30, "Default Domain", polOpDefineOrUpdate, 1);
    qzDbNodeProxyDbAddPS(DEFAULT_NAME, DEFAULT_NAME, 1, "Default Policy Set", polOpDefineOrUpdate, 1);
    qzDbNodeProxyDbAddMC(DEFAULT_NAME, DEFAULT_NAME, DEFAULT_NAME, 1, "Default Management Class",
                         polOpDefineOrUpdate, 1, nullptr);
    qzDbNodeProxyDbAddCG(DEFAULT_NAME, DEFAULT_NAME, DEFAULT_NAME, DEFAULT_NAME, 2, 1, 30, 60,
                         "Default Copy Group", polOpDefineOrUpdate, 1, nullptr);
    return 0;
}

// Creates a node or updates it in place. An existing node starts from its stored data, and a null
// or empty text argument leaves that field as it was, so a text can be replaced but not cleared
// here.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddUser(const char *node, int updateAccess,
                                                  const char *platform, const char *address,
                                                  const char *port, const char *domain, int admin) {
    static const char fn[] = "qzDbNodeProxyDbAddUser";
    UPDATE_FRAME(fn, nodeNameOk(node));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildUserKey(node, keyBuf, &info);
    unsigned char stored[QZ_RECORD_SIZE];
    bool exists = false;
    int rc = lookup(keyBuf, &exists, stored);
    if (rc != 0) {
        NPDIAG("%s(): query failure, db result = %d .", fn, rc);
        UPDATE_RETURN(rc);
    }
    qzHeaderWrite(recordBuf, qzEntryUserNode, &info);
    static const unsigned char created[7] = {1, 3, 3, 1, 1, 2, 1};
    memcpy(recordBuf + 45, created, 7);
    // Comes after the fixed bytes at offset 45, so that an existing node gets its own stored bytes
    // back and only a new node keeps the fixed ones.
    if (exists)
        memcpy(recordBuf + 40, stored + 40, QZ_NODE_DATA_LEN);
    // The text fields lie end to end: domain 59 to 89, address 90 to 153, port 154 to 185,
    // platform 186 to 265. Each size passed to putText is the whole field, and a larger one would
    // run into its neighbour.
    if (platform && *platform)
        putText(recordBuf + 186, platform, 80);
    if (address && *address)
        putText(recordBuf + 90, address, 64);
    if (port && *port)
        putText(recordBuf + 154, port, 32);
    if (domain && *domain)
        putText(recordBuf + 59, domain, 31);
    // Written on each call, unlike the texts: an update with admin 0 takes the flag away from the
    // node.
    qzPut32(recordBuf + 40, static_cast<uint32_t>(admin));
    // Any value but 1 leaves the last access date alone. For a new node it is then all zero, which
    // the dump prints as "(not set)".
    if (updateAccess == 1) {
        nfDate now;
        dateLocal(&now);
        memcpy(recordBuf + 52, &now, 7);
    }
    UPDATE_RETURN(writeRecord(fn, keyBuf, "%s(): update failed, db result = %d ."));
}

// The key carries the whole rule and the record is just a header, so adding a rule twice writes
// the same entry again and succeeds. Whether the two nodes exist is not checked here.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddProxyRule(const char *target, const char *agent) {
    static const char fn[] = "qzDbNodeProxyDbAddProxyRule";
    UPDATE_FRAME(fn, nodeNameOk(target) && nodeNameOk(agent));
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    keyCompInfo info;
    buildProxyRuleKey(target, agent, keyBuf, &info);
    qzHeaderWrite(recordBuf, qzEntryProxyRule, &info);
    UPDATE_RETURN(writeRecord(fn, keyBuf, "%s(): update failed, db result = %d ."));
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbAddProxyRulesForUser(const char *node,
                                                               createUserProxyRules_t kindArg) {
    if (!node || !*node) {
        NPDIAG("qzDbNodeProxyDbAddProxyRulesForUser(): NULL or empty string .");
        return lastRc = -1;
    }
    qzNodeCriteria crit;
    // All-zero criteria match every node.
    memset(&crit, 0, sizeof crit);
    qzQueryHandle *h = qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &crit);
    if (!h)
        return lastRc = 0;
    void *r = nullptr;
    // The query has already copied its results into the queue, so the rules added in this loop
    // don't disturb a running walk of the file.
    while (qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
        qzDbNodeQueryResults *n = static_cast<qzDbNodeQueryResults *>(r);
        if (strcmp(n->node, node) != 0) {
            // For node A with B and C present, proxyRulesAsTargetAndAgent writes four rules: A
            // with B and A with C as agents, then B and C as targets with A as their agent. The
            // node itself is skipped above.
            if (kindArg == proxyRulesAsTarget || kindArg == proxyRulesAsTargetAndAgent)
                qzDbNodeProxyDbAddProxyRule(node, n->node);
            if (kindArg == proxyRulesAsAgent || kindArg == proxyRulesAsTargetAndAgent)
                qzDbNodeProxyDbAddProxyRule(n->node, node);
        }
        qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
    }
    qzDbNodeProxyDbQueryEnd(h);
    return lastRc = 0;
}

namespace {

// True only if each name matches, in any letter case. A class GOLD under the default domain and
// policy set can therefore be deleted, while the one named "standard" at all three levels can't.
bool allNamed(const char *const *names, int n) {
    for (int i = 0; i < n; i++)
        if (strcasecmp(names[i], DEFAULT_NAME) != 0)
            return false;
    return true;
}

} // namespace

// Removes the record of the domain alone. Policy sets, classes and copy groups filed under the
// same domain name keep their entries and have to be deleted one by one.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeleteDomain(const char *d) {
    static const char fn[] = "qzDbNodeProxyDbDeleteDomain";
    UPDATE_FRAME(fn, policyNameOk(d));
    const char *n[] = {d};
    if (allNamed(n, 1)) {
        NPDIAG("qzDbNodeProxyDbDeleteDomain(): Do NOT delete the default domain.");
        UPDATE_RETURN(-1);
    }
    // Only the key text is needed for a delete, so no component information is asked for; it
    // matters when a record header is written.
    buildDomainKey(d, keyBuf, nullptr);
    UPDATE_RETURN(deleteKey(fn, keyBuf));
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeletePS(const char *d, const char *p) {
    static const char fn[] = "qzDbNodeProxyDbDeletePS";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p));
    const char *n[] = {d, p};
    if (allNamed(n, 2)) {
        NPDIAG("qzDbNodeProxyDbDeletePS(): Do NOT delete the default policy set.");
        UPDATE_RETURN(-1);
    }
    buildPSKey(d, p, keyBuf, nullptr);
    UPDATE_RETURN(deleteKey(fn, keyBuf));
}

// lastMC is not lowered, so the number of a deleted class is not handed to the next new one.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeleteMC(const char *d, const char *p, const char *m) {
    static const char fn[] = "qzDbNodeProxyDbDeleteMC";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p) && policyNameOk(m));
    const char *n[] = {d, p, m};
    if (allNamed(n, 3)) {
        NPDIAG("qzDbNodeProxyDbDeleteMC(): Do NOT delete the default management class.");
        UPDATE_RETURN(-1);
    }
    buildMCKey(d, p, m, keyBuf, nullptr);
    UPDATE_RETURN(deleteKey(fn, keyBuf));
}

// Protected only when all four names are the default. As with classes, the counter stays as it is
// after a delete.
int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeleteCG(const char *d, const char *p, const char *m,
                                                   const char *g) {
    static const char fn[] = "qzDbNodeProxyDbDeleteCG";
    UPDATE_FRAME(fn, policyNameOk(d) && policyNameOk(p) && policyNameOk(m) && policyNameOk(g));
    const char *n[] = {d, p, m, g};
    if (allNamed(n, 4)) {
        NPDIAG("qzDbNodeProxyDbDeleteCG(): Do NOT delete the default copygroup.");
        UPDATE_RETURN(-1);
    }
    buildCGKey(d, p, m, g, keyBuf, nullptr);
    UPDATE_RETURN(deleteKey(fn, keyBuf));
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeleteUser(const char *node) {
    static const char fn[] = "qzDbNodeProxyDbDeleteUser";
    UPDATE_FRAME(fn, nodeNameOk(node));
    // A key buffer of its own is needed: deleting the proxy rules below builds their keys in
    // keyBuf and would overwrite the node's key before its final use.
    char userKey[QZ_KEY_SIZE + 1];
    buildUserKey(node, userKey, nullptr);
    bool exists = false;
    int rc = lookup(userKey, &exists, nullptr);
    if (rc != 0)
        UPDATE_RETURN(rc);
    if (!exists) {
        TRACE(TR_QZDB_NPDB, "%s(): key not found, returning.\n", fn);
        UPDATE_RETURN(QZ_RC_NOT_FOUND);
    }
    qzProxyCriteria crit;
    memset(&crit, 0, sizeof crit);
    // The node can stand on either side of a rule, so all rules are read and compared here.
    // queryMutex is taken inside updateMutex; keep that order in new code.
    qzQueryHandle *h = qzDbNodeProxyDbQueryBegin(qzQueryProxyRule, &crit);
    if (h) {
        void *r = nullptr;
        while (qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
            qzDbProxyQueryResults *pr = static_cast<qzDbProxyQueryResults *>(r);
            // The nested delete locks updateMutex again on the same thread, so this relies on the
            // mutex being recursive.
            if (strcasecmp(pr->target, node) == 0 || strcasecmp(pr->agent, node) == 0)
                qzDbNodeProxyDbDeleteProxyRule(pr->target, pr->agent);
            qzDbNodeProxyDbFreeQueryResult(qzQueryProxyRule, r);
        }
        qzDbNodeProxyDbQueryEnd(h);
    }
    // The node goes last. If the call is cut short among the rules, a repeated delete still finds
    // the node and goes on with the rest.
    UPDATE_RETURN(deleteKey(fn, userKey));
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbDeleteProxyRule(const char *target, const char *agent) {
    static const char fn[] = "qzDbNodeProxyDbDeleteProxyRule";
    UPDATE_FRAME(fn, nodeNameOk(target) && nodeNameOk(agent));
    // The order of the names counts: the rule with target and agent swapped is another entry and
    // stays.
    buildProxyRuleKey(target, agent, keyBuf, nullptr);
    UPDATE_RETURN(deleteKey(fn, keyBuf));
}

// ---------------------------------------------------------------------------
// Queries

int nodeProxyQueryCallback(const char *key, const unsigned char *record, void *data) {
    // Turns one record into a queued result. Records of another type, with an unreadable key or
    // outside the criteria return 0 without queuing anything, so they are passed over and don't
    // fail the query.
    qzQueryHandle *h = static_cast<qzQueryHandle *>(data);
    uint32_t type = qzHeaderType(record);
    // Indexed by the query type, so the order must follow the query type values 0 to 5. The range
    // check has to stay ahead of the access.
    static const uint32_t wanted[] = {qzEntryDomain,    qzEntryPolicySet, qzEntryMgmtClass,
                                      qzEntryCopyGroup, qzEntryProxyRule, qzEntryUserNode};
    if (h->type < 0 || h->type > 5) {
        NPDIAG("nodeProxyQueryCallback(): %d is an Unknown/unsupported query type .", h->type);
        return -1;
    }
    if (type != wanted[h->type])
        return 0;
    // The component information saved in the header when the key was built is what the parsers of
    // multi-name keys are given to split the key.
    keyCompInfo info;
    qzHeaderReadComp(record, &info);
    void *result = nullptr;
    bool nomem = false;
    if (h->type <= qzQueryCopyGroup) {
        const qzPolicyCriteria *c = static_cast<const qzPolicyCriteria *>(h->criteria);
        char n[4][QZ_POLICY_NAME_MAX + 1] = {};
        // The policy query types are numbered by depth: a domain query (0) has one name, a copy
        // group query (3) has four.
        int count = h->type + 1;
        int rc = h->type == qzQueryDomain      ? parseDomainKey(key, n[0], nullptr)
                 : h->type == qzQueryPolicySet ? parsePSKey(key, n[0], n[1], &info)
                 : h->type == qzQueryMgmtClass ? parseMCKey(key, n[0], n[1], n[2], &info)
                                               : parseCGKey(key, n[0], n[1], n[2], n[3], &info);
        if (rc != 0)
            return 0;
        const char *crit[4] = {c->domain, c->policySet, c->mgmtClass, c->copyGroup};
        bool match = true;
        // An empty criterion matches any name. A class query with just the domain set to
        // "STANDARD" returns the classes of all policy sets in that domain. Letter case counts.
        for (int i = 0; i < count; i++)
            if (crit[i][0] && strcmp(crit[i], n[i]) != 0)
                match = false;
        // A number, when given, selects that class or group only.
        if (h->type == qzQueryMgmtClass && c->mcNum != 0 &&
            static_cast<uint32_t>(c->mcNum) != qzMcNumber(record))
            match = false;
        if (h->type == qzQueryCopyGroup && c->cgNum != 0 &&
            static_cast<uint32_t>(c->cgNum) != qzCgNumber(record))
            match = false;
        if (!match)
            return 0;
        // Zeroed memory matters: names below the queried level stay null, and the free function
        // skips null pointers.
        qzDbPolicyQueryResults *r =
            static_cast<qzDbPolicyQueryResults *>(VUD_CALLOC(1, sizeof(qzDbPolicyQueryResults)));
        if (r) {
            char **outs[4] = {&r->domain, &r->policySet, &r->mgmtClass, &r->copyGroup};
            for (int i = 0; i < count; i++)
                if (!(*outs[i] = qzDupString(n[i])))
                    nomem = true;
            // Set even if a name could not be copied; a policy list later depends on it to free
            // its items.
            r->entryType = type;
            memcpy(r->data, record + 40, QZ_POLICY_DATA_LEN);
            result = r;
        } else {
            nomem = true;
        }
    } else if (h->type == qzQueryProxyRule) {
        const qzProxyCriteria *c = static_cast<const qzProxyCriteria *>(h->criteria);
        char t[QZ_NODE_NAME_MAX + 1], a[QZ_NODE_NAME_MAX + 1];
        if (parseProxyRuleKey(key, t, a, &info) != 0)
            return 0;
        if ((c->target[0] && strcmp(c->target, t) != 0) || (c->agent[0] && strcmp(c->agent, a) != 0))
            return 0;
        qzDbProxyQueryResults *r =
            static_cast<qzDbProxyQueryResults *>(VUD_CALLOC(1, sizeof(qzDbProxyQueryResults)));
        if (r) {
            r->target = qzDupString(t);
            r->agent = qzDupString(a);
            nomem = !r->target || !r->agent;
            result = r;
        } else {
            nomem = true;
        }
    } else {
        const qzNodeCriteria *c = static_cast<const qzNodeCriteria *>(h->criteria);
        char nn[QZ_NODE_NAME_MAX + 1];
        if (parseUserKey(key, nn, nullptr) != 0)
            return 0;
        if (c->node[0] && strcmp(c->node, nn) != 0)
            return 0;
        qzDbNodeQueryResults *r =
            static_cast<qzDbNodeQueryResults *>(VUD_CALLOC(1, sizeof(qzDbNodeQueryResults)));
        if (r) {
            r->node = qzDupString(nn);
            nomem = !r->node;
            memcpy(r->data, record + 40, QZ_NODE_DATA_LEN);
            result = r;
        } else {
            nomem = true;
        }
    }
    // A result may be half filled here. Pointers not yet set are null, so the normal free function
    // can release it.
    if (nomem) {
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(h->type, result);
        NPDIAG("nodeProxyQueryCallback(): memory allocation error .");
        qzQueueResult(h, h->type, 102, nullptr);
        return 102;
    }
    // Once queued, the result belongs to the queue; if queuing fails, it is still ours and is
    // freed here.
    int rc = qzQueueResult(h, h->type, 0, result);
    if (rc != 0)
        qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(h->type, result);
    return rc;
}

// Runs the complete query before it returns, so the handle holds finished copies. The caller reads
// them with GetNextQueryResult, frees each one, and passes the handle to QueryEnd. A null return
// means failure, with the code in lastRc when the query itself failed.
qzQueryHandle *qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryBegin(int type, const void *criteria) {
    if (!localMutexes)
        return nullptr;
    int rc = psMutexLock(&queryMutex, 1);
    if (rc != 0) {
        lastRc = rc;
        return nullptr;
    }
    if (type < 0 || type > 5 || !criteria) {
        NPDIAG("qzDbNodeProxyDbQueryBegin(): Unknown/unsupported query type. ");
        lastRc = -1;
        psMutexUnlock(&queryMutex);
        return nullptr;
    }
    qzQueryHandle *h = static_cast<qzQueryHandle *>(VUD_CALLOC(1, sizeof(qzQueryHandle)));
    if (h)
        h->queue = newfifoObject();
    if (!h || !h->queue) {
        NPDIAG("qzDbNodeProxyDbQueryBegin(): memory allocation error. ");
        if (h)
            VUD_FREE(h);
        lastRc = 102;
        psMutexUnlock(&queryMutex);
        return nullptr;
    }
    // Borrowed for the length of this call and cleared before the return, so the criteria may be a
    // local variable of the caller.
    h->criteria = criteria;
    h->type = type;
    h->owner = this;
    // A query that names its one entry fully reads that entry by its key;
    // every other query walks the file.
    char key[QZ_KEY_SIZE + 1];
    const char *exact = nullptr;
    if (type == qzQueryUserNode) {
        const qzNodeCriteria *c = static_cast<const qzNodeCriteria *>(criteria);
        // strnlen confirms that the criterion is terminated within its array before it is used as
        // a string.
        if (c->node[0] && strnlen(c->node, sizeof c->node) < sizeof c->node)
            exact = buildUserKey(c->node, key, nullptr);
    } else if (type == qzQueryProxyRule) {
        const qzProxyCriteria *c = static_cast<const qzProxyCriteria *>(criteria);
        if (c->target[0] && c->agent[0] && strnlen(c->target, sizeof c->target) < sizeof c->target &&
            strnlen(c->agent, sizeof c->agent) < sizeof c->agent)
            exact = buildProxyRuleKey(c->target, c->agent, key, nullptr);
    }
    // Policy queries always take the walk, since no exact key is built for them.
    if (exact) {
        unsigned char *rec = dbQueryEntry(key);
        if (rec == CACHE_QUERY_ERROR) {
            rc = getResultCode() ? getResultCode() : -1;
        } else if (rec) {
            unsigned char copy[QZ_RECORD_SIZE];
            memcpy(copy, rec, QZ_RECORD_SIZE);
            // The same callback checks type and criteria again, so both ways yield the same kind
            // of result.
            rc = nodeProxyQueryCallback(key, copy, h);
        } else {
            // A missing entry is not an error: the caller gets a valid handle that holds just the
            // end marker.
            rc = 0;
        }
    } else {
        rc = dbQuery(nodeProxyQueryCallback, nullptr, h);
    }
    if (rc == 0) {
        // Queued last, so the reader gets QZ_RC_END_OF_QUERY after the final result and can tell
        // the end from a failure.
        rc = qzQueueResult(h, type, QZ_RC_END_OF_QUERY, nullptr);
        if (rc != 0)
            NPDIAG("qzDbNodeProxyDbQueryBegin(): error queueing entry: queueQueryResult: rc=%d .", rc);
    } else {
        NPDIAG("qzDbNodeProxyDbQueryBegin(): Query failed, rc=%d .", rc);
    }
    h->criteria = nullptr;
    if (rc != 0) {
        qzDbNodeProxyDbQueryEnd(h);
        lastRc = rc;
        psMutexUnlock(&queryMutex);
        return nullptr;
    }
    lastRc = 0;
    psMutexUnlock(&queryMutex);
    return h;
}

int qzDbNodeProxyDatabase::qzDbNodeProxyDbGetNextQueryResult(qzQueryHandle *h, void **result) {
    // A return of 0 hands the result over to the caller. After a loop has run out, lastRc holds
    // the end code, which is why methods that loop here set lastRc again before they return.
    return lastRc = qzTakeQueryResult(h, result);
}

// type must be the query type the result came from, because it decides which structure the pointer
// is read as. A null result is accepted, as end markers have none.
void qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(int type, void *result) {
    if (!result)
        return;
    if (type >= 0 && type <= 3) {
        qzDbPolicyQueryResults *r = static_cast<qzDbPolicyQueryResults *>(result);
        for (char *s : {r->domain, r->policySet, r->mgmtClass, r->copyGroup})
            if (s)
                VUD_FREE(s);
    } else if (type == 4) {
        qzDbProxyQueryResults *r = static_cast<qzDbProxyQueryResults *>(result);
        if (r->target)
            VUD_FREE(r->target);
        if (r->agent)
            VUD_FREE(r->agent);
    } else if (type == 5) {
        qzDbNodeQueryResults *r = static_cast<qzDbNodeQueryResults *>(result);
        if (r->node)
            VUD_FREE(r->node);
    }
    VUD_FREE(result);
}

// May be called before all results are read: what is left in the queue is freed here. Results
// already taken are the caller's to free.
void qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(qzQueryHandle *h) {
    if (!h)
        return;
    if (h->queue) {
        while (h->queue->fifoQreturnNumEntries(h->queue) > 0) {
            void *item = nullptr;
            if (h->queue->fifoQget(h->queue, &item) != 0) {
                NPDIAG("qzDbNodeProxyDbQueryEnd(): error draining the result queue .");
                // The entry count might not fall after a failed get, so going on could loop
                // forever.
                break;
            }
            qzQueueEntry *e = static_cast<qzQueueEntry *>(item);
            if (e) {
                qzDbNodeProxyDbFreeQueryResult(static_cast<int>(e->resultType), e->result);
                VUD_FREE(e);
            }
        }
        deletefifoObject(h->queue);
    }
    VUD_FREE(h);
}

void qzDbNodeProxyDatabase::PolicyListDestructor(void *item) {
    if (!item)
        return;
    qzDbPolicyQueryResults *r = static_cast<qzDbPolicyQueryResults *>(item);
    // One list mixes all four kinds, so the type is worked out from the item itself. The
    // subtraction relies on the entry types from qzEntryDomain to qzEntryCopyGroup being
    // consecutive and in the order of query types 0 to 3.
    if (r->entryType >= qzEntryDomain && r->entryType <= qzEntryCopyGroup)
        qzDbNodeProxyDbFreeQueryResult(static_cast<int>(r->entryType - qzEntryDomain), item);
    else
        VUD_FREE(item);
}

void qzDbNodeProxyDatabase::FreePolicyList(LinkedList_t *list) {
    if (list)
        delete_LinkedList(list);
}

// Collects the whole policy in one list: all domains first, then policy sets, classes and copy
// groups. The caller releases it with FreePolicyList. It comes from four separate queries, so an
// update made between them may show in the later parts only.
LinkedList_t *qzDbNodeProxyDatabase::qzDbNodeProxyDbLoadPolicyList() {
    LinkedList_t *list = new_LinkedList(PolicyListDestructor, 0);
    if (!list) {
        lastRc = 102;
        return nullptr;
    }
    qzPolicyCriteria crit;
    memset(&crit, 0, sizeof crit);
    for (int type = qzQueryDomain; type <= qzQueryCopyGroup; type++) {
        qzQueryHandle *h = qzDbNodeProxyDbQueryBegin(type, &crit);
        if (!h) {
            NPDIAG("qzDbNodeProxyDbLoadPolicyList(): query of type %d failed .", type);
            FreePolicyList(list);
            lastRc = -1;
            return nullptr;
        }
        void *r = nullptr;
        int rc;
        while ((rc = qzDbNodeProxyDbGetNextQueryResult(h, &r)) == 0) {
            // The list takes the result over on success. If the insert fails, the result is still
            // ours and must be freed before the loop is left.
            if (!llInsertAtBottom(list, r)) {
                qzDbNodeProxyDbFreeQueryResult(type, r);
                rc = 102;
                break;
            }
        }
        qzDbNodeProxyDbQueryEnd(h);
        // Any code but the end marker means the list is incomplete. It is thrown away, since a
        // partial policy would look like a full one.
        if (rc != QZ_RC_END_OF_QUERY) {
            NPDIAG("qzDbNodeProxyDbLoadPolicyList(): query of type %d ended with %d .", type, rc);
            FreePolicyList(list);
            lastRc = -1;
            return nullptr;
        }
    }
    lastRc = 0;
    return list;
}

// ---------------------------------------------------------------------------
// Dump

namespace {

// Only 1 counts as yes; other non-zero values print "No".
const char *yesNo(int32_t v) { return v == 1 ? "Yes" : "No"; }
const char *orNotSet(const char *s) { return s && *s ? s : "(not set)"; }

// For an all-zero date, out is not written and a constant is returned, so callers must print the
// return value and not their buffer.
const char *dateText(const unsigned char *raw, char *out) {
    nfDate d;
    memcpy(&d, raw, 7);
    if (qzDateIsZero(d))
        return "(not set)";
    dateNfDateToString(&d, out);
    return out;
}

int dumpDBCallback(const char *key, const unsigned char *rec, void *data) {
    FILE *f = static_cast<FILE *>(data);
    fprintf(f, "%s ", key);
    char date[2 * DATE_TEXT_SIZE + 2];
    switch (qzHeaderType(rec)) {
    case qzEntryDomain:
        fprintf(f, "(backRetDays=%d, desc='%s')\n", qzDomRetention(rec), qzPolicyDesc(rec));
        break;
    case qzEntryPolicySet:
        fprintf(f, "(active=%s, desc='%s')\n", yesNo(qzPsActive(rec)), qzPolicyDesc(rec));
        break;
    case qzEntryMgmtClass:
        fprintf(f, "(default=%s, mcNum=%d, desc='%s')\n", yesNo(qzMcDefault(rec)),
                static_cast<int>(qzMcNumber(rec)), qzPolicyDesc(rec));
        break;
    case qzEntryCopyGroup:
        fprintf(f,
                "(cgNum=%d, verDataExists=%d, verDataDeleted=%d, verRetainExtra=%d, "
                "verRetainOnly=%d, desc='%s')\n",
                static_cast<int>(qzCgNumber(rec)), qzCgVerExists(rec), qzCgVerDeleted(rec),
                qzCgRetainExtra(rec), qzCgRetainOnly(rec), qzPolicyDesc(rec));
        break;
    case qzEntryUserNode: {
        // Each field is copied out and its last byte forced to zero, so a stored text without a
        // terminator can't run on into the next field. The offsets must match those used by
        // qzDbNodeProxyDbAddUser.
        char text[5][260];
        const size_t offs[5] = {186, 90, 154, 59, 266};
        const size_t rooms[5] = {80, 64, 32, 31, 258};
        for (int i = 0; i < 5; i++) {
            memcpy(text[i], rec + offs[i], rooms[i]);
            text[i][rooms[i] - 1] = '\0';
        }
        fprintf(f,
                " (isAdmin=%s, platform=%s, ipAddr=%s, port=%s, last access=%s, domain=%s, "
                "desc='%s')\n",
                yesNo(static_cast<int32_t>(qzGet32(rec + 40))), orNotSet(text[0]), orNotSet(text[1]),
                orNotSet(text[2]), dateText(rec + 52, date), orNotSet(text[3]), orNotSet(text[4]));
        break;
    }
    default:
        // Proxy rules and the global record end up here. A rule is fully told by its key, and the
        // two counters are printed in the heading of the dump.
        fprintf(f, "\n");
        break;
    }
    return 0;
}

} // namespace

void qzDbNodeProxyDatabase::qzDbNodeProxyDbDumpDatabase(const char *path) {
    if (!path)
        return;
    // Opened for appending, so repeated dumps to one path follow each other in the file.
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    // The heading reads the counters from the control record, so the values in memory have to be
    // copied there first.
    storeCounters();
    qzDbCntrlRecord &r = ctrl();
    // Sixteen bytes give 32 hex digits plus the terminator. Each snprintf writes its terminator
    // where the next pair begins.
    char bitmap[33];
    for (int i = 0; i < 16; i++)
        snprintf(bitmap + 2 * i, 3, "%02x", r.funcBitmap[i]);
    // Three buffers, because all three dates are arguments of the same fprintf; with a single one
    // each would show the last date converted.
    char d1[2 * DATE_TEXT_SIZE + 2], d2[2 * DATE_TEXT_SIZE + 2], d3[2 * DATE_TEXT_SIZE + 2];
    unsigned char raw[7];
    memcpy(raw, &r.lastReclaimDate, 7);
    const char *reclaim = dateText(raw, d1);
    memcpy(raw, &r.lastSaveDate, 7);
    const char *save = dateText(raw, d2);
    memcpy(raw, &r.lastAccessDate, 7);
    const char *access = dateText(raw, d3);
    fprintf(f,
            "\n\nSorrel Manager Node Proxy Database Dump\n\n   db name        = %s\n   db platform    "
            "= %s\n   db version     = %d.%d.%d.%d\n   db magic       = 0x%04x\n   db func bitmap = "
            "0x%s\n   last MC number = %d\n   last CG number = %d\n   reclaim interval  = %d "
            "day(s)\n   last reclaim date = %s\n   save interval     = %d %s\n   last save date    = "
            "%s\n   last access date  = %s\n\n",
            r.dbName, r.dbPlatform, r.dbVersion[0], r.dbVersion[1], r.dbVersion[2], r.dbVersion[3],
            r.dbMagic, bitmap, qzGet16(r.dbCounters), qzGet16(r.dbCounters + 2), r.reclaimInterval,
            reclaim, r.saveInterval, r.saveInterval == 0 ? "(always save)" : "day(s)", save, access);
    dbQuery(dumpDBCallback, nullptr, f);
    fclose(f);
}
