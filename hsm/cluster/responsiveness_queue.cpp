// The asynchronous communication queue of the responsiveness service.
#include "hsm/cluster/responsiveness_queue.h"

#include <algorithm>
#include <sys/random.h>
#include <unistd.h>

#include "messages/trace.h"

// Tracks requests sent to peers and collects what comes back for a consumer that polls. A send
// method puts an entry into m_pending and calls the transport; the matching answer, or
// checkTimeouts, moves the entry to m_responses, where incoming requests and local peer notices
// also line up. recvResponse takes them out one at a time in order of arrival. One mutex guards
// both lists and the id counter, and it is not held while the transport sends. Timeouts are
// noticed only when checkTimeouts is called, so it has to run regularly.
static const char trSrcFile[] = "responsiveness_queue";

namespace HSMResponsivenessService {

namespace {
// Ties the mutex to a scope, so the early returns below release it too.
class Lock {
public:
    explicit Lock(cSyncObjectMutex &m) : m_(m) { pthread_mutex_lock(&m_.m_mutex); }
    ~Lock() { pthread_mutex_unlock(&m_.m_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    cSyncObjectMutex &m_;
};
} // namespace

// There is no default label; a value outside the listed types falls through to the empty string.
std::string ResponsivenessInternalMessage::typeString(MessageType type) {
    switch (type) {
    case REQUEST_JOIN:
        return "REQUEST_JOIN";
    case REQUEST_PING:
        return "REQUEST_PING";
    case REQUEST_LEAVE:
        return "REQUEST_LEAVE";
    case RESPONSE_JOIN:
        return "RESPONSE_JOIN";
    case RESPONSE_PING:
        return "RESPONSE_PING";
    case RESPONSE_LEAVE:
        return "RESPONSE_LEAVE";
    case PEER_FAILS:
        return "PEER_FAILS";
    case ADD_PEER:
        return "ADD_PEER";
    case REMOVE_PEER:
        return "REMOVE_PEER";
    }
    return "";
}

std::string ResponsivenessInternalMessage::toString() const {
    return "id: " + std::to_string(m_messageId) + " type: " + typeString(m_type) +
           " peer: " + m_peer.toString() +
           " timeout: " + std::to_string(static_cast<unsigned long>(m_timeout));
}

// Gives the queue a starting point for its ids that differs between starts, so a late answer meant
// for an earlier process is unlikely to match a new request.
unsigned int randomMessageIdBase() {
    unsigned int base = 0;
    // GRND_NONBLOCK makes the call fail instead of blocking while the kernel's pool is not ready;
    // a failed or short read goes on to the fallback.
    if (getrandom(&base, sizeof base, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof base))
        return base;
    // No entropy ready yet: the clock and the process id still differ from
    // one start to the next.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The nanoseconds fill the low 30 bits, the seconds start at bit 7 and the process id at bit
    // 16. Bits shifted past 32 drop out, so process id 70000 (0x11170) contributes 0x11700000.
    return static_cast<unsigned int>(ts.tv_nsec) ^ (static_cast<unsigned int>(ts.tv_sec) << 7) ^
           (static_cast<unsigned int>(getpid()) << 16);
}

// The counter is raised before use, so the first id is idBase + 1, or 1 when idBase is 4294967295.
ResponsivenessAsynchComQueue::ResponsivenessAsynchComQueue(ResponsivenessCommunication &communication,
                                                           ResponsivenessClock &clock,
                                                           unsigned int idBase)
    : m_communication(communication), m_clock(clock), m_messageCounter(idBase) {}

ResponsivenessAsynchComQueue::~ResponsivenessAsynchComQueue() {
    // The lock is taken only when tracing is on, as the counts are all that is needed here.
    // Messages still queued are dropped without being handed to anyone.
    if (TR_SM) {
        const char *fn = "ResponsivenessAsynchComQueue::~ResponsivenessAsynchComQueue";
        Lock l(m_mutex);
        TRACE(TR_SM, "%s: got %u messages pending left.\n", fn,
              static_cast<unsigned>(m_pending.size()));
        TRACE(TR_SM, "%s: got %u responses left (including timed out).\n", fn,
              static_cast<unsigned>(m_responses.size()));
    }
}

// Call with m_mutex held, and append the message in the same locked section, or the ids in
// m_pending could get out of order.
unsigned int ResponsivenessAsynchComQueue::generateMessageId() {
    // 0 marks the notices; a wrapped counter goes on with 1.
    if (++m_messageCounter == 0)
        ++m_messageCounter;
    return m_messageCounter;
}

// Counts requests still waiting for an answer; answers and timeouts not yet fetched are in
// m_responses and not included.
size_t ResponsivenessAsynchComQueue::pendingCount() const {
    Lock l(m_mutex);
    return m_pending.size();
}

// The pending ids ascend from the oldest one on, modulo 2^32 (they are made
// and appended under the lock, removals keep the order), so the distance
// from the front id orders them even across a wrap of the counter.
std::deque<ResponsivenessInternalMessage>::iterator
ResponsivenessAsynchComQueue::findPending(unsigned int id) {
    // Has to come first, since front() on an empty deque is undefined. Like generateMessageId,
    // this method expects m_mutex to be held.
    if (m_pending.empty())
        return m_pending.end();
    unsigned int front = m_pending.front().m_messageId;
    // Unsigned subtraction wraps on purpose. With pending ids 4294967294, 4294967295, 1 and 2 the
    // distances are 0, 1, 3 and 4, still ascending, and id 1 is found by key 3. An id older than
    // the front gets a huge key and ends up past the last entry.
    unsigned int key = id - front;
    auto it = std::lower_bound(m_pending.begin(), m_pending.end(), key,
                               [front](const Msg &m, unsigned int k) {
                                   return m.m_messageId - front < k;
                               });
    // lower_bound gives the first entry that is not smaller, which may be a neighbour when the id
    // itself was already removed.
    if (it != m_pending.end() && it->m_messageId == id)
        return it;
    return m_pending.end();
}

// The type names the awaited answer, not the message sent: a join is stored as RESPONSE_JOIN,
// which is what completeResponse compares against. The result is the transport's return code.
int ResponsivenessAsynchComQueue::sendRequest(const char *fn, Msg::MessageType type,
                                              const ResponsivenessPeerId &to) {
    Msg m;
    m.m_type = type;
    m.m_peer = to;
    m.m_inTime = 1;
    // Stays -2 until a join or leave answer replaces it, so a request that timed out or a ping
    // reaches the consumer with -2.
    m.m_response = -2;
    {
        // The request is pending before it goes out, so that an answer that
        // comes back at once finds it; the transport is called without the
        // lock, so incoming messages never wait for a send on the wire.
        Lock l(m_mutex);
        m.m_messageId = generateMessageId();
        m.m_timeout = type == Msg::RESPONSE_JOIN    ? m_joinTimeout
                      : type == Msg::RESPONSE_LEAVE ? m_leaveTimeout
                                                    : m_pingTimeout;
        // Taken before the send, so time spent in the transport counts against the timeout.
        m.m_sendTime = m_clock.now();
        m_pending.push_back(m);
    }
    int rc;
    if (type == Msg::RESPONSE_JOIN)
        rc = m_communication.sendJoin(to, m.m_messageId);
    else if (type == Msg::RESPONSE_LEAVE)
        rc = m_communication.sendLeave(to, m.m_messageId);
    else
        rc = m_communication.sendPing(to, m.m_messageId);
    // Only 1 counts as a failed send. With other codes the entry stays pending until it is
    // answered, times out or is cleared.
    if (rc == 1) {
        TRACE(TR_SM, "%s: sending message %s failed rc: %d.\n", fn, m.toString().c_str(), rc);
        Lock l(m_mutex);
        // Searched again by id because the lock was released during the send: the entry may have
        // been answered, timed out or cleaned up, and old iterators may be invalid.
        auto it = findPending(m.m_messageId);
        if (it != m_pending.end())
            m_pending.erase(it);
    } else {
        TRACE(TR_SM, "%s: sent message, awaiting %s.\n", fn, m.toString().c_str());
    }
    return rc;
}

int ResponsivenessAsynchComQueue::sendJoin(const ResponsivenessPeerId &to) {
    return sendRequest("ResponsivenessAsynchComQueue::sendJoin", Msg::RESPONSE_JOIN, to);
}
int ResponsivenessAsynchComQueue::sendLeave(const ResponsivenessPeerId &to) {
    return sendRequest("ResponsivenessAsynchComQueue::sendLeave", Msg::RESPONSE_LEAVE, to);
}
int ResponsivenessAsynchComQueue::sendPing(const ResponsivenessPeerId &to) {
    return sendRequest("ResponsivenessAsynchComQueue::sendPing", Msg::RESPONSE_PING, to);
}

// A failure notice carries no id and expects no answer, so nothing is made pending.
int ResponsivenessAsynchComQueue::sendPeerFails(const ResponsivenessPeerId &to,
                                                const ResponsivenessPeerId &failing) {
    return m_communication.sendPeerFails(to, failing);
}

// The id is the one received with the request, which lets the other node find its pending entry. A
// failed send is traced and returned, not repeated here; the same holds for the leave and ping
// responses.
int ResponsivenessAsynchComQueue::sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id,
                                                   int response) {
    const char *fn = "ResponsivenessAsynchComQueue::sendJoinResponse";
    int rc = m_communication.sendJoinResponse(to, id, response);
    if (rc == 1)
        TRACE(TR_SM, "%s: ERROR failed to send JOIN RESPONSE to %s id: %u response: %d rc: %d.\n",
              fn, to.toString().c_str(), id, response, rc);
    else
        TRACE(TR_SM, "%s: sent JOIN RESPONSE to %s id: %u.\n", fn, to.toString().c_str(), id);
    return rc;
}

int ResponsivenessAsynchComQueue::sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id,
                                                    int response) {
    const char *fn = "ResponsivenessAsynchComQueue::sendLeaveResponse";
    int rc = m_communication.sendLeaveResponse(to, id, response);
    if (rc == 1)
        TRACE(TR_SM, "%s: ERROR failed to send LEAVE RESPONSE to %s id: %u response: %d rc: %d.\n",
              fn, to.toString().c_str(), id, response, rc);
    else
        TRACE(TR_SM, "%s: sent LEAVE RESPONSE to %s id: %u response: %d.\n", fn,
              to.toString().c_str(), id, response);
    return rc;
}

int ResponsivenessAsynchComQueue::sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) {
    const char *fn = "ResponsivenessAsynchComQueue::sendPingResponse";
    int rc = m_communication.sendPingResponse(to, id);
    if (rc == 1)
        TRACE(TR_SM, "%s: ERROR failed to send PING RESPONSE to %s id: %u rc: %d.\n", fn,
              to.toString().c_str(), id, rc);
    else
        TRACE(TR_SM, "%s: sent PING RESPONSE to %s id: %u.\n", fn, to.toString().c_str(), id);
    return rc;
}

