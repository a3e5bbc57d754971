// The server's side of backup transactions for the storage-server test
// peer: the EndTxn answers of client commits scripted in order (vote and
// reason, for the abort paths of a backup consumer), the client's own
// aborts answered with its reason, Ping answered, and a call log of the
// backup verbs each session sent (BeginTxn, BeginTxnEnhanced, the inserts,
// BackDel, BackRebind, BackUpd, ArchDel, MigrDel, GroupHandler with its
// action and member count, FSUpd, VsTxnMcSetting, Ping, CancelRestore,
// EndTxn and EndTxnEnhanced with the client's vote); restartable restores
// that hold up backups until the client cancels them.  Inserts and their data are
// stored by the object handlers (peer_objects.h) at a commit.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

// One backup verb as the call log shows it.
struct PeerBackupCall {
    int session = 0;
    uint32_t code = 0;
    std::string name;
    uint8_t clientVote = 0;  // EndTxn and EndTxnEnhanced
    uint16_t groupAction = 0; // GroupHandler
    uint32_t groupMembers = 0;
};

class PeerBackupTxn {
public:
    PeerBackupTxn(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                  std::shared_ptr<PeerObjectStore> store);

    // The answers of the next client commits, in order; commit with reason
    // 0 once they are used up.  A client's abort is answered with an abort
    // and its own reason, and uses up no answer.
    void scriptEnds(std::vector<TxnVote> answers);
    // Answers still scripted.
    size_t endsLeft() const;

    // A restartable restore the server holds against backups: while one is
    // pending every client commit is refused with reason 38.  A
    // transaction whose CancelRestore names a pending restore's session
    // number and start date removes it (the server's EndTxn commits); one
    // that names none is refused with reason 7.
    void addPendingRestore(uint32_t sessionNum, Bytes startDate);
    size_t pendingRestores() const;
    // The CancelRestore verbs received: session number and start date.
    std::vector<std::pair<uint32_t, Bytes>> cancels() const;

    // The backup verbs received so far, in order.
    std::vector<PeerBackupCall> calls() const;
    // The names of calls(), for compact comparisons ("BeginTxn", ...).
    std::vector<std::string> callNames() const;
    // The transactions ended so far (peer_txn.h).
    std::vector<PeerTxnRecord> transactions() const { return txn_->transactions(); }
    PeerObjectStore &store() { return *store_; }
    PeerTxnState &txn() { return *txn_; }

    // The verdict's work and the answer of a CancelRestore (on the session
    // threads).
    TxnVote answer(const PeerTxnRecord &record);
    std::vector<Bytes> onCancelRestore(const ReceivedVerb &verb);

private:
    StoragePeer &peer_;
    std::shared_ptr<PeerTxnState> txn_;
    std::shared_ptr<PeerObjectStore> store_;
    mutable std::mutex mutex_;
    std::deque<TxnVote> answers_;
    std::vector<std::pair<uint32_t, Bytes>> pending_;
    std::vector<std::pair<uint32_t, Bytes>> cancels_;
};

// Installs the transaction and object handlers, Ping and the scripted
// answers on the peer; the store keeps the objects in storeDir (which must
// exist).  The handlers use the object: stop the peer before it goes.
std::unique_ptr<PeerBackupTxn> installBackupTxnHandlers(StoragePeer &peer,
                                                        const std::string &storeDir);

} // namespace vudpeer
