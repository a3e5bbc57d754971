// The send of a migration queue: one or more server transactions until
// every queued item is finished or failed, with the reopen of a lost
// session around it.  Also the record of the migration transaction object,
// which only txn_list.cpp, txn_send.cpp and their tests look into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "backup/txn_block.h"
#include "hsm/migration/txn_list.h"
#include "messages/trace_output.h"

struct Sess_o;

// A numbered message of the queue's progress: into the trace when its class
// is on, never into the error log (the server's refusals are logged where
// they are handled).
template <typename... Inserts>
inline void txnTraceMsg(bool classOn, const char *file, unsigned line, unsigned number,
                        Inserts... inserts) {
    if (classOn)
        trNlsPrintf(file, line, number, inserts...);
}
struct idObject_t;
struct dsConfirmSet;
class StubQueue;

// The files to migrate that a queue of one server transaction a file
// (hsmTlRegPrepareMany without HSMGROUPEDMIGRATE) holds ahead of their
// sends: when a batch is due they are prepared together, then each is sent
// in a server transaction of its own, in the order queued, taking its kept
// prepare at its own TL_START.  An entry's block owns its file spec (the
// transaction's pool is made anew after every send); nothing else of it
// points into the pool.  Until its batch is prepared an entry holds
// nothing of its file; after, its kept prepare (the file in migration with
// its log, its descriptor), which a stop or an abort gives up (TL_FAILED).
struct TxnAheadEntry {
    TxnBlock block;
    uint64_t size; // the bytes it adds to its transaction's queue
};
struct TxnAhead {
    std::deque<TxnAheadEntry> entries;
    uint64_t bytes = 0;
    long long firstAtMs = 0; // when the oldest entry was held (stubQueueClockMs)
    uint64_t taken = 0;      // files held since the object was made
    uint64_t begun = 0;      // of them, those whose sends began
    uint64_t done = 0;       // and ended without an error
};
// A batch is sent at this many files, at the queue's byte limit, or once
// its oldest file was held this long (a scan that finds its files slowly
// shows each file's line no later than that).
constexpr size_t TL_AHEAD_FILES = 64;
constexpr long long TL_AHEAD_MS = 1000;

// Metrics: the state an item receives after a server transaction.
constexpr int TL_METRIC_NONE = 0;
constexpr int TL_METRIC_GROUP = 1;      // send again in a group
constexpr int TL_METRIC_ALONE = 5;      // send again in a server transaction of its own
constexpr int TL_METRIC_NEW_TXN = 9;    // send again, opening a new server transaction
constexpr int TL_METRIC_FAILED = 16;
constexpr int TL_METRIC_STOP = 64;      // stop the whole run

// An item whose retries exceed this travels alone; one whose retries
// exceed TL_MAX_RETRIES fails.
constexpr int TL_ALONE_AFTER = 2;
constexpr int TL_MAX_RETRIES = 4;
// A lone object of at most this many bytes stops the run on a space abort.
constexpr uint64_t TL_SMALL_OBJECT = 307200;
// Space aborts retried before the run stops.
constexpr int TL_MAX_SPACE_ABORTS = 3;

// Media-wait answers of the mount prompt, and the decisions.
constexpr int TL_MW_FIRST = 908;
constexpr int TL_MW_SECOND = 909;
constexpr int TL_MW_FIFTH = 912;
constexpr int TL_MW_RETRY = 907;
constexpr int TL_MW_SKIP = 144;

struct hsmTlStatRecord_t {
    uint32_t kind; // 17
    uint32_t spare;
    uint64_t bytes;
    double micros;
};

