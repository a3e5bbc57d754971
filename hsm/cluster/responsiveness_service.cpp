// The responsiveness service: lifecycle, main loop, peer table and message
// handling.
#include "hsm/cluster/responsiveness_service.h"

#include <cerrno>
#include <cstring>

#include "foundation/text_exception.h"
#include "messages/trace.h"
#include "platform/threads.h"

// Runs a background loop that tracks which other nodes respond, by exchanging join, ping and leave
// messages with them. The public calls mostly just change the shared state m_state. Each pass of
// the loop compares that state with the one seen on the pass before, does the periodic sending it
// calls for, and then drains the message queue into handlers that move peers between ONLINE,
// OFFLINE and FAILED and notify the listeners. The peer table owns its entries and is guarded by
// m_tableMutex, while m_waitMutex guards the stop flag and the timed waits. init must succeed
// before join, leave or fail have an effect.
static const char trSrcFile[] = "responsiveness_service";

namespace HSMResponsivenessService {

typedef ResponsivenessServiceState S;
typedef ResponsivenessPeer P;
typedef ResponsivenessInternalMessage M;

namespace {

// Waits on cond until pred holds or ms milliseconds have passed on the
// monotonic clock; the mutex is held by the caller.
template <typename Pred>
void timedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, int ms, Pred pred) {
    // The deadline is absolute, so wake-ups that find pred still false do not lengthen the wait.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects a nanosecond part of a full second or more, so the excess is
    // carried over. With ms = 500 and tv_nsec at 700000000 the sum is 1200000000, which becomes
    // one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // pred is tested before the first wait, so a condition that already holds returns without
    // blocking, and it is tested again after each wake-up because a condition variable may wake
    // spuriously.
    while (!pred()) {
        if (pthread_cond_timedwait(cond, mutex, &deadline) == ETIMEDOUT)
            break;
    }
}

// A condition variable measures its deadline on the realtime clock by default. Both conditions
// must be set to the monotonic clock, because timedWait computes its deadlines there; with mixed
// clocks the waits would end at unrelated times.
void initMonotonicCond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Holds the mutex for the length of a scope, so the early returns in the code below cannot leave
// it locked. Copying is deleted because a copy would unlock the same mutex a second time.
class TableLock {
public:
    explicit TableLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~TableLock() { pthread_mutex_unlock(m_); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    pthread_mutex_t *m_;
};

} // namespace

ResponsivenessService::ResponsivenessService(const ResponsivenessPeerId &own,
                                             ResponsivenessServiceState &state,
                                             ResponsivenessAsynchCommunication &communication,
                                             ResponsivenessClock &clock)
    : cThreadBase("ResponsivenessService"), m_ownId(own), m_state(state),
      m_communication(communication), m_clock(clock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The mutex has to be recursive: runPass holds it while processMessageQueue locks it again on
    // the same thread, which would deadlock with a normal mutex. It also lets code called on the
    // loop thread during a pass use peers().
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_tableMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    initMonotonicCond(&m_wake);
    initMonotonicCond(&m_passed);
}

// The order matters. A forced leave needs the loop still running, since it is the loop that sends
// the leave requests and sets OFFLINE. The table, conditions and mutex are used by the loop, so
// they are torn down after the join.
ResponsivenessService::~ResponsivenessService() {
    const char *fn = "ResponsivenessService::~ResponsivenessService";
    if (m_state.getState() == S::ONLINE) {
        TRACE(TR_SM, "%s: ERROR responsiveness service is still online! forcing a leave.\n", fn);
        if (m_initialized)
            doLeave(1);
    }
    if (m_initialized)
        Kill();
    Join();
    {
        TableLock l(&m_tableMutex);
        for (auto &e : m_peers)
            delete e.second;
        m_peers.clear();
    }
    pthread_cond_destroy(&m_wake);
    pthread_cond_destroy(&m_passed);
    pthread_mutex_destroy(&m_tableMutex);
}

// Returns 0 on success and otherwise an error number. EAGAIN stands in when creation failed
// without leaving a code, so a failure cannot be mistaken for 0.
int ResponsivenessService::startThread() {
    return Create() ? 0 : (createError() != 0 ? createError() : EAGAIN);
}

// Brings the service to OFFLINE and starts the loop thread; going ONLINE is left to join. A second
// call after success does nothing. When the thread cannot be started it throws with m_initialized
// still unset, so init may be called again.
void ResponsivenessService::init() {
    const char *fn = "ResponsivenessService::init";
    if (m_initialized) {
        TRACE(TR_SM, "%s: WARNING already intialized, ignoring.\n", fn);
        return;
    }
    S::MyState offline = S::OFFLINE;
    m_state.changeState(offline);
    // A thread that cannot be made now (resources short for a moment) is
    // tried again after a growing pause before the start is given up.
    static const int delaysMs[] = {50, 100, 200, 400};
    int rc = startThread();
    // One attempt has been made already, so there are at most five in all, with pauses adding up
    // to 50 + 100 + 200 + 400 = 750 ms in which the caller is blocked.
    for (unsigned i = 0; rc != 0 && i < sizeof delaysMs / sizeof delaysMs[0]; i++) {
        TRACE(TR_SM, "%s: starting service mainloop thread failed (ret=%d), retrying in %d ms.\n", fn,
              rc, delaysMs[i]);
        psThreadDelay(delaysMs[i]);
        rc = startThread();
    }
    if (rc != 0) {
        TRACE(TR_SM, "%s: ERROR starting service mainloop thread failed! (ret=%d).\n", fn, rc);
        throw cTextException("Could not start the main service thread.");
    }
    TRACE(TR_SM, "%s: started the service mainloop thread.\n", fn);
    m_initialized = 1;
}

// Only requests the state change. The join messages go out from the loop thread in onlineWork, so
// no peer need be online yet when this returns.
int ResponsivenessService::join() {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not intialized, returning.\n", "ResponsivenessService::join");
        return 0;
    }
    S::MyState online = S::ONLINE;
    return m_state.changeState(online);
}

