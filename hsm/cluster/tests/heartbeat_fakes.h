// Test doubles for the responsiveness service: a clock the test sets, a
// listener that records its events, a transport that records what is sent
// and answers with a chosen result, and a network that wires several
// services' queues together (a node can be taken off it).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hsm/cluster/responsiveness_queue.h"
#include "hsm/cluster/responsiveness_service.h"
#include "hsm/cluster/responsiveness_state.h"

namespace hbtest {

using namespace HSMResponsivenessService;

// Lets responsiveness services run in a test at a time the test sets and without a real network. A
// Network owns Nodes, each a service with its own transport, queue, state and listener; a send
// looks up the addressee's Node and puts the message into that node's queue within the same call.
// All nodes share the network's FakeClock, which moves only through set and advance and is atomic,
// so other threads may read it meanwhile. RecordingListener and RecordingTransport keep text lines
// that a test can compare.
class FakeClock : public ResponsivenessClock {
public:
    explicit FakeClock(time_t t = 1000) : m_now(t) {}
    time_t now() override { return m_now.load(); }
    void set(time_t t) { m_now.store(t); }
    void advance(time_t s) { m_now.fetch_add(s); }

private:
    std::atomic<time_t> m_now;
};

class RecordingListener : public ResponsivenessEventListener {
public:
    void peerAdded(const ResponsivenessPeerId &p) override { add("added", p); }
    void peerRemoved(const ResponsivenessPeerId &p) override { add("removed", p); }
    void peerFailed(const ResponsivenessPeerId &p) override { add("failed", p); }
    void peerOnline(const ResponsivenessPeerId &p) override { add("online", p); }
    void peerOffline(const ResponsivenessPeerId &p) override { add("offline", p); }
    void peerRecovered(const ResponsivenessPeerId &p) override { add("recovered", p); }
    // Returns a copy made under the lock, so the caller can compare it while further callbacks
    // arrive.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m);
        return m_events;
    }
    // Counts whole-text matches: "online b:2" does not count "online b:20".
    int count(const std::string &e) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const std::string &s : m_events)
            n += s == e;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m);
        m_events.clear();
    }

private:
    void add(const char *what, const ResponsivenessPeerId &p) {
        std::lock_guard<std::mutex> l(m);
        m_events.push_back(std::string(what) + " " + p.toString());
    }
    std::mutex m;
    std::vector<std::string> m_events;
};

// One line per send: "join B:2 id 5", "peerfails B:2 C:3", "joinresp B:2 id 5 r 0", ...
class RecordingTransport : public ResponsivenessCommunication {
public:
    // Result of every send. The line is recorded whatever the value, so a send set up to fail
    // still shows in sent.
    int rc = 0;
    // No lock guards this, unlike the listener's events, so sending and reading must not overlap
    // between threads.
    std::vector<std::string> sent;
    int sendJoin(const ResponsivenessPeerId &to, unsigned int id) override {
        return log("join " + to.toString() + " id " + std::to_string(id));
    }
    int sendLeave(const ResponsivenessPeerId &to, unsigned int id) override {
        return log("leave " + to.toString() + " id " + std::to_string(id));
    }
    int sendPing(const ResponsivenessPeerId &to, unsigned int id) override {
        return log("ping " + to.toString() + " id " + std::to_string(id));
    }
    int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &f) override {
        return log("peerfails " + to.toString() + " " + f.toString());
    }
    int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int r) override {
        return log("joinresp " + to.toString() + " id " + std::to_string(id) + " r " +
                   std::to_string(r));
    }
    int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int r) override {
        return log("leaveresp " + to.toString() + " id " + std::to_string(id) + " r " +
                   std::to_string(r));
    }
    int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) override {
        return log("pingresp " + to.toString() + " id " + std::to_string(id));
    }
    // Matches the start of a line only, so the prefix must be long enough to be distinct: "join"
    // also counts "joinresp B:2 id 5 r 0", while "join " with the blank does not. Likewise "ping
    // B:2" counts "ping B:20 id 1", but "ping B:2 id" does not. A line shorter than the prefix
    // never matches.
    int countPrefix(const std::string &prefix) const {
        int n = 0;
        for (const std::string &s : sent)
            n += s.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    int log(const std::string &s) {
        sent.push_back(s);
        return rc;
    }
};

