/*
 * Carries one request from a producer thread to the routine that moves its data. baRequestHandler
 * revives a dead session, has baPrepareRequest settle limits and file space unless the request is
 * a file list, lets baJournalDecide choose journaling, then calls baProcessRequest. That creates
 * the producer's function information, runs the snapshot or snapshot-difference step and
 * dispatches on backType. The request structure is the shared state: preparation writes the dates,
 * limits and flags that the later steps read, so the order matters. Code 140 stands for a failure
 * already dealt with, and the handler turns it into 0.
 */
#include "backup/request_handler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "backup/ba_controller.h"
#include "backup/backup_object.h"
#include "backup/file_list.h"
#include "backup/fs_stats.h"
#include "backup/func_spec_info.h"
#include "backup/incremental.h"
#include "backup/journal_incr.h"
#include "backup/object_list.h"
#include "backup/selective.h"
#include "backup/snapdiff_entries.h"
#include "backup/txn_producer.h"
#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "fileio/dir_scan.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/fs_register.h"
#include "fileio/fs_rename.h"
#include "foundation/dates.h"
#include "foundation/fs_statistics.h"
#include "foundation/guarded_memory.h"
#include "platform/threads.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "snapshot/snap_diff.h"
#include "snapshot/snap_take.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint16_t FS_UPD_INCR_START = 8;
constexpr uint8_t SRV_FUNC_FILE_GROUPING = 15;
constexpr int MAX_REOPEN_ATTEMPTS = 4;
constexpr uint8_t SESS_STR_NODE_NAME = 5;
constexpr int MEMEFF_DISKCACHEMETHOD = 2;

// Type 32 is not in this family although it shares the plain incremental's dispatch case; callers
// that want it as well test for it next to this call. Only the two types here get the integrity
// check and can be eligible for journaling.
bool isIncrementalFamily(int32_t t) {
    return t == BACK_TYPE_INCREMENTAL || t == BACK_TYPE_INCR_BY_DATE;
}
bool isImageFamily(int32_t t) {
    return t == 3 || t == 10 || t == 28;
}
// Types whose file space is not prepared on the server here.
bool noFileSpace(int32_t t) {
    return t == 23 || t == 24 || t == 26 || t == 34 || t == 35 || t == 45 || t == 46;
}
// True for a nonzero kind with no bit outside the mask. The mask is 0x27FBE0, so 0x20 passes while
// 0x21 fails on its lowest bit. Kinds 1, 2, 4 and 0x100000 lie outside it, which keeps the two
// branches in baPrepareRequest apart.
bool isSystemObjectKind(uint32_t kind) {
    return kind != 0 && (kind & 2620384u) == kind;
}

// Gives 140 whether or not there is a callback, and the callback's answer is not used. The real
// code survives only in block.txnRc, so a caller that needs it must read it there and not from the
// return value.
int reportFailed(baStatusCallback_t callback, void *data, fileSpec_t *spec, int rc) {
    if (callback == nullptr)
        return 140;
    TxnBlock block{};
    block.txnType = 1;
    block.fileSpec = spec;
    block.txnRc = rc;
    callback(TXN_CB_FAILED, &block, data);
    return 140;
}

// A file space whose server copy still has the names of another code set
// is renamed on the server first (to its "_OLD" name), as the client's and
// the server's rename settings decide; the user is asked when they say so.
// Sessions of this platform carry no Unicode names, so the client's state
// is always "no prompt" and nothing is renamed.
int baHandleFsRename(Sess_o *session, backupSpec *request, baStatusCallback_t callback,
                     void *callbackData) {
    fileSpec_t *spec = request->fileSpec;
    // A specification whose name cannot be parsed stops here, before the server is asked for
    // anything.
    int rc = fmParseUncName(spec, 0);
    if (rc != 0)
        return rc;
    uint8_t clientState = FSRS_NO_PROMPT;
    rc = fsGetFsRenameState(session, &clientState);
    // For the state tests rc is 0, so the request simply goes on without a rename. Only a failed
    // state lookup makes this return an error. The table is needed to find the old file space, so
    // its absence also ends the attempt.
    if (rc != 0 || clientState == FSRS_NO_PROMPT || clientState == FSRS_SERVER_FORBIDS ||
        request->serverTable == nullptr)
        return rc;
    uint32_t oldId = 0;
    int found = 0;
    uint8_t fsState = FSRS_NO_DECISION;
    rc = fsGetFsRenameId(session, spec, request->serverTable, &oldId, &found, &fsState);
    if (rc != 0 || !found)
        return rc;
    // Two file space states lead on to a rename: one marked for checking, and one marked as not to
    // be renamed when the server forces it. In the other states the request continues under the
    // present name.
    if (!(fsState == FSRS_MB_CHECK ||
          (fsState == FSRS_MB_NO_RENAME && clientState == FSRS_SERVER_FORCES)))
        return 0;
    if (clientState == FSRS_ASK_USER) {
        // Without a callback nobody can be asked, so 140 stands in for the answer and is
        // translated like a real one. The translated answer replaces clientState, and both the
        // stop test and the update below work from it.
        int answer = 140;
        if (callback != nullptr) {
            TxnBlock block{};
            block.txnType = 1;
            block.fileSpec = spec;
            answer = callback(TXN_CB_FS_RENAME, &block, callbackData);
        }
        clientState = fsSwitchRcToFsrs(answer);
    }
    // The 101 goes back through baPrepareRequest, which reports it like other preparation
    // failures, so the caller of that function sees 140.
    if (clientState == FSRS_STOP)
        return 101;
    return fsUpdFilespace(session, spec, oldId, request->serverTable, clientState);
}