int ResponsivenessService::leave() {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not intialized, returning.\n", "ResponsivenessService::leave");
        return 0;
    }
    return doLeave(0);
}

// Sets the state and returns without waiting. The notices to the other peers are sent by the loop,
// on the next pass that finds ONLINE replaced by UNINITIALIZED.
int ResponsivenessService::fail() {
    if (!m_initialized) {
        TRACE(TR_SM, "%s: ERROR service not intialized, returning.\n", "ResponsivenessService::fail");
        return 0;
    }
    S::MyState un = S::UNINITIALIZED;
    m_state.changeState(un);
    return 1;
}

// Starts the leave and waits for the loop to reach OFFLINE. It must not be called on the loop
// thread, where no pass could run to set OFFLINE and the waits would simply run out. A result of 1
// means that the state change was accepted, not that OFFLINE was reached within the limit.
int ResponsivenessService::doLeave(int force) {
    const char *fn = "ResponsivenessService::doLeave";
    // Set before the state changes, so that the loop finds the right flag on the first pass that
    // sees LEAVING.
    m_forcedLeave = force;
    S::MyState leaving = S::LEAVING;
    if (!m_state.changeState(leaving))
        return 0;
    pthread_mutex_lock(&m_waitMutex.m_mutex);
    // Each round lasts at most about a second, so a limit of 5 bounds the wait to roughly five
    // seconds. The mutex is held while the state is tested, and passDone needs the same mutex to
    // signal, so a pass that ends between the test and the wait is not missed.
    for (unsigned waits = 0; m_state.getState() != S::OFFLINE && waits < m_leaveWaitLimit; waits++) {
        TRACE(TR_SM,
              "%s: leaving responsiveness service, wating for offline state, force: %d retry: %u of: "
              "%u.\n",
              fn, force, waits, m_leaveWaitLimit);
        // Up to a second; each pass of the loop wakes the wait to look again.
        timedWait(&m_passed, &m_waitMutex.m_mutex, 1000,
                  [this] { return m_state.getState() == S::OFFLINE || m_stop; });
        // Once a stop is requested the loop may not run another pass, so waiting on for OFFLINE
        // could be in vain.
        if (m_stop)
            break;
    }
    pthread_mutex_unlock(&m_waitMutex.m_mutex);
    return 1;
}

int ResponsivenessService::addListener(ResponsivenessEventListener *listener) {
    return m_listeners.addListener(listener);
}
int ResponsivenessService::removeListener(ResponsivenessEventListener *listener) {
    return m_listeners.removeListener(listener);
}

// Hands out copies made under the lock. The loop thread deletes table entries, so pointers into
// the table could dangle as soon as the lock is released.
std::vector<ResponsivenessPeer> ResponsivenessService::peers() const {
    TableLock l(&m_tableMutex);
    std::vector<ResponsivenessPeer> out;
    for (const auto &e : m_peers)
        out.push_back(*e.second);
    return out;
}

// The flag is set under the mutex that both waits hold while testing it, so neither can miss the
// change. m_wake ends the pause between passes and m_passed releases a caller blocked in doLeave.
void ResponsivenessService::StopRequested() {
    pthread_mutex_lock(&m_waitMutex.m_mutex);
    m_stop = 1;
    pthread_cond_broadcast(&m_wake);
    pthread_cond_broadcast(&m_passed);
    pthread_mutex_unlock(&m_waitMutex.m_mutex);
}

