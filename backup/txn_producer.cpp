// The transaction producer.
#include "backup/txn_producer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "backup/backup_spec.h"
#include "backup/txn_consumer.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/server_attrib.h"
#include "verbs/signon_verbs.h"

// Collects objects into an open item list and hands each full list to a consumer thread as a
// txnSpec_t through the handle's queue. An adder such as tlBackObj first tests the closing rules,
// lets closeFirst queue the open transaction when one fires, then builds an item, checks it, and
// counts it or refuses it. tlInit opens a list, QueueTransaction moves it out and opens the next,
// and tlEnd or tlAbort closes it. Most adders return 109 while no list is open; addSpecial opens
// one itself. The private record has no lock of its own: only the function information's counters,
// the queue pointer, the clock and the decisions are shared with protection.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The answer of a status callback that lets the producer continue. In refuse, another answer
// aborts the open transaction and becomes the adder's result.
constexpr int CB_GO_ON = 140;
constexpr int RC_NO_MEMORY = 102;
constexpr int RC_MISSING = 109;
constexpr uint8_t SESS_ATTR_COMPRESSION = 20;
constexpr uint8_t SESS_ATTR_STORAGE_AGENT = 61;
constexpr uint8_t SESS_ATTR_MAX_DEDUP_TXN = 102;
constexpr uint8_t COMPRESS_ALLOWED = 2;
constexpr uint8_t IE_FUNC_COMPRESS = 13; // INCLUDE.COMPRESSION, EXCLUDE.COMPRESSION
// The gate took the object over, so no item is made. tlBackObj and tlArchFile turn it into 0,
// tlBackUpdAttr hands it to its caller as it is.
constexpr int BM_RECORDED = 814;
constexpr int BM_NOTHING_TO_DO = 144;
constexpr int RC_NOT_OWNER = 175;
constexpr uint8_t SESS_STR_OWNER = 8;

} // namespace

// One record per handle, allocated zeroed and reached through privOf. It mixes settings that last
// as long as the producer (limits, callbacks, type, compression) with the state of the open
// transaction, which tlInit resets.
struct txnPrivProducer_t {
    Sess_o *session;
    baStatusCallback_t callback;
    void *callbackData;
    uint16_t txnType;
    // The items of the open transaction: listLength made, itemCount of them
    // counted; an uncounted item at itemCount is reused by the next object.
    TxnBlock *items;
    // Slots allocated in items. itemCount <= listLength <= capacity holds throughout, and slots
    // past listLength are zero.
    uint32_t capacity;
    uint32_t listLength;
    uint32_t itemCount;
    bool open; // a transaction is open (the item list exists)
    // Member ids of the open transaction and their leader. The array moves to the txnSpec_t with
    // the items, so it is freed here only if it was never queued.
    uint64_t *objIds;
    uint32_t numObjIds;
    uint32_t objIdCapacity;
    uint64_t groupLeaderId;
    uint64_t lastGroupId;
    // Objects of the open transaction that also need a rename; countRuleFull adds them to the item
    // count for some long-name objects.
    uint16_t renameCount;
    uint64_t totalBytes;
    // Own copy of the destination name of the first object with a size in this transaction; null
    // until there is one. destRuleFull compares later objects with it.
    char *lastDest;
    int sysObjGroupKind;
    uint8_t scanKinds[4];
    int senderValue;
    int backupGroup;
    int stopOnFailure;
    // The leader's file and attributes belong to the caller of tlInitGroup. They are passed on as
    // pointers and not freed here, so they must outlive the queued transaction.
    fileSpec_t *leaderSpec;
    Attrib *leaderAttrib;
    // The deduplication inclusion this transaction is tied to; it means something only while
    // dedupKindSet is 1.
    int dedupKind;
    int dedupKindSet;
    int64_t timerStart;
    idObject_t *ids;
    // The block given to the callback with a fatal error. It lives in the record, so it stays
    // readable until the next error overwrites it.
    int32_t errorStatus[3];
    uint64_t byteLimit;
    uint16_t groupLimit;
    int verbosity;
    uint8_t compressState;
    int compressAlways;
    // A transaction whose insertion into the queue has not succeeded. It is non-null after
    // QueueTransaction returns only when the insertion failed; the next QueueTransaction or
    // tlDeleteProducerTxn then ends it.
    txnSpec_t *underConstruction;
    uint8_t filesOnly;
    int sparseTree;
    int firstArchiveDir;
    void *plugin;
    ZolPISnapshot *snapshot;
    txnDestInfo_t dest;
    // True when tlNewProducerTxn allocated the handle, so that tlDeleteProducerTxn frees it as
    // well. A handle set up with tlInitProducerTxn stays its caller's.
    bool ownsHandle;
    baStatusCallback_t migrCallback;
    BackMigrList *bmLL;
    BackMigrIndex *bmIL;
    tlBackMigrGate_t bmGate;
    void *bmGateData;
};