// The server's file space of the request and its last backup date.
int prepareFileSpace(Sess_o *session, backupSpec *request) {
    fileSpec_t *spec = request->fileSpec;
    if (!noFileSpace(request->backType)) {
        if (request->clientTable != nullptr && request->serverTable != nullptr) {
            char serverName[1025] = {};
            // A group member is stored in the file space of its leader, so the leader's
            // specification is the one prepared. The id and code set type are then copied to the
            // member's own specification, because later lookups, such as ctFindItem below, use
            // spec->fsID.
            fileSpec_t *target = spec;
            if (request->isGroup && request->groupLeaderSpec != nullptr)
                target = request->groupLeaderSpec;
            int rc = fsPrepareFilespace(session, request->clientTable, request->serverTable,
                                        target, serverName, "Backup");
            if (rc != 0)
                return rc;
            if (target != spec) {
                fmSetfsID(spec, target->fsID);
                fmSetFsCsType(spec, target->fsCsType);
            }
        } else if (spec->fsID == 0) {
            // Neither the file-space tables nor a registered file space.
            TRACE(TR_GENERAL, "baPrepareRequest(): no file-space tables for '%s'\n",
                  spec->fs != nullptr ? spec->fs : "");
            return 109;
        }
    }
    const int32_t t = request->backType;
    // Type 32 needs the last backup date but not the integrity check, hence the wider test here
    // and the narrower one inside.
    if (isIncrementalFamily(t) || t == 32) {
        corrSTable_t *st = request->serverTable;
        _CorrSInfo *entry = st != nullptr ? st->ctFindItem(st, spec->fsID, nullptr) : nullptr;
        // An incremental cannot go on without an entry in the server table, as there is no record
        // to take the last date from. A missing table is treated the same way.
        if (entry == nullptr)
            return 133;
        // dispatch passes this date to the incremental by date as its cut-off, so it has to be set
        // before the request is processed.
        request->lastIncrDate = st->ctGetBackCompleteDate(st, entry);
        if (isIncrementalFamily(t)) {
            // A failed integrity check does not fail the request. Its code is kept in integrityRc,
            // and journaling is switched off so that dispatch takes the full walk. This is why
            // baJournalDecide must run after the preparation.
            request->integrityRc = st->ctCheckFSIntegrity(st, session, spec->fs);
            request->isIntegral = request->integrityRc == 0;
            if (!request->isIntegral)
                request->journaled = 0;
            TRACE(TR_INCR, "After fs integrity - isIntegral: %s journaled: %s\n",
                  request->isIntegral ? "Yes" : "No", request->journaled ? "Yes" : "No");
        }
    }
    return 0;
}

// The routines whose walk belongs to another part of the engine: the
// request is refused rather than reported as backed up.
int notHere(backupSpec *request) {
    TRACE(TR_GENERAL, "baProcessRequest(): no routine for backup type %d here\n",
          static_cast<int>(request->backType));
    return 109;
}

// The send kinds and transaction types of the special objects.
constexpr int KIND_IMAGE = 33;
constexpr int KIND_NAS_IMAGE = 34;
constexpr int KIND_VM = 42;
constexpr int KIND_MAILDB = 40;
constexpr int KIND_RZ4 = 41;
constexpr uint16_t TXN_TYPE_IMAGE = 8;
constexpr uint16_t TXN_TYPE_NAS = 11;

// How one special request hands its object to the producer: the function's
// file specification alone in a transaction queued at once.
struct SpecialRoutine {
    const char *name;
    bool finishes;    // the request is finished once the object is handed over
    bool sessionLock; // the adder runs under the producer's session lock
    // When false, runSpecial does not set a transaction type and txnType is not read.
    bool setType;
    uint16_t txnType;
    bool plugin;    // the request's driver object goes with the transaction
    bool filesOnly; // the request's files-only setting goes with it
    int (*add)(txnProducerObject_t *, int);
    int kind;
};

// Adapter that gives tlMonitorProcess the signature of SpecialRoutine::add; the kind is dropped
// because that call takes none.
int addMonitor(txnProducerObject_t *producer, int) {
    return tlMonitorProcess(producer);
}

