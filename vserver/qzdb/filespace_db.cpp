/*
 * Keeps a node's file spaces in a keyed database, each as two linked records: one under the name
 * holding its attributes, one under its number holding the name. A global record and the control
 * record both carry the last number used and the file space count. Adding takes a number first,
 * then writes the named record; updates and deletes keep the two records in step. Where several
 * mutexes are held, the order is query, update, fsid, global, and new code must follow it. Queries
 * are collected into a queue up front, then read one by one and ended by the caller.
 */
#include "vserver/qzdb/filespace_db.h"

#include <cstdlib>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"
#include "vserver/qzdb/qzdb_frame.h"

static const char trSrcFile[] = __FILE_NAME__;

#define FSDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_FSDB, __VA_ARGS__)

namespace {

// The prefixes tell the record families apart, and their lengths appear below as plain numbers: a
// name starts at offset 13 of its key, an FSID at offset 8. Changing a prefix means changing those
// offsets too.
constexpr char GLOBAL_KEY[] = "::0::GLOBALINFO";
constexpr char FS_PREFIX[] = "::FILESPACE::";
constexpr char FSID_PREFIX[] = "::FSID::";

// Cuts the text to room - 1 bytes and ends it with a null. Bytes after the null keep their old
// content, so a caller that wants a clean field clears it first.
void putText(unsigned char *at, const char *text, size_t room) {
    size_t n = strnlen(text, room - 1);
    memcpy(at, text, n);
    at[n] = '\0';
}

// A lookup: 1 found (copied), 0 missing, -1 a database error.
int lookupRecord(cacheObject *db, const char *key, unsigned char *copy) {
    unsigned char *r = db->dbQueryEntry(key);
    // The error marker is a pointer value of its own, not null, so it has to be ruled out before
    // the result is tested for null or copied from.
    if (r == CACHE_QUERY_ERROR)
        return -1;
    if (!r)
        return 0;
    if (copy)
        memcpy(copy, r, QZ_RECORD_SIZE);
    return 1;
}

} // namespace

// The key buffer must hold QZ_KEY_SIZE bytes. info, when given, records where the name lies in the
// key: for "DATA" the key is "::FILESPACE::DATA" with length 4 at offset 13. A name that is null,
// empty or longer than QZ_FS_NAME_MAX gives null and leaves key and info untouched.
char *buildFSKey(const char *name, char *key, keyCompInfo *info) {
    if (!name || !*name || !key || strlen(name) > QZ_FS_NAME_MAX) {
        FSDIAG("buildFSKey(): NULL or Empty string, returning NULL.");
        return nullptr;
    }
    snprintf(key, QZ_KEY_SIZE, "%s%s", FS_PREFIX, name);
    if (info) {
        memset(info, 0, sizeof *info);
        info->len[0] = static_cast<uint16_t>(strlen(name));
        info->off[0] = 13;
    }
    return key;
}

// The number is padded with zeros to eight digits, so 42 gives "::FSID::00000042". Zero is refused
// because it stands for "no file space" throughout this code. The buffer needs at least 32 bytes.
char *buildFSIDKey(uint32_t fsid, char *key, keyCompInfo *info) {
    if (fsid == 0 || !key)
        return nullptr;
    snprintf(key, 32, "%s%08u", FSID_PREFIX, fsid);
    if (info) {
        memset(info, 0, sizeof *info);
        info->len[0] = 8;
        info->off[0] = 8;
    }
    return key;
}

// Checks the length of the key but not its prefix, so the caller must already know that it is a
// file space key. name needs QZ_FS_NAME_MAX + 1 bytes.
int parseFSKey(const char *key, char *name) {
    if (!key || !*key || !name || strlen(key) < 13)
        return -1;
    snprintf(name, QZ_FS_NAME_MAX + 1, "%s", key + 13);
    return 0;
}

// Builds the file name and the global lock name of an objects database from the same node, number
// and agent, so whoever opens that database meets the same lock. Node N1, number 7 and agent A
// give "ZimQz__N1_0007A.ObjectsDB.ZimQzDb"; a null agent counts as empty. False means that one of
// the names did not fit its buffer, and neither should then be used.
bool qzDbObjectsNames(const char *directory, const char *node, const char *agent, uint32_t number,
                      char *file, size_t fileSize, char *lockName, size_t lockSize) {
    const char *a = agent ? agent : "";
    int n = snprintf(file, fileSize, "%s\\ZimQz__%s_%04u%s.ObjectsDB.ZimQzDb", directory, node,
                     number, a);
    int m = snprintf(lockName, lockSize, "Global\\QzDbObjectsLock__%s_%04u%s", node, number, a);
    return n > 0 && static_cast<size_t>(n) < fileSize && m > 0 && static_cast<size_t>(m) < lockSize;
}

