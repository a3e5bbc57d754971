/*
 * Runs the shared life of an on-disk database: it prepares the directory, opens and closes by
 * count, checks recovery, keeps the control record current and writes save copies at the end.
 * dbInitialize must succeed before openDatabase, which works through names, named lock,
 * process-wide claim, recovery check and record check, and undoes what it took when a step fails.
 * dbCloseDatabase reverses this on the last close, and finish forces that close before it makes
 * save copies. What differs between kinds comes from kindInfo and the virtual hooks. openMutex
 * serialises open and close of one object, while claimMutex guards the claim list that the objects
 * of the process share.
 */
#include "vserver/qzdb/qzdb_database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"
#include "vserver/qzdb/qzdb_frame.h"

static const char trSrcFile[] = __FILE_NAME__;

// A macro rather than a function, so that __LINE__ gives the line of the message and not one line
// shared by them.
#define QZDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB, __VA_ARGS__)

namespace {

constexpr int RC_NO_MEMORY = 102;

// Files held open by an object of this process.
struct claim {
    claim *next;
    // Identity of the holder; the registry compares it but does not use the object behind it.
    const void *owner;
    // Compared as text with strcmp, so claim, lookup and release must spell the path the same way.
    char path[QZ_PATH_LEN];
};
pthread_mutex_t claimMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
claim *claims = nullptr;

// The caller holds claimMutex. A path has at most one entry, because qzDbClaimFile looks here
// before it adds one, so the first match is the answer.
claim *findClaim(const char *path) {
    for (claim *c = claims; c; c = c->next)
        if (strcmp(c->path, path) == 0)
            return c;
    return nullptr;
}

void freeItem(void *p) { VUD_FREE(p); }

// Fits qzDbListCmpCB to the callback type of llFindItem: data is a path stored in openedFiles, key
// the path looked for.
dsCompare_t findName(void *data, void *key) {
    return static_cast<dsCompare_t>(
        qzDbListCmpCB(static_cast<const char *>(data), static_cast<const char *>(key)));
}

// The answer holds only for the moment of the call, since the mutex is given up before returning.
bool fileOpenHere(const char *path) {
    psMutexLock(&claimMutex, 1);
    bool held = findClaim(path) != nullptr;
    psMutexUnlock(&claimMutex);
    return held;
}

} // namespace

// True if the file is now claimed by owner, which includes a claim it already had; false if
// another owner has it or memory runs out. Claims are not counted, so one release ends the claim
// however often it was repeated.
bool qzDbClaimFile(const char *path, const void *owner) {
    psMutexLock(&claimMutex, 1);
    claim *c = findClaim(path);
    bool ok;
    if (c) {
        ok = c->owner == owner;
    } else {
        c = static_cast<claim *>(VUD_CALLOC(1, sizeof(claim)));
        ok = c != nullptr;
        if (c) {
            c->owner = owner;
            snprintf(c->path, sizeof c->path, "%s", path);
            c->next = claims;
            claims = c;
        }
    }
    psMutexUnlock(&claimMutex);
    return ok;
}

// Path and owner must both match, so an object cannot drop the claim of another; without a match
// nothing happens. Walking the links rather than the nodes lets the first entry be unlinked like
// any other.
void qzDbReleaseFile(const char *path, const void *owner) {
    psMutexLock(&claimMutex, 1);
    for (claim **p = &claims; *p; p = &(*p)->next) {
        if (strcmp((*p)->path, path) == 0 && (*p)->owner == owner) {
            claim *c = *p;
            *p = c->next;
            VUD_FREE(c);
            break;
        }
    }
    psMutexUnlock(&claimMutex);
}

// The cast back from void is right only if the claim was made with a qzDbDatabase pointer, as
// openDatabase does with this. No hold on the object is taken, so the caller must see to it that
// the object outlives the use of the pointer.
qzDbDatabase *qzDbFileHolder(const char *path) {
    psMutexLock(&claimMutex, 1);
    claim *c = findClaim(path);
    const void *owner = c ? c->owner : nullptr;
    psMutexUnlock(&claimMutex);
    return static_cast<qzDbDatabase *>(const_cast<void *>(owner));
}