// Called after each pass so that doLeave looks at the state again. Locking the mutex around the
// broadcast keeps it from falling between a waiter's test and its wait.
void ResponsivenessService::passDone() {
    pthread_mutex_lock(&m_waitMutex.m_mutex);
    pthread_cond_broadcast(&m_passed);
    pthread_mutex_unlock(&m_waitMutex.m_mutex);
}

// Does one round, a pass and a pause, and must be called repeatedly to form the loop; m_loopTraced
// limits the start message to the first round.
void ResponsivenessService::ThreadFunc() {
    if (!m_loopTraced) {
        TRACE(TR_SM, "%s: mainloop running.\n", "ResponsivenessService::ThreadFunc");
        m_loopTraced = 1;
    }
    runPass();
    pthread_mutex_lock(&m_waitMutex.m_mutex);
    // The wait ends early for m_stop alone. A message queued just after a pass is therefore
    // handled up to about half a second later, and time-outs are noticed with the same delay.
    timedWait(&m_wake, &m_waitMutex.m_mutex, 500, [this] { return m_stop != 0; });
    pthread_mutex_unlock(&m_waitMutex.m_mutex);
}

// A pass handles a state change first, then the periodic work, then the messages, and last the
// removal of old entries. The table lock is released before passDone takes m_waitMutex, so a pass
// does not hold both at once.
void ResponsivenessService::runPass() {
    const char *fn = "ResponsivenessService::mainloop";
    {
        TableLock l(&m_tableMutex);
        // Read once, so that the transition and the periodic work below agree even if another
        // thread changes the state meanwhile. The message handlers read the state afresh.
        S::MyState state = m_state.getState();
        // Only the states sampled by successive passes are compared, so one entered and left
        // between two passes goes unnoticed. When leavingWork sets OFFLINE, it does so after this
        // test, and the LEAVING to OFFLINE branch therefore runs on the following pass.
        if (state != m_previousState) {
            TRACE(TR_SM, "%s: Responsiveness service state changed from '%s' to '%s'.\n", fn,
                  S::stateString(m_previousState).c_str(), S::stateString(state).c_str());
            if (m_previousState == S::UNINITIALIZED && state == S::ONLINE)
                m_communication.reset();
            else if (m_previousState == S::LEAVING && state == S::OFFLINE)
                resetPeerTable();
            else if (m_previousState == S::ONLINE && state == S::UNINITIALIZED)
                announceOurFailure();
            m_previousState = state;
        }
        time_t now = m_clock.now();
        if (state == S::ONLINE)
            onlineWork(now);
        else if (state == S::LEAVING)
            leavingWork(now);
        processMessageQueue();
        deadEntryCleanup(m_clock.now());
    }
    passDone();
}

// Repeats the join to peers that are OFFLINE or FAILED. This is also how a failed peer recovers:
// its positive answer reaches markPeerOnline.
void ResponsivenessService::onlineWork(time_t now) {
    // The comparison is strict: with m_lastJoin at 100 and an interval of 30, time 130 does not
    // send yet and 131 does.
    if (now > m_lastJoin + m_joinInterval) {
        m_lastJoin = now;
        TRACE(TR_SM, "%s: sending join requests to all offline peers.\n",
              "ResponsivenessService::actionOnline");
        for (auto &e : m_peers)
            if (e.second->m_state == P::OFFLINE || e.second->m_state == P::FAILED)
                m_communication.sendJoin(e.first);
    }
    pingCheck(now);
}

void ResponsivenessService::leavingWork(time_t now) {
    // Pings go on while leaving. A peer that died and cannot answer the leave request thus gathers
    // ping misses until it is marked FAILED, after which it no longer holds up the move to
    // OFFLINE.
    pingCheck(now);
    S::MyState offline = S::OFFLINE;
    // The forced case sends one round of requests and goes OFFLINE in the same pass. Answers that
    // arrive afterwards are ignored by messageResponseLeave, because the state is no longer ONLINE
    // or LEAVING.
    if (m_forcedLeave == 1) {
        TRACE(TR_SM, "ResponsivenessService::actionLeaving: LEAVING state in FORCE mode, informing "
                     "other peers without waiting.\n");
        sendLeaveRequests();
        m_state.changeState(offline);
    } else if (anyPeerOnline()) {
        if (now > m_lastLeave + m_leaveInterval) {
            // Peers still ONLINE after the interval are asked again, which makes up for leave
            // requests or answers that got lost.
            m_lastLeave = now;
            sendLeaveRequests();
        }
    } else {
        TRACE(TR_SM, "ResponsivenessService::actionLeaving: LEAVING state, all other peers offline. "
                     "Going OFFLINE now.\n");
        m_state.changeState(offline);
    }
}

