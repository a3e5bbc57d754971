// The transaction consumer.
#include "backup/txn_consumer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/rest_operand.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/send_obj.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/file_subsystem.h"
#include "platform/threads.h"
#include "restore/request_list.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "transforms/dedup.h"
#include "transforms/dedup_db.h"
#include "transforms/dedup_worker.h"
#include "transforms/subfile_cache_object.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/migr_verbs.h"
#include "verbs/object_set_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/txn_verbs.h"

// Sends the items of a transaction to the server in server transactions, repeats what an abort
// leaves open and reports outcomes through the consumer's status callback. tlSend passes a
// transaction to privFlush, which re-opens a lost session around privFlush2. privFlush2 loops:
// listLoop sends items, the server transaction is ended, and the vote either finishes the sent
// items or makes findAbortState choose the next state of each. Item state bits and numToComplete
// carry progress from one attempt to the next, so both must change together. The deduplication
// switch and database are shared by the whole process, while the other working state sits in the
// consumer.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The go-ahead of the callback and the result of a finished flush (RC_DONE) are both 140. Success
// of a flush is therefore 140 and not 0; privFlush2 turns a 0 into 140 before it returns.
constexpr int CB_GO_ON = 140;
constexpr int RC_REOPEN_OFF = 500;
constexpr int CB_STOP = 101;
// An answer to TXN_CB_SENDING: listLoop marks the object failed without calling the sender and
// goes on, whereas CB_STOP ends the whole flush.
constexpr int CB_FAIL_OBJECT = 159;
constexpr int RC_DONE = 140;
constexpr uint8_t SESS_ATTR_MAX_TXN_OBJECTS = 25;
constexpr uint8_t SESS_ATTR_STORAGE_AGENT = 61;
constexpr uint8_t FUNC_ENHANCED_BEGIN = 6;
constexpr uint8_t FUNC_DEFER_TXN = 10;
constexpr uint8_t FUNC_RESTART_CANCEL = 36;
constexpr int RC_RESTORE_PENDING = 38;
constexpr int CLIENTVIEW_ALL = 1;
constexpr uint8_t SESS_STR_NODE = 38;
constexpr uint8_t SESS_STR_OWNER = 39;
// The DMAPI session of the options: none, or not usable.
constexpr uint64_t DM_SESSION_NONE = 0;
constexpr uint64_t DM_SESSION_INVALID = ~0ULL;
constexpr uint32_t GROUP_ASSIGN_MAX = 256;
constexpr uint8_t MEDIA_ASK = 0; // the state values are the decision codes below

// Client-side deduplication switched off for the process.
int gDedupOff = 0;

// The options of the calling thread win over the process-wide ones. Both can be null, so callers
// test the result or fall back to a default.
clientOptions *opts() {
    clientOptions *o = optGetThreadOptionP();
    return o != nullptr ? o : optionsP;
}

// A consumer without a callback behaves as if each report had been answered with 140, so the send
// runs through without anyone to stop it.
int callback(txnConsumerObject_t *c, int code, void *block) {
    if (c->callback == nullptr)
        return CB_GO_ON;
    return c->callback(code, block, c->callbackData);
}

int statusCallback(int code, TxnBlock *block, void *data) {
    auto *c = static_cast<txnConsumerObject_t *>(data);
    return callback(c, code, block);
}

// The fatal report is a record of three integers and not a TxnBlock; the result code is the third
// one. A receiver of code 71 must not read it as an item.
void reportError(txnConsumerObject_t *c, int rc) {
    int32_t status[3] = {0, 0, rc};
    callback(c, TXN_CB_FATAL, status);
}

// The address of the function's record travels in bytesCompressed, so the receiver of code 66 can
// find the function the object belongs to. The compressed byte count of the item is overwritten,
// which is why sendByKind sets it to 0 again before a send.
void reportFailed(txnConsumerObject_t *c, txnSpec_t *txn, TxnBlock *item) {
    item->bytesCompressed = reinterpret_cast<uintptr_t>(txn->funcInfo);
    callback(c, TXN_CB_FAILED, item);
}

