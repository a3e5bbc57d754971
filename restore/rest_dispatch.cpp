// Restore requests: queued by kind in the restore object's request lists,
// run list by list through the driver of their kind.
#include "restore/rest_dispatch.h"

#include <cstring>

#include "fileio/file_spec.h"
#include "fileio/fs_register.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "restore/nqr_restore.h"
#include "restore/request_list.h"
#include "restore/rest_build.h"
#include "restore/rest_driver.h"
#include "restore/rest_filecopy.h"
#include "restore/rest_image.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_ops.h"
#include "restore/rest_setup.h"
#include "restore/restore_callback.h"
#include "session/session_check.h"
#include "restore/sys_object_lists.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The callback code of a status message (the text in messageText).
constexpr int RCB_STATUS_MESSAGE = 88;
// Object types of the volume-shadow lists.
constexpr uint32_t OBJ_VSS_XML = 0x8000000;
constexpr uint32_t OBJ_VSS_COMPONENT = 0x400000;
// A system object whose restore needs a reboot notice.
constexpr uint32_t OBJ_REBOOT_KIND = 0x20;
// The list a mail-server database request is filed in; the request list
// object has none of that type.
constexpr int REQ_LIST_MAILDB = 6;

// The kinds the list building and the drivers of this file run.
bool runnableKind(func_t func) {
    switch (func) {
    case 0: case 1: case 2: case 5: case 7: case 8: case 11: case 12: case 13: case 17:
        return true;
    default:
        return false;
    }
}

// The kinds whose file space is prepared before the request is queued.
bool preparesFileSpace(func_t func) {
    switch (func) {
    case 0: case 1: case 2: case 5: case 8: case 11: case 12: case 13: case 17:
        return true;
    default:
        return false;
    }
}

// Shows a text through the callback as a status message and frees it.
void showText(RestorePrivObject_t *restObj, char *text) {
    if (text == nullptr)
        return;
    rCallBackData *data = restObj->cbData;
    if (data != nullptr) {
        char *saved = data->messageText;
        data->messageText = text;
        rcbCall(restObj->callback, RCB_STATUS_MESSAGE, data, restObj->userData);
        data->messageText = saved;
    }
    VUD_FREE(text);
}

void showMessage(RestorePrivObject_t *restObj, unsigned number) {
    char *text = nullptr;
    nlsprintf(&text, number);
    showText(restObj, text);
}

// A catalogue label followed by a count ("%s \t\t%5d\n").
void showCount(RestorePrivObject_t *restObj, unsigned number, int count) {
    char *label = nullptr;
    nlsprintf(&label, number);
    if (label == nullptr)
        return;
    // The label's own line end goes: the count follows on its line.
    size_t n = strlen(label);
    while (n > 0 && (label[n - 1] == '\n' || label[n - 1] == ' '))
        label[--n] = '\0';
    size_t size = n + 32;
    auto *text = static_cast<char *>(VUD_MALLOC(size));
    if (text != nullptr)
        snprintf(text, size, "%s \t\t%5d\n", label, count);
    VUD_FREE(label);
    showText(restObj, text);
}

