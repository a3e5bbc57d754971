/*
 * Finds files whose migrated copy the server already holds with matching attributes, and queues
 * them for a backup or archive from that copy in a later pass. The walk gate hooks itself into the
 * transaction producer, which then asks procBackMigr about an object; that reads the local
 * migration state, queries the server and records a match either in a list in memory or in a disk
 * cache with a small index. doBackMigr later sorts what was recorded by restore order and feeds it
 * to the queue, here the producer itself. The bmContext ties these steps together and holds the
 * index, the binding table and the serial counter. Recorded files must be sent before the list or
 * the gate goes away, because destroying either sends nothing.
 */
#include "backup/migrated.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/client_misc.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/server_list.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/stat_timeout.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"
#include "transforms/backup_cache.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The process-wide mutexes of the lists and of the indexes: made once,
// kept for the process.
pthread_once_t bmOnce = PTHREAD_ONCE_INIT;
MutexDesc *bmMutex = nullptr;
MutexDesc *biMutex = nullptr;
std::atomic<int> bmCreations{0};

// Runs under pthread_once, so both mutexes exist before any caller gets past the once, and threads
// that arrive together cannot make two sets.
void makeBmMutex() {
    bmMutex = pkCreateMutex();
    biMutex = pkCreateMutex();
    bmCreations.fetch_add(1);
}

MutexDesc *listMutex() {
    pthread_once(&bmOnce, makeBmMutex);
    return bmMutex;
}

MutexDesc *indexMutex() {
    pthread_once(&bmOnce, makeBmMutex);
    return biMutex;
}

// Neither value is a usable DMAPI session: with 0 or all bits set procBackMigr answers 0 before it
// touches the file.
constexpr uint64_t NO_SESSION = 0;
constexpr uint64_t INVALID_SESSION = ~0ULL;
constexpr uint8_t INCLEXCL_ENCRYPTION = 12;

// Replaces only the migration bits and keeps the other flags of the byte. The shifted state is
// masked too, so a value that is too large cannot spill into neighbouring flags.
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

// The default test when the context brings no encrypted function of its own. Without options or an
// include-exclude list no file counts as encrypted.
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
    // procBackMigr takes this 0 as "not migrated": it clears the state for a plain backup and lets
    // the file go the ordinary way, while the other codes here fail the object.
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
        // One slot more than the capacity is allocated, and zeroed, so that the array can end with
        // a null pointer.
        list->entries =
            static_cast<BackMigrEntry **>(VUD_CALLOC(BM_LIST_STEP + 1, sizeof(BackMigrEntry *)));
        if (list->entries == nullptr) {
            VUD_FREE(list);
            return 102;
        }
        list->capacity = BM_LIST_STEP;
        *listP = list;
    }
    // Growth comes one entry early. If the step were 100, the list would grow to 200 when the
    // 100th entry arrives (count 99, and 99 + 1 >= 100).
    if (list->count + 1 >= list->capacity) {
        uint32_t grown = list->capacity + BM_LIST_STEP;
        // The result goes into p first: when the call fails, the list still owns its old array and
        // stays usable, which the out-of-memory path of procBackMigr relies on to send it.
        void *p = VUD_REALLOC(list->entries, (grown + 1) * sizeof(BackMigrEntry *));
        if (p == nullptr)
            return 102;
        list->entries = static_cast<BackMigrEntry **>(p);
        // A reallocation leaves the new tail undefined, so it is cleared up to and including the
        // extra slot at index grown.
        for (uint32_t i = list->count; i <= grown; ++i)
            list->entries[i] = nullptr;
        list->capacity = grown;
        TRACE(TR_INCR, "backmigr::InsBackMigrList(): list grows to %u entries.\n", grown);
    }
    list->entries[list->count++] = entry;
    list->entries[list->count] = nullptr;
    return 0;
}

