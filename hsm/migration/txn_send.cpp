// The send of a migration queue in server transactions.
#include "hsm/migration/txn_send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <sys/time.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/obj_query.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/server_list_interface.h"
#include "hsm/dmapi/dmi_finish.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/migration/confirm_pacing.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/send_obj.h"
#include "hsm/migration/stub_queue.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/migr_verbs.h"
#include "verbs/txn_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint32_t kStatKind = 17;

txnObjectSender_t objectSender = nullptr;

int sendObject(Sess_o *session, TxnBlock *item, hsmTxnPrivObject_t *txn, void *extObjId) {
    if (objectSender != nullptr)
        return objectSender(session, item, extObjId);
    return sdSendObj(session, item, txn->progressCallback, txn->userData, txn->confirms,
                     txn->compressAlways, txn->idObject, nullptr, nullptr, 0, 0, extObjId,
                     nullptr);
}

int migState(const Attrib *attrib) {
    return (attrib->flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

void setMigState(Attrib *attrib, int state) {
    attrib->flagsA = static_cast<uint8_t>((attrib->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                          ((state << ATTRIB_A_MIGSTATE_SHIFT) &
                                           ATTRIB_A_MIGSTATE_MASK));
}

const char *nz(const char *s) { return s != nullptr ? s : ""; }

double preciseNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1e6 + tv.tv_usec;
}

int callProgress(hsmTxnPrivObject_t *txn, int code, TxnBlock *item) {
    if (txn->progressCallback == nullptr)
        return TL_RC_CONTINUE;
    return txn->progressCallback(code, item, txn->userData);
}

bool migrationCallbackOn(const hsmTxnPrivObject_t *txn) {
    return txn->txnType == TL_TYPE_SPACE_MGMT && txn->progressCallback != nullptr &&
           txn->migrCallback != nullptr;
}

int callMigr(hsmTxnPrivObject_t *txn, int code, TxnBlock *item) {
    if (!migrationCallbackOn(txn))
        return TL_RC_CONTINUE;
    return txn->migrCallback(code, item, txn->userData);
}

// Whether item i is the first of the second group the list holds: it
// opens a server transaction of its own.
bool startsSecondGroup(const hsmTxnPrivObject_t *txn, unsigned i) {
    return txn->secondGroupFrom != 0 && i == txn->secondGroupFrom;
}

// Before a pass walks the items: the waiting migrate items it is to send
// from index from on (up to the first that must open a server transaction
// of its own, or go alone) are prepared together by the migration
// callback, each keeping its result for its own TL_START.  Items already
// tried, or holding a handle, are left to their own TL_START, as is a pass
// of one.
void prepareWaitingTogether(hsmTxnPrivObject_t *txn, unsigned from = 0) {
    if (!txn->prepareManyPass || !migrationCallbackOn(txn))
        return;
    std::vector<TxnBlock *> items;
    for (unsigned i = from; i < txn->itemCount; i++) {
        TxnBlock *item = &txn->items[i];
        if (!(item->state & TL_ST_WAITING))
            continue;
        if (((item->state & (TL_ST_NEW_TXN | TL_ST_ALONE)) || startsSecondGroup(txn, i)) &&
            (!items.empty() || txn->serverTxnOpen))
            break;
        if (!txnPreparableTogether(item))
            continue;
        items.push_back(item);
        if (item->state & TL_ST_ALONE)
            break;
    }
    txnPrepareTogether(txn, items);
}

// Every prepare kept for an item's TL_START that will not come (the flush
// ends, or the session is lost and every migration in progress is
// cancelled) is given up.
void giveUpKeptPrepares(hsmTxnPrivObject_t *txn) {
    if (txn->items == nullptr)
        return;
    for (unsigned i = 0; i < txn->itemCount; i++)
        if (txn->items[i].migPrepared)
            callMigr(txn, TL_FAILED, &txn->items[i]);
}

// The DMAPI handle the server keeps of a migrated file: the one of the
// file its migration prepared (the work record's, whose data the send
// reads), else the handle of its path now.
int serverHandleOf(const TxnBlock *item, unsigned char *handle, uint16_t *length) {
    const MoHandle_t *mo = item->migcbData;
    const xdsm_handle_t &h = mo != nullptr ? mo->workRecord.handle : xdsm_handle_t{};
    if (mo != nullptr && !handleIsNull(&h) && handleIsValid(&h) && h.hlen > 0 &&
        h.hlen <= VUD_HSM_HANDLE_SIZE) {
        memcpy(handle, h.hanp, h.hlen);
        *length = static_cast<uint16_t>(h.hlen);
        return 0;
    }
    return vudGetHsmHandle(item->fileSpec, handle, length);
}

// The bytes a server transaction opened at item i is to carry: those of
// its group where the list holds two.
uint64_t groupBytes(const hsmTxnPrivObject_t *txn, unsigned i) {
    if (txn->secondGroupFrom == 0 || txn->queuedBytes < txn->firstGroupBytes)
        return txn->queuedBytes;
    return i < txn->secondGroupFrom ? txn->firstGroupBytes
                                    : txn->queuedBytes - txn->firstGroupBytes;
}

// The values of one send.
struct SendRun {
    int objectsLeft = 0;
    int inTxn = 0;
    uint64_t bytesInTxn = 0;
    uint8_t vote = 1;
    uint16_t reason = 0;
    int metric = TL_METRIC_NONE;
    time_t wallStart = 0;
    time_t passStart = 0;
    double preciseStart = 0;
    int lastWalked = -1;
};

// The handling of a server abort reason for one member of the
// transaction: the metric, or a run result in *result.
int reasonMetric(hsmTxnPrivObject_t *txn, TxnBlock *item, SendRun &run, int reason, int *result) {
    *result = 0;
    switch (reason) {
    case 0:
    case 15:
        return TL_METRIC_GROUP;
    case 13:
        item->estimateRaise = 1;
        return TL_METRIC_GROUP;
    case 1:
    case 3:
    case 5:
    case 7:
    case 14:
    case 16:
    case 17:
    case 18:
    case 29:
    case 30:
    case 38:
        *result = reason;
        return TL_METRIC_STOP;
    case 2:
    case 4:
    case 8:
    case 10:
        if (run.inTxn > 1)
            return TL_METRIC_NEW_TXN;
        item->txnRc = reason;
        return TL_METRIC_FAILED;
    case 9: {
        int outcome = HandleMediaWaitCallBack(txn, item);
        if (outcome == TL_MW_RETRY) {
            item->mountWait = 2;
            return txn->mediaRetryAlone ? TL_METRIC_NEW_TXN : TL_METRIC_GROUP;
        }
        if (outcome == TL_MW_SKIP) {
            item->txnRc = 159;
            return TL_METRIC_FAILED;
        }
        if (outcome == TL_RC_STOP) {
            *result = TL_RC_STOP;
            return TL_METRIC_STOP;
        }
        // Another answer of the callback: the object waits for the next
        // server transaction with the others.
        return TL_METRIC_GROUP;
    }
    case 11:
    case 12:
    case 41:
        if (run.inTxn > 1)
            return TL_METRIC_NEW_TXN;
        return DetermineAbortMetric(txn, item, reason, result);
    case 24:
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20270);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20271);
        *result = 24;
        return TL_METRIC_STOP;
    case 25:
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20267);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20268);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20269);
        *result = 25;
        return TL_METRIC_STOP;
    default:
        trNlsLogPrintf(trSrcFile, __LINE__, TR_TXN | TR_GENERAL, 20272, reason);
        *result = reason;
        return TL_METRIC_STOP;
    }
}

