// The objects database's rebind, expire, rename and delete, and its groups.
#include "vserver/qzdb/object_versions.h"

#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/threads.h"

// Changes stored object versions: moves them to another management class, expires, renames or
// deletes them, and maintains groups. Each version has an object entry and an entry found by id,
// and each name has a versions entry holding the count, the oldest version and the active one. The
// methods query for copies of these records, patch bytes at fixed offsets, write them back and
// leave their result in lastRc. Rename, DeleteObjectVersion and group assignment take delRenMutex.
// For a group leader, rebind and delete first load the tree of members and then walk it.
static const char trSrcFile[] = __FILE_NAME__;

#define OBJDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_OBJDB, __VA_ARGS__)

namespace {

bool empty(const char *s) { return !s || !*s; }
// The two halves of a 64-bit object id, used to print it as high.low in messages.
unsigned hi(uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned lo(uint64_t v) { return static_cast<unsigned>(v); }

// Fills a fixed-width text field of a record. Clearing the whole field first removes the tail of a
// longer old value, and the copy stops at room - 1, so a terminator always remains. Null text
// gives an empty field.
void putText(unsigned char *at, const char *text, size_t room) {
    size_t n = strnlen(text ? text : "", room - 1);
    memset(at, 0, room);
    memcpy(at, text ? text : "", n);
}

// Keys and record copies handed out by the lookups, released at scope end.
struct owned {
    // Unused slots stay null and are skipped. The slots are filled right after each lookup, before
    // its result is tested, so that every early return releases what was handed out.
    void *p[4] = {};
    ~owned() {
        for (void *q : p)
            if (q)
                VUD_FREE(q);
    }
};

// Releases a query result at scope end. It must not be copied, since both copies would free the
// same result.
struct resultHold {
    qzbDObjectQueryResults *r;
    explicit resultHold(qzbDObjectQueryResults *x) : r(x) {}
    ~resultHold() { qzDbObjectDatabase::freeQueryResult(r); }
};

// Gives the code of a database call that has just failed. A stored code of 0 becomes -1, because
// returning 0 would tell the caller that the call had worked.
int dbCode(cacheObject *db) { return db->getResultCode() ? db->getResultCode() : -1; }

} // namespace

// ---------------------------------------------------------------------------
// Rebind

int qzDbObjectVersions::qzDbObjDbRebind(uint32_t fsid, const char *hl, const char *ll, uint8_t typeMask,
                                        uint32_t cgNum, uint32_t mcNum) {
    // Moves all versions of one name that pass the filters to the class numbered mcNum. A cgNum of
    // 0 means any copy group, while fsid and mcNum must not be 0. delRenMutex isn't taken here, as
    // rename calls this method while holding it.
    if (empty(hl) || empty(ll)) {
        OBJDIAG("qzDbObjDbRebind(): NULL or empty string specified .");
        return lastRc = -1;
    }
    if (fsid == 0) {
        OBJDIAG("qzDbObjDbRebind(): Invalid fsid %d specified .", static_cast<int>(fsid));
        return lastRc = -1;
    }
    if (mcNum == 0) {
        OBJDIAG("qzDbObjDbRebind(): Invalid mcnum %d specified .", static_cast<int>(mcNum));
        return lastRc = -1;
    }
    char fs[QZ_FS_NAME_MAX + 1], cg[64] = "", mc[64];
    int rc = getFSName(fsid, fs);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbRebind(): Error %d looking up fsid %d .", rc, static_cast<int>(fsid));
        return lastRc = rc;
    }
    // The records store names, so the numbers are translated before anything is changed. With
    // cgNum 0 the lookup is skipped and cg stays empty.
    if (cgNum != 0 && (rc = getPolNameByNumber(cgNum, cg, qzEntryCopyGroup)) != 0) {
        OBJDIAG("qzDbObjDbRebind(): Error %d looking up copy group %d .", rc, static_cast<int>(cgNum));
        return lastRc = rc;
    }
    if ((rc = getPolNameByNumber(mcNum, mc, qzEntryMgmtClass)) != 0) {
        OBJDIAG("qzDbObjDbRebind(): Error %d looking up management class %d .", rc, static_cast<int>(mcNum));
        return lastRc = rc;
    }
    objectVersionsDbInfo vi;
    LinkedList_t *list = qzDbObjDbLoadObjectVersionList(fs, hl, ll, &vi);
    if (!list) {
        // The code is taken from lastRc because the load returns only a list or null. A name
        // without versions is an ordinary answer and isn't logged.
        rc = lastRc;
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("qzDbObjDbRebind(): Error %d looking loading versions list .", rc);
        return lastRc = rc;
    }
    rc = 0;
    // The first failure ends the loop. Versions handled before it keep their new class.
    for (llNode_t *n = llGetNextItem(list, nullptr); n && rc == 0; n = llGetNextItem(list, n)) {
        auto *r = static_cast<qzbDObjectQueryResults *>(llGetData(list, n));
        // A version outside the type mask or the requested copy group is passed over without
        // affecting the result.
        if (!matchObjectType(r->info.objType(), typeMask) || (cgNum != 0 && strcmp(r->info.copyGroup(), cg) != 0))
            continue;
        // A leader takes its whole group along. The loaded list has the leader as its own first
        // entry, so RebindGroup covers it and no separate call is needed.
        if (r->info.groupLeader() == 1) {
            LinkedList_t *group = LoadGroupMemberList(r->info.objId(), 0);
            if (!group) {
                rc = lastRc;
                OBJDIAG("qzDbObjDbRebind(): LoadGroupMemberList(): rc=%d.", rc);
                // Leaves only the loop, so the version list is still released below.
                break;
            }
            rc = RebindGroup(group, mc, 0);
            freeGroupMemberList(group);
        } else {
            rc = RebindObjectVersion(r->info.objId(), mc);
        }
    }
    delete_LinkedList(list);
    return lastRc = rc;
}