// Common path of the special types: optional lock, tlInit, the settings, then the adder. The
// settings follow tlInit because they apply to the transaction it starts, and they must come
// before the adder that queues it. If tlInit fails, the adder is skipped and its code returned.
int runSpecial(backupPrivObject_t *obj, backupSpec *request, const SpecialRoutine &r) {
    txnProducerObject_t *producer = &obj->producer;
    TRACE(TR_GENERAL, "%s(): backup type %d\n", r.name, static_cast<int>(request->backType));
    // The flag is only ever raised here. A routine that does not finish leaves the earlier value,
    // and baProcessRequest passes whatever stands at the end to tlSetProdFinished.
    if (r.finishes)
        request->prodFinished = 1;
    Sess_o *session = obj->session;
    // Remembers whether this call really took the lock, so that the release below matches it. With
    // no session, or a lock attempt that did not give 0, nothing is released.
    const bool locked = r.sessionLock && session != nullptr &&
                        tlProducerSessLock(tlGetTxnQ(producer), session) == 0;
    int rc = tlInit(producer, request->txnSetting1, request->txnSetting2);
    if (rc == 0) {
        if (r.setType)
            tlSetTxnType(producer, r.txnType);
        // The driver object of an earlier request never travels with
        // this one.
        tlSetPluginObjP(producer, r.plugin ? request->pluginObj : nullptr);
        if (r.filesOnly)
            tlSetTxnFilesOnly(producer, request->txnFilesOnly);
        rc = r.add(producer, r.kind);
    }
    if (locked)
        session->sessLock(FREELOCK);
    return rc;
}

// The braces fill SpecialRoutine by position: finishes, no session lock, set the type, no driver
// object, pass the files-only setting. A field added in the middle of that structure would shift
// the values in all of these initialisers.
int baImgSelective(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request, {"baImgSelective", true, false, true, TXN_TYPE_IMAGE, false,
                                     true, tlBackImage, KIND_IMAGE});
}
// Uses the same adder as the image backup but a different kind and transaction type. It also sends
// the driver object along, and it does not pass the files-only setting.
int baNasSelective(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request, {"baNasSelective", true, false, true, TXN_TYPE_NAS, true,
                                     false, tlBackImage, KIND_NAS_IMAGE});
}
int baVMBackFull(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request, {"BaVMBackFull", true, false, true, TXN_TYPE_SELECTIVE, false,
                                     true, tlBackImage, KIND_VM});
}
int baVelqSend(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request, {"baVelqSend", true, true, true, TXN_TYPE_SELECTIVE, true,
                                     true, tlBackVelq, KIND_MAILDB});
}
// Neither raises prodFinished nor sets a transaction type, so the 0 in the type position is never
// applied.
int baRz4Send(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request,
                      {"baRz4Send", false, true, false, 0, false, false, tlBackRz4, KIND_RZ4});
}
int baProcMonitor(backupPrivObject_t *obj, backupSpec *request) {
    return runSpecial(obj, request, {"baProcMonitor", false, true, true, TXN_TYPE_MONPROC, false,
                                     false, addMonitor, 0});
}

