/*
 * Builds, replaces and frees the record a producer's transactions share, and gives access to it
 * through the producer handle. A caller prepares a txnFuncSpec_t with tlInitFuncSpecInfo, fills it
 * and passes it to tlCreateFuncSpecInfo, which hangs the new record on producer->funcInfo;
 * tlResetFuncSpecInfo does all of this in one call. The accessors go through infoOf or specOf,
 * which turn a missing handle, record or file spec into null. The return code and the failure
 * count are accessed under the record's mutex.
 */
#include "backup/func_spec_info.h"

#include <cstring>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "platform/threads.h"

// Must run before any field is filled, because it clears them all, the producer included. The
// zeroed pointers are what tlCreateFuncSpecInfo takes as not given.
void tlInitFuncSpecInfo(txnFuncSpec_t *spec) {
    if (spec == nullptr)
        return;
    memset(spec, 0, sizeof *spec);
    spec->requestType = 2;
}

// The record gets its own duplicate of the file spec, but snapshot, vmData and vssObj are kept as
// plain pointers that tlFreeFuncSpecInfo does not release. An existing producer->funcInfo is
// overwritten without being freed, so a caller replacing one frees it first, as
// tlResetFuncSpecInfo does.
int tlCreateFuncSpecInfo(txnFuncSpec_t *spec) {
    if (spec == nullptr || spec->producer == nullptr)
        return 109;
    // Fields not assigned below, such as rc and failedObjects, rely on the allocation being
    // zero-filled.
    auto *info = static_cast<txnFuncSpecInfo_t *>(VUD_CALLOC(1, sizeof(txnFuncSpecInfo_t)));
    if (info == nullptr)
        return 102;
    info->mutex = pkCreateMutex();
    if (info->mutex == nullptr) {
        VUD_FREE(info);
        return 102;
    }
    if (spec->fileSpec != nullptr) {
        info->fileSpec = fmFileSpecDup(spec->fileSpec);
        if (info->fileSpec == nullptr) {
            pkDestroyMutex(info->mutex);
            VUD_FREE(info);
            return 102;
        }
    }
    info->checkValue = FUNC_SPEC_INFO_CHECK;
    info->requestType = spec->requestType;
    info->sessLevel = spec->sessLevel;
    info->reqWord1 = spec->reqWord1;
    info->reqWord2 = spec->reqWord2;
    info->reqWord3 = spec->reqWord3;
    info->recoverType = spec->recoverType;
    info->reqWord4 = spec->reqWord4;
    info->reqWord5 = spec->reqWord5;
    info->reqFunction = spec->reqFunction;
    info->nasOpType = spec->nasOpType;
    // Copied by value, so the caller's imgInfo_t need not outlive this call.
    if (spec->imgInfo != nullptr)
        info->imgInfo = *spec->imgInfo;
    else
        info->imgInfo.imgType = 2;
    info->snapshot = spec->snapshot;
    info->vmData = spec->vmData;
    info->vssObj = spec->vssObj;
    // Attached last, so a failure above leaves the producer's pointer as it was.
    spec->producer->funcInfo = info;
    return 0;
}

// Takes the record, not the producer, so the caller must also clear any funcInfo that still points
// to it. No thread may hold or wait for the mutex by then.
void tlFreeFuncSpecInfo(txnFuncSpecInfo_t *info) {
    if (info == nullptr)
        return;
    if (info->fileSpec != nullptr)
        fmDeleteFileSpec(info->fileSpec);
    if (info->mutex != nullptr)
        pkDestroyMutex(info->mutex);
    info->checkValue = 0;
    VUD_FREE(info);
}

// The old record goes first, so spec must not be that record's own file spec: it would be freed
// before being duplicated. If the creation fails, the producer is left without a record. Arguments
// with no parameter here, such as vmData and reqWord5, are zero in the new record.
int tlResetFuncSpecInfo(txnProducerObject_t *handle, fileSpec_t *spec, uint32_t sessLevel,
                        int reqWord1, int reqWord2, int reqWord3, dRecoverType_t recoverType,
                        nasOpType_t nasOpType, int reqWord4, const imgInfo_t *imgInfo,
                        ZolPISnapshot *snapshot, void *vssObj) {
    if (handle == nullptr)
        return 109;
    tlFreeFuncSpecInfo(handle->funcInfo);
    // Cleared at once because the creation below can fail, and the accessors would then follow a
    // freed pointer.
    handle->funcInfo = nullptr;
    txnFuncSpec_t args;
    tlInitFuncSpecInfo(&args);
    args.producer = handle;
    args.fileSpec = spec;
    args.sessLevel = sessLevel;
    args.reqWord1 = reqWord1;
    args.reqWord2 = reqWord2;
    args.reqWord3 = reqWord3;
    args.recoverType = recoverType;
    args.nasOpType = nasOpType;
    args.reqWord4 = reqWord4;
    args.imgInfo = imgInfo;
    args.snapshot = snapshot;
    args.vssObj = vssObj;
    return tlCreateFuncSpecInfo(&args);
}