// Two limits apply: the check itself runs once per interval, and within it a peer active too
// recently is skipped. With an interval of 20 and a check at 100, a peer last heard at 80 is
// pinged, while one last heard at 81 has to wait for the next check, at 121 or later.
void ResponsivenessService::pingCheck(time_t now) {
    if (!(now > m_lastPingCheck + m_pingInterval))
        return;
    m_lastPingCheck = now;
    TRACE(TR_SM, "%s: check to send ping requests to online peers.\n",
          "ResponsivenessService::checkPing");
    for (auto &e : m_peers)
        if (e.second->m_state == P::ONLINE && e.second->m_lastPingTime + m_pingInterval <= now)
            m_communication.sendPing(e.first);
}

void ResponsivenessService::sendLeaveRequests() {
    TRACE(TR_SM, "%s: sending leave requests to all online peers.\n",
          "ResponsivenessService::sendLeaveRequests");
    for (auto &e : m_peers)
        if (e.second->m_state == P::ONLINE)
            m_communication.sendLeave(e.first);
}

// A receiver running this same code does not believe the notice outright but pings us. In
// UNINITIALIZED state messageRequestPing stays silent, so that ping times out and confirms the
// failure.
void ResponsivenessService::announceOurFailure() {
    TRACE(TR_SM, "%s: notifying other peers about our failure.\n",
          "ResponsivenessService::announceOurFailure");
    for (auto &e : m_peers)
        if (e.second->m_state == P::ONLINE)
            m_communication.sendPeerFails(e.first, m_ownId);
}

// Clears the status of the peers but keeps them in the table, so a later join can reach them
// without new discovery. The state must be tested before reset(), since it decides whether the
// listeners are told.
void ResponsivenessService::resetPeerTable() {
    TRACE(TR_SM, "%s: state changed to offline, resetting peer status.\n",
          "ResponsivenessService::resetPeerTable");
    for (auto &e : m_peers) {
        if (e.second->m_state != P::OFFLINE)
            m_listeners.notifyOffline(e.first);
        e.second->reset();
    }
}