int qzDbObjectVersions::RebindObjectVersion(uint64_t id, const char *mc) {
    if (id == 0) {
        OBJDIAG("RebindObjectVersion(): Invalid object id specified .");
        return lastRc = -1;
    }
    // The class field of the object record is 30 bytes wide with its terminator, so 29 characters
    // are the most it can hold.
    if (empty(mc) || strlen(mc) > 29) {
        OBJDIAG("RebindObjectVersion(): NULL or empty management class name .");
        return lastRc = -1;
    }
    owned o;
    char *key = nullptr;
    unsigned char *rec = nullptr;
    // Besides the result, the query hands back the key and a raw copy of the record. The result is
    // for reading, the raw copy for patching and writing back.
    resultHold r(QueryObjectVersion(id, &key, &rec));
    o.p[0] = key;
    o.p[1] = rec;
    if (!r.r) {
        int rc = lastRc;
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("RebindObjectVersion(): QueryObjectVersion(): rc=%d .", rc);
        return lastRc = rc;
    }
    // The version is already in this class, so nothing is written.
    if (strcmp(r.r->info.mgmtClass(), mc) == 0)
        return lastRc = 0;
    putText(rec + 172, mc, 30);
    if (dbUpdEntry(key, rec) != 0) {
        int rc = dbCode(this);
        OBJDIAG("RebindObjectVersion(): db update failed, db result code=%d .", rc);
        return lastRc = rc;
    }
    // The versions entry repeats the class of the active version only. For an inactive version the
    // object record alone changes.
    if (r.r->info.state() == qzObjActive) {
        objectVersionsDbInfo vi;
        char *vkey = nullptr;
        unsigned char *vrec = nullptr;
        int rc = QueryObjectVersionInfo(r.r->fsName, r.r->hlName, r.r->llName, &vi, &vkey, &vrec);
        o.p[2] = vkey;
        o.p[3] = vrec;
        if (rc != 0) {
            OBJDIAG("RebindObjectVersion(): Error %d looking up version info .", rc);
            return lastRc = rc;
        }
        // The same name goes into a wider field here: 33 bytes at offset 67, against 30 at offset
        // 172 in the object record.
        putText(vrec + 67, mc, 33);
        if (dbUpdEntry(vkey, vrec) != 0) {
            rc = dbCode(this);
            OBJDIAG("RebindObjectVersion(): db update failed, db result code=%d .", rc);
            return lastRc = rc;
        }
    }
    return lastRc = 0;
}

// ---------------------------------------------------------------------------
// Expire

int qzDbObjectVersions::qzDbObjDbExpireObject(uint32_t fsid, const char *hl, const char *ll, uint32_t cgNum,
                                              uint8_t typeMask) {
    // Only the active version of a name can expire. It becomes inactive and stays in the database,
    // and the name is left with no active version.
    if (empty(hl) || empty(ll)) {
        OBJDIAG("qzDbObjDbExpireObject(): NULL or empty string specified.");
        return lastRc = -1;
    }
    if (fsid == 0) {
        OBJDIAG("qzDbObjDbExpireObject(): Invalid fsid %d specified .", static_cast<int>(fsid));
        return lastRc = -1;
    }
    char fs[QZ_FS_NAME_MAX + 1], cg[64] = "";
    int rc = getFSName(fsid, fs);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbExpireObject(): Error %d looking up fsid %d .", rc, static_cast<int>(fsid));
        return lastRc = rc;
    }
    if (cgNum != 0 && (rc = getPolNameByNumber(cgNum, cg, qzEntryCopyGroup)) != 0) {
        OBJDIAG("qzDbObjDbExpireObject(): Error %d looking up copy group %d .", rc, static_cast<int>(cgNum));
        return lastRc = rc;
    }
    owned o;
    objectVersionsDbInfo vi;
    char *vkey = nullptr;
    unsigned char *vrec = nullptr;
    rc = QueryObjectVersionInfo(fs, hl, ll, &vi, &vkey, &vrec);
    o.p[0] = vkey;
    o.p[1] = vrec;
    if (rc != 0) {
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("qzDbObjDbExpireObject(): QueryVersionInfo(): rc=%d .", rc);
        return lastRc = rc;
    }
    // Nothing is active, so there is nothing to expire, and that counts as success.
    if (vi.activeId() == 0)
        return lastRc = 0;
    char *key = nullptr;
    unsigned char *rec = nullptr;
    resultHold r(QueryObjectVersion(vi.activeId(), &key, &rec));
    o.p[2] = key;
    o.p[3] = rec;
    if (!r.r) {
        rc = lastRc;
        OBJDIAG("qzDbObjDbExpireObject(): QueryObjectVersion(): rc=%d.", rc);
        return lastRc = rc;
    }
    // An active version that fails the copy group or type filter is reported as not found, unlike
    // a name without an active version, which gives 0 above.
    if ((cgNum != 0 && strcmp(r.r->info.copyGroup(), cg) != 0) || !matchObjectType(r.r->info.objType(), typeMask))
        return lastRc = QZ_RC_NOT_FOUND;
    // Byte 40 of the object record is the version's state.
    rec[40] = qzObjInactive;
    if (dbUpdEntry(key, rec) != 0) {
        rc = dbCode(this);
        OBJDIAG("qzDbObjDbExpireObject(): db update failed, db result code=%d .", rc);
        return lastRc = rc;
    }
    // The active id in the versions entry has to follow the state byte. If it stayed, later calls
    // would still take this version for the active one.
    qzPut64(vrec + 44, 0);
    if (dbUpdEntry(vkey, vrec) != 0) {
        rc = dbCode(this);
        OBJDIAG("qzDbObjDbExpireObject(): db update failed, db result code=%d .", rc);
        return lastRc = rc;
    }
    return lastRc = 0;
}

