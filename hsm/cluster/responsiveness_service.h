// The responsiveness (heartbeat) service: one instance per node keeps the
// table of the other nodes' instances, joins and leaves the group, pings the
// online peers and declares a peer failed when it stops replying.  Its own
// thread wakes every half second; everything it sends and receives goes
// through the asynchronous communication queue.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <pthread.h>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/cluster/responsiveness_queue.h"
#include "hsm/cluster/responsiveness_state.h"
#include "hsm/cluster/thread_base.h"

namespace HSMResponsivenessService {

class ResponsivenessService : public cThreadBase {
public:
    static const unsigned int m_serviceVersion = 610;

    ResponsivenessService(const ResponsivenessPeerId &own, ResponsivenessServiceState &state,
                          ResponsivenessAsynchCommunication &communication,
                          ResponsivenessClock &clock = systemResponsivenessClock());
    virtual ~ResponsivenessService();

    // State OFFLINE and the thread started; throws cTextException when the
    // thread cannot be started after a few attempts.
    void init();
    int join();
    int leave();
    int fail();
    int addListener(ResponsivenessEventListener *listener);
    int removeListener(ResponsivenessEventListener *listener);

    void setOneInstancePerHost(int on) { m_oneInstancePerHost = on; }
    void setDeadEntryCleanup(int on) { m_deadEntryCleanup = on; }
    bool isInitialized() const { return m_initialized != 0; }

    // One pass of the main loop without its pause: the reaction to a state
    // change, the periodic work of the state, the message queue and the
    // dead-entry clean-up.  The thread runs it every half second; tests
    // drive it directly.
    void runPass();

    // A copy of the peer table's records, in table order (for the tests and
    // the trace of the status).
    std::vector<ResponsivenessPeer> peers() const;

    void ThreadFunc() override;

    // Message handling (service thread only).
    void processMessageQueue();
    void messageRequestJoin(const ResponsivenessInternalMessage &m);
    void messageRequestPing(const ResponsivenessInternalMessage &m);
    void messageRequestLeave(const ResponsivenessInternalMessage &m);
    void messageResponseJoin(unsigned int version, const ResponsivenessPeerId &peer, int response);
    void messageResponsePing(const ResponsivenessPeerId &peer);
    void messageResponseLeave(const ResponsivenessPeerId &peer, int response);
    void timedOutResponseJoin(const ResponsivenessPeerId &peer);
    void timedOutResponsePing(const ResponsivenessPeerId &peer);
    void timedOutResponseLeave(const ResponsivenessPeerId &peer);
    void messagePeerFails(const ResponsivenessPeerId &sender, const ResponsivenessPeerId &failed);
    void messageAddPeer(const ResponsivenessPeerId &peer);
    void messageRemovePeer(const ResponsivenessPeerId &peer);
    int markPeerOnline(const ResponsivenessPeerId &peer);
    int markPeerOffline(const ResponsivenessPeerId &peer);
    int markPeerFailed(const ResponsivenessPeerId &peer);

protected:
    // Starts the thread; 0 or the error number.  A seam for the tests.
    virtual int startThread();
    void StopRequested() override;

private:
    typedef std::map<ResponsivenessPeerId, ResponsivenessPeer *> PeerTable;

    int doLeave(int force);
    void onlineWork(time_t now);
    void leavingWork(time_t now);
    void pingCheck(time_t now);
    void sendLeaveRequests();
    void announceOurFailure();
    void resetPeerTable();
    void deadEntryCleanup(time_t now);
    ResponsivenessPeer *find(const ResponsivenessPeerId &peer);
    bool anyPeerOnline() const;
    void passDone();

    ResponsivenessPeerId m_ownId;
    ResponsivenessServiceState &m_state;
    ResponsivenessAsynchCommunication &m_communication;
    ResponsivenessClock &m_clock;
    ResponsivenessListenerManager m_listeners;
    PeerTable m_peers;
    // Held by the service thread for a whole pass and by peers(); recursive,
    // so a listener called from the pass may read the table too.
    mutable pthread_mutex_t m_tableMutex;
    int m_oneInstancePerHost = 0;
    std::atomic<int> m_forcedLeave{0};
    int m_initialized = 0;
    unsigned int m_leaveWaitLimit = 120;
    int m_deadEntryCleanup = 0;
    int m_deadEntryLimit = 345600;
    int m_deadEntryCheckInterval = 3600;
    time_t m_lastDeadEntryCheck = 0;
    int m_joinInterval = 20;
    time_t m_lastJoin = 0;
    int m_leaveInterval = 5;
    time_t m_lastLeave = 0;
    int m_pingInterval = 30;
    time_t m_lastPingCheck = 0;
    unsigned int m_pingMissesAllowed = 1;
    ResponsivenessServiceState::MyState m_previousState = ResponsivenessServiceState::UNINITIALIZED;
    int m_loopTraced = 0;

    // The pause between passes, and the wake-up of a waiting leave.
    cSyncObjectMutex m_waitMutex;
    pthread_cond_t m_wake;
    pthread_cond_t m_passed;
    int m_stop = 0;
};

} // namespace HSMResponsivenessService
