// qzDbObjectDatabase: the object versions of one node.
//
//   "::0::GLOBALINFO"                      last used object id, number of objects
//   "::OBJECT::" fs "::0::0::0"            filespace start entry (fsDbInfo)
//   "::OBJECT::" fs "::" hl "::" ll "::0"  the versions entry of a name
//   "::OBJECT::" fs "::" hl "::" ll "::" id  one version
//   "::OBJID::" id                         filespace id and names of a version
//
// Names are joined with "::", so a name that holds "::" or begins or ends
// with ':' could give the key of another (hl, ll) pair ("/d", "/f::0" and
// "/d::/f", "0"); such names are refused with QZ_RC_BAD_NAME, and so is the
// pair ("0", "0"), whose versions entry would be the filespace start entry.
//
// The id text sorts in id order for every 64-bit id: "0" and eight digits
// below 100000000 (so the versions entry "::0" comes first), "1" and
// twenty digits from there on.  Object ids are never given out twice.
//
// The file lies beside the database directory, its name being that
// directory, a backslash (an ordinary character here) and
// "ZimQz__<node>_0000<agent>.ObjectsDB.ZimQzDb".
#pragma once

#include "vserver/qzdb/filespace_db.h"

constexpr unsigned QZ_OBJ_INFO_LEN = 1728;  // record bytes 40..1767
constexpr unsigned QZ_OBJ_DATA_MAX = 1536;
constexpr unsigned QZ_HL_MAX = 1023, QZ_LL_MAX = 699;
constexpr int QZ_QUERY_OBJECTS = 8;
constexpr int QZ_RC_BAD_NAME = 109; // a name the key delimiter cannot keep apart

enum : uint32_t { qzEntryFsStart = 11, qzEntryVersions = 12, qzEntryObject = 13, qzEntryObjId = 14 };
enum : uint8_t { qzObjActive = 1, qzObjInactive = 2 };

// Text of an id for keys, and back.  out holds at least 24 bytes.
char *qzObjIdText(uint64_t id, char *out);
uint64_t qzObjIdParse(const char *text);

// A filespace, high-level or low-level name a key can hold unambiguously:
// not empty, no "::", no ':' first or last.
bool qzObjKeyNameUsable(const char *name);
// The names of an object: each usable, and not the pair ("0", "0") that
// names the filespace start entry.
bool qzObjNamesUsable(const char *fs, const char *hl, const char *ll);
// nullptr for a name qzObjKeyNameUsable refuses (and for a key too long).
char *buildObjectKey(const char *fs, const char *hl, const char *ll, uint64_t id, char *key,
                     keyCompInfo *info);
char *buildOBJIDKey(uint64_t id, char *key);
// Names out: fs 1025, hl 1025, ll 701 bytes.
int parseObjectKey(const char *key, char *fs, char *hl, char *ll, uint64_t *id, const keyCompInfo *info);

// The object information of a version (record bytes 40..1767).
struct objectDbInfo {
    unsigned char raw[QZ_OBJ_INFO_LEN];
    uint8_t state() const { return raw[0]; }
    const unsigned char *insertDate() const { return raw + 1; }
    const unsigned char *expireDate() const { return raw + 8; }
    uint16_t infoLen() const { return qzGet16(raw + 16); }
    uint8_t objType() const { return raw[18]; }
    uint64_t objId() const { return qzGet64(raw + 20); }
    uint64_t groupId() const { return qzGet64(raw + 28); }
    uint8_t groupType() const { return raw[36]; }
    uint8_t groupLeader() const { return raw[37]; }
    const char *owner() const { return reinterpret_cast<const char *>(raw + 38); }
    const char *domain() const { return reinterpret_cast<const char *>(raw + 102); }
    const char *mgmtClass() const { return reinterpret_cast<const char *>(raw + 132); }
    const char *copyGroup() const { return reinterpret_cast<const char *>(raw + 162); }
    const unsigned char *data() const { return raw + 192; }
};

// What a writer gives for one version entry.
struct qzObjectFields {
    uint8_t state = qzObjActive;
    nfDate insertDate = {};
    nfDate expireDate = {};
    uint8_t objType = 0;
    uint64_t groupId = 0;
    uint8_t groupType = 0;
    uint8_t groupLeader = 0;
    const char *owner = "";
    const char *domain = "";
    const char *mgmtClass = "";
    const char *copyGroup = "";
    uint16_t infoLen = 0;
    const unsigned char *info = nullptr;
};
// Fills record bytes 40..1767 of an object entry.
void qzFillObjectInfo(unsigned char *record, uint64_t id, const qzObjectFields &f);