const qzDbDatabase::kindInfo qzDbFilespaceDatabase::kind = {
    qzKindFilespace,
    "qzDbFSDb",
    "~qzDbFilespaceDatabase",
    "file spaces",
    "SorrelManager Virtual Server (FileSpaces)",
    &TEST_QZDBFORCEFSDBRECOVERY,
    &TEST_QZDBDUMPFSDB,
    ".\\fsdbdump.out",
    true,
};

qzDbFilespaceDatabase::qzDbFilespaceDatabase(uint16_t keySize, uint16_t recordSize)
    : qzDbDatabase(keySize, recordSize, 18, kind), lastFSID(0), fsCount(0), localMutexes(false) {
    keyBuf[0] = '\0';
    // The flag is true only when the four mutexes exist; the chain stops at the first that fails.
    // The methods that lock test it first and refuse to work without it.
    localMutexes = psMutexInit(&updateMutex, nullptr, "fsdb update") == 0 &&
                   psMutexInit(&fsidMutex, nullptr, "fsdb fsid") == 0 &&
                   psMutexInit(&globalMutex, nullptr, "fsdb fsinfo") == 0 &&
                   psMutexInit(&queryMutex, nullptr, "fsdb query") == 0;
}

qzDbFilespaceDatabase::~qzDbFilespaceDatabase() {
    // Has to come before the mutexes are destroyed, so that closing down still finds them usable.
    finish();
    if (localMutexes) {
        psMutexDestroy(&updateMutex);
        psMutexDestroy(&fsidMutex);
        psMutexDestroy(&globalMutex);
        psMutexDestroy(&queryMutex);
    }
}

int qzDbFilespaceDatabase::qzDbFSDbInit(const char *directory, uint16_t reclaimInterval,
                                        uint16_t saveInterval) {
    return dbInitialize(directory, reclaimInterval, saveInterval);
}

int qzDbFilespaceDatabase::qzDbFSDbOpen(const char *node, int lock, uint16_t wait, int force) {
    return openDatabase(node, nullptr, 0, lock, wait, force);
}

void qzDbFilespaceDatabase::qzDbFSDbClose(int force, int) { dbCloseDatabase(force); }

// The agent and the number play no part here: a node has one file space database. The lock name
// may be exactly GTEX_NAME_LEN characters, as its buffer has one more byte for the null.
bool qzDbFilespaceDatabase::makeNames(const char *node, const char *, uint32_t, char *file,
                                      char *lockName) {
    int n = snprintf(file, QZ_PATH_LEN, "%s/ZimQz__%s.FilespacesDB.ZimQzDb", dbDir, node);
    int m = snprintf(lockName, GTEX_NAME_LEN + 1, "Global\\QzDbFilespacesLock_%s", node);
    return n > 0 && n < static_cast<int>(QZ_PATH_LEN) && m > 0 && m <= static_cast<int>(GTEX_NAME_LEN);
}

// Starts a new database with both counters at zero and writes the global record at once, so the
// first number handed out will be 1.
int qzDbFilespaceDatabase::createEntries() {
    lastFSID = fsCount = 0;
    return updateFSInfo();
}

// The counters come back from the control record, not from the global record: bytes 0 to 3 are the
// last FSID, bytes 4 to 7 the count. storeCounters must keep the same layout.
void qzDbFilespaceDatabase::loadCounters() {
    lastFSID = qzGet32(ctrl().dbCounters);
    fsCount = qzGet32(ctrl().dbCounters + 4);
}

void qzDbFilespaceDatabase::storeCounters() {
    qzPut32(ctrl().dbCounters, lastFSID);
    qzPut32(ctrl().dbCounters + 4, fsCount);
}

// Once this database has been restored, the node's objects database is put through its own
// recovery check, and a failure there becomes the result of this step.
int qzDbFilespaceDatabase::afterRestore() {
    int rc = recoverObjectsDb(nodeName);
    if (rc != 0)
        FSDIAG("qzDbFSDbOpen(): recoverObjectsDb(): returned %d.\n", rc);
    return rc;
}

// Writes the counters to the global record (last FSID at 40, count at 44) and copies them into the
// control record, the latter even when the record update fails. Callers that change the counters
// do so under fsidMutex and call this before letting it go.
int qzDbFilespaceDatabase::updateFSInfo() {
    if (!localMutexes)
        return lastRc = 102;
    psMutexLock(&globalMutex, 1);
    unsigned char rec[QZ_RECORD_SIZE] = {};
    qzHeaderWrite(rec, qzEntryGlobal, nullptr);
    qzPut32(rec + 40, lastFSID);
    qzPut32(rec + 44, fsCount);
    int rc = dbUpdEntry(GLOBAL_KEY, rec);
    if (rc != 0)
        FSDIAG("updateFSInfo():  update failed, db result code=%d .", getResultCode());
    storeCounters();
    psMutexUnlock(&globalMutex);
    return rc;
}