namespace {

// The monotonic clock keeps a change of the system time from faking or hiding a long wait.
// Fractions are cut off, so 10.9 to 11.0 counts as one second.
int64_t monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

txnClock_t gClock = nullptr;
txnProducerDecisions_t gDecisions{};

int64_t now() {
    txnClock_t c = __atomic_load_n(&gClock, __ATOMIC_ACQUIRE);
    return c != nullptr ? c() : monotonicSeconds();
}

// Each pointer is loaded atomically by itself, not the four together. They form a consistent set
// only because they are installed before the producers run.
txnProducerDecisions_t decisions() {
    // Installed before the producers run; read as a whole.
    txnProducerDecisions_t d;
    __atomic_load(&gDecisions.solveSparseTree, &d.solveSparseTree, __ATOMIC_ACQUIRE);
    __atomic_load(&gDecisions.fulfillKeyPasswordNeeds, &d.fulfillKeyPasswordNeeds,
                  __ATOMIC_ACQUIRE);
    __atomic_load(&gDecisions.releaseKeyRing, &d.releaseKeyRing, __ATOMIC_ACQUIRE);
    __atomic_load(&gDecisions.isIncludedDistDedup, &d.isIncludedDistDedup, __ATOMIC_ACQUIRE);
    return d;
}

// Null for a null handle and for a handle whose record was deleted, so the public functions need
// to test only this one result.
txnPrivProducer_t *privOf(txnProducerObject_t *handle) {
    return handle != nullptr ? handle->priv : nullptr;
}

// The options of the calling thread win over those of the process. The result is null when neither
// exists, which callers must test.
clientOptions *opts() {
    clientOptions *o = optGetThreadOptionP();
    return o != nullptr ? o : optionsP;
}

// Evaluated anew for each object, so switching deduplication off for the process takes effect with
// the next object added.
bool dedupOption() {
    clientOptions *o = opts();
    return o != nullptr && o->deduplication != 0 && !tlClientDedupOff();
}

// Null stands for a null text as well as for no memory, so a caller that must tell them apart
// tests the text first. The copy is freed with VUD_FREE.
char *copyText(const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *out = static_cast<char *>(VUD_MALLOC(n));
    if (out != nullptr)
        memcpy(out, text, n);
    return out;
}

// Frees what an item owns and clears it.
void clearItem(TxnBlock *item) {
    if (item->fileSpec != nullptr)
        fmDeleteFileSpec(item->fileSpec);
    if (item->description != nullptr)
        VUD_FREE(item->description);
    if (item->serverAttrib != nullptr)
        VUD_FREE(item->serverAttrib);
    // Zeroing drops the freed pointers, so clearing the same slot a second time does nothing
    // harmful.
    memset(item, 0, sizeof(*item));
}

// The count has to be listLength, not itemCount: a refused item beyond itemCount still owns its
// file specification and texts.
void freeItems(TxnBlock *items, uint32_t count) {
    if (items == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        clearItem(&items[i]);
    VUD_FREE(items);
}

void report(txnPrivProducer_t *p, int code, void *block) {
    if (p->callback != nullptr)
        p->callback(code, block, p->callbackData);
}

// The error status of a failed operation (callback code 71).
void reportError(txnPrivProducer_t *p, int rc) {
    p->errorStatus[0] = 0;
    p->errorStatus[1] = 0;
    p->errorStatus[2] = rc;
    report(p, TXN_CB_FATAL, p->errorStatus);
}

// The destination text of the copy group an item of this operation uses.
const char *destinationOf(const Attrib *attrib, bool archive) {
    // Null means that no destination is known. destRuleFull takes that as no change and
    // recordLastDest stores nothing.
    if (attrib == nullptr || attrib->mcP == nullptr)
        return nullptr;
    if (archive)
        return attrib->mcP->arCG != nullptr ? attrib->mcP->arCG->ardestName : nullptr;
    return attrib->mcP->baCG != nullptr ? attrib->mcP->baCG->badestName : nullptr;
}

// Missing attributes give 0, the same state the adders refuse with reason 185.
uint8_t ieState(const Attrib *attrib) {
    return attrib != nullptr ? static_cast<uint8_t>(attrib->bindInfo & ATTRIB_BIND_STATE_MASK) : 0;
}

// The closing rules.
bool byteRuleFull(txnPrivProducer_t *p, uint64_t size) {
    // A backup group has to stay in one transaction, so neither the byte limit nor the count limit
    // may split it.
    if (p->backupGroup != 0)
        return false;
    // The new object is included, and the limit itself still fits: with a limit of 1000 and 900
    // bytes collected, an object of 100 stays in the transaction, one of 101 closes it first.
    const uint64_t total = p->totalBytes + size;
    bool full = total > p->byteLimit;
    if (!full && dedupOption() && p->session != nullptr) {
        // The server's deduplication limit is stricter: it fires when the total reaches it, not
        // only above it. An attribute value of 0 means no limit.
        const uint64_t maxDedup = p->session->sessGetUint64(SESS_ATTR_MAX_DEDUP_TXN);
        full = maxDedup != 0 && total >= maxDedup;
    }
    if (full)
        TRACE(TR_TXN,
              "CheckTxnListSize Txn Byte Limit reached. txnByteSize %llu.  TxnByteLimit is %llu\n",
              (unsigned long long)total, (unsigned long long)p->byteLimit);
    else
        TRACE(TR_TXN,
              "CheckTxnListSize Txn Byte Limit NOT reached. txnByteSize %llu.  TxnByteLimit is "
              "%llu\n",
              (unsigned long long)p->totalBytes, (unsigned long long)p->byteLimit);
    return full;
}

bool countRuleFull(txnPrivProducer_t *p, const fileSpec_t *spec) {
    if (p->backupGroup != 0)
        return false;
    // Objects with long-name information 2 or 4 also weigh the renames and themselves. With a
    // limit of 10, 6 items and 3 renames give 6 + 3 + 1 = 10 and close the transaction, while
    // another object would still fit until 10 items are counted.
    const dsLNInfo_t ln = spec != nullptr ? spec->longNameInfo : 0;
    if (ln == 2 || ln == 4)
        return uint32_t(p->itemCount) + p->renameCount + 1 >= p->groupLimit;
    return p->itemCount >= p->groupLimit;
}

// Fires when the last object belonged to a group and the new one has another leader or none. It
// does not fire after an ungrouped object, so a group may begin in a transaction that already
// holds single objects.
bool groupRuleFull(txnPrivProducer_t *p, const fileSpec_t *spec) {
    const uint64_t leader = spec != nullptr ? spec->groupLeaderId : 0;
    return p->lastGroupId != 0 && p->lastGroupId != leader;
}

// Keeps objects with different inclusion results out of one transaction. Small objects and those
// with a non-zero object kind are exempt, and the rule rests until a larger object has set
// dedupKind.
bool dedupRuleFull(txnPrivProducer_t *p, uint64_t size, int inclusion, uint8_t objectKind) {
    if (size <= TXN_DEDUP_MIN_SIZE || objectKind != 0)
        return false;
    return p->dedupKindSet != 0 && p->dedupKind != inclusion;
}

// Keeps data for two destinations out of one transaction. Objects without bytes, or without a
// known destination, go along with whatever destination is recorded.
bool destRuleFull(txnPrivProducer_t *p, uint64_t size, const Attrib *attrib, bool archive) {
    if (p->lastDest == nullptr || size == 0)
        return false;
    const char *dest = destinationOf(attrib, archive);
    return dest != nullptr && strcmp(dest, p->lastDest) != 0;
}

// Only the first object with a size and a destination sets the name; later calls return 0 at once.
// Adders call this after counting the item, so on 102 the item is already in the open list.
int recordLastDest(txnPrivProducer_t *p, uint64_t size, const char *dest) {
    if (p->lastDest != nullptr || size == 0 || dest == nullptr)
        return 0;
    p->lastDest = copyText(dest);
    if (p->lastDest == nullptr) {
        reportError(p, RC_NO_MEMORY);
        return RC_NO_MEMORY;
    }
    return 0;
}

// Fills the destination information once per transaction, from its first suitable object, and only
// when session attribute 61 is 1. tlInit clears it again.
void updateTxnDest(txnPrivProducer_t *p, int kind, uint64_t size, const Attrib *attrib) {
    if (p->dest.valid != 0 || size == 0 || attrib == nullptr || p->session == nullptr ||
        p->session->sessGetUint8(SESS_ATTR_STORAGE_AGENT) != 1)
        return;
    uint32_t destKind;
    switch (kind) {
    case 6: case 25: case 29: case 31: case 32:
        destKind = 1;
        break;
    case 1: case 2: case 4: case 30:
        destKind = 0;
        break;
    // An unlisted kind leaves the information invalid, so a later object in the same transaction
    // can still set it.
    default:
        return;
    }
    p->dest = {attrib->mcNum, attrib->cgNum, destKind, 1};
}

// Queues the open transaction when a rule fired; 0 or the failure (after
// the abort and the error status).
int closeFirst(txnPrivProducer_t *p, txnProducerObject_t *handle, const char *what) {
    // Success leaves an empty transaction open, because QueueTransaction ends with tlInit. The
    // caller can go on with its object, but per-transaction settings such as filesOnly have been
    // reset.
    int rc = QueueTransaction(handle, 0);
    if (rc != 0) {
        TRACE(TR_TXN, "%s: QueueTransaction failed, rc = %d\n", what, rc);
        tlAbort(handle);
        reportError(p, rc);
    }
    return rc;
}

// The item the next object goes into: the uncounted one at itemCount, or a
// new one; null without memory.
TxnBlock *nextItem(txnPrivProducer_t *p) {
    // A slot between itemCount and listLength is left by a refused object. It is cleared before
    // reuse, which frees the copies that object owned.
    if (p->itemCount < p->listLength) {
        TxnBlock *item = &p->items[p->itemCount];
        clearItem(item);
        return item;
    }
    if (p->listLength == p->capacity) {
        // Doubles from 16: the 17th item grows the list to 32 slots, the 33rd to 64. Growing can
        // move the array, so an item pointer must not be kept beyond the next call.
        uint32_t cap = p->capacity == 0 ? 16 : p->capacity * 2;
        auto *grown = static_cast<TxnBlock *>(VUD_REALLOC(p->items, size_t(cap) * sizeof(TxnBlock)));
        // When the reallocation fails the old array is still valid and still in p->items, so the
        // abort that follows can free it.
        if (grown == nullptr)
            return nullptr;
        // The added slots must be zero, since clearItem frees every non-null pointer it finds in a
        // slot.
        memset(grown + p->capacity, 0, size_t(cap - p->capacity) * sizeof(TxnBlock));
        p->items = grown;
        p->capacity = cap;
    }
    // The item is made but not counted yet. It travels only if the adder raises itemCount
    // afterwards.
    return &p->items[p->listLength++];
}

// The inputs of one item, all borrowed for the length of the call. initializeItem duplicates the
// file specification, description and server attributes, so the caller may reuse or free its own
// afterwards.
struct ItemArgs {
    int kind;
    fileSpec_t *spec;
    const Attrib *attrib;
    // Used only to decide on compression here; adding bytes to the transaction's total is left to
    // the adder.
    uint64_t size;
    uint32_t value1;
    uint32_t value2;
    uint64_t objId;
    const char *description;
    const ServerAttrib *serverAttrib;
    int dedup;
};

bool compressible(txnPrivProducer_t *p, const ItemArgs &a) {
    // The cheap tests come before the include-exclude search and the file check. An object of 1024
    // bytes is sent as it is, one of 1025 can be compressed.
    if (p->compressState != COMPRESS_ALLOWED || a.size <= TXN_COMPRESS_MIN_SIZE)
        return false;
    // Kinds 7, 8 and 22 come from addSizeless and carry no data to compress.
    if (a.kind == 7 || a.kind == 8 || a.kind == 22)
        return false;
    clientOptions *o = opts();
    if (o != nullptr && o->inclExcl != nullptr && a.spec != nullptr && a.attrib != nullptr) {
        inclExclObj *ie = o->inclExcl;
        // Objects of file system type 7 are matched against a list of their own. Only an explicit
        // exclude result stops compression; no match leaves it allowed.
        mxInclExcl *list = a.attrib->fsType == 7 ? ie->dfsFileInExList : ie->fileInExList;
        if (inclExclObj::checkIncludeExclude(ie, list, fmGetFullName(a.spec), IE_FUNC_COMPRESS,
                                             fmGetbIsCaseSensitive(a.spec), 0) ==
            MX_MODE_EXCLUDE) {
            TRACE(TR_TXN, "InitializeTxnItem: file (%s) excluded from compression.\n",
                  fmGetFullName(a.spec));
            return false;
        }
    }
    if (a.spec != nullptr && a.attrib != nullptr &&
        fioSkipOsCompressedFile(const_cast<Attrib *>(a.attrib), a.spec) != 0) {
        TRACE(TR_TXN, "InitializeTxnItem: file (%s) excluded from compression by OS.\n",
              fmGetFullName(a.spec));
        return false;
    }
    return true;
}

// Fills an uncounted slot from the arguments. On null the half-filled item stays in the list with
// what it already owns, so the caller has to abort the list, as itemOrAbort does.
TxnBlock *initializeItem(txnPrivProducer_t *p, const ItemArgs &a) {
    TxnBlock *item = nextItem(p);
    if (item == nullptr)
        return nullptr;
    item->txnType = static_cast<uint16_t>(a.kind);
    item->retries = 0;
    if (a.spec != nullptr) {
        // The item is sent later by another thread, so it needs its own file specification;
        // clearItem frees it.
        item->fileSpec = fmFileSpecDup(a.spec);
        if (item->fileSpec == nullptr)
            return nullptr;
        // The copy must not carry the producer's connection along to the consumer.
        item->fileSpec->connection = nullptr;
        // The copy keeps the mark that the server-name attribute is to be
        // written once the object is sent.
        item->fileSpec->bNeedServerAttr = a.spec->bNeedServerAttr;
    }
    // The structure is copied, but what it points to, such as the management class in mcP, is
    // shared and must live until the transaction is finished.
    if (a.attrib != nullptr)
        item->attrib = *a.attrib;
    clientOptions *o = opts();
    item->auditLogSetting = o != nullptr ? static_cast<uint32_t>(o->auditlogging) : 0;
    item->callerValue1 = a.value1;
    item->callerValue2 = a.value2;
    item->txnRc = 0;
    item->archObjId = a.objId;
    if (a.description != nullptr) {
        item->description = copyText(a.description);
        if (item->description == nullptr)
            return nullptr;
    }
    // Needs the caller's specification and attributes as well as the compress states set before,
    // so a change of those states affects only items made later.
    item->compressType = compressible(p, a) ? 1 : 0;
    item->encryptKind = 0;
    item->state = TXN_SEND;
    // The value is 1 only when options exist, tapeprompt is on and the kind is not 22; in the
    // other cases it is 2.
    item->mountWait = (a.kind == 22 || o == nullptr || o->tapeprompt == 0) ? 2 : 1;
    item->serialMode = a.attrib != nullptr ? tlItemSerialization(a.attrib, a.kind) : 0;
    if (a.serverAttrib != nullptr) {
        // Held as an allocated copy, because the caller's server attributes may be gone by the
        // time the item is sent.
        item->serverAttrib = static_cast<ServerAttrib *>(VUD_MALLOC(sizeof(ServerAttrib)));
        if (item->serverAttrib == nullptr)
            return nullptr;
        memcpy(item->serverAttrib, a.serverAttrib, sizeof(ServerAttrib));
    }
    item->dedupEligible = a.dedup;
    return item;
}

// A new item, or null after the open transaction list was aborted and the
// lack of memory reported (the adders then return 102).
TxnBlock *itemOrAbort(txnPrivProducer_t *p, txnProducerObject_t *handle, const ItemArgs &a) {
    TxnBlock *item = initializeItem(p, a);
    if (item == nullptr) {
        // The abort drops the whole open transaction, so objects counted in it earlier are not
        // sent either.
        tlAbort(handle);
        reportError(p, RC_NO_MEMORY);
    }
    return item;
}

// Reports a refused object with code 66: 0 to go on (140), else the
// callback's answer after the abort.
int refuse(txnPrivProducer_t *p, txnProducerObject_t *handle, TxnBlock *item, int reason) {
    // The item must not have been counted. Its slot is reused by the next object or cleared when
    // the list is queued, so the callback may use the block only during the call.
    item->txnRc = reason;
    // A reported item carries the function information in its first
    // byte count.
    item->bytesCompressed = reinterpret_cast<uintptr_t>(handle->funcInfo);
    // Without a callback nobody can object, and the producer goes on as if 140 had been answered.
    int answer = p->callback != nullptr ? p->callback(TXN_CB_FAILED, item, p->callbackData)
                                        : CB_GO_ON;
    if (answer != CB_GO_ON) {
        TRACE(TR_TXN, "object refused with %d, callback answered %d\n", reason, answer);
        tlAbort(handle);
        return answer;
    }
    return 0;
}

// Lets the installed decision deal with the directories a sparse tree needs before the object
// itself is added. It does nothing when the producer has no sparse tree set or no decision is
// installed.
int solveSparse(txnPrivProducer_t *p, txnProducerObject_t *handle, backupSpec *request,
                uint8_t kind, const char *description, fileSpec_t *spec) {
    if (p->sparseTree == 0)
        return 0;
    txnProducerDecisions_t d = decisions();
    if (d.solveSparseTree == nullptr)
        return 0;
    // The decision works on a copy, so changes it makes to the file specification do not reach the
    // object that is about to be added.
    fileSpec_t *copy = fmFileSpecDup(spec);
    if (copy == nullptr)
        return RC_NO_MEMORY;
    int rc = d.solveSparseTree(handle, p->session, request, kind, description, copy);
    fmDeleteFileSpec(copy);
    if (rc != 0) {
        tlAbort(handle);
        reportError(p, rc);
    }
    return rc;
}

// Asks the installed decision for the object's inclusion, giving it the setting of the archive or
// backup copy group that fits the operation. Without a decision or attributes both results are 0,
// so all objects count as alike.
int includedForDedup(txnPrivProducer_t *p, fileSpec_t *spec, const Attrib *attrib, bool archive,
                     uint64_t size, uint8_t *objectKind) {
    *objectKind = 0;
    txnProducerDecisions_t d = decisions();
    if (d.isIncludedDistDedup == nullptr || attrib == nullptr)
        return 0;
    int cgDedup = 0;
    if (attrib->mcP != nullptr) {
        if (archive && attrib->mcP->arCG != nullptr)
            cgDedup = int(attrib->mcP->arCG->arbDeduplicate);
        else if (!archive && attrib->mcP->baCG != nullptr)
            cgDedup = int(attrib->mcP->baCG->babDeduplicate);
    }
    return d.isIncludedDistDedup(p->session, spec, cgDedup, size, const_cast<Attrib *>(attrib),
                                 objectKind);
}

// Encryption of one item: 0, or the reason the object fails.
int encryption(txnPrivProducer_t *p, txnProducerObject_t *handle, TxnBlock *item,
               void **keyRing) {
    *keyRing = nullptr;
    txnProducerDecisions_t d = decisions();
    if (d.fulfillKeyPasswordNeeds == nullptr)
        return 0;
    // The key ring can be set whatever the result is, so callers pass it to releaseKeyRing on the
    // success path and on each refusal.
    return d.fulfillKeyPasswordNeeds(p->session, keyRing, item->fileSpec, handle, item,
                                     &item->attrib);
}

void releaseKeyRing(void *keyRing) {
    txnProducerDecisions_t d = decisions();
    if (keyRing != nullptr && d.releaseKeyRing != nullptr)
        d.releaseKeyRing(keyRing);
}

// The gate's failures that still add the object, to be reported failed.
bool gateFailure(int rc, bool multiServer) {
    // Codes 864 and 867 count only when the caller asks for them, which tlBackObj alone does.
    // Elsewhere they end the adder as a plain error without an item being reported.
    return rc == 2 || rc == 104 || rc == 106 || (multiServer && (rc == 864 || rc == 867));
}

// Whether the session's owner may back the object up (selective backup):
// a session without owner name, an object the process's real user owns, or
// a special object of kind 4 with subtype 0x28.  The platform gives no user
// name for a uid, so a name never matches the session's owner.
bool mayBackUp(txnPrivProducer_t *p, const Attrib *attrib) {
    const char *owner = p->session != nullptr ? p->session->sessGetString(SESS_STR_OWNER) : nullptr;
    if (owner == nullptr || owner[0] == '\0')
        return true;
    if (attrib->uid == uint32_t(getuid()))
        return true;
    if (attrib->fsType == 4 && (attrib->attrFlags & 0x38) == 0x28)
        return true;
    TRACE(TR_TXN, "AuthToBackup: owner %u may not back the object up for '%s'\n",
          (unsigned)attrib->uid, owner);
    return false;
}

// Kinds whose size is taken from the attributes. The others count as 0 bytes in the backup adders
// and so cannot trigger the destination or deduplication rule.
bool sizedKind(int kind) {
    return kind == 1 || kind == 2 || kind == 4 || kind == 23 || kind == 30;
}

} // namespace

// Replaces the clock that measures the wait for the queue; null brings the monotonic clock back.
void tlSetProducerClock(txnClock_t clock) {
    __atomic_store_n(&gClock, clock, __ATOMIC_RELEASE);
}

void tlSetBackMigrGate(txnProducerObject_t *handle, tlBackMigrGate_t gate, void *data) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    p->bmGate = gate;
    p->bmGateData = data;
}