// Gives the object type the delete and rebind verbs ask for. The value 255 passes through, kind 2
// gives type 2, and a kind 2 object that is a link gives type 1, like the other kinds.
uint8_t objTypeOf(const Attrib *a) {
    if (a->attrFlags == 255)
        return 255;
    if ((a->attrFlags & ATTRIB_FLAG_KIND_MASK) != 2)
        return 1;
    return (a->attrFlags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_FLAG_LINK ? 1 : 2;
}

// What the subfile cache hears of an object sent as a subfile difference or
// base (its fileSpec_t's subfile state and cache entry): the entry is
// clean (1) or dirty (2) again, and no longer in use (4).  Without a cache
// (this platform's consumers never get one: its creation answers 922)
// nothing is told.
void tellSubfileCache(txnConsumerObject_t *c, TxnBlock *item, std::initializer_list<uint8_t> ops) {
    fileSpec_t *spec = item->fileSpec;
    if (c->subfileCache == nullptr || spec == nullptr || spec->subfileState == 0)
        return;
    for (uint8_t op : ops) {
        int rc = c->subfileCache->ccMarkEntry(c->subfileCache, int32_t(spec->subfileCacheEntry), op);
        // A mark that fails is only traced. The outcome of the object was decided by the server,
        // and the cache does not change it.
        if (rc != 0)
            TRACE(TR_DELTA, "subfile cache entry %u, mark %u: rc %d\n",
                  unsigned(spec->subfileCacheEntry), unsigned(op), rc);
    }
}

// The first word of what an aborted transaction tells the cache of an
// object: a difference (state 1) leaves its entry clean.
void subfileAborted(txnConsumerObject_t *c, TxnBlock *item) {
    if (item->fileSpec != nullptr && item->fileSpec->subfileState == 1)
        tellSubfileCache(c, item, {1});
    tellSubfileCache(c, item, {4});
}

// An object of an aborted transaction that the abort decision takes up:
// besides the marks, its entry's last difference ratio becomes the whole
// file (an update with 100 percent), which is above the ratio the subfile
// decision sends differences at, so that the next backup sends the file
// whole as a new base instead of a difference against a base the server
// may not hold.
void subfileAbortDecided(txnConsumerObject_t *c, TxnBlock *item) {
    fileSpec_t *spec = item->fileSpec;
    if (c->subfileCache == nullptr || spec == nullptr || spec->subfileState == 0)
        return;
    if (spec->subfileState == 1)
        tellSubfileCache(c, item, {1});
    constexpr uint64_t kWhole = 100;
    int rc = c->subfileCache->ccUpdateCompression(c->subfileCache, kWhole, kWhole,
                                                  int32_t(spec->subfileCacheEntry));
    if (rc != 0)
        TRACE(TR_DELTA, "subfile cache entry %u, update with %u: rc %d\n",
              unsigned(spec->subfileCacheEntry), unsigned(kWhole), rc);
    tellSubfileCache(c, item, {4});
}

// The object sender; tests put one of their own in.
tlObjectSender_t gSender = nullptr;

// Picks the verb for the item's type and returns its code, which listLoop stores as txnRc. The
// data-carrying types go to the object sender; deletes and rebinds are single verbs. An unknown
// type gives 131, which tlSendResultState treats as fatal, so the flush ends instead of trying the
// item again.
int sendByKind(txnConsumerObject_t *c, txnSpec_t *txn, TxnBlock *item) {
    // An item can come through here once per try. Without the reset, the counts of an aborted try
    // would still stand in the item and enter the transaction's byte total.
    item->bytesSent = 0;
    item->bytesProc = 0;
    item->bytesCompressed = 0;
    item->bytesUncompressed = 0;
    const int kind = item->txnType;
    switch (kind) {
    case 1: case 2: case 4: case 6: case 9: case 23: case 24: case 25: case 26: case 27:
    case 28: case 29: case 30: case 31: case 32: case 36:
    case 21: {
        // A type 21 item whose attributes already carry a migration state is answered with 0 and
        // no data is sent; listLoop then counts it as sent like the others.
        if (kind == 21 && (item->attrib.flagsA & ATTRIB_A_MIGSTATE_MASK) != 0)
            return 0;
        tlObjectSender_t sender = __atomic_load_n(&gSender, __ATOMIC_ACQUIRE);
        if (sender != nullptr)
            return sender(c->session, item);
        // Once deduplication is switched off for the process, the sender gets no deduplication
        // object, even though the consumer still holds one. The check is made per object, so a
        // switch-off by another consumer takes effect at the next send.
        return sdSendObj(c->session, item, statusCallback, c, c->confirms, txn->compressAlways,
                         c->ids, c->subfileCache, c->groupSpec, c->grouped, c->senderValue,
                         nullptr, tlClientDedupOff() ? nullptr : c->dedup);
    }
    case 5:
        return cuBackDel(c->session, item->fileSpec, objTypeOf(&item->attrib), item->attrib.cgNum);
    case 7:
        return cuArchDel(c->session, item->archObjId);
    case 8:
        return cuBackRebind(c->session, item->fileSpec, objTypeOf(&item->attrib),
                            item->attrib.cgNum, item->callerValue1);
    case 22:
        return cuMigrDel(c->session, item->fileSpec != nullptr ? item->fileSpec->fsID : 0,
                         item->attrib.dep.objId);
    default:
        TRACE(TR_TXN, "PrivFlush - Invalid kind %d\n", kind);
        return 131;
    }
}

// Tells a storage agent which management class and copy group the transaction is bound for. For
// other sessions, or without a valid destination, it does nothing and answers 0, so beginTxn can
// call it in both of its branches.
int setTxnDestination(Sess_o *session, const txnDestInfo_t &dest) {
    if (dest.valid == 0 || session->sessGetUint8(SESS_ATTR_STORAGE_AGENT) != 1)
        return 0;
    return cuSendVsTxnMcSetting(session, dest.mcNum, dest.cgNum, int(dest.kind));
}

// Opens the server transaction, then names its destination, then handles the group; the first step
// that fails ends the sequence with its code. The item is the one about to be sent first, so its
// group leader decides which group the server transaction joins.
int beginTxn(txnConsumerObject_t *c, txnSpec_t *txn, TxnBlock *item) {
    int rc;
    if (c->enhancedBegin) {
        rc = cuBeginTxnEnhanced(c->session, txn->totalBytes, txn->filesOnly);
        if (rc == 0)
            rc = setTxnDestination(c->session, txn->dest);
        // A leader id in the item means the group exists already and the objects are added to it.
        // Only without one does backupGroup ask for the other group call. Both are reached only
        // with the enhanced begin.
        if (rc == 0 && item != nullptr && item->fileSpec != nullptr &&
            item->fileSpec->groupLeaderId != 0) {
            uint64_t leader = item->fileSpec->groupLeaderId;
            TRACE(TR_TXN, "Adding member %s into group %llu\n", fmGetFullName(item->fileSpec),
                  (unsigned long long)leader);
            rc = cuGroupHandler(c->session, 4, 2, &leader, nullptr);
        } else if (rc == 0 && txn->backupGroup != 0) {
            rc = cuGroupHandler(c->session, 2, 2, nullptr, nullptr);
        }
    } else {
        rc = cuBeginTxn(c->session);
        if (rc == 0)
            rc = setTxnDestination(c->session, txn->dest);
    }
    TRACE(TR_TXN, "PrivFlush2(): cuBeginTxn(): rc=%d.\n", rc);
    return rc;
}

// The media-wait decision of an item whose attempt the server aborted
// with reason 9: 907 resend, 144 skip, 101 stop, or the callback's answer.
int mediaWaitDecision(txnConsumerObject_t *c, TxnBlock *item);

int mediaWait(txnConsumerObject_t *c, TxnBlock *item) {
    // The session is not held while the user is asked.
    const bool held = c->session != nullptr && c->session->sessLock(HAVELOCK) == 1;
    if (held)
        c->session->sessLock(FREELOCK);
    int decision = mediaWaitDecision(c, item);
    // The lock is taken back only if it was held on entry. If that fails the answer is -1, which
    // findAbortState makes fatal, because the send must not go on with a session it does not hold.
    if (held && c->session->sessLock(GETLOCK) != 0)
        return -1;
    return decision;
}

int mediaWaitDecision(txnConsumerObject_t *c, TxnBlock *item) {
    // Read before a callback below sets prompted. It tells whether the user was already asked
    // since the last abort: afterAbort clears prompted, so several items of one aborted
    // transaction lead to one round of questions.
    const bool promptedBefore = c->prompted != 0;
    int input = c->mediaWaitState;
    // In state 908 the user is asked first with txnRc 0, and that answer picks the case below. An
    // answer of 908 or 909 leads to a second call with txnRc 1, whose 140 becomes 907, resend. An
    // answer of 140 to the first call gives 907 at once.
    if (c->mediaWaitState == 908) {
        if (promptedBefore)
            return 907;
        item->txnRc = 0;
        input = callback(c, TXN_CB_MEDIA_WAIT, item);
        c->prompted = 1;
    }
    switch (input) {
    case 101:
        c->mediaWaitState = 101;
        return 101;
    case 908:
    case 909: {
        if (promptedBefore) {
            c->mediaWaitState = 908;
            return 907;
        }
        item->txnRc = 1;
        int answer = callback(c, TXN_CB_MEDIA_WAIT, item);
        c->prompted = 1;
        c->mediaWaitState = input;
        return answer == CB_GO_ON ? 907 : answer;
    }
    case 912:
        // The skip is remembered: a later media wait of this consumer finds 912 in mediaWaitState
        // and answers 144 without asking. The stop answer 101 is kept in the same way.
        c->mediaWaitState = 912;
        return 144;
    case CB_GO_ON:
        // The user's go-ahead: wait for the media.
        return 907;
    default:
        c->mediaWaitState = 908;
        return 907;
    }
}

// Deletes the process-wide deduplication database; its users take the
// same lock.
void dropDedupDb() {
    // The pointer is cleared under the lock that the commit and abort paths take before they test
    // DedupDBP. They see either a whole database or null, never one that is being deleted.
    dedupDbLock();
    DedupDB *db = DedupDBP;
    DedupDBP = nullptr;
    if (db != nullptr) {
        db->Reset();
        db->Close();
        delete db;
    }
    dedupDbUnlock();
}

void statusMessage(txnConsumerObject_t *c, uint32_t kind, int reason) {
    txnStatusReport_t r{};
    r.statusKind = kind;
    r.statusCode = reason;
    callback(c, TXN_CB_STATUS, &r);
}

// Counts the items not yet done. A failed item that has not been reported still counts, because
// listLoop has to visit it once more to report it and mark it done.
int countToComplete(txnSpec_t *txn) {
    int n = 0;
    for (uint32_t i = 0; i < txn->numItems; i++)
        if ((txn->items[i].state & TXN_DONE) == 0)
            n++;
    TRACE(TR_TXN,
          "DetermineNumToComplete(): %d number of items left to complete out of %d items.\n", n,
          int(txn->numItems));
    return n;
}

// Whole seconds of the monotonic clock. Only the difference of two calls means anything, and
// setting the system clock does not disturb it.
int64_t seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Writes the server-name attribute of a managed file through the DMAPI
// session of the options; 0, or -1 with errno.
int writeServerNameAttr(const char *path, const char *server) {
    clientOptions *o = opts();
    if (o == nullptr || path == nullptr || server == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t sid = o->dmSessionId;
    if (sid == DM_SESSION_NONE || sid == DM_SESSION_INVALID) {
        errno = EINVAL;
        return -1;
    }
    mkMigFile rec{};
    snprintf(rec.path, sizeof rec.path, "%s", path);
    rec.fd = -1;
    rec.token = DM_NO_TOKEN;
    if (dmiSetMigHandle(sid, &rec) != 0)
        return -1;
    // The buffer has the fixed size of the attribute and starts as zeros, so the bytes after a
    // short name are defined. A name that does not fit is cut, with room kept for the final zero.
    char name[DMI_SERVER_NAME_SIZE] = {};
    snprintf(name, sizeof name, "%s", server);
    int rc = dmiSetServerNameAttrib(sid, DM_NO_TOKEN, rec.handle, name);
    // Releasing the handle may change errno, and the caller is promised the errno of the attribute
    // write, so it is saved across the release.
    const int err = errno;
    dmiUnsetMigHandle(sid, &rec);
    errno = err;
    return rc;
}

tlServerNameWriter_t gServerNameWriter = nullptr;

// With the multi-server test flag and HSMMULTISERVER, a sent object whose
// file has no server-name attribute yet gets the name of this server; an
// object whose attribute cannot be written fails with 866.
void markServer(TxnBlock *item) {
    clientOptions *o = opts();
    // Each condition must hold before anything is written: the test flag with value 1, the option,
    // a send that returned 0, and a file still marked as needing the attribute.
    if (!TEST_ENABLEMULTISERVER.set || TEST_ENABLEMULTISERVER.number != 1 || o == nullptr ||
        !o->hsmmultiserver || item->txnRc != 0 || item->fileSpec == nullptr ||
        !item->fileSpec->bNeedServerAttr)
        return;
    const char *path = fmGetFullName(item->fileSpec);
    tlServerNameWriter_t writer = __atomic_load_n(&gServerNameWriter, __ATOMIC_ACQUIRE);
    if (writer == nullptr)
        writer = writeServerNameAttr;
    if (writer(path, o->servername) != 0) {
        TRACE(TR_TXN, "PFtxnListLoop: Failed to write server name %s to file %s\n", o->servername,
              path != nullptr ? path : "");
        // The data was sent but the file cannot be tied to its server, so the object is turned
        // into a failure. listLoop sees the failed bit in the same pass and reports 866.
        item->txnRc = 866;
        item->state |= TXN_FAILED;
        return;
    }
    TRACE(TR_TXN, "PFtxnListLoop: Server name %s successfully written to file %s\n",
          o->servername, path != nullptr ? path : "");
    // Cleared after a successful write, so another try of the same object does not write the
    // attribute again.
    item->fileSpec->bNeedServerAttr = 0;
}

// Test flag ENDTXN: with a value, the server's end is taken as an abort
// with that reason; without one the console asks whether to abort and
// with which reason.  Each answer is one line read from standard input.
void endTxnTestFlag(uint8_t *vote, uint16_t *reason) {
    if (!TEST_ENDTXN.set)
        return;
    if (TEST_ENDTXN.number != 0) {
        *vote = TXN_VOTE_ABORT;
        *reason = static_cast<uint16_t>(TEST_ENDTXN.number);
        return;
    }
    char line[32];
    printf("\nAbort txn? (y/n):");
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == nullptr || (line[0] != 'y' && line[0] != 'Y'))
        return;
    printf("\n   abortReasonCode:");
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == nullptr)
        return;
    char *end = nullptr;
    long value = strtol(line, &end, 10);
    // Vote and reason are changed only after both answers are usable. The lines "y" and "45" give
    // an abort with reason 45; "y" and "not a number" leave the server's answer as it was, as does
    // the end of the input. The upper limit keeps the value within the 16-bit reason.
    if (end == line || value < 0 || value > 0xFFFF)
        return;
    *vote = TXN_VOTE_ABORT;
    *reason = static_cast<uint16_t>(value);
}