// The number of the entry's binding in the context's table, added when new.
int bindingOf(bmContext *ctx, const Attrib &a, uint32_t *number) {
    // Entries store only the position in this table, so a binding must never move or be removed
    // while index entries refer to it; the table only grows until DestroyBackMigrIndex drops it.
    for (uint32_t i = 0; i < ctx->bindingCount; ++i) {
        const bmBinding &b = ctx->bindings[i];
        // All five fields take part because attribOfRecord puts all five back. Leaving one out
        // would give a file the value of another file.
        if (b.mcP == a.mcP && b.mcNum == a.mcNum && b.cgNum == a.cgNum && b.bindInfo == a.bindInfo &&
            b.clientKind == a.clientKind) {
            *number = i;
            return 0;
        }
    }
    // The room doubles from 8 to 16, 32 and so on. A failed reallocation leaves the old table and
    // its room as they were.
    if (ctx->bindingCount == ctx->bindingRoom) {
        uint32_t room = ctx->bindingRoom != 0 ? ctx->bindingRoom * 2 : 8;
        void *p = VUD_REALLOC(ctx->bindings, room * sizeof(bmBinding));
        if (p == nullptr)
            return 102;
        ctx->bindings = static_cast<bmBinding *>(p);
        ctx->bindingRoom = room;
    }
    ctx->bindings[ctx->bindingCount] = {a.mcP, a.mcNum, a.cgNum, a.bindInfo, a.clientKind};
    *number = ctx->bindingCount++;
    return 0;
}

// Records a file in the migrated-file cache and the index.  0 or 102 (the
// index is then as it was).
int insertIndexed(bmContext *ctx, fileSpec_t *spec, const Attrib &attrib, int requestCode, int archive,
                  int aliasDiffers, const uint32_t restoreOrder[5]) {
    BackMigrIndex *index = ctx->index;
    if (index == nullptr) {
        index = static_cast<BackMigrIndex *>(VUD_CALLOC(1, sizeof(BackMigrIndex)));
        if (index == nullptr)
            return 102;
        index->entries =
            static_cast<BackMigrIndexEntry *>(VUD_CALLOC(BM_LIST_STEP + 1, sizeof(BackMigrIndexEntry)));
        if (index->entries == nullptr) {
            VUD_FREE(index);
            return 102;
        }
        index->capacity = BM_LIST_STEP;
        ctx->index = index;
    }
    // Same early growth as in appendEntry, but the entries lie in the array by value, so the
    // cleared tail is whole entries rather than pointers.
    if (index->count + 1 >= index->capacity) {
        TRACE(TR_INCR, "backmigr::InsBackMigrList(): Step into backMigrIndex=MaxSize case.\n");
        uint32_t grown = index->capacity + BM_LIST_STEP;
        void *p = VUD_REALLOC(index->entries, (grown + 1) * sizeof(BackMigrIndexEntry));
        if (p == nullptr)
            return 102;
        index->entries = static_cast<BackMigrIndexEntry *>(p);
        memset(index->entries + index->count, 0, (grown + 1 - index->count) * sizeof(BackMigrIndexEntry));
        index->capacity = grown;
    }
    uint32_t binding = 0;
    if (bindingOf(ctx, attrib, &binding) != 0)
        return 102;
    char key[24];
    // The serial number in decimal is the record's key in the cache, and doBackMigrIndexed builds
    // it again the same way; both formats must stay alike. A 64-bit number has at most 20 digits,
    // so 24 bytes are enough.
    snprintf(key, sizeof key, "%llu", static_cast<unsigned long long>(ctx->serial));
    const char *name = fmGetFullName(spec);
    // The record is stored with the fixed client kind NETATTRIB_CLIENT_FILE. The file's real kind
    // is not lost: bindingOf was given the unchanged attrib and keeps it in the table.
    Attrib stored = attrib;
    stored.clientKind = NETATTRIB_CLIENT_FILE;
    if (name == nullptr ||
        ctx->cacheMigr->baCacheMigrAddEntry(name, &stored, requestCode, archive, aliasDiffers, key,
                                            spec->fsID, 0) != 0)
        return 102;
    // The entry is taken only after the cache has accepted the record, so the index never names a
    // serial number without a record behind it.
    BackMigrIndexEntry &e = index->entries[index->count++];
    e.serial = ctx->serial;
    memcpy(e.restoreOrder, restoreOrder, sizeof e.restoreOrder);
    e.binding = binding;
    TRACE(TR_INCR, "backmigr::InsBackMigrList(): Insert %s with serial number %llu.\n", name,
          static_cast<unsigned long long>(ctx->serial));
    // Advances only on success; a file that failed leaves its number for the next one.
    ++ctx->serial;
    return 0;
}

