/*
 * Starts the snapshot set that several backup requests share and redirects their file
 * specifications to paths inside it. baHandleSnapshot() drives one request: the first caller
 * starts the set under the controller's mutex, then BaAccessSnapshot() finds the request's control
 * records and sets the volume aliases, and the post-snapshot step rewrites the audit file and runs
 * the system command. The client table carries the handle and path per file space, so
 * baMapFileToSnapshot() can redirect another request from those marks alone. Control records and
 * table marks are shared between producers and are touched under the driver's lock.
 * baSnapshotOutcome() turns a result code into going on without a snapshot or ending the request.
 */
#include "snapshot/snap_take.h"

#include "backup/backup_spec.h"
#include "backup/ba_controller.h"
#include "backup/func_spec_info.h"
#include "backup/post_process.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/corr_ctable.h"
#include "fileio/file_spec.h"
#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/automount.h"
#include "platform/processes.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "snapshot/snap_provider.h"
#include "snapshot/snap_volumes.h"
#include "taskstatus/rc_log.h"
#include "taskstatus/snap_volume_list.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The macro yields just the last component of the path, so messages carry no build directory.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The line number reaches the text for message 5250 alone; other numbers take just the reason and
// the code. When no text comes back, nothing is logged and the caller carries on.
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

// Never returns null, so the result can go straight into a message even when the request or its
// file specification is missing.
const char *fullName(backupSpec *request) {
    const char *name = request != nullptr && request->fileSpec != nullptr
                           ? fmGetFullName(request->fileSpec)
                           : nullptr;
    return name != nullptr ? name : "";
}

// Returns a zeroed block that the caller must release with VUD_FREE, or null when memory runs out.
zimSnapshotData_t *newData() {
    auto *data = static_cast<zimSnapshotData_t *>(VUD_CALLOC(1, sizeof(zimSnapshotData_t)));
    if (data != nullptr) {
        data->version = 2;
        data->innerVersion = 1;
    }
    return data;
}

} // namespace

// Takes the whole set through initialise, pre-commands, start and post-commands. The driver's lock
// is held up to the end of the start and every return before that point gives it back through
// returnUnlocked(). A second call returns 0 without doing anything, whatever the first one
// achieved, so the outcome has to be remembered by the caller, as baHandleSnapshotStart() does in
// snapState.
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
        // Code 671 is the one initialisation failure that does not end the start: it is logged
        // with 1327 and 1408 and the pre-commands follow. Any other code is logged a second time
        // under its mapped message number and returned.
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
        // A failed pre-snapshot command is only traced here, and baHandleSnapshotStart() leaves
        // 651 out of its own message as well. Nothing has been started yet, so the post-commands
        // are not run on this path.
        if (rc == 651)
            TRACE(TR_SNAPSHOT, "BaStartSnapshot(): pre snapshot command failed: %d.\n", rc);
        else
            logMessage(5250, "failed to execute pre snapshot command on one of the volume", rc,
                       __LINE__);
        VUD_FREE(data);
        return driver->returnUnlocked(rc);
    }
    rc = driver->startSnapshot(driver->snapSetHandle, data);
    // The lock is given up before the post-snapshot commands, so they run without this function
    // holding it. From here on plain returns are right; returnUnlocked() would release a lock that
    // is no longer held.
    driver->unlock();
    if (rc != 0) {
        logMessage(5250, "failed to start the snapshot", rc, __LINE__);
        // The post-snapshot commands run whatever the start did.
        data->postFlag = 1;
        // The result of the post-commands is dropped, because the caller needs the code of the
        // failed start.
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

// Lets one request start the set for all requests of the controller. The first test avoids the
// mutex when no snapshot is wanted. Under the mutex the state is tested again, so a request that
// waited there finds the set already taken or failed and does not start it twice. The request
// whose start failed gets the real code; those that come later get 650.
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
            // The result is stored before the mutex is released, so a waiting request cannot still
            // see the needed state and try the start again. The release order pairs with the
            // acquire loads made outside the mutex.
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

// Replaces the mount-point part of fsName by the snapshot's virtual volume. With base "/home" and
// virtual volume "/snap/h", "/home/ann" becomes "/snap/h/ann" and "/home" becomes "/snap/h".
// "/home2" shares the first five characters but is refused with 109, since the next character is
// neither the end nor a slash.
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
    // snprintf returns the length the full text would need, so a value of outSize or more means
    // the path was cut. A cut path could name a different directory, so the buffer is emptied and
    // the call fails.
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        out[0] = '\0';
        return 109;
    }
    return 0;
}