// Reserves the next number by storing its FSID record, and returns 0 on failure. It takes
// fsidMutex itself, while qzDbFSDbAdd already holds updateMutex.
uint32_t qzDbFilespaceDatabase::createNewFSID(const char *name) {
    if (!name || !*name || !localMutexes)
        return 0;
    if (psMutexLock(&fsidMutex, 1) != 0)
        return 0;
    // One more step would wrap round to 0, the value that means failure.
    if (lastFSID == UINT32_MAX) {
        FSDIAG("createNewFSID(): no FSID left .");
        psMutexUnlock(&fsidMutex);
        return 0;
    }
    uint32_t fsid = lastFSID + 1;
    unsigned char rec[QZ_RECORD_SIZE] = {};
    keyCompInfo info;
    char key[64];
    buildFSIDKey(fsid, key, &info);
    qzHeaderWrite(rec, qzEntryFSID, &info);
    putText(rec + 40, name, QZ_FS_NAME_MAX + 1);
    int rc = dbUpdEntry(key, rec);
    if (rc != 0) {
        FSDIAG("createNewFSID(): database update failed, rc=%d .", rc);
        psMutexUnlock(&fsidMutex);
        return 0;
    }
    // The counters move only after the record is stored, so a failed write uses up no number. With
    // lastFSID at 4, "::FSID::00000005" is written first and only then does lastFSID become 5.
    lastFSID = fsid;
    fsCount++;
    updateFSInfo();
    psMutexUnlock(&fsidMutex);
    return fsid;
}

// Returns the FSID, or 0 on failure. A name that is already stored gives its existing FSID and the
// other arguments are ignored; changing attributes is the work of qzDbFSDbUpdate. updateMutex is
// held from the lookup to the final write, which keeps two callers from adding the same name twice
// and guards the shared keyBuf and recordBuf.
uint32_t qzDbFilespaceDatabase::qzDbFSDbAdd(const char *name, const char *type, char delimiter,
                                            uint16_t codePage, uint64_t capacity,
                                            uint64_t occupancy, uint16_t infoLen,
                                            const unsigned char *info) {
    if (!name || !*name || strlen(name) > QZ_FS_NAME_MAX) {
        FSDIAG("qzDbFSDbAdd(): NULL/empty string specified.");
        lastRc = -1;
        return 0;
    }
    if (!localMutexes || (lastRc = psMutexLock(&updateMutex, 1)) != 0)
        return 0;
    keyCompInfo kinfo;
    buildFSKey(name, keyBuf, &kinfo);
    unsigned char *stored = dbQueryEntry(keyBuf);
    if (stored == CACHE_QUERY_ERROR) {
        lastRc = getResultCode();
        FSDIAG("qzDbFSDbAdd(): query failure, db result = %d .", lastRc);
        psMutexUnlock(&updateMutex);
        return 0;
    }
    if (stored) {
        // stored points to the database's own copy of the record, so the number is read before the
        // mutex is released.
        uint32_t fsid = qzGet32(stored + 40);
        lastRc = 0;
        psMutexUnlock(&updateMutex);
        return fsid;
    }
    uint32_t fsid = createNewFSID(name);
    if (fsid == 0) {
        FSDIAG("qzDbFSDbAdd(): error obtaining new fsid .");
        lastRc = -1;
        psMutexUnlock(&updateMutex);
        return 0;
    }
    // Clearing the buffer matters because it still holds the record of an earlier call. After the
    // 40 header bytes come the FSID at 40, delimiter at 44, code page at 46, info length at 56,
    // occupancy at 88, capacity at 96, type at 104 and info at 137. The type field has 33 bytes,
    // 32 characters and a null, which is why info starts at 137.
    memset(recordBuf, 0, QZ_RECORD_SIZE);
    qzHeaderWrite(recordBuf, qzEntryFilespace, &kinfo);
    qzPut32(recordBuf + 40, fsid);
    recordBuf[44] = static_cast<unsigned char>(delimiter);
    qzPut16(recordBuf + 46, codePage);
    // Overlong info is cut and missing info counts as length 0, so the stored length always
    // matches the bytes copied below.
    if (infoLen > QZ_FS_INFO_MAX)
        infoLen = QZ_FS_INFO_MAX;
    if (!info)
        infoLen = 0;
    qzPut16(recordBuf + 56, infoLen);
    qzPut64(recordBuf + 88, occupancy);
    qzPut64(recordBuf + 96, capacity);
    if (type)
        putText(recordBuf + 104, type, 33);
    if (infoLen)
        memcpy(recordBuf + 137, info, infoLen);
    // The key buffer was not touched by the FSID step.
    buildFSKey(name, keyBuf, nullptr);
    if (dbUpdEntry(keyBuf, recordBuf) != 0) {
        lastRc = getResultCode();
        FSDIAG("qzDbFSDbAdd():  update failed, db result code=%d .", lastRc);
        psMutexUnlock(&updateMutex);
        return 0;
    }
    lastRc = 0;
    psMutexUnlock(&updateMutex);
    return fsid;
}