// The kinds whose committed objects enter the object statistics (and with
// them the average that a space abort is measured against).  Migrations (21)
// and updates of migrated objects (26) are not among them.
bool countsInStatistics(uint16_t kind) {
    switch (kind) {
    case 1:
    case 2:
    case 6:
    case 23:
    case 24:
    case 25:
    case 28:
    case 29:
        return true;
    default:
        return false;
    }
}

void updateMultiServer(hsmTxnPrivObject_t *txn, const SendRun &run) {
    const clientOptions *opts = txn->session != nullptr && txn->session->options != nullptr
                                    ? txn->session->options
                                    : optionsP;
    if (opts == nullptr || opts->hsmmultiserver != 1 || txn->txnType != TL_TYPE_SPACE_MGMT ||
        txn->itemCount == 0 || txn->items[0].fileSpec == nullptr)
        return;
    const char *fs = nz(txn->items[0].fileSpec->fs);
    const char *server = opts->servername;
    const uint64_t kilobytes = txn->queuedBytes / 1024;
    const int16_t seconds = static_cast<int16_t>(time(nullptr) - run.passStart);
    const int throughput = hsmTlThroughput(txn->queuedBytes, seconds);
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): PREMIG FILE - Values to update:\n", "hsm",
          "PrivFlush2");
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): file system  : %s\n", "hsm", "PrivFlush2", fs);
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): server name  : %s\n", "hsm", "PrivFlush2",
          server);
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): kilo bytes   : %lluKByte\n", "hsm", "PrivFlush2",
          (unsigned long long)kilobytes);
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): throughput   : %dMByte/s\n", "hsm", "PrivFlush2",
          throughput);
    TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): elapsed time : %ds\n", "hsm", "PrivFlush2",
          (int)seconds);
    try {
        ServerListInterface list(fs);
        int rc = list.updateFullEntry(server, 0, kilobytes, txn->itemCount,
                                      static_cast<uint16_t>(throughput));
        if (rc == 1)
            TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): increment values for server %s\n", "hsm",
                  "PrivFlush2", server);
        else
            TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): update failed\n", "hsm", "PrivFlush2");
    } catch (const std::bad_alloc &) {
        TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): ERROR : OUT OF MEMORY\n", "hsm", "PrivFlush2");
    } catch (...) {
        TRACE(TR_SM | TR_SMMULTISERVER, "(%s:%s): update failed\n", "hsm", "PrivFlush2");
    }
}

// The stub records of the files among blocks that are to become stubs,
// when there are at least two of them: all of them first, so that the
// first of their punches makes all of them durable with one sync.  Each
// file is made a stub, and counted, by its TL_COMMITTED after this.
void stubRecordsPass(hsmTlCallback_t migr, void *userData, TxnBlock *const *blocks, unsigned n) {
    unsigned migrated = 0;
    for (unsigned i = 0; i < n; i++)
        if (blocks[i]->migKind == TL_MIG_MIGRATE)
            migrated++;
    if (migrated < 2)
        return;
    TRACE(TR_SM, "stubRecordsPass: the stub records of %u files first\n", migrated);
    for (unsigned i = 0; i < n; i++)
        if (blocks[i]->migKind == TL_MIG_MIGRATE)
            migr(TL_STUB_RECORDS, blocks[i], userData);
    TRACE(TR_SM, "stubRecordsPass: the stub records of %u files set\n", migrated);
}

// Where the migration callback asked for it: the stub records of the
// migrated files of the committed transaction first.
void stubRecordsPassOf(hsmTxnPrivObject_t *txn) {
    if (!txn->stubRecordsPass || !migrationCallbackOn(txn))
        return;
    std::vector<TxnBlock *> members;
    for (unsigned i = 0; i < txn->itemCount; i++)
        if (txn->items[i].state & TL_ST_IN_TXN)
            members.push_back(&txn->items[i]);
    stubRecordsPass(txn->migrCallback, txn->userData, members.data(),
                    static_cast<unsigned>(members.size()));
}

// The members of a committed transaction whose stub steps may wait in the
// stub queue, in their order: every member when each is a file to migrate
// (not premigrate), sent whole and smaller than a send that makes the
// queue first; else none.
std::vector<TxnBlock *> queueableMembers(hsmTxnPrivObject_t *txn) {
    std::vector<TxnBlock *> members;
    if (!txn->stubQueueOn || !txn->stubRecordsPass || !migrationCallbackOn(txn))
        return members;
    for (unsigned i = 0; i < txn->itemCount; i++) {
        TxnBlock *item = &txn->items[i];
        if (!(item->state & TL_ST_IN_TXN))
            continue;
        if (item->txnType != TL_KIND_MIGRATE || item->migKind != TL_MIG_MIGRATE ||
            item->migcbData == nullptr || item->txnRc != 0 || (item->state & TL_ST_FAILED) ||
            item->bytesProc >= TL_STUB_QUEUE_SEND_BYTES)
            return {};
        members.push_back(item);
    }
    return members;
}

