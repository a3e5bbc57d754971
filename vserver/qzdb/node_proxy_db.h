// qzDbNodeProxyDatabase: the one node, proxy and policy database of the
// snapshot-manager mode: policy domains, policy sets, management classes,
// backup copy groups, user nodes, proxy rules and the global entry with the
// last class and group numbers, each a 1768-byte record under its key.
//
// Keys (names as given, no case folding):
//   "::0::GLOBALINFO"
//   "::POLICYDOM::" d            "::POLICYSET::" d "::" p
//   "::POLICYMC::" d "::" p "::" m
//   "::POLICYCG::" d "::" p "::" m "::" g
//   "::PROXYRULE::" target "::" agent      "::USERNODE::" node
// so a walk meets global, CG, DOM, MC, PS, PROXYRULE, USERNODE in order.
#pragma once

#include <cstdio>

#include "foundation/fifo.h"
#include "foundation/linked_list.h"
#include "vserver/qzdb/qzdb_database.h"

// Entry types.
enum qzDbEntryType_t : uint32_t {
    // These values are a different numbering from qzDbQueryType_t: a domain is 5 here but 0 there.
    // Passing one for the other compiles once it has become a plain integer, and 9 and 10, a proxy
    // rule and a user node here, mean error and end over there.
    qzEntryGlobal = 0,
    qzEntryFilespace = 3,
    qzEntryFSID = 4,
    qzEntryDomain = 5,
    qzEntryPolicySet = 6,
    qzEntryMgmtClass = 7,
    qzEntryCopyGroup = 8,
    qzEntryProxyRule = 9,
    qzEntryUserNode = 10,
};
const char *qzDbEntryTypeName(uint32_t type);

// Both limits leave out the terminator, so the criteria structures use 31 and 64 bytes.
constexpr unsigned QZ_POLICY_NAME_MAX = 30;
constexpr unsigned QZ_NODE_NAME_MAX = 63;
constexpr unsigned QZ_POLICY_DATA_LEN = 284; // record bytes 40..323
constexpr unsigned QZ_NODE_DATA_LEN = 484;   // record bytes 40..523
// Marks the normal end of a result loop, so callers must test for it before treating a nonzero
// code as a failure.
constexpr int QZ_RC_END_OF_QUERY = 947;

// Key builders and parsers: null / -1 for a null or empty name or buffer.
char *buildDomainKey(const char *d, char *key, keyCompInfo *info);
char *buildPSKey(const char *d, const char *p, char *key, keyCompInfo *info);
char *buildMCKey(const char *d, const char *p, const char *m, char *key, keyCompInfo *info);
// With four names of 30 characters the key takes 12 + 4 * 30 + 3 * 2 = 138 characters plus the
// terminator. No buffer length is passed, so the caller must supply the room.
char *buildCGKey(const char *d, const char *p, const char *m, const char *g, char *key,
                 keyCompInfo *info);
char *buildUserKey(const char *node, char *key, keyCompInfo *info);
// The target comes first, so the rules of one target share a prefix and lie together in key order,
// while those of one agent are scattered among the targets. Two 63-character names give 13 + 63 +
// 2 + 63 = 141 characters.
char *buildProxyRuleKey(const char *target, const char *agent, char *key, keyCompInfo *info);
// The parsers take no output sizes either: each policy name needs 31 bytes and each node name 64
// to hold the longest permitted name.
int parseDomainKey(const char *key, char *d, const keyCompInfo *info);
int parsePSKey(const char *key, char *d, char *p, const keyCompInfo *info);
int parseMCKey(const char *key, char *d, char *p, char *m, const keyCompInfo *info);
int parseCGKey(const char *key, char *d, char *p, char *m, char *g, const keyCompInfo *info);
int parseUserKey(const char *key, char *node, const keyCompInfo *info);
int parseProxyRuleKey(const char *key, char *target, char *agent, const keyCompInfo *info);

enum polOperationType_t { polOpDefine = 0, polOpUpdate = 1, polOpDefineOrUpdate = 2 };
enum createUserProxyRules_t { proxyRulesAsTarget = 0, proxyRulesAsAgent = 1, proxyRulesAsTargetAndAgent = 2 };

