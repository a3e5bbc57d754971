// ZolPolicyEnforcer: the backup copy group's limits applied to a node's
// objects database.  The session adds the id of every version it inserts
// (or renames) during a transaction; at the commit the policy pass keeps
// at most the copy group's number of versions of each of those objects and
// deletes the inactive versions older than its retention; once per store,
// before the first backup query, an expiration pass lists every object of
// every filespace and runs the same pass.
//
// The enforcer neither opens nor locks the database: its caller holds it
// open and locked for the node.  An object always keeps its active
// version, also under a copy group that keeps no versions.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "foundation/linked_list.h"

class qzDbObjectVersions;

enum dataStoreType_t : int32_t { dataStoreNone = 0, dataStoreVSDB = 1 };

class ZolPolicyEnforcer {
public:
    ZolPolicyEnforcer(dataStoreType_t type, qzDbObjectVersions *store);
    ~ZolPolicyEnforcer();
    ZolPolicyEnforcer(const ZolPolicyEnforcer &) = delete;
    ZolPolicyEnforcer &operator=(const ZolPolicyEnforcer &) = delete;

    int AddObjectToPolicyList(uint64_t objId);
    uint32_t getNumberOfObjectsInTxn() const;
    // Forgets the listed ids (a transaction that was not committed).
    void clearPolicyList();
    int EnforcePolicy();
    int PerformDataStoreExpiration();

    bool expirationIsRequired() const { return expirationRequired != 0; }
    void clearExpirationRequired() { expirationRequired = 0; }

    using clockFn = void (*)(nfDate *now);
    void setClock(clockFn fn) { clock = fn ? fn : dateLocal; }

private:
    int DoEnforcePolicyForVSDB();
    int DoExpirationForVSDB();
    void dropFromList(uint64_t id);

    dataStoreType_t dataStoreType;
    uint32_t expirationRequired;
    qzDbObjectVersions *dataStoreP;
    LinkedList_t *objListP;
    clockFn clock;
};

dsCompare_t SearchOnObjId(void *data, void *key);