// Failures do not throw; they are left in lastRc, first that of the base class and then a failed
// list allocation. Only per-node kinds get openedFiles, since one object of theirs can open
// several files in turn.
qzDbDatabase::qzDbDatabase(uint16_t keySize, uint16_t recordSize, uint8_t cacheKind,
                           const kindInfo &kindArg)
    : cacheObject(recordSize, keySize, cacheKind, nullptr, 0), info(kindArg), recordBuf(nullptr),
      version{1, 1, 0, 0, 0}, reclaimDays(0), saveDays(0), initialised(false), open(false),
      closedNormally(true), openCnt(0), lockObj(nullptr), nameSet(false), openedFiles(nullptr),
      recoveryPending(true), recoveryPassed(false), mutexesMade(false), lastRc(0), finished(false) {
    dbDir[0] = dbFile[0] = lockNameText[0] = nodeName[0] = agentName[0] = '\0';
    memset(&ctrlRec, 0, sizeof ctrlRec);
    lastRc = getResultCode();
    if (lastRc != 0)
        QZDIAG("%s(): One or more base constructors failed, rc=%d.", info.className, lastRc);
    if (info.perNode) {
        openedFiles = new_LinkedList(freeItem, 0);
        if (!openedFiles)
            lastRc = RC_NO_MEMORY;
    }
}

// Does nothing if the derived destructor has already called finish. From here the virtual calls
// would reach this class's own hooks, because the derived part is gone by now.
qzDbDatabase::~qzDbDatabase() { finish(); }

// On failure initialised stays false, so openDatabase keeps refusing and the call may be repeated.
int qzDbDatabase::dbInitialize(const char *directory, uint16_t reclaimInterval,
                               uint16_t saveInterval) {
    if (initialised) {
        TRACE(TR_QZDB, "%sInit(): already initialised.\n", info.className);
        return 0;
    }
    if (directory && *directory) {
        size_t n = strlen(directory);
        // Keeps 128 bytes of dbDir free beyond the directory. With a 1280-byte buffer and 17 bytes
        // for the suffix and its terminator, the longest directory accepted has 1135 characters.
        if (n + sizeof "/.ZimQzDatabases" + 128 > sizeof dbDir)
            return ENAMETOOLONG;
        // "/data" and "/data/" both give "/data/.ZimQzDatabases".
        snprintf(dbDir, sizeof dbDir, "%s%s.ZimQzDatabases", directory,
                 directory[n - 1] == '/' ? "" : "/");
    } else {
        snprintf(dbDir, sizeof dbDir, ".\\.ZimQzDatabases");
    }
    int rc = qzDbMakeDirectory(dbDir);
    if (rc != 0) {
        QZDIAG("%sInit(): error creating path '%s', utBuildPath(): rc=%d .\n", info.className, dbDir,
               rc);
        return rc;
    }
    // The single-file kind has a fixed file and lock name, so both are made here. Per-node kinds
    // get theirs from setDBName at Open, once the node is known.
    if (!info.perNode) {
        if (snprintf(dbFile, sizeof dbFile, "%s/ZimQz__NodePolicyProxyDB.ZimQzDb", dbDir) >= static_cast<int>(sizeof dbFile))
            return ENAMETOOLONG;
        snprintf(lockNameText, sizeof lockNameText, "Global\\QzDbNodeProxyLock");
        rc = gtexInit(&lockObj, lockNameText);
        if (rc != 0) {
            QZDIAG("%sInit(): error creating '%s' mutex, rc=%d .\n", info.className, lockNameText, rc);
            return rc;
        }
    }
    // If an earlier call made the mutexes and then failed on recordBuf, a new call must not
    // initialise them a second time.
    if (!mutexesMade) {
        if ((rc = psMutexInit(&walkMutex, nullptr, "walk")) != 0 ||
            (rc = psMutexInit(&opMutex, nullptr, "operation")) != 0 ||
            (rc = psMutexInit(&openMutex, nullptr, "open-close")) != 0) {
            QZDIAG("%sInit(): error creating mutex, rc=%d .\n", info.className, rc);
            return rc;
        }
        mutexesMade = true;
    }
    recordBuf = static_cast<unsigned char *>(VUD_CALLOC(1, QZ_RECORD_SIZE));
    if (!recordBuf) {
        QZDIAG("%sInit(): memory allocation error", info.className);
        return RC_NO_MEMORY;
    }
    initialised = true;
    // A test setting wins over the caller's interval. Both intervals are cut to 16 bits, so a test
    // value of 65537 would become 1.
    reclaimDays = TEST_QZDBRECLAIMINTERVAL.set ? static_cast<uint16_t>(TEST_QZDBRECLAIMINTERVAL.number)
                                               : reclaimInterval;
    saveDays = TEST_QZDBSAVEINTERVAL.set ? static_cast<uint16_t>(TEST_QZDBSAVEINTERVAL.number)
                                         : saveInterval;
    recoveryPending = true;
    return 0;
}

