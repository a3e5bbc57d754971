// The identity of a node's responsiveness service, the listener interface
// for peer events, the listener list of the service and the status listener
// that remembers the last known state of every peer.  Also the clock and the
// peer list that the service is given from outside.
#pragma once

#include <ctime>
#include <pthread.h>
#include <string>
#include <vector>

#include "hsm/common/sync_object.h"

namespace HSMResponsivenessService {

// Host name up to its first dot and the service port of its watch daemon.
struct ResponsivenessPeerId {
    std::string m_hostName;
    unsigned int m_port = 0;

    ResponsivenessPeerId() = default;
    ResponsivenessPeerId(const std::string &host, unsigned int port)
        : m_hostName(host), m_port(port) {}

    bool operator==(const ResponsivenessPeerId &o) const {
        return m_port == o.m_port && m_hostName == o.m_hostName;
    }
    bool operator!=(const ResponsivenessPeerId &o) const { return !(*this == o); }
    bool operator<(const ResponsivenessPeerId &o) const {
        int c = m_hostName.compare(o.m_hostName);
        if (c != 0)
            return c < 0;
        return m_port < o.m_port;
    }
    // "host:port"
    std::string toString() const;
};

class ResponsivenessEventListener {
public:
    virtual void peerAdded(const ResponsivenessPeerId &peer) = 0;
    virtual void peerRemoved(const ResponsivenessPeerId &peer) = 0;
    virtual void peerFailed(const ResponsivenessPeerId &peer) = 0;
    virtual void peerOnline(const ResponsivenessPeerId &peer) = 0;
    virtual void peerOffline(const ResponsivenessPeerId &peer) = 0;
    virtual void peerRecovered(const ResponsivenessPeerId &peer) = 0;

protected:
    ~ResponsivenessEventListener() = default;
};

// The service's listeners.  A notification runs the listeners without the
// list's lock held, so a listener may add or remove listeners from its
// callback.  A listener removed while a notification is under way is not
// called any more, and removeListener (from any other thread) returns only
// once no callback of that listener is running, so the caller may destroy
// it right after.
class ResponsivenessListenerManager {
public:
    ResponsivenessListenerManager();
    virtual ~ResponsivenessListenerManager();
    ResponsivenessListenerManager(const ResponsivenessListenerManager &) = delete;
    ResponsivenessListenerManager &operator=(const ResponsivenessListenerManager &) = delete;

    int addListener(ResponsivenessEventListener *listener);
    int removeListener(ResponsivenessEventListener *listener);

    void notifyAdded(const ResponsivenessPeerId &peer);
    void notifyRemoved(const ResponsivenessPeerId &peer);
    void notifyFailed(const ResponsivenessPeerId &peer);
    void notifyOnline(const ResponsivenessPeerId &peer);
    void notifyOffline(const ResponsivenessPeerId &peer);
    void notifyRecovered(const ResponsivenessPeerId &peer);

private:
    typedef void (ResponsivenessEventListener::*Event)(const ResponsivenessPeerId &);
    void notify(const char *fn, const char *what, Event event, const ResponsivenessPeerId &peer);
    bool isRegistered(ResponsivenessEventListener *listener) const;

    std::vector<ResponsivenessEventListener *> m_listeners;
    cSyncObjectMutex m_mutex;
    pthread_cond_t m_idle;
    // The callbacks running now: the listener and the thread that runs it.
    struct Active {
        ResponsivenessEventListener *listener;
        pthread_t thread;
    };
    std::vector<Active> m_active;
    bool runningElsewhere(ResponsivenessEventListener *listener) const;
};

// Something that knows the nodes that should be peers (the node set).
class ResponsivenessPeerList {
public:
    virtual std::vector<ResponsivenessPeerId> peers() const = 0;

protected:
    ~ResponsivenessPeerList() = default;
};

// Seconds of the clock that the queue and the service measure time with.
class ResponsivenessClock {
public:
    virtual time_t now() = 0;

protected:
    ~ResponsivenessClock() = default;
};

// The system clock (time()).
ResponsivenessClock &systemResponsivenessClock();

} // namespace HSMResponsivenessService

// Keeps the last known state of every peer for the facade's status list.
class ResponsivenessStatusListener : public HSMResponsivenessService::ResponsivenessEventListener {
public:
    struct PeerStatus {
        HSMResponsivenessService::ResponsivenessPeerId m_peer;
        int m_status = 0; // 0 OFFLINE, 1 ONLINE, 2 FAILED
    };

    ResponsivenessStatusListener() = default;
    virtual ~ResponsivenessStatusListener() = default;

    void peerAdded(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerRemoved(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerFailed(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerOnline(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerOffline(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;
    void peerRecovered(const HSMResponsivenessService::ResponsivenessPeerId &peer) override;

    std::vector<PeerStatus> getStatus() const;

private:
    void setStatus(const HSMResponsivenessService::ResponsivenessPeerId &peer, int status);

    mutable cSyncObjectMutex m_mutex;
    std::vector<PeerStatus> m_peers;
};