// The file specification of a record's full name: the file space is the
// context's when the name lies in it, the low-level name from the last
// slash.
fileSpec_t *specOfRecord(const bmContext *ctx, const char *name, uint32_t fsId) {
    // With the file space "/home", the name "/home/docs/x.txt" gives the high-level name "/docs"
    // and the low-level name "/x.txt". The caller owns the result and frees it.
    std::string full = name;
    std::string fs = ctx->fsName != nullptr ? ctx->fsName : "";
    // The root is treated as an empty prefix, since removing "/" itself would take away the
    // leading slash that the rest of the name needs.
    if (fs == "/")
        fs.clear();
    // A matching prefix is not enough, a slash must follow it. "/homework/x" also starts with
    // "/home", but its next character is "w", so it is placed in the file space "/" with the
    // high-level name "/homework".
    if (full.compare(0, fs.size(), fs) != 0 || full.size() <= fs.size() || full[fs.size()] != '/')
        fs.clear();
    std::string rest = full.substr(fs.size());
    size_t cut = rest.find_last_of('/');
    if (cut == std::string::npos)
        return nullptr;
    fileSpec_t *spec = fmNewFileSpec(fs.empty() ? "/" : fs.c_str(), rest.substr(0, cut).c_str(),
                                     rest.substr(cut).c_str());
    if (spec != nullptr) {
        fmSetfsID(spec, fsId);
        spec->bIsFSCaseSensitive = 1;
    }
    return spec;
}

// The Attrib of a record: the network form it was stored in, with the
// fields that form does not carry put back (the owner and mode from the
// dependent block, the binding from the context's table).
void attribOfRecord(const bmContext *ctx, const baCacheMigrRecord &rec, uint32_t binding, Attrib *a) {
    baCacheRecordAttrib(rec.attrib, a);
    a->uid = a->dep.uid;
    a->mode = a->dep.mode;
    a->aclSize = a->dep.aclSize;
    a->aclChecksum = a->dep.aclChecksum;
    a->xattrSize = a->dep.xattrSize;
    a->xattrChecksum = a->dep.xattrChecksum;
    // With a number outside the table the binding fields stay as baCacheRecordAttrib left them.
    if (binding < ctx->bindingCount) {
        const bmBinding &b = ctx->bindings[binding];
        a->mcP = b.mcP;
        a->mcNum = b.mcNum;
        a->cgNum = b.cgNum;
        a->bindInfo = b.bindInfo;
        a->clientKind = b.clientKind;
    }
}

// Queues one recorded file for pass kind 23; what the queue answered.
int queueBackup(bmQueue *q, const Attrib &attrib, int requestCode, int aliasDiffers, fileSpec_t *spec) {
    // A request code other than 0 means that only the attributes are updated, so no object is
    // queued from the copy.
    if (requestCode != 0)
        return q->backUpdAttr(BM_KIND_UPDATE_ATTRIBS, attrib, requestCode, spec);
    // When the server knows the copy under another name, the migrated-object request has to go
    // ahead of the backup. If it fails, the backup is not queued and the caller reports the
    // failure once.
    int rc = aliasDiffers ? q->migrObj(BM_KIND_MIGRATED_OBJECT, 2, attrib, spec) : 0;
    if (rc == 0)
        rc = q->backObj(BM_KIND_BACKUP_FROM_COPY, attrib, spec);
    return rc;
}

} // namespace

// The callee answers 0 for a managed file space, hence the comparison.
bool bmDmapiFileState::managed(const char *fsName) {
    return IsTarnwellInstalled(fsName) == 0;
}

// Returns the state, or -1 with errno telling why; procBackMigr chooses its result code from that
// errno. The handle is released on the way out once it has been set.
int bmDmapiFileState::migState(uint64_t sid, const char *path, s_midExtObjId *id) {
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    snprintf(rec->path, sizeof rec->path, "%s", path);
    rec->fd = -1;
    rec->token = DM_NO_TOKEN;
    if (dmiSetMigHandle(sid, rec.get()) != 0)
        return -1;
    int state = dmiGetFileMigStat(sid, rec->handle, DM_NO_TOKEN, id);
    // Releasing the handle may change errno, so the value of the state query is kept across it.
    int err = errno;
    dmiUnsetMigHandle(sid, rec.get());
    errno = err;
    return state;
}

// A stat that fails for whatever reason counts as absent, not only a missing path.
bool bmDmapiFileState::exists(const std::string &path) {
    struct stat st;
    int err = 0;
    return vudNFSsyscalls(path.c_str(), 0, &st, VIRTFS_STAT, err) == 0;
}

// Three answers: 1 with *name set, 0 when the file or its attribute does not exist, and -1 for
// other failures. *name is written only with 1.
int bmDmapiFileState::serverName(uint64_t sid, const char *path, std::string *name) {
    char value[DMI_SERVER_NAME_SIZE] = {};
    if (dmiGetServerNameAttrib(sid, path, value) != 0)
        return errno == ENOENT || errno == ENODATA ? 0 : -1;
    *name = value;
    return 1;
}

