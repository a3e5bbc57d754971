// qzDbFilespaceDatabase: the filespaces of one client node, one file per
// node: "::FILESPACE::" name → the filespace entry (FSID and attributes),
// "::FSID::" eight digits → the name, "::0::GLOBALINFO" → the last FSID
// handed out and the number of filespaces.  An FSID is never handed out
// twice in one file, also after deletions.
#pragma once

#include "vserver/qzdb/node_proxy_db.h"

constexpr unsigned QZ_FS_NAME_MAX = 1024;
constexpr unsigned QZ_FS_INFO_MAX = 515;
constexpr unsigned QZ_FS_INFO_BLOCK = 612; // record bytes 40..651

// The filespace information block, in the record's layout.
struct fsDbInfo {
    unsigned char raw[QZ_FS_INFO_BLOCK];
    uint32_t fsid() const { return qzGet32(raw + 0); }
    char delimiter() const { return static_cast<char>(raw[4]); }
    uint16_t codePage() const { return qzGet16(raw + 6); }
    uint32_t maxPathLen() const { return qzGet32(raw + 8); }
    uint32_t objectCount() const { return qzGet32(raw + 12); }
    uint16_t infoLen() const { return qzGet16(raw + 16); }
    const unsigned char *backupStart() const { return raw + 18; }
    const unsigned char *backupComplete() const { return raw + 25; }
    uint64_t occupancy() const { return qzGet64(raw + 48); }
    uint64_t capacity() const { return qzGet64(raw + 56); }
    const char *type() const { return reinterpret_cast<const char *>(raw + 64); }
    const unsigned char *info() const { return raw + 97; }
};

struct qzDbFSQueryResults {
    char *fsName;
    fsDbInfo info;
};

// Update flags.
enum : uint16_t {
    qzFsUpdName = 0x0001,
    qzFsUpdType = 0x0002,
    qzFsUpdInfo = 0x0004,
    qzFsUpdBackStart = 0x0008,
    qzFsUpdBackComplete = 0x0010,
    qzFsUpdOccupancy = 0x0020,
    qzFsUpdCapacity = 0x0040,
    qzFsUpdDelimiter = 0x0080,
    qzFsUpdMaxPath = 0x0800,
    qzFsUpdObjCount = 0x1000,
};

char *buildFSKey(const char *name, char *key, keyCompInfo *info);
char *buildFSIDKey(uint32_t fsid, char *key, keyCompInfo *info);
int parseFSKey(const char *key, char *name);

class qzDbFilespaceDatabase : public qzDbDatabase {
public:
    qzDbFilespaceDatabase(uint16_t keySize = QZ_KEY_SIZE, uint16_t recordSize = QZ_RECORD_SIZE);
    ~qzDbFilespaceDatabase() override;

    int qzDbFSDbInit(const char *directory, uint16_t reclaimInterval, uint16_t saveInterval);
    int qzDbFSDbOpen(const char *node, int lock, uint16_t wait, int force);
    void qzDbFSDbClose(int force, int reserved);

    uint32_t qzDbFSDbAdd(const char *name, const char *type, char delimiter, uint16_t codePage,
                         uint64_t capacity, uint64_t occupancy, uint16_t infoLen,
                         const unsigned char *info);
    int qzDbFSDbUpdate(uint32_t fsid, uint16_t flags, const char *newName, const char *type,
                       const char *delimiter, const uint32_t *maxPath, const uint32_t *objCount,
                       const nfDate *date, const uint64_t *capacity, const uint64_t *occupancy,
                       uint16_t infoLen, const unsigned char *info);
    int qzDbFSDbDelete(const char *name);
    char *qzdbFSDbGetFSName(uint32_t fsid, char *name);
    int qzdbFSDbGetFSInfo(const char *name, fsDbInfo *out);
    LinkedList_t *qzDbFsDbLoadFSList();
    static void qzDbFSDbFree(qzDbFSQueryResults *r);
    static void FSListDestructor(void *item);
    static void FreeFSList(LinkedList_t *list);
    uint32_t createNewFSID(const char *name);
    int updateFSInfo();

    qzQueryHandle *qzDbFSDbQueryBegin(const char *name);
    int qzDbFSDbGetNextQueryResult(qzQueryHandle *h, qzDbFSQueryResults **out);
    static void qzDbFSDbQueryEnd(qzQueryHandle *h);
    int recoverObjectsDb(const char *node);
    void dumpDatabase(const char *path);

    uint32_t lastFsid() const { return lastFSID; }
    uint32_t numFilespaces() const { return fsCount; }
    static const kindInfo kind;

protected:
    int createEntries() override;
    void loadCounters() override;
    void storeCounters() override;
    void clearCounters() override { lastFSID = fsCount = 0; }
    int afterRestore() override;
    int dumpTo(const char *path) override {
        dumpDatabase(path);
        return 0;
    }
    bool makeNames(const char *node, const char *agent, uint32_t number, char *file,
                   char *lockName) override;

private:
    uint32_t lastFSID, fsCount;
    char keyBuf[QZ_KEY_SIZE + 1];
    pthread_mutex_t updateMutex, fsidMutex, globalMutex, queryMutex;
    bool localMutexes;
};

// The objects database file and its lock of a node, as both databases
// name them: directory + "\" + "ZimQz__" + node + "_" + %04u + agent +
// ".ObjectsDB.ZimQzDb", and "Global\QzDbObjectsLock__" + node + "_" +
// %04u + agent.  false when they do not fit.
bool qzDbObjectsNames(const char *directory, const char *node, const char *agent, uint32_t number,
                      char *file, size_t fileSize, char *lockName, size_t lockSize);
