// Two recording peers on 127.0.0.1 for the LAN-free proxy's tests: a
// storage server and a storage agent, each a StoragePeer with the sign-on
// services (the agent runs the password challenge with the password it
// knows), the agent's configuration answer naming the server, EndTxn
// answered with a commit, SignOff closing the connection, and every verb
// received recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/peer/peer_signon.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

constexpr uint32_t kQueryConfig = 0x9200;
constexpr uint32_t kQueryConfigResp = 0x9300;
constexpr uint32_t kSignOff = 0x14;

class LanFreePeers {
public:
    // The node's password as both peers know it, the agent's name at the
    // server.
    explicit LanFreePeers(const std::string &password, const std::string &agentName = "SA1");
    ~LanFreePeers();
    // Starts both; false when one cannot listen.  The agent names the
    // server peer's port, or serverPort when it is given (a server of the
    // caller's own).
    bool start(uint16_t serverPort = 0);
    void stopAgent();

    // The codes each peer received, CRC verbs left out, in order.
    std::vector<uint32_t> serverCodes() const;
    std::vector<uint32_t> agentCodes() const;
    // The verbs of one code a peer received.
    static std::vector<Bytes> verbsOf(const StoragePeer &peer, uint32_t code);
    // Waits until the peer's record holds a verb of the code.
    static bool waitFor(const StoragePeer &peer, uint32_t code, int milliseconds);

    StoragePeer server, agent;
    SignOnServer serverSignOn, agentSignOn;
    std::string agentName;
};

} // namespace vudpeer
