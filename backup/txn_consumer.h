// The transaction consumer: sends one queued transaction (txnSpec_t) in as
// many server transactions (attempts) as its objects need.  Each attempt is
// BeginTxn, the objects through the object sender or their one-verb kinds,
// EndTxn; an aborted attempt gives each object sent in it a new state from
// the server's reason (findAbortState), and the objects left are sent in
// the next attempt.  tlSend (txn_spec.h) is the entry of the consumer
// thread.
//
// The consumer record (txnConsumerObject_t, txn_spec.h) belongs to one
// consumer thread and its session.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"

// Item states (TxnBlock::state bits).
constexpr uint8_t TXN_SEND = 0x01;         // to be sent in the next attempt
constexpr uint8_t TXN_DONE = 0x02;         // committed, or failed and reported
constexpr uint8_t TXN_FIRST = 0x04;        // must be the first item of an attempt
constexpr uint8_t TXN_NEW = 0x08;          // must start an attempt of its own
constexpr uint8_t TXN_FAILED = 0x10;       // to be reported with callback code 66
constexpr uint8_t TXN_FATAL = 0x40;        // ends the send
constexpr uint8_t TXN_SENT = 0x80;         // sent in the open server transaction

// Abort states the abort decision gives items.
constexpr int TXN_AS_RESEND = 1;
constexpr int TXN_AS_RESEND_FIRST = 5;
constexpr int TXN_AS_RESEND_NEW = 9;
constexpr int TXN_AS_FAILED = 16;
constexpr int TXN_AS_FATAL = 64;

// An object fails with 863 after this many sends.
constexpr int TXN_MAX_ITEM_RETRIES = 5;
// Objects sent more often than this go first in a later attempt.
constexpr int TXN_FIRST_AFTER_RETRIES = 2;
// Reason 11 with few committed objects: larger objects fail alone.
constexpr uint64_t TXN_NOSPACE_ALONE_SIZE = 307200;
constexpr int TXN_NOSPACE_MAX_RETRIES = 3;
// Objects up to this size are sent without compression.
constexpr uint64_t TXN_COMPRESS_MIN_SIZE = 1024;
// Re-opens of a lost session within one send.
constexpr int TXN_MAX_REOPENS = 3;
// A transaction that came back to a consumer this often (communication
// failures with deduplication in use) is not taken back again: its objects
// fail.
constexpr uint8_t TXN_MAX_TAKEBACKS = 5;

// The abort state of one item sent in an aborted attempt, by the server's
// reason; writes the item's state (and rc where the decision says).  The
// result is 0, or the code that ends the send once every item is decided.
int findAbortState(txnConsumerObject_t *consumer, txnSpec_t *txn, TxnBlock *item, int reason);

// The abort state a non-zero send result of an item gives the transaction;
// *result gets the code that ends the item loop, 0 when none.
int tlSendResultState(TxnBlock *item, int rc, int *result);

// Assigns the transaction's backup-group members to its leader in batches
// of session attribute 25 (at most 256), each in a server transaction of
// its own.  0, or the code that ended the assignment (reported with 66).
int tlGroupAssign(txnConsumerObject_t *consumer, txnSpec_t *txn);

// The object sender of the kinds that carry data; tests put one of their
// own in (null: the object data sender).
typedef int (*tlObjectSender_t)(Sess_o *session, TxnBlock *item);
void tlSetObjectSender(tlObjectSender_t sender);

// The writer of a file's server-name attribute (multi-server backups: a
// sent object whose file lacks the attribute); 0, or non-zero and the
// object fails with 866.  Tests put one of their own in (null: the DMAPI
// attribute through the options' DMAPI session).
typedef int (*tlServerNameWriter_t)(const char *path, const char *server);
void tlSetServerNameWriter(tlServerNameWriter_t writer);

// Client-side deduplication switched off for the process (reasons 255 and
// 257), and the process-wide deduplication database gone with it.
bool tlClientDedupOff();
// The re-open callback the consumer gives the session: steps 1 to 5 go to
// the consumer's status callback as codes 72, 73, 80, 81 and 82 (the text
// in the block's re-open text); 140 without a status callback.
int tlHandleReopenCallBackCon(Sess_o *session, uint8_t event, void *consumerRecord, char *text);
// Switches client deduplication off for the process: consumers set up
// after it use no deduplication worker, producers and consumers treat the
// option DEDUPLICATION as off.
void tlSwitchClientDedupOff();
// Tests only: switch client deduplication on again.
void tlResetClientDedup();