// Shuts down one snapshot and returns a single code out of three. A failed lookup of the callback
// code wins, then the callback code itself, then the shutdown's result: with lookup 0, callback 5
// and shutdown 0 the caller gets 5. Handle 0 stands for no snapshot and counts as success.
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

namespace {

constexpr uint32_t STATUS_KIND_MESSAGE = 11;
constexpr uint32_t STATUS_KIND_POST_COMMAND = 36;
constexpr uint32_t FS_TYPE_CODE_CLUSTER = 41;
// The terminator is included, so a path may have up to 4095 characters; baBuildSnapVMPName()
// refuses a longer one.
constexpr size_t SNAP_PATH_SIZE = 4096;

// Unlike logMessage(), this takes the name of the calling function, so that the helpers can report
// on behalf of their caller.
void internal(const char *function, const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, function, reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

// Sends one status text through the request's callback and returns the callback's code, or 140
// when there is no callback. The text is a copy that lives only until the callback returns.
int statusReport(backupPrivObject_t *priv, uint32_t kind, const char *text) {
    if (priv == nullptr || priv->callback == nullptr)
        return 140;
    txnStatusReport_t status{};
    status.statusValue = 1;
    status.statusKind = kind;
    char *copy = text != nullptr ? StrDup(text) : nullptr;
    status.statusText = copy;
    int rc = priv->callback(TXN_CB_STATUS, &status, priv->callbackData);
    if (copy != nullptr)
        VUD_FREE(copy);
    return rc;
}

// The real name of the request's file space, also while its
// fileSpec_t reads through a snapshot alias.
std::string realFs(const fileSpec_t *spec) {
    if (spec->bUseVolAlias == 1 && spec->actualVolName != nullptr)
        return spec->actualVolName;
    return orEmpty(spec->fs);
}

// The producer's own driver object takes precedence over the request's. The result may be null, so
// callers test it.
ZolPISnapshot *driverOf(backupPrivObject_t *priv) {
    ZolPISnapshot *d = tlGetSnapObjP(&priv->producer);
    return d != nullptr ? d : priv->snapshot;
}

// The client table's entry of the file space (or of key), falling back to
// the virtual file-space name.
_CorrCInfo *findEntry(backupSpec *request, const std::string &key) {
    corrCTable_t *t = request->clientTable;
    fileSpec_t *spec = request->fileSpec;
    if (t == nullptr)
        return nullptr;
    _CorrCInfo *e = t->ctFindItem(t, nullptr, key.c_str(), nullptr);
    if (e == nullptr && spec->virtualFSName != nullptr && spec->virtualFSName[0] != '\0') {
        // This fallback changes the request's file specification itself, and the virtual name
        // stays in it after the call. Callers that need the earlier name must fetch it first.
        fmSetFileSpace(spec, spec->virtualFSName);
        e = t->ctFindItem(t, nullptr, spec->fs, nullptr);
    }
    return e;
}

void reportMissing(const char *function, const std::string &fs, int line) {
    std::string reason = "Can't find '" + fs + "' in client correspondence table";
    internal(function, reason.c_str(), 115, line);
}

// The control record of the volume node: by its source name, else by its
// mount-point name.  The caller holds the driver's lock.
snapControl *findControl(ZolPISnapshot *driver, zimSnapVolumeList_t *node) {
    // Without a mount-point name in the node, the second search compares the source name with the
    // records' mount points.
    ZolPISnapshotVolNameCompare byName;
    auto *c = static_cast<snapControl *>(driver->findListItem(node->srcVolume, &byName));
    if (c != nullptr)
        return c;
    ZolPISnapshotVMPVolNameCompare byMountPoint;
    return static_cast<snapControl *>(driver->findListItem(
        node->vmpName != nullptr ? node->vmpName : node->srcVolume, &byMountPoint));
}

// Points the request's file specification and the producer's current one
// at path inside the snapshot with the handle.
int pointAt(backupPrivObject_t *priv, backupSpec *request, uint32_t handle, const char *path) {
    fileSpec_t *spec = request->fileSpec;
    // An alias in use is switched off first, so that the new one replaces it.
    int rc = fmSetSpecUseVolAlias(spec, 0);
    if (rc == 0)
        rc = fmSetSnapHandle(spec, handle);
    if (rc == 0)
        rc = fmSetVolNameAlias(spec, path);
    if (rc == 0)
        rc = fmSetSpecUseVolAlias(spec, 1);
    // The producer works on a file specification of its own, reached through funcInfo, so the same
    // four steps are repeated for it. The first failing step ends the chain and its code is
    // returned.
    if (rc == 0 && priv->producer.funcInfo != nullptr) {
        txnProducerObject_t *p = &priv->producer;
        rc = tlFuncSpecFileSpecUseVolAlias(p, 0);
        if (rc == 0)
            rc = tlSetFuncSpecFileSpecSnapHandle(p, handle);
        if (rc == 0)
            rc = tlSetFuncSpecFileSpecVolNameAlias(p, path);
        if (rc == 0)
            rc = tlFuncSpecFileSpecUseVolAlias(p, 1);
    }
    return rc;
}

// The request's file specifications read the live file system again.
void unpoint(backupPrivObject_t *priv, backupSpec *request) {
    // The alias is switched off before the handle is cleared. The return codes are ignored, as
    // this runs while a failure is already being handled.
    fmSetSpecUseVolAlias(request->fileSpec, 0);
    fmSetSnapHandle(request->fileSpec, 0);
    if (priv->producer.funcInfo != nullptr) {
        tlFuncSpecFileSpecUseVolAlias(&priv->producer, 0);
        tlSetFuncSpecFileSpecSnapHandle(&priv->producer, 0);
    }
}

// Gives the slot its own copy of value and frees the old text first, so value must not point into
// that old text. A null value just clears the slot and succeeds; false means that the copy could
// not be allocated, and the slot is then null.
bool replaceText(char *&slot, const char *value) {
    if (slot != nullptr)
        VUD_FREE(slot);
    slot = value != nullptr ? StrDup(value) : nullptr;
    return value == nullptr || slot != nullptr;
}

// Cancels the snapshots of the request's own volumes, clears their
// entries' snapshot marks and points the request at the live file system.
void cancelOwnSnapshots(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver) {
    LinkedList_t *list = request->volumeList;
    corrCTable_t *t = request->clientTable;
    // Without a driver the loop is skipped, but the request is still pointed back at the live file
    // system below.
    for (llNode_t *n = list != nullptr ? list->GetNextItem(list, nullptr) : nullptr;
         n != nullptr && driver != nullptr; n = list->GetNextItem(list, n)) {
        auto *entry = static_cast<snapVolEntry_t *>(list->GetData(list, n));
        zimSnapVolumeList_t node{};
        if (BaPrepareSnapshotVolumeInfo(&node, entry, request->snapshotKind) != 0)
            continue;
        driver->lock();
        snapControl *c = findControl(driver, &node);
        if (c != nullptr && c->snapHandle != 0) {
            // The result is only traced: the table marks are cleared even when the cancel fails,
            // so that no request is mapped to this snapshot any more.
            int rc = driver->cancelSnapshot(c->snapHandle);
            TRACE(TR_SNAPSHOT, "cancelOwnSnapshots(): cancelSnapshot(%u) returned %d.\n",
                  c->snapHandle, rc);
        }
        freeSnapList(&node, 0);
        // The key has to be chosen as in BaAccessSnapshot(), or the marks set there would not be
        // found: the real file space for NAS, the entry's volume name otherwise.
        const std::string key = request->snapshotKind == SNAP_PROVIDER_NAS
                                    ? realFs(request->fileSpec)
                                    : orEmpty(entry->volName);
        _CorrCInfo *e = t != nullptr ? t->ctFindItem(t, nullptr, key.c_str(), nullptr) : nullptr;
        if (e != nullptr) {
            t->ctSetIsSnapActive(t, e, 0);
            t->ctSetSnapHandle(t, e, 0);
            t->ctSetAltName(t, e, nullptr);
        }
        driver->unlock();
    }
    unpoint(priv, request);
}

// The audit file's lines moved to the snapshot volumes of the request.
int rewriteAuditFile(backupSpec *request) {
    LinkedList_t *volumes = new_LinkedList(nullptr, 0);
    if (volumes == nullptr)
        return 102;
    LinkedList_t *list = request->volumeList;
    std::vector<objEnumVolItem_t> items;
    for (llNode_t *n = list != nullptr ? list->GetNextItem(list, nullptr) : nullptr; n != nullptr;
         n = list->GetNextItem(list, n)) {
        auto *entry = static_cast<snapVolEntry_t *>(list->GetData(list, n));
        items.push_back(objEnumVolItem_t{entry->volName, entry->snapVolName, 0});
    }
    int rc = 0;
    // The list receives addresses of the vector's elements, so the inserts begin only after the
    // vector is complete; growing it later would move the elements. The vector also has to outlive
    // the list.
    for (objEnumVolItem_t &item : items)
        if (volumes->InsertAtBottom(volumes, &item) == nullptr) {
            rc = 102;
            break;
        }
    if (rc == 0)
        rc = objEnumAuditFileSub(request->auditFile, request->auditFileFlag, volumes);
    delete_LinkedList(volumes);
    return rc;
}

} // namespace

int baMsgStatusCallBack(backupPrivObject_t *priv, const char *text) {
    return statusReport(priv, STATUS_KIND_MESSAGE, text);
}

// For each volume entry, builds a temporary volume node, finds the table entry and the control
// record, works out the path inside the snapshot and points the request at it. The lock is held in
// two separate stretches, around the control record and around the table marks, with pointAt()
// between them. Returns 650 when a volume's snapshot was not started, which baHandleSnapshot()
// does not treat as fatal.
int BaAccessSnapshot(backupPrivObject_t *priv, backupSpec *request, int followSymbolic) {
    static const char fn[] = "BaAccessSnapshot()";
    if (priv == nullptr || priv->session == nullptr || request == nullptr ||
        request->volumeList == nullptr || request->fileSpec == nullptr) {
        internal(fn, "NULL/invalid parameter passed", 109, __LINE__);
        return 109;
    }
    ZolPISnapshot *driver = driverOf(priv);
    if (driver == nullptr) {
        internal(fn, "NULL/invalid parameter passed", 109, __LINE__);
        return 109;
    }
    if (driver->snapSetState < SNAP_STATE_PRE_DONE) {
        internal(fn, "Snapshot have not started yet.", 115, __LINE__);
        return 115;
    }
    fileSpec_t *spec = request->fileSpec;
    corrCTable_t *t = request->clientTable;
    // Fetched once before the loop, because findEntry() may put the virtual name into the
    // specification.
    const std::string fs = realFs(spec);
    LinkedList_t *list = request->volumeList;
    for (llNode_t *n = list->GetNextItem(list, nullptr); n != nullptr;
         n = list->GetNextItem(list, n)) {
        auto *entry = static_cast<snapVolEntry_t *>(list->GetData(list, n));
        zimSnapVolumeList_t node{};
        int rc = BaPrepareSnapshotVolumeInfo(&node, entry, request->snapshotKind);
        if (rc != 0)
            return rc;
        // Frees what the node holds and passes the code through. Once the node has been filled,
        // every way out of this pass has to go through it, the successful one included.
        auto done = [&node](int code) {
            freeSnapList(&node, 0);
            return code;
        };
        const bool nas = request->snapshotKind == SNAP_PROVIDER_NAS;
        _CorrCInfo *e = findEntry(request, nas ? fs : orEmpty(entry->volName));
        if (e == nullptr) {
            reportMissing(fn, realFs(spec), __LINE__);
            return done(115);
        }
        std::string path, virtualVolume;
        uint32_t handle = 0;
        bool memoryOut = false;
        driver->lock();
        snapControl *c = findControl(driver, &node);
        if (c == nullptr) {
            driver->unlock();
            internal(fn, "Cannot find the snapshot in the list.", 115, __LINE__);
            return done(115);
        }
        if (__atomic_load_n(&c->snapState, __ATOMIC_ACQUIRE) <= SNAP_STATE_PRE_DONE ||
            c->virtualVolume == nullptr || c->virtualVolume[0] == '\0') {
            driver->unlock();
            TRACE(TR_SNAPSHOT, "%s: the snapshot of '%s' was not started.\n", fn,
                  orEmpty(node.srcVolume));
            return done(650);
        }
        // The handle and name are copied while the lock is held, because the control record is
        // shared and must not be read after the unlock.
        handle = c->snapHandle;
        virtualVolume = c->virtualVolume;
        // The path takes one of three forms. With a mount point, source "/fs1/dir" on "/fs1" and
        // virtual volume "/snap/a" give "/snap/a/dir". For NAS, file space "/nas/v" and snapshot
        // "s1" give "/nas/v/.snapshot/s1". Otherwise the virtual volume is the path itself.
        if (node.vmpName != nullptr) {
            char target[1025] = {};
            const char *base = node.srcVolume;
            // A source that is a symbolic link may lie outside the mount point, and
            // baBuildSnapVMPName() would refuse it. If "/link" leads to "/fs1/dir", the target is
            // used, which does lie below "/fs1".
            if (followSymbolic == 1 && strstr(node.vmpName, node.srcVolume) == nullptr &&
                psIsFSSymLink(node.srcVolume, target) == 1)
                base = target;
            char out[SNAP_PATH_SIZE];
            if (baBuildSnapVMPName(c, base, out, sizeof out) != 0) {
                driver->unlock();
                internal(fn, "Cannot build the snapshot path.", 115, __LINE__);
                return done(115);
            }
            path = out;
        } else if (nas) {
            path = fs + "/.snapshot/" + virtualVolume;
        } else {
            path = virtualVolume;
        }
        // NAS entries get new names on each call, while other entries keep the names from their
        // first successful pass.
        if (nas) {
            entry->volKind = 11;
            memoryOut = !replaceText(entry->snapVolName, path.c_str()) ||
                        !replaceText(entry->snapName, virtualVolume.c_str());
        } else if (entry->snapVolName == nullptr) {
            memoryOut = !replaceText(entry->snapVolName, path.c_str()) ||
                        !replaceText(entry->snapName, c->startName1) ||
                        !replaceText(entry->startName2, c->startName2) ||
                        !replaceText(entry->startName3, c->startName3);
            if (c->snapProviderId == 0)
                c->snapProviderId = entry->volKind;
        }
        driver->unlock();
        if (memoryOut)
            return done(102);
        rc = pointAt(priv, request, handle, path.c_str());
        if (rc != 0)
            return done(rc);
        // The producers of one controller share the table's entries: the
        // driver's lock makes the check and the marks one step.
        driver->lock();
        if (t->ctGetIsSnapActive(t, e) == 0) {
            t->ctSetIsSnapActive(t, e, 1);
            t->ctSetSnapHandle(t, e, handle);
            t->ctSetAltName(t, e, path.c_str());
        }
        driver->unlock();
        TRACE(TR_SNAPSHOT, "%s: '%s' reads through '%s' (handle %u).\n", fn, fs.c_str(),
              path.c_str(), handle);
        done(0);
    }
    return 0;
}

// Redirects a request using the marks that BaAccessSnapshot() left in the client table, without
// looking at control records. A file space with no active snapshot is a success that changes
// nothing, so the request goes on reading live data. Every failure is reported as 115, whatever
// code pointAt() gave.
int baMapFileToSnapshot(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver) {
    static const char fn[] = "baMapFileToSnapshot()";
    if (priv == nullptr || request == nullptr || request->fileSpec == nullptr)
        return 115;
    corrCTable_t *t = request->clientTable;
    const std::string fs = realFs(request->fileSpec);
    _CorrCInfo *e = findEntry(request, fs);
    if (e == nullptr) {
        reportMissing(fn, fs, __LINE__);
        return 115;
    }
    if (driver == nullptr)
        driver = driverOf(priv);
    if (driver != nullptr)
        driver->lock();
    const char *alt = t->ctGetAltName(t, e);
    const bool active = t->ctGetIsSnapActive(t, e) != 0 && alt != nullptr && alt[0] != '\0';
    // The name is copied before the unlock, since another producer may clear the entry's alternate
    // name in cancelOwnSnapshots().
    std::string path = active ? alt : "";
    uint32_t handle = t->ctGetSnapHandle(t, e);
    if (driver != nullptr)
        driver->unlock();
    if (!active)
        return 0;
    return pointAt(priv, request, handle, path.c_str()) != 0 ? 115 : 0;
}

// Runs the steps that need the snapshot in place: the audit file is rewritten first, then the
// command runs, then the session is checked. A failed step skips those after it, and any failure
// cancels the request's snapshots and points it back at the live file system.
int BaHandleSystemPostSnapshotCmd(backupPrivObject_t *priv, backupSpec *request,
                                  ZolPISnapshot *driver, Sess_o *session) {
    static const char fn[] = "BaHandleSystemPostSnapshotCmd()";
    if (priv == nullptr || request == nullptr)
        return 109;
    int rc = 0;
    if (request->auditFile != nullptr && request->auditFile[0] != '\0') {
        int arc = rewriteAuditFile(request);
        if (arc != 0) {
            internal(fn, "objEnumAuditFileSub() failed", arc, __LINE__);
            rc = SNAP_RC_SYS_POST_CMD_FAILED;
        }
    }
    const char *command = request->sysPostSnapCmd;
    const bool haveCommand = command != nullptr && command[0] != '\0';
    if (rc == 0 && haveCommand) {
        if (request->sysPostSnapCmdText != nullptr)
            statusReport(priv, STATUS_KIND_POST_COMMAND, request->sysPostSnapCmdText);
        char *errorText = nullptr;
        int exitCode = psCmdExecute(command, 1, &errorText, 0);
        if (errorText != nullptr)
            VUD_FREE(errorText);
        if (exitCode != 0) {
            char *text = nullptr;
            nlMessage(&text, 5252, command, exitCode);
            if (text != nullptr) {
                baMsgStatusCallBack(priv, text);
                LogMsg(text);
                VUD_FREE(text);
            }
            // The command's own exit code survives only in message 5252; callers see this one
            // fixed code for a failed rewrite or command.
            rc = SNAP_RC_SYS_POST_CMD_FAILED;
        }
    }
    // The session is checked only when a command has run. A failure here returns the session's own
    // code, so baSnapshotOutcome() does not take it for a failed command.
    if (rc == 0 && haveCommand && session != nullptr) {
        session->sessLock(GETLOCK);
        rc = CheckSession(session, SESS_NO_POLICY);
        session->sessLock(FREELOCK);
        if (rc != 0) {
            internal(fn, "CheckSession() failed.", rc, __LINE__);
            cancelOwnSnapshots(priv, request, driver);
            return rc;
        }
    }
    if (rc != 0) {
        internal(fn, "BaHandleSystemPostSnapshotCmd() failed.", rc, __LINE__);
        cancelOwnSnapshots(priv, request, driver);
    }
    return rc;
}

int baHandleSnapshot(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver,
                     Sess_o *session) {
    static const char fn[] = "baHandleSnapshot()";
    if (priv == nullptr || request == nullptr || request->controller == nullptr) {
        internal(fn, "NULL/invalid parameter passed", 109, __LINE__);
        return 109;
    }
    ZolBackupController *controller = request->controller;
    if (__atomic_load_n(&controller->snapState, __ATOMIC_ACQUIRE) == BAC_SNAP_NONE)
        return 0;
    // Tested before the start, so a request of this file-system type never triggers the snapshot
    // set.
    if (request->fileSpec != nullptr && request->fileSpec->fsBasicType == FS_TYPE_CODE_CLUSTER)
        return 668;
    int rc = baHandleSnapshotStart(controller, driver, request);
    if (rc != 0 && rc != 650)
        return rc;
    // This test sits between the two checks of rc on purpose of order: a request that uses no
    // provider may still start the set for the others, but a 650 left by someone else's failed
    // start does not stop it.
    if (request->snapshotKind == SNAP_PROVIDER_NONE)
        return 0;
    if (rc == 650)
        return 650;
    clientOptions *o = session != nullptr ? session->options : nullptr;
    rc = BaAccessSnapshot(priv, request, o != nullptr && o->followsymbolic == 1 ? 1 : 0);
    // A snapshot that was not started is logged and the flow continues to the post-snapshot step;
    // other codes end the request here.
    if (rc == 650) {
        char *text = nullptr;
        nlMessage(&text, 1377, orEmpty(request->fileSpec->fs));
        if (text != nullptr) {
            LogMsg(text);
            VUD_FREE(text);
        }
    } else if (rc != 0) {
        internal(fn, "BaAccessSnapshot() failed.", rc, __LINE__);
        return rc;
    }
    return BaHandleSystemPostSnapshotCmd(priv, request, driver, session);
}

// Decides whether the request goes on. It returns 0 to continue, 140 after the failure was handed
// to the callback, and -1 when it was not. Codes 0 and 652 pass at once, so a failed post-snapshot
// command of the driver does not harm the request. Other failures are fatal only when
// snapFailFatal is set.
int baSnapshotOutcome(backupPrivObject_t *priv, backupSpec *request, int rc) {
    if (rc == 0 || rc == 652 || priv == nullptr || request == nullptr)
        return 0;
    fileSpec_t *spec = request->fileSpec;
    if (rc == SNAP_RC_SYS_POST_CMD_FAILED && request->controller != nullptr) {
        // The operation's result: the request goes on without its snapshot.
        fileSpec_t *copy = spec != nullptr ? fmFileSpecDup(spec) : nullptr;
        // A return of 0 leaves the copy with this function, which then frees it; otherwise it must
        // not be touched again here.
        if (request->controller->bacSetRc(rc, copy) == 0 && copy != nullptr)
            fmDeleteFileSpec(copy);
    }
    const char *fs = spec != nullptr ? orEmpty(spec->fs) : "";
    char *text = nullptr;
    if (request->snapFailFatal) {
        nlMessage(&text, 1327, spec != nullptr ? orEmpty(fmGetFullName(spec)) : "",
                  rc == 650 ? -1 : rc);
    } else {
        nlMessage(&text, 1377, fs);
    }
    if (text != nullptr) {
        baMsgStatusCallBack(priv, text);
        LogMsg(text);
        TRACE(TR_SNAPSHOT, "%s", text);
        VUD_FREE(text);
    }
    if (!request->snapFailFatal)
        return 0;
    if (request->txnSetting2 == 0 && priv->callback != nullptr) {
        // The block lives on the stack and borrows the request's file specification, so both are
        // lent to the callback for the length of the call.
        TxnBlock block{};
        block.txnType = 1;
        block.fileSpec = spec;
        block.txnRc = rc;
        priv->callback(TXN_CB_FAILED, &block, priv->callbackData);
        return 140;
    }
    return -1;
}

// Creates the local backup for backup type 0 only; other types, and remote requests in local mode
// 2, return 0 with nothing done. A null priv is accepted and passes a null session on.
int baCreateLocalBackup(backupPrivObject_t *priv, backupSpec *request) {
    static const char fn[] = "baCreateLocalBackup()";
    if (request == nullptr) {
        internal(fn, "Invalid parameter passed to function.", 109, __LINE__);
        return 109;
    }
    if (request->remoteRequest && request->localBackupMode == 2)
        return 0;
    if (request->backType == 0) {
        int rc = fsCreateSnapshotBackup(priv != nullptr ? priv->session : nullptr, request);
        if (rc != 0) {
            internal(fn, "fsCreateSnapshotBackup() Failed", rc, __LINE__);
            return rc;
        }
    }
    return 0;
}