void ResponsivenessAsynchComQueue::queueIncoming(Msg::MessageType type,
                                                 const ResponsivenessPeerId &peer, unsigned int id) {
    Msg m;
    m.m_messageId = id;
    m.m_type = type;
    m.m_peer = peer;
    // The message is filled in before locking, which keeps the locked section down to the append.
    Lock l(m_mutex);
    m_responses.push_back(m);
}

// Builds its message itself because a join also carries the peer's service version, which
// queueIncoming does not take.
void ResponsivenessAsynchComQueue::incomingJoin(unsigned int serviceVersion,
                                                const ResponsivenessPeerId &from, unsigned int id) {
    Msg m;
    m.m_messageId = id;
    m.m_type = Msg::REQUEST_JOIN;
    m.m_peer = from;
    m.m_peerServiceVersion = serviceVersion;
    Lock l(m_mutex);
    m_responses.push_back(m);
}

void ResponsivenessAsynchComQueue::incomingPing(const ResponsivenessPeerId &from, unsigned int id) {
    queueIncoming(Msg::REQUEST_PING, from, id);
}
void ResponsivenessAsynchComQueue::incomingLeave(const ResponsivenessPeerId &from, unsigned int id) {
    queueIncoming(Msg::REQUEST_LEAVE, from, id);
}
// Local additions and removals travel through the same list as network messages, so the consumer
// handles them in order with the requests around them. There is no request to match, hence id 0.
void ResponsivenessAsynchComQueue::addPossiblePeer(const ResponsivenessPeerId &peer) {
    queueIncoming(Msg::ADD_PEER, peer, 0);
}
void ResponsivenessAsynchComQueue::removePossiblePeer(const ResponsivenessPeerId &peer) {
    queueIncoming(Msg::REMOVE_PEER, peer, 0);
}

