// The one entry point to the responsiveness service for the rest of the
// system: builds and wires the transport, the queue, the service with its
// thread, the state and the status listener, and offers init, join, leave,
// fail, shutdown, the peer and listener registration and the status list.
#pragma once

#include <string>
#include <vector>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/cluster/responsiveness_queue.h"
#include "hsm/cluster/responsiveness_service.h"
#include "hsm/cluster/responsiveness_state.h"

namespace HSMResponsivenessService {

// The daemon side of the transport: this node's identity, the incoming
// channel that delivers into a receiver, and the outgoing sender.
class ResponsivenessEndpoint {
public:
    // This node's host name up to its first dot; 0 when it cannot be had.
    virtual int getServiceHostname(std::string &host) = 0;
    // Starts the incoming channel; may throw cTextException.
    virtual int startup() = 0;
    // The service port of the incoming channel; may throw cTextException.
    virtual int getServicePort() = 0;
    virtual void setReceiver(ResponsivenessReceiver *receiver) = 0;
    virtual void removeReceiver() = 0;
    virtual int shutdown() = 0;
    // A sender that speaks for own; the caller owns it.
    virtual ResponsivenessCommunication *createSender(const ResponsivenessPeerId &own) = 0;

protected:
    ~ResponsivenessEndpoint() = default;
};

class ResponsivenessFacade {
public:
    explicit ResponsivenessFacade(ResponsivenessEndpoint &endpoint,
                                  ResponsivenessClock &clock = systemResponsivenessClock());
    ~ResponsivenessFacade();
    ResponsivenessFacade(const ResponsivenessFacade &) = delete;
    ResponsivenessFacade &operator=(const ResponsivenessFacade &) = delete;

    void init();
    int join();
    int leave();
    int fail();
    void shutdown();
    bool isJoined() const;
    int addPeer(std::string host, unsigned int port);
    int removePeer(std::string host, unsigned int port);
    // Queues every member of the list as a peer; the number queued.
    int addPeers(const ResponsivenessPeerList &list);
    int addListener(ResponsivenessEventListener *listener);
    int removeListener(ResponsivenessEventListener *listener);
    std::vector<ResponsivenessStatusListener::PeerStatus> getStatus() const;

    const ResponsivenessPeerId &ownId() const { return m_ownId; }
    ResponsivenessService *service() { return m_service; }

private:
    void tearDown();

    ResponsivenessEndpoint &m_endpoint;
    ResponsivenessClock &m_clock;
    int m_initialized = 0;
    ResponsivenessPeerId m_ownId;
    ResponsivenessCommunication *m_sender = nullptr;
    ResponsivenessAsynchComQueue *m_queue = nullptr;
    ResponsivenessServiceState m_state;
    ResponsivenessService *m_service = nullptr;
    ResponsivenessStatusListener m_statusListener;
};

} // namespace HSMResponsivenessService
