// The migration transaction object: files to migrate, migrated objects to
// delete and attribute updates queued as transaction items and sent to the
// server in groups, each group in one server transaction, bounded by the
// server's maximum number of objects per transaction and by the
// transaction byte limit.  Callers hold an opaque pointer and use only the
// functions below.  The send of a queue (txn_send.h) opens the server
// transactions, asks the migration callback to prepare each file, sends the
// objects, and decides from the server's vote which objects are finished,
// sent again, skipped, or whether the run stops.
//
// An object belongs to the thread that owns its session; it takes no lock.
#pragma once

#include <cstdint>

#include "backup/txn_block.h"

struct Sess_o;
struct fileSpec_t;
struct idObject_t;
struct dsConfirmSet;

// The progress callback and the migration callback of a transaction: the
// item's block, or for code 67 a _TimerMsg in its place.  140 continues,
// 101 stops the whole run.
using hsmTlCallback_t = int (*)(int code, TxnBlock *block, void *userData);

// Progress codes.
constexpr int TL_START = 64;       // an object is about to be sent
constexpr int TL_COMMITTED = 65;   // the server committed it
constexpr int TL_FAILED = 66;      // it failed or was skipped
constexpr int TL_STATISTICS = 67;  // a _TimerMsg (kind 17) of the last server transaction
constexpr int TL_PROCESSED = 68;
constexpr int TL_SENT = 69;
constexpr int TL_MEDIA_WAIT = 70;
constexpr int TL_END_ERROR = 71;   // the end record, the queue ended with an error
constexpr int TL_REOPEN_START = 72;
constexpr int TL_REOPEN_WAIT = 73;
constexpr int TL_REOPEN_EXPIRED = 80;
constexpr int TL_REOPEN_DONE = 81;
// To the migration callback alone, where it asked for it
// (hsmTlRegStubRecordsPass): a committed file of a transaction of several
// is to have its stub records set now, before the TL_COMMITTED of any of
// them, which then makes its stub.
constexpr int TL_STUB_RECORDS = 82;
constexpr int TL_REOPEN_GIVEN_UP = 82;
// To the migration callback alone, once before a pass of a flush walks
// its items: the pass's waiting migrate items (a TxnPrepareSet in the
// block's place) are prepared together, and each item's own TL_START
// then takes its kept result instead of preparing.
constexpr int TL_PREPARE_MANY = 83;
// To the migration callback alone, where it asked for it
// (hsmTlRegStubsAhead), on a thread of the stub queue's own: the files
// whose stub records it heard of (TL_STUB_RECORDS) on this same thread
// just before are to have their records set and their punches made now
// (the block is the first of them).  Each file's TL_COMMITTED, later on
// the transaction's thread, then gives its result.
constexpr int TL_STUB_MAKE_AHEAD = 84;
struct TxnPrepareSet {
    TxnBlock *const *items;
    unsigned count;
};

// Answers of the callbacks.
constexpr int TL_RC_CONTINUE = 140;
constexpr int TL_RC_STOP = 101;

// Item kinds this layer queues.
constexpr uint16_t TL_KIND_MIGRATE = 21;
constexpr uint16_t TL_KIND_MIGR_DELETE = 22;
constexpr uint16_t TL_KIND_MIGR_UPDATE = 26;

// Migration kinds of an item.
constexpr uint8_t TL_MIG_PREMIGRATE = 1;
constexpr uint8_t TL_MIG_MIGRATE = 2;
constexpr uint8_t TL_MIG_UPDATE = 3;

// The transaction type of space management: only then is the migration
// callback used.
constexpr int TL_TYPE_SPACE_MGMT = 6;

// Item state bits.
constexpr uint8_t TL_ST_WAITING = 0x01;
constexpr uint8_t TL_ST_FINISHED = 0x02;
constexpr uint8_t TL_ST_ALONE = 0x04;    // a server transaction of its own
constexpr uint8_t TL_ST_NEW_TXN = 0x08;  // must open a new server transaction
constexpr uint8_t TL_ST_FAILED = 0x10;   // failed or skipped
constexpr uint8_t TL_ST_IN_TXN = 0x80;   // member of the server transaction in progress

// Preset results of a migrate item that is never sent.
constexpr int TL_RC_NO_SPACE_MGMT = 191; // the management class allows no space management
constexpr int TL_RC_ALREADY_MIGRATED = 192;
constexpr int TL_RC_EXCLUDED = 185;
constexpr int TL_RC_EXCLUDED2 = 821;
constexpr int TL_RC_NO_MEMORY = 102;

