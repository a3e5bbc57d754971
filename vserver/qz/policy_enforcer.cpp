/*
 * Applies a backup copy group's version count and retention to the objects of one database,
 * working from a list of object ids that the class owns. AddObjectToPolicyList fills the list;
 * EnforcePolicy hands it to DoEnforcePolicyForVSDB, which takes ids off the head, loads the
 * versions stored under the same names and deletes those beyond the limits.
 * PerformDataStoreExpiration wants the list empty: it fills it from the filespaces and then runs
 * the same pass. Both routes share that one list, so an id still in it makes expiration refuse to
 * start.
 */
#include "vserver/qz/policy_enforcer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "vserver/qzdb/object_versions.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_INVALID = 109;
// Stands in when a database call failed but lastResult() is 0, so that the failure is not returned
// as success.
constexpr int RC_DB_FAILED = 115;
constexpr uint8_t ANY_TYPE = 0xFE;

// The list's item destructor: each id is a separate VUD_MALLOC block, so it has to go back through
// VUD_FREE.
void freeId(void *item) {
    if (item)
        VUD_FREE(item);
}

} // namespace

// Tests for equality alone. A different id gives dsLess whichever is larger, so this comparison
// suits a search but not a sort. A null argument counts as no match.
dsCompare_t SearchOnObjId(void *data, void *key) {
    if (!data || !key)
        return dsLess;
    uint64_t a, b;
    // Both sides arrive as untyped pointers; copying the 8 bytes avoids any demand on their
    // alignment.
    memcpy(&a, data, 8);
    memcpy(&b, key, 8);
    return a == b ? dsEqual : dsLess;
}

// A new enforcer starts with expiration required. If the list cannot be allocated the object still
// exists with a null objListP, which the public methods test before they use it.
ZolPolicyEnforcer::ZolPolicyEnforcer(dataStoreType_t type, qzDbObjectVersions *store)
    : dataStoreType(type), expirationRequired(1), dataStoreP(store), objListP(nullptr), clock(dateLocal) {
    objListP = new_LinkedList(freeId, 0);
    if (!objListP)
        TRACE(TR_SESSION, "%s(): No Memory for objList ...\n", "ZolPolicyEnforcer");
}

// The list belongs to the enforcer and goes with it, ids included. The store belongs to the
// caller, so its pointer is just dropped.
ZolPolicyEnforcer::~ZolPolicyEnforcer() {
    dataStoreType = dataStoreNone;
    dataStoreP = nullptr;
    if (objListP)
        delete_LinkedList(objListP);
    objListP = nullptr;
}

// Returns 0, 109 without a list or 102 without memory. Ids go in at the top, so the pass meets the
// latest one first. Duplicates are not looked for: an id added twice is listed twice.
int ZolPolicyEnforcer::AddObjectToPolicyList(uint64_t objId) {
    if (!objListP) {
        TRACE(TR_SESSION, "%s(): Invalid parameter passed in. Exiting, rc = <%d>.\n", "AddObjectToPolicyList",
              RC_INVALID);
        return RC_INVALID;
    }
    uint64_t *p = static_cast<uint64_t *>(VUD_MALLOC(sizeof(uint64_t)));
    if (!p) {
        TRACE(TR_SESSION, "%s(): No Memory to allocate objIdP\n", "AddObjectToPolicyList");
        return 102;
    }
    *p = objId;
    // The list owns the block once it is inserted; after a failed insert it is still ours to free.
    if (!llInsertAtTop(objListP, p)) {
        VUD_FREE(p);
        return 102;
    }
    return 0;
}

uint32_t ZolPolicyEnforcer::getNumberOfObjectsInTxn() const { return objListP ? llGetNumItems(objListP) : 0; }

void ZolPolicyEnforcer::clearPolicyList() {
    if (objListP)
        llDeleteAllItems(objListP);
}