tlBackMigrGate_t tlGetBackMigrGate(txnProducerObject_t *handle, void **data) {
    txnPrivProducer_t *p = privOf(handle);
    if (data != nullptr)
        *data = p != nullptr ? p->bmGateData : nullptr;
    return p != nullptr ? p->bmGate : nullptr;
}

// A result of 0 means that the object is to be handled normally, which is also the answer without
// a gate, attributes or file specification. The request's file specification stands in when none
// is passed.
int procBackMigr(txnProducerObject_t *handle, backupSpec *request, Attrib *attrib,
                 int requestCode, int archive, fileSpec_t *spec) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || p->bmGate == nullptr || attrib == nullptr)
        return 0;
    if (spec == nullptr)
        spec = request != nullptr ? request->fileSpec : nullptr;
    if (spec == nullptr)
        return 0;
    return p->bmGate(p->bmGateData, handle, request, spec, attrib, requestCode, archive);
}

// Gives the address of the field so that the caller can put its list there. Nothing here reads or
// frees the list.
BackMigrList **tlGetbmLL(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? &p->bmLL : nullptr;
}

BackMigrIndex **tlGetbmIL(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? &p->bmIL : nullptr;
}

// Needs an open transaction. For a type other than migration the callback is ignored, still with
// result 0. It stays registered across queued transactions until tlAbort or tlEnd drops it.
int tlRegMigrCB(txnProducerObject_t *handle, baStatusCallback_t callback) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || !p->open)
        return RC_NO_MEMORY;
    if (p->txnType == TXN_TYPE_MIGRATION)
        p->migrCallback = callback;
    return 0;
}