// Without thread options the context keeps the values it had.
void bmContextFromOptions(bmContext *ctx) {
    clientOptions *opts = optGetThreadOptionP();
    if (ctx == nullptr || opts == nullptr)
        return;
    ctx->sid = opts->dmSessionId;
    ctx->skipMigrated = opts->skipmigrated != 0;
    ctx->memoryEfficient = opts->memoryefficientbackup != 0;
    // Server names are compared without regard to case, here as in multiServerCheck. The result
    // decides whether procBackMigr uses the server's restore order.
    ctx->sameServer = strcasecmp(opts->migrateserver, opts->servername) == 0;
    ctx->multiServer = opts->hsmmultiserver != 0;
    ctx->serverName = opts->servername;
}

namespace {

// The multi-server check of one file: 0 passes (spec marked when the file
// carries no server name yet), 867 or 864 refused.
int multiServerCheck(bmContext *ctx, fileSpec_t *spec, const char *name) {
    const std::string fs = ctx->fsName != nullptr ? ctx->fsName : "";
    // The listing is demanded only where the multi-server directory exists in the file space;
    // elsewhere the check goes straight on to the file's own attribute.
    if (ctx->state->exists(fs + "/" MULTISERVER_DIR) &&
        !ctx->state->exists(fs + "/" SERVERLIST_DIR "/" + ctx->serverName)) {
        TRACE(TR_INCR, "procBackMigr(%s): server %s is not listed for %s\n", name,
              ctx->serverName.c_str(), fs.c_str());
        return BM_RC_NOT_LISTED;
    }
    std::string owner;
    int found = ctx->state->serverName(ctx->sid, name, &owner);
    if (found == 0) {
        TRACE(TR_INCR, "procBackMigr(%s): no server name attribute\n", name);
        spec->bNeedServerAttr = 1;
        return 0;
    }
    // An attribute that cannot be read does not refuse the file, but unlike a missing one it does
    // not mark it either.
    if (found < 0) {
        TRACE(TR_INCR, "procBackMigr(%s): server name attribute not read, errno %d\n", name, errno);
        return 0;
    }
    if (strcasecmp(owner.c_str(), ctx->serverName.c_str()) != 0) {
        TRACE(TR_INCR, "procBackMigr(%s): belongs to server %s, not %s\n", name, owner.c_str(),
              ctx->serverName.c_str());
        return BM_RC_OTHER_SERVER;
    }
    return 0;
}

} // namespace