// Fills name, which must hold QZ_FS_NAME_MAX + 1 bytes, and returns it; on null, lastRc tells a
// missing entry from a database error. The name is copied out under fsidMutex because the record
// pointer belongs to the database.
char *qzDbFilespaceDatabase::qzdbFSDbGetFSName(uint32_t fsid, char *name) {
    if (fsid == 0 || !name) {
        FSDIAG("qzdbFSDbGetFSName(): NULL String, 0 fsid .");
        return nullptr;
    }
    if (!localMutexes)
        return nullptr;
    psMutexLock(&fsidMutex, 1);
    char key[64];
    buildFSIDKey(fsid, key, nullptr);
    unsigned char *r = dbQueryEntry(key);
    char *out = nullptr;
    if (r == CACHE_QUERY_ERROR) {
        // A failed query must not leave lastRc at 0, so -1 stands in when the database gives no
        // code.
        lastRc = getResultCode() ? getResultCode() : -1;
    } else if (!r) {
        lastRc = QZ_RC_NOT_FOUND;
    } else {
        memcpy(name, r + 40, QZ_FS_NAME_MAX);
        name[QZ_FS_NAME_MAX] = '\0';
        lastRc = 0;
        out = name;
    }
    psMutexUnlock(&fsidMutex);
    return out;
}

int qzDbFilespaceDatabase::qzdbFSDbGetFSInfo(const char *name, fsDbInfo *out) {
    if (!name || !*name || !out || strlen(name) > QZ_FS_NAME_MAX || !localMutexes)
        return lastRc = -1;
    psMutexLock(&updateMutex, 1);
    char key[QZ_KEY_SIZE + 1];
    buildFSKey(name, key, nullptr);
    unsigned char rec[QZ_RECORD_SIZE];
    int found = lookupRecord(this, key, rec);
    int rc;
    if (found < 0)
        rc = -1;
    else if (found == 0)
        rc = QZ_RC_NOT_FOUND;
    else {
        // The block handed out starts at record byte 40, so its offsets are 40 lower than those in
        // the record: the type at 104 is found at byte 64 of raw.
        memcpy(out->raw, rec + 40, QZ_FS_INFO_BLOCK);
        rc = 0;
    }
    psMutexUnlock(&updateMutex);
    return lastRc = rc;
}