void ResponsivenessAsynchComQueue::peerFails(const ResponsivenessPeerId &reporter,
                                             const ResponsivenessPeerId &failing) {
    TRACE(TR_SM, "%s: %s reports %s is failing.\n", "ResponsivenessAsynchComQueue::peerFails",
          reporter.toString().c_str(), failing.toString().c_str());
    Msg m;
    m.m_type = Msg::PEER_FAILS;
    // m_peer is the node that sent the report; the node it reports on goes into m_failingPeer.
    m.m_peer = reporter;
    m.m_failingPeer = failing;
    Lock l(m_mutex);
    m_responses.push_back(m);
}

// A response completes the pending request only when it comes from the
// request's addressee and answers the request's kind; anything else (a stale,
// foreign or forged id) is dropped and the request keeps waiting.
void ResponsivenessAsynchComQueue::completeResponse(const char *fn, Msg::MessageType type,
                                                    const ResponsivenessPeerId &from,
                                                    unsigned int id, int response,
                                                    unsigned int version) {
    Lock l(m_mutex);
    auto it = findPending(id);
    // The end check must stay first, as the other two conditions dereference the iterator.
    if (it == m_pending.end() || it->m_type != type || it->m_peer != from) {
        if (type == Msg::RESPONSE_PING)
            TRACE(TR_SM, "%s: WARNING no pending message for response from %s id: %u\n", fn,
                  from.toString().c_str(), id);
        else
            TRACE(TR_SM, "%s: WARNING no pending message for response from %s id: %u response: %u.\n",
                  fn, from.toString().c_str(), id, static_cast<unsigned>(response));
        return;
    }
    // Copied before the erase invalidates the iterator. Removal and the append below happen under
    // one lock, so no other thread sees the request in both lists or in neither, and a repeated
    // answer finds nothing pending.
    Msg m = *it;
    m_pending.erase(it);
    m.m_inTime = 1;
    if (type == Msg::RESPONSE_PING) {
        TRACE(TR_SM, "%s: received response %s.\n", fn, m.toString().c_str());
    } else {
        m.m_response = response;
        if (type == Msg::RESPONSE_JOIN)
            m.m_peerServiceVersion = version;
        TRACE(TR_SM, "%s: received response %d %s.\n", fn, response, m.toString().c_str());
    }
    m_responses.push_back(m);
}