// Null removes all four decisions, after which the producer works without sparse-tree handling,
// encryption and inclusion tests.
void tlSetProducerDecisions(const txnProducerDecisions_t *d) {
    txnProducerDecisions_t v = d != nullptr ? *d : txnProducerDecisions_t{};
    __atomic_store(&gDecisions.solveSparseTree, &v.solveSparseTree, __ATOMIC_RELEASE);
    __atomic_store(&gDecisions.fulfillKeyPasswordNeeds, &v.fulfillKeyPasswordNeeds,
                   __ATOMIC_RELEASE);
    __atomic_store(&gDecisions.releaseKeyRing, &v.releaseKeyRing, __ATOMIC_RELEASE);
    __atomic_store(&gDecisions.isIncludedDistDedup, &v.isIncludedDistDedup, __ATOMIC_RELEASE);
}

// Picks the serialization of the backup or the archive copy group by the item's kind. The result
// is 0 for other kinds or when the copy group is missing.
uint8_t tlItemSerialization(const Attrib *attrib, int kind) {
    if (attrib == nullptr || attrib->mcP == nullptr)
        return 0;
    uint8_t serial = 0;
    switch (kind) {
    case 1: case 2: case 4: case 23:
        serial = attrib->mcP->baCG != nullptr ? attrib->mcP->baCG->bacopySer : 0;
        break;
    case 6: case 24: case 25: case 28: case 29: case 36:
        serial = attrib->mcP->arCG != nullptr ? attrib->mcP->arCG->arcopySer : 0;
        break;
    default:
        return 0;
    }
    // Values above 3 are folded into 4, so a copy group value of 7 gives 4 while 0 to 3 pass
    // unchanged.
    if (serial != 0 && (serial < 1 || serial > 3))
        serial = 4;
    // Kind 2 does not use mode 2; it is sent with mode 3 instead.
    if (kind == 2 && serial == 2)
        serial = 3;
    return serial;
}

// Sets up a handle the caller provides. No transaction is open afterwards, and the byte limit is 0
// and the group limit 1, so tlInitialzeEx and tlInit have to come before the first object.
int tlInitProducerTxn(txnProducerObject_t *handle, Sess_o *session, baStatusCallback_t callback,
                      int sparseTree, void *data) {
    if (handle == nullptr)
        return RC_MISSING;
    auto *p = static_cast<txnPrivProducer_t *>(VUD_CALLOC(1, sizeof(txnPrivProducer_t)));
    if (p == nullptr)
        return RC_NO_MEMORY;
    p->session = session;
    p->callback = callback;
    p->callbackData = data;
    p->txnType = TXN_TYPE_INCR;
    p->sparseTree = sparseTree;
    p->firstArchiveDir = 1;
    p->groupLimit = 1;
    clientOptions *o = opts();
    p->compressAlways = o != nullptr ? o->compressalways : 0;
    // Has to be set before the next call, which finds the record through the handle and would
    // otherwise return without setting anything.
    handle->priv = p;
    tlSetCompressStates(handle, o != nullptr ? uint8_t(o->compression) : 0, p->compressAlways);
    TRACE(TR_TXN, "tlNewProducerTxn: producer %p made\n", static_cast<void *>(handle));
    return 0;
}

txnProducerObject_t *tlNewProducerTxn(Sess_o *session, baStatusCallback_t callback,
                                      int sparseTree, void *data) {
    auto *h = static_cast<txnProducerObject_t *>(VUD_CALLOC(1, sizeof(txnProducerObject_t)));
    if (h == nullptr)
        return nullptr;
    if (tlInitProducerTxn(h, session, callback, sparseTree, data) != 0) {
        VUD_FREE(h);
        return nullptr;
    }
    // Set only after the initialization succeeded; on failure the handle is freed above and no
    // record exists.
    h->priv->ownsHandle = true;
    return h;
}

// The limits are read when each object is added, so new values also apply to the transaction that
// is open now. tlInit leaves them alone.
void tlInitialzeEx(txnProducerObject_t *handle, uint64_t byteLimit, uint16_t groupLimit,
                   int verbosity) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    p->byteLimit = byteLimit;
    p->groupLimit = groupLimit;
    p->verbosity = verbosity;
}

void tlSetCompressStates(txnProducerObject_t *handle, uint8_t option, int compressAlways) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    // The server decides first: 3 leaves the choice to the client's option, 1 allows compression
    // whatever the option says, and other values, or no session, turn it off.
    const uint8_t server = p->session != nullptr ? p->session->sessGetUint8(SESS_ATTR_COMPRESSION)
                                                 : 0;
    if (server == 3)
        p->compressState = option != 0 ? COMPRESS_ALLOWED : 0;
    else
        p->compressState = server == 1 ? COMPRESS_ALLOWED : 0;
    p->compressAlways = compressAlways;
}

void tlDeleteProducerTxn(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    // A transaction whose insertion failed is still owned here. It is ended with code 125 before
    // the rest is freed.
    if (p->underConstruction != nullptr) {
        txnSpec_t *txn = p->underConstruction;
        p->underConstruction = nullptr;
        // If the record still points to the same items it has to let go of them first, or
        // freeItems below would free them a second time.
        if (txn->items == p->items) {
            p->items = nullptr;
            p->listLength = p->capacity = 0;
        }
        tlPostProcessTxnSpec(nullptr, txn, 125, nullptr);
    }
    freeItems(p->items, p->listLength);
    if (p->objIds != nullptr)
        VUD_FREE(p->objIds);
    if (p->lastDest != nullptr)
        VUD_FREE(p->lastDest);
    // Read before the record is freed, because it decides about the handle afterwards.
    const bool owns = p->ownsHandle;
    VUD_FREE(p);
    // A handle that belongs to the caller remains usable: functions called with it now find no
    // record and return their missing value.
    handle->priv = nullptr;
    if (owns)
        VUD_FREE(handle);
}

// Opens an empty transaction and resets all that belongs to a single one. Limits, callbacks, type,
// compress states and plug-in stay. underConstruction is left alone too, since QueueTransaction
// calls this while a failed transaction is still held there.
int tlInit(txnProducerObject_t *handle, int senderValue, int stopOnFailure) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_MISSING;
    p->itemCount = 0;
    p->renameCount = 0;
    p->totalBytes = 0;
    p->dedupKindSet = 0;
    p->dedupKind = 0;
    p->sysObjGroupKind = 0;
    memset(p->scanKinds, 0, sizeof(p->scanKinds));
    // A group setting is good for one transaction only; tlInitGroup sets it again after this
    // reset.
    p->backupGroup = 0;
    p->leaderSpec = nullptr;
    p->leaderAttrib = nullptr;
    p->filesOnly = 0;
    if (p->lastDest != nullptr) {
        VUD_FREE(p->lastDest);
        p->lastDest = nullptr;
    }
    // A new item list; items left from an aborted one go.
    freeItems(p->items, p->listLength);
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    if (p->objIds != nullptr)
        VUD_FREE(p->objIds);
    p->objIds = nullptr;
    p->numObjIds = p->objIdCapacity = 0;
    p->groupLeaderId = 0;
    p->lastGroupId = 0;
    p->dest = {};
    p->senderValue = senderValue;
    p->stopOnFailure = stopOnFailure;
    p->open = true;
    return 0;
}

// Opens a transaction for a backup group, which is then exempt from the byte and count limits.
// Null scan kinds leave the four bytes zero.
int tlInitGroup(txnProducerObject_t *handle, int backupGroupFlag, fileSpec_t *leaderSpec,
                Attrib *leaderAttrib, int sysObjGroupKind, const uint8_t *scanKinds,
                int senderValue, int stopOnFailure) {
    // Must run before the group fields are set, because tlInit clears them.
    int rc = tlInit(handle, senderValue, stopOnFailure);
    if (rc != 0)
        return rc;
    txnPrivProducer_t *p = privOf(handle);
    p->backupGroup = backupGroupFlag;
    p->leaderSpec = leaderSpec;
    p->leaderAttrib = leaderAttrib;
    p->sysObjGroupKind = sysObjGroupKind;
    if (scanKinds != nullptr)
        memcpy(p->scanKinds, scanKinds, sizeof(p->scanKinds));
    return 0;
}