// Test flags TXNDELAY, TXNDELAYCOMMIT and TXNDELAYABORT: a wait of their
// value (milliseconds) at their point of the attempt.
void testDelay(const TestFlag &flag) {
    if (flag.set && flag.number > 0)
        psThreadDelay(flag.number);
}

} // namespace

// Stored with release and loaded with acquire in sendByKind, so a consumer thread that sees the
// new pointer also sees what was written before it was set. Null brings back the built-in sender.
void tlSetObjectSender(tlObjectSender_t sender) {
    __atomic_store_n(&gSender, sender, __ATOMIC_RELEASE);
}

void tlSetServerNameWriter(tlServerNameWriter_t writer) {
    __atomic_store_n(&gServerNameWriter, writer, __ATOMIC_RELEASE);
}

// Turns re-open events 1 to 5 into callback codes 72, 73, 80, 81 and 82; event 3, for example, is
// reported as 80. privFlush gives this function to ReopenSess with the consumer as its record. An
// event outside the range is answered with go on and not reported.
int tlHandleReopenCallBackCon(Sess_o *, uint8_t event, void *consumerRecord, char *text) {
    auto *c = static_cast<txnConsumerObject_t *>(consumerRecord);
    static const int codes[] = {72, 73, 80, 81, 82};
    if (c == nullptr || c->callback == nullptr || event < 1 || event > 5)
        return CB_GO_ON;
    TxnBlock status{};
    status.txnReopenText = text;
    return c->callback(codes[event - 1], &status, c->callbackData);
}

// Switches deduplication off for all consumers of the process, not just the caller's. It stays off
// until tlResetClientDedup is called.
void tlSwitchClientDedupOff() {
    __atomic_store_n(&gDedupOff, 1, __ATOMIC_RELEASE);
}

bool tlClientDedupOff() {
    return __atomic_load_n(&gDedupOff, __ATOMIC_ACQUIRE) != 0;
}

void tlResetClientDedup() {
    __atomic_store_n(&gDedupOff, 0, __ATOMIC_RELEASE);
}

// Turns a send's return code into the state the item takes after the client's abort. The result is
// nonzero only for fatal codes and ends the flush. Codes below -49 are session failures, which
// privFlush answers by re-opening the session. A code not listed is tried again, so a new
// permanent failure code has to be added to one of the lists, or the item repeats until its tries
// run out.
int tlSendResultState(TxnBlock *item, int rc, int *result) {
    *result = 0;
    if (rc < -49) {
        *result = rc;
        return TXN_AS_FATAL;
    }
    switch (rc) {
    case 101: case 102: case 113: case 114: case 115: case 131: case 136: case 154: case 156:
    case 500: case 653:
        *result = rc;
        return TXN_AS_FATAL;
    case 104: case 106: case 118: case 119: case 159: case 192: case 280: case 800: case 802:
    case 803: case 993:
        return TXN_AS_FAILED;
    // 157 says the server itself has given up the transaction. listLoop then leaves its vote
    // alone, and the end of the transaction brings the real reason.
    case 157:
        return TXN_AS_RESEND;
    case 155:
        // The compressed send failed: the object goes again uncompressed.
        item->compressType = 0;
        return TXN_AS_RESEND_FIRST;
    default:
        return TXN_AS_RESEND_FIRST;
    }
}