// Changes the attributes picked by flags; a flag whose pointer is null is ignored. The record is
// found in two steps, from FSID to current name and from name to record, and is then edited in
// recordBuf under updateMutex. A rename also moves the record to its new key and rewrites the name
// in the FSID record.
int qzDbFilespaceDatabase::qzDbFSDbUpdate(uint32_t fsid, uint16_t flags, const char *newName,
                                          const char *type, const char *delimiter,
                                          const uint32_t *maxPath, const uint32_t *objCount,
                                          const nfDate *date, const uint64_t *capacity,
                                          const uint64_t *occupancy, uint16_t infoLen,
                                          const unsigned char *info) {
    if (fsid == 0) {
        FSDIAG("qzDbFSDbUpdate(): Invalid fsid specified.");
        return lastRc = -1;
    }
    if (!localMutexes)
        return lastRc = 102;
    int rc = psMutexLock(&updateMutex, 1);
    if (rc != 0)
        return lastRc = rc;
    // Leaves with the mutex released and lastRc set together; each return after the lock goes
    // through it.
    auto done = [&](int code) {
        psMutexUnlock(&updateMutex);
        return lastRc = code;
    };
    char current[QZ_FS_NAME_MAX + 1];
    if (!qzdbFSDbGetFSName(fsid, current)) {
        FSDIAG("qzDbFSDbUpdate(): unable to lookup fsid %u, rc=%d.", fsid, lastRc);
        return done(lastRc);
    }
    char key[QZ_KEY_SIZE + 1];
    buildFSKey(current, key, nullptr);
    if (lookupRecord(this, key, recordBuf) != 1) {
        FSDIAG("qzDbFSDbUpdate(): couldn't locate fs db entry '%s'.", current);
        return done(QZ_RC_NOT_FOUND);
    }
    // Renaming to the present name counts as no rename; otherwise the check for an existing target
    // would find the file space itself and refuse.
    bool rename = (flags & qzFsUpdName) && newName && *newName && strcmp(newName, current) != 0;
    char newKey[QZ_KEY_SIZE + 1];
    if (rename) {
        keyCompInfo ninfo;
        if (!buildFSKey(newName, newKey, &ninfo))
            return done(-1);
        // Landing on another filespace would leave its FSID entry without
        // its filespace.
        int other = lookupRecord(this, newKey, nullptr);
        if (other != 0) {
            FSDIAG("qzDbFSDbUpdate(): Rename failed, '%s' exists. ", newName);
            return done(other > 0 ? QZ_RC_EXISTS : -1);
        }
        // The header describes the key's name part, so it has to be rebuilt for the length of the
        // new name.
        qzHeaderWrite(recordBuf, qzEntryFilespace, &ninfo);
    }
    if ((flags & qzFsUpdType) && type && *type)
        putText(recordBuf + 104, type, 33);
    // A length of 0 leaves the stored info as it is. Otherwise the whole area is cleared first, so
    // that 10 new bytes over 40 old ones leave no old tail behind.
    if ((flags & qzFsUpdInfo) && info && infoLen > 0) {
        uint16_t n = infoLen > QZ_FS_INFO_MAX ? static_cast<uint16_t>(QZ_FS_INFO_MAX) : infoLen;
        memset(recordBuf + 137, 0, QZ_FS_INFO_MAX);
        memcpy(recordBuf + 137, info, n);
        qzPut16(recordBuf + 56, n);
    }
    // Start and completion share the one date argument, so setting both flags stores the same
    // moment twice. Each date takes 7 bytes, the first at 58 and the second at 65.
    if ((flags & qzFsUpdBackStart) && date)
        memcpy(recordBuf + 58, date, 7);
    if ((flags & qzFsUpdBackComplete) && date)
        memcpy(recordBuf + 65, date, 7);
    if ((flags & qzFsUpdOccupancy) && occupancy)
        qzPut64(recordBuf + 88, *occupancy);
    if ((flags & qzFsUpdCapacity) && capacity)
        qzPut64(recordBuf + 96, *capacity);
    if ((flags & qzFsUpdDelimiter) && delimiter)
        recordBuf[44] = static_cast<unsigned char>(delimiter[0]);
    if ((flags & qzFsUpdMaxPath) && maxPath)
        qzPut32(recordBuf + 48, *maxPath);
    if ((flags & qzFsUpdObjCount) && objCount)
        qzPut32(recordBuf + 52, *objCount);
    // The edited record is saved under the old key first; the rename below then carries it over to
    // the new one.
    if (dbUpdEntry(key, recordBuf) != 0) {
        FSDIAG("qzDbFSDbUpdate():  update failed, db result code=%d .", getResultCode());
        return done(getResultCode() ? getResultCode() : -1);
    }
    if (rename) {
        if (dbRenEntry(key, newKey, 1) != 0) {
            FSDIAG("qzDbFSDbUpdate(): Rename failed. ");
            return done(-1);
        }
        char idKey[64];
        buildFSIDKey(fsid, idKey, nullptr);
        unsigned char idRec[QZ_RECORD_SIZE];
        if (lookupRecord(this, idKey, idRec) != 1) {
            FSDIAG("qzDbFSDbUpdate(): Error locating db entry for fsid %u.", fsid);
            return done(-1);
        }
        // The name field is cleared because putText stops at the null: "DATA" written over
        // "PROJECTS" would leave "CTS" behind it.
        memset(idRec + 40, 0, QZ_FS_NAME_MAX + 1);
        putText(idRec + 40, newName, QZ_FS_NAME_MAX + 1);
        if (dbUpdEntry(idKey, idRec) != 0) {
            FSDIAG("qzDbFSDbUpdate(): Error updating db entry for fsid %u.", fsid);
            return done(-1);
        }
    }
    return done(0);
}

// Removes both records of a file space. They are both looked up before either is deleted, so a
// missing one gives QZ_RC_NOT_FOUND with nothing changed.
int qzDbFilespaceDatabase::qzDbFSDbDelete(const char *name) {
    if (!name || !*name || strlen(name) > QZ_FS_NAME_MAX) {
        FSDIAG("qzDbFSDbDelete(): NULL/Empty fs name.");
        return lastRc = -1;
    }
    if (!localMutexes)
        return lastRc = 102;
    psMutexLock(&updateMutex, 1);
    // Taken second, as in the add path, so the two cannot deadlock. It also keeps createNewFSID
    // away from the counters until they are written.
    psMutexLock(&fsidMutex, 1);
    auto done = [&](int code) {
        psMutexUnlock(&fsidMutex);
        psMutexUnlock(&updateMutex);
        return lastRc = code;
    };
    char key[QZ_KEY_SIZE + 1], idKey[64];
    buildFSKey(name, key, nullptr);
    unsigned char rec[QZ_RECORD_SIZE];
    if (lookupRecord(this, key, rec) != 1) {
        FSDIAG("qzDbFSDbDelete(): couldn't locate fs db entry '%s'.", name);
        return done(QZ_RC_NOT_FOUND);
    }
    uint32_t fsid = qzGet32(rec + 40);
    // A record that holds FSID 0 has no FSID key, so it ends here as not found.
    if (!buildFSIDKey(fsid, idKey, nullptr) || lookupRecord(this, idKey, nullptr) != 1) {
        FSDIAG("qzDbFSDbDelete(): couldn't locate fsid db entry '%s'.", name);
        return done(QZ_RC_NOT_FOUND);
    }
    int rc = dbDelEntry(key);
    if (rc == 0)
        rc = dbDelEntry(idKey);
    if (rc != 0) {
        FSDIAG("qzDbFSDbDelete(): error deleting db entry '%s'.", name);
        return done(rc);
    }
    // The last FSID stays: a lower one could be handed out again while a
    // remaining filespace holds it.
    if (fsCount > 0)
        fsCount--;
    updateFSInfo();
    return done(0);
}