// Upper-cases the source names of a file space that ignores case.
int upperCaseNames(fileSpec_t *src) {
    if (src == nullptr || fmIsCaseSensitive(src))
        return 0;
    for (int part = 0; part < 2; part++) {
        const char *name = part == 0 ? src->hl : src->ll;
        if (name == nullptr)
            continue;
        char *copy = StrDup(name);
        if (copy == nullptr)
            return RP_RC_NO_MEMORY;
        StrUpper(copy);
        int rc = part == 0 ? fmSetPathName(src, copy) : fmSetFileName(src, copy);
        VUD_FREE(copy);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Builds the list of one request of the group kind: the volume-shadow
// metadata files, or the members of a backup group.
int buildGroupList(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (spec->objType == OBJ_VSS_XML) {
        VssRequestState state{};
        state.groupList = spec->vssComponentList;
        return rpBuildVssXmlFileList(restObj, spec, &state);
    }
    return rpBuildGroupList(restObj, spec);
}

// Kind 1, 2 and 12 work on archive copies; a system-object request is
// restored as a plain one.
void adjustForKind(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (spec->func == 1 || spec->func == 2 || spec->func == 12)
        rmSetrpType(restObj, RP_TYPE_ARCHIVE);
    else if (spec->func == 5)
        spec->func = 0;
}

// The file copy of every request of the list marked for it; the result
// is that of the last copy.
int copyFromSnapshots(RestorePrivObject_t *restObj, LinkedList_t *list) {
    ZolRestoreController *controller = restObj->controller;
    const int report = controller != nullptr ? controller->fileCopyReport : 0;
    if (report == 2) {
        // The volume count is the controller's list of snapshot volumes.
        int volumes = controller->volumeList != nullptr
                          ? int(llGetNumItems(controller->volumeList))
                          : 0;
        showMessage(restObj, 13058);
        showMessage(restObj, 13060);
        showCount(restObj, 13062, volumes);
        showCount(restObj, 13063, 0);
    }
    int rc = 0;
    bool first = true;
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr; n = llGetNextItem(list, n)) {
        auto *spec = static_cast<RestoreSpec_t *>(llGetData(list, n));
        if (!spec->copyFromSnapshot)
            continue;
        if (first && report != 0)
            showMessage(restObj, 13061);
        first = false;
        rc = rpDoFileCopy(restObj, spec);
        if (rc != 0) {
            TRACE(TR_RESTORE, "copyFromSnapshots: copy of '%s' failed, rc %d\n",
                  spec->msgInsert != nullptr ? spec->msgInsert : "", rc);
            char *text = nullptr;
            nlsprintf(&text, 5266, spec->msgInsert != nullptr ? spec->msgInsert : "");
            if (text != nullptr) {
                LogMsg(text);
                showText(restObj, text);
            }
        }
    }
    return rc;
}

// The reboot and restart notices of the system objects a successful
// restore brought back.
void setNotices(RestorePrivObject_t *restObj, LinkedList_t *list) {
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr; n = llGetNextItem(list, n)) {
        auto *spec = static_cast<RestoreSpec_t *>(llGetData(list, n));
        if ((spec->noticeFlags & 0x70) != 0)
            continue;
        const bool sysObject = spec->srcSpec != nullptr && spec->srcSpec->bIsSystemObject != 0;
        if (!sysObject && spec->objType != OBJ_REBOOT_KIND)
            continue;
        if (spec->objType == OBJ_REBOOT_KIND && spec->srcSpec != nullptr)
            fmSetSystemObjectType(spec->srcSpec, OBJ_REBOOT_KIND);
        SetRebootMsg(restObj, spec, 956);
        SetRestartMsg(restObj, spec);
    }
}

// Reports a request named in a file list that matched nothing.
void reportNotFound(RestorePrivObject_t *restObj, const fileSpec_t *given) {
    rCallBackData *data = restObj->cbData;
    if (data == nullptr || given == nullptr)
        return;
    rCallBackData saved = *data;
    data->destFs = given->fs;
    data->destHl = given->hl;
    data->destLl = given->ll;
    data->messageText = given->fs;
    data->srcFsName = given->fs;
    rcbCall(restObj->callback, RCB_FAILED, data, restObj->userData, RB_RC_NOTHING);
    // The names belong to the caller's copy: none stays in the record.
    data->destFs = saved.destFs;
    data->destHl = saved.destHl;
    data->destLl = saved.destLl;
    data->messageText = saved.messageText;
    data->srcFsName = saved.srcFsName;
}

int pickAndCheck(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    ZolRestoreController *controller = restObj->controller;
    int quiet = 0;
    if (controller != nullptr) {
        quiet = controller->getQuietMode();
        controller->setQuietMode(1);
    }
    int rc = 0;
    bool pick = !spec->groupRequest || spec->groupPick;
    if (pick)
        rc = pkPickHandler(restObj, spec->srcSpec != nullptr ? spec->srcSpec->fs : nullptr,
                           rdPickMode(spec->func, spec->retentionEventType));
    if (controller != nullptr)
        controller->setQuietMode(quiet);
    if (rc == 0)
        rc = CheckSession(restObj->session, SESS_NO_POLICY);
    TRACE(TR_RESTORE, "rpPreRestoreProcessing: pick %d, rc %d\n", pick ? 1 : 0, rc);
    return rc;
}

// The list of one request of a restore consumer, built from the names as
// given or upper-cased.
int buildForConsumer(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (spec->singleObject)
        return rpBuildOneFile(restObj, spec, spec->singleAttrib,
                              static_cast<Attrib *>(spec->singleAux), spec->singleServerAttrib,
                              spec->func);
    int rc = upperCaseNames(spec->srcSpec);
    if (rc != 0)
        return rc;
    if (!spec->groupRequest)
        return rpBuildRestList(restObj, spec);
    if (spec->func != 17)
        return rpBuildGroupList(restObj, spec);
    VssRequestState state{};
    state.groupList = spec->vssComponentList;
    if (spec->objType == OBJ_VSS_XML)
        return rpBuildVssXmlFileList(restObj, spec, &state);
    if (spec->objType == OBJ_VSS_COMPONENT)
        return rpBuildVssComponentFileList(restObj, spec, &state, spec->vssComponentList);
    if (spec->fileCopyMode == 2) {
        char *text = nullptr;
        nlsprintf(&text, 13057, spec->msgInsert != nullptr ? spec->msgInsert : "", "ZIM");
        showText(restObj, text);
    }
    return rpBuildVssFileList(restObj, spec, &state, spec->vssComponentList);
}