// The media-wait state at creation.
constexpr int TL_MEDIA_WAIT_INITIAL = 909;

// The end record (code 71) and the statistics record of a server
// transaction (code 67 hands a _TimerMsg of kind 17).
struct hsmTlEndRecord_t {
    uint32_t kind;
    uint32_t spare;
    int32_t error;
};

struct hsmTxnPrivObject_t;
using hsmTxnObject = hsmTxnPrivObject_t;

// A new object, or null when memory is short.  progressCallback may be
// null; userData goes back to both callbacks.
hsmTxnPrivObject_t *hsmTlNewTransaction(Sess_o *session, hsmTlCallback_t progressCallback,
                                         int sparseTreeFlag, void *userData);
// The byte limit (TXNBYTELIMIT, bytes), the group maximum (the server's
// objects per transaction) and the mode (4 verbose, else 0); allocates the
// item slots.  0, 102 without memory, 109 for a null object or a group
// maximum of 0.
int hsmTlInitialzeEx(hsmTxnPrivObject_t *txn, uint32_t byteLimit, uint16_t groupMaximum,
                     uint8_t mode);
void hsmTlSetTxnType(hsmTxnPrivObject_t *txn, int type);
// 102 when the object has no pool yet; registers only for type 6; 0.
int hsmTlRegMigrCB(hsmTxnPrivObject_t *txn, hsmTlCallback_t migrCallback);
// The migration callback hears TL_STUB_RECORDS for each migrated file of a
// committed transaction of more than one, before their TL_COMMITTED.
void hsmTlRegStubRecordsPass(hsmTxnPrivObject_t *txn);
// The migration callback hears TL_PREPARE_MANY before each pass of a
// flush of several items.
void hsmTlRegPrepareMany(hsmTxnPrivObject_t *txn);
// The queued stub steps of a transaction of several have their records
// and punches made on a thread of their own (TL_STUB_RECORDS and
// TL_STUB_MAKE_AHEAD there) from its commit on, while the next files are
// found, prepared and sent; their TL_COMMITTED come at the next
// transaction's end.  Needs the stub queue (hsmTlRegStubQueue) and the
// records pass.  With grouped migration the list then holds two groups (a
// server transaction each, in their order; called on an empty list): the
// files that would start the next group gather behind the first, and that
// second group is prepared (TL_PREPARE_MANY) while the server decides the
// first.  The thread reaches the pools and lists the caller's thread uses:
// the program runs with the platform's mutexes on (psSetThreadMode(1)).
void hsmTlRegStubsAhead(hsmTxnPrivObject_t *txn);
// Pattern and file-list migration (one server transaction a file): the
// stub step of a committed transaction of one migrated file waits in the
// object's stub queue (stub_queue.h) with those of the next ones, and they
// are made together, as the files of one transaction of several are: each
// file's event, right and change check, the records of all in one request,
// then the punches, of which the first syncs them all.  Each file's line is
// printed and it is counted (TL_SENT, TL_COMMITTED of the progress
// callback) when its own step is made, in the order the files were sent.
// The queue is made at TL_STUB_QUEUE_FILES files, when its oldest waited
// TL_STUB_QUEUE_MS, before a send of TL_STUB_QUEUE_SEND_BYTES or more,
// before a commit it does not take (a premigration, a transaction with a
// member it cannot take), before the lost session is reopened, when the
// scan meets a queued file, and at hsmTlEnd, hsmTlAbort and
// hsmTlDeleteTransaction.  Grouped migration: the stub steps of a
// committed transaction of several whose members are all files to migrate
// (each under TL_STUB_QUEUE_SEND_BYTES) wait in the same queue for the end
// of the next server transaction, and are made once its vote is sent and
// before the server's answer is read, so that the broker's work overlaps
// the server's commit; held so, the queue is made before a send only of
// TL_STUB_QUEUE_GROUP_SEND_BYTES or more, and not for its count.
void hsmTlRegStubQueue(hsmTxnPrivObject_t *txn);
// The files whose stub steps wait.
unsigned hsmTlStubsQueued(const hsmTxnPrivObject_t *txn);
// With one server transaction a file and the batch prepare registered
// (hsmTlRegPrepareMany), the files to migrate that hsmTlMigrObj takes are
// held and sent a batch at a time: prepared together (TL_PREPARE_MANY),
// then each in a server transaction of its own, in the order taken, each
// taking its kept prepare at its TL_START.  A batch goes at
// TL_AHEAD_FILES files, at the byte limit, once its oldest was held
// TL_AHEAD_MS, before an object that is not held (and before the result
// of a file never sent, so that results keep their order), and at
// hsmTlFlush and hsmTlEnd; hsmTlAbort gives the held files up.  A send's
// error is returned by the call that made it.  The bytes of the files held
// (0 when none):
uint64_t hsmTlHeldBytes(const hsmTxnPrivObject_t *txn);
// The number of files held.
unsigned hsmTlHeldFiles(const hsmTxnPrivObject_t *txn);
// Since the object was made: the files it held, those whose sends began
// (in the order held), and those of them whose sends ended without an
// error.  A file given up unsent is only taken; the file whose send
// returned an error is the last begun, not done.  A caller that holds
// files across calls learns from them which of its files were sent and
// which one an error is about.
void hsmTlHeldCounts(const hsmTxnPrivObject_t *txn, uint64_t *taken, uint64_t *begun,
                     uint64_t *done);