// The steps of taken entries, in their order: each file's send result,
// its stub step (TL_COMMITTED of the migration callback: its punch where
// the records pass or the queue's thread made it) and its count.  Every
// step is made whatever the progress callback answers (each file's
// transaction is committed): TL_RC_STOP when it asked to stop, else 0.
int makeStubSteps(StubQueue *q, std::vector<StubQueueEntry> &entries) {
    int result = 0;
    auto progress = [&](int code, TxnBlock *block) {
        if (q->progress != nullptr && q->progress(code, block, q->userData) == TL_RC_STOP)
            result = TL_RC_STOP;
    };
    for (StubQueueEntry &e : entries) {
        TxnBlock *block = &e.block;
        if (e.sentDue)
            progress(TL_SENT, block);
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20261);
        if (q->migr(TL_COMMITTED, block, q->userData) == TL_RC_STOP)
            result = TL_RC_STOP;
        progress(TL_COMMITTED, block);
        q->rememberMade(e.path, stubQueueClockMs());
        StubQueue::release(e);
    }
    return result;
}

// Makes the stub steps of the queue, as those of one committed transaction
// of several: those given to the queue's thread first (their records and
// punches made there), then those still queued: the records of all, then
// for each file in the order queued its send result, its punch and its
// count.  TL_RC_STOP when the progress callback asked to stop, else 0.
int drainStubQueue(hsmTxnPrivObject_t *txn) {
    StubQueue *q = txn->stubQueue;
    if (q == nullptr || q->empty() || q->draining)
        return 0;
    q->draining = true;
    const MoStatusCounts counted; // the files' status counts in one write
    std::vector<StubQueueEntry> ahead = q->finishAhead();
    int result = 0;
    if (!ahead.empty()) {
        TRACE(TR_SM, "drainStubQueue: the stub steps of %u files made ahead\n",
              static_cast<unsigned>(ahead.size()));
        result = makeStubSteps(q, ahead);
    }
    std::vector<StubQueueEntry> entries = q->take();
    if (!entries.empty()) {
        TRACE(TR_SM, "drainStubQueue: the stub steps of %u queued files\n",
              static_cast<unsigned>(entries.size()));
        std::vector<TxnBlock *> blocks;
        for (StubQueueEntry &e : entries)
            blocks.push_back(&e.block);
        stubRecordsPass(q->migr, q->userData, blocks.data(),
                        static_cast<unsigned>(blocks.size()));
        if (makeStubSteps(q, entries) == TL_RC_STOP)
            result = TL_RC_STOP;
    }
    q->draining = false;
    return result;
}

// On the queue's own thread: the records and punches of the entries it
// was given, the files' results kept in their handles for their steps.
void *makeStubsAhead(void *arg) {
    auto *q = static_cast<StubQueue *>(arg);
    if (!dmiStubStepsAheadBegin())
        return nullptr; // an interrupted end: the files stay in migration
    std::vector<TxnBlock *> blocks;
    for (StubQueueEntry &e : q->aheadEntries())
        blocks.push_back(&e.block);
    TRACE(TR_SM, "makeStubsAhead: the records and punches of %u files\n",
          static_cast<unsigned>(blocks.size()));
    stubRecordsPass(q->migr, q->userData, blocks.data(), static_cast<unsigned>(blocks.size()));
    if (!blocks.empty())
        q->migr(TL_STUB_MAKE_AHEAD, blocks.front(), q->userData);
    dmiStubStepsAheadEnd();
    return nullptr;
}

// Once a transaction of several is committed and its steps are queued (and
// for steps queued otherwise, once the next pass's files are prepared): the
// queued steps of the group go to the queue's thread, where the callback
// asked for it.  A thread that cannot be made leaves them queued, made at
// the next transaction's end as before.
void startStubsAhead(hsmTxnPrivObject_t *txn) {
    StubQueue *q = txn->stubQueue;
    if (!txn->stubsAhead || q == nullptr || q->draining || !q->holdsGroup() || q->aheadTaken() ||
        !migrationCallbackOn(txn))
        return;
    const size_t n = q->queued();
    if (q->startAhead(makeStubsAhead))
        TRACE(TR_SM, "startStubsAhead: the records and punches of %u files on a thread of their "
                     "own\n",
              static_cast<unsigned>(n));
}

// Queues the stub step of the committed member (ofGroup: of a transaction
// of several); false when it cannot be (memory short: the member is left
// as it was).
bool queueStubStep(hsmTxnPrivObject_t *txn, TxnBlock *item, bool sentDue, bool ofGroup) {
    if (txn->stubQueue == nullptr) {
        txn->stubQueue = new (std::nothrow)
            StubQueue(txn->progressCallback, txn->migrCallback, txn->userData);
        if (txn->stubQueue == nullptr)
            return false;
    }
    if (!txn->stubQueue->push(item, stubQueueClockMs(), sentDue, ofGroup))
        return false;
    TRACE(TR_SM, "queueStubStep: the stub step of %s%s%s waits (%u queued)\n",
          item->fileSpec != nullptr ? nz(item->fileSpec->fs) : "",
          item->fileSpec != nullptr ? nz(item->fileSpec->hl) : "",
          item->fileSpec != nullptr ? nz(item->fileSpec->ll) : "",
          static_cast<unsigned>(txn->stubQueue->size()));
    return true;
}

