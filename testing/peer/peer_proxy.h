// The test peer's side of the proxy-node operations: ProxyNodeBegin and
// ProxyNodeEnd, each answered with ProxyNodeOpResp.  A begin names the node
// the session acts for from then on; an end puts the session back on its
// own node.  The operation results are scriptable, so tests reach the
// refusals; the record says which node each session acts for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kProxyNodeBegin = 0x31100;
constexpr uint32_t kProxyNodeOpResp = 0x31200;
constexpr uint32_t kProxyNodeEnd = 0x31300;

// What ProxyNodeOpResp carries besides the result.
struct ProxyAnswer {
    std::string platform = "Linux86";
    uint8_t compression = 1, encryption = 1, archDel = 2, backDel = 2, drDel = 1;
    uint16_t txnGroupLimit = 256;
    uint8_t subfile = 1, autoRename = 1;
    uint16_t maxMountPoints = 1;
    uint8_t protocol = 1;
    Bytes eventVector; // sent as it stands (empty: absent)
    uint16_t affinity = 0;
    uint8_t dedup = 0;
};

class ProxyServer {
public:
    // The operation result of the next begins and ends (0 success; any
    // other value is a refusal the client sees as value + 5701).
    void setBeginResult(uint16_t opRc);
    void setEndResult(uint16_t opRc);
    void setAnswer(const ProxyAnswer &answer);

    // What the peer saw.
    int begins() const;
    int ends() const;
    // The node the session acts for ("" when it acts for its own).
    std::string actingFor(int session) const;
    // The platform and affinity id the last begin carried.
    std::string lastPlatform() const;
    uint16_t lastAffinity() const;

    // A framed ProxyNodeOpResp.
    static Bytes opRespVerb(uint8_t opType, uint16_t opRc, const std::string &node,
                            const ProxyAnswer &answer);

    // The handlers' work.
    std::vector<Bytes> onBegin(int session, const ReceivedVerb &verb);
    std::vector<Bytes> onEnd(int session);

private:
    mutable std::mutex mutex_;
    uint16_t beginRc_ = 0, endRc_ = 0;
    ProxyAnswer answer_;
    std::map<int, std::string> acting_;
    int begins_ = 0, ends_ = 0;
    std::string lastPlatform_;
    uint16_t lastAffinity_ = 0;
};

// A proxy server with its handlers on the peer; it lives as long as the
// returned pointer (the handlers keep it too).
std::shared_ptr<ProxyServer> installProxyHandlers(StoragePeer &peer);

} // namespace vudpeer
