// Two recording peers for the LAN-free proxy's tests.
#include "testing/peer/peer_recorder.h"

#include <chrono>
#include <thread>

#include "testing/peer/verb_builder.h"

namespace vudpeer {

namespace {

// Sets up a server peer and an agent peer with the same node password and lets a test read back
// what each one received. The constructor installs the shared sign-on, EndTxn and SignOff answers
// on both. start() makes both listen and then gives the agent its QueryConfig answer, which needs
// the server's port. The reading methods filter the record that StoragePeer keeps, so calling them
// consumes nothing.
std::vector<uint32_t> codesOf(const StoragePeer &peer) {
    std::vector<uint32_t> codes;
    for (const ReceivedVerb &v : peer.received())
        if (v.code != kCrcVerb)
            codes.push_back(v.code);
    return codes;
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Both identities announce the enhanced sign-on (capability 6): a node's
// SignOn is answered after its SignOnEnhanced.
void common(StoragePeer &peer, SignOnServer &s, const std::string &name,
            const std::string &password) {
    s.server.name = text(name);
    s.server.type = text("Linux");
    setCapability(s.server.funcMap, 6);
    s.nodePassword = password;
    installSignOnHandlers(peer, s);
    peer.setReply(kEndTxn, {frameVerb(kEndTxn, {1, 0})});
    // The list holds one empty verb instead of no verb; this is the reply that closes the
    // connection.
    peer.setReply(kSignOff, {Bytes{}});
}

} // namespace

LanFreePeers::LanFreePeers(const std::string &password, const std::string &name)
    : agentName(name) {
    common(server, serverSignOn, "SERVER1", password);
    common(agent, agentSignOn, "AGENT1", password);
    // The server asks the client for no password (the client signs on to
    // it itself); the agent runs the challenge with the proxy.
    serverSignOn.authentication = 0;
    agentSignOn.authentication = 1;
}

LanFreePeers::~LanFreePeers() {
    agent.stop();
    server.stop();
}

bool LanFreePeers::start(uint16_t serverPort) {
    // When the server fails, the agent is not started; when the agent fails, the server runs on
    // until the destructor stops it.
    if (!server.start() || !agent.start())
        return false;
    std::string port = std::to_string(serverPort != 0 ? serverPort : server.port4());
    std::string ss = agentName;
    // The handler owns copies of the port and name, so a later change to agentName does not reach
    // the answer.
    agent.setHandler(kQueryConfig, [port, ss](int, const ReceivedVerb &) {
        VerbBuilder o(kQueryConfigResp, 41);
        o.u8(12, 1);
        o.var(13, text("127.0.0.1"));
        o.var(17, text(port));
        o.var(21, text(ss));
        return std::vector<Bytes>{o.bytes()};
    });
    return true;
}

void LanFreePeers::stopAgent() {
    agent.stop();
}

std::vector<uint32_t> LanFreePeers::serverCodes() const {
    return codesOf(server);
}

std::vector<uint32_t> LanFreePeers::agentCodes() const {
    return codesOf(agent);
}

std::vector<Bytes> LanFreePeers::verbsOf(const StoragePeer &peer, uint32_t code) {
    std::vector<Bytes> out;
    for (const ReceivedVerb &v : peer.received())
        if (v.code == code)
            out.push_back(v.bytes);
    return out;
}

// Verbs recorded before the call count too, so this cannot be used to wait for a second verb of
// the same code.
bool LanFreePeers::waitFor(const StoragePeer &peer, uint32_t code, int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (!verbsOf(peer, code).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches a verb that came during the final sleep, and makes a wait of 0 a
    // single check.
    return !verbsOf(peer, code).empty();
}

} // namespace vudpeer