// The new lock is created before the old one is destroyed, so on any failure the object keeps its
// former names and lock. Called by openDatabase under openMutex while the database is closed.
int qzDbDatabase::setDBName(const char *node, const char *agent, uint32_t number) {
    char file[QZ_PATH_LEN], lockName[GTEX_NAME_LEN + 1];
    if (!makeNames(node, agent, number, file, lockName))
        return -1;
    gtex *g = nullptr;
    int rc = gtexInit(&g, lockName);
    if (rc != 0) {
        QZDIAG("setDBName(): error create mutex '%s', rc=%d .\n", lockName, rc);
        return rc;
    }
    if (lockObj)
        gtexDestroy(lockObj);
    lockObj = g;
    snprintf(dbFile, sizeof dbFile, "%s", file);
    snprintf(lockNameText, sizeof lockNameText, "%s", lockName);
    snprintf(nodeName, sizeof nodeName, "%s", node);
    snprintf(agentName, sizeof agentName, "%s", agent ? agent : "");
    // The record takes 63 characters at most, whereas nodeName has room for 64; comparisons at
    // Open therefore use nodeName, not the record.
    snprintf(ctrlRec.targetNode, sizeof ctrlRec.targetNode, "%.63s", nodeName);
    snprintf(ctrlRec.agentNode, sizeof ctrlRec.agentNode, "%.63s", agentName);
    nameSet = true;
    return 0;
}

// Returns 0 or -1, with the detailed code in lastRc. A set test flag overrides force.
int qzDbDatabase::checkRecovery(int force) {
    int restored = 0;
    int effective = info.forceRecoveryFlag && info.forceRecoveryFlag->set ? 1 : force;
    int rc = qzDbCheckRecovery(dbFile, &restored, effective);
    if (rc != 0) {
        QZDIAG("%sOpen(): qzDbCheckRecovery(%s): returned %d.\n", info.className, dbFile, rc);
        lastRc = rc;
        return -1;
    }
    // The hook runs only when a file was really restored, and before dbOpen, so it finds the
    // database still closed.
    if (restored) {
        rc = afterRestore();
        if (rc != 0) {
            lastRc = rc;
            return -1;
        }
    }
    // Cleared only after success: a forced recovery serves one check, and a failed one leaves the
    // flag set for the next attempt.
    if (info.forceRecoveryFlag)
        info.forceRecoveryFlag->set = 0;
    recoveryPending = false;
    recoveryPassed = true;
    return 0;
}