// Throws the open transaction away and closes it. No code 71 is sent from here, so callers report
// the error themselves, and tlInit has to open a new transaction before more objects can be added.
void tlAbort(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    TRACE(TR_TXN, "tlAbort: producer %p, %u items\n", static_cast<void *>(handle),
          (unsigned)p->itemCount);
    if (p->txnType == TXN_TYPE_MIGRATION && p->callback != nullptr &&
        p->migrCallback != nullptr) {
        // The migration hears of every item that will not be sent.
        for (uint32_t i = 0; i < p->itemCount && p->items != nullptr; i++)
            p->migrCallback(TXN_CB_FAILED, &p->items[i], p->callbackData);
    }
    p->migrCallback = nullptr;
    freeItems(p->items, p->listLength);
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    if (p->objIds != nullptr)
        VUD_FREE(p->objIds);
    p->objIds = nullptr;
    p->numObjIds = p->objIdCapacity = 0;
    if (p->lastDest != nullptr) {
        VUD_FREE(p->lastDest);
        p->lastDest = nullptr;
    }
    p->itemCount = 0;
    p->renameCount = 0;
    p->totalBytes = 0;
    p->open = false;
}

// Moves the open list into a new txnSpec_t and puts it into the queue. The arrays change owner and
// are not copied. An empty list is queued as well, which tlSetProdFinished relies on. With a
// result of 0 a fresh transaction is open.
int QueueTransaction(txnProducerObject_t *handle, int last) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_MISSING;
    fifoObject *queue = __atomic_load_n(&handle->txnQueue, __ATOMIC_ACQUIRE);
    // Without a queue nothing has been moved yet, so the open list is still intact and the caller
    // can abort it.
    if (queue == nullptr)
        return RC_MISSING;
    if (p->underConstruction != nullptr) {
        // An earlier insertion failed: that transaction ends here.
        txnSpec_t *old = p->underConstruction;
        p->underConstruction = nullptr;
        tlPostProcessTxnSpec(nullptr, old, 125, nullptr);
    }
    auto *txn = static_cast<txnSpec_t *>(VUD_CALLOC(1, sizeof(txnSpec_t)));
    if (txn == nullptr)
        return RC_NO_MEMORY;
    p->underConstruction = txn;
    // Items made but never counted do not travel.
    for (uint32_t i = p->itemCount; i < p->listLength; i++)
        clearItem(&p->items[i]);
    // From here the txnSpec_t owns the items. The record's pointers are cleared before the
    // insertion, so nothing reachable from the handle refers to them once a consumer has them.
    txn->items = p->items;
    txn->numItems = p->itemCount;
    txn->itemCapacity = p->capacity;
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    txn->objIds = p->objIds;
    txn->numObjIds = p->numObjIds;
    p->objIds = nullptr;
    p->numObjIds = p->objIdCapacity = 0;
    txn->groupLeaderId = p->groupLeaderId;
    txn->totalBytes = p->totalBytes;
    txn->txnType = p->txnType;
    txn->compressAlways = p->compressAlways;
    txn->sysObjGroupKind = p->sysObjGroupKind;
    memcpy(txn->scanKinds, p->scanKinds, sizeof(txn->scanKinds));
    txn->backupGroup = p->backupGroup;
    txn->senderValue = p->senderValue;
    txn->stopOnFailure = p->stopOnFailure;
    // Plain pointers to the caller's leader objects, not copies.
    txn->groupLeaderSpec = p->leaderSpec;
    txn->groupLeaderAttr = p->leaderAttrib;
    txn->groupLimit = p->groupLimit;
    txn->dest = p->dest;
    txn->funcInfo = handle->funcInfo;
    txn->filesOnly = p->filesOnly;
    txn->pluginObj = p->plugin;
    // The vote starts as commit.
    txn->vote = TXN_VOTE_COMMIT;
    txn->retries = 0;
    txn->lastTxn = last;

    txnFuncSpecInfo_t *info = txn->funcInfo;
    if (info != nullptr) {
        // Counted before the insertion, so the number already includes this transaction when a
        // consumer first sees it. The mutex is needed because the function information is shared
        // with the consumer side.
        pkAcquireMutex(info->mutex);
        info->outstandingTxns++;
        if (last)
            info->lastTxn = 1;
        pkReleaseMutex(info->mutex);
    }
    // Starts the measurement of how long the insertion has to wait; it is compared after the
    // insertion.
    p->timerStart = now();
    TRACE(TR_TXN, "QueueTransaction: %u items, %llu bytes, last %d\n", (unsigned)txn->numItems,
          (unsigned long long)txn->totalBytes, last);

    // Insertion can wait for room in the queue. A consumer that needs the session lock could not
    // empty the queue while this thread kept it, so the lock is given up for the wait and taken
    // back before the result is looked at.
    bool heldLock = p->session != nullptr && p->session->sessLock(HAVELOCK) == 1;
    if (heldLock)
        p->session->sessLock(FREELOCK);
    int rc = queue->fifoQinsert(queue, txn);
    if (heldLock)
        p->session->sessLock(GETLOCK);
    if (rc != 0) {
        TRACE(TR_TXN, "QueueTransaction: fifoQinsert failed, rc = %d\n", rc);
        // The failed transaction stays in underConstruction with its items, while the record gets
        // a new empty list. Queueing again does not resend it: the next call ends it with 125.
        tlInit(handle, p->senderValue, p->stopOnFailure);
        return rc;
    }
    // The consumer may already have processed and freed the transaction, so it must not be touched
    // after a successful insertion.
    p->underConstruction = nullptr;

    int pingRc = 0;
    // After a long wait the session has been idle, so the server is pinged to keep it alive. The
    // lock is only tried: if it is taken, the ping is skipped rather than waited for.
    if (now() - p->timerStart >= TXN_KEEPALIVE_SECONDS && p->session != nullptr &&
        p->session->sessLock(TRYLOCK) == 0) {
        TRACE(TR_TXN, "QueueTransaction: keep-alive ping of the server\n");
        pingRc = cuPing(p->session);
        // Results below -49 are taken as a lost session: -50 leads to a re-open and another ping,
        // -49 ends the loop. A failed re-open ends it too, with its own code.
        while (pingRc < -49) {
            int rrc = ReopenSess(p->session, tlHandleReopenCallBackProd, p);
            if (rrc != 0) {
                pingRc = rrc;
                break;
            }
            pingRc = cuPing(p->session);
        }
        p->session->sessLock(FREELOCK);
    }
    // The transaction is with the queue by now, so the next one is opened even when the ping
    // failed. The ping's code takes precedence as result and tells of the session, not of the
    // insertion.
    int irc = tlInit(handle, p->senderValue, p->stopOnFailure);
    return pingRc != 0 ? pingRc : irc;
}

// Sends what has been collected so far without waiting for a rule, and leaves a new transaction
// open. Unlike tlEnd it does not remove duplicates. A failure aborts the list and is reported with
// code 71.
int tlFlush(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_MISSING;
    int rc = QueueTransaction(handle, 0);
    if (rc != 0) {
        TRACE(TR_TXN, "tlFlush: QueueTransaction failed, rc = %d\n", rc);
        tlAbort(handle);
        reportError(p, rc);
    }
    return rc;
}

int tlEnd(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_MISSING;
    // A transaction that was aborted or ended before leaves nothing to send, so a second call is
    // harmless.
    if (!p->open) {
        TRACE(TR_TXN, "tlEnd, mempool already deleted.\n");
        return 0;
    }
    // Only the last list of a request passes through here; transactions that a rule closed earlier
    // went out in the order they were filled.
    tlMakeListUnique(handle);
    int rc = QueueTransaction(handle, 0);
    if (rc != 0) {
        TRACE(TR_TXN, "tlEnd: QueueTransaction failed, rc = %d\n", rc);
        tlAbort(handle);
        reportError(p, rc);
        return rc;
    }
    // QueueTransaction has just opened another transaction. It is closed again here, so that
    // objects added without a new tlInit are turned away with 109.
    p->itemCount = 0;
    p->renameCount = 0;
    p->totalBytes = 0;
    p->migrCallback = nullptr;
    // The next request opens its transaction with tlInit.
    freeItems(p->items, p->listLength);
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    p->open = false;
    return 0;
}

// Tells the consumer side that no more work follows. Items still open are dropped, not sent, so a
// request has to be ended with tlEnd first.
void tlSetProdFinished(txnProducerObject_t *handle, int value) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return;
    txnFuncSpecInfo_t *info = handle->funcInfo;
    if (info != nullptr) {
        // Stored before the last transaction is queued, so that a consumer that receives it can
        // already read the value.
        pkAcquireMutex(info->mutex);
        info->prodFinished = value;
        pkReleaseMutex(info->mutex);
    }
    freeItems(p->items, p->listLength);
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    p->itemCount = 0;
    // Queues an empty transaction marked as the last one, which also sets lastTxn in the function
    // information.
    QueueTransaction(handle, 1);
    // Only cleared now, because QueueTransaction copies it into the transaction and counts there.
    handle->funcInfo = nullptr;
    freeItems(p->items, p->listLength);
    p->items = nullptr;
    p->capacity = p->listLength = 0;
    p->open = false;
}

namespace {

// The full name of an item as the sort compares it.
const char *nameOf(const TxnBlock *item) {
    // Items without a file specification or name compare as an empty text and so sort to the
    // front.
    if (item->fileSpec == nullptr)
        return "";
    const char *n = fmGetFullName(item->fileSpec);
    return n != nullptr ? n : "";
}

} // namespace

