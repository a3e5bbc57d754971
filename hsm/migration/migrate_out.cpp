// The migrate-out of one file: prepare, premigrate, stub, abandon, and the
// attribute-only update of a migrated object.
#include "hsm/migration/migrate_out.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "foundation/guarded_memory.h"
#include "foundation/text_exception.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/migration/migration_helpers.h"
#include "hsm/migration/txn_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Server function: partial object retrieval.
constexpr uint8_t kFuncPartialRetrieve = 30;

int migState(const Attrib *attrib) {
    return (attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

const char *who() { return hsmWhoAmI(nullptr); }

const char *nameOf(const MoHandle_t *handle) {
    return handle != nullptr && handle->fullName != nullptr ? handle->fullName : "nil";
}

// The files of this thread whose stub records wait to be set together:
// moStubRecords readied each one's work record; their events, rights and
// checks go in one request, then the records of all of them in one
// (setPendingRecords) before any file is punched, so the first punch
// still syncs them all.  saved is the work record as it was, for a file
// left to the whole step; taken: its event and right were asked.
struct PendingRecords {
    PendingRecords() = default;
    PendingRecords(MoHandle_t *h, const mkMigFile &s, bool t) : handle(h), saved(s), taken(t) {}
    MoHandle_t *handle;
    mkMigFile saved;
    bool taken;
};
// A deque: an entry holds a whole work record, which is copied once, on
// its way in, and never moved as more come.
thread_local std::deque<PendingRecords> tPending;
// The files of this thread whose records are set and whose punches are
// made together (punchPending) at the first of their moMakeStubFile calls.
thread_local std::vector<MoHandle_t *> tPunches;

// The handle's pending entry dropped (its copy in *was when not null);
// true when it had one.
bool forgetPending(const MoHandle_t *handle, PendingRecords *was = nullptr) {
    for (auto it = tPunches.begin(); it != tPunches.end(); ++it)
        if (*it == handle) {
            tPunches.erase(it);
            break;
        }
    for (auto it = tPending.begin(); it != tPending.end(); ++it)
        if (it->handle == handle) {
            if (was != nullptr)
                *was = *it;
            tPending.erase(it);
            return true;
        }
    return false;
}

void freeHandle(MoHandle_t *handle) {
    if (handle == nullptr)
        return;
    forgetPending(handle);
    dmiPrepareQuietDrop(&handle->quiet);
    if (handle->fullName != nullptr)
        VUD_FREE(handle->fullName);
    if (handle->fileSystemName != nullptr)
        VUD_FREE(handle->fileSystemName);
    VUD_FREE(handle);
}

char *copyText(const char *text) {
    const size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(VUD_MALLOC(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

bool fsEntryOf(const char *fsName, HsmFsEntry &entry) {
    return HsmFsTable::the()->getFsEntry(fsName != nullptr ? fsName : "", entry,
                                         HsmFsTable::s_migOnOtherNode, 0, 0) == 1;
}

void unexpectedErrno(const char *where, int err, const char *name) {
    std::string text = std::string("HSM migration(") + where + "), unexpected errno";
    nlprintf(9999, text.c_str(), static_cast<unsigned>(err), name != nullptr ? name : "");
}

// The status counts of finished files held while a group of stub steps is
// made (MoStatusCounts): summed by file system, pool and change kind, and
// written in one update of each when the group's last holder lets go.
struct HeldCounts {
    std::string fsName;
    unsigned pool;
    int kind;
    unsigned long long premigrated, migrated, files;
};
std::mutex heldCountsMutex;
std::vector<HeldCounts> heldCounts;
int countHolders = 0;
pid_t countsOwner = 0;

// Writes the held counts (under heldCountsMutex).
void writeHeldCounts() {
    std::vector<HeldCounts> counts;
    counts.swap(heldCounts);
    for (const HeldCounts &c : counts)
        statusUpdateFiles(c.fsName.c_str(), c.premigrated, c.migrated, c.kind, c.pool, c.files);
}

// Counts still held when the process ends (an exit in the middle of a
// group) are written then; a child made by fork leaves its parent's.
void writeHeldCountsAtExit() {
    std::lock_guard<std::mutex> hold(heldCountsMutex);
    if (countsOwner == getpid())
        writeHeldCounts();
    heldCounts.clear();
}

// The counts of one finished file: held while a group is made, else
// written now.
void countFile(const char *fsName, unsigned long long premigrated, unsigned long long migrated,
               int kind, unsigned pool) {
    {
        std::lock_guard<std::mutex> hold(heldCountsMutex);
        if (countHolders > 0) {
            const std::string fs = fsName != nullptr ? fsName : "";
            for (HeldCounts &c : heldCounts)
                if (c.pool == pool && c.kind == kind && c.fsName == fs) {
                    c.premigrated += premigrated;
                    c.migrated += migrated;
                    c.files++;
                    return;
                }
            if (countsOwner != getpid()) {
                static std::once_flag atExit;
                std::call_once(atExit, [] { atexit(writeHeldCountsAtExit); });
                countsOwner = getpid();
            }
            heldCounts.push_back(HeldCounts{fs, pool, kind, premigrated, migrated, 1});
            return;
        }
    }
    statusUpdate(fsName, premigrated, migrated, kind, pool);
}

// The status file after a finish: the file's storage pool as its prepare
// step read it, else looked up (by handle while the work record holds a
// valid one, else by name); a pool that cannot be determined leaves the
// counters as they are.
void updateStatusFile(MoHandle_t *handle, uint64_t premigrated, uint64_t migrated, int kind) {
    const int saved = errno;
    try {
        unsigned pool;
        if (handle->workRecord.poolKnown == 1)
            pool = handle->workRecord.poolId;
        else if (handleIsValid(&handle->workRecord.handle))
            pool = StoragePoolUtil::getFilePoolId(handle->workRecord.handle, handle->sid);
        else
            pool = StoragePoolUtil::getFilePoolId(std::string(handle->fullName), 0);
        countFile(handle->fileSystemName, premigrated, migrated, kind, pool);
    } catch (const cTextException &e) {
        TRACE(TR_GENERAL | TR_SM,
              "%s: ERROR Could not update the fs status file, because the storagepool of the "
              "file could not be determined: %s\n",
              who(), e.what());
    }
    errno = saved;
}

} // namespace

MoStatusCounts::MoStatusCounts() {
    std::lock_guard<std::mutex> hold(heldCountsMutex);
    countHolders++;
}

MoStatusCounts::~MoStatusCounts() {
    const int saved = errno;
    std::lock_guard<std::mutex> hold(heldCountsMutex);
    if (--countHolders == 0)
        writeHeldCounts();
    errno = saved;
}

int64_t moStubSizeFor(int64_t configured, int64_t defaultSize, uint64_t fileSize) {
    int64_t stub = configured == HsmFsEntry::DEFAULT_STUBSIZE ? defaultSize : configured;
    if (stub < 0)
        stub = 0;
    // A stub never holds more than the file: the configured size is
    // limited to the file's size.
    if (static_cast<uint64_t>(stub) > fileSize)
        stub = static_cast<int64_t>(fileSize);
    return stub;
}

void createFootprint(int /*number*/, const char * /*fileSystemName*/) {}

namespace {
int moPrepareKept(TxnBlock *item, MoHandle_t **handleOut);
void setPendingRecords();
void punchPending();
} // namespace

int MigrCallBack(int code, TxnBlock *txnBlock, void * /*userData*/) {
    if (txnBlock == nullptr)
        return MO_RC_INVALID;
    switch (code) {
    case TL_PREPARE_MANY: {
        // The waiting items of a pass prepared together; each takes its
        // result at its own TL_START.
        const auto *set = reinterpret_cast<const TxnPrepareSet *>(txnBlock);
        if (set->items != nullptr && set->count > 0)
            moPrepareFiles(set->items, set->count);
        return MO_RC_CONTINUE;
    }
    case TL_START: {
        MoHandle_t *handle = nullptr;
        int rc;
        if (txnBlock->migPrepared) {
            rc = moPrepareKept(txnBlock, &handle);
        } else {
            // A handle left from an earlier start (the session was lost and
            // the queue is sent again) is given up before the file is
            // prepared anew.
            if (txnBlock->migcbData != nullptr) {
                moAbort(txnBlock->migcbData);
                txnBlock->migcbData = nullptr;
            }
            rc = moPrepareFile(&handle, txnBlock->fileSpec, &txnBlock->attrib, txnBlock->session);
        }
        if (rc == 0 || rc == MO_RC_PARTIAL_RECALL)
            txnBlock->migcbData = handle;
        return rc == 0 ? MO_RC_CONTINUE : rc;
    }
    case TL_COMMITTED: {
        TRACE(TR_SM, "MigrCallBack: TL_COMMITTED\n");
        MoHandle_t *handle = txnBlock->migcbData;
        if (handle == nullptr)
            return MO_RC_CONTINUE;
        int rc;
        if (txnBlock->migKind == TL_MIG_MIGRATE) {
            TRACE(TR_SM, "MigrCallBack: bytesSent(%llu), bytesProc(%llu)\n",
                  (unsigned long long)txnBlock->bytesSent, (unsigned long long)txnBlock->bytesProc);
            const char *fs = txnBlock->fileSpec != nullptr ? txnBlock->fileSpec->fs : nullptr;
            txnBlock->migcbData = nullptr;
            rc = moMakeStubFile(handle, fs, txnBlock->bytesSent < txnBlock->bytesProc);
        } else if (txnBlock->migKind == TL_MIG_PREMIGRATE) {
            txnBlock->migcbData = nullptr;
            rc = moPremigrateFile(handle);
        } else {
            txnBlock->migcbData = nullptr;
            return MO_RC_CONTINUE;
        }
        return rc == 0 ? MO_RC_CONTINUE : rc;
    }
    case TL_STUB_RECORDS: {
        // The records of this file's stub now, its punch at its
        // TL_COMMITTED; a file that cannot be split is made a stub whole
        // there.
        MoHandle_t *handle = txnBlock->migcbData;
        if (handle != nullptr && txnBlock->migKind == TL_MIG_MIGRATE) {
            const char *fs = txnBlock->fileSpec != nullptr ? txnBlock->fileSpec->fs : nullptr;
            moStubRecords(handle, fs, txnBlock->bytesSent < txnBlock->bytesProc);
        }
        return MO_RC_CONTINUE;
    }
    case TL_STUB_MAKE_AHEAD:
        // On the stub queue's thread: the records and punches of the files
        // readied just before on it; each file's TL_COMMITTED reports its
        // result.
        setPendingRecords();
        punchPending();
        return MO_RC_CONTINUE;
    case TL_FAILED:
        TRACE(TR_SM, "MigrCallBack: TL_FAILED\n");
        // A handle its start or its batch prepared is given up.
        if (txnBlock->migcbData != nullptr) {
            moAbort(txnBlock->migcbData);
            txnBlock->migcbData = nullptr;
        }
        txnBlock->migPrepared = 0;
        txnBlock->migPreparedErr = 0;
        return MO_RC_CONTINUE;
    default:
        TRACE(TR_SM, "MigrCallBack: unknown message detected!\n");
        return MO_RC_UNEXPECTED;
    }
}

namespace {

// The handle of a file about to be prepared: its names and work record.
// 0 with *handleOut, or the return code of the file (reported when report
// is set; a batch's look ahead reports nothing, the file's own prepare
// does then).
int moPrepareReady(MoHandle_t **handleOut, fileSpec_t *fileSpec, Attrib *attrib, bool report,
                   HsmFsEntry &entry) {
    *handleOut = nullptr;
    const char *fullName = fmGetFullName(fileSpec);
    if (fullName == nullptr) {
        TRACE(TR_SM, "moPrepareFile: no more memory!\n");
        return MO_RC_NO_MEMORY;
    }
    if (report)
        TRACE(TR_SM, "moPrepareFile(%s)...\n", fullName);
    const char *fsName = fileSpec->fs != nullptr ? fileSpec->fs : "";
    if (strlen(fsName) > MO_MAX_FS_NAME || strlen(fullName) > MO_MAX_FULL_NAME) {
        TRACE(TR_SM, "moPrepareFile: path too long: fs(%s), file(%s).\n", fsName, fullName);
        return MO_RC_PATH_TOO_LONG;
    }
    if (!fsEntryOf(fsName, entry)) {
        if (report)
            fprintf(stderr, "Cannot get file system entry of %s\n", fsName);
        return MO_RC_NO_FS_ENTRY;
    }

    auto *handle = static_cast<MoHandle_t *>(VUD_CALLOC(1, sizeof(MoHandle_t)));
    if (handle != nullptr) {
        handle->quiet.qf_fd = -1;
        handle->fullName = copyText(fullName);
        handle->fileSystemName = copyText(fsName);
    }
    if (handle == nullptr || handle->fullName == nullptr || handle->fileSystemName == nullptr) {
        if (report)
            fprintf(stderr, "moPrepareFile: Out of memory!\n");
        freeHandle(handle);
        return MO_RC_NO_MEMORY;
    }
    handle->extObjId = fileSpec->extObjId;
    handle->sid = optionsP != nullptr ? optionsP->dmSessionId : 0;
    handle->attr = *attrib;
    handle->descriptor = -1;
    mkMigFile &rec = handle->workRecord;
    rec.extObjId = fileSpec->extObjId;
    snprintf(rec.fsName, sizeof rec.fsName, "%s", fsName);
    snprintf(rec.path, sizeof rec.path, "%s", fullName);
    rec.fd = -1;
    rec.sid = handle->sid;
    rec.token = DM_NO_TOKEN;
    handleInit(&rec.handle);
    handleInit(&rec.fsHandle);
    *handleOut = handle;
    return 0;
}

// The return code of a file whose prepare failed with err (errno set to
// it), with its message where the failure is unexpected.
int moPrepareFailed(const char *fullName, int err) {
    TRACE(TR_SM, "moPrepareFile(%s): can't migrate the file due to errno(%d), reason(%s)\n",
          fullName, err, strerror(err));
    int rc;
    switch (err) {
    case EPERM:
        TRACE(TR_SM, "moPrepareFile(%s): Trying to migrate a non-regular file.\n", fullName);
        rc = MO_RC_UNEXPECTED;
        break;
    case EIO:
        TRACE(TR_SM, "moPrepareFile(%s): migration disabled, can't migrate.\n", fullName);
        rc = MO_RC_DISABLED;
        break;
    case EBADF:
        TRACE(TR_SM, "moPrepareFile(%s): Not on migrating file system.\n", fullName);
        rc = MO_RC_NOT_MANAGED;
        break;
    case EACCES:
        TRACE(TR_SM, "moPrepareFile(%s): migration is not allowed.\n", fullName);
        rc = MO_RC_NOT_ALLOWED;
        break;
    case EBUSY:
        TRACE(TR_SM, "moPrepareFile(%s): file is busy, can't migrate.\n", fullName);
        rc = MO_RC_BUSY;
        break;
    case EEXIST:
        TRACE(TR_SM, "moPrepareFile(%s): transitory file is already exist, can't migrate.\n",
              fullName);
        rc = MO_RC_BUSY;
        break;
    case EALREADY:
        TRACE(TR_SM, "moPrepareFile(%s): file is already migrated or being migrated.\n",
              fullName);
        rc = MO_RC_ALREADY_MIGRATED;
        break;
    default:
        TRACE(TR_SM, "moPrepareFile(%s): unknown error: errno(%d), reason(%s).\n", fullName, err,
              strerror(err));
        rc = MO_RC_UNEXPECTED;
        break;
    }
    if (rc == MO_RC_UNEXPECTED)
        unexpectedErrno("moPrepareFile", err, fullName);
    errno = err;
    return rc;
}

// The prepare of a file after its DMAPI step succeeded: the send's modes
// and the caller's attributes, by the entry of its file system (known:
// as its readying found it; else looked up).  0 or 862 with *handleOut;
// else the file is given up (changed since the scan, or its file system's
// entry gone).
int moPrepareDone(MoHandle_t *handle, MoHandle_t **handleOut, Attrib *attrib, Sess_o *session,
                  const HsmFsEntry *known) {
    const char *fullName = handle->fullName;
    mkMigFile &rec = handle->workRecord;
    HsmFsEntry looked;
    if (known == nullptr && !fsEntryOf(handle->fileSystemName, looked)) {
        fprintf(stderr, "Cannot get file system entry of %s\n", handle->fileSystemName);
        moAbort(handle);
        return MO_RC_NO_FS_ENTRY;
    }
    const HsmFsEntry &entry = known != nullptr ? *known : looked;
    // The scan took this file for one with a server copy (premigrated, or
    // a stub migrated again for partial recall), so its data is not sent
    // again.  Written since the scan, it is resident now under the right
    // the prepare holds: made a stub, it would keep the old copy's bytes.
    // It is given back as changed; a later run migrates it afresh.
    if (migState(attrib) != 0 && rec.resStat == DMI_MIG_RESIDENT) {
        TRACE(TR_SM, "moPrepareFile(%s): resident since the scan saw a server copy: changed.\n",
              fullName);
        moAbort(handle);
        errno = ECONNABORTED;
        return MO_RC_FILE_CHANGED;
    }

    int rc = 0;
    const bool compressed = (attrib->flagsA & ATTRIB_A_COMPRESSED) != 0;
    if (rec.resStat != DMI_FINISH_STUB) {
        const uint64_t sizeMB = rec.fileSize >> 20;
        const bool partial = session != nullptr && session->sessTestFuncMap(kFuncPartialRetrieve);
        if (partial && entry.m_minPartial > 0 && sizeMB >= static_cast<uint64_t>(entry.m_minPartial) &&
            !compressed) {
            TRACE(TR_SMLOG, "moPrepareFile: Turning PFR on and compression off for %s\n",
                  fullName);
            rec.flag1 |= MO_FLAG_PARTIAL;
            rc = MO_RC_PARTIAL_RECALL;
        } else if (entry.m_minStream > 0 && sizeMB >= static_cast<uint64_t>(entry.m_minStream)) {
            TRACE(TR_SM, "moPrepareFile: Turning STREAMING recall mode on for %s\n", fullName);
            rec.flag1 |= MO_FLAG_STREAMING;
        }
    }
    if (compressed) {
        rec.flag1 &= ~MO_FLAG_PARTIAL;
        rec.flag1 = (rec.flag1 & ~MO_FLAG_UNCOMPRESSED) | MO_FLAG_COMPRESSED;
    } else {
        rec.flag1 = (rec.flag1 & ~MO_FLAG_COMPRESSED) | MO_FLAG_UNCOMPRESSED;
    }
    attrib->objSize = rec.fileSize;
    if (rec.poolKnown && handleIsValid(&rec.handle)) {
        // The prepare read the file's status under its right (as root): the
        // send reads the same inode by its handle, with that size as the
        // size at its open, and asks for neither again.  A file cut short
        // since fails the send; one changed since fails the finish's check.
        dmiRecallContext_t &c = handle->sendContext;
        c.hanp = rec.handle.hanp;
        c.hlen = rec.handle.hlen;
        c.token = DM_NO_TOKEN;
        c.sizeKnown = 1;
        c.size = rec.fileSize;
        handle->context = &c;
    }
    attrib->dep.mtime = static_cast<int32_t>(rec.mtime);
    attrib->dep.ctime = static_cast<int32_t>(rec.ctime);
    attrib->dep.atime = static_cast<int32_t>(rec.atime);
    *handleOut = handle;
    return rc;
}

// The prepare an item's TL_START takes when its batch prepared it: the
// kept handle (prepared) or the kept errno (the prepare failed), settled
// as the file's own prepare would settle it.
int moPrepareKept(TxnBlock *item, MoHandle_t **handleOut) {
    *handleOut = nullptr;
    MoHandle_t *kept = item->migcbData;
    const int err = item->migPreparedErr;
    item->migcbData = nullptr;
    item->migPrepared = 0;
    item->migPreparedErr = 0;
    const char *fullName = fmGetFullName(item->fileSpec);
    TRACE(TR_SM, "moPrepareFile(%s)... (prepared with its batch)\n",
          fullName != nullptr ? fullName : "");
    if (err != 0)
        return moPrepareFailed(fullName != nullptr ? fullName : "", err);
    if (kept == nullptr)
        return MO_RC_INVALID;
    int rc = moPrepareDone(kept, handleOut, &item->attrib, item->session, nullptr);
    // The send goes now: the descriptor its batch took for its reads is
    // the one it reads through (else it was closed with the given-up file).
    if (*handleOut != nullptr)
        dmiPrepareQuietUse((*handleOut)->sid, &(*handleOut)->workRecord, &(*handleOut)->quiet);
    return rc;
}

} // namespace

int moPrepareFile(MoHandle_t **handleOut, fileSpec_t *fileSpec, Attrib *attrib, Sess_o *session) {
    if (handleOut == nullptr || fileSpec == nullptr || attrib == nullptr) {
        TRACE(TR_SM, "moPrepareFile: invalid parameters passed!\n");
        return MO_RC_INVALID;
    }
    MoHandle_t *handle = nullptr;
    HsmFsEntry entry;
    if (int rc = moPrepareReady(&handle, fileSpec, attrib, true, entry))
        return rc;
    if (dmiEntryPrepareMigrate(handle->sid, &handle->workRecord) != 0) {
        const int err = errno;
        int rc = moPrepareFailed(handle->fullName, err);
        freeHandle(handle);
        errno = err;
        return rc;
    }
    return moPrepareDone(handle, handleOut, attrib, session, &entry);
}

void moPrepareFiles(TxnBlock *const *items, unsigned n) {
    std::vector<TxnBlock *> batch;
    std::vector<MoHandle_t *> handles;
    std::vector<mkMigFile *> recs;
    for (unsigned i = 0; i < n; i++) {
        TxnBlock *item = items[i];
        if (item == nullptr || item->migPrepared || item->migcbData != nullptr ||
            item->fileSpec == nullptr)
            continue;
        MoHandle_t *handle = nullptr;
        HsmFsEntry entry;
        if (moPrepareReady(&handle, item->fileSpec, &item->attrib, false, entry) != 0)
            continue; // its own prepare reports it at its turn
        batch.push_back(item);
        handles.push_back(handle);
        recs.push_back(&handle->workRecord);
    }
    if (batch.size() < 2) {
        // Nothing to share: each file goes its own way at its turn.
        for (MoHandle_t *handle : handles)
            freeHandle(handle);
        return;
    }
    TRACE(TR_SM, "moPrepareFiles: %zu files prepared together\n", batch.size());
    const unsigned m = static_cast<unsigned>(batch.size());
    std::vector<int> results(m), errs(m);
    std::vector<vud_quiet_t> quiets(m);
    dmiEntryPrepareMigrateMany(handles[0]->sid, recs.data(), m, results.data(), errs.data(),
                               quiets.data());
    for (unsigned k = 0; k < m; k++) {
        TxnBlock *item = batch[k];
        item->migPrepared = 1;
        // Each prepared file keeps its send's descriptor in its handle
        // until its TL_START (or until it is given up: freeHandle).
        handles[k]->quiet = quiets[k];
        if (results[k] == 0) {
            item->migcbData = handles[k];
            item->migPreparedErr = 0;
        } else {
            freeHandle(handles[k]);
            item->migPreparedErr = errs[k] != 0 ? errs[k] : EIO;
        }
    }
}

int FinishMigout(MoHandle_t *handle, int *rcOut) {
    if (handle == nullptr) {
        TRACE(TR_SM, "FinishMigout: invalid parameters passed!\n");
        if (rcOut != nullptr)
            *rcOut = MO_RC_INVALID;
        return MO_RC_INVALID;
    }
    int rc = 0;
    errno = 0;
    if (dmiEntryFinishMigrate(handle->sid, &handle->workRecord) != 0)
        rc = errno == ECONNABORTED ? MO_RC_FILE_CHANGED : MO_RC_UNEXPECTED;
    const int err = errno;
    TRACE(TR_SM, "%s: FinishMigout(%s): returns(%d)\n", who(), nameOf(handle), rc);
    if (handle->descriptor != -1) {
        close(handle->descriptor);
        handle->descriptor = -1;
    }
    errno = err;
    if (rcOut != nullptr)
        *rcOut = rc;
    return rc;
}

int moPremigrateFile(MoHandle_t *handle) {
    if (handle == nullptr) {
        TRACE(TR_SM, "moPremigrateFile: invalid parameters passed!\n");
        return MO_RC_INVALID;
    }
    handle->workRecord.resStat = DMI_FINISH_PREMIGRATE;
    const uint64_t space = handle->attr.dep.sizeKB;
    int rc = FinishMigout(handle, nullptr);
    const int err = errno;
    if (rc == 0)
        updateStatusFile(handle, space, 0, 0);
    TRACE(TR_SM, "%s: moPremigrateFile(%s): returns(%d)\n", who(), nameOf(handle), rc);
    if (rc != 0)
        unexpectedErrno("moPremigrateFile", err, handle->fullName);
    freeHandle(handle);
    errno = err;
    return rc;
}

namespace {

// The work record of a file about to be made a stub: its id, the size of
// its stub (by the file system's entry) and its mode flags.
void stubRecordReady(MoHandle_t *handle, const HsmFsEntry &entry, bool compressed) {
    mkMigFile &rec = handle->workRecord;
    rec.extObjId = handle->extObjId;
    unsigned defaultStub = 0;
    getStubSizeDefault(handle->fileSystemName, &defaultStub);
    rec.dataSize = static_cast<uint64_t>(
        moStubSizeFor(entry.m_stubsize, defaultStub, rec.fileSize));

    TRACE(TR_SM, "moMakeStubFile: resStat(%d), flag1(%x), compressed(%d)\n", rec.resStat,
          rec.flag1, compressed ? 1 : 0);
    if (rec.resStat == 3 && compressed) {
        rec.flag1 &= ~MO_FLAG_PARTIAL;
        rec.flag1 = (rec.flag1 & ~MO_FLAG_UNCOMPRESSED) | MO_FLAG_COMPRESSED;
    }
    rec.resStat = DMI_FINISH_STUB;
}

// The result of a stub step as FinishMigout gives it, for the two halves.
int stubHalfResult(MoHandle_t *handle, int dmiRc) {
    int rc = dmiRc == 0 ? 0 : errno == ECONNABORTED ? MO_RC_FILE_CHANGED : MO_RC_UNEXPECTED;
    const int err = errno;
    if (handle->descriptor != -1) {
        close(handle->descriptor);
        handle->descriptor = -1;
    }
    errno = err;
    return rc;
}

// The events, rights and checks of every pending file not yet taken, one
// request a session (and 64 files).
void takePending(std::deque<PendingRecords> &pending) {
    std::vector<bool> done(pending.size(), false);
    for (size_t i = 0; i < pending.size(); i++) {
        if (done[i] || pending[i].taken)
            continue;
        const uint64_t sid = pending[i].handle->sid;
        std::vector<mkMigFile *> recs;
        std::vector<dmiStubHalf *> halves;
        for (size_t k = i; k < pending.size(); k++)
            if (!done[k] && !pending[k].taken && pending[k].handle->sid == sid) {
                done[k] = true;
                pending[k].taken = true;
                recs.push_back(&pending[k].handle->workRecord);
                halves.push_back(&pending[k].handle->stubHalf);
            }
        std::vector<int> results(recs.size());
        dmiFinishStubRecordsTakeMany(sid, recs.data(), halves.data(), results.data(),
                                     static_cast<unsigned>(recs.size()));
    }
}

// The records of every pending file set, one request a session (and 64
// files), once each is taken; each file's half then held (its punch
// waits in tPunches), left to the whole step (its work record as it was)
// or failed.
void setPendingRecords() {
    std::deque<PendingRecords> pending;
    pending.swap(tPending);
    takePending(pending);
    std::vector<bool> done(pending.size(), false);
    for (size_t i = 0; i < pending.size(); i++) {
        if (done[i])
            continue;
        const uint64_t sid = pending[i].handle->sid;
        std::vector<mkMigFile *> recs;
        std::vector<dmiStubHalf *> halves;
        for (size_t k = i; k < pending.size(); k++)
            if (!done[k] && pending[k].handle->sid == sid) {
                done[k] = true;
                recs.push_back(&pending[k].handle->workRecord);
                halves.push_back(&pending[k].handle->stubHalf);
            }
        dmiFinishStubRecordsSet(sid, recs.data(), halves.data(), static_cast<unsigned>(recs.size()));
    }
    for (PendingRecords &p : pending) {
        MoHandle_t *handle = p.handle;
        if (handle->stubHalf.state == DMI_STUB_HALF_NONE) {
            handle->workRecord = p.saved;
        } else if (handle->stubHalf.state == DMI_STUB_HALF_FAILED) {
            errno = handle->stubHalf.err;
            stubHalfResult(handle, -1);
        } else if (handle->stubHalf.state == DMI_STUB_HALF_HELD) {
            tPunches.push_back(handle);
        }
        TRACE(TR_SM, "%s: moStubRecords(%s): half(%d)\n", who(), nameOf(handle),
              handle->stubHalf.state);
    }
}

// The punches of every file in tPunches, one request a session (and 64
// files), each file's change check right before it; each half then
// _DONE with its result, which its own moMakeStubFile reports.
void punchPending() {
    std::vector<MoHandle_t *> punches;
    punches.swap(tPunches);
    std::vector<bool> done(punches.size(), false);
    for (size_t i = 0; i < punches.size(); i++) {
        if (done[i])
            continue;
        const uint64_t sid = punches[i]->sid;
        std::vector<mkMigFile *> recs;
        std::vector<dmiStubHalf *> halves;
        for (size_t k = i; k < punches.size(); k++)
            if (!done[k] && punches[k]->sid == sid) {
                done[k] = true;
                recs.push_back(&punches[k]->workRecord);
                halves.push_back(&punches[k]->stubHalf);
            }
        dmiFinishStubPunchMany(sid, recs.data(), halves.data(), static_cast<unsigned>(recs.size()));
    }
}

} // namespace

int moStubRecords(MoHandle_t *handle, const char *fileSystemName, bool compressed) {
    if (handle == nullptr || handle->stubHalf.state != DMI_STUB_HALF_NONE)
        return MO_RC_INVALID;
    HsmFsEntry entry;
    if (!fsEntryOf(fileSystemName, entry))
        return 1; // moMakeStubFile says so and aborts the file
    // Its event, right and checks, then its records, go with those of the
    // other files (setPendingRecords at the first moMakeStubFile); one
    // that cannot be split is made a stub whole there from the record as
    // it was, kept here before it is readied.
    tPending.emplace_back(handle, handle->workRecord, false);
    stubRecordReady(handle, entry, compressed);
    return 0;
}

int moMakeStubFile(MoHandle_t *handle, const char *fileSystemName, bool compressed) {
    if (handle == nullptr) {
        TRACE(TR_SM, "moMakeStubFile: invalid parameters passed!\n");
        return MO_RC_INVALID;
    }
    // The records of the files before it first: one request, and the
    // first punch of all of them (one request) syncs them all.
    setPendingRecords();
    punchPending();
    const bool wasMigrated = migState(&handle->attr) == 2;
    uint64_t migratedSize = 0;
    if (!wasMigrated)
        migratedSize = handle->attr.dep.sizeKB;
    int rc;
    if (handle->stubHalf.state == DMI_STUB_HALF_DONE) {
        // Punched with the files beside it: its result.
        errno = handle->stubHalf.err;
        rc = stubHalfResult(handle, handle->stubHalf.err == 0 ? 0 : -1);
    } else if (handle->stubHalf.state == DMI_STUB_HALF_HELD) {
        rc = stubHalfResult(handle, dmiFinishStubPunch(handle->sid, &handle->workRecord,
                                                       &handle->stubHalf));
    } else if (handle->stubHalf.state == DMI_STUB_HALF_FAILED) {
        // Its first half failed and finished the migration.
        errno = handle->stubHalf.err;
        rc = stubHalfResult(handle, -1);
    } else {
        HsmFsEntry entry;
        if (!fsEntryOf(fileSystemName, entry)) {
            fprintf(stderr, "Cannot get file system entry of %s\n",
                    fileSystemName != nullptr ? fileSystemName : "");
            // The prepared file is not left in migration.
            moAbort(handle);
            return MO_RC_NO_FS_ENTRY;
        }
        stubRecordReady(handle, entry, compressed);
        rc = FinishMigout(handle, nullptr);
    }
    const int err = errno;
    if (rc == 0 && !wasMigrated)
        updateStatusFile(handle, 0, migratedSize, migState(&handle->attr) == 1 ? 2 : 1);
    TRACE(TR_SM, "%s: moMakeStubFile(%s): returns(%d)\n", who(), nameOf(handle), rc);
    if (rc == MO_RC_FILE_CHANGED)
        nlprintf(9249, handle->fullName, "", "");
    else if (rc != 0)
        unexpectedErrno("moMakeStubFile", err, handle->fullName);
    freeHandle(handle);
    errno = err;
    return rc;
}

int moAbort(MoHandle_t *handle) {
    if (handle == nullptr) {
        TRACE(TR_SM, "moAbort: invalid parameters passed!\n");
        return MO_RC_INVALID;
    }
    int rc;
    // A file whose records wait is given up without them (its work
    // record as it was when its event was not asked yet).
    PendingRecords was{};
    if (forgetPending(handle, &was) && !was.taken)
        handle->workRecord = was.saved;
    if (handle->stubHalf.state == DMI_STUB_HALF_HELD ||
        handle->stubHalf.state == DMI_STUB_HALF_READY) {
        // Its stub records are set (or to be set) under the right it holds.
        rc = stubHalfResult(handle, dmiFinishStubDrop(handle->sid, &handle->workRecord,
                                                      &handle->stubHalf));
    } else if (handle->stubHalf.state == DMI_STUB_HALF_FAILED ||
               handle->stubHalf.state == DMI_STUB_HALF_DONE) {
        rc = 0; // finished by its first half, or by its punch
    } else {
        handle->workRecord.resStat = DMI_FINISH_ABORT;
        rc = FinishMigout(handle, nullptr);
    }
    const int err = errno;
    TRACE(TR_SM, "%s: moAbort(%s): returns(%d)\n", who(), nameOf(handle), rc);
    freeHandle(handle);
    errno = err;
    return rc;
}

int moUpdateServer(Sess_o *session, Attrib *attrib, const s_midExtObjId *externalObjectId,
                   uint32_t fileSpaceId, const char *fileSpaceName, const char *fileName) {
    if (attrib == nullptr || externalObjectId == nullptr || fileSpaceName == nullptr ||
        fileName == nullptr)
        return MO_RC_INVALID;
    hsmTxnObject *txn = hsmTlNewTransaction(session, nullptr, 0, nullptr);
    if (txn == nullptr)
        return MO_RC_NO_MEMORY;
    const uint32_t byteLimit =
        optionsP != nullptr ? static_cast<uint32_t>(optionsP->txnbytelimit) : 0;
    const uint16_t maxObjects = session != nullptr ? session->sessGetUint16(25) : 1;
    const uint8_t verbosity = optionsP != nullptr ? static_cast<uint8_t>(optionsP->verbose) : 0;
    int rc = hsmTlInitialzeEx(txn, byteLimit, maxObjects != 0 ? maxObjects : 1, verbosity);
    if (rc == 0) {
        hsmTlSetTxnType(txn, TL_TYPE_SPACE_MGMT);
        rc = hsmTlInit(txn);
    }
    if (rc != 0) {
        TRACE(TR_SM, "\nError %d from hsmTlInit.\n", rc);
        hsmTlDeleteTransaction(txn);
        return rc;
    }
    hsmTlRegMigrCB(txn, MigrCallBack);
    attrib->flagsA = static_cast<uint8_t>((attrib->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                          (2 << ATTRIB_A_MIGSTATE_SHIFT));
    fileSpec_t *spec = fmNewFileSpec(fileSpaceName, fileName, "");
    if (spec == nullptr) {
        hsmTlDeleteTransaction(txn);
        return MO_RC_NO_MEMORY;
    }
    fmSetfsID(spec, fileSpaceId);
    spec->extObjId = *externalObjectId;
    unsigned char hbytes[VUD_HSM_HANDLE_SIZE];
    uint16_t hlen = 0;
    rc = vudGetHsmHandle(spec, hbytes, &hlen);
    if (rc == 0) {
        xdsm_handle_t h;
        h.hanp = hbytes;
        h.hlen = hlen;
        dm_ino_t ino = 0;
        if (handleGetIno(&h, &ino) != 1) {
            rc = MO_RC_UNEXPECTED;
        } else if (ino > 0xFFFFFFFFull) {
            fprintf(stderr,
                    "Migrated file %s can't be updated on the server: inode value exceeds "
                    "server attribute range\n",
                    fmGetFullName(spec));
            rc = MO_RC_INODE_RANGE;
        } else {
            attrib->dep.inode = static_cast<uint32_t>(ino);
            std::string joined = std::string(fileSpaceName) + fileName;
            struct stat st;
            if (stat(joined.c_str(), &st) == 0) {
                attrib->mode = st.st_mode;
                attrib->dep.mode = st.st_mode;
                attrib->dep.ctime = static_cast<int32_t>(st.st_ctime);
            }
            rc = hlSetHandleForm(attrib, hbytes, hlen);
            int preset = 0;
            if (rc == 0)
                rc = hsmTlMigrObj(txn, TL_KIND_MIGR_UPDATE, spec, attrib, TL_MIG_UPDATE, &preset);
            if (rc != 0) {
                TRACE(TR_SM, "\nError %d from hsmTlMigrUpd of %s filespace\n", rc, fileSpaceName);
            } else {
                // The update reaches the server only now: its outcome is
                // the result.
                rc = hsmTlEnd(txn);
            }
        }
    }
    fmDeleteFileSpec(spec);
    hsmTlDeleteTransaction(txn);
    return rc;
}