// An empty list is success and is tested before the store type, so a transaction that listed
// nothing costs no database access.
int ZolPolicyEnforcer::EnforcePolicy() {
    if (dataStoreType == dataStoreNone || !dataStoreP || !objListP) {
        TRACE(TR_SESSION, "%s(): Invalid parameter passed in. Exiting, rc = <%d>.\n", "EnforcePolicy", RC_INVALID);
        return RC_INVALID;
    }
    if (llIsEmpty(objListP)) {
        TRACE(TR_SESSION, "%s(): Nothing to do at this time. Exiting.\n", "EnforcePolicy");
        return 0;
    }
    if (dataStoreType != dataStoreVSDB) {
        TRACE(TR_SESSION, "%s(): Unknown dataStoreType passed In. No operation done.\n", "EnforcePolicy");
        return 0;
    }
    int rc = DoEnforcePolicyForVSDB();
    if (rc != 0)
        TRACE(TR_SESSION, "%s(): doFunction for dataStoreType = %d, returned rc = <%d>.\n", "EnforcePolicy",
              dataStoreType, rc);
    return rc;
}

// Leaves expirationRequired as it is, whatever the outcome; the caller ends the repetition with
// clearExpirationRequired().
int ZolPolicyEnforcer::PerformDataStoreExpiration() {
    if (!expirationRequired) {
        TRACE(TR_SESSION, "%s(): Expiration not required at this time. Exiting.\n", "PerformDataStoreExpiration");
        return 0;
    }
    if (dataStoreType == dataStoreNone || !dataStoreP || !objListP) {
        TRACE(TR_SESSION, "%s(): Invalid parameter passed in. Exiting, rc = <%d>.\n", "PerformDataStoreExpiration",
              RC_INVALID);
        return RC_INVALID;
    }
    if (dataStoreType != dataStoreVSDB) {
        TRACE(TR_SESSION, "%s(): Unknown dataStoreType passed In. No operation done.\n",
              "PerformDataStoreExpiration");
        return 0;
    }
    return DoExpirationForVSDB();
}

// Takes one matching entry out of the list, so that a version already handled along with its
// object does not start the work again. It does not test objListP: the passes that lead here have
// done so.
void ZolPolicyEnforcer::dropFromList(uint64_t id) {
    llNode_t *n = llFindItem(objListP, &id, SearchOnObjId);
    if (n) {
        TRACE(TR_SESSION, "%s: Deleting objId = %" PRIu64 " from objListP.\n", "DoEnforcePolicyForVSDB", id);
        llDeleteItem(objListP, n);
    }
}