// The image list: every image restore, then the end of the image restores;
// a result that is not positive counts as 0.
int runImageList(RestorePrivObject_t *restObj, RequestListObj_t *lists) {
    uint32_t n = getNumRequestItems(lists, REQ_LIST_IMAGE);
    int rc = 0;
    for (uint32_t i = 0; i < n; i++)
        rc = DoImageRestore(restObj, getRequestItem(lists, i, REQ_LIST_IMAGE));
    FinishImageRestore(restObj);
    return rc > 0 ? rc : 0;
}

// The backup-set list: one object request per restore specification, the
// last one marked, then one receive for all of them.  A request that cannot
// be sent ends the list with its code: the receive would miss its objects.
int runBackupSetList(RestorePrivObject_t *restObj, RequestListObj_t *lists) {
    uint32_t n = getNumRequestItems(lists, REQ_LIST_BACKUPSET);
    int rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; i++) {
        RestoreSpec_t *spec = getRequestItem(lists, i, REQ_LIST_BACKUPSET);
        const bool last = i + 1 == n;
        rc = nqrSendObjectNQRRequest(restObj, spec, last ? 1 : 0, 0);
        if (rc != 0)
            TRACE(TR_RESTORE, "runBackupSetList: request %u of %u not sent, rc %d\n", i + 1, n,
                  rc);
        else if (last)
            rc = nqrPerformObjectNQR(restObj, spec);
    }
    return rc;
}

} // namespace

int rdPickMode(func_t func, uint32_t eventKind) {
    switch (func) {
    case 1: return 1;
    case 2: return 2;
    case 8: return 4;
    case 11: return 6;
    case 12: return eventKind >= 1 && eventKind <= 3 ? int(8 + eventKind) : 0;
    case 13: return 12;
    default: return 0;
    }
}

int rpRequestHandler(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int mode) {
    if (restObj == nullptr)
        return RP_RC_BAD_ARG;
    if (mode != 0) {
        RequestListObj_t *lists = restObj->requestList;
        if (lists == nullptr)
            return RP_RC_INTERNAL;
        int results[5];
        results[0] = runImageList(restObj, lists);
        results[1] = runBackupSetList(restObj, lists);
        results[2] = DefaultRequestHandler(restObj, REQ_LIST_SYSOBJ);
        results[3] = DefaultRequestHandler(restObj, REQ_LIST_FILES);
        results[4] = DefaultRequestHandler(restObj, REQ_LIST_FUNC7);
        int rc = results[0];
        for (int r : results)
            rc = r > rc ? r : rc;
        TRACE(TR_RESTORE,
              "rpRequestHandler: image %d, backup set %d, system objects %d, default %d, "
              "list 4 %d: rc %d\n",
              results[0], results[1], results[2], results[3], results[4], rc);
        return rc;
    }

    if (spec == nullptr)
        return RP_RC_BAD_ARG;
    spec->singleObject = 0;
    int rc = 0;
    int listType = 0;
    switch (spec->func) {
    case 0: case 1: case 2: case 7: case 8: case 11: case 12: case 13: case 17:
        rc = rmSetSpecByObjType(spec, spec->objType);
        if (rc == 0)
            rc = DefaultSetupRestSpec(restObj, spec);
        listType = spec->func == 7 ? REQ_LIST_FUNC7 : REQ_LIST_FILES;
        break;
    case 3: case 6: case 15:
        rc = ImageSetupRestSpec(restObj, spec);
        listType = REQ_LIST_IMAGE;
        break;
    case 4:
        rc = BackupSetSetupRestSpec(spec);
        listType = REQ_LIST_BACKUPSET;
        break;
    case 5:
        rc = SystemObjectsSetupRestSpec(spec);
        listType = REQ_LIST_SYSOBJ;
        break;
    case 14:
        listType = REQ_LIST_MAILDB;
        break;
    case 19: case 20:
        listType = REQ_LIST_FUNC19;
        break;
    default:
        TRACE(TR_RESTORE, "rpRequestHandler: request kind %d is not accepted here\n",
              (int)spec->func);
        return RP_RC_INTERNAL;
    }
    if (rc != 0)
        return rc;

    if (preparesFileSpace(spec->func)) {
        rc = rpPrepareRestoreFileSpace(restObj, spec);
        if (rc != 0) {
            TRACE(TR_RESTORE, "rpRequestHandler: file space not prepared, rc %d\n", rc);
            return rc;
        }
    }
    rc = rmInitFinalSpec(restObj, spec);
    if (rc != 0)
        return rc;
    RequestListObj_t *lists = restObj->requestList;
    if (lists == nullptr)
        return RP_RC_INTERNAL;
    return lists->addRequestItem(lists, spec, static_cast<REQUEST_LIST_TYPE>(listType));
}