// An incremental by image date of a file space backed up by image: the
// objects changed since its last image backup go as an incremental by
// date; without an image yet a full image is made; a file space backed up
// by file (it has a complete backup date) is refused with 934.
int baIncrByImageDate(backupPrivObject_t *obj, backupSpec *request) {
    Sess_o *s = obj->session;
    fileSpec_t *spec = request->fileSpec;
    if (s == nullptr || spec == nullptr)
        return 109;
    const char *node = s->sessGetString(SESS_STR_NODE_NAME);
    // A private table is read from the server for this decision, separate from
    // request->serverTable. It belongs to this function, and each path after this point deletes it
    // before returning.
    corrSTable_t *table = new_CorrSTable(node != nullptr ? node : "", nullptr, 0, 0, nullptr, 0);
    if (table == nullptr)
        return 102;
    nfDate image, complete;
    // Minus infinity means "no such date". Both dates start there, so a file space without an
    // entry in the table looks like one with no image and no complete backup.
    dateSetMinusInfinite(&image);
    dateSetMinusInfinite(&complete);
    const bool locked = tlProducerSessLock(tlGetTxnQ(&obj->producer), s) == 0;
    int rc = table->ctGetTable(table, s);
    if (rc == 0) {
        if (_CorrSInfo *e = table->ctFindItem(table, spec->fsID, nullptr)) {
            image = table->ctGetIncrImageDate(table, e);
            complete = table->ctGetBackCompleteDate(table, e);
        }
    }
    nfDate none;
    dateSetMinusInfinite(&none);
    const bool haveImage = rc == 0 && dateCmp(&image, &none) != 0;
    if (rc == 0 && dateCmp(&complete, &none) == 0 && haveImage) {
        nfDate serverDate{}, gmt{};
        int trc = cuGetServerTime(s, &serverDate, &gmt);
        TRACE(TR_GENERAL, "baIncrByImageDate(): server time rc %d\n", trc);
    }
    // The lock is given back before the actual backup starts, since baPartIncremental takes the
    // session lock itself.
    if (locked)
        s->sessLock(FREELOCK);
    if (rc != 0) {
        delete_CorrSTable(table);
        return rc;
    }
    // The complete date is tested first and wins over an image date. With a complete date the
    // result is 934; with only an image date the walk by date runs; with neither, a full image is
    // made.
    if (dateCmp(&complete, &none) != 0) {
        TRACE(TR_GENERAL, "baIncrByImageDate(): '%s' has a complete backup: not by image\n",
              spec->fs != nullptr ? spec->fs : "");
        rc = 934;
    } else if (haveImage) {
        // An incremental by date from the image date on, as its function
        // now records.
        request->backType = BACK_TYPE_INCR_BY_DATE;
        // baProcessRequest filled this record for type 10, which gives the words 0, 0, 1. They
        // become 1, 1, 0, the same values it would have set for an incremental by date. The mutex
        // keeps other users of the record from seeing a mixture of the two.
        if (txnFuncSpecInfo_t *info = obj->producer.funcInfo) {
            pkAcquireMutex(info->mutex);
            info->requestType = BACK_TYPE_INCR_BY_DATE;
            info->reqWord1 = 1;
            info->reqWord2 = 1;
            info->reqWord3 = 0;
            pkReleaseMutex(info->mutex);
        }
        // The date passed on is a local variable, so it must not be used once this call has
        // returned. The walk gets the image date here and not request->lastIncrDate.
        rc = baPartIncremental(obj, request, &image);
    } else {
        // No image yet: the whole volume as one image.
        rc = fmSetFileName(spec, "");
        if (rc == 0)
            rc = baImgSelective(obj, request);
    }
    delete_CorrSTable(table);
    return rc;
}

// The walking families a local-only snapshot backup leaves out.
bool walksLocalObjects(int32_t t) {
    return isIncrementalFamily(t) || t == 32 || t == BACK_TYPE_SELECTIVE || t == 31 || t == 33 ||
           t == BACK_TYPE_ARCHIVE || t == 3 || t == 28;
}

// Reads backType from the request and not from the caller's saved copy, so a type changed by the
// snapshot steps takes effect. An unknown type gives 0 and does nothing, so a new type needs its
// own case or it will look like a success.
int dispatch(backupPrivObject_t *obj, backupSpec *request) {
    const bool fileList = request->fileSpec != nullptr && request->fileSpec->bFileList != 0;
    switch (request->backType) {
    case BACK_TYPE_INCR_BY_DATE:
        // The preparation of each entry of a list sets the date of its
        // file space.
        if (fileList)
            return baFileListIncremental(obj, request, &request->lastIncrDate);
        return baPartIncremental(obj, request, &request->lastIncrDate);
    case BACK_TYPE_SELECTIVE:
    case 31:
    case 33:
    case BACK_TYPE_ARCHIVE:
        if (fileList)
            return baFileListSelective(obj, request);
        return baSelective(obj, request);
    case BACK_TYPE_INCREMENTAL:
    case 32:
        // A file list is tested before the journal flag. Its objects come from the list, so
        // neither the journal nor a tree walk applies.
        if (fileList)
            return baFileListIncremental(obj, request);
        if (request->journaled)
            return baJournalIncremental(obj, request);
        return baIncremental(obj, request);
    case 7:
        return baFull(obj, request);
    case 18:
        return baPSObjEnum(obj, request);
    case 36:
        return BaObjEnum(obj, request);
    case 3:
    case 28:
        return baImgSelective(obj, request);
    case 23:
    case 24:
        return baNasSelective(obj, request);
    case BACK_TYPE_MONPROC:
        return baProcMonitor(obj, request);
    case 34:
        return baVelqSend(obj, request);
    case 35:
        return baRz4Send(obj, request);
    case 45:
    case 46:
        return baVMBackFull(obj, request);
    case 10:
        return baIncrByImageDate(obj, request);
    case BACK_TYPE_SNAPDIFF:
        // The entries of the difference's change database; without one
        // nothing is dispatched.
        if (request->snapDiffDb != nullptr)
            return baProcessSnapDiffDb(obj, request);
        TRACE(TR_GENERAL, "baProcessRequest(): no change database for '%s'\n",
              request->fileSpec != nullptr && request->fileSpec->fs != nullptr
                  ? request->fileSpec->fs
                  : "");
        return 0;
    default:
        return 0;
    }
}

} // namespace