int ZolPolicyEnforcer::DoEnforcePolicyForVSDB() {
    static const char fn[] = "DoEnforcePolicyForVSDB";
    qzDbObjectVersions *db = dataStoreP;
    nfDate now;
    // The time is read once, so all versions in this pass are aged against the same moment.
    // setClock can replace the source.
    clock(&now);
    int code = 0;
    auto dbCode = [&]() { return db->lastResult() ? db->lastResult() : RC_DB_FAILED; };
    // The list changes under the walk (versions handled with an object are
    // taken out), so the walk takes the head again after each object and
    // marks what it has done by removing it.
    while (code == 0 && !llIsEmpty(objListP)) {
        llNode_t *head = llGetNextItem(objListP, nullptr);
        uint64_t id;
        // The id is copied out first because deleting the node also frees the block that holds it.
        memcpy(&id, llGetData(objListP, head), 8);
        llDeleteItem(objListP, head);

        TRACE(TR_SESSION, "%s(): Query object %" PRIu64 " in VSDB\n", fn, id);
        qzbDObjectQueryResults *r = db->QueryObjectVersion(id);
        if (!r) {
            code = dbCode();
            TRACE(TR_SESSION, "%s(): QueryObjectVersion failed.\n", fn);
            break;
        }
        // Members of a group are left alone here; nothing of them is counted or deleted under
        // their own id.
        if (r->info.groupId() != 0) {
            TRACE(TR_SESSION, "%s: Skipping Policy for objId = %" PRIu64 ". as this is a member of another group.\n",
                  fn, id);
            qzDbObjectDatabase::freeQueryResult(r);
            continue;
        }
        objectVersionsDbInfo vi;
        LinkedList_t *versions = db->qzDbObjDbLoadObjectVersionList(r->fsName, r->hlName, r->llName, &vi);
        if (!versions) {
            code = dbCode();
            TRACE(TR_SESSION, "%s(): qzDbObjDbLoadObjectVersionList failed.\n", fn);
            qzDbObjectDatabase::freeQueryResult(r);
            break;
        }
        // While some other version is active, this id does no work: the object is handled from its
        // active version's id. With no active version (activeId 0) any listed version may stand
        // for the object.
        if (vi.activeId() != 0 && vi.activeId() != id) {
            delete_LinkedList(versions);
            qzDbObjectDatabase::freeQueryResult(r);
            continue;
        }
        TRACE(TR_SESSION, "%s: Doing Policy for objId = %" PRIu64 ".\n", fn, id);
        unsigned char pol[QZ_POLICY_DATA_LEN];
        int prc = db->getPolicyInfo(r->info.domain(), r->info.mgmtClass(), r->info.copyGroup(), qzEntryCopyGroup, pol);
        // This exit returns at once and so bypasses the clearing of the list at the end, which the
        // other failures go through. Both the versions and the query result must be released here.
        if (prc != 0) {
            delete_LinkedList(versions);
            qzDbObjectDatabase::freeQueryResult(r);
            TRACE(TR_SESSION, "%s(): getPolicyInfo failed. Exiting, rc = <%d>.\n", fn, prc);
            // The ids stay listed for the next pass, this one included.
            AddObjectToPolicyList(id);
            return prc;
        }
        // The policy data area starts at record byte 40: versions kept at
        // record byte 42, days an inactive version stays at 46.
        uint16_t keep = qzGet16(pol + 2);
        uint16_t retainDays = qzGet16(pol + 6);
        if (keep == 0 && vi.activeId() != 0)
            keep = 1; // the active version always stays
        bool failed = false;
        // The count is taken once and lowered by one per round, even when a delete fails, so the
        // loop ends. With 5 versions and keep 2 it runs for 5, 4 and 3, making three delete
        // attempts. The list's first entry is taken as the oldest.
        for (uint32_t count = vi.numVersions(); count > keep; count--) {
            llNode_t *first = llGetNextItem(versions, nullptr);
            if (!first)
                break;
            auto *oldest = static_cast<qzbDObjectQueryResults *>(llGetData(versions, first));
            // Copied because the record belongs to the versions list, which is freed below before
            // the next round.
            uint64_t oid = oldest->info.objId();
            int drc = db->qzDbObjDbDeleteObjectVersion(oid, 1);
            if (drc != 0)
                TRACE(TR_SESSION, "%s(): qzDbObjDbDeleteObjectVersion failed, rc=%d\n", fn, drc);
            // The id being worked on left the list at the top of the walk, so just the other
            // versions need dropping.
            if (oid != id)
                dropFromList(oid);
            // The list is loaded anew after each delete so that its head is again a stored
            // version. The names come from r, which must therefore live until the loop is done.
            delete_LinkedList(versions);
            versions = db->qzDbObjDbLoadObjectVersionList(r->fsName, r->hlName, r->llName, &vi);
            if (!versions) {
                code = dbCode();
                TRACE(TR_SESSION, "%s(): qzDbObjDbLoadObjectVersionList failed.\n", fn);
                failed = true;
                break;
            }
        }
        // The break above leaves the inner loop alone; this flag carries the failure to the outer
        // one. The versions list is null by now, so only r is left to free.
        if (failed) {
            qzDbObjectDatabase::freeQueryResult(r);
            break;
        }
        TRACE(TR_SESSION, "%s(): Now Traversing through list of versions.\n", fn);
        // Deletes here touch the database and not the loaded list, so stepping on from n stays
        // valid.
        for (llNode_t *n = llGetNextItem(versions, nullptr); n; n = llGetNextItem(versions, n)) {
            auto *v = static_cast<qzbDObjectQueryResults *>(llGetData(versions, n));
            if (!v) {
                TRACE(TR_SESSION, "%s(): version without a record.\n", fn);
                continue;
            }
            if (v->info.state() != qzObjInactive)
                continue;
            uint64_t vid = v->info.objId();
            if (vid != id)
                dropFromList(vid);
            nfDate inserted;
            memcpy(&inserted, v->info.insertDate(), 7);
            // Strictly greater: with a retention of 30 a difference of 30 keeps the version and 31
            // deletes it. A failed delete is traced and does not change the return code.
            if (dateSub(&now, &inserted) > retainDays) {
                int drc = db->qzDbObjDbDeleteObjectVersion(vid, 1);
                if (drc != 0)
                    TRACE(TR_SESSION, "%s(): qzDbObjDbDeleteObjectVersion failed, rc=%d\n", fn, drc);
            }
        }
        delete_LinkedList(versions);
        qzDbObjectDatabase::freeQueryResult(r);
    }
    // After a database failure the ids not yet reached are forgotten here, so that the next
    // transaction starts with an empty list.
    llDeleteAllItems(objListP);
    TRACE(TR_SESSION, "%s(): Exiting, rc = <%d>.\n", fn, code);
    return code;
}

