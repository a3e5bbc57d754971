// The transaction producer: the object behind the tl operations through
// which the request code of one producer thread turns its objects into
// transactions.  Each adding operation copies the object into an item of
// the open transaction after deciding whether that transaction must be
// queued first (byte limit, object-count limit, backup-group leader,
// deduplication kind, storage destination); a queued transaction belongs to
// the consumers from then on.
//
// The handle (txnProducerObject_t, func_spec_info.h) carries the function
// information and the queue, which the function-information code reads, and
// a pointer to the producer's private record.  A producer belongs to one
// thread.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"

struct Sess_o;
struct ServerAttrib;
struct fifoObject;
struct idObject_t;
struct fileSpec_t;
struct Attrib;
struct backupSpec;
struct BackMigrList;
struct BackMigrIndex;
class ZolPISnapshot;

// Transaction types (tlSetTxnType).
constexpr uint16_t TXN_TYPE_INCR = 1;
constexpr uint16_t TXN_TYPE_SELECTIVE = 2;
constexpr uint16_t TXN_TYPE_ARCHIVE = 3;
constexpr uint16_t TXN_TYPE_MIGRATION = 6;

// Deduplication never changes the transaction for objects up to this size.
constexpr uint64_t TXN_DEDUP_MIN_SIZE = 2048;
// Seconds a queue insertion may take before the producer pings its server.
constexpr int TXN_KEEPALIVE_SECONDS = 59;

// The clock of the keep-alive timer, in seconds; tests put a clock of their
// own in (null restores the process's monotonic clock).
typedef int64_t (*txnClock_t)();
void tlSetProducerClock(txnClock_t clock);

// Life cycle.  tlNewProducerTxn makes a handle of its own (null without
// memory); tlInitProducerTxn sets up a handle the caller holds (0 or 102).
txnProducerObject_t *tlNewProducerTxn(Sess_o *session, baStatusCallback_t callback,
                                      int sparseTree, void *data);
int tlInitProducerTxn(txnProducerObject_t *handle, Sess_o *session, baStatusCallback_t callback,
                      int sparseTree, void *data);
void tlInitialzeEx(txnProducerObject_t *handle, uint64_t byteLimit, uint16_t groupLimit,
                   int verbosity);
// Ends the producer; a handle made by tlNewProducerTxn is freed too.
void tlDeleteProducerTxn(txnProducerObject_t *handle);
int tlInit(txnProducerObject_t *handle, int senderValue, int stopOnFailure);
int tlInitGroup(txnProducerObject_t *handle, int backupGroupFlag, fileSpec_t *leaderSpec,
                Attrib *leaderAttrib, int sysObjGroupKind, const uint8_t *scanKinds,
                int senderValue, int stopOnFailure);
void tlAbort(txnProducerObject_t *handle);

// Adding objects: 0 when the object is in the transaction or was reported
// (callback code 66) and the callback answered 140; otherwise the code.
int tlBackObj(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
              fileSpec_t *spec);
int tlBackUpdAttr(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
                  int value, fileSpec_t *spec);
int tlArchFile(txnProducerObject_t *handle, int kind, backupSpec *request, Attrib *attrib,
               ServerAttrib *serverAttrib, const char *description, fileSpec_t *spec);
int tlBackRebind(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib,
                 uint32_t managementClass);
int tlArchDel(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib, uint64_t objectId);
int tlMigrDel(txnProducerObject_t *handle, fileSpec_t *spec, Attrib *attrib);
// A server-side copy of a migrated object (kinds 21 and 26); *reason, when
// given, gets the item's reason (0 when it was counted).
int tlMigrObj(txnProducerObject_t *handle, int kind, fileSpec_t *spec, Attrib *attrib, int value,
              int *reason);
// One special object described by the function information's file
// spec, queued at once as its own transaction: an image, NAS
// image or virtual machine (33, 34, 42), a mail-server database (40), an
// RZ4 database (41), a monitored process (37).
int tlBackImage(txnProducerObject_t *handle, int kind);
int tlBackVelq(txnProducerObject_t *handle, int kind);
int tlBackRz4(txnProducerObject_t *handle, int kind);
int tlMonitorProcess(txnProducerObject_t *handle);

// Closing and flushing.
int QueueTransaction(txnProducerObject_t *handle, int last);
int tlFlush(txnProducerObject_t *handle);
int tlEnd(txnProducerObject_t *handle);
void tlSetProdFinished(txnProducerObject_t *handle, int value);
int tlMakeListUnique(txnProducerObject_t *handle);
int tlRemoveDirEntries(txnProducerObject_t *handle);
int tlInsertObjId(txnProducerObject_t *handle, uint64_t memberId, uint64_t leaderId);

// Session.
int tlProducerSessLock(fifoObject *queue, Sess_o *session);
// The re-open callback the producer gives the session: events 1 to 5 go to
// the status callback as codes 72, 73, 80, 81 and 82.
int tlHandleReopenCallBackProd(Sess_o *session, uint8_t event, void *privateRecord, char *text);