// ---------------------------------------------------------------------------
// Queries and the list

namespace {

// Called by dbQuery with a record at a time; FSID and global records are passed over with 0. Once
// queued, the result belongs to the queue; if queueing fails it is still this function's to free.
// A lack of memory is also queued as 102, so it shows in the queue as well as in the return code.
int filespaceQueryCallback(const char *key, const unsigned char *record, void *data) {
    qzQueryHandle *h = static_cast<qzQueryHandle *>(data);
    if (qzHeaderType(record) != qzEntryFilespace)
        return 0;
    qzDbFSQueryResults *r = static_cast<qzDbFSQueryResults *>(VUD_CALLOC(1, sizeof(qzDbFSQueryResults)));
    if (r)
        r->fsName = qzDupString(key + 13);
    if (!r || !r->fsName) {
        if (r)
            VUD_FREE(r);
        FSDIAG("filespaceQueryCallback(): memory allocation error. ");
        qzQueueResult(h, qzQueryFilespace, 102, nullptr);
        return 102;
    }
    memcpy(r->info.raw, record + 40, QZ_FS_INFO_BLOCK);
    int rc = qzQueueResult(h, qzQueryFilespace, 0, r);
    if (rc != 0) {
        qzDbFilespaceDatabase::qzDbFSDbFree(r);
        FSDIAG("filespaceQueryCallback(): Queue error, rc=%d .", rc);
        return -1;
    }
    return 0;
}

} // namespace

// Frees a result together with its name. Null is accepted, which qzDbFSDbQueryEnd relies on for
// queue entries that carry no result.
void qzDbFilespaceDatabase::qzDbFSDbFree(qzDbFSQueryResults *r) {
    if (!r)
        return;
    if (r->fsName)
        VUD_FREE(r->fsName);
    VUD_FREE(r);
}

void qzDbFilespaceDatabase::FSListDestructor(void *item) { qzDbFSDbFree(static_cast<qzDbFSQueryResults *>(item)); }

void qzDbFilespaceDatabase::FreeFSList(LinkedList_t *list) {
    if (list)
        delete_LinkedList(list);
}

// Gathers the results before it returns: at most one for a given name, or the file spaces of the
// whole database for a null or empty name. The caller reads them with qzDbFSDbGetNextQueryResult
// and must finish with qzDbFSDbQueryEnd. An unknown name is no error: the handle then holds only
// the end marker.
qzQueryHandle *qzDbFilespaceDatabase::qzDbFSDbQueryBegin(const char *name) {
    if (!localMutexes)
        return nullptr;
    int rc = psMutexLock(&queryMutex, 1);
    if (rc != 0) {
        lastRc = rc;
        return nullptr;
    }
    qzQueryHandle *h = static_cast<qzQueryHandle *>(VUD_CALLOC(1, sizeof(qzQueryHandle)));
    if (h)
        h->queue = newfifoObject();
    if (!h || !h->queue) {
        FSDIAG("qzDbFSDbQueryBegin(): memory allocation error. ");
        if (h)
            VUD_FREE(h);
        lastRc = 102;
        psMutexUnlock(&queryMutex);
        return nullptr;
    }
    h->type = qzQueryFilespace;
    h->owner = this;
    // Usable only once the handle and its queue exist. It frees what was queued so far and sets
    // lastRc afterwards, so the code of the real failure is what remains.
    auto fail = [&](int code) -> qzQueryHandle * {
        qzDbFSDbQueryEnd(h);
        lastRc = code;
        psMutexUnlock(&queryMutex);
        return nullptr;
    };
    if (name && *name) {
        qzDbFSQueryResults *r = static_cast<qzDbFSQueryResults *>(VUD_CALLOC(1, sizeof(qzDbFSQueryResults)));
        if (!r)
            return fail(102);
        // Takes updateMutex while queryMutex is held, so a caller must not start a query with
        // updateMutex in hand.
        rc = qzdbFSDbGetFSInfo(name, &r->info);
        if (rc == QZ_RC_NOT_FOUND) {
            TRACE(TR_QZDB_FSDB, "qzDbFSDbQueryBegin(): entry for fs '%s' not found .\n", name);
            VUD_FREE(r);
        } else if (rc != 0) {
            FSDIAG("qzDbFSDbQueryBegin(): qzdbFSDbGetFSInfo: rc=%d .", rc);
            VUD_FREE(r);
            return fail(rc);
        } else {
            r->fsName = qzDupString(name);
            if (!r->fsName) {
                VUD_FREE(r);
                return fail(102);
            }
            rc = qzQueueResult(h, qzQueryFilespace, 0, r);
            if (rc != 0) {
                FSDIAG("qzDbFSDbQueryBegin(): Queue error, rc=%d .", rc);
                qzDbFSDbFree(r);
                return fail(rc);
            }
        }
    } else {
        rc = dbQuery(filespaceQueryCallback, nullptr, h);
        if (rc != 0) {
            FSDIAG("qzDbFSDbQueryBegin(): query failed, dbQuery: rc=%d.", rc);
            return fail(rc);
        }
    }
    // The end marker is an ordinary queue entry with a code and no result; it is what lets a
    // reader tell the end from a failure.
    rc = qzQueueResult(h, qzQueryFilespace, QZ_RC_END_OF_QUERY, nullptr);
    if (rc != 0) {
        FSDIAG("qzDbFSDbQueryBegin(): error queueing entry: queueQueryResult: rc=%d .", rc);
        return fail(rc);
    }
    lastRc = 0;
    psMutexUnlock(&queryMutex);
    return h;
}

