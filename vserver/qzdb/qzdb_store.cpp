/*
 * Builds and owns the snapshot manager's databases and hands its one objects database to callers
 * node by node. Construction never fails outright: each step leaves its code in a member, and
 * getInitResult has to be asked before the object is used. objMutex guards both objDb's open state
 * and curNode, so a caller works between ObjDbLockAndOpen and ObjDbUnlock.
 */
#include "vserver/qzdb/qzdb_store.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "messages/trace.h"
#include "options/option_display.h"
#include "options/option_manager.h"
#include "platform/file_dirs.h"
#include "platform/threads.h"
#include "vserver/qz/policy_enforcer.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint16_t OPT_VSSALTSTAGINGDIR = 710;
constexpr char STAGING_SUFFIX[] = "\\pelk.sys\\vss_staging";

} // namespace

void vssGetStagingDir(char *out) {
    if (!out)
        return;
    out[0] = '\0';
    char alt[QZ_PATH_LEN];
    optDisplayValue(optGetThreadOptionP(), OPT_VSSALTSTAGINGDIR, alt, sizeof alt);
    // An alternative directory too long for the path is not used: a cut
    // path would be another directory.
    if (alt[0] &&
        snprintf(out, QZ_PATH_LEN, "%s%s", alt, STAGING_SUFFIX) < static_cast<int>(QZ_PATH_LEN) &&
        psFileCreateDirMode(out, 0777) == 0)
        return;
    // Overwrites whatever a refused or failed attempt above left in out.
    snprintf(out, QZ_PATH_LEN, "%s", STAGING_SUFFIX);
}

VSQZ::VSQZ() { build(nullptr); }

// A null argument becomes an empty string, because build takes null as the request to use the
// options' directory.
VSQZ::VSQZ(const char *stagingDir) { build(stagingDir ? stagingDir : ""); }

void VSQZ::build(const char *stagingDir) {
    npDb = new (std::nothrow) qzDbNodeProxyDatabase(QZ_KEY_SIZE, QZ_RECORD_SIZE);
    fsDb = new (std::nothrow) qzDbFilespaceDatabase(QZ_KEY_SIZE, QZ_RECORD_SIZE);
    objDb = new (std::nothrow) qzDbObjectVersions();
    enforcer = nullptr;
    if (stagingDir)
        snprintf(staging, sizeof staging, "%s", stagingDir);
    else
        vssGetStagingDir(staging);
    curNode[0] = '\0';
    int rc = psMutexInit(&objMutex, nullptr, "qzDbObjectDatabaseMutex");
    mutexCreated = rc == 0 ? 1 : 0;
    if (rc != 0)
        TRACE(TR_SESSION, "VSQZ failed to create qzDbObjectDatabaseMutex mutex, rc=%d\n", rc);
    TRACE(TR_SESSION, "QZDB directory [%s]\n", staging);
    // 102 records a failed nothrow allocation, so a null database is found through its code.
    npRc = npDb ? npDb->qzDbNodeProxyDbInit(staging, 7, 1) : 102;
    fsRc = fsDb ? fsDb->qzDbFSDbInit(staging, 7, 1) : 102;
    objRc = objDb ? objDb->qzDbObjDbInit(staging, 7, 1) : 102;
    // The enforcer works on objDb and is made only once that is initialised; otherwise it stays
    // null and finalRc repeats objRc.
    if (objRc == 0) {
        enforcer = new (std::nothrow) ZolPolicyEnforcer(dataStoreVSDB, objDb);
        finalRc = enforcer ? 0 : 102;
    } else {
        finalRc = objRc;
    }
}

VSQZ::~VSQZ() {
    delete npDb;
    delete fsDb;
    delete objDb;
    delete enforcer;
    if (mutexCreated)
        psMutexDestroy(&objMutex);
}

// Returns the first failure in the order of construction. A mutex that couldn't be created is not
// among these codes; the ObjDb methods answer it with 131.
int VSQZ::getInitResult() const {
    for (int rc : {npRc, fsRc, objRc, finalRc})
        if (rc != 0)
            return rc;
    return 0;
}

int VSQZ::ObjDbLockAndOpen(const char *node) {
    // curNode must hold the name and its NUL, so 64 characters or more are refused before the
    // mutex is taken.
    if (!node || !*node || strlen(node) >= sizeof curNode) {
        TRACE(TR_SESSION, "Return from ObjDbLockAndOpendatabase for node: '%s', rc: %d\n", node ? node : "", 109);
        return 109;
    }
    if (!mutexCreated || !objDb)
        return 131;
    int rc = psMutexLock(&objMutex, 1);
    if (rc != 0)
        return rc;
    // A database already open for this node is reused as it is; only a change of node closes it.
    if (strcmp(curNode, node) != 0 && objDb->isOpenDb()) {
        TRACE(TR_SESSION, "ObjDbLockAndOpen closing database for node '%s' and reopening it for node '%s'\n",
              curNode, node);
        objDb->qzDbObjDbClose(0, 0);
        curNode[0] = '\0';
        // Another user (a dump or a space reclaim) still holds the previous
        // node's file open: it is not handed out as this node's.
        if (objDb->isOpenDb()) {
            psMutexUnlock(&objMutex);
            return 115;
        }
    }
    if (!objDb->isOpenDb()) {
        rc = objDb->qzDbObjDbOpen(node, nullptr, 1, 0, 60, 0);
        if (rc != 0) {
            TRACE(TR_SESSION, "Failed to open backup objects database for node %s, rc =%d\n", node, rc);
            psMutexUnlock(&objMutex);
            return rc;
        }
        // Set only after a successful open, so a failed one never leaves the new node's name
        // behind.
        snprintf(curNode, sizeof curNode, "%s", node);
        TRACE(TR_SESSION, "Opened successfully backup objectsdatabase for node %s\n", node);
    }
    return 0;
}

int VSQZ::ObjDbUnlock() {
    int rc = mutexCreated ? psMutexUnlock(&objMutex) : 131;
    TRACE(TR_SESSION, "Return from ObjDbUnlockrc: %d\n", rc);
    return rc;
}

// Takes the mutex itself. If nothing is open it still returns 0.
int VSQZ::ObjDbClose() {
    if (!mutexCreated || !objDb)
        return 131;
    int rc = psMutexLock(&objMutex, 1);
    if (rc == 0) {
        if (objDb->isOpenDb()) {
            objDb->qzDbObjDbClose(0, 0);
            curNode[0] = '\0';
        }
        psMutexUnlock(&objMutex);
    }
    TRACE(TR_SESSION, "Return from ObjDbCloserc: %d\n", rc);
    return rc;
}
