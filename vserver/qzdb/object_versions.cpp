/*
 * Keeps the version history of named objects on top of the base's keyed records. A name has one
 * versions entry, stored under id 0, that holds the count, the active id, the oldest id and the
 * active class, plus one object entry per version and an id entry that leads from a bare id back
 * to the name. An insert writes the new object entry, then retires the former active one, and
 * points the versions entry at the new id last; lookups run the other way, from versions entry or
 * id entry to object entry. Outcomes are left in lastRc. Insert and the two record lookups hold
 * opMutex, counterMutex guards the id counters, and walkMutex covers a database walk.
 */
#include "vserver/qzdb/object_versions.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

// A macro and not a function, so that __LINE__ gives the line of the call being traced.
#define OBJDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_OBJDB, __VA_ARGS__)

namespace {

// Clears the whole field first, so nothing of a longer earlier text stays behind the new one; that
// matters because records are patched in place here. At most room - 1 bytes are copied: with room
// 33, a text of 40 characters keeps 32 and a zero byte. Null counts as empty, and room must be at
// least 1.
void putText(unsigned char *at, const char *text, size_t room) {
    size_t n = strnlen(text ? text : "", room - 1);
    memset(at, 0, room);
    memcpy(at, text ? text : "", n);
}

bool empty(const char *s) { return !s || !*s; }

// A version's record and key, read and held by the caller.
struct heldVersion {
    // Members stay null until filled, and the destructor releases those that are set. To hand one
    // to a caller, set it back to null here first. The struct must not be copied, since both
    // copies would release the same pointers.
    qzbDObjectQueryResults *r = nullptr;
    char *key = nullptr;
    unsigned char *rec = nullptr;
    char *idKey = nullptr;
    unsigned char *idRec = nullptr;
    ~heldVersion() {
        qzDbObjectDatabase::freeQueryResult(r);
        for (void *p : {static_cast<void *>(key), static_cast<void *>(rec), static_cast<void *>(idKey),
                        static_cast<void *>(idRec)})
            if (p)
                VUD_FREE(p);
    }
};

// Copies a full QZ_RECORD_SIZE bytes, so rec must point at a whole record. The caller releases the
// copy with VUD_FREE; null means the allocation failed.
unsigned char *copyRecord(const unsigned char *rec) {
    unsigned char *c = static_cast<unsigned char *>(VUD_MALLOC(QZ_RECORD_SIZE));
    if (c)
        memcpy(c, rec, QZ_RECORD_SIZE);
    return c;
}

} // namespace

// A constructor cannot return an error, so a failed mutex set-up shows as lastRc 102, and
// ownMutexes keeps the destructor from destroying mutexes that were not set up. The delRenMutex
// here belongs to this class and is separate from the base's member of the same name.
qzDbObjectVersions::qzDbObjectVersions() : clock(dateLocal) {
    ownMutexes = psMutexInit(&counterMutex, nullptr, "objdb counter") == 0 &&
                 psMutexInit(&delRenMutex, nullptr, "objdb versions delete rename") == 0;
    if (!ownMutexes)
        lastRc = 102;
}

qzDbObjectVersions::~qzDbObjectVersions() {
    // Runs before the mutexes are destroyed and while the object is still whole; the base's
    // destructor calls it too.
    finish();
    if (ownMutexes) {
        psMutexDestroy(&counterMutex);
        psMutexDestroy(&delRenMutex);
    }
}

// Id 0 marks the versions entry, and createObjId never gives out 0, so its key cannot meet that of
// a version. For fs /home, hl /docs and ll /a the key is ::OBJECT::/home::/docs::/a::0. Returns -1
// where buildObjectKey refuses the names.
int qzDbObjectVersions::versionsKey(const char *fs, const char *hl, const char *ll, char *key,
                                    keyCompInfo *info) {
    return buildObjectKey(fs, hl, ll, 0, key, info) ? 0 : -1;
}

