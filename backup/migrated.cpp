#include "backup/migrated.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <strings.h>

#include "backup/func_spec_info.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "fileio/client_misc.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The process-wide mutex of the lists: made once, kept for the process.
pthread_once_t bmOnce = PTHREAD_ONCE_INIT;
MutexDesc *bmMutex = nullptr;
std::atomic<int> bmCreations{0};

void makeBmMutex() {
    bmMutex = pkCreateMutex();
    bmCreations.fetch_add(1);
}

MutexDesc *listMutex() {
    pthread_once(&bmOnce, makeBmMutex);
    return bmMutex;
}

constexpr uint64_t NO_SESSION = 0;
constexpr uint64_t INVALID_SESSION = ~0ULL;
constexpr uint8_t INCLEXCL_ENCRYPTION = 12;

void setMigState(Attrib *a, unsigned state) {
    a->flagsA = static_cast<uint8_t>((a->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                     ((state << ATTRIB_A_MIGSTATE_SHIFT) & ATTRIB_A_MIGSTATE_MASK));
}

unsigned migStateOf(const Attrib *a) {
    return (a->flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

bool zeroId(const s_midExtObjId &id) {
    for (uint8_t b : id.bytes)
        if (b != 0)
            return false;
    return true;
}

bool encryptedByOptions(const char *path) {
    clientOptions *opts = optGetThreadOptionP();
    if (opts == nullptr || opts->inclExcl == nullptr)
        return false;
    inclExclObj *ie = opts->inclExcl;
    return inclExclObj::checkIncludeExclude(ie, ie->fileInExList, path, INCLEXCL_ENCRYPTION, 1, 0) ==
           MX_MODE_INCLUDE;
}

// The code of a failed DMAPI handle by errno; EBADF (not a managed file)
// gives 0.
int handleFailureCode(int err, const char *name) {
    switch (err) {
    case EPERM:
    case EACCES:
        return 106;
    case ENOENT:
        return 104;
    case EBADF:
        return 0;
    case ENOTDIR:
        return 105;
    case ENAMETOOLONG:
        return 128;
    case ELOOP:
        return 118;
    default: {
        char *text = nullptr;
        nlMessage(&text, 9016, name);
        if (text != nullptr) {
            fputs(text, stderr);
            VUD_FREE(text);
        }
        return 179;
    }
    }
}

// Appends an entry, growing the list by a step when the next entry would
// fill it.  0 or 102 (the list is then as it was).
int appendEntry(BackMigrList **listP, BackMigrEntry *entry) {
    BackMigrList *list = *listP;
    if (list == nullptr) {
        list = static_cast<BackMigrList *>(VUD_CALLOC(1, sizeof(BackMigrList)));
        if (list == nullptr)
            return 102;
        list->entries =
            static_cast<BackMigrEntry **>(VUD_CALLOC(BM_LIST_STEP + 1, sizeof(BackMigrEntry *)));
        if (list->entries == nullptr) {
            VUD_FREE(list);
            return 102;
        }
        list->capacity = BM_LIST_STEP;
        *listP = list;
    }
    if (list->count + 1 >= list->capacity) {
        uint32_t grown = list->capacity + BM_LIST_STEP;
        void *p = VUD_REALLOC(list->entries, (grown + 1) * sizeof(BackMigrEntry *));
        if (p == nullptr)
            return 102;
        list->entries = static_cast<BackMigrEntry **>(p);
        for (uint32_t i = list->count; i <= grown; ++i)
            list->entries[i] = nullptr;
        list->capacity = grown;
        TRACE(TR_INCR, "backmigr::InsBackMigrList(): list grows to %u entries.\n", grown);
    }
    list->entries[list->count++] = entry;
    list->entries[list->count] = nullptr;
    return 0;
}

} // namespace

bool bmDmapiFileState::managed(const char *fsName) {
    return IsTarnwellInstalled(fsName) == 0;
}

int bmDmapiFileState::migState(uint64_t sid, const char *path, s_midExtObjId *id) {
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    snprintf(rec->path, sizeof rec->path, "%s", path);
    rec->fd = -1;
    rec->token = DM_NO_TOKEN;
    if (dmiSetMigHandle(sid, rec.get()) != 0)
        return -1;
    int state = dmiGetFileMigStat(sid, rec->handle, DM_NO_TOKEN, id);
    int err = errno;
    dmiUnsetMigHandle(sid, rec.get());
    errno = err;
    return state;
}

void bmContextFromOptions(bmContext *ctx) {
    clientOptions *opts = optGetThreadOptionP();
    if (ctx == nullptr || opts == nullptr)
        return;
    ctx->sid = opts->dmSessionId;
    ctx->skipMigrated = opts->skipmigrated != 0;
    ctx->memoryEfficient = opts->memoryefficientbackup != 0;
    ctx->sameServer = strcasecmp(opts->migrateserver, opts->servername) == 0;
}

int procBackMigr(bmContext *ctx, fileSpec_t *spec, Attrib *attrib, int requestCode, int archive) {
    if (ctx == nullptr || spec == nullptr || attrib == nullptr || ctx->state == nullptr ||
        ctx->list == nullptr)
        return 0;
    if (fioObjType(attrib) != ATTRIB_KIND_FILE || fioIsSymlinkAttrib(attrib))
        return 0;
    if (ctx->sid == NO_SESSION || ctx->sid == INVALID_SESSION) {
        TRACE(TR_INCR, "procBackMigr: dmiSessId(%s).\n",
              ctx->sid == NO_SESSION ? "NO_SESSION" : "INVALID_SESSION");
        return 0;
    }
    if (!ctx->state->managed(ctx->fsName)) {
        TRACE(TR_INCR, "procBackMigr: %s is not HSM-managed.\n", ctx->fsName);
        return 0;
    }
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return 102;

    s_midExtObjId local{};
    errno = 0;
    int state = ctx->state->migState(ctx->sid, name, &local);
    if (state == -1) {
        int err = errno;
        char *text = nullptr;
        nlMessage(&text, 9515, hsmWhoAmI(nullptr), strerror(err));
        if (text != nullptr) {
            LogMsg(text);
            VUD_FREE(text);
        }
        int rc = handleFailureCode(err, name);
        if (rc == 0 && requestCode == 0)
            setMigState(attrib, 0);
        return rc;
    }
    const bool migrated = bmIsMigratedState(state);
    if (state == BM_STATE_RESIDENT) {
        setMigState(attrib, 0);
        return 0;
    }
    if (!migrated && state != BM_STATE_PREMIGRATED) {
        if (requestCode == 0)
            setMigState(attrib, 0);
        return 0;
    }
    if (zeroId(local)) {
        TRACE(TR_INCR, "procBackMigr(%s): local extObjID is zeros, request(%d)!\n", name, requestCode);
        setMigState(attrib, 0);
        return 0;
    }
    const unsigned localState = migrated ? 2 : 1;
    if (migrated && ctx->skipMigrated) {
        setMigState(attrib, 2);
        memcpy(attrib->dep.objId, local.bytes, MID_EXT_OBJ_ID_SIZE);
        TRACE(TR_INCR, "procBackMigr(%s): file is skipped due to SKIPMIGRATED option set to yes!\n", name);
        return BM_RC_SKIPPED;
    }
    if (requestCode != 0) {
        bool stateDiffers = migStateOf(attrib) != localState;
        bool idDiffers = memcmp(attrib->dep.objId, local.bytes, MID_EXT_OBJ_ID_SIZE) != 0;
        if (!stateDiffers && !idDiffers)
            return BM_RC_SKIPPED;
        setMigState(attrib, localState);
        memcpy(attrib->dep.objId, local.bytes, MID_EXT_OBJ_ID_SIZE);
    } else {
        setMigState(attrib, localState);
        memcpy(attrib->dep.objId, local.bytes, MID_EXT_OBJ_ID_SIZE);
        if (!migrated)
            return 0;
        bool (*encrypted)(const char *) = ctx->encrypted ? ctx->encrypted : encryptedByOptions;
        if (encrypted(name))
            return 0;
    }
    if (ctx->server == nullptr)
        return 0;

    std::string alias;
    Attrib copy{};
    ServerAttrib serverAttrib{};
    int rc = ctx->server->migratedCopy(local, &alias, &copy, &serverAttrib);
    Attrib localCopy = *attrib;
    int cmp = rc == 0 ? fioCmpAttribs(&copy, &localCopy, nullptr) : -2;
    if (rc != 0 || cmp != 0) {
        TRACE(TR_INCR, "procBackMigr(%s): rc(%d), cmpVal(%d), sameServer(%d)\n", name, rc, cmp,
              ctx->sameServer);
        return 0;
    }
    TRACE(TR_INCR, "procBackMigr(%s): found alias(%s) on the server, proceed with %s!\n", name,
          alias.c_str(), requestCode != 0 ? "attributes update" : "inline operation");

    auto *entry = static_cast<BackMigrEntry *>(VUD_CALLOC(1, sizeof(BackMigrEntry)));
    fileSpec_t *specCopy = entry != nullptr ? fmFileSpecDup(spec) : nullptr;
    if (entry != nullptr && specCopy != nullptr) {
        entry->spec = specCopy;
        entry->attrib = *attrib;
        entry->requestCode = requestCode;
        entry->archive = archive;
        // The server names the copy by its path and name below the file space.
        std::string pathAndName = std::string(spec->hl != nullptr ? spec->hl : "") +
                                  (spec->ll != nullptr ? spec->ll : "");
        entry->aliasDiffers = alias.empty() || alias != pathAndName;
        if (ctx->sameServer)
            memcpy(entry->restoreOrder, serverAttrib.restoreOrder, sizeof entry->restoreOrder);
        if (appendEntry(ctx->list, entry) == 0) {
            TRACE(TR_INCR, "backmigr::procBackMigr(): Insert into BackMigrList.\n");
            return BM_RC_RECORDED;
        }
    }
    // Out of memory: what was recorded so far goes out before the list is
    // dropped, so no file that answered 814 is silently left out; this one
    // fails with 102 for the producer to report.
    if (specCopy != nullptr)
        fmDeleteFileSpec(specCopy);
    if (entry != nullptr)
        VUD_FREE(entry);
    if (ctx->queue != nullptr)
        doBackMigr(ctx, archive ? BM_KIND_ARCHIVE_FROM_COPY : BM_KIND_BACKUP_FROM_COPY, "", 1);
    DestroyBackMigrList(ctx->list);
    return 102;
}

int SortAscndCmp(const void *a, const void *b) {
    const BackMigrEntry *x = *static_cast<const BackMigrEntry *const *>(a);
    const BackMigrEntry *y = *static_cast<const BackMigrEntry *const *>(b);
    for (int i = 0; i < 5; ++i) {
        if (x->restoreOrder[i] != y->restoreOrder[i])
            return x->restoreOrder[i] < y->restoreOrder[i] ? -1 : 1;
    }
    return 0;
}

int doBackMigr(bmContext *ctx, int passKind, const char *description, int destroyAfter) {
    if (ctx == nullptr || ctx->queue == nullptr || ctx->list == nullptr)
        return 109;
    MutexDesc *mutex = listMutex();
    BackMigrList *list = *ctx->list;
    if (list == nullptr || list->count == 0)
        return 0;
    qsort(list->entries, list->count, sizeof(BackMigrEntry *), SortAscndCmp);
    if (mutex != nullptr)
        pkAcquireMutex(mutex);
    bmQueue *q = ctx->queue;
    for (uint32_t i = 0; i < list->count; ++i) {
        BackMigrEntry *e = list->entries[i];
        int rc;
        if (passKind == BM_KIND_BACKUP_FROM_COPY) {
            if (e->requestCode != 0) {
                rc = q->backUpdAttr(BM_KIND_UPDATE_ATTRIBS, e->attrib, e->requestCode, e->spec);
            } else {
                rc = e->aliasDiffers ? q->migrObj(BM_KIND_MIGRATED_OBJECT, 2, e->attrib, e->spec) : 0;
                if (rc == 0)
                    rc = q->backObj(BM_KIND_BACKUP_FROM_COPY, e->attrib, e->spec);
            }
        } else {
            rc = q->archFile(e->archive ? BM_KIND_ARCHIVE_VARIANT : BM_KIND_ARCHIVE_FROM_COPY, e->attrib,
                             description != nullptr ? description : "", e->spec);
        }
        if (rc != 0) {
            TRACE(TR_INCR, "doBackMigr: type(%d), failed with rc(%d) for (%s)\n", passKind, rc,
                  fmGetFullName(e->spec));
            q->failed(e->spec, rc);
        }
    }
    q->flush();
    if (mutex != nullptr)
        pkReleaseMutex(mutex);
    if (destroyAfter || ctx->memoryEfficient)
        DestroyBackMigrList(ctx->list);
    return 0;
}

int checkBMListSize(const bmContext *ctx, uint32_t limit) {
    if (ctx == nullptr || ctx->list == nullptr || *ctx->list == nullptr)
        return 0;
    return (*ctx->list)->count >= limit ? 1 : 0;
}

void DestroyBackMigrList(BackMigrList **listP) {
    if (listP == nullptr || *listP == nullptr)
        return;
    BackMigrList *list = *listP;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i] != nullptr) {
            fmDeleteFileSpec(list->entries[i]->spec);
            VUD_FREE(list->entries[i]);
        }
    }
    VUD_FREE(list->entries);
    VUD_FREE(list);
    *listP = nullptr;
}