// Drops peers that are not in use and have shown no life for a while; an ONLINE peer stays however
// old its times are.
void ResponsivenessService::deadEntryCleanup(time_t now) {
    const char *fn = "ResponsivenessService::deadEntryCleanup";
    if (!m_deadEntryCleanup || !(now > m_lastDeadEntryCheck + m_deadEntryCheckInterval))
        return;
    TRACE(TR_SM, "%s: checking for dead peer list entries, no activity in %u seconds.\n", fn,
          static_cast<unsigned>(m_deadEntryLimit));
    m_lastDeadEntryCheck = now;
    // Both times must lie before the limit. With now at 1000 and m_deadEntryLimit at 600 the limit
    // is 400: a peer with both times at 399 is removed, but one rediscovered at 400 stays.
    time_t limit = now - m_deadEntryLimit;
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        P *p = it->second;
        if ((p->m_state == P::OFFLINE || p->m_state == P::FAILED) && p->m_lastPingTime < limit &&
            p->m_discoveryTime < limit) {
            TRACE(TR_SM, "%s: removing peer %s from responsiveness service list due to inactivity.\n",
                  fn, it->first.toString().c_str());
            delete p;
            // erase returns the next element, so the iterator is advanced by hand only in the
            // other branch; otherwise an entry would be skipped.
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns null for an unknown peer. The pointer still belongs to the table, so use it only under
// the table lock and not after the entry is erased.
ResponsivenessPeer *ResponsivenessService::find(const ResponsivenessPeerId &peer) {
    auto it = m_peers.find(peer);
    return it == m_peers.end() ? nullptr : it->second;
}

// FAILED peers do not count, so a dead node does not keep the service in LEAVING.
bool ResponsivenessService::anyPeerOnline() const {
    for (const auto &e : m_peers)
        if (e.second->m_state == P::ONLINE)
            return true;
    return false;
}

void ResponsivenessService::processMessageQueue() {
    const char *fn = "ResponsivenessService::processMessageQueue";
    TableLock l(&m_tableMutex);
    // Comes before the fetching so that requests that have just expired are handled in this same
    // pass, as response messages with m_inTime at 0.
    m_communication.checkTimeouts();
    M m;
    while (m_communication.recvResponse(m)) {
        TRACE(TR_SM, "%s: fetched message from queue: %s\n", fn, m.toString().c_str());
        switch (m.m_type) {
        case M::REQUEST_JOIN:
            messageRequestJoin(m);
            break;
        case M::REQUEST_PING:
            messageRequestPing(m);
            break;
        case M::REQUEST_LEAVE:
            messageRequestLeave(m);
            break;
        case M::RESPONSE_JOIN:
            if (m.m_inTime)
                messageResponseJoin(m.m_peerServiceVersion, m.m_peer, m.m_response);
            else
                timedOutResponseJoin(m.m_peer);
            break;
        case M::RESPONSE_PING:
            if (m.m_inTime)
                messageResponsePing(m.m_peer);
            else
                timedOutResponsePing(m.m_peer);
            break;
        case M::RESPONSE_LEAVE:
            if (m.m_inTime)
                messageResponseLeave(m.m_peer, m.m_response);
            else
                timedOutResponseLeave(m.m_peer);
            break;
        case M::PEER_FAILS:
            messagePeerFails(m.m_peer, m.m_failingPeer);
            break;
        case M::ADD_PEER:
            messageAddPeer(m.m_peer);
            break;
        case M::REMOVE_PEER:
            messageRemovePeer(m.m_peer);
            break;
        }
    }
}

// Answers 0 only when we are ONLINE and already know the sender, and -1 in the other answered
// cases. It does not mark the sender online; that happens when the sender answers our own join
// request.
void ResponsivenessService::messageRequestJoin(const ResponsivenessInternalMessage &m) {
    const char *fn = "ResponsivenessService::messageRequestJoin";
    std::string from = m.m_peer.toString();
    // Checked ahead of the state, so a peer with another version gets its refusal even while we
    // are UNINITIALIZED, a state that otherwise stays silent.
    if (m.m_peerServiceVersion != m_serviceVersion) {
        TRACE(TR_SM, "%s: join request from peer %s, wrong service version %u, sending negative "
                     "response.\n",
              fn, from.c_str(), m.m_peerServiceVersion);
        m_communication.sendJoinResponse(m.m_peer, m.m_messageId, -1);
        return;
    }
    switch (m_state.getState()) {
    case S::UNINITIALIZED:
        TRACE(TR_SM, "%s: join request from %s in uninitialized state, ignoring.\n", fn, from.c_str());
        return;
    case S::ONLINE:
        if (find(m.m_peer) != nullptr) {
            TRACE(TR_SM, "%s: join request from %s in online state, answering positive.\n", fn,
                  from.c_str());
            m_communication.sendJoinResponse(m.m_peer, m.m_messageId, 0);
        } else {
            TRACE(TR_SM, "%s: WARNING peer %s not known, sending negative response.\n", fn,
                  from.c_str());
            m_communication.sendJoinResponse(m.m_peer, m.m_messageId, -1);
        }
        return;
    case S::LEAVING:
        TRACE(TR_SM, "%s: join request from %s in leaving state, answering negative.\n", fn,
              from.c_str());
        m_communication.sendJoinResponse(m.m_peer, m.m_messageId, -1);
        return;
    case S::OFFLINE:
        TRACE(TR_SM, "%s: join request from %s in offline state, answering negative.\n", fn,
              from.c_str());
        m_communication.sendJoinResponse(m.m_peer, m.m_messageId, -1);
        return;
    }
}

// The answer depends on the state: silence when UNINITIALIZED, so that the pinging node counts a
// miss, and a response otherwise. An unknown sender is answered too but is not entered in the
// table.
void ResponsivenessService::messageRequestPing(const ResponsivenessInternalMessage &m) {
    const char *fn = "ResponsivenessService::messageRequestPing";
    std::string from = m.m_peer.toString();
    S::MyState state = m_state.getState();
    if (state == S::UNINITIALIZED) {
        TRACE(TR_SM, "%s: ping request from %s in uninitialized state, ignoring.\n", fn, from.c_str());
        return;
    }
    if (state == S::ONLINE) {
        TRACE(TR_SM, "%s: ping request from %s in online state, answering.\n", fn, from.c_str());
        P *p = find(m.m_peer);
        if (p != nullptr)
            p->pingReceived(0, m_clock.now());
        else
            TRACE(TR_SM, "%s: WARNING peer %s not known. Answering anyway.\n", fn, from.c_str());
        m_communication.sendPingResponse(m.m_peer, m.m_messageId);
        return;
    }
    TRACE(TR_SM, "%s: ping request from %s in leaving/offline state, answering and sending leave.\n",
          fn, from.c_str());
    // The ping is answered so that the peer does not count a miss, and the leave request then
    // makes it mark us offline instead of failed.
    m_communication.sendPingResponse(m.m_peer, m.m_messageId);
    m_communication.sendLeave(m.m_peer);
}

void ResponsivenessService::messageRequestLeave(const ResponsivenessInternalMessage &m) {
    const char *fn = "ResponsivenessService::messageRequestLeave";
    std::string from = m.m_peer.toString();
    if (m_state.getState() == S::UNINITIALIZED) {
        TRACE(TR_SM, "%s: leave request from %s in uninitialized state, ignoring.\n", fn,
              from.c_str());
        return;
    }
    TRACE(TR_SM, "%s: leave request from %s.\n", fn, from.c_str());
    // Fails only for an unknown peer. A peer that is already OFFLINE still counts as a success, so
    // a repeated leave request gets the same answer, 0.
    if (markPeerOffline(m.m_peer)) {
        m_communication.sendLeaveResponse(m.m_peer, m.m_messageId, 0);
    } else {
        TRACE(TR_SM, "%s: WARNING peer %s not known, sending negative response.\n", fn, from.c_str());
        m_communication.sendLeaveResponse(m.m_peer, m.m_messageId, -1);
    }
}

void ResponsivenessService::messageResponseJoin(unsigned int version,
                                                const ResponsivenessPeerId &peer, int response) {
    const char *fn = "ResponsivenessService::messageResponseJoin";
    std::string id = peer.toString();
    if (m_state.getState() != S::ONLINE) {
        TRACE(TR_SM, "%s: join response for peer %s, we are not in online state, ignoring.\n", fn,
              id.c_str());
        return;
    }
    if (version != m_serviceVersion) {
        TRACE(TR_SM, "%s: join response for peer %s, wrong service version %u, ignoring.\n", fn,
              id.c_str(), version);
        return;
    }
    TRACE(TR_SM, "%s: join response from %s response: %d.\n", fn, id.c_str(), response);
    // 0 accepts the join and -1 refuses it. A refusing peer is marked offline unless it is FAILED:
    // that state is kept, so that a later acceptance is reported to the listeners as a recovery
    // and not as a plain online event.
    if (response == 0) {
        markPeerOnline(peer);
    } else if (response == -1) {
        P *p = find(peer);
        if (p == nullptr)
            TRACE(TR_SM, "%s: WARNING unkown peer %s.\n", fn, id.c_str());
        else if (p->m_state == P::FAILED)
            TRACE(TR_SM, "%s: peer %s was failed and not know us yet, keep trying.\n", fn, id.c_str());
        else
            markPeerOffline(peer);
    } else {
        TRACE(TR_SM, "%s: WARNING invalid response: %d from %s.\n", fn, response, id.c_str());
    }
}

void ResponsivenessService::messageResponsePing(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::messageResponsePing";
    S::MyState state = m_state.getState();
    if (state != S::ONLINE && state != S::LEAVING) {
        TRACE(TR_SM, "%s: ping response from peer %s, we are not in online or leaving state, "
                     "ignoring.\n",
              fn, peer.toString().c_str());
        return;
    }
    TRACE(TR_SM, "%s: ping response from %s.\n", fn, peer.toString().c_str());
    P *p = find(peer);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: WARNING ping response from unkown peer %s, ignoring.\n", fn,
              peer.toString().c_str());
        return;
    }
    p->pingReceived(1, m_clock.now());
    // An answer disproves a pending failure report, so a later single miss again counts as an
    // ordinary one.
    p->m_suspected = 0;
}