// The number of objects falls by one; the counters belong to the base, so
// they go through the control record's copy under the counter mutex that
// every id given out here also takes.
void qzDbObjectVersions::lowerObjectCount() {
    psMutexLock(&counterMutex, 1);
    // The members go into the control record's copy first, so that loadCounters below brings back
    // a current lastObjId with the lowered count. With last id 12 and count 5, the result is 12
    // and 4.
    qzDbObjectDatabase::storeCounters();
    uint64_t n = qzGet64(ctrl().dbCounters + 8);
    // A count of 0 stays 0, as an unsigned 0 - 1 would wrap to a huge number.
    if (n > 0)
        qzPut64(ctrl().dbCounters + 8, n - 1);
    qzDbObjectDatabase::loadCounters();
    int rc = updateObjInfo();
    if (rc != 0)
        OBJDIAG("qzDbObjDbDeleteObjectVersion(): error updating objinfo.");
    psMutexUnlock(&counterMutex);
}

// ---------------------------------------------------------------------------
// Insert

uint64_t qzDbObjectVersions::qzDbObjDbInsertObject(const char *fs, const char *hl, const char *ll,
                                                   uint8_t objType, uint8_t groupType, uint8_t groupLeader,
                                                   uint64_t groupId, uint16_t infoLen, const char *owner,
                                                   const char *domain, const char *mc, const char *cg,
                                                   const unsigned char *info) {
    // The three name parts must hold text. Owner, domain, mc and cg may be empty but not null, and
    // info must be non-null even when infoLen is 0. The length limits below leave a byte for the
    // terminator: 63 in the owner's 64 bytes, 29 in the 30 of domain, class and copy group.
    if (empty(fs) || empty(hl) || empty(ll) || !owner || !domain || !mc || !cg || !info) {
        OBJDIAG("qzDbObjDbInsertObject(): NULL or Empty string .");
        lastRc = -1;
        return 0;
    }
    // Names and texts longer than their fields are refused, never cut.
    if (strlen(hl) > QZ_HL_MAX || strlen(ll) > QZ_LL_MAX || strlen(owner) > 63 || strlen(domain) > 29 ||
        strlen(mc) > 29 || strlen(cg) > 29 || infoLen > QZ_OBJ_DATA_MAX) {
        OBJDIAG("qzDbObjDbInsertObject(): name or object information too long .");
        lastRc = -1;
        return 0;
    }
    // Checked before the lock and before an id is drawn, so a refused name uses up nothing.
    if (!qzObjNamesUsable(fs, hl, ll)) {
        OBJDIAG("qzDbObjDbInsertObject(): a name the key cannot hold .");
        lastRc = QZ_RC_BAD_NAME;
        return 0;
    }
    int rc = psMutexLock(&opMutex, 1);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbInsertObject(): mutex lock error, rc=%d .", rc);
        lastRc = rc;
        return 0;
    }
    // From here on an error must leave through fail, or opMutex would stay locked.
    auto fail = [&](int code) -> uint64_t {
        lastRc = code;
        psMutexUnlock(&opMutex);
        return 0;
    };
    char vkey[QZ_KEY_SIZE + 1], okey[QZ_KEY_SIZE + 1];
    keyCompInfo vinfo, oinfo;
    if (versionsKey(fs, hl, ll, vkey, &vinfo) != 0) {
        OBJDIAG("qzDbObjDbInsertObject(): NULL or Empty string .");
        return fail(-1);
    }
    // All zero for a new name, so its count and active id start at 0 and the steps further down
    // need no special case for them.
    unsigned char ver[QZ_RECORD_SIZE] = {};
    bool isNew, rebind = false;
    unsigned char *stored = dbQueryEntry(vkey);
    if (stored == CACHE_QUERY_ERROR) {
        int db = getResultCode();
        OBJDIAG("qzDbObjDbInsertObject(): query failure, db result = %d .", db);
        return fail(db ? db : -1);
    }
    // An entry of another type under this key is treated as if the name had none, and ver is then
    // built from zero.
    isNew = !stored || qzHeaderType(stored) != qzEntryVersions;
    if (!isNew) {
        memcpy(ver, stored, QZ_RECORD_SIZE);
        // Bytes 67 to 99 hold the active version's class. A rebind is due only when a non-empty
        // class differs from it: stored A and given B sets the flag, while an empty mc leaves it
        // false.
        rebind = *mc && strncmp(mc, reinterpret_cast<const char *>(ver + 67), 33) != 0;
    }

    // lowerObjectCount stores and reloads lastObjId under this same mutex. Without it, an id drawn
    // between those two steps would be forgotten and given out a second time.
    psMutexLock(&counterMutex, 1);
    // Writes the id entry and raises the counters at once, so an id whose insert fails further
    // down is not reused.
    uint64_t id = createObjId(fs, hl, ll);
    psMutexUnlock(&counterMutex);
    if (id == 0) {
        OBJDIAG("qzDbObjDbInsertObject():  error creating object id .");
        return fail(-1);
    }
    // One reading dates the new version, the retirement of the former one and, for a new name, the
    // oldest date, so the three agree exactly.
    nfDate now;
    clock(&now);

    unsigned char rec[QZ_RECORD_SIZE] = {};
    qzObjectFields f;
    f.state = qzObjActive;
    f.insertDate = now;
    f.objType = objType;
    f.groupId = groupId;
    // Membership in a group fixes the type at 2 whatever the caller passed; groupType counts only
    // when groupId is 0.
    f.groupType = groupId != 0 ? 2 : groupType;
    f.groupLeader = groupLeader;
    f.owner = owner;
    f.domain = domain;
    f.mgmtClass = mc;
    f.copyGroup = cg;
    f.infoLen = infoLen;
    f.info = info;
    buildObjectKey(fs, hl, ll, id, okey, &oinfo);
    qzHeaderWrite(rec, qzEntryObject, &oinfo);
    qzFillObjectInfo(rec, id, f);
    // Stored before the versions entry names it. If this write fails, the versions entry still
    // points at the former active version.
    if (dbUpdEntry(okey, rec) != 0) {
        int db = getResultCode();
        OBJDIAG("qzDbObjDbInsertObject():  update failed, db result code=%d .", db);
        return fail(db ? db : -1);
    }

    // Bytes 52 and 60 hold the oldest id and its insert date. They are set with a name's first
    // version, and later inserts leave them alone.
    if (isNew) {
        qzPut64(ver + 52, id);
        memcpy(ver + 60, &now, 7);
    } else if (uint64_t prev = qzGet64(ver + 44)) {
        char pkey[QZ_KEY_SIZE + 1];
        buildObjectKey(fs, hl, ll, prev, pkey, nullptr);
        unsigned char *p = dbQueryEntry(pkey);
        // The versions entry names this version as active, so its absence is an error here and
        // ends the insert with not found.
        if (p == CACHE_QUERY_ERROR || !p) {
            int db = p ? getResultCode() : QZ_RC_NOT_FOUND;
            OBJDIAG("qzDbObjDbInsertObject(): query failure, db result = %d .", db);
            return fail(db ? db : -1);
        }
        unsigned char prec[QZ_RECORD_SIZE];
        memcpy(prec, p, QZ_RECORD_SIZE);
        // Byte 40 is the state and bytes 48 to 54 the expire date, the places qzFillObjectInfo
        // uses.
        prec[40] = qzObjInactive;
        memcpy(prec + 48, &now, 7);
        if (dbUpdEntry(pkey, prec) != 0) {
            int db = getResultCode();
            OBJDIAG("qzDbObjDbInsertObject(): update failure, db result = %d .", db);
            return fail(db ? db : -1);
        }
    }
    qzHeaderWrite(ver, qzEntryVersions, &vinfo);
    // With count 2, active id 7 and new id 9, the entry becomes count 3 and active id 9, and the
    // oldest id stays as it was.
    qzPut16(ver + 40, static_cast<uint16_t>(qzGet16(ver + 40) + 1));
    qzPut64(ver + 44, id);
    putText(ver + 67, mc, 33);
    if (dbUpdEntry(vkey, ver) != 0) {
        int db = getResultCode();
        OBJDIAG("qzDbObjDbInsertObject():  update failed, db result code=%d .", db);
        return fail(db ? db : -1);
    }
    // The insert is complete at this point. The rebind below runs without opMutex, and its
    // failures are only traced: the caller still gets the new id.
    psMutexUnlock(&opMutex);

    if (rebind) {
        unsigned char pol[QZ_POLICY_DATA_LEN];
        fsDbInfo fi;
        if ((rc = getPolicyInfo(domain, mc, nullptr, qzEntryMgmtClass, pol)) != 0) {
            OBJDIAG("qzDbObjDbInsertObject():  GetPolicyInfo(): rc=%d .", rc);
            OBJDIAG("qzDbObjDbInsertObject(): rebind failed .");
        } else {
            // Taken out now, because the copy group lookup writes its data over pol.
            uint32_t mcNum = qzGet32(pol + 16);
            if ((rc = getPolicyInfo(domain, mc, cg, qzEntryCopyGroup, pol)) != 0) {
                OBJDIAG("qzDbObjDbInsertObject():  GetPolicyInfo(): rc=%d .", rc);
                OBJDIAG("qzDbObjDbInsertObject(): rebind failed .");
            } else if ((rc = getFSInfo(fs, &fi)) != 0) {
                OBJDIAG("qzDbObjDbInsertObject():  getFSInfo(): rc=%d .", rc);
                // 254 is 0xFE, the mask that matchObjectType takes as every type.
                OBJDIAG("qzDbObjDbInsertObject(): rebind failed .");
            } else if ((rc = qzDbObjDbRebind(fi.fsid(), hl, ll, 254, qzGet32(pol + 12), mcNum)) != 0) {
                OBJDIAG("qzDbObjDbInsertObject(): qzDbObjDbRebind(): rc=%d .", rc);
                OBJDIAG("qzDbObjDbInsertObject(): rebind failed .");
            }
        }
    }
    // The policy and filespace lookups of the rebind also write lastRc, so it is set again for the
    // finished insert.
    lastRc = 0;
    return id;
}