int bmMutexCreations() {
    return bmCreations.load();
}

// ---- The list emptied into the transaction producer -------------------------

int bmProducerQueue::backObj(int kind, const Attrib &attrib, fileSpec_t *spec) {
    Attrib a = attrib;
    return tlBackObj(producer_, kind, request_, &a, spec);
}

int bmProducerQueue::migrObj(int kind, int request, const Attrib &attrib, fileSpec_t *spec) {
    Attrib a = attrib;
    int reason = 0;
    int rc = tlMigrObj(producer_, kind, spec, &a, request, &reason);
    return rc != 0 ? rc : reason;
}

int bmProducerQueue::backUpdAttr(int kind, const Attrib &attrib, int requestCode, fileSpec_t *spec) {
    Attrib a = attrib;
    return tlBackUpdAttr(producer_, kind, request_, &a, requestCode, spec);
}

int bmProducerQueue::archFile(int kind, const Attrib &attrib, const char *description, fileSpec_t *spec) {
    Attrib a = attrib;
    return tlArchFile(producer_, kind, request_, &a, nullptr, description, spec);
}

int bmProducerQueue::flush() {
    return tlFlush(producer_);
}

void bmProducerQueue::failed(fileSpec_t *spec, int rc) {
    TxnBlock b;
    memset(&b, 0, sizeof b);
    b.fileSpec = spec;
    b.txnRc = rc;
    if (callback_ != nullptr)
        callback_(BM_RC_FAILED_OBJECT, &b, data_);
    AddFailCount(producer_);
}
