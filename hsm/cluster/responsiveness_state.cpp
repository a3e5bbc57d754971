// The local membership state and the peer record.
#include "hsm/cluster/responsiveness_state.h"

#include "messages/trace.h"

// Keeps this node's membership state and, for each other node, a record of how it answers pings.
// The node's own state sits behind a mutex, and changeState checks and makes a transition in one
// locked step. The peer record holds no lock, so code that shares one between threads has to
// serialise the calls itself. Its miss counter grows through pingMissed and returns to zero
// through accepted pings, state changes to ONLINE or OFFLINE, and reset.
static const char trSrcFile[] = "responsiveness_state";

namespace HSMResponsivenessService {

ResponsivenessServiceState::MyState ResponsivenessServiceState::getState() const {
    // The result is a snapshot that another thread may outdate at once. To act on the state, call
    // changeState and look at its result instead of testing here first.
    pthread_mutex_lock(&m_mutex.m_mutex);
    MyState s = m_state;
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return s;
}

std::string ResponsivenessServiceState::stateString(const MyState &state) {
    switch (state) {
    case UNINITIALIZED:
        return "UNINITIALIZED";
    case ONLINE:
        return "ONLINE";
    case LEAVING:
        return "LEAVING";
    case OFFLINE:
        return "OFFLINE";
    }
    return "";
}

// Refused are LEAVING to ONLINE, ONLINE to OFFLINE, and LEAVING from anything but ONLINE. An
// online node thus reaches OFFLINE through LEAVING. Asking for the current state succeeds without
// a change, and UNINITIALIZED as a target has no check.
int ResponsivenessServiceState::changeState(const MyState &target) {
    const char *fn = "ResponsivenessServiceState::changeState";
    pthread_mutex_lock(&m_mutex.m_mutex);
    MyState cur = m_state;
    TRACE(TR_SM, "%s: going to change state from %s to %s.\n", fn, stateString(cur).c_str(),
          stateString(target).c_str());
    int rc = 1;
    if (target == cur) {
        TRACE(TR_SM, "%s: already in that state.\n", fn);
    } else if (target == ONLINE) {
        if (cur == LEAVING) {
            TRACE(TR_SM, "%s: ERROR not changing state, you must be in OFFLINE state to go ONLINE.\n",
                  fn);
            rc = 0;
        }
    } else if (target == LEAVING) {
        if (cur != ONLINE) {
            TRACE(TR_SM, "%s: ERROR not changing state, you must be in ONLINE state to go LEAVING.\n",
                  fn);
            rc = 0;
        }
    } else if (target == OFFLINE) {
        if (cur == ONLINE) {
            TRACE(TR_SM,
                  "%s: ERROR not changing state, you must be in LEAVING or UNINITIALIZED to go "
                  "OFFLINE.\n",
                  fn);
            rc = 0;
        }
    }
    if (rc == 1)
        m_state = target;
    pthread_mutex_unlock(&m_mutex.m_mutex);
    return rc;
}

ResponsivenessPeer::ResponsivenessPeer(const ResponsivenessPeerId &id, time_t now)
    : m_id(id), m_discoveryTime(now) {}

void ResponsivenessPeer::discoveryReceived(time_t now) { m_discoveryTime = now; }

void ResponsivenessPeer::pingReceived(int active, time_t now) {
    const char *fn = "ResponsivenessPeer::pingReceived";
    if (active) {
        // A reply to our own ping ends the run of passive pings, so three more are accepted after
        // it.
        m_passivePings = 0;
    } else {
        // Passive pings one to three count as signs of life; the fourth returns here and leaves
        // the ping time and the misses alone. A node that pings us but never answers therefore
        // still collects misses.
        if (m_passivePings >= 3) {
            TRACE(TR_SM, "%s: peer %s, 3 passive pings in a row, not resetting interval.\n", fn,
                  m_id.toString().c_str());
            return;
        }
        m_passivePings++;
    }
    m_lastPingTime = now;
    TRACE(TR_SM, "%s: peer %s answered to a ping.\n", fn, m_id.toString().c_str());
    resetPingMisses();
}

void ResponsivenessPeer::pingMissed() {
    m_pingMisses++;
    TRACE(TR_SM, "%s: peer %s missed a ping, total: %u\n", "ResponsivenessPeer::pingMissed",
          m_id.toString().c_str(), m_pingMisses);
}

void ResponsivenessPeer::resetPingMisses() {
    if (m_pingMisses != 0) {
        TRACE(TR_SM, "%s: resetting peer's %s total ping misses of %u to 0\n",
              "ResponsivenessPeer::resetPingMisses", m_id.toString().c_str(), m_pingMisses);
        m_pingMisses = 0;
    }
}

int ResponsivenessPeer::setState(OthersState state) {
    TRACE(TR_SM, "%s: peer %s going to change state from %s to %s.\n",
          "ResponsivenessPeer::setState", m_id.toString().c_str(), stateString(m_state).c_str(),
          stateString(state).c_str());
    // A change to FAILED keeps the miss count, so toString still shows how many pings led to it.
    if (state == OFFLINE || state == ONLINE)
        resetPingMisses();
    m_state = state;
    return 1;
}

void ResponsivenessPeer::reset() {
    TRACE(TR_SM, "%s: resetting misses and state of peer %s.\n", "ResponsivenessPeer::reset",
          m_id.toString().c_str());
    m_pingMisses = 0;
    m_state = OFFLINE;
    m_suspected = 0;
}

std::string ResponsivenessPeer::toString() const {
    return m_id.toString() + " state: " + stateString(m_state) +
           " ping misses: " + std::to_string(m_pingMisses);
}

std::string ResponsivenessPeer::stateString(OthersState state) {
    switch (state) {
    case OFFLINE:
        return "OFFLINE";
    case ONLINE:
        return "ONLINE";
    case FAILED:
        return "FAILED";
    }
    return "";
}

} // namespace HSMResponsivenessService