void ResponsivenessService::messageResponseLeave(const ResponsivenessPeerId &peer, int response) {
    const char *fn = "ResponsivenessService::messageResponseLeave";
    S::MyState state = m_state.getState();
    if (state != S::ONLINE && state != S::LEAVING) {
        TRACE(TR_SM, "%s: leave response from peer %s, we are not in online or leaving state, "
                     "ignoring.\n",
              fn, peer.toString().c_str());
        return;
    }
    TRACE(TR_SM, "%s: leave response from %s response: %d.\n", fn, peer.toString().c_str(), response);
    if (response == 0)
        markPeerOffline(peer);
    else if (response == -1)
        TRACE(TR_SM, "%s: WARNING peer %s claims not to know us. response: %d\n", fn,
              peer.toString().c_str(), response);
    else
        TRACE(TR_SM, "%s: WARNING invalid response: %d from %s.\n", fn, response,
              peer.toString().c_str());
}

// Nothing needs doing here, because onlineWork repeats the join at its next interval while the
// peer is OFFLINE or FAILED.
void ResponsivenessService::timedOutResponseJoin(const ResponsivenessPeerId &peer) {
    TRACE(TR_SM, "%s: join message for peer %s timed out, ignoring.\n",
          "ResponsivenessService::timedOutResponseJoin", peer.toString().c_str());
}

// The peer stays ONLINE, so leavingWork asks it again after the leave interval.
void ResponsivenessService::timedOutResponseLeave(const ResponsivenessPeerId &peer) {
    TRACE(TR_SM, "%s: leave message for peer %s timed out, ignoring.\n",
          "ResponsivenessService::timedOutResponseLeave", peer.toString().c_str());
}