struct qzDbObjectQueryCriteria {
    char fsName[1025];
    uint32_t fsid;
    char hlPattern[1025];
    char llPattern[257];
    uint64_t groupId;
    uint8_t objState;   // 0xFF any
    uint32_t mcNum;     // 0 any
    uint32_t cgNum;     // 0 any
    uint8_t groupType;  // 0xFF any
    uint8_t objTypeMask;
    nfDate pitDate;
    uint64_t objId;     // 0 none
};

struct qzbDObjectQueryResults {
    char *fsName, *hlName, *llName;
    uint32_t fsid;
    uint32_t cgNum;
    uint32_t mcNum;
    uint16_t codePage;
    objectDbInfo info;
};

enum wildCardState_t { wcFull = 0, wcPartial = 1, wcNone = 2 };
wildCardState_t getWildCardState(const char *pattern, uint16_t *length);
bool matchName(const char *name, const char *pattern, uint16_t length, wildCardState_t state);
bool matchObjectType(uint8_t type, uint8_t mask);

class qzDbObjectDatabase : public qzDbDatabase {
public:
    qzDbObjectDatabase(uint16_t keySize = QZ_KEY_SIZE, uint16_t recordSize = QZ_RECORD_SIZE);
    ~qzDbObjectDatabase() override;

    int qzDbObjDbInit(const char *directory, uint16_t reclaimInterval, uint16_t saveInterval);
    int qzDbObjDbOpen(const char *node, const char *agent, int lock, uint32_t number, uint16_t wait,
                      int force);
    void qzDbObjDbClose(int force, int reserved);

    uint64_t createObjId(const char *fs, const char *hl, const char *ll);
    int updateObjInfo();

    int refreshPolicyList();
    int refreshFSList();
    int getPolNameByNumber(uint32_t number, char *name, uint32_t entryType);
    int getPolicyInfo(const char *domain, const char *mc, const char *cg, uint32_t entryType,
                      unsigned char *policyInfo);
    int getFSInfo(const char *fs, fsDbInfo *out);
    int getFSName(uint32_t fsid, char *name);
    void dumpDatabase(const char *path);

    qzQueryHandle *qzDbObjDbQueryBegin(qzDbObjectQueryCriteria *criteria);
    int qzDbObjDbGetNextQueryResult(qzQueryHandle *h, qzbDObjectQueryResults **out);
    void qzDbObjDbQueryEnd(qzQueryHandle *h);
    static void freeQueryResult(qzbDObjectQueryResults *r);
    static void ObjListDestructor(void *item);

    uint64_t lastObjectId() const { return lastObjId; }
    uint64_t numObjects() const { return objCount; }
    qzDbNodeProxyDatabase *nodeProxyDb() { return npdb; }
    qzDbFilespaceDatabase *filespaceDb() { return fsdb; }
    static const kindInfo kind;

    // Used by the query: the version of an id, the active version of a name.
    qzbDObjectQueryResults *lookupVersionById(uint64_t id, int *rc);
    qzbDObjectQueryResults *lookupActiveVersion(const char *fs, const char *hl, const char *ll, int *rc);
    bool objQueryCompare(const objectDbInfo &info, const qzDbObjectQueryCriteria &c);
    qzbDObjectQueryResults *allocQueryResult(const char *fs, const char *hl, const char *ll,
                                             const unsigned char *objInfo);
    qzbDObjectQueryResults *resultOfKey(const char *key, int *rc);

protected:
    int createEntries() override { return updateObjInfo(); }
    void loadCounters() override;
    void storeCounters() override;
    void clearCounters() override { lastObjId = objCount = 0; }
    int afterOpen() override;
    void atRealClose() override;
    int dumpTo(const char *path) override {
        dumpDatabase(path);
        return 0;
    }
    bool makeNames(const char *node, const char *agent, uint32_t number, char *file,
                   char *lockName) override;

private:
    uint64_t lastObjId, objCount;
    char keyBuf[QZ_KEY_SIZE + 1];
    LinkedList_t *policyList, *fsList;
    qzDbNodeProxyDatabase *npdb;
    qzDbFilespaceDatabase *fsdb;
    pthread_mutex_t fsidMutex, fsinfoMutex, delRenMutex;
    // Guards the policy and file-space lists alone: taken for a lookup or
    // a swap and never held while the database itself is used, so a walk
    // of the database (which holds the database's lock) may look names up.
    pthread_mutex_t listMutex;
    bool localMutexes;
};