// Works on ctrlRec alone; the caller must follow with writeCtrl. The node names are carried across
// the clearing. lastSaveDate stays zero, which writeSaveCopy takes as never saved.
void qzDbDatabase::initializeControlRecord() {
    qzDbCntrlRecord &r = ctrlRec;
    char target[64], agent[64];
    memcpy(target, r.targetNode, sizeof target);
    memcpy(agent, r.agentNode, sizeof agent);
    memset(&r, 0, sizeof r);
    memcpy(r.targetNode, target, sizeof target);
    memcpy(r.agentNode, agent, sizeof agent);
    r.dbType = info.kind;
    memcpy(r.dbVersion, version, 5);
    r.dbMagic = QZ_DB_MAGIC;
    r.word72 = 256;
    r.reclaimInterval = reclaimDays;
    r.saveInterval = saveDays;
    snprintf(r.dbName, sizeof r.dbName, "%s", info.dbNameText);
    snprintf(r.dbPlatform, sizeof r.dbPlatform, "Windows");
    // Starting from today makes the reclaim interval count from the creation of the file.
    dateLocal(&r.lastReclaimDate);
    memcpy(r.funcBitmap, QZ_FUNC_BITMAP, 16);
}

// Changes to ctrlRec stay in memory until this is called, so each step that alters the record for
// good ends with it.
int qzDbDatabase::writeCtrl() {
    unsigned char raw[QZ_CTRL_LEN];
    qzCtrlEncode(ctrlRec, raw);
    return dbSetCtrlRec(raw, QZ_CTRL_LEN);
}