// Sorts the counted items by name and kind and keeps one of each. Of equal entries the one added
// last stays: a, b, a of one kind become a, a, b in the sort, the first a is reported as dropped,
// and the later a and b remain in name order.
int tlMakeListUnique(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || p->items == nullptr)
        return 0;
    TRACE(TR_TXN, "tlMakeListUnique(): enter with %d items\n", int(p->itemCount));
    // Uncounted items are freed first, since the new array takes over only the counted ones.
    for (uint32_t i = p->itemCount; i < p->listLength; i++)
        clearItem(&p->items[i]);
    p->listLength = p->itemCount;
    if (p->itemCount <= 1)
        return 0;
    // Sorted by full name; objects of one name but another kind (an
    // attribute update, a rebind or a delete beside a backup) are different
    // work on the server and both stay.
    std::vector<uint32_t> order(p->itemCount);
    for (uint32_t i = 0; i < p->itemCount; i++)
        order[i] = i;
    auto compare = [&](uint32_t a, uint32_t b) {
        const TxnBlock &x = p->items[a];
        const TxnBlock &y = p->items[b];
        const bool cs = x.fileSpec == nullptr || x.fileSpec->bIsFSCaseSensitive != 0;
        int c = cs ? strcmp(nameOf(&x), nameOf(&y)) : strcasecmp(nameOf(&x), nameOf(&y));
        if (c != 0)
            return c < 0;
        // The kind as second key brings equal name and kind next to each other, so comparing each
        // entry with its neighbour finds every duplicate.
        return x.txnType < y.txnType;
    };
    // Indexes are sorted instead of the large blocks. The sort must be stable: it keeps equal
    // entries in the order they were added, which decides the one that survives.
    std::stable_sort(order.begin(), order.end(), compare);
    TRACE(TR_TXN, "tlMakeListUnique(): finished sort.\n");
    // Made with the old capacity, so p->capacity stays right. Without memory the list is left as
    // it was, duplicates included, and can still be queued.
    auto *sorted = static_cast<TxnBlock *>(VUD_CALLOC(p->capacity, sizeof(TxnBlock)));
    if (sorted == nullptr)
        return 0;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < p->itemCount; k++) {
        TxnBlock &cur = p->items[order[k]];
        if (k + 1 < p->itemCount) {
            const TxnBlock &next = p->items[order[k + 1]];
            const bool cs = cur.fileSpec == nullptr || cur.fileSpec->bIsFSCaseSensitive != 0;
            const bool same = (cs ? strcmp(nameOf(&cur), nameOf(&next))
                                  : strcasecmp(nameOf(&cur), nameOf(&next))) == 0 &&
                              cur.txnType == next.txnType;
            if (same) {
                TRACE(TR_TXN, "tlMakeListUnique(): found duplicate entry '%s'\n", nameOf(&cur));
                // The callback gets the item while its name is still there; it is cleared right
                // after.
                report(p, TXN_CB_DROPPED, &cur);
                clearItem(&cur);
                continue;
            }
        }
        // The plain copy hands over what the item owns. That is why the old array is released
        // below as a bare block and not with freeItems, which would free the copies still in use.
        sorted[kept++] = cur;
    }
    VUD_FREE(p->items);
    p->items = sorted;
    p->itemCount = p->listLength = kept;
    TRACE(TR_TXN, "tlMakeListUnique(): exit with %d items\n", int(kept));
    return 0;
}

// Drops directory entries from the open list in place, each reported first. For file, directory,
// file the second file moves from slot 2 to slot 1 and two items remain, in their old order.
int tlRemoveDirEntries(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || p->items == nullptr)
        return 0;
    TRACE(TR_TXN, "tlRemoveDirEntries(): enter with %d items\n", int(p->itemCount));
    uint32_t kept = 0;
    for (uint32_t i = 0; i < p->itemCount; i++) {
        TxnBlock &item = p->items[i];
        if ((item.attrib.attrFlags & ATTRIB_FLAG_KIND_MASK) == 2) {
            TRACE(TR_TXN, "tlRemoveDirEntries(): found directory entry '%s'\n", nameOf(&item));
            report(p, TXN_CB_DROPPED, &item);
            clearItem(&item);
            continue;
        }
        if (kept != i) {
            p->items[kept] = item;
            // The moved item's pointers now belong to its new slot. Zeroing the old one prevents a
            // later clearItem from freeing them twice.
            memset(&item, 0, sizeof(item));
        }
        kept++;
    }
    for (uint32_t i = p->itemCount; i < p->listLength; i++)
        clearItem(&p->items[i]);
    p->itemCount = p->listLength = kept;
    TRACE(TR_TXN, "tlRemoveDirEntries(): exit with %d items\n", int(kept));
    return 0;
}

// Adds a member id to the open transaction. There is one leader per transaction, so the leader
// passed last counts for all members. When memory runs out the ids collected so far stay as they
// are.
int tlInsertObjId(txnProducerObject_t *handle, uint64_t memberId, uint64_t leaderId) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_MISSING;
    // Grows from 32 by doubling: the 33rd id makes room for 64.
    if (p->numObjIds == p->objIdCapacity) {
        uint32_t cap = p->objIdCapacity == 0 ? 32 : p->objIdCapacity * 2;
        auto *grown = static_cast<uint64_t *>(VUD_REALLOC(p->objIds, size_t(cap) * sizeof(uint64_t)));
        if (grown == nullptr)
            return RC_NO_MEMORY;
        p->objIds = grown;
        p->objIdCapacity = cap;
    }
    p->objIds[p->numObjIds++] = memberId;
    p->groupLeaderId = leaderId;
    return 0;
}

// Adds one object of a backup. A result of 0 does not mean that it will be sent: the gate may have
// recorded it, or it was refused and the callback chose to go on.
int tlBackObj(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
              fileSpec_t *spec) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || attrib == nullptr)
        return RC_MISSING;
    if (spec == nullptr)
        spec = request != nullptr ? request->fileSpec : nullptr;
    if (spec == nullptr)
        return RC_MISSING;
    if (!p->open)
        return RC_MISSING;
    TRACE(TR_TXN, "tlBackObj: kind %d '%s'\n", kind, fmGetFullName(spec));
    int failure = 0;
    // Kinds 5 and 23 do not pass the gate.
    if (kind != 5 && kind != 23) {
        int rc = procBackMigr(handle, request, attrib, 0, 0, spec);
        // The gate marks the request's fileSpec_t when the file carries
        // no server-name attribute yet; the consumer writes it once the
        // object is sent.
        if (request != nullptr && request->fileSpec != nullptr && request->fileSpec != spec)
            spec->bNeedServerAttr = request->fileSpec->bNeedServerAttr;
        if (rc == BM_RECORDED)
            return 0;
        // Such an object still gets its item below, because refuse needs a filled block to report
        // it to the callback.
        if (gateFailure(rc, true))
            failure = rc;
        else if (rc != 0)
            return rc;
    }
    if (kind != 5) {
        int rc = solveSparse(p, handle, request, 11, nullptr, spec);
        if (rc != 0)
            return rc;
    }
    // The size is wanted by the closing rules, compression and the byte total, so it is fixed
    // once, before any of them.
    const uint64_t size = sizedKind(kind) ? fioApproxSize(attrib) : 0;
    uint8_t objectKind = 0;
    const int inclusion = includedForDedup(p, spec, attrib, false, size, &objectKind);

    // The rules look at the open transaction as it would be with this object. One that fires sends
    // the earlier objects and puts this one into the next transaction.
    bool full = byteRuleFull(p, size) || countRuleFull(p, spec) || groupRuleFull(p, spec) ||
                (dedupOption() && dedupRuleFull(p, size, inclusion, objectKind)) ||
                destRuleFull(p, size, attrib, false);
    if (full) {
        int rc = closeFirst(p, handle, "tlBackObj");
        if (rc != 0)
            return rc;
    }
    // The item is made only after a full transaction has been queued; made earlier, it would sit
    // uncounted in the old list and be cleared there.
    ItemArgs a{kind, spec, attrib, size, 0, 0, 0, nullptr, nullptr, inclusion};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    void *keyRing = nullptr;
    int reason = encryption(p, handle, item, &keyRing);
    if (reason != 0 || failure != 0) {
        releaseKeyRing(keyRing);
        // The encryption reason goes before the gate's failure when both exist.
        return refuse(p, handle, item, reason != 0 ? reason : failure);
    }
    if (p->txnType == TXN_TYPE_SELECTIVE &&
        (kind == 1 || kind == 2 || kind == 4 || kind == 23 || kind == 30)) {
        // The first matching reason is reported: not the owner (175), then bind state 0 (185),
        // then no backup copy group (184). Kind 2 skips only the owner test.
        if (kind != 2 && !mayBackUp(p, attrib))
            reason = RC_NOT_OWNER;
        else if (ieState(attrib) == 0)
            reason = 185;
        else if (attrib->mcP == nullptr || attrib->mcP->baCG == nullptr)
            reason = 184;
        if (reason != 0) {
            releaseKeyRing(keyRing);
            // In a snapshot-difference backup an object with reason 185 is passed over without a
            // callback. Its uncounted slot is used by the next object.
            if (kind != 2 && reason == 185 && request != nullptr &&
                request->backType == BACK_TYPE_SNAPDIFF)
                return 0;
            return refuse(p, handle, item, reason);
        }
    } else if (p->txnType == TXN_TYPE_INCR && kind != 5) {
        // An incremental backup tests only for a backup copy group here; owner and bind state are
        // checked for selective backups alone.
        if (attrib->mcP == nullptr || attrib->mcP->baCG == nullptr) {
            releaseKeyRing(keyRing);
            return refuse(p, handle, item, 184);
        }
        if (spec->bDoRename == 1)
            p->renameCount++;
    }
    // From here on the item belongs to the transaction. Checks that can refuse the object have to
    // stay above this line, since refuse relies on the item being uncounted.
    p->itemCount++;
    p->totalBytes += size;
    releaseKeyRing(keyRing);
    if (kind != 5) {
        updateTxnDest(p, kind, size, attrib);
        int rc = recordLastDest(p, size, destinationOf(attrib, false));
        if (rc != 0)
            return rc;
    }
    // The first object above the minimum size ties the transaction to its inclusion. If it was 1,
    // a later large object with 0 makes dedupRuleFull close the transaction.
    if (p->dedupKindSet == 0 && size > TXN_DEDUP_MIN_SIZE) {
        p->dedupKind = inclusion;
        p->dedupKindSet = 1;
    }
    // Stored also when it is 0, which lets the next object start or skip a group without closing
    // this transaction.
    p->lastGroupId = spec->groupLeaderId;
    return 0;
}