static txnFuncSpecInfo_t *infoOf(txnProducerObject_t *handle) {
    return handle != nullptr ? handle->funcInfo : nullptr;
}

// The latest code replaces an earlier one. The failure count is raised to at least 1 but never
// lowered: 0 becomes 1, while 4 stays 4.
void tlSetFuncSpecRC(txnProducerObject_t *handle, int rc) {
    txnFuncSpecInfo_t *info = infoOf(handle);
    if (info == nullptr)
        return;
    pkAcquireMutex(info->mutex);
    info->rc = rc;
    if (info->failedObjects < 1)
        info->failedObjects = 1;
    pkReleaseMutex(info->mutex);
}

// A producer without a record also gives 0, which callers cannot tell from success.
int tlGetFuncSpecRC(txnProducerObject_t *handle) {
    txnFuncSpecInfo_t *info = infoOf(handle);
    if (info == nullptr)
        return 0;
    pkAcquireMutex(info->mutex);
    int rc = info->rc;
    pkReleaseMutex(info->mutex);
    return rc;
}

// Leaves rc alone, so a function can have failed objects and still return 0.
void AddFailCount(txnProducerObject_t *handle) {
    txnFuncSpecInfo_t *info = infoOf(handle);
    if (info == nullptr)
        return;
    pkAcquireMutex(info->mutex);
    info->failedObjects++;
    pkReleaseMutex(info->mutex);
}

void tlSetFuncSpecfsUpdateTimes(txnProducerObject_t *handle, int value) {
    if (txnFuncSpecInfo_t *info = infoOf(handle))
        info->fsUpdateTimes = value;
}

void tlResetFuncSpecVssObj(txnProducerObject_t *handle, void *vssObj) {
    if (txnFuncSpecInfo_t *info = infoOf(handle))
        info->vssObj = vssObj;
}

void tlSetGroupOpened(txnProducerObject_t *handle, uint64_t leaderId) {
    if (txnFuncSpecInfo_t *info = infoOf(handle)) {
        info->groupOpened = 1;
        info->masterGroupObjId = leaderId;
    }
}

void tlSetGroupFSID(txnProducerObject_t *handle, uint32_t fsID) {
    if (txnFuncSpecInfo_t *info = infoOf(handle))
        info->groupFSID = fsID;
}

static fileSpec_t *specOf(txnProducerObject_t *handle) {
    txnFuncSpecInfo_t *info = infoOf(handle);
    return info != nullptr ? info->fileSpec : nullptr;
}

uint32_t tlGetFuncSpecFileSpecSnapHandle(txnProducerObject_t *handle) {
    fileSpec_t *spec = specOf(handle);
    return spec != nullptr ? spec->snapHandle : 0;
}

// Changes the record's duplicate only; the file spec the request passed in keeps its own handle.
int tlSetFuncSpecFileSpecSnapHandle(txnProducerObject_t *handle, uint32_t snapHandle) {
    fileSpec_t *spec = specOf(handle);
    if (spec == nullptr)
        return 109;
    spec->snapHandle = snapHandle;
    return 0;
}

// The result is the string held by the record's file spec, not a copy, so it must not be used once
// the record is freed.
const char *tlGetFuncSpecFileSpecVolNameAlias(txnProducerObject_t *handle) {
    fileSpec_t *spec = specOf(handle);
    return spec != nullptr ? spec->volNameAlias : nullptr;
}

int tlSetFuncSpecFileSpecVolNameAlias(txnProducerObject_t *handle, const char *alias) {
    fileSpec_t *spec = specOf(handle);
    if (spec == nullptr)
        return 109;
    return fmSetVolNameAlias(spec, alias);
}

int tlFuncSpecFileSpecUseVolAlias(txnProducerObject_t *handle, int value) {
    fileSpec_t *spec = specOf(handle);
    if (spec == nullptr)
        return 109;
    return fmSetSpecUseVolAlias(spec, value);
}

// Stops at the first setter that fails without undoing the earlier ones: if fmSetCorrEntry fails,
// the name has already been set but the id has not.
int tlResetFuncSpecFilespec(txnProducerObject_t *handle, fileSpec_t *from) {
    fileSpec_t *spec = specOf(handle);
    if (spec == nullptr || from == nullptr)
        return 109;
    int rc = fmSetFileSpace(spec, from->fs != nullptr ? from->fs : "");
    if (rc != 0)
        return rc;
    rc = fmSetCorrEntry(spec, from->corrEntry);
    if (rc != 0)
        return rc;
    return fmSetfsID(spec, from->fsID);
}