enum qzDbQueryType_t {
    qzQueryDomain = 0,
    qzQueryPolicySet = 1,
    qzQueryMgmtClass = 2,
    qzQueryCopyGroup = 3,
    qzQueryProxyRule = 4,
    qzQueryUserNode = 5,
    qzQueryFilespace = 6,
    // This value and the next are not kinds of object to ask for; they share the enum so that a
    // queue entry's type can also signal an error or the end.
    qzQueryError = 9,
    qzQueryEnd = 10,
};

// Criteria travel as an untyped pointer, so the structure must match the query type given with it;
// the compiler cannot catch a mismatch.
struct qzPolicyCriteria {
    char domain[31];
    char policySet[31];
    char mgmtClass[31];
    char copyGroup[31];
    int32_t mcNum;
    int32_t cgNum;
};
struct qzProxyCriteria {
    char target[64];
    char agent[64];
};
struct qzNodeCriteria {
    char node[64];
};

// One layout serves all four policy levels, and entryType tells which level a result belongs to.
struct qzDbPolicyQueryResults {
    char *domain, *policySet, *mgmtClass, *copyGroup;
    uint32_t entryType;
    // Starts at record byte 40, while the readers below expect the start of a record. The copy
    // group number at record byte 52 is therefore data[12], and passing data itself to a reader
    // would look 40 bytes too far.
    unsigned char data[QZ_POLICY_DATA_LEN]; // record bytes 40..323
};
struct qzDbProxyQueryResults {
    char *target, *agent;
};
struct qzDbNodeQueryResults {
    char *node;
    unsigned char data[QZ_NODE_DATA_LEN]; // record bytes 40..523
};

// A query: every result is on the queue, then the end marker, before the
// handle is handed out.  The queue grows with the results.
struct qzQueryHandle {
    fifoObject *queue;
    const void *criteria;
    int type;
    void *owner;
};
struct qzQueueEntry {
    uint32_t resultType;
    int code;
    void *result;
};
int qzQueueResult(qzQueryHandle *h, int type, int code, void *result);
// Takes the next entry: 0 with a result, 947 at the end, else a code.
int qzTakeQueryResult(qzQueryHandle *h, void **result);
char *qzDupString(const char *s);

// Reading the data areas (offsets into the record).
inline uint16_t qzCgVerExists(const unsigned char *rec) { return qzGet16(rec + 42); }
// The four copy group limits are adjacent 16-bit fields at bytes 42, 44, 46 and 48; the 32-bit
// numbers start at 52.
inline uint16_t qzCgVerDeleted(const unsigned char *rec) { return qzGet16(rec + 44); }
inline uint16_t qzCgRetainExtra(const unsigned char *rec) { return qzGet16(rec + 46); }
inline uint16_t qzCgRetainOnly(const unsigned char *rec) { return qzGet16(rec + 48); }
inline uint32_t qzCgNumber(const unsigned char *rec) { return qzGet32(rec + 52); }
inline uint32_t qzMcNumber(const unsigned char *rec) { return qzGet32(rec + 56); }
// The cast makes the stored word signed, so 0xFFFFFFFF reads as -1.
inline int32_t qzMcDefault(const unsigned char *rec) { return static_cast<int32_t>(qzGet32(rec + 64)); }
inline int32_t qzPsActive(const unsigned char *rec) { return static_cast<int32_t>(qzGet32(rec + 60)); }
inline uint16_t qzDomRetention(const unsigned char *rec) { return qzGet16(rec + 40); }
// Points into the record itself, so it is valid only as long as that buffer. From byte 68 to the
// end of the policy area at 323 there are 256 bytes, terminator included.
inline const char *qzPolicyDesc(const unsigned char *rec) { return reinterpret_cast<const char *>(rec + 68); }

class qzDbNodeProxyDatabase : public qzDbDatabase {
public:
    qzDbNodeProxyDatabase(uint16_t keySize = QZ_KEY_SIZE, uint16_t recordSize = QZ_RECORD_SIZE);
    ~qzDbNodeProxyDatabase() override;

    int qzDbNodeProxyDbInit(const char *directory, uint16_t reclaimInterval, uint16_t saveInterval);
    int qzDbNodeProxyDbOpen(int lock, uint16_t wait, int force);
    void qzDbNodeProxyDbClose(int force, int reserved);

