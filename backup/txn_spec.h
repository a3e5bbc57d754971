// A queued transaction of the backup engine, the transaction consumer that
// sends it, and the routines of the transaction layer that the producer and
// consumer threads call: the request handling that turns a backup request
// into transactions, the send, the function post-processing and the senders
// of special objects.
//
// A transaction belongs to its queue until a consumer takes it; the
// post-processing frees it (and the function information with the
// function's last transaction).  The death token (BA_DEATH_TOKEN) is a value
// placed in a queue in place of a transaction or request pointer.
#pragma once

#include <cstdint>

#include "backup/func_spec_info.h"
#include "backup/txn_block.h"
#include "foundation/circular_queue.h"

struct fileSpec_t;
struct Attrib;

struct Sess_o;
struct Comm_p;
struct idObject_t;
struct dcObject;
class DedupMT;
class ZolBackupController;
class ZolTaskletStatus;
struct backupSpec;
struct backupPrivObject_t;

// Whoever takes it from a queue ends (or spends it, see the consumer).
inline void *const BA_DEATH_TOKEN = circQEndMarker;

inline bool baIsDeathToken(const void *p) {
    return p == BA_DEATH_TOKEN;
}

// The status callback: (code, block, data); 140 go on, 101 abort.
typedef int (*baStatusCallback_t)(int code, void *block, void *data);

// Votes of a sent transaction.
constexpr uint8_t TXN_VOTE_COMMIT = 1;
constexpr uint8_t TXN_VOTE_ABORT = 2;
constexpr uint8_t TXN_VOTE_HOLD = 4; // keep it and send it with the next one

// Transaction types with a consumer route of their own.
constexpr uint16_t TXN_TYPE_MONPROC = 12;

// Where a transaction's objects go on a session through the storage agent.
struct txnDestInfo_t {
    uint32_t mcNum;
    uint32_t cgNum;
    uint32_t kind;  // 1 archive copy group, 0 backup copy group
    uint32_t valid;
};

struct txnSpec_t {
    txnFuncSpecInfo_t *funcInfo; // shared by the function's transactions
    int32_t flushRc;             // result of the send
    uint8_t vote;     // set to 1 when queued; the server's vote after EndTxn
    int32_t reason;   // the server's reason of an abort
    uint8_t retries;  // times a consumer took it back after a retryable failure (8 bits)
    uint16_t txnType; // of its items
    int32_t lastTxn;  // the function's final, empty transaction
    uint32_t txnNumber; // the producer's running number
    uint32_t numItems;  // items counted into the transaction
    TxnBlock *items; // the items, freed with the transaction

    // Filled by the producer.
    uint32_t itemCapacity;  // blocks allocated at items (at least numItems)
    uint64_t *objIds;       // backup-group members to assign, or null
    uint32_t numObjIds;
    uint64_t groupLeaderId; // the id they are assigned to
    uint64_t totalBytes;
    int32_t compressAlways;
    int32_t sysObjGroupKind;
    uint8_t scanKinds[4];
    int32_t backupGroup;    // non-zero: a backup-group transaction
    int32_t senderValue;    // handed to the object sender
    int32_t stopOnFailure;  // the first failed object ends the send
    fileSpec_t *groupLeaderSpec;
    Attrib *groupLeaderAttr;
    uint16_t groupLimit;
    txnDestInfo_t dest;
    uint8_t filesOnly;
    void *pluginObj;

    // The consumer's.
    int32_t completion;   // 1 while a held transaction is being completed
    int32_t enhancedEnd;  // end with EndTxnEnhanced
    int32_t beginMode;    // 0 normal, 1 hold requested, 2 completion of a held one
    uint8_t clientVote;   // 1 commit, 2 abort, 3 hold, 5 completion
    uint8_t clientReason;
    uint8_t deferredVote; // from the EndTxnEnhanced answer
    uint16_t deferredReason;
    int32_t numToComplete;
    int32_t lastIndex;
    int32_t abortState;   // given to the item that made the client abort
    int32_t sentCount;    // items sent in the open server transaction
    uint64_t bytesSent;
};

// A new transaction of the function (no items), or null.
txnSpec_t *tlNewTxnSpec(txnFuncSpecInfo_t *funcInfo, uint32_t numItems);
void tlFreeTxnSpec(txnSpec_t *txn);
// Counts the transaction into its function and queues it on the producer's
// queue (waiting while the queue is over its limit): 0 or the queue's code.
int QueueTransaction(txnProducerObject_t *producer, txnSpec_t *txn, int last);