// Decides whether a missed ping makes the peer fail. For a suspected peer a single miss is enough;
// otherwise the count of misses must exceed the allowance.
void ResponsivenessService::timedOutResponsePing(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::timedOutResponsePing";
    std::string id = peer.toString();
    S::MyState state = m_state.getState();
    if (state != S::ONLINE && state != S::LEAVING) {
        TRACE(TR_SM, "%s: ping message for peer %s timed out, we are not in online or leaving "
                     "state, ignoring.\n",
              fn, id.c_str());
        return;
    }
    P *p = find(peer);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: ping message for unknown peer %s timed out, ignoring.\n", fn, id.c_str());
        return;
    }
    if (p->m_state != P::ONLINE) {
        TRACE(TR_SM, "%s: ping message for peer %s timed out, peer is not online, ignoring.\n", fn,
              id.c_str());
        return;
    }
    p->pingMissed();
    TRACE(TR_SM, "%s: ping message for peer %s timed out, missed pings: %u allowed: %u.\n", fn,
          id.c_str(), p->m_pingMisses, m_pingMissesAllowed);
    if (p->m_suspected) {
        // Another node reported it failing and our own ping got no answer
        // either: the report is confirmed.
        TRACE(TR_SM, "%s: peer %s FAILED, its failure report is confirmed by our ping.\n", fn,
              id.c_str());
        // Unlike the path through repeated misses below, a confirmed report is not passed on to
        // the other peers.
        markPeerFailed(peer);
        return;
    }
    // With m_pingMissesAllowed at 2, counts of 1 and 2 return here and a count of 3 goes on to
    // mark the peer failed.
    if (p->m_pingMisses <= m_pingMissesAllowed)
        return;
    TRACE(TR_SM, "%s: peer %s FAILED due to ping misses.\n", fn, id.c_str());
    TRACE(TR_SM, "%s: notifying other peers about the failure of peer %s .\n", fn, id.c_str());
    for (auto &e : m_peers)
        if (e.second->m_state == P::ONLINE)
            m_communication.sendPeerFails(e.first, peer);
    markPeerFailed(peer);
}

// A report that a node fails is not taken on trust: the node is pinged at
// once, and only when that ping gets no answer either is it marked failed.
void ResponsivenessService::messagePeerFails(const ResponsivenessPeerId &sender,
                                             const ResponsivenessPeerId &failed) {
    const char *fn = "ResponsivenessService::messagePeerFails";
    // Reports from senders outside the table are dropped, so a stranger cannot trigger pings.
    if (find(sender) == nullptr) {
        TRACE(TR_SM, "%s: WARNING peer fail message from unkown peer %s.\n", fn,
              sender.toString().c_str());
        return;
    }
    TRACE(TR_SM, "%s: peer %s fails according to %s, checking it with a ping.\n", fn,
          failed.toString().c_str(), sender.toString().c_str());
    P *p = find(failed);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: unkown peer %s.\n", fn, failed.toString().c_str());
        return;
    }
    // A peer already suspected has its check under way, so further reports about it send no more
    // pings.
    if (p->m_state != P::ONLINE || p->m_suspected)
        return;
    S::MyState state = m_state.getState();
    // In the other states the handlers ignore both ping answers and ping time-outs, so a suspicion
    // raised now would not be settled.
    if (state != S::ONLINE && state != S::LEAVING)
        return;
    p->m_suspected = 1;
    // Result 2 leaves the suspicion standing, because the request's time-out still follows and
    // confirms the report; after result 1 there is no request that could time out.
    if (m_communication.sendPing(failed) == 1)
        p->m_suspected = 0; // nothing went out, so nothing can confirm the report
}