// The structure starts as all zeros, so fields not named here are null or off. The specification
// pointer is stored as given, so it must outlive the returned request. Without thread options the
// compression settings stay 0.
backupSpec baInitDefaultSpec(fileSpec_t *spec, int32_t backType) {
    backupSpec r{};
    r.fileSpec = spec;
    r.backType = backType;
    r.objType = 1;
    r.journaled = 1;
    r.isIntegral = 1;
    r.sparseTree = 1;
    r.jnlState = 2;
    r.queryScope = 2;
    clientOptions *o = optGetThreadOptionP();
    if (o != nullptr) {
        r.compression = static_cast<uint8_t>(o->compression);
        r.compressAlways = o->compressalways;
        // Only the plain incremental takes disk cache settings from the options. Any
        // memory-efficient setting other than 2 leaves the method off. applyFileSpaceInclude may
        // replace both values later from the file space's own statement.
        if (backType == BACK_TYPE_INCREMENTAL) {
            r.diskCacheMethod = o->memoryefficientbackup == MEMEFF_DISKCACHEMETHOD ? 1 : 0;
            if (o->diskcachelocation[0] != '\0')
                snprintf(r.diskCacheLoc, sizeof r.diskCacheLoc, "%s", o->diskcachelocation);
        }
    }
    return r;
}

int baInitSysObjSpec(backupSpec *request, uint32_t kind) {
    if (request == nullptr)
        return 109;
    // The platform names no system object of any kind (IsSupportedObjType
    // answers 0 for all): the request stays as it was.
    TRACE(TR_GENERAL, "baInitSysObjSpec(): no system object of kind 0x%x on this platform\n",
          kind);
    return BA_RC_NO_SYSTEM_OBJECT;
}

int baResetVssParms(backupSpec *request) {
    if (request == nullptr)
        return 0;
    // Only the pointers are cleared; the objects behind them are not freed here.
    request->groupTable = nullptr;
    request->priorTable = nullptr;
    memset(request->vssParams, 0, sizeof request->vssParams);
    request->vssObj = nullptr;
    return 0;
}

// The first id wins, because a later one would hide the original cause. The request owns the copy.
// snapDiffStep frees it and resets the pointer to null, after which a new id can be stored. If the
// allocation fails, the request just has no id.
void baSetErrMsgId(backupSpec *request, const char *id) {
    if (request == nullptr || id == nullptr || request->errMsgId != nullptr)
        return;
    size_t n = strlen(id);
    request->errMsgId = static_cast<char *>(VUD_MALLOC(n + 1));
    if (request->errMsgId != nullptr)
        memcpy(request->errMsgId, id, n + 1);
}

// Long paths depend on long names. A server with functions 28 and 40 and a client with 31 give a
// selective backup 512 and 6000, but an archive 512 and 1024. A server without 28, or a null
// session, gives 256 and 1024. The null test comes first in the chain, so a missing session is
// never called.
void baNameLimitsFor(Sess_o *session, int32_t backType, uint32_t *maxName, uint32_t *maxPath) {
    const bool longNames = session != nullptr && session->sessTestFuncMap(BA_SRV_FUNC_LONG_NAMES);
    *maxName = longNames ? BA_NAME_LIMIT_LONG : BA_NAME_LIMIT;
    const bool longPaths = longNames && session->sessTestFuncMap(BA_SRV_FUNC_LONG_PATHS) &&
                           session->sessTestClientFuncMap(BA_CLI_FUNC_LONG_PATHS) &&
                           backType != BACK_TYPE_ARCHIVE && !TEST_DISABLELONGNAME.set;
    *maxPath = longPaths ? BA_PATH_LIMIT_LONG : BA_PATH_LIMIT;
}