// Returns 0 with a result, which the caller then owns and frees with qzDbFSDbFree, or
// QZ_RC_END_OF_QUERY after the last one.
int qzDbFilespaceDatabase::qzDbFSDbGetNextQueryResult(qzQueryHandle *h, qzDbFSQueryResults **out) {
    void *r = nullptr;
    int rc = qzTakeQueryResult(h, &r);
    if (out)
        *out = static_cast<qzDbFSQueryResults *>(r);
    return lastRc = rc;
}

void qzDbFilespaceDatabase::qzDbFSDbQueryEnd(qzQueryHandle *h) {
    if (!h)
        return;
    if (h->queue) {
        // Results that were never fetched are freed here, so a caller may stop reading early. A
        // failed get ends the loop, since the count might otherwise never reach zero.
        while (h->queue->fifoQreturnNumEntries(h->queue) > 0) {
            void *item = nullptr;
            if (h->queue->fifoQget(h->queue, &item) != 0)
                break;
            qzQueueEntry *e = static_cast<qzQueueEntry *>(item);
            if (e) {
                qzDbFSDbFree(static_cast<qzDbFSQueryResults *>(e->result));
                VUD_FREE(e);
            }
        }
        deletefifoObject(h->queue);
    }
    VUD_FREE(h);
}

// Returns the complete list or null, never a partial one. A database without file spaces gives an
// empty list.
LinkedList_t *qzDbFilespaceDatabase::qzDbFsDbLoadFSList() {
    LinkedList_t *list = new_LinkedList(FSListDestructor, 0);
    if (!list) {
        lastRc = 102;
        return nullptr;
    }
    qzQueryHandle *h = qzDbFSDbQueryBegin(nullptr);
    // Stays -1 when the query could not begin, so that case falls into the failure branch below.
    int rc = -1;
    if (h) {
        qzDbFSQueryResults *r = nullptr;
        while ((rc = qzDbFSDbGetNextQueryResult(h, &r)) == 0) {
            if (!llInsertAtBottom(list, r)) {
                qzDbFSDbFree(r);
                rc = 102;
                break;
            }
        }
        qzDbFSDbQueryEnd(h);
    }
    // Only the end marker counts as success; the loop also stops on a queued error or a failed
    // insert, and then the items gathered so far go with the list.
    if (rc != QZ_RC_END_OF_QUERY) {
        FSDIAG("qzDbFsDbLoadFSList()(): filespace query failed. ");
        FreeFSList(list);
        lastRc = -1;
        return nullptr;
    }
    lastRc = 0;
    return list;
}

// ---------------------------------------------------------------------------
// Recovery of the node's objects database, dump

int qzDbFilespaceDatabase::recoverObjectsDb(const char *node) {
    lastRc = 0;
    char file[QZ_PATH_LEN], lockName[GTEX_NAME_LEN + 1];
    if (!node || !qzNodeNameValid(node) ||
        !qzDbObjectsNames(dbDir, node, "", 0, file, sizeof file, lockName, sizeof lockName))
        return lastRc = -1;
    if (qzDbFileHolder(file)) {
        // The lock is this process's own: it would not keep the restore
        // from landing under the open database.
        FSDIAG("recoverObjectsDb(): '%s' is open in this process .", file);
        return lastRc = -1;
    }
    gtex *g = nullptr;
    int rc = gtexInit(&g, lockName);
    if (rc != 0) {
        FSDIAG("recoverObjectsDb(): error %d create lock '%s' .", rc, lockName);
        return lastRc = rc;
    }
    rc = gtexLock(g, 10);
    if (rc != 0) {
        if (rc == QZ_RC_LOCK_TIMEOUT)
            FSDIAG("recoverObjectsDb(): timed out waiting to acquire '%s' open mutex.", lockName);
        else
            FSDIAG("recoverObjectsDb(): error %d acquiring '%s' open mutex.", rc, lockName);
        gtexDestroy(g);
        return lastRc = rc;
    }
    int restored = 0;
    rc = qzDbCheckRecovery(file, &restored, 1);
    if (rc != 0)
        FSDIAG("recoverObjectsDb(): qzDbCheckRecovery(%s): returned %d.", file, rc);
    gtexUnlock(g);
    int drc = gtexDestroy(g);
    // The recovery code takes precedence; a failure to destroy the lock is reported only when
    // recovery itself went well.
    if (rc == 0)
        rc = drc;
    return lastRc = rc;
}