// An answer of 0 means that the file was not taken over here, though its migration state and
// object id in attrib may have been changed. BM_RC_RECORDED means that a later doBackMigr queues
// it, BM_RC_SKIPPED that nothing is to be sent for it. Other values are failures or refusals. The
// steps run from cheap local checks to the server query, which only files that pass all the others
// reach.
int procBackMigr(bmContext *ctx, fileSpec_t *spec, Attrib *attrib, int requestCode, int archive) {
    if (ctx == nullptr || spec == nullptr || attrib == nullptr || ctx->state == nullptr ||
        (ctx->list == nullptr && ctx->cacheMigr == nullptr))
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
    // Cleared first so that a -1 from the state query is not explained with an errno left over
    // from an earlier call.
    errno = 0;
    int state = ctx->state->migState(ctx->sid, name, &local);
    if (state == -1) {
        // Saved at once, because fetching and logging the message can change errno before
        // handleFailureCode needs it.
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
    // Stands before the look at the state, so a file of another server is refused even when it is
    // resident.
    if (TEST_ENABLEMULTISERVER.set && TEST_ENABLEMULTISERVER.number == 1 && ctx->backType == 2 &&
        ctx->multiServer) {
        int rc = multiServerCheck(ctx, spec, name);
        if (rc != 0)
            return rc;
    }
    const bool migrated = bmIsMigratedState(state);
    if (state == BM_STATE_RESIDENT) {
        setMigState(attrib, 0);
        return 0;
    }
    // Any further state is handled like a resident file, except that an attribute update keeps the
    // migration state it came with.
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
    // The state and object id are still filled in, so that the caller sees in attrib what was
    // skipped. Premigrated files are not affected by the option.
    if (migrated && ctx->skipMigrated) {
        setMigState(attrib, 2);
        memcpy(attrib->dep.objId, local.bytes, MID_EXT_OBJ_ID_SIZE);
        TRACE(TR_INCR, "procBackMigr(%s): file is skipped due to SKIPMIGRATED option set to yes!\n", name);
        return BM_RC_SKIPPED;
    }
    // For an attribute update attrib arrives with the earlier state and id, so they must be
    // compared before they are overwritten. If it says 1 (premigrated) and the file is now
    // migrated (2), the update goes on; with the same state and id there is nothing to send.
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
        // A premigrated file leaves with its state and id set but without a server query; on a
        // plain request only migrated files can be recorded.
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
    // The comparison gets a copy, so attrib reaches the record unchanged. The -2 below only tells
    // the trace that no comparison took place.
    Attrib localCopy = *attrib;
    int cmp = rc == 0 ? fioCmpAttribs(&copy, &localCopy, nullptr) : -2;
    if (rc != 0 || cmp != 0) {
        TRACE(TR_INCR, "procBackMigr(%s): rc(%d), cmpVal(%d), sameServer(%d)\n", name, rc, cmp,
              ctx->sameServer);
        return 0;
    }
    TRACE(TR_INCR, "procBackMigr(%s): found alias(%s) on the server, proceed with %s!\n", name,
          alias.c_str(), requestCode != 0 ? "attributes update" : "inline operation");

    // The server names the copy by its path and name below the file space.
    std::string pathAndName = std::string(spec->hl != nullptr ? spec->hl : "") +
                              (spec->ll != nullptr ? spec->ll : "");
    // With hl "/docs" and ll "/a.txt" the name is "/docs/a.txt"; an alias "/old/a.txt" differs,
    // and so does an empty one. queueBackup then sends the migrated-object request first.
    const int aliasDiffers = alias.empty() || alias != pathAndName;
    uint32_t restoreOrder[5] = {0, 0, 0, 0, 0};
    // Another server's order says nothing about this one, so the zeros stay. Such entries compare
    // equal, and qsort then promises no particular order among them.
    if (ctx->sameServer)
        memcpy(restoreOrder, serverAttrib.restoreOrder, sizeof restoreOrder);
    const int passKind = archive ? BM_KIND_ARCHIVE_FROM_COPY : BM_KIND_BACKUP_FROM_COPY;

    if (ctx->cacheMigr != nullptr) {
        // The disk-cache form keeps only the index entry in memory.
        if (insertIndexed(ctx, spec, *attrib, requestCode, archive, aliasDiffers, restoreOrder) == 0)
            return BM_RC_RECORDED;
        // What was recorded so far goes out before the index is dropped.
        if (ctx->queue != nullptr)
            doBackMigr(ctx, passKind, "", 1);
        // This also closes the cache and clears ctx->cacheMigr. Later files go to the list when
        // the context has one and are otherwise answered with 0.
        DestroyBackMigrIndex(ctx);
        return 102;
    }

    // The entry gets its own copy of the name record, as the caller may reuse spec for the next
    // object. Once appended, both belong to the list and DestroyBackMigrList frees them.
    auto *entry = static_cast<BackMigrEntry *>(VUD_CALLOC(1, sizeof(BackMigrEntry)));
    fileSpec_t *specCopy = entry != nullptr ? fmFileSpecDup(spec) : nullptr;
    if (entry != nullptr && specCopy != nullptr) {
        // The mark of a file without a server-name attribute goes with it.
        specCopy->bNeedServerAttr = spec->bNeedServerAttr;
        entry->spec = specCopy;
        entry->attrib = *attrib;
        entry->requestCode = requestCode;
        entry->archive = archive;
        entry->aliasDiffers = aliasDiffers;
        memcpy(entry->restoreOrder, restoreOrder, sizeof entry->restoreOrder);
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
        doBackMigr(ctx, passKind, "", 1);
    // Does nothing when doBackMigr has already dropped the list; it is needed when there is no
    // queue or the pass did not get that far.
    DestroyBackMigrList(ctx->list);
    return 102;
}

// The list holds pointers, so qsort hands over pointers to pointers. The first differing field
// decides: {1, 5, 0, 0, 0} comes before {1, 7, 0, 0, 0}. The fields are compared instead of
// subtracted because an unsigned difference would wrap.
int SortAscndCmp(const void *a, const void *b) {
    const BackMigrEntry *x = *static_cast<const BackMigrEntry *const *>(a);
    const BackMigrEntry *y = *static_cast<const BackMigrEntry *const *>(b);
    for (int i = 0; i < 5; ++i) {
        if (x->restoreOrder[i] != y->restoreOrder[i])
            return x->restoreOrder[i] < y->restoreOrder[i] ? -1 : 1;
    }
    return 0;
}

// The same order as SortAscndCmp, but the index holds its entries by value, so there is one
// indirection less. Both must agree for the two forms to send files in the same order.
int SortAscndCmpIndexList(const void *a, const void *b) {
    const auto *x = static_cast<const BackMigrIndexEntry *>(a);
    const auto *y = static_cast<const BackMigrIndexEntry *>(b);
    for (int i = 0; i < 5; ++i) {
        if (x->restoreOrder[i] != y->restoreOrder[i])
            return x->restoreOrder[i] < y->restoreOrder[i] ? -1 : 1;
    }
    return 0;
}

namespace {

// The disk-cache pass: each record in restore order, read back and queued
// as the in-memory pass would; an archive pass has nothing to do here.  A
// queueing failure is reported for its object and the pass goes on; a
// record that cannot be read ends the pass with its failure, which the
// caller's request then ends with (what was queued is flushed first).
int doBackMigrIndexed(bmContext *ctx, int passKind, int destroyAfter) {
    MutexDesc *mutex = indexMutex();
    BackMigrIndex *index = ctx->index;
    if (ctx->cacheMigr == nullptr || index == nullptr || index->count == 0)
        return 0;
    if (mutex != nullptr)
        pkAcquireMutex(mutex);
    qsort(index->entries, index->count, sizeof(BackMigrIndexEntry), SortAscndCmpIndexList);
    bmQueue *q = ctx->queue;
    int result = 0;
    for (uint32_t i = 0; passKind == BM_KIND_BACKUP_FROM_COPY && i < index->count; ++i) {
        const BackMigrIndexEntry &e = index->entries[i];
        char key[24];
        snprintf(key, sizeof key, "%llu", static_cast<unsigned long long>(e.serial));
        baCacheMigrRecord rec;
        memset(&rec, 0, sizeof rec);
        int rc = ctx->cacheMigr->baCacheMigrQueryEntry(key, &rec);
        const char *name = rc == 0 ? ctx->cacheMigr->baCacheMigrGetName(rec.name) : nullptr;
        if (name == nullptr) {
            TRACE(TR_INCR, "backmigr::doBackMigr(): record %s cannot be read, rc(%d).\n", key, rc);
            // The query can succeed and the name still be missing; 104 keeps that case from ending
            // as a success.
            result = rc != 0 ? rc : 104;
            break;
        }
        fileSpec_t *spec = specOfRecord(ctx, name, rec.fsId);
        if (spec == nullptr) {
            result = 102;
            break;
        }
        Attrib a;
        attribOfRecord(ctx, rec, e.binding, &a);
        rc = queueBackup(q, a, rec.flag1, rec.flag3, spec);
        if (rc != 0) {
            TRACE(TR_INCR, "doBackMigr: type(%d), failed with rc(%d) for (%s)\n", passKind, rc, name);
            q->failed(spec, rc);
        }
        fmDeleteFileSpec(spec);
    }
    q->flush();
    if (mutex != nullptr)
        pkReleaseMutex(mutex);
    // After a record that could not be read the index is kept even if destroyAfter is set. The
    // binding table is never freed here, so numbers given out earlier stay valid for files
    // recorded later.
    if (result == 0 && (destroyAfter || ctx->memoryEfficient)) {
        TRACE(TR_INCR, "backmigr::doBackMigr(): Will destroy BackMigrList\n");
        // A new index starts with the next recorded file; the cache and
        // its serial numbers go on.
        VUD_FREE(index->entries);
        VUD_FREE(index);
        ctx->index = nullptr;
    }
    return result;
}

} // namespace

// Sends what was recorded; an open disk cache takes precedence over the list. 109 means that there
// is no queue, or neither a cache nor a list to send from, whereas an empty list is a success with
// 0.
int doBackMigr(bmContext *ctx, int passKind, const char *description, int destroyAfter) {
    if (ctx == nullptr || ctx->queue == nullptr)
        return 109;
    if (ctx->cacheMigr != nullptr)
        return doBackMigrIndexed(ctx, passKind, destroyAfter);
    if (ctx->list == nullptr)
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
            rc = queueBackup(q, e->attrib, e->requestCode, e->aliasDiffers, e->spec);
        } else {
            rc = q->archFile(e->archive ? BM_KIND_ARCHIVE_VARIANT : BM_KIND_ARCHIVE_FROM_COPY, e->attrib,
                             description != nullptr ? description : "", e->spec);
        }
        if (rc != 0) {
            TRACE(TR_INCR, "doBackMigr: type(%d), failed with rc(%d) for (%s)\n", passKind, rc,
                  fmGetFullName(e->spec));
            // A failed object is reported through the queue and the pass goes on, so the result is
            // 0 even if some objects failed.
            q->failed(e->spec, rc);
        }
    }
    q->flush();
    if (mutex != nullptr)
        pkReleaseMutex(mutex);
    // When the list is kept, its entries stay in it and a further pass would queue them again.
    if (destroyAfter || ctx->memoryEfficient)
        DestroyBackMigrList(ctx->list);
    return 0;
}

