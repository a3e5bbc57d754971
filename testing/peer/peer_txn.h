// The server's side of transactions and option queries for the storage-server
// test peer: handlers installed on a StoragePeer that answer EndTxn and
// EndTxnEnhanced with a vote, Confirm with a response, OptQry with option
// blocks and PSQry with policy-set blocks, the way a storage server does.
//
// A transaction of a session runs from its BeginTxn (or BeginTxnEnhanced)
// to its EndTxn (or EndTxnEnhanced); the verbs in between are those the peer
// recorded for that session.  The vote sent back comes from the verdict
// function when one is set, otherwise: the client's abort is answered with
// an abort and the client's reason, a commit with the scripted vote and
// reason (commit, 0 unless changed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// The client's answer to a confirm, which several handlers read.
constexpr uint32_t kConfirmRespNum = 0x56;

// The server's answer to an end of transaction.
struct TxnVote {
    uint8_t vote = 1; // 1 commit, 2 abort
    uint16_t reason = 0;
};

// One ended transaction as the peer saw it.
struct PeerTxnRecord {
    int session = 0;
    ReceivedVerb begin;              // BeginTxn or BeginTxnEnhanced
    std::vector<ReceivedVerb> verbs; // everything in between
    ReceivedVerb end;                // EndTxn or EndTxnEnhanced of the client
    uint8_t clientVote = 0;
    uint16_t clientReason = 0;
    TxnVote answer;
};

// The state behind the handlers; shared with them, so it lives as long as
// the peer keeps the handlers.
class PeerTxnState {
public:
    // Commit answers get this vote and reason.
    void setVote(uint8_t vote, uint16_t reason);
    // Computes the answer from the transaction instead.
    void setVerdict(std::function<TxnVote(const PeerTxnRecord &)> verdict);
    // The deferred vote, reason and group leader of EndTxnEnhanced answers.
    void setDeferred(uint8_t vote, uint16_t reason, uint64_t groupLeader);
    // The response byte of ConfirmResp (1 yes unless changed).
    void setConfirmResponse(uint8_t response);
    // What OptQry gets: one OptQryResp per block, then EndTxn with the vote.
    void setOptions(std::vector<Bytes> blocks, TxnVote end = {});
    // What PSQry gets: one PSQryResp per block (each the policy-set items),
    // then EndTxn with the vote.
    void setPolicySet(std::vector<Bytes> blocks, TxnVote end = {});
    // The policy set of the tests that need one but test none: the domain
    // STANDARD_DOM, the active set ACTIVE_PS, the class STANDARD.
    void setStandardPolicySet();
    // The node names the PSQry verbs asked for, in order.
    std::vector<std::string> policyQueries() const;

    // The transactions ended so far, in order.
    std::vector<PeerTxnRecord> transactions() const;

    // The handlers' work.
    std::vector<Bytes> onEnd(StoragePeer &peer, int session, const ReceivedVerb &verb);
    std::vector<Bytes> onConfirm();
    std::vector<Bytes> onOptQry();
    std::vector<Bytes> onPSQry(const ReceivedVerb &verb);

private:
    mutable std::mutex mutex_;
    TxnVote vote_;
    std::function<TxnVote(const PeerTxnRecord &)> verdict_;
    uint8_t deferredVote_ = 0;
    uint16_t deferredReason_ = 0;
    uint64_t groupLeader_ = 0;
    uint8_t confirmResponse_ = 1;
    std::vector<Bytes> optionBlocks_;
    TxnVote optionEnd_;
    std::vector<Bytes> policyBlocks_;
    TxnVote policyEnd_;
    std::vector<std::string> policyQueries_;
    std::vector<PeerTxnRecord> done_;
};

// Installs the handlers for EndTxn, EndTxnEnhanced, Confirm, OptQry and PSQry on the
// peer (BeginTxn needs no answer); returns their state.
std::shared_ptr<PeerTxnState> installTxnHandlers(StoragePeer &peer);

// Framed server verbs.
Bytes endTxnVerb(uint8_t vote, uint8_t reason);
Bytes endTxnEnhancedVerb(uint8_t vote, uint16_t reason, uint8_t deferredVote,
                         uint16_t deferredReason, uint64_t groupLeader);
Bytes confirmRespVerb(uint8_t response);
Bytes optQryRespVerb(const Bytes &data);
Bytes psQryRespVerb(const Bytes &data);

} // namespace vudpeer