// Decides what becomes of one sent item after the server aborted the transaction. The choice goes
// into the item's state, which listLoop acts on in the next attempt; a nonzero result ends the
// flush. With several objects sent the server's reason does not tell which one caused it, so for
// many reasons the objects are first sent again with the new state, and an object is blamed only
// when it was alone.
int findAbortState(txnConsumerObject_t *c, txnSpec_t *txn, TxnBlock *item, int reason) {
    const bool several = txn->sentCount > 1;
    int state = TXN_AS_RESEND;
    int result = 0;
    subfileAbortDecided(c, item);
    switch (reason) {
    case 0:
    case 15:
        state = TXN_AS_RESEND;
        break;
    case 2:
    case 8:
    case 10:
    case 4:
        // Example with reason 2: of three objects sent together, each gets the resend-new state
        // and none fails yet. One that is then sent alone and brings reason 2 again fails with
        // txnRc 2.
        if (several) {
            state = TXN_AS_RESEND_NEW;
        } else {
            state = TXN_AS_FAILED;
            item->txnRc = reason;
            if (reason == 4 && (item->attrib.attrFlags & 0x3F) == 0x12)
                item->attrib.attrFlags = 10;
        }
        break;
    case 9:
        // While other objects can still be moved on, nobody is asked about the medium. The
        // question comes when the object was alone or when resending later is off for this
        // consumer.
        if (several && c->resendLater) {
            state = TXN_AS_RESEND_NEW;
        } else {
            int decision = mediaWait(c, item);
            if (decision == 907) {
                // An item that may wait carries mountWait 2 into its next try.
                item->mountWait = 2;
                state = c->resendLater ? TXN_AS_RESEND_NEW : TXN_AS_RESEND;
            } else if (decision == 144) {
                state = TXN_AS_FAILED;
                item->txnRc = 159;
            } else if (decision == 101) {
                state = TXN_AS_FATAL;
                result = 101;
            } else if (decision == -1) {
                // The session could not be taken again.
                state = TXN_AS_FATAL;
                result = TXN_AS_FATAL;
            } else {
                state = TXN_AS_RESEND;
            }
        }
        break;
    case 11:
    case 12:
        if (several && txn->backupGroup == 0) {
            state = TXN_AS_RESEND_NEW;
        } else if (c->verbosity == 0) {
            // With verbosity 0 the object fails at once with the server's reason, and none of the
            // size rules below are applied.
            state = TXN_AS_FAILED;
            item->txnRc = reason;
        } else if (c->noSpaceRetries >= TXN_NOSPACE_MAX_RETRIES) {
            state = TXN_AS_FATAL;
            result = reason;
        } else {
            // Each commit of an object takes one off this count again, so only a run of space
            // refusals that outweighs the commits reaches the limit and ends the flush.
            c->noSpaceRetries++;
            const uint64_t size = item->attrib.objSize;
            bool alone;
            // Decides whether only this object is too big or the space is gone for all. With 3
            // objects of 3000 bytes in total committed, the average is 1000: a refused object of
            // 1000 bytes or more fails alone, a smaller one ends the flush with reason 11. With
            // two or fewer commits the average says little and a fixed size is used. Reason 12
            // concerns the object alone whatever its size.
            if (reason == 12)
                alone = true;
            else if (c->committedCount > 2)
                alone = size >= c->committedBytes / c->committedCount;
            else
                alone = size > TXN_NOSPACE_ALONE_SIZE;
            if (alone) {
                state = TXN_AS_FAILED;
                item->txnRc = reason;
                if (reason == 11)
                    c->errorNoSpace = 11;
            } else {
                state = TXN_AS_FATAL;
                result = reason;
            }
        }
        break;
    case 13:
        item->txnRc = 13;
        // Tells the next try that the server refused the last size estimate; the item is sent
        // again and not failed.
        item->estimateRaise = 1;
        TRACE(TR_TXN, "findAbortState(): SIZE_ESTIMATE_EXCEEDED, retries = %d \n", item->retries);
        state = several ? TXN_AS_RESEND_NEW : TXN_AS_RESEND;
        break;
    case 24:
    case 25:
        state = TXN_AS_FATAL;
        result = reason;
        break;
    case 32: {
        const int kind = item->txnType;
        // The server reports a duplicate object. Outside a backup group the objects are first sent
        // apart to find it. Once alone, types 1, 2, 5 and 9 may go again, with a forced rename if
        // the file asks for one; a rename without a new path or name could only meet the same
        // duplicate, so it ends the flush.
        if (several && txn->backupGroup == 0) {
            state = TXN_AS_RESEND_NEW;
        } else if (kind == 1 || kind == 2 || kind == 5 || kind == 9) {
            state = TXN_AS_RESEND;
            fileSpec_t *spec = item->fileSpec;
            if (spec != nullptr && spec->bDoRename) {
                const bool noPath = spec->altPathName == nullptr || spec->altPathName[0] == '\0';
                const bool noName = spec->altFileName == nullptr || spec->altFileName[0] == '\0';
                if (noPath && noName) {
                    state = TXN_AS_FATAL;
                    result = 32;
                } else {
                    TRACE(TR_TXN,
                          "Duplicate object '%s%s' was found on the server. Trying to force "
                          "rename.\n",
                          spec->altPathName != nullptr ? spec->altPathName : "",
                          spec->altFileName != nullptr ? spec->altFileName : "");
                    fmSetDoRenameAlways(spec, 1);
                }
            }
        } else {
            state = TXN_AS_FATAL;
            result = 32;
        }
        break;
    }
    case 41:
    case 254:
    case 255:
    case 257:
        // The tries so far are not held against the object, so it does not run into the limit of
        // listLoop. The reason still becomes the result and ends this flush; tlSend does not
        // report 41 as a fatal error.
        item->retries = 0;
        state = TXN_AS_RESEND;
        result = reason;
        break;
    case 44:
        TRACE(TR_TXN, "Invalid subfile recognition token encountered in transaction. Resending "
                      "transaction using full file backup.\n");
        item->txnRc = 44;
        // The cached base is not the server's: the entry must be sent whole.
        tellSubfileCache(c, item, {2, 4});
        state = TXN_AS_RESEND_NEW;
        break;
    case 45:
        TRACE(TR_TXN, "%s: Attribs not consistent\n",
              item->fileSpec != nullptr ? fmGetFullName(item->fileSpec) : "");
        state = TXN_AS_FAILED;
        item->txnRc = 45;
        break;
    case 236:
        item->txnRc = 236;
        state = TXN_AS_RESEND_NEW;
        break;
    case 242:
        state = TXN_AS_RESEND_NEW;
        break;
    // A reason not listed is fatal, which keeps an unknown refusal from being repeated without
    // end.
    default:
        TRACE(TR_TXN, "findAbortState(): server reason %d ends the send\n", reason);
        state = TXN_AS_FATAL;
        result = reason;
        break;
    }
    // Replaces the whole state, the sent bit included, so no trace of the aborted attempt is left
    // for the next pass.
    item->state = static_cast<uint8_t>(state);
    return result;
}