// The transaction consumer of one consumer thread.
struct txnConsumerObject_t {
    Sess_o *session;
    baStatusCallback_t callback;
    void *callbackData; // the consumer's tasklet
    idObject_t *ids;
    Comm_p *journal;          // none: the journal connection is the controller's
    dcObject *subfileCache;   // owned: tlDeleteConsumerTxn destroys it
    DedupMT *dedup;
    int32_t errorNoSpace; // the server said it has no space left

    // The send's own state.
    struct dsConfirmSet *confirms;
    txnSpec_t *current;          // the transaction being sent
    int32_t inTxn;               // between BeginTxn and EndTxn
    int32_t changingRetries;     // CHANGINGRETRIES
    int32_t verbosity;
    int32_t resetArchiveAttr;
    uint64_t committedBytes;     // of committed file objects, for the no-space decision
    uint32_t committedCount;
    int32_t noSpaceRetries;      // at most 3
    int32_t clientFlag;          // the server takes BeginTxnEnhanced, not a space-management client
    int32_t resendLater;
    int32_t enhancedBegin;
    int32_t deferral;            // hold transactions for the next one's EndTxn
    int32_t mediaWaitState;      // 908 ask, 909 announce, else the last decision
    int32_t prompted;            // the user was asked in this attempt
    fileSpec_t *groupSpec;       // the backup-group leader of the transaction
    int32_t grouped;
    int32_t senderValue;
};

txnConsumerObject_t *tlNewConsumerTxn(Sess_o *session, baStatusCallback_t callback,
                                      void *callbackData, idObject_t *ids, Comm_p *journal,
                                      dcObject *subfileCache, DedupMT *dedup);
void tlDeleteConsumerTxn(txnConsumerObject_t *consumer);
int tlIsErrorNoSpace(txnConsumerObject_t *consumer);

// Sends txn (and held, a transaction kept back, together with it); each
// gets its flushRc.  The result is txn's flushRc.
int tlSend(txnConsumerObject_t *consumer, txnSpec_t *txn, txnSpec_t *held);
// Reports every object of the transaction as failed (code 66).
void tlReportFailedObjects(txnConsumerObject_t *consumer, txnSpec_t *txn);
// Ends the transaction: counts it out of its function, keeps the function's
// first failure, frees the transaction and, after the function's last
// transaction, the function information.
void tlPostProcessTxnSpec(txnConsumerObject_t *consumer, txnSpec_t *txn, int rc,
                          ZolBackupController *controller);

// The senders of special objects.
int tlImageSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller);
int tlNasSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller);
int tlVelqSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller);
int tlRz4Send(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller);
int tlVMSend(txnConsumerObject_t *consumer, txnSpec_t *txn, ZolBackupController *controller);
int tlMonProcSend(txnConsumerObject_t *consumer, txnSpec_t *txn,
                  ZolBackupController *controller);

// The backup object of one producer thread.
struct backupPrivObject_t {
    Sess_o *session;
    baStatusCallback_t callback;
    void *callbackData;
    Comm_p *journal;
    Comm_p *journalInbound;
    idObject_t *ids;
    class ZolPISnapshot *snapshot;
    txnProducerObject_t producer;
    ZolBackupController *controller;
    // The walks' working state (backup_object.h).
    uint16_t filesProcessed;        // objects since the last session check
    struct PrivDirTree *dirTree;    // what the server holds, or null
    char *pattern;                  // the request's name pattern, encoded; owned
};

backupPrivObject_t *baNewBackupObj(Sess_o *session, baStatusCallback_t callback,
                                   void *callbackData, Comm_p *journal, Comm_p *journalInbound);
void baDeleteBackupObj(backupPrivObject_t *obj);
void baSetTxnQ(backupPrivObject_t *obj, struct fifoObject *queue);
void baSetIdObject(backupPrivObject_t *obj, idObject_t *ids);
void baSetSnapObjP(backupPrivObject_t *obj, class ZolPISnapshot *snapshot);
// Runs one backup request through the routine of its type.
int baRequestHandler(backupPrivObject_t *obj, backupSpec *request);

// The routines the consumer and producer threads call to run the requests
// and send the transactions; a controller starts with the ones above.
struct bacTxnLayer_t {
    int (*handleRequest)(backupPrivObject_t *obj, backupSpec *request);
    int (*send)(txnConsumerObject_t *consumer, txnSpec_t *txn, txnSpec_t *held);
};