// The end of a server transaction: 0 to go on, or the result that ends
// the send (the queue already aborted where it must be).
int endServerTxn(hsmTxnPrivObject_t *txn, SendRun &run, bool walkCompleted) {
    const double preciseEnd = preciseNow();
    TRACE(TR_CONFIRM, "PrivFlush2(): Number of CuConfirms issued this txn: %ld\n",
          (long)dsGetNumberOfConfirmsDone(txn->confirms));
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20255);
    if (!txn->serverTxnOpen)
        return 0;
    TxnBlock *last = nullptr;
    if (walkCompleted && txn->itemCount > 0)
        last = &txn->items[txn->itemCount - 1];
    else if (run.lastWalked >= 0)
        last = &txn->items[run.lastWalked];

    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20256, run.vote, run.reason);
    txn->serverTxnOpen = 0;
    uint8_t vote = run.vote;
    uint16_t reason = run.reason;
    // The queued steps of an earlier transaction of several are made while
    // the server decides this one: they need the broker, not the server.
    // A stop asked meanwhile comes once this transaction is answered.
    int stopWhileDeciding = 0;
    // So are the files of the group held behind this transaction's
    // prepared, before the queue is made.
    const bool drain = txn->stubQueue != nullptr &&
                       (txn->stubQueue->holdsGroup() || txn->stubQueue->aheadTaken());
    const bool prepareNext = txn->secondGroupFrom != 0 && last != nullptr &&
                             last < &txn->items[txn->secondGroupFrom] && txn->prepareManyPass &&
                             migrationCallbackOn(txn);
    std::function<void()> whileDeciding;
    if (drain || prepareNext)
        whileDeciding = [&] {
            if (prepareNext)
                prepareWaitingTogether(txn, txn->secondGroupFrom);
            if (drain)
                stopWhileDeciding = drainStubQueue(txn);
        };
    int rc = cuEndTxn(txn->session, &vote, &reason, whileDeciding);
    TRACE(TR_CONFIRM, "PrivFlush2(): cuEndTxn(): rc=%d .\n", rc);
    TRACE(TR_CONFIRM, "PrivFlush2(): Number of cuConfirms this txn: %d .\n",
          dsGetNumberOfConfirmsDone(txn->confirms));
    if (rc != 0) {
        if (last != nullptr)
            callMigr(txn, TL_FAILED, last);
        txnTraceMsg((TR_TXN || TR_GENERAL), trSrcFile, __LINE__, 20257, rc);
        if (stopWhileDeciding == TL_RC_STOP) {
            hsmTlAbort(txn);
            return TL_RC_STOP;
        }
        return rc;
    }
    if (TEST_ENDTXN.set) {
        if (TEST_ENDTXN.number != 0) {
            vote = 2;
            reason = static_cast<uint16_t>(TEST_ENDTXN.number);
        } else {
            printf("\nAbort txn? (y/n):");
            fflush(stdout);
            int answer = getchar();
            if (answer == 'y' || answer == 'Y') {
                printf("\n   abortReasonCode:");
                fflush(stdout);
                int value = 0;
                if (scanf("%d", &value) == 1) {
                    vote = 2;
                    reason = static_cast<uint16_t>(value);
                }
            }
        }
    }
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20258, vote, reason);

    _TimerMsg stats;
    memset(&stats, 0, sizeof stats);
    stats.timerKind = kStatKind;
    stats.timerBytes = run.bytesInTxn;
    stats.timerMicroseconds = preciseEnd - run.preciseStart;
    txn->statRecord.kind = kStatKind;
    txn->statRecord.bytes = run.bytesInTxn;
    txn->statRecord.micros = stats.timerMicroseconds;
    if (callProgress(txn, TL_STATISTICS, reinterpret_cast<TxnBlock *>(&stats)) == TL_RC_STOP) {
        hsmTlAbort(txn);
        return TL_RC_STOP;
    }

    // Files whose stub steps wait in the queue have their send results
    // shown when their steps are made.  Not after a stop: the steps of this
    // transaction are made now, and the stop comes after them.
    const std::vector<TxnBlock *> queueable =
        vote == 1 && stopWhileDeciding != TL_RC_STOP ? queueableMembers(txn)
                                                     : std::vector<TxnBlock *>();
    const bool ofGroup = queueable.size() > 1;
    bool sentDue = false;
    if (last != nullptr && (txn->itemCount == 1 || (last->state & TL_ST_NEW_TXN)) &&
        last->txnRc == 0) {
        last->txnRc = vote == 1 ? 0 : 157;
        if (!queueable.empty() && queueable.back() == last) {
            sentDue = true;
        } else if (callProgress(txn, TL_SENT, last) == TL_RC_STOP) {
            hsmTlAbort(txn);
            return TL_RC_STOP;
        }
    }
    if (vote != 1 && stopWhileDeciding == TL_RC_STOP) {
        hsmTlAbort(txn);
        return TL_RC_STOP;
    }

    if (!queueable.empty()) {
        size_t queued = 0;
        for (TxnBlock *member : queueable) {
            if (!queueStubStep(txn, member, sentDue && member == last, ofGroup))
                break;
            member->state = TL_ST_FINISHED;
            if (txn->abortReasonCounter > 0)
                txn->abortReasonCounter--;
            run.objectsLeft--;
            queued++;
        }
        if (queued == queueable.size()) {
            updateMultiServer(txn, run);
            // A group's steps wait for the next transaction's end, those of
            // one-file transactions until the queue is full.
            if ((!ofGroup && txn->stubQueue->size() >= TL_STUB_QUEUE_FILES) ||
                txn->stubQueue->due(stubQueueClockMs())) {
                if (drainStubQueue(txn) == TL_RC_STOP) {
                    hsmTlAbort(txn);
                    return TL_RC_STOP;
                }
            }
            // The group's records and punches from now on, beside the
            // search for the next files and their prepares and sends.
            startStubsAhead(txn);
            return 0;
        }
        // Memory short: the members not queued are made below, after the
        // queue (which holds the ones before them).
        if (sentDue && callProgress(txn, TL_SENT, last) == TL_RC_STOP) {
            hsmTlAbort(txn);
            return TL_RC_STOP;
        }
    }

    if (vote == 1) {
        const MoStatusCounts counted; // the files' status counts in one write
        // The files queued before this transaction's come first; a stop
        // asked meanwhile comes once this one's files are finished too.
        int stopAfter = drainStubQueue(txn);
        if (stopWhileDeciding == TL_RC_STOP)
            stopAfter = TL_RC_STOP;
        stubRecordsPassOf(txn);
        // Every file of the transaction is finished on its side before the
        // progress callback hears of any commit.
        for (unsigned i = 0; i < txn->itemCount; i++) {
            TxnBlock *item = &txn->items[i];
            if (!(item->state & TL_ST_IN_TXN))
                continue;
            item->state = TL_ST_FINISHED;
            txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20261);
            // Marks the item as committed for the second loop.
            item->state |= TL_ST_IN_TXN;
            if (callMigr(txn, TL_COMMITTED, item) == TL_RC_STOP) {
                item->state = TL_ST_FINISHED;
                hsmTlAbort(txn);
                txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 21217);
                return TL_RC_STOP;
            }
        }
        for (unsigned i = 0; i < txn->itemCount; i++) {
            TxnBlock *item = &txn->items[i];
            if (item->state != (TL_ST_FINISHED | TL_ST_IN_TXN))
                continue;
            item->state = TL_ST_FINISHED;
            if (callProgress(txn, TL_COMMITTED, item) == TL_RC_STOP) {
                hsmTlAbort(txn);
                txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20262);
                return TL_RC_STOP;
            }
            if (countsInStatistics(item->txnType)) {
                if (item->bytesSent > txn->largestObject)
                    txn->largestObject = item->bytesSent;
                if (item->bytesSent < txn->smallestObject)
                    txn->smallestObject = item->bytesSent;
                txn->bytesSent += item->bytesSent;
                txn->bytesProcessed += item->bytesProc;
                txn->objectsCommitted++;
            }
            if (txn->abortReasonCounter > 0)
                txn->abortReasonCounter--;
            run.objectsLeft--;
        }
        updateMultiServer(txn, run);
        if (stopAfter == TL_RC_STOP) {
            hsmTlAbort(txn);
            return TL_RC_STOP;
        }
        return 0;
    }

    // Reason 3 is the answer to an abort this client voted; the same reason
    // unasked is the server's own, and is handled as any other of its
    // reasons (left to the client's path, the objects would wait for a
    // pass that never comes).
    if (run.vote != 2 || reason != 3) {
        txn->mediaRetryAlone = !txn->groupedMediaRetry;
        txn->mediaWaitAsked = 0;
        for (unsigned i = 0; i < txn->itemCount; i++) {
            TxnBlock *item = &txn->items[i];
            if (!(item->state & TL_ST_IN_TXN))
                continue;
            callMigr(txn, TL_FAILED, item);
            int result = 0;
            int metric = reasonMetric(txn, item, run, reason, &result);
            if (result != 0) {
                txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20263, result);
                return result;
            }
            // A retry counts as a try of the object, so that a server that
            // keeps refusing it cannot hold the run forever.
            if (metric & TL_ST_WAITING)
                item->retries++;
            item->state = static_cast<uint8_t>(metric);
        }
        return 0;
    }

    // The client's own abort: the other members were prepared for a
    // transaction that did not happen; they are abandoned now and prepared
    // again when they are next sent.
    for (unsigned i = 0; i < txn->itemCount; i++) {
        TxnBlock *item = &txn->items[i];
        if (!(item->state & TL_ST_IN_TXN))
            continue;
        if (item != last)
            callMigr(txn, TL_FAILED, item);
        item->state &= static_cast<uint8_t>(~TL_ST_IN_TXN);
    }
    if (last != nullptr && !(last->state & TL_ST_FAILED))
        last->state = static_cast<uint8_t>(run.metric);
    return 0;
}

} // namespace