// Adds an attribute update. The value goes to the gate as its request code and into the item as
// first caller value. Unlike in tlBackObj, the gate's codes 814 and 144 reach the caller, so a
// non-zero result is not always an error.
int tlBackUpdAttr(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
                  int value, fileSpec_t *spec) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || attrib == nullptr)
        return RC_MISSING;
    if (spec == nullptr)
        spec = request != nullptr ? request->fileSpec : nullptr;
    if (spec == nullptr || !p->open)
        return RC_MISSING;
    int failure = 0;
    if (kind != 5 && kind != 23 && kind != 27) {
        // An object the gate does not take is updated normally.
        int rc = procBackMigr(handle, request, attrib, value, 0, spec);
        if (rc == BM_RECORDED || rc == BM_NOTHING_TO_DO)
            return rc;
        if (gateFailure(rc, false))
            failure = rc;
        else if (rc != 0)
            return rc;
    }
    int rc = solveSparse(p, handle, request, 11, nullptr, spec);
    if (rc != 0)
        return rc;
    const uint64_t size = sizedKind(kind) ? fioApproxSize(attrib) : 0;
    // An update counts as not included (0), so a large one does not join a transaction tied to
    // another inclusion. It does not set the inclusion itself.
    bool full = byteRuleFull(p, size) || countRuleFull(p, spec) ||
                dedupRuleFull(p, size, 0, 0) || destRuleFull(p, size, attrib, false);
    if (full) {
        rc = closeFirst(p, handle, "tlBackUpdAttr");
        if (rc != 0)
            return rc;
    }
    ItemArgs a{kind, spec, attrib, size, uint32_t(value), 0, 0, nullptr, nullptr, 0};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    if (failure != 0)
        return refuse(p, handle, item, failure);
    // Kind 2 is missing from this list, so it passes without these checks, and an incremental
    // update is not checked here at all.
    if (p->txnType == TXN_TYPE_SELECTIVE &&
        (kind == 1 || kind == 4 || kind == 23 || kind == 30)) {
        int reason = 0;
        if (!mayBackUp(p, attrib))
            reason = RC_NOT_OWNER;
        else if (ieState(attrib) == 0)
            reason = 185;
        else if (attrib->mcP == nullptr || attrib->mcP->baCG == nullptr)
            reason = 184;
        if (reason != 0)
            return refuse(p, handle, item, reason);
    }
    p->itemCount++;
    if (spec->bDoRename == 1)
        p->renameCount++;
    p->totalBytes += size;
    updateTxnDest(p, kind, size, attrib);
    return recordLastDest(p, size, destinationOf(attrib, false));
}

// Adds one object of an archive, using the archive copy group for destination, inclusion and
// serialization. As in tlBackObj, 0 can also mean recorded by the gate or refused with the
// callback going on.
int tlArchFile(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
               ServerAttrib *serverAttrib, const char *description, fileSpec_t *spec) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || attrib == nullptr)
        return RC_MISSING;
    if (spec == nullptr)
        spec = request != nullptr ? request->fileSpec : nullptr;
    if (spec == nullptr || !p->open)
        return RC_MISSING;
    TRACE(TR_TXN, "tlArchFile: kind %d '%s'\n", kind, fmGetFullName(spec));
    int failure = 0;
    if (kind != 24 && kind != 28) {
        // Kinds 24 and 28 skip the gate, and only kind 25 is presented to it as an archive.
        int brc = procBackMigr(handle, request, attrib, 0, kind == 25 ? 1 : 0, spec);
        if (brc == BM_RECORDED)
            return 0;
        if (gateFailure(brc, false))
            failure = brc;
        else if (brc != 0)
            return brc;
    }
    if (kind == 29 && p->sparseTree != 0)
        p->firstArchiveDir = 0;
    int rc = solveSparse(p, handle, request, 10, description, spec);
    if (rc != 0)
        return rc;
    const uint64_t size = fioApproxSize(attrib);
    uint8_t objectKind = 0;
    const int inclusion = includedForDedup(p, spec, attrib, true, size, &objectKind);
    bool full = byteRuleFull(p, size) || countRuleFull(p, spec) ||
                (dedupOption() && dedupRuleFull(p, size, inclusion, objectKind)) ||
                destRuleFull(p, size, attrib, true);
    if (full) {
        // closeFirst resets the mark through tlInit. It is saved and put back because the same
        // archive request continues in the next transaction.
        const uint8_t filesOnly = p->filesOnly;
        rc = closeFirst(p, handle, "tlArchFile");
        if (rc != 0)
            return rc;
        p->filesOnly = filesOnly;
    }
    // Added ahead of the checks, so each refusal below has to take the size off again.
    p->totalBytes += size;
    if (size > TXN_DEDUP_MIN_SIZE) {
        p->dedupKind = inclusion;
        p->dedupKindSet = 1;
    }
    ItemArgs a{kind, spec, attrib, size, 0, 0, 0, description, serverAttrib, inclusion};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    void *keyRing = nullptr;
    int reason = encryption(p, handle, item, &keyRing);
    if (reason != 0 || failure != 0) {
        releaseKeyRing(keyRing);
        // Has to come before refuse: that may abort the list and set the total to 0, and
        // subtracting afterwards would wrap the unsigned value around.
        p->totalBytes -= size;
        return refuse(p, handle, item, reason != 0 ? reason : failure);
    }
    // An archive object needs a copy group number and a non-zero bind state. State 0 is refused
    // with 185 even when the number is 0 too; 186 remains for a missing number alone.
    if (attrib->cgNum != 0 && ieState(attrib) != 0) {
        p->itemCount++;
        releaseKeyRing(keyRing);
        updateTxnDest(p, kind, size, attrib);
        return recordLastDest(p, size, destinationOf(attrib, true));
    }
    releaseKeyRing(keyRing);
    p->totalBytes -= size;
    return refuse(p, handle, item, ieState(attrib) == 0 ? 185 : 186);
}

namespace {

// The common path of rebinds and deletes, which move no data: size 0, no gate, no inclusion test
// and no destination. Only the count limit or an already exceeded byte limit can close the
// transaction before them.
int addSizeless(txnProducerObject_t *handle, int kind, fileSpec_t *spec, Attrib *attrib,
                uint32_t value, uint64_t objId, const char *what) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || spec == nullptr || !p->open)
        return RC_MISSING;
    TRACE(TR_TXN, "%s: '%s'\n", what, fmGetFullName(spec));
    bool full;
    // Kind 22 uses the bare limits: it ignores the backup-group exemption, the server's
    // deduplication limit and the extra weight of renames.
    if (kind == 22)
        full = p->totalBytes > p->byteLimit || p->itemCount >= p->groupLimit;
    else
        full = byteRuleFull(p, 0) || countRuleFull(p, spec);
    if (full) {
        int rc = closeFirst(p, handle, what);
        if (rc != 0)
            return rc;
    }
    ItemArgs a{kind, spec, attrib, 0, value, 0, objId, nullptr, nullptr, 0};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    p->itemCount++;
    // Only a rebind can bring a rename along here.
    if (kind == 8 && spec->bDoRename == 1)
        p->renameCount++;
    return 0;
}

} // namespace

// The new management class travels as the item's first caller value.
int tlBackRebind(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib,
                 uint32_t managementClass) {
    return addSizeless(handle, 8, spec, attrib, managementClass, 0, "tlBackRebind");
}

// The server's object id identifies what to delete and is kept in the item's archObjId.
int tlArchDel(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib, uint64_t objectId) {
    return addSizeless(handle, 7, spec, attrib, 0, objectId, "tlArchDel");
}

int tlMigrDel(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib) {
    return addSizeless(handle, 22, spec, attrib, 0, 0, "tlMigrDel");
}

