// A storage agent of the tests' own scripting on 127.0.0.1, for attacks on
// the LAN-free proxy: each connection accepted runs the script given, which
// reads and writes raw bytes (verbs framed or not, cut short, too long, or
// none at all) and can watch whether the proxy closes its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// One accepted connection, as the script sees it.
class HostileLink {
public:
    explicit HostileLink(int fd) : fd_(fd) {}
    // The next whole verb (short or extended header), or empty when none
    // came in the time given or the proxy closed its end.
    Bytes readVerb(int milliseconds = 10000);
    // Reads verbs until one of the code comes (true) or none more does.
    bool readUntil(uint32_t code, int milliseconds = 10000);
    // Writes every byte; false when the proxy's end is gone.
    bool write(const Bytes &bytes);
    // Waits until the proxy closes its end (true) or the time passes;
    // whatever it sends meanwhile is read and dropped.
    bool closedByProxy(int milliseconds);
    // Codes of the verbs readVerb returned, in order.
    std::vector<uint32_t> codes;

private:
    bool readExactly(uint8_t *to, size_t n, int milliseconds);
    int fd_;
};

class HostileAgent {
public:
    using Script = std::function<void(int connection, HostileLink &link)>;
    HostileAgent() = default;
    ~HostileAgent(); // stops
    HostileAgent(const HostileAgent &) = delete;
    HostileAgent &operator=(const HostileAgent &) = delete;

    // Listens on an ephemeral port of 127.0.0.1; false when it cannot.
    bool start(Script script);
    // Closes the listener and every connection, joins the threads.
    void stop();
    uint16_t port() const { return port_; }
    int connections() const { return accepted_.load(); }

private:
    void acceptLoop();
    Script script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
    std::vector<int> fds_;
};

// The verbs of a well-behaved agent's first session: its IdentifyResp (the
// bytes given) to Identify, a QueryConfigResp naming the server's port and
// the agent's name to QueryConfig, then the proxy's SignOff awaited.
// False when the proxy did not go through them.
bool answerAsAgent(HostileLink &link, const Bytes &identifyResp, const Bytes &queryConfigResp);
// A QueryConfigResp with the three texts as given.
Bytes queryConfigResp(const std::string &address, const std::string &port,
                      const std::string &agentName);

} // namespace vudpeer