void txnSendSetObjectSender(txnObjectSender_t sender) { objectSender = sender; }

bool txnPreparableTogether(const TxnBlock *item) {
    return item->txnType == TL_KIND_MIGRATE && item->retries == 0 && !item->migPrepared &&
           item->migcbData == nullptr;
}

void txnPrepareTogether(hsmTxnPrivObject_t *txn, std::vector<TxnBlock *> &items) {
    if (!txn->prepareManyPass || !migrationCallbackOn(txn) || items.size() < 2)
        return;
    for (TxnBlock *item : items)
        item->session = txn->session;
    TxnPrepareSet set{items.data(), static_cast<unsigned>(items.size())};
    txn->migrCallback(TL_PREPARE_MANY, reinterpret_cast<TxnBlock *>(&set), txn->userData);
}

void txnAheadGiveUpPrepares(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr || txn->ahead == nullptr)
        return;
    for (TxnAheadEntry &e : txn->ahead->entries)
        if (e.block.migPrepared || e.block.migcbData != nullptr)
            callMigr(txn, TL_FAILED, &e.block);
}

void txnAheadDrop(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr || txn->ahead == nullptr)
        return;
    // Taken first: the callback may end in a stop of its own.
    std::deque<TxnAheadEntry> entries;
    entries.swap(txn->ahead->entries);
    txn->ahead->bytes = 0;
    for (TxnAheadEntry &e : entries) {
        // A kept prepare is undone whatever the progress callback is now.
        if ((e.block.migPrepared || e.block.migcbData != nullptr) && txn->migrCallback != nullptr)
            txn->migrCallback(TL_FAILED, &e.block, txn->userData);
        if (e.block.fileSpec != nullptr)
            fmDeleteFileSpec(e.block.fileSpec);
        e.block.fileSpec = nullptr;
    }
}

int txnStubQueueDue(hsmTxnPrivObject_t *txn, uint64_t sendBytes) {
    if (txn == nullptr || txn->stubQueue == nullptr || txn->stubQueue->empty())
        return 0;
    const uint64_t bound = txn->stubQueue->holdsGroup() || txn->stubQueue->aheadTaken()
                               ? TL_STUB_QUEUE_GROUP_SEND_BYTES
                               : TL_STUB_QUEUE_SEND_BYTES;
    if (sendBytes < bound && !txn->stubQueue->due(stubQueueClockMs()))
        return 0;
    return drainStubQueue(txn);
}