namespace {

// Sends the pending items of the current transaction from index first.
int listLoop(txnConsumerObject_t *c, txnSpec_t *txn, uint32_t first) {
    int rc = 0;
    uint32_t i = first;
    bool ranOff = true;
    const int limit = c->changingRetries;
    for (; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        TRACE(TR_TXN, "PFtxnListLoop: item %u retries: %d rc: %d state: 0%03o\n", unsigned(i),
              item->retries, item->txnRc, unsigned(item->state));
        if (item->state & TXN_SEND) {
            // An item in the new state must begin a server transaction. If one is open the walk
            // stops here, and the item is taken up by a later attempt.
            if ((item->state & TXN_NEW) && c->inTxn) {
                ranOff = false;
                break;
            }
            if (txn->sentCount > 0) {
                if (item->state & TXN_FIRST) {
                    ranOff = false;
                    break;
                }
                // An object that has been tried too often is put off until it can be the first of
                // a server transaction, so that its next failure does not drag others along. In a
                // system-object group the order is kept.
                if (item->retries > TXN_FIRST_AFTER_RETRIES && txn->sysObjGroupKind == 0) {
                    item->state |= TXN_FIRST;
                    continue;
                }
            }
            const uint8_t serial = item->serialMode;
            // 153 means the file changed while it was read. In mode 2 with a limit of 4, four
            // changed sends are repeated; the fifth raises changingRetries to 5, and this check
            // then fails the object without another send. Its report comes in the next pass,
            // because the loop goes straight on to the next item.
            if (item->txnRc == 153 &&
                (serial == 1 || (serial == 2 && item->changingRetries > limit))) {
                item->state = TXN_FAILED;
                continue;
            }
            if (item->retries >= TXN_MAX_ITEM_RETRIES) {
                item->state = TXN_FAILED;
                // Out of tries: a real error code from the last send is kept for the report, and
                // 863 is set only where there is none to show or only the server's abort.
                if (item->txnRc == 0 || item->txnRc == 157)
                    item->txnRc = 863;
                continue;
            }
            if (!c->inTxn) {
                int brc = beginTxn(c, txn, item);
                txn->bytesSent = 0;
                if (brc != 0) {
                    TRACE(TR_TXN, "PFtxnListLoop: begin of the transaction failed, rc = %d\n", brc);
                    rc = brc;
                    ranOff = false;
                    break;
                }
                c->inTxn = 1;
            }
            int answer = callback(c, TXN_CB_SENDING, item);
            int src = 0;
            if (answer == CB_STOP) {
                rc = CB_STOP;
                ranOff = false;
                break;
            }
            if (answer == CB_GO_ON) {
                src = sendByKind(c, txn, item);
                item->txnRc = src;
                TRACE(TR_TXN, "PFtxnListLoop: sent '%s', rc %d\n",
                      item->fileSpec != nullptr ? fmGetFullName(item->fileSpec) : "", src);
                if (src == CB_STOP) {
                    rc = CB_STOP;
                    ranOff = false;
                    break;
                }
                markServer(item);
            } else if (answer == CB_FAIL_OBJECT) {
                item->state |= TXN_FAILED;
            }
            item->state |= TXN_SENT;
            // The four modes treat a changed file differently: 4 accepts it at once, 1 fails it at
            // once, 2 repeats and later fails it, 3 repeats and then accepts it. With a limit of
            // 4, mode 3 accepts the fifth changed copy. Changed sends are counted apart from other
            // tries, so they do not use up retries.
            if (item->txnRc == 153 && serial == 4)
                item->txnRc = 0; // a dynamic copy takes the object as read
            else if (item->txnRc == 153 && serial == 1)
                item->state |= TXN_FAILED;
            if (item->txnRc == 153)
                item->changingRetries++;
            else
                item->retries++;
            if (item->txnRc == 153 && item->changingRetries > limit && serial == 3)
                item->txnRc = 0; // the changed object stands
            txn->sentCount++;
            txn->bytesSent += item->bytesSent;
            if (c->session->sessGetUint8(SESS_ATTR_STORAGE_AGENT) == 1 && cuGetStats(c->session) == 0)
                cuGetStatsRespVerb(c->session, &item->lanFreeBytes[0], &item->lanFreeBytes[1],
                                   &item->lanFreeBytes[2], &item->lanFreeBytes[3]);
            // The result is told now for an error or when other objects share the transaction. A
            // good send of a lone object waits: privFlush2 reports it once the server's vote is
            // known.
            if (item->txnRc != 0 ||
                ((txn->numItems > 1 || txn->sysObjGroupKind != 0) && !(item->state & TXN_NEW))) {
                if (callback(c, TXN_CB_SEND_RESULT, item) == CB_STOP) {
                    rc = CB_STOP;
                    ranOff = false;
                    break;
                }
            }
            if (item->txnRc != 0 && !(item->state & TXN_FAILED)) {
                int result = 0;
                txn->abortState = tlSendResultState(item, item->txnRc, &result);
                // The server aborted by itself. The client's vote stays commit, so ending the
                // transaction brings the server's reason, and findAbortState can act on it.
                if (item->txnRc == 157) {
                    ranOff = false;
                    break;
                }
                // The client gives the transaction up with reason 3. A result of 0 lets privFlush2
                // send this vote and repeat the attempt; a fatal one makes it end the transaction
                // and leave.
                txn->clientVote = TXN_VOTE_ABORT;
                txn->clientReason = 3;
                rc = result;
                ranOff = false;
                break;
            }
        }
        // Failures are reported in this one place, including those marked by an earlier attempt or
        // by findAbortState. The state becomes done and the count goes down together, so an object
        // is reported once. If a server transaction is open the walk ends, and the remaining items
        // go with the next attempt.
        if ((item->state & TXN_FAILED) && !(item->state & TXN_DONE)) {
            reportFailed(c, txn, item);
            if (txn->stopOnFailure) {
                rc = item->txnRc;
                ranOff = false;
                break;
            }
            item->state = TXN_DONE;
            txn->numToComplete--;
            if (c->inTxn) {
                ranOff = false;
                break;
            }
        }
    }
    // After a full walk the last item visited is meant: with 3 items i is 3 and the index is 2.
    // After a break it is the item that stopped the walk.
    txn->lastIndex = int(ranOff ? (i == 0 ? 0 : i - 1) : i);
    return rc;
}

// A system-object group: the first item is the template of the objects
// the platform's scan of each of the transaction's kinds finds, which are
// sent in its place.  The platform readies the system object first (its
// failure fails the template).  This platform's scans begin on no object
// of any kind, so the group has nothing to send: its template is done and
// the other items go with it.
int sysObjGroupLoop(txnConsumerObject_t *c, txnSpec_t *txn) {
    TxnBlock *tmpl = &txn->items[0];
    // The other items are finished without a callback. Of two items, numToComplete goes from 2 to
    // 1 here and to 0 with the template, which ends the loop of privFlush2 with 140.
    for (uint32_t i = 1; i < txn->numItems; i++) {
        if (!(txn->items[i].state & TXN_DONE))
            txn->numToComplete--;
        txn->items[i].state = TXN_DONE;
    }
    if (tmpl->state & TXN_DONE)
        return 0;
    tmpl->state = TXN_SEND;
    int rc = psSysObjDoPrepare();
    if (rc != 0) {
        tmpl->txnRc = rc;
        tmpl->state |= TXN_FAILED;
        reportFailed(c, txn, tmpl);
    } else {
        int found = 0;
        // The list of kinds ends at its first 0; with 3 and 5 set, two scans are begun.
        for (uint8_t kind : txn->scanKinds) {
            if (kind == 0)
                break;
            void *scan = fioObjScanBegin(kind, tmpl->fileSpec);
            TRACE(TR_TXN, "sysObjGroupLoop: scan of kind %u %s\n", unsigned(kind),
                  scan != nullptr ? "begun" : "finds no object");
            found += scan != nullptr;
        }
        TRACE(TR_TXN, "sysObjGroupLoop: %d scans with objects, nothing sent\n", found);
    }
    // The template is done even when preparing failed, since that was reported above. Returning 0
    // makes it the failure of an object and not of the flush.
    tmpl->state = TXN_DONE;
    txn->numToComplete--;
    return 0;
}

// An attempt's outcome after the server aborted it.
int afterAbort(txnConsumerObject_t *c, txnSpec_t *txn, int rc) {
    const bool dedupOn = c->dedup != nullptr && opts() != nullptr && opts()->deduplication;
    if (dedupOn) {
        TRACE(TR_DEDUP, "Clearing txn chunk list\n");
        c->dedup->clearTxnChunkList();
    }
    const int reason = txn->reason;
    TxnBlock *last = txn->numItems > 0 ? &txn->items[txn->lastIndex] : nullptr;
    if (reason == 3) {
        TRACE(TR_TXN, "Txn aborted by client, txnRc = %d\n", last != nullptr ? last->txnRc : 0);
        // Only the item that ended the attempt takes the state its error called for. The others
        // just lose the sent bit and still carry the send bit. If the third of three objects
        // returned 155, the first two go again as they were and the third goes uncompressed.
        if (last != nullptr && !(last->state & TXN_FAILED))
            last->state = static_cast<uint8_t>(txn->abortState);
        for (uint32_t i = 0; i < txn->numItems; i++) {
            if (txn->items[i].state & TXN_SENT)
                subfileAborted(c, &txn->items[i]);
            txn->items[i].state &= static_cast<uint8_t>(~TXN_SENT);
        }
        if (last == nullptr || (last->state & TXN_FAILED) || last->txnRc == 155 ||
            c->dedup == nullptr)
            return rc;
        TRACE(TR_TXN,
              "Txn has deduplicated objects, special retry is needed, txnRc = %d, rc = %d\n",
              last->txnRc, rc);
        // A consumer with deduplication does not repeat such a transaction itself: 972 gives it
        // back through tlSend for another consumer. An object that failed, or one with 155, is
        // handled here instead.
        return rc == RC_DONE || rc == 0 ? 972 : rc;
    }
    // These two reasons end client deduplication for the whole process and delete its database.
    // Reason 254 below only empties the database and leaves the switch on.
    if (reason == 255 || reason == 257) {
        tlSwitchClientDedupOff();
        if (last != nullptr)
            last->dedupEligible = 0;
        if (txn->numItems > 0)
            txn->items[0].dedupEligible = 0;
        statusMessage(c, 51, reason);
        dropDedupDb();
    }
    if (reason == 254 || reason == 255 || reason == 257) {
        if (last != nullptr) {
            last->txnRc = reason;
            if (callback(c, TXN_CB_SEND_RESULT, last) == CB_STOP)
                return CB_STOP;
        }
        if (reason == 254) {
            dedupDbLock();
            int drc = 0;
            if (DedupDBP != nullptr) {
                statusMessage(c, 50, reason);
                drc = DedupDBP->Reset();
            }
            dedupDbUnlock();
            if (drc != 0)
                return -1;
        }
    }
    // Worked out for each abort, since findAbortState reads both fields: resending later needs a
    // consumer without clientFlag and a transaction that is not a backup group. Clearing prompted
    // allows the user to be asked about the medium again.
    c->resendLater = (c->clientFlag == 0 && txn->backupGroup == 0) ? 1 : 0;
    c->prompted = 0;
    testDelay(TEST_TXNDELAYABORT);
    int result = 0;
    // Each sent item gets its new state even after one of them gave a fatal result; the first
    // nonzero result is the one returned.
    for (uint32_t i = 0; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        if (!(item->state & TXN_SENT))
            continue;
        int r = findAbortState(c, txn, item, reason);
        if (r != 0 && result == 0)
            result = r;
    }
    if (result != 0) {
        TRACE(TR_TXN, "PrivFlush2(): findAbortState() failed with rc= '%d', can not continue.\n",
              result);
        return result;
    }
    return rc;
}

// Runs attempts until no item is left to complete. An attempt sends items, ends the server
// transaction and handles the vote; a commit finishes the sent items, an abort gives them new
// states for the next round. It returns 140 when all is done or when the vote is held back,
// otherwise the code that stopped it. An empty transaction, or one already done, returns 140
// without touching the server.
int privFlush2(txnConsumerObject_t *c) {
    txnSpec_t *txn = c->current;
    txn->numToComplete = countToComplete(txn);
    if (txn->numItems == 0 || txn->numToComplete == 0)
        return RC_DONE;
    c->inTxn = 0;
    // Copied into the consumer because sendByKind takes them from there. They are set at each
    // flush, so those of an earlier transaction do not leak into this one.
    c->senderValue = txn->senderValue;
    c->groupSpec = txn->backupGroup != 0 ? txn->groupLeaderSpec : nullptr;
    c->grouped = txn->backupGroup != 0 ? 1 : 0;
    int rc = RC_DONE;
    int idle = 0;
    while (txn->numToComplete > 0) {
        txn->clientVote = TXN_VOTE_COMMIT;
        txn->clientReason = 0;
        txn->sentCount = 0;
        txn->abortState = 0;
        dsInitNumberOfConfirmsDone(c->confirms);
        TRACE(TR_TXN, "PrivFlush2(): Starting txn Confirm Timer .\n");
        dsStartTxnConfirmTimer(c->confirms);
        const int64_t start = seconds();
        const int before = txn->numToComplete;
        if (txn->completion == 0) {
            // An empty server transaction for the end of the queue. Its end brings the vote on the
            // held transaction as deferredVote, and the client vote 5 makes the flush return
            // before any item is judged.
            if (txn->beginMode == 2) {
                txn->clientVote = 5;
                c->inTxn = 1;
                rc = cuBeginTxnEnhanced(c->session, 0, txn->filesOnly);
                if (rc == 0)
                    rc = setTxnDestination(c->session, txn->dest);
            } else if (txn->sysObjGroupKind != 0) {
                rc = sysObjGroupLoop(c, txn);
            } else {
                rc = listLoop(c, txn, 0);
            }
            if (rc != 0 && rc != RC_DONE) {
                // A negative code means the session itself failed, so no end can be sent on it. In
                // the other cases the open server transaction is aborted with reason 3 and its
                // answer is ignored, because the flush already has its result.
                if (c->inTxn && rc > 0) {
                    // The server transaction is not left open.
                    uint8_t vote = TXN_VOTE_ABORT;
                    uint16_t reason = 3;
                    c->inTxn = 0;
                    cuEndTxn(c->session, &vote, &reason);
                }
                break;
            }
        }
        // The leader goes after the members, because it is sent with the bytes this attempt moved.
        if (txn->backupGroup != 0 && c->inTxn && txn->groupLeaderSpec != nullptr &&
            txn->groupLeaderAttr != nullptr) {
            rc = sdSendGroupLeader(c->session, txn->groupLeaderSpec, txn->groupLeaderAttr,
                                   txn->bytesSent);
            if (rc != 0)
                break;
        }
        if (!c->inTxn && txn->completion == 0) {
            // Nothing was sent in this attempt: failures were reported.
            if (txn->numToComplete == before && ++idle > 1) {
                TRACE(TR_TXN, "PrivFlush2(): no item can be sent, %d left\n",
                      txn->numToComplete);
                rc = 131;
                break;
            }
            continue;
        }
        idle = 0;
        c->inTxn = 0;
        uint8_t vote = txn->vote;
        uint16_t reason = uint16_t(txn->reason);
        // A held transaction is completed with the vote its successor's
        // end brought: nothing is sent or ended for it.
        if (txn->completion == 0) {
            if (txn->beginMode == 1)
                txn->clientVote = 3;
            vote = txn->clientVote;
            reason = txn->clientReason;
            int erc;
            if (txn->enhancedEnd) {
                uint8_t dv = 0;
                uint16_t dr = 0;
                uint64_t leader = 0;
                erc = cuEndTxnEnhanced(c->session, &vote, &reason, &dv, &dr, &leader);
                txn->deferredVote = dv;
                txn->deferredReason = dr;
            } else {
                erc = cuEndTxn(c->session, &vote, &reason);
            }
            TRACE(TR_TXN, "PrivFlush2(): cuEndTxn(): rc=%d .\n", erc);
            TRACE(TR_TXN, "PrivFlush2(): Number of cuConfirms this txn: %d .\n",
                  dsGetNumberOfConfirmsDone(c->confirms));
            // Without an answer the fate of the sent items is unknown and their states are left
            // alone. If the session can be re-opened, privFlush puts them back to be sent.
            if (erc != 0)
                return erc;
            // Comes before the vote is stored, so the rest of the flush treats a forced abort just
            // like one from the server.
            endTxnTestFlag(&vote, &reason);
            txn->vote = vote;
            txn->reason = reason;
            _TimerMsg stats{};
            stats.timerKind = 17;
            stats.timerBytes = txn->bytesSent;
            stats.timerMicroseconds = double(seconds() - start);
            if (callback(c, TXN_CB_STATISTICS, &stats) == CB_STOP)
                return CB_STOP;
            testDelay(TEST_TXNDELAY);
        }
        // The sent items are neither done nor aborted yet. They keep their sent bit until tlSend
        // flushes the transaction again with completion set and the vote filled in.
        if (vote == TXN_VOTE_HOLD || txn->clientVote == 5)
            return RC_DONE;
        // Cleared once the vote is taken. If a held transaction turns out to be aborted, the next
        // round of this loop sends its items again in an ordinary server transaction.
        txn->beginMode = 0;
        txn->completion = 0;
        txn->enhancedEnd = 0;
        TxnBlock *last = &txn->items[txn->lastIndex];
        // For these items listLoop held back the result of a good send. It is told now with what
        // the server said: 0 for a commit, 157 for an abort.
        if ((txn->numItems == 1 || (last->state & TXN_NEW)) && last->txnRc == 0) {
            last->txnRc = vote == TXN_VOTE_COMMIT ? 0 : 157;
            if (callback(c, TXN_CB_SEND_RESULT, last) == CB_STOP)
                return CB_STOP;
        }
        if (vote == TXN_VOTE_COMMIT) {
            testDelay(TEST_TXNDELAYCOMMIT);
            const bool dedupOn = c->dedup != nullptr && opts() != nullptr &&
                                 opts()->deduplication && !tlClientDedupOff();
            // The chunks enter the database only after the commit, so that later sends do not
            // refer to chunks the server gave up with an aborted transaction.
            if (dedupOn) {
                dedupDbLock();
                if (DedupDBP != nullptr) {
                    DedupDBP->updateDedupDB(c->dedup->txnChunkTable());
                    DedupDBP->CheckDbSize();
                }
                dedupDbUnlock();
            }
            for (uint32_t i = 0; i < txn->numItems; i++) {
                TxnBlock *item = &txn->items[i];
                if (!(item->state & TXN_SENT))
                    continue;
                // State and count change before the callback runs, so if it answers stop the
                // object is still recorded as committed and is not sent or reported as failed
                // afterwards.
                item->state = TXN_DONE;
                txn->numToComplete--;
                tellSubfileCache(c, item, {1, 4});
                if (item->txnType == 1 && c->resetArchiveAttr != 0 && item->fileSpec != nullptr)
                    fioResetArchiveAttribute(&item->attrib, item->fileSpec);
                if (callback(c, TXN_CB_COMMITTED, item) == CB_STOP)
                    return CB_STOP;
                switch (item->txnType) {
                case 1: case 2: case 6: case 23: case 24: case 25: case 28: case 29:
                    // Sum and number feed the average size that findAbortState compares with when
                    // the server has no space. Deletes and rebinds are left out, as they store no
                    // data.
                    c->committedBytes += item->attrib.objSize;
                    c->committedCount++;
                    break;
                default:
                    break;
                }
                if (c->noSpaceRetries > 0)
                    c->noSpaceRetries--;
            }
            rc = RC_DONE;
            continue;
        }
        rc = afterAbort(c, txn, RC_DONE);
        if (rc != RC_DONE && rc != 0)
            break;
    }
    TRACE(TR_TXN, "PrivFlush2(): leaving with rc %d\n", rc);
    return rc == 0 ? RC_DONE : rc;
}

size_t delimiters(const char *path, char delimiter) {
    size_t n = 0;
    for (; *path != '\0'; path++)
        n += *path == delimiter;
    return n;
}

// Whether a restartable restore of path `restored` holds up the backup of
// `backedUp`: one path is a prefix of the other, and they are equal or
// differ in depth (so "/a" and "/ab" do not meet).
bool restoreMeets(const char *restored, const char *backedUp, char delimiter) {
    const size_t lr = strlen(restored), lb = strlen(backedUp);
    if (strncmp(restored, backedUp, lr < lb ? lr : lb) != 0)
        return false;
    // "/home" and "/home/ann" have one and two delimiters, so the restore of one holds up the
    // backup of the other.
    return lr == lb ? strcmp(restored, backedUp) == 0
                    : delimiters(restored, delimiter) != delimiters(backedUp, delimiter);
}

// The server refused the function's objects (38) while a restartable
// restore of the node is pending: the restores of the function's file
// space whose path meets the function's are cancelled.  True when the last
// cancellation succeeded.
bool cancelPendingRestart(txnConsumerObject_t *c) {
    txnSpec_t *txn = c->current;
    txnFuncSpecInfo_t *info = txn->funcInfo;
    fileSpec_t *own = info != nullptr ? info->fileSpec : nullptr;
    auto *table = info != nullptr ? static_cast<corrSTable_t *>(info->fsTable) : nullptr;
    // Without the function's file-space table no restore can be matched to
    // its file space.
    if (own == nullptr || table == nullptr)
        return false;
    const char *node = c->session->sessGetString(SESS_STR_NODE);
    const char *owner = c->session->sessGetString(SESS_STR_OWNER);
    RestartList_t *list = new_RestartList();
    if (list == nullptr)
        return false;
    int rc = rmGetRestartList(c->session, node != nullptr ? node : "",
                              owner != nullptr ? owner : "", list);
    if (rc == -1)
        return false; // the list was deleted with the entry it could not add
    bool cancelled = false;
    const char delimiter = own->dirDelimiter != 0 ? own->dirDelimiter : '/';
    const char *ownPath = own->hl != nullptr ? own->hl : "";
    // Any failure to read the list leaves no entries to look at. The loop is skipped, the list is
    // still deleted and the answer is false, so the refusal 38 stays the result.
    const uint16_t n = rc == 0 ? GetNumEntries(list) : 0;
    for (uint16_t i = 0; i < n; i++) {
        RestartEntry_t *e = GetItemAt(list, i);
        if (e == nullptr)
            continue;
        char fsName[RESTART_PATH_SIZE + 1];
        // The function's table as its preparation loaded it.
        fileSpec_t *spec = parseRestOperand(e->sourceName, e->nodeName, fsName, table, c->session,
                                            -1, 0, nullptr);
        if (spec == nullptr)
            continue;
        if (spec->fsID == own->fsID) {
            const char *path = spec->hl != nullptr ? spec->hl : "";
            if (restoreMeets(path, ownPath, delimiter)) {
                TRACE(TR_TXN, "CancelPendingRestart: canceling source: %s\n", e->sourceName);
                char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
                dateFmt(&e->startDate, date, time);
                TRACE(TR_TXN, "CancelPendingRestart: timestamp: %s %s.\n", date, time);
                cancelRestoreEntry_t which{e->optValue3, e->startDate};
                cancelled = cuCancelRestore(c->session, &which) == 0;
            } else {
                TRACE(TR_TXN, "CancelPendingRestart: NOT canceling source: %s\n", e->sourceName);
            }
        }
        fmDeleteFileSpec(spec);
    }
    delete_RestartList(list);
    return cancelled;
}

// Every item neither done nor failed is sent again in the next flush.
void resendOpenItems(txnSpec_t *txn) {
    for (uint32_t i = 0; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        if (item->state & (TXN_DONE | TXN_FAILED))
            continue;
        item->txnRc = 0;
        item->state = TXN_SEND;
    }
}

// Adds the two recoveries that need more than a new attempt. Refusal 38 is retried once, and only
// if the session supports cancelling and a pending restore was cancelled. A lost session (below
// -49) is re-opened up to a fixed number of times and the open items are sent again.
int privFlush(txnConsumerObject_t *c) {
    int rc = privFlush2(c);
    if (rc == RC_RESTORE_PENDING && opts() != nullptr && opts()->clientview == CLIENTVIEW_ALL &&
        c->session->sessTestFuncMap(FUNC_RESTART_CANCEL) && cancelPendingRestart(c)) {
        // The objects the refusal ended are the transaction's again.
        resendOpenItems(c->current);
        rc = privFlush2(c);
    }
    // Each re-open retries for the session's restart duration; a server
    // that keeps dropping the session still ends the send.
    int reopens = 0;
    while (rc < -49) {
        // The server transaction ended with the session. With deduplication active the transaction
        // is not resumed here; 972 hands it on before any re-open.
        c->inTxn = 0;
        if (c->dedup != nullptr && !tlClientDedupOff())
            return 972;
        if (reopens >= TXN_MAX_REOPENS)
            return rc;
        int rrc;
        do {
            rrc = ReopenSess(c->session, tlHandleReopenCallBackCon, c);
        } while (rrc < -49 && ++reopens < TXN_MAX_REOPENS);
        reopens++;
        // Re-opening is off (500): the failure stays the result.
        if (rrc == RC_REOPEN_OFF)
            return rc;
        if (rrc != 0)
            return rrc;
        // Items already done or failed keep their state, so what was committed before the session
        // broke is not sent twice and failures are still reported.
        resendOpenItems(c->current);
        rc = privFlush2(c);
    }
    return rc;
}

} // namespace

