#include "snapshot/snap_take.h"

#include "backup/backup_spec.h"
#include "backup/ba_controller.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "taskstatus/rc_log.h"
#include "taskstatus/snap_volume_list.h"

#include <cstdio>
#include <cstring>

static const char trSrcFile[] = __FILE_NAME__;

namespace {

void logMessage(unsigned number, const char *reason, int code, int line) {
    char *text = nullptr;
    if (number == 5250)
        nlMessage(&text, 5250, "BaStartSnapshot()", reason, code, trSrcFile, line);
    else
        nlMessage(&text, number, reason, code);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

const char *fullName(backupSpec *request) {
    const char *name = request != nullptr && request->fileSpec != nullptr
                           ? fmGetFullName(request->fileSpec)
                           : nullptr;
    return name != nullptr ? name : "";
}

zimSnapshotData_t *newData() {
    auto *data = static_cast<zimSnapshotData_t *>(VUD_CALLOC(1, sizeof(zimSnapshotData_t)));
    if (data != nullptr) {
        data->version = 2;
        data->innerVersion = 1;
    }
    return data;
}

} // namespace

int BaStartSnapshot(ZolPISnapshot *driver, backupSpec *request) {
    if (driver == nullptr || request == nullptr) {
        logMessage(5250, "NULL/invalid parameter passed", 109, __LINE__);
        return 109;
    }
    driver->lock();
    if (driver->snapSetState != SNAP_STATE_NONE) {
        TRACE(TR_SNAPSHOT, "BaStartSnapshot(): a start was attempted already.\n");
        return driver->returnUnlocked(0);
    }
    // This platform has no backup requestor and no application writers.
    int rc = driver->initializeSnapshotSet(nullptr, &driver->snapSetHandle);
    if (rc != 0) {
        zimSnapshotErrorInfo_t info{};
        driver->getSnapshotErrorInfo(0, &info);
        logMessage(1327, fullName(request), rc, __LINE__);
        if (rc != 671) {
            logMessage(ZolRCMap::ccMap(rc), fullName(request), rc, __LINE__);
            return driver->returnUnlocked(rc);
        }
        logMessage(1408, fullName(request), rc, __LINE__);
    }
    zimSnapshotData_t *data = newData();
    if (data == nullptr)
        return driver->returnUnlocked(102);
    rc = driver->preStartSnapshot(0, data);
    if (rc != 0) {
        if (rc == 651)
            TRACE(TR_SNAPSHOT, "BaStartSnapshot(): pre snapshot command failed: %d.\n", rc);
        else
            logMessage(5250, "failed to execute pre snapshot command on one of the volume", rc,
                       __LINE__);
        VUD_FREE(data);
        return driver->returnUnlocked(rc);
    }
    rc = driver->startSnapshot(driver->snapSetHandle, data);
    driver->unlock();
    if (rc != 0) {
        logMessage(5250, "failed to start the snapshot", rc, __LINE__);
        // The post-snapshot commands run whatever the start did.
        data->postFlag = 1;
        driver->postStartSnapshot(0, data);
        VUD_FREE(data);
        return rc;
    }
    data->postFlag = 1;
    rc = driver->postStartSnapshot(0, data);
    VUD_FREE(data);
    if (rc != 0) {
        if (rc == 652)
            TRACE(TR_SNAPSHOT, "BaStartSnapshot(): post snapshot command failed: %d.\n", rc);
        else
            logMessage(5250, "failed to complete postsnapshot commands", rc, __LINE__);
        return rc;
    }
    return 0;
}

int baHandleSnapshotStart(ZolBackupController *controller, ZolPISnapshot *driver,
                          backupSpec *request) {
    if (controller == nullptr || request == nullptr) {
        logMessage(5250, "NULL/invalid parameter passed", 109, __LINE__);
        return 109;
    }
    if (__atomic_load_n(&controller->snapState, __ATOMIC_ACQUIRE) == BAC_SNAP_NONE)
        return 0;
    bool held = controller->lockSnapMutex() == 0;
    if (held && controller->snapState == BAC_SNAP_NEEDED) {
        int rc = BaStartSnapshot(driver, request);
        if (rc != 0) {
            __atomic_store_n(&controller->snapState, BAC_SNAP_FAILED, __ATOMIC_RELEASE);
            controller->unlockSnapMutex();
            if (rc != 651 && rc != 652)
                logMessage(ZolRCMap::ccMap(rc), fullName(request), rc, __LINE__);
            return rc;
        }
        __atomic_store_n(&controller->snapState, BAC_SNAP_TAKEN, __ATOMIC_RELEASE);
    }
    if (held)
        controller->unlockSnapMutex();
    if (__atomic_load_n(&controller->snapState, __ATOMIC_ACQUIRE) == BAC_SNAP_FAILED)
        return 650;
    return 0;
}

int baBuildSnapVMPName(const snapControl *control, const char *fsName, char *out, size_t outSize) {
    if (control == nullptr || control->volNode == nullptr || control->virtualVolume == nullptr ||
        fsName == nullptr || out == nullptr || outSize == 0)
        return 109;
    const char *base = control->volNode->vmpName != nullptr ? control->volNode->vmpName
                                                            : control->volNode->srcVolume;
    size_t baseLength = base != nullptr ? strlen(base) : 0;
    // The file space must be the base itself or lie below it.
    if (base == nullptr || strncmp(fsName, base, baseLength) != 0 ||
        (fsName[baseLength] != '\0' && fsName[baseLength] != '/' &&
         (baseLength == 0 || base[baseLength - 1] != '/')))
        return 109;
    int n = snprintf(out, outSize, "%s%s", control->virtualVolume, fsName + baseLength);
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        out[0] = '\0';
        return 109;
    }
    return 0;
}

int baCleanUpSnapshot(ZolPISnapshot *driver, unsigned snapHandle, int failed) {
    if (snapHandle == 0 || driver == nullptr)
        return 0;
    driver->lock();
    int stopRc = driver->shutdownSnapshot(snapHandle, 0, failed);
    int cbRc = 0;
    int lookupRc = driver->getSnapshotCBRc(snapHandle, &cbRc);
    int rc = lookupRc != 0 ? lookupRc : cbRc != 0 ? cbRc : stopRc;
    return driver->returnUnlocked(rc);
}