// Tells whether the list has reached the limit: with a limit of 100, 99 entries give 0 and 100
// give 1. Only the list in memory counts; files recorded through the disk cache do not.
int checkBMListSize(const bmContext *ctx, uint32_t limit) {
    if (ctx == nullptr || ctx->list == nullptr || *ctx->list == nullptr)
        return 0;
    return (*ctx->list)->count >= limit ? 1 : 0;
}

// Frees each entry with its name record and clears the caller's pointer, so a second call does
// nothing and the next appendEntry starts a new list.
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

int bmOpenDiskCache(bmContext *ctx, const char *fsName, const char *cacheDir) {
    if (ctx == nullptr || fsName == nullptr)
        return 109;
    // Drops a cache opened earlier together with its index. If opening the new one fails, the
    // context is therefore left without any cache.
    DestroyBackMigrIndex(ctx);
    auto *cache = new (std::nothrow) baCacheMigr(BACACHE_DEFAULT_KEY_SIZE, BACACHEMIGR_RECORD_LEN);
    if (cache == nullptr)
        return 102;
    int rc = cache->baCacheMigrInit(fsName, cacheDir, 0);
    if (rc != 0) {
        delete cache;
        return rc;
    }
    ctx->cacheMigr = cache;
    // Serial numbers are keys within one cache, so a new cache may start again at 1.
    ctx->serial = 1;
    return 0;
}