void txnStubQueueDelete(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr || txn->stubQueue == nullptr)
        return;
    drainStubQueue(txn);
    delete txn->stubQueue;
    txn->stubQueue = nullptr;
}

void hsmTlRegStubQueue(hsmTxnPrivObject_t *txn) {
    if (txn != nullptr)
        txn->stubQueueOn = 1;
}

unsigned hsmTlStubsQueued(const hsmTxnPrivObject_t *txn) {
    return txn != nullptr && txn->stubQueue != nullptr
               ? static_cast<unsigned>(txn->stubQueue->size())
               : 0;
}

int hsmTlDrainStubQueue(hsmTxnPrivObject_t *txn) {
    return txn != nullptr ? drainStubQueue(txn) : 0;
}

int hsmTlStubQueueBefore(hsmTxnPrivObject_t *txn, const char *fullName) {
    if (txn == nullptr || txn->stubQueue == nullptr || txn->stubQueue->empty() ||
        (fullName != nullptr && !txn->stubQueue->holds(fullName)))
        return 0;
    TRACE(TR_SM, "hsmTlStubQueueBefore: %s waits in the stub queue: made now\n",
          fullName != nullptr ? fullName : "a file the operand may match");
    return drainStubQueue(txn);
}

bool hsmTlStubQueueMadeRecently(hsmTxnPrivObject_t *txn, const char *fullName) {
    return txn != nullptr && txn->stubQueue != nullptr && fullName != nullptr &&
           txn->stubQueue->madeRecently(fullName, stubQueueClockMs());
}

int hsmTlThroughput(uint64_t queuedBytes, int16_t seconds) {
    if (seconds == 0)
        return static_cast<int>(queuedBytes / 1024 / 1024);
    return static_cast<int>(static_cast<int64_t>(queuedBytes / 1048576) / seconds);
}

int DetermineAbortMetric(hsmTxnPrivObject_t *txn, TxnBlock *item, int reason, int *resultOut) {
    *resultOut = 0;
    if (txn->mode == 0) {
        item->txnRc = reason;
        return TL_METRIC_FAILED;
    }
    if (txn->abortReasonCounter >= TL_MAX_SPACE_ABORTS) {
        *resultOut = reason;
        return TL_METRIC_STOP;
    }
    txn->abortReasonCounter++;
    if (reason == 12 || reason == 41) {
        item->txnRc = reason;
        return TL_METRIC_FAILED;
    }
    const uint64_t size = item->attrib.objSize;
    if (txn->objectsCommitted > 2) {
        const uint64_t average = txn->bytesSent / static_cast<uint64_t>(txn->objectsCommitted);
        if (size < average) {
            *resultOut = reason;
            return TL_METRIC_STOP;
        }
    } else if (size <= TL_SMALL_OBJECT) {
        *resultOut = reason;
        return TL_METRIC_STOP;
    }
    item->txnRc = 11;
    txn->rememberedReason = 11;
    return TL_METRIC_FAILED;
}

int HandleMediaWaitCallBack(hsmTxnPrivObject_t *txn, TxnBlock *item) {
    const bool askedBefore = txn->mediaWaitAsked != 0;
    int value;
    if (txn->mediaWaitState == TL_MW_FIRST) {
        if (askedBefore)
            return TL_MW_RETRY;
        item->txnRc = 0;
        value = callProgress(txn, TL_MEDIA_WAIT, item);
        txn->mediaWaitAsked = 1;
    } else {
        value = txn->mediaWaitState;
    }
    switch (value) {
    case TL_RC_STOP:
        txn->mediaWaitState = TL_RC_STOP;
        return TL_RC_STOP;
    case TL_MW_FIRST:
    case TL_MW_SECOND:
        if (!askedBefore) {
            item->txnRc = 1;
            int answer = callProgress(txn, TL_MEDIA_WAIT, item);
            txn->mediaWaitAsked = 1;
            if (answer != TL_RC_CONTINUE) {
                txn->mediaWaitState = answer;
                return answer;
            }
        }
        txn->mediaWaitState = value;
        return TL_MW_RETRY;
    case TL_MW_FIFTH:
        txn->mediaWaitState = TL_MW_FIFTH;
        return TL_MW_SKIP;
    default:
        txn->mediaWaitState = TL_MW_FIRST;
        return TL_MW_RETRY;
    }
}

int PrivFlush(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return 109;
    static bool shownGrouped = false;
    if (TEST_HSMGMDEBUGOUTPUT.set) {
        if (!shownGrouped) {
            shownGrouped = true;
            printf("DEBUG: Grouped migrate active? %s\n\n",
                   optionsP != nullptr && optionsP->hsmgroupedmigrate == 1 ? "yes" : "no");
        }
        printf("DEBUG: Flushing txn queue -> %u file(s) (limit: %u) and %llu byte(s) (limit: "
               "%u)\n",
               txn->itemCount, txn->groupMaximum, (unsigned long long)txn->queuedBytes,
               txn->byteLimit);
    }
    const int first = PrivFlush2(txn);
    int rc = first;
    while (rc < -49) {
        txn->serverTxnOpen = 0;
        // The queued files' transactions are committed: their stub steps
        // are made before the migrations in progress are cancelled.
        if (drainStubQueue(txn) == TL_RC_STOP) {
            hsmTlAbort(txn);
            return TL_RC_STOP;
        }
        int reopened = ReopenSess(txn->session, hsmTlHandleReopenCallBack, txn);
        if (reopened != 0) {
            rc = reopened;
            continue;
        }
        giveUpKeptPrepares(txn);
        // The files held for their turn lose their migrations too: each
        // is prepared again at its own start.
        txnAheadGiveUpPrepares(txn);
        if (txn->txnType == TL_TYPE_SPACE_MGMT)
            dmiCancelMig();
        rc = PrivFlush2(txn);
    }
    if (rc == 500) {
        hsmTlAbort(txn);
        return first;
    }
    giveUpKeptPrepares(txn);
    return rc;
}