namespace {

// The INCLUDE.FS statement of the request's file space gives an
// incremental its query scope (MEMORYEFFICIENTBACKUP: no 1, the server's
// view whole; yes 2, per directory) and its disk cache where it sets them;
// a disk cache without location lives in the file space.  The other types
// use no disk cache.
void applyFileSpaceInclude(backupSpec *request) {
    if (request->backType != BACK_TYPE_INCREMENTAL) {
        request->diskCacheMethod = 0;
        return;
    }
    fileSpec_t *spec = request->fileSpec;
    // The options of the thread come first; the global ones serve only when the thread has none.
    clientOptions *o = optGetThreadOptionP();
    if (o == nullptr)
        o = optionsP;
    if (o != nullptr && o->inclExcl != nullptr && spec->fs != nullptr) {
        const char d = spec->dirDelimiter != 0 ? spec->dirDelimiter : '/';
        // The lookup works on a path, so one is made up below the file space. For "/home" with the
        // delimiter '/' the key is "/home/IE_FS/IE_FS". A zero delimiter falls back to '/'.
        const std::string key = std::string(spec->fs) + d + "IE_FS" + d + "IE_FS";
        int found = 0;
        auto *ov = static_cast<ZolIEOptValFs *>(inclExclObj::checkIncludeExcludeForOptValues(
            o->inclExcl, o->inclExcl->fileInExList, key.c_str(), MX_FUNC_FS,
            spec->bIsFSCaseSensitive, &found));
        if (found == 1 && ov != nullptr && ov->valid == 1) {
            // A memory-efficiency setting brings its disk cache method with it. A statement that
            // sets only the disk cache method changes that flag and leaves queryScope as it was.
            // Values the statement does not set keep what baInitDefaultSpec took from the options.
            if (ov->ovMemoryEfficient) {
                request->queryScope = static_cast<uint8_t>(ov->memoryEfficientMode != 0 ? 2 : 1);
                request->diskCacheMethod = ov->diskCacheMethod;
            }
            if (ov->ovDiskCacheMethod)
                request->diskCacheMethod = ov->diskCacheMethod;
            if (ov->ovDiskCacheLocation)
                snprintf(request->diskCacheLoc, sizeof request->diskCacheLoc, "%s",
                         ov->diskCacheLocation);
        } else {
            TRACE(TR_GENERAL, "baHandleFileSpaceInclExcl(): Did NOT find INCLUDE.FS for %s\n",
                  spec->fs);
        }
    }
    // Last resort, so it must come after both the options and the statement have had their chance
    // to give a location.
    if (request->diskCacheMethod && request->diskCacheLoc[0] == '\0' && spec->fs != nullptr)
        snprintf(request->diskCacheLoc, sizeof request->diskCacheLoc, "%s", spec->fs);
}

} // namespace

int baPrepareRequest(Sess_o *session, backupSpec *request, fifoObject *queue,
                     baStatusCallback_t callback, void *callbackData) {
    if (session == nullptr || request == nullptr || request->fileSpec == nullptr)
        return 109;
    TRACE(TR_ENTER, "=========> Entering baPrepareRequest(), objectType = %u\n",
          static_cast<unsigned>(request->objType));
    // From here on each return has to release the session lock first, including the early error
    // returns.
    tlProducerSessLock(queue, session);
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0) {
        TRACE(TR_GENERAL, "baPrepareRequest(): CheckSession rc = %d.\n", rc);
        session->sessLock(FREELOCK);
        return rc;
    }
    // A request may come through here more than once, so the limits of an earlier pass are freed
    // before new ones are stored. walkLevel reads this block later, so it must stay with the
    // request after this function returns.
    if (request->nameLimits != nullptr)
        VUD_FREE(request->nameLimits);
    auto *limits = static_cast<fileNameLimits *>(VUD_CALLOC(1, sizeof(fileNameLimits)));
    request->nameLimits = limits;
    if (limits == nullptr) {
        session->sessLock(FREELOCK);
        return 102;
    }
    baNameLimitsFor(session, request->backType, &limits->maxLlLength, &limits->maxHlLength);
    fileSpec_t *spec = request->fileSpec;
    // A null path or name counts as length 0. The limits are inclusive: with a limit of 256 a name
    // of 256 bytes passes and one of 257 gives 119. The path is tested first, so when both are too
    // long the code is 128.
    const size_t hlLen = spec->hl != nullptr ? strlen(spec->hl) : 0;
    const size_t llLen = spec->ll != nullptr ? strlen(spec->ll) : 0;
    if (hlLen > limits->maxHlLength) {
        TRACE(TR_GENERAL, "baPrepareRequest(): Path too long to be processed.  %s\n", spec->hl);
        rc = 128;
    } else if (llLen > limits->maxLlLength) {
        TRACE(TR_GENERAL, "baPrepareRequest(): Name too long to be processed.  %s\n", spec->ll);
        rc = 119;
    } else {
        SetLogicalFileGroupingFlag(session->sessTestFuncMap(SRV_FUNC_FILE_GROUPING));
        // Ordinary kinds may need their file space renamed on the server; system kinds are turned
        // into selective requests. Both must happen before prepareFileSpace, which looks up the
        // file space by its id and chooses its work by backType.
        const uint32_t kind = request->objType;
        if (kind == 1 || kind == 2 || kind == 4 || kind == 0x100000)
            rc = baHandleFsRename(session, request, callback, callbackData);
        else if (isSystemObjectKind(kind))
            request->backType = BACK_TYPE_SELECTIVE;
        if (rc == 0)
            rc = prepareFileSpace(session, request);
        applyFileSpaceInclude(request);
    }
    // Released before the failure is reported, so the callback in reportFailed does not run while
    // this function holds the session lock.
    session->sessLock(FREELOCK);
    if (rc == 0)
        return 0;
    return reportFailed(callback, callbackData, spec, rc);
}

