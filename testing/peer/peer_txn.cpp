// The test peer's side of transactions and option queries.
#include "testing/peer/peer_txn.h"
#include "testing/peer/peer_bytes.h"

#include "options/tests/wire_items.h"

#include <algorithm>

namespace vudpeer {

using namespace bytes;

namespace {

constexpr uint32_t kBeginTxn = 0x12;
constexpr uint32_t kBeginTxnEnhanced = 0xC4;
constexpr uint32_t kEndTxn = 0x13;
constexpr uint32_t kEndTxnEnhanced = 0x3C;
constexpr uint32_t kConfirm = 0x09;
constexpr uint32_t kConfirmResp = 0x0A;
constexpr uint32_t kOptQry = 0xA2;
constexpr uint32_t kOptQryResp = 0xA3;
constexpr uint32_t kPSQry = 0xA0;
constexpr uint32_t kPSQryResp = 0xA1;
// Offset of the variable area counted from the start of the whole verb: 4 header bytes, then a
// 4-byte descriptor. Code that fills a body without its header subtracts 4.
constexpr size_t kPSVarArea = 8; // PSQry and PSQryResp alike

} // namespace

// The reason has a single byte here, so callers holding a 16-bit reason pass its low byte: 0x0102
// goes out as 2.
Bytes endTxnVerb(uint8_t vote, uint8_t reason) {
    return frameVerb(kEndTxn, {vote, reason});
}

Bytes endTxnEnhancedVerb(uint8_t vote, uint16_t reason, uint8_t deferredVote,
                         uint16_t deferredReason, uint64_t groupLeader) {
    // Body offsets are 4 less than offsets in the framed verb, so the reason at 1 lands at byte 5,
    // where onEnd reads the client's. Bytes not set below stay zero.
    Bytes body(24, 0);
    body[0] = vote;
    put16(body, 1, reason);
    body[3] = deferredVote;
    put16(body, 4, deferredReason);
    put16(body, 8, 1); // version
    // The 64-bit value goes out high half first: 0x0000000100000002 puts 1 at offset 10 and 2 at
    // offset 14.
    put32(body, 10, uint32_t(groupLeader >> 32));
    put32(body, 14, uint32_t(groupLeader));
    return frameVerb(kEndTxnEnhanced, body);
}

Bytes confirmRespVerb(uint8_t response) {
    return frameVerb(kConfirmResp, {response});
}

Bytes optQryRespVerb(const Bytes &data) {
    Bytes body(16 + data.size(), 0); // descriptor at 4, reserved to 19
    // The descriptor is a 16-bit offset, left 0, and this 16-bit length, so data must stay below
    // 65536 bytes.
    put16(body, 2, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), body.begin() + 16);
    return frameVerb(kOptQryResp, body);
}

Bytes psQryRespVerb(const Bytes &data) {
    // The body starts behind the 4-byte header, so 8 - 4 = 4 bytes hold the descriptor and the
    // data follows at offset 8 of the framed verb.
    Bytes body(kPSVarArea - 4 + data.size(), 0); // descriptor at 4
    put16(body, 2, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), body.begin() + long(kPSVarArea - 4));
    return frameVerb(kPSQryResp, body);
}

void PeerTxnState::setVote(uint8_t vote, uint16_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Used only while no verdict function is set, and overridden when the client itself votes 2.
    vote_ = {vote, reason};
}

void PeerTxnState::setVerdict(std::function<TxnVote(const PeerTxnRecord &)> verdict) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function removes the verdict, and the scripted vote applies again.
    verdict_ = std::move(verdict);
}

void PeerTxnState::setDeferred(uint8_t vote, uint16_t reason, uint64_t groupLeader) {
    std::lock_guard<std::mutex> lock(mutex_);
    deferredVote_ = vote;
    deferredReason_ = reason;
    groupLeader_ = groupLeader;
}

void PeerTxnState::setConfirmResponse(uint8_t response) {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmResponse_ = response;
}

void PeerTxnState::setOptions(std::vector<Bytes> blocks, TxnVote end) {
    std::lock_guard<std::mutex> lock(mutex_);
    optionBlocks_ = std::move(blocks);
    optionEnd_ = end;
}

void PeerTxnState::setStandardPolicySet() {
    using namespace wireitems;
    // One block, so a PSQry gets one PSQryResp and then the EndTxn with the default vote 1 and
    // reason 0. The class is nested in an item of its own.
    setPolicySet({cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"), text(2040, "STANDARD"),
                       u32(2050, 1), u32(2060, 2),
                       item(3000, cat({text(3010, "STANDARD"), u32(3020, 1)}))})});
}

void PeerTxnState::setPolicySet(std::vector<Bytes> blocks, TxnVote end) {
    std::lock_guard<std::mutex> lock(mutex_);
    policyBlocks_ = std::move(blocks);
    policyEnd_ = end;
}