// Index, bindings and cache go together because an index entry is meaningless without the other
// two. Nothing is sent, so doBackMigr has to run first for records that are still wanted.
void DestroyBackMigrIndex(bmContext *ctx) {
    if (ctx == nullptr)
        return;
    if (ctx->index != nullptr) {
        VUD_FREE(ctx->index->entries);
        VUD_FREE(ctx->index);
        ctx->index = nullptr;
    }
    if (ctx->bindings != nullptr)
        VUD_FREE(ctx->bindings);
    ctx->bindings = nullptr;
    ctx->bindingCount = ctx->bindingRoom = 0;
    if (ctx->cacheMigr != nullptr) {
        // The argument is 1 unless the test flag asks to preserve the cache database, and then 0.
        ctx->cacheMigr->baCacheMigrClose(TEST_PRESERVECACHEDB.set ? 0 : 1);
        delete ctx->cacheMigr;
        ctx->cacheMigr = nullptr;
    }
}

// 0 until a mutex is first asked for and 1 from then on, however many threads or passes use them.
int bmMutexCreations() {
    return bmCreations.load();
}

// ---- The list emptied into the transaction producer -------------------------

int bmProducerQueue::backObj(int kind, const Attrib &attrib, fileSpec_t *spec) {
    // The producer's calls take a pointer that is not const, so each of these methods hands over a
    // copy and the recorded attributes stay as they are.
    Attrib a = attrib;
    return tlBackObj(producer_, kind, request_, &a, spec);
}

int bmProducerQueue::migrObj(int kind, int request, const Attrib &attrib, fileSpec_t *spec) {
    Attrib a = attrib;
    int reason = 0;
    int rc = tlMigrObj(producer_, kind, spec, &a, request, &reason);
    // A reason counts as a failure even when the call itself succeeded; queueBackup then does not
    // queue the backup that should follow.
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
    // The block lives only during the callback and carries just the name record and the code,
    // everything else being zero. The failure is counted even when no callback is set.
    TxnBlock b;
    memset(&b, 0, sizeof b);
    b.fileSpec = spec;
    b.txnRc = rc;
    if (callback_ != nullptr)
        callback_(BM_RC_FAILED_OBJECT, &b, data_);
    AddFailCount(producer_);
}

// ---- The gate of one walk ---------------------------------------------------