namespace {

// Shows the volume's alias in place of the file space name when the specification asks for it and
// has one. The text built by nlMessage is owned here and freed after logging; without a text
// nothing is logged.
void showSnapDiffMessage(unsigned number, const fileSpec_t *spec) {
    const char *name = spec->bUseVolAlias == 1 && fmGetVolNameAlias(spec) != nullptr
                           ? fmGetVolNameAlias(spec)
                           : spec->fs;
    char *text = nullptr;
    nlMessage(&text, number, name != nullptr ? name : "");
    if (text != nullptr) {
        LogMsg(text);
        TRACE(TR_SNAPSHOT, "%s", text);
        VUD_FREE(text);
    }
}

// The snapshot difference of a request of its type: a failure ends the
// filer volume's snapshot and hands the message id to the controller's
// task (-1).  Without a change database the request goes on by its type:
// an incremental of the file space read through a new base, or nothing.
int snapDiffStep(backupPrivObject_t *obj, backupSpec *request) {
    // A request handed over with its change database has had its
    // difference: a second run would replace (and lose) the database.
    if (request->snapDiffDb != nullptr)
        return 0;
    // The producer's snapshot object takes precedence over the one kept in the backup object. The
    // same driver is used for the difference and for the cleanup, together with the handle that
    // the difference call fills in.
    ZolPISnapshot *driver = tlGetSnapObjP(&obj->producer);
    if (driver == nullptr)
        driver = obj->snapshot;
    unsigned handle = 0;
    int rc = baPerformSnapDiff(obj, request, driver, obj->session, &handle);
    // Code 652 is accepted like 0 and goes on to the test for a change database below.
    if (rc != 0 && rc != 652) {
        showSnapDiffMessage(2832, request->fileSpec);
        baCleanUpSnapshot(driver, handle, 1);
        // The id is passed to the task's status block before it is freed. With no controller, task
        // or status block it is simply dropped.
        if (request->errMsgId != nullptr) {
            ZolTaskStatus *task =
                request->controller != nullptr ? request->controller->bacGetTaskObject() : nullptr;
            if (task != nullptr && task->ccGetStatusBlock() != nullptr)
                task->ccGetStatusBlock()->ccSetErrMsgId(request->errMsgId);
            VUD_FREE(request->errMsgId);
            request->errMsgId = nullptr;
        }
        // No transaction of the request was opened, so none refers to its
        // function information: it goes with the failed request.
        tlFreeFuncSpecInfo(obj->producer.funcInfo);
        obj->producer.funcInfo = nullptr;
        // baRequestHandler converts only 140, so this -1 reaches its caller unchanged.
        return -1;
    }
    if (request->snapDiffDb == nullptr)
        showSnapDiffMessage(18986, request->fileSpec);
    return 0;
}

} // namespace

int baProcessRequest(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr)
        return 109;
    // Saved before any step can change the request's type. The function information and the
    // local-mode test below use this original type, while dispatch reads the current one.
    const int32_t t = request->backType;
    txnFuncSpec_t args;
    tlInitFuncSpecInfo(&args);
    args.producer = &obj->producer;
    args.fileSpec = request->fileSpec;
    args.requestType = t;
    args.sessLevel = request->objType;
    // An incremental by date gives the words 1, 1, 0, a plain incremental 1, 0, 0, and image type
    // 3 gives 0, 0, 1. For nasOpType, type 24 gives 1, type 23 gives 2 and the rest 0.
    args.reqWord1 = isIncrementalFamily(t) ? 1 : 0;
    args.reqWord2 = t == BACK_TYPE_INCR_BY_DATE ? 1 : 0;
    args.reqWord3 = isImageFamily(t) ? 1 : 0;
    args.nasOpType = t == 24 ? 1 : t == 23 ? 2 : 0;
    args.reqWord4 = request->entireFs;
    args.snapshot = obj->snapshot;
    int rc = tlCreateFuncSpecInfo(&args);
    if (rc != 0) {
        TRACE(TR_GENERAL, "tlCreateFuncSpecInfo(): returned rc %d\n", rc);
        return rc;
    }
    txnFuncSpecInfo_t *info = obj->producer.funcInfo;
    info->fsTable = request->serverTable;
    info->groupTable = request->groupTable;
    // Only a walk of the whole file space may record its last incremental
    // date, and only once every object of it reached the server.
    info->fsUpdateTimes = isIncrementalFamily(t) && request->entireFs ? 1 : 0;
    // This test differs from the one above: it counts type 32 and leaves out the incremental by
    // date.
    if (request->fsStats != nullptr)
        request->fsStats->entireFsIncr = (t == BACK_TYPE_INCREMENTAL || t == 32) && request->entireFs;
    info->reqWord11 = 1;
    // baRequestHandler sets this flag for incrementals of a whole file space. The update is made
    // before any object is processed, and a failure is only traced, so the backup still goes
    // ahead.
    if (request->updIncrDateFirst == 1 && obj->session != nullptr) {
        obj->session->sessLock(GETLOCK);
        int u = fsIncrDateUpdate(obj->session, request->fileSpec->fsID, request->fileSpec->fs,
                                 FS_UPD_INCR_START, nullptr);
        obj->session->sessLock(FREELOCK);
        if (u != 0)
            TRACE(TR_GENERAL, "baProcessRequest(): incremental start update rc %d\n", u);
    }
    tlSetCompressStates(&obj->producer, request->compression, request->compressAlways);
    // A snapshot difference and an ordinary snapshot exclude each other, and system objects go
    // through neither. In the ordinary case baSnapshotOutcome receives the result of
    // baHandleSnapshot and decides whether the request continues.
    if (t == BACK_TYPE_SNAPDIFF && request->fileSpec != nullptr &&
        request->fileSpec->bIsSystemObject == 0) {
        rc = snapDiffStep(obj, request);
        if (rc != 0)
            return rc;
    } else if (request->fileSpec != nullptr && request->fileSpec->bIsSystemObject == 0) {
        rc = baSnapshotOutcome(obj, request,
                               baHandleSnapshot(obj, request, obj->snapshot, obj->session));
        if (rc != 0)
            return rc;
    }
    // The remote test comes first, so a remote request is refused with 109 even in local backup
    // mode.
    if (request->remoteRequest) {
        rc = notHere(request);
    } else if (request->localBackupMode == 1 && walksLocalObjects(t)) {
        TRACE(TR_GENERAL, "baProcessRequest(): Local NAS backup only; No more processing.\n");
        rc = 0;
    } else {
        rc = dispatch(obj, request);
    }
    // Called whatever rc is, so the journal learns of a failed sub-request too.
    baJournalSubRequestDone(obj, request);
    // Code 140 means the failure was reported for its object, so the statistics are still written.
    // Other failures skip them.
    if (rc == 0 || rc == 140)
        DumpFSStats(obj, request);
    // Must follow the dispatch, since runSpecial and the selective walk raise prodFinished while
    // they work.
    tlSetProdFinished(&obj->producer, request->prodFinished);
    return rc;
}

