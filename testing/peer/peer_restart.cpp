// RestoreQry and its RestoreQryResp answers for the test peer.
#include "testing/peer/peer_restart.h"

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

namespace {

// Answers RestoreQry from a list the test fills, and builds the options block such a restore
// carries. installRestartHandlers() shares one PeerRestartState between the peer's handler and the
// test, so restores added later show up in the next answer. One mutex guards the list, the
// recorded queries and the closing vote, because the handler and the test may use them at the same
// time.
void putName(Bytes &b, const std::string &name) {
    size_t len = name.size() + 1;
    // The length is two bytes, high byte first, and counts the zero: "/a" becomes 00 03 2F 61 00.
    b.push_back(uint8_t(len >> 8));
    b.push_back(uint8_t(len));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

Bytes restartOptionsBlock(uint8_t preservePath, uint8_t replace, uint8_t subdirs,
                          const std::string &source, const std::string &dest, uint8_t ifNewer,
                          const std::string *dcSubPath) {
    Bytes b{preservePath, replace, subdirs};
    putName(b, source);
    // No destination is a bare zero length, 00 00; putName would write an empty name as 00 01 00.
    if (dest.empty()) {
        b.push_back(0);
        b.push_back(0);
    } else {
        putName(b, dest);
    }
    b.push_back(ifNewer);
    if (dcSubPath != nullptr)
        putName(b, *dcSubPath);
    return b;
}

void PeerRestartState::add(PeerRestartable restore) {
    std::lock_guard<std::mutex> lock(mutex_);
    restores_.push_back(std::move(restore));
}

void PeerRestartState::setEnd(uint8_t vote, uint8_t reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    vote_ = vote;
    reason_ = reason;
}

std::vector<std::pair<std::string, std::string>> PeerRestartState::queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

std::vector<Bytes> PeerRestartState::onRestoreQry(const ReceivedVerb &verb) {
    // RestoreQry: node at 4, owner at 8; variable area at 20.
    std::string node = text(bytes::varField(verb.bytes, 4, 20));
    std::string owner = text(bytes::varField(verb.bytes, 8, 20));
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.emplace_back(node, owner);
    std::vector<Bytes> out;
    // The recorded node and owner do not filter the list: each query gets all restores.
    for (const PeerRestartable &r : restores_) {
        VerbBuilder v(kRestoreQryResp, 65);
        // The dates go in raw, without a length, so each must be seven bytes: startDate fills 17
        // to 23 and pitDate starts at 24.
        v.var(4, r.node)
            .u8(12, r.objType)
            .var(13, r.owner)
            .raw(17, r.startDate)
            .raw(24, r.pitDate)
            .u8(34, r.mountWait)
            .u32(41, r.byteLimit)
            .u32(45, r.minSize)
            .var(49, r.options)
            .u32(53, r.sessionNum);
        out.push_back(v.bytes());
    }
    // A vote of 2 still comes after the full list, not in place of it.
    out.push_back(VerbBuilder(kEndTxn, 6).u8(4, vote_).u8(5, reason_).bytes());
    return out;
}

std::shared_ptr<PeerRestartState> installRestartHandlers(StoragePeer &peer) {
    auto state = std::make_shared<PeerRestartState>();
    peer.setHandler(kRestoreQry,
                    [state](int, const ReceivedVerb &verb) { return state->onRestoreQry(verb); });
    return state;
}

} // namespace vudpeer