// Adds the transaction's object ids to a group in batches, each in a server transaction of its
// own. Without ids it does nothing. The id array belongs to it from here: it is freed and cleared
// at the end whether or not the server agreed, so a second call has no effect.
int tlGroupAssign(txnConsumerObject_t *c, txnSpec_t *txn) {
    if (c == nullptr || txn == nullptr || txn->objIds == nullptr || txn->numObjIds == 0)
        return 0;
    uint64_t leader = txn->groupLeaderId;
    TRACE(TR_TXN, "GroupAssign: Entered for group leader %lu-%lu num items %lu\n",
          (unsigned long)(leader >> 32), (unsigned long)(leader & 0xFFFFFFFFu),
          (unsigned long)txn->numObjIds);
    // With 250 ids and a limit of 100, two full batches go from within the loop and the last 50
    // after it. A limit of 0 or above 256 is taken as 256.
    uint32_t perBatch = c->session->sessGetUint16(SESS_ATTR_MAX_TXN_OBJECTS);
    if (perBatch == 0 || perBatch > GROUP_ASSIGN_MAX)
        perBatch = GROUP_ASSIGN_MAX;
    LinkedList_t *batch = new_LinkedList(nullptr, 0);
    if (batch == nullptr)
        return 102;
    // A refusal by the server and an error of the call share one path, but a refusal is reported
    // and returned as 1 and its reason is only traced. No item stands for the group, so a made-up
    // block with the function's file is reported, and the function's failure count is raised under
    // its mutex.
    auto fail = [&](int code, bool refusal) {
        if (refusal)
            TRACE(TR_TXN, "GroupAssign: Server ASSIGN error %d\n", code);
        else
            TRACE(TR_TXN, "GroupAssign: encountered an error on ASSIGN %d\n", code);
        TxnBlock pseudo{};
        pseudo.txnType = 1;
        pseudo.fileSpec = txn->funcInfo != nullptr ? txn->funcInfo->fileSpec : nullptr;
        pseudo.txnRc = refusal ? 1 : code;
        pseudo.bytesCompressed = reinterpret_cast<uintptr_t>(txn->funcInfo);
        callback(c, TXN_CB_FAILED, &pseudo);
        if (txn->funcInfo != nullptr) {
            pkAcquireMutex(txn->funcInfo->mutex);
            txn->funcInfo->failedObjects++;
            pkReleaseMutex(txn->funcInfo->mutex);
        }
        return refusal ? 1 : code;
    };
    // One batch in a server transaction: 0 sent, else the failure.
    auto sendBatch = [&](bool lastBatch) -> int {
        int brc = cuBeginTxn(c->session);
        int grc = brc;
        if (brc == 0)
            grc = cuGroupHandler(c->session, 5, 2, &leader, batch);
        if (lastBatch && grc != 0) {
            uint8_t vote = TXN_VOTE_ABORT;
            uint16_t reason = 3;
            if (brc == 0)
                cuEndTxn(c->session, &vote, &reason);
            return fail(grc, false);
        }
        uint8_t vote = TXN_VOTE_COMMIT;
        uint16_t reason = 0;
        int erc = cuEndTxn(c->session, &vote, &reason);
        if (erc != 0)
            return fail(erc, false);
        if (vote != TXN_VOTE_COMMIT)
            return fail(reason, true);
        if (grc == 0) {
            // The list is used again for the next batch. Ids left in it would be assigned twice
            // and would count toward the batch size.
            while (batch->head != nullptr)
                batch->DeleteItem(batch, batch->head);
        }
        return 0;
    };
    int rc = 0;
    for (uint32_t i = 0; i < txn->numObjIds && rc == 0; i++) {
        uint64_t *id = &txn->objIds[i];
        // The list is given the address of the id inside objIds, so the array is freed only after
        // the list has been deleted.
        llInsertAtBottom(batch, id);
        if (uint32_t(batch->numItems) < perBatch) {
            TRACE(TR_TXN, "ASSIGN  ObjId %lu %lu\n", (unsigned long)(*id >> 32),
                  (unsigned long)(*id & 0xFFFFFFFFu));
            continue;
        }
        TRACE(TR_TXN, "LAST ASSIGN  ObjId %lu %lu send verb\n", (unsigned long)(*id >> 32),
              (unsigned long)(*id & 0xFFFFFFFFu));
        rc = sendBatch(false);
    }
    if (rc == 0 && batch->head != nullptr)
        rc = sendBatch(true);
    delete_LinkedList(batch);
    VUD_FREE(txn->objIds);
    txn->objIds = nullptr;
    txn->numObjIds = 0;
    return rc;
}

