// cacheObject: the lockable cache database over the disk B-tree.
#include "transforms/cache_database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/lock_file.h"
#include "messages/instrumentation.h"
#include "messages/log_file.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/stdio_wrappers.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

// Both macros expand where they are used, so __LINE__ names the failing check itself; they differ
// only in the trace class handed to the logger.
#define CACHEDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_CACHEDB, __VA_ARGS__)
#define CACHEERR(...) trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, __VA_ARGS__)

namespace {

// Offsets inside the cacheCntrlRec.
constexpr unsigned CC_DBID = 0, CC_MAGIC = 2, CC_VMAJ = 4, CC_VMIN = 5, CC_DATA = 6;

// Reads the magic with memcpy, in host byte order, the same way initCtrlRec writes it, so no swap
// is needed and the byte buffer needs no alignment.
uint16_t magicOf(const unsigned char *cc) {
    uint16_t v;
    memcpy(&v, cc + CC_MAGIC, 2);
    return v;
}

// Walk callback of dbCopy: userData is the destination object, and each record goes in through its
// dbUpdEntry. That returns 0, -1 or 119, so a failed insert ends the walk and cannot be mistaken
// for 121, the successful early end.
int dbCopyCallback(const char *key, const unsigned char *record, void *userData) {
    cacheObject *copy = static_cast<cacheObject *>(userData);
    int rc = copy->dbUpdEntry(key, record);
    if (rc != 0)
        CACHEDIAG("dbCopyCallback(): dbUpdEntry: rc=%d .\n", rc);
    return rc;
}

} // namespace

char *formatElapsedTime(char *buffer, long us) {
    if (us <= 0)
        snprintf(buffer, 20, "< 1 ms");
    else if (us < 1000)
        snprintf(buffer, 20, "%02d:%02d:%03ld", 0, 0, us);
    else {
        long seconds = us / 1000000;
        // Minutes have no upper bound here, so the text is built in a wider buffer and then cut to
        // 19 characters plus the terminator, which is what the callers' 20-byte buffers hold.
        char text[64];
        snprintf(text, sizeof text, "%02ld:%02ld:%03ld", seconds / 60, seconds % 60, us % 1000000);
        snprintf(buffer, 20, "%.19s", text);
    }
    return buffer;
}

