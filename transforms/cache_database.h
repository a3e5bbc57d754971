// cacheObject: the local database class of the client.  A disk B-tree with
// an exclusive lock file, a recursive mutex held for a whole operation, a
// 1536-byte control record for the owner, a result code for every
// operation, timing statistics on request, and the maintenance operations
// copy, reclaim and restart.  Every local database derives from it.
//
// The control record (1542 bytes) lies in the user area of the B-tree
// control record, so at byte 44 of the file:
//   44 u8 dbid (identifier + 32)   45 u8 0   46 u16 cacheMagic 0xCDEF
//   48 u8 version major 1          49 u8 minor 0
//   50 1536 bytes ctrlData (the owner's record)
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "transforms/disk_btree.h"

class psFileLock;

constexpr unsigned CACHE_NAME_LEN = 1280;
constexpr unsigned CACHE_CTRL_DATA_LEN = 1536;
constexpr unsigned CACHE_CNTRL_REC_LEN = 1542;
constexpr uint16_t CACHE_MAGIC = 0xCDEF;
constexpr uint8_t CACHE_VERS_MAJ = 1;
constexpr uint8_t CACHE_VERS_MIN = 0;
constexpr uint8_t CACHE_DBID_BASE = 32;

// Result codes besides those of the tree.
constexpr int CACHE_RC_NOT_OPEN = 13;
constexpr int CACHE_RC_NOT_FOUND = 104;
constexpr int CACHE_RC_EXISTS = 108;
constexpr int CACHE_RC_KEY_TOO_LONG = 119;
constexpr int CACHE_RC_FINISHED = 121;
constexpr int CACHE_RC_DOWNLEVEL = 225;
constexpr int CACHE_RC_LOCKED = 231;
constexpr int CACHE_RC_LOCK_FILE = 232;

// What dbQueryEntry returns after a failed search.
#define CACHE_QUERY_ERROR (reinterpret_cast<unsigned char *>(-1))

// The walk callback: (key, record, user data) → 0 to go on, 121 to end the
// walk successfully, anything else ends it with that result.
typedef int (*cacheWalkCallback_t)(const char *key, const unsigned char *record, void *userData);

enum dbState_t { cacheDbClosed = 0, cacheDbOpened = 1, cacheDbCorrupt = 2 };

// "< 1 ms", "00:00:%03d" below a millisecond count of 1000, else
// "%02d:%02d:%03d" (minutes, seconds, the rest); a negative difference
// (a wrapped clock) is shown as "< 1 ms".  Returns buffer (20 bytes).
char *formatElapsedTime(char *buffer, long microseconds);

// Reads the cache control record of the database at path without opening
// or locking it: 0 (and the file's dbState in *state), -1 for no path or
// buffer, 227 bad cache magic, 225 other cache version, or the code of the
// tree's reader (104, 228, 227, 224, 152, 942).  buffer: 1542 bytes.
int dbReadCtrlRec(const char *path, unsigned char *buffer, dbState_t *state);

class cacheObject : public bTree {
public:
    cacheObject(uint16_t dataSize, uint16_t keySize, uint8_t identifier,
                const unsigned char *ctrlRec, uint16_t ctrlRecLen);
    int walkCallback(const char *key, const unsigned char *record) override;
    ~cacheObject() override;

    virtual int dbOpen(const char *path, int create, int useLock);
    virtual void dbClose();
    virtual void dbDelete();
    virtual int dbRestart(int useLock);
    virtual int dbDelEntry(const char *key);
    virtual int dbUpdEntry(const char *key, const unsigned char *record);
    virtual int dbQuery(cacheWalkCallback_t callback, const char *startKey, void *userData);
    virtual unsigned char *dbQueryEntry(const char *key);
    // dbQueryEntry, with the length bytes at offset of the record found set
    // to bytes in the same search: the record as it was before.
    unsigned char *dbQuerySetEntry(const char *key, unsigned offset, const unsigned char *bytes,
                                   unsigned length);
    virtual int dbEntryExists(const char *key);
    virtual int dbRenEntry(const char *oldKey, const char *newKey, int replace);
    virtual unsigned char *dbGetCtrlRec();
    virtual int dbSetCtrlRec(const unsigned char *record, uint16_t length);
    virtual char *dbGetDBName(char *buffer);
    virtual int dbCopy(const char *destination);
    virtual int64_t GetDbSize();
    virtual int dbReclaimSpace(int keepCopy, const char *saveDirectory);

    void dbInstallWalkCallback(cacheWalkCallback_t callback, void *userData);
    int dbWriteCtrlRec();
    int64_t dbGetDBSize();
    int initCtrlRec(const unsigned char *record);

    int getResultCode() const { return resultCode; }
    int isDbOpen() const { return isOpen != 0; }
    uint8_t getDbid() const { return dbid; }
    uint16_t getKeySize() const { return keySize; }
    uint16_t getDataSize() const { return dataSize; }
    bool holdsLock() const { return lockHeld != 0; }

protected:
    char dbName[CACHE_NAME_LEN];
    char lockName[CACHE_NAME_LEN];
    psFileLock *lockFile;
    uint32_t lockHeld;
    uint8_t dbid;
    uint16_t ctrlRecLen;
    uint32_t isOpen;
    uint16_t dataSize;
    uint16_t keySize;
    uint32_t maxKeyLen;
    clock_t opStart, opEnd, opElapsed;
    char elapsedText[20];
    uint32_t queryCount, insertCount, deleteCount;
    uint32_t queryTime, insertTime, deleteTime;
    cacheWalkCallback_t userCallback;
    void *userData;
    pthread_mutex_t dbMutex;
    bool mutexReady;
    int resultCode;
    unsigned char *cacheCtrl; // the cacheCntrlRec inside the tree's control record image

private:
    unsigned char *queryEntry(const char *key, unsigned offset, const unsigned char *bytes,
                              unsigned length);
    bool lock(const char *operation);
    void unlock();
    bool timing() const;
    void timeStart();
    void timeEnd(uint32_t *count, uint32_t *total, const char *format);
    void releaseLock();
};