// Returns 0, -1 or the code of the step that failed. The order matters: the names decide which
// lock and file are meant, the lock and the claim come before the recovery check that may replace
// the file, and the record is stamped only after its kind and magic number are verified.
int qzDbDatabase::openDatabase(const char *node, const char *agent, uint32_t number, int lock,
                               uint16_t wait, int force) {
    if (!initialised) {
        QZDIAG("%sOpen(): Fatal error - database object hasn't been initialized .\n", info.className);
        return -1;
    }
    int rc = psMutexLock(&openMutex, 1);
    if (rc != 0) {
        QZDIAG("%sOpen(): mutex lock error, rc=%d", info.className, rc);
        return rc;
    }
    const char *agentText = agent ? agent : "";
    // A further Open only raises the count. The lock argument is not looked at, so the named lock
    // is held only if the first Open asked for it.
    if (open) {
        if (info.perNode && (strcmp(node ? node : "", nodeName) != 0 || strcmp(agentText, agentName) != 0)) {
            // Serving another node's file would hand out the wrong database.
            QZDIAG("%sOpen(): the database is open for node '%s', not '%s' .\n", info.className,
                   nodeName, node ? node : "");
            psMutexUnlock(&openMutex);
            return -1;
        }
        openCnt++;
        psMutexUnlock(&openMutex);
        return 0;
    }
    if (info.perNode) {
        if (!node || !*node) {
            QZDIAG("%sOpen(): Fatal error - A node name must be specified to open the database .\n",
                   info.className);
            psMutexUnlock(&openMutex);
            return -1;
        }
        if (!qzNodeNameValid(node) || (*agentText && !qzNodeNameValid(agentText))) {
            QZDIAG("%sOpen(): node name '%s' cannot name a database file .\n", info.className, node);
            psMutexUnlock(&openMutex);
            return -1;
        }
        // A real Close clears nameSet, so it is still set here only after an Open that failed. The
        // same names then reuse the lock made at that time, others get a new one.
        if (nameSet && (strcmp(node, nodeName) != 0 || strcmp(agentText, agentName) != 0))
            nameSet = false;
        if (!nameSet && setDBName(node, agentText, number) != 0) {
            QZDIAG("%sOpen(): Fatal error - unable to create mutex .\n", info.className);
            psMutexUnlock(&openMutex);
            return -1;
        }
    }
    bool locked = false;
    // Any value other than 1 opens without the named lock.
    if (lock == 1) {
        rc = gtexLock(lockObj, wait);
        if (rc != 0) {
            if (rc == QZ_RC_LOCK_TIMEOUT)
                QZDIAG("%sOpen(): timed out waiting to acquire '%s' open mutex.", info.className,
                       lockNameText);
            else
                QZDIAG("%sOpen(): error %d acquiring '%s' open mutex.", info.className, rc,
                       lockNameText);
            lastRc = rc;
            psMutexUnlock(&openMutex);
            return rc;
        }
        locked = true;
    }
    // Common way out after the named lock step: gives back claim, named lock and openMutex, in the
    // reverse of the order taken. Pass claimed as false while the claim has not been obtained. An
    // open cache must be closed before calling this.
    auto fail = [&](int code, bool claimed) {
        if (claimed)
            qzDbReleaseFile(dbFile, this);
        if (locked)
            gtexUnlock(lockObj);
        psMutexUnlock(&openMutex);
        return code;
    };
    if (!qzDbClaimFile(dbFile, this)) {
        QZDIAG("%sOpen(): database '%s' is open through another object of this process .\n",
               info.className, dbFile);
        return fail(-1, false);
    }
    bool check = false;
    // The single-file kind is checked until one check has passed. A per-node file is checked when
    // this object first meets its path, which openedFiles remembers; finish later goes through the
    // same list for save copies.
    if (!info.perNode) {
        check = recoveryPending;
    } else if (!llFindItem(openedFiles, dbFile, findName)) {
        size_t n = strlen(dbFile) + 1;
        char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n)));
        // The list takes the pointer before the text is filled in. That works because openMutex is
        // held and nothing searches the list until the copy below is done.
        if (!copy || !llInsertAtBottom(openedFiles, copy)) {
            if (copy)
                VUD_FREE(copy);
            QZDIAG("%sOpen(): memory allocation error", info.className);
            return fail(RC_NO_MEMORY, true);
        }
        memcpy(copy, dbFile, n);
        check = true;
    }
    if (check && checkRecovery(force) != 0)
        return fail(-1, true);

    if (!dbOpen(dbFile, 0, 0)) {
        QZDIAG("%sOpen(): error opening database '%s', dbOpen(): result=%d.", info.className, dbFile,
               getResultCode());
        lastRc = getResultCode();
        return fail(-1, true);
    }
    // From here ctrlRec describes the file just opened, replacing whatever an earlier file left
    // there.
    qzCtrlDecode(dbGetCtrlRec(), ctrlRec);
    if (ctrlRec.dbType == qzKindNew) {
        TRACE(TR_QZDB, "%sOpen(): Created new database, initializing control record and default "
                       "entries ...\n",
              info.className);
        initializeControlRecord();
        // The record goes in first, so that a crash in the steps below
        // leaves a file that reads as ours.
        ctrlRec.openerPid = static_cast<uint32_t>(getpid());
        writeCtrl();
        rc = createEntries();
        if (rc != 0)
            TRACE(TR_QZDB, "%sOpen(): creation steps returned %d.\n", info.className, rc);
    } else if (ctrlRec.dbType == info.kind) {
        loadCounters();
        // A real Close writes 0 here, so any other value means the last opener did not get that
        // far. The Open goes on, and lastCloseNormal tells the caller.
        if (ctrlRec.openerPid != 0) {
            QZDIAG("%sOpen(): Previous process %u ended without closing the database '%s' .",
                   info.className, ctrlRec.openerPid, dbFile);
            closedNormally = false;
        } else {
            closedNormally = true;
        }
    } else {
        // The file is of another kind, so it is closed without its control record being written.
        QZDIAG("%sOpen(): Integrity check failed, unexpected db type of %u, expected %u (%s) .",
               info.className, ctrlRec.dbType, static_cast<unsigned>(info.kind), info.kindWord);
        dbClose();
        return fail(-1, true);
    }
    if (ctrlRec.dbMagic != QZ_DB_MAGIC) {
        QZDIAG("%sOpen(): Integrity check failed, expected magic number of %x, got %x .",
               info.className, QZ_DB_MAGIC, ctrlRec.dbMagic);
        dbClose();
        return fail(-1, true);
    }
    dateLocal(&ctrlRec.lastAccessDate);
    // Marks the file as open on disk until a real Close writes 0 again.
    ctrlRec.openerPid = static_cast<uint32_t>(getpid());
    if (info.perNode) {
        snprintf(ctrlRec.targetNode, sizeof ctrlRec.targetNode, "%.63s", nodeName);
        snprintf(ctrlRec.agentNode, sizeof ctrlRec.agentNode, "%.63s", agentName);
    } else {
        ctrlRec.targetNode[0] = ctrlRec.agentNode[0] = '\0';
    }
    writeCtrl();
    // The hook runs with the database open and stamped, but before open and openCnt are set. If it
    // fails, the process id is cleared first, so that the next Open does not take the file for one
    // left by a crash.
    rc = afterOpen();
    if (rc != 0) {
        ctrlRec.openerPid = 0;
        writeCtrl();
        dbClose();
        lastRc = rc;
        return fail(rc, true);
    }
    openCnt++;
    open = true;
    lastRc = 0;
    psMutexUnlock(&openMutex);
    return 0;
}