// ---------------------------------------------------------------------------
// Rename

int qzDbObjectVersions::qzDbObjDbRenameObject(const char *fsName, uint32_t fsid, const char *oldHl,
                                              const char *oldLl, const char *newHl, const char *newLl) {
    // Moves every version of the old name to the new one, merging them with versions already
    // there. The file space comes from fsid, or from fsName when fsid is 0. The lengths of the new
    // names are checked here because they go into fixed fields later.
    if (empty(oldHl) || empty(oldLl) || empty(newHl) || empty(newLl) || (fsid == 0 && empty(fsName)) ||
        strlen(newHl) > QZ_HL_MAX || strlen(newLl) > QZ_LL_MAX) {
        OBJDIAG("qzDbObjDbRenameObject(): invalid fsid or empty/NULL string.");
        return lastRc = -1;
    }
    // Held until the end, so that a delete or a group assignment can't change the same entries
    // between the steps below.
    int rc = psMutexLock(&delRenMutex, 1);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbRenameObject(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    // Every return after the lock goes through this, since a plain return would leave the mutex
    // locked. It also sets lastRc last, overwriting what the inner calls left there.
    auto done = [&](int code) {
        psMutexUnlock(&delRenMutex);
        return lastRc = code;
    };
    char fs[QZ_FS_NAME_MAX + 1];
    if (fsid != 0) {
        if ((rc = getFSName(fsid, fs)) != 0) {
            OBJDIAG("qzDbObjDbRenameObject(): error locating fsname for fsid %d .", static_cast<int>(fsid));
            return done(rc);
        }
    } else {
        // The length test must come before the strcpy, as fs has room for QZ_FS_NAME_MAX
        // characters and the terminator.
        if (strlen(fsName) > QZ_FS_NAME_MAX)
            return done(-1);
        strcpy(fs, fsName);
    }
    owned o;
    objectVersionsDbInfo oldVi, newVi;
    char *oldKey = nullptr, *newKey = nullptr;
    unsigned char *oldRec = nullptr, *newRec = nullptr;
    rc = QueryObjectVersionInfo(fs, oldHl, oldLl, &oldVi, &oldKey, &oldRec);
    o.p[0] = oldKey;
    o.p[1] = oldRec;
    // This comes before the test for equal names, so renaming a missing object to itself reports
    // not found instead of success.
    if (rc == QZ_RC_NOT_FOUND) {
        OBJDIAG("qzDbObjDbRenameObject():specified object not found .");
        return done(rc);
    }
    if (rc != 0) {
        OBJDIAG("qzDbObjDbRenameObject(): QueryObjectVersionInfo: rc=%d.", rc);
        return done(rc);
    }
    // Onto itself: nothing moves.
    if (strcmp(oldHl, newHl) == 0 && strcmp(oldLl, newLl) == 0)
        return done(0);
    if (!qzObjNamesUsable(fs, newHl, newLl)) {
        OBJDIAG("qzDbObjDbRenameObject(): a new name the key cannot hold .");
        return done(QZ_RC_BAD_NAME);
    }
    // Not found is the simple case here: the new name is free. Any other error stops the rename
    // before anything is written.
    rc = QueryObjectVersionInfo(fs, newHl, newLl, &newVi, &newKey, &newRec);
    o.p[2] = newKey;
    o.p[3] = newRec;
    if (rc != 0 && rc != QZ_RC_NOT_FOUND) {
        OBJDIAG("qzDbObjDbRenameObject(): QueryObjectVersionInfo: rc=%d.", rc);
        return done(rc);
    }
    bool newHad = rc == 0;
    char newVersionsKey[QZ_KEY_SIZE + 1];
    keyCompInfo newVersionsInfo;
    // Prepared before the first version moves, so a key that can't be built ends the call with the
    // database unchanged.
    if (versionsKey(fs, newHl, newLl, newVersionsKey, &newVersionsInfo) != 0)
        return done(-1);
    // The versions entry for the new name is assembled in target and written only after all
    // versions have moved.
    unsigned char target[QZ_RECORD_SIZE];
    uint32_t total = oldVi.numVersions();
    uint64_t candId = 0;
    nfDate candDate = {};
    bool rebind = false;
    if (!newHad) {
        // With a free new name, the old entry already has the right oldest version and class. Its
        // header, count and active id are set again further down.
        memcpy(target, oldRec, QZ_RECORD_SIZE);
    } else {
        memcpy(target, newRec, QZ_RECORD_SIZE);
        // Both sets of versions end up under one name: 3 moved onto 2 gives 5. The search for the
        // oldest version starts from the new name's own oldest.
        total += newVi.numVersions();
        candId = newVi.oldestId();
        memcpy(&candDate, newVi.oldestDate(), 7);
        // Two sets whose active classes differ have to be brought to one class once the move is
        // done.
        rebind = strcmp(oldVi.activeClass(), newVi.activeClass()) != 0;
    }
    char rDomain[64] = "", rClass[64] = "", rGroup[64] = "";
    bool remembered = false;

    // The list supplies the ids to move. Each version is then queried again in the loop for its
    // keys and raw records.
    LinkedList_t *list = qzDbObjDbLoadObjectVersionList(fs, oldHl, oldLl, &oldVi);
    if (!list) {
        rc = lastRc;
        OBJDIAG("qzDbObjDbRenameObject(): error loading object list, rc=%d .", rc);
        return done(rc);
    }
    rc = 0;
    for (llNode_t *n = llGetNextItem(list, nullptr); n && rc == 0; n = llGetNextItem(list, n)) {
        auto *item = static_cast<qzbDObjectQueryResults *>(llGetData(list, n));
        // Declared inside the loop, so the keys and records of one version are released before the
        // next is loaded.
        owned v;
        char *key = nullptr, *idKey = nullptr;
        unsigned char *rec = nullptr, *idRec = nullptr;
        resultHold r(QueryObjectVersion(item->info.objId(), &key, &rec, &idKey, &idRec));
        v.p[0] = key;
        v.p[1] = rec;
        v.p[2] = idKey;
        v.p[3] = idRec;
        if (!r.r) {
            rc = lastRc;
            OBJDIAG("qzDbObjDbRenameObject(): QueryObjectVersion(): rc=%d .", rc);
            break;
        }
        // The old name's active version decides the class for the merged set. Its policy names are
        // kept because the rebind needs their numbers, which are looked up after the loop.
        if (rebind && r.r->info.state() == qzObjActive) {
            snprintf(rDomain, sizeof rDomain, "%s", r.r->info.domain());
            snprintf(rClass, sizeof rClass, "%s", r.r->info.mgmtClass());
            snprintf(rGroup, sizeof rGroup, "%s", r.r->info.copyGroup());
            remembered = true;
        }
        char nkey[QZ_KEY_SIZE + 1];
        keyCompInfo ninfo;
        // The object id is part of the key and doesn't change, so versions from both names can't
        // collide under the new one.
        if (!buildObjectKey(fs, newHl, newLl, r.r->info.objId(), nkey, &ninfo)) {
            rc = -1;
            break;
        }
        // The header stores where each name lies in the key. New names have other lengths, so the
        // record must get the new places along with the new key.
        qzHeaderWrite(rec, qzEntryObject, &ninfo);
        // The entry is moved to its new key first. The update that follows uses nkey and puts the
        // corrected header under it.
        if ((rc = dbRenEntry(key, nkey, 1)) != 0) {
            OBJDIAG("qzDbObjDbRenameObject(): dbRenEntry: rc=%d .", rc);
            break;
        }
        if (dbUpdEntry(nkey, rec) != 0) {
            rc = dbCode(this);
            OBJDIAG("qzDbObjDbRenameObject(): db update failed, db result code=%d .", rc);
            break;
        }
        // The id entry holds both names as text, so it has to change too, or a lookup by id would
        // still lead to the old name.
        putText(idRec + 44, newHl, QZ_HL_MAX + 1);
        putText(idRec + 1068, newLl, QZ_LL_MAX + 1);
        if (dbUpdEntry(idKey, idRec) != 0) {
            rc = dbCode(this);
            OBJDIAG("qzDbObjDbRenameObject(): db update failed, db result code=%d .", rc);
            break;
        }
        nfDate ins;
        memcpy(&ins, r.r->info.insertDate(), 7);
        // A moved version dated no later than the candidate replaces it, so on equal dates the
        // moved one wins.
        if (newHad && dateCmp(&ins, &candDate) <= 0) {
            candId = r.r->info.objId();
            candDate = ins;
        }
    }
    delete_LinkedList(list);
    if (rc != 0)
        return done(rc);

    // The merged entry takes its active id from the old name, so the version that was active under
    // the new name has to give up that state.
    if (newHad && newVi.activeId() != 0) {
        owned a;
        char *key = nullptr;
        unsigned char *rec = nullptr;
        resultHold r(QueryObjectVersion(newVi.activeId(), &key, &rec));
        a.p[0] = key;
        a.p[1] = rec;
        if (!r.r) {
            rc = lastRc;
            OBJDIAG("qzDbObjDbRenameObject(): QueryObjectVersion(): rc=%d .", rc);
            return done(rc);
        }
        // These fields lie side by side: the oldest id at 52 for 8 bytes, its date at 60 for 7,
        // and the active class at 67 for 33.
        qzPut64(target + 52, candId);
        memcpy(target + 60, &candDate, 7);
        putText(target + 67, oldVi.activeClass(), 33);
        rec[40] = qzObjInactive;
        // The moment of deactivation goes to offset 48. DeleteObjectVersion clears the same 7
        // bytes when it makes a version active again.
        nfDate now;
        clock(&now);
        memcpy(rec + 48, &now, 7);
        if (dbUpdEntry(key, rec) != 0) {
            rc = dbCode(this);
            OBJDIAG("qzDbObjDbRenameObject(): db update failed, db result code=%d .", rc);
            return done(rc);
        }
    }
    // target was copied from an existing record, and its header must describe the new key.
    qzHeaderWrite(target, qzEntryVersions, &newVersionsInfo);
    // The count field has 16 bits. A total of 70000 is stored as 65535, where a plain cast would
    // leave 4464.
    qzPut16(target + 40, static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total));
    qzPut64(target + 44, oldVi.activeId());
    if (dbUpdEntry(newVersionsKey, target) != 0) {
        rc = dbCode(this);
        OBJDIAG("qzDbObjDbRenameObject(): db update failed, db result code=%d .", rc);
        return done(rc);
    }
    // The old versions entry goes last, after the new one has been written, so a failed write
    // doesn't leave the versions without any entry.
    if (dbDelEntry(oldKey) != 0) {
        rc = dbCode(this);
        OBJDIAG("qzDbObjDbRenameObject(): db delete entry failed, db result code=%d .", rc);
        return done(rc);
    }
    // The move is complete by now, so trouble in this part is only logged and the rename still
    // returns 0.
    if (rebind && remembered) {
        unsigned char pol[QZ_POLICY_DATA_LEN];
        int prc = getPolicyInfo(rDomain, rClass, nullptr, qzEntryMgmtClass, pol);
        // The class number must be read now, because the copy group lookup below reuses the pol
        // buffer.
        uint32_t mcNum = prc == 0 ? qzGet32(pol + 16) : 0;
        if (prc == 0)
            prc = getPolicyInfo(rDomain, rClass, rGroup, qzEntryCopyGroup, pol);
        if (prc != 0) {
            OBJDIAG("qzDbObjDbRenameObject():  GetPolicyInfo(): rc=%d .", prc);
            OBJDIAG("qzDbObjDbRenameObject(): rebind failed .");
        } else if ((prc = qzDbObjDbRebind(fsid, newHl, newLl, 254, qzGet32(pol + 12), mcNum)) != 0) {
            OBJDIAG("qzDbObjDbRenameObject(): qzDbObjDbRebind(): rc=%d .", prc);
            OBJDIAG("qzDbObjDbRenameObject(): rebind failed .");
        }
    }
    return done(0);
}