// Makes the stub steps that wait: 0, or TL_RC_STOP when the progress
// callback asked to stop (every step is made all the same).
int hsmTlDrainStubQueue(hsmTxnPrivObject_t *txn);
// For an operand about to be scanned, which names the file of this full
// name (null: which may match any file): the queued stub steps are made
// now when one of them is that file's (any of them for null), so that
// the scan lists and judges it as it would had its step been made at its
// commit.  0, or hsmTlDrainStubQueue's result.
int hsmTlStubQueueBefore(hsmTxnPrivObject_t *txn, const char *fullName);
// Whether the file was made from the queue within the read-ahead's bound:
// a state that says it is in migration may have been read while it waited.
bool hsmTlStubQueueMadeRecently(hsmTxnPrivObject_t *txn, const char *fullName);
// A fresh empty queue with a new pool: 0 or 102.
int hsmTlInit(hsmTxnPrivObject_t *txn);
// Queues one object (kind 21 or 26; migrationKind 1, 2 or 3).  0 or the
// error of a send or 102; *rcOut (may be null) gets the item's preset
// result (185, 191, 192, 821) or 0 when it was queued.
int hsmTlMigrObj(hsmTxnPrivObject_t *txn, uint16_t kind, fileSpec_t *fileSpec, Attrib *attrib,
                 uint8_t migrationKind, int *rcOut);
// Queues the delete of the migrated object named by the file spec's
// file-space id and external object id.
int hsmTlMigrDel(hsmTxnPrivObject_t *txn, fileSpec_t *fileSpec, Attrib *attrib);
// Sends the queue now; 0 or the error (the queue is then aborted).
int hsmTlFlush(hsmTxnPrivObject_t *txn);
// Sends what is queued, reports the statistics and resets them: 0, 11 when
// a space abort turned an object into a skip, or the error.
int hsmTlEnd(hsmTxnPrivObject_t *txn);
// Drops the queue: every prepared file is abandoned through the migration
// callback, an open server transaction is ended with an abort.
void hsmTlAbort(hsmTxnPrivObject_t *txn);
// Null is ignored.
void hsmTlDeleteTransaction(hsmTxnPrivObject_t *txn);
void hsmTlSetCompressStates(hsmTxnPrivObject_t *txn, int compress, int compressAlways);
void hsmTlDestroyMP(hsmTxnPrivObject_t *txn);

Sess_o *hsmTlGetSessP(hsmTxnPrivObject_t *txn);
idObject_t *hsmTlGetIdObject(hsmTxnPrivObject_t *txn);
void **hsmTlGetbmLL(hsmTxnPrivObject_t *txn);
hsmTxnPrivObject_t *hsmTlSetSparseTree(hsmTxnPrivObject_t *txn, int flag);

// The reopen callback of a lost session (data is the object): reopen steps
// 1 to 5 reach the progress callback as codes 72, 73, 80, 81, 82 with the
// text; its answer, or 140 without one.
int hsmTlHandleReopenCallBack(Sess_o *session, uint8_t event, void *txn, char *text);
int hsmQuietHandleReopenCallBack(Sess_o *session, uint8_t event, void *txn, char *text);

// True when the queue is full for the file spec.
bool CheckTxnListCount(hsmTxnPrivObject_t *txn, const fileSpec_t *fileSpec);
// 1 when the session's owner may send the item's object, else 0.
int AuthToBackup(hsmTxnPrivObject_t *txn, Sess_o *session, const TxnBlock *item);
