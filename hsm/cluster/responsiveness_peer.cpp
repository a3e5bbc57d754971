// Peer identities, the listener list and the status listener.
#include "hsm/cluster/responsiveness_peer.h"

#include <algorithm>

#include "messages/trace.h"

// Spreads peer events to registered listeners and keeps a status table fed by such events. notify
// copies the listener list, then for each entry checks the registration again, records the running
// callback in m_active, calls it without the mutex and wakes waiters on m_idle when it ends.
// removeListener relies on that record to wait for callbacks in other threads. The status listener
// has a mutex and peer list of its own, changed by its callbacks and handed out as a copy by
// getStatus.
static const char trSrcFile[] = "responsiveness_peer";

namespace HSMResponsivenessService {

std::string ResponsivenessPeerId::toString() const {
    return m_hostName + ":" + std::to_string(m_port);
}

namespace {
class SystemClock : public ResponsivenessClock {
public:
    time_t now() override { return time(nullptr); }
};
} // namespace

// The local static is built on the first call, which C++ makes thread-safe, so the reference can
// serve as a default argument whatever the order of static initialization.
ResponsivenessClock &systemResponsivenessClock() {
    static SystemClock clock;
    return clock;
}

ResponsivenessListenerManager::ResponsivenessListenerManager() {
    pthread_cond_init(&m_idle, nullptr);
}

// No notify or removeListener may still be running here, since both use the mutex and the
// condition that go away.
ResponsivenessListenerManager::~ResponsivenessListenerManager() {
    pthread_mutex_lock(&m_mutex.m_mutex);
    m_listeners.clear();
    pthread_mutex_unlock(&m_mutex.m_mutex);
    pthread_cond_destroy(&m_idle);
}

// Takes no lock itself; the caller must hold m_mutex.
bool ResponsivenessListenerManager::isRegistered(ResponsivenessEventListener *listener) const {
    return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

int ResponsivenessListenerManager::addListener(ResponsivenessEventListener *listener) {
    const char *fn = "ResponsivenessListenerManager::addListener";
    int added = 0;
    pthread_mutex_lock(&m_mutex.m_mutex);
    // Null and duplicates are refused with 0. As a listener is in the list at most once, a single
    // erase in removeListener is enough.
    if (listener != nullptr && !isRegistered(listener)) {
        TRACE(TR_SM, "%s: adding new listener to responsiveness service.\n", fn);
        m_listeners.push_back(listener);
        added = 1;
    } else {
        TRACE(TR_SM, "%s: listener does allready exist in responsiveness service, not adding.\n",
              fn);
    }
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return added;
}

// Call with m_mutex held. Entries of the calling thread are left out, because a callback that
// removes its own listener would otherwise wait for itself forever.
bool ResponsivenessListenerManager::runningElsewhere(ResponsivenessEventListener *listener) const {
    for (const Active &a : m_active)
        if (a.listener == listener && !pthread_equal(a.thread, pthread_self()))
            return true;
    return false;
}

int ResponsivenessListenerManager::removeListener(ResponsivenessEventListener *listener) {
    const char *fn = "ResponsivenessListenerManager::removeListener";
    int removed = 0;
    pthread_mutex_lock(&m_mutex.m_mutex);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) {
        TRACE(TR_SM, "%s: removing listener from responsiveness service.\n", fn);
        m_listeners.erase(it);
        removed = 1;
    } else {
        TRACE(TR_SM, "%s: listener does not exist in responsiveness service.\n", fn);
    }
    // A callback of this listener running in another thread ends before the
    // caller may free it; from inside its own callback there is nothing to
    // wait for.
    while (runningElsewhere(listener))
        pthread_cond_wait(&m_idle, &m_mutex.m_mutex);
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return removed;
}

void ResponsivenessListenerManager::notify(const char *fn, const char *what, Event event,
                                           const ResponsivenessPeerId &peer) {
    pthread_mutex_lock(&m_mutex.m_mutex);
    // The copy lets callbacks change m_listeners during the loop. A listener added after this
    // point misses the current event.
    std::vector<ResponsivenessEventListener *> copy = m_listeners;
    pthread_mutex_unlock(&m_mutex.m_mutex);
    TRACE(TR_SM, "%s: notifying %u listeners about %s %s.\n", fn,
          static_cast<unsigned>(copy.size()), peer.toString().c_str(), what);
    for (ResponsivenessEventListener *listener : copy) {
        pthread_mutex_lock(&m_mutex.m_mutex);
        // This check and the entry in m_active share one locked section. A concurrent
        // removeListener thus either erases the listener first, and it is skipped, or finds the
        // entry and waits.
        if (!isRegistered(listener)) {
            pthread_mutex_unlock(&m_mutex.m_mutex);
            continue;
        }
        Active me = {listener, pthread_self()};
        m_active.push_back(me);
        pthread_mutex_unlock(&m_mutex.m_mutex);
        auto done = [this, &me] {
            pthread_mutex_lock(&m_mutex.m_mutex);
            // A nested notification in the same thread can leave two equal entries, so just one is
            // erased for each finished callback.
            for (auto it = m_active.begin(); it != m_active.end(); ++it)
                if (it->listener == me.listener && pthread_equal(it->thread, me.thread)) {
                    m_active.erase(it);
                    break;
                }
            // Broadcast rather than signal, because the waiting threads may be waiting for
            // different listeners.
            pthread_cond_broadcast(&m_idle);
            pthread_mutex_unlock(&m_mutex.m_mutex);
        };
        try {
            (listener->*event)(peer);
        } catch (...) {
            // Without this a throwing callback would leave its entry behind and removeListener in
            // another thread would wait forever. The exception goes on to the caller, and the
            // remaining listeners miss the event.
            done();
            throw;
        }
        done();
    }
}

void ResponsivenessListenerManager::notifyAdded(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyAdded", "being added to service",
           &ResponsivenessEventListener::peerAdded, peer);
}
void ResponsivenessListenerManager::notifyRemoved(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyRemoved", "being removed from service",
           &ResponsivenessEventListener::peerRemoved, peer);
}
void ResponsivenessListenerManager::notifyFailed(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyFailed", "failing",
           &ResponsivenessEventListener::peerFailed, peer);
}
void ResponsivenessListenerManager::notifyOnline(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyOnline", "being online",
           &ResponsivenessEventListener::peerOnline, peer);
}
void ResponsivenessListenerManager::notifyOffline(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyOffline", "being offline",
           &ResponsivenessEventListener::peerOffline, peer);
}
void ResponsivenessListenerManager::notifyRecovered(const ResponsivenessPeerId &peer) {
    notify("ResponsivenessListenerManager::notifyRecovered", "being recovered",
           &ResponsivenessEventListener::peerRecovered, peer);
}

} // namespace HSMResponsivenessService