void ResponsivenessService::messageAddPeer(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::messageAddPeer";
    // With one instance per host, an address on our own host counts as ourselves whatever its
    // port.
    if (peer == m_ownId ||
        (m_oneInstancePerHost == 1 && peer.m_hostName == m_ownId.m_hostName)) {
        TRACE(TR_SMVERBOSE, "%s: tried to add ourself to the service, ignoring. %s\n", fn,
              peer.toString().c_str());
        return;
    }
    if (m_oneInstancePerHost == 1) {
        for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
            // The same host under another port means that the instance there has been replaced. If
            // host h is known with port 5000 and is now announced with 5001, the entry for 5000 is
            // removed before the new one is added.
            if (it->first.m_hostName == peer.m_hostName && it->first.m_port != peer.m_port) {
                // This has to be a copy: erasing the entry destroys the key that the iterator
                // refers to, and the id is still needed for notifyRemoved.
                ResponsivenessPeerId old = it->first;
                TRACE(TR_SM, "%s: removing peer %s from responsiveness service.\n", fn,
                      old.toString().c_str());
                // Runs while the entry still exists, since it looks the peer up; listeners thus
                // hear of an online peer going offline before they hear of its removal.
                markPeerOffline(old);
                delete m_peers[old];
                m_peers.erase(old);
                m_listeners.notifyRemoved(old);
                // The erase has invalidated the iterator, so the loop must end here.
                break;
            }
        }
    }
    P *p = find(peer);
    if (p != nullptr) {
        // Rediscovery leaves the peer's state alone and renews its discovery, which keeps
        // deadEntryCleanup from dropping a peer that is still being announced.
        p->discoveryReceived(m_clock.now());
        TRACE(TR_SMVERBOSE, "%s: peer %s does allready exist in responsiveness service.\n", fn,
              peer.toString().c_str());
        return;
    }
    TRACE(TR_SM, "%s: adding new peer %s to responsiveness service.\n", fn, peer.toString().c_str());
    p = new P(peer, m_clock.now());
    m_peers[peer] = p;
    p->discoveryReceived(m_clock.now());
    m_listeners.notifyAdded(peer);
    // Sends the join at once instead of leaving the new peer to wait for the next join interval.
    if (m_state.getState() == S::ONLINE)
        m_communication.sendJoin(peer);
}

void ResponsivenessService::messageRemovePeer(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::messageRemovePeer";
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) {
        TRACE(TR_SMVERBOSE, "%s: peer %s does not exist in responsiveness service.\n", fn,
              peer.toString().c_str());
        return;
    }
    TRACE(TR_SM, "%s: removing peer %s from responsiveness service.\n", fn, peer.toString().c_str());
    // Must precede the delete, because it finds the entry through the table and may notify
    // listeners that the peer went offline.
    markPeerOffline(peer);
    delete it->second;
    m_peers.erase(it);
    m_listeners.notifyRemoved(peer);
}

// Returns 0 only for an unknown peer. Listeners hear of a real change alone: online after OFFLINE,
// recovered after FAILED, and nothing when the peer was already ONLINE.
int ResponsivenessService::markPeerOnline(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::markPeerOnline";
    P *p = find(peer);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: WARNING unkown peer %s.\n", fn, peer.toString().c_str());
        return 0;
    }
    if (p->m_state == P::OFFLINE) {
        TRACE(TR_SM, "%s: peer %s was offline and is now online.\n", fn, peer.toString().c_str());
        p->setState(P::ONLINE);
        m_listeners.notifyOnline(peer);
    } else if (p->m_state == P::FAILED) {
        TRACE(TR_SM, "%s: peer %s was failed and is now recovered.\n", fn, peer.toString().c_str());
        p->setState(P::ONLINE);
        m_listeners.notifyRecovered(peer);
    }
    p->m_suspected = 0;
    return 1;
}

// Listeners get the same offline event whether the peer was ONLINE or FAILED, and none if it was
// OFFLINE already. The result tells whether the peer is known, not whether its state changed, and
// messageRequestLeave relies on that for its answer.
int ResponsivenessService::markPeerOffline(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::markPeerOffline";
    P *p = find(peer);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: WARNING unkown peer %s.\n", fn, peer.toString().c_str());
        return 0;
    }
    if (p->m_state == P::ONLINE) {
        TRACE(TR_SM, "%s: peer %s was online and is now offline.\n", fn, peer.toString().c_str());
        p->setState(P::OFFLINE);
        m_listeners.notifyOffline(peer);
    } else if (p->m_state == P::FAILED) {
        TRACE(TR_SM, "%s: peer %s was failed and is now recovered and offline.\n", fn,
              peer.toString().c_str());
        p->setState(P::OFFLINE);
        m_listeners.notifyOffline(peer);
    }
    p->m_suspected = 0;
    return 1;
}

// Only an ONLINE peer can become FAILED; for a known peer in another state just the suspicion is
// cleared, and the result is still 1.
int ResponsivenessService::markPeerFailed(const ResponsivenessPeerId &peer) {
    const char *fn = "ResponsivenessService::markPeerFailed";
    P *p = find(peer);
    if (p == nullptr) {
        TRACE(TR_SM, "%s: unkown peer %s.\n", fn, peer.toString().c_str());
        return 0;
    }
    if (p->m_state == P::ONLINE) {
        TRACE(TR_SM, "%s: peer %s was online and is now failed.\n", fn, peer.toString().c_str());
        // This runs from within the fetch loop of processMessageQueue, so the next recvResponse
        // there already works on the queue after the clean-up for this peer.
        m_communication.cleanupForFailingPeer(peer);
        p->setState(P::FAILED);
        m_listeners.notifyFailed(peer);
    }
    p->m_suspected = 0;
    return 1;
}

} // namespace HSMResponsivenessService