// ---------------------------------------------------------------------------
// Delete

int qzDbObjectVersions::DeleteObjectVersion(uint64_t id, int promote) {
    // Deletes one version and repairs the versions entry of its name. With promote set to 1, the
    // newest remaining version takes over if the deleted one was active.
    if (id == 0) {
        OBJDIAG("qzDbObjDbDeleteObjectVersion(): Invalid object id %d.%d .", hi(id), lo(id));
        return lastRc = -1;
    }
    int rc = psMutexLock(&delRenMutex, 1);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbDeleteObjectVersion(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    auto done = [&](int code) {
        psMutexUnlock(&delRenMutex);
        return lastRc = code;
    };
    owned o;
    char *key = nullptr, *idKey = nullptr;
    unsigned char *rec = nullptr, *idRec = nullptr;
    resultHold r(QueryObjectVersion(id, &key, &rec, &idKey, &idRec));
    o.p[0] = key;
    o.p[1] = rec;
    o.p[2] = idKey;
    o.p[3] = idRec;
    if (!r.r) {
        rc = lastRc;
        OBJDIAG(" qzDbObjDbDeleteObjectVersion(): QueryObjectVersion: rc=%d .", rc);
        return done(rc);
    }
    // Decides further down whether the active id must be cleared and a successor chosen.
    bool wasActive = r.r->info.state() == qzObjActive;
    // Both entries of the version go, the one under its name and the one under its id. If the
    // first delete fails, the second isn't tried.
    if (dbDelEntry(key) != 0 || dbDelEntry(idKey) != 0) {
        rc = dbCode(this);
        OBJDIAG(" qzDbObjDbDeleteObjectVersion(): db delete entry failed, db result code=%d .", rc);
        return done(rc);
    }
    owned v;
    objectVersionsDbInfo vi;
    char *vkey = nullptr;
    unsigned char *vrec = nullptr;
    // The names come from the result loaded earlier, which is a copy in memory and outlives the
    // deleted entries.
    rc = QueryObjectVersionInfo(r.r->fsName, r.r->hlName, r.r->llName, &vi, &vkey, &vrec);
    v.p[0] = vkey;
    v.p[1] = vrec;
    if (rc != 0) {
        OBJDIAG(" qzDbObjDbDeleteObjectVersion(): QueryObjectVersionInfo: rc=%d.", rc);
        return done(rc);
    }
    uint64_t newest = 0;
    bool remain = false;
    // A count of 1 means that the deleted version was the only one. The list isn't loaded then,
    // remain stays false and the versions entry is removed.
    if (vi.numVersions() != 1) {
        objectVersionsDbInfo again;
        LinkedList_t *list = qzDbObjDbLoadObjectVersionList(r.r->fsName, r.r->hlName, r.r->llName, &again);
        if (!list) {
            rc = lastRc;
            OBJDIAG("qzDbObjDbDeleteObjectVersion(): Error loading list of versions, rc=%d.", rc);
            return done(rc);
        }
        llNode_t *first = llGetNextItem(list, nullptr);
        if (first) {
            // Counts that ran ahead of the versions (an earlier delete cut
            // short) are set from what remains.
            remain = true;
            auto *f = static_cast<qzbDObjectQueryResults *>(llGetData(list, first));
            auto *l = static_cast<qzbDObjectQueryResults *>(llGetData(list, llGetItemAt(list, llGetNumItems(list) - 1)));
            // The list runs from oldest to newest, so its first item supplies the oldest id and
            // date and its last item is the candidate for promotion.
            qzPut64(vrec + 52, f->info.objId());
            memcpy(vrec + 60, f->info.insertDate(), 7);
            newest = l->info.objId();
            // The count is taken from the list and not lowered by one: if the entry says 5 and the
            // list holds 3, then 3 is stored.
            qzPut16(vrec + 40, static_cast<uint16_t>(llGetNumItems(list)));
        }
        delete_LinkedList(list);
    }
    if (wasActive) {
        // Cleared in any case, since the id belongs to a version that no longer exists. It is set
        // again only if a successor is promoted.
        qzPut64(vrec + 44, 0);
        if (remain && promote == 1) {
            qzPut64(vrec + 44, newest);
            owned p;
            char *pkey = nullptr;
            unsigned char *prec = nullptr;
            resultHold pr(QueryObjectVersion(newest, &pkey, &prec));
            p.p[0] = pkey;
            p.p[1] = prec;
            if (!pr.r) {
                rc = lastRc;
                OBJDIAG("qzDbObjDbDeleteObjectVersion(): QueryObjectVersion: rc=%d .", rc);
                return done(rc);
            }
            // The promoted version becomes active in its own record, to match the id placed in the
            // versions entry, and loses its deactivation date.
            prec[40] = qzObjActive;
            memset(prec + 48, 0, 7);
            if (dbUpdEntry(pkey, prec) != 0) {
                rc = dbCode(this);
                OBJDIAG(" qzDbObjDbDeleteObjectVersion(): db update failed, db result code=%d .", rc);
                return done(rc);
            }
        }
    }
    // An entry without versions must not stay behind, so it is deleted instead of updated.
    if (!remain) {
        if (dbDelEntry(vkey) != 0) {
            rc = dbCode(this);
            OBJDIAG("qzDbObjDbDeleteObjectVersion(): db delete entry failed, db result code=%d .", rc);
            return done(rc);
        }
    } else if (dbUpdEntry(vkey, vrec) != 0) {
        rc = dbCode(this);
        OBJDIAG(" qzDbObjDbDeleteObjectVersion(): db update failed, db result code=%d .", rc);
        return done(rc);
    }
    // Reached only when all entries have been written, so a delete that returns an error doesn't
    // lower the count.
    lowerObjectCount();
    return done(0);
}

// Entry point for deleting by id: a plain version goes alone, a group leader takes its group
// along. delRenMutex isn't taken here, because DeleteObjectVersion takes it for each version.
int qzDbObjectVersions::qzDbObjDbDeleteObjectVersion(uint64_t id, int) {
    if (id == 0) {
        OBJDIAG("qzDbObjDbDeleteObjectVersion(): Invalid object id ");
        return lastRc = -1;
    }
    resultHold r(QueryObjectVersion(id));
    if (!r.r) {
        int rc = lastRc;
        if (rc != QZ_RC_NOT_FOUND)
            OBJDIAG("qzDbObjDbDeleteObjectVersion(): QueryObjectVersion: rc=%d .", rc);
        return lastRc = rc;
    }
    if (r.r->info.groupLeader() != 1)
        return DeleteObjectVersion(id, 1);
    // The whole tree is loaded before the first delete. Once the leader's entry is gone, loading
    // its members would fail.
    LinkedList_t *group = LoadGroupMemberList(id, 0);
    if (!group) {
        int rc = lastRc;
        OBJDIAG("qzDbObjDbDeleteObjectVersion(): LoadGroupMemberList(): rc=%d.", rc);
        return lastRc = rc;
    }
    int rc = DeleteGroup(group, 0);
    freeGroupMemberList(group);
    return lastRc = rc;
}

// ---------------------------------------------------------------------------
// Groups

int qzDbObjectVersions::qzDbObjDbAssignToGroup(uint64_t groupId, uint64_t objId, uint8_t groupType) {
    // Makes one version a member of a group. Both versions must exist, and the group id must be
    // that of a version marked as leader.
    int rc = psMutexLock(&delRenMutex, 1);
    if (rc != 0) {
        OBJDIAG("qzDbObjDbAssignToGroup(): mutex lock error, rc=%d .", rc);
        return lastRc = rc;
    }
    TRACE(TR_QZDB_OBJDB, "qzDbObjDbAssignToGroup(): group %u.%u object %u.%u type %u\n",
             hi(groupId), lo(groupId), hi(objId), lo(objId), groupType);
    auto done = [&](int code) {
        psMutexUnlock(&delRenMutex);
        return lastRc = code;
    };
    // Loaded only to check the leader, whose record isn't changed.
    resultHold leader(QueryObjectVersion(groupId));
    if (!leader.r) {
        rc = lastRc;
        OBJDIAG("qzDbObjDbAssignToGroup(): Error locating db entry for objid %d.%d, rc=%d .", hi(groupId),
                lo(groupId), rc);
        return done(rc);
    }
    if (leader.r->info.groupLeader() != 1) {
        OBJDIAG("qzDbObjDbAssignToGroup(): Entry for specified groupid %d.%d is not a group leader .",
                hi(groupId), lo(groupId));
        return done(-1);
    }
    owned o;
    char *key = nullptr;
    unsigned char *rec = nullptr;
    resultHold member(QueryObjectVersion(objId, &key, &rec));
    o.p[0] = key;
    o.p[1] = rec;
    if (!member.r) {
        rc = lastRc;
        OBJDIAG("qzDbObjDbAssignToGroup(): Error locating db entry for objid %d.%d, rc=%d .", hi(objId),
                lo(objId), rc);
        return done(rc);
    }
    // Membership is stored in the member's record alone, as the 8-byte group id at offset 68.
    // loadMembers finds the members again by querying for this id.
    qzPut64(rec + 68, groupId);
    rec[76] = 2;
    if (dbUpdEntry(key, rec) != 0) {
        rc = dbCode(this);
        OBJDIAG("qzDbObjDbAssignToGroup(): db update failed, db result code=%d .", rc);
        return done(rc);
    }
    return done(0);
}

// Releases one list entry with its query result, but not the entry's subgroup. Lists that may have
// subgroups are therefore released through freeGroupMemberList.
void qzDbObjectVersions::MemberListDestructor(void *item) {
    groupMemberEntry *e = static_cast<groupMemberEntry *>(item);
    if (!e)
        return;
    freeQueryResult(e->result);
    VUD_FREE(e);
}

void qzDbObjectVersions::freeGroupMemberList(LinkedList_t *list) {
    if (!list)
        return;
    for (llNode_t *n = llGetNextItem(list, nullptr); n; n = llGetNextItem(list, n)) {
        auto *e = static_cast<groupMemberEntry *>(llGetData(list, n));
        // Inner lists go first, to any depth, while the entries pointing to them still exist.
        if (e && e->subgroup) {
            freeGroupMemberList(e->subgroup);
            e->subgroup = nullptr;
        }
    }
    delete_LinkedList(list);
}

// Starts a load with an empty chain. Callers pass level 0 to get a list that includes the leader
// itself.
LinkedList_t *qzDbObjectVersions::LoadGroupMemberList(uint64_t leaderId, uint16_t level) {
    return loadMembers(leaderId, level, nullptr);
}

// A version already on the path from the outermost leader (leaders made
// members of each other's groups) is not listed again, so the load ends.
LinkedList_t *qzDbObjectVersions::loadMembers(uint64_t leaderId, uint16_t level, const memberChain *up) {
    // The outermost list has level 1, and each nested one is a level deeper.
    uint16_t here = static_cast<uint16_t>(level + 1);
    if (leaderId == 0) {
        OBJDIAG("LoadGroupMemberList(): Invalid object id .");
        lastRc = -1;
        return nullptr;
    }
    qzbDObjectQueryResults *leader = QueryObjectVersion(leaderId);
    if (!leader) {
        // QueryObjectVersion has already set lastRc, which is left as it is for the caller.
        if (lastRc != QZ_RC_NOT_FOUND)
            OBJDIAG("LoadGroupMemberList(): QueryObjectVersion(): rc=%d.", lastRc);
        return nullptr;
    }
    if (leader->info.groupLeader() != 1) {
        OBJDIAG("LoadGroupMemberList(): The specified object isn't a group leader .");
        freeQueryResult(leader);
        lastRc = -1;
        return nullptr;
    }
    auto nomem = [&](LinkedList_t *l) -> LinkedList_t * {
        OBJDIAG("LoadGroupMemberList(): memory allocation error. ");
        freeGroupMemberList(l);
        // Set after the list has been released, so that the caller surely finds the memory error
        // in lastRc.
        lastRc = 102;
        return nullptr;
    };
    LinkedList_t *list = new_LinkedList(MemberListDestructor, 0);
    if (!list) {
        freeQueryResult(leader);
        return nomem(nullptr);
    }
    // The list takes over r only when this returns true. After false, the caller still owns r and
    // must free it.
    auto append = [&](qzbDObjectQueryResults *r) {
        auto *e = static_cast<groupMemberEntry *>(VUD_CALLOC(1, sizeof(groupMemberEntry)));
        if (!e)
            return false;
        e->result = r;
        e->level = here;
        if (!llInsertAtBottom(list, e)) {
            VUD_FREE(e);
            return false;
        }
        return true;
    };
    // Only the outermost leader is put in its own list. A nested leader already stands in the list
    // one level up, and adding it again would make rebind and delete handle it twice.
    if (here == 1) {
        if (!append(leader)) {
            freeQueryResult(leader);
            return nomem(list);
        }
    }
    qzDbObjectQueryCriteria *c = static_cast<qzDbObjectQueryCriteria *>(VUD_CALLOC(1, sizeof *c));
    if (!c) {
        if (here != 1)
            freeQueryResult(leader);
        return nomem(list);
    }
    // The file space name is copied before a nested leader is freed. The outermost leader belongs
    // to the list by now and must not be freed here.
    snprintf(c->fsName, sizeof c->fsName, "%s", leader->fsName);
    if (here != 1)
        freeQueryResult(leader);
    c->groupId = leaderId;
    c->objState = 0xFF;
    c->objTypeMask = 254;
    c->groupType = 0xFF;
    qzQueryHandle *h = qzDbObjDbQueryBegin(c);
    if (!h) {
        // Saved because the cleanup comes before the return, and lastRc is then set back to the
        // query's own code.
        int rc = lastRc;
        OBJDIAG("LoadGroupMemberList(): Query failed, rc=%d .", rc);
        VUD_FREE(c);
        freeGroupMemberList(list);
        lastRc = rc;
        return nullptr;
    }
    // A link on this call's stack that points to the callers' links. It stays valid because the
    // nested loads return before this call does.
    memberChain self = {leaderId, up};
    auto onChain = [&](uint64_t id) {
        for (const memberChain *m = &self; m; m = m->up)
            if (m->id == id)
                return true;
        return false;
    };
    bool anyLeader = false;
    int rc;
    for (;;) {
        qzbDObjectQueryResults *r = nullptr;
        rc = qzDbObjDbGetNextQueryResult(h, &r);
        if (rc != 0)
            break;
        if (!r)
            continue;
        // Suppose A and B lead each other's groups. Loading A lists A and B; the load for B then
        // finds A, which is on the chain, and skips it, so B's list is empty.
        if (onChain(r->info.objId())) {
            freeQueryResult(r);
            continue;
        }
        // Subgroups are only noted here and loaded later, so a nested query doesn't start while
        // this one is still open.
        if (r->info.groupLeader() == 1)
            anyLeader = true;
        if (!append(r)) {
            freeQueryResult(r);
            // Differs from the end code, so after the query has been closed the partial list is
            // dropped and 102 goes to lastRc.
            rc = 102;
            break;
        }
    }
    qzDbObjDbQueryEnd(h);
    // The criteria are kept until the query has ended, and only then released.
    VUD_FREE(c);
    // The end code is the one normal way out of the loop. Anything else means an incomplete list,
    // which isn't returned.
    if (rc != QZ_RC_END_OF_QUERY) {
        freeGroupMemberList(list);
        lastRc = rc;
        return nullptr;
    }
    if (anyLeader) {
        for (llNode_t *n = llGetNextItem(list, nullptr); n; n = llGetNextItem(list, n)) {
            auto *e = static_cast<groupMemberEntry *>(llGetData(list, n));
            uint64_t id = e->result->info.objId();
            // The outermost list contains its own leader, whose members are this very list, so
            // that entry gets no subgroup.
            if (e->result->info.groupLeader() == 1 && id != leaderId)
                e->subgroup = loadMembers(id, here, &self);
        }
    }
    // The query calls above may have left their end code here, and callers should find success.
    lastRc = 0;
    return list;
}

// Walks the tree in depth: each entry is rebound first, then its subgroup. The level serves the
// messages only, and the first error stops the whole walk.
int qzDbObjectVersions::RebindGroup(LinkedList_t *list, const char *mc, uint16_t level) {
    uint16_t here = static_cast<uint16_t>(level + 1);
    if (!list) {
        OBJDIAG("RebindGroup(): NULL group list, returning (level %d) .", here);
        return lastRc = -1;
    }
    for (llNode_t *n = llGetNextItem(list, nullptr); n; n = llGetNextItem(list, n)) {
        auto *e = static_cast<groupMemberEntry *>(llGetData(list, n));
        int rc = RebindObjectVersion(e->result->info.objId(), mc);
        if (rc != 0) {
            OBJDIAG("RebindGroup(): RebindObjectVersion(): rc=%d .", rc);
            return lastRc = rc;
        }
        // An entry that leads no loaded group has a null subgroup, which must be skipped because a
        // null list counts as an error above.
        if (e->subgroup && (rc = RebindGroup(e->subgroup, mc, here)) != 0)
            return lastRc = rc;
    }
    return lastRc = 0;
}

// Deletes the leader first and then its members. That works because ids and subgroups come from
// the loaded list and not from the database.
int qzDbObjectVersions::DeleteGroup(LinkedList_t *list, uint16_t level) {
    uint16_t here = static_cast<uint16_t>(level + 1);
    if (!list) {
        OBJDIAG("DeleteGroup(): NULL group list, returning (level %d) .", here);
        return lastRc = -1;
    }
    for (llNode_t *n = llGetNextItem(list, nullptr); n; n = llGetNextItem(list, n)) {
        auto *e = static_cast<groupMemberEntry *>(llGetData(list, n));
        // Each version is deleted under its own lock, with promotion requested, so an older
        // version of the same name can become active.
        int rc = DeleteObjectVersion(e->result->info.objId(), 1);
        if (rc != 0) {
            OBJDIAG("DeleteGroup(): DeleteObjectVersion(): rc=%d .", rc);
            // Entries deleted before the error stay deleted, and the rest of the group is left
            // alone.
            return lastRc = rc;
        }
        if (e->subgroup && (rc = DeleteGroup(e->subgroup, here)) != 0)
            return lastRc = rc;
    }
    return lastRc = 0;
}