int bmSessionCopies::migratedCopy(const s_midExtObjId &id, std::string *alias, Attrib *attrib,
                                  ServerAttrib *serverAttrib) {
    char name[1026] = {};
    uint32_t fsId = 0;
    // The session is locked through the producer's queue for the length of the query, and freed
    // before the result is looked at, so a failed query releases it too.
    tlProducerSessLock(queue_, session_);
    int rc = hlQryOneMigrObj(session_, id.bytes, 1, &fsId, name, attrib, serverAttrib);
    session_->sessLock(FREELOCK);
    *alias = name;
    return rc;
}

// The context points into this object: at its state, server, queue and the text of fsName_. A
// copied or moved gate would still refer to the old one, so it has to stay in place. The list
// remains the caller's.
bmWalkGate::bmWalkGate(backupPrivObject_t *obj, backupSpec *request, BackMigrList **list)
    : producer_(&obj->producer), request_(request),
      fsName_(request->fileSpec != nullptr && request->fileSpec->fs != nullptr ? request->fileSpec->fs : ""),
      copies_(obj->session, tlGetTxnQ(&obj->producer)),
      queue_(&obj->producer, request, obj->callback, obj->callbackData) {
    bmContextFromOptions(&ctx_);
    ctx_.state = &state_;
    ctx_.server = &copies_;
    ctx_.queue = &queue_;
    ctx_.list = list;
    ctx_.fsName = fsName_.c_str();
    ctx_.backType = request->backType;
}

bmWalkGate::~bmWalkGate() {
    // First, so that the producer can no longer call answer with a gate that is being destroyed.
    uninstall();
    DestroyBackMigrIndex(&ctx_);
}

void bmWalkGate::install() {
    // Without this test a second call would save the gate as its own predecessor, and uninstall
    // would then put it back instead of removing it.
    if (installed_)
        return;
    previousGate_ = tlGetBackMigrGate(producer_, &previousData_);
    tlSetBackMigrGate(producer_, answer, this);
    installed_ = true;
}

void bmWalkGate::uninstall() {
    if (!installed_)
        return;
    // Puts back the gate that was there before. Nested gates must therefore be removed in the
    // reverse order of their installation, or a removed one would come back.
    tlSetBackMigrGate(producer_, previousGate_, previousData_);
    previousGate_ = nullptr;
    previousData_ = nullptr;
    installed_ = false;
}

int bmWalkGate::send(int passKind, const char *description, int destroyAfter) {
    return doBackMigr(&ctx_, passKind, description, destroyAfter);
}

// Chooses the pass by the request's type; only an archive carries a description.
int bmWalkGate::sendRecorded(int destroyAfter) {
    if (request_->backType == BACK_TYPE_ARCHIVE)
        return send(BM_KIND_ARCHIVE_FROM_COPY, baDescription(request_), destroyAfter);
    return send(BM_KIND_BACKUP_FROM_COPY, "", destroyAfter);
}

// The callback's address serves as the type check: only if it is answer was the data set by
// install and may be cast to a gate. Any other gate, or none, gives null.
bmWalkGate *bmWalkGate::of(txnProducerObject_t *producer) {
    void *data = nullptr;
    return tlGetBackMigrGate(producer, &data) == answer ? static_cast<bmWalkGate *>(data) : nullptr;
}

int bmWalkGate::answer(void *data, txnProducerObject_t *, backupSpec *request, fileSpec_t *spec,
                       Attrib *attrib, int requestCode, int archive) {
    auto *gate = static_cast<bmWalkGate *>(data);
    if (spec == nullptr)
        return 0;
    // The objects of a file list may lie in several file spaces: each is
    // judged by its own.
    if (spec->fs != nullptr && spec->fs[0] != '\0' && gate->fsName_ != spec->fs) {
        gate->fsName_ = spec->fs;
        // The assignment may move the string's text, so the context's pointer has to be fetched
        // again each time the name changes.
        gate->ctx_.fsName = gate->fsName_.c_str();
    }
    // Whether the file lacks its server-name attribute is this object's
    // own verdict (a walk reuses one name record for the objects of a
    // directory), and the producer carries it to the object from the
    // request's name record.
    spec->bNeedServerAttr = 0;
    int rc = procBackMigr(&gate->ctx_, spec, attrib, requestCode, archive);
    if (request != nullptr && request->fileSpec != nullptr && request->fileSpec != spec)
        request->fileSpec->bNeedServerAttr = spec->bNeedServerAttr;
    return rc;
}