// The -2 and 0 only fill the parameters; for a ping completeResponse stores neither.
void ResponsivenessAsynchComQueue::pingResponse(const ResponsivenessPeerId &from, unsigned int id) {
    completeResponse("ResponsivenessAsynchComQueue::pingResponse", Msg::RESPONSE_PING, from, id, -2,
                     0);
}
void ResponsivenessAsynchComQueue::joinResponse(unsigned int serviceVersion,
                                                const ResponsivenessPeerId &from, unsigned int id,
                                                int response) {
    completeResponse("ResponsivenessAsynchComQueue::joinResponse", Msg::RESPONSE_JOIN, from, id,
                     response, serviceVersion);
}
void ResponsivenessAsynchComQueue::leaveResponse(const ResponsivenessPeerId &from, unsigned int id,
                                                 int response) {
    completeResponse("ResponsivenessAsynchComQueue::leaveResponse", Msg::RESPONSE_LEAVE, from, id,
                     response, 0);
}

// Moves overdue requests to m_responses, where the consumer recognizes them by m_inTime 0. An
// answer arriving after that is dropped by completeResponse.
void ResponsivenessAsynchComQueue::checkTimeouts() {
    const char *fn = "ResponsivenessAsynchComQueue::checkTimeouts";
    Lock l(m_mutex);
    unsigned count = 0;
    for (Msg &m : m_pending) {
        // A timeout of 0 means wait without limit. The comparison is strict: sent at 100 with a
        // timeout of 5, a request still waits at 105 and times out at 106.
        if (m.m_timeout != 0 && m_clock.now() > m.m_sendTime + m.m_timeout) {
            m.m_inTime = 0;
            TRACE(TR_SM, "%s: TIMED OUT message %s.\n", fn, m.toString().c_str());
            // Appends a copy with the flag already cleared; the original stays in place for now,
            // because erasing inside this loop would invalidate its iterators.
            m_responses.push_back(m);
            count++;
        } else {
            m.m_inTime = 1;
        }
    }
    if (count != 0) {
        // remove_if keeps the remaining entries in their order, which the binary search in
        // findPending depends on.
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(), Msg::isTimedOut),
                        m_pending.end());
        TRACE(TR_SM, "%s: moved %u timed out messages to responses.\n", fn, count);
        TRACE(TR_SM, "%s: got %u messages pending.\n", fn, static_cast<unsigned>(m_pending.size()));
        TRACE(TR_SM, "%s: got %u responses (including the timed out).\n", fn,
              static_cast<unsigned>(m_responses.size()));
    }
}