// Has the tree's reader fetch the whole control record, then checks the cache part of it. *state
// is written only on success or for a corrupt tree; after other results it keeps its old value, so
// the caller should set it beforehand.
int dbReadCtrlRec(const char *path, unsigned char *buffer, dbState_t *state) {
    if (!path || !*path || !buffer) {
        CACHEDIAG("dbReadCtrlRec(): NULL or empty string .\n");
        return -1;
    }
    // Cleared first, so when the tree's reader fails the caller gets zeros and not old contents.
    memset(buffer, 0, CACHE_CNTRL_REC_LEN);
    unsigned char ctrl[BT_CTRL_LEN];
    int rc = btDbReadCtrlRec(path, ctrl);
    if (rc != 0) {
        if (rc == BT_RC_NOT_FOUND) {
            TRACE(TR_CACHEDB, "dbReadCtrlRec(): '%s' doesn't exist.\n", path);
            return rc;
        }
        if (rc == BT_RC_CORRUPT && state)
            *state = cacheDbCorrupt;
        CACHEDIAG("dbReadCtrlRec(): Error %d reading btree control record.\n", rc);
        return rc;
    }
    // The copy comes before the checks: after a bad magic or another version the buffer holds the
    // record as read.
    memcpy(buffer, ctrl + BT_USER_AREA_OFFSET, CACHE_CNTRL_REC_LEN);
    if (magicOf(buffer) != CACHE_MAGIC) {
        CACHEDIAG("dbReadCtrlRec(): Corrupt cacheobj control record detected, expected magic "
                  "number %04x, read %04x .\n",
                  CACHE_MAGIC, magicOf(buffer));
        return BT_RC_BAD_MAGIC;
    }
    // Only the major version must match; a file with another minor number is accepted.
    if (buffer[CC_VMAJ] != CACHE_VERS_MAJ) {
        CACHEDIAG("dbReadCtrlRec(): down level cacheobj db version.\n");
        return CACHE_RC_DOWNLEVEL;
    }
    if (state) {
        uint32_t s;
        memcpy(&s, ctrl + 4, 4);
        *state = static_cast<dbState_t>(s);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Object

cacheObject::cacheObject(uint16_t dataSizeArg, uint16_t keySizeArg, uint8_t identifier,
                         const unsigned char *ctrlRec, uint16_t ctrlRecLenArg)
    : bTree(dataSizeArg, keySizeArg), lockFile(nullptr), lockHeld(0),
      dbid(static_cast<uint8_t>(identifier + CACHE_DBID_BASE)), ctrlRecLen(0), isOpen(0),
      dataSize(dataSizeArg), keySize(keySizeArg), maxKeyLen(0), opStart(0), opEnd(0),
      opElapsed(0), queryCount(0), insertCount(0), deleteCount(0), queryTime(0), insertTime(0),
      deleteTime(0), userCallback(nullptr), userData(nullptr), mutexReady(false), resultCode(0),
      cacheCtrl(userArea()) {
    dbName[0] = lockName[0] = elapsedText[0] = '\0';
    // A constructor cannot return a code, so failures are left in resultCode, and the creator must
    // look at getResultCode() before using the object, as dbCopy does. A later failure in this
    // body replaces an earlier one.
    if (dbErrno != 0) {
        resultCode = static_cast<int>(dbErrno);
        CACHEDIAG("cacheObject::cacheObject(): base btree class constructor: dbErrno %d: %s",
                  resultCode, strerror(resultCode));
    }
    lockFile = new (std::nothrow) psFileLock();
    if (!lockFile) {
        CACHEDIAG("cacheObject::cacheObject(): psFileLock constructor failed.\n");
        resultCode = BT_RC_NO_MEMORY;
    }
    // A length outside 1 to 1536 leaves ctrlRecLen at 0, and the record is then ignored: 1536 is
    // taken whole, while 1537 gives a zeroed owner area.
    if (ctrlRec && ctrlRecLenArg >= 1 && ctrlRecLenArg <= CACHE_CTRL_DATA_LEN)
        ctrlRecLen = ctrlRecLenArg;
    int rc = psMutexInit(&dbMutex, nullptr, "cacheObject");
    if (rc != 0) {
        CACHEDIAG("cacheObject(): psMutexInit() returned %d .\n", rc);
        resultCode = CACHE_RC_NOT_OPEN;
    } else {
        mutexReady = true;
    }
    // isOpen is still 0, so this fills only the image in memory.
    initCtrlRec(ctrlRecLen ? ctrlRec : nullptr);
    instrObj.instrStart(iClassDBOps);
}

// The order matters: dbClose needs the mutex, and releaseLock needs lockFile, so the mutex is
// destroyed after both and lockFile is deleted last. During destruction the call reaches this
// class's dbClose, not an override in a derived class.
cacheObject::~cacheObject() {
    if (isOpen)
        dbClose();
    releaseLock();
    instrObj.instrStop(iClassDBOps);
    if (mutexReady)
        psMutexDestroy(&dbMutex);
    if (TR_DBPERF || TR_DBSTATS) {
        char qt[20], qa[20], it[20], ia[20], dt[20], da[20];
        formatElapsedTime(qt, queryTime);
        formatElapsedTime(it, insertTime);
        formatElapsedTime(dt, deleteTime);
        // A count of zero would divide by zero, hence "N/A". Counts and times grow only in timeEnd
        // while timing() holds, so operations run with both trace classes off are missing from
        // these figures.
        if (queryCount)
            formatElapsedTime(qa, queryTime / queryCount);
        else
            snprintf(qa, sizeof qa, "N/A");
        if (insertCount)
            formatElapsedTime(ia, insertTime / insertCount);
        else
            snprintf(ia, sizeof ia, "N/A");
        if (deleteCount)
            formatElapsedTime(da, deleteTime / deleteCount);
        else
            snprintf(da, sizeof da, "N/A");
        trPrintf(trSrcFile, __LINE__,
                 "\n---------Cumulative DB Statistics---------\n"
                 "    Total Query Operations         : %u\n"
                 "    Total Query Time               : %s\n"
                 "    Avg   Query Time               : %s\n"
                 "    Total Insert/Update Operations : %u\n"
                 "    Total Insert Time              : %s\n"
                 "    Avg   Insert/Update Time       : %s\n"
                 "    Total Delete Operations        : %u\n"
                 "    Total Delete Time              : %s\n"
                 "    Avg   Delete Time              : %s\n"
                 "    Max   Key Length  (characters) : %d\n"
                 "----------------------------------------------\n\n",
                 queryCount, qt, qa, insertCount, it, ia, deleteCount, dt, da,
                 static_cast<int>(maxKeyLen));
    }
    delete lockFile;
}

// Takes the object's mutex; format must hold one %d for the return code. The mutex has to be
// recursive, because dbCopy, dbReclaimSpace and dbEntryExists hold it while calling methods that
// lock again. If it was never initialised it is not touched, and the call fails with code 13.
bool cacheObject::lock(const char *format) {
    int rc = mutexReady ? psMutexLock(&dbMutex, 1) : CACHE_RC_NOT_OPEN;
    if (rc != 0) {
        CACHEDIAG(format, rc);
        resultCode = CACHE_RC_NOT_OPEN;
        return false;
    }
    return true;
}

// Must run once for each successful lock(), on every return path. With nested calls the mutex
// becomes free only at the outermost unlock.
void cacheObject::unlock() { psMutexUnlock(&dbMutex); }

bool cacheObject::timing() const { return TR_DBPERF || TR_DBSTATS; }

// clock() counts processor time used by the process, so time spent waiting for the disk is not
// part of the figures.
void cacheObject::timeStart() {
    if (timing())
        opStart = clock();
}

// Ends the measurement begun by timeStart; format must hold one %s for the time. Opening and
// closing pass null for count and total, so they are traced but enter no statistics.
void cacheObject::timeEnd(uint32_t *count, uint32_t *total, const char *format) {
    if (!timing())
        return;
    opEnd = clock();
    opElapsed = opEnd - opStart;
    long us = static_cast<long>(static_cast<double>(opElapsed) * 1e6 / CLOCKS_PER_SEC);
    if (count) {
        // The operation is counted even when the measured time is zero or negative, and then adds
        // nothing to the total, so it lowers the average.
        ++*count;
        *total += static_cast<uint32_t>(us > 0 ? us : 0);
    }
    formatElapsedTime(elapsedText, us);
    TRACE(TR_DBPERF, format, elapsedText);
}

// Clearing lockHeld makes a second call do nothing, which lets dbClose, dbDelete and the
// destructor all call it without tracking who released the lock.
void cacheObject::releaseLock() {
    if (lockHeld && lockFile) {
        lockFile->closeLockFile();
        lockHeld = 0;
    }
}

// ---------------------------------------------------------------------------
// Control record

int cacheObject::initCtrlRec(const unsigned char *record) {
    // Fills the image inside the tree's control record. The id already includes the base:
    // identifier 3 is stored as 35, so dbOpen can take a value below 32 as a record that was not
    // filled in.
    cacheCtrl[CC_DBID] = dbid;
    uint16_t m = CACHE_MAGIC;
    memcpy(cacheCtrl + CC_MAGIC, &m, 2);
    cacheCtrl[CC_VMAJ] = CACHE_VERS_MAJ;
    cacheCtrl[CC_VMIN] = CACHE_VERS_MIN;
    // A short record replaces only its own bytes: with ctrlRecLen 100 the other 1436 keep what
    // they held. The cap at 1536 is needed because dbSetCtrlRec stores the caller's length
    // unchecked. Without a record, or with length 0, the whole owner area is cleared.
    if (record && ctrlRecLen > 0)
        memcpy(cacheCtrl + CC_DATA, record,
               ctrlRecLen < CACHE_CTRL_DATA_LEN ? ctrlRecLen : CACHE_CTRL_DATA_LEN);
    else
        memset(cacheCtrl + CC_DATA, 0, CACHE_CTRL_DATA_LEN);
    int rc = 0;
    // While the database is closed the change stays in memory and the result is 0. This method
    // takes no lock itself; dbSetCtrlRec holds it around the call.
    if (isOpen) {
        rc = dbWriteCtrlRec();
        if (rc != 0)
            CACHEDIAG("dbOpen(): initCtrlRec(): rc=%d .\n", rc);
    }
    return rc;
}

// Hands the current image to the tree for writing. The return value is only 0 or -1; the cause is
// in resultCode.
int cacheObject::dbWriteCtrlRec() {
    if (!isOpen) {
        CACHEERR("dbWriteCtrlRec(): db hassn't been opened.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        return -1;
    }
    if (WriteCtrlRec() != 0) {
        resultCode = static_cast<int>(dbErrno);
        CACHEDIAG("dbWriteCntrlRec(): WriteCtrlRec(): errno = %d, \"%s\"\n", resultCode,
                  strerror(resultCode));
        return -1;
    }
    return 0;
}

// The pointer leads into the live image, not to a copy. Changes made through it need
// dbWriteCtrlRec to be written, and dbDelete zeroes the area under it.
unsigned char *cacheObject::dbGetCtrlRec() { return cacheCtrl + CC_DATA; }

// The new length stays in force for later initCtrlRec calls too, not just for this one.
int cacheObject::dbSetCtrlRec(const unsigned char *record, uint16_t length) {
    if (!lock("dbSetCtrlRec(): psMutexLock() returned %d .\n"))
        return -1;
    ctrlRecLen = length;
    int rc = initCtrlRec(record);
    unlock();
    return rc == 0 ? 0 : -1;
}

// The buffer must have room for the name and its terminator; CACHE_NAME_LEN bytes are always
// enough. A null buffer is returned as it came.
char *cacheObject::dbGetDBName(char *buffer) {
    if (buffer)
        memcpy(buffer, dbName, strlen(dbName) + 1);
    return buffer;
}

// Both give the tree's size, but only GetDbSize is virtual, so overriding it in a derived class
// does not change dbGetDBSize.
int64_t cacheObject::dbGetDBSize() { return dbSize(); }
int64_t cacheObject::GetDbSize() { return dbSize(); }

// The pair lasts until the next dbQuery, which stores its own callback and data in the same
// fields.
void cacheObject::dbInstallWalkCallback(cacheWalkCallback_t callback, void *data) {
    userCallback = callback;
    userData = data;
}

// ---------------------------------------------------------------------------
// Opening and closing

int cacheObject::dbOpen(const char *path, int create, int useLock) {
    // Returns 1 or 0, with the reason for a 0 in resultCode.
    if (!lock("dbOpen(): psMuxtexLock() returned %d.\n"))
        return 0;
    resultCode = 0;
    // An object that is already open reports success without comparing the arguments, so a
    // different path or lock wish has no effect until it is closed.
    if (isOpen) {
        unlock();
        return 1;
    }
    size_t len = path ? strlen(path) : 0;
    // sizeof ".Lock" is 6 with its terminator, so the longest path is 1274 characters: 1274 + 6 =
    // 1280 fits and 1275 is refused. The limit holds even when no lock is asked for.
    if (len == 0 || len + sizeof ".Lock" > CACHE_NAME_LEN) {
        // A cut name would be another file.
        CACHEERR("dbOpen(): invalid database name.\n");
        resultCode = len ? ENAMETOOLONG : CACHE_RC_NOT_OPEN;
        unlock();
        return 0;
    }
    // The name is kept after a close or a failed open; dbDelete and dbRestart work from it.
    memcpy(dbName, path, len + 1);
    // Only the value 1 asks for the lock, and it is taken before the tree opens the database, so a
    // user of the same lock file is kept out from the start.
    if (useLock == 1) {
        // The name and its suffix fit: the length was checked above.
        memcpy(lockName, dbName, len);
        memcpy(lockName + len, ".Lock", sizeof ".Lock");
        if (!lockFile || !lockFile->createLockFile(lockName)) {
            CACHEDIAG("dbOpen(): error opening/creating lock file '%s' .\n", lockName);
            resultCode = CACHE_RC_LOCK_FILE;
            unlock();
            return 0;
        }
        if (!lockFile->lockExclusive(0)) {
            CACHEDIAG("dbOpen(): Unable to open db '%s' in exclusive mode: lockExclusive "
                      "failed.\n",
                      dbName);
            // lockHeld is not set yet, so releaseLock would do nothing here and the lock file has
            // to be closed directly.
            lockFile->closeLockFile();
            resultCode = CACHE_RC_LOCKED;
            unlock();
            return 0;
        }
        lockHeld = 1;
    }
    timeStart();
    int rc = openBtDb(dbName, create);
    timeEnd(nullptr, nullptr, "dbOpen(): DB Open Operation - Elapsed time %s \n");
    if (rc != 0) {
        // Without this a failed open would go on holding the lock file.
        if (lockHeld) {
            TRACE(TR_CACHEDB, "dbOpen(): releasing lock and closing lock file.\n");
            releaseLock();
        }
        resultCode = rc;
        CACHEDIAG("dbOpen(): Error opening database '%s', openBtDb(): rc=%d .\n", dbName, rc);
        unlock();
        return 0;
    }
    isOpen = 1;
    uint16_t m = magicOf(cacheCtrl);
    if (create == 1 || cacheCtrl[CC_DBID] < CACHE_DBID_BASE || m != CACHE_MAGIC) {
        int wrc = dbWriteCtrlRec();
        if (wrc != 0) {
            CACHEDIAG("dbOpen(): dbWriteCtrlRec(): rc=%d .\n", wrc);
            unlock();
            return 0;
        }
    }
    unlock();
    return 1;
}

void cacheObject::dbClose() {
    if (!lock("dbClose(): psMutexLock() returned %d.\n"))
        return;
    if (!isOpen) {
        TRACE(TR_CACHEDB, "dbClose(): db file '%s' isn't open.\n", dbName);
        unlock();
        return;
    }
    timeStart();
    int flushRc = 0;
    closeBtDb(&flushRc, 0);
    timeEnd(nullptr, nullptr, "dbClose(): DB Close Operation - Elapsed time %s \n");
    // The lock goes only after the tree has been closed, so another process waiting for it does
    // not get in while this one is still finishing with the file.
    releaseLock();
    isOpen = 0;
    resultCode = 0;
    unlock();
}

// Works on an open database and also on a closed one whose name is still known. Success or failure
// shows only in resultCode.
void cacheObject::dbDelete() {
    if (!lock("dbDelete(): psMutexLock() returned %d .\n"))
        return;
    resultCode = 0;
    if (isOpen) {
        // The file goes first: the nodes held in memory need not be written
        // out to it.  A file that cannot be removed is closed whole.
        bool removed = dbName[0] && pkRemove(dbName) == 0;
        int flushRc = 0;
        closeBtDb(&flushRc, removed ? 1 : 0);
        isOpen = 0;
    }
    releaseLock();
    // If the file was already removed above, this attempt fails with ENOENT, which counts as
    // success. It does the real work when the database was not open or the first attempt failed.
    if (dbName[0] && pkRemove(dbName) != 0 && errno != ENOENT) {
        // One more attempt follows after a pause of 5000, or of the test setting times 1000, so 2
        // gives 2000. The mutex stays held meanwhile, and other threads using this object wait.
        int wait = 5000;
        if (TEST_CACHEDELETEREPEATTIME.set)
            wait = TEST_CACHEDELETEREPEATTIME.number * 1000;
        psThreadDelay(wait);
        if (pkRemove(dbName) != 0 && errno != ENOENT) {
            CACHEDIAG("dbDelete(): remove('%s'): errno %d: \"%s\".\n", dbName, errno,
                      strerror(errno));
            resultCode = errno;
        }
    }
    // This also wipes the id, the magic and the owner's data, which is why dbRestart saves the
    // image before calling here.
    memset(cacheCtrl, 0, CACHE_CNTRL_REC_LEN);
    unlock();
}

// Empties the database but keeps its control record: save the image, delete the file, create it
// again under the same name, put the image back. Returns 1 or 0.
int cacheObject::dbRestart(int useLock) {
    unsigned char saved[CACHE_CNTRL_REC_LEN];
    memcpy(saved, cacheCtrl, sizeof saved);
    dbDelete();
    if (resultCode != 0) {
        CACHEDIAG("dbRestart(): dbDelete '%s': result=%d .\n", dbName, resultCode);
        return 0;
    }
    if (!dbOpen(dbName, 1, useLock)) {
        CACHEDIAG("dbRestart(): dbOpen('%s', bTrue, %s): failed, result code =%d .\n", dbName,
                  useLock ? "bTrue" : "bFalse", resultCode);
        return 0;
    }
    // dbOpen with create set has already written a control record, but from an image that dbDelete
    // had zeroed first, so the saved one is restored and written over it.
    memcpy(cacheCtrl, saved, sizeof saved);
    int rc = dbWriteCtrlRec();
    if (rc != 0) {
        CACHEDIAG("dbRestart(): dbWriteCtrlRec() returned %d (result=%d).\n", rc, resultCode);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Entries

int cacheObject::dbUpdEntry(const char *key, const unsigned char *record) {
    if (!lock("dbUpdEntry(): psMuxtexLock() returned %d.\n"))
        return -1;
    if (!isOpen) {
        CACHEERR("dbUpdEntry(): db hasn't been opened.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        unlock();
        return -1;
    }
    size_t len = key ? strlen(key) : 0;
    // A key as long as keySize is refused: with keySize 64 the longest key is 63 characters.
    if (len >= keySize) {
        CACHEERR("dbUpdEntry(): Size %d of key '%s' equals or exceeds DB maximum key size %d .\n",
                 static_cast<int>(len), key, keySize);
        resultCode = CACHE_RC_KEY_TOO_LONG;
        unlock();
        return CACHE_RC_KEY_TOO_LONG;
    }
    // Noted before the insert, so the maximum in the statistics includes keys whose insert then
    // fails.
    if (len > maxKeyLen)
        maxKeyLen = static_cast<uint32_t>(len);
    timeStart();
    instrObj.beginCategory(instrDBInsUpdate);
    int rc = Insert(key, record);
    instrObj.endCategory(instrDBInsUpdate);
    timeEnd(&insertCount, &insertTime,
            "dbUpdEntry(): DB Insert/Update Entry Operation - Elapsed time %s \n");
    // Only -1 counts as failure. Any other value from Insert becomes 0, so the caller learns
    // nothing more about what the insert did.
    if (rc == -1) {
        resultCode = static_cast<int>(dbErrno);
        CACHEDIAG("dbUpdEntry(): Insert(): errno = %d, \"%s\"\n", resultCode, strerror(resultCode));
        unlock();
        return -1;
    }
    resultCode = 0;
    unlock();
    return 0;
}

// Follows the same steps as dbUpdEntry, but counts into the delete statistics and leaves maxKeyLen
// alone.
int cacheObject::dbDelEntry(const char *key) {
    if (!lock("dbDelEntry(): psMutexLock() returned %d.\n"))
        return -1;
    if (!isOpen) {
        CACHEERR("dbDelEntry(): db file '%s' hasn't been opened.\n", dbName);
        resultCode = CACHE_RC_NOT_OPEN;
        unlock();
        return -1;
    }
    size_t len = key ? strlen(key) : 0;
    if (len > keySize) {
        CACHEERR("dbDelEntry(): Size %d of key '%s' exceeds DB maximum key size %d .\n",
                 static_cast<int>(len), key, keySize);
        resultCode = CACHE_RC_KEY_TOO_LONG;
        unlock();
        return CACHE_RC_KEY_TOO_LONG;
    }
    timeStart();
    instrObj.beginCategory(instrDBDelete);
    int rc = Delete(key);
    instrObj.endCategory(instrDBDelete);
    timeEnd(&deleteCount, &deleteTime, "dbDelEntry(): DB Del Entry Operation - Elapsed time %s \n");
    if (rc == -1) {
        resultCode = static_cast<int>(dbErrno);
        CACHEDIAG("dbDelEntry(): Delete(): errno %d: \"%s\"\n", resultCode, strerror(resultCode));
        unlock();
        return -1;
    }
    resultCode = 0;
    unlock();
    return 0;
}

// There are three outcomes: the record, null when the key is absent, and CACHE_QUERY_ERROR, which
// is not null, so a null test alone does not catch failures. The record must be copied before the
// next query on this object.
unsigned char *cacheObject::dbQueryEntry(const char *key) {
    return queryEntry(key, 0, nullptr, 0);
}

unsigned char *cacheObject::dbQuerySetEntry(const char *key, unsigned offset, const unsigned char *bytes,
                                            unsigned length) {
    return queryEntry(key, offset, bytes, length);
}

// One search under the lock: with bytes null a plain query, else the query
// that sets the length bytes at offset of the record found (SearchAndSet).
unsigned char *cacheObject::queryEntry(const char *key, unsigned offset, const unsigned char *bytes,
                                       unsigned length) {
    // The pointer alone picks the mode, so dbQuerySetEntry called with null bytes acts as a plain
    // query.
    const bool set = bytes != nullptr;
    if (!lock(set ? "dbQuerySetEntry(): psMuxtexLock() returned %d .\n"
                  : "dbQueryEntry(): psMuxtexLock() returned %d .\n"))
        return CACHE_QUERY_ERROR;
    if (!isOpen) {
        CACHEERR(set ? "dbQuerySetEntry(): db hasn't been opened.\n" : "dbQueryEntry(): db hasn't been opened.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        unlock();
        return CACHE_QUERY_ERROR;
    }
    size_t len = key ? strlen(key) : 0;
    // dbUpdEntry refuses keys of this length, so none can have been stored through it; the answer
    // is "not found" and not code 119.
    if (len >= keySize) {
        if (!set)
            TRACE(TR_CACHEDB, "dbQueryEntry(): key of %d bytes is longer than the key size %d.\n",
                  static_cast<int>(len), keySize);
        resultCode = CACHE_RC_NOT_FOUND;
        unlock();
        return nullptr;
    }
    // The longest key a query asked for (the marking searches of the walk
    // ask for keys a query or an insert already saw).
    if (!set && len > maxKeyLen)
        maxKeyLen = static_cast<uint32_t>(len);
    timeStart();
    instrObj.beginCategory(instrDBQuery);
    unsigned char *r = set ? SearchAndSet(key, offset, bytes, length) : Search(key);
    instrObj.endCategory(instrDBQuery);
    timeEnd(&queryCount, &queryTime,
            set ? "dbQuerySetEntry(): DB Query Entry Operation - Elapsed time %s \n"
                : "dbQueryEntry(): DB Query Entry Operation - Elapsed time %s \n");
    // A null result is ambiguous: with dbErrno 0 it is a plain miss and stays null, otherwise it
    // is a failed search and is turned into CACHE_QUERY_ERROR.
    if (r) {
        resultCode = 0;
    } else if (dbErrno == 0) {
        resultCode = CACHE_RC_NOT_FOUND;
    } else {
        resultCode = static_cast<int>(dbErrno);
        if (set)
            CACHEDIAG("dbQuerySetEntry(): SearchAndSet(): errno = %d, \"%s\"\n", resultCode, strerror(resultCode));
        else
            CACHEDIAG("dbQueryEntry(): Search(): errno = %d, \"%s\"\n", resultCode, strerror(resultCode));
        r = CACHE_QUERY_ERROR;
    }
    unlock();
    return r;
}

// Judges by resultCode, not by the pointer. The outer lock keeps another thread from changing
// resultCode between the query and the test. A hit leaves 108 there, so a nonzero code is no
// failure here; after a 0, code 104 tells a missing entry from an error.
int cacheObject::dbEntryExists(const char *key) {
    if (!lock("dbEntryExists(): psMuxtexLock() returned %d .\n"))
        return 0;
    dbQueryEntry(key);
    int found = 0;
    if (resultCode == 0) {
        resultCode = CACHE_RC_EXISTS;
        found = 1;
    }
    unlock();
    return found;
}

// Builds the rename from query, update and delete. The new entry is stored before the old one is
// deleted, so a failure in between leaves the data under both keys, not under neither.
int cacheObject::dbRenEntry(const char *oldKey, const char *newKey, int replace) {
    unsigned char *r = dbQueryEntry(oldKey);
    if (resultCode != 0) {
        if (resultCode == CACHE_RC_NOT_FOUND)
            CACHEDIAG("dbRenEntry(): Entry '%s' doesn't exist.\n", oldKey);
        else
            CACHEDIAG("dbRenEntry(): query of entry '%s' failed.\n", oldKey);
        return resultCode;
    }
    // The record buffer is overwritten by the next query: keep a copy.
    unsigned char *record = static_cast<unsigned char *>(VUD_MALLOC(dataSize ? dataSize : 1u));
    // At least one byte is requested, so null here means lack of memory even when dataSize is 0.
    if (!record) {
        resultCode = BT_RC_NO_MEMORY;
        return resultCode;
    }
    memcpy(record, r, dataSize);
    // With replace 0 and newKey already present, the existing record is written back unchanged and
    // the old key is still deleted, so the old key's data is dropped.
    if (!replace) {
        unsigned char *existing = dbQueryEntry(newKey);
        if (resultCode == 0 && existing && existing != CACHE_QUERY_ERROR) {
            TRACE(TR_CACHEDB, "dbRenEntry(): key '%s' exists and replace not specifed, existing "
                              "data record will kept.\n",
                  newKey);
            memcpy(record, existing, dataSize);
        }
    }
    int rc = dbUpdEntry(newKey, record);
    VUD_FREE(record);
    if (rc != 0) {
        CACHEDIAG("dbRenEntry(): Error updating '%s'.\n", newKey);
        return rc;
    }
    rc = dbDelEntry(oldKey);
    if (rc != 0) {
        CACHEDIAG("dbRenEntry(): Error deleting '%s'.\n", oldKey);
        return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Walks

int cacheObject::walkCallback(const char *key, const unsigned char *record) {
    // Without a callback the walk ends at its first entry with 121, which dbQuery reports as
    // success.
    if (!userCallback)
        return CACHE_RC_FINISHED;
    instrObj.beginCategory(instrDBTreewalkCallback);
    int rc = userCallback(key, record, userData);
    instrObj.endCategory(instrDBTreewalkCallback);
    return rc;
}

// The mutex is held for the whole walk, callbacks included, so other threads wait until it ends,
// while the callback may call this object again from the same thread.
int cacheObject::dbQuery(cacheWalkCallback_t callback, const char *startKey, void *data) {
    if (!lock("dbQuery(): psMuxtexLock() returned %d .\n"))
        return -1;
    if (!isOpen) {
        CACHEERR("dbQuery(): db hassn't been opened.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        unlock();
        return -1;
    }
    userCallback = callback;
    userData = data;
    resultCode = 0;
    // A null or empty start key means the whole tree.
    bool partial = startKey && *startKey;
    timeStart();
    instrObj.beginCategory(instrDBTreewalk);
    int rc = partial ? WalkSubtree(startKey) : WalkTree();
    instrObj.endCategory(instrDBTreewalk);
    // Done here and not through timeEnd because this message takes two strings; a walk enters none
    // of the totals.
    if (timing()) {
        opEnd = clock();
        long us = static_cast<long>(static_cast<double>(opEnd - opStart) * 1e6 / CLOCKS_PER_SEC);
        formatElapsedTime(elapsedText, us);
        TRACE(TR_DBPERF, "dbQuery(): DB Walk %s DB Operation - Elapsed time %s \n",
              partial ? "Partial" : "Entire", elapsedText);
    }
    // 121 is a callback's way to stop early with success, so the caller sees 0.
    if (rc == CACHE_RC_FINISHED)
        rc = 0;
    if (rc != 0) {
        CACHEDIAG("dbQuery(): WalkTree(): rc = %d.\n", rc);
        // A code the callback returned reaches the caller only as the return value; resultCode
        // takes the tree's error number instead.
        resultCode = static_cast<int>(dbErrno);
    }
    unlock();
    return rc;
}

// ---------------------------------------------------------------------------
// Copy and reclaim

int cacheObject::dbCopy(const char *destination) {
    // Copies entry by entry into a newly created database and not byte by byte; dbReclaimSpace
    // builds on this. Returns 1 or 0.
    if (!isOpen) {
        CACHEERR("dbCopy(): db isn't opened.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        return 0;
    }
    if (!destination || !*destination) {
        CACHEERR("dbCopy(): NULL or empty destination specified.\n");
        resultCode = CACHE_RC_NOT_OPEN;
        return 0;
    }
    if (!lock("dbCopy(): psMuxtexLock() returned %d .\n"))
        return 0;
    // The zeros are a placeholder: passing the full 1536 bytes sets the copy's ctrlRecLen, so that
    // the later initCtrlRec copies the owner's whole record. The base is taken off the id because
    // the constructor adds it again: 35 goes in as 3 and becomes 35.
    unsigned char zero[CACHE_CTRL_DATA_LEN] = {};
    cacheObject *copy = new (std::nothrow) cacheObject(
        dataSize, keySize, static_cast<uint8_t>(dbid - CACHE_DBID_BASE), zero, CACHE_CTRL_DATA_LEN);
    if (!copy || copy->getResultCode() != 0) {
        CACHEERR("dbCopy(): error constructing destination db object.\n");
        delete copy;
        resultCode = CACHE_RC_NOT_OPEN;
        unlock();
        return 0;
    }
    int ok = 1;
    if (!copy->dbOpen(destination, 1, 1)) {
        CACHEDIAG("dbCopy(): error %d creating database '%s'.\n", copy->getResultCode(), destination);
        resultCode = copy->getResultCode();
        ok = 0;
    } else {
        // The copy is open by now, so this also writes the record to its file.
        copy->initCtrlRec(dbGetCtrlRec());
        // The walk installs its own callback; the owner's is put back after it.
        cacheWalkCallback_t savedCallback = userCallback;
        void *savedData = userData;
        int rc = dbQuery(dbCopyCallback, nullptr, copy);
        userCallback = savedCallback;
        userData = savedData;
        if (rc != 0) {
            CACHEDIAG("dbCopy(): error %d creating database '%s'.\n", copy->getResultCode(),
                      destination);
            // An insert that failed in the callback left its cause in the destination object, so
            // that code is preferred; rc serves when the destination reports none. It must be read
            // before dbClose, which resets it.
            resultCode = copy->getResultCode() ? copy->getResultCode() : rc;
            ok = 0;
        }
        copy->dbClose();
    }
    delete copy;
    unlock();
    return ok;
}

// Rebuilds the database through a copy: copy, delete the original, put the copy in its place,
// reopen. The database must be open, because dbCopy refuses otherwise. The mutex is held
// throughout; the result is 0, -1 or an error code.
int cacheObject::dbReclaimSpace(int keepCopy, const char *saveDirectory) {
    if (!lock("dbReclaimSpace(): psMuxtexLock() returned %d .\n"))
        return -1;
    char copyPath[2 * CACHE_NAME_LEN + 64]; // dbOpen refuses a name that does not fit
    if (keepCopy == 1 && saveDirectory && *saveDirectory) {
        char dir[CACHE_NAME_LEN];
        size_t n = strlen(saveDirectory);
        // The 2 covers a slash that may be added and the terminator, so a directory of up to 1278
        // characters fits.
        if (n + 2 > sizeof dir) {
            resultCode = ENAMETOOLONG;
            unlock();
            return resultCode;
        }
        snprintf(dir, sizeof dir, "%s%s", saveDirectory, saveDirectory[n - 1] == '/' ? "" : "/");
        int rc = utBuildPath(dir);
        if (rc != 0) {
            CACHEDIAG("dbReclaimSpace(): error creating path '%s', utBuildPath(): rc=%d .\n", dir, rc);
            resultCode = rc;
            unlock();
            return rc;
        }
        // Only the last part of the name is used: "/a/x.db" saved to "/b" gives
        // "/b/x.db.reclaim.copy".
        const char *slash = strrchr(dbName, '/');
        snprintf(copyPath, sizeof copyPath, "%s%s.reclaim.copy", dir, slash ? slash + 1 : dbName);
    } else {
        // The suffix has 13 characters and dbOpen takes at most 1274, so a database name over 1261
        // characters makes the copy fail, at a point where the original is still in place.
        snprintf(copyPath, sizeof copyPath, "%s.reclaim.copy", dbName);
    }
    // Nothing is deleted until the copy has succeeded.
    if (!dbCopy(copyPath)) {
        CACHEDIAG("dbReclaimSpace(): copy failed, result=%d.\n", resultCode);
        unlock();
        return -1;
    }
    // dbDelete releases the lock and clears lockHeld, so the state is noted first and given to
    // dbOpen afterwards.
    uint32_t hadLock = lockHeld;
    dbDelete();
    // From here on a failure leaves the copy on disk at copyPath, where the entries can still be
    // found.
    if (resultCode != 0) {
        CACHEDIAG("dbReclaimSpace(): dbDelete() failed, result=%d .\n", resultCode);
        unlock();
        return resultCode;
    }
    int rc = 0;
    if (keepCopy == 1) {
        // The copy goes back to a file made here and now, never through a
        // link someone left at the name.
        int fd = open(dbName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            rc = errno;
        else {
            // The descriptor serves only to create the empty file; the copy routine works by path.
            // The saved copy stays where it is, unlike in the rename branch, which uses it up.
            // That branch always has its copy beside the database, so the rename stays within one
            // directory.
            close(fd);
            rc = pkBinCopyFile(copyPath, dbName, 4096);
        }
    } else if (pkRename(copyPath, dbName) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        CACHEDIAG("dbReclaimSpace(): %s operation failed, errno=%d .\n",
                  keepCopy == 1 ? "copy" : "rename", rc);
        resultCode = rc;
        unlock();
        return rc;
    }
    // Opened with create 0, since the file now holds the copied entries. hadLock is 0 or 1, which
    // is just what dbOpen tests for, so the lock is taken again only if it was held before.
    if (!dbOpen(dbName, 0, static_cast<int>(hadLock))) {
        CACHEDIAG("dbReclaimSpace(): error opening reclaimed db '%s' .\n", dbName);
        unlock();
        return resultCode;
    }
    unlock();
    return 0;
}