std::vector<std::string> PeerTxnState::policyQueries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policyQueries_;
}

std::vector<PeerTxnRecord> PeerTxnState::transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

// Answers either form of end verb. It rebuilds the transaction from the peer's record, picks the
// answer, stores both in done_ and returns the reply in the form the client used.
std::vector<Bytes> PeerTxnState::onEnd(StoragePeer &peer, int session, const ReceivedVerb &verb) {
    PeerTxnRecord txn;
    txn.session = session;
    txn.end = verb;
    // The vote is the first byte after the header. A verb without one counts as vote 0, which is
    // not treated as an abort.
    txn.clientVote = verb.bytes.size() > 4 ? verb.bytes[4] : 0;
    txn.clientReason = verb.code == kEndTxnEnhanced ? get16(verb.bytes, 5)
                                                    : (verb.bytes.size() > 5 ? verb.bytes[5] : 0);
    // The session's verbs since its last BeginTxn; the record ends with
    // this EndTxn.
    std::vector<ReceivedVerb> mine = peer.receivedSince(
        session, [](uint32_t code) { return code == kBeginTxn || code == kBeginTxnEnhanced; });
    // The peer records a verb before it calls the handler, so this EndTxn is already the session's
    // last entry. BeginTxn, X, Y, EndTxn gives begin = BeginTxn and verbs = X, Y; with no begin
    // found both stay empty.
    if (mine.size() >= 2) {
        txn.begin = mine.front();
        // Everything up to the end verb itself, which came last.
        txn.verbs.assign(mine.begin() + 1, mine.end() - 1);
    }

    // The script is copied under the lock and used outside it. The verdict may thus call this
    // object's own methods, which would deadlock on the mutex if it were still held.
    std::function<TxnVote(const PeerTxnRecord &)> verdict;
    TxnVote answer;
    uint8_t dVote;
    uint16_t dReason;
    uint64_t leader;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        verdict = verdict_;
        answer = vote_;
        dVote = deferredVote_;
        dReason = deferredReason_;
        leader = groupLeader_;
    }
    if (verdict)
        answer = verdict(txn);
    // A server never commits what the client voted to abort.
    if (txn.clientVote == 2)
        answer = {2, txn.clientReason};
    // The record keeps the answer really sent, with the abort rule already applied. It is stored
    // before the reply is returned, so a client that has its answer can be found in
    // transactions().
    txn.answer = answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(txn);
    }
    if (verb.code == kEndTxnEnhanced)
        return {endTxnEnhancedVerb(answer.vote, answer.reason, dVote, dReason, leader)};
    return {endTxnVerb(answer.vote, uint8_t(answer.reason))};
}

std::vector<Bytes> PeerTxnState::onConfirm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {confirmRespVerb(confirmResponse_)};
}

std::vector<Bytes> PeerTxnState::onOptQry() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> out;
    // With no blocks scripted, the client gets just the closing EndTxn.
    for (const Bytes &b : optionBlocks_)
        out.push_back(optQryRespVerb(b));
    out.push_back(endTxnVerb(optionEnd_.vote, uint8_t(optionEnd_.reason)));
    return out;
}

std::vector<Bytes> PeerTxnState::onPSQry(const ReceivedVerb &verb) {
    Bytes node = varField(verb.bytes, 4, kPSVarArea);
    std::lock_guard<std::mutex> lock(mutex_);
    // The name is only logged; the same policy blocks go back whatever node was asked for.
    policyQueries_.emplace_back(node.begin(), node.end());
    std::vector<Bytes> out;
    for (const Bytes &b : policyBlocks_)
        out.push_back(psQryRespVerb(b));
    out.push_back(endTxnVerb(policyEnd_.vote, uint8_t(policyEnd_.reason)));
    return out;
}

std::shared_ptr<PeerTxnState> installTxnHandlers(StoragePeer &peer) {
    // Each handler holds a share of the state, so the caller may drop the returned pointer. The
    // peer is captured as a plain pointer, since the handlers are stored in that same peer.
    auto state = std::make_shared<PeerTxnState>();
    StoragePeer *p = &peer;
    auto end = [state, p](int session, const ReceivedVerb &verb) {
        return state->onEnd(*p, session, verb);
    };
    // Both codes share one handler, which tells them apart by the code of the verb received.
    peer.setHandler(kEndTxn, end);
    peer.setHandler(kEndTxnEnhanced, end);
    peer.setHandler(kConfirm, [state](int, const ReceivedVerb &) { return state->onConfirm(); });
    peer.setHandler(kOptQry, [state](int, const ReceivedVerb &) { return state->onOptQry(); });
    peer.setHandler(kPSQry,
                    [state](int, const ReceivedVerb &verb) { return state->onPSQry(verb); });
    return state;
}

} // namespace vudpeer
