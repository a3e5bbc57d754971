// The test peer's side of object deletion and retention events: the verbs
// a client sends to delete backup versions (ObjectDel 0x9A, repository 11),
// archive copies (ArchDel 0x88), to expire backup versions by name (BackDel
// 0x8C) and to signal retention events (ObjectSignal 0x50000), and the
// server's vote on the transactions that carry them.
//
//   ObjectDel     5 u8 repository, 6 u64 object id
//   ArchDel       4 u64 object id
//   BackDel       4 u32 fsID, 8 u8 object type, 9 and 13 hl/ll fields,
//                 17 u32 copy group; variable area at 21
//   ObjectSignal  13 u8 event kind (1 EVENT, 2 HOLD, 3 RELEASE), 14 the id
//                 list (8 bytes each); variable area at 38
//
// A transaction that carries an id (or for BackDel a low-level name, its
// leading delimiter and case aside) set
// with reject() is voted abort with its reason; every other one commits.
// What committed transactions carried is what the server did.  Installing
// the handlers sets the transaction state's verdict.  Under one mutex; the
// handlers run on the session threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

struct PeerObjOp {
    uint32_t code = 0;     // the verb
    uint64_t objId = 0;    // ObjectDel, ArchDel, one id of ObjectSignal
    uint8_t repository = 0;
    uint8_t eventKind = 0; // ObjectSignal
    uint32_t fsID = 0;     // BackDel
    uint8_t objType = 0;
    uint32_t copyGroup = 0;
    std::string hl, ll;
};

// What one transaction carried and how it ended.
struct PeerObjOpTxn {
    std::vector<PeerObjOp> ops;
    std::vector<uint32_t> signalCounts; // ids per ObjectSignal verb
    bool committed = false;
};

class PeerObjOps {
public:
    // Transactions that carry this id (or BackDel name ll) get an abort vote.
    void reject(uint64_t objId, uint16_t reason);
    void rejectName(const std::string &ll, uint16_t reason);

    // The transactions that carried at least one of these verbs, in order.
    std::vector<PeerObjOpTxn> transactions(const PeerTxnState &txn) const;
    // The operations of the committed ones, in order.
    std::vector<PeerObjOp> applied(const PeerTxnState &txn) const;

    static std::vector<PeerObjOp> parse(const ReceivedVerb &verb);
    TxnVote verdict(const PeerTxnRecord &record) const;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, uint16_t> rejectedIds_;
    std::map<std::string, uint16_t> rejectedNames_;
};

std::shared_ptr<PeerObjOps> installObjOpsHandlers(StoragePeer &peer,
                                                  std::shared_ptr<PeerTxnState> txn);

} // namespace vudpeer

namespace vudpeer {

// The point-in-time queries (PITReconQry 0x4A: 4 node, 8 u32 fsID, 12 u8
// object kind 1 files 2 directories, 13 u8 pass 1 delete 2 restore, 14 and
// 21 the two dates): each is answered with one PITReconQryResp (0x4B: 4 u8
// action, 5 hl, 9 ll, 13 u64 id; variable area at 61) per scripted name of
// that kind and pass, then EndTxn commit.  Names are given as the client
// has them (hl "/a/b", ll "/c").  Delete-pass answers carry no attributes.
struct PeerPitName {
    std::string hl, ll;
    uint64_t objId = 0;
};

class PeerPitRecon {
public:
    void add(uint8_t objKind, uint8_t pass, PeerPitName name);
    std::vector<Bytes> answer(const ReceivedVerb &verb) const;
    // The (kind, pass) of each query received, in order.
    std::vector<std::pair<uint8_t, uint8_t>> queries() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<PeerPitName>> names_;
    mutable std::vector<std::pair<uint8_t, uint8_t>> queries_;
};

std::shared_ptr<PeerPitRecon> installPitReconHandlers(StoragePeer &peer);

} // namespace vudpeer