struct hsmTxnPrivObject_t {
    Sess_o *session;
    hsmTlCallback_t progressCallback;
    void *userData;
    hsmTlCallback_t migrCallback;
    int stubRecordsPass; // the migration callback hears TL_STUB_RECORDS
    int prepareManyPass; // the migration callback hears TL_PREPARE_MANY
    int stubQueueOn;       // one-file transactions' stub steps are queued
    int stubsAhead;        // queued groups' records and punches on the queue's thread
    // Grouped migration with the stub steps ahead: the list holds a second
    // group behind the first (its items from secondGroupFrom on, 0 for
    // none; the first's bytes in firstGroupBytes), whose files are prepared
    // while the server decides the first.  groupsHeld: 2 where the
    // list has the room for it.
    int groupsHeld;
    uint16_t secondGroupFrom;
    uint64_t firstGroupBytes;
    StubQueue *stubQueue;  // made at the first file queued
    TxnAhead *ahead;       // the files held ahead of their sends, made at the first
    int txnType;
    hsmTlEndRecord_t endRecord;
    hsmTlStatRecord_t statRecord;
    TxnBlock *items;
    uint16_t itemCount;
    uint16_t extraCount;
    uint64_t queuedBytes;
    int pool;
    int serverTxnOpen;
    uint32_t byteLimit;
    uint16_t groupMaximum;
    uint8_t mode;
    uint8_t compressionState;
    int compressAlways;
    uint64_t smallestObject;
    uint64_t largestObject;
    int abortReasonCounter;
    uint64_t bytesSent;
    int objectsCommitted;
    uint64_t bytesProcessed;
    int rememberedReason;
    uint32_t confirmValue;
    int groupedMediaRetry;
    int mediaRetryAlone;
    int enhancedBegin;
    int mediaWaitState;
    int mediaWaitAsked;
    dsConfirmSet *confirms;
    int sparseTree;
    void *dirTrees;
    int treePool;
    idObject_t *idObject;
    void *bitmapList;
};

// The answer of the migration callback that has the object sent
// uncompressed (the file is prepared for partial recall).
constexpr int TL_RC_SEND_UNCOMPRESSED = 862;

// Tests replace the object sender (sdSendObj) of the kinds that send
// data; null restores it.
using txnObjectSender_t = int (*)(Sess_o *session, TxnBlock *item, void *extObjId);
void txnSendSetObjectSender(txnObjectSender_t sender);

// The throughput of a committed transaction for the multi-server list, in
// megabytes per second: the queued megabytes over the seconds the pass
// took, or the kilobytes over 1024 when it took none.
int hsmTlThroughput(uint64_t queuedBytes, int16_t seconds);

// Sends the queue, reopening a lost session: 0 or the error.
int PrivFlush(hsmTxnPrivObject_t *txn);
// One complete send of the queue: 0, the error that stopped the run, or a
// value below -49 when the session was lost.
int PrivFlush2(hsmTxnPrivObject_t *txn);
// Makes the queued stub steps when the oldest waited for the bound (or,
// with sendBytes of TL_STUB_QUEUE_SEND_BYTES or more, before such a send;
// TL_STUB_QUEUE_GROUP_SEND_BYTES where the queue holds a transaction of
// several): 0 or TL_RC_STOP.
int txnStubQueueDue(hsmTxnPrivObject_t *txn, uint64_t sendBytes);
// Frees the stub queue (made first).
void txnStubQueueDelete(hsmTxnPrivObject_t *txn);
// The metric of a server abort for lack of space (reasons 11, 12, 41) of
// a lone object; *resultOut gets the run result of a stop.
int DetermineAbortMetric(hsmTxnPrivObject_t *txn, TxnBlock *item, int reason, int *resultOut);
// The decision for a server abort that asks for a media mount: 907 send
// again, 144 skip, 101 stop, or the callback's other answer.
int HandleMediaWaitCallBack(hsmTxnPrivObject_t *txn, TxnBlock *item);

// Whether an item may be prepared with others: a file to migrate not tried
// yet and holding no prepare of its own.
bool txnPreparableTogether(const TxnBlock *item);
// The migration callback prepares these items together (TL_PREPARE_MANY),
// each keeping its result for its own TL_START; nothing for fewer than two
// or without the registration.
void txnPrepareTogether(hsmTxnPrivObject_t *txn, std::vector<TxnBlock *> &items);
// Every held file's kept prepare is given up (TL_FAILED): it is prepared
// again at its own TL_START.  The held files stay held.
void txnAheadGiveUpPrepares(hsmTxnPrivObject_t *txn);
// Every held file is given up (TL_FAILED) and let go.
void txnAheadDrop(hsmTxnPrivObject_t *txn);