// Declared ahead because NetTransport holds a reference to it, while Network in turn needs the
// complete Node. The send bodies therefore follow Network at the end.
class Network;

// The sender of one node on the network: delivers straight into the
// addressee's queue, or answers 2 when either end is off the network.
class NetTransport : public ResponsivenessCommunication {
public:
    NetTransport(Network &net, const ResponsivenessPeerId &own) : m_net(net), m_own(own) {}
    int sendJoin(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendLeave(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendPing(const ResponsivenessPeerId &to, unsigned int id) override;
    int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &f) override;
    int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int r) override;
    int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int r) override;
    int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) override;

private:
    ResponsivenessReceiver *target(const ResponsivenessPeerId &to);
    Network &m_net;
    ResponsivenessPeerId m_own;
};

struct Node {
    // The members are wired to each other: the queue gets the transport, the service gets the
    // state and the queue. The state starts UNINITIALIZED, so a node takes part only after it has
    // been brought ONLINE, for instance by meshAndJoin.
    Node(Network &net, const ResponsivenessPeerId &id, FakeClock &clock)
        : m_id(id), m_transport(net, id), m_queue(m_transport, clock, 0),
          m_state(ResponsivenessServiceState::UNINITIALIZED),
          m_service(id, m_state, m_queue, clock) {
        m_service.setOneInstancePerHost(1);
        m_service.addListener(&m_listener);
    }
    // m_listener is declared last and so is destroyed before m_service; it has to be taken off the
    // service first.
    ~Node() { m_service.removeListener(&m_listener); }
    // Searches the service's peers for p; -1 cast to the enum stands for a peer this node does not
    // list.
    ResponsivenessPeer::OthersState stateOf(const ResponsivenessPeerId &p) {
        for (const ResponsivenessPeer &r : m_service.peers())
            if (r.m_id == p)
                return r.m_state;
        return static_cast<ResponsivenessPeer::OthersState>(-1);
    }
    // Members are built in this order and destroyed in reverse, whatever the initialiser list
    // says. Each one must stay below those it is given in the constructor.
    ResponsivenessPeerId m_id;
    NetTransport m_transport;
    ResponsivenessAsynchComQueue m_queue;
    ResponsivenessServiceState m_state;
    ResponsivenessService m_service;
    RecordingListener m_listener;
};

// Nodes wired together; passes run in turn at the time the test sets.
class Network {
public:
    // Declared before nodes so that it is destroyed after the services that use it.
    FakeClock clock{1000};
    // Held by pointer so that a Node keeps its address when the vector grows: its parts refer to
    // each other, and add hands out references.
    std::vector<std::unique_ptr<Node>> nodes;
    // Keyed by the id's text; a node without an entry is up.
    std::map<std::string, bool> down;
    std::map<std::string, int> sentKinds; // "ping A:1>B:2" counts
    // Guards down and sentKinds but not nodes, so add all nodes before other threads use the
    // network.
    std::mutex m;