// ---------------------------------------------------------------------------
// Update

int qzDbObjectVersions::qzDbObjDbUpdateObject(uint32_t fsid, const char *hl, const char *ll,
                                              uint8_t typeMask, uint32_t cgNum, uint16_t action,
                                              const char *owner, uint16_t infoLen,
                                              const unsigned char *info) {
    // Lists the name's versions, then reads each matching one again with its key and record,
    // patches the record and writes it back. No matching version is no error and gives 0. The
    // first failure ends the loop, and versions written before it keep their new values.
    if (empty(hl) || empty(ll)) {
        OBJDIAG("qzDbObjDbUpdateObject(): NULL or empty string specified .");
        return lastRc = -1;
    }
    if (fsid == 0) {
        OBJDIAG("qzDbObjDbUpdateObject(): Invalid fsid %d specified .", static_cast<int>(fsid));
        return lastRc = -1;
    }
    // One known bit is enough; other bits in the vector are ignored.
    if ((action & (qzUpdOwner | qzUpdObjInfo)) == 0) {
        OBJDIAG("qzDbObjDbUpdateObject(): Invalid action vector 02x%02x.", action);
        return lastRc = -1;
    }
    if ((action & qzUpdOwner) && (!owner || strlen(owner) > 63)) {
        OBJDIAG("qzDbObjDbUpdateObject(): Null owner specified");
        return lastRc = -1;
    }
    if ((action & qzUpdObjInfo) && (!info || infoLen < 1 || infoLen > QZ_OBJ_DATA_MAX)) {
        OBJDIAG("qzDbObjDbUpdateObject(): Null objinfo or invalid objinfo length");
        return lastRc = -1;
    }
    char fs[QZ_FS_NAME_MAX + 1], cg[64] = "";
    int rc = getFSName(fsid, fs);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbUpdateObject(): Error %d looking up fsid %d .", rc, static_cast<int>(fsid));
        return lastRc = rc;
    }
    // Records hold the copy group by name, so the number is translated once before the loop. With
    // cgNum 0, cg stays empty and the filter is off.
    if (cgNum != 0 && (rc = getPolNameByNumber(cgNum, cg, qzEntryCopyGroup)) != 0) {
        OBJDIAG("qzDbObjDbUpdateObject(): Error %d looking up copy group %d .", rc, static_cast<int>(cgNum));
        return lastRc = rc;
    }
    objectVersionsDbInfo vi;
    LinkedList_t *list = qzDbObjDbLoadObjectVersionList(fs, hl, ll, &vi);
    if (!list) {
        rc = lastRc;
        OBJDIAG("qzDbObjDbUpdateObject(): Error %d looking loading versions list .", rc);
        return lastRc = rc;
    }
    rc = 0;
    for (llNode_t *n = llGetNextItem(list, nullptr); n && rc == 0; n = llGetNextItem(list, n)) {
        auto *r = static_cast<qzbDObjectQueryResults *>(llGetData(list, n));
        if (!matchObjectType(r->info.objType(), typeMask))
            continue;
        if (cgNum != 0 && strcmp(r->info.copyGroup(), cg) != 0)
            continue;
        // Declared inside the loop, so key, record and result are released at the end of each
        // round, also on break.
        heldVersion v;
        v.r = QueryObjectVersion(r->info.objId(), &v.key, &v.rec);
        if (!v.r) {
            rc = lastRc;
            OBJDIAG("qzDbObjDbUpdateObject(): QueryObjectVersion: rc=%d.", rc);
            break;
        }
        if (action & qzUpdOwner)
            putText(v.rec + 78, owner, 64);
        if (action & qzUpdObjInfo) {
            qzPut16(v.rec + 56, infoLen);
            // Clears the former data first. If 10 bytes were stored and 4 come in, bytes 236 to
            // 241 would otherwise keep the old tail.
            memset(v.rec + 232, 0, QZ_OBJ_DATA_MAX);
            memcpy(v.rec + 232, info, infoLen);
        }
        if (dbUpdEntry(v.key, v.rec) != 0) {
            rc = getResultCode() ? getResultCode() : -1;
            OBJDIAG("qzDbObjDbUpdateObject(): db update failed, db result code=%d .", rc);
        }
    }
    delete_LinkedList(list);
    return lastRc = rc;
}