using HSMResponsivenessService::ResponsivenessPeerId;

// A known peer is set back to 0 instead of being entered twice, so the list holds one entry per
// peer.
void ResponsivenessStatusListener::peerAdded(const ResponsivenessPeerId &peer) {
    pthread_mutex_lock(&m_mutex.m_mutex);
    bool found = false;
    for (PeerStatus &s : m_peers)
        if (s.m_peer == peer) {
            s.m_status = 0;
            found = true;
        }
    if (!found) {
        PeerStatus s;
        s.m_peer = peer;
        s.m_status = 0;
        m_peers.push_back(s);
    }
    pthread_mutex_unlock(&m_mutex.m_mutex);
}

void ResponsivenessStatusListener::peerRemoved(const ResponsivenessPeerId &peer) {
    pthread_mutex_lock(&m_mutex.m_mutex);
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it)
        if (it->m_peer == peer) {
            m_peers.erase(it);
            // The erase has invalidated the iterator, and there is no second entry to look for.
            break;
        }
    pthread_mutex_unlock(&m_mutex.m_mutex);
}

// An event for a peer that is not in the list changes nothing; only peerAdded creates entries.
void ResponsivenessStatusListener::setStatus(const ResponsivenessPeerId &peer, int status) {
    pthread_mutex_lock(&m_mutex.m_mutex);
    for (PeerStatus &s : m_peers)
        if (s.m_peer == peer)
            s.m_status = status;
    pthread_mutex_unlock(&m_mutex.m_mutex);
}

void ResponsivenessStatusListener::peerFailed(const ResponsivenessPeerId &peer) {
    setStatus(peer, 2);
}
void ResponsivenessStatusListener::peerOnline(const ResponsivenessPeerId &peer) {
    setStatus(peer, 1);
}
void ResponsivenessStatusListener::peerOffline(const ResponsivenessPeerId &peer) {
    setStatus(peer, 0);
}
// Recovery is stored like coming online, so a failed peer goes from 2 to 1.
void ResponsivenessStatusListener::peerRecovered(const ResponsivenessPeerId &peer) {
    peerOnline(peer);
}

std::vector<ResponsivenessStatusListener::PeerStatus> ResponsivenessStatusListener::getStatus() const {
    pthread_mutex_lock(&m_mutex.m_mutex);
    std::vector<PeerStatus> copy = m_peers;
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return copy;
}