int baRequestHandler(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr)
        return 109;
    TRACE(TR_GENERAL, "=========> Entering baRequestHandler(),  objectType = %u\n",
          static_cast<unsigned>(request->objType));
    Sess_o *s = obj->session;
    int rc = 0;
    // Only tries for the lock. If another thread holds the session, the check is left out and this
    // thread does not wait for it.
    if (s != nullptr && s->sessLock(TRYLOCK) == 0) {
        rc = CheckSession(s, SESS_NO_POLICY);
        if (rc != 0) {
            rc = cuPing(s);
            // Only codes below -49 lead to a reopen. A ping that gives -50 reopens the session and
            // pings again; 0 or -49 ends the loop. After four attempts the last code stands.
            for (int i = 0; rc < -49 && i < MAX_REOPEN_ATTEMPTS; i++) {
                TRACE(TR_GENERAL,
                      "Session to server has timed out. Reopening  the session\n");
                int reopen = ReopenSess(s, tlHandleReopenCallBackProd, obj->producer.priv);
                rc = reopen == 0 ? cuPing(s) : reopen;
            }
        }
        s->sessLock(FREELOCK);
    }
    const bool fileList = request->fileSpec != nullptr && request->fileSpec->bFileList != 0;
    bool journalEligible = false;
    if (isIncrementalFamily(request->backType)) {
        request->updIncrDateFirst = request->entireFs != 0;
        // The journal can replace the walk only if the request covers both the directory contents
        // and the subdirectories. This is only a candidate flag; the two tests below can still
        // withdraw it, and baJournalDecide has the final word.
        journalEligible = request->dirContents && request->subdirs;
    }
    if (request->jnlRenDirSpec) {
        TRACE(TR_GENERAL,
              "baRequestHandler(): Processing queued dir journal backup spec for '%s' .\n",
              request->fileSpec != nullptr && request->fileSpec->fs != nullptr
                  ? request->fileSpec->fs
                  : "");
        journalEligible = false;
    }
    if (fileList)
        journalEligible = false;
    // For a single object the code of the session check above is overwritten, as baPrepareRequest
    // checks the session again. For a file list that earlier code stays and decides whether
    // processing starts.
    if (!fileList)
        rc = baPrepareRequest(s, request, tlGetTxnQ(&obj->producer), obj->callback,
                              obj->callbackData);
    if (rc == 0) {
        baJournalDecide(obj, request, journalEligible);
        rc = baProcessRequest(obj, request);
    }
    if (rc == 140) {
        // The failed object no longer counts among the controller's specifications, so the total
        // is lowered by one before the failure is turned into success.
        if (request->controller != nullptr)
            request->controller->bacChangeReturnNum(BAC_NUM_BA_SPECS, -1, nullptr);
        rc = 0;
    }
    return rc;
}