// ---------------------------------------------------------------------------
// Lookups

int qzDbObjectVersions::QueryObjectVersionInfo(const char *fs, const char *hl, const char *ll,
                                               objectVersionsDbInfo *out, char **keyOut,
                                               unsigned char **recOut) {
    // Cleared before any check, so a caller that gets an error finds null and has nothing to
    // release. On success the caller owns both copies and releases them with VUD_FREE.
    if (keyOut)
        *keyOut = nullptr;
    if (recOut)
        *recOut = nullptr;
    char key[QZ_KEY_SIZE + 1];
    if (empty(fs) || empty(hl) || empty(ll) || !out || versionsKey(fs, hl, ll, key, nullptr) != 0) {
        OBJDIAG("QueryObjectVersionInfo(): NULL or empty string .");
        return lastRc = -1;
    }
    int rc = psMutexLock(&opMutex, 1);
    if (rc != 0) {
        OBJDIAG("QueryObjectVersionInfo(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    char *k = nullptr;
    if (keyOut && !(k = qzDupString(key))) {
        OBJDIAG("QueryObjectVersionInfo(): string allocation error .");
        psMutexUnlock(&opMutex);
        return lastRc = 102;
    }
    unsigned char *rec = dbQueryEntry(key);
    // An entry of another type counts as not found. Not found is an ordinary answer for a name
    // without versions, so it is returned without a trace.
    if (rec == CACHE_QUERY_ERROR || !rec || qzHeaderType(rec) != qzEntryVersions) {
        rc = rec == CACHE_QUERY_ERROR ? (getResultCode() ? getResultCode() : -1) : QZ_RC_NOT_FOUND;
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("QueryObjectVersionInfo(): query error: db result code=%d.", rc);
        if (k)
            VUD_FREE(k);
        psMutexUnlock(&opMutex);
        return lastRc = rc;
    }
    if (recOut && !(*recOut = copyRecord(rec))) {
        OBJDIAG("QueryObjectVersionInfo(): memory allocation error .");
        if (k)
            VUD_FREE(k);
        psMutexUnlock(&opMutex);
        return lastRc = 102;
    }
    // The raw block starts at record byte 40: count at 40, active id at 44, oldest id at 52, its
    // date at 60 and the class at 67.
    memcpy(out->raw, rec + 40, sizeof out->raw);
    if (keyOut)
        *keyOut = k;
    psMutexUnlock(&opMutex);
    return lastRc = 0;
}

qzbDObjectQueryResults *qzDbObjectVersions::QueryObjectVersion(uint64_t id, char **objKey,
                                                               unsigned char **objRec, char **idKey,
                                                               unsigned char **idRec) {
    for (char **p : {objKey, idKey})
        if (p)
            *p = nullptr;
    for (unsigned char **p : {objRec, idRec})
        if (p)
            *p = nullptr;
    // Goes from the id entry to filespace number and names, rebuilds the object key from them and
    // reads the object entry. The optional outputs are copies the caller must release, and they
    // are handed over only once every step has succeeded.
    if (id == 0) {
        OBJDIAG("QueryObjectVersion(): invalid object id or NULL pointer.");
        lastRc = -1;
        return nullptr;
    }
    int rc = psMutexLock(&opMutex, 1);
    if (rc != 0) {
        OBJDIAG("QueryObjectVersion(): mutex lock error, rc=%d .", rc);
        lastRc = rc;
        return nullptr;
    }
    heldVersion h; // what was filled so far, released on failure
    auto fail = [&](int code) -> qzbDObjectQueryResults * {
        psMutexUnlock(&opMutex);
        lastRc = code;
        return nullptr;
    };
    // Also called for a record of the wrong type, which is reported as not found.
    auto readError = [&](unsigned char *rec) {
        int code = rec == CACHE_QUERY_ERROR ? (getResultCode() ? getResultCode() : -1) : QZ_RC_NOT_FOUND;
        if (code != QZ_RC_NOT_FOUND)
            OBJDIAG("QueryObjectVersion(): query error: db result code=%d.", code);
        return code;
    };
    char key[QZ_KEY_SIZE + 1];
    buildOBJIDKey(id, key);
    unsigned char *rec = dbQueryEntry(key);
    if (rec == CACHE_QUERY_ERROR || !rec || qzHeaderType(rec) != qzEntryObjId)
        return fail(readError(rec));
    unsigned char idCopy[QZ_RECORD_SIZE];
    memcpy(idCopy, rec, QZ_RECORD_SIZE);
    if (idKey && !(h.idKey = qzDupString(key)))
        return fail(102);
    if (idRec && !(h.idRec = copyRecord(idCopy)))
        return fail(102);
    uint32_t fsid = qzGet32(idCopy + 40);
    char fs[QZ_FS_NAME_MAX + 1], hl[QZ_HL_MAX + 1], ll[QZ_LL_MAX + 1];
    // Takes the full width of the field and sets its own terminator, so the text ends even where
    // the field is filled to its last byte.
    memcpy(hl, idCopy + 44, QZ_HL_MAX);
    hl[QZ_HL_MAX] = '\0';
    memcpy(ll, idCopy + 1068, QZ_LL_MAX);
    ll[QZ_LL_MAX] = '\0';
    // The id entry holds only the filespace's number, while the object key needs its name, so the
    // loaded filespace list must know the number.
    if ((rc = getFSName(fsid, fs)) != 0) {
        OBJDIAG("QueryObjectVersion(): error locating fsid %d.", static_cast<int>(fsid));
        return fail(rc);
    }
    if (!buildObjectKey(fs, hl, ll, id, key, nullptr))
        return fail(-1);
    rec = dbQueryEntry(key);
    if (rec == CACHE_QUERY_ERROR || !rec || qzHeaderType(rec) != qzEntryObject)
        return fail(readError(rec));
    unsigned char objCopy[QZ_RECORD_SIZE];
    memcpy(objCopy, rec, QZ_RECORD_SIZE);
    if (!(h.r = allocQueryResult(fs, hl, ll, objCopy + 40))) {
        OBJDIAG("QueryObjectVersion(): memory allocation error.");
        return fail(102);
    }
    if (objKey && !(h.key = qzDupString(key)))
        return fail(102);
    if (objRec && !(h.rec = copyRecord(objCopy)))
        return fail(102);
    psMutexUnlock(&opMutex);
    qzbDObjectQueryResults *r = h.r;
    // Ownership passes to the caller. Without this, and the same for the other members below, the
    // destructor of h would free what is being returned.
    h.r = nullptr;
    if (objKey)
        *objKey = h.key;
    if (objRec)
        *objRec = h.rec;
    if (idKey)
        *idKey = h.idKey;
    if (idRec)
        *idRec = h.idRec;
    h.key = h.idKey = nullptr;
    h.rec = h.idRec = nullptr;
    lastRc = 0;
    return r;
}

qzbDObjectQueryResults *qzDbObjectVersions::QueryActiveObject(const char *fs, const char *hl,
                                                              const char *ll) {
    if (empty(fs) || empty(hl) || empty(ll)) {
        OBJDIAG("QueryActiveObject(): NULL or empty string .");
        lastRc = -1;
        return nullptr;
    }
    objectVersionsDbInfo vi;
    int rc = QueryObjectVersionInfo(fs, hl, ll, &vi);
    if (rc != 0 && rc != QZ_RC_NOT_FOUND) {
        OBJDIAG("QueryActiveObject(): error querying object version information, rc=%d .", rc);
        return nullptr;
    }
    // A versions entry with active id 0 means that the name has versions but none is active; the
    // caller sees the same not found as for an unknown name.
    if (rc == QZ_RC_NOT_FOUND || vi.activeId() == 0) {
        lastRc = QZ_RC_NOT_FOUND;
        return nullptr;
    }
    qzbDObjectQueryResults *r = QueryObjectVersion(vi.activeId());
    if (!r && lastRc != QZ_RC_NOT_FOUND)
        OBJDIAG("QueryActiveObject(): error querying object version, rc=%d .", lastRc);
    return r;
}

namespace {

struct versionWalk {
    qzDbObjectDatabase *db;
    const char *fs, *hl, *ll;
    const char *prefix;
    size_t prefixLen;
    LinkedList_t *list;
    // Keeps the callback's own failure apart from the code dbQuery returns; the loader looks at it
    // first.
    int rc;
};

// The versions of one name lie together right after its versions entry;
// each key is taken apart with its record's component information and
// compared by its exact names.
int versionWalkCallback(const char *key, const unsigned char *record, void *data) {
    versionWalk *w = static_cast<versionWalk *>(data);
    if (strncmp(key, w->prefix, w->prefixLen) != 0)
        return CACHE_RC_FINISHED;
    // The versions entry shares the prefix, since its key is the prefix plus 0, and is passed over
    // here.
    if (qzHeaderType(record) != qzEntryObject)
        return 0;
    // The sizes are those parseObjectKey assumes for its three outputs.
    char fs[1025], hl[1025], ll[701];
    uint64_t id = 0;
    keyCompInfo info;
    qzHeaderReadComp(record, &info);
    if (parseObjectKey(key, fs, hl, ll, &id, &info) != 0 || strcmp(fs, w->fs) != 0 ||
        strcmp(hl, w->hl) != 0 || strcmp(ll, w->ll) != 0)
        return 0;
    qzbDObjectQueryResults *r = w->db->allocQueryResult(fs, hl, ll, record + 40);
    if (!r || !llInsertAtBottom(w->list, r)) {
        qzDbObjectDatabase::freeQueryResult(r);
        w->rc = 102;
        return 102;
    }
    return 0;
}

} // namespace

LinkedList_t *qzDbObjectVersions::qzDbObjDbLoadObjectVersionList(const char *fs, const char *hl,
                                                                const char *ll, objectVersionsDbInfo *out) {
    // Fills out and returns a list that owns its results; the caller releases it with
    // delete_LinkedList. A name without a versions entry gives null and not found, not an empty
    // list.
    char key[QZ_KEY_SIZE + 1];
    if (empty(fs) || empty(hl) || empty(ll) || !out || versionsKey(fs, hl, ll, key, nullptr) != 0) {
        OBJDIAG("qzDbObjDbLoadObjectVersionList(): Empty string or NULL pointer .");
        lastRc = -1;
        return nullptr;
    }
    LinkedList_t *list = new_LinkedList(ObjListDestructor, 0);
    if (!list) {
        OBJDIAG("qzDbObjDbLoadObjectVersionList(): memory allocation error. ");
        lastRc = 102;
        return nullptr;
    }
    int rc = QueryObjectVersionInfo(fs, hl, ll, out);
    if (rc != 0) {
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("qzDbObjDbLoadObjectVersionList(): QueryVersionsInfo: rc=%d.", rc);
        delete_LinkedList(list);
        lastRc = rc;
        return nullptr;
    }
    // The prefix of every version key of the name: the versions key
    // without its final "0".
    size_t len = strlen(key) - 1;
    // Turns ...::/a::0 into ...::/a::, which is also how the key of version 12 begins,
    // ...::/a::000000012.
    key[len] = '\0';
    versionWalk w = {this, fs, hl, ll, key, len, list, 0};
    // Queries started with qzDbObjDbQueryBegin take the same mutex, so the two kinds of walk on
    // this object do not overlap.
    psMutexLock(&walkMutex, 1);
    rc = dbQuery(versionWalkCallback, key, &w);
    psMutexUnlock(&walkMutex);
    // CACHE_RC_FINISHED only says that the walk left the name's keys early, so it counts as
    // success.
    if (w.rc != 0)
        rc = w.rc;
    else if (rc == CACHE_RC_FINISHED)
        rc = 0;
    if (rc != 0) {
        OBJDIAG("qzDbObjDbLoadObjectVersionList(): GetNextQueryResult(): rc=%d .", rc);
        delete_LinkedList(list);
        lastRc = rc;
        return nullptr;
    }
    lastRc = 0;
    return list;
}

LinkedList_t *qzDbObjectVersions::loadFilespaceList() {
    qzDbFilespaceDatabase *fs = filespaceDb();
    char file[QZ_PATH_LEN];
    // The filespace database may already be open through another object of the process, which is
    // then used in place of the own one. A path too long for the buffer skips that check.
    if (snprintf(file, sizeof file, "%s/ZimQz__%s.FilespacesDB.ZimQzDb", dbDir, nodeName) <
        static_cast<int>(sizeof file)) {
        qzDbDatabase *holder = qzDbFileHolder(file);
        if (holder && holder != fs)
            fs = static_cast<qzDbFilespaceDatabase *>(holder);
    }
    if (!fs) {
        lastRc = 131;
        return nullptr;
    }
    int rc = fs->qzDbFSDbOpen(nodeName, 1, 60, 0);
    if (rc != 0) {
        lastRc = rc;
        return nullptr;
    }
    LinkedList_t *list = fs->qzDbFsDbLoadFSList();
    // Closed whether or not the list was read; the list is returned after the close, and the
    // caller releases it.
    fs->qzDbFSDbClose(0, 0);
    lastRc = list ? 0 : 102;
    return list;
}
