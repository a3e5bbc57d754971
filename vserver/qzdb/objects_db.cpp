/*
 * Stores one node's objects as fixed-size records under text keys and answers lookups and queries
 * on them. Opening loads the policy and filespace lists, which name and number lookups then search
 * under listMutex. An id entry leads from an id to filespace number and names, a versions entry
 * from names to the active id, and both end at the object entry that results are built from. A
 * query does its whole search at the start and queues the results with an end mark; the caller
 * takes them one by one and must close the handle. The id counters live in members and are
 * mirrored in the control record and the global entry.
 */
#include "vserver/qzdb/objects_db.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

#define OBJDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_OBJDB, __VA_ARGS__)

namespace {

constexpr char GLOBAL_KEY[] = "::0::GLOBALINFO";
// In byte order the global key comes first, then ::OBJECT::, then ::OBJID::, as 0 is below O and E
// below I. The query walk relies on this when it stops at the first id entry.
constexpr char OBJ_PREFIX[] = "::OBJECT::";
constexpr char OBJID_PREFIX[] = "::OBJID::";
constexpr uint64_t NARROW_LIMIT = 100000000ull;

// Writes the text and one terminator and leaves the rest of the field alone, so the record must
// have been zeroed before, as both callers do.
void putText(unsigned char *at, const char *text, size_t room) {
    size_t n = strnlen(text ? text : "", room - 1);
    memcpy(at, text ? text : "", n);
    at[n] = '\0';
}

// The source need not be terminated; n bytes are read, cut to what fits. With room 701, at most
// 700 bytes and the terminator are written.
void copyCut(char *out, const char *from, size_t n, size_t room) {
    if (n > room - 1)
        n = room - 1;
    memcpy(out, from, n);
    out[n] = '\0';
}

// Ids and counts are printed as two halves, high and low: 4294967298 appears as 1.2.
unsigned hi(uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned lo(uint64_t v) { return static_cast<unsigned>(v); }

} // namespace

// ---------------------------------------------------------------------------
// Ids and keys

char *qzObjIdText(uint64_t id, char *out) {
    // The fixed widths and the leading digit make text order equal to number order. Id 0 gives 0,
    // 42 gives 000000042, and 100000000 gives a 1 followed by 00000000000100000000. The longest
    // form has 21 characters, within the 24 bytes that out must have.
    if (id == 0)
        snprintf(out, 24, "0");
    else if (id < NARROW_LIMIT)
        snprintf(out, 24, "0%08" PRIu64, id);
    else
        snprintf(out, 24, "1%020" PRIu64, id);
    return out;
}

uint64_t qzObjIdParse(const char *text) {
    if (!text || !*text)
        return 0;
    // Only in the 21-character form is the leading 1 a mark and not part of the number. The short
    // form needs no such step, as its leading zero does not change a decimal value.
    if (text[0] == '1' && strlen(text) == 21)
        return strtoull(text + 1, nullptr, 10);
    return strtoull(text, nullptr, 10);
}

bool qzObjKeyNameUsable(const char *name) {
    if (!name || !*name)
        return false;
    size_t n = strlen(name);
    // A colon at either edge would run into the delimiter: a: followed by ::b reads a:::b, which
    // splits into a and :b.
    return name[0] != ':' && name[n - 1] != ':' && !strstr(name, "::");
}

// High and low level 0 together are reserved, because with id 0 they form the key of the filespace
// start entry that refreshFSList writes.
bool qzObjNamesUsable(const char *fs, const char *hl, const char *ll) {
    return qzObjKeyNameUsable(fs) && qzObjKeyNameUsable(hl) && qzObjKeyNameUsable(ll) &&
           !(strcmp(hl, "0") == 0 && strcmp(ll, "0") == 0);
}

// Joins the parts as ::OBJECT::fs::hl::ll::id in key, which must have QZ_KEY_SIZE bytes, and
// returns key, or null for names that are missing, unusable or too long. Where info is given it
// receives the place of each part, so that parseObjectKey can cut the key without searching.
char *buildObjectKey(const char *fs, const char *hl, const char *ll, uint64_t id, char *key,
                     keyCompInfo *info) {
    if (!fs || !*fs || !hl || !*hl || !ll || !*ll || !key) {
        OBJDIAG("buildObjectKey(): NULL or Empty string, returning NULL.");
        return nullptr;
    }
    if (!qzObjKeyNameUsable(fs) || !qzObjKeyNameUsable(hl) || !qzObjKeyNameUsable(ll)) {
        OBJDIAG("buildObjectKey(): a name holds the key delimiter, returning NULL.");
        return nullptr;
    }
    char idText[24];
    qzObjIdText(id, idText);
    size_t f = strlen(fs), h = strlen(hl), l = strlen(ll), t = strlen(idText);
    // Counts the 10 characters of the prefix and three delimiters of 2. A key that does not fit is
    // refused, since a shortened one could be the key of another object.
    if (10 + f + 2 + h + 2 + l + 2 + t >= QZ_KEY_SIZE) {
        OBJDIAG("buildObjectKey(): key too long.");
        return nullptr;
    }
    snprintf(key, QZ_KEY_SIZE, "%s%s::%s::%s::%s", OBJ_PREFIX, fs, hl, ll, idText);
    if (info) {
        // For /home, /docs and /a the lengths are 5, 5 and 2 and the offsets 10, 17, 24 and, for
        // the id, 28.
        info->len[0] = static_cast<uint16_t>(f);
        info->off[0] = 10;
        info->len[1] = static_cast<uint16_t>(h);
        info->off[1] = static_cast<uint16_t>(f + 12);
        info->len[2] = static_cast<uint16_t>(l);
        info->off[2] = static_cast<uint16_t>(f + h + 14);
        info->len[3] = static_cast<uint16_t>(t);
        info->off[3] = static_cast<uint16_t>(f + h + l + 16);
    }
    return key;
}

// Id 0 has no id entry and is refused. The longest key takes 9 characters of prefix and 21 of id,
// so the limit of 40 is not reached.
char *buildOBJIDKey(uint64_t id, char *key) {
    if (!key || id == 0) {
        OBJDIAG("buildOBJIDKey(): NULL buffer or object id 0.");
        return nullptr;
    }
    char idText[24];
    snprintf(key, 40, "%s%s", OBJID_PREFIX, qzObjIdText(id, idText));
    return key;
}

// Splits an object key back into names and id. The outputs must have 1025, 1025 and 701 bytes;
// longer parts are cut to fit. With info the stored offsets are used, without it the delimiters
// are searched.
int parseObjectKey(const char *key, char *fs, char *hl, char *ll, uint64_t *id, const keyCompInfo *info) {
    if (!key || !*key || !fs || !hl || !ll || !id || strncmp(key, OBJ_PREFIX, 10) != 0) {
        OBJDIAG("parseObjectKey(): Empty or NULL string, returning NULL.");
        return -1;
    }
    size_t keyLen = strlen(key);
    char *outs[3] = {fs, hl, ll};
    const size_t rooms[3] = {1025, 1025, 701};
    // A first length of 0 means that no component information was stored, as a filespace name is
    // never empty.
    if (info && info->len[0] != 0) {
        for (int i = 0; i < 3; i++) {
            // The offsets come from a stored record, so each part is checked against the actual
            // key before it is read.
            if (static_cast<size_t>(info->off[i]) + info->len[i] > keyLen)
                return -1;
            copyCut(outs[i], key + info->off[i], info->len[i], rooms[i]);
        }
        if (info->off[3] > keyLen)
            return -1;
        *id = qzObjIdParse(key + info->off[3]);
        return 0;
    }
    // Searching for the next delimiter is unambiguous, because buildObjectKey refuses names that
    // hold one or have a colon at an edge.
    const char *p = key + 10;
    for (int i = 0; i < 3; i++) {
        const char *sep = strstr(p, "::");
        if (!sep)
            return -1;
        copyCut(outs[i], p, static_cast<size_t>(sep - p), rooms[i]);
        p = sep + 2;
    }
    *id = qzObjIdParse(p);
    return 0;
}

void qzFillObjectInfo(unsigned char *rec, uint64_t id, const qzObjectFields &f) {
    // Zeroes the information area first; putText below relies on that for the rest of each text
    // field, and fields not set here read as 0. The header in bytes 0 to 39 is left alone.
    memset(rec + 40, 0, QZ_OBJ_INFO_LEN);
    rec[40] = f.state;
    memcpy(rec + 41, &f.insertDate, 7);
    memcpy(rec + 48, &f.expireDate, 7);
    // Null info gives length 0 whatever infoLen says, and a length above the maximum is cut, so
    // the copy at the end stays inside the data area.
    uint16_t n = f.info ? (f.infoLen > QZ_OBJ_DATA_MAX ? static_cast<uint16_t>(QZ_OBJ_DATA_MAX) : f.infoLen) : 0;
    qzPut16(rec + 56, n);
    rec[58] = f.objType;
    qzPut64(rec + 60, id);
    qzPut64(rec + 68, f.groupId);
    rec[76] = f.groupType;
    rec[77] = f.groupLeader;
    putText(rec + 78, f.owner, 64);
    putText(rec + 142, f.domain, 30);
    putText(rec + 172, f.mgmtClass, 30);
    putText(rec + 202, f.copyGroup, 30);
    if (n)
        memcpy(rec + 232, f.info, n);
}

// ---------------------------------------------------------------------------
// Matching

wildCardState_t getWildCardState(const char *pattern, uint16_t *length) {
    if (length)
        *length = 0;
    // These patterns accept every name, so the length stays 0 and matchName does not look at the
    // pattern at all.
    if (!pattern || !*pattern || !strcmp(pattern, "*") || !strcmp(pattern, "/*") ||
        !strcmp(pattern, "*/") || !strcmp(pattern, "/*/"))
        return wcFull;
    if (length)
        *length = static_cast<uint16_t>(strlen(pattern));
    return strpbrk(pattern + 1, "*?") ? wcPartial : wcNone;
}

// State and length must come from getWildCardState for the same pattern. Only the partial state
// uses the length; the exact one compares whole strings.
bool matchName(const char *name, const char *pattern, uint16_t length, wildCardState_t state) {
    switch (state) {
    case wcFull:
        return true;
    case wcPartial:
        return Match(name, static_cast<unsigned>(strlen(name)), pattern, length, '*', '?', 1) == 1;
    default:
        return strcmp(name, pattern) == 0;
    }
}

// The mask is not tested bit by bit. Three values stand for sets and any other names a single
// type: 0xFF accepts types 1 and 2, while 2 accepts type 2 alone.
bool matchObjectType(uint8_t type, uint8_t mask) {
    switch (mask) {
    case 0xFE:
        return true;
    case 0xFF:
        return type == 1 || type == 2;
    case 0xFB:
        return type == 20 || type == 21;
    default:
        return type == mask;
    }
}

// ---------------------------------------------------------------------------
// Object

const qzDbDatabase::kindInfo qzDbObjectDatabase::kind = {
    qzKindObjects,
    "qzDbObjDb",
    "~qzDbObjectDatabase",
    "objects",
    "SorrelManager Virtual Server (Objects)",
    &TEST_QZDBFORCEOBJDBRECOVERY,
    &TEST_QZDBDUMPOBJDB,
    ".\\objdbdump.out",
    true,
};

qzDbObjectDatabase::qzDbObjectDatabase(uint16_t keySize, uint16_t recordSize)
    : qzDbDatabase(keySize, recordSize, 19, kind), lastObjId(0), objCount(0), policyList(nullptr),
      fsList(nullptr), npdb(nullptr), fsdb(nullptr), localMutexes(false) {
    keyBuf[0] = '\0';
    // A failed allocation gives null and not an exception; lastRc records it, and qzDbObjDbInit
    // refuses to go on.
    npdb = new (std::nothrow) qzDbNodeProxyDatabase(QZ_KEY_SIZE, QZ_RECORD_SIZE);
    fsdb = new (std::nothrow) qzDbFilespaceDatabase(QZ_KEY_SIZE, QZ_RECORD_SIZE);
    if (!npdb || !fsdb)
        lastRc = 102;
    localMutexes = psMutexInit(&fsidMutex, nullptr, "objdb fsid") == 0 &&
                   psMutexInit(&fsinfoMutex, nullptr, "objdb fsinfo") == 0 &&
                   psMutexInit(&delRenMutex, nullptr, "objdb delete rename") == 0 &&
                   psMutexInit(&listMutex, nullptr, "objdb lists") == 0;
}

qzDbObjectDatabase::~qzDbObjectDatabase() {
    // Comes first, while the lists, the two helper databases and the mutexes still exist.
    finish();
    qzDbNodeProxyDatabase::FreePolicyList(policyList);
    qzDbFilespaceDatabase::FreeFSList(fsList);
    delete npdb;
    delete fsdb;
    if (localMutexes) {
        psMutexDestroy(&fsidMutex);
        psMutexDestroy(&fsinfoMutex);
        psMutexDestroy(&delRenMutex);
        psMutexDestroy(&listMutex);
    }
}

int qzDbObjectDatabase::qzDbObjDbInit(const char *directory, uint16_t reclaimInterval,
                                      uint16_t saveInterval) {
    // A repeated call changes nothing and reports success.
    if (initialised)
        return 0;
    if (!npdb || !fsdb || !localMutexes)
        return 102;
    int rc = dbInitialize(directory, reclaimInterval, saveInterval);
    if (rc != 0)
        return rc;
    rc = npdb->qzDbNodeProxyDbInit(directory, 7, 1);
    if (rc == 0)
        rc = fsdb->qzDbFSDbInit(directory, 7, 1);
    if (rc != 0)
        OBJDIAG("qzDbObjDbInit(): error creating database object(s) .\n");
    return rc;
}

int qzDbObjectDatabase::qzDbObjDbOpen(const char *node, const char *agent, int lock, uint32_t number,
                                      uint16_t wait, int force) {
    return openDatabase(node, agent, number, lock, wait, force);
}

void qzDbObjectDatabase::qzDbObjDbClose(int force, int) { dbCloseDatabase(force); }

// The file buffer must have QZ_PATH_LEN bytes and the lock name buffer GTEX_NAME_LEN + 1.
bool qzDbObjectDatabase::makeNames(const char *node, const char *agent, uint32_t number, char *file,
                                   char *lockName) {
    return qzDbObjectsNames(dbDir, node, agent, number, file, QZ_PATH_LEN, lockName, GTEX_NAME_LEN + 1);
}

// The first eight counter bytes hold the last id given out and the next eight the number of
// objects; storeCounters writes the same layout.
void qzDbObjectDatabase::loadCounters() {
    lastObjId = qzGet64(ctrl().dbCounters);
    objCount = qzGet64(ctrl().dbCounters + 8);
}

void qzDbObjectDatabase::storeCounters() {
    qzPut64(ctrl().dbCounters, lastObjId);
    qzPut64(ctrl().dbCounters + 8, objCount);
}

// Both lists are needed for an open to succeed, since without them the policy and filespace
// lookups fail with -1. The filespace step also writes start entries into this database.
int qzDbObjectDatabase::afterOpen() {
    int rc = refreshPolicyList();
    if (rc != 0) {
        OBJDIAG("qzDbObjDbOpen(): Error loading policy list.\n");
        return rc;
    }
    rc = refreshFSList();
    if (rc != 0) {
        OBJDIAG("qzDbObjDbOpen(): Error loading filespace list.\n");
        return rc;
    }
    return 0;
}

void qzDbObjectDatabase::atRealClose() {
    psMutexLock(&listMutex, 1);
    qzDbFilespaceDatabase::FreeFSList(fsList);
    // Set to null under the mutex, so that a later lookup reports the list as not loaded and the
    // destructor does not free it again.
    fsList = nullptr;
    qzDbNodeProxyDatabase::FreePolicyList(policyList);
    policyList = nullptr;
    psMutexUnlock(&listMutex);
}

// Writes both counters to the global entry, last id at byte 40 and count at byte 48. The mutex
// taken here covers only the writing; callers that change the counters bring their own, fsidMutex
// in createObjId and counterMutex in lowerObjectCount.
int qzDbObjectDatabase::updateObjInfo() {
    int rc = psMutexLock(&fsinfoMutex, 1);
    if (rc != 0) {
        OBJDIAG("updateObjInfo(): mutex lock error, rc=%d .", rc);
        return rc;
    }
    unsigned char rec[QZ_RECORD_SIZE] = {};
    qzHeaderWrite(rec, qzEntryGlobal, nullptr);
    qzPut64(rec + 40, lastObjId);
    qzPut64(rec + 48, objCount);
    rc = dbUpdEntry(GLOBAL_KEY, rec);
    if (rc != 0) {
        rc = getResultCode() ? getResultCode() : rc;
        OBJDIAG("updateObjInfo():  update failed, db result code=%d .", rc);
    }
    // Done even when the update failed, so the control record's copy agrees with the members.
    storeCounters();
    psMutexUnlock(&fsinfoMutex);
    return rc;
}

// Gives out the next id and stores the id entry that leads from it back to filespace and names.
// Returns 0 on failure, with the reason in lastRc; 0 is never a valid id.
uint64_t qzDbObjectDatabase::createObjId(const char *fs, const char *hl, const char *ll) {
    if (!fs || !*fs || !hl || !*hl || !ll || !*ll) {
        OBJDIAG("createObjId(): NULL or Empty string.");
        lastRc = -1;
        return 0;
    }
    int rc = psMutexLock(&fsidMutex, 1);
    if (rc != 0) {
        OBJDIAG("createObjid(): mutex lock error, rc=%d .", rc);
        lastRc = rc;
        return 0;
    }
    // The id entry stores the filespace by number, so a filespace missing from the loaded list
    // stops the call before an id is used.
    fsDbInfo info;
    if (getFSInfo(fs, &info) != 0) {
        OBJDIAG("createObjId(): error looking up fsid for fs '%s'.", fs);
        lastRc = -1;
        psMutexUnlock(&fsidMutex);
        return 0;
    }
    // One more would wrap to 0, the id that marks versions entries.
    if (lastObjId == UINT64_MAX) {
        lastRc = -1;
        psMutexUnlock(&fsidMutex);
        return 0;
    }
    uint64_t id = lastObjId + 1;
    unsigned char rec[QZ_RECORD_SIZE] = {};
    qzHeaderWrite(rec, qzEntryObjId, nullptr);
    qzPut32(rec + 40, info.fsid());
    putText(rec + 44, hl, QZ_HL_MAX + 1);
    putText(rec + 1068, ll, QZ_LL_MAX + 1);
    char key[48];
    buildOBJIDKey(id, key);
    // The entry is written before lastObjId moves on. If the write fails, the counters are
    // unchanged and the next call tries the same number.
    if (dbUpdEntry(key, rec) != 0) {
        OBJDIAG("createObjId(): db update failed.");
        lastRc = getResultCode() ? getResultCode() : -1;
        psMutexUnlock(&fsidMutex);
        return 0;
    }
    lastObjId = id;
    objCount++;
    rc = updateObjInfo();
    psMutexUnlock(&fsidMutex);
    // The members stay raised here, so the number is not drawn again from them although the caller
    // gets 0.
    if (rc != 0) {
        OBJDIAG("createObjId(): error updating object id.");
        lastRc = rc;
        return 0;
    }
    lastRc = 0;
    return id;
}

// ---------------------------------------------------------------------------
// Policy and filespace lists

int qzDbObjectDatabase::refreshPolicyList() {
    // Reads the policy list anew and swaps it in. A failed open or load leaves no list, not the
    // former one, and policy lookups then fail until a refresh succeeds.
    int rc = psMutexLock(&opMutex, 1);
    if (rc != 0) {
        OBJDIAG("refreshPolicyList(): mutex lock error, rc=%d .", rc);
        return rc;
    }
    // The node, proxy and policy file may already be open through another
    // object of this process: that open is shared, never made twice.
    qzDbDatabase *holder = qzDbFileHolder(npdb->fileName());
    qzDbNodeProxyDatabase *np = holder && holder != npdb ? static_cast<qzDbNodeProxyDatabase *>(holder) : npdb;
    rc = np->qzDbNodeProxyDbOpen(1, 60, 0);
    LinkedList_t *loaded = nullptr;
    if (rc == 0) {
        loaded = np->qzDbNodeProxyDbLoadPolicyList();
        np->qzDbNodeProxyDbClose(0, 0);
    } else {
        OBJDIAG("refreshPolicyList(): error %d opening the node proxy database.", rc);
    }
    // Lookups walk the list under this mutex, so the former list is freed only when none of them
    // is reading it.
    psMutexLock(&listMutex, 1);
    qzDbNodeProxyDatabase::FreePolicyList(policyList);
    policyList = loaded;
    psMutexUnlock(&listMutex);
    psMutexUnlock(&opMutex);
    if (rc != 0)
        return rc;
    // An open that worked but brought no list is a failure as well.
    return loaded ? 0 : -1;
}

int qzDbObjectDatabase::refreshFSList() {
    int rc = psMutexLock(&opMutex, 1);
    if (rc != 0) {
        OBJDIAG("refreshFSList(): mutex lock error, rc=%d .", rc);
        return rc;
    }
    // The own database object is the default; another one of this process that already has the
    // file open is used in its place. If the path does not fit the buffer, the default stays.
    qzDbFilespaceDatabase *fs = fsdb;
    char file[QZ_PATH_LEN];
    if (snprintf(file, sizeof file, "%s/ZimQz__%s.FilespacesDB.ZimQzDb", dbDir, nodeName) <
        static_cast<int>(sizeof file)) {
        qzDbDatabase *holder = qzDbFileHolder(file);
        if (holder && holder != fsdb)
            fs = static_cast<qzDbFilespaceDatabase *>(holder);
    }
    rc = fs->qzDbFSDbOpen(nodeName, 1, 60, 0);
    LinkedList_t *loaded = nullptr;
    if (rc == 0) {
        loaded = fs->qzDbFsDbLoadFSList();
        fs->qzDbFSDbClose(0, 0);
    }
    psMutexLock(&listMutex, 1);
    qzDbFilespaceDatabase::FreeFSList(fsList);
    fsList = loaded;
    psMutexUnlock(&listMutex);
    // By now the former list is gone and fsList is null. The code of a failed open is returned, or
    // -1 when only the load failed.
    if (!loaded) {
        OBJDIAG("refreshFSList(): Error loading filespace list.");
        psMutexUnlock(&opMutex);
        return rc ? rc : -1;
    }
    // The file-space start entries are written after the list's mutex is
    // let go: a walk of the database holds the database's lock and asks
    // for file-space information under the list's mutex, so the two are
    // never held in the other order.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> starts;
    psMutexLock(&listMutex, 1);
    for (llNode_t *n = fsList != nullptr ? fsList->head : nullptr; n; n = n->next) {
        qzDbFSQueryResults *r = static_cast<qzDbFSQueryResults *>(n->data);
        // Name and information block are copied, because the writes below run without the mutex
        // and the list may be replaced meanwhile.
        starts.emplace_back(r->fsName, std::vector<unsigned char>(r->info.raw, r->info.raw + QZ_FS_INFO_BLOCK));
    }
    psMutexUnlock(&listMutex);
    psMutexUnlock(&opMutex);
    rc = 0;
    char key[QZ_KEY_SIZE + 1];
    std::vector<unsigned char> record(QZ_RECORD_SIZE);
    for (const auto &[name, raw] : starts) {
        keyCompInfo info;
        // A filespace whose name cannot form a key gets no start entry, and the others still do.
        // For /home the key is ::OBJECT::/home::0::0::0.
        if (!buildObjectKey(name.c_str(), "0", "0", 0, key, &info))
            continue;
        // One buffer serves all entries, so it is cleared each time to keep a former entry's bytes
        // out of the next record.
        std::fill(record.begin(), record.end(), 0);
        qzHeaderWrite(record.data(), qzEntryFsStart, &info);
        memcpy(record.data() + 40, raw.data(), QZ_FS_INFO_BLOCK);
        if (dbUpdEntry(key, record.data()) != 0) {
            rc = getResultCode() ? getResultCode() : -1;
            OBJDIAG("refreshFSList():  update failed, db result code=%d .", rc);
            break;
        }
    }
    return rc;
}

// Searches the loaded list for an entry of the given type with this number and copies the name of
// the first match. The name buffer must have 31 bytes. Number 0 is refused, as it stands for no
// class or group elsewhere.
int qzDbObjectDatabase::getPolNameByNumber(uint32_t number, char *name, uint32_t entryType) {
    if (number == 0 || !name) {
        OBJDIAG("getPolNameByNumber(): NULL/empty policy name/number specified .");
        return lastRc = -1;
    }
    if (entryType != qzEntryMgmtClass && entryType != qzEntryCopyGroup) {
        OBJDIAG("getPolNameByNumber(): only management class or copy group entries may be specified.");
        return lastRc = -1;
    }
    int rc = psMutexLock(&listMutex, 1);
    if (rc != 0) {
        OBJDIAG("getPolNameByNumber(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    if (!policyList) {
        OBJDIAG("getPolNameByNumber(): policy list not loaded.");
        psMutexUnlock(&listMutex);
        return lastRc = -1;
    }
    rc = QZ_RC_NOT_FOUND;
    for (llNode_t *n = policyList->head; n; n = n->next) {
        qzDbPolicyQueryResults *p = static_cast<qzDbPolicyQueryResults *>(n->data);
        if (p->entryType != entryType)
            continue;
        // The data area starts at record byte 40.
        uint32_t num = entryType == qzEntryMgmtClass ? qzGet32(p->data + 16) : qzGet32(p->data + 12);
        if (num == number) {
            snprintf(name, 31, "%s", entryType == qzEntryMgmtClass ? p->mgmtClass : p->copyGroup);
            rc = 0;
            break;
        }
    }
    psMutexUnlock(&listMutex);
    return lastRc = rc;
}

// Finds a management class by domain and class, or a copy group by domain, class and group; cg is
// ignored for a class. The data is copied out, QZ_POLICY_DATA_LEN bytes of it, so the caller does
// not depend on the list afterwards. With policyInfo null the call only tells whether the entry
// exists.
int qzDbObjectDatabase::getPolicyInfo(const char *domain, const char *mc, const char *cg,
                                      uint32_t entryType, unsigned char *policyInfo) {
    if (!domain || !*domain || !mc || !*mc) {
        OBJDIAG("getPolicyInfo(): NULL/empty policy name specified .");
        return lastRc = -1;
    }
    if (entryType != qzEntryMgmtClass && entryType != qzEntryCopyGroup) {
        OBJDIAG("getPolicyInfo(): only management class or copy group entries may be specified.");
        return lastRc = -1;
    }
    if (entryType == qzEntryCopyGroup && (!cg || !*cg))
        return lastRc = -1;
    int rc = psMutexLock(&listMutex, 1);
    if (rc != 0) {
        OBJDIAG("getPolicyInfo(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    if (!policyList) {
        OBJDIAG("getPolicyInfo(): policy list not loaded.");
        psMutexUnlock(&listMutex);
        return lastRc = -1;
    }
    rc = QZ_RC_NOT_FOUND;
    for (llNode_t *n = policyList->head; n; n = n->next) {
        qzDbPolicyQueryResults *p = static_cast<qzDbPolicyQueryResults *>(n->data);
        if (p->entryType != entryType || strcmp(p->domain, domain) != 0 || strcmp(p->mgmtClass, mc) != 0)
            continue;
        if (entryType == qzEntryCopyGroup && strcmp(p->copyGroup, cg) != 0)
            continue;
        if (policyInfo)
            memcpy(policyInfo, p->data, QZ_POLICY_DATA_LEN);
        rc = 0;
        break;
    }
    psMutexUnlock(&listMutex);
    return lastRc = rc;
}

int qzDbObjectDatabase::getFSInfo(const char *fs, fsDbInfo *out) {
    if (!fs || !*fs) {
        OBJDIAG("getFSInfo(): NULL/empty fs name specified .");
        return lastRc = -1;
    }
    int rc = psMutexLock(&listMutex, 1);
    if (rc != 0) {
        OBJDIAG("getFSInfo(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    if (!fsList) {
        OBJDIAG("getFSInfo(): filespace list not loaded.");
        psMutexUnlock(&listMutex);
        return lastRc = -1;
    }
    rc = QZ_RC_NOT_FOUND;
    for (llNode_t *n = fsList->head; n; n = n->next) {
        qzDbFSQueryResults *r = static_cast<qzDbFSQueryResults *>(n->data);
        if (strcmp(r->fsName, fs) == 0) {
            // The information is copied, so it stays valid after the list is replaced. A null out
            // makes this a plain check that the filespace is known.
            if (out)
                *out = r->info;
            rc = 0;
            break;
        }
    }
    psMutexUnlock(&listMutex);
    return lastRc = rc;
}

int qzDbObjectDatabase::getFSName(uint32_t fsid, char *name) {
    if (fsid == 0 || !name) {
        OBJDIAG("getFSName(): NULL buffer or invalid fsid specified .");
        return lastRc = -1;
    }
    int rc = psMutexLock(&listMutex, 1);
    if (rc != 0) {
        OBJDIAG("getFSName(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    if (!fsList) {
        OBJDIAG("getFSName(): filespace list not loaded.");
        psMutexUnlock(&listMutex);
        return lastRc = -1;
    }
    // From here on an unknown number leaves an empty string, while the earlier error returns do
    // not touch the buffer. It must have QZ_FS_NAME_MAX + 1 bytes.
    name[0] = '\0';
    rc = QZ_RC_NOT_FOUND;
    for (llNode_t *n = fsList->head; n; n = n->next) {
        qzDbFSQueryResults *r = static_cast<qzDbFSQueryResults *>(n->data);
        if (r->info.fsid() == fsid) {
            snprintf(name, QZ_FS_NAME_MAX + 1, "%s", r->fsName);
            rc = 0;
            break;
        }
    }
    psMutexUnlock(&listMutex);
    return lastRc = rc;
}

// ---------------------------------------------------------------------------
// Results and direct lookups

void qzDbObjectDatabase::freeQueryResult(qzbDObjectQueryResults *r) {
    if (!r)
        return;
    // Also releases a result that was only partly built: the structure starts zeroed, so names not
    // yet copied are null.
    for (char *s : {r->fsName, r->hlName, r->llName})
        if (s)
            VUD_FREE(s);
    VUD_FREE(r);
}

void qzDbObjectDatabase::ObjListDestructor(void *item) {
    freeQueryResult(static_cast<qzbDObjectQueryResults *>(item));
}

// Builds a result that owns copies of its names, to be released with freeQueryResult. objInfo
// points at the information area, record byte 40, and QZ_OBJ_INFO_LEN bytes are read from it.
qzbDObjectQueryResults *qzDbObjectDatabase::allocQueryResult(const char *fs, const char *hl,
                                                             const char *ll,
                                                             const unsigned char *objInfo) {
    if (!fs || !*fs || !hl || !*hl || !ll || !*ll || !objInfo) {
        OBJDIAG("allocQueryResult(): NULL or empty string .\n");
        lastRc = -1;
        return nullptr;
    }
    qzbDObjectQueryResults *r =
        static_cast<qzbDObjectQueryResults *>(VUD_CALLOC(1, sizeof(qzbDObjectQueryResults)));
    if (!r) {
        OBJDIAG("allocQueryResult(): memory allocation error .\n");
        lastRc = 102;
        return nullptr;
    }
    r->fsName = qzDupString(fs);
    r->hlName = qzDupString(hl);
    r->llName = qzDupString(ll);
    if (!r->fsName || !r->hlName || !r->llName) {
        OBJDIAG("allocQueryResult(): string memory allocation error .\n");
        freeQueryResult(r);
        lastRc = 102;
        return nullptr;
    }
    fsDbInfo fi;
    // A filespace that is not in the list is no error here; the result then keeps fsid and code
    // page 0.
    if (getFSInfo(fs, &fi) == 0) {
        r->fsid = fi.fsid();
        r->codePage = fi.codePage();
    }
    memcpy(r->info.raw, objInfo, QZ_OBJ_INFO_LEN);
    const char *d = r->info.domain(), *m = r->info.mgmtClass(), *g = r->info.copyGroup();
    // Class and copy group numbers are looked up only when all three names are set. A number that
    // is not found stays 0, so 0 means unknown.
    if (*d && *m && *g) {
        unsigned char pol[QZ_POLICY_DATA_LEN];
        // Policy data areas start at record byte 40.
        if (getPolicyInfo(d, m, nullptr, qzEntryMgmtClass, pol) == 0)
            r->mcNum = qzGet32(pol + 16);
        if (getPolicyInfo(d, m, g, qzEntryCopyGroup, pol) == 0)
            r->cgNum = qzGet32(pol + 12);
    }
    // The lookups above may have left not found in lastRc, although the result is complete.
    lastRc = 0;
    return r;
}

// Reads one object entry by its full key. *rc is set on every path, and a result comes only with
// 0; a missing entry and one of another type both give not found.
qzbDObjectQueryResults *qzDbObjectDatabase::resultOfKey(const char *key, int *rc) {
    unsigned char *rec = dbQueryEntry(key);
    if (rec == CACHE_QUERY_ERROR) {
        *rc = getResultCode() ? getResultCode() : -1;
        return nullptr;
    }
    if (!rec || qzHeaderType(rec) != qzEntryObject) {
        *rc = QZ_RC_NOT_FOUND;
        return nullptr;
    }
    unsigned char copy[QZ_RECORD_SIZE];
    memcpy(copy, rec, QZ_RECORD_SIZE);
    char fs[1025], hl[1025], ll[701];
    uint64_t id = 0;
    keyCompInfo info;
    qzHeaderReadComp(copy, &info);
    if (parseObjectKey(key, fs, hl, ll, &id, &info) != 0) {
        *rc = -1;
        return nullptr;
    }
    qzbDObjectQueryResults *r = allocQueryResult(fs, hl, ll, copy + 40);
    *rc = r ? 0 : lastRc;
    return r;
}

// Takes two reads: the id entry gives filespace number and names, and the object key rebuilt from
// them gives the version. The key buffer is used for both, which works because the names are
// copied out before the second read.
qzbDObjectQueryResults *qzDbObjectDatabase::lookupVersionById(uint64_t id, int *rc) {
    char key[QZ_KEY_SIZE + 1];
    if (!buildOBJIDKey(id, key)) {
        *rc = -1;
        return nullptr;
    }
    unsigned char *rec = dbQueryEntry(key);
    if (rec == CACHE_QUERY_ERROR) {
        *rc = getResultCode() ? getResultCode() : -1;
        return nullptr;
    }
    if (!rec) {
        *rc = QZ_RC_NOT_FOUND;
        return nullptr;
    }
    uint32_t fsid = qzGet32(rec + 40);
    char hl[QZ_HL_MAX + 1], ll[QZ_LL_MAX + 1], fs[QZ_FS_NAME_MAX + 1];
    copyCut(hl, reinterpret_cast<const char *>(rec + 44), QZ_HL_MAX, sizeof hl);
    copyCut(ll, reinterpret_cast<const char *>(rec + 1068), QZ_LL_MAX, sizeof ll);
    int frc = getFSName(fsid, fs);
    if (frc != 0) {
        *rc = frc;
        return nullptr;
    }
    if (!buildObjectKey(fs, hl, ll, id, key, nullptr)) {
        *rc = -1;
        return nullptr;
    }
    return resultOfKey(key, rc);
}

qzbDObjectQueryResults *qzDbObjectDatabase::lookupActiveVersion(const char *fs, const char *hl,
                                                                const char *ll, int *rc) {
    char key[QZ_KEY_SIZE + 1];
    if (!buildObjectKey(fs, hl, ll, 0, key, nullptr)) {
        *rc = -1;
        return nullptr;
    }
    unsigned char *rec = dbQueryEntry(key);
    if (rec == CACHE_QUERY_ERROR) {
        *rc = getResultCode() ? getResultCode() : -1;
        return nullptr;
    }
    // A missing entry, an entry of another type and a name with no active version all end as 0,
    // and so as not found.
    uint64_t active = rec && qzHeaderType(rec) == qzEntryVersions ? qzGet64(rec + 44) : 0;
    if (active == 0) {
        *rc = QZ_RC_NOT_FOUND;
        return nullptr;
    }
    buildObjectKey(fs, hl, ll, active, key, nullptr);
    return resultOfKey(key, rc);
}

bool qzDbObjectDatabase::objQueryCompare(const objectDbInfo &info, const qzDbObjectQueryCriteria &c) {
    // State and type are compared first, as they need only the record; the policy list is searched
    // only when a number was asked for. State 0xFF accepts any state.
    if (c.objState != 0xFF && info.state() != c.objState)
        return false;
    if (!matchObjectType(info.objType(), c.objTypeMask))
        return false;
    unsigned char pol[QZ_POLICY_DATA_LEN];
    // A class or copy group asked for by number selects that one only: an
    // object whose class cannot be found is not of it.
    if (c.mcNum != 0) {
        if (getPolicyInfo(info.domain(), info.mgmtClass(), nullptr, qzEntryMgmtClass, pol) != 0 ||
            qzGet32(pol + 16) != c.mcNum)
            return false;
    }
    if (c.cgNum != 0) {
        if (getPolicyInfo(info.domain(), info.mgmtClass(), info.copyGroup(), qzEntryCopyGroup, pol) != 0 ||
            qzGet32(pol + 12) != c.cgNum)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Queries

namespace {

// What the query callback remembers between keys. The flags describe the versions entry seen last,
// and the object entries after it are judged by them, which works because id 0 sorts a versions
// entry before its versions.
struct objWalk {
    qzDbObjectDatabase *db;
    qzDbObjectQueryCriteria *crit;
    qzQueryHandle *h;
    wildCardState_t hlState, llState;
    uint16_t hlLen, llLen;
    bool fsFound, hlMatched, llMatched;
};

int objectQueryCallback(const char *key, const unsigned char *record, void *data) {
    objWalk *w = static_cast<objWalk *>(data);
    uint32_t type = qzHeaderType(record);
    // Id entries sort after all object keys, so nothing of interest can follow.
    if (type == qzEntryObjId)
        return CACHE_RC_FINISHED;
    if (type != qzEntryFsStart && type != qzEntryVersions && type != qzEntryObject)
        return 0;
    if (strncmp(key, "::OBJECT::", 10) != 0)
        return 0;
    char fs[1025], hl[1025], ll[701];
    uint64_t id = 0;
    keyCompInfo info;
    qzHeaderReadComp(record, &info);
    if (parseObjectKey(key, fs, hl, ll, &id, &info) != 0)
        return 0;
    bool inFs = strcmp(fs, w->crit->fsName) == 0;
    if (type == qzEntryFsStart || type == qzEntryVersions) {
        // Keys of other filespaces are skipped until the wanted one has been seen; the first
        // foreign one after it ends the walk.
        if (!inFs)
            return w->fsFound ? CACHE_RC_FINISHED : 0;
        w->fsFound = true;
        if (type == qzEntryFsStart)
            return 0;
        bool h = matchName(hl, w->crit->hlPattern, w->hlLen, w->hlState);
        bool l = matchName(ll, w->crit->llPattern, w->llLen, w->llState);
        if (h && l) {
            w->hlMatched = w->llMatched = true;
        } else {
            // With an exact high-level name, its entries lie together. For high level /docs and
            // low level /a*, the entry /docs with /b keeps hlMatched true, and the first entry of
            // another high level then ends the walk.
            if (w->hlMatched && w->hlState == wcNone && !h)
                return CACHE_RC_FINISHED;
            w->hlMatched = h;
            w->llMatched = l;
        }
        return 0;
    }
    // The names are not matched again here; the flags of the versions entry decide for all its
    // versions.
    if (!inFs || !w->fsFound || !w->hlMatched || !w->llMatched)
        return 0;
    objectDbInfo oi;
    memcpy(oi.raw, record + 40, QZ_OBJ_INFO_LEN);
    const qzDbObjectQueryCriteria &c = *w->crit;
    bool match;
    // A group query looks at group id, group type and object type only, where group type 0xFF
    // accepts any. State, class and copy group play no part in it.
    if (c.groupId != 0)
        match = oi.groupId() == c.groupId && (c.groupType == 0xFF || oi.groupType() == c.groupType) &&
                matchObjectType(oi.objType(), c.objTypeMask);
    else
        match = w->db->objQueryCompare(oi, c);
    if (!match)
        return 0;
    qzbDObjectQueryResults *r = w->db->allocQueryResult(fs, hl, ll, oi.raw);
    if (!r) {
        OBJDIAG("objectQueryCallback(): error allocating query result .\n");
        return 102;
    }
    // Once queued, the result belongs to the handle. If queueing fails it is still owned here and
    // must be freed; the non-zero code then ends the query.
    int rc = qzQueueResult(w->h, QZ_QUERY_OBJECTS, 0, r);
    if (rc != 0) {
        OBJDIAG("objectQueryCallback(): Queue error, rc=%d .\n", rc);
        qzDbObjectDatabase::freeQueryResult(r);
        return rc;
    }
    return 0;
}

} // namespace

qzQueryHandle *qzDbObjectDatabase::qzDbObjDbQueryBegin(qzDbObjectQueryCriteria *c) {
    // Runs the whole search before returning, under walkMutex, and leaves the results in the
    // handle's queue. The criteria are changed, as fsName is filled in from fsid and the texts are
    // terminated, and the handle keeps the caller's pointer to them. The caller closes the handle
    // with qzDbObjDbQueryEnd.
    if (!c) {
        OBJDIAG("qzDbObjDbQueryBegin(): NULL pointer specified.\n");
        lastRc = -1;
        return nullptr;
    }
    if (!c->fsName[0] && c->fsid == 0) {
        OBJDIAG("qzDbObjDbQueryBegin(): Missing fsname or invalid fsid specified.\n");
        lastRc = -1;
        return nullptr;
    }
    int rc = psMutexLock(&walkMutex, 1);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbQueryBegin(): mutex lock error, rc=%d .\n", rc);
        lastRc = rc;
        return nullptr;
    }
    if (!c->fsName[0]) {
        if (getFSName(c->fsid, c->fsName) != 0) {
            OBJDIAG("qzDbObjDbQueryBegin(): Unable to locate fsname for fsid %u.\n", c->fsid);
            lastRc = -1;
            psMutexUnlock(&walkMutex);
            return nullptr;
        }
    }
    // Forces an end on each text, since string functions read them from here on.
    c->fsName[sizeof c->fsName - 1] = c->hlPattern[sizeof c->hlPattern - 1] =
        c->llPattern[sizeof c->llPattern - 1] = '\0';
    qzQueryHandle *h = static_cast<qzQueryHandle *>(VUD_CALLOC(1, sizeof(qzQueryHandle)));
    if (h)
        h->queue = newfifoObject();
    if (!h || !h->queue) {
        OBJDIAG("qzDbObjDbQueryBegin(): memory allocation error.\n");
        if (h)
            VUD_FREE(h);
        lastRc = 102;
        psMutexUnlock(&walkMutex);
        return nullptr;
    }
    h->type = QZ_QUERY_OBJECTS;
    h->criteria = c;
    h->owner = this;
    objWalk w = {this, c, h, wcFull, wcFull, 0, 0, false, false, false};
    w.hlState = getWildCardState(c->hlPattern, &w.hlLen);
    w.llState = getWildCardState(c->llPattern, &w.llLen);
    auto fail = [&](int code) -> qzQueryHandle * {
        qzDbObjDbQueryEnd(h);
        // Set after qzDbObjDbQueryEnd, which writes lastRc itself while it empties the queue.
        lastRc = code;
        psMutexUnlock(&walkMutex);
        return nullptr;
    };

    // The direct paths: one version by id, or the active version of an
    // exact name.
    qzbDObjectQueryResults *direct = nullptr;
    int drc = 0;
    if (c->objId != 0) {
        direct = lookupVersionById(c->objId, &drc);
        // For a query by id, the group type must agree as well; a version that does not is
        // dropped.
        if (direct && direct->info.groupType() != c->groupType) {
            freeQueryResult(direct);
            direct = nullptr;
        }
    } else if (w.hlState == wcNone && w.llState == wcNone && c->objState == qzObjActive) {
        direct = lookupActiveVersion(c->fsName, c->hlPattern, c->llPattern, &drc);
        if (direct && !objQueryCompare(direct->info, *c)) {
            freeQueryResult(direct);
            direct = nullptr;
        }
    }
    // Finding nothing directly does not end the query: the walk below still runs, and an error of
    // the direct lookup is only traced.
    if (!direct && drc != 0 && drc != QZ_RC_NOT_FOUND)
        OBJDIAG("qzDbObjDbQueryBegin(): Query failed, rc=%d.\n", drc);
    if (direct) {
        rc = qzQueueResult(h, QZ_QUERY_OBJECTS, 0, direct);
        if (rc != 0) {
            OBJDIAG("qzDbObjDbQueryBegin(): Queue error, rc=%d .\n", rc);
            freeQueryResult(direct);
            return fail(rc);
        }
    } else {
        // The walk starts at the first key of the filespace (the start
        // entry sorts after names beginning with '/'), or at the exact
        // high-level name.
        char start[QZ_KEY_SIZE + 1];
        int n;
        // The more of the name is exact, the later the walk can start. A pattern in the high-level
        // name leaves only the filespace to start from.
        if (w.hlState == wcNone && w.llState == wcNone && c->llPattern[0])
            n = snprintf(start, sizeof start, "::OBJECT::%s::%s::%s::", c->fsName, c->hlPattern, c->llPattern);
        else if (w.hlState == wcNone)
            n = snprintf(start, sizeof start, "::OBJECT::%s::%s::", c->fsName, c->hlPattern);
        else
            n = snprintf(start, sizeof start, "::OBJECT::%s::", c->fsName);
        if (n < 0 || n >= static_cast<int>(sizeof start)) {
            rc = 0; // no key that long exists
        } else {
            // For /home, /docs and /a the text has 28 characters, and cutting at 26 drops the last
            // delimiter.
            if (w.hlState == wcNone && w.llState == wcNone && c->llPattern[0])
                start[n - 2] = '\0'; // from the versions entry "...::ll::0" on
            rc = dbQuery(objectQueryCallback, start, &w);
        }
        // CACHE_RC_FINISHED is how the callback ends a walk early, so it is not a failure.
        if (rc != 0 && rc != CACHE_RC_FINISHED) {
            OBJDIAG("qzDbObjDbQueryBegin(): query failed, rc=%d.\n", rc);
            return fail(rc);
        }
    }
    // Each handle that is returned has this entry last, so a reader learns of the end from the
    // queue itself, also when nothing matched.
    rc = qzQueueResult(h, QZ_QUERY_OBJECTS, QZ_RC_END_OF_QUERY, nullptr);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbQueryBegin(): error queueing entry: queueQueryResult: rc=%d .\n", rc);
        return fail(rc);
    }
    lastRc = 0;
    psMutexUnlock(&walkMutex);
    return h;
}

// *out is set only when 0 is returned. The result is then out of the queue and belongs to the
// caller, who releases it with freeQueryResult.
int qzDbObjectDatabase::qzDbObjDbGetNextQueryResult(qzQueryHandle *h, qzbDObjectQueryResults **out) {
    if (out)
        *out = nullptr;
    if (!h) {
        OBJDIAG("qzDbObjDbGetNextQueryResult(): NULL query handle.\n");
        return lastRc = -1;
    }
    void *r = nullptr;
    int rc = qzTakeQueryResult(h, &r);
    if (rc == 0 && out)
        *out = static_cast<qzbDObjectQueryResults *>(r);
    return lastRc = rc;
}

// Frees the results that were not taken, the queue and the handle, so a query may be closed before
// its end. The criteria stay with the caller.
void qzDbObjectDatabase::qzDbObjDbQueryEnd(qzQueryHandle *h) {
    if (!h)
        return;
    if (h->queue) {
        while (h->queue->fifoQreturnNumEntries(h->queue) > 0) {
            void *item = nullptr;
            int rc = h->queue->fifoQget(h->queue, &item);
            lastRc = rc;
            if (rc != 0) {
                OBJDIAG("qzDbObjDbQueryEnd(): error obtain result queue entry, fifoQGet: rc=%d .\n", rc);
                break;
            }
            qzQueueEntry *e = static_cast<qzQueueEntry *>(item);
            if (e) {
                // The end entry carries no result, which freeQueryResult accepts as null.
                freeQueryResult(static_cast<qzbDObjectQueryResults *>(e->result));
                VUD_FREE(e);
            }
        }
        deletefifoObject(h->queue);
    }
    VUD_FREE(h);
}

// ---------------------------------------------------------------------------
// Dump

namespace {

const char *orNotSet(const char *s) { return s && *s ? s : "(not set)"; }

// Use the returned pointer and not out: for a zero date a constant text comes back and out is not
// written.
const char *dateText(const unsigned char *raw, char *out) {
    nfDate d;
    memcpy(&d, raw, 7);
    if (qzDateIsZero(d))
        return "(not set)";
    dateNfDateToString(&d, out);
    return out;
}

int dumpObjDBCallback(const char *key, const unsigned char *rec, void *data) {
    FILE *f = static_cast<FILE *>(data);
    fprintf(f, "%s ", key);
    // Start empty, so that names print as empty if the key cannot be parsed.
    char fs[1025] = "", hl[1025] = "", ll[701] = "";
    uint64_t id = 0;
    keyCompInfo info;
    qzHeaderReadComp(rec, &info);
    // Two buffers, as one fprintf prints both insert and expire date; a shared one would show the
    // same date twice.
    char d1[2 * DATE_TEXT_SIZE + 2], d2[2 * DATE_TEXT_SIZE + 2];
    switch (qzHeaderType(rec)) {
    case qzEntryGlobal: {
        uint64_t last = qzGet64(rec + 40), count = qzGet64(rec + 48);
        fprintf(f, "  (number of objects=%u.%u, last used object id=%u.%u)\n", hi(count), lo(count),
                hi(last), lo(last));
        break;
    }
    case qzEntryFsStart:
        fprintf(f, "(Filespace start entry)\n");
        break;
    case qzEntryVersions: {
        // One byte more than the 33-byte field, so the text is terminated even when the field is
        // full.
        char mc[34];
        memcpy(mc, rec + 67, 33);
        mc[33] = '\0';
        uint64_t active = qzGet64(rec + 44), oldest = qzGet64(rec + 52);
        fprintf(f,
                "(versions=%d, active objid=%u.%u, active mc=%s, oldest objid=%u.%u, oldest obj ins "
                "date=%s)\n",
                qzGet16(rec + 40), hi(active), lo(active), mc, hi(oldest), lo(oldest),
                dateText(rec + 60, d1));
        break;
    }
    case qzEntryObject: {
        parseObjectKey(key, fs, hl, ll, &id, &info);
        objectDbInfo o;
        memcpy(o.raw, rec + 40, QZ_OBJ_INFO_LEN);
        char owner[65], dom[31], mc[31], cg[31];
        // The fields are copied at full width with a terminator added, so a field without one
        // cannot run on into its neighbour in the output.
        copyCut(owner, o.owner(), 64, sizeof owner);
        copyCut(dom, o.domain(), 30, sizeof dom);
        copyCut(mc, o.mgmtClass(), 30, sizeof mc);
        copyCut(cg, o.copyGroup(), 30, sizeof cg);
        fprintf(f, "\n");
        fprintf(f,
                "   fs           = '%s'\n   hl           = '%s'\n   ll           = '%s'\n   object "
                "id    = %u.%u\n   group id     = %u.%u\n   group leader = %d\n   obj state    = "
                "0x%02x (%s)\n   obj type     = 0x%02x\n   group type   = 0x%02x\n   owner        = "
                "%s\n   domain       = %s\n   mc name      = %s\n   cg name      = %s\n   Insert "
                "Date  = %s\n   Expire Date  = %s\n   obj info len = %d\n",
                fs, hl, ll, hi(o.objId()), lo(o.objId()), hi(o.groupId()), lo(o.groupId()),
                o.groupLeader(), o.state(), o.state() == qzObjActive ? "Active" : "Inactive",
                o.objType(), o.groupType(), orNotSet(owner), orNotSet(dom), orNotSet(mc), orNotSet(cg),
                dateText(o.insertDate(), d1), dateText(o.expireDate(), d2), o.infoLen());
        // A member shows the group it belongs to, a leader its own object id as the group's id. An
        // object with both set prints both lines.
        if (o.groupId() != 0)
            fprintf(f, "Peer Group Member, GroupId: %u.%u\n", hi(o.groupId()), lo(o.groupId()));
        if (o.groupLeader() == 1)
            fprintf(f, "Peer Group Leader, GroupId: %u.%u\n", hi(o.objId()), lo(o.objId()));
        fprintf(f, "\n");
        break;
    }
    case qzEntryObjId: {
        // Skips the 9 characters of ::OBJID::, as the id is stored only in the key and not in the
        // record.
        uint64_t oid = qzObjIdParse(key + 9);
        copyCut(hl, reinterpret_cast<const char *>(rec + 44), QZ_HL_MAX, sizeof hl);
        copyCut(ll, reinterpret_cast<const char *>(rec + 1068), QZ_LL_MAX, sizeof ll);
        fprintf(f, "(objid=%u.%u, fsid=%u, hl='%s', ll='%s')\n", hi(oid), lo(oid), qzGet32(rec + 40), hl, ll);
        break;
    }
    default:
        fprintf(f, "\n");
        break;
    }
    return 0;
}

} // namespace

// Appends a readable listing of the control record and the entries to path. A null path or a file
// that cannot be opened ends the call without a message.
void qzDbObjectDatabase::dumpDatabase(const char *path) {
    if (!path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    // Brings the counters in the control record up to date with the members before the record is
    // printed.
    storeCounters();
    qzDbCntrlRecord &r = ctrl();
    char bitmap[33];
    // Each step writes two hex digits and a terminator that the next step overwrites; the last one
    // writes at 30 to 32 and fills the 33 bytes exactly.
    for (int i = 0; i < 16; i++)
        snprintf(bitmap + 2 * i, 3, "%02x", r.funcBitmap[i]);
    char d1[2 * DATE_TEXT_SIZE + 2], d2[2 * DATE_TEXT_SIZE + 2], d3[2 * DATE_TEXT_SIZE + 2];
    unsigned char raw[7];
    fprintf(f, "\n\nSorrel Manager Objects Database Dump\n\n");
    fprintf(f, "   db name           = %s\n   db platform       = %s\n   db version        = %d.%d.%d.%d\n",
            r.dbName, r.dbPlatform, r.dbVersion[0], r.dbVersion[1], r.dbVersion[2], r.dbVersion[3]);
    fprintf(f, "   db magic          = 0x%04x\n   db func bitmap    = 0x%s\n   target node       = %s\n",
            r.dbMagic, bitmap, r.targetNode);
    fprintf(f, "   agent node        = %s\n   number of objects = %u.%u\n   last used objid   = %u.%u\n",
            orNotSet(r.agentNode), hi(objCount), lo(objCount), hi(lastObjId), lo(lastObjId));
    // Dates are handed to dateText as 7 raw bytes, the form they have in records, so one helper
    // serves both.
    memcpy(raw, &r.lastReclaimDate, 7);
    fprintf(f, "   reclaim interval  = %d day(s)\n   last reclaim date = %s\n", r.reclaimInterval,
            dateText(raw, d1));
    memcpy(raw, &r.lastSaveDate, 7);
    fprintf(f, "   save interval     = %d %s\n   last save date    = %s\n", r.saveInterval,
            r.saveInterval == 0 ? "(always save)" : "day(s)", dateText(raw, d2));
    memcpy(raw, &r.lastAccessDate, 7);
    fprintf(f, "   last access date  = %s\n\n", dateText(raw, d3));
    dbQuery(dumpObjDBCallback, nullptr, f);
    fclose(f);
}