int ZolPolicyEnforcer::DoExpirationForVSDB() {
    static const char fn[] = "DoExpirationForVSDB";
    // Expiration uses the transaction's own list, so ids waiting there would be mixed with those
    // of the whole store.
    if (!llIsEmpty(objListP)) {
        TRACE(TR_SESSION, "%s(): Cannot Expire if in a middle of a transaction.\n", fn);
        return -1;
    }
    qzDbObjectVersions *db = dataStoreP;
    LinkedList_t *fsList = db->loadFilespaceList();
    int code = 0;
    if (fsList) {
        for (llNode_t *n = llGetNextItem(fsList, nullptr); n && code == 0; n = llGetNextItem(fsList, n)) {
            auto *fs = static_cast<qzDbFSQueryResults *>(llGetData(fsList, n));
            TRACE(TR_SESSION, "%s(): Query Returned fs '%s' (fsid=%u) ...\n", fn, fs->fsName, fs->info.fsid());
            if (strstr(fs->fsName, "MAILBOXINFO")) {
                TRACE(TR_SESSION, "%s(): Skipping Policy for fs '%s' (fsid=%u) ...\n", fn, fs->fsName,
                      fs->info.fsid());
                continue;
            }
            qzDbObjectQueryCriteria *c = static_cast<qzDbObjectQueryCriteria *>(VUD_CALLOC(1, sizeof *c));
            if (!c) {
                code = 102;
                break;
            }
            snprintf(c->fsName, sizeof c->fsName, "%s", fs->fsName);
            c->objState = 0xFF;
            c->groupType = 0xFF;
            c->objTypeMask = ANY_TYPE;
            qzQueryHandle *h = db->qzDbObjDbQueryBegin(c);
            if (!h) {
                code = db->lastResult() ? db->lastResult() : RC_DB_FAILED;
                TRACE(TR_SESSION, "%s(): qzDbObjDbQueryBegin failed with rc = <%d>.\n", fn, code);
                VUD_FREE(c);
                // This return skips the shared cleanup below, so the filespace list is freed here.
                // Ids gathered from earlier filespaces are dropped too, or the next expiration
                // would be refused with -1.
                qzDbFilespaceDatabase::FreeFSList(fsList);
                llDeleteAllItems(objListP);
                return code;
            }
            qzbDObjectQueryResults *r = nullptr;
            int qrc;
            while ((qrc = db->qzDbObjDbGetNextQueryResult(h, &r)) == 0) {
                if (r && r->info.groupId() == 0) {
                    TRACE(TR_SESSION, "%s: Adding objId = %" PRIu64 " to our Policy List.\n", fn, r->info.objId());
                    AddObjectToPolicyList(r->info.objId());
                }
                qzDbObjectDatabase::freeQueryResult(r);
                r = nullptr;
            }
            // Running out of results is the normal end and becomes 0; any other code stops the
            // walk over the filespaces.
            code = qrc == QZ_RC_END_OF_QUERY ? 0 : qrc;
            db->qzDbObjDbQueryEnd(h);
            VUD_FREE(c);
        }
        qzDbFilespaceDatabase::FreeFSList(fsList);
    }
    if (code != 0) {
        llDeleteAllItems(objListP);
        return code;
    }
    // The deletes start after the last query has ended, so no query is open while versions go.
    return DoEnforcePolicyForVSDB();
}