    // The new node is up, but the others do not learn of it here; meshAndJoin or addPossiblePeer
    // does that.
    Node &add(const std::string &host, unsigned int port) {
        nodes.emplace_back(new Node(*this, ResponsivenessPeerId(host, port), clock));
        return *nodes.back();
    }
    Node *find(const ResponsivenessPeerId &id) {
        for (auto &n : nodes)
            if (n->m_id == id)
                return n.get();
        return nullptr;
    }
    bool isDown(const ResponsivenessPeerId &id) {
        std::lock_guard<std::mutex> l(m);
        // Looking up an unknown id inserts false, which is why new nodes count as up.
        return down[id.toString()];
    }
    void setDown(const ResponsivenessPeerId &id, bool d) {
        std::lock_guard<std::mutex> l(m);
        down[id.toString()] = d;
    }
    void count(const std::string &kind, const ResponsivenessPeerId &from,
               const ResponsivenessPeerId &to) {
        std::lock_guard<std::mutex> l(m);
        sentKinds[kind + " " + from.toString() + ">" + to.toString()]++;
    }
    // The key names the direction, so "ping A:1>B:2" and "ping B:2>A:1" are separate; one never
    // counted gives 0.
    int sentCount(const std::string &key) {
        std::lock_guard<std::mutex> l(m);
        return sentKinds[key];
    }
    // Every node knows every other and is brought ONLINE.
    void meshAndJoin() {
        for (auto &a : nodes) {
            ResponsivenessServiceState::MyState on = ResponsivenessServiceState::ONLINE;
            a->m_state.changeState(on);
            a->m_service.runPass(); // UNINITIALIZED -> ONLINE resets the queue first
            // The list includes the node itself. No pass follows here, so the test must run passes
            // before the services act on these peers.
            for (auto &b : nodes)
                a->m_queue.addPossiblePeer(b->m_id);
        }
    }
    // One pass of every node at time t.
    void passAt(time_t t) {
        clock.set(t);
        // Nodes run in the order they were added. A later node can already find in its queue what
        // an earlier one sent in this pass; an answer to the earlier node waits for its next pass.
        for (auto &n : nodes)
            n->m_service.runPass();
    }
    // Passes every half second from the current time up to t (inclusive),
    // as the thread would make them.
    void runUntil(time_t t) {
        // The clock holds whole seconds, so the half-second step is a second pass at the same
        // time. From 1000, runUntil(1002) visits 1000, 1001 and 1002, six passes per node. A
        // following runUntil(1003) starts at 1002 again, and a t before the current time runs
        // nothing.
        for (time_t s = clock.now(); s <= t; s++) {
            passAt(s);
            for (auto &n : nodes)
                n->m_service.runPass();
        }
    }
};

// Returns null when either end is down or no node has that id, and the send functions turn this
// into 2. The check is made at sending time, so taking a node down does not remove what is already
// in its queue.
inline ResponsivenessReceiver *NetTransport::target(const ResponsivenessPeerId &to) {
    if (m_net.isDown(m_own) || m_net.isDown(to))
        return nullptr;
    Node *n = m_net.find(to);
    return n == nullptr ? nullptr : &n->m_queue;
}
inline int NetTransport::sendJoin(const ResponsivenessPeerId &to, unsigned int id) {
    // Counted before the addressee is looked up, here and in the other sends, so attempts to reach
    // a node that is down are included.
    m_net.count("join", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    // Passes the service's own version constant, so the addressee is told the version it is built
    // with itself.
    r->incomingJoin(ResponsivenessService::m_serviceVersion, m_own, id);
    // 0 means only that the message was put into the queue; the peer's answer comes back as a
    // separate joinResponse.
    return 0;
}
inline int NetTransport::sendLeave(const ResponsivenessPeerId &to, unsigned int id) {
    m_net.count("leave", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    r->incomingLeave(m_own, id);
    return 0;
}
inline int NetTransport::sendPing(const ResponsivenessPeerId &to, unsigned int id) {
    m_net.count("ping", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    r->incomingPing(m_own, id);
    return 0;
}
inline int NetTransport::sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &f) {
    m_net.count("peerfails", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    // m_own is the node reporting and f the peer reported as failed. The count above leaves f out,
    // so reports about different peers add up under one key.
    r->peerFails(m_own, f);
    return 0;
}
inline int NetTransport::sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int rc) {
    m_net.count("joinresp", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    // rc is the answer carried to the peer that asked, with the id of its request; the return
    // value below tells only whether it was delivered.
    r->joinResponse(ResponsivenessService::m_serviceVersion, m_own, id, rc);
    return 0;
}
inline int NetTransport::sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int rc) {
    m_net.count("leaveresp", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    r->leaveResponse(m_own, id, rc);
    return 0;
}
inline int NetTransport::sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) {
    m_net.count("pingresp", m_own, to);
    ResponsivenessReceiver *r = target(to);
    if (r == nullptr)
        return 2;
    // A ping answer carries the id but no result: its arrival is the whole message.
    r->pingResponse(m_own, id);
    return 0;
}

} // namespace hbtest