// Closing a database that is not open does nothing. With a count of 3 and no force, two calls only
// lower the count and save the counters; the third does the real close.
void qzDbDatabase::dbCloseDatabase(int force) {
    int rc = psMutexLock(&openMutex, 1);
    if (rc != 0) {
        QZDIAG("%sClose(): mutex lock error, rc=%d .", info.className, rc);
        return;
    }
    if (!open) {
        psMutexUnlock(&openMutex);
        return;
    }
    if (openCnt >= 2 && force == 0) {
        openCnt--;
        storeCounters();
        writeCtrl();
        psMutexUnlock(&openMutex);
        return;
    }
    storeCounters();
    nfDate now;
    dateLocal(&now);
    // Due once the date difference reaches the interval: with reclaimDays 30, a difference of 29
    // waits and 30 reclaims. The counters and record are written first, so the database is up to
    // date when it is reorganised.
    if (dateSub(&now, &ctrlRec.lastReclaimDate) >= reclaimDays || TEST_QZDBRECLAIMSPACE.set) {
        const char *dir = TEST_QZDBRECLAIMSPACE.set ? TEST_QZDBRECLAIMSPACE.text : nullptr;
        writeCtrl();
        rc = dir && *dir ? dbReclaimSpace(1, dir) : dbReclaimSpace(0, nullptr);
        if (rc == 0) {
            // Moved on only after success, so a failed reclaim is due again at the next real
            // Close.
            ctrlRec.lastReclaimDate = now;
        } else {
            QZDIAG("%sClose(): space reclaimation failed, rc=%d.", info.className, rc);
        }
    }
    if (info.dumpFlag && info.dumpFlag->set)
        dumpTo(info.dumpFile);
    // The zero marks a clean close and must be written before dbClose, as the record cannot be set
    // afterwards.
    ctrlRec.openerPid = 0;
    if (isDbOpen()) {
        writeCtrl();
        dbClose();
    }
    open = false;
    openCnt = 0;
    closedNormally = true;
    // The hook runs while the claim and the named lock are still held, so the file cannot be
    // claimed by another object during it.
    atRealClose();
    qzDbReleaseFile(dbFile, this);
    // The lock may not have been asked for at Open, hence the look at its count before unlocking.
    if (lockObj && lockObj->getLockCount() > 0)
        gtexUnlock(lockObj);
    // The next Open may name another node, so counters and names of this one must not carry over.
    // The counters were stored in the record above.
    if (info.perNode) {
        clearCounters();
        nameSet = false;
    }
    psMutexUnlock(&openMutex);
}

