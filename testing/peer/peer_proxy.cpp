// The test peer's side of the proxy-node operations.
#include "testing/peer/peer_proxy.h"

#include "testing/peer/peer_bytes.h"

namespace vudpeer {

using namespace bytes;

namespace {

// Offsets in a verb with the extended header, counted from its first byte.
constexpr size_t kBeginTarget = 13, kBeginPlatform = 17, kBeginAffinity = 21;
constexpr size_t kBeginVarArea = 31;
constexpr size_t kRespVarArea = 50;
// The body is built without its header, so an offset in the verb is 12 more than the index in
// body: the result at 14 is written at index 2.
constexpr size_t kHeader = 12;
constexpr uint8_t kOpBegin = 1, kOpEnd = 2;

std::string text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

} // namespace

// Takes the answer as a parameter and touches no members, so it needs no lock of its own. A
// refusal carries just the operation type and the result; the node and the answer's fields stay
// zero.
Bytes ProxyServer::opRespVerb(uint8_t opType, uint16_t opRc, const std::string &node,
                              const ProxyAnswer &a) {
    Bytes body(kRespVarArea - kHeader, 0);
    auto at = [](size_t verbOffset) { return verbOffset - kHeader; };
    // A descriptor holds the data's offset from the variable area and then its length, so the
    // offset must be taken before the insert. With node "NODEA" the first pair is 0, 5 and the
    // platform "Linux86" after it gets 5, 7. Empty data leaves its descriptor zero.
    auto append = [&](size_t descriptor, const Bytes &data) {
        if (data.empty())
            return;
        put16(body, at(descriptor), uint32_t(body.size() - at(kRespVarArea)));
        put16(body, at(descriptor) + 2, uint32_t(data.size()));
        body.insert(body.end(), data.begin(), data.end());
    };
    body[at(12)] = 1;
    body[at(13)] = opType;
    put16(body, at(14), opRc);
    if (opRc == 0) {
        append(16, Bytes(node.begin(), node.end()));
        append(20, Bytes(a.platform.begin(), a.platform.end()));
        body[at(24)] = a.compression;
        body[at(25)] = a.encryption;
        body[at(26)] = a.archDel;
        body[at(27)] = a.backDel;
        body[at(28)] = a.drDel;
        put16(body, at(29), a.txnGroupLimit);
        body[at(31)] = a.subfile;
        body[at(32)] = a.autoRename;
        put16(body, at(33), a.maxMountPoints);
        body[at(35)] = a.protocol;
        append(36, a.eventVector);
        put16(body, at(40), a.affinity);
        body[at(42)] = a.dedup;
    }
    return frameVerb(kProxyNodeOpResp, body, true);
}

// The value stays in force until it is set again. Setting 0 does not force success, as onBegin()
// may still refuse for its own reasons.
void ProxyServer::setBeginResult(uint16_t opRc) {
    std::lock_guard<std::mutex> lock(mutex_);
    beginRc_ = opRc;
}

void ProxyServer::setEndResult(uint16_t opRc) {
    std::lock_guard<std::mutex> lock(mutex_);
    endRc_ = opRc;
}

void ProxyServer::setAnswer(const ProxyAnswer &answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

int ProxyServer::begins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
}

int ProxyServer::ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}

// Uses find() because the method is const and operator[] would add an entry. A session never seen
// and one whose proxy has ended both give "".
std::string ProxyServer::actingFor(int session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = acting_.find(session);
    return it == acting_.end() ? "" : it->second;
}

std::string ProxyServer::lastPlatform() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPlatform_;
}

uint16_t ProxyServer::lastAffinity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAffinity_;
}

std::vector<Bytes> ProxyServer::onBegin(int session, const ReceivedVerb &verb) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count, platform and affinity are noted before the result is settled, so refused begins
    // show up in them too.
    ++begins_;
    const Bytes &v = verb.bytes;
    std::string target = text(varField(v, kBeginTarget, kBeginVarArea));
    lastPlatform_ = text(varField(v, kBeginPlatform, kBeginVarArea));
    lastAffinity_ = get16(v, kBeginAffinity);
    // A session acts for one node at a time, and never for nobody.
    uint16_t rc = beginRc_;
    // A scripted refusal comes first and keeps its own code. Otherwise, if a session acting for
    // "A" begins again for "B", it gets 3 and goes on acting for "A".
    if (rc == 0 && (target.empty() || !acting_[session].empty()))
        rc = 3;
    if (rc == 0)
        acting_[session] = target;
    return {opRespVerb(kOpBegin, rc, target, answer_)};
}

std::vector<Bytes> ProxyServer::onEnd(int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ends_;
    uint16_t rc = endRc_;
    // Applies only when no refusal is scripted. A refused end leaves the session acting for its
    // node.
    if (rc == 0 && acting_[session].empty())
        rc = 4; // no proxy to end
    // Copied before the entry is cleared, because the reply has to name the node whose proxy just
    // ended.
    std::string node = acting_[session];
    if (rc == 0)
        acting_[session].clear();
    return {opRespVerb(kOpEnd, rc, node, answer_)};
}

std::shared_ptr<ProxyServer> installProxyHandlers(StoragePeer &peer) {
    // Both handlers work on this one server, and the session number alone ties an end to the begin
    // before it.
    auto server = std::make_shared<ProxyServer>();
    peer.setHandler(kProxyNodeBegin, [server](int session, const ReceivedVerb &verb) {
        return server->onBegin(session, verb);
    });
    peer.setHandler(kProxyNodeEnd,
                    [server](int session, const ReceivedVerb &) { return server->onEnd(session); });
    return server;
}

} // namespace vudpeer
