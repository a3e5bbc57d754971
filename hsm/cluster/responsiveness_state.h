// The membership state of this node in the responsiveness service, with the
// changes it allows, and the record the service keeps for each other node.
#pragma once

#include <ctime>
#include <string>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/common/sync_object.h"

namespace HSMResponsivenessService {

class ResponsivenessServiceState {
public:
    enum MyState : int { UNINITIALIZED = 0, ONLINE = 1, LEAVING = 2, OFFLINE = 3 };

    explicit ResponsivenessServiceState(MyState initial) : m_state(initial) {}
    ResponsivenessServiceState(const ResponsivenessServiceState &) = delete;
    ResponsivenessServiceState &operator=(const ResponsivenessServiceState &) = delete;

    MyState getState() const;
    // 1 when the state now is target, 0 when the change is refused.
    int changeState(const MyState &target);
    static std::string stateString(const MyState &state);

private:
    MyState m_state;
    mutable cSyncObjectMutex m_mutex;
};

class ResponsivenessPeer {
public:
    enum OthersState : int { OFFLINE = 0, ONLINE = 1, FAILED = 2 };

    // now: the discovery time.
    ResponsivenessPeer(const ResponsivenessPeerId &id, time_t now);

    void discoveryReceived(time_t now);
    // active: the node replied to our ping; 0: the node pinged us.
    void pingReceived(int active, time_t now);
    void pingMissed();
    void resetPingMisses();
    int setState(OthersState state);
    void reset();
    std::string toString() const;
    static std::string stateString(OthersState state);

    ResponsivenessPeerId m_id;
    OthersState m_state = OFFLINE;
    unsigned int m_pingMisses = 0;
    time_t m_lastPingTime = 0;
    time_t m_discoveryTime = 0;
    unsigned int m_passivePings = 0;
    // Another node reported this one failing; our own check ping is out.
    int m_suspected = 0;
};

} // namespace HSMResponsivenessService