// Adds an object of a migration. Kind 21 gets a transaction of its own: it closes a non-empty one
// before it and is queued at once. Other kinds collect up to the group limit, without a byte
// limit.
int tlMigrObj(txnProducerObject_t *handle, int kind, fileSpec_t *spec, Attrib *attrib, int value,
              int *reasonOut) {
    txnPrivProducer_t *p = privOf(handle);
    // Cleared first, so the caller can tell a refusal from success when the result is 0 in both
    // cases.
    if (reasonOut != nullptr)
        *reasonOut = 0;
    if (p == nullptr || spec == nullptr || attrib == nullptr || !p->open)
        return RC_MISSING;
    TRACE(TR_TXN, "tlMigrObj: kind %d '%s'\n", kind, fmGetFullName(spec));
    // A file with a migration state set adds 0 bytes, and so does each kind other than 21.
    const bool migrated = (attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) != 0;
    const uint64_t size = kind == 21 && !migrated ? fioApproxSize(attrib) : 0;
    const bool full = kind == 21 ? p->itemCount > 0 : p->itemCount >= p->groupLimit;
    if (full) {
        int rc = closeFirst(p, handle, "tlMigrObj");
        if (rc != 0)
            return rc;
    }
    p->totalBytes += size;
    ItemArgs a{kind, spec, attrib, size, uint32_t(value), 0, 0, nullptr, nullptr, 0};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    int reason = 0;
    if (kind == 21) {
        // The first match wins: technique 3 gives 191, migration state 0x10 gives 192, bind state
        // 0 gives 185 and bind state 4 gives 821. Other kinds than 21 are not checked.
        const S_mclass *mc = attrib->mcP;
        if (mc != nullptr && mc->smTechnique == 3)
            reason = 191;
        else if ((attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) == 0x10)
            reason = 192;
        else if (ieState(attrib) == 0)
            reason = 185;
        else if (ieState(attrib) == 4)
            reason = 821;
    }
    if (reason != 0) {
        // Taken off before refuse, whose abort would already have set the total to 0.
        p->totalBytes -= size;
        if (reasonOut != nullptr)
            *reasonOut = reason;
        int rc = refuse(p, handle, item, reason);
        if (rc != 0)
            TRACE(TR_TXN, "tlMigrObj: Callback returned %d\n", rc);
        return rc;
    }
    p->itemCount++;
    int rc = recordLastDest(p, size, attrib->mcP != nullptr ? attrib->mcP->migDestName : nullptr);
    if (rc != 0)
        return rc;
    if (kind == 21) {
        // A copy of a migrated object always travels alone.
        rc = QueueTransaction(handle, 0);
        if (rc != 0) {
            tlAbort(handle);
            reportError(p, rc);
        }
    }
    return rc;
}

namespace {

// Adds one item for the file of the function information and queues it at once. It needs that
// information but no open transaction, and none of the closing rules apply.
int addSpecial(txnProducerObject_t *handle, int kind, const char *what) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr || handle->funcInfo == nullptr)
        return RC_MISSING;
    TRACE(TR_TXN, "%s: kind %d\n", what, kind);
    fileSpec_t *spec = handle->funcInfo->fileSpec;
    // For kind 33 the file system's name becomes the file name. This changes the shared file
    // specification itself, not just the item's copy.
    if (kind == 33 && spec != nullptr && spec->fs != nullptr)
        fmSetFileName(spec, spec->fs);
    if (!p->open && tlInit(handle, p->senderValue, p->stopOnFailure) != 0)
        return RC_NO_MEMORY;
    // Zeroed attributes give the item defined values without a management class; the item copies
    // them, so a local variable is enough.
    Attrib cleared{};
    // A size of 1025 is one above the 1024 bytes up to which compression is ruled out, so the item
    // can be compressed. It is not added to the transaction's byte total.
    ItemArgs a{kind, spec, &cleared, 1025, 0, 0, 0, nullptr, nullptr, 0};
    TxnBlock *item = itemOrAbort(p, handle, a);
    if (item == nullptr)
        return RC_NO_MEMORY;
    p->itemCount++;
    int rc = QueueTransaction(handle, 0);
    if (rc != 0) {
        TRACE(TR_TXN, "%s(): Received %d from QueueTransaction()\n", what, rc);
        tlAbort(handle);
        reportError(p, rc);
    }
    return rc;
}

} // namespace

int tlBackImage(txnProducerObject_t *handle, int kind) {
    return addSpecial(handle, kind, "tlBackImage");
}
int tlBackVelq(txnProducerObject_t *handle, int kind) {
    return addSpecial(handle, kind, "tlBackVelq");
}
int tlBackRz4(txnProducerObject_t *handle, int kind) {
    return addSpecial(handle, kind, "tlBackRz4");
}
int tlMonitorProcess(txnProducerObject_t *handle) {
    return addSpecial(handle, 37, "tlMonitorProcess");
}

// Turns the re-open steps of the session into status codes: event 1 becomes 72, event 4 becomes
// 81. An unknown event, or no callback, answers 140 so that the re-open goes on.
int tlHandleReopenCallBackProd(Sess_o *, uint8_t event, void *privateRecord, char *text) {
    auto *p = static_cast<txnPrivProducer_t *>(privateRecord);
    static const int codes[] = {72, 73, 80, 81, 82};
    if (p == nullptr || p->callback == nullptr || event < 1 || event > 5)
        return CB_GO_ON;
    // A cleared block that carries only the text. It lives on the stack, so the callback must not
    // keep it.
    TxnBlock status{};
    status.txnReopenText = text;
    return p->callback(codes[event - 1], &status, p->callbackData);
}

// Takes the session lock and reports the time spent on it to the queue as a negative change, so
// that waiting for the lock is not counted as waiting for the queue.
int tlProducerSessLock(fifoObject *queue, Sess_o *session) {
    if (session == nullptr)
        return -1;
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int rc = session->sessLock(GETLOCK);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (queue != nullptr) {
        // The nanosecond part may be negative and corrects the seconds: from 10.900 to 12.150 it
        // is 2000 - 750 = 1250 ms, passed on as -1250.
        const long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        queue->fifoQchangeWaitTime(queue, -int(ms));
    }
    return rc;
}

// Read both when an object is checked and when the list is queued, so a change in the middle of a
// transaction applies to the whole of it.
void tlSetTxnType(txnProducerObject_t *handle, uint16_t type) {
    if (txnPrivProducer_t *p = privOf(handle))
        p->txnType = type;
}
// tlInit clears the mark, so it has to be set after the transaction was opened.
void tlSetTxnFilesOnly(txnProducerObject_t *handle, uint8_t filesOnly) {
    if (txnPrivProducer_t *p = privOf(handle))
        p->filesOnly = filesOnly;
}
void tlSetSparseTree(txnProducerObject_t *handle, int sparseTree) {
    if (txnPrivProducer_t *p = privOf(handle))
        p->sparseTree = sparseTree;
}
// The object is only stored and handed back by tlGetIdObject; it is not freed with the producer.
void tlSetIdObject(txnProducerObject_t *handle, idObject_t *ids) {
    if (txnPrivProducer_t *p = privOf(handle))
        p->ids = ids;
}
idObject_t *tlGetIdObject(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->ids : nullptr;
}
Sess_o *tlGetSessP(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->session : nullptr;
}
txnFuncSpecInfo_t *tlGetInfoP(txnProducerObject_t *handle) {
    return handle != nullptr ? handle->funcInfo : nullptr;
}
// The release store pairs with the acquire load in QueueTransaction: a thread that sees the queue
// pointer also sees the queue's finished setup. Null makes later queueing return 109.
void tlSetTxnQ(txnProducerObject_t *handle, fifoObject *queue) {
    if (handle != nullptr)
        __atomic_store_n(&handle->txnQueue, queue, __ATOMIC_RELEASE);
}
fifoObject *tlGetTxnQ(txnProducerObject_t *handle) {
    return handle != nullptr ? __atomic_load_n(&handle->txnQueue, __ATOMIC_ACQUIRE) : nullptr;
}
void tlSetCallback(txnProducerObject_t *handle, baStatusCallback_t callback, void *data) {
    if (txnPrivProducer_t *p = privOf(handle)) {
        // The migration callback gets the same data pointer, so replacing it here changes what
        // that callback receives too.
        p->callback = callback;
        p->callbackData = data;
    }
}
// A missing record gives 102 here, not 109 as in the adders.
int tlSetSnapObjP(txnProducerObject_t *handle, ZolPISnapshot *snapshot) {
    txnPrivProducer_t *p = privOf(handle);
    if (p == nullptr)
        return RC_NO_MEMORY;
    p->snapshot = snapshot;
    return 0;
}
ZolPISnapshot *tlGetSnapObjP(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->snapshot : nullptr;
}
// Copied into each transaction when it is queued, so the plug-in object must outlive the
// transactions queued with it.
void tlSetPluginObjP(txnProducerObject_t *handle, void *plugin) {
    if (txnPrivProducer_t *p = privOf(handle))
        p->plugin = plugin;
}
void *tlGetPluginObjP(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->plugin : nullptr;
}
uint16_t getTxnGroupLimit(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->groupLimit : 0;
}
// Counts only accepted objects of the open transaction. It falls back to 0 each time the list is
// queued.
uint32_t tlGetItemCount(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->itemCount : 0;
}
// The bytes of the open transaction's accepted objects; 0 after each queueing and for a handle
// without a record.
uint64_t tlGetTotalBytes(txnProducerObject_t *handle) {
    txnPrivProducer_t *p = privOf(handle);
    return p != nullptr ? p->totalBytes : 0;
}
