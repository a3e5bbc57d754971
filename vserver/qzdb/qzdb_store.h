// VSQZ: what the snapshot-manager mode keeps between sessions: the node,
// proxy and policy database, the filespace database, one objects database
// (open for one node at a time and handed to one session thread at a time
// under its mutex) and the policy enforcer over it.  The databases live
// under the staging directory (vssGetStagingDir), in ".ZimQzDatabases".
#pragma once

#include <pthread.h>

#include "vserver/qzdb/object_versions.h"

class ZolPolicyEnforcer;

class VSQZ {
public:
    VSQZ();
    // The databases under the given staging directory instead of the
    // options' one.
    explicit VSQZ(const char *stagingDir);
    ~VSQZ();
    VSQZ(const VSQZ &) = delete;
    VSQZ &operator=(const VSQZ &) = delete;

    int getInitResult() const;
    qzDbNodeProxyDatabase *getNodeProxyDb() { return npDb; }
    qzDbFilespaceDatabase *getFilespaceDb() { return fsDb; }
    qzDbObjectVersions *getObjectDb() { return objDb; }
    ZolPolicyEnforcer *getPolicyEnforcer() { return enforcer; }
    const char *stagingDirectory() const { return staging; }

    // 0: the objects database is open for node and the caller holds the
    // mutex until ObjDbUnlock.  Otherwise the mutex is not held.
    int ObjDbLockAndOpen(const char *node);
    int ObjDbUnlock();
    int ObjDbClose();
    const char *currentNode() const { return curNode; }

private:
    void build(const char *stagingDir);

    qzDbNodeProxyDatabase *npDb;
    int npRc;
    qzDbFilespaceDatabase *fsDb;
    int fsRc;
    pthread_mutex_t objMutex;
    uint32_t mutexCreated;
    qzDbObjectVersions *objDb;
    char curNode[64];
    int objRc;
    ZolPolicyEnforcer *enforcer;
    int finalRc;
    char staging[QZ_PATH_LEN];
};

// The staging directory of the options (VSSALTSTAGINGDIR): out holds
// QZ_PATH_LEN bytes.
void vssGetStagingDir(char *out);