namespace {

int dumpFSDBCallback(const char *key, const unsigned char *rec, void *data) {
    FILE *f = static_cast<FILE *>(data);
    fprintf(f, "%s ", key);
    switch (qzHeaderType(rec)) {
    case qzEntryFilespace: {
        const char *name = key + 13;
        fsDbInfo info;
        memcpy(info.raw, rec + 40, QZ_FS_INFO_BLOCK);
        char type[34];
        memcpy(type, info.type(), 33);
        type[33] = '\0';
        // The 64-bit sizes are printed as high and low halves with a dot between, not as a decimal
        // fraction: 5368709120 appears as "1.1073741824", that is 1 * 2^32 + 1073741824.
        uint64_t cap = info.capacity(), occ = info.occupancy();
        fprintf(f, "   (fsName='%s')\n", name);
        fprintf(f,
                "   fs name       = '%s'\n   fsid          = %04u\n   type          = %s\n   code "
                "page     = 0x%x\n   dir delimiter = 0x%02x\n   capacity      = %u.%u\n   "
                "occupancy     = %u.%u\n   fsinfo length = %d\n\n",
                name, info.fsid(), type[0] ? type : "(not set)", info.codePage(),
                static_cast<unsigned char>(info.delimiter()), static_cast<unsigned>(cap >> 32),
                static_cast<unsigned>(cap), static_cast<unsigned>(occ >> 32),
                static_cast<unsigned>(occ), info.infoLen());
        break;
    }
    case qzEntryFSID: {
        char name[QZ_FS_NAME_MAX + 1];
        memcpy(name, rec + 40, QZ_FS_NAME_MAX);
        name[QZ_FS_NAME_MAX] = '\0';
        // Base 10 is given outright because the digits start with zeros, which automatic detection
        // would read as octal.
        fprintf(f, "   (fsid=%04lu, fs name='%s')\n", strtoul(key + 8, nullptr, 10), name);
        break;
    }
    case qzEntryGlobal:
        fprintf(f, "  (number of fs=%u, last used fsid=%u)\n", qzGet32(rec + 44), qzGet32(rec + 40));
        break;
    default:
        break;
    }
    return 0;
}

// The text is written to the caller's buffer, so several dates in one print call need a buffer
// each. The date is copied because the conversion takes a pointer to a non-const date.
const char *dateOrNotSet(const nfDate &d, char *out) {
    if (qzDateIsZero(d))
        return "(not set)";
    nfDate copy = d;
    dateNfDateToString(&copy, out);
    return out;
}

} // namespace

void qzDbFilespaceDatabase::dumpDatabase(const char *path) {
    if (!path)
        return;
    // Append mode keeps earlier dumps in the file.
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    storeCounters();
    qzDbCntrlRecord &r = ctrl();
    // Sixteen bytes make 32 hex digits plus a null; each step overwrites the null left by the one
    // before.
    char bitmap[33];
    for (int i = 0; i < 16; i++)
        snprintf(bitmap + 2 * i, 3, "%02x", r.funcBitmap[i]);
    char d1[2 * DATE_TEXT_SIZE + 2], d2[2 * DATE_TEXT_SIZE + 2], d3[2 * DATE_TEXT_SIZE + 2];
    fprintf(f,
            "\n\nSorrel Manager Filespace Database Dump\n\n   db name           = %s\n   db platform   "
            "    = %s\n   db version        = %d.%d.%d.%d\n   db magic          = 0x%04x\n   db "
            "func bitmap    = 0x%s\n   node name         = %s\n   number of fs      = %u\n   last "
            "used fsid    = %u\n   reclaim interval  = %d day(s)\n   last reclaim date = %s\n   save "
            "interval     = %d %s\n   last save date    = %s\n   last access date  = %s\n\n",
            r.dbName, r.dbPlatform, r.dbVersion[0], r.dbVersion[1], r.dbVersion[2], r.dbVersion[3],
            r.dbMagic, bitmap, r.targetNode, fsCount, lastFSID, r.reclaimInterval,
            dateOrNotSet(r.lastReclaimDate, d1), r.saveInterval,
            r.saveInterval == 0 ? "(always save)" : "day(s)", dateOrNotSet(r.lastSaveDate, d2),
            dateOrNotSet(r.lastAccessDate, d3));
    dbQuery(dumpFSDBCallback, nullptr, f);
    fclose(f);
}