int DefaultRequestHandler(RestorePrivObject_t *restObj, int listType) {
    if (restObj == nullptr || restObj->requestList == nullptr)
        return RP_RC_INTERNAL;
    LinkedList_t *list = nullptr;
    if (getRequestList(restObj->requestList, static_cast<REQUEST_LIST_TYPE>(listType), &list) != 0)
        return RP_RC_INTERNAL;
    if (llGetNumItems(list) == 0)
        return 0;

    int rc = 0;
    RestoreSpec_t *last = nullptr;
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr; n = llGetNextItem(list, n)) {
        RestoreSpec_t *spec = static_cast<RestoreSpec_t *>(llGetData(list, n));
        last = spec;
        if (!runnableKind(spec->func)) {
            TRACE(TR_RESTORE, "DefaultRequestHandler: request kind %d passed over\n",
                  (int)spec->func);
            rc = RP_RC_INTERNAL;
            continue;
        }
        adjustForKind(restObj, spec);
        if (spec->srcSpec != nullptr && spec->srcSpec->tsaType == FS_TSA_NDS) {
            spec->noQryRestore = 0;
        } else if (spec->noQryRestore) {
            rc = 0;
            continue;
        }
        if (spec->singleObject) {
            rc = rpBuildOneFile(restObj, spec, spec->singleAttrib,
                                static_cast<Attrib *>(spec->singleAux), spec->singleServerAttrib,
                                spec->func);
        } else {
            rc = upperCaseNames(spec->srcSpec);
            if (rc == 0)
                rc = spec->groupRequest ? buildGroupList(restObj, spec)
                                        : rpBuildRestList(restObj, spec);
        }
        if (rc != 0 && rc != RB_RC_NOTHING) {
            TRACE(TR_RESTORE, "DefaultRequestHandler: list building failed, rc %d\n", rc);
            return rc;
        }
        rc = 0;
    }
    if (rc != 0)
        return rc;

    switch (last->func) {
    case 0: case 1: case 5: case 7: case 17:
        if (last->fileCopyMode == 1)
            rc = copyFromSnapshots(restObj, list);
        else if (last->noQryRestore)
            rc = nqrNoQryRestore(restObj, last);
        else
            rc = rpDoIt(restObj, last);
        if (rc != 0)
            return rc;
        setNotices(restObj, list);
        return 0;
    case 2:
        return rpDoArDel(restObj, last);
    case 8:
        return rpDoBackExpire(restObj, last);
    case 11:
        return rpDoDeleteGroup(restObj, last);
    case 12:
        return rpDoRetentionEvent(restObj, last);
    case 13:
        return rpDoBackDel(restObj, last);
    default:
        return RP_RC_INTERNAL;
    }
}

int rpPreRestoreProcessing(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    if (!runnableKind(spec->func)) {
        TRACE(TR_RESTORE, "rpPreRestoreProcessing: request kind %d is not accepted\n",
              (int)spec->func);
        return RP_RC_INTERNAL;
    }
    adjustForKind(restObj, spec);
    if (spec->specialType)
        rmSetObjectType(restObj, 12);
    if (spec->srcSpec != nullptr && spec->srcSpec->tsaType == FS_TSA_NDS) {
        spec->noQryRestore = 0;
        spec->singleObject = 0;
    }
    if (spec->noQryRestore)
        return 0;

    // The names as given, for the report of a listed object not found.
    fileSpec_t *given = nullptr;
    if (!spec->singleObject && spec->srcSpec != nullptr) {
        given = fmFileSpecDup(spec->srcSpec);
        if (given == nullptr)
            return RP_RC_NO_MEMORY;
    }
    int rc = buildForConsumer(restObj, spec);
    const bool nothing = rc == RB_RC_NOTHING || (rc == 0 && !spec->listBuilt);
    if (nothing) {
        const fileSpec_t *names = given != nullptr ? given : spec->srcSpec;
        if (names != nullptr && names->bFileList)
            reportNotFound(restObj, names);
        rc = 0;
    }
    fmDeleteFileSpec(given);
    if (rc != 0) {
        TRACE(TR_RESTORE, "rpPreRestoreProcessing: list building failed, rc %d\n", rc);
        return rc;
    }
    if (nothing || spec->keepDirTimes != 1)
        return 0;
    return pickAndCheck(restObj, spec);
}