// Needs the database of this object to be closed. Failures are only reported, since the caller is
// on its way to destruction.
void qzDbDatabase::writeSaveCopy(const char *path) {
    qzDbCntrlRecord rec;
    dbState_t state = cacheDbClosed;
    int rc = qzDbReadCtrlRec(path, &rec, &state);
    if (rc != 0 || state != cacheDbClosed) {
        if (!info.perNode && rc == QZ_RC_NOT_FOUND)
            TRACE(TR_QZDB, "%s(): '%s' does not exist.\n", info.destructorName, path);
        else
            QZDIAG("%s(): Unable to save db '%s':\n   qzDbReadCtrlRec rc: %d\n   dbState:            "
                   "%s\n\n",
                   info.destructorName, path, rc, state == cacheDbCorrupt ? "dbCorrupt" : "dbOpen");
        return;
    }
    if (fileOpenHere(path)) {
        TRACE(TR_QZDB, "%s(): '%s' is open in this process, no save copy.\n", info.destructorName, path);
        return;
    }
    nfDate now;
    dateLocal(&now);
    // With saveDays 7, a difference of 6 since the last copy returns here and 7 goes on. A zero
    // date skips the test, so a file never saved is copied at once.
    if (!qzDateIsZero(rec.lastSaveDate) && dateSub(&now, &rec.lastSaveDate) < saveDays)
        return;
    // Opened directly on the cache, not through openDatabase, so neither claim nor process id is
    // set and ctrlRec is left alone.
    if (!dbOpen(path, 0, 0)) {
        QZDIAG("%s(): Error opening '%s' .\n", info.destructorName, path);
        return;
    }
    char savePath[QZ_PATH_LEN + 16];
    snprintf(savePath, sizeof savePath, "%s%s", path, QZ_SAVE_SUFFIX);
    // The date is stamped after the copy succeeds, so a failed copy is tried again next time; the
    // copy itself still carries the earlier date. A local record is used because path may belong
    // to another node than the one ctrlRec describes.
    if (dbCopy(savePath)) {
        qzDbCntrlRecord r;
        qzCtrlDecode(dbGetCtrlRec(), r);
        r.saveInterval = saveDays;
        r.lastSaveDate = now;
        unsigned char raw[QZ_CTRL_LEN];
        qzCtrlEncode(r, raw);
        dbSetCtrlRec(raw, QZ_CTRL_LEN);
    } else {
        QZDIAG("%s(): Copy of '%s' to '%s' failed (dbCopy) .\n", info.destructorName, path, savePath);
    }
    dbClose();
}

// The order counts: the close needs openMutex and lockObj and gives up the claim, the save copies
// need a closed file and the path list, and only then are list, lock, mutexes and buffer released.
void qzDbDatabase::finish() {
    if (finished)
        return;
    finished = true;
    if (open) {
        QZDIAG("%s(): database open, open count=%d, forcing close.", info.destructorName, openCnt);
        dbCloseDatabase(1);
    }
    if (initialised) {
        if (!info.perNode) {
            // Without a passed recovery check the file's state is unknown, and copying it could
            // replace a good save copy.
            if (dbFile[0] && recoveryPassed)
                writeSaveCopy(dbFile);
        } else if (openedFiles) {
            // Covers the per-node files this object has listed during its life, not just the last
            // one.
            for (llNode_t *n = openedFiles->head; n; n = n->next)
                writeSaveCopy(static_cast<const char *>(n->data));
        }
    }
    if (openedFiles) {
        delete_LinkedList(openedFiles);
        openedFiles = nullptr;
    }
    if (lockObj) {
        gtexDestroy(lockObj);
        lockObj = nullptr;
    }
    if (mutexesMade) {
        psMutexDestroy(&openMutex);
        psMutexDestroy(&opMutex);
        psMutexDestroy(&walkMutex);
        mutexesMade = false;
    }
    if (recordBuf) {
        VUD_FREE(recordBuf);
        recordBuf = nullptr;
    }
}