// The backup of migrated files.  The producer offers an object to the gate
// installed for it before adding it: 0 the object goes on normally; 814 it
// was recorded for a backup from the server's migrated copy; 144 nothing is
// to be done for it.  tlBackObj (kinds other than 5 and 23) returns 0 for
// 814, adds the object and reports it failed for 2, 104, 106, 864 and 867,
// and returns any other code.  tlBackUpdAttr (kinds other than 5, 23 and
// 27) returns 144 and 814 at once and reports 2, 104 and 106 as failed.
// tlArchFile (kinds other than 24 and 28; the archive variant for kind 25)
// returns 0 for 814 and reports 2, 104 and 106 as failed.  Other codes are
// returned.
typedef int (*tlBackMigrGate_t)(void *data, txnProducerObject_t *handle, backupSpec *request,
                                fileSpec_t *spec, Attrib *attrib, int requestCode, int archive);
// Installs the gate of this producer (null: every object goes on normally).
void tlSetBackMigrGate(txnProducerObject_t *handle, tlBackMigrGate_t gate, void *data);
// The gate installed on this producer and its data (null, null: none).
tlBackMigrGate_t tlGetBackMigrGate(txnProducerObject_t *handle, void **data);
// The answer of the producer's gate for one object (spec is the object's,
// the request's file specification when null); 0 without a gate.
int procBackMigr(txnProducerObject_t *handle, backupSpec *request, Attrib *attrib,
                 int requestCode, int archive, fileSpec_t *spec = nullptr);
// The addresses of the producer's two list heads of recorded files (the
// list in memory, the index of the disk cache); null without a handle.  The
// request code that fills them frees them.
BackMigrList **tlGetbmLL(txnProducerObject_t *handle);
BackMigrIndex **tlGetbmIL(txnProducerObject_t *handle);
// The migration callback of a migration producer (transaction type 6): the
// items of a transaction the producer discards are reported to it with code
// 66.  0; 102 without an open transaction; with another type nothing is
// registered.  tlEnd and tlAbort clear it.
int tlRegMigrCB(txnProducerObject_t *handle, baStatusCallback_t callback);

// Accessors.
void tlSetTxnType(txnProducerObject_t *handle, uint16_t type);
void tlSetTxnFilesOnly(txnProducerObject_t *handle, uint8_t filesOnly);
void tlSetSparseTree(txnProducerObject_t *handle, int sparseTree);
void tlSetIdObject(txnProducerObject_t *handle, idObject_t *ids);
idObject_t *tlGetIdObject(txnProducerObject_t *handle);
Sess_o *tlGetSessP(txnProducerObject_t *handle);
txnFuncSpecInfo_t *tlGetInfoP(txnProducerObject_t *handle);
void tlSetTxnQ(txnProducerObject_t *handle, fifoObject *queue);
fifoObject *tlGetTxnQ(txnProducerObject_t *handle);
void tlSetCallback(txnProducerObject_t *handle, baStatusCallback_t callback, void *data);
int tlSetSnapObjP(txnProducerObject_t *handle, ZolPISnapshot *snapshot);
ZolPISnapshot *tlGetSnapObjP(txnProducerObject_t *handle);
void tlSetPluginObjP(txnProducerObject_t *handle, void *plugin);
void *tlGetPluginObjP(txnProducerObject_t *handle);
uint16_t getTxnGroupLimit(txnProducerObject_t *handle);
void tlSetCompressStates(txnProducerObject_t *handle, uint8_t option, int compressAlways);

// What the tests read of the open transaction.
uint32_t tlGetItemCount(txnProducerObject_t *handle);
uint64_t tlGetTotalBytes(txnProducerObject_t *handle);

// The copy serialization an item of kind gets from its binding: 1 static,
// 2 shared static, 3 shared dynamic, 4 dynamic, 0 none.
uint8_t tlItemSerialization(const Attrib *attrib, int kind);

// The decisions the producer asks of the request code's helpers for each
// object: the missing parent directories (kind 11 backup, 10 archive), the
// encryption of the object (0 or the reason it fails; the key ring it makes
// is released after the object), and whether it takes part in client-side
// deduplication (1 or 0; the object kind for IEOBJTYPE matching).  Without
// a helper nothing is missing, nothing is enciphered and nothing is
// deduplicated.
struct txnProducerDecisions_t {
    int (*solveSparseTree)(txnProducerObject_t *handle, Sess_o *session, backupSpec *request,
                           uint8_t kind, const char *description, fileSpec_t *spec);
    int (*fulfillKeyPasswordNeeds)(Sess_o *session, void **keyRing, fileSpec_t *spec,
                                   txnProducerObject_t *handle, TxnBlock *item, Attrib *attrib);
    void (*releaseKeyRing)(void *keyRing);
    int (*isIncludedDistDedup)(Sess_o *session, fileSpec_t *spec, int cgDeduplicate,
                               uint64_t size, Attrib *attrib, uint8_t *objectKind);
};
// Installs the helpers for every producer of the process (null: none).
void tlSetProducerDecisions(const txnProducerDecisions_t *decisions);