int PrivFlush2(hsmTxnPrivObject_t *txn) {
    if (txn == nullptr)
        return 109;
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20244, txn->itemCount,
                   (unsigned long long)txn->queuedBytes);
    // Stub steps that waited long enough, or that a long send would hold,
    // are made first.
    if (txnStubQueueDue(txn, txn->queuedBytes) == TL_RC_STOP) {
        hsmTlAbort(txn);
        return TL_RC_STOP;
    }
    if (txn->itemCount == 0)
        return 0;
    SendRun run;
    // Objects the server already committed (a send again after a reopen of
    // the session) stay finished.
    for (unsigned i = 0; i < txn->itemCount; i++) {
        if (txn->items[i].state == TL_ST_FINISHED)
            continue;
        txn->items[i].txnRc = 0;
        txn->items[i].state = TL_ST_WAITING;
        run.objectsLeft++;
    }
    txn->serverTxnOpen = 0;
    run.wallStart = time(nullptr);

    while (run.objectsLeft > 0) {
        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20245, run.objectsLeft);
        run.vote = 1;
        run.reason = 0;
        run.metric = TL_METRIC_NONE;
        run.lastWalked = -1;
        dsInitNumberOfConfirmsDone(txn->confirms);
        TRACE(TR_CONFIRM, "PrivFlush2(): Starting txn Confirm Timer .\n");
        dsStartTxnConfirmTimer(txn->confirms);
        run.passStart = time(nullptr);
        run.inTxn = 0;
        bool endNow = false;
        prepareWaitingTogether(txn);
        startStubsAhead(txn);

        for (unsigned i = 0; i < txn->itemCount && !endNow; i++) {
            TxnBlock *item = &txn->items[i];
            run.lastWalked = static_cast<int>(i);
            if (TR_TXN) {
                const fileSpec_t *s = item->fileSpec;
                txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20246, s ? nz(s->fs) : "",
                               s ? nz(s->hl) : "", s ? nz(s->ll) : "");
                TRACE(TR_TXN, "retries: %d rc: %d state: 0%02o\n", item->retries, item->txnRc,
                      item->state);
            }
            // The second group the list holds has a server transaction of
            // its own, whatever became of its first item.
            if (startsSecondGroup(txn, i) && txn->serverTxnOpen) {
                run.lastWalked = static_cast<int>(i) - 1;
                endNow = true;
                break;
            }
            if (item->state & TL_ST_WAITING) {
                // 3.2, 3.3: where this item may travel.
                if ((item->state & TL_ST_NEW_TXN) && txn->serverTxnOpen) {
                    run.lastWalked = i > 0 ? static_cast<int>(i) - 1 : -1;
                    endNow = true;
                    break;
                }
                if (run.inTxn > 0) {
                    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20247);
                    if (item->state & TL_ST_ALONE) {
                        run.lastWalked = static_cast<int>(i) - 1;
                        endNow = true;
                        break;
                    }
                    if (item->retries > TL_ALONE_AFTER) {
                        item->state |= TL_ST_ALONE;
                        continue;
                    }
                }
                // 3.4: given up.
                if (item->txnRc == 153 || item->retries > TL_MAX_RETRIES) {
                    item->state = TL_ST_FAILED;
                    continue;
                }
                // 3.5: the file is prepared.
                if (txn->txnType == TL_TYPE_SPACE_MGMT && txn->progressCallback != nullptr) {
                    item->session = txn->session;
                    if (txn->migrCallback != nullptr) {
                        int answer = txn->migrCallback(TL_START, item, txn->userData);
                        if (answer == TL_RC_SEND_UNCOMPRESSED) {
                            item->compressType = 0;
                            txn->compressionState = 0;
                            txn->compressAlways = 0;
                        } else if (answer != TL_RC_CONTINUE) {
                            item->txnRc = answer;
                            item->state = TL_ST_FAILED;
                            if (answer == 102 || answer == 131 || answer == 810 ||
                                answer == 827) {
                                TRACE(TR_SM | TR_TXN,
                                      "%s: PrivFlush2: callMigrCallback() failed with rc(%d), "
                                      "but testflag CONTINUEAUTOMIG(%d):(%d), so continue!!!\n",
                                      "hsm", answer, TEST_CONTINUEAUTOMIG.set,
                                      TEST_CONTINUEAUTOMIG.number);
                                if (TEST_CONTINUEAUTOMIG.set &&
                                    TEST_CONTINUEAUTOMIG.number != answer) {
                                    hsmTlAbort(txn);
                                    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20249, answer);
                                    return answer;
                                }
                            }
                            continue;
                        }
                    }
                }
                // 3.6: a server transaction.
                if (!txn->serverTxnOpen) {
                    run.preciseStart = preciseNow();
                    int rc = txn->enhancedBegin
                                 ? cuBeginTxnEnhanced(txn->session, groupBytes(txn, i), 0)
                                 : cuBeginTxn(txn->session);
                    TRACE(TR_CONFIRM, "PrivFlush2(): cuBeginTxn(): rc=%d.\n", rc);
                    if (rc != 0) {
                        // The prepared file waits for no transaction.
                        callMigr(txn, TL_FAILED, item);
                        if (rc > 0) {
                            txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20248, rc);
                            hsmTlAbort(txn);
                        }
                        return rc;
                    }
                    txn->serverTxnOpen = 1;
                    run.bytesInTxn = 0;
                }
                // 3.7, 3.8: the send.
                bool skipSend = false;
                {
                    int answer = callProgress(txn, TL_START, item);
                    if (answer == TL_RC_STOP) {
                        hsmTlAbort(txn);
                        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20249, answer);
                        return TL_RC_STOP;
                    }
                    if (answer == 159)
                        item->state |= TL_ST_FAILED;
                    skipSend = answer != TL_RC_CONTINUE;
                }
                if (!skipSend) {
                    item->bytesSent = 0;
                    int rc = 0;
                    fileSpec_t *spec = item->fileSpec;
                    bool sendIt = true;
                    if ((item->txnType == TL_KIND_MIGRATE || item->txnType == TL_KIND_MIGR_UPDATE) &&
                        spec != nullptr &&
                        ((spec->hl != nullptr && spec->hl[0] != 0) ||
                         (spec->ll != nullptr && spec->ll[0] != 0)) &&
                        item->migKind != TL_MIG_UPDATE) {
                        unsigned char handle[VUD_HSM_HANDLE_SIZE];
                        uint16_t length = 0;
                        rc = serverHandleOf(item, handle, &length);
                        if (rc == 0)
                            rc = hlSetHandleForm(&item->attrib, handle, length);
                        sendIt = rc == 0;
                    }
                    if (sendIt) {
                        switch (item->txnType) {
                        case 1:
                        case 2:
                        case 4:
                        case 6:
                        case 9:
                        case 23:
                        case 24:
                        case 25:
                        case 27:
                        case 28:
                        case 29:
                        case 30:
                        case 31:
                        case 32:
                        case 36:
                            rc = sendObject(txn->session, item, txn, nullptr);
                            break;
                        case 5:
                        case 8: {
                            const uint16_t flags = item->attrib.attrFlags;
                            const uint8_t mode =
                                (flags & 0x7) == 2 && ((flags >> 3) & 0x7) != 2 ? 2 : 1;
                            rc = item->txnType == 5
                                     ? cuBackDel(txn->session, spec, mode, item->attrib.cgNum)
                                     : cuBackRebind(txn->session, spec, mode,
                                                    item->attrib.cgNum, item->attrib.mcNum);
                            break;
                        }
                        case 7:
                            rc = cuArchDel(txn->session, item->archObjId);
                            break;
                        case TL_KIND_MIGRATE:
                            if (migState(&item->attrib) != 0) {
                                rc = 0;
                            } else {
                                setMigState(&item->attrib, 2);
                                rc = sendObject(txn->session, item, txn,
                                                spec != nullptr ? spec->extObjId.bytes : nullptr);
                                setMigState(&item->attrib, 0);
                            }
                            break;
                        case TL_KIND_MIGR_DELETE:
                            rc = spec != nullptr
                                     ? cuMigrDel(txn->session, spec->fsID, spec->extObjId.bytes)
                                     : 109;
                            break;
                        case TL_KIND_MIGR_UPDATE:
                            rc = sendObject(txn->session, item, txn,
                                            spec != nullptr ? spec->extObjId.bytes : nullptr);
                            break;
                        default:
                            TRACE(TR_TXN | TR_GENERAL, "PrivFlush - Invalid kind %d\n",
                                  item->txnType);
                            rc = 131;
                            break;
                        }
                    }
                    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20265, rc);
                    item->txnRc = rc;
                    if (rc == TL_RC_STOP) {
                        callMigr(txn, TL_FAILED, item);
                        hsmTlAbort(txn);
                        return TL_RC_STOP;
                    }
                }
                // 3.9: the item is in the transaction.
                item->state |= TL_ST_IN_TXN;
                if (item->txnRc == 153) {
                    if (item->serialMode == 4)
                        item->txnRc = 0;
                    else if (item->serialMode == 1)
                        item->state |= TL_ST_FAILED;
                    item->changingRetries++;
                } else if (item->txnRc != 0) {
                    item->retries++;
                }
                const int changingLimit = optionsP != nullptr ? optionsP->changingretries : 4;
                if (item->txnRc == 153 && item->serialMode == 3 &&
                    item->changingRetries > changingLimit) {
                    item->state |= TL_ST_IN_TXN;
                    item->txnRc = 0;
                }
                if (item->txnRc != 0 || (txn->itemCount > 1 && !(item->state & TL_ST_NEW_TXN))) {
                    if (callProgress(txn, TL_SENT, item) == TL_RC_STOP) {
                        hsmTlAbort(txn);
                        return TL_RC_STOP;
                    }
                }
                run.inTxn++;
                run.bytesInTxn += item->bytesSent;
                if (item->txnRc != 0) {
                    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20251, item->txnRc);
                    callMigr(txn, TL_FAILED, item);
                    const int rc = item->txnRc;
                    int result = 0;
                    int metric;
                    if (rc < -49) {
                        txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20266, rc);
                        result = rc;
                        metric = TL_METRIC_STOP;
                    } else {
                        switch (rc) {
                        case 101:
                        case 102:
                        case 113:
                        case 114:
                        case 115:
                        case 131:
                        case 136:
                        case 154:
                        case 156:
                        case 500:
                            result = rc;
                            metric = TL_METRIC_STOP;
                            break;
                        case 104:
                        case 106:
                        case 118:
                        case 152:
                        case 159:
                        case 192:
                        case 800:
                        case 802:
                        case 803:
                            metric = TL_METRIC_FAILED;
                            break;
                        case 155:
                            metric = TL_METRIC_ALONE;
                            item->compressType = 0;
                            break;
                        case 157:
                            metric = TL_METRIC_GROUP;
                            break;
                        default:
                            metric = TL_METRIC_ALONE;
                            break;
                        }
                    }
                    run.metric = metric;
                    if (rc != 157) {
                        run.vote = 2;
                        run.reason = 3;
                        if (result != 0) {
                            txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20252, result);
                            return result;
                        }
                    }
                    endNow = true;
                    break;
                }
            }
            // 3.10.
            if (item->state & TL_ST_FAILED) {
                if (callProgress(txn, TL_FAILED, item) == TL_RC_STOP) {
                    hsmTlAbort(txn);
                    return TL_RC_STOP;
                }
                txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20254, item->txnRc);
                item->state = TL_ST_FINISHED;
                run.objectsLeft--;
                if (txn->serverTxnOpen) {
                    endNow = true;
                    break;
                }
            } else if (item->retries >= TL_ALONE_AFTER && txn->serverTxnOpen &&
                       (item->state & TL_ST_IN_TXN)) {
                endNow = true;
                break;
            }
        }

        int rc = endServerTxn(txn, run, !endNow);
        if (rc != 0)
            return rc;
    }
    txnTraceMsg(TR_TXN, trSrcFile, __LINE__, 20264);
    hsmTlDestroyMP(txn);
    return hsmTlInit(txn);
}
