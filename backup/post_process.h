// The end of every queued transaction and of the backup function it belongs
// to, and the senders of special objects.
//
// tlPostProcessTxnSpec (declared in txn_spec.h) counts a transaction out of
// its function and frees it; the post-processing of the function's last
// outstanding transaction, once the function's final transaction was
// queued, finishes the function: the file space's dates and type on the
// server, the snapshot's end, the re-drive of a backup group's leader, the
// final statistics report and the release of the function information.
// Transactions of one function may end on different consumer threads in
// any order; the function information's mutex orders them.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"

struct Sess_o;
struct backupSpec;

// The error status block of callback code 71: {0, 0, return code}.
struct txnErrorStatus_t {
    uint32_t word1;
    uint32_t word2;
    int32_t rc;
};

// The results of a special-object send that the consumer thread takes over
// (mount waits and the deduplication refusals): the transaction is kept,
// not post-processed.
bool tlIsHandOverResult(int rc);

// What a special-object sender does with its driver's result rc for the
// transaction's item: 0 post-processes and gives 140; a hand-over result
// becomes the transaction's flush result and reason and is returned as it
// is (255, 257 and 973 also switch client deduplication off for the
// process and clear the item's deduplication flag); any other result is
// reported with the error status (code 71), post-processed, and gives 101
// for 101, else 140.
int tlSpecialSendResult(txnConsumerObject_t *consumer, txnSpec_t *txn, TxnBlock *item, int rc,
                        ZolBackupController *controller);

// The failure flag the end of a function's snapshot gets: 1 when the
// snapshot-difference update failed, the function is incomplete or its
// return code is not 0; otherwise 1 when the last transaction's rc is
// neither 0 nor 140.
int tlSnapshotFailureFlag(int snapDiffFailed, int incomplete, int funcRc, int rc);

// The file-server snapshot backup this platform does not have: 0.
int fsCreateSnapshotBackup(Sess_o *session, backupSpec *request);