// Does not wait: an empty list gives false and leaves out unchanged. The caller tells requests,
// answers, timeouts and notices apart by m_type and m_inTime.
bool ResponsivenessAsynchComQueue::recvResponse(ResponsivenessInternalMessage &out) {
    Lock l(m_mutex);
    if (m_responses.empty())
        return false;
    out = m_responses.front();
    m_responses.pop_front();
    return true;
}

// Runs the same predicate over both lists in one locked section, so no answer can move a message
// from one to the other in between. Later answers to the removed requests find nothing pending.
void ResponsivenessAsynchComQueue::cleanupForFailingPeer(const ResponsivenessPeerId &peer) {
    Lock l(m_mutex);
    MessagesToRemoveIfFailing pred(peer);
    // Sizes from before the removal, needed for the counts in the trace.
    size_t p = m_pending.size(), r = m_responses.size();
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(), pred), m_pending.end());
    m_responses.erase(std::remove_if(m_responses.begin(), m_responses.end(), pred),
                      m_responses.end());
    TRACE(TR_SM, "%s: removed %u messages pending and %u responses for %s\n",
          "ResponsivenessAsynchComQueue::cleanupForFailingPeer",
          static_cast<unsigned>(p - m_pending.size()), static_cast<unsigned>(r - m_responses.size()),
          peer.toString().c_str());
}

// Empties both lists but leaves m_messageCounter alone. New requests go on with fresh ids, so late
// answers to the dropped ones do not match them.
void ResponsivenessAsynchComQueue::reset() {
    const char *fn = "ResponsivenessAsynchComQueue::reset";
    Lock l(m_mutex);
    TRACE(TR_SM, "%s: got %u messages pending left.\n", fn, static_cast<unsigned>(m_pending.size()));
    TRACE(TR_SM, "%s: got %u responses left (including timed out).\n", fn,
          static_cast<unsigned>(m_responses.size()));
    m_pending.clear();
    m_responses.clear();
}

} // namespace HSMResponsivenessService