// Builds a consumer on zeroed memory, so each field not set here starts as 0 or null. Without
// options, fixed defaults apply. Without a session the enhanced begin and deferral stay off and no
// confirm settings are made. The caller releases it with tlDeleteConsumerTxn; the session and the
// deduplication object stay the caller's.
txnConsumerObject_t *tlNewConsumerTxn(Sess_o *session, baStatusCallback_t cb, void *callbackData,
                                      idObject_t *ids, Comm_p *journal, dcObject *subfileCache,
                                      DedupMT *dedup) {
    auto *c = static_cast<txnConsumerObject_t *>(VUD_CALLOC(1, sizeof(txnConsumerObject_t)));
    if (c == nullptr)
        return nullptr;
    c->session = session;
    c->callback = cb;
    c->callbackData = callbackData;
    c->ids = ids;
    (void)journal; // the controller's: it closes it
    c->subfileCache = subfileCache;
    c->dedup = dedup;
    clientOptions *o = opts();
    c->changingRetries = o != nullptr ? o->changingretries : 4;
    c->verbosity = o != nullptr ? o->verbose : 4;
    c->resetArchiveAttr = o != nullptr ? o->resetarchiveattribute : 0;
    c->mediaWaitState = (o != nullptr && o->tapeprompt) ? 908 : 909;
    if (session != nullptr) {
        const bool enhanced = session->sessTestFuncMap(FUNC_ENHANCED_BEGIN) != 0;
        c->enhancedBegin = enhanced ? 1 : 0;
        // Set for clients other than space management on servers with the enhanced begin. It turns
        // resendLater off in afterAbort and so changes how media waits are handled.
        c->clientFlag = enhanced && (o == nullptr || o->clientType != ctCLSpaceMGT) ? 1 : 0;
        c->deferral = TEST_DEFERTXN.set && TEST_DEFERTXN.number == 1 &&
                              session->sessTestFuncMap(FUNC_DEFER_TXN)
                          ? 1
                          : 0;
        c->confirms = dsCreateConfirmSettings(o != nullptr ? o->compression : 0,
                                              session->sessGetUint32(42), 0, nullptr);
        dsSetupConfirmThresholds(c->confirms);
    }
    (void)MEDIA_ASK;
    return c;
}