    int qzDbNodeProxyDbAddDomain(const char *d, uint16_t retDays, const char *desc,
                                 polOperationType_t op, int allowUpdate);
    int qzDbNodeProxyDbAddPS(const char *d, const char *p, int active, const char *desc,
                             polOperationType_t op, int allowUpdate);
    int qzDbNodeProxyDbAddMC(const char *d, const char *p, const char *m, int isDefault,
                             const char *desc, polOperationType_t op, int allowUpdate, uint16_t *number);
    int qzDbNodeProxyDbAddCG(const char *d, const char *p, const char *m, const char *g,
                             uint16_t verExists, uint16_t verDeleted, uint16_t retainExtra,
                             uint16_t retainOnly, const char *desc, polOperationType_t op,
                             int allowUpdate, uint16_t *number);
    int qzDbNodeProxyDbAddUser(const char *node, int updateAccess, const char *platform,
                               const char *address, const char *port, const char *domain, int admin);
    int qzDbNodeProxyDbAddProxyRule(const char *target, const char *agent);
    int qzDbNodeProxyDbAddProxyRulesForUser(const char *node, createUserProxyRules_t kind);
    int qzDbNodeProxyDbDeleteDomain(const char *d);
    int qzDbNodeProxyDbDeletePS(const char *d, const char *p);
    int qzDbNodeProxyDbDeleteMC(const char *d, const char *p, const char *m);
    int qzDbNodeProxyDbDeleteCG(const char *d, const char *p, const char *m, const char *g);
    int qzDbNodeProxyDbDeleteUser(const char *node);
    int qzDbNodeProxyDbDeleteProxyRule(const char *target, const char *agent);
    int updatePolicyNumbers();
    int addDefaultDBEntries();

    // Since the queue is filled before the handle is returned, later changes to the database do
    // not appear in the results, and a broad query holds all its results in memory at once.
    qzQueryHandle *qzDbNodeProxyDbQueryBegin(int type, const void *criteria);
    int qzDbNodeProxyDbGetNextQueryResult(qzQueryHandle *h, void **result);
    // The result is untyped, so the type must be that of the query it came from: a policy result
    // holds four name pointers, a proxy result two and a node result one.
    static void qzDbNodeProxyDbFreeQueryResult(int type, void *result);
    static void qzDbNodeProxyDbQueryEnd(qzQueryHandle *h);
    LinkedList_t *qzDbNodeProxyDbLoadPolicyList();
    static void FreePolicyList(LinkedList_t *list);
    static void PolicyListDestructor(void *item);
    void qzDbNodeProxyDbDumpDatabase(const char *path);

    const uint8_t *functionMap() { return ctrl().funcBitmap; }
    // The last number recorded, not the next one free.
    uint16_t lastMcNumber() const { return lastMC; }
    uint16_t lastCgNumber() const { return lastCG; }
    static const kindInfo kind;

protected:
    int createEntries() override;
    void loadCounters() override;
    void storeCounters() override;
    // The dump method returns nothing, so 0 here does not tell the caller that the dump was
    // written.
    int dumpTo(const char *path) override {
        qzDbNodeProxyDbDumpDatabase(path);
        return 0;
    }
    // Ignores its arguments and leaves both output buffers untouched; keys here come from the
    // builders above instead.
    bool makeNames(const char *, const char *, uint32_t, char *, char *) override { return false; }

private:
    int policyDecision(const char *op, bool exists, polOperationType_t type, int allowUpdate);
    // Existence is reported apart from the return code, so a missing key can be told from a failed
    // lookup.
    int lookup(const char *key, bool *exists, unsigned char *copy);
    int writeRecord(const char *op, const char *key, const char *failFormat);
    int deleteKey(const char *op, const char *key);
    int beginUpdate(const char *op);

    uint16_t lastMC, lastCG;
    // One scratch key per object, with a byte for the terminator; building another key in it
    // overwrites the previous one.
    char keyBuf[QZ_KEY_SIZE + 1];
    pthread_mutex_t updateMutex, queryMutex;
    bool localMutexes;
    // A plain function receives its context through the untyped data pointer, and friendship lets
    // it reach the private members.
    friend int nodeProxyQueryCallback(const char *key, const unsigned char *record, void *data);
};