// The consumer owns the subfile cache object it was given: it ends with the
// consumer.  The journal connection stays the controller's (the consumer
// keeps none).
void tlDeleteConsumerTxn(txnConsumerObject_t *c) {
    if (c == nullptr)
        return;
    if (c->subfileCache != nullptr) {
        destroy_dcObject(c->subfileCache);
        c->subfileCache = nullptr;
    }
    if (c->confirms != nullptr)
        dsDestroyConfirmSettings(c->confirms);
    VUD_FREE(c);
}

int tlIsErrorNoSpace(txnConsumerObject_t *c) {
    return c != nullptr && c->errorNoSpace == 11;
}

namespace {

// A flush that ended with 972 or 973 makes the consumer thread hand the
// transaction to another consumer.  The 8-bit count of those hand-overs
// never wraps into another round: at TXN_MAX_TAKEBACKS the objects not yet
// done fail with 863, counted into their function, and the transaction
// ends.
int takeBackOrFail(txnConsumerObject_t *c, txnSpec_t *txn) {
    // Returning the flush code unchanged keeps 972 or 973 as the signal to hand the transaction
    // on; only the count of hand-overs goes up.
    if (txn->retries < TXN_MAX_TAKEBACKS) {
        txn->retries = static_cast<uint8_t>(txn->retries + 1);
        return txn->flushRc;
    }
    TRACE(TR_TXN, "tlSend: transaction taken back %d times, its objects fail\n",
          int(txn->retries));
    int failed = 0;
    for (uint32_t i = 0; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        if (item->state & TXN_DONE)
            continue;
        item->txnRc = 863;
        // Marked done before the report, so tlReportFailedObjects, which skips done items, does
        // not report the object a second time.
        item->state = TXN_DONE;
        reportFailed(c, txn, item);
        failed++;
    }
    if (txn->funcInfo != nullptr && failed > 0) {
        pkAcquireMutex(txn->funcInfo->mutex);
        txn->funcInfo->failedObjects += failed;
        pkReleaseMutex(txn->funcInfo->mutex);
    }
    return RC_DONE;
}

} // namespace

// Flushes one transaction and, with deferral, settles the one held before it. The end of the new
// transaction also brings the vote on the held one, which is then completed with it. Without a new
// transaction the held one is flushed alone. The return value is that of the transaction flushed
// first; the held one's result is in its own flushRc. Both pointers null, or no consumer, gives
// 109.
int tlSend(txnConsumerObject_t *c, txnSpec_t *txn, txnSpec_t *held) {
    if (c == nullptr || (txn == nullptr && held == nullptr))
        return 109;
    txnSpec_t *flushed = txn;
    bool alone = false;
    if (txn != nullptr) {
        txn->beginMode = c->deferral ? 1 : 0;
    } else {
        // The held transaction at the end of the queue: an empty server
        // transaction brings its vote.
        flushed = held;
        held->beginMode = 2;
        held = nullptr;
        alone = true;
    }
    flushed->completion = 0;
    flushed->enhancedEnd = c->deferral;
    c->current = flushed;
    flushed->flushRc = privFlush(c);
    tlGroupAssign(c, flushed);
    if (flushed->flushRc == 972 || flushed->flushRc == 973)
        flushed->flushRc = takeBackOrFail(c, flushed);
    // Second step for a held transaction without a successor: the empty server transaction brought
    // its vote, and this flush applies it to the items without sending them, unless the vote is an
    // abort.
    if (alone && flushed->flushRc == RC_DONE && flushed->deferredVote != 0) {
        flushed->beginMode = 0;
        flushed->completion = 1;
        flushed->vote = flushed->deferredVote;
        flushed->reason = flushed->deferredReason;
        flushed->flushRc = privFlush(c);
    }
    const int rc = flushed->flushRc;
    // The codes 41, 140, 972 and 973 mean the transaction was finished or will be taken up again,
    // so they are not reported as fatal. With one of them the held transaction must have received
    // its vote; if none came, its outcome is unknown and it ends with 195.
    if ((rc == 41 || rc == RC_DONE || rc == 972 || rc == 973) && held != nullptr) {
        if (flushed->deferredVote != 0) {
            held->beginMode = 0;
            held->completion = 1;
            held->vote = flushed->deferredVote;
            held->reason = flushed->deferredReason;
            c->current = held;
            held->flushRc = privFlush(c);
            if (held->flushRc != RC_DONE)
                reportError(c, held->flushRc);
        } else {
            held->flushRc = 195;
            reportError(c, 195);
        }
    } else if (rc != 41 && rc != RC_DONE && rc != 972 && rc != 973) {
        reportError(c, rc);
    }
    // The consumer does not own its transactions, and the caller may dispose of them after this
    // call, so no pointer is kept.
    c->current = nullptr;
    return flushed->flushRc;
}

void tlReportFailedObjects(txnConsumerObject_t *c, txnSpec_t *txn) {
    if (c == nullptr || txn == nullptr)
        return;
    for (uint32_t i = 0; i < txn->numItems; i++) {
        TxnBlock *item = &txn->items[i];
        // Items that are done or marked failed are passed over, because their outcome is already
        // settled. Type 36 is never reported here.
        if (item->txnType == 36 || (item->state & (TXN_DONE | TXN_FAILED)))
            continue;
        if (!((item->state & TXN_SEND) || (item->state & (TXN_SENT | TXN_NEW))))
            continue;
        TRACE(TR_TXN, "tlReportFailedObjects(): (%s) current state: 0%03o\n",
              item->fileSpec != nullptr ? fmGetFullName(item->fileSpec) : "",
              unsigned(item->state));
        // The objects have no error of their own, so they take the result that ended the whole
        // flush.
        item->txnRc = txn->flushRc;
        reportFailed(c, txn, item);
    }
}
